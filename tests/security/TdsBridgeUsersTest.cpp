// User accounts: records round-trip, the password hash against python3's
// hashlib, older record versions and the tagged values.
#include <gtest/gtest.h>

#include "QsErrorTestUtil.h"
#include "SecurityTestUtil.h"
#include "security/TdsBridgeUsers.h"

namespace {

// Serializes accounts with BuildRecord and reads them back through ReadRecord into an account that
// already carries the name, since the record is checked against it. PasswordHash is compared with
// SHA-1 hex digests that python3 computes over the UTF-8 password. A handwritten version 1 record
// covers the older layout, where the hash has to come from the stored password.
TEST(TQsUserAccount, RecordRoundTripAndHash) {
  TQsUserAccount a;
  a.SetName(u"alice");
  a.SetPassword(u"p\u00e4ss");
  a.SetAttribute1(u"one");
  a.SetExtData(u"ext");
  a.SetSSHChannelPermissions({cpPermission1});
  a.SetAuthentications({uaPublicKey, uaMethod2});
  TQsAsymmetricKey key;
  key.GenerateECKeyPair(secp256r1);
  a.SetKey(&key);
  EXPECT_EQ(StringToUtf8(a.PasswordHash()),
            sectest::Run("python3 -c \"import hashlib; print(hashlib.sha1('p\\u00e4ss'.encode()).hexdigest(), end='')\""));
  // The password comes back just from an encrypted record; a plain one leaves it empty, while the
  // hash survives both ways.
  for (bool encrypted : {false, true}) {
    TQsUserAccount b;
    b.SetName(u"alice");
    b.ReadRecord(a.BuildRecord(encrypted));
    EXPECT_EQ(b.Password(), encrypted ? a.Password() : String());
    EXPECT_EQ(b.PasswordHash(), a.PasswordHash());
    EXPECT_EQ(b.Attribute1(), u"one");
    EXPECT_EQ(b.ExtData(), u"ext");
    EXPECT_EQ(b.SSHChannelPermissions(), TQsSSHChannelPermissions{cpPermission1});
    EXPECT_EQ(b.Authentications(), (TQsUserAuthentications{uaPublicKey, uaMethod2}));
    ASSERT_NE(b.Key(), nullptr);
    EXPECT_TRUE(b.Key()->Equals(&key) || b.Key()->WriteSSHPublicBlob() == key.WriteSSHPublicBlob());
  }
  TQsUserAccount other;
  // Alice against alice shows that the name check respects case; the refused record leaves the
  // account not ready.
  other.SetName(u"Alice");
  EXPECT_TRUE(sectest::RaisesQsError([&] { other.ReadRecord(a.BuildRecord(false)); }, seWrongDataFormat));
  EXPECT_FALSE(other.Ready());
}

TEST(TQsUserAccount, VersionOneRecordHashesItsPassword) {
  // version 1, name "bob", three Booleans, password "pw", no key, no tags.
  const TBytes record = HexToBytes(u"01" u"00000003626f62" u"000000" u"000000027077" u"00");
  TQsUserAccount b;
  b.SetName(u"bob");
  b.ReadRecord(record);
  EXPECT_EQ(b.Password(), u"pw");
  EXPECT_EQ(StringToUtf8(b.PasswordHash()),
            sectest::Run("python3 -c \"import hashlib; print(hashlib.sha1(b'pw').hexdigest(), end='')\""));
  EXPECT_EQ(b.SSHChannelPermissions(), TQsUserAccount::kAllPermissions);
  // With the set of authentication methods emptied, SetKey refuses a key with
  // seKeyAuthNotSupported.
  b.SetAuthentications({});
  EXPECT_EQ(b.Key(), nullptr);
  TQsAsymmetricKey key;
  key.GenerateECKeyPair(secp256r1);
  EXPECT_TRUE(sectest::RaisesQsError([&] { b.SetKey(&key); }, seKeyAuthNotSupported));
}

}  // namespace
