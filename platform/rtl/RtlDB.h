// The host's database framework: fields (TField and the typed field classes), field
// definitions, and the abstract dataset TDataSet with its state machine. Stands in
// for the host's data unit, with what the base layer's datasets and the components
// call of it. Parameters are in RtlDBParams.h.
//
// Rules:
// - States: dsInactive until Open; dsBrowse while open; Edit, Insert and Append enter
//   dsEdit or dsInsert; Post and Cancel return to dsBrowse; OnCalcFields runs in
//   dsCalcFields. Navigation, Refresh and Close first post (a modified record) or
//   cancel a pending edit (CheckBrowseMode; Close cancels).
// - Every operation fires its Before event first (an exception there, EAbort included,
//   stops the operation with nothing changed) and its After event last. Post and
//   Delete failures go to OnPostError/OnDeleteError/OnEditError, whose action decides:
//   daFail raises, daAbort aborts silently (EAbort), daRetry repeats.
// - Navigation: First sets Bof, Last sets Eof; Next on the last record sets Eof and
//   stays there, Prior on the first sets Bof; an empty dataset is Bof and Eof.
// - Fields read the active record: the edit buffer in dsEdit/dsInsert, else the
//   current record (Null on an empty dataset). Writing a data field needs dsEdit or
//   dsInsert, a calculated field dsCalcFields; read-only fields refuse; numeric
//   fields check their MinValue..MaxValue range when one is set; text longer than the
//   field's Size is refused (nothing is cut off).
// - A subclass supplies the data through the protected Internal* hooks and the field
//   value hooks; bookmarks are opaque byte strings the subclass makes and reads.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "rtl/RtlComponent.h"
#include "rtl/RtlDBParams.h"
#include "rtl/RtlDBTypes.h"
#include "rtl/RtlTypInfo.h"
#include "rtl/RtlVariant.h"

class TDataSet;
class TField;

// The host's DatabaseError with a component: the message is prefixed by
// "<name>: " when the component has a name.
[[noreturn]] void DatabaseError(const String& message, const TComponent* component);

using TBookmark = TBytes;
using TFieldClass = std::unique_ptr<TField> (*)();
template <class T>
std::unique_ptr<TField> NewField() {
  return std::make_unique<T>();
}

enum TDataAction { daFail, daAbort, daRetry };
using TDataSetNotifyEvent = std::function<void(TDataSet*)>;
using TDataSetErrorEvent = std::function<void(TDataSet*, Exception&, TDataAction&)>;
using TFieldNotifyEvent = std::function<void(TField*)>;
using TFieldGetTextEvent = std::function<void(TField*, String&, bool displayText)>;

// ---- fields ----

// The value names of TFieldType.
const TEnumInfo& TFieldTypeInfo();

class TField : public TComponent {
  RTL_PUBLISHED(TField)
 public:
  explicit TField(TFieldType dataType = ftUnknown, int size = 0);
  ~TField() override;

  // Set while the field belongs to a dataset's fields (TFields::Add).
  TDataSet* DataSet() const { return dataSet_; }

  const String& FieldName() const { return fieldName_; }
  void SetFieldName(const String& name) { fieldName_ = name; }
  String DisplayName() const { return fieldName_; }
  TFieldType DataType() const { return dataType_; }
  TFieldKind FieldKind() const { return fieldKind_; }
  void SetFieldKind(TFieldKind kind);
  int FieldNo() const { return fieldNo_; }  // 1-based position in the field definitions; 0: none
  int Index() const;
  int Size() const { return size_; }
  void SetSize(int size) { size_ = size; }
  bool Required() const { return required_; }
  void SetRequired(bool v) { required_ = v; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool v) { readOnly_ = v; }
  bool Visible() const { return visible_; }
  void SetVisible(bool v) { visible_ = v; }
  const String& DefaultExpression() const { return defaultExpression_; }
  void SetDefaultExpression(const String& v) { defaultExpression_ = v; }
  const String& Origin() const { return origin_; }
  void SetOrigin(const String& v) { origin_ = v; }
  bool IsBlob() const { return IsHostBlobType(dataType_); }

  bool IsNull() const { return Value().IsNull(); }
  Variant Value() const;
  void SetValue(const Variant& value);
  Variant OldValue() const;
  void Clear() { SetValue(::Null()); }

