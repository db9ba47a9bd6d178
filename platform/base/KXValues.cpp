/*
 * Holds the string heap's out-of-line paths, the release of shared objects and the big-endian byte
 * access. The heap reuses a freed block of the right size class first, then carves from the
 * current page, and only then moves to another page; large blocks are allocated singly and linked
 * together. The tag before a block lets BlockSize and DisposeBuf work from the pointer alone.
 * Clear resets pages, free lists and large blocks together, since they refer to the same memory.
 */
#include "base/KXValues.h"

#include <algorithm>
#include <cstring>
#include <new>

int TSharedObject::Release() {
  // The result is kept in a local because the member is gone after the delete; of several threads
  // releasing at once, only the one that gets 0 deletes.
  int left = --refCount_;
  RTL_ASSERT(left >= 0, u"KXValues");
  if (left == 0) delete this;
  return left;
}

void KXListIndexError(int index) {
  throw EListError(Format(u"List index out of bounds (%d)", {index}));
}

// ---------------------------------------------------------------------------
// TStringHeap. Each block is preceded by a header whose last 8 bytes hold a tag:
// the kind of block and, for small ones, the size class and the bytes asked for. A small block's header
// is one alignment unit; a large block's is the Large record, which also links it
// into the list of large blocks.

namespace {
uint64_t& TagOf(void* block) { return static_cast<uint64_t*>(block)[-1]; }
uint64_t TagOf(const void* block) {
  uint64_t tag;
  std::memcpy(&tag, static_cast<const uint8_t*>(block) - sizeof tag, sizeof tag);
  return tag;
}
}  // namespace

// The tag must stay the last field: it then lies directly before the block, where TagOf looks for
// it.
struct TStringHeap::Large {
  Large* prev;
  Large* next;
  size_t size;
  uint64_t tag;
};
TStringHeap::~TStringHeap() { ClearLocked(); }

// With thread safety off the returned lock holds no mutex, so callers are written the same way for
// both modes.
std::unique_lock<std::mutex> TStringHeap::Lock() const {
  return threadSafe_ ? std::unique_lock<std::mutex>(mutex_) : std::unique_lock<std::mutex>();
}

void* TStringHeap::AllocLocked(size_t size, bool cleared) {
  std::lock_guard<std::mutex> lock(mutex_);
  return AllocUnlocked(size, cleared);
}

void* TStringHeap::AllocSmall(size_t cls, size_t size, bool cleared) {
  size_t bytes = (cls + 1) * kAlign;
  void* block = freeLists_[cls];
  if (!block) {
    // A block needs 8 bytes of header besides its own; when they do not fit, the rest of the page
    // stays unused until Clear.
    if (pageSize_ - pageUsed_ < kAlign + bytes) {
      if (pagesUsed_ == pages_.size()) {
        size_t pageSize = 0;
        // A new page is as large as all earlier ones together, within the limits: 32768, 32768,
        // 65536, 131072 and so on.
        for (const TPage& page : pages_) pageSize += page.get_deleter().Size;
        pageSize = std::clamp(pageSize, kPageSize, kxmem::kLargeSize);
        // Not zeroed here: each block is cleared as it is handed out.
        pages_.emplace_back(static_cast<uint8_t*>(kxmem::Alloc(pageSize, false)), TPageFree{pageSize});
      }
      TPage& page = pages_[pagesUsed_++];
      page_ = page.get();
      pageSize_ = page.get_deleter().Size;
      pageUsed_ = 0;
    }
    return Carve(cls, size, cleared);
  }
  // A free block keeps the pointer to the next free one in its first bytes, so this takes the
  // block off the list before it is cleared or handed out.
  std::memcpy(&freeLists_[cls], block, sizeof(void*));
  // The size asked for may differ from the previous use: 13 bytes give class 1, a 16-byte block
  // and low tag bits 0x0D01.
  TagOf(block) = kSmallTag | uint64_t(size) << kSizeShift | cls;
  if (cleared) std::memset(block, 0, bytes);
  return block;
}

void* TStringHeap::AllocLarge(size_t size, bool cleared) {
  static_assert(sizeof(Large) % kAlign == 0);
  // Without this check the sum below could wrap and allocate too little.
  if (size > SIZE_MAX - sizeof(Large)) throw std::bad_alloc();
  auto* large = static_cast<Large*>(::operator new(sizeof(Large) + size));
  *large = Large{nullptr, large_, size, kLargeTag};
  if (large_) large_->prev = large;
  large_ = large;
  void* block = large + 1;
  if (cleared) std::memset(block, 0, size);
  return block;
}

size_t TStringHeap::BlockSize(const void* buf) {
  const uint64_t tag = TagOf(buf);
  if ((tag & kKindMask) == kLargeTag) return (static_cast<const Large*>(buf) - 1)->size;
  RTL_ASSERT((tag & kKindMask) == kSmallTag, u"KXValues");
  return size_t((tag & ~kKindMask) >> kSizeShift);
}

