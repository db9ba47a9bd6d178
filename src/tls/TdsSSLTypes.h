// Hello extensions of the TLS client: one class per extension kind, each
// encoding its body as the client sends it and decoding what a peer sends,
// the ordered owning list that makes and reads an extensions block, and the
// finite-field Diffie-Hellman groups of RFC 7919.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <exception>
#include <mutex>
#include <memory>
#include <string_view>
#include <vector>

#include "base/KXAsyncResult.h"
#include "base/KXBigInteger.h"
#include "rtl/RtlString.h"
#include "security/TdsAlgorithms.h"
#include "security/TdsCipherSuites.h"

// ---------------------------------------------------------------------------
// Finite-field groups

enum TQsFFDHEGroup : uint8_t { ffdhe2048, ffdhe3072, ffdhe4096, ffdhe6144, ffdhe8192 };
inline constexpr int kFFDHEGroupBase = 26;  // group number of ffdhe2048

// The prime of a group (generator 2); a value outside the five breaks an invariant.
const TBigInteger& FFDHEPrime(TQsFFDHEGroup group);
const TBigInteger& FFDHEGenerator();

// ---------------------------------------------------------------------------
// Ephemeral EC keys of key_share, supplied by the key module.

// An own key pair on a curve.
class IQsKeyShareKeyPair {
 public:
  virtual ~IQsKeyShareKeyPair() = default;
  // The curve encoding of the public point (0x04 X Y, or 32 bytes for X25519).
  virtual TBytes PublicShare() const = 0;
};

// A peer's point, decoded by the curve of an own key pair.
class IQsKeySharePeerPoint {
 public:
  virtual ~IQsKeySharePeerPoint() = default;
};

class IQsKeyShareCurves {
 public:
  virtual ~IQsKeyShareCurves() = default;
  virtual std::unique_ptr<IQsKeyShareKeyPair> GenerateKeyPair(TQsECName curve) = 0;
  // Decoding failures are the curve's own.
  virtual std::unique_ptr<IQsKeySharePeerPoint> DecodePoint(const IQsKeyShareKeyPair& key, const uint8_t* data,
                                                            size_t count) = 0;
};

// The process's provider; key_share entries on curves raise "Internal Error"
// while none is set.
IQsKeyShareCurves* KeyShareCurves();
void SetKeyShareCurves(IQsKeyShareCurves* curves);

// ---------------------------------------------------------------------------
// Extensions

// Whether a host is an IPv4 or IPv6 address literal rather than a DNS name.
bool IsIPAddress(const String& host);

enum TQsTLSExtensionKind : uint8_t {
  ekUnknown, ekServerName, ekMaxFragmentLength, ekExtendedMasterSecret, ekSessionTicket,
  ekSignatureAlgorithms, ekStatusRequest, ekSignedCertificateTimestamp, ekALPN, ekChannelId,
  ekSupportedGroups, ekECPointFormats, ekRenegotiationInfo, ekEarlyData, ekSupportedVersions,
  ekCookie, ekSignatureAlgorithmsCert, ekKeyShare, ekPostHandshakeAuth,
};
inline constexpr size_t kExtensionKindCount = 19;
extern const std::array<uint16_t, kExtensionKindCount> ExtensionTypeCodes;

class TQsTLSExtension;
// A class reference of the extensions: the name and a maker of an empty object.
struct TQsTLSExtensionClass {
  std::u16string_view Name;
  std::unique_ptr<TQsTLSExtension> (*Create)();
};
// The class of every kind, in kind order.
extern const std::array<TQsTLSExtensionClass, kExtensionKindCount> ExtensionClasses;

