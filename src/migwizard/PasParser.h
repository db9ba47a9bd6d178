// The lexer with which the migration wizard walks Pascal units and form texts: the
// base lexer with Pascal's symbols, the keywords the wizard looks for, the three comment
// forms ({ }, (* *) and //, compiler directives included), $hex numbers and strings
// that end with their line. Blanks and comments are returned as lexemes, so the lexemes
// of a text put together give the text again.
#pragma once

#include "base/KXParser.h"

// Codes of the Pascal symbols and keywords.
enum TPasLexemCode : int {
  pasExclamation = 1, pasDoubleQuote = 2, pasHash = 3, pasPercent = 4, pasAmpersand = 5,
  pasApostrophe = 6, pasLeftParen = 7, pasRightParen = 8, pasAsterisk = 9, pasPlus = 10,
  pasComma = 11, pasMinus = 12, pasPeriod = 13, pasSlash = 14, pasColon = 15, pasSemicolon = 16,
  pasLess = 17, pasEqual = 18, pasGreater = 19, pasQuestion = 20, pasAt = 21, pasLeftBracket = 22,
  pasBackslash = 23, pasRightBracket = 24, pasCaret = 25, pasUnderscore = 26, pasGrave = 27,
  pasEND = 28, pasINHERITED = 29, pasINLINE = 30, pasITEM = 31, pasOBJECT = 32, pasUSES = 33,
};

// The symbol and keyword tables (sorted).
const TLexemList& PasSymbolLexems();
const TLexemList& PasKeywordLexems();

class TPasParser : public TParser {
 public:
  explicit TPasParser(const String& text);

 protected:
  void InitParser() override;
  // "!" to "/", ":" to "@", "[" to "^", "`" and "{" to "~", but not "$".
  bool IsSymbol(char16_t c) const override;
  // A number starts with "$" (hex digits follow) or a decimal digit.
  bool IsNumber(char16_t c) const override;
  bool IsStringQuote(char16_t c) const override { return c == u'\''; }
  // A string ends at its closing quote or at the end of its line.
  void ToRightQuote(char16_t quote) override;
  size_t CommentLength(size_t pos) const override;
  size_t NumberLength(size_t pos) const override;
};
