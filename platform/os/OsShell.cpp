/*
 * Runs programs, hands URLs to an opener, and creates, walks and removes files and folders.
 * LaunchTool resolves its program through FindExecutable and spawns it directly; MailTo builds a
 * URL for OpenUrl, which calls the installed opener or else launches xdg-open. WalkFiles and
 * RemoveTree open one starting folder and leave the recursion to WalkFd and RemoveAt, which reach
 * each entry through its parent's descriptor instead of a full path. The installed opener is the
 * only state kept between calls, and openerLock guards it.
 */
#include "os/OsShell.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <string>

extern char** environ;

namespace {

constexpr int kSignalStatusBase = 128;
constexpr int kMaxWalkDepth = 256;  // folders nested deeper are not walked

String Errno(int err) { return Utf8ToString(std::strerror(err)); }

// stat follows links, so a link to a program passes. The regular-file test is needed because X_OK
// on a folder only means it may be searched.
bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::mutex openerLock;
// Callers hold openerLock while they use the reference.
TUrlOpener& Opener() {
  static TUrlOpener opener;
  return opener;
}

// TMPDIR counts only when it is absolute; unset, empty or relative values give /tmp.
std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  return t && *t == '/' ? std::string(t) : std::string("/tmp");
}

// Walks the folder open as Fd (owned here).
bool WalkFd(int fd, const std::string& path, const std::string& mask, bool recursive, int depth,
            const std::function<bool(const TFileEntry&)>& visit) {
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    throw EOSError(u"Cannot read folder " + Utf8ToString(path) + u": " + Errno(errno));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, &::closedir);
  // The whole listing is read before the first visit, so a visitor may add or delete files here
  // without disturbing readdir.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    struct stat st{};
    // An entry that vanished since the listing is skipped, not reported as an error.
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    TFileEntry entry;
    entry.Name = Utf8ToString(n);
    entry.Path = Utf8ToString(path + "/" + n);
    entry.IsSymlink = S_ISLNK(st.st_mode);
    entry.IsDirectory = S_ISDIR(st.st_mode);
    entry.Size = st.st_size;
    // Folders are descended into but not passed to visit, so the mask does not apply to them.
    if (entry.IsDirectory) {
      if (recursive && depth < kMaxWalkDepth) {
        // O_NOFOLLOW makes the open fail if the folder was replaced by a link after fstatat; a
        // subfolder that cannot be opened is passed over. A false from below is returned at each
        // level, which ends the whole walk.
        int sub = ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0 && !WalkFd(sub, path + "/" + n, mask, recursive, depth + 1, visit)) return false;
      }
      continue;
    }
    // The mask is matched against the bare name, not the path: "*.pas" takes "Main.PAS".
    if (!mask.empty() && ::fnmatch(mask.c_str(), n.c_str(), FNM_CASEFOLD) != 0) continue;
    if (!visit(entry)) return false;
  }
  return true;
}

// Removes one entry of the folder dirFd, contents first, since a folder must be empty before
// AT_REMOVEDIR works. Failures are silent and the remaining entries are still tried.
void RemoveAt(int dirFd, const std::string& name, int depth) {
  struct stat st{};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  // The entry was examined without following links, so a link to a folder takes the else branch
  // and only the link goes.
  if (S_ISDIR(st.st_mode) && depth < kMaxWalkDepth) {
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      DIR* d = ::fdopendir(fd);
      if (d) {
        // Names are gathered first because deleting entries during a readdir scan may make it miss
        // some.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
          std::string n = e->d_name;
          if (n != "." && n != "..") names.push_back(n);
        }
        for (const std::string& n : names) RemoveAt(::dirfd(d), n, depth + 1);
        ::closedir(d);
      } else {
        ::close(fd);
      }
    }
    ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
  } else {
    ::unlinkat(dirFd, name.c_str(), 0);
  }
}

// Works on UTF-8 bytes, so one character may give several escapes: "é" is C3 A9 and becomes
// "%C3%A9". The unsigned loop variable keeps c >> 4 within 0..15 for bytes above 7F.
std::string PercentEncode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

String FindExecutable(const String& name) {
  if (name.empty()) return String();
  std::string n = StringToUtf8(name);
  if (n.find('/') != std::string::npos) return IsExecutableFile(n) ? name : String();
  const char* env = std::getenv("PATH");
  // The fallback list serves an unset PATH only; an empty one is a single empty entry, the current
  // folder.
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // Splits at colons, keeping empty pieces: "/a::/b" tries "/a", "." and "/b" in that order.
  for (;;) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + n;
    if (IsExecutableFile(candidate)) return Utf8ToString(candidate);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return String();
}

