/*
 * Builds TDS requests in memory and checks them in two ways: short or delicate parts byte for
 * byte, whole messages through tshark, which reads them independently of the writer. A request
 * call fills the fixture's packet writer and returns the packet type; Message then turns the
 * writer's contents into a hex packet and Decode hands such packets to tshark. Parameters live in
 * two lists, the references and their values, which the request object reads through a pointer and
 * callbacks. The protocol version is a setting of the request object and stays in force until a
 * test changes it.
 */
#include "sqlserver/Tds7Requests.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "../tds/TdsTestServer.h"
#include "base/KXDataTypes.h"
#include "rtl/RtlException.h"
#include "sqlserver/Tds7Consts.h"
#include "sqlserver/Tds7Values.h"
#include "tds/TdsConsts.h"

namespace {

// The writer's contents as one TDS message with its header filled in, as hex.
std::string Message(TTDSPacketWriter& w, uint8_t type) {
  // The writer's contents already begin with room for the 8-byte packet header, so the header is
  // patched in place and nothing is shifted.
  TBytes b(w.GetData(), w.GetData() + w.Size());
  b[0] = type;
  // Status 1 marks the last packet of a message; without it a reader would wait for more packets.
  b[1] = 1;
  // The length is big-endian, unlike the little-endian payload, and counts the header too: 300
  // bytes give 01 2C. Two bytes limit such a message to 65535 bytes.
  b[2] = uint8_t(b.size() >> 8);
  b[3] = uint8_t(b.size());
  b[6] = 1;
  return Hex(b);
}

// What tshark's TDS dissector decodes of the messages: one line a message.
std::string Decode(const std::vector<std::string>& messages, const std::string& fields) {
  // The process id keeps test processes running side by side from overwriting each other's input.
  const std::string in = "/tmp/kvor_tds7req_" + std::to_string(getpid()) + ".hex";
  {
    // The inner block closes the stream, which flushes the file before the script reads it.
    std::ofstream f(in);
    for (const auto& m : messages) f << m << "\n";
  }
  // The field list goes into the command line unquoted on purpose of use: the shell splits it into
  // separate -e arguments.
  std::string out = Shell("python3 " KVOR_SOURCE_DIR "/tests/sqlserver/tds_pcap.py " + fields + " < " + in);
  std::remove(in.c_str());
  return out;
}

struct TRequestFixture : ::testing::Test {
  TTDS7PacketWriter w;
  // Bound to w, so w has to be declared first: members are constructed in the order of their
  // declaration.
  TTDS7Requests rq{w};
  TTDS7ValueCodec codec;
  std::vector<TTDSParamRef> refs;
  std::vector<Variant> values;

  void SetUp() override {
    // The request object gets a pointer to the list, not its contents, so references added later
    // in a test are seen by the next request.
    rq.ParamRefs = &refs;
    // at() makes a reference whose ParamIndex has no value fail with an exception instead of
    // reading past the list.
    rq.OnGetParamValue = [this](const TTDSParamRef& r) { return values.at(size_t(r.ParamIndex)); };
    // The value codec writes the values, as the command context joins them.
    rq.OnWriteParam = [this](TTDSPacketWriter& writer, const TTDSParamRef& r, const Variant& v) {
      codec.WriteParam(writer, r.TdsType, r.DataType, r.Size, r.Scale, false, v);
    };
  }
  // Adds a bound parameter with its value. The returned reference points into the vector, so it
  // may dangle after the next Ref call or push_back.
  TTDSParamRef& Ref(const String& name, uint8_t type, int dataType, const Variant& v, uint8_t dir = pdInput) {
    TTDSParamRef r;
    r.Name = name;
    r.TdsType = type;
    r.DataType = dataType;
    r.Direction = dir;
    r.IsBound = true;
    // Taken before the value is appended, so it is that value's position: 0 for the first
    // parameter, 1 for the second.
    r.ParamIndex = int(values.size());
    values.push_back(v);
    refs.push_back(r);
    return refs.back();
  }
};

}  // namespace

