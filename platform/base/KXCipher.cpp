/*
 * Encrypts and decrypts byte buffers by laying the modes ECB, CBC, CTR and GCM over block
 * functions that each algorithm supplies. Calls go from a transform, EncodeBuffer or DecodeBuffer
 * into Run, which branches on the mode and hands Nettle the static EncryptFunc or DecryptFunc to
 * get back to the algorithm's own EncryptBlocks or DecryptBlocks. chain_ and keyStream_ carry a
 * CBC or CTR message from one call to the next, whereas GCM takes a whole message per call. A key
 * must be set before data, and the mode before the IV, because SetMode resets the IV.
 */
#include "base/KXCipher.h"

#include <string.h>

#include <algorithm>
#include <mutex>
#include <variant>

#include <gmp.h>
#include <nettle/aes.h>
#include <nettle/arcfour.h>
#include <nettle/arctwo.h>
#include <nettle/blowfish.h>
#include <nettle/cast128.h>
#include <nettle/cbc.h>
#include <nettle/ctr.h>
#include <nettle/des.h>
#include <nettle/memops.h>

#include "base/KXHash.h"

namespace {
[[noreturn]] void CipherError(const String& message) { throw ECipherError(message); }
}  // namespace

// ---- transforms ----

void TCipherTransform::TransformBlock(uint8_t* data, size_t count) {
  // Source and destination are the same buffer, so each mode below has to work in place; RunGCM
  // does so on decryption through a separate plaintext buffer.
  if (encrypt_)
    cipher_.EncodeBuffer(data, data, count);
  else
    cipher_.DecodeBuffer(data, data, count);
}

void TCipherTransform::TransformBlock(TBytes& data, size_t offset, size_t count) {
  CheckByteRange(data.size(), offset, count);
  TransformBlock(data.data() + offset, count);
}

// Transforms a copy of the range, so the caller's data stays as it was. No padding is added or
// removed: in CBC mode with 16-byte blocks, a range of 20 bytes raises in CheckWholeBlocks.
TBytes TCipherTransform::TransformFinalBlock(const TBytes& data, size_t offset, size_t count) {
  CheckByteRange(data.size(), offset, count);
  TBytes out(data.begin() + offset, data.begin() + offset + count);
  TransformBlock(out.data(), out.size());
  return out;
}

// ---- the cipher base: modes over the algorithm's block primitive ----

TSymmetricAlgorithm::TSymmetricAlgorithm(size_t blockSize)
    : blockSize_(blockSize), iv_(blockSize > 1 ? blockSize : 0, 0) {}

// The algorithm's own destructor has already run and dealt with its context. What is left here is
// the base's share: the chaining block, unused key stream, and the GCM hash table, which is
// computed from the key.
TSymmetricAlgorithm::~TSymmetricAlgorithm() {
  WipeBytes(chain_);
  WipeBytes(keyStream_);
  if (gcmKey_) explicit_bzero(gcmKey_.get(), sizeof(gcm_key));
}

void TSymmetricAlgorithm::BadKeyLength(size_t length) const {
  CipherError(u"Invalid cipher key length: " + IntToStr(int64_t(length)) + u" bytes");
}

void TSymmetricAlgorithm::SetMode(TCipherMode mode) {
  if (mode > cmGCM) CipherError(u"Unknown cipher mode " + IntToStr(mode));
  if (blockSize_ == 1 && mode != cmECB) CipherError(u"A stream cipher runs in stream mode only");
  if (mode == cmGCM && blockSize_ != 16) CipherError(u"GCM needs a cipher with 16-byte blocks");
  mode_ = mode;
  // A zero IV of one block lets CBC and CTR run without a Set_IV call; the other modes start with
  // an empty one. With ivFresh_ false, GCM refuses data until Set_IV is called.
  iv_.assign(mode == cmCBC || mode == cmCTR ? blockSize_ : 0, 0);
  ivFresh_ = false;
  // GCM tables are built only while the mode is GCM, so a key set under another mode is prepared
  // for it here. For the other modes this just restarts the chain.
  if (keySet_) KeyChanged();
}

void TSymmetricAlgorithm::SetKey(const TBytes& key) {
  // Stays false when SetKeyCore raises on a bad length, so Run refuses data instead of using a key
  // that was not accepted.
  keySet_ = false;
  SetKeyCore(key.data(), key.size());
  KeyChanged();
}

