/*
 * Maps connection-string keys to component properties and converts their values both ways. Reading
 * a string turns text into a value with ConvertStrToVar and stores it with SetParamValue; writing
 * goes through GetParamValue and ConvertVarToStr. The provider steers the rest: IsCompact asks the
 * component for it, and the answer decides whether "Data Source" means a server or a database
 * file. FProviderName carries the provider text from its conversion to the step that derives a
 * client version from it.
 */
#include "sqlserver/MSConnectionString.h"

#include <algorithm>

#include "base/KXSockets.h"
#include "sqlserver/MSAccess.h"
#include "sqlserver/MSProviderNames.h"

const TEnumTypeInfo MSProviderTypeInfo{{u"prAuto", u"prSQL", u"prNativeClient", u"prCompact", u"prDirect", u"prMSOLEDB"}};
const TEnumTypeInfo IPVersionTypeInfo{{u"ivIPv4", u"ivIPv6", u"ivIPBoth"}};
const TEnumTypeInfo ApplicationIntentTypeInfo{{u"aiReadWrite", u"aiReadOnly"}};
const TEnumTypeInfo MSInitModeTypeInfo{{u"imReadOnly", u"imReadWrite", u"imExclusive", u"imShareRead"}};

namespace {

// The codes are negative, so the last one, -204, is the lower bound and -201 the upper: -202 is
// ignored, -205 is not. A further ignored code must extend this run without a gap and move the
// bound.
bool IsIgnored(int code) { return code >= cpTagWithColumnCollation && code <= cpUseProcedureForPrepare; }

// The "ssce: mode" texts by TMSInitMode.
const String kInitModeTexts[] = {u"Read Only", u"Read Write", u"Exclusive", u"Shared Read"};

}  // namespace

// --- TCustomMSConnectionStringBuilder

TCustomMSConnectionStringBuilder::TCustomMSConnectionStringBuilder(TGetConnectionStringParam getParam,
                                                                   TSetConnectionStringParam setParam)
    : TKXConnectionStringBuilder(std::move(getParam), std::move(setParam)) {
  // Registered under propServer in both builders; the switch to the database file for Compact
  // happens when the value is read or stored, not here.
  AddParam(2, u"Data Source", {u"Host", u"Server", u"Address", u"Addr", u"Network Address"}, propServer, cptString,
           String());
  AddParam(2, u"Initial Catalog", {u"Database"}, propDatabase, cptString, String());
  AddOptionParam(2, propForceCreateDatabase, {u"ForceCreateDatabase"});
  // These four keys take Null as their default, which is also what GetParamValue answers for them.
  // SetParamValue drops whatever text they carry.
  AddParam(2, u"Use Procedure for Prepare", {}, cpUseProcedureForPrepare, cptString, Null());
  AddParam(2, u"Asynchronous Connection", {}, cpAsynchronousConnection, cptString, Null());
  AddParam(2, u"Client Failover", {}, cpClientFailover, cptString, Null());
  AddParam(2, u"Tag with column collation when possible", {}, cpTagWithColumnCollation, cptString, Null());
}

void TCustomMSConnectionStringBuilder::AddOptionParam(int priority, int id, std::vector<String> synonyms,
                                                      const TEnumTypeInfo* typeInfo) {
  const TMSConnectionOption* o = FindMSConnectionOption(id);
  // The row is dereferenced on the next line, so an id without a row, or a row without a key, has
  // to stop here.
  RTL_ASSERT(o != nullptr && o->Key != nullptr, u"MSConnectionString");
  AddParam(priority, o->Key, std::move(synonyms), id, o->Type, o->Default, typeInfo);
}

// Asked of the component on each call rather than cached, so the answer changes as soon as
// propProvider is stored.
bool TCustomMSConnectionStringBuilder::IsCompact() const { return GetParam(propProvider).AsInteger() == prCompact; }

