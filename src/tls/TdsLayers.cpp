/*
 * Turns outgoing content into protected records and incoming bytes back into content. SendRecords
 * cuts a message up, ProtectRecord lays each piece into pipe memory and ProtectFragment encrypts
 * it there; ParseRecords finds whole records, UnprotectRecord decrypts them in the receive buffer
 * and DispatchRecord hands them to the reader or the handshake. Each direction keeps its own
 * cipher, MAC, nonce and sequence number, and the sequence number enters each MAC, AAD or TLS 1.3
 * nonce, so both peers must count the same records. Keys have to be installed after compression is
 * negotiated, since SetKeys creates the compressor and restarts the count.
 */
#include "tls/TdsLayers.h"

#include <algorithm>
#include <cstring>

#include "security/TdsSSLConsts.h"

namespace {

constexpr int32_t kTagSize = static_cast<int32_t>(TSymmetricAlgorithm::kTagSize);
constexpr int32_t kExplicitNonceSize = 8;
// Room beyond the plaintext for header, explicit IV or nonce, MAC, padding and tag. Half of it is
// held back from the compressor, whose output can be longer than its input.
constexpr int32_t kReserve = 2048;

void PutBE16(uint8_t* target, int32_t value) {
  target[0] = static_cast<uint8_t>(value >> 8);
  target[1] = static_cast<uint8_t>(value);
}

void PutBE64(uint8_t* target, uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) target[i] = static_cast<uint8_t>(value);
}

void CopyBytes(uint8_t* target, const uint8_t* source, int32_t count) {
  if (count > 0) memcpy(target, source, static_cast<size_t>(count));
}

// Nonce xor (4 zero bytes, 8-byte big-endian sequence), into result.
void SequenceNonce(const TBytes& nonce, uint64_t sequence, uint8_t* result) {
  // The first 4 nonce bytes stay as they are and the sequence goes into the last 8, so each
  // sequence number gives a different nonce under one key. Sequence 1, for example, flips only the
  // lowest bit of byte 11.
  memcpy(result, nonce.data(), TQsRecordCipher::kNonceSize);
  uint8_t s[8];
  PutBE64(s, sequence);
  for (int i = 0; i < 8; ++i) result[4 + i] ^= s[i];
}

// Adds 1 to bytes 4 to 11 as a big-endian number.
void IncrementNonce(TBytes& nonce) {
  // The carry moves left only while a byte wraps to 0: an ending of 00 FF becomes 01 00. It stops
  // at byte 4, so the fixed first 4 bytes never change.
  for (int i = 11; i >= 4; --i)
    if (++nonce[i] != 0) break;
}

// Equal length and bytes, without an early exit.
bool SameBytes(const TBytes& computed, const uint8_t* received) {
  // Differences are gathered over the full length, so the time taken does not tell where the first
  // wrong byte is. The caller must supply at least computed.size() received bytes.
  uint8_t diff = 0;
  for (size_t i = 0; i < computed.size(); ++i) diff |= computed[i] ^ received[i];
  return diff == 0;
}

// All ones when a < b, else zero, without a branch (a, b below 2^31).
uint32_t MaskLess(uint32_t a, uint32_t b) {
  // The 64-bit difference wraps when a < b and so has its top bit set. For 3 and 5 it is 2^64 - 2,
  // the shift gives 1, and 0 - 1 is all ones; for 5 and 3 the shift gives 0.
  return 0u - static_cast<uint32_t>((static_cast<uint64_t>(a) - b) >> 63);
}
uint32_t MaskEqual(uint32_t a, uint32_t b) { return ~(MaskLess(a, b) | MaskLess(b, a)); }

// The MAC that ends at the secret Start: every byte a MAC could occupy is read,
// whatever the padding was (no address depends on it).
TBytes CopyMAC(const uint8_t* fragment, int32_t length, int32_t start, int32_t macSize) {
  TBytes out(static_cast<size_t>(macSize), 0);
  // The earliest place a MAC can begin is with the largest padding, 255 bytes plus the length
  // byte. With length 400 and a 20-byte MAC the scan starts at 124, whatever the real padding was.
  const int32_t first = std::max(0, length - 1 - 255 - macSize);
  for (int32_t j = first; j < length - 1; ++j) {
    const uint8_t b = fragment[j];
    // Each byte is offered to every output position and the mask keeps it only where j equals
    // start + k. The secret start therefore affects values but no address or branch.
    for (int32_t k = 0; k < macSize; ++k)
      out[static_cast<size_t>(k)] |= static_cast<uint8_t>(b & MaskEqual(static_cast<uint32_t>(j),
                                                                        static_cast<uint32_t>(start + k)));
  }
  return out;
}

