// The connection editor driven as a developer would, through the component
// editor's verb and the form toolkit's driver, against the test server; the
// result is checked on the component.
#include <gtest/gtest.h>

#include "DesignServerSuite.h"
#include "design/MSConnectionEditor.h"
#include "design/MSDesign.h"
#include "design/MSDumpEditor.h"
#include "design/MSReg.h"
#include "os/OsShell.h"
#include "sqlserver/MSCompactConnection.h"
#include "ui/UiForms.h"

namespace {

// Scripts the connection editor, the compact connection editor and the dump editor through their
// component editors and checks what reaches the component. Each test queues its steps with the
// driver, runs a verb that shows the form modally, and inspects the component once the verb has
// returned. While a connection form is open its changes live on LocalConnection, a separate
// working copy, so OK and Cancel can be told apart. Answers to error prompts and file dialogs must
// likewise be queued before the action that raises them.
class MSConnectionEditorTest : public TDesignServerSuite {
 protected:
  // Opens the editor through the connection's first verb, running Steps on the form.
  void Edit(std::function<void(TMSConnectionEditorForm&)> steps, TComponent* component = nullptr,
            const String& formName = u"MSConnectionEditorForm") {
    // Queued before the verb runs, because the modal form holds up this function until it closes.
    // The reference cast throws std::bad_cast if another class of form appears under the expected
    // name.
    ui_.WhenModal({[steps](TCustomForm& f) { steps(dynamic_cast<TMSConnectionEditorForm&>(f)); }}, formName);
    auto editor = TIDEServices::Instance().CreateComponentEditor(component ? component : conn_, designer_.get());
    // A failed ASSERT returns from Edit only; the calling test goes on with its own checks.
    ASSERT_EQ(editor->GetVerb(0), u"Connection Editor...");
    editor->ExecuteVerb(0);
  }
};

}  // namespace

TEST_F(MSConnectionEditorTest, DatabaseListPortAndAuthenticationReachTheComponentOnOK) {
  conn_->SetPort(server_->Port());
  // Taken before the edit so that the later comparison shows that OK marked the design as
  // modified.
  int modified = designer_->ModifiedCount();
  Edit([&](TMSConnectionEditorForm& f) {
    EXPECT_EQ(f.edServer->Text(), u"127.0.0.1");
    EXPECT_EQ(f.edPort->Text(), IntToStr(server_->Port()));
    // Compares a list position with an enum value, so the order of the items in edAuth has to
    // follow the authentication enum.
    EXPECT_EQ(f.edAuth->ItemIndex(), auServer);
    EXPECT_EQ(f.lbVersion->Caption(), u"9.3.2 ");
    // Without database tools the existing-connection row is gone and the panel moves up.
    EXPECT_FALSE(f.cbExisting->Visible());
    EXPECT_EQ(f.Panel->Top(), 40 - 33);
    // The list is read only after the drop-down; the two names found there also set DropDownCount
    // to 2.
    ui_.DropDown(*f.edDatabase);
    EXPECT_EQ(f.edDatabase->Items().Text(), u"master\ntestdb\n");
    EXPECT_EQ(f.edDatabase->DropDownCount(), 2);
    ui_.Pick(*f.edDatabase, u"testdb");
    // Item 0 switches the user name and password off and item 1 switches them on again. Ending on
    // item 1 is what makes the component come out as auServer below.
    ui_.Pick(*f.edAuth, 0);
    EXPECT_FALSE(f.edUsername->Enabled());
    EXPECT_FALSE(f.edPassword->Enabled());
    ui_.Pick(*f.edAuth, 1);
    EXPECT_TRUE(f.edUsername->Enabled());
    ui_.Click(*f.btConnect);
    EXPECT_TRUE(f.LocalConnection()->Connected());
    EXPECT_FALSE(f.meInfo->Lines().Text().empty());
    EXPECT_FALSE(conn_->Connected());  // the component itself is untouched until OK
    ui_.Click(*f.btOk);
  });
  EXPECT_EQ(conn_->Database(), u"testdb");
  EXPECT_EQ(conn_->Authentication(), auServer);
  EXPECT_FALSE(conn_->LoginPrompt());
  EXPECT_GT(designer_->ModifiedCount(), modified);
  // Listing the databases, connecting and pressing OK must raise neither an error nor a question.
  EXPECT_TRUE(ui_.Prompts().empty());
}

