// Store items, item lists, key stores and the memory store.
#include "security/TdsBridge.h"

#include <functional>

#include "security/TdsSSLConsts.h"

namespace {

// Two critical sections entered in a fixed order: a store's (or list's) lock
// before an unlisted item's own lock, and two store locks in address order,
// so that two threads moving items between the same two stores in opposite
// directions cannot deadlock.
class TPairLock {
 public:
  // itemIsFree says that the second argument is the item's own lock, which then comes last
  // whatever its address. When both arguments are one section, as in a move between two lists of
  // the same store, it is entered twice, so sections must be re-entrant.
  TPairLock(TCriticalSection& list, TCriticalSection& item, bool itemIsFree)
      : first_(itemIsFree || std::less<>()(&list, &item) ? list : item),
        second_(&first_ == &list ? item : list) {
    first_.Enter();
    second_.Enter();
  }
  ~TPairLock() {
    second_.Leave();
    first_.Leave();
  }
  TPairLock(const TPairLock&) = delete;
  TPairLock& operator=(const TPairLock&) = delete;

 private:
  // Must stay declared before second_, whose initializer reads it.
  TCriticalSection& first_;
  TCriticalSection& second_;
};

String ClassText(const TObject* object) { return object ? object->ClassName() : String(u"nil"); }

}  // namespace

// ---------------------------------------------------------------------------
// TQsItemLock, TQsStoreItem

TQsItemLock::TQsItemLock(const TQsStoreItem& item) {
  // The item may change lists between reading its lock and entering it. If it moves from list A to
  // list B while this thread waits for A's lock, the second look finds B's lock, so A's is left
  // and the loop tries again.
  for (;;) {
    section_ = &item.CurrentLock();
    section_->Enter();
    if (section_ == &item.CurrentLock()) return;
    section_->Leave();
  }
}

// With a list, the new object belongs to that list at once and must have been allocated with new.
// Its entry starts with an empty name, and nothing is checked or stored until it is named.
TQsStoreItem::TQsStoreItem(TQsStoreItemList* list) {
  if (list) {
    list_ = list;
    TCriticalSectionGuard guard(list->Lock());
    list->entries_.push_back({String(), std::unique_ptr<TQsStoreItem>(this)});
  }
}

TQsStoreItem::~TQsStoreItem() {
  // Subclasses dropped their data in their own destructors; only the
  // membership is left to end.
  if (TQsStoreItemList* list = List()) {
    // The list's unique_ptr has to let go of an object already being destroyed, or it would be
    // deleted twice. The entry keeps its name, so GetItem can make a new object for it. Items
    // freed after Detach have no list and skip this.
    TCriticalSectionGuard guard(list->Lock());
    for (auto& e : list->entries_)
      if (e.Item.get() == this) (void)e.Item.release();
  }
}

// The answer changes when the item joins or leaves a list, so callers compare it again once they
// have entered the lock.
TCriticalSection& TQsStoreItem::CurrentLock() const {
  TQsStoreItemList* list = List();
  return list ? list->Lock() : lock_;
}

void TQsStoreItem::Assign(const TPersistent* source) {
  auto* item = dynamic_cast<const TQsStoreItem*>(source);
  if (!item || !ItemClass().IsInstance(item)) return TPersistent::Assign(source);
  // The old data is dropped first. SaveChanges then writes only if AssignItem has left the item
  // ready.
  SetReady(false);
  AssignItem(item);
  SaveChanges();
}

void TQsStoreItem::SetName(const String& name) {
  if (name == name_) return;
  // The list acts while name_ still holds the old name, so the store is given both names. A
  // refused name throws here and leaves name_ as it was.
  if (TQsStoreItemList* list = List()) list->RenameItem(this, name);
  name_ = name;
}

// A null list makes the caller the owner again. The old entry stays with its name but no object,
// and the stored copy is not deleted; Remove does both.
void TQsStoreItem::SetList(TQsStoreItemList* list) {
  TQsStoreItemList* current = List();
  if (list == current) return;
  if (list) return list->Add(this);
  TQsItemLock guard(*this);
  // Read again under the lock, since another thread may have moved or released the item meanwhile.
  current = List();
  if (!current) return;
  for (auto& e : current->entries_)
    if (e.Item.get() == this) (void)current->Detach(e).release();
  list_ = nullptr;
}

// The loading_ test keeps data being read from the store from being written straight back.
void TQsStoreItem::SaveChanges() {
  TQsStoreItemList* list = List();
  if (!loading_ && ready_ && list && !name_.empty()) list->SaveItem(this);
}

