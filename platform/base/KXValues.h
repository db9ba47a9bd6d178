// Value helpers of the base data-access framework's core layer: reference-counted
// objects, the string heap that record buffers allocate their strings from, the
// owning object list, and pointer and big-endian byte helpers. Stands in for the
// framework's memory and utility units.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/KXMemory.h"
#include "rtl/RtlException.h"
#include "rtl/RtlString.h"

// Reference-counted base. A new object holds one reference, its creator's; every
// AddRef is matched by a Release, and the last Release deletes the object (so such
// an object is made with new unless nobody ever releases it). The count is atomic;
// the object's own state is not guarded.
class TSharedObject {
 public:
  TSharedObject() = default;
  TSharedObject(const TSharedObject&) = delete;
  TSharedObject& operator=(const TSharedObject&) = delete;
  virtual ~TSharedObject() = default;

  int AddRef() { return ++refCount_; }
  // Drops one reference and answers how many remain; at 0 the object is deleted.
  int Release();
  int RefCount() const { return refCount_; }

 private:
  std::atomic<int> refCount_{1};
};

// A handle that owns one reference: std::unique_ptr releasing instead of deleting.
struct TSharedRelease {
  void operator()(TSharedObject* object) const { object->Release(); }
};
template <class T>
using TSharedHandle = std::unique_ptr<T, TSharedRelease>;

// Copies n bytes without a call for the short values of records: two moves of 4, 8, 16
// or 32 bytes, from either end (overlapping in the middle), cover any length up to 64;
// longer runs go to memcpy.
[[gnu::always_inline]] inline void KXCopyBytes(void* to, const void* from, size_t n) {
  auto* d = static_cast<uint8_t*>(to);
  const auto* s = static_cast<const uint8_t*>(from);
  auto ends = [&]<size_t W>() {
    uint8_t head[W], tail[W];
    std::memcpy(head, s, W);
    std::memcpy(tail, s + n - W, W);
    std::memcpy(d, head, W);
    std::memcpy(d + n - W, tail, W);
  };
  if (n > 64) return void(std::memcpy(d, s, n));
  if (n >= 32) return ends.template operator()<32>();
  if (n >= 16) return ends.template operator()<16>();
  if (n >= 8) return ends.template operator()<8>();
  if (n >= 4) return ends.template operator()<4>();
  if (n == 0) return;
  // 1 to 3 bytes: the first, the middle and the last (some of them the same).
  const uint8_t first = s[0], middle = s[n / 2], last = s[n - 1];
  d[0] = first, d[n / 2] = middle, d[n - 1] = last;
}

// Many small strings and buffers allocated one by one and freed together. Small
// blocks come from pages and go back to per-size free lists; large ones are
// allocated singly. Blocks from NewBuf are zero-filled. Off by default, the thread-safe
// mode serialises all operations (a fetch thread fills records while the
// application reads them); switch it while no other thread uses the heap.
class TStringHeap {
 public:
  TStringHeap() = default;
  TStringHeap(const TStringHeap&) = delete;
  TStringHeap& operator=(const TStringHeap&) = delete;
  ~TStringHeap();

  void* NewBuf(size_t size) { return Alloc(size, true); }
  // As NewBuf, the block not cleared: the caller writes all of it.
  void* NewRawBuf(size_t size) { return Alloc(size, false); }
  // Copies of the text with a terminating zero; trimEnd drops trailing blanks. The
  // text may hold NULs: its length is that of the block (StrLength, WideStrLength).
  char* AllocStr(std::string_view s, bool trimEnd = false) { return AllocText(s, trimEnd); }
  char16_t* AllocWideStr(std::u16string_view s, bool trimEnd = false) { return AllocText(s, trimEnd); }
  // The bytes asked for when buf was allocated.
  static size_t BlockSize(const void* buf);
  // The length of heap text: its block holds the text and one terminating zero (as
  // AllocStr and AllocWideStr make it; a block of (n + 1) units whose last is zero).
  // Any other block is read up to its first zero.
  static std::string_view StrView(const char* s);
  static std::u16string_view WideStrView(const char16_t* s);
  // Gives one block back (null is ignored). A block not from this heap, or one
  // given back twice, fails an assertion when the heap can tell.
  void DisposeBuf(void* buf);
  // Frees every block at once; pointers handed out before are invalid after it. A few
  // pages are kept for the blocks that follow (a record set clears between blocks).
  void Clear();
  bool Empty() const;

  bool ThreadSafety() const { return threadSafe_; }
  void SetThreadSafety(bool value) { threadSafe_ = value; }

 private:
  struct Large;
  static constexpr size_t kAlign = 8;
  static constexpr size_t kSmallMax = 256;
  static constexpr size_t kClasses = kSmallMax / kAlign;
  // Pages grow from kPageSize, each about the size of those before it, up to 2 MB: few
  // allocations for a large result, little memory for a small one.
  static constexpr size_t kPageSize = 32768;
  static constexpr size_t kKeptPages = 4;
  // A block's tag (the 8 bytes before it): the kind of block and, for small ones, the
  // size class (low byte) and the bytes asked for (above it).
  static constexpr uint64_t kKindMask = 0xFFFF000000000000ull;
  static constexpr uint64_t kClassMask = 0xFF;
  static constexpr int kSizeShift = 8;
  static constexpr uint64_t kSmallTag = 0x5348000000000000ull;
  static constexpr uint64_t kFreeTag = 0x4652000000000000ull;
  static constexpr uint64_t kLargeTag = 0x4C47000000000000ull;