TEST_F(MSConnectionEditorTest, PortEdgeCasesAndCancel) {
  conn_->SetPort(server_->Port());
  Edit([&](TMSConnectionEditorForm& f) {
    // Clearing the port and leaving it restores 1433.
    ui_.Type(*f.edPort, u"");
    ui_.Leave(*f.edPort);
    EXPECT_EQ(f.edPort->Text(), u"1433");
    // LocalConnection() hands out the base connection type, so the cast is needed to reach Port.
    EXPECT_EQ(static_cast<TMSConnection*>(f.LocalConnection())->Port(), 1433);
    // A port that is no number: the error goes to the IDE, the focus back to the port.
    ui_.Answer(mrOk);
    ui_.Type(*f.edPort, u"x");
    EXPECT_TRUE(f.edPort->Focused());
    // A valid number is taken over as it is typed: the working copy has 1500 without the field
    // being left.
    ui_.Type(*f.edPort, u"1500");
    EXPECT_EQ(static_cast<TMSConnection*>(f.LocalConnection())->Port(), 1500);
    ui_.Click(*f.btCancel);
  });
  // Only the "x" may raise a prompt; the emptied port was replaced by the default silently.
  ASSERT_EQ(ui_.Prompts().size(), 1u);
  EXPECT_EQ(ui_.Prompts()[0].Kind, pkException);
  EXPECT_EQ(conn_->Port(), server_->Port());  // cancelled: nothing reached the component
}

TEST_F(MSConnectionEditorTest, ToolButtonsKeepToTheButtonRowAndTheLoginPromptIsLocked) {
  Edit([&](TMSConnectionEditorForm& f) {
    TCustomYKConnection& local = *f.LocalConnection();
    // The lock belongs to the working copy while the form is open; the component's own connection
    // is never locked.
    EXPECT_TRUE(TDBAccessUtils::LockLoginPrompt(local));
    EXPECT_FALSE(TDBAccessUtils::LockLoginPrompt(*conn_));
    // The developer drags the form larger: the row stays at the bottom, OK and Cancel
    // at its right end, the tool buttons on the row with them.
    for (auto [width, height] : {std::pair(620, 420), std::pair(480, 360)}) {
      // One size is larger and one smaller, so the layout is checked in both directions. With
      // width 620 the right edge of Cancel must be at 612, with 480 at 472.
      f.SetBounds(f.Left(), f.Top(), width, height);
      EXPECT_EQ(f.BtnPanel->Top() + f.BtnPanel->Height(), height);
      EXPECT_EQ(f.BtnPanel->Width(), width);
      EXPECT_EQ(f.btCancel->Left() + f.btCancel->Width(), width - 8);
      EXPECT_EQ(f.btManagementStudio->Parent(), f.BtnPanel);
      EXPECT_EQ(f.btManagementStudio->Top(), f.btOk->Top());
      EXPECT_EQ(f.btQueryAnalyzer->Top(), f.btOk->Top());
      EXPECT_EQ(f.btOk->Top(), (f.BtnPanel->Height() - f.btOk->Height()) / 2);
    }
    // A close something else refuses keeps the lock; one that goes through lifts it.
    auto handler = f.OnCloseQuery;
    // The refusal is set before the form's own handler runs, so the handler sees canClose already
    // false and must leave the lock in place.
    f.OnCloseQuery = [&](TObject* sender, bool& canClose) {
      canClose = false;
      handler(sender, canClose);
    };
    EXPECT_FALSE(f.CloseQuery());
    EXPECT_TRUE(TDBAccessUtils::LockLoginPrompt(local));
    // Put back before the form really closes: the replacement would refuse every close, and it
    // refers to a local of this script.
    f.OnCloseQuery = handler;
    // CloseQuery only asks whether closing is allowed. The form stays open, yet the lock is lifted
    // already at this point.
    EXPECT_TRUE(f.CloseQuery());
    EXPECT_FALSE(TDBAccessUtils::LockLoginPrompt(local));
    ui_.Click(*f.btCancel);
  });
}