// Compares only the class, not any data.
bool TQsStoreItem::Equals(const TQsStoreItem* other) const { return other && ItemClass().IsInstance(other); }

// Setting true loads the data through the list, and the load is expected to set ready_. An
// unlisted item, or one whose list has no store, has nowhere to load from and ends in
// seStorageNoSet.
void TQsStoreItem::SetReady(bool value) {
  TQsItemLock guard(*this);
  if (value == ready_) return;
  if (!value) {
    ClearData();
    ready_ = false;
    return;
  }
  if (TQsStoreItemList* list = List()) list->LoadItem(this);
  if (!ready_) throw EQsError(seStorageNoSet);
}

void TQsStoreItem::CheckReady() {
  SetReady(true);
  if (!ready_) throw EQsError(seObjNotReady, {ClassName()});
}

// The name is copied straight into the field, since SetName could involve a list. The copy joins
// no list here and belongs to the caller.
std::unique_ptr<TQsStoreItem> TQsStoreItem::Clone() const {
  std::unique_ptr<TQsStoreItem> copy = ItemClass().Create();
  copy->name_ = name_;
  TQsItemLock guard(*this);
  copy->AssignItem(this);
  return copy;
}

// ---------------------------------------------------------------------------
// TQsStoreItemList

TQsStoreItemList::TQsStoreItemList(TQsKeyStore* store) : store_(store) {}

TQsStoreItemList::~TQsStoreItemList() { ClearNames(); }

// Lists of one store share the store's lock, so work that spans several of them needs only one
// section.
TCriticalSection& TQsStoreItemList::Lock() const { return store_ ? store_->Lock() : lock_; }

void TQsStoreItemList::CheckReadOnly() {
  if (store_) store_->CheckReadOnly();
}

// Clears list_ so that the item's destructor does not search the list again. The entry itself
// stays, without an object.
std::unique_ptr<TQsStoreItem> TQsStoreItemList::Detach(TEntry& entry) {
  std::unique_ptr<TQsStoreItem> item = std::move(entry.Item);
  if (item) item->list_ = nullptr;
  return item;
}

// Frees the objects in memory only and leaves the store untouched, unlike ClearItems. The entries
// are moved out first, so the list is already empty while items are destroyed.
void TQsStoreItemList::ClearNames() {
  TCriticalSectionGuard guard(Lock());
  std::vector<TEntry> entries = std::move(entries_);
  entries_.clear();
  for (auto& e : entries) Detach(e).reset();
}

// Takes no lock, so the caller must hold it. Case is ignored: with Key1 listed, KEY1 is found too.
int TQsStoreItemList::IndexOfName(const String& name) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (SameText(entries_[i].Name, name)) return static_cast<int>(i);
  return -1;
}

int TQsStoreItemList::IndexOfItem(const TQsStoreItem* item) const {
  TCriticalSectionGuard guard(Lock());
  for (size_t i = 0; i < entries_.size(); ++i)
    if (item && entries_[i].Item.get() == item) return static_cast<int>(i);
  return -1;
}

int TQsStoreItemList::Count() const {
  TCriticalSectionGuard guard(Lock());
  return static_cast<int>(entries_.size());
}

void TQsStoreItemList::Add(std::unique_ptr<TQsStoreItem> item) {
  // Ownership is given up only after this call succeeds; if it throws, the unique_ptr still frees
  // the item.
  Add(item.get());
  (void)item.release();
}

void TQsStoreItemList::Add(TQsStoreItem* item) {
  if (!item || !ItemClass().IsInstance(item))
    throw EQsError(seInvalidObjectClass, {String(ItemClass().Name), ClassText(item)});
  for (;;) {
    TCriticalSection& itemLock = item->CurrentLock();
    TPairLock locks(Lock(), itemLock, item->List() == nullptr);
    // The locks were chosen before they were held, so the choice is checked again; continue
    // releases both and starts over.
    if (&itemLock != &item->CurrentLock()) continue;  // moved meanwhile
    CheckName(item->Name());
    // Must happen while the item still belongs to its old list, because the data is loaded from
    // there.
    item->SetReady(true);
    // Stored before either list changes, so a read-only or failing store leaves both as they were.
    SaveItem(item);
    if (TQsStoreItemList* old = item->List()) {
      for (auto& e : old->entries_)
        if (e.Item.get() == item) {
          // The old store still holds the item: its list keeps an equal copy.
          std::unique_ptr<TQsStoreItem> clone = item->Clone();
          (void)old->Detach(e).release();
          e.Item = std::move(clone);
          e.Item->list_ = old;
        }
    }
    item->list_ = this;
    entries_.push_back({item->Name(), std::unique_ptr<TQsStoreItem>(item)});
    return;
  }
}

