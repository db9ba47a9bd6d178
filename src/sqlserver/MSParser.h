// The T-SQL lexer: the base SQL lexer with the T-SQL keywords, the clause list of a
// T-SQL SELECT, [bracket] quoting and nested /* */ comments. Commands, datasets and
// the script component parse SQL text with it.
#pragma once

#include "base/KXParser.h"

// Codes of the words the T-SQL keyword list adds to the base list.
enum TMSKeywordCode : int {
  lxDECLARE = 107,
  lxCALL = 158, lxCREATE, lxEXEC,
  lxALTER = 1000, lxCOMPUTE, lxCROSS, lxDEFAULT, lxFUNCTION, lxGO, lxOPTION, lxPROC, lxPROCEDURE, lxREPLACE,
  lxRULE, lxTABLE, lxTOP, lxTRIGGER, lxVIEW,
};

// The shared lists of all T-SQL lexers: the base keywords with the T-SQL ones, sorted;
// the clauses WHERE, GROUP, HAVING, ORDER, COMPUTE, FOR, OPTION.
const TLexemList& MSKeywordLexems();
const TClauseList& MSClauseLexems();

class TMSParser : public TSQLParser {
 public:
  using TSQLParser::TSQLParser;

  // TOP is a modifier; a number right after it (blanks and comments between) is read
  // with it, anything else is left to be read next.
  bool IsSelectModifier(int code) override;

 protected:
  void InitParser() override;
  // "]" closes "[", a doubled "]" standing for itself.
  void ToRightQuote(char16_t quote) override;
  bool IsIdentQuote(char16_t c) const override { return c == u'"' || c == u'[' || c == u']'; }
};