void TSymmetricAlgorithm::KeyChanged() {
  keySet_ = true;
  // SetGCMKeyCore answers whether the algorithm has its own GCM. If so, the generic table is wiped
  // and freed; if not, gcm_set_key encrypts a zero block through EncryptFunc to derive the hash
  // key, which is why the block key must be scheduled before this point.
  if (mode_ == cmGCM) {
    nativeGCM_ = SetGCMKeyCore();
    if (nativeGCM_) {
      if (gcmKey_) explicit_bzero(gcmKey_.get(), sizeof(gcm_key));
      gcmKey_.reset();
    } else {
      if (!gcmKey_) gcmKey_ = std::make_unique<gcm_key>();
      gcm_set_key(gcmKey_.get(), this, &EncryptFunc);
    }
  }
  ResetChain();
}

// CBC and CTR take exactly one block, for example 8 bytes for a cipher with 8-byte blocks; GCM
// takes any length but zero; ECB accepts only an empty IV. The IV also starts a new message, so
// key stream left from the previous one is dropped.
void TSymmetricAlgorithm::Set_IV(const TBytes& iv) {
  switch (mode_) {
    case cmCBC:
    case cmCTR:
      if (iv.size() != blockSize_)
        CipherError(u"Invalid IV length: " + IntToStr(int64_t(iv.size())) + u" bytes, the cipher needs " +
                    IntToStr(int64_t(blockSize_)));
      break;
    case cmGCM:
      if (iv.empty()) CipherError(u"GCM needs a non-empty IV");
      break;
    default:
      if (!iv.empty()) CipherError(u"This cipher mode takes no IV");
  }
  iv_ = iv;
  ivFresh_ = true;
  ResetChain();
}

// Rewinds CBC and CTR to the start of a message under the current IV. keyStreamUsed_ equal to the
// block size means that no key stream is left over, so RunCTR begins with a new block.
void TSymmetricAlgorithm::ResetChain() {
  WipeBytes(chain_);
  chain_ = iv_;
  WipeBytes(keyStream_);
  keyStream_.assign(blockSize_, 0);
  keyStreamUsed_ = blockSize_;
}

// Matches Nettle's cipher callback, whose context is a const void pointer. The const is cast away
// because running a cipher can change its state, as RC4 does. The pointer passed in must be a
// TSymmetricAlgorithm*, since the cast back from void adjusts nothing.
void TSymmetricAlgorithm::EncryptFunc(const void* self, size_t length, uint8_t* dest, const uint8_t* source) {
  static_cast<TSymmetricAlgorithm*>(const_cast<void*>(self))->EncryptBlocks(dest, source, length);
}

void TSymmetricAlgorithm::DecryptFunc(const void* self, size_t length, uint8_t* dest, const uint8_t* source) {
  static_cast<TSymmetricAlgorithm*>(const_cast<void*>(self))->DecryptBlocks(dest, source, length);
}

void TSymmetricAlgorithm::EncodeBuffer(const uint8_t* source, uint8_t* dest, size_t count) {
  Run(source, dest, count, true);
}

void TSymmetricAlgorithm::DecodeBuffer(const uint8_t* source, uint8_t* dest, size_t count) {
  Run(source, dest, count, false);
}

// Zero passes, and a cipher with block size 1 accepts every length. With 16-byte blocks, 20 leaves
// a remainder of 4 and raises before anything is written.
void TSymmetricAlgorithm::CheckWholeBlocks(size_t count) const {
  if (count % blockSize_)
    CipherError(u"Data length " + IntToStr(int64_t(count)) + u" is not a multiple of the cipher block size " +
                IntToStr(int64_t(blockSize_)));
}

void TSymmetricAlgorithm::Run(const uint8_t* source, uint8_t* dest, size_t count, bool encrypt) {
  if (!keySet_) CipherError(u"The cipher key is not set");
  switch (mode_) {
    case cmECB:
      CheckWholeBlocks(count);
      // Stream ciphers come this way too, as SetMode allows them no other mode. Their position in
      // the key stream lives in the algorithm's context, so ResetChain does not rewind them;
      // setting the key again does.
      if (count) (encrypt ? EncryptFunc : DecryptFunc)(this, count, dest, source);
      break;
    case cmCBC:
      CheckWholeBlocks(count);
      // Nettle leaves the last ciphertext block in chain_, so the next call continues the same
      // message. Both directions need that block, hence one buffer serves either.
      if (encrypt)
        cbc_encrypt(this, &EncryptFunc, blockSize_, chain_.data(), count, dest, source);
      else
        cbc_decrypt(this, &DecryptFunc, blockSize_, chain_.data(), count, dest, source);
      break;
    case cmCTR:
      RunCTR(source, dest, count);
      break;
    case cmGCM:
      RunGCM(source, dest, count, encrypt);
      break;
  }
}

