// The TLS record layer: framing, protection and unprotection of records for
// the stream, CBC and GCM ciphers of SSL 3.0 and TLS 1.0 to 1.3, with the
// sequence numbers, nonces and locks of one connection. Outgoing records are
// built in place in memory of an output pipe that the connection drains;
// incoming records are decrypted in place in the connection's record buffer.
// The handshake is reached only through IQsTLSRecordHandshake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/KXCipher.h"
#include "base/KXHash.h"
#include "base/KXRandom.h"
#include "rtl/RtlString.h"
#include "rtl/RtlSync.h"
#include "security/TdsAlgorithms.h"
#include "security/TdsUtils.h"
#include "tls/TdsPipe.h"
#include "tls/TdsReceiveBuffer.h"

class TQsTLSOptions;

// Content types of the record header.
enum : uint8_t {
  kContentChangeCipherSpec = 20,
  kContentAlert = 21,
  kContentHandshake = 22,
  kContentApplicationData = 23,
};

// Record states returned by ParseRecords and by the handshake's processors.
enum : int {
  kRecordStateData = 0,         // application data, handshake or a non-closing alert
  kRecordStateNone = 2,         // nothing processed, or a ChangeCipherSpec
  kRecordStateCloseNotify = 3,  // a close_notify alert was processed; parsing stopped
};

inline constexpr int32_t kMaxPlaintextLength = 16384;
inline constexpr int32_t kMaxRecordLength = 18432;
inline constexpr int32_t kRecordHeaderLength = 5;

// Header of the record being written.
struct TQsTLSRecordHeader {
  uint8_t ContentType = 0;
  uint8_t VersionMajor = 0;
  uint8_t VersionMinor = 0;
  int32_t Length = 0;
  int32_t PlainLength = 0;
  // Type, major, minor and the 16-bit big-endian Length at Target.
  void Write(uint8_t* target, int32_t length) const;
};

// Raw incoming bytes; the bytes between ReadPosition and WritePosition are
// received and not yet consumed. After unprotection the content of the
// current record is PlaintextLength bytes of Plaintext() from ReadPosition.
class TQsTLSRecordBuffer {
 public:
  explicit TQsTLSRecordBuffer(int32_t capacity = 36864);

  uint8_t ContentType = 0;
  uint8_t VersionMajor = 0;
  uint8_t VersionMinor = 0;
  TBytes Data;
  int32_t ReadPosition = 0;
  int32_t WritePosition = 0;
  int32_t RecordLength = 0;
  int32_t PlaintextLength = 0;

  // Data, or the separate array of a decompressed record.
  uint8_t* Plaintext() { return decompressed_ ? plaintext_.data() : Data.data(); }
  int32_t Available() const { return WritePosition - ReadPosition; }
  // Grows Data so that Count bytes fit beyond WritePosition.
  void EnsureSpace(int32_t count);
  // Appends bytes at WritePosition (EnsureSpace first).
  void Append(const uint8_t* data, int32_t count);
  // Resets both positions when all is consumed, moves the rest to the start
  // once more than 16383 bytes are consumed.
  void Compact();

 private:
  friend class TQsTLSRecordLayer;
  TBytes plaintext_;
  bool decompressed_ = false;
};

// One handshake message: type, 24-bit length and body.
class TQsTLSHandshakeMessage {
 public:
  TQsTLSHandshakeMessage(uint8_t type, TBytes data);
  // The array must hold Offset + Count bytes, else seInvalidInputArgs.
  TQsTLSHandshakeMessage(uint8_t type, const TBytes& data, int32_t offset, int32_t count);

  uint8_t Type;
  uint8_t Header[4];
  TBytes Data;
  int32_t Offset = 0;
  int32_t Length = 0;

 private:
  void BuildHeader();
};

