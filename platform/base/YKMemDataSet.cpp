/*
 * Keeps a dataset's rows in a record buffer and turns cursor moves, edits, filters, sorting and
 * searches into operations on it. An edit or insert works on a private record, editRec_, which
 * PutFieldValue fills; posting hands it to ApplyRecord, or with cached updates notes the change
 * for later, and writes it to the buffer. GetFieldValue picks among applyRec_, filterRec_,
 * editRec_ and the buffer's current row, so methods redirect the fields by setting one of these
 * pointers for a while and putting it back. Positions shift as rows come, go or are sorted, so
 * places are remembered as bookmarks.
 */
#include "base/YKMemDataSet.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace {
constexpr const char16_t* kUnit = u"YKMemDataSet";

// Goes through memcpy because a field may start at any byte of a record, where a cast pointer
// could be misaligned for T.
template <class T>
void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
template <class T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}


[[noreturn]] void TooLong(const TKXFieldDesc& f, size_t length) {
  DatabaseError(Format(u"Value of field '%s' is too long (%d, at most %d)", {f.Name, static_cast<int64_t>(length),
                                                                             f.Length}));
}

// A varString keeps its bytes as they are; other values are first turned into Unicode text and
// then converted.
AnsiString AnsiOf(const Variant& v) { return v.VarType() == varString ? v.AsAnsiString() : UnicodeToAnsi(v.AsString()); }
// An array gives its elements as bytes; anything else gives the bytes of its Ansi text.
TBytes BytesOf(const Variant& v) {
  if (v.IsArray()) return VariantToBytes(v);
  AnsiString a = AnsiOf(v);
  return TBytes(a.Bytes.begin(), a.Bytes.end());
}
// Types whose slot in the record holds a pointer to a buffer in the string heap instead of the
// data, so the old buffer has to be released before the slot is overwritten.
bool IsRef(int t) { return t == dtExtString || t == dtExtWideString || t == dtExtVarBytes; }

struct TTypePair {
  int DataType;
  TFieldType FieldType;
};
// The base map, both ways (the first pair of a field type wins when mapping back).
constexpr TTypePair kTypeMap[] = {
    {dtString, ftString},       {dtExtString, ftString},         {dtWideString, ftWideString},
    {dtExtWideString, ftWideString}, {dtFixedChar, ftFixedChar}, {dtFixedWideChar, ftFixedWideChar},
    {dtInt8, ftShortint},       {dtInt16, ftSmallint},           {dtInt32, ftInteger},
    {dtInt64, ftLargeint},      {dtUInt8, ftByte},               {dtUInt16, ftWord},
    {dtUInt32, ftLongWord},     {dtUInt64, ftLargeint},          {dtSingle, ftSingle},
    {dtFloat, ftFloat},         {dtExtended, ftExtended},        {dtCurrency, ftCurrency},
    {dtBCD, ftBCD},             {dtFMTBCD, ftFMTBcd},            {dtDate, ftDate},
    {dtTime, ftTime},           {dtDateTime, ftDateTime},        {dtSQLTimeStamp, ftTimeStamp},
    {dtSQLTimeStampOffset, ftTimeStampOffset}, {dtBoolean, ftBoolean}, {dtBytes, ftBytes},
    {dtVarBytes, ftVarBytes},   {dtExtVarBytes, ftVarBytes},     {dtBlob, ftBlob},
    {dtMemo, ftMemo},           {dtWideMemo, ftWideMemo},        {dtVariant, ftVariant},
    {dtTable, ftDataSet},       {dtGuid, ftGuid},                {dtXML, ftWideMemo},
};
}  // namespace

TBookmark TMemDataSet::MakeBookmark(int64_t value) {
  TBookmark b(sizeof value);
  std::memcpy(b.data(), &value, sizeof value);
  return b;
}
// Anything but exactly eight bytes, an empty bookmark included, yields 0, the value used
// throughout for "no row".
int64_t TMemDataSet::BookmarkValue(const TBookmark& b) {
  return b.size() == sizeof(int64_t) ? Load<int64_t>(b.data()) : 0;
}

// Several data types share one field type, so the mapping does not always survive a round trip:
// dtExtString gives ftString, which maps back to dtString.
TFieldType DataTypeToFieldType(int dataType) {
  for (const auto& p : kTypeMap)
    if (p.DataType == dataType) return p.FieldType;
  return ftUnknown;
}

// The first two cases have no pair in the table: dtXML is listed there under ftWideMemo, which
// maps back to dtWideMemo. By the first-pair rule ftLargeint gives dtInt64, not dtUInt64.
int FieldTypeToDataType(TFieldType fieldType) {
  if (fieldType == ftAutoInc) return dtInt32;
  if (fieldType == ftXML) return dtXML;  // the layer's xml fields
  for (const auto& p : kTypeMap)
    if (p.FieldType == fieldType) return p.DataType;
  return dtUnknown;
}

