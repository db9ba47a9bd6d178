// The engine's connector, command and record set. The connector owns the
// connection's protocol object and login record, opens and closes the connection,
// reports the client TDS version and turns the protocol's message callbacks into
// ETDSError objects for the owning connection. The command runs one statement over a
// TDS connection (busy-connection rules, extra connections, prepare, execute, cancel);
// the record set turns the rows of its response into in-memory records.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/KXConnection.h"
#include "base/KXSQLInfo.h"
#include "tds/SqlClasses.h"
#include "tds/TdsCommandContext.h"
#include "tds/TdsErrors.h"
#include "tds/TdsProtocol.h"

class TTDSConnector : public TKXConnector {
 public:
  // Makes a connector of class T: constructs it, then fills the login record
  // (InitConnectionSettings) and creates the protocol object (CreateProtocol), both
  // of T.
  template <class T, class... Args>
  static std::unique_ptr<T> Create(TKXConnection* owner, Args&&... args) {
    std::unique_ptr<T> c(new T(owner, std::forward<Args>(args)...));
    c->Initialize();
    return c;
  }
  // Frees the protocol object, which disconnects it.
  ~TTDSConnector() override;

  std::unique_ptr<Exception> CloneException(const std::exception& e) override;
  // Creates the transport when there is none, then connects the protocol object. On
  // failure the protocol object is disconnected first; an ETDSError goes on as it is,
  // another failure becomes a connection error (code -1) through DoError.
  void Connect() override;
  // Closes the transport of a native connection; a joined one leaves it open.
  void Disconnect() override;
  // "7.4" for the version word 0x0704.
  String GetClientVersion() override;
  int GetClientMajorVersion() override;

  // The protocol object of the connection's class.
  virtual std::unique_ptr<TTDSProtocol> CreateProtocol() = 0;
  virtual TIPVersion GetIPVersion() = 0;
  // The TCP transport to the host and port of the login record.
  virtual void CreateTransport();
  virtual bool GetEncrypt() { return false; }
  // Fills the login record.
  virtual void InitConnectionSettings() = 0;
  virtual bool MultipleConnectionsSupported() { return false; }

  TTDSProtocol& Protocol() const { return *protocol_; }
  TTDSLoginInfo& LoginInfo() { return login_; }

  // The protocol object's callbacks.
  // A connection-level error: code 0 goes to the info-message callback, others are raised.
  void DoError(int code, const String& message, TObject* component);
  // The ERROR tokens of one response as one exception, latest message first.
  void DoErrors(const std::vector<TTDSMessageInfo>& errors, TObject* component);
  // One INFO token (class 10 or lower).
  void DoInfo(const TTDSMessageInfo& info, TObject* component);
  // Product name, version text, major and minor version from LOGINACK.
  void DoServerVersion(const std::vector<Variant>& values);

 protected:
  explicit TTDSConnector(TKXConnection* owner) : TKXConnector(owner) {}
  void Initialize();

 private:
  // Hands e to the connection's error handler and raises it unless the handler
  // cleared Fail (then a silent abort).
  [[noreturn]] void RaiseError(std::unique_ptr<ETDSError> e);
  // Hands e to the connection's info-message callback; e is freed afterwards.
  void ReportInfo(std::unique_ptr<ETDSError> e);

  std::unique_ptr<TTDSProtocol> protocol_;
  TTDSLoginInfo login_;
};

class TTDSCommand : public TSqlCommand {
 public:
  TTDSCommand();
  // Ends a non-blocking execute, unprepares, then frees the context.
  ~TTDSCommand() override;

  // The protocol object of the current connection; nullptr without connection or connector.
  TTDSProtocol* GetProtocol() const;
  TTDSConnector* GetConnector() const;
  // The message layer, made from GetContextClass on first use.
  TTDSCommandContext& Context();

  // Sends the prepare call (unless the text calls a procedure).
  void Prepare() override;
  // Sends the unprepare call when the connection is free; returns an extra connection.
  void Unprepare() override;
  bool GetPrepared() override { return FPrepared; }
  // From cursor state 0 or 3: sends the request on a free connection (an extra one when
  // the connection is busy and that is allowed); a blocking execute, or one that feeds a
  // record set, ends at once, a non-blocking one on its worker.
  void Execute() override;
  void Close() override;
  void SetConnection(TKXConnection* connection) override;
  // The result set stays open for a record set; otherwise the rest of the response is
  // dropped and an extra connection of an unprepared command goes back.
  void EndExecute(const std::exception_ptr& e) override;
  // The server's count of the last execute (DONE tokens), unless a total was set since.
  int64_t GetRowsAffected() override;
  void SetRowsAffected(int64_t value) override { FRowsAffected = value; }

