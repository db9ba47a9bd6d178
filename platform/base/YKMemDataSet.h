// The base data-access framework's in-memory dataset: a TDataSet whose rows live in
// an in-memory record buffer (TKXRecordBuffer), with navigation, edits posted into
// the buffer, local sorting by IndexFieldNames and cached updates. Stands in for the
// framework's in-memory dataset; the datasets bound to a connection derive from it.
//
// Rules:
// - The rows are the dataset's own buffer, or one a subclass attaches (SetData: a
//   record set's, not owned). Field definitions come from the buffer's field
//   descriptions (hidden ones left out) when it has any; otherwise the buffer's
//   descriptions are made from FieldDefs (a standalone in-memory table).
// - Closing drops the rows of the own buffer and keeps its layout.
// - Post and Delete write the buffer. Without cached updates the change is first
//   handed to ApplyRecord (the source, e.g. generated SQL; nothing in the base) and
//   written only when that succeeds. With CachedUpdates each changed record keeps its
//   UpdateStatus and original values until ApplyUpdates hands the changes to
//   ApplyRecord in the order they were made and CommitUpdates forgets them;
//   CancelUpdates restores the original rows.
// - While ApplyRecord runs, the fields read the record being applied (Value) and its
//   original values (OldValue).
// - Filtered with a Filter (base/YKFilter.h) or an OnFilterRecord handler, the dataset
//   shows only the rows both accept: navigation, RecNo, RecordCount, Locate and
//   Lookup skip the others. A change of Filter, FilterOptions or Filtered while open
//   moves to the first row shown.
// - Locate and Lookup search every row (a source fetches what it still holds first):
//   key fields ";"-separated, key values one value or an array of one per field.
#pragma once

#include <memory>
#include <vector>

#include "base/KXRecordBuffer.h"
#include "base/YKFilter.h"
#include "base/YKParams.h"
#include "rtl/RtlDB.h"

enum TUpdateStatus { usUnmodified, usModified, usInserted, usDeleted };

// The layer's base map between record-layer data types and field types.
TFieldType DataTypeToFieldType(int dataType);
int FieldTypeToDataType(TFieldType fieldType);
// Writes a value into a record as the record buffer lays it out (Null clears it).
// Text or bytes longer than the field raise EDatabaseError; handle fields get a new
// object, so a copied record never changes the record it was copied from.
void PutFieldValue(TKXRecordBuffer& buffer, uint8_t* rec, const TKXFieldDesc& field, const Variant& value);

class TMemDataSet : public TDataSet {
 public:
  explicit TMemDataSet(TComponent* owner = nullptr);
  ~TMemDataSet() override;

  TKXRecordBuffer& Data() const { return *data_; }

  int RecordCount() const override;
  int RecNo() const override;
  void SetRecNo(int value) override;
  bool BookmarkValid(const TBookmark& bookmark) const override;
  int CompareBookmarks(const TBookmark& a, const TBookmark& b) const override;

  const String& IndexFieldNames() const { return data_->IndexFieldNames(); }
  // Sorts the rows at once when open (EDatabaseError for an unknown field).
  void SetIndexFieldNames(const String& names);

  using TFilterRecordEvent = std::function<void(TDataSet* dataSet, bool& accept)>;
  const String& Filter() const { return filterText_; }
  // Parsed at once when open (EDatabaseError for a bad expression, the old one kept).
  void SetFilter(const String& text);
  bool Filtered() const { return filtered_; }
  void SetFiltered(bool value);
  TFilterOptions FilterOptions() const { return filterOptions_; }
  void SetFilterOptions(TFilterOptions value);
  // Asked for each row while Filtered; a handler set while open counts from the next move.
  TFilterRecordEvent OnFilterRecord;

  // Moves to the first row whose key fields hold the values; false (not moved) when none.
  bool Locate(const String& keyFields, const Variant& keyValues, TLocateOptions options = 0);
  // The result fields' values (one value, or an array for several) of the first row
  // whose key fields hold the values, without moving; Null when there is none.
  Variant Lookup(const String& keyFields, const Variant& keyValues, const String& resultFields);

  bool CachedUpdates() const { return cachedUpdates_; }
  // Switching while changes are pending: EDatabaseError.
  void SetCachedUpdates(bool value);
  bool UpdatesPending() const;
  TUpdateStatus UpdateStatus() const;  // of the current record
  virtual void ApplyUpdates();
  void CommitUpdates();
  void CancelUpdates();

