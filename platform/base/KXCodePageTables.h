// Layout of the generated code page tables (KXCodePageTables.cpp, made by
// tools/gen_codepages.py). Internal to KXEncoding.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kxcp {

// Bytes 0x00..0x7F are ASCII; High[b - 0x80] is the character of byte b.
struct SingleBytePage {
  int CodePage;
  const char16_t* High;
};

// Codes First .. First + Count - 1 (a single byte is its value, a pair lead << 8 | trail)
// decode to Start + k when Linear, else to the page's Values[Start + k].
struct DbcsRun {
  uint16_t First;
  uint16_t Count;
  uint16_t Start;
  bool Linear;
};

// The code the encoder writes for a character, where the inverted runs would pick another
// code or none.
struct DbcsOverride {
  char16_t Ch;
  uint16_t Code;
};

struct DoubleBytePage {
  int CodePage;
  const DbcsRun* Runs;
  size_t RunCount;
  const char16_t* Values;
  const DbcsOverride* Overrides;
  size_t OverrideCount;
};

extern const SingleBytePage kSingleBytePages[];
extern const size_t kSingleBytePageCount;
extern const DoubleBytePage kDoubleBytePages[];
extern const size_t kDoubleBytePageCount;

}  // namespace kxcp
