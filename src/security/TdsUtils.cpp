/*
 * Utility code in independent groups: owning lists of cloneable objects, a text collection that
 * reports changes, hex and string splitting, wildcard masks, a timed lock, logging, charset names,
 * zlib compression and a TCP accept thread. The lists and the collection own their items and hand
 * out bare pointers to them. A mask is parsed once into a row of states that matching then walks.
 * The compressor keeps one deflate and one inflate stream alive between block calls, while its
 * stream calls set up a fresh zlib stream each time. The accept thread shares its transport with
 * whoever terminates it, and handlers receive its events on that thread.
 */
#include "security/TdsUtils.h"

#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>
#include <sys/socket.h>

#include <bitset>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <istream>
#include <ostream>

// ---------------------------------------------------------------------------
// Cloneable objects and owning lists

void TQsCloneableObject::RaiseAssignError(const TQsCloneableObject* source) const {
  // A null source is named "nil" in the message, so the error can be raised for a missing source
  // too.
  throw EQsError(seAssignError, {source ? source->ClassName() : String(u"nil"), ClassName()});
}

// Gatekeeper for Add, Insert, SetItem and Assign: it refuses null and objects that are not
// instances of ItemClass(). The error lists the expected class first, then the class that was
// passed.
void TQsObjectList::CheckItemClass(const TQsCloneableObject* item) const {
  if (!item) throw EQsError(seInvalidInputArgs);
  const TQsClassRef itemClass = ItemClass();
  if (!itemClass.IsInstance(item))
    throw EQsError(seInvalidObjectClass, {String(itemClass.Name), item->ClassName()});
}

// The limit is exclusive. Most callers pass Count(), but Insert passes Count() + 1 so that an
// index equal to the count appends: with 3 items Insert takes 0 to 3, the other methods 0 to 2.
void TQsObjectList::CheckIndex(int index, int limit) const {
  if (index < 0 || index >= limit) throw Exception(Format(SListIndexOutOfBounds, {index}));
}

// Replaces the content with clones, so the two lists share no objects afterwards. Items are
// checked against the class of this list, not of the source, which lets lists of different types
// be assigned as long as the objects fit.
void TQsObjectList::Assign(const TQsObjectList* source) {
  if (!source) throw EQsError(seInvalidInputArgs);
  if (source == this) return;
  // Clones are gathered on the side first. If a class check or a Clone() throws, items_ has not
  // been touched and the old content stays.
  std::vector<std::unique_ptr<TQsCloneableObject>> clones;
  for (const auto& item : source->items_) {
    // Empty slots are dropped rather than copied, so the result can be shorter than the source.
    if (!item) continue;
    CheckItemClass(item.get());
    clones.push_back(item->Clone());
  }
  items_ = std::move(clones);
}

// Takes ownership whatever happens: if the class check throws, the item is destroyed with the
// parameter. Returns the index of the new item.
int TQsObjectList::Add(std::unique_ptr<TQsCloneableObject> item) {
  CheckItemClass(item.get());
  items_.push_back(std::move(item));
  return Count() - 1;
}

void TQsObjectList::Insert(int index, std::unique_ptr<TQsCloneableObject> item) {
  CheckItemClass(item.get());
  CheckIndex(index, Count() + 1);
  items_.insert(items_.begin() + index, std::move(item));
}

// The object previously at this index is destroyed, so pointers obtained from GetItem for it
// become invalid.
void TQsObjectList::SetItem(int index, std::unique_ptr<TQsCloneableObject> item) {
  CheckItemClass(item.get());
  CheckIndex(index, Count());
  items_[index] = std::move(item);
}

void TQsObjectList::Delete(int index) {
  CheckIndex(index, Count());
  items_.erase(items_.begin() + index);
}

// Finds the object by address and destroys it, so the caller's pointer must not be used after a
// result of 0 or more. Returns the former index, or -1 with the list unchanged if the object is
// not in it.
int TQsObjectList::Remove(const TQsCloneableObject* item) {
  const int index = IndexOf(item);
  if (index >= 0) items_.erase(items_.begin() + index);
  return index;
}

// Compares addresses, not content: an equal clone of an item is not found.
int TQsObjectList::IndexOf(const TQsCloneableObject* item) const {
  for (int i = 0; i < Count(); ++i)
    if (items_[i].get() == item) return i;
  return -1;
}

// The list keeps ownership. The pointer is good until the item is deleted, removed, replaced or
// the list is reassigned.
TQsCloneableObject* TQsObjectList::GetItem(int index) const {
  CheckIndex(index, Count());
  return items_[index].get();
}

// ---------------------------------------------------------------------------
// Text collection

void TQsStringItem::Changed() {
  // An item without a collection has nobody to tell. With one, the item passes itself along so
  // that the handler learns which one changed.
  if (collection_) collection_->Update(this);
}

TQsStringCollection::TQsStringCollection(TItemFactory itemClass) : itemClass_(std::move(itemClass)) {
  // AddItem calls the factory for every new item, so an empty one is refused here instead of at
  // the first Add.
  RTL_ASSERT(itemClass_, u"TdsUtils");
}

// Creates and links an item without announcing it; Add, SetAsString and Assign send the
// notification themselves when they are done. The returned pointer survives growth of items_,
// since only the owning pointers move.
TQsStringItem* TQsStringCollection::AddItem() {
  auto item = itemClass_();
  RTL_ASSERT(item, u"TdsUtils");
  // Linked before the caller can set a value, so that a Changed() call from the item reaches
  // Update.
  item->collection_ = this;
  items_.push_back(std::move(item));
  return items_.back().get();
}

TQsStringItem* TQsStringCollection::Add() {
  TQsStringItem* item = AddItem();
  // A null item tells the handler that the collection as a whole changed, not the value of a
  // single item.
  Update(nullptr);
  return item;
}

void TQsStringCollection::Clear() {
  items_.clear();
  Update(nullptr);
}

TQsStringItem* TQsStringCollection::Items(int index) const {
  if (index < 0 || index >= Count()) throw Exception(Format(SListIndexOutOfBounds, {index}));
  return items_[index].get();
}

// Single exit for notifications. updating_ is a counter rather than a flag, so bulk changes may
// nest and the handler is called only once it is back at 0.
void TQsStringCollection::Update(TQsStringItem* item) {
  if (updating_ == 0 && OnChanged) OnChanged(this, item);
}

// Joins the values with commas and no quoting. A value that contains a comma therefore reads back
// through SetAsString as two items.
String TQsStringCollection::AsString() const {
  String result;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) result += u',';
    result += items_[i]->GetValue();
  }
  return result;
}

void TQsStringCollection::SetAsString(const String& value) {
  // Setting the text it already has keeps the existing items, and pointers to them, and sends no
  // notification.
  if (value == AsString()) return;
  // Holds back the notifications of the single items while the list is rebuilt; one call with a
  // null item follows at the end.
  ++updating_;
  try {
    items_.clear();
    // TrimRight runs before the split so that blanks after a last comma do not become an extra
    // item: "a, b, " turns into "a, b," and gives "a" and "b". Empty parts in the middle are kept,
    // so "a,,b" gives three items.
    for (const String& part : SplitString(TrimRight(value), u',')) AddItem()->SetValue(Trim(part));
  } catch (...) {
    // Without this step a failing SetValue would leave the counter raised and the collection
    // silent from then on.
    --updating_;
    throw;
  }
  // Must come before Update, which does nothing while the counter is above 0.
  --updating_;
  Update(nullptr);
}