// Every request kind, decoded by tshark: values equal to the inputs, ALL_HEADERS of
// length 22 with the transaction descriptor and one outstanding request.
TEST_F(TRequestFixture, RequestsDecodeCleanlyInTshark) {
  // The eight bytes all differ, so a swapped byte order would show in the decoded number.
  rq.TransactionDescriptor = 0x1122334455667788ull;
  std::vector<std::string> m;
  // The request runs while the arguments are evaluated, and w is passed by reference, so Message
  // sees the finished contents.
  m.push_back(Message(w, rq.ExecuteBatch(u"SELECT 1")));
  // With a parameter the same call no longer yields a type 1 batch but a type 3 RPC to procedure
  // 10, whose parameters are the statement, the declaration "@p1 INT" and the value 42.
  Ref(u"p1", TDS_INTNTYPE, dtInt32, Variant(42));
  m.push_back(Message(w, rq.ExecuteBatch(u"SELECT @p1")));
  Ref(u"s", TDS7_NVARCHARTYPE, dtWideString, Variant(String(u"h\u00e9llo")));
  // The copy still has ParamIndex 0, the index of 42. Once it is unbound that value must not be
  // sent for it: the decoded line shows status 0x02 and a single 42.
  refs.push_back(refs[0]);
  refs.back().IsBound = false;  // an unbound input: the server's default
  refs.back().Name = u"d";
  m.push_back(Message(w, rq.ExecuteProcByName(u"dbo.myproc")));
  // Handle 0 goes first as an output parameter. The declaration gives @s as NVARCHAR(MAX) although
  // its value has five characters, because the text is for a prepared statement.
  m.push_back(Message(w, rq.ExecutePreparedRpc(TTDS7Requests::SpPrepare, 0, u"SELECT @p1")));
  // Handle 7 leads, followed by the parameter values; neither statement nor declaration is sent
  // again.
  m.push_back(Message(w, rq.ExecutePreparedRpc(TTDS7Requests::SpExecute, 7, u"")));
  // Only the handle goes out, although the three references are still in the list.
  m.push_back(Message(w, rq.ExecutePreparedRpc(TTDS7Requests::SpUnprepare, 7, u"")));
  // Semicolons separate the requested fields in the order of the -e options, and a bar separates
  // the values of a field that occurs several times in a message.
  EXPECT_EQ(Decode(m, "-e tds.type -e tds.all_headers.total_length -e tds.all_headers.header.trans_descr "
                      "-e tds.all_headers.header.request_cnt -e tds.query -e tds.rpc.name -e tds.rpc.proc_id "
                      "-e tds.rpc.parameter.name -e tds.rpc.parameter.status -e tds.type_info.type "
                      "-e tds.type_varbyte.data.int -e tds.type_varbyte.data.string"),
            // tshark leaves empty names out; the descriptor is 0x1122334455667788.
            "1;22;1234605616436508552;1;SELECT 1;;;;;;;\n"
            "3;22;1234605616436508552;1;;;10;;0x00|0x00|0x00;0xe7|0xe7|0x26;42;SELECT @p1|@p1 INT\n"
            "3;22;1234605616436508552;1;;dbo.myproc;;;0x00|0x00|0x02;0x26|0xe7|0x1f;42;h\u00e9llo\n"
            "3;22;1234605616436508552;1;;;11;ReservedParamName_StatementID;0x01|0x00|0x00|0x00;"
            "0x26|0xe7|0xe7|0x26;0|1;@p1 INT,@s NVARCHAR(MAX),@d INT|SELECT @p1\n"
            "3;22;1234605616436508552;1;;;12;;0x01|0x00|0x00|0x02;0x26|0x26|0xe7|0x1f;7|42;h\u00e9llo\n"
            "3;22;1234605616436508552;1;;;15;ReservedParamName_StatementID;0x01;0x26;7;\n");
}

