#include "base/KXErrors.h"
#include "base/KXValues.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

TEST(TStringHeap, BlocksStringsAndReuse) {
  TStringHeap heap;
  EXPECT_TRUE(heap.Empty());
  EXPECT_STREQ(heap.AllocStr("abc  ", true), "abc");
  EXPECT_STREQ(heap.AllocStr(" x ", false), " x ");
  char16_t* w = heap.AllocWideStr(u"wide \u00e9  ", true);
  EXPECT_EQ(std::u16string(w), u"wide \u00e9");
  EXPECT_EQ(w[6], 0);

  // Blocks of every size class, a large one, zero-filled, none overlapping.
  std::vector<std::pair<uint8_t*, size_t>> blocks;
  auto fill = [&] {
    blocks.clear();
    for (size_t size : {0u, 1u, 15u, 16u, 17u, 255u, 256u, 257u, 100000u})
      for (int k = 0; k < 300; ++k) {  // more than one page
        auto* p = static_cast<uint8_t*>(heap.NewBuf(size));
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(uint64_t), 0u);
        ASSERT_TRUE(std::all_of(p, p + size, [](uint8_t b) { return b == 0; }));
        std::memset(p, int(blocks.size() & 0xFF), size);
        blocks.emplace_back(p, size);
      }
    for (size_t i = 0; i < blocks.size(); ++i)
      ASSERT_TRUE(std::all_of(blocks[i].first, blocks[i].first + blocks[i].second,
                              [&](uint8_t b) { return b == (i & 0xFF); }));
  };
  fill();

  void* small = blocks[5].first;
  heap.DisposeBuf(small);
  EXPECT_THROW(heap.DisposeBuf(small), EAssertionFailed);  // given back twice
  void* again = heap.NewBuf(1);
  EXPECT_EQ(again, small);
  EXPECT_EQ(*static_cast<uint8_t*>(again), 0);  // reused block is clean too
  heap.DisposeBuf(blocks.back().first);         // a large block
  heap.DisposeBuf(nullptr);
  EXPECT_FALSE(heap.Empty());
  heap.Clear();
  EXPECT_TRUE(heap.Empty());
  EXPECT_STREQ(heap.AllocStr("after clear"), "after clear");
  // The pages a Clear keeps serve again: written over blocks come back zero-filled
  // and apart, over more pages than are kept.
  heap.Clear();
  fill();
  // Strings are not cleared first: over written pages they still end where they should.
  heap.Clear();
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 100u, 300u}) {
    std::string s(n, 'a');
    std::u16string w(n, u'b');
    EXPECT_EQ(std::string(heap.AllocStr(s)), s);
    EXPECT_EQ(std::u16string(heap.AllocWideStr(w)), w);
  }
}

// Every length up to past the longest move, at every alignment of both ends, against
// memcpy: the bytes before and after the copy stay as they were; and heap text of every
// length, with NULs inside, keeps all of its bytes and its length.
TEST(KXValues, CopyBytesMatchesMemcpy) {
  std::vector<uint8_t> source(200), expected(220), got(220);
  for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 37 + 11);
  for (size_t n = 0; n <= 130; ++n)
    for (size_t from = 0; from < 8; ++from)
      for (size_t to = 0; to < 8; ++to) {
        std::fill(expected.begin(), expected.end(), 0xEE);
        std::fill(got.begin(), got.end(), 0xEE);
        std::memcpy(expected.data() + to, source.data() + from, n);
        KXCopyBytes(got.data() + to, source.data() + from, n);
        ASSERT_EQ(got, expected) << n << " bytes from " << from << " to " << to;
      }
  TStringHeap heap;
  for (size_t n = 0; n <= 130; ++n) {
    std::string text(n, 'x');
    for (size_t i = 0; i < n; ++i) text[i] = char(i % 5 == 2 ? 0 : 'a' + i % 26);
    std::u16string wide(text.begin(), text.end());
    ASSERT_EQ(TStringHeap::StrView(heap.AllocStr(text)), text) << n;
    ASSERT_EQ(TStringHeap::WideStrView(heap.AllocWideStr(wide)), wide) << n;
  }
}

