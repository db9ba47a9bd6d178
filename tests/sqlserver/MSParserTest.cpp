/*
 * Checks the T-SQL lexer by turning pieces of SQL into pairs of code and text and comparing them
 * with the pairs expected. The same helper runs the base SQL lexer, so the two dialects can be set
 * side by side on one text. Other tests drive a parser step by step, for positions, stepping back
 * and the look-ahead after TOP, or compare its word lists with fixed codes. The last one feeds
 * generated text to both lexers and requires that the lexemes add up to it again.
 */
#include "sqlserver/MSParser.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace {

using Lexemes = std::vector<std::pair<int, String>>;

// Comments are always kept as lexemes; blanks only on request, which rebuilding the text needs.
// The end code stops the loop and is not part of the result.
template <class P>
Lexemes Lex(const String& text, bool omitBlank = true) {
  P parser(text);
  parser.SetOmitBlank(omitBlank);
  parser.SetOmitComment(false);
  Lexemes out;
  String lexem;
  for (int code = parser.GetNext(lexem); code != lcEnd; code = parser.GetNext(lexem)) out.emplace_back(code, lexem);
  return out;
}

// Gives one "code:text " per lexeme, such as "1005:GO ", so a failed comparison prints something
// readable.
std::string Show(const Lexemes& lexemes) {
  std::string s;
  for (auto& [code, text] : lexemes) s += std::to_string(code) + ":" + StringToUtf8(text) + " ";
  return s;
}

constexpr int kPlus = SymbolCode(u'+'), kEq = SymbolCode(u'='), kAt = SymbolCode(u'@'), kQ = SymbolCode(u'?');

}  // namespace

TEST(MSParser, Fragments) {
  // A doubled closing character stays inside its run, which is why "[a]]" further down counts as
  // unterminated. An exponent without digits is given back: "3e" is the number 3 and the
  // identifier e. A line comment stops before the line feed but keeps a carriage return.
  const std::pair<const char16_t*, Lexemes> cases[] = {
      {u"[a]]b] + [x y]", {{lcIdent, u"[a]]b]"}, {kPlus, u"+"}, {lcIdent, u"[x y]"}}},
      {u"[select].\"q\"\"x\"", {{lcIdent, u"[select]"}, {SymbolCode(u'.'), u"."}, {lcIdent, u"\"q\"\"x\""}}},
      {u"N'it''s ?'+n'x'+'y'", {{lcString, u"N'it''s ?'"}, {kPlus, u"+"}, {lcString, u"n'x'"}, {kPlus, u"+"}, {lcString, u"'y'"}}},
      {u"xN'a'", {{lcIdent, u"xN"}, {lcString, u"'a'"}}},
      {u"a/* x /* y */ z */b", {{lcIdent, u"a"}, {lcComment, u"/* x /* y */ z */"}, {lcIdent, u"b"}}},
      {u"a -- c ? */\r\nb--", {{lcIdent, u"a"}, {lcComment, u"-- c ? */\r"}, {lcIdent, u"b"}, {lcComment, u"--"}}},
      {u"@v=@@ROWCOUNT", {{kAt, u"@"}, {lcIdent, u"v"}, {kEq, u"="}, {kAt, u"@"}, {kAt, u"@"}, {lcIdent, u"ROWCOUNT"}}},
      {u"#t ##g a#b$1", {{lcIdent, u"#t"}, {lcIdent, u"##g"}, {lcIdent, u"a#b$1"}}},
      {u"1e5 1.5E-3 0x1F 12. 3e 4e+ 7a",
       {{lcNumber, u"1e5"}, {lcNumber, u"1.5E-3"}, {lcNumber, u"0x1F"}, {lcNumber, u"12."}, {lcNumber, u"3"},
        {lcIdent, u"e"}, {lcNumber, u"4"}, {lcIdent, u"e"}, {kPlus, u"+"}, {lcNumber, u"7"}, {lcIdent, u"a"}}},
      {u"x=? and '?'", {{lcIdent, u"x"}, {kEq, u"="}, {kQ, u"?"}, {lxAND, u"and"}, {lcString, u"'?'"}}},
      {u"select top 5 * from t", {{lxSELECT, u"select"}, {lxTOP, u"top"}, {lcNumber, u"5"}, {SymbolCode(u'*'), u"*"},
                                   {lxFROM, u"from"}, {lcIdent, u"t"}}},
      {u"select 1\nGO\nexec p", {{lxSELECT, u"select"}, {lcNumber, u"1"}, {lxGO, u"GO"}, {lxEXEC, u"exec"}, {lcIdent, u"p"}}},
      {u"CREATE PROC p AS BEGIN DECLARE @x int END",
       {{lxCREATE, u"CREATE"}, {lxPROC, u"PROC"}, {lcIdent, u"p"}, {lxAS, u"AS"}, {lxBEGIN, u"BEGIN"},
        {lxDECLARE, u"DECLARE"}, {kAt, u"@"}, {lcIdent, u"x"}, {lcIdent, u"int"}, {lxEND, u"END"}}},
      // Unterminated runs end with the text.
      {u"'abc", {{lcString, u"'abc"}}},
      {u"[a]]", {{lcIdent, u"[a]]"}}},
      {u"/* a /* b */", {{lcComment, u"/* a /* b */"}}},
      {u"\u00e9t\u00e9+1", {{lcIdent, u"\u00e9t\u00e9"}, {kPlus, u"+"}, {lcNumber, u"1"}}},
  };
  for (auto& [text, expected] : cases) EXPECT_EQ(Show(Lex<TMSParser>(text)), Show(expected)) << StringToUtf8(text);
}

