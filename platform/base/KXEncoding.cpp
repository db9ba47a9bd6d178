/*
 * Converts between UTF-16 strings and the bytes of a code page. The public methods wrap the
 * virtual Encode and Decode, which table-driven, UTF-16 and UTF-8 classes implement. A registry
 * built on first use owns the encodings and does not change afterwards, so lookups need no lock.
 * The default ANSI code page is one atomic number, resolved to an encoding at each use. Static
 * initialization also hooks these conversions into variants holding 8-bit text.
 */
#include "base/KXEncoding.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/KXCodePageTables.h"
#include "rtl/RtlVariant.h"

namespace {

constexpr char16_t kReplacement = 0xFFFD;
// U+FFFF is a Unicode noncharacter, so it can mark an empty slot without standing for real text.
constexpr char16_t kNone = 0xFFFF;  // no character for this byte or pair
constexpr char kUnmappable = '?';

bool IsSurrogatePairAt(std::u16string_view s, size_t i) {
  return s[i] >= 0xD800 && s[i] <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF;
}

// A code page read through tables: bytes below 0x80 are ASCII; others are single characters,
// lead bytes of pairs, or undefined. ASCII itself is the case without tables.
class TableEncoding final : public Encoding {
 public:
  TableEncoding(int codePage, const kxcp::SingleBytePage* sb, const kxcp::DoubleBytePage* db)
      : Encoding(codePage), sb_(sb), db_(db) {}

 protected:
  void Decode(const uint8_t* p, size_t n, String& out) const override {
    const Tables& t = tables();
    out.reserve(out.size() + n);
    for (size_t i = 0; i < n;) {
      uint8_t b = p[i];
      char16_t c = b < 0x80 ? b : t.single[b];
      size_t used = 1;
      // A lead byte has no single character, so it shows up as kNone too. The bounds test keeps a
      // lead byte at the end of the input from reading past it.
      if (c == kNone && !t.pairs.empty() && i + 1 < n) {
        // Each lead byte owns a block of 256 slots: the pair 0x81 0x40 is at (1 << 8) | 0x40 =
        // 0x140.
        c = t.pairs[((b - 0x80) << 8) | p[i + 1]];
        used = 2;
      }
      if (c == kNone) {  // an undefined byte, or a lead byte whose pair is undefined
        // Consuming just one byte keeps a valid follower: an undefined pair ending in 0x41 gives
        // U+FFFD and then "A".
        c = kReplacement;
        used = 1;
      }
      out.push_back(c);
      i += used;
    }
  }

  void Encode(std::u16string_view s, std::string& out) const override {
    const Tables& t = tables();
    out.reserve(out.size() + s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      char16_t c = s[i];
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        continue;
      }
      // Zero can mean "no code" because U+0000, like the rest of ASCII, was written above and does
      // not get here.
      uint16_t code = 0;
      if (IsSurrogatePairAt(s, i))
        ++i;  // no table page holds characters beyond the BMP: one '?' for the pair
      else if (!t.encode.empty())
        code = t.encode[c];
      if (code == 0) {
        out.push_back(kUnmappable);
      } else {
        // A code above 0xFF is a pair written lead byte first: 0x8140 becomes 0x81 0x40.
        if (code > 0xFF) out.push_back(static_cast<char>(code >> 8));
        out.push_back(static_cast<char>(code & 0xFF));
      }
    }
  }

 private:
  struct Tables {
    std::array<char16_t, 256> single;
    std::vector<char16_t> pairs;   // (lead - 0x80) << 8 | trail; empty for single-byte pages
    std::vector<uint16_t> encode;  // character -> code, 0 when it has none; empty for ASCII
  };

  // Built on first use: a process usually needs one or two code pages.
  const Tables& tables() const {
    // Threads may share an encoding, so the first caller builds while others wait; later reads
    // take no lock. If Build throws, the flag stays unset and the next call tries again.
    std::call_once(built_, [this] { Build(); });
    return *tables_;
  }

