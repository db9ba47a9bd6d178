/*
 * Unpacks a compact list of classic type definitions into full descriptions indexed by type byte,
 * and holds the engine's conversion tables and message texts. FillTDSTypeRows blanks a whole table
 * and hands each definition to TDSTypeRow, which spreads out the flag bits and derives from them
 * how values are read. TDSTypeTable does this once for the engine's own copy; another table can
 * start from the same rows and add to them. TDSResolveByLength serves the nullable types, whose
 * width is known only with a length.
 */
#include "tds/TdsConsts.h"

#include <cmath>
#include <initializer_list>

#include "tds/TdsTypeRows.h"

// Replaces the whole slot of def.Byte, so a later definition of the same byte wins and nothing is
// merged. Family isn't part of a definition and ends up null; a table that needs one must set it
// after this call.
void TDSTypeRow(TTDSTypeTable& table, const TTDSTypeRowDef& def) {
  TTDSTypeInfo& row = table[def.Byte];
  row = TTDSTypeInfo{};
  row.TypeName = AsciiToString(def.TypeName);
  row.DisplayName = AsciiToString(def.DisplayName);
  row.Declaration = AsciiToString(def.Declaration);
  row.LengthKind = def.LengthKind;
  row.Size = def.Size;
  row.Precision = def.Precision;
  row.Scale = def.Scale;
  auto has = [&](uint32_t flag) { return (def.Flags & flag) != 0; };
  row.HasCollation = has(tfColl);
  row.AnsiText = has(tfChar);
  row.NationalText = has(tfNat);
  row.Binary = has(tfBin);
  row.UserDefined = has(tfUdt);
  row.Xml = has(tfXml);
  row.MayBeMax = has(tfMax);
  row.LongData = has(tfLong);
  row.TextPointer = has(tfTptr);
  row.PrecisionScale = has(tfPS);
  row.ResolvedByLength = has(tfByLen);
  row.VariableLength = has(tfVar);
  row.FixedLength = has(tfFix);
  row.IsVariant = has(tfVariant);
  row.SizedDeclaration = has(tfSized);
  row.VariantBase = has(tfBase);
  row.VariantPropertyBytes = def.VariantBytes;
  // What the row's flags say of how its values are read; a provider's family may say more.
  const bool large = row.TextPointer || row.IsVariant || (row.MayBeMax && (row.UserDefined || row.Xml));
  // The first match wins. Large text and bytes are never read in place, while a row that is merely
  // (MAX)-capable gets an OrMax form, since there the column's own length decides in
  // TDSInPlaceForm. TEXT carries tfChar and tfTptr and becomes vfLargeAnsiText; VARCHAR has no
  // tfMax here and becomes vfAnsiText.
  if (row.IsVariant)
    row.ValueForm = vfVariant;
  else if (row.NationalText)
    row.ValueForm = large ? vfLargeNationalText : row.MayBeMax ? vfNationalTextOrMax : vfNationalText;
  else if (row.AnsiText)
    row.ValueForm = large ? vfLargeAnsiText : row.MayBeMax ? vfAnsiTextOrMax : vfAnsiText;
  else if (row.PrecisionScale)
    row.ValueForm = vfDecimal;
  else
    row.ValueForm = large ? vfLargeBytes : row.MayBeMax ? vfBytesOrMax : vfBytes;
}

