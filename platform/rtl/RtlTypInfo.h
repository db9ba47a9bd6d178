// Published properties and the class registry of the host RTL: what the
// host's run-time type information offers the form streams, the designers and
// the migration tools. A class declares its published properties once, where
// it is defined:
//
//   class TFoo : public TComponent {
//     RTL_PUBLISHED(TFoo)
//    public: ...
//   };
//   // in the .cpp
//   RTL_DEFINE_CLASS(TFoo, TComponent, [](TComponent* owner) { return new TFoo(owner); },
//     IntProp(u"Width", &TFoo::Width, &TFoo::SetWidth, 64),
//     EnumProp(u"Kind", TFooKindInfo(), &TFoo::Kind, &TFoo::SetKind, fkPlain))
//
// Stands in for the host's typinfo unit and the class registry of its classes unit.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "rtl/RtlComponent.h"

RTL_EXCEPTION(EPropertyError, Exception);
RTL_EXCEPTION(EClassNotFound, EStreamError);

enum TTypeKind { tkInteger, tkInt64, tkEnumeration, tkSet, tkFloat, tkString, tkClass, tkMethod };

// An enumeration's value names, in ordinal order (Boolean: "False", "True").
class TEnumInfo {
 public:
  TEnumInfo(String name, std::vector<String> names) : name_(std::move(name)), names_(std::move(names)) {}
  const String& Name() const { return name_; }
  int Count() const { return static_cast<int>(names_.size()); }
  // The name of Value; "" for a value out of range.
  String ValueName(int64_t value) const;
  // The ordinal of Name (case-insensitive); -1 when it is none of them.
  int ValueOf(std::u16string_view name) const;

 private:
  String name_;
  std::vector<String> names_;
};

const TEnumInfo& BooleanInfo();

// An event handler as a form file names it: the handler's name and the
// handler itself (an std::function of the event's own type, held in std::any).
struct TEventHandler {
  String Name;
  std::any Handler;
};

class TClassInfo;

// One published property. Ordinal kinds (integer, Int64, enumeration, set as a
// bit mask over its enumeration) go through the ordinal accessors, floats through
// the float ones, strings through the string ones; a class property hands out
// its object (a persistent sub-object the stream reads into, or a component
// reference); a method property takes an event handler.
struct TPropInfo {
  String Name;
  TTypeKind Kind = tkInteger;
  const TEnumInfo* Enum = nullptr;  // enumeration, or a set's element type
  std::optional<int64_t> Default;   // ordinal kinds; none: always stored
  std::function<bool(const TObject*)> Stored;  // none: stored
  std::function<int64_t(const TObject*)> GetOrd;
  std::function<void(TObject*, int64_t)> SetOrd;
  std::function<double(const TObject*)> GetFloat;
  std::function<void(TObject*, double)> SetFloat;
  std::function<String(const TObject*)> GetStr;
  std::function<void(TObject*, const String&)> SetStr;
  std::function<TObject*(const TObject*)> GetObj;
  std::function<void(TObject*, TObject*)> SetObj;  // none: a sub-object read in place
  std::function<void(TObject*, const TEventHandler&)> SetMethod;
  std::function<String(const TObject*)> GetMethodName;

  bool IsStored(const TObject* instance) const { return !Stored || Stored(instance); }
  // Whether the value differs from the default (always true without a default).
  bool IsDefault(const TObject* instance) const;
};

using TComponentFactory = std::function<TComponent*(TComponent* owner)>;
using TPersistentFactory = std::function<TPersistent*()>;

// The published face of a class: its name, parent, how to make one, and the
// properties it declares itself. Properties() walks the parents first.
class TClassInfo {
 public:
  TClassInfo(String name, const TClassInfo* parent, TComponentFactory factory, std::vector<TPropInfo> props);
  TClassInfo(String name, const TClassInfo* parent, TPersistentFactory factory, std::vector<TPropInfo> props);

  const String& ClassName() const { return name_; }
  const TClassInfo* Parent() const { return parent_; }
  bool InheritsFrom(const TClassInfo* other) const;
  std::vector<const TPropInfo*> Properties() const;
  // The property by name (case-insensitive), own ones before the parents'.
  const TPropInfo* FindProperty(std::u16string_view name) const;
  // A new instance (abstract classes raise EInvalidOperation).
  TComponent* CreateComponent(TComponent* owner) const;
  TPersistent* CreatePersistent() const;
  bool IsComponentClass() const { return static_cast<bool>(componentFactory_); }

 private:
  String name_;
  const TClassInfo* parent_;
  TComponentFactory componentFactory_;
  TPersistentFactory persistentFactory_;
  std::vector<TPropInfo> props_;
};

// The class info of the most derived class of Instance that declares one.
const TClassInfo* ClassInfoOf(const TObject* instance);