  void Build() const {
    auto t = std::make_unique<Tables>();
    t->single.fill(kNone);
    // One entry for each possible char16_t, so Encode can index without a bounds check.
    if (sb_ || db_) t->encode.assign(0x10000, 0);
    // Enters one mapping in both directions. ASCII characters are left out of encode, since Encode
    // does not look them up.
    auto add = [&](uint16_t code, char16_t c) {
      if (code < 0x100)
        t->single[code] = c;
      else
        t->pairs[((code >> 8) - 0x80) << 8 | (code & 0xFF)] = c;
      if (c >= 0x80 && t->encode[c] == 0) t->encode[c] = code;  // runs ascend: the lowest code wins
    };
    if (sb_) {
      // The counter is wider than a byte because an 8-bit one would wrap from 0xFF to 0 and the
      // loop would not end.
      for (uint16_t b = 0x80; b <= 0xFF; ++b) add(b, sb_->High[b - 0x80]);
    }
    if (db_) {
      // 128 lead bytes times 256 trail bytes. This must come before the runs, because add writes
      // into pairs without checking its size.
      t->pairs.assign(0x80 << 8, kNone);
      for (size_t r = 0; r < db_->RunCount; ++r) {
        const kxcp::DbcsRun& run = db_->Runs[r];
        for (uint16_t k = 0; k < run.Count; ++k)
          add(static_cast<uint16_t>(run.First + k),
              run.Linear ? static_cast<char16_t>(run.Start + k) : db_->Values[run.Start + k]);
      }
      // Applied last to replace the lowest-code choice made by add. Only encoding changes; the
      // pairs decode as before.
      for (size_t k = 0; k < db_->OverrideCount; ++k) t->encode[db_->Overrides[k].Ch] = db_->Overrides[k].Code;
    }
    tables_ = std::move(t);
  }

  const kxcp::SingleBytePage* sb_;
  const kxcp::DoubleBytePage* db_;
  mutable std::once_flag built_;
  mutable std::unique_ptr<Tables> tables_;
};

class Utf16Encoding final : public Encoding {
 public:
  Utf16Encoding(int codePage, bool bigEndian) : Encoding(codePage), hi_(bigEndian ? 0 : 1) {}

 protected:
  void Decode(const uint8_t* p, size_t n, String& out) const override {
    // Output is appended after what out already holds. Five bytes make two units plus one
    // replacement for the odd byte.
    const size_t at = out.size(), units = n / 2;
    out.resize(at + units + n % 2);
    char16_t* dest = out.data() + at;
    // When the byte order matches the machine's, the units are copied whole; memcpy also copes
    // with an unaligned source.
    if (hi_ == 1 && std::endian::native == std::endian::little) {
      std::memcpy(dest, p, units * 2);
    } else {
      // 1 - hi_ is the offset of the low byte. In big-endian order hi_ is 0, so 0x00 0x41 gives
      // U+0041.
      for (size_t i = 0; i < units; ++i) dest[i] = static_cast<char16_t>(p[2 * i + hi_] << 8 | p[2 * i + 1 - hi_]);
    }
    if (n % 2) dest[units] = kReplacement;
  }

  void Encode(std::u16string_view s, std::string& out) const override {
    size_t at = out.size();
    out.resize(at + 2 * s.size());
    for (char16_t c : s) {
      out[at + hi_] = static_cast<char>(c >> 8);
      out[at + 1 - hi_] = static_cast<char>(c & 0xFF);
      at += 2;
    }
  }

 private:
  size_t hi_;  // offset of the high byte in a code unit
};

class Utf8Encoding final : public Encoding {
 public:
  Utf8Encoding() : Encoding(65001) {}

 protected:
  void Decode(const uint8_t* p, size_t n, String& out) const override {
    out += Utf8ToString(std::string_view(reinterpret_cast<const char*>(p), n));
  }
  void Encode(std::u16string_view s, std::string& out) const override { out += StringToUtf8(s); }
};

class Registry {
 public:
  Registry() {
    for (size_t i = 0; i < kxcp::kSingleBytePageCount; ++i)
      add(std::make_unique<TableEncoding>(kxcp::kSingleBytePages[i].CodePage, &kxcp::kSingleBytePages[i], nullptr));
    for (size_t i = 0; i < kxcp::kDoubleBytePageCount; ++i)
      add(std::make_unique<TableEncoding>(kxcp::kDoubleBytePages[i].CodePage, nullptr, &kxcp::kDoubleBytePages[i]));
    add(std::make_unique<TableEncoding>(20127, nullptr, nullptr));
    add(std::make_unique<Utf16Encoding>(1200, false));
    add(std::make_unique<Utf16Encoding>(1201, true));
    add(std::make_unique<Utf8Encoding>());
  }

  const Encoding* Find(int codePage) const {
    const auto it = byCodePage_.find(codePage);
    return it == byCodePage_.end() ? nullptr : it->second;
  }

 private:
  void add(std::unique_ptr<Encoding> e) {
    // The map keeps a plain pointer to the heap object, which stays put when the vector grows. It
    // is taken before the move below empties e.
    byCodePage_.emplace(e->CodePage(), e.get());
    encodings_.push_back(std::move(e));
  }
  std::vector<std::unique_ptr<Encoding>> encodings_;
  std::unordered_map<int, const Encoding*> byCodePage_;  // the first of a code page wins
};

const Registry& Encodings() {
  static const Registry registry;
  return registry;
}

std::atomic<int> g_defaultAnsiCodePage{1252};

}  // namespace

const Encoding* Encoding::FindEncoding(int codePage) { return Encodings().Find(codePage); }