namespace {
template <class C>
std::basic_string_view<C> HeapText(const C* s, size_t blockSize) {
  // Three UTF-16 characters and their terminator make 8 bytes, 4 units; the last is zero, so the
  // view has length 3 even if a NUL lies among them.
  const size_t units = blockSize / sizeof(C);
  if (units > 0 && blockSize % sizeof(C) == 0 && s[units - 1] == C(0)) return {s, units - 1};
  return std::basic_string_view<C>(s);
}
}  // namespace

std::string_view TStringHeap::StrView(const char* s) { return s ? HeapText(s, BlockSize(s)) : std::string_view(); }

std::u16string_view TStringHeap::WideStrView(const char16_t* s) {
  return s ? HeapText(s, BlockSize(s)) : std::u16string_view();
}

void TStringHeap::DisposeBuf(void* buf) {
  if (!buf) return;
  auto lock = Lock();
  uint64_t tag = TagOf(buf);
  if ((tag & kKindMask) == kLargeTag) {
    // The block's neighbours are joined around it; one without a predecessor is the list head, so
    // large_ itself moves on.
    Large* large = static_cast<Large*>(buf) - 1;
    (large->prev ? large->prev->next : large_) = large->next;
    if (large->next) large->next->prev = large->prev;
    ::operator delete(large);
  } else {
    size_t cls = tag & kClassMask;
    RTL_ASSERT((tag & kKindMask) == kSmallTag && cls < kClasses, u"KXValues");
    // The free tag makes a second DisposeBuf fail the assertion above, as long as the block has
    // not been handed out again.
    TagOf(buf) = kFreeTag | cls;
    std::memcpy(buf, &freeLists_[cls], sizeof(void*));
    freeLists_[cls] = buf;
  }
  --inUse_;
}

void TStringHeap::Clear() {
  auto lock = Lock();
  ClearLocked();
}

// Takes no lock itself: Clear holds it, and the destructor runs when nobody else may use the heap.
void TStringHeap::ClearLocked() {
  while (large_) {
    Large* next = large_->next;
    ::operator delete(large_);
    large_ = next;
  }
  if (pages_.size() > kKeptPages) pages_.resize(kKeptPages);
  pagesUsed_ = 0;
  page_ = nullptr;
  pageSize_ = pageUsed_ = 0;
  // The free lists point into pages that were just freed or will be carved afresh, so they must be
  // emptied too.
  std::fill(std::begin(freeLists_), std::end(freeLists_), nullptr);
  inUse_ = 0;
}

bool TStringHeap::Empty() const {
  auto lock = Lock();
  return inUse_ == 0;
}

// ---------------------------------------------------------------------------

int MemCompare(const void* a, const void* b, size_t count) {
  // A count of 0 compares equal without touching the pointers, which may then be null.
  int r = count ? std::memcmp(a, b, count) : 0;
  return (r > 0) - (r < 0);
}

namespace {
uint64_t GetBE(const void* p, int n) {
  auto* b = static_cast<const uint8_t*>(p);
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | b[i];
  return v;
}

// Fills from the last byte backwards, lowest 8 bits first: 258 in 4 bytes becomes 0, 0, 1, 2.
void PutBE(uint64_t v, void* p, int n) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
}

size_t CheckRange(const TBytes& bytes, size_t offset, size_t n) {
  // Testing the offset first keeps the subtraction from wrapping; in a 10-byte array, offset 7
  // leaves 3 bytes, so a 4-byte access throws.
  if (offset > bytes.size() || bytes.size() - offset < n)
    throw EArgumentException(Format(u"Offset %d and length %d exceed the %d bytes of the array",
                                    {offset, n, bytes.size()}));
  return offset;
}
}  // namespace

int32_t GetIntBE(const void* p) { return static_cast<int32_t>(GetBE(p, 4)); }
int64_t GetInt64BE(const void* p) { return static_cast<int64_t>(GetBE(p, 8)); }
void PutIntBE(int32_t value, void* p) { PutBE(static_cast<uint32_t>(value), p, 4); }
void PutInt64BE(int64_t value, void* p) { PutBE(static_cast<uint64_t>(value), p, 8); }

int32_t GetIntBE(const TBytes& bytes, size_t offset) {
  return GetIntBE(bytes.data() + CheckRange(bytes, offset, 4));
}
int64_t GetInt64BE(const TBytes& bytes, size_t offset) {
  return GetInt64BE(bytes.data() + CheckRange(bytes, offset, 8));
}
void PutIntBE(int32_t value, TBytes& bytes, size_t offset) {
  PutIntBE(value, bytes.data() + CheckRange(bytes, offset, 4));
}
void PutInt64BE(int64_t value, TBytes& bytes, size_t offset) {
  PutInt64BE(value, bytes.data() + CheckRange(bytes, offset, 8));
}