// Copies value by value instead of through AsString, because a value with a comma would be split
// on the way. The items are newly made by this collection's own factory; only their text comes
// from the source.
void TQsStringCollection::Assign(const TQsStringCollection& source) {
  if (&source == this) return;
  // Values are read before items_ is cleared, so an exception while reading the source leaves this
  // collection as it was.
  std::vector<String> values;
  for (const auto& item : source.items_) values.push_back(item->GetValue());
  ++updating_;
  try {
    items_.clear();
    for (const String& v : values) AddItem()->SetValue(v);
  } catch (...) {
    --updating_;
    throw;
  }
  --updating_;
  Update(nullptr);
}

// Only records the range: the stream is neither read nor repositioned here, and offset and count
// are not checked.
void TQsStreamRange::Set(std::istream* stream, int64_t offset, int64_t count) {
  stream_ = stream;
  offset_ = offset;
  count_ = count;
}

// Both ranges refer to the same stream object afterwards; its data is not copied.
void TQsStreamRange::Assign(const TQsStreamRange* source) {
  if (!source) throw EQsError(seInvalidInputArgs);
  Set(source->stream_, source->offset_, source->count_);
}

// ---------------------------------------------------------------------------
// Text and hex

std::vector<String> SplitString(std::u16string_view text, WideChar separator) {
  std::vector<String> parts;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(separator, start);
    if (end == std::u16string_view::npos) {
      parts.emplace_back(text.substr(start));
      break;
    }
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Unlike SplitString this drops empty parts: with trimming, "a, ,b" gives "a" and "b"; without it
// the blank between the commas stays as a part.
void SplitStringToList(std::vector<String>* list, std::u16string_view text, WideChar separator,
                       bool trim) {
  if (!list) throw EQsError(seInvalidInputArgs);
  // The list is emptied before text is read, so text must not be a view of one of the list's own
  // strings.
  list->clear();
  const String whole = trim ? Trim(text) : String(text);
  for (String& part : SplitString(whole, separator)) {
    if (trim) part = Trim(part);
    if (!part.empty()) list->push_back(std::move(part));
  }
}

// Removes the plain space U+0020 only; tabs, line breaks and other blanks stay.
String RemoveSpaces(std::u16string_view text) {
  String result;
  for (WideChar c : text)
    if (c != u' ') result += c;
  return result;
}

String BytesToHex(const TBytes& bytes) { return BytesToHex(bytes, u""); }

// Writes two lower-case digits for each byte, so leading zeros are kept. Only the first character
// of the separator is used, and only between bytes: 0A FF with ":" gives "0a:ff".
String BytesToHex(const TBytes& bytes, std::u16string_view separator) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  String result;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i && !separator.empty()) result += separator[0];
    result += kDigits[bytes[i] >> 4];
    result += kDigits[bytes[i] & 15];
  }
  return result;
}

