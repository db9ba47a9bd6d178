// Loopback peers and small stand-ins shared by the packet tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <memory>
#include <thread>

#include "TdsTestServer.h"
#include "base/KXSockets.h"
#include "tds/TdsClasses.h"
#include "tds/TdsNet.h"
#include "tds/TdsProtocol.h"

// One TDS packet: header (big-endian length, packet id) and payload.
inline TBytes MakePacket(uint8_t type, uint8_t status, const TBytes& payload, uint8_t id = 1) {
  const size_t total = payload.size() + 8;
  TBytes p{type, status, uint8_t(total >> 8), uint8_t(total), 0, 0, id, 0};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// A message cut into packets of at most packetSize bytes.
inline TBytes MakeMessage(const TBytes& payload, int packetSize, uint8_t type = 4) {
  TBytes out;
  size_t pos = 0;
  uint8_t id = 1;
  do {
    const size_t chunk = std::min(payload.size() - pos, size_t(packetSize - 8));
    const bool last = pos + chunk == payload.size();
    TBytes part(payload.begin() + long(pos), payload.begin() + long(pos + chunk));
    TBytes packet = MakePacket(type, last ? 1 : 0, part, id++);
    out.insert(out.end(), packet.begin(), packet.end());
    pos += chunk;
  } while (pos < payload.size());
  return out;
}

inline TBytes PatternBytes(size_t n, unsigned seed = 1) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return b;
}

// A server on 127.0.0.1 that accepts one connection and runs Script on it in its
// own thread; the script's failures are reported when the peer is joined.
class TLoopbackPeer {
 public:
  using TScript = std::function<void(TKXVioTcp& conn)>;

  explicit TLoopbackPeer(TScript script) : listener_(u"", u"127.0.0.1", 0, ivIPv4) {
    listener_.SetReceiveTimeout(20);
    listener_.Bind();
    listener_.Listen(1);
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        conn_ = listener_.Accept();
        script(*conn_);
      } catch (const std::exception& e) {
        error_ = e.what();
      }
    });
  }
  ~TLoopbackPeer() { Join(); }

  int Port() const { return listener_.LocalPort(); }
  // Waits for the script; a failure inside it fails the test.
  void Join() {
    if (thread_.joinable()) thread_.join();
    EXPECT_EQ(error_, "") << "peer failed";
  }
  void Close() {
    if (conn_) conn_->Close();
  }

  // Reads until the client closes or count bytes have come.
  static TBytes ReadAll(TKXVioTcp& conn, size_t count = SIZE_MAX) {
    TBytes got;
    uint8_t buf[65536];
    while (got.size() < count) {
      int n = conn.Read(buf, 0, int(std::min(sizeof buf, count - got.size())));
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }
  static void Send(TKXVioTcp& conn, const TBytes& bytes) {
    ASSERT_EQ(conn.Write(bytes.data(), 0, int(bytes.size())), int(bytes.size()));
  }

 private:
  TKXVioTcp listener_;
  std::unique_ptr<TKXVioTcp> conn_;
  std::thread thread_;
  std::string error_;
};

class TTestProtocol : public TTDSProtocol {
 public:
  ~TTestProtocol() override { Shutdown(); }
  bool SupportsAttention() override { return false; }

  // Connected to the peer on 127.0.0.1 with a 20-second receive time-out.
  void ConnectTo(int port) {
    CreateTransport(u"127.0.0.1", port, ivIPv4);
    SetConnectTimeout(10);
    SetReceiveTimeout(20);
    Connect(TTDSLoginInfo{}, false, [](int, const String&, TObject*) {},
            [](const std::vector<TTDSMessageInfo>&, TObject*) {}, nullptr);
  }
};

// The part of a command context that the packet reader uses.
class TTestContext : public TTDSReaderOwner {
 public:
  explicit TTestContext(TTDSProtocol* protocol) : protocol_(protocol), reader_(*this) {}

  void ReadPacketHeader(int& length, bool& endOfMessage) override {
    protocol_->ReadPacketHeader(lastType_, length, endOfMessage);
  }
  void ReadPacketData(uint8_t* dest, int count, bool endOfMessage) override {
    protocol_->ReadPacketData(dest, count, endOfMessage);
  }
  TTDSProtocol* Protocol() const override { return protocol_; }

  TTDSPacketReader& Reader() { return reader_; }
  // As after sending a request: the response has not arrived yet.
  void ExpectResponse() {
    reader_.StopBackground();
    SetLastPacket(false);
  }

 private:
  TTDSProtocol* protocol_;
  uint8_t lastType_ = 0;
  TTDSPacketReader reader_;
};

// A connector whose protocol is the test protocol, for the loopback peers.
class TTestConnector : public TTDSConnector {
 public:
  std::unique_ptr<TTDSProtocol> CreateProtocol() override { return std::make_unique<TTestProtocol>(); }
  TIPVersion GetIPVersion() override { return ivIPv4; }
  void InitConnectionSettings() override { LoginInfo().HostName = u"127.0.0.1"; }
  void SetDatabase(const String&) override {}

 protected:
  friend class TTDSConnector;
  using TTDSConnector::TTDSConnector;
};
