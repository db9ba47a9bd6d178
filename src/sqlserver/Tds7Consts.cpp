/*
 * Builds the lookup tables that describe SQL Server to the rest of the provider. Most are dense
 * arrays indexed directly by the code being looked up, with 0 or a filler text where nothing is
 * defined. The type table, the locale code pages and the language list sit behind functions and
 * are built once, on the first call. The other tables are namespace-scope objects, so static
 * initialisers in other source files should not count on them being filled yet. A locale name
 * becomes a locale id through the language list, and that id can then be turned into a code page.
 */
#include "sqlserver/Tds7Consts.h"

#include <initializer_list>

#include "sqlserver/Tds7TypeFamilies.h"
#include "tds/TdsTypeRows.h"

// The table is built in three steps whose order matters: copy the base table, add or replace rows,
// then attach families to the finished rows. Callers share one read-only instance, and the
// reference stays valid between calls.
const TTDSTypeTable& Tds7TypeTable() {
  static const TTDSTypeTable table = [] {
    // A copy of its own, so the changes below do not reach the table it was taken from.
    TTDSTypeTable t = TDSTypeTable();
    t[TDS_BINARYTYPE].Size = 8000;
    // In these rows tfSized goes together with a "%s" in the declaration, the place for a length
    // or scale: a row with one needs the other. The cast in the UDTTYPE row turns 0xFFFFFFFF into
    // -1.
    static const TTDSTypeRowDef kRows[] = {
        {TDS_GUIDTYPE, "GUIDTYPE", "UniqueIdentifier", "UNIQUEIDENTIFIER", lkByte, 16, 0, 0, tfFix | tfBase, 0},
        {TDS_DATENTYPE, "DATENTYPE", "Date", "DATE", lkByte, 3, 10, 0, tfBase, 0},
        {TDS_TIMENTYPE, "TIMENTYPE", "Time", "TIME(%s)", lkByte, 5, 16, 7, tfSized | tfBase, 1},
        {TDS_DATETIME2NTYPE, "DATETIME2NTYPE", "DateTime2", "DATETIME2(%s)", lkByte, 8, 27, 7, tfSized | tfBase, 1},
        {TDS_DATETIMEOFFSETNTYPE, "DATETIMEOFFSETNTYPE", "DateTimeOffset", "DATETIMEOFFSET(%s)", lkByte, 10, 34, 7,
         tfSized | tfBase, 1},
        {TDS7_SSVARIANTTYPE, "SSVARIANTTYPE", "Sql_Variant", "SQL_VARIANT", lkLong, 8016, 0, 0, tfVariant, 0},
        {TDS7_NTEXTTYPE, "NTEXTTYPE", "NText", "NTEXT", lkLong, 134217727, 0, 0, tfColl | tfNat | tfLong | tfTptr,
         7},
        {TDS_INT8TYPE, "INT8TYPE", "BigInt", "BIGINT", lkFixed, 8, 19, 0, tfBase, 0},
        {TDS7_BIGVARBINTYPE, "BIGVARBINTYPE", "VarBinary", "VARBINARY(%s)", lkUShort, 8000, 0, 0,
         tfBin | tfMax | tfVar | tfSized | tfBase, 2},
        {TDS7_BIGVARCHRTYPE, "BIGVARCHRTYPE", "VarChar", "VARCHAR(%s)", lkUShort, 8000, 0, 0,
         tfColl | tfChar | tfMax | tfVar | tfSized | tfBase, 7},
        {TDS7_BIGBINARYTYPE, "BIGBINARYTYPE", "Binary", "BINARY(%s)", lkUShort, 8000, 0, 0,
         tfBin | tfFix | tfSized | tfBase, 2},
        {TDS7_BIGCHARTYPE, "BIGCHARTYPE", "Char", "CHAR(%s)", lkUShort, 8000, 0, 0,
         tfColl | tfChar | tfFix | tfSized | tfBase, 7},
        {TDS7_NVARCHARTYPE, "NVARCHARTYPE", "NVarChar", "NVARCHAR(%s)", lkUShort, 4000, 0, 0,
         tfColl | tfNat | tfMax | tfVar | tfSized | tfBase, 7},
        {TDS7_NCHARTYPE, "NCHARTYPE", "NChar", "NCHAR(%s)", lkUShort, 8000, 0, 0,
         tfColl | tfNat | tfFix | tfSized | tfBase, 7},
        {TDS7_UDTTYPE, "UDTTYPE", "CLR-UDT", "geometry", lkFixed, static_cast<int32_t>(0xFFFFFFFFu), 0, 0,
         tfBin | tfUdt | tfMax, 0},
        {TDS7_XMLTYPE, "XMLTYPE", "XML", "", lkFixed, 8000, 0, 0, tfNat | tfXml | tfMax, 0},
        {TDS7_TABLETYPE, "TABLETYPE", "TABLE", "", lkLong, 8000, 0, 0, 0, 0},
    };
    for (const TTDSTypeRowDef& def : kRows) TDSTypeRow(t, def);
    // Runs over the whole table, not just kRows, so the rows copied from the base table get their
    // family as well.
    for (size_t type = 0; type < t.size(); ++type) {
      const auto byte = static_cast<uint8_t>(type);
      // A type without a family keeps its row as it was copied or added.
      if (const TTDSTypeFamily* family = Tds7TypeFamilyOf(byte)) {
        // Only the pointer is stored, so the family object must live as long as this table.
        t[type].Family = family;
        // Comes last because ValueForm is handed the row itself, which by now has its final size,
        // flags and family.
        t[type].ValueForm = family->ValueForm(byte, t[type]);
      }
    }
    return t;
  }();
  return table;
}