// Works in three steps: drop what the field held, set the null flag, then store the value in the
// form its data type needs. For Null the bytes of a plain field stay as they were and only the
// flag tells that it is empty.
void PutFieldValue(TKXRecordBuffer& buffer, uint8_t* rec, const TKXFieldDesc& f, const Variant& value) {
  const Variant& v = value.Deref();
  uint8_t* p = TKXRecordBuffer::FieldData(rec, f);
  if (f.IsComplex()) TKXRecordBuffer::SetObject(rec, f, nullptr);  // copy on write: a new object below
  if (IsRef(f.DataType)) {
    buffer.StringHeap().DisposeBuf(Load<void*>(p));
    // Cleared at once, because a Null value or a too long one leaves the function before a new
    // buffer is stored, and the slot would still point to the released one.
    Store<void*>(p, nullptr);
  }
  bool null = v.IsNull() || v.IsEmpty();
  TKXRecordBuffer::SetNull(rec, f, null);
  if (null) return;
  switch (f.DataType) {
    case dtGuid: {
      AnsiString a = AnsiOf(v);
      if (a.Length() > static_cast<size_t>(f.Length)) TooLong(f, a.Length());
      // Zeroes one byte more than the field's length, so the text is always zero-terminated. With
      // Length 38 and a text of 36 characters, bytes 36 to 38 stay zero.
      std::memset(p, 0, static_cast<size_t>(f.Length) + 1);
      std::memcpy(p, a.Bytes.data(), a.Length());
      break;
    }
    case dtString: case dtFixedChar: case dtExtString: {
      const AnsiString a = AnsiOf(v);
      TKXRecordBuffer::PutText(buffer.StringHeap(), rec, f, std::string_view(a.Bytes.data(), a.Length()));
      break;
    }
    case dtWideString: case dtFixedWideChar: case dtExtWideString:
      TKXRecordBuffer::PutWideText(buffer.StringHeap(), rec, f, v.AsString());
      break;
    // dtVarBytes and dtExtVarBytes start with a 16-bit count, dtBytes has none and is padded with
    // zeros. Three bytes in a field of Length 8 take 2 + 3 bytes as dtVarBytes, and 3 bytes plus 5
    // zeros as dtBytes.
    case dtExtVarBytes: case dtVarBytes: case dtBytes: {
      TBytes b = BytesOf(v);
      bool limited = f.DataType != dtExtVarBytes;
      // dtExtVarBytes is not bound by the field's length, but its size still has to fit the 16-bit
      // count, so 65535 bytes is the limit for it.
      if ((limited && b.size() > static_cast<size_t>(f.Length)) || b.size() > UINT16_MAX) TooLong(f, b.size());
      uint8_t* dest = p;
      if (f.DataType == dtExtVarBytes) {
        // The two extra bytes hold the count written in front of the data.
        dest = static_cast<uint8_t*>(buffer.StringHeap().NewBuf(b.size() + 2));
        Store(p, dest);
      }
      if (f.DataType != dtBytes) Store(dest, static_cast<uint16_t>(b.size()));
      if (f.DataType == dtBytes) std::memset(dest, 0, static_cast<size_t>(f.Length));
      std::memcpy(dest + (f.DataType == dtBytes ? 0 : 2), b.data(), b.size());
      break;
    }
    case dtInt8: Store(p, static_cast<int8_t>(v.AsInt64())); break;
    case dtUInt8: Store(p, static_cast<uint8_t>(v.AsInt64())); break;
    case dtInt16: Store(p, static_cast<int16_t>(v.AsInt64())); break;
    case dtUInt16: Store(p, static_cast<uint16_t>(v.AsInt64())); break;
    case dtInt32: Store(p, static_cast<int32_t>(v.AsInt64())); break;
    case dtUInt32: Store(p, static_cast<uint32_t>(v.AsInt64())); break;
    case dtInt64: Store(p, v.AsInt64()); break;
    case dtUInt64: Store(p, v.AsUInt64()); break;
    case dtSingle: Store(p, static_cast<float>(v.AsDouble())); break;
    case dtFloat: Store(p, v.AsDouble()); break;
    case dtCurrency: case dtBCD: Store(p, v.AsCurrency().Raw()); break;
    case dtFMTBCD: Store(p, v.AsBcd()); break;
    case dtDate: case dtTime: case dtDateTime: Store(p, static_cast<double>(v.AsDateTime())); break;
    case dtSQLTimeStamp: Store(p, v.AsSQLTimeStamp()); break;
    case dtSQLTimeStampOffset: Store(p, v.AsSQLTimeStampOffset()); break;
    // True is stored as a 16-bit -1, all bits set, and not as 1.
    case dtBoolean: Store(p, static_cast<int16_t>(v.AsBoolean() ? -1 : 0)); break;
    case dtVariant: {
      auto* object = new TVariantObject;
      object->Value = v;
      TKXRecordBuffer::SetObject(rec, f, object);
      break;
    }
    case dtBlob: case dtMemo: case dtWideMemo: case dtXML: {
      bool unicode = f.DataType == dtWideMemo || f.DataType == dtXML;
      auto* blob = new TBlob(unicode);
      // The blob is attached before it is filled, so if converting the value throws, the record
      // already holds it and releases it with its other complex fields.
      TKXRecordBuffer::SetObject(rec, f, blob);
      // Arrays are taken as raw bytes even for the memo types; only other values go through the
      // text conversion that matches the blob's kind.
      if (f.DataType == dtBlob || v.IsArray())
        blob->SetAsBytes(BytesOf(v));
      else if (unicode)
        blob->SetAsWideString(v.AsString());
      else
        blob->SetAsString(AnsiOf(v));
      break;
    }
    default:
      DatabaseError(Format(u"Data type %d of field '%s' cannot be written", {f.DataType, f.Name}));
  }
}

