// The provider's metadata: the catalog statements per kind and restriction set (the
// exact texts), restriction values that stay literals whatever they hold, and a few
// kinds read at the test server.
#include <gtest/gtest.h>

#include "Tds7ServerSuite.h"
#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7MetaData.h"

namespace {

// Lines keep their given order. The caller owns the list; used as *Restrictions(...) in a call, it
// lives only until that full expression ends, so no reference to it may be kept.
std::unique_ptr<TStringList> Restrictions(std::initializer_list<const char16_t*> lines) {
  auto r = std::make_unique<TStringList>();
  for (const char16_t* l : lines) r->Add(l);
  return r;
}

}  // namespace

TEST(TTDS7MetaData, CatalogStatementsPerRestrictionSet) {
  struct TCase {
    bool v2000;
    TMSMetaDataType kind;
    // Holds no strings of its own: the arrays behind these lists live as long as the cases array
    // below, so a case copied out of this test would dangle.
    std::initializer_list<const char16_t*> restrictions;
    // Statements in the order they must come: two where tables and views are asked for separately,
    // none for a kind without a statement.
    std::vector<String> sql;
  };
  // Values are trimmed, so " dbo " becomes 'dbo', and apostrophes are doubled. The 2000 table type
  // sits in a second pair of quotes: a'b"c first becomes 'a''b"c', then its double quote is
  // doubled inside the outer ones. The overload number of p;2 is dropped, and primary,key becomes
  // PRIMARY KEY.
  const TCase cases[] = {
      {false, _otTables, {}, {u"exec sys.sp_tables_rowset2 NULL"}},
      {false, _otTables, {u"SCOPE=local"}, {u"exec sys.sp_tables_rowset2 NULL, 'TABLE'", u"exec sys.sp_tables_rowset2 NULL, 'VIEW'"}},
      {false, _otTables, {u"TABLE_SCHEMA= dbo ", u"TABLE_TYPE=VIEW"}, {u"exec sys.sp_tables_rowset2 'dbo', 'VIEW'"}},
      // A type or schema with an apostrophe stays one literal.
      {false, _otTables, {u"TABLE_SCHEMA=o'x", u"TABLE_TYPE=T'); DROP TABLE t; --"},
       {u"exec sys.sp_tables_rowset2 'o''x', 'T''); DROP TABLE t; --'"}},
      {true, _otTables, {u"SCOPE=LOCAL"},
       {u"exec dbo.sp_tables null, NULL, null, \"'TABLE'\"", u"exec dbo.sp_tables null, NULL, null, \"'VIEW'\""}},
      {true, _otTables, {u"TABLE_SCHEMA=dbo", u"TABLE_TYPE=a'b\"c"}, {u"exec dbo.sp_tables null, 'dbo', null, \"'a''b\"\"c'\""}},
      {false, _otColumns, {u"TABLE_NAME=t", u"COLUMN_NAME=c'"}, {u"exec sys.sp_columns_rowset 't', NULL, 'c'''"}},
      {true, _otColumns, {u"TABLE_SCHEMA=s"}, {u"exec dbo.sp_columns_rowset NULL, 's', NULL"}},
      {false, _otStoredProcs, {}, {u"exec sys.sp_procedures_rowset2 null"}},
      {false, _otStoredProcs, {u"TABLE_SCHEMA=dbo"}, {u"exec sys.sp_procedures_rowset2 'dbo'"}},
      {true, _otStoredProcs, {u"PROCEDURE_SCHEMA=d'o"}, {u"exec dbo.sp_stored_procedures null, 'd''o'"}},
      {false, _otStoredProcParams, {u"PROCEDURE_NAME=p;2", u"PARAMETER_NAME=@a"},
       {u"exec sys.sp_procedure_params_managed 'p', NULL, NULL, '@a'"}},
      {false, _otStoredProcParams, {u"PROCEDURE_SCHEMA=dbo"}, {u"exec sys.sp_procedure_params_100_rowset2 'dbo', NULL"}},
      {true, _otStoredProcParams, {u"PROCEDURE_NAME=p"}, {u"exec dbo.sp_sproc_columns 'p', NULL, NULL, NULL"}},
      {false, _otIndexColumns, {u"TABLE_NAME=t", u"INDEX_NAME=i"}, {u"exec sys.sp_indexes_rowset 't', 'i', NULL"}},
      {true, _otIndexColumns, {u"TABLE_NAME=t", u"TABLE_SCHEMA=s"}, {u"exec dbo.sp_indexes_rowset 't', NULL, 's'"}},
      {false, _otTableConstraints, {u"TABLE_NAME=t", u"CONSTRAINT_TYPE=primary,key"},
       {u"exec sys.sp_table_constraints_rowset 't', NULL, NULL, NULL, NULL, NULL, 'PRIMARY KEY'"}},
      {true, _otTableConstraints, {u"TABLE_CATALOG=db", u"CONSTRAINT_NAME=c", u"CONSTRAINT_TYPE=CHECK'"},
       {u"exec dbo.sp_table_constraints_rowset NULL, NULL, 'db', 'c', NULL, NULL, 'CHECK'''"}},
      {false, _otDatabases, {}, {u"EXEC sys.sp_databases"}},
      {true, _otDatabases, {}, {u"EXEC dbo.sp_databases"}},
      {false, _otIndexes, {}, {}},
  };
  TTDS7MetaData current;
  TTDS7MetaData2000 old;
  for (const TCase& k : cases) {
    auto r = Restrictions(k.restrictions);
    SCOPED_TRACE(StringToUtf8(r->Text()) + (k.v2000 ? " (2000)" : ""));
    // Both objects are reached through a reference to the base class, so the 2000 texts have to
    // come from the object's own type and not from the type of the call.
    const TTDS7MetaData& m = k.v2000 ? old : current;
    EXPECT_EQ(m.CatalogSQL(k.kind, *r), k.sql);
  }
  // A value of blanks counts as no value once trimmed. Index columns cannot be listed without a
  // table, so this must throw instead of returning a statement with NULL in the name's place.
  try {
    current.CatalogSQL(_otIndexColumns, *Restrictions({u"TABLE_NAME=  "}));
    ADD_FAILURE() << "no table name accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"TABLE_NAME restriction must be set");
  }
}

