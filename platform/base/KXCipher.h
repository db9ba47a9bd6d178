// Symmetric ciphers of the base data-access framework's cryptography layer, over
// Nettle. Stands in for the framework's cipher unit.
//
// A cipher object is set up with SetMode, SetKey and Set_IV (in that order) and
// then run through its Encryptor() or Decryptor(), or EncodeBuffer/DecodeBuffer.
// Every transform keeps the length and adds or strips no padding; the chaining
// (CBC register, CTR counter and key stream, RC4 state) carries on from one call
// to the next until the key or IV is set again.
//
// GCM: each call is one whole message. Before it: Set_IV (a fresh nonce is
// required for every message), SetAdditionalData, and for decryption
// SetReceivedTag. Encryption leaves the tag in GetTag(); decryption checks the
// tag before any plaintext is written and raises ECipherTagMismatch on a
// mismatch, leaving the buffer as it was. SealGCM and OpenGCM run one message
// in place from caller-held IV, additional data and tag, without copies or
// allocations (the TLS record layer's path); OpenGCM gives the ciphertext back
// when the tag does not match. AES runs Nettle's own AES-GCM (AES-NI and carry-less
// multiply where the processor has them), other 16-byte ciphers the generic
// mode over their block function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nettle/gcm.h>

#include "rtl/RtlException.h"
#include "rtl/RtlString.h"

// 0 is ECB for block ciphers and the plain stream for RC4.
enum TCipherMode : uint8_t { cmECB = 0, cmCBC = 1, cmCTR = 2, cmGCM = 3 };

// Misuse of a cipher: bad key, IV or length, mode it cannot run, missing key.
RTL_EXCEPTION(ECipherError, Exception);
// The GCM tag received does not match the message.
RTL_EXCEPTION(ECipherTagMismatch, ECipherError);

class TSymmetricAlgorithm;

// The encrypting or decrypting direction of one cipher object.
class TCipherTransform {
 public:
  TCipherTransform(TSymmetricAlgorithm& cipher, bool encrypt) : cipher_(cipher), encrypt_(encrypt) {}
  // In place over count bytes.
  void TransformBlock(uint8_t* data, size_t count);
  // In place over data[offset, offset + count) (EArgumentException outside).
  void TransformBlock(TBytes& data, size_t offset, size_t count);
  // A transformed copy of data[offset, offset + count).
  TBytes TransformFinalBlock(const TBytes& data, size_t offset, size_t count);

 private:
  TSymmetricAlgorithm& cipher_;
  bool encrypt_;
};

class TSymmetricAlgorithm {
 public:
  static constexpr size_t kTagSize = 16;

  TSymmetricAlgorithm(const TSymmetricAlgorithm&) = delete;
  TSymmetricAlgorithm& operator=(const TSymmetricAlgorithm&) = delete;
  virtual ~TSymmetricAlgorithm();

  TCipherMode Mode() const { return mode_; }
  // A mode the algorithm cannot run raises ECipherError (RC4 runs only mode 0,
  // GCM needs a 16-byte block). The IV goes back to all zeros.
  void SetMode(TCipherMode mode);
  // A key length the algorithm does not take raises ECipherError.
  void SetKey(const TBytes& key);
  // CBC and CTR take exactly one block (all zeros until set), GCM at least one
  // byte, ECB and the stream nothing; other lengths raise ECipherError.
  void Set_IV(const TBytes& iv);
  // Block length in bytes (1 for the stream cipher).
  size_t BlockSize() const { return blockSize_; }

  TCipherTransform& Encryptor() { return encryptor_; }
  TCipherTransform& Decryptor() { return decryptor_; }
  // count bytes from source to dest (which may be the same buffer).
  void EncodeBuffer(const uint8_t* source, uint8_t* dest, size_t count);
  void DecodeBuffer(const uint8_t* source, uint8_t* dest, size_t count);

  // GCM only (ECipherError otherwise).
  void SetAdditionalData(const uint8_t* data, size_t count);
  void SetAdditionalData(const TBytes& data) { SetAdditionalData(data.data(), data.size()); }
  void SetReceivedTag(const uint8_t* tag, size_t count);
  void SetReceivedTag(const TBytes& tag) { SetReceivedTag(tag.data(), tag.size()); }
  // The tag of the last message encrypted.
  const TBytes& GetTag() const { return tag_; }

  // GCM only: one message in place, the tag (kTagSize bytes) written after it.
  void SealGCM(const uint8_t* iv, size_t ivLength, const uint8_t* aad, size_t aadLength, uint8_t* data, size_t count,
               uint8_t* tag);
  // GCM only: false when tag is not the message's (data then holds the ciphertext again).
  [[nodiscard]] bool OpenGCM(const uint8_t* iv, size_t ivLength, const uint8_t* aad, size_t aadLength, uint8_t* data,
                             size_t count, const uint8_t* tag);

