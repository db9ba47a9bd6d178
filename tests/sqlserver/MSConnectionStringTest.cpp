// Connection-string builders over a fake component that keeps its properties in a map.
// The syntax is checked against an independent parser (npm @tediousjs/connection-string,
// tests/sqlserver/peers) where it is installed.
#include "sqlserver/MSConnectionString.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "base/KXSockets.h"
#include "sqlserver/MSProviderNames.h"
#include "../PeerTestUtil.h"

namespace {

// The component side: every property id with its value; Empty when never set.
struct FakeComponent {
  // Holds an entry for each id ever set, defaults included, so comparing whole maps or their sizes
  // shows which properties a text touched.
  std::map<int, Variant> props;
  Variant Get(int code) const {
    auto it = props.find(code);
    return it == props.end() ? Variant() : it->second;
  }
  void Set(int code, const Variant& v) { props[code] = v; }
};

template <class Builder>
struct Bound {
  FakeComponent component;
  // Both lambdas capture this, so a Bound must stay where it was built: a copy or move would leave
  // its builder working on the old component. The component is declared first so that it exists
  // before the builder and outlives it.
  Builder builder{[this](int c) { return component.Get(c); }, [this](int c, const Variant& v) { component.Set(c, v); }};
  // The builder's text after all properties were set to their defaults and then the text applied.
  Bound& Apply(const String& text) {
    builder.SetConnectionString(text);
    return *this;
  }
};

using MSBound = Bound<TMSConnectionStringBuilder>;
using CompactBound = Bound<TMSCompactConnectionStringBuilder>;

String U(const char* s) { return AsciiToString(s); }

// --- The independent parser

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quotes and backslashes are escaped, so test texts must not hold control characters,
    // which JSON forbids bare inside strings.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The pairs as the peer reports them: keys lower-cased, the last value of a key at the place
// of its first occurrence; "ERR" for a text it refuses.
std::string OurReading(const std::string& text) {
  // A vector and not a map, to keep first-seen order: "K=1;k=2" gives [["k","2"]], one entry with
  // the later value.
  std::vector<std::pair<std::string, std::string>> entries;
  try {
    for (const TConnectionStringPair& p : ParseConnectionString(Utf8ToString(text))) {
      const std::string key = StringToUtf8(LowerCase(p.Key));
      const std::string value = StringToUtf8(p.Value);
      auto it = std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.first == key; });
      if (it == entries.end())
        entries.emplace_back(key, value);
      else
        it->second = value;
    }
  } catch (const EConnectionStringError&) {
    return "ERR";
  }
  std::string out = "[";
  for (const auto& [k, v] : entries) out += (out.size() > 1 ? "," : "") + ("[" + JsonString(k) + "," + JsonString(v) + "]");
  return out + "]";
}

// The peer's reading of each text, one line each; empty when the peer is not installed.
std::vector<std::string> PeerReadings(const std::vector<std::string>& texts) {
  const std::string peers = KVOR_SOURCE_DIR "/tests/sqlserver/peers";
  if (!std::ifstream(peers + "/node_modules/@tediousjs/connection-string/package.json")) return {};
  char inputPath[] = "/tmp/connstr-peer-XXXXXX";
  const int fd = mkstemp(inputPath);
  EXPECT_GE(fd, 0);
  close(fd);
  {
    // The enclosing block ends before node is started, so the stream is flushed and closed and the
    // whole array is in the file.
    std::ofstream input(inputPath);
    input << "[";
    for (size_t i = 0; i < texts.size(); ++i) input << (i ? "," : "") << JsonString(texts[i]);
    input << "]";
  }
  // The shell sees this script inside double quotes, so it must not contain a double quote, dollar
  // sign or backtick. With node -e, argv[1] is the first argument after the script, here the input
  // path.
  const std::string script =
      "const {parse}=require('@tediousjs/connection-string');"
      "for (const t of JSON.parse(require('fs').readFileSync(process.argv[1],'utf8'))) {"
      " let r; try { r = JSON.stringify([...parse(t)]); } catch (e) { r = 'ERR'; } console.log(r); }";
  const std::string command = "cd '" + peers + "' && node -e \"" + script + "\" '" + inputPath + "'";
  std::vector<std::string> lines;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(line);
    }
    EXPECT_EQ(pclose(p), 0);
  }
  std::remove(inputPath);
  EXPECT_EQ(lines.size(), texts.size());
  return lines;
}

