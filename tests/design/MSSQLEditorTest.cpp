// The statement editors driven through the component editors' verbs and the
// form toolkit's driver against the test server; results checked on the
// component.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DesignServerSuite.h"
#include "design/MSSQLEditor.h"
#include "sqlserver/MSCompactConnection.h"
#include "sqlserver/MSSQLMonitor.h"

namespace {

using MSSQLEditorTest = TDesignServerSuite;

// Creates the component through the designer, as a drop on the form would, and returns a pointer
// the caller must not delete. The connection is set even when it is null, since a new component
// may be given the form's only connection by the design notification. SetText turns "SELECT 1"
// into a line, so Text() later reads "SELECT 1\n".
TMSSQL* NewSQL(TIDEDesigner& designer, TMSConnection* conn, const String& text) {
  auto* sql = static_cast<TMSSQL*>(designer.CreateComponent(&TMSSQL::StaticClassInfo()));
  sql->SetConnection(conn);
  sql->SQL().SetText(text);
  return sql;
}

}  // namespace

TEST_F(MSSQLEditorTest, SQLEditorEditsTextAndParametersAndExecutesOnTheServer) {
  conn_->ExecSQL(u"CREATE TABLE ed_t (id int)");
  TMSSQL* sql = NewSQL(*designer_, conn_, u"SELECT 1");
  // The count before the edit, compared after OK to see that the designer was told of the change.
  int modified = designer_->ModifiedCount();
  EditVerb<TMSSQLEditorForm>(sql, 0, u"MSSQL E&ditor...", u"MSSQLEditorForm", [&](TMSSQLEditorForm& f) {
    // SQL, parameters, macros, stored-procedure call, each on its own page.
    ASSERT_EQ(f.Frames().size(), 4u);
    EXPECT_NE(dynamic_cast<TYKSQLFrame*>(f.Frames()[0]), nullptr);
    EXPECT_NE(dynamic_cast<TMSParamsFrame*>(f.Frames()[1]), nullptr);
    EXPECT_NE(dynamic_cast<TYKMacrosFrame*>(f.Frames()[2]), nullptr);
    EXPECT_NE(dynamic_cast<TMSSPCallFrame*>(f.Frames()[3]), nullptr);
    const TTabSheet* pages[] = {f.shSQL, f.shParameters, f.shMacros, f.shGeneratorSPC};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(f.Frames()[i]->Page(), pages[i]);
    EXPECT_EQ(f.PageControl->ActivePage(), f.shSQL);
    // No server tool installed: no tool button.
    EXPECT_FALSE(f.btQueryAnalyzer->Visible());
    EXPECT_FALSE(f.btManagementStudio->Visible());

    auto* sqlFrame = f.FindFrame<TYKSQLFrame>();
    EXPECT_EQ(sqlFrame->meSQL->Lines()[0], u"SELECT 1");
    // Type replaces the whole text: after OK the component holds the INSERT alone, without the
    // former SELECT.
    ui_.Type(*sqlFrame->meSQL, u"INSERT INTO ed_t VALUES (:id)");
    EXPECT_EQ(sql->SQL().Text(),
              u"SELECT 1\n");  // the component waits for OK

    auto* params = f.FindFrame<TMSParamsFrame>();
    // The parameter page is opened after the SQL was typed, and its list then shows the :id of the
    // new text.
    ui_.SelectPage(*f.PageControl, f.shParameters->PageIndex());
    EXPECT_EQ(params->lbParameter->Items().Text(), u"id\n");
    EXPECT_EQ(params->cbParamType->Items().Text(), u"IN\nIN/OUT\nRESULT\n");
    ASSERT_EQ(params->cbDataType->Items().Count(), 24);
    EXPECT_EQ(params->cbDataType->Items()[23], u"XML");
    // DataTypes() runs parallel to the items of the combo box, so index 23 must be XML in both.
    // ftMSXML needs a cast to compare as a TFieldType.
    EXPECT_EQ(params->DataTypes()[23].FieldType, static_cast<TFieldType>(ftMSXML));
    // The parameter is selected first, as the controls beside the list edit the selected one. The
    // type comes before the value because picking a type fills in its default, here 0, which would
    // overwrite the 42.
    ui_.Pick(*params->lbParameter, 0);
    ui_.Pick(*params->cbDataType, u"Integer");
    EXPECT_EQ(params->edValue->Text(), u"0");  // the type's default value
    ui_.Type(*params->edValue, u"42");
    ui_.Pick(*params->cbParamType, u"IN");
    // Runs the working copy, not the component. The INSERT really adds a row, which the query
    // after the form has closed finds on the server.
    ui_.Click(*f.btExecute);
    EXPECT_EQ(f.LocalSQLComponent()->RowsAffected(), 1);
    ui_.Click(*f.btOk);
  });
  EXPECT_EQ(sql->SQL().Text(), u"INSERT INTO ed_t VALUES (:id)\n");
  ASSERT_EQ(sql->Params().Count(), 1);
  EXPECT_EQ(sql->Params().Items(0)->DataType(), ftInteger);
  EXPECT_EQ(sql->Params().Items(0)->ParamType(), ptInput);
  EXPECT_EQ(sql->Params().Items(0)->AsString(), u"42");
  EXPECT_GT(designer_->ModifiedCount(), modified);
  // Reads the table through the component's connection, independently of the editor, to show that
  // the value 42 reached the server as a parameter.
  auto rows = conn_->CreateDataSet();
  rows->SQL().SetText(u"SELECT id FROM ed_t");
  rows->Open();
  ASSERT_FALSE(rows->Eof());
  EXPECT_EQ(rows->Fields()[0]->AsString(),
            u"42");  // the working copy ran on the server

  // Cancel leaves the component as it was.
  EditVerb<TMSSQLEditorForm>(sql, 0, u"MSSQL E&ditor...", u"MSSQLEditorForm", [&](TMSSQLEditorForm& f) {
    ui_.Type(*f.FindFrame<TYKSQLFrame>()->meSQL, u"DELETE FROM ed_t");
    ui_.Click(*f.btCancel);
  });
  EXPECT_EQ(sql->SQL().Text(), u"INSERT INTO ed_t VALUES (:id)\n");
}

