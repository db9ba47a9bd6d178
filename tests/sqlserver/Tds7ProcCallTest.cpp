// Procedure calls in command text, read with the T-SQL lexer: the name an RPC by name
// would carry, whether the text does more than call, the return-value marker, and the
// parts of a stored-procedure name.
#include <gtest/gtest.h>

#include "sqlserver/Tds7Classes.h"

namespace {

class TProcCommand : public TTDS7Command {
 public:
  void SetStoredProcName(const String& name) { FStoredProcName = name; }
  // One parameter reference, as the command makes them from its parameters.
  void OneRef() {
    Context().ParamRefs().assign(1, TTDSParamRef{});
    Context().ParamRefs()[0].Direction = pdInput;
  }
};

}  // namespace

TEST(TTDS7ProcCall, ParseProcCall) {
  struct TCase {
    const char16_t* sql;
    const char16_t* name;
    bool simple;
    bool result;  // the first reference became the return value
  } cases[] = {
      {u"EXEC p", u"p", true, false},
      {u"EXEC p ?, ?", u"p", true, false},
      {u"execute dbo.[my proc] ?", u"dbo.[my proc]", true, false},
      {u"{? = CALL p(?)}", u"p", true, true},
      {u"{call dbo.p(?, ?)}", u"dbo.p", true, false},
      {u"{call p(? + 1)}", u"p", false, false},
      {u"EXEC @r = p @a, @b OUT", u"p", true, true},
      {u"EXEC p @a OUTPUT, @b", u"p", true, false},
      {u"EXEC p @a = 1", u"p", false, false},
      {u"EXEC p 1", u"p", false, false},
      // "@out" is a parameter's name, not the OUT keyword: "= 1" is more than a call.
      {u"EXEC p @out = 1", u"p", false, false},
      {u"EXEC p;2", u"p;2", true, false},
      {u"EXEC p;2 ?", u"p;2", true, false},
      {u"p ?", u"p", true, false},
      {u"? = p", u"p", true, true},
      // A ";" that ends the statement is no overload number: the batch does more.
      {u"EXEC p; SELECT 1", u"p", false, false},
      {u"EXEC p;", u"p", true, false},
      {u"EXEC /* note */ p ?", u"p", true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.sql));
    TProcCommand cmd;
    cmd.OneRef();
    bool simple = !c.simple;
    EXPECT_EQ(cmd.ParseProcCall(c.sql, simple), c.name);
    EXPECT_EQ(simple, c.simple);
    EXPECT_EQ(cmd.Context().ParamRefs()[0].Direction, c.result ? pdResult : pdInput);
  }
}

TEST(TTDS7ProcCall, ParseProcCallRefusesWhatIsNoCall) {
  struct TCase {
    const char16_t* sql;
    const char16_t* message;
  } cases[] = {
      {u"EXEC p;x", u"Expected OverloadNo, \"x\" instead"},
      {u"EXEC 5", u"Expected ProcName, \"5\" instead"},
      {u"SET NOCOUNT ON; EXEC p", u"Expected ProcName, \"SET\" instead"},
      {u"{CALL (?)}", u"Expected ProcName, \"(\" instead"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.sql));
    TProcCommand cmd;
    bool simple = true;
    try {
      cmd.ParseProcCall(c.sql, simple);
      ADD_FAILURE() << "parsed";
    } catch (const EAssertionFailed&) {
      ADD_FAILURE() << "assertion";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // A return-value marker with no reference to take it is a broken invariant.
  TProcCommand cmd;
  bool simple = true;
  EXPECT_THROW(cmd.ParseProcCall(u"{? = CALL p}", simple), EAssertionFailed);
}

// A batch that merely contains EXEC is no procedure call, so it never reaches the
// call parser, which would refuse it.
TEST(TTDS7ProcCall, OnlyACallTextIsParsed) {
  TProcCommand cmd;
  for (const char16_t* batch : {u"SET NOCOUNT ON; EXEC p :x", u"DECLARE @x int; EXEC p @x", u"SELECT 1; EXEC p"})
    EXPECT_FALSE(cmd.IsProcCallSQL(batch)) << StringToUtf8(batch);
  for (const char16_t* call : {u"EXEC p :x", u"{call p}", u"p ?"}) {
    EXPECT_TRUE(cmd.IsProcCallSQL(call)) << StringToUtf8(call);
    bool simple = false;
    EXPECT_EQ(cmd.ParseProcCall(call, simple), u"p");
  }
}

TEST(TTDS7ProcCall, SplitProcName) {
  struct TCase {
    const char16_t* stored;
    bool useMaster;
    const char16_t *catalog, *database, *schema, *name;
    int overload;
  } cases[] = {
      {u"p", false, u"", u"", u"", u"p", 1},
      {u"p", true, u"", u"master", u"", u"p", 1},
      {u"dbo.p;3", true, u"", u"master", u"dbo", u"p", 3},
      {u"[my db].[my schema].[my proc]", false, u"[my db]", u"my db", u"my schema", u"my proc", 1},
      // A ";" inside a quoted name belongs to the name.
      {u"dbo.[a;1]", false, u"", u"", u"dbo", u"a;1", 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.stored));
    TProcCommand cmd;
    cmd.SetStoredProcName(c.stored);
    String catalog, database, schema, name;
    int overload = 0;
    cmd.SplitProcName(c.useMaster, catalog, database, schema, name, overload);
    EXPECT_EQ(catalog, c.catalog);
    EXPECT_EQ(database, c.database);
    EXPECT_EQ(schema, c.schema);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(overload, c.overload);
  }
  TProcCommand cmd;
  cmd.SetStoredProcName(u"p;x");
  String a, b, c, d;
  int n = 0;
  EXPECT_THROW(cmd.SplitProcName(false, a, b, c, d, n), EConvertError);
}
