/*
 * Holds a result set in memory as fixed-size records behind an ordered list of items, each a
 * record pointer with a bookmark. InitFields lays the record out, one flag byte per field followed
 * by the values, and must run before records are made. Block rows come from AllocBlock and enter
 * the list through AppendItems or PrependItems, while InsertItem adds separately allocated
 * records. Long text sits in the string heap and blobs and variants are reference-counted objects,
 * with just the pointer in the record, so copying and freeing go through CopyRecord and
 * FreeComplexFields. ClearItems ends the life of all of it together.
 */
#include "base/KXRecordBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "rtl/RtlDateTime.h"
#include "rtl/RtlException.h"
#include "rtl/RtlNumeric.h"

namespace {
constexpr const char16_t* kUnit = u"KXRecordBuffer";

// Values lie at offsets that need not suit their type's alignment, so they are moved with memcpy
// instead of being read through a cast pointer.
template <class T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
// The record holds a TSharedObject pointer for these types and owns one reference to it.
bool IsHandleType(int t) { return t == dtBlob || t == dtMemo || t == dtWideMemo || t == dtXML || t == dtVariant; }
// The record holds a pointer to a string heap block for these types; the block belongs to that one
// record.
bool IsRefType(int t) { return t == dtExtString || t == dtExtWideString || t == dtExtVarBytes; }
bool IsInlineText(int t) { return t == dtString || t == dtFixedChar || t == dtWideString || t == dtFixedWideChar; }
bool IsWideText(int t) { return t == dtWideString || t == dtFixedWideChar || t == dtExtWideString; }
// The slot after in-record text: its length + 1 in characters, written by every writer
// (PutInlineText); 0, as in a record no writer has touched, reads up to the first zero.
constexpr size_t kLengthSlot = sizeof(uint32_t);
size_t UnitOf(const TKXFieldDesc& f) { return IsWideText(f.DataType) ? 2 : 1; }
// Byte offset of the length slot, past the full field and its terminator: a wide field of length
// 10 has it at (10 + 1) * 2 = 22.
size_t SlotAt(const TKXFieldDesc& f) { return (size_t(f.Length) + 1) * UnitOf(f); }

// Characters of in-record text: its slot, or up to the first zero within the field.
size_t InlineLength(const uint8_t* p, const TKXFieldDesc& f) {
  const size_t limit = size_t(std::max(f.Length, 0));
  // Three characters are stored as 4 and an empty text as 1, which keeps 0 free for an unwritten
  // slot. A slot beyond the field length is ignored and the scan decides.
  if (const uint32_t slot = Load<uint32_t>(p + SlotAt(f)); slot > 0 && slot - 1 <= limit) return slot - 1;
  size_t n = 0;
  if (UnitOf(f) == 1)
    while (n < limit && p[n] != 0) ++n;
  else
    while (n < limit && (p[2 * n] | p[2 * n + 1]) != 0) ++n;
  return n;
}
}  // namespace

bool TKXFieldDesc::IsBlob() const {
  return DataType == dtBlob || DataType == dtMemo || DataType == dtWideMemo || DataType == dtXML;
}
bool TKXFieldDesc::IsComplex() const { return IsHandleType(DataType); }

TKXRecordBuffer::TKXRecordBuffer() = default;
TKXRecordBuffer::~TKXRecordBuffer() { ClearItems(); }

TKXFieldDesc* TKXRecordBuffer::FindField(const String& name) const {
  for (int i = 0; i < fields_.Count(); ++i)
    if (SameText(fields_.Items(i)->Name, name)) return fields_.Items(i);
  return nullptr;
}

