/*
 * Implements dataset fields: reading and writing through the owning dataset, converting and
 * checking values by type, and building fields from definitions. A field holds no value itself;
 * reads and writes go to the dataset it is attached to, and without one they raise. Each typed
 * class narrows an incoming value in ConvertValue to the form it keeps, raising instead of
 * truncating or clamping when a length or range is exceeded. TFieldDef::CreateField picks a class
 * by type, configures the field and hands it to TFields, which owns it and sets its dataset link.
 * TFields also keeps a count of non-data fields that has to follow each add, removal and kind
 * change.
 */
#include "rtl/RtlDB.h"

#include <algorithm>
#include <cmath>

void DatabaseError(const String& message, const TComponent* component) {
  // The one-argument overload does not return, so the plain call below runs only when there is no
  // component or it has no name. A component named Orders turns "x" into "Orders: x".
  if (component != nullptr && !component->Name().empty()) DatabaseError(component->Name() + u": " + message);
  DatabaseError(message);
}

namespace {
constexpr const char16_t* kUnit = u"RtlDB";

[[noreturn]] void FieldError(const TField& field, const String& message) { DatabaseError(message, field.DataSet()); }

// Each byte becomes the code unit of the same number, so 0xE9 gives U+00E9; no code page or UTF-8
// decoding takes place.
String BytesAsText(const TBytes& bytes) {
  String s;
  for (uint8_t b : bytes) s += static_cast<char16_t>(b);
  return s;
}

// Byte values: byte arrays as they are, text as its 8-bit form.
TBytes ValueBytes(const Variant& v) {
  if (v.IsArray()) return VariantToBytes(v);
  // A varString value already holds 8-bit text, so its bytes are taken directly; going through
  // UTF-16 and back could change them.
  AnsiString a = v.VarType() == varString ? v.AsAnsiString() : UnicodeToAnsi(v.AsString());
  return TBytes(a.Bytes.begin(), a.Bytes.end());
}

// A Size of 0 or less means no limit. The length is in whatever unit the caller counts; the unit
// argument only words the message.
void CheckLength(const TField& field, size_t length, const char16_t* unit) {
  if (field.Size() > 0 && length > static_cast<size_t>(field.Size()))
    FieldError(field, Format(u"Value of field '%s' is too long (%d %s, at most %d)",
                             {field.FieldName(), static_cast<int64_t>(length), unit, field.Size()}));
}

[[noreturn]] void RangeError(const TField& field, const String& value, const String& low, const String& high) {
  FieldError(field, Format(u"%s is not a valid value for field '%s'. The allowed range is %s to %s",
                           {value, field.FieldName(), low, high}));
}
}  // namespace

// ---- TField ----

TField::TField(TFieldType dataType, int size) : dataType_(dataType), size_(size) {}
TField::~TField() = default;

// The dataset's count moves by the difference between new and old kind: data to calculated is 1 -
// 0 = +1, calculated back to data is -1, calculated to lookup is 0. It must run before fieldKind_
// is overwritten. A field without a dataset is not counted here; TFields::Add counts it by the
// kind it has then.
void TField::SetFieldKind(TFieldKind kind) {
  if (dataSet_) dataSet_->Fields().calculated_ += (kind != fkData) - (fieldKind_ != fkData);
  fieldKind_ = kind;
}

int TField::Index() const { return dataSet_ ? dataSet_->Fields().IndexOf(this) : -1; }

Variant TField::Value() const {
  if (dataSet_ == nullptr) DatabaseError(Format(u"Field '%s' has no dataset", {fieldName_}));
  return dataSet_->ReadField(*this);
}

void TField::SetValue(const Variant& value) {
  if (dataSet_ == nullptr) DatabaseError(Format(u"Field '%s' has no dataset", {fieldName_}));
  dataSet_->WriteField(*this, value);
  // Reached only when the write succeeded; an exception from WriteField leaves OnChange unfired.
  if (OnChange) OnChange(this);
}

Variant TField::OldValue() const {
  if (dataSet_ == nullptr) DatabaseError(Format(u"Field '%s' has no dataset", {fieldName_}));
  // A closed dataset, or a field that is not a data field, has no earlier value and gives Null
  // rather than an error.
  return dataSet_->Active() && fieldKind_ == fkData ? dataSet_->GetFieldOldValue(*this) : Null();
}