class TQsTLSExtension {
 public:
  virtual ~TQsTLSExtension() = default;
  virtual uint16_t GetType() const { return ExtensionTypeCodes[GetKind()]; }
  virtual TQsTLSExtensionKind GetKind() const = 0;
  // The body, without the 4-byte extension header.
  virtual TBytes Encode() = 0;
  // Whether an encoded list leaves the extension out although it is in the list.
  virtual bool Omitted() const { return false; }
  // Replaces the content with what Count bytes at Offset say.
  virtual void Decode(const TBytes& bytes, int32_t offset, int32_t count) = 0;
  String ClassName() const { return String(ExtensionClasses[GetKind()].Name); }
  // A new empty object of the same class.
  std::unique_ptr<TQsTLSExtension> Create() const { return ExtensionClasses[GetKind()].Create(); }
  // Copies the content into an extension of the same class; any other target
  // raises seAssignError.
  virtual void AssignTo(TQsTLSExtension& target) const;
  void Assign(const TQsTLSExtension& source) { source.AssignTo(*this); }
  // Type, body length (both 2 bytes big-endian) and body.
  TBytes ToBytes();

 protected:
  [[noreturn]] void RaiseAssignError(const TQsTLSExtension& target) const;
};

// Kind, maker and same-class copy of a concrete extension.
template <class Derived, TQsTLSExtensionKind Kind, class Base = TQsTLSExtension>
class TQsTLSExtensionOf : public Base {
 public:
  TQsTLSExtensionKind GetKind() const override { return Kind; }
  void AssignTo(TQsTLSExtension& target) const override {
    if (auto* same = dynamic_cast<Derived*>(&target))
      static_cast<Derived&>(*same).CopyFrom(static_cast<const Derived&>(*this));
    else
      this->RaiseAssignError(target);
  }
};

// Extensions without content: an empty body; Strict ones refuse a non-empty one.
template <class Derived, TQsTLSExtensionKind Kind, bool Strict>
class TQsTLSEmptyExtension : public TQsTLSExtensionOf<Derived, Kind> {
 public:
  TBytes Encode() override { return {}; }
  void Decode(const TBytes& bytes, int32_t offset, int32_t count) override;
  void CopyFrom(const Derived&) {}
};

class TQsTLSUnknownExtension : public TQsTLSExtensionOf<TQsTLSUnknownExtension, ekUnknown> {
 public:
  uint16_t GetType() const override { return type_; }
  void SetType(uint16_t type) { type_ = type; }
  const TBytes& Body() const { return body_; }
  void SetBody(const TBytes& body) { body_ = body; }
  TBytes Encode() override { return body_; }
  void Decode(const TBytes& bytes, int32_t offset, int32_t count) override;
  void CopyFrom(const TQsTLSUnknownExtension& other) { *this = other; }

 private:
  uint16_t type_ = 65535;
  TBytes body_;
};

// server_name and application_layer_protocol_negotiation: a list of names.
// Address literals are never sent as server names (RFC 6066 3): Encode skips
// them, and a list of nothing but addresses is left out of the hello; they
// still name the host the certificate is checked against.
class TQsTLSServerNameExtension : public TQsTLSExtensionOf<TQsTLSServerNameExtension, ekServerName> {
 public:
  std::vector<String>& HostNames() { return names_; }
  TBytes Encode() override;
  bool Omitted() const override;
  void Decode(const TBytes& bytes, int32_t offset, int32_t count) override;
  void CopyFrom(const TQsTLSServerNameExtension& other) { names_ = other.names_; }

 private:
  std::vector<String> names_;
};

class TQsTLSALPNExtension : public TQsTLSExtensionOf<TQsTLSALPNExtension, ekALPN> {
 public:
  std::vector<String>& Protocols() { return names_; }
  // A name of more than 255 bytes raises seInvalidInputArgs.
  TBytes Encode() override;
  // Keeps only the first name: the server's selection.
  void Decode(const TBytes& bytes, int32_t offset, int32_t count) override;
  void CopyFrom(const TQsTLSALPNExtension& other) { names_ = other.names_; }

 private:
  std::vector<String> names_;
};

