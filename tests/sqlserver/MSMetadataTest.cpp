// The metadata component: restriction properties as lines of Restrictions, object
// types as metadata kinds, and catalog data read at the test server through the
// dataset interface.
#include <gtest/gtest.h>

#include "MSComponentTestUtil.h"
#include "MSTestServer.h"
#include "sqlserver/MSMetadata.h"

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
  EXPECT_THROW(m.SetObjectType(TMSObjectType(8)), EAssertionFailed);
}

TEST(TMSMetadata, RestrictionPropertiesAreLinesOfRestrictions) {
  TMSMetadata m;
  m.SetDatabaseName(u"db");
  m.SetSchemaName(u"s");
  m.SetTableName(u"o'brien");
  m.SetAssemblyID(42);
  EXPECT_EQ(m.Restrictions().Text(),
            u"TABLE_CATALOG=db\nPROCEDURE_CATALOG=db\nTABLE_SCHEMA=s\nPROCEDURE_SCHEMA=s\n"
            u"TABLE_NAME=o'brien\nASSEMBLY_ID=42\n");
  EXPECT_EQ(m.DatabaseName(), u"db");
  EXPECT_EQ(m.TableName(), u"o'brien");
  EXPECT_EQ(m.AssemblyID(), 42);
  m.SetDatabaseName(String());  // both lines go
  EXPECT_EQ(m.Restrictions().IndexOfName(u"TABLE_CATALOG"), -1);
  EXPECT_EQ(m.Restrictions().IndexOfName(u"PROCEDURE_CATALOG"), -1);

  TStringList lines;
  lines.Add(u"ASSEMBLY_ID=12x");
  lines.Add(u"REFERENCED_ASSEMBLY_ID=-7");
  lines.Add(u"PROCEDURE_SCHEMA=p");
  m.SetRestrictions(lines);
  EXPECT_EQ(m.AssemblyID(), 0);  // not a number
  EXPECT_EQ(m.ReferencedAssemblyID(), -7);
  EXPECT_EQ(m.SchemaName(), u"p");
  EXPECT_EQ(m.TableName(), u"");
}

TEST(TMSMetadata, OpeningNeedsAConnection) {
  TMSMetadata m;
  EXPECT_THROW(m.Open(), EDatabaseError);
  EXPECT_FALSE(m.Active());
}

// ---------------------------------------------------------------- at the test server

namespace {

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
    for (m_.First(); !m_.Eof(); m_.Next()) {
      rows.emplace_back();
      for (const char16_t* f : fields) rows.back().push_back(m_.FieldByName(f)->AsString());
    }
    return rows;
  }
  using TRows = std::vector<std::vector<String>>;

  TMSTestServer server_;
  TMSConnection c_;
  TMSMetadata m_;
};

}  // namespace

TEST_F(TMSMetadataServer, DatabasesOpenWithAClosedConnection) {
  m_.Open();
  EXPECT_FALSE(c_.Connected());  // connected for the request only
  EXPECT_EQ(Rows({u"DATABASE_NAME"}), (TRows{{u"master"}, {u"testdb"}}));
  EXPECT_EQ(m_.RecordCount(), 2);
  m_.Last();
  EXPECT_EQ(m_.FieldByName(u"DATABASE_NAME")->AsString(), u"testdb");
  m_.Prior();
  EXPECT_EQ(m_.RecNo(), 1);
  EXPECT_THROW(m_.Edit(), EDatabaseError);  // read-only
  EXPECT_THROW(m_.Append(), EDatabaseError);
}

TEST_F(TMSMetadataServer, TablesAndColumnsUnderRestrictions) {
  c_.Connect();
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
  EXPECT_EQ(server_.Batches().back(), u"exec sys.sp_columns_rowset 'o''brien', NULL, NULL");
  EXPECT_EQ(Rows({u"TABLE_NAME", u"COLUMN_NAME", u"POSITION"}),
            (TRows{{u"o'brien", u"id", u"1"}, {u"o'brien", u"name", u"2"}}));
  EXPECT_EQ(m_.FindField(u"TABLE_TYPE"), nullptr);
  m_.First();
  m_.Next();
  EXPECT_EQ(m_.FieldByName(u"DATA_LENGTH")->AsInteger(), 30);
  m_.SetColumnName(u"id");
  m_.Open();
  EXPECT_EQ(Rows({u"COLUMN_NAME", u"NULLABLE"}), (TRows{{u"id", u"0"}}));

  // A value with apostrophes and a comment stays one literal: nothing matches.
  m_.SetTableName(u"x'; DROP TABLE u --");
  m_.Open();
  EXPECT_TRUE(m_.IsEmpty());
  EXPECT_EQ(c_.ExecSQL(u"SET :Result = (SELECT COUNT(*) FROM u)", {Null()}).AsInteger(), 0);  // u is still there
  EXPECT_TRUE(c_.Connected());  // a connection open before stays open
}

// A server of major version 8 gets the "dbo" catalog procedures.
TEST(TMSMetadataServerVersion, OlderServersGetTheirOwnCatalogProcedures) {
  TMSTestServer server(R"({"server_version": "8.0.2039"})");
  ASSERT_NE(server.Port(), 0);
  TMSConnection c;
  PointAtTestServer(c, server.Port());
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
