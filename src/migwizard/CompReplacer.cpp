/*
 * Migrates Pascal units and their forms from old data-access classes to new ones, and restores
 * them from backups. PerformReplace gathers the units, and RunReplace rewrites each into a
 * temporary folder; the originals are overwritten only after the whole list has been processed. A
 * file present in the temporary folder is the sign that it changed. Processing a unit can lengthen
 * FUnitList with the forms its resource directives name, so that list is walked by its live count.
 * The list, the folder names derived from it and the log belong to one run, while the class tables
 * built by the constructor last as long as the replacer.
 */
#include "migwizard/CompReplacer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/KXEncoding.h"
#include "migwizard/MSFormParser.h"
#include "migwizard/PasParser.h"
#include "os/OsShell.h"
#include "rtl/RtlDateTime.h"
#include "rtl/RtlFormStream.h"
#include "rtl/RtlTypInfo.h"
#include "sqlserver/MSAccess.h"
#include "sqlserver/MSDataSet.h"
#include "sqlserver/MSTables.h"
#include "ui/UiControls.h"

namespace {

constexpr char16_t kLogFileName[] = u"Wiz_Log.txt";
constexpr char16_t kUndoFileName[] = u"RExpert.reu";
constexpr char16_t kTempPrefix[] = u"DS";
constexpr int kMaxFolderDepth = 64;  // folder levels copied below a temporary folder

// Byte-order marks and the resource header of binary form files.
constexpr uint8_t kUTF16Mark[] = {0xFF, 0xFE};
constexpr uint8_t kUTF8Mark[] = {0xEF, 0xBB, 0xBF};
constexpr uint8_t kResourceMark[] = {0xFF, 0x0A, 0x00};  // 0xFF, then type 10 (RCDATA)
constexpr uint16_t kResourceFlags = 0x1030;
// Bounds the search for the zero byte that ends the name: a more distant one is treated as a
// broken header.
constexpr size_t kMaxResourceName = 256;

std::string Utf8(const String& s) { return StringToUtf8(s); }

// An undo line is the original path, "=" and the backup path. An original holding "=" (or
// starting with a quote) is written in quotes, a quote inside doubled, so that the "="
// after the closing quote ends it.
constexpr char16_t kQuote = u'"';

// The original /p/U.pas with the backup /b/U.~pas is written plainly as /p/U.pas=/b/U.~pas. The
// original /p/a=b.pas becomes "/p/a=b.pas"=/b/a=b.~pas, which SplitUndoLine can cut without
// looking at the disk.
String UndoLine(const String& original, const String& backup) {
  if (original.find(u'=') == String::npos && (original.empty() || original[0] != kQuote))
    return original + u"=" + backup;
  String quoted(1, kQuote);
  for (char16_t c : original) quoted += c == kQuote ? String(2, kQuote) : String(1, c);
  return quoted + kQuote + u"=" + backup;
}

// Splits an undo line; false when it holds no "=". An unquoted line, as files written
// before quoting have them, splits at the first "=" whose right side is an existing
// file, so an original holding "=" is still found; with no such file, at the first "=".
bool SplitUndoLine(const String& line, String& original, String& backup) {
  if (!line.empty() && line[0] == kQuote) {
    String text;
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i] != kQuote) {
        text += line[i];
      } else if (i + 1 < line.size() && line[i + 1] == kQuote) {
        // A doubled quote stands for one; the extra step skips its second half.
        text += kQuote, ++i;
      } else if (i + 1 < line.size() && line[i + 1] == u'=') {
        // The backup starts two characters on, past the closing quote and the "=".
        original = text, backup = line.substr(i + 2);
        return true;
      } else {
        break;  // not our quoting: read as a plain line
      }
    }
  }
  const size_t first = line.find(u'=');
  if (first == String::npos) return false;
  // For /p/a=b.pas=/k/a=b.~pas the first "=" leaves b.pas=/k/a=b.~pas, which is no file, so the
  // second is tried and leaves /k/a=b.~pas.
  for (size_t eq = first; eq != String::npos; eq = line.find(u'=', eq + 1)) {
    if (FileExists(line.substr(eq + 1))) {
      original = line.substr(0, eq), backup = line.substr(eq + 1);
      return true;
    }
  }
  // No candidate exists on disk. The pair is still returned, and PerformRestore then stops at its
  // check for missing backups, before it copies anything.
  original = line.substr(0, first), backup = line.substr(first + 1);
  return true;
}

