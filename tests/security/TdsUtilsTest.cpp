/*
 * Covers the general helpers: cloneable objects and their lists, string splitting, hex, masks, the
 * timed lock, line I/O, logging and system queries. Small fruit and stone classes supply related
 * and unrelated types for the class checks of the lists. Most other tests run a table of inputs
 * with expected results, including the odd ones that callers may rely on. Mask matching is also
 * compared with Python on generated cases, and the lock is tried from several threads.
 */
#include "security/TdsUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <sstream>
#include <thread>

#include "SecurityTestUtil.h"
#include "../PeerTestUtil.h"

namespace {

// ---------------------------------------------------------------------------
// Cloneable objects and lists

class TFruit : public TQsCloneableObject {
 public:
  // The name given here is what ClassName() returns and what the error texts checked below
  // contain.
  QS_CLASS_NAME(TFruit)
  explicit TFruit(String name = {}) : name_(std::move(name)) {}
  std::unique_ptr<TQsCloneableObject> Clone() const override { return std::make_unique<TFruit>(name_); }
  // The cast gives null for a null source as well as for a foreign class, so both end in
  // RaiseAssignError. That call must not return, since the next line uses the pointer.
  void Assign(const TQsCloneableObject* source) override {
    auto* fruit = dynamic_cast<const TFruit*>(source);
    if (!fruit) RaiseAssignError(source);
    name_ = fruit->name_;
  }
  const String& name() const { return name_; }

 private:
  String name_;
};

// A descendant that shares the constructors and Assign of TFruit but needs its own Clone; with the
// inherited one a copied apple would turn into a plain TFruit.
class TApple : public TFruit {
 public:
  QS_CLASS_NAME(TApple)
  using TFruit::TFruit;
  std::unique_ptr<TQsCloneableObject> Clone() const override { return std::make_unique<TApple>(name()); }
};

// An object outside the fruit hierarchy. It refuses every source and serves as the wrong class in
// the list and assign tests.
class TStone : public TQsCloneableObject {
 public:
  QS_CLASS_NAME(TStone)
  std::unique_ptr<TQsCloneableObject> Clone() const override { return std::make_unique<TStone>(); }
  void Assign(const TQsCloneableObject* source) override { RaiseAssignError(source); }
};

using TFruitList = TQsTypedObjectList<TFruit>;

// Code and message are compared separately, so a right text under a wrong code still fails.
// Exceptions other than EQsError are not caught here.
void ExpectQsError(const std::function<void()>& f, TQsErrorCode code, const String& message) {
  try {
    f();
    ADD_FAILURE() << "no EQsError";
  } catch (const EQsError& e) {
    EXPECT_EQ(e.ErrorCode(), code);
    EXPECT_EQ(e.Message(), message);
  }
}

TEST(TQsObjectList, ClassCheckAndAssign) {
  TFruitList list;
  list.Add(std::make_unique<TFruit>(u"pear"));
  list.Add(std::make_unique<TApple>(u"cox"));  // a descendant is welcome
  ExpectQsError([&] { list.Add(std::make_unique<TStone>()); }, seInvalidObjectClass,
                u"Invalid object class: TFruit expected instead of TStone");
  ExpectQsError([&] { list.Add(nullptr); }, seInvalidInputArgs, u"Invalid input arguments");
  ASSERT_EQ(list.Count(), 2);

  TFruitList copy;
  // The old item shows that Assign replaces the contents: the count afterwards is 2, not 3.
  copy.Add(std::make_unique<TFruit>(u"old"));
  copy.Assign(&list);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy.Items(0)->name(), u"pear");
  EXPECT_EQ(copy.Items(1)->ClassName(), u"TApple");
  EXPECT_NE(copy.Items(0), list.Items(0));  // clones, not shared
  // Assigning a list to itself must not clear the items before they are copied.
  copy.Assign(&copy);
  EXPECT_EQ(copy.Count(), 2);
  ExpectQsError([&] { copy.Assign(nullptr); }, seInvalidInputArgs, u"Invalid input arguments");

