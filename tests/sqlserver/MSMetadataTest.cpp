// The metadata component: restriction properties as lines of Restrictions, object
// types as metadata kinds, and catalog data read at the test server through the
// dataset interface.
#include <gtest/gtest.h>

#include <functional>

#include "MSComponentTestUtil.h"
#include "MSTestServer.h"
#include "sqlserver/MSMetadata.h"

// The table pairs each object type with the kind string it stands for and has to be extended by
// hand, since nothing here walks the enumeration. The same component takes the types in turn, so
// each change has to replace the kind of the one before.
TEST(TMSMetadata, ObjectTypesNameTheirKinds) {
  const std::pair<TMSObjectType, const char16_t*> kinds[] = {
      {otDatabases, u"databases"},     {otTables, u"tables"},           {otTableConstraints, u"constraints"},
      {otColumns, u"columns"},         {otIndexes, u"indexes"},         {otIndexColumns, u"indexcolumns"},
      {otStoredProcs, u"procedures"},  {otStoredProcParams, u"procedureparameters"}};
  TMSMetadata m;
  EXPECT_EQ(m.ObjectType(), otDatabases);
  EXPECT_EQ(m.MetaDataKind(), u"databases");
  for (const auto& [type, kind] : kinds) {
    m.SetObjectType(type);
    EXPECT_EQ(m.ObjectType(), type);
    EXPECT_EQ(m.MetaDataKind(), kind);
  }
  // The cast produces a value that none of the types above has. The setter stops it with an
  // assertion instead of storing a type without a kind.
  EXPECT_THROW(m.SetObjectType(TMSObjectType(8)), EAssertionFailed);
}

TEST(TMSMetadata, RestrictionPropertiesAreLinesOfRestrictions) {
  TMSMetadata m;
  m.SetDatabaseName(u"db");
  m.SetSchemaName(u"s");
  m.SetTableName(u"o'brien");
  m.SetAssemblyID(42);
  // The text is compared whole, so the order counts: names stand in the order they were first set,
  // and a database or schema name writes its TABLE_ line before its PROCEDURE_ line.
  EXPECT_EQ(m.Restrictions().Text(),
            u"TABLE_CATALOG=db\nPROCEDURE_CATALOG=db\nTABLE_SCHEMA=s\nPROCEDURE_SCHEMA=s\n"
            u"TABLE_NAME=o'brien\nASSEMBLY_ID=42\n");
  EXPECT_EQ(m.DatabaseName(), u"db");
  EXPECT_EQ(m.TableName(), u"o'brien");
  EXPECT_EQ(m.AssemblyID(), 42);
  // An empty value removes the name itself; a line "TABLE_CATALOG=" left behind would still be
  // found by IndexOfName.
  m.SetDatabaseName(String());  // both lines go
  EXPECT_EQ(m.Restrictions().IndexOfName(u"TABLE_CATALOG"), -1);
  EXPECT_EQ(m.Restrictions().IndexOfName(u"PROCEDURE_CATALOG"), -1);

  // The other direction: lines assigned as a whole are read back through the properties.
  TStringList lines;
  lines.Add(u"ASSEMBLY_ID=12x");
  lines.Add(u"REFERENCED_ASSEMBLY_ID=-7");
  lines.Add(u"PROCEDURE_SCHEMA=p");
  m.SetRestrictions(lines);
  EXPECT_EQ(m.AssemblyID(), 0);  // not a number
  EXPECT_EQ(m.ReferencedAssemblyID(), -7);
  // With no TABLE_SCHEMA line present, the name comes from the PROCEDURE_SCHEMA line alone.
  EXPECT_EQ(m.SchemaName(), u"p");
  // Assigning replaces the lines: the TABLE_NAME set above is gone.
  EXPECT_EQ(m.TableName(), u"");
}

TEST(TMSMetadata, OpeningNeedsAConnection) {
  TMSMetadata m;
  EXPECT_THROW(m.Open(), EDatabaseError);
  EXPECT_FALSE(m.Active());
}

// ---------------------------------------------------------------- at the test server

namespace {

// The connection is pointed at the server but not opened, so a test that needs it open calls
// Connect itself.
class TMSMetadataServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server_.Port(), 0);
    PointAtTestServer(c_, server_.Port());
    m_.SetConnection(&c_);
  }
  // The values of the fields of every record, walked with First/Next.
  std::vector<std::vector<String>> Rows(std::initializer_list<const char16_t*> fields) {
    std::vector<std::vector<String>> rows;
    // The walk moves the component's own cursor and leaves it at the end, so a test that reads a
    // field afterwards has to position it again.
    for (m_.First(); !m_.Eof(); m_.Next()) {
      rows.emplace_back();
      for (const char16_t* f : fields) rows.back().push_back(m_.FieldByName(f)->AsString());
    }
    return rows;
  }
  using TRows = std::vector<std::vector<String>>;

  // Members are destroyed in reverse order: the metadata component goes first, then its
  // connection, and the server they talk to last.
  TMSTestServer server_;
  TMSConnection c_;
  TMSMetadata m_;
};

}  // namespace

