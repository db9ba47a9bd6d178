#include "base/KXMemory.h"
#include "base/KXValues.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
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

// Repeated large lengths come from mappings prepared ahead: each zero-filled, apart from
// the others held, and its own after a neighbour is freed.
TEST(KXMemory, PreparedMappingsAreFreshAndApart) {
  const size_t lengths[] = {kxmem::kLargeSize, 2 * kxmem::kLargeSize};
  std::vector<std::pair<uint8_t*, size_t>> held;
  for (int i = 0; i < 24; ++i) {
    const size_t size = lengths[i % 2];
    auto* p = static_cast<uint8_t*>(kxmem::Alloc(size, true));
    ASSERT_TRUE(std::all_of(p, p + size, [](uint8_t b) { return b == 0; })) << i;
    std::memset(p, i + 1, size);
    held.emplace_back(p, size);
    if (i % 3 == 2) {  // some go back at once, some stay
      kxmem::Free(held.front().first, held.front().second);
      held.erase(held.begin());
    }
  }
  for (const auto& [p, size] : held) {
    const uint8_t mark = p[0];
    EXPECT_TRUE(std::all_of(p, p + size, [mark](uint8_t b) { return b == mark; }));
    kxmem::Free(p, size);
  }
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

namespace {

// Anonymous memory of the process in RAM, in bytes.
size_t AnonResident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("RssAnon:", 0) == 0) return size_t(std::stoull(line.substr(8))) * 1024;
  return 0;
}

size_t exitCeiling = 0;
// Registered before the first large allocation, so it runs after the library's own exit
// handler.
void CheckResidentAtExit() { _exit(AnonResident() <= exitCeiling ? 0 : 3); }

}  // namespace

// At exit the helper thread ends and the mappings it prepared (faulted in, so resident)
// are unmapped: a child process that holds none of its own finds its resident memory
// lower by at least half a mapping than just before it exits.
TEST(KXMemoryThreads, PreparedMappingsGoAtExit) {
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  const bool populates = madvise(page, 4096, MADV_POPULATE_WRITE) == 0;
  munmap(page, 4096);
  if (!populates || AnonResident() == 0) GTEST_SKIP() << "the kernel does not fault mappings in ahead";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(CheckResidentAtExit);
        constexpr size_t kSize = size_t(4) << 20;  // the largest length prepared
        const size_t base = AnonResident();
        for (int i = 0; i < 3; ++i) kxmem::Free(kxmem::Alloc(kSize, false), kSize);
        for (int i = 0; i < 500 && AnonResident() < base + kSize * 3 / 4; ++i) usleep(10000);
        if (AnonResident() < base + kSize * 3 / 4) _exit(4);  // nothing was prepared
        // What the prepared mappings hold must go; what the thread itself held may stay.
        exitCeiling = AnonResident() - kSize / 2;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
