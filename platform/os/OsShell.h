// What the design-time package and the wizard ask of the operating system:
// starting a tool with its own argument vector (posix_spawn, never a shell),
// opening a URL or a mail, finding an executable on PATH, private temporary
// folders and files, and walking a folder tree without following symbolic
// links. Stands in for the Windows shell execution, executable search path,
// temporary-file and file-search calls.
#pragma once

#include <sys/types.h>

#include <functional>
#include <vector>

#include "rtl/RtlString.h"
#include "rtl/RtlException.h"

RTL_EXCEPTION(EOSError, Exception);

// The executable Name: as it is when it holds a "/", else the first regular,
// executable file of that name in the folders of PATH (an empty entry is the
// current folder). "" when there is none.
String FindExecutable(const String& name);

// Starts Program (found through FindExecutable) with Args as its arguments,
// each handed over exactly as given. Raises EOSError "Cannot run <program>:
// <reason>" when it cannot start. Wait: waits and answers the exit status
// (128 + signal for a killed one); else answers 0 at once.
int LaunchTool(const String& program, const std::vector<String>& args, bool wait = false);

// Opens a URL with the desktop's handler ("xdg-open URL") or, when set, with the
// opener a test or an application installed. MailTo opens "mailto:" Address
// with the subject percent-encoded.
using TUrlOpener = std::function<void(const String& url)>;
void SetUrlOpener(TUrlOpener opener);  // nullptr: back to xdg-open
void OpenUrl(const String& url);
void MailTo(const String& address, const String& subject = String());

// A private folder (mode 0700, made by mkdtemp under $TMPDIR or /tmp) removed
// with all it holds when the object goes; links inside are removed, never
// followed.
class TPrivateTempDir {
 public:
  explicit TPrivateTempDir(const String& prefix = u"kvor");
  ~TPrivateTempDir();
  TPrivateTempDir(const TPrivateTempDir&) = delete;
  TPrivateTempDir& operator=(const TPrivateTempDir&) = delete;
  const String& Path() const { return path_; }

 private:
  String path_;
};

// A new file, made with O_CREAT | O_EXCL, mode 0600, in Dir with a name that
// starts with Prefix; answers the open descriptor (the caller closes it) and
// sets Path.
int CreatePrivateTempFile(const String& dir, const String& prefix, String& path);

struct TFileEntry {
  String Path;  // Dir + "/" + the names below it
  String Name;
  bool IsDirectory = false;
  bool IsSymlink = false;  // reported, never followed
  int64_t Size = 0;
};

// Visits the entries of Dir (its sub-folders too when Recursive), each folder's
// entries sorted by name; Mask ("*.pas", case-insensitive; "" for all) picks the
// files visited, folders are walked whatever their names. Visit answers false
// to stop. Symbolic links are neither followed nor walked into.
void WalkFiles(const String& dir, const String& mask, bool recursive, const std::function<bool(const TFileEntry&)>& visit);
// Removes Path and, for a folder, all it holds, following no links.
void RemoveTree(const String& path);
