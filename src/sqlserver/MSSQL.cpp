/*
 * Runs SQL text and stored procedures through a TTDS7Command while the component keeps the
 * parameters and settings. Setters store a value and forward it if a command exists; SetICommand
 * replays the stored values into a new one. CreateProcCall remembers the procedure name and
 * generated text, and InternalExecute compares the current text with it to choose between a
 * procedure call and plain SQL. ExecuteForXML lends the command a stream for one execution.
 * FCommand is a typed, non-owning pointer to the command that the base class owns.
 */
#include "sqlserver/MSSQL.h"

#include "base/YKMemDataSet.h"
#include "rtl/RtlScopeGuard.h"

#include "sqlserver/MSParser.h"
#include "sqlserver/Tds7Classes.h"
#include "tds/SqlClasses.h"

namespace {

const String SAsyncExecuting = u"Operation cannot be performed while executing asynchronously";
constexpr int kCLRTypeSubType = 101;

// The length a sized parameter's value needs: the elements of a byte array, else the
// characters of its text.
int ValueLength(const Variant& value) {
  // Dereferenced first, so a by-reference variant is measured by its target. Three bytes give 3;
  // the integer 1234 gives 4, the length of its text.
  const Variant& v = value.Deref();
  if (v.VarType() == (varArray | varByte)) return static_cast<int>(VariantToBytes(v).size());
  return static_cast<int>(v.AsString().size());
}

}  // namespace

bool IsFieldTypeWithSize(TFieldType type) {
  return type == ftString || type == ftBytes || type == ftVarBytes || type == ftFixedChar || type == ftWideString;
}

// ---------------------------------------------------------------- parameter

TMSParam::TMSParam() { SetBound(true); }

TMSParam::TMSParam(const String& name, TFieldType dataType, TParamType paramType) : TMSParam() {
  SetName(name);
  SetParamType(paramType);
  SetDataType(dataType);
}

bool TMSParam::IsSharedObjectDataType(TFieldType type) const {
  return TYKParam::IsSharedObjectDataType(type) || type == ftDataSet || type == ftUDT;
}

bool TMSParam::IsBlobDataType(TFieldType type) const { return TYKParam::IsBlobDataType(type) || type == ftUDT; }

void TMSParam::SetDataType(TFieldType value) {
  TYKParam::SetDataType(value);
  // Follows the base call so that this subtype is the one that remains for a UDT.
  if (value == ftUDT) SetSubDataType(kCLRTypeSubType);
}

int TMSParam::Size() const {
  // A parameter holding several values reports 0, as no single length describes it.
  if (!IsFieldTypeWithSize(DataType()) || ValueCount() > 1) return 0;
  const int size = TYKParam::Size();
  if (size >= 1) return size;
  const Variant v = Value();
  // Without an explicit size the value decides: "abc" gives 3, while a null or empty variant
  // returns the stored size.
  return v.IsNull() || v.IsEmpty() ? size : ValueLength(v);
}

void TMSParam::SetSize(int value) {
  if (IsFieldTypeWithSize(DataType())) TYKParam::SetSize(value);
}

void TMSParam::SetAsString(const String& value) {
  if (!IsFieldTypeWithSize(DataType())) return TYKParam::SetAsString(value);
  // The data type is left alone here, so an ftFixedChar parameter stays one; the global switch
  // only selects ANSI or wide storage of the value.
  SetValue(ParamStringAsAnsiString ? Variant(UnicodeToAnsi(value)) : Variant(value));
}

void TMSParam::SetAsWideString(const String& value) {
  // The type is set before the value because SetValue consults it when adjusting the size.
  SetDataType(ftWideString);
  SetValue(Variant(value));
}

void TMSParam::SetValue(const Variant& value) {
  TYKParam::SetValue(value);
  if (IsFieldTypeWithSize(DataType()) && !value.IsNull() && !value.IsEmpty()) {
    const int length = ValueLength(value);
    // An explicit size only grows: with size 10, a 12-character value raises it to 12 and a
    // 4-character one leaves 10. A size of 0 stays 0, so Size() keeps measuring the value.
    if (TYKParam::Size() > 0 && length > TYKParam::Size()) TYKParam::SetSize(length);
  }
  SetBound(true);
}

