// The SQL Server dataset options as one table: every row's default, its closed-only
// rule, where its change goes and whether AssignTo copies it; the options through text
// and binary form files (the binary one checked with Free Pascal's converter); and a
// query whose options change what the application sees.
#include <set>

#include "../platform/rtl/FpcFormOracle.h"
#include "MSDataSetTestUtil.h"
#include "rtl/RtlFiler.h"
#include "sqlserver/Tds7Classes.h"

namespace {

// A query that takes the record set the test hands it.
struct TProbeQuery : TMSQuery {
  using TMSQuery::TMSQuery;
  using TCustomMSDataSet::SetIRecordSet;
};

struct TRecordingRecordSet : TTDS7RecordSet {
  std::vector<std::pair<int, Variant>> Pushes;
  bool SetProp(int prop, const Variant& value) override {
    Pushes.emplace_back(prop, value);
    return TTDS7RecordSet::SetProp(prop, value);
  }
};

bool IsBoolean(const TYKDataSetOption& row) { return row.Prop.Enum == &BooleanInfo(); }
int64_t Ord(const TYKDataSetOption& row, const Variant& v) { return IsBoolean(row) ? v.AsBoolean() : v.AsInteger(); }
int64_t Value(const TMSDataSetOptions& o, const TYKDataSetOption& row) { return Ord(row, OptionValue(o, row)); }

Variant DefaultValue(const TYKDataSetOption& row) {
  return IsBoolean(row) ? Variant(*row.Prop.Default != 0) : Variant(int32_t(*row.Prop.Default));
}

// A value other than the row's default, of its type.
Variant OtherValue(const TYKDataSetOption& row) {
  const int64_t d = *row.Prop.Default;
  if (IsBoolean(row)) return Variant(d == 0);
  if (row.Prop.Enum) return Variant(int32_t((d + 1) % row.Prop.Enum->Count()));
  return Variant(int32_t(d + 7));
}

// What the dataset service holds for a service row's id.
int64_t ServiceValue(TCustomMSDataSet& q, int id) {
  const TCustomMSSQLGenerator& g = q.MSService().MSGenerator();
  switch (id) {
    case prQueryIdentity: return g.FQueryIdentity;
    case prCheckRowVersion: return g.FCheckRowVersion;
    case prLastIdentityValueFunction: return g.FLastIdentityValueFunction;
    default: ADD_FAILURE() << "no service value for id " << id; return -1;
  }
}

// The last value a record set received under id; none: -1.
int64_t LastPush(const TRecordingRecordSet& rs, const TYKDataSetOption& row) {
  int64_t v = -1;
  for (const auto& [id, value] : rs.Pushes)
    if (id == row.Id) v = Ord(row, value);
  return v;
}

TEST(TMSDataSetOptionTable, EveryRowDefaultPushAndAssignment) {
  std::set<String> names;
  std::set<int> ids;
  for (const TYKDataSetOption* row : TMSDataSetOptions::AllOptionRows()) {
    SCOPED_TRACE(StringToUtf8(row->Prop.Name));
    EXPECT_TRUE(names.insert(UpperCase(row->Prop.Name)).second);
    if (row->Id != 0) {
      EXPECT_TRUE(ids.insert(row->Id).second);
    }
    EXPECT_EQ(row->Id != 0, row->Target == otRecordSet || row->Target == otCommand || row->Target == otService);
    ASSERT_TRUE(row->Prop.Default.has_value());

    TProbeQuery q;
    auto owned = std::make_unique<TRecordingRecordSet>();
    TRecordingRecordSet& rs = *owned;
    q.SetIRecordSet(std::move(owned));
    // The published property is the row's; a new dataset holds its default.
    const TPropInfo* published = q.Options().ClassInfo()->FindProperty(row->Prop.Name);
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(published->Default, row->Prop.Default);
    EXPECT_EQ(Value(q.Options(), *row), *row->Prop.Default);

    const Variant value = OtherValue(*row);
    rs.Pushes.clear();
    SetOptionValue(q.Options(), *row, value);
    EXPECT_EQ(Value(q.Options(), *row), Ord(*row, value));
    switch (row->Target) {
      case otRecordSet: EXPECT_EQ(LastPush(rs, *row), Ord(*row, value)); break;
      case otCommand: {
        Variant held;
        ASSERT_TRUE(rs.GetCommand()->GetProp(row->Id, held));
        EXPECT_EQ(Ord(*row, held), Ord(*row, value));
        break;
      }
      case otService: EXPECT_EQ(ServiceValue(q, row->Id), Ord(*row, value)); break;
      default: EXPECT_TRUE(rs.Pushes.empty());
    }
    // A new record set receives the record-set and command rows.
    TRecordingRecordSet fresh;
    fresh.CreateCommand();
    q.Options().PushToRecordSet(fresh);
    if (row->Target == otRecordSet) {
      EXPECT_EQ(LastPush(fresh, *row), Ord(*row, value));
    }
    if (row->Target == otCommand) {
      Variant held;
      ASSERT_TRUE(fresh.GetCommand()->GetProp(row->Id, held));
      EXPECT_EQ(Ord(*row, held), Ord(*row, value));
    }
    // What the TDS record set only accepts, it accepts.
    if (row->AcceptedOnly) {
      TTDS7RecordSet plain;
      EXPECT_TRUE(plain.SetProp(row->Id, value));
    }

    TMSQuery copy;
    copy.Options().Assign(&q.Options());
    EXPECT_EQ(Value(copy.Options(), *row), row->Assigned ? Ord(*row, value) : *row->Prop.Default);
  }
  // The options the TDS record set accepts and drops are marked so.
  for (int id : {propUniqueRecords, propHideSystemUniqueFields, propDisableMultipleResults}) {
    ASSERT_NE(TMSDataSetOptions::FindOption(id), nullptr);
    EXPECT_TRUE(TMSDataSetOptions::FindOption(id)->AcceptedOnly);
  }
}

// What the Object Inspector and form files see of the options: every published option with
// its default, and whether it is stored.
TEST(TMSDataSetOptionTable, PublishedOptionsAndDefaults) {
  String listed;
  for (const TPropInfo* p : TMSDataSetOptions::StaticClassInfo().Properties()) {
    const String value = p->Enum ? p->Enum->ValueName(*p->Default) : IntToStr(int(*p->Default));
    listed += p->Name + u"=" + value + (p->Stored && !p->Stored(nullptr) ? u" (not stored)" : u"") + u"\n";
  }
  EXPECT_EQ(StringToUtf8(listed),
            "SetFieldsReadOnly=True\nLongStrings=True\nRequiredFields=False\nStrictUpdate=True\nNumberRange=False\n"
            "ReturnParams=False\nTrimFixedChar=True\nTrimVarChar=False\nSetEmptyStrToNull=False\n"
            "QueryRecCount=False\nAutoPrepare=False\nRemoveOnRefresh=True\nFlatBuffers=False\nQuoteNames=False\n"
            "DetailDelay=0\nCompressBlobMode=cbNone\nFieldOrigins=foNone\nLocalMasterDetail=False\n"
            "CacheCalcFields=False\nDefaultValues=False\nUpdateBatchSize=1\nUpdateAllFields=False\n"
            "EnableBCD=False\nPrepareUpdateSQL=False\nMasterFieldsNullable=False\nInsertAllSetFields=False\n"
            "FullRefresh=False\nUniqueRecords=True\nHideSystemUniqueFields=True\nDisableMultipleResults=False\n"
            "CursorUpdate=True\nDescribeParams=False\nNonBlocking=False\nQueryIdentity=True\n"
            "LastIdentityValueFunction=vfScopeIdentity\nCheckRowVersion=False\nDMLRefresh=False\n"
            "AutoRefresh=False\nAutoRefreshInterval=60\nReflectChangeNotify=False\n"
            "AllFieldsEditable=False (not stored)\n");
}

// Only the rows that say so refuse a change while the dataset is open, with the
// dataset's own message, and keep their value.
TEST_F(TMSDataSetServer, ClosedOnlyRowsRefuseAnOpenDataset) {
  TMSQuery q;
  Bind(q, u"SELECT 1 AS a");
  q.Open();
  int refused = 0;
  for (const TYKDataSetOption* row : TMSDataSetOptions::AllOptionRows()) {
    SCOPED_TRACE(StringToUtf8(row->Prop.Name));
    const int64_t before = Value(q.Options(), *row);
    if (!row->NeedsInactive) {
      SetOptionValue(q.Options(), *row, OtherValue(*row));
      EXPECT_NE(Value(q.Options(), *row), before);
      SetOptionValue(q.Options(), *row, DefaultValue(*row));
      continue;
    }
    ++refused;
    try {
      SetOptionValue(q.Options(), *row, OtherValue(*row));
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Cannot perform this operation on an open dataset");
    }
    EXPECT_EQ(Value(q.Options(), *row), before);
  }
  EXPECT_TRUE(refused > 0);
  EXPECT_TRUE(q.Active());
  EXPECT_EQ(q.FieldByName(u"a")->AsInteger(), 1);
}

void RegisterQueries() {
  RegisterClass(TMSQuery::StaticClassInfo());
  RegisterClass(TMSConnection::StaticClassInfo());
}

// A query whose options differ from the defaults, one of each type.
void SetNonDefaultOptions(TMSQuery& q) {
  q.Options().SetQueryRecCount(true);
  q.Options().SetTrimFixedChar(false);
  q.Options().SetSetFieldsReadOnly(false);
  q.Options().SetUniqueRecords(false);
  q.Options().SetLastIdentityValueFunction(vfIdentity);
  q.Options().SetFieldOrigins(2);
  q.Options().SetAutoRefreshInterval(5);
  q.Options().SetUpdateBatchSize(10);
  q.Options().SetNonBlocking(true);
}

// Through a text form and a binary one the options come back as they were; the text
// names exactly the options away from their defaults; Free Pascal reads the binary
// form as the same objects and values as our text.
TEST(TMSDataSetOptionsForms, NonDefaultOptionsThroughTextAndBinaryForms) {
  RegisterQueries();
  TComponent form;
  form.SetName(u"Form1");
  auto* q = new TMSQuery(&form);
  q->SetName(u"Q");
  SetNonDefaultOptions(*q);
  const std::string text = WriteComponentToText(&form);
  for (const char* line : {"Options.QueryRecCount = True", "Options.TrimFixedChar = False",
                           "Options.SetFieldsReadOnly = False", "Options.UniqueRecords = False",
                           "Options.LastIdentityValueFunction = vfIdentity", "Options.FieldOrigins = foTableAndField",
                           "Options.AutoRefreshInterval = 5", "Options.UpdateBatchSize = 10",
                           "Options.NonBlocking = True"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(text.find("AllFieldsEditable"), std::string::npos) << text;
  size_t optionLines = 0;
  for (size_t at = text.find("Options."); at != std::string::npos; at = text.find("Options.", at + 1)) ++optionLines;
  EXPECT_EQ(optionLines, 9u) << text;
  const std::string binary = WriteComponentToBinary(&form);

  for (const std::string* stream : {&text, &binary}) {
    TComponent back;
    ReadComponentFromForm(*stream, &back);
    auto* r = dynamic_cast<TMSQuery*>(back.FindComponent(u"Q"));
    ASSERT_NE(r, nullptr);
    for (const TYKDataSetOption* row : TMSDataSetOptions::AllOptionRows())
      EXPECT_EQ(Value(r->Options(), *row), Value(q->Options(), *row)) << StringToUtf8(row->Prop.Name);
  }

  TFpcOracle& fpc = TFpcOracle::Get();
  if (!fpc.Ready()) GTEST_SKIP() << "fpc (Debian fp-compiler) not installed";
  ExpectFpcReadsSame(fpc, binary, text);
}

// The query a form holds, with the given option lines, on connection c.
std::unique_ptr<TComponent> ReadQueryForm(const std::string& optionLines, TMSConnection& c) {
  RegisterQueries();
  auto form = std::make_unique<TComponent>();
  ReadComponentFromForm("object F: TForm\n  object Q: TMSQuery\n" + optionLines +
                            "    SQL.Strings = (\n      'SELECT id, code, qty FROM t_opts ORDER BY id')\n  end\nend\n",
                        form.get());
  auto* q = dynamic_cast<TMSQuery*>(form->FindComponent(u"Q"));
  EXPECT_NE(q, nullptr);
  if (!q) return form;
  q->SetConnection(&c);
  q->SetFetchAll(false);
  q->SetFetchRows(2);
  return form;
}

// One query at the test server, as an application reads it from its form: its options
// decide how fixed-width text reads, which fields must be filled and how rows are counted.
TEST_F(TMSDataSetServer, OptionsFromTheFormChangeWhatTheApplicationSees) {
  c_.ExecSQL(u"IF OBJECT_ID('t_opts') IS NOT NULL DROP TABLE t_opts");
  c_.ExecSQL(u"CREATE TABLE t_opts (id INT PRIMARY KEY, code CHAR(6), qty INT NOT NULL)");
  c_.ExecSQL(u"INSERT INTO t_opts VALUES (1, 'c1', 1), (2, 'c2', 2), (3, 'c3', 3), (4, 'c4', 4), (5, 'c5', 5)");
  struct TCase {
    const char* Lines;
    const char16_t* Code;  // the first row's fixed-width text
    bool QtyRequired;      // the NOT NULL column
    int Count;             // RecordCount after opening (two rows fetched)
  };
  const TCase cases[] = {
      {"", u"c1", false, 2},
      {"    Options.TrimFixedChar = False\n    Options.RequiredFields = True\n    Options.QueryRecCount = True\n",
       u"c1    ", true, 5},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Lines);
    std::unique_ptr<TComponent> form = ReadQueryForm(k.Lines, c_);
    auto* q = static_cast<TMSQuery*>(form->FindComponent(u"Q"));
    q->Open();
    EXPECT_EQ(q->FieldByName(u"code")->AsString(), k.Code);
    EXPECT_EQ(q->FieldByName(u"qty")->Required(), k.QtyRequired);
    EXPECT_FALSE(q->FieldByName(u"code")->Required());
    EXPECT_EQ(q->RecordCount(), k.Count);
    // Editing a table column reaches the server either way.
    q->Edit();
    q->FieldByName(u"qty")->SetAsInteger(40);
    q->Post();
    EXPECT_EQ(Scalar(u"SELECT qty FROM t_opts WHERE id = 1").AsInteger(), 40);
    // A required field left empty is refused before anything is sent.
    if (k.QtyRequired) {
      q->Append();
      q->FieldByName(u"id")->SetAsInteger(9);
      EXPECT_THROW(q->Post(), Exception);
      q->Cancel();
      EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM t_opts").AsInteger(), 5);
    }
    q->Close();
  }
}

}  // namespace
