// The form parser on real form files (../shared/forms, listed in MANIFEST.tsv): each text
// form's BDE and ADO objects are rewritten the way the wizard does it, object by object,
// and the result is checked against the input.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/KXEncoding.h"
#include "migwizard/MSFormParser.h"
#include "migwizard/PasParser.h"
#include "MigTestSupport.h"

namespace {

const std::string kForms = std::string(KVOR_SHARED_DIR) + "/forms/";

struct TFormFile {
  std::string Name;
  std::string Format;
  int CodePage;
};
void PrintTo(const TFormFile& file, std::ostream* os) { *os << file.Name; }

std::vector<TFormFile> ManifestFiles() {
  std::vector<TFormFile> files;
  std::ifstream in(kForms + "MANIFEST.tsv");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) cols.push_back(cell);
    if (cols.size() < 7) continue;
    int codePage = cols[6].find("GBK") != std::string::npos ? 936 : 1252;
    files.push_back({cols[0], cols[5], codePage});
  }
  return files;
}

using migtest::ReadBytes;

// The replacement tables of the two migrations.
const std::map<String, String>& Replacements() {
  static const std::map<String, String> table = {
      {u"TDatabase", u"TMSConnection"},   {u"TQuery", u"TMSQuery"},           {u"TwwQuery", u"TMSQuery"},
      {u"TTable", u"TMSTable"},           {u"TwwTable", u"TMSTable"},         {u"TStoredProc", u"TMSStoredProc"},
      {u"TwwStoredProc", u"TMSStoredProc"}, {u"TwwDataSource", u"TMSDataSource"}, {u"TUpdateSQL", u"TMSUpdateSQL"},
      {u"TBatchMove", u"TKXBatchMove"},   {u"TADOConnection", u"TMSConnection"}, {u"TADOCommand", u"TMSSQL"},
      {u"TADODataSet", u"TMSQuery"},      {u"TADOTable", u"TMSTable"},        {u"TADOQuery", u"TMSQuery"},
      {u"TADOStoredProc", u"TMSStoredProc"}};
  return table;
}

struct THeader {
  size_t Keyword;  // index of "object", "inherited" or "inline"
  String KeywordText, Name, Class;
  int Level;
};

// Every object header of a form text, with its nesting level.
std::vector<THeader> Headers(const String& text) {
  std::vector<THeader> headers;
  TPasParser lexer(text);
  lexer.SetOmitBlank(true);
  lexer.SetOmitComment(true);
  int level = -1;
  String lexem;
  for (int code = lexer.GetNext(lexem); code != lcEnd; code = lexer.GetNext(lexem)) {
    if (code == pasOBJECT || code == pasINHERITED || code == pasINLINE || code == pasITEM) ++level;
    if (code == pasEND) --level;
    if (code == pasITEM) continue;
    if (code != pasOBJECT && code != pasINHERITED && code != pasINLINE) continue;
    THeader h{lexer.PrevPos(), lexem, u"", u"", level};
    size_t after = lexer.CurrPos();
    if (lexer.GetNext(h.Name) == lcIdent && lexer.GetNext() == pasColon && lexer.GetNext(h.Class) == lcIdent)
      headers.push_back(h);
    else
      lexer.SetPos(after);
  }
  return headers;
}

// Where the object that starts at Keyword ends in Text, when Pos (1-based) is where the
// parser stopped after it: after its "end" and that line's break.
size_t ObjectEnd(const String& text, int32_t pos) {
  size_t end = static_cast<size_t>(pos) - 1;
  while (end > 0 && (text[end - 1] == u' ' || text[end - 1] == u'\t' || text[end - 1] == u'\r' || text[end - 1] == u'\n'))
    --end;
  if (end < text.size() && text[end] == u'\r') ++end;
  if (end < text.size() && text[end] == u'\n') ++end;
  return end;
}
size_t LineStart(const String& text, size_t keyword) {
  while (keyword > 0 && text[keyword - 1] == u' ') --keyword;
  return keyword;
}

struct TRewrite {
  size_t InStart, InEnd, OutStart, OutEnd;
  size_t OutKeyword;  // where the rebuilt object's keyword is
  std::vector<std::pair<String, String>> Props;  // as rebuilt
  std::vector<String> Nested;
};

