// The component replacer as the wizard runs it: folders and projects of units (written
// here, in CP1252, UTF-8 with its mark and UTF-16LE) and the real form files of
// ../shared/forms (read there; each run works on a copy in a private temporary folder,
// since a migration rewrites what it is given), migrated, backed up and restored.
#include "migwizard/CompReplacer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

#include "base/KXEncoding.h"
#include "os/OsShell.h"
#include "rtl/RtlFormStream.h"
#include "ui/UiControls.h"
#include "MigTestSupport.h"

namespace {

using migtest::ReadBytes;
using migtest::TTestProject;
using migtest::WriteBytes;

const std::string kForms = std::string(KVOR_SHARED_DIR) + "/forms/";
// A binary form cut short in its repository (its header gives more bytes than it holds).
const std::string kDamaged = "project-jedi_jvcl_examples_JvDBExplorer_Childwin2.dfm";

String Crlf(std::u16string_view text) { return StringReplaceAll(text, u"\n", u"\r\n"); }

std::string Encoded(const String& text, TTextEncoding encoding) {
  const Encoding& e = encoding == TTextEncoding::teUTF16  ? Encoding::Unicode()
                      : encoding == TTextEncoding::teUTF8 ? Encoding::UTF8()
                                                          : Encoding::GetEncoding(1252);
  TBytes b = e.GetBytes(text);
  std::string mark = encoding == TTextEncoding::teUTF16 ? "\xFF\xFE" : encoding == TTextEncoding::teUTF8 ? "\xEF\xBB\xBF" : "";
  return mark + std::string(b.begin(), b.end());
}

// Sets the environment variable for the scope of the object.
class TScopedEnv {
 public:
  TScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value, 1);
  }
  ~TScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

class TReplacerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Path();
    opt_ = &WizardReplaceOptions();
    opt_->SetDest(sdDirectory);
    opt_->SetDirectory(JoinPath(root_, u"src"));
    opt_->SetIncludeSubDirs(true);
    opt_->SetMakeBackup(true);
    opt_->SetBackupDir(JoinPath(root_, u"src/RBackup"));
    opt_->SetWriteLog(true);
    opt_->SetViewLog(false);
    opt_->SetModuleList(u"");
    ASSERT_TRUE(ForceFolders(opt_->Directory()));
  }
  void TearDown() override {
    BDEReplacer().SetProject(nullptr);
    ADOReplacer().SetProject(nullptr);
  }
  String Src(const String& name) const { return JoinPath(opt_->Directory(), name); }
  // Writes a file below the source folder and remembers its bytes.
  void Put(const String& name, const std::string& bytes) {
    String path = Src(name);
    ASSERT_TRUE(ForceFolders(ExtractFilePath(path).substr(0, ExtractFilePath(path).size() - 1)));
    WriteBytes(path, bytes);
    originals_[path] = bytes;
  }
  String Log() const { return Utf8ToString(ReadBytes(JoinPath(opt_->Directory(), u"Wiz_Log.txt"))); }
  void ExpectAllRestored() {
    for (const auto& [path, bytes] : originals_) EXPECT_EQ(ReadBytes(path), bytes) << StringToUtf8(path);
  }

  TPrivateTempDir dir_{u"kvor-migtest"};
  String root_;
  TReplaceOptions* opt_ = nullptr;
  std::map<String, std::string> originals_;
};

// A unit with every comment form. Apostrophes and braces inside comments of the other
// forms must not open strings or comments: the string 'TQuery' below stays as it is, and
// the words of comments are rewritten like code.
const char16_t kUnitIn[] =
    u"unit Orders;\n"
    u"{ Fenêtre des commandes: TQuery lit la table (5 €) }\n"
    u"interface\n"
    u"uses\n"
    u"  Windows, SysUtils, DB, DBTables;\n"
    u"type\n"
    u"  TOrders = class\n"
    u"    Query1: TQuery; // don't { open anything\n"
    u"    (* it's a TTable { too *) Table1: ttable;\n"
    u"    {$IFDEF DEBUG} Proc: TStoredProc; {$ENDIF}\n"
    u"  end;\n"
    u"const\n"
    u"  Title = 'Résumé TQuery';\n"
    u"  Other = 'it''s }';\n"
    u"implementation\n"
    u"{ } {$R *.dfm}\n"
    u"end.";