 protected:
  explicit TSymmetricAlgorithm(size_t blockSize);
  // Checks the length and schedules the key.
  virtual void SetKeyCore(const uint8_t* key, size_t length) = 0;
  // ECB over whole blocks (for the stream cipher: the stream).
  virtual void EncryptBlocks(uint8_t* dest, const uint8_t* source, size_t length) = 0;
  virtual void DecryptBlocks(uint8_t* dest, const uint8_t* source, size_t length) = 0;
  [[noreturn]] void BadKeyLength(size_t length) const;
  // One GCM message from source to dest with its tag computed into tag (for
  // decryption: the tag of the ciphertext, for the caller to compare).
  struct TGCMMessage {
    const uint8_t* IV;
    size_t IVLength;
    const uint8_t* AAD;
    size_t AADLength;
    const uint8_t* Source;
    uint8_t* Dest;
    size_t Count;
    uint8_t* Tag;
  };
  // An algorithm with a GCM of its own schedules its GCM key here (the key is
  // set) and answers true; the base then runs GCMCore instead of its generic mode.
  virtual bool SetGCMKeyCore() { return false; }
  virtual void GCMCore(const TGCMMessage& /*message*/, bool /*encrypt*/) {}
  // A new key schedule is in place: the chaining restarts.
  void KeyChanged();

 private:
  void Run(const uint8_t* source, uint8_t* dest, size_t count, bool encrypt);
  void CheckWholeBlocks(size_t count) const;
  void RunCTR(const uint8_t* source, uint8_t* dest, size_t count);
  void RunGCM(const uint8_t* source, uint8_t* dest, size_t count, bool encrypt);
  void CheckGCM() const;
  void RunGCMMessage(const TGCMMessage& message, bool encrypt);
  void ResetChain();
  void ClearGCMInputs();
  static void EncryptFunc(const void* self, size_t length, uint8_t* dest, const uint8_t* source);
  static void DecryptFunc(const void* self, size_t length, uint8_t* dest, const uint8_t* source);

  size_t blockSize_;
  TCipherMode mode_ = cmECB;
  bool keySet_ = false;
  TBytes iv_;         // IV as last set
  TBytes chain_;      // CBC register or CTR counter
  TBytes keyStream_;  // CTR: key stream of the current block
  size_t keyStreamUsed_ = 0;
  // GCM state
  std::unique_ptr<gcm_key> gcmKey_;  // the generic mode's; null with the algorithm's own GCM
  bool nativeGCM_ = false;
  bool ivFresh_ = false;
  TBytes aad_, receivedTag_, tag_;
  bool tagReceived_ = false;
  TCipherTransform encryptor_{*this, true};
  TCipherTransform decryptor_{*this, false};
};

// Nettle context holder: the algorithm's contexts live in one wiped block; the
// declarations after Base are further protected members.
#define KX_CIPHER_CLASS(Name, Base, ...)                                                \
  class Name : public Base {                                                            \
   public:                                                                              \
    Name();                                                                             \
    ~Name() override;                                                                   \
                                                                                        \
   protected:                                                                           \
    void SetKeyCore(const uint8_t* key, size_t length) override;                        \
    void EncryptBlocks(uint8_t* dest, const uint8_t* source, size_t length) override;   \
    void DecryptBlocks(uint8_t* dest, const uint8_t* source, size_t length) override;   \
    __VA_ARGS__                                                                         \
                                                                                        \
   private:                                                                             \
    struct TContext;                                                                    \
    std::unique_ptr<TContext> ctx_;                                                     \
  }

// Single DES: 8-byte keys (parity ignored).
KX_CIPHER_CLASS(TCipher_1DES, TSymmetricAlgorithm);
// Triple DES (EDE): 24-byte keys, or 16 bytes for two-key triple DES.
KX_CIPHER_CLASS(TCipher_3DES, TSymmetricAlgorithm);
// RC2 with an effective key length of 8 bits per key byte: 1 to 128 bytes.
KX_CIPHER_CLASS(TCipher_RC2, TSymmetricAlgorithm);
// RC4: 1 to 256 bytes, stream mode only.
KX_CIPHER_CLASS(TCipher_RC4, TSymmetricAlgorithm);
// CAST-128: 5 to 16 bytes.
KX_CIPHER_CLASS(TCipher_Cast128, TSymmetricAlgorithm);
// AES: the key length (16, 24 or 32 bytes) chooses AES-128, -192 or -256. GCM
// runs through Nettle's gcm_aes128/192/256.
KX_CIPHER_CLASS(TCipher_Rijndael, TSymmetricAlgorithm, bool SetGCMKeyCore() override;
                void GCMCore(const TGCMMessage& message, bool encrypt) override;);
#undef KX_CIPHER_CLASS

struct blowfish_ctx;
// Blowfish: 4 to 56 bytes.
class TCipher_Blowfish : public TSymmetricAlgorithm {
 public:
  TCipher_Blowfish();
  ~TCipher_Blowfish() override;

 protected:
  void SetKeyCore(const uint8_t* key, size_t length) override;
  void EncryptBlocks(uint8_t* dest, const uint8_t* source, size_t length) override;
  void DecryptBlocks(uint8_t* dest, const uint8_t* source, size_t length) override;
  std::unique_ptr<blowfish_ctx> ctx_;
};

// Blowfish whose blocks are two little-endian 32-bit words, with the bcrypt
// ("eksblowfish") key schedule of OpenBSD's bcrypt and bcrypt_pbkdf:
// InitEx(salt, key) starts from the initial state and runs the salted
// expansion; ExpandKey(data) runs the unsalted expansion on the current state.
// Either leaves the object keyed.
class TCipher_BlowfishLE final : public TCipher_Blowfish {
 public:
  void InitEx(const TBytes& salt, const TBytes& key);
  void ExpandKey(const TBytes& data);

 protected:
  void EncryptBlocks(uint8_t* dest, const uint8_t* source, size_t length) override;
  void DecryptBlocks(uint8_t* dest, const uint8_t* source, size_t length) override;

 private:
  void Expand(const TBytes* salt, const TBytes& key);
};
