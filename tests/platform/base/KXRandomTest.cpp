#include "base/KXRandom.h"

#include <gtest/gtest.h>

#include <algorithm>

// The OS source fills whole buffers, also beyond the kernel's single-call limit
// of 32 MiB, where getrandom answers short; two draws differ.
TEST(TOSRandom, FillsWholeBuffers) {
  TBytes big((33u << 20) + 1000, 0);
  OSRandom().RandomBytes(big);
  auto zeroRun = [](auto first, auto last) { return std::count(first, last, 0) == last - first; };
  EXPECT_FALSE(zeroRun(big.end() - 64, big.end()));
  EXPECT_FALSE(zeroRun(big.begin(), big.begin() + 64));
  TBytes a(32), b(32);
  TOSRandom source;
  source.RandomBytes(a);
  source.RandomBytes(b);
  EXPECT_NE(a, b);
  source.Random(nullptr, 0);
}
