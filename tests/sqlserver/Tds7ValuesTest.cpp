/*
 * Checks TTDS7ValueCodec in both directions. For decoding, captured server messages or hand-made
 * hex bytes are mostly served over loopback by TServedStream, walked token by token by ReadResult
 * and compared as text through Show; some tests hand bytes straight to the codec. For encoding,
 * parameters are written with TPlpWriter and read back in python by the test server's decoder,
 * where empty output means that all cases agree. Malformed input and values that do not fit must
 * raise an exception, in most cases with an exact message. The tests need the capture files and
 * python3.
 */
#include "sqlserver/Tds7Values.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "../tds/TdsTestPeer.h"
#include "rtl/RtlGuid.h"
#include "rtl/RtlNumeric.h"
#include "sqlserver/Tds7Consts.h"

namespace {

// File names are appended directly, so the closing slash is needed.
const std::string kCaptures = std::string(KVOR_SHARED_DIR) + "/captures/real-server/";

// Takes two digits at a time and drops an odd last one: 0a1 gives the single byte 0a. Text that
// does not start with a hex digit makes stoi throw.
TBytes FromHex(const std::string& hex) {
  TBytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}
std::string ToHex(const TBytes& b) {
  std::string s;
  // Two digits and the terminating zero that snprintf writes.
  char buf[3];
  for (uint8_t c : b) std::snprintf(buf, sizeof buf, "%02x", c), s += buf;
  return s;
}

// The server's messages of a capture, cut at the packets' end-of-message bits.
std::vector<TBytes> ServerMessages(const std::string& file) {
  // The pieces are joined before any packet is cut out, because a captured piece need not end
  // where a packet ends.
  TBytes stream;
  std::ifstream in(kCaptures + file);
  // Matched as literal text, not parsed as JSON: the order of the keys and the spaces in the
  // capture must be exactly these. Lines without it, such as the client's, are passed over.
  const std::string tag = "\"dir\": \"s2c\", \"hex\": \"";
  for (std::string s; std::getline(in, s);) {
    const size_t at = s.find(tag);
    if (at == std::string::npos) continue;
    const size_t start = at + tag.size();
    const TBytes part = FromHex(s.substr(start, s.find('"', start) - start));
    stream.insert(stream.end(), part.begin(), part.end());
  }
  std::vector<TBytes> out;
  TBytes message;
  // Each packet has an 8-byte header whose bytes 2 and 3 hold the length, high byte first and
  // header included: 02 00 means 512 bytes, 504 of them payload.
  for (size_t i = 0; i + 8 <= stream.size();) {
    const size_t n = size_t(stream[i + 2]) << 8 | stream[i + 3];
    message.insert(message.end(), stream.begin() + long(i + 8), stream.begin() + long(i + n));
    // Bit 0 of the status byte marks the last packet of a message. The clear after the move gives
    // the next message a known empty start. Packets at the end without that bit yield no message.
    if (stream[i + 1] & 1) out.push_back(std::move(message)), message.clear();
    i += n;
  }
  return out;
}

// The first server message that starts with COLMETADATA.
TBytes ResultMessage(const std::string& file) {
  // Messages that start with another token, such as the replies before the query, are passed over.
  for (const TBytes& m : ServerMessages(file))
    if (!m.empty() && m[0] == 0x81) return m;
  ADD_FAILURE() << "no result in " << file;
  return {};
}

// A payload served as one response over loopback, cut into packets of packetSize.
class TServedStream {
 public:
  // The lambda owns the finished message, so the caller may pass a temporary payload.
  TServedStream(const TBytes& payload, int packetSize)
      : peer_([msg = MakeMessage(payload, packetSize)](TKXVioTcp& conn) {
          TLoopbackPeer::Send(conn, msg);
          TLoopbackPeer::ReadAll(conn);
        }) {
    // The client's limit is the largest packet size, so it does not depend on the size the payload
    // was cut into.
    protocol_.SetPacketSize(TDSMaxPacketSize);
    protocol_.ConnectTo(peer_.Port());
    context_ = std::make_unique<TTestContext>(&protocol_);
    // No request is sent here; the context is only told to read a response, which the peer sends
    // by itself.
    context_->ExpectResponse();
  }
  // The context works on the protocol, so it goes first, and then the connection is closed. The
  // peer, declared first, is destroyed last.
  ~TServedStream() {
    context_.reset();
    protocol_.Disconnect();
  }
  TTDSPacketReader& Reader() { return context_->Reader(); }

