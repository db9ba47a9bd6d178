// The base data-access framework's script component: a script of several statements
// cut into statements by a script processor and executed one by one through a command
// component (or, for statements that answer rows, the script's dataset). Stands in for
// the framework's script unit, with what the SQL Server script builds on.
//
// Rules:
// - The processor reads the script lexeme by lexeme with its provider's parser. A
//   statement ends at the delimiter (";" by default; another text may be set), at a
//   lexeme the processor calls ready (GetReady: the lexeme is dropped) or at the end of
//   the text. The delimiter does not end a statement the processor calls specific
//   (IsSpecificSQL) at that point; comments and strings are whole lexemes, so a
//   delimiter inside them counts for nothing. Statements holding only blanks and
//   comments are skipped.
// - Each statement: BeforeExecute (which may change its text or omit it), then the
//   execute, then AfterExecute. A statement that starts with SELECT or WITH runs in the
//   script's DataSet when one is set (its rows stay there: the statement's result);
//   every other one runs in the command component.
// - A failure goes to OnError with the action eaFail: eaFail raises it (the script
//   stops there), eaAbort stops the script quietly, eaContinue goes on with the next
//   statement, eaException raises it too but leaves the script where it is, so another
//   ExecuteNext goes on after the failed statement.
// - With ScanParams on, ":name" markers of the statements become the script's Params;
//   each statement takes the values of the parameters it names.
// - With UseOptimization on, consecutive statements the processor allows (CanOptimize)
//   that neither take parameters nor answer into the dataset go to the server as one
//   batch; the events still run per statement.
// - ExecuteFile and ExecuteStream read the script a chunk at a time and run each
//   statement as soon as it is whole, so a script of any size runs in flat memory; the
//   script's SQL text is left as it is. The bytes are UTF-8 (a leading byte-order mark
//   dropped), checked before the first statement runs: a script that is not valid UTF-8
//   runs nothing and raises an error naming its line. Line breaks are read as the SQL
//   text keeps them (CR LF and a lone CR as LF, one added at the end), so positions,
//   lines, offsets and statement texts are those of the same script set as SQL. While a
//   statement failed with eaException, the file stays open (the stream is read on: the
//   caller keeps it alive), so ExecuteNext goes on after it and Execute starts the file
//   over; once the run ends (its end, eaFail, eaAbort, BreakExec, Reset, a new SQL
//   text), ExecuteNext runs the SQL text again.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/KXParser.h"
#include "base/YKAccess.h"
#include "base/YKParams.h"
#include "rtl/RtlStrings.h"

class TCustomYKDataSet;
class TCustomYKSQL;
class TStream;
class TYKScript;

class TScriptSource;

// Bytes of a script read at a time from a file or stream.
inline constexpr size_t ScriptReadChunk = 64 * 1024;

enum TErrorAction { eaAbort, eaFail, eaException, eaContinue };

// One statement of a script, where it stands in the text (0-based positions; lines and
// offsets in the line from 1).
struct TYKStatement {
  String SQL;
  int StatementType = 0;
  size_t StartPos = 0, EndPos = 0;
  int StartLine = 0, EndLine = 0;
  int StartOffset = 0, EndOffset = 0;
  bool Omit = false;
};

class TYKScriptProcessor : public TObject {
 public:
  explicit TYKScriptProcessor(TYKScript* owner);
  ~TYKScriptProcessor() override;
  TYKScript* Owner() const { return owner_; }

  // Starts over at the beginning of the text.
  void Init(const String& text);
  // Starts over at the stream's current position: the text is read from it as the
  // statements need it (the stream must stay alive until the end or Init again).
  void Init(TStream& stream);
  // Bytes read from a stream at a time (ScriptReadChunk; tests make it tiny).
  void SetReadChunk(size_t bytes) { readChunk_ = std::max<size_t>(bytes, 1); }
  // The next statement from the current position; false when only blanks and comments
  // are left.
  bool NextStatement(TYKStatement& statement);
  bool Eof() const;
  // The delimiter the statements are cut at (";").
  const String& Delimiter() const;

  virtual TSQLParserClass GetParserClass() const;

 protected:
  // At the start of each statement.
  virtual void Reset() {}
  // Each lexeme of the statement that is not its end (blanks and comments included);
  // a lexeme set to be omitted stays out of the statement's text.
  virtual void CheckLexem(int code, const String& lexem, int& statementType, bool& omit) {
    (void)code, (void)lexem, (void)statementType, (void)omit;
  }
  // The statement ends before this lexeme, which is dropped.
  virtual bool GetReady(int code) { (void)code; return false; }
  // The delimiter does not end the statement.
  virtual bool IsSpecificSQL(int statementType) { (void)statementType; return false; }

 public:
  // The statement may be sent in a batch with its neighbours.
  virtual bool CanOptimize(const String& sql, int statementType) const;

 private:
  bool AtDelimiter(size_t pos) const;
  // Line and offset of a position counted from the start of the script.
  void LineOf(size_t pos, int& line, int& offset) const;
  // Drops the text before pos_ and reads more from the stream (at least as much as the
  // statement that starts at pos_ holds so far); false at the stream's end.
  bool ReadMore();

