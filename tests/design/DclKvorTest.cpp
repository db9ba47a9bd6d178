// The design-time package loaded into the IDE model: registration snapshots, verb
// lists, the product menu for installed and missing tools, the tools started with
// their argument vectors (a fake tool on a private PATH), the integration setting,
// the design utilities and notification, and unloading.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../sqlserver/BrowserResponder.h"
#include "../sqlserver/MSComponentTestUtil.h"
#include "../tds/TdsTestServer.h"
#include "design/KvorAbout.h"
#include "design/MSDesign.h"
#include "design/MSDesignUtils.h"
#include "design/MSMenu.h"
#include "design/MSReg.h"
#include "os/OsShell.h"
#include "sqlserver/MSCompactConnection.h"
#include "sqlserver/MSDump.h"
#include "sqlserver/MSLoader.h"
#include "sqlserver/MSMetadata.h"
#include "sqlserver/MSScript.h"
#include "sqlserver/MSServerEnumerator.h"
#include "sqlserver/MSServiceBroker.h"
#include "sqlserver/MSTableData.h"

namespace {

namespace fs = std::filesystem;

// Reads raw bytes through stream-buffer iterators, so line ends and blanks arrive unchanged. A
// file that cannot be opened yields an empty string, not an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A private registry (the user's tree and the machine trees in files), a private PATH,
// an empty IDE and no database tools; the package is loaded by the tests.
class DclKvorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = StringToUtf8(tmp_.Path());
    bin_ = dir_ + "/bin";
    fs::create_directories(bin_);
    // The pointer from getenv may become invalid once setenv changes the variable, so the value is
    // copied into oldPath_ first. A PATH that was not set is kept as empty text, because a null
    // pointer must not reach std::string.
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    // bin_ comes first, so a fake tool hides a real program of the same name. /bin and /usr/bin
    // stay because the fake tool's script looks up mv through PATH.
    setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
    TRegistryStore& reg = TRegistryStore::Instance();
    reg.SetRootFile(HKEY_CURRENT_USER, Utf8ToString(dir_ + "/user.reg"));
    reg.SetRootFile(HKEY_LOCAL_MACHINE, Utf8ToString(dir_ + "/hklm.reg"));
    reg.SetRootFile(HKEY_CLASSES_ROOT, Utf8ToString(dir_ + "/hkcr.reg"));
    // Clears what an earlier test may have left behind, so a test starts with no registrations and
    // no tools object. The server tests further down load the package without this fixture.
    TIDEServices::Instance().Reset();
    TDBTools::Free();
    // The opener captures this and writes to opened_. TearDown must therefore take it away again,
    // or a later link click would write into a fixture that no longer exists.
    SetUrlOpener([this](const String& url) { opened_.push_back(url); });
  }
  // Undoes SetUp. The package is unloaded first, while the private registry, the IDE model and
  // PATH are still in place for its unload code. loaded_ keeps the unload from running for a test
  // that did not load the package or has already called Unload.
  void TearDown() override {
    if (loaded_) UnloadDclKvor();
    TIDEServices::Instance().Reset();
    TDBTools::Free();
    SetUrlOpener(nullptr);
    TRegistryStore& reg = TRegistryStore::Instance();
    // The three roots that SetUp pointed into dir_ get an empty path, so the shared store no
    // longer refers to this test's directory.
    reg.SetRootFile(HKEY_CURRENT_USER, String());
    reg.SetRootFile(HKEY_LOCAL_MACHINE, String());
    reg.SetRootFile(HKEY_CLASSES_ROOT, String());
    setenv("PATH", oldPath_.c_str(), 1);
  }

  // A failed ASSERT_TRUE returns from this helper alone, not from the test that called it. loaded_
  // then stays false and TearDown does not unload a package that did not load.
  void Load() {
    ASSERT_TRUE(LoadDclKvor());
    loaded_ = true;
  }
  // Tests that check the state after unloading call this rather than UnloadDclKvor, because
  // clearing loaded_ stops TearDown from unloading a second time.
  void Unload() {
    UnloadDclKvor();
    loaded_ = false;
  }

  // A fake tool on PATH: writes its arguments, one per line, to <name>.args.
  std::string FakeTool(const std::string& name) {
    std::string file = bin_ + "/" + name;
    std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << file
                        << ".tmp'\nmv '" << file << ".tmp' '" << file << ".args'\n";
    // The stream above is a temporary, closed at the end of its statement, so the script is
    // complete on disk before it becomes executable. The tools are started directly as programs,
    // hence the execute bits.
    chmod(file.c_str(), 0755);
    return file;
  }
  // What the fake tool was started with (waits for it to finish writing).
  std::string ToolArgs(const std::string& tool) {
    std::string args = tool + ".args";
    // Waits at most 200 times 25 ms, about 5 seconds; after that ReadAll returns an empty string.
    // An .args file from an earlier start ends the wait at once, so a test that starts the same
    // tool again removes the file first.
    for (int i = 0; i < 200 && !fs::exists(args); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return ReadAll(args);
  }
  // Writes the file from scratch behind its header line, so a second call for the same root
  // replaces what the first one gave. The stream is closed before SetRootFile names the file to
  // the store again. A root other than HKEY_LOCAL_MACHINE goes to hkcr.reg.
  void MachineRegistry(HKEY root, const std::string& text) {
    std::string file = dir_ + (root == HKEY_LOCAL_MACHINE ? "/hklm.reg" : "/hkcr.reg");
    std::ofstream(file) << "KVOR registry 1\n" << text;
    TRegistryStore::Instance().SetRootFile(root, Utf8ToString(file));
  }

  // Declared first and so destroyed last: the directory object outlives the other members, whose
  // paths point into it.
  TPrivateTempDir tmp_;
  std::string dir_, bin_, oldPath_;
  bool loaded_ = false;
  // Addresses the package asked to open, in order, as recorded by the opener from SetUp.
  std::vector<String> opened_;
};

// Asks for a new editor on each call, so the same component can be checked before and after the
// tools appear. The package must be loaded, since the editors come from its registrations.
std::vector<String> Verbs(TComponent* c, TIDEDesigner* d) {
  return TIDEServices::Instance().CreateComponentEditor(c, d)->Verbs();
}

}  // namespace

