// Chains and CRLs made with openssl ca, decided as openssl verify decides
// them; CRLs downloaded from a python3 http.server on 127.0.0.1.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <thread>

#include "X509TestUtil.h"
#include "security/TdsBridgeCertificates.h"

using namespace x509test;

namespace {

// root -> inter -> leaf, plus a revoked leaf, a root whose pathlen is 0 with
// an intermediate and leaf under it, and an intermediate without keyCertSign.
const char* const kScript = R"(set -e
cd "$1"; PORT=$2
cat > ca.cnf <<EOF
[ca]
default_ca = ca_root
[any]
commonName = supplied
[req]
distinguished_name = dn
[dn]
[x_root]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
[x_root0]
basicConstraints = critical,CA:true,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
[x_inter]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
crlDistributionPoints = URI:http://127.0.0.1:$PORT/root.crl
[x_interNoSign]
basicConstraints = critical,CA:true
keyUsage = critical,cRLSign,digitalSignature
crlDistributionPoints = URI:http://127.0.0.1:$PORT/root.crl
[x_leaf]
basicConstraints = CA:false
keyUsage = digitalSignature
crlDistributionPoints = URI:http://127.0.0.1:$PORT/inter.crl
EOF
mkca() { # name subject issuer ext
  touch $1.idx; echo 1000 > $1.crlnum
  printf '[ca_%s]\ndatabase = %s.idx\nnew_certs_dir = .\nserial = %s.srl\ncrlnumber = %s.crlnum\ndefault_md = sha256\npolicy = any\ncopy_extensions = none\ndefault_days = 30\ndefault_crl_days = 7\nunique_subject = no\n' $1 $1 $1 $1 >> ca.cnf
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.csr -subj "/CN=$2" -config ca.cnf 2>/dev/null
  if [ "$3" = self ]; then
    openssl x509 -req -in $1.csr -signkey $1.key -days 30 -extfile ca.cnf -extensions x_$4 -out $1.pem -set_serial 1 2>/dev/null
  else
    openssl ca -batch -config ca.cnf -name ca_$3 -cert $3.pem -keyfile $3.key -in $1.csr -out $1.pem -extensions x_$4 -rand_serial -notext 2>/dev/null
  fi
}
mkca root Root self root
mkca inter Inter root inter
mkca leaf Leaf inter leaf
mkca revoked Revoked inter leaf
openssl ca -config ca.cnf -name ca_inter -cert inter.pem -keyfile inter.key -revoke revoked.pem -crl_reason keyCompromise 2>/dev/null
openssl ca -config ca.cnf -name ca_inter -cert inter.pem -keyfile inter.key -gencrl -out inter.crl 2>/dev/null
openssl ca -config ca.cnf -name ca_root -cert root.pem -keyfile root.key -gencrl -out root.crl 2>/dev/null
mkca root0 Root0 self root0
mkca inter0 Inter0 root0 inter
mkca leaf0 Leaf0 inter0 leaf
mkca nosign NoSign root interNoSign
mkca leafns LeafNS nosign leaf
)";

// CRLs of a CA the openssl ca command cannot make (delta CRLs, freshest-CRL
// pointers, indirect entries): python3's cryptography package, from a JSON
// description, signed with the CA's key.
const char* const kCrlScript = R"(import sys, json, datetime
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
crl = json.loads(sys.argv[1])
ca = x509.load_pem_x509_certificate(open(crl['ca'] + '.pem', 'rb').read())
key = serialization.load_pem_private_key(open(crl['ca'] + '.key', 'rb').read(), None)
now = datetime.datetime.now(datetime.timezone.utc)
days = crl.get('days', 7)
b = (x509.CertificateRevocationListBuilder().issuer_name(ca.subject)
     .last_update(now - datetime.timedelta(days=2)).next_update(now + datetime.timedelta(days=days))
     .add_extension(x509.CRLNumber(crl['number']), False)
     .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(key.public_key()), False))
if 'base' in crl:
    b = b.add_extension(x509.DeltaCRLIndicator(crl['base']), True)