namespace {
// Digit value of a character in "0".."f", or -1 outside that range. Characters
// of the range that are no hex digits count 0.
int HexDigit(WideChar c) {
  // Example of the two outcomes for wrong characters: "g" lies above "f" and gives -1, which stops
  // HexToBytes, while "G" lies between "F" and "a" and reaches the final return with 0.
  if (c < u'0' || c > u'f') return -1;
  if (c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a') return c - u'a' + 10;
  return 0;
}
}  // namespace

// The length of the result depends on the text length alone. When HexDigit reports -1 the
// conversion stops and the bytes not yet written stay 0: "12zz34" gives 12 00 00.
TBytes HexToBytes(std::u16string_view text) {
  TBytes result((text.size() + 1) / 2);
  size_t in = 0, out = 0;
  // With an odd number of digits the first one forms a byte of its own, as if a 0 stood before it:
  // "abc" gives 0A BC. The rest is then even, so the loop can read text[in + 1] without a check.
  if (text.size() % 2) {
    const int d = HexDigit(text[0]);
    if (d < 0) return result;
    result[out++] = static_cast<uint8_t>(d);
    in = 1;
  }
  for (; in < text.size(); in += 2) {
    const int hi = HexDigit(text[in]), lo = HexDigit(text[in + 1]);
    if (hi < 0 || lo < 0) break;
    result[out++] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return result;
}

// Covers the ASCII letters only; accented Latin letters give false.
bool IsLatinLetter(WideChar c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// ---------------------------------------------------------------------------
// Masks

namespace {
// What one step of a parsed mask accepts: a given character, any one code unit, a member of a set,
// or a surrogate pair. A default state is a literal with character 0, which serves as the end
// mark.
enum TMaskStates : uint8_t { msLiteral = 0, msAny = 1, msSet = 2, msMBCSLiteral = 3 };

// Folds ASCII letters only. Mask and text both pass through it, which makes matching ignore case
// for a to z but not for letters outside ASCII.
WideChar MaskUpCase(WideChar c) { return (c >= u'a' && c <= u'z') ? c - 32 : c; }
bool IsLeadSurrogate(WideChar c) { return c >= 0xD800 && c <= 0xDBFF; }
}  // namespace

// One step of a parsed mask. A "*" has no state of its own: it sets SkipTo on the state after it,
// meaning that the state may match at any later position.
struct TQsMask::TQsMaskState {
  bool SkipTo = false;
  TMaskStates State = msLiteral;
  WideChar Literal = 0;       // msLiteral (upper-cased); first unit of msMBCSLiteral
  WideChar Trail = 0;         // second unit of msMBCSLiteral
  bool Negate = false;        // msSet
  // Members are stored upper-cased, indexed by code unit, so a set can hold only characters up to
  // 255.
  std::bitset<256> Set;       // msSet

  // Whether the state matches at pos; width gets the code units it spans.
  bool MatchesAt(std::u16string_view text, size_t pos, size_t& width) const {
    width = 1;
    // Past the end of the text only the end mark matches, with width 0. It matches nowhere else,
    // which is what forces a mask to cover the whole text.
    if (pos >= text.size()) {
      width = 0;
      return State == msLiteral && Literal == 0;
    }
    const WideChar c = MaskUpCase(text[pos]);
    switch (State) {
      case msLiteral:
        return Literal != 0 && c == Literal;
      case msAny:
        return true;
      case msSet:
        // The range test comes first, both to keep the bitset index valid and because it is not
        // negated: a character above 255 fails even for a set such as "[!a]".
        return c <= 255 && Set.test(c) != Negate;
      case msMBCSLiteral:
        width = 2;
        // Compares the raw code units, since case folding does not apply to surrogates, and needs
        // both halves to be present.
        return pos + 1 < text.size() && text[pos] == Literal && text[pos + 1] == Trail;
    }
    return false;
  }
};

// Turns the mask into states, one for each literal, "?" or set, and a final end mark. A malformed
// mask throws with the one-based position of the problem. An empty mask yields just the end mark
// and so matches only empty text.
TQsMask::TQsMask(std::u16string_view mask) {
  auto fail = [&](size_t index) {
    throw Exception(Format(SInvalidMask, {String(mask), static_cast<int>(index + 1)}));
  };
  bool pendingSkip = false;
  int wildcards = 0;
  auto add = [&](TQsMaskState state, size_t index) {
    // Hands a waiting "*" over to this state. Several stars in a row were folded into one flag, so
    // "a**b" counts as one wildcard towards kMaxWildcards.
    state.SkipTo = pendingSkip;
    if (pendingSkip && ++wildcards > kMaxWildcards) fail(index);
    pendingSkip = false;
    states_.push_back(state);
  };
  for (size_t i = 0; i < mask.size(); ++i) {
    const WideChar c = mask[i];
    TQsMaskState state;
    if (c == u'*') {
      pendingSkip = true;
      continue;
    }
    if (c == u'?') {
      if (pendingSkip) continue;  // "*?" matches like "*"
      state.State = msAny;
      add(state, i);
      continue;
    }
    if (c == u'[') {
      const size_t start = i;
      state.State = msSet;
      ++i;
      // An exclamation mark negates only directly after the bracket; further on it is an ordinary
      // member.
      if (i < mask.size() && mask[i] == u'!') {
        state.Negate = true;
        ++i;
      }
      int previous = -1;
      bool closed = false;
      for (; i < mask.size(); ++i) {
        const WideChar m = mask[i];
        if (m == u']') {
          closed = true;
          break;
        }
        if (IsLeadSurrogate(m)) {
          ++i;  // skipped with its partner; no member
          continue;
        }
        if (m == u'-') {
          if (previous < 0 || i + 1 >= mask.size()) fail(i);
          // Both ends are folded before the range is filled: for "[a-c]" previous is 65 and last
          // is 67, so A, B and C are set. The cap at 255 keeps the index inside the bitset.
          const int last = MaskUpCase(mask[++i]);
          for (int code = previous; code <= last && code <= 255; ++code) state.Set.set(code);
          continue;
        }
        previous = MaskUpCase(m);
        if (previous <= 255) state.Set.set(previous);
      }
      if (!closed) fail(mask.size() - 1);
      // A set without members is an error, so "[]" and "[!]" are both refused.
      if (state.Set.none()) fail(i);
      add(state, start);
      continue;
    }
    // A surrogate pair becomes a single state of width 2, so that its two halves cannot be matched
    // apart. A lead surrogate at the very end of the mask falls through and is taken as a plain
    // literal.
    if (IsLeadSurrogate(c) && i + 1 < mask.size()) {
      state.State = msMBCSLiteral;
      state.Literal = c;
      state.Trail = mask[++i];
      add(state, i - 1);
      continue;
    }
    state.Literal = MaskUpCase(c);
    add(state, i);
  }
  TQsMaskState end;
  // The end mark goes through add so that a trailing "*" lands on it as SkipTo and can swallow the
  // rest of the text.
  add(end, mask.empty() ? 0 : mask.size() - 1);
}

// Defined here because destroying states_ needs the complete TQsMaskState, which only this source
// file defines.
TQsMask::~TQsMask() = default;

// Backtracks to the latest wildcard only: every state spans a fixed width, so
// retrying an earlier wildcard can never match where the latest one failed.
// That keeps matching linear in the text for any mask.
bool TQsMask::Matches(std::u16string_view text) const {
  size_t pos = 0, si = 0;
  bool haveResume = false;
  size_t resumePos = 0, resumeState = 0;
  for (;;) {
    bool ok = true;
    for (; si < states_.size(); ++si) {
      const TQsMaskState& st = states_[si];
      size_t width = 0;
      // For a state after "*", moves on to the first position where it matches and notes the next
      // position for a retry. Mask "*ab" on "aab": A matches at 0, B fails at 1, the retry starts
      // at 1, A matches there, B at 2 and the end mark at 3.
      if (st.SkipTo) {
        while (pos < text.size() && !st.MatchesAt(text, pos, width)) ++pos;
        if (pos < text.size()) {
          haveResume = true;
          resumePos = pos + 1;
          resumeState = si;
        }
      }
      if (!st.MatchesAt(text, pos, width)) {
        ok = false;
        break;
      }
      pos += width;
    }
    if (ok) return true;
    if (!haveResume) return false;
    // Each saved point is used once. The state returned to carries SkipTo, so it saves a new point
    // further on if it matches again; when none is left, the match has failed.
    haveResume = false;
    pos = resumePos;
    si = resumeState;
  }
}

// Parses the mask on each call and throws if it is malformed. To test many texts against one mask,
// keep a TQsMask instead.
bool MatchesMask(std::u16string_view text, std::u16string_view mask) {
  return TQsMask(mask).Matches(text);
}

// ---------------------------------------------------------------------------
// Locks

void LockSection(std::recursive_mutex& section) { section.lock(); }
// The mutex is recursive: a thread that locked it several times must unlock as often before
// another thread can get in.
void UnlockSection(std::recursive_mutex& section) { section.unlock(); }

// Returns false if the lock is still taken after the timeout. section_ guards only the fields and
// is held briefly; the lock itself is the pair owner_ and recursion_, with owner_ 0 meaning free.
bool TQsTimedLock::TryEnter(uint32_t timeoutMs) {
  const uint64_t me = GetCurrentThreadID();
  std::unique_lock<std::mutex> lock(section_);
  // The owner enters again at once and just raises the count; waiting for owner_ to become 0 would
  // mean waiting for itself.
  if (owner_ == me) {
    ++recursion_;
    return true;
  }
  // The predicate is tested before waiting and after each wake-up, so a free lock is taken even
  // with a timeout of 0, and a spurious wake-up does not pass for a release.
  if (!released_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return owner_ == 0; }))
    return false;
  owner_ = me;
  recursion_ = 1;
  return true;
}

// Must be called by the owning thread, once for each successful TryEnter; the lock becomes free
// with the last call.
void TQsTimedLock::Leave() {
  std::unique_lock<std::mutex> lock(section_);
  RTL_ASSERT(owner_ == GetCurrentThreadID() && recursion_ > 0, u"TdsUtils");
  if (--recursion_ == 0) {
    owner_ = 0;
    // Unlocked before the notification so that the woken thread does not run straight into
    // section_. Waking one waiter is enough, as only one can become the owner.
    lock.unlock();
    released_.notify_one();
  }
}

// ---------------------------------------------------------------------------
// Line input and output

String TQsStreamLines::ReadLine(std::istream& stream) {
  // Bytes are collected first and converted as a whole line, so a multi-byte UTF-8 character is
  // not converted in pieces.
  std::string octets;
  octets.reserve(1024);
  for (int c; (c = stream.get()) != std::char_traits<char>::eof() && c != '\n';)
    octets += static_cast<char>(c);
  // Reading at the end sets the fail state as well as eof. Only eof is kept, so a last line
  // without a line feed does not look like a failed read.
  if (stream.eof()) stream.clear(std::ios::eofbit);
  return Utf8ToString(octets);
}

void TQsStreamLines::WriteLine(std::ostream& stream, std::u16string_view text) {
  // Text and line feed go out in a single write. The check after it also reports a stream that had
  // already failed before this call.
  const std::string octets = StringToUtf8(text) + '\n';
  stream.write(octets.data(), static_cast<std::streamsize>(octets.size()));
  if (!stream) throw EStreamError(u"Stream write error");
}

// ---------------------------------------------------------------------------
// Logging

void TQsLogger::Call(const TTextHandler& handler, const String& text) {
  std::lock_guard<std::recursive_mutex> lock(section_);
  if (handler) handler(this, text);
}

void TQsLogger::LogText1(const String& text) { Call(OnLogText1, text); }
void TQsLogger::LogText2(const String& text) { Call(OnLogText2, text); }
void TQsLogger::LogText3(const String& text) { Call(OnLogText3, text); }

void TQsLogger::LogException(const String& text, const Exception* exception) {
  std::lock_guard<std::recursive_mutex> lock(section_);
  if (OnLogException) OnLogException(this, text, exception);
}

// Created on the first call, which C++ makes thread-safe, and shared by the whole program. The
// caller must not delete it.
TQsLogger* DefaultLogger() {
  static TQsLogger logger;
  return &logger;
}

// The helpers accept a null logger and then do nothing, so callers need no test of their own. The
// variants with arguments format the text only after that test, which spares the work when nobody
// logs.
void TQsLogHelper::LogText1(TQsLogger* logger, const String& text) {
  if (logger) logger->LogText1(text);
}
void TQsLogHelper::LogText1(TQsLogger* logger, std::u16string_view format,
                            std::initializer_list<TVarRec> args) {
  if (logger) logger->LogText1(Format(format, args));
}
void TQsLogHelper::LogText2(TQsLogger* logger, const String& text) {
  if (logger) logger->LogText2(text);
}
void TQsLogHelper::LogText2(TQsLogger* logger, std::u16string_view format,
                            std::initializer_list<TVarRec> args) {
  if (logger) logger->LogText2(Format(format, args));
}
void TQsLogHelper::LogText3(TQsLogger* logger, const String& text) {
  if (logger) logger->LogText3(text);
}
void TQsLogHelper::LogText3(TQsLogger* logger, std::u16string_view format,
                            std::initializer_list<TVarRec> args) {
  if (logger) logger->LogText3(Format(format, args));
}

void TQsLogHelper::LogException(TQsLogger* logger, const String& text, const Exception* exception) {
  if (!logger) return;
  // The exception's message is added on a line of its own, and the exception is passed along too
  // for handlers that want more than the text. Without an exception the text goes out unchanged.
  logger->LogException(exception ? text + u"\r\n" + exception->Message() : text, exception);
}

void TQsLogHelper::LogException(TQsLogger* logger, std::u16string_view format,
                                std::initializer_list<TVarRec> args, const Exception* exception) {
  if (logger) LogException(logger, Format(format, args), exception);
}

// ---------------------------------------------------------------------------
// Other

std::unique_ptr<Exception> CloneException(const Exception* exception) {
  if (!exception) return nullptr;
  if (exception->ClassName() == u"EQsError")
    if (auto* qs = dynamic_cast<const EQsError*>(exception)) return qs->Clone();
  return std::make_unique<Exception>(exception->Message());
}

// Charset names and aliases, grouped by charset.
namespace {
// One row for each name, so a code page appears as often as it has aliases. Lookup runs from the
// top and takes the first match, so order matters if two names compare equal.
constexpr TQsCharsetCodePage kCharsetCodePages[] = {
    {u"", 0},
    {u"US-ASCII", 20127},
    {u"ANSI_X3.4-1968", 20127},
    {u"ANSI_X3.4-1986", 20127},
    {u"ASCII", 20127},
    {u"us", 20127},
    {u"IBM367", 20127},
    {u"cp367", 20127},
    {u"csASCII", 20127},
    {u"iso-ir-6", 20127},
    {u"ISO646-US", 20127},
    {u"iso_646.irv:1991", 20127},
    {u"ISO-8859-1", 28591},
    {u"ISO_8859-1", 28591},
    {u"ISO_8859-1:1987", 28591},
    {u"latin1", 28591},
    {u"l1", 28591},
    {u"IBM819", 28591},
    {u"CP819", 28591},
    {u"csISOLatin1", 28591},
    {u"iso-ir-100", 28591},
    {u"ISO-8859-2", 28592},
    {u"ISO_8859-2", 28592},
    {u"ISO_8859-2:1987", 28592},
    {u"latin2", 28592},
    {u"l2", 28592},
    {u"csISOLatin2", 28592},
    {u"iso-ir-101", 28592},
    {u"ISO-8859-3", 28593},
    {u"ISO_8859-3", 28593},
    {u"ISO_8859-3:1988", 28593},
    {u"latin3", 28593},
    {u"l3", 28593},
    {u"csISOLatin3", 28593},
    {u"iso-ir-109", 28593},
    {u"ISO-8859-4", 28594},
    {u"ISO_8859-4", 28594},
    {u"ISO_8859-4:1988", 28594},
    {u"latin4", 28594},
    {u"l4", 28594},
    {u"csISOLatin4", 28594},
    {u"iso-ir-110", 28594},
    {u"ISO-8859-5", 28595},
    {u"ISO_8859-5", 28595},
    {u"ISO_8859-5:1988", 28595},
    {u"cyrillic", 28595},
    {u"csISOLatinCyrillic", 28595},
    {u"iso-ir-144", 28595},
    {u"ISO-8859-6", 28596},
    {u"ISO_8859-6", 28596},
    {u"ISO_8859-6:1987", 28596},
    {u"arabic", 28596},
    {u"csISOLatinArabic", 28596},
    {u"ECMA-114", 28596},
    {u"ASMO-708", 28596},
    {u"iso-ir-127", 28596},
    {u"ISO-8859-7", 28597},
    {u"ISO_8859-7", 28597},
    {u"ISO_8859-7:1987", 28597},
    {u"greek", 28597},
    {u"greek8", 28597},
    {u"csISOLatinGreek", 28597},
    {u"ECMA-118", 28597},
    {u"ELOT_928", 28597},
    {u"iso-ir-126", 28597},
    {u"ISO-8859-8", 28598},
    {u"ISO_8859-8", 28598},
    {u"ISO_8859-8:1988", 28598},
    {u"hebrew", 28598},
    {u"csISOLatinHebrew", 28598},
    {u"iso-ir-138", 28598},
    {u"ISO-8859-8-I", 38598},
    {u"ISO_8859-8-I", 38598},
    {u"csISO88598I", 38598},
    {u"logical", 38598},
    {u"ISO-8859-9", 28599},
    {u"ISO_8859-9", 28599},
    {u"ISO_8859-9:1989", 28599},
    {u"latin5", 28599},
    {u"l5", 28599},
    {u"csISOLatin5", 28599},
    {u"iso-ir-148", 28599},
    {u"ISO-8859-13", 28603},
    {u"ISO_8859-13", 28603},
    {u"ISO-8859-15", 28605},
    {u"ISO_8859-15", 28605},
    {u"latin9", 28605},
    {u"l9", 28605},
    {u"Latin-9", 28605},
    {u"csISOLatin9", 28605},
    {u"UTF-7", 65000},
    {u"csUnicode11UTF7", 65000},
    {u"unicode-1-1-utf-7", 65000},
    {u"unicode-2-0-utf-7", 65000},
    {u"x-unicode-1-1-utf-7", 65000},
    {u"x-unicode-2-0-utf-7", 65000},
    {u"UTF-8", 65001},
    {u"unicode-1-1-utf-8", 65001},
    {u"unicode-2-0-utf-8", 65001},
    {u"x-unicode-1-1-utf-8", 65001},
    {u"x-unicode-2-0-utf-8", 65001},
    {u"UTF-16", 1200},
    {u"UTF-16LE", 1200},
    {u"unicode", 1200},
    {u"ucs-2", 1200},
    {u"ISO-10646-UCS-2", 1200},
    {u"unicodeFFFE", 1200},
    {u"UTF-16BE", 1201},
    {u"unicodeFFFE-BE", 1201},
    {u"UTF-32", 12000},
    {u"UTF-32LE", 12000},
    {u"UTF-32BE", 12001},
    {u"Shift_JIS", 932},
    {u"shift-jis", 932},
    {u"sjis", 932},
    {u"csShiftJIS", 932},
    {u"csWindows31J", 932},
    {u"ms_Kanji", 932},
    {u"x-ms-cp932", 932},
    {u"x-sjis", 932},
    {u"Windows-31J", 932},
    {u"cp932", 932},
    {u"EUC-JP", 20932},
    {u"Extended_UNIX_Code_Packed_Format_for_Japanese", 20932},
    {u"csEUCPkdFmtJapanese", 20932},
    {u"x-euc", 20932},
    {u"x-euc-jp", 20932},
    {u"ISO-2022-JP", 50220},
    {u"csISO2022JP", 50220},
    {u"csISO2022JP-allow-1byte-kana", 50221},
    {u"ISO-2022-JP-1", 50222},
    {u"_iso-2022-jp$SIO", 50222},
    {u"EUC-KR", 51949},
    {u"csEUCKR", 51949},
    {u"ks_c_5601-1987", 949},
    {u"KS_C_5601-1989", 949},
    {u"ks_c_5601", 949},
    {u"KSC5601", 949},
    {u"KSC_5601", 949},
    {u"korean", 949},
    {u"csKSC56011987", 949},
    {u"iso-ir-149", 949},
    {u"cp949", 949},
    {u"windows-949", 949},
    {u"ISO-2022-KR", 50225},
    {u"csISO2022KR", 50225},
    {u"GB2312", 936},
    {u"GBK", 936},
    {u"csGB2312", 936},
    {u"csGB231280", 936},
    {u"CN-GB", 936},
    {u"GB2312-80", 936},
    {u"GB_2312-80", 936},
    {u"GB231280", 936},
    {u"chinese", 936},
    {u"iso-ir-58", 936},
    {u"x-gbk", 936},
    {u"cp936", 936},
    {u"windows-936", 936},
    {u"GB18030", 54936},
    {u"HZ-GB-2312", 52936},
    {u"hz", 52936},
    {u"Big5", 950},
    {u"big5-hkscs", 950},
    {u"csBig5", 950},
    {u"x-x-big5", 950},
    {u"cn-big5", 950},
    {u"cp950", 950},
    {u"KOI8-R", 20866},
    {u"csKOI8R", 20866},
    {u"koi", 20866},
    {u"koi8", 20866},
    {u"koi8r", 20866},
    {u"KOI8-U", 21866},
    {u"koi8-ru", 21866},
    {u"IBM437", 437},
    {u"cp437", 437},
    {u"437", 437},
    {u"csPC8CodePage437", 437},
    {u"ibm737", 737},
    {u"cp737", 737},
    {u"ibm775", 775},
    {u"cp775", 775},
    {u"csPC775Baltic", 775},
    {u"ibm850", 850},
    {u"cp850", 850},
    {u"850", 850},
    {u"csPC850Multilingual", 850},
    {u"ibm852", 852},
    {u"cp852", 852},
    {u"852", 852},
    {u"csPCp852", 852},
    {u"IBM855", 855},
    {u"cp855", 855},
    {u"855", 855},
    {u"csIBM855", 855},
    {u"ibm857", 857},
    {u"cp857", 857},
    {u"857", 857},
    {u"csIBM857", 857},
    {u"IBM00858", 858},
    {u"CCSID00858", 858},
    {u"CP00858", 858},
    {u"PC-Multilingual-850+euro", 858},
    {u"IBM860", 860},
    {u"cp860", 860},
    {u"860", 860},
    {u"csIBM860", 860},
    {u"ibm861", 861},
    {u"cp861", 861},
    {u"861", 861},
    {u"cp-is", 861},
    {u"csIBM861", 861},
    {u"DOS-862", 862},
    {u"IBM862", 862},
    {u"cp862", 862},
    {u"862", 862},
    {u"csPC862LatinHebrew", 862},
    {u"IBM863", 863},
    {u"cp863", 863},
    {u"863", 863},
    {u"csIBM863", 863},
    {u"IBM864", 864},
    {u"cp864", 864},
    {u"csIBM864", 864},
    {u"IBM865", 865},
    {u"cp865", 865},
    {u"865", 865},
    {u"csIBM865", 865},
    {u"cp866", 866},
    {u"IBM866", 866},
    {u"866", 866},
    {u"csIBM866", 866},
    {u"ibm869", 869},
    {u"cp869", 869},
    {u"cp-gr", 869},
    {u"csIBM869", 869},
    {u"DOS-720", 720},
    {u"windows-874", 874},
    {u"TIS-620", 874},
    {u"ISO-8859-11", 874},
    {u"DOS-874", 874},
    {u"IBM037", 37},
    {u"cp037", 37},
    {u"ebcdic-cp-us", 37},
    {u"ebcdic-cp-ca", 37},
    {u"ebcdic-cp-wt", 37},
    {u"ebcdic-cp-nl", 37},
    {u"csIBM037", 37},
    {u"IBM500", 500},
    {u"cp500", 500},
    {u"ebcdic-cp-be", 500},
    {u"ebcdic-cp-ch", 500},
    {u"csIBM500", 500},
    {u"IBM870", 870},
    {u"cp870", 870},
    {u"ebcdic-cp-roece", 870},
    {u"ebcdic-cp-yu", 870},
    {u"csIBM870", 870},
    {u"cp875", 875},
    {u"IBM1026", 1026},
    {u"cp1026", 1026},
    {u"csIBM1026", 1026},
    {u"IBM01047", 1047},
    {u"IBM01140", 1140},
    {u"CCSID01140", 1140},
    {u"CP01140", 1140},
    {u"ebcdic-us-37+euro", 1140},
    {u"IBM01141", 1141},
    {u"CCSID01141", 1141},
    {u"CP01141", 1141},
    {u"ebcdic-de-273+euro", 1141},
    {u"IBM01142", 1142},
    {u"CCSID01142", 1142},
    {u"CP01142", 1142},
    {u"ebcdic-dk-277+euro", 1142},
    {u"ebcdic-no-277+euro", 1142},
    {u"IBM01143", 1143},
    {u"CCSID01143", 1143},
    {u"CP01143", 1143},
    {u"ebcdic-fi-278+euro", 1143},
    {u"ebcdic-se-278+euro", 1143},
    {u"IBM01144", 1144},
    {u"CCSID01144", 1144},
    {u"CP01144", 1144},
    {u"ebcdic-it-280+euro", 1144},
    {u"IBM01145", 1145},
    {u"CCSID01145", 1145},
    {u"CP01145", 1145},
    {u"ebcdic-es-284+euro", 1145},
    {u"IBM01146", 1146},
    {u"CCSID01146", 1146},
    {u"CP01146", 1146},
    {u"ebcdic-gb-285+euro", 1146},
    {u"IBM01147", 1147},
    {u"CCSID01147", 1147},
    {u"CP01147", 1147},
    {u"ebcdic-fr-297+euro", 1147},
    {u"IBM01148", 1148},
    {u"CCSID01148", 1148},
    {u"CP01148", 1148},
    {u"ebcdic-international-500+euro", 1148},
    {u"IBM01149", 1149},
    {u"CCSID01149", 1149},
    {u"CP01149", 1149},
    {u"ebcdic-is-871+euro", 1149},
    {u"IBM273", 20273},
    {u"CP273", 20273},
    {u"csIBM273", 20273},
    {u"IBM277", 20277},
    {u"EBCDIC-CP-DK", 20277},
    {u"EBCDIC-CP-NO", 20277},
    {u"csIBM277", 20277},
    {u"IBM278", 20278},
    {u"CP278", 20278},
    {u"ebcdic-cp-fi", 20278},
    {u"ebcdic-cp-se", 20278},
    {u"csIBM278", 20278},
    {u"IBM280", 20280},
    {u"CP280", 20280},
    {u"ebcdic-cp-it", 20280},
    {u"csIBM280", 20280},
    {u"IBM284", 20284},
    {u"CP284", 20284},
    {u"ebcdic-cp-es", 20284},
    {u"csIBM284", 20284},
    {u"IBM285", 20285},
    {u"CP285", 20285},
    {u"ebcdic-cp-gb", 20285},
    {u"csIBM285", 20285},
    {u"IBM290", 20290},
    {u"cp290", 20290},
    {u"EBCDIC-JP-kana", 20290},
    {u"csIBM290", 20290},
    {u"IBM297", 20297},
    {u"cp297", 20297},
    {u"ebcdic-cp-fr", 20297},
    {u"csIBM297", 20297},
    {u"IBM420", 20420},
    {u"cp420", 20420},
    {u"ebcdic-cp-ar1", 20420},
    {u"csIBM420", 20420},
    {u"IBM423", 20423},
    {u"cp423", 20423},
    {u"ebcdic-cp-gr", 20423},
    {u"csIBM423", 20423},
    {u"IBM424", 20424},
    {u"cp424", 20424},
    {u"ebcdic-cp-he", 20424},
    {u"csIBM424", 20424},
    {u"x-EBCDIC-KoreanExtended", 20833},
    {u"IBM-Thai", 20838},
    {u"csIBMThai", 20838},
    {u"IBM871", 20871},
    {u"CP871", 20871},
    {u"ebcdic-cp-is", 20871},
    {u"csIBM871", 20871},
    {u"IBM880", 20880},
    {u"cp880", 20880},
    {u"EBCDIC-Cyrillic", 20880},
    {u"csIBM880", 20880},
    {u"IBM905", 20905},
    {u"cp905", 20905},
    {u"ebcdic-cp-tr", 20905},
    {u"csIBM905", 20905},
    {u"IBM00924", 20924},
    {u"CCSID00924", 20924},
    {u"CP00924", 20924},
    {u"ebcdic-Latin9--euro", 20924},
    {u"cp1025", 21025},
    {u"windows-1250", 1250},
    {u"x-cp1250", 1250},
    {u"cp1250", 1250},
    {u"windows-1251", 1251},
    {u"x-cp1251", 1251},
    {u"cp1251", 1251},
    {u"windows-1252", 1252},
    {u"x-ansi", 1252},
    {u"cp1252", 1252},
    {u"windows-1253", 1253},
    {u"cp1253", 1253},
    {u"windows-1254", 1254},
    {u"cp1254", 1254},
    {u"windows-1255", 1255},
    {u"cp1255", 1255},
    {u"windows-1256", 1256},
    {u"cp1256", 1256},
    {u"windows-1257", 1257},
    {u"cp1257", 1257},
    {u"windows-1258", 1258},
    {u"cp1258", 1258},
    {u"Johab", 1361},
    {u"macintosh", 10000},
    {u"mac", 10000},
    {u"csMacintosh", 10000},
    {u"x-mac-roman", 10000},
    {u"x-mac-japanese", 10001},
    {u"x-mac-chinesetrad", 10002},
    {u"x-mac-korean", 10003},
    {u"x-mac-arabic", 10004},
    {u"x-mac-hebrew", 10005},
    {u"x-mac-greek", 10006},
    {u"x-mac-cyrillic", 10007},
    {u"x-mac-chinesesimp", 10008},
    {u"x-mac-romanian", 10010},
    {u"x-mac-ukrainian", 10017},
    {u"x-mac-thai", 10021},
    {u"x-mac-ce", 10029},
    {u"x-mac-icelandic", 10079},
    {u"x-mac-turkish", 10081},
    {u"x-mac-croatian", 10082},
    {u"x-Chinese-CNS", 20000},
    {u"x-cp20001", 20001},
    {u"x-Chinese-Eten", 20002},
    {u"x-cp20003", 20003},
    {u"x-cp20004", 20004},
    {u"x-cp20005", 20005},
    {u"x-IA5", 20105},
    {u"x-IA5-German-Not", 20105},
    {u"x-IA5-German", 20106},
    {u"DIN_66003", 20106},
    {u"German", 20106},
    {u"x-IA5-Swedish", 20107},
    {u"SEN_850200_B", 20107},
    {u"x-IA5-Norwegian", 20108},
    {u"NS_4551-1", 20108},
    {u"x-cp20261", 20261},
    {u"x-cp20269", 20269},
    {u"x-cp20936", 20936},
    {u"x-cp20949", 20949},
    {u"x-cp21027", 21027},
    {u"x-Europa", 29001},
    {u"x-cp50227", 50227},
    {u"euc-jp-ms", 51932},
    {u"EUC-CN", 51936},
    {u"x-euc-cn", 51936},
    {u"x-iscii-de", 57002},
    {u"x-iscii-be", 57003},
    {u"x-iscii-ta", 57004},
    {u"x-iscii-te", 57005},
    {u"x-iscii-as", 57006},
    {u"x-iscii-or", 57007},
    {u"x-iscii-ka", 57008},
    {u"x-iscii-ma", 57009},
    {u"x-iscii-gu", 57010},
    {u"x-iscii-pa", 57011},
};
}  // namespace

const std::span<const TQsCharsetCodePage> CharsetCodePages(kCharsetCodePages);

// An empty name and an unknown name both give 0, so the caller cannot tell the two apart by the
// result.
int CodePageFromCharsetName(std::u16string_view name) {
  if (name.empty()) return 0;
  for (const TQsCharsetCodePage& row : CharsetCodePages)
    if (SameText(row.Name, name)) return row.CodePage;
  return 0;
}

// The kernel's thread id, which is never 0 for a running thread. TQsTimedLock relies on that,
// since it uses 0 for "no owner".
uint64_t GetCurrentThreadID() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

// errno belongs to the calling thread and later library calls may overwrite it, so read it right
// after the call that failed.
int GetLastOSError() { return errno; }

// Offset in force at this moment, daylight saving included, as a fraction of a day and positive
// east of Greenwich: two hours ahead is 7200 / 86400, about 0.083.
double LocalUtcOffsetDays() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return static_cast<double>(local.tm_gmtoff) / 86400.0;
}