// Bytes the value takes in the record. A dtString of length 10 needs 10 + 1 + 4 = 15, a
// dtWideString of length 10 needs 22 + 4 = 26; dtVarBytes has a two-byte length in front.
int TKXRecordBuffer::DataSize(const TKXFieldDesc& f) {
  switch (f.DataType) {
    case dtString: case dtFixedChar: return f.Length + 1 + int(kLengthSlot);
    case dtGuid: return f.Length + 1;
    case dtWideString: case dtFixedWideChar: return (f.Length + 1) * 2 + int(kLengthSlot);
    case dtInt8: case dtUInt8: return 1;
    case dtInt16: case dtUInt16: case dtBoolean: return 2;
    case dtInt32: case dtUInt32: case dtSingle: return 4;
    case dtInt64: case dtUInt64: case dtFloat: case dtCurrency: case dtBCD: case dtDate: case dtTime:
    case dtDateTime: return 8;
    case dtFMTBCD: return sizeof(TBcd);
    case dtSQLTimeStamp: return sizeof(TSQLTimeStamp);
    case dtSQLTimeStampOffset: return sizeof(TSQLTimeStampOffset);
    case dtBytes: return f.Length;
    case dtVarBytes: return 2 + f.Length;
    default:
      if (IsHandleType(f.DataType) || IsRefType(f.DataType)) return sizeof(void*);
      throw EDatabaseError(Format(u"Data type %d has no record layout", {f.DataType}));
  }
}

void TKXRecordBuffer::InitFields() {
  // Records go first: ClearItems finds their handles by the old offsets, which the loop below
  // overwrites.
  ClearItems();
  // Values start after the flag bytes. With a dtUInt8 and a dtWideString of length 5, the flags
  // take 0 and 1, the byte sits at 2, the text is moved from 3 to 4 and takes 16 bytes, so the
  // record size is 20.
  int offset = fields_.Count();
  for (int i = 0; i < fields_.Count(); ++i) {
    TKXFieldDesc& f = *fields_.Items(i);
    f.FieldNo = i + 1;
    // UTF-16 text is read in place as char16_t: it starts at an even offset.
    if (f.DataType == dtWideString || f.DataType == dtFixedWideChar) offset += offset & 1;
    f.Offset = offset;
    offset += DataSize(f);
  }
  recordSize_ = std::max(offset, 1);
  // The clear runs hold offsets of the previous layout, so SetFilledFields has to be called again
  // after InitFields.
  filledSet_ = false;
  clearRuns_.clear();
}

// Names the fields the caller will store in each block record, so that AllocBlock can skip
// clearing them. A listed field otherwise holds whatever the memory held before. The numbers are
// 1-based.
void TKXRecordBuffer::SetFilledFields(const std::vector<int>& fieldNos) {
  std::vector<bool> filled(size_t(fields_.Count()), false);
  for (int no : fieldNos) {
    RTL_ASSERT(no >= 1 && no <= fields_.Count(), kUnit);
    // Handle fields are cleared even when listed, because SetObject releases the pointer it finds
    // there.
    filled[size_t(no - 1)] = !IsHandleType(fields_.Items(no - 1)->DataType);
  }
  clearRuns_.clear();
  for (int i = 0; i < fields_.Count(); ++i) {
    if (filled[size_t(i)]) continue;
    const TKXFieldDesc& f = *fields_.Items(i);
    const int size = DataSize(f);
    // Adjacent fields merge into one run, so with field 2 of 4 filled there is a run for field 1
    // and another for 3 and 4. A padding byte between two fields starts a new run.
    if (!clearRuns_.empty() && clearRuns_.back().Offset + clearRuns_.back().Length == f.Offset)
      clearRuns_.back().Length += size;
    else
      clearRuns_.push_back({f.Offset, size});
  }
  filledSet_ = true;
}

std::unique_ptr<uint8_t[]> TKXRecordBuffer::AllocRecord() const {
  // Zeroed, so pointer fields start as null and the first write finds no old object or heap block
  // to give back.
  std::unique_ptr<uint8_t[]> rec(new uint8_t[recordSize_]());
  std::memset(rec.get(), 1, fields_.Count());
  return rec;
}

