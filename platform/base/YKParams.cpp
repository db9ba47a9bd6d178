/*
 * Keeps a parameter's value in one of two places: the inherited TParam for plain types, a shared
 * TBlob for blob types. Value, SetValue and IsNull ask Blob() which one applies, so they follow
 * the current data type. SetDataType creates or drops the object as the type changes, and array
 * values from index 1 up sit in a separate vector.
 */
#include "base/YKParams.h"

bool ParamStringAsAnsiString = false;

namespace {
bool IsMemoType(TFieldType t) { return t == ftMemo || t == ftFmtMemo || t == ftOraClob || t == ftWideMemo; }
}  // namespace

void TYKParam::SetValueCount(int count) {
  // Value 0 lives outside the vector, which therefore holds count - 1 entries: 5 gives 4, and 0 or
  // less gives none, leaving ValueCount at 1.
  extraValues_.resize(static_cast<size_t>(std::max(count, 1) - 1));
}

Variant TYKParam::Values(int index) const {
  if (index < 0 || index >= ValueCount()) KXListIndexError(index);
  return index == 0 ? Value() : extraValues_[static_cast<size_t>(index - 1)];
}

void TYKParam::SetValues(int index, const Variant& value) {
  if (index < 0 || index >= ValueCount()) KXListIndexError(index);
  if (index == 0) return SetValue(value);
  extraValues_[static_cast<size_t>(index - 1)] = value.Deref();
}

void TYKParam::SetParamObject(TSharedObject* object) {
  if (object == object_.get()) return;
  // The handle takes over a reference without adding one, so the parameter's own is added first.
  if (object != nullptr) object->AddRef();
  object_.reset(object);
}

TBlob* TYKParam::Blob() const {
  return IsBlobDataType(DataType()) ? dynamic_cast<TBlob*>(object_.get()) : nullptr;
}

TSharedObject* TYKParam::CreateObject() const {
  return IsBlobDataType(DataType()) ? new TBlob(DataType() == ftWideMemo) : nullptr;
}

void TYKParam::SetDataType(TFieldType value) {
  // An unchanged type still goes on when it needs an object and has none yet.
  if (value == DataType() && (object_ != nullptr || !IsSharedObjectDataType(value))) return;
  bool carry = object_ != nullptr && !IsNull();
  // Read before the type changes, because Value decodes the blob by the current type.
  Variant old = carry ? Value() : Variant();
  TParam::SetDataType(value);
  object_.reset(IsSharedObjectDataType(value) ? CreateObject() : nullptr);
  if (carry && Blob() != nullptr) SetValue(old);
}

bool TYKParam::IsNull() const {
  if (TBlob* blob = Blob()) return blob->IsNull();
  return TParam::IsNull();
}

Variant TYKParam::Value() const {
  TBlob* blob = Blob();
  if (blob == nullptr) return TParam::Value();
  if (blob->IsNull()) return Null();
  if (!IsMemoType(DataType())) return BytesToVariant(blob->AsBytes());
  return blob->IsUnicode() ? Variant(blob->AsWideString()) : Variant(AnsiToUnicode(blob->AsString()));
}

void TYKParam::SetValue(const Variant& value) {
  TBlob* blob = Blob();
  if (blob == nullptr) return TParam::SetValue(value);
  const Variant& v = value.Deref();
  if (v.IsNull() || v.IsEmpty())
    blob->Clear();
  else if (v.VarType() == (varArray | varByte))
    blob->SetAsBytes(VariantToBytes(v));
  else if (blob->IsUnicode())
    blob->SetAsWideString(v.AsString());
  else
    blob->SetAsString(v.VarType() == varString ? v.AsAnsiString() : UnicodeToAnsi(v.AsString()));
  // The blob path bypasses TParam::SetValue, so the bound mark is set here.
  SetBound(true);
}

void TYKParam::Assign(const TPersistent* source) {
  TParam::Assign(source);
  auto* param = dynamic_cast<const TYKParam*>(source);
  if (param == nullptr || param == this) return;
  subDataType_ = param->subDataType_;
  tableTypeName_ = param->tableTypeName_;
  extraValues_ = param->extraValues_;
  if (param->object_ != nullptr && param->Blob() == nullptr) SetParamObject(param->object_.get());
}