  // The response holds columns of a result set.
  bool HasResultSet();
  // Whether the text calls a procedure: it starts with EXEC, EXECUTE, CALL or "{", or
  // with an identifier or "?" followed by "=" or "?".
  bool IsProcCallSQL(const String& sql);
  // The procedure name of a call that can go as an RPC by name ("EXEC p ?, ?",
  // "{? = CALL p(?)}", "p ?"); isSimple false when the text does more than call it. A
  // return-value marker ("? =", "@r =") makes the first parameter reference the result.
  // No name where one is due raises "Expected ProcName, ..."; ";" without a number
  // "Expected OverloadNo, ...".
  String ParseProcCall(const String& sql, bool& isSimple);
  // The stored-procedure name split into catalog, schema, name (schema and name
  // unquoted) and overload number (1 without one); database is the catalog, else
  // "master" with useMaster, else the connection's current database.
  void SplitProcName(bool useMaster, String& catalog, String& database, String& schema, String& name,
                     int& overloadNo);
  // Gives the extra connection back (to its pool when it came from one); the home
  // connection becomes the command's again.
  void ReleaseExtraConnection(bool failed);
  // The command runs on an extra connection.
  bool OnExtraConnection() const { return FHomeConnection != nullptr; }
  TKXConnection* HomeConnection() const { return FHomeConnection; }
  // A manual or distributed transaction, or a server transaction begun by text.
  bool InTransaction() const;

  // --- parameter items, ParamIndex into Params() ---
  virtual void SetParamItemValue(int paramIndex, int itemIndex, const Variant& value);
  void SetParamItemNull(int paramIndex, int itemIndex, bool isNull);
  const Variant& GetParamItemPtr(int paramIndex, int itemIndex);
  TSharedObject* GetParamObject(int paramIndex, int itemIndex);
  TKXParam* InsertParam(int index, const String& name, int direction, int dataType, const Variant& value);
  void DeleteParams(int index, int count);
  static bool IsOutputCapable(const TKXParam& param);

  bool DescribeOnly() const { return FDescribeOnly; }
  void SetDescribeOnly(bool v) { FDescribeOnly = v; }
  int32_t StatementHandle() const { return FStatementHandle; }
  bool ProcCall() const { return FProcCall; }

 protected:
  virtual void BeforeRequest() {}
  // Whether the prepared handle was made on the session the command's connection is on
  // now (a reconnect or another pooled session gives the same number another meaning).
  bool PreparedOnThisSession() const;
  // Under the connection lock of an execute: prepares the statement anew (the old
  // handle unprepared when it is of this session). A failure leaves it unprepared.
  void PrepareAgain();
  virtual void ExecuteRequest() = 0;
  virtual int32_t GetInitialHandle() { return -1; }
  virtual void DescribeParams(bool) {}
  virtual int GetPrepareProcId() = 0;
  virtual int GetUnprepareProcId() = 0;
  // NoBackgroundRead from the connector's MultipleConnectionsSupported; a non-blocking
  // execute without a record set holds the response for its worker.
  virtual void ApplyConnectionOptions();
  virtual std::unique_ptr<TTDSCommandContext> GetContextClass() = 0;
  // The identifier rules of the connection's dialect.
  virtual const TSQLInfo& SQLInfo() const;

  void CancelCommand() override;
  void DoExecuteException(TKXThreadWrapper* sender, const std::exception_ptr& e, bool& fail) override;
  void WaitAsynchCompletion() override;
  void ReadBreakAcknowledge() override;

  String FStoredProcName;
  bool FDescribeMode = false;

 public:
  // The command time-out over a read of the response after Execute (a block of rows);
  // nothing while a deadline runs already or without a time-out. When it passes, one
  // ATTENTION goes out with a short grace for its acknowledgement (else the connection
  // is lost), and CheckTimedOut raises "Query timeout expired" as Execute does.
  std::unique_ptr<TTDSDeadlineScope> ReadDeadline();
  void CheckTimedOut() const;

