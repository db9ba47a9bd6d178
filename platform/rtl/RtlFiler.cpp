/*
 * Moves component state between live objects and the generic form tree. On reading,
 * ReadRootComponent walks the tree, ReadProperty finds each property through class info or
 * DefineProperties, and SetValue converts the value and calls the setter. References to other
 * components wait in a fixup list until the whole tree is read, and after that the Loaded calls
 * run. On writing, WriteProperties goes the other way and leaves out default values. Both
 * directions share one current value, which the DefineProperties callbacks read or fill. Strings
 * and names in the tree are 8-bit CP1252 where the characters allow it, so the conversions here
 * sit on each path.
 */
#include "rtl/RtlFiler.h"

#include <cmath>

#include "rtl/RtlStrings.h"

namespace {

// CP1252 0x80-0x9F; the undefined ones keep their own value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
constexpr uint8_t kCp1252HighFirst = 0x80;
constexpr uint8_t kCp1252HighLast = 0x9F;

// Names in the tree are byte strings: CP1252 when every character has a byte there, otherwise
// UTF-8 for the whole name.
std::string Narrow(const String& s) {
  std::string out;
  if (!StringToCp1252(s, out)) return StringToUtf8(s);
  return out;
}

String Wide(std::string_view s) { return Cp1252ToString(s); }

// A string value as the component sees it: 8-bit stream strings are CP1252.
String TextOf(const TFormValue& v) {
  // These two types hold one byte per char16_t, so 0x93 here means the CP1252 quote 0x201C and
  // must be decoded. The wide types already hold real characters and pass through unchanged.
  if (v.Type == vaString || v.Type == vaLString) {
    std::string bytes;
    for (char16_t c : v.Str) bytes.push_back(static_cast<char>(c));
    return Cp1252ToString(bytes);
  }
  return v.Str;
}

// And back: CP1252 text as an 8-bit string, anything else wide.
TFormValue ValueOfText(const String& s) {
  std::string bytes;
  if (!StringToCp1252(s, bytes)) {
    TFormValue v;
    v.Type = vaWString;
    v.Str = s;
    return v;
  }
  TFormValue v;
  // A short string stores its length in one byte, so 255 bytes is its limit; 256 bytes need
  // vaLString.
  v.Type = bytes.size() <= 255 ? vaString : vaLString;
  v.Str.assign(bytes.begin(), bytes.end());
  // Where char is signed, assign widens byte 0x80 to 0xFF80. Cutting it back to 8 bits restores
  // 0x80, the one-byte-per-unit form TextOf expects.
  for (char16_t& c : v.Str) c = static_cast<uint8_t>(c);
  return v;
}

}  // namespace

String Cp1252ToString(std::string_view bytes) {
  String s;
  s.reserve(bytes.size());
  for (char c : bytes) {
    uint8_t b = static_cast<uint8_t>(c);
    // Only 0x80 to 0x9F differ from their character codes: 0x80 becomes 0x20AC through the table,
    // while 0xE9 stays 0xE9.
    s += b >= kCp1252HighFirst && b <= kCp1252HighLast ? kCp1252High[b - kCp1252HighFirst] : char16_t(b);
  }
  return s;
}

