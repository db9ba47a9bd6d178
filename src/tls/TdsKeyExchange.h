// Ephemeral key agreement of the TLS client: EC and X25519 key pairs over the
// key code's curves (the provider of key_share), finite-field DH with the
// checks on the peer's value, and the server-trust interface of the handshake.
#pragma once

#include <memory>
#include <vector>

#include "base/KXBigInteger.h"
#include "security/TdsBridgeCurves.h"
#include "tls/TdsProtocolLayer.h"
#include "tls/TdsSSLTypes.h"

class TQsECDHEKeyPair final : public IQsKeyShareKeyPair {
 public:
  explicit TQsECDHEKeyPair(TQsECName curve);
  TBytes PublicShare() const override;
  // The peer's encoded point decoded by this curve (its own checks apply).
  std::unique_ptr<IQsKeySharePeerPoint> Decode(const uint8_t* data, size_t count) const;
  // The x coordinate of own scalar times the peer point, padded to the field
  // size, or the X25519 result; an all-zero X25519 result is
  // seIllegalKeyShareParameters.
  TBytes SharedSecret(const IQsKeySharePeerPoint& peer) const;
  TQsECName Curve() const { return data_.CurveName; }

 private:
  TQsECKeyData data_;
};

class TQsECDHEPeerPoint final : public IQsKeySharePeerPoint {
 public:
  explicit TQsECDHEPeerPoint(std::unique_ptr<TQsECPointBase> point) : Point(std::move(point)) {}
  std::unique_ptr<TQsECPointBase> Point;
};

// Installs the provider of key_share entries on curves when none is set.
void InstallKeyShareCurves();

// Y^x mod p as big-endian bytes padded to p's length; Y outside 2..p-2 is
// ErrorCode (a Y of 0, 1 or p-1 forces the secret into a tiny subgroup).
TBytes FiniteFieldSharedSecret(const TBigInteger& y, const TBigInteger& x, const TBigInteger& p,
                               TQsErrorCode errorCode);
// A value in 2..p-2.
bool InOpenGroupRange(const TBigInteger& value, const TBigInteger& p);

// What the handshake needs the server's key for.
enum TQsTLSKeyUsage : uint8_t { kuDigitalSignature, kuKeyEncipherment };

// The trust decision on a server's certificate chain (leaf first). Returns
// the leaf with its key; a chain that is not trusted raises EQsError with the
// code of the first failed status.
class IQsTLSServerTrust {
 public:
  virtual ~IQsTLSServerTrust() = default;
  virtual std::unique_ptr<IQsTLSCertificate> Accept(const std::vector<TBytes>& chain, const String& hostName,
                                                    TQsTLSKeyUsage usage, const TQsTLSOptions& options) = 0;
};
