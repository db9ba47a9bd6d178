// The TLS client as the TDS 7 protocol object uses it: the settings object of one
// client connection, the list of hello extensions, the connection over byte
// callbacks, and the hook through which the TLS library supplies them.
//
// The protocol object knows only these abstract classes. The hook starts out with the
// library's own TLS client (Tds7TlsBridge.h); SetTds7TlsFactory replaces it, and while
// it is empty a login that needs encryption fails with "TLS client is not available".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "rtl/RtlString.h"
#include "security/TdsAlgorithms.h"
#include "security/TdsCipherSuites.h"

// The names of the server's certificate that a host name is checked against.
class TTds7TlsCertificate {
 public:
  virtual ~TTds7TlsCertificate() = default;
  // Values of the "DNSName" general names of the subject-alternative-name extension.
  virtual std::vector<String> DnsNames() const = 0;
  // Values of the subject's common name (attribute "2.5.4.3").
  virtual std::vector<String> CommonNames() const = 0;
  // Octets of the "IPAddress" general names of the subject-alternative-name extension.
  virtual std::vector<TBytes> IPAddresses() const = 0;
};

// What the validation handler may add to the status set the TLS client computed
// for the server's chain; it removes nothing. Every status left fails the handshake.
struct TTds7CertificateStatus {
  bool InvalidSubjectName = false;  // csInvalidSubjectName
};

// Answers false to skip the validation of the server's certificate.
using TTds7ShouldValidateEvent = std::function<void(bool& validate)>;
// Called after the chain has been validated (only when validation was asked for).
using TTds7CertificateValidationEvent =
    std::function<void(const TTds7TlsCertificate& serverCertificate, TTds7CertificateStatus& status)>;

// Hello extensions the provider offers.
enum TTds7TlsExtension : uint8_t {
  teSignatureAlgorithms,  // type 13, the library's default scheme list
  teRenegotiationInfo,    // type 65281, initial handshake
  teExtendedMasterSecret, // type 23, empty body
};

// Ordered list of hello extensions that owns its items.
class TTds7TlsExtensionList {
 public:
  virtual ~TTds7TlsExtensionList() = default;
  // Appends a new extension of the kind; a second one of a kind raises EQsError.
  virtual void Add(TTds7TlsExtension extension) = 0;
};

// Settings of one client connection. The connection refers to them for its whole
// life: free them only after the connection.
class TTds7TlsOptions {
 public:
  virtual ~TTds7TlsOptions() = default;
  virtual void SetProtocols(TQsSSLProtocols protocols) = 0;
  virtual void SetCompression(bool enabled) = 0;
  // No empty application-data record after a handshake with a CBC suite.
  virtual void SetDisableEmptyFragment(bool value) = 0;
  virtual void SetShouldValidate(TTds7ShouldValidateEvent event) = 0;
  virtual void SetCertificateValidation(TTds7CertificateValidationEvent event) = 0;
  virtual void SetTimeout(int milliseconds) = 0;
  // Order of preference as offered in ClientHello.
  virtual void SetCipherSuites(const std::vector<TQsCipherSuite>& suites) = 0;
  // Referenced, not owned.
  virtual void SetClientExtensions(TTds7TlsExtensionList* list) = 0;
  virtual void SetServerExtensions(TTds7TlsExtensionList* list) = 0;
};

// A TLS client connection over caller-supplied byte callbacks, which it calls on the
// thread that called into it.
class TTds7TlsConnection {
 public:
  virtual ~TTds7TlsConnection() = default;
  // Runs the whole handshake through the callbacks; raises EQsError on failure.
  virtual void Connect() = 0;
  // Encrypts count bytes into application-data records handed to OnSend; returns count.
  virtual int WriteApplicationData(const uint8_t* buffer, int offset, int count) = 0;
  // Copies up to count decrypted bytes, pulling records through OnReceive when none
  // wait; calls OnClose when the peer sent a close alert. Returns the bytes copied.
  virtual int ReadApplicationData(uint8_t* buffer, int offset, int count) = 0;
  // On: a helper thread of the connection makes the OnReceive and OnPoll calls and
  // opens records ahead while the caller decodes; failures reach ReadApplicationData
  // in order, as without it. Off: the helper stops and the caller reads again. Call it
  // while no read runs; a connection that cannot read ahead ignores it.
  virtual void SetReadAhead(bool /*value*/) {}
  virtual bool ReadAhead() const { return false; }

  // Raw TLS bytes to transmit.
  std::function<void(const uint8_t* bytes, int count)> OnSend;
  // Up to count raw bytes into buffer + offset; the number copied (below 1 fails).
  std::function<int(uint8_t* buffer, int offset, int count)> OnReceive;
  // The peer closed the connection while application data was read.
  std::function<void(TTds7TlsConnection* sender)> OnClose;
  // True when a receive would find bytes within milliseconds (reading ahead only).
  std::function<bool(int milliseconds)> OnPoll;
};

// The TLS library's constructors.
struct TTds7TlsFactory {
  std::function<std::unique_ptr<TTds7TlsOptions>()> CreateOptions;
  std::function<std::unique_ptr<TTds7TlsExtensionList>()> CreateExtensionList;
  std::function<std::unique_ptr<TTds7TlsConnection>(TTds7TlsOptions& options)> CreateConnection;

  bool Assigned() const { return CreateOptions && CreateExtensionList && CreateConnection; }
};

// Installs the TLS library's constructors (an empty factory removes them). Call it at
// start-up, before connections are made.
void SetTds7TlsFactory(TTds7TlsFactory factory);
const TTds7TlsFactory& Tds7TlsFactory();