// ---------------------------------------------------------------------------
// Compressor

struct TQsCompressor::TZStreams {
  z_stream Deflate{};
  z_stream Inflate{};
  bool DeflateReady = false;
  bool InflateReady = false;
};

namespace {
[[noreturn]] void RaiseWrongData() { throw EQsError(seWrongDataFormat); }
[[noreturn]] void RaiseTargetTooSmall() {
  throw EQsError(u"The target buffer may be too small", {}, seInvalidInputArgs);
}

void CheckDeflate(int result) {
  // Z_BUF_ERROR only means that no progress was possible with the input and room given. The
  // callers run into it in normal use, so it is not treated as a failure.
  if (result < 0 && result != Z_BUF_ERROR)
    throw EQsError(u"Compression error: %d", {result}, seInternalError);
}

void CheckInflate(int result) {
  // Errors while inflating are put down to the data and reported as a wrong format.
  if (result < 0 && result != Z_BUF_ERROR) RaiseWrongData();
}

// The record must be zeroed beforehand, as zlib takes null allocator fields as a request for its
// default ones. The input and output pointers set by Aim survive the setup.
void InitStream(z_stream& z, bool deflate) {
  const int r = deflate ? deflateInit(&z, Z_DEFAULT_COMPRESSION) : inflateInit(&z);
  if (r != Z_OK) throw EOutOfMemory(u"Out of memory");
}

// Points the stream at the input and at the room for output of one block call.
void Aim(z_stream& z, const uint8_t* source, int sourceOffset, int sourceCount, uint8_t* dest,
         int destOffset, int destCount) {
  if (sourceOffset < 0 || sourceCount < 0 || destOffset < 0 || destCount < 0)
    throw EQsError(seInvalidInputArgs);
  z.next_in = const_cast<Bytef*>(source + sourceOffset);
  z.avail_in = static_cast<uInt>(sourceCount);
  z.next_out = dest + destOffset;
  z.avail_out = static_cast<uInt>(destCount);
  // Restarted for each call, so that total_out afterwards is the number of bytes written by this
  // block alone.
  z.total_out = 0;
}

// A zlib stream record of its own, ended on every path.
class TZStreamGuard {
 public:
  explicit TZStreamGuard(bool deflate) : deflate_(deflate) { InitStream(z_, deflate); }
  ~TZStreamGuard() { deflate_ ? deflateEnd(&z_) : inflateEnd(&z_); }
  // Not copyable: zlib's internal state points back to the z_stream it was set up with, and two
  // copies would both try to end it.
  TZStreamGuard(const TZStreamGuard&) = delete;
  TZStreamGuard& operator=(const TZStreamGuard&) = delete;
  z_stream* operator->() { return &z_; }
  z_stream* get() { return &z_; }

