// Lexers of the base data-access framework's core layer: TParser cuts a text into
// lexemes (blanks, comments, strings, quoted and plain identifiers, keywords, numbers,
// symbols) and answers each with a code; TSQLParser adds the SQL rules: "--" comments,
// N'..' literals, double-quoted identifiers, the SQL keyword and clause lists. Dialects
// derive from TSQLParser and set their own lists and quotes in InitParser. Stands in for
// the framework's parser units.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/KXValueLists.h"
#include "rtl/RtlString.h"

// Lexeme classes GetNext answers besides the codes of symbols (1..32) and keywords
// (100 and above).
inline constexpr int lcEnd = 0;         // end of the text
inline constexpr int lcIdent = -101;    // identifier, quoted identifier included
inline constexpr int lcNumber = -102;   // 12, 1.5, 1e5, 0x1F
inline constexpr int lcString = -103;   // 'text', N'text'
inline constexpr int lcSymbol = -104;   // a character with no code of its own
inline constexpr int lcBlank = -107;    // a run of blanks and line breaks
inline constexpr int lcComment = -108;  // a block or line comment

// The characters with a symbol code, in code order: "!" is 1, "(" 8, ")" 9, "=" 19, "?" 21.
inline constexpr std::u16string_view SymbolChars = u"!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
constexpr int SymbolCode(char16_t c) {
  size_t i = SymbolChars.find(c);
  return i == std::u16string_view::npos ? 0 : static_cast<int>(i) + 1;
}

// Codes of the base SQL keyword list. 107 and 158 to 160 are kept for dialect lists.
enum TSQLKeywordCode : int {
  lxALL = 100, lxAND = 101, lxAS = 102, lxBEGIN = 103, lxBY = 104, lxCASE = 105, lxDELETE = 106,
  lxDESC = 108, lxDISTINCT = 109, lxELSE = 110, lxEXCEPT = 111, lxEND = 112, lxEXECUTE = 113, lxEXISTS = 114,
  lxFOR = 115, lxFROM = 116, lxFULL = 117, lxGROUP = 118, lxHAVING = 119, lxIN = 120, lxINNER = 121,
  lxINSERT = 122, lxINTERSECT = 123, lxINTO = 124, lxIS = 125, lxJOIN = 126, lxLEFT = 127, lxLIKE = 128,
  lxNOT = 129, lxNULL = 130, lxON = 131, lxOR = 132, lxOUT = 133, lxOUTER = 134, lxORDER = 135,
  lxOUTPUT = 136, lxRIGHT = 137, lxSELECT = 138, lxSET = 139, lxTHEN = 140, lxUNION = 141, lxUPDATE = 142,
  lxVALUES = 143, lxWHEN = 144, lxASC = 145, lxBETWEEN = 146, lxWHERE = 155, lxWITH = 156,
};

// A keyword list: keyword text (letter case ignored) and code, sorted before use.
using TLexemList = TIntValueStringList;
// The keyword codes that start a clause of a SELECT statement, in clause order.
using TClauseList = std::vector<int>;

// The base SQL keyword list (sorted) and clause list: WHERE, GROUP, HAVING, ORDER, FOR.
const TLexemList& SQLKeywordLexems();
const TClauseList& SQLClauseLexems();

class TParser {
 public:
  explicit TParser(const String& text);
  TParser(const TParser&) = delete;
  TParser& operator=(const TParser&) = delete;
  virtual ~TParser() = default;

  // Starts over on a new text.
  void SetText(const String& text);
  const String& Text() const { return text_; }

  // Reads the next lexeme (skipping blanks and comments as set) and answers its code:
  // the symbol code, the keyword code of a listed word, or a lexeme class. Lexem gets
  // its text as written (quotes and comment markers included). An unterminated
  // string, quoted identifier or comment runs to the end of the text.
  int GetNext(String& lexem);
  int GetNext();
  // The last lexeme read is read again by the next GetNext.
  void Back() { pos_ = prevPos_; }
  // Reads up to and including the next lexeme with the code; false at the end.
  bool ToLexem(int code);

