// Large allocations for buffers that fill with rows (record chunks, string heap pages,
// the item list): from 2 MB up they are pages of the system's, faulted in by one call
// when they are made instead of one page fault per 4 KB as they fill; a helper thread
// prepares the next mapping of the lengths asked for last (up to 4 MB), so that the
// zero-filling of a large result's pages runs beside its fetch (at exit the thread ends
// and what it prepared is unmapped). Smaller ones come from malloc.
#pragma once

#include <cstddef>
#include <new>

namespace kxmem {

inline constexpr size_t kLargeSize = size_t(2) << 20;

// size bytes, zero-filled when zeroed (pages from the system always are); bad_alloc
// when there is no memory. Freed with Free and the same size.
void* Alloc(size_t size, bool zeroed);
void Free(void* p, size_t size) noexcept;

// A standard allocator over Alloc, for a vector that may grow large.
template <class T>
struct TLargeAllocator {
  using value_type = T;
  TLargeAllocator() = default;
  template <class U>
  TLargeAllocator(const TLargeAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > size_t(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(Alloc(n * sizeof(T), false));
  }
  void deallocate(T* p, size_t n) noexcept { Free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const TLargeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace kxmem