TEST(ConnectionStringSyntax, ReadsAsTheIndependentParser) {
  // Quoted, braced, spaced, empty and malformed forms. Refusal counts as a reading too: where one
  // side answers "ERR" the other must as well.
  const std::vector<std::string> texts = {
      "User ID=user;Password=password;Initial Catalog=AdventureWorks;Server=MySqlServer",
      "k = v ;  k2=  two words  ;",
      ";;k=v;;",
      "k=\"a;b=c\"",
      "k=\"a\"\"b\"",
      "k='it''s'",
      "k='say \"hi\"'",
      "k=\" padded \"",
      "k={a;b}",
      "k={a}}b}",
      "k=a{b",
      "k=a\"b",
      "k=a=b",
      "a==b=c",
      "K=1;k=2",
      "k=",
      "k=''",
      "k=\"a\"b",
      "=v",
      "k=\"open",
      "k={open",
  };
  const std::vector<std::string> peer = PeerReadings(texts);
  if (peer.empty()) KVOR_PEER_MISSING() << "the independent parser is not installed (npm ci in tests/sqlserver/peers)";
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(OurReading(texts[i]), peer[i]) << texts[i];
}

// Values that could end a pair or add a key if written bare.
const char* const kHostileValues[] = {
    "a;b", "a=b", "x;Data Source=evil", "\"quoted\"", "it's", "{braced}", "a}b{", " lead", "trail ", "a\"\"b", ";", "=",
    "'", "\"", "{", "}", "p;w=d\"'{}",
};

// The value is set straight into the component, written out by the builder and read into a second
// component. Were "x;Data Source=evil" written bare, the target's server would change from host,
// which the comparison of all ids catches.
TEST(ConnectionStringRoundTrip, HostileValuesComeBackAndSetNoOtherKey) {
  std::vector<std::string> written;
  for (const char* value : kHostileValues) {
    for (int code : {propPassword, propApplicationName}) {
      SCOPED_TRACE(std::string(value) + " for id " + std::to_string(code));
      MSBound source;
      source.Apply(u"Data Source=host;Initial Catalog=db");
      source.component.Set(code, U(value));
      const String text = source.builder.ConnectionString();
      MSBound target;
      target.Apply(text);
      // The size check finds an id the source lacks, which the loop over the source's ids alone
      // would miss.
      EXPECT_EQ(target.component.props.size(), source.component.props.size());
      for (const auto& [id, v] : source.component.props) EXPECT_EQ(VarToStr(target.component.Get(id)), VarToStr(v)) << id;
      written.push_back(StringToUtf8(text));
    }
  }
  // The independent parser reads the same values from the written texts.
  const std::vector<std::string> peer = PeerReadings(written);
  for (size_t i = 0; i < peer.size(); ++i) EXPECT_EQ(OurReading(written[i]), peer[i]) << written[i];
}

TEST(ConnectionStringRoundTrip, PasswordWithSeparatorsIsQuoted) {
  MSBound b;
  // Applying an empty text stores the defaults first, leaving the password as the one property
  // that gets written.
  b.Apply(u"");
  b.component.Set(propPassword, String(u"se;cr=et"));
  EXPECT_EQ(b.builder.ConnectionString(), u"Password=\"se;cr=et\"");
}

TEST(ConnectionStringBuilder, DefaultsAreNotWritten) {
  MSBound b;
  b.Apply(u"");
  EXPECT_EQ(b.builder.ConnectionString(), u"");
  EXPECT_EQ(b.component.Get(propPort).AsInteger(), 1433);
  EXPECT_EQ(b.component.Get(propPacketSize).AsInteger(), 4096);
  EXPECT_TRUE(b.component.Get(propAutoTranslate).AsBoolean());
  b.component.Set(propPort, 0);  // 0 means the default port too
  EXPECT_EQ(b.builder.ConnectionString(), u"");
  b.component.Set(propPort, 1500);
  b.component.Set(propProvider, static_cast<int>(prDirect));
  b.component.Set(propMultipleActiveResultSets, true);
  b.component.Set(propApplicationIntent, static_cast<int>(aiReadOnly));
  // Keys come out in the builder's own order: Port was set before Provider here but is written
  // after it.
  EXPECT_EQ(b.builder.ConnectionString(),
            u"Provider=TDS;Port=1500;Application Intent=ReadOnly;MultipleActiveResultSets=True");
}

