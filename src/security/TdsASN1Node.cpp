// ASN.1 nodes: structure, search, items and typed values.
#include <algorithm>

#include "security/TdsASN1.h"

// Holds the template tree's structure and the typed access to its values. Children describe the
// template, while items are clones of an array node, made on demand, whose parent is that node. A
// typed setter goes through Store, which lets the value writer fill the data record and then
// clears lsEmpty from the node up to the root; most setters first give a collapsed CHOICE a
// concrete type. Getters hand the same record to the value reader. The table below must keep the
// enum's order, because a type is the index of its row.
const TQsASN1TypeInfo ASN1TypeInfos[kASN1DataTypeCount] = {
    {"ANY", 0x3F},          {"ARRAY", 0x3F},       {"CHOICE", 0x3F},       {"BOOL", 0x01},
    {"INT", 0x02},          {"BIT", 0x03},         {"OCTSTR", 0x04},       {"NULL", 0x05},
    {"OID", 0x06},          {"ENUM", 0x0A},        {"UTF8STR", 0x0C},      {"NUMERICSTR", 0x12},
    {"PRINTABLESTR", 0x13}, {"TELETEXSTR", 0x14},  {"VIDEOTEXSTR", 0x15},  {"IA5STR", 0x16},
    {"GRAPHICSTR", 0x19},   {"VISIBLESTR", 0x1A},  {"GENERALSTR", 0x1B},   {"UNIVERSALSTR", 0x1C},
    {"BMPSTR", 0x1E},       {"UTCTIME", 0x17},     {"GENTIME", 0x18},      {"SEQ", 0x30},
    {"SET", 0x31}};

TQsASN1DataType ASN1TypeOfIdentifier(uint8_t identifier) {
  // ANY, ARRAY and CHOICE share 0x3F, so the scan order is what makes ANY the answer for that
  // octet.
  for (int t = 0; t < kASN1DataTypeCount; ++t)
    if (ASN1TypeInfos[t].Identifier == identifier) return static_cast<TQsASN1DataType>(t);
  return dtNoType;
}

namespace {
// A NULL or a fixed OID somewhere in the subtree: such a node is never empty.
bool HoldsFixedContent(const TQsASN1Node& node) {
  if (node.DataType() == dtNull || !node.FixedValue().empty()) return true;
  // Looks at the alternatives of a CHOICE whether selected or not, but not at items.
  for (int i = 0; i < node.ChildCount(); ++i)
    if (HoldsFixedContent(*node.Children(i))) return true;
  return false;
}
}  // namespace

TQsASN1Node::TQsASN1Node() = default;
TQsASN1Node::~TQsASN1Node() = default;

