// The registry the dialogs, the design-time package and the wizard keep their
// settings in, with the three roots they use. On Linux the current user's tree
// is a file under the user's configuration folder ($XDG_CONFIG_HOME, else
// ~/.config: "kvor/registry"), written whole after every change through a
// temporary file renamed over it, mode 0600; the machine trees (HKLM, HKCR)
// are read-only and come from files a test or an installer names with
// TRegistryStore::SetRootFile. Key and value names compare case-insensitively
// and keep the case they were made with. Stands in for the host's registry and
// registry-ini-file classes over the Windows registry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "rtl/RtlStrings.h"

RTL_EXCEPTION(ERegistryException, Exception);

using HKEY = uintptr_t;
inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;

// The value kinds kept: strings and 32-bit integers (booleans are integers 0/1).
enum TRegDataType { rdUnknown, rdString, rdInteger };

struct TRegKeyNode;

// The trees behind the roots. One per process.
class TRegistryStore {
 public:
  static TRegistryStore& Instance();

  // The file of a root's tree: HKCU's is read and written, the others only
  // read. An empty name: HKCU back to its default file, a machine tree empty.
  // A file that does not exist is an empty tree; one that cannot be parsed
  // raises ERegistryException and keeps what was loaded before.
  void SetRootFile(HKEY root, const String& fileName);
  String RootFile(HKEY root);
  // The user file's default place.
  static String DefaultUserFile();
  // A test seam: runs between writing the temporary file and renaming it over
  // the user file; an exception thrown there leaves the old file in place.
  void SetBeforeRenameHook(std::function<void()> hook) { beforeRename_ = std::move(hook); }

 private:
  friend class TRegistry;
  TRegistryStore();
  ~TRegistryStore();
  TRegKeyNode& Root(HKEY root);
  bool Writable(HKEY root) const { return root == HKEY_CURRENT_USER; }
  void Load(HKEY root);
  void Save(HKEY root);

  std::recursive_mutex lock_;
  struct TTree {
    String file;
    std::unique_ptr<TRegKeyNode> root;
    bool loaded = false;
  };
  TTree trees_[3];
  std::function<void()> beforeRename_;
};

class TRegistry {
 public:
  TRegistry();
  ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  HKEY RootKey() const { return root_; }
  void SetRootKey(HKEY root);  // closes the current key
  // The path of the open key (no leading backslash), "" at the root.
  String CurrentPath() const { return path_; }

  // Key paths are relative to the open key, or absolute with a leading "\";
  // a trailing "\" is ignored. OpenKey with CanCreate makes the missing keys
  // (a machine tree: false). OpenKeyReadOnly opens an existing key for reading.
  bool OpenKey(const String& key, bool canCreate);
  bool OpenKeyReadOnly(const String& key);
  void CloseKey();
  bool KeyExists(const String& key);
  bool DeleteKey(const String& key);
  bool HasSubKeys();
  void GetKeyNames(TStrings& list);

  // Values of the open key ("" names the key's default value).
  bool ValueExists(const String& name);
  TRegDataType GetDataType(const String& name);
  void GetValueNames(TStrings& list);
  bool DeleteValue(const String& name);
  // Reading a missing string gives ""; a missing integer or a value of another
  // kind raises ERegistryException "Invalid data type for 'name'". Writing
  // with no key open, or read-only, raises "Failed to set data for 'name'".
  String ReadString(const String& name);
  int32_t ReadInteger(const String& name);
  bool ReadBool(const String& name) { return ReadInteger(name) != 0; }
  void WriteString(const String& name, const String& value);
  void WriteInteger(const String& name, int32_t value);
  void WriteBool(const String& name, bool value) { WriteInteger(name, value ? 1 : 0); }

 private:
  TRegKeyNode* Resolve(const String& key, bool create, String* path);
  TRegKeyNode* Current();
  void Put(const String& name, TRegDataType type, const String& str, int32_t value);

  HKEY root_ = HKEY_CURRENT_USER;
  String path_;
  bool open_ = false;
  bool readOnly_ = false;
};

// A key seen as an ini file: sections are its sub-keys, idents their values.
// Reads give the default when the section or value is missing.
class TRegistryIniFile {
 public:
  // FileName: the key's path below HKEY_CURRENT_USER (made when missing).
  explicit TRegistryIniFile(const String& fileName, HKEY root = HKEY_CURRENT_USER);
  const String& FileName() const { return fileName_; }

  String ReadString(const String& section, const String& ident, const String& def);
  int32_t ReadInteger(const String& section, const String& ident, int32_t def);
  bool ReadBool(const String& section, const String& ident, bool def);
  void WriteString(const String& section, const String& ident, const String& value);
  void WriteInteger(const String& section, const String& ident, int32_t value);
  void WriteBool(const String& section, const String& ident, bool value);
  bool SectionExists(const String& section);
  bool ValueExists(const String& section, const String& ident);
  void ReadSection(const String& section, TStrings& idents);
  void ReadSections(TStrings& sections);
  void EraseSection(const String& section);
  void DeleteKey(const String& section, const String& ident);

 private:
  bool Open(TRegistry& r, const String& section, bool create);
  String fileName_;
  HKEY root_;
};
