// PRELOGIN and LOGIN7 as bytes: what the client builds is read back by the test
// server's own parsers (tools/tdsserver, python) and by tshark's TDS dissector; the
// PRELOGIN reply parser refuses options that point outside the message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "../tds/TdsTestServer.h"
#include "base/KXEncoding.h"
#include "sqlserver/Tds7Consts.h"
#include "sqlserver/Tds7Protocol.h"
#include "../PeerTestUtil.h"

namespace {

// Takes two digits at a time: "0f00" gives 0x0f, 0x00. An empty string gives no bytes, and an odd
// last digit is dropped.
TBytes FromHex(const std::string& hex) {
  TBytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

// The payload a writer holds (no packet header was reserved).
TBytes Payload(TTDSPacketWriter& w) { return TBytes(w.GetData(), w.GetData() + w.Size()); }

// Runs python3 with the test server's modules importable; the payload is in hex in argv[1].
std::string Python(const std::string& code, const TBytes& payload) {
  // The process id keeps test processes running side by side apart. Calls within one process reuse
  // the same path, so they must not overlap.
  const std::string path = "/tmp/kvor-login-" + std::to_string(getpid()) + ".py";
  // The stream is a temporary that closes at the end of this statement, so the script is complete
  // on disk before python3 starts.
  std::ofstream(path) << "import sys, json\nsys.path.insert(0, '" << KVOR_SOURCE_DIR << "/tools/tdsserver')\n"
                      << "payload = bytes.fromhex(sys.argv[1])\n"
                      << code;
  // Standard error is merged in, so a Python traceback shows up in the failed comparison instead
  // of being lost.
  std::string out = RunCommand("python3 " + path + " " + Hex(payload) + " 2>&1");
  std::remove(path.c_str());
  return out;
}

TEST(TTDS7Prelogin, RequestBytesAndServerParse) {
  struct TCase {
    uint32_t Version;
    bool Encrypt;
    String Instance;
    bool Mars;
    const char* Bytes;    // the whole payload
    const char* Options;  // as the server reads them
  };
  // Each table entry is a token byte, a big-endian offset and a big-endian length, five bytes in
  // all, and ff ends the table. Offsets count from the start of the payload. In the 7.1 row the
  // instance starts at 0x1c (28) and takes 10 characters and a 0, 0x0b bytes, so the next option
  // starts at 39, 0x27.
  const TCase cases[] = {
      // 7.4: five options, data from 26; MARS on; empty instance gives the 0 byte alone.
      {TDS7Version74, false, u"", true,
       "00001a0006" "0100200001" "0200210001" "0300220004" "0400260001" "ff"
       "090000000000" "00" "00" "00000000" "01",
       "0:090000000000 1:00 2:00 3:00000000 4:01"},
      // 7.1: no MARS option, data from 21, the 8.0 client version; the instance and its 0.
      {TDS7Version71, true, u"SQLEXPRESS", false,
       "0000150006" "01001b0001" "02001c000b" "0300270004" "ff"
       "080001550000" "01" "53514c45585052455353" "00" "00000000",
       "0:080001550000 1:01 2:53514c4558505245535300 3:00000000"},
  };
  for (const TCase& c : cases) {
    TTDSPacketWriter w;
    Tds7WritePrelogin(w, c.Version, c.Encrypt, c.Instance, c.Mars);
    // The exact bytes pin the layout, while the parse below checks that an independent reader
    // finds the same values through the offsets.
    EXPECT_EQ(Hex(Payload(w)), c.Bytes);
    // The server's parser checks every offset and length.
    EXPECT_EQ(Python("from prelogin import parse_options\n"
                     "print(' '.join(f'{k}:{v.hex()}' for k, v in parse_options(payload).items()))\n",
                     Payload(w)),
              c.Options);
  }
}

TEST(TTDS7Prelogin, InstanceLengthIsItsByteCount) {
  const int saved = DefaultAnsiCodePage();
  // The instance name is written in the default ANSI code page, which is process-wide, so it is
  // changed only around the write and put back at once.
  SetDefaultAnsiCodePage(932);
  TTDSPacketWriter w;
  Tds7WritePrelogin(w, TDS7Version74, false, u"\u30C6\u30B9\u30C8", false);  // three double-byte characters
  SetDefaultAnsiCodePage(saved);
  const TBytes p = Payload(w);
  // The instance is the third entry, at bytes 10 to 14: token, offset in 11 and 12, length in 13
  // and 14. A length counted in characters would give 4 here.
  EXPECT_EQ(p[13] << 8 | p[14], 7);  // 6 bytes and the 0
  EXPECT_EQ(Python("from prelogin import parse_options\nprint(parse_options(payload)[2].rstrip(b'\\0').decode('cp932'))\n", p),
            "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88");
}

TEST(TTDS7Prelogin, ReplyOptions) {
  struct TCase {
    const char* Reply;
    TTDS7EncryptionAnswer Encryption;
    bool Mismatch;
  };
  // In the first rows the table takes 5 + 5 + 1 = 11 bytes, so the version data is at 0x0b and the
  // encryption byte at 11 + 6 = 17, 0x11. Without a usable encryption option the answer stays
  // eaNone. In the token 6 row a value of 1 does follow, but the scan has stopped before it.
  const TCase cases[] = {
      {"00000b0006" "0100110001" "ff" "0f0007d00000" "00", eaLoginOnly, false},
      {"00000b0006" "0100110001" "ff" "0f0007d00000" "01", eaOn, false},
      {"00000b0006" "0100110001" "ff" "0f0007d00000" "02", eaNone, false},
      {"00000b0006" "0100110001" "ff" "0f0007d00000" "03", eaOn, false},  // required
      {"00000b0006" "0100110001" "ff" "0f0007d00000" "04", eaNone, false},  // unknown: unchanged
      {"0000060006" "ff" "0f0007d00000", eaNone, false},                    // no ENCRYPTION
      {"0100000000" "01000b0001" "ff" "01", eaOn, false},                   // length 0 passed over
      {"06000b0001" "01000c0001" "ff" "0001", eaNone, false},               // token 6 ends the scan
      {"0200060001" "ff" "01", eaNone, true},                               // instance mismatch
      {"0200060001" "ff" "00", eaNone, false},
      {"", eaNone, false},
  };
  for (const TCase& c : cases) {
    // The empty row hands the parser a length of 0 with a pointer that may be null, so the length
    // has to be tested before any byte is read.
    const TBytes reply = FromHex(c.Reply);
    const TTDS7PreloginReply r = Tds7ReadPreloginReply(reply.data(), reply.size());
    EXPECT_EQ(r.Encryption, c.Encryption) << c.Reply;
    EXPECT_EQ(r.InstanceMismatch, c.Mismatch) << c.Reply;
  }
}

TEST(TTDS7Prelogin, ReplyPointingOutsideIsRefused) {
  // The first reply is 7 bytes long, and its option at offset 6 with length 2 would end at 8. The
  // last two replies hold 2 and 4 bytes of a five-byte table entry.
  const char* cases[] = {
      "0100060002" "ff" "01",    // data runs one byte past the end
      "01ffff0001" "ff" "01",    // offset far beyond
      "0000",                    // table entry cut short
      "01000600",                // likewise
  };
  for (const char* c : cases) {
    const TBytes reply = FromHex(c);
    try {
      Tds7ReadPreloginReply(reply.data(), reply.size());
      ADD_FAILURE() << c;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Invalid PRELOGIN response") << c;
    }
  }
}

// Every text differs from the others, so a value written to the wrong field shows up in the
// comparison. The password ends in two non-ASCII characters, and the high byte of the euro sign is
// not zero, which tests both bytes of a UTF-16 unit.
TTDS7Login7 FullLogin() {
  TTDS7Login7 l;
  l.TdsVersion = TDS7Version74;
  l.PacketSize = 8192;
  l.ReadOnlyIntent = true;
  l.HostName = u"client-pc";
  l.UserName = u"test";
  l.Password = u"Test-Passw0rd\u00e9\u20ac";
  l.AppName = u"kvor";
  l.ServerName = u"db1\\INST";
  l.ClientInterfaceName = u"ODBC";
  l.Language = u"us_english";
  l.Database = u"testdb";
  l.NewPassword = u"N3w-Pass";
  return l;
}

TBytes Login7Bytes(const TTDS7Login7& l) {
  TTDSPacketWriter w;
  Tds7WriteLogin7(w, l);
  return Payload(w);
}

// The server's LOGIN7 parser, every offset and length checked.
std::string ServerLogin7(const TBytes& payload) {
  // The fields are printed as one JSON list in a fixed order, which the expected strings must
  // follow. With ensure_ascii off the password's last two characters stay as UTF-8, as in the C++
  // literals.
  return Python(
      "from login7 import parse_login7\nl = parse_login7(payload)\n"
      "print(json.dumps([hex(l.tds_version), l.packet_size, hex(l.client_prog_ver), l.option_flags1,"
      " l.option_flags2, l.type_flags, l.option_flags3, l.host, l.user, l.password, l.app, l.server,"
      " l.library, l.language, l.database, l.new_password, l.change_password, l.read_only],"
      " ensure_ascii=False))\n",
      payload);
}

TEST(TTDS7Login7, ServerReadsEveryField) {
  struct TCase {
    uint32_t Version;
    const char* Expected;
  };
  // The four numbers after the client version are the flag bytes. The third, 32 at 7.4, carries
  // the read-only intent, and the fourth, 1 from 7.2 on, says that a new password follows; the
  // last two booleans repeat both as the server understood them.
  const TCase cases[] = {
      {TDS7Version74,
       R"(["0x74000004", 8192, "0x683f2f8", 224, 3, 32, 1, "client-pc", "test", "Test-Passw0rdé€", "kvor", "db1\\INST", )"
       R"("ODBC", "us_english", "testdb", "N3w-Pass", true, true])"},
      // 7.3: no read-only intent.
      {TDS7Version73A,
       R"(["0x730a0003", 8192, "0x683f2f8", 224, 3, 0, 1, "client-pc", "test", "Test-Passw0rdé€", "kvor", "db1\\INST", )"
       R"("ODBC", "us_english", "testdb", "N3w-Pass", true, false])"},
      // 7.1: no ChangePassword field and no fChangePassword.
      {TDS7Version71,
       R"(["0x71000001", 8192, "0x683f2f8", 224, 3, 0, 0, "client-pc", "test", "Test-Passw0rdé€", "kvor", "db1\\INST", )"
       R"("ODBC", "us_english", "testdb", "", false, false])"},
  };
  for (const TCase& c : cases) {
    // The same full record is used for each version, so fields missing at 7.3 and 7.1 were left
    // out by the writer, not by the test.
    TTDS7Login7 l = FullLogin();
    l.TdsVersion = c.Version;
    EXPECT_EQ(ServerLogin7(Login7Bytes(l)), c.Expected) << std::hex << c.Version;
  }
}

TEST(TTDS7Login7, FixedPartAndOffsets) {
  const TBytes empty = Login7Bytes(TTDS7Login7{});
  // The size is 36 bytes of fixed fields, nine offset and length pairs (36), the client id (6),
  // three more pairs (12) and the long SSPI length (4): 94. With no text to store, each offset
  // points at the end of the record.
  ASSERT_EQ(empty.size(), 94u);
  EXPECT_EQ(Hex(empty), "5e000000" "04000074" "00100000" "f8f28306" "00000000" "00000000" "e0030000" "00000000"
                        "00000000"
                        // HostName .. Database: ib 94, cch 0
                        "5e000000" "5e000000" "5e000000" "5e000000" "5e000000" "5e000000" "5e000000" "5e000000"
                        "5e000000"
                        "000000000000"                                  // ClientID
                        "5e000000" "5e000000" "5e000000" "00000000");  // SSPI, AtchDBFile, ChangePassword, SSPILong
  // The password's bytes: nibbles swapped, then XOR 0xA5; the new password likewise.
  TTDS7Login7 l;
  // Two characters, four bytes: the length in the table counts UTF-16 units, while the offset of
  // the next text moves on by bytes.
  l.Password = u"a\u20ac";
  l.NewPassword = u"b";
  const TBytes b = Login7Bytes(l);
  // Password is the third pair, at 36 + 2 * 4 = 44: offset 0x5e (94), length 2.
  EXPECT_EQ(Hex(TBytes(b.begin() + 44, b.begin() + 48)), "5e000200");
  // For 0x61 the swap gives 0x16, and 0x16 XOR 0xA5 is 0xb3; a zero byte becomes 0xa5.
  EXPECT_EQ(Hex(TBytes(b.begin() + 94, b.begin() + 98)), "b3a56fa7");  // 61 00 ac 20
  // The ChangePassword pair lies at 78 + 2 * 4 = 86. Its text follows the four password bytes, at
  // 94 + 4 = 98, 0x62.
  EXPECT_EQ(Hex(TBytes(b.begin() + 86, b.begin() + 90)), "62000100");
  EXPECT_EQ(Hex(TBytes(b.begin() + 98, b.end())), "83a5");
  // The flag bytes are at 24 to 27, and the last one is set because NewPassword is not empty.
  EXPECT_EQ(b[27], 0x01);  // fChangePassword
}

TEST(TTDS7Login7, TsharkDissectsIt) {
  if (RunCommand("command -v tshark text2pcap").empty()) KVOR_PEER_MISSING() << "tshark or text2pcap missing";
  TTDS7Login7 login = FullLogin();
  login.Password = u"Test-Passw0rd";  // the dissector undoes the rule on the low byte only
  const TBytes record = Login7Bytes(login);
  // The writer made no packet header, so one is built here: type 0x10 (LOGIN7), status 1 for the
  // last packet, then the big-endian length, which includes the 8 header bytes themselves.
  TBytes packet = {0x10, 0x01, uint8_t((record.size() + 8) >> 8), uint8_t(record.size() + 8), 0, 0, 1, 0};
  packet.insert(packet.end(), record.begin(), record.end());
  const std::string base = "/tmp/kvor-login7-" + std::to_string(getpid());
  {
    // The inner block closes the file before text2pcap reads it. Each line of the dump is a hex
    // offset followed by up to 16 bytes, the form text2pcap expects.
    std::ofstream dump(base + ".txt");
    for (size_t i = 0; i < packet.size(); i += 16) {
      char line[24];
      std::snprintf(line, sizeof line, "%06zx", i);
      dump << line;
      for (size_t j = i; j < std::min(packet.size(), i + 16); ++j) {
        std::snprintf(line, sizeof line, " %02x", packet[j]);
        dump << line;
      }
      dump << "\n";
    }
  }
  // text2pcap puts made-up TCP headers in front with ports 50000 and 1433, and -d has tshark
  // decode port 1433 as TDS. The && skips tshark if the conversion failed, and the rm after the
  // semicolon runs either way.
  const std::string out = RunCommand("text2pcap -q -T 50000,1433 " + base + ".txt " + base + ".pcap >/dev/null 2>&1 && " +
                              "tshark -r " + base + ".pcap -d tcp.port==1433,tds -T fields -E separator='|' " +
                              "-e tds.7login.total_len -e tds.7login.version -e tds.7login.packet_size "
                              "-e tds.7login.client_version -e tds.7login.option_flags1 -e tds.7login.option_flags2 "
                              "-e tds.7login.sql_type_flags -e tds.7login.clientname -e tds.7login.username "
                              "-e tds.7login.password -e tds.7login.appname -e tds.7login.servername "
                              "-e tds.7login.libraryname -e tds.7login.locale -e tds.7login.databasename "
                              "2>/dev/null; rm -f " + base + ".txt " + base + ".pcap");
  // The client version reads 4176642822, which is 0xf8f28306: the dissector takes the bytes f8 f2
  // 83 06 in big-endian order, whereas the server's parser reads the same bytes as 0x683f2f8.
  EXPECT_EQ(out, std::to_string(record.size()) +
                     "|0x74000004|8192|4176642822|0xe0|0x03|0x20|client-pc|test|Test-Passw0rd|"
                     "kvor|db1\\INST|ODBC|us_english|testdb");
}

TEST(TTDS7Login7, FieldLengthLimits) {
  struct TCase {
    // A pointer to member lets one loop fill a different field for each row.
    String TTDS7Login7::*Field;
    const char16_t* Message;  // for 129 characters of "x"
  };
  const String x129(129, u'x');
  const TCase cases[] = {
      {&TTDS7Login7::UserName, u"UserName %s length exceeds maxlength %d"},
      {&TTDS7Login7::Password, u"Password length exceeds maxlength 128"},
      {&TTDS7Login7::AppName, u"AppName %s length exceeds maxlength %d"},
      {&TTDS7Login7::ServerName, u"ServerName %s length exceeds maxlength %d"},
      {&TTDS7Login7::ClientInterfaceName, u"CltIntName %s length exceeds maxlength %d"},
      {&TTDS7Login7::Language, u"Language %s length exceeds maxlength %d"},
      {&TTDS7Login7::Database, u"Database %s length exceeds maxlength %d"},
      {&TTDS7Login7::HostName, u"HostName %s length exceeds maxlength %d"},
      {&TTDS7Login7::NewPassword, u"ChangePassword length exceeds maxlength 128"},
  };
  for (const TCase& c : cases) {
    TTDS7Login7 l;
    // The record is new for each row, so just the field under test is long. 128 characters must
    // pass and 129 must fail, which fixes the limit on both sides.
    l.*c.Field = String(128, u'x');
    EXPECT_NO_THROW(Tds7CheckLogin7(l));
    l.*c.Field = x129;
    try {
      Tds7CheckLogin7(l);
      ADD_FAILURE() << StringToUtf8(c.Message);
    } catch (const Exception& e) {
      // The two password messages have no %s, so they are compared as they stand and the
      // password's text does not appear in the error. The others are filled with the rejected
      // value and the limit, 128.
      const String expected = String(c.Message).find(u"%s") == String::npos ? String(c.Message)
                                                                                : Format(c.Message, {x129, 128});
      EXPECT_EQ(e.Message(), expected);
    }
  }
  // Below 7.2 the new password is not sent, so not checked.
  TTDS7Login7 old;
  old.TdsVersion = TDS7Version71;
  old.NewPassword = x129;
  EXPECT_NO_THROW(Tds7CheckLogin7(old));
}

TEST(TTDS7Certificate, HostNameRule) {
  struct TCase {
    const char16_t* Host;
    const char16_t* Name;
    bool Match;
  };
  // Case is ignored. A * counts only as the whole leftmost label, stands for exactly one label,
  // and needs at least two labels after it, so *.example.com can match but *.com cannot. Empty
  // names and names with an empty label fail even against themselves, and a trailing dot is not
  // ignored.
  const TCase cases[] = {
      {u"db1.example.com", u"db1.example.com", true},
      {u"DB1.Example.COM", u"db1.example.com", true},
      {u"db1.example.com", u"*.example.com", true},
      {u"db1.example.com", u"*.EXAMPLE.com", true},
      {u"a.db1.example.com", u"*.example.com", false},  // one label only
      {u"example.com", u"*.example.com", false},
      {u"db1.example.com", u"db*.example.com", false},  // partial-label wildcard
      {u"db1.example.com", u"db1.*.com", false},        // not the leftmost label
      {u"db1", u"*", false},
      {u"example.com", u"*.com", false},     // a wildcard over a whole registered name
      {u"db1.example", u"*.example", false},
      {u"10.0.0.1", u"*.0.0.1", false},      // no wildcard for an address
      {u"10.0.0.1", u"10.0.0.1", true},
      {u"10.0.0.1", u"10.0.0.2", false},
      {u"fe80::1", u"FE80::1", true},
      {u"db1.example.com", u"db1.example.com.", false},
      {u"db1.example.com", u"db2.example.com", false},
      {u"", u"", false},
      {u"db1..com", u"db1..com", false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(Tds7HostNameMatches(c.Host, c.Name), c.Match) << StringToUtf8(c.Host) << " " << StringToUtf8(c.Name);
}

// Holds the three name lists in memory, so the matching rules can be tested without a real
// certificate or a TLS connection. The address list may be left out, as the tests for DNS names
// do.
class TTestCertificate : public TTds7TlsCertificate {
 public:
  TTestCertificate(std::vector<String> dns, std::vector<String> cn, std::vector<TBytes> ip = {})
      : dns_(std::move(dns)), cn_(std::move(cn)), ip_(std::move(ip)) {}
  std::vector<String> DnsNames() const override { return dns_; }
  std::vector<String> CommonNames() const override { return cn_; }
  std::vector<TBytes> IPAddresses() const override { return ip_; }

 private:
  std::vector<String> dns_, cn_;
  std::vector<TBytes> ip_;
};

TEST(TTDS7Certificate, AlternativeNamesBeforeCommonName) {
  // The match is the second DNS entry, so the search must go on past a first one that differs.
  EXPECT_TRUE(Tds7CertificateMatchesHost(TTestCertificate({u"x.test", u"db.test"}, {u"other"}), u"db.test"));
  // With DNS names present the common name is not consulted.
  EXPECT_FALSE(Tds7CertificateMatchesHost(TTestCertificate({u"x.test"}, {u"db.test"}), u"db.test"));
  // With no DNS entry the common name decides; with neither, as in the next line, nothing matches.
  EXPECT_TRUE(Tds7CertificateMatchesHost(TTestCertificate({}, {u"db.test"}), u"db.test"));
  EXPECT_FALSE(Tds7CertificateMatchesHost(TTestCertificate({}, {}), u"db.test"));
}

// An address literal is checked only against the IP address entries, octet for octet.
TEST(TTDS7Certificate, AddressHostsMatchOnlyAddressEntries) {
  const TBytes v4 = {10, 0, 0, 1};
  const TBytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct TCase {
    const char16_t* Host;
    std::vector<String> Dns, Cn;
    std::vector<TBytes> Ip;
    bool Match;
  };
  const TCase cases[] = {
      {u"10.0.0.1", {u"db.test"}, {}, {v6, v4}, true},
      {u"2001:db8::1", {}, {}, {v4, v6}, true},
      {u"2001:DB8:0:0:0:0:0:1", {}, {}, {v6}, true},
      {u"10.0.0.2", {}, {}, {v4}, false},
      {u"::ffff:10.0.0.1", {}, {}, {v4}, false},  // a mapped address is another address
      {u"10.0.0.1", {u"10.0.0.1"}, {}, {}, false},  // never a DNS name
      {u"10.0.0.1", {u"*.0.0.1"}, {}, {}, false},
      {u"10.0.0.1", {}, {u"10.0.0.1"}, {}, false},  // never the common name
      {u"db.test", {}, {u"db.test"}, {v4}, true},   // a DNS host keeps its rules
  };
  for (const TCase& c : cases)
    EXPECT_EQ(Tds7CertificateMatchesHost(TTestCertificate(c.Dns, c.Cn, c.Ip), c.Host), c.Match)
        << StringToUtf8(c.Host);
}

TEST(TTDS7ClientLocale, LcidAndDefaultCodePage) {
  // Both an empty locale and an unknown one give 0x0409, US English; the encoding after the dot
  // does not prevent a match.
  EXPECT_EQ(Tds7ClientLcid(u""), 0x0409u);
  EXPECT_EQ(Tds7ClientLcid(u"de_DE.UTF-8"), 0x0407u);
  EXPECT_EQ(Tds7ClientLcid(u"zz_ZZ"), 0x0409u);
  // Module start set the default ANSI code page from the client locale of this process.
  const char* env = std::getenv("LC_ADDRESS");
  // An unset variable is treated as an empty locale, so the expected value is worked out the same
  // way on any machine.
  const uint32_t lcid = Tds7ClientLcid(env ? Utf8ToString(env) : String());
  EXPECT_EQ(Tds7ClientLocaleId(), lcid);
  const int cp = Tds7LcidCodePage(lcid);
  // A locale without an ANSI code page gives 0, and 1252 is used then. The check relies on earlier
  // tests in this process having put the default code page back.
  EXPECT_EQ(DefaultAnsiCodePage(), cp ? cp : 1252);
}

}  // namespace
