// Quickstart: connect to a SQL Server (the test server of tools/tdsserver will do) with
// TMSConnection, create a table, insert rows with parameters, select them with TMSQuery and
// print them.
//
//   quickstart HOST PORT [USER PASSWORD]
#include <cstdlib>
#include <iostream>
#include <memory>

#include "sqlserver/MSAccess.h"
#include "sqlserver/MSDataSet.h"

// The exit status tells how the run went: 2 for a wrong argument count, 1 when an Exception
// reached the handler, 0 when every step passed.
int main(int argc, char** argv) {
  // argc counts the program name, so 3 means host and port and 5 adds user and password. A user
  // without a password gives 4 and is refused, which is why the tests on argc == 5 below may read
  // both argv[3] and argv[4].
  if (argc != 3 && argc != 5) {
    std::cerr << "usage: quickstart HOST PORT [USER PASSWORD]\n";
    return 2;
  }
  try {
    TMSConnection connection;
    connection.SetLoginPrompt(false);
    connection.SetServer(Utf8ToString(argv[1]));
    connection.SetPort(std::atoi(argv[2]));
    connection.SetUsername(argc == 5 ? Utf8ToString(argv[3]) : u"test");
    connection.SetPassword(argc == 5 ? Utf8ToString(argv[4]) : u"Test-Passw0rd");
    connection.Options().SetApplicationName(u"kvor-quickstart");
    connection.Connect();
    std::cout << "connected to " << StringToUtf8(connection.GetServerVersion()) << ", database "
              << StringToUtf8(connection.Database()) << "\n";

    connection.ExecSQL(u"CREATE TABLE quickstart_people (id int PRIMARY KEY, name nvarchar(50), born date)");
    const struct {
      int Id;
      const char16_t* Name;
      const char16_t* Born;
    } people[] = {{1, u"Ada Lovelace", u"1815-12-10"}, {2, u"Alan Turing", u"1912-06-23"}, {3, u"Grace Hopper", u"1906-12-09"}};
    // The inserts share one transaction, so the three rows are committed together or not at all.
    connection.StartTransaction();
    for (const auto& p : people)
      connection.ExecSQL(u"INSERT INTO quickstart_people VALUES (:id, :name, :born)",
                         {Variant(p.Id), Variant(String(p.Name)), Variant(String(p.Born))});
    connection.Commit();
    // The statement assigns a scalar subquery to :Result and ExecSQL answers that value, so a
    // single number needs no dataset.
    std::cout << connection.ExecSQL(u"SET :Result = (SELECT COUNT(*) FROM quickstart_people)").AsInteger()
              << " rows inserted\n";

    // The rows through a query component on the connection.
    TMSQuery query;
    // The query holds a pointer to the connection. It is declared after it, so it is destroyed
    // first, also when an exception unwinds the block.
    query.SetConnection(&connection);
    query.SQL().SetText(u"SELECT id, name, born FROM quickstart_people ORDER BY id");
    query.Open();
    std::cout << "id\tname\tborn\n";
    for (; !query.Eof(); query.Next())
      std::cout << StringToUtf8(query.FieldByName(u"id")->AsString()) << "\t"
                << StringToUtf8(query.FieldByName(u"name")->AsString()) << "\t"
                << StringToUtf8(query.FieldByName(u"born")->AsString()) << "\n";
    // Closed before the table is dropped, so that no result set is still open on it.
    query.Close();
    connection.ExecSQL(u"DROP TABLE quickstart_people");
    connection.Disconnect();
  } catch (const Exception& e) {
    std::cerr << "quickstart: " << StringToUtf8(e.Message()) << "\n";
    return 1;
  }
  return 0;
}
