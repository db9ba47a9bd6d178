// The migration engine of the wizard: a project's chosen units, or every unit of a folder
// tree, rewritten to use this library's components instead of BDE or ADO ones. Class names
// are replaced in code and comments, the library's units join the old database unit in
// uses clauses, and the forms the units include are rewritten object by object through the
// form parser. Output goes to a private temporary folder first; changed originals are
// backed up (the undo file "RExpert.reu" lists original=backup, an original holding "="
// in double quotes) and then overwritten; the
// log "Wiz_Log.txt" records the run; PerformRestore copies the backups back.
//
// Units are read as UTF-16LE (FF FE), UTF-8 (EF BB BF) or the ANSI code page and written
// back in the same encoding; a unit or form in which nothing changes is never written.
// Binary forms pass through the form-stream converter of the component model.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "migwizard/FormParser.h"
#include "os/OsRegistry.h"
#include "rtl/RtlStreams.h"
#include "rtl/RtlStrings.h"

// A file or folder that cannot be created.
RTL_EXCEPTION(EFCreateError, EStreamError);

enum TSearchDestination { sdProject = 0, sdDirectory = 1 };

// The options both replacers share.
class TReplaceOptions {
 public:
  explicit TReplaceOptions(const String& sourceName) : FSourceName(sourceName) {}

  const String& SourceName() const { return FSourceName; }
  // SourceName + " Migration Wizard".
  String Caption() const;

  TSearchDestination Dest() const { return FDest; }
  void SetDest(TSearchDestination value) { FDest = value; }
  const String& Directory() const { return FDirectory; }
  void SetDirectory(const String& value) { FDirectory = value; }
  bool IncludeSubDirs() const { return FIncludeSubDirs; }
  void SetIncludeSubDirs(bool value) { FIncludeSubDirs = value; }
  bool MakeBackup() const { return FMakeBackup; }
  void SetMakeBackup(bool value) { FMakeBackup = value; }
  const String& BackupDir() const { return FBackupDir; }
  void SetBackupDir(const String& value) { FBackupDir = value; }
  bool WriteLog() const { return FWriteLog; }
  void SetWriteLog(bool value) { FWriteLog = value; }
  // File names of the chosen project units, one per line.
  const String& ModuleList() const { return FModuleList; }
  void SetModuleList(const String& value) { FModuleList = value; }
  bool ViewLog() const { return FViewLog; }
  void SetViewLog(bool value) { FViewLog = value; }
  const String& ConnectionDefFileName() const { return FConnectionDefFileName; }
  void SetConnectionDefFileName(const String& value) { FConnectionDefFileName = value; }
  const String& DriverConfFileName() const { return FDriverConfFileName; }
  void SetDriverConfFileName(const String& value) { FDriverConfFileName = value; }

  // "Dest", "Directory", "IncludeSubDirs", "MakeBackup", "WriteLog", "ViewLog"; reads take
  // the current values as defaults. BackupDir and ModuleList are not kept.
  void LoadFromIniFile(TRegistryIniFile& iniFile, const String& section);
  void SaveToIniFile(TRegistryIniFile& iniFile, const String& section) const;

 private:
  String FSourceName;
  TSearchDestination FDest = sdProject;
  String FDirectory;
  bool FIncludeSubDirs = false;
  bool FMakeBackup = true;
  String FBackupDir;
  bool FWriteLog = true;
  String FModuleList;
  bool FViewLog = false;
  String FConnectionDefFileName, FDriverConfFileName;
};

// A text log in the ANSI code page.
class TLogWriter {
 public:
  TLogWriter() = default;
  ~TLogWriter();
  TLogWriter(const TLogWriter&) = delete;
  TLogWriter& operator=(const TLogWriter&) = delete;

  String Header;
  String CreationTimeString = u"Log created at:";
  bool EmptyLineAfterString = false;

  // Creates the file (replacing an old one) and writes the header and the creation time.
  void OpenLogFile(const String& fileName);
  // One line: "" or " " is a bare line end; a line end is added unless the text ends with
  // one; with EmptyLineAfterString another line end follows. Nothing without a file.
  void WriteLine(const String& str);
  void Write(const void* buffer, int64_t size);
  void CloseLogFile();
  bool IsOpen() const { return static_cast<bool>(FLogFile); }

 private:
  std::unique_ptr<TFileStream> FLogFile;
};

// The resource header of a binary form file.
struct TRCData {
  AnsiString Name;
  int32_t Size = 0;
};

// How a unit or a form text was stored.
enum class TTextEncoding { teAnsi, teUTF8, teUTF16 };

// What the engine needs of the IDE's open project: its file name and its modules' file
// names. The IDE expert supplies one; without it there is no open project.
class TProjectModules {
 public:
  virtual ~TProjectModules() = default;
  virtual String ProjectFileName() const = 0;
  virtual int UnitCount() const = 0;
  virtual String UnitName(int index) const = 0;
};