TEST_F(MSConnectionEditorTest, ExistingConnectionsOfTheDatabaseTools) {
  TMSDesignUtils::Finalize();
  // The tools must be installed and filled before the form opens, as the existing-connection row
  // depends on them. TearDown frees them, so other tests start without any.
  TDBTools& tools = TDBTools::Create();
  tools.Installed = true;
  tools.Connections = {{u"Dev", u"Data Source=devsrv;User ID=dev;Password=pw;Initial Catalog=devdb"},
                       {u"Win", u"Data Source=winsrv;Integrated Security=sspi;Initial Catalog=w"}};
  Edit([&](TMSConnectionEditorForm& f) {
    EXPECT_TRUE(f.cbExisting->Visible());
    EXPECT_EQ(f.cbExisting->Items().Text(), u"Dev\nWin\n");
    ui_.Pick(*f.cbExisting, u"Win");
    EXPECT_EQ(f.edServer->Text(), u"winsrv");
    EXPECT_EQ(f.edAuth->ItemIndex(), auWindows);
    EXPECT_FALSE(f.edUsername->Enabled());
    // No "Integrated Security" at all: SQL Server authentication, no conversion error.
    ui_.Pick(*f.cbExisting, u"Dev");
    EXPECT_EQ(f.edAuth->ItemIndex(), auServer);
    EXPECT_EQ(f.edUsername->Text(), u"dev");
    EXPECT_EQ(f.edDatabase->Text(), u"devdb");
    ui_.Click(*f.btOk);
  });
  EXPECT_TRUE(ui_.Prompts().empty());
  // The component gets the values of Dev, the last entry picked, with nothing left over from Win.
  EXPECT_EQ(conn_->Server(), u"devsrv");
  EXPECT_EQ(conn_->Username(), u"dev");
  EXPECT_EQ(conn_->Database(), u"devdb");
  EXPECT_EQ(conn_->Authentication(), auServer);
}

