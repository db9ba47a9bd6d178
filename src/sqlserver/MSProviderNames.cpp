/*
 * Converts between provider enumeration values, their versions and OLE DB provider names. A name
 * splits into a provider and a version through separate functions, and GetProviderName joins them
 * again. Name lookups convert the input to upper case first, so the constants must stay in upper
 * case.
 */
#include "sqlserver/MSProviderNames.h"

const String SProviderDirect = u"TDS";
const String SProviderSQLOLEDB = u"SQLOLEDB.1";
const String SProviderMSOLEDBSQL = u"MSOLEDBSQL.1";
const String SProviderNativeClient = u"SQLNCLI.1";
const String SProviderNativeClient10 = u"SQLNCLI10.1";
const String SProviderNativeClient11 = u"SQLNCLI11.1";
const String SProviderCompact30 = u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.3.0";
const String SProviderCompact35 = u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.3.5";
const String SProviderCompact40 = u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.4.0";

const std::array<const String*, 9>& ProviderNames() {
  // The order is shared with the providers table in GetProvider; a change here needs the same
  // change there.
  static const std::array<const String*, 9> names = {
      &SProviderDirect,         &SProviderSQLOLEDB,  &SProviderMSOLEDBSQL, &SProviderNativeClient,
      &SProviderNativeClient10, &SProviderNativeClient11, &SProviderCompact30, &SProviderCompact35,
      &SProviderCompact40};
  return names;
}

String GetProviderName(TMSProvider provider, TCompactVersion compactVersion,
                       TNativeClientVersion nativeClientVersion) {
  switch (provider) {
    case prDirect:
      return SProviderDirect;
    case prMSOLEDB:
      return SProviderMSOLEDBSQL;
    case prNativeClient:
      // Any version other than nc2012 and nc2008, ncAuto included, gives the unnumbered name.
      return nativeClientVersion == nc2012   ? SProviderNativeClient11
             : nativeClientVersion == nc2008 ? SProviderNativeClient10
                                             : SProviderNativeClient;
    case prCompact:
      // cvAuto gives the 4.0 name, so converting that name back yields cv40, not cvAuto.
      return compactVersion == cv30 ? SProviderCompact30 : compactVersion == cv35 ? SProviderCompact35 : SProviderCompact40;
    // Both fall through to SQLOLEDB, whose name GetProvider reads back as prSQL.
    case prAuto:
    case prSQL:
      break;
  }
  return SProviderSQLOLEDB;
}

TMSProvider GetProvider(std::u16string_view name) {
  // Entry i belongs to name i: "SQLNCLI10.1" is at index 4 and gives prNativeClient.
  static const TMSProvider providers[] = {prDirect,       prSQL,          prMSOLEDB,  prNativeClient, prNativeClient,
                                          prNativeClient, prCompact,      prCompact,  prCompact};
  const String upper = UpperCase(name);
  for (size_t i = 0; i < ProviderNames().size(); ++i)
    if (upper == *ProviderNames()[i]) return providers[i];
  return prAuto;
}

TCompactVersion GetCompactVersion(std::u16string_view name) {
  const String upper = UpperCase(name);
  return upper == SProviderCompact30 ? cv30 : upper == SProviderCompact35 ? cv35 : upper == SProviderCompact40 ? cv40 : cvAuto;
}

TNativeClientVersion GetNativeClientVersion(std::u16string_view name, TNativeClientVersion defaultVersion) {
  const String upper = UpperCase(name);
  if (upper == SProviderNativeClient11) return nc2012;
  if (upper == SProviderNativeClient10) return nc2008;
  // The default matters only when it is nc2005; a default of nc2012 with an unnumbered name gives
  // ncAuto.
  return defaultVersion == nc2005 ? nc2005 : ncAuto;
}

// Major version 3 covers both 3.0 and 3.5.
bool IsCompactEdition(int serverMajorVersion) { return serverMajorVersion == 3 || serverMajorVersion == 4; }
