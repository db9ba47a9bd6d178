#include "base/KXMemory.h"
#include "base/KXValues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

// Sizes either side of the point where allocations come from the system, odd ones
// among them: zero-filled when asked, every byte writable, freed by size.
TEST(KXMemory, LargeAndSmallAllocations) {
  for (size_t size : {size_t(1), size_t(4095), kxmem::kLargeSize - 1, kxmem::kLargeSize, kxmem::kLargeSize + 12345,
                      3 * kxmem::kLargeSize}) {
    auto* p = static_cast<uint8_t*>(kxmem::Alloc(size, true));
    ASSERT_TRUE(std::all_of(p, p + size, [](uint8_t b) { return b == 0; })) << size;
    std::memset(p, 0xA5, size);
    EXPECT_EQ(p[size - 1], 0xA5);
    kxmem::Free(p, size);
  }
  kxmem::Free(nullptr, kxmem::kLargeSize);
  EXPECT_THROW(kxmem::Alloc(size_t(-1) - 100, false), std::bad_alloc);

  // A vector on the allocator keeps its items across growth past the large size.
  std::vector<uint64_t, kxmem::TLargeAllocator<uint64_t>> items;
  for (uint64_t i = 0; i < 1000000; ++i) items.push_back(i * 7);
  for (uint64_t i = 0; i < items.size(); i += 9973) ASSERT_EQ(items[i], i * 7);
}

// The string heap's pages grow to the large size: 20 MB of strings stay apart and
// intact, and a Clear lets the kept pages serve again.
TEST(KXMemory, StringHeapPagesGrow) {
  TStringHeap heap;
  for (int round = 0; round < 2; ++round) {
    std::vector<char*> strings;
    for (int i = 0; i < 100000; ++i) {
      std::string s(200, char('a' + i % 26));
      strings.push_back(heap.AllocStr(s));
    }
    for (int i = 0; i < 100000; i += 7)
      ASSERT_EQ(std::string(strings[size_t(i)]), std::string(200, char('a' + i % 26))) << i;
    heap.Clear();
  }
}
