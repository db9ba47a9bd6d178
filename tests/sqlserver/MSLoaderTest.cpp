// The loader component: column size rules, options reaching the provider loader, and
// loads at the test server from the application's events and from an in-memory
// dataset, with progress, columns described from the table and failed loads undone.
#include <gtest/gtest.h>

#include "MSComponentTestUtil.h"
#include "MSTestServer.h"
#include "Tds7ServerSuite.h"
#include "base/YKMemDataSet.h"
#include "sqlserver/MSLoader.h"
#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7Loader.h"

namespace {

// Exposes the installation of a provider loader.
class TProbeLoader : public TMSLoader {
 public:
  void Install() { SetInternalLoader(GetInternalLoaderClass()()); }
};

Variant Prop(const TKXLoader& loader, int id) {
  Variant v;
  EXPECT_TRUE(loader.GetProp(id, v)) << id;
  return v;
}

}  // namespace

TEST(TMSColumn, SizeFollowsTheFieldType) {
  struct TCase {
    TFieldType type;
    int size;  // set after the type
    TFieldType then;
    int expected;
  } cases[] = {
      {ftInteger, 50, ftInteger, 0},        // a type without size ignores it
      {ftString, 50, ftString, 50},         // the same type again keeps the size
      {ftString, 50, ftWideString, 0},      // another type starts from 0
      {ftString, 0, ftString, 0},           // 0 and negative sizes are ignored
      {ftWideMemo, -3, ftWideMemo, 0},
      {ftUnknown, 12, ftUnknown, 12},
      {ftVarBytes, 8, ftVarBytes, 8},
  };
  TMSLoader loader;
  for (const TCase& k : cases) {
    SCOPED_TRACE(int(k.type));
    TMSColumn column(&loader);
    column.SetFieldType(k.type);
    column.SetSize(k.size);
    column.SetFieldType(k.then);
    EXPECT_EQ(column.Size(), k.expected);
  }
  // A stored size hidden by a type without size is not handed on.
  TMSColumn column(&loader);
  column.SetFieldType(ftString);
  column.SetSize(40);
  column.SetSize(-1);
  EXPECT_EQ(column.Size(), 40);
}

TEST(TMSLoaderOptions, PushedAllAtOnceWhenTheProviderLoaderComesThenOneByOne) {
  TProbeLoader loader;
  TMSLoaderOptions& o = loader.Options();
  EXPECT_TRUE(o.UseBlankValues());
  o.SetRowsPerBatch(250);
  o.SetKilobytesPerBatch(64);
  o.SetLockTable(true);
  loader.SetKeepIdentity(true);
  EXPECT_TRUE(o.KeepIdentity());
  ASSERT_EQ(loader.InternalLoader(), nullptr);
  loader.Install();
  const TKXLoader& p = *loader.InternalLoader();
  EXPECT_EQ(Prop(p, TTDS7Loader::prRowsPerBatch).AsInteger(), 250);
  EXPECT_EQ(Prop(p, TTDS7Loader::prKilobytesPerBatch).AsInteger(), 64);
  EXPECT_TRUE(Prop(p, TTDS7Loader::prLockTable).AsBoolean());
  EXPECT_TRUE(Prop(p, TTDS7Loader::prKeepIdentity).AsBoolean());
  EXPECT_FALSE(Prop(p, TTDS7Loader::prFireTrigger).AsBoolean());
  o.SetFireTrigger(true);
  loader.SetKeepNulls(true);
  o.SetCheckConstraints(true);
  EXPECT_TRUE(Prop(p, TTDS7Loader::prFireTrigger).AsBoolean());
  EXPECT_TRUE(Prop(p, TTDS7Loader::prKeepNulls).AsBoolean());
  EXPECT_TRUE(Prop(p, TTDS7Loader::prCheckConstraints).AsBoolean());

  // Assigning copies every option, the base ones too, and pushes what changed.
  TProbeLoader other;
  other.Install();
  other.Options().SetQuoteNames(true);
  o.SetUseBlankValues(false);
  other.SetOptions(o);
  EXPECT_FALSE(other.Options().QuoteNames());
  EXPECT_FALSE(other.Options().UseBlankValues());
  EXPECT_EQ(other.Options().RowsPerBatch(), 250);
  EXPECT_TRUE(other.KeepIdentity());
  EXPECT_TRUE(other.KeepNulls());
  EXPECT_TRUE(Prop(*other.InternalLoader(), TTDS7Loader::prFireTrigger).AsBoolean());
  EXPECT_EQ(Prop(*other.InternalLoader(), TTDS7Loader::prRowsPerBatch).AsInteger(), 250);
}

