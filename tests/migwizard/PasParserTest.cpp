/*
 * Feeds short pieces of Pascal source to TPasParser and compares the codes and texts that come
 * out. A caller pulls with GetNext until it answers lcEnd; the Lexemes helper drops blanks on the
 * way, while the first test joins them with the rest to compare the whole with its input. The last
 * test moves the position before it pulls.
 */
#include "migwizard/PasParser.h"

#include <gtest/gtest.h>

namespace {

struct TLexeme {
  int Code;
  String Text;
  bool operator==(const TLexeme&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of TLexeme
// for a failed comparison to show code and text.
void PrintTo(const TLexeme& l, std::ostream* os) { *os << l.Code << ":" << StringToUtf8(l.Text); }

// Every lexeme of Text, blanks left out.
std::vector<TLexeme> Lexemes(const String& text) {
  TPasParser lexer(text);
  std::vector<TLexeme> out;
  String lexem;
  for (int code = lexer.GetNext(lexem); code != lcEnd; code = lexer.GetNext(lexem))
    if (code != lcBlank) out.push_back({code, lexem});
  return out;
}

// An apostrophe inside any comment form leaves the code after it alone; directives are
// comments; the lexemes put together give the text again.
TEST(TPasParser, CommentsOfEveryFormEndWhereTheyEnd) {
  // Comment openers stand inside other comment forms here. A lexer that nested them, or let an
  // apostrophe in a comment open a string, would swallow the declarations that the identifier
  // checks look for.
  const String unit =
      u"unit Main; {$R *.dfm}\r\n"
      u"interface\r\n"
      u"uses Windows, // don't forget\r\n"
      u"  DBTables (* it's BDE *), {it's} Db;\r\n"
      u"(*$I 'defs.inc'*) { (* } (* { *) {$IFDEF X} // {\r\n"
      u"var Q: TQuery; S: string = 'it''s'#13#10; E: Integer;\r\n";
  TPasParser lexer(unit);
  String all, lexem;
  std::vector<TLexeme> seen;
  for (int code = lexer.GetNext(lexem); code != lcEnd; code = lexer.GetNext(lexem)) {
    // Joined before the blank filter, since the comparison needs the spaces and line ends too.
    all += lexem;
    if (code != lcBlank) seen.push_back({code, lexem});
  }
  EXPECT_EQ(all, unit);
  auto has = [&](int code, const char16_t* text) {
    return std::find(seen.begin(), seen.end(), TLexeme{code, text}) != seen.end();
  };
  for (const char16_t* comment : {u"{$R *.dfm}", u"// don't forget", u"(* it's BDE *)", u"{it's}", u"(*$I 'defs.inc'*)",
                                  u"{ (* }", u"(* { *)", u"{$IFDEF X}", u"// {"})
    EXPECT_TRUE(has(lcComment, comment)) << StringToUtf8(String(comment));
  for (const char16_t* ident : {u"DBTables", u"Db", u"TQuery", u"Q", u"E"})
    EXPECT_TRUE(has(lcIdent, ident)) << StringToUtf8(String(ident));
  EXPECT_TRUE(has(pasUSES, u"uses"));
  // The text is the raw source: outer quotes and the doubled apostrophe stay.
  EXPECT_TRUE(has(lcString, u"'it''s'"));
}

TEST(TPasParser, SymbolsKeywordsNumbersAndStrings) {
  EXPECT_EQ(Lexemes(u"object Query1: TQuery end; INHERITED Inline Item Ending"),
            (std::vector<TLexeme>{{pasOBJECT, u"object"}, {lcIdent, u"Query1"}, {pasColon, u":"}, {lcIdent, u"TQuery"},
                                  {pasEND, u"end"}, {pasSemicolon, u";"}, {pasINHERITED, u"INHERITED"},
                                  {pasINLINE, u"Inline"}, {pasITEM, u"Item"}, {lcIdent, u"Ending"}}));
  // A period belongs to the number in 1.5e3 but not in 1..9, which gives 1, two periods and 9.
  EXPECT_EQ(Lexemes(u"x := $FF + 1.5e3 - 2; a[1..9]"),
            (std::vector<TLexeme>{{lcIdent, u"x"}, {pasColon, u":"}, {pasEqual, u"="}, {lcNumber, u"$FF"},
                                  {pasPlus, u"+"}, {lcNumber, u"1.5e3"}, {pasMinus, u"-"}, {lcNumber, u"2"},
                                  {pasSemicolon, u";"}, {lcIdent, u"a"}, {pasLeftBracket, u"["}, {lcNumber, u"1"},
                                  {pasPeriod, u"."}, {pasPeriod, u"."}, {lcNumber, u"9"}, {pasRightBracket, u"]"}}));
  // Characters without a code of their own come out as lcSymbol, a closing brace with no opener
  // among them.
  EXPECT_EQ(Lexemes(u"#13'a'_b^@!\"%&*,/<>?\\`|~}"),
            (std::vector<TLexeme>{{pasHash, u"#"}, {lcNumber, u"13"}, {lcString, u"'a'"}, {lcIdent, u"_b"},
                                  {pasCaret, u"^"}, {pasAt, u"@"}, {pasExclamation, u"!"}, {pasDoubleQuote, u"\""},
                                  {pasPercent, u"%"}, {pasAmpersand, u"&"}, {pasAsterisk, u"*"}, {pasComma, u","},
                                  {pasSlash, u"/"}, {pasLess, u"<"}, {pasGreater, u">"}, {pasQuestion, u"?"},
                                  {pasBackslash, u"\\"}, {pasGrave, u"`"}, {lcSymbol, u"|"}, {lcSymbol, u"~"},
                                  {lcSymbol, u"}"}}));
  // An unclosed string ends with its line, so the next line is read as code.
  EXPECT_EQ(Lexemes(u"s := 'open\r\nQ: TQuery;"),
            (std::vector<TLexeme>{{lcIdent, u"s"}, {pasColon, u":"}, {pasEqual, u"="}, {lcString, u"'open"},
                                  {lcIdent, u"Q"}, {pasColon, u":"}, {lcIdent, u"TQuery"}, {pasSemicolon, u";"}}));
}

TEST(TPasParser, SetPosMovesTheLexer) {
  TPasParser lexer(u"uses DBTables;");
  // Positions count from zero: "uses" and the blank take 0 to 4.
  lexer.SetPos(5);
  String lexem;
  EXPECT_EQ(lexer.GetNext(lexem), lcIdent);
  EXPECT_EQ(lexem, u"DBTables");
  // This is the start of the lexeme just read, not the 13 where it ends.
  EXPECT_EQ(lexer.PrevPos(), 5u);
  EXPECT_EQ(lexer.GetNext(), pasSemicolon);
  EXPECT_EQ(lexer.GetNext(), lcEnd);
}

}  // namespace
