#include "rtl/RtlFormStream.h"

#include <gtest/gtest.h>

#include "FpcFormOracle.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A binary form whose bytes were damaged in its repository.
const std::string kDamaged = "project-jedi_jvcl_examples_JvDBExplorer_Childwin2.dfm";

const fs::path kForms = fs::path(KVOR_SHARED_DIR) / "forms";

struct TFormEntry {
  std::string file;
  bool binary;
};

// The forms MANIFEST.tsv lists, with their format.
std::vector<TFormEntry> ManifestForms() {
  std::vector<TFormEntry> out;
  std::istringstream lines(ReadFile(kForms / "MANIFEST.tsv"));
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::vector<std::string> cols;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) cols.push_back(cell);
    if (cols.size() < 6) continue;
    out.push_back({cols[0], cols[5].rfind("binary", 0) == 0});
  }
  return out;
}

// Every real form file: read into the tree and written back byte for byte;
// text written to binary and read back gives the same content.
TEST(TFormStream, RealFormsComeBackByteForByte) {
  std::vector<TFormEntry> forms = ManifestForms();
  ASSERT_GE(forms.size(), 20u);
  int binaries = 0;
  for (const TFormEntry& e : forms) {
    SCOPED_TRACE(e.file);
    std::string bytes = ReadFile(kForms / e.file);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(IsBinaryForm(bytes), e.binary);
    TFormFile form;
    if (e.file == kDamaged) {
      // Its resource header promises more than the file holds (carriage returns
      // lost in a text conversion): refused, not read short.
      EXPECT_THROW(ReadForm(bytes), EReadError);
      continue;
    }
    try {
      form = ReadForm(bytes);
    } catch (const Exception& x) {
      ADD_FAILURE() << StringToUtf8(x.Message());
      continue;
    }
    EXPECT_EQ(e.binary ? WriteBinaryForm(form) : WriteTextForm(form), bytes);
    binaries += e.binary;
    // Through the other format and back: the same objects and values.
    if (e.binary) {
      TBytesStream in(TBytes(bytes.begin(), bytes.end())), text, bin;
      ObjectBinaryToText(in, text);
      text.SetPosition(0);
      ObjectTextToBinary(text, bin);
      form.HasResourceHeader = false;
      EXPECT_EQ(std::string(bin.Bytes().begin(), bin.Bytes().end()), WriteBinaryForm(form));
    }
  }
  EXPECT_GE(binaries, 5);
}

}  // namespace

namespace {

// Binary forms to text: what Free Pascal's converter makes of each file reads
// as the same objects and values as our text.
TEST(TFormStream, BinaryToTextAgreesWithFreePascal) {
  TFpcOracle& fpc = TFpcOracle::Get();
  if (!fpc.Ready()) GTEST_SKIP() << "fpc (Debian fp-compiler) not installed";
  int compared = 0;
  for (const TFormEntry& e : ManifestForms()) {
    if (!e.binary || e.file == kDamaged) continue;
    SCOPED_TRACE(e.file);
    std::string bytes = ReadFile(kForms / e.file);
    TBytesStream in(TBytes(bytes.begin(), bytes.end())), out;
    ObjectBinaryToText(in, out);
    std::string ours(out.Bytes().begin(), out.Bytes().end());
    std::string theirs = fpc.Convert(kForms / e.file);
    ASSERT_FALSE(theirs.empty());
    TFormFile a = ReadTextForm(ours), b = ReadTextForm(theirs);
    ExpectSameObject(*a.Root, *b.Root);
    ++compared;
  }
  EXPECT_GE(compared, 5);
}

}  // namespace

