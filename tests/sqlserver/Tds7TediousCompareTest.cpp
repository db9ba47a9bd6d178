// Our requests compared byte for byte with what tedious sent for the same input to the
// test server (recorded by the CTest fixture test sqlserver.record_tedious_requests,
// record_tedious_requests.py, into KVOR_TEDIOUS_REQUESTS: one line per request, named as
// the cases here). ALL_HEADERS is compared with the transaction descriptor and the
// outstanding request count masked. Where the two clients legitimately encode the same
// thing differently, the case says what we send instead, and why.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "../tds/TdsTestServer.h"
#include "base/KXDataTypes.h"
#include "rtl/RtlGuid.h"
#include "rtl/RtlNumeric.h"
#include "sqlserver/Tds7Consts.h"
#include "sqlserver/Tds7Requests.h"
#include "sqlserver/Tds7Values.h"
#include "tds/TdsConsts.h"
#include "tds/TdsProtocol.h"
#include "../PeerTestUtil.h"

namespace {

TBytes FromHex(const std::string& hex) {
  TBytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

struct TRecorded {
  uint8_t type = 0;
  TBytes payload;
};

// The recorded requests by case name; empty when tedious was not there to record.
const std::map<std::string, TRecorded>& Recorded() {
  static const std::map<std::string, TRecorded> all = [] {
    std::map<std::string, TRecorded> m;
    std::ifstream in(KVOR_TEDIOUS_REQUESTS);
    std::string name, hex;
    int type;
    while (in >> name >> type >> hex) m[name] = {uint8_t(type), FromHex(hex)};
    return m;
  }();
  return all;
}

// --- an RPC or transaction-manager request cut into its parts ---

struct TRpcParam {
  String Name;
  uint8_t Status = 0;
  TBytes Data;  // TYPE_INFO and value
};
struct TCutRequest {
  TBytes AllHeaders;  // descriptor and request count zeroed
  TBytes Head;        // RPC: procedure name or id and option flags; TM: the whole request
  std::vector<TRpcParam> Params;
};

class TCutter {
 public:
  explicit TCutter(const TBytes& b) : b_(b) {}
  size_t pos = 0;
  size_t Need(size_t n) {
    if (pos + n > b_.size()) throw std::runtime_error("request cut at byte " + std::to_string(pos));
    size_t at = pos;
    pos += n;
    return at;
  }
  uint64_t Int(size_t n) {
    size_t at = Need(n);
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = v << 8 | b_[at + i];
    return v;
  }
  TBytes Since(size_t from) const { return TBytes(b_.begin() + long(from), b_.begin() + long(pos)); }
  bool AtEnd() const { return pos == b_.size(); }
  String Chars(size_t count) {
    size_t at = Need(2 * count);
    String s;
    for (size_t i = 0; i < count; ++i) s += char16_t(b_[at + 2 * i] | b_[at + 2 * i + 1] << 8);
    return s;
  }

  // TYPE_INFO and value of the RPC parameter types both clients send.
  void TypeAndValue() {
    const uint8_t type = uint8_t(Int(1));
    switch (type) {
      case TDS_INTNTYPE: case TDS_BITNTYPE: case TDS_FLTNTYPE: case TDS_MONEYNTYPE: case TDS_DATETIMNTYPE:
      case TDS_GUIDTYPE:
        Need(1);
        return void(Need(Int(1)));
      case TDS_DECIMALNTYPE: case TDS_NUMERICNTYPE:
        Need(3);
        return void(Need(Int(1)));
      case TDS_DATENTYPE:
        return void(Need(Int(1)));
      case TDS_TIMENTYPE: case TDS_DATETIME2NTYPE: case TDS_DATETIMEOFFSETNTYPE:
        Need(1);
        return void(Need(Int(1)));
      case TDS7_NVARCHARTYPE: case TDS7_BIGVARCHRTYPE: case TDS7_BIGVARBINTYPE: {
        const uint64_t max = Int(2);
        if (type != TDS7_BIGVARBINTYPE) Need(5);
        if (max != 0xFFFF) {
          const uint64_t length = Int(2);
          return void(Need(length == 0xFFFF ? 0 : length));
        }
        if (Int(8) == ~uint64_t(0)) return;  // PLP null
        while (uint64_t chunk = Int(4)) Need(chunk);
        return;
      }
      default:
        throw std::runtime_error("parameter type " + std::to_string(type) + " at byte " + std::to_string(pos - 1));
    }
  }

 private:
  const TBytes& b_;
};

TCutRequest Cut(uint8_t type, const TBytes& payload) {
  TCutter c(payload);
  TCutRequest r;
  const size_t headers = c.Int(4);
  c.pos = 0;
  c.Need(headers);
  r.AllHeaders = c.Since(0);
  // one header of type 2 (transactions): descriptor at 10, request count at 18
  if (r.AllHeaders.size() == 22 && r.AllHeaders[8] == 2) std::fill(r.AllHeaders.begin() + 10, r.AllHeaders.end(), 0);
  size_t from = c.pos;
  if (type != TDS_RPC) {
    c.pos = payload.size();
    r.Head = c.Since(from);
    return r;
  }
  const uint64_t nameLength = c.Int(2);
  c.Need(nameLength == 0xFFFF ? 2 : 2 * nameLength);
  c.Need(2);
  r.Head = c.Since(from);
  while (!c.AtEnd()) {
    TRpcParam p;
    p.Name = c.Chars(c.Int(1));
    p.Status = uint8_t(c.Int(1));
    from = c.pos;
    c.TypeAndValue();
    p.Data = c.Since(from);
    r.Params.push_back(std::move(p));
  }
  return r;
}

// The text of an NVARCHAR parameter (statement, declarations), of either length form.
String Text(const TRpcParam& p) {
  TCutter c(p.Data);
  if (c.Int(1) != TDS7_NVARCHARTYPE) return u"<not NVARCHAR>";
  const bool plp = c.Int(2) == 0xFFFF;
  c.Need(5);
  String s;
  if (!plp) return c.Chars(c.Int(2) / 2);
  c.Need(8);
  while (uint64_t chunk = c.Int(4)) s += c.Chars(chunk / 2);
  return s;
}

// T-SQL type names compare without case and blanks.
String Normal(const String& declaration) {
  String s;
  for (char16_t ch : declaration)
    if (ch != u' ') s += ch >= u'a' && ch <= u'z' ? char16_t(ch - 32) : ch;
  return s;
}

std::string Utf8(const String& s) { return StringToUtf8(s); }

// Our side: the requests module with the value codec behind its parameter hook, as the
// command context joins them (types with a 2-byte length as PLP from TDS 7.2 on).
struct TOurs {
  TTDS7PacketWriter w;
  TTDS7Requests rq{w};
  TTDS7ValueCodec codec;
  std::vector<TTDSParamRef> refs;
  std::vector<Variant> values;

  TOurs() {
    rq.ParamRefs = &refs;
    rq.OnGetParamValue = [this](const TTDSParamRef& r) { return values.at(size_t(r.ParamIndex)); };
    rq.OnWriteParam = [this](TTDSPacketWriter& writer, const TTDSParamRef& r, const Variant& v) {
      codec.WriteParam(writer, r.TdsType, r.DataType, r.Size, r.Scale, codec.SupportsPlp(), v);
    };
  }
  void Add(const String& name, uint8_t type, int dataType, const Variant& v, int size = 0, int scale = 0,
           uint8_t dir = pdInput) {
    TTDSParamRef r;
    r.Name = name;
    r.TdsType = type;
    r.DataType = dataType;
    r.Size = size;
    r.Scale = scale;
    r.Direction = dir;
    r.IsBound = true;
    r.ParamIndex = int(values.size());
    values.push_back(v);
    refs.push_back(r);
  }
  TCutRequest Cut(uint8_t type) const {
    return ::Cut(type, TBytes(w.GetData() + TDSHeaderSize, w.GetData() + w.Size()));
  }
};

#define NEED_RECORDING(name)                                                                              \
  const auto found = Recorded().find(name);                                                               \
  if (found == Recorded().end())                                                                          \
  KVOR_PEER_MISSING() << "no recording of " << (name) << " in " KVOR_TEDIOUS_REQUESTS                            \
               << " (the CTest fixture sqlserver.record_tedious_requests makes it when tedious is installed)"

Variant Stamp(int ms) { return Variant::FromDateTime(EncodeDateTime(2026, 12, 21, 10, 11, 12, ms)); }
TSQLTimeStamp SqlStamp(int second, int ms) { return {2026, 12, 21, 10, 11, uint16_t(second), uint32_t(ms)}; }
TSQLTimeStampOffset SqlStampOffset(int ms) { return {2026, 12, 21, 10, 11, 12, uint32_t(ms), 0, 0}; }

std::string Le(uint64_t v, int n) {
  TBytes b;
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return Hex(b);
}
// A value as one PLP chunk of known total length, with the terminator.
std::string Plp(const TBytes& b) { return Le(b.size(), 8) + Le(b.size(), 4) + Hex(b) + "00000000"; }
TBytes Utf16(const String& s) {
  TBytes b;
  for (char16_t c : s) b.push_back(uint8_t(c)), b.push_back(uint8_t(c >> 8));
  return b;
}

// Long values shown by their start, length and a checksum.
std::string Shown(const std::string& hex) {
  if (hex.size() <= 160) return hex;
  uint32_t h = 2166136261u;
  for (char c : hex) h = (h ^ uint8_t(c)) * 16777619u;
  return hex.substr(0, 96) + "... (" + std::to_string(hex.size() / 2) + " bytes, fnv " + std::to_string(h) + ")";
}

}  // namespace

// sp_executesql "SELECT @p" with one typed parameter, as record_tedious_requests.py has
// tedious send it. Same for every case, and not a fault on either side: tedious names
// sp_executesql's parameters (@statement, @params, @p) and sends the statement and the
// declaration as NVARCHAR(n); from TDS 7.2 on we send them unnamed (by position) and the
// texts as NVARCHAR(MAX). So only the texts of those two are compared (declarations
// without case and blanks), and the value parameter byte for byte.
TEST(TTDS7TediousCompare, TypedParameters) {
  struct TCase {
    const char* name;
    uint8_t type;
    int dataType, size, scale;
    Variant value;
    const char16_t* declaration;         // ours
    const char16_t* tediousDeclaration;  // when it differs from ours
    std::string ours;                    // our TYPE_INFO and value when they differ from tedious's
  };
  const String longText(5000, u'\u00e9');
  const TBytes longBinary(9000, 'x');
  const String guid = u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  const std::string collation = "0904d00034";
  const TCase cases[] = {
      {"int", TDS_INTNTYPE, dtInt32, 0, 0, Variant(-2147483647 - 1), u"INT", nullptr, ""},
      {"int_null", TDS_INTNTYPE, dtInt32, 0, 0, Null(), u"INT", nullptr, ""},
      {"bigint", TDS_INTNTYPE, dtInt64, 0, 0, Variant(9007199254740991LL), u"BIGINT", nullptr, ""},
      {"bigint_null", TDS_INTNTYPE, dtInt64, 0, 0, Null(), u"BIGINT", nullptr, ""},
      {"smallint", TDS_INTNTYPE, dtInt16, 0, 0, Variant(int16_t(-32768)), u"SMALLINT", nullptr, ""},
      {"smallint_null", TDS_INTNTYPE, dtInt16, 0, 0, Null(), u"SMALLINT", nullptr, ""},
      {"tinyint", TDS_INTNTYPE, dtUInt8, 0, 0, Variant(uint8_t(255)), u"TINYINT", nullptr, ""},
      {"tinyint_null", TDS_INTNTYPE, dtUInt8, 0, 0, Null(), u"TINYINT", nullptr, ""},
      // A signed byte and the unsigned 16- and 32-bit integers go as the next wider type.
      {"int8", TDS_INTNTYPE, dtInt8, 0, 0, Variant(-5), u"SMALLINT", nullptr, ""},
      {"int8_null", TDS_INTNTYPE, dtInt8, 0, 0, Null(), u"SMALLINT", nullptr, ""},
      {"uint16", TDS_INTNTYPE, dtUInt16, 0, 0, Variant(65535), u"INT", nullptr, ""},
      {"uint32", TDS_INTNTYPE, dtUInt32, 0, 0, Variant(4294967295LL), u"BIGINT", nullptr, ""},
      {"bit", TDS_BITNTYPE, dtBoolean, 0, 0, Variant(true), u"BIT", nullptr, ""},
      {"bit_null", TDS_BITNTYPE, dtBoolean, 0, 0, Null(), u"BIT", nullptr, ""},
      {"float", TDS_FLTNTYPE, dtFloat, 0, 0, Variant(-1.25e300), u"FLOAT", nullptr, ""},
      {"float_null", TDS_FLTNTYPE, dtFloat, 0, 0, Null(), u"FLOAT", nullptr, ""},
      {"real", TDS_FLTNTYPE, dtSingle, 0, 0, Variant(3.5f), u"REAL", nullptr, ""},
      {"real_null", TDS_FLTNTYPE, dtSingle, 0, 0, Null(), u"REAL", nullptr, ""},
      // Decimals: we declare the value's own precision and scale (12.345 fits DECIMAL(5,3))
      // and always send the 16-byte magnitude (length 17, as the maximum length says);
      // tedious declares the parameter's precision and sends the shortest length for it.
      // A null says nothing of its digits: our TYPE_INFO then carries precision 29, scale 0.
      {"decimal", TDS_DECIMALNTYPE, dtFMTBCD, 10, 3, Variant(StrToBcd(u"12.345")), u"DECIMAL(5,3)", u"decimal(10,3)",
       "6a11050311013930" + std::string(28, '0')},
      {"decimal_null", TDS_DECIMALNTYPE, dtFMTBCD, 10, 3, Null(), u"DECIMAL(10,3)", nullptr, "6a111d0000"},
      {"numeric", TDS_NUMERICNTYPE, dtFMTBCD, 5, 2, Variant(StrToBcd(u"-999.99")), u"NUMERIC(5,2)", nullptr,
       "6c11050211009f8601" + std::string(26, '0')},
      {"numeric_null", TDS_NUMERICNTYPE, dtFMTBCD, 5, 2, Null(), u"NUMERIC(5,2)", nullptr, "6c111d0000"},
      {"money", TDS_MONEYNTYPE, dtCurrency, 0, 0, Variant(Currency::FromRaw(-123456789)), u"MONEY", nullptr, ""},
      {"money_null", TDS_MONEYNTYPE, dtCurrency, 0, 0, Null(), u"MONEY", nullptr, ""},
      // National text: we declare the value's length and announce NVARCHAR(4000) (8000
      // bytes) up to 4000 characters, PLP beyond; tedious declares and announces the
      // parameter's length (20). A long value: one PLP chunk of known total length, where
      // tedious sends the total as unknown (0xFFFFFFFFFFFFFFFE); both are valid PLP.
      {"nvarchar", TDS7_NVARCHARTYPE, dtWideString, 20, 0, Variant(String(u"h\u00e9llo \u4e16\u754c")),
       u"NVARCHAR(8)", u"nvarchar(20)", "e7401f" + collation + "1000" + Hex(Utf16(u"h\u00e9llo \u4e16\u754c"))},
      {"nvarchar_null", TDS7_NVARCHARTYPE, dtWideString, 20, 0, Null(), u"NVARCHAR(20)", nullptr,
       "e7401f" + collation + "ffff"},
      {"nvarcharmax", TDS7_NVARCHARTYPE, dtWideString, 0, 0, Variant(longText), u"NVARCHAR(MAX)", nullptr,
       "e7ffff" + collation + Plp(Utf16(longText))},
      // tedious declares a null without a length as nvarchar(1), we as NVARCHAR(MAX).
      {"nvarcharmax_null", TDS7_NVARCHARTYPE, dtWideString, 0, 0, Null(), u"NVARCHAR(MAX)", u"nvarchar(1)", ""},
      // 8-bit text and binary strings go as PLP from TDS 7.2 on (the maximum length
      // 0xFFFF), whatever their length; a binary value is declared VARBINARY(MAX).
      // tedious announces the parameter's length. Same bytes of the value (cp1252 for
      // the collation 0x0409/52).
      {"varchar", TDS7_BIGVARCHRTYPE, dtString, 20, 0, Variant(String(u"caf\u00e9")), u"VARCHAR(4)", u"varchar(20)",
       "a7ffff" + collation + Plp({'c', 'a', 'f', 0xe9})},
      {"varchar_null", TDS7_BIGVARCHRTYPE, dtString, 20, 0, Null(), u"VARCHAR(20)", nullptr,
       "a7ffff" + collation + "ffffffffffffffff"},
      {"varbinary", TDS7_BIGVARBINTYPE, dtVarBytes, 16, 0, BytesToVariant({1, 2}), u"VARBINARY(MAX)",
       u"varbinary(16)", "a5ffff" + Plp({1, 2})},
      {"varbinary_null", TDS7_BIGVARBINTYPE, dtVarBytes, 16, 0, Null(), u"VARBINARY(16)", nullptr,
       "a5ffffffffffffffffffff"},
      {"varbinarymax", TDS7_BIGVARBINTYPE, dtVarBytes, 0, 0, BytesToVariant(longBinary), u"VARBINARY(MAX)", nullptr,
       "a5ffff" + Plp(longBinary)},
      {"varbinarymax_null", TDS7_BIGVARBINTYPE, dtVarBytes, 0, 0, Null(), u"VARBINARY(MAX)", u"varbinary(1)",
       "a5ffffffffffffffffffff"},
      {"date", TDS_DATENTYPE, dtDate, 0, 0, Variant::FromDateTime(EncodeDate(2026, 12, 21)), u"DATE", nullptr, ""},
      {"date_null", TDS_DATENTYPE, dtDate, 0, 0, Null(), u"DATE", nullptr, ""},
      {"time7", TDS_TIMENTYPE, dtTime, 0, 7, Variant::FromDateTime(EncodeTime(10, 11, 12, 123)), u"TIME(7)", nullptr,
       ""},
      {"time7_null", TDS_TIMENTYPE, dtTime, 0, 7, Null(), u"TIME(7)", nullptr, ""},
      {"time0", TDS_TIMENTYPE, dtTime, 0, 0, Variant::FromDateTime(EncodeTime(10, 11, 12, 0)), u"TIME(0)", nullptr, ""},
      {"time0_null", TDS_TIMENTYPE, dtTime, 0, 0, Null(), u"TIME(0)", nullptr, ""},
      // Time types below the value's precision round as SQL Server converts a literal
      // (10:11:12.6 at TIME(0) is 10:11:13), as tedious does.
      {"time0_round", TDS_TIMENTYPE, dtTime, 0, 0, Variant::FromDateTime(EncodeTime(10, 11, 12, 600)), u"TIME(0)",
       nullptr, ""},
      {"datetime", TDS_DATETIMNTYPE, dtDateTime, 0, 0, Stamp(123), u"DATETIME", nullptr, ""},
      {"datetime_null", TDS_DATETIMNTYPE, dtDateTime, 0, 0, Null(), u"DATETIME", nullptr, ""},
      // 23:59:59.999 rounds past the day's last tick (23:59:59.997) into the next day
      // (00:00:00.000), as SQL Server converts the literal and as tedious does.
      {"datetime_carry", TDS_DATETIMNTYPE, dtDateTime, 0, 0,
       Variant::FromDateTime(EncodeDateTime(2026, 12, 21, 23, 59, 59, 999)), u"DATETIME", nullptr, ""},
      {"smalldatetime", TDS_DATETIMNTYPE, dtTime, 0, 0, Variant::FromDateTime(EncodeDateTime(2026, 12, 21, 10, 11, 0, 0)),
       u"SMALLDATETIME", nullptr, ""},
      {"smalldatetime_null", TDS_DATETIMNTYPE, dtTime, 0, 0, Null(), u"SMALLDATETIME", nullptr, ""},
      // 10:11:40 is 10:12 as SQL Server converts to SMALLDATETIME (30 seconds and more
      // round up); tedious drops the seconds and sends 10:11.
      {"smalldatetime_round", TDS_DATETIMNTYPE, dtTime, 0, 0,
       Variant::FromDateTime(EncodeDateTime(2026, 12, 21, 10, 11, 40, 0)), u"SMALLDATETIME", nullptr, "6f040427b56402"},
      {"datetime2_7", TDS_DATETIME2NTYPE, dtSQLTimeStamp, 0, 7, Variant(SqlStamp(12, 123)), u"DATETIME2(7)", nullptr,
       ""},
      {"datetime2_7_null", TDS_DATETIME2NTYPE, dtSQLTimeStamp, 0, 7, Null(), u"DATETIME2(7)", nullptr, ""},
      {"datetime2_3", TDS_DATETIME2NTYPE, dtSQLTimeStamp, 0, 3, Variant(SqlStamp(12, 123)), u"DATETIME2(3)", nullptr,
       ""},
      {"datetime2_3_null", TDS_DATETIME2NTYPE, dtSQLTimeStamp, 0, 3, Null(), u"DATETIME2(3)", nullptr, ""},
      // 23:59:59.6 at scale 0 rounds into the next day (00:00:00), as at every scale.
      // tedious rounds without carrying into the next day:
      // it sends the time 86400 seconds of the same day, past the TIME range (0 to 86399
      // at scale 0), a value SQL Server refuses. tedious is wrong here.
      {"datetime2_0_round", TDS_DATETIME2NTYPE, dtSQLTimeStamp, 0, 0,
       Variant(TSQLTimeStamp{2026, 12, 21, 23, 59, 59, 600}), u"DATETIME2(0)", nullptr, "2a0006000000834a0b"},
      {"datetimeoffset7", TDS_DATETIMEOFFSETNTYPE, dtSQLTimeStampOffset, 0, 7, Variant(SqlStampOffset(123)),
       u"DATETIMEOFFSET(7)", nullptr, ""},
      {"datetimeoffset7_null", TDS_DATETIMEOFFSETNTYPE, dtSQLTimeStampOffset, 0, 7, Null(), u"DATETIMEOFFSET(7)",
       nullptr, ""},
      {"datetimeoffset0", TDS_DATETIMEOFFSETNTYPE, dtSQLTimeStampOffset, 0, 0, Variant(SqlStampOffset(0)),
       u"DATETIMEOFFSET(0)", nullptr, ""},
      {"datetimeoffset0_null", TDS_DATETIMEOFFSETNTYPE, dtSQLTimeStampOffset, 0, 0, Null(), u"DATETIMEOFFSET(0)",
       nullptr, ""},
      {"datetimeoffset0_round", TDS_DATETIMEOFFSETNTYPE, dtSQLTimeStampOffset, 0, 0,
       Variant(TSQLTimeStampOffset{2026, 12, 21, 23, 59, 59, 600, 0, 0}), u"DATETIMEOFFSET(0)", nullptr,
       "2b0008000000834a0b0000"},  // as DATETIME2(0) above, tedious likewise past the range
      {"guid", TDS_GUIDTYPE, dtGuid, 0, 0, Variant(guid), u"UNIQUEIDENTIFIER", nullptr, ""},
      {"guid_null", TDS_GUIDTYPE, dtGuid, 0, 0, Null(), u"UNIQUEIDENTIFIER", nullptr, ""},
  };
  if (Recorded().empty())
    KVOR_PEER_MISSING() << "nothing recorded in " KVOR_TEDIOUS_REQUESTS " (tedious missing: npm ci in tools/tdsserver/peers)";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    NEED_RECORDING(c.name);
    const TCutRequest theirs = Cut(found->second.type, found->second.payload);
    TOurs ours;
    ours.Add(u"p", c.type, c.dataType, c.value, c.size, c.scale);
    const uint8_t type = ours.rq.ExecuteBatch(u"SELECT @p");
    ASSERT_EQ(type, found->second.type);
    const TCutRequest mine = ours.Cut(type);
    EXPECT_EQ(mine.AllHeaders, theirs.AllHeaders);
    EXPECT_EQ(Hex(mine.Head), Hex(theirs.Head));
    ASSERT_EQ(mine.Params.size(), 3u);
    ASSERT_EQ(theirs.Params.size(), 3u);
    EXPECT_EQ(Text(mine.Params[0]), Text(theirs.Params[0]));
    EXPECT_EQ(Utf8(Text(mine.Params[1])), Utf8(u"@p " + String(c.declaration)));
    EXPECT_EQ(Utf8(Normal(Text(theirs.Params[1]))),
              Utf8(Normal(u"@p " + String(c.tediousDeclaration ? c.tediousDeclaration : c.declaration))));
    EXPECT_EQ(mine.Params[2].Status, theirs.Params[2].Status);
    const std::string tedious = Hex(theirs.Params[2].Data);
    EXPECT_EQ(Shown(Hex(mine.Params[2].Data)), Shown(c.ours.empty() ? tedious : c.ours));
    if (!c.ours.empty()) {
      EXPECT_NE(c.ours, tedious) << "now the same as tedious's: drop the difference";
    }
  }
}

