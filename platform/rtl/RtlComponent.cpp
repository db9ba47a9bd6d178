/*
 * Implements assignment between objects and the ownership and notification links between
 * components. Freeing a heap component runs BeforeDestruction, which marks the subtree, tells the
 * components linked by FreeNotification and leaves the owner; the destructor then frees the
 * children. Each link is held on both sides, owner_ with components_ and freeNotifies_ with its
 * counterpart, so both ends must change together or a freed component stays reachable.
 */
#include "rtl/RtlComponent.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

String TObject::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // The demangled name is allocated with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   &std::free);
  return AsciiToString(status == 0 && name ? name.get() : mangled);
}

// The target asks the source to copy itself over. AssignError does not return, so a nil source is
// never dereferenced.
void TPersistent::Assign(const TPersistent* source) {
  if (source == nullptr) AssignError(source);
  source->AssignTo(this);
}

// Roles are swapped here: dest is the target, so it raises the error and names this object as the
// source.
void TPersistent::AssignTo(TPersistent* dest) const { dest->AssignError(this); }

void TPersistent::AssignError(const TPersistent* source) const {
  throw EConvertError(u"Cannot assign a " + (source ? source->ClassName() : String(u"nil")) + u" to a " +
                      ClassName());
}

namespace {

bool Erase(std::vector<TComponent*>& list, TComponent* item) {
  auto it = std::find(list.begin(), list.end(), item);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

// The owner's Notification runs before derived constructors, so on opInsert it must not rely on
// the derived part of the new component.
TComponent::TComponent(TComponent* owner) {
  if (owner) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  // A component freed without the destroying delete (not on the heap) is
  // detached here; overrides of Notification no longer run for it.
  if (!detached_) {
    Destroying();
    DetachFromOthers();
  }
  // Each child goes last first; the ones still here hear of it first, so none
  // keeps a reference to a sibling already freed (a dataset to its connection).
  while (!components_.empty()) {
    // The child is unlinked before delete, so its own teardown finds no owner and does not call
    // back into this half-destroyed one.
    TComponent* child = components_.back();
    components_.pop_back();
    child->owner_ = nullptr;
    for (auto it = components_.rbegin(); it != components_.rend(); ++it) (*it)->Notification(child, opRemove);
    delete child;
  }
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount())
    throw EListError(u"List index out of bounds (" + IntToStr(index) + u")");
  return components_[static_cast<size_t>(index)];
}

void TComponent::InsertComponent(TComponent* component) {
  RTL_ASSERT(component != nullptr && component != this, u"rtl/RtlComponent");
  // Inserting again into the same owner moves the component to the end of the list, and so to the
  // front of the freeing order.
  if (component->owner_) component->owner_->RemoveComponent(component);
  components_.push_back(component);
  component->owner_ = this;
  Notification(component, opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  if (component == nullptr || component->owner_ != this) return;
  // Notification comes before the erase, so the departing component is still in the list and hears
  // of its own removal too.
  Notification(component, opRemove);
  Erase(components_, component);
  component->owner_ = nullptr;
}

void TComponent::ForEachOwned(void (TComponent::*step)()) {
  // Iterates over a copy because a step such as Loaded may add components, which would invalidate
  // iterators into components_.
  for (TComponent* child : std::vector<TComponent*>(components_)) (child->*step)();
}

void TComponent::SetDesigning(bool value) {
  if (value)
    state_ |= csDesigning;
  else
    state_ &= ~csDesigning;
  for (TComponent* child : components_) child->SetDesigning(value);
}

void TComponent::Destroying() {
  // Stops a second pass: BeforeDestruction and an owner being freed may both come here.
  if (state_ & csDestroying) return;
  state_ |= csDestroying;
  ForEachOwned(&TComponent::Destroying);
}

void TComponent::BeginLoading() {
  state_ |= csLoading | csReading;
  ForEachOwned(&TComponent::BeginLoading);
}

void TComponent::EndLoading() {
  state_ &= ~csReading;
  // Loaded runs with csReading already off but csLoading still on; an override has to call the
  // base to clear it.
  Loaded();
  ForEachOwned(&TComponent::EndLoading);
}

void TComponent::Loaded() { state_ &= ~csLoading; }

void TComponent::FreeNotification(TComponent* component) {
  if (component == nullptr || component == this) return;
  if (owner_ != nullptr && component->owner_ == owner_) return;
  // The search keeps a repeated request from recording the pair twice.
  if (std::find(freeNotifies_.begin(), freeNotifies_.end(), component) == freeNotifies_.end()) {
    freeNotifies_.push_back(component);
    component->freeNotifies_.push_back(this);
  }
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  if (component == nullptr) return;
  Erase(freeNotifies_, component);
  Erase(component->freeNotifies_, this);
}

void TComponent::Notification(TComponent* component, TOperation operation) {
  // The link is dropped on both sides first, so neither component later notifies the other through
  // it.
  if (operation == opRemove) RemoveFreeNotification(component);
  // A notification may free or add components of this owner: each component
  // owned when the walk starts, and still owned when its turn comes, hears once.
  const std::vector<TComponent*> owned(components_);
  for (auto it = owned.rbegin(); it != owned.rend(); ++it)
    if (std::find(components_.begin(), components_.end(), *it) != components_.end())
      (*it)->Notification(component, operation);
}

void TComponent::BeforeDestruction() {
  Destroying();
  DetachFromOthers();
}

void TComponent::DetachFromOthers() {
  // Set first so that the destructor does not repeat the detaching.
  detached_ = true;
  // Each link is undone on both sides before the other component is told, and the list is read
  // afresh each round, so a handler may add or remove links meanwhile.
  while (!freeNotifies_.empty()) {
    TComponent* other = freeNotifies_.back();
    freeNotifies_.pop_back();
    Erase(other->freeNotifies_, this);
    other->Notification(this, opRemove);
  }
  if (owner_) owner_->RemoveComponent(this);
}

TComponent* TComponent::FindComponent(std::u16string_view name) const {
  // Unnamed components have an empty name, so without this test the first of them would match.
  if (name.empty()) return nullptr;
  for (TComponent* child : components_)
    if (SameText(child->name_, name)) return child;
  return nullptr;
}

void TComponent::SetMethodName(const String& event, const String& handler) {
  if (handler.empty())
    methodNames_.erase(UpperCase(event));
  else
    methodNames_[UpperCase(event)] = handler;
}

String TComponent::MethodName(const String& event) const {
  auto it = methodNames_.find(UpperCase(event));
  return it == methodNames_.end() ? String() : it->second;
}