// The base conversion only resolves a reference and checks nothing. TVariantField inherits it, so
// it takes a value of whatever type.
Variant TField::ConvertValue(const Variant& value) const { return value.Deref(); }

String TField::AsString() const {
  Variant v = Value();
  // Null and unassigned values both read as empty text, so callers that must tell Null from ""
  // have to ask IsNull.
  if (v.IsNull() || v.IsEmpty()) return String();
  if (v.IsArray()) return BytesAsText(VariantToBytes(v));
  // Date and time fields are formatted here because the general conversion works from the variant
  // alone and cannot know that the field holds only one half of a date-time.
  if (dataType_ == ftDate) return DateToStr(v.AsDateTime());
  if (dataType_ == ftTime) return TimeToStr(v.AsDateTime());
  return v.AsString();
}

namespace {
// Shared by the typed getters: Null or unassigned becomes T{}, meaning 0, false or an empty array,
// and the reader runs only on a real value. The value is fetched once, so the test and the
// conversion see the same one.
template <class T, class Read>
T ReadField(const TField& f, Read read) {
  Variant v = f.Value();
  return v.IsNull() || v.IsEmpty() ? T{} : read(v);
}
}  // namespace

AnsiString TField::AsAnsiString() const { return UnicodeToAnsi(AsString()); }
int32_t TField::AsInteger() const { return ReadField<int32_t>(*this, [](const Variant& v) { return v.AsInteger(); }); }
int64_t TField::AsLargeInt() const { return ReadField<int64_t>(*this, [](const Variant& v) { return v.AsInt64(); }); }
double TField::AsFloat() const { return ReadField<double>(*this, [](const Variant& v) { return v.AsDouble(); }); }
Currency TField::AsCurrency() const {
  return ReadField<Currency>(*this, [](const Variant& v) { return v.AsCurrency(); });
}
TBcd TField::AsBCD() const { return ReadField<TBcd>(*this, [](const Variant& v) { return v.AsBcd(); }); }
bool TField::AsBoolean() const { return ReadField<bool>(*this, [](const Variant& v) { return v.AsBoolean(); }); }
TDateTime TField::AsDateTime() const {
  return ReadField<TDateTime>(*this, [](const Variant& v) { return v.AsDateTime(); });
}
TSQLTimeStamp TField::AsSQLTimeStamp() const {
  return ReadField<TSQLTimeStamp>(*this, [](const Variant& v) { return v.AsSQLTimeStamp(); });
}
TBytes TField::AsBytes() const { return ReadField<TBytes>(*this, ValueBytes); }

void TField::GetText(String& text, bool) const { text = AsString(); }

String TField::GetTextOf(bool displayText) const {
  String text;
  // A handler replaces GetText entirely: it starts with empty text, not the default, and whatever
  // it leaves there is the result.
  if (OnGetText)
    OnGetText(const_cast<TField*>(this), text, displayText);
  else
    GetText(text, displayText);
  return text;
}

// Only a TParam is handled here; other targets go to the base class.
void TField::AssignTo(TPersistent* dest) const {
  if (auto* param = dynamic_cast<TParam*>(dest)) return param->AssignField(*this);
  TComponent::AssignTo(dest);
}

Variant TStringField::ConvertValue(const Variant& value) const {
  String s = value.AsString();
  // Length is counted in UTF-16 code units, so a character outside the basic plane counts as two
  // against Size.
  CheckLength(*this, s.size(), u"characters");
  return s;
}

Variant TIntegerField::ConvertValue(const Variant& value) const {
  int64_t v = value.AsInt64();
  // One nonzero bound switches both on: with 0 and 100 set, -1 is refused as well as 101. With
  // both at 0 the limits of the integer type apply, such as 0 to 255 for TByteField.
  bool ranged = min_ != 0 || max_ != 0;
  int64_t low = ranged ? min_ : low_, high = ranged ? max_ : high_;
  if (v < low || v > high) RangeError(*this, IntToStr(v), IntToStr(low), IntToStr(high));
  // These two types need a 64-bit variant: a ftLongWord value may reach 4294967295, beyond a
  // 32-bit int.
  if (DataType() == ftLargeint || DataType() == ftLongWord) return Variant(static_cast<long long>(v));
  return Variant(static_cast<int>(v));
}