 private:
  TLoopbackPeer peer_;
  TTestProtocol protocol_;
  std::unique_ptr<TTestContext> context_;
};

// Columns and Names run in parallel, and each row holds one value per column in the same order, so
// one index serves all three.
struct TResult {
  std::vector<TTDSColumnInfo> Columns;
  std::vector<String> Names;
  std::vector<std::vector<TTDSValue>> Rows;
};

// COLMETADATA, rows and DONE tokens of one result (the token walk of the tests).
TResult ReadResult(const TTDS7ValueCodec& codec, TTDSPacketReader& r) {
  // Columns and rows are only ever added to, so the response should hold a single result set: a
  // second COLMETADATA would append to the first one's columns.
  TResult res;
  for (;;) {
    const uint8_t token = r.ReadByte();
    if (token == 0x81) {
      const uint16_t count = r.ReadUInt16();
      for (int i = 0; i < count; ++i) {
        // The user type takes four bytes from TDS 7.2 on and two before. The codec's version must
        // match the stream, or everything after this is read from the wrong place.
        if (codec.TdsVersion() >= TDS7Version72)
          r.ReadUInt32();
        else
          r.ReadUInt16();
        r.ReadUInt16();  // flags
        TTDSColumnInfo c;
        codec.ReadTypeInfo(r, c);
        // Columns of the text, ntext and image kind carry their table name before the column name,
        // as a count of parts and then the parts. It is read only to reach the column name.
        if (c.TypeInfo->LongData)
          for (int parts = r.ReadByte(); parts > 0; --parts) r.ReadUsVarChar(false);
        res.Names.push_back(r.ReadBVarChar(false));
        res.Columns.push_back(c);
      }
    } else if (token == 0xD1 || token == 0xD2) {
      // Stays all false for a plain row (0xD1), whose NULLs are coded in the values themselves.
      std::vector<bool> nulls(res.Columns.size());
      if (token == 0xD2) {
        // One bit per column, rounded up to whole bytes: 36 columns need (36 + 7) / 8 = 5. The low
        // bit comes first, so column 9 is bit 1 of byte 1.
        TBytes bitmap((res.Columns.size() + 7) / 8);
        r.ReadBuffer(bitmap.data(), int64_t(bitmap.size()));
        for (size_t i = 0; i < nulls.size(); ++i) nulls[i] = bitmap[i / 8] >> (i % 8) & 1;
      }
      std::vector<TTDSValue>& row = res.Rows.emplace_back(res.Columns.size());
      // A column marked in the bitmap has no bytes in the row at all; reading a value for it would
      // take those of the next column.
      for (size_t i = 0; i < res.Columns.size(); ++i)
        if (nulls[i])
          row[i].IsNull = true;
        else
          codec.ReadValueData(r, res.Columns[i], row[i], false);
    } else if (token == 0x79) {
      r.ReadInt32();  // RETURNSTATUS
    } else if (token == 0xA9) {
      // A token of no interest here, skipped by the two-byte length in front of its content.
      r.Skip(r.ReadUInt16());
    } else if (token == 0xFD || token == 0xFE || token == 0xFF) {
      const uint16_t status = r.ReadUInt16();
      // Skips the current command and the row count: 2 + 8 bytes from TDS 7.2 on, 2 + 4 before.
      r.Skip(codec.TdsVersion() >= TDS7Version72 ? 10 : 6);
      // Bit 0 says that more follows, so only the last DONE token ends the walk.
      if (!(status & 1)) return res;
    } else {
      // Without knowing the token its length is unknown too, so the walk cannot go on; what was
      // read so far is returned.
      ADD_FAILURE() << "unexpected token " << int(token);
      return res;
    }
  }
}

// A variant as comparable text.
std::string Show(const Variant& v) {
  char buf[64];
  // Each kind gets a fixed text form, so the tests can compare unlike types with plain strings.
  // Kinds without a case of their own end in the default branch, byte arrays as hex.
  switch (v.VarType()) {
    case varNull: return "NULL";
    case varDouble: std::snprintf(buf, sizeof buf, "%.15g", v.AsDouble()); return buf;
    case varCurrency: return StringToUtf8(CurrToStr(v.AsCurrency()));
    case varFMTBcd: return StringToUtf8(BcdToStr(v.AsBcd()));
    // Date and time are both shown for every value: a time alone appears on 1899-12-30, day zero
    // of TDateTime, and a date alone at midnight.
    case varDate: return StringToUtf8(FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", v.AsDateTime()));
    case varSQLTimeStamp: return StringToUtf8(SQLTimeStampToStr(v.AsSQLTimeStamp()));
    case varSQLTimeStampOffset: return StringToUtf8(SQLTimeStampOffsetToStr(v.AsSQLTimeStampOffset()));
    case varString: {
      const AnsiString a = v.AsAnsiString();
      // The bytes are decoded with the code page stored beside them, so a wrong code page shows up
      // as wrong text.
      return StringToUtf8(Encoding::GetEncoding(a.CodePage).GetString(a.Bytes));
    }
    default:
      if (v.IsArray()) return "0x" + ToHex(VariantToBytes(v));
      return StringToUtf8(VarToStr(v));
  }
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

}  // namespace

// Every SQL Server type as a real server sent it (PLP values cut over 512-byte packets):
// the first row holds the edge values the capture documents, the second NULLs.
TEST(TTDS7ValueCodec, DecodesEveryTypeOfARealServerResult) {
  const TBytes message = ResultMessage("select-types.jsonl");
  // A 512-byte packet carries 504 bytes of payload, so the 9000-byte varchar(max) value is spread
  // over at least 18 packets.
  TServedStream stream(message, 512);
  TTDS7ValueCodec codec;
  const TResult res = ReadResult(codec, stream.Reader());
  ASSERT_EQ(res.Columns.size(), 36u);
  ASSERT_EQ(res.Rows.size(), 2u);
  const std::vector<std::string> expected = {
      "1", "True", "255", "-32768", "-2147483648", "9223372036854775807", "3.5", "-1.25e+300",
      "1234567890123456789012345678.0123456789", "-999.99", "-922337203685477.5808", "214748.3647", "ab   ",
      "café", Repeat("v", 9000), "été  ", "世界", Repeat("é", 5000), "0x01020304", "0xdeadbeef",
      "0x" + Repeat("78", 10000), "0001-01-01 00:00:00.000", "1899-12-30 23:59:59.000", "1899-12-30 12:34:56.123",
      "1753-01-01 00:00:00.003", "2079-06-06 23:59:00.000", "9999-12-31 23:59:59.000", "2026-12-21 10:11:12.123",
      "2026-12-21 10:11:12.000", "2026-12-21 10:11:12.123", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}",
      "<a b=\"1\">x</a>", "text value", "ntext value", "0xcafe", "42"};
  // Names the column on failure, since the 36 expected values are matched by position alone.
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(Show(codec.ValueToVariant(res.Columns[i], res.Rows[0][i])), expected[i])
        << "column " << StringToUtf8(res.Names[i]);
  // The first column is filled in both rows, so the check for NULL starts at the second column.
  EXPECT_EQ(Show(codec.ValueToVariant(res.Columns[0], res.Rows[1][0])), "2");
  for (size_t i = 1; i < expected.size(); ++i)
    EXPECT_EQ(Show(codec.ValueToVariant(res.Columns[i], res.Rows[1][i])), "NULL") << StringToUtf8(res.Names[i]);

  // Column metadata as declared.
  const TTDSColumnInfo& dec = res.Columns[8];
  EXPECT_EQ(dec.Precision, 38);
  EXPECT_EQ(dec.Scale, 10);
  EXPECT_EQ(res.Columns[23].Scale, 7);                     // time(7)
  // The collation must have been read from the stream: either a sort id or an LCID is set.
  EXPECT_EQ(res.Columns[13].Collation.SortId != 0 || res.Columns[13].Collation.Lcid() != 0, true);
  EXPECT_TRUE(res.Rows[0][14].IsPlp);                     // varchar(max)
  // The value without its chunk lengths, as one run of bytes.
  EXPECT_EQ(res.Rows[0][14].Data.size(), 9000u);

  // The time stamps keep what the date-time values round away.
  TSQLTimeStamp ts;
  const TTDSValue& dt27 = res.Rows[0][27];
  codec.DecodeTimeStamp(TDS_DATETIME2NTYPE, 7, int(dt27.Data.size()), dt27.Data.data(), ts);
  EXPECT_EQ(StringToUtf8(SQLTimeStampToStr(ts)), "2026-12-21 10:11:12.123");
}

// FreeTDS at TDS 7.3 with the newer date and time types, XML and the max types.
TEST(TTDS7ValueCodec, DecodesTheNewerTypesAtTds73) {
  const TBytes message = ResultMessage("freetds-tds73-newer-types.jsonl");
  TServedStream stream(message, 4096);
  // The version of the captured session, not the codec's default, because the layout of the tokens
  // depends on it.
  TTDS7ValueCodec codec(0x730B0003);
  const TResult res = ReadResult(codec, stream.Reader());
  ASSERT_EQ(res.Columns.size(), 8u);
  ASSERT_EQ(res.Rows.size(), 2u);
  const std::vector<std::string> expected = {"-2147483648", "0001-01-01 00:00:00.000", "1899-12-30 12:34:56.123",
                                             "2026-12-21 10:11:12.123", "2026-12-21 10:11:12.123",
                                             Repeat("é", 5000), "0x" + Repeat("78", 10000), "<a b=\"1\">x</a>"};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(Show(codec.ValueToVariant(res.Columns[i], res.Rows[0][i])), expected[i]) << i;
    // Unlike in the 36-column capture, the first column is NULL here too.
    EXPECT_EQ(Show(codec.ValueToVariant(res.Columns[i], res.Rows[1][i])), "NULL") << i;
  }
}

