// The in-memory record buffer of the base data-access framework's core layer: the
// field descriptions of a result, the layout of one record, blocks of fetched records,
// the ordered item list a record set navigates, and the string heap and blob handles
// that complex fields keep. Stands in for the framework's in-memory data layer, with
// what record sets and datasets call of it.
//
// Rules:
// - Fields: InitFields (after the field list is complete, before any record exists)
//   gives each field its Offset and the record its RecordSize. A record is RecordSize
//   bytes: one null-flag byte per field (FieldNo order: the flag of field i is byte i),
//   then each field's data at its Offset, DataSize(field) bytes long.
// - Data by type (KXDataType codes): 1 and 5: 8-bit text, Length + 1 bytes, zero-
//   terminated, then a 4-byte length slot; 3 and 6: UTF-16, (Length + 1) * 2
//   bytes, then the slot; 2, 4 and 29: a pointer into the string heap (nullptr for
//   empty), whose block holds the text and its terminator; 7..14: integers of their width; 15 float32;
//   16, 21..23: double; 18 (money) and 19: int64 currency (1/10000: all of money's
//   digits, which a double would round past 2^53); 20: 34-byte BCD (TBcd);
//   24: TSQLTimeStamp; 25: TSQLTimeStampOffset; 26: 16-bit Boolean (0 or -1); 27:
//   Length bytes; 28: 16-bit length, then Length bytes; 30..32, 40: a TBlob* handle;
//   33: a TVariantObject* handle; 38: Length + 1 bytes of 8-bit GUID text. Other types
//   have no record layout (DataSize raises).
// - Text may hold NULs. In-record text keeps its length + 1 (in characters) in its
//   length slot; a slot of 0 (a record no writer has touched) reads up to the first
//   zero. Heap text is as long as its block says (TStringHeap::StrView). GetText/PutText
//   and the Wide forms read and write both.
// - Raw writers must go through PutText (PutWideText, PutInlineText): whoever puts text
//   into a record, a filler, a dataset or a test, writes it with them, never by copying
//   zero-terminated text into FieldData, which would leave the slot of the text before
//   and read back as that text's length. Whole records copy with CopyRecord, which keeps
//   each slot with its text.
// - Complex fields (handles: 30..33, 40) hold one reference to their object each;
//   FreeComplexFields releases them and clears the slots. Reference strings (2, 4, 29)
//   belong to the string heap; FreeComplexFields gives them back.
// - Blocks: AllocBlock(rows) gives a block of rows empty record slots that belong to
//   the buffer; AppendItems(block, count) appends the first count slots, in order, to
//   the item list; unused slots of the block are never visible. A filler that writes
//   some fields of every record it fills (SetFilledFields) gets them as they are: their
//   data is unspecified until written (their null flags are set all the same); the data
//   of every other field is zero. Each appended item gets
//   the next bookmark (1, 2, 3 ...), or its block's own numbers (FirstRecNo); a bookmark stays with its item for the item's life
//   (sorting does not change it).
// - Items: RecordCount is the number of live items; items are addressed by position
//   (0-based, in the current order) or by bookmark. InsertItem adds a new record after
//   the current item; DeleteItem frees its complex fields and removes it.
// - Navigation: a cursor over the item list: BOF (before the first), an item, or EOF
//   (after the last). SetToBegin/SetToEnd/SetToBookmark move it; GetNextRecord and
//   GetPriorRecord step and answer false at the ends.
// - Sorting: SetIndexFieldNames(";"-separated names, ":D" suffix for descending) then
//   SortItems orders the items stably by those fields (nulls first); an unknown name
//   raises EDatabaseError "Field '%s' not found". An empty list restores fetch order.
// - Thread safety: none, except the string heap, whose ThreadSafety mode a fetch thread
//   switches on while it fills records.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/KXBlob.h"
#include "base/KXDataTypes.h"
#include "base/KXMemory.h"
#include "base/KXValues.h"
#include "rtl/RtlString.h"
#include "rtl/RtlVariant.h"

class TKXTableInfo;

// A variant held by a record (data type 33).
class TVariantObject : public TSharedObject {
 public:
  Variant Value;
};

class TKXFieldDesc {
 public:
  virtual ~TKXFieldDesc() = default;