TEST(TMSLoader, RefusesWhatCannotLoad) {
  TMSLoader loader;
  EXPECT_THROW(loader.Load(), EDatabaseError);  // no connection
  TMSConnection c;
  loader.SetConnection(&c);
  loader.SetTableName(u"t");
  EXPECT_THROW(loader.Load(), EDatabaseError);  // no event
  EXPECT_THROW(loader.PutColumnData(0, 1, Variant(1)), EDatabaseError);  // outside a load
  EXPECT_THROW(loader.LoadFromDataSet(nullptr), EDatabaseError);
}

// ---------------------------------------------------------------- at the test server

namespace {

class TMSLoaderServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server_.Port(), 0);
    PointAtTestServer(c_, server_.Port());
    c_.Connect();
    loader_.SetConnection(&c_);
  }
  int Scalar(const String& sql) { return c_.ExecSQL(u"SET :Result = (" + sql + u")", {Null()}).AsInteger(); }
  // The row groups of the INSERT statements prepared: batches of one size share one.
  std::vector<int> InsertGroups() const {
    std::vector<int> groups;
    for (const auto& [text, n] : server_.Inserts()) groups.push_back(n);
    return groups;
  }

  TMSTestServer server_;
  TMSConnection c_;
  TMSLoader loader_;
};

}  // namespace

TEST_F(TMSLoaderServer, EventsLoadInBatchesOfTheDefaultSize) {
  c_.ExecSQL(u"CREATE TABLE [load t] (id int IDENTITY(1,1) PRIMARY KEY, a int, s nvarchar(20))");
  loader_.SetTableName(u"[load t]");
  loader_.SetOnPutData([](TMSLoader* sender) {
    for (int r = 1; r <= 2500; ++r) {
      sender->PutColumnData(u"a", r, Variant(r));
      sender->PutColumnData(u"S", r, Variant(u"r" + IntToStr(r)));
    }
  });
  loader_.Load();
  // The columns were described from the table: identity left to the server.
  ASSERT_EQ(loader_.Columns().Count(), 3);
  EXPECT_EQ(loader_.Column(2).Name(), u"s");
  EXPECT_EQ(InsertGroups(), (std::vector<int>{1000, 500}));
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM [load t] WHERE s = 'r' + CAST(a AS varchar(10)) AND id = a"), 2500);
  EXPECT_EQ(Scalar(u"SELECT @@TRANCOUNT"), 0);
  EXPECT_FALSE(c_.InTransaction());
}

TEST_F(TMSLoaderServer, ColumnsDescribedFromTheTable) {
  c_.ExecSQL(u"CREATE TABLE d (n nvarchar(30), v varchar(10), m decimal(10,2), i int, b varbinary(16))");
  loader_.SetTableName(u"d");
  loader_.CreateColumns();
  struct TWant {
    const char16_t* name;
    TFieldType type;
    int size;  // -1: as the provider's field description has it
    bool wide;
  } want[] = {{u"n", ftWideString, 30, true}, {u"v", ftString, -1, false}, {u"m", ftFloat, 0, false},
              {u"i", ftInteger, 0, false},    {u"b", ftVarBytes, 16, false}};
  ASSERT_EQ(loader_.Columns().Count(), 5);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(loader_.Column(i).Name(), want[i].name);
    EXPECT_EQ(loader_.Column(i).FieldType(), want[i].type);
    if (want[i].size >= 0) {
      EXPECT_EQ(loader_.Column(i).Size(), want[i].size);
    }
    EXPECT_EQ(loader_.Column(i).IsWide(), want[i].wide);
  }
  EXPECT_EQ(loader_.Column(2).Scale(), 2);
}

