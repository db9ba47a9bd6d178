/*
 * Passes bytes from one writer to one reader through a queue of equal blocks, copying outside the
 * state lock. Write fills the last block, then publishes the new write offset under the lock; Read
 * and ReadToStream take a snapshot under the lock, copy, and consume under the lock again. The
 * queue holds at least one block, which the length arithmetic relies on. Waiters sleep on an event
 * that Write and Close set. Since copies run unlocked, Clear must not overlap a running Write,
 * Read or ReadToStream, because it frees the blocks they use.
 */
#include "tls/TdsReceiveBuffer.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/KXThreads.h"
#include "security/TdsSSLConsts.h"

TQsReceiveBuffer::TQsReceiveBuffer(int32_t blockSize) : blockSize_(blockSize), dataEvent_(CreateEvent(false)) {
  RTL_ASSERT(blockSize > 0, u"tls/TdsReceiveBuffer");
  ResetBlocks();
}

TQsReceiveBuffer::~TQsReceiveBuffer() = default;

// Both ends start on the same single block at offset 0, which makes the length 0. The block is
// left uninitialised, which does no harm because readers stop at the write offset.
void TQsReceiveBuffer::ResetBlocks() {
  blocks_.clear();
  spare_.reset();
  blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(blockSize_)));
  readBlock_ = writeBlock_ = blocks_.back().get();
  readOffset_ = writeOffset_ = 0;
}

// Each pass fills at most the rest of the write block. With blocks of 4 bytes, a write offset of 3
// and a count of 6, the passes copy 1, 4 and 1 bytes.
void TQsReceiveBuffer::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (count < 1) return;
  const uint8_t* source = buffer + offset;
  while (count > 0) {
    uint8_t* block;
    int32_t at;
    {
      std::lock_guard<std::mutex> lock(stateLock_);
      block = writeBlock_;
      at = writeOffset_;
    }
    const int32_t n = std::min(blockSize_ - at, count);
    // The reader never reads past the published write offset, so the copy
    // needs no lock.
    std::memcpy(block + at, source, n);
    source += n;
    count -= n;
    std::unique_ptr<uint8_t[]> next;
    // The following block is obtained before the bytes are published, so the new offset and the
    // new block appear in one locked step. An allocation, if needed, happens outside the lock and
    // does not hold up the reader.
    if (at + n == blockSize_) {
      {
        std::lock_guard<std::mutex> lock(stateLock_);
        next = std::move(spare_);
      }
      if (!next) next = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(blockSize_));
    }
    {
      std::lock_guard<std::mutex> lock(stateLock_);
      writeOffset_ += n;
      if (next) {
        // A full block is never left as the write block, so with one block
        // listed the write offset stays below the block size.
        writeBlock_ = next.get();
        blocks_.push_back(std::move(next));
        writeOffset_ = 0;
      }
    }
    // Signalled on each pass, so a reader waiting for less than the whole count can start before
    // the write ends.
    dataEvent_->SetEvent();
  }
  // Runs on the writing thread, once per call, with the state lock released, so the callback can
  // read from this buffer.
  std::lock_guard<std::recursive_mutex> lock(callbackLock_);
  if (onDataReceived_) onDataReceived_(this);
}

// With one block listed, reader and writer share it and the write offset is the limit; otherwise
// the front block is full and readable to its end. The result covers this one block, not the whole
// content.
int32_t TQsReceiveBuffer::ReadableLocked(const uint8_t*& data) const {
  data = readBlock_ + readOffset_;
  return (blocks_.size() == 1 ? writeOffset_ : blockSize_) - readOffset_;
}

// Must follow the copy: a block given up here can become the spare, which the writer may then
// overwrite.
void TQsReceiveBuffer::ConsumeLocked(int32_t count) {
  readOffset_ += count;
  if (readOffset_ == blockSize_ && blocks_.size() > 1) {
    // The block read to its end is kept for the writer's next one.
    if (!spare_) spare_ = std::move(blocks_.front());
    blocks_.pop_front();
    readBlock_ = blocks_.front().get();
    readOffset_ = 0;
  }
}

// Takes one block's share per pass and stops early when nothing is left. With blocks of 4, read
// offset 3, and 2 bytes in the second and last block, a request for 5 moves 1, then 2, and returns
// 3.
int32_t TQsReceiveBuffer::Read(uint8_t* buffer, int32_t offset, int32_t count) {
  int32_t moved = 0;
  while (moved < count) {
    const uint8_t* data;
    int32_t n;
    {
      std::lock_guard<std::mutex> lock(stateLock_);
      n = std::min(ReadableLocked(data), count - moved);
    }
    if (n < 1) break;
    // The writer never touches bytes below the write offset, nor a block
    // before the write block.
    if (buffer) std::memcpy(buffer + offset + moved, data, n);
    moved += n;
    std::lock_guard<std::mutex> lock(stateLock_);
    ConsumeLocked(n);
  }
  return moved;
}

