/*
 * Adapts the library's TLS classes to the abstract ones the TDS 7 protocol uses. The factory at
 * the end hands out options, extension lists and connections; the lists are attached to the
 * options, and the options are given to the connection, each step passing a pointer into the
 * wrapper and not a copy. A wrapper must therefore live as long as whatever it was given to.
 * Because the wrappers are cast back to their concrete classes without a check, objects from
 * another factory must not be mixed in.
 */
#include "sqlserver/Tds7TlsBridge.h"

#include "security/TdsBridgeCertificates.h"
#include "security/TdsSSLConsts.h"
#include "tls/TdsServerTrust.h"
#include "tls/TdsTLSConnection.h"

namespace {

// The names of a parsed server certificate.
class TLibraryCertificate final : public TTds7TlsCertificate {
 public:
  // Holds only a reference, so it must not outlive the certificate; the validation handler
  // receives a temporary one.
  explicit TLibraryCertificate(TQsCertificate& certificate) : certificate_(certificate) {}

  std::vector<String> DnsNames() const override {
    std::vector<String> names;
    // Without the extension the list stays empty, and names of other kinds are skipped.
    if (auto* san = certificate_.Extensions()->Find<TQsExtSubjectAlternativeName>())
      for (int i = 0; i < san->Names().Count(); ++i)
        if (SameText(san->Names().GetItem(i)->ChoiceName(), u"DNSName"))
          names.push_back(san->Names().GetItem(i)->Value());
    return names;
  }

  // Gives one name at most. A failed lookup becomes an empty list, so the caller sees a
  // certificate without a common name and not an exception.
  std::vector<String> CommonNames() const override {
    try {
      return {certificate_.Subject()->GetValue(u"2.5.4.3")};
    } catch (const EQsError&) {
      return {};  // no common name
    }
  }

  std::vector<TBytes> IPAddresses() const override { return CertificateIPAddresses(certificate_); }

 private:
  TQsCertificate& certificate_;
};

class TLibraryExtensionList final : public TTds7TlsExtensionList {
 public:
  void Add(TTds7TlsExtension extension) override {
    switch (extension) {
      case teSignatureAlgorithms: list_.Add(TQsTLSSignatureAlgorithmsExtension::CreateDefault()); return;
      case teRenegotiationInfo: list_.Add(std::make_unique<TQsTLSRenegotiationInfoExtension>()); return;
      case teExtendedMasterSecret: list_.Add(std::make_unique<TQsTLSExtendedMasterSecretExtension>()); return;
    }
    // Reached only with a value outside the enumeration, since each case returns.
    throw EQsError(seInvalidInputArgs);
  }
  TQsTLSExtensionList& List() { return list_; }

 private:
  TQsTLSExtensionList list_;
};

// A null list stays null, which detaches the extensions from the options.
TQsTLSExtensionList* NativeList(TTds7TlsExtensionList* list) {
  return list ? &static_cast<TLibraryExtensionList&>(*list).List() : nullptr;
}

class TLibraryOptions final : public TTds7TlsOptions {
 public:
  void SetProtocols(TQsSSLProtocols protocols) override { options_.Protocols = protocols; }
  void SetCompression(bool enabled) override { options_.CompressionAlgorithm = enabled ? coZLib : coNone; }
  void SetDisableEmptyFragment(bool value) override { options_.DisableEmptyFragment = value; }
  void SetShouldValidate(TTds7ShouldValidateEvent event) override {
    options_.OnCheckServerCertificate = std::move(event);
  }
  void SetCertificateValidation(TTds7CertificateValidationEvent event) override {
    // An empty handler clears the library's event; wrapped in the lambda below, it would throw
    // when called.
    if (!event) {
      options_.OnServerCertificateValidation = nullptr;
      return;
    }
    // The handler fills a fresh status, and only its subject-name flag is carried over by Include.
    // It can thus add that failure but cannot remove one the library found.
    options_.OnServerCertificateValidation = [event = std::move(event)](void*, TQsCertificate* leaf, const void*,
                                                                        TQsCertificateStatusSet& status) {
      TTds7CertificateStatus added;
      event(TLibraryCertificate(*leaf), added);
      if (added.InvalidSubjectName) status.Include(csInvalidSubjectName);
    };
  }
  void SetTimeout(int milliseconds) override { options_.Timeout = milliseconds; }
  void SetCipherSuites(const std::vector<TQsCipherSuite>& suites) override { options_.SetCipherSuites(suites); }
  void SetClientExtensions(TTds7TlsExtensionList* list) override { options_.ClientHelloExtensions = NativeList(list); }
  void SetServerExtensions(TTds7TlsExtensionList* list) override { options_.ServerHelloExtensions = NativeList(list); }
  TQsTLSOptions& Native() { return options_; }

 private:
  TQsTLSOptions options_;
};

class TLibraryConnection final : public TTds7TlsConnection {
 public:
  // The lambdas capture this and look up the handlers at call time, so handlers may be assigned
  // after construction. OnSend and OnReceive are called unchecked and must be set before Connect;
  // OnClose may stay empty, and a missing OnPoll answers false.
  TLibraryConnection(TQsTLSOptions& options, IQsTLSServerTrust* trust) : connection_(&options, trust) {
    connection_.OnSend = [this](const uint8_t* bytes, int32_t count) { OnSend(bytes, count); };
    connection_.OnReceive = [this](TBytes& buffer, int32_t offset, int32_t count) -> int32_t {
      // The handler gets a bare pointer and cannot check the size itself. Negative values are
      // refused before the conversion to size_t, which would make them huge; offset 5 with count
      // 16 needs a buffer of at least 21 bytes.
      if (offset < 0 || count < 0 || size_t(offset) + size_t(count) > buffer.size())
        throw EQsError(seInvalidInputArgs);
      return OnReceive(buffer.data(), offset, count);
    };
    connection_.OnClose = [this](TQsTLSConnection*) {
      if (OnClose) OnClose(this);
    };
    connection_.OnPoll = [this](int32_t milliseconds) { return OnPoll && OnPoll(milliseconds); };
  }
  void Connect() override { connection_.Connect(); }
  int WriteApplicationData(const uint8_t* buffer, int offset, int count) override {
    return connection_.WriteApplicationData(buffer, offset, count);
  }
  int ReadApplicationData(uint8_t* buffer, int offset, int count) override {
    return connection_.ReadApplicationData(buffer, offset, count);
  }
  void SetReadAhead(bool value) override { connection_.SetReadAhead(value); }
  bool ReadAhead() const override { return connection_.ReadAhead(); }

 private:
  TQsTLSConnection connection_;
};

}  // namespace

// The trust pointer is captured as it is and shared by all connections this factory creates.
TTds7TlsFactory Tds7LibraryTlsFactory(IQsTLSServerTrust* trust) {
  TTds7TlsFactory factory;
  factory.CreateOptions = [] { return std::unique_ptr<TTds7TlsOptions>(std::make_unique<TLibraryOptions>()); };
  factory.CreateExtensionList = [] {
    return std::unique_ptr<TTds7TlsExtensionList>(std::make_unique<TLibraryExtensionList>());
  };
  factory.CreateConnection = [trust](TTds7TlsOptions& options) {
    return std::unique_ptr<TTds7TlsConnection>(
        std::make_unique<TLibraryConnection>(static_cast<TLibraryOptions&>(options).Native(), trust));
  };
  return factory;
}
