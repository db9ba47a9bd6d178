// The provider classes a connection makes and accepts.
#include <gtest/gtest.h>

#include "sqlserver/MSClasses.h"
#include "sqlserver/Tds7Classes.h"

namespace {

TEST(TMSSQLConnection, ClassFactoriesAndChecks) {
  TMSSQLConnection c;
  c.Options.ConnectionTimeout = 42;
  std::unique_ptr<TKXCommand> cmd = c.CreateCommand();
  ASSERT_NE(dynamic_cast<TTDS7Command*>(cmd.get()), nullptr);
  EXPECT_EQ(cmd->GetConnection(), &c);
  Variant timeout;
  ASSERT_TRUE(cmd->GetProp(prCommandTimeout, timeout));
  EXPECT_EQ(timeout.AsInt64(), 42);
  cmd->SetCursorState(csExecuted);
  EXPECT_TRUE(c.CheckCommand(*cmd));
  EXPECT_EQ(cmd->GetCursorState(), csInactive);

  std::unique_ptr<TKXRecordSet> rs = c.CreateRecordSet();
  ASSERT_NE(dynamic_cast<TTDS7RecordSet*>(rs.get()), nullptr);
  EXPECT_NE(dynamic_cast<TTDS7Command*>(rs->GetCommand()), nullptr);
  EXPECT_EQ(rs->GetConnection(), &c);
  EXPECT_TRUE(c.CheckRecordSet(*rs));
  TTDSTableTypeRecordSet table;
  EXPECT_TRUE(c.CheckRecordSet(table));  // a table-type record set is one too

  // A command of another provider is refused and left alone.
  struct TOther : TKXCommand {
    bool GetPrepared() override { return false; }
    void Execute() override {}
    TCursorState GetCursorState() override { return state; }
    void SetCursorState(TCursorState s) override { state = s; }
    TCursorState state = csExecuted;
  } other;
  EXPECT_FALSE(c.CheckCommand(other));
  EXPECT_EQ(other.state, csExecuted);
}

}  // namespace