// ---- TMemDataSet ----

TMemDataSet::TMemDataSet(TComponent* owner)
    : TDataSet(owner), own_(std::make_unique<TKXRecordBuffer>()), data_(own_.get()) {}

// An exception leaving a destructor would end the program, so a failed close is swallowed and the
// record copies that InternalClose may not have reached are released here. Both calls need data_,
// which is why this happens before the members are destroyed.
TMemDataSet::~TMemDataSet() {
  try {
    CloseQuietly();
  } catch (const Exception&) {
    FreeRecord(editRec_);
    ClearUpdates();
  }
}

// The sort order is read from the old buffer before the pointer changes. The definitions described
// that buffer too, so they are marked as out of date. An attached buffer has to stay alive as long
// as the dataset uses it.
void TMemDataSet::SetData(TKXRecordBuffer* data) {
  CheckInactive();
  const String indexFieldNames = data_->IndexFieldNames();  // the local sort goes with the dataset
  data_ = data ? data : own_.get();
  data_->SetIndexFieldNames(indexFieldNames, false);
  FieldDefs().SetUpdated(false);
}

// The copy has to be released with FreeRecord: the unique_ptr alone frees the bytes of the record
// but not the complex fields they refer to.
std::unique_ptr<uint8_t[]> TMemDataSet::CopyOf(const uint8_t* rec) const {
  auto copy = data_->AllocRecord();
  data_->CopyRecord(rec, copy.get());
  return copy;
}

// Does nothing for an empty pointer, so callers need not check. The record must come from the
// buffer data_ points to now.
void TMemDataSet::FreeRecord(std::unique_ptr<uint8_t[]>& rec) {
  if (rec) data_->FreeComplexFields(rec.get());
  rec.reset();
}

// For decimals the definition's Size carries the scale and its Precision the number of digits:
// Length 10 with Scale 2 becomes Size 2, Precision 10. InternalInitFieldDefs swaps them back the
// same way.
void TMemDataSet::GetFieldType(const TKXFieldDesc& desc, TFieldDef& def) const {
  def.DataType = DataTypeToFieldType(desc.DataType);
  bool decimal = desc.DataType == dtBCD || desc.DataType == dtFMTBCD;
  // The first test relies on the numeric order of the dt constants: every type up to
  // dtFixedWideChar gets its length as size. A constant added or moved there changes the result.
  bool sized = desc.DataType <= dtFixedWideChar || desc.DataType == dtBytes || desc.DataType == dtVarBytes ||
               desc.DataType == dtExtVarBytes || desc.DataType == dtGuid;
  def.Size = decimal ? desc.Scale : sized ? desc.Length : 0;
  def.Precision = decimal ? desc.Length : 0;
}

// Runs in one of two directions. With no descriptions in the buffer they are made from FieldDefs;
// otherwise FieldDefs is rebuilt from them. As the descriptions outlive a close, a standalone
// table takes the second way when its definitions are initialised again.
void TMemDataSet::InternalInitFieldDefs() {
  TKXObjectList<TKXFieldDesc>& descs = data_->Fields();
  if (descs.Count() == 0) {  // a standalone table: the layout comes from the definitions
    for (int i = 0; i < FieldDefs().Count(); ++i) {
      const TFieldDef& def = *FieldDefs().Items(i);
      auto* d = new TKXFieldDesc;
      descs.Add(d);
      d->Name = def.Name;
      d->DataType = GetDataType(def);
      bool decimal = d->DataType == dtBCD || d->DataType == dtFMTBCD;
      d->Length = decimal ? def.Precision : def.Size;
      d->Scale = decimal ? def.Size : 0;
      d->Required = def.Required;
      d->ReadOnly = def.ReadOnly;
    }
    // Called once all descriptions are filled in, as their types and lengths determine the record.
    data_->InitFields();
    return;
  }
  FieldDefs().Clear();
  // A result may hold unnamed columns (expressions) and names twice (a join): each
  // field gets a name of its own, "COLUMN<n>" for the n-th column and "<name>_<k>" for
  // a repeated one.
  std::vector<String> used;
  // Compares without regard to case, so "id" after "ID" counts as a repeat.
  auto taken = [&used](const String& name) {
    return std::any_of(used.begin(), used.end(), [&name](const String& u) { return SameText(u, name); });
  };
  for (int i = 0; i < descs.Count(); ++i) {
    const TKXFieldDesc& d = *descs.Items(i);
    // Skipped columns still count in i, so an unnamed column is numbered by its place among all
    // descriptions, hidden ones included.
    if (d.Hidden) continue;
    String name = d.Name.empty() ? u"COLUMN" + IntToStr(i + 1) : d.Name;
    // Each try starts again from the base name, so suffixes do not pile up. Columns ID, ID, ID and
    // an unnamed one become ID, ID_1, ID_2 and COLUMN4.
    for (int k = 1; taken(name); ++k) name = (d.Name.empty() ? u"COLUMN" + IntToStr(i + 1) : d.Name) + u"_" + IntToStr(k);
    used.push_back(name);
    TFieldDef* def = FieldDefs().Add(name, ftUnknown);
    GetFieldType(d, *def);
    def->Required = d.Required;
    def->ReadOnly = d.ReadOnly;
  }
}

