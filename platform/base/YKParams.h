// Parameters of the base data-access framework's component layer: TYKParam adds to
// the host's TParam what the commands and datasets of the layer carry (sub data type,
// table-type name, array values for array DML, and a shared object holding the
// value of blob parameters), TYKParams is their collection. Stands in for the
// framework's parameter classes. Also the layer's extended field types.
//
// Rules:
// - A parameter of a shared-object data type (IsSharedObjectDataType; here the
//   blob types) holds one reference to its object (CreateObject: a TBlob, Unicode for
//   ftWideMemo) while it has that type; switching to another such type makes a new
//   object and carries the value over; switching to any other type drops it.
// - Blob values: Value reads the memo types (ftMemo, ftFmtMemo, ftOraClob, ftWideMemo)
//   as String and the others as a byte array; an empty blob is Null. Writing a byte
//   array stores its bytes; any other value stores its text (UTF-16 in a Unicode blob,
//   8-bit text otherwise); Null or Empty clears the blob.
// - Array parameters: ValueCount values (1 by default); Values(0) is Value.
#pragma once

#include <vector>

#include "base/KXBlob.h"
#include "base/KXValues.h"
#include "rtl/RtlDBParams.h"

// The layer's field types beyond the host's list: XML columns and CLR user-defined types.
constexpr TFieldType ftXML = static_cast<TFieldType>(ftLastHostFieldType + 1);  // 52
constexpr TFieldType ftUDT = static_cast<TFieldType>(ftLastHostFieldType + 2);  // 53
static_assert(ftXML == 52 && ftUDT == 53, "the layer's extended field types keep their codes");

// Base switch: sized string parameters take their text as 8-bit ANSI text (off by default).
extern bool ParamStringAsAnsiString;

class TYKParam : public TParam {
 public:
  TYKParam() = default;
  TYKParam(const String& name, TFieldType dataType, TParamType paramType)
      : TParam(name, ftUnknown, paramType) {
    SetDataType(dataType);
  }
  ~TYKParam() override = default;

  int SubDataType() const { return subDataType_; }
  void SetSubDataType(int value) { subDataType_ = value; }
  const String& TableTypeName() const { return tableTypeName_; }
  void SetTableTypeName(const String& value) { tableTypeName_ = value; }

  // Array DML: values 0..ValueCount-1 (EListError outside); shrinking drops the tail.
  int ValueCount() const { return static_cast<int>(extraValues_.size()) + 1; }
  void SetValueCount(int count);
  Variant Values(int index) const;
  void SetValues(int index, const Variant& value);

  // The object holding the value (nullptr when none); the parameter keeps its own
  // reference, so the caller keeps the one it holds.
  TSharedObject* ParamObject() const { return object_.get(); }
  void SetParamObject(TSharedObject* object);
  // The object as a blob while the data type is a blob type, else nullptr.
  TBlob* Blob() const;

  virtual bool IsBlobDataType(TFieldType type) const { return IsHostBlobType(type); }
  virtual bool IsSharedObjectDataType(TFieldType type) const { return IsBlobDataType(type); }

  void SetDataType(TFieldType value) override;
  bool IsNull() const override;
  Variant Value() const override;
  void SetValue(const Variant& value) override;
  // TParam's copy; from a TYKParam also the sub data type, table-type name, array
  // values and (for non-blob objects) a shared reference to the source's object.
  // Blob contents are copied, so the two parameters stay independent.
  void Assign(const TPersistent* source) override;

 protected:
  // A new object (one reference, handed to the caller) for the current data type;
  // nullptr when the type holds none.
  virtual TSharedObject* CreateObject() const;

 private:
  int subDataType_ = 0;
  String tableTypeName_;
  std::vector<Variant> extraValues_;  // values 1..ValueCount-1
  TSharedHandle<TSharedObject> object_;
};

class TYKParams : public TParams {
 public:
  using TParams::TParams;

  TYKParam* Items(int index) const { return static_cast<TYKParam*>(TParams::Items(index)); }
  TYKParam* operator[](int index) const { return Items(index); }
  TYKParam* FindParam(const String& name) const override {
    return static_cast<TYKParam*>(TParams::FindParam(name));
  }
  TYKParam* ParamByName(const String& name) const override {
    return static_cast<TYKParam*>(TParams::ParamByName(name));
  }

 protected:
  std::unique_ptr<TParam> CreateItem() const override { return std::make_unique<TYKParam>(); }
  bool IsItemClass(const TParam& param) const override { return dynamic_cast<const TYKParam*>(&param); }
};
