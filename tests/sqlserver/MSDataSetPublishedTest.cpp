// The published faces of the query, the table and the stored procedure: the names,
// defaults and stored flags a form file sees; each dataset with values away from the
// defaults through text and binary forms (the binary one checked with Free Pascal's
// converter); and a query read from its form fetching its rows in blocks at the server.
#include <map>
#include <set>

#include "../platform/rtl/FpcFormOracle.h"
#include "MSDataSetTestUtil.h"
#include "rtl/RtlFiler.h"
#include "sqlserver/MSChangeNotification.h"
#include "sqlserver/Tds7Classes.h"

namespace {

// A published property as a form file sees it: its default (none: always written when
// it has a value) and whether it is written at all.
struct TPublished {
  const char16_t* Name;
  std::optional<int64_t> Default;
  bool Stored;
};

const std::vector<TPublished>& CommonPublished() {
  static const std::vector<TPublished> list = {
      {u"Active", 0, true},         {u"AutoCalcFields", 1, true}, {u"CachedUpdates", 0, true},
      {u"CommandTimeout", 0, true}, {u"Connection", {}, true},    {u"CursorType", 0, true},
      {u"Debug", 0, true},          {u"Encryption", {}, true},    {u"FetchAll", 1, true},
      {u"FetchRows", 25, true},     {u"Filter", {}, true},        {u"FilterOptions", 0, true},
      {u"Filtered", 0, true},       {u"IndexFieldNames", {}, true}, {u"KeyFields", {}, true},
      {u"LockMode", 0, true},       {u"Options", {}, true},       {u"ReadOnly", 0, true},
      {u"RefreshOptions", 0, true}, {u"SmartFetch", {}, true},    {u"UniDirectional", 0, true},
      {u"UpdateObject", {}, true},
  };
  return list;
}

const std::vector<const char16_t*>& CommonEvents() {
  static const std::vector<const char16_t*> list = {
      u"BeforeOpen",    u"AfterOpen",     u"BeforeClose",   u"AfterClose",     u"BeforeInsert",  u"AfterInsert",
      u"BeforeEdit",    u"AfterEdit",     u"BeforePost",    u"AfterPost",      u"BeforeCancel",  u"AfterCancel",
      u"BeforeDelete",  u"AfterDelete",   u"BeforeScroll",  u"AfterScroll",    u"BeforeRefresh", u"AfterRefresh",
      u"OnCalcFields",  u"OnDeleteError", u"OnEditError",   u"OnFilterRecord", u"OnNewRecord",   u"OnPostError",
      u"OnUpdateError", u"OnUpdateRecord"};
  return list;
}

std::vector<TPublished> SQLGroup(bool paramCheckStored) {
  return {{u"SQL", {}, true},         {u"Params", {}, false},      {u"ParamCheck", 1, paramCheckStored},
          {u"SQLInsert", {}, true},   {u"SQLUpdate", {}, true},    {u"SQLDelete", {}, true},
          {u"SQLRefresh", {}, true},  {u"SQLLock", {}, true},      {u"SQLRecCount", {}, true},
          {u"UpdatingTable", {}, true}, {u"ChangeNotification", {}, true}, {u"BeforeExecute", {}, true},
          {u"AfterExecute", {}, true}, {u"BeforeUpdateExecute", {}, true}, {u"AfterUpdateExecute", {}, true}};
}

std::vector<TPublished> MasterGroup() {
  return {{u"MasterSource", {}, true}, {u"MasterFields", {}, true}, {u"DetailFields", {}, true},
          {u"FilterSQL", {}, true},    {u"CheckMode", 1, true},     {u"BeforeFetch", {}, true},
          {u"AfterFetch", {}, true}};
}

std::vector<TPublished> Expected(std::initializer_list<std::vector<TPublished>> groups) {
  std::vector<TPublished> all = CommonPublished();
  for (const char16_t* e : CommonEvents()) all.push_back({e, {}, true});
  for (const auto& g : groups) all.insert(all.end(), g.begin(), g.end());
  return all;
}

// Published elsewhere with classes of their own (the data type map, the field constraints).
bool ComesWithItsOwnClass(const String& name) { return name == u"DataTypeMap" || name == u"Constraints"; }

void RegisterDataSets() {
  for (const TClassInfo* c : {&TMSConnection::StaticClassInfo(), &TMSQuery::StaticClassInfo(),
                              &TMSTable::StaticClassInfo(), &TMSStoredProc::StaticClassInfo(),
                              &TMSUpdateSQL::StaticClassInfo(), &TMSChangeNotification::StaticClassInfo(),
                              &TMSDataSource::StaticClassInfo(), &TMSEncryptor::StaticClassInfo()})
    RegisterClass(*c);
}

// Each dataset publishes exactly its list, with the defaults and stored flags, and a
// new one holds every default (so its form names none of them).
TEST(TMSDataSetPublished, NamesDefaultsAndStoredFlags) {
  struct TCase {
    const TClassInfo* Class;
    std::vector<TPublished> Props;
  } cases[] = {
      {&TMSQuery::StaticClassInfo(), Expected({SQLGroup(true), {{u"Macros", {}, false}}, MasterGroup()})},
      {&TMSTable::StaticClassInfo(), Expected({MasterGroup(), {{u"TableName", {}, true}, {u"OrderFields", {}, true}}})},
      {&TMSStoredProc::StaticClassInfo(), Expected({SQLGroup(false), {{u"StoredProcName", {}, true}}})},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Class->ClassName()));
    std::unique_ptr<TComponent> fresh(c.Class->CreateComponent(nullptr));
    std::set<String> expected, got;
    for (const TPublished& p : c.Props) {
      expected.insert(p.Name);
      SCOPED_TRACE(StringToUtf8(p.Name));
      const TPropInfo* info = c.Class->FindProperty(p.Name);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->Default, p.Default);
      EXPECT_EQ(info->IsStored(fresh.get()), p.Stored);
      if (p.Default) {
        EXPECT_EQ(info->GetOrd(fresh.get()), *p.Default);
      }
    }
    for (const TPropInfo* info : c.Class->Properties())
      if (!ComesWithItsOwnClass(info->Name)) got.insert(info->Name);
    EXPECT_EQ(got, expected);
    // Names are published once.
    std::multiset<String> names;
    for (const TPropInfo* info : c.Class->Properties()) names.insert(info->Name);
    for (const String& n : names) EXPECT_EQ(names.count(n), 1u) << StringToUtf8(n);
  }
}