// The order matters: fields are created from the definitions, then matched to descriptions, and
// the filter is parsed last, when the fields it is evaluated against exist. Sorting comes before
// SetToBegin so that the cursor starts ahead of the first row in sorted order.
void TMemDataSet::InternalOpen() {
  InitFieldDefs();
  CreateFields();
  BindFields(true);
  descs_.clear();
  // The definitions were made from the visible descriptions in order (their names made
  // unique): each field reads the description at its position.
  for (int i = 0; i < data_->Fields().Count(); ++i)
    if (!data_->Fields().Items(i)->Hidden) descs_.push_back(data_->Fields().Items(i));
  // The counts differ when FieldDefs does not mirror the visible descriptions, for example when it
  // holds only some of them; then each definition is matched by name. A null entry makes its field
  // read as Null.
  if (descs_.size() != size_t(FieldDefs().Count())) {
    descs_.clear();
    for (int i = 0; i < FieldDefs().Count(); ++i) descs_.push_back(data_->FindField(FieldDefs().Items(i)->Name));
  }
  if (!data_->IndexFieldNames().empty()) data_->SortItems();
  data_->SetToBegin();
  ParseFilter();
}

// Record copies are released first, while the buffer they came from still has its contents. Rows
// of an attached buffer are left alone, since they belong to someone else.
void TMemDataSet::InternalClose() {
  FreeRecord(editRec_);
  ClearUpdates();
  BindFields(false);
  DestroyFields();
  descs_.clear();
  filter_.reset();
  if (data_ == own_.get()) data_->ClearItems();
}

// Field numbers start at 1. Zero fails the first test, and a negative number turns into a huge
// size_t and fails the second, so both give nullptr.
const TKXFieldDesc* TMemDataSet::FieldDescOf(const TField& field) const {
  size_t n = static_cast<size_t>(field.FieldNo());
  return n >= 1 && n <= descs_.size() ? descs_[n - 1] : nullptr;
}

bool TMemDataSet::GetRecord(TGetMode mode) {
  if (Filtering()) return GetFilteredRecord(mode);
  // Taken before the move, because only a cursor that stood on a row is brought back to one; a
  // cursor already off the rows stays off.
  const bool had = data_->CurrentRecord() != nullptr;
  if (mode == gmCurrent) return had;
  if (mode == gmNext ? data_->GetNextRecord() : data_->GetPriorRecord()) return true;
  // A step off an end leaves the last (first) record: back onto it, without looking
  // its bookmark up among every row read so far.
  if (had && mode == gmNext) {
    data_->SetToEnd();
    data_->GetPriorRecord();
  } else if (had) {
    data_->SetToBegin();
    data_->GetNextRecord();
  }
  return false;
}

// With a filter the count is made anew on each call by testing every row held, which also runs
// OnFilterRecord for each. The const_cast is needed because testing a row changes the state and
// filterRec_ for its duration.
int TMemDataSet::RecordCount() const {
  if (!Active()) return 0;
  if (!Filtering()) return data_->RecordCount();
  auto& self = const_cast<TMemDataSet&>(*this);
  int n = 0;
  for (int i = 0; i < data_->RecordCount(); ++i) n += self.RecordAccepted(data_->Record(i)) ? 1 : 0;
  return n;
}

// Numbers start at 1; 0 means closed, inserting or no current row.
int TMemDataSet::RecNo() const {
  if (!Active() || State() == dsInsert || data_->CurrentRecord() == nullptr) return 0;
  if (Filtering()) return const_cast<TMemDataSet&>(*this).FilteredRecNo();
  return data_->CurrentPosition() + 1;
}