namespace {

// One field of a parameter in text: its name, status or data (an NVARCHAR text among
// the leading texts, declarations without case and blanks, else hex); "-" when the
// request has no such parameter.
std::string Field(const TCutRequest& r, size_t i, const std::string& field, bool text) {
  if (i >= r.Params.size()) return "-";
  const TRpcParam& p = r.Params[i];
  if (field == "name") return Utf8(p.Name);
  if (field == "status") return std::to_string(p.Status);
  return text ? Utf8(Normal(Text(p))) : Hex(p.Data);
}

}  // namespace

// The other requests, as record_tedious_requests.py has tedious send them: sp_executesql,
// sp_prepare, sp_execute and sp_unprepare, a procedure by name, and the transaction
// manager's begin and commit. Parameters are compared field by field; every difference
// is listed with the reason it is not a fault.
TEST(TTDS7TediousCompare, RequestKinds) {
  struct TDiff {
    size_t param;
    std::string field, ours, tedious;
  };
  struct TCase {
    const char* name;
    std::function<uint8_t(TOurs&)> build;
    std::set<size_t> texts;  // the leading NVARCHAR texts
    std::vector<TDiff> diffs;
  };
  // From TDS 7.2 on we send the parameters of sp_executesql, sp_execute and procedures by
  // position, without names; tedious names them. SQL Server binds either way.
  auto unnamed = [](std::vector<std::pair<size_t, std::string>> names) {
    std::vector<TDiff> d;
    for (auto& [i, n] : names) d.push_back({i, "name", "", n});
    return d;
  };
  auto with = [](std::vector<TDiff> a, const std::vector<TDiff>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const TCase cases[] = {
      {"executesql",
       [](TOurs& o) {
         o.Add(u"i", TDS_INTNTYPE, dtInt32, Variant(41));
         o.Add(u"s", TDS7_NVARCHARTYPE, dtWideString, Variant(String(u"h\u00e9llo")));
         return o.rq.ExecuteBatch(u"SELECT @i + 1 AS i, @s AS s");
       },
       {0, 1},
       with(unnamed({{0, "@statement"}, {1, "@params"}, {2, "@i"}, {3, "@s"}}),
            // NVARCHAR(4000) announced where tedious announces the text's own length
            {{3, "data", "e7401f0904d000340a00" + Hex(Utf16(u"h\u00e9llo")),
              "e70a000904d000340a00" + Hex(Utf16(u"h\u00e9llo"))}})},
      {"prepare",
       [](TOurs& o) {
         o.Add(u"a", TDS_INTNTYPE, dtInt32, Variant(21));
         return o.rq.ExecutePreparedRpc(TTDS7Requests::SpPrepare, 0, u"SELECT @a * 2 AS twice");
       },
       {1, 2},
       // sp_prepare(@handle OUTPUT, @params, @stmt, @options): our handle goes under the
       // name the response's RETURNVALUE is matched by, with the handle we have (0) where
       // tedious sends null (the server ignores the input of an output); we add @options
       // 1 (return the result's metadata), which tedious leaves to its default.
       {{0, "name", "ReservedParamName_StatementID", "@handle"},
        {0, "data", "26040400000000", "260400"},
        {1, "name", "", "@params"},
        {2, "name", "", "@stmt"},
        {3, "name", "", "-"},
        {3, "status", "0", "-"},
        {3, "data", "26040401000000", "-"}}},
      {"execute",
       [](TOurs& o) {
         o.Add(u"a", TDS_INTNTYPE, dtInt32, Variant(21));
         return o.rq.ExecutePreparedRpc(TTDS7Requests::SpExecute, 1, u"");
       },
       {},
       // Our statement handle goes by reference (status 1) to sp_execute and
       // sp_unprepare too, so that a RETURNVALUE of it matches; tedious sends it as input.
       with(unnamed({{1, "@a"}}), {{0, "status", "1", "0"}})},
      {"unprepare", [](TOurs& o) { return o.rq.ExecutePreparedRpc(TTDS7Requests::SpUnprepare, 1, u""); },
       {},
       {{0, "name", "ReservedParamName_StatementID", "@handle"}, {0, "status", "1", "0"}}},
      {"proc",
       [](TOurs& o) {
         o.Add(u"a", TDS_INTNTYPE, dtInt32, Variant(21));
         o.Add(u"b", TDS_INTNTYPE, dtInt32, Null(), 0, 0, pdOutput);
         return o.rq.ExecuteProcByName(u"cmp_p");
       },
       {},
       unnamed({{0, "@a"}, {1, "@b"}})},
      {"begin", [](TOurs& o) { return o.rq.TransactionRequest(tmBeginXact, ilReadCommitted, u"tx1", {}); }, {}, {}},
      {"commit", [](TOurs& o) { return o.rq.TransactionRequest(tmCommitXact, 0, u"", {}); }, {}, {}},
  };
  if (Recorded().empty())
    KVOR_PEER_MISSING() << "nothing recorded in " KVOR_TEDIOUS_REQUESTS " (tedious missing: npm ci in tools/tdsserver/peers)";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    NEED_RECORDING(c.name);
    const TCutRequest theirs = Cut(found->second.type, found->second.payload);
    TOurs ours;
    const uint8_t type = c.build(ours);
    ASSERT_EQ(type, found->second.type);
    const TCutRequest mine = ours.Cut(type);
    EXPECT_EQ(mine.AllHeaders, theirs.AllHeaders);
    EXPECT_EQ(Hex(mine.Head), Hex(theirs.Head));
    for (size_t i = 0; i < std::max(mine.Params.size(), theirs.Params.size()); ++i)
      for (const std::string field : {"name", "status", "data"}) {
        SCOPED_TRACE("parameter " + std::to_string(i) + " " + field);
        const bool text = c.texts.count(i) > 0;
        std::string want = Field(theirs, i, field, text), tedious = want;
        for (const TDiff& d : c.diffs)
          if (d.param == i && d.field == field) {
            EXPECT_EQ(tedious, d.tedious) << "tedious sends something else now";
            want = d.ours;
          }
        EXPECT_EQ(Field(mine, i, field, text), want);
      }
  }
}

