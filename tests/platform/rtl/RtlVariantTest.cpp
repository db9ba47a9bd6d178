/*
 * Covers Variant from its type codes through conversion, comparison and arrays to references.
 * Values are built by constructors or factory functions, read back with the As methods or
 * VarAsType, and compared with VarCompareValue or ==. A conversion that makes no sense raises a
 * cast error, and one whose value does not fit raises an overflow error. Copies of an array are
 * independent, whereas a reference follows its target.
 */
#include "rtl/RtlVariant.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(RtlVariant, EmptyNullAndEmptyStringStayApart) {
  Variant empty, null = Null(), blank = u"";
  EXPECT_EQ(VarType(empty), varEmpty);
  EXPECT_EQ(VarType(null), varNull);
  EXPECT_EQ(VarType(blank), varUString);
  EXPECT_TRUE(VarIsEmpty(empty) && !VarIsNull(empty) && !VarIsStr(empty));
  EXPECT_TRUE(VarIsNull(null) && !VarIsEmpty(null));
  EXPECT_TRUE(VarIsStr(blank) && !VarIsEmpty(blank) && !VarIsNull(blank));
  // VarToStr turns Null into empty text, while AsString on the same value raises below.
  EXPECT_EQ(VarToStr(null), u"");
  EXPECT_EQ(empty.AsString(), u"");
  // An unassigned variant reads as the zero value of the requested type, unlike Null, which
  // refuses the conversion.
  EXPECT_EQ(empty.AsInteger(), 0);
  EXPECT_FALSE(empty.AsBoolean());
  EXPECT_THROW(null.AsString(), EVariantTypeCastError);
  EXPECT_THROW(null.AsInteger(), EVariantTypeCastError);
  EXPECT_THROW(VarAsType(null, varInteger), EVariantTypeCastError);
  EXPECT_TRUE(null == Null());
  EXPECT_FALSE(null == empty);
  EXPECT_FALSE(null == blank);
  EXPECT_TRUE(empty == blank);  // Unassigned reads as '' against a string
}

TEST(RtlVariant, TypeCodesOfConstructors) {
  // The code follows from the static type of the argument, hence the explicit casts and the u
  // suffix. Array codes combine varArray with the code of the element type.
  const std::pair<Variant, TVarType> cases[] = {
      {Variant(true), varBoolean},           {Variant(int8_t(-1)), varShortInt},
      {Variant(uint8_t(1)), varByte},        {Variant(int16_t(1)), varSmallint},
      {Variant(uint16_t(1)), varWord},       {Variant(1), varInteger},
      {Variant(1u), varLongWord},            {Variant(int64_t(1)), varInt64},
      {Variant(uint64_t(1)), varUInt64},     {Variant(1.5f), varSingle},
      {Variant(1.5), varDouble},             {Variant(Currency::FromInt(1)), varCurrency},
      {Variant::FromDateTime(1), varDate},   {Variant::FromOleStr(u"x"), varOleStr},
      {Variant(AnsiString("x")), varString}, {Variant(StrToBcd(u"1.5")), varFMTBcd},
      {Variant(TSQLTimeStamp{}), varSQLTimeStamp}, {Variant(TSQLTimeStampOffset{}), varSQLTimeStampOffset},
      {Variant::FromError(5), varError},     {BytesToVariant({1, 2}), varArray | varByte},
      {VarArrayOf({1, u"a"}), varArray | varVariant}};
  for (const auto& [v, type] : cases) EXPECT_EQ(VarType(v), type) << StringToUtf8(VarTypeAsText(type));
  EXPECT_EQ(VarTypeAsText(varArray | varByte), u"Array Byte");
  EXPECT_EQ(VarTypeAsText(varUString), u"UnicodeString");
}