// The lists are compared in order as well as in content. A component or editor added to the
// package must be added here at the place where it is registered.
TEST_F(DclKvorTest, LoadingRegistersPaletteAndEditorsAndUnloadingRemovesThem) {
  Load();
  TIDEServices& ide = TIDEServices::Instance();
  // The connect dialog comes with the dialog packages; without them its place is skipped.
  EXPECT_EQ(ide.PalettePage(u"KVOR"),
            (std::vector<String>{u"TMSConnection", u"TMSQuery", u"TMSTable", u"TMSStoredProc", u"TMSSQL", u"TMSScript",
                                 u"TMSUpdateSQL", u"TMSDataSource", u"TMSLoader", u"TMSDump", u"TMSServiceBroker",
                                 u"TMSMetadata", u"TMSSQLMonitor", u"TMSCompactConnection", u"TMSChangeNotification",
                                 u"TMSTransaction", u"TMSTableData", u"TMSEncryptor"}));
  EXPECT_EQ(ide.PalettePage(u"Data Access"), std::vector<String>{u"TKXBatchMove"});
  ASSERT_EQ(ide.SplashEntries().size(), 1u);
  EXPECT_EQ(ide.SplashEntries()[0].Version, u"9.3.2");
  EXPECT_EQ(ide.SplashEntries()[0].Bitmap, u"SPLASHBL");
  ASSERT_EQ(ide.AboutEntries().size(), 1u);
  EXPECT_EQ(ide.AboutEntries()[0].Bitmap, u"ABOUT");

  // Flattens the registrations to one line each, "type class.property editor", so that a mismatch
  // shows up as readable text. A registration without a Create function is printed as (hidden),
  // which applies to TMSStoredProc.SQL and TMSDataSetOptions.AllFieldsEditable; the visibility
  // checks below rely on these two.
  String props;
  for (const TPropertyEditorRegistration& r : ide.PropertyEditors())
    props += r.PropertyType + u" " + r.ComponentClass->ClassName() + u"." + r.PropertyName + u" " +
             (r.Editor.Create ? r.Editor.Name : String(u"(hidden)")) + u"\n";
  EXPECT_EQ(props,
            u"string TMSConnection.ConnectString TMSConnectStringPropertyEditor\n"
            u"string TMSConnection.Server TMSServerNamePropertyEditor\n"
            u"string TMSConnection.Database TMSDatabaseNamePropertyEditor\n"
            u"TCustomConnectDialog TMSConnection.ConnectDialog TMSConnectDialogPropertyEditor\n"
            u"string TMSCompactConnection.Database TMSDatabaseNamePropertyEditor\n"
            u"TCustomConnectDialog TMSCompactConnection.ConnectDialog TMSConnectDialogPropertyEditor\n"
            u"string TMSCompactConnectionOptions.LocaleIdentifier TMSLocaleIdentifierPropertyEditor\n"
            u"TStrings TMSQuery.SQL TYKPropertyEditor\n"
            u"TStrings TMSQuery.SQLDelete TYKPropertyEditor\n"
            u"TStrings TMSQuery.SQLInsert TYKPropertyEditor\n"
            u"TStrings TMSQuery.SQLLock TYKPropertyEditor\n"
            u"TStrings TMSQuery.SQLRecCount TYKPropertyEditor\n"
            u"TStrings TMSQuery.SQLRefresh TYKPropertyEditor\n"
            u"TStrings TMSQuery.SQLUpdate TYKPropertyEditor\n"
            u"TStrings TMSSQL.SQL TYKPropertyEditor\n"
            u"TStrings TMSStoredProc.SQL (hidden)\n"
            u"TStrings TMSStoredProc.SQLDelete TYKPropertyEditor\n"
            u"TStrings TMSStoredProc.SQLInsert TYKPropertyEditor\n"
            u"TStrings TMSStoredProc.SQLLock TYKPropertyEditor\n"
            u"TStrings TMSStoredProc.SQLRecCount TYKPropertyEditor\n"
            u"TStrings TMSStoredProc.SQLRefresh TYKPropertyEditor\n"
            u"TStrings TMSStoredProc.SQLUpdate TYKPropertyEditor\n"
            u"TStrings TMSUpdateSQL.InsertSQL TYKPropertyEditor\n"
            u"TStrings TMSUpdateSQL.ModifySQL TYKPropertyEditor\n"
            u"TStrings TMSUpdateSQL.DeleteSQL TYKPropertyEditor\n"
            u"TStrings TMSUpdateSQL.RefreshSQL TYKPropertyEditor\n"
            u"TStrings TMSUpdateSQL.LockSQL TYKPropertyEditor\n"
            u"Boolean TMSDataSetOptions.AllFieldsEditable (hidden)\n"
            u"string TMSMetadata.DatabaseName TMSDatabaseNamePropertyEditor\n"
            u"TStrings TMSScript.SQL TYKPropertyEditor\n"
            u"string TMSServiceBroker.Service TMSServicePropertyEditor\n"
            u"string TMSDump.TableNames TMSTableNamesEditor\n"
            u"string TMSTableData.TableTypeName TMSTableTypeNameEditor\n");

  // Same method for the component editors. The brackets in an editor's name hold its form, or
  // none, and the utilities class; the entry for TMSDataSource has no brackets.
  String editors;
  for (const TComponentEditorRegistration& r : ide.ComponentEditors())
    editors += r.ComponentClass->ClassName() + u" " + r.Editor.Name + u"\n";
  EXPECT_EQ(editors,
            u"TMSConnection TMSConnectionEditor(TMSConnectionEditorForm, TMSDesignUtils)\n"
            u"TMSCompactConnection TMSCompactConnectionEditor(TMSCompactConnectionEditorForm, TMSDesignUtils)\n"
            u"TMSQuery TMSQueryEditor(TMSQueryEditorForm, TMSDesignUtils)\n"
            u"TMSSQL TMSSQLEditor(TMSSQLEditorForm, TMSDesignUtils)\n"
            u"TMSTable TMSTableEditor(TMSTableEditorForm, TMSDesignUtils)\n"
            u"TMSStoredProc TMSStoredProcEditor(TMSStoredProcEditorForm, TMSDesignUtils)\n"
            u"TMSUpdateSQL TMSUpdateSQLEditor(TMSUpdateSQLEditorForm, TMSDesignUtils)\n"
            u"TMSScript TMSScriptEditor(TYKScriptEditorForm, TMSDesignUtils)\n"
            u"TMSLoader TYKLoaderEditor(none, TMSDesignUtils)\n"
            u"TMSDump TMSDumpEditor(TMSDumpEditorForm, TMSDesignUtils)\n"
            u"TMSServiceBroker TYKComponentEditor(none, TMSDesignUtils)\n"
            u"TMSMetadata TYKComponentEditor(none, TMSDesignUtils)\n"
            u"TMSTableData TMSTableDataEditor(none, TMSDesignUtils)\n"
            u"TMSDataSource TKXDataSourceEditor\n");

  // The Object Inspector hides the stored procedure's SQL and the options' AllFieldsEditable.
  TMSStoredProc proc;
  EXPECT_FALSE(ide.IsPropertyVisible(&proc, u"SQL"));
  // The options object itself is asked, because the hidden entry is registered for the class
  // TMSDataSetOptions and not for the components that hold such an object.
  EXPECT_FALSE(ide.IsPropertyVisible(&proc.Options(), u"AllFieldsEditable"));
  TMSQuery query;
  EXPECT_TRUE(ide.IsPropertyVisible(&query, u"SQL"));
  // Every other option is there for the Object Inspector.
  for (const TYKDataSetOption* row : TMSDataSetOptions::AllOptionRows())
    EXPECT_EQ(ide.IsPropertyVisible(&query.Options(), row->Prop.Name), row->Prop.Name != u"AllFieldsEditable")
        << StringToUtf8(row->Prop.Name);
  EXPECT_EQ(ide.DesignNotificationCount(), 1);
  ASSERT_NE(ide.MainMenu().Find(u"QuarrixMenuKvor"), nullptr);

  // Unloading has to take back what loading added: the counts and lists checked above must return
  // to empty, and Menu() to null.
  Unload();
  EXPECT_TRUE(ide.PalettePages().empty());
  EXPECT_TRUE(ide.PropertyEditors().empty());
  EXPECT_TRUE(ide.ComponentEditors().empty());
  EXPECT_TRUE(ide.SplashEntries().empty());
  EXPECT_EQ(ide.DesignNotificationCount(), 0);
  EXPECT_EQ(ide.MainMenu().Count(), 0);
  EXPECT_EQ(Menu(), nullptr);
}

