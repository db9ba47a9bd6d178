// The SQL Server database types (301 to 329 under provider 300) with their names, the
// converter manager that lets a mapping rule fetch a column of such a type as another
// field data type, the mapping rules class of the provider, and the database type of
// an OLE DB column description.
#pragma once

#include "base/KXDataTypeMap.h"

inline constexpr int msProvider = 300;

enum TMSDBType : int {
  msBit = 301, msTinyint, msSmallint, msInt, msBigint, msDecimal, msSmallmoney, msMoney, msFloat, msReal,
  msDatetime, msSmalldatetime, msDate, msTime, msDatetime2, msDatetimeoffset, msChar, msVarchar, msText,
  msNChar, msNVarchar, msNText, msBinary, msVarbinary, msImage, msTimestamp, msUniqueIdentifier, msSqlVariant,
  msXml,
};
// "Numeric" is registered under the number of "Decimal".
inline constexpr int msNumeric = msDecimal;

class TMSConverterManager : public TConverterManager {
 public:
  // Registers the fetch and on-demand converters of the SQL Server types.
  TMSConverterManager();

  String GetDateFormat() const override { return u"yyyy-mm-dd"; }
  String GetTimeFormat() const override { return u"hh:mm:ss.zzz"; }
  String GetDateTimeFormat() const override { return u"yyyy-mm-dd hh:mm:ss.zzz"; }
  int GetDBProvider() const override { return msProvider; }
  // 0 for a type code without a SQL Server type.
  int GetDBType(int sqlType, int flags, int length) const override;
};

// The process's converter manager; the SQL Server types are registered in DBTypeInfos
// before it is made, when the module starts.
const TMSConverterManager& MSConverterManager();

class TMSMapRules : public TKXMapRules {
 public:
  const TConverterManager& GetConverterManager() const override { return MSConverterManager(); }
};