// A fetch thread and the application thread share the heap in thread-safe mode.
TEST(TStringHeapThreads, ConcurrentAllocateAndDispose) {
  TStringHeap heap;
  heap.SetThreadSafety(true);
  auto work = [&heap](int id) {
    std::vector<char*> mine;
    for (int i = 0; i < 2000; ++i) {
      std::string s(size_t(i % 300 == 0 ? 5000 : i % 200), char('a' + id));
      mine.push_back(heap.AllocStr(s));
      if (i % 3 == 0) {
        heap.DisposeBuf(mine.front());
        mine.erase(mine.begin());
      }
    }
    for (char* p : mine)
      for (char* c = p; *c; ++c)
        if (*c != char('a' + id)) return false;
    return true;
  };
  bool ok[4] = {};
  std::vector<std::thread> threads;
  for (int id = 0; id < 4; ++id) threads.emplace_back([&, id] { ok[id] = work(id); });
  for (auto& t : threads) t.join();
  heap.SetThreadSafety(false);
  for (bool b : ok) EXPECT_TRUE(b);
  EXPECT_FALSE(heap.Empty());
  heap.Clear();
  EXPECT_TRUE(heap.Empty());
}

namespace {
struct Counted {
  explicit Counted(int& alive) : alive_(alive) { ++alive_; }
  ~Counted() { --alive_; }
  int& alive_;
};

struct Shared : TSharedObject {
  explicit Shared(int& alive) : c(alive) {}
  Counted c;
};
}  // namespace

TEST(TKXObjectList, FreesWhatItDrops) {
  int alive = 0;
  {
    TKXObjectList<Counted> list;
    Counted* a = new Counted(alive);
    EXPECT_EQ(list.Add(a), 0);
    list.Add(std::make_unique<Counted>(alive));
    list.Insert(0, new Counted(alive));
    list.Insert(3, nullptr);
    EXPECT_EQ(alive, 3);
    EXPECT_EQ(list.IndexOf(a), 1);
    list.SetItems(1, a);  // the same item stays
    EXPECT_EQ(alive, 3);
    list.SetItems(1, new Counted(alive));
    EXPECT_EQ(alive, 3);
    list.Delete(0);
    EXPECT_EQ(alive, 2);
    EXPECT_EQ(list.Remove(list.Items(1)), 1);
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(list.Count(), 2);
    try {
      list.Items(5);
      ADD_FAILURE();
    } catch (const EListError& e) {
      EXPECT_EQ(e.Message(), u"List index out of bounds (5)");
    }
    EXPECT_THROW(list.Insert(-1, nullptr), EListError);
    EXPECT_THROW(list.Delete(2), EListError);
  }
  EXPECT_EQ(alive, 0);  // destruction frees the rest

  // Shared objects lose the list's reference only.
  TKXObjectList<Shared> shared;
  Shared* s = new Shared(alive);
  shared.Add(s);
  s->AddRef();
  shared.Clear();
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(s->Release(), 0);
  EXPECT_EQ(alive, 0);
}

TEST(TSharedObject, CountsReferences) {
  int alive = 0;
  auto* s = new Shared(alive);
  EXPECT_EQ(s->RefCount(), 1);
  EXPECT_EQ(s->AddRef(), 2);
  {
    TSharedHandle<Shared> handle(s);
    EXPECT_EQ(s->Release(), 1);
  }
  EXPECT_EQ(alive, 0);
}

TEST(KXValues, BigEndianAndMemoryHelpers) {
  const TBytes bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF, 0xFE};
  EXPECT_EQ(GetInt64BE(bytes, 0), 0x0102030405060708);
  EXPECT_EQ(GetIntBE(bytes, 4), 0x05060708);
  EXPECT_EQ(GetIntBE(bytes, 6), int32_t(0x0708FFFE));
  EXPECT_THROW(GetInt64BE(bytes, 3), EArgumentException);
  EXPECT_THROW(GetIntBE(bytes, SIZE_MAX), EArgumentException);

  TBytes out(12, 0);
  PutInt64BE(-2, out, 4);
  EXPECT_EQ(out, (TBytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
  PutIntBE(0x11223344, out, 0);
  EXPECT_EQ(GetIntBE(out.data()), 0x11223344);
  EXPECT_EQ(GetInt64BE(PtrOffset(out.data(), 4)), -2);
  EXPECT_THROW(PutIntBE(1, out, 9), EArgumentException);

  EXPECT_EQ(MemCompare("abc", "abc", 3), 0);
  EXPECT_EQ(MemCompare("abc", "abd", 3), -1);
  EXPECT_EQ(MemCompare("\xff", "\x01", 1), 1);  // bytes compare unsigned
  EXPECT_EQ(MemCompare(nullptr, nullptr, 0), 0);
}

TEST(KXErrors, CodesAndClassNames) {
  try {
    throw EYKError(18456, u"Login failed");
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.ClassName(), u"EYKError");
    EXPECT_EQ(dynamic_cast<const EYKError&>(e).ErrorCode(), 18456);
    EXPECT_EQ(dynamic_cast<const EYKError&>(e).Component(), nullptr);
    EXPECT_EQ(e.Message(), u"Login failed");
  }
  EXPECT_EQ(EFailOver(u"repeat").ClassName(), u"EFailOver");
}
