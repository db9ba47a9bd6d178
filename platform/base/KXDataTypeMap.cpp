/*
 * Looks up type mappings and moves values between variants and blobs. Types, converters and rules
 * sit in plain vectors searched front to back, so registration order decides which of several
 * matches wins. DetectFieldType ties them together: it walks the rules, asks the provider's
 * converter manager for a fetch converter, and uses the type registry only to name a type in its
 * error. The finders return pointers into the vectors, which a later registration can invalidate,
 * so register first and look up afterwards.
 */
#include "base/KXDataTypeMap.h"

#include "rtl/RtlException.h"

namespace {

// Both ends are inclusive and a negative bound is open. With low -1 and high 10, a value of 10
// passes and 11 fails; a high of 0 is a real bound, not an open one.
bool InRange(int value, int low, int high) { return (low < 0 || value >= low) && (high < 0 || value <= high); }

TBlob& DestBlob(TConvertValue& dest) {
  RTL_ASSERT(dest.Blob != nullptr, u"KXDataTypeMap");
  return *dest.Blob;
}

const TBlob& SourceBlob(const TConvertValue& source) {
  RTL_ASSERT(source.Blob != nullptr, u"KXDataTypeMap");
  return *source.Blob;
}

}  // namespace

void TDBTypeInfos::Add(int dbType, const String& name, bool hasLength, bool hasScale) {
  items_.push_back({dbType, name, hasLength, hasScale});
}

const TDBTypeInfo* TDBTypeInfos::FindByName(std::u16string_view name) const {
  for (const TDBTypeInfo& info : items_)
    if (SameText(info.Name, name)) return &info;
  return nullptr;
}

const TDBTypeInfo* TDBTypeInfos::FindByType(int dbType) const {
  for (const TDBTypeInfo& info : items_)
    if (info.DBType == dbType) return &info;
  return nullptr;
}

TDBTypeInfos& DBTypeInfos() {
  // Built on the first call, so static initializers in other files can register types in whatever
  // order they run.
  static TDBTypeInfos infos;
  return infos;
}

void TDataConverters::AStrToBlob(const TConvertValue& source, TConvertValue& dest) {
  TBlob& blob = DestBlob(dest);
  AnsiString text = source.Value.AsAnsiString();
  if (blob.IsUnicode()) blob.SetAsWideString(AnsiToUnicode(text));
  else blob.SetAsString(text);
}

void TDataConverters::BlobToAStr(const TConvertValue& source, TConvertValue& dest) {
  const TBlob& blob = SourceBlob(source);
  dest.Value = blob.IsUnicode() ? UnicodeToAnsi(blob.AsWideString()) : blob.AsString();
}

void TDataConverters::WStrToBlob(const TConvertValue& source, TConvertValue& dest) {
  TBlob& blob = DestBlob(dest);
  String text = source.Value.AsString();
  if (blob.IsUnicode()) blob.SetAsWideString(text);
  else blob.SetAsString(UnicodeToAnsi(text));
}

void TDataConverters::BlobToWStr(const TConvertValue& source, TConvertValue& dest) {
  const TBlob& blob = SourceBlob(source);
  dest.Value = blob.IsUnicode() ? blob.AsWideString() : AnsiToUnicode(blob.AsString());
}

void TDataConverters::BytesToBlob(const TConvertValue& source, TConvertValue& dest) {
  DestBlob(dest).SetAsBytes(VariantToBytes(source.Value));
}

void TDataConverters::BlobToBytes(const TConvertValue& source, TConvertValue& dest) {
  dest.Value = BytesToVariant(SourceBlob(source).AsBytes());
}

// Only the pointer is copied: both sides then share one blob, which must outlive the use of
// either.
void TDataConverters::CopyPtr(const TConvertValue& source, TConvertValue& dest) { dest.Blob = source.Blob; }

void TConverterManager::AddFetchConverter(int dbType, int lengthMin, int lengthMax, int scaleMin, int scaleMax,
                                          int dataType, int fetchType) {
  fetch_.push_back({dbType, lengthMin, lengthMax, scaleMin, scaleMax, dataType, fetchType});
}

void TConverterManager::AddOnDemandConverter(int sourceType, int destType, TConvertProc getValue,
                                             TConvertProc putValue) {
  onDemand_.push_back({sourceType, destType, getValue, putValue});
}

const TFetchConverter* TConverterManager::GetFetchConverter(int dbType, int length, int scale, int dataType) const {
  // For overlapping ranges, register the narrow one first: if 0..100 precedes 0..10, a column of
  // length 5 takes the former.
  for (const TFetchConverter& c : fetch_)
    if (c.DBType == dbType && c.DataType == dataType && InRange(length, c.LengthMin, c.LengthMax) &&
        InRange(scale, c.ScaleMin, c.ScaleMax))
      return &c;
  return nullptr;
}

const TOnDemandConverter* TConverterManager::GetOnDemandConverter(int sourceType, int destType) const {
  for (const TOnDemandConverter& c : onDemand_)
    if (c.SourceType == sourceType && c.DestType == destType) return &c;
  return nullptr;
}

void TKXMapRules::DetectFieldType(int dbType, int length, int scale, int& dataType, int& fetchType) const {
  // Set before the loop, so that the early returns and the case without a match report the
  // column's own type.
  fetchType = dataType;
  for (const TKXMapRule& rule : rules_) {
    if (rule.DBType != dbType || !InRange(length, rule.LengthMin, rule.LengthMax) ||
        !InRange(scale, rule.ScaleMin, rule.ScaleMax))
      continue;
    // No converter is needed here, so none has to be registered for a type mapped to itself.
    if (rule.FieldType == dataType) return;
    if (const TFetchConverter* c = GetConverterManager().GetFetchConverter(dbType, length, scale, rule.FieldType)) {
      dataType = c->DataType;
      fetchType = c->FetchType;
      return;
    }
    // The search ends at this rule, so later rules that also match the column are not tried.
    if (rule.IgnoreErrors) return;
    const TDBTypeInfo* info = DBTypeInfos().FindByType(dbType);
    DatabaseError(Format(u"Cannot map database type %s to field data type %d",
                         {info ? info->Name : IntToStr(dbType), rule.FieldType}));
  }
}