// The pointer is lent: no reference is added, and it may die when the field is set or the record
// is freed.
TSharedObject* TKXRecordBuffer::GetObject(const uint8_t* rec, const TKXFieldDesc& field) {
  RTL_ASSERT(IsHandleType(field.DataType), kUnit);
  return Load<TSharedObject*>(FieldData(rec, field));
}
TBlob* TKXRecordBuffer::GetBlob(const uint8_t* rec, const TKXFieldDesc& field) {
  return dynamic_cast<TBlob*>(GetObject(rec, field));
}
// Takes over the caller's reference instead of adding one; whoever wants to keep using the object
// needs a reference of their own.
void TKXRecordBuffer::SetObject(uint8_t* rec, const TKXFieldDesc& field, TSharedObject* object) {
  RTL_ASSERT(IsHandleType(field.DataType), kUnit);
  if (TSharedObject* old = GetObject(rec, field)) old->Release();
  Store(FieldData(rec, field), object);
}

// Pointers are reset to null after being given back, so a second call on the same record does
// nothing. With keepStrings the heap blocks stay, for a caller that drops the whole heap next.
void TKXRecordBuffer::FreeComplexFields(uint8_t* rec, bool keepStrings) {
  for (int i = 0; i < fields_.Count(); ++i) {
    const TKXFieldDesc& f = *fields_.Items(i);
    if (IsHandleType(f.DataType)) {
      SetObject(rec, f, nullptr);
    } else if (IsRefType(f.DataType) && !keepStrings) {
      heap_.DisposeBuf(Load<void*>(FieldData(rec, f)));
      Store<void*>(FieldData(rec, f), nullptr);
    }
  }
}

void TKXRecordBuffer::CopyRecord(const uint8_t* src, uint8_t* dest) {
  // Freeing the destination would destroy the source here.
  if (src == dest) return;
  // Must precede the memcpy, which overwrites the only pointers to what the destination owns.
  FreeComplexFields(dest);
  std::memcpy(dest, src, recordSize_);
  for (int i = 0; i < fields_.Count(); ++i) {
    const TKXFieldDesc& f = *fields_.Items(i);
    if (IsHandleType(f.DataType)) {
      // Both records now point to the same object, so a change to a blob's content shows in both;
      // heap text below is duplicated instead.
      if (TSharedObject* o = GetObject(dest, f)) o->AddRef();
    } else if (const auto* p = IsRefType(f.DataType) ? Load<const uint8_t*>(FieldData(src, f)) : nullptr) {
      // A dtExtVarBytes block starts with its 16-bit length, so 5 bytes of data make a block of 7.
      const size_t n = f.DataType == dtExtVarBytes ? 2u + Load<uint16_t>(p) : TStringHeap::BlockSize(p);
      void* copy = heap_.NewBuf(n);
      std::memcpy(copy, p, n);
      Store(FieldData(dest, f), copy);
    }
  }
}

std::string TKXRecordBuffer::GetText(const uint8_t* rec, const TKXFieldDesc& f) {
  // Null and empty text look the same to the caller; GetFieldValue keeps them apart.
  if (GetNull(rec, f)) return {};
  const uint8_t* p = FieldData(rec, f);
  if (f.DataType == dtExtString) return std::string(TStringHeap::StrView(Load<const char*>(p)));
  RTL_ASSERT(f.DataType == dtString || f.DataType == dtFixedChar, kUnit);
  return std::string(reinterpret_cast<const char*>(p), InlineLength(p, f));
}

String TKXRecordBuffer::GetWideText(const uint8_t* rec, const TKXFieldDesc& f) {
  if (GetNull(rec, f)) return {};
  const uint8_t* p = FieldData(rec, f);
  if (f.DataType == dtExtWideString) return String(TStringHeap::WideStrView(Load<const char16_t*>(p)));
  RTL_ASSERT(f.DataType == dtWideString || f.DataType == dtFixedWideChar, kUnit);
  // In-record text may sit at an odd address: copied bytewise.
  String s(InlineLength(p, f), u'\0');
  std::memcpy(s.data(), p, s.size() * 2);
  return s;
}