// The properties the parser recorded, each value as one text with the further lines'
// indentation dropped.
std::vector<std::pair<String, String>> RecordedProps(const TFormParser& parser) {
  std::vector<std::pair<String, String>> props;
  for (int i = 0; i < parser.Props().Count(); ++i) {
    auto* lines = static_cast<TStringList*>(parser.Props().Objects(i));
    String value;
    for (int j = 0; j < lines->Count(); ++j) {
      if (j) value += u'|';
      value += TrimLeft(lines->Strings(j));
    }
    if (StartsText(u"|", value)) value.erase(0, 1);
    props.emplace_back(parser.Props()[i], value);
  }
  return props;
}

std::vector<String> Nested(const TFormParser& parser) {
  std::vector<String> out;
  for (int i = 0; i < parser.NestedObjects().Count(); ++i) out.push_back(parser.NestedObjects()[i]);
  return out;
}

// Rewrites every top-level occurrence of a replaced class declared with "object" (objects
// inside a rewritten one are copied with it), as the wizard does.
String Migrate(const String& text, std::vector<TRewrite>& rewrites) {
  TMSFormParser parser;
  parser.OnGetPropertyValue = [](const String&, const String& alias) {
    return alias.empty() ? String() : String(u"MSConnection1");
  };
  String out;
  size_t copied = 0;
  for (const THeader& h : Headers(text)) {
    if (h.Keyword < copied || h.KeywordText != u"object") continue;
    auto found = Replacements().find(h.Class);
    if (found == Replacements().end()) continue;
    parser.SetNewClassName(found->second);
    int32_t pos = static_cast<int32_t>(h.Keyword) + 1;
    EXPECT_TRUE(parser.ParseString(text, u"<object>", pos)) << StringToUtf8(h.Name);
    if (::testing::Test::HasFailure()) return out;
    TRewrite r;
    r.InStart = LineStart(text, h.Keyword);
    r.InEnd = ObjectEnd(text, pos);
    out += text.substr(copied, r.InStart - copied);
    r.OutStart = out.size();
    r.OutKeyword = r.OutStart + static_cast<size_t>(2 * h.Level);
    out += parser.MakeObject(h.Level);
    r.OutEnd = out.size();
    r.Props = RecordedProps(parser);
    r.Nested = Nested(parser);
    rewrites.push_back(r);
    copied = r.InEnd;
  }
  return out + text.substr(copied);
}

// A form parser that keeps every property as it is.
class TKeepAllParser : public TFormParser {
 public:
  void ProcessProperty(const String& name, const String& value) override { RecordProperty(name, value); }
};

// Objects that hold what the form grammar does not describe, and so do not parse (none of
// them is a component the wizard replaces): objects without a name ("object TPage", as
// the oldest form files have them), lists that mix kinds of values, and numbers with a
// type suffix ("580s"). The objects named are those that contain such a thing.
const std::map<std::string, std::set<std::string>>& KnownGaps() {
  static const std::map<std::string, std::set<std::string>> gaps = {
      {"project-jedi_jvcl_jvcl_examples_JvDBExplorer_Childwin2.dfm", {"MDIChild", "Notebook1", "Panel1"}},
      {"project-jedi_jvcl_jvcl_examples_RxLib_DBAWARE.dfm", {"DBAwareForm", "TabbedNotebook1"}},
      {"TurboPack_Orpheus_examples_Delphi_CustOrd2.dfm", {"OvcController1", "frmOrders", "tblOrder"}},
      {"tonimartir_reportmandelphi_fmx_firedacTest_FMain.fmx", {"Form1", "TabControl1"}},
  };
  return gaps;
}

class TFormFiles : public ::testing::TestWithParam<TFormFile> {
 protected:
  void SetUp() override {
    if (GetParam().Format.rfind("binary", 0) == 0)
      GTEST_SKIP() << "binary form: the replacer's suite (CompReplacerTest) migrates it through the "
                      "form-stream converter";
    bytes_ = ReadBytes(kForms + GetParam().Name);
    ASSERT_FALSE(bytes_.empty());
    const Encoding& encoding = Encoding::GetEncoding(GetParam().CodePage);
    text_ = encoding.GetString(bytes_);
    TBytes again = encoding.GetBytes(text_);
    ASSERT_EQ(std::string(again.begin(), again.end()), bytes_) << "the code page does not read the file losslessly";
  }
  std::string Encode(const String& text) const {
    TBytes b = Encoding::GetEncoding(GetParam().CodePage).GetBytes(text);
    return std::string(b.begin(), b.end());
  }
  std::string bytes_;
  String text_;
};

