// The types of a command's undeclared parameters, asked of the server: through
// sp_describe_undeclared_parameters (TDS 7.4 and Azure SQL Database), else through the
// column descriptions of a SET FMTONLY query over the statement's table.
#include "rtl/RtlException.h"
#include "sqlserver/MSConsts.h"
#include "sqlserver/MSParser.h"
#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7Consts.h"
#include "sqlserver/Tds7TypeFamilies.h"
#include "tds/TdsConsts.h"

namespace {

const char16_t* const SParamsFieldsCount = u"Params.Count %d <> Fields.Count %d";

// Both range tests depend on the enumerator order of the data types. A type listed here keeps its
// Size in DescribeParamsByFmtOnly when the column has no precision, as the column's byte length
// would say nothing useful about it.
bool IsFixedSizeParamType(int t) {
  return (t >= dtInt8 && t <= dtUInt64) || t == dtBoolean || (t >= dtBlob && t <= dtWideMemo) || t == dtXML;
}
// The types that cannot come back as output parameters on servers of major version 8 and older;
// both procedure-based descriptions turn them into input there.
bool IsLargeObject(int t) { return t == dtBlob || t == dtMemo || t == dtWideMemo || t == dtXML; }

}  // namespace

// Scans the tokens, without blanks and comments, up to the first FROM, UPDATE or INSERT INTO and
// returns the name after it. "INSERT INTO dbo.Orders VALUES (?)" gives "dbo.Orders". The result is
// empty when no such keyword occurs or when something other than an identifier follows, such as
// the bracket of a derived table.
String TTDS7Command::StatementTableName(const String& sql) {
  TMSParser parser(sql);
  parser.SetOmitBlank(true);
  parser.SetOmitComment(true);
  String lexem;
  for (int code = parser.GetNext(lexem), previous = 0; code != lcEnd; previous = code, code = parser.GetNext(lexem)) {
    // INTO counts directly after INSERT alone, so "SELECT a INTO t FROM s" passes over t and
    // yields s.
    if (!(code == lxFROM || code == lxUPDATE || (code == lxINTO && previous == lxINSERT))) continue;
    if (parser.GetNext(lexem) != lcIdent) return String();
    String name = lexem;
    // "." joins the parts of the name.
    for (;;) {
      String dot, part;
      if (parser.GetNext(dot) != SymbolCode(u'.')) break;
      if (parser.GetNext(part) != lcIdent) break;
      name += u"." + part;
    }
    return name;
  }
  return String();
}

// Chooses the way to ask. Without a connection or a protocol object it returns silently and the
// parameters keep what they had.
void TTDS7Command::DescribeParams(bool create) {
  if (Params().empty()) return;
  TMSSQLConnection* c = MSConnection();
  const TTDSProtocol* p = GetProtocol();
  if (!c || !p) return;
  if (p->TdsVersion() >= TDS7Version74 || c->IsSQLAzureEdition())
    DescribeUndeclaredParams(create);
  else
    DescribeParamsByFmtOnly();
}