void TMemDataSet::SetRecNo(int value) {
  CheckBrowseMode();
  const int position = Filtering() ? FilteredPosition(value) : value - 1;
  // FilteredPosition gives -1 when there is no such row, so this one check covers both the
  // filtered and the plain case.
  if (position < 0 || position >= data_->RecordCount()) Error(u"Record not found");
  GotoBookmark(MakeBookmark(data_->Bookmark(position)));
}

// ---- filters and searches ----

namespace {
// The record the fields read while a row is tested, and the dataset's state, put back.
class TReadingRecord {
 public:
  // Saves the pointer found in the slot and restores that, not nullptr, so a row can be tested
  // while another one is being read.
  TReadingRecord(const uint8_t*& slot, const uint8_t* rec) : slot_(slot), saved_(slot) { slot_ = rec; }
  ~TReadingRecord() { slot_ = saved_; }
  // A copy would restore the slot a second time, possibly after someone else has set it.
  TReadingRecord(const TReadingRecord&) = delete;
  TReadingRecord& operator=(const TReadingRecord&) = delete;

 private:
  const uint8_t*& slot_;
  const uint8_t* saved_;
};
}  // namespace

// Drops the old expression first, so a parse error leaves none. While closed or with blank text
// there is no expression; InternalOpen calls this again for a text set earlier.
void TMemDataSet::ParseFilter() {
  filter_.reset();
  if (Active() && !Trim(filterText_).empty())
    filter_ = std::make_unique<TYKFilterExpression>(filterText_, *this, filterOptions_);
}

void TMemDataSet::FilterChanged() {
  if (!Active()) return;
  CheckBrowseMode();
  // Rows have to be complete before they are tested, or a field not yet read would decide wrongly.
  if (Filtering()) CompleteRowValues();
  First();
}

// The text is parsed even when Filtered is off, so a bad expression shows up here and not when
// filtering is switched on. The cursor moves only if the filter is in use.
void TMemDataSet::SetFilter(const String& text) {
  if (text == filterText_) return;
  const String old = filterText_;
  filterText_ = text;
  try {
    ParseFilter();
  } catch (...) {
    // Puts the old text back and parses it again, since the failed attempt has already discarded
    // the old expression.
    filterText_ = old;
    ParseFilter();
    throw;
  }
  if (filtered_) FilterChanged();
}

void TMemDataSet::SetFiltered(bool value) {
  if (value == filtered_) return;
  filtered_ = value;
  FilterChanged();
}

void TMemDataSet::SetFilterOptions(TFilterOptions value) {
  if (value == filterOptions_) return;
  filterOptions_ = value;
  // The options are given to the expression when it is built, so a change needs a new one.
  ParseFilter();
  if (filtered_) FilterChanged();
}

// Points the fields at rec and sets the state to dsFilter while the row is tested. The handler is
// asked first and starts from accept = true; the expression is evaluated only if the handler
// agrees. State and record are restored on an exception too.
bool TMemDataSet::RecordAccepted(const uint8_t* rec) {
  if (!Filtering()) return true;
  TReadingRecord reading(filterRec_, rec);
  const TDataSetState state = State();
  SetState(dsFilter);
  bool accept = true;
  try {
    if (OnFilterRecord) OnFilterRecord(this, accept);
    if (accept && filter_) accept = filter_->Evaluate();
  } catch (...) {
    SetState(state);
    throw;
  }
  SetState(state);
  return accept;
}

// Steps the plain cursor until a row passes. If none does, the cursor returns to where it began,
// which may also be before the first or after the last row.
bool TMemDataSet::GetFilteredRecord(TGetMode mode) {
  const int start = data_->CurrentPosition();
  const auto back = [&] {
    if (start < 0)
      data_->SetToBegin();
    else if (start >= data_->RecordCount())
      data_->SetToEnd();
    else
      data_->SetToBookmark(data_->Bookmark(start));
  };
  if (mode == gmCurrent) {
    if (const uint8_t* rec = data_->CurrentRecord(); rec && RecordAccepted(rec)) return true;
    if (data_->CurrentRecord() == nullptr) return false;
    // The current row is not shown: the next one shown, else the prior one.
    while (data_->GetNextRecord())
      if (RecordAccepted(data_->CurrentRecord())) return true;
    // The backward search has to begin at the original row, not at the end the forward one ran
    // into. With rows 0 to 3, only row 1 accepted and the cursor on 2, row 3 is refused, the
    // cursor goes back to 2 and then finds 1.
    back();
    while (data_->GetPriorRecord())
      if (RecordAccepted(data_->CurrentRecord())) return true;
    back();
    return false;
  }
  while (mode == gmNext ? data_->GetNextRecord() : data_->GetPriorRecord())
    if (RecordAccepted(data_->CurrentRecord())) return true;
  back();  // no row shown that way: the current one stays
  return false;
}