  String AsString() const;
  void SetAsString(const String& v) { SetValue(v); }
  String AsWideString() const { return AsString(); }
  void SetAsWideString(const String& v) { SetValue(v); }
  AnsiString AsAnsiString() const;
  int32_t AsInteger() const;
  void SetAsInteger(int32_t v) { SetValue(v); }
  int64_t AsLargeInt() const;
  void SetAsLargeInt(int64_t v) { SetValue(v); }
  double AsFloat() const;
  void SetAsFloat(double v) { SetValue(v); }
  Currency AsCurrency() const;
  void SetAsCurrency(Currency v) { SetValue(v); }
  TBcd AsBCD() const;
  void SetAsBCD(const TBcd& v) { SetValue(v); }
  bool AsBoolean() const;
  void SetAsBoolean(bool v) { SetValue(v); }
  TDateTime AsDateTime() const;
  void SetAsDateTime(TDateTime v) { SetValue(Variant::FromDateTime(v)); }
  TSQLTimeStamp AsSQLTimeStamp() const;
  void SetAsSQLTimeStamp(const TSQLTimeStamp& v) { SetValue(v); }
  TBytes AsBytes() const;
  void SetAsBytes(const TBytes& v) { SetValue(BytesToVariant(v)); }

  // Text for editing (DisplayText false) and display; OnGetText replaces GetText.
  String Text() const { return GetTextOf(false); }
  String DisplayText() const { return GetTextOf(true); }

  TFieldNotifyEvent OnChange;
  TFieldNotifyEvent OnValidate;
  TFieldGetTextEvent OnGetText;

 protected:
  // The value as the field keeps it (converted and checked); raises for a bad value.
  virtual Variant ConvertValue(const Variant& value) const;
  virtual void GetText(String& text, bool displayText) const;
  void SetDataType(TFieldType t) { dataType_ = t; }
  void AssignTo(TPersistent* dest) const override;  // into a TParam

 private:
  friend class TDataSet;
  friend class TFields;
  friend class TFieldDef;
  String GetTextOf(bool displayText) const;

  TDataSet* dataSet_ = nullptr;
  String fieldName_;
  TFieldType dataType_;
  TFieldKind fieldKind_ = fkData;
  int fieldNo_ = 0;
  int size_;
  bool required_ = false;
  bool readOnly_ = false;
  bool visible_ = true;
  String defaultExpression_;
  String origin_;
};

class TStringField : public TField {
 public:
  explicit TStringField(TFieldType t = ftString, int size = 20) : TField(t, size) {}
  bool FixedChar() const { return DataType() == ftFixedChar || DataType() == ftFixedWideChar; }

 protected:
  Variant ConvertValue(const Variant& value) const override;
};
class TWideStringField : public TStringField {
 public:
  TWideStringField() : TStringField(ftWideString) {}
};
class TGuidField : public TStringField {
 public:
  TGuidField() : TStringField(ftGuid, 38) {}
};

// Numeric fields keep an optional range: MinValue..MaxValue, off while both are 0.
class TNumericField : public TField {
 public:
  using TField::TField;
  int Precision() const { return precision_; }
  void SetPrecision(int v) { precision_ = v; }

 private:
  int precision_ = 0;
};

class TIntegerField : public TNumericField {
 public:
  explicit TIntegerField(TFieldType t = ftInteger, int64_t low = INT32_MIN, int64_t high = INT32_MAX)
      : TNumericField(t), low_(low), high_(high) {}
  int64_t MinValue() const { return min_; }
  void SetMinValue(int64_t v) { min_ = v; }
  int64_t MaxValue() const { return max_; }
  void SetMaxValue(int64_t v) { max_ = v; }

 protected:
  Variant ConvertValue(const Variant& value) const override;

 private:
  int64_t low_, high_;  // what the type holds
  int64_t min_ = 0, max_ = 0;
};
class TSmallintField : public TIntegerField {
 public:
  TSmallintField() : TIntegerField(ftSmallint, INT16_MIN, INT16_MAX) {}
};
class TShortintField : public TIntegerField {
 public:
  TShortintField() : TIntegerField(ftShortint, INT8_MIN, INT8_MAX) {}
};
class TByteField : public TIntegerField {
 public:
  TByteField() : TIntegerField(ftByte, 0, UINT8_MAX) {}
};
class TWordField : public TIntegerField {
 public:
  TWordField() : TIntegerField(ftWord, 0, UINT16_MAX) {}
};
class TLongWordField : public TIntegerField {
 public:
  TLongWordField() : TIntegerField(ftLongWord, 0, UINT32_MAX) {}
};
class TAutoIncField : public TIntegerField {
 public:
  TAutoIncField() : TIntegerField(ftAutoInc) {}
};
class TLargeintField : public TIntegerField {
 public:
  TLargeintField() : TIntegerField(ftLargeint, INT64_MIN, INT64_MAX) {}
};