TEST_F(DclKvorTest, MenuTreeForMissingAndInstalledTools) {
  // The Help menu is there before the package loads. The expected dumps have &KVOR above &Help, so
  // this checks that the package puts its menu in front of Help rather than at the end.
  TIDEServices::Instance().MainMenu().Add(std::make_unique<TIDEMenuItem>(u"HelpMenu", u"&Help"));
  Load();
  // The dumps are put together from fixed parts. Items for installed server tools come between
  // head and tail, and the Tracivo download item between tail and about while the monitor is
  // missing. The star stands at the integration item that is in force when no setting is stored.
  const String head =
      u"&KVOR [QuarrixMenuKvor]\n"
      u"  Database Tools [KVORDBToolsPageItem]\n"
      u"    Quelby Studio for SQL Server Integration [KVORQuelbyStudioIntegrationPageItem] *\n"
      u"    No Integration [KVORNoIntegrationPageItem]\n"
      u"    -\n"
      u"    Quelby Studio for SQL Server Home Page [KVORQuelbyStudioHomePageItem]\n"
      u"    Download Quelby Studio for SQL Server [KVORQuelbyStudioPageItem]\n";
  const String tail =
      u"  -\n"
      u"  KVOR Help [KVORHelpItem]\n"
      u"  KVOR FAQ [KXKVORFAQItem]\n"
      u"  -\n"
      u"  Quarrix Home Page [KXKVORHomePageItem]\n"
      u"  KVOR Home Page [KXKVORPageItem]\n";
  const String about = u"  -\n  About KVOR... [KXMSAboutItemWin32]\n&Help [HelpMenu]\n";
  TIDEMenuItem& main = TIDEServices::Instance().MainMenu();
  EXPECT_EQ(main.Dump(), head + tail + u"  Download Tracivo [KVORTracivoPageItem]\n" + about);

  // Management Studio 2005 only: its item starts sqlwb.exe.
  std::string sqlwb = FakeTool("sqlwb.exe");
  // The tool appeared after loading, so the menu is built again. The dump below still has one copy
  // of each item, which shows that AddItems replaces the old items instead of adding to them.
  ASSERT_TRUE(Menu()->AddItems(0));
  EXPECT_EQ(main.Dump(), head + u"  Management Studio [KVORMsItem]\n  -\n" + tail +
                             u"  Download Tracivo [KVORTracivoPageItem]\n" + about);
  EXPECT_EQ(Menu()->MsFile(), Utf8ToString(sqlwb));
  main.FindDeep(u"KVORMsItem")->Click();
  // The file is there but empty: Management Studio is started from the menu without arguments.
  // Query Analyzer, further down, gets the single argument -1.
  EXPECT_EQ(ToolArgs(sqlwb), "");

  // Every tool and the monitor installed.
  std::string qa = FakeTool("isqlw.exe");
  // sqlwb.exe from the step before is still on PATH. MsFile() below must name ssms.exe, so that
  // one wins when both are found.
  FakeTool("ssms.exe");
  FakeTool("tracivo");
  ASSERT_TRUE(Menu()->AddItems(0));
  EXPECT_EQ(main.Dump(), head + u"  Query Analyzer [KVORQaItem]\n  Management Studio [KVORMsItem]\n  -\n" +
                             u"  Tracivo [KVORTracivoItem]\n" + tail + about);
  EXPECT_EQ(Menu()->MsFile(), Utf8ToString(bin_ + "/ssms.exe"));
  main.FindDeep(u"KVORQaItem")->Click();
  EXPECT_EQ(ToolArgs(qa), "-1\n");
  // A tool that cannot start disables its item.
  fs::remove(qa);
  main.FindDeep(u"KVORQaItem")->Click();
  // The script was deleted without building the menu again, so the item still existed when it was
  // clicked. The failed start must end in a disabled item and not in an exception leaving Click().
  EXPECT_FALSE(main.FindDeep(u"KVORQaItem")->Enabled);

  // The radio items choose and store the integration tool.
  main.FindDeep(u"KVORNoIntegrationPageItem")->Click();
  EXPECT_EQ(TMSDesignUtils::GetCurrentIntegrationTool(), sitNone);
  EXPECT_TRUE(main.FindDeep(u"KVORNoIntegrationPageItem")->Checked);
  EXPECT_FALSE(main.FindDeep(u"KVORQuelbyStudioIntegrationPageItem")->Checked);
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly(SIntegrationKey));
  // The choice is stored as text. IntegrationToolSetting shows how it is read back: upper and
  // lower case count as the same, and an unknown text means Quelby Studio.
  EXPECT_EQ(reg.ReadString(SIntegrationValue), u"No integration");
  main.FindDeep(u"KXKVORPageItem")->Click();
  main.FindDeep(u"KVORHelpItem")->Click();
  // The page item and the help item each opened one address. The size is asserted first because
  // opened_[0] is read next.
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0], SProductPage);
}

