// Message digests and HMAC of the base data-access framework's cryptography
// layer, over Nettle. Stands in for the framework's hash unit.
//
// A hash object is fed with TransformBlock and finished with TransformFinalBlock
// (after which Hash() holds the digest and the object is ready for a new
// message), or used in one step with ComputeHash. Subclasses supply the four
// virtual operations HashCore, HashFinal, Get_HashSize and Initialize.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rtl/RtlException.h"
#include "rtl/RtlString.h"

class THashAlgorithm {
 public:
  THashAlgorithm() = default;
  THashAlgorithm(const THashAlgorithm&) = delete;
  THashAlgorithm& operator=(const THashAlgorithm&) = delete;
  virtual ~THashAlgorithm() = default;

  // Digest of exactly the given bytes (offset and count are checked against the
  // array: EArgumentException when they leave it).
  TBytes ComputeHash(const TBytes& data);
  TBytes ComputeHash(const TBytes& data, size_t offset, size_t count);
  TBytes ComputeHash(const uint8_t* data, size_t count);

  // Feeds bytes into the running digest.
  void TransformBlock(const TBytes& data, size_t offset, size_t count);
  void TransformBlock(const uint8_t* data, size_t count) { HashCore(data, count); }
  // Feeds the last bytes and finishes: Hash() then holds the digest and the
  // object starts a new message. Answers a copy of the bytes fed.
  TBytes TransformFinalBlock(const TBytes& data, size_t offset, size_t count);
  void TransformFinalBlock(const uint8_t* data, size_t count);

  // The digest of the last finished message (empty before the first).
  const TBytes& Hash() const { return hash_; }
  // Digest length in bytes.
  int HashSize() const { return Get_HashSize(); }
  // Input block length of the compression function in bytes (HMAC pads to it).
  int BlockSize() const { return Get_BlockSize(); }

  // Starts a new message.
  virtual void Initialize() = 0;

 protected:
  virtual void HashCore(const uint8_t* data, size_t count) = 0;
  // Answers the digest of what was fed since Initialize.
  virtual TBytes HashFinal() = 0;
  virtual int Get_HashSize() const = 0;
  // 64 unless a subclass says otherwise.
  virtual int Get_BlockSize() const { return 64; }

  friend class THMAC;

 private:
  TBytes hash_;
};

// Bounds check shared by the byte-array entry points of the crypto units.
void CheckByteRange(size_t size, size_t offset, size_t count);
// Overwrites secret bytes with zeros (kept by the optimiser).
void WipeBytes(TBytes& bytes);

// A hash with a secret key.
class TKeyedHashAlgorithm : public THashAlgorithm {
 public:
  ~TKeyedHashAlgorithm() override;
  const TBytes& Key() const { return key_; }
  virtual void SetKey(const TBytes& key);

 protected:
  TBytes key_;
};

// One Nettle digest; the concrete classes below only name theirs.
struct nettle_hash;
class TNettleHash : public THashAlgorithm {
 public:
  explicit TNettleHash(const nettle_hash& algorithm);
  ~TNettleHash() override;
  void Initialize() override;

 protected:
  void HashCore(const uint8_t* data, size_t count) override;
  TBytes HashFinal() override;
  int Get_HashSize() const override;
  int Get_BlockSize() const override;

 private:
  const nettle_hash& algorithm_;
  std::unique_ptr<uint8_t[]> context_;
};

#define KX_NETTLE_HASH(Name)                \
  class Name final : public TNettleHash {   \
   public:                                  \
    Name();                                 \
  }
KX_NETTLE_HASH(THash_MD2);
KX_NETTLE_HASH(THash_MD4);
KX_NETTLE_HASH(THash_MD5);
KX_NETTLE_HASH(THash_SHA1);
KX_NETTLE_HASH(THash_SHA2_224);
KX_NETTLE_HASH(THash_SHA2_256);
KX_NETTLE_HASH(THash_SHA2_384);
KX_NETTLE_HASH(THash_SHA2_512);
#undef KX_NETTLE_HASH

// HMAC (RFC 2104) over any hash object, which it owns; used as a hash itself.
class THMAC final : public TKeyedHashAlgorithm {
 public:
  THMAC(std::unique_ptr<THashAlgorithm> hash, const TBytes& key);
  ~THMAC() override;

  THashAlgorithm& HashAlgorithm() const { return *hash_; }
  void SetKey(const TBytes& key) override;
  void Initialize() override;

 protected:
  void HashCore(const uint8_t* data, size_t count) override;
  TBytes HashFinal() override;
  int Get_HashSize() const override { return hash_->Get_HashSize(); }
  int Get_BlockSize() const override { return hash_->Get_BlockSize(); }

 private:
  void FeedPad(uint8_t pad);

  std::unique_ptr<THashAlgorithm> hash_;
  TBytes block_;  // the key padded (or first hashed) to the hash's block length
};
