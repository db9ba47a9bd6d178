// Encodings checked against python3's codecs, run at test time.
#include "base/KXEncoding.h"
#include "rtl/RtlVariant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Runs a python3 program and returns what it writes to stdout (binary).
std::string RunPython(const std::string& program) {
  char path[] = "/tmp/kxencodingXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  fputs(program.c_str(), f);
  fclose(f);
  std::string out;
  FILE* p = popen((std::string("python3 ") + path).c_str(), "r");
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << program;
  unlink(path);
  return out;
}

// Little-endian UTF-16 bytes, as python writes them, to a String.
String FromUtf16Le(std::string_view b) {
  String s;
  for (size_t i = 0; i + 1 < b.size(); i += 2)
    s.push_back(static_cast<char16_t>(static_cast<uint8_t>(b[i]) | static_cast<uint8_t>(b[i + 1]) << 8));
  return s;
}

// Reads records of a 4-byte little-endian length and that many bytes.
std::vector<std::string> Records(const std::string& data) {
  std::vector<std::string> out;
  for (size_t at = 0; at + 4 <= data.size();) {
    uint32_t n = 0;
    for (int k = 3; k >= 0; --k) n = n << 8 | static_cast<uint8_t>(data[at + k]);
    at += 4;
    out.push_back(data.substr(at, n));
    at += n;
  }
  return out;
}

const char* kPyRecord = R"(
import sys, struct, random
def rec(b):
    sys.stdout.buffer.write(struct.pack('<I', len(b)) + b)
)";

// Every BMP character except the surrogates, in order.
String BmpText() {
  String s;
  for (char32_t c = 0; c < 0x10000; ++c)
    if (c < 0xD800 || c > 0xDFFF) s.push_back(static_cast<char16_t>(c));
  return s;
}
const char* kPyBmp = "bmp = ''.join(chr(c) for c in range(0x10000) if not 0xD800 <= c <= 0xDFFF)\n";

TBytes Bytes(std::string_view s) { return TBytes(s.begin(), s.end()); }
std::string Str(const TBytes& b) { return std::string(b.begin(), b.end()); }

const int kSingleBytePages[] = {437, 850, 874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};
const int kDoubleBytePages[] = {932, 936, 949, 950};

class SingleBytePage : public testing::TestWithParam<int> {};