class TQsTLSMaxFragmentLengthExtension
    : public TQsTLSExtensionOf<TQsTLSMaxFragmentLengthExtension, ekMaxFragmentLength> {
 public:
  // 0 = 2^9 ... 3 = 2^12 bytes.
  uint8_t MaxFragmentLength() const { return value_; }
  void SetMaxFragmentLength(uint8_t value) { value_ = value; }
  TBytes Encode() override;
  void Decode(const TBytes& bytes, int32_t offset, int32_t count) override;
  void CopyFrom(const TQsTLSMaxFragmentLengthExtension& other) { value_ = other.value_; }

 private:
  uint8_t value_ = 0;
};

class TQsTLSExtendedMasterSecretExtension
    : public TQsTLSEmptyExtension<TQsTLSExtendedMasterSecretExtension, ekExtendedMasterSecret, true> {};
class TQsTLSStatusRequestExtension
    : public TQsTLSEmptyExtension<TQsTLSStatusRequestExtension, ekStatusRequest, false> {
 public:
  // OCSP, no responder ids, no request extensions.
  TBytes Encode() override { return {1, 0, 0, 0, 0}; }
};
class TQsTLSSignedCertificateTimestampExtension
    : public TQsTLSEmptyExtension<TQsTLSSignedCertificateTimestampExtension, ekSignedCertificateTimestamp, false> {};
class TQsTLSChannelIdExtension : public TQsTLSEmptyExtension<TQsTLSChannelIdExtension, ekChannelId, false> {};
class TQsTLSPostHandshakeAuthExtension
    : public TQsTLSEmptyExtension<TQsTLSPostHandshakeAuthExtension, ekPostHandshakeAuth, true> {};

// session_ticket and cookie: bytes.
class TQsTLSSessionTicketExtension : public TQsTLSExtensionOf<TQsTLSSessionTicketExtension, ekSessionTicket> {
 public:
  const TBytes& Ticket() const { return ticket_; }
  void SetTicket(const TBytes& ticket) { ticket_ = ticket; }
  TBytes Encode() override { return ticket_; }
  void Decode(const TBytes& bytes, int32_t offset, int32_t count) override;
  void CopyFrom(const TQsTLSSessionTicketExtension& other) { ticket_ = other.ticket_; }

 private:
  TBytes ticket_;
};

class TQsTLSCookieExtension : public TQsTLSExtensionOf<TQsTLSCookieExtension, ekCookie> {
 public:
  const TBytes& Cookie() const { return cookie_; }
  void SetCookie(const TBytes& cookie) { cookie_ = cookie; }
  TBytes Encode() override;
  void Decode(const TBytes& bytes, int32_t offset, int32_t count) override;
  void CopyFrom(const TQsTLSCookieExtension& other) { cookie_ = other.cookie_; }

 private:
  TBytes cookie_;
};

// Rows of SignatureSchemes.
class TQsTLSSignatureAlgorithmsExtension
    : public TQsTLSExtensionOf<TQsTLSSignatureAlgorithmsExtension, ekSignatureAlgorithms> {
 public:
  // Rows 0 to 11, 13, 14, 12.
  static std::unique_ptr<TQsTLSSignatureAlgorithmsExtension> CreateDefault();
  // The first row of that hash and signature; none raises seInvalidSignatureSchemeAlgorithm.
  void Add(TQsHashAlgorithm hash, TQsAsymmetricAlgorithm signature);
  void AddRow(uint8_t row);
  void Clear() { rows_.clear(); }
  // "List index out of bounds (%d)" outside.
  uint8_t Items(int index) const;
  int Count() const { return static_cast<int>(rows_.size()); }
  TBytes Encode() override;
  // Codes of no row are dropped.
  void Decode(const TBytes& bytes, int32_t offset, int32_t count) override;
  void CopyFrom(const TQsTLSSignatureAlgorithmsExtension& other) { rows_ = other.rows_; }

 private:
  std::vector<uint8_t> rows_;
};

class TQsTLSSignatureAlgorithmsCertExtension
    : public TQsTLSExtensionOf<TQsTLSSignatureAlgorithmsCertExtension, ekSignatureAlgorithmsCert,
                               TQsTLSSignatureAlgorithmsExtension> {};