// Runs the procedure through a record set of its own on the same connection, handing it this
// command's text with the question-mark parameters rewritten. With create, each row adds a
// parameter; otherwise the rows fill, in order, the parameters that have no type yet.
void TTDS7Command::DescribeUndeclaredParams(bool create) {
  TTDS7RecordSet rs;
  rs.CreateCommand();
  TTDS7Command& cmd = rs.Command7();
  cmd.SetConnection(GetConnection());
  cmd.SetSQL(u"EXEC sys.sp_describe_undeclared_parameters");
  cmd.FStoredProcName = u"sys.sp_describe_undeclared_parameters";
  cmd.FIsSProc = true;
  cmd.AddParam(u"tsql", pdInput, dtWideString)->SetValue(Variant(Context().RewriteQuestionParams(SQL())));
  rs.SetFetchAllSwitch(true);
  rs.Open();
  const TKXRecordBuffer& data = rs.Data();
  auto value = [&](const uint8_t* rec, const char16_t* name) { return TTDS7RecordSet::FieldByName(data, rec, name); };
  auto integer = [&](const uint8_t* rec, const char16_t* name) {
    return TTDS7RecordSet::IntFieldByName(data, rec, name);
  };
  // A missing connector counts as an old server, so large output parameters become input then too.
  const bool above8 = MSConnection()->Connector() && MSConnection()->Connector()->IsServerVersionAbove8();
  // Index of the next parameter to look at when create is off; those with a known type are passed
  // over. With types int, unknown, unknown, row 0 fills index 1 and row 1 fills index 2. It moves
  // on after each row, so a parameter whose type stays unknown is not filled twice.
  size_t next = 0;
  for (int i = 0; i < data.RecordCount(); ++i) {
    const uint8_t* rec = data.Record(i);
    TKXParam* param;
    if (create) {
      param = AddParam(GetParamNameWODog(VarToStr(value(rec, u"name"))));
    } else {
      while (next < Params().size() && Params()[next]->DataType != dtUnknown) ++next;
      // A row with no untyped parameter left is an error; the parameters filled by earlier rows
      // keep their new types.
      if (next >= Params().size())
        throw Exception(Format(SParamsFieldsCount, {int(Params().size()), data.RecordCount()}));
      param = Params()[next++].get();
    }
    const int tdsType = integer(rec, u"suggested_tds_type_id");
    param->DataType = Tds7DataTypeOf(uint8_t(tdsType));
    // Output is tested first: a row flagged as both input and output becomes pdInputOutput, and
    // one with neither flag pdUnknown.
    param->Direction = integer(rec, u"suggested_is_output") ? pdInputOutput
                       : integer(rec, u"suggested_is_input") ? pdInput
                                                             : pdUnknown;
    param->Scale = integer(rec, u"suggested_scale");
    // In the demoted case Size is left as it was.
    if (IsLargeObject(param->DataType) && IsOutputCapable(*param) && !above8)
      param->Direction = pdInput;
    else
      param->Size = integer(rec, u"suggested_tds_length");
  }
  rs.Close();
}

// Uses the parameter names as column names, so it works when parameters are called after the
// columns they stand for. Parameters id and name on table t give "SELECT id,name FROM t WHERE
// 1=2", and the described columns are matched to the parameters by position.
void TTDS7Command::DescribeParamsByFmtOnly() {
  String names;
  for (const auto& p : Params()) names += (names.empty() ? u"" : u",") + GetParamNameWODog(p->Name);
  const String sql = u"SET FMTONLY ON SELECT " + names + u" FROM " + StatementTableName(SQL()) +
                     u" WHERE 1=2 SET FMTONLY OFF";
  TTDS7Command cmd;
  cmd.SetConnection(GetConnection());
  cmd.SetSQL(sql);
  cmd.FRequestResultSet = true;
  cmd.Execute();
  // Copied before the context's result state is cleared below.
  std::vector<TTDSColumnInfo> columns = cmd.Context().Columns();
  {
    // The rest of the response (no rows) is read away.
    TTDSProtocolGuard guard(cmd.Context().Protocol());
    cmd.Context().SkipResults();
    cmd.Context().ClearResultState();
  }
  // Checked before any parameter is changed; surplus columns are ignored.
  if (columns.size() < Params().size())
    throw Exception(Format(SParamsFieldsCount, {int(Params().size()), int(columns.size())}));
  for (size_t i = 0; i < Params().size(); ++i) {
    TKXParam& param = *Params()[i];
    const TTDSColumnInfo& c = columns[i];
    param.DataType = Tds7DataTypeOf(c.TypeByte);
    // A decimal(10,2) column gives Size 10. Without a precision the column's length is taken,
    // which is in bytes.
    if (c.Precision != 0)
      param.Size = c.Precision;
    else if (!IsFixedSizeParamType(param.DataType))
      param.Size = int(c.Length);
    const TTDSTypeFamily* family = Tds7TypeTable()[c.TypeByte].Family;
    param.Scale = family ? family->DescribedScale(c) : c.Scale;
    // Wide text is described in bytes but sized in characters: nvarchar(50) arrives as 100 and
    // ends as 50. This has to follow the assignment of Size above.
    if (param.DataType == dtWideString || param.DataType == dtExtWideString) param.Size /= 2;
  }
}