bool TMSParam::IsNull() const {
  if (DataType() != ftDataSet) return TYKParam::IsNull();
  const auto* table = dynamic_cast<const TMSSQLTableObject*>(ParamObject());
  // A table parameter with no table object counts as null.
  return !table || table->GetIsNull();
}

TSharedObject* TMSParam::CreateObject() const {
  const TFieldType t = DataType();
  // The constructor flag is true for ftWideMemo alone among these types. Types that need no object
  // get nullptr below.
  if (t == ftBlob || t == ftMemo || t == ftWideMemo || t == ftXML || t == ftUDT) return new TCompressedBlob(t == ftWideMemo);
  if (t != ftDataSet) return nullptr;
  auto* table = new TMSSQLTableObject();
  table->TableTypeName = TableTypeName();
  return table;
}

TMSSQLTableObject* TMSParam::AsTable() {
  // Asking an untyped parameter for its table turns it into a table parameter; one of another type
  // is left unchanged and gives nullptr.
  if (DataType() == ftUnknown) SetDataType(ftDataSet);
  return DataType() == ftDataSet ? dynamic_cast<TMSSQLTableObject*>(ParamObject()) : nullptr;
}

void TMSParam::SetAsTable(TMSSQLTableObject* table) {
  SetDataType(ftDataSet);
  SetParamObject(table);
}

TMSParam* TMSParams::FindParam(const String& name) const {
  // Both lookups convert the name the same way, so they accept the same spellings.
  return static_cast<TMSParam*>(TYKParams::FindParam(GetParamNameWODog(name)));
}

TMSParam* TMSParams::ParamByName(const String& name) const {
  return static_cast<TMSParam*>(TYKParams::ParamByName(GetParamNameWODog(name)));
}

// ---------------------------------------------------------------- command component

TMSSQL::TMSSQL(TComponent* owner) : TCustomYKSQL(owner) {
  InitParams();
  Macros().SetParserClass(CreateParser<TMSParser>);
}

void TMSSQL::SetDescribeParams(bool v) {
  FDescribeParams = v;
  if (FCommand) FCommand->SetProp(prUseDescribeParams, Variant(v));
}

void TMSSQL::SetCommandTimeout(int32_t v) {
  FCommandTimeout = v;
  if (FCommand) FCommand->SetProp(prCommandTimeout, Variant(v));
}

void TMSSQL::SetCompressBlobMode(int v) {
  FCompressBlobMode = v;
  if (FCommand) FCommand->SetProp(prCompressBlobMode, Variant(v));
}

void TMSSQL::CreateICommand() {
  TCustomYKSQL::CreateICommand();
  // Creates a command only if the base step left none, so an existing command is not replaced
  // here.
  if (!ICommand()) SetICommand(std::make_unique<TTDS7Command>());
}

void TMSSQL::SetICommand(std::unique_ptr<TKXCommand> command) {
  // The typed pointer is taken before ownership moves to the base class in the last line. Null is
  // accepted and clears FCommand; a command of another class fails the assertion.
  FCommand = dynamic_cast<TTDS7Command*>(command.get());
  RTL_ASSERT(FCommand || !command, u"MSSQL");
  if (FCommand) {
    FCommand->SetProp(prCommandTimeout, Variant(FCommandTimeout));
    FCommand->SetProp(prUseDescribeParams, Variant(FDescribeParams));
    FCommand->SetProp(prCompressBlobMode, Variant(FCompressBlobMode));
  }
  TCustomYKSQL::SetICommand(std::move(command));
}

TMSParam* TMSSQL::FindResultParam() {
  auto* p = static_cast<TMSParam*>(TCustomYKSQL::FindResultParam());
  // A T-SQL procedure's return value is an integer, which makes that the natural type for an
  // untyped result parameter.
  if (p && p->DataType() == ftUnknown) p->SetDataType(ftInteger);
  return p;
}

void TMSSQL::Execute(int iters, int offset) {
  // Checked before the base call, so a second non-blocking call raises an error without disturbing
  // the running one.
  if (NonBlocking() && Executing()) DatabaseError(SAsyncExecuting);
  TCustomYKSQL::Execute(iters, offset);
}