// The property lines of one object of a text form, by name.
std::map<std::string, const TFormValue*> PropertiesOf(const TFormObject& o) {
  std::map<std::string, const TFormValue*> byName;
  for (const TFormProperty& p : o.Properties) byName[p.Name] = &p.Value;
  return byName;
}

const TFormObject* Child(const TFormObject& root, const std::string& name) {
  for (const auto& c : root.Children)
    if (c->Name == name) return c.get();
  return nullptr;
}

// The handlers a form's events name, as the application registers them.
struct THandlers {
  TMethodTable Table;
  int Calls = 0;
  THandlers() {
    Table.Add(u"DataSetEvent", TDataSetNotifyEvent([this](TDataSet*) { ++Calls; }));
    Table.Add(u"FilterRecord", TMemDataSet::TFilterRecordEvent([this](TDataSet*, bool& accept) {
                ++Calls;
                accept = true;
              }));
    Table.Add(u"UpdateRecord", TCustomYKDataSet::TUpdateRecordEvent([this](TDataSet*, TUpdateKind, TUpdateAction&) {
                ++Calls;
              }));
    Table.Add(u"UpdateError", TCustomYKDataSet::TUpdateErrorEvent(
                                  [this](TDataSet*, EDatabaseError&, TUpdateKind, TUpdateAction&) { ++Calls; }));
    Table.Add(u"BeforeFetch", TCustomYKDataSet::TFetchEvent([this](TCustomYKDataSet*, bool&) { ++Calls; }));
    Table.Add(u"AfterExecute", TCustomYKDataSet::TAfterExecuteEvent([this](TObject*, bool) { ++Calls; }));
    Table.Add(u"UpdateExecute", TCustomMSDataSet::TMSUpdateExecuteEvent(
                                    [this](TCustomMSDataSet*, TStatementTypes, TMSParams&) { ++Calls; }));
  }
};

// Lines every dataset's form may carry, away from the defaults.
const char* const kCommonLines =
    "    Connection = C\n    CachedUpdates = True\n    CommandTimeout = 30\n    CursorType = ctKeyset\n"
    "    Debug = True\n    Encryption.Encryptor = E\n    FetchAll = False\n    FetchRows = 7\n    Filter = 'qty > 1'\n"
    "    FilterOptions = [foCaseInsensitive, foNoPartialCompare]\n    Filtered = True\n"
    "    IndexFieldNames = 'code'\n    KeyFields = 'id'\n    LockMode = lmPessimistic\n    ReadOnly = True\n"
    "    RefreshOptions = [roAfterInsert, roBeforeEdit]\n    UniDirectional = True\n    UpdateObject = U\n"
    "    AutoCalcFields = False\n    BeforeOpen = DataSetEvent\n    AfterRefresh = DataSetEvent\n"
    "    OnFilterRecord = FilterRecord\n    OnUpdateError = UpdateError\n    OnUpdateRecord = UpdateRecord\n";
