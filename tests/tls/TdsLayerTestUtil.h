// Helpers of the protocol-layer tests: a handshake host with fixed randoms
// and the byte patterns the tables use.
#pragma once

#include <string>

#include "TlsTestUtil.h"
#include "tls/TdsProtocolLayer.h"

namespace tlstest {

class TFakeLayerHost : public IQsTLSLayerHost {
 public:
  TBytes Client = TBytes(32, 0x11), Server = TBytes(32, 0x22);
  bool EMS = false;
  TQsTLSSessionInfo Session;
  const TBytes& ClientRandom() const override { return Client; }
  const TBytes& ServerRandom() const override { return Server; }
  bool ExtendedMasterSecret() const override { return EMS; }
  TQsTLSSessionInfo& SessionInfo() override { return Session; }
};

// Count bytes counting up from First.
inline TBytes Pattern(size_t count, uint8_t first = 0) {
  TBytes out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

inline TQsTLSHandshakeMessage Message(uint8_t type, const std::string& hex) { return {type, Hex(hex)}; }

}  // namespace tlstest
