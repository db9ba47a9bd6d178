/*
 * Reads and writes big-endian integers and length-prefixed byte strings. The reader checks the
 * remaining length before it moves its position, so a read that fails with seUnexpectedEOP leaves
 * the position where it was. The writer gets room for each field from Grow, which enlarges the
 * buffer when needed and advances the written length; the buffer may be longer than what has been
 * written.
 */
#include "security/TdsReaderWriter.h"

#include <algorithm>
#include <cstring>

namespace {
[[noreturn]] void RaiseEOP() { throw EQsError(seUnexpectedEOP); }

uint64_t BigEndian(const uint8_t* p, int count) {
  uint64_t v = 0;
  for (int i = 0; i < count; ++i) v = v << 8 | p[i];
  return v;
}
}  // namespace

// A negative size counts as 0, and one beyond the data is cut to its end.
TQsBinaryReader::TQsBinaryReader(const TBytes& data, int size)
    : data_(data), size_(std::clamp(size, 0, static_cast<int>(data.size()))) {}

const uint8_t* TQsBinaryReader::Take(int64_t count) {
  // count is 64 bits wide so that an unsigned 32-bit length arrives unchanged instead of turning
  // negative.
  if (count < 0 || count > Remaining()) RaiseEOP();
  const uint8_t* p = At(position_);
  position_ += static_cast<int>(count);
  return p;
}

uint8_t TQsBinaryReader::ReadByte() { return *Take(1); }

uint8_t TQsBinaryReader::PeekByte() const {
  if (Remaining() < 1) RaiseEOP();
  return *At(position_);
}

bool TQsBinaryReader::ReadBoolean() { return ReadByte() != 0; }
uint16_t TQsBinaryReader::ReadUInt16() { return static_cast<uint16_t>(BigEndian(Take(2), 2)); }
uint32_t TQsBinaryReader::ReadUInt32() { return static_cast<uint32_t>(BigEndian(Take(4), 4)); }
int32_t TQsBinaryReader::ReadInt32() { return static_cast<int32_t>(ReadUInt32()); }
int64_t TQsBinaryReader::ReadInt64() { return static_cast<int64_t>(BigEndian(Take(8), 8)); }

TBytes TQsBinaryReader::ReadBytes(int count) {
  const uint8_t* p = Take(count);
  return TBytes(p, p + count);
}

TBytes TQsBinaryReader::ReadString() {
  if (Remaining() < 4) RaiseEOP();
  // The length is only peeked at: if the string turns out to be cut short, the position still
  // stands on the length field.
  const uint32_t length = static_cast<uint32_t>(BigEndian(At(position_), 4));
  if (length > static_cast<uint32_t>(Remaining() - 4)) RaiseEOP();
  Take(4);
  return ReadBytes(static_cast<int>(length));
}

int TQsBinaryReader::ReadString(uint8_t* buffer, int offset, int capacity) {
  if (Remaining() < 4) RaiseEOP();
  const uint32_t length = static_cast<uint32_t>(BigEndian(At(position_), 4));
  // capacity is the room from offset onwards. A string too long for it raises the same exception
  // as one that is cut short.
  if (offset < 0 || capacity < 0 || length > static_cast<uint32_t>(capacity) ||
      length > static_cast<uint32_t>(Remaining() - 4))
    RaiseEOP();
  Take(4);
  const uint8_t* p = Take(length);
  if (length) std::memcpy(buffer + offset, p, length);
  return static_cast<int>(length);
}

TBytes TQsBinaryReader::ReadRest() { return ReadBytes(Remaining()); }

TBytes TQsBitLengthReader::ReadBitLengthIntegerBytes() {
  if (Remaining() < 4) RaiseEOP();
  const int32_t bits = static_cast<int32_t>(BigEndian(At(Position()), 4));
  // Rounds up to whole octets: 9 bits take 2, 0 bits none. The sum is 64-bit because adding 7 to a
  // count near INT32_MAX would overflow.
  const int64_t octets = (static_cast<int64_t>(bits) + 7) / 8;
  if (bits < 0 || octets > Remaining() - 4) RaiseEOP();
  ReadUInt32();
  return ReadBytes(static_cast<int>(octets));
}

