// The published faces of the connection component and its options, their value
// names, and what their form files carry besides the published properties.
#include "rtl/RtlFiler.h"
#include "sqlserver/MSAccess.h"
#include "sqlserver/MSChangeNotification.h"
#include "sqlserver/MSDataSet.h"
#include "sqlserver/MSTables.h"

// A local static is built on the first call, so a caller that runs during the start-up of another
// source file still gets a finished object. The names have to stay in step with the enumerators:
// code such as ReadEnumIdent's callers turns a name into a number and casts that number to the
// enum.
const TEnumInfo& TMSProviderInfo() {
  static const TEnumInfo info(u"TMSProvider", {u"prAuto", u"prSQL", u"prNativeClient", u"prCompact", u"prDirect", u"prMSOLEDB"});
  return info;
}

// The published LockMode of TCustomMSDataSet uses these names, with lmNone as its declared
// default. Renaming an entry changes the text a form file has to carry for the value.
const TEnumInfo& TLockModeInfo() {
  static const TEnumInfo info(u"TLockMode", {u"lmNone", u"lmPessimistic", u"lmOptimistic"});
  return info;
}

// RefreshOptions is published through SetProp, so these are the names of set members and a
// property value may combine several of them or hold none.
const TEnumInfo& TRefreshOptionInfo() {
  static const TEnumInfo info(u"TRefreshOption", {u"roAfterInsert", u"roAfterUpdate", u"roBeforeEdit"});
  return info;
}

// The names go with CheckMode in MasterProps, which reaches the query and the table but not the
// stored procedure.
const TEnumInfo& TCheckModeInfo() {
  static const TEnumInfo info(u"TCheckMode", {u"cmNone", u"cmException", u"cmRefresh"});
  return info;
}

// Only TMSConnection publishes Authentication with these names; TCustomMSConnection leaves it out.
// The declared default is auServer, the second name and not the first.
const TEnumInfo& TMSAuthenticationInfo() {
  static const TEnumInfo info(u"TMSAuthentication", {u"auWindows", u"auServer"});
  return info;
}

// Two readers share this table: the property that the propNativeClientVersion row names, and the
// extra name handled in TMSConnectionOptions::DefineProperties. A value added here is accepted by
// both.
const TEnumInfo& TNativeClientVersionInfo() {
  static const TEnumInfo info(u"TNativeClientVersion", {u"ncAuto", u"nc2005", u"nc2008", u"nc2012"});
  return info;
}

// The names serve propApplicationIntent, whose default comes from the option's row as an integer.
// Reordering the list without the enum and that row would change which name the default stands
// for.
const TEnumInfo& TApplicationIntentInfo() {
  static const TEnumInfo info(u"TApplicationIntent", {u"aiReadWrite", u"aiReadOnly"});
  return info;
}

// CompactVersion is no entry in the property lists below. DefineProperties uses this table both
// ways, ValueName when writing and ValueOf when reading, so a name written by one is understood by
// the other.
const TEnumInfo& TCompactVersionInfo() {
  static const TEnumInfo info(u"TCompactVersion", {u"cvAuto", u"cv30", u"cv35", u"cv40"});
  return info;
}

