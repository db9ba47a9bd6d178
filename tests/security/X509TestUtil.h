// Helpers of the X.509 tests: certificates from the system folder and made by
// openssl at test time, parsed with the certificate template.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "SecurityTestUtil.h"
#include "security/TdsASN1.h"

namespace x509test {

namespace fs = std::filesystem;

inline std::string Quote(const fs::path& p) {
  std::string quoted(1, '\'');
  quoted += p.string();
  quoted += '\'';
  return quoted;
}

inline std::vector<fs::path> SystemCertificates() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/etc/ssl/certs", ec))
    if (e.path().extension() == ".pem") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

inline TBytes PemToDer(const fs::path& pem, const sectest::TempDir& dir) {
  const fs::path der = dir / "c.der";
  sectest::Run("openssl x509 -in " + Quote(pem) + " -outform DER -out " + Quote(der) + " 2>/dev/null");
  return sectest::ReadFile(der);
}

// A self-signed certificate whose extensions are the section [ext] of the
// configuration text; subject in openssl's /A=v/B=v form. Written as c.pem.
inline fs::path MakeCertificate(const sectest::TempDir& dir, const std::string& config, const std::string& subject,
                                const std::string& extraOptions = "") {
  sectest::WriteFile(dir / "req.cnf", [&] {
    const std::string text = "[req]\ndistinguished_name = dn\n[dn]\n" + config;
    return TBytes(text.begin(), text.end());
  }());
  const fs::path pem = dir / "c.pem";
  int status = 0;
  sectest::Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                   Quote(dir / "k.pem") + " -out " + Quote(pem) + " -days 10 -utf8 -subj \"" + subject +
                   "\" -config " + Quote(dir / "req.cnf") + " -extensions ext " + extraOptions + " 2>&1",
               &status);
  return status == 0 ? pem : fs::path();
}

// A parsed certificate; the compiler keeps its source.
struct TParsedCertificate {
  TBytes Der;
  TQsASN1Compiler Compiler;
  bool Ok = false;
  explicit TParsedCertificate(TBytes der) : Der(std::move(der)) { Ok = Compiler.Parse(atCertificate, Der); }
  TQsASN1Node* Node(std::u16string_view name) { return Compiler.FindNode(name); }
};

inline std::string Text(std::u16string_view s) { return StringToUtf8(s); }

inline std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  const size_t first = s.find_first_not_of(" \n");
  return first == std::string::npos ? std::string() : s.substr(first);
}

}  // namespace x509test