 private:
  z_stream z_{};
  bool deflate_;
};
}  // namespace

TQsCompressor::TQsCompressor()
    : streams_(std::make_unique<TZStreams>()), input_(kInputBufferSize), output_(kOutputBufferSize) {}

// Ends only the streams that were set up; each is set up by the first Compress or Decompress call.
TQsCompressor::~TQsCompressor() {
  if (streams_->DeflateReady) deflateEnd(&streams_->Deflate);
  if (streams_->InflateReady) inflateEnd(&streams_->Inflate);
}

// Compresses one block of a continuing stream. destCount is the room in dest on entry and the
// number of bytes written on return. Without flush zlib may hold data back, so the output can be
// empty until a later call.
void TQsCompressor::Compress(const uint8_t* source, int sourceOffset, int sourceCount, uint8_t* dest,
                             int destOffset, int& destCount, bool flush) {
  z_stream& z = streams_->Deflate;
  Aim(z, source, sourceOffset, sourceCount, dest, destOffset, destCount);
  if (!streams_->DeflateReady) {
    InitStream(z, true);
    streams_->DeflateReady = true;
  }
  // A partial flush pushes out the data so far, letting the other side decode this block, without
  // ending the stream or forgetting its history.
  const int result = deflate(&z, flush ? Z_PARTIAL_FLUSH : Z_NO_FLUSH);
  CheckDeflate(result);
  unsigned pending = 0;
  int bits = 0;
  // Two signs that the room ran out: input left over, or a completely filled target while zlib
  // still holds output. A target filled exactly with nothing pending is fine, hence the
  // deflatePending query.
  if (z.avail_in > 0 || (z.avail_out == 0 && deflatePending(&z, &pending, &bits) == Z_OK &&
                         (pending > 0 || bits > 0)))
    RaiseTargetTooSmall();
  destCount = static_cast<int>(z.total_out);
}