TEST_F(TMSLoaderServer, ColumnByColumnWithKeptIdentityAndBlankValues) {
  c_.ExecSQL(u"CREATE TABLE t (id int IDENTITY(1,1), s nvarchar(20))");
  loader_.SetTableName(u"t");
  loader_.SetKeepIdentity(true);
  loader_.Options().SetUseBlankValues(false);
  std::vector<int> rows;
  loader_.SetOnGetColumnData([&rows](TMSLoader*, TMSColumn* column, int row, Variant& value, bool& eof) {
    eof = row > 4;
    if (column->Name() == u"id") {
      rows.push_back(row);
      value = Variant(row * 10);
    } else {
      value = Variant(row % 2 ? String(u"x") : String());
    }
  });
  loader_.Load();
  EXPECT_EQ(rows, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM t"), 4);
  EXPECT_EQ(Scalar(u"SELECT SUM(id) FROM t"), 100);
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM t WHERE s IS NULL"), 2);  // blank text loaded as NULL
}

TEST_F(TMSLoaderServer, FromAnInMemoryDataSetWithProgress) {
  c_.ExecSQL(u"CREATE TABLE m (id int, name nvarchar(40), extra int)");
  TMemDataSet data;
  data.FieldDefs().Add(u"ID", ftInteger);
  data.FieldDefs().Add(u"name", ftWideString, 40);
  data.FieldDefs().Add(u"unrelated", ftInteger);
  data.Open();
  for (int i = 1; i <= 250; ++i) {
    data.Append();
    data.FieldByName(u"id")->SetAsInteger(i);
    data.FieldByName(u"name")->SetAsString(u"n\u00e9 " + IntToStr(i));
    data.Post();
  }
  data.SetRecNo(17);
  loader_.SetTableName(u"m");
  loader_.Options().SetRowsPerBatch(100);
  std::vector<int> progress;
  loader_.OnProgress = [&progress](TObject*, int percent) { progress.push_back(percent); };
  loader_.LoadFromDataSet(&data);
  EXPECT_EQ(InsertGroups(), (std::vector<int>{100, 50}));
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM m WHERE name = N'n\u00e9 ' + CAST(id AS nvarchar(10)) AND extra IS NULL"),
            250);
  EXPECT_EQ(Scalar(u"SELECT SUM(id) FROM m"), 250 * 251 / 2);
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(data.RecNo(), 17);
}