// Splits the data into leftover key stream, whole blocks and a tail, so a message may arrive in
// pieces of any length. With 16-byte blocks, a first call of 20 bytes runs one whole block, then
// makes a second key stream block and uses 4 bytes of it; a following call of 5 bytes takes bytes
// 4 to 8 of that block and leaves keyStreamUsed_ at 9.
void TSymmetricAlgorithm::RunCTR(const uint8_t* source, uint8_t* dest, size_t count) {
  // The rest of the key stream block left by the previous call.
  size_t n = std::min(count, blockSize_ - keyStreamUsed_);
  memxor3(dest, source, keyStream_.data() + keyStreamUsed_, n);
  keyStreamUsed_ += n;
  source += n, dest += n, count -= n;
  size_t whole = count - count % blockSize_;
  if (whole) ctr_crypt(this, &EncryptFunc, blockSize_, chain_.data(), whole, dest, source);
  source += whole, dest += whole, count -= whole;
  if (count) {
    // ctr_crypt xors the key stream into its source, so a zero block yields the bare key stream.
    // Without the fill, the previous block's stream would be mixed in.
    std::fill(keyStream_.begin(), keyStream_.end(), 0);
    ctr_crypt(this, &EncryptFunc, blockSize_, chain_.data(), blockSize_, keyStream_.data(), keyStream_.data());
    memxor3(dest, source, keyStream_.data(), count);
    keyStreamUsed_ = count;
  }
}

void TSymmetricAlgorithm::SetAdditionalData(const uint8_t* data, size_t count) {
  if (mode_ != cmGCM) CipherError(u"Additional data needs GCM mode");
  aad_.assign(data, data + count);
}

void TSymmetricAlgorithm::SetReceivedTag(const uint8_t* tag, size_t count) {
  if (mode_ != cmGCM) CipherError(u"A tag needs GCM mode");
  // Only a full-length tag is accepted, because RunGCM compares kTagSize bytes without looking at
  // the stored length.
  if (count != kTagSize) CipherError(u"Invalid GCM tag length: " + IntToStr(int64_t(count)) + u" bytes");
  receivedTag_.assign(tag, tag + count);
  tagReceived_ = true;
}

// Makes the IV, additional data and received tag good for one message only. iv_ keeps its bytes
// but no longer counts as fresh, and tag_ is left alone so that the tag of the last encryption
// stays available.
void TSymmetricAlgorithm::ClearGCMInputs() {
  ivFresh_ = false;
  aad_.clear();
  receivedTag_.clear();
  tagReceived_ = false;
}

void TSymmetricAlgorithm::RunGCMMessage(const TGCMMessage& m, bool encrypt) {
  if (nativeGCM_) {
    GCMCore(m, encrypt);
    return;
  }
  // The order is fixed by GCM: IV, additional data, message, then tag. Decryption passes
  // EncryptFunc as well, because GCM runs the block cipher in counter mode and needs only its
  // forward direction.
  gcm_ctx ctx;
  gcm_set_iv(&ctx, gcmKey_.get(), m.IVLength, m.IV);
  gcm_update(&ctx, gcmKey_.get(), m.AADLength, m.AAD);
  (encrypt ? gcm_encrypt : gcm_decrypt)(&ctx, gcmKey_.get(), this, &EncryptFunc, m.Count, m.Dest, m.Source);
  gcm_digest(&ctx, gcmKey_.get(), this, &EncryptFunc, kTagSize, m.Tag);
  explicit_bzero(&ctx, sizeof ctx);
}

// Handles one complete message per call, using the inputs stored by Set_IV, SetAdditionalData and
// SetReceivedTag. Splitting a message over two calls raises on the second, since the first has
// used up the IV.
void TSymmetricAlgorithm::RunGCM(const uint8_t* source, uint8_t* dest, size_t count, bool encrypt) {
  if (!ivFresh_) CipherError(u"GCM needs a new IV for every message");
  if (!encrypt && !tagReceived_) CipherError(u"GCM decryption needs the received tag");
  TBytes tag(kTagSize);
  if (encrypt) {
    RunGCMMessage({iv_.data(), iv_.size(), aad_.data(), aad_.size(), source, dest, count, tag.data()}, true);
    ClearGCMInputs();
    tag_ = std::move(tag);
    return;
  }
  // The plaintext is released only once the tag has been found right.
  TBytes plain(count);
  RunGCMMessage({iv_.data(), iv_.size(), aad_.data(), aad_.size(), source, plain.data(), count, tag.data()}, false);
  bool match = memeql_sec(tag.data(), receivedTag_.data(), kTagSize);
  // Cleared before the outcome is acted on, so a message that fails also uses up its IV and tag.
  // From here on the result depends on match alone.
  ClearGCMInputs();
  if (match && count) memcpy(dest, plain.data(), count);
  // Has to come before the throw, or the rejected plaintext would go back to the heap unwiped.
  WipeBytes(plain);
  if (!match) throw ECipherTagMismatch(u"The GCM tag does not match: the message is not authentic");
}

