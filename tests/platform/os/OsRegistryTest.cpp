/*
 * Runs the registry emulation against files in a private folder, from writing keys and values to
 * reading them back through a reloaded file. The tests share one global store, so each fixture
 * points the user tree at its own file and empties the machine trees before any key is opened.
 * TRegistry objects and the ini-style view both work on that store, which is why one object sees
 * what another wrote. Further tests cover failed saves, read-only machine trees and damaged files.
 */
#include "os/OsRegistry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "os/OsShell.h"

namespace {

std::string ReadFile(const String& path) {
  std::ifstream f(StringToUtf8(path), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The user tree in a private folder; machine trees empty.
class TRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.SetRootFile(HKEY_CURRENT_USER, dir_.Path() + u"/config/kvor/registry");
    store_.SetRootFile(HKEY_LOCAL_MACHINE, String());
    store_.SetRootFile(HKEY_CLASSES_ROOT, String());
  }
  // The store outlives the test, so a hook left by a failed assertion would break saves in later
  // tests.
  void TearDown() override { store_.SetBeforeRenameHook(nullptr); }
  String UserFile() { return store_.RootFile(HKEY_CURRENT_USER); }
  TPrivateTempDir dir_;
  TRegistryStore& store_ = TRegistryStore::Instance();
};

TEST_F(TRegistryTest, ValuesRoundTripThroughTheFile) {
  {
    TRegistry r;
    // Without the create flag a missing key is reported by false, not by an exception. The leading
    // backslash means from the root, and CurrentPath drops it along with the trailing one.
    EXPECT_FALSE(r.OpenKey(u"\\SOFTWARE\\Quarrix\\KVOR\\", false));
    ASSERT_TRUE(r.OpenKey(u"\\SOFTWARE\\Quarrix\\KVOR\\", true));
    EXPECT_EQ(r.CurrentPath(), u"SOFTWARE\\Quarrix\\KVOR");
    // Quotes, a backslash, a line break and non-ASCII letters all need escaping or encoding in a
    // text file, so this string exercises the round trip.
    r.WriteString(u"Server", u"host \"a\"\\b\r\n\u00e9\u20ac");
    r.WriteInteger(u"Port", -1433);
    r.WriteBool(u"Login", true);
    // The empty name is a value of its own and counts among the four names listed later.
    r.WriteString(u"", u"default value");
    ASSERT_TRUE(r.OpenKey(u"Sub\\Deeper", true));  // relative to the open key
    EXPECT_EQ(r.CurrentPath(), u"SOFTWARE\\Quarrix\\KVOR\\Sub\\Deeper");
  }
  struct stat st{};
  ASSERT_EQ(::stat(StringToUtf8(UserFile()).c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Read back from the file alone.
  store_.SetRootFile(HKEY_CURRENT_USER, UserFile());
  TRegistry r;
  ASSERT_TRUE(r.OpenKeyReadOnly(u"\\software\\QUARRIX\\kvor"));
  EXPECT_EQ(r.ReadString(u"server"), u"host \"a\"\\b\r\n\u00e9\u20ac");
  EXPECT_EQ(r.ReadInteger(u"PORT"), -1433);
  EXPECT_TRUE(r.ReadBool(u"Login"));
  EXPECT_EQ(r.ReadString(u""), u"default value");
  EXPECT_EQ(r.ReadString(u"Missing"), u"");
  // Text that is no number and a missing value both throw for integers, while a missing string
  // reads as empty.
  EXPECT_THROW(r.ReadInteger(u"Server"), ERegistryException);
  EXPECT_THROW(r.ReadInteger(u"Missing"), ERegistryException);
  EXPECT_THROW(r.WriteString(u"Server", u"x"), ERegistryException);  // read-only
  EXPECT_TRUE(r.ValueExists(u"SERVER"));
  EXPECT_TRUE(r.HasSubKeys());
  TStringList names;
  r.GetValueNames(names);
  EXPECT_EQ(names.Count(), 4);
  r.GetKeyNames(names);
  // One name, not two: only direct subkeys are listed, and Deeper lies below Sub. The list is also
  // replaced, as it held four value names before.
  ASSERT_EQ(names.Count(), 1);
  EXPECT_EQ(names[0], u"Sub");
  EXPECT_TRUE(r.KeyExists(u"\\SOFTWARE\\quarrix\\kvor\\sub\\DEEPER"));

  // Case: a value written again under another case keeps its first name.
  TRegistry w;
  ASSERT_TRUE(w.OpenKey(u"\\Software\\Quarrix\\Kvor", false));
  w.WriteString(u"SERVER", u"other");
  w.GetValueNames(names);
  EXPECT_NE(names.IndexOf(u"Server"), -1);
  EXPECT_TRUE(w.DeleteValue(u"server"));
  EXPECT_FALSE(w.ValueExists(u"Server"));
  EXPECT_FALSE(w.DeleteValue(u"server"));
  // Deleting a key takes its subkeys along; a second attempt returns false.
  EXPECT_TRUE(w.DeleteKey(u"\\SOFTWARE\\QUARRIX\\KVOR\\SUB"));
  EXPECT_FALSE(w.KeyExists(u"\\SOFTWARE\\Quarrix\\KVOR\\Sub\\Deeper"));
  EXPECT_FALSE(w.DeleteKey(u"\\SOFTWARE\\Quarrix\\KVOR\\Sub"));
}

TEST_F(TRegistryTest, CrashBeforeRenameLeavesTheOldFile) {
  TRegistry r;
  ASSERT_TRUE(r.OpenKey(u"\\Software\\App", true));
  r.WriteString(u"Kept", u"old");
  const std::string before = ReadFile(UserFile());
  // The hook runs after the new content is prepared but before it replaces the old file, so
  // throwing there imitates an interruption at the last moment.
  store_.SetBeforeRenameHook([] { throw EOSError(u"power cut"); });
  EXPECT_THROW(r.WriteString(u"Kept", u"new"), EOSError);
  EXPECT_THROW(r.WriteInteger(u"Added", 1), EOSError);
  store_.SetBeforeRenameHook(nullptr);
  EXPECT_EQ(ReadFile(UserFile()), before);
  // Nothing else left beside the file, and memory agrees with it.
  int files = 0;
  // The comma expression counts the file and returns true to continue the walk. A count of 1
  // proves no temporary file remains.
  WalkFiles(dir_.Path() + u"/config/kvor", u"", false, [&](const TFileEntry&) { return ++files, true; });
  EXPECT_EQ(files, 1);
  // The failed writes must be undone in memory too, or a later successful save would store them
  // after all.
  EXPECT_EQ(r.ReadString(u"Kept"), u"old");
  EXPECT_FALSE(r.ValueExists(u"Added"));
}

TEST_F(TRegistryTest, MachineTreesFromFilesAreReadOnly) {
  String file = dir_.Path() + u"/hklm";
  // The letter after the equals sign gives the type: s for quoted text with doubled backslashes, i
  // for an integer.
  std::ofstream(StringToUtf8(file)) << "KVOR registry 1\n[SOFTWARE\\Microsoft\\MSSQLServer\\Setup]\n"
                                       "\"SQLPath\"=s\"C:\\\\Program Files\\\\SQL\"\n\"Version\"=i80\n";
  store_.SetRootFile(HKEY_LOCAL_MACHINE, file);
  TRegistry r;
  r.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(r.OpenKeyReadOnly(u"SOFTWARE\\Microsoft\\MSSQLServer\\Setup"));
  EXPECT_EQ(r.ReadString(u"SQLPath"), u"C:\\Program Files\\SQL");
  EXPECT_EQ(r.ReadInteger(u"Version"), 80);
  // Creating a key fails with false. Opening an existing one succeeds even with the create flag,
  // and the refusal then comes at the write.
  EXPECT_FALSE(r.OpenKey(u"\\SOFTWARE\\New", true));
  ASSERT_TRUE(r.OpenKey(u"\\SOFTWARE\\Microsoft", true));
  EXPECT_THROW(r.WriteString(u"x", u"y"), ERegistryException);
  r.SetRootKey(HKEY_CLASSES_ROOT);
  EXPECT_FALSE(r.KeyExists(u"SQLFile"));
  // A damaged file is refused and the tree loaded before stays.
  String bad = dir_.Path() + u"/bad";
  // The type letter x is unknown, so the load throws before the current tree or its file name is
  // replaced.
  std::ofstream(StringToUtf8(bad)) << "KVOR registry 1\n[Key]\n\"v\"=x1\n";
  EXPECT_THROW(store_.SetRootFile(HKEY_LOCAL_MACHINE, bad), ERegistryException);
  EXPECT_EQ(store_.RootFile(HKEY_LOCAL_MACHINE), file);
}

TEST_F(TRegistryTest, IniFileViewWithSectionsAsSubKeys) {
  // The ampersand is an ordinary character of the key name, as the last check confirms. Each
  // section is a subkey of this path.
  TRegistryIniFile ini(u"Software\\Quarrix\\&Kvor");
  // Nothing is stored yet, so the caller's defaults come back.
  EXPECT_EQ(ini.ReadInteger(u"Wizard", u"Dest", 7), 7);
  EXPECT_EQ(ini.ReadString(u"Wizard", u"Directory", u"d"), u"d");
  ini.WriteInteger(u"Wizard", u"Dest", 1);
  ini.WriteString(u"Wizard", u"Directory", u"/src");
  ini.WriteBool(u"Wizard", u"MakeBackup", false);
  ini.WriteString(u"Other", u"Count", u"42");
  EXPECT_EQ(ini.ReadInteger(u"wizard", u"dest", 7), 1);
  EXPECT_EQ(ini.ReadString(u"WIZARD", u"directory", u"d"), u"/src");
  EXPECT_FALSE(ini.ReadBool(u"Wizard", u"MakeBackup", true));
  EXPECT_EQ(ini.ReadInteger(u"Other", u"Count", 0), 42);  // text holding a number
  EXPECT_TRUE(ini.SectionExists(u"OTHER"));
  EXPECT_TRUE(ini.ValueExists(u"Wizard", u"Dest"));
  TStringList list;
  ini.ReadSections(list);
  EXPECT_EQ(list.Count(), 2);
  ini.ReadSection(u"Wizard", list);
  EXPECT_EQ(list.Count(), 3);
  ini.DeleteKey(u"Wizard", u"Dest");
  EXPECT_FALSE(ini.ValueExists(u"Wizard", u"Dest"));
  ini.EraseSection(u"Other");
  EXPECT_FALSE(ini.SectionExists(u"Other"));
  TRegistry r;
  EXPECT_TRUE(r.KeyExists(u"\\Software\\Quarrix\\&Kvor\\Wizard"));
}

}  // namespace
