// The SQL Server script processor: the T-SQL lexer, GO between statements, and the
// bodies of procedures, functions, triggers and views and BEGIN ... END blocks kept
// whole while ";" is the delimiter.
//
// Rules (with ";" as delimiter; with another one no statement is kept whole):
// - GO ends a statement, whatever is open.
// - AS opens a body only in CREATE or ALTER (or CREATE OR ALTER) of a PROCEDURE, PROC,
//   FUNCTION, TRIGGER or VIEW; the body then lasts until its END closes it, or (a body
//   without BEGIN) to the next GO. Any other AS (aliases, CAST, computed columns, CREATE
//   TYPE ... AS TABLE) opens nothing.
// - BEGIN opens a block wherever it stands (a bare BEGIN ... END, BEGIN TRY, BEGIN
//   CATCH), except BEGIN TRAN, TRANSACTION, DISTRIBUTED, DIALOG and CONVERSATION; a
//   BEGIN right after a body's AS is that body (its END ends the body). CASE opens one too. END closes one,
//   except END CONVERSATION.
// - ";" ends a statement only when no block or body is open.
#pragma once

#include "base/YKScript.h"

// The statement type of a statement holding blocks.
inline constexpr int stSpecific = 0x8000;

class TMSScriptProcessor : public TYKScriptProcessor {
 public:
  using TYKScriptProcessor::TYKScriptProcessor;

  TSQLParserClass GetParserClass() const override;
  bool CanOptimize(const String& sql, int statementType) const override;

 protected:
  void Reset() override;
  void CheckLexem(int code, const String& lexem, int& statementType, bool& omit) override;
  bool GetReady(int code) override;
  bool IsSpecificSQL(int statementType) override;

 private:
  // A BEGIN or END whose meaning the lexeme after it decides.
  void Settle(const String* next);

  int FFirstCode = 0;
  int FLexemNo = 1;
  int FLastSpecificLexem = 0;
  int FBeginCount = 0;
  bool FBodyKind = false;   // CREATE or ALTER of an object with a body
  bool FCreateOr = false;   // CREATE OR seen: ALTER follows
  int FPending = 0;         // lxBEGIN or lxEND waiting for the next lexeme
  bool FPendingBody = false;  // ... a BEGIN right after the body's AS: the body itself
  bool FAfterAs = false;      // the last lexeme opened a body
  int* FStatementType = nullptr;
};