// Writes text, terminator and slot; bytes between the terminator and the slot keep their old
// content. The field's flag byte is not touched here, so the caller has to set it.
void TKXRecordBuffer::PutInlineText(uint8_t* rec, const TKXFieldDesc& f, const void* text, size_t length) {
  RTL_ASSERT(IsInlineText(f.DataType) && length <= size_t(std::max(f.Length, 0)), kUnit);
  uint8_t* p = FieldData(rec, f);
  const size_t unit = UnitOf(f);
  std::memcpy(p, text, length * unit);
  std::memset(p + length * unit, 0, unit);
  Store(p + SlotAt(f), uint32_t(length + 1));
}

namespace {
// Shared by the narrow and wide writers. Trailing spaces go before the length check, so a text of
// three letters and two spaces fits a field of length 3 when trimEnd is set.
template <class C>
void PutTextOf(TStringHeap& heap, uint8_t* rec, const TKXFieldDesc& f, std::basic_string_view<C> text, bool trimEnd) {
  while (trimEnd && !text.empty() && text.back() == C(' ')) text.remove_suffix(1);
  uint8_t* p = TKXRecordBuffer::FieldData(rec, f);
  if (IsRefType(f.DataType)) {
    // The old block is given back before the new one is made, so text must not be a view into this
    // field's current value.
    heap.DisposeBuf(Load<void*>(p));
    if constexpr (sizeof(C) == 1)
      Store(p, heap.AllocStr(text));
    else
      Store(p, heap.AllocWideStr(text));
    return;
  }
  // Text that does not fit raises an error instead of being cut.
  if (text.size() > size_t(std::max(f.Length, 0)))
    DatabaseError(Format(u"Value of field '%s' is too long (%d, at most %d)",
                         {f.Name, static_cast<int64_t>(text.size()), f.Length}));
  TKXRecordBuffer::PutInlineText(rec, f, text.data(), text.size());
}
}  // namespace

void TKXRecordBuffer::PutText(TStringHeap& heap, uint8_t* rec, const TKXFieldDesc& f, std::string_view text,
                              bool trimEnd) {
  RTL_ASSERT(f.DataType == dtString || f.DataType == dtFixedChar || f.DataType == dtExtString, kUnit);
  PutTextOf(heap, rec, f, text, trimEnd);
}

void TKXRecordBuffer::PutWideText(TStringHeap& heap, uint8_t* rec, const TKXFieldDesc& f, std::u16string_view text,
                                  bool trimEnd) {
  RTL_ASSERT(IsWideText(f.DataType), kUnit);
  PutTextOf(heap, rec, f, text, trimEnd);
}

Variant TKXRecordBuffer::GetFieldValue(const uint8_t* rec, const TKXFieldDesc& f) const {
  if (GetNull(rec, f)) return Null();
  const uint8_t* p = FieldData(rec, f);
  auto ansi = [](const char* s) { return Variant(AnsiString(std::string(s))); };
  switch (f.DataType) {
    case dtGuid: return ansi(reinterpret_cast<const char*>(p));
    case dtString: case dtFixedChar: case dtExtString: return Variant(AnsiString(GetText(rec, f)));
    case dtWideString: case dtFixedWideChar: case dtExtWideString: return Variant(GetWideText(rec, f));
    case dtInt8: return Variant(Load<int8_t>(p));
    case dtUInt8: return Variant(Load<uint8_t>(p));
    case dtInt16: return Variant(Load<int16_t>(p));
    case dtUInt16: return Variant(Load<uint16_t>(p));
    case dtInt32: return Variant(Load<int32_t>(p));
    case dtUInt32: return Variant(Load<uint32_t>(p));
    case dtInt64: return Variant(Load<long long>(p));
    case dtUInt64: return Variant(Load<unsigned long long>(p));
    case dtSingle: return Variant(Load<float>(p));
    case dtFloat: return Variant(Load<double>(p));
    case dtCurrency: case dtBCD: return Variant(Currency::FromRaw(Load<int64_t>(p)));
    case dtFMTBCD: return Variant(Load<TBcd>(p));
    case dtDate: case dtTime: case dtDateTime: return Variant::FromDateTime(TDateTime(Load<double>(p)));
    case dtSQLTimeStamp: return Variant(Load<TSQLTimeStamp>(p));
    case dtSQLTimeStampOffset: return Variant(Load<TSQLTimeStampOffset>(p));
    case dtBoolean: return Variant(Load<int16_t>(p) != 0);
    case dtBytes: return BytesToVariant(TBytes(p, p + f.Length));
    // The stored length is capped at the field length, so the read stays inside the field.
    case dtVarBytes: return BytesToVariant(TBytes(p + 2, p + 2 + std::min<int>(Load<uint16_t>(p), f.Length)));
    case dtExtVarBytes: {
      const auto* q = Load<const uint8_t*>(p);
      // A null pointer in a field that is not flagged null means empty bytes, not Null.
      return q ? BytesToVariant(TBytes(q + 2, q + 2 + Load<uint16_t>(q))) : BytesToVariant({});
    }
    case dtVariant: {
      auto* v = dynamic_cast<TVariantObject*>(GetObject(rec, f));
      return v ? v->Value : Null();
    }
    default: {
      TBlob* b = GetBlob(rec, f);
      if (!b) return Null();
      if (f.DataType == dtBlob) return BytesToVariant(b->AsBytes());
      // The blob object decides between wide and narrow text, not the field's data type.
      return b->IsUnicode() ? Variant(b->AsWideString()) : Variant(b->AsString());
    }
  }
}

