#include "sqlserver/Tds7Classes.h"

#include <algorithm>
#include <cstdlib>

#include "rtl/RtlScopeGuard.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/MSConsts.h"
#include "sqlserver/MSServerEnumerator.h"
#include "sqlserver/Tds7Consts.h"
#include "sqlserver/Tds7Requests.h"
#include "tds/TdsErrors.h"

namespace {

constexpr const char16_t* kUnit = u"Tds7Classes";
constexpr int kMaxRequestedPacketSize = 16384;

String EnvironmentText(const char* name) {
  const char* v = std::getenv(name);
  return v ? Utf8ToString(v) : String();
}

bool IsLocalHostAlias(const String& host) { return SameText(host, u"(local)") || host == u"."; }

// Holds the protocol object's connection lock for one request.
class TConnectionLock {
 public:
  explicit TConnectionLock(TTDSProtocol& p) : p_(p) { p_.Lock(); }
  ~TConnectionLock() { p_.Unlock(); }
  TConnectionLock(const TConnectionLock&) = delete;
  TConnectionLock& operator=(const TConnectionLock&) = delete;

 private:
  TTDSProtocol& p_;
};

}  // namespace

// The connection's own batches: a SQL batch sent on the login channel's terms (in an
// SMP session of its own while MARS is on), its response read whole by the TDS 7 token
// handling; the first row of the first result is kept.
class TTDS7BatchContext : public TTDS7LoginContext {
 public:
  explicit TTDS7BatchContext(TTDS7Protocol& protocol) : TTDS7LoginContext(protocol), protocol_(protocol) {}

  // Sends the request that build writes and reads the whole response.
  std::vector<Variant> Run(const std::function<uint8_t(TTDS7Requests&)>& build) {
    TTDS7Requests requests(Writer());
    requests.TdsVersion = protocol_.TdsVersion();
    requests.TransactionDescriptor = protocol_.TransactionDescriptor();
    const uint8_t type = build(requests);
    ClearResultState();
    TTDS7SmpSessionSlot* slot = protocol_.GetMarsEnabled() ? &protocol_.AcquireSmpSession() : nullptr;
    sid_ = slot ? slot->SessionId : -1;
    if (slot) slot->Free = false;
    const auto freeSlot = ScopeExit([slot] {
      if (slot) slot->Free = true;
    });
    const auto failed = ScopeFail([this] {
      // The whole response has arrived: what a failure left unread goes with it.
      Reader().Clear();
      ClearResultState();
    });
    std::vector<Variant> row;
    SendMessage(type, 0);
    FinishResponse();
    std::vector<TTDSValue> values(Columns().size());
    if (RowTokenCurrent() && FetchRow(values, false))
      for (size_t i = 0; i < values.size(); ++i)
        row.push_back(values[i].IsNull ? Null() : Codec().ValueToVariant(Columns()[i], values[i]));
    SkipResults();
    return row;
  }

  void SendMessage(uint8_t packetType, uint8_t status) override {
    if (sid_ < 0) return TTDS7LoginContext::SendMessage(packetType, status);
    protocol_.WriteMessage(packetType, status, Writer(), sid_);
    SetLastPacket(false);
  }
  void ReadPacketHeader(int& length, bool& endOfMessage) override {
    uint8_t type = 0;
    protocol_.ReadPacketHeader(type, length, endOfMessage, sid_);
  }
  void ReadPacketData(uint8_t* dest, int count, bool endOfMessage) override {
    protocol_.ReadPacketData(dest, count, endOfMessage, sid_);
  }

 private:
  TTDS7Protocol& protocol_;
  int sid_ = -1;
};

TTDS7Connector::TTDS7Connector(TKXConnection* owner) : TTDSConnector(owner) {
  RTL_ASSERT(dynamic_cast<TMSSQLConnection*>(owner) != nullptr, kUnit);
}

TTDS7Connector::~TTDS7Connector() { batch_.reset(); }

TMSSQLConnection& TTDS7Connector::MSConnection() const { return static_cast<TMSSQLConnection&>(*Connection()); }

std::unique_ptr<TKXConnection> TTDS7Connector::CreateConnection() { return std::make_unique<TMSSQLConnection>(); }

std::unique_ptr<TTDSProtocol> TTDS7Connector::CreateProtocol() { return std::make_unique<TTDS7Protocol>(); }

TIPVersion TTDS7Connector::GetIPVersion() { return MSConnection().IPVersion(); }

bool TTDS7Connector::GetEncrypt() { return MSConnection().Options.Encrypt; }

bool TTDS7Connector::MultipleConnectionsSupported() { return MSConnection().Options.MultipleConnections; }

void TTDS7Connector::ParseInstancePort(String& instance, int& port) {
  const size_t comma = instance.find(u',');
  if (comma == String::npos) return;
  port = StrToIntDef(instance.substr(comma + 1), 0);
  instance.resize(comma);
}