// The class registry (names case-insensitive). Registering a second, different
// class of one name raises EClassNotFound "A class named X already exists".
void RegisterClass(const TClassInfo& info);
void UnRegisterClass(const TClassInfo& info);
const TClassInfo* GetClass(std::u16string_view name);  // nil when not registered
const TClassInfo& FindClass(std::u16string_view name);  // EClassNotFound "Class X not found"

// Property access by name. An unknown name raises EPropertyError
// "Unknown property: Name"; a value of the wrong kind EPropertyError too.
const TPropInfo& GetPropInfo(const TObject* instance, std::u16string_view name);
int64_t GetOrdProp(const TObject* instance, std::u16string_view name);
void SetOrdProp(TObject* instance, std::u16string_view name, int64_t value);
String GetStrProp(const TObject* instance, std::u16string_view name);
void SetStrProp(TObject* instance, std::u16string_view name, const String& value);
double GetFloatProp(const TObject* instance, std::u16string_view name);
void SetFloatProp(TObject* instance, std::u16string_view name, double value);
TObject* GetObjectProp(const TObject* instance, std::u16string_view name);
// Enumerations by value name; sets as "[a,b]".
String GetEnumProp(const TObject* instance, std::u16string_view name);
void SetEnumProp(TObject* instance, std::u16string_view name, std::u16string_view value);
String GetSetProp(const TObject* instance, std::u16string_view name);
void SetSetProp(TObject* instance, std::u16string_view name, std::u16string_view value);
// A set's bit mask to "[a,b]" and back (unknown names raise EPropertyError).
String SetToString(const TEnumInfo& element, int64_t mask);
int64_t StringToSet(const TEnumInfo& element, std::u16string_view text);

// Declares the published face of a class in its body.
#define RTL_PUBLISHED(Class)                                    \
 public:                                                        \
  static const TClassInfo& StaticClassInfo();                   \
  const TClassInfo* ClassInfo() const override { return &StaticClassInfo(); } \
                                                                \
 private:

// Defines it in the class's source file. Factory: a callable making one (for
// a component it takes the owner), or nullptr for an abstract class.
#define RTL_DEFINE_CLASS(Class, Parent, Factory, ...)                                          \
  const TClassInfo& Class::StaticClassInfo() {                                                 \
    using Self [[maybe_unused]] = Class;                                                       \
    static const TClassInfo info(u## #Class, &Parent::StaticClassInfo(), RtlFactory<Class>(Factory), \
                                 std::vector<TPropInfo>{__VA_ARGS__});                         \
    return info;                                                                               \
  }