void FillTDSTypeRows(TTDSTypeTable& table) {
  // BINARYTYPE and CHARTYPE carry a one-byte length on the wire, as every classic
  // variable type does.
  static const TTDSTypeRowDef kRows[] = {
      {TDS_NULLTYPE, "NULLTYPE", "Null", "", lkFixed, 0, 0, 0, 0, 0},
      {TDS_IMAGETYPE, "IMAGETYPE", "Image", "IMAGE", lkLong, 134217727, 0, 0, tfBin | tfLong | tfTptr, 0},
      {TDS_TEXTTYPE, "TEXTTYPE", "Text", "TEXT", lkLong, 134217727, 0, 0, tfColl | tfChar | tfLong | tfTptr, 0},
      {TDS_VARBINARYTYPE, "VARBINARYTYPE", "VarBinary", "VARBINARY(%s)", lkByte, 255, 0, 0, tfBin | tfSized, 2},
      {TDS_INTNTYPE, "INTNTYPE", "", "INT", lkByte, 0, 0, 0, tfByLen | tfBase, 0},
      {TDS_VARCHARTYPE, "VARCHARTYPE", "VarChar", "VARCHAR(%s)", lkByte, 255, 0, 0,
       tfColl | tfChar | tfVar | tfSized, 7},
      {TDS_BINARYTYPE, "BINARYTYPE", "Binary", "BINARY(%s)", lkByte, 65536, 0, 0, tfBin | tfFix | tfSized | tfBase, 2},
      {TDS_CHARTYPE, "CHARTYPE", "Char", "CHAR(%s)", lkByte, 0, 0, 0, tfColl | tfChar | tfFix | tfSized, 7},
      {TDS_INT1TYPE, "INT1TYPE", "TinyInt", "TINYINT", lkFixed, 1, 3, 0, tfBase, 0},
      {TDS_BITTYPE, "BITTYPE", "Bit", "BIT", lkFixed, 1, 0, 0, tfBase, 0},
      {TDS_INT2TYPE, "INT2TYPE", "SmallInt", "SMALLINT", lkFixed, 2, 5, 0, tfBase, 0},
      {TDS_INT4TYPE, "INT4TYPE", "Int", "INT", lkFixed, 4, 10, 0, tfBase, 0},
      {TDS_DATETIM4TYPE, "DATETIM4TYPE", "SmallDateTime", "SMALLDATETIME", lkFixed, 4, 16, 0, tfBase, 0},
      {TDS_FLT4TYPE, "FLT4TYPE", "Real", "REAL", lkFixed, 4, 24, 0, tfBase, 0},
      {TDS_MONEYTYPE, "MONEYTYPE", "Money", "MONEY", lkFixed, 8, 19, 4, tfBase, 0},
      {TDS_DATETIMETYPE, "DATETIMETYPE", "DateTime", "DATETIME", lkFixed, 8, 23, 3, tfBase, 0},
      {TDS_FLT8TYPE, "FLT8TYPE", "Float", "FLOAT", lkFixed, 8, 53, 0, tfBase, 0},
      {TDS_BITNTYPE, "BITNTYPE", "Bit", "BIT", lkByte, 1, 1, 0, tfByLen | tfBase, 0},
      {TDS_DECIMALNTYPE, "DECIMALNTYPE", "Decimal", "DECIMAL(%d,%d)", lkByte, 17, 38, 38, tfPS | tfBase, 2},
      {TDS_NUMERICNTYPE, "NUMERICNTYPE", "Numeric", "NUMERIC(%d,%d)", lkByte, 17, 38, 38, tfPS | tfBase, 2},
      {TDS_FLTNTYPE, "FLTNTYPE", "Float", "FLOAT", lkByte, 0, 0, 0, tfByLen | tfBase, 0},
      {TDS_MONEYNTYPE, "MONEYNTYPE", "Money", "MONEY", lkByte, 8, 19, 4, tfByLen | tfBase, 0},
      {TDS_DATETIMNTYPE, "DATETIMNTYPE", "DateTime", "DATETIME", lkByte, 0, 0, 0, tfByLen | tfBase, 0},
      {TDS_MONEY4TYPE, "MONEY4TYPE", "SmallMoney", "SMALLMONEY", lkFixed, 4, 10, 4, tfBase, 0},
  };
  // Bytes without a definition must read as blank rows. This also wipes whatever the caller had in
  // the table, so extra rows go in after the call.
  for (TTDSTypeInfo& row : table) row = TTDSTypeInfo{};
  for (const TTDSTypeRowDef& def : kRows) TDSTypeRow(table, def);
}

const TTDSTypeTable& TDSTypeTable() {
  static const TTDSTypeTable table = [] {
    TTDSTypeTable t;
    FillTDSTypeRows(t);
    return t;
  }();
  return table;
}