const char16_t kUnitOut[] =
    u"unit Orders;\n"
    u"{ Fenêtre des commandes: TMSQuery lit la table (5 €) }\n"
    u"interface\n"
    u"uses\n"
    u"  Windows, SysUtils, DB, DBTables, MSAccess, OLEDBAccess, OLEDBC, OLEDBIntf, DBAccess, MemDS;\n"
    u"type\n"
    u"  TOrders = class\n"
    u"    Query1: TMSQuery; // don't { open anything\n"
    u"    (* it's a TMSTable { too *) Table1: TMSTable;\n"
    u"    {$IFDEF DEBUG} Proc: TMSStoredProc; {$ENDIF}\n"
    u"  end;\n"
    u"const\n"
    u"  Title = 'Résumé TQuery';\n"
    u"  Other = 'it''s }';\n"
    u"implementation\n"
    u"{ } {$R *.dfm}\n"
    u"end.";
const char16_t kFormIn[] =
    u"object Orders: TForm\n"
    u"  Caption = 'Fenêtre (5 €)'\n"
    u"  object Query1: TQuery\n"
    u"    SQL.Strings = (\n"
    u"      'select * from t')\n"
    u"    Left = 8\n"
    u"  end\n"
    u"end\n";
const char16_t kUnitPlain[] = u"unit Plain;\n// Résumé: nothing to migrate here\ninterface\nuses SysUtils;\nimplementation\nend.\n";

class TReplacerEncodings : public TReplacerTest, public ::testing::WithParamInterface<TTextEncoding> {};

// A folder tree migrated and restored: each changed unit is written back in its own
// encoding, byte for byte as expected; an unchanged unit is never written; the backups
// hold the originals, the undo file lists them, and restoring returns every file.
TEST_P(TReplacerEncodings, FolderMigratedAndRestoredByteForByte) {
  TTextEncoding enc = GetParam();
  Put(u"Orders.pas", Encoded(Crlf(kUnitIn), enc));
  Put(u"sub/Orders.pas", Encoded(String(kUnitIn), enc));  // LF only, same name, another folder
  Put(u"sub/Plain.pas", Encoded(Crlf(kUnitPlain), enc));
  Put(u"notes.txt", "TQuery DBTables");
  Put(u"Orders.dfm", Encoded(Crlf(kFormIn), enc));

  ASSERT_TRUE(BDEReplacer().PerformReplace());
  EXPECT_EQ(ReadBytes(Src(u"Orders.pas")), Encoded(Crlf(kUnitOut), enc));
  EXPECT_EQ(ReadBytes(Src(u"sub/Orders.pas")), Encoded(String(kUnitOut), enc));
  EXPECT_EQ(ReadBytes(Src(u"sub/Plain.pas")), originals_[Src(u"sub/Plain.pas")]);
  EXPECT_EQ(ReadBytes(Src(u"Orders.dfm")), Encoded(StringReplaceAll(Crlf(kFormIn), u": TQuery", u": TMSQuery"), enc));
  EXPECT_EQ(ReadBytes(Src(u"notes.txt")), "TQuery DBTables");
  EXPECT_EQ(ReadBytes(JoinPath(opt_->BackupDir(), u"Orders.~pas")), originals_[Src(u"Orders.pas")]);
  EXPECT_EQ(ReadBytes(JoinPath(opt_->BackupDir(), u"sub/Orders.~pas")), originals_[Src(u"sub/Orders.pas")]);
  EXPECT_FALSE(FileExists(JoinPath(opt_->BackupDir(), u"sub/Plain.~pas")));

  String undo = JoinPath(opt_->BackupDir(), u"RExpert.reu");
  std::string undoText = ReadBytes(undo);
  EXPECT_NE(undoText.find(StringToUtf8(Src(u"Orders.pas") + u"=" + JoinPath(opt_->BackupDir(), u"Orders.~pas") + u"\r\n")),
            std::string::npos);
  EXPECT_EQ(undoText.find("Plain"), std::string::npos);

  String log = Log();
  EXPECT_TRUE(StartsText(u"BDE/ADO Migration Wizard log\r\n\r\nCreated at: ", log)) << StringToUtf8(log);
  for (const char16_t* line : {u"Initializing unit list\r\n\r\n", u"Creating backup folder\r\n\r\n",
                               u"Allocating temporary folder\r\n\r\n", u"6 change(s)\r\n\r\n", u"No changes\r\n\r\n",
                               u"Replacing original files with changed versions\r\n\r\n",
                               u"Removing temporary folder\r\n\r\n"})
    EXPECT_NE(log.find(line), String::npos) << StringToUtf8(line);
  EXPECT_NE(log.find(u"Processing file: " + Src(u"sub/Plain.pas")), String::npos);
  EXPECT_NE(log.find(u"Backup file: " + undo), String::npos);
  EXPECT_TRUE(log.size() > 50 && log.substr(log.size() - 50).find(u"Replace procedure was performed sucessfully.\r\n\r\n") !=
                                     String::npos);

  ASSERT_TRUE(BDEReplacer().PerformRestore(undo));
  ExpectAllRestored();
}