// The server that declared NUMERIC(5,2) and then sent a value of 170 bytes.
TEST(TTDS7ValueCodec, RefusesANumericValueLongerThanItsColumn) {
  TServedStream stream(ResultMessage("bad-numeric-length.jsonl"), 4096);
  TTDS7ValueCodec codec;
  // The limit of 17 in the message is the length the column announced, and the 170 comes from the
  // row. The error must come out of the token walk, before a result is returned.
  try {
    ReadResult(codec, stream.Reader());
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(StringToUtf8(e.Message()), "Broken packet, data length 170 exceeds field length 17");
  }
}

// Malformed type information and values: each gives its clear error and nothing else.
TEST(TTDS7ValueCodec, RefusesMalformedTypesAndValues) {
  // coll is a 5-byte collation: four bytes with LCID 0x0409 in the low part, then the sort id. ptr
  // is what precedes text data: a length byte of 16, a 16-byte text pointer and an 8-byte time
  // stamp.
  const std::string coll = "0904d00034", ptr = "10" + Repeat("00", 16) + Repeat("00", 8);
  const struct {
    // Hex of the TYPE_INFO and of the value after it; value is empty where the type alone is
    // refused. Numbers are low byte first: e72823 is nvarchar with length 0x2328 = 9000, over the
    // limit of 8000. In a5ffff with total 20, one chunk of 10 bytes and the end mark follow, so
    // the value is 10 short. The offset 8403 is 0x0384 = 900 minutes, beyond the 840 of 14 hours.
    std::string typeInfo, value, error;
  } cases[] = {
      {"e72823" + coll, "", "Broken packet, data length 9000 exceeds field length 8000"},
      {"6a112700", "", "Packet reading error: Wrong decimal precision 39 and scale 0"},
      {"6a110a0b", "", "Packet reading error: Wrong decimal precision 10 and scale 11"},
      {"6a120a00", "", "Unacceptable length 18"},
      {"2603", "", "Unacceptable length 3"},
      {"2908", "", "Unacceptable scale 8"},
      {"01", "", "Type 1 not defined yet"},
      {"f3", "", "Type 243 not defined yet"},
      {"a5ffff", "0000008000000000", "Data length 2147483648 exceeds MaxInt"},
      {"a5ffff", "1400000000000000" "0a000000" + Repeat("ab", 10) + "00000000",
       "Broken packet, data length 10 is short of the announced length 20"},
      {"a5ffff", "feffffffffffffff" "ffffffff", "Data length 4294967295 exceeds MaxInt"},
      {"a5ffff", "feffffffffffffff" "64000000" + Repeat("ab", 10), "Unexpected end of TDS response"},
      {"a51000", "1100" + Repeat("00", 17), "Broken packet, data length 17 exceeds field length 16"},
      {"23ffffff7f" + coll, ptr + "feffffff", "Broken packet, wrong data length -2"},
      {"6211000000", "0400000038010000", "Broken packet, sql_variant of type 56 with 1 property bytes"},
      {"62401f0000", "0400000063000000", "Unknown LengthType 3 for dtVariant"},
      {"62401f0000", "02000000f100", "Unknown VarFieldInfo.TdsFieldType 241"},
      {"62401f0000", "0400000038000100", "Broken packet, data length 2 differs from field length 4"},
      {"62401f0000", "090000006a0232000100000000", "Packet reading error: Wrong decimal precision 50 and scale 0"},
      {"62401f0000", "050000002600010203", "TDS_INTNTYPE: unknown DataLen 3"},
      {"62401f0000", "050000006d00010203", "TDS_FLTNTYPE: unknown DataLen 3"},
      {"62401f0000", "0100000038", "Broken packet, sql_variant of 1 bytes"},
      {"62401f0000", "02000000e707", "Broken packet, data length 7 exceeds field length 0"},
      {"62401f0000", "0d000000a702" + coll + "0400" + "61626364", "Broken packet, sql_variant of type 167 with 2 property bytes"},
      {"62401f0000", "0e000000a707" + coll + "03006162636465", "Broken packet, data length 5 exceeds field length 3"},
      {"2b07", "0a" + Repeat("00", 8) + "8403", "Wrong TDS_DATETIMEOFFSETNTYPE offset value 900"},
      {"2b07", "09" + Repeat("00", 9), "Broken packet, data length 9 differs from field length 10"},
      {"28", "03ffffff", "Date value 16777215 out of range"},
  };
  for (const auto& c : cases) {
    // Each case gets its own connection, because an error leaves the reader somewhere inside the
    // broken value.
    TServedStream stream(FromHex(c.typeInfo + c.value), 512);
    TTDS7ValueCodec codec;
    try {
      TTDSColumnInfo column;
      codec.ReadTypeInfo(stream.Reader(), column);
      TTDSValue value;
      codec.ReadValueData(stream.Reader(), column, value, false);
      // Conversion belongs to the attempt: the expected error may come from reading the type,
      // reading the value or converting it.
      codec.ValueToVariant(column, value);
      ADD_FAILURE() << c.typeInfo << " " << c.value << ": no error";
    } catch (const Exception& e) {
      EXPECT_EQ(StringToUtf8(e.Message()), c.error) << c.typeInfo << " " << c.value;
    }
  }
}