// From TDS 7.2 on parameters go unnamed; on 7.1 with "@" names and no ALL_HEADERS.
TEST_F(TRequestFixture, ParameterNamesByVersion) {
  Ref(u"p1", TDS_INTNTYPE, dtInt32, Variant(1));
  // The statement and declaration parameters are unnamed under both versions and tshark skips
  // empty names, so on 7.1 just the value's "@p1" is left.
  for (auto [version, names] : {std::pair{0x74000004u, ""}, std::pair{0x71000001u, "@p1"}}) {
    rq.TdsVersion = version;
    EXPECT_EQ(Decode({Message(w, rq.ExecuteBatch(u"SELECT @p1"))}, "-e tds.rpc.parameter.name"),
              std::string(names) + "\n");
  }
}

// Declarations: a table of cases.
TEST_F(TRequestFixture, ParamDeclarations) {
  struct TCase {
    uint8_t type;
    int dataType, size, scale;
    Variant value;
    uint8_t dir;
    uint32_t version;
    const char16_t* expected;
    // Last and defaulted, so that rows for unprepared statements can leave it out.
    bool prepared = false;
  };
  const String big(5000, u'x');
  // A size of 0 means the length is taken from the value: "123.45" has five digits, two of them
  // decimals, and gives DECIMAL(5,2), while a null gives DECIMAL(8,2). For prepared text a given
  // size holds only if the present value fits: size 50 stays for "ab", but size 2 with "abc"
  // becomes MAX.
  const TCase cases[] = {
      {TDS_INTNTYPE, dtInt32, 0, 0, Variant(1), pdInput, 0x74000004, u"INT"},
      {TDS_INTNTYPE, dtInt64, 0, 0, Variant(1), pdOutput, 0x74000004, u"BIGINT OUTPUT"},
      {TDS7_NVARCHARTYPE, dtWideString, 0, 0, Variant(big), pdInput, 0x74000004, u"NVARCHAR(MAX)"},
      {TDS7_NVARCHARTYPE, dtWideString, 0, 0, Variant(big), pdInput, 0x71000001, u"NVARCHAR(4000)"},
      {TDS7_BIGVARCHRTYPE, dtString, 20, 0, Variant(AnsiString("")), pdInput, 0x74000004, u"VARCHAR(20)"},
      {TDS7_BIGVARCHRTYPE, dtString, 0, 0, Variant(AnsiString("")), pdInput, 0x71000001, u"VARCHAR(8000)"},
      {TDS7_BIGVARCHRTYPE, dtString, 0, 0, Null(), pdInput, 0x71000001, u"VARCHAR(1)"},
      {TDS_DECIMALNTYPE, dtFMTBCD, 0, 0, Null(), pdInput, 0x74000004, u"DECIMAL(8,2)"},
      {TDS_DECIMALNTYPE, dtFMTBCD, 0, 0, Variant(String(u"123.45")), pdInput, 0x74000004, u"DECIMAL(5,2)"},
      // An output parameter is declared for what comes back, not for its input.
      {TDS7_NVARCHARTYPE, dtWideString, 100, 0, Variant(String(u"ab")), pdInputOutput, 0x74000004,
       u"NVARCHAR(100) OUTPUT"},
      {TDS_DECIMALNTYPE, dtFMTBCD, 18, 4, Variant(String(u"1.5")), pdInputOutput, 0x74000004,
       u"DECIMAL(18,4) OUTPUT"},
      {TDS_DATETIME2NTYPE, dtSQLTimeStamp, 0, 3, Null(), pdInput, 0x74000004, u"DATETIME2(3)"},
      // Text of a prepared statement: later executes bring longer values, which the
      // server would cut to a length taken from the first one.
      {TDS7_NVARCHARTYPE, dtWideString, 0, 0, Variant(String(u"ab")), pdInput, 0x74000004, u"NVARCHAR(2)"},
      {TDS7_NVARCHARTYPE, dtWideString, 0, 0, Variant(String(u"ab")), pdInput, 0x74000004, u"NVARCHAR(MAX)", true},
      {TDS7_NVARCHARTYPE, dtWideString, 0, 0, Variant(String(u"ab")), pdInput, 0x71000001, u"NVARCHAR(4000)", true},
      {TDS7_NVARCHARTYPE, dtWideString, 50, 0, Variant(String(u"ab")), pdInput, 0x74000004, u"NVARCHAR(50)", true},
      {TDS7_NVARCHARTYPE, dtWideString, 2, 0, Variant(String(u"abc")), pdInput, 0x74000004, u"NVARCHAR(MAX)", true},
      {TDS7_BIGVARCHRTYPE, dtString, 0, 0, Variant(AnsiString("ab")), pdInput, 0x74000004, u"VARCHAR(MAX)", true},
      {TDS7_BIGVARCHRTYPE, dtString, 20, 0, Variant(AnsiString("ab")), pdInput, 0x74000004, u"VARCHAR(20)", true},
      {TDS7_NVARCHARTYPE, dtWideString, 100, 0, Variant(String(u"ab")), pdInputOutput, 0x74000004,
       u"NVARCHAR(100) OUTPUT", true},
  };
  for (const TCase& c : cases) {
    TTDSParamRef r;
    r.TdsType = c.type;
    r.DataType = c.dataType;
    r.Size = c.size;
    r.Scale = c.scale;
    r.Direction = c.dir;
    rq.TdsVersion = c.version;
    // The reference and value are passed in directly, so the fixture's lists play no part here.
    EXPECT_EQ(rq.GetParamDeclaration(r, c.value, c.prepared), c.expected) << StringToUtf8(c.expected);
  }
}

