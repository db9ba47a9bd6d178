// MARS against the test server (tools/tdsserver): a protocol object logged in
// with MARS, its packets carried by the multiplexer in two sessions at once.
#include <gtest/gtest.h>

#include "TdsTestPeer.h"
#include "tds/TdsSMPProtocol.h"

namespace {

void PutLE(TBytes& b, size_t at, uint32_t v, int size) {
  for (int i = 0; i < size; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

TBytes Utf16(const std::string& s) {
  TBytes out;
  for (char c : s) out.insert(out.end(), {uint8_t(c), 0});
  return out;
}

// PRELOGIN asking for MARS, without encryption.
TBytes Prelogin() {
  TBytes p = {0x00, 0, 16, 0, 6,  // VERSION at 16
              0x01, 0, 22, 0, 1,  // ENCRYPTION at 22: not supported
              0x04, 0, 23, 0, 1,  // MARS at 23: on
              0xFF, 0, 0, 0, 0, 0, 0, 2, 1};
  return p;
}

// LOGIN7 of TDS 7.4 for the server's default login.
TBytes Login7() {
  const size_t fixed = 94;
  TBytes p(fixed, 0);
  PutLE(p, 4, 0x74000004, 4);
  PutLE(p, 8, 4096, 4);
  p[24] = 0xE0;
  p[25] = 0x03;
  PutLE(p, 32, 0x0409, 4);
  TBytes password = Utf16("Test-Passw0rd");
  for (uint8_t& b : password) b = uint8_t(((b & 0x0F) << 4 | b >> 4) ^ 0xA5);
  const std::pair<size_t, TBytes> fields[] = {{36, Utf16("client")}, {40, Utf16("test")}, {44, password},
                                              {48, Utf16("smp-test")}};
  for (const auto& [at, text] : fields) {
    PutLE(p, at, uint32_t(p.size()), 2);
    PutLE(p, at + 2, uint32_t(text.size() / 2), 2);
    p.insert(p.end(), text.begin(), text.end());
  }
  for (size_t at : {52u, 56u, 60u, 64u, 68u, 78u, 82u, 86u}) PutLE(p, at, uint32_t(p.size()), 2);
  PutLE(p, 0, uint32_t(p.size()), 4);
  return p;
}

// A SQL batch with the ALL_HEADERS block of TDS 7.2 on.
TBytes SqlBatch(const std::string& sql) {
  TBytes p(22, 0);
  PutLE(p, 0, 22, 4);
  PutLE(p, 4, 18, 4);
  PutLE(p, 8, 2, 2);
  PutLE(p, 18, 1, 4);
  TBytes text = Utf16(sql);
  p.insert(p.end(), text.begin(), text.end());
  return p;
}

void SendMessage(TTDSProtocol& p, uint8_t type, const TBytes& payload, int sid = -1) {
  TTDSPacketWriter w;
  w.Skip(8);
  w.WriteBytes(payload.data(), int64_t(payload.size()));
  p.WriteMessage(type, 0, w, sid);
}

TBytes ReadMessage(TTDSProtocol& p, int sid = -1) {
  TBytes out;
  for (bool eom = false; !eom;) {
    uint8_t type;
    int length;
    p.ReadPacketHeader(type, length, eom, sid);
    size_t at = out.size();
    out.resize(at + size_t(length));
    if (length > 0) p.ReadPacketData(out.data() + at, length, eom, sid);
  }
  return out;
}

bool Contains(const TBytes& haystack, const TBytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

bool HasText(const TBytes& response, const std::string& text) {
  return Contains(response, TBytes(text.begin(), text.end())) || Contains(response, Utf16(text));
}

}  // namespace

// Six batches queued in each of two sessions before any answer is read: the
// answers of one session wait in its buffers (and beyond the window, at the
// server) while the other session's are read; then the first session's.
TEST(TSmpMultiplexerServer, TwoInterleavedMarsSessions) {
  TTdsTestServer server;
  ASSERT_GT(server.Port(), 0) << server.Log();
  TTestProtocol p;
  p.ConnectTo(server.Port());
  SendMessage(p, TDS_PRELOGIN, Prelogin());
  ReadMessage(p);
  SendMessage(p, TDS_LOGIN7, Login7());
  ASSERT_TRUE(Contains(ReadMessage(p), {0xAD})) << "no LOGINACK";
  p.SetLoginComplete(true);

  auto mux = std::make_unique<TSmpMultiplexer>(
      [&p](const uint8_t* b, int o, int n) { return p.WriteTransport(b, o, n); },
      [&p](uint8_t* b, int o, int n) { return p.ReadTransport(b, o, n); });
  mux->SetPacketSize(p.PacketSize());
  TSmpMultiplexer& smp = *mux;
  p.SetSmpMultiplexer(std::move(mux));
  int a = smp.OpenSession(), b = smp.OpenSession();
  auto sql = [](const char* name, int i) { return std::string("SELECT '") + name + std::to_string(i) + "'"; };
  for (int i = 0; i < 6; ++i) {
    SendMessage(p, TDS_SQL_BATCH, SqlBatch(sql("alpha", i)), a);
    SendMessage(p, TDS_SQL_BATCH, SqlBatch(sql("beta", i)), b);
  }
  for (int i = 0; i < 6; ++i) {
    TBytes r = ReadMessage(p, b);
    EXPECT_TRUE(HasText(r, "beta" + std::to_string(i))) << i;
    EXPECT_FALSE(HasText(r, "alpha")) << i;
  }
  for (int i = 0; i < 6; ++i) {
    TBytes r = ReadMessage(p, a);
    EXPECT_TRUE(HasText(r, "alpha" + std::to_string(i))) << i;
    EXPECT_FALSE(HasText(r, "beta")) << i;
  }
  // A session closed and its id opened again still works.
  smp.CloseSession(a);
  SendMessage(p, TDS_SQL_BATCH, SqlBatch("SELECT 'after'"), b);
  EXPECT_TRUE(HasText(ReadMessage(p, b), "after"));
  EXPECT_EQ(smp.OpenSession(), a);
  SendMessage(p, TDS_SQL_BATCH, SqlBatch("SELECT 'reopened'"), a);
  EXPECT_TRUE(HasText(ReadMessage(p, a), "reopened"));
  smp.CloseAllSessions();
}