// Replaces the parameter list with what the server's catalog says of the procedure in
// FStoredProcName. The name is split and unquoted first, since the catalog procedure takes schema,
// name and number as separate values.
void TTDS7Command::DescribeProcParams(bool useMaster) {
  TMSSQLConnection* c = MSConnection();
  RTL_ASSERT(c != nullptr, u"Tds7Classes");
  String database, schema, name, number;
  MSSQLInfo.SplitObjectName(FStoredProcName, database, schema, name);
  database = MSSQLInfo.UnQuote(database);
  schema = MSSQLInfo.UnQuote(schema);
  name = MSSQLInfo.UnQuote(name);
  ParseProcName(name, number);
  if (database.empty()) database = useMaster ? String(u"master") : c->CurrentDatabase();
  // Temporary procedures live in tempdb, so a leading "#" overrides even a database given in the
  // name.
  if (name.size() > 1 && name[0] == u'#') database = u"tempdb";
  const TTDSProtocol* p = GetProtocol();
  String rpc;
  if (c->IsSQLAzureEdition())
    rpc = u"sys.sp_procedure_params_managed";
  else if (p && p->TdsVersion() < TDS7Version72)
    rpc = MSSQLInfo.Quote(database) + u"..sp_procedure_params_rowset";
  else
    rpc = MSSQLInfo.Quote(database) + u".[sys].[sp_procedure_params_rowset]";

  // Cleared before the query, so a failure below leaves the command with no parameters or with
  // those added so far.
  Params().clear();
  TTDS7RecordSet rs;
  rs.CreateCommand();
  TTDS7Command& cmd = rs.Command7();
  cmd.SetConnection(GetConnection());
  cmd.FDescribeMode = true;
  // The call goes to the catalog procedure; the procedure being described travels in the three
  // fields below, with group number 1 when the name has none.
  cmd.FStoredProcName = rpc;
  cmd.FProcSchema = schema;
  cmd.FProcName = name;
  cmd.FProcNumber = number.empty() ? 1 : int32_t(StrToInt64(number));
  rs.SetFetchAllSwitch(true);
  rs.Open();
  const TKXRecordBuffer& data = rs.Data();
  auto value = [&](const uint8_t* rec, const char16_t* column) { return TTDS7RecordSet::FieldByName(data, rec, column); };
  auto integer = [&](const uint8_t* rec, const char16_t* column) {
    return TTDS7RecordSet::IntFieldByName(data, rec, column);
  };
  auto text = [&](const uint8_t* rec, const char16_t* column) {
    const Variant v = value(rec, column);
    return v.IsNull() ? String() : VarToStr(v);
  };
  const bool above8 = c->Connector() && c->Connector()->IsServerVersionAbove8();
  for (int i = 0; i < data.RecordCount(); ++i) {
    const uint8_t* rec = data.Record(i);
    const int octets = integer(rec, u"CHARACTER_OCTET_LENGTH");
    const String typeName = text(rec, u"TYPE_NAME");
    const int oleDbType = integer(rec, u"DATA_TYPE");
    TOLEDBTypeMapping mapping;
    // nvarchar(4000) has 8000 octets and maps to a long type, nvarchar(3999) with 7998 does not. A
    // length of 0 counts as long too.
    mapping.IsLong = octets > 7998 || octets == 0;
    mapping.FixedLength = !SameText(typeName, u"varbinary");
    mapping.EnableBCD = CalcEnableBCD();
    mapping.EnableFMTBCD = CalcEnableFMTBCD();
    mapping.SensibleBCDMapping = FSensibleBCDMapping;
    mapping.WideStrings = true;
    mapping.WideMemos = c->Options.WideMemos;
    int dataType = dtUnknown;
    if (!ConvertOLEDBTypeToInternalFormat(oleDbType, mapping, dataType))
      DatabaseError(Format(u"Unknown field type \"%s\" (OLE DB code = %Xh)", {typeName, oleDbType}));
    TKXParam* param = AddParam(GetParamNameWODog(text(rec, u"PARAMETER_NAME")),
                               ConvertOLEDBParamTypeToKX(integer(rec, u"PARAMETER_TYPE")), dataType);
    // The default's text is the catalog's PARAMETER_DEFAULT.
    if (integer(rec, u"PARAMETER_HASDEFAULT") != 0) {
      const Variant initial = value(rec, u"PARAMETER_DEFAULT");
      // The default is stored as text whatever the parameter's type; a null default leaves the
      // value unset.
      if (!initial.IsNull()) param->SetValue(Variant(VarToStr(initial)));
    }
    if (IsLargeObject(dataType) && IsOutputCapable(*param) && !above8) param->Direction = pdInput;
    param->Size = integer(rec, u"CHARACTER_MAXIMUM_LENGTH");
  }
  rs.Close();
}