int32_t TQsReceiveBuffer::ReadToStream(TStream& stream) {
  int32_t total = 0;
  for (;;) {
    const uint8_t* data;
    int32_t n;
    {
      std::lock_guard<std::mutex> lock(stateLock_);
      n = ReadableLocked(data);
    }
    if (n < 1) break;
    stream.WriteBuffer(data, n);
    total += n;
    // Consumed only after the stream took the bytes, so if WriteBuffer throws, that portion stays
    // in the buffer.
    std::lock_guard<std::mutex> lock(stateLock_);
    ConsumeLocked(n);
  }
  return total;
}

int32_t TQsReceiveBuffer::DataLengthLocked() const {
  // Three blocks of 4 with write offset 2 and read offset 1 give 2 * 4 + 2 - 1 = 9.
  return static_cast<int32_t>(blocks_.size() - 1) * blockSize_ + writeOffset_ - readOffset_;
}

int32_t TQsReceiveBuffer::DataLength() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return DataLengthLocked();
}

bool TQsReceiveBuffer::WaitForData(int32_t count, uint32_t timeout) {
  const uint32_t start = GetTickCount();
  for (;;) {
    uint32_t wait = INFINITE;
    {
      std::lock_guard<std::mutex> lock(stateLock_);
      // Tested before closed_, so data that arrived before Close still satisfies a waiter.
      if (DataLengthLocked() >= count) return true;
      if (closed_) return false;
      if (timeout != INFINITE) {
        const uint32_t elapsed = GetTickInterval(start, GetTickCount());
        if (elapsed >= timeout) return false;
        wait = timeout - elapsed;
      }
      // Writers publish under the lock and signal after it, so a write after
      // the test above sets the event again.
      dataEvent_->ResetEvent();
    }
    // A signal only says that something changed, so the loop tests the count again with the time
    // that remains.
    if (dataEvent_->WaitFor(wait) != wrSignaled) return false;
  }
}

uint8_t TQsReceiveBuffer::PeekByte(int32_t offset) const {
  std::lock_guard<std::mutex> lock(stateLock_);
  if (offset < 0 || offset >= DataLengthLocked()) throw EQsError(seNotEnoughData);
  // Counted from the start of the front block: with blocks of 4, read offset 3 and offset 2,
  // position 5 is byte 1 of the second block.
  const int32_t position = readOffset_ + offset;
  return blocks_[position / blockSize_][position % blockSize_];
}

int32_t TQsReceiveBuffer::IndexOfByte(uint8_t value, int32_t startOffset) const {
  std::lock_guard<std::mutex> lock(stateLock_);
  const int32_t length = DataLengthLocked();
  for (int32_t offset = std::max(startOffset, 0); offset < length;) {
    const int32_t position = readOffset_ + offset;
    const uint8_t* block = blocks_[position / blockSize_].get();
    const int32_t from = position % blockSize_;
    const int32_t n = std::min(blockSize_ - from, length - offset);
    // Searches one block's stretch at a time, since neighbouring blocks are not contiguous in
    // memory.
    if (auto* hit = static_cast<const uint8_t*>(std::memchr(block + from, value, n)))
      return offset + static_cast<int32_t>(hit - (block + from));
    offset += n;
  }
  return -1;
}

void TQsReceiveBuffer::Clear() {
  std::lock_guard<std::mutex> lock(stateLock_);
  ResetBlocks();
}

void TQsReceiveBuffer::Close() {
  std::lock_guard<std::mutex> lock(stateLock_);
  // Set under the lock so that it cannot fall between a waiter's test and its ResetEvent, which
  // would lose the wake-up.
  closed_ = true;
  dataEvent_->SetEvent();
}

TQsReceiveBuffer::TNotifyEvent TQsReceiveBuffer::OnDataReceived() const {
  std::lock_guard<std::recursive_mutex> lock(callbackLock_);
  return onDataReceived_;
}

void TQsReceiveBuffer::SetOnDataReceived(TNotifyEvent callback) {
  std::lock_guard<std::recursive_mutex> lock(callbackLock_);
  onDataReceived_ = std::move(callback);
}
