// The TDS 7 connection object: everything between opening the socket and the first
// command. The PRELOGIN exchange, the encryption decision, the TLS handshake carried
// inside PRELOGIN packets, the switch of the socket to TLS records, LOGIN7 (with
// login-only encryption dropped right after it) and the SMP session slots that
// command contexts send on when MARS is on.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "rtl/RtlString.h"
#include "sqlserver/Tds7TlsClient.h"
#include "sqlserver/Tds7Values.h"
#include "tds/TdsCommandContext.h"
#include "tds/TdsNet.h"
#include "tds/TdsProtocol.h"

class TSmpMultiplexer;

// PRELOGIN option tokens.
enum : uint8_t {
  TDS7_PL_VERSION = 0,
  TDS7_PL_ENCRYPTION = 1,
  TDS7_PL_INSTOPT = 2,
  TDS7_PL_THREADID = 3,
  TDS7_PL_MARS = 4,
  TDS7_PL_TRACEID = 5,
  TDS7_PL_TERMINATOR = 0xFF,
};

// TDS 7 tokens beyond the engine's.
enum : uint8_t {
  TDS7_TOKEN_ALTMETADATA = 0x88,
  TDS7_TOKEN_TABNAME = 0xA4,
  TDS7_TOKEN_COLINFO = 0xA5,
  TDS7_TOKEN_ORDER = 0xA9,
  TDS7_TOKEN_RETURNVALUE = 0xAC,
  TDS7_TOKEN_LOGINACK = 0xAD,
  TDS7_TOKEN_ALTROW = 0xD3,
  TDS7_TOKEN_SSPI = 0xED,
};

// The server's PRELOGIN ENCRYPTION answer as the client classifies it.
enum TTDS7EncryptionAnswer : uint8_t { eaLoginOnly = 0, eaOn = 1, eaNone = 2 };

// 0: plain TDS packets on the socket (TLS records inside PRELOGIN packets while a
// handshake runs); 1: every byte on the socket passes through the TLS connection.
enum TTDS7TlsMode : uint8_t { tmPlain = 0, tmTls = 1 };

// Longest text of a LOGIN7 field, in UTF-16 code units.
inline constexpr int TDS7MaxLoginField = 128;
inline constexpr int TDS7Login7FixedSize = 94;
inline constexpr uint32_t TDS7ClientProgVer = 0x0683F2F8;

// --- PRELOGIN ---

// Appends the PRELOGIN payload (option table and data) to the writer. The MARS option
// and the 7.2 client version are sent from TDS 7.2 on. The instance name goes in the
// default ANSI code page, its length being the byte count of that form plus its 0.
void Tds7WritePrelogin(TTDSPacketWriter& writer, uint32_t tdsVersion, bool encrypt, const String& instance,
                       bool mars);

// What the client acts on in a PRELOGIN reply.
struct TTDS7PreloginReply {
  TTDS7EncryptionAnswer Encryption = eaNone;  // eaNone without an ENCRYPTION option
  bool InstanceMismatch = false;              // INSTOPT answered 1
};

// Reads the option table of a reply payload. Every option's data must lie inside the
// payload, and every table entry must be complete: else "Invalid PRELOGIN response".
// A token above TRACEID ends the scan; options of length 0 are passed over; an
// ENCRYPTION byte other than 0 to 3 leaves the answer as it was.
TTDS7PreloginReply Tds7ReadPreloginReply(const uint8_t* payload, size_t size);

// --- LOGIN7 ---

struct TTDS7Login7 {
  uint32_t TdsVersion = TDS7Version74;
  uint32_t PacketSize = 4096;
  bool ReadOnlyIntent = false;
  String HostName;
  String UserName;
  String Password;
  String AppName;
  String ServerName;
  String ClientInterfaceName;
  String Language;
  String Database;
  String NewPassword;  // sent from TDS 7.2 on, with fChangePassword
};

// Raises "<Field> %s length exceeds maxlength 128" for a text field longer than 128
// code units; the two passwords are named without their values.
void Tds7CheckLogin7(const TTDS7Login7& login);
// Appends the LOGIN7 record (fixed part, then the texts in field order) to the writer.
void Tds7WriteLogin7(TTDSPacketWriter& writer, const TTDS7Login7& login);
// The LOGIN7 password rule: each byte of the UTF-16LE text has its halves swapped,
// then is XOR-ed with 0xA5.
TBytes Tds7ObfuscatePassword(const String& password);

// --- host names in certificates ---