void TKXRecordBuffer::SetRowsPerBlock(int rows) { rowsPerBlock_ = std::max(rows, 1); }

// Hands out record memory in multiples of 16 bytes, so 100 becomes 112. It goes on in the last
// chunk in use, then in a kept chunk that is large enough, and otherwise makes a new one. A block
// never spans two chunks.
uint8_t* TKXRecordBuffer::CarveBlock(size_t bytes, bool cleared) {
  constexpr size_t kAlign = 16, kMinChunk = 32 * 1024, kMaxChunk = 4 * 1024 * 1024;
  bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
  if (chunksUsed_ == 0 || chunks_[chunksUsed_ - 1].Size - chunks_[chunksUsed_ - 1].Used < bytes) {
    if (chunksUsed_ == chunks_.size() || chunks_[chunksUsed_].Size < bytes) {
      // Each new chunk about doubles what the buffer holds, up to kMaxChunk: few
      // allocations for a large result, little memory for a small one. Fresh pages
      // come zero-filled without being written.
      size_t size = kMinChunk;
      for (size_t i = 0; i < chunksUsed_ && size < kMaxChunk; ++i) size = std::min(size + chunks_[i].Size, kMaxChunk);
      size = std::max(size, bytes);
      auto* data = static_cast<uint8_t*>(kxmem::Alloc(size, true));
      // Goes in ahead of any kept chunk that was too small. Shifting the entries leaves the memory
      // they point to in place, so records already carved keep their addresses.
      chunks_.insert(chunks_.begin() + chunksUsed_, TChunk{TChunk::TData(data, TChunk::TFree{size}), size, 0, 0});
    }
    chunks_[chunksUsed_++].Used = 0;
  }
  TChunk& c = chunks_[chunksUsed_ - 1];
  uint8_t* p = c.Data.get() + c.Used;
  // Dirty marks how far the chunk has ever been handed out, and it outlasts ClearItems. With Dirty
  // at 8000 and two blocks of 4800 bytes, the first is cleared whole and the second for 3200
  // bytes; the rest is still zero from the allocation.
  if (cleared && c.Dirty > c.Used) std::memset(p, 0, std::min(c.Dirty - c.Used, bytes));
  c.Used += bytes;
  c.Dirty = std::max(c.Dirty, c.Used);
  return p;
}

TKXRecordBuffer::TBlock* TKXRecordBuffer::AllocBlock(int rows) {
  RTL_ASSERT(rows > 0, kUnit);
  // Without a filled set the whole block comes zeroed; with one, the loop clears just the runs,
  // sparing a pass over fields that are about to be written.
  TBlock* b = &blocks_.emplace_back(TBlock{rows, CarveBlock(size_t(rows) * size_t(recordSize_), !filledSet_), 0});
  const size_t flags = size_t(fields_.Count());
  for (int i = 0; i < rows; ++i) {
    uint8_t* rec = BlockRecord(b, i);
    std::memset(rec, 1, flags);
    for (const TClearRun& run : clearRuns_) std::memset(rec + run.Offset, 0, size_t(run.Length));
  }
  return b;
}