void TTDS7Connector::InitConnectionSettings() {
  TMSSQLConnection& c = MSConnection();
  const TMSSQLConnectionOptions& o = c.Options;
  if (o.Authentication == auWindows) throw Exception(SWindowsAuthenticationNotSupported);
  String host = c.Host();
  int port = c.Port();
  String instance = c.InstanceName();
  ParseServerName(host, port);
  ParseInstancePort(instance, port);
  if ((port == 0 || port == 1433) && !instance.empty())
    port = LookupBrowserPort(host, instance, c.IPVersion(), c.BrowserPort());
  if (port == 0) port = 1433;
  if (IsLocalHostAlias(host)) host = u"localhost";

  TTDSLoginInfo& l = LoginInfo();
  l.UserName = c.Username();
  l.Password = c.Password();
  l.AppName = o.ApplicationName;
  l.InstanceName = instance;
  l.HostName = host;
  l.Language = o.Language;
  l.WorkstationID = o.WorkstationID;
  l.Database = c.CurrentDatabase();
  l.IntegratedSecurity = false;
  l.Domain = EnvironmentText("USERDOMAIN");
  l.Port = port;
  l.TrustServerCertificate = o.TrustServerCertificate;
  l.MarsEnabled = o.MultipleActiveResultSets;
  l.ReadOnlyIntent = o.ApplicationIntent == aiReadOnly;
  // A password change logs in with the old password and carries the new one; the
  // protocol object takes it at connect (it may not exist yet here).
  newPassword_.clear();
  if (!o.OldPassword.empty()) {
    l.Password = o.OldPassword;
    newPassword_ = c.Password();
  }
}

void TTDS7Connector::CreateTransport() {
  TTDSConnector::CreateTransport();
  TTDS7Protocol& p = TDS7Protocol();
  const TMSSQLConnectionOptions& o = MSConnection().Options;
  p.SetPacketSize(std::clamp(o.PacketSize, TDSMinPacketSize, kMaxRequestedPacketSize));
  p.OnCollationChange = [this](const std::vector<Variant>& values) { DoCollationChange(values); };
  // The connection's current database follows the server's.
  p.OnDatabaseChange = [this](const std::vector<Variant>& values) {
    if (!values.empty()) MSConnection().SetCurrentDatabase(values[0].AsString());
  };
  p.SetConnectTimeout(o.ConnectionTimeout);
  p.SetClientInterfaceName(u"ODBC");
}

void TTDS7Connector::Connect() {
  TDS7Protocol().SetNewPassword(newPassword_);
  TTDSConnector::Connect();
  // The password has changed: a later login of this record (an Azure database change)
  // uses the new one and asks for no change.
  if (!newPassword_.empty()) LoginInfo().Password = newPassword_;
  newPassword_.clear();
  TDS7Protocol().SetNewPassword(String());
}

void TTDS7Connector::DoCollationChange(const std::vector<Variant>& values) {
  RTL_ASSERT(!values.empty(), kUnit);
  RTL_ASSERT(values.front().VarType() == (varArray | varByte), kUnit);
  const TBytes collation = VariantToBytes(values.front());
  if (collation.size() < 3) return;  // the server sent no locale: keep the one there is
  MSConnection().Options.LocaleIdentifier =
      (uint32_t(collation[0]) | uint32_t(collation[1]) << 8 | uint32_t(collation[2]) << 16) & 0xFFFFF;
}

void TTDS7Connector::SetDatabase(const String& name) {
  TTDS7Protocol& p = TDS7Protocol();
  TMSSQLConnection& c = MSConnection();
  if (!p.Transport() || !p.LoggedIn()) {
    LoginInfo().Database = name;
    return;
  }
  if (c.IsSQLAzureEdition()) {
    // A new login carries the database; it would silently drop an open transaction.
    if (c.GetInTransaction() || p.TransactionDescriptor() != 0) throw Exception(SAzureChangeDatabaseInTransaction);
    LoginInfo().Database = name;
    TTDSConnector::Disconnect();
    Connect();
    c.InitConnection();
    return;
  }
  c.ExecuteSQL(u"USE " + MSSQLInfo.Quote(name));
  LoginInfo().Database = name;
}

std::vector<Variant> TTDS7Connector::ExecuteBatch(const String& sql) {
  return Run([&sql](TTDS7Requests& r) { return r.ExecuteBatch(sql); });
}

void TTDS7Connector::TransactionRequest(uint16_t type, int isolation, const String& name) {
  Run([&](TTDS7Requests& r) { return r.TransactionRequest(type, isolation, name, TBytes()); });
}

std::vector<Variant> TTDS7Connector::Run(const std::function<uint8_t(TTDS7Requests&)>& build) {
  TTDS7Protocol& p = TDS7Protocol();
  TConnectionLock lock(p);
  if (!p.Transport() || !p.LoggedIn()) throw Exception(u"Connection is not opened");
  if (!batch_) batch_ = std::make_unique<TTDS7BatchContext>(p);
  batch_->Codec().SetGuidWithBraces(MSConnection().UuidWithBraces());
  return batch_->Run(build);
}
