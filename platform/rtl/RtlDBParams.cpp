/*
 * Maps variant types to database field types and implements named parameters together with the
 * collection that owns them. Typed setters and Assign store through the virtual SetDataType and
 * then SetValue, so a subclass override sees both steps; typed readers go through ReadValue, which
 * settles null before converting. The collection holds its items by unique_ptr and sets a back
 * pointer in each, which AddParam fills in and RemoveParam clears. Raw pointers it returns are
 * borrowed and die with the item on Delete, Clear or Assign.
 */
#include "rtl/RtlDBParams.h"

#include <algorithm>


TFieldType VarTypeToDataType(TVarType type) {
  switch (type) {
    case varSmallint: return ftSmallint;
    case varInteger: return ftInteger;
    case varShortInt: return ftShortint;
    case varByte: return ftByte;
    case varWord: return ftWord;
    case varLongWord: return ftLongWord;
    // The field types have no unsigned 64-bit kind, so both widths share ftLargeint; only the type
    // is mapped here, the variant itself is not converted.
    case varInt64:
    case varUInt64: return ftLargeint;
    case varSingle: return ftSingle;
    case varDouble: return ftFloat;
    case varCurrency: return ftCurrency;
    case varDate: return ftDateTime;
    case varBoolean: return ftBoolean;
    case varOleStr:
    case varUString: return ftWideString;
    case varString: return ftString;
    case varFMTBcd: return ftFMTBcd;
    case varSQLTimeStamp: return ftTimeStamp;
    case varSQLTimeStampOffset: return ftTimeStampOffset;
    // Only arrays of bytes match this combined code; an array of another element type falls to
    // ftVariant.
    case varArray | varByte: return ftVarBytes;
    case varEmpty:
    case varNull: return ftUnknown;
    default: return ftVariant;
  }
}

// ---- TParam ----

TParam::TParam(const String& name, TFieldType dataType, TParamType paramType)
    : name_(name), dataType_(dataType), paramType_(paramType) {}

// Searches the collection on each call, so the result follows removals of earlier items.
int TParam::Index() const { return collection_ ? collection_->IndexOf(this) : -1; }

void TParam::SetValue(const Variant& value) {
  // The type is inferred only while it is unknown. Null leaves it at ftUnknown, so the next value
  // decides: Null, then a varInteger 5, gives ftInteger, and text set after that is stored as text
  // under ftInteger.
  if (dataType_ == ftUnknown) SetDataType(VarTypeToDataType(value.Deref().VarType()));
  value_ = value.Deref();
  // Null counts as an assignment too, so Clear leaves the parameter bound.
  bound_ = true;
}

namespace {
// Typed reads: a null parameter gives the zero value of the type.
template <class T, class Read>
T ReadValue(const TParam& p, Read read) {
  // IsNull and Value are virtual, so a subclass that redefines them also changes what the typed
  // readers return.
  if (p.IsNull()) return T{};
  return read(p.Value());
}
}  // namespace