TEST_F(MSSQLEditorTest, DatabaseErrorBringsTheSQLTextBack) {
  // The misspelt keyword makes the server reject the statement, which is the error this test
  // needs.
  TMSSQL* sql = NewSQL(*designer_, conn_, u"SELEC 1");
  EditVerb<TMSSQLEditorForm>(sql, 0, u"MSSQL E&ditor...", u"MSSQLEditorForm", [&](TMSSQLEditorForm& f) {
    // Starts from another page, as otherwise the return to the SQL page could not be noticed.
    ui_.SelectPage(*f.PageControl, f.shMacros->PageIndex());
    ui_.Click(*f.btExecute);
    EXPECT_EQ(f.PageControl->ActivePage(), f.shSQL);
    EXPECT_TRUE(f.FindFrame<TYKSQLFrame>()->meSQL->Focused());
    // The error does not close the form, so the script still has to.
    ui_.Click(*f.btCancel);
  });
  // The error itself was shown.
  ASSERT_EQ(ui_.Prompts().size(), 1u);
  // Only a part of the message is compared; the full text is printed if the part is missing.
  EXPECT_NE(ui_.Prompts()[0].Text.find(u"Incorrect syntax"), String::npos) << StringToUtf8(ui_.Prompts()[0].Text);
}

TEST_F(MSSQLEditorTest, ToolButtonsFollowTheInstalledToolsAndTheConnection) {
  namespace fs = std::filesystem;
  std::string bin = StringToUtf8(tmp_.Path()) + "/bin";
  fs::create_directories(bin);
  std::ofstream(bin + "/ssms.exe") << "#!/bin/sh\n";
  fs::permissions(bin + "/ssms.exe", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // Copied into a string at once, since setenv may invalidate the pointer that getenv returned.
  std::string oldPath = path ? path : "";
  // Replaces the search path instead of extending it, so that tools installed elsewhere on the
  // machine cannot change the result. It has to be set before the first editor opens.
  setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);

  TMSCompactConnection compact;
  struct TCase {
    TCustomMSConnection* Connection;
    bool Visible;
  };
  // The button shows for a server connection and also for none at all; only the compact connection
  // hides it.
  for (TCase k : {TCase{conn_, true}, TCase{nullptr, true}, TCase{&compact, false}}) {
    TMSSQL* sql = NewSQL(*designer_, nullptr, u"SELECT 1");
    // Set separately because NewSQL accepts a TMSConnection only, while the cases also hold a
    // compact connection through the common base type.
    sql->SetConnection(k.Connection);
    EditVerb<TMSSQLEditorForm>(sql, 0, u"MSSQL E&ditor...", u"MSSQLEditorForm", [&](TMSSQLEditorForm& f) {
      EXPECT_FALSE(f.btQueryAnalyzer->Visible());
      EXPECT_EQ(f.btManagementStudio->Visible(), k.Visible);
      ui_.Click(*f.btCancel);
    });
  }
  // A query without a connection shows them too; the form then keeps its minimum width.
  auto* query = static_cast<TMSQuery*>(designer_->CreateComponent(&TMSQuery::StaticClassInfo()));
  // Takes away a connection the designer may have assigned on creation, so that the query really
  // has none.
  query->SetConnection(nullptr);
  EditVerb<TMSQueryEditorForm>(query, 1, u"MSQuery E&ditor...", u"MSQueryEditorForm", [&](TMSQueryEditorForm& f) {
    EXPECT_TRUE(f.btManagementStudio->Visible());
    EXPECT_EQ(f.Constraints().MinWidth(), 652);
    ui_.Click(*f.btCancel);
  });
  // The environment belongs to the whole process, so the old path is put back for the tests that
  // follow. A failed ASSERT inside EditVerb or a script returns from there only and does not skip
  // this line.
  setenv("PATH", oldPath.c_str(), 1);
}

