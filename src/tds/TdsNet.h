// Byte-level plumbing of a TDS connection: the growable byte buffer, the packet
// writer that builds one outgoing message, the block-list packet reader that
// presents a response as one continuous stream, and the per-connection
// background reader whose thread keeps receiving a response while the
// application decodes what has arrived.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "base/KXBlob.h"
#include "rtl/RtlString.h"
#include "rtl/RtlSync.h"

class TTDSProtocol;
class TTDSBackgroundReader;

// Byte-order reversal for the big-endian numbers of the protocol (the packet
// header's length, PRELOGIN and LOGINACK fields).
inline int16_t SwapInt16(int16_t v) { return static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(v))); }
inline uint16_t SwapUInt16(uint16_t v) { return __builtin_bswap16(v); }
inline int32_t SwapInt32(int32_t v) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v))); }
inline uint32_t SwapUInt32(uint32_t v) { return __builtin_bswap32(v); }
inline int64_t SwapInt64(int64_t v) { return static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(v))); }
inline uint64_t SwapUInt64(uint64_t v) { return __builtin_bswap64(v); }

// A growable byte array with a read and a write position.
// Invariants: 0 <= read position <= write position <= capacity < 2^31.
class TTDSByteBuffer {
 public:
  static constexpr int64_t InitialCapacity = 4096;
  static constexpr int64_t CompactThreshold = 32768;

  TTDSByteBuffer();
  virtual ~TTDSByteBuffer() = default;
  TTDSByteBuffer(const TTDSByteBuffer&) = delete;
  TTDSByteBuffer& operator=(const TTDSByteBuffer&) = delete;

  // Both positions 0; the capacity is kept.
  void Clear();
  // As Clear, and a buffer grown above 32768 bytes shrinks back to 4096.
  void Reset();
  // Moves the unread bytes to the front once 32768 bytes or more have been consumed.
  virtual void Compact();
  // Room for n more bytes after the write position.
  void Reserve(int64_t n);
  // Capacity of at least needed bytes: doubles, or jumps to needed when doubling is
  // not enough; never reaches 2^31. Needed >= 2^31 raises "Size %d exceeds limits".
  void Grow(int64_t needed);
  // Start of the storage; valid until the next growth.
  uint8_t* GetData() { return data_.data(); }
  const uint8_t* GetData() const { return data_.data(); }

  int64_t Size() const { return writePos_; }
  int64_t ReadPosition() const { return readPos_; }
  int64_t Capacity() const { return capacity_; }

 protected:
  TBytes data_;
  int64_t readPos_ = 0;
  int64_t writePos_ = 0;
  int64_t capacity_ = InitialCapacity;
};

// Builds the payload of one outgoing message. Every write appends at the write
// position. Multi-byte numbers are little-endian. B_VARCHAR and US_VARCHAR carry
// character counts; L_VARCHAR a byte count.
class TTDSPacketWriter : public TTDSByteBuffer {
 public:
  TTDSPacketWriter() = default;

  // Length value written for an absent value: its low 8 bits in B_ forms, its low
  // 16 bits in US_ forms, all 32 bits in L_ forms.
  int32_t NullMarker() const { return nullMarker_; }

  // Advances over n bytes that must already lie within the capacity (reserved
  // header, fields patched later); beyond it an assertion fails.
  void Skip(int64_t n);
  void WriteInt8(int8_t v) { WriteScalar(v); }
  void WriteUInt8(uint8_t v) { WriteScalar(v); }
  void WriteInt16(int16_t v) { WriteScalar(v); }
  void WriteUInt16(uint16_t v) { WriteScalar(v); }
  void WriteInt32(int32_t v) { WriteScalar(v); }
  void WriteUInt32(uint32_t v) { WriteScalar(v); }
  void WriteInt64(int64_t v) { WriteScalar(v); }
  void WriteUInt64(uint64_t v) { WriteScalar(v); }
  void WriteSingle(float v) { WriteScalar(v); }
  void WriteDouble(double v) { WriteScalar(v); }
  void WriteBytes(const void* data, int64_t count);
  void WriteBytes(const TBytes& data, int64_t offset, int64_t count);
  // UTF-16 code units, no length, no terminator.
  void WriteWideChars(std::u16string_view text);
  // The bytes of 8-bit text, no length.
  void WriteAnsiChars(const AnsiString& text);

  // B_VARBYTE: a length byte, then the bytes; more than 255 bytes raise.
  void WriteBVarByte(const void* data, int count);
  // B_VARBYTE of a blob's contents; an empty blob writes the one-byte null marker.
  void WriteBVarByteBlob(const TBlob& blob);
  // B_VARCHAR of 8-bit text: a byte count, then the bytes; more than 255 raise.
  void WriteBVarCharAnsi(const AnsiString& text);
  // B_VARCHAR: a character count, then the UTF-16 code units; more than 255 raise.
  void WriteBVarChar(std::u16string_view text);