// What the record layer needs of the client handshake.
class IQsTLSRecordHandshake {
 public:
  virtual ~IQsTLSRecordHandshake() = default;
  // Protocol of the current protocol layer and its version word (low byte is
  // the wire major).
  virtual TQsSSLProtocol CurrentProtocol() const = 0;
  virtual uint16_t VersionWord() const = 0;
  // The compression the session negotiated.
  virtual TQsCompressionAlgorithm NegotiatedCompression() const = 0;
  virtual bool IsHandshaking() const = 0;
  virtual void SetHandshaking(bool value) = 0;
  virtual void BuildClientHello() = 0;
  virtual void Renegotiate() = 0;
  virtual void SendCloseNotify() = 0;
  // Each gets the record buffer holding the unprotected record and returns a
  // record state.
  virtual int ProcessChangeCipherSpec(TQsTLSRecordBuffer& record) = 0;
  virtual int ProcessHandshakeRecord(TQsTLSRecordBuffer& record) = 0;
  virtual int ProcessAlert(TQsTLSRecordBuffer& record) = 0;
};

// AEAD sealing and opening of one record fragment in place, as the record
// layer runs its GCM ciphers: a tag mismatch is seCorruptMessage.
// The nonce is kNonceSize bytes.
class TQsRecordCipher {
 public:
  static constexpr size_t kNonceSize = 12;
  static void SealGCM(TSymmetricAlgorithm& cipher, const uint8_t* nonce, const uint8_t* aad, size_t aadLength,
                      uint8_t* data, int32_t length, uint8_t* tag);
  static void OpenGCM(TSymmetricAlgorithm& cipher, const uint8_t* nonce, const uint8_t* aad, size_t aadLength,
                      uint8_t* data, int32_t length, const uint8_t* tag);
};

class TQsTLSRecordLayer;
// Creates the handshake of a record layer (by its constructor and by Reset).
using TQsTLSHandshakeFactory =
    std::function<std::unique_ptr<IQsTLSRecordHandshake>(TQsTLSRecordLayer& layer, TQsTLSOptions* options)>;

class TQsTLSRecordLayer {
 public:
  // Random: the source of explicit IVs, SSL 3.0 padding and GCM nonce starts
  // (the OS source when null).
  TQsTLSRecordLayer(TQsTLSOptions* options, TQsTLSHandshakeFactory handshakeFactory, IQsRandom* random = nullptr);
  ~TQsTLSRecordLayer();
  TQsTLSRecordLayer(const TQsTLSRecordLayer&) = delete;
  TQsTLSRecordLayer& operator=(const TQsTLSRecordLayer&) = delete;

  TQsTLSOptions* Options() const { return options_; }
  IQsTLSRecordHandshake& Handshake() const { return *handshake_; }
  TQsPipeReader* PipeReader() const { return pipe_->Reader(); }

  // Keys, sequence numbers, compressors and the handshake start afresh.
  void Reset();
  // Install a direction's cipher (keyed, with its mode set), GCM nonce bytes
  // (4 to 12) and MAC (null for AEAD). seInvalidInputArgs for no cipher or a
  // GCM nonce of another length. The sequence number restarts at 0.
  void SetWriteKeys(std::unique_ptr<TSymmetricAlgorithm> cipher, const TBytes& nonce,
                    std::unique_ptr<TKeyedHashAlgorithm> mac);
  void SetReadKeys(std::unique_ptr<TSymmetricAlgorithm> cipher, const TBytes& nonce,
                   std::unique_ptr<TKeyedHashAlgorithm> mac);
  bool HasReadCipher() const { return read_.Cipher != nullptr; }
  bool HasWriteCipher() const { return write_.Cipher != nullptr; }

  void SendHandshakeMessage(const TQsTLSHandshakeMessage& message);
  // Cuts prefix and body into records of at most 16384 plaintext bytes (the
  // prefix rides in the first); an empty body still makes one record.
  void SendRecords(const uint8_t* prefix, int32_t prefixLength, const uint8_t* body, int32_t bodyLength,
                   uint8_t contentType);
  // Processes every complete record of the buffer; Missing becomes the bytes
  // the first incomplete record still lacks (0 on a record boundary).
  int ParseRecords(TQsTLSRecordBuffer& buffer, TQsReceiveBuffer& receiveBuffer, int32_t& missing);