// TLS 1.1 and 1.2 send a fresh IV in front of each CBC record. SSL 3.0 and TLS 1.0 send none, so
// there the IV is not set per record.
bool HasExplicitIV(TQsSSLProtocol protocol) { return protocol == spTls11 || protocol == spTls12; }

[[noreturn]] void Fail(TQsErrorCode code) { throw EQsError(code); }

}  // namespace

// ---------------------------------------------------------------------------

void TQsTLSRecordHeader::Write(uint8_t* target, int32_t length) const {
  // The length comes from the argument, not from the Length field, because the same header is
  // written once with the plaintext length for the MAC and once with the final fragment length.
  target[0] = ContentType;
  target[1] = VersionMajor;
  target[2] = VersionMinor;
  PutBE16(target + 3, length);
}

TQsTLSRecordBuffer::TQsTLSRecordBuffer(int32_t capacity) : Data(static_cast<size_t>(capacity)) {}

void TQsTLSRecordBuffer::EnsureSpace(int32_t count) {
  // Compared in 64 bits and grown to exactly the size needed. A resize may move the array, so
  // pointers into Data taken earlier are no longer valid.
  if (static_cast<int64_t>(Data.size()) - WritePosition < count)
    Data.resize(static_cast<size_t>(WritePosition) + static_cast<size_t>(count));
}

void TQsTLSRecordBuffer::Append(const uint8_t* data, int32_t count) {
  EnsureSpace(count);
  CopyBytes(Data.data() + WritePosition, data, count);
  WritePosition += count;
}

// Moving only after 16383 consumed bytes avoids a copy after each small record. With positions
// 20000 and 20010 the 10 unread bytes go to the start and the positions become 0 and 10. memmove
// is needed because the two ranges can overlap.
void TQsTLSRecordBuffer::Compact() {
  if (ReadPosition == WritePosition) {
    ReadPosition = WritePosition = 0;
  } else if (ReadPosition > 16383) {
    memmove(Data.data(), Data.data() + ReadPosition, static_cast<size_t>(Available()));
    WritePosition -= ReadPosition;
    ReadPosition = 0;
  }
}

// Members are initialised in the order of their declaration, so Data already holds the moved array
// when Length reads its size. Declaring Length before Data would break this.
TQsTLSHandshakeMessage::TQsTLSHandshakeMessage(uint8_t type, TBytes data)
    : Type(type), Data(std::move(data)), Length(static_cast<int32_t>(Data.size())) {
  BuildHeader();
}

TQsTLSHandshakeMessage::TQsTLSHandshakeMessage(uint8_t type, const TBytes& data, int32_t offset, int32_t count)
    : Type(type), Offset(offset), Length(count) {
  // The sum is formed in size_t after the sign checks, so a large offset and count cannot overflow
  // int32_t and slip past the bound.
  if (offset < 0 || count < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > data.size())
    Fail(seInvalidInputArgs);
  // The whole array is copied, not just the slice, so Offset still applies to Data and senders
  // must add it.
  Data = data;
  BuildHeader();
}

void TQsTLSHandshakeMessage::BuildHeader() {
  // The length is 24 bits, big-endian: a body of 300 bytes gives 00 01 2C after the type. The 4
  // header bytes are not counted in it.
  Header[0] = Type;
  Header[1] = static_cast<uint8_t>(Length >> 16);
  Header[2] = static_cast<uint8_t>(Length >> 8);
  Header[3] = static_cast<uint8_t>(Length);
}

// ---------------------------------------------------------------------------

void TQsRecordCipher::SealGCM(TSymmetricAlgorithm& cipher, const uint8_t* nonce, const uint8_t* aad,
                              size_t aadLength, uint8_t* data, int32_t length, uint8_t* tag) {
  cipher.SealGCM(nonce, kNonceSize, aad, aadLength, data, static_cast<size_t>(length), tag);
}

void TQsRecordCipher::OpenGCM(TSymmetricAlgorithm& cipher, const uint8_t* nonce, const uint8_t* aad,
                              size_t aadLength, uint8_t* data, int32_t length, const uint8_t* tag) {
  if (!cipher.OpenGCM(nonce, kNonceSize, aad, aadLength, data, static_cast<size_t>(length), tag))
    Fail(seCorruptMessage);
}

// ---------------------------------------------------------------------------