const Encoding& Encoding::GetEncoding(int codePage) {
  const Encoding* e = FindEncoding(codePage);
  if (!e) throw EEncodingError(Format(u"No text encoding for code page %d", {codePage}));
  return *e;
}

const Encoding& Encoding::Default() { return GetEncoding(DefaultAnsiCodePage()); }
const Encoding& Encoding::ANSI() { return Default(); }
const Encoding& Encoding::ASCII() { return GetEncoding(20127); }
const Encoding& Encoding::UTF8() { return GetEncoding(65001); }
const Encoding& Encoding::Unicode() { return GetEncoding(1200); }
const Encoding& Encoding::BigEndianUnicode() { return GetEncoding(1201); }

TBytes Encoding::Convert(const Encoding& from, const Encoding& to, const uint8_t* bytes, size_t count) {
  // Equal code pages copy the bytes untouched, so even malformed sequences survive; otherwise the
  // text passes through UTF-16 and the replacement rules of both sides apply.
  if (from == to) return TBytes(bytes, bytes + count);
  return to.GetBytes(from.GetString(bytes, count));
}

TBytes Encoding::Convert(const Encoding& from, const Encoding& to, const TBytes& bytes) {
  return Convert(from, to, bytes.data(), bytes.size());
}

TBytes Encoding::GetBytes(std::u16string_view chars) const {
  std::string out;
  Encode(chars, out);
  return TBytes(out.begin(), out.end());
}

size_t Encoding::GetBytes(std::u16string_view chars, uint8_t* dest, size_t destSize) const {
  std::string out;
  // Encoding into a temporary first is what leaves dest unchanged when the result does not fit.
  Encode(chars, out);
  if (out.size() > destSize)
    throw EEncodingError(Format(u"Encoded text needs %d bytes, the buffer holds %d", {out.size(), destSize}));
  // With nothing to copy, memcpy is skipped, so dest may be null for empty text.
  if (!out.empty()) std::memcpy(dest, out.data(), out.size());
  return out.size();
}

AnsiString Encoding::GetAnsiString(std::u16string_view chars) const {
  std::string out;
  Encode(chars, out);
  return AnsiString(std::move(out), codePage_);
}

// Does the full conversion just to measure it, so calling this before GetBytes encodes the text
// twice.
size_t Encoding::GetByteCount(std::u16string_view chars) const {
  std::string out;
  Encode(chars, out);
  return out.size();
}

String Encoding::GetString(const uint8_t* bytes, size_t count) const {
  String out;
  // An empty input is not passed on, so bytes may be null when count is 0.
  if (count) Decode(bytes, count, out);
  return out;
}

String Encoding::GetString(std::string_view bytes) const {
  return GetString(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

size_t Encoding::GetChars(const uint8_t* bytes, size_t count, WideChar* dest, size_t destSize) const {
  String out = GetString(bytes, count);
  // Sizes count UTF-16 units, not bytes or whole characters: a character beyond U+FFFF needs room
  // for two.
  if (out.size() > destSize)
    throw EEncodingError(Format(u"Decoded text needs %d characters, the buffer holds %d", {out.size(), destSize}));
  if (!out.empty()) std::memcpy(dest, out.data(), out.size() * sizeof(WideChar));
  return out.size();
}

size_t Encoding::GetCharCount(const uint8_t* bytes, size_t count) const { return GetString(bytes, count).size(); }

int DefaultAnsiCodePage() { return g_defaultAnsiCodePage.load(std::memory_order_relaxed); }

void SetDefaultAnsiCodePage(int codePage) {
  Encoding::GetEncoding(codePage);  // refuses a code page without an encoding
  // Both checks precede the store, so a refused code page leaves the old default in force. UTF-8
  // is accepted, as it keeps ASCII bytes as they are.
  if (codePage == 1200 || codePage == 1201)
    throw EEncodingError(Format(u"Code page %d is not an 8-bit code page", {codePage}));
  g_defaultAnsiCodePage.store(codePage, std::memory_order_relaxed);
}

// 8-bit text inside variants is converted through these encodings: its own code page
// when it carries one, else the default ANSI code page.
namespace {

String DecodeAnsiText(const AnsiString& text) {
  // A code page that is unset or has no encoding falls back to the default instead of raising an
  // error.
  const Encoding* e = text.CodePage > 0 ? Encoding::FindEncoding(text.CodePage) : nullptr;
  return (e ? *e : Encoding::Default()).GetString(text.Bytes);
}

AnsiString EncodeAnsiText(std::u16string_view text) { return Encoding::Default().GetAnsiString(text); }

// The variable exists only so that its initializer installs the converters at start-up. The order
// of initializers across files is not fixed, so those elsewhere should not rely on the converters
// being in place.
const bool g_variantConvertersInstalled = (SetAnsiStringConverters(DecodeAnsiText, EncodeAnsiText), true);

}  // namespace