// Counts the accepted rows up to and including the current position. Before the first row that is
// 0; the second bound covers a cursor past the end.
int TMemDataSet::FilteredRecNo() {
  int n = 0;
  for (int i = 0; i <= data_->CurrentPosition() && i < data_->RecordCount(); ++i)
    n += RecordAccepted(data_->Record(i)) ? 1 : 0;
  return n;
}

// Turns a 1-based number among the shown rows into a buffer position: if only positions 1 and 3
// are accepted, number 2 gives 3 and number 3 gives -1.
int TMemDataSet::FilteredPosition(int recNo) {
  if (recNo < 1) return -1;
  for (int i = 0, n = 0; i < data_->RecordCount(); ++i)
    if (RecordAccepted(data_->Record(i)) && ++n == recNo) return i;
  return -1;
}

namespace {
// Blank parts are ignored, so "A; ;B" gives two fields. An empty string passes the loop once,
// finds nothing and ends in the error.
std::vector<TField*> FieldList(const TDataSet& ds, const String& names) {
  std::vector<TField*> out;
  for (size_t from = 0; from <= names.size();) {
    size_t end = names.find(u';', from);
    if (end == String::npos) end = names.size();
    const String n = Trim(names.substr(from, end - from));
    if (!n.empty()) out.push_back(ds.FieldByName(n));
    from = end + 1;
  }
  if (out.empty()) DatabaseError(u"No fields to search by", &ds);
  return out;
}
}  // namespace

int TMemDataSet::FindRecord(const String& keyFields, const Variant& keyValues, TLocateOptions options) {
  CheckActive();
  CheckBrowseMode();
  const std::vector<TField*> keys = FieldList(*this, keyFields);
  std::vector<Variant> values;
  const Variant& kv = keyValues.Deref();
  const bool list = kv.IsArray() && kv.ElementType() == varVariant;
  // A single key takes the value whole, even an array, as a bytes value may be one; only a variant
  // array with exactly one element is unwrapped below. Several keys need a variant array with one
  // element per key.
  if (keys.size() == 1 && !(list && kv.ElementCount() == 1)) {
    values.push_back(kv);
  } else {
    if (!list || kv.ElementCount() != static_cast<int>(keys.size()))
      DatabaseError(u"The key values do not match the key fields", this);
    // Counts from the array's own low bound, which need not be 0.
    for (int i = 0; i < kv.ElementCount(); ++i) values.push_back(kv.GetItem(kv.LowBound() + i));
  }
  // Has to come before RecordCount is read, or rows still at the source would be missed.
  FetchAllRows();
  for (int i = 0; i < data_->RecordCount(); ++i) {
    const uint8_t* rec = data_->Record(i);
    bool match = true;
    {
      // The fields read this row only within the block. Keys are compared first, so the filter
      // runs just for rows that match.
      TReadingRecord reading(filterRec_, rec);
      for (size_t k = 0; k < keys.size() && match; ++k)
        match = LocateValueMatches(keys[k]->Value(), values[k], options);
    }
    if (match && RecordAccepted(rec)) return i;
  }
  return -1;
}

bool TMemDataSet::Locate(const String& keyFields, const Variant& keyValues, TLocateOptions options) {
  const int at = FindRecord(keyFields, keyValues, options);
  if (at < 0) return false;
  GotoBookmark(MakeBookmark(data_->Bookmark(at)));
  return true;
}

// Result fields are looked up before the search, so a bad name is reported even when no row
// matches. The fields are then pointed at the found row while the cursor stays put; the values are
// taken before reading puts the old pointer back.
Variant TMemDataSet::Lookup(const String& keyFields, const Variant& keyValues, const String& resultFields) {
  const std::vector<TField*> results = FieldList(*this, resultFields);
  const int at = FindRecord(keyFields, keyValues, 0);
  if (at < 0) return Null();
  TReadingRecord reading(filterRec_, data_->Record(at));
  if (results.size() == 1) return results[0]->Value();
  Variant out = VarArrayCreate(0, static_cast<int>(results.size()) - 1, varVariant);
  for (size_t i = 0; i < results.size(); ++i) out.PutItem(static_cast<int>(i), results[i]->Value());
  return out;
}

TBookmark TMemDataSet::InternalGetBookmark() const { return MakeBookmark(data_->Bookmark(data_->CurrentPosition())); }
bool TMemDataSet::InternalGotoBookmark(const TBookmark& b) { return data_->SetToBookmark(BookmarkValue(b)); }
bool TMemDataSet::BookmarkValid(const TBookmark& b) const {
  return Active() && BookmarkValue(b) != 0 && data_->PositionOf(BookmarkValue(b)) >= 0;
}
int TMemDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) const {
  return data_->CompareBookmarks(BookmarkValue(a), BookmarkValue(b));
}

// While closed the names are only stored and InternalOpen sorts by them. While open the current
// row is held by its bookmark, as sorting changes its position.
void TMemDataSet::SetIndexFieldNames(const String& names) {
  if (!Active()) return data_->SetIndexFieldNames(names, false);
  CheckBrowseMode();
  CompleteRowValues();
  TBookmark at = Bookmark();
  data_->SetIndexFieldNames(names);
  data_->SortItems();
  if (at.empty() || !InternalGotoBookmark(at)) data_->SetToBegin();
  Resync();
  if (IsEmpty()) First();
}

