/*
 * Tells the data layer how SQL Server column types are named, recognised and converted. A single
 * shared manager holds it all: building it first puts the type names into the DBTypeInfos()
 * registry, then its constructor files the fetch and on-demand conversion rules. GetDBType is the
 * other half, turning a provider's column description into one of the ms* codes by which the fetch
 * rules are keyed. It reads only its arguments, so it depends on no rule or registry entry.
 */
#include "sqlserver/MSDataTypeMap.h"

namespace {

// Record-layer data types the converters name.
enum : int {
  // Names without a value count on from the one before, so dtInt8 is 7 and dtFMTBCD is 20.
  // Inserting a name in the middle shifts its followers up to the next explicit value and breaks
  // the match with the record layer.
  dtString = 1, dtExtString, dtWideString, dtExtWideString, dtFixedChar, dtFixedWideChar, dtInt8, dtInt16,
  dtInt32, dtInt64, dtUInt8, dtUInt16, dtUInt32, dtUInt64, dtFloat = 16, dtBCD = 19, dtFMTBCD,
  dtSQLTimeStamp = 24, dtBytes = 27, dtBlob = 30, dtMemo, dtWideMemo, dtXML = 40,
};

void RegisterMSDBTypes() {
  static constexpr struct {
    int type;
    const char16_t* name;
    // The sized character and binary types set length alone, msDecimal and msNumeric set both, and
    // the rest set neither.
    bool length, scale;
  } kTypes[] = {
      {msBit, u"Bit", false, false},
      {msTinyint, u"Tinyint", false, false},
      {msSmallint, u"Smallint", false, false},
      {msInt, u"Int", false, false},
      {msBigint, u"Bigint", false, false},
      {msDecimal, u"Decimal", true, true},
      {msNumeric, u"Numeric", true, true},
      {msSmallmoney, u"Smallmoney", false, false},
      {msMoney, u"Money", false, false},
      {msFloat, u"Float", false, false},
      {msReal, u"Real", false, false},
      {msDatetime, u"Datetime", false, false},
      {msSmalldatetime, u"Smalldatetime", false, false},
      {msDate, u"Date", false, false},
      {msTime, u"Time", false, false},
      {msDatetime2, u"Datetime2", false, false},
      {msDatetimeoffset, u"Datetimeoffset", false, false},
      {msChar, u"Char", true, false},
      {msVarchar, u"Varchar", true, false},
      {msText, u"Text", false, false},
      {msNChar, u"NChar", true, false},
      {msNVarchar, u"NVarchar", true, false},
      {msNText, u"NText", false, false},
      {msBinary, u"Binary", true, false},
      {msVarbinary, u"Varbinary", true, false},
      {msImage, u"Image", false, false},
      {msTimestamp, u"Timestamp", false, false},
      {msUniqueIdentifier, u"UniqueIdentifier", false, false},
      {msSqlVariant, u"SqlVariant", false, false},
      {msXml, u"Xml", false, false},
  };
  for (const auto& t : kTypes) DBTypeInfos().Add(t.type, t.name, t.length, t.scale);
}

// Database type of a text or binary column: long, else fixed, else variable.
int BySize(int flags, int fixed, int variable, int longType) {
  // The long bit is tested first and wins when both are set: flags 0x90 give longType, 0x10 gives
  // fixed, and 0 gives variable.
  constexpr int kIsLong = 0x80, kIsFixedLength = 0x10;
  return flags & kIsLong ? longType : flags & kIsFixedLength ? fixed : variable;
}

}  // namespace

// The function-local static is built once, on the first call, so a caller running during another
// unit's static initialization still gets a complete manager.
const TMSConverterManager& MSConverterManager() {
  // The types are registered before the manager is made.
  static const TMSConverterManager manager = (RegisterMSDBTypes(), TMSConverterManager());
  return manager;
}

namespace {
// The module starts with the process.
[[maybe_unused]] const TMSConverterManager& moduleStart = MSConverterManager();
}  // namespace