TEST_F(MSSQLEditorTest, QueryEditorTabsUpdateSQLAndGenerator) {
  conn_->ExecSQL(u"CREATE TABLE qe_t (id int PRIMARY KEY, name varchar(20))");
  auto* query = static_cast<TMSQuery*>(designer_->CreateComponent(&TMSQuery::StaticClassInfo()));
  query->SetConnection(conn_);
  query->SQL().SetText(u"SELECT * FROM qe_t");
  EditVerb<TMSQueryEditorForm>(query, 1, u"MSQuery E&ditor...", u"MSQueryEditorForm", [&](TMSQueryEditorForm& f) {
    // Guards the indexes up to 7 used below; the order of the frames is part of what is checked.
    ASSERT_EQ(f.Frames().size(), 8u);
    EXPECT_NE(dynamic_cast<TMSParamsFrame*>(f.Frames()[1]), nullptr);
    EXPECT_NE(dynamic_cast<TMSSPCallFrame*>(f.Frames()[3]), nullptr);
    EXPECT_NE(dynamic_cast<TYKUpdateSQLFrame*>(f.Frames()[4]), nullptr);
    EXPECT_NE(dynamic_cast<TYKSQLGeneratorFrame*>(f.Frames()[5]), nullptr);
    EXPECT_EQ(f.Frames()[4]->Page(), f.shEditSQL);
    EXPECT_EQ(f.Frames()[5]->Page(), f.shGenerator);
    auto* map = dynamic_cast<TYKDataTypeMapFrame*>(f.Frames()[6]);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->Page(), f.shDataTypeMap);
    // A query may be described from its editor, unlike a stored procedure, where the same frame
    // has this turned off.
    EXPECT_TRUE(map->DescribeFields());
    EXPECT_NE(dynamic_cast<TYKConditionsFrame*>(f.Frames()[7]), nullptr);
    EXPECT_EQ(f.Frames()[7]->Page(), f.shConditions);
    EXPECT_EQ(f.Width(), 658);
    EXPECT_FALSE(f.btManagementStudio->Visible());
    EXPECT_EQ(f.Constraints().MinWidth(), 0);  // no tool: the minimum width stays

    ui_.SelectPage(*f.PageControl, f.shGenerator->PageIndex());
    auto* gen = f.FindFrame<TYKSQLGeneratorFrame>();
    // Without the refresh statement the generator must leave SQLRefresh empty, which is checked
    // after OK.
    ui_.Check(*gen->cbRefresh, false);
    ui_.Click(*gen->btGenerate);
    auto* upd = f.FindFrame<TYKUpdateSQLFrame>();
    ui_.SelectPage(*f.PageControl, f.shEditSQL->PageIndex());
    // The insert statement is the one shown first; picking another statement type swaps the text
    // in the same memo.
    EXPECT_NE(upd->meSQL->Text().find(u"INSERT INTO"), String::npos) << StringToUtf8(upd->meSQL->Text());
    ui_.Pick(*upd->cbStatementType, u"Delete");
    EXPECT_NE(upd->meSQL->Text().find(u"DELETE FROM"), String::npos) << StringToUtf8(upd->meSQL->Text());
    // Overwrites the generated DELETE by hand. The edit must reach SQLDelete only, while SQLInsert
    // keeps the generated text.
    ui_.Type(*upd->meSQL, u"DELETE FROM qe_t WHERE id = :Old_id");
    ui_.Click(*f.btOk);
  });
  EXPECT_NE(query->SQLInsert().Text().find(u"INSERT INTO"), String::npos);
  EXPECT_EQ(query->SQLDelete().Text(), u"DELETE FROM qe_t WHERE id = :Old_id\n");
  EXPECT_EQ(query->SQLRefresh().Text(), u"");
  EXPECT_EQ(query->SQL().Text(), u"SELECT * FROM qe_t\n");

  // A database error from the generator brings the SQL text back.
  query->SQL().SetText(u"SELECT * FROM no_such_table");
  EditVerb<TMSQueryEditorForm>(query, 1, u"MSQuery E&ditor...", u"MSQueryEditorForm", [&](TMSQueryEditorForm& f) {
    ui_.SelectPage(*f.PageControl, f.shGenerator->PageIndex());
    ui_.Click(*f.FindFrame<TYKSQLGeneratorFrame>()->btGenerate);
    EXPECT_EQ(f.PageControl->ActivePage(), f.shSQL);
    EXPECT_TRUE(f.FindFrame<TYKSQLFrame>()->meSQL->Focused());
    ui_.Click(*f.btCancel);
  });
  // One prompt for both forms together: the first generation must have raised none.
  EXPECT_EQ(ui_.Prompts().size(), 1u);
}