namespace {

// This table and the next have internal linkage because the class definitions in this file are
// what use them; the ones above can be reached from other files.
const TEnumInfo& IPVersionInfo() {
  static const TEnumInfo info(u"TIPVersion", {u"ivIPv4", u"ivIPv6", u"ivIPBoth"});
  return info;
}

// NumericType appears in the property list for reading and setting, but its predicate returns
// false, so these names do not reach a form file through it.
const TEnumInfo& NumericTypeInfo() {
  static const TEnumInfo info(u"TYKNumericType", {u"ntFloat", u"ntBCD", u"ntFmtBCD"});
  return info;
}

// The published property of a connection option, its name and default from its row.
template <class C, class S>
TPropInfo OptionProp(int id, bool (C::*get)() const, S set) {
  // The getter's return type picks the overload: bool here, int32_t and String below, while an
  // enum is told apart by its extra info argument. The setter has a type parameter of its own
  // because a pointer to an inherited member has the type of the class that declares it, so getter
  // and setter need not share a class.
  const TMSConnectionOption& o = MSConnectionOption(id);
  return BoolProp(o.Name, get, set, o.Default.AsBoolean());
}
template <class C, class S>
TPropInfo OptionProp(int id, int32_t (C::*get)() const, S set) {
  // The row's default is read as an integer here and as a boolean in the overload above, so the
  // type held in the row has to suit the getter's type.
  const TMSConnectionOption& o = MSConnectionOption(id);
  return IntProp(o.Name, get, set, o.Default.AsInteger());
}
// No default is passed on for a string option; only the name comes from the row. A default placed
// in that row has no effect on the published property.
template <class C, class S>
TPropInfo OptionProp(int id, const String& (C::*get)() const, S set) {
  return StrProp(MSConnectionOption(id).Name, get, set);
}
// V is deduced from the getter, so one template serves every enum option. The compiler cannot
// check that info belongs to V, so a wrong pairing would compile and publish the wrong names.
template <class C, class V, class S>
TPropInfo OptionProp(int id, const TEnumInfo& info, V (C::*get)() const, S set) {
  // The default of an enum option is kept in its row as a number, and EnumProp receives it in that
  // form together with the table of names.
  const TMSConnectionOption& o = MSConnectionOption(id);
  return EnumProp(o.Name, info, get, set, o.Default.AsInteger());
}

// An identifier of Info read from a form file; EReadError for any other value.
int ReadEnumIdent(TReader& reader, const TEnumInfo& info) {
  // ValueOf gives a negative number for an unknown name. It has to be tested here, before the
  // callers cast the result to an enum and hand it to a setter.
  int v = info.ValueOf(reader.ReadIdent());
  if (v < 0) throw EReadError(u"Invalid property value");
  return v;
}

}  // namespace

// The inherited entries are defined first, then the two that the property list cannot express: one
// written only under a condition, and one that is read but not written.
void TMSConnectionOptions::DefineProperties(TFiler& filer) {
  TCustomMSConnectionOptions::DefineProperties(filer);
  // The last argument decides only whether the entry is written. With prCompact as provider the
  // version is saved; with prSQL it is left out, yet a file that holds it is still read whatever
  // the provider is at that moment.
  filer.DefineProperty(
      u"CompactVersion",
      [this](TReader& r) { SetCompactVersion(static_cast<TCompactVersion>(ReadEnumIdent(r, TCompactVersionInfo()))); },
      [this](TWriter& w) { w.WriteIdent(TCompactVersionInfo().ValueName(CompactVersion())); }, Provider() == prCompact);
  // The name has to stay spelled exactly as it is, since it is matched against the text in form
  // files. With no writer and a false last argument it is accepted on reading only; the value is
  // saved through the published property of the option row instead.
  filer.DefineProperty(
      u"NativeClientVerison",
      [this](TReader& r) {
        // Reading goes through the same setter as the published property. If a file held both
        // entries, the one read later would decide.
        SetNativeClientVersion(static_cast<TNativeClientVersion>(ReadEnumIdent(r, TNativeClientVersionInfo())));
      },
      nullptr, false);
}

// Where nullptr stands in the third place, as here, no creating function is registered; classes
// such as TMSConnection and TMSQuery pass a lambda that builds one for a given owner. Each
// definition adds only its own properties to those of the base named second, so a property needed
// by both option classes belongs in this list.
RTL_DEFINE_CLASS(TCustomMSConnectionOptions, TYKConnectionOptions, nullptr,
                 OptionProp(propQuotedIdentifier, &Self::QuotedIdentifier, &Self::SetQuotedIdentifier),
                 OptionProp(propEncrypt, &Self::Encrypt, &Self::SetEncrypt),
                 OptionProp(propProvider, TMSProviderInfo(), &Self::Provider, &Self::SetProvider),
                 OptionProp(propIPVersion, IPVersionInfo(), &Self::IPVersion, &Self::SetIPVersion),
                 OptionProp(propNativeClientVersion, TNativeClientVersionInfo(), &Self::NativeClientVersion,
                            &Self::SetNativeClientVersion),
                 OptionProp(propDefaultLockTimeout, &Self::DefaultLockTimeout, &Self::SetDefaultLockTimeout),
                 OptionProp(propWideMemos, &Self::UseWideMemos, &Self::SetUseWideMemos),
                 OptionProp(propForceCreateDatabase, &Self::ForceCreateDatabase, &Self::SetForceCreateDatabase),
                 // Stored as EnableBCD and EnableFMTBCD.
                 StoredWhen(EnumProp(u"NumericType", NumericTypeInfo(), &Self::NumericType, &Self::SetNumericType, ntFloat),
                            [](const TObject*) { return false; }))