void TSymmetricAlgorithm::CheckGCM() const {
  if (!keySet_) CipherError(u"The cipher key is not set");
  if (mode_ != cmGCM) CipherError(u"This call needs GCM mode");
}

// Encrypts in place with everything passed as arguments. It neither reads nor changes iv_, aad_,
// ivFresh_ or tag_, so the caller has to see to it that no IV repeats under one key.
void TSymmetricAlgorithm::SealGCM(const uint8_t* iv, size_t ivLength, const uint8_t* aad, size_t aadLength,
                                  uint8_t* data, size_t count, uint8_t* tag) {
  CheckGCM();
  if (ivLength == 0) CipherError(u"GCM needs a non-empty IV");
  RunGCMMessage({iv, ivLength, aad, aadLength, data, data, count, tag}, true);
}

// Counterpart of SealGCM that answers false on a wrong tag instead of raising. The buffer then
// holds the ciphertext again, so the caller can try another key on it. As this works in place,
// data holds unverified plaintext until the comparison is done.
bool TSymmetricAlgorithm::OpenGCM(const uint8_t* iv, size_t ivLength, const uint8_t* aad, size_t aadLength,
                                  uint8_t* data, size_t count, const uint8_t* tag) {
  CheckGCM();
  if (ivLength == 0) CipherError(u"GCM needs a non-empty IV");
  // Nettle hashes the ciphertext before it decrypts, so the message is opened in place.
  uint8_t computed[kTagSize];
  RunGCMMessage({iv, ivLength, aad, aadLength, data, data, count, computed}, false);
  // memeql_sec takes the same time wherever the first difference lies, so timing does not tell how
  // much of a guessed tag was right.
  const bool match = memeql_sec(computed, tag, kTagSize);
  // Not authentic: the counter mode run once more gives the ciphertext back.
  if (!match) RunGCMMessage({iv, ivLength, aad, aadLength, data, data, count, computed}, true);
  explicit_bzero(computed, sizeof computed);
  return match;
}

// ---- the algorithms ----

// Construction, wiping and the block functions of a cipher over one Nettle context.
#define KX_CIPHER_BASICS(Name, BlockSize, Field, Encrypt, Decrypt)                                 \
  Name::Name() : TSymmetricAlgorithm(BlockSize), ctx_(std::make_unique<TContext>()) {}              \
  Name::~Name() { explicit_bzero(ctx_.get(), sizeof(TContext)); }                                   \
  void Name::EncryptBlocks(uint8_t* dest, const uint8_t* source, size_t length) {                   \
    Encrypt(&ctx_->Field, length, dest, source);                                                    \
  }                                                                                                 \
  void Name::DecryptBlocks(uint8_t* dest, const uint8_t* source, size_t length) {                   \
    Decrypt(&ctx_->Field, length, dest, source);                                                    \
  }

struct TCipher_1DES::TContext {
  des_ctx des;
};
KX_CIPHER_BASICS(TCipher_1DES, DES_BLOCK_SIZE, des, des_encrypt, des_decrypt)
void TCipher_1DES::SetKeyCore(const uint8_t* key, size_t length) {
  if (length != DES_KEY_SIZE) BadKeyLength(length);
  des_set_key(&ctx_->des, key);  // weak keys are accepted as other implementations do
}

struct TCipher_3DES::TContext {
  des3_ctx des3;
};
KX_CIPHER_BASICS(TCipher_3DES, DES3_BLOCK_SIZE, des3, des3_encrypt, des3_decrypt)
void TCipher_3DES::SetKeyCore(const uint8_t* key, size_t length) {
  if (length != 16 && length != DES3_KEY_SIZE) BadKeyLength(length);
  uint8_t full[DES3_KEY_SIZE];
  memcpy(full, key, length);
  if (length == 16) memcpy(full + 16, key, 8);  // two-key form: K1 K2 K1
  des3_set_key(&ctx_->des3, full);
  // The stack copy holds the whole key. A plain memset just before the return could be optimized
  // away; explicit_bzero is not.
  explicit_bzero(full, sizeof full);
}

