/*
 * Drives a dataset through its states, from closed through opening to browsing, and from there to
 * editing or inserting and back, while hooks such as InternalOpen, GetRecord and InternalPost do
 * the storage work. Moves pass through DoScroll, which first settles a pending edit, and edits end
 * in Post or Cancel, which refetch the current record. The flags bof_, eof_ and modified_ must
 * stay in step with the state on each of these paths. Calculated values live apart from the
 * record, in calcValues_, and are rebuilt whenever the record or its data changes.
 */
#include <algorithm>

#include "rtl/RtlDB.h"
#include "rtl/RtlDataSource.h"

namespace {
bool IsEditing(TDataSetState s) { return s == dsEdit || s == dsInsert; }
}  // namespace

TDataSet::TDataSet(TComponent* owner) : TComponent(owner), fields_(this) {}
TDataSet::~TDataSet() {
  // The sources hear no more of a dataset being taken apart.
  for (TDataSource* source : dataSources_) source->dataSet_ = nullptr;
  dataSources_.clear();
}

void TDataSet::BeforeDestruction() {
  // Freed while open: close now, while the subclass is still whole.
  if (Active()) {
    // Destruction has to go on even when closing fails, so the error is dropped and the state is
    // forced to inactive.
    try {
      Close();
    } catch (const Exception&) {
      ChangeState(dsInactive);
    }
  }
  TComponent::BeforeDestruction();
}

void TDataSet::FireEvent(const TDataSetNotifyEvent& event) {
  // A move has ended: the linked controls hear of it before the application does.
  if (&event == &AfterScroll) DataEvent(deDataSetScroll);
  if (event) event(this);
}

void TDataSet::Loaded() {
  TComponent::Loaded();
  if (!streamedActive_) return;
  // Cleared before opening, so a failed Open is not tried again by a later Loaded.
  streamedActive_ = false;
  Open();
}

void TDataSet::ChangeState(TDataSetState value) {
  // Listeners hear of real changes only; setting the current state again sends nothing.
  if (state_ == value) return;
  state_ = value;
  DataEvent(deUpdateState);
}

void TDataSet::CheckActive() const {
  if (!Active()) Error(u"Cannot perform this operation on a closed dataset");
}

void TDataSet::CheckInactive() const {
  if (Active()) Error(u"Cannot perform this operation on an open dataset");
}

void TDataSet::CheckCanModify() const {
  if (!CanModify()) Error(u"Cannot modify a read-only dataset");
}

void TDataSet::SetReadOnly(bool value) { readOnly_ = value; }

// ---- opening and closing ----

void TDataSet::SetActive(bool value) {
  // While properties are being streamed in, the request is only remembered; Loaded carries it out
  // once the component is complete.
  if (ComponentState() & csReading) {
    streamedActive_ = value;
    return;
  }
  if (value == Active()) return;
  if (value) {
    // Runs before any change, so a handler that throws leaves the dataset closed.
    FireEvent(BeforeOpen);
    ChangeState(dsOpening);
    try {
      OpenCursor();
    } catch (...) {
      ChangeState(dsInactive);
      try {
        // Runs after OpenCursor has thrown, so a CloseCursor override must cope with a cursor that
        // is only partly open.
        CloseCursor();
      } catch (const Exception&) {
        // the open failure is the one to report
      }
      throw;
    }
    ChangeState(dsBrowse);
    // Places the cursor ahead of the first record, which gmNext then fetches. With no records that
    // fetch fails, and bof_ and eof_ are both true.
    InternalFirst();
    bof_ = true;
    eof_ = !GetRecord(gmNext);
    CalculateFields();
    FireEvent(AfterOpen);
  } else {
    FireEvent(BeforeClose);
    // Closing discards a pending edit; it does not post it.
    if (IsEditing(state_)) InternalCancel();
    ChangeState(dsInactive);
    modified_ = false;
    bof_ = eof_ = true;
    CloseCursor();
    FireEvent(AfterClose);
  }
}

// Closes like SetActive(false) but without BeforeClose and AfterClose; the state change is still
// sent to listeners.
void TDataSet::CloseQuietly() {
  if (!Active()) return;
  if (IsEditing(state_)) InternalCancel();
  ChangeState(dsInactive);
  modified_ = false;
  bof_ = eof_ = true;
  CloseCursor();
}

void TDataSet::OpenCursor() { InternalOpen(); }
void TDataSet::CloseCursor() { InternalClose(); }