 private:
  // The deadline handler of a command time-out: the ATTENTION and its grace.
  TTDSProtocol::TDeadlineHandler CancelOnTimeout(TTDSProtocol& p);
  // Takes the lock of a free protocol object (after the busy-connection check); the
  // caller leaves it.
  TTDSProtocol& LockFreeProtocol();
  // Raises the end of an execute cut short by its time-out or by a cancel.
  void CheckCancelled() const;
  void CheckConnectionBusy(TTDSProtocol& protocol);
  void OpenExtraConnection();

  TKXConnection* FHomeConnection = nullptr;
  std::unique_ptr<TKXConnection> FExtraConnection;
  TCriticalSection FBusyLock;
  int32_t FStatementHandle = -1;
  uint64_t FPreparedSession = 0;  // TTDSProtocol::Session of the handle
  bool FDescribeOnly = false;
  std::unique_ptr<TTDSCommandContext> FContext;
  bool FPrepared = false;
  bool FProcCall = false;
  // The command time-out passed during this execute (set on the reading thread); a
  // cancel (BreakExec) was sent during it.
  std::atomic<bool> FTimedOut{false};
  std::atomic<bool> FCancelled{false};
  std::optional<int64_t> FRowsAffected;
};

class TTDSRecordSet : public TSqlRecordSet, private TTDSRowReader {
 public:
  TTDSRecordSet();

  TTDSCommand* TdsCommand() const { return FTdsCommand; }
  void SetCommand(std::unique_ptr<TKXCommand> command) override;
  void Disconnect() override;
  bool CanDisconnect();
  bool RowsReturn();
  // The row set ended with a DONE carrying MORE.
  bool HasNextResult() override;
  // Moves to the next result; true when it has columns.
  bool CheckNextResult() override;
  void AssignToNextResult() override;
  void Reopen() override;

  virtual int BytesToChars(const TKXFieldDesc& field, int length);
  virtual int CharsToBytes(const TKXFieldDesc& field, int length);

  // Reads away the rows left: with one ATTENTION unless final or all is received.
  void DrainResults(bool final);
  // Every result of the response.
  void DrainAllResults();

  // Whether records are compared changed (blobs: modified).
  bool FieldChanged(const TKXFieldDesc& field, const uint8_t* recA, const uint8_t* recB);

 protected:
  void InternalPrepare() override;
  void InternalUnPrepare() override;
  void InternalOpen() override;
  void InternalClose() override;
  void ExecCommand(int iters, int offset) override;
  void CreateFieldDescs() override;
  bool FetchingAccessible(bool fetchBack) override;
  void FetchBlock(TKXRecordBuffer::TBlock* block, bool fetchBack, int& rowCount) override;

  virtual void ApplyCursorType() {}
  virtual bool UsesCursorFetch() { return false; }
  // Reads the next row into the row values: count when there was one, else 0.
  virtual int FetchNextRow(int count, bool fetchBack);
  // The end of the rows: output parameters readable, the end-of-rows callback, the
  // results reset, cursor state 10.
  virtual void ProcessNoResult(bool fetchBack);
  // Fills field from column columnIndex of the result, or resets it to drop it.
  virtual void CreateColumnFieldDesc(std::unique_ptr<TKXFieldDesc>& field, int columnIndex) = 0;

  // The row values read last into rec, field by field.
  void CopyRow(uint8_t* rec);
  void CopyColumnToRecord(const TKXFieldDesc& field, uint8_t* rec);
  bool GetTrimFlag(bool fixed) const { return fixed ? TrimFixedChar() : TrimVarChar(); }
  // The values of the row read last through them (every row when the fields have no
  // plan; every row of a server cursor).
  const std::vector<TTDSValue>& RowValues() const { return FRowValues; }

  bool FServerFlag = true;

 private:
  void BuildFieldDescs();