// The transaction manager's begin, save, rollback and commit at each TDS version that has
// them, byte for byte against tedious's beginTransaction, saveTransaction,
// rollbackTransaction and commitTransaction (the descriptor in ALL_HEADERS, which the
// server chose, is zeroed on both sides).
TEST(TTDS7TediousCompare, TransactionManagerAtEachVersion) {
  struct TStep {
    const char* name;
    uint16_t type;
    int isolation;
    const char16_t* txName;
  };
  const TStep steps[] = {{"begin", tmBeginXact, ilReadCommitted, u"tx1"},
                         {"save", tmSaveXact, 0, u"sp1"},
                         {"rollback", tmRollbackXact, 0, u""},
                         {"begin2", tmBeginXact, ilReadCommitted, u"tx2"},
                         {"commit", tmCommitXact, 0, u""}};
  const std::pair<const char*, uint32_t> versions[] = {
      {"7_2", 0x72090002}, {"7_3_A", 0x730A0003}, {"7_3_B", 0x730B0003}, {"7_4", 0x74000004}};
  if (Recorded().empty())
    KVOR_PEER_MISSING() << "nothing recorded in " KVOR_TEDIOUS_REQUESTS " (tedious missing: npm ci in tools/tdsserver/peers)";
  for (const auto& [version, word] : versions)
    for (const TStep& s : steps) {
      const std::string name = std::string("tm") + version + "_" + s.name;
      SCOPED_TRACE(name);
      NEED_RECORDING(name);
      TOurs ours;
      ours.rq.TdsVersion = word;
      const uint8_t type = ours.rq.TransactionRequest(s.type, s.isolation, s.txName, {});
      ASSERT_EQ(type, found->second.type);
      const TCutRequest theirs = Cut(type, found->second.payload);
      const TCutRequest mine = ours.Cut(type);
      EXPECT_EQ(Hex(mine.AllHeaders), Hex(theirs.AllHeaders));
      EXPECT_EQ(Hex(mine.Head), Hex(theirs.Head));
    }
}
