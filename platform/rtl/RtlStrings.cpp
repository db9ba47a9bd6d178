/*
 * Implements text lists in two layers: TStrings builds joined text, delimited text and name=value
 * handling on a few virtual primitives, and TStringList supplies those over a vector of lines with
 * objects. Lines are compared through the virtual CompareStrings, so lookup, sorting and duplicate
 * checks agree on what is equal. In a sorted list, new lines go to the place that Find reports,
 * which relies on the items being in order. Content changes end in Changed, which calls OnChange
 * at once or, between BeginUpdate and EndUpdate, leaves a single call for the outermost EndUpdate.
 */
#include "rtl/RtlStrings.h"

#include <algorithm>

namespace {

bool IsBlank(WideChar c) { return c <= u' '; }

// Counts BeginUpdate/EndUpdate around a block, also when it raises.
class TUpdateScope {
 public:
  explicit TUpdateScope(TStrings& list) : list_(list) { list_.BeginUpdate(); }
  ~TUpdateScope() { list_.EndUpdate(); }
  TUpdateScope(const TUpdateScope&) = delete;
  TUpdateScope& operator=(const TUpdateScope&) = delete;

 private:
  TStrings& list_;
};

}  // namespace

// ---- TStrings ----

void TStrings::IndexError(int index) const {
  throw EListError(u"List index out of bounds (" + IntToStr(index) + u")");
}

int TStrings::CompareStrings(const String& a, const String& b) const { return CompareText(a, b); }

int TStrings::IndexOf(const String& s) const {
  for (int i = 0; i < Count(); ++i)
    if (CompareStrings(Strings(i), s) == 0) return i;
  return -1;
}

int TStrings::AddObject(const String& s, TObject* object) {
  int index = Count();
  InsertObject(index, s, object);
  return index;
}

int TStrings::IndexOfName(const String& name) const {
  for (int i = 0; i < Count(); ++i) {
    String line = Strings(i);
    size_t eq = line.find(u'=');
    if (eq != String::npos && CompareStrings(line.substr(0, eq), name) == 0) return i;
  }
  return -1;
}

int TStrings::IndexOfObject(const TObject* object) const {
  for (int i = 0; i < Count(); ++i)
    if (Objects(i) == object) return i;
  return -1;
}

void TStrings::CheckCanTakeObjects(const TStrings& source) const {
  // Two owners would each delete the same object. Callers run this before changing anything, so a
  // refusal leaves the target as it was.
  if (OwnsObjects() && source.OwnsObjects())
    for (int i = 0; i < source.Count(); ++i)
      if (source.Objects(i) != nullptr) throw EListError(u"Objects owned by another list cannot be shared");
}

void TStrings::AddStrings(const TStrings& source) {
  // Taken before the first insertion: when source is this same list, a live count could grow with
  // it and the loop would not end.
  const int n = source.Count();
  CheckCanTakeObjects(source);
  TUpdateScope scope(*this);
  for (int i = 0; i < n; ++i) AddObject(source.Strings(i), source.Objects(i));
}

void TStrings::Assign(const TPersistent* source) {
  if (source == this) return;
  auto* strings = dynamic_cast<const TStrings*>(source);
  if (strings == nullptr) return TPersistent::Assign(source);
  CheckCanTakeObjects(*strings);
  TUpdateScope scope(*this);
  Clear();
  delimiter_ = strings->delimiter_;
  quoteChar_ = strings->quoteChar_;
  strictDelimiter_ = strings->strictDelimiter_;
  AddStrings(*strings);
}

String TStrings::Text() const {
  String text;
  for (int i = 0; i < Count(); ++i) text += Strings(i) + sLineBreak;
  return text;
}

void TStrings::SetText(const String& text) {
  TUpdateScope scope(*this);
  Clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(u"\r\n", start);
    if (end == String::npos) end = text.size();
    Add(text.substr(start, end - start));
    start = end;
    // Steps over CR, LF or CR LF as one break: a CR LF LF b gives a, an empty line and b.
    if (start < text.size() && text[start] == u'\r') ++start;
    if (start < text.size() && text[start] == u'\n') ++start;
  }
}

String TStrings::JoinDelimited(WideChar delimiter, WideChar quote, bool strict) const {
  // An empty result would parse back to no lines, so a single empty line is written as two quotes.
  // In a longer list the delimiters show it, as in a,,b.
  if (Count() == 1 && Strings(0).empty()) return String(2, quote);
  String result;
  for (int i = 0; i < Count(); ++i) {
    String s = Strings(i);
    bool needsQuotes = std::any_of(s.begin(), s.end(), [&](WideChar c) {
      return c == quote || c == delimiter || (!strict && IsBlank(c));
    });
    if (i > 0) result += delimiter;
    result += needsQuotes ? QuotedStr(s, quote) : s;
  }
  return result;
}