// Whether a certificate name stands for the host: equal ignoring case, or a "*" as
// the whole leftmost label of a name of three labels or more standing for exactly
// one label of the host; never a wildcard for an IP address (MatchHostName).
bool Tds7HostNameMatches(const String& host, const String& name);
// Whether one of the certificate's DNS names (or, without them, a common name) stands
// for the host; an IPv4 or IPv6 address literal matches only an IP address entry of the
// same octets, never a DNS name or the common name.
bool Tds7CertificateMatchesHost(const TTds7TlsCertificate& certificate, const String& host);

// --- the client's locale ---

// The locale id of the client collation for a POSIX locale name (LC_ADDRESS): 1033
// when empty or unknown; the default sub-language 0x0400 when it has none.
uint32_t Tds7ClientLcid(const String& localeName);
// The client locale id, taken from LC_ADDRESS at module start; the module start also
// sets the default ANSI code page to the code page of this locale (1252 without one).
uint32_t Tds7ClientLocaleId();

// --- the connection object ---

class TTDS7Protocol;

// One SMP session opened on the connection; free while no response is outstanding.
// The protocol object owns its slots (a disconnect drops them): a context keeps a weak
// reference, which expires with them.
class TTDS7SmpSessionSlot : public std::enable_shared_from_this<TTDS7SmpSessionSlot> {
 public:
  TTDS7SmpSessionSlot(TTDS7Protocol& owner, int32_t sessionId) : Owner(owner), SessionId(sessionId) {}
  TTDS7Protocol& Owner;
  int32_t SessionId;
  bool Free = true;
};

// The TDS 7 token handling of a command: column metadata and rows through the value
// codec, table names, column information, ORDER, returned values and status, DONE
// tokens, and the connection-level LOGINACK and ENVCHANGE handed to the protocol. The
// requests themselves (ExecuteBatch, ExecuteProcByName, ExecutePreparedRpc) are the
// requests' context's, which derives from this one.
class TTDS7CommandContext : public TTDSCommandContext {
 public:
  explicit TTDS7CommandContext(TTDS7Protocol* protocol, std::unique_ptr<TTDSPacketWriter> writer = nullptr);

  // The protocol the context is bound to (a TTDS7Protocol); binding forgets the session slot.
  void SetProtocol(TTDSProtocol* protocol) override;
  TTDS7Protocol& Protocol7() const;
  // The codec values are read with; its TDS version, server collation and auto-translate
  // follow the protocol and the context at every token.
  TTDS7ValueCodec& Codec() { return codec_; }
  const TTDS7ValueCodec& Codec() const { return codec_; }

  // --- the token loop ---
  // Tokens 0x21 and below raise "Token %.2X below minimal"; ALTMETADATA, ALTROW, 0x22,
  // 0xA6-0xA8 and 0xE2 "Token %.2X Not implemented yet"; any other unknown one
  // "Unknown Token %.2X".
  void ProcessToken(bool& done) override;
  // A counting DONE of a SELECT.
  bool IsSelectCountDone(uint16_t status, uint16_t currentCommand) override {
    return currentCommand == 0xC1 && (status & TDS_DONE_COUNT);
  }

  // --- values through the codec ---
  const Encoding& GetCollationEncoding(const TTDSCollation& c) override { return TTDS7ValueCodec::CollationEncoding(c); }
  const Encoding& GetTextEncoding(const TTDSCollation& c) override { return TTDS7ValueCodec::CollationEncoding(c); }
  const Encoding& GetClientEncoding() override { return Encoding::Default(); }
  void ReadValueData(TTDSColumnInfo& column, TTDSValue& value, bool skip) override {
    codec_.ReadValueData(Reader(), column, value, skip);
  }
  bool ReadsValuesInPlace() const override { return true; }
  // Delivers a returned value to the parameter item of entry: every TDS 7 type; long
  // values go into the item's blob when it has one.
  void ValueToVariant(const TTDSSetParamNullEvent& setNull, const TTDSSetParamValueEvent& setValue,
                      const TTDSGetParamObjectEvent& getObject, const TTDSParamRef& entry,
                      const TTDSColumnInfo& column, const TTDSValue& value);
  TDateTime DecodeDateTime(uint8_t type, int scale, const uint8_t* data, int size) override {
    return TTDS7ValueCodec::DecodeDateTime(type, scale, data, size);
  }
  void DecodeTimeStamp(uint8_t type, int scale, int size, const uint8_t* data, TSQLTimeStamp& stamp) override {
    TTDS7ValueCodec::DecodeTimeStamp(type, scale, size, data, stamp);
  }
  Variant DecodeSqlVariant(const TTDSValue& value) override { return codec_.DecodeSqlVariant(value); }
  TSQLParserClass ParserClass() const override;