  std::unique_lock<std::mutex> Lock() const;
  // The text and its terminator fill the block: nothing to clear first.
  template <class C>
  C* AllocText(std::basic_string_view<C> s, bool trimEnd) {
    size_t n = s.size();
    while (trimEnd && n > 0 && s[n - 1] == C(' ')) --n;
    auto* p = static_cast<C*>(Alloc((n + 1) * sizeof(C), false));
    KXCopyBytes(p, s.data(), n * sizeof(C));
    p[n] = 0;
    return p;
  }
  // A block of size bytes; cleared: all of it zeroed, else the caller writes all of it.
  void* Alloc(size_t size, bool cleared) {
    return threadSafe_.load(std::memory_order_relaxed) ? AllocLocked(size, cleared) : AllocUnlocked(size, cleared);
  }
  void* AllocLocked(size_t size, bool cleared);
  void* AllocUnlocked(size_t size, bool cleared) {
    const size_t cls = size == 0 ? 0 : (size - 1) / kAlign;
    // The common case inline: a small block of a size class with no free block, carved
    // from the page being filled.
    void* block = size <= kSmallMax && !freeLists_[cls] && pageSize_ - pageUsed_ >= kAlign + (cls + 1) * kAlign
                      ? Carve(cls, size, cleared)
                  : size <= kSmallMax ? AllocSmall(cls, size, cleared)
                                      : AllocLarge(size, cleared);
    ++inUse_;
    return block;
  }
  // A small block carved from the page being filled, which has the room.
  void* Carve(size_t cls, size_t size, bool cleared) {
    uint8_t* at = page_ + pageUsed_;
    const size_t bytes = (cls + 1) * kAlign;
    pageUsed_ += kAlign + bytes;
    const uint64_t tag = kSmallTag | uint64_t(size) << kSizeShift | cls;
    std::memcpy(at, &tag, sizeof tag);
    if (cleared) std::memset(at + kAlign, 0, bytes);
    return at + kAlign;
  }
  void* AllocSmall(size_t cls, size_t size, bool cleared);
  void* AllocLarge(size_t size, bool cleared);
  void ClearLocked();

  std::atomic<bool> threadSafe_{false};
  mutable std::mutex mutex_;
  struct TPageFree {
    size_t Size;
    void operator()(uint8_t* p) const noexcept { kxmem::Free(p, Size); }
  };
  using TPage = std::unique_ptr<uint8_t[], TPageFree>;
  std::vector<TPage> pages_;
  size_t pagesUsed_ = 0;  // pages_ before it are in use; the last of them is being filled
  uint8_t* page_ = nullptr;  // the page being filled, of pageSize_ bytes
  size_t pageSize_ = 0;
  size_t pageUsed_ = 0;
  void* freeLists_[kClasses] = {};
  Large* large_ = nullptr;
  size_t inUse_ = 0;
};

// How an owning list drops an item: shared objects lose the list's reference,
// others are deleted.
template <class T>
struct TKXObjectDeleter {
  void operator()(T* item) const {
    if constexpr (std::is_base_of_v<TSharedObject, T>)
      item->Release();
    else
      delete item;
  }
};

[[noreturn]] void KXListIndexError(int index);

// Owning list of objects: it frees (or, for shared objects, releases) every item
// it drops: on Delete, Remove, SetItems, Clear and its own destruction. Adding an
// item hands it over; null items may be kept. Bad indexes raise EListError.
template <class T>
class TKXObjectList {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  T* Items(int index) const { return items_[Check(index)].get(); }

  int Add(T* item) {
    Owned owned(item);
    items_.push_back(std::move(owned));
    return Count() - 1;
  }
  template <class U, class D>
  int Add(std::unique_ptr<U, D> item) { return Add(item.release()); }
  void Insert(int index, T* item) {
    Owned owned(item);
    if (index != Count()) Check(index);
    items_.push_back(std::move(owned));
    std::rotate(items_.begin() + index, items_.end() - 1, items_.end());
  }
  void SetItems(int index, T* item) {
    Owned owned(item);
    Owned& slot = items_[Check(index)];
    if (slot.get() != item) slot = std::move(owned);
    else (void)owned.release();
  }
  void Delete(int index) { items_.erase(items_.begin() + Check(index)); }
  // Frees the item and answers its former index, -1 when it is not in the list.
  int Remove(T* item) {
    int index = IndexOf(item);
    if (index >= 0) Delete(index);
    return index;
  }
  int IndexOf(const T* item) const {
    for (size_t i = 0; i < items_.size(); ++i)
      if (items_[i].get() == item) return static_cast<int>(i);
    return -1;
  }
  void Clear() { items_.clear(); }

 private:
  using Owned = std::unique_ptr<T, TKXObjectDeleter<T>>;
  size_t Check(int index) const {
    if (index < 0 || index >= Count()) KXListIndexError(index);
    return static_cast<size_t>(index);
  }
  std::vector<Owned> items_;
};

inline void* PtrOffset(void* p, ptrdiff_t offset) { return static_cast<uint8_t*>(p) + offset; }
inline const void* PtrOffset(const void* p, ptrdiff_t offset) {
  return static_cast<const uint8_t*>(p) + offset;
}

// Byte-wise comparison: 0 when equal, else the sign of the first differing byte.
int MemCompare(const void* a, const void* b, size_t count);

// Big-endian integers. The pointer forms read or write 4 or 8 bytes there; the
// byte-array forms check that they lie within the array (EArgumentException).
int32_t GetIntBE(const void* p);
int64_t GetInt64BE(const void* p);
void PutIntBE(int32_t value, void* p);
void PutInt64BE(int64_t value, void* p);
int32_t GetIntBE(const TBytes& bytes, size_t offset);
int64_t GetInt64BE(const TBytes& bytes, size_t offset);
void PutIntBE(int32_t value, TBytes& bytes, size_t offset);
void PutInt64BE(int64_t value, TBytes& bytes, size_t offset);