INSTANTIATE_TEST_SUITE_P(Encodings, TReplacerEncodings,
                         ::testing::Values(TTextEncoding::teAnsi, TTextEncoding::teUTF8, TTextEncoding::teUTF16),
                         [](const ::testing::TestParamInfo<TTextEncoding>& info) {
                           return info.param == TTextEncoding::teAnsi   ? "CP1252"
                                  : info.param == TTextEncoding::teUTF8 ? "UTF8WithMark"
                                                                        : "UTF16LE";
                         });

// A second migration of a migrated unit finds the new units there already and adds
// nothing; with nothing else to change, the unit is not written again.
TEST_F(TReplacerTest, SecondMigrationAddsNoUsesAgain) {
  Put(u"A.pas", Encoded(Crlf(u"unit A;\ninterface\nuses DB,\n  DBTables { BDE }, Forms;\nvar Q: TQuery;\nimplementation\nend.\n"),
                        TTextEncoding::teAnsi));
  ASSERT_TRUE(BDEReplacer().PerformReplace());
  std::string once = ReadBytes(Src(u"A.pas"));
  EXPECT_EQ(once, Encoded(Crlf(u"unit A;\ninterface\nuses DB,\n  DBTables, MSAccess, OLEDBAccess, OLEDBC, OLEDBIntf, DBAccess, "
                               u"MemDS { BDE }, Forms;\nvar Q: TMSQuery;\nimplementation\nend.\n"),
                          TTextEncoding::teAnsi));
  ASSERT_TRUE(BDEReplacer().PerformReplace());
  EXPECT_EQ(ReadBytes(Src(u"A.pas")), once);
  EXPECT_NE(Log().find(u"No changes"), String::npos);

  // Only the units still missing join the clause.
  WriteBytes(Src(u"A.pas"), "unit A;\r\nuses DBTables, DBAccess;\r\nend.\r\n");
  ASSERT_TRUE(BDEReplacer().PerformReplace());
  EXPECT_EQ(ReadBytes(Src(u"A.pas")),
            "unit A;\r\nuses DBTables, MSAccess, OLEDBAccess, OLEDBC, OLEDBIntf, MemDS, DBAccess;\r\nend.\r\n");
}

// Without a temporary folder nothing is processed, copied back or removed, the current
// folder included, and the log says the run failed.
TEST_F(TReplacerTest, NoTemporaryFolderStopsAndTouchesNothing) {
  Put(u"A.pas", "unit A;\r\nvar Q: TQuery;\r\nend.\r\n");
  String cwd = JoinPath(root_, u"cwd");
  ASSERT_TRUE(ForceFolders(cwd));
  WriteBytes(JoinPath(cwd, u"keep.txt"), "keep");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(StringToUtf8(cwd).c_str()), 0);
  bool result;
  {
    TScopedEnv tmp("TMPDIR", StringToUtf8(JoinPath(root_, u"missing")).c_str());
    result = BDEReplacer().PerformReplace();
  }
  ClearFolder(u"");  // "" names no folder: the current one stays as it is
  RemoveFolder(u"");
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_FALSE(result);
  EXPECT_EQ(ReadBytes(JoinPath(cwd, u"keep.txt")), "keep");
  ExpectAllRestored();  // untouched
  String log = Log();
  EXPECT_NE(log.find(u"Failed to allocate temporary folder"), String::npos);
  EXPECT_EQ(log.find(u"sucessfully"), String::npos);
  EXPECT_EQ(log.find(u"Processing file"), String::npos);
}