struct TCipher_RC2::TContext {
  arctwo_ctx rc2;
};
KX_CIPHER_BASICS(TCipher_RC2, ARCTWO_BLOCK_SIZE, rc2, arctwo_encrypt, arctwo_decrypt)
void TCipher_RC2::SetKeyCore(const uint8_t* key, size_t length) {
  if (length < ARCTWO_MIN_KEY_SIZE || length > ARCTWO_MAX_KEY_SIZE) BadKeyLength(length);
  // This Nettle call sets the effective key length to the full key, 8 bits per byte: a 5-byte key
  // works as 40 bits. Data from a program that uses another effective length needs
  // arctwo_set_key_ekb instead.
  arctwo_set_key(&ctx_->rc2, length, key);
}

struct TCipher_RC4::TContext {
  arcfour_ctx rc4;
};
// Both directions use the same function, since RC4 xors a key stream into the data. Each call
// advances the one state in the context, so encrypting and decrypting two separate streams takes
// two objects.
KX_CIPHER_BASICS(TCipher_RC4, 1, rc4, arcfour_crypt, arcfour_crypt)
void TCipher_RC4::SetKeyCore(const uint8_t* key, size_t length) {
  if (length < ARCFOUR_MIN_KEY_SIZE || length > ARCFOUR_MAX_KEY_SIZE) BadKeyLength(length);
  arcfour_set_key(&ctx_->rc4, length, key);
}

namespace {
// One AES key size: the encryption schedule and its inverse.
template <class Ctx, void (*SetEncrypt)(Ctx*, const uint8_t*), void (*Invert)(Ctx*, const Ctx*),
          void (*Encrypt)(const Ctx*, size_t, uint8_t*, const uint8_t*),
          void (*Decrypt)(const Ctx*, size_t, uint8_t*, const uint8_t*)>
struct TAesKeys {
  // The decryption schedule is derived from the encryption schedule, so enc must be filled before
  // dec.
  Ctx enc, dec;
  explicit TAesKeys(const uint8_t* key) {
    SetEncrypt(&enc, key);
    Invert(&dec, &enc);
  }
  void EncryptBlocks(uint8_t* dest, const uint8_t* source, size_t length) const {
    Encrypt(&enc, length, dest, source);
  }
  void DecryptBlocks(uint8_t* dest, const uint8_t* source, size_t length) const {
    Decrypt(&dec, length, dest, source);
  }
};
using TAes128 = TAesKeys<aes128_ctx, aes128_set_encrypt_key, aes128_invert_key, aes128_encrypt, aes128_decrypt>;
using TAes192 = TAesKeys<aes192_ctx, aes192_set_encrypt_key, aes192_invert_key, aes192_encrypt, aes192_decrypt>;
using TAes256 = TAesKeys<aes256_ctx, aes256_set_encrypt_key, aes256_invert_key, aes256_encrypt, aes256_decrypt>;
using TAesKeySchedule = std::variant<std::monostate, TAes128, TAes192, TAes256>;

// The key is always set before any block runs (the base checks it).
void AesRun(const TAesKeySchedule* keys, size_t length, uint8_t* dest, const uint8_t* source, bool encrypt) {
  // The alternative held by the variant selects the key size. The empty one, present before the
  // first key, writes nothing to dest.
  std::visit(
      [&](const auto& k) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(k)>, std::monostate>)
          encrypt ? k.EncryptBlocks(dest, source, length) : k.DecryptBlocks(dest, source, length);
      },
      *keys);
}
void AesEncrypt(const TAesKeySchedule* keys, size_t length, uint8_t* dest, const uint8_t* source) {
  AesRun(keys, length, dest, source, true);
}
void AesDecrypt(const TAesKeySchedule* keys, size_t length, uint8_t* dest, const uint8_t* source) {
  AesRun(keys, length, dest, source, false);
}
}  // namespace

