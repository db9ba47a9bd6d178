/*
 * Drives TStringList through editing, text parsing, name=value access, sorting, object ownership
 * and change notification. Two small helpers carry most checks: one fills a list through Add, the
 * other copies its lines into a vector that can be compared in one step. A counting object shows
 * when a list deletes what it holds. Several tests go on with a list that earlier steps have
 * changed, so the order of the statements matters.
 */
#include "rtl/RtlStrings.h"

#include <gtest/gtest.h>

namespace {

// Adds one to a counter owned by the test when it is destroyed. The counter is held by reference,
// so it must outlive the object.
struct TCounted : TObject {
  explicit TCounted(int& freed) : freed_(freed) {}
  ~TCounted() override { ++freed_; }
  int& freed_;
};

std::vector<String> Lines(const TStrings& list) {
  std::vector<String> lines;
  for (int i = 0; i < list.Count(); ++i) lines.push_back(list[i]);
  return lines;
}

void Fill(TStrings& list, std::initializer_list<const char16_t*> lines) {
  list.Clear();
  for (const char16_t* s : lines) list.Add(s);
}

}  // namespace

TEST(TStringList, EditingAndIndexErrors) {
  TStringList list;
  EXPECT_EQ(list.Add(u"b"), 0);
  list.Insert(0, u"a");
  // Inserting at an index equal to Count is allowed and appends. One further is an error, as
  // Insert(3) on two lines shows below.
  list.Insert(2, u"c");
  EXPECT_EQ(Lines(list), (std::vector<String>{u"a", u"b", u"c"}));
  EXPECT_EQ(list.IndexOf(u"B"), 1);  // case-insensitive by default
  list.SetCaseSensitive(true);
  EXPECT_EQ(list.IndexOf(u"B"), -1);
  list.SetStrings(1, u"x");
  list.Delete(0);
  EXPECT_EQ(Lines(list), (std::vector<String>{u"x", u"c"}));
  // Two lines are left here, so -1 and 2 are the nearest indexes on either side of the valid range
  // 0 to 1.
  for (int bad : {-1, 2}) {
    EXPECT_THROW(list.Strings(bad), EListError);
    EXPECT_THROW(list.Delete(bad), EListError);
  }
  EXPECT_THROW(list.Insert(3, u"z"), EListError);
  try {
    list.Objects(5);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), u"List index out of bounds (5)");
  }
}

TEST(TStringList, TextSplitsAtEveryLineBreak) {
  // CR, LF and CR LF each count as one break, and a break at the very end adds no empty line. So
  // "a\n\r\nb" has one empty line in the middle, while "\r\n" alone is a single empty line.
  struct Case {
    const char16_t* text;
    std::vector<String> lines;
  } cases[] = {
      {u"", {}},
      {u"one", {u"one"}},
      {u"a\r\nb\nc\rd", {u"a", u"b", u"c", u"d"}},
      {u"a\n\nb\n", {u"a", u"", u"b"}},
      {u"\r\n", {u""}},
      {u"a\n\r\nb", {u"a", u"", u"b"}},
  };
  TStringList list;
  for (const Case& c : cases) {
    list.SetText(c.text);
    EXPECT_EQ(Lines(list), c.lines) << StringToUtf8(c.text);
  }
  Fill(list, {u"x", u"", u"y"});
  EXPECT_EQ(list.Text(), u"x\n\ny\n");
}

