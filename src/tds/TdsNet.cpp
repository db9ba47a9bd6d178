/*
 * Moves the bytes of a connection in both directions: values are appended to a growable array, and
 * received packets are stored in blocks that decoding walks as one stream. When a read runs past
 * the bytes it knows of, Advance calls NextBlock, which looks for newly published bytes, waits for
 * a packet or steps to the next block. Packets arrive through ReceivePacket, run by the caller or
 * by the reader thread. Two locks divide the work: the shared reader lock decides who receives,
 * and each packet reader's own lock guards its block list and fill counts. Where both are held,
 * the reader lock is taken first.
 */
#include "tds/TdsNet.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/KXEncoding.h"
#include "rtl/RtlScopeGuard.h"
#include "tds/TdsErrors.h"
#include "tds/TdsProtocol.h"

namespace {
constexpr const char16_t* kUnit = u"TdsNet";
constexpr int64_t kSizeLimit = 0x80000000LL;
}  // namespace

// ---------------------------------------------------------------- byte buffer

TTDSByteBuffer::TTDSByteBuffer() : data_(InitialCapacity) {}

void TTDSByteBuffer::Clear() { readPos_ = writePos_ = 0; }

// Shrinks only a buffer that one large message has blown up; a smaller one keeps its storage, so
// that ordinary messages do not allocate again.
void TTDSByteBuffer::Reset() {
  if (capacity_ > CompactThreshold) {
    capacity_ = InitialCapacity;
    data_.resize(InitialCapacity);
    data_.shrink_to_fit();
  }
  Clear();
}

void TTDSByteBuffer::Compact() {
  if (readPos_ < CompactThreshold) return;
  // The two ranges may overlap, hence memmove. With read position 40000 and write position 50000,
  // 10000 bytes move and the positions become 0 and 10000.
  std::memmove(data_.data(), data_.data() + readPos_, size_t(writePos_ - readPos_));
  writePos_ -= readPos_;
  readPos_ = 0;
}

void TTDSByteBuffer::Reserve(int64_t n) { Grow(writePos_ + n); }

void TTDSByteBuffer::Grow(int64_t needed) {
  // Tested before the capacity, so a negative size raises too instead of passing as already
  // satisfied.
  if (needed >= kSizeLimit || needed < 0) throw Exception(Format(u"Size %d exceeds limits", {needed}));
  if (needed <= capacity_) return;
  // From 4096, a need of 5000 gives 8192, but a need of 20000 gives 20000. Near the limit doubling
  // is cut to 2^31 - 1, which still covers the need because of the test above.
  capacity_ = std::min(std::max(capacity_ * 2, needed), kSizeLimit - 1);
  data_.resize(size_t(capacity_));
}

// ---------------------------------------------------------------- packet writer

void TTDSPacketWriter::CheckLength(const char16_t* form, int64_t size, int64_t max) {
  if (size > max) throw Exception(Format(u"%s size %d exceeds max length %d", {form, size, max}));
}

// Reserves nothing itself: the caller does that first. The bytes passed over keep whatever the
// storage held until they are written.
void TTDSPacketWriter::Skip(int64_t n) {
  RTL_ASSERT(n >= 0 && writePos_ + n <= capacity_, kUnit);
  writePos_ += n;
}

// Growing may move the storage, so data must not point into this buffer. A count of 0 returns
// before data is looked at.
void TTDSPacketWriter::WriteBytes(const void* data, int64_t count) {
  if (count <= 0) return;
  Reserve(count);
  std::memcpy(data_.data() + writePos_, data, size_t(count));
  writePos_ += count;
}

void TTDSPacketWriter::WriteBytes(const TBytes& data, int64_t offset, int64_t count) {
  RTL_ASSERT(offset >= 0 && count >= 0 && offset + count <= Count(data), kUnit);
  WriteBytes(data.data() + offset, count);
}

void TTDSPacketWriter::WriteWideChars(std::u16string_view text) {
  WriteBytes(text.data(), Count(text) * 2);
}

void TTDSPacketWriter::WriteAnsiChars(const AnsiString& text) { WriteBytes(text.Bytes.data(), Count(text.Bytes)); }