Variant TFloatField::ConvertValue(const Variant& value) const {
  double v = value.AsDouble();
  // NaN has to be stopped before the range test, since comparisons with it are false and it would
  // pass as in range.
  if (!std::isfinite(v)) FieldError(*this, Format(u"Invalid value for field '%s'", {FieldName()}));
  if ((min_ != 0 || max_ != 0) && (v < min_ || v > max_))
    RangeError(*this, FloatToStr(v), FloatToStr(min_), FloatToStr(max_));
  // Money keeps every digit of its 64-bit count of ten-thousandths; a double would
  // round it beyond 2^53 units.
  if (DataType() == ftCurrency) return Variant(value.AsCurrency());
  return DataType() == ftSingle ? Variant(static_cast<float>(v)) : Variant(v);
}

Variant TBCDField::ConvertValue(const Variant& value) const {
  ::Currency v = value.AsCurrency();
  if ((min_ != ::Currency() || max_ != ::Currency()) && (v < min_ || v > max_))
    RangeError(*this, CurrToStr(v), CurrToStr(min_), CurrToStr(max_));
  return v;
}

// Bounds are text and empty means none, so each side works alone and "0" is a real bound, unlike
// in the other numeric fields. The bounds are parsed again on each conversion.
Variant TFMTBCDField::ConvertValue(const Variant& value) const {
  TBcd v = value.AsBcd();
  if ((!min_.empty() && BcdCompare(v, StrToBcd(min_)) < 0) || (!max_.empty() && BcdCompare(v, StrToBcd(max_)) > 0))
    RangeError(*this, BcdToStr(v), min_, max_);
  return v;
}

Variant TBooleanField::ConvertValue(const Variant& value) const { return value.AsBoolean(); }

Variant TDateTimeField::ConvertValue(const Variant& value) const {
  TDateTime v = value.AsDateTime();
  // With a day count plus a fraction, 45000.75 is kept as 45000 by a date field and as 0.75 by a
  // time field.
  if (DataType() == ftDate) v = DateOf(v);
  if (DataType() == ftTime) v = TimeOf(v);
  return Variant::FromDateTime(v);
}

Variant TSQLTimeStampField::ConvertValue(const Variant& value) const { return value.AsSQLTimeStamp(); }
Variant TSQLTimeStampOffsetField::ConvertValue(const Variant& value) const { return value.AsSQLTimeStampOffset(); }

Variant TBinaryField::ConvertValue(const Variant& value) const {
  // The reference is resolved first because ValueBytes chooses its path by the variant's own type.
  // Text is accepted too and measured in its 8-bit form.
  TBytes bytes = ValueBytes(value.Deref());
  CheckLength(*this, bytes.size(), u"bytes");
  return BytesToVariant(bytes);
}

bool TBlobField::IsMemo() const {
  TFieldType t = DataType();
  return t == ftMemo || t == ftFmtMemo || t == ftOraClob || t == ftWideMemo;
}

// Binary kinds turn text into bytes, memo kinds turn bytes into text. Size is not checked, so it
// does not limit a blob.
Variant TBlobField::ConvertValue(const Variant& value) const {
  const Variant& v = value.Deref();
  if (!IsMemo()) return BytesToVariant(ValueBytes(v));
  return v.IsArray() ? Variant(BytesAsText(VariantToBytes(v))) : Variant(v.AsString());
}

void TBlobField::GetText(String& text, bool) const {
  text = DataType() == ftWideMemo ? u"(WIDEMEMO)" : IsMemo() ? u"(MEMO)" : u"(BLOB)";
}