// A replacer whose copies fail for one file name.
class TFailingCopyReplacer : public TComponentReplacer {
 public:
  using TComponentReplacer::TComponentReplacer;
  String FailFor;
  bool CopyFile(const String& source, const String& dest) override {
    if (!FailFor.empty() && EndsText(FailFor, dest)) return false;
    return TComponentReplacer::CopyFile(source, dest);
  }
};

std::unique_ptr<TFailingCopyReplacer> MakeFailingReplacer(TReplaceOptions& options) {
  return std::make_unique<TFailingCopyReplacer>(&options, CreateFormParser<TFormParser>, u"DBTables",
                                                std::vector<std::pair<String, String>>{{u"TQuery", u"TMSQuery"}},
                                                u", MSAccess");
}

// A copy back that fails is a failure of the run, in its result and in its log; a backup
// that fails leaves its original as it was.
TEST_F(TReplacerTest, FailedCopiesAreLoggedAsFailures) {
  Put(u"A.pas", "var Q: TQuery;\r\n");
  Put(u"B.pas", "var Q: TQuery;\r\n");
  auto replacer = MakeFailingReplacer(*opt_);
  replacer->FailFor = u"/src/A.pas";
  EXPECT_FALSE(replacer->PerformReplace());
  String log = Log();
  EXPECT_NE(log.find(u"Failed to replace file: " + Src(u"A.pas")), String::npos);
  EXPECT_NE(log.find(u"Replace procedure failed."), String::npos);
  EXPECT_EQ(log.find(u"sucessfully"), String::npos);
  EXPECT_EQ(ReadBytes(Src(u"B.pas")), "var Q: TMSQuery;\r\n");

  WriteBytes(Src(u"A.pas"), "var Q: TQuery;\r\n");
  WriteBytes(Src(u"B.pas"), "var Q: TQuery;\r\n");
  replacer->FailFor = u"B.~pas";
  EXPECT_FALSE(replacer->PerformReplace());
  EXPECT_EQ(ReadBytes(Src(u"A.pas")), "var Q: TMSQuery;\r\n");
  EXPECT_EQ(ReadBytes(Src(u"B.pas")), "var Q: TQuery;\r\n");
  EXPECT_NE(Log().find(u"Failed to back up file: " + Src(u"B.pas")), String::npos);
  std::string undo = ReadBytes(JoinPath(opt_->BackupDir(), u"RExpert.reu"));
  EXPECT_NE(undo.find("A.pas="), std::string::npos);
  EXPECT_EQ(undo.find("B.pas="), std::string::npos);
}

