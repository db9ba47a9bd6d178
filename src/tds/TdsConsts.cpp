#include "tds/TdsConsts.h"

#include <cmath>

#include "tds/TdsTypeRows.h"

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
  row.VariantPropertyBytes = def.VariantBytes;
}

void FillTDSTypeRows(TTDSTypeTable& table) {
  // BINARYTYPE and CHARTYPE carry a one-byte length on the wire, as every classic
  // variable type does.
  static const TTDSTypeRowDef kRows[] = {
      {0x1F, "NULLTYPE", "Null", "", 0, 0, 0, 0, 0, 0},
      {0x22, "IMAGETYPE", "Image", "IMAGE", 3, 134217727, 0, 0, tfBin | tfLong | tfTptr, 0},
      {0x23, "TEXTTYPE", "Text", "TEXT", 3, 134217727, 0, 0, tfColl | tfChar | tfLong | tfTptr, 0},
      {0x25, "VARBINARYTYPE", "VarBinary", "VARBINARY(%s)", 1, 255, 0, 0, tfBin | tfSized, 2},
      {0x26, "INTNTYPE", "", "INT", 1, 0, 0, 0, tfByLen, 0},
      {0x27, "VARCHARTYPE", "VarChar", "VARCHAR(%s)", 1, 255, 0, 0, tfColl | tfChar | tfVar | tfSized, 7},
      {0x2D, "BINARYTYPE", "Binary", "BINARY(%s)", 1, 65536, 0, 0, tfBin | tfFix | tfSized, 2},
      {0x2F, "CHARTYPE", "Char", "CHAR(%s)", 1, 0, 0, 0, tfColl | tfChar | tfFix | tfSized, 7},
      {0x30, "INT1TYPE", "TinyInt", "TINYINT", 0, 1, 3, 0, 0, 0},
      {0x32, "BITTYPE", "Bit", "BIT", 0, 1, 0, 0, 0, 0},
      {0x34, "INT2TYPE", "SmallInt", "SMALLINT", 0, 2, 5, 0, 0, 0},
      {0x38, "INT4TYPE", "Int", "INT", 0, 4, 10, 0, 0, 0},
      {0x3A, "DATETIM4TYPE", "SmallDateTime", "SMALLDATETIME", 0, 4, 16, 0, 0, 0},
      {0x3B, "FLT4TYPE", "Real", "REAL", 0, 4, 24, 0, 0, 0},
      {0x3C, "MONEYTYPE", "Money", "MONEY", 0, 8, 19, 4, 0, 0},
      {0x3D, "DATETIMETYPE", "DateTime", "DATETIME", 0, 8, 23, 3, 0, 0},
      {0x3E, "FLT8TYPE", "Float", "FLOAT", 0, 8, 53, 0, 0, 0},
      {0x68, "BITNTYPE", "Bit", "BIT", 1, 1, 1, 0, tfByLen, 0},
      {0x6A, "DECIMALNTYPE", "Decimal", "DECIMAL(%d,%d)", 1, 17, 38, 38, tfPS, 2},
      {0x6C, "NUMERICNTYPE", "Numeric", "NUMERIC(%d,%d)", 1, 17, 38, 38, tfPS, 2},
      {0x6D, "FLTNTYPE", "Float", "FLOAT", 1, 0, 0, 0, tfByLen, 0},
      {0x6E, "MONEYNTYPE", "Money", "MONEY", 1, 8, 19, 4, tfByLen, 0},
      {0x6F, "DATETIMNTYPE", "DateTime", "DATETIME", 1, 0, 0, 0, tfByLen, 0},
      {0x7A, "MONEY4TYPE", "SmallMoney", "SMALLMONEY", 0, 4, 10, 4, 0, 0},
  };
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

const std::array<uint8_t, 64> TDSMantissaDigits = [] {
  std::array<uint8_t, 64> digits{};
  // floor(n * log10 2) exactly: the largest k with 10^k <= 2^n.
  for (int n = 0; n < 64; ++n) {
    int k = 0;
    for (unsigned __int128 p = 10; p <= (static_cast<unsigned __int128>(1) << n); p *= 10) ++k;
    digits[n] = static_cast<uint8_t>(k < 1 ? 1 : k);
  }
  return digits;
}();

const std::array<String, 8> TDSFractionFormats = {u".%.0d", u".%.1d", u".%.2d", u".%.3d",
                                                  u".%.4d", u".%.5d", u".%.6d", u".%.7d"};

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