TEST_F(MSSQLEditorTest, StoredProcEditorPicksTheProcedureFromTheServer) {
  conn_->ExecSQL(u"CREATE PROCEDURE sp_ed @a int AS SELECT @a");
  auto* proc = static_cast<TMSStoredProc*>(designer_->CreateComponent(&TMSStoredProc::StaticClassInfo()));
  proc->SetConnection(conn_);
  EditVerb<TMSStoredProcEditorForm>(proc, 1, u"MSStoredProc E&ditor...", u"MSStoredProcEditorForm",
                                    [&](TMSStoredProcEditorForm& f) {
                                      // The call tab on the SQL page and again on its own page.
                                      ASSERT_EQ(f.Frames().size(), 7u);
                                      // The map without describing the fields (that would run the
                                      // procedure); no conditions.
                                      auto* map = dynamic_cast<TYKDataTypeMapFrame*>(f.Frames()[6]);
                                      ASSERT_NE(map, nullptr);
                                      EXPECT_EQ(map->Page(), f.shDataTypeMap);
                                      EXPECT_FALSE(map->DescribeFields());
                                      EXPECT_FALSE(map->btDescribe->Visible());
                                      EXPECT_EQ(f.FindFrame<TYKConditionsFrame>(), nullptr);
                                      // Taken by index because the form has two frames of this
                                      // class, at 0 and 3, and a search by class could not say
                                      // which one is meant.
                                      auto* call = dynamic_cast<TMSSPCallFrame*>(f.Frames()[0]);
                                      ASSERT_NE(call, nullptr);
                                      EXPECT_EQ(call->Page(), f.shSQL);
                                      EXPECT_NE(dynamic_cast<TMSSPCallFrame*>(f.Frames()[3]), nullptr);
                                      EXPECT_EQ(f.Frames()[3]->Page(), f.shGeneratorSPC);
                                      EXPECT_EQ(f.Width(), 658);
                                      EXPECT_EQ(f.btnQuertAnalyzer->Caption(), u"Query Analyzer");
                                      EXPECT_TRUE(call->cbSystem->Checked());
                                      EXPECT_EQ(call->cbStoredProcNameSP->Width(), 304);
                                      // The list of procedures is fetched when the box drops down,
                                      // and ListGot() records that it is there.
                                      ui_.DropDown(*call->cbStoredProcNameSP);
                                      EXPECT_TRUE(call->ListGot());
                                      // Looks for the one name instead of comparing the whole
                                      // list, as the server may list other procedures as well.
                                      EXPECT_GE(call->cbStoredProcNameSP->Items().IndexOf(u"dbo.sp_ed"), 0)
                                          << StringToUtf8(call->cbStoredProcNameSP->Items().Text());
                                      // Changing the system filter makes the fetched list out of
                                      // date, so ListGot() falls back to false.
                                      ui_.Check(*call->cbSystem, false);
                                      EXPECT_FALSE(call->ListGot());  // fetched again on the next drop-down
                                      ui_.Type(*call->cbStoredProcNameSP, u"dbo.sp_ed");
                                      // Builds the call for the typed name. After OK the component
                                      // has the name and the parameter, found as "a" without the @
                                      // of its declaration.
                                      ui_.Click(*call->btGenerate);
                                      ui_.Click(*f.btOk);
                                    });
  EXPECT_EQ(proc->StoredProcName(), u"dbo.sp_ed");
  EXPECT_NE(proc->FindParam(u"a"), nullptr);
}

