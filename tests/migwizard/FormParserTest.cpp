/*
 * Feeds small pieces of form text to the parser and compares the text written back. The usual path
 * goes through Migrate, which sets the new class, parses one object from a 1-based position and
 * has MakeObject write it at an indentation level. TMSFormParser applies the conversion rules for
 * database components, helped by its event and its class registry, while plain TFormParser serves
 * where the grammar or an unchanged copy is tested. Two tests call ParseString directly to check
 * the position and the property list, and the last one exercises the string decoding and encoding
 * alone.
 */
#include "migwizard/MSFormParser.h"

#include <gtest/gtest.h>

#include "base/KXEncoding.h"

namespace {

// Form text with CR LF line ends, written with "\n" here.
String Crlf(std::u16string_view text) { return StringReplaceAll(text, u"\n", u"\r\n"); }

// Parses the object at the start of Text with the class replaced by NewClass and answers
// the rebuilt object (level 0), or "FAILED".
String Migrate(TFormParser& parser, const String& text, const String& newClass, int level = 0) {
  // One parser may go through several calls, so the class name is set afresh each time; an empty
  // name keeps the class found in the text.
  parser.SetNewClassName(newClass);
  // Positions are 1-based, hence the "- 1" when indexing. Leading spaces are stepped over because
  // the object must begin exactly at pos: "  inherited Query1" is parsed from position 3.
  int32_t pos = 1;
  while (static_cast<size_t>(pos) <= text.size() && text[static_cast<size_t>(pos) - 1] == u' ') ++pos;
  if (!parser.ParseString(text, u"<object>", pos)) return u"FAILED";
  return parser.MakeObject(level);
}

// The event receives the property name and the old value, and its answer is written as it stands,
// without quotes, as the Connection value. Connection takes the place of DatabaseName, ahead of
// the properties that follow.
TEST(TFormParser, QueryGetsItsConnectionFromTheEvent) {
  const String query = Crlf(
      u"object Query1: TQuery\n"
      u"  DatabaseName = 'DB1'\n"
      u"  SQL.Strings = (\n"
      u"    'select *'\n"
      u"    'from t')\n"
      u"  Left = 8\n"
      u"end\n");
  TMSFormParser parser;
  String asked;
  parser.OnGetPropertyValue = [&](const String& prop, const String& old) {
    asked = prop + u":" + old;
    return String(u"MainForm.Database1");
  };
  EXPECT_EQ(Migrate(parser, query, u"TMSQuery"), Crlf(u"object Query1: TMSQuery\n"
                                                      u"  Connection = MainForm.Database1\n"
                                                      u"  SQL.Strings = (\n"
                                                      u"    'select *'\n"
                                                      u"    'from t')\n"
                                                      u"  Left = 8\n"
                                                      u"end\n"));
  // The old value reaches the event decoded: DB1, not 'DB1' with its quotes.
  EXPECT_EQ(asked, u"DatabaseName:DB1");
  // An empty answer means there is no connection to name, so the whole line is left out rather
  // than written with an empty value.
  parser.OnGetPropertyValue = [](const String&, const String&) { return String(); };
  EXPECT_EQ(Migrate(parser, query, u"TMSQuery").find(u"Connection"), String::npos);
}

// Entries of the form NAME=value in Params.Strings turn into properties of their own. They come
// out as Database, Username, Password, although the list gives the user name first and the
// database name last. The database comes from the DATABASE NAME entry; the DatabaseName property
// is dropped, and so is the SQLPASSTHRU MODE entry, which has no counterpart. The password keeps
// its spelling, with the doubled apostrophe and #233 still written as a code.
TEST(TFormParser, DatabaseParamsBecomeConnectionProperties) {
  const String database = Crlf(
      u"object Database1: TDatabase\n"
      u"  AliasName = 'IBLocal'\n"
      u"  DatabaseName = 'DB1'\n"
      u"  LoginPrompt = False\n"
      u"  Params.Strings = (\n"
      u"    'USER NAME=sa'\n"
      u"    'PASSWORD=it''s'#233\n"
      u"    'SQLPASSTHRU MODE=SHARED AUTOCOMMIT'\n"
      u"    'DATABASE NAME=Orders')\n"
      u"  TransIsolation = tiDirtyRead\n"
      u"end\n");
  TMSFormParser parser;
  EXPECT_EQ(Migrate(parser, database, u"TMSConnection"), Crlf(u"object Database1: TMSConnection\n"
                                                              u"  AliasName = 'IBLocal'\n"
                                                              u"  LoginPrompt = False\n"
                                                              u"  Database = 'Orders'\n"
                                                              u"  Username = 'sa'\n"
                                                              u"  Password = 'it''s'#233\n"
                                                              u"  IsolationLevel = ilReadUnCommitted\n"
                                                              u"end\n"));
  // Two literals joined by "+" are one list entry, so the port must end up inside the Server value
  // and not be taken for an entry of its own. A name with nothing after "=" yields no property, so
  // there is no Username line.
  const String server = Crlf(
      u"object Database1: TDatabase\n"
      u"  Params.Strings = (\n"
      u"    'SERVER NAME=db.example.test' +\n"
      u"    ':1433'\n"
      u"    'USER NAME=')\n"
      u"end\n");
  EXPECT_EQ(Migrate(parser, server, u"TMSConnection"), Crlf(u"object Database1: TMSConnection\n"
                                                            u"  Server = 'db.example.test:1433'\n"
                                                            u"end\n"));
}

// Maps the isolation level names of two source classes onto one set of target names. An expected
// value of nullptr means that the property disappears: an unknown name such as tiOther is not
// passed on, and neither are ilReadCommitted and ilIsolated when they come from a TADOConnection,
// although both are names the mapping itself writes.
TEST(TFormParser, IsolationLevels) {
  struct Case {
    const char16_t *cls, *prop, *value, *expected;
  };
  for (const Case& c : {Case{u"TDatabase", u"TransIsolation", u"tiDirtyRead", u"IsolationLevel = ilReadUnCommitted"},
                        Case{u"TDatabase", u"TransIsolation", u"tiReadCommitted", u"IsolationLevel = ilReadCommitted"},
                        Case{u"TDatabase", u"TransIsolation", u"tiRepeatableRead", u"IsolationLevel = ilRepeatableRead"},
                        Case{u"TDatabase", u"TransIsolation", u"tiOther", nullptr},
                        Case{u"TADOConnection", u"IsolationLevel", u"ilBrowse", u"IsolationLevel = ilReadUnCommitted"},
                        Case{u"TADOConnection", u"IsolationLevel", u"ilCursorStability", u"IsolationLevel = ilReadCommitted"},
                        Case{u"TADOConnection", u"IsolationLevel", u"ilSerializable", u"IsolationLevel = ilIsolated"},
                        Case{u"TADOConnection", u"IsolationLevel", u"ilReadCommitted", nullptr},
                        Case{u"TADOConnection", u"IsolationLevel", u"ilIsolated", nullptr}}) {
    // A fresh parser per row keeps one case from influencing the next.
    TMSFormParser parser;
    // Left = 1 follows the tested property, to show that dropping or renaming a line leaves its
    // neighbour in place.
    String text = String(u"object C: ") + c.cls + u"\n  " + c.prop + u" = " + c.value + u"\n  Left = 1\nend\n";
    String out = Migrate(parser, text, u"TMSConnection");
    SCOPED_TRACE(StringToUtf8(text));
    EXPECT_EQ(out, String(u"object C: TMSConnection\n") + (c.expected ? u"  " + String(c.expected) + u"\n" : u"") +
                       u"  Left = 1\nend\n");
  }
  TMSFormParser parser;
  // Without a TransIsolation property no level is invented; the target class keeps its own
  // default.
  EXPECT_EQ(Migrate(parser, u"object D: TDatabase\n  Connected = True\nend\n", u"TMSConnection").find(u"Isolation"),
            String::npos);
}

// All rows use the same new class, so the differing results come from the old class. CommandText
// becomes SQL.Strings for TADOCommand and TADODataSet but stays as it is for TADOQuery; DataSource
// becomes MasterSource for the query and data set classes but not for TTable. Where a single
// string turns into a string list, its value gains parentheses: 'select 1' becomes ('select 1').
// As above, nullptr marks a property that is dropped.
TEST(TFormParser, RenamedAdoAndTableProperties) {
  struct Case {
    const char16_t *cls, *prop, *value, *expected;
  };
  for (const Case& c : {Case{u"TADOConnection", u"ConnectionString", u"'Provider=SQLOLEDB.1'", u"ConnectString = 'Provider=SQLOLEDB.1'"},
                        Case{u"TADOConnection", u"DefaultDatabase", u"'Orders'", u"Database = 'Orders'"},
                        Case{u"TADOCommand", u"CommandText", u"'delete from t'", u"SQL.Strings = ('delete from t')"},
                        Case{u"TADODataSet", u"CommandText", u"'select 1'", u"SQL.Strings = ('select 1')"},
                        Case{u"TADOQuery", u"CommandText", u"'x'", u"CommandText = 'x'"},
                        Case{u"TADOStoredProc", u"ProcedureName", u"'sp_who;1'", u"StoredProcName = 'sp_who;1'"},
                        Case{u"TADOQuery", u"DataSource", u"Master", u"MasterSource = Master"},
                        Case{u"TADODataSet", u"DataSource", u"Master", u"MasterSource = Master"},
                        Case{u"TQuery", u"DataSource", u"Master", u"MasterSource = Master"},
                        Case{u"TTable", u"DataSource", u"Master", u"DataSource = Master"},
                        Case{u"TTable", u"IndexFieldNames", u"'ID'", u"DetailFields = 'ID'"},
                        Case{u"TStoredProc", u"ParamData", u"<>", u"ParamData = <>"},
                        Case{u"TTable", u"IndexDefs", u"<>", nullptr}}) {
    TMSFormParser parser;
    String text = String(u"object C: ") + c.cls + u"\n  " + c.prop + u" = " + c.value + u"\nend\n";
    SCOPED_TRACE(StringToUtf8(text));
    EXPECT_EQ(Migrate(parser, text, u"TMSNew"),
              String(u"object C: TMSNew\n") + (c.expected ? u"  " + String(c.expected) + u"\n" : u"") + u"end\n");
  }
}

// With a registry in place, properties that the new class does not publish are dropped. For a
// class the registry does not know, this filter is off and only the fixed conversion rules apply.
TEST(TFormParser, RegisteredClassKeepsOnlyItsPublishedProperties) {
  TMSFormParser parser;
  // The registry knows "Options" but not "Options.Strict", so the parser has to ask with the part
  // before the first dot; asking with the full name would lose the line.
  parser.SetClassRegistry([](const String& cls, const String& prop) {
    if (cls != u"TMSTable") return TClassPropertyAnswer::cpNotRegistered;
    return prop == u"TableName" || prop == u"Options" ? TClassPropertyAnswer::cpPublished
                                                      : TClassPropertyAnswer::cpNotPublished;
  });
  const String table =
      u"object T: TTable\n  Left = 1\n  Top = 2\n  TableName = 'x'\n  Options.Strict = True\n  SessionName = 'S'\n"
      u"  IndexDefs = <\n    item\n      Name = 'PK'\n    end>\nend\n";
  // Left and Top survive although the registry answers cpNotPublished for them, because they hold
  // the position of a non-visual component. SessionName is the property that the filter removes.
  EXPECT_EQ(Migrate(parser, table, u"TMSTable"),
            u"object T: TMSTable\n  Left = 1\n  Top = 2\n  TableName = 'x'\n  Options.Strict = True\nend\n");
  // SessionName is back because the class is not registered; IndexDefs is still missing, since the
  // conversion rules drop it for a TTable whatever the registry says.
  EXPECT_EQ(Migrate(parser, table, u"TUnregistered"),
            u"object T: TUnregistered\n  Left = 1\n  Top = 2\n  TableName = 'x'\n  Options.Strict = True\n"
            u"  SessionName = 'S'\nend\n");
}

// The conversion touches the outer object alone. Nested objects are copied with their class and
// properties, so the inner DatabaseName stays while the outer one goes; with no event assigned, no
// Connection replaces it. The outer object's own properties are written before its nested objects,
// which moves Tag = 3 up.
TEST(TFormParser, NestedObjectsAreCopiedAndKeepInherited) {
  const String text = Crlf(
      u"  inherited Query1: TQuery\n"
      u"    DatabaseName = 'DB1'\n"
      u"    object Query1ID: TIntegerField\n"
      u"      FieldName = 'ID'\n"
      u"      DatabaseName = 'not mine'\n"
      u"    end\n"
      u"    object Query1Name: TStringField\n"
      u"      FieldName = 'NAME'\n"
      u"      object Deeper: TThing\n"
      u"      end\n"
      u"    end\n"
      u"    Tag = 3\n"
      u"  end\n");
  TMSFormParser parser;
  EXPECT_EQ(Migrate(parser, text, u"TMSQuery", 1), Crlf(u"  inherited Query1: TMSQuery\n"
                                                        u"    Tag = 3\n"
                                                        u"    object Query1ID: TIntegerField\n"
                                                        u"      FieldName = 'ID'\n"
                                                        u"      DatabaseName = 'not mine'\n"
                                                        u"    end\n"
                                                        u"    object Query1Name: TStringField\n"
                                                        u"      FieldName = 'NAME'\n"
                                                        u"      object Deeper: TThing\n"
                                                        u"      end\n"
                                                        u"    end\n"
                                                        u"  end\n"));
  // Only direct children count: Deeper is part of the text of Query1Name.
  EXPECT_EQ(parser.NestedObjects().Count(), 2);
}

TEST(TFormParser, MultiLineValuesAreIndentedBelowTheirProperty) {
  // The value's further lines sit two spaces deeper than the property at the level
  // written; a value that began on the line after "=" stays there.
  const String text = Crlf(
      u"    object Q: TADODataSet\n"
      u"      CommandText = \n"
      u"        'select a, b from a_rather_long_table_name where a > 1 and b < 2' +\n"
      u"        ' order by a'\n"
      u"      Lines = (\n"
      u"        'one'\n"
      u"        'two')\n"
      u"      Columns = <\n"
      u"        item\n"
      u"          Width = 5\n"
      u"        end>\n"
      u"    end\n");
  TMSFormParser parser;
  // The source object stands at four spaces and is written at level 0, so the lines of a list or
  // collection move left by four and keep their relative depth: Width goes from ten spaces to six.
  // The command text is the exception: inside the new parentheses it starts on the property's own
  // line.
  EXPECT_EQ(Migrate(parser, text, u"TMSQuery", 0), Crlf(u"object Q: TMSQuery\n"
                                                        u"  SQL.Strings = ('select a, b from a_rather_long_table_name where a > 1 and b < 2' +\n"
                                                        u"    ' order by a')\n"
                                                        u"  Lines = (\n"
                                                        u"    'one'\n"
                                                        u"    'two')\n"
                                                        u"  Columns = <\n"
                                                        u"    item\n"
                                                        u"      Width = 5\n"
                                                        u"    end>\n"
                                                        u"end\n"));
  // The base class with no new class name, at the level the text already has (two levels, four
  // spaces), must reproduce the input exactly, including the space that ends the "CommandText = "
  // line.
  TFormParser plain;
  EXPECT_EQ(Migrate(plain, text, u"", 2), text);
}

// One property for each form a value can take: numbers, strings with codes, lists, sets,
// collections, binary data and dotted names. The text ends right after "end", without a line
// break, so the parser must accept the end of input there.
TEST(TFormParser, ValuesOfEveryKindParse) {
  const String text =
      u"object F: TThing\n"
      u"  A = -12\n  B = 1.5\n  C = 2.5e-3\n  D = 7e2\n  E = 36526d\n  G = clBtnFace\n"
      u"  H = 'x'#13#10'y'\n  I = #1234#5678\n  J = 'a' + 'b'\n  K = ()\n  L = (1 2 -3)\n"
      u"  M = ('p' 'q' + 'r')\n  N = []\n  O = [fsBold, fsItalic]\n  P = <>\n"
      u"  Q = <\n    item\n      X = 1\n    end\n    item\n    end>\n"
      u"  R = {\n    0A0B\n    ff}\n  S = {}\n  T = Form1.DataSource1\n  U = ''\n  V = 'caf\u00e9 \u20ac \u5b8b\u4f53'\n"
      u"  Sub.Prop.Name = True\n"
      u"end";
  TFormParser parser;
  int32_t pos = 1;
  ASSERT_TRUE(parser.ParseString(text, u"<object>", pos)) << parser.ErrorStr().size();
  // A full parse leaves the position one past the last character.
  EXPECT_EQ(static_cast<size_t>(pos), text.size() + 1);
  // A to E, G to V and Sub.Prop.Name make 5 + 16 + 1 = 22. X belongs to a collection item and is
  // not counted.
  EXPECT_EQ(parser.Props().Count(), 22);
  EXPECT_EQ(parser.Props()[21], u"Sub.Prop.Name");
}

TEST(TFormParser, TextThatIsNoObjectFailsAndForgetsTheObject) {
  TFormParser parser;
  int32_t pos = 1;
  // A successful parse comes first, so that the zero count below proves that its property was
  // forgotten.
  ASSERT_TRUE(parser.ParseString(u"object A: TA\n  X = 1\nend\n", u"<object>", pos));
  EXPECT_EQ(parser.Props().Count(), 1);
  // In turn: no value after "=", no colon before the class, no closing "end", an index after the
  // class of an inherited object, and a string left open at its line end.
  for (const char16_t* text : {u"object A: TA\n  X = \nend\n", u"object A TA\nend", u"object A: TA\n  X = 1\n",
                               u"inherited A: TA [2]\nend", u"object A: TA\n  X = 'open\nend\n"}) {
    pos = 1;
    EXPECT_FALSE(parser.ParseString(text, u"<object>", pos)) << StringToUtf8(String(text));
    // A failed parse leaves the caller's position alone, and MakeObject then answers an empty text
    // instead of the earlier object.
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(parser.Props().Count(), 0);
    EXPECT_EQ(parser.MakeObject(0), u"");
  }
}

// 8-bit forms: text in the form's code page (GBK, CP1252 with its euro sign) and #codes
// come out of a rewritten object byte for byte.
TEST(TFormParser, CodePageTextAndCodesAreKept) {
  struct Case {
    int CodePage;
    // Input and Expected are bytes in the code page. Alias is the old value the event should see,
    // empty where the object has no DatabaseName and the event is not called.
    const char *Input, *Expected, *Alias;
  };
  // The #codes must come back as codes: writing the character itself would change the bytes. In
  // the second row the literal is split before "Connection" because C is a hexadecimal digit and
  // would be read as part of the \xe9 escape.
  for (const Case& c : {
           Case{936,
                "object Q: TADOQuery\r\n  SQL.Strings = (\r\n    'select * from \xb6\xe0\xb1\xed'\r\n"
                "    'where x = '#24247)\r\n  Tag = 1\r\n  Hint = '\xcb\xce\xcc\xe5'#8364\r\nend\r\n",
                "object Q: TMSQuery\r\n  SQL.Strings = (\r\n    'select * from \xb6\xe0\xb1\xed'\r\n"
                "    'where x = '#24247)\r\n  Tag = 1\r\n  Hint = '\xcb\xce\xcc\xe5'#8364\r\nend\r\n",
                ""},
           Case{1252,
                "object Q: TQuery\n  DatabaseName = 'Caf\xe9'\n  Hint = 'Prix \x80 '#233\nend\n",
                "object Q: TMSQuery\n  Connection = Caf\xe9" "Connection\n  Hint = 'Prix \x80 '#233\nend\n", "Caf\xe9"}}) {
    const Encoding& encoding = Encoding::GetEncoding(c.CodePage);
    TMSFormParser parser;
    String alias;
    parser.OnGetPropertyValue = [&](const String&, const String& old) {
      alias = old;
      return old + u"Connection";
    };
    // The parser works on decoded text, so the bytes are decoded before parsing and encoded again
    // only after the object has been rebuilt.
    String out = Migrate(parser, encoding.GetString(std::string_view(c.Input)), u"TMSQuery");
    TBytes bytes = encoding.GetBytes(out);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.Expected);
    EXPECT_EQ(alias, encoding.GetString(std::string_view(c.Alias)));
  }
}

