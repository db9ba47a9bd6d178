/*
 * Derives the command text of table and stored procedure components and converts the values of xml
 * fields. A table turns its name, order and master-detail links into a query, a stored procedure
 * turns its name and parameters into an EXEC call. Both keep the result in SQLText: setters empty
 * it, and PrepareSQL builds it again before an open, prepare or execute. PrepareSQL leaves a text
 * that is not blank alone, so a setter that changes an ingredient must drop the text or the old
 * statement stays in use.
 */
#include "sqlserver/MSTables.h"

#include "sqlserver/MSAccess.h"
#include "sqlserver/MSSQL.h"
#include "tds/SqlClasses.h"

namespace {

// The record-set id of the table a table component reads.

const String STableNameNotDefined = u"TableName must be defined";
const String SStoredProcNotDefined = u"StoredProcName must be defined";

bool Reading(const TComponent& c) { return c.ComponentState() & csReading; }

// A name that is to become a ":name" marker; a clear error otherwise.
const String& CheckedMarkerName(const String& name, const TComponent* component) {
  // The name is placed in the statement as it stands, so one that cannot be a marker stops the
  // build here.
  if (!IsValidMarkerName(name)) DatabaseError(Format(u"Invalid parameter name: '%s'", {name}), component);
  return name;
}

// "column = :marker", the pieces joined with " AND ", each column quoted as the dataset's
// generated statements quote names (QuoteNames).
String EqualityCondition(const std::vector<std::pair<String, String>>& columnsAndMarkers,
                         const TCustomMSDataSet& dataSet) {
  const TYKSQLGenerator& g = dataSet.DataSetService().SQLGenerator();
  String out;
  for (const auto& [column, marker] : columnsAndMarkers) {
    if (!out.empty()) out += u" AND ";
    // UnQuote comes first so a column given with quotes is not quoted twice. Quotes aside, the
    // pairs (CustId, Id) and (Region, Area) give "CustId = :Id AND Region = :Area".
    out += g.QuoteName(MSSQLInfo.UnQuote(column)) + u" = :" + CheckedMarkerName(marker, &dataSet);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- table

void TCustomMSTable::DropGeneratedSQL() {
  // While the component loads, the text is left alone, so setting the other properties does not
  // wipe a loaded statement.
  if (!(ComponentState() & csLoading)) SetSQLText(String());
}

void TCustomMSTable::SetTableName(const String& value) {
  // There is no test for an equal name: setting the same one again also closes the table and drops
  // its text.
  if (!Reading(*this)) Close();
  FTableName = MSSQLInfo.NormalizeName(Trim(value), false);
  SetSQLText(String());
  if (TKXRecordSet* rs = IRecordSet()) rs->SetProp(propTableName, FTableName);
}

void TCustomMSTable::SetOrderFields(const String& value) {
  const String v = Trim(value);
  if (v == FOrderFields) return;
  FOrderFields = v;
  // Read before the text is dropped, since that may close the dataset; a table that was open is
  // opened again in the new order.
  const bool wasActive = Active();
  DropGeneratedSQL();
  if (wasActive) Open();
}

void TCustomMSTable::SetMasterSource(TDataSource* source) {
  if (source == MasterSource()) return;
  TCustomMSDataSet::SetMasterSource(source);
  DropGeneratedSQL();
}
void TCustomMSTable::MasterDataSetChanged() {
  if (!(ComponentState() & csDestroying)) DropGeneratedSQL();
}
void TCustomMSTable::SetMasterFields(const String& value) {
  if (value == MasterFields()) return;
  TCustomMSDataSet::SetMasterFields(value);
  DropGeneratedSQL();
}
void TCustomMSTable::SetDetailFields(const String& value) {
  if (value == DetailFields()) return;
  TCustomMSDataSet::SetDetailFields(value);
  DropGeneratedSQL();
}

String TCustomMSTable::MasterCondition() const {
  // Without a master or with either list blank there is no condition, and the table is read
  // unfiltered.
  if (!MasterDataSet() || Trim(MasterFields()).empty() || Trim(DetailFields()).empty()) return String();
  const std::vector<String> masters = SplitList(MasterFields(), u';'), details = SplitList(DetailFields(), u';');
  if (masters.size() != details.size())
    DatabaseError(u"MasterFields and DetailFields must name the same number of fields", this);
  std::vector<std::pair<String, String>> pairs;
  // The detail field is the column and the master field the marker, so the parameters bear the
  // master's field names. PrepareSQL looks them up by those names.
  for (size_t i = 0; i < masters.size(); ++i) pairs.emplace_back(details[i], masters[i]);
  return EqualityCondition(pairs, *this);
}

String TCustomMSTable::TableSQL(const String& condition) {
  TYKSQLGenerator& g = DataSetService().SQLGenerator();
  const String ordered = g.GenerateTableSQL(FTableName, FOrderFields);
  if (condition.empty()) return ordered;
  const String bare = g.GenerateTableSQL(FTableName, String());
  // Relies on the ordered text beginning with the bare text: what follows bare.size() is the
  // ordering, and the condition goes between. With "SELECT * FROM T" (15 characters) and "SELECT *
  // FROM T ORDER BY Id", the condition lands after character 15 and " ORDER BY Id" follows it.
  return bare + u"\nWHERE " + condition + ordered.substr(bare.size());
}

void TCustomMSTable::PrepareSQL() {
  if (FTableName.empty()) DatabaseError(STableNameNotDefined, this);
  if (Trim(SQLText()).empty()) {
    CreateIRecordSet();
    SetSQLText(TableSQL(MasterCondition()));
  }
  // A closed master offers no field values to take a type from, so its markers are typed as
  // strings; names without a parameter are passed over.
  if (MasterDataSet() && !MasterFields().empty() && !DetailFields().empty() && !MasterDataSet()->Active())
    for (const String& name : SplitList(MasterFields(), u';'))
      if (TYKParam* p = FindParam(name)) p->SetDataType(ftString);
}

void TCustomMSTable::OpenCursor() {
  // The base works from SQLText, so the text has to be there before it is called; Prepare and
  // Execute follow the same order.
  PrepareSQL();
  TCustomMSDataSet::OpenCursor();
}

void TCustomMSTable::Prepare() {
  PrepareSQL();
  TCustomMSDataSet::Prepare();
}

void TCustomMSTable::Execute() {
  PrepareSQL();
  // With a base-table cursor the table is opened rather than its text executed.
  if (CursorType() == ctBaseTable)
    Open();
  else
    TCustomMSDataSet::Execute();
}

void TCustomMSTable::EmptyTable() {
  if (FTableName.empty()) DatabaseError(STableNameNotDefined, this);
  // Only the table name is passed on, so the master condition does not narrow what is emptied.
  TCustomMSDataSet::EmptyTable(FTableName);
}

void TCustomMSTable::PSSetCommandText(const String& text) {
  if (!text.empty()) SetTableName(text);
}

void TCustomMSTable::PSSetParams(const TParams& params) {
  // Equal counts keep the present text and only assign values. Otherwise the text is rebuilt with
  // one equality per parameter, its name serving as both column and marker: a master condition
  // "CustId = :Id" and a parameter Region give "CustId = :Id AND Region = :Region". An empty list
  // rebuilds the text without such a filter.
  if (params.Count() != Params().Count()) {
    std::vector<std::pair<String, String>> pairs;
    for (int i = 0; i < params.Count(); ++i) pairs.emplace_back(params.Items(i)->Name(), params.Items(i)->Name());
    const String condition = EqualityCondition(pairs, *this);  // checked before anything changes
    SetSQLText(String());
    if (FTableName.empty()) DatabaseError(STableNameNotDefined, this);
    String both = MasterCondition();
    if (!condition.empty()) both += (both.empty() ? String() : String(u" AND ")) + condition;
    SetSQLText(TableSQL(both));
  }
  for (int i = 0; i < params.Count(); ++i)
    if (TYKParam* own = FindParam(params.Items(i)->Name())) own->Assign(params.Items(i));
}

void TCustomMSTable::SetIRecordSet(std::unique_ptr<TKXRecordSet> recordSet) {
  TCustomMSDataSet::SetIRecordSet(std::move(recordSet));
  // A new record set knows nothing of the name that SetTableName gave the earlier one.
  if (TKXRecordSet* rs = IRecordSet()) rs->SetProp(propTableName, FTableName);
}

void TCustomMSTable::AssignTo(TPersistent* dest) const {
  TCustomMSDataSet::AssignTo(dest);
  auto* t = dynamic_cast<TCustomMSTable*>(dest);
  if (!t) return;
  t->SetOrderFields(FOrderFields);
  // SetTableName drops any text the base copied, so the destination builds its own from these
  // properties. It also closes a destination that SetOrderFields has just reopened.
  t->SetTableName(FTableName);
  t->SetMasterSource(MasterSource());
  t->SetMasterFields(MasterFields());
  t->SetDetailFields(DetailFields());
}

// ---------------------------------------------------------------- stored procedure

void TCustomMSStoredProc::SetStoredProcName(const String& value) {
  const String v = Trim(value);
  if (v == FStoredProcName) return;
  if (!Reading(*this)) SetSQLText(String());
  FStoredProcName = v;
  // With a live connection the call is built at once, which makes the parameters available before
  // the first execution; otherwise it waits for PrepareSQL.
  if (!Reading(*this) && Connection() && Connection()->Connected() && !v.empty()) PrepareSQL();
}

void TCustomMSStoredProc::PrepareSQL() {
  if (!Trim(SQLText()).empty()) return;
  if (FStoredProcName.empty()) DatabaseError(SStoredProcNotDefined, this);
  // The server is asked only when no parameters exist; those already defined are used as they are.
  SetSQLText(CreateProcCall(Params().Count() == 0));
}

void TCustomMSStoredProc::DescribeParams() {
  // The provider asks the catalog (in master for sp_ and xp_ names, in tempdb for #
  // procedures); the command component takes the parameters over, typed as described.
  TMSSQL described;
  described.SetConnection(Connection());
  described.CreateProcCall(FStoredProcName);
  // An empty list is taken to mean that the procedure does not exist.
  if (described.Params().Count() == 0) DatabaseError(Format(u"Stored procedure '%s' not found", {FStoredProcName}), this);
  Params().Assign(&described.Params());
}

String TCustomMSStoredProc::CreateProcCall(bool describe) {
  CheckConnection();
  if (describe) DescribeParams();
  String name = FStoredProcName, number;
  ParseProcName(name, number);
  // Quotes aside, procedure GetRows with number 2, a result parameter RETURN_VALUE, an input Id
  // and an output Total gives "EXEC :RETURN_VALUE = GetRows;2 :Id, :Total OUTPUT".
  String call = MSSQLInfo.NormalizeName(name, true) + (number.empty() ? String() : u";" + number), result, args;
  for (int i = 0; i < Params().Count(); ++i) {
    const TYKParam* p = Params()[i];
    const String marker = u":" + CheckedMarkerName(GetParamNameWODog(p->Name()), this);
    if (p->ParamType() == ptResult) {
      // The result stands before the procedure name and stays out of args, so the first real
      // argument still starts with a space and not a comma.
      result = marker + u" = ";
      continue;
    }
    // Arguments are passed by position, so Params must keep the order in which the procedure
    // declares them.
    args += (args.empty() ? u" " : u", ") + marker;
    if (p->ParamType() == ptOutput || p->ParamType() == ptInputOutput) args += u" OUTPUT";
  }
  return u"EXEC " + result + call + args;
}

void TCustomMSStoredProc::OpenCursor() {
  PrepareSQL();
  TCustomMSDataSet::OpenCursor();
}

void TCustomMSStoredProc::Prepare() {
  PrepareSQL();
  TCustomMSDataSet::Prepare();
}

void TCustomMSStoredProc::ExecProc() {
  if (!Prepared()) PrepareSQL();
  TCustomMSDataSet::Execute();
}

void TCustomMSStoredProc::PSSetCommandText(const String& text) {
  if (!text.empty()) SetStoredProcName(text);
}

void TCustomMSStoredProc::Loaded() {
  TCustomMSDataSet::Loaded();
  // SetStoredProcName builds nothing while the component is being read, so the call is made here,
  // unless a text was loaded.
  if (Connection() && Connection()->Connected() && !FStoredProcName.empty() && Trim(SQLText()).empty()) PrepareSQL();
}

void TCustomMSStoredProc::AssignTo(TPersistent* dest) const {
  TCustomMSDataSet::AssignTo(dest);
  auto* t = dynamic_cast<TCustomMSStoredProc*>(dest);
  if (!t) return;
  if (!Connection() || !Connection()->Connected()) {
    // The field is set directly because the setter would empty the destination's text, and nothing
    // could be described without a connection.
    t->FStoredProcName = FStoredProcName;
    return;
  }
  t->SetStoredProcName(FStoredProcName);
  auto& self = const_cast<TCustomMSStoredProc&>(*this);
  for (int i = 0; i < self.Params().Count(); ++i) {
    const TYKParam* p = self.Params()[i];
    // The setter may have described the parameters anew; a value is carried over only where name
    // and data type both agree.
    if (TYKParam* q = t->FindParam(p->Name()); q && q->DataType() == p->DataType()) q->Assign(p);
  }
}

// ---------------------------------------------------------------- XML field

TMSXMLField::TMSXMLField() { SetDataType(ftXML); }

// Null and an empty document both give an empty string; IsNull tells them apart.
String TMSXMLField::XML() const { return IsNull() ? String() : Value().AsString(); }

void TMSXMLField::SetSchemaCollection(const String& name, const String& catalogName, const String& schemaName) {
  FSchemaCollection = {name, catalogName, schemaName};
  // Any one of the three parts is enough to make the field typed.
  FTyped = !name.empty() || !catalogName.empty() || !schemaName.empty();
}

// The argument is ignored: a BlobType read from a form cannot turn the field into another type.
void TMSXMLField::SetBlobType(TFieldType) { SetDataType(ftXML); }

Variant TMSXMLField::ConvertValue(const Variant& value) const {
  // A document given as bytes is UTF-8 text.
  const Variant& v = value.Deref();
  if (!v.IsArray()) return Variant(v.AsString());
  const TBytes b = VariantToBytes(v);
  // Decoded rather than widened byte by byte: the two bytes C3 A9 become the single character é.
  return Variant(Utf8ToString(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
}

// Shows a placeholder, lower case for null and upper case for a value; the document itself comes
// from XML.
void TMSXMLField::GetText(String& text, bool) const { text = IsNull() ? u"(xml)" : u"(XML)"; }

// ---------------------------------------------------------------- utilities

String TMSAccessUtils::GetCommandSQL(const TCustomMSDataSet& dataSet) {
  const TKXRecordSet* rs = dataSet.IRecordSet();
  const TKXCommand* c = rs ? rs->GetCommand() : nullptr;
  // The text held by the provider command, not the component's SQLText; empty while there is no
  // record set or command.
  return c ? c->SQL() : String();
}

bool IsLargeDataTypeUsed(const TField& field) { return dynamic_cast<const TBlobField*>(&field) != nullptr; }

RTL_DEFINE_CLASS(TMSXMLField, TField,
                 [](TComponent* owner) {
                   auto* field = new TMSXMLField();
                   // An owner takes the field over; without one it belongs to the caller.
                   if (owner) owner->InsertComponent(field);
                   return field;
                 },
                 EnumProp(u"BlobType", TFieldTypeInfo(), &Self::BlobType, &Self::SetBlobType, ftBlob))