class TFloatField : public TNumericField {
 public:
  explicit TFloatField(TFieldType t = ftFloat) : TNumericField(t) { SetPrecision(15); }
  double MinValue() const { return min_; }
  void SetMinValue(double v) { min_ = v; }
  double MaxValue() const { return max_; }
  void SetMaxValue(double v) { max_ = v; }
  bool Currency() const { return DataType() == ftCurrency; }

 protected:
  Variant ConvertValue(const Variant& value) const override;

 private:
  double min_ = 0, max_ = 0;
};
class TCurrencyField : public TFloatField {
 public:
  TCurrencyField() : TFloatField(ftCurrency) {}
};
class TSingleField : public TFloatField {
 public:
  TSingleField() : TFloatField(ftSingle) { SetPrecision(7); }
};
class TExtendedField : public TFloatField {
 public:
  TExtendedField() : TFloatField(ftExtended) { SetPrecision(19); }
};

class TBCDField : public TNumericField {
 public:
  TBCDField() : TNumericField(ftBCD, 4) { SetPrecision(18); }
  ::Currency MinValue() const { return min_; }
  void SetMinValue(::Currency v) { min_ = v; }
  ::Currency MaxValue() const { return max_; }
  void SetMaxValue(::Currency v) { max_ = v; }

 protected:
  Variant ConvertValue(const Variant& value) const override;

 private:
  ::Currency min_, max_;
};

// Range bounds as decimal text (empty: none).
class TFMTBCDField : public TNumericField {
 public:
  TFMTBCDField() : TNumericField(ftFMTBcd, 8) { SetPrecision(15); }
  const String& MinValue() const { return min_; }
  void SetMinValue(const String& v) { min_ = v; }
  const String& MaxValue() const { return max_; }
  void SetMaxValue(const String& v) { max_ = v; }

 protected:
  Variant ConvertValue(const Variant& value) const override;

 private:
  String min_, max_;
};

class TBooleanField : public TField {
 public:
  TBooleanField() : TField(ftBoolean) {}

 protected:
  Variant ConvertValue(const Variant& value) const override;
};

class TDateTimeField : public TField {
 public:
  explicit TDateTimeField(TFieldType t = ftDateTime) : TField(t) {}

 protected:
  Variant ConvertValue(const Variant& value) const override;
};
class TDateField : public TDateTimeField {
 public:
  TDateField() : TDateTimeField(ftDate) {}
};
class TTimeField : public TDateTimeField {
 public:
  TTimeField() : TDateTimeField(ftTime) {}
};

class TSQLTimeStampField : public TField {
 public:
  TSQLTimeStampField() : TField(ftTimeStamp) {}

 protected:
  Variant ConvertValue(const Variant& value) const override;
};
class TSQLTimeStampOffsetField : public TField {
 public:
  TSQLTimeStampOffsetField() : TField(ftTimeStampOffset) {}

 protected:
  Variant ConvertValue(const Variant& value) const override;
};

// Byte fields hold byte arrays of at most Size bytes.
class TBinaryField : public TField {
 public:
  using TField::TField;

 protected:
  Variant ConvertValue(const Variant& value) const override;
};
class TBytesField : public TBinaryField {
 public:
  TBytesField() : TBinaryField(ftBytes, 16) {}
};
class TVarBytesField : public TBinaryField {
 public:
  TVarBytesField() : TBinaryField(ftVarBytes, 16) {}
};

// Blob fields hold byte arrays (ftBlob and the binary kinds) or text (the memo kinds).
class TBlobField : public TField {
 public:
  explicit TBlobField(TFieldType t = ftBlob) : TField(t) {}
  TFieldType BlobType() const { return DataType(); }
  void SetBlobType(TFieldType t) { SetDataType(t); }
  bool IsMemo() const;

 protected:
  Variant ConvertValue(const Variant& value) const override;
  void GetText(String& text, bool displayText) const override;  // "(BLOB)", "(MEMO)", "(WIDEMEMO)"
};
class TMemoField : public TBlobField {
 public:
  TMemoField() : TBlobField(ftMemo) {}
};
class TWideMemoField : public TBlobField {
 public:
  TWideMemoField() : TBlobField(ftWideMemo) {}
};

class TVariantField : public TField {
 public:
  TVariantField() : TField(ftVariant) {}
};

// The field class the host uses for a field type (nullptr for types without one).
TFieldClass DefaultFieldClass(TFieldType type);