  // US_VARBYTE: a 16-bit length, then the bytes; 0 bytes write the null marker.
  // 65536 bytes or more raise. The flag is for subclasses (their long-value form).
  virtual void WriteUsVarByte(const void* data, int64_t count, bool flag);
  virtual void WriteUsVarByteBlob(const TBlob& blob, bool flag);
  // As WriteUsVarByte, but 0 bytes write the length 0.
  virtual void WriteUsVarBinary(const void* data, int64_t count, bool flag);
  // US_VARCHAR: a 16-bit character count (also 0), then the UTF-16 code units;
  // 65536 characters or more raise.
  virtual void WriteUsVarChar(std::u16string_view text, bool flag);
  // L_VARBYTE: a 32-bit length (also 0), then the bytes.
  virtual void WriteLVarByte(const void* data, int64_t count);
  // A 32-bit byte count (characters x 2), then the UTF-16 code units.
  virtual void WriteLVarChar(std::u16string_view text);
  // L_VARBYTE; 0 bytes write the 32-bit null marker.
  void WriteLVarByteOrNull(const void* data, int64_t count);
  void WriteLVarByteBlob(const TBlob& blob);
  void WriteUsVarBinaryBytes(const TBytes& data, bool flag) { WriteUsVarBinary(data.data(), Count(data), flag); }
  void WriteUsVarBinaryBytes(const AnsiString& text, bool flag) {
    WriteUsVarBinary(text.Bytes.data(), Count(text.Bytes), flag);
  }
  void WriteLVarByteBytes(const TBytes& data) { WriteLVarByte(data.data(), Count(data)); }
  void WriteLVarByteBytes(const AnsiString& text) { WriteLVarByte(text.Bytes.data(), Count(text.Bytes)); }
  // The blob's whole contents, no length.
  void WriteBlobData(const TBlob& blob);
  // Copies count bytes to an absolute offset (>= 0) without moving the write
  // position, growing the buffer when needed.
  void WriteAt(const void* data, int64_t count, int64_t offset);
  void ReserveAt(int64_t offset, int64_t count) { Grow(offset + count); }
  void AdvanceReadPosition(int64_t n);

 protected:
  template <class T>
  void WriteScalar(T v) {
    WriteBytes(&v, sizeof v);
  }
  template <class C>
  static int64_t Count(const C& c) {
    return static_cast<int64_t>(c.size());
  }
  // Raises "<form> size %d exceeds max length %d" when size > max.
  static void CheckLength(const char16_t* form, int64_t size, int64_t max);
  void WriteUsLength(int64_t count);

  int32_t nullMarker_ = 0;
};

// What a packet reader needs from the command context that owns it. The
// background thread calls ReadPacketHeader, ReadPacketData and SetLastPacket,
// so LastPacket is atomic: the foreground may test it at any time.
class TTDSReaderOwner {
 public:
  virtual ~TTDSReaderOwner() = default;
  // Reads one packet header (through the protocol object, recording the type).
  virtual void ReadPacketHeader(int& length, bool& endOfMessage) = 0;
  // Reads exactly count payload bytes.
  virtual void ReadPacketData(uint8_t* dest, int count, bool endOfMessage) = 0;
  // The connection; nullptr when there is none (then the reader receives itself).
  virtual TTDSProtocol* Protocol() const = 0;

  // The packet with the end-of-message bit has been received; true at first.
  bool LastPacket() const { return lastPacket_.load(std::memory_order_acquire); }
  void SetLastPacket(bool value) { lastPacket_.store(value, std::memory_order_release); }

 private:
  std::atomic<bool> lastPacket_{true};
};

// One response as a continuous stream, kept in 64 KB blocks (a 32-bit fill
// count and 65532 payload bytes each). Reads that reach the end of what has
// arrived receive further packets (themselves or through the background
// thread); a read beyond the end of a finished response raises
// "Unexpected end of TDS response".
class TTDSPacketReader {
 public:
  static constexpr int32_t BlockPayload = 0xFFFC;

  explicit TTDSPacketReader(TTDSReaderOwner& owner);
  // Detaches the background thread from this reader before anything is freed.
  ~TTDSPacketReader();
  TTDSPacketReader(const TTDSPacketReader&) = delete;
  TTDSPacketReader& operator=(const TTDSPacketReader&) = delete;

  TTDSReaderOwner& Owner() const { return owner_; }

