/*
 * Turns a text into a stream of lexemes, each answered with an integer code. GetNext runs the
 * class's setup on first use, then calls ReadLexem at the current position and drops blanks and
 * comments as set. ReadLexem asks virtual predicates and length functions what a character begins,
 * so a derived class changes the rules without replacing the loop. The state between calls is two
 * positions, the start of the last lexeme and the place after it, which lets Back undo one read
 * but not two.
 */
#include "base/KXParser.h"

#include <algorithm>

namespace {

bool IsBlank(char16_t c) { return c <= u' '; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsHexDigit(char16_t c) { return IsDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

TLexemList MakeSQLKeywordLexems() {
  static constexpr std::pair<const char16_t*, int> kWords[] = {
      {u"ALL", lxALL},       {u"AND", lxAND},         {u"AS", lxAS},         {u"ASC", lxASC},
      {u"BEGIN", lxBEGIN},   {u"BETWEEN", lxBETWEEN}, {u"BY", lxBY},         {u"CASE", lxCASE},
      {u"DELETE", lxDELETE}, {u"DESC", lxDESC},       {u"DISTINCT", lxDISTINCT}, {u"ELSE", lxELSE},
      {u"END", lxEND},       {u"EXCEPT", lxEXCEPT},   {u"EXECUTE", lxEXECUTE}, {u"EXISTS", lxEXISTS},
      {u"FOR", lxFOR},       {u"FROM", lxFROM},       {u"FULL", lxFULL},     {u"GROUP", lxGROUP},
      {u"HAVING", lxHAVING}, {u"IN", lxIN},           {u"INNER", lxINNER},   {u"INSERT", lxINSERT},
      {u"INTERSECT", lxINTERSECT}, {u"INTO", lxINTO}, {u"IS", lxIS},         {u"JOIN", lxJOIN},
      {u"LEFT", lxLEFT},     {u"LIKE", lxLIKE},       {u"NOT", lxNOT},       {u"NULL", lxNULL},
      {u"ON", lxON},         {u"OR", lxOR},           {u"ORDER", lxORDER},   {u"OUT", lxOUT},
      {u"OUTER", lxOUTER},   {u"OUTPUT", lxOUTPUT},   {u"RIGHT", lxRIGHT},   {u"SELECT", lxSELECT},
      {u"SET", lxSET},       {u"THEN", lxTHEN},       {u"UNION", lxUNION},   {u"UPDATE", lxUPDATE},
      {u"VALUES", lxVALUES}, {u"WHEN", lxWHEN},       {u"WHERE", lxWHERE},   {u"WITH", lxWITH},
  };
  TLexemList list;
  for (auto [word, code] : kWords) list.Add(word, code);
  list.Sort();
  return list;
}

}  // namespace

// Built on the first call and kept for the life of the process, so the pointer InitParser stores
// in each parser stays valid.
const TLexemList& SQLKeywordLexems() {
  static const TLexemList list = MakeSQLKeywordLexems();
  return list;
}

const TClauseList& SQLClauseLexems() {
  static const TClauseList list = {lxWHERE, lxGROUP, lxHAVING, lxORDER, lxFOR};
  return list;
}

TParser::TParser(const String& text) : text_(text) {}

// The lists and comment markers survive a new text: initialised_ is left as it is, and InitParser
// does not run again.
void TParser::SetText(const String& text) {
  text_ = text;
  pos_ = prevPos_ = 0;
}

void TParser::SetPos(size_t pos) {
  RTL_ASSERT(pos <= text_.size(), u"KXParser");
  pos_ = prevPos_ = pos;
}

void TParser::Init() const {
  if (initialised_) return;
  // Set before the call, so an InitParser that itself reads KeywordLexems does not recurse.
  initialised_ = true;
  // The virtual setup cannot run from the constructor; it runs before the first use.
  const_cast<TParser*>(this)->InitParser();
}

const TLexemList* TParser::KeywordLexems() const {
  Init();
  return FKeywordLexems;
}

int TParser::GetNext(String& lexem) {
  Init();
  for (;;) {
    // Moved on each pass, so after skipped blanks or comments the start is that of the lexeme
    // answered, and Back returns there.
    prevPos_ = pos_;
    int code = ReadLexem();
    if ((code == lcBlank && omitBlank_) || (code == lcComment && omitComment_)) continue;
    lexem = text_.substr(prevPos_, pos_ - prevPos_);
    return code;
  }
}

int TParser::GetNext() {
  String lexem;
  return GetNext(lexem);
}

// Blanks and comments can be found this way only while they are not omitted; searching for lcEnd
// answers false.
bool TParser::ToLexem(int code) {
  for (int c = GetNext(); c != lcEnd; c = GetNext())
    if (c == code) return true;
  return false;
}

bool TParser::At(size_t pos, std::u16string_view marker) const {
  // An empty marker matches nowhere; otherwise a class without block comments would see one start
  // at each position.
  return !marker.empty() && std::u16string_view(text_).substr(pos, marker.size()) == marker;
}

// These three have symbol codes but belong to identifiers, so #tmp_1 is read as one lexeme.
bool TParser::IsSymbol(char16_t c) const { return SymbolCode(c) != 0 && c != u'_' && c != u'#' && c != u'$'; }
bool TParser::IsNumber(char16_t c) const { return IsDigit(c); }
bool TParser::IsStringQuote(char16_t c) const { return c == u'\''; }
bool TParser::IsIdentQuote(char16_t) const { return false; }
size_t TParser::InlineCommentLength(size_t) const { return 0; }
size_t TParser::StringPrefixLength(size_t) const { return 0; }

bool TParser::IsIdentChar(char16_t c) const {
  return !IsBlank(c) && !IsSymbol(c) && !IsStringQuote(c) && !IsIdentQuote(c);
}

// Expects pos_ on the opening quote. For 'a''b' the quotes at 2 and 3 are a pair and are stepped
// over, the one at 5 closes, and pos_ becomes 6.
void TParser::ToRightQuote(char16_t quote) {
  for (size_t i = pos_ + 1; i < text_.size(); ++i)
    if (text_[i] == quote) {
      if (i + 1 < text_.size() && text_[i + 1] == quote) {
        ++i;
      } else {
        pos_ = i + 1;
        return;
      }
    }
  pos_ = text_.size();
}

size_t TParser::BlockCommentEnd(size_t pos) const {
  int depth = 0;
  while (pos < text_.size()) {
    if (At(pos, FCommentBegin) && (depth == 0 || FNestedComments)) {
      ++depth;
      pos += FCommentBegin.size();
    } else if (At(pos, FCommentEnd)) {
      pos += FCommentEnd.size();
      if (--depth == 0) return pos;
    } else {
      ++pos;
    }
  }
  return text_.size();
}

size_t TParser::NumberLength(size_t start) const {
  const String& s = text_;
  size_t pos = start;
  auto skip = [&](auto pred) {
    while (pos < s.size() && pred(s[pos])) ++pos;
  };
  if (s[pos] == u'0' && pos + 1 < s.size() && (s[pos + 1] == u'x' || s[pos + 1] == u'X')) {
    pos += 2;
    skip(IsHexDigit);
    return pos - start;
  }
  skip(IsDigit);
  if (pos < s.size() && s[pos] == u'.') {
    ++pos;
    skip(IsDigit);
  }
  if (pos < s.size() && (s[pos] == u'e' || s[pos] == u'E')) {
    size_t digits = pos + 1;
    if (digits < s.size() && (s[digits] == u'+' || s[digits] == u'-')) ++digits;
    // An exponent counts only when a digit follows: 1.5e3 has length 5, while 12e+ gives 2 and
    // leaves e to be read as an identifier.
    if (digits < s.size() && IsDigit(s[digits])) {
      pos = digits;
      skip(IsDigit);
    }
  }
  // At least 1, so a class whose IsNumber accepts another starting character still moves forward.
  return pos > start ? pos - start : 1;
}

size_t TParser::CommentLength(size_t pos) const {
  if (At(pos, FCommentBegin)) return BlockCommentEnd(pos) - pos;
  return InlineCommentLength(pos);
}

// The order of the tests matters. Comments come before symbols because their markers begin with
// symbol characters, and prefixed strings come before identifiers because N alone would start one.
// Digits are tested only at the start of a lexeme, so a1 stays an identifier.
int TParser::ReadLexem() {
  const String& s = text_;
  if (pos_ >= s.size()) return lcEnd;
  char16_t c = s[pos_];
  if (IsBlank(c)) {
    while (pos_ < s.size() && IsBlank(s[pos_])) ++pos_;
    return lcBlank;
  }
  if (size_t n = CommentLength(pos_)) {
    pos_ += n;
    return lcComment;
  }
  size_t prefix = StringPrefixLength(pos_);
  if (pos_ + prefix < s.size() && IsStringQuote(s[pos_ + prefix])) {
    pos_ += prefix;
    ToRightQuote(s[pos_]);
    return lcString;
  }
  if (IsIdentQuote(c)) {
    ToRightQuote(c);
    return lcIdent;
  }
  if (IsNumber(c)) {
    pos_ += std::min(NumberLength(pos_), s.size() - pos_);
    return lcNumber;
  }
  if (IsSymbol(c)) {
    ++pos_;
    int code = 0;
    // Once a symbol list is set it replaces SymbolCode entirely; a character absent from it ends
    // up as lcSymbol.
    if (FSymbolLexems) {
      if (const int* found = FSymbolLexems->Find(std::u16string_view(&s[pos_ - 1], 1))) code = *found;
    } else {
      code = SymbolCode(c);
    }
    return code ? code : lcSymbol;
  }
  size_t start = pos_;
  while (pos_ < s.size() && IsIdentChar(s[pos_])) ++pos_;
  if (FKeywordLexems)
    if (const int* code = FKeywordLexems->Find(std::u16string_view(s).substr(start, pos_ - start))) return *code;
  return lcIdent;
}

const TClauseList* TSQLParser::ClauseLexems() const {
  KeywordLexems();  // runs the setup
  return FClauseList;
}

bool TSQLParser::IsSelectModifier(int code) { return code == lxDISTINCT || code == lxALL; }

void TSQLParser::InitParser() {
  FKeywordLexems = &SQLKeywordLexems();
  FClauseList = &SQLClauseLexems();
  FCommentBegin = u"/*";
  FCommentEnd = u"*/";
}

// The line feed is not part of the comment: for --x followed by a line feed the length is 3, and
// the line feed is read next as a blank.
size_t TSQLParser::InlineCommentLength(size_t pos) const {
  const String& s = Text();
  if (s.compare(pos, 2, u"--") != 0) return 0;
  size_t end = s.find(u'\n', pos);
  return (end == String::npos ? s.size() : end) - pos;
}

size_t TSQLParser::StringPrefixLength(size_t pos) const {
  const String& s = Text();
  return (s[pos] == u'N' || s[pos] == u'n') && pos + 1 < s.size() && s[pos + 1] == u'\'' ? 1 : 0;
}