void TDataSet::InitFieldDefs() {
  if (fieldDefs_.Updated()) return;
  InternalInitFieldDefs();
  // Set only after the definitions were read, so a failure leaves them to be read on the next
  // call.
  fieldDefs_.SetUpdated(true);
}

void TDataSet::CreateFields() {
  // Remembers whether the fields are made here, because DestroyFields may remove only those and
  // must keep fields that existed beforehand.
  defaultFields_ = fields_.Count() == 0;
  if (!defaultFields_) return;
  for (int i = 0; i < fieldDefs_.Count(); ++i) fieldDefs_.Items(i)->CreateField(this);
}

void TDataSet::BindFields(bool binding) {
  for (int i = 0; i < fields_.Count(); ++i) {
    TField* f = fields_.Fields(i);
    // Reset for every field, so unbinding clears old numbers, and calculated or lookup fields keep
    // 0.
    f->fieldNo_ = 0;
    if (!binding || f->FieldKind() != fkData) continue;
    int def = fieldDefs_.IndexOf(f->FieldName());
    if (def < 0) Error(Format(u"Field '%s' not found", {f->FieldName()}));
    f->fieldNo_ = fieldDefs_.Items(def)->FieldNo;
  }
  // One slot per field of any kind, so a field's position in fields_ is its index here: a
  // calculated field at position 2 uses slot 2, and the slots of data fields stay unused.
  calcValues_.assign(binding ? static_cast<size_t>(fields_.Count()) : 0, Null());
}

void TDataSet::DestroyFields() {
  if (defaultFields_) fields_.Clear();
  defaultFields_ = false;
}

TField* TDataSet::FieldByName(const String& name) const {
  TField* f = FindField(name);
  if (f == nullptr) Error(Format(u"Field '%s' not found", {name}));
  return f;
}

// ---- navigation ----

template <class Move>
void TDataSet::DoScroll(Move&& move) {
  // Posts or cancels a pending edit first; if that throws, the move does not start. Calculated
  // fields are refreshed before AfterScroll so its handlers see values of the new record.
  CheckBrowseMode();
  FireEvent(BeforeScroll);
  move();
  CalculateFields();
  FireEvent(AfterScroll);
}

void TDataSet::First() {
  DoScroll([this] {
    InternalFirst();
    // The fetch only decides eof_, which becomes true here when there are no records.
    eof_ = !GetRecord(gmNext);
    bof_ = true;
  });
}

void TDataSet::Last() {
  DoScroll([this] {
    InternalLast();
    bof_ = !GetRecord(gmPrior);
    eof_ = true;
  });
}

void TDataSet::Next() { MoveBy(1); }
void TDataSet::Prior() { MoveBy(-1); }

int TDataSet::MoveBy(int distance) {
  // Comes before the flag test because a post or cancel ends in Resync, which changes bof_ and
  // eof_.
  CheckBrowseMode();
  if ((distance > 0 && eof_) || (distance < 0 && bof_) || distance == 0) return 0;
  int moved = 0;
  DoScroll([&] {
    // Counts only successful fetches. On record 3 of 5, MoveBy(4) fetches two records, fails on
    // the third try, sets eof_ and returns 2; MoveBy(-4) likewise returns -2 with bof_ set.
    bof_ = eof_ = false;
    for (; distance > 0; --distance, ++moved)
      if (!GetRecord(gmNext)) {
        eof_ = true;
        break;
      }
    for (; distance < 0; ++distance, --moved)
      if (!GetRecord(gmPrior)) {
        bof_ = true;
        break;
      }
  });
  return moved;
}

void TDataSet::SetRecNo(int value) {
  // Record numbers start at 1: 4 means First and then three steps. For 0 the step back is refused,
  // since First has set bof_, and a number past the end stops with eof_ set. Scroll events fire
  // for First and again for the steps.
  First();
  MoveBy(value - 1);
}

TBookmark TDataSet::Bookmark() const {
  // A record being inserted has no stored position yet, so it yields an empty bookmark.
  if (!Active() || IsEmpty() || state_ == dsInsert) return {};
  return InternalGetBookmark();
}

// With this default GotoBookmark always raises; a subclass with bookmarks overrides it.
bool TDataSet::BookmarkValid(const TBookmark&) const { return false; }