// Group numbers: 0 to 25 the curves, 26 to 30 ffdhe2048 to ffdhe8192.
class TQsTLSSupportedGroupsExtension
    : public TQsTLSExtensionOf<TQsTLSSupportedGroupsExtension, ekSupportedGroups> {
 public:
  void AddCurve(TQsECName curve);
  void AddFFDHE(TQsFFDHEGroup group);
  void AddGroup(uint8_t group);
  void Clear();
  // "List index out of bounds (%d)" outside; writing replaces that array's entry only.
  TQsECName Curves(int index) const;
  void SetCurves(int index, TQsECName curve);
  uint8_t Groups(int index) const;
  void SetGroups(int index, uint8_t group);
  int CurveCount() const { return static_cast<int>(curves_.size()); }
  int GroupCount() const { return static_cast<int>(groups_.size()); }
  TBytes Encode() override;
  // A code of no group raises seInvalidEllipticCurveName.
  void Decode(const TBytes& bytes, int32_t offset, int32_t count) override;
  void CopyFrom(const TQsTLSSupportedGroupsExtension& other);

 private:
  std::vector<TQsECName> curves_;
  std::vector<uint8_t> groups_;
};

enum TQsECPointFormat : uint8_t { pfUncompressed, pfAnsiX962CompressedPrime, pfAnsiX962CompressedChar2 };
using TQsECPointFormats = TQsSet<TQsECPointFormat>;

class TQsTLSECPointFormatsExtension : public TQsTLSExtensionOf<TQsTLSECPointFormatsExtension, ekECPointFormats> {
 public:
  TQsECPointFormats Formats() const { return formats_; }
  void SetFormats(TQsECPointFormats formats) { formats_ = formats; }
  TBytes Encode() override;
  void Decode(const TBytes& bytes, int32_t offset, int32_t count) override;
  void CopyFrom(const TQsTLSECPointFormatsExtension& other) { formats_ = other.formats_; }

 private:
  TQsECPointFormats formats_;
};

class TQsTLSRenegotiationInfoExtension
    : public TQsTLSExtensionOf<TQsTLSRenegotiationInfoExtension, ekRenegotiationInfo> {
 public:
  void SetRenegotiating(bool value) { renegotiating_ = value; }
  bool Renegotiating() const { return renegotiating_; }
  bool SecureRenegotiation() const { return secure_; }
  // Own verify data; the received one of that side is emptied.
  void SetClientVerifyData(const TBytes& bytes, int32_t offset, int32_t count);
  void SetServerVerifyData(const TBytes& bytes, int32_t offset, int32_t count);
  void Clear();
  const TBytes& ReceivedClientVerifyData() const { return receivedClient_; }
  const TBytes& ReceivedServerVerifyData() const { return receivedServer_; }
  // Takes the received verify data of the server's extension and checks it.
  void CheckReceived(const TQsTLSRenegotiationInfoExtension& received);
  TBytes Encode() override;
  void Decode(const TBytes& bytes, int32_t offset, int32_t count) override;
  void CopyFrom(const TQsTLSRenegotiationInfoExtension& other) { *this = other; }

 private:
  bool renegotiating_ = false;
  TBytes ownClient_, ownServer_, receivedClient_, receivedServer_;
  bool secure_ = false;
};

class TQsTLSEarlyDataExtension : public TQsTLSExtensionOf<TQsTLSEarlyDataExtension, ekEarlyData> {
 public:
  uint32_t MaxEarlyDataSize() const { return size_; }
  void SetMaxEarlyDataSize(uint32_t value) { size_ = value; }
  TBytes Encode() override;
  void Decode(const TBytes& bytes, int32_t offset, int32_t count) override;
  void CopyFrom(const TQsTLSEarlyDataExtension& other) { size_ = other.size_; }

 private:
  uint32_t size_ = 0;
};