RTL_DEFINE_CLASS(TMSConnectionOptions, TCustomMSConnectionOptions, nullptr,
                 OptionProp(propLanguage, &Self::Language, &Self::SetLanguage),
                 OptionProp(propPersistSecurityInfo, &Self::PersistSecurityInfo, &Self::SetPersistSecurityInfo),
                 OptionProp(propAutoTranslate, &Self::AutoTranslate, &Self::SetAutoTranslate),
                 OptionProp(propNetworkLibrary, &Self::NetworkLibrary, &Self::SetNetworkLibrary),
                 OptionProp(propApplicationName, &Self::ApplicationName, &Self::SetApplicationName),
                 OptionProp(propWorkstationID, &Self::WorkstationID, &Self::SetWorkstationID),
                 OptionProp(propPacketSize, &Self::PacketSize, &Self::SetPacketSize),
                 OptionProp(propInitialFileName, &Self::InitialFileName, &Self::SetInitialFileName),
                 OptionProp(propMultipleActiveResultSets, &Self::MultipleActiveResultSets,
                            &Self::SetMultipleActiveResultSets),
                 OptionProp(propFailoverPartner, &Self::FailoverPartner, &Self::SetFailoverPartner),
                 OptionProp(propTrustServerCertificate, &Self::TrustServerCertificate,
                            &Self::SetTrustServerCertificate),
                 OptionProp(propApplicationIntent, TApplicationIntentInfo(), &Self::ApplicationIntent,
                            &Self::SetApplicationIntent),
                 OptionProp(propMultipleConnections, &Self::MultipleConnections, &Self::SetMultipleConnections),
                 OptionProp(propMultiSubnetFailover, &Self::MultiSubnetFailover, &Self::SetMultiSubnetFailover))

RTL_DEFINE_CLASS(TCustomMSConnection, TCustomYKConnection,
                 [](TComponent* owner) { return new TCustomMSConnection(owner); },
                 StrProp(u"Database", &Self::Database, &Self::SetDatabase),
                 ObjectProp(u"Options", &Self::Options),
                 StoredWhen(ObjectProp(u"DataTypeMap", &Self::DataTypeMap), [](const TObject*) { return false; }))

RTL_DEFINE_CLASS(TMSConnection, TCustomMSConnection, [](TComponent* owner) { return new TMSConnection(owner); },
                 EnumProp(u"Authentication", TMSAuthenticationInfo(), &Self::Authentication, &Self::SetAuthentication,
                          auServer),
                 IntProp(u"Port", &Self::Port, &Self::SetPort, 1433),
                 IntProp(u"ConnectionTimeout", &Self::ConnectionTimeout, &Self::SetConnectionTimeout, 15),
                 ObjectProp(u"Options", &Self::Options))

RTL_DEFINE_CLASS(TMSDataSource, TDataSource, [](TComponent* owner) { return new TMSDataSource(owner); })

