// MD5 and SHA-1 over the same data (36-byte digest), the transcript and
// signature hash of SSL 3.0, TLS 1.0 and TLS 1.1, and the SSL 3.0 record MAC.
#pragma once

#include <memory>

#include "base/KXHash.h"
#include "rtl/RtlString.h"
#include "security/TdsAlgorithms.h"

// Pads of the SSL 3.0 MAC and handshake hashes: 48 bytes with MD5, 40 with SHA-1.
int SSL3PadLength(TQsHashAlgorithm hash);

// Finishes a running MD5 or SHA-1 the SSL 3.0 way:
// H(master, pad2, H(fed so far, master, pad1)). The running hash starts anew.
TBytes SSL3FinishHandshakeHash(THashAlgorithm& running, TQsHashAlgorithm hash, const TBytes& masterSecret);

class TQsMD5SHA1Hash final : public THashAlgorithm {
 public:
  TQsMD5SHA1Hash();
  ~TQsMD5SHA1Hash() override;
  // spSsl3 switches on the SSL 3.0 finish with the master secret.
  TQsSSLProtocol Protocol = spTls1;
  void SetMasterSecret(const TBytes& secret);
  void Initialize() override;

 protected:
  void HashCore(const uint8_t* data, size_t count) override;
  TBytes HashFinal() override;
  int Get_HashSize() const override { return 36; }

 private:
  std::unique_ptr<THashAlgorithm> md5_, sha1_;
  TBytes masterSecret_;
};

// The SSL 3.0 record MAC: H(secret, pad2, H(secret, pad1, data)).
class TQsSSL3MAC final : public TKeyedHashAlgorithm {
 public:
  // MD5 or SHA-1 (others break an invariant); an empty secret is seInvalidInputArgs.
  TQsSSL3MAC(TQsHashAlgorithm hash, const TBytes& secret);
  void Initialize() override;

 protected:
  void HashCore(const uint8_t* data, size_t count) override;
  TBytes HashFinal() override;
  int Get_HashSize() const override { return inner_->HashSize(); }

 private:
  void Start();
  std::unique_ptr<THashAlgorithm> inner_;
  int padLength_;
  bool started_ = false;
};