namespace {
// Nettle's AES-GCM of each key size: its fat build picks AES-NI and PCLMUL at run time.
#define KX_NETTLE_GCM(Bits)                                                                     \
  void GCMRun(gcm_aes##Bits##_ctx& c, const uint8_t* iv, size_t ivLength, const uint8_t* aad, \
              size_t aadLength, const uint8_t* source, uint8_t* dest, size_t count, uint8_t* tag, \
              bool encrypt) {                                                                   \
    gcm_aes##Bits##_set_iv(&c, ivLength, iv);                                                   \
    gcm_aes##Bits##_update(&c, aadLength, aad);                                                 \
    (encrypt ? gcm_aes##Bits##_encrypt : gcm_aes##Bits##_decrypt)(&c, count, dest, source);     \
    gcm_aes##Bits##_digest(&c, TSymmetricAlgorithm::kTagSize, tag);                             \
  }                                                                                             \
  void GCMSetKey(gcm_aes##Bits##_ctx& c, const uint8_t* key) { gcm_aes##Bits##_set_key(&c, key); }
// Each use defines an overload of GCMRun and GCMSetKey for one context type, so that std::visit
// can pick the key size by type. Setting the IV starts a new message while the key tables stay, so
// one context serves many messages.
KX_NETTLE_GCM(128)
KX_NETTLE_GCM(192)
KX_NETTLE_GCM(256)
#undef KX_NETTLE_GCM
using TAesGCM = std::variant<std::monostate, gcm_aes128_ctx, gcm_aes192_ctx, gcm_aes256_ctx>;
}  // namespace

struct TCipher_Rijndael::TContext {
  TAesKeySchedule keys;
  uint8_t key[AES256_KEY_SIZE];  // kept for the GCM key, which only GCM mode schedules
  size_t keyLength = 0;
  std::unique_ptr<TAesGCM> gcm;
  // This body runs before the members are destroyed, so the GCM context is still allocated when it
  // is wiped.
  ~TContext() {
    if (gcm) explicit_bzero(gcm.get(), sizeof(TAesGCM));
    explicit_bzero(key, sizeof key);
    explicit_bzero(&keys, sizeof keys);
  }
};

TCipher_Rijndael::TCipher_Rijndael() : TSymmetricAlgorithm(AES_BLOCK_SIZE), ctx_(std::make_unique<TContext>()) {}
TCipher_Rijndael::~TCipher_Rijndael() = default;
void TCipher_Rijndael::EncryptBlocks(uint8_t* dest, const uint8_t* source, size_t length) {
  AesEncrypt(&ctx_->keys, length, dest, source);
}
void TCipher_Rijndael::DecryptBlocks(uint8_t* dest, const uint8_t* source, size_t length) {
  AesDecrypt(&ctx_->keys, length, dest, source);
}

void TCipher_Rijndael::SetKeyCore(const uint8_t* key, size_t length) {
  switch (length) {
    case AES128_KEY_SIZE: ctx_->keys.emplace<TAes128>(key); break;
    case AES192_KEY_SIZE: ctx_->keys.emplace<TAes192>(key); break;
    case AES256_KEY_SIZE: ctx_->keys.emplace<TAes256>(key); break;
    // Raises, so the copy below gets 16, 24 or 32 bytes and cannot overrun the key array.
    default: BadKeyLength(length);
  }
  memcpy(ctx_->key, key, length);
  ctx_->keyLength = length;
}

// Builds Nettle's own AES-GCM context from the key bytes that SetKeyCore kept. SetKeyCore lets
// only three lengths through, so the default case is the 32-byte key. Answering true makes the
// base send messages to GCMCore and do without its generic table.
bool TCipher_Rijndael::SetGCMKeyCore() {
  if (!ctx_->gcm) ctx_->gcm = std::make_unique<TAesGCM>();
  TAesGCM& gcm = *ctx_->gcm;
  switch (ctx_->keyLength) {
    case AES128_KEY_SIZE: GCMSetKey(gcm.emplace<gcm_aes128_ctx>(), ctx_->key); break;
    case AES192_KEY_SIZE: GCMSetKey(gcm.emplace<gcm_aes192_ctx>(), ctx_->key); break;
    default: GCMSetKey(gcm.emplace<gcm_aes256_ctx>(), ctx_->key); break;
  }
  return true;
}

void TCipher_Rijndael::GCMCore(const TGCMMessage& m, bool encrypt) {
  // Dereferences the context that SetGCMKeyCore creates; the base gets here only after that call
  // answered true. The context is not const, because running a message changes its IV, hash and
  // counters.
  std::visit(
      [&](auto& c) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(c)>, std::monostate>)
          GCMRun(c, m.IV, m.IVLength, m.AAD, m.AADLength, m.Source, m.Dest, m.Count, m.Tag, encrypt);
      },
      *ctx_->gcm);
}