// Indexed by the sort id itself. For example, id 52 falls in the range 50 to 54 and gives 1252,
// while id 35 is in no range and stays 0.
const std::array<uint16_t, 256> Tds7SortIdCodePages = [] {
  std::array<uint16_t, 256> pages{};
  struct Range {
    int First, Last;
    uint16_t CodePage;
  };
  // The ranges are not sorted by id but do not overlap, so their order has no effect. If two did
  // overlap, the later one would win.
  static const Range kRanges[] = {
      {30, 34, 437},    {40, 44, 850},    {49, 49, 850},    {55, 61, 850},    {50, 54, 1252},   {71, 75, 1252},
      {183, 186, 1252}, {210, 217, 1252}, {80, 98, 1250},   {104, 108, 1251}, {112, 114, 1253}, {120, 122, 1253},
      {124, 124, 1253}, {128, 130, 1254}, {136, 138, 1255}, {144, 146, 1256}, {152, 160, 1257}, {192, 193, 932},
      {200, 200, 932},  {194, 195, 949},  {201, 201, 949},  {196, 197, 950},  {202, 202, 950},  {198, 199, 936},
      {203, 203, 936},  {204, 206, 874},
  };
  // Last is inclusive: {49, 49} fills exactly one entry. The index is unchecked, so an id in
  // kRanges must not exceed 255.
  for (const Range& r : kRanges)
    for (int id = r.First; id <= r.Last; ++id) pages[id] = r.CodePage;
  return pages;
}();