void TQsTLSRecordLayer::TDirection::Clear() {
  // Nonce is left alone here; SetKeys assigns it afresh for a GCM cipher. The sequence returns to
  // 0 because both peers count from the key change.
  Cipher.reset();
  MAC.reset();
  Compressor.reset();
  Sequence = 0;
}

TQsTLSRecordLayer::TQsTLSRecordLayer(TQsTLSOptions* options, TQsTLSHandshakeFactory handshakeFactory,
                                     IQsRandom* random)
    : options_(options),
      handshakeFactory_(std::move(handshakeFactory)),
      random_(random ? random : &OSRandom()),
      pipe_(std::make_unique<TQsPipe>(TQsPipeOptions{4096, 0, 0})) {
  // The handshake is made last, in the body, since the factory receives this layer and may use its
  // pipe and random source at once.
  RTL_ASSERT(handshakeFactory_ != nullptr, u"TdsLayers");
  handshake_ = handshakeFactory_(*this, options_);
}

// The handshake was given a reference to this layer, so it goes while the other members still
// exist.
TQsTLSRecordLayer::~TQsTLSRecordLayer() { handshake_.reset(); }

void TQsTLSRecordLayer::Reset() {
  // Both locks are taken, write before read; code that needs both must keep this order or risk a
  // deadlock. The pipe is kept, so its reader stays valid over a reset.
  TCriticalSectionGuard writeGuard(writeLock_);
  TCriticalSectionGuard readGuard(readLock_);
  handshake_.reset();
  write_.Clear();
  read_.Clear();
  handshakeDone_.ResetEvent();
  handshake_ = handshakeFactory_(*this, options_);
}

void TQsTLSRecordLayer::SetHandshaking(bool value) {
  // The handshake's flag changes before the event is signalled, so a thread woken by the event
  // already sees the new state.
  handshake_->SetHandshaking(value);
  if (value)
    handshakeDone_.ResetEvent();
  else
    handshakeDone_.SetEvent();
}

void TQsTLSRecordLayer::SetKeys(TDirection& direction, std::unique_ptr<TSymmetricAlgorithm> cipher,
                                const TBytes& nonce, std::unique_ptr<TKeyedHashAlgorithm> mac, bool writing) {
  if (!cipher) Fail(seInvalidInputArgs);
  // The mode is read before the cipher is moved into the direction, as the pointer is null
  // afterwards.
  bool gcm = cipher->Mode() == cmGCM;
  if (gcm && (nonce.size() < 4 || nonce.size() > 12)) Fail(seInvalidInputArgs);
  direction.Clear();
  direction.Cipher = std::move(cipher);
  if (gcm) {
    // A 4-byte nonce is the fixed part used before TLS 1.3. When writing, the other 8 bytes start
    // at random and count up per record; when reading, they stay zero until OpenGCM fills them
    // from the record. A 12-byte nonce is taken whole.
    direction.Nonce.assign(12, 0);
    std::copy(nonce.begin(), nonce.end(), direction.Nonce.begin());
    if (writing && nonce.size() < 12) random_->Random(direction.Nonce.data() + nonce.size(), 12 - nonce.size());
  }
  direction.MAC = std::move(mac);
  if (handshake_->NegotiatedCompression() == coZLibDelayed) direction.Compressor = std::make_unique<TQsCompressor>();
}

void TQsTLSRecordLayer::SetWriteKeys(std::unique_ptr<TSymmetricAlgorithm> cipher, const TBytes& nonce,
                                     std::unique_ptr<TKeyedHashAlgorithm> mac) {
  TCriticalSectionGuard guard(writeLock_);
  SetKeys(write_, std::move(cipher), nonce, std::move(mac), true);
}

void TQsTLSRecordLayer::SetReadKeys(std::unique_ptr<TSymmetricAlgorithm> cipher, const TBytes& nonce,
                                    std::unique_ptr<TKeyedHashAlgorithm> mac) {
  SetKeys(read_, std::move(cipher), nonce, std::move(mac), false);
}

bool TQsTLSRecordLayer::PlainTLS13ChangeCipherSpec(uint8_t contentType, TQsSSLProtocol protocol) const {
  // TLS 1.3 lets a ChangeCipherSpec travel in the clear during the handshake even when keys are
  // installed. Such a record bypasses the cipher in both directions and must not advance the
  // sequence number.
  return protocol == spTls13 && contentType == kContentChangeCipherSpec && handshake_->IsHandshaking();
}

