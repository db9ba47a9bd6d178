/*
 * Holds X.509 names and attributes as trees of owned objects and compares, prints, encodes and
 * loads them. A value is kept as bare content octets with a data type; its tag and length are put
 * back only on encoding. Encoding runs from the inside out: an inner object's finished octets are
 * wrapped by DerElement or placed as a ready element in a node of a template built for that one
 * call. Loading runs from the outside in: each LoadFromNode takes a decoded node, finds the parts
 * by their template names and passes them down a level. Lookups and indexes on a full name treat
 * the attributes of its RDNs as one running list.
 */
#include "security/TdsX509Names.h"

#include <algorithm>

namespace {

// Each encoder gets a compiler of its own, so no node content carries over from one encoding to
// the next. Callers use FindNode results without a null test, so the node names they ask for must
// exist in the template passed here.
std::unique_ptr<TQsASN1Compiler> BuildTemplate(TQsASN1Template id) {
  auto compiler = std::make_unique<TQsASN1Compiler>();
  if (!compiler->Build(id)) throw EQsError(seWrongDataFormat);
  return compiler;
}

// A DER element around content. The engine writes SET contents in DER order;
// an RDN is written here in its own order so that a name read from a
// certificate encodes back to the same octets.
TBytes DerElement(uint8_t identifier, const TBytes& content) {
  TBytes out{identifier};
  const size_t length = content.size();
  // Lengths up to 127 fit in one octet; from 128 on, the first octet is 0x80 plus the number of
  // length octets that follow.
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    int count = 0;
    // Counts the octets the length needs without leading zeros, as DER demands the shortest form.
    // A length of 300 (0x012C) gives count 2 and the octets 82 01 2C; a length of 200 gives 81 C8.
    for (size_t v = length; v; v >>= 8) ++count;
    out.push_back(static_cast<uint8_t>(0x80 | count));
    for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Content octets and type of a decoded value node, as the name objects keep them.
std::unique_ptr<TQsAttributeTypeAndValue> ValueOfNode(std::u16string_view oid, const TQsASN1Node* value) {
  // The type has to travel with the octets: encoding picks the identifier octet by it, and
  // equality compares it.
  return std::make_unique<TQsAttributeTypeAndValue>(oid, TQsASN1ValueReader::Content(value->Data()),
                                                    value->DataType());
}

}  // namespace

// ---------------------------------------------------------------------------
// TQsAttributeTypeAndValue

TQsAttributeTypeAndValue::TQsAttributeTypeAndValue(std::u16string_view oid, const TBytes& value,
                                                   TQsASN1DataType dataType)
    : attrType_(std::make_unique<TQsOid>(oid)), dataType_(dataType), value_(value) {}

TQsAttributeTypeAndValue::TQsAttributeTypeAndValue(std::u16string_view oid, std::u16string_view value,
                                                   TQsASN1DataType dataType)
    : attrType_(std::make_unique<TQsOid>(oid)), dataType_(dataType) {
  // A temporary node lets the ASN.1 writer turn the text into the octets of the chosen type, so
  // the type must be set before the text. ValueText goes the opposite way with the reader.
  TQsASN1NodeData data;
  data.DataType = dataType;
  TQsASN1ValueWriter::SetAsString(data, value);
  value_ = std::move(data.Value);
}

// Passes on only the dotted OID, the octets and the type; Assign also takes over the stored name
// of the OID.
std::unique_ptr<TQsCloneableObject> TQsAttributeTypeAndValue::Clone() const {
  return std::make_unique<TQsAttributeTypeAndValue>(attrType_->Value(), value_, dataType_);
}

void TQsAttributeTypeAndValue::Assign(const TQsCloneableObject* source) {
  const auto* other = dynamic_cast<const TQsAttributeTypeAndValue*>(source);
  // A null source or one of another class ends here. The lines below dereference other, so
  // RaiseAssignError must not return.
  if (!other) RaiseAssignError(source);
  attrType_->Assign(other->attrType_.get());
  dataType_ = other->dataType_;
  value_ = other->value_;
}

// An exact comparison of octets: the same text held in two string types, or differing only in
// case, is unequal. A null other gives false. Callers that care about the OID compare it
// themselves, as the RDN's Equals does.
bool TQsAttributeTypeAndValue::Equals(const TQsAttributeTypeAndValue* other) const {
  return other && dataType_ == other->dataType_ && value_ == other->value_;
}

String TQsAttributeTypeAndValue::ValueText() const {
  TQsASN1NodeData data;
  data.DataType = dataType_;
  data.Value = value_;
  return TQsASN1ValueReader::AsString(data);
}

TBytes TQsAttributeTypeAndValue::Encode() const {
  auto compiler = BuildTemplate(atAttributeTypeAndValue);
  compiler->FindNode(u"AttrType")->SetAsOID(attrType_->Value());
  TQsASN1Node* value = compiler->FindNode(u"AttrValue");
  // The content as kept (a BIT STRING's with its unused-bits octet).
  value->SetEncodedBytes(DerElement(ASN1TypeInfos[dataType_].Identifier, value_));
  return compiler->Encode();
}

// ---------------------------------------------------------------------------
// TQsAttribute

TQsAttribute::TQsAttribute() : attrType_(std::make_unique<TQsOid>()) {}
TQsAttribute::TQsAttribute(std::u16string_view oid) : attrType_(std::make_unique<TQsOid>(oid)) {}

std::unique_ptr<TQsCloneableObject> TQsAttribute::Clone() const {
  auto copy = std::make_unique<TQsAttribute>();
  copy->Assign(this);
  return copy;
}

void TQsAttribute::Assign(const TQsCloneableObject* source) {
  const auto* other = dynamic_cast<const TQsAttribute*>(source);
  if (!other) RaiseAssignError(source);
  if (other == this) return;
  attrType_->Assign(other->attrType_.get());
  values_.Assign(&other->values_);
}

// Takes ownership and keeps the value's own OID without comparing it to the attribute's. Encode
// writes only the attribute's OID, so a different one in the value does not reach the encoding.
void TQsAttribute::AddValue(std::unique_ptr<TQsAttributeTypeAndValue> value) {
  if (!value) throw EQsError(seInvalidInputArgs);
  values_.Add(std::move(value));
}

// The value gets the attribute's OID as it is now; a later SetAttrType does not change values
// already added.
void TQsAttribute::AddValue(const TBytes& value, TQsASN1DataType dataType) {
  values_.Add(std::make_unique<TQsAttributeTypeAndValue>(attrType_->Value(), value, dataType));
}

void TQsAttribute::AddValue(std::u16string_view value, TQsASN1DataType dataType) {
  values_.Add(std::make_unique<TQsAttributeTypeAndValue>(attrType_->Value(), value, dataType));
}

TBytes TQsAttribute::Encode() const {
  auto compiler = BuildTemplate(atAttribute);
  compiler->FindNode(u"Type")->SetAsOID(attrType_->Value());
  TQsASN1Node* values = compiler->FindNode(u"Values");
  // The item nodes must exist before the loop can fill them. As the engine orders SET contents
  // itself, the encoded values may stand in another order than in the list.
  values->SetItemCount(ValueCount());
  for (int i = 0; i < ValueCount(); ++i) {
    const TQsAttributeTypeAndValue* v = GetValue(i);
    values->GetItem(i)->FindNode(u"Value")->SetEncodedBytes(
        DerElement(ASN1TypeInfos[v->DataType()].Identifier, v->Value()));
  }
  return compiler->Encode();
}

void TQsAttribute::LoadFromNode(TQsASN1Node* node) {
  ClearValues();
  // The type must be read before the values, because each value below is built with it.
  attrType_->SetValue(node->FindNode(u"Type")->AsOID());
  TQsASN1Node* values = node->FindNode(u"Values");
  for (int i = 0; i < values->GetItemCount(); ++i)
    values_.Add(ValueOfNode(attrType_->Value(), values->GetItem(i)->FindNode(u"Value")));
}

// ---------------------------------------------------------------------------
// TQsAttributeList

TBytes TQsAttributeList::Encode() const {
  // Template is virtual, so a derived list can encode the same items under another template,
  // provided each item there has a first child to take the attribute.
  auto compiler = BuildTemplate(Template());
  TQsASN1Node* root = compiler->Root();
  root->SetItemCount(Count());
  // The attribute's complete SEQUENCE goes into the item's first child as one ready element, the
  // same child LoadFromNode reads from.
  for (int i = 0; i < Count(); ++i) root->GetItem(i)->Children(0)->SetEncodedBytes(GetItem(i)->Encode());
  return compiler->Encode();
}

void TQsAttributeList::LoadFromNode(TQsASN1Node* node) {
  Clear();
  for (int i = 0; i < node->GetItemCount(); ++i) {
    auto attribute = std::make_unique<TQsAttribute>();
    // The list owns the attribute from the next line on; the plain pointer stays usable because
    // only ownership moves, not the object.
    TQsAttribute* added = attribute.get();
    Add(std::move(attribute));
    added->LoadFromNode(node->GetItem(i)->Children(0));
  }
}

// ---------------------------------------------------------------------------
// TQsRelativeDistinguishedName

std::unique_ptr<TQsCloneableObject> TQsRelativeDistinguishedName::Clone() const {
  auto copy = std::make_unique<TQsRelativeDistinguishedName>();
  copy->Assign(this);
  return copy;
}

void TQsRelativeDistinguishedName::Assign(const TQsCloneableObject* source) {
  const auto* other = dynamic_cast<const TQsRelativeDistinguishedName*>(source);
  if (!other) RaiseAssignError(source);
  if (other == this) return;
  attributes_.Assign(&other->attributes_);
}

void TQsRelativeDistinguishedName::Add(std::unique_ptr<TQsAttributeTypeAndValue> attribute) {
  if (!attribute) throw EQsError(seInvalidInputArgs);
  attributes_.Add(std::move(attribute));
}

// Finds only the first match, so a second attribute of the same type has to be reached by index.
int TQsRelativeDistinguishedName::IndexOf(std::u16string_view name) const {
  for (int i = 0; i < AttributeCount(); ++i) {
    const TQsOid& type = GetAttribute(i)->AttrType();
    if (SameText(type.Value(), name) || SameText(type.Name(), name)) return i;
  }
  return -1;
}

// Deletes one attribute at most, the first match. An unknown name is ignored here, while GetValue
// raises for it.
void TQsRelativeDistinguishedName::Remove(std::u16string_view name) {
  const int index = IndexOf(name);
  if (index >= 0) Delete(index);
}

String TQsRelativeDistinguishedName::GetNameAt(int index) const { return GetAttribute(index)->AttrType().Name(); }
String TQsRelativeDistinguishedName::GetValueAt(int index) const { return GetAttribute(index)->ValueText(); }

String TQsRelativeDistinguishedName::GetValue(std::u16string_view name) const {
  const int index = IndexOf(name);
  if (index < 0) throw EQsError(seDistinguishedNameNotFound, {String(name)});
  return GetValueAt(index);
}

bool TQsRelativeDistinguishedName::Equals(const TQsRelativeDistinguishedName* other) const {
  if (!other || other->AttributeCount() != AttributeCount()) return false;
  // Each of the other's attributes matches at most one of ours, so that two
  // values of one type are both looked for.
  std::vector<bool> used(static_cast<size_t>(AttributeCount()), false);
  // With own values {A=1, A=1} and other {A=1, A=2}, the first A=1 takes the other's item 0; the
  // second finds item 0 used and item 1 different, so the result is false. Without the marks both
  // would match item 0 and the sets would count as equal.
  for (int i = 0; i < AttributeCount(); ++i) {
    const TQsAttributeTypeAndValue* own = GetAttribute(i);
    bool found = false;
    for (int k = 0; k < other->AttributeCount() && !found; ++k) {
      const TQsAttributeTypeAndValue* candidate = other->GetAttribute(k);
      // The dotted OIDs are compared here because the attribute's Equals leaves them out; display
      // names play no part.
      found = !used[static_cast<size_t>(k)] && candidate->AttrType().Value() == own->AttrType().Value() &&
              own->Equals(candidate);
      if (found) used[static_cast<size_t>(k)] = true;
    }
    if (!found) return false;
  }
  // The counts are equal and no item was matched twice, so the other side has nothing left over.
  return true;
}

String TQsRelativeDistinguishedName::ToString() const {
  std::vector<String> parts;
  for (int i = 0; i < AttributeCount(); ++i) parts.push_back(GetNameAt(i) + u"=" + GetValueAt(i));
  return JoinTexts(parts, u", ");
}

TBytes TQsRelativeDistinguishedName::Encode() const {
  TBytes content;
  for (int i = 0; i < AttributeCount(); ++i) {
    // The attribute's Encode gives only the OID and value elements, so the SEQUENCE header (0x30)
    // is added here. Two attributes of 10 and 12 octets become 12 and 14, and the SET around them
    // starts with 31 1A for 26 octets of content.
    const TBytes element = DerElement(0x30, GetAttribute(i)->Encode());
    content.insert(content.end(), element.begin(), element.end());
  }
  return DerElement(0x31, content);
}

void TQsRelativeDistinguishedName::LoadFromNode(TQsASN1Node* node) {
  // Clearing comes before the null test, so an absent node leaves an empty RDN and not the former
  // attributes.
  attributes_.Clear();
  if (!node) return;
  for (int i = 0; i < node->GetItemCount(); ++i) {
    TQsASN1Node* item = node->GetItem(i);
    attributes_.Add(ValueOfNode(item->FindNode(u"AttrType")->AsOID(), item->FindNode(u"AttrValue")));
  }
}

// ---------------------------------------------------------------------------
// TQsDistinguishedName

std::unique_ptr<TQsCloneableObject> TQsDistinguishedName::Clone() const {
  auto copy = std::make_unique<TQsDistinguishedName>();
  copy->Assign(this);
  return copy;
}

void TQsDistinguishedName::Assign(const TQsCloneableObject* source) {
  const auto* other = dynamic_cast<const TQsDistinguishedName*>(source);
  if (!other) RaiseAssignError(source);
  // Without this test, Clear would destroy the very RDNs that are about to be copied.
  if (other == this) return;
  Clear();
  for (const auto& rdn : other->rdns_) AddRDN()->Assign(rdn.get());
}

// The index is checked because the vector's operator[] does not do so. The name keeps ownership;
// the pointer is good until the RDNs are cleared, reassigned or reloaded.
TQsRelativeDistinguishedName* TQsDistinguishedName::GetRDN(int index) const {
  if (index < 0 || index >= RDNCount()) throw EQsError(seInvalidInputArgs);
  return rdns_[static_cast<size_t>(index)].get();
}

// The returned RDN starts empty and already counts in RDNCount. Its pointer survives further
// AddRDN calls, since the vector moves only the owning pointers when it grows.
TQsRelativeDistinguishedName* TQsDistinguishedName::AddRDN() {
  rdns_.push_back(std::make_unique<TQsRelativeDistinguishedName>());
  return rdns_.back().get();
}

int TQsDistinguishedName::AttributeCount() const {
  int count = 0;
  for (const auto& rdn : rdns_) count += rdn->AttributeCount();
  return count;
}

// With RDNs of 1, 2 and 1 attributes, a match at place 1 of the second RDN gives 1 + 1 = 2. Locate
// turns such an index back into RDN and place.
int TQsDistinguishedName::IndexOf(std::u16string_view name) const {
  int before = 0;
  for (const auto& rdn : rdns_) {
    const int at = rdn->IndexOf(name);
    if (at >= 0) return before + at;
    before += rdn->AttributeCount();
  }
  return -1;
}

std::pair<const TQsRelativeDistinguishedName*, int> TQsDistinguishedName::Locate(int index) const {
  int rest = index;
  // A negative index would pass the first comparison below and be handed to an RDN, so it goes
  // straight to the exception.
  if (rest >= 0) {
    for (const auto& rdn : rdns_) {
      if (rest < rdn->AttributeCount()) return {rdn.get(), rest};
      // For RDNs of 1, 2 and 1 attributes, index 2 leaves 1 after the first RDN, which is below 2,
      // so the answer is the second RDN at place 1. An empty RDN takes nothing off and is passed
      // over.
      rest -= rdn->AttributeCount();
    }
  }
  throw Exception(Format(SListIndexOutOfBounds, {index}));
}

String TQsDistinguishedName::GetNameAt(int index) const {
  const auto [rdn, at] = Locate(index);
  return rdn->GetNameAt(at);
}

String TQsDistinguishedName::GetValueAt(int index) const {
  const auto [rdn, at] = Locate(index);
  return rdn->GetValueAt(at);
}

String TQsDistinguishedName::GetValue(std::u16string_view name) const {
  // When several RDNs carry the name, the first one in order supplies the value.
  for (const auto& rdn : rdns_) {
    const int at = rdn->IndexOf(name);
    if (at >= 0) return rdn->GetValueAt(at);
  }
  throw EQsError(seDistinguishedNameNotFound, {String(name)});
}

// RDNs are compared position by position, so C then O differs from O then C, although the order
// inside one RDN does not matter.
bool TQsDistinguishedName::Equals(const TQsDistinguishedName* other) const {
  if (!other || other->RDNCount() != RDNCount()) return false;
  for (int i = 0; i < RDNCount(); ++i)
    if (!rdns_[static_cast<size_t>(i)]->Equals(other->GetRDN(i))) return false;
  return true;
}

// The separators show the structure: a comma joins attributes within one RDN, a semicolon joins
// the RDNs.
String TQsDistinguishedName::ToString() const {
  std::vector<String> parts;
  for (const auto& rdn : rdns_) parts.push_back(rdn->ToString());
  return JoinTexts(parts, u"; ");
}

TBytes TQsDistinguishedName::Encode() const {
  auto compiler = BuildTemplate(atName);
  TQsASN1Node* root = compiler->Root();
  root->SetItemCount(RDNCount());
  // Each RDN arrives as a finished SET element, which keeps its attributes in list order.
  for (int i = 0; i < RDNCount(); ++i) root->GetItem(i)->FindNode(u"Attrs")->SetEncodedBytes(GetRDN(i)->Encode());
  // An empty Name is still a SEQUENCE.
  return RDNCount() ? compiler->Encode() : TBytes{0x30, 0x00};
}

void TQsDistinguishedName::LoadFromNode(TQsASN1Node* node) {
  Clear();
  if (!node) return;
  for (int i = 0; i < node->GetItemCount(); ++i) AddRDN()->LoadFromNode(node->GetItem(i)->FindNode(u"Attrs"));
}

// ---------------------------------------------------------------------------
// TQsGeneralName

TQsGeneralName::TQsGeneralName(std::u16string_view choiceName, std::u16string_view value)
    : choiceName_(choiceName), value_(value) {}

std::unique_ptr<TQsCloneableObject> TQsGeneralName::Clone() const {
  auto copy = std::make_unique<TQsGeneralName>();
  copy->Assign(this);
  return copy;
}

void TQsGeneralName::Assign(const TQsCloneableObject* source) {
  const auto* other = dynamic_cast<const TQsGeneralName*>(source);
  if (!other) RaiseAssignError(source);
  if (other == this) return;
  choiceName_ = other->choiceName_;
  value_ = other->value_;
  directoryName_.Assign(&other->directoryName_);
}

// The second case covers a default-constructed object that received its DN through
// SetDirectoryName; with no RDNs in it, such an object is not a directory name.
bool TQsGeneralName::IsDirectoryName() const {
  return choiceName_ == u"DirectoryName" || (choiceName_.empty() && directoryName_.RDNCount() > 0);
}

bool TQsGeneralName::Equals(const TQsGeneralName* other) const {
  if (!other) return false;
  // If either side is a directory name, both must be, and only the DNs decide. A bare DN and a
  // "DirectoryName" alternative with the same DN are therefore equal, whatever their value texts
  // hold.
  if (IsDirectoryName() || other->IsDirectoryName())
    return IsDirectoryName() && other->IsDirectoryName() && directoryName_.Equals(&other->directoryName_);
  return SameText(choiceName_, other->choiceName_) && SameText(value_, other->value_);
}

bool TQsGeneralName::Equals(const TQsDistinguishedName* name) const {
  return name && IsDirectoryName() && directoryName_.Equals(name);
}

// The text comes from the stored value also for a directory name: LoadFromNode puts the DN's text
// there, while SetDirectoryName leaves it as it was.
String TQsGeneralName::ToString() const {
  if (choiceName_.empty()) return value_;
  if (choiceName_ == u"DirectoryName") return u"Directory Address: " + value_;
  if (choiceName_ == u"OtherName" || choiceName_ == u"EdiPartyName" || choiceName_ == u"Relative Name")
    return choiceName_ + u": " + value_;
  return choiceName_ + u"=" + value_;
}

void TQsGeneralName::LoadFromNode(TQsASN1Node* node) {
  // The node's name tells which alternative was selected and decides below how the value text is
  // put together.
  choiceName_ = node->Name();
  // Drops the DN of an earlier load, so that only a DirectoryName node leaves one behind.
  directoryName_.Clear();
  if (SameText(choiceName_, u"OtherName")) {
    value_ = node->FindNode(u"TypeId")->AsString() + u"=" + node->FindNode(u"Value")->AsString();
  } else if (SameText(choiceName_, u"DirectoryName")) {
    directoryName_.LoadFromNode(node);
    // Must follow the loading of the DN, whose text it takes.
    value_ = directoryName_.ToString();
  } else if (SameText(choiceName_, u"EdiPartyName")) {
    value_ = node->FindNode(u"NameAssigner")->AsString() + u"=" + node->FindNode(u"PartyName")->AsString();
  } else {
    value_ = node->AsString();
  }
}

// ---------------------------------------------------------------------------
// TQsGeneralNames

bool TQsGeneralNames::Equals(const TQsGeneralNames* other) const {
  // Items are compared by position, so the same names in another order are unequal.
  if (!other || other->Count() != Count()) return false;
  for (int i = 0; i < Count(); ++i)
    if (!GetItem(i)->Equals(other->GetItem(i))) return false;
  return true;
}

bool TQsGeneralNames::ContainsName(const TQsDistinguishedName* name) const {
  // The null test sits in the loop condition: a null name ends the loop at once and gives false.
  for (int i = 0; name && i < Count(); ++i)
    if (GetItem(i)->Equals(name)) return true;
  return false;
}

// The list keeps ownership of the item returned, so the caller must not delete it.
TQsGeneralName* TQsGeneralNames::FindByChoiceName(std::u16string_view choiceName) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(GetItem(i)->ChoiceName(), choiceName)) return GetItem(i);
  return nullptr;
}

String TQsGeneralNames::ToString() const {
  std::vector<String> parts;
  for (int i = 0; i < Count(); ++i) parts.push_back(GetItem(i)->ToString());
  return JoinTexts(parts, u"; ");
}

void TQsGeneralNames::LoadFromNode(TQsASN1Node* node) {
  // Nothing is cleared here, unlike in the other loaders, so loading into a filled list adds to
  // it; call Clear first to replace its contents.
  if (!node || node->IsEmpty()) return;
  for (int i = 0; i < node->GetItemCount(); ++i) {
    auto name = std::make_unique<TQsGeneralName>();
    TQsGeneralName* added = name.get();
    Add(std::move(name));
    added->LoadFromNode(node->GetItem(i)->FindNode(u"Name"));
  }
}