  // Drops every block but block 0 and rewinds. While the background thread is
  // still receiving this reader's response, nothing is cleared (StopBackground
  // clears it).
  void Clear();
  // Stops the connection's background thread, then clears.
  void StopBackground();
  // Takes this reader from the background thread (after the packet in hand): an owner
  // whose overrides the thread calls detaches before its own parts are destroyed.
  void Detach();
  // Unread bytes have arrived.
  bool HasData();
  // Receives (or waits for) at least one further packet.
  void WaitForData();
  // Receives every remaining packet of the response into the blocks.
  void ReadRemaining();
  // Receives and drops every remaining packet of the response.
  void DiscardRemaining();
  // One packet into the blocks; true at the end of the message (also when it had
  // already been reached: then nothing is read).
  bool ReceivePacket();
  // One packet read and dropped.
  bool DiscardPacket();

  void Skip(int64_t count);
  void ReadBuffer(void* dest, int64_t count);
  // count bytes appended to data: straight from the packet when they are all in it,
  // without zero-filling the room first.
  void AppendTo(TBytes& data, int64_t count) {
    if (count <= 0) return;
    if (known_ - offset_ >= count) {
      const uint8_t* from = current_->data + offset_;
      data.insert(data.end(), from, from + count);
      offset_ += int32_t(count);
      return;
    }
    const size_t at = data.size();
    data.resize(at + size_t(count));
    ReadBuffer(data.data() + at, count);
  }
  // The next count bytes consumed in place when they all lie in the current block;
  // nullptr (nothing consumed) when they do not. Valid until the next read.
  const uint8_t* TakeInPlace(int64_t count) {
    if (count < 0 || known_ - offset_ < count) return nullptr;
    const uint8_t* at = current_->data + offset_;
    offset_ += int32_t(count);
    return at;
  }
  // The unread bytes of the current block, [InPlaceBegin, InPlaceEnd): a caller that
  // decodes several values from memory reads them there and then says where it stopped
  // with ConsumeInPlace, with no other read in between.
  const uint8_t* InPlaceBegin() const { return current_->data + offset_; }
  const uint8_t* InPlaceEnd() const { return current_->data + known_; }
  void ConsumeInPlace(const uint8_t* at) { offset_ = int32_t(at - current_->data); }
  // The next byte when it lies in the current block (not consumed), else -1.
  int PeekInPlace() const { return known_ > offset_ ? current_->data[offset_] : -1; }
  int8_t ReadInt8() { return ReadScalar<int8_t>(); }
  uint8_t ReadByte() { return ReadScalar<uint8_t>(); }
  int16_t ReadInt16() { return ReadScalar<int16_t>(); }
  uint16_t ReadUInt16() { return ReadScalar<uint16_t>(); }
  int32_t ReadInt32() { return ReadScalar<int32_t>(); }
  uint32_t ReadUInt32() { return ReadScalar<uint32_t>(); }
  int64_t ReadInt64() { return ReadScalar<int64_t>(); }
  uint64_t ReadUInt64() { return ReadScalar<uint64_t>(); }
  float ReadSingle() { return ReadScalar<float>(); }
  double ReadDouble() { return ReadScalar<double>(); }
  // An 8-bit or 16-bit length, then that many bytes.
  TBytes ReadBVarByte() { return ReadBytes(ReadByte()); }
  TBytes ReadUsVarByte() { return ReadBytes(ReadUInt16()); }
  // An 8-bit or 16-bit character count, then ReadString.
  String ReadBVarChar(bool ansi) { return ReadString(ReadByte(), ansi); }
  String ReadUsVarChar(bool ansi) { return ReadString(ReadUInt16(), ansi); }
  // count characters: 8-bit text in the default code page, or UTF-16 code units
  // with trailing zero code units removed. count <= 0 gives empty text.
  String ReadString(int count, bool ansi);
  // Copies count bytes that start distance bytes ahead, without consuming them.
  void PeekAt(void* dest, int64_t count, int64_t distance);
  uint8_t PeekByte();
  void SetTokenEnd(int64_t position) { tokenEnd_ = position; }
  // Skips what a token handler left unread before the token end.
  void SkipToTokenEnd();
  // Stream position: block index x 65532 + offset.
  int64_t GetPosition() const { return int64_t(index_) * BlockPayload + offset_; }
  int64_t GetReceivedSize();
  // Blocks in the list (freed ones included), for checks of memory use.
  int BlockCount();

 private:
  friend class TTDSBackgroundReader;
  struct TBlock {
    int32_t fill = 0;  // under lock_
    uint8_t data[BlockPayload];
  };