namespace {

// The TDS 7 writer's forms: null marker -1, strings and binaries as PLP when asked.
class TPlpWriter : public TTDSPacketWriter {
 public:
  TPlpWriter() { nullMarker_ = -1; }
  void WriteUsVarByte(const void* data, int64_t count, bool plp) override {
    if (!plp) return TTDSPacketWriter::WriteUsVarByte(data, count, false);
    // A null pointer is a NULL value, written as a total length of all ones with no chunks after
    // it. An empty string must come with a non-null pointer to be told apart from it.
    if (!data && count == 0) return WriteUInt64(UINT64_MAX);
    Plp(data, count);
  }
  void WriteUsVarBinary(const void* data, int64_t count, bool plp) override {
    if (!plp) return TTDSPacketWriter::WriteUsVarBinary(data, count, false);
    Plp(data, count);
  }

 private:
  // Writes the total length in 8 bytes, the data as one chunk with a 4-byte length, and a zero
  // chunk length as the end: 10000 bytes become 10016.
  void Plp(const void* data, int64_t count) {
    WriteUInt64(uint64_t(count));
    // An empty value has no chunk, since a chunk length of zero is already the end mark; a second
    // one would be left over for the reader.
    if (count > 0) WriteUInt32(uint32_t(count)), WriteBytes(data, count);
    WriteUInt32(0);
  }
};

// The arguments of one WriteParam call with the expected result, so a row in the tables below
// reads in the order of that call.
struct TParamCase {
  uint8_t type;
  // One of the codec's dt constants where the TDS type alone does not fix the form, such as the
  // width of an integer; otherwise 0.
  int32_t dataType;
  int size, scale;
  // Asks for the chunked form of the max types and XML, which TPlpWriter writes.
  bool plp;
  Variant value;
  std::string python;  // the value the test server's parameter decoder must see
};

// Each parameter's TYPE_INFO and value as the test server's decoder reads them, compared
// in python with the expected value; returns the cases that differ.
std::string CheckWithServerDecoder(const std::vector<TParamCase>& cases) {
  TTDS7ValueCodec codec;
  // Per process: ctest runs the tests of this file side by side.
  const std::string base = "/tmp/kvor_tds7_params_" + std::to_string(getpid());
  // One line per case: the hex bytes, a tab, and the python expression. An expression must
  // therefore contain neither a tab nor a line break.
  std::ofstream in(base + ".txt");
  for (const TParamCase& c : cases) {
    TPlpWriter w;
    codec.WriteParam(w, c.type, c.dataType, c.size, c.scale, c.plp, c.value);
    in << ToHex(TBytes(w.GetData(), w.GetData() + w.Size())) << "\t" << c.python << "\n";
  }
  // Flushes the cases to disk before python opens the file.
  in.close();
  // A case passes only if value and python type both match and no byte is left over. carry rounds
  // to decimal places: 995 ms at scale 2 is 1.00, a full second. units rounds to parts of a
  // second: 2 ms at 300 per second is 0.6, so 1 unit, shown as 3333 microseconds.
  const std::string py =
      "import sys,datetime,decimal,uuid\n"
      "sys.path.insert(0,sys.argv[1])\n"
      "import tdstypes as T\n"
      "from datetime import datetime as DT,date,time,timedelta,timezone\n"
      "from decimal import Decimal as D\n"
      "def carry(base,ms,s):\n"
      "  q=D(ms).scaleb(-3)\n"
      "  q=q.quantize(D(1).scaleb(-s),rounding=decimal.ROUND_HALF_UP)\n"
      "  return base+timedelta(microseconds=int(q*1000000))\n"
      "from fractions import Fraction as F\n"
      // base and ms more, its time of day rounded half up to 1/per_s seconds, as the
      // decoder shows it
      "def units(base,ms,per_s):\n"
      "  day=base.replace(hour=0,minute=0,second=0)\n"
      "  q=(F((base-day).seconds*1000+ms,1000)*per_s+F(1,2))//1\n"
      "  return day+timedelta(microseconds=round(F(q*1000000)/per_s))\n"
      "for line in open(sys.argv[2],encoding='utf-8'):\n"
      "  h,e=line.rstrip('\\n').split('\\t')\n"
      "  r=T.Reader(bytes.fromhex(h))\n"
      "  try:\n"
      "    ti=T.read_type_info(r,T.TDS74); v=T.read_value(r,ti,T.TDS74)\n"
      "    ok=v==eval(e) and type(v)==type(eval(e)) and r.remaining()==0\n"
      "  except Exception as x: v=x; ok=False\n"
      "  if not ok: print(e,'->',repr(v))\n";
  std::ofstream(base + ".py") << py;
  // Error output is merged in, so a python that fails to start or to import the decoder gives text
  // as well and is not mistaken for agreement.
  const std::string out = RunCommand("python3 " + base + ".py " + std::string(KVOR_SOURCE_DIR) + "/tools/tdsserver " +
                                     base + ".txt 2>&1");
  std::remove((base + ".py").c_str());
  std::remove((base + ".txt").c_str());
  return out;
}

// Fractions are milliseconds here. The casts narrow without a check, so callers must pass values
// that fit the fields.
TSQLTimeStamp Stamp(int y, int mo, int d, int h, int mi, int s, int ms) {
  TSQLTimeStamp t;
  t.Year = int16_t(y), t.Month = uint16_t(mo), t.Day = uint16_t(d);
  t.Hour = uint16_t(h), t.Minute = uint16_t(mi), t.Second = uint16_t(s), t.Fractions = uint32_t(ms);
  return t;
}

}  // namespace