// Inflates one block of a continuing stream. On return sourceOffset and sourceCount describe the
// input not yet used and destCount the bytes written. False means input is left: empty the target,
// restore destCount to its room and call again.
bool TQsCompressor::Decompress(const uint8_t* source, int& sourceOffset, int& sourceCount,
                               uint8_t* dest, int destOffset, int& destCount) {
  z_stream& z = streams_->Inflate;
  Aim(z, source, sourceOffset, sourceCount, dest, destOffset, destCount);
  if (!streams_->InflateReady) {
    InitStream(z, false);
    streams_->InflateReady = true;
  }
  // With no input inflate is not called; the result is then 0 bytes and true.
  const int result = sourceCount > 0 ? inflate(&z, Z_SYNC_FLUSH) : Z_OK;
  CheckInflate(result);
  // Input after the end of the stream can never be consumed: the caller would
  // call again for ever.
  if (result == Z_STREAM_END && z.avail_in > 0) RaiseWrongData();
  const int consumed = sourceCount - static_cast<int>(z.avail_in);
  sourceOffset += consumed;
  sourceCount -= consumed;
  destCount = static_cast<int>(z.total_out);
  return sourceCount == 0;
}

// Compresses the whole source into one complete zlib stream, independent of the block calls, and
// passes the output to the handler piece by piece. It shares input_ and output_ with
// DecompressStream, so a handler must not start another stream call on the same object.
void TQsCompressor::CompressStream(std::istream& source, const TWriteHandler& write) {
  TZStreamGuard z(true);
  // Bytes waiting in output_. Small results are gathered until there are at least 1024, so the
  // handler does not get a call for every few bytes.
  int held = 0;
  auto run = [&](int flush) {
    int result;
    do {
      z->next_out = output_.data() + held;
      z->avail_out = static_cast<uInt>(kOutputBufferSize - held);
      result = deflate(z.get(), flush);
      CheckDeflate(result);
      held = kOutputBufferSize - static_cast<int>(z->avail_out);
      // A completely filled buffer may mean that more output is waiting, so the loop goes round
      // again even if the input is used up. If nothing was waiting, deflate reports Z_BUF_ERROR,
      // which CheckDeflate lets pass.
      const bool full = z->avail_out == 0;
      // After this step held is below 1024, which leaves room in output_ for the next round. When
      // finishing, any remainder is passed on however small.
      if (held >= 1024 || (flush == Z_FINISH && held > 0)) {
        write(output_.data(), held);
        held = 0;
      }
      if (flush == Z_FINISH ? (result == Z_STREAM_END && !full) : (z->avail_in == 0 && !full)) break;
    } while (true);
  };
  for (;;) {
    source.read(reinterpret_cast<char*>(input_.data()), kInputBufferSize);
    const auto got = static_cast<int>(source.gcount());
    if (got <= 0) break;
    z->next_in = input_.data();
    z->avail_in = static_cast<uInt>(got);
    run(Z_NO_FLUSH);
  }
  // Writes out what zlib held back and the end of the stream. It runs for an empty source too,
  // which still yields a valid, short zlib stream.
  run(Z_FINISH);
}

