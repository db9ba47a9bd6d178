// Parameters of the host's database framework: TParam (one named, typed value with
// a direction) and TParams (the owning collection). Stands in for the host's
// parameter classes, with what the command and dataset components call of them.
//
// Rules:
// - A typed setter (AsInteger, AsString, ...) sets the data type of its kind, then the
//   value; setting Value on a parameter of type ftUnknown takes the data type from the
//   variant (VarTypeToDataType); on a typed parameter the variant is kept as given.
//   Every value assignment marks the parameter Bound.
// - A typed getter converts the value as the host's Variant does; a null (or never
//   assigned) parameter reads as 0, false or empty text.
// - Setters that subclasses refine (SetDataType, SetSize, SetValue, SetAsString,
//   SetAsWideString, IsNull, Size) are virtual; the typed setters go through
//   SetDataType and SetValue.
// - Names compare ignoring letter case. ParamByName of an unknown name raises
//   EDatabaseError "Parameter '<name>' not found".
#pragma once

#include <memory>
#include <vector>

#include "rtl/RtlComponent.h"
#include "rtl/RtlDBTypes.h"
#include "rtl/RtlVariant.h"

class TParams;
class TField;

// The data type a value of this variant type gets in a parameter (ftUnknown for
// Empty and Null). Text of UTF-16 variants becomes ftWideString, 8-bit text ftString,
// byte arrays ftVarBytes.
TFieldType VarTypeToDataType(TVarType type);

class TParam : public TPersistent {
 public:
  TParam() = default;
  TParam(const String& name, TFieldType dataType, TParamType paramType);
  ~TParam() override = default;

  TParams* Collection() const { return collection_; }
  int Index() const;  // -1 outside a collection

  const String& Name() const { return name_; }
  void SetName(const String& name) { name_ = name; }
  TFieldType DataType() const { return dataType_; }
  virtual void SetDataType(TFieldType value) { dataType_ = value; }
  TParamType ParamType() const { return paramType_; }
  void SetParamType(TParamType value) { paramType_ = value; }
  virtual int Size() const { return size_; }
  virtual void SetSize(int value) { size_ = value; }
  int Precision() const { return precision_; }
  void SetPrecision(int value) { precision_ = value; }
  int NumericScale() const { return numericScale_; }
  void SetNumericScale(int value) { numericScale_ = value; }
  bool Bound() const { return bound_; }
  void SetBound(bool value) { bound_ = value; }

  virtual bool IsNull() const { return value_.IsNull() || value_.IsEmpty(); }
  virtual Variant Value() const { return value_; }
  virtual void SetValue(const Variant& value);
  Variant AsVariant() const { return Value(); }
  void SetAsVariant(const Variant& value) { SetValue(value); }
  // Null, keeping the data type.
  void Clear() { SetValue(::Null()); }

  String AsString() const;
  virtual void SetAsString(const String& value);  // ftString
  String AsWideString() const { return AsString(); }
  virtual void SetAsWideString(const String& value);  // ftWideString
  AnsiString AsAnsiString() const;
  void SetAsAnsiString(const AnsiString& value);  // ftString
  String AsMemo() const { return AsString(); }
  void SetAsMemo(const String& value);  // ftMemo
  String AsWideMemo() const { return AsString(); }
  void SetAsWideMemo(const String& value);  // ftWideMemo
  int32_t AsInteger() const;
  void SetAsInteger(int32_t value);  // ftInteger
  int32_t AsSmallInt() const { return AsInteger(); }
  void SetAsSmallInt(int16_t value);  // ftSmallint
  int32_t AsWord() const { return AsInteger(); }
  void SetAsWord(uint16_t value);  // ftWord
  int64_t AsLargeInt() const;
  void SetAsLargeInt(int64_t value);  // ftLargeint
  double AsFloat() const;
  void SetAsFloat(double value);  // ftFloat
  Currency AsCurrency() const;
  void SetAsCurrency(Currency value);  // ftCurrency
  Currency AsBCD() const { return AsCurrency(); }
  void SetAsBCD(Currency value);  // ftBCD
  TBcd AsFMTBCD() const;
  void SetAsFMTBCD(const TBcd& value);  // ftFMTBcd
  bool AsBoolean() const;
  void SetAsBoolean(bool value);  // ftBoolean
  TDateTime AsDateTime() const;
  void SetAsDateTime(TDateTime value);  // ftDateTime
  TDateTime AsDate() const { return AsDateTime(); }
  void SetAsDate(TDateTime value);  // ftDate
  TDateTime AsTime() const { return AsDateTime(); }
  void SetAsTime(TDateTime value);  // ftTime
  TSQLTimeStamp AsSQLTimeStamp() const;
  void SetAsSQLTimeStamp(const TSQLTimeStamp& value);  // ftTimeStamp
  TSQLTimeStampOffset AsSQLTimeStampOffset() const;
  void SetAsSQLTimeStampOffset(const TSQLTimeStampOffset& value);  // ftTimeStampOffset
  TBytes AsBytes() const;  // a byte-array value, else the bytes of the text (UTF-16LE)
  void SetAsBytes(const TBytes& value);  // ftVarBytes
  TBytes AsBlob() const { return AsBytes(); }
  void SetAsBlob(const TBytes& value);  // ftBlob