TEST_F(MSSQLEditorTest, TableEditorSetsTypeRulesAndConditions) {
  conn_->ExecSQL(u"CREATE TABLE te_t (id int PRIMARY KEY, code tinyint, price decimal(10,2))");
  // Two rows that differ in each column, so the condition id > 1 must leave exactly the second
  // one: 2, 20, 2.25.
  conn_->ExecSQL(u"INSERT INTO te_t VALUES (1, 10, 1.50)");
  conn_->ExecSQL(u"INSERT INTO te_t VALUES (2, 20, 2.25)");
  auto* table = static_cast<TMSTable*>(designer_->CreateComponent(&TMSTable::StaticClassInfo()));
  table->SetConnection(conn_);
  table->SetTableName(u"te_t");
  const int modified = designer_->ModifiedCount();
  EditVerb<TMSTableEditorForm>(table, 1, u"MSTable E&ditor...", u"MSTableEditorForm", [&](TMSTableEditorForm& f) {
    ASSERT_EQ(f.Frames().size(), 2u);
    auto* map = dynamic_cast<TYKDataTypeMapFrame*>(f.Frames()[0]);
    auto* conditions = dynamic_cast<TYKConditionsFrame*>(f.Frames()[1]);
    ASSERT_TRUE(map && conditions);
    EXPECT_EQ(map->Page(), f.shDataTypeMap);
    EXPECT_EQ(conditions->Page(), f.shConditions);
    EXPECT_LT(f.shDataTypeMap->PageIndex(), f.shConditions->PageIndex());
    EXPECT_TRUE(map->lbRules->Items().Text().empty());
    ui_.Pick(*map->cbDBType, u"Decimal");
    // Equal lower and upper bounds are shown as a single value, "(scale 2)", in the rule list.
    ui_.Type(*map->edScaleMin, u"2");
    ui_.Type(*map->edScaleMax, u"2");
    ui_.Pick(*map->cbFieldType, u"Float");
    ui_.Click(*map->btAdd);
    ui_.Pick(*map->cbDBType, u"Tinyint");
    // Clears the bounds typed for the Decimal rule so that they cannot end up in the Tinyint rule.
    ui_.Type(*map->edScaleMin, u"");
    ui_.Type(*map->edScaleMax, u"");
    ui_.Pick(*map->cbFieldType, u"String");
    ui_.Check(*map->cbIgnoreErrors);
    ui_.Click(*map->btAdd);
    // The error box is not touched again and stays ticked after an add, which is why the Int rule
    // also reads "errors ignored".
    ui_.Pick(*map->cbDBType, u"Int");
    ui_.Pick(*map->cbFieldType, u"Int64");
    ui_.Click(*map->btAdd);
    EXPECT_EQ(map->lbRules->Items().Text(),
              u"Decimal (scale 2) -> Float\nTinyint -> String, errors ignored\nInt -> Int64, errors ignored\n");
    // A bound that is no number: the error goes to the IDE, no rule is added.
    ui_.Answer(mrOk);
    // The queued answer closes the error message. The rule count staying at 3 shows that the
    // faulty bound stopped the add.
    ui_.Type(*map->edLengthMin, u"x");
    ui_.Click(*map->btAdd);
    EXPECT_EQ(map->lbRules->Count(), 3);
    ui_.Type(*map->edLengthMin, u"");
    // Index 2 is the Int rule. With it removed, id is described below as Integer again and not as
    // Int64.
    ui_.Pick(*map->lbRules, 2);
    ui_.Click(*map->btRemove);
    // The working copy's fields as the rules make them.
    ui_.Click(*map->btDescribe);
    EXPECT_EQ(map->lbFields->Items().Text(), u"id: Integer\ncode: String\nprice: Float\n");
    ui_.SelectPage(*f.PageControl, f.shConditions->PageIndex());
    ui_.Type(*conditions->meConditions, u"id > 1");
    ui_.Click(*f.btOk);
  });
  // The faulty length bound is the only thing that may have raised a prompt; describing the fields
  // and pressing OK must not.
  ASSERT_EQ(ui_.Prompts().size(), 1u);
  EXPECT_EQ(ui_.Prompts()[0].Kind, pkException);
  EXPECT_GT(designer_->ModifiedCount(), modified);
  ASSERT_EQ(table->DataTypeMap().Count(), 2);
  EXPECT_EQ(table->FilterSQL(), u"id > 1");
  // Opens the real component to show that the rules and the condition work outside the editor: one
  // row is left, price arrives as a float and code as a string.
  table->Open();
  EXPECT_EQ(table->RecordCount(), 1);
  EXPECT_EQ(table->FieldByName(u"price")->DataType(), ftFloat);
  // 2.25 can be held exactly in binary, so the conversion from decimal loses nothing.
  EXPECT_DOUBLE_EQ(table->FieldByName(u"price")->AsFloat(), 2.25);
  EXPECT_EQ(table->FieldByName(u"code")->AsString(), u"20");
  table->Close();
  // Opened again, the form shows what the component holds.
  EditVerb<TMSTableEditorForm>(table, 1, u"MSTable E&ditor...", u"MSTableEditorForm", [&](TMSTableEditorForm& f) {
    // Two rules, as the third was removed before OK.
    EXPECT_EQ(f.FindFrame<TYKDataTypeMapFrame>()->lbRules->Count(), 2);
    EXPECT_EQ(f.FindFrame<TYKConditionsFrame>()->meConditions->Text(), u"id > 1");
    ui_.Click(*f.btCancel);
  });
}

