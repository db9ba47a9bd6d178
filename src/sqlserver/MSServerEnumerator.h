// SQL Server instances on the network through the SQL Server Browser service (UDP 1434):
// the enumerator behind the server lists of the connect dialogs, and the port lookup of a
// named instance that the connector makes before it connects.
#pragma once

#include <vector>

#include "base/KXServerEnumerator.h"
#include "base/KXSockets.h"

// The enumerator's copy of the provider values.
enum _TMSProvider : uint8_t { _prAuto, _prSQL, _prNativeClient, _prCompact, _prDirect, _prMSOLEDB };

inline constexpr int BrowserDefaultPort = 1434;

// The instance records of a Browser reply text, each split at ";": a record begins at every
// "ServerName" and runs to the character before the next; the last runs to the end of the
// text less its last character.
std::vector<std::vector<String>> SplitBrowserRecords(const String& text);

// The port of an instance (empty: "MSSQLSERVER") of a host ("(local)" and "." mean
// "localhost") that the host's Browser reports for TCP; 0 when the Browser is silent, only
// others answer, or the instance is not listed. At most 16 requests, 1 second each.
// SocketException when the host does not resolve or the request cannot be sent;
// EConvertError for a port text that is not a number from 0 to 65535.
int LookupBrowserPort(const String& host, const String& instance, TIPVersion ipVersion,
                      int browserPort = BrowserDefaultPort);

class TMSServerEnumerator : public TKXServerEnumerator {
 public:
  // 1028 (provider) is stored; other ids go to the base.
  bool SetProp(int prop, const Variant& value) override;
  // The list of the instances that answer: "HOST" for a default instance, "HOST\INSTANCE"
  // otherwise, upper-cased, sorted, each once; empty with the Compact provider (nothing is
  // sent). Three broadcast requests, each read until 1 second passes without a reply.
  void GetServerList(TStrings& list) override;

  _TMSProvider Provider() const { return provider_; }
  // Where the request goes: an empty host broadcasts (the default); a host asks that one
  // alone. The port is the Browser's (default 1434).
  const String& BrowserHost() const { return browserHost_; }
  void SetBrowserHost(String host) { browserHost_ = std::move(host); }
  int BrowserPort() const { return browserPort_; }
  void SetBrowserPort(int port) { browserPort_ = port; }

  // Where the enumerators made from now on send their request (GetServerList of the
  // components makes one each time): an empty host broadcasts. For a network that drops
  // broadcasts, where one Browser host knows the instances, and for tests.
  static void SetDefaultBrowser(const String& host, int port = BrowserDefaultPort);

  // Adds the server names of a Browser reply text to names, each once.
  static void AddReplyNames(const String& text, TStrings& names);

 private:
  static inline String defaultBrowserHost_;
  static inline int defaultBrowserPort_ = BrowserDefaultPort;

  _TMSProvider provider_ = _prAuto;
  String browserHost_ = defaultBrowserHost_;
  int browserPort_ = defaultBrowserPort_;
};
