/*
 * Checks the TLS extension classes byte by byte: what each body encodes to, what a peer's bytes
 * decode to, and which error code refuses bad input. The fixture installs fake curve key shares
 * through a global hook, so elliptic-curve shares have known bytes while the finite-field shares
 * are computed for real. Single extensions are tested first, then the list that frames them as
 * type, length and body, then the rules between two messages such as renegotiation. The last test
 * sends a whole ClientHello through the handshake layer and lets an outside dissector confirm it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "TlsTestUtil.h"
#include "tls/TdsSSLTypes.h"
#include "../PeerTestUtil.h"

using namespace tlstest;
using sectest::RaisesQsError;

namespace {

// EC shares as the key module will make them: here 65 or 32 fixed bytes.
class TFakeKeyPair : public IQsKeyShareKeyPair {
 public:
  explicit TFakeKeyPair(TQsECName curve) : curve_(curve) {}
  // Curve25519 shares are 32 bare bytes. Any other curve gets the uncompressed point form, a
  // leading 04 and 64 bytes, which makes 65 and is the right size for secp256r1 only.
  TBytes PublicShare() const override {
    if (curve_ == curve25519) return Pattern(32);
    TBytes point = Pattern(64);
    point.insert(point.begin(), 4);
    return point;
  }
  // Counts up from 1, so Pattern(3) is 01 02 03. The encoding test calls it too, to build the
  // share it expects, so both sides change together.
  static TBytes Pattern(size_t n) {
    TBytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
    return b;
  }

 private:
  TQsECName curve_;
};

// Keeps the bytes handed to DecodePoint unchanged, so that a test can cast a decoded peer point
// back to this type and look at what arrived.
class TFakePoint : public IQsKeySharePeerPoint {
 public:
  explicit TFakePoint(TBytes bytes) : Bytes(std::move(bytes)) {}
  TBytes Bytes;
};

class TFakeCurves : public IQsKeyShareCurves {
 public:
  // Counts the key pairs made. A test uses it to show that encoding the same extension twice does
  // not draw new keys.
  int Generated = 0;
  std::unique_ptr<IQsKeyShareKeyPair> GenerateKeyPair(TQsECName curve) override {
    ++Generated;
    return std::make_unique<TFakeKeyPair>(curve);
  }
  // Takes 32 bytes and nothing else, whatever the key pair's curve. The error thrown for another
  // size is the one the decoding test expects for a two-byte x25519 share, which shows that the
  // extension passes it on unchanged.
  std::unique_ptr<IQsKeySharePeerPoint> DecodePoint(const IQsKeyShareKeyPair&, const uint8_t* data,
                                                    size_t count) override {
    if (count != 32) throw EQsError(seWrongECPointFormat);
    return std::make_unique<TFakePoint>(TBytes(data, data + count));
  }
};

// The curve provider is a global pointer that lives longer than a test. It is saved before curves_
// is installed and put back afterwards; otherwise later code would be left with a pointer into a
// destroyed fixture.
class TSSLTypes : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = KeyShareCurves();
    SetKeyShareCurves(&curves_);
  }
  void TearDown() override { SetKeyShareCurves(previous_); }
  TFakeCurves curves_;
  IQsKeyShareCurves* previous_ = nullptr;
};

// Builds a T, lets setup fill it and returns it as the base class. T has to be named at the call,
// because it cannot be deduced from a generic lambda turned into a std::function.
template <class T>
std::unique_ptr<TQsTLSExtension> Made(std::function<void(T&)> setup = nullptr) {
  auto e = std::make_unique<T>();
  if (setup) setup(*e);
  return e;
}

TEST_F(TSSLTypes, EncodesBodies) {
  struct TBody {
    const char* Name;
    std::unique_ptr<TQsTLSExtension> Extension;
    uint16_t Type;
    // The body alone, without the four header bytes. Spaces are allowed for reading and are
    // removed before use.
    std::string Hex;
  };
  // Lengths nest inside the bodies. For db.example.com the name has 14 bytes (000e); with one type
  // byte and two length bytes the list has 17 (0011). The default signature algorithms start with
  // 001e, 30 bytes for 15 schemes of two bytes each.
  TBody bodies[] = {
      {"server_name empty", Made<TQsTLSServerNameExtension>(), 0, "0003000000"},
      {"server_name", Made<TQsTLSServerNameExtension>([](auto& e) { e.HostNames() = {u"db.example.com"}; }), 0,
       "001100000e64622e6578616d706c652e636f6d"},
      {"max_fragment_length", Made<TQsTLSMaxFragmentLengthExtension>([](auto& e) { e.SetMaxFragmentLength(2); }), 1,
       "03"},
      {"extended_master_secret", Made<TQsTLSExtendedMasterSecretExtension>(), 23, ""},
      {"session_ticket", Made<TQsTLSSessionTicketExtension>([](auto& e) { e.SetTicket({1, 2, 3}); }), 35, "010203"},
      {"signature_algorithms", TQsTLSSignatureAlgorithmsExtension::CreateDefault(), 13,
       "001e0401050106010403050306030804080508060809080a080b020102030807"},
      {"status_request", Made<TQsTLSStatusRequestExtension>(), 5, "0100000000"},
      {"signed_certificate_timestamp", Made<TQsTLSSignedCertificateTimestampExtension>(), 18, ""},
      {"alpn", Made<TQsTLSALPNExtension>([](auto& e) { e.Protocols() = {u"h2", u"http/1.1"}; }), 16,
       "000c02683208687474702f312e31"},
      {"channel_id", Made<TQsTLSChannelIdExtension>(), 30032, ""},
      {"supported_groups", Made<TQsTLSSupportedGroupsExtension>([](auto& e) {
         // Curves and finite-field groups share one list on the wire: four entries of two bytes
         // give the length 0008, followed by 0017, 001d, 0100 and 0104 in the order added here.
         e.AddCurve(secp256r1);
         e.AddCurve(curve25519);
         e.AddFFDHE(ffdhe2048);
         e.AddFFDHE(ffdhe8192);
       }),
       10, "000800170 01d01000104"},
      {"ec_point_formats", Made<TQsTLSECPointFormatsExtension>([](auto& e) {
         // The formats are given in the opposite order to the expected bytes 00 02, so the order
         // of this call does not reach the wire.
         e.SetFormats({pfAnsiX962CompressedChar2, pfUncompressed});
       }),
       11, "020002"},
      {"renegotiation_info initial", Made<TQsTLSRenegotiationInfoExtension>(), 65281, "00"},
      {"renegotiation_info renegotiating", Made<TQsTLSRenegotiationInfoExtension>([](auto& e) {
         e.SetRenegotiating(true);
         // The arguments are array, offset and count: skipping the two 9s and taking three bytes
         // leaves 01 02 03, sent behind the length byte 03.
         e.SetClientVerifyData({9, 9, 1, 2, 3}, 2, 3);
       }),
       65281, "03010203"},
      {"early_data none", Made<TQsTLSEarlyDataExtension>(), 42, ""},
      {"early_data", Made<TQsTLSEarlyDataExtension>([](auto& e) { e.SetMaxEarlyDataSize(0x4000); }), 42, "00004000"},
      {"supported_versions 1.2 1.3", Made<TQsTLSSupportedVersionsExtension>([](auto& e) {
         // The lower version is named first, yet 0304 leads the expected list and 0303 ends it.
         // The leading 06 counts the bytes of three two-byte entries.
         e.SetVersions({spTls12, spTls13});
       }),
       43, "0603047f1c0303"},
      {"supported_versions 1.3", Made<TQsTLSSupportedVersionsExtension>([](auto& e) { e.SetVersions({spTls13}); }),
       43, "04030 47f1c"},
      {"cookie", Made<TQsTLSCookieExtension>([](auto& e) { e.SetCookie({0xab, 0xcd}); }), 44, "0002abcd"},
      {"signature_algorithms_cert", Made<TQsTLSSignatureAlgorithmsCertExtension>([](auto& e) { e.AddRow(12); }), 50,
       "00020807"},
      {"key_share empty", Made<TQsTLSKeyShareExtension>(), 51, "0000"},
      {"key_share x25519", Made<TQsTLSKeyShareExtension>([](auto& e) { e.AddCurve(curve25519); }), 51,
       "0024001d0020" + ToHex(TFakeKeyPair::Pattern(32))},
      {"post_handshake_auth", Made<TQsTLSPostHandshakeAuthExtension>(), 49, ""},
  };
  for (TBody& b : bodies) {
    std::string hex = b.Hex;
    // This must come before the comparison, since the header's length field is worked out from the
    // number of hex digits.
    std::erase(hex, ' ');
    EXPECT_EQ(b.Extension->GetType(), b.Type) << b.Name;
    TBytes whole = b.Extension->ToBytes();
    // The expected header is type and length, both big-endian. The cookie has type 44 and eight
    // hex digits, so its four-byte body follows 002c 0004.
    EXPECT_EQ(ToHex(whole), ToHex({static_cast<uint8_t>(b.Type >> 8), static_cast<uint8_t>(b.Type),
                                   static_cast<uint8_t>(hex.size() / 2 >> 8), static_cast<uint8_t>(hex.size() / 2)}) +
                                 hex)
        << b.Name;
  }
  TQsTLSMaxFragmentLengthExtension mfl;
  // The wire value is the property plus one: 2 encodes as 03, and a received 04 decodes to 3. The
  // setter accepts 4 without complaint; the range is enforced when encoding.
  mfl.SetMaxFragmentLength(4);
  EXPECT_TRUE(RaisesQsError([&] { mfl.Encode(); }, seInvalidInputArgs));
}

// Bodies from a peer: what they decode to, or the code they are refused with.
TEST_F(TSSLTypes, DecodesBodies) {
  struct TDecode {
    TQsTLSExtensionKind Kind;
    const char* Hex;
    TQsErrorCode Code;  // seSuccess: accepted
    // Runs after an accepted decode. Null means that acceptance itself is all the case asks for.
    std::function<void(TQsTLSExtension&)> Check;
  };
  auto names = [](std::vector<String> expected) {
    return [expected](TQsTLSExtension& e) {
      EXPECT_EQ(dynamic_cast<TQsTLSServerNameExtension&>(e).HostNames(), expected);
    };
  };
  // Compares the table rows the extension stored, not the wire codes: 0807 is row 12 and 0401 is
  // row 0. A row is not a position in the default list, where 0807 comes last of 15. Codes without
  // a row are skipped, so ffff and eeee leave an empty list.
  auto rows = [](std::vector<uint8_t> expected) {
    return [expected](TQsTLSExtension& e) {
      auto& s = dynamic_cast<TQsTLSSignatureAlgorithmsExtension&>(e);
      std::vector<uint8_t> got;
      for (int i = 0; i < s.Count(); ++i) got.push_back(s.Items(i));
      EXPECT_EQ(got, expected);
    };
  };
  // Most refusals bend one length of a body accepted nearby. In 0005 00 0002 6869 the list length
  // 5 covers type, name length and two letters; raising the inner length to 3 or the outer one to
  // 6 makes it point past the end. An unknown group is refused with its own code, while an unknown
  // signature scheme is merely dropped.
  const TDecode cases[] = {
      {ekServerName, "", seSuccess, names({})},
      {ekServerName, "0005000002 6869", seSuccess, names({u"hi"})},
      {ekServerName, "0005010002 6869", seWrongExtensionData, nullptr},
      {ekServerName, "0005000003 6869", seWrongExtensionData, nullptr},
      {ekServerName, "0006000002 6869", seWrongExtensionData, nullptr},
      {ekMaxFragmentLength, "04", seSuccess,
       [](auto& e) { EXPECT_EQ(dynamic_cast<TQsTLSMaxFragmentLengthExtension&>(e).MaxFragmentLength(), 3); }},
      {ekMaxFragmentLength, "05", seWrongExtensionData, nullptr},
      {ekMaxFragmentLength, "0101", seWrongExtensionData, nullptr},
      {ekExtendedMasterSecret, "00", seWrongExtensionData, nullptr},
      {ekPostHandshakeAuth, "00", seWrongExtensionData, nullptr},
      {ekStatusRequest, "01020304", seSuccess, nullptr},
      {ekSignatureAlgorithms, "0004 0807 0401", seSuccess, rows({12, 0})},
      {ekSignatureAlgorithms, "0004 ffff eeee", seSuccess, rows({})},
      {ekSignatureAlgorithms, "0003 080704", seWrongExtensionData, nullptr},
      {ekSignatureAlgorithms, "0004 0807", seWrongExtensionData, nullptr},
      {ekALPN, "0003 02 6832", seSuccess,
       [](auto& e) { EXPECT_EQ(dynamic_cast<TQsTLSALPNExtension&>(e).Protocols(), std::vector<String>{u"h2"}); }},
      {ekALPN, "0003 03 6832", seWrongExtensionData, nullptr},
      {ekSupportedGroups, "0004 001d 0100", seSuccess,
       [](auto& e) {
         auto& g = dynamic_cast<TQsTLSSupportedGroupsExtension&>(e);
         // GroupCount covers both kinds of group and CurveCount the elliptic ones alone. Groups
         // uses one numbering for both, in which ffdhe2048 (0100) is 26.
         ASSERT_EQ(g.GroupCount(), 2);
         EXPECT_EQ(g.Groups(1), 26);
         ASSERT_EQ(g.CurveCount(), 1);
         EXPECT_EQ(g.Curves(0), curve25519);
       }},
      {ekSupportedGroups, "0002 7777", seInvalidEllipticCurveName, nullptr},
      {ekSupportedGroups, "0003 001d00", seWrongExtensionData, nullptr},
      {ekECPointFormats, "03 00 07 02", seSuccess,
       [](auto& e) {
         // Three formats arrive, and the unknown 07 is dropped without an error.
         EXPECT_EQ(dynamic_cast<TQsTLSECPointFormatsExtension&>(e).Formats(),
                   TQsECPointFormats({pfUncompressed, pfAnsiX962CompressedChar2}));
       }},
      {ekECPointFormats, "02 00", seWrongExtensionData, nullptr},
      {ekRenegotiationInfo, "04 01020304", seSuccess,
       [](auto& e) {
         auto& r = dynamic_cast<TQsTLSRenegotiationInfoExtension&>(e);
         // The four received bytes are split in the middle: the first half is the client's verify
         // data, the second half the server's.
         EXPECT_EQ(r.ReceivedClientVerifyData(), TBytes({1, 2}));
         EXPECT_EQ(r.ReceivedServerVerifyData(), TBytes({3, 4}));
       }},
      {ekRenegotiationInfo, "03 0102", seInvalidMessage, nullptr},
      {ekRenegotiationInfo, "", seInvalidMessage, nullptr},
      {ekEarlyData, "00000400", seSuccess,
       [](auto& e) { EXPECT_EQ(dynamic_cast<TQsTLSEarlyDataExtension&>(e).MaxEarlyDataSize(), 1024u); }},
      {ekEarlyData, "0004", seWrongExtensionData, nullptr},
      {ekSupportedVersions, "0304", seSuccess,
       [](auto& e) {
         EXPECT_EQ(dynamic_cast<TQsTLSSupportedVersionsExtension&>(e).Versions(), TQsSSLProtocols({spTls13}));
       }},
      {ekSupportedVersions, "7f1c", seSuccess, nullptr},
      {ekSupportedVersions, "0303", seWrongExtensionData, nullptr},
      {ekCookie, "0002 abcd", seSuccess,
       [](auto& e) { EXPECT_EQ(dynamic_cast<TQsTLSCookieExtension&>(e).Cookie(), TBytes({0xab, 0xcd})); }},
      {ekCookie, "0003 abcd", seWrongExtensionData, nullptr},
      {ekCookie, "00", seWrongExtensionData, nullptr},
      // HelloRetryRequest: the selected group alone.
      {ekKeyShare, "0017", seSuccess,
       [](auto& e) {
         auto& k = dynamic_cast<TQsTLSKeyShareExtension&>(e);
         // A group without a share is still counted as an entry, but has no peer point. Callers
         // have to test for null before using one.
         ASSERT_EQ(k.Count(), 1);
         EXPECT_EQ(k.Groups(0), secp256r1);
         EXPECT_EQ(k.PeerPoints(0), nullptr);
       }},
      {ekKeyShare, "001d 0020" "0102030405060708091011121314151617181920212223242526272829303132", seSuccess,
       [](auto& e) {
         auto& k = dynamic_cast<TQsTLSKeyShareExtension&>(e);
         // Stops the test here if the point is missing, because the next line dereferences it.
         ASSERT_NE(k.PeerPoints(0), nullptr);
         EXPECT_EQ(dynamic_cast<const TFakePoint*>(k.PeerPoints(0))->Bytes.size(), 32u);
       }},
      {ekKeyShare, "001d 0021 0102", seWrongExtensionData, nullptr},
      {ekKeyShare, "00", seWrongExtensionData, nullptr},
      {ekKeyShare, "7777", seInvalidEllipticCurveName, nullptr},
      {ekKeyShare, "001d 0002 0102", seWrongECPointFormat, nullptr},
  };
  for (const TDecode& c : cases) {
    std::string hex = c.Hex;
    std::erase(hex, ' ');
    // The extra byte on each side catches a decoder that starts at index 0 instead of the given
    // offset, or reads on to the end of the array instead of stopping after count bytes.
    TBytes bytes = Hex("aa" + hex + "bb");  // the body inside a larger array
    // The class table is indexed directly by kind, so its entries must stay in the order of the
    // enumeration.
    auto e = ExtensionClasses[c.Kind].Create();
    int32_t count = static_cast<int32_t>(hex.size() / 2);
    if (c.Code == seSuccess) {
      // Called without a guard: an exception for a body that should be accepted fails the whole
      // test.
      e->Decode(bytes, 1, count);
      if (c.Check) c.Check(*e);
    } else {
      EXPECT_TRUE(RaisesQsError([&] { e->Decode(bytes, 1, count); }, c.Code)) << ToHex(bytes);
    }
  }
}

TEST_F(TSSLTypes, IndexAccessorsCheckBounds) {
  TQsTLSSupportedGroupsExtension groups;
  groups.AddFFDHE(ffdhe3072);
  EXPECT_EQ(groups.Groups(0), 27);
  try {
    // No curve was added, so index 0 is already out of range even though the group list has an
    // entry. Handlers are tried in order, which is how the test tells a plain Exception from an
    // EQsError.
    groups.Curves(0);
    FAIL();
  } catch (const EQsError&) {
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"List index out of bounds (0)");
  }
  auto sig = TQsTLSSignatureAlgorithmsExtension::CreateDefault();
  // The default list has 15 entries, so 15 is the first index past its end.
  EXPECT_THROW(sig->Items(15), Exception);
  sig->Clear();
  // Hash and signature algorithm together select a row, here row 4. A pair with no row, such as
  // MD5 with RSA below, is refused instead of being stored.
  sig->Add(haSHA384, aaEC);
  EXPECT_EQ(sig->Items(0), 4);
  EXPECT_TRUE(RaisesQsError([&] { sig->Add(haMD5, aaRSA); }, seInvalidSignatureSchemeAlgorithm));
}

TEST_F(TSSLTypes, ListEncodesAndDecodesBlocks) {
  TQsTLSExtensionList list;
  // An empty list writes nothing at all, not even a zero length. When reading, an explicit 0000 is
  // accepted and also means no extensions.
  EXPECT_TRUE(list.Encode().empty());
  list.Decode(Hex("0000"), 0, 2);
  EXPECT_EQ(list.Count(), 0);
  // The four refusals differ in what is cut short: the length field itself, a list length of 5
  // with four bytes behind it, a count of 10 for an array of six bytes, and an extension that
  // announces one byte it does not have. The last fails with the extension error, not the message
  // error.
  EXPECT_TRUE(RaisesQsError([&] { list.Decode(Hex("00"), 0, 1); }, seInvalidMessage));
  EXPECT_TRUE(RaisesQsError([&] { list.Decode(Hex("0005 0017 0000"), 0, 6); }, seInvalidMessage));
  EXPECT_TRUE(RaisesQsError([&] { list.Decode(Hex("0006 0017 0000"), 0, 10); }, seInvalidMessage));
  EXPECT_TRUE(RaisesQsError([&] { list.Decode(Hex("0004 0017 0001"), 0, 6); }, seWrongExtensionData));
  // Known and unknown extensions, two unknown types both kept; a left-over byte is ignored.
  TBytes block = Hex("0013 ff01 0001 00 0017 0000 1234 0001 aa 4321 0000 00");
  // The length 0013 is 19 bytes: four extensions of 5, 4, 5 and 4 bytes, and one spare. A count of
  // exactly 4 also shows that the failed decodes above left nothing behind in the list.
  list.Decode(block, 0, static_cast<int32_t>(block.size()));
  ASSERT_EQ(list.Count(), 4);
  EXPECT_NE(list.FindByClass<TQsTLSRenegotiationInfoExtension>(), nullptr);
  EXPECT_EQ(list.Items(2)->GetType(), 0x1234);
  EXPECT_EQ(list.Items(3)->GetType(), 0x4321);
  // Encoding again reproduces the extensions in their order, unknown ones included. The spare byte
  // is gone, so the length falls from 0013 to 0012.
  EXPECT_EQ(ToHex(list.Encode()), "0012" + ToHex(TBytes(block.begin() + 2, block.end() - 1)));
  // The same kind twice, or the same unknown type twice.
  TQsTLSExtensionList twice;
  TBytes dup = Hex("0008 0017 0000 0017 0000");
  try {
    twice.Decode(dup, 0, 10);
    FAIL();
  } catch (const EQsError& e) {
    EXPECT_EQ(e.ErrorCode(), seExtensionClassDuplicated);
    EXPECT_EQ(e.Message(), u"Extension class is duplicated: TQsTLSExtendedMasterSecretExtension");
  }
  // The first of the two was added before the second was refused, so a failed decode can leave a
  // partly filled list.
  EXPECT_EQ(twice.Count(), 1);
  // Unknown extensions are told apart by type number, not by content: the bodies aa and bb differ
  // and the second is still a duplicate.
  TBytes dupUnknown = Hex("000a 1234 0001 aa 1234 0001 bb");
  TQsTLSExtensionList unknowns;
  EXPECT_TRUE(RaisesQsError([&] { unknowns.Decode(dupUnknown, 0, 12); }, seExtensionClassDuplicated));
}

// Address literals never go out as server names; the extension keeps them
// for the certificate check.
TEST_F(TSSLTypes, ServerNamesLeaveAddressesOut) {
  // For db.test the lengths nest as 7 for the name, 000a with its type and length, 000c with the
  // list length, and 0014 for the block: 4 + 12 bytes, plus 4 for extended_master_secret. When no
  // name is left the whole extension is omitted, not sent empty. Digits inside a name, as in
  // db1.10.test, do not make it an address.
  struct TCase {
    std::vector<String> Names;
    const char* Block;  // the list with extended_master_secret after the server name
  } cases[] = {
      {{u"db.test"}, "0014 0000 000c 000a 00 0007 64622e74657374 0017 0000"},
      {{u"10.0.0.1"}, "0004 0017 0000"},
      {{u"::1"}, "0004 0017 0000"},
      {{u"fe80::1%eth0"}, "0004 0017 0000"},
      {{u"10.0.0.1", u"db.test"}, "0014 0000 000c 000a 00 0007 64622e74657374 0017 0000"},
      {{u"db1.10.test"}, "0018 0000 0010 000e 00 000b 6462312e31302e74657374 0017 0000"},
  };
  for (const TCase& c : cases) {
    TQsTLSExtensionList list;
    list.Add(Made<TQsTLSServerNameExtension>([&](auto& e) { e.HostNames() = c.Names; }));
    list.Add(Made<TQsTLSExtendedMasterSecretExtension>());
    std::string block = c.Block;
    std::erase(block, ' ');
    EXPECT_EQ(ToHex(list.Encode()), block) << StringToUtf8(c.Names[0]);
    // Encoding must not alter the stored names, since the addresses are still needed after the
    // ClientHello has gone out.
    EXPECT_EQ(list.FindByClass<TQsTLSServerNameExtension>()->HostNames(), c.Names);
  }
}

TEST_F(TSSLTypes, ListFindsDerivedClassesAndCopies) {
  TQsTLSExtensionList list;
  list.Add(Made<TQsTLSSignatureAlgorithmsCertExtension>([](auto& e) { e.AddRow(1); }));
  list.Add(TQsTLSSignatureAlgorithmsExtension::CreateDefault());
  // The certificate variant derives from the class searched for and was added first, so it is the
  // one returned. Code that needs the plain extension cannot rely on this lookup when both are in
  // the list.
  EXPECT_EQ(list.FindByClass<TQsTLSSignatureAlgorithmsExtension>()->GetKind(), ekSignatureAlgorithmsCert);
  auto ks = std::make_unique<TQsTLSKeyShareExtension>();
  ks->AddFFDHE(ffdhe2048);
  // Encoding creates the private exponent. Without this step the copy's missing exponent further
  // down would prove nothing.
  ks->Encode();
  list.Add(std::move(ks));
  TQsTLSExtensionList copy;
  copy.Assign(list);
  ASSERT_EQ(copy.Count(), 3);
  EXPECT_EQ(copy.Items(1)->Encode(), list.Items(1)->Encode());
  // The key share copy carries the group, not the key.
  auto* copied = copy.FindByClass<TQsTLSKeyShareExtension>();
  EXPECT_EQ(copied->Groups(0), 26);
  EXPECT_EQ(copied->Exponents(0), nullptr);
  // Assign refuses a source of an unrelated class, here a key share assigned to a signature list.
  EXPECT_TRUE(RaisesQsError([&] { copy.Items(0)->Assign(*list.Items(2)); }, seAssignError));
  EXPECT_EQ(TQsTLSExtensionList::ClassOfType(51)->Name, u"TQsTLSKeyShareExtension");
  EXPECT_EQ(TQsTLSExtensionList::ClassOfType(0x1234), nullptr);
}

// The FFDHE primes against openssl's groups.
TEST_F(TSSLTypes, FFDHEPrimesMatchOpenSsl) {
  const int bits[] = {2048, 3072, 4096, 6144, 8192};
  // The loop index is cast straight to the group, so the enumeration has to start at 0 and rise in
  // the order of the sizes above.
  for (int i = 0; i < 5; ++i) {
    // openssl's -text names the group only; its PEM carries the numbers.
    std::string hex = sectest::Run("openssl genpkey -algorithm DH -pkeyopt group:ffdhe" + std::to_string(bits[i]) +
                                   " 2>/dev/null | python3 -c \"import sys;from cryptography.hazmat.primitives."
                                   "serialization import load_pem_private_key as l;n=l(sys.stdin.buffer.read(),None)"
                                   ".parameters().parameter_numbers();print('%x %d' % (n.p, n.g))\"");
    TQsFFDHEGroup group = static_cast<TQsFFDHEGroup>(i);
    // Python prints the number without leading zeros while ToHex writes whole bytes. They agree
    // because each prime fills its top byte. The trailing 2 is the generator.
    EXPECT_EQ(hex, ToHex(FFDHEPrime(group).GetBytes()) + " 2\n") << bits[i];
    EXPECT_EQ(FFDHEPrime(group).BitCount(), bits[i]);
  }
}

// Our FFDHE share is 2^x mod p with x of (bits / 16) random bytes, checked by
// python; shares outside 1 < Y < p - 1 or of the wrong length are refused.
TEST_F(TSSLTypes, FFDHEKeyShares) {
  TQsTLSKeyShareExtension ks;
  ks.AddFFDHE(ffdhe2048);
  TBytes body = ks.Encode();
  ASSERT_EQ(body.size(), 2u + 4u + 256u);
  // 0104 is the list length, 260 bytes: group 0100, share length 0100 (256) and the share itself.
  EXPECT_EQ(ToHex(TBytes(body.begin(), body.begin() + 6)), "010401000100");
  // For 2048 bits the exponent has 128 random bytes, at most 1024 bits. It can be shorter when the
  // leading bits happen to be zero, so only the upper bound is tested.
  EXPECT_EQ(ks.Exponents(0)->BitCount() <= 1024, true);
  std::string script = "python3 -c \"print('%x' % pow(2, 0x" + ToHex(ks.Exponents(0)->GetBytes()) + ", 0x" +
                       ToHex(FFDHEPrime(ffdhe2048).GetBytes()) + "))\"";
  std::string y = sectest::Run(script);
  // Removes the newline printed by python. The next line adds a zero to an odd number of digits,
  // because Hex needs two digits for each byte.
  y.pop_back();
  EXPECT_EQ(ToHex(ks.PublicValues(0)->GetBytes()), ToHex(Hex(y.size() % 2 ? "0" + y : y)));
  EXPECT_EQ(ks.Encode(), body);  // the same share again

  const TBigInteger& p = FFDHEPrime(ffdhe2048);
  // A server sends one share with no list length in front: group, length, value. GetBytes(length)
  // fills up on the left with zeros, so even the value 2 takes all 256 bytes.
  auto serverShare = [&](const TBigInteger& y, size_t length) {
    TBytes b = {0x01, 0x00, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    TBytes v = y.GetBytes(length);
    b.insert(b.end(), v.begin(), v.end());
    return b;
  };
  TQsTLSKeyShareExtension server;
  TBytes good = serverShare(TBigInteger(2), 256);
  server.Decode(good, 0, static_cast<int32_t>(good.size()));
  EXPECT_EQ(*server.PublicValues(0), TBigInteger(2));
  // The four values sit on and just outside the allowed range. With 0, 1 or p - 1 the shared
  // secret could take only one or two values, whatever the private exponent.
  for (const TBigInteger& bad : {TBigInteger(0), TBigInteger(1), p.Minus(TBigInteger(1)), p}) {
    TBytes share = serverShare(bad, 256);
    EXPECT_TRUE(RaisesQsError([&] { server.Decode(share, 0, static_cast<int32_t>(share.size())); },
                              seWrongExtensionData));
  }
  // The value 2 was accepted above, so it is the length of 255 alone that causes this refusal.
  TBytes shortShare = serverShare(TBigInteger(2), 255);
  EXPECT_TRUE(RaisesQsError([&] { server.Decode(shortShare, 0, static_cast<int32_t>(shortShare.size())); },
                            seWrongExtensionData));
}

TEST_F(TSSLTypes, CurveSharesComeFromTheKeyModule) {
  TQsTLSKeyShareExtension ks;
  ks.AddCurve(secp256r1);
  ks.AddCurve(curve25519);
  TBytes first = ks.Encode();
  // List length, then a four-byte header before each share: 65 bytes for secp256r1 and 32 for
  // curve25519, 107 in all.
  EXPECT_EQ(first.size(), 2u + 4 + 65 + 4 + 32);
  EXPECT_EQ(ks.Encode(), first);
  // Two encodings of two curves made two key pairs, not four. A repeated ClientHello must carry
  // shares whose private keys are still held.
  EXPECT_EQ(curves_.Generated, 2);
  // With no provider installed, a curve share cannot be made and encoding throws. TearDown
  // restores the earlier provider.
  SetKeyShareCurves(nullptr);
  TQsTLSKeyShareExtension other;
  other.AddCurve(secp384r1);
  try {
    other.Encode();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Internal Error");
  }
}

TEST_F(TSSLTypes, RenegotiationCheck) {
  TBytes client = {1, 2, 3}, server = {4, 5, 6};
  // Decodes the bytes into a fresh extension, to stand for what the peer sent. The first byte is
  // the length of the verify data.
  auto received = [](const char* hex) {
    TQsTLSRenegotiationInfoExtension r;
    TBytes b = Hex(hex);
    r.Decode(b, 0, static_cast<int32_t>(b.size()));
    return r;
  };
  TQsTLSRenegotiationInfoExtension own;
  // In a first handshake there is no earlier verify data, so anything but an empty value is
  // refused.
  EXPECT_TRUE(RaisesQsError([&] { own.CheckReceived(received("0201 02")); }, seInvalidMessage));
  // The empty answer is what switches SecureRenegotiation on. It has to precede the renegotiation
  // below, which is denied without it.
  own.CheckReceived(received("00"));
  EXPECT_TRUE(own.SecureRenegotiation());
  own.SetRenegotiating(true);
  own.SetClientVerifyData(client, 0, 3);
  own.SetServerVerifyData(server, 0, 3);
  // Our own message carries the client's three bytes only, although the server's are set too. The
  // answer must carry both, six bytes in this order.
  EXPECT_EQ(ToHex(own.Encode()), "03010203");
  own.CheckReceived(received("06 010203 040506"));
  // One changed byte and a shorter value both count as a mismatch. An empty value during
  // renegotiation is reported as an invalid message instead.
  EXPECT_TRUE(RaisesQsError([&] { own.CheckReceived(received("06 010203 040507")); }, seInvalidRenegotiationInfo));
  EXPECT_TRUE(RaisesQsError([&] { own.CheckReceived(received("04 0102 0405")); }, seInvalidRenegotiationInfo));
  EXPECT_TRUE(RaisesQsError([&] { own.CheckReceived(received("00")); }, seInvalidMessage));
  // This one never saw an empty answer in a first handshake, so even verify data of the right form
  // is denied.
  TQsTLSRenegotiationInfoExtension insecure;
  insecure.SetRenegotiating(true);
  EXPECT_TRUE(RaisesQsError([&] { insecure.CheckReceived(received("06 010203 040506")); }, seRenegotiationDenied));
}

// Our ClientHello's extensions as tshark's TLS dissector reads them.
TEST_F(TSSLTypes, ClientHelloAsTsharkDecodesIt) {
  if (!sectest::HaveTool("tshark") || !sectest::HaveTool("text2pcap")) KVOR_PEER_MISSING() << "no tshark";
  TQsTLSExtensionList list;
  list.Add(Made<TQsTLSServerNameExtension>([](auto& e) { e.HostNames() = {u"sql.example.org"}; }));
  list.Add(TQsTLSSignatureAlgorithmsExtension::CreateDefault());
  list.Add(Made<TQsTLSRenegotiationInfoExtension>());
  list.Add(Made<TQsTLSExtendedMasterSecretExtension>());
  list.Add(Made<TQsTLSSupportedGroupsExtension>([](auto& e) {
    e.AddCurve(curve25519);
    e.AddCurve(secp256r1);
    e.AddFFDHE(ffdhe2048);
  }));
  list.Add(Made<TQsTLSECPointFormatsExtension>([](auto& e) { e.SetFormats({pfUncompressed}); }));
  list.Add(Made<TQsTLSSupportedVersionsExtension>([](auto& e) { e.SetVersions({spTls12, spTls13}); }));
  // Shares are sent for two of the three groups offered; secp256r1 is offered without one.
  list.Add(Made<TQsTLSKeyShareExtension>([](auto& e) {
    e.AddCurve(curve25519);
    e.AddFFDHE(ffdhe2048);
  }));
  list.Add(Made<TQsTLSALPNExtension>([](auto& e) { e.Protocols() = {u"tds/8.0"}; }));
  list.Add(Made<TQsTLSStatusRequestExtension>());
  list.Add(Made<TQsTLSMaxFragmentLengthExtension>([](auto& e) { e.SetMaxFragmentLength(3); }));
  list.Add(Made<TQsTLSPostHandshakeAuthExtension>());
  // ClientHello body: version, random, session id, suites, compression, extensions.
  TBytes body = {3, 3};
  // A fixed filler takes the place of the 32 random bytes, and the zero after it is an empty
  // session id.
  body.insert(body.end(), 32, 0x42);
  body.push_back(0);
  // Four bytes of cipher suites (1301 and C02F), then one compression method, null.
  body.insert(body.end(), {0, 4, 0x13, 0x01, 0xC0, 0x2F, 1, 0});
  // Encode already puts the two-byte total length in front, so the result is appended as it is.
  TBytes extensions = list.Encode();
  body.insert(body.end(), extensions.begin(), extensions.end());
  TQsTLSHandshakeMessage hello(1, body);
  TLayerFixture f(spTls12, 0x0103);
  f.Layer->SendHandshakeMessage(hello);
  TBytes record = f.Output();

  sectest::TempDir dir;
  std::string dump;
  // Writes the hex dump that text2pcap reads: each line starts with a six-digit hex offset,
  // followed by up to 16 bytes separated by spaces.
  for (size_t i = 0; i < record.size(); ++i) {
    if (i % 16 == 0) {
      char offset[32];
      snprintf(offset, sizeof offset, "%s%06zx", i ? "\n" : "", i);
      dump += offset;
    }
    dump += " " + ToHex({record[i]});
  }
  dump += "\n";
  sectest::WriteFile(dir / "hello.txt", TBytes(dump.begin(), dump.end()));
  std::string pcap = (dir / "hello.pcap").string();
  // Wraps the record in a made-up TCP packet. Port 443 is what makes tshark pick its TLS
  // dissector.
  sectest::Run("text2pcap -q -T 50000,443 " + (dir / "hello.txt").string() + " " + pcap);
  std::string out = sectest::Run("tshark -r " + pcap + " -V -o tls.desegment_ssl_records:TRUE 2>&1");
  for (const char* expected : {
           "Handshake Type: Client Hello (1)",
           "Server Name: sql.example.org",
           "Signature Algorithm: ed25519 (0x0807)",
           "Signature Hash Algorithms Length: 30",
           "Type: renegotiation_info (65281)",
           "Type: extended_master_secret (23)",
           "Supported Group: x25519 (0x001d)",
           "Supported Group: ffdhe2048 (0x0100)",
           "EC point format: uncompressed (0)",
           "Supported Version: TLS 1.3 (0x0304)",
           "Supported Version: TLS 1.2 (0x0303)",
           "Group: x25519, Key Exchange length: 32",
           "Group: ffdhe2048, Key Exchange length: 256",
           "ALPN Next Protocol: tds/8.0",
           "Certificate Status Type: OCSP (1)",
           "Maximum Fragment Length: 4096 (4)",
           "Type: post_handshake_auth (49)",
       })
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  // The expected texts can all be present while another part is broken, so the output must also be
  // free of parse errors and of the dissector's own warnings.
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Expert Info"), std::string::npos) << out;
}

}  // namespace