// ---- editing ----

void TMemDataSet::InternalEdit() { editRec_ = CopyOf(data_->CurrentRecord()); }

// The buffer is not touched until Post; only the place is noted, with 0 when there is no current
// row.
void TMemDataSet::InternalInsert(bool append) {
  insertFrom_ = data_->CurrentRecord() ? data_->Bookmark(data_->CurrentPosition()) : 0;
  insertAppend_ = append;
  editRec_ = data_->AllocRecord();
}

// Buffer rows were not changed by the edit, so dropping the copy is enough; after an insert the
// cursor also returns to the row it left.
void TMemDataSet::InternalCancel() {
  FreeRecord(editRec_);
  if (State() == dsInsert && insertFrom_ != 0) data_->SetToBookmark(insertFrom_);
}

void TMemDataSet::InternalPost() {
  RTL_ASSERT(editRec_ != nullptr, kUnit);
  bool inserting = State() == dsInsert;
  // Runs before the buffer is written: if the source refuses the change, the exception leaves the
  // rows as they were and editRec_ still holds the entered values.
  if (!cachedUpdates_) Apply(inserting ? usInserted : usModified, editRec_.get(), inserting ? nullptr : data_->CurrentRecord());
  if (inserting) {
    // Append goes after the last row; Insert before the row current when it began.
    if (!SourceWroteBuffer()) {
      // InsertItem places the record after the cursor, so inserting before a row means stepping to
      // the one ahead of it. With rows A, B, C and Insert begun on B, the cursor goes to B, then
      // A, and the result is A, new, B, C. Without a prior row it goes to the start.
      if (insertAppend_ || insertFrom_ == 0 || !data_->SetToBookmark(insertFrom_))
        insertAppend_ ? data_->SetToEnd() : data_->SetToBegin();
      else if (!data_->GetPriorRecord())
        data_->SetToBegin();
      data_->InsertItem(editRec_.get());
    }
    // Noted after InsertItem, because only then does the new row have a bookmark. An inserted row
    // has no original values.
    if (cachedUpdates_)
      updates_.push_back(std::make_unique<TUpdate>(TUpdate{data_->Bookmark(data_->CurrentPosition()), usInserted, {}}));
  } else {
    int64_t bm = data_->Bookmark(data_->CurrentPosition());
    // Only the first change of a row makes an entry. Going from 1 to 2 to 3 keeps the original 1,
    // and a row inserted earlier stays usInserted. The copy has to be made before UpdateItem
    // overwrites the row.
    if (cachedUpdates_ && FindUpdate(bm) == nullptr)
      updates_.push_back(std::make_unique<TUpdate>(TUpdate{bm, usModified, CopyOf(data_->CurrentRecord())}));
    data_->UpdateItem(editRec_.get());
  }
  FreeRecord(editRec_);
}

void TMemDataSet::InternalDelete() {
  uint8_t* rec = data_->CurrentRecord();
  RTL_ASSERT(rec != nullptr, kUnit);
  int position = data_->CurrentPosition();
  int64_t bm = data_->Bookmark(position);
  if (!cachedUpdates_) {
    Apply(usDeleted, rec, rec);
  } else {
    // An earlier entry of the row is replaced: a cached insert that is deleted leaves no entry at
    // all, while a modified row hands its original values on to the delete entry, which goes to
    // the end of the list.
    auto it = std::find_if(updates_.begin(), updates_.end(), [bm](const auto& u) { return u->Bookmark == bm; });
    std::unique_ptr<uint8_t[]> old;
    bool inserted = it != updates_.end() && (*it)->Status == usInserted;
    if (it != updates_.end()) {
      old = std::move((*it)->Old);
      updates_.erase(it);
    }
    if (!inserted) {
      if (!old) old = CopyOf(rec);
      updates_.push_back(std::make_unique<TUpdate>(
          TUpdate{bm, usDeleted, std::move(old), position > 0 ? data_->Bookmark(position - 1) : 0}));
    }
  }
  // Comes last, since rec points at the row in the buffer and is used up to here.
  if (!SourceWroteBuffer()) data_->DeleteItem();
}

// ---- cached updates ----

TMemDataSet::TUpdate* TMemDataSet::FindUpdate(int64_t bookmark) const {
  for (const auto& u : updates_)
    if (u->Bookmark == bookmark) return u.get();
  return nullptr;
}

// Existing entries belong to the cached mode, so they have to be committed or cancelled first.
void TMemDataSet::SetCachedUpdates(bool value) {
  if (value == cachedUpdates_) return;
  if (UpdatesPending()) Error(u"Cannot switch cached updates while updates are pending");
  cachedUpdates_ = value;
}