void TTDSPacketWriter::WriteBVarByte(const void* data, int count) {
  CheckLength(u"B_VARBYTE", count, 255);
  WriteUInt8(uint8_t(count));
  WriteBytes(data, count);
}

void TTDSPacketWriter::WriteBVarByteBlob(const TBlob& blob) {
  const int64_t size = int64_t(blob.Size());
  CheckLength(u"B_VARBYTE", size, 255);
  // The marker is cut to its low byte. A blob that is present but empty is therefore written the
  // same way as an absent one.
  if (size == 0) return WriteUInt8(uint8_t(nullMarker_));
  WriteUInt8(uint8_t(size));
  WriteBlobData(blob);
}

void TTDSPacketWriter::WriteBVarCharAnsi(const AnsiString& text) {
  // Checked on the full size before it is narrowed to int; otherwise a length of 2^32 + 5 would
  // pass the check in WriteBVarByte as 5.
  CheckLength(u"B_VARCHAR", Count(text.Bytes), 255);
  WriteBVarByte(text.Bytes.data(), int(text.Bytes.size()));
}

void TTDSPacketWriter::WriteBVarChar(std::u16string_view text) {
  CheckLength(u"B_VARCHAR", Count(text), 255);
  WriteUInt8(uint8_t(text.size()));
  WriteWideChars(text);
}

void TTDSPacketWriter::WriteUsLength(int64_t count) {
  CheckLength(u"US_VARBYTE", count, 65535);
  WriteUInt16(uint16_t(count));
}

void TTDSPacketWriter::WriteUsVarByte(const void* data, int64_t count, bool) {
  if (count == 0) return WriteUInt16(uint16_t(nullMarker_));
  WriteUsLength(count);
  WriteBytes(data, count);
}

void TTDSPacketWriter::WriteUsVarByteBlob(const TBlob& blob, bool) {
  const int64_t size = int64_t(blob.Size());
  if (size == 0) return WriteUInt16(uint16_t(nullMarker_));
  WriteUsLength(size);
  WriteBlobData(blob);
}

void TTDSPacketWriter::WriteUsVarBinary(const void* data, int64_t count, bool) {
  WriteUsLength(count);
  WriteBytes(data, count);
}

void TTDSPacketWriter::WriteUsVarChar(std::u16string_view text, bool) {
  WriteUsLength(Count(text));
  WriteWideChars(text);
}

void TTDSPacketWriter::WriteLVarByte(const void* data, int64_t count) {
  // Makes room for length and data in one growth. It also raises before the total reaches 2^31, so
  // the cast of count to 32 bits loses nothing.
  Reserve(4 + count);
  WriteInt32(int32_t(count));
  WriteBytes(data, count);
}

void TTDSPacketWriter::WriteLVarChar(std::u16string_view text) { WriteLVarByte(text.data(), Count(text) * 2); }

void TTDSPacketWriter::WriteLVarByteOrNull(const void* data, int64_t count) {
  if (count == 0) return WriteInt32(nullMarker_);
  WriteLVarByte(data, count);
}

void TTDSPacketWriter::WriteLVarByteBlob(const TBlob& blob) {
  const int64_t size = int64_t(blob.Size());
  if (size == 0) return WriteInt32(nullMarker_);
  Reserve(4 + size);
  WriteInt32(int32_t(size));
  WriteBlobData(blob);
}

void TTDSPacketWriter::WriteBlobData(const TBlob& blob) {
  const int64_t size = int64_t(blob.Size());
  Reserve(size);
  // Advances by the number of bytes Read reports, not by the size asked for.
  writePos_ += int64_t(blob.Read(0, size_t(size), data_.data() + writePos_));
}

// Meant for patching fields already passed over. Bytes put beyond the write position do not count
// in Size(), and later appends overwrite them.
void TTDSPacketWriter::WriteAt(const void* data, int64_t count, int64_t offset) {
  RTL_ASSERT(offset >= 0 && count >= 0, kUnit);
  Grow(offset + count);
  if (count > 0) std::memcpy(data_.data() + offset, data, size_t(count));
}

void TTDSPacketWriter::AdvanceReadPosition(int64_t n) {
  RTL_ASSERT(n >= 0 && readPos_ + n <= writePos_, kUnit);
  readPos_ += n;
}

