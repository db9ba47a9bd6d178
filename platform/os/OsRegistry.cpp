/*
 * Keeps trees of named keys and typed values in memory, one per root key, and stores them as text
 * files. The single TRegistryStore loads a root's tree on first use; TRegistry resolves paths in
 * it, and a change to keys or values rewrites that root's whole file through Save. The store's
 * mutex guards the trees: TRegistry's public methods take it before touching them, while Load,
 * Root, Save, Resolve and Current expect it to be held already. Values are reachable only after a
 * key is opened. TRegistryIniFile maps each section to the key \fileName\section and uses a
 * short-lived TRegistry per call.
 */
#include "os/OsRegistry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

struct TRegValue {
  // The spelling first written; the map key beside it is the upper-cased form used for lookup, so
  // "Width" and "WIDTH" are one value.
  String Name;
  TRegDataType Type = rdString;
  // Type says which of Str and Int counts. Put leaves the other one empty or zero, and WriteNode
  // writes just the one that counts.
  String Str;
  int32_t Int = 0;
};

// A node owns its whole subtree through the unique_ptr map, so erasing an entry from Keys frees
// all keys below it and leaves raw pointers into that subtree dangling.
struct TRegKeyNode {
  String Name;
  std::map<String, std::unique_ptr<TRegKeyNode>> Keys;  // by upper-cased name
  std::map<String, TRegValue> Values;                    // by upper-cased name
};