// Keys are tried in differing letter case and under several synonyms, and values must arrive
// converted to the property's type: "Encrypt=1" and "MARS=yes" both give true, "Port=1500" an
// integer. The last case goes through the same setter with the negative id -4.
TEST(ConnectionStringBuilder, KeysAndSynonymsSetTheirIds) {
  struct Case {
    const char* text;
    int id;
    Variant expected;
  } cases[] = {
      {"Data Source=h", propServer, U("h")},
      {"server=h", propServer, U("h")},
      {"Network Address=h", propServer, U("h")},
      {"Initial Catalog=d", propDatabase, U("d")},
      {"DATABASE=d", propDatabase, U("d")},
      {"UID=u", propUsername, U("u")},
      {"User Name=u", propUsername, U("u")},
      {"PWD=p", propPassword, U("p")},
      {"Connect Timeout=30", propConnectionTimeout, 30},
      {"Port=1500", propPort, 1500},
      {"IPVersion=IPv6", propIPVersion, static_cast<int>(ivIPv6)},
      {"IP Version=ivIPBoth", propIPVersion, static_cast<int>(ivIPBoth)},
      {"ApplicationIntent=readonly", propApplicationIntent, static_cast<int>(aiReadOnly)},
      {"MARS Connectionion=true", propMultipleActiveResultSets, true},
      {"MARS=yes", propMultipleActiveResultSets, true},
      {"Encrypt=1", propEncrypt, true},
      {"TrustServerCertificate=True", propTrustServerCertificate, true},
      {"Force Create Database=false", propForceCreateDatabase, false},
      {"App=a", propApplicationName, U("a")},
      {"WSID=w", propWorkstationID, U("w")},
      {"Language=us_english", propLanguage, U("us_english")},
      {"Net=dbmssocn", propNetworkLibrary, U("dbmssocn")},
      {"Initial File Name=f", propInitialFileName, U("f")},
      {"Failover_Partner=p", propFailoverPartner, U("p")},
      {"MultiSubnetFailover=true", propMultiSubnetFailover, true},
      {"Multiple Connections=false", propMultipleConnections, false},
      {"PacketSize=8192", propPacketSize, 8192},
      {"Provider=sqloledb.1", propProvider, static_cast<int>(prSQL)},
      {"OLEDBProvider=TDS", propProvider, static_cast<int>(prDirect)},
      {"Max Pool Size=5", -4, 5},
  };
  for (const Case& c : cases) {
    MSBound b;
    ASSERT_NO_THROW(b.Apply(U(c.text))) << c.text;
    EXPECT_EQ(b.component.Get(c.id), c.expected) << c.text;
  }
}

TEST(ConnectionStringBuilder, RefusedTextsChangeNothing) {
  // The refusals have different causes: "99999999999" does not fit a 32-bit integer, "SQLOLEDB"
  // lacks the ".1" that the accepted provider name has, and "a;b" leaves a second pair, b, without
  // "=".
  const char* const texts[] = {
      "Port=abc", "Port=99999999999", "Encrypt=maybe", "IP Version=IPv5", "Provider=SQLOLEDB", "Provider=ODBC",
      "Unknown Key=1", "Data Source=a;b", "Data Source=\"unterminated",
      "keyonly",  // a pair without "=" is refused, not skipped
  };
  for (const char* text : texts) {
    MSBound b;
    b.Apply(u"Data Source=h;Port=1500");
    const auto before = b.component.props;
    // A valid pair goes in front of the bad one. Data Source must still be h afterwards, so the
    // builder has to check the whole text before it sets anything.
    EXPECT_THROW(b.Apply(U(std::string("Data Source=other;").append(text).c_str())), EConnectionStringError) << text;
    EXPECT_EQ(b.component.props, before) << text;
  }
}