namespace {

// CursorType is published for each dataset class through TCustomMSDataSet, with
// ctDefaultResultSet, the first name, as its declared default.
const TEnumInfo& CursorTypeInfo() {
  static const TEnumInfo info(u"TMSCursorType", {u"ctDefaultResultSet", u"ctStatic", u"ctKeyset", u"ctDynamic",
                                                 u"ctBaseTable"});
  return info;
}

// Like the refresh options, these are members of a set, so both may be on together.
const TEnumInfo& FilterOptionInfo() {
  static const TEnumInfo info(u"TFilterOption", {u"foCaseInsensitive", u"foNoPartialCompare"});
  return info;
}

// The predicate ignores the object it is given, so the property stays published for reading and
// setting but is left out of the form file for each instance. It takes its argument by value and
// moves it on, which lets callers pass a temporary.
TPropInfo NotStored(TPropInfo p) { return StoredWhen(std::move(p), [](const TObject*) { return false; }); }

using TPropList = std::vector<TPropInfo>;

// The lists are put one after another in the order given, and a property present in two of them
// would appear twice. For TMSQuery that makes 15 from SQLProps, then Macros, then 7 from
// MasterProps: 23 in all.
TPropList Join(std::initializer_list<TPropList> lists) {
  TPropList all;
  // The elements of an initializer_list are const, so the properties are copied here and not
  // moved.
  for (const TPropList& l : lists) all.insert(all.end(), l.begin(), l.end());
  return all;
}

using DS = TCustomMSDataSet;

// The SQL text, its parameters, the update statements and the execute events: the
// query's and the stored procedure's (whose ParamCheck is not stored).
TPropList SQLProps(bool paramCheckStored) {
  // The property is built once, and the flag only chooses whether it is wrapped: TMSQuery passes
  // true and stores it, TMSStoredProc passes false.
  TPropInfo paramCheck = BoolProp(u"ParamCheck", &DS::ParamCheck, &DS::SetParamCheck, true);
  // The getters are named through the common dataset class, so one list fits both the query and
  // the stored procedure. Params stays unstored for both, whatever the flag says.
  return {ObjectProp(u"SQL", &DS::SQL),
          NotStored(ObjectProp(u"Params", &DS::Params)),
          paramCheckStored ? paramCheck : NotStored(paramCheck),
          ObjectProp(u"SQLInsert", &DS::SQLInsert),
          ObjectProp(u"SQLUpdate", &DS::SQLUpdate),
          ObjectProp(u"SQLDelete", &DS::SQLDelete),
          ObjectProp(u"SQLRefresh", &DS::SQLRefresh),
          ObjectProp(u"SQLLock", &DS::SQLLock),
          ObjectProp(u"SQLRecCount", &DS::SQLRecCount),
          StrProp(u"UpdatingTable", &DS::UpdatingTable, &DS::SetUpdatingTable),
          ComponentProp(u"ChangeNotification", &DS::ChangeNotification, &DS::SetChangeNotification),
          EventProp(u"BeforeExecute", &DS::BeforeExecute),
          EventProp(u"AfterExecute", &DS::AfterExecute),
          EventProp(u"BeforeUpdateExecute", &DS::BeforeUpdateExecute),
          EventProp(u"AfterUpdateExecute", &DS::AfterUpdateExecute)};
}

// Master/detail, the server-side filter, the lock check and the fetch events: the
// query's and the table's.
TPropList MasterProps() {
  // The table has no other list to share, so anything added here appears in TMSTable as well as
  // TMSQuery. CheckMode declares cmException as its default, the second name in its table.
  return {ComponentProp(u"MasterSource", &DS::MasterSource, &DS::SetMasterSource),
          StrProp(u"MasterFields", &DS::MasterFields, &DS::SetMasterFields),
          StrProp(u"DetailFields", &DS::DetailFields, &DS::SetDetailFields),
          StrProp(u"FilterSQL", &DS::FilterSQL, &DS::SetFilterSQL),
          EnumProp(u"CheckMode", TCheckModeInfo(), &DS::CheckMode, &DS::SetCheckMode, cmException),
          EventProp(u"BeforeFetch", &DS::BeforeFetch),
          EventProp(u"AfterFetch", &DS::AfterFetch)};
}

}  // namespace