 protected:
  // Brings every row the source still holds into the buffer (searches need them all);
  // nothing in the base.
  virtual void FetchAllRows() {}
  // Before a filter or a local order looks at the rows held: every field of each one
  // present (a source that reads some fields later reads them now).
  virtual void CompleteRowValues() {}
  // Whether the dataset shows only some rows, and whether it shows the record.
  bool Filtering() const { return filtered_ && (filter_ || OnFilterRecord); }
  bool RecordAccepted(const uint8_t* rec);
  // Attaches rows kept elsewhere (nullptr: the dataset's own buffer); only while closed.
  void SetData(TKXRecordBuffer* data);
  // The definition of a field description (type, size, precision) and the record
  // data type of a definition; the base map by default.
  virtual void GetFieldType(const TKXFieldDesc& desc, TFieldDef& def) const;
  virtual int GetDataType(const TFieldDef& def) const { return FieldTypeToDataType(def.DataType); }
  // One change to the source: the record (usDeleted: the deleted record) and its
  // original values (nullptr for usInserted). A failure leaves the buffer unchanged.
  virtual void ApplyRecord(TUpdateStatus status) { (void)status; }
  // Whether the change ApplyRecord just made has put the buffer in order itself (a
  // source that holds only some rows); asked once per insert or delete.
  virtual bool SourceWroteBuffer() { return false; }
  static TBookmark MakeBookmark(int64_t value);
  static int64_t BookmarkValue(const TBookmark& b);
  const TKXFieldDesc* FieldDescOf(const TField& field) const;
  // The record ApplyRecord is applying (writable: values the source sends back go
  // into it); nullptr outside ApplyRecord.
  uint8_t* ApplyingRecord() const { return const_cast<uint8_t*>(applyRec_); }
  // The changes applied by ApplyUpdates count as pending again (their work on the
  // server was taken back).
  void ResetAppliedUpdates();

  void InternalOpen() override;
  void InternalClose() override;
  void InternalInitFieldDefs() override;
  void InternalFirst() override { data_->SetToBegin(); }
  void InternalLast() override { data_->SetToEnd(); }
  bool GetRecord(TGetMode mode) override;
  TBookmark InternalGetBookmark() const override;
  bool InternalGotoBookmark(const TBookmark& bookmark) override;
  void InternalEdit() override;
  void InternalInsert(bool append) override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  Variant GetFieldValue(const TField& field) const override;
  void SetFieldValue(const TField& field, const Variant& value) override;
  Variant GetFieldOldValue(const TField& field) const override;

 private:
  struct TUpdate {
    int64_t Bookmark;
    TUpdateStatus Status;
    std::unique_ptr<uint8_t[]> Old;      // original values (usModified, usDeleted)
    int64_t Before = 0;                  // usDeleted: the bookmark of the row before it (0: first)
    bool Applied = false;
  };
  TUpdate* FindUpdate(int64_t bookmark) const;
  std::unique_ptr<uint8_t[]> CopyOf(const uint8_t* rec) const;
  void FreeRecord(std::unique_ptr<uint8_t[]>& rec);
  // Runs ApplyRecord with the fields reading rec and old.
  void Apply(TUpdateStatus status, const uint8_t* rec, const uint8_t* old);
  void ClearUpdates();

  void ParseFilter();
  void FilterChanged();
  // The filtered forms of GetRecord, RecNo and the position of the n-th row shown.
  bool GetFilteredRecord(TGetMode mode);
  int FilteredRecNo();
  int FilteredPosition(int recNo);
  // The position of the first row (from the start) whose fields hold the values; -1.
  int FindRecord(const String& keyFields, const Variant& keyValues, TLocateOptions options);

  String filterText_;
  bool filtered_ = false;
  TFilterOptions filterOptions_ = 0;
  std::unique_ptr<TYKFilterExpression> filter_;
  const uint8_t* filterRec_ = nullptr;  // the record the fields read while a row is tested
  std::unique_ptr<TKXRecordBuffer> own_;
  TKXRecordBuffer* data_;
  std::vector<const TKXFieldDesc*> descs_;  // by field definition number - 1
  std::unique_ptr<uint8_t[]> editRec_;
  int64_t insertFrom_ = 0;  // the current row's bookmark when Insert or Append began
  bool insertAppend_ = false;
  bool cachedUpdates_ = false;
  std::vector<std::unique_ptr<TUpdate>> updates_;  // in the order made
  const uint8_t* applyRec_ = nullptr;
  const uint8_t* applyOld_ = nullptr;
};