// ---------------------------------------------------------------- packet reader

TTDSPacketReader::TTDSPacketReader(TTDSReaderOwner& owner) : owner_(owner) {
  // Block 0 exists for the reader's whole life, so current_ and the last block can be used without
  // a null test, even before the first packet.
  blocks_.push_back(std::make_unique<TBlock>());
  current_ = blocks_[0].get();
}

TTDSPacketReader::~TTDSPacketReader() { Detach(); }

void TTDSPacketReader::Detach() {
  if (attached_) attached_->Detach(*this);
}

TTDSBackgroundReader* TTDSPacketReader::Background() const {
  TTDSProtocol* protocol = owner_.Protocol();
  return protocol ? &protocol->BackgroundReader() : nullptr;
}

void TTDSPacketReader::Clear() {
  // The thread may be filling the last block without holding lock_, so the blocks must not be
  // dropped while it serves this reader.
  if (attached_ && attached_->Serves(*this)) return;
  TCriticalSectionGuard guard(lock_);
  tokenEnd_ = -1;
  // Leaves block 0, which NextBlock never frees, ready for the next response.
  blocks_.resize(1);
  blocks_[0]->fill = 0;
  current_ = blocks_[0].get();
  known_ = index_ = offset_ = 0;
}

void TTDSPacketReader::StopBackground() {
  // Stop takes the thread's work away first; otherwise Clear would find this reader still served
  // and do nothing.
  if (TTDSBackgroundReader* background = Background()) background->Stop();
  Clear();
}

bool TTDSPacketReader::HasData() {
  // known_ is the fill last seen by the decoding side, so this test needs no lock. Only when it
  // fails is the published state looked at.
  if (offset_ < known_) return true;
  TCriticalSectionGuard guard(lock_);
  return size_t(index_) + 1 < blocks_.size() || current_->fill > offset_;
}

void TTDSPacketReader::WaitForData() {
  TTDSBackgroundReader* background = Background();
  // Under MARS a reader that the thread has never served reads its own session itself:
  // other threads read theirs at the same time, and it must not wait for their packets
  // (nor for an event that no thread of the connection's would set).
  const bool ownSession = !attached_ && owner_.Protocol() && owner_.Protocol()->SmpMultiplexer();
  if (background && !ownSession)
    background->WaitForData(*this);
  else
    ReceivePacket();
}

void TTDSPacketReader::ReadRemaining() {
  if (TTDSBackgroundReader* background = Background())
    background->ReadAll(*this);
  else
    while (!ReceivePacket()) {
    }
}

void TTDSPacketReader::DiscardRemaining() {
  if (TTDSBackgroundReader* background = Background())
    background->DiscardAll(*this);
  else
    while (!DiscardPacket()) {
    }
}

// Splits a packet over blocks where needed. With a fill of 65000 and 4088 payload bytes, 532 go
// into the current block and 3556 into a new one. Every block but the last is therefore full,
// which positions and sizes rely on.
bool TTDSPacketReader::ReceivePacket() {
  if (owner_.LastPacket()) return true;
  int length = 0;
  bool eom = false;
  owner_.ReadPacketHeader(length, eom);
  TBlock* block;
  int32_t fill;
  {
    TCriticalSectionGuard guard(lock_);
    block = blocks_.back().get();
    fill = block->fill;
  }
  while (length > 0) {
    const int32_t room = BlockPayload - fill;
    if (room > 0) {
      const int n = std::min(length, room);
      // Written without the lock: these bytes lie beyond the published fill, where the decoding
      // side does not look. The end flag goes only with the piece that completes the payload.
      owner_.ReadPacketData(block->data + fill, n, eom && n == length);
      fill += n;
      length -= n;
      TCriticalSectionGuard guard(lock_);
      // Published after the bytes are in place, so a fill count never covers data still being
      // received.
      block->fill = fill;
    } else {
      auto fresh = std::make_unique_for_overwrite<TBlock>();  // only received bytes are read
      const int n = std::min(length, BlockPayload);
      owner_.ReadPacketData(fresh->data, n, eom && n == length);
      fresh->fill = fill = n;
      length -= n;
      block = fresh.get();
      TCriticalSectionGuard guard(lock_);
      // Only the list changes here; the blocks are allocated separately, so a pointer the decoding
      // side holds stays valid when the vector grows.
      blocks_.push_back(std::move(fresh));
    }
  }
  owner_.SetLastPacket(eom);
  return eom;
}