  // --- the readers ---
  void ReadColMetadata();
  // User type, flags, type byte and type information of a column or returned value.
  void ReadColumnHeader(TTDSColumnInfo& column, int ordinal);
  void ReadTableNames(int length);
  void ReadColumnInfo(int64_t end);
  void ReadOrder(int length);
  // An output parameter, the statement handle, or a value nobody asked for (read and
  // dropped). The value is always consumed before a mismatch raises.
  void ReadReturnValue(int ordinal);
  void ReadDoneToken(bool& done);

  // --- what the requests set ---
  // The server's handle of a prepared statement; -1 for none.
  int32_t StatementHandle() const { return statementHandle_; }
  void SetStatementHandle(int32_t v) { statementHandle_ = v; }
  // RPC parameter ordinal minus parameter-reference index of the request being read.
  int32_t OrdinalOffset() const { return ordinalOffset_; }
  void SetOrdinalOffset(int32_t v) { ordinalOffset_ = v, returnStatusCounted_ = false; }
  // An unnamed RETURNVALUE at ordinal 0 carries the statement handle.
  bool ExpectHandle() const { return expectHandle_; }
  void SetExpectHandle(bool v) { expectHandle_ = v; }
  // The SMP session the context sends on when MARS is on; nullptr until the first
  // request and once its connection has dropped it.
  TTDS7SmpSessionSlot* SessionSlot() const { return sessionSlot_.lock().get(); }
  void SetSessionSlot(TTDS7SmpSessionSlot* slot) {
    sessionSlot_ = slot ? slot->weak_from_this() : std::weak_ptr<TTDS7SmpSessionSlot>();
  }

 protected:
  // Bytes of the message received and not yet read.
  int64_t Unread();

 private:
  void SyncCodec();
  // A token with a 16-bit length (the readers stay inside it), or one of that class this
  // client does not read.
  void ReadLengthToken(uint8_t token);
  // RETURNVALUE: from TDS 7.2 on without a length.
  void ReadReturnValueToken();
  void ReadReturnStatus();
  // The reference index of an output value, or raises.
  int OutputRef(int index);

  TTDS7ValueCodec codec_;
  std::weak_ptr<TTDS7SmpSessionSlot> sessionSlot_;
  int32_t statementHandle_ = -1;
  int32_t ordinalOffset_ = 0;
  bool expectHandle_ = false;
  bool returnStatusCounted_ = false;
};

// The protocol's own command context: PRELOGIN, the TLS records of the handshake,
// LOGIN7 and the login response, whose tokens (LOGINACK, ENVCHANGE, INFO, ERROR,
// DONE) the TDS 7 token handling reads.
class TTDS7LoginContext : public TTDS7CommandContext {
 public:
  explicit TTDS7LoginContext(TTDS7Protocol& protocol);

  // Clears the writer and reserves the packet header.
  TTDSPacketWriter& BeginMessage();
  // Sends the writer's contents as one message of the type, status 0.
  void Send(uint8_t packetType);
  // Receives the next whole message into the (cleared) reader; a message above 1 MB
  // raises "Login response is too long".
  void ReceiveWhole();
  // As ReceiveWhole; the payload, read.
  TBytes ReceiveResponse();
  using TTDS7CommandContext::Unread;

  // The context sends no requests: these raise.
  void ExecuteBatch(bool) override { NoRequests(); }
  void ExecuteProcByName(const String&) override { NoRequests(); }
  void ExecutePreparedRpc(int, int32_t&) override { NoRequests(); }

 private:
  [[noreturn]] static void NoRequests();
};

class TTDS7Protocol : public TTDSProtocol {
 public:
  TTDS7Protocol();
  ~TTDS7Protocol() override;

  // Through the TLS connection while the TLS mode is 1. A failure of the transport
  // under it (closed, reset, timed out) raises as on a plain connection; any other
  // failure of the TLS connection reaches the error callback (-1, "Socket error on
  // reading") and the read returns 0.
  int ReadTransport(uint8_t* buffer, int offset, int count) override;
  int WriteTransport(const uint8_t* buffer, int offset, int count) override;
  // Closes the SMP sessions and forgets the slots, stops TLS, then disconnects.
  void Disconnect() override;
  // Opens the socket, exchanges PRELOGIN (from TDS 7.1 on), decides on encryption,
  // runs the TLS handshake when needed, sends LOGIN7 and reads the login response.
  void Connect(const TTDSLoginInfo& login, bool encrypt, TTDSErrorEvent onError, TTDSErrorsEvent onErrors,
               TTDSInfoEvent onInfo) override;
  bool SupportsAttention() override { return true; }

  void SendPrelogin(bool encrypt);
  // Reads the reply that the login channel's reader holds; an instance mismatch closes
  // the transport and raises.
  void ProcessPreloginResponse(const TBytes& payload);
  // Length checks, TLS start (answer on or login-only), LOGIN7, login-only TLS stop.
  void SendLogin(const TTDSLoginInfo& login);
  // The LOGIN7 fields of a login record and this connection.
  TTDS7Login7 MakeLogin7(const TTDSLoginInfo& login) const;
  void StartTls();
  void StopTls();