// Deletes the stored copy as well and hands the object to the caller. An item without an entry
// gives null and at most loses its link to this list.
std::unique_ptr<TQsStoreItem> TQsStoreItemList::Remove(TQsStoreItem* item) {
  if (!item) return nullptr;
  TCriticalSectionGuard guard(Lock());
  const int index = IndexOfItem(item);
  if (index < 0) {
    if (item->List() == this) item->list_ = nullptr;
    return nullptr;
  }
  // The store comes first: if it refuses, the entry and the item's ownership are unchanged.
  DeleteItem(item);
  std::unique_ptr<TQsStoreItem> owned = Detach(entries_[static_cast<size_t>(index)]);
  entries_.erase(entries_.begin() + index);
  return owned;
}

// Objects are made on first use: an entry may hold just a name until it is asked for. The list
// keeps ownership of the returned pointer.
TQsStoreItem* TQsStoreItemList::GetItem(int index) {
  TCriticalSectionGuard guard(Lock());
  if (index < 0 || index >= static_cast<int>(entries_.size()))
    throw Exception(Format(SListIndexOutOfBounds, {index}));
  TEntry& entry = entries_[static_cast<size_t>(index)];
  if (entry.Item) {
    entry.Item->list_ = this;
    return entry.Item.get();
  }
  entry.Item = ItemClass().Create();
  // List and name are set before loading, because the store receives only the item and has to
  // identify it from these.
  entry.Item->list_ = this;
  entry.Item->name_ = entry.Name;
  TQsStoreItem* item = entry.Item.get();
  LoadItem(item);
  return item;
}

void TQsStoreItemList::SetItem(int index, const TQsStoreItem* item) {
  if (!item || !ItemClass().IsInstance(item))
    throw EQsError(seInvalidObjectClass, {String(ItemClass().Name), ClassText(item)});
  TCriticalSectionGuard guard(Lock());
  GetItem(index)->Assign(item);
}

TQsStoreItem* TQsStoreItemList::FindItem(const String& name) {
  TCriticalSectionGuard guard(Lock());
  const int index = IndexOfName(name);
  return index < 0 ? nullptr : GetItem(index);
}

TQsStoreItem* TQsStoreItemList::ItemByName(const String& name) {
  TQsStoreItem* item = FindItem(name);
  if (!item) throw EQsError(u"Object \"%s\" not found", {name}, seObjectNotFound);
  return item;
}

// An empty name is allowed only in a list without a store, and only once, as a second one counts
// as a duplicate.
void TQsStoreItemList::CheckName(const String& name) {
  TCriticalSectionGuard guard(Lock());
  if (name.empty() && store_) throw EQsError(seObjNameMissing);
  if (IndexOfName(name) >= 0) throw EQsError(seDuplicateObjName);
}

std::vector<String> TQsStoreItemList::GetNames() const {
  TCriticalSectionGuard guard(Lock());
  std::vector<String> names;
  for (auto& e : entries_) names.push_back(e.Name);
  return names;
}

// May create and load each entry up to the first match, so it can be slow and can raise loading
// errors.
bool TQsStoreItemList::ContainsEqual(const TQsStoreItem* item) {
  TCriticalSectionGuard guard(Lock());
  for (int i = 0; i < static_cast<int>(entries_.size()); ++i)
    if (GetItem(i)->Equals(item)) return true;
  return false;
}

// Each item is also deleted from the store, which needs an object, so entries holding just a name
// are loaded first. Working from the end leaves the other indexes unchanged.
void TQsStoreItemList::ClearItems() {
  TCriticalSectionGuard guard(Lock());
  while (!entries_.empty()) Remove(GetItem(static_cast<int>(entries_.size()) - 1)).reset();
}

void TQsStoreItemList::RenameItem(TQsStoreItem* item, const String& newName) {
  if (!item) throw EQsError(seInvalidInputArgs);
  TCriticalSectionGuard guard(Lock());
  CheckName(newName);
  const int index = IndexOfItem(item);
  // A named, listed item is renamed in the store; its ready state tells the store whether a stored
  // copy must exist. An item that had no name or entry is saved as new if it has data.
  if (index >= 0 && !item->name_.empty()) {
    if (store_) store_->RenameStoredItem(item, newName, item->Ready());
  } else if (item->Ready()) {
    item->name_ = newName;
    SaveItem(item);
  }
  if (index >= 0) {
    entries_[static_cast<size_t>(index)].Name = newName;
    return;
  }
  // An item without an entry is adopted here, and the list becomes its owner.
  entries_.push_back({newName, std::unique_ptr<TQsStoreItem>(item)});
  item->list_ = this;
}