// Project mode: two units of one file name in different folders get their own temporary
// and backup files, so both originals come back on restore. The forms they include are
// read for their databases first, so datasets get the connection of their alias.
TEST_F(TReplacerTest, ProjectUnitsOfOneNameKeepTheirOwnBackups) {
  opt_->SetDest(sdProject);
  TTestProject project;
  project.FileName = Src(u"Project1.dpr");
  project.Units = {Src(u"a/Main.pas"), Src(u"b/Main.pas"), Src(u"Data.pas")};
  Put(u"Project1.dpr", "program Project1;\r\nbegin\r\nend.\r\n");
  Put(u"a/Main.pas", "unit Main;\r\nuses DBTables;\r\nvar Q: TQuery;\r\nimplementation\r\n{$R *.DFM}\r\nend.\r\n");
  Put(u"b/Main.pas", "unit Main;\r\nvar T: TTable; { b }\r\nimplementation\r\n{$R Main.dfm}\r\nend.\r\n");
  Put(u"Data.pas", "unit Data;\r\nvar D: TDatabase;\r\nimplementation\r\n{$R *.dfm}\r\nend.\r\n");
  Put(u"a/Main.dfm",
      "object MainA: TForm\r\n  object Query1: TQuery\r\n    DatabaseName = 'ORDERS'\r\n    Left = 8\r\n  end\r\nend\r\n");
  Put(u"b/Main.dfm", "object MainB: TForm\r\n  object Table1: TTable\r\n    DatabaseName = 'NONE'\r\n  end\r\nend\r\n");
  Put(u"Data.dfm",
      "object DataModule1: TDataModule\r\n  object Database1: TDatabase\r\n    DatabaseName = 'ORDERS'\r\n  end\r\nend\r\n");
  opt_->SetModuleList(u"Main.pas\r\nData.pas\r\n");
  opt_->SetBackupDir(JoinPath(root_, u"backup"));
  EXPECT_FALSE(BDEReplacer().PerformReplace());  // no project open: nothing happens
  ExpectAllRestored();
  BDEReplacer().SetProject(&project);
  // Main.pas is in the list once, but two modules carry the name: the first is taken.
  ASSERT_TRUE(BDEReplacer().PerformReplace());
  EXPECT_EQ(ReadBytes(Src(u"b/Main.pas")), originals_[Src(u"b/Main.pas")]);

  opt_->SetModuleList(Src(u"a/Main.pas") + u"\n" + Src(u"b/Main.pas") + u"\n" + Src(u"Data.pas"));
  for (const auto& [path, bytes] : originals_) WriteBytes(path, bytes);
  ASSERT_TRUE(BDEReplacer().PerformReplace());
  EXPECT_EQ(ReadBytes(Src(u"a/Main.pas")),
            "unit Main;\r\nuses DBTables, MSAccess, OLEDBAccess, OLEDBC, OLEDBIntf, DBAccess, MemDS;\r\nvar Q: "
            "TMSQuery;\r\nimplementation\r\n{$R *.DFM}\r\nend.\r\n");
  EXPECT_EQ(ReadBytes(Src(u"b/Main.pas")), "unit Main;\r\nvar T: TMSTable; { b }\r\nimplementation\r\n{$R Main.dfm}\r\nend.\r\n");
  EXPECT_EQ(ReadBytes(Src(u"a/Main.dfm")),
            "object MainA: TForm\r\n  object Query1: TMSQuery\r\n    Connection = DataModule1.Database1\r\n    Left = 8\r\n  "
            "end\r\nend\r\n");
  EXPECT_EQ(ReadBytes(Src(u"b/Main.dfm")), "object MainB: TForm\r\n  object Table1: TMSTable\r\n  end\r\nend\r\n");
  EXPECT_EQ(BDEReplacer().DBList().Text(), u"ORDERS=DataModule1.Database1" + String(sLineBreak));

  // Two backups of each name, both listed in the undo file.
  std::string undo = ReadBytes(JoinPath(opt_->BackupDir(), u"RExpert.reu"));
  int lines = 0;
  for (char c : undo) lines += c == '\n';
  EXPECT_EQ(lines, 6) << undo;
  ASSERT_TRUE(BDEReplacer().PerformRestore(JoinPath(opt_->BackupDir(), u"RExpert.reu")));
  ExpectAllRestored();
}

// An object the form grammar does not describe still gets the new class, as the unit
// does; the change counts, so the form is written, and the log names the object.
TEST_F(TReplacerTest, UnparsableObjectIsCountedAndLogged) {
  Put(u"F.pas", "unit F;\r\nvar Q: TQuery;\r\nimplementation\r\n{$R *.dfm}\r\nend.\r\n");
  Put(u"F.dfm", "object F: TForm\r\n  object Query1: TQuery\r\n    Width = 580s\r\n  end\r\nend\r\n");
  ASSERT_TRUE(BDEReplacer().PerformReplace());
  EXPECT_EQ(ReadBytes(Src(u"F.dfm")), "object F: TForm\r\n  object Query1: TMSQuery\r\n    Width = 580s\r\n  end\r\nend\r\n");
  EXPECT_NE(Log().find(u"Object Query1: TQuery could not be parsed; only its class was replaced"), String::npos);
}

// Resource references: "*" with a space before it names the unit's form in any letter
// case of the extension; an extension followed by a letter names none.
TEST_F(TReplacerTest, ResourceReferencesQueueForms) {
  struct TCase {
    const char* Directive;
    bool Queued;
  } cases[] = {{"{$R *.dfm}", true},     {"{$R *.DFM}", true},       {"{$RESOURCE *.Dfm}", true}, {"{$R Unit1.dfm}", true},
               {"{$R *.dfmx}", false},   {"{$R *.res}", false},      {"{$R'*.dfm'}", false},       {"{$R X*.dfm}", false},
               {"{$R *.nfm}", true}};
  for (const TCase& c : cases) {
    String folder = JoinPath(root_, Utf8ToString(std::to_string(&c - cases)));
    ASSERT_TRUE(ForceFolders(folder));
    opt_->SetDirectory(folder);
    WriteBytes(JoinPath(folder, u"Unit1.pas"), std::string("unit Unit1;\r\n") + c.Directive + "\r\nend.\r\n");
    WriteBytes(JoinPath(folder, u"Unit1.dfm"), "object F: TForm\r\n  object T: TTable\r\n  end\r\nend\r\n");
    WriteBytes(JoinPath(folder, u"Unit1.nfm"), "object F: TForm\r\n  object T: TTable\r\n  end\r\nend\r\n");
    ASSERT_TRUE(BDEReplacer().PerformReplace());
    bool changed = ReadBytes(JoinPath(folder, u"Unit1.dfm")).find("TMSTable") != std::string::npos ||
                   ReadBytes(JoinPath(folder, u"Unit1.nfm")).find("TMSTable") != std::string::npos;
    EXPECT_EQ(changed, c.Queued) << c.Directive;
  }
}