// Inflates exactly one zlib stream delivered by the read handler, which returns the number of
// bytes it stored, or 0 or less at the end. Data after the end of the stream is an error, and so
// is a source with no data at all.
void TQsCompressor::DecompressStream(std::ostream& dest, const TReadHandler& read) {
  TZStreamGuard z(false);
  bool ended = false;
  auto run = [&](int flush) {
    for (;;) {
      z->next_out = output_.data();
      z->avail_out = kOutputBufferSize;
      const int result = inflate(z.get(), flush);
      CheckInflate(result);
      const auto produced = static_cast<std::streamsize>(kOutputBufferSize - z->avail_out);
      dest.write(reinterpret_cast<const char*>(output_.data()), produced);
      if (!dest) throw EStreamError(u"Stream write error");
      if (result == Z_STREAM_END) {
        ended = true;
        if (z->avail_in > 0) RaiseWrongData();
        return;
      }
      const bool full = z->avail_out == 0;
      // Returns for more input once inflate can make no progress, or has used its input and left
      // room in the buffer. A full buffer calls for another round, as more output may be waiting.
      if (result == Z_BUF_ERROR || (z->avail_in == 0 && !full)) return;
    }
  };
  for (;;) {
    const int got = read(input_.data(), kInputBufferSize);
    if (got <= 0) break;
    // The handler was given room for kInputBufferSize bytes; a larger count cannot describe valid
    // content of input_.
    if (got > kInputBufferSize) throw EQsError(seInvalidInputArgs);
    if (ended) RaiseWrongData();
    z->next_in = input_.data();
    z->avail_in = static_cast<uInt>(got);
    run(Z_NO_FLUSH);
  }
  // No more input will come, so this gives inflate a last chance to deliver output and reach the
  // end of the stream.
  if (!ended) run(Z_FINISH);
  // A stream cut short never reaches its end: its output is incomplete.
  if (!ended) RaiseWrongData();
}