namespace {

std::string Bin(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Binary: a minimal object "object A: T  P = <value>  end" around Value.
std::string ObjectWith(const std::string& value) {
  return "TPF0" + Bin({1, 'T', 1, 'A', 1, 'P'}) + value + Bin({0, 0});
}

std::string Nested(int depth) {
  std::string s = "TPF0";
  for (int i = 0; i < depth; ++i) s += Bin({1, 'T', 0, 0});
  for (int i = 0; i < depth; ++i) s += Bin({0});
  return s;
}

// Hostile binary and text streams: each refused with EReadError and a message
// naming what is wrong, none read short or past the end.
TEST(TFormStream, HostileStreamsRefused) {
  struct TCase {
    const char* name;
    std::string bytes;
    const char16_t* message;
  };
  const TCase cases[] = {
      {"empty", "", u"'object' expected"},
      {"no signature", "TPF1xxxx", u"'object' expected"},
      {"resource without signature", Bin({0xFF, 10, 0, 0, 0x30, 0x10, 4, 0, 0, 0}) + "TPF1", u"Invalid stream format"},
      {"truncated header", "TPF0" + Bin({5, 'T'}), u"runs past the end"},
      {"truncated before the end", "TPF0" + Bin({1, 'T', 1, 'A', 1, 'P', vaInt8, 1}), u"truncated"},
      {"long string past the end", ObjectWith(Bin({vaLString, 0xFF, 0xFF, 0xFF, 0x7F, 'x'})), u"runs past the end"},
      {"wide string count past the end", ObjectWith(Bin({vaWString, 0xFF, 0xFF, 0xFF, 0xFF})), u"runs past the end"},
      {"binary length past the end", ObjectWith(Bin({vaBinary, 0x00, 0x00, 0x00, 0x80})), u"runs past the end"},
      {"unknown value type", ObjectWith(Bin({114})), u"Invalid property value type 114"},
      {"deep objects", Nested(kMaxFormDepth + 2), u"nests deeper"},
      {"deep lists", ObjectWith(std::string(kMaxFormDepth + 2, char(vaList)) + std::string(kMaxFormDepth + 2, '\0')),
       u"nests deeper"},
      {"resource size past the end", Bin({0xFF, 10, 0, 'F', 0, 0x30, 0x10, 0xFF, 0xFF, 0, 0}) + "TPF0",
       u"runs past the end"},
      {"text: unterminated string", "object A: T\n  P = 'abc\nend\n", u"Unterminated string on line 2"},
      {"text: missing end", "object A: T\n  P = 1\n", u"'end' expected"},
      {"text: odd binary", "object A: T\n  P = {ABC}\nend\n", u"odd number"},
      {"text: deep lists", "object A: T\n  P = " + std::string(kMaxFormDepth + 2, '(') + "\nend\n", u"nests deeper"},
      {"text: number out of range", "object A: T\n  P = 99999999999999999999\nend\n", u"out of range"},
      {"text: character code out of range", "object A: T\n  P = #70000\nend\n", u"out of range"},
      {"text: junk after end", "object A: T\nend\nobject B: T\nend\n", u"after the form's end"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ReadForm(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const EReadError& e) {
      EXPECT_NE(e.Message().find(c.message), String::npos) << StringToUtf8(e.Message());
    }
  }
}

// A changed property is written in the host's layout, the rest as it stood.
TEST(TFormStream, ChangedPropertyInHostLayout) {
  const std::string text =
      "object Form1: TForm1\r\n  Left = 10\r\n  Caption =   'odd  spacing'\r\n"
      "  object T: TTable\r\n    Tags = [a,b]\r\n  end\r\nend\r\n";
  TFormFile form = ReadTextForm(text);
  ASSERT_EQ(WriteTextForm(form), text);
  TFormProperty& caption = form.Root->Properties[1];
  caption.Value = TFormValue::Text(String(70, u'x') + u"'" + u"\u0416");
  caption.Modified = true;
  TFormValue list;
  list.Type = vaList;
  list.List = {TFormValue::Integer(1), TFormValue::Text(u"a")};
  form.Root->Children[0]->Properties.push_back({"Items", list, "", "", true});
  EXPECT_EQ(WriteTextForm(form),
            "object Form1: TForm1\r\n  Left = 10\r\n  Caption = '" + std::string(64, 'x') + "' +\r\n    '" +
                std::string(6, 'x') + "'#39#1046\r\n  object T: TTable\r\n    Tags = [a,b]\r\n    Items = (\r\n"
                "      1\r\n      'a')\r\n  end\r\nend\r\n");
}

}  // namespace