TEST(TStringList, CommaAndDelimitedText) {
  // list -> text -> the same list again.
  struct Case {
    // A lone empty line is written as a pair of quotes, because empty text already means a list
    // without lines. Quotes inside a line are doubled, which is how d"e becomes "d""e".
    std::vector<String> lines;
    const char16_t* text;
  } cases[] = {
      {{u"a", u"b c", u"", u"d\"e"}, u"a,\"b c\",,\"d\"\"e\""},
      {{u""}, u"\"\""},
      {{u"x,y", u"z"}, u"\"x,y\",z"},
      {{u"a", u""}, u"a,"},
      {{}, u""},
  };
  TStringList list;
  for (const Case& c : cases) {
    list.Clear();
    for (const String& s : c.lines) list.Add(s);
    EXPECT_EQ(list.CommaText(), c.text);
    list.SetCommaText(c.text);
    EXPECT_EQ(Lines(list), c.lines) << StringToUtf8(c.text);
  }
  // Parsing: blanks separate unquoted items, an unclosed quote runs to the end.
  list.SetCommaText(u"  one two , \"three, four\"\t,\"unclosed");
  EXPECT_EQ(Lines(list), (std::vector<String>{u"one", u"two", u"three, four", u"unclosed"}));
  list.SetDelimiter(u';');
  list.SetQuoteChar(u'\'');
  list.SetDelimitedText(u"a b;'c;d'");
  EXPECT_EQ(Lines(list), (std::vector<String>{u"a", u"b", u"c;d"}));
  list.SetStrictDelimiter(true);
  // In strict mode the delimiter alone separates items, so blanks stay part of the line and are
  // written back without quotes.
  list.SetDelimitedText(u" a b ;c");
  EXPECT_EQ(Lines(list), (std::vector<String>{u" a b ", u"c"}));
  EXPECT_EQ(list.DelimitedText(), u" a b ;c");
  list.SetStrictDelimiter(false);  // a NUL counts as a blank and cannot stall parsing
  // The length is passed explicitly because the NUL inside the literal would otherwise end the
  // string after "a".
  list.SetDelimitedText(String(u"a\0b", 3));
  EXPECT_EQ(Lines(list), (std::vector<String>{u"a", u"b"}));
}

TEST(TStringList, NamesAndValues) {
  TStringList list;
  Fill(list, {u"Server=host", u"plain", u"Port=1433=x", u"Empty="});
  EXPECT_EQ(list.Names(0), u"Server");
  EXPECT_EQ(list.Names(1), u"");
  EXPECT_EQ(list.ValueFromIndex(1), u"");  // no "=": no value, not the line's tail
  // The split is at the first "=", so later ones belong to the value.
  EXPECT_EQ(list.ValueFromIndex(2), u"1433=x");
  EXPECT_EQ(list.Values(u"SERVER"), u"host");
  EXPECT_EQ(list.Values(u"plain"), u"");
  EXPECT_EQ(list.IndexOfName(u"empty"), 3);
  // The name is matched without regard to case and the line is rewritten with the spelling given
  // here, so "Server=host" becomes "server=other". An unknown name is appended, and an empty value
  // deletes the line, which is why Port is gone below.
  list.SetValues(u"server", u"other");
  list.SetValues(u"New", u"1");
  list.SetValues(u"Port", u"");
  list.SetValueFromIndex(0, u"again");
  EXPECT_EQ(Lines(list), (std::vector<String>{u"server=again", u"plain", u"Empty=", u"New=1"}));

  // A sorted list keeps its order and the line's object when a value changes.
  TStringList sorted;
  sorted.SetSorted(true);
  TObject marker;
  sorted.AddObject(u"b=1", &marker);
  sorted.Add(u"c=3");
  sorted.SetValues(u"b", u"9");
  // "a=0" sorts to the front and pushes "b=9" to index 1, where the marker is looked up
  // afterwards.
  sorted.SetValues(u"a", u"0");
  EXPECT_EQ(Lines(sorted), (std::vector<String>{u"a=0", u"b=9", u"c=3"}));
  EXPECT_EQ(sorted.Objects(1), &marker);
  sorted.SetValues(u"b", u"");
  EXPECT_EQ(sorted.Count(), 2);
}

TEST(TStringList, SortedWithDuplicates) {
  struct Case {
    TDuplicates duplicates;
    std::vector<String> lines;
    bool raises;
  } cases[] = {
      {dupIgnore, {u"a", u"B", u"c"}, false},
      {dupAccept, {u"a", u"b", u"B", u"c"}, false},
      {dupError, {u"a", u"B", u"c"}, true},
  };
  for (const Case& c : cases) {
    TStringList list;
    list.SetSorted(true);
    list.SetDuplicates(c.duplicates);
    list.Add(u"c");
    list.Add(u"B");
    EXPECT_EQ(list.Add(u"a"), 0);
    if (c.raises) {
      EXPECT_THROW(list.Add(u"b"), EListError);
    } else {
      // With dupIgnore the result is the index of the existing B. With dupAccept the new line goes
      // in ahead of B, so both cases give 1.
      EXPECT_EQ(list.Add(u"b"), 1);
    }
    EXPECT_EQ(Lines(list), c.lines);
  }
  TStringList list;
  Fill(list, {u"pear", u"Apple", u"fig", u"apple"});
  list.SetSorted(true);  // stable: equal lines keep their order
  EXPECT_EQ(Lines(list), (std::vector<String>{u"Apple", u"apple", u"fig", u"pear"}));
  int index = -1;
  EXPECT_TRUE(list.Find(u"APPLE", index));
  EXPECT_EQ(index, 0);
  // A failed search still sets the index to the place where the line would be inserted: after
  // Apple, apple and fig, hence 3.
  EXPECT_FALSE(list.Find(u"grape", index));
  EXPECT_EQ(index, 3);
  EXPECT_THROW(list.Insert(0, u"x"), EListError);
  EXPECT_THROW(list.SetStrings(0, u"x"), EListError);
  list.SetCaseSensitive(true);  // re-sorts: upper case first
  EXPECT_EQ(Lines(list), (std::vector<String>{u"Apple", u"apple", u"fig", u"pear"}));
  EXPECT_FALSE(list.Find(u"APPLE", index));
}