  // A free session slot, or a new SMP session (the multiplexer made on first use).
  TTDS7SmpSessionSlot& AcquireSmpSession();
  // A session slot its user no longer needs: dropped, and its SMP session closed (FIN)
  // while the connection allows it.
  void ReleaseSmpSession(TTDS7SmpSessionSlot& slot) noexcept;

  TTDS7LoginContext& LoginContext() { return *context_; }
  TTDS7TlsMode TlsMode() const { return tlsMode_; }
  // Records received and opened ahead on a helper thread while responses are decoded
  // (full encryption without MARS; from the next login on). New protocol objects take
  // the process's default, which is on.
  bool TlsReadAhead() const { return tlsReadAhead_; }
  // Whether the connection's TLS client opens records ahead now.
  bool TlsReadsAhead() const { return tls_ && tls_->ReadAhead(); }
  void SetTlsReadAhead(bool value) { tlsReadAhead_ = value; }
  static bool DefaultTlsReadAhead();
  static void SetDefaultTlsReadAhead(bool value);
  TTDS7EncryptionAnswer EncryptionAnswer() const { return encryptionAnswer_; }
  const String& NewPassword() const { return newPassword_; }
  void SetNewPassword(const String& value) { newPassword_ = value; }
  // The client interface name LOGIN7 carries ("ODBC" unless the connector sets another).
  const String& ClientInterfaceName() const { return clientInterfaceName_; }
  void SetClientInterfaceName(const String& value) { clientInterfaceName_ = value; }
  bool LoggedIn() const { return loggedIn_; }
  // LCID of the last ENVCHANGE collation, flags 0xD0, sort id 0; zero until then.
  const TTDSCollation& ServerCollation() const { return serverCollation_; }
  // Descriptor of the open server transaction; 0 for none.
  uint64_t TransactionDescriptor() const override { return transactionDescriptor_; }

  // LOGINACK: the negotiated version (0x07000000 is 7.0, 0x07010000 7.1; another
  // unknown word raises "Unknown server protocol version %X"), the logged-in flag, the
  // server version to OnServerVersion.
  void ProcessLoginAck(TTDSPacketReader& reader);
  // ENVCHANGE: database, language, character set, packet size, collation (server
  // collation and code page) and transaction descriptors.
  void ProcessEnvChange(TTDSPacketReader& reader);

 protected:
  // Reads the response to LOGIN7 to its end through the login context; server errors
  // go to OnErrors. A response without LOGINACK fails with "Login failed: no LOGINACK
  // in the server's response".
  virtual void ReadLoginResponse();

 private:
  // The TLS connection's callbacks.
  void WriteRaw(const uint8_t* bytes, int count);
  int ExchangeTlsRecords(uint8_t* buffer, int offset, int count);
  bool PollTlsRecords(int milliseconds);
  // The handshake records kept by WriteRaw, as one PRELOGIN message.
  void SendHandshakeRecords();
  [[noreturn]] void TlsClosed();
  void ShouldValidateCertificate(bool& validate) const;
  void ValidateServerCertificate(const TTds7TlsCertificate& certificate, TTds7CertificateStatus& status) const;

  TTDS7TlsMode tlsMode_ = tmPlain;
  // A failure of the transport under TLS records (a time-out, a close), kept for
  // ReadTransport to raise as it was when the TLS client reports it as one of its own.
  // Set by the thread that receives the records (the TLS client's helper when it reads
  // ahead) before the TLS client reports the failure; cleared when TLS starts.
  std::exception_ptr transportFailure_;
  bool tlsReadAhead_ = DefaultTlsReadAhead();
  TBytes handshakeOut_;  // handshake records not sent yet
  // Destroyed in reverse order: the connection before the options and the lists.
  std::unique_ptr<TTds7TlsExtensionList> clientExtensions_;
  std::unique_ptr<TTds7TlsExtensionList> serverExtensions_;
  std::unique_ptr<TTds7TlsOptions> tlsOptions_;
  std::unique_ptr<TTds7TlsConnection> tls_;
  std::vector<std::shared_ptr<TTDS7SmpSessionSlot>> slots_;
  std::unique_ptr<TTDS7LoginContext> context_;
  TSmpMultiplexer* smp_ = nullptr;  // owned by the base
  TTDS7EncryptionAnswer encryptionAnswer_ = eaNone;
  String newPassword_;
  String clientInterfaceName_ = u"ODBC";
  TTDSCollation serverCollation_;
  uint64_t transactionDescriptor_ = 0;
  bool loggedIn_ = false;
};