namespace {

// The parser compares the first line with this text exactly, so changing it makes existing files
// unreadable.
constexpr char kHeader[] = "KVOR registry 1";
constexpr mode_t kUserFileMode = 0600;
constexpr mode_t kUserDirMode = 0700;
// 64 shifted left by 20 bits is 67108864 bytes, or 64 MiB.
constexpr size_t kMaxFileSize = 64u << 20;  // a registry file larger than this is refused

// Index of a root in the store's trees_. An unknown root throws, which SetRootKey also uses as its
// validity check.
int Slot(HKEY root) {
  switch (root) {
    case HKEY_CURRENT_USER: return 0;
    case HKEY_LOCAL_MACHINE: return 1;
    case HKEY_CLASSES_ROOT: return 2;
    default: throw ERegistryException(u"Invalid registry root key");
  }
}

// Empty parts are dropped, so leading, trailing and doubled backslashes make no difference here:
// "\A\\B\" gives A and B, and "\" gives no parts. Whether a path is absolute must therefore be
// tested on the original string, as Resolve does.
std::vector<String> SplitPath(const String& path) {
  std::vector<String> parts;
  String part;
  for (char16_t c : path) {
    if (c == u'\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// Puts separators between parts only, so the result never starts with a backslash on its own
// account; DeleteKey adds one back for absolute paths.
String JoinPath(const std::vector<String>& parts) {
  String out;
  for (const String& p : parts) out += (out.empty() ? u"" : u"\\") + p;
  return out;
}

// ---- the file format: a header line, then "[path]" lines each followed by its
// values as "name"=s"text" or "name"=i<decimal>; the path as it is (key names
// hold no control characters), names and strings in UTF-8 with \\, \", \n, \r, \t
// and \xHH escapes.

std::string Escape(const String& s) {
  // Works on UTF-8 bytes and must stay the mirror of TParser::Quoted. Escaping line breaks matters
  // most, because the parser splits the file into lines before it looks at quotes.
  std::string out;
  for (char c : StringToUtf8(s)) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast is needed where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
        // negative, count as below 0x20 and be escaped as a control character. A byte of 1 becomes
        // \x01.
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Writes a node before its children, depth first, in the order of the upper-cased names, so the
// same tree gives the same text apart from the spelling of names.
void WriteNode(const TRegKeyNode& node, const String& path, std::string& out) {
  // A key without values still gets its "[path]" line, or it would vanish on the next load. The
  // root needs a line, "[]", only when it holds values itself.
  if (!path.empty() || !node.Values.empty()) {
    // Appended piece by piece: g++ 12 misreads "literal" + std::string&& at -O3 (-Wrestrict).
    out += '[';
    out += StringToUtf8(path);
    out += "]\n";
    for (const auto& [key, v] : node.Values) {
      out += '"';
      out += Escape(v.Name);
      out += "\"=";
      if (v.Type == rdInteger) {
        out += 'i';
        out += std::to_string(v.Int);
      } else {
        out += "s\"";
        out += Escape(v.Str);
        out += '"';
      }
      out += "\n";
    }
  }
  for (const auto& [key, child] : node.Keys) WriteNode(*child, path.empty() ? child->Name : path + u"\\" + child->Name, out);
}

// Reads the text WriteNode produces. It keeps a reference to the text, so the string must outlive
// the parser; Load uses a temporary parser on a local string.
class TParser {
 public:
  TParser(const std::string& text, const String& file) : text_(text), file_(file) {}

  // Does not return, which the callers rely on: they go on without checking again after a failed
  // test.
  [[noreturn]] void Fail(const char16_t* what) {
    throw ERegistryException(u"Invalid registry file " + file_ + u" (line " + IntToStr(line_) + u"): " + what);
  }

  // A quoted string starting at pos_ (after the opening quote's position).
  String Quoted(const std::string& line, size_t& pos) {
    // On success pos ends just past the closing quote, so the caller can check what follows. For
    // "N"=i5 it moves from 0 to 3, the position of the equals sign.
    if (pos >= line.size() || line[pos] != '"') Fail(u"'\"' expected");
    ++pos;
    std::string out;
    for (;;) {
      if (pos >= line.size()) Fail(u"unterminated string");
      char c = line[pos++];
      if (c == '"') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos >= line.size()) Fail(u"unterminated escape");
      char e = line[pos++];
      switch (e) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x': {
          // Both hex digits must lie within the line before they are read; stoi would otherwise
          // accept a single digit or a sign.
          if (pos + 2 > line.size() || !std::isxdigit(static_cast<unsigned char>(line[pos])) ||
              !std::isxdigit(static_cast<unsigned char>(line[pos + 1])))
            Fail(u"invalid escape");
          out += static_cast<char>(std::stoi(line.substr(pos, 2), nullptr, 16));
          pos += 2;
          break;
        }
        default: Fail(u"invalid escape");
      }
    }
    // Decoded once at the end, since a character outside ASCII spans several bytes and the loop
    // adds them one at a time.
    return Utf8ToString(out);
  }

  // Builds a fresh tree and returns it only when the whole text is valid. Empty text skips the
  // loop and gives an empty root, which is how a file that does not exist yet is read.
  std::unique_ptr<TRegKeyNode> Parse() {
    auto root = std::make_unique<TRegKeyNode>();
    TRegKeyNode* current = root.get();
    size_t pos = 0;
    bool first = true;
    while (pos < text_.size()) {
      size_t eol = text_.find('\n', pos);
      std::string line = text_.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
      pos = eol == std::string::npos ? text_.size() : eol + 1;
      // Counted before the line is parsed, so error messages number lines from 1.
      ++line_;
      if (first) {
        if (line != kHeader) Fail(u"not a registry file");
        first = false;
        continue;
      }
      if (line.empty()) continue;
      if (line.front() == '[') {
        // Only the last character closes the path, so a key name may itself contain a bracket:
        // "[a]b]" names the key "a]b". A lone "[" fails here, which keeps the size - 2 below from
        // wrapping around.
        if (line.back() != ']') Fail(u"']' expected");
        // Paths in the file are full paths, so the walk restarts at the root. Missing levels are
        // created, and a path that appears twice adds to the same node under its first spelling.
        current = root.get();
        for (const String& part : SplitPath(Utf8ToString(line.substr(1, line.size() - 2)))) {
          auto& slot = current->Keys[UpperCase(part)];
          if (!slot) {
            slot = std::make_unique<TRegKeyNode>();
            slot->Name = part;
          }
          current = slot.get();
        }
        continue;
      }
      size_t p = 0;
      TRegValue v;
      v.Name = Quoted(line, p);
      // Requires the equals sign and at least one character after it, so reading the kind at p + 1
      // stays inside the line.
      if (p + 1 >= line.size() || line[p] != '=') Fail(u"'=' expected");
      char kind = line[p + 1];
      p += 2;
      if (kind == 's') {
        v.Type = rdString;
        v.Str = Quoted(line, p);
        if (p != line.size()) Fail(u"text after the value");
      } else if (kind == 'i') {
        // strtoll reports overflow through errno alone and does not clear it, so it is zeroed
        // first. The tests below reject a missing number, trailing text and values outside 32
        // bits: i2147483647 is accepted, i2147483648 is not.
        errno = 0;
        char* end = nullptr;
        long long n = std::strtoll(line.c_str() + p, &end, 10);
        if (errno || end == line.c_str() + p || *end || n < INT32_MIN || n > INT32_MAX) Fail(u"invalid integer");
        v.Type = rdInteger;
        v.Int = static_cast<int32_t>(n);
      } else {
        Fail(u"unknown value kind");
      }
      // When a name occurs twice under one key, ignoring case, the later line wins, spelling
      // included.
      current->Values[UpperCase(v.Name)] = std::move(v);
    }
    if (first && !text_.empty()) Fail(u"not a registry file");
    return root;
  }

 private:
  const std::string& text_;
  String file_;
  int line_ = 0;
};

[[noreturn]] void FailSet(const String& name) { throw ERegistryException(u"Failed to set data for '" + name + u"'"); }
[[noreturn]] void FailType(const String& name) { throw ERegistryException(u"Invalid data type for '" + name + u"'"); }

// Creates parents first by recursion: for "/a/b" it makes "/a", then "/a/b". The slash > 0 test
// ends the recursion below the file system root. A folder that exists is accepted, so repeated
// calls are harmless.
void MakeDirs(const std::string& dir) {
  if (dir.empty()) return;
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(dir.substr(0, slash));
  if (::mkdir(dir.c_str(), kUserDirMode) != 0 && errno != EEXIST)
    throw ERegistryException(u"Cannot create folder " + Utf8ToString(dir) + u": " + Utf8ToString(std::strerror(errno)));
}

}  // namespace

// ---------------------------------------------------------------------- store

TRegistryStore& TRegistryStore::Instance() {
  static TRegistryStore store;
  return store;
}

TRegistryStore::TRegistryStore() = default;
TRegistryStore::~TRegistryStore() = default;

// XDG_CONFIG_HOME counts only when it is an absolute path; otherwise HOME/.config is used, or
// /tmp/.config when HOME is unset or empty. With HOME=/home/u the result is
// /home/u/.config/kvor/registry.
String TRegistryStore::DefaultUserFile() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string dir;
  if (xdg && *xdg == '/') {
    dir = xdg;
  } else {
    const char* home = std::getenv("HOME");
    dir = std::string(home && *home ? home : "/tmp") + "/.config";
  }
  return Utf8ToString(dir + "/kvor/registry");
}