TEST_F(DclKvorTest, VerbListsPerComponentEditor) {
  Load();
  // The designer keeps the address of root, so root is declared first and destroyed last. The same
  // order is used in the other tests that have a designer.
  TComponent root;
  TIDEDesigner designer(&root);
  auto* conn = static_cast<TMSConnection*>(designer.CreateComponent(&TMSConnection::StaticClassInfo()));
  auto make = [&](const TClassInfo& c) { return designer.CreateComponent(&c); };
  using V = std::vector<String>;
  struct TCase {
    TComponent* Component;
    V Bare;   // no server tools, no database tools
    V Tools;  // both tools installed and the database tools there
  };
  // query and queryAlone differ in their connection alone. With the tools present both get the
  // database-tools verbs, but "Query Analyzer..." and "Management Studio..." appear just for
  // query, because there is no connection to start them with for queryAlone.
  auto* query = static_cast<TMSQuery*>(make(TMSQuery::StaticClassInfo()));
  query->SetConnection(conn);
  auto* queryAlone = static_cast<TMSQuery*>(make(TMSQuery::StaticClassInfo()));
  queryAlone->SetConnection(nullptr);  // the design notification gave it the only connection
  const String dbt = u" in Quelby Studio for SQL Server...";
  std::vector<TCase> cases = {
      {conn, {u"Connection Editor...", u"Convert to TMSCompactConnection"},
       {u"Connection Editor...", u"Convert to TMSCompactConnection", u"Find in Database Explorer" + dbt,
        u"Query Analyzer...", u"Management Studio..."}},
      {make(TMSCompactConnection::StaticClassInfo()), {u"Connection Editor...", u"Convert to TMSConnection"},
       {u"Connection Editor...", u"Convert to TMSConnection", u"Management Studio..."}},
      {query, {u"Fields &Editor...", u"MSQuery E&ditor...", u"Data Editor..."},
       {u"Fields &Editor...", u"MSQuery E&ditor...", u"Data Editor...", u"Edit Query" + dbt, u"Execute" + dbt,
        u"Debug" + dbt, u"Query Builder" + dbt, u"Edit Insert SQL" + dbt, u"Edit Update SQL" + dbt,
        u"Edit Delete SQL" + dbt, u"Edit Refresh SQL" + dbt, u"Edit Lock SQL" + dbt, u"Edit Record Count SQL" + dbt,
        u"Query Analyzer...", u"Management Studio..."}},
      // Without a connection the tool verbs are left out.
      {queryAlone, {u"Fields &Editor...", u"MSQuery E&ditor...", u"Data Editor..."},
       {u"Fields &Editor...", u"MSQuery E&ditor...", u"Data Editor...", u"Edit Query" + dbt, u"Execute" + dbt,
        u"Debug" + dbt, u"Query Builder" + dbt, u"Edit Insert SQL" + dbt, u"Edit Update SQL" + dbt,
        u"Edit Delete SQL" + dbt, u"Edit Refresh SQL" + dbt, u"Edit Lock SQL" + dbt, u"Edit Record Count SQL" + dbt}},
      {make(TMSSQL::StaticClassInfo()), {u"MSSQL E&ditor..."},
       {u"MSSQL E&ditor...", u"Edit SQL" + dbt, u"Debug" + dbt}},
      {make(TMSStoredProc::StaticClassInfo()),
       {u"Fields &Editor...", u"MSStoredProc E&ditor...", u"Data Editor...", u"Convert to TMSQuery"},
       {u"Fields &Editor...", u"MSStoredProc E&ditor...", u"Data Editor...", u"Find in Database Explorer" + dbt,
        u"Debug" + dbt, u"Edit Insert SQL" + dbt, u"Edit Update SQL" + dbt, u"Edit Delete SQL" + dbt,
        u"Edit Refresh SQL" + dbt, u"Edit Lock SQL" + dbt, u"Edit Record Count SQL" + dbt, u"Convert to TMSQuery"}},
      {make(TMSTable::StaticClassInfo()), {u"Fields &Editor...", u"MSTable E&ditor...", u"Data Editor..."},
       {u"Fields &Editor...", u"MSTable E&ditor...", u"Data Editor...", u"Find in Database Explorer" + dbt,
        u"Edit Object" + dbt}},
      {make(TMSUpdateSQL::StaticClassInfo()), {u"MSUpdateSQL E&ditor..."},
       {u"MSUpdateSQL E&ditor...", u"Edit Insert SQL" + dbt, u"Edit Update SQL" + dbt, u"Edit Delete SQL" + dbt,
        u"Edit Refresh SQL" + dbt, u"Edit Lock SQL" + dbt}},
      {make(TMSScript::StaticClassInfo()), {u"MSScript E&ditor..."},
       {u"MSScript E&ditor...", u"Edit SQL" + dbt, u"Debug" + dbt}},
      {make(TMSDump::StaticClassInfo()), {u"MSDump E&ditor..."}, {u"MSDump E&ditor..."}},
      {make(TMSLoader::StaticClassInfo()), {u"Columns E&ditor...", u"Create Columns"},
       {u"Columns E&ditor...", u"Create Columns"}},
      {make(TMSTableData::StaticClassInfo()), {u"Fields &Editor..."}, {u"Fields &Editor..."}},
      {make(TMSServiceBroker::StaticClassInfo()), {}, {}},
      {make(TMSDataSource::StaticClassInfo()), {u"Fields &Editor..."}, {u"Fields &Editor..."}},
  };
  // The first pass must run before the fake tools and the tools object are created. Both passes
  // use the same components, so a difference between Bare and Tools comes from the tools and not
  // from the component's state.
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Component->Name()));
    EXPECT_EQ(Verbs(c.Component, &designer), c.Bare);
  }
  FakeTool("isqlw.exe");
  FakeTool("ssms.exe");
  TMSDesignUtils::Finalize();  // the service is tried once per setting: start again with the tool there
  // SetUp freed the tools object, so one is created here. Installed has to be true before the loop
  // below asks for verbs, since an attempt that found no tool would not be repeated.
  TDBTools::Create().Installed = true;
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Component->Name()));
    EXPECT_EQ(Verbs(c.Component, &designer), c.Tools);
  }
  // A database-tools verb runs through the tool's service.
  auto editor = TIDEServices::Instance().CreateComponentEditor(conn, &designer);
  // Index 2 in the connection's Tools list is "Find in Database Explorer", after the editor (0)
  // and the conversion (1). The service records it as "3 MSConnection1": it has its own verb
  // number, which is not the index passed here.
  editor->ExecuteVerb(2);
  ASSERT_EQ(TDBTools::Instance()->Services.size(), 1u);
  EXPECT_EQ(TDBTools::Instance()->Services[0]->VerbsRun, std::vector<String>{u"3 MSConnection1"});
}

TEST_F(DclKvorTest, ConvertVerbsReplaceTheComponentKeepingNameAndReferences) {
  Load();
  TComponent root;
  TIDEDesigner designer(&root);
  auto* conn = static_cast<TMSConnection*>(designer.CreateComponent(&TMSConnection::StaticClassInfo()));
  auto* proc = static_cast<TMSStoredProc*>(designer.CreateComponent(&TMSStoredProc::StaticClassInfo()));
  EXPECT_EQ(proc->Connection(), conn);  // the design notification took the only connection
  proc->SetStoredProcName(u"dbo.GetOrders");
  auto editor = TIDEServices::Instance().CreateComponentEditor(proc, &designer);
  // The conversion is the last verb with or without the tools: "Convert to TMSQuery" has index 3
  // in the bare list of four. Counting from the end keeps the test independent of how many tool
  // verbs come before it.
  editor->ExecuteVerb(editor->GetVerbCount() - 1);
  // The component is looked up by its old name, and the cast proves that its class changed. The
  // pointer proc refers to the replaced component and is not used from here on.
  auto* query = dynamic_cast<TMSQuery*>(designer.GetComponent(u"MSStoredProc1"));
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->Connection(), conn);

  conn->SetServer(u"srv");
  conn->SetDatabase(u"db");
  // Verb 1 of a connection editor is the conversion to the other connection class. The pointer
  // conn is not used after this; the replacement is fetched by name.
  TIDEServices::Instance().CreateComponentEditor(conn, &designer)->ExecuteVerb(1);
  auto* compact = dynamic_cast<TMSCompactConnection*>(designer.GetComponent(u"MSConnection1"));
  ASSERT_NE(compact, nullptr);
  EXPECT_EQ(compact->Database(), u"db");
  // The query was linked to the old connection, so the conversion must also move references held
  // by other components. The way back below checks the same in the other direction.
  EXPECT_EQ(query->Connection(), compact);
  TIDEServices::Instance().CreateComponentEditor(compact, &designer)->ExecuteVerb(1);
  auto* back = dynamic_cast<TMSConnection*>(designer.GetComponent(u"MSConnection1"));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(query->Connection(), back);
  // One connection and one query are left after three conversions, so no replaced component stayed
  // behind in the root.
  EXPECT_EQ(root.ComponentCount(), 2);
}