  // A list of another item class cannot smuggle foreign objects in.
  TQsObjectList mixed;
  mixed.Add(std::make_unique<TStone>());
  // The stone is refused and the two items from before are still there, so a failed Assign leaves
  // the target's count unchanged.
  EXPECT_THROW(copy.Assign(&mixed), EQsError);
  EXPECT_EQ(copy.Count(), 2);

  TQsCloneableObject* second = copy.GetItem(1);
  // Remove answers the index the object had, here 1, and -1 once it is no longer in the list.
  EXPECT_EQ(copy.Remove(second), 1);
  EXPECT_EQ(copy.Remove(second), -1);
  // Only pear is left at this point. Inserting at 0 gives fig, pear, and replacing index 1 gives
  // fig, kiwi.
  copy.Insert(0, std::make_unique<TFruit>(u"fig"));
  copy.SetItem(1, std::make_unique<TFruit>(u"kiwi"));
  EXPECT_EQ(copy.Items(0)->name(), u"fig");
  EXPECT_EQ(copy.Items(1)->name(), u"kiwi");
  // With two items the valid indexes are 0 and 1, so an index equal to the count is already out of
  // range.
  EXPECT_THROW(copy.GetItem(2), Exception);
  EXPECT_THROW(copy.Delete(-1), Exception);
}

TEST(TQsCloneableObject, RaiseAssignErrorNamesBothClasses) {
  TFruit fruit;
  TStone stone;
  // The source is named first and the target second; a null source appears as nil.
  ExpectQsError([&] { fruit.Assign(&stone); }, seAssignError, u"Cannot assign a TStone to a TFruit");
  ExpectQsError([&] { fruit.Assign(nullptr); }, seAssignError, u"Cannot assign a nil to a TFruit");
}

// Smallest item with storage of its own. The value is stored before Changed() is called, so a
// handler that reads the item sees the new text.
class TTextItem : public TQsStringItem {
 public:
  String GetValue() const override { return value_; }
  void SetValue(const String& v) override {
    value_ = v;
    Changed();
  }

 private:
  String value_;
};

TEST(TQsStringCollection, AsString) {
  // The collection creates its items through this factory when a text is assigned, so it needs no
  // knowledge of TTextItem.
  TQsStringCollection c([] { return std::make_unique<TTextItem>(); });
  int changes = 0;
  c.OnChanged = [&](TQsStringCollection*, TQsStringItem*) { ++changes; };
  struct Case {
    const char16_t* in;
    const char16_t* out;
    int count;
  };
  // Blanks around each item are trimmed and an empty item between commas is kept. A trailing comma
  // adds no item, so "a," reads back as "a", and a text of blanks alone gives none.
  const Case cases[] = {
      {u" alpha , beta,gamma  ", u"alpha,beta,gamma", 3},
      {u"a,,b", u"a,,b", 3},
      {u"a,", u"a", 1},
      {u"   ", u"", 0},
  };
  for (const Case& k : cases) {
    c.SetAsString(k.in);
    EXPECT_EQ(c.AsString(), k.out) << StringToUtf8(k.in);
    EXPECT_EQ(c.Count(), k.count);
  }
  c.SetAsString(u"x,y");
  // Setting the same text again must raise no event, while changing a single item raises exactly
  // one.
  const int before = changes;
  c.SetAsString(u"x,y");
  EXPECT_EQ(changes, before);
  c.Items(0)->SetValue(u"z");
  EXPECT_EQ(changes, before + 1);
  EXPECT_EQ(c.AsString(), u"z,y");
}