// ASCII letters only: any other character ends a word, both for the class names in comments and
// for the form names in directives.
bool IsIdentStart(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_'; }
bool IsIdentChar(char16_t c) { return IsIdentStart(c) || (c >= u'0' && c <= u'9'); }
bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

std::string ReadAll(TStream& stream) {
  std::string bytes;
  char buf[65536];
  for (int64_t n; (n = stream.Read(buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  return bytes;
}

std::string Encode(const String& text, TTextEncoding encoding) {
  const Encoding& e = encoding == TTextEncoding::teUTF16  ? Encoding::Unicode()
                      : encoding == TTextEncoding::teUTF8 ? Encoding::UTF8()
                                                          : Encoding::ANSI();
  TBytes b = e.GetBytes(text);
  return std::string(b.begin(), b.end());
}

// Gives back the mark that ReadTextFile stripped, so a rewritten text file starts as its source
// did. ANSI text has none.
std::string Mark(TTextEncoding encoding) {
  if (encoding == TTextEncoding::teUTF16) return std::string(std::begin(kUTF16Mark), std::end(kUTF16Mark));
  if (encoding == TTextEncoding::teUTF8) return std::string(std::begin(kUTF8Mark), std::end(kUTF8Mark));
  return {};
}

void WriteFile(const String& fileName, const std::string& bytes) {
  TFileStream out(fileName, fmCreate);
  out.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// An existing file of that name in its folder, the letter case of the name ignored when
// the name as written does not exist; "" when there is none.
String FindFile(const String& fileName) {
  if (FileExists(fileName)) return fileName;
  String folder = ExtractFilePath(fileName), name = ExtractFileName(fileName);
  String found;
  try {
    // A bare file name has no folder part, so the current folder is walked, while the result is
    // still joined to the empty folder and stays a bare name. Returning false from the callback
    // ends the walk at the first match; a folder that cannot be walked counts as no match.
    WalkFiles(folder.empty() ? String(u".") : folder, u"", false, [&](const TFileEntry& e) {
      if (!e.IsSymlink && SameText(e.Name, name)) {
        found = JoinPath(folder, e.Name);
        return false;
      }
      return true;
    });
  } catch (const EOSError&) {
  }
  return found;
}

// Where the object whose keyword is at Keyword starts its line, and where it ends when
// the parser stopped at Pos (1-based): after its "end" and that line's break.
size_t LineStart(const String& text, size_t keyword) {
  while (keyword > 0 && text[keyword - 1] == u' ') --keyword;
  // The position is that of the first space of the indent, so ProcessFormText drops the old indent
  // together with the object and lets MakeObject write both for the given level.
  return keyword;
}
size_t ObjectEnd(const String& text, int32_t pos) {
  // Steps back over the blanks the parser skipped, then takes in one line break at most. In "end",
  // CR, LF, two spaces, "object", a parser stopped at 8 gives index 7, which goes back to 3 and
  // then forward to 5, so the next object keeps its indent.
  size_t end = static_cast<size_t>(pos) - 1;
  while (end > 0 && IsBlank(text[end - 1])) --end;
  if (end < text.size() && text[end] == u'\r') ++end;
  if (end < text.size() && text[end] == u'\n') ++end;
  return end;
}

struct TFolderEntry {
  String Name;
  bool IsDirectory, IsSymlink;
};
// The entries of a folder ("." and ".." left out), links reported, never followed; false
// when it cannot be read.
bool ListFolder(const String& folder, std::vector<TFolderEntry>& entries) {
  std::string path = Utf8(folder);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return false;
  while (dirent* e = ::readdir(dir.get())) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st{};
    // One entry that cannot be examined fails the whole listing, so CopyTree does not take a
    // partial list for a complete one.
    if (::fstatat(::dirfd(dir.get()), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    entries.push_back({Utf8ToString(n), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)});
  }
  return true;
}

// Dest must exist already, since only the folders below it are created. The first failure ends the
// copy, leaves what was copied so far in place and names the path in failed when the caller passed
// one.
bool CopyTree(const String& source, const String& dest, int depth, String* failed) {
  std::vector<TFolderEntry> entries;
  if (!ListFolder(source, entries)) {
    if (failed) *failed = source;
    return false;
  }
  for (const TFolderEntry& e : entries) {
    if (e.IsSymlink) continue;  // never made by the engine; never followed
    String from = JoinPath(source, e.Name), target = JoinPath(dest, e.Name);
    if (e.IsDirectory) {
      // The top folder has depth 0, so a folder found at depth 64 is refused. A target folder that
      // is already there is merged into.
      if (depth >= kMaxFolderDepth || (!DirectoryExists(target) && ::mkdir(Utf8(target).c_str(), 0777) != 0)) {
        if (failed) *failed = target;
        return false;
      }
      if (!CopyTree(from, target, depth + 1, failed)) return false;
    } else if (!CopyFileBytes(from, target)) {
      if (failed) *failed = target;
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- options ---------------------------------------------------------------------------

String TReplaceOptions::Caption() const { return FSourceName + u" Migration Wizard"; }

void TReplaceOptions::LoadFromIniFile(TRegistryIniFile& iniFile, const String& section) {
  // Each current value serves as the default, so a key that is absent leaves its option as it was.
  // A stored destination other than sdDirectory falls back to sdProject.
  int dest = iniFile.ReadInteger(section, u"Dest", FDest);
  FDest = dest == sdDirectory ? sdDirectory : sdProject;
  FDirectory = iniFile.ReadString(section, u"Directory", FDirectory);
  FIncludeSubDirs = iniFile.ReadBool(section, u"IncludeSubDirs", FIncludeSubDirs);
  FMakeBackup = iniFile.ReadBool(section, u"MakeBackup", FMakeBackup);
  FWriteLog = iniFile.ReadBool(section, u"WriteLog", FWriteLog);
  FViewLog = iniFile.ReadBool(section, u"ViewLog", FViewLog);
}

// Writes the same six keys that LoadFromIniFile reads; the backup folder, the module list and the
// two configuration file names are not stored here.
void TReplaceOptions::SaveToIniFile(TRegistryIniFile& iniFile, const String& section) const {
  iniFile.WriteInteger(section, u"Dest", FDest);
  iniFile.WriteString(section, u"Directory", FDirectory);
  iniFile.WriteBool(section, u"IncludeSubDirs", FIncludeSubDirs);
  iniFile.WriteBool(section, u"MakeBackup", FMakeBackup);
  iniFile.WriteBool(section, u"WriteLog", FWriteLog);
  iniFile.WriteBool(section, u"ViewLog", FViewLog);
}

// ---- log -------------------------------------------------------------------------------

TLogWriter::~TLogWriter() = default;

void TLogWriter::OpenLogFile(const String& fileName) {
  // The old log is closed before the new one is created, which matters when both have the same
  // name. If the creation throws, no log is open.
  FLogFile.reset();
  FLogFile = std::make_unique<TFileStream>(fileName, fmCreate);
  if (!Header.empty()) WriteLine(Header);
  WriteLine(CreationTimeString + u" " + DateTimeToStr(Now()));
}

void TLogWriter::WriteLine(const String& str) {
  // Without an open file nothing is written, so callers may log whether or not a log was asked
  // for.
  if (!FLogFile) return;
  // "abc" becomes "abc" and a line break, while an empty string or a single space becomes a bare
  // line break. Text that already ends in CR or LF gets no second one, except the blank line that
  // EmptyLineAfterString adds.
  String line = str;
  if (line.empty() || line == u" ")
    line = u"\r\n";
  else if (line.back() != u'\r' && line.back() != u'\n')
    line += u"\r\n";
  if (EmptyLineAfterString) line += u"\r\n";
  std::string bytes = Encode(line, TTextEncoding::teAnsi);
  Write(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TLogWriter::Write(const void* buffer, int64_t size) {
  if (FLogFile) FLogFile->WriteBuffer(buffer, size);
}

void TLogWriter::CloseLogFile() { FLogFile.reset(); }

// ---- file helpers ----------------------------------------------------------------------

String JoinPath(const String& folder, const String& name) {
  // Exactly one delimiter ends up between the parts: /a with b, and /a/ with /b, both give /a/b.
  // An empty name gives the folder with its delimiter, /a/, which EntryFolder uses as a prefix. An
  // empty folder adds no delimiter, so a relative name stays relative.
  String out = folder;
  if (!out.empty() && out.back() != kPathDelim) out += kPathDelim;
  if (name.size() > 1 && name[0] == kPathDelim)
    out += name.substr(1);
  else
    out += name;
  return out;
}

void ClearFolder(const String& folder) {
  if (folder.empty()) return;  // "" would be the current folder
  std::vector<TFolderEntry> entries;
  ListFolder(folder, entries);
  for (const TFolderEntry& e : entries) RemoveTree(JoinPath(folder, e.Name));
}

void RemoveFolder(const String& folder) {
  if (folder.empty()) return;
  RemoveTree(folder);
}

String CreateTempFolder(const String& prefix, int /*start*/) {
  // An unset or empty TMPDIR falls back to /tmp.
  const char* tmp = std::getenv("TMPDIR");
  std::string root = tmp && *tmp ? tmp : "/tmp";
  std::string tmpl = root + "/" + Utf8(prefix) + "XXXXXX";
  // mkdtemp replaces the six X in place and creates the folder in the same step, so two runs
  // cannot get the same one. On failure the answer is empty, and PerformReplace must test for
  // that.
  if (!::mkdtemp(tmpl.data())) return String();
  return Utf8ToString(tmpl);
}

bool CopyFolderContents(const String& source, const String& dest, String* failed) {
  return CopyTree(source, dest, 0, failed);
}

bool CopyFolder(const String& source, const String& dest, String* failed) {
  return CopyFolderContents(source, dest, failed);
}

String MakeBackupFileName(const String& name) {
  // Unit1.pas becomes Unit1.~pas and Unit1.dfm becomes Unit1.~dfm, so a unit and its form do not
  // share a backup name. A name without an extension just gets ".~" at its end.
  String ext = ExtractFileExt(name);
  return ChangeFileExt(name, u".~" + (ext.empty() ? String() : ext.substr(1)));
}

bool ForceFolders(const String& path) {
  if (path.empty()) return false;
  String level;
  size_t i = 0;
  // Creates the path level by level: /a/b is tried as an empty string, /a and /a/b.
  while (i <= path.size()) {
    size_t next = path.find(kPathDelim, i);
    if (next == String::npos) next = path.size();
    level = path.substr(0, next);
    i = next + 1;
    if (level.empty() || DirectoryExists(level)) continue;  // "" is the root of an absolute path
    // A failed mkdir is forgiven when the folder exists by now, as when another process made it in
    // between.
    if (::mkdir(Utf8(level).c_str(), 0777) != 0 && !DirectoryExists(level)) return false;
  }
  return DirectoryExists(path);
}

bool CopyFileBytes(const String& source, const String& dest) {
  // A symbolic link as the source is refused here, which fits the scans that leave links out.
  int in = ::open(Utf8(source).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  // An existing destination is emptied before the first byte is copied, so a false answer can
  // leave it incomplete.
  int out = ::open(Utf8(dest).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    // A signal can interrupt a read before any data arrives; that is no error, and the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // write may take fewer bytes than it was given, so the rest of the buffer is offered again
    // until all n are out.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts towards success.
  if (::close(out) != 0) ok = false;
  return ok;
}

bool FileExists(const String& name) {
  // Links are followed here: one that leads to a regular file counts as a file. An empty name is
  // no file.
  struct stat st{};
  return !name.empty() && ::stat(Utf8(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const String& name) {
  struct stat st{};
  return !name.empty() && ::stat(Utf8(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

String ExtractFileName(const String& name) {
  size_t slash = name.rfind(kPathDelim);
  return slash == String::npos ? name : name.substr(slash + 1);
}

String ExtractFilePath(const String& name) {
  size_t slash = name.rfind(kPathDelim);
  return slash == String::npos ? String() : name.substr(0, slash + 1);
}

String ExtractFileExt(const String& name) {
  size_t dot = name.rfind(u'.');
  size_t slash = name.rfind(kPathDelim);
  // A dot before the last delimiter belongs to a folder: /a.b/c has no extension. Otherwise the
  // result includes the dot.
  if (dot == String::npos || (slash != String::npos && dot < slash)) return String();
  return name.substr(dot);
}

String ChangeFileExt(const String& name, const String& ext) {
  String e = ExtractFileExt(name);
  return name.substr(0, name.size() - e.size()) + ext;
}

// ---- replacer --------------------------------------------------------------------------

TComponentReplacer::TComponentReplacer(TReplaceOptions* options, TFormParserClass formParserClass,
                                       const String& oldUsesUnit, const std::vector<std::pair<String, String>>& comps,
                                       const String& newUsesList)
    : FFormParser(formParserClass(CreateParseState<TFormParseState>)),
      FOldUsesUnit(UpperCase(oldUsesUnit)),
      FNewUsesList(newUsesList),
      FReplaceOptions(options) {
  // FOldComps maps the upper-cased old name to an index into FNewComps. Several old names may lead
  // to the same new class; if an old name is listed twice, the first entry wins.
  for (const auto& [oldName, newName] : comps) {
    FOldComps.emplace(UpperCase(oldName), static_cast<int>(FNewComps.size()));
    FNewComps.push_back(newName);
  }
  // The list is read with the Pascal lexer and only identifiers are kept, so its commas, including
  // a leading one, need no special care.
  TPasParser lexer(newUsesList);
  lexer.SetOmitBlank(true);
  String lexem;
  for (int code = lexer.GetNext(lexem); code != lcEnd; code = lexer.GetNext(lexem))
    if (code == lcIdent) FNewUses.push_back(lexem);
  FLog.Header = options->Caption() + u" log";
  FLog.CreationTimeString = u"Created at:";
  FLog.EmptyLineAfterString = true;
  FFormParser->OnGetPropertyValue = [this](const String& name, const String& value) {
    return GetDatabaseConnectionName(name, value);
  };
  // Tells the form parser whether a new class publishes a property. A dotted name is looked up by
  // its head, so Params.Strings asks for Params; a name without a dot is used whole. A class that
  // is not registered gets its own answer, because nothing can be said about its properties.
  FFormParser->SetClassRegistry([](const String& className, const String& propName) {
    const TClassInfo* info = GetClass(className);
    if (!info) return TClassPropertyAnswer::cpNotRegistered;
    String head = propName.substr(0, propName.find(u'.'));
    return info->FindProperty(head) ? TClassPropertyAnswer::cpPublished : TClassPropertyAnswer::cpNotPublished;
  });
}

TComponentReplacer::~TComponentReplacer() = default;

bool TComponentReplacer::CopyFile(const String& source, const String& dest) { return CopyFileBytes(source, dest); }

String TComponentReplacer::GetNewIdentifier(const String& /*oldIdent*/, const String& newIdent) { return newIdent; }

// The search ignores case, as Pascal does. On a miss newName is left untouched.
bool TComponentReplacer::FindOldComp(const String& ident, String& newName) const {
  auto found = FOldComps.find(UpperCase(ident));
  if (found == FOldComps.end()) return false;
  newName = FNewComps[static_cast<size_t>(found->second)];
  return true;
}

String TComponentReplacer::ReplaceIdentifier(const String& ident) {
  String newName;
  return FindOldComp(ident, newName) ? newName : ident;
}

String TComponentReplacer::GetDatabaseConnectionName(const String& propName, const String& oldValue) {
  if (propName != u"DatabaseName") throw EInvalidOperation(u"Assertion failure: the connection of " + propName);
  // FDBList holds lines such as Main=Form1.Database1, and the part after the alias and its "=" is
  // returned. An alias that was not collected gives an empty string.
  int i = FDBList.IndexOfName(oldValue);
  return i < 0 ? String() : FDBList.Strings(i).substr(FDBList.Names(i).size() + 1);
}

// RunReplace may be walking the list at this moment, so new names go to the end only and existing
// indexes stay valid. Names are compared exactly, letter case included.
void TComponentReplacer::AddUnit(const String& fileName) {
  for (int i = 0; i < FUnitList.Count(); ++i)
    if (FUnitList[i] == fileName) return;  // one file is migrated once
  FUnitList.Add(fileName);
}

String TComponentReplacer::ReadTextFile(TStream& stream, TTextEncoding& encoding) {
  std::string bytes = ReadAll(stream);
  auto starts = [&](const uint8_t* mark, size_t n) {
    return bytes.size() >= n && std::memcmp(bytes.data(), mark, n) == 0;
  };
  // The encoding is handed back to the caller because the rewritten text has to be stored in the
  // same one. Text without a mark is taken as ANSI.
  if (starts(kUTF16Mark, sizeof kUTF16Mark)) {
    encoding = TTextEncoding::teUTF16;
    return Encoding::Unicode().GetString(std::string_view(bytes).substr(sizeof kUTF16Mark));
  }
  if (starts(kUTF8Mark, sizeof kUTF8Mark)) {
    encoding = TTextEncoding::teUTF8;
    return Encoding::UTF8().GetString(std::string_view(bytes).substr(sizeof kUTF8Mark));
  }
  encoding = TTextEncoding::teAnsi;
  return Encoding::ANSI().GetString(bytes);
}

String TComponentReplacer::ReadFormFile(TStream& stream, TTextEncoding& encoding, bool& binary, TRCData& rcData) {
  int64_t start = stream.Position();
  std::string bytes = ReadAll(stream);
  binary = false;
  rcData = TRCData();
  size_t objectStart = 0;
  // Tested before any text mark: a UTF-16 file also begins with 0xFF, but its second byte differs.
  if (bytes.size() >= sizeof kResourceMark && std::memcmp(bytes.data(), kResourceMark, sizeof kResourceMark) == 0) {
    size_t zero = bytes.find('\0', sizeof kResourceMark);
    // After the zero byte there must be room for two bytes of flags and four of size. With a name
    // of 6 bytes the zero is at 9, the size at 12 and the object data at 16.
    if (zero == std::string::npos || zero - sizeof kResourceMark > kMaxResourceName || bytes.size() < zero + 1 + 2 + 4)
      throw EReadError(u"Invalid form file: truncated resource header");
    rcData.Name = AnsiString(bytes.substr(sizeof kResourceMark, zero - sizeof kResourceMark));
    size_t sizeAt = zero + 1 + 2;  // after the name's zero byte and the flags
    // The size is stored low byte first: 2C 01 00 00 is 300. The casts through uint8_t keep bytes
    // above 7F from being sign-extended.
    rcData.Size = static_cast<int32_t>(static_cast<uint8_t>(bytes[sizeAt]) | static_cast<uint8_t>(bytes[sizeAt + 1]) << 8 |
                                       static_cast<uint8_t>(bytes[sizeAt + 2]) << 16 |
                                       static_cast<uint32_t>(static_cast<uint8_t>(bytes[sizeAt + 3])) << 24);
    objectStart = sizeAt + 4;
    // The header check above guarantees that objectStart is within the file, so the subtraction
    // cannot wrap. The comparison is unsigned, so a size with its top bit set is rejected as too
    // large and not taken for a negative one.
    if (static_cast<uint32_t>(rcData.Size) > bytes.size() - objectStart)
      throw EReadError(u"Invalid form file: the resource size " + UIntToStr(static_cast<uint32_t>(rcData.Size)) +
                       u" runs past the end of the file");
    binary = true;
  } else if (bytes.compare(0, 4, "TPF0") == 0) {
    binary = true;  // an object stream without the resource header: written back without one
    rcData.Size = -1;
  }
  if (!binary) {
    // ReadAll has consumed the stream, so it goes back to where it stood on entry and ReadTextFile
    // sees the same bytes.
    stream.SetPosition(start);
    return ReadTextFile(stream, encoding);
  }
  encoding = TTextEncoding::teAnsi;
  TBytesStream input(TBytes(bytes.begin() + static_cast<std::ptrdiff_t>(objectStart), bytes.end()));
  TBytesStream text;
  ObjectBinaryToText(input, text);
  return Encoding::ANSI().GetString(text.Bytes().data(), static_cast<size_t>(text.Size()));
}

String TComponentReplacer::ProcessComment(const String& comment, const String& fileName, int& changes) {
  // A resource directive is returned as it is; its effect is that the form it names joins the list
  // of files to migrate.
  if (StartsText(u"{$R ", comment) || StartsText(u"{$RESOURCE ", comment)) {
    size_t dot = comment.rfind(u'.');
    if (dot == String::npos || dot == 0 || comment.size() - dot - 1 < 3) return comment;
    String ext = comment.substr(dot, 4);
    if (!SameText(ext, u".DFM") && !SameText(ext, u".NFM")) return comment;
    // A letter right after the four characters means a longer extension, such as .dfmx, which is
    // not a form.
    if (dot + 4 < comment.size() && IsLetter(comment[dot + 4])) return comment;
    String form;
    // A star stands for the unit's own name: in /p/Unit1.pas the directive {$R *.dfm} leads to
    // /p/Unit1.dfm.
    if (comment[dot - 1] == u'*') {
      if (dot >= 2 && comment[dot - 2] == u' ') form = ChangeFileExt(fileName, ext);
    } else {
      // The form's name: the identifier before the dot ("Unit1.dfm" names "Unit1").
      size_t begin = dot;
      while (begin > 0 && IsIdentChar(comment[begin - 1])) --begin;
      if (begin < dot) form = JoinPath(ExtractFilePath(fileName), comment.substr(begin, dot - begin) + ext);
    }
    if (!form.empty()) {
      // The directive and the file on disk may differ in letter case, so the name found on disk is
      // the one to add. A form that does not exist is passed over.
      String found = FindFile(form);
      if (!found.empty()) AddUnit(found);
    }
    return comment;
  }
  // Any other comment is prose: its words that name an old class are replaced.
  String out = comment.substr(0, 1);
  // The first character was copied above, so looking at comment[i - 1] is valid from here on.
  size_t i = 1;
  while (i < comment.size()) {
    // A word starts only where the character before it is no part of one. In 2TQuery the T follows
    // a digit, so it is copied singly and the name is not replaced; TQuery2 is taken as one word
    // and does not match.
    if (!IsIdentStart(comment[i]) || IsIdentChar(comment[i - 1])) {
      out += comment[i++];
      continue;
    }
    size_t end = i;
    while (end < comment.size() && IsIdentChar(comment[end])) ++end;
    String word = comment.substr(i, end - i), newName;
    if (FindOldComp(word, newName)) {
      String replaced = GetNewIdentifier(word, newName);
      if (replaced != word) ++changes;
      out += replaced;
    } else {
      out += word;
    }
    i = end;
  }
  return out;
}

// Rewrites a unit by joining its lexemes again, blanks and comments included, so what is not
// replaced comes out as it went in. String literals are not searched for class names.
int TComponentReplacer::ProcessUnitText(const String& text, const String& fileName, TTextEncoding encoding,
                                        const String& target) {
  TPasParser lexer(text);
  String out;
  out.reserve(text.size() + 256);
  int changes = 0;
  bool inUses = false;
  std::set<String> present;  // units the current uses clause names (upper-cased)
  String lexem;
  for (int code = lexer.GetNext(lexem); code != lcEnd; code = lexer.GetNext(lexem)) {
    if (code == pasUSES) {
      inUses = true;
      present.clear();
      // A second lexer reads ahead to the semicolon, so all units of the clause are known before
      // the first one is extended, while the main lexer stays where it is.
      TPasParser ahead(text);
      ahead.SetOmitBlank(true);
      ahead.SetOmitComment(true);
      ahead.SetPos(lexer.CurrPos());
      String name;
      for (int c = ahead.GetNext(name); c != lcEnd && c != pasSemicolon; c = ahead.GetNext(name))
        if (c == lcIdent) present.insert(UpperCase(name));
    } else if (code == pasSemicolon) {
      inUses = false;
    } else if (code == lcComment) {
      lexem = ProcessComment(lexem, fileName, changes);
    } else if (code == lcIdent) {
      String newName;
      if (inUses && UpperCase(lexem) == FOldUsesUnit) {
        // A second migration finds the new units there already: only the missing ones go in.
        String added;
        // The old unit stays in the clause and the missing ones follow it. With MemDS already
        // listed, DBTables becomes DBTables, MSAccess, OLEDBAccess, OLEDBC, OLEDBIntf, DBAccess.
        // The insert also records each name, so a repeated one is added once.
        for (const String& unit : FNewUses)
          if (present.insert(UpperCase(unit)).second) added += u", " + unit;
        if (!added.empty()) {
          lexem += added;
          ++changes;
        }
      } else if (FindOldComp(lexem, newName)) {
        String replaced = GetNewIdentifier(lexem, newName);
        if (replaced != lexem) {
          lexem = replaced;
          ++changes;
        }
      }
    }
    out += lexem;
  }
  Log(changes ? IntToStr(changes) + u" change(s)" : String(u"No changes"));
  // An unchanged unit must not be written: RunReplace compares FChangedFilesCount to decide on a
  // backup and copies back whatever it finds in the temporary folder.
  if (changes) {
    WriteFile(target, Mark(encoding) + Encode(out, encoding));
    ++FChangedFilesCount;
  }
  return changes;
}

int TComponentReplacer::ProcessFormText(const String& text, const String& target, TTextEncoding encoding, bool binary,
                                        const TRCData& rcData) {
  TPasParser lexer(text);
  lexer.SetOmitBlank(true);
  lexer.SetOmitComment(true);
  String out;
  out.reserve(text.size() + 256);
  // Everything before this offset has already been put into out or replaced. Each replacement
  // first appends the gap from here to its own start, so text between the objects is kept exactly.
  size_t copied = 0;
  // Starts at -1 so that the outermost object has level 0. Collection items are counted as well,
  // because they close with an "end" of their own.
  int changes = 0, level = -1;
  String lexem;
  for (int code = lexer.GetNext(lexem); code != lcEnd; code = lexer.GetNext(lexem)) {
    if (code == pasEND) {
      --level;
      continue;
    }
    if (code != pasOBJECT && code != pasINHERITED && code != pasINLINE && code != pasITEM) continue;
    ++level;
    if (code != pasOBJECT) continue;  // inherited and inline objects are the ancestor's: never rewritten
    // Both positions are taken before the header is read: the first is where the object will be
    // cut out, the second is where scanning resumes if the header does not fit.
    size_t keyword = lexer.PrevPos(), after = lexer.CurrPos();
    TFormObject obj;
    // Only the plain form Name: Class is handled. For any other header the lexer goes back to just
    // after the keyword, so no nested keyword is missed.
    if (lexer.GetNext(obj.Name) != lcIdent || lexer.GetNext() != pasColon || lexer.GetNext(obj.ClassName) != lcIdent) {
      lexer.SetPos(after);
      continue;
    }
    size_t classPos = lexer.PrevPos();
    String newName;
    if (!FindOldComp(obj.ClassName, newName)) continue;
    // The parser has to know the target class before it reads the object, because it asks the
    // class registry about that class's properties.
    FFormParser->SetNewClassName(newName);
    // The parser counts from 1 and the lexer from 0. After a successful parse pos tells where the
    // parser stopped.
    int32_t pos = static_cast<int32_t>(keyword) + 1;
    if (FFormParser->ParseString(text, u"<object>", pos)) {
      size_t start = LineStart(text, keyword), end = ObjectEnd(text, pos);
      out.append(text, copied, start - copied);
      out += FFormParser->MakeObject(level);
      copied = end;
      // Scanning goes on after the object, whose own "end" the lexer will therefore not see; the
      // level is lowered here in its place. In the branch below the "end" is still ahead and
      // lowers it as usual.
      lexer.SetPos(end);
      --level;
    } else {
      // The unit names the new class now, so the form must too: the class alone is
      // replaced, and this is a change like any other.
      out.append(text, copied, classPos - copied);
      out += newName;
      copied = classPos + obj.ClassName.size();
      Log(u"Object " + obj.Name + u": " + obj.ClassName + u" could not be parsed; only its class was replaced");
    }
    ++changes;
  }
  out.append(text, copied, String::npos);
  Log(changes ? IntToStr(changes) + u" change(s)" : String(u"No changes"));
  if (!changes) return 0;
  if (!binary) {
    WriteFile(target, Mark(encoding) + Encode(out, encoding));
  } else {
    // The text came from ReadFormFile as ANSI when the form was binary, so it is turned back into
    // bytes the same way before the conversion.
    std::string formText = Encode(out, TTextEncoding::teAnsi);
    TBytesStream input(TBytes(formText.begin(), formText.end()));
    TBytesStream stream;
    ObjectTextToBinary(input, stream);
    std::string bytes;
    // A size of -1 marks a stream that had no resource header, and it is written without one
    // again. Otherwise the old name is reused but the length is taken from the new stream, since
    // the replaced objects have changed it.
    if (rcData.Size >= 0) {
      bytes.assign(std::begin(kResourceMark), std::end(kResourceMark));
      bytes += rcData.Name.Bytes;
      bytes += '\0';
      bytes += static_cast<char>(kResourceFlags & 0xFF);
      bytes += static_cast<char>(kResourceFlags >> 8);
      uint32_t length = static_cast<uint32_t>(stream.Size());
      for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((length >> shift) & 0xFF);
    }
    bytes.append(reinterpret_cast<const char*>(stream.Bytes().data()), static_cast<size_t>(stream.Size()));
    WriteFile(target, bytes);
  }
  ++FChangedFilesCount;
  return changes;
}

void TComponentReplacer::ProcessFile(const String& fileName, const String& destFolder) {
  Log(u"Processing file: " + fileName);
  TFileStream in(fileName, fmOpenRead);
  // The target keeps the file's own name, since RunReplace looks for it by that name; destFolder
  // keeps files of equal names apart.
  String target = JoinPath(destFolder, ExtractFileName(fileName));
  String ext = UpperCase(ExtractFileExt(fileName));
  TTextEncoding encoding;
  if (ext == u".PAS" || ext == u".DPR") {
    String text = ReadTextFile(in, encoding);
    // Units are also where forms are discovered, so this call may append to FUnitList. Every other
    // extension is treated as a form.
    ProcessUnitText(text, fileName, encoding, target);
  } else {
    bool binary;
    TRCData rcData;
    String text = ReadFormFile(in, encoding, binary, rcData);
    ProcessFormText(text, target, encoding, binary, rcData);
  }
}

void TComponentReplacer::ScanDirectory(const String& folder, bool recursive) {
  // Forms are not added here, even in a folder scan; they enter through the directives of their
  // units. Links are left out.
  WalkFiles(folder, u"", recursive, [&](const TFileEntry& e) {
    String ext = UpperCase(ExtractFileExt(e.Name));
    if (!e.IsSymlink && (ext == u".PAS" || ext == u".DPR")) AddUnit(e.Path);
    return true;
  });
}

// Fills FDBList before any form is rewritten. In Form1 an object Database1: TDatabase with
// DatabaseName = 'Main' gives the line Main=Form1.Database1, which GetDatabaseConnectionName later
// looks up.
void TComponentReplacer::CollectDatabases(const String& formFile) {
  TFileStream in(formFile, fmOpenRead);
  TTextEncoding encoding;
  bool binary;
  TRCData rcData;
  String text = ReadFormFile(in, encoding, binary, rcData);
  TPasParser lexer(text);
  lexer.SetOmitBlank(true);
  lexer.SetOmitComment(true);
  TFormObject obj;
  String formName, lexem;
  for (int code = lexer.GetNext(lexem); code != lcEnd; code = lexer.GetNext(lexem)) {
    if (code == pasOBJECT || code == pasINHERITED || code == pasINLINE) {
      obj = TFormObject();
      obj.ReadingName = true;
    } else if (code == pasEND) {
      obj = TFormObject();
    } else if (code == lcIdent) {
      if (obj.ReadingName) {
        obj.Name = lexem;
        // The first object header of the file is the form itself, and its name prefixes every
        // component found in it.
        if (formName.empty()) formName = lexem;
        obj.ReadingName = false;
        obj.ReadingType = true;
      } else if (obj.ReadingType) {
        obj.ClassName = lexem;
        obj.ReadingType = false;
      }
      obj.LastIdent = lexem;
    } else if (code == lcString && obj.LastIdent == u"DatabaseName" && obj.ClassName == u"TDatabase") {
      TFormString value;
      if (DecodeFormString(lexem, value)) {
        String alias = FormStringText(value);
        String line = formName + u"." + obj.Name;
        int i = FDBList.IndexOfName(alias);
        // When two databases share an alias, the later one replaces the earlier.
        if (i >= 0)
          FDBList.SetStrings(i, alias + u"=" + line);
        else
          FDBList.Add(alias + u"=" + line);
      }
      // Cleared so that a second string after the same property name is not taken for another
      // alias.
      obj.LastIdent.clear();
    }
  }
}

String TComponentReplacer::EntryFolder(int index) {
  // Folders are worked out in list order and remembered, even when a later index is asked for
  // first. The numbering of equal names depends on that order, and both passes of RunReplace must
  // get the same folder for the same file.
  while (static_cast<int>(FEntryFolders.size()) <= index) {
    const String entry = FUnitList[static_cast<int>(FEntryFolders.size())];
    String folder;
    const String& dir = FReplaceOptions->Directory();
    String base = JoinPath(dir, u"");
    // With the directory /p the file /p/sub/U.pas gets the folder sub, so the temporary and backup
    // trees mirror the source tree. A file directly in /p gets an empty folder.
    if (FReplaceOptions->Dest() == sdDirectory && !dir.empty() && entry.compare(0, base.size(), base) == 0) {
      folder = ExtractFilePath(entry.substr(base.size()));
      if (!folder.empty()) folder.pop_back();
    } else {
      // Without a common root, files of equal name are told apart by number: /a/U.pas gets no
      // folder and /b/U.pas gets 2. Case is ignored in the count, so names differing only in case
      // are separated too.
      int n = ++FNameCounts[UpperCase(ExtractFileName(entry))];
      if (n > 1) folder = IntToStr(n);
    }
    FEntryFolders.push_back(folder);
  }
  return FEntryFolders[static_cast<size_t>(index)];
}

String TComponentReplacer::BackupName(int index) {
  return JoinPath(JoinPath(FReplaceOptions->BackupDir(), EntryFolder(index)),
                  MakeBackupFileName(ExtractFileName(FUnitList[index])));
}

bool TComponentReplacer::PerformReplace() {
  TReplaceOptions& opt = *FReplaceOptions;
  FUndoList.Clear();
  FChangedFilesCount = 0;
  FEntryFolders.clear();
  FNameCounts.clear();
  // Clears the list and closes the log on every way out, including an exception, so the next run
  // does not start with this run's files.
  struct TRunGuard {
    TComponentReplacer& r;
    ~TRunGuard() {
      r.FUnitList.Clear();
      r.FEntryFolders.clear();
      r.FLog.CloseLogFile();
    }
  } guard{*this};

  struct TWaitCursor {
    TWaitCursor() { StartWait(); }
    ~TWaitCursor() { StopWait(); }
  } wait;
  String projectFile = FProject ? FProject->ProjectFileName() : String();
  // Without an open project there is nothing to migrate and no folder for the log.
  if (opt.Dest() == sdProject && projectFile.empty()) return false;
  if (opt.WriteLog()) {
    String folder = opt.Dest() == sdDirectory ? opt.Directory() : ExtractFilePath(projectFile);
    FLog.OpenLogFile(JoinPath(folder, kLogFileName));
  }
  Log(u"Initializing unit list");
  FUnitList.Clear();
  if (opt.Dest() == sdDirectory) {
    ScanDirectory(opt.Directory(), opt.IncludeSubDirs());
  } else {
    TStringList modules;
    modules.SetText(opt.ModuleList());
    for (int i = 0; i < modules.Count(); ++i) {
      String entry = modules[i];
      // An entry that equals the file name of a .pas unit in the project is replaced by the name
      // the project has for it. One with no match is used as it stands.
      if (FProject)
        for (int m = 0; m < FProject->UnitCount(); ++m) {
          String unit = FProject->UnitName(m);
          if (UpperCase(ExtractFileExt(unit)) == u".PAS" && ExtractFileName(unit) == entry) {
            entry = unit;
            break;
          }
        }
      AddUnit(entry);
    }
  }
  FFormParser->SetConnectionDefFileName(opt.ConnectionDefFileName());
  FFormParser->SetDriverConfFileName(opt.DriverConfFileName());

  if (opt.MakeBackup()) {
    Log(u"Creating backup folder");
    // Created before any file is touched: a run that cannot keep backups stops here.
    if (!ForceFolders(opt.BackupDir())) throw EFCreateError(u"Failed to create directory.");
  }
  Log(u"Allocating temporary folder");
  String temp = CreateTempFolder(kTempPrefix, 1);
  if (temp.empty()) {
    // Nothing is processed, copied back or removed: "" would be the current folder.
    Log(u"Failed to allocate temporary folder");
    Log(u"Replace procedure failed.");
    return false;
  }
  bool ok;
  try {
    ok = RunReplace(temp);
  } catch (...) {
    // RunReplace reports a failed step by throwing, so the temporary folder has to be removed on
    // this path as well.
    RemoveFolder(temp);
    throw;
  }
  Log(u"Removing temporary folder");
  RemoveFolder(temp);
  FUnitList.Clear();
  Log(ok ? u"Replace procedure was performed sucessfully." : u"Replace procedure failed.");
  // Closed before the viewer opens it, so that the file is complete by then.
  FLog.CloseLogFile();
  if (opt.WriteLog() && opt.ViewLog()) {
    String folder = opt.Dest() == sdDirectory ? opt.Directory() : ExtractFilePath(projectFile);
    OpenUrl(JoinPath(folder, kLogFileName));
  }
  return ok;
}

void TComponentReplacer::LoggingFailure(const String& fileName, const std::function<void()>& step) {
  try {
    step();
  } catch (const Exception& e) {
    // Nothing has been copied back yet: the run stops with every original as it was.
    Log(u"Failed to process file: " + fileName + u": " + e.Message());
    throw;
  }
}

bool TComponentReplacer::RunReplace(const String& temp) {
  TReplaceOptions& opt = *FReplaceOptions;
  const bool folderMode = opt.Dest() == sdDirectory;
  bool ok = true;
  FDBList.Clear();
  // Entries from this index on are the ones that processing the units appends, which are forms.
  const int units = FUnitList.Count();
  bool formsCollected = false;
  for (int i = 0; i < FUnitList.Count(); ++i) {
    // Reached when all units are done and the first form is next. All forms are scanned before one
    // is rewritten, so a query can refer to a database that sits on a later form. In folder mode
    // this is skipped and the list of databases stays empty.
    if (!folderMode && i == units && !formsCollected) {
      for (int f = units; f < FUnitList.Count(); ++f)
        LoggingFailure(FUnitList[f], [&] { CollectDatabases(FUnitList[f]); });
      formsCollected = true;
    }
    String dest = JoinPath(temp, EntryFolder(i));
    if (!ForceFolders(dest)) throw EFCreateError(u"Failed to create directory.");
    // A count that has not moved after ProcessFile means that the file needs no change, and so no
    // backup.
    int before = FChangedFilesCount;
    LoggingFailure(FUnitList[i], [&] { ProcessFile(FUnitList[i], dest); });
    if (FChangedFilesCount == before || !opt.MakeBackup()) continue;
    String backup = BackupName(i);
    // ExtractFilePath ends in a delimiter, which is cut off before the folder is created.
    if (!ForceFolders(ExtractFilePath(backup).substr(0, ExtractFilePath(backup).size() - 1)) ||
        !CopyFile(FUnitList[i], backup)) {
      // Without its backup the original stays as it is.
      Log(u"Failed to back up file: " + FUnitList[i]);
      // Removing the rewritten copy is what keeps the loop below from replacing the original,
      // because that loop goes by the files it finds.
      RemoveTree(JoinPath(dest, ExtractFileName(FUnitList[i])));
      --FChangedFilesCount;
      ok = false;
      continue;
    }
    FUndoList.Add(UndoLine(FUnitList[i], backup));
  }

  // Every changed file is copied back, each over its own original; a failure is logged and
  // the others are still tried.
  if (FChangedFilesCount > 0) Log(u"Replacing original files with changed versions");
  for (int i = 0; i < FUnitList.Count(); ++i) {
    String changed = JoinPath(JoinPath(temp, EntryFolder(i)), ExtractFileName(FUnitList[i]));
    if (!FileExists(changed)) continue;
    if (!CopyFile(changed, FUnitList[i])) {
      Log(u"Failed to replace file: " + FUnitList[i]);
      ok = false;
    }
  }

  if (opt.MakeBackup()) {
    String undo = JoinPath(opt.BackupDir(), kUndoFileName);
    String lines;
    for (int i = 0; i < FUndoList.Count(); ++i) lines += FUndoList[i] + u"\r\n";
    // Written even when the list is empty, and in ANSI, the encoding in which PerformRestore reads
    // it.
    WriteFile(undo, Encode(lines, TTextEncoding::teAnsi));
    Log(u"Backup file: " + undo);
  }
  return ok;
}

bool TComponentReplacer::PerformRestore(const String& undoFile) {
  // FUnitList serves here as a buffer for the lines of the undo file, so it is emptied on every
  // way out and cannot leak into a later migration.
  struct TClear {
    TStringList& list;
    ~TClear() { list.Clear(); }
  } clear{FUnitList};
  FUnitList.Clear();
  {
    TFileStream in(undoFile, fmOpenRead);
    FUnitList.SetText(Encoding::ANSI().GetString(ReadAll(in)));
  }
  std::vector<std::pair<String, String>> pairs;
  for (int i = 0; i < FUnitList.Count(); ++i) {
    const String& line = FUnitList[i];
    if (line.empty()) continue;
    String original, backup;
    // A line without "=" fails the restore as a whole, before any file has been copied.
    if (!SplitUndoLine(line, original, backup)) return false;
    pairs.emplace_back(original, backup);
  }
  if (pairs.empty()) return false;
  // All backups are checked before the first copy, so a missing one leaves the originals
  // untouched. A copy that fails later ends the restore, with the files before it already
  // restored.
  for (const auto& p : pairs)
    if (!FileExists(p.second)) return false;
  for (const auto& p : pairs)
    if (!CopyFile(p.second, p.first)) return false;
  return true;
}

// ---- the library's replacers -----------------------------------------------------------

namespace {

constexpr char16_t kNewUses[] = u", MSAccess, OLEDBAccess, OLEDBC, OLEDBIntf, DBAccess, MemDS";

struct TWizardReplacers {
  // Both replacers keep a pointer to this object, so it is declared before them and destroyed
  // after them. Sharing it means that the settings made in the wizard hold for whichever replacer
  // runs.
  TReplaceOptions Options{u"BDE/ADO"};
  std::unique_ptr<TComponentReplacer> BDE, ADO;
  TWizardReplacers() {
    for (const TClassInfo* info : {&TMSConnection::StaticClassInfo(), &TMSQuery::StaticClassInfo(),
                                   &TMSTable::StaticClassInfo(), &TMSStoredProc::StaticClassInfo(),
                                   &TMSUpdateSQL::StaticClassInfo()})
      if (GetClass(info->ClassName()) != info) RegisterClass(*info);
    // The old names include classes that appear in code only, such as EDBEngineError; units,
    // comments and forms are all searched with the same table.
    BDE = std::make_unique<TComponentReplacer>(
        &Options, CreateFormParser<TMSFormParser>, u"DBTables",
        std::vector<std::pair<String, String>>{{u"TDatabase", u"TMSConnection"},
                                               {u"TQuery", u"TMSQuery"},
                                               {u"TwwQuery", u"TMSQuery"},
                                               {u"TTable", u"TMSTable"},
                                               {u"TwwTable", u"TMSTable"},
                                               {u"TStoredProc", u"TMSStoredProc"},
                                               {u"TwwStoredProc", u"TMSStoredProc"},
                                               {u"TwwDataSource", u"TMSDataSource"},
                                               {u"TUpdateSQL", u"TMSUpdateSQL"},
                                               {u"EDBEngineError", u"EOLEDBError"},
                                               {u"TBatchMove", u"TKXBatchMove"}},
        kNewUses);
    ADO = std::make_unique<TComponentReplacer>(
        &Options, CreateFormParser<TMSFormParser>, u"ADODB",
        std::vector<std::pair<String, String>>{{u"TADOConnection", u"TMSConnection"},
                                               {u"TADOCommand", u"TMSSQL"},
                                               {u"TADODataSet", u"TMSQuery"},
                                               {u"TADOTable", u"TMSTable"},
                                               {u"TADOQuery", u"TMSQuery"},
                                               {u"TADOStoredProc", u"TMSStoredProc"}},
        kNewUses);
  }
  ~TWizardReplacers() {
    BDE.reset();
    ADO.reset();
  }
};

TWizardReplacers& Replacers() {
  // Built on the first call and not at program start, so the class infos used by the constructor
  // are not touched during static initialization by this object.
  static TWizardReplacers replacers;
  return replacers;
}

}  // namespace

TReplaceOptions& WizardReplaceOptions() { return Replacers().Options; }
TComponentReplacer& BDEReplacer() { return *Replacers().BDE; }
TComponentReplacer& ADOReplacer() { return *Replacers().ADO; }