// A restore with a backup missing restores nothing; an empty undo file restores nothing.
TEST_F(TReplacerTest, RestoreRefusesWhenABackupIsMissing) {
  Put(u"A.pas", "var Q: TQuery;\r\n");
  Put(u"B.pas", "var T: TTable;\r\n");
  ASSERT_TRUE(BDEReplacer().PerformReplace());
  String undo = JoinPath(opt_->BackupDir(), u"RExpert.reu");
  ::unlink(StringToUtf8(JoinPath(opt_->BackupDir(), u"B.~pas")).c_str());
  EXPECT_FALSE(BDEReplacer().PerformRestore(undo));
  EXPECT_EQ(ReadBytes(Src(u"A.pas")), "var Q: TMSQuery;\r\n");
  WriteBytes(undo, "");
  EXPECT_FALSE(BDEReplacer().PerformRestore(undo));
}

// Paths holding "=" (and a quote) survive the undo file: a replace and a restore of
// them, and an undo file written before originals were quoted, which splits where the
// backup exists.
TEST_F(TReplacerTest, UndoFileKeepsPathsHoldingEquals) {
  Put(u"a=b/x=y.pas", "var Q: TQuery;\r\n");
  Put(u"\"q\"=.pas", "var T: TTable;\r\n");
  Put(u"plain.pas", "var D: TDatabase;\r\n");
  ASSERT_TRUE(BDEReplacer().PerformReplace());
  const String undo = JoinPath(opt_->BackupDir(), u"RExpert.reu");
  const std::string text = ReadBytes(undo);
  EXPECT_NE(text.find(StringToUtf8(u"\"" + Src(u"a=b/x=y.pas") + u"\"=")), std::string::npos) << text;
  EXPECT_NE(text.find(StringToUtf8(Src(u"plain.pas") + u"=")), std::string::npos) << text;
  EXPECT_EQ(ReadBytes(Src(u"a=b/x=y.pas")), "var Q: TMSQuery;\r\n");
  ASSERT_TRUE(BDEReplacer().PerformRestore(undo));
  ExpectAllRestored();

  // The old form: original, "=", backup, nothing quoted.
  const String backup = JoinPath(opt_->BackupDir(), u"old=copy.~pas");
  WriteBytes(backup, "var Q: TMSQuery; { kept }\r\n");
  WriteBytes(undo, StringToUtf8(Src(u"a=b/x=y.pas") + u"=" + backup + u"\r\n"));
  ASSERT_TRUE(BDEReplacer().PerformRestore(undo));
  EXPECT_EQ(ReadBytes(Src(u"a=b/x=y.pas")), "var Q: TMSQuery; { kept }\r\n");
}

// The backup folder that cannot be made ends the run before any file is touched.
TEST_F(TReplacerTest, BackupFolderNotCreatable) {
  Put(u"A.pas", "var Q: TQuery;\r\n");
  Put(u"file", "x");
  opt_->SetBackupDir(Src(u"file/RBackup"));
  EXPECT_THROW(BDEReplacer().PerformReplace(), EFCreateError);
  ExpectAllRestored();
  EXPECT_EQ(Screen().Cursor(), crDefault);  // the wait cursor goes with the run
}

TEST(TReplacerHelpers, PathsAndNames) {
  EXPECT_EQ(JoinPath(u"/a", u"b"), u"/a/b");
  EXPECT_EQ(JoinPath(u"/a/", u"/b"), u"/a/b");
  EXPECT_EQ(JoinPath(u"", u"b"), u"b");
  EXPECT_EQ(JoinPath(u"/a", u"/"), u"/a//");
  EXPECT_EQ(MakeBackupFileName(u"/x/Unit1.pas"), u"/x/Unit1.~pas");
  EXPECT_EQ(MakeBackupFileName(u"/x.d/Unit1"), u"/x.d/Unit1.~");
  EXPECT_EQ(WizardReplaceOptions().Caption(), u"BDE/ADO Migration Wizard");
}

