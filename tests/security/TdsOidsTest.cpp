/*
 * Checks the table that links object identifiers to display names, through OIDToName, NameToOID
 * and direct access to OidDescriptions. Names can repeat, so a name lookup settles on one row
 * while an identifier lookup can still reach the others. The identifier lookup depends on sorted
 * rows, which is why the order of the table is tested as well as its content.
 */
#include "security/TdsOids.h"

#include <gtest/gtest.h>

namespace {

TEST(TdsOids, WellKnownBothWays) {
  const std::pair<const char16_t*, const char16_t*> rows[] = {
      {u"2.5.4.3", u"CN"},
      {u"2.5.4.6", u"C"},
      {u"2.5.4.8", u"S"},
      {u"1.2.840.113549.1.9.1", u"E"},
      {u"0.9.2342.19200300.100.1.25", u"DC"},
      {u"2.5.29.15", u"Key Usage"},
      {u"2.5.29.37", u"Enhanced Key Usage"},
      {u"2.5.29.54", u"Inhibit Any Policy"},
      {u"1.3.14.3.2.26", u"sha1"},
      {u"2.16.840.1.101.3.4.2.1", u"sha256"},
      {u"1.2.840.113549.1.1.11", u"sha256RSA"},
      {u"1.2.840.113549.1.1.10", u"RSASSA-PSS"},
      {u"1.2.840.10045.2.1", u"ECC"},
      {u"1.2.840.10045.4.3.2", u"sha256ECDSA"},
      {u"1.2.840.10045.3.1.7", u"ECDSA_P256"},
      {u"1.3.132.0.10", u"secP256k1"},
      {u"1.3.132.0.35", u"ECDSA_P521"},
      {u"2.16.840.1.101.3.4.1.42", u"aes256"},
      {u"1.2.840.113549.1.5.13", u"PKCS5_PBES2"},
      {u"1.3.6.1.5.5.7.3.1", u"Server Authentication"},
  };
  // Only names that lead back to the same identifier fit here, since both directions are compared.
  for (auto [oid, name] : rows) {
    EXPECT_EQ(OIDToName(oid), name) << StringToUtf8(oid);
    EXPECT_EQ(NameToOID(name), oid) << StringToUtf8(name);
  }
}

// Registry arcs beyond the names the library relies on, as dumpasn1's registry names them.
TEST(TdsOids, RegistryArcs) {
  const std::pair<const char16_t*, const char16_t*> rows[] = {
      {u"1.3.6.1.5.5.7.48.1", u"On-line Certificate Status Protocol"},
      {u"1.3.36.3.3.1.2", u"rsaSignatureWithripemd160"},
      {u"2.16.840.1.113730.1.1", u"Netscape Cert Type"},
      {u"1.3.101.111", u"curveX448"},
      {u"0.4.0.1862.1.1", u"etsiQcsCompliance"},
  };
  // Only the identifier-to-name direction is checked for these rows. The order check that follows
  // accepts equal neighbours, so a repeated identifier would pass it.
  for (auto [oid, name] : rows) EXPECT_EQ(OIDToName(oid), name) << StringToUtf8(oid);
  // Every row keeps the character-code order that the lookup relies on.
  for (size_t i = 1; i < OidDescriptions.size(); ++i)
    ASSERT_LE(OidDescriptions[i - 1].OId, OidDescriptions[i].OId) << StringToUtf8(String(OidDescriptions[i].OId));
}

TEST(TdsOids, MissesRepeatsAndCase) {
  EXPECT_EQ(OIDToName(u"1.3.101.112"), u"");  // ed25519 is named elsewhere
  // A prefix of known identifiers is not a match.
  EXPECT_EQ(OIDToName(u"2.5.4"), u"");
  EXPECT_EQ(OIDToName(u""), u"");
  // Names are found regardless of case: the table's CN answers to cn.
  EXPECT_EQ(NameToOID(u"cn"), u"2.5.4.3");
  EXPECT_EQ(NameToOID(u"Basic Constraints"), u"2.5.29.10");  // first of three
  EXPECT_EQ(NameToOID(u"no such name"), u"");
  EXPECT_EQ(OIDToName(u"2.5.29.19"), u"Basic Constraints");
}

}  // namespace