namespace {

std::vector<std::vector<String>> Texts(TKXRecordBuffer& data, std::initializer_list<const char16_t*> fields) {
  std::vector<std::vector<String>> rows;
  for (int i = 0; i < data.RecordCount(); ++i) {
    std::vector<String> row;
    for (const char16_t* f : fields) {
      const TKXFieldDesc* field = data.FindField(f);
      EXPECT_NE(field, nullptr) << StringToUtf8(f);
      const Variant v = data.GetFieldValue(data.Record(i), *field);
      // A null becomes the text "null", which lets one table of strings state both nulls and
      // values.
      row.push_back(v.IsNull() ? String(u"null") : v.AsString());
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

TEST(TTDS7MetaDataServer, CatalogKindsAtTheServer) {
  TMSTestServer server;
  ASSERT_NE(server.Port(), 0);
  TMSSQLConnection c;
  ConnectTestLogin(c, server.Port());
  c.ExecuteSQL(u"CREATE TABLE [t\u00e9] (id int NOT NULL, name nvarchar(30) DEFAULT 'x'); CREATE TABLE u (a int)");
  TTDS7MetaData m;
  using TRows = std::vector<std::vector<String>>;
  EXPECT_EQ(Texts(m.GetMetaData(&c, u"Databases", *Restrictions({})), {u"DATABASE_NAME"}),
            (TRows{{u"master"}, {u"testdb"}}));
  EXPECT_EQ(Texts(m.GetMetaData(&c, u"tables", *Restrictions({u"TABLE_TYPE=TABLE"})), {u"TABLE_NAME", u"TABLE_TYPE"}),
            (TRows{{u"t\u00e9", u"TABLE"}, {u"u", u"TABLE"}}));
  // A type with an apostrophe reaches the procedure as the value it is.
  EXPECT_EQ(m.GetMetaData(&c, u"tables", *Restrictions({u"TABLE_TYPE=TABLE' --"})).RecordCount(), 0);
  // From the CREATE TABLE above, id int NOT NULL gives type 3, no length and nullable 0; name
  // nvarchar(30) gives type 130, length 30 in characters and nullable 1. Positions start at 1.
  EXPECT_EQ(Texts(m.GetMetaData(&c, u"columns", *Restrictions({u"TABLE_NAME=t\u00e9"})),
                  {u"TABLE_NAME", u"COLUMN_NAME", u"POSITION", u"DATA_TYPE", u"DATA_LENGTH", u"NULLABLE"}),
            (TRows{{u"t\u00e9", u"id", u"1", u"3", u"null", u"0"}, {u"t\u00e9", u"name", u"2", u"130", u"30", u"1"}}));
  // Looks at the last batch the server received, so it has to stay directly behind the columns
  // call.
  EXPECT_EQ(server.Batches().back(), u"exec sys.sp_columns_rowset 't\u00e9', NULL, NULL");
  // An unsupported kind name is an error, not an empty result; views are reached through "tables"
  // with a TABLE_TYPE.
  EXPECT_THROW(m.GetMetaData(&c, u"views", *Restrictions({})), Exception);
}