// What the query, the table and the stored procedure all publish (the host dataset's
// Active, AutoCalcFields and events come from TDataSet).
RTL_DEFINE_CLASS(TCustomMSDataSet, TDataSet, nullptr,
                 BoolProp(u"CachedUpdates", &Self::CachedUpdates, &Self::SetCachedUpdates),
                 IntProp(u"CommandTimeout", &Self::CommandTimeout, &Self::SetCommandTimeout, 0),
                 ComponentProp(u"Connection", &Self::Connection, &Self::SetConnection),
                 EnumProp(u"CursorType", CursorTypeInfo(), &Self::CursorType, &Self::SetCursorType,
                          ctDefaultResultSet),
                 NotStored(ObjectProp(u"DataTypeMap", &Self::DataTypeMap)),
                 BoolProp(u"Debug", &Self::Debug, &Self::SetDebug),
                 ObjectProp(u"Encryption", &Self::Encryption),
                 BoolProp(u"FetchAll", &Self::FetchAll, &Self::SetFetchAll, true),
                 IntProp(u"FetchRows", &Self::FetchRows, &Self::SetFetchRows, 25),
                 StrProp(u"Filter", &Self::Filter, &Self::SetFilter),
                 SetProp(u"FilterOptions", FilterOptionInfo(), &Self::FilterOptions, &Self::SetFilterOptions),
                 BoolProp(u"Filtered", &Self::Filtered, &Self::SetFiltered),
                 StrProp(u"IndexFieldNames", &Self::IndexFieldNames, &Self::SetIndexFieldNames),
                 StrProp(u"KeyFields", &Self::KeyFields, &Self::SetKeyFields),
                 EnumProp(u"LockMode", TLockModeInfo(), &Self::LockMode, &Self::SetLockMode, lmNone),
                 ObjectProp(u"Options", &Self::Options),
                 BoolProp(u"ReadOnly", &Self::ReadOnly, &Self::SetReadOnly),
                 SetProp(u"RefreshOptions", TRefreshOptionInfo(), &Self::RefreshOptions, &Self::SetRefreshOptions),
                 ObjectProp(u"SmartFetch", &Self::SmartFetch),
                 BoolProp(u"UniDirectional", &Self::UniDirectional, &Self::SetUniDirectional),
                 ComponentProp(u"UpdateObject", &Self::UpdateObject, &Self::SetUpdateObject),
                 EventProp(u"BeforeRefresh", &Self::BeforeRefresh), EventProp(u"AfterRefresh", &Self::AfterRefresh),
                 EventProp(u"OnFilterRecord", &Self::OnFilterRecord),
                 EventProp(u"OnUpdateError", &Self::OnUpdateError),
                 EventProp(u"OnUpdateRecord", &Self::OnUpdateRecord))
RTL_DEFINE_CLASS_FROM(TMSQuery, TCustomMSDataSet, [](TComponent* owner) { return new TMSQuery(owner); },
                      Join({SQLProps(true), {NotStored(ObjectProp(u"Macros", &DS::Macros))}, MasterProps()}))
RTL_DEFINE_CLASS(TCustomMSTable, TCustomMSDataSet, nullptr)
RTL_DEFINE_CLASS_FROM(TMSTable, TCustomMSTable, [](TComponent* owner) { return new TMSTable(owner); },
                      Join({MasterProps(),
                            {StrProp(u"TableName", &TMSTable::TableName, &TMSTable::SetTableName),
                             StrProp(u"OrderFields", &TMSTable::OrderFields, &TMSTable::SetOrderFields)}}))
RTL_DEFINE_CLASS(TCustomMSStoredProc, TCustomMSDataSet, nullptr)
RTL_DEFINE_CLASS_FROM(TMSStoredProc, TCustomMSStoredProc, [](TComponent* owner) { return new TMSStoredProc(owner); },
                      Join({SQLProps(false), {StrProp(u"StoredProcName", &TMSStoredProc::StoredProcName,
                                                       &TMSStoredProc::SetStoredProcName)}}))
RTL_DEFINE_CLASS(TMSUpdateSQL, TComponent, [](TComponent* owner) { return new TMSUpdateSQL(owner); },
                 ObjectProp(u"InsertSQL", &Self::InsertSQL), ObjectProp(u"ModifySQL", &Self::ModifySQL),
                 ObjectProp(u"DeleteSQL", &Self::DeleteSQL), ObjectProp(u"RefreshSQL", &Self::RefreshSQL),
                 ObjectProp(u"LockSQL", &Self::LockSQL))
