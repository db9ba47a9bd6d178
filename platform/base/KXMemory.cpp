#include "base/KXMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace kxmem {

namespace {

size_t PageRounded(size_t size) {
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

void* Alloc(size_t size, bool zeroed) {
  if (size < kLargeSize) {
    void* p = zeroed ? std::calloc(size ? size : 1, 1) : std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
  }
  if (size > SIZE_MAX / 2) throw std::bad_alloc();
  const size_t length = PageRounded(size);
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_POPULATE_WRITE
  // Every page at once: a few calls instead of a fault per page as rows fill them (a
  // kernel without it leaves them to be faulted in as before).
  madvise(p, length, MADV_POPULATE_WRITE);
#endif
  return p;
}

void Free(void* p, size_t size) noexcept {
  if (!p) return;
  if (size < kLargeSize)
    std::free(p);
  else
    munmap(p, PageRounded(size));
}

}  // namespace kxmem
