// Stand-ins for the Windows-only pieces of the component package that the
// design-time editors and the login forms name: the SQL Server Compact
// connection with its locale option, the locale list, the OLE DB
// connection-string conversion and the OLE DB Data Links service. Compact
// Edition and OLE DB exist only on Windows: here the connection refuses to
// connect, the locale list is empty, the conversion keeps the text as it is
// and no Data Links service is installed unless a test installs one.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "rtl/RtlGuid.h"
#include "sqlserver/MSAccess.h"

class TMSCompactConnection;

class TMSCompactConnectionOptions : public TCustomMSConnectionOptions {
  RTL_PUBLISHED(TMSCompactConnectionOptions)
 public:
  using TCustomMSConnectionOptions::TCustomMSConnectionOptions;
  // The database's locale identifier, as its text.
  const String& LocaleIdentifier() const { return FLocaleIdentifier; }
  void SetLocaleIdentifier(const String& v);

 private:
  String FLocaleIdentifier;
};

class TMSCompactConnection : public TCustomMSConnection {
  RTL_PUBLISHED(TMSCompactConnection)
 public:
  explicit TMSCompactConnection(TComponent* owner = nullptr);
  ~TMSCompactConnection() override;
  TMSCompactConnectionOptions& Options() const { return static_cast<TMSCompactConnectionOptions&>(BaseOptions()); }
  bool IsCompact() const override { return true; }

 protected:
  std::unique_ptr<TYKConnectionOptions> CreateOptions() override;
  // Raises EDatabaseError: Compact Edition databases open on Windows only.
  void DoConnect() override;
};

// The locale identifiers the system knows (Windows only: nothing is added here).
void GetLocaleIdentifierList(TStrings& list);

// The conversion between a component's connection string and an OLE DB
// initialization string; the two use one syntax here, so both keep the text.
class TOLEDBConnectionStringBuilder {
 public:
  static std::unique_ptr<TOLEDBConnectionStringBuilder> GetInstance(TCustomMSConnection* connection);
  const String& ConnectionString() const { return text_; }
  void SetConnectionString(const String& v) { text_ = v; }
  // Set before Revert: keep what the OLE DB string holds that the component has no key for.
  bool IgnoreUnknownParams() const { return ignoreUnknown_; }
  void SetIgnoreUnknownParams(bool v) { ignoreUnknown_ = v; }
  String Convert() const { return text_; }
  String Revert() const { return text_; }

 private:
  String text_;
  bool ignoreUnknown_ = false;
};

// The OLE DB Data Links service ({2206CDB2-19C1-11D1-89E0-00C04FD7A829}).
extern const TGUID CLSID_DATALINKS;

// The service's prompt: shows the data-link dialog for the initialization
// string and answers the edited one, or nothing when the user cancelled.
class TDataLinks {
 public:
  virtual ~TDataLinks() = default;
  virtual std::optional<String> PromptDataSource(const String& initString) = 0;
};
// The service object, or nil when none is installed (always, unless a test
// installs a factory).
std::unique_ptr<TDataLinks> CreateDataLinks();
void SetDataLinksFactory(std::function<std::unique_ptr<TDataLinks>()> factory);