// Entries already applied still count as pending until the list is cleared.
bool TMemDataSet::UpdatesPending() const { return !updates_.empty(); }

TUpdateStatus TMemDataSet::UpdateStatus() const {
  if (!Active() || State() == dsInsert || data_->CurrentRecord() == nullptr) return usUnmodified;
  TUpdate* u = FindUpdate(data_->Bookmark(data_->CurrentPosition()));
  return u ? u->Status : usUnmodified;
}

// The pointers are reset on failure as well; otherwise the fields would go on reading the applied
// record.
void TMemDataSet::Apply(TUpdateStatus status, const uint8_t* rec, const uint8_t* old) {
  applyRec_ = rec;
  applyOld_ = old;
  try {
    ApplyRecord(status);
  } catch (...) {
    applyRec_ = applyOld_ = nullptr;
    throw;
  }
  applyRec_ = applyOld_ = nullptr;
}

// An exception stops at the failing entry. Those before it are marked Applied, so calling again
// resumes there instead of sending them twice.
void TMemDataSet::ApplyUpdates() {
  CheckBrowseMode();
  for (const auto& u : updates_) {
    if (u->Applied) continue;
    // A deleted row is no longer in the buffer, so its original values serve as the record; other
    // entries use the row's present contents.
    const uint8_t* rec = u->Status == usDeleted ? u->Old.get() : data_->Record(data_->PositionOf(u->Bookmark));
    Apply(u->Status, rec, u->Old.get());
    u->Applied = true;
  }
}

void TMemDataSet::ResetAppliedUpdates() {
  for (auto& u : updates_) u->Applied = false;
}

// Clearing the list alone would not release the complex fields of the original records.
void TMemDataSet::ClearUpdates() {
  for (auto& u : updates_) FreeRecord(u->Old);
  updates_.clear();
}

void TMemDataSet::CommitUpdates() { ClearUpdates(); }

void TMemDataSet::CancelUpdates() {
  CheckBrowseMode();
  // Example: rows A and B have bookmarks 1 and 2; B is deleted (Before = 1), then A (Before = 0).
  // Undoing restores A first, under a new bookmark, say 7, so B's 1 has to be translated to 7 to
  // land after A.
  std::map<int64_t, int64_t> moved;  // bookmarks of rows restored under a new bookmark
  auto now = [&moved](int64_t b) {
    auto it = moved.find(b);
    return it == moved.end() ? b : it->second;
  };
  // Goes from the newest change to the oldest, so each step finds the rows as they stood just
  // after the change it undoes.
  for (auto it = updates_.rbegin(); it != updates_.rend(); ++it) {
    TUpdate& u = **it;
    if (u.Status == usDeleted) {
      if (u.Before == 0 || !data_->SetToBookmark(now(u.Before))) data_->SetToBegin();
      data_->InsertItem(u.Old.get());
      moved[u.Bookmark] = data_->Bookmark(data_->CurrentPosition());
    } else if (data_->SetToBookmark(now(u.Bookmark))) {
      u.Status == usModified ? data_->UpdateItem(u.Old.get()) : data_->DeleteItem();
    }
  }
  ClearUpdates();
  First();
}

// ---- field values ----

Variant TMemDataSet::GetFieldValue(const TField& field) const {
  const TKXFieldDesc* d = FieldDescOf(field);
  // The order decides what a field shows: the record being applied, then a row under test, then
  // the edit copy, then the current row. A row under test must win over the edit copy, or a filter
  // would see the edited values.
  const uint8_t* rec = applyRec_   ? applyRec_
                       : filterRec_ ? filterRec_
                       : editRec_   ? editRec_.get()
                                    : data_->CurrentRecord();
  return d && rec ? data_->GetFieldValue(rec, *d) : Null();
}

// Writes only to the edit copy, so it needs an edit or insert in progress.
void TMemDataSet::SetFieldValue(const TField& field, const Variant& value) {
  const TKXFieldDesc* d = FieldDescOf(field);
  RTL_ASSERT(d != nullptr && editRec_ != nullptr, kUnit);
  PutFieldValue(*data_, editRec_.get(), *d, value);
}

Variant TMemDataSet::GetFieldOldValue(const TField& field) const {
  const TKXFieldDesc* d = FieldDescOf(field);
  if (d == nullptr) return Null();
  // While a change is applied its own originals count; an insert has none and gives Null.
  if (applyRec_) return applyOld_ ? data_->GetFieldValue(applyOld_, *d) : Null();
  const uint8_t* cur = data_->CurrentRecord();
  if (State() == dsInsert || cur == nullptr) return Null();
  if (TUpdate* u = FindUpdate(data_->Bookmark(data_->CurrentPosition())))
    return u->Status == usInserted ? Null() : data_->GetFieldValue(u->Old.get(), *d);
  // With no entry for the row, the buffer still holds the values from before the current edit, as
  // the edit goes on in editRec_.
  return data_->GetFieldValue(cur, *d);
}