struct TCipher_Cast128::TContext {
  cast128_ctx cast;
};
KX_CIPHER_BASICS(TCipher_Cast128, CAST128_BLOCK_SIZE, cast, cast128_encrypt, cast128_decrypt)
void TCipher_Cast128::SetKeyCore(const uint8_t* key, size_t length) {
  if (length < CAST5_MIN_KEY_SIZE || length > CAST5_MAX_KEY_SIZE) BadKeyLength(length);
  // The cast5 call takes the key length, unlike cast128_set_key, which expects a full 16-byte key.
  cast5_set_key(&ctx_->cast, length, key);
}
#undef KX_CIPHER_BASICS

TCipher_Blowfish::TCipher_Blowfish() : TSymmetricAlgorithm(BLOWFISH_BLOCK_SIZE), ctx_(std::make_unique<blowfish_ctx>()) {}
TCipher_Blowfish::~TCipher_Blowfish() { explicit_bzero(ctx_.get(), sizeof(blowfish_ctx)); }
void TCipher_Blowfish::SetKeyCore(const uint8_t* key, size_t length) {
  // The lower bound is written out because Nettle's BLOWFISH_MIN_KEY_SIZE is 8, which would turn
  // away keys of 4 to 7 bytes.
  if (length < 4 || length > BLOWFISH_MAX_KEY_SIZE) BadKeyLength(length);
  blowfish_set_key(ctx_.get(), length, key);  // weak keys are accepted as other implementations do
}
void TCipher_Blowfish::EncryptBlocks(uint8_t* dest, const uint8_t* source, size_t length) {
  blowfish_encrypt(ctx_.get(), length, dest, source);
}
void TCipher_Blowfish::DecryptBlocks(uint8_t* dest, const uint8_t* source, size_t length) {
  blowfish_decrypt(ctx_.get(), length, dest, source);
}

// ---- little-endian Blowfish and the bcrypt key schedule ----

namespace {
// Swaps the byte order of each 32-bit word.
void SwapWords(uint8_t* dest, const uint8_t* source, size_t length) {
  // Turns bytes 01 02 03 04 into 04 03 02 01. Each word is gathered in w before it is stored, so
  // dest may be the same buffer as source.
  for (size_t i = 0; i + 4 <= length; i += 4) {
    uint8_t w[4] = {source[i + 3], source[i + 2], source[i + 1], source[i]};
    memcpy(dest + i, w, 4);
  }
}

// Blowfish's initial state: the fraction digits of pi in hexadecimal, 18 P words
// then the four S-boxes. Computed once with Machin's formula
// pi = 16 atan(1/5) - 4 atan(1/239) in fixed point.
const blowfish_ctx& InitialState() {
  static blowfish_ctx state;
  static std::once_flag once;
  // The computation is long, so it runs once per process; threads that arrive meanwhile wait for
  // it. Later callers get the same object and must copy it before changing it.
  std::call_once(once, [] {
    constexpr size_t kWords = 18 + 4 * 256;
    // 18 + 1024 = 1042 words make 33344 bits, and 64 guard bits below them bring the total to
    // 33408. The guard bits absorb the rounding of the truncated divisions.
    constexpr unsigned long kGuard = 64, kBits = 32 * kWords + kGuard;
    auto atanInv = [](mpz_t sum, unsigned long x) {  // 2^kBits * atan(1/x)
      mpz_t term, part;
      mpz_inits(term, part, nullptr);
      mpz_set_ui(sum, 0);
      mpz_set_ui(term, 1);
      mpz_mul_2exp(term, term, kBits);
      mpz_tdiv_q_ui(term, term, x);
      // Adds the series 1/x - 1/(3x^3) + 1/(5x^5) and so on, where term holds the scaled power of
      // 1/x and part divides it by the odd number. The loop ends when term truncates to zero,
      // after roughly 7200 rounds for x = 5. Each round loses at most a few units, so even
      // multiplied by 16 the error stays far below 2^64.
      for (unsigned long k = 0; mpz_sgn(term); ++k) {
        mpz_tdiv_q_ui(part, term, 2 * k + 1);
        (k % 2 ? mpz_sub : mpz_add)(sum, sum, part);
        mpz_tdiv_q_ui(term, term, x * x);
      }
      mpz_clears(term, part, nullptr);
    };
    mpz_t pi, a, word;
    mpz_inits(pi, a, word, nullptr);
    atanInv(a, 5);
    mpz_mul_ui(pi, a, 16);
    atanInv(a, 239);
    mpz_submul_ui(pi, a, 4);
    mpz_tdiv_r_2exp(pi, pi, kBits);  // drop the integer part 3
    mpz_tdiv_q_2exp(pi, pi, kGuard);
    uint32_t words[kWords];
    for (size_t i = 0; i < kWords; ++i) {
      // Word 0 is the topmost 32 bits, hexadecimal 243F6A88. For later words the shifted value
      // still carries all earlier ones above it, which the mask removes.
      mpz_tdiv_q_2exp(word, pi, 32 * (kWords - 1 - i));
      words[i] = uint32_t(mpz_get_ui(word) & 0xFFFFFFFFu);
    }
    mpz_clears(pi, a, word, nullptr);
    memcpy(state.p, words, sizeof state.p);
    memcpy(state.s, words + 18, sizeof state.s);
  });
  return state;
}

// The next 32-bit big-endian word of a byte string read cyclically.
uint32_t StreamWord(const TBytes& data, size_t& pos) {
  // A 5-byte string gives bytes 0 1 2 3, then 4 0 1 2, as pos carries on between calls. The string
  // must not be empty, because the wrap divides by its size; InitEx and Expand check that.
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) {
    w = w << 8 | data[pos];
    pos = (pos + 1) % data.size();
  }
  return w;
}