bool TTDSPacketReader::DiscardPacket() {
  if (owner_.LastPacket()) return true;
  int length = 0;
  bool eom = false;
  owner_.ReadPacketHeader(length, eom);
  if (length > 0) {
    if (scratch_.size() < size_t(length)) {
      TTDSProtocol* protocol = owner_.Protocol();
      // Sized to the packet size at once, so that later packets of a long response need no further
      // growth.
      scratch_.resize(size_t(std::max(length, protocol ? protocol->PacketSize() : 0)));
    }
    owner_.ReadPacketData(scratch_.data(), length, eom);
  }
  owner_.SetLastPacket(eom);
  return eom;
}

void TTDSPacketReader::NextBlock() {
  // Read before the fill counts: the end-of-message flag is set only after the
  // last packet's fill has been published.
  const bool ended = owner_.LastPacket();
  int32_t fill;
  bool lastBlock;
  {
    TCriticalSectionGuard guard(lock_);
    fill = current_->fill;
    lastBlock = size_t(index_) + 1 == blocks_.size();
  }
  // More of the current block has arrived since the last look, so no waiting is needed.
  if (known_ < fill) {
    known_ = fill;
    return;
  }
  if (lastBlock && ended) TDSProtocolFail(u"Unexpected end of TDS response");
  // A block that is not full is the last one, so the next packet continues in it. The lock is not
  // held during the wait, since ReceivePacket needs it.
  if (fill < BlockPayload) {
    WaitForData();
    TCriticalSectionGuard guard(lock_);
    known_ = current_->fill;
    return;
  }
  if (lastBlock) WaitForData();
  TCriticalSectionGuard guard(lock_);
  // A wait can end without a new block, for instance on an older signal. Nothing moves then, and
  // Advance calls again.
  if (size_t(index_) + 1 < blocks_.size()) {
    // Frees the block just read but keeps its slot, so block indexes and stream positions stay
    // right.
    if (freeConsumed_ && index_ > 0) blocks_[size_t(index_)].reset();
    current_ = blocks_[size_t(++index_)].get();
    known_ = current_->fill;
    offset_ = 0;
  }
}

// Copies piecewise across blocks: 4 bytes wanted at offset 65530 take 2 from this block and 2 from
// the start of the next.
void TTDSPacketReader::Advance(uint8_t* dest, int64_t count) {
  while (known_ - offset_ < count) {
    const int32_t left = known_ - offset_;
    if (dest) {
      std::memcpy(dest, current_->data + offset_, size_t(left));
      dest += left;
    }
    offset_ += left;
    count -= left;
    NextBlock();
  }
  if (dest && count > 0) std::memcpy(dest, current_->data + offset_, size_t(count));
  offset_ += int32_t(count);
}

void TTDSPacketReader::Skip(int64_t count) {
  if (count > 0) Advance(nullptr, count);
}

void TTDSPacketReader::ReadBuffer(void* dest, int64_t count) {
  if (count > 0) Advance(static_cast<uint8_t*>(dest), count);
}

TBytes TTDSPacketReader::ReadBytes(int count) {
  TBytes bytes(static_cast<size_t>(count));
  ReadBuffer(bytes.data(), count);
  return bytes;
}

String TTDSPacketReader::ReadString(int count, bool ansi) {
  if (count <= 0) return String();
  if (ansi) {
    const TBytes bytes = ReadBytes(count);
    return Encoding::Default().GetString(bytes);
  }
  String text(size_t(count), u'\0');
  ReadBuffer(text.data(), int64_t(count) * 2);
  const size_t end = text.find_last_not_of(u'\0');
  text.resize(end == String::npos ? 0 : end + 1);
  return text;
}