int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) const {
  return a < b ? -1 : b < a ? 1 : 0;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  CheckBrowseMode();
  // Checked before BeforeScroll fires, so a stale bookmark causes no scroll events.
  if (!BookmarkValid(bookmark)) Error(u"Record not found");
  DoScroll([&] {
    RTL_ASSERT(InternalGotoBookmark(bookmark), u"RtlDataSet");
    bof_ = eof_ = false;
  });
}

// Refetches the current record after a change. Both flags are cleared when there is one and both
// set when there is none.
void TDataSet::Resync() {
  bool has = GetRecord(gmCurrent);
  bof_ = eof_ = !has;
}

// ---- editing ----

void TDataSet::Guarded(const TDataSetErrorEvent& onError, const std::function<void()>& step) {
  // Repeats step until it succeeds or the error leaves the loop, so step must be fit to run more
  // than once. EAbort skips the handler. A handler that leaves action alone gets the original
  // error rethrown, daAbort turns it into an EAbort, and any other action tries again.
  for (;;) {
    try {
      step();
      return;
    } catch (Exception& e) {
      if (!onError || dynamic_cast<EAbort*>(&e)) throw;
      TDataAction action = daFail;
      onError(this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) throw EAbort(u"Operation aborted");
    }
  }
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  if (!IsEditing(state_)) return;
  // An edit or insert without changes is dropped rather than written.
  if (modified_)
    Post();
  else
    Cancel();
}

void TDataSet::Edit() {
  if (IsEditing(state_)) return;
  CheckActive();
  CheckCanModify();
  // There is no record to edit, so an empty dataset starts a new one instead.
  if (IsEmpty()) return Append();
  FireEvent(BeforeEdit);
  // The state changes only after this succeeds, so a failed edit leaves the dataset browsing.
  Guarded(OnEditError, [this] { InternalEdit(); });
  ChangeState(dsEdit);
  modified_ = false;
  CalculateFields();
  FireEvent(AfterEdit);
}

void TDataSet::Insert() { InsertRecord(false); }
void TDataSet::Append() { InsertRecord(true); }

void TDataSet::InsertRecord(bool append) {
  CheckBrowseMode();
  CheckCanModify();
  FireEvent(BeforeInsert);
  FireEvent(BeforeScroll);
  InternalInsert(append);
  ChangeState(dsInsert);
  modified_ = false;
  try {
    CalculateFields();
    FireEvent(OnNewRecord);
  } catch (...) {
    // The new record already exists at this point, so a failing handler takes it back before the
    // error goes on.
    Cancel();
    throw;
  }
  FireEvent(AfterInsert);
  FireEvent(AfterScroll);
}

void TDataSet::CheckRequiredFields() {
  for (int i = 0; i < fields_.Count(); ++i) {
    TField* f = fields_.Fields(i);
    // Read-only fields are exempt because WriteField refuses them, so the user could not fill them
    // in.
    if (f->FieldKind() == fkData && f->Required() && !f->ReadOnly() && f->IsNull())
      Error(Format(u"Field '%s' must have a value", {f->FieldName()}));
  }
}

void TDataSet::Post() {
  CheckActive();
  if (!IsEditing(state_)) return;
  // Fires ahead of the required check, so a handler can still supply missing values.
  FireEvent(BeforePost);
  // A missing required value goes to OnPostError like a storage error. If posting fails, the state
  // and modified_ stay as they were and the edit can continue.
  Guarded(OnPostError, [this] {
    CheckRequiredFields();
    InternalPost();
  });
  ChangeState(dsBrowse);
  modified_ = false;
  Resync();
  CalculateFields();
  FireEvent(AfterPost);
}

void TDataSet::Cancel() {
  if (!IsEditing(state_)) return;
  FireEvent(BeforeCancel);
  InternalCancel();
  ChangeState(dsBrowse);
  modified_ = false;
  Resync();
  CalculateFields();
  FireEvent(AfterCancel);
}

void TDataSet::Delete() {
  CheckActive();
  // An unposted insert has nothing stored to delete.
  if (state_ == dsInsert) return Cancel();
  if (IsEmpty()) Error(u"Cannot perform this operation on an empty dataset");
  CheckCanModify();
  FireEvent(BeforeDelete);
  FireEvent(BeforeScroll);
  // Drops the edit through the hook directly, so BeforeCancel and AfterCancel do not fire during a
  // delete.
  if (state_ == dsEdit) {
    InternalCancel();
    ChangeState(dsBrowse);
    modified_ = false;
  }
  Guarded(OnDeleteError, [this] { InternalDelete(); });
  Resync();
  CalculateFields();
  FireEvent(AfterDelete);
  FireEvent(AfterScroll);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  FireEvent(BeforeRefresh);
  InternalRefresh();
  Resync();
  CalculateFields();
  FireEvent(AfterRefresh);
}