namespace {

// Locale ids by their default ANSI code page, as the Windows national-language data
// has them (primary-language ids included, so a neutral language finds its page).
struct TLcidGroup {
  uint16_t CodePage;
  std::initializer_list<uint16_t> Lcids;
};

// One entry for each 16-bit id, 128 KB in all, which makes a lookup a single index with no search.
const std::array<uint16_t, 65536>& LcidCodePages() {
  // The static is a pointer to a heap array that is never freed, so the table can still be read
  // while other static objects are being destroyed at exit.
  static const auto* table = [] {
    // Each id is listed in full because the page does not always follow from the primary language:
    // 0x0004 gives 936, but 0x0404, with the same low bits, gives 950.
    static const TLcidGroup kGroups[] = {
      {1252, {
                 0x0003, 0x0403, 0x0006, 0x0406, 0x0007, 0x0407, 0x0807, 0x0C07, 0x1007, 0x1407, 0x0009, 0x0409,
                 0x0809, 0x0C09, 0x1009, 0x1409, 0x1809, 0x1C09, 0x2009, 0x2409, 0x2809, 0x2C09, 0x3009, 0x3409,
                 0x4009, 0x4409, 0x4809, 0x000A, 0x040A, 0x080A, 0x0C0A, 0x100A, 0x140A, 0x180A, 0x1C0A, 0x200A,
                 0x240A, 0x280A, 0x2C0A, 0x300A, 0x340A, 0x380A, 0x3C0A, 0x400A, 0x440A, 0x480A, 0x4C0A, 0x500A,
                 0x540A, 0x000B, 0x040B, 0x000C, 0x040C, 0x080C, 0x0C0C, 0x100C, 0x140C, 0x180C, 0x000F, 0x040F,
                 0x0010, 0x0410, 0x0810, 0x0013, 0x0413, 0x0813, 0x0014, 0x0414, 0x0814, 0x7C14, 0x7814, 0x0016,
                 0x0416, 0x0816, 0x0017, 0x0417, 0x001D, 0x041D, 0x081D, 0x0021, 0x0421, 0x002D, 0x042D, 0x002E,
                 0x042E, 0x082E, 0x7C2E, 0x0032, 0x0432, 0x0034, 0x0434, 0x0035, 0x0435, 0x0036, 0x0436, 0x0038,
                 0x0438, 0x003B, 0x043B, 0x083B, 0x0C3B, 0x103B, 0x143B, 0x183B, 0x1C3B, 0x203B, 0x243B, 0x7C3B,
                 0x743B, 0x703B, 0x783B, 0x003C, 0x083C, 0x003E, 0x043E, 0x083E, 0x0041, 0x0441, 0x0052, 0x0452,
                 0x0056, 0x0456, 0x0062, 0x0462, 0x0064, 0x0464, 0x0068, 0x0468, 0x7C68, 0x006A, 0x046A, 0x006B,
                 0x046B, 0x086B, 0x0C6B, 0x006C, 0x046C, 0x006E, 0x046E, 0x006F, 0x046F, 0x0070, 0x0470, 0x007A,
                 0x047A, 0x007C, 0x047C, 0x007E, 0x047E, 0x0081, 0x0481, 0x0082, 0x0482, 0x0083, 0x0483, 0x0084,
                 0x0484, 0x0086, 0x0486, 0x0087, 0x0487, 0x0088, 0x0488, 0x0091, 0x0491, 0x005F, 0x085F, 0x7C5F,
                 0x085D, 0x7C5D,
             }},
      {1251, {
                 0x0002, 0x0402, 0x0019, 0x0419, 0x0819, 0x0022, 0x0422, 0x0023, 0x0423, 0x002F, 0x042F, 0x003F,
                 0x043F, 0x0040, 0x0440, 0x0044, 0x0444, 0x0050, 0x0450, 0x006D, 0x046D, 0x0085, 0x0485, 0x0028,
                 0x0428, 0x7C28, 0x082C, 0x742C, 0x0843, 0x7843, 0x0C1A, 0x1C1A, 0x281A, 0x301A, 0x6C1A, 0x201A,
                 0x641A, 0x7850,
             }},
      {1250, {
                 0x0005, 0x0405, 0x000E, 0x040E, 0x0015, 0x0415, 0x0018, 0x0418, 0x0818, 0x001A, 0x041A, 0x101A,
                 0x001B, 0x041B, 0x001C, 0x041C, 0x0024, 0x0424, 0x081A, 0x181A, 0x241A, 0x2C1A, 0x701A, 0x7C1A,
                 0x141A, 0x681A, 0x781A, 0x0042, 0x0442,
             }},
      {1256, {
                 0x0001, 0x0401, 0x0801, 0x0C01, 0x1001, 0x1401, 0x1801, 0x1C01, 0x2001, 0x2401, 0x2801, 0x2C01,
                 0x3001, 0x3401, 0x3801, 0x3C01, 0x4001, 0x0020, 0x0420, 0x0820, 0x0029, 0x0429, 0x0080, 0x0480,
                 0x008C, 0x048C,
             }},
      {1254, {
                 0x001F, 0x041F, 0x002C, 0x042C, 0x782C, 0x0043, 0x0443, 0x7C43,
             }},
      {1257, {
                 0x0025, 0x0425, 0x0026, 0x0426, 0x0027, 0x0427,
             }},
      {936, {
                 0x0004, 0x0804, 0x1004, 0x7804,
             }},
      {950, {
                 0x0404, 0x0C04, 0x1404, 0x7C04,
             }},
      {932, {
                 0x0011, 0x0411, 0x05FE,
             }},
      {1253, {
                 0x0008, 0x0408,
             }},
      {1255, {
                 0x000D, 0x040D,
             }},
      {949, {
                 0x0012, 0x0412,
             }},
      {874, {
                 0x001E, 0x041E,
             }},
      {1258, {
                 0x002A, 0x042A,
             }},
    };
    // The empty braces zero the array, which is what makes an unlisted id read as 0.
    auto* t = new std::array<uint16_t, 65536>{};
    for (const TLcidGroup& g : kGroups)
      for (uint16_t lcid : g.Lcids) (*t)[lcid] = g.CodePage;
    return t;
  }();
  return *table;
}

}  // namespace

