/*
 * Runs a bulk load as batched INSERT commands by supplying the base loader with SQL Server's
 * command, record set and transaction objects. Prepare refuses other providers before the base
 * class starts. Around the rows, BeforeLoad and AfterLoad switch IDENTITY_INSERT and share
 * FIdentityInsertSent, so the closing OFF is sent when an opening statement was. FKeepIdentity
 * steers both that switch and whether identity columns are left out of the INSERT, so it has to be
 * set before the load is prepared.
 */
#include "sqlserver/Tds7Loader.h"

#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7Transaction.h"
#include "tds/TdsConsts.h"

TMSSQLConnection& TTDS7Loader::Connection() const {
  auto* c = dynamic_cast<TMSSQLConnection*>(GetConnection());
  if (!c) throw Exception(u"Connection is not defined");
  return *c;
}

void TTDS7Loader::Prepare(int rows) {
  const TMSProvider provider = Connection().Provider();
  if (provider != prDirect && provider != prAuto) throw Exception(u"Only Direct supported");
  TTDSLoader::Prepare(rows);
}

void TTDS7Loader::FillColumn(TKXLoaderColumn& column, const TKXFieldDesc& field) {
  // The test keeps the high bit of the subtype as the wide flag; columns of another class go
  // straight to the base description.
  if (auto* ms = dynamic_cast<TMSLoaderColumn*>(&column)) ms->IsWide = field.SubDataType & 0x8000;
  TTDSLoader::FillColumn(column, field);
}

bool TTDS7Loader::SetProp(int prop, const Variant& value) {
  // The batch size is held by the base class, so it goes through its accessor and not through the
  // list below.
  if (prop == prRowsPerBatch) {
    SetRowsPerBatch(value.AsInteger());
    return true;
  }
  bool known = false;
  // Assigns the field whose id matches, reading the value as a boolean or an integer by the
  // field's own type. Ids that match nothing fall through to the base class.
  auto set = [&](int id, auto& field) {
    if (id != prop) return;
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, bool>)
      field = value.AsBoolean();
    else
      field = value.AsInteger();
    known = true;
  };
  set(prKeepIdentity, FKeepIdentity);
  set(prKeepNulls, FKeepNulls);
  set(prKilobytesPerBatch, FKilobytesPerBatch);
  set(prLockTable, FLockTable);
  set(prCheckConstraints, FCheckConstraints);
  set(prFireTrigger, FFireTrigger);
  return known || TTDSLoader::SetProp(prop, value);
}

bool TTDS7Loader::GetProp(int prop, Variant& value) const {
  if (prop == prRowsPerBatch) {
    value = Variant(int32_t(RowsPerBatch()));
    return true;
  }
  bool known = false;
  auto get = [&](int id, const auto& field) {
    if (id != prop) return;
    value = Variant(field);
    known = true;
  };
  get(prKeepIdentity, FKeepIdentity);
  get(prKeepNulls, FKeepNulls);
  get(prKilobytesPerBatch, FKilobytesPerBatch);
  get(prLockTable, FLockTable);
  get(prCheckConstraints, FCheckConstraints);
  get(prFireTrigger, FFireTrigger);
  return known || TTDSLoader::GetProp(prop, value);
}

std::unique_ptr<TTDSCommand> TTDS7Loader::CreateLoadCommand() { return std::make_unique<TTDS7Command>(); }

std::unique_ptr<TSqlRecordSet> TTDS7Loader::CreateFieldSource() { return std::make_unique<TTDS7RecordSet>(); }

std::unique_ptr<TKXTransaction> TTDS7Loader::CreateLoadTransaction() { return std::make_unique<TTDS7Transaction>(); }

bool TTDS7Loader::MarkOmittedParam(const TKXFieldDesc& field, TKXParam&) {
  const auto* sql = dynamic_cast<const TSqlFieldDesc*>(&field);
  return (field.IsAutoIncrement && !FKeepIdentity) || (SkipReadOnlyFieldDescs && field.ReadOnly) ||
         (sql && sql->IsTimestamp);
}

void TTDS7Loader::SendIdentityInsert(bool on) {
  TMSSQLConnection& c = Connection();
  // The statement needs the connection's protocol to itself; a pending response is reported as
  // busy instead of being mixed with it.
  if (!c.Connector() || !c.Connector()->Protocol().IsFree()) throw Exception(SConnectionIsBusy);
  c.ExecuteSQL(u"SET IDENTITY_INSERT " + FullTableName() + (on ? u" ON" : u" OFF"));
}

void TTDS7Loader::BeforeLoad() {
  bool identity = false;
  for (int i = 0; i < FieldSource()->Data().Fields().Count(); ++i)
    identity = identity || FieldSource()->Data().Fields().Items(i)->IsAutoIncrement;
  if (!identity) return;
  RTL_ASSERT(!FIdentityInsertSent, u"Tds7Loader");
  // Sent for a table with an identity column in either case: ON when values are kept, else OFF.
  SendIdentityInsert(FKeepIdentity);
  FIdentityInsertSent = true;
}

void TTDS7Loader::AfterLoad() {
  if (!FIdentityInsertSent) return;
  // Cleared before sending, so a failing OFF is not repeated by a second call.
  FIdentityInsertSent = false;
  SendIdentityInsert(false);
}