int LaunchTool(const String& program, const std::vector<String>& args, bool wait) {
  String found = FindExecutable(program);
  if (found.empty()) throw EOSError(u"Cannot run " + program + u": not found");
  std::string file = StringToUtf8(found);
  std::vector<std::string> storage;
  // The program sees its name as the caller gave it, not the path found.
  storage.push_back(StringToUtf8(program));
  for (const String& a : args) {
    std::string u = StringToUtf8(a);
    // argv strings end at the first NUL, so the rest of such an argument would be lost silently.
    if (u.find('\0') != std::string::npos) throw EOSError(u"Cannot run " + program + u": an argument holds a NUL");
    storage.push_back(std::move(u));
  }
  // Pointers are taken only once storage is complete; another push_back could move the strings and
  // leave them dangling.
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error code itself, so errno is not consulted.
  if (rc != 0) throw EOSError(u"Cannot run " + program + u": " + Errno(rc));
  if (!wait) {
    // Reaped by nobody would stay a zombie: a tool started and left to run is
    // collected when it ends by a small reaper thread of its own.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return 0;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw EOSError(u"Cannot wait for " + program + u": " + Errno(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A tool killed by signal 9 answers 128 + 9 = 137.
  if (WIFSIGNALED(status)) return kSignalStatusBase + WTERMSIG(status);
  return -1;
}

void SetUrlOpener(TUrlOpener opener) {
  std::lock_guard<std::mutex> guard(openerLock);
  Opener() = std::move(opener);
}

void OpenUrl(const String& url) {
  // The opener is copied under the lock but called outside it, so it may itself call SetUrlOpener
  // or OpenUrl without deadlock.
  TUrlOpener opener;
  {
    std::lock_guard<std::mutex> guard(openerLock);
    opener = Opener();
  }
  if (opener) return opener(url);
  // The URL is one argument: nothing in it is read by a shell. One that would
  // read as an option to the opener is refused.
  if (!url.empty() && url[0] == u'-') throw EOSError(u"Invalid URL: " + url);
  LaunchTool(u"xdg-open", {url});
}

void MailTo(const String& address, const String& subject) {
  // The address keeps its "@" (appended piece by piece: g++ 12 misreads string replace and
  // "literal" + std::string&& at -O3 as overlapping copies, -Wrestrict).
  const std::string encoded = PercentEncode(StringToUtf8(address));
  std::string url = "mailto:";
  // Turns each "%40" back into "@": "a%40b" gives "a@b", the two extra steps of i skipping "40". A
  // "%40" typed in the address was encoded as "%2540", which does not match and stays escaped.
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded.compare(i, 3, "%40") == 0) {
      url += '@';
      i += 2;
    } else {
      url += encoded[i];
    }
  }
  if (!subject.empty()) {
    url += "?subject=";
    url += PercentEncode(StringToUtf8(subject));
  }
  OpenUrl(Utf8ToString(url));
}

TPrivateTempDir::TPrivateTempDir(const String& prefix) {
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  std::string tmpl = TempRoot() + "/" + StringToUtf8(prefix) + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw EOSError(u"Cannot create a temporary folder: " + Errno(errno));
  path_ = Utf8ToString(tmpl);
}

TPrivateTempDir::~TPrivateTempDir() {
  // An exception leaving a destructor would end the program, so a failed cleanup just leaves the
  // folder behind.
  try {
    RemoveTree(path_);
  } catch (...) {
  }
}

int CreatePrivateTempFile(const String& dir, const String& prefix, String& path) {
  std::string tmpl = StringToUtf8(dir) + "/" + StringToUtf8(prefix) + "XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
  if (fd < 0) throw EOSError(u"Cannot create a temporary file in " + dir + u": " + Errno(errno));
  path = Utf8ToString(tmpl);
  return fd;
}

void WalkFiles(const String& dir, const String& mask, bool recursive, const std::function<bool(const TFileEntry&)>& visit) {
  // Trailing slashes are dropped because "link/" would be resolved despite O_NOFOLLOW; "/" alone
  // is kept.
  std::string d = StringToUtf8(dir);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw EOSError(u"Cannot read folder " + dir + u": " + Errno(errno));
  WalkFd(fd, d, StringToUtf8(mask), recursive, 0, visit);
}

void RemoveTree(const String& path) {
  std::string p = StringToUtf8(path);
  if (p.empty()) return;
  size_t slash = p.rfind('/');
  // Splits off the last name: "/tmp/x" gives "/tmp" and "x", "/x" gives "/" and "x", and a bare
  // "x" is looked up in ".".
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  RemoveAt(fd, name, 0);
  ::close(fd);
}