TEST_F(MSSQLEditorTest, UpdateSQLEditorGeneratesFromTheServedQuery) {
  conn_->ExecSQL(u"CREATE TABLE us_t (id int PRIMARY KEY, name varchar(20))");
  auto* query = static_cast<TMSQuery*>(designer_->CreateComponent(&TMSQuery::StaticClassInfo()));
  query->SetConnection(conn_);
  query->SQL().SetText(u"SELECT * FROM us_t");
  auto* update = static_cast<TMSUpdateSQL*>(designer_->CreateComponent(&TMSUpdateSQL::StaticClassInfo()));
  // Links the update component to the query whose SQL and connection the generator works from.
  update->SetDataSet(query);
  // A statement the generator does not produce here, set beforehand to show that generating leaves
  // it alone.
  update->LockSQL().SetText(u"SELECT 1");
  EditVerb<TMSUpdateSQLEditorForm>(update, 0, u"MSUpdateSQL E&ditor...", u"MSUpdateSQLEditorForm",
                                   [&](TMSUpdateSQLEditorForm& f) {
                                     ASSERT_EQ(f.Frames().size(), 2u);
                                     EXPECT_EQ(f.Frames()[0]->Page(), f.shEditSQL);
                                     EXPECT_EQ(f.Frames()[1]->Page(), f.shGenerator);
                                     ui_.SelectPage(*f.PageControl, f.shGenerator->PageIndex());
                                     // Generates with the settings the page opens with. The
                                     // statements go to the working copy and reach the update
                                     // component on OK.
                                     ui_.Click(*f.FindFrame<TYKSQLGeneratorFrame>()->btGenerate);
                                     ui_.Click(*f.btOk);
                                   });
  EXPECT_NE(update->InsertSQL().Text().find(u"INSERT INTO"), String::npos) << StringToUtf8(update->InsertSQL().Text());
  EXPECT_NE(update->ModifySQL().Text().find(u"UPDATE"), String::npos);
  EXPECT_EQ(update->LockSQL().Text(), u"SELECT 1\n");  // not generated: kept
  EXPECT_TRUE(query->SQLInsert().Text().empty());      // the served query is untouched
}