// Parameters of every type, written as an RPC carries them, read back by the test
// server's own parameter decoder and compared with python's datetime, decimal and uuid.
TEST(TTDS7ValueCodec, ParametersReadBackByTheServerDecoder) {
  using C = TTDS7ValueCodec;
  TSQLTimeStampOffset dto;
  dto.Year = 2026, dto.Month = 12, dto.Day = 21, dto.Hour = 10, dto.Minute = 11, dto.Second = 12;
  // 14 hours is the largest offset the type allows.
  dto.Fractions = 123, dto.TimeZoneHour = 14;
  // Several rows sit on an edge: the smallest bigint and money values, the first day of DATE and
  // DATETIME, the last minute of SMALLDATETIME. 2000-02-28 23:59:59.999 as SMALLDATETIME rounds up
  // to midnight of the leap day, and 3 ms as DATETIME is one 1/300 s unit, read back as 3333
  // microseconds.
  const std::vector<TParamCase> cases = {
      {TDS_INTNTYPE, C::dtInt32, 0, 0, false, Variant(42), "42"},
      {TDS_INTNTYPE, C::dtUInt8, 0, 0, false, Variant(255), "255"},
      {TDS_INTNTYPE, C::dtInt64, 0, 0, false, Variant(static_cast<long long>(INT64_MIN)), "-9223372036854775808"},
      {TDS_INTNTYPE, C::dtInt16, 0, 0, false, Null(), "None"},
      {TDS_NULLTYPE, 0, 0, 0, false, Variant(7), "None"},  // the type byte alone
      {TDS_BITNTYPE, 0, 0, 0, false, Variant(true), "True"},
      {TDS_FLTNTYPE, C::dtFloat, 0, 0, false, Variant(-1.25e300), "-1.25e300"},
      {TDS_FLTNTYPE, C::dtSingle, 0, 0, false, Variant(3.5), "3.5"},
      {TDS_MONEYNTYPE, C::dtCurrency, 0, 0, false, Variant(Currency::FromRaw(INT64_MIN)), "D('-922337203685477.5808')"},
      {TDS_DECIMALNTYPE, 0, 0, 3, false, Variant(StrToBcd(u"12.345")), "D('12.345')"},
      {TDS_DECIMALNTYPE, 0, 0, 5, false, Variant(StrToBcd(u"-12.3")), "D('-12.30000')"},
      {TDS_NUMERICNTYPE, 0, 0, 10, false, Variant(StrToBcd(u"1234567890123456789012345678.0123456789")),
       "D('1234567890123456789012345678.0123456789')"},
      {TDS_DECIMALNTYPE, 0, 0, 0, false, Null(), "None"},
      {TDS_GUIDTYPE, 0, 0, 0, false, Variant(u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"),
       "uuid.UUID('6F9619FF-8B86-D011-B42D-00C04FC964FF')"},
      {TDS_DATENTYPE, 0, 0, 0, false, Variant::FromDateTime(EncodeDate(1, 1, 1)), "date(1,1,1)"},
      {TDS_DATENTYPE, 0, 0, 0, false, Null(), "None"},
      {TDS_TIMENTYPE, 0, 0, 7, false, Variant::FromDateTime(EncodeTime(12, 34, 56, 123)), "time(12,34,56,123000)"},
      {TDS_TIMENTYPE, 0, 0, 0, false, Variant::FromDateTime(EncodeTime(23, 59, 59, 0)), "time(23,59,59)"},
      {TDS_DATETIME2NTYPE, 0, 0, 7, false, Variant(Stamp(2026, 12, 21, 10, 11, 12, 123)),
       "DT(2026,12,21,10,11,12,123000)"},
      {TDS_DATETIMEOFFSETNTYPE, 0, 0, 7, false, Variant(dto),
       "DT(2026,12,21,10,11,12,123000,tzinfo=timezone(timedelta(hours=14)))"},
      {TDS_DATETIMNTYPE, 0, 0, 0, false, Variant::FromDateTime(EncodeDateTime(1753, 1, 1, 0, 0, 0, 3)),
       "DT(1753,1,1,0,0,0,3333)"},
      {TDS_DATETIMNTYPE, C::dtSmallDateTime, 0, 0, false, Variant::FromDateTime(EncodeDateTime(2079, 6, 6, 23, 59, 0, 0)),
       "DT(2079,6,6,23,59)"},
      {TDS_DATETIMNTYPE, C::dtSmallDateTime, 0, 0, false,
       Variant::FromDateTime(EncodeDateTime(2000, 2, 28, 23, 59, 59, 999)), "DT(2000,2,29,0,0)"},
      {TDS7_NVARCHARTYPE, 0, 40, 0, false, Variant(u"\u00e9t\u00e9"), "'été'"},
      {TDS7_NVARCHARTYPE, 0, 0, 0, true, Variant(String(5000, u'\u00e9')), "'é'*5000"},
      {TDS7_NVARCHARTYPE, 0, 0, 0, true, Null(), "None"},
      {TDS7_BIGVARCHRTYPE, 0, 20, 0, false, Variant(u"caf\u00e9"), "'café'"},
      {TDS7_BIGVARCHRTYPE, 0, 20, 0, false, Variant(u""), "''"},
      {TDS7_BIGVARCHRTYPE, 0, 20, 0, false, Null(), "None"},
      {TDS7_BIGVARBINTYPE, 0, 16, 0, false, BytesToVariant({0xDE, 0xAD, 0xBE, 0xEF}), "b'\\xde\\xad\\xbe\\xef'"},
      {TDS7_BIGVARBINTYPE, 0, 0, 0, true, BytesToVariant(TBytes(10000, 'x')), "b'x'*10000"},
      {TDS7_BIGVARBINTYPE, 0, 16, 0, false, Null(), "None"},
      {TDS_TEXTTYPE, 0, 0, 0, false, Variant(u"text value"), "'text value'"},
      {TDS7_NTEXTTYPE, 0, 0, 0, false, Variant(u"ntext value"), "'ntext value'"},
      {TDS_IMAGETYPE, 0, 0, 0, false, BytesToVariant({0xCA, 0xFE}), "b'\\xca\\xfe'"},
      {TDS_IMAGETYPE, 0, 0, 0, false, Null(), "None"},
      {TDS7_XMLTYPE, 0, 0, 0, true, Variant(u"<a b=\"1\">x</a>"), "'<a b=\"1\">x</a>'"},
      {TDS7_SSVARIANTTYPE, 0, 0, 0, false, Variant(42), "42"},
      {TDS7_SSVARIANTTYPE, 0, 0, 0, false, Variant(static_cast<int8_t>(-5)), "-5"},
      {TDS7_SSVARIANTTYPE, 0, 0, 0, false, Variant(u"h\u00e9llo"), "'héllo'"},
      {TDS7_SSVARIANTTYPE, 0, 0, 0, false, Variant(2.5), "2.5"},
      {TDS7_SSVARIANTTYPE, 0, 0, 0, false, Variant::FromDateTime(EncodeDateTime(2026, 12, 21, 10, 11, 12, 120)),
       "DT(2026,12,21,10,11,12,120000)"},
      {TDS7_SSVARIANTTYPE, 0, 0, 0, false, Null(), "None"},
  };
  EXPECT_EQ(CheckWithServerDecoder(cases), "");
}

// DATETIME2 at every scale: fractions rounded half up (dropped at scale 0), carrying
// into the next second, day and year.
TEST(TTDS7ValueCodec, DateTime2CarriesAtEveryScale) {
  std::vector<TParamCase> cases;
  // The milliseconds lie on both sides of the rounding edges: at scale 2, 994 gives .99 while 995
  // gives a full second and so 9999-01-01 00:00:00. At scale 0, 499 stays and 500 moves on.
  // Starting in 9998 leaves a year to carry into.
  for (int scale = 0; scale <= 7; ++scale)
    for (int ms : {0, 1, 4, 5, 49, 50, 499, 500, 949, 950, 994, 995, 996, 999})
      cases.push_back({TDS_DATETIME2NTYPE, 0, 0, scale, false, Variant(Stamp(9998, 12, 31, 23, 59, 59, ms)),
                       "carry(DT(9998,12,31,23,59,59)," + std::to_string(ms) + "," + std::to_string(scale) + ")"});
  EXPECT_EQ(CheckWithServerDecoder(cases), "");
  // .999 at scale 2 rounds to a full second, and after the last second of 9999 there is no day to
  // carry into.
  EXPECT_THROW(TTDS7ValueCodec::EncodeDateTime2(Stamp(9999, 12, 31, 23, 59, 59, 999), 2), Exception);
}

// Date-time parameters rounded half up to the unit of their type and scale, as SQL
// Server rounds, carrying into the next second, day and year: DATETIME (1/300 s),
// SMALLDATETIME (minutes), TIME and DATETIMEOFFSET at every scale. A TDateTime a hair
// below its millisecond (12:00:00.003 kept as .0029999...) is that millisecond.
TEST(TTDS7ValueCodec, DateTimeParametersRoundToTheirUnit) {
  using C = TTDS7ValueCodec;
  struct TAt {
    int y, mo, d, h, mi, s, ms;
  };
  // For DATETIME, 1 ms is 0.3 units and rounds to 0, 2 ms is 0.6 and rounds to 1, 5 ms is 1.5 and
  // rounds to 2. At the end of a day .998 is 299.4 units and stays, while .999 is 299.7 and
  // carries. The times at 29.999 and 30 seconds lie on either side of the half minute for
  // SMALLDATETIME.
  const std::vector<TAt> ats = {{2024, 6, 1, 12, 0, 0, 3},    {2024, 6, 1, 12, 0, 0, 1},   {2024, 6, 1, 12, 0, 0, 2},
                                {2024, 6, 1, 12, 0, 0, 5},    {2024, 6, 1, 12, 0, 0, 8},   {2024, 6, 1, 12, 0, 0, 9},
                                {2024, 6, 1, 12, 0, 29, 999}, {2024, 6, 1, 12, 0, 30, 0},  {2024, 2, 28, 23, 59, 59, 998},
                                {2024, 12, 31, 23, 59, 59, 999}, {1999, 12, 31, 23, 59, 30, 0}, {1753, 1, 1, 0, 0, 0, 2}};
  // Gives the first two arguments of units, the DT without its milliseconds and then the
  // milliseconds; callers append the third. A tz text must start with a comma, as it goes inside
  // the DT call.
  const auto base = [](const TAt& a, const std::string& tz = "") {
    return "DT(" + std::to_string(a.y) + "," + std::to_string(a.mo) + "," + std::to_string(a.d) + "," +
           std::to_string(a.h) + "," + std::to_string(a.mi) + "," + std::to_string(a.s) + tz + ")," + std::to_string(a.ms);
  };
  std::vector<TParamCase> cases;
  for (const TAt& a : ats) {
    const TDateTime exact = EncodeDateTime(a.y, a.mo, a.d, a.h, a.mi, a.s, a.ms);
    // 1e-10 of a day is 8.64 microseconds, far less than half a millisecond, so both values must
    // give the result expected for the exact one.
    for (const TDateTime v : {exact, exact - 1e-10}) {
      const Variant value = Variant::FromDateTime(v);
      cases.push_back({TDS_DATETIMNTYPE, 0, 0, 0, false, value, "units(" + base(a) + ",300)"});
      // SMALLDATETIME begins in 1900, so the 1753 instant is left out. F(1,60) units per second
      // makes the unit a minute.
      if (a.y > 1900)
        cases.push_back({TDS_DATETIMNTYPE, C::dtSmallDateTime, 0, 0, false, value, "units(" + base(a) + ",F(1,60))"});
      // The expected value keeps only the time of day, so 23:59:59.999 at scale 2 wraps to
      // 00:00:00 instead of failing.
      for (int scale = 0; scale <= 7; ++scale)
        cases.push_back({TDS_TIMENTYPE, 0, 0, scale, false, value,
                         "units(" + base(a) + ",10**" + std::to_string(scale) + ").time()"});
    }
    TSQLTimeStampOffset dto;
    dto.Year = int16_t(a.y), dto.Month = uint16_t(a.mo), dto.Day = uint16_t(a.d), dto.Hour = uint16_t(a.h);
    // A negative offset, next to the positive one tested above. The expected DT carries the same
    // offset, so python compares the two as instants.
    dto.Minute = uint16_t(a.mi), dto.Second = uint16_t(a.s), dto.Fractions = uint32_t(a.ms), dto.TimeZoneHour = -5;
    for (int scale = 0; scale <= 7; ++scale)
      cases.push_back({TDS_DATETIMEOFFSETNTYPE, 0, 0, scale, false, Variant(dto),
                       "units(" + base(a, ",tzinfo=timezone(timedelta(hours=-5))") + ",10**" + std::to_string(scale) + ")"});
  }
  EXPECT_EQ(CheckWithServerDecoder(cases), "");
  // What rounds past the last day of the type is refused, not wrapped.
  TPlpWriter w;
  // .999 is 299.7 units, which rounds to 300 and would start a day after 9999-12-31.
  EXPECT_THROW(C().WriteParam(w, TDS_DATETIMNTYPE, 0, 0, 0, false,
                              Variant::FromDateTime(EncodeDateTime(9999, 12, 31, 23, 59, 59, 999))),
               Exception);
}

// sql_variant base types the writers never produce, as a server sends them; text kept in
// the server's code page without auto-translate.
TEST(TTDS7ValueCodec, DecodesVariantBasesAndKeepsServerBytes) {
  TTDS7ValueCodec codec;
  const std::string coll = "0904d00034";
  const struct {
    // data is the base type, the number of property bytes, the properties and the value. 6a02 1404
    // 01 d2040000 is a decimal of precision 20 and scale 4, positive, 1234, so 0.1234. In the 2b
    // row 303600 is 13872 seconds, 03:51:12 UTC on December 21, and e8fe is -280 minutes, which
    // gives 23:11:12 on the 20th at -04:40. Money sends its high half first: 0 and then 10000 is
    // 1.
    std::string data, shown;
  } variants[] = {
      {"6a02" "1404" "01" "d2040000" "00000000" "00000000" "00000000", "0.1234"},
      {"6c02" "2602" "00" "39300000" "00000000", "-123.45"},
      {"ef07" + coll + "0600" "e9007400e900", "été"},
      {"af07" + coll + "0500" "6361666520", "cafe "},
      {"2400" "ff19966f868b11d0b42d00c04fc964ff", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
      {"2a0103" "7b922f02" "824a0b", "2026-12-21 10:11:12.123"},
      {"2b0100" "303600" "824a0b" "e8fe", "2026-12-20 23:11:12.000 -04:40"},
      {"2600" "2a", "42"},
      {"6e00" "00000000" "10270000", "1"},
      {"a502" "ffff", "0x"},
  };
  for (const auto& v : variants) {
    TTDSValue value;
    value.Data = FromHex(v.data);
    EXPECT_EQ(Show(codec.DecodeSqlVariant(value)), v.shown) << v.data;
  }

  // cp1251 text (Cyrillic_General_CI_AS: LCID 0x0419, sort id 0) stays in its code page.
  TTDSColumnInfo column;
  // Built by hand, with the type byte and the table row for the same type, as no TYPE_INFO is read
  // here.
  column.TypeByte = TDS7_BIGVARCHRTYPE;
  column.TypeInfo = &Tds7TypeTable()[TDS7_BIGVARCHRTYPE];
  column.Collation = {0x0419, 0x00D0, 0};
  const TBytes bytes = {0xcf, 0xf0, 0xe8};
  // Switched off only now, so the variants above were decoded with the codec's default setting.
  codec.SetAutoTranslate(false);
  const AnsiString kept = codec.StringToVariant(column, bytes.data(), 3).AsAnsiString();
  EXPECT_EQ(kept.Bytes, std::string("\xcf\xf0\xe8"));
  // The code page follows from LCID 0x0419, as the sort id is 0.
  EXPECT_EQ(kept.CodePage, 1251);
  EXPECT_EQ(Show(Variant(kept)), "При");
}

// The base types a sql_variant may have (SQL Server's list: numbers, money, the date
// and time types, decimals, GUID, the short binary and character types) are read; every
// other type byte is refused by name, a long type by its length kind.
TEST(TTDS7ValueCodec, SqlVariantBaseTypesAreSqlServers) {
  const std::set<int> bases = {0x30, 0x32, 0x68, 0x34, 0x38, 0x26, 0x7F, 0x3B, 0x3E, 0x6D, 0x3C, 0x7A, 0x6E, 0x3A, 0x3D,
                               0x6F, 0x28, 0x29, 0x2A, 0x2B, 0x6A, 0x6C, 0x24, 0x2D, 0xA5, 0xAD, 0xA7, 0xAF, 0xE7, 0xEF};
  TTDS7ValueCodec codec;
  for (int type = 0; type < 256; ++type) {
    const TTDSTypeInfo& row = Tds7TypeTable()[size_t(type)];
    TTDSValue value;
    // The property count is the one the type table gives, so a type is not turned down for that.
    // The properties themselves and the 16 bytes of value after them are zeros.
    value.Data = {uint8_t(type), row.VariantPropertyBytes};
    value.Data.resize(value.Data.size() + row.VariantPropertyBytes + 16);
    std::string error;
    try {
      codec.DecodeSqlVariant(value);
    } catch (const Exception& e) {
      error = StringToUtf8(e.Message());
    }
    // Only these two messages count as refusing the type. Any other error, such as 16 bytes being
    // the wrong length for a 4-byte integer, means the type itself was recognized.
    const bool refused = error == "Unknown VarFieldInfo.TdsFieldType " + std::to_string(type) ||
                         error == "Unknown LengthType 3 for dtVariant";
    EXPECT_EQ(refused, !bases.count(type)) << "type " << type << ": " << error;
    // For long types the exact message matters, since the check above would also accept the one
    // with the type number.
    if (row.LengthKind == lkLong) {
      EXPECT_EQ(error, "Unknown LengthType 3 for dtVariant") << type;
    }
  }
}

// What the parameter writers refuse.
TEST(TTDS7ValueCodec, RefusesParametersItCannotWrite) {
  TTDS7ValueCodec codec;
  const struct {
    uint8_t type;
    int32_t dataType;
    Variant value;
    // Left empty where any exception will do and its text is not compared. The values lie just
    // past or well beyond a limit: 300 for a range up to 255, 9223372036854775808 one above the
    // largest bigint, 4001 characters where 4000 fit.
    std::string error;
  } cases[] = {
      {TDS_IMAGETYPE, 0, Variant(u"text"), "Not an array or Blob"},
      {TDS_INTNTYPE, TTDS7ValueCodec::dtFloat, Variant(1), "GetVarlenSize wrong UserType 16"},
      {TDS_INTNTYPE, TTDS7ValueCodec::dtUInt8, Variant(300), "Value 300 does not fit a TinyInt"},
      {TDS_INTNTYPE, TTDS7ValueCodec::dtInt8, Variant(40000), "Value 40000 does not fit a SmallInt"},
      {TDS_INTNTYPE, TTDS7ValueCodec::dtUInt64, Variant(9223372036854775808ULL),
       "Value 9223372036854775808 does not fit a BigInt"},
      {TDS7_SSVARIANTTYPE, 0, Variant(String(4001, u'x')),
       "A value of 4001 characters of nvarchar does not fit a sql_variant (at most 8016 bytes: 4000 characters of "
       "nvarchar)"},
      {TDS7_SSVARIANTTYPE, 0, BytesToVariant(TBytes(8001, 1)),
       "A value of 8001 bytes of varbinary does not fit a sql_variant (at most 8016 bytes: 8000 bytes of varbinary)"},
      {TDS7_SSVARIANTTYPE, 0, Variant(StrToBcd(u"1.5")), "Variant type 271 out of VariantTypeToTdsParamType size"},
      {TDS7_SSVARIANTTYPE, 0, Variant::FromError(1), "Unknown VariantTypeToTdsParamType 10"},
      {TDS_DATENTYPE, 0, Variant(u"not a date"), ""},
  };
  for (const auto& c : cases) {
    // A new writer for each case, so bytes written before an error do not reach the next one.
    TPlpWriter w;
    try {
      codec.WriteParam(w, c.type, c.dataType, 0, 0, false, c.value);
      ADD_FAILURE() << int(c.type) << ": no error";
    } catch (const Exception& e) {
      if (!c.error.empty()) {
        EXPECT_EQ(StringToUtf8(e.Message()), c.error) << int(c.type);
      }
    }
  }
  TPlpWriter w;
  // Called directly with a fixed-length integer type, which has neither a one-byte nor a two-byte
  // length in front, so both writers must refuse it.
  EXPECT_THROW(codec.WriteByteLenValue(w, TDS_INT4TYPE, 0, 0, Variant(1)), Exception);
  EXPECT_THROW(codec.WriteUShortLenValue(w, TDS_INT4TYPE, false, Variant(1)), Exception);
}

// The date of a day number, against python3's proleptic Gregorian calendar: the
// ends of the range, leap days of the 4-, 100- and 400-year rules, and a day in every
// 997 over 0001-01-01 .. 9999-12-31, through DATE and through DATETIME2(0).
TEST(TTDS7ValueCodec, DayNumbersDecodeToThePythonDate) {
  // Day 0 is 0001-01-01. The pairs stand on both sides of a year's end: 364 and 365 for year 1,
  // 1460 and 1461 after the first leap year, 36523 and 36524 after 100 years, 146096 and 146097
  // after 400. 3652058 is 9999-12-31.
  std::vector<int64_t> days = {0, 1, 58, 59, 60, 364, 365, 1460, 1461, 36523, 36524, 36525, 146096, 146097,
                               693593, 693654, 693655, 730118, 730119, 3652058};
  for (int64_t d = 3; d < 3652059; d += 997) days.push_back(d);
  std::string list;
  for (int64_t d : days) list += std::to_string(d) + ",";
  // Python counts 0001-01-01 as day 1, hence the d + 1. One process prints all dates, one line
  // each, and the loop below reads them in the same order.
  const std::string out = RunCommand("python3 -c \"import datetime\nfor d in [" + list +
                                     "]: t = datetime.date.fromordinal(d + 1); print(t.year, t.month, t.day)\"");
  std::istringstream in(out);
  for (int64_t d : days) {
    SCOPED_TRACE(d);
    int y = 0, m = 0, day = 0;
    // Stops at the first missing line, so a python that did not run fails here instead of leaving
    // zeros to compare.
    ASSERT_TRUE(in >> y >> m >> day);
    // Three bytes, low byte first: 3652058 is 0x37B9DA and becomes da b9 37.
    const uint8_t date[3] = {uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16)};
    // At scale 0 the time takes three bytes and comes before the date; zeros are midnight, so both
    // decoders must arrive at the same day.
    const uint8_t dt2[6] = {0, 0, 0, date[0], date[1], date[2]};
    TSQLTimeStamp a, b;
    TTDS7ValueCodec::DecodeTimeStamp(TDS_DATENTYPE, 0, 3, date, a);
    TTDS7ValueCodec::DecodeTimeStamp(TDS_DATETIME2NTYPE, 0, 6, dt2, b);
    for (const TSQLTimeStamp* s : {&a, &b}) {
      ASSERT_EQ(s->Year, y);
      ASSERT_EQ(s->Month, m);
      ASSERT_EQ(s->Day, day);
    }
  }
}