// ---- field values ----

Variant TDataSet::ReadField(const TField& field) const {
  if (!Active()) return Null();
  if (field.FieldKind() == fkData) return GetFieldValue(field);
  // A field that is not in the list has index -1, which becomes a huge size_t and fails the range
  // test below.
  size_t index = static_cast<size_t>(fields_.IndexOf(&field));
  return index < calcValues_.size() ? calcValues_[index] : Null();
}

void TDataSet::WriteField(const TField& field, const Variant& value) {
  bool data = field.FieldKind() == fkData;
  // Data fields accept values only while editing or inserting, other kinds only during
  // OnCalcFields, so a calculation handler cannot alter the record.
  if (data ? !IsEditing(state_) : state_ != dsCalcFields) Error(u"Dataset not in edit or insert mode");
  if (data && field.ReadOnly()) Error(Format(u"Field '%s' cannot be modified", {field.FieldName()}));
  const Variant& v = value.Deref();
  // Empty is stored as Null, so neither reaches ConvertValue.
  Variant stored = v.IsNull() || v.IsEmpty() ? Null() : field.ConvertValue(v);
  if (!data) {
    size_t index = static_cast<size_t>(fields_.IndexOf(&field));
    RTL_ASSERT(index < calcValues_.size(), u"RtlDataSet");
    calcValues_[index] = stored;
    return;
  }
  SetFieldValue(field, stored);
  modified_ = true;
  if (autoCalcFields_) CalculateFields();
}

void TDataSet::CalculateFields() {
  if (!fields_.HasCalculated()) return;
  // Cleared first, so a field the handler leaves unset reads as Null, not as the previous record's
  // value.
  std::fill(calcValues_.begin(), calcValues_.end(), Null());
  // A dataset may count as empty while its first record is being inserted; that record is still
  // calculated.
  if (!OnCalcFields || (IsEmpty() && !IsEditing(state_))) return;
  TDataSetState saved = state_;
  // Written directly, not through ChangeState, so that listeners are not notified of this passing
  // state; both ways out restore the old one.
  state_ = dsCalcFields;
  try {
    OnCalcFields(this);
  } catch (...) {
    state_ = saved;
    throw;
  }
  state_ = saved;
}

// Active is published through SetActive, so a streamed value takes the delayed path that ends in
// Loaded.
RTL_DEFINE_CLASS(TDataSet, TComponent, nullptr, BoolProp(u"Active", &Self::Active, &Self::SetActive),
                 BoolProp(u"AutoCalcFields", &Self::AutoCalcFields, &Self::SetAutoCalcFields, true),
                 EventProp(u"BeforeOpen", &Self::BeforeOpen), EventProp(u"AfterOpen", &Self::AfterOpen),
                 EventProp(u"BeforeClose", &Self::BeforeClose), EventProp(u"AfterClose", &Self::AfterClose),
                 EventProp(u"BeforeInsert", &Self::BeforeInsert), EventProp(u"AfterInsert", &Self::AfterInsert),
                 EventProp(u"BeforeEdit", &Self::BeforeEdit), EventProp(u"AfterEdit", &Self::AfterEdit),
                 EventProp(u"BeforePost", &Self::BeforePost), EventProp(u"AfterPost", &Self::AfterPost),
                 EventProp(u"BeforeCancel", &Self::BeforeCancel), EventProp(u"AfterCancel", &Self::AfterCancel),
                 EventProp(u"BeforeDelete", &Self::BeforeDelete), EventProp(u"AfterDelete", &Self::AfterDelete),
                 EventProp(u"BeforeScroll", &Self::BeforeScroll), EventProp(u"AfterScroll", &Self::AfterScroll),
                 EventProp(u"OnCalcFields", &Self::OnCalcFields), EventProp(u"OnNewRecord", &Self::OnNewRecord),
                 EventProp(u"OnPostError", &Self::OnPostError), EventProp(u"OnDeleteError", &Self::OnDeleteError),
                 EventProp(u"OnEditError", &Self::OnEditError))