  String Name;
  String ActualName;       // the column's name in its table
  String SecondName;       // the name a column entry carries besides Name
  int DataType = dtUnknown;
  // The data type a value is read as before it is converted to DataType (a mapping
  // rule's fetch converter); dtUnknown: read as DataType.
  int FetchType = dtUnknown;
  int SubDataType = 0;
  int Length = 0;          // characters of text types, bytes of byte types, precision of decimals
  int Scale = 0;
  bool Fixed = false;      // fixed-length text or bytes
  int FieldNo = 0;         // 1-based position in the field list
  int ColumnIndex = -1;    // column of the result it is read from; -1: none (hidden, calculated)
  int Offset = 0;          // of the data in the record (InitFields)
  bool Hidden = false;
  bool IsKey = false;
  bool IsAutoIncrement = false;  // identity
  bool ReadOnly = false;
  bool Required = false;
  // Keeps a row-version field from being taken as the timestamp field.
  bool HasParent = false;
  TKXTableInfo* TableInfo = nullptr;  // not owned

  bool IsBlob() const;
  // Holds a handle to a shared object (blob, variant).
  bool IsComplex() const;
};

class TKXRecordBuffer {
 public:
  struct TBlock {
    int Rows;
    uint8_t* Data;  // in one of the buffer's chunks
    // The bookmark of the block's first record (a server cursor's absolute row number);
    // 0: the buffer numbers the records itself.
    int64_t FirstRecNo = 0;
  };

  TKXRecordBuffer();
  ~TKXRecordBuffer();
  TKXRecordBuffer(const TKXRecordBuffer&) = delete;
  TKXRecordBuffer& operator=(const TKXRecordBuffer&) = delete;

  // --- fields ---
  TKXObjectList<TKXFieldDesc>& Fields() { return fields_; }
  const TKXObjectList<TKXFieldDesc>& Fields() const { return fields_; }
  TKXFieldDesc* FindField(const String& name) const;  // letter case ignored; nullptr when none
  // Drops every record and block, then lays out the records.
  void InitFields();
  static int DataSize(const TKXFieldDesc& field);
  int RecordSize() const { return recordSize_; }

  // --- one record ---
  static bool GetNull(const uint8_t* rec, const TKXFieldDesc& field) { return rec[field.FieldNo - 1] != 0; }
  static void SetNull(uint8_t* rec, const TKXFieldDesc& field, bool value) { rec[field.FieldNo - 1] = value; }
  static uint8_t* FieldData(uint8_t* rec, const TKXFieldDesc& field) { return rec + field.Offset; }
  static const uint8_t* FieldData(const uint8_t* rec, const TKXFieldDesc& field) { return rec + field.Offset; }
  // A new record, all fields null and zero; freed with FreeRecord.
  std::unique_ptr<uint8_t[]> AllocRecord() const;
  // Blob handle of a handle field; nullptr when none.
  static TBlob* GetBlob(const uint8_t* rec, const TKXFieldDesc& field);
  // Stores the handle (the record takes the reference the caller hands over).
  static void SetObject(uint8_t* rec, const TKXFieldDesc& field, TSharedObject* object);
  static TSharedObject* GetObject(const uint8_t* rec, const TKXFieldDesc& field);
  // Releases the handles and reference strings of rec and clears their slots;
  // keepStrings: the reference strings are left to a clearing of the whole heap.
  void FreeComplexFields(uint8_t* rec, bool keepStrings = false);
  // Copies src into dest; handles get one more reference, reference strings a copy.
  void CopyRecord(const uint8_t* src, uint8_t* dest);
  // Text of a text field (1..6), NULs included; nothing for null. PutText writes it
  // whole (refusing text longer than the field) or, for heap fields, stores a copy in
  // heap after giving back the one before; trimEnd drops trailing blanks.
  static std::string GetText(const uint8_t* rec, const TKXFieldDesc& field);
  static String GetWideText(const uint8_t* rec, const TKXFieldDesc& field);
  static void PutText(TStringHeap& heap, uint8_t* rec, const TKXFieldDesc& field, std::string_view text,
                      bool trimEnd = false);
  static void PutWideText(TStringHeap& heap, uint8_t* rec, const TKXFieldDesc& field, std::u16string_view text,
                          bool trimEnd = false);
  // The in-record form alone (1, 3, 5, 6): text of at most Length characters, its
  // terminator and its length slot; the rest of the field is left as it is.
  static void PutInlineText(uint8_t* rec, const TKXFieldDesc& field, const void* text, size_t length);
  // The field's value as a variant (Null for null); handles give their text or bytes.
  Variant GetFieldValue(const uint8_t* rec, const TKXFieldDesc& field) const;

  TStringHeap& StringHeap() { return heap_; }