// Gives 0 both for a type outside the switch and for a width the type doesn't have: INTN of length
// 4 is TDS_INT4TYPE, of length 3 it is 0. Only BITN maps length 0, to TDS_NULLTYPE. TDS_INT8TYPE
// has no classic row, so its slot stays blank until a table defines it.
uint8_t TDSResolveByLength(uint8_t type, int64_t length) {
  struct TWidth {
    int64_t Length;
    uint8_t Fixed;
  };
  // Compares the full 64-bit length; cut to a byte first, 260 would pass for 4.
  auto pick = [length](std::initializer_list<TWidth> widths) -> uint8_t {
    for (const TWidth& w : widths)
      if (w.Length == length) return w.Fixed;
    return 0;
  };
  switch (type) {
    case TDS_INTNTYPE: return pick({{1, TDS_INT1TYPE}, {2, TDS_INT2TYPE}, {4, TDS_INT4TYPE}, {8, TDS_INT8TYPE}});
    case TDS_BITNTYPE: return pick({{0, TDS_NULLTYPE}, {1, TDS_BITTYPE}});
    case TDS_FLTNTYPE: return pick({{4, TDS_FLT4TYPE}, {8, TDS_FLT8TYPE}});
    case TDS_MONEYNTYPE: return pick({{4, TDS_MONEY4TYPE}, {8, TDS_MONEYTYPE}});
    case TDS_DATETIMNTYPE: return pick({{4, TDS_DATETIM4TYPE}, {8, TDS_DATETIMETYPE}});
    default: return 0;
  }
}

const std::array<uint8_t, 64> TDSMantissaDigits = [] {
  std::array<uint8_t, 64> digits{};
  // floor(n * log10 2) exactly: the largest k with 10^k <= 2^n.
  for (int n = 0; n < 64; ++n) {
    int k = 0;
    // For n = 24, 10^7 is within 16777216 and 10^8 is not, which gives 7; n = 53 gives 15. At n =
    // 63 the loop ends by comparing 10^19 with 2^63, both past the range of int64_t, hence the
    // wider type.
    for (unsigned __int128 p = 10; p <= (static_cast<unsigned __int128>(1) << n); p *= 10) ++k;
    // 2^0 to 2^3 lie below ten and count no digit; they are raised to 1.
    digits[n] = static_cast<uint8_t>(k < 1 ? 1 : k);
  }
  return digits;
}();

// The index is the number of fraction digits. The precision pads with leading zeros, which keeps
// the place value: 45 through entry 4 gives .0045, not .45.
const std::array<String, 8> TDSFractionFormats = {u".%.0d", u".%.1d", u".%.2d", u".%.3d",
                                                  u".%.4d", u".%.5d", u".%.6d", u".%.7d"};

// The empty strings hold places: without them the later names would shift, and type 20 would no
// longer be at index 19.
const std::array<String, 20> TDSEnvChangeNames = {
    u"TDS_ENV_DATABASE",
    u"TDS_ENV_LANG",
    u"TDS_ENV_CHARSET ",
    u"TDS_ENV_PACKSIZE",
    u"TDS_ENV_LCID",
    u"",
    u"TDS_ENV_SQLCOLLATION",
    u"TDS_ENV_BEGINTRANS",
    u"TDS_ENV_COMMITTRANS",
    u"TDS_ENV_ROLLBACKTRANS ",
    u"TDS_ENV_ENLIST_DTC_TRANSACTION",
    u"TDS_ENV_DEFECT_TRANSACTION",
    u"TDS_ENV_REAL_TIME_LOG_SHIPPING ",
    u"",
    u"TDS_ENV_PROMOTE_TRANSACTION",
    u"TDS_ENV_TRANSACTION_MANAGER_ADDRESS",
    u"TDS_ENV_TRANSACTION_ENDED",
    u"TDS_ENV_RESETCONNECTION_ACK ",
    u"TDS_ENV_INSTANCE",
    u"TDS_ENV_ROUTING_INFO",
};

const String SObjectWasOpen =
    u"Object was open.\r\nCannot execute command in current transaction context until previous opened DataSet is "
    u"fetched to end";
const String SCannotCreateNewConnectionInTransaction =
    u"Cannot create new connection because in manual or distributed transaction mode";
const String SConnectionIsBusy = u"Connection is busy with results for another command";
const String SQueryTimeoutExpired = u"Query timeout expired";
const String SCancelNotAcknowledged = u"Query timeout expired; the server did not acknowledge the cancel";
const String SLoginTimeoutExpired = u"Login timeout expired";
const String SOperationCancelled = u"Operation cancelled";
const String SFieldIndexError = u"Field index out of range";