// Folders copied with their sub-folders, files overwritten; cleared to nothing.
TEST_F(TReplacerTest, FolderCopiesAndClearing) {
  Put(u"a/b/x.pas", "x");
  Put(u"y.txt", "y");
  String dest = JoinPath(root_, u"dest");
  ASSERT_TRUE(ForceFolders(dest));
  WriteBytes(JoinPath(dest, u"y.txt"), "old");
  ASSERT_TRUE(CopyFolder(opt_->Directory(), dest));
  EXPECT_EQ(ReadBytes(JoinPath(dest, u"a/b/x.pas")), "x");
  EXPECT_EQ(ReadBytes(JoinPath(dest, u"y.txt")), "y");
  String failed;
  EXPECT_FALSE(CopyFolder(JoinPath(root_, u"none"), dest, &failed));
  EXPECT_EQ(failed, JoinPath(root_, u"none"));
  ClearFolder(dest);
  EXPECT_TRUE(DirectoryExists(dest));
  EXPECT_FALSE(DirectoryExists(JoinPath(dest, u"a")));
  EXPECT_FALSE(FileExists(JoinPath(dest, u"y.txt")));
  RemoveFolder(dest);
  EXPECT_FALSE(DirectoryExists(dest));
}

// Options keep six values in the registry store; the backup folder and module list stay.
TEST(TReplaceOptions, KeptInTheRegistry) {
  TPrivateTempDir dir(u"kvor-migreg");
  TRegistryStore::Instance().SetRootFile(HKEY_CURRENT_USER, JoinPath(dir.Path(), u"reg"));
  TReplaceOptions a(u"BDE/ADO");
  a.SetDest(sdDirectory);
  a.SetDirectory(u"/src");
  a.SetIncludeSubDirs(true);
  a.SetMakeBackup(false);
  a.SetWriteLog(false);
  a.SetViewLog(true);
  a.SetBackupDir(u"/b");
  a.SetModuleList(u"A.pas");
  TRegistryIniFile ini(u"Software\\Quarrix\\&Kvor");
  a.SaveToIniFile(ini, a.Caption());
  TReplaceOptions b(u"BDE/ADO");
  b.LoadFromIniFile(ini, a.Caption());
  EXPECT_EQ(b.Dest(), sdDirectory);
  EXPECT_EQ(b.Directory(), u"/src");
  EXPECT_TRUE(b.IncludeSubDirs());
  EXPECT_FALSE(b.MakeBackup());
  EXPECT_FALSE(b.WriteLog());
  EXPECT_TRUE(b.ViewLog());
  EXPECT_EQ(b.BackupDir(), u"");
  EXPECT_EQ(b.ModuleList(), u"");
  TRegistryStore::Instance().SetRootFile(HKEY_CURRENT_USER, u"");
}

// ---- the real form files ---------------------------------------------------------------