// Loads the new file at once, so a bad file is reported here and not at a later read. An empty
// name selects the default file for the current user and an empty tree for the other roots.
void TRegistryStore::SetRootFile(HKEY root, const String& fileName) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TTree& t = trees_[Slot(root)];
  String previous = t.file;
  bool wasLoaded = t.loaded;
  t.file = fileName.empty() && root == HKEY_CURRENT_USER ? DefaultUserFile() : fileName;
  t.loaded = false;
  try {
    Load(root);
  } catch (...) {
    // Load replaces the tree only after a successful parse, so restoring the name and flag is
    // enough to bring back the previous state.
    t.file = previous;
    t.loaded = wasLoaded;
    throw;
  }
}

String TRegistryStore::RootFile(HKEY root) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TTree& t = trees_[Slot(root)];
  if (t.file.empty() && root == HKEY_CURRENT_USER) t.file = DefaultUserFile();
  return t.file;
}

// A file that does not exist counts as empty; other open errors throw. The tree and the loaded
// flag are set last, so an exception leaves the old tree in place.
void TRegistryStore::Load(HKEY root) {
  TTree& t = trees_[Slot(root)];
  if (t.file.empty() && root == HKEY_CURRENT_USER) t.file = DefaultUserFile();
  std::string text;
  if (!t.file.empty()) {
    std::string name = StringToUtf8(t.file);
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT)
      throw ERegistryException(u"Cannot open registry file " + t.file + u": " + Utf8ToString(std::strerror(errno)));
    if (fd >= 0) {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Checked after each chunk, so no more than one buffer, 64 KiB, is read beyond the limit
        // before the file is refused.
        if (text.size() > kMaxFileSize) {
          ::close(fd);
          throw ERegistryException(u"Registry file " + t.file + u" is too large");
        }
      }
      ::close(fd);
    }
  }
  t.root = TParser(text, t.file).Parse();
  t.loaded = true;
}