TEST(ConnectionStringBuilder, UnquotedValuesHoldOnlyPlainCharacters) {
  for (int c = 1; c < 0x180; ++c) {
    // The range 33 to 58 ends just before the semicolon, angle brackets, equals sign and question
    // mark; 64 to 90 runs from @ to Z. Square brackets, braces, the caret, the backquote, the
    // tilde, control characters and all codes above 124 are left out.
    const bool allowed = c == ' ' || (c >= 33 && c <= 58) || (c >= 64 && c <= 90) || c == '\\' || c == '_' ||
                         (c >= 97 && c <= 122) || c == '|';
    // Set between two letters, the character is never at an end, so this tests the character
    // itself and not the handling of leading or trailing space.
    const String value = u"a" + String(1, static_cast<WideChar>(c)) + u"b";
    MSBound b;
    if (allowed)
      EXPECT_NO_THROW(b.builder.CheckParamValue(u"Data Source", value, false)) << c;
    else
      EXPECT_THROW(b.builder.CheckParamValue(u"Data Source", value, false), EConnectionStringError) << c;
    // Passwords are exempt from the character rule, and so is a value that the last argument marks
    // as quoted.
    EXPECT_NO_THROW(b.builder.CheckParamValue(u"pwd", value, false)) << c;
    EXPECT_NO_THROW(b.builder.CheckParamValue(u"Data Source", value, true)) << c;
  }
  MSBound b;
  EXPECT_THROW(b.Apply(u"Initial Catalog=db<1>"), EConnectionStringError);
  EXPECT_NO_THROW(b.Apply(u"Initial Catalog=\"db<1>\";Password=p<w>"));
  EXPECT_EQ(VarToStr(b.component.Get(propDatabase)), u"db<1>");
  EXPECT_EQ(VarToStr(b.component.Get(propPassword)), u"p<w>");
}

TEST(ConnectionStringBuilder, AuthenticationTexts) {
  MSBound b;
  TConnectionStringParam authentication;
  authentication.Name = u"Integrated Security";
  authentication.Code = propAuthentication;
  // The SSPI text is matched in its exact case: "sspi" is not converted and comes back as the
  // string itself, where "SSPI", "true" and "1" give auWindows.
  struct Case {
    const char* text;
    Variant expected;
  } cases[] = {
      {"SSPI", static_cast<int>(auWindows)}, {"true", static_cast<int>(auWindows)}, {"1", static_cast<int>(auWindows)},
      {"False", static_cast<int>(auServer)}, {"0", static_cast<int>(auServer)},   {"sspi", U("sspi")},
  };
  for (const Case& c : cases) EXPECT_EQ(b.builder.ConvertStrToVar(authentication, U(c.text)), c.expected) << c.text;
}

TEST(ConnectionStringBuilder, IgnoredKeysAreAcceptedAndNeverWritten) {
  MSBound b;
  b.Apply(u"Use Procedure for Prepare=1;Asynchronous Connection=x;Client Failover=y;"
          u"Tag with column collation when possible=z;Data Source=h");
  // The ids from the first to the last constant are walked as one range; each must still be unset,
  // though odd values such as "x" were accepted.
  for (int code = cpTagWithColumnCollation; code <= cpUseProcedureForPrepare; ++code)
    EXPECT_TRUE(b.component.Get(code).IsEmpty()) << code;
  EXPECT_EQ(b.builder.ConnectionString(), u"Data Source=h");
}

TEST(ConnectionStringBuilder, ProviderNames) {
  MSBound b;
  b.Apply(u"Provider=sqlncli10.1;Data Source=h");
  EXPECT_EQ(b.builder.ProviderName(), u"SQLNCLI10.1");
  EXPECT_EQ(b.component.Get(propProvider).AsInteger(), prNativeClient);
  EXPECT_EQ(b.component.Get(propNativeClientVersion).AsInteger(), nc2008);
  EXPECT_EQ(b.builder.ConnectionString(), u"Provider=SQLNCLI10.1;Data Source=h");
  // A text without Provider puts the provider back to prAuto and forgets the earlier name, so
  // nothing of the first text is carried into the second.
  b.Apply(u"Data Source=h");
  EXPECT_EQ(b.component.Get(propProvider).AsInteger(), prAuto);
  EXPECT_EQ(b.builder.ProviderName(), u"");
  EXPECT_EQ(b.builder.ConnectionString(), u"Data Source=h");
}

