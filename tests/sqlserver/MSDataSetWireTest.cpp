// What a dataset's posts put on the wire: the insert, update and delete of a TMSQuery
// as tshark decodes the requests the test server received, through the command
// component (UseUpdateOptimization, as after start-up) and through a dataset alike.
#include "MSDataSetTestUtil.h"
#include "TdsWireTestUtil.h"
#include "sqlserver/MSSQL.h"

namespace {

TEST_F(TMSDataSetServer, PostedRowsReachTheServerAsTheirStatementsAndValues) {
  const bool optimization = UseUpdateOptimization;
  for (bool viaCommand : {true, false}) {
    SCOPED_TRACE(viaCommand ? "TMSSQL" : "dataset");
    UseUpdateOptimization = viaCommand;
    c_.ExecSQL(u"IF OBJECT_ID('t_wire') IS NOT NULL DROP TABLE t_wire");
    c_.ExecSQL(u"CREATE TABLE t_wire (id INT IDENTITY(1,1) PRIMARY KEY, name NVARCHAR(20), qty INT)");
    TMSQuery q;
    q.Options().SetQuoteNames(true);  // every name in brackets
    Bind(q, u"SELECT id, name, qty FROM t_wire");
    q.Open();
    const size_t before = server_->Received().size();
    q.Append();
    q.FieldByName(u"name")->SetAsString(u"wire");
    q.FieldByName(u"qty")->SetAsInteger(7001);
    q.Post();
    q.Edit();
    q.FieldByName(u"qty")->SetAsInteger(7002);
    q.Post();
    q.Delete();
    const std::vector<TMSTestServer::TMessage> all = server_->Received();
    const std::vector<TMSTestServer::TMessage> sent(all.begin() + long(before), all.end());
    // Per request: procedure id (10: sp_executesql); statement text (its lines as the
    // update query's SQL list holds them) and parameter declarations; integer values.
    // tshark writes line breaks as \n.
    const std::vector<std::string> expected = {
        "10;INSERT INTO [t_wire]\\n  ([name], [qty])\\nVALUES\\n  (@name, @qty)\\nSET @id = SCOPE_IDENTITY()\\n"
        "|@name NVARCHAR(4),@qty INT,@id INT OUTPUT|wire;7001",
        "10;UPDATE [t_wire]\\nSET\\n  [qty] = @qty\\nWHERE\\n  [id] = @Old_id\\n|@qty INT,@Old_id INT;7002|1",
        "10;DELETE FROM [t_wire]\\nWHERE\\n  [id] = @Old_id\\n|@Old_id INT;1",
    };
    EXPECT_EQ(tdswire::Decode(sent, "-e tds.rpc.proc_id -e tds.type_varbyte.data.string -e tds.type_varbyte.data.int"),
              expected);
    EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM t_wire").AsInteger(), 0);
    // Each post ran in the object its kind calls for.
    for (TStatementType kind : {stInsert, stUpdate, stDelete})
      EXPECT_EQ(dynamic_cast<TMSSQL*>(q.MSService().Updater().UpdateQueryOf(kind)) != nullptr, viaCommand);
  }
  UseUpdateOptimization = optimization;
}

}  // namespace
