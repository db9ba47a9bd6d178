/*
 * Opens a SQL Server connection and carries its bytes, in plain or through TLS. Connect sends
 * PRELOGIN (from TDS 7.1), reads the server's encryption answer, runs the TLS handshake inside
 * PRELOGIN messages when needed, sends LOGIN7 and reads the reply, whose tokens land in
 * ProcessLoginAck and ProcessEnvChange. The transport methods then choose their path by tlsMode_,
 * so encrypted traffic passes through the TLS client and returns to the base transport through
 * callbacks. MARS sessions are multiplexed above that. Teardown order matters, because background
 * readers may still be using the TLS objects.
 */
#include "sqlserver/Tds7Protocol.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>

#include "base/KXEncoding.h"
#include "rtl/RtlException.h"
#include "rtl/RtlScopeGuard.h"
#include "sqlserver/Tds7Consts.h"
#include "tds/TdsErrors.h"
#include "tds/TdsSMPProtocol.h"
#include "tls/TdsClientHandshakeLayer.h"
#include "tls/TdsServerTrust.h"

namespace {

constexpr const char16_t* kUnit = u"Tds7Protocol";
// Longest response accepted while logging in: a PRELOGIN reply or one flight of
// TLS handshake records.
constexpr int64_t kMaxLoginResponse = 1 << 20;
// The words a LOGINACK of a 7.0 server and of a 7.1 one with 5-byte collations carries
// (byte-swapped): they stand for TDS7Version70 and TDS7Version71.
constexpr uint32_t kLoginAckVersion70 = 0x07000000;
constexpr uint32_t kLoginAckVersion71 = 0x07010000;

// Overwrites two bytes in place, so the buffer must already hold at + 2 bytes.
void PutBE16(TBytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

uint16_t GetBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

void PutLE(uint8_t* p, uint32_t v, int size) {
  // With size 2 the upper half of the value is dropped; callers keep lengths and offsets within 16
  // bits.
  for (int i = 0; i < size; ++i) p[i] = uint8_t(v >> (8 * i));
}

TBytes Utf16LE(const String& text) {
  TBytes b;
  b.reserve(text.size() * 2);
  for (char16_t c : text) {
    // Written byte by byte, so the result does not depend on the byte order of the host.
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  return b;
}

[[noreturn]] void InvalidPrelogin() { TDSProtocolFail(u"Invalid PRELOGIN response"); }

String EnvironmentText(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable gives an empty text, since a String cannot be made from a null pointer.
  return v ? Utf8ToString(v) : String();
}

// Order of preference: forward-secret AEAD suites first, 3DES last; no RC4, no single
// DES, no TLS 1.3 suites (TLS 1.3 is not offered).
const std::vector<TQsCipherSuite>& ProviderCipherSuites() {
  static const std::vector<TQsCipherSuite> suites = {
      csECDHE_ECDSA_AES_128_GCM_SHA256, csECDHE_RSA_AES_128_GCM_SHA256,   csECDHE_ECDSA_AES_256_GCM_SHA384,
      csECDHE_RSA_AES_256_GCM_SHA384,   csDHE_RSA_AES_128_GCM_SHA256,     csDHE_RSA_AES_256_GCM_SHA384,
      csECDHE_ECDSA_AES_128_CBC_SHA256, csECDHE_RSA_AES_128_CBC_SHA256,   csECDHE_ECDSA_AES_256_CBC_SHA384,
      csECDHE_RSA_AES_256_CBC_SHA384,   csECDHE_ECDSA_AES_128_CBC_SHA,    csECDHE_RSA_AES_128_CBC_SHA,
      csECDHE_ECDSA_AES_256_CBC_SHA,    csECDHE_RSA_AES_256_CBC_SHA,      csDHE_RSA_AES_128_CBC_SHA256,
      csDHE_RSA_AES_256_CBC_SHA256,     csDHE_RSA_AES_128_CBC_SHA,        csDHE_RSA_AES_256_CBC_SHA,
      csRSA_AES_128_GCM_SHA256,         csRSA_AES_256_GCM_SHA384,         csRSA_AES_128_CBC_SHA256,
      csRSA_AES_256_CBC_SHA256,         csRSA_AES_128_CBC_SHA,            csRSA_AES_256_CBC_SHA,
      csECDHE_ECDSA_3DES_168_CBC_SHA,   csECDHE_RSA_3DES_168_CBC_SHA,     csDHE_RSA_3DES_168_CBC_SHA,
      csRSA_3DES_168_CBC_SHA,
  };
  return suites;
}

// The client locale, read once at module start, and the default ANSI code page set
// from it: 8-bit text leaves and enters the process in the client collation's page.
struct TClientLocale {
  uint32_t Lcid;
  // Constructing the object changes the process-wide default code page. The low 16 bits of the
  // locale id select the page, and 1252 stands in for a locale that has none.
  TClientLocale() : Lcid(Tds7ClientLcid(EnvironmentText("LC_ADDRESS"))) {
    const int codePage = Tds7LcidCodePage(Lcid & 0xFFFF);
    SetDefaultAnsiCodePage(codePage != 0 ? codePage : 1252);
  }
};
// Initialized at static construction, whose order between source files is not fixed: other files'
// static initializers cannot count on the code page being set.
const TClientLocale gClientLocale;

}  // namespace

// ---------------------------------------------------------------- PRELOGIN

void Tds7WritePrelogin(TTDSPacketWriter& writer, uint32_t tdsVersion, bool encrypt, const String& instance,
                       bool mars) {
  // Servers before TDS 7.2 get the older version word and no MARS option.
  const bool from72 = tdsVersion >= TDS7Version72;
  // The instance name goes out in the default ANSI code page with a closing zero, so an empty name
  // is still one byte long.
  TBytes instopt = Encoding::Default().GetBytes(instance);
  instopt.push_back(0);
  // Four version bytes, high byte first, then two that stay zero.
  TBytes version(6, 0);
  PutBE16(version, 0, uint16_t((from72 ? Tds7PreLoginVersion72 : Tds7PreLoginVersion71) >> 16));
  PutBE16(version, 2, uint16_t(from72 ? Tds7PreLoginVersion72 : Tds7PreLoginVersion71));
  struct TOption {
    uint8_t Token;
    TBytes Data;
  };
  std::vector<TOption> options = {{TDS7_PL_VERSION, version},
                                  {TDS7_PL_ENCRYPTION, {uint8_t(encrypt ? 1 : 0)}},
                                  {TDS7_PL_INSTOPT, instopt},
                                  {TDS7_PL_THREADID, TBytes(4, 0)}};
  if (from72) options.push_back({TDS7_PL_MARS, {uint8_t(mars ? 1 : 0)}});
  // Offsets count from the start of the payload, behind a table of five bytes per option and the
  // terminator. With five options and no instance name, data starts at 5 * 5 + 1 = 26: version at
  // 26, encryption at 32, instance at 33, thread id at 34, MARS at 38.
  size_t offset = options.size() * 5 + 1;
  TBytes table;
  TBytes data;
  for (const TOption& o : options) {
    // Offset and length are 16-bit fields; testing the end of the data before the casts keeps both
    // from wrapping.
    if (offset + o.Data.size() > 0xFFFF) throw Exception(u"Instance name is too long");
    table.insert(table.end(), {o.Token, 0, 0, 0, 0});
    // The entry just added is token, offset, length, so its offset sits four bytes before the end
    // of the table and its length two.
    PutBE16(table, table.size() - 4, uint16_t(offset));
    PutBE16(table, table.size() - 2, uint16_t(o.Data.size()));
    data.insert(data.end(), o.Data.begin(), o.Data.end());
    offset += o.Data.size();
  }
  table.push_back(TDS7_PL_TERMINATOR);
  writer.WriteBytes(table.data(), int64_t(table.size()));
  writer.WriteBytes(data.data(), int64_t(data.size()));
}

TTDS7PreloginReply Tds7ReadPreloginReply(const uint8_t* payload, size_t size) {
  TTDS7PreloginReply reply;
  // Walks the option table in steps of five bytes until the terminator or the end of the payload.
  for (size_t pos = 0; pos < size; pos += 5) {
    const uint8_t token = payload[pos];
    if (token == TDS7_PL_TERMINATOR) break;
    // Tested after the terminator, which is a single byte and may be the last one of the payload.
    if (size - pos < 5) InvalidPrelogin();
    const size_t offset = GetBE16(payload + pos + 1);
    const size_t length = GetBE16(payload + pos + 3);
    // Skipping empty options here is what lets the code below read the first data byte without a
    // further check.
    if (length == 0) continue;
    // Both values are at most 65535 and are added as size_t, so the sum cannot wrap.
    if (offset + length > size) InvalidPrelogin();
    if (token > TDS7_PL_TRACEID) break;
    const uint8_t first = payload[offset];
    if (token == TDS7_PL_ENCRYPTION) {
      // 0 encrypts the login alone, 1 and 3 the whole connection, 2 nothing. Another value leaves
      // the reply's initial setting.
      if (first == 0)
        reply.Encryption = eaLoginOnly;
      else if (first == 1 || first == 3)
        reply.Encryption = eaOn;
      else if (first == 2)
        reply.Encryption = eaNone;
    } else if (token == TDS7_PL_INSTOPT) {
      reply.InstanceMismatch = first == 1;
    }
  }
  return reply;
}

// ---------------------------------------------------------------- LOGIN7

TBytes Tds7ObfuscatePassword(const String& password) {
  TBytes b = Utf16LE(password);
  // Swaps the two halves of each byte, then applies the XOR, as LOGIN7 expects its passwords. The
  // letter "a" is 61 00 in UTF-16: 61 becomes 16, then B3, and 00 becomes A5. The cast drops the
  // bits shifted above the byte.
  for (uint8_t& c : b) c = uint8_t((c << 4 | c >> 4) ^ 0xA5);
  return b;
}

// Throws for the first field that is too long. Lengths are counted in UTF-16 units, the unit
// LOGIN7 stores, and a field of exactly the maximum passes.
void Tds7CheckLogin7(const TTDS7Login7& login) {
  const auto check = [](const char16_t* field, const String& value, bool secret) {
    if (value.size() <= size_t(TDS7MaxLoginField)) return;
    // Password fields are named in the message without their value.
    if (secret) throw Exception(Format(u"%s length exceeds maxlength %d", {field, TDS7MaxLoginField}));
    throw Exception(Format(String(field) + u" %s length exceeds maxlength %d", {value, TDS7MaxLoginField}));
  };
  check(u"HostName", login.HostName, false);
  check(u"UserName", login.UserName, false);
  check(u"Password", login.Password, true);
  check(u"AppName", login.AppName, false);
  check(u"ServerName", login.ServerName, false);
  check(u"CltIntName", login.ClientInterfaceName, false);
  check(u"Language", login.Language, false);
  check(u"Database", login.Database, false);
  // The new password is not sent before TDS 7.2, so it is not checked there either.
  if (login.TdsVersion >= TDS7Version72) check(u"ChangePassword", login.NewPassword, true);
}

// Fills the fixed part while the texts collect in data, then writes the two one after the other.
// Nothing is written when a field is too long.
void Tds7WriteLogin7(TTDSPacketWriter& writer, const TTDS7Login7& login) {
  Tds7CheckLogin7(login);
  const bool from72 = login.TdsVersion >= TDS7Version72;
  const bool changePassword = from72 && !login.NewPassword.empty();
  uint8_t fixed[TDS7Login7FixedSize] = {};
  TBytes data;
  // Records where a field starts and its length in characters, then appends its bytes. The offset
  // comes from what data holds so far: after the host name "PC1" the user name starts six bytes
  // further on. Empty fields still get a valid offset and length 0.
  const auto field = [&](int at, const TBytes& bytes) {
    PutLE(fixed + at, uint32_t(TDS7Login7FixedSize + data.size()), 2);
    PutLE(fixed + at + 2, uint32_t(bytes.size() / 2), 2);
    data.insert(data.end(), bytes.begin(), bytes.end());
  };
  field(36, Utf16LE(login.HostName));
  field(40, Utf16LE(login.UserName));
  field(44, Tds7ObfuscatePassword(login.Password));
  field(48, Utf16LE(login.AppName));
  field(52, Utf16LE(login.ServerName));
  field(56, {});  // Extension
  field(60, Utf16LE(login.ClientInterfaceName));
  field(64, Utf16LE(login.Language));
  field(68, Utf16LE(login.Database));
  field(78, {});  // SSPI (a byte count; empty)
  field(82, {});  // AtchDBFile
  if (from72) field(86, Tds7ObfuscatePassword(login.NewPassword));
  // The total length is known only now that every field has been appended.
  PutLE(fixed + 0, uint32_t(TDS7Login7FixedSize + data.size()), 4);
  PutLE(fixed + 4, login.TdsVersion, 4);
  PutLE(fixed + 8, login.PacketSize, 4);
  PutLE(fixed + 12, TDS7ClientProgVer, 4);
  fixed[24] = 0xE0;  // fUseDB, fDatabase, fSetLang
  fixed[25] = 0x03;  // fLanguage, fODBC
  // Read-only intent is dropped silently below TDS 7.4.
  fixed[26] = login.ReadOnlyIntent && login.TdsVersion >= TDS7Version74 ? 0x20 : 0;  // fReadOnlyIntent
  fixed[27] = changePassword ? 0x01 : 0;                                               // fChangePassword
  writer.WriteBytes(fixed, TDS7Login7FixedSize);
  writer.WriteBytes(data.data(), int64_t(data.size()));
}

// ---------------------------------------------------------------- host names

// The TLS client's rule, so that both checks of a server certificate agree.
bool Tds7HostNameMatches(const String& host, const String& name) { return MatchHostName(host, name); }

// Decides whether the certificate was issued for the host the user asked for. A host given as an
// IP address is compared with the certificate's address entries alone, never with its names.
bool Tds7CertificateMatchesHost(const TTds7TlsCertificate& certificate, const String& host) {
  if (const TBytes address = IPAddressOctets(host); !address.empty()) {
    const std::vector<TBytes> entries = certificate.IPAddresses();
    return std::find(entries.begin(), entries.end(), address) != entries.end();
  }
  std::vector<String> names = certificate.DnsNames();
  // Common names count only when the certificate lists no DNS names; one DNS entry is enough to
  // rule them out.
  if (names.empty()) names = certificate.CommonNames();
  for (const String& name : names)
    if (Tds7HostNameMatches(host, name)) return true;
  return false;
}

// ---------------------------------------------------------------- locale

uint32_t Tds7ClientLcid(const String& localeName) {
  // An unknown locale falls back to 0x0409. A bare language id gets the default sublanguage:
  // 0x0007 becomes 0x0407, while 0x0409 stays as it is.
  uint32_t lcid = uint32_t(Tds7LcidOfLocaleName(localeName));
  if (lcid == 0) lcid = 0x0409;
  if ((lcid & 0xFF00) == 0) lcid |= 0x0400;
  return lcid;
}

uint32_t Tds7ClientLocaleId() { return gClientLocale.Lcid; }

// ---------------------------------------------------------------- login context

TTDS7LoginContext::TTDS7LoginContext(TTDS7Protocol& protocol) : TTDS7CommandContext(&protocol) {
  // Login steps read whole responses themselves, and the transport may change to TLS or back
  // between two of them, so nothing may read ahead.
  SetNoBackgroundRead(true);
}

// Starts an empty message with room for the packet header, so the payload is written behind it.
// Send completes what this begins.
TTDSPacketWriter& TTDS7LoginContext::BeginMessage() {
  Writer().Clear();
  Writer().Reserve(TDSHeaderSize);
  Writer().Skip(TDSHeaderSize);
  return Writer();
}

void TTDS7LoginContext::Send(uint8_t packetType) { SendMessage(packetType, 0); }

// Collects the packets of one response until the last has arrived. The limit bounds what a peer
// can make the client buffer before login.
void TTDS7LoginContext::ReceiveWhole() {
  Reader().StopBackground();
  SetLastPacket(false);
  while (!Reader().ReceivePacket())
    if (Reader().GetReceivedSize() > kMaxLoginResponse) TDSProtocolFail(u"Login response is too long");
}

TBytes TTDS7LoginContext::ReceiveResponse() {
  // The payload size is final only once the whole response is in, and the copy outlives the
  // reader's buffer.
  ReceiveWhole();
  TBytes payload(size_t(Reader().GetReceivedSize()));
  Reader().ReadBuffer(payload.data(), int64_t(payload.size()));
  return payload;
}

// The shared failure for request methods, which make no sense on a context that exists for login
// messages.
void TTDS7LoginContext::NoRequests() { throw Exception(u"The login context sends no requests"); }

// ---------------------------------------------------------------- protocol

namespace {
std::atomic<bool> gDefaultTlsReadAhead{true};
}  // namespace

bool TTDS7Protocol::DefaultTlsReadAhead() { return gDefaultTlsReadAhead.load(); }
void TTDS7Protocol::SetDefaultTlsReadAhead(bool value) { gDefaultTlsReadAhead.store(value); }

TTDS7Protocol::TTDS7Protocol() : context_(std::make_unique<TTDS7LoginContext>(*this)) {
  // The highest version is offered first; ProcessLoginAck replaces it with the one the server
  // answers.
  SetTdsVersion(TDS7Version74);
}

// Called here because a base class destructor can no longer reach this class's overrides.
TTDS7Protocol::~TTDS7Protocol() { Shutdown(); }

int TTDS7Protocol::ReadTransport(uint8_t* buffer, int offset, int count) {
  if (tlsMode_ != tmTls) return TTDSProtocol::ReadTransport(buffer, offset, count);
  try {
    // 0: the record held no application data (an empty fragment, a ticket); read on.
    int n = 0;
    while (n == 0 && Transport()) n = tls_->ReadApplicationData(buffer, offset, count);
    return n;
  } catch (const SocketException&) {
    throw;  // the transport's own failure (a time-out) says more
  } catch (const std::exception&) {
    // The same when the TLS client reports it as a failure of its own.
    if (transportFailure_) {
      // The original socket exception, kept by ExchangeTlsRecords, is rethrown so that callers see
      // a time-out or reset and not a general TLS failure.
      MarkBroken();
      std::rethrow_exception(transportFailure_);
    }
    MarkBroken();
    OnError(-1, u"Socket error on reading", nullptr);
    return 0;
  }
}

int TTDS7Protocol::WriteTransport(const uint8_t* buffer, int offset, int count) {
  if (tlsMode_ != tmTls) return TTDSProtocol::WriteTransport(buffer, offset, count);
  // The TLS client hands the encrypted records to OnSend, which leads through WriteRaw to the base
  // transport.
  return tls_->WriteApplicationData(buffer, offset, count);
}

void TTDS7Protocol::Disconnect() {
  if (smp_) {
    // The slots refer to sessions of the multiplexer, so they go before the sessions are closed.
    slots_.clear();
    smp_->CloseAllSessions();  // the FINs still go through TLS
  }
  // The TLS client's helper may be receiving: it stops (woken by the close) before the
  // transport goes, and after the background thread, which may be reading through it
  // (that one waits for the packet in hand, which the close ends).
  if (tls_) {
    if (Transport()) Transport()->Close();
    BackgroundReader().Stop();
    tls_->SetReadAhead(false);
  }
  TTDSProtocol::Disconnect();
  // This pointer does not own the multiplexer, which was handed to the base class. Clearing it
  // makes AcquireSmpSession build a new one after a reconnect.
  smp_ = nullptr;
  StopTls();
}

// The steps depend on each other: the PRELOGIN answer decides on TLS, TLS has to stand before the
// login record with the password is sent, and the reply sets the protocol version used from then
// on.
void TTDS7Protocol::Connect(const TTDSLoginInfo& login, bool encrypt, TTDSErrorEvent onError,
                            TTDSErrorsEvent onErrors, TTDSInfoEvent onInfo) {
  // Reset for a reconnect, or the LOGINACK of an earlier connection would pass for one of this
  // attempt.
  loggedIn_ = false;
  context_->ClearResultState();
  TTDSProtocol::Connect(login, encrypt, std::move(onError), std::move(onErrors), std::move(onInfo));
  encryptionAnswer_ = eaNone;
  if (TdsVersion() >= TDS7Version71) {
    SendPrelogin(encrypt);
    ProcessPreloginResponse(context_->ReceiveResponse());
  }
  // Without PRELOGIN (TDS 7.0) there is no encryption either.
  if (encrypt && encryptionAnswer_ != eaOn) throw Exception(u"SQL Server does not support encryption");
  SendLogin(login_);
  ReadLoginResponse();
  // Started after the login is complete, and not with MARS, where the multiplexer does the
  // reading.
  if (tlsMode_ == tmTls && tlsReadAhead_ && !GetMarsEnabled()) tls_->SetReadAhead(true);
}

void TTDS7Protocol::SendPrelogin(bool encrypt) {
  Tds7WritePrelogin(context_->BeginMessage(), TdsVersion(), encrypt, login_.InstanceName, login_.MarsEnabled);
  context_->Send(TDS_PRELOGIN);
}

void TTDS7Protocol::ProcessPreloginResponse(const TBytes& payload) {
  const TTDS7PreloginReply reply = Tds7ReadPreloginReply(payload.data(), payload.size());
  if (reply.InstanceMismatch) {
    // Closed before the exception, as the server at the other end is not the requested instance.
    if (Transport()) Transport()->Close();
    throw Exception(u"Connection terminated due to INSTOPT: Server reported instance name mismatch for " +
                    login_.InstanceName);
  }
  encryptionAnswer_ = reply.Encryption;
}

TTDS7Login7 TTDS7Protocol::MakeLogin7(const TTDSLoginInfo& login) const {
  TTDS7Login7 l;
  l.TdsVersion = TdsVersion();
  l.PacketSize = uint32_t(PacketSize());
  l.ReadOnlyIntent = login.ReadOnlyIntent;
  l.HostName = login.WorkstationID.empty() ? EnvironmentText("COMPUTERNAME") : login.WorkstationID;
  l.UserName = login.UserName;
  l.Password = login.Password;
  l.AppName = login.AppName;
  // Host "db1" with instance "INST" is sent as "db1\INST"; without an instance the host stands
  // alone.
  l.ServerName = login.InstanceName.empty() ? login.HostName : login.HostName + u"\\" + login.InstanceName;
  l.ClientInterfaceName = clientInterfaceName_;
  l.Language = login.Language;
  l.Database = login.Database;
  l.NewPassword = newPassword_;
  return l;
}

void TTDS7Protocol::SendLogin(const TTDSLoginInfo& login) {
  const TTDS7Login7 record = MakeLogin7(login);
  // Checked ahead of the handshake, so an overlong field fails before TLS is set up.
  Tds7CheckLogin7(record);
  if (encryptionAnswer_ == eaLoginOnly || encryptionAnswer_ == eaOn) StartTls();
  // When encryption covers the login alone, TLS ends as this method is left, also by an exception.
  // The server's reply is then read in plain, so the guard must not outlive the sending of LOGIN7.
  const auto loginOnly = ScopeExit([this] {
    if (encryptionAnswer_ == eaLoginOnly) StopTls();
  });
  Tds7WriteLogin7(context_->BeginMessage(), record);
  context_->Send(TDS_LOGIN7);
}

namespace {
// Gives the transport's reads and writes the connection time-out for the life of the
// object (the TLS client sets no timer of its own), then puts the old ones back.
class TConnectTimeoutScope {
 public:
  explicit TConnectTimeoutScope(TKXVioTcp& transport)
      : transport_(transport), receive_(transport.ReceiveTimeout()), send_(transport.SendTimeout()) {
    transport.SetReceiveTimeout(transport.ConnectionTimeout());
    transport.SetSendTimeout(transport.ConnectionTimeout());
  }
  // Runs on exceptions too, so a failed handshake does not leave the connection time-out on later
  // reads.
  ~TConnectTimeoutScope() {
    transport_.SetReceiveTimeout(receive_);
    transport_.SetSendTimeout(send_);
  }
  TConnectTimeoutScope(const TConnectTimeoutScope&) = delete;
  TConnectTimeoutScope& operator=(const TConnectTimeoutScope&) = delete;

 private:
  TKXVioTcp& transport_;
  int receive_, send_;
};
}  // namespace

// Sets up the TLS client and runs the handshake. While it runs, tlsMode_ is still plain: outgoing
// records are collected and wrapped in PRELOGIN messages, and incoming ones are unwrapped by
// ExchangeTlsRecords. Any failure releases everything through StopTls.
void TTDS7Protocol::StartTls() {
  const TTds7TlsFactory& factory = Tds7TlsFactory();
  if (!factory.Assigned()) throw Exception(u"TLS client is not available");
  RTL_ASSERT(!tls_, kUnit);
  context_->Reader().StopBackground();
  const auto stop = ScopeFail([this] { StopTls(); });
  tlsOptions_ = factory.CreateOptions();
  tlsOptions_->SetProtocols(TQsSSLProtocols{spTls1, spTls11, spTls12});
  tlsOptions_->SetCompression(false);
  tlsOptions_->SetDisableEmptyFragment(true);
  // Both callbacks run during the handshake and use login_ and the encryption answer, which
  // Connect has set by then.
  tlsOptions_->SetShouldValidate([this](bool& validate) { ShouldValidateCertificate(validate); });
  tlsOptions_->SetCertificateValidation([this](const TTds7TlsCertificate& c, TTds7CertificateStatus& s) {
    ValidateServerCertificate(c, s);
  });
  // The connection time-out is in seconds and the TLS client takes milliseconds: 15 becomes 15000.
  tlsOptions_->SetTimeout(GetConnectTimeout() * 1000);
  tlsOptions_->SetCipherSuites(ProviderCipherSuites());
  // The options get plain pointers to these lists, so the lists are members and live as long as
  // the options.
  clientExtensions_ = factory.CreateExtensionList();
  serverExtensions_ = factory.CreateExtensionList();
  tlsOptions_->SetClientExtensions(clientExtensions_.get());
  tlsOptions_->SetServerExtensions(serverExtensions_.get());
  clientExtensions_->Add(teSignatureAlgorithms);
  clientExtensions_->Add(teRenegotiationInfo);
  clientExtensions_->Add(teExtendedMasterSecret);
  tls_ = factory.CreateConnection(*tlsOptions_);
  tls_->OnSend = [this](const uint8_t* bytes, int count) { WriteRaw(bytes, count); };
  tls_->OnReceive = [this](uint8_t* buffer, int offset, int count) {
    return ExchangeTlsRecords(buffer, offset, count);
  };
  tls_->OnClose = [this](TTds7TlsConnection*) { TlsClosed(); };
  tls_->OnPoll = [this](int milliseconds) { return PollTlsRecords(milliseconds); };
  // Leftovers of an earlier connection would otherwise be reported or sent as part of this one.
  transportFailure_ = nullptr;
  handshakeOut_.clear();
  TConnectTimeoutScope handshakeTimeout(RequireTransport());
  {
    // A failed handshake still sends what it has (its alert), as far as it can.
    const auto alert = ScopeFail([this] { SendHandshakeRecords(); });
    tls_->Connect();
  }
  // The client's last records may have no read after them to push them out, so they are sent here.
  // The mode changes after that, because from then on records travel without the PRELOGIN
  // wrapping.
  SendHandshakeRecords();
  tlsMode_ = tmTls;
}

void TTDS7Protocol::StopTls() {
  // The mode goes back first, so later reads and writes no longer reach tls_. The client is
  // released before the options it uses, and those before the extension lists they point to.
  tlsMode_ = tmPlain;
  tls_.reset();
  tlsOptions_.reset();
  clientExtensions_.reset();
  serverExtensions_.reset();
}

void TTDS7Protocol::WriteRaw(const uint8_t* bytes, int count) {
  if (tlsMode_ == tmPlain) {
    // Handshake records: kept, and sent as one PRELOGIN message before the next read. The
    // TLS client calls this under its output lock, and a message is written under the send
    // lock, which is taken before that output lock when a message goes through TLS.
    handshakeOut_.insert(handshakeOut_.end(), bytes, bytes + count);
    return;
  }
  if (!Transport()) OnError(-1, u"Socket error on writing", nullptr);
  // Calls the base version by name; the virtual one would encrypt the record again and recurse.
  if (TTDSProtocol::WriteTransport(bytes, 0, count) < count) {
    OnError(Transport()->LastErrorCode(), Transport()->LastErrorMessage(), nullptr);
    RaiseTransportError();  // a short write never passes for sent
  }
}

// Supplies the TLS client with encrypted bytes. After the handshake they come straight from the
// transport; during it they are the payload of PRELOGIN messages.
int TTDS7Protocol::ExchangeTlsRecords(uint8_t* buffer, int offset, int count) {
  if (tlsMode_ == tmTls) {
    try {
      const int n = TTDSProtocol::ReadTransport(buffer, offset, count);
      // Closed or reset, also in the middle of a record: said as a plain connection says
      // it. The stream counts as lost once the reader meets it (ReadTransport), after the
      // plaintext before it: the TLS client's helper may receive it ahead.
      if (n < 1) throw TransportFailure();
      return n;
    } catch (const SocketException&) {
      // Kept because the TLS client may turn it into an error of its own; ReadTransport then
      // rethrows this one.
      transportFailure_ = std::current_exception();
      throw;
    }
  }
  // Sent before waiting, or both ends would wait for each other.
  SendHandshakeRecords();
  // A new message is received once the last one is used up. If 1200 bytes arrived and the client
  // asks for 5, it gets 5 and the other 1195 serve its next calls.
  if (context_->Unread() == 0) context_->ReceiveWhole();
  const int n = int(std::min<int64_t>(count, context_->Unread()));
  context_->Reader().ReadBuffer(buffer + offset, n);
  return n;
}

void TTDS7Protocol::SendHandshakeRecords() {
  if (handshakeOut_.empty()) return;
  // The buffer is emptied before sending, so when the send fails, the cleanup in StartTls does not
  // send the same records twice.
  const TBytes records = std::exchange(handshakeOut_, TBytes());
  context_->BeginMessage().WriteBytes(records.data(), int64_t(records.size()));
  context_->Send(TDS_PRELOGIN);
}

bool TTDS7Protocol::PollTlsRecords(int milliseconds) {
  // Bytes already taken from the socket would not make it ready again, so they are looked at
  // first.
  if (HasReceivedAhead()) return true;
  TKXVioTcp* transport = Transport();
  return transport && transport->WaitForData(milliseconds);
}

void TTDS7Protocol::TlsClosed() {
  if (Transport()) Transport()->Close();
  throw Exception(u"Connection terminated due to SSL error");
}

void TTDS7Protocol::ShouldValidateCertificate(bool& validate) const {
  // The certificate is checked when the whole connection is encrypted and the user has not chosen
  // to trust the server; encryption for the login alone skips the check.
  validate = !login_.TrustServerCertificate && encryptionAnswer_ != eaLoginOnly;
}

void TTDS7Protocol::ValidateServerCertificate(const TTds7TlsCertificate& certificate,
                                              TTds7CertificateStatus& status) const {
  // Adds a name mismatch to the status and leaves its other findings untouched.
  if (!Tds7CertificateMatchesHost(certificate, login_.HostName)) status.InvalidSubjectName = true;
}

// Hands out a free session or opens another. The multiplexer is created on first use and reads and
// writes through this object's virtual transport methods, so its frames pass through TLS when that
// is on.
TTDS7SmpSessionSlot& TTDS7Protocol::AcquireSmpSession() {
  if (!smp_) {
    auto smp = std::make_unique<TSmpMultiplexer>(
        [this](const uint8_t* b, int offset, int count) { return WriteTransport(b, offset, count); },
        [this](uint8_t* b, int offset, int count) { return ReadTransport(b, offset, count); });
    smp->SetPacketSize(PacketSize());
    // The plain pointer has to be taken before ownership moves to the base class.
    smp_ = smp.get();
    SetSmpMultiplexer(std::move(smp));
  }
  for (auto& slot : slots_)
    if (slot->Free) return *slot;
  slots_.push_back(std::make_shared<TTDS7SmpSessionSlot>(*this, smp_->OpenSession()));
  return *slots_.back();
}

void TTDS7Protocol::ReleaseSmpSession(TTDS7SmpSessionSlot& slot) noexcept {
  TTDSProtocolGuard guard(this);
  const auto it = std::find_if(slots_.begin(), slots_.end(), [&slot](const auto& s) { return s.get() == &slot; });
  // The slot may be gone already, as Disconnect clears the list.
  if (it == slots_.end()) return;
  // Copied first: erasing may destroy the slot that the reference names.
  const int32_t sid = slot.SessionId;
  slots_.erase(it);
  try {
    if (smp_) smp_->CloseSession(sid);
  } catch (...) {
    // A connection that cannot take the FIN any more drops all its sessions anyway.
  }
}

// Lets the token loop run through the whole response; ProcessLoginAck sets loggedIn_ on the way. A
// response that ends without that token is a failed login even if no error was reported.
void TTDS7Protocol::ReadLoginResponse() {
  context_->Reader().StopBackground();  // drops what PRELOGIN and TLS left
  context_->FinishResponse();
  if (!loggedIn_) throw Exception(u"Login failed: no LOGINACK in the server's response");
  SetLoginComplete(true);
}

void TTDS7Protocol::ProcessLoginAck(TTDSPacketReader& reader) {
  reader.ReadByte();  // interface
  // The version is sent high byte first: 74 00 00 04 is read as 0x04000074 and swapped to
  // 0x74000004.
  uint32_t version = SwapUInt32(reader.ReadUInt32());
  if (version == kLoginAckVersion70) version = TDS7Version70;
  if (version == kLoginAckVersion71) version = TDS7Version71;
  static constexpr uint32_t known[] = {TDS7Version70,  TDS7Version71,  TDS7Version72,
                                       TDS7Version73A, TDS7Version73B, TDS7Version74};
  // An unlisted version is refused before it is stored, as later decoding depends on the version.
  if (std::find(std::begin(known), std::end(known), version) == std::end(known))
    TDSProtocolFail(u"Unknown server protocol version %X", {version});
  SetTdsVersion(version);
  loggedIn_ = true;
  const String program = reader.ReadBVarChar(false);
  const int major = reader.ReadByte();
  const int minor = reader.ReadByte();
  // The build number comes in two bytes, high one first: 16 and 0 make 16 * 256 + 0 = 4096.
  const int buildHigh = reader.ReadByte();
  const int buildLow = reader.ReadByte();
  if (OnServerVersion)
    OnServerVersion({Variant(program), Variant(Format(u"%d.%d.%d", {major, minor, buildHigh * 256 + buildLow})),
                     Variant(major), Variant(minor)});
}

namespace {
// A transaction descriptor: a length byte, then 0 or 8 bytes.
uint64_t ReadDescriptor(TTDSPacketReader& reader) {
  const uint8_t length = reader.ReadByte();
  if (length == 0) return 0;
  if (length != 8) TDSProtocolFail(u"Broken packet, transaction descriptor of %d bytes", {int(length)});
  return reader.ReadUInt64();
}
}  // namespace

void TTDS7Protocol::ProcessEnvChange(TTDSPacketReader& reader) {
  const uint8_t type = reader.ReadByte();
  // Reads the new and the old text even when no handler is set, so the reader moves past both, and
  // returns the new one.
  const auto texts = [&reader](const TTDSValuesEvent& event) {
    const String now = reader.ReadBVarChar(false);
    const String before = reader.ReadBVarChar(false);
    if (event) event({Variant(now), Variant(before)});
    return now;
  };
  switch (type) {
    case 1:
      texts(OnDatabaseChange);
      return;
    case 2:
      texts(OnLanguageChange);
      return;
    case 3:
      texts(OnCharsetChange);
      return;
    case 4: {
      // The size arrives as decimal text. Text that is not a number counts as 0 and leaves the
      // packet size alone, though the event still reports it.
      const int size = StrToIntDef(texts(nullptr), 0);
      if (size > 0) {
        SetPacketSize(size);
        // The multiplexer has a packet size of its own, which must follow the connection's.
        if (smp_) smp_->SetPacketSize(size);
      }
      if (OnPacketSizeChange) OnPacketSizeChange({Variant(size)});
      return;
    }
    case 7: {
      const TBytes now = reader.ReadBVarByte();
      const TBytes before = reader.ReadBVarByte();
      if (now.size() < 4) TDSProtocolFail(u"Broken packet, collation of %d bytes", {int(now.size())});
      // Joins the low 20 bits of the collation: bytes 09 04 D0 give 0x0409, the upper half of the
      // third byte being masked off.
      const uint32_t lcid = uint32_t(now[0] | now[1] << 8 | (now[2] & 0x0F) << 16);
      // Keeps the locale and puts fixed flags and a zero last part in place of what the server
      // sent.
      serverCollation_ = TTDSCollation{uint16_t(lcid), uint16_t(lcid >> 16 | 0xD0), 0};
      SetCodePage(Tds7LcidCodePage(lcid & 0xFFFF));
      if (OnCollationChange) OnCollationChange({BytesToVariant(now), BytesToVariant(before)});
      return;
    }
    case 8:
    case 11:
      // The new descriptor is stored; the old value behind it is left for the token end to skip.
      transactionDescriptor_ = ReadDescriptor(reader);
      return;
    case 9:
    case 10:
    case 12:
    case 17:
      // Zero means no open transaction; the values of these types are not read here.
      transactionDescriptor_ = 0;
      return;
    default:
      return;  // the token end skips the values
  }
}