class TQsTLSSupportedVersionsExtension
    : public TQsTLSExtensionOf<TQsTLSSupportedVersionsExtension, ekSupportedVersions> {
 public:
  TQsSSLProtocols Versions() const { return versions_; }
  void SetVersions(TQsSSLProtocols versions) { versions_ = versions; }
  TBytes Encode() override;
  void Decode(const TBytes& bytes, int32_t offset, int32_t count) override;
  void CopyFrom(const TQsTLSSupportedVersionsExtension& other) { versions_ = other.versions_; }

 private:
  TQsSSLProtocols versions_;
};

class TQsTLSKeyShareExtension : public TQsTLSExtensionOf<TQsTLSKeyShareExtension, ekKeyShare> {
 public:
  void AddCurve(TQsECName curve) { AddGroup(static_cast<uint8_t>(curve)); }
  void AddFFDHE(TQsFFDHEGroup group) { AddGroup(static_cast<uint8_t>(kFFDHEGroupBase + group)); }
  void AddGroup(uint8_t group);
  void Clear() { entries_.clear(); }
  uint8_t Groups(int index) const;
  void SetGroups(int index, uint8_t group);
  const IQsKeyShareKeyPair* KeyPairs(int index) const;
  const IQsKeySharePeerPoint* PeerPoints(int index) const;
  const TBigInteger* Exponents(int index) const;
  const TBigInteger* PublicValues(int index) const;
  int Count() const { return static_cast<int>(entries_.size()); }
  // Generates the shares that do not exist yet; existing ones are sent again.
  TBytes Encode() override;
  // The server's share, or the selected group alone (HelloRetryRequest).
  void Decode(const TBytes& bytes, int32_t offset, int32_t count) override;
  // The groups only: the copy makes its own shares.
  void CopyFrom(const TQsTLSKeyShareExtension& other);

 private:
  struct TEntry {
    uint8_t Group = 0;
    std::unique_ptr<IQsKeyShareKeyPair> KeyPair;
    std::unique_ptr<IQsKeySharePeerPoint> PeerPoint;
    std::unique_ptr<TBigInteger> Exponent;
    std::unique_ptr<TBigInteger> PublicValue;
  };
  const TEntry& At(int index) const;
  TBytes Share(TEntry& entry);
  std::vector<TEntry> entries_;
};

// ---------------------------------------------------------------------------

class TQsTLSExtensionList {
 public:
  // Appends after the duplicate check (seExtensionClassDuplicated naming the
  // new extension's class; the list is unchanged and the extension freed).
  void Add(std::unique_ptr<TQsTLSExtension> extension);
  // Empties this list, then adds a copy of every extension of the other.
  void Assign(const TQsTLSExtensionList& other);
  // The extensions block: nothing for an empty list, else the 2-byte total
  // length and every extension.
  TBytes Encode();
  // Appends the extensions of a block.
  void Decode(const TBytes& bytes, int32_t offset, int32_t count);
  // The first extension of that class or of a class derived from it.
  template <class T>
  T* FindByClass() const {
    for (const auto& e : items_)
      if (auto* found = dynamic_cast<T*>(e.get())) return found;
    return nullptr;
  }
  // The class of a wire type, null when none.
  static const TQsTLSExtensionClass* ClassOfType(uint16_t type);
  TQsTLSExtension* Items(int index) const { return items_.at(static_cast<size_t>(index)).get(); }
  void SetItems(int index, std::unique_ptr<TQsTLSExtension> extension);
  void Delete(int index);
  int Count() const { return static_cast<int>(items_.size()); }
  void Clear() { items_.clear(); }

 private:
  bool IsDuplicate(const TQsTLSExtension& extension, int except) const;
  std::vector<std::unique_ptr<TQsTLSExtension>> items_;
};

// ---------------------------------------------------------------------------
// Protocol versions and compression