TEST(RtlVariant, ConversionsAsTheHostDoesThem) {
  // Booleans are -1 as numbers; floats round half to even; strings parse as numbers.
  EXPECT_EQ(Variant(true).AsInteger(), -1);
  EXPECT_EQ(Variant(true).AsString(), u"True");
  EXPECT_TRUE(Variant(u" true ").AsBoolean());
  EXPECT_FALSE(Variant(u"0").AsBoolean());
  EXPECT_TRUE(Variant(0.5).AsBoolean());
  EXPECT_EQ(Variant(2.5).AsInteger(), 2);
  // Halves go to the even neighbour: 2.5 gives 2 and -3.5 gives -4. Currency holds
  // ten-thousandths, so raw 25000 is 2.5 and gives 2, while raw 35000 is 3.5 and gives 4.
  EXPECT_EQ(Variant(-3.5).AsInt64(), -4);
  EXPECT_EQ(Variant(Currency::FromRaw(25000)).AsInteger(), 2);
  EXPECT_EQ(Variant(Currency::FromRaw(35000)).AsInteger(), 4);
  EXPECT_EQ(Variant(u"1.5").AsInteger(), 2);
  EXPECT_EQ(Variant(u"-12").AsInt64(), -12);
  EXPECT_EQ(Variant(u"1e3").AsDouble(), 1000.0);
  EXPECT_EQ(Variant(1.5f).AsString(), u"1.5");
  // A Single is printed with the digits that single precision needs. Widened to double first, 0.1f
  // would show up as 0.10000000149.
  EXPECT_EQ(Variant(0.1f).AsString(), u"0.1");
  EXPECT_EQ(Variant(0.1).AsString(), u"0.1");
  EXPECT_EQ(Variant(uint64_t(UINT64_MAX)).AsString(), u"18446744073709551615");
  EXPECT_EQ(Variant(u"0.1").AsCurrency().Raw(), 1000);  // text goes to Currency exactly
  EXPECT_EQ(BcdToStr(Variant(u"12345678901234567890.123456789").AsBcd()), u"12345678901234567890.123456789");
  EXPECT_EQ(BcdToStr(Variant(Currency::FromRaw(-5)).AsBcd()), u"-0.0005");
  EXPECT_EQ(Variant(StrToBcd(u"-0.5")).AsString(), u"-0.5");
  // The bytes are decoded by the code page stored with them, here UTF-8, so C3 A9 becomes one
  // character. Going back without naming a code page gives the single byte E9.
  EXPECT_EQ(Variant(AnsiString("caf\xc3\xa9", 65001)).AsString(), u"caf\u00e9");
  EXPECT_EQ(Variant(u"\u00e9").AsAnsiString().Bytes, "\xe9");
  TDateTime dt = EncodeDateTime(2024, 3, 7, 9, 5, 4, 30);
  EXPECT_EQ(Variant::FromDateTime(dt).AsString(), u"2024-03-07 09:05:04");
  EXPECT_EQ(Variant(DateTimeToSQLTimeStamp(dt)).AsDateTime(), dt);
  // A timestamp prints its milliseconds, while the date variant made from the same moment leaves
  // them out.
  EXPECT_EQ(Variant(DateTimeToSQLTimeStamp(dt)).AsString(), u"2024-03-07 09:05:04.030");
  EXPECT_EQ(Variant(u"2024-03-07 09:05:04.030").AsSQLTimeStamp(), DateTimeToSQLTimeStamp(dt));
  // Reading an offset timestamp as a plain one keeps the clock fields and does not shift them by
  // the two hours.
  EXPECT_EQ(Variant(DateTimeToSQLTimeStampOffset(dt, 2, 0)).AsSQLTimeStamp(), DateTimeToSQLTimeStamp(dt));
  EXPECT_EQ(VarType(VarAsType(Variant(u"7"), varByte)), varByte);
  EXPECT_EQ(VarAsType(Variant(7), varOleStr).AsString(), u"7");
  EXPECT_EQ(VarAsType(Variant(2.0), varFMTBcd).AsString(), u"2");
  // Impossible conversions and overflows.
  EXPECT_THROW(Variant(u"abc").AsInteger(), EVariantTypeCastError);
  EXPECT_THROW(Variant(u"abc").AsDateTime(), EVariantTypeCastError);
  EXPECT_THROW(Variant(int64_t(1) << 40).AsInteger(), EVariantOverflowError);
  EXPECT_THROW(Variant(1e300).AsInt64(), EVariantOverflowError);
  // A negative number is refused for an unsigned target, not wrapped around to a huge value.
  EXPECT_THROW(Variant(-1).AsUInt64(), EVariantOverflowError);
  EXPECT_THROW(Variant(1e20).AsCurrency(), EVariantOverflowError);
  EXPECT_THROW(VarAsType(Variant(300), varByte), EVariantOverflowError);
  EXPECT_THROW(Variant::FromError(1).AsInteger(), EVariantTypeCastError);
  EXPECT_THROW(BytesToVariant({1}).AsString(), EVariantTypeCastError);
  EXPECT_EQ(Variant::FromError(0x80020004).ErrorCode(), int32_t(0x80020004));
}

TEST(RtlVariant, Comparison) {
  using R = TVariantRelationship;
  // Signed and unsigned values are compared by their mathematical value. Cast to unsigned, -1
  // would equal UINT64_MAX.
  EXPECT_EQ(VarCompareValue(Variant(uint64_t(UINT64_MAX)), Variant(-1)), R::vrGreaterThan);
  // These neighbours differ by one, but both would round to 2^63 as doubles and look equal, so the
  // comparison has to stay in integers.
  EXPECT_EQ(VarCompareValue(Variant(int64_t(INT64_MAX)), Variant(uint64_t(INT64_MAX) + 1)), R::vrLessThan);
  EXPECT_EQ(VarCompareValue(Variant(u"10"), Variant(9)), R::vrGreaterThan);  // read as a number
  EXPECT_EQ(VarCompareValue(Variant(u"10"), Variant(u"9")), R::vrLessThan);  // ordinal text
  EXPECT_EQ(VarCompareValue(Variant(u"a"), Variant(u"A")), R::vrGreaterThan);
  // vrNotEqual means the two have no order at all, which is also the answer for NaN on the next
  // line.
  EXPECT_EQ(VarCompareValue(Variant(1), Null()), R::vrNotEqual);
  EXPECT_EQ(VarCompareValue(Variant(std::nan("")), Variant(1.0)), R::vrNotEqual);
  // Exact decimals: 0.1 as Currency and as FMTBcd are equal, 2^63 + 1 as BCD is above INT64_MAX.
  EXPECT_TRUE(Variant(Currency::FromRaw(1000)) == Variant(StrToBcd(u"0.1")));
  EXPECT_EQ(VarCompareValue(Variant(StrToBcd(u"9223372036854775808")), Variant(int64_t(INT64_MAX))),
            R::vrGreaterThan);
  // As doubles both texts would give the same number; as BCD they keep their digits and differ.
  EXPECT_FALSE(Variant(StrToBcd(u"0.30000000000000001")) == Variant(StrToBcd(u"0.3")));
  EXPECT_TRUE(Variant(true) == Variant(-1));
  EXPECT_TRUE(Variant(1.5f) == Variant(Currency::FromRaw(15000)));
  // Text set against a number must parse as one, otherwise the comparison raises and does not fall
  // back to comparing text.
  EXPECT_THROW(VarCompareValue(Variant(u"x"), Variant(1)), EVariantTypeCastError);
  EXPECT_THROW(VarCompareValue(BytesToVariant({1}), BytesToVariant({1})), EVariantError);
}

