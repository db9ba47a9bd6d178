/*
 * Exercises the platform helpers for launching tools, opening addresses, private temporary files
 * and folder walks. Real processes and files are used, but inside temporary folders that their
 * objects remove on destruction. The launch test puts a script on a temporary PATH and compares
 * the arguments it saved with those sent, while the opener test swaps in a recorder. The walk test
 * places links to an outside folder and checks that neither walking nor removing goes through
 * them.
 */
#include "os/OsShell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the mode is set.
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// PATH pointed at a private folder for one test.
class TPathScope {
 public:
  // Puts the folder in front of the old PATH instead of replacing it, so the script can still find
  // system commands. An unset PATH is saved as empty, because a string cannot be built from null.
  explicit TPathScope(const String& dir) {
    const char* old = std::getenv("PATH");
    saved_ = old ? old : "";
    ::setenv("PATH", (StringToUtf8(dir) + ":" + saved_).c_str(), 1);
  }
  ~TPathScope() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// A fake tool found on a temporary PATH receives every argument exactly as
// given: blanks, quotes, shell characters, leading dashes, empty ones.
TEST(TLaunchTool, ArgumentsArriveUnchanged) {
  TPrivateTempDir dir;
  std::string tool = StringToUtf8(dir.Path()) + "/fake-ssms";
  std::string out = StringToUtf8(dir.Path()) + "/args";
  // The script ends each argument with a zero byte, which no argument can contain, so blanks and
  // empty arguments stay distinguishable. The unusual exit code 3 shows that the tool's own result
  // is returned.
  WriteFile(tool, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$FAKE_TOOL_OUT\"\nexit 3\n", 0755);
  TPathScope path(dir.Path());
  ::setenv("FAKE_TOOL_OUT", out.c_str(), 1);
  EXPECT_EQ(FindExecutable(u"fake-ssms"), dir.Path() + u"/fake-ssms");
  const std::vector<String> args = {u"-S",      u"my server",     u"-d",         u"\"quoted\" 'single'",
                                    u"--E",     u"$(touch pwned)", u"a;b|c&&d `e`", u"",
                                    u"caf\u00e9", u"*"};
  EXPECT_EQ(LaunchTool(u"fake-ssms", args, true), 3);
  std::string expected;
  // Adds the same zero terminator, so the empty argument contributes exactly one byte.
  for (const String& a : args) expected += StringToUtf8(a) + '\0';
  EXPECT_EQ(ReadFile(out), expected);
  // Had a shell evaluated the $(...) argument, this file would exist.
  EXPECT_FALSE(std::ifstream(StringToUtf8(dir.Path()) + "/pwned").good());
  ::unsetenv("FAKE_TOOL_OUT");

  EXPECT_EQ(FindExecutable(u"no-such-tool-here"), u"");
  EXPECT_THROW(LaunchTool(u"no-such-tool-here", {}), EOSError);
  // Not executable: not found.
  WriteFile(StringToUtf8(dir.Path()) + "/plain", "#!/bin/sh\n", 0644);
  EXPECT_EQ(FindExecutable(u"plain"), u"");
}

TEST(TLaunchTool, UrlAndMailOpenersCanBeRecorded) {
  std::vector<String> opened;
  SetUrlOpener([&](const String& url) { opened.push_back(url); });
  OpenUrl(u"https://www.example.com/kvor?a=1&b=2");
  MailTo(u"support@example.com", u"KVOR 9.3: a question & more");
  SetUrlOpener(nullptr);
  // The plain address passes unchanged, while the mail subject is percent-encoded: the ampersand
  // becomes %26, so it cannot start another parameter.
  EXPECT_EQ(opened, (std::vector<String>{u"https://www.example.com/kvor?a=1&b=2",
                                         u"mailto:support@example.com?subject=KVOR%209.3%3A%20a%20question%20%26%20more"}));
  // Text beginning with a dash could be taken for an option by the opening program, so it is
  // refused even though no recorder is set.
  EXPECT_THROW(OpenUrl(u"--help"), EOSError);
}

TEST(TPrivateFiles, TempFoldersFilesAndWalksThatFollowNoLinks) {
  String kept;
  {
    TPrivateTempDir dir;
    kept = dir.Path();
    struct stat st{};
    ASSERT_EQ(::stat(StringToUtf8(dir.Path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    String file;
    int fd = CreatePrivateTempFile(dir.Path(), u"unit", file);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::close(fd);
    // The name starts with the given prefix; the remainder is chosen by the call and returned
    // through the last argument.
    EXPECT_EQ(file.rfind(dir.Path() + u"/unit", 0), 0u);

    // a.pas, B.PAS, sub/c.pas, sub/d.dfm; a link to a folder outside and to a file.
    TPrivateTempDir outside;
    std::string d = StringToUtf8(dir.Path());
    WriteFile(d + "/a.pas", "a");
    WriteFile(d + "/B.PAS", "b");
    ::mkdir((d + "/sub").c_str(), 0700);
    WriteFile(d + "/sub/c.pas", "c");
    WriteFile(d + "/sub/d.dfm", "d");
    WriteFile(StringToUtf8(outside.Path()) + "/secret.pas", "s");
    ASSERT_EQ(::symlink(StringToUtf8(outside.Path()).c_str(), (d + "/linkdir").c_str()), 0);
    ASSERT_EQ(::symlink((StringToUtf8(outside.Path()) + "/secret.pas").c_str(), (d + "/link.pas").c_str()), 0);
    std::vector<String> seen;
    // The callback's result controls the walk: true continues, false stops. Paths are cut to the
    // part after the folder and its slash.
    WalkFiles(dir.Path(), u"*.pas", true, [&](const TFileEntry& e) {
      seen.push_back(e.Path.substr(dir.Path().size() + 1) + (e.IsSymlink ? u" (link)" : u""));
      return true;
    });
    // The pattern ignores case, and B.PAS sorts before a.pas because capitals have lower codes.
    // The file link is reported and flagged, but linkdir is not entered, so secret.pas never
    // appears under it.
    EXPECT_EQ(seen, (std::vector<String>{u"B.PAS", u"a.pas", u"link.pas (link)", u"sub/c.pas"}));
    seen.clear();
    WalkFiles(dir.Path(), u"*.pas", false, [&](const TFileEntry& e) { return seen.push_back(e.Name), false; });
    // Returning false ended the walk after the first match.
    EXPECT_EQ(seen.size(), 1u);
    // Removing the folder leaves what the links point at.
    RemoveTree(dir.Path() + u"/linkdir");
    EXPECT_TRUE(std::ifstream(StringToUtf8(outside.Path()) + "/secret.pas").good());
  }
  // The folder went away with its object at the end of the scope, and walking a missing folder
  // throws instead of reporting no files.
  EXPECT_NE(::access(StringToUtf8(kept).c_str(), F_OK), 0);
  EXPECT_THROW(WalkFiles(kept, u"", true, [](const TFileEntry&) { return true; }), EOSError);
}

}  // namespace