TBytes TQsTLSRecordLayer::ComputeMAC(TKeyedHashAlgorithm& mac, uint64_t sequence, const uint8_t header[5],
                                     const uint8_t* content, int32_t length, TQsSSLProtocol protocol) {
  uint8_t s[8];
  PutBE64(s, sequence);
  mac.Initialize();
  mac.TransformBlock(s, 8);
  // SSL 3.0 leaves the version out of the MAC input and takes only type and length; TLS covers all
  // 5 header bytes. The sequence number comes first in both, so a replayed or reordered record
  // fails.
  if (protocol == spSsl3) {
    mac.TransformBlock(header, 1);
    mac.TransformBlock(header + 3, 2);
  } else {
    mac.TransformBlock(header, 5);
  }
  mac.TransformBlock(content, static_cast<size_t>(length));
  mac.TransformFinalBlock(nullptr, 0);
  return mac.Hash();
}

// ---------------------------------------------------------------------------
// Output

void TQsTLSRecordLayer::SendHandshakeMessage(const TQsTLSHandshakeMessage& message) {
  SendRecords(message.Header, 4, message.Data.data() + message.Offset, message.Length, kContentHandshake);
}

void TQsTLSRecordLayer::SendRecords(const uint8_t* prefix, int32_t prefixLength, const uint8_t* body,
                                    int32_t bodyLength, uint8_t contentType) {
  // Held for the whole message, so records of two senders do not mix and header_, the nonce and
  // the sequence number have one user at a time.
  TCriticalSectionGuard guard(writeLock_);
  RTL_ASSERT(prefixLength >= 0 && prefixLength <= kMaxPlaintextLength && bodyLength >= 0, u"TdsLayers");
  uint16_t version = handshake_->VersionWord();
  header_.ContentType = contentType;
  // The low byte of the version word is the major number: 0x0103 is sent as 3, 1, which is TLS
  // 1.0.
  header_.VersionMajor = static_cast<uint8_t>(version);
  header_.VersionMinor = static_cast<uint8_t>(version >> 8);
  int32_t offset = 0;
  bool first = true;
  do {
    int32_t firstLength = first ? prefixLength : 0;
    // The prefix uses up part of the first record's 16384 bytes. A 4-byte prefix with a 16384-byte
    // body gives records holding 4 + 16380 and then 4 bytes.
    int32_t take = std::min(bodyLength - offset, kMaxPlaintextLength - firstLength);
    ProtectRecord(prefix, firstLength, body + offset, take);
    offset += take;
    first = false;
  } while (offset < bodyLength);
}

void TQsTLSRecordLayer::ProtectRecord(const uint8_t* first, int32_t firstLength, const uint8_t* second,
                                      int32_t secondLength) {
  TQsSSLProtocol protocol = handshake_->CurrentProtocol();
  TQsPipeWriter* writer = pipe_->Writer();
  TQsMemorySlice memory = writer->GetMemory(secondLength + kReserve);
  RTL_ASSERT(memory.Count >= firstLength + secondLength + kReserve, u"TdsLayers");
  uint8_t* record = memory.Ptr();
  uint8_t outerType = header_.ContentType;
  int32_t length;
  if (!write_.Cipher || PlainTLS13ChangeCipherSpec(outerType, protocol)) {
    CopyBytes(record + kRecordHeaderLength, first, firstLength);
    CopyBytes(record + kRecordHeaderLength + firstLength, second, secondLength);
    length = firstLength + secondLength;
  } else {
    length = ProtectFragment(record, memory.Count, first, firstLength, second, secondLength, protocol, outerType);
    ++write_.Sequence;
  }
  // The outer type goes into a copy, because header_ must keep the real content type for the next
  // record of the same send. The header is written last: the fragment length is known only now,
  // and the MAC step has used these 5 bytes for its own header.
  TQsTLSRecordHeader outer = header_;
  outer.ContentType = outerType;
  outer.Write(record, length);
  writer->Advance(kRecordHeaderLength + length);
  // Waits without a time limit until the flush is done. A pipe that was cancelled or completed can
  // take no more records, so the send fails.
  TQsFlushResult result = writer->Flush(INFINITE, nullptr);
  if (result.IsCanceled || result.IsCompleted) Fail(seErrorHandshakeProcedure);
}