// Bytes python defines decode as python does; every byte round-trips to a code point of its own;
// encoding any BMP character gives python's bytes ('?' where the page has none).
TEST_P(SingleBytePage, MatchesPythonAndIsLossless) {
  int cp = GetParam();
  const Encoding& e = Encoding::GetEncoding(cp);
  std::string py = RunPython(std::string(kPyRecord) + kPyBmp + "cp = 'cp" + std::to_string(cp) + R"('
for b in range(256):
    try: rec(bytes([b]).decode(cp).encode('utf-16-le'))
    except UnicodeDecodeError: rec(b'')
rec(bmp.encode(cp, 'replace'))
)");
  std::vector<std::string> recs = Records(py);
  ASSERT_EQ(recs.size(), 257u);
  std::set<char16_t> seen;
  for (int b = 0; b < 256; ++b) {
    uint8_t byte = static_cast<uint8_t>(b);
    String s = e.GetString(&byte, 1);
    ASSERT_EQ(s.size(), 1u) << "byte " << b;
    if (!recs[b].empty()) {
      EXPECT_EQ(s, FromUtf16Le(recs[b])) << "cp" << cp << " byte " << b;
    }
    EXPECT_EQ(e.GetBytes(s), TBytes{byte}) << "cp" << cp << " byte " << b;
    EXPECT_TRUE(seen.insert(s[0]).second) << "cp" << cp << " byte " << b << " shares its code point";
  }
  // Python leaves bytes undefined that we map; those must not change what python encodes.
  String bmp = BmpText();
  TBytes ours = e.GetBytes(bmp);
  TBytes theirs = Bytes(recs[256]);
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t i = 0; i < bmp.size(); ++i) {
    if (ours[i] == theirs[i]) continue;
    EXPECT_EQ(theirs[i], '?') << "cp" << cp << " U+" << std::hex << int(bmp[i]);
    EXPECT_EQ(e.GetString(&ours[i], 1), String(1, bmp[i])) << "cp" << cp << " U+" << std::hex << int(bmp[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(CodePages, SingleBytePage, testing::ValuesIn(kSingleBytePages));

class DoubleBytePage : public testing::TestWithParam<int> {};

// Every one- and two-byte input decodes as python's "replace" decoding does; every character
// python decodes from a pair encodes back to bytes that decode to it; encoding the BMP gives
// python's bytes.
TEST_P(DoubleBytePage, MatchesPython) {
  int cp = GetParam();
  const Encoding& e = Encoding::GetEncoding(cp);
  std::string py = RunPython(std::string(kPyRecord) + kPyBmp + "cp = 'cp" + std::to_string(cp) + R"('
for b in range(256):
    rec(bytes([b]).decode(cp, 'replace').encode('utf-16-le'))
for l in range(256):
    for t in range(256):
        rec(bytes([l, t]).decode(cp, 'replace').encode('utf-16-le'))
rec(bmp.replace('\u20ac', '').encode(cp, 'replace'))
)");
  std::vector<std::string> recs = Records(py);
  ASSERT_EQ(recs.size(), 256u + 65536u + 1u);
  // Code page 936 maps 0x80 to the euro sign as Windows does; python's table lacks it, so inputs
  // with 0x80 are left to the case table below.
  auto skip = [&](std::string_view in) { return cp == 936 && in.find('\x80') != std::string_view::npos; };
  int failures = 0;  // the first few are reported
  auto fail = [&](const char* what, int code) {
    ++failures;
    ADD_FAILURE() << "cp" << cp << " " << what << " " << std::hex << code;
  };
  for (int b = 0; b < 256 && failures < 10; ++b) {
    uint8_t byte = static_cast<uint8_t>(b);
    if (skip(std::string(1, static_cast<char>(b)))) continue;
    if (e.GetString(&byte, 1) != FromUtf16Le(recs[b])) fail("byte", b);
  }
  for (int code = 0; code < 0x10000 && failures < 10; ++code) {
    uint8_t in[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    String want = FromUtf16Le(recs[256 + code]);
    if (skip(std::string_view(reinterpret_cast<const char*>(in), 2))) continue;
    String got = e.GetString(in, 2);
    if (got != want)
      fail("bytes", code);
    else if (in[0] >= 0x80 && want.size() == 1 && want[0] != u'\uFFFD' && e.GetString(e.GetBytes(want)) != want)
      fail("round trip", code);
  }
  String bmp = BmpText();
  bmp.erase(bmp.find(u'\u20AC'), 1);  // left to the case table: 936 encodes it as Windows does
  std::string ours = Str(e.GetBytes(bmp));
  auto diff = std::mismatch(ours.begin(), ours.end(), recs.back().begin(), recs.back().end());
  EXPECT_TRUE(diff.first == ours.end() && diff.second == recs.back().end())
      << "cp" << cp << " encodings differ from byte " << diff.first - ours.begin();
}

INSTANTIATE_TEST_SUITE_P(CodePages, DoubleBytePage, testing::ValuesIn(kDoubleBytePages));

TEST(DoubleBytePageCases, InvalidInputAndUnmappableCharacters) {
  struct Case {
    int cp;
    std::string bytes;
    String text;
  } cases[] = {
      {932, "\x82\xA0\x88\x9F", u"\u3042\u4E9C"},
      {932, "\x81", u"\uFFFD"},                     // lead byte at the end
      {932, "\x81\x20" "A", u"\uFFFD A"},           // bad trail: decoding resumes at it
      {932, "\xA0\xFD", u"\uF8F0\uF8F1"},           // Microsoft's single bytes
      {936, "\x80\xFF", u"\u20AC\uFFFD"},           // euro as on Windows; 0xFF undefined
      {949, "\xB0\xA1\xFE\x41", u"\uAC00\uFFFD" "A"},
      {950, "\xA4\x40", u"\u4E00"},
  };
  for (const Case& c : cases) {
    const Encoding& e = Encoding::GetEncoding(c.cp);
    EXPECT_EQ(e.GetString(c.bytes), c.text) << c.cp << " " << c.bytes;
    EXPECT_EQ(e.GetCharCount(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.text.size());
  }
  // Characters a page lacks, a surrogate pair and a lone surrogate each become one '?'.
  EXPECT_EQ(Str(Encoding::GetEncoding(932).GetBytes(u"\uAC00\U0001F600\xD800x")), "???x");
  EXPECT_EQ(Str(Encoding::GetEncoding(936).GetBytes(u"\u20AC")), "\x80");
  EXPECT_EQ(Encoding::GetEncoding(950).GetByteCount(u"\u4E00a"), 3u);
}

TEST(Utf8Encoding, ValidTextMatchesPython) {
  std::vector<std::string> recs = Records(RunPython(std::string(kPyRecord) + R"(
random.seed(7)
pool = [(0x20, 0x7F), (0x80, 0x800), (0x800, 0xD800), (0xE000, 0x10000), (0x10000, 0x110000)]
for _ in range(300):
    s = ''.join(chr(random.randrange(*random.choice(pool))) for _ in range(random.randrange(0, 40)))
    rec(s.encode('utf-16-le')); rec(s.encode('utf-8'))
)"));
  ASSERT_EQ(recs.size(), 600u);
  const Encoding& e = Encoding::UTF8();
  for (size_t i = 0; i < recs.size(); i += 2) {
    String text = FromUtf16Le(recs[i]);
    EXPECT_EQ(Str(e.GetBytes(text)), recs[i + 1]);
    EXPECT_EQ(e.GetString(recs[i + 1]), text);
  }
}

// Runs of U+FFFD count as one mark: the decoder may mark a broken sequence once where python
// marks each of its bytes, but the text around it must be the same.
String CollapseReplacements(const String& s) {
  String out;
  for (char16_t c : s)
    if (c != u'\uFFFD' || out.empty() || out.back() != u'\uFFFD') out.push_back(c);
  return out;
}

TEST(Utf8Encoding, MalformedInputMatchesPython) {
  std::vector<std::string> recs = Records(RunPython(std::string(kPyRecord) + R"(
random.seed(11)
parts = [b'a', b'\xc3\xa9', b'\xe2\x82\xac', b'\xf0\x9f\x98\x80', b'\x80', b'\xbf', b'\xc0', b'\xc1',
         b'\xc3', b'\xe2\x82', b'\xf0\x9f', b'\xf0\x9f\x98', b'\xed\xa0\x80', b'\xed\xbf\xbf',
         b'\xe0\x80\x80', b'\xf0\x80\x80\x80', b'\xf4\x90\x80\x80', b'\xf5', b'\xff', b'\xfe']
for _ in range(2000):
    b = b''.join(random.choice(parts) for _ in range(random.randrange(1, 8)))
    rec(b); rec(b.decode('utf-8', 'replace').encode('utf-16-le'))
)"));
  ASSERT_EQ(recs.size(), 4000u);
  for (size_t i = 0; i < recs.size(); i += 2) {
    String got = Encoding::UTF8().GetString(recs[i]);
    EXPECT_EQ(CollapseReplacements(got), CollapseReplacements(FromUtf16Le(recs[i + 1])));
  }
}

TEST(Utf8Encoding, SurrogatesAndPairs) {
  const Encoding& e = Encoding::UTF8();
  EXPECT_EQ(Str(e.GetBytes(u"\U0001F600")), "\xF0\x9F\x98\x80");
  EXPECT_EQ(e.GetString(std::string("\xF0\x9F\x98\x80")), u"\U0001F600");
  EXPECT_EQ(Str(e.GetBytes(u"a\xD800" "b\xDC00")), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");  // lone surrogates
  EXPECT_EQ(e.GetString(std::string("\xED\xA0\x80")).find_first_not_of(u'\uFFFD'), String::npos);
  EXPECT_EQ(e.GetByteCount(u"\u00E9\u20AC\U0001F600"), 9u);
  EXPECT_EQ(e.GetCharCount(reinterpret_cast<const uint8_t*>("\xF0\x9F\x98\x80"), 4), 2u);
}

// UTF-16 in both byte orders against python, lone surrogates passed through (python's
// "surrogatepass"), an odd last byte marked.
TEST(Utf16Encoding, BothByteOrdersMatchPython) {
  std::vector<std::string> recs = Records(RunPython(std::string(kPyRecord) + R"(
s = 'A\u00e9\u4e00\U0001F600\ud800z\udc00'
for cp in ('utf-16-le', 'utf-16-be'):
    rec(s.encode(cp, 'surrogatepass'))
)"));
  ASSERT_EQ(recs.size(), 2u);
  String text = u"A\u00E9\u4E00\U0001F600\xD800z\xDC00";
  const Encoding* encodings[] = {&Encoding::Unicode(), &Encoding::BigEndianUnicode()};
  for (int i = 0; i < 2; ++i) {
    const Encoding& e = *encodings[i];
    EXPECT_EQ(Str(e.GetBytes(text)), recs[i]);
    EXPECT_EQ(e.GetString(recs[i]), text);
    EXPECT_EQ(e.GetString(recs[i] + "\x41"), text + u"\uFFFD");
    EXPECT_EQ(e.GetCharCount(reinterpret_cast<const uint8_t*>(recs[i].data()), 3), 2u);
    EXPECT_EQ(e.GetByteCount(text), 2 * text.size());
  }
  EXPECT_EQ(Encoding::Unicode().CodePage(), 1200);
  EXPECT_EQ(Encoding::BigEndianUnicode().CodePage(), 1201);
}

// Random bytes of every length up to 33, read from an odd address, in both byte orders:
// python3 decodes the whole code units; an odd last byte is U+FFFD.
TEST(Utf16Encoding, RandomBytesOfEveryLengthMatchPython) {
  std::vector<std::string> recs = Records(RunPython(std::string(kPyRecord) + R"(
random.seed(16)
for n in range(34):
    b = bytes(random.randrange(256) for _ in range(n))
    rec(b)
    for cp in ('utf-16-le', 'utf-16-be'):
        rec(b[:n - n % 2].decode(cp, 'surrogatepass').encode('utf-16-le', 'surrogatepass'))
)"));
  ASSERT_EQ(recs.size(), 34u * 3);
  const Encoding* encodings[] = {&Encoding::Unicode(), &Encoding::BigEndianUnicode()};
  for (size_t n = 0; n < 34; ++n) {
    const std::string odd = "x" + recs[3 * n];
    const auto* bytes = reinterpret_cast<const uint8_t*>(odd.data()) + 1;
    for (int i = 0; i < 2; ++i) {
      const String want = FromUtf16Le(recs[3 * n + 1 + size_t(i)]) + (n % 2 ? u"\uFFFD" : u"");
      EXPECT_EQ(encodings[i]->GetString(bytes, n), want) << "length " << n << ", code page " << encodings[i]->CodePage();
    }
  }
}

TEST(EncodingLookup, CodePagesAndUnknownOnes) {
  for (int cp : {437, 850, 874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 1200,
                 1201, 20127, 65001}) {
    EXPECT_EQ(Encoding::GetEncoding(cp).CodePage(), cp);
    EXPECT_EQ(Encoding::FindEncoding(cp), &Encoding::GetEncoding(cp));
  }
  EXPECT_EQ(Encoding::UTF8().CodePage(), 65001);
  EXPECT_EQ(Encoding::ASCII().CodePage(), 20127);
  for (int cp : {0, -1, 1249, 1259, 28591, 54936, 12000}) {
    EXPECT_EQ(Encoding::FindEncoding(cp), nullptr);
    try {
      Encoding::GetEncoding(cp);
      ADD_FAILURE() << cp;
    } catch (const EEncodingError& ex) {
      EXPECT_EQ(ex.Message(), u"No text encoding for code page " + IntToStr(cp));
    }
  }
}

TEST(EncodingLookup, DefaultAnsiCodePage) {
  EXPECT_EQ(DefaultAnsiCodePage(), 1252);
  EXPECT_EQ(Encoding::Default().CodePage(), 1252);
  SetDefaultAnsiCodePage(932);
  EXPECT_EQ(&Encoding::Default(), &Encoding::GetEncoding(932));
  EXPECT_EQ(&Encoding::ANSI(), &Encoding::GetEncoding(932));
  EXPECT_THROW(SetDefaultAnsiCodePage(1), EEncodingError);
  EXPECT_THROW(SetDefaultAnsiCodePage(1201), EEncodingError);
  EXPECT_EQ(DefaultAnsiCodePage(), 932);
  SetDefaultAnsiCodePage(1252);
}

TEST(EncodingConversion, BuffersConvertAndAscii) {
  const Encoding& w1252 = Encoding::GetEncoding(1252);
  // Into a buffer: exact fit works, too small raises and writes nothing.
  uint8_t buf[4] = {9, 9, 9, 9};
  EXPECT_EQ(w1252.GetBytes(u"\u20ACab", buf, 3), 3u);
  EXPECT_EQ(Str(TBytes(buf, buf + 4)), "\x80" "ab\x09");
  EXPECT_THROW(w1252.GetBytes(u"abcde", buf, 4), EEncodingError);
  EXPECT_EQ(buf[0], 0x80);
  WideChar chars[3] = {};
  EXPECT_EQ(Encoding::GetEncoding(932).GetChars(reinterpret_cast<const uint8_t*>("\x82\xA0z"), 3, chars, 2), 2u);
  EXPECT_EQ(String(chars, 2), u"\u3042z");
  EXPECT_THROW(Encoding::UTF8().GetChars(reinterpret_cast<const uint8_t*>("abc"), 3, chars, 2), EEncodingError);
  EXPECT_EQ(Encoding::GetEncoding(1251).GetAnsiString(u"\u0416").Bytes, "\xC6");
  EXPECT_EQ(Encoding::GetEncoding(1251).GetAnsiString(u"x").CodePage, 1251);

  // Convert: between pages, and byte for byte within one page (undefined bytes kept).
  TBytes latin = Bytes("\xE9\x80\x81");
  EXPECT_EQ(Str(Encoding::Convert(w1252, Encoding::UTF8(), latin)), "\xC3\xA9\xE2\x82\xAC\xC2\x81");
  EXPECT_EQ(Encoding::Convert(w1252, w1252, latin), latin);
  EXPECT_EQ(Str(Encoding::Convert(Encoding::UTF8(), Encoding::GetEncoding(1250), Bytes("\xC5\x91"))), "\xF5");
  EXPECT_TRUE(Encoding::Convert(w1252, Encoding::UTF8(), nullptr, 0).empty());

  EXPECT_EQ(Encoding::ASCII().GetString(std::string("a\x80\xFF")), u"a\uFFFD\uFFFD");
  EXPECT_EQ(Str(Encoding::ASCII().GetBytes(u"a\u00E9\U0001F600")), "a??");
}

// The tables are built on first use; threads that race for it must all see the whole table.
TEST(EncodingThreads, FirstUseFromManyThreads) {
  std::string input;
  for (int l = 0x81; l < 0xFF; ++l)
    for (int t = 0x40; t < 0xFF; ++t) input += {static_cast<char>(l), static_cast<char>(t)};
  std::vector<String> results(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      results[i] = Encoding::GetEncoding(i % 2 ? 949 : 950).GetString(input);
      SetDefaultAnsiCodePage(i % 2 ? 1252 : 1251);
      (void)Encoding::Default().GetBytes(results[i]);
    });
  for (auto& t : threads) t.join();
  for (size_t i = 2; i < results.size(); ++i) EXPECT_EQ(results[i], results[i % 2]);
  EXPECT_EQ(results[1], Encoding::GetEncoding(949).GetString(input));
  SetDefaultAnsiCodePage(1252);
}

TEST(WideStringBuilderTest, AppendsGrowsAndClears) {
  WideStringBuilder b;
  b.Append(u'a').Append(u"bc").Append(String(u"\U0001F600"));
  EXPECT_EQ(b.Length(), 5u);
  EXPECT_EQ(b.ToString(), u"abc\U0001F600");
  String expected;
  for (int i = 0; i < 100000; ++i) {
    b.Append(static_cast<WideChar>(u'A' + i % 26));
    expected.push_back(static_cast<WideChar>(u'A' + i % 26));
  }
  EXPECT_EQ(b.ToString(), u"abc\U0001F600" + expected);
  b.Clear();
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_EQ(WideStringBuilder(16).Append(u"x").ToString(), u"x");
}

}  // namespace

TEST(Encoding, VariantsConvertAnsiTextThroughTheCodePages) {
  EXPECT_EQ(Variant(AnsiString("\x80\xe9", 1252)).AsString(), u"\u20ac\u00e9");
  EXPECT_EQ(Variant(AnsiString("\xe9", 1251)).AsString(), u"\u0439");
  EXPECT_EQ(Variant(String(u"\u20ac")).AsAnsiString().Bytes, std::string("\x80"));
}