TEST(RtlVariant, ArraysAndReferences) {
  TBytes data = {0, 1, 0xFF, 0x80};
  Variant bytes = BytesToVariant(data);
  EXPECT_EQ(VarArrayDimCount(bytes), 1);
  EXPECT_EQ(VarArrayLowBound(bytes), 0);
  EXPECT_EQ(VarArrayHighBound(bytes), 3);
  EXPECT_EQ(bytes.GetItem(2).AsInteger(), 255);
  EXPECT_EQ(VariantToBytes(bytes), data);
  Variant none = BytesToVariant({});
  EXPECT_EQ(VarType(none), varArray | varByte);
  // An empty array keeps its low bound of 0, so its high bound is one below that.
  EXPECT_EQ(VarArrayHighBound(none), -1);
  EXPECT_TRUE(VariantToBytes(none).empty());
  // Copies are values: writing one leaves the other as it was.
  Variant copy = bytes;
  // VarArrayLock returns a pointer to the elements themselves, and the cast must match the element
  // type. It is paired with VarArrayUnlock once the write is done.
  static_cast<uint8_t*>(VarArrayLock(copy))[0] = 7;
  VarArrayUnlock(copy);
  EXPECT_EQ(VariantToBytes(bytes), data);
  EXPECT_EQ(copy.GetItem(0).AsInteger(), 7);
  EXPECT_THROW(bytes.GetItem(4), EVariantBadIndexError);
  EXPECT_THROW(bytes.PutItem(-1, 1), EVariantBadIndexError);
  // Bytes hold 0 to 255, so 256 overflows although the index is valid.
  EXPECT_THROW(bytes.PutItem(0, 256), EVariantOverflowError);
  EXPECT_THROW(VariantToBytes(Variant(u"ab")), EVariantTypeCastError);
  // VarArrayOf builds an array of Variants, and that is not accepted as bytes even when its items
  // would fit.
  EXPECT_THROW(VariantToBytes(VarArrayOf({1})), EVariantTypeCastError);
  // Other bounds and element types convert what is put into them.
  Variant ints = VarArrayCreate(5, 6, varInteger);
  EXPECT_EQ(VarType(ints.GetItem(5)), varInteger);
  // The value is converted to the element type when stored: the text "42" comes back as the
  // integer 42.
  ints.PutItem(6, u"42");
  EXPECT_EQ(VarType(ints.GetItem(6)), varInteger);
  EXPECT_EQ(ints.GetItem(6).AsInteger(), 42);
  // An integer array refuses the raw pointer that byte and Variant arrays hand out.
  EXPECT_THROW(VarArrayLock(ints), EVariantError);
  // A high bound of -2 lies below even the empty range of 0 to -1.
  EXPECT_THROW(VarArrayCreate(0, -2, varByte), EVariantError);
  EXPECT_THROW(VarArrayCreate(0, 1, 0x99), EVariantError);
  Variant mixed = VarArrayOf({Null(), u"a", BytesToVariant({9})});
  EXPECT_TRUE(mixed.GetItem(0).IsNull());
  EXPECT_EQ(static_cast<Variant*>(VarArrayLock(mixed))[1].AsString(), u"a");
  EXPECT_EQ(VariantToBytes(mixed.GetItem(2)), TBytes{9});
  EXPECT_THROW(Variant(1).LowBound(), EVariantError);
  // A reference reads its target as it is now.
  Variant target = 5;
  // The reference holds the address of target, so target must outlive it. Its own type code stays
  // varByRef | varVariant whatever the target holds, but the checks and conversions look through
  // to the target.
  Variant ref = Variant::ByRef(&target);
  EXPECT_EQ(VarType(ref), varByRef | varVariant);
  target = Null();
  EXPECT_TRUE(VarIsNull(ref));
  target = BytesToVariant(data);
  EXPECT_TRUE(VarIsArray(ref));
  EXPECT_EQ(VariantToBytes(ref), data);
}