void TStrings::ParseDelimited(const String& text, WideChar delimiter, WideChar quote, bool strict) {
  TUpdateScope scope(*this);
  Clear();
  const size_t n = text.size();
  size_t p = 0;
  auto skipBlanks = [&] {
    if (!strict)
      while (p < n && IsBlank(text[p])) ++p;
  };
  skipBlanks();
  while (p < n) {
    String item;
    if (text[p] == quote) {
      // A quoted item: doubled quotes stand for one; an unclosed one runs to the end.
      for (++p; p < n; ++p) {
        if (text[p] == quote) {
          if (p + 1 < n && text[p + 1] == quote) {
            ++p;
          } else {
            ++p;
            break;
          }
        }
        item += text[p];
      }
    } else {
      size_t begin = p;
      while (p < n && text[p] != delimiter && (strict || !IsBlank(text[p]))) ++p;
      item = text.substr(begin, p - begin);
    }
    Add(item);
    skipBlanks();
    if (p < n && text[p] == delimiter) {
      ++p;
      // A delimiter as the last character ends one item and starts an empty one: "a," gives a and
      // an empty line. The loop would stop before adding it.
      if (p == n) Add(String());
      skipBlanks();
    }
  }
}

String TStrings::DelimitedText() const { return JoinDelimited(delimiter_, quoteChar_, strictDelimiter_); }

void TStrings::SetDelimitedText(const String& text) {
  ParseDelimited(text, delimiter_, quoteChar_, strictDelimiter_);
}

String TStrings::CommaText() const { return JoinDelimited(u',', u'"', false); }

void TStrings::SetCommaText(const String& text) { ParseDelimited(text, u',', u'"', false); }

String TStrings::Names(int index) const {
  String line = Strings(index);
  size_t eq = line.find(u'=');
  return eq == String::npos ? String() : line.substr(0, eq);
}

String TStrings::ValueFromIndex(int index) const {
  String line = Strings(index);
  size_t eq = line.find(u'=');
  return eq == String::npos ? String() : line.substr(eq + 1);
}

// Writes through PutValueLine because a sorted list refuses SetStrings. An empty value deletes the
// line, which moves later indexes down by one.
void TStrings::SetValueFromIndex(int index, const String& value) {
  if (value.empty())
    Delete(index);
  else
    PutValueLine(index, Names(index) + u"=" + value);
}

String TStrings::Values(const String& name) const {
  int index = IndexOfName(name);
  return index < 0 ? String() : ValueFromIndex(index);
}

void TStrings::SetValues(const String& name, const String& value) {
  int index = IndexOfName(name);
  if (value.empty()) {
    if (index >= 0) Delete(index);
  } else if (index < 0) {
    Add(name + u"=" + value);
  } else {
    PutValueLine(index, name + u"=" + value);
  }
}

void TStrings::BeginUpdate() {
  if (updateCount_++ == 0) SetUpdateState(true);
}

void TStrings::EndUpdate() {
  RTL_ASSERT(updateCount_ > 0, u"rtl/RtlStrings");
  if (--updateCount_ == 0) SetUpdateState(false);
}

void TStrings::SetUpdateState(bool) {}

// ---- TStringList ----

TStringList::~TStringList() {
  OnChange = nullptr;
  for (const Item& item : items_) FreeObject(item.object);
}

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) IndexError(index);
}

void TStringList::DuplicateError() { throw EListError(u"String list does not allow duplicates"); }

void TStringList::FreeObject(TObject* object) const {
  // Objects are freed line by line, so an owning list must not hold the same object on two lines.
  if (ownsObjects_) delete object;
}

void TStringList::Changed() {
  if (UpdateCount() > 0)
    changedInUpdate_ = true;
  else if (OnChange)
    OnChange(this);
}

void TStringList::SetUpdateState(bool updating) {
  if (updating) {
    changedInUpdate_ = false;
  } else if (changedInUpdate_) {
    changedInUpdate_ = false;
    if (OnChange) OnChange(this);
  }
}

int TStringList::CompareStrings(const String& a, const String& b) const {
  return caseSensitive_ ? CompareStr(a, b) : CompareText(a, b);
}

String TStringList::Strings(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].text;
}

void TStringList::SetStrings(int index, const String& s) {
  // Writing in place could break the order that the binary search needs.
  if (sorted_) throw EListError(u"Operation not allowed on sorted list");
  CheckIndex(index);
  items_[static_cast<size_t>(index)].text = s;
  Changed();
}