void TMSSQL::InternalExecute(int iters, int offset) {
  // The text CreateProcCall gave, unchanged since, goes as a procedure call.
  if (!FProcName.empty() && Trim(SQL().Text()) == FProcText)
    FCommand->CreateProcCall(FProcName, false);
  else
    FCommand->SetProp(prIsStoredProc, Variant(false));
  TCustomYKSQL::InternalExecute(iters, offset);
}

String TMSSQL::CreateProcCall(const String& name) {
  TCustomYKConnection* c = UsedConnection();
  if (!c) DatabaseError(u"Connection is not defined");
  TInternalConnection hold(*c);
  CreateICommand();
  FCommand->SetConnection(c->IConnection());
  WriteParams(false);
  // The server is asked only when the component has no parameters; existing ones keep their types
  // and sizes.
  const bool describe = Params().Count() == 0;
  const String text = FCommand->CreateProcCall(name, describe);
  // Must precede the loop: when describe is true the parameter list was empty, and the loop only
  // updates parameters it finds by name.
  SQL().SetText(text);
  // The parameters the server described become the component's, typed as it told.
  if (describe)
    for (const auto& d : FCommand->Params()) {
      TMSParam* p = Params().FindParam(d->Name);
      if (!p) continue;
      p->SetParamType(static_cast<TParamType>(d->Direction));
      p->SetDataType(DataTypeToFieldType(d->DataType));
      // Comes after the data type, because SetSize ignores the value unless the type has a size.
      p->SetSize(d->Size);
      p->SetPrecision(d->Precision);
      p->SetNumericScale(d->Scale);
    }
  FProcName = name;
  // Trimmed like the text in InternalExecute, so surrounding blanks or line ends do not turn the
  // call into plain SQL.
  FProcText = Trim(SQL().Text());
  return text;
}

void TMSSQL::ExecuteForXML(TStream& stream, TMSOutputEncoding encoding) {
  CreateICommand();
  // The provider refuses the stream here; nothing has been sent then.
  FCommand->SetProp(TTDS7Command::prOutputStream, Variant(static_cast<int64_t>(reinterpret_cast<intptr_t>(&stream))));
  // The command outlives this call, so it must not keep a pointer to the caller's stream.
  const auto clear = [this] { FCommand->SetProp(TTDS7Command::prOutputStream, Variant(int64_t{0})); };
  {
    // Covers an exception from the encoding or the execution; the call after the block handles
    // success.
    const auto failed = ScopeFail(clear);
    FCommand->SetProp(propOutputEncoding, Variant(int(encoding)));
    Execute();
  }
  clear();
}

String TMSSQL::ExecuteForXML() {
  TStringStream s;
  ExecuteForXML(s, oeANSI);
  return s.DataString();
}

String TMSSQL::ExecuteForXMLWide() {
  TMemoryStream m;
  ExecuteForXML(m, oeUnicode);
  // Two bytes make one character, so an odd last byte is dropped.
  String out(static_cast<size_t>(m.Size() / 2), u'\0');
  // The low byte comes first: bytes 34 12 (hex) become 0x1234.
  for (size_t i = 0; i < out.size(); ++i) out[i] = char16_t(m.Memory()[2 * i] | m.Memory()[2 * i + 1] << 8);
  return out;
}

void TMSSQL::AssignTo(TPersistent* dest) const {
  TCustomYKSQL::AssignTo(dest);
  auto* d = dynamic_cast<TMSSQL*>(dest);
  if (!d) return;
  // Setters are used so that a command the destination already has receives the values too.
  d->SetCommandTimeout(FCommandTimeout);
  d->SetDescribeParams(FDescribeParams);
  d->Params().Assign(&Params());
  d->SetNonBlocking(NonBlocking());
  d->BeforeExecute = BeforeExecute;
  d->AfterExecute = AfterExecute;
}

// ---------------------------------------------------------------- the connection's command

std::unique_ptr<TCustomYKSQL> TCustomMSConnection::CreateSQL() {
  auto sql = std::make_unique<TMSSQL>();
  // The new command has no owner component, so the design-time state is passed on by hand; the
  // caller owns the result.
  if (ComponentState() & csDesigning) sql->SetDesigning(true);
  sql->SetConnection(this);
  return sql;
}
