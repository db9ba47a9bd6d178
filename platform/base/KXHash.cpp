/*
 * Computes message digests through Nettle's algorithm descriptions and builds HMAC on top of
 * another hash object. Data reaches the virtual HashCore, and TransformFinalBlock closes the
 * message with HashFinal, stores the digest and calls Initialize. The running state lives in the
 * object between calls, so bytes fed earlier count towards the next digest. THMAC drives the same
 * operations of an inner hash, which must not be fed by others while a message is running.
 */
#include "base/KXHash.h"

#include <string.h>

#include <nettle/md2.h>
#include <nettle/md4.h>
#include <nettle/md5.h>
#include <nettle/nettle-meta.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

void CheckByteRange(size_t size, size_t offset, size_t count) {
  // Subtracting instead of adding keeps a huge count from wrapping round. With size 10 and offset
  // 8, a count of 3 exceeds the 2 bytes left and is refused; offset 10 with count 0 passes.
  if (offset > size || count > size - offset)
    throw EArgumentException(u"Offset and count leave the byte array");
}

void WipeBytes(TBytes& bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

TBytes THashAlgorithm::ComputeHash(const TBytes& data) { return ComputeHash(data.data(), data.size()); }

TBytes THashAlgorithm::ComputeHash(const TBytes& data, size_t offset, size_t count) {
  CheckByteRange(data.size(), offset, count);
  return ComputeHash(data.data() + offset, count);
}

TBytes THashAlgorithm::ComputeHash(const uint8_t* data, size_t count) {
  TransformFinalBlock(data, count);
  return hash_;
}

void THashAlgorithm::TransformBlock(const TBytes& data, size_t offset, size_t count) {
  CheckByteRange(data.size(), offset, count);
  HashCore(data.data() + offset, count);
}

TBytes THashAlgorithm::TransformFinalBlock(const TBytes& data, size_t offset, size_t count) {
  CheckByteRange(data.size(), offset, count);
  TransformFinalBlock(data.data() + offset, count);
  return TBytes(data.begin() + offset, data.begin() + offset + count);
}

void THashAlgorithm::TransformFinalBlock(const uint8_t* data, size_t count) {
  HashCore(data, count);
  hash_ = HashFinal();
  // For an HMAC this restart also feeds the inner pad again, so the next message can follow at
  // once.
  Initialize();
}

TKeyedHashAlgorithm::~TKeyedHashAlgorithm() { WipeBytes(key_); }

void TKeyedHashAlgorithm::SetKey(const TBytes& key) {
  WipeBytes(key_);
  key_ = key;
}

TNettleHash::TNettleHash(const nettle_hash& algorithm)
    : algorithm_(algorithm), context_(new uint8_t[algorithm.context_size]) {
  Initialize();
}

TNettleHash::~TNettleHash() { explicit_bzero(context_.get(), algorithm_.context_size); }

void TNettleHash::Initialize() { algorithm_.init(context_.get()); }

void TNettleHash::HashCore(const uint8_t* data, size_t count) {
  // An empty array may come with a null pointer, so nothing is passed on for it.
  if (count) algorithm_.update(context_.get(), count, data);
}

TBytes TNettleHash::HashFinal() {
  TBytes digest(algorithm_.digest_size);
  algorithm_.digest(context_.get(), digest.size(), digest.data());
  return digest;
}

int TNettleHash::Get_HashSize() const { return int(algorithm_.digest_size); }
int TNettleHash::Get_BlockSize() const { return int(algorithm_.block_size); }

THash_MD2::THash_MD2() : TNettleHash(nettle_md2) {}
THash_MD4::THash_MD4() : TNettleHash(nettle_md4) {}
THash_MD5::THash_MD5() : TNettleHash(nettle_md5) {}
THash_SHA1::THash_SHA1() : TNettleHash(nettle_sha1) {}
THash_SHA2_224::THash_SHA2_224() : TNettleHash(nettle_sha224) {}
THash_SHA2_256::THash_SHA2_256() : TNettleHash(nettle_sha256) {}
THash_SHA2_384::THash_SHA2_384() : TNettleHash(nettle_sha384) {}
THash_SHA2_512::THash_SHA2_512() : TNettleHash(nettle_sha512) {}

THMAC::THMAC(std::unique_ptr<THashAlgorithm> hash, const TBytes& key) : hash_(std::move(hash)) {
  if (!hash_) throw EArgumentException(u"HMAC needs a hash object");
  SetKey(key);
}

THMAC::~THMAC() { WipeBytes(block_); }

void THMAC::SetKey(const TBytes& key) {
  TKeyedHashAlgorithm::SetKey(key);
  WipeBytes(block_);
  // Bytes left from an unfinished message would otherwise enter the digest of a long key.
  hash_->Initialize();
  // With SHA-256 (64-byte block) a 100-byte key becomes its 32-byte digest, then zero-filled to
  // 64; a key of exactly 64 bytes is used as it is.
  block_ = size_t(hash_->Get_BlockSize()) < key.size() ? hash_->ComputeHash(key) : key;
  block_.resize(hash_->Get_BlockSize(), 0);
  Initialize();
}

void THMAC::FeedPad(uint8_t pad) {
  TBytes padded(block_);
  for (auto& b : padded) b ^= pad;
  hash_->HashCore(padded.data(), padded.size());
  WipeBytes(padded);
}

void THMAC::Initialize() {
  hash_->Initialize();
  FeedPad(0x36);
}

void THMAC::HashCore(const uint8_t* data, size_t count) { hash_->HashCore(data, count); }

TBytes THMAC::HashFinal() {
  TBytes inner = hash_->HashFinal();
  // The outer pass starts from a clean state: with SHA-256 it hashes 64 pad bytes and then the
  // 32-byte inner digest.
  hash_->Initialize();
  FeedPad(0x5C);
  hash_->HashCore(inner.data(), inner.size());
  return hash_->HashFinal();
}
