/*
 * Adapts the base SQL lexer to T-SQL by swapping in its own keyword and clause lists and
 * overriding quoting and TOP handling. The lists are built once, on first use, and shared by every
 * parser.
 */
#include "sqlserver/MSParser.h"

namespace {

TLexemList MakeMSKeywordLexems() {
  static constexpr std::pair<const char16_t*, int> kWords[] = {
      {u"ALTER", lxALTER},         {u"CALL", lxCALL},       {u"COMPUTE", lxCOMPUTE}, {u"CREATE", lxCREATE},
      {u"CROSS", lxCROSS},         {u"DECLARE", lxDECLARE}, {u"DEFAULT", lxDEFAULT}, {u"EXEC", lxEXEC},
      {u"FUNCTION", lxFUNCTION},   {u"GO", lxGO},           {u"OPTION", lxOPTION},   {u"PROC", lxPROC},
      {u"PROCEDURE", lxPROCEDURE}, {u"REPLACE", lxREPLACE}, {u"RULE", lxRULE},       {u"TABLE", lxTABLE},
      {u"TOP", lxTOP},             {u"TRIGGER", lxTRIGGER}, {u"VIEW", lxVIEW},
  };
  // Works on a copy, so the base list stays free of T-SQL words.
  TLexemList list = SQLKeywordLexems();
  for (auto [word, code] : kWords) list.Add(word, code);
  list.Sort();
  return list;
}

}  // namespace

const TLexemList& MSKeywordLexems() {
  static const TLexemList list = MakeMSKeywordLexems();
  return list;
}

const TClauseList& MSClauseLexems() {
  static const TClauseList list = {lxWHERE, lxGROUP, lxHAVING, lxORDER, lxCOMPUTE, lxFOR, lxOPTION};
  return list;
}

void TMSParser::InitParser() {
  // The base step runs first, so that the assignments below override its settings.
  TSQLParser::InitParser();
  FKeywordLexems = &MSKeywordLexems();
  FClauseList = &MSClauseLexems();
  FNestedComments = true;
}

void TMSParser::ToRightQuote(char16_t quote) { TSQLParser::ToRightQuote(quote == u'[' ? u']' : quote); }

bool TMSParser::IsSelectModifier(int code) {
  if (code != lxTOP) return TSQLParser::IsSelectModifier(code);
  size_t after = CurrPos();
  bool omitBlank = OmitBlank(), omitComment = OmitComment();
  SetOmitBlank(true);
  SetOmitComment(true);
  if (GetNext() != lcNumber) SetPos(after);
  SetOmitBlank(omitBlank);
  SetOmitComment(omitComment);
  return true;
}