// On failure out holds the characters converted so far, so callers must go by the result and not
// by out.
bool StringToCp1252(std::u16string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (char16_t c : s) {
    // Codes outside 0x80 to 0x9F and up to 0xFF are their own byte. The rest must be in the table:
    // 0x20AC sits at index 0 and gives 0x80, 0x81 maps to itself, but 0x80 as a character is not
    // listed and fails.
    if (c < kCp1252HighFirst || (c > kCp1252HighLast && c <= 0xFF)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    int found = -1;
    for (int i = 0; i < 32; ++i)
      if (kCp1252High[i] == c) found = i;
    if (found < 0) return false;
    out.push_back(static_cast<char>(kCp1252HighFirst + found));
  }
  return true;
}

const TEventHandler* TMethodTable::Find(std::u16string_view name) const {
  // Add stores under the same upper-cased key, which makes the lookup case-insensitive. The result
  // points into the map, so the table must outlive its use.
  auto it = handlers_.find(UpperCase(name));
  return it == handlers_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------- reader

const TFormValue& TReader::ReadValue() {
  // value_ is set only while a property is being assigned or defined; a call outside that time has
  // nothing to read.
  if (!value_) throw EReadError(u"No property value to read");
  return *value_;
}

String TReader::ReadString() {
  const TFormValue& v = ReadValue();
  if (!v.IsString()) throw EReadError(u"Invalid property value");
  return TextOf(v);
}

int64_t TReader::ReadInteger() {
  const TFormValue& v = ReadValue();
  if (!v.IsInteger()) throw EReadError(u"Invalid property value");
  return v.Int;
}

bool TReader::ReadBoolean() {
  const TFormValue& v = ReadValue();
  if (v.Type != vaTrue && v.Type != vaFalse) throw EReadError(u"Invalid property value");
  return v.Type == vaTrue;
}

String TReader::ReadIdent() {
  const TFormValue& v = ReadValue();
  // The form parsers turn these words into value types of their own, so the word is rebuilt here:
  // "TRUE" in a text form comes back as "True".
  switch (v.Type) {
    case vaIdent: return Wide(v.Ident);
    case vaTrue: return u"True";
    case vaFalse: return u"False";
    case vaNil: return u"nil";
    case vaNull: return u"Null";
    default: throw EReadError(u"Invalid property value");
  }
}

double TReader::ReadFloat() {
  const TFormValue& v = ReadValue();
  // A whole number is stored as an integer even for a float property: 12 in a text form arrives as
  // vaInt8.
  if (v.IsInteger()) return static_cast<double>(v.Int);
  if (v.Type == vaExtended) return static_cast<double>(v.ExtendedValue());
  if (v.Type == vaSingle || v.Type == vaDouble || v.Type == vaDate) return v.Float;
  throw EReadError(u"Invalid property value");
}

void TReader::DefineProperty(const String& name, const TReaderProc& read, const TWriterProc&, bool) {
  // The component's DefineProperties offers all its names in turn; the callback runs just for the
  // name ReadProperty is looking for, and a second definition of that name is ignored. The flag is
  // set before the callback, so a property without a read procedure still counts as found.
  if (defined_ || !SameText(name, defining_)) return;
  defined_ = true;
  if (read) read(*this);
}

void TReader::DefineBinaryProperty(const String& name, const TStreamProc& read, const TStreamProc&, bool) {
  if (defined_ || !SameText(name, defining_)) return;
  defined_ = true;
  if (ReadValue().Type != vaBinary) throw EReadError(u"Invalid property value");
  if (read) {
    // The callback gets a copy of the bytes in a stream of its own, so what it does to the stream
    // leaves the form tree alone.
    TBytesStream s(TBytes(value_->Binary.begin(), value_->Binary.end()));
    read(s);
  }
}

void TReader::Invalid(const TPropInfo& prop) const { throw EReadError(u"Invalid property value for " + prop.Name); }

void TReader::SetValue(const TPropInfo& prop, const TFormValue& v, TObject* instance) {
  // The Read methods below take their value from value_, so it has to be set before any case runs.
  value_ = &v;
  switch (prop.Kind) {
    case tkInteger:
    case tkInt64:
      if (!prop.SetOrd) Invalid(prop);
      prop.SetOrd(instance, ReadInteger());
      break;
    case tkEnumeration: {
      if (!prop.SetOrd) Invalid(prop);
      // True and False give 1 and 0, a name gives its ordinal, and everything else gives -1, which
      // the next check rejects. That check also allows True and False for the Boolean enumeration
      // alone.
      int ord = v.Type == vaTrue ? 1 : v.Type == vaFalse ? 0 : v.Type == vaIdent ? prop.Enum->ValueOf(Wide(v.Ident)) : -1;
      if (ord < 0 || ord >= prop.Enum->Count() || (v.Type != vaIdent && prop.Enum != &BooleanInfo())) Invalid(prop);
      prop.SetOrd(instance, ord);
      break;
    }
    case tkSet: {
      if (v.Type != vaSet || !prop.SetOrd) Invalid(prop);
      // Each element sets the bit of its ordinal: ordinals 0 and 2 give mask 5. An ordinal of 64
      // or more has no bit in the 64-bit mask and is refused; an empty set gives 0.
      int64_t mask = 0;
      for (const std::string& e : v.Set) {
        int ord = prop.Enum->ValueOf(Wide(e));
        if (ord < 0 || ord >= 64) Invalid(prop);
        mask |= int64_t(1) << ord;
      }
      prop.SetOrd(instance, mask);
      break;
    }
    case tkFloat:
      if (!prop.SetFloat) Invalid(prop);
      prop.SetFloat(instance, ReadFloat());
      break;
    case tkString:
      if (!prop.SetStr) Invalid(prop);
      prop.SetStr(instance, ReadString());
      break;
    case tkMethod: {
      // nil clears the event by assigning an empty handler, with no table lookup.
      if (v.Type == vaNil) {
        prop.SetMethod(instance, TEventHandler{});
        break;
      }
      if (v.Type != vaIdent) Invalid(prop);
      // Without a method table the lookup counts as not found, so a form that names a handler
      // raises the error below.
      const TEventHandler* h = methods_ ? methods_->Find(Wide(v.Ident)) : nullptr;
      if (!h) throw EReadError(u"Event handler " + Wide(v.Ident) + u" for " + prop.Name + u" not found");
      prop.SetMethod(instance, *h);
      break;
    }
    case tkClass:
      // A class property with a setter is a reference to a component; one without is a sub-object
      // that its owner created, and here it must be a collection.
      if (prop.SetObj) {
        if (v.Type == vaNil) {
          prop.SetObj(instance, nullptr);
        } else if (v.Type == vaIdent) {
          // The named component may come later in the form, so just the name is kept.
          // ReadRootComponent assigns the reference once all components exist.
          fixups_.push_back({instance, &prop, Wide(v.Ident)});
        } else {
          Invalid(prop);
        }
      } else if (auto* c = dynamic_cast<TCollection*>(prop.GetObj(instance)); c && v.Type == vaCollection) {
        // The items in the form replace the present ones instead of adding to them, and are
        // created in stream order.
        c->Clear();
        for (const TFormItem& item : v.Items) ReadProperties(item.Properties, c->Add());
      } else {
        Invalid(prop);
      }
      break;
  }
  value_ = nullptr;
}

void TReader::ReadProperty(const TFormProperty& p, TPersistent* instance, const String& path) {
  // "Font.Name": walk the sub-objects; the last part is a property of the last one.
  String name = Wide(p.Name);
  TPersistent* target = instance;
  for (size_t dot; (dot = name.find(u'.')) != String::npos;) {
    String head = name.substr(0, dot);
    const TClassInfo* info = ClassInfoOf(target);
    const TPropInfo* sub = info ? info->FindProperty(head) : nullptr;
    // Each step must be a class property without a setter, so a path stays inside the object's own
    // parts and cannot run into a referenced component. For "Font.Name" the target becomes the
    // Font object and name becomes "Name".
    TPersistent* next = sub && sub->Kind == tkClass && !sub->SetObj ? dynamic_cast<TPersistent*>(sub->GetObj(target))
                                                                     : nullptr;
    if (!next) throw EReadError(u"Error reading " + path + u"." + Wide(p.Name) + u": Property " + head + u" does not exist");
    target = next;
    name = name.substr(dot + 1);
  }
  const TClassInfo* info = ClassInfoOf(target);
  const TPropInfo* prop = info ? info->FindProperty(name) : nullptr;
  try {
    if (prop) {
      SetValue(*prop, p.Value, target);
      return;
    }
    // No published property has this name, so the object's DefineProperties gets a chance to claim
    // it. These three fields are what DefineProperty and DefineBinaryProperty check, and defined_
    // tells afterwards whether one matched.
    defining_ = name;
    defined_ = false;
    value_ = &p.Value;
    target->DefineProperties(*this);
    value_ = nullptr;
    if (!defined_) throw EReadError(u"Property " + name + u" does not exist");
  } catch (const EReadError& e) {
    value_ = nullptr;
    // An error from a collection item already carries its path, because the item's own
    // ReadProperty added it. Passing it on unchanged avoids a second prefix.
    if (e.Message().rfind(u"Error reading ", 0) == 0) throw;
    throw EReadError(u"Error reading " + path + u"." + Wide(p.Name) + u": " + e.Message());
  } catch (const EPropertyError& e) {
    throw EReadError(u"Error reading " + path + u"." + Wide(p.Name) + u": " + e.Message());
  }
}

void TReader::ReadProperties(const std::vector<TFormProperty>& props, TPersistent* instance) {
  auto* c = dynamic_cast<TComponent*>(instance);
  // The path is for error messages: the component's name, or the class name for unnamed components
  // and for other objects such as collection items.
  String path = c && !c->Name().empty() ? c->Name() : instance->ClassName();
  for (const TFormProperty& p : props) ReadProperty(p, instance, path);
}

void TReader::ReadChild(const TFormObject& object, std::vector<TComponent*>& read, int depth) {
  if (depth > kMaxFormDepth) throw EReadError(u"Form nests deeper than " + IntToStr(kMaxFormDepth) + u" levels");
  String name = Wide(object.Name);
  // Children are looked up in and owned by the root whatever their nesting in the form. A
  // component the root already has is filled in, not created again, but its class name must match.
  TComponent* child = root_->FindComponent(name);
  if (!child) {
    const TClassInfo* found = GetClass(Wide(object.ClassName));
    if (!found) throw EReadError(u"Class " + Wide(object.ClassName) + u" not found");
    const TClassInfo& info = *found;
    if (!info.IsComponentClass()) throw EReadError(u"Class " + info.ClassName() + u" is not a component class");
    child = info.CreateComponent(root_);
    // Recorded before SetName, so that a rejected name still gets the component freed by
    // ReadRootComponent.
    created_.push_back(child);
    child->SetName(name);
  } else if (!SameText(child->ClassInfo() ? child->ClassInfo()->ClassName() : child->ClassName(), Wide(object.ClassName))) {
    throw EReadError(u"Component " + name + u" is not a " + Wide(object.ClassName));
  }
  child->SetReading(true);
  // Parents enter the list before their children, and LoadedFromStream later follows that order.
  read.push_back(child);
  ReadProperties(object.Properties, child);
  for (const auto& c : object.Children) ReadChild(*c, read, depth + 1);
}

void TReader::ReadRootComponent(const TFormObject& object, TComponent* root) {
  root_ = root;
  // A reader can be used again, so leftovers of the previous read must go. After a successful read
  // created_ still points to components that now belong to their root.
  fixups_.clear();
  created_.clear();
  std::vector<TComponent*> read{root};
  root->SetReading(true);
  try {
    if (!object.Name.empty()) root->SetName(Wide(object.Name));
    ReadProperties(object.Properties, root);
    for (const auto& c : object.Children) ReadChild(*c, read, 1);
    for (const TFixup& f : fixups_) {
      // FindComponent searches what the root owns, so the root's own name is compared first to let
      // components refer to the form itself.
      TComponent* target = SameText(f.name, root->Name()) ? root : root->FindComponent(f.name);
      if (!target) throw EReadError(u"Invalid property value: component " + f.name + u" for " + f.prop->Name + u" not found");
      f.prop->SetObj(f.instance, target);
    }
  } catch (...) {
    // Loading is ended on all components read, including those that existed before; then the ones
    // this read created are deleted, last created first.
    for (TComponent* c : read) c->AbortLoading();
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) delete *it;
    created_.clear();
    throw;
  }
  // The reading state is cleared everywhere before the first LoadedFromStream, so a component's
  // Loaded code finds no other component still marked as reading.
  for (TComponent* c : read) c->SetReading(false);
  for (TComponent* c : read) c->LoadedFromStream();
}

// ---------------------------------------------------------------------- writer

void TWriter::Put(const TFormValue& v) {
  // DefineProperty empties value_ before each callback, so a value found here means the callback
  // wrote twice.
  if (value_) throw EWriteError(u"A defined property holds one value");
  value_ = v;
}

void TWriter::WriteIdent(const String& v) {
  // These words have value types of their own. Written as identifiers, they would take another
  // form in a binary stream than the one the parsers produce.
  if (SameText(v, u"True")) return Put(TFormValue::Boolean(true));
  if (SameText(v, u"False")) return Put(TFormValue::Boolean(false));
  TFormValue n;
  if (SameText(v, u"nil")) {
    n.Type = vaNil;
    return Put(n);
  }
  Put(TFormValue::Identifier(Narrow(v)));
}

void TWriter::DefineProperty(const String& name, const TReaderProc&, const TWriterProc& write, bool hasData) {
  // out_ is set just while WriteProperties runs DefineProperties; at other times there is no list
  // to add to.
  if (!hasData || !write || !out_) return;
  value_.reset();
  write(*this);
  // A callback may decide to write nothing, and then the property is left out altogether.
  if (!value_) return;
  out_->push_back({prefix_ + Narrow(name), *value_, "", "", true});
  value_.reset();
}

void TWriter::DefineBinaryProperty(const String& name, const TStreamProc&, const TStreamProc& write, bool hasData) {
  if (!hasData || !write || !out_) return;
  TBytesStream s;
  write(s);
  TFormValue v;
  v.Type = vaBinary;
  v.Binary.assign(s.Bytes().begin(), s.Bytes().end());
  out_->push_back({prefix_ + Narrow(name), v, "", "", true});
}

void TWriter::WriteProperties(const TPersistent* instance, std::vector<TFormProperty>& out, const std::string& prefix) {
  const TClassInfo* info = ClassInfoOf(instance);
  if (!info) return;
  auto add = [&](const TPropInfo* p, TFormValue v) { out.push_back({prefix + Narrow(p->Name), std::move(v), "", "", true}); };
  for (const TPropInfo* p : info->Properties()) {
    // Properties that are not stored or hold their default are skipped, so on reading they keep
    // the value the object already has.
    if (!p->IsStored(instance)) continue;
    switch (p->Kind) {
      case tkInteger:
      case tkInt64:
        if (!p->IsDefault(instance)) add(p, TFormValue::Integer(p->GetOrd(instance)));
        break;
      case tkEnumeration:
        if (p->IsDefault(instance)) break;
        if (p->Enum == &BooleanInfo())
          add(p, TFormValue::Boolean(p->GetOrd(instance) != 0));
        else
          add(p, TFormValue::Identifier(Narrow(p->Enum->ValueName(p->GetOrd(instance)))));
        break;
      case tkSet: {
        if (p->IsDefault(instance)) break;
        TFormValue v;
        v.Type = vaSet;
        int64_t mask = p->GetOrd(instance);
        // Turns the mask back into names: mask 5 gives the names of ordinals 0 and 2. The cap of
        // 64 matches the width of the mask.
        for (int i = 0; i < p->Enum->Count() && i < 64; ++i)
          if (mask & (int64_t(1) << i)) v.Set.push_back(Narrow(p->Enum->ValueName(i)));
        add(p, v);
        break;
      }
      case tkFloat: {
        double d = p->GetFloat(instance);
        if (d != 0) add(p, TFormValue::FloatValue(d));
        break;
      }
      case tkString: {
        String s = p->GetStr(instance);
        if (!s.empty()) add(p, ValueOfText(s));
        break;
      }
      case tkMethod: {
        String name = p->GetMethodName ? p->GetMethodName(instance) : String();
        if (!name.empty()) add(p, TFormValue::Identifier(Narrow(name)));
        break;
      }
      case tkClass: {
        TObject* o = p->GetObj(instance);
        if (p->SetObj) {
          auto* c = dynamic_cast<TComponent*>(o);
          // A reference is written as the component's name, so one to an unnamed component cannot
          // be expressed and is left out.
          if (c && !c->Name().empty()) add(p, TFormValue::Identifier(Narrow(c->Name())));
        } else if (auto* coll = dynamic_cast<TCollection*>(o)) {
          if (coll->Count() == 0) break;
          TFormValue v;
          v.Type = vaCollection;
          for (int i = 0; i < coll->Count(); ++i) {
            TFormItem item;
            WriteProperties(coll->Items(i), item.Properties);
            v.Items.push_back(std::move(item));
          }
          add(p, v);
        } else if (auto* sub = dynamic_cast<TPersistent*>(o)) {
          // A sub-object gets no node of its own; its properties join the same list under a longer
          // prefix, for example "Font." before "Name". ReadProperty splits them again at the dots.
          WriteProperties(sub, out, prefix + Narrow(p->Name) + ".");
        }
        break;
      }
    }
  }
  // Defined properties follow the published ones of the same object. The previous list and prefix
  // are put back afterwards, so a nested call leaves its caller's state as it was.
  std::vector<TFormProperty>* saved = out_;
  std::string savedPrefix = prefix_;
  out_ = &out;
  prefix_ = prefix;
  // DefineProperties is not const because the same method also serves reading; with a writer it is
  // asked for values.
  const_cast<TPersistent*>(instance)->DefineProperties(*this);
  out_ = saved;
  prefix_ = savedPrefix;
}

std::unique_ptr<TFormObject> TWriter::WriteRootComponent(TComponent* root) {
  root_ = root;
  auto object = [this](TComponent* c) {
    auto o = std::make_unique<TFormObject>();
    // The C++ class's own name, without the namespaces around it.
    String name = c->ClassName();
    // Cuts after the last colon: "ns::TMain" becomes "TMain", and a name without a colon stays
    // whole.
    size_t colon = name.rfind(u':');
    o->ClassName = Narrow(colon == String::npos ? name : name.substr(colon + 1));
    o->Name = Narrow(c->Name());
    c->SetWriting(true);
    try {
      WriteProperties(c, o->Properties);
    } catch (...) {
      c->SetWriting(false);
      throw;
    }
    c->SetWriting(false);
    return o;
  };
  std::unique_ptr<TFormObject> top = object(root);
  // The owned components are written as direct children of the root, one level deep, in the order
  // the root holds them.
  for (int i = 0; i < root->ComponentCount(); ++i) top->Children.push_back(object(root->Components(i)));
  return top;
}

// --------------------------------------------------------------- string lists

void TStrings::DefineProperties(TFiler& filer) {
  // The lines are one list value under "Strings". An empty list reports no data and writes
  // nothing.
  filer.DefineProperty(
      u"Strings",
      [this](TReader& r) {
        const TFormValue& v = r.ReadValue();
        if (v.Type != vaList) throw EReadError(u"Invalid property value");
        Clear();
        for (const TFormValue& line : v.List) {
          if (!line.IsString()) throw EReadError(u"Invalid property value");
          Add(TextOf(line));
        }
      },
      [this](TWriter& w) {
        TFormValue v;
        v.Type = vaList;
        for (int i = 0; i < Count(); ++i) v.List.push_back(ValueOfText(Strings(i)));
        w.WriteValue(v);
      },
      Count() > 0);
}

// ------------------------------------------------------------------ collections

RTL_DEFINE_CLASS(TCollectionItem, TPersistent, nullptr)
RTL_DEFINE_CLASS(TCollection, TPersistent, nullptr)

int TCollectionItem::Index() const {
  // Searches from the start, so the cost grows with the collection. An item that belongs to no
  // collection has index -1.
  if (!collection_) return -1;
  for (int i = 0; i < collection_->Count(); ++i)
    if (collection_->Items(i) == this) return i;
  return -1;
}

TCollection::TCollection(const TClassInfo& itemClass, TPersistent* owner) : itemClass_(itemClass), owner_(owner) {
  // Add casts what this class creates to TCollectionItem. The class info is kept by reference and
  // must outlive the collection.
  RTL_ASSERT(itemClass.InheritsFrom(&TCollectionItem::StaticClassInfo()), u"rtl/RtlFiler");
}

TCollection::~TCollection() = default;

TCollectionItem* TCollection::Add() {
  std::unique_ptr<TPersistent> made(itemClass_.CreatePersistent());
  auto* item = dynamic_cast<TCollectionItem*>(made.get());
  RTL_ASSERT(item != nullptr, u"rtl/RtlFiler");
  // The smart pointer owns the new object until the cast has shown that it is an item; from here
  // on items_ owns it, and the returned pointer is valid until Delete or Clear.
  made.release();
  item->collection_ = this;
  items_.emplace_back(item);
  return item;
}

TCollectionItem* TCollection::Items(int index) const {
  if (index < 0 || index >= Count()) throw EListError(u"List index out of bounds (" + IntToStr(index) + u")");
  return items_[static_cast<size_t>(index)].get();
}

void TCollection::Delete(int index) {
  // Called for its range check alone, which throws before erase could see a bad index.
  Items(index);
  items_.erase(items_.begin() + index);
}

void TCollection::Clear() { items_.clear(); }

void TCollection::Assign(const TPersistent* source) {
  auto* other = dynamic_cast<const TCollection*>(source);
  if (!other) return TPersistent::Assign(source);
  // Clear would empty the source too if both are the same collection.
  if (other == this) return;
  Clear();
  // Each new item is of this collection's item class and copies its counterpart through its own
  // Assign.
  for (int i = 0; i < other->Count(); ++i) Add()->Assign(other->Items(i));
}

// ------------------------------------------------------------------- shortcuts

void ReadComponentFromForm(std::string_view bytes, TComponent* root, const TMethodTable* methods) {
  TFormFile form = ReadForm(bytes);
  TReader reader(methods);
  reader.ReadRootComponent(*form.Root, root);
}

std::string WriteComponentToText(TComponent* root) {
  TFormFile form;
  form.Format = TFormFile::ffText;
  // WriteTextForm ends a text form with Trailing, so this supplies the line break after the last
  // "end".
  form.Trailing = "\n";
  form.Root = TWriter().WriteRootComponent(root);
  return WriteTextForm(form);
}

std::string WriteComponentToBinary(TComponent* root) {
  TFormFile form;
  // Format is not set because WriteBinaryForm does not look at it.
  form.Root = TWriter().WriteRootComponent(root);
  return WriteBinaryForm(form);
}
