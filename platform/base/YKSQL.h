// The command component of the base data-access framework's component layer: SQL
// text with its ":name" parameters (found by the provider's parser while ParamCheck
// is on) and "&name" macros, prepare and execute through a provider command (array
// DML with an iteration count and offset, non-blocking execution, a break), output
// parameters read back, the rows affected, the execute events and the statement on
// the SQL monitor. Stands in for the framework's SQL component unit, with what the
// SQL Server command component overrides and calls.
//
// Rules:
// - The text the provider command runs: macros expanded, then every ":name" marker
//   in the connection's own form (ParamMarker); the markers' positions go with it, so
//   the provider can cut array DML into chunks.
// - Changing the text unprepares; with ParamCheck on the parameters are found again
//   (one per distinct name, in order of first use); parameters that keep their name
//   keep their value, type and direction.
// - Macros: an active macro's "&name" becomes its value, an inactive one's nothing.
// - One execute at a time: BeforeExecute, then the provider's execute, then (also
//   after a failure) the rows affected and, on success, the output values; then
//   AfterExecute with whether it succeeded. A non-blocking execute returns once the
//   request is sent; its end runs on the main thread when the dispatcher is pumped.
// - A connection found lost is handed to the connection (its OnConnectionLost may ask
//   for a reconnect); the statement runs once more only when asked so and no
//   transaction was running, whose work would be gone.
#pragma once

#include <functional>
#include <memory>

#include "base/YKAccess.h"
#include "base/YKParams.h"
#include "rtl/RtlStrings.h"

class TCustomYKSQL;

// The data type a parameter of the field type is sent as; dtUnknown for a field type
// no parameter can carry.
int ParamDataTypeOf(TFieldType type);

class TYKMacro : public TPersistent {
 public:
  TYKMacro(const String& name, const String& value = String()) : name_(name), value_(value) {}
  const String& Name() const { return name_; }
  const String& Value() const { return value_; }
  void SetValue(const String& v);
  bool Active() const { return active_; }
  void SetActive(bool v);
  // Name, value and Active of another macro.
  void Assign(const TPersistent* source) override;
  std::function<void()> OnChange;  // set by the collection

 private:
  String name_, value_;
  bool active_ = true;
};

class TYKMacros : public TPersistent {
 public:
  explicit TYKMacros(TSQLParserClass parserClass) : parserClass_(parserClass) {}
  TSQLParserClass ParserClass() const { return parserClass_; }
  void SetParserClass(TSQLParserClass c) { parserClass_ = c; }

  int Count() const { return static_cast<int>(items_.size()); }
  TYKMacro* Items(int index) const;  // EListError outside 0..Count-1
  TYKMacro* FindMacro(const String& name) const;
  // A database error for an unknown name.
  TYKMacro* MacroByName(const String& name) const;
  TYKMacro* Add(const String& name, const String& value = String());
  void Clear() { items_.clear(); }
  // The macros of the text, in order of first use; those that stay keep their values.
  void Scan(const String& sql);
  // The text with every macro reference replaced (see the rules above); a reference
  // to a name that is no macro stays as it is.
  String Expand(const String& sql) const;
  // The collection copy: one macro per source macro.
  void Assign(const TPersistent* source) override;

  // Called when a macro's value or Active changes.
  std::function<void()> OnChange;

 private:
  struct TRef {
    size_t Start, End;
    String Name;
  };
  std::vector<TRef> References(const String& sql) const;

  TSQLParserClass parserClass_;
  std::vector<std::unique_ptr<TYKMacro>> items_;
};

class TCustomYKSQL : public TComponent {
 public:
  using TAfterExecuteEvent = std::function<void(TObject* sender, bool result)>;

  explicit TCustomYKSQL(TComponent* owner = nullptr);
  ~TCustomYKSQL() override;

  TCustomYKConnection* Connection() const { return connection_; }
  void SetConnection(TCustomYKConnection* connection);
  // The connection the component works with (the base: Connection).
  virtual TCustomYKConnection* UsedConnection() const { return connection_; }