// The mask drops the sort bits above the language id and keeps the index inside the table:
// 0x00010407 becomes 0x0407, which gives 1252.
uint16_t Tds7LcidCodePage(uint32_t lcid) { return LcidCodePages()[lcid & 0xFFFF]; }

// Tds7LcidOfLocaleName searches this list from the front and takes the first match, so a code
// should appear once. Codes must be lower case, since the name is lowered before it is compared.
const std::vector<std::pair<String, int>>& Tds7LanguageLcids() {
  static const std::vector<std::pair<String, int>> list = [] {
    static const std::pair<const char*, int> kCodes[] = {
        {"ar", 1025},   {"bg", 1026},  {"ca", 1027},  {"zh", 1028},  {"cs", 1029},  {"da", 1030},  {"de", 1031},
        {"el", 1032},   {"en", 1033},  {"es", 1034},  {"fi", 1035},  {"fr", 1036},  {"he", 1037},  {"hu", 1038},
        {"is", 1039},   {"it", 1040},  {"ja", 1041},  {"ko", 1042},  {"nl", 1043},  {"nb", 1044},  {"pl", 1045},
        {"pt", 1046},   {"rm", 1047},  {"ro", 1048},  {"ru", 1049},  {"hr", 1050},  {"sk", 1051},  {"sq", 1052},
        {"sv", 1053},   {"th", 1054},  {"tr", 1055},  {"ur", 1056},  {"id", 1057},  {"uk", 1058},  {"be", 1059},
        {"sl", 1060},   {"et", 1061},  {"lv", 1062},  {"lt", 1063},  {"tg", 1064},  {"fa", 1065},  {"vi", 1066},
        {"hy", 1067},   {"az", 1068},  {"eu", 1069},  {"hsb", 1070}, {"mk", 1071},  {"tn", 1074},  {"xh", 1076},
        {"zu", 1077},   {"af", 1078},  {"ka", 1079},  {"fo", 1080},  {"hi", 1081},  {"mt", 1082},  {"se", 1083},
        {"ms", 1086},   {"kk", 1087},  {"ky", 1088},  {"sw", 1089},  {"tk", 1090},  {"uz", 1091},  {"tt", 1092},
        {"bn", 1093},   {"pa", 1094},  {"gu", 1095},  {"or", 1096},  {"ta", 1097},  {"te", 1098},  {"kn", 1099},
        {"ml", 1100},   {"as", 1101},  {"mr", 1102},  {"sa", 1103},  {"mn", 1104},  {"bo", 1105},  {"cy", 1106},
        {"km", 1107},   {"lo", 1108},  {"gl", 1110},  {"kok", 1111}, {"syr", 1114}, {"si", 1115},  {"iu", 1117},
        {"am", 1118},   {"ne", 1121},  {"fy", 1122},  {"ps", 1123},  {"fil", 1124}, {"dv", 1125},  {"ha", 1128},
        {"yo", 1130},   {"quz", 1131}, {"nso", 1132}, {"ba", 1133},  {"lb", 1134},  {"kl", 1135},  {"ig", 1136},
        {"ii", 1144},   {"arn", 1146}, {"moh", 1148}, {"br", 1150},  {"ug", 1152},  {"mi", 1153},  {"oc", 1154},
        {"co", 1155},   {"gsw", 1156}, {"sah", 1157}, {"qut", 1158}, {"rw", 1159},  {"wo", 1160},  {"prs", 1164},
        {"gd", 1169},
    };
    std::vector<std::pair<String, int>> v;
    for (const auto& [code, lcid] : kCodes) v.emplace_back(AsciiToString(code), lcid);
    return v;
  }();
  return list;
}