void TCustomMSConnectionStringBuilder::SetConnectionString(std::u16string_view text) {
  // Without this, a string that has no Provider key would keep the name read from the previous
  // string, and a later version lookup could use it.
  FProviderName.clear();
  TKXConnectionStringBuilder::SetConnectionString(text);
}

Variant TCustomMSConnectionStringBuilder::GetParamValue(const TConnectionStringParam& param) {
  if (IsIgnored(param.Code)) return Null();
  // With Compact the file path lives in the database property, so "Data Source" reads from there
  // and the next line gives Null for "Initial Catalog"; otherwise the same path would be reported
  // under two keys.
  if (param.Code == propServer) return GetParam(IsCompact() ? propDatabase : propServer);
  if (param.Code == propDatabase) return IsCompact() ? Null() : GetParam(propDatabase);
  return TKXConnectionStringBuilder::GetParamValue(param);
}

void TCustomMSConnectionStringBuilder::SetParamValue(const TConnectionStringParam& param, const Variant& value) {
  if (IsIgnored(param.Code)) return;
  if (param.Code == propServer) {
    // The target depends on the provider in force at this moment, so the provider must already be
    // stored when "Data Source" arrives. With it stored as prCompact, "Data Source=shop.sdf" sets
    // propDatabase; with prDirect the same text sets propServer.
    SetParam(IsCompact() ? propDatabase : propServer, value);
  } else if (param.Code == propDatabase) {
    // With Compact the database is the file "Data Source" names.
    if (!IsCompact()) SetParam(propDatabase, value);
  } else if (param.Code == propProvider) {
    SetParam(propProvider, value);
    // Read back from the component instead of taken from value, so the version logic follows what
    // was actually stored.
    const int provider = GetParam(propProvider).AsInteger();
    if (provider == prNativeClient) {
      // The version already set is passed along with the name, giving the lookup a value to work
      // from when the name alone does not settle it.
      const auto current = static_cast<TNativeClientVersion>(GetParam(propNativeClientVersion).AsInteger());
      SetParam(propNativeClientVersion, static_cast<int>(GetNativeClientVersion(FProviderName, current)));
    } else if (provider == prCompact) {
      // The version the text named; without one, the version already set.
      const String name = GetProvider(FProviderName) == prCompact
                              ? FProviderName
                              : GetProviderName(prCompact, static_cast<TCompactVersion>(GetParam(propCompactVersion).AsInteger()));
      SetParam(propCompactVersion, static_cast<int>(GetCompactVersion(name)));
    }
  } else {
    TKXConnectionStringBuilder::SetParamValue(param, value);
  }
}

String TCustomMSConnectionStringBuilder::ConvertVarToStr(const TConnectionStringParam& param, const Variant& value) {
  if (param.Code == propServer && IsCompact()) return QuoteConnectionStringValue(VarToStr(value), true);
  if (param.Code == propProvider) {
    const auto provider = static_cast<TMSProvider>(value.AsInteger());
    // Automatic choice has no provider name to write, so its text is empty.
    if (provider == prAuto) return String();
    // Both versions are passed because the name depends on them as well as on the provider; this
    // reverses the version derivation in SetParamValue.
    return GetProviderName(provider, static_cast<TCompactVersion>(GetParam(propCompactVersion).AsInteger()),
                           static_cast<TNativeClientVersion>(GetParam(propNativeClientVersion).AsInteger()));
  }
  return TKXConnectionStringBuilder::ConvertVarToStr(param, value);
}

Variant TCustomMSConnectionStringBuilder::ConvertStrToVar(const TConnectionStringParam& param, const String& text) {
  if (param.Code != propProvider) return TKXConnectionStringBuilder::ConvertStrToVar(param, text);
  // Upper-casing makes the exact comparison below independent of the case typed. The text is kept
  // because the returned provider number no longer tells the version, which SetParamValue then
  // takes from FProviderName.
  FProviderName = UpperCase(text);
  const auto& names = ProviderNames();
  if (std::none_of(names.begin(), names.end(), [this](const String* n) { return *n == FProviderName; }))
    InvalidValue(param, text);
  return static_cast<int>(GetProvider(FProviderName));
}

