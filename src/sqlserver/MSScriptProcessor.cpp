/*
 * Decides, lexeme by lexeme, whether a ";" ends a T-SQL statement or lies inside a body or block.
 * CheckLexem keeps the number of open blocks in FBeginCount and marks the statement stSpecific. A
 * BEGIN or END waits in FPending, since only the lexeme after it tells a block from BEGIN TRAN or
 * END CONVERSATION.
 */
#include "sqlserver/MSScriptProcessor.h"

#include "sqlserver/MSParser.h"

namespace {
bool IsBlankOrComment(int code) { return code == lcBlank || code == lcComment; }

bool IsOneOf(const String& word, std::initializer_list<std::u16string_view> words) {
  for (std::u16string_view w : words)
    if (SameText(word, w)) return true;
  return false;
}
}  // namespace

TSQLParserClass TMSScriptProcessor::GetParserClass() const { return &CreateParser<TMSParser>; }

void TMSScriptProcessor::Reset() {
  TYKScriptProcessor::Reset();
  FFirstCode = 0;
  FLexemNo = 1;
  FLastSpecificLexem = 0;
  FBeginCount = 0;
  FBodyKind = false;
  FCreateOr = false;
  FPending = 0;
  FPendingBody = FAfterAs = false;
  FStatementType = nullptr;
}

void TMSScriptProcessor::Settle(const String* next) {
  if (FPending == lxBEGIN) {
    const bool block = !next || !IsOneOf(*next, {u"TRAN", u"TRANSACTION", u"DISTRIBUTED", u"DIALOG", u"CONVERSATION"});
    if (block) {
      // The body's AS was counted already: CREATE PROC p AS BEGIN ... END gives 1 at AS, still 1
      // at BEGIN and 0 at END.
      if (!FPendingBody) ++FBeginCount;
      FLastSpecificLexem = lxBEGIN;
      if (FStatementType) *FStatementType = stSpecific;
    }
  } else if (FPending == lxEND) {
    // A stray END cannot take the count below zero.
    if ((!next || !SameText(*next, u"CONVERSATION")) && FBeginCount > 0) --FBeginCount;
  }
  FPending = 0;
}

void TMSScriptProcessor::CheckLexem(int code, const String& lexem, int& statementType, bool& omit) {
  (void)omit;
  if (IsBlankOrComment(code)) return;
  if (Delimiter() != u";") return;
  FStatementType = &statementType;
  if (FPending) Settle(&lexem);
  const bool afterAs = FAfterAs;
  FAfterAs = false;
  switch (FLexemNo) {
    case 1:
      FFirstCode = code;
      FLexemNo = 2;
      break;
    case 2:
      if ((FFirstCode == lxCREATE || FFirstCode == lxALTER) && !FCreateOr && code == lxOR) {
        FCreateOr = true;  // CREATE OR ALTER ...
        // FLexemNo stays 2, so the word after CREATE OR ALTER is still judged as the object kind.
        return;
      }
      if (FCreateOr && code == lxALTER) {
        FCreateOr = false;
        return;
      }
      FBodyKind = (FFirstCode == lxCREATE || FFirstCode == lxALTER) &&
                  (code == lxFUNCTION || code == lxPROC || code == lxPROCEDURE || code == lxTRIGGER || code == lxVIEW);
      FLexemNo = 3;
      break;
    default:
      break;
  }
  switch (code) {
    case lxAS:
      // Only the first AS counts; aliases later in the body find FLastSpecificLexem set.
      if (FBodyKind && FLastSpecificLexem == 0) {
        ++FBeginCount;
        FLastSpecificLexem = lxAS;
        FAfterAs = true;
        statementType = stSpecific;
      }
      break;
    case lxBEGIN:
    case lxEND:
      FPending = code;
      FPendingBody = code == lxBEGIN && afterAs;
      break;
    // CASE is counted because its END lowers the same counter.
    case lxCASE:
      ++FBeginCount;
      break;
    default:
      break;
  }
}

bool TMSScriptProcessor::GetReady(int code) { return code == lxGO; }

bool TMSScriptProcessor::IsSpecificSQL(int statementType) {
  if (FPending) Settle(nullptr);  // "END;" or "BEGIN;"
  return statementType == stSpecific && FBeginCount > 0;
}

bool TMSScriptProcessor::CanOptimize(const String& sql, int statementType) const {
  return statementType != stSpecific && TYKScriptProcessor::CanOptimize(sql, statementType);
}
