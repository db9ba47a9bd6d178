// Key store framework: lists, lazy loading, moving items, read-only stores,
// and the one-lock-per-store rule under threads.
#include <gtest/gtest.h>

#include <thread>

#include "KeyTestUtil.h"

using keytest::CodeOf;

namespace {

std::unique_ptr<TQsAsymmetricKey> NewKey(const String& name) {
  auto key = std::make_unique<TQsAsymmetricKey>();
  key->GenerateECKeyPair(secp256r1);
  key->SetName(name);
  return key;
}

// A memory store that records what it is asked to save and delete.
class TRecordingStore : public TQsMemoryKeyStore {
 public:
  std::vector<String> Saved, Deleted;

 protected:
  void SaveItem(TQsStoreItem* item) override { Saved.push_back(item->Name()); }
  void DeleteItem(TQsStoreItem* item) override { Deleted.push_back(item->Name()); }
};

TEST(TQsKeyStore, NamesAndFailures) {
  TRecordingStore store;
  TQsAsymmetricKeyList* keys = store.Keys();
  EXPECT_EQ(keys->Count(), 0);
  keys->Add(NewKey(u"Alpha"));
  EXPECT_EQ(CodeOf([&] { keys->Add(NewKey(u"ALPHA")); }), seDuplicateObjName);
  EXPECT_EQ(CodeOf([&] { keys->Add(NewKey(u"")); }), seObjNameMissing);
  auto empty = std::make_unique<TQsAsymmetricKey>();
  empty->SetName(u"empty");
  EXPECT_EQ(CodeOf([&] { keys->Add(empty.get()); }), seStorageNoSet);
  EXPECT_EQ(store.Saved, std::vector<String>{u"Alpha"});
  EXPECT_EQ(keys->FindItem(u"alpha"), keys->GetItem(0));
  EXPECT_EQ(CodeOf([&] { keys->ItemByName(u"beta"); }), seObjectNotFound);
  try {
    keys->ItemByName(u"beta");
  } catch (const EQsError& e) {
    EXPECT_EQ(e.Message(), u"Object \"beta\" not found");
  }
  // Renaming through the item goes through the list and the store.
  keys->GetItem(0)->SetName(u"Gamma");
  EXPECT_EQ(keys->GetNames(), std::vector<String>{u"Gamma"});
  auto removed = keys->Remove(keys->GetItem(0));
  ASSERT_TRUE(removed);
  EXPECT_EQ(store.Deleted, std::vector<String>{u"Gamma"});
  EXPECT_EQ(removed->List(), nullptr);
  EXPECT_EQ(keys->Count(), 0);
}

TEST(TQsKeyStore, ReadOnlyDetachAndDeleteStorage) {
  TQsMemoryKeyStore store;
  store.Keys()->Add(NewKey(u"k1"));
  store.SetReadOnly(true);  // invalidates: the memory store forgets its items
  EXPECT_EQ(store.Keys()->Count(), 0);
  EXPECT_EQ(CodeOf([&] { store.Keys()->Add(NewKey(u"k2")); }), seChangingReadOnlyStorage);
  EXPECT_EQ(CodeOf([&] { store.DeleteStorage(); }), seChangingReadOnlyStorage);
  store.SetReadOnly(false);
  store.Keys()->Add(NewKey(u"k3"));
  // A detached item leaves its name behind; a memory store cannot load it again.
  std::unique_ptr<TQsStoreItem> detached(store.Keys()->GetItem(0));
  detached->SetList(nullptr);
  EXPECT_EQ(store.Keys()->GetNames(), std::vector<String>{u"k3"});
  EXPECT_EQ(CodeOf([&] { store.Keys()->GetItem(0); }), seObjectNotFound);
  store.Keys()->Remove(store.Keys()->GetItem(0));
  store.Keys()->Add(NewKey(u"k4"));
  store.DeleteStorage();
  EXPECT_EQ(store.Keys()->Count(), 0);
}

TEST(TQsKeyStore, MovingKeepsACloneInTheOldList) {
  TQsMemoryKeyStore a, b;
  a.Keys()->Add(NewKey(u"moved"));
  auto* key = static_cast<TQsAsymmetricKey*>(a.Keys()->GetItem(0));
  key->SetList(b.Keys());
  EXPECT_EQ(key->List(), b.Keys());
  ASSERT_EQ(a.Keys()->Count(), 1);
  TQsStoreItem* clone = a.Keys()->GetItem(0);
  EXPECT_NE(clone, key);
  EXPECT_TRUE(clone->Equals(key));
  EXPECT_EQ(clone->Name(), u"moved");
  // A pinning user keeps the key where it is.
  struct TPin : IQsKeyUser {
    void KeyChanged(TQsAsymmetricKey&) override {}
    bool PinsKeyStorage() const override { return true; }
  } pin;
  key->AddLinkedObject(&pin);
  EXPECT_EQ(CodeOf([&] { key->SetList(a.Keys()); }), seCertStorageCannotBeChanged);
  key->RemoveLinkedObject(&pin);
}

// Two threads move keys between two stores in opposite directions while two
// more read and sign through the lists: with one lock per store and the pair
// taken in a fixed order nothing deadlocks.
TEST(TQsKeyStoreThreads, OppositeMovesDoNotDeadlock) {
  TQsMemoryKeyStore a, b;
  for (int i = 0; i < 4; ++i) {
    a.Keys()->Add(NewKey(u"a" + IntToStr(i)));
    b.Keys()->Add(NewKey(u"b" + IntToStr(i)));
  }
  auto mover = [](TQsMemoryKeyStore& from, TQsMemoryKeyStore& to, const String& prefix) {
    for (int i = 0; i < 4; ++i) {
      auto* key = from.Keys()->FindItem(prefix + IntToStr(i));
      key->SetList(to.Keys());
    }
  };
  auto reader = [](TQsMemoryKeyStore& store) {
    for (int round = 0; round < 20; ++round)
      for (int i = 0; i < store.Keys()->Count(); ++i) {
        auto* key = static_cast<TQsAsymmetricKey*>(store.Keys()->GetItem(i));
        EXPECT_TRUE(key->VerifySign(TBytes{1}, key->Sign(TBytes{1}, haSHA256, pmNone), haSHA256, pmNone));
      }
  };
  std::thread t1(mover, std::ref(a), std::ref(b), u"a"), t2(mover, std::ref(b), std::ref(a), u"b");
  std::thread t3(reader, std::ref(a)), t4(reader, std::ref(b));
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  EXPECT_EQ(a.Keys()->Count(), 8);  // four clones left behind, four arrived
  EXPECT_EQ(b.Keys()->Count(), 8);
}

TEST(TQsPrimeSieve, CountsAndWalk) {
  TQsPrimeSieve sieve(16000);
  int count = 1, last = 2;
  for (int p = sieve.NextPrime(2); p; p = sieve.NextPrime(p)) {
    ++count;
    last = p;
  }
  EXPECT_EQ(count, 1858);
  EXPECT_EQ(last, 15937);
  EXPECT_EQ(sieve.PrimeCount(), 1859);
}

}  // namespace