void TTDSPacketReader::PeekAt(void* dest, int64_t count, int64_t distance) {
  struct TRestore {
    TTDSPacketReader& r;
    TBlock* current = r.current_;
    int32_t known = r.known_, index = r.index_, offset = r.offset_;
    // Runs also when a read raises, so a failed peek leaves the position unchanged. Packets
    // received meanwhile stay in the blocks.
    ~TRestore() {
      r.current_ = current;
      r.known_ = known;
      r.index_ = index;
      r.offset_ = offset;
      r.freeConsumed_ = true;
    }
  } restore{*this};
  // Blocks passed while peeking must survive, because the restored position points back into them.
  freeConsumed_ = false;
  Skip(distance);
  ReadBuffer(dest, count);
}

uint8_t TTDSPacketReader::PeekByte() {
  uint8_t b;
  PeekAt(&b, 1, 0);
  return b;
}

void TTDSPacketReader::SkipToTokenEnd() {
  if (tokenEnd_ < 0) return;
  const int64_t n = tokenEnd_ - GetPosition();
  // Forgotten before skipping, so a failure does not leave an old end behind. If the handler
  // already read past the end, n is negative and Skip does nothing.
  tokenEnd_ = -1;
  Skip(n);
}

int64_t TTDSPacketReader::GetReceivedSize() {
  TCriticalSectionGuard guard(lock_);
  // Freed slots still count as full blocks: three slots with 100 bytes in the last give 2 x 65532
  // + 100 = 131164.
  return int64_t(blocks_.size() - 1) * BlockPayload + blocks_.back()->fill;
}

int TTDSPacketReader::BlockCount() {
  TCriticalSectionGuard guard(lock_);
  // Slots whose block has been freed are null and are left out, so the result is the number of
  // blocks still in memory.
  return int(std::count_if(blocks_.begin(), blocks_.end(), [](const auto& b) { return b != nullptr; }));
}

// ---------------------------------------------------------------- reader thread

void TTDSReaderLock::Enter() {
  // Counted before blocking and until the lock is held, so LetWaitersIn sees a thread that is
  // still queued. TryEnter does not count.
  waiting_.fetch_add(1, std::memory_order_acq_rel);
  lock_.Enter();
  waiting_.fetch_sub(1, std::memory_order_acq_rel);
  waiting_.notify_all();
}

// Without this pause the receiving thread could take the lock again at once, turn after turn, and
// keep the application out.
void TTDSReaderLock::LetWaitersIn() {
  for (int n = waiting_.load(std::memory_order_acquire); n != 0; n = waiting_.load(std::memory_order_acquire))
    waiting_.wait(n, std::memory_order_acquire);
}

// The thread starts inside this constructor, so thread_ must stay the last member: Execute uses
// the events and flags declared before it.
TTDSReaderThread::TTDSReaderThread(TTDSReaderLock& lock, TEvent& dataEvent)
    : lock_(lock), dataEvent_(dataEvent), thread_([this] { Execute(); }) {}

TTDSReaderThread::~TTDSReaderThread() {
  {
    TTDSReaderLock::TGuard guard(lock_);
    terminated_ = true;
    reader_ = nullptr;
    workEvent_.SetEvent();
  }
  // Joined outside the lock, because Execute has to enter it to see terminated_.
  thread_.join();
}

void TTDSReaderThread::SetWork(TTDSPacketReader* reader) {
  reader_ = reader;
  workEvent_.SetEvent();
}

void TTDSReaderThread::ClearWork() {
  workEvent_.ResetEvent();
  reader_ = nullptr;
}

bool TTDSReaderThread::IsIdle() { return workEvent_.WaitFor(0) != wrSignaled; }

void TTDSReaderThread::ReRaise() {
  if (!error_) return;
  // Emptied before throwing, so the same failure is not raised twice.
  std::exception_ptr error = std::exchange(error_, nullptr);
  std::rethrow_exception(error);
}

void TTDSReaderThread::Execute() {
  for (bool terminated = false; !terminated;) {
    workEvent_.WaitFor(INFINITE);
    {
      TTDSReaderLock::TGuard guard(lock_);
      terminated = terminated_;
      if (!terminated) Turn();
    }
    // Set after leaving the lock: a foreground that failed to enter it then
    // always finds the event set once the lock is free again.
    dataEvent_.SetEvent();
    lock_.LetWaitersIn();
  }
}