std::vector<std::string> FormFiles() {
  std::vector<std::string> files;
  std::ifstream in(kForms + "MANIFEST.tsv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line))
    if (!line.empty()) files.push_back(line.substr(0, line.find('\t')));
  return files;
}

const std::map<std::string, std::string>& NewClasses() {
  static const std::map<std::string, std::string> table = {
      {"TDatabase", "TMSConnection"},   {"TQuery", "TMSQuery"},           {"TwwQuery", "TMSQuery"},
      {"TTable", "TMSTable"},           {"TwwTable", "TMSTable"},         {"TStoredProc", "TMSStoredProc"},
      {"TwwStoredProc", "TMSStoredProc"}, {"TwwDataSource", "TMSDataSource"}, {"TUpdateSQL", "TMSUpdateSQL"},
      {"TBatchMove", "TKXBatchMove"},   {"TADOConnection", "TMSConnection"}, {"TADOCommand", "TMSSQL"},
      {"TADODataSet", "TMSQuery"},      {"TADOTable", "TMSTable"},        {"TADOQuery", "TMSQuery"},
      {"TADOStoredProc", "TMSStoredProc"}};
  return table;
}

// Whether the form declares an object of a replaced class itself (not inherited).
bool HasOldClass(const TFormObject& obj) {
  if (NewClasses().count(obj.ClassName) && !(obj.Flags & (ffInherited | ffInline))) return true;
  for (const auto& child : obj.Children)
    if (HasOldClass(*child)) return true;
  return false;
}

// Every object of another component set keeps its class and properties; every replaced
// one has its new class (objects copied inside a rewritten one may keep theirs).
void CompareObjects(const TFormObject& in, const TFormObject& out, bool insideOld, const std::string& where) {
  auto found = NewClasses().find(in.ClassName);
  std::string path = where + "/" + in.Name;
  bool replaced = found != NewClasses().end() && !(in.Flags & (ffInherited | ffInline));
  if (replaced) {
    if (insideOld)
      EXPECT_TRUE(out.ClassName == in.ClassName || out.ClassName == found->second) << path;
    else
      EXPECT_EQ(out.ClassName, found->second) << path;
  } else {
    EXPECT_EQ(out.ClassName, in.ClassName) << path;
    EXPECT_EQ(out.Properties, in.Properties) << path;
  }
  ASSERT_EQ(out.Children.size(), in.Children.size()) << path;
  for (size_t i = 0; i < in.Children.size(); ++i) {
    EXPECT_EQ(out.Children[i]->Name, in.Children[i]->Name) << path;
    CompareObjects(*in.Children[i], *out.Children[i], insideOld || replaced, path);
  }
}

class TFormFileMigration : public TReplacerTest, public ::testing::WithParamInterface<std::string> {};

// Each real form, included by a unit and migrated in a folder run: a form with BDE or ADO
// objects reads again (text or binary, as it was) with them replaced and everything else
// as it was; a form without any comes out byte for byte; restoring returns both files.
TEST_P(TFormFileMigration, MigratedThenRestored) {
  std::string bytes = ReadBytes(Utf8ToString(kForms + GetParam()));
  ASSERT_FALSE(bytes.empty());
  Put(u"Unit1.pas", "unit Unit1;\r\ninterface\r\nuses DBTables, ADODB;\r\nimplementation\r\n{$R *.dfm}\r\nend.\r\n");
  Put(u"Unit1.dfm", bytes);
  if (GetParam() == kDamaged) {
    // Its resource header promises more than the file holds: the run stops with a clear
    // error before anything is copied back.
    EXPECT_THROW(BDEReplacer().PerformReplace(), EReadError);
    EXPECT_NE(Log().find(u"Failed to process file: " + Src(u"Unit1.dfm")), String::npos);
    ExpectAllRestored();
    return;
  }
  TFormFile before = ReadForm(bytes);
  // The forms hold one set or the other, some both: the BDE run, then the ADO run, each
  // with its own backups.
  const String bdeBackup = JoinPath(root_, u"bde"), adoBackup = JoinPath(root_, u"ado");
  opt_->SetBackupDir(bdeBackup);
  ASSERT_TRUE(BDEReplacer().PerformReplace());
  opt_->SetBackupDir(adoBackup);
  ASSERT_TRUE(ADOReplacer().PerformReplace());

  std::string after = ReadBytes(Src(u"Unit1.dfm"));
  if (!HasOldClass(*before.Root)) {
    EXPECT_EQ(after, bytes);
  } else {
    ASSERT_NE(after, bytes);
    TFormFile migrated = ReadForm(after);
    EXPECT_EQ(migrated.Format, before.Format);
    EXPECT_EQ(migrated.HasResourceHeader, before.HasResourceHeader);
    EXPECT_EQ(migrated.ResourceName, before.ResourceName);
    CompareObjects(*before.Root, *migrated.Root, false, "");
    if (before.HasResourceHeader) {
      uint32_t size = 0;
      size_t at = 3 + before.ResourceName.size() + 1 + 2;
      for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<uint8_t>(after[at + static_cast<size_t>(i)]);
      EXPECT_EQ(size, after.size() - at - 4);
    }
  }
  // Undone in the opposite order, the files are the originals again.
  // A run that changed nothing leaves an empty undo file, which restores nothing.
  for (const String& backup : {adoBackup, bdeBackup}) {
    String undo = JoinPath(backup, u"RExpert.reu");
    EXPECT_EQ(BDEReplacer().PerformRestore(undo), !ReadBytes(undo).empty());
  }
  ExpectAllRestored();
}

INSTANTIATE_TEST_SUITE_P(Shared, TFormFileMigration, ::testing::ValuesIn(FormFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param) name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