TEST(TQsStreamRange, Assign) {
  std::istringstream s("abc");
  // Offset 5 and count 7 lie outside the three-byte stream; the range only stores these values and
  // Assign copies them as they are.
  TQsStreamRange a(&s, 5, 7), b;
  b.Assign(&a);
  EXPECT_EQ(b.Stream(), &s);
  EXPECT_EQ(b.Offset(), 5);
  EXPECT_EQ(b.Count(), 7);
  EXPECT_THROW(b.Assign(nullptr), EQsError);
}

// ---------------------------------------------------------------------------
// Text and hex

TEST(TdsUtilsText, Split) {
  using V = std::vector<String>;
  // Empty parts at the start and in the middle are kept, but nothing is added after a trailing
  // separator, and an empty text gives no parts at all.
  EXPECT_EQ(SplitString(u"", u','), V{});
  EXPECT_EQ(SplitString(u"a,b,", u','), (V{u"a", u"b"}));
  EXPECT_EQ(SplitString(u",a,,b", u','), (V{u"", u"a", u"", u"b"}));
  // The old entry shows that the list is cleared before it is filled.
  V list{u"stale"};
  // With true the parts are trimmed and blank ones dropped. With false the blank in " a" survives,
  // yet the empty part between the two commas is still left out, unlike in SplitString.
  SplitStringToList(&list, u"  a , ,  b ,", u',', true);
  EXPECT_EQ(list, (V{u"a", u"b"}));
  SplitStringToList(&list, u" a,,b", u',', false);
  EXPECT_EQ(list, (V{u" a", u"b"}));
  EXPECT_THROW(SplitStringToList(nullptr, u"a", u',', false), EQsError);
  // Only the space character is removed; the tab stays.
  EXPECT_EQ(RemoveSpaces(u" a b\tc "), u"ab\tc");
}