// The fields of a dataset, in order; it owns them.
class TFields {
 public:
  explicit TFields(TDataSet* dataSet) : dataSet_(dataSet) {}
  int Count() const { return static_cast<int>(items_.size()); }
  TField* Fields(int index) const;  // EListError outside the range
  TField* operator[](int index) const { return Fields(index); }
  int IndexOf(const TField* field) const;
  TField* FindField(const String& name) const;  // letter case ignored
  TField* FieldByNumber(int fieldNo) const;
  TField* Add(std::unique_ptr<TField> field);
  std::unique_ptr<TField> Remove(TField* field);
  void Clear();
  // Some field is not a data field (calculated, lookup ...): kept as fields come, go
  // and change kind, so that a move need not walk the list to find none.
  bool HasCalculated() const { return calculated_ > 0; }

 private:
  friend class TField;
  TDataSet* dataSet_;
  std::vector<std::unique_ptr<TField>> items_;
  int calculated_ = 0;  // fields whose kind is not fkData
};

// ---- field definitions ----

class TFieldDefs;

class TFieldDef {
 public:
  String Name;
  TFieldType DataType = ftUnknown;
  int Size = 0;
  int Precision = 0;
  bool Required = false;
  bool ReadOnly = false;
  int FieldNo = 0;  // 1-based, set by TFieldDefs::Add
  // A new field of the dataset's class for this definition, added to the dataset.
  TField* CreateField(TDataSet* dataSet) const;
};

class TFieldDefs {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  TFieldDef* Items(int index) const;
  TFieldDef* Add(const String& name, TFieldType dataType, int size = 0, bool required = false);
  TFieldDef* Find(const String& name) const;  // EDatabaseError "Field '<name>' not found"
  int IndexOf(const String& name) const;      // -1 when none
  void Clear();
  // Out of date definitions are read again at the next open.
  bool Updated() const { return updated_; }
  void SetUpdated(bool v) { updated_ = v; }

 private:
  std::vector<std::unique_ptr<TFieldDef>> items_;
  bool updated_ = false;
};

// ---- the dataset ----

class TDataSource;
// What a dataset tells the data sources linked to it.
enum TDataEvent { deFieldChange, deRecordChange, deDataSetChange, deDataSetScroll, deLayoutChange, deUpdateRecord,
                  deUpdateState };

class TDataSet : public TComponent {
  RTL_PUBLISHED(TDataSet)
 public:
  explicit TDataSet(TComponent* owner = nullptr);
  ~TDataSet() override;

  TDataSetState State() const { return state_; }
  bool Active() const { return state_ != dsInactive; }
  // While the dataset is read from a form stream the value waits for Loaded.
  virtual void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  TFields& Fields() { return fields_; }
  const TFields& Fields() const { return fields_; }
  int FieldCount() const { return fields_.Count(); }
  TFieldDefs& FieldDefs() { return fieldDefs_; }
  TField* FindField(const String& name) const { return fields_.FindField(name); }
  TField* FieldByName(const String& name) const;  // EDatabaseError "Field '<name>' not found"
  // True while the fields were made at open (not given beforehand); they go at close.
  bool DefaultFields() const { return defaultFields_; }

  // --- navigation ---
  void First();
  void Last();
  void Next();
  void Prior();
  int MoveBy(int distance);  // the number of records moved, signed
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const { return bof_ && eof_; }
  virtual int RecordCount() const { return 0; }
  virtual int RecNo() const { return -1; }  // 1-based; -1 when unknown
  virtual void SetRecNo(int value);

  TBookmark Bookmark() const;  // empty without a current record
  void SetBookmark(const TBookmark& bookmark) { GotoBookmark(bookmark); }
  TBookmark GetBookmark() const { return Bookmark(); }
  // EDatabaseError "Record not found" for a bookmark no longer valid.
  void GotoBookmark(const TBookmark& bookmark);
  virtual bool BookmarkValid(const TBookmark& bookmark) const;
  virtual int CompareBookmarks(const TBookmark& a, const TBookmark& b) const;

