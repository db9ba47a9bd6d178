// Readers and writers of SSH-style binary data: big-endian integers, strings
// with a 32-bit length, mpints (two's complement), and in the bit-length
// flavour integers prefixed by their bit count.
//
// Big integers travel here as their big-endian octets; the forms that take or
// give the platform's big integer wrap these.
#pragma once

#include <cstdint>
#include <string_view>

#include "rtl/RtlString.h"
#include "security/TdsSSLConsts.h"

class TQsBinaryReader {
 public:
  // Reads the whole array; the array is not copied and must outlive the reader.
  explicit TQsBinaryReader(const TBytes& data) : TQsBinaryReader(data, static_cast<int>(data.size())) {}
  // Reads the first size octets (at most the array's length).
  TQsBinaryReader(const TBytes& data, int size);
  // The reader keeps a reference: a temporary array would not outlive it.
  explicit TQsBinaryReader(TBytes&&) = delete;
  TQsBinaryReader(TBytes&&, int) = delete;
  virtual ~TQsBinaryReader() = default;

  virtual void Reset() { position_ = 0; }
  int Position() const { return position_; }
  int Remaining() const { return size_ - position_; }

  // Every read raises EQsError seUnexpectedEOP when the octets are not there,
  // leaving the position unchanged.
  uint8_t ReadByte();
  uint8_t PeekByte() const;
  bool ReadBoolean();
  uint16_t ReadUInt16();
  int32_t ReadInt32();
  uint32_t ReadUInt32();
  int64_t ReadInt64();
  TBytes ReadBytes(int count);
  TBytes ReadString();
  // Copies the string into buffer[offset..]; a length above capacity raises
  // seUnexpectedEOP. Returns the length.
  int ReadString(uint8_t* buffer, int offset, int capacity);
  // The octets of an mpint, as written (two's complement, big-endian).
  TBytes ReadMPIntBytes() { return ReadString(); }
  TBytes ReadRest();

 protected:
  // The octets at the position, after checking count octets remain.
  const uint8_t* Take(int64_t count);
  const uint8_t* At(int offset) const { return data_.data() + offset; }

 private:
  const TBytes& data_;
  int size_;
  int position_ = 0;
};

class TQsBitLengthReader : public TQsBinaryReader {
 public:
  using TQsBinaryReader::TQsBinaryReader;
  // uint32 bit count, then (count + 7) / 8 octets of the magnitude.
  TBytes ReadBitLengthIntegerBytes();
  // One octet as a byte-typed code.
  template <class TCode>
  TCode ReadCode() {
    return static_cast<TCode>(ReadByte());
  }
};

class TQsBinaryWriter {
 public:
  explicit TQsBinaryWriter(int capacity = 1024);
  virtual ~TQsBinaryWriter() = default;

  void Reset() { length_ = 0; }
  TBytes ToBytes() const { return TBytes(buffer_.begin(), buffer_.begin() + length_); }
  int Length() const { return length_; }
  int Capacity() const { return static_cast<int>(buffer_.size()); }

  void WriteByte(uint8_t value);
  void WriteBoolean(bool value) { WriteByte(value ? 1 : 0); }
  void WriteUInt16(uint16_t value);
  void WriteUInt32(uint32_t value);
  void WriteInt64(int64_t value);
  void WriteBytes(const TBytes& bytes) { WriteBytes(bytes.data(), 0, static_cast<int>(bytes.size())); }
  void WriteBytes(const uint8_t* data, int offset, int count);
  void WriteByteString(const TBytes& bytes) {
    WriteByteString(bytes.data(), 0, static_cast<int>(bytes.size()));
  }
  void WriteByteString(const uint8_t* data, int offset, int count);
  // The text in the default encoding (UTF-8), with its octet count.
  void WriteString(std::u16string_view text) { WriteUTF8String(text); }
  void WriteUTF8String(std::u16string_view text);
  // Octets written unchanged, with one 00 in front when the top bit is set.
  void WriteMPInt(const TBytes& bytes) { WriteMPInt(bytes.data(), 0, static_cast<int>(bytes.size())); }
  void WriteMPInt(const uint8_t* data, int offset, int count);

 private:
  uint8_t* Grow(int count);
  TBytes buffer_;
  int length_ = 0;
};

class TQsBitLengthWriter : public TQsBinaryWriter {
 public:
  using TQsBinaryWriter::TQsBinaryWriter;
  // uint32 bit count of the magnitude, then its octets without leading zeros.
  void WriteBitLengthInteger(const TBytes& magnitude);
  template <class TCode>
  void WriteCode(TCode code) {
    WriteByte(static_cast<uint8_t>(code));
  }
};