// --- TMSConnectionStringBuilder

TMSConnectionStringBuilder::TMSConnectionStringBuilder(TGetConnectionStringParam getParam,
                                                       TSetConnectionStringParam setParam)
    : TCustomMSConnectionStringBuilder(std::move(getParam), std::move(setParam)) {
  DeleteParam(-7);
  // The key, type and default come from the option row, while the type info supplies the
  // enumeration identifiers.
  AddOptionParam(4, propProvider, {u"OLEDBProvider"}, &MSProviderTypeInfo);
  AddParam(2, u"Port", {}, propPort, cptInteger, 1433, nullptr, {0});
  AddParam(2, u"User ID", {u"User", u"UID", u"User Name", u"UserName"}, propUsername, cptString, String());
  AddParam(2, u"Password", {u"PWD"}, propPassword, cptString, String());
  AddParam(2, u"Connection Timeout", {u"ConnectionTimeout", u"Connect Timeout", u"ConnectTimeout"},
           propConnectionTimeout, cptInteger, 15);
  AddOptionParam(2, propIPVersion, {u"IPVersion"}, &IPVersionTypeInfo);
  AddOptionParam(2, propApplicationIntent, {u"ApplicationIntent"}, &ApplicationIntentTypeInfo);
  AddOptionParam(2, propAutoTranslate, {u"AutoTranslate"});
  AddOptionParam(2, propMultipleConnections, {u"Multiple Connections"});
  AddOptionParam(2, propApplicationName, {u"ApplicationName", u"AppName", u"App"});
  AddOptionParam(2, propPacketSize, {u"PacketSize"});
  AddOptionParam(2, propMultipleActiveResultSets, {u"Multiple Active Result Sets", u"MARS Connectionion", u"MARS"});
  AddOptionParam(2, propLanguage, {u"Language"});
  AddOptionParam(2, propPersistSecurityInfo, {u"PersistSecurityInfo"});
  AddOptionParam(2, propNetworkLibrary, {u"Network", u"NetworkLibrary", u"NetLibrary", u"Net"});
  AddOptionParam(2, propWorkstationID, {u"WorkstationID", u"WSID"});
  AddOptionParam(2, propInitialFileName, {u"InitialFileName", u"InitFileName", u"Initial File Name"});
  AddOptionParam(2, propFailoverPartner, {u"FailoverPartner", u"Failover_Partner"});
  AddOptionParam(2, propMultiSubnetFailover, {});
  AddOptionParam(2, propTrustServerCertificate, {u"TrustServerCertificate"});
  AddOptionParam(2, propEncrypt, {u"Encryption", u"Encrypt"});
}

Variant TMSConnectionStringBuilder::ConvertStrToVar(const TConnectionStringParam& param, const String& text) {
  if (param.Code == propAuthentication) {
    bool windows = false;
    // This comparison is case-sensitive: "SSPI" is accepted here, whereas "sspi" moves on to the
    // Boolean test and then to the base conversion.
    if (text == u"SSPI") return static_cast<int>(auWindows);
    if (TryStrToBool(text, windows)) return static_cast<int>(windows ? auWindows : auServer);
  }
  return TCustomMSConnectionStringBuilder::ConvertStrToVar(param, text);
}

void TMSConnectionStringBuilder::CheckParamValue(const String& key, const String& value, bool quoted) {
  // Quoting lifts the restriction for a value, and passwords are exempt under both of their keys
  // even when unquoted.
  if (quoted || SameText(key, u"Password") || SameText(key, u"PWD")) return;
  for (WideChar c : value) {
    // The gaps shut out the characters 59 to 63 (";", "<", "=", ">", "?"), brackets, braces,
    // control characters and everything above "|". So a@b passes, while a?b raises an error naming
    // "?". An empty value passes because the loop does not run.
    const bool allowed = c == u' ' || (c >= 33 && c <= 58) || (c >= 64 && c <= 90) || c == u'\\' || c == u'_' ||
                         (c >= 97 && c <= 122) || c == u'|';
    if (!allowed) throw EConnectionStringError(Format(SConnectParamInvalidChar, {String(1, c)}));
  }
}