// A load describes its table once and sends what array DML sends for the same rows: the
// bytes of the whole load (describe, transaction, batches) within a small factor of one
// ExecuteBatch of the rows.
TEST_F(TMSLoaderServer, DescribesOnceAndSendsNoMoreThanArrayDml) {
  constexpr int rows = 2000;
  const String columns = u"(id INT, name NVARCHAR(50), amount FLOAT, created DATETIME2)";
  c_.ExecSQL(u"CREATE TABLE by_dml " + columns + u"; CREATE TABLE by_loader " + columns);
  const auto row = [](int i) {
    return std::vector<Variant>{Variant(i), Variant(u"name " + IntToStr(i)), Variant(i * 0.25),
                                Variant::FromDateTime(36526.0 + i / 86400.0)};
  };
  TMSSQLConnection direct;
  ConnectTestLogin(direct, server_.Port());
  TTDS7Command ins;
  ins.SetConnection(&direct);
  ins.SetSQL(u"INSERT INTO by_dml (id, name, amount, created) VALUES (:id, :name, :amount, :created)");
  const int types[] = {dtInt32, dtWideString, dtFloat, dtDateTime};
  for (int k = 0; k < 4; ++k) {
    ins.Params()[size_t(k)]->DataType = types[k];
    ins.Params()[size_t(k)]->SetValueCount(rows);
  }
  for (int i = 0; i < rows; ++i)
    for (int k = 0; k < 4; ++k) ins.Params()[size_t(k)]->SetItemValue(i, row(i)[size_t(k)]);
  uintmax_t before = server_.ReceivedBytes();
  ins.ExecuteBatch(rows, 0);
  const uintmax_t dml = server_.ReceivedBytes() - before;
  direct.Disconnect();

  const auto describes = [this] {
    static const std::string text = [] {
      std::string t;
      for (char ch : std::string("select top 0 * from by_loader")) t += ch, t += '\0';
      return t;
    }();
    int n = 0;
    for (const TMSTestServer::TMessage& m : server_.Received())
      n += std::string(m.Payload.begin(), m.Payload.end()).find(text) != std::string::npos;
    return n;
  };
  loader_.SetTableName(u"by_loader");
  loader_.SetOnPutData([&row](TMSLoader* l) {
    for (int i = 0; i < rows; ++i)
      for (int k = 0; k < 4; ++k) l->PutColumnData(k, i + 1, row(i)[size_t(k)]);
  });
  before = server_.ReceivedBytes();
  loader_.Load();
  const uintmax_t load = server_.ReceivedBytes() - before;
  EXPECT_EQ(describes(), 1);
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM by_loader l JOIN by_dml d ON d.id = l.id AND d.name = l.name AND "
                   u"d.amount = l.amount AND d.created = l.created"),
            rows);
  EXPECT_LE(double(load), 1.2 * double(dml)) << load << " bytes against " << dml;

  loader_.Load();  // the columns are known now: the next load describes the table for itself
  EXPECT_EQ(describes(), 2);
}

// A load the server refuses, or one the application breaks off, leaves nothing open:
// the rows of earlier batches are rolled back, no transaction stays on the connection,
// and the next load runs cleanly.
TEST_F(TMSLoaderServer, FailedLoadLeavesNothingOpen) {
  c_.ExecSQL(u"CREATE TABLE f (id int IDENTITY(1,1), a int NOT NULL)");
  loader_.SetTableName(u"f");
  loader_.SetKeepIdentity(true);
  loader_.Options().SetRowsPerBatch(2);
  struct TCase {
    const char* what;
    std::function<void(TMSLoader*)> put;
  } cases[] = {
      {"server error", [](TMSLoader* l) {
         for (int r = 1; r <= 5; ++r) {
           l->PutColumnData(0, r, Variant(r));
           l->PutColumnData(1, r, r == 4 ? Null() : Variant(r));
         }
       }},
      {"application error", [](TMSLoader* l) {
         for (int r = 1; r <= 5; ++r) {
           l->PutColumnData(0, r, Variant(r));
           l->PutColumnData(1, r, Variant(r));
         }
         throw Exception(u"stop");
       }},
      {"row out of order", [](TMSLoader* l) {
         l->PutColumnData(0, 1, Variant(1));
         l->PutColumnData(0, 3, Variant(3));
       }},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    loader_.SetOnPutData(k.put);
    EXPECT_THROW(loader_.Load(), Exception);
    EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM f"), 0);
    EXPECT_EQ(Scalar(u"SELECT @@TRANCOUNT"), 0);
    EXPECT_EQ(loader_.InternalLoader(), nullptr);
  }
  loader_.SetOnPutData([](TMSLoader* l) {
    for (int r = 1; r <= 3; ++r) {
      l->PutColumnData(0, r, Variant(r));
      l->PutColumnData(1, r, Variant(r));
    }
  });
  loader_.Load();  // IDENTITY_INSERT was switched off again: it can go on once more
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM f"), 3);
  const std::vector<String> batches = server_.Batches();
  EXPECT_EQ(std::count(batches.begin(), batches.end(), String(u"SET IDENTITY_INSERT f ON")),
            std::count(batches.begin(), batches.end(), String(u"SET IDENTITY_INSERT f OFF")));
}