TEST_F(DclKvorTest, ToolsStartWithTheirArgumentVectors) {
  Load();
  std::string ms = FakeTool("ssms.exe");
  std::string qa = FakeTool("isqlw.exe");
  TMSConnection c;
  struct TCase {
    const char16_t *Server, *Database, *User, *Password;
    TMSAuthentication Auth;
    const char* Want;
  };
  // Want holds one argument per line. In the second row the empty database and user leave out -d
  // and -U, but -P is passed with an empty value, seen as a blank line. In the third row Windows
  // authentication gives -E, and the user and password that are set do not appear.
  const TCase cases[] = {
      // Blanks and switch-like text stay one argument each.
      {u"my server,1433", u"-x db", u"sa", u"p w -E", auServer, "-S\nmy server,1433\n-d\n-x db\n-U\nsa\n-P\np w -E\n"},
      {u"srv", u"", u"", u"", auServer, "-S\nsrv\n-P\n\n"},
      {u"srv", u"db", u"sa", u"secret", auWindows, "-S\nsrv\n-d\ndb\n-E\n"},
  };
  // The same connection serves all rows, so each pass sets all five properties and nothing carries
  // over from the row before.
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Want);
    c.SetServer(k.Server);
    c.SetDatabase(k.Database);
    c.SetUsername(k.User);
    c.SetPassword(k.Password);
    c.SetAuthentication(k.Auth);
    // Without this, ToolArgs would find the file from the previous row and return its text before
    // the new process has written anything.
    fs::remove(ms + ".args");
    RunServerTool(stManagementStudio, &c, nullptr);
    EXPECT_EQ(ToolArgs(ms), k.Want);
  }
  // A compact connection never passes -E.
  TMSCompactConnection compact;
  compact.SetUsername(u"u");
  // Asks for the argument list without starting a tool. Server and database were not set, so there
  // is no -S or -d, while the empty password still follows -P.
  EXPECT_EQ(ServerToolArguments(compact), (std::vector<String>{u"-U", u"u", u"-P", u""}));

  // SQL text: Query Analyzer gets "-f <file>", Management Studio the .sql file first.
  c.SetAuthentication(auServer);
  c.SetServer(u"srv");
  c.SetDatabase(u"");
  c.SetUsername(u"sa");
  c.SetPassword(u"pw");
  TStringList sql;
  sql.Add(u"SELECT 1");
  RunServerTool(stQueryAnalyser, &c, &sql);
  std::string args = ToolArgs(qa);
  // One call with SQL text has made one temporary file. Its name cannot be known in advance, so
  // the expected arguments below take it from this list.
  ASSERT_EQ(TempSqlFiles().Count(), 1);
  std::string qaFile = StringToUtf8(TempSqlFiles()[0]);
  EXPECT_EQ(args, "-S\nsrv\n-U\nsa\n-P\npw\n-f\n" + qaFile + "\n");
  EXPECT_EQ(ReadAll(qaFile), "SELECT 1\n");
  // Masking with perms::all drops the bits above the permissions. What remains must be exactly
  // read and write for the owner, so other accounts cannot open the file with the statement.
  EXPECT_EQ(fs::status(qaFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(ms + ".args");
  TMSQuery q;
  q.SetConnection(&c);
  TStringList none;
  RunServerTool(stManagementStudio, &c, &none);  // an empty list makes no file
  EXPECT_EQ(ToolArgs(ms), "-S\nsrv\n-U\nsa\n-P\npw\n");
  EXPECT_EQ(TempSqlFiles().Count(), 1);
  fs::remove(ms + ".args");
  RunServerToolConnection(stManagementStudio, &c, u"SELECT 2");
  // The count goes from 1 to 3, so this one call added two entries. The entry at index 2 is the
  // .sql file given to Management Studio, and it stands ahead of -S with no switch of its own.
  ASSERT_EQ(TempSqlFiles().Count(), 3);
  std::string sqlFile = StringToUtf8(TempSqlFiles()[2]);
  EXPECT_TRUE(EndsText(u".sql", TempSqlFiles()[2]));
  EXPECT_EQ(ToolArgs(ms), sqlFile + "\n-S\nsrv\n-U\nsa\n-P\npw\n");
  EXPECT_EQ(ReadAll(sqlFile), "SELECT 2\n");

  // A tool that cannot start: the message does not show the password.
  fs::permissions(qa, fs::perms::owner_read | fs::perms::owner_write);
  c.SetPassword(u"Top$ecret");
  // The script is still on PATH but has lost its execute bits, so the start fails. ADD_FAILURE is
  // reached just when no exception comes.
  try {
    RunServerTool(stQueryAnalyser, &c, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    // The whole text is compared, so the password cannot turn up anywhere in it. The value after
    // -P is masked, while server and user stay readable.
    EXPECT_EQ(e.Message(), u"Error executing \"isqlw -S srv -U sa -P ****\". Code = 2");
  }
  EXPECT_THROW(RunServerTool(stQueryAnalyser, nullptr, nullptr), EDatabaseError);

  // Unloading deletes every temporary file.
  std::vector<std::string> files;
  // The names are copied before Unload, because the list belongs to the package that is about to
  // go.
  for (int i = 0; i < TempSqlFiles().Count(); ++i) files.push_back(StringToUtf8(TempSqlFiles()[i]));
  Unload();
  for (const std::string& f : files) EXPECT_FALSE(fs::exists(f)) << f;
}

TEST_F(DclKvorTest, ToolsFoundThroughTheRegistryRowsOrThePath) {
  // Nothing anywhere: the default names, not installed.
  EXPECT_EQ(GetServerToolPath(stQueryAnalyser), u"isqlw");
  // The result is a name without .exe. The same holds for the full paths below, where the file on
  // disk is ssms.exe and the result ends in ssms.
  EXPECT_EQ(GetServerToolPath(stManagementStudio), u"sqlwb");
  EXPECT_FALSE(IsServerToolInstalled(stManagementStudio));
  // A key with an empty value leaves the result empty unless a later row succeeds.
  std::string sql100 = dir_ + "/SQL100";
  // The folders exist from the start but the program does not. The checks below can thus tell a
  // valid registry path from an installed tool.
  fs::create_directories(sql100 + "/Binn/VSShell/Common7/IDE");
  MachineRegistry(HKEY_LOCAL_MACHINE,
                  "[SOFTWARE\\Microsoft\\Microsoft SQL Server\\100\\Tools\\ClientSetup]\n\"SQLPath\"=s\"\"\n");
  // The key is found, so its empty value takes the place of the default name sqlwb. Compare the
  // result above, where no key existed.
  EXPECT_EQ(GetServerToolPath(stManagementStudio), u"");
  MachineRegistry(HKEY_LOCAL_MACHINE, "[SOFTWARE\\Microsoft\\Microsoft SQL Server\\100\\Tools\\ClientSetup]\n\"SQLPath\"=s\"" +
                                          sql100 + "\"\n");
  EXPECT_FALSE(IsServerToolInstalled(stManagementStudio));
  // An empty file without execute permission is enough here: "installed" means that the file is
  // present, not that it can be started.
  std::ofstream(sql100 + "/Binn/VSShell/Common7/IDE/ssms.exe") << "";
  EXPECT_EQ(GetServerToolPath(stManagementStudio), Utf8ToString(sql100 + "/Binn/VSShell/Common7/IDE/ssms"));
  EXPECT_TRUE(IsServerToolInstalled(stManagementStudio));
  // The registry names a tool that is not there, PATH has one: the menu's way wins.
  MachineRegistry(HKEY_CLASSES_ROOT, "[SQLFile\\Shell\\open\\command]\n\"\"=s\"C:\\\\Tools\\\\isqlw.exe %1\"\n");
  // The registry names a path that does not exist and PATH has no isqlw.exe yet, so the tool does
  // not count as installed. The fake tool created next changes that without any change to the
  // registry.
  EXPECT_FALSE(IsServerToolInstalled(stQueryAnalyser));
  FakeTool("isqlw.exe");
  EXPECT_EQ(GetServerToolPath(stQueryAnalyser), Utf8ToString(bin_ + "/isqlw"));
  EXPECT_TRUE(IsServerToolInstalled(stQueryAnalyser));
}

TEST_F(DclKvorTest, IntegrationToolSetting) {
  // Writes the setting directly, past TMSDesignUtils, so that LoadIntegrationTool can be given
  // texts that SaveIntegrationTool would not write. The second argument of OpenKey creates the key
  // when it is missing, as it is at first.
  auto store = [](const char16_t* text) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(SIntegrationKey, true));
    reg.WriteString(SIntegrationValue, text);
  };
  TMSDesignUtils::LoadIntegrationTool();
  EXPECT_EQ(TMSDesignUtils::GetCurrentIntegrationTool(), sitQuelbyStudio);  // no key
  // "no INTEGRATION" shows that case is ignored, and "Other" that an unknown text falls back to
  // Quelby Studio. The order matters: the last row leaves sitNone in force, which the checks after
  // the loop need to find no service.
  const std::pair<const char16_t*, TMSIntegrationTool> cases[] = {
      {u"no INTEGRATION", sitNone}, {u"Quelby Studio for SQL Server", sitQuelbyStudio}, {u"Other", sitQuelbyStudio},
      {u"No integration", sitNone}};
  for (auto [text, want] : cases) {
    store(text);
    TMSDesignUtils::LoadIntegrationTool();
    EXPECT_EQ(TMSDesignUtils::GetCurrentIntegrationTool(), want) << StringToUtf8(text);
  }
  const TMSDesignUtils& u = TMSDesignUtils::Instance();
  EXPECT_EQ(u.DBToolsService(), nullptr);
  EXPECT_FALSE(u.AreDBToolsUsed());
  EXPECT_EQ(u.GetDBToolsMenuCaption(), u"");

  // The tools object gets its state before SaveIntegrationTool switches the integration on, since
  // the service is tried once per setting. Its version must come through GetDBToolsServiceVersion
  // unchanged.
  TDBTools::Create().Installed = true;
  TDBTools::Instance()->Version = 0x0002000000000001;
  TMSDesignUtils::SaveIntegrationTool(sitQuelbyStudio);
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly(SIntegrationKey));
  EXPECT_EQ(reg.ReadString(SIntegrationValue), u"Quelby Studio for SQL Server");
  TDBToolsService* service = u.DBToolsService();
  ASSERT_NE(service, nullptr);
  // The map is read by position, so entries must keep their places. The size check comes before
  // the reads at 12 and 29, the latter being the last entry.
  EXPECT_EQ(service->TypeMap.size(), 30u);
  EXPECT_EQ(service->TypeMap[12], (std::pair<TFieldType, int>(ftWideMemo, 25)));
  EXPECT_EQ(service->TypeMap[29], (std::pair<TFieldType, int>(ftDateTime, 34)));
  EXPECT_EQ(u.GetDBToolsServiceVersion(), 0x0002000000000001);
  EXPECT_TRUE(u.AreDBToolsUsed());
  // Choosing the tool already chosen writes nothing and keeps the service.
  store(u"marker");
  TMSDesignUtils::SaveIntegrationTool(sitQuelbyStudio);
  EXPECT_EQ(u.DBToolsService(), service);
  ASSERT_TRUE(reg.OpenKeyReadOnly(SIntegrationKey));
  EXPECT_EQ(reg.ReadString(SIntegrationValue), u"marker");

  TMSConnection c;
  c.SetServer(u"srv");
  c.SetDatabase(u"db");
  c.SetUsername(u"sa");
  c.SetPassword(u"pw");
  u.GetDBToolsConnectionList(&c);
  ASSERT_EQ(service->Params.size(), 5u);
  EXPECT_EQ(service->Params[2].Value, u"False");
  EXPECT_EQ(service->Params[4].Value, u"pw");
  EXPECT_EQ(service->Params[4].Kind, 2);
  TMSCompactConnection compact;
  // The parameter list can be made for a TMSConnection alone; a compact connection is refused with
  // an assertion instead of giving a partial list.
  EXPECT_THROW(u.GetDBToolsConnectionList(&compact), EAssertionFailed);

  // The second argument is false in both calls, so the difference comes from the first: true
  // leaves the atom name empty, false fills it in.
  u.SetDBToolsDownloadParams(true, false);
  EXPECT_EQ(LastToolsCheckingParams().AskNoAddinFlag, u"DevAskNoAddin_Verb");
  EXPECT_EQ(LastToolsCheckingParams().AtomName, u"");
  u.SetDBToolsDownloadParams(false, false);
  EXPECT_EQ(LastToolsCheckingParams().AtomName, u"CheckForQuelbyMySQL atom");
  // This test does not call Load, so TearDown has nothing to unload. Finalize ends the service
  // state here, before TearDown frees the tools object behind it.
  TMSDesignUtils::Finalize();
}