void TStringList::PutValueLine(int index, const String& line) {
  if (!sorted_) return SetStrings(index, line);
  CheckIndex(index);
  int found = 0;
  if (Find(line, found) && found != index && duplicates_ != dupAccept) {
    if (duplicates_ == dupError) DuplicateError();
    return Delete(index);  // the line is there already
  }
  Item item{line, items_[static_cast<size_t>(index)].object};
  items_.erase(items_.begin() + index);
  // Searched again because the erase moved later lines down. Setting a to 7 in a=1, a=5, b=2 finds
  // 2 at first, but the place is 1 once a=1 is gone.
  Find(line, found);
  InsertItem(found, item.text, item.object);
}

TObject* TStringList::Objects(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].object;
}

void TStringList::SetObjects(int index, TObject* object) {
  CheckIndex(index);
  TObject* old = items_[static_cast<size_t>(index)].object;
  // Without this, setting the same object again would free the object the line still holds.
  if (old == object) return;
  items_[static_cast<size_t>(index)].object = object;
  FreeObject(old);
  Changed();
}

void TStringList::InsertItem(int index, const String& s, TObject* object) {
  items_.insert(items_.begin() + index, Item{s, object});
  Changed();
}

void TStringList::InsertObject(int index, const String& s, TObject* object) {
  if (sorted_) throw EListError(u"Operation not allowed on sorted list");
  if (index < 0 || index > Count()) IndexError(index);
  InsertItem(index, s, object);
}

int TStringList::AddObject(const String& s, TObject* object) {
  int index = Count();
  // The index stays at the end for an unsorted list, where duplicates are not checked at all. When
  // dupIgnore skips the line, the object passed in is not stored.
  if (sorted_ && Find(s, index)) {
    if (duplicates_ == dupIgnore) return index;
    if (duplicates_ == dupError) DuplicateError();
  }
  InsertItem(index, s, object);
  return index;
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  TObject* object = items_[static_cast<size_t>(index)].object;
  // The entry goes before its object is freed, so a destructor that looks at this list does not
  // find a dangling pointer.
  items_.erase(items_.begin() + index);
  FreeObject(object);
  Changed();
}

void TStringList::Clear() {
  if (items_.empty()) return;
  std::vector<Item> old;
  // Swapped out first for the same reason: while the objects are freed, the list already counts as
  // empty.
  old.swap(items_);
  for (const Item& item : old) FreeObject(item.object);
  Changed();
}

bool TStringList::Find(const String& s, int& index) const {
  if (!sorted_) {
    // Called by its base name, because the virtual IndexOf would lead back here without end.
    index = TStrings::IndexOf(s);
    if (index >= 0) return true;
    index = Count();
    return false;
  }
  // Gives the first line not less than s. With b and d in the list, c gives index 1 and false, the
  // place to insert it.
  auto it = std::lower_bound(items_.begin(), items_.end(), s,
                             [this](const Item& item, const String& key) { return CompareStrings(item.text, key) < 0; });
  index = static_cast<int>(it - items_.begin());
  return it != items_.end() && CompareStrings(it->text, s) == 0;
}

int TStringList::IndexOf(const String& s) const {
  int index = -1;
  return Find(s, index) ? index : -1;
}

void TStringList::Sort() {
  if (sorted_ || items_.size() < 2) return;
  std::stable_sort(items_.begin(), items_.end(),
                   [this](const Item& a, const Item& b) { return CompareStrings(a.text, b.text) < 0; });
  Changed();
}

void TStringList::SetSorted(bool value) {
  if (value == sorted_) return;
  // Sort returns at once for a sorted list, so it must run before the flag is set. Duplicates
  // already present stay.
  if (value) Sort();
  sorted_ = value;
}

void TStringList::SetCaseSensitive(bool value) {
  if (value == caseSensitive_) return;
  caseSensitive_ = value;
  if (sorted_) {
    // The flag is lowered to let Sort run, since the order can change: a, B becomes B, a when case
    // starts to count.
    sorted_ = false;
    Sort();
    sorted_ = true;
  }
}

void TStringList::Assign(const TPersistent* source) {
  auto* list = dynamic_cast<const TStringList*>(source);
  if (list != nullptr && list != this) {
    CheckCanTakeObjects(*list);
    TUpdateScope scope(*this);
    Clear();
    // Filled unsorted, so that lines are appended as the source has them, duplicates included,
    // with no search per line. The flag can be set afterwards without sorting, since the source's
    // order was made with the same case rule. Ownership is not copied.
    sorted_ = false;
    caseSensitive_ = list->caseSensitive_;
    duplicates_ = list->duplicates_;
    TStrings::Assign(source);
    sorted_ = list->sorted_;
    return;
  }
  TStrings::Assign(source);
}