// The same with the property list from an expression (a table the class keeps of its own).
#define RTL_DEFINE_CLASS_FROM(Class, Parent, Factory, Props)                                     \
  const TClassInfo& Class::StaticClassInfo() {                                                   \
    static const TClassInfo info(u## #Class, &Parent::StaticClassInfo(), RtlFactory<Class>(Factory), Props); \
    return info;                                                                                 \
  }

// The factories RTL_DEFINE_CLASS takes.
template <class C, class F>
auto RtlFactory(F f) {
  if constexpr (std::is_null_pointer_v<F>) {
    if constexpr (std::is_base_of_v<TComponent, C>) return TComponentFactory();
    else return TPersistentFactory();
  } else if constexpr (std::is_base_of_v<TComponent, C>) {
    return TComponentFactory(f);
  } else {
    return TPersistentFactory(f);
  }
}

// Property builders. Getters are const member functions, setters members
// taking the value (or a const reference).
namespace rtl_props {

template <class C>
C* As(TObject* o) { return static_cast<C*>(o); }
template <class C>
const C* As(const TObject* o) { return static_cast<const C*>(o); }

}  // namespace rtl_props

template <class C, class V, class S>
TPropInfo OrdPropOf(TTypeKind kind, const TEnumInfo* info, String name, V (C::*get)() const, S set,
                    std::optional<int64_t> def) {
  TPropInfo p;
  p.Name = std::move(name);
  p.Kind = kind;
  p.Enum = info;
  p.Default = def;
  p.GetOrd = [get](const TObject* o) { return static_cast<int64_t>((rtl_props::As<C>(o)->*get)()); };
  if constexpr (!std::is_null_pointer_v<S>)
    p.SetOrd = [set](TObject* o, int64_t v) {
      using Arg = std::remove_cvref_t<V>;
      (rtl_props::As<C>(o)->*set)(static_cast<Arg>(v));
    };
  return p;
}

template <class C, class V, class S>
TPropInfo IntProp(String name, V (C::*get)() const, S set, std::optional<int64_t> def = std::nullopt) {
  return OrdPropOf(sizeof(V) > 4 ? tkInt64 : tkInteger, nullptr, std::move(name), get, set, def);
}
template <class C, class S>
TPropInfo BoolProp(String name, bool (C::*get)() const, S set, std::optional<bool> def = false) {
  return OrdPropOf(tkEnumeration, &BooleanInfo(), std::move(name), get, set,
                   def ? std::optional<int64_t>(*def ? 1 : 0) : std::nullopt);
}
template <class C, class V, class S>
TPropInfo EnumProp(String name, const TEnumInfo& info, V (C::*get)() const, S set,
                   std::optional<int64_t> def = std::nullopt) {
  return OrdPropOf(tkEnumeration, &info, std::move(name), get, set, def);
}
// A set over Element, held as a bit mask (bit n = ordinal n).
template <class C, class V, class S>
TPropInfo SetProp(String name, const TEnumInfo& element, V (C::*get)() const, S set,
                  std::optional<int64_t> def = 0) {
  return OrdPropOf(tkSet, &element, std::move(name), get, set, def);
}
template <class C, class V, class S>
TPropInfo FloatProp(String name, V (C::*get)() const, S set) {
  TPropInfo p;
  p.Name = std::move(name);
  p.Kind = tkFloat;
  p.GetFloat = [get](const TObject* o) { return static_cast<double>((rtl_props::As<C>(o)->*get)()); };
  p.SetFloat = [set](TObject* o, double v) { (rtl_props::As<C>(o)->*set)(static_cast<std::remove_cvref_t<V>>(v)); };
  return p;
}
template <class C, class V, class S>
TPropInfo StrProp(String name, V (C::*get)() const, S set) {
  TPropInfo p;
  p.Name = std::move(name);
  p.Kind = tkString;
  p.GetStr = [get](const TObject* o) { return String((rtl_props::As<C>(o)->*get)()); };
  if constexpr (!std::is_null_pointer_v<S>)
    p.SetStr = [set](TObject* o, const String& v) { (rtl_props::As<C>(o)->*set)(v); };
  return p;
}
// A persistent sub-object (Font, Options, a collection) read and written in place.
template <class C, class V>
TPropInfo ObjectProp(String name, V* (C::*get)() const) {
  TPropInfo p;
  p.Name = std::move(name);
  p.Kind = tkClass;
  p.GetObj = [get](const TObject* o) -> TObject* { return (rtl_props::As<C>(o)->*get)(); };
  return p;
}
template <class C, class V>
TPropInfo ObjectProp(String name, V& (C::*get)() const) {
  TPropInfo p;
  p.Name = std::move(name);
  p.Kind = tkClass;
  p.GetObj = [get](const TObject* o) -> TObject* { return &(rtl_props::As<C>(o)->*get)(); };
  return p;
}
// A sub-object reached through a non-const accessor (a list the class hands out for change).
template <class C, class V>
TPropInfo ObjectProp(String name, V& (C::*get)()) {
  TPropInfo p;
  p.Name = std::move(name);
  p.Kind = tkClass;
  p.GetObj = [get](const TObject* o) -> TObject* { return &(const_cast<C*>(rtl_props::As<C>(o))->*get)(); };
  return p;
}
// A reference to another component, written by its name.
template <class C, class V, class S>
TPropInfo ComponentProp(String name, V* (C::*get)() const, S set) {
  TPropInfo p = ObjectProp(std::move(name), get);
  p.SetObj = [set](TObject* o, TObject* v) {
    V* target = v ? dynamic_cast<V*>(v) : nullptr;
    if (v && !target) throw EPropertyError(u"Invalid property value");
    (rtl_props::As<C>(o)->*set)(target);
  };
  return p;
}
// An event: a member std::function F. The name of the handler last assigned
// through the stream is kept on the component for writing it back.
template <class C, class F>
TPropInfo EventProp(String name, F C::*member) {
  TPropInfo p;
  p.Name = name;
  p.Kind = tkMethod;
  p.SetMethod = [member, name](TObject* o, const TEventHandler& h) {
    C* c = rtl_props::As<C>(o);
    if (!h.Handler.has_value()) {
      c->*member = nullptr;
    } else if (const F* f = std::any_cast<F>(&h.Handler)) {
      c->*member = *f;
    } else {
      throw EPropertyError(u"Event handler " + h.Name + u" does not fit event " + name);
    }
    if constexpr (std::is_base_of_v<TComponent, C>) c->SetMethodName(name, h.Handler.has_value() ? h.Name : String());
  };
  p.GetMethodName = [member, name](const TObject* o) -> String {
    const C* c = rtl_props::As<C>(o);
    if (!(c->*member)) return String();
    if constexpr (std::is_base_of_v<TComponent, C>) return c->MethodName(name);
    return String();
  };
  return p;
}
// Marks a property as stored only when Pred says so.
inline TPropInfo StoredWhen(TPropInfo p, std::function<bool(const TObject*)> pred) {
  p.Stored = std::move(pred);
  return p;
}
inline TPropInfo NoDefault(TPropInfo p) {
  p.Default.reset();
  return p;
}