if 'freshest' in crl:
    point = x509.DistributionPoint([x509.UniformResourceIdentifier(crl['freshest'])], None, None, None)
    b = b.add_extension(x509.FreshestCRL([point]), False)
if crl.get('indirect'):
    b = b.add_extension(x509.IssuingDistributionPoint(None, None, False, False, None, True, False), True)
for e in crl.get('entries', []):
    serial = x509.load_pem_x509_certificate(open(e['cert'] + '.pem', 'rb').read()).serial_number
    r = x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(now - datetime.timedelta(days=1))
    if 'reason' in e:
        r = r.add_extension(x509.CRLReason(x509.ReasonFlags[e['reason']]), False)
    if 'issuer' in e:
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, e['issuer'])])
        r = r.add_extension(x509.CertificateIssuer([x509.DirectoryName(name)]), True)
    b = b.add_revoked_certificate(r.build())
open(crl['out'], 'wb').write(b.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM))
)";

class TQsChainFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new sectest::TempDir;
    // A free port, then the server on it.
    port_ = std::stoi(sectest::Run("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
                                   "print(s.getsockname()[1])'"));
    std::ofstream(*dir_ / "mk.sh") << kScript;
    int status = 0;
    sectest::Run("bash " + Quote(*dir_ / "mk.sh") + " " + Quote(dir_->path()) + " " + std::to_string(port_) + " 2>&1",
                 &status);
    ASSERT_EQ(status, 0);
    serverPid_ = std::stoi(sectest::Run("cd " + Quote(dir_->path()) + " && (python3 -m http.server --bind 127.0.0.1 " +
                                        std::to_string(port_) + " >/dev/null 2>&1 & echo $!)"));
    for (int i = 0; i < 100; ++i) {
      int s = 0;
      sectest::Run("python3 -c 'import socket; socket.create_connection((\"127.0.0.1\"," + std::to_string(port_) +
                       "),1)' 2>/dev/null",
                   &s);
      if (s == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  static void TearDownTestSuite() {
    if (serverPid_ > 0) ::kill(serverPid_, SIGTERM);
    delete dir_;
  }

  TQsCertificate* Cert(const std::string& name) {
    auto& c = certs_[name];
    if (!c) {
      c = std::make_unique<TQsCertificate>();
      c->ImportFrom(Utf8ToString((*dir_ / (name + ".pem")).string()));
    }
    return c.get();
  }

  // openssl verify's answer for leaf, with the intermediate untrusted.
  static bool OpenSslAccepts(const std::string& root, const std::string& inter, const std::string& leaf,
                             const std::string& options = "") {
    int status = 0;
    sectest::Run("cd " + Quote(dir_->path()) + " && openssl verify " + options + " -CAfile " + root + ".pem -untrusted " +
                     inter + ".pem " + leaf + ".pem >/dev/null 2>&1",
                 &status);
    return status == 0;
  }

  // Downloads every CRL asked for, keeping them.
  TQsGetCRLEvent Downloader() {
    return [this](TObject*, const TQsGeneralNames& point, bool, TQsRevocationList*& crl) {
      ++asked_;
      const String url = point.GetItem(0)->Value();
      auto& held = crls_[StringToUtf8(url)];
      if (!held) held = TQsRevocationList::CreateFromURL(url);
      crl = held.get();
    };
  }

  TQsCertificateStatusSet Verify(const std::string& leaf, const std::string& inter, const std::string& root,
                                 const TQsGetCRLEvent& handler = nullptr) {
    TQsCertificateStatusSet status;
    TQsCertificateChain::VerifyChain(handler, {Cert(leaf), Cert(inter), Cert(root)}, status);
    return status;
  }

  static inline sectest::TempDir* dir_ = nullptr;
  static inline int port_ = 0;
  static inline int serverPid_ = 0;
  std::map<std::string, std::unique_ptr<TQsCertificate>> certs_;
  std::map<std::string, std::unique_ptr<TQsRevocationList>> crls_;
  int asked_ = 0;
};

TEST_F(TQsChainFixture, ChainsDecidedAsOpenSslDecides) {
  struct TCase {
    const char *Leaf, *Inter, *Root;
    TQsCertificateStatus Flag;  // csValid: accepted
  };
  for (const TCase& c : {TCase{"leaf", "inter", "root", csValid},
                         TCase{"leaf0", "inter0", "root0", csInvalidBasicConstraints},
                         TCase{"leafns", "nosign", "root", csInvalidKeyUsage}}) {
    SCOPED_TRACE(c.Leaf);
    const TQsCertificateStatusSet status = Verify(c.Leaf, c.Inter, c.Root);
    EXPECT_EQ(OpenSslAccepts(c.Root, c.Inter, c.Leaf), c.Flag == csValid);
    if (c.Flag == csValid)
      EXPECT_TRUE(status.Empty()) << status.Bits();
    else
      EXPECT_TRUE(status.Contains(c.Flag)) << status.Bits();
  }
  // Without its root the chain is untrusted.
  TQsCertificateStatusSet status;
  TQsCertificateChain::VerifyChain(nullptr, {Cert("leaf"), Cert("inter")}, status);
  EXPECT_EQ(status, TQsCertificateStatusSet{csUntrustedRoot});
}

TEST_F(TQsChainFixture, DownloadedCRLsRevokeAsOpenSslDoes) {
  const std::string crlCheck = "-crl_check_all -CRLfile inter.crl -CRLfile root.crl";
  EXPECT_TRUE(OpenSslAccepts("root", "inter", "leaf", crlCheck));
  EXPECT_FALSE(OpenSslAccepts("root", "inter", "revoked", crlCheck));
  EXPECT_TRUE(Verify("leaf", "inter", "root", Downloader()).Empty());
  EXPECT_GT(asked_, 0);
  const TQsCertificateStatusSet status = Verify("revoked", "inter", "root", Downloader());
  EXPECT_TRUE(status.Contains(csCertificateIsRevoked)) << status.Bits();
  EXPECT_EQ(Cert("revoked")->RevocationReason(), keyCompromise);
  // The downloaded CRL is named after its URL.
  auto crl = TQsRevocationList::CreateFromURL(Utf8ToString("http://127.0.0.1:" + std::to_string(port_) + "/inter.crl"));
  EXPECT_EQ(crl->Name().size(), 40u);
  EXPECT_TRUE(crl->VerifySignedBy(Cert("inter")));
  EXPECT_FALSE(crl->VerifySignedBy(Cert("root")));
}

TEST_F(TQsChainFixture, MissingAndStaleCRLs) {
  // No CRL from the handler.
  auto none = [](TObject*, const TQsGeneralNames&, bool, TQsRevocationList*& crl) { crl = nullptr; };
  EXPECT_TRUE(Verify("leaf", "inter", "root", none).Contains(csCRLNotFound));
  auto raising = [](TObject*, const TQsGeneralNames&, bool, TQsRevocationList*&) { throw Exception(u"offline"); };
  EXPECT_TRUE(Verify("leaf", "inter", "root", raising).Contains(csCRLNotFound));
  // A stale CRL handed back again on the update request is not valid.
  int status = 0;
  sectest::Run("cd " + Quote(dir_->path()) + " && openssl ca -config ca.cnf -name ca_inter -cert inter.pem -keyfile inter.key "
               "-gencrl -crlsec 1 -out stale.crl 2>/dev/null", &status);
  ASSERT_EQ(status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  TQsRevocationList stale;
  stale.ImportFrom(Utf8ToString((*dir_ / "stale.crl").string()));
  std::vector<bool> updates;
  auto staleHandler = [&](TObject*, const TQsGeneralNames& point, bool update, TQsRevocationList*& crl) {
    if (point.GetItem(0)->Value().find(u"inter.crl") == String::npos) return;
    updates.push_back(update);
    crl = &stale;
  };
  EXPECT_TRUE(Verify("leaf", "inter", "root", staleHandler).Contains(csCRLIsNotValid));
  EXPECT_EQ(updates, (std::vector<bool>{false, true}));
  EXPECT_FALSE(OpenSslAccepts("root", "inter", "leaf", "-crl_check -CRLfile stale.crl"));
}

TEST_F(TQsChainFixture, DeltaIndirectAndExpiredCRLsDecidedAsOpenSslDecides) {
  std::ofstream(*dir_ / "mkcrl.py") << kCrlScript;
  const std::string deltaUrl = "http://127.0.0.1:" + std::to_string(port_) + "/delta.crl";
  struct TCase {
    const char* Name;
    std::string Base, Delta;  // JSON without "ca" and "out"; no delta when empty
    TQsCertificateStatus Flag;  // csValid: accepted
  } cases[] = {
      {"delta revokes", R"("number": 2000, "freshest": ")" + deltaUrl + R"(")",
       R"("number": 2001, "base": 2000, "entries": [{"cert": "leaf", "reason": "key_compromise"}])",
       csCertificateIsRevoked},
      {"delta removes a hold",
       R"("number": 2000, "freshest": ")" + deltaUrl + R"(", "entries": [{"cert": "leaf", "reason": "certificate_hold"}])",
       R"("number": 2001, "base": 2000, "entries": [{"cert": "leaf", "reason": "remove_from_crl"}])", csValid},
      {"held without delta", R"("number": 2000, "entries": [{"cert": "leaf", "reason": "certificate_hold"}])", "",
       csCertificateIsRevoked},
      {"expired", R"("number": 2000, "days": -1)", "", csCRLIsNotValid},
      {"indirect, other issuer",
       R"("number": 2000, "indirect": true, "entries": [{"cert": "leaf", "issuer": "Other CA"}])", "", csValid},
      {"indirect, own issuer after another",
       R"("number": 2000, "indirect": true, "entries": [{"cert": "revoked", "issuer": "Other CA"},
          {"cert": "leaf", "issuer": "Inter", "reason": "superseded"}])",
       "", csCertificateIsRevoked},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::map<std::string, std::unique_ptr<TQsRevocationList>> served;
    std::string crlFiles = "-CRLfile root.crl";
    for (const auto& [file, json] : {std::pair{"base", c.Base}, std::pair{"delta", c.Delta}}) {
      if (json.empty()) continue;
      int status = 0;
      const std::string request = R"({"ca": "inter", "out": ")" + std::string(file) + R"(.crl", )" + json + "}";
      sectest::Run("cd " + Quote(dir_->path()) + " && python3 mkcrl.py '" + request + "' 2>&1", &status);
      ASSERT_EQ(status, 0);
      served[std::string(file) == "base" ? "inter.crl" : "delta.crl"] = std::make_unique<TQsRevocationList>();
      served[std::string(file) == "base" ? "inter.crl" : "delta.crl"]->ImportFrom(
          Utf8ToString((*dir_ / (std::string(file) + ".crl")).string()));
      crlFiles += " -CRLfile " + std::string(file) + ".crl";
    }
    served["root.crl"] = std::make_unique<TQsRevocationList>();
    served["root.crl"]->ImportFrom(Utf8ToString((*dir_ / "root.crl").string()));
    auto handler = [&](TObject*, const TQsGeneralNames& point, bool, TQsRevocationList*& crl) {
      const std::string url = StringToUtf8(point.GetItem(0)->Value());
      auto it = served.find(url.substr(url.rfind('/') + 1));
      crl = it == served.end() ? nullptr : it->second.get();
    };
    certs_.erase("leaf");  // a fresh certificate: no reason left from the case before
    const TQsCertificateStatusSet status = Verify("leaf", "inter", "root", handler);
    EXPECT_EQ(OpenSslAccepts("root", "inter", "leaf", "-crl_check_all -use_deltas -extended_crl " + crlFiles),
              c.Flag == csValid);
    if (c.Flag == csValid)
      EXPECT_TRUE(status.Empty()) << status.Bits();
    else
      EXPECT_TRUE(status.Contains(c.Flag)) << status.Bits();
  }
}

}  // namespace
