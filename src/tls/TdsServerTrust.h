// The trust decision on a server's certificate chain over the X.509 code:
// the chain is ordered from the server's list, completed from the trusted
// roots (a key store, the system's root store by default), verified,
// matched against the host name and the key usage the key exchange needs.
#pragma once

#include <memory>
#include <vector>

#include "security/TdsBridgeCertificates.h"
#include "tls/TdsKeyExchange.h"

// The octets of an IPv4 or IPv6 address literal; empty for any other host text.
TBytes IPAddressOctets(const String& host);
// The octets of the certificate's iPAddress alternative names.
std::vector<TBytes> CertificateIPAddresses(TQsCertificate& certificate);

// A certificate of the handshake over a parsed TQsCertificate.
class TQsTLSX509Certificate final : public IQsTLSCertificate {
 public:
  explicit TQsTLSX509Certificate(std::unique_ptr<TQsCertificate> certificate);
  // Refers to a certificate its owner keeps alive (a client certificate of the application).
  explicit TQsTLSX509Certificate(TQsCertificate& certificate);
  TBytes DER() const override { return certificate_->GetRawData(); }
  TQsAsymmetricKey& Key() const override;
  bool SignedWithPSS() const override;
  TQsCertificate& Certificate() const { return *certificate_; }

 private:
  std::unique_ptr<TQsCertificate> owned_;
  TQsCertificate* certificate_;
};

class TQsCertificateServerTrust final : public IQsTLSServerTrust {
 public:
  // Roots: the certificates of the store, referenced (null: SystemRootStore()).
  explicit TQsCertificateServerTrust(TQsKeyStore* roots = nullptr);
  std::unique_ptr<IQsTLSCertificate> Accept(const std::vector<TBytes>& chain, const String& hostName,
                                            TQsTLSKeyUsage usage, const TQsTLSOptions& options) override;
  // The statuses of a parsed chain (leaf first), as the handshake judges them.
  TQsCertificateStatusSet Verify(std::vector<std::unique_ptr<TQsCertificate>>& received, const String& hostName,
                                 TQsTLSKeyUsage usage, const TQsTLSOptions& options);
  // The first status of the set not ignored by the options, from the most
  // severe down, raised with its error code.
  static void RaiseFirstStatus(TQsCertificateStatusSet status, const TQsTLSOptions& options);

 private:
  // The root that issued Certificate: every root with its issuer's subject is
  // tried, the first whose signature verifies wins.
  TQsCertificate* FindRoot(TQsCertificate& certificate);
  static TQsCertificate* FindIssuer(TQsKeyStore& store, TQsCertificate& certificate);
  TQsKeyStore* roots_;
};

// The process-wide trust over the system's roots.
TQsCertificateServerTrust& SystemServerTrust();