TEST_F(DclKvorTest, DesignUtilsAnswersForTheComponents) {
  const TMSDesignUtils& u = TMSDesignUtils::Instance();
  TMSTable table;
  TMSStoredProc proc;
  TMSQuery query;
  // A name of one part gets the prefix dbo., while names of two or three parts stay as they are.
  // Brackets hold a part together: [my table] is one part despite its blank and so gets the prefix
  // too.
  const std::pair<const char16_t*, const char16_t*> names[] = {
      {u"orders", u"dbo.orders"}, {u"sales.orders", u"sales.orders"}, {u"shop.sales.orders", u"shop.sales.orders"},
      {u"[my table]", u"dbo.[my table]"}};
  for (auto [name, full] : names) {
    table.SetTableName(name);
    EXPECT_EQ(u.GetFullName(&table), full) << StringToUtf8(name);
  }
  proc.SetStoredProcName(u"GetOrders");
  EXPECT_EQ(u.GetFullName(&proc), u"dbo.GetOrders");
  EXPECT_EQ(u.GetObjectType(&table), u"Table,View");
  EXPECT_EQ(u.GetObjectType(&proc), u"Procedure,Function");
  EXPECT_TRUE(u.IsStoredProc(&proc));
  EXPECT_EQ(u.SQLDialect(), 7);
  EXPECT_EQ(u.GetProjectName(), u"KVOR");
  EXPECT_EQ(u.GetConverterManagerClass(), u"TMSConverterManager");
  try {
    u.GetTableName(&query);
    ADD_FAILURE() << "no assertion";
  } catch (const EAssertionFailed& e) {
    // The message has to name the class of the component that was passed, so that a wrong call can
    // be traced. A query has no table name to give.
    EXPECT_NE(e.Message().find(u"TMSQuery"), String::npos);
  }
  EXPECT_THROW(u.GetStoredProcName(&table), EAssertionFailed);

  // Components without the name or link they need are refused with EDatabaseError. Null is
  // accepted without an exception, and so is table, which still has the last name set in the loop
  // above.
  TMSTable unnamed;
  TMSStoredProc unnamedProc;
  TMSUpdateSQL update;
  EXPECT_THROW(u.CheckComponent(&unnamed), EDatabaseError);
  EXPECT_THROW(u.CheckComponent(&unnamedProc), EDatabaseError);
  EXPECT_THROW(u.CheckComponent(&update), EDatabaseError);
  u.CheckComponent(nullptr);
  u.CheckComponent(&table);

  TMSServiceBroker broker;
  TMSTableData data;
  TMSConnection c;
  TMSCompactConnection compact;
  EXPECT_TRUE(u.HasConnection(&broker));
  EXPECT_TRUE(u.GetDesignCreate(&data));
  u.SetConnection(&data, &c);
  EXPECT_EQ(u.GetConnection(&data), &c);
  EXPECT_EQ(u.UsedConnection(&data), &c);
  // A table-data component takes a TMSConnection but no compact one. The check after this shows
  // that the refused call left the earlier connection in place; a query, below, accepts the
  // compact connection.
  EXPECT_THROW(u.SetConnection(&data, &compact), EInvalidCast);
  EXPECT_EQ(u.GetConnection(&data), &c);
  u.SetConnection(&query, &compact);
  EXPECT_EQ(u.GetConnection(&query), &compact);
  EXPECT_THROW(u.GetConnection(nullptr), EAssertionFailed);
  // data is declared before c and is destroyed after it, so the link is dropped while both exist.
  data.SetConnection(nullptr);
}