  // From a TParam: name, data type, direction, value, size, precision, scale and
  // Bound; from a TField: AssignField. Anything else: the host's assign error.
  void Assign(const TPersistent* source) override;
  // Name, data type, size, precision and scale of the field, and its value.
  void AssignField(const TField& field);
  void AssignFieldValue(const TField& field, const Variant& value);
  // Same name, data type, direction and value (VarCompareValue; Null equals Null).
  bool IsEqual(const TParam& other) const;

 private:
  friend class TParams;
  void SetTyped(TFieldType type, const Variant& value) {
    SetDataType(type);
    SetValue(value);
  }

  TParams* collection_ = nullptr;
  String name_;
  TFieldType dataType_ = ftUnknown;
  TParamType paramType_ = ptUnknown;
  int size_ = 0;
  int precision_ = 0;
  int numericScale_ = 0;
  bool bound_ = false;
  Variant value_;
};

class TParams : public TPersistent {
 public:
  explicit TParams(TPersistent* owner = nullptr) : owner_(owner) {}
  ~TParams() override;
  TParams(const TParams&) = delete;
  TParams& operator=(const TParams&) = delete;

  TPersistent* Owner() const { return owner_; }
  int Count() const { return static_cast<int>(items_.size()); }
  TParam* Items(int index) const;  // EListError outside 0..Count-1
  TParam* operator[](int index) const { return Items(index); }
  int IndexOf(const TParam* param) const;

  // A new parameter of the collection's item class, appended.
  TParam* Add();
  TParam* CreateParam(TFieldType dataType, const String& name, TParamType paramType);
  // Appends a parameter made elsewhere (of the item class, in no collection) and takes it over.
  void AddParam(std::unique_ptr<TParam> param);
  // Takes the parameter out of the collection and hands it to the caller.
  std::unique_ptr<TParam> RemoveParam(TParam* param);
  void Delete(int index);
  void Clear();

  // nullptr when no parameter has the name.
  virtual TParam* FindParam(const String& name) const;
  virtual TParam* ParamByName(const String& name) const;

  // The host's collection copy: Clear, then one new item per source item, each
  // assigned from its source item.
  void Assign(const TPersistent* source) override;
  // Values (and data types) of the parameters of the same name in source.
  void AssignValues(const TParams& source);
  bool IsEqual(const TParams& other) const;

  // Update brackets of the host's collection (nested; nothing is deferred here).
  void BeginUpdate() { ++updateCount_; }
  void EndUpdate() { if (updateCount_ > 0) --updateCount_; }
  int UpdateCount() const { return updateCount_; }

 protected:
  // The item class of the collection, and whether a parameter is of it.
  virtual std::unique_ptr<TParam> CreateItem() const { return std::make_unique<TParam>(); }
  virtual bool IsItemClass(const TParam&) const { return true; }

 private:
  TPersistent* owner_;
  std::vector<std::unique_ptr<TParam>> items_;
  int updateCount_ = 0;
};
