// The connection-string vocabulary of SQL Server: the keys, synonyms, property ids, defaults
// and value rules of the builders the connection components create.
#pragma once

#include "base/KXConnectionString.h"
#include "sqlserver/MSPropIds.h"

// Codes of keys that are accepted and ignored ("Use Procedure for Prepare", "Asynchronous
// Connection", "Client Failover", "Tag with column collation when possible").
enum : int { cpUseProcedureForPrepare = -201, cpAsynchronousConnection = -202, cpClientFailover = -203,
             cpTagWithColumnCollation = -204 };

// Enumeration identifiers the builders read and write.
extern const TEnumTypeInfo MSProviderTypeInfo;
extern const TEnumTypeInfo IPVersionTypeInfo;
extern const TEnumTypeInfo ApplicationIntentTypeInfo;
extern const TEnumTypeInfo MSInitModeTypeInfo;

// The keys both SQL Server builders share. With a Compact provider (as the component's
// provider, propProvider, says) "Data Source" names the database file (propDatabase), is written in
// double quotes, and "Initial Catalog" is neither written nor read.
class TCustomMSConnectionStringBuilder : public TKXConnectionStringBuilder {
 public:
  TCustomMSConnectionStringBuilder(TGetConnectionStringParam getParam, TSetConnectionStringParam setParam);

  void SetConnectionString(std::u16string_view text) override;
  Variant GetParamValue(const TConnectionStringParam& param) override;
  void SetParamValue(const TConnectionStringParam& param, const Variant& value) override;
  String ConvertVarToStr(const TConnectionStringParam& param, const Variant& value) override;
  // Provider (propProvider): one of the provider names (any case), else EConnectionStringError.
  Variant ConvertStrToVar(const TConnectionStringParam& param, const String& text) override;

  // The provider text last read for the Provider key, upper-cased (empty when the latest
  // connection string named none).
  const String& ProviderName() const { return FProviderName; }

 protected:
  bool IsCompact() const;
  // The parameter of a connection option: key, type and default from its row
  // (MSConnectionOptions).
  void AddOptionParam(int priority, int id, std::vector<String> synonyms, const TEnumTypeInfo* typeInfo = nullptr);

 private:
  String FProviderName;
};

// The keys of TMSConnection.
class TMSConnectionStringBuilder : public TCustomMSConnectionStringBuilder {
 public:
  TMSConnectionStringBuilder(TGetConnectionStringParam getParam, TSetConnectionStringParam setParam);

  // Authentication (propAuthentication): "SSPI" or a true Boolean text auWindows, a false one auServer.
  Variant ConvertStrToVar(const TConnectionStringParam& param, const String& text) override;
  // An unquoted value of any key but "Password"/"PWD" may hold only blanks and the characters
  // 33-58, 64-90, "\", "_", 97-122 and "|"; else EConnectionStringError (SConnectParamInvalidChar).
  void CheckParamValue(const String& key, const String& value, bool quoted) override;
};

// The keys of the SQL Server Compact provider.
class TMSCompactConnectionStringBuilder : public TCustomMSConnectionStringBuilder {
 public:
  TMSCompactConnectionStringBuilder(TGetConnectionStringParam getParam, TSetConnectionStringParam setParam);

  // "ssce: mode" (propInitMode) as "Read Only", "Read Write", "Exclusive", "Shared Read".
  String ConvertVarToStr(const TConnectionStringParam& param, const Variant& value) override;
  Variant ConvertStrToVar(const TConnectionStringParam& param, const String& text) override;
};