// Encoding must give back the original spelling, so a decoded string has to remember which
// characters were written as codes. An apostrophe shows it: 'it''s' comes back doubled, while
// 'x'#39 comes back as a code.
TEST(TFormParser, StringsDecodeAndEncodeAsWritten) {
  for (const char16_t* text : {u"'abc'", u"'it''s'", u"#13#10", u"'a'#233'b'", u"''", u"'x'#39"}) {
    TFormString value;
    ASSERT_TRUE(DecodeFormString(text, value)) << StringToUtf8(String(text));
    EXPECT_EQ(EncodeFormString(value), text);
  }
  TFormString value;
  // "+" joins literals across a line end, and #33 is the character "!".
  ASSERT_TRUE(DecodeFormString(u"'ab' +\r\n  'cd'#33", value));
  EXPECT_EQ(FormStringText(value), u"abcd!");
  // These fail in turn for a missing closing quote, text outside quotes, "#" without digits, "+"
  // with nothing after it, two literals without "+", and a code above 65535, which does not fit a
  // 16-bit character.
  for (const char16_t* text : {u"'open", u"abc", u"#", u"'a' +", u"'a' 'b'", u"#99999"})
    EXPECT_FALSE(DecodeFormString(text, value)) << StringToUtf8(String(text));
}

}  // namespace