// File helpers ("/" separates folders here).
inline constexpr char16_t kPathDelim = u'/';
// Folder, a "/" unless Folder is empty or ends with one, then Name without its leading "/".
String JoinPath(const String& folder, const String& name);
// Deletes every entry of the folder, sub-folders too (links are removed, never followed).
// An empty name is refused: it names no folder.
void ClearFolder(const String& folder);
// ClearFolder, then the folder itself.
void RemoveFolder(const String& folder);
inline void DeleteFolder(const String& folder) { RemoveFolder(folder); }
// A new private folder (mode 0700) in the system temporary folder whose name starts with
// Prefix; "" when none can be made. Start is kept for callers: names are chosen by the
// system, not by a counter anyone can guess.
String CreateTempFolder(const String& prefix, int start = 1);
// Copies every entry of Source into Dest: files overwrite, missing sub-folders are
// created; stops at the first failure and answers false. Failed names the file.
bool CopyFolderContents(const String& source, const String& dest, String* failed = nullptr);
bool CopyFolder(const String& source, const String& dest, String* failed = nullptr);
// "Unit1.pas" -> "Unit1.~pas"; no extension: ".~" appended.
String MakeBackupFileName(const String& name);
// Creates every level of the path; false at the first one that cannot be made.
bool ForceFolders(const String& path);
// Copies one file's bytes over Dest (created or truncated); false on any failure.
bool CopyFileBytes(const String& source, const String& dest);
bool FileExists(const String& name);
bool DirectoryExists(const String& name);
String ExtractFileName(const String& name);
String ExtractFilePath(const String& name);  // with its trailing "/"; "" without a folder
String ExtractFileExt(const String& name);   // with its dot; "" without one
String ChangeFileExt(const String& name, const String& ext);

class TComponentReplacer {
 public:
  // OldComps and NewComps pair up; OldUsesUnit is the unit after which NewUsesList (",
  // A, B") goes.
  TComponentReplacer(TReplaceOptions* options, TFormParserClass formParserClass, const String& oldUsesUnit,
                     const std::vector<std::pair<String, String>>& comps, const String& newUsesList);
  virtual ~TComponentReplacer();
  TComponentReplacer(const TComponentReplacer&) = delete;
  TComponentReplacer& operator=(const TComponentReplacer&) = delete;

  // A hook for subclasses: the identifier written for OldIdent (NewIdent by default).
  virtual String GetNewIdentifier(const String& oldIdent, const String& newIdent);
  // The new name when Ident is an old class name (letter case ignored), else Ident.
  virtual String ReplaceIdentifier(const String& ident);

  // Migrates what the options name; true when every changed file was backed up and
  // copied back. The backup folder not creatable raises EFCreateError.
  bool PerformReplace();
  // Copies the backups of an undo file back; true when every file was restored.
  bool PerformRestore(const String& undoFile);

  // alias=Form.Database lines gathered from the project's forms.
  const TStringList& DBList() const { return FDBList; }
  TReplaceOptions& ReplaceOptions() const { return *FReplaceOptions; }
  const String& SourceName() const { return FReplaceOptions->SourceName(); }
  TFormParser& FormParser() const { return *FFormParser; }

  // The open project (none by default).
  void SetProject(const TProjectModules* project) { FProject = project; }
  const TProjectModules* Project() const { return FProject; }

  // The form parser's OnGetPropertyValue: the connection of a database alias, or "".
  String GetDatabaseConnectionName(const String& propName, const String& oldValue);

  // The steps of a run, open for tests and subclasses.
  static String ReadTextFile(TStream& stream, TTextEncoding& encoding);
  static String ReadFormFile(TStream& stream, TTextEncoding& encoding, bool& binary, TRCData& rcData);
  // Each answers the number of changes made; the target is written only when there are.
  int ProcessUnitText(const String& text, const String& fileName, TTextEncoding encoding, const String& target);
  int ProcessFormText(const String& text, const String& target, TTextEncoding encoding, bool binary,
                      const TRCData& rcData);
  void ProcessFile(const String& fileName, const String& destFolder);
  void ScanDirectory(const String& folder, bool recursive);
  void CollectDatabases(const String& formFile);
  const TStringList& UnitList() const { return FUnitList; }
  int ChangedFilesCount() const { return FChangedFilesCount; }

 protected:
  // Copies a file's bytes over another: backups, copying back and restoring go through it.
  virtual bool CopyFile(const String& source, const String& dest);

  TLogWriter FLog;

 private:
  // The scanner's state in a form text.
  struct TFormObject {
    String Name, ClassName, LastIdent;
    bool ReadingName = false, ReadingType = false;
  };
  String ProcessComment(const String& comment, const String& fileName, int& changes);
  void AddUnit(const String& fileName);
  void Log(const String& line) { FLog.WriteLine(line); }
  // Where an entry's output and backup go, below the temporary and backup folders: its
  // folder relative to Directory, or, for the project, "" for the first file of a name
  // and a numbered folder for each further one, so that no two share a name.
  String EntryFolder(int index);
  String BackupName(int index);
  bool FindOldComp(const String& ident, String& newName) const;
  bool RunReplace(const String& tempFolder);
  // Runs a step on a file; its exception is logged with the file's name and goes on.
  void LoggingFailure(const String& fileName, const std::function<void()>& step);

  std::map<String, int> FOldComps;  // upper-cased old name -> index into FNewComps
  std::vector<String> FNewComps;
  TStringList FUnitList;
  std::vector<String> FEntryFolders;  // EntryFolder of each FUnitList entry, once computed
  std::map<String, int> FNameCounts;  // project mode: upper-cased file name -> entries so far
  int FChangedFilesCount = 0;
  TStringList FUndoList;
  TStringList FDBList;
  std::unique_ptr<TFormParser> FFormParser;
  String FOldUsesUnit;
  std::vector<String> FNewUses;  // the names of the new uses list
  String FNewUsesList;
  TReplaceOptions* FReplaceOptions;
  const TProjectModules* FProject = nullptr;
};

// The wizard library's replacers and their shared options, made on first use: the BDE
// replacer (index 0) and the ADO replacer (index 1). Making them registers the new
// component classes with the class registry.
TReplaceOptions& WizardReplaceOptions();
TComponentReplacer& BDEReplacer();
TComponentReplacer& ADOReplacer();
