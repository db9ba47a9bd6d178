// Data-type mapping of the base data-access framework's core layer: the registry of
// the providers' database types (DBTypeInfos), the converter manager with its fetch
// converters (a column of a database type fetched as another field data type) and
// on-demand converters (a value converted between two data types), the converter
// routines, and the mapping rules an application sets to choose field data types.
// Data types are the record layer's codes (1 string ... 40 XML). Stands in for the
// framework's data-type map units.
#pragma once

#include <vector>

#include "base/KXBlob.h"
#include "rtl/RtlString.h"
#include "rtl/RtlVariant.h"

struct TDBTypeInfo {
  int DBType;
  String Name;
  bool HasLength;
  bool HasScale;
};

// The process-wide list of database types; several names may share a number.
class TDBTypeInfos {
 public:
  void Add(int dbType, const String& name, bool hasLength, bool hasScale);
  // Letter case ignored; nullptr when unknown.
  const TDBTypeInfo* FindByName(std::u16string_view name) const;
  // The first registration of the number; nullptr when unknown.
  const TDBTypeInfo* FindByType(int dbType) const;
  const std::vector<TDBTypeInfo>& Items() const { return items_; }

 private:
  std::vector<TDBTypeInfo> items_;
};
TDBTypeInfos& DBTypeInfos();

// One side of a conversion: a scalar (8-bit or UTF-16 text, a byte-array variant) or a
// blob (memo, wide memo, XML, binary large object).
struct TConvertValue {
  Variant Value;
  TBlob* Blob = nullptr;
};
using TConvertProc = void (*)(const TConvertValue& source, TConvertValue& dest);

// The converter routines. Text goes into and out of a blob in the blob's own form
// (UTF-16 in a Unicode blob, 8-bit text in the default code page otherwise), so the
// memo and wide-memo forms of a routine act alike. A routine that writes a blob needs
// the destination's blob.
struct TDataConverters {
  static void AStrToBlob(const TConvertValue& source, TConvertValue& dest);
  static void BlobToAStr(const TConvertValue& source, TConvertValue& dest);
  static void WStrToBlob(const TConvertValue& source, TConvertValue& dest);
  static void BlobToWStr(const TConvertValue& source, TConvertValue& dest);
  static void BytesToBlob(const TConvertValue& source, TConvertValue& dest);
  static void BlobToBytes(const TConvertValue& source, TConvertValue& dest);
  // The destination refers to the source's blob.
  static void CopyPtr(const TConvertValue& source, TConvertValue& dest);

  static constexpr TConvertProc AStrToMemo = AStrToBlob, AStrToWideMemo = AStrToBlob, ExtAStrToWideMemo = AStrToBlob;
  static constexpr TConvertProc MemoToAStr = BlobToAStr, WideMemoToAStr = BlobToAStr, WideMemoToExtAStr = BlobToAStr;
  static constexpr TConvertProc WStrToWideMemo = WStrToBlob, ExtWStrToWideMemo = WStrToBlob;
  static constexpr TConvertProc WideMemoToWStr = BlobToWStr, WideMemoToExtWStr = BlobToWStr;
};

// A column of DBType whose length and scale lie in the ranges (-1: no bound) may be
// mapped to DataType; its value is fetched as FetchType and converted.
struct TFetchConverter {
  int DBType;
  int LengthMin, LengthMax, ScaleMin, ScaleMax;
  int DataType;
  int FetchType;
};

// Converts a value of SourceType to DestType (GetValue) and back (PutValue).
struct TOnDemandConverter {
  int SourceType;
  int DestType;
  TConvertProc GetValue;
  TConvertProc PutValue;
};

class TConverterManager {
 public:
  TConverterManager() = default;
  TConverterManager(const TConverterManager&) = delete;
  TConverterManager& operator=(const TConverterManager&) = delete;
  virtual ~TConverterManager() = default;

  // Formats of date and time text when a value is converted to and from text.
  virtual String GetDateFormat() const = 0;
  virtual String GetTimeFormat() const = 0;
  virtual String GetDateTimeFormat() const = 0;
  // The provider number under which the database types are registered.
  virtual int GetDBProvider() const = 0;
  // The database type of a column described with an OLE DB type code, flags and length.
  virtual int GetDBType(int sqlType, int flags, int length) const = 0;

  void AddFetchConverter(int dbType, int dataType) { AddFetchConverter(dbType, dataType, dataType); }
  void AddFetchConverter(int dbType, int dataType, int fetchType) {
    AddFetchConverter(dbType, -1, -1, -1, -1, dataType, fetchType);
  }
  void AddFetchConverter(int dbType, int lengthMin, int lengthMax, int scaleMin, int scaleMax, int dataType,
                         int fetchType);
  void AddOnDemandConverter(int sourceType, int destType, TConvertProc getValue, TConvertProc putValue);

  // The first registration for the column and data type; nullptr when none.
  const TFetchConverter* GetFetchConverter(int dbType, int length, int scale, int dataType) const;
  const TOnDemandConverter* GetOnDemandConverter(int sourceType, int destType) const;
  const std::vector<TFetchConverter>& FetchConverters() const { return fetch_; }
  const std::vector<TOnDemandConverter>& OnDemandConverters() const { return onDemand_; }

 private:
  std::vector<TFetchConverter> fetch_;
  std::vector<TOnDemandConverter> onDemand_;
};

// An application's rule: columns of DBType within the length and scale ranges (-1: no
// bound) become fields of FieldType.
struct TKXMapRule {
  int DBType;
  int LengthMin = -1, LengthMax = -1, ScaleMin = -1, ScaleMax = -1;
  int FieldType;
  bool IgnoreErrors = false;  // a rule the provider cannot follow leaves the field as it is
};

class TKXMapRules {
 public:
  virtual ~TKXMapRules() = default;
  // The provider's converter manager (a class operation of each provider's rules).
  virtual const TConverterManager& GetConverterManager() const = 0;

  void Add(const TKXMapRule& rule) { rules_.push_back(rule); }
  void Clear() { rules_.clear(); }
  const std::vector<TKXMapRule>& Rules() const { return rules_; }

  // Applies the first rule that matches the column: DataType becomes the rule's field
  // type and FetchType the type to fetch the value as (DataType itself when the column
  // already has it). Without a matching rule both keep the column's data type. A rule
  // with no fetch converter raises EDatabaseError, unless it ignores errors.
  void DetectFieldType(int dbType, int length, int scale, int& dataType, int& fetchType) const;

 private:
  std::vector<TKXMapRule> rules_;
};