TEST(ConnectionStringBuilder, CompactProviderMakesDataSourceTheDatabaseFile) {
  MSBound b;
  // Provider stands after Data Source, yet the path ends up in the database id and the server is
  // empty, so the choice cannot depend on Provider coming first. Initial Catalog=x does not
  // replace the path.
  b.Apply(u"Data Source=C:\\data\\my file.sdf;Provider=Microsoft.SQLSERVER.MOBILE.OLEDB.3.5;Initial Catalog=x");
  EXPECT_EQ(VarToStr(b.component.Get(propDatabase)), u"C:\\data\\my file.sdf");
  EXPECT_EQ(VarToStr(b.component.Get(propServer)), u"");
  EXPECT_EQ(b.component.Get(propCompactVersion).AsInteger(), cv35);
  const String text = b.builder.ConnectionString();
  EXPECT_EQ(text, u"Provider=MICROSOFT.SQLSERVER.MOBILE.OLEDB.3.5;Data Source=\"C:\\data\\my file.sdf\"");
  MSBound again;
  again.Apply(text);
  EXPECT_EQ(again.component.props, b.component.props);
}

TEST(ConnectionStringBuilder, CompactBuilderKeys) {
  CompactBound b;
  // No Provider key is given, yet the builder sets prCompact and cv40 itself. Short names are read
  // but long ones are written: PWD comes back as "ssce: database password", and the value "shared
  // read" as "Shared Read".
  b.Apply(u"Data Source=f.sdf;ssce: mode=shared read;PWD=x;Encrypt=true;ssce: max buffer size=1024");
  EXPECT_EQ(b.component.Get(propProvider).AsInteger(), prCompact);
  EXPECT_EQ(b.component.Get(propCompactVersion).AsInteger(), cv40);
  EXPECT_EQ(VarToStr(b.component.Get(propDatabase)), u"f.sdf");
  EXPECT_EQ(b.component.Get(propInitMode).AsInteger(), imShareRead);
  EXPECT_EQ(b.builder.ConnectionString(),
            u"Data Source=\"f.sdf\";ssce: database password=x;ssce: encrypt database=True;"
            u"ssce: max buffer size=1024;ssce: mode=Shared Read");
  EXPECT_THROW(b.Apply(u"ssce: mode=readonly"), EConnectionStringError);
}

TEST(ProviderNames, Conversions) {
  // Which version argument matters depends on the provider: for prCompact the nc2012 has no effect
  // and cvAuto gives the 4.0 name, while for prNativeClient the nc2005 decides.
  EXPECT_EQ(GetProviderName(prCompact, cvAuto, nc2012), SProviderCompact40);
  EXPECT_EQ(GetProviderName(prNativeClient, cv30, nc2005), SProviderNativeClient);
  EXPECT_EQ(GetProviderName(prAuto), SProviderSQLOLEDB);
  EXPECT_EQ(GetProvider(u"sqlncli10.1"), prNativeClient);
  EXPECT_EQ(GetProvider(u"SQLOLEDB"), prAuto);
  // SQLNCLI.1 fits nc2005, so a current value of nc2005 is kept, while nc2008 does not fit and
  // falls back to ncAuto.
  EXPECT_EQ(GetNativeClientVersion(u"SQLNCLI.1", nc2008), ncAuto);
  EXPECT_EQ(GetNativeClientVersion(u"SQLNCLI.1", nc2005), nc2005);
  EXPECT_EQ(GetCompactVersion(u"microsoft.sqlserver.mobile.oledb.3.0"), cv30);
  EXPECT_TRUE(IsCompactEdition(4));
  EXPECT_FALSE(IsCompactEdition(9));
}

}  // namespace