// For "de_DE.UTF-8" the cut falls at index 2, "de" is looked up and 1031 returned. Without a
// separator the whole name is the language. A hyphen does not separate: "zh-CN" is searched for as
// "zh-cn", is not found and gives 1033.
int Tds7LcidOfLocaleName(const String& name) {
  // The language is the name up to its territory, code set or modifier: matching it
  // whole keeps "kok" (Konkani) from reading as "ko" (Korean).
  size_t end = name.find_first_of(u"_.@");
  String lang = LowerCase(name.substr(0, end));
  if (lang == u"zh") {
    // The territory decides between the simplified and the traditional locales.
    String territory = end != String::npos && name[end] == u'_' ? UpperCase(name.substr(end + 1, 2)) : String();
    // The choice carries through to the code page: 2052 is 0x0804, page 936, whereas 3076, 5124
    // and 1028 are 0x0C04, 0x1404 and 0x0404, all page 950.
    if (territory == u"CN" || territory == u"SG") return 2052;
    if (territory == u"HK") return 3076;
    if (territory == u"MO") return 5124;
    // Reached for a missing territory as well as one not named above, and equal to the "zh" entry
    // of the list.
    return 1028;
  }
  for (const auto& [code, lcid] : Tds7LanguageLcids())
    if (code == lang) return lcid;
  return 1033;
}

// Position carries the meaning: sp_executesql at index 9 is procedure id 10. A name inserted or
// removed in the middle would shift the ids after it.
const std::array<String, 15> Tds7RpcProcNames = {
    u"sp_cursor",      u"sp_cursoropen",  u"sp_cursorprepare", u"sp_cursorexecute", u"sp_cursorprepexec",
    u"sp_cursorunprepare", u"sp_cursorfetch", u"sp_cursoroption", u"sp_cursorclose", u"sp_executesql",
    u"sp_prepare",     u"sp_execute",     u"sp_prepexec",      u"sp_prepexecrpc",   u"sp_unprepare",
};

// The size of 259 comes from the highest index used, 258. The map does no range check of its own,
// so a larger variant type must be ruled out before indexing.
const std::array<uint8_t, 259> Tds7VariantTypeMap = [] {
  // Zeroed first, so a type not assigned below, such as 9, reads as 0.
  std::array<uint8_t, 259> map{};
  map[2] = map[18] = TDS_INT2TYPE;
  map[3] = map[19] = TDS_INT4TYPE;
  map[4] = TDS_FLT4TYPE;
  map[5] = map[6] = TDS_FLT8TYPE;
  map[7] = TDS_DATETIMETYPE;
  map[8] = map[258] = TDS7_NVARCHARTYPE;
  map[11] = TDS_BITTYPE;
  map[16] = map[17] = TDS_INT1TYPE;
  map[20] = map[21] = TDS_INT8TYPE;
  // 256 maps to the single-byte VARCHAR type, unlike 8 and 258, which map to NVARCHAR.
  map[256] = TDS7_BIGVARCHRTYPE;
  return map;
}();

const std::array<String, 17> Tds7CursorStatusTexts = [] {
  std::array<String, 17> t;
  // The fill must precede the assignments, or it would overwrite them. It leaves statuses 3 to 15
  // as "Unknown".
  t.fill(u"Unknown");
  t[0] = u"Procedure executed successfully.";
  t[1] = u"Procedure failed.";
  t[2] =
      u"A fetch in a negative direction caused the cursor position to be set to the beginning of the result set, "
      u"when the fetch would have logically been before the results.";
  t[16] = u"A fast-forward cursor was automatically closed.";
  return t;
}();

// The repeated UNDEFINED_XACT entries hold places 2 to 4, so that BEGIN_XACT stays at request type
// 5.
const std::array<String, 10> Tds7TMRequestNames = {
    u"GET_DTC_ADDRESS", u"PROPAGATE_XACT", u"UNDEFINED_XACT", u"UNDEFINED_XACT", u"UNDEFINED_XACT",
    u"BEGIN_XACT",      u"PROMOTE_XACT",   u"COMMIT_XACT",    u"ROLLBACK_XACT",  u"SAVE_XACT",
};

const String SWindowsAuthenticationNotSupported =
    u"Windows Authentication is not supported under non Windows enviroinment";