// Several types share one class whose constructor sets a single type: ftGraphic yields a
// TBlobField that starts as ftBlob. CreateField therefore sets the exact type afterwards. Types
// not listed give nullptr, which CreateField reports as an error.
TFieldClass DefaultFieldClass(TFieldType type) {
  switch (type) {
    case ftString: case ftFixedChar: return &NewField<TStringField>;
    case ftWideString: case ftFixedWideChar: return &NewField<TWideStringField>;
    case ftGuid: return &NewField<TGuidField>;
    case ftSmallint: return &NewField<TSmallintField>;
    case ftInteger: return &NewField<TIntegerField>;
    case ftWord: return &NewField<TWordField>;
    case ftShortint: return &NewField<TShortintField>;
    case ftByte: return &NewField<TByteField>;
    case ftLongWord: return &NewField<TLongWordField>;
    case ftAutoInc: return &NewField<TAutoIncField>;
    case ftLargeint: return &NewField<TLargeintField>;
    case ftBoolean: return &NewField<TBooleanField>;
    case ftFloat: return &NewField<TFloatField>;
    case ftCurrency: return &NewField<TCurrencyField>;
    case ftSingle: return &NewField<TSingleField>;
    case ftExtended: return &NewField<TExtendedField>;
    case ftBCD: return &NewField<TBCDField>;
    case ftFMTBcd: return &NewField<TFMTBCDField>;
    case ftDate: return &NewField<TDateField>;
    case ftTime: return &NewField<TTimeField>;
    case ftDateTime: return &NewField<TDateTimeField>;
    case ftTimeStamp: return &NewField<TSQLTimeStampField>;
    case ftTimeStampOffset: return &NewField<TSQLTimeStampOffsetField>;
    case ftBytes: return &NewField<TBytesField>;
    case ftVarBytes: return &NewField<TVarBytesField>;
    case ftBlob: case ftGraphic: case ftTypedBinary: case ftOraBlob: case ftParadoxOle: case ftDBaseOle:
      return &NewField<TBlobField>;
    case ftMemo: case ftFmtMemo: case ftOraClob: return &NewField<TMemoField>;
    case ftWideMemo: return &NewField<TWideMemoField>;
    case ftVariant: return &NewField<TVariantField>;
    default: return nullptr;
  }
}

// ---- TParam from a field ----

void TParam::AssignField(const TField& field) {
  name_ = field.FieldName();
  AssignFieldValue(field, field.Value());
  size_ = field.Size();
  if (auto* numeric = dynamic_cast<const TNumericField*>(&field)) precision_ = numeric->Precision();
}

void TParam::AssignFieldValue(const TField& field, const Variant& value) {
  // An auto-increment field becomes a plain integer parameter; other types carry over unchanged.
  SetDataType(field.DataType() == ftAutoInc ? ftInteger : field.DataType());
  SetValue(value);
}

// ---- TFields ----

TField* TFields::Fields(int index) const {
  if (index < 0 || index >= Count()) throw EListError(Format(u"List index out of bounds (%d)", {index}));
  return items_[static_cast<size_t>(index)].get();
}

// Compares addresses, so nullptr or a field of another dataset gives -1, which Remove relies on.
int TFields::IndexOf(const TField* field) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == field) return static_cast<int>(i);
  return -1;
}

TField* TFields::FindField(const String& name) const {
  for (const auto& f : items_)
    if (SameText(f->FieldName(), name)) return f.get();
  return nullptr;
}

TField* TFields::FieldByNumber(int fieldNo) const {
  for (const auto& f : items_)
    if (f->FieldNo() == fieldNo) return f.get();
  return nullptr;
}

// Takes ownership. The field must not belong to a dataset yet, and its name must be new, ignoring
// letter case. If the name is taken, the exception frees the field and the list stays as it was.
TField* TFields::Add(std::unique_ptr<TField> field) {
  RTL_ASSERT(field != nullptr && field->dataSet_ == nullptr, kUnit);
  if (FindField(field->FieldName())) DatabaseError(Format(u"Duplicate field name '%s'", {field->FieldName()}), dataSet_);
  field->dataSet_ = dataSet_;
  items_.push_back(std::move(field));
  // Read through items_ because field was moved from on the line before.
  calculated_ += items_.back()->FieldKind() != fkData;
  return items_.back().get();
}

std::unique_ptr<TField> TFields::Remove(TField* field) {
  int index = IndexOf(field);
  if (index < 0) return nullptr;
  // The pointer is moved out before the erase, which then destroys only an empty slot. Later
  // fields move down one index. Clearing the dataset link lets the caller add the field again.
  std::unique_ptr<TField> out = std::move(items_[static_cast<size_t>(index)]);
  items_.erase(items_.begin() + index);
  out->dataSet_ = nullptr;
  calculated_ -= out->FieldKind() != fkData;
  return out;
}

// Destroys the fields, so pointers obtained from Add or Fields become dangling. The count is reset
// by hand because a field's destructor does not adjust it.
void TFields::Clear() {
  items_.clear();
  calculated_ = 0;
}

