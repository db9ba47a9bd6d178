/*
 * Refuses to open Compact databases and supplies the connection-string builder and Data Links
 * hooks that callers need in order to link. CreateDataLinks and SetDataLinksFactory share one
 * process-wide factory slot, so a factory has to be installed before the service is requested.
 */
#include "sqlserver/MSCompactConnection.h"

namespace {

// A function-local static is built on first use, so even another unit's static initialiser can
// install a factory.
std::function<std::unique_ptr<TDataLinks>()>& DataLinksFactory() {
  static std::function<std::unique_ptr<TDataLinks>()> factory;
  return factory;
}

}  // namespace

void TMSCompactConnectionOptions::SetLocaleIdentifier(const String& v) {
  // An unchanged value returns before CheckInactive, so repeating the current setting on an open
  // connection does not reach that check.
  if (v == FLocaleIdentifier) return;
  OwnerConnection().CheckInactive();
  FLocaleIdentifier = v;
}

TMSCompactConnection::TMSCompactConnection(TComponent* owner) : TCustomMSConnection(owner) { InitOptions(); }

TMSCompactConnection::~TMSCompactConnection() { ReleaseOnDestroy(); }

std::unique_ptr<TYKConnectionOptions> TMSCompactConnection::CreateOptions() {
  return std::make_unique<TMSCompactConnectionOptions>(this);
}

void TMSCompactConnection::DoConnect() {
  DatabaseError(u"SQL Server Compact Edition databases can be opened on Windows only");
}

void GetLocaleIdentifierList(TStrings&) {}

std::unique_ptr<TOLEDBConnectionStringBuilder> TOLEDBConnectionStringBuilder::GetInstance(TCustomMSConnection* connection) {
  auto b = std::make_unique<TOLEDBConnectionStringBuilder>();
  // A null connection is accepted and leaves the builder's text empty.
  if (connection) b->SetConnectionString(connection->ConnectString());
  return b;
}

const TGUID CLSID_DATALINKS = {0x2206CDB2, 0x19C1, 0x11D1, {0x89, 0xE0, 0x00, 0xC0, 0x4F, 0xD7, 0xA8, 0x29}};

std::unique_ptr<TDataLinks> CreateDataLinks() {
  auto& f = DataLinksFactory();
  // Callers must test the result, because no factory means a null pointer.
  return f ? f() : nullptr;
}

void SetDataLinksFactory(std::function<std::unique_ptr<TDataLinks>()> factory) { DataLinksFactory() = std::move(factory); }

RTL_DEFINE_CLASS(TMSCompactConnectionOptions, TCustomMSConnectionOptions, nullptr,
                 StrProp(u"LocaleIdentifier", &Self::LocaleIdentifier, &Self::SetLocaleIdentifier))

RTL_DEFINE_CLASS(TMSCompactConnection, TCustomMSConnection,
                 [](TComponent* owner) { return new TMSCompactConnection(owner); },
                 ObjectProp(u"Options", &Self::Options))