  // --- rows into records ---
  // How one column of the result goes into the record: its field (nullptr: passed
  // over) and the writer of its values; no writer: through the row values (PLP and
  // text-pointer values, blobs, variants). What the writers need of the field, the
  // column and the record set's options is taken once, when the plan is made.
  struct TColumnStep;
  struct TFetchConversion;
  // Writes a value's bytes (not NULL) into its field of rec; TWriters holds one per
  // kind of field.
  using TPutValue = void (*)(TTDSRecordSet& rs, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec);
  // Reads a value (not NULL by the null bitmap) from the packet buffer at, up to end,
  // length prefix and all, into its field of rec: the position after it, or nullptr
  // (nothing read) when it does not all lie before end.
  using TReadValue = const uint8_t* (*)(TTDSRecordSet& rs, const TColumnStep& step, const uint8_t* at,
                                        const uint8_t* end, uint8_t* rec);
  struct TColumnStep {
    const TKXFieldDesc* Field = nullptr;
    const TTDSColumnInfo* Column = nullptr;
    TPutValue Put = nullptr;
    // Put behind the column's length prefix; nullptr: the value is read by the loop.
    TReadValue Read = nullptr;
    // The column's length and whether it is of the NULL type, for its length prefix.
    int32_t MaxLength = 0;
    bool NullType = false;
    // Trailing blanks trimmed (text); GUID text in braces.
    bool Trim = false;
    bool Braces = false;
    // Read is one of the common readers that ReadRow runs inline (no call per value):
    // its place in TWriters::kInlined plus one; 0: called through Read.
    uint8_t Inlined = 0;
    // A field whose values are read as another data type and then converted.
    TFetchConversion* Conversion = nullptr;
  };
  // A field read as its FetchType: the field as read, a record of it alone and its
  // writer (none for blobs, which come through the row values).
  struct TFetchConversion {
    const TKXFieldDesc* For = nullptr;
    TKXFieldDesc Fetched;
    std::vector<uint64_t> Scratch;
    TColumnStep Inner;
    uint8_t* Rec() { return reinterpret_cast<uint8_t*>(Scratch.data()); }
  };
  static bool Converts(const TKXFieldDesc& field) {
    return field.FetchType != dtUnknown && field.FetchType != field.DataType;
  }
  TFetchConversion& ConversionOf(const TKXFieldDesc& field, const TTDSColumnInfo& column) const;
  // Fetch writes the value into the conversion's record; its value then goes into
  // field of rec as the field's data type.
  template <class F>
  void PutConverted(const TKXFieldDesc& field, TFetchConversion& conversion, F&& fetch, uint8_t* rec);
  struct TWriters;
  // The step of a field and its column: its writer (not for blobs and variants).
  TColumnStep MakeStep(const TKXFieldDesc& field, const TTDSColumnInfo& column) const;
  // The column plan of the current result into FPlan; left empty when the fields do
  // not map one to one onto columns (the rows then go through the row values).
  void BuildPlan();
  // Reads the current row by the plan straight into the next record of FPlanBlock.
  bool ReadRow(const uint8_t* nullBitmap) override;
  void PutNull(const TKXFieldDesc& field, uint8_t* rec);
  // A value the record refuses is raised once the row is read to its end, so that the
  // stream stays in step: the first one is kept.
  void KeepPlanFailure() {
    if (!FPlanFailure) FPlanFailure = std::current_exception();
  }

  TTDSCommand* FTdsCommand = nullptr;
  bool FFetchStarted = false;
  bool FCursorFetch = false;
  std::vector<TTDSValue> FRowValues;
  std::vector<TColumnStep> FPlan;
  // Made as the fields that need them are first read; forgotten when fields are described.
  mutable std::vector<std::unique_ptr<TFetchConversion>> FConversions;
  // What FPlan was made for: the result's columns and the options its steps took.
  struct TPlanFor {
    const TTDSColumnInfo* Columns;
    size_t Count;
    bool TrimFixed, TrimVar, Braces;
    bool operator==(const TPlanFor&) const = default;
  };
  std::optional<TPlanFor> FPlanFor;
  // The block being filled, the row of it the next row goes to, and that row's record.
  TKXRecordBuffer::TBlock* FPlanBlock = nullptr;
  int FPlanRow = 0;
  uint8_t* FPlanRecord = nullptr;
  // The block's first row was read into the row values before the block existed.
  bool FFirstRowRead = true;
  // The first value of the row just read that its record refused.
  std::exception_ptr FPlanFailure;
  // A value that straddles a packet boundary, gathered.
  TBytes FStraddled;
};