// Version words: low byte the wire major, high byte the minor (TLS 1.2 = 0x0303).
class TQsTLSProtocolHelper {
 public:
  static int VersionCode(uint16_t versionWord) { return (versionWord & 0xFF) * 10 + (versionWord >> 8); }
  // 30 SSL 3.0, 31 TLS 1.0, 32 TLS 1.1, 33 TLS 1.2 or 1.3; any other false.
  static bool IsProtocolEnabled(TQsSSLProtocols protocols, uint16_t versionWord);
  static TQsSSLProtocol ProtocolFromVersionWord(uint16_t versionWord);
  static TQsSSLProtocol LowestEnabledProtocol(TQsSSLProtocols protocols);
  static TQsSSLProtocol HighestEnabledProtocol(TQsSSLProtocols protocols);
  static uint16_t ClientHelloVersion(TQsSSLProtocols protocols);
};

class TQsTLSCompressionHelper {
 public:
  // 0 none, 1 (DEFLATE) delayed zlib; seInvalidInputArgs past the end,
  // seInvalidCompressionAlgorithm for other bytes.
  static TQsCompressionAlgorithm CompressionFromWire(const TBytes& bytes, size_t position);
  static TBytes ClientHelloCompressionList(TQsCompressionAlgorithm setting);
};

// ---------------------------------------------------------------------------
// Session state

class TQsTLSSessionTicket {
 public:
  TBytes Ticket;
  uint32_t Lifetime = 0;
  uint32_t AgeAdd = 0;
  TBytes Nonce;
  TQsTLSExtensionList Extensions;
  void SetTicket(const TBytes& ticket) { Ticket = ticket; }
  void SetNonce(const TBytes& nonce) { Nonce = nonce; }
  void Assign(const TQsTLSSessionTicket& other);
};

class TQsTLSSessionTicketList {
 public:
  void Add(std::unique_ptr<TQsTLSSessionTicket> ticket) { items_.push_back(std::move(ticket)); }
  TQsTLSSessionTicket* Items(int index) const;
  void SetItems(int index, std::unique_ptr<TQsTLSSessionTicket> ticket);
  int Count() const { return static_cast<int>(items_.size()); }
  void Clear() { items_.clear(); }
  void Assign(const TQsTLSSessionTicketList& other);

 private:
  std::vector<std::unique_ptr<TQsTLSSessionTicket>> items_;
};

class TQsTLSSessionInfo {
 public:
  TQsTLSSessionInfo() = default;
  ~TQsTLSSessionInfo() { ClearSecrets(); }
  TQsTLSSessionInfo(const TQsTLSSessionInfo&) = delete;
  TQsTLSSessionInfo& operator=(const TQsTLSSessionInfo&) = delete;

  bool Resumable() const { return resumable_; }
  // False wipes the master secret and drops the tickets.
  void SetResumable(bool value);
  TQsCipherSuite CipherSuite = csNONE;
  TQsCompressionAlgorithm CompressionAlgorithm = coNone;
  TQsSSLProtocol Protocol = spTls1;
  // The session's master secret came from the extended derivation (RFC 7627):
  // a resumption must keep it so.
  bool ExtendedMasterSecret = false;
  const TBytes& SessionId() const { return sessionId_; }
  void SetSessionId(const TBytes& id) { sessionId_ = id; }
  const TBytes& MasterSecret() const { return masterSecret_; }
  void SetMasterSecret(const TBytes& secret);
  TQsTLSSessionTicketList& Tickets() { return tickets_; }
  // Overwrites the master secret with zeros, releases it, empties the tickets.
  void ClearSecrets();
  void Assign(const TQsTLSSessionInfo& other);

 private:
  bool resumable_ = false;
  TBytes sessionId_;
  TBytes masterSecret_;
  TQsTLSSessionTicketList tickets_;
};

// ---------------------------------------------------------------------------
// Options

class TQsCertificate;
class TQsKeyStore;
class TQsRevocationList;
class TQsGeneralNames;
class TObject;
struct TQsCertificateStatusSet;