// A 5000-character NVARCHAR goes as PLP from TDS 7.2 on and fails on 7.1.
TEST_F(TRequestFixture, LongNVarCharIsPlpOrRefused) {
  const String big(5000, u'y');
  Ref(u"s", TDS7_NVARCHARTYPE, dtWideString, Variant(big));
  // Length 65535 announces PLP for the statement, the declaration and the value. The PLP lengths
  // are bytes, two per character: "SELECT @s" has 9 characters, "@s NVARCHAR(MAX)" 16 and the
  // value 5000, hence 18, 32 and 10000.
  EXPECT_EQ(Decode({Message(w, rq.ExecuteBatch(u"SELECT @s"))},
                   "-e tds.type_info.varlen -e tds.type_varbyte.plp_len"),
            "65535|65535|65535;18|32|10000\n");
  // Same parameter, older version: without PLP the limit applies, and the message counts
  // characters, not bytes.
  rq.TdsVersion = 0x71000001;
  try {
    rq.ExecuteBatch(u"SELECT @s");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"US_VARBYTE size 5000 exceeds max length 4000");
  }
}

// National text parameters byte for byte: the length announced (8000, or 0xFFFF for PLP),
// the collation, then the text with a 2-byte length or as PLP (one chunk and the
// terminator). PLP from TDS 7.2 on for a text over 4000 characters, an output (or
// undirected) parameter and an unnamed one (statement texts and declarations); before 7.2
// a text over 4000 characters is refused with nothing written, except the statement text,
// which goes as NTEXT. TDS 7.0 has no collation.
TEST_F(TRequestFixture, NationalTextBytes) {
  constexpr uint32_t v70 = TDS7Version70, v71 = TDS7Version71, v72 = TDS7Version72, v74 = TDS7Version74;
  const std::string coll = "0904d00034";
  // Takes the UTF-16 units as they lie in memory, which equals the wire order on a little-endian
  // host.
  auto wide = [](const String& s) {
    return Hex(TBytes(reinterpret_cast<const uint8_t*>(s.data()), reinterpret_cast<const uint8_t*>(s.data()) +
                                                                       2 * s.size()));
  };
  // Lowest byte first: le(8002, 4) gives 421f0000.
  auto le = [](uint64_t v, int bytes) {
    TBytes b;
    for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return Hex(b);
  };
  // The prefix counts bytes, not characters: "ab" gives 0400 61006200.
  auto us = [&](const String& s) { return le(2 * s.size(), 2) + wide(s); };
  // Total length in 8 bytes, then a chunk length in 4, the text and a zero chunk length as the
  // end. An empty text has no chunk, since a chunk of length 0 would itself be the terminator.
  auto plp = [&](const String& s) {
    return le(2 * s.size(), 8) + (s.empty() ? "" : le(2 * s.size(), 4) + wide(s)) + "00000000";
  };
  // The two long texts lie on either side of the 4000-character limit. The short one ends in a
  // surrogate pair, so its length must count UTF-16 units: 11 units, 22 bytes.
  const String s4000(4000, u'y'), s4001(4001, u'z'), hello(u"h\u00e9llo \u4e16\u754c \U0001F600");
  // Selects the writer method that a case goes through; the type, name and direction columns
  // matter only for Param.
  enum TWay { Param, NVarCharParam, NTextParam };
  struct TCase {
    const char* label;
    uint32_t version;
    TWay way;
    uint8_t type;
    const char16_t* name;
    uint8_t dir;
    Variant value;
    std::string expected;  // empty: refused
  };
  // Type byte, announced length, collation: 401f is 8000 in little-endian order, and ffff stands
  // in the same place for PLP.
  const std::string nvar = "e7401f" + coll, nvarPlp = "e7ffff" + coll;
  // Null and empty differ in both forms: a null is ffff or eight ff bytes, an empty text a zero
  // length. Cases through the two other methods begin with 0000, an empty name and a zero status,
  // which WriteParamValue does not write. The NTEXT rows carry 8002, the byte count of 4001
  // characters, twice: as announced and as actual length.
  const TCase cases[] = {
      {"named input", v74, Param, TDS7_NVARCHARTYPE, u"s", pdInput, Variant(hello), nvar + us(hello)},
      {"named input null", v74, Param, TDS7_NVARCHARTYPE, u"s", pdInput, Null(), nvar + "ffff"},
      {"named input empty", v74, Param, TDS7_NVARCHARTYPE, u"s", pdInput, Variant(String()), nvar + "0000"},
      {"named input 4000", v74, Param, TDS7_NVARCHARTYPE, u"s", pdInput, Variant(s4000), nvar + us(s4000)},
      {"named input 4001", v74, Param, TDS7_NVARCHARTYPE, u"s", pdInput, Variant(s4001), nvarPlp + plp(s4001)},
      {"nchar input", v74, Param, TDS7_NCHARTYPE, u"s", pdInput, Variant(hello), "ef401f" + coll + us(hello)},
      {"nchar output", v74, Param, TDS7_NCHARTYPE, u"s", pdOutput, Variant(hello), "efffff" + coll + plp(hello)},
      {"output", v74, Param, TDS7_NVARCHARTYPE, u"s", pdInputOutput, Variant(hello), nvarPlp + plp(hello)},
      {"output null", v74, Param, TDS7_NVARCHARTYPE, u"s", pdOutput, Null(), nvarPlp + "ffffffffffffffff"},
      {"output empty", v74, Param, TDS7_NVARCHARTYPE, u"s", pdOutput, Variant(String()), nvarPlp + plp(u"")},
      {"undirected", v74, Param, TDS7_NVARCHARTYPE, u"s", pdUnknown, Variant(u"ab"), nvarPlp + plp(u"ab")},
      {"unnamed short input", v74, Param, TDS7_NVARCHARTYPE, u"", pdInput, Variant(u"ab"), nvarPlp + plp(u"ab")},
      {"unnamed at 7.2", v72, Param, TDS7_NVARCHARTYPE, u"", pdInput, Variant(u"ab"), nvarPlp + plp(u"ab")},
      {"nvarchar param", v74, NVarCharParam, 0, u"", pdInput, Variant(u"ab"), "0000" + nvarPlp + plp(u"ab")},
      {"nvarchar param null", v74, NVarCharParam, 0, u"", pdInput, Null(), "0000" + nvarPlp + "ffffffffffffffff"},
      {"statement text", v74, NTextParam, 0, u"", pdInput, Variant(s4001), "0000" + nvarPlp + plp(s4001)},
      // Before 7.2: no PLP; the length limit holds for every parameter but the statement.
      {"7.1 output", v71, Param, TDS7_NVARCHARTYPE, u"s", pdOutput, Variant(hello), nvar + us(hello)},
      {"7.1 output null", v71, Param, TDS7_NVARCHARTYPE, u"s", pdOutput, Null(), nvar + "ffff"},
      {"7.1 unnamed", v71, Param, TDS7_NVARCHARTYPE, u"", pdInput, Variant(s4000), nvar + us(s4000)},
      {"7.1 named input 4001", v71, Param, TDS7_NVARCHARTYPE, u"s", pdInput, Variant(s4001), ""},
      {"7.1 output 4001", v71, Param, TDS7_NVARCHARTYPE, u"s", pdOutput, Variant(s4001), ""},
      {"7.1 nvarchar param", v71, NVarCharParam, 0, u"", pdInput, Variant(u"ab"), "0000" + nvar + us(u"ab")},
      {"7.1 statement text", v71, NTextParam, 0, u"", pdInput, Variant(s4000), "0000" + nvar + us(s4000)},
      {"7.1 long statement text", v71, NTextParam, 0, u"", pdInput, Variant(s4001),
       "000063" + le(8002, 4) + coll + le(8002, 4) + wide(s4001)},
      {"7.0 named input", v70, Param, TDS7_NVARCHARTYPE, u"s", pdInput, Variant(hello), "e7401f" + us(hello)},
      {"7.0 nchar null", v70, Param, TDS7_NCHARTYPE, u"s", pdOutput, Null(), "ef401fffff"},
      {"7.0 named input 4001", v70, Param, TDS7_NVARCHARTYPE, u"s", pdInput, Variant(s4001), ""},
      {"7.0 long statement text", v70, NTextParam, 0, u"", pdInput, Variant(s4001),
       "000063" + le(8002, 4) + le(8002, 4) + wide(s4001)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    rq.TdsVersion = c.version;
    w.Clear();
    // After Clear this is the only byte, so a refused parameter must leave the size at 1; a
    // half-written type or length would show.
    w.WriteUInt8(0x5A);  // what comes before stays
    TTDSParamRef r;
    r.Name = c.name;
    r.TdsType = c.type;
    r.DataType = dtWideString;
    r.Direction = c.dir;
    try {
      switch (c.way) {
        case Param: rq.WriteParamValue(r, c.value); break;
        case NVarCharParam: rq.WriteNVarCharParam(String(), c.value); break;
        case NTextParam: rq.WriteNTextParam(c.value.AsString()); break;
      }
      // Skips the marker byte. A case that should be refused but is written fails here too, since
      // its expected text is empty.
      EXPECT_EQ(Hex(TBytes(w.GetData() + 1, w.GetData() + w.Size())), c.expected);
    } catch (const Exception& e) {
      // An exception is right only for cases without expected bytes; for the others this reports
      // its message.
      EXPECT_EQ(c.expected, "") << StringToUtf8(e.Message());
      EXPECT_EQ(e.Message(), u"US_VARBYTE size 4001 exceeds max length 4000");
      EXPECT_EQ(w.Size(), 1);
    }
  }
}

TEST_F(TRequestFixture, TransactionManagerRequests) {
  auto bytes = [&](uint8_t type) {
    // Skips the 8-byte packet header and the 22 bytes of ALL_HEADERS, leaving the transaction
    // request itself.
    TBytes b(w.GetData() + 8 + 22, w.GetData() + w.Size());
    EXPECT_EQ(type, uint8_t(0x0E));
    return b;
  };
  // Two bytes of request type, then the isolation level, here 5, and the name's length, 0 for no
  // name.
  EXPECT_EQ(bytes(rq.TransactionRequest(tmBeginXact, ilSnapshot, u"", {})), (TBytes{5, 0, 5, 0}));
  EXPECT_EQ(bytes(rq.TransactionRequest(tmCommitXact, 0, u"", {})), (TBytes{7, 0, 0, 0}));
  // The name's length is in bytes, 6 for three characters. Rollback ends with a further zero byte
  // after the name; the save request below does not.
  EXPECT_EQ(bytes(rq.TransactionRequest(tmRollbackXact, 0, u"sp1", {})),
            (TBytes{8, 0, 6, 's', 0, 'p', 0, '1', 0, 0}));
  EXPECT_EQ(bytes(rq.TransactionRequest(tmSaveXact, 0, u"sp1", {})), (TBytes{9, 0, 6, 's', 0, 'p', 0, '1', 0}));
  EXPECT_EQ(Decode({Message(w, rq.TransactionRequest(tmBeginXact, ilReadCommitted, u"t", {}))},
                   "-e tds.type -e tds.all_headers.total_length -e tds.transmgr"),
            "14;22;5\n");
  // 3 is none of the request types used above, and is refused as a broken precondition.
  EXPECT_THROW(rq.TransactionRequest(3, 0, u"", {}), EAssertionFailed);
  // The same commit that passed above is refused under 7.1, where requests carry no ALL_HEADERS to
  // hold the transaction descriptor.
  rq.TdsVersion = 0x71000001;
  EXPECT_THROW(rq.TransactionRequest(tmCommitXact, 0, u"", {}), EAssertionFailed);
}

TEST_F(TRequestFixture, AllHeadersWithNotification) {
  rq.NotificationEnabled = true;
  rq.NotificationId = u"ab";
  rq.SsbDeployment = u"c";
  rq.NotificationTimeout = 60;
  rq.ExecuteBatch(u"x");
  // Starts behind the packet header and takes both headers: 22 bytes up to the end of the
  // transaction header, then 20 for the notification.
  TBytes h(w.GetData() + 8, w.GetData() + 8 + 22 + 20);
  EXPECT_EQ(h[0], 42);  // 22 + 10 + 4 + 2 + 4
  // The notification header's own length: 10 fixed bytes, "ab" as 4, "c" as 2 and the timeout as
  // 4. Its type follows at offset 26, behind this 4-byte length.
  EXPECT_EQ(h[22], 20);
  EXPECT_EQ(h[26], 1);
}

TEST_F(TRequestFixture, ProcByIdNamesFromTheIndexThroughTheLastReference) {
  for (const char16_t* n : {u"a", u"b", u"c"}) Ref(n, TDS_INTNTYPE, dtInt32, Variant(1));
  // The three references have indexes 0 to 2. With 2 as the last argument, a and b go without
  // names and only c gets one.
  EXPECT_EQ(Decode({Message(w, rq.ExecuteProcById(1, 0, 2))}, "-e tds.rpc.parameter.name"), "@c\n");
  // An empty statement is refused even though parameters are present.
  EXPECT_THROW(rq.ExecuteBatch(u""), Exception);
}

namespace {

// Parameter names become part of the sp_executesql declaration's text: only T-SQL
// identifiers of at most 128 characters with their "@" get in.
TEST(TTDS7Requests, ParamNamesAreCheckedBeforeTheDeclaration) {
  // Names are given without their "@", so 127 characters is the longest that fits 128. Letters
  // outside ASCII are allowed.
  for (const String& name : {String(u"x"), String(u"_a1"), String(u"p$#@"), String(u"\u00e9t\u00e9"),
                             String(127, u'n')})
    EXPECT_NO_THROW(Tds7CheckParamName(name)) << StringToUtf8(name);
  // The second name would add a declaration of its own and comment out the rest. 128 characters
  // make 129 with the "@", and U+3000 is a space outside ASCII, so a check for the plain blank
  // would miss it.
  for (const String& name : {String(), String(u"x nvarchar(10), @y int --"), String(u"1a"), String(u"a b"),
                             String(u"a;b"), String(u"a'b"), String(u"a-b"), String(128, u'n'), String(u"a\u3000b")}) {
    SCOPED_TRACE(StringToUtf8(name));
    try {
      Tds7CheckParamName(name);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Invalid parameter name \"" + name + u"\"");
    }
  }
}

}  // namespace