TEST_F(MSConnectionEditorTest, CompactDatabaseHistory) {
  const String history = u"\\SOFTWARE\\Quarrix\\KVOR\\Connect\\Everywhere";
  {
    // SetUp has redirected HKEY_CURRENT_USER to a file in the temporary directory, so the history
    // is private to this test. The block ends this registry object before the editor works on the
    // same key.
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(history, true));
    reg.WriteString(u"Database 0", u"/data/a.sdf");
    reg.WriteString(u"Database 1", u"/data/b.sdf");
    reg.WriteString(u"database 7x", u"/data/d.sdf");  // not "Database" and digits: not offered
    reg.WriteString(u"Other", u"/data/c.sdf");
  }
  auto* compact = static_cast<TMSCompactConnection*>(designer_->CreateComponent(&TMSCompactConnection::StaticClassInfo()));
  // The current database is also in the history; the list below must still show it once only.
  compact->SetDatabase(u"/data/b.sdf");
  const String chosen = tmp_.Path() + u"/new.sdf";
  auto form = [](TCustomForm& f) -> TMSConnectionEditorForm& { return dynamic_cast<TMSConnectionEditorForm&>(f); };
  // Two scripts are queued for one showing of the form. The chosen file arrives by a posted
  // message, so it can be checked only after the first script has returned and messages have been
  // handled.
  ui_.WhenModal({[&](TCustomForm& cf) {
                   TMSConnectionEditorForm& f = form(cf);
                   EXPECT_FALSE(f.edServer->Visible());
                   EXPECT_FALSE(f.edPort->Enabled());
                   EXPECT_FALSE(f.btQueryAnalyzer->Visible());
                   ui_.DropDown(*f.edDatabase);
                   EXPECT_EQ(f.edDatabase->Items().Text(), u"/data/a.sdf\n/data/b.sdf\n<Browse...>\n");
                   ui_.Pick(*f.edDatabase, u"/data/a.sdf");
                   // Browsing and cancelling keeps the previous choice.
                   ui_.CancelFile();
                   ui_.Pick(*f.edDatabase, u"<Browse...>");
                   EXPECT_EQ(f.edDatabase->Text(), u"/data/a.sdf");
                   EXPECT_EQ(f.LocalConnection()->Database(), u"/data/a.sdf");
                   // A file chosen in the dialog arrives through the posted message.
                   ui_.AnswerFile(chosen);
                   ui_.Pick(*f.edDatabase, u"<Browse...>");
                 },
                 [&](TCustomForm& cf) {
                   TMSConnectionEditorForm& f = form(cf);
                   EXPECT_EQ(f.edDatabase->Text(), chosen);
                   EXPECT_EQ(f.LocalConnection()->Database(), chosen);
                   ui_.Click(*f.btOk);
                 }},
                u"MSCompactConnectionEditorForm");
  TIDEServices::Instance().CreateComponentEditor(compact, designer_.get())->ExecuteVerb(0);
  EXPECT_EQ(compact->Database(), chosen);
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly(history));
  TStringList names;
  reg.GetValueNames(names);
  // Sorted so that the comparison does not depend on the order in which the registry returns the
  // names.
  names.Sort();
  EXPECT_EQ(names.Text(), u"Database 0\nDatabase 1\nDatabase 2\nDatabase 3\nDatabase 4\n");
  // The chosen file takes number 0 and the earlier entries move down: a from 0 to 1, b from 1 to
  // 2. The values named "database 7x" and "Other" were not offered in the list, but they are kept
  // and renumbered as 3 and 4, and their old names are gone.
  EXPECT_EQ(reg.ReadString(u"Database 0"), chosen);
  EXPECT_EQ(reg.ReadString(u"Database 1"), u"/data/a.sdf");
  EXPECT_EQ(reg.ReadString(u"Database 2"), u"/data/b.sdf");
  EXPECT_EQ(reg.ReadString(u"Database 3"), u"/data/d.sdf");
  EXPECT_EQ(reg.ReadString(u"Database 4"), u"/data/c.sdf");
  // The prefix is matched without regard to case and may stand alone; a letter after the digits or
  // a name shorter than the prefix is rejected.
  EXPECT_TRUE(TMSConnectionEditorForm::IsValidKeyValue(u"DATABASE 12", u"Database"));
  EXPECT_TRUE(TMSConnectionEditorForm::IsValidKeyValue(u"Database", u"Database"));
  EXPECT_FALSE(TMSConnectionEditorForm::IsValidKeyValue(u"Database1x", u"Database"));
  EXPECT_FALSE(TMSConnectionEditorForm::IsValidKeyValue(u"Data", u"Database"));
}