// --- TMSCompactConnectionStringBuilder

TMSCompactConnectionStringBuilder::TMSCompactConnectionStringBuilder(TGetConnectionStringParam getParam,
                                                                     TSetConnectionStringParam setParam)
    : TCustomMSConnectionStringBuilder(std::move(getParam), std::move(setParam)) {
  // The type is plain string although the value is a provider number; the inherited conversions
  // recognise propProvider and translate between the two.
  AddParam(4, u"Provider", {u"OLEDBProvider"}, propProvider, cptString, static_cast<int>(prCompact),
           &MSProviderTypeInfo);
  AddParam(2, u"ssce: database password", {u"Password", u"PWD"}, propPassword, cptString, String());
  // Shares propEncrypt with the other builder but has its own key and synonyms, so the generic
  // word "Encrypt" works in both.
  AddParam(2, u"ssce: encrypt database", {u"Use Encryption for Data", u"Encryption", u"Encrypt"}, propEncrypt,
           cptBoolean, false);
  AddParam(2, u"ssce: max buffer size", {}, propMaxBufferSize, cptInteger, 640);
  AddParam(2, u"ssce: max database size", {}, propMaxDatabaseSize, cptInteger, 128);
  // Declared as an enumeration, yet the text in the string is not the identifier: the two
  // overrides below replace it with the wording in kInitModeTexts.
  AddParam(2, u"ssce: mode", {}, propInitMode, cptEnum, static_cast<int>(imReadWrite), &MSInitModeTypeInfo);
  AddParam(2, u"ssce: locale identifier", {}, propLocaleIdentifier, cptString, String());
  AddParam(2, u"ssce: default lock timeout", {}, propDefaultLockTimeout, cptInteger, 2000);
  AddParam(2, u"ssce: default lock escalation", {}, propDefaultLockEscalation, cptInteger, 100);
  AddParam(2, u"ssce: flush interval", {}, propFlushInterval, cptInteger, 10);
  AddParam(2, u"ssce: autoshrink threshold", {}, propAutoShrinkThreshold, cptInteger, 60);
  AddParam(2, u"ssce: temp file directory", {}, propTempFileDirectory, cptString, String());
  AddParam(2, u"ssce: temp file max size", {}, propTempFileMaxSize, cptInteger, 128);
}

String TMSCompactConnectionStringBuilder::ConvertVarToStr(const TConnectionStringParam& param, const Variant& value) {
  if (param.Code != propInitMode) return TCustomMSConnectionStringBuilder::ConvertVarToStr(param, value);
  const int mode = value.AsInteger();
  // The value indexes a four-element array, so a mode outside the range would read past its end.
  RTL_ASSERT(mode >= imReadOnly && mode <= imShareRead, u"MSConnectionString");
  return kInitModeTexts[mode];
}

Variant TMSCompactConnectionStringBuilder::ConvertStrToVar(const TConnectionStringParam& param, const String& text) {
  if (param.Code != propInitMode) return TCustomMSConnectionStringBuilder::ConvertStrToVar(param, text);
  // Both sides are lower-cased, so "SHARED READ" matches the entry at index 3 and yields 3, the
  // mode whose identifier is imShareRead.
  const String lower = LowerCase(text);
  for (int mode = imReadOnly; mode <= imShareRead; ++mode)
    if (lower == LowerCase(kInitModeTexts[mode])) return mode;
  // Does not return: text that matches none of the four modes ends in an error, which is why no
  // value follows.
  InvalidValue(param, text);
}