// The rows stay readable after the connection has closed again, and moving among them needs no
// server.
TEST_F(TMSMetadataServer, DatabasesOpenWithAClosedConnection) {
  m_.Open();
  EXPECT_FALSE(c_.Connected());  // connected for the request only
  EXPECT_EQ(Rows({u"DATABASE_NAME"}), (TRows{{u"master"}, {u"testdb"}}));
  EXPECT_EQ(m_.RecordCount(), 2);
  m_.Last();
  EXPECT_EQ(m_.FieldByName(u"DATABASE_NAME")->AsString(), u"testdb");
  m_.Prior();
  // Record numbers start at 1: Prior from the second and last record leads to the first.
  EXPECT_EQ(m_.RecNo(), 1);
  EXPECT_THROW(m_.Edit(), EDatabaseError);  // read-only
  EXPECT_THROW(m_.Append(), EDatabaseError);
}

TEST_F(TMSMetadataServer, TablesAndColumnsUnderRestrictions) {
  c_.Connect();
  // The apostrophe in the first name shows whether values are quoted on their way into the catalog
  // statement.
  c_.ExecSQL(u"CREATE TABLE [o'brien] (id int NOT NULL, name nvarchar(30)); CREATE TABLE u (a int)");
  m_.SetObjectType(otTables);
  TStringList types;
  types.Add(u"TABLE_TYPE=TABLE");
  m_.SetRestrictions(types);
  m_.Open();
  EXPECT_EQ(Rows({u"TABLE_NAME", u"TABLE_TYPE"}), (TRows{{u"o'brien", u"TABLE"}, {u"u", u"TABLE"}}));

  // A restriction closes the component; the next open has other fields and rows.
  m_.SetTableName(u"o'brien");
  EXPECT_FALSE(m_.Active());
  m_.SetObjectType(otColumns);
  m_.Open();
  // The table name arrives as a literal with its apostrophe doubled, and the arguments without a
  // restriction as NULL. The TABLE_TYPE line given for the tables adds nothing here.
  EXPECT_EQ(server_.Batches().back(), u"exec sys.sp_columns_rowset 'o''brien', NULL, NULL");
  EXPECT_EQ(Rows({u"TABLE_NAME", u"COLUMN_NAME", u"POSITION"}),
            (TRows{{u"o'brien", u"id", u"1"}, {u"o'brien", u"name", u"2"}}));
  // The fields belong to the kind opened last; those of the table list do not linger.
  EXPECT_EQ(m_.FindField(u"TABLE_TYPE"), nullptr);
  m_.First();
  m_.Next();
  // The length of nvarchar(30) is given in characters here, not as 60 bytes.
  EXPECT_EQ(m_.FieldByName(u"DATA_LENGTH")->AsInteger(), 30);
  // This closes the component again, hence the Open that follows. The table name still applies, so
  // the two columns narrow to one.
  m_.SetColumnName(u"id");
  m_.Open();
  EXPECT_EQ(Rows({u"COLUMN_NAME", u"NULLABLE"}), (TRows{{u"id", u"0"}}));

  // A value with apostrophes and a comment stays one literal: nothing matches.
  m_.SetTableName(u"x'; DROP TABLE u --");
  m_.Open();
  EXPECT_TRUE(m_.IsEmpty());
  // The 0 is the row count of an empty table. Had the DROP run, the SELECT itself would fail.
  EXPECT_EQ(c_.ExecSQL(u"SET :Result = (SELECT COUNT(*) FROM u)", {Null()}).AsInteger(), 0);  // u is still there
  EXPECT_TRUE(c_.Connected());  // a connection open before stays open
}

// A server of major version 8 gets the "dbo" catalog procedures.
TEST(TMSMetadataServerVersion, OlderServersGetTheirOwnCatalogProcedures) {
  TMSTestServer server(R"({"server_version": "8.0.2039"})");
  ASSERT_NE(server.Port(), 0);
  TMSConnection c;
  PointAtTestServer(c, server.Port());
  // Nothing has called Connect yet, so asking for the version has to obtain it from the server.
  ASSERT_EQ(c.GetServerMajorVer(), 8);
  TMSMetadata m;
  m.SetConnection(&c);
  m.SetObjectType(otColumns);
  m.SetTableName(u"t");
  try {
    m.Open();
  } catch (const Exception&) {
    // the test server may not know the old procedure; the statement is what counts
  }
  EXPECT_EQ(server.Batches().back(), u"exec dbo.sp_columns_rowset 't', NULL, NULL");
}