void TQsStoreItemList::LoadNames() {
  // A memory store keeps its items in the lists themselves, so clearing them for a reload would
  // lose the data.
  if (!store_ || dynamic_cast<TQsMemoryKeyStore*>(store_)) return;
  ClearNames();
  TQsStoredNames names;
  store_->ListStoredNames(ItemClass(), names);
  TCriticalSectionGuard guard(Lock());
  for (auto& [name, item] : names) {
    if (item) item->list_ = this;
    entries_.push_back({name, std::move(item)});
  }
}

// Without a store this does nothing, as do SaveItem and DeleteItem, so such a list works purely in
// memory.
void TQsStoreItemList::LoadItem(TQsStoreItem* item) {
  if (store_ && item) store_->LoadStoredItem(item);
}

void TQsStoreItemList::SaveItem(TQsStoreItem* item) {
  if (store_ && item) store_->SaveStoredItem(item);
}

void TQsStoreItemList::DeleteItem(TQsStoreItem* item) {
  if (store_ && item) store_->DeleteStoredItem(item);
}

// ---------------------------------------------------------------------------
// TQsKeyStore

TQsKeyStore::TQsKeyStore(TComponent* owner) : TComponent(owner) {}

// The lists must go while lock_ still exists, because clearing them enters this same lock through
// their Lock().
TQsKeyStore::~TQsKeyStore() {
  TCriticalSectionGuard guard(lock_);
  for (auto& l : lists_) l.reset();
}

// Destroys the lists with their items, so pointers obtained from them earlier must not be used
// afterwards.
void TQsKeyStore::Invalidate() {
  TCriticalSectionGuard guard(lock_);
  for (auto& l : lists_) l.reset();
}

std::vector<TQsStoreItemList*> TQsKeyStore::ExistingLists() const {
  std::vector<TQsStoreItemList*> lists;
  for (auto& l : lists_)
    if (l) lists.push_back(l.get());
  return lists;
}

void TQsKeyStore::CheckReadOnly() { RaiseIfReadOnly(); }

void TQsKeyStore::RaiseIfReadOnly() const {
  if (readOnly_) throw EQsError(seChangingReadOnlyStorage);
}

// A real change drops the loaded lists; setting the same value again keeps them.
void TQsKeyStore::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  readOnly_ = value;
  Invalidate();
}

// Loading, like listing names, is allowed in a read-only store; the changing operations check that
// flag before they take the lock.
void TQsKeyStore::LoadStoredItem(TQsStoreItem* item) {
  TCriticalSectionGuard guard(lock_);
  LoadItem(item);
}

void TQsKeyStore::SaveStoredItem(TQsStoreItem* item) {
  RaiseIfReadOnly();
  TCriticalSectionGuard guard(lock_);
  SaveItem(item);
}

void TQsKeyStore::DeleteStoredItem(TQsStoreItem* item) {
  RaiseIfReadOnly();
  TCriticalSectionGuard guard(lock_);
  DeleteItem(item);
}

void TQsKeyStore::RenameStoredItem(TQsStoreItem* item, const String& newName, bool mustExist) {
  RaiseIfReadOnly();
  TCriticalSectionGuard guard(lock_);
  RenameItem(item, newName, mustExist);
}

void TQsKeyStore::ListStoredNames(const TQsStoreItemClass& itemClass, TQsStoredNames& names) {
  TCriticalSectionGuard guard(lock_);
  // Emptied first, so GetNames has only to append.
  names.clear();
  GetNames(itemClass, names);
}

void TQsKeyStore::DeleteStorage() {
  RaiseIfReadOnly();
  TCriticalSectionGuard guard(lock_);
  DeleteAll();
}

// There is no copy outside the lists to load from, so making an unready item of this store ready
// fails here.
void TQsMemoryKeyStore::LoadItem(TQsStoreItem*) { throw EQsError(seObjectNotFound); }

void TQsMemoryKeyStore::DeleteAll() {
  Keys();
  for (TQsStoreItemList* list : ExistingLists()) list->ClearItems();
}