TEST_F(DclKvorTest, ProjectOutputFolderFollowsTheSelection) {
  const char16_t* const project = u"/work/proj/App.dproj";
  setenv("DELPHI", "/opt/delphi", 1);
  // An empty option gives the project's folder with its separator. A relative one is appended as
  // it is, so "." stays visible at the end. An absolute one is trimmed and used alone. $(NAME) is
  // replaced from the environment without regard to case, as plain text: "$(DELPHI)/a/$(Delphi)/b"
  // keeps the double slash before the second value.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"", u"/work/proj/"},
      {u".", u"/work/proj/."},
      {u".\\Win32\\Debug", u"/work/proj/.\\Win32\\Debug"},
      {u"  /abs/out  ", u"/abs/out"},
      {u"$(delphi)/bin", u"/opt/delphi/bin"},
      {u"$(DELPHI)/a/$(Delphi)/b", u"/opt/delphi/a//opt/delphi/b"},
  };
  for (auto [option, want] : cases) EXPECT_EQ(ProjectOutputDir(project, option), want) << StringToUtf8(option);
  // A project name without a folder gives nothing to build on, so the result is empty even though
  // the option is set.
  EXPECT_EQ(ProjectOutputDir(u"App.dproj", u".\\out"), u"");
  // The environment belongs to the whole process and TearDown restores just PATH, so this variable
  // is removed here.
  unsetenv("DELPHI");

  // Through the design notification, with a project on disk.
  Load();
  std::ofstream(dir_ + "/App.dpr") << "program App; uses Main in 'Main.pas'; begin end.";
  std::ofstream(dir_ + "/Main.pas") << "unit Main;";
  TIDEProject* p = TIDEServices::Instance().OpenProject(Utf8ToString(dir_ + "/App.dpr"));
  p->SetOptionValue(u"OutputDir", u".\\bin");
  TComponent root;
  TIDEDesigner designer(&root);
  // A value that no project could give, so the check below passes just when the notification
  // really wrote the variable.
  CurrentProjectOutputDir = u"stale";
  // Setting the selection, even an empty one, is what triggers the notification. Opening the
  // project or changing its option is not relied on to update the variable, and after CloseProject
  // the selection is set again for the same reason.
  designer.SetSelection({});
  EXPECT_EQ(CurrentProjectOutputDir, Utf8ToString(dir_ + "/.\\bin"));
  TIDEServices::Instance().CloseProject();
  designer.SetSelection({});
  EXPECT_EQ(CurrentProjectOutputDir, u"");
}

TEST_F(DclKvorTest, DBToolsConnectionTakeOver) {
  struct TCase {
    const char16_t* Security;  // nullptr: no such line
    TMSAuthentication Want;
  };
  // SSPI, True and 1 mean Windows authentication, whatever the case of the letters. false, an
  // empty value and a missing line all mean server authentication.
  const TCase cases[] = {{u"SSPI", auWindows}, {u"sspi", auWindows}, {u"True", auWindows}, {u"false", auServer},
                         {u"", auServer},      {nullptr, auServer},  {u"1", auWindows}};
  for (const TCase& k : cases) {
    TMSConnection c;
    // Starts from the opposite of the wanted value, so a row cannot pass because the connection
    // already had it.
    c.SetAuthentication(k.Want == auWindows ? auServer : auWindows);
    TStringList params;
    params.Add(u"Data Source=srv");
    params.Add(u"User ID=sa");
    params.Add(u"Password=pw");
    params.Add(u"Initial Catalog=db");
    // Null leaves the line out altogether, while an empty text adds "Integrated Security=" with
    // nothing behind it; the two are separate rows.
    if (k.Security) params.Add(String(u"Integrated Security=") + k.Security);
    ApplyDBToolsConnection(c, params);
    EXPECT_EQ(c.Authentication(), k.Want) << (k.Security ? StringToUtf8(k.Security) : "none");
    EXPECT_EQ(c.Server(), u"srv");
    EXPECT_EQ(c.Database(), u"db");
    EXPECT_EQ(c.Username(), u"sa");
  }
  TMSConnection c;
  TStringList params;
  params.Add(u"Data Source=srv");
  params.Add(u"Integrated Security=maybe");
  EXPECT_THROW(ApplyDBToolsConnection(c, params), EConvertError);
  // The server line comes first in the list, yet the server is still empty after the error. The
  // list must be checked before anything is applied, so a bad value does not leave a half-changed
  // connection.
  EXPECT_EQ(c.Server(), u"");
}

TEST_F(DclKvorTest, AboutBoxTexts) {
  Load();
  // The expectations inside the hook run just when the hook is called. This flag makes the test
  // fail if the menu item shows no form.
  bool shown = false;
  ShowAboutHook = [&](TKvorAboutForm& f) {
    shown = true;
    EXPECT_EQ(f.lbVersion, u"9.3.2 ");
    EXPECT_EQ(f.lbIDE, u" for RAD Studio 10.4");
    EXPECT_TRUE(f.DeveloperToolsVisible);
    EXPECT_EQ(f.lblDeveloperTools, u"Quelby Studio for SQL Server");
    EXPECT_EQ(f.lblDeveloperToolsVer, u"not available");
    // Hovering over a link gives it the hot colour, and a move over the form itself sets it back.
    // The click after that goes to the opener from SetUp, which is how the address ends up in
    // opened_.
    f.LinkMouseMove(f.lbWeb);
    EXPECT_EQ(f.lbWeb.Color, kLinkHotColor);
    f.FormMouseMove();
    EXPECT_EQ(f.lbWeb.Color, kLinkColor);
    f.LinkClick(f.lbForum);
  };
  TIDEServices::Instance().MainMenu().FindDeep(u"KXMSAboutItemWin32")->Click();
  EXPECT_TRUE(shown);
  EXPECT_EQ(opened_, std::vector<String>{SForumPage});
  TMSDesignUtils::SaveIntegrationTool(sitNone);
  // This form is not opened through the menu, so the hook plays no part. FormShow reads the
  // setting saved just before and hides the developer tools section.
  TKvorAboutForm form;
  form.FormShow();
  EXPECT_FALSE(form.DeveloperToolsVisible);
  // The hook refers to the local variable shown, so it must be gone before the test returns.
  ShowAboutHook = nullptr;
}

// As a developer would: a connection on a form, its database list from the server.
class DclKvorServerTest : public TServerSuite<TTdsTestServer> {};

// This fixture has no Load and Unload helpers, so the test resets, loads and unloads on its own.
// The inner block ends before UnloadDclKvor so that editors, components and designer are gone
// while the package is still loaded.
TEST_F(DclKvorServerTest, DatabaseNameEditorListsTheServersDatabases) {
  TIDEServices::Instance().Reset();
  ASSERT_TRUE(LoadDclKvor());
  {
    TComponent root;
    TIDEDesigner designer(&root);
    auto* c = static_cast<TMSConnection*>(designer.CreateComponent(&TMSConnection::StaticClassInfo()));
    PointAtTestServer(*c, server_->Port());
    auto editor = TIDEServices::Instance().CreatePropertyEditor(&designer, {c}, u"Database");
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->GetAttributes(), paValueList);
    // Taken before GetValues, because fetching the list may open the connection, and that counts
    // as a change to the component.
    int modified = designer.ModifiedCount();
    std::vector<String> names;
    editor->GetValues([&](const String& n) { names.push_back(n); });
    EXPECT_EQ(names, (std::vector<String>{u"master", u"testdb"}));
    // The list connected the connection: the designer hears of it.
    EXPECT_EQ(designer.ModifiedCount(), modified + (c->Connected() ? 1 : 0));
    editor->SetValue(u"testdb");
    EXPECT_EQ(c->Database(), u"testdb");
    // A metadata component has no connection behind this editor: no list.
    auto* meta = designer.CreateComponent(&TMSMetadata::StaticClassInfo());
    auto metaEditor = TIDEServices::Instance().CreatePropertyEditor(&designer, {meta}, u"DatabaseName");
    EXPECT_EQ(metaEditor->GetAttributes(), 0u);
    // Emptied first, or the names from the connection's editor would hide the fact that this
    // editor adds none.
    names.clear();
    metaEditor->GetValues([&](const String& n) { names.push_back(n); });
    EXPECT_TRUE(names.empty());
  }
  UnloadDclKvor();
  TIDEServices::Instance().Reset();
}

