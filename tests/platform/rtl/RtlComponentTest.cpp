#include "rtl/RtlComponent.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Records what it hears; clears its link when the linked component goes.
class TProbe : public TComponent {
 public:
  explicit TProbe(TComponent* owner, std::vector<String>* log = nullptr) : TComponent(owner), log_(log) {}
  ~TProbe() override {
    if (log_) log_->push_back(Name() + (ComponentState() & csDestroying ? u" freed destroying" : u" freed"));
  }
  TComponent* link = nullptr;
  std::function<void(TComponent*, TOperation)> onNotify;

 protected:
  void Notification(TComponent* component, TOperation operation) override {
    TComponent::Notification(component, operation);
    if (operation == opRemove && component == link) link = nullptr;
    if (log_ && operation == opRemove)
      log_->push_back(Name() + u" hears " + component->Name() +
                      (dynamic_cast<TProbe*>(component) ? u" (probe)" : u""));
    if (onNotify) onNotify(component, operation);
  }
  void Loaded() override {
    if (log_)
      log_->push_back(Name() + u" loaded" + (ComponentState() & csReading ? u" reading" : u"") +
                      (ComponentState() & csLoading ? u" loading" : u""));
    TComponent::Loaded();
  }

 private:
  std::vector<String>* log_;
};

TProbe* Named(TProbe* p, const char16_t* name) {
  p->SetName(name);
  return p;
}

}  // namespace

TEST(TComponent, OwnerFreesItsComponentsLastFirst) {
  std::vector<String> log;
  {
    TProbe form(nullptr);
    form.SetName(u"form");
    Named(new TProbe(&form, &log), u"a");
    TProbe* b = Named(new TProbe(&form, &log), u"b");
    Named(new TProbe(b, &log), u"b1");
    TProbe* c = Named(new TProbe(&form, &log), u"c");
    EXPECT_EQ(form.ComponentCount(), 3);
    EXPECT_EQ(b->Owner(), &form);
    delete c;  // a freed component leaves its owner, whose components hear of it
    EXPECT_EQ(form.ComponentCount(), 2);
    EXPECT_EQ(form.Components(1), b);
    EXPECT_THROW(form.Components(2), EListError);
    log.push_back(u"--");
  }
  // The owner's components (the leaving one too, and theirs in turn) hear of
  // the removal before the leaving one's destructor runs; when the owner goes,
  // the components still there hear of each one freed before them.
  EXPECT_EQ(log, (std::vector<String>{u"c hears c (probe)", u"b1 hears c (probe)", u"b hears c (probe)",
                                      u"a hears c (probe)", u"c freed destroying", u"--", u"a hears b (probe)",
                                      u"b freed destroying", u"b1 freed destroying", u"a freed destroying"}));
}

TEST(TComponent, FreeNotificationAcrossOwners) {
  std::vector<String> log;
  auto formA = std::make_unique<TProbe>(nullptr);
  auto formB = std::make_unique<TProbe>(nullptr);
  TProbe* dataset = Named(new TProbe(formA.get(), &log), u"dataset");
  TProbe* watcher = Named(new TProbe(formB.get(), &log), u"watcher");
  TProbe* other = Named(new TProbe(formB.get(), &log), u"other");
  dataset->FreeNotification(watcher);
  dataset->FreeNotification(other);
  dataset->RemoveFreeNotification(other);
  watcher->link = dataset;
  // Freeing through the owner: the watcher hears while the dataset is whole.
  formA.reset();
  EXPECT_EQ(watcher->link, nullptr);
  EXPECT_EQ(log, (std::vector<String>{u"watcher hears dataset (probe)", u"dataset freed destroying"}));
  log.clear();
  // Mutual: the watcher going away leaves nothing dangling in the other side.
  auto lone = std::make_unique<TProbe>(nullptr, &log);
  lone->SetName(u"lone");
  lone->FreeNotification(other);
  delete other;
  lone.reset();
  EXPECT_EQ(log, (std::vector<String>{u"lone hears other (probe)", u"other hears other (probe)",
                                      u"watcher hears other (probe)", u"other freed destroying",
                                      u"lone freed destroying"}));
}

TEST(TComponent, NotificationMayFreeOtherComponents) {
  TProbe form(nullptr);
  TProbe* a = new TProbe(&form);
  TProbe* b = new TProbe(&form);
  TProbe* c = new TProbe(&form);
  TProbe* d = new TProbe(&form);
  // c's handler frees b and a while the owner walks its list; each component
  // still owned hears d's removal once, freed ones not at all.
  int heard = 0;
  c->onNotify = [&](TComponent* gone, TOperation op) {
    if (op == opRemove && gone == d && ++heard == 1) {
      delete b;
      delete a;
    }
  };
  std::vector<TComponent*> inserted;
  d->onNotify = [&](TComponent* added, TOperation op) {
    if (op == opInsert) inserted.push_back(added);
  };
  TProbe* e = new TProbe(&form);
  EXPECT_EQ(inserted, (std::vector<TComponent*>{e}));
  d->onNotify = nullptr;
  delete d;
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(form.ComponentCount(), 2);
  EXPECT_EQ(form.Components(0), c);
}

TEST(TComponent, StateFlagsAndLoading) {
  std::vector<String> log;
  TProbe form(nullptr, &log);
  form.SetName(u"form");
  TProbe* child = Named(new TProbe(&form, &log), u"child");
  form.SetDesigning(true);
  EXPECT_TRUE(child->ComponentState() & csDesigning);
  form.BeginLoading();
  EXPECT_EQ(child->ComponentState() & (csLoading | csReading), csLoading | csReading);
  form.EndLoading();
  EXPECT_EQ(log, (std::vector<String>{u"form loaded loading", u"child loaded loading"}));
  EXPECT_FALSE(child->ComponentState() & (csLoading | csReading));
  form.Updating();
  EXPECT_TRUE(form.ComponentState() & csUpdating);
  form.Updated();
  EXPECT_FALSE(form.ComponentState() & csUpdating);
  EXPECT_EQ(child->ClassName(), u"(anonymous namespace)::TProbe");
  EXPECT_EQ(TComponent().ClassName(), u"TComponent");
  log.clear();
}

TEST(TComponent, InsertMovesBetweenOwners) {
  TComponent a, b;
  auto* child = new TComponent(&a);
  b.InsertComponent(child);
  EXPECT_EQ(a.ComponentCount(), 0);
  EXPECT_EQ(child->Owner(), &b);
  b.RemoveComponent(child);
  EXPECT_EQ(child->Owner(), nullptr);
  delete child;
  EXPECT_THROW(a.InsertComponent(&a), EAssertionFailed);
}