// Every object type at the test server, and the connection's name lists, over one schema.
TEST_F(TMSMetadataServer, EveryKindListsTheSchema) {
  c_.Connect();
  // The index on t2 lists b before a, against the order of the table, so index positions cannot be
  // mistaken for column positions.
  c_.ExecSQL(u"CREATE TABLE t1 (id int NOT NULL, name nvarchar(20), CONSTRAINT pk_t1 PRIMARY KEY (id),"
             u" CONSTRAINT uq1 UNIQUE (name));"
             u" CREATE TABLE t2 (a int, b decimal(10,2)); CREATE INDEX ix_t2 ON t2 (b, a)");
  // CREATE PROCEDURE must be the first statement of its batch, so it cannot join the tables above.
  c_.ExecSQL(u"CREATE PROCEDURE p1 @a int, @b nvarchar(10) OUTPUT AS SELECT @a");
  struct TCase {
    TMSObjectType Type;
    std::function<void(TMSMetadata&)> Restrict;
    std::initializer_list<const char16_t*> Fields;
    TRows Want;
  };
  const auto none = [](TMSMetadata&) {};
  // The last two cases show how parameters are listed: the return value has position 0, the
  // procedure name carries its number as in "p1;1" although the restriction is plain "p1", and
  // nvarchar(10) has length 20, counted in bytes unlike the table column tested above.
  const TCase cases[] = {
      {otDatabases, none, {u"DATABASE_NAME"}, {{u"master"}, {u"testdb"}}},
      {otTables, none, {u"TABLE_SCHEMA", u"TABLE_NAME"}, {{u"dbo", u"t1"}, {u"dbo", u"t2"}}},
      {otTableConstraints, [](TMSMetadata& m) { m.SetTableName(u"t1"); },
       {u"CONSTRAINT_NAME", u"CONSTRAINT_TYPE", u"TABLE_NAME"},
       {{u"pk_t1", u"PRIMARY KEY", u"t1"}, {u"uq1", u"UNIQUE", u"t1"}}},
      {otColumns, [](TMSMetadata& m) { m.SetTableName(u"t2"); }, {u"COLUMN_NAME", u"POSITION", u"DATA_PRECISION"},
       {{u"a", u"1", u""}, {u"b", u"2", u"10"}}},
      {otIndexes, [](TMSMetadata& m) { m.SetTableName(u"t1"); }, {u"TABLE_NAME", u"INDEX_NAME", u"UNIQUE"},
       {{u"t1", u"pk_t1", u"1"}, {u"t1", u"uq1", u"1"}}},
      {otIndexes, [](TMSMetadata& m) { m.SetIndexName(u"ix_t2"); }, {u"TABLE_NAME", u"INDEX_NAME", u"UNIQUE"},
       {{u"t2", u"ix_t2", u"0"}}},
      {otIndexColumns, [](TMSMetadata& m) { m.SetTableName(u"t2"); },
       {u"INDEX_NAME", u"COLUMN_NAME", u"COLUMN_POSITION"}, {{u"ix_t2", u"b", u"1"}, {u"ix_t2", u"a", u"2"}}},
      {otStoredProcs, none, {u"PROCEDURE_SCHEMA", u"PROCEDURE_NAME", u"PROCEDURE_TYPE", u"OVERLOAD"},
       {{u"dbo", u"p1", u"PROCEDURE", u"1"}}},
      {otStoredProcParams, none, {u"PROCEDURE_NAME", u"PARAMETER_NAME", u"POSITION", u"DATA_TYPE"},
       {{u"p1;1", u"@RETURN_VALUE", u"0", u"3"}, {u"p1;1", u"@a", u"1", u"3"}, {u"p1;1", u"@b", u"2", u"130"}}},
      {otStoredProcParams, [](TMSMetadata& m) { m.SetStoredProcName(u"p1"); }, {u"PARAMETER_NAME", u"DATA_LENGTH"},
       {{u"@RETURN_VALUE", u""}, {u"@a", u""}, {u"@b", u"20"}}},
  };
  for (const TCase& k : cases) {
    // All cases share one component. Without this, the table name t1 of one case would still
    // restrict the next.
    m_.SetRestrictions(TStringList());
    m_.SetObjectType(k.Type);
    SCOPED_TRACE(StringToUtf8(m_.MetaDataKind()));
    k.Restrict(m_);
    m_.Open();
    EXPECT_EQ(Rows(k.Fields), k.Want);
  }

  TStringList names;
  c_.GetTableNames(names);
  EXPECT_EQ(names.Text(), u"dbo.t1\ndbo.t2\n");
  // The list already holds two names and still has two afterwards: the call replaces its content
  // rather than adding to it.
  c_.GetTableNames(names, true, true);
  EXPECT_EQ(names.Text(), u"dbo.t1\ndbo.t2\n");
  c_.GetDatabaseNames(names);
  EXPECT_EQ(names.Text(), u"master\ntestdb\n");
}