TEST(TdsUtilsText, Hex) {
  const TBytes bytes{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(BytesToHex(bytes), u"007fabff");
  // Of the separator text ":-" only the first character is put between the bytes.
  EXPECT_EQ(BytesToHex(bytes, u":-"), u"00:7f:ab:ff");
  EXPECT_EQ(BytesToHex({}), u"");
  struct Case {
    const char16_t* text;
    TBytes bytes;
  };
  // The result has (length + 1) / 2 bytes in every case, even when a bad character stops the
  // conversion early; the bytes not reached are zero. So "0g12" gives two zero bytes and "12 4"
  // gives 12 00.
  const Case cases[] = {
      {u"007FabfF", {0x00, 0x7f, 0xab, 0xff}},
      {u"abc", {0x0a, 0xbc}},      // odd: the first digit alone
      {u"0g12", {0x00, 0x00}},     // g ends the conversion at the first pair
      {u"G1", {0x01}},             // G..Z count as 0
      {u"12 4", {0x12, 0x00}},     // blank is outside the range
      {u"z12", {0x00, 0x00}},      // odd length, bad first character
      {u"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(HexToBytes(c.text), c.bytes) << StringToUtf8(c.text);
  // Only the plain letters of ASCII count, so an accented e is refused.
  EXPECT_TRUE(IsLatinLetter(u'q'));
  EXPECT_FALSE(IsLatinLetter(u'\u00e9'));
}

// ---------------------------------------------------------------------------
// Masks

TEST(TQsMask, Cases) {
  struct Case {
    const char16_t* mask;
    const char16_t* text;
    bool match;
  };
  // A mask must cover the whole text and ignores case, and a star also runs across dots. The emoji
  // takes two UTF-16 units, which have to match one after the other like ordinary characters.
  const Case cases[] = {
      {u"*.example.com", u"www.EXAMPLE.com", true},
      {u"*.example.com", u"a.b.example.com", true},
      {u"*.example.com", u"example.com", false},
      {u"a*?", u"a", true},  // "*?" matches like "*"
      {u"a?", u"a", false},
      {u"[a-c]x", u"Bx", true},
      {u"[!a-c]x", u"Bx", false},
      {u"[!a-c]x", u"dx", true},
      {u"[a-c-e]", u"d", true},  // the second range starts at the first one's start
      {u"[ab]", u"\u0141", false},
      {u"[!ab]", u"\u0141", false},  // above 255: never in a set, negated or not
      {u"x\U0001F600*", u"x\U0001F600yz", true},
      {u"*", u"", true},
      {u"", u"", true},
      {u"", u"a", false},
  };
  // MatchesMask takes the text first and the mask second, the reverse of the table columns.
  for (const Case& c : cases)
    EXPECT_EQ(MatchesMask(c.text, c.mask), c.match) << StringToUtf8(c.mask) << " " << StringToUtf8(c.text);
}

TEST(TQsMask, Syntax) {
  // Builds "*a" n times, so the mask has n stars and 2n characters.
  auto stars = [](int n) {
    String mask;
    for (int i = 0; i < n; ++i) mask += u"*a";
    return mask;
  };
  // Thirty stars are accepted and thirty-one are not. The reported position, 62, is the full
  // length of the rejected mask.
  EXPECT_NO_THROW(TQsMask(stars(30)));
  try {
    TQsMask m(stars(31));
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"'" + stars(31) + u"' is an invalid mask at (62)");
  }
  // An empty set, a set without its closing bracket, and a range without a start are all syntax
  // errors.
  for (const char16_t* bad : {u"a[]", u"[abc", u"[-a]"}) EXPECT_THROW(TQsMask m(bad), Exception);
  // A long mask of wildcards against a long text stays fast.
  String text(4000, u'a');
  // The text holds no b, so the match must fail. Trying every way to spread 4000 letters over 30
  // stars would practically never end.
  EXPECT_FALSE(MatchesMask(text, stars(30) + u"b"));
}

// Agrees with python's fnmatch (case folded) on masks without the constructs
// that differ on purpose ("*?", ranges chained, unclosed or empty sets).
TEST(TQsMask, AgreesWithFnmatch) {
  if (!sectest::HaveTool("python3")) KVOR_PEER_MISSING() << "python3 missing";
  const char* atoms[] = {"a", "b", ".", "*", "?", "[ab]", "[!b]", "[a-c]", "c"};
  const char* letters = "abcAB.d";
  // The fixed seed produces the same masks and texts on every run, so a failure can be repeated.
  std::mt19937 rng(12);
  std::vector<std::pair<std::string, std::string>> cases;
  while (cases.size() < 600) {
    std::string mask, text;
    for (int n = rng() % 6 + 1; n > 0; --n) mask += atoms[rng() % std::size(atoms)];
    // The pair can also arise from two neighbouring atoms, so the joined mask is checked. Skipped
    // masks are not counted, and the loop goes on until 600 cases exist.
    if (mask.find("*?") != std::string::npos) continue;
    for (int n = rng() % 8; n > 0; --n) text += letters[rng() % 7];
    cases.emplace_back(mask, text);
  }
  sectest::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(dir / "cases.txt") << [&] {
    std::string all;
    for (auto& [m, t] : cases) all += m + "\t" + t + "\n";
    return all;
  }();
  // Each line holds mask, tab, text. Python strips only the newline, so an empty text still splits
  // into two fields. It prints one digit per case without line breaks, and both sides are lowered
  // because fnmatchcase respects case.
  const std::string answers = sectest::Run(
      "python3 -c \"import fnmatch,sys\n"
      "for l in open(sys.argv[1]):\n"
      "  m,t=l.rstrip('\\n').split('\\t')\n"
      "  print(int(fnmatch.fnmatchcase(t.lower(),m.lower())),end='')\" " +
      (dir / "cases.txt").string());
  // The loop below reads answers by case index, so a short answer must stop the test here.
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(MatchesMask(Utf8ToString(cases[i].second), Utf8ToString(cases[i].first)), answers[i] == '1')
        << cases[i].first << " " << cases[i].second;
}

// ---------------------------------------------------------------------------
// Locks

TEST(TQsTimedLockThreads, TimeOutAndRecursion) {
  // The lock counts entries by its owner: after two entries the first Leave still keeps other
  // threads out, and only the second frees it. Attempts from outside need a real second thread,
  // because the owner would simply enter again.
  TQsTimedLock lock;
  ASSERT_TRUE(lock.TryEnter(0));
  EXPECT_TRUE(lock.TryEnter(0));  // owner again
  std::thread([&] { EXPECT_FALSE(lock.TryEnter(0)); }).join();
  lock.Leave();
  std::thread([&] { EXPECT_FALSE(lock.TryEnter(20)); }).join();  // still held once
  lock.Leave();
  std::thread([&] {
    EXPECT_TRUE(lock.TryEnter(0));
    lock.Leave();
  }).join();
  // Nobody holds the lock any more, so one Leave too many is an assertion failure.
  EXPECT_THROW(lock.Leave(), EAssertionFailed);
}

TEST(TQsTimedLockThreads, ExcludesAndWakes) {
  TQsTimedLock lock;
  // Counts the threads inside the locked section; any value other than 1 means two got in
  // together. The plain counter is protected by the lock alone, and lost updates would leave it
  // below 4 * 200 = 800.
  std::atomic<int> inside{0};
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // The long timeout makes a waiter that is never woken show up as false. ASSERT_TRUE
        // returns only from this lambda, so the other threads carry on and the final count is then
        // too low.
        ASSERT_TRUE(lock.TryEnter(10000));
        EXPECT_EQ(++inside, 1);
        ++counter;
        --inside;
        lock.Leave();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 800);
}

// ---------------------------------------------------------------------------
// Line I/O, logger, other

TEST(TQsStreamLines, ReadAndWrite) {
  std::ostringstream out;
  TQsStreamLines::WriteLine(out, u"-----BEGIN X-----");
  TQsStreamLines::WriteLine(out, u"");
  TQsStreamLines::WriteLine(out, u"Gr\u00fc\u00dfe \u20ac");
  // The literal is split after \x9f because the following e would otherwise be read as another hex
  // digit.
  EXPECT_EQ(out.str(), "-----BEGIN X-----\n\nGr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac\n");

  // Only the newline ends a line, so the carriage return stays in the text. The last line has no
  // newline and 3004 characters, and must still come back whole. Reading past the end gives an
  // empty text, just as a blank line does.
  std::istringstream in("one\r\ntwo\n\nlast" + std::string(3000, 'x'));
  EXPECT_EQ(TQsStreamLines::ReadLine(in), u"one\r");
  EXPECT_EQ(TQsStreamLines::ReadLine(in), u"two");
  EXPECT_EQ(TQsStreamLines::ReadLine(in), u"");
  EXPECT_EQ(TQsStreamLines::ReadLine(in), u"last" + String(3000, u'x'));
  EXPECT_EQ(TQsStreamLines::ReadLine(in), u"");
}

TEST(TQsLogger, HelperForms) {
  TQsLogger logger;
  std::vector<String> seen;
  const Exception* passed = nullptr;
  logger.OnLogText2 = [&](TQsLogger* sender, const String& t) {
    EXPECT_EQ(sender, &logger);
    seen.push_back(t);
  };
  logger.OnLogException = [&](TQsLogger*, const String& t, const Exception* e) {
    seen.push_back(t);
    passed = e;
  };
  // The LogText1 call has no handler and the LogText3 call has no logger; both must pass quietly
  // and leave nothing in the list.
  TQsLogHelper::LogText2(&logger, u"plain");
  TQsLogHelper::LogText2(&logger, u"n=%d", {7});
  TQsLogHelper::LogText1(&logger, u"no handler");
  TQsLogHelper::LogText3(nullptr, u"no logger");
  const EQsError error(seKeyNotReady);
  // The helper formats the text, then adds a line break and the exception's message, and hands
  // over the same exception object, not a copy.
  TQsLogHelper::LogException(&logger, u"step %s", {u"x"}, &error);
  EXPECT_EQ(passed, &error);
  // Without an exception the text stays as it is. The handler sets passed back to null, which also
  // proves that it ran again.
  TQsLogHelper::LogException(&logger, u"alone", nullptr);
  EXPECT_EQ(passed, nullptr);
  EXPECT_EQ(seen, (std::vector<String>{u"plain", u"n=7", u"step x\r\nKey is not ready", u"alone"}));
  EXPECT_NE(DefaultLogger(), nullptr);
}

TEST(TdsUtilsOther, CloneException) {
  // Null gives null. An EQsError keeps its class and code, while another exception class comes
  // back as a plain Exception with the same text.
  EXPECT_EQ(CloneException(nullptr), nullptr);
  const EQsError qs(seWrongDataFormat);
  auto c1 = CloneException(&qs);
  ASSERT_EQ(c1->ClassName(), u"EQsError");
  EXPECT_EQ(dynamic_cast<EQsError&>(*c1).ErrorCode(), seWrongDataFormat);
  const EConvertError other(u"bad number");
  auto c2 = CloneException(&other);
  EXPECT_EQ(c2->ClassName(), u"Exception");
  EXPECT_EQ(c2->Message(), u"bad number");
}

TEST(TdsUtilsOther, CharsetCodePages) {
  // Names are matched without regard to case, and aliases such as "us" and IBM367 share one
  // number. UTF-16 without a byte order counts as little-endian, 1200, and an empty or unknown
  // name gives 0.
  const std::pair<const char16_t*, int> cases[] = {
      {u"US-ASCII", 20127}, {u"ansi_x3.4-1968", 20127}, {u"us", 20127},     {u"IBM367", 20127},
      {u"ISO-8859-1", 28591}, {u"utf-8", 65001},        {u"UTF-16", 1200},  {u"UTF-16LE", 1200},
      {u"UTF-16BE", 1201},  {u"UTF-32", 12000},         {u"Shift_JIS", 932}, {u"EUC-JP", 20932},
      {u"ISO-2022-JP", 50220}, {u"EUC-KR", 51949},      {u"GB2312", 936},   {u"GBK", 936},
      {u"GB18030", 54936},  {u"Big5", 950},             {u"KOI8-R", 20866}, {u"IBM437", 437},
      {u"macintosh", 10000}, {u"windows-1250", 1250},   {u"Windows-1258", 1258},
      {u"", 0},             {u"no-such-charset", 0},
  };
  for (auto [name, cp] : cases) EXPECT_EQ(CodePageFromCharsetName(name), cp) << StringToUtf8(name);
  EXPECT_TRUE(CharsetCodePages[0].Name.empty());
  EXPECT_EQ(CharsetCodePages[0].CodePage, 0);
}

TEST(TdsUtilsOther, Queries) {
  EXPECT_NE(GetCurrentThreadID(), 0u);
  uint64_t other = 0;
  // The join makes the written value visible here, and the calling thread is alive throughout, so
  // the two ids cannot be the same reused number.
  std::thread([&] { other = GetCurrentThreadID(); }).join();
  EXPECT_NE(other, GetCurrentThreadID());
  // Set directly before the query, since any library call in between could change errno.
  errno = ENOENT;
  EXPECT_EQ(GetLastOSError(), ENOENT);
  // Python reports the offset in seconds, so 3600 becomes 3600 / 86400, about 0.0417 days. Without
  // Python the output is empty and the comparison is skipped.
  const std::string py = sectest::Run(
      "python3 -c \"import time;print(time.localtime().tm_gmtoff)\" 2>/dev/null");
  if (!py.empty()) {
    EXPECT_DOUBLE_EQ(LocalUtcOffsetDays(), std::stod(py) / 86400.0);
  }
}

}  // namespace