  TYKScript* owner_;
  // The text from the script position base_ on: all of it for a text, the part not yet
  // run for a stream. pos_ is where the next statement starts (in text_).
  String text_;
  size_t base_ = 0;
  size_t pos_ = 0;
  std::unique_ptr<TScriptSource> source_;  // the stream, while there is more to read
  size_t readChunk_ = ScriptReadChunk;
  std::unique_ptr<TSQLParser> parser_;
  // LineOf's count so far: positions below lineScan_ are counted (line lineCount_ starts
  // at lineStart_), so a script's statements, asked for in order, are counted once.
  // Positions are those of the script: a stream's text is counted before it is dropped.
  mutable size_t lineScan_ = 0, lineStart_ = 0;
  mutable int lineCount_ = 1;
};

using TScriptProcessorFactory = std::unique_ptr<TYKScriptProcessor> (*)(TYKScript* owner);

class TYKScript : public TComponent {
 public:
  using TBeforeStatementExecuteEvent = std::function<void(TObject* sender, String& sql, bool& omit)>;
  using TAfterStatementExecuteEvent = std::function<void(TObject* sender, const String& sql)>;
  using TOnErrorEvent =
      std::function<void(TObject* sender, const std::exception& e, const String& sql, TErrorAction& action)>;

  explicit TYKScript(TComponent* owner = nullptr);
  ~TYKScript() override;

  TStrings& SQL() { return sql_; }
  const TStrings& SQL() const { return sql_; }
  void SetSQLText(const String& text) { sql_.SetText(text); }
  const String& Delimiter() const { return delimiter_; }
  // An empty delimiter is refused.
  void SetDelimiter(const String& value);
  TCustomYKConnection* Connection() const { return connection_; }
  void SetConnection(TCustomYKConnection* connection);
  TCustomYKDataSet* DataSet() const { return dataSet_; }
  void SetDataSet(TCustomYKDataSet* dataSet);
  bool ScanParams() const { return scanParams_; }
  void SetScanParams(bool v) { scanParams_ = v; }
  bool UseOptimization() const { return useOptimization_; }
  void SetUseOptimization(bool v) { useOptimization_ = v; }
  // The parameters the statements name (found again when the text changed).
  TYKParams& Params();

  // Every statement from the start.
  void Execute();
  // The next statement (from the start after a change of the text or the end); false
  // when none was left.
  virtual bool ExecuteNext();
  void ExecuteFile(const String& fileName);
  void ExecuteStream(TStream& stream);
  // Stops Execute after the running statement.
  void BreakExec() { break_ = true; }
  // Back to the start of the script (a file or stream run ends).
  void Reset();

  // The statements of the script as the processor cuts them.
  std::vector<TYKStatement> Statements();

  // The statement being executed, or the last one.
  const TYKStatement& Current() const { return current_; }
  size_t StartPos() const { return current_.StartPos; }
  size_t EndPos() const { return current_.EndPos; }
  int StartLine() const { return current_.StartLine; }
  int EndLine() const { return current_.EndLine; }
  int StartOffset() const { return current_.StartOffset; }
  int EndOffset() const { return current_.EndOffset; }
  // Rows the last statement changed; -1 when it said nothing.
  int64_t RowsAffected() const { return rowsAffected_; }
  // The command component the statements run in (made on first use).
  TCustomYKSQL& Command();
  TYKScriptProcessor& Processor();

  TBeforeStatementExecuteEvent BeforeExecute;
  TAfterStatementExecuteEvent AfterExecute;
  TOnErrorEvent OnError;

 protected:
  virtual TScriptProcessorFactory GetProcessorClass() const;
  virtual std::unique_ptr<TCustomYKSQL> CreateCommand() = 0;
  // Runs one statement (or a batch of them, joined) in the command or the dataset.
  virtual void ExecuteStatement(const String& sql, int statementType, bool intoDataSet);
  void Notification(TComponent* component, TOperation operation) override;

 private:
  void TextChanged();
  // Runs the script read from the stream (the stream kept while the run is open).
  void RunStream(TStream& stream, std::unique_ptr<TStream> owned);
  // The run of a file or stream ends: the SQL text runs next.
  void EndRun();
  // The script's parameter a statement names (one made for a file or stream's statement
  // the first time it is named).
  TYKParam* ScriptParam(const String& name);
  bool AnswersRows(const String& sql);
  // The next statement not omitted; false at the end.
  bool NextToRun(TYKStatement& statement);
  // A failure of the statement: true to go on.
  bool HandleError(const std::exception& e, const String& sql, bool& raise);

  TStringList sql_;
  String delimiter_ = u";";
  TCustomYKConnection* connection_ = nullptr;
  TCustomYKDataSet* dataSet_ = nullptr;
  bool scanParams_ = true;
  bool useOptimization_ = false;
  std::unique_ptr<TYKParams> params_;
  bool paramsValid_ = false;
  std::unique_ptr<TYKScriptProcessor> processor_;
  std::unique_ptr<TCustomYKSQL> command_;
  bool started_ = false;
  bool break_ = false;
  // A file or stream being run: ExecuteFile's own file, the stream read from and where
  // it started (a run started over seeks back there).
  std::unique_ptr<TStream> ownedStream_;
  TStream* stream_ = nullptr;
  int64_t streamStart_ = 0;
  TYKStatement current_;
  std::optional<TYKStatement> pending_;  // read ahead by a batch, runs next
  int64_t rowsAffected_ = -1;
};
