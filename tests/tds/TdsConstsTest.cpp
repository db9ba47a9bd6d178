/*
 * Pins single entries of the shared TDS lookup tables, so that a shifted or mistyped row shows up
 * here; the tests only read the tables and can run in any order.
 */
#include "tds/TdsConsts.h"

#include <cmath>

#include <gtest/gtest.h>

TEST(TdsConsts, UnlistedRowIsEmpty) {
  // 0xE7 is NVARCHAR in TDS 7, yet its row is empty here too.
  for (int b : {0x00, 0x20, 0x24, 0x7F, 0xE7, 0xFF}) {
    const TTDSTypeInfo& row = TDSTypeTable()[b];
    EXPECT_TRUE(row.TypeName.empty()) << b;
    EXPECT_EQ(row.LengthKind, 0);
    EXPECT_EQ(row.Size, 0);
    EXPECT_FALSE(row.HasCollation || row.Binary || row.ResolvedByLength || row.FixedLength);
  }
}

TEST(TdsConsts, RowsOfTheClassicTypes) {
  const TTDSTypeTable& t = TDSTypeTable();
  EXPECT_EQ(t[0x26].TypeName, u"INTNTYPE");
  EXPECT_TRUE(t[0x26].DisplayName.empty());
  // INTN covers several integer sizes, so the type byte alone can't name the column's type.
  EXPECT_TRUE(t[0x26].ResolvedByLength);
  EXPECT_EQ(t[0x6A].Declaration, u"DECIMAL(%d,%d)");
  EXPECT_TRUE(t[0x6A].PrecisionScale);
  EXPECT_EQ(t[0x6A].VariantPropertyBytes, 2);
  EXPECT_TRUE(t[0x23].LongData && t[0x23].TextPointer && t[0x23].HasCollation && t[0x23].AnsiText);
  EXPECT_EQ(t[0x23].LengthKind, 3);
  // Precision counts mantissa bits here: 24 bits give 7 decimal digits, 53 give 15.
  EXPECT_EQ(t[0x3B].Precision, 24);
  EXPECT_EQ(t[0x3E].Precision, 53);
  EXPECT_EQ(t[0x7A].Scale, 4);
  // The classic VARBINARY is not flagged variable length; VARCHAR is.
  EXPECT_FALSE(t[0x25].VariableLength);
  EXPECT_TRUE(t[0x27].VariableLength);
  // BINARY and CHAR carry one-byte lengths on the wire, like every classic variable type.
  EXPECT_EQ(t[0x2D].LengthKind, 1);
  EXPECT_EQ(t[0x2F].LengthKind, 1);
  EXPECT_TRUE(t[0x2D].FixedLength && t[0x2F].FixedLength);
}

TEST(TdsConsts, MantissaDigitsMatchLog10) {
  EXPECT_EQ(TDSMantissaDigits[0], 1);
  EXPECT_EQ(TDSMantissaDigits[6], 1);
  EXPECT_EQ(TDSMantissaDigits[7], 2);
  EXPECT_EQ(TDSMantissaDigits[24], 7);
  EXPECT_EQ(TDSMantissaDigits[53], 15);
  EXPECT_EQ(TDSMantissaDigits[63], 18);
  // At least one digit: 3 bits give 0.90, raised to 1.
  for (int n = 1; n < 64; ++n)
    EXPECT_EQ(TDSMantissaDigits[n], std::max(1, static_cast<int>(std::floor(n * std::log10(2.0) + 1e-12)))) << n;
}

TEST(TdsConsts, NumericAndNameTables) {
  // The multiplier brings a fraction to seven digits: at scale 3, 123 * 10000 = 1230000.
  for (int s = 0; s < 8; ++s) EXPECT_EQ(TDSScaleMultipliers[s] * TDSPowersOfTen[s], 10000000) << s;
  EXPECT_EQ(TDSPowersOfTen[8], 100000000);
  // The index is the ENVCHANGE type minus one, so routing, type 20, is at 19.
  EXPECT_EQ(TDSEnvChangeNames[0], u"TDS_ENV_DATABASE");
  EXPECT_EQ(TDSEnvChangeNames[2], u"TDS_ENV_CHARSET ");
  EXPECT_TRUE(TDSEnvChangeNames[5].empty() && TDSEnvChangeNames[13].empty());
  EXPECT_EQ(TDSEnvChangeNames[19], u"TDS_ENV_ROUTING_INFO");
  EXPECT_EQ(TDSFractionFormats[3], u".%.3d");
}