const char* const kSQLLines =
    "    SQL.Strings = (\n      'SELECT id, code, qty FROM t')\n    SQLInsert.Strings = (\n      'INSERT t VALUES (:id)')\n"
    "    SQLRecCount.Strings = (\n      'SELECT COUNT(*) FROM t')\n    UpdatingTable = 't'\n"
    "    ChangeNotification = N\n    BeforeExecute = DataSetEvent\n    AfterExecute = AfterExecute\n"
    "    BeforeUpdateExecute = UpdateExecute\n";
const char* const kMasterLines =
    "    MasterSource = S\n    MasterFields = 'id'\n    DetailFields = 'master_id'\n    FilterSQL = 'qty > 0'\n"
    "    CheckMode = cmRefresh\n    BeforeFetch = BeforeFetch\n    AfterFetch = DataSetEvent\n";

std::string DataSetForm(const std::string& cls, const std::string& lines) {
  return "object F: TForm\n  object C: TMSConnection\n  end\n  object U: TMSUpdateSQL\n  end\n"
         "  object N: TMSChangeNotification\n  end\n  object E: TMSEncryptor\n  end\n  object M: TMSQuery\n  end\n"
         "  object S: TMSDataSource\n    DataSet = M\n  end\n  object D: " +
         cls + "\n" + lines + "  end\nend\n";
}

// Each dataset read from a form with values away from the defaults writes exactly those
// lines back; through a binary form it comes back the same, and Free Pascal reads that
// binary form as our text.
TEST(TMSDataSetPublished, NonDefaultValuesThroughTextAndBinaryForms) {
  RegisterDataSets();
  const struct TCase {
    const char* Class;
    std::string Lines;
  } cases[] = {
      {"TMSQuery", std::string(kCommonLines) + kSQLLines + "    ParamCheck = False\n" + kMasterLines},
      {"TMSTable", std::string(kCommonLines) + kMasterLines + "    TableName = 'dbo.t'\n    OrderFields = 'id DESC'\n"},
      {"TMSStoredProc", std::string(kCommonLines) + kSQLLines + "    StoredProcName = 'p_get'\n"},
  };
  THandlers handlers;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Class);
    const std::string source = DataSetForm(c.Class, c.Lines);
    TComponent form;
    ReadComponentFromForm(source, &form, &handlers.Table);
    auto* d = dynamic_cast<TCustomMSDataSet*>(form.FindComponent(u"D"));
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->FetchAll());
    EXPECT_EQ(d->FetchRows(), 7);
    EXPECT_EQ(d->UpdateObject(), form.FindComponent(u"U"));
    EXPECT_EQ(static_cast<TMSEncryption&>(d->Encryption()).Encryptor(), form.FindComponent(u"E"));
    ASSERT_TRUE(d->OnUpdateRecord);
    TUpdateAction action = uaFail;
    d->OnUpdateRecord(d, ukModify, action);
    EXPECT_EQ(handlers.Calls, 1);
    handlers.Calls = 0;

    const std::string text = WriteComponentToText(&form);
    TFormFile written = ReadTextForm(text), read = ReadTextForm(source);
    const TFormObject* ours = Child(*written.Root, "D");
    ASSERT_NE(ours, nullptr);
    auto want = PropertiesOf(*Child(*read.Root, "D")), got = PropertiesOf(*ours);
    for (const auto& [name, value] : want) {
      ASSERT_TRUE(got.count(name)) << name << "\n" << text;
      ExpectSameValue(*value, *got[name], name);
    }
    for (const auto& [name, value] : got) EXPECT_TRUE(want.count(name)) << name << " written\n" << text;

    const std::string binary = WriteComponentToBinary(&form);
    TComponent back;
    ReadComponentFromForm(binary, &back, &handlers.Table);
    EXPECT_EQ(WriteComponentToText(&back), text);

    TFpcOracle& fpc = TFpcOracle::Get();
    if (fpc.Ready()) ExpectFpcReadsSame(fpc, binary, text);
  }
  if (!TFpcOracle::Get().Ready()) GTEST_SKIP() << "fpc (Debian fp-compiler) not installed";
}