// ---------------------------------------------------------------------------
// TCP listener thread

TQsListenerThread::TQsListenerThread(const TQsListenerEvents& events, const String& bindAddress,
                                     int port, TIPVersion ipVersion, int receiveTimeout,
                                     bool keepAlive, int backlog)
    : events_(events), transport_(std::make_unique<TKXVioTcp>()) {
  // Binding and listening happen on the caller's thread, so a port already in use shows up as an
  // exception from the constructor and no thread is started.
  transport_->SetBindAddress(bindAddress);
  transport_->SetPort(port);
  transport_->SetIPVersion(ipVersion);
  transport_->SetReceiveTimeout(receiveTimeout);
  transport_->Bind();
  transport_->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, keepAlive ? 1 : 0);
  transport_->Listen(backlog);
  // Started last, when the transport is already listening, because Execute uses it at once.
  thread_ = std::thread([this] { Execute(); });
}

// The order matters: joining before Terminate could wait for ever on a thread that still waits for
// connections.
TQsListenerThread::~TQsListenerThread() {
  Terminate();
  WaitFor();
}

void TQsListenerThread::Terminate() {
  // The flag is set before the transport is closed, so that a loop woken by the closing already
  // finds the request to stop.
  terminated_.store(true);
  transport_->Close();
}

void TQsListenerThread::WaitFor() {
  // A thread cannot join itself, so handlers, which run on the listener thread, must not call
  // WaitFor or destroy this object.
  RTL_ASSERT(std::this_thread::get_id() != thread_.get_id(), u"security/TdsUtils");
  // Lets several threads wait at the same time: the first one joins, the others queue here and
  // then find nothing left to join.
  std::lock_guard<std::mutex> guard(joinLock_);
  if (thread_.joinable()) thread_.join();
}

std::exception_ptr TQsListenerThread::FatalException() const {
  // fatal_ is written by the listener thread, so it is read only once finished_ is true; until
  // then the result is null, even if the thread has already failed.
  return finished_.load() ? fatal_ : nullptr;
}

// Body of the thread. No exception may leave it, as that would end the program, so failures are
// stored for FatalException instead. OnStop is called even if OnStart or the loop failed.
void TQsListenerThread::Execute() {
  try {
    if (events_.OnStart) events_.OnStart(this);
    AcceptLoop();
  } catch (...) {
    fatal_ = std::current_exception();
  }
  // Closed before OnStop, so the handler runs when the listener no longer takes connections.
  transport_->Close();
  try {
    if (events_.OnStop) events_.OnStop(this);
  } catch (...) {
    // An error from the loop is the more useful one, so a failure in OnStop is kept only if
    // nothing was stored before.
    if (!fatal_) fatal_ = std::current_exception();
  }
  // Must stay the last step: setting the atomic flag publishes fatal_ to threads that then read it
  // as true.
  finished_.store(true);
}

// Runs until termination is requested, the query handler says so or the transport is closed. The
// query handler is asked once per round, so not while the loop is waiting for a connection.
void TQsListenerThread::AcceptLoop() {
  while (!Terminated() && !(events_.OnTerminationQuery && events_.OnTerminationQuery(this))) {
    // A closed transport can never become readable again: waiting on would spin.
    if (!transport_->WaitForData(-1)) {
      if (!transport_->Connected()) return;
      continue;
    }
    // The wait may have ended because of Terminate, in which case there is nothing to accept; the
    // loop condition then ends the loop.
    if (Terminated()) continue;
    try {
      AcceptOne();
    } catch (const std::exception& e) {
      // A failed accept or an exception from OnAccept costs one connection, not the listener. An
      // exception thrown by OnError itself does leave the loop and is stored by Execute.
      if (events_.OnError) events_.OnError(this, e);
    }
  }
}

void TQsListenerThread::AcceptOne() {
  std::unique_ptr<TKXVioTcp> connection = transport_->Accept();
  // Ownership of the connection moves to the handler. Without a handler it is destroyed when this
  // method returns.
  if (events_.OnAccept) events_.OnAccept(this, std::move(connection));
}