// If receiving throws, done keeps its initial true: the failure is stored and the work ends. A
// reader withdrawn before the lock was entered ends it too.
void TTDSReaderThread::Turn() {
  bool done = true;
  if (reader_) {
    try {
      done = reader_->ReceivePacket();
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  if (done) ClearWork();
}

// ---------------------------------------------------------------- background reader

TTDSBackgroundReader::TTDSBackgroundReader() = default;

TTDSBackgroundReader::~TTDSBackgroundReader() {
  thread_.reset();  // joins; the thread ends after the packet in hand
  // Readers may outlive this object; without a cleared pointer their destructors would call into
  // it. No lock is needed once the thread has been joined.
  for (TTDSPacketReader* reader : attached_) reader->attached_ = nullptr;
}

void TTDSBackgroundReader::Start(TTDSPacketReader& reader) {
  TTDSReaderLock::TGuard guard(lock_);
  if (!thread_) thread_ = std::make_unique<TTDSReaderThread>(lock_, dataEvent_);
  if (!reader.attached_) {
    reader.attached_ = this;
    attached_.push_back(&reader);
  }
  thread_->SetWork(&reader);
  // Drops a signal left from earlier work. The thread cannot take a turn while the lock is held
  // here, so no signal for the new response is lost.
  dataEvent_.ResetEvent();
}

void TTDSBackgroundReader::Stop() {
  TTDSReaderLock::TGuard guard(lock_);
  if (thread_) thread_->ClearWork();
  dataEvent_.SetEvent();
}

void TTDSBackgroundReader::Detach(TTDSPacketReader& reader) {
  TTDSReaderLock::TGuard guard(lock_);
  if (thread_ && thread_->Reader() == &reader) thread_->ClearWork();
  // Removes the pointer so that the destructor does not touch a reader that is gone.
  std::erase(attached_, &reader);
  reader.attached_ = nullptr;
}

bool TTDSBackgroundReader::Serves(TTDSPacketReader& reader) {
  TTDSReaderLock::TGuard guard(lock_);
  return thread_ && thread_->Reader() == &reader;
}

void TTDSBackgroundReader::CheckError() {
  TTDSReaderLock::TGuard guard(lock_);
  if (thread_) thread_->ReRaise();
}

void TTDSBackgroundReader::WaitForData(TTDSPacketReader& reader) {
  if (lock_.TryEnter()) {
    const auto leave = ScopeExit([this] { lock_.Leave(); });
    // Enters the lock this thread already holds, so that lock has to be re-entrant.
    CheckError();
    // An idle thread sets no further event, so the caller must receive the packet itself.
    // Otherwise the lock is left at the end of this block, before the wait; holding it would stop
    // the thread from receiving.
    if (!thread_ || thread_->IsIdle()) {
      reader.ReceivePacket();
      return;
    }
  }
  // The thread is receiving: its next packet (or failure) sets the event.
  dataEvent_.WaitFor(INFINITE);
}

// The caller holds the lock, so the thread is between packets and cannot read the same stream
// meanwhile. A kept failure is raised before anything more is read. With discard, blocks that have
// already arrived stay.
void TTDSBackgroundReader::TakeBack(TTDSPacketReader& reader, bool discard) {
  if (thread_) {
    thread_->ReRaise();
    thread_->ClearWork();
  }
  while (!(discard ? reader.DiscardPacket() : reader.ReceivePacket())) {
  }
}

void TTDSBackgroundReader::ReadAll(TTDSPacketReader& reader) {
  TTDSReaderLock::TGuard guard(lock_);
  // Tested under the lock, when no packet is half received. A response already complete needs no
  // taking back.
  if (!reader.Owner().LastPacket()) TakeBack(reader, false);
}

void TTDSBackgroundReader::DiscardAll(TTDSPacketReader& reader) {
  TTDSReaderLock::TGuard guard(lock_);
  if (!reader.Owner().LastPacket()) TakeBack(reader, true);
}

void TTDSBackgroundReader::Finish() {
  TTDSReaderLock::TGuard guard(lock_);
  // A thread that failed has no work either, so its kept failure waits for a later call to raise
  // it.
  if (!thread_ || thread_->IsIdle() || !thread_->Reader()) return;
  // The packets go into that reader's blocks, so its owner can still decode them after the
  // connection is used for something else.
  TakeBack(*thread_->Reader(), false);
}
