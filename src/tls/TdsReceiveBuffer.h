// A first-in first-out byte buffer of fixed-size blocks, written by one
// thread and read by another. The TLS connection keeps its decrypted
// application data in one.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "rtl/RtlStreams.h"
#include "rtl/RtlSync.h"

class TQsReceiveBuffer {
 public:
  using TNotifyEvent = std::function<void(TQsReceiveBuffer* sender)>;

  explicit TQsReceiveBuffer(int32_t blockSize);
  ~TQsReceiveBuffer();
  TQsReceiveBuffer(const TQsReceiveBuffer&) = delete;
  TQsReceiveBuffer& operator=(const TQsReceiveBuffer&) = delete;

  // Appends Count bytes from Buffer + Offset, signals waiting readers and then
  // calls OnDataReceived. Count below 1 does nothing.
  void Write(const uint8_t* buffer, int32_t offset, int32_t count);
  // Moves up to Count bytes to Buffer + Offset (skips them when Buffer is
  // null) and returns how many; never more than DataLength.
  int32_t Read(uint8_t* buffer, int32_t offset, int32_t count);
  // Writes every available byte to the stream; returns their number.
  int32_t ReadToStream(TStream& stream);
  int32_t DataLength() const;
  // True once Count bytes are available; false after Timeout ms (INFINITE:
  // none) or once the buffer is closed.
  bool WaitForData(int32_t count, uint32_t timeout);
  // The byte Offset bytes after the read position, not consumed; an offset
  // outside the available bytes raises EQsError seNotEnoughData.
  uint8_t PeekByte(int32_t offset) const;
  // Offset from the read position of the first byte equal to Value at or
  // after StartOffset, or -1.
  int32_t IndexOfByte(uint8_t value, int32_t startOffset) const;
  void Clear();
  // Final for waiters: WaitForData no longer waits.
  void Close();

  TNotifyEvent OnDataReceived() const;
  // Waits for a running callback to return before it replaces it.
  void SetOnDataReceived(TNotifyEvent callback);

 private:
  int32_t DataLengthLocked() const;
  // Readable bytes of the read block and where they start.
  int32_t ReadableLocked(const uint8_t*& data) const;
  // Moves the read position on by Count bytes, freeing a block read to its end.
  void ConsumeLocked(int32_t count);
  void ResetBlocks();

  const int32_t blockSize_;
  // Oldest (being read) first, newest (being written) last.
  std::deque<std::unique_ptr<uint8_t[]>> blocks_;
  std::unique_ptr<uint8_t[]> spare_;  // a block read to its end, for the next write
  uint8_t* readBlock_ = nullptr;
  uint8_t* writeBlock_ = nullptr;
  int32_t readOffset_ = 0;
  int32_t writeOffset_ = 0;
  std::unique_ptr<TEvent> dataEvent_;
  mutable std::mutex stateLock_;
  mutable std::recursive_mutex callbackLock_;
  bool closed_ = false;
  TNotifyEvent onDataReceived_;
};
