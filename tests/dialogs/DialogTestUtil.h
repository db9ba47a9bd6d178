// What the connect-dialog tests share: the user's registry tree in a private folder, and
// reading the test server's SQL Browser port from its log.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "os/OsRegistry.h"
#include "os/OsShell.h"

// The HKEY_CURRENT_USER tree in a private folder for the time of a test.
class TPrivateRegistry {
 public:
  TPrivateRegistry() { store_.SetRootFile(HKEY_CURRENT_USER, dir_.Path() + u"/kvor/registry"); }
  ~TPrivateRegistry() { store_.SetRootFile(HKEY_CURRENT_USER, String()); }
  TPrivateRegistry(const TPrivateRegistry&) = delete;
  TPrivateRegistry& operator=(const TPrivateRegistry&) = delete;

 private:
  TPrivateTempDir dir_;
  TRegistryStore& store_ = TRegistryStore::Instance();
};

// The dialogs' key, opened (made when missing) below HKEY_CURRENT_USER.
inline void OpenDialogKey(TRegistry& r) { ASSERT_TRUE(r.OpenKey(u"\\SOFTWARE\\Quarrix\\KVOR\\Connect", true)); }

// The UDP port a test server started with "browser_port": 0 reports in its log; 0 when
// it reported none.
inline int BrowserPortFromLog(const std::string& log) {
  static const std::regex line("browser on UDP port ([0-9]+)");
  std::smatch m;
  return std::regex_search(log, m, line) ? std::stoi(m[1]) : 0;
}