TEST(MSParser, DialectAgainstBaseSQL) {
  // The base lexer knows neither brackets, nested comments nor the T-SQL words.
  const String text = u"[a] /* /* */ x */ GO";
  EXPECT_EQ(Show(Lex<TSQLParser>(text)),
            Show({{SymbolCode(u'['), u"["}, {lcIdent, u"a"}, {SymbolCode(u']'), u"]"}, {lcComment, u"/* /* */"},
                  {lcIdent, u"x"}, {SymbolCode(u'*'), u"*"}, {SymbolCode(u'/'), u"/"}, {lcIdent, u"GO"}}));
  EXPECT_EQ(Show(Lex<TMSParser>(text)), Show({{lcIdent, u"[a]"}, {lcComment, u"/* /* */ x */"}, {lxGO, u"GO"}}));
}

TEST(MSParser, BlanksAndPositionsRebuildTheText) {
  const String text = u"SELECT [a b], N'x' -- c\n\tFROM /* d */ t;";
  Lexemes all = Lex<TMSParser>(text, false);
  String rebuilt;
  for (auto& [code, lexem] : all) rebuilt += lexem;
  EXPECT_EQ(rebuilt, text);
  EXPECT_EQ(all[1], (std::pair<int, String>{lcBlank, u" "}));

  TMSParser p(text);
  // This parser keeps its default settings, under which blanks and comments are passed over: the
  // next lexeme after FROM is t, not the blank or the comment between them.
  ASSERT_TRUE(p.ToLexem(lxFROM));
  EXPECT_EQ(text.substr(p.PrevPos(), p.CurrPos() - p.PrevPos()), u"FROM");
  String lexem;
  EXPECT_EQ(p.GetNext(lexem), lcIdent);
  // Going back one lexeme makes the next call return t a second time.
  p.Back();
  EXPECT_EQ(p.GetNext(lexem), lcIdent);
  EXPECT_EQ(lexem, u"t");
  // A search that finds nothing runs to the end of the text, past the semicolon too. Only the new
  // text below gives the parser something to read again.
  EXPECT_FALSE(p.ToLexem(lxWHERE));
  EXPECT_EQ(p.GetNext(), lcEnd);
  p.SetText(u"go");
  EXPECT_EQ(p.GetNext(), lxGO);
}

// Asking about TOP also moves the parser: a plain number after it is consumed, along with blanks
// and comments before that number. If a parenthesis or a name follows, the parser returns to just
// behind TOP, so with blanks kept "TOP a" still yields the blank.
TEST(MSParser, TopIsASelectModifier) {
  struct Case {
    const char16_t* sql;
    bool omitBlank;
    int next;
    const char16_t* nextText;
  } cases[] = {
      {u"SELECT TOP 10 a", true, lcIdent, u"a"},
      {u"SELECT TOP /* n */ 10 a", false, lcBlank, u" "},
      {u"SELECT TOP (10) a", true, SymbolCode(u'('), u"("},
      {u"SELECT TOP a", false, lcBlank, u" "},
  };
  for (auto& c : cases) {
    TMSParser p(c.sql);
    p.SetOmitBlank(c.omitBlank);
    p.SetOmitComment(c.omitBlank);
    String lexem;
    int code = lcEnd;
    while ((code = p.GetNext(lexem)) != lxTOP) ASSERT_NE(code, lcEnd);
    EXPECT_TRUE(p.IsSelectModifier(code)) << StringToUtf8(c.sql);
    EXPECT_EQ(p.GetNext(lexem), c.next) << StringToUtf8(c.sql);
    EXPECT_EQ(lexem, c.nextText);
    // The look-ahead must not leave the caller's blank setting changed.
    EXPECT_EQ(p.OmitBlank(), c.omitBlank);
  }
  TMSParser p(u"x");
  EXPECT_TRUE(p.IsSelectModifier(lxDISTINCT));
  EXPECT_FALSE(p.IsSelectModifier(lxFROM));
}