String TParam::AsString() const {
  // Dates and times read as the text of their part of the value.
  return ReadValue<String>(*this, [this](const Variant& v) {
    // The declared data type picks the format, not the variant's own type, because date, time and
    // date-time parameters are all stored as date-time variants.
    if (dataType_ == ftDate) return DateToStr(v.AsDateTime());
    if (dataType_ == ftTime) return TimeToStr(v.AsDateTime());
    return v.AsString();
  });
}
AnsiString TParam::AsAnsiString() const {
  return ReadValue<AnsiString>(*this, [](const Variant& v) { return v.AsAnsiString(); });
}
int32_t TParam::AsInteger() const {
  return ReadValue<int32_t>(*this, [](const Variant& v) { return v.AsInteger(); });
}
int64_t TParam::AsLargeInt() const {
  return ReadValue<int64_t>(*this, [](const Variant& v) { return v.AsInt64(); });
}
double TParam::AsFloat() const {
  return ReadValue<double>(*this, [](const Variant& v) { return v.AsDouble(); });
}
Currency TParam::AsCurrency() const {
  return ReadValue<Currency>(*this, [](const Variant& v) { return v.AsCurrency(); });
}
TBcd TParam::AsFMTBCD() const {
  return ReadValue<TBcd>(*this, [](const Variant& v) { return v.AsBcd(); });
}
bool TParam::AsBoolean() const {
  return ReadValue<bool>(*this, [](const Variant& v) { return v.AsBoolean(); });
}
TDateTime TParam::AsDateTime() const {
  return ReadValue<TDateTime>(*this, [](const Variant& v) { return v.AsDateTime(); });
}
TSQLTimeStamp TParam::AsSQLTimeStamp() const {
  return ReadValue<TSQLTimeStamp>(*this, [](const Variant& v) { return v.AsSQLTimeStamp(); });
}
TSQLTimeStampOffset TParam::AsSQLTimeStampOffset() const {
  return ReadValue<TSQLTimeStampOffset>(*this, [](const Variant& v) { return v.AsSQLTimeStampOffset(); });
}
TBytes TParam::AsBytes() const {
  return ReadValue<TBytes>(*this, [](const Variant& v) {
    if (v.IsArray()) return VariantToBytes(v);
    String s = v.AsString();
    // Two bytes per UTF-16 unit, low byte first whatever the machine's byte order: u"A" (0x0041)
    // gives 41 00, and 0x20AC gives AC 20.
    TBytes bytes(s.size() * 2);
    for (size_t i = 0; i < s.size(); ++i) {
      bytes[2 * i] = static_cast<uint8_t>(s[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<uint8_t>(s[i] >> 8);
    }
    return bytes;
  });
}

// SetTyped fixes the type before the value, so SetValue finds a known type and does not infer one
// from the variant.
void TParam::SetAsString(const String& value) { SetTyped(ftString, value); }
void TParam::SetAsWideString(const String& value) { SetTyped(ftWideString, value); }
void TParam::SetAsAnsiString(const AnsiString& value) { SetTyped(ftString, value); }
void TParam::SetAsMemo(const String& value) { SetTyped(ftMemo, value); }
void TParam::SetAsWideMemo(const String& value) { SetTyped(ftWideMemo, value); }
void TParam::SetAsInteger(int32_t value) { SetTyped(ftInteger, value); }
void TParam::SetAsSmallInt(int16_t value) { SetTyped(ftSmallint, value); }
void TParam::SetAsWord(uint16_t value) { SetTyped(ftWord, value); }
void TParam::SetAsLargeInt(int64_t value) { SetTyped(ftLargeint, value); }
void TParam::SetAsFloat(double value) { SetTyped(ftFloat, value); }
void TParam::SetAsCurrency(Currency value) { SetTyped(ftCurrency, value); }
void TParam::SetAsBCD(Currency value) { SetTyped(ftBCD, value); }
void TParam::SetAsFMTBCD(const TBcd& value) { SetTyped(ftFMTBcd, value); }
void TParam::SetAsBoolean(bool value) { SetTyped(ftBoolean, value); }
void TParam::SetAsDateTime(TDateTime value) { SetTyped(ftDateTime, Variant::FromDateTime(value)); }
void TParam::SetAsDate(TDateTime value) { SetTyped(ftDate, Variant::FromDateTime(value)); }
void TParam::SetAsTime(TDateTime value) { SetTyped(ftTime, Variant::FromDateTime(value)); }
void TParam::SetAsSQLTimeStamp(const TSQLTimeStamp& value) { SetTyped(ftTimeStamp, value); }
void TParam::SetAsSQLTimeStampOffset(const TSQLTimeStampOffset& value) { SetTyped(ftTimeStampOffset, value); }
// Bytes and blobs are stored in the same form and differ only in the data type.
void TParam::SetAsBytes(const TBytes& value) { SetTyped(ftVarBytes, BytesToVariant(value)); }
void TParam::SetAsBlob(const TBytes& value) { SetTyped(ftBlob, BytesToVariant(value)); }

void TParam::Assign(const TPersistent* source) {
  auto* param = dynamic_cast<const TParam*>(source);
  if (param == nullptr) return TPersistent::Assign(source);  // a TField assigns itself (AssignTo)
  // Assigning to itself would still mark the parameter bound on the way through SetValue, so it
  // stops here.
  if (param == this) return;
  name_ = param->name_;
  paramType_ = param->paramType_;
  // The type goes first so that SetValue keeps it instead of inferring from this parameter's
  // former state.
  SetDataType(param->DataType());
  SetValue(param->Value());
  // Copied after the virtual calls, so the source's figures win over anything an override derived
  // from the type or value.
  size_ = param->size_;
  precision_ = param->precision_;
  numericScale_ = param->numericScale_;
  // Must stay after SetValue, which sets the flag: copying a parameter that was never bound has to
  // end with false.
  bound_ = param->bound_;
}

bool TParam::IsEqual(const TParam& other) const {
  // Size, precision, scale and Bound do not take part. The array test comes before the comparison
  // so that both sides are read the same way, either as bytes or as plain variants. An ftInteger 5
  // and an ftLargeint 5 differ by type alone.
  return SameText(name_, other.name_) && dataType_ == other.dataType_ && paramType_ == other.paramType_ &&
         Value().IsArray() == other.Value().IsArray() &&
         (Value().IsArray() ? AsBytes() == other.AsBytes()
                            : VarCompareValue(Value(), other.Value()) == TVariantRelationship::vrEqual);
}

// ---- TParams ----

TParams::~TParams() { Clear(); }

TParam* TParams::Items(int index) const {
  if (index < 0 || index >= Count()) throw EListError(Format(u"List index out of bounds (%d)", {index}));
  return items_[static_cast<size_t>(index)].get();
}

// Compares addresses, not names, so an equal parameter from elsewhere gives -1.
int TParams::IndexOf(const TParam* param) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == param) return static_cast<int>(i);
  return -1;
}