// The returned pointer stays valid when more children are added, since the vector moves only the
// owning pointers. The child starts out empty.
TQsASN1Node* TQsASN1Node::AddChild(TQsASN1DataType type) {
  auto child = std::make_unique<TQsASN1Node>();
  child->data_.DataType = type;
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

// Children are cloned with the copy as their parent, so no parent link leads back into the
// original tree. Status flags are copied as they stand, which is why SetItemCount sets lsEmpty
// again on a new item.
std::unique_ptr<TQsASN1Node> TQsASN1Node::Clone(TQsASN1Node* parent) const {
  auto copy = std::make_unique<TQsASN1Node>();
  copy->data_.Source = data_.Source;
  copy->data_.Offset = data_.Offset;
  copy->data_.HeaderLength = data_.HeaderLength;
  copy->data_.ContentLength = data_.ContentLength;
  copy->data_.DataType = data_.DataType;
  copy->parent_ = parent;
  copy->name_ = name_;
  copy->fixedValue_ = fixedValue_;
  copy->selected_ = selected_;
  copy->acceptedTypes_ = acceptedTypes_;
  copy->identifier_ = identifier_;
  copy->status_ = status_;
  copy->children_.reserve(children_.size());
  for (const auto& child : children_) copy->children_.push_back(child->Clone(copy.get()));
  return copy;
}

// Resolves one level only: if the selected alternative is itself a CHOICE, that CHOICE is
// returned.
TQsASN1Node* TQsASN1Node::GetActual() {
  return selected_ >= 0 ? children_[static_cast<size_t>(selected_)].get() : this;
}

void TQsASN1Node::SelectChoice(std::u16string_view name) {
  if (data_.DataType != dtChoice) throw EQsError(seInvalidInputArgs);
  for (size_t i = 0; i < children_.size(); ++i) {
    if (SameText(children_[i]->name_, name)) {
      selected_ = static_cast<int>(i);
      return;
    }
  }
  throw EQsError(seInvalidInputArgs);
}

// Compares names below this node, not its own. A direct child wins over a deeper node of the same
// name; deeper levels are then searched depth first, in template order.
TQsASN1Node* TQsASN1Node::Search(std::u16string_view name) {
  if (items_ && !items_->empty()) {
    for (const auto& item : *items_)
      if (TQsASN1Node* found = item->Search(name)) return found;
    // Once items exist they stand in for the template children, so a miss must not fall through to
    // a template node that belongs to no item.
    return nullptr;
  }
  for (const auto& child : children_)
    if (SameText(child->name_, name)) return child.get();
  for (const auto& child : children_) {
    TQsASN1Node* into = child.get();
    // With an alternative selected, only that one is entered; without a selection, the recursion
    // sees them all.
    if (child->selected_ >= 0) {
      into = child->GetActual();
      // The alternative's own name needs this check because the recursive call compares only what
      // lies below it.
      if (SameText(into->name_, name)) return into;
    }
    if (TQsASN1Node* found = into->Search(name)) return found;
  }
  return nullptr;
}

TQsASN1Node* TQsASN1Node::FindNode(std::u16string_view name) {
  TQsASN1Node* found = Search(name);
  if (!found) throw EQsError(seLexemNotFound, {String(name)});
  // Finding a CHOICE by name yields its selected alternative, so values land on the node that is
  // in use.
  return found->GetActual();
}

TQsASN1Node* TQsASN1Node::GetItem(int index) const {
  if (!items_ || index < 0 || index >= static_cast<int>(items_->size())) throw EQsError(seInvalidInputArgs);
  return (*items_)[static_cast<size_t>(index)].get();
}

int TQsASN1Node::GetItemCount() const { return items_ ? static_cast<int>(items_->size()) : 0; }

// Existing items keep their values and addresses. Going from 2 to 5 appends three clones; going
// from 5 to 2 frees the last three, and pointers to those become invalid. The count alone does not
// make this node non-empty; a value set inside an item does, through its parent link.
void TQsASN1Node::SetItemCount(int count) {
  if (data_.DataType != dtArray && data_.DataType != dtSeq && data_.DataType != dtSet)
    throw EQsError(seCannotConvert);
  if (count < 1) {
    items_.reset();
    return;
  }
  if (!items_) items_ = std::make_unique<std::vector<std::unique_ptr<TQsASN1Node>>>();
  if (static_cast<int>(items_->size()) > count) items_->resize(static_cast<size_t>(count));
  while (static_cast<int>(items_->size()) < count) {
    auto item = Clone(this);
    // A subtree with a NULL or a fixed OID has something to encode without a value being set, so
    // it keeps the flag copied from this node.
    if (!HoldsFixedContent(*item)) item->status_.Include(lsEmpty);
    items_->push_back(std::move(item));
  }
}

// Works once per node: after a concrete type is stored, neither condition holds and a further call
// raises.
TQsASN1Node* TQsASN1Node::SetDataType(TQsASN1DataType type) {
  const bool untypedAny = data_.DataType == dtAny;
  const bool openChoice = data_.DataType == dtChoice && acceptedTypes_.Contains(type);
  if (!untypedAny && !openChoice) throw EQsError(seDataTypeIsSet);
  data_.DataType = type;
  return this;
}

void TQsASN1Node::SetExternalLength(int64_t count) {
  if (count < 1) throw EQsError(seInvalidInputArgs);
  data_.ExternalLength = count;
  MarkNotEmpty();
}

TBytes TQsASN1Node::GetEncodedBytes() const {
  // ContentLength leaves out the two end-of-contents octets. An indefinite element with a 2-octet
  // header and 5 content octets therefore spans 9.
  const int64_t size = data_.HeaderLength + data_.ContentLength + (data_.Indefinite ? 2 : 0);
  if (data_.Source) return ReadASN1Source(data_.Source, data_.Offset, size);
  if (status_.Contains(lsRaw)) return data_.Value;
  return TBytes(static_cast<size_t>(std::max<int64_t>(size, 0)), 0);
}

void TQsASN1Node::SetEncodedBytes(const TBytes& encoded) {
  // The header's size, so that the getters can read the content back.
  int64_t header = std::min<int64_t>(2, static_cast<int64_t>(encoded.size()));
  // In the long form the low seven bits count the length octets that follow: 30 82 01 00 gives 2 +
  // 2 = 4. The indefinite form 0x80 adds none. A single identifier octet is assumed.
  if (encoded.size() >= 2 && encoded[1] > 0x80) header += encoded[1] & 0x7F;
  data_.Value = encoded;
  // Limits the header to the octets present, so a cut-off 30 82 01 gives header 3 and content 0,
  // not a negative length.
  data_.HeaderLength = std::min<int64_t>(header, static_cast<int64_t>(encoded.size()));
  data_.ContentLength = static_cast<int64_t>(encoded.size()) - data_.HeaderLength;
  status_.Include(lsRaw);
  MarkNotEmpty();
}

// The node owns the range and returns the same object on later calls; its bounds are those of the
// first call.
TQsStreamRange* TQsASN1Node::GetValueStream() {
  if (!IsEmpty() && !data_.Source) throw EQsError(seInternalError);
  if (!valueRange_)
    valueRange_ = std::make_unique<TQsStreamRange>(data_.Source, data_.Offset + data_.HeaderLength, data_.ContentLength);
  return valueRange_.get();
}

void TQsASN1Node::MarkNotEmpty() {
  for (TQsASN1Node* node = this; node; node = node->parent_) node->status_.Exclude(lsEmpty);
}

// The caller's order decides, not the order in the set. If none of the types is accepted, the node
// stays a CHOICE.
void TQsASN1Node::TakeChoiceType(std::initializer_list<TQsASN1DataType> preferred) {
  if (data_.DataType != dtChoice || acceptedTypes_.IsEmpty()) return;
  for (TQsASN1DataType t : preferred) {
    if (acceptedTypes_.Contains(t)) {
      data_.DataType = t;
      return;
    }
  }
}

template <class F>
void TQsASN1Node::Store(F&& write) {
  // Written first, so that a writer that throws leaves the empty flags as they were.
  write(data_);
  MarkNotEmpty();
}

// Typed values -------------------------------------------------------------

namespace {
// In order of preference: the types that are not strings come last, so a CHOICE of INT and BMPSTR
// takes BMPSTR.
constexpr std::initializer_list<TQsASN1DataType> kTextTypes = {
    dtUTF8Str, dtPrintableStr, dtIA5Str, dtVisibleStr, dtBMPStr, dtUniversalStr, dtNumericStr,
    dtTeletexStr, dtVideotexStr, dtGraphicStr, dtGeneralStr, dtBool, dtInt, dtEnum, dtNull};
}

TBytes TQsASN1Node::AsBytes() const { return TQsASN1ValueReader::AsBytes(data_); }
void TQsASN1Node::SetAsBytes(const TBytes& value) {
  TakeChoiceType(kTextTypes);
  Store([&](TQsASN1NodeData& d) { TQsASN1ValueWriter::SetAsBytes(d, value); });
}

bool TQsASN1Node::AsBoolean() const { return TQsASN1ValueReader::AsBoolean(data_); }
void TQsASN1Node::SetAsBoolean(bool value) {
  TakeChoiceType({dtBool});
  Store([&](TQsASN1NodeData& d) { TQsASN1ValueWriter::SetAsBoolean(d, value); });
}

int64_t TQsASN1Node::AsInt64() const { return TQsASN1ValueReader::AsInt64(data_); }
void TQsASN1Node::SetAsInt64(int64_t value) {
  TakeChoiceType({dtInt, dtEnum});
  Store([&](TQsASN1NodeData& d) { TQsASN1ValueWriter::SetAsInt64(d, value); });
}

TBytes TQsASN1Node::AsBigInteger() const { return TQsASN1ValueReader::AsBigInteger(data_); }
void TQsASN1Node::SetAsBigInteger(const TBytes& value) {
  TakeChoiceType({dtInt});
  Store([&](TQsASN1NodeData& d) { TQsASN1ValueWriter::SetAsBigInteger(d, value); });
}

String TQsASN1Node::AsOID() const { return TQsASN1ValueReader::AsOID(data_); }
void TQsASN1Node::SetAsOID(std::u16string_view value) {
  Store([&](TQsASN1NodeData& d) { TQsASN1ValueWriter::SetAsOID(d, value); });
}

TDateTime TQsASN1Node::AsDateTime() const { return TQsASN1ValueReader::AsDateTime(data_); }
void TQsASN1Node::SetAsDateTime(TDateTime value) {
  // RFC 5280: UTCTime through 2049, GeneralizedTime from 2050 on.
  const int year = DecodeDateTime(LocalToUniversalTime(value)).Year;
  if (year >= 1950 && year <= 2049)
    TakeChoiceType({dtUTCTime, dtGenTime});
  else
    TakeChoiceType({dtGenTime});
  Store([&](TQsASN1NodeData& d) { TQsASN1ValueWriter::SetAsDateTime(d, value); });
}

String TQsASN1Node::AsString() const { return TQsASN1ValueReader::AsString(data_); }
void TQsASN1Node::SetAsString(std::u16string_view value) {
  // While the type is still open, a CHOICE that accepts GENTIME takes the text as a date, even if
  // it accepts string types too.
  if (data_.DataType == dtChoice && acceptedTypes_.Contains(dtGenTime)) return SetAsDateTime(StrToDateTime(value));
  TakeChoiceType(kTextTypes);
  Store([&](TQsASN1NodeData& d) { TQsASN1ValueWriter::SetAsString(d, value); });
}

String TQsASN1Node::AsWideString() const { return AsString(); }
void TQsASN1Node::SetAsWideString(std::u16string_view value) { SetAsString(value); }