TMSConverterManager::TMSConverterManager() {
  AddFetchConverter(msDecimal, dtFloat);
  // Where a third argument is given, it is the type the value is fetched as before being converted
  // to the second.
  AddFetchConverter(msDecimal, dtBCD, dtFloat);
  AddFetchConverter(msDecimal, dtFMTBCD);
  // Integer targets also go through dtFMTBCD, but need the longer argument list, with four numbers
  // ahead of the type pair.
  for (int integer : {dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64, dtUInt64})
    AddFetchConverter(msDecimal, -1, -1, 0, 0, integer, dtFMTBCD);
  AddFetchConverter(msDecimal, dtString, dtFMTBCD);
  AddFetchConverter(msDecimal, dtWideString, dtFMTBCD);
  for (int type : {dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64, dtUInt64, dtString, dtWideString})
    AddFetchConverter(msTinyint, type, dtUInt8);
  AddFetchConverter(msDatetime2, dtSQLTimeStamp);
  AddFetchConverter(msDatetime2, dtString, dtSQLTimeStamp);
  AddFetchConverter(msDatetime2, dtWideString, dtSQLTimeStamp);
  for (int fixed : {msChar, msNChar}) {
    AddFetchConverter(fixed, dtString);
    AddFetchConverter(fixed, dtFixedChar, dtString);
    AddFetchConverter(fixed, dtWideString);
    AddFetchConverter(fixed, dtFixedWideChar, dtWideString);
  }
  for (int variable : {msVarchar, msNVarchar}) {
    AddFetchConverter(variable, dtString);
    AddFetchConverter(variable, dtWideString);
  }
  // Both memo types are fetched directly, while strings go through the memo of the column's own
  // width: dtMemo for msText, dtWideMemo for msNText and msXml.
  for (auto [longType, fetch] : {std::pair{msText, dtMemo}, std::pair{msNText, dtWideMemo}, std::pair{msXml, dtWideMemo}}) {
    AddFetchConverter(longType, dtMemo);
    AddFetchConverter(longType, dtWideMemo);
    AddFetchConverter(longType, dtString, fetch);
    AddFetchConverter(longType, dtWideString, fetch);
  }

  using C = TDataConverters;
  // The first function converts from the first type to the second and the other converts back, so
  // the calls that start with dtXML pass the *To* functions the other way round.
  AddOnDemandConverter(dtString, dtXML, C::AStrToMemo, C::MemoToAStr);
  AddOnDemandConverter(dtWideString, dtXML, C::WStrToWideMemo, C::WideMemoToWStr);
  AddOnDemandConverter(dtExtString, dtXML, C::ExtAStrToWideMemo, C::WideMemoToExtAStr);
  AddOnDemandConverter(dtExtWideString, dtXML, C::ExtWStrToWideMemo, C::WideMemoToExtWStr);
  AddOnDemandConverter(dtBytes, dtXML, C::BytesToBlob, C::BlobToBytes);
  for (int blob : {dtMemo, dtWideMemo, dtBlob}) AddOnDemandConverter(blob, dtXML, C::CopyPtr, C::CopyPtr);
  AddOnDemandConverter(dtXML, dtString, C::WideMemoToAStr, C::AStrToWideMemo);
  AddOnDemandConverter(dtXML, dtWideString, C::WideMemoToWStr, C::WStrToWideMemo);
  AddOnDemandConverter(dtXML, dtExtString, C::WideMemoToExtAStr, C::ExtAStrToWideMemo);
  AddOnDemandConverter(dtXML, dtExtWideString, C::WideMemoToExtWStr, C::ExtWStrToWideMemo);
  AddOnDemandConverter(dtXML, dtBytes, C::BlobToBytes, C::BytesToBlob);
  for (int blob : {dtMemo, dtWideMemo, dtBlob}) AddOnDemandConverter(dtXML, blob, C::CopyPtr, C::CopyPtr);
}

int TMSConverterManager::GetDBType(int sqlType, int flags, int length) const {
  constexpr int kIsRowVersion = 0x200;
  switch (sqlType) {
    case 2: case 18: return msSmallint;       // DBTYPE_I2, DBTYPE_UI2
    case 3: case 19: return msInt;            // DBTYPE_I4, DBTYPE_UI4
    case 4: return msReal;                    // DBTYPE_R4
    case 5: return msFloat;                   // DBTYPE_R8
    // A length of 10 gives msSmallmoney and 19 gives msMoney.
    case 6: return length > 10 ? msMoney : msSmallmoney;  // DBTYPE_CY
    case 7: case 135:                         // DBTYPE_DATE, DBTYPE_DBTIMESTAMP
      // Length alone separates the three: up to 16 is msSmalldatetime, 17 to 23 is msDatetime, and
      // 24 or more, such as 27, is msDatetime2.
      return length <= 16 ? msSmalldatetime : length > 23 ? msDatetime2 : msDatetime;
    case 11: return msBit;                    // DBTYPE_BOOL
    case 12: return msSqlVariant;             // DBTYPE_VARIANT
    case 17: return msTinyint;                // DBTYPE_UI1
    case 20: case 21: return msBigint;        // DBTYPE_I8, DBTYPE_UI8
    case 72: return msUniqueIdentifier;       // DBTYPE_GUID
    case 128:                                 // DBTYPE_BYTES
      // The row-version bit must be tested before BySize, which would otherwise report such a
      // column as plain binary.
      return flags & kIsRowVersion ? msTimestamp : BySize(flags, msBinary, msVarbinary, msImage);
    case 129: return BySize(flags, msChar, msVarchar, msText);     // DBTYPE_STR
    case 130: return BySize(flags, msNChar, msNVarchar, msNText);  // DBTYPE_WSTR
    // msNumeric is never returned, so numeric columns use the fetch rules filed under msDecimal.
    case 131: return msDecimal;               // DBTYPE_NUMERIC
    case 133: return msDate;                  // DBTYPE_DBDATE
    case 141: return msXml;                   // DBTYPE_XML
    case 145: return msTime;                  // DBTYPE_DBTIME2
    case 146: return msDatetimeoffset;        // DBTYPE_DBTIMESTAMPOFFSET
    // Zero tells the caller that the provider type has no mapping here.
    default: return 0;
  }
}
