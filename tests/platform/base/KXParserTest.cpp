#include "base/KXParser.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

TEST(KXParser, PlainLexerReadsServerNames) {
  // The plain lexer has no comments and no keywords: what a server name is made of.
  TParser p(u"TCP:my-host.example\\SQL2019 , 1444 --x");
  std::vector<std::pair<int, String>> got;
  String lexem;
  for (int code = p.GetNext(lexem); code != lcEnd; code = p.GetNext(lexem)) got.emplace_back(code, lexem);
  const std::vector<std::pair<int, String>> expected = {
      {lcIdent, u"TCP"}, {16, u":"}, {lcIdent, u"my"}, {13, u"-"}, {lcIdent, u"host"}, {14, u"."},
      {lcIdent, u"example"}, {24, u"\\"}, {lcIdent, u"SQL2019"}, {12, u","}, {lcNumber, u"1444"},
      {13, u"-"}, {13, u"-"}, {lcIdent, u"x"}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(p.KeywordLexems(), nullptr);
}

TEST(KXParser, SymbolCodes) {
  const std::pair<char16_t, int> codes[] = {{u'!', 1}, {u'(', 8}, {u')', 9}, {u'=', 19}, {u'?', 21}, {u'~', 32}, {u'a', 0}};
  for (auto [c, code] : codes) EXPECT_EQ(SymbolCode(c), code) << static_cast<int>(c);
}

TEST(KXParser, ValueLists) {
  TStrValueStringList names(true);
  names.Add(u"b", u"2");
  names.Add(u"a", u"1");
  names.Add(u"b", u"3");
  names.Add(u"B", u"4");
  EXPECT_EQ(*names.Find(u"b"), u"2");  // unsorted: in order
  names.Sort();
  EXPECT_EQ(*names.Find(u"b"), u"2");  // sorted: the first added of equal keys
  EXPECT_EQ(*names.Find(u"B"), u"4");
  EXPECT_EQ(names.Find(u"c"), nullptr);
  EXPECT_THROW(names.Keys(4), EListError);

  TIntValueStringList words;
  words.Add(u"Select", 1);
  words.Add(u"from", 2);
  words.Sort();
  EXPECT_EQ(words.Keys(0), u"from");
  EXPECT_EQ(*words.Find(u"SELECT"), 1);
}