void Encipher(const blowfish_ctx& ctx, uint32_t& l, uint32_t& r) {
  // Nettle's Blowfish reads and writes its halves as big-endian bytes, so the words are laid out
  // that way whatever the machine's byte order.
  uint8_t block[8] = {uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l),
                      uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r)};
  blowfish_encrypt(&ctx, 8, block, block);
  l = uint32_t(block[0]) << 24 | uint32_t(block[1]) << 16 | uint32_t(block[2]) << 8 | block[3];
  r = uint32_t(block[4]) << 24 | uint32_t(block[5]) << 16 | uint32_t(block[6]) << 8 | block[7];
}
}  // namespace

void TCipher_BlowfishLE::EncryptBlocks(uint8_t* dest, const uint8_t* source, size_t length) {
  // Swapping before and after makes the standard Blowfish see little-endian words. The cipher then
  // runs within dest, so source is left unchanged unless it is the same buffer.
  SwapWords(dest, source, length);
  blowfish_encrypt(ctx_.get(), length, dest, dest);
  SwapWords(dest, dest, length);
}

void TCipher_BlowfishLE::DecryptBlocks(uint8_t* dest, const uint8_t* source, size_t length) {
  SwapWords(dest, source, length);
  blowfish_decrypt(ctx_.get(), length, dest, dest);
  SwapWords(dest, dest, length);
}

// Starts the key schedule afresh: the copied initial state replaces whatever earlier keys left in
// the context. Further rounds go through ExpandKey, which builds on the result.
void TCipher_BlowfishLE::InitEx(const TBytes& salt, const TBytes& key) {
  if (salt.empty()) CipherError(u"The bcrypt key schedule needs a salt");
  *ctx_ = InitialState();
  Expand(&salt, key);
}

// Mixes data into the present state without resetting it, so the order of successive calls
// matters.
void TCipher_BlowfishLE::ExpandKey(const TBytes& data) { Expand(nullptr, data); }

// Eksblowfish expansion: the key is xored into P, then P and the S-boxes are
// replaced by successive encryptions, each first mixed with the salt if any.
void TCipher_BlowfishLE::Expand(const TBytes* salt, const TBytes& key) {
  if (key.empty()) CipherError(u"The bcrypt key schedule needs a key");
  blowfish_ctx& ctx = *ctx_;
  size_t pos = 0;
  // All 18 P words take in the key before the first encryption, since each encryption uses the
  // whole P array.
  for (auto& p : ctx.p) p ^= StreamWord(key, pos);
  size_t saltPos = 0;
  uint32_t l = 0, r = 0;
  auto next = [&](uint32_t* out) {
    // l and r carry over from one call to the next, so every output depends on those before it.
    // The salt position carries over too: with a 16-byte salt, blocks alternate between its
    // halves, and the 9 blocks for P use 72 bytes, so the first S-box block starts at salt byte 8.
    if (salt) {
      l ^= StreamWord(*salt, saltPos);
      r ^= StreamWord(*salt, saltPos);
    }
    Encipher(ctx, l, r);
    out[0] = l;
    out[1] = r;
  };
  // Each pair is stored at once and already takes part in the next encryption, so the order, P
  // first and then the S-boxes, is part of the algorithm. In all, 9 + 512 = 521 encryptions run.
  for (size_t i = 0; i < std::size(ctx.p); i += 2) next(ctx.p + i);
  for (auto& box : ctx.s)
    for (size_t k = 0; k < std::size(box); k += 2) next(box + k);
  // This path bypasses SetKey, so the key has to be marked as set here; it also restarts the
  // chain, whose key stream belonged to the former key.
  KeyChanged();
}