// The Server drop-down asks the network (here a Browser on loopback) once per IDE
// process; an enumeration that found nothing is asked again.
TEST(ServerNameEditor, EnumeratesOnceAndKeepsTheList) {
  // n counts the requests from 0. An enumeration sends three, so 0 to 2 belong to the first
  // drop-down and stay unanswered; from request 3 on, the reply names two servers.
  Responder browser([](int n) {
    if (n < 3) return std::vector<std::string>{};  // the first drop-down hears nobody
    return std::vector<std::string>{Reply(Record("zeta", "MSSQLSERVER", "1433") + Record("alpha", "SQLEXPRESS", "1500"))};
  });
  TMSServerEnumerator::SetDefaultBrowser(u"127.0.0.1", browser.Port());
  TIDEServices::Instance().Reset();
  ASSERT_TRUE(LoadDclKvor());
  {
    TComponent root;
    TIDEDesigner designer(&root);
    auto* c = static_cast<TMSConnection*>(designer.CreateComponent(&TMSConnection::StaticClassInfo()));
    // Makes a new editor on each call, as reopening the drop-down would. A list that survives
    // between calls must therefore be kept outside the editor.
    auto dropDown = [&] {
      auto editor = TIDEServices::Instance().CreatePropertyEditor(&designer, {c}, u"Server");
      std::vector<String> names;
      editor->GetValues([&](const String& n) { names.push_back(n); });
      return names;
    };
    EXPECT_TRUE(dropDown().empty());
    EXPECT_EQ(browser.Requests(), 3);
    // The reply has zeta first and in small letters, so this also checks sorting and upper case.
    // The instance MSSQLSERVER is shown by the machine name alone, any other as machine\instance.
    const std::vector<String> expected = {u"ALPHA\\SQLEXPRESS", u"ZETA"};
    EXPECT_EQ(dropDown(), expected);
    const int asked = browser.Requests();
    // Three more requests: the empty result of the first drop-down was not kept. The third
    // drop-down, below, leaves the count at 6.
    EXPECT_EQ(asked, 6);
    EXPECT_EQ(dropDown(), expected);  // from the cache
    EXPECT_EQ(browser.Requests(), asked);
  }
  UnloadDclKvor();
  TIDEServices::Instance().Reset();
  // The default browser address is static and would stay set for later tests, which would then ask
  // a responder that is gone.
  TMSServerEnumerator::SetDefaultBrowser(String(), BrowserDefaultPort);
}

TEST(DesignTimeDatabasePath, OneSeparatorBetweenFolderAndName) {
  const std::tuple<const char16_t*, const char16_t*, const char16_t*> cases[] = {
      {u"/work/proj/", u".\\data.sdf", u"/work/proj/.\\data.sdf"},
      {u"/work/proj", u".\\data.sdf", u"/work/proj/.\\data.sdf"},
      {u"C:\\proj\\", u".\\data.sdf", u"C:\\proj\\.\\data.sdf"},
      {u"", u".\\data.sdf", u".\\data.sdf"},
  };
  for (auto [folder, name, want] : cases) EXPECT_EQ(DesignTimeDatabasePath(folder, name), want);
  // The stored name stays as it was given, also at design time.
  TMSCompactConnection c;
  // Design mode and the output folder are both set before the name, the situation in which a
  // setter could join the two. Database() must still return the short name.
  c.SetDesigning(true);
  CurrentProjectOutputDir = u"/work/proj/";
  c.SetDatabase(u".\\data.sdf");
  EXPECT_EQ(c.Database(), u".\\data.sdf");
  EXPECT_TRUE(IsCompactConnection(&c));
  CurrentProjectOutputDir.clear();
}

TEST(DumpTableNames, MultiPartNamesSurviveTheRoundTrip) {
  TMSDump dump;
  // The blank after the first semicolon is dropped, while the blank and the semicolon inside
  // brackets belong to the name: [odd;name] is one table, not two. Setting the returned text again
  // must give the same text.
  dump.SetTableNames(u"dbo.orders; sales.[order lines];[odd;name]");
  EXPECT_EQ(dump.GetTableNames(), u"dbo.orders;sales.[order lines];[odd;name]");
  dump.SetTableNames(dump.GetTableNames());
  EXPECT_EQ(dump.GetTableNames(), u"dbo.orders;sales.[order lines];[odd;name]");
}

TEST_F(DclKvorTest, ConnectStringThroughTheDataLinksDialog) {
  Load();
  // Stands in for the dialog: it records the string it is opened with and returns a prepared
  // answer. An empty optional means that the user cancelled. Seen points to the test's own vector,
  // so the record remains after the dialog object is gone.
  struct TLinks : TDataLinks {
    std::vector<String>* Seen;
    std::optional<String> Answer;
    std::optional<String> PromptDataSource(const String& init) override {
      Seen->push_back(init);
      return Answer;
    }
  };
  std::vector<String> seen;
  std::optional<String> answer;
  // answer is read when the factory runs, so assigning it later changes what the next Edit gets.
  // The factory refers to local variables and is therefore removed at the end of the test.
  SetDataLinksFactory([&]() -> std::unique_ptr<TDataLinks> {
    auto l = std::make_unique<TLinks>();
    l->Seen = &seen;
    l->Answer = answer;
    return l;
  });
  TComponent root;
  TIDEDesigner designer(&root);
  auto* c = static_cast<TMSConnection*>(designer.CreateComponent(&TMSConnection::StaticClassInfo()));
  c->SetServer(u"srv");
  const String before = c->ConnectString();
  // ConnectString is not among the connection's published properties here: the editor on its own.
  TPropInfo prop;
  prop.Name = u"ConnectString";
  prop.Kind = tkString;
  // The getter receives a const object while ConnectString() needs a non-const one, hence the
  // cast. The editor is given the address of prop, so prop must live as long as the editor.
  prop.GetStr = [](const TObject* o) { return const_cast<TMSConnection*>(static_cast<const TMSConnection*>(o))->ConnectString(); };
  prop.SetStr = [](TObject* o, const String& v) { static_cast<TMSConnection*>(o)->SetConnectString(v); };
  auto editor = std::make_unique<TMSConnectStringPropertyEditor>(TPropertyEditorArgs{&designer, {c}, &prop, u"string"});
  EXPECT_EQ(editor->GetAttributes(), paDialog);
  editor->Edit();  // cancelled: nothing changes
  EXPECT_EQ(c->ConnectString(), before);
  ASSERT_EQ(seen.size(), 1u);
  // Just the end is compared: the dialog gets the connection's own string with the provider added
  // behind it.
  EXPECT_TRUE(EndsText(u"Provider=SQLOLEDB.1", seen[0])) << StringToUtf8(seen[0]);
  // (the OLE DB provider name itself has no place in this system's connection string)
  answer = u"Data Source=other;Initial Catalog=db2";
  int modified = designer.ModifiedCount();
  editor->Edit();
  EXPECT_EQ(c->Server(), u"other");
  EXPECT_EQ(c->Database(), u"db2");
  // An accepted dialog marks the form as modified exactly once, even though two properties, server
  // and database, changed.
  EXPECT_EQ(designer.ModifiedCount(), modified + 1);
  // A string that names its provider goes as it is.
  editor->Edit();
  EXPECT_EQ(seen.back().find(u"Provider=SQLOLEDB.1;Provider"), String::npos);
  SetDataLinksFactory(nullptr);
}