void TKXRecordBuffer::AppendItems(TBlock* block, int count) {
  RTL_ASSERT(count >= 0 && count <= block->Rows, kUnit);
  // A known first record number restarts the numbering: with 101 and a count of 3 the bookmarks
  // are 101 to 103, and the next one is 104.
  if (block->FirstRecNo > 0) nextBookmark_ = block->FirstRecNo;
  for (int i = 0; i < count; ++i) items_.push_back({BlockRecord(block, i), nextBookmark_++});
  // Slots left unused hold nothing to free: they were never written.
}

// Expects the block's rows nearest first, since each is put at the front in turn. Before an item
// with bookmark 51, three rows get 50, 49 and 48, and the list then reads 48, 49, 50, 51.
void TKXRecordBuffer::PrependItems(TBlock* block, int count) {
  RTL_ASSERT(count >= 0 && count <= block->Rows, kUnit);
  int64_t bookmark = block->FirstRecNo > 0 ? block->FirstRecNo : items_.empty() ? nextBookmark_ : items_.front().Bookmark - 1;
  if (items_.empty()) nextBookmark_ = bookmark + 1;
  for (int i = 0; i < count; ++i) items_.insert(items_.begin(), Item{BlockRecord(block, i), bookmark--});
  // Keeps the same record current after the shift; -1, before the first, stays.
  if (current_ >= 0) current_ += count;
}

void TKXRecordBuffer::ClearItems() {
  // The string heap goes as a whole: only the handles give their references back.
  bool handles = false;
  for (int i = 0; i < fields_.Count(); ++i) handles = handles || IsHandleType(fields_.Items(i)->DataType);
  if (handles)
    for (Item& it : items_) FreeComplexFields(it.Rec, true);
  // Record memory goes after the handles above were released, because their pointers live in it.
  items_.clear();
  own_.clear();
  blocks_.clear();
  // The first chunk stays for the blocks that follow (a record set clears between blocks).
  if (chunks_.size() > 1) chunks_.resize(1);
  chunksUsed_ = 0;
  heap_.Clear();
  current_ = -1;
}

uint8_t* TKXRecordBuffer::Record(int position) const {
  if (position < 0 || position >= RecordCount()) KXListIndexError(position);
  return items_[position].Rec;
}
int64_t TKXRecordBuffer::Bookmark(int position) const {
  if (position < 0 || position >= RecordCount()) KXListIndexError(position);
  return items_[position].Bookmark;
}
// A linear search: sorting moves items, so bookmarks need not be in ascending order.
int TKXRecordBuffer::PositionOf(int64_t bookmark) const {
  for (int i = 0; i < RecordCount(); ++i)
    if (items_[i].Bookmark == bookmark) return i;
  return -1;
}

// Adds a deep copy after the current record, at the front when the position is -1, or at the end
// when past the last, and makes it current.
void TKXRecordBuffer::InsertItem(const uint8_t* rec) {
  auto own = AllocRecord();
  CopyRecord(rec, own.get());
  int at = Eof() ? RecordCount() : current_ + 1;
  uint8_t* p = own.get();
  // Keyed by address, which lets DeleteItem free this record alone.
  own_.emplace(p, std::move(own));
  items_.insert(items_.begin() + at, Item{p, nextBookmark_++});
  current_ = at;
}

void TKXRecordBuffer::UpdateItem(const uint8_t* rec) {
  uint8_t* cur = CurrentRecord();
  RTL_ASSERT(cur != nullptr, kUnit);
  CopyRecord(rec, cur);
}