TQsBinaryWriter::TQsBinaryWriter(int capacity) : buffer_(static_cast<size_t>(std::max(capacity, 0))) {}

// The returned pointer is valid until the next Grow, which may move the buffer.
uint8_t* TQsBinaryWriter::Grow(int count) {
  RTL_ASSERT(count >= 0 && count <= INT32_MAX - length_, u"TdsReaderWriter");
  const int capacity = Capacity();
  if (length_ + count > capacity) {
    const int missing = length_ + count - capacity;
    int64_t grown;
    // Small buffers at least double: 100 bytes lacking 10 become 200, lacking 150 become 250. From
    // 1024 on, growth is by 1024 or by what is missing if that is more: 2048 lacking 10 become
    // 3072.
    if (capacity >= 1024)
      grown = static_cast<int64_t>(capacity) + (missing <= 1023 ? 1024 : missing);
    else
      grown = static_cast<int64_t>(capacity) + std::max(missing, capacity);
    buffer_.resize(static_cast<size_t>(grown));
  }
  uint8_t* p = buffer_.data() + length_;
  length_ += count;
  return p;
}

namespace {
void PutBigEndian(uint8_t* p, uint64_t v, int count) {
  for (int i = count - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
}  // namespace

void TQsBinaryWriter::WriteByte(uint8_t value) { *Grow(1) = value; }
void TQsBinaryWriter::WriteUInt16(uint16_t value) { PutBigEndian(Grow(2), value, 2); }
void TQsBinaryWriter::WriteUInt32(uint32_t value) { PutBigEndian(Grow(4), value, 4); }
void TQsBinaryWriter::WriteInt64(int64_t value) { PutBigEndian(Grow(8), static_cast<uint64_t>(value), 8); }

void TQsBinaryWriter::WriteBytes(const uint8_t* data, int offset, int count) {
  RTL_ASSERT(offset >= 0 && count >= 0, u"TdsReaderWriter");
  uint8_t* p = Grow(count);
  if (count) std::memcpy(p, data + offset, static_cast<size_t>(count));
}

void TQsBinaryWriter::WriteByteString(const uint8_t* data, int offset, int count) {
  WriteUInt32(static_cast<uint32_t>(count));
  WriteBytes(data, offset, count);
}

void TQsBinaryWriter::WriteUTF8String(std::u16string_view text) {
  const std::string octets = StringToUtf8(text);
  WriteByteString(reinterpret_cast<const uint8_t*>(octets.data()), 0, static_cast<int>(octets.size()));
}

void TQsBinaryWriter::WriteMPInt(const uint8_t* data, int offset, int count) {
  // A set top bit would read as a negative number, so a zero byte goes in front and counts in the
  // length: 80 is written as 00 00 00 02 00 80.
  if (count > 0 && (data[offset] & 0x80)) {
    WriteUInt32(static_cast<uint32_t>(count) + 1);
    WriteByte(0);
    WriteBytes(data, offset, count);
  } else {
    WriteByteString(data, offset, count);
  }
}

void TQsBitLengthWriter::WriteBitLengthInteger(const TBytes& magnitude) {
  // Leading zeros are dropped, so the count starts at the highest set bit: 00 01 00 is written as
  // 9 bits and the octets 01 00. Zero or an empty magnitude gives a count of 0 and no octets.
  auto first = std::find_if(magnitude.begin(), magnitude.end(), [](uint8_t b) { return b != 0; });
  const TBytes octets(first, magnitude.end());
  uint32_t bits = 0;
  if (!octets.empty()) {
    bits = static_cast<uint32_t>(octets.size() - 1) * 8;
    for (uint8_t top = octets[0]; top; top >>= 1) ++bits;
  }
  WriteUInt32(bits);
  WriteBytes(octets);
}