TEST_F(MSConnectionEditorTest, DumpEditorPicksTablesAndOptions) {
  conn_->ExecSQL(u"CREATE TABLE dump_a (id int); CREATE TABLE dump_b (id int)");
  conn_->Disconnect();
  auto* dump = static_cast<TMSDump*>(designer_->CreateComponent(&TMSDump::StaticClassInfo()));
  EXPECT_EQ(dump->Connection(), conn_);  // the only connection, given by the design notification
  dump->SetTableNames(u"dbo.dump_a");
  // Queues steps for the names form without opening it, so it must be called before the click or
  // property edit that does.
  auto pick = [&](std::function<void(TMSNamesEditorForm&)> steps) {
    ui_.WhenModal({[steps](TCustomForm& cf) { steps(dynamic_cast<TMSNamesEditorForm&>(cf)); }}, u"MSNamesEditorForm");
  };
  ui_.WhenModal({[&](TCustomForm& cf) {
                  auto& f = dynamic_cast<TMSDumpEditorForm&>(cf);
                  EXPECT_EQ(f.cbTableNames->Text(), u"dbo.dump_a");
                  EXPECT_TRUE(f.cbAddDrop->Checked());
                  EXPECT_FALSE(f.cbIdentityInsert->Checked());
                  // Queued from inside the outer script: the names form opens on top of the dump
                  // form, and these steps run during the click on btTableNames.
                  pick([&](TMSNamesEditorForm& p) {
                    EXPECT_EQ(p.lbSource->Caption(), u"Available tables");
                    EXPECT_EQ(p.DstList->Items().Text(), u"dbo.dump_a\n");
                    // IndexOf gives a negative number for a missing entry, so dump_b must be among
                    // the available tables while dump_a, already chosen, must not.
                    int b = p.SrcList->Items().IndexOf(u"dbo.dump_b");
                    ASSERT_GE(b, 0);
                    EXPECT_LT(p.SrcList->Items().IndexOf(u"dbo.dump_a"), 0);  // already chosen
                    ui_.Pick(*p.SrcList, b);
                    ui_.Click(*p.btInclude);
                    ui_.Click(*p.btOk);
                  });
                  ui_.Click(*f.btTableNames);
                  EXPECT_EQ(f.cbTableNames->Text(), u"dbo.dump_a;dbo.dump_b");
                  ui_.Check(*f.cbAddDrop, false);
                  ui_.Check(*f.cbIdentityInsert, true);
                  ui_.Click(*f.btOk);
                }},
                u"MSDumpEditorForm");
  auto editor = TIDEServices::Instance().CreateComponentEditor(dump, designer_.get());
  ASSERT_EQ(editor->GetVerb(0), u"MSDump E&ditor...");
  editor->ExecuteVerb(0);
  EXPECT_EQ(dump->GetTableNames(), u"dbo.dump_a;dbo.dump_b");
  EXPECT_FALSE(dump->Options().AddDrop());
  // IdentityInsert is reached through TMSDumpOptions, hence the cast from the type Options()
  // returns.
  EXPECT_TRUE(static_cast<TMSDumpOptions&>(dump->Options()).IdentityInsert());

  // The property editor's picker: an empty selection gives empty table names.
  pick([&](TMSNamesEditorForm& p) {
    ui_.Click(*p.btExcludeAll);
    ui_.Click(*p.btOk);
  });
  // Opens the names form directly from the property, without the dump form around it, and writes
  // the result straight to the component.
  TIDEServices::Instance().CreatePropertyEditor(designer_.get(), {dump}, u"TableNames")->Edit();
  EXPECT_EQ(dump->GetTableNames(), u"");

  // Without a connection the picker is refused with the database error.
  dump->SetConnection(nullptr);
  ui_.Answer(mrOk);
  ui_.WhenModal({[&](TCustomForm& cf) {
                  auto& f = dynamic_cast<TMSDumpEditorForm&>(cf);
                  // No script is queued for the names form here, because the error must come up in
                  // its place. The dump form survives the error and is cancelled.
                  ui_.Click(*f.btTableNames);
                  ui_.Click(*f.btCancel);
                }},
                u"MSDumpEditorForm");
  editor->ExecuteVerb(0);
  ASSERT_EQ(ui_.Prompts().size(), 1u);
  EXPECT_EQ(ui_.Prompts()[0].Text, u"Connection not defined");
  // No pending scripts means that each form expected in this test really opened.
  EXPECT_TRUE(ui_.Prompts().size() == 1 && ui_.PendingModalScripts() == 0);
}