// Values a dataset refuses are refused from a form too, with the form left unread.
TEST(TMSDataSetPublished, RefusedValuesFromAForm) {
  RegisterDataSets();
  for (const char* bad : {"    FetchRows = 0\n", "    CursorType = ctBaseTable\n", "    CursorType = ctNone\n",
                          "    FilterOptions = [foWhatever]\n", "    Connection = U\n"}) {
    SCOPED_TRACE(bad);
    TComponent form;
    EXPECT_THROW(ReadComponentFromForm(DataSetForm("TMSQuery", bad), &form), Exception);
    EXPECT_EQ(form.FindComponent(u"D"), nullptr);
  }
  // The table takes the base-table cursor.
  TComponent form;
  ReadComponentFromForm(DataSetForm("TMSTable", "    CursorType = ctBaseTable\n"), &form);
  EXPECT_EQ(static_cast<TMSTable*>(form.FindComponent(u"D"))->CursorType(), ctBaseTable);
}

// The query-notification ids the SQL Server record set hands to its command, set before
// the command exists: held (read back as set) and handed over once it is made.
TEST(TMSDataSetPublished, NotificationIdsBeforeTheCommandExists) {
  TTDS7RecordSet rs;
  EXPECT_TRUE(rs.SetProp(TTDS7Command::prNotificationService, Variant(u"service=svc")));
  EXPECT_TRUE(rs.SetProp(TTDS7Command::prNotificationMessage, Variant(u"msg")));
  EXPECT_TRUE(rs.SetProp(TTDS7Command::prNotificationTimeout, Variant(int32_t(60))));
  EXPECT_TRUE(rs.SetProp(prCommandTimeout, Variant(int32_t(9))));
  Variant v;
  ASSERT_TRUE(rs.GetProp(TTDS7Command::prNotificationService, v));
  EXPECT_EQ(v.AsString(), u"service=svc");
  rs.CreateCommand();
  ASSERT_TRUE(rs.GetProp(prCommandTimeout, v));
  EXPECT_EQ(v.AsInteger(), 9);
}

// A query as an application reads it from its form, FetchAll off and three rows a block:
// opening fetches one block, each move past it the next, and AfterFetch hears each.
TEST_F(TMSDataSetServer, QueryFromAFormFetchesInBlocks) {
  c_.ExecSQL(u"IF OBJECT_ID('t_pub') IS NOT NULL DROP TABLE t_pub");
  c_.ExecSQL(u"CREATE TABLE t_pub (id INT PRIMARY KEY)");
  c_.ExecSQL(u"INSERT INTO t_pub VALUES (1), (2), (3), (4), (5), (6), (7), (8)");
  RegisterDataSets();
  THandlers handlers;
  TComponent form;
  ReadComponentFromForm(DataSetForm("TMSQuery",
                                    "    FetchAll = False\n    FetchRows = 3\n    AfterFetch = DataSetEvent\n"
                                    "    SQL.Strings = (\n      'SELECT id FROM t_pub ORDER BY id')\n"),
                        &form, &handlers.Table);
  auto* q = static_cast<TMSQuery*>(form.FindComponent(u"D"));
  q->SetConnection(&c_);
  q->Open();
  EXPECT_EQ(q->RecordCount(), 3);
  EXPECT_EQ(handlers.Calls, 1);
  EXPECT_FALSE(q->Fetched());
  const struct {
    int MoveTo;  // the row to move to
    int Rows;    // the rows held afterwards
  } steps[] = {{3, 3}, {4, 6}, {6, 6}, {7, 8}, {8, 8}};
  for (const auto& s : steps) {
    while (q->FieldByName(u"id")->AsInteger() < s.MoveTo) q->Next();
    EXPECT_EQ(q->RecordCount(), s.Rows) << s.MoveTo;
  }
  q->Next();
  EXPECT_TRUE(q->Eof());
  EXPECT_TRUE(q->Fetched());
  EXPECT_GE(handlers.Calls, 3);
  // The same query with the defaults reads everything at once; the local sort the form
  // names, set while closed, applies at each open.
  TComponent plain;
  ReadComponentFromForm(DataSetForm("TMSQuery", "    IndexFieldNames = 'id:D'\n"
                                                "    SQL.Strings = (\n      'SELECT id FROM t_pub')\n"),
                        &plain);
  auto* all = static_cast<TMSQuery*>(plain.FindComponent(u"D"));
  all->SetConnection(&c_);
  for (int round = 0; round < 2; ++round) {
    all->Open();
    EXPECT_TRUE(all->Fetched());
    EXPECT_EQ(all->RecordCount(), 8);
    EXPECT_EQ(all->FieldByName(u"id")->AsInteger(), 8);
    all->Close();
  }
  all->SetIndexFieldNames(u"nosuch");
  EXPECT_THROW(all->Open(), EDatabaseError);
  EXPECT_FALSE(all->Active());
}

}  // namespace
