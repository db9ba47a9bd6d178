// The OLE DB names of the SQL Server providers and the conversions between names, providers
// and provider versions.
#pragma once

#include <array>

#include "rtl/RtlString.h"
#include "sqlserver/MSPropIds.h"

extern const String SProviderDirect;         // "TDS"
extern const String SProviderSQLOLEDB;       // "SQLOLEDB.1"
extern const String SProviderMSOLEDBSQL;     // "MSOLEDBSQL.1"
extern const String SProviderNativeClient;   // "SQLNCLI.1"
extern const String SProviderNativeClient10; // "SQLNCLI10.1"
extern const String SProviderNativeClient11; // "SQLNCLI11.1"
extern const String SProviderCompact30;      // "MICROSOFT.SQLSERVER.MOBILE.OLEDB.3.0"
extern const String SProviderCompact35;      // "MICROSOFT.SQLSERVER.MOBILE.OLEDB.3.5"
extern const String SProviderCompact40;      // "MICROSOFT.SQLSERVER.MOBILE.OLEDB.4.0"

// Every provider name above, in the order listed.
const std::array<const String*, 9>& ProviderNames();

String GetProviderName(TMSProvider provider, TCompactVersion compactVersion = cvAuto,
                       TNativeClientVersion nativeClientVersion = ncAuto);
// The provider a name (any case) stands for; prAuto for any other name.
TMSProvider GetProvider(std::u16string_view name);
TCompactVersion GetCompactVersion(std::u16string_view name);
// nc2012 / nc2008 for the 11 / 10 names; else nc2005 when that is the default, otherwise ncAuto.
TNativeClientVersion GetNativeClientVersion(std::u16string_view name, TNativeClientVersion defaultVersion);
bool IsCompactEdition(int serverMajorVersion);