int32_t TQsTLSRecordLayer::ProtectFragment(uint8_t* record, int32_t room, const uint8_t* first, int32_t firstLength,
                                           const uint8_t* second, int32_t secondLength, TQsSSLProtocol protocol,
                                           uint8_t& outerType) {
  TSymmetricAlgorithm& cipher = *write_.Cipher;
  TCipherMode mode = cipher.Mode();
  int32_t block = static_cast<int32_t>(cipher.BlockSize());
  int32_t position = kRecordHeaderLength;

  // Explicit IV or nonce.
  int32_t explicitLength = 0;
  uint8_t nonce[TQsRecordCipher::kNonceSize] = {};
  // A new random IV for each record goes out in the clear ahead of the ciphertext and is set on
  // the cipher before anything is encrypted.
  if (HasExplicitIV(protocol) && mode == cmCBC) {
    TBytes iv(static_cast<size_t>(block));
    random_->RandomBytes(iv);
    CopyBytes(record + position, iv.data(), block);
    cipher.Set_IV(iv);
    explicitLength = block;
  } else if (mode == cmGCM && protocol != spTls13) {
    // Before TLS 1.3 the last 8 nonce bytes travel with the record. The nonce is copied out first
    // and then incremented, so the next record under this key uses a different one; repeating a
    // GCM nonce would break its protection.
    CopyBytes(record + position, write_.Nonce.data() + 4, kExplicitNonceSize);
    memcpy(nonce, write_.Nonce.data(), TQsRecordCipher::kNonceSize);
    IncrementNonce(write_.Nonce);
    explicitLength = kExplicitNonceSize;
  }
  position += explicitLength;
  uint8_t* content = record + position;

  // Content, compressed or copied.
  int32_t plain;
  if (write_.Compressor && secondLength > 0) {
    int produced = 0;
    // Prefix and body form one compressed stream, and only the second call ends it. The length
    // argument carries the room in and the bytes written out, so the body continues at produced.
    if (firstLength > 0) {
      produced = room - position - kReserve / 2;
      write_.Compressor->Compress(first, 0, firstLength, content, 0, produced, false);
    }
    int rest = room - position - produced - kReserve / 2;
    write_.Compressor->Compress(second, 0, secondLength, content, produced, rest, true);
    plain = produced + rest;
  } else {
    CopyBytes(content, first, firstLength);
    CopyBytes(content + firstLength, second, secondLength);
    plain = firstLength + secondLength;
  }
  header_.PlainLength = plain;

  int32_t macSize = 0;
  if (write_.MAC) {
    // The MAC covers the plaintext length, before MAC and padding are added, so a temporary header
    // with that length is written where the final one will go.
    header_.Write(record, plain);
    TBytes mac = ComputeMAC(*write_.MAC, write_.Sequence, record, content, plain, protocol);
    macSize = static_cast<int32_t>(mac.size());
    CopyBytes(content + plain, mac.data(), macSize);
  }
  RTL_ASSERT(position + plain + macSize + block + kTagSize + 1 <= room, u"TdsLayers");

  int32_t length;
  switch (mode) {
    case cmECB:  // the stream cipher
      length = plain + macSize;
      cipher.EncodeBuffer(content, content, static_cast<size_t>(length));
      return explicitLength + length;
    case cmCBC: {
      // Padding plus its length byte must fill the last block. With block 16, 100 content bytes
      // and a 20-byte MAC, 121 % 16 is 9, so pad is 7 and the length is 128. The outer modulo
      // turns a pad of 16 into 0.
      int32_t pad = (block - (plain + macSize + 1) % block) % block;
      length = plain + macSize + pad + 1;
      uint8_t* padding = content + plain + macSize;
      // SSL 3.0 gives a meaning only to the last byte, so the rest is random. TLS requires every
      // padding byte, the length byte included, to hold the pad value, which the peer checks.
      if (protocol == spSsl3) {
        random_->Random(padding, static_cast<size_t>(pad));
        padding[pad] = static_cast<uint8_t>(pad);
      } else {
        memset(padding, pad, static_cast<size_t>(pad) + 1);
      }
      cipher.EncodeBuffer(content, content, static_cast<size_t>(length));
      return explicitLength + length;
    }
    case cmGCM: {
      uint8_t aad[13];
      size_t aadLength;
      if (protocol == spTls13) {
        SequenceNonce(write_.Nonce, write_.Sequence, nonce);
        // TLS 1.3 hides the real type as the last encrypted byte and shows application data
        // outside. plain grows first, so the AAD length covers content, type byte and tag, exactly
        // as the outer header will state it.
        content[plain++] = outerType;
        outerType = kContentApplicationData;
        aad[0] = kContentApplicationData;
        aad[1] = header_.VersionMajor;
        aad[2] = header_.VersionMinor;
        PutBE16(aad + 3, plain + kTagSize);
        aadLength = 5;
      } else {
        // Before TLS 1.3 the AAD holds the sequence number, the real type, the version and the
        // plaintext length without explicit nonce and tag.
        PutBE64(aad, write_.Sequence);
        aad[8] = header_.ContentType;
        aad[9] = header_.VersionMajor;
        aad[10] = header_.VersionMinor;
        PutBE16(aad + 11, plain);
        aadLength = 13;
      }
      TQsRecordCipher::SealGCM(cipher, nonce, aad, aadLength, content, plain, content + plain);
      return explicitLength + plain + kTagSize;
    }
    default:
      RTL_ASSERT(false, u"TdsLayers");
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Input

int TQsTLSRecordLayer::ParseRecords(TQsTLSRecordBuffer& buffer, TQsReceiveBuffer& receiveBuffer, int32_t& missing) {
  int state = kRecordStateNone;
  // True when a whole record waits at the read position.
  auto measure = [&]() {
    int32_t available = buffer.Available();
    if (available < kRecordHeaderLength) {
      buffer.RecordLength = 0;
      missing = available == 0 ? 0 : kRecordHeaderLength - available;
      return false;
    }
    const uint8_t* header = buffer.Data.data() + buffer.ReadPosition;
    // A peer that speaks no TLS is refused at its first header, not after
    // waiting for a body its "length" promises.
    if (header[0] < kContentChangeCipherSpec || header[0] > kContentApplicationData) Fail(seUnknownMessageType);
    buffer.RecordLength = (header[3] << 8) | header[4];
    if (buffer.RecordLength > kMaxRecordLength) Fail(seInvalidMessageLength);
    // With a length field of 100 and 60 bytes available, 45 are missing. Zero or less means the
    // whole record is here; a negative value counts bytes of later records.
    missing = kRecordHeaderLength + buffer.RecordLength - available;
    return missing <= 0;
  };
  // A record whose length field is 0 is a record like any other: it is
  // consumed (and refused by its protection when one is in force).
  while (measure()) {
    const uint8_t* header = buffer.Data.data() + buffer.ReadPosition;
    buffer.ContentType = header[0];
    buffer.VersionMajor = header[1];
    buffer.VersionMinor = header[2];
    // Decryption comes before dispatch because under TLS 1.3 it replaces ContentType with the type
    // found inside the record.
    UnprotectRecord(buffer);
    if (buffer.PlaintextLength > kMaxPlaintextLength) Fail(seInvalidMessageLength);
    DispatchRecord(buffer, receiveBuffer, state);
    // UnprotectRecord has moved ReadPosition to the content and reduced RecordLength to match, so
    // this sum lands on the next record's header.
    buffer.ReadPosition += buffer.RecordLength;
    if (state == kRecordStateCloseNotify) break;
  }
  // Still negative only when a close_notify ended the loop with more bytes behind it; callers are
  // told nothing is missing.
  if (missing < 0) missing = 0;
  buffer.Compact();
  return state;
}

void TQsTLSRecordLayer::DispatchRecord(TQsTLSRecordBuffer& buffer, TQsReceiveBuffer& receiveBuffer, int& state) {
  switch (buffer.ContentType) {
    case kContentApplicationData:
      // During the first handshake there are no read keys: plaintext posing
      // as application data must not reach the reader as if it were protected.
      if (handshake_->IsHandshaking() && !read_.Cipher) Fail(seErrorHandshakeProcedure);
      receiveBuffer.Write(buffer.Plaintext(), buffer.ReadPosition, buffer.PlaintextLength);
      state = kRecordStateData;
      break;
    case kContentChangeCipherSpec:
      state = handshake_->ProcessChangeCipherSpec(buffer);
      break;
    case kContentHandshake:
      state = handshake_->ProcessHandshakeRecord(buffer);
      break;
    case kContentAlert:
      state = handshake_->ProcessAlert(buffer);
      break;
    default:
      Fail(seUnknownMessageType);
  }
}

void TQsTLSRecordLayer::UnprotectRecord(TQsTLSRecordBuffer& buffer) {
  TQsSSLProtocol protocol = handshake_->CurrentProtocol();
  buffer.decompressed_ = false;
  uint8_t* record = buffer.Data.data() + buffer.ReadPosition;
  // Taken before decryption, as the steps below move the fragment pointer and change the lengths.
  const int32_t next = buffer.ReadPosition + kRecordHeaderLength + buffer.RecordLength;
  uint8_t* fragment = record + kRecordHeaderLength;
  if (!read_.Cipher || PlainTLS13ChangeCipherSpec(buffer.ContentType, protocol)) {
    buffer.PlaintextLength = buffer.RecordLength;
  } else {
    int32_t macSize = read_.MAC ? read_.MAC->HashSize() : 0;
    if (read_.MAC && buffer.RecordLength <= macSize) Fail(seInvalidMessageLength);
    bool good = true;
    switch (read_.Cipher->Mode()) {
      case cmECB:  // the stream cipher
        read_.Cipher->DecodeBuffer(fragment, fragment, static_cast<size_t>(buffer.RecordLength));
        buffer.PlaintextLength = buffer.RecordLength - macSize;
        break;
      case cmCBC:
        good = UnpadCBC(buffer, fragment, macSize, protocol);
        break;
      case cmGCM:
        OpenGCM(buffer, fragment, protocol);
        break;
      default:
        RTL_ASSERT(false, u"TdsLayers");
    }
    if (read_.MAC) {
      // Built anew with the plaintext length, since the sender computed its MAC before adding MAC
      // and padding; the received length field would not match.
      uint8_t header[5] = {buffer.ContentType, buffer.VersionMajor, buffer.VersionMinor};
      PutBE16(header + 3, buffer.PlaintextLength);
      TBytes mac = ComputeMAC(*read_.MAC, read_.Sequence, header, fragment, buffer.PlaintextLength, protocol);
      if (read_.Cipher->Mode() == cmCBC) {
        // Lucky13: the padding length is secret, so the MAC is fetched without an
        // address that depends on it, and the bytes the padding took from the MAC's
        // input go through the hash all the same (as many compression runs either way).
        const int32_t cbcLength = buffer.PlaintextLength + macSize + cbcPad_ + 1;
        const TBytes received = CopyMAC(fragment, cbcLength, buffer.PlaintextLength, macSize);
        // The comparison stands left of && so that it runs even when the padding was already found
        // bad.
        good = SameBytes(mac, received.data()) && good;
        read_.MAC->Initialize();
        read_.MAC->TransformBlock(fragment, static_cast<size_t>(cbcPad_ + 1));
        read_.MAC->TransformFinalBlock(nullptr, 0);
      } else {
        good = SameBytes(mac, fragment + buffer.PlaintextLength) && good;
      }
    }
    // Bad padding and a bad MAC end in the same error at the same point, so a peer cannot tell
    // them apart by the code. The sequence number advances only for a record that passed.
    if (!good) Fail(seCorruptMessage);
    ++read_.Sequence;
  }
  buffer.ReadPosition = static_cast<int32_t>(fragment - buffer.Data.data());
  // With the header at 0, a 64-byte record and a 16-byte explicit IV, next is 69, ReadPosition
  // becomes 21 and RecordLength 48.
  buffer.RecordLength = next - buffer.ReadPosition;
  if (read_.Compressor && buffer.PlaintextLength > 0) Decompress(buffer);
}

bool TQsTLSRecordLayer::UnpadCBC(TQsTLSRecordBuffer& buffer, uint8_t*& fragment, int32_t macSize,
                                 TQsSSLProtocol protocol) {
  TSymmetricAlgorithm& cipher = *read_.Cipher;
  int32_t block = static_cast<int32_t>(cipher.BlockSize());
  int32_t length = buffer.RecordLength;
  if (length % block != 0) Fail(seInvalidMessageLength);
  if (HasExplicitIV(protocol)) {
    // The IV is the first block of the fragment. Moving the caller's pointer past it makes the MAC
    // check and the final positions start at the content.
    cipher.Set_IV(TBytes(fragment, fragment + block));
    fragment += block;
    length -= block;
  }
  // Room for at least the MAC and the padding-length byte.
  if (length < macSize + 1) Fail(seInvalidMessageLength);
  cipher.DecodeBuffer(fragment, fragment, static_cast<size_t>(length));
  // Constant time in the pad byte: the same bytes are read and compared whatever it
  // says; a bad padding counts as none (its record then fails the MAC as well).
  const uint32_t pad = fragment[length - 1];
  // All ones when pad, MAC and length byte fit into the record. With length 64 and a 20-byte MAC,
  // pad 7 fits, while pad 60 would need 81 bytes and gives 0.
  uint32_t good = ~MaskLess(static_cast<uint32_t>(length), pad + static_cast<uint32_t>(macSize) + 1);
  if (protocol != spSsl3) {
    // At most 256 bytes are looked at, the largest padding with its length byte. The mask lets a
    // difference count only for i from 0 to pad, so the amount of work depends on the record
    // length alone.
    const int32_t scan = std::min(256, length);
    uint32_t diff = 0;
    for (int32_t i = 0; i < scan; ++i)
      diff |= ~MaskLess(pad, static_cast<uint32_t>(i)) & (pad ^ fragment[length - 1 - i]);
    good &= MaskEqual(diff, 0);
  }
  // A bad pad becomes 0 without a branch, which keeps PlaintextLength at 0 or more, so the MAC can
  // still be computed. With length 64, a 20-byte MAC and pad 7, 36 bytes of content remain.
  cbcPad_ = static_cast<int32_t>(pad & good);
  buffer.PlaintextLength = length - cbcPad_ - 1 - macSize;
  return good != 0;
}

void TQsTLSRecordLayer::OpenGCM(TQsTLSRecordBuffer& buffer, uint8_t*& fragment, TQsSSLProtocol protocol) {
  int32_t length = buffer.RecordLength;
  uint8_t aad[13];
  size_t aadLength;
  uint8_t nonce[TQsRecordCipher::kNonceSize] = {};
  if (protocol == spTls13) {
    if (length < kTagSize) Fail(seInvalidMessageLength);
    SequenceNonce(read_.Nonce, read_.Sequence, nonce);
    // The AAD is the record header exactly as received, which lies directly before the fragment.
    memcpy(aad, fragment - kRecordHeaderLength, kRecordHeaderLength);
    aadLength = kRecordHeaderLength;
  } else {
    if (length < kTagSize + kExplicitNonceSize) Fail(seInvalidMessageLength);
    // The sender's 8 explicit bytes join the 4 fixed ones from the key installation. The AAD then
    // needs the bare content length: a 124-byte record gives 124 - 8 - 16 = 100.
    std::copy(fragment, fragment + kExplicitNonceSize, read_.Nonce.begin() + 4);
    memcpy(nonce, read_.Nonce.data(), TQsRecordCipher::kNonceSize);
    fragment += kExplicitNonceSize;
    length -= kExplicitNonceSize;
    PutBE64(aad, read_.Sequence);
    aad[8] = buffer.ContentType;
    aad[9] = buffer.VersionMajor;
    aad[10] = buffer.VersionMinor;
    PutBE16(aad + 11, length - kTagSize);
    aadLength = 13;
  }
  int32_t plain = length - kTagSize;
  // Throws on a wrong tag, so the inner type and padding below are read only from authenticated
  // bytes.
  TQsRecordCipher::OpenGCM(*read_.Cipher, nonce, aad, aadLength, fragment, plain, fragment + plain);
  // TLS 1.3 content may be followed by its type and any number of zero bytes. Types are not zero,
  // so the last non-zero byte is the type, and zeros that end the content itself are kept. A
  // record of zeros alone has no type and is refused.
  if (protocol == spTls13) {
    while (plain > 0 && fragment[plain - 1] == 0) --plain;
    if (plain == 0) Fail(seCorruptMessage);
    buffer.ContentType = fragment[--plain];
  }
  buffer.PlaintextLength = plain;
}

void TQsTLSRecordLayer::Decompress(TQsTLSRecordBuffer& buffer) {
  int sourceOffset = buffer.ReadPosition;
  int sourceCount = buffer.PlaintextLength;
  int produced = 0;
  // Output starts at the same ReadPosition as in Data, so readers use one offset whichever array
  // Plaintext() returns. The first guess is four times the input.
  buffer.plaintext_.resize(static_cast<size_t>(buffer.ReadPosition) + 4 * static_cast<size_t>(sourceCount));
  for (;;) {
    // Goes in as the free space and comes out as the bytes written, so produced adds up over the
    // rounds.
    int room = static_cast<int>(buffer.plaintext_.size()) - buffer.ReadPosition - produced;
    bool done = read_.Compressor->Decompress(buffer.Data.data(), sourceOffset, sourceCount, buffer.plaintext_.data(),
                                             buffer.ReadPosition + produced, room);
    produced += room;
    // More than a record may hold: no need to inflate further.
    if (produced > kMaxPlaintextLength) Fail(seInvalidMessageLength);
    if (done) break;
    // Adds at least 4 bytes, even for a source count of 0, so each further round has room to go
    // on.
    buffer.plaintext_.resize(buffer.plaintext_.size() + 4 * static_cast<size_t>(std::max(sourceCount, 1)));
  }
  buffer.decompressed_ = true;
  buffer.PlaintextLength = produced;
}