TEST(TStringList, ObjectsOwnedOnlyWhenAsked) {
  int freed = 0;
  {
    TStringList plain;
    TCounted kept(freed);
    // The object lives on the stack, so it may go only into a list that does not own its objects.
    plain.AddObject(u"k", &kept);
    plain.Delete(0);
    EXPECT_EQ(freed, 0);
  }
  EXPECT_EQ(freed, 1);  // the stack object itself
  freed = 0;
  {
    TStringList owner(true);
    owner.AddObject(u"a", new TCounted(freed));
    owner.AddObject(u"b", new TCounted(freed));
    owner.AddObject(u"c", new TCounted(freed));
    owner.AddObject(u"d", new TCounted(freed));
    owner.Delete(0);
    EXPECT_EQ(freed, 1);
    // Index 0 is now the object added with "b". Replacing it frees the old one, which brings the
    // count to two.
    owner.SetObjects(0, new TCounted(freed));
    EXPECT_EQ(freed, 2);
    EXPECT_EQ(owner.IndexOfObject(owner.Objects(1)), 1);
    TStringList other(true);
    other.AddObject(u"x", new TCounted(freed));
    // Both lists own their objects, so copying the lines with their objects would leave two owners
    // for the same one.
    EXPECT_THROW(owner.AddStrings(other), EListError);
    EXPECT_THROW(owner.Assign(&other), EListError);
    EXPECT_EQ(owner.Count(), 3);  // a refused copy keeps what was there
  }
  // Four objects were added to owner at first, one replaced b and one went into other. With two
  // already freed, the destructors of the two lists release the remaining four.
  EXPECT_EQ(freed, 6);
}

TEST(TStringList, ChangeEventsAndAssign) {
  TStringList list;
  int changes = 0;
  list.OnChange = [&](TObject* sender) {
    EXPECT_EQ(sender, &list);
    ++changes;
  };
  list.Add(u"a");
  EXPECT_EQ(changes, 1);
  // Changes made between BeginUpdate and EndUpdate are collected into one notification, so SetText
  // and Delete together raise the count by one.
  list.BeginUpdate();
  list.SetText(u"x\ny\nz");
  list.Delete(0);
  EXPECT_EQ(changes, 1);
  list.EndUpdate();
  EXPECT_EQ(changes, 2);
  list.BeginUpdate();
  list.EndUpdate();
  EXPECT_EQ(changes, 2);  // nothing changed, nothing told

  TStringList copy;
  copy.Add(u"old");
  copy.Assign(&list);
  EXPECT_EQ(Lines(copy), (std::vector<String>{u"y", u"z"}));
  list.SetSorted(true);
  list.SetDuplicates(dupError);
  // Assign carries over the sorted flag and the duplicates rule along with the lines, so adding
  // "y" to the copy now raises.
  copy.Assign(&list);
  EXPECT_TRUE(copy.Sorted());
  EXPECT_THROW(copy.Add(u"y"), EListError);
  EXPECT_THROW(copy.AddStrings(copy), EListError);  // the copied duplicates rule holds
  EXPECT_EQ(copy.Count(), 2);

  // A plain TPersistent has no lines to offer, and the message names the classes of both the
  // source and the target.
  TPersistent other;
  try {
    copy.Assign(&other);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"Cannot assign a TPersistent to a TStringList");
  }
  EXPECT_THROW(copy.Assign(nullptr), EConvertError);
}