// ---- field definitions ----

TField* TFieldDef::CreateField(TDataSet* dataSet) const {
  TFieldClass cls = dataSet->GetFieldClass(DataType);
  if (cls == nullptr) DatabaseError(Format(u"Field '%s' is of an unknown type", {Name}), dataSet);
  std::unique_ptr<TField> f = cls();
  f->SetFieldName(Name);
  f->SetDataType(DataType);
  // Without a positive Size the class default stays, such as 20 for strings or 38 for ftGuid.
  if (Size > 0) f->SetSize(Size);
  f->SetRequired(Required);
  f->SetReadOnly(ReadOnly);
  if (auto* numeric = dynamic_cast<TNumericField*>(f.get()); numeric && Precision > 0)
    numeric->SetPrecision(Precision);
  // Added last, so the dataset never holds a half-configured field. FieldNo is not copied from the
  // definition here.
  return dataSet->Fields().Add(std::move(f));
}

TFieldDef* TFieldDefs::Items(int index) const {
  if (index < 0 || index >= Count()) throw EListError(Format(u"List index out of bounds (%d)", {index}));
  return items_[static_cast<size_t>(index)].get();
}

TFieldDef* TFieldDefs::Add(const String& name, TFieldType dataType, int size, bool required) {
  if (IndexOf(name) >= 0) DatabaseError(Format(u"Duplicate name '%s' in field definitions", {name}));
  auto def = std::make_unique<TFieldDef>();
  def->Name = name;
  def->DataType = dataType;
  def->Size = size;
  def->Required = required;
  // Taken before the push, so the first definition gets 1. Definitions are allocated one by one,
  // so returned pointers survive growth of the list but not Clear.
  def->FieldNo = Count() + 1;
  items_.push_back(std::move(def));
  return items_.back().get();
}

int TFieldDefs::IndexOf(const String& name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (SameText(items_[i]->Name, name)) return static_cast<int>(i);
  return -1;
}

TFieldDef* TFieldDefs::Find(const String& name) const {
  int index = IndexOf(name);
  if (index < 0) DatabaseError(Format(u"Field '%s' not found", {name}));
  return items_[static_cast<size_t>(index)].get();
}

void TFieldDefs::Clear() {
  items_.clear();
  // An emptied list counts as out of date, so the definitions are read again at the next open.
  updated_ = false;
}

// Built on the first call and shared afterwards. The names carry no numbers and can be matched
// only by position, so their order must follow TFieldType exactly.
const TEnumInfo& TFieldTypeInfo() {
  static const TEnumInfo info(
      u"TFieldType",
      {u"ftUnknown", u"ftString", u"ftSmallint", u"ftInteger", u"ftWord", u"ftBoolean", u"ftFloat", u"ftCurrency",
       u"ftBCD", u"ftDate", u"ftTime", u"ftDateTime", u"ftBytes", u"ftVarBytes", u"ftAutoInc", u"ftBlob", u"ftMemo",
       u"ftGraphic", u"ftFmtMemo", u"ftParadoxOle", u"ftDBaseOle", u"ftTypedBinary", u"ftCursor", u"ftFixedChar",
       u"ftWideString", u"ftLargeint", u"ftADT", u"ftArray", u"ftReference", u"ftDataSet", u"ftOraBlob", u"ftOraClob",
       u"ftVariant", u"ftInterface", u"ftIDispatch", u"ftGuid", u"ftTimeStamp", u"ftFMTBcd", u"ftFixedWideChar",
       u"ftWideMemo", u"ftOraTimeStamp", u"ftOraInterval", u"ftLongWord", u"ftShortint", u"ftByte", u"ftExtended",
       u"ftConnection", u"ftParams", u"ftStream", u"ftTimeStampOffset", u"ftObject", u"ftSingle"});
  return info;
}

RTL_DEFINE_CLASS(TField, TComponent, nullptr, StrProp(u"FieldName", &Self::FieldName, &Self::SetFieldName),
                 BoolProp(u"ReadOnly", &Self::ReadOnly, &Self::SetReadOnly),
                 BoolProp(u"Required", &Self::Required, &Self::SetRequired), IntProp(u"Size", &Self::Size, &Self::SetSize, 0),
                 BoolProp(u"Visible", &Self::Visible, &Self::SetVisible, true))
