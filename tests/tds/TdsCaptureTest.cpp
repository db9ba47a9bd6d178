#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "TdsTestPeer.h"

namespace {

const std::string kCaptures = std::string(KVOR_SHARED_DIR) + "/captures/real-server/";

TBytes FromHex(const std::string& hex) {
  TBytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

// The socket reads of one direction of a capture, in order.
std::vector<TBytes> Reads(const std::string& file, const std::string& dir) {
  std::vector<TBytes> out;
  std::ifstream in(kCaptures + file);
  const std::string tag = "\"dir\": \"" + dir + "\", \"hex\": \"";
  for (std::string s; std::getline(in, s);) {
    const size_t at = s.find(tag);
    if (at == std::string::npos) continue;
    const size_t start = at + tag.size();
    out.push_back(FromHex(s.substr(start, s.find('"', start) - start)));
  }
  return out;
}

}  // namespace

// The byte streams that tedious and a real server sent are replayed read by
// read (the FreeTDS captures log in over TLS, so their streams are not plain TDS); each message the reader reassembles must equal
// python's cut of the same stream into packets.
TEST(TTDSCaptureReplay, MessagesOfRealClientsAndServersReassemble) {
  for (const char* file : {"large-result.jsonl", "rpc-executesql.jsonl", "select-types.jsonl", "multiple-results.jsonl"})
    for (const char* dir : {"c2s", "s2c"}) {
      const std::vector<TBytes> reads = Reads(file, dir);
      ASSERT_FALSE(reads.empty()) << file;
      const std::string py =
          "import json,sys\n"
          "b=b''.join(bytes.fromhex(l['hex']) for l in map(json.loads,open(sys.argv[1])) if l['dir']==sys.argv[2])\n"
          "i=0;m=b''\n"
          "while i<len(b):\n"
          " n=int.from_bytes(b[i+2:i+4],'big');m+=b[i+8:i+n]\n"
          " if b[i+1]&1: print(m.hex());m=b''\n"
          " i+=n\n";
      const std::string script = "/tmp/kvor_tds_cut_" + std::to_string(getpid()) + ".py";
      std::ofstream(script) << py;
      std::stringstream expected(RunCommand("python3 " + script + " " + kCaptures + file + " " + dir));
      std::remove(script.c_str());

      TLoopbackPeer peer([&](TKXVioTcp& conn) {
        for (const TBytes& r : reads) TLoopbackPeer::Send(conn, r);
        TLoopbackPeer::ReadAll(conn);
      });
      TTestProtocol p;
      p.SetPacketSize(TDSMaxPacketSize);
      p.ConnectTo(peer.Port());
      TTestContext ctx(&p);
      int messages = 0;
      for (std::string hex; std::getline(expected, hex); ++messages) {
        ctx.ExpectResponse();
        ctx.Reader().ReadRemaining();
        TBytes got(size_t(ctx.Reader().GetReceivedSize()));
        if (!got.empty()) ctx.Reader().ReadBuffer(got.data(), int64_t(got.size()));
        ASSERT_EQ(got, FromHex(hex)) << file << " " << dir << " message " << messages;
      }
      EXPECT_GT(messages, 1) << file << " " << dir;
      p.Disconnect();
    }
}