  void StartHandshake() { handshake_->BuildClientHello(); }
  void Renegotiate() { handshake_->Renegotiate(); }
  void SendCloseNotify() { handshake_->SendCloseNotify(); }
  bool IsHandshaking() const { return handshake_->IsHandshaking(); }
  void SetHandshaking(bool value);
  // Signalled while no handshake is in progress.
  TEvent& HandshakeDoneEvent() { return handshakeDone_; }

  void LockWrite() { writeLock_.Enter(); }
  void UnlockWrite() { writeLock_.Leave(); }
  void LockRead() { readLock_.Enter(); }
  void UnlockRead() { readLock_.Leave(); }

  uint64_t ReadSequence() const { return read_.Sequence; }
  uint64_t WriteSequence() const { return write_.Sequence; }

 private:
  // One direction's protection state.
  struct TDirection {
    std::unique_ptr<TSymmetricAlgorithm> Cipher;
    std::unique_ptr<TKeyedHashAlgorithm> MAC;
    std::unique_ptr<TQsCompressor> Compressor;
    TBytes Nonce;
    TBytes AAD;
    uint64_t Sequence = 0;
    void Clear();
  };

  void SetKeys(TDirection& direction, std::unique_ptr<TSymmetricAlgorithm> cipher, const TBytes& nonce,
               std::unique_ptr<TKeyedHashAlgorithm> mac, bool writing);
  void ProtectRecord(const uint8_t* first, int32_t firstLength, const uint8_t* second, int32_t secondLength);
  // Writes the protected fragment of the record at Record; returns its
  // length. OuterType becomes the header's type (23 under TLS 1.3).
  int32_t ProtectFragment(uint8_t* record, int32_t room, const uint8_t* first, int32_t firstLength,
                          const uint8_t* second, int32_t secondLength, TQsSSLProtocol protocol,
                          uint8_t& outerType);
  void UnprotectRecord(TQsTLSRecordBuffer& buffer);
  // Decrypts a CBC fragment (Fragment moves past an explicit IV), checks
  // length and padding and sets PlaintextLength; false when the padding is bad.
  // Constant time in the pad byte (Lucky13).
  bool UnpadCBC(TQsTLSRecordBuffer& buffer, uint8_t*& fragment, int32_t macSize, TQsSSLProtocol protocol);
  void OpenGCM(TQsTLSRecordBuffer& buffer, uint8_t*& fragment, TQsSSLProtocol protocol);
  void Decompress(TQsTLSRecordBuffer& buffer);
  // The MAC of a record of Type and Length over Content, as the protocol defines it.
  TBytes ComputeMAC(TKeyedHashAlgorithm& mac, uint64_t sequence, const uint8_t header[5], const uint8_t* content,
                    int32_t length, TQsSSLProtocol protocol);
  bool PlainTLS13ChangeCipherSpec(uint8_t contentType, TQsSSLProtocol protocol) const;
  void DispatchRecord(TQsTLSRecordBuffer& buffer, TQsReceiveBuffer& receiveBuffer, int& state);

  TQsTLSOptions* options_;
  TQsTLSHandshakeFactory handshakeFactory_;
  IQsRandom* random_;
  std::unique_ptr<TQsPipe> pipe_;
  TDirection write_;
  TDirection read_;
  // The padding length the last CBC record removed (secret: used only without branches).
  int32_t cbcPad_ = 0;
  TQsTLSRecordHeader header_;
  TCriticalSection writeLock_;
  TCriticalSection readLock_;
  TEvent handshakeDone_{true, false};
  std::unique_ptr<IQsTLSRecordHandshake> handshake_;
};
