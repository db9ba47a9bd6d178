// The SQL Server command component and its parameters (part of the MSAccess module):
// TMSSQL runs statements, batches and procedure calls over a TTDS7Command; TMSParam
// adds the SQL Server size rules of character and binary parameters, table-valued
// parameters and the CLR user-defined type; TMSParams is their collection, found by
// name with or without a leading "@".
#pragma once

#include <cstdint>

#include "base/YKSQL.h"
#include "rtl/RtlStreams.h"
#include "sqlserver/MSAccess.h"

class TTDS7Command;

// The field types whose parameters carry a size.
bool IsFieldTypeWithSize(TFieldType type);

class TMSParam : public TYKParam {
 public:
  // Bound from the start.
  TMSParam();
  TMSParam(const String& name, TFieldType dataType, TParamType paramType);

  bool IsSharedObjectDataType(TFieldType type) const override;
  bool IsBlobDataType(TFieldType type) const override;
  // ftUDT also sets the sub data type 101 (CLR user-defined type).
  void SetDataType(TFieldType value) override;
  // 0 unless the type carries a size and the parameter holds a single value; a size
  // below 1 is taken from the value (the elements of a byte array, else its text).
  int Size() const override;
  // Ignored for a type that carries no size.
  void SetSize(int value) override;
  // A sized type keeps its type: the text goes in as ANSI text with
  // ParamStringAsAnsiString, else as given.
  void SetAsString(const String& value) override;
  void SetAsWideString(const String& value) override;
  // The base setter; a sized type's size grows to a longer text; Bound.
  void SetValue(const Variant& value) override;
  // ftDataSet: whether the table object has rows to send.
  bool IsNull() const override;

  // The table of a table-valued parameter: a parameter of type ftUnknown becomes
  // ftDataSet first; nullptr for another type.
  TMSSQLTableObject* AsTable();
  void SetAsTable(TMSSQLTableObject* table);

 protected:
  // Blobs for ftBlob, ftMemo, ftWideMemo (Unicode), ftXML and ftUDT; a table object
  // for ftDataSet.
  TSharedObject* CreateObject() const override;
};

class TMSParams : public TYKParams {
 public:
  using TYKParams::TYKParams;

  TMSParam* Items(int index) const { return static_cast<TMSParam*>(TParams::Items(index)); }
  TMSParam* operator[](int index) const { return Items(index); }
  TMSParam* FindParam(const String& name) const override;
  TMSParam* ParamByName(const String& name) const override;

 protected:
  std::unique_ptr<TParam> CreateItem() const override { return std::make_unique<TMSParam>(); }
  bool IsItemClass(const TParam& param) const override { return dynamic_cast<const TMSParam*>(&param); }
};

enum TMSOutputEncoding : uint8_t { oeANSI, oeUTF8, oeUnicode };

class TMSSQL : public TCustomYKSQL {
  RTL_PUBLISHED(TMSSQL)
 public:
  explicit TMSSQL(TComponent* owner = nullptr);

  TCustomMSConnection* Connection() const { return dynamic_cast<TCustomMSConnection*>(TCustomYKSQL::Connection()); }
  void SetConnection(TCustomMSConnection* c) { TCustomYKSQL::SetConnection(c); }
  TMSParams& Params() const { return static_cast<TMSParams&>(TCustomYKSQL::Params()); }
  void SetParams(const TMSParams& v) { Params().Assign(&v); }
  TMSParam* FindParam(const String& name) const { return Params().FindParam(name); }
  TMSParam* ParamByName(const String& name) const { return Params().ParamByName(name); }

  bool DescribeParams() const { return FDescribeParams; }
  void SetDescribeParams(bool v);
  // Seconds; 0 waits without limit.
  int32_t CommandTimeout() const { return FCommandTimeout; }
  void SetCommandTimeout(int32_t v);
  // Statements are not prepared on their own here.
  bool PermitPrepare() const { return false; }
  void SetPermitPrepare(bool) {}

  TTDS7Command* MSCommand() const { return FCommand; }

  // The parameter named "Result", made input-output and (untyped) an integer.
  TMSParam* FindResultParam() override;
  // Refused while a non-blocking execute of this component runs.
  void Execute(int iters, int offset) override;
  using TCustomYKSQL::Execute;

  // SQL text that calls the stored procedure with the component's parameters ("EXEC
  // :Result = name :a, :b"); the call then goes to the server as a procedure call.
  // Without parameters the server would have to describe them, which is refused.
  String CreateProcCall(const String& name);

  // The rows of a FOR XML query into a stream, or as text. The provider command has no
  // output stream: these fail with its error, once, before anything is sent.
  void ExecuteForXML(TStream& stream, TMSOutputEncoding encoding);
  String ExecuteForXML();
  String ExecuteForXMLWide();

 protected:
  std::unique_ptr<TYKParams> CreateParamsObject() override { return std::make_unique<TMSParams>(this); }
  // The base, or a TTDS7Command when there is no connection.
  void CreateICommand() override;
  // Pushes CommandTimeout, NonBlocking and DescribeParams to a new command.
  void SetICommand(std::unique_ptr<TKXCommand> command) override;
  void InternalExecute(int iters, int offset) override;
  // The base copy, then CommandTimeout, DescribeParams, the parameters, NonBlocking
  // and the execute events.
  void AssignTo(TPersistent* dest) const override;

 private:
  bool FDescribeParams = false;
  int32_t FCommandTimeout = 0;
  TTDS7Command* FCommand = nullptr;  // the attached command, typed
  String FProcName, FProcText;       // the procedure of CreateProcCall and the text it gave
};