  TStrings& SQL() { return sql_; }
  const TStrings& SQL() const { return sql_; }
  void SetSQL(const TStrings& v) { sql_.Assign(&v); }
  TYKParams& Params() const { return *params_; }
  void SetParams(const TYKParams& v) { params_->Assign(&v); }
  int ParamCount() const { return params_->Count(); }
  TYKParam* FindParam(const String& name) const { return params_->FindParam(name); }
  TYKParam* ParamByName(const String& name) const { return params_->ParamByName(name); }
  bool ParamCheck() const { return paramCheck_; }
  void SetParamCheck(bool v);
  TYKMacros& Macros() { return macros_; }
  TYKMacro* FindMacro(const String& name) const { return macros_.FindMacro(name); }
  TYKMacro* MacroByName(const String& name) const { return macros_.MacroByName(name); }
  // The statement and, when on, its parameter values reach the SQL monitor.
  bool Debug() const { return debug_; }
  void SetDebug(bool v) { debug_ = v; }
  bool NonBlocking() const { return nonBlocking_; }
  void SetNonBlocking(bool v);

  // The text the provider command runs (see the rules above).
  String FinalSQL() const;
  // The rows the last execute changed (its sum for array DML); -1 before any.
  int64_t RowsAffected() const { return rowsAffected_; }

  bool Prepared() const { return prepared_; }
  void SetPrepared(bool v) { v ? Prepare() : UnPrepare(); }
  void Prepare();
  void UnPrepare();
  void Execute() { Execute(1, 0); }
  // Iters rows of the parameters' value arrays from Offset (array DML above one row).
  virtual void Execute(int iters, int offset);
  bool Executing() const { return executing_; }
  // Stops a running execute; a non-blocking one ends here.
  void BreakExec();

  // The parameter whose value ExecSQL answers; the base: the one named "Result", made
  // input-output. nullptr when there is none.
  virtual TYKParam* FindResultParam();

  // The provider command, or nullptr.
  TKXCommand* ICommand() const { return icommand_.get(); }

  std::function<void(TObject* sender)> BeforeExecute;
  TAfterExecuteEvent AfterExecute;

 protected:
  // Made by the constructors of derived classes (the parameters' item class).
  void InitParams() { params_ = CreateParamsObject(); }
  virtual std::unique_ptr<TYKParams> CreateParamsObject() { return std::make_unique<TYKParams>(this); }
  // A provider command of the used connection's class unless one is attached (or
  // there is no connection).
  virtual void CreateICommand();
  // Attaches the command (nullptr detaches); pushes NonBlocking.
  virtual void SetICommand(std::unique_ptr<TKXCommand> command);
  // Text and parameters onto the provider command, then its preparation.
  virtual void InternalPrepare();
  virtual void InternalExecute(int iters, int offset);
  // The component's parameters onto the provider command's: names, directions, data
  // types, sizes and (with values) every array item and the value object.
  void WriteParams(bool withValues);
  // The output values of item of the provider command back into the parameters.
  void ReadParams(int item);
  // The provider command attached to the used connection's provider connection; a
  // database error without connection or with an empty text.
  TKXCommand& ReadyCommand();
  void Notification(TComponent* component, TOperation operation) override;
  // The base copy: SQL text, ParamCheck, macros, Debug.
  void AssignTo(TPersistent* dest) const override;

 private:
  void SQLChanged();
  void ScanParams();
  // What the connection says of its connects and disconnects.
  void ConnectionChange(bool connecting);
  void ReleaseCommand();
  // One internal connect per component holds the connection while it executes or
  // stays prepared.
  void HoldConnection(TCustomYKConnection& c);
  void ReleaseInternalConnect();
  // The end of an execute (blocking or not): rows affected, outputs, AfterExecute.
  void EndExecute(bool ok, int item);
  void Trace(TYKTraceFlag flag, const String& text) const;
  String ParamsText() const;

  TCustomYKConnection* connection_ = nullptr;
  TStringList sql_;
  std::unique_ptr<TYKParams> params_;
  TYKMacros macros_;
  std::unique_ptr<TKXCommand> icommand_;
  bool paramCheck_ = true;
  bool debug_ = false;
  bool nonBlocking_ = false;
  bool prepared_ = false;
  bool executing_ = false;
  TCustomYKConnection* held_ = nullptr;  // the connection of the internal connect
  int64_t rowsAffected_ = -1;
};
