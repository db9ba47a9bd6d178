// TMSQuery, TMSTable and TMSStoredProc driven as an application drives them, through
// the public classes only, against the test server: an order-entry screen with a
// master table, its detail lines, a search box, a filter, a lookup and a stored
// procedure that totals an order, every change checked with a connection of its own.
#include <gtest/gtest.h>

#include "MSComponentTestUtil.h"
#include "MSTestServer.h"
#include "sqlserver/MSAccess.h"
#include "sqlserver/MSDataSet.h"

namespace {

TEST(TMSApplication, OrderEntryScreen) {
  TMSTestServer server;
  ASSERT_NE(server.Port(), 0);
  TMSConnection db, check;
  PointAtTestServer(db, server.Port());
  PointAtTestServer(check, server.Port());
  db.Options().SetEnableFMTBCD(true);  // decimals as exact values, not floats
  db.Connect();
  db.ExecSQL(u"CREATE TABLE orders (id INT IDENTITY(1,1) PRIMARY KEY, customer NVARCHAR(40) NOT NULL,"
             u" placed DATETIME, photo VARBINARY(MAX))");
  db.ExecSQL(u"CREATE TABLE lines (id INT IDENTITY(1,1) PRIMARY KEY, order_id INT NOT NULL, item NVARCHAR(30),"
             u" qty INT, price DECIMAL(38,2))");
  db.ExecSQL(u"CREATE PROCEDURE order_total @order int, @total decimal(38,2) OUTPUT AS"
             u" SET @total = (SELECT SUM(qty * price) FROM lines WHERE order_id = @order)");
  const auto scalar = [&](const String& sql) { return check.ExecSQL(u"SET :Result = (" + sql + u")", {Null()}); };

  // The orders grid: a table component, new orders appended with a picture.
  TMSTable orders;
  orders.SetConnection(&db);
  orders.SetTableName(u"orders");
  orders.SetOrderFields(u"id");
  orders.Open();
  for (const char16_t* who : {u"Ada", u"Grace", u"Edsger"}) {
    orders.Append();
    orders.FieldByName(u"customer")->SetAsString(who);
    orders.FieldByName(u"placed")->SetAsDateTime(EncodeDateTime(2026, 12, 24, 9, 30, 0, 0));
    orders.FieldByName(u"photo")->SetAsBytes(TBytes{0x89, 'P', 'N', 'G', 0});
    orders.Post();
  }
  EXPECT_EQ(orders.FieldByName(u"id")->AsInteger(), 3);  // the identity came back
  EXPECT_EQ(scalar(u"SELECT COUNT(*) FROM orders").AsInteger(), 3);

  // The lines grid follows the current order.
  TMSQuery lines;
  lines.SetConnection(&db);
  lines.SQL().SetText(u"SELECT * FROM lines WHERE order_id = :id ORDER BY id");
  TMSDataSource ordersSource;
  ordersSource.SetDataSet(&orders);
  lines.SetMasterSource(&ordersSource);
  lines.SetMasterFields(u"id");
  lines.SetDetailFields(u"order_id");
  lines.Open();
  ASSERT_TRUE(orders.Locate(u"customer", Variant(String(u"grace")), loCaseInsensitive));
  for (int i = 1; i <= 3; ++i) {
    lines.Append();
    lines.FieldByName(u"order_id")->SetAsInteger(orders.FieldByName(u"id")->AsInteger());
    lines.FieldByName(u"item")->SetAsString(u"item " + IntToStr(i));
    lines.FieldByName(u"qty")->SetAsInteger(i);
    lines.FieldByName(u"price")->SetAsBCD(StrToBcd(u"1234.45"));
    lines.Post();
  }
  EXPECT_EQ(lines.RecordCount(), 3);
  orders.First();
  EXPECT_TRUE(lines.IsEmpty());  // Ada has no lines
  ASSERT_TRUE(orders.Locate(u"id", Variant(2)));
  EXPECT_EQ(lines.RecordCount(), 3);

  // A search box filters the lines locally; a lookup reads without moving.
  lines.SetFilter(u"qty >= 2");
  lines.SetFiltered(true);
  EXPECT_EQ(lines.RecordCount(), 2);
  EXPECT_EQ(lines.Lookup(u"qty", Variant(3), u"item").AsString(), u"item 3");
  lines.SetFiltered(false);

  // Editing the picture's order: a row holding bytes posts when another column changes.
  orders.Edit();
  orders.FieldByName(u"customer")->SetAsString(u"Grace H.");
  orders.Post();
  EXPECT_EQ(scalar(u"SELECT customer FROM orders WHERE id = 2").AsString(), u"Grace H.");

  // The total, by the stored procedure, as an exact decimal.
  TMSStoredProc total;
  total.SetConnection(&db);
  total.SetStoredProcName(u"order_total");
  total.ParamByName(u"order")->SetAsInteger(2);
  total.ExecProc();
  EXPECT_EQ(total.ParamByName(u"total")->AsString(), u"7406.7");

  // Deleting a line reaches the server; the catalog knows the tables.
  lines.Last();
  lines.Delete();
  EXPECT_EQ(scalar(u"SELECT COUNT(*) FROM lines").AsInteger(), 2);
  TStringList tables;
  db.GetTableNames(tables);
  EXPECT_EQ(tables.Text(), u"dbo.lines\ndbo.orders\n");
}

}  // namespace
