/*
 * Turns the DER certificates a TLS server sends into a certificate object for the handshake, or
 * throws when they are not accepted. Accept parses the list, Verify builds a path from the leaf
 * towards a root and gathers findings in a status set, and RaiseFirstStatus turns the worst
 * finding the options do not ignore into an exception. The path holds plain pointers into the
 * received list, the options and the key stores, so those must outlive its use. The leaf has to be
 * the first element throughout: Verify reorders only what follows it, and Accept then hands it
 * over.
 */
#include "tls/TdsServerTrust.h"

#include <arpa/inet.h>

#include <algorithm>
#include <sstream>

#include "security/TdsBridgeFolderStore.h"
#include "security/TdsCertificateExtTypes.h"
#include "security/TdsSSLConsts.h"
#include "security/TdsUtils.h"
#include "tls/TdsClientHandshakeLayer.h"

namespace {

std::unique_ptr<TQsCertificate> ParseCertificate(const TBytes& der) {
  auto certificate = std::make_unique<TQsCertificate>();
  std::istringstream stream(std::string(der.begin(), der.end()));
  certificate->ImportFrom(stream);
  return certificate;
}

// A missing name matches nothing, not even another missing name, so a certificate without an
// issuer is not taken for self-issued.
bool SameName(TQsDistinguishedName* a, TQsDistinguishedName* b) { return a && b && a->Equals(b); }

// An address literal matches only an iPAddress entry of the same octets (no wildcards,
// never a DNS name or the common name); a DNS host matches the DNS names, or the common
// name when there are none.
bool HostMatches(TQsCertificate& leaf, const String& host) {
  // The comparison covers length as well as content: an IPv4-mapped IPv6 literal gives 16 octets
  // and does not match a 4-octet entry for the same IPv4 address.
  if (const TBytes address = IPAddressOctets(host); !address.empty()) {
    const std::vector<TBytes> entries = CertificateIPAddresses(leaf);
    return std::find(entries.begin(), entries.end(), address) != entries.end();
  }
  bool anyDNS = false;
  if (auto* san = leaf.Extensions()->Find<TQsExtSubjectAlternativeName>()) {
    const TQsGeneralNames& names = san->Names();
    for (int i = 0; i < names.Count(); ++i) {
      if (!SameText(names.GetItem(i)->ChoiceName(), u"DNSName")) continue;
      anyDNS = true;
      if (MatchHostName(host, names.GetItem(i)->Value())) return true;
    }
  }
  // Only DNS entries rule out the common name. A certificate whose alternative names are all of
  // other kinds, such as IPAddress, still falls through to it.
  if (anyDNS) return false;
  try {
    return MatchHostName(host, leaf.Subject()->GetValue(u"2.5.4.3"));
  } catch (const EQsError&) {
    return false;  // no common name
  }
}

}  // namespace

TBytes IPAddressOctets(const String& host) {
  const std::string text = StringToUtf8(host);
  // inet_pton stops at the first NUL, so without this test a literal followed by NUL and more text
  // would pass as the bare address.
  if (text.find('\0') != std::string::npos) return {};
  uint8_t octets[16];
  // The result's length tells the families apart, 4 octets or 16. Forms inet_pton rejects, such as
  // a bracketed IPv6 address, come back empty and HostMatches then treats them as DNS names.
  if (inet_pton(AF_INET, text.c_str(), octets) == 1) return TBytes(octets, octets + 4);
  if (inet_pton(AF_INET6, text.c_str(), octets) == 1) return TBytes(octets, octets + 16);
  return {};
}

// Each entry's text is turned back into octets, so "7F 00 00 01" becomes "7F000001" and then 4
// bytes. Without the extension the result is empty.
std::vector<TBytes> CertificateIPAddresses(TQsCertificate& certificate) {
  std::vector<TBytes> out;
  if (auto* san = certificate.Extensions()->Find<TQsExtSubjectAlternativeName>())
    for (int i = 0; i < san->Names().Count(); ++i)
      if (SameText(san->Names().GetItem(i)->ChoiceName(), u"IPAddress"))  // shown as hex pairs with blanks
        out.push_back(HexToBytes(RemoveSpaces(san->Names().GetItem(i)->Value())));
  return out;
}