  size_t PrevPos() const { return prevPos_; }  // where the last lexeme started
  size_t CurrPos() const { return pos_; }      // where the next one starts
  void SetPos(size_t pos);

  bool OmitBlank() const { return omitBlank_; }
  void SetOmitBlank(bool value) { omitBlank_ = value; }
  bool OmitComment() const { return omitComment_; }
  void SetOmitComment(bool value) { omitComment_ = value; }

  const TLexemList* KeywordLexems() const;

 protected:
  // Sets the lists and comment markers; runs once, before the first lexeme is read.
  // The base: no keywords, no comments.
  virtual void InitParser() {}
  // A character that is a lexeme of its own rather than part of an identifier.
  virtual bool IsSymbol(char16_t c) const;
  virtual bool IsNumber(char16_t c) const;  // a character that starts a number
  virtual bool IsStringQuote(char16_t c) const;
  virtual bool IsIdentQuote(char16_t c) const;
  // Moves past the quoted run that opens at the current position and closes with
  // Quote; a doubled Quote stands for itself.
  virtual void ToRightQuote(char16_t quote);
  // Sets where the lexeme being read ends (for ToRightQuote overrides).
  void SetLexemEnd(size_t pos) { pos_ = pos < text_.size() ? pos : text_.size(); }
  // Length of a comment that starts at Pos and runs to the end of the line; 0 for none.
  virtual size_t InlineCommentLength(size_t pos) const;
  // Length of a comment of any form that starts at Pos; 0 for none. The base: the block
  // comment between FCommentBegin and FCommentEnd, else InlineCommentLength. Dialects with
  // further comment forms override it.
  virtual size_t CommentLength(size_t pos) const;
  // Length of the number that starts at Pos (IsNumber holds there; at least 1). The base:
  // digits with a fraction and an exponent, or 0x and hex digits.
  virtual size_t NumberLength(size_t pos) const;
  // Characters before a string quote that belong to the string lexeme (N of N'..').
  virtual size_t StringPrefixLength(size_t pos) const;

  const TLexemList* FKeywordLexems = nullptr;
  // Codes of the symbol characters, keyed by the one-character text; unset: the codes of
  // SymbolChars. A symbol without an entry is lcSymbol.
  const TLexemList* FSymbolLexems = nullptr;
  String FCommentBegin, FCommentEnd;  // block comment markers; empty: none
  bool FNestedComments = false;        // a block comment may hold block comments

 private:
  void Init() const;
  int ReadLexem();
  bool IsIdentChar(char16_t c) const;
  size_t BlockCommentEnd(size_t pos) const;
  bool At(size_t pos, std::u16string_view marker) const;

  String text_;
  size_t pos_ = 0, prevPos_ = 0;
  bool omitBlank_ = true, omitComment_ = true;
  mutable bool initialised_ = false;
};

class TSQLParser : public TParser {
 public:
  using TParser::TParser;

  const TClauseList* ClauseLexems() const;
  // Whether a keyword after SELECT modifies it (and, for a modifier with an argument,
  // reads that argument). The base: DISTINCT and ALL.
  virtual bool IsSelectModifier(int code);

 protected:
  // SQL keyword and clause lists, "/*" "*/" comments.
  void InitParser() override;
  bool IsIdentQuote(char16_t c) const override { return c == u'"'; }
  size_t InlineCommentLength(size_t pos) const override;
  size_t StringPrefixLength(size_t pos) const override;

  const TClauseList* FClauseList = nullptr;
};

// A parser class: makes a parser of that class over a text (the framework's class
// reference, as commands and contexts hand it out).
using TSQLParserClass = std::unique_ptr<TSQLParser> (*)(const String& text);
template <class T>
std::unique_ptr<TSQLParser> CreateParser(const String& text) {
  return std::make_unique<T>(text);
}
