// Object roots of the host RTL's class library: TObject, TPersistent (Assign)
// and TComponent (name, owner with owned children, free notification,
// component state, Loaded). Stands in for the host's classes unit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <vector>

#include "rtl/RtlException.h"

class TClassInfo;
class TFiler;

class TObject {
 public:
  virtual ~TObject() = default;
  // The class name of the most derived class, as the host reports it.
  String ClassName() const;
  // The published face of the most derived class that declares one (RtlTypInfo.h).
  virtual const TClassInfo* ClassInfo() const { return nullptr; }
};

// Destroys a heap object through its virtual destructor and frees its block.
// Classes whose teardown must run while the object is still whole (the host's
// BeforeDestruction) call it from a destroying operator delete.
template <class T>
void DestroyHeapObject(T* object) {
  void* block = dynamic_cast<void*>(object);
  object->~T();
  ::operator delete(block);
}

class TPersistent : public TObject {
 public:
  // Copies Source into this object. The base asks Source to AssignTo this one;
  // when neither side knows the other it raises EConvertError
  // "Cannot assign a <source class> to a <target class>" (source nil: "nil").
  virtual void Assign(const TPersistent* source);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo* ClassInfo() const override { return &StaticClassInfo(); }
  // Adds the properties a form stream carries besides the published ones
  // (TFiler::DefineProperty). The base defines none.
  virtual void DefineProperties(TFiler& filer);

 protected:
  virtual void AssignTo(TPersistent* dest) const;
  [[noreturn]] void AssignError(const TPersistent* source) const;
};

enum TOperation { opInsert, opRemove };

using TNotifyEvent = std::function<void(TObject* sender)>;

// ComponentState flags.
enum TComponentStateFlag : uint32_t {
  csLoading = 1u << 0,     // between BeginLoading and the end of Loaded
  csReading = 1u << 1,     // while properties are being read (BeginLoading .. EndLoading)
  csDestroying = 1u << 2,  // the component (or its owner) is being freed
  csDesigning = 1u << 3,   // the component lives in a designer
  csUpdating = 1u << 4,    // between Updating and Updated
  csWriting = 1u << 5,     // while a form stream is written from it
};
using TComponentState = uint32_t;

// A component created with an owner belongs to it: the owner frees it. Such a
// component must be created with new and must not be held by a unique_ptr.
// Freeing a heap component (delete, unique_ptr) first runs BeforeDestruction
// while the object is whole: csDestroying is set on it and its owned
// components, every component that asked for a free notification receives
// Notification(this, opRemove), and the owner drops it (its components hear
// of the removal). Its destructor then frees its owned components, last first.
class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* owner = nullptr);
  ~TComponent() override;
  void operator delete(TComponent* p, std::destroying_delete_t) {
    p->BeforeDestruction();
    DestroyHeapObject(p);
  }

  static const TClassInfo& StaticClassInfo();
  const TClassInfo* ClassInfo() const override { return &StaticClassInfo(); }

  const String& Name() const { return name_; }
  virtual void SetName(const String& name) { name_ = name; }
  TComponent* Owner() const { return owner_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const;
  // The owned component of that name (case-insensitive), or nil.
  TComponent* FindComponent(std::u16string_view name) const;
  // Moves Component into this owner (out of its previous one) / out of it.
  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);

  TComponentState ComponentState() const { return state_; }
  // Marks this component and its owned components as living in a designer.
  void SetDesigning(bool value);
  void Updating() { state_ |= csUpdating; }
  void Updated() { state_ &= ~csUpdating; }
  // Sets csDestroying on this component and its owned components.
  void Destroying();

  // Stands in for reading the component from a form file: BeginLoading sets
  // csLoading and csReading on this component and its owned components;
  // EndLoading clears csReading and runs Loaded on each of them (owner first).
  void BeginLoading();
  void EndLoading();
  // TReader and TWriter mark a component while they read or write it.
  void SetReading(bool value) { state_ = value ? (state_ | csReading | csLoading) : (state_ & ~csReading); }
  void SetWriting(bool value) { state_ = value ? (state_ | csWriting) : (state_ & ~csWriting); }
  // A read that failed: neither reading nor loading any more, and no Loaded.
  void AbortLoading() { state_ &= ~(csReading | csLoading); }
  // Runs Loaded (form streams call it on each component read, after all of them).
  void LoadedFromStream() { Loaded(); }

  // The names of the event handlers a form stream assigned, per event.
  void SetMethodName(const String& event, const String& handler);
  String MethodName(const String& event) const;

  // Component is told by Notification(this, opRemove) when this one is freed,
  // and this one when Component is freed. Between components of one owner the
  // owner's notification already does this, so nothing is recorded.
  void FreeNotification(TComponent* component);
  void RemoveFreeNotification(TComponent* component);

 protected:
  // Base: on opRemove forgets Component's free notification; then passes the
  // notification on to every owned component.
  virtual void Notification(TComponent* component, TOperation operation);
  // Base: clears csLoading.
  virtual void Loaded();
  virtual void BeforeDestruction();

 private:
  void DetachFromOthers();
  void ForEachOwned(void (TComponent::*step)());

  String name_;
  TComponent* owner_ = nullptr;
  std::vector<TComponent*> components_;
  std::vector<TComponent*> freeNotifies_;
  std::map<String, String> methodNames_;
  TComponentState state_ = 0;
  bool detached_ = false;
};