// certificate_ is read from owned_, which works because owned_ is declared first in the class and
// so is initialised first.
TQsTLSX509Certificate::TQsTLSX509Certificate(std::unique_ptr<TQsCertificate> certificate)
    : owned_(std::move(certificate)), certificate_(owned_.get()) {
  // Key() dereferences the key without a test, so both constructors refuse a certificate that has
  // none.
  if (!certificate_->Key()) throw EQsError(seInvalidPublicKeyAlgorithm);
}

TQsTLSX509Certificate::TQsTLSX509Certificate(TQsCertificate& certificate) : certificate_(&certificate) {
  if (!certificate_->Key()) throw EQsError(seInvalidPublicKeyAlgorithm);
}

TQsAsymmetricKey& TQsTLSX509Certificate::Key() const { return *certificate_->Key(); }

// Reads the algorithm of the signature on the certificate itself, which is the issuer's choice and
// says nothing about the type of this certificate's own key.
bool TQsTLSX509Certificate::SignedWithPSS() const {
  TQsHashAlgorithm hash;
  TQsPaddingMode padding;
  TQsCertificate::GetSignatureHashAndPadding(*certificate_->SignatureAlgorithm(), hash, padding);
  return padding == pmPSS;
}

// ---------------------------------------------------------------------------

TQsCertificateServerTrust::TQsCertificateServerTrust(TQsKeyStore* roots)
    : roots_(roots ? roots : SystemRootStore()) {}

TQsCertificateServerTrust& SystemServerTrust() {
  // Built on the first call, which is also when the system's root store is looked up; later calls
  // share the same object.
  static TQsCertificateServerTrust trust;
  return trust;
}

TQsCertificate* TQsCertificateServerTrust::FindRoot(TQsCertificate& certificate) {
  return FindIssuer(*roots_, certificate);
}

TQsCertificate* TQsCertificateServerTrust::FindIssuer(TQsKeyStore& store, TQsCertificate& certificate) {
  if (!certificate.Issuer()) return nullptr;
  TQsCertificate* candidate = nullptr;
  for (TQsCertificate* root : store.Certificates()->FindAllBySubject(certificate.Issuer())) {
    if (certificate.VerifySignedBy(root)) return root;
    // Remembers the first name match in case no signature verifies. A non-null result therefore
    // does not prove who signed; that judgement is left to the chain verification.
    if (!candidate) candidate = root;
  }
  return candidate;
}

// Findings accumulate in one set instead of ending the checks early, so the caller can weigh them
// together. Only an empty list throws here directly.
TQsCertificateStatusSet TQsCertificateServerTrust::Verify(std::vector<std::unique_ptr<TQsCertificate>>& received,
                                                          const String& hostName, TQsTLSKeyUsage usage,
                                                          const TQsTLSOptions& options) {
  if (received.empty()) throw EQsError(seCertificateNotExists);
  TQsCertificate& leaf = *received[0];
  TQsCertificateStatusSet status;
  std::vector<TQsCertificate*> chain;
  if (SameName(leaf.Issuer(), leaf.Subject())) {
    chain.push_back(&leaf);
    // IgnoreServerCertificateValidity drops csOtherError but not csUntrustedRoot, so that option
    // alone does not get a self-issued leaf accepted.
    if (!options.TrustSelfSignedCertificate) status = TQsCertificateStatusSet{csOtherError, csUntrustedRoot};
  } else {
    chain.push_back(&leaf);
    // Order the received certificates by issuer; a self-issued root the server sent is left out.
    for (size_t slot = 1; slot < received.size(); ++slot) {
      // received.size() stands for "not found". For leaf, root, intermediate, slot 1 finds the
      // intermediate at index 2 and swaps it forward; slot 2 then meets the root and stops,
      // leaving leaf and intermediate in the chain. Each round uses up one slot, so certificates
      // naming each other in a circle cannot loop forever.
      size_t found = received.size();
      for (size_t j = slot; j < received.size() && found == received.size(); ++j)
        if (SameName(received[j]->Subject(), chain.back()->Issuer())) found = j;
      if (found == received.size()) break;
      std::swap(received[slot], received[found]);
      if (SameName(received[slot]->Issuer(), received[slot]->Subject())) break;
      chain.push_back(received[slot].get());
    }
    // The sources are tried in order and the first that yields a certificate ends the search: a
    // configured CACertificate is appended without a lookup, and TrustedStorage is consulted only
    // when FindRoot returns null.
    if (options.CACertificate) {
      chain.push_back(options.CACertificate);
    } else if (TQsCertificate* root = FindRoot(*chain.back())) {
      chain.push_back(root);
    } else if (options.TrustedStorage) {
      // A root or intermediate the caller trusts; an intermediate leads on to the system's roots.
      if (TQsCertificate* trusted = FindIssuer(*options.TrustedStorage, *chain.back())) {
        chain.push_back(trusted);
        if (!trusted->IsSelfSigned())
          if (TQsCertificate* root = FindRoot(*trusted)) chain.push_back(root);
      }
    }
    TQsCertificateChain::VerifyChain(options.OnGetCRL, chain, status);
  }
  // An empty host name skips the name check. This and the usage checks below also apply to a
  // self-issued leaf.
  if (!hostName.empty() && !HostMatches(leaf, hostName)) status.Include(csInvalidSubjectName);
  // digitalSignature signs (EC)DHE parameters and TLS 1.3 handshakes;
  // keyEncipherment carries an RSA premaster secret (RFC 5246 7.4.2).
  if (auto* ku = leaf.Extensions()->Find<TQsExtKeyUsage>())
    if (!ku->KeyUsages().Contains(usage == kuKeyEncipherment ? keyEncipherment : digitalSignature))
      status.Include(csInvalidKeyUsage);
  // Extended key usage binds whether or not it is marked critical (RFC 5280 4.2.1.12):
  // serverAuth or anyExtendedKeyUsage.
  if (auto* eku = leaf.Extensions()->Find<TQsExtExtendedKeyUsage>()) {
    // One suitable purpose among several is enough, and a leaf without the extension is not
    // restricted.
    bool server = false;
    for (int i = 0; i < eku->Purposes().Count(); ++i) {
      const String purpose = eku->Purposes().GetItem(i)->Value();
      server = server || purpose == u"1.3.6.1.5.5.7.3.1" || purpose == u"2.5.29.37.0";
    }
    if (!server) status.Include(csInvalidKeyUsage);
  }
  // Runs after the checks above, so the handler sees their combined result and the chain as it was
  // built.
  if (options.OnServerCertificateValidation)
    options.OnServerCertificateValidation(this, &leaf, &chain, status);
  return status;
}