  template <class T>
  T ReadScalar() {
    T v;
    if (known_ - offset_ >= int32_t(sizeof v)) {
      __builtin_memcpy(&v, current_->data + offset_, sizeof v);
      offset_ += sizeof v;
    } else {
      ReadBuffer(&v, sizeof v);
    }
    return v;
  }
  TBytes ReadBytes(int count);
  // Walks count bytes, copying them to dest when it is not null.
  void Advance(uint8_t* dest, int64_t count);
  void NextBlock();
  TTDSBackgroundReader* Background() const;

  TTDSReaderOwner& owner_;
  std::vector<std::unique_ptr<TBlock>> blocks_;  // under lock_
  TBytes scratch_;
  TCriticalSection lock_;
  TBlock* current_;
  int32_t known_ = 0;
  int32_t index_ = 0;
  int32_t offset_ = 0;
  int64_t tokenEnd_ = -1;
  bool freeConsumed_ = true;
  // The background reader this reader was handed to; kept by that one.
  TTDSBackgroundReader* attached_ = nullptr;
};

// The lock a background reader shares with its thread. The thread holds it for
// one packet at a time and, between two packets, lets an application thread
// that waits for it in first: Stop, Detach and the others then wait for the
// packet in hand, never for the rest of a long response.
class TTDSReaderLock {
 public:
  void Enter();
  bool TryEnter() { return lock_.TryEnter(); }
  void Leave() { lock_.Leave(); }
  // Called by the thread between two packets, without the lock: returns once
  // every thread that was waiting for the lock has had it.
  void LetWaitersIn();

  class TGuard {
   public:
    explicit TGuard(TTDSReaderLock& lock) : lock_(lock) { lock_.Enter(); }
    ~TGuard() { lock_.Leave(); }
    TGuard(const TGuard&) = delete;
    TGuard& operator=(const TGuard&) = delete;

   private:
    TTDSReaderLock& lock_;
  };

 private:
  TCriticalSection lock_;
  std::atomic<int> waiting_{0};
};

class TTDSReaderThread;

// One per connection: hands the receiving of a response to a thread and back.
// The thread receives one packet per turn of the lock; its failure is kept and
// raised in the application's thread at its next wait for data.
// Create, use and destroy it on the application's thread.
class TTDSBackgroundReader {
 public:
  TTDSBackgroundReader();
  // Ends the thread (waiting for the packet it is receiving) and detaches every
  // reader it served.
  ~TTDSBackgroundReader();
  TTDSBackgroundReader(const TTDSBackgroundReader&) = delete;
  TTDSBackgroundReader& operator=(const TTDSBackgroundReader&) = delete;

  // Hands the rest of the reader's response to the thread (created on first use).
  void Start(TTDSPacketReader& reader);
  // The thread stops receiving (after the packet in hand).
  void Stop();
  // Stops the thread only when it works for this reader.
  void Detach(TTDSPacketReader& reader);
  // Raises the thread's kept failure, once.
  void CheckError();
  // Receives one packet itself when the thread is idle, else waits for the
  // thread's next packet.
  void WaitForData(TTDSPacketReader& reader);
  // Takes the receiving back and runs the reader's response to its end.
  void ReadAll(TTDSPacketReader& reader);
  void DiscardAll(TTDSPacketReader& reader);
  // Runs whatever response the thread is receiving to its end in the caller.
  void Finish();
  // The thread is receiving a response for this reader.
  bool Serves(TTDSPacketReader& reader);

 private:
  void TakeBack(TTDSPacketReader& reader, bool discard);

  TTDSReaderLock lock_;
  TEvent dataEvent_{false, false};
  std::unique_ptr<TTDSReaderThread> thread_;
  std::vector<TTDSPacketReader*> attached_;  // readers handed to the thread, under lock_
};

// The receiving thread of a background reader.
class TTDSReaderThread {
 public:
  TTDSReaderThread(TTDSReaderLock& lock, TEvent& dataEvent);
  // Asks the thread to end and joins it; the caller must not hold the lock.
  ~TTDSReaderThread();

  // Under the lock: the reader to serve and the work event set.
  void SetWork(TTDSPacketReader* reader);
  void ClearWork();
  TTDSPacketReader* Reader() const { return reader_; }
  bool IsIdle();
  // Under the lock: raises the kept failure and forgets it.
  void ReRaise();

 private:
  void Execute();
  // One packet for the reader, under the lock; the end or a failure ends the work.
  void Turn();

  TTDSReaderLock& lock_;
  TEvent& dataEvent_;
  TEvent workEvent_{true, false};
  std::exception_ptr error_;          // under lock_
  TTDSPacketReader* reader_ = nullptr;  // under lock_
  bool terminated_ = false;             // under lock_
  std::thread thread_;
};