TParam* TParams::Add() {
  // Goes through AddParam so that an item from an overridden CreateItem passes the same checks and
  // gets its back pointer.
  AddParam(CreateItem());
  return items_.back().get();
}

TParam* TParams::CreateParam(TFieldType dataType, const String& name, TParamType paramType) {
  TParam* p = Add();
  p->SetName(name);
  p->SetDataType(dataType);
  p->SetParamType(paramType);
  return p;
}

void TParams::AddParam(std::unique_ptr<TParam> param) {
  // A parameter belongs to one collection at a time; one that is still owned must first be taken
  // out with RemoveParam.
  RTL_ASSERT(param != nullptr && param->collection_ == nullptr && IsItemClass(*param), u"RtlDBParams");
  param->collection_ = this;
  items_.push_back(std::move(param));
}

std::unique_ptr<TParam> TParams::RemoveParam(TParam* param) {
  int index = IndexOf(param);
  if (index < 0) return nullptr;
  // Ownership moves out before the erase, which would otherwise destroy the parameter.
  std::unique_ptr<TParam> out = std::move(items_[static_cast<size_t>(index)]);
  items_.erase(items_.begin() + index);
  // Without this reset AddParam would refuse the parameter later.
  out->collection_ = nullptr;
  return out;
}

void TParams::Delete(int index) {
  // Called for its range check alone; erase does not check the index itself.
  Items(index);
  items_.erase(items_.begin() + index);
}

void TParams::Clear() { items_.clear(); }

// With duplicate names the one added first is found.
TParam* TParams::FindParam(const String& name) const {
  for (const auto& p : items_)
    if (SameText(p->Name(), name)) return p.get();
  return nullptr;
}

TParam* TParams::ParamByName(const String& name) const {
  // Uses the virtual FindParam, so an override of the lookup serves both methods.
  TParam* p = FindParam(name);
  if (p == nullptr) DatabaseError(Format(u"Parameter '%s' not found", {name}));
  return p;
}

void TParams::Assign(const TPersistent* source) {
  auto* params = dynamic_cast<const TParams*>(source);
  if (params == nullptr) return TPersistent::Assign(source);
  // Clear below would destroy the source if it were this same collection.
  if (params == this) return;
  BeginUpdate();
  Clear();
  // Items are made by this collection's CreateItem, so the copies take its item class, not the
  // source's.
  for (const auto& p : params->items_) Add()->Assign(p.get());
  EndUpdate();
}

// Parameters without a namesake in source keep their type and value; names found only in source
// are ignored.
void TParams::AssignValues(const TParams& source) {
  for (const auto& p : items_)
    if (TParam* s = source.FindParam(p->Name())) {
      p->SetDataType(s->DataType());
      p->SetValue(s->Value());
    }
}

bool TParams::IsEqual(const TParams& other) const {
  // Equal counts keep the index valid on both sides below. Comparison is by position, so the same
  // parameters in another order are unequal.
  if (Count() != other.Count()) return false;
  for (int i = 0; i < Count(); ++i)
    if (!Items(i)->IsEqual(*other.Items(i))) return false;
  return true;
}