void TQsCertificateServerTrust::RaiseFirstStatus(TQsCertificateStatusSet status, const TQsTLSOptions& options) {
  static const TQsErrorCode codes[] = {
      seSuccess, seCertificateNotValid, seCertNotValidityPeriod, seInsecureSignature, seInvalidPolicies,
      seUnknownCriticalExtension, seCRLNotFound, seCRLIsNotValid, seCertificateIsRevoked, seCertCANotValid,
      seCertKeyUsageNotValid, seIssuerNotEqualSubject, seInvalidSubjectName, seCertNotTrusted,
      seCertSignatureNotValid,
  };
  // codes is indexed by the status value, so its order must follow TQsCertificateStatus and a new
  // status needs an entry at the same position. The loop returns normally when the set is empty or
  // all its members are ignored.
  for (int s = csInvalidSignature; s > csValid; --s) {
    const auto st = static_cast<TQsCertificateStatus>(s);
    if (!status.Contains(st)) continue;
    if (options.IgnoreServerCertificateValidity && (st == csOtherError || st == csExpired)) continue;
    if (options.IgnoreServerCertificateConstraints && (st == csInvalidBasicConstraints || st == csInvalidKeyUsage))
      continue;
    if (options.IgnoreServerCertificateInsecurity && st == csInsecureSignature) continue;
    throw EQsError(codes[s]);
  }
}

std::unique_ptr<IQsTLSCertificate> TQsCertificateServerTrust::Accept(const std::vector<TBytes>& chain,
                                                                    const String& hostName, TQsTLSKeyUsage usage,
                                                                    const TQsTLSOptions& options) {
  std::vector<std::unique_ptr<TQsCertificate>> received;
  // The whole list is parsed before validation is decided, so an exception from parsing any
  // certificate ends Accept even with validation turned off.
  for (const TBytes& der : chain) received.push_back(ParseCertificate(der));
  bool validate = true;
  if (options.OnCheckServerCertificate) options.OnCheckServerCertificate(validate);
  if (validate && !options.DisableServerCertificateValidation)
    RaiseFirstStatus(Verify(received, hostName, usage, options), options);
  // Ownership of the leaf passes to the result, while the other received certificates are
  // destroyed on return, so a validation handler must not keep the chain's pointers.
  return std::make_unique<TQsTLSX509Certificate>(std::move(received[0]));
}