  // --- blocks and items ---
  int RowsPerBlock() const { return rowsPerBlock_; }
  void SetRowsPerBlock(int rows);
  // Fields (by FieldNo) that the filler of the blocks writes in every record it fills:
  // value or null flag. Handle fields are always cleared. InitFields forgets them.
  void SetFilledFields(const std::vector<int>& fieldNos);
  // A block of rows empty record slots (all fields null).
  TBlock* AllocBlock(int rows);
  uint8_t* BlockRecord(TBlock* block, int index) const {
    RTL_ASSERT(index >= 0 && index < block->Rows, u"KXRecordBuffer");
    return block->Data + size_t(index) * size_t(recordSize_);
  }
  // Appends the first count records of block to the item list.
  void AppendItems(TBlock* block, int count);
  // Puts the first count records of block in front of the item list, each before the
  // one read ahead of it (records fetched backwards); their bookmarks count down from
  // the block's FirstRecNo, or from the first item's bookmark. The current item stays.
  void PrependItems(TBlock* block, int count);
  // Frees every item and block.
  void ClearItems();
  int RecordCount() const { return static_cast<int>(items_.size()); }
  uint8_t* Record(int position) const;  // in the current order
  int64_t Bookmark(int position) const;
  int PositionOf(int64_t bookmark) const;  // -1 when no live item has it

  // A new item holding a copy of rec after the current item (at the end from EOF,
  // first from BOF); it becomes current.
  void InsertItem(const uint8_t* rec);
  // Writes rec over the current item.
  void UpdateItem(const uint8_t* rec);
  // Removes the current item; the next one (else the prior one) becomes current.
  void DeleteItem();

  // --- navigation ---
  bool Bof() const { return current_ < 0; }
  bool Eof() const { return current_ >= RecordCount(); }
  int CurrentPosition() const { return current_; }
  uint8_t* CurrentRecord() const { return Bof() || Eof() ? nullptr : Record(current_); }
  void SetToBegin() { current_ = -1; }
  void SetToEnd() { current_ = RecordCount(); }
  // False when no live item has the bookmark (the cursor stays).
  bool SetToBookmark(int64_t bookmark);
  bool GetNextRecord();
  bool GetPriorRecord();
  // -1, 0, 1 by position; a missing bookmark (0) sorts first.
  int CompareBookmarks(int64_t a, int64_t b) const;

  // --- local sorting ---
  const String& IndexFieldNames() const { return indexFieldNames_; }
  // Checked against the fields now (EDatabaseError for an unknown one) unless check is
  // false (no fields yet: they are looked up when the items are sorted).
  void SetIndexFieldNames(const String& names, bool check = true);
  void SortItems();

 private:
  struct Item {
    uint8_t* Rec;
    int64_t Bookmark;
  };
  // Block memory: a few large zero-filled allocations carved in order, rather than one
  // allocation per block. Bytes [0, Dirty) may have been written since the chunk came.
  struct TChunk {
    struct TFree {
      size_t Size;
      void operator()(uint8_t* p) const { kxmem::Free(p, Size); }
    };
    using TData = std::unique_ptr<uint8_t[], TFree>;
    TData Data;
    size_t Size, Used, Dirty;
  };
  int CompareField(const uint8_t* a, const uint8_t* b, const TKXFieldDesc& field) const;
  // bytes of block memory, 16-byte aligned; zeroed when cleared.
  uint8_t* CarveBlock(size_t bytes, bool cleared);
  // Each record of a new block: its null flags set, these runs of bytes zeroed.
  struct TClearRun {
    int Offset, Length;
  };

  TKXObjectList<TKXFieldDesc> fields_;
  int recordSize_ = 0;
  int rowsPerBlock_ = 25;
  std::deque<TBlock> blocks_;
  bool filledSet_ = false;  // SetFilledFields since InitFields: clearRuns_ in force
  std::vector<TClearRun> clearRuns_;
  std::vector<TChunk> chunks_;
  size_t chunksUsed_ = 0;  // chunks_ before it hold blocks; the last of them is being carved
  std::vector<Item, kxmem::TLargeAllocator<Item>> items_;
  // Records not in a block (InsertItem), by address.
  std::unordered_map<const uint8_t*, std::unique_ptr<uint8_t[]>> own_;
  int64_t nextBookmark_ = 1;
  int current_ = -1;
  String indexFieldNames_;
  // The fields of names, each with whether it sorts descending.
  std::vector<std::pair<TKXFieldDesc*, bool>> SortFieldsOf(const String& names);
  TStringHeap heap_;
};