void TKXRecordBuffer::DeleteItem() {
  uint8_t* cur = CurrentRecord();
  RTL_ASSERT(cur != nullptr, kUnit);
  // Has to come before own_.erase, which frees the memory if the record was inserted singly. For a
  // block row that erase finds nothing, and the row's memory stays until ClearItems.
  FreeComplexFields(cur);
  items_.erase(items_.begin() + current_);
  own_.erase(cur);
  // The following record becomes current, or the new last one if the last was deleted; an empty
  // list gives -1.
  if (current_ >= RecordCount()) current_ = RecordCount() - 1;
}

bool TKXRecordBuffer::SetToBookmark(int64_t bookmark) {
  int pos = PositionOf(bookmark);
  if (pos < 0) return false;
  current_ = pos;
  return true;
}
// May stop one place past the last record, and further calls stay there; GetPriorRecord likewise
// stops at -1.
bool TKXRecordBuffer::GetNextRecord() {
  if (current_ < RecordCount()) ++current_;
  return !Eof();
}
bool TKXRecordBuffer::GetPriorRecord() {
  if (current_ >= 0) --current_;
  return !Bof();
}
// Compares places in the list, not bookmark values. A zero or unknown bookmark counts as -1 and so
// sorts before any record present.
int TKXRecordBuffer::CompareBookmarks(int64_t a, int64_t b) const {
  int pa = a ? PositionOf(a) : -1, pb = b ? PositionOf(b) : -1;
  return pa < pb ? -1 : pa > pb ? 1 : 0;
}

// Splits at semicolons: "Name; Price:D" gives Name ascending and Price descending, with the case
// of the D ignored. Empty entries are skipped, so an empty string gives an empty list; an unknown
// field raises an error.
std::vector<std::pair<TKXFieldDesc*, bool>> TKXRecordBuffer::SortFieldsOf(const String& names) {
  std::vector<std::pair<TKXFieldDesc*, bool>> list;
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(u';', start);
    if (end == String::npos) end = names.size();
    String name = Trim(std::u16string_view(names).substr(start, end - start));
    bool desc = false;
    if (name.size() > 2 && SameText(std::u16string_view(name).substr(name.size() - 2), u":D")) {
      desc = true;
      name = TrimRight(std::u16string_view(name).substr(0, name.size() - 2));
    }
    if (!name.empty()) {
      TKXFieldDesc* f = FindField(name);
      if (!f) DatabaseError(Format(u"Field '%s' not found", {name}));
      list.emplace_back(f, desc);
    }
    start = end + 1;
  }
  return list;
}

// Stores the order without sorting. Without check, an unknown name comes to light when SortItems
// runs.
void TKXRecordBuffer::SetIndexFieldNames(const String& names, bool check) {
  if (check) SortFieldsOf(names);
  indexFieldNames_ = names;
}

int TKXRecordBuffer::CompareField(const uint8_t* a, const uint8_t* b, const TKXFieldDesc& f) const {
  bool na = GetNull(a, f), nb = GetNull(b, f);
  // Null sorts before any value and equals another null; under a descending field this turns round
  // and nulls come last.
  if (na || nb) return na == nb ? 0 : na ? -1 : 1;
  switch (VarCompareValue(GetFieldValue(a, f), GetFieldValue(b, f))) {
    case TVariantRelationship::vrLessThan: return -1;
    case TVariantRelationship::vrGreaterThan: return 1;
    default: return 0;
  }
}

void TKXRecordBuffer::SortItems() {
  // Looked up afresh: the fields are made anew each time the source opens.
  const std::vector<std::pair<TKXFieldDesc*, bool>> sortFields = SortFieldsOf(indexFieldNames_);
  // A later field counts only when the earlier ones are equal, and full ties keep their present
  // order. With no sort fields the bookmarks decide, which undoes an earlier sort. Items move,
  // records stay where they are.
  std::stable_sort(items_.begin(), items_.end(), [this, &sortFields](const Item& x, const Item& y) {
    for (auto [f, desc] : sortFields)
      if (int c = CompareField(x.Rec, y.Rec, *f)) return desc ? c > 0 : c < 0;
    return sortFields.empty() && x.Bookmark < y.Bookmark;
  });
  // The old position means nothing after the sort; to stay on a record, take its bookmark first
  // and call SetToBookmark afterwards.
  current_ = -1;
}