// Loading is put off until a root is first used. The reference is good until the next Load, which
// replaces the tree.
TRegKeyNode& TRegistryStore::Root(HKEY root) {
  TTree& t = trees_[Slot(root)];
  if (!t.loaded) Load(root);
  return *t.root;
}

// Writes the whole tree to a temporary file and renames it over the old one, so a reader finds
// either the old or the new content. The tree must be loaded already; callers get there by
// resolving a key first.
void TRegistryStore::Save(HKEY root) {
  TTree& t = trees_[Slot(root)];
  std::string text = std::string(kHeader) + "\n";
  WriteNode(*t.root, String(), text);
  std::string name = StringToUtf8(t.file);
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) MakeDirs(name.substr(0, slash));
  // In the same folder as the target, because rename cannot move a file across file systems.
  // mkstemp replaces the X characters in this string with the name it picked.
  std::string temp = name + ".XXXXXX";
  int fd = ::mkstemp(temp.data());  // O_EXCL, mode 0600
  if (fd < 0)
    throw ERegistryException(u"Cannot write registry file " + t.file + u": " + Utf8ToString(std::strerror(errno)));
  bool ok = ::fchmod(fd, kUserFileMode) == 0;
  // write may take fewer bytes than asked for, so the loop continues from done, and an interrupted
  // call is repeated.
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so that the registry's name does not come to point at
  // content still unwritten after a crash.
  ok = ok && ::fsync(fd) == 0;
  // Saved now because close may overwrite errno before the message is built.
  int err = errno;
  ok = ::close(fd) == 0 && ok;
  try {
    if (!ok) throw ERegistryException(u"Cannot write registry file " + t.file + u": " + Utf8ToString(std::strerror(err)));
    // Runs when the temporary file is complete and closed. If it throws, the temporary file is
    // removed and the old registry file stays as it was.
    if (beforeRename_) beforeRename_();
    if (::rename(temp.c_str(), name.c_str()) != 0)
      throw ERegistryException(u"Cannot replace registry file " + t.file + u": " + Utf8ToString(std::strerror(errno)));
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

// ------------------------------------------------------------------- registry

TRegistry::TRegistry() = default;
TRegistry::~TRegistry() = default;

void TRegistry::SetRootKey(HKEY root) {
  // Called for its exception alone: an invalid root throws before the open key is closed or root_
  // changes.
  Slot(root);
  CloseKey();
  root_ = root;
}

// Walks from the root, or from the open key when the path has no leading backslash. An empty key
// thus gives the open key, or the root when none is open. Without create a missing part returns
// null and leaves *path untouched. The returned pointer belongs to the tree and is good only while
// the lock is held.
TRegKeyNode* TRegistry::Resolve(const String& key, bool create, String* path) {
  TRegistryStore& store = TRegistryStore::Instance();
  bool absolute = !key.empty() && key[0] == u'\\';
  std::vector<String> parts = absolute || !open_ ? std::vector<String>() : SplitPath(path_);
  for (const String& p : SplitPath(key)) parts.push_back(p);
  TRegKeyNode* node = &store.Root(root_);
  std::vector<String> names;
  for (const String& p : parts) {
    auto it = node->Keys.find(UpperCase(p));
    if (it == node->Keys.end()) {
      // Names are checked on creation because WriteNode writes paths unescaped; a line break in a
      // key name would split its "[path]" line in two.
      if (!create) return nullptr;
      for (char16_t c : p)
        if (c < u' ') throw ERegistryException(u"Invalid registry key name");
      auto made = std::make_unique<TRegKeyNode>();
      made->Name = p;
      it = node->Keys.emplace(UpperCase(p), std::move(made)).first;
    }
    node = it->second.get();
    // Collects the stored spelling, not the caller's: asking for "software" where the tree has
    // "Software" yields "Software" in *path.
    names.push_back(node->Name);
  }
  if (path) *path = JoinPath(names);
  return node;
}

// A failed open returns false and leaves the previously open key as it is. A relative key is
// resolved against that previous key.
bool TRegistry::OpenKey(const String& key, bool canCreate) {
  TRegistryStore& store = TRegistryStore::Instance();
  std::lock_guard<std::recursive_mutex> guard(store.lock_);
  bool create = canCreate && store.Writable(root_);
  String path;
  // Looked up first without creating, so that the file is rewritten only when a key was really
  // added.
  bool existed = Resolve(key, false, &path) != nullptr;
  if (!existed && !create) return false;
  Resolve(key, true, &path);
  if (!existed) store.Save(root_);
  path_ = path;
  open_ = true;
  readOnly_ = !store.Writable(root_);
  return true;
}

// Never creates a key. It sets readOnly_ even on a writable root, after which Put throws and
// DeleteValue returns false.
bool TRegistry::OpenKeyReadOnly(const String& key) {
  TRegistryStore& store = TRegistryStore::Instance();
  std::lock_guard<std::recursive_mutex> guard(store.lock_);
  String path;
  if (!Resolve(key, false, &path)) return false;
  path_ = path;
  open_ = true;
  readOnly_ = true;
  return true;
}

void TRegistry::CloseKey() {
  open_ = false;
  readOnly_ = false;
  path_.clear();
}

// Looks the path up again on each call instead of keeping a node pointer, since another TRegistry
// may delete the key or SetRootFile may replace the tree in between. The result is null when no
// key is open or it has gone.
TRegKeyNode* TRegistry::Current() { return open_ ? Resolve(String(), false, nullptr) : nullptr; }

bool TRegistry::KeyExists(const String& key) {
  std::lock_guard<std::recursive_mutex> guard(TRegistryStore::Instance().lock_);
  return Resolve(key, false, nullptr) != nullptr;
}

bool TRegistry::DeleteKey(const String& key) {
  TRegistryStore& store = TRegistryStore::Instance();
  std::lock_guard<std::recursive_mutex> guard(store.lock_);
  if (!store.Writable(root_)) return false;
  std::vector<String> parts = SplitPath(key);
  // The root itself has no name to erase from a parent, so it cannot be deleted.
  if (parts.empty()) return false;
  String last = parts.back();
  parts.pop_back();
  // Keeps the leading backslash that SplitPath dropped, or the parent would be sought below the
  // open key. For "\A\B" the parent is "\A", for "\B" it is "\", and for a plain "B" it is the
  // empty path, meaning the open key.
  String parentPath = !key.empty() && key[0] == u'\\' ? String(u"\\") : String();
  parentPath += JoinPath(parts);
  TRegKeyNode* parent = Resolve(parentPath, false, nullptr);
  if (!parent || parent->Keys.erase(UpperCase(last)) == 0) return false;
  // The open key may have gone with it.
  if (open_ && !Resolve(String(), false, nullptr)) CloseKey();
  store.Save(root_);
  return true;
}

bool TRegistry::HasSubKeys() {
  std::lock_guard<std::recursive_mutex> guard(TRegistryStore::Instance().lock_);
  TRegKeyNode* n = Current();
  return n && !n->Keys.empty();
}

// Names come in the order of their upper-cased forms, not in order of creation. The list is
// emptied even when no key is open.
void TRegistry::GetKeyNames(TStrings& list) {
  std::lock_guard<std::recursive_mutex> guard(TRegistryStore::Instance().lock_);
  list.Clear();
  if (TRegKeyNode* n = Current())
    for (const auto& [k, child] : n->Keys) list.Add(child->Name);
}

bool TRegistry::ValueExists(const String& name) {
  std::lock_guard<std::recursive_mutex> guard(TRegistryStore::Instance().lock_);
  TRegKeyNode* n = Current();
  return n && n->Values.count(UpperCase(name)) > 0;
}

// Gives rdUnknown both for a missing value and when no key is open, so callers can test the type
// before a read that might throw.
TRegDataType TRegistry::GetDataType(const String& name) {
  std::lock_guard<std::recursive_mutex> guard(TRegistryStore::Instance().lock_);
  TRegKeyNode* n = Current();
  if (!n) return rdUnknown;
  auto it = n->Values.find(UpperCase(name));
  return it == n->Values.end() ? rdUnknown : it->second.Type;
}

void TRegistry::GetValueNames(TStrings& list) {
  std::lock_guard<std::recursive_mutex> guard(TRegistryStore::Instance().lock_);
  list.Clear();
  if (TRegKeyNode* n = Current())
    for (const auto& [k, v] : n->Values) list.Add(v.Name);
}

bool TRegistry::DeleteValue(const String& name) {
  TRegistryStore& store = TRegistryStore::Instance();
  std::lock_guard<std::recursive_mutex> guard(store.lock_);
  TRegKeyNode* n = Current();
  // The order matters: erase has to come last, so that a read-only key keeps its value in memory.
  if (!n || readOnly_ || n->Values.erase(UpperCase(name)) == 0) return false;
  store.Save(root_);
  return true;
}

// A missing value or no open key reads as an empty string, but a value of another type throws;
// ReadInteger throws in all of these cases.
String TRegistry::ReadString(const String& name) {
  std::lock_guard<std::recursive_mutex> guard(TRegistryStore::Instance().lock_);
  TRegKeyNode* n = Current();
  if (!n) return String();
  auto it = n->Values.find(UpperCase(name));
  if (it == n->Values.end()) return String();
  if (it->second.Type != rdString) FailType(name);
  return it->second.Str;
}

int32_t TRegistry::ReadInteger(const String& name) {
  std::lock_guard<std::recursive_mutex> guard(TRegistryStore::Instance().lock_);
  TRegKeyNode* n = Current();
  // The iterator is default-constructed when there is no node, and the test below checks n first
  // so that it is never compared or dereferenced.
  auto it = n ? n->Values.find(UpperCase(name)) : decltype(n->Values.end())();
  if (!n || it == n->Values.end() || it->second.Type != rdInteger) FailType(name);
  return it->second.Int;
}

// Common path of both writers. Writing replaces the type as well as the content, so a string may
// take the place of an integer.
void TRegistry::Put(const String& name, TRegDataType type, const String& str, int32_t value) {
  TRegistryStore& store = TRegistryStore::Instance();
  std::lock_guard<std::recursive_mutex> guard(store.lock_);
  TRegKeyNode* n = Current();
  if (!n || readOnly_) FailSet(name);
  const String key = UpperCase(name);
  auto it = n->Values.find(key);
  const bool had = it != n->Values.end();
  const TRegValue previous = had ? it->second : TRegValue{};
  // An existing value keeps its first spelling: writing "WIDTH" over "Width" changes the data and
  // leaves the name "Width".
  n->Values[key] = TRegValue{had ? previous.Name : name, type, str, value};
  try {
    store.Save(root_);
  } catch (...) {
    // Memory keeps only what the file took.
    if (had)
      n->Values[key] = previous;
    else
      n->Values.erase(key);
    throw;
  }
}

void TRegistry::WriteString(const String& name, const String& value) { Put(name, rdString, value, 0); }

void TRegistry::WriteInteger(const String& name, int32_t value) { Put(name, rdInteger, String(), value); }

// ------------------------------------------------------------------- ini file

TRegistryIniFile::TRegistryIniFile(const String& fileName, HKEY root) : fileName_(fileName), root_(root) {}

// The leading backslash makes the path absolute. Backslashes inside fileName_ or section add
// further key levels. With create set, a missing section is made and saved; without it the key is
// opened read-only.
bool TRegistryIniFile::Open(TRegistry& r, const String& section, bool create) {
  r.SetRootKey(root_);
  String key = u"\\" + fileName_ + u"\\" + section;
  return create ? r.OpenKey(key, true) : r.OpenKeyReadOnly(key);
}

String TRegistryIniFile::ReadString(const String& section, const String& ident, const String& def) {
  TRegistry r;
  // The type is tested first because TRegistry::ReadString throws on an integer; here that case
  // returns the default.
  if (!Open(r, section, false) || r.GetDataType(ident) != rdString) return def;
  return r.ReadString(ident);
}

int32_t TRegistryIniFile::ReadInteger(const String& section, const String& ident, int32_t def) {
  TRegistry r;
  if (!Open(r, section, false)) return def;
  switch (r.GetDataType(ident)) {
    case rdInteger: return r.ReadInteger(ident);
    case rdString: {
      // An integer kept as text reads as its number.
      String s = Trim(r.ReadString(ident));
      if (s.empty()) return def;
      try {
        size_t used = 0;
        long v = std::stol(StringToUtf8(s), &used, 10);
        // The whole text must be a number that fits 32 bits: " 42 " gives 42 after trimming, while
        // "42px" stops after 2 of 4 characters and gives the default. The range test matters where
        // long has 64 bits; numbers too big even for long throw and end in the handler.
        return used == s.size() && v >= INT32_MIN && v <= INT32_MAX ? static_cast<int32_t>(v) : def;
      } catch (const std::exception&) {
        return def;
      }
    }
    default: return def;
  }
}

// Any nonzero number is true, also when kept as text, such as "1". Text that is no number, even
// "true", gives the default.
bool TRegistryIniFile::ReadBool(const String& section, const String& ident, bool def) {
  return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

void TRegistryIniFile::WriteString(const String& section, const String& ident, const String& value) {
  TRegistry r;
  if (!Open(r, section, true)) throw ERegistryException(u"Failed to set data for '" + ident + u"'");
  r.WriteString(ident, value);
}

void TRegistryIniFile::WriteInteger(const String& section, const String& ident, int32_t value) {
  TRegistry r;
  if (!Open(r, section, true)) throw ERegistryException(u"Failed to set data for '" + ident + u"'");
  r.WriteInteger(ident, value);
}

void TRegistryIniFile::WriteBool(const String& section, const String& ident, bool value) {
  WriteInteger(section, ident, value ? 1 : 0);
}

bool TRegistryIniFile::SectionExists(const String& section) {
  TRegistry r;
  r.SetRootKey(root_);
  // Asks for the key without opening it, so a section with no values counts as existing.
  return r.KeyExists(u"\\" + fileName_ + u"\\" + section);
}

bool TRegistryIniFile::ValueExists(const String& section, const String& ident) {
  TRegistry r;
  return Open(r, section, false) && r.ValueExists(ident);
}

void TRegistryIniFile::ReadSection(const String& section, TStrings& idents) {
  TRegistry r;
  idents.Clear();
  if (Open(r, section, false)) r.GetValueNames(idents);
}

void TRegistryIniFile::ReadSections(TStrings& sections) {
  TRegistry r;
  r.SetRootKey(root_);
  sections.Clear();
  if (r.OpenKeyReadOnly(u"\\" + fileName_)) r.GetKeyNames(sections);
}

void TRegistryIniFile::EraseSection(const String& section) {
  TRegistry r;
  r.SetRootKey(root_);
  r.DeleteKey(u"\\" + fileName_ + u"\\" + section);
}

void TRegistryIniFile::DeleteKey(const String& section, const String& ident) {
  TRegistry r;
  // Open without create gives a read-only key, on which DeleteValue would refuse. The second
  // registry opens the key for writing with creation off, so removing a value never adds a
  // section.
  if (Open(r, section, false)) {
    TRegistry w;
    w.SetRootKey(root_);
    if (w.OpenKey(u"\\" + fileName_ + u"\\" + section, false)) w.DeleteValue(ident);
  }
}