  // --- editing ---
  void Edit();
  void Insert();
  void Append();
  virtual void Post();
  virtual void Cancel();
  void Delete();
  void Refresh();
  // Posts a modified record, cancels an unmodified one (dsEdit, dsInsert).
  void CheckBrowseMode();
  bool Modified() const { return modified_; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  virtual bool CanModify() const { return !readOnly_; }
  bool AutoCalcFields() const { return autoCalcFields_; }
  void SetAutoCalcFields(bool value) { autoCalcFields_ = value; }

  void CheckActive() const;    // "Cannot perform this operation on a closed dataset"
  void CheckInactive() const;  // "Cannot perform this operation on an open dataset"

  void DisableControls() { ++disableCount_; }
  void EnableControls() { if (disableCount_ > 0) --disableCount_; }
  bool ControlsDisabled() const { return disableCount_ > 0; }

  // The field class for a field type.
  virtual TFieldClass GetFieldClass(TFieldType type) const { return DefaultFieldClass(type); }

  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert, BeforeEdit,
      AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete, AfterDelete, BeforeScroll,
      AfterScroll, BeforeRefresh, AfterRefresh, OnCalcFields, OnNewRecord;
  TDataSetErrorEvent OnPostError, OnDeleteError, OnEditError;

 protected:
  enum TGetMode { gmCurrent, gmNext, gmPrior };

  // --- hooks of the subclass ---
  virtual void InternalOpen() = 0;   // the cursor, the field definitions, the fields (BindFields)
  virtual void InternalClose() = 0;
  virtual void InternalInitFieldDefs() {}
  virtual void InternalFirst() = 0;  // before the first record
  virtual void InternalLast() = 0;   // after the last record
  // Makes the record next to / prior to the current one (or the current one) current;
  // false, with the current record unchanged, when there is none.
  virtual bool GetRecord(TGetMode mode) = 0;
  virtual TBookmark InternalGetBookmark() const = 0;
  virtual bool InternalGotoBookmark(const TBookmark& bookmark) = 0;
  virtual void InternalEdit() {}
  // A new empty record (all fields null) in the edit buffer, to go after the last
  // record (append) or before the current one.
  virtual void InternalInsert(bool append) = 0;
  virtual void InternalPost() = 0;
  // Drops the edit buffer; after an insert the record current before it is current again.
  virtual void InternalCancel() {}
  // Removes the current record; the next one (else the prior one) becomes current.
  virtual void InternalDelete() = 0;
  virtual void InternalRefresh() {}
  virtual void InternalHandleException() {}

  // Field values of the active record (see the rules above) and of the record as it
  // was before the pending edit.
  virtual Variant GetFieldValue(const TField& field) const = 0;
  virtual void SetFieldValue(const TField& field, const Variant& value) = 0;
  virtual Variant GetFieldOldValue(const TField& field) const { return GetFieldValue(field); }

  // Opening and closing; the base runs InternalOpen / InternalClose.
  virtual void OpenCursor();
  virtual void CloseCursor();
  // Field definitions read again (InternalInitFieldDefs) when out of date.
  void InitFieldDefs();
  // Default fields for every definition when none were given; FieldNo for all.
  void CreateFields();
  void BindFields(bool binding);
  void DestroyFields();

  // Closes without events: for destructors, where the subclass's event targets may
  // already be gone (a heap dataset freed by delete closes with events first).
  void CloseQuietly();
  void SetState(TDataSetState value) { ChangeState(value); }
  // Tells every linked data source (RtlDataSource.h).
  void DataEvent(TDataEvent event);
  void SetModified(bool v) { modified_ = v; }
  // Re-reads the current record after the subclass moved it (Bof/Eof when none).
  void Resync();
  void CalculateFields();
  void BeforeDestruction() override;
  // Opens the dataset when the form stream said Active = True.
  void Loaded() override;
  [[noreturn]] void Error(const String& message) const { DatabaseError(message, this); }

 private:
  friend class TField;
  friend class TDataSource;
  // A new state, and deUpdateState to the data sources when it differs.
  void ChangeState(TDataSetState value);
  void FireEvent(const TDataSetNotifyEvent& event);
  template <class Move>
  void DoScroll(Move&& move);
  void CheckRequiredFields();
  void InsertRecord(bool append);
  // Runs an edit step, routing failures through the error event (retry/abort/fail).
  void Guarded(const TDataSetErrorEvent& onError, const std::function<void()>& step);
  void CheckCanModify() const;
  Variant ReadField(const TField& field) const;
  void WriteField(const TField& field, const Variant& value);

  TDataSetState state_ = dsInactive;
  bool streamedActive_ = false;
  std::vector<TDataSource*> dataSources_;
  TFields fields_;
  TFieldDefs fieldDefs_;
  bool defaultFields_ = false;
  bool bof_ = true, eof_ = true;
  bool modified_ = false;
  bool readOnly_ = false;
  bool autoCalcFields_ = true;
  int disableCount_ = 0;
  std::vector<Variant> calcValues_;  // of the calculated fields, by field index
};