// Every object of the form, parsed and written again with nothing changed, gives its own
// text back; so does the whole form, byte for byte in its code page.
TEST_P(TFormFiles, ParseThenWriteIsByteForByte) {
  TKeepAllParser parser;
  std::vector<THeader> headers = Headers(text_);
  ASSERT_FALSE(headers.empty());
  std::set<std::string> unparsed;
  for (const THeader& h : headers) {
    int32_t pos = static_cast<int32_t>(h.Keyword) + 1;
    if (!parser.ParseString(text_, u"<object>", pos)) {
      unparsed.insert(StringToUtf8(h.Name));
      continue;
    }
    size_t start = LineStart(text_, h.Keyword), end = ObjectEnd(text_, pos);
    String original = text_.substr(start, end - start);
    String rebuilt = parser.MakeObject(h.Level);
    if (end == text_.size() && !original.empty() && original.back() != u'\n') rebuilt.erase(rebuilt.find_last_not_of(u"\r\n") + 1);
    ASSERT_EQ(StringToUtf8(rebuilt), StringToUtf8(original)) << StringToUtf8(h.Name);
    if (h.Level == 0) {
      EXPECT_EQ(Encode(text_.substr(0, start) + rebuilt + text_.substr(end)), bytes_);
    }
  }
  auto known = KnownGaps().find(GetParam().Name);
  EXPECT_EQ(unparsed, known == KnownGaps().end() ? std::set<std::string>() : known->second);
}

// The BDE and ADO objects are rewritten; the result parses again with the same properties,
// and nothing outside them changes.
TEST_P(TFormFiles, MigratedObjectsParseAgainAndNothingElseChanges) {
  std::vector<TRewrite> rewrites;
  String out = Migrate(text_, rewrites);
  if (HasFailure()) return;

  size_t expected = 0;
  std::multiset<std::pair<String, String>> othersIn, othersOut;
  for (const THeader& h : Headers(text_)) {
    if (Replacements().count(h.Class) && h.KeywordText == u"object") ++expected;
    if (!Replacements().count(h.Class) || h.KeywordText != u"object") othersIn.emplace(h.Name, h.Class);
  }
  size_t nestedOld = 0;
  for (const TRewrite& r : rewrites)
    for (const String& n : r.Nested)
      for (const THeader& h : Headers(n)) nestedOld += Replacements().count(h.Class) && h.KeywordText == u"object";
  EXPECT_EQ(rewrites.size() + nestedOld, expected);

  TFormParser again;
  for (const TRewrite& r : rewrites) {
    int32_t pos = static_cast<int32_t>(r.OutStart) + 1;
    while (out[static_cast<size_t>(pos) - 1] == u' ') ++pos;
    ASSERT_TRUE(again.ParseString(out, u"<object>", pos));
    EXPECT_EQ(ObjectEnd(out, pos), r.OutEnd);
    EXPECT_EQ(RecordedProps(again), r.Props);
    EXPECT_EQ(Nested(again), r.Nested);
    EXPECT_TRUE(Replacements().count(TFormParserUtils::GetTypeName(again.FormState())) == 0);
  }
  // Outside the rewritten objects the text is the input's, and every object of another
  // component set is still there under its own class.
  String inRest, outRest;
  size_t inAt = 0, outAt = 0;
  for (const TRewrite& r : rewrites) {
    inRest += text_.substr(inAt, r.InStart - inAt);
    outRest += out.substr(outAt, r.OutStart - outAt);
    inAt = r.InEnd;
    outAt = r.OutEnd;
  }
  inRest += text_.substr(inAt);
  outRest += out.substr(outAt);
  EXPECT_EQ(Encode(outRest), Encode(inRest));
  std::set<size_t> rebuilt;
  for (const TRewrite& r : rewrites) rebuilt.insert(r.OutKeyword);
  for (const THeader& h : Headers(out))
    if (!rebuilt.count(h.Keyword)) othersOut.emplace(h.Name, h.Class);
  EXPECT_EQ(othersOut, othersIn);
  if (rewrites.empty()) {
    EXPECT_EQ(Encode(out), bytes_);
  }
}

INSTANTIATE_TEST_SUITE_P(Shared, TFormFiles, ::testing::ValuesIn(ManifestFiles()),
                         [](const ::testing::TestParamInfo<TFormFile>& info) {
                           std::string name;
                           for (char c : info.param.Name) name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