TEST(MSParser, KeywordAndClauseLists) {
  const std::pair<const char16_t*, int> words[] = {
      {u"ALTER", 1000}, {u"CALL", 158},     {u"COMPUTE", 1001},  {u"CREATE", 159}, {u"CROSS", 1002},
      {u"DECLARE", 107}, {u"DEFAULT", 1003}, {u"EXEC", 160},     {u"FUNCTION", 1004}, {u"GO", 1005},
      {u"OPTION", 1006}, {u"PROC", 1007},   {u"PROCEDURE", 1008}, {u"REPLACE", 1009}, {u"RULE", 1010},
      {u"TABLE", 1011}, {u"TOP", 1012},     {u"TRIGGER", 1013},  {u"VIEW", 1014},  {u"AS", 102},
      {u"BEGIN", 103},  {u"CASE", 105},     {u"END", 112},       {u"GROUP", 118},  {u"HAVING", 119},
      {u"ORDER", 135},  {u"WHERE", 155},    {u"FOR", 115},       {u"SELECT", lxSELECT},
  };
  const TLexemList& list = MSKeywordLexems();
  for (auto [word, code] : words) {
    const int* found = list.Find(LowerCase(word));
    ASSERT_NE(found, nullptr) << StringToUtf8(word);
    EXPECT_EQ(*found, code) << StringToUtf8(word);
  }
  EXPECT_TRUE(list.Sorted());
  // The dialect adds 19 words to the base list, as many as the rows from ALTER to VIEW above.
  EXPECT_EQ(list.Count(), SQLKeywordLexems().Count() + 19);
  std::set<int> codes;
  for (int i = 0; i < list.Count(); ++i) {
    EXPECT_TRUE(codes.insert(list.Values(i)).second) << StringToUtf8(list.Keys(i));  // one word per code
    if (i > 0) {
      EXPECT_LT(CompareText(list.Keys(i - 1), list.Keys(i)), 0);
    }
  }
  EXPECT_EQ(SQLKeywordLexems().Find(u"TOP"), nullptr);

  // By the codes above: WHERE, GROUP, HAVING, ORDER, COMPUTE, FOR, OPTION. The comparison includes
  // their order.
  EXPECT_EQ(MSClauseLexems(), (TClauseList{155, 118, 119, 135, 1001, 115, 1006}));
  TMSParser p(u"");
  // Addresses are compared: the parser hands out the shared lists, not copies.
  EXPECT_EQ(p.ClauseLexems(), &MSClauseLexems());
  EXPECT_EQ(p.KeywordLexems(), &list);
}

TEST(MSParser, AnyTextIsTiledByLexemes) {
  // Whatever the text, the lexemes (blanks and comments kept) follow one another
  // without gaps, each at least one character long, and end with the text.
  const std::u16string_view alphabet = u"[]\"'N*/-\n ?@#.0x1eE+a\u00e9";
  // A fixed seed makes every run produce the same texts, so a failure can be repeated.
  uint32_t seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    String text;
    // Lengths run from 0 to 23; the first text has 12345 % 24 = 9 characters.
    for (int i = static_cast<int>(seed % 24); i > 0; --i) {
      seed = seed * 1103515245 + 12345;
      // The higher bits choose the character, because the low bits of such a generator repeat
      // after short periods.
      text += alphabet[(seed >> 16) % alphabet.size()];
    }
    // This step is needed for empty texts: with seed % 24 at 0 the inner loop does not run, and
    // without it the seed would stay put and every later text would be empty too.
    seed = seed * 1103515245 + 12345;
    for (bool dialect : {false, true}) {
      Lexemes lexemes = dialect ? Lex<TMSParser>(text, false) : Lex<TSQLParser>(text, false);
      String rebuilt;
      for (auto& [code, lexem] : lexemes) {
        ASSERT_FALSE(lexem.empty()) << StringToUtf8(text);
        rebuilt += lexem;
      }
      ASSERT_EQ(rebuilt, text);
    }
  }
}