class TQsTLSOptions {
 public:
  using TCertificateRequestEvent = std::function<void(const void* authorities, TQsCertificate*& certificate)>;
  using TServerCertificateValidationEvent =
      std::function<void(void* sender, TQsCertificate* leaf, const void* chain, TQsCertificateStatusSet& status)>;
  // The chain verification's CRL request (TQsGetCRLEvent): sender is the certificate under test.
  using TGetCRLEvent =
      std::function<void(TObject* sender, const TQsGeneralNames& distributionPoint, bool update, TQsRevocationList*& crl)>;
  using TCheckServerCertificateEvent = std::function<void(bool& validate)>;

  const std::vector<TQsCipherSuite>& CipherSuites() const { return cipherSuites_; }
  void SetCipherSuites(const std::vector<TQsCipherSuite>& suites) { cipherSuites_ = suites; }
  TQsCompressionAlgorithm CompressionAlgorithm = coNone;
  TQsSSLProtocols Protocols;
  int ConnectionEnd = 1;
  TCertificateRequestEvent OnCertificateRequest;
  TServerCertificateValidationEvent OnServerCertificateValidation;
  TGetCRLEvent OnGetCRL;
  // Unset means: verify the chain.
  TCheckServerCertificateEvent OnCheckServerCertificate;
  TQsCertificate* CACertificate = nullptr;
  TQsKeyStore* TrustedStorage = nullptr;
  bool IgnoreServerCertificateValidity = false;
  bool IgnoreServerCertificateConstraints = false;
  bool IgnoreServerCertificateInsecurity = false;
  bool TrustSelfSignedCertificate = false;
  bool DisableServerCertificateValidation = false;
  bool DisableEmptyFragment = false;
  // The host connected to: checked against the server's certificate when no
  // server_name is sent (an address matches iPAddress entries only).
  String HostName;
  int32_t MinDHEKeyLength = 1024;
  // Milliseconds the whole handshake may take (0: no bound); checked between reads,
  // and a receive callback may read the rest (TQsTLSConnection::HandshakeTimeLeft).
  int32_t Timeout = 0;
  // Referenced, not owned: the owner keeps them alive while a connection uses them.
  TQsTLSExtensionList* ClientHelloExtensions = nullptr;
  TQsTLSExtensionList* ServerHelloExtensions = nullptr;
  TQsTLSSessionInfo* SessionInfo = nullptr;

  // Every field; the references are shared.
  void Assign(const TQsTLSOptions& other) { *this = other; }

 private:
  std::vector<TQsCipherSuite> cipherSuites_;
};

// ---------------------------------------------------------------------------
// Completion object for other modules (nothing in the TLS client makes one):
// Notify completes it once, runs the callback (inside Lock when one was given)
// and then signals the wait handle, which is made on first request.

class TAsyncResult final : public IQsAsyncResult, public std::enable_shared_from_this<TAsyncResult> {
 public:
  using TCallback = std::function<void(const std::shared_ptr<IQsAsyncResult>& result)>;
  static std::shared_ptr<TAsyncResult> Create(TCallback callback, TObject* state, TCriticalSection* lock = nullptr);
  TAsyncResult(const TAsyncResult&) = delete;
  TAsyncResult& operator=(const TAsyncResult&) = delete;

  TObject* get_AsyncState() const override { return state_; }
  bool get_IsCompleted() const override;
  TEvent& get_AsyncWaitHandle() override;
  // Once only; later calls do nothing. The callback's own failure still leaves
  // the result completed, the lock released and the wait handle signalled.
  void Notify(std::exception_ptr error);
  // With the exception stored so far.
  void Notify();
  // Raises the stored exception, which is cleared; nothing when none.
  void RaiseLastError();

 private:
  TAsyncResult(TCallback callback, TObject* state, TCriticalSection* lock);
  TCallback callback_;
  TObject* state_;
  TCriticalSection* lock_;
  mutable std::mutex stateLock_;
  bool completed_ = false;
  std::unique_ptr<TEvent> waitHandle_;
  std::exception_ptr error_;
};
