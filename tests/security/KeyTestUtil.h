// Key tests' bridge to openssl: keys travel as traditional DER (PKCS #1 RSA,
// OpenSSL DSA, SEC 1 EC) and PKCS #8 for the 25519 curve, read and written
// with a small DER codec of the tests' own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SecurityTestUtil.h"
#include "base/KXBase64.h"
#include "security/TdsBridge.h"
#include "security/TdsSSLConsts.h"

namespace keytest {

// The code of the EQsError the call raises; seSuccess when it raises none.
inline TQsErrorCode CodeOf(const std::function<void()>& f) {
  // Only EQsError is turned into a code. Another exception type passes through to the test, so it
  // can't be mistaken for seSuccess.
  try {
    f();
  } catch (const EQsError& e) {
    return e.ErrorCode();
  }
  return seSuccess;
}

// The code of the EQsError that ImportFrom raises for the text; seSuccess when none.
inline TQsErrorCode ImportCode(TQsAsymmetricKey& key, const std::string& text, std::u16string_view password = u"") {
  TStringStream stream(Utf8ToString(text));
  return CodeOf([&] { key.ImportFrom(stream, password); });
}


// ---- a minimal DER codec ----

inline TBytes Tlv(uint8_t tag, const TBytes& value) {
  // Builds one element as tag, length, value. Lengths below 128 take one byte. Longer ones take
  // 0x80 plus the count of length bytes, then the length itself, high byte first: 300 becomes 82
  // 01 2C.
  TBytes out{tag};
  const size_t n = value.size();
  if (n < 128) {
    out.push_back(uint8_t(n));
  } else {
    TBytes len;
    for (size_t v = n; v; v >>= 8) len.insert(len.begin(), uint8_t(v));
    out.push_back(uint8_t(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

inline TBytes Cat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// For non-negative values that yield at least one byte, since b[0] is read directly. DER integers
// are signed, so a set top bit gets a zero byte in front: 0x80 is stored as 00 80 and would
// otherwise read as negative.
inline TBytes Int(const TBigInteger& v) {
  TBytes b = v.GetBytes();
  if (b[0] & 0x80) b.insert(b.begin(), 0);
  return Tlv(0x02, b);
}

// Needs at least two arcs, as the first two share a byte: 1.3 gives 1 * 40 + 3 = 0x2B.
inline TBytes Oid(const std::string& dotted) {
  std::vector<uint64_t> arcs;
  for (size_t pos = 0; pos <= dotted.size();) {
    size_t dot = dotted.find('.', pos);
    if (dot == std::string::npos) dot = dotted.size();
    arcs.push_back(std::stoull(dotted.substr(pos, dot - pos)));
    pos = dot + 1;
  }
  TBytes body{uint8_t(arcs[0] * 40 + arcs[1])};
  for (size_t i = 2; i < arcs.size(); ++i) {
    TBytes enc;
    // Base 128, built from the low end. The first group written is the last byte and has a clear
    // top bit; those put before it carry 0x80 to say more follows. 840 is 6 * 128 + 72, so it
    // becomes 86 48. An arc of 0 still yields one byte.
    for (uint64_t v = arcs[i];; v >>= 7) {
      enc.insert(enc.begin(), uint8_t((v & 0x7F) | (enc.empty() ? 0 : 0x80)));
      if (v < 128) break;
    }
    body.insert(body.end(), enc.begin(), enc.end());
  }
  return Tlv(0x06, body);
}

// The elements of a constructed value.
inline std::vector<std::pair<uint8_t, TBytes>> Elements(const TBytes& der) {
  // Walks one level only; nested values stay encoded until a caller splits them again. Expects
  // complete elements with one-byte tags.
  std::vector<std::pair<uint8_t, TBytes>> out;
  for (size_t i = 0; i + 2 <= der.size();) {
    const uint8_t tag = der[i++];
    size_t n = der[i++];
    if (n & 0x80) {
      const size_t bytes = n & 0x7F;
      n = 0;
      for (size_t j = 0; j < bytes; ++j) n = (n << 8) | der[i++];
    }
    out.emplace_back(tag, TBytes(der.begin() + long(i), der.begin() + long(i + n)));
    i += n;
  }
  return out;
}

// Strips the outer header. Throws std::out_of_range when there is no element.
inline TBytes Content(const TBytes& der) { return Elements(der).at(0).second; }

inline std::string ToPEM(const std::string& label, const TBytes& der) {
  std::string b64 = StringToUtf8(TBase64::EncodeToString(der)), out = "-----BEGIN " + label + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

inline std::string Hex(const TBytes& b) { return StringToUtf8(BytesToHex(b)); }

// ---- openssl keys into ours and back ----

inline std::unique_ptr<TQsAsymmetricKey> KeyFromDER(const TBytes& der, TQsAsymmetricAlgorithm algorithm) {
  auto key = std::make_unique<TQsAsymmetricKey>();
  // Element 0 is the version, so key numbers start at index 1.
  auto e = Elements(Content(der));
  auto num = [&](size_t i) { return TBigInteger(e.at(i).second); };
  if (algorithm == aaRSA) {
    // PKCS #1 stores n, e, d, p, q, dp, dq, qinv at 1 to 8. The initializer follows the key
    // structure's order instead, so the indices jump.
    TQsKeyAccess::SetRSAKeyData(*key, {num(3), num(4), num(5), num(8), num(6), num(7), num(2), num(1)});
  } else if (algorithm == aaDSA) {
    // The file holds p, q, g, y, x at 1 to 5; here x comes first.
    TQsKeyAccess::SetDSAKeyData(*key, {num(5), num(3), num(1), num(2), num(4)});
  } else {
    // SEC 1: version, private key, [0] curve OID, [1] public point.
    std::string oid;
    // The [0] wrapper holds a whole OID element, so one more header comes off to leave the bare
    // body compared below. If no listed curve matches, the key is returned with no key data set.
    const TBytes oidBytes = Content(e.at(2).second);
    for (auto name : {secp160r1, secp160r2, secp160k1, secp192r1, secp192k1, secp224r1, secp224k1, secp256r1,
                      secp256k1, secp384r1, secp521r1, sect163r1, sect163r2, sect163k1, sect193r1, sect193r2,
                      sect233r1, sect233k1, sect239k1, sect283r1, sect283k1, sect409r1, sect409k1, sect571r1,
                      sect571k1})
      if (Content(Oid(StringToUtf8(TQsCipherSuites::CurveToOID(name)))) == oidBytes) {
        TQsECKeyData data;
        data.CurveName = name;
        data.Curve = TQsCurve::CreateNamed(name);
        // Inside [1] is a BIT STRING, whose first octet must go before the point can be decoded.
        TBytes point = Content(e.at(3).second);
        point.erase(point.begin());  // unused-bits octet
        data.PublicPoint = data.Curve->DecodePoint(point, 0, point.size());
        data.PrivateValue = TBigInteger(e.at(1).second);
        TQsKeyAccess::SetECKeyData(*key, std::move(data));
      }
  }
  return key;
}

inline std::string KeyToPEM(TQsAsymmetricKey& key) {
  const int version = 0;
  if (key.Algorithm() == aaRSA) {
    const TQsRSAKeyData& d = key.RSAData();
    // File order again, the reverse of the mapping in KeyFromDER.
    return ToPEM("RSA PRIVATE KEY", Tlv(0x30, Cat({Int(version), Int(*d.PubMod), Int(*d.PubExp), Int(*d.D), Int(*d.P),
                                                   Int(*d.Q), Int(*d.DP), Int(*d.DQ), Int(*d.U)})));
  }
  if (key.Algorithm() == aaDSA) {
    const TQsDSAKeyData& d = key.DSAData();
    return ToPEM("DSA PRIVATE KEY",
                 Tlv(0x30, Cat({Int(version), Int(*d.P), Int(*d.Q), Int(*d.G), Int(*d.Y), Int(*d.X)})));
  }
  const TQsECKeyData& d = key.ECData();
  // Must come before the general EC path: here the private value is held as T32BytesField, and
  // std::get<TBigInteger> would throw.
  if (key.ECData().CurveName == curve25519) {
    auto& curve = static_cast<const TQs25519Curve&>(*d.Curve);
    const std::string oid = curve.Kind() == ckEd25519 ? "1.3.101.112" : "1.3.101.110";
    const TBytes seed = std::get<T32BytesField>(*d.PrivateValue).GetBytes();
    // PKCS #8 wraps the key in two OCTET STRINGs. A 32-byte seed gives 04 22 04 20 and then the
    // seed.
    return ToPEM("PRIVATE KEY", Tlv(0x30, Cat({Int(0), Tlv(0x30, Oid(oid)), Tlv(0x04, Tlv(0x04, seed))})));
  }
  // The leading zero says that no bits of the last octet are unused.
  TBytes bit{0};
  const TBytes point = d.Curve->EncodePoint(d.PublicPoint.get());
  bit.insert(bit.end(), point.begin(), point.end());
  const TBytes priv = d.Curve->FieldElementBytes(std::get<TBigInteger>(*d.PrivateValue));
  return ToPEM("EC PRIVATE KEY",
               Tlv(0x30, Cat({Int(1), Tlv(0x04, priv),
                              Tlv(0xA0, Oid(StringToUtf8(TQsCipherSuites::CurveToOID(d.CurveName)))),
                              Tlv(0xA1, Tlv(0x03, bit))})));
}

// Runs a command that must succeed; its output.
inline std::string Must(const std::string& command) {
  int status = 0;
  std::string out = sectest::Run(command + " 2>&1", &status);
  // A non-fatal check: on failure the test goes on and the caller still gets the output, error
  // text included.
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

// A key made by openssl with the genpkey / ecparam arguments, and its PEM file.
inline std::unique_ptr<TQsAsymmetricKey> OpenSSLKey(const sectest::TempDir& dir, const std::string& file,
                                                    const std::string& generate, TQsAsymmetricAlgorithm algorithm) {
  const std::string pem = (dir / file).string();
  Must(generate + " -out " + pem);
  // The -traditional form is what gives KeyFromDER the bare RSA, DSA or EC structure instead of a
  // PKCS #8 wrapper. The PEM file stays in the folder for later commands.
  Must("openssl pkey -in " + pem + " -traditional -outform DER -out " + pem + ".der");
  return KeyFromDER(sectest::ReadFile(pem + ".der"), algorithm);
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  sectest::WriteFile(path, TBytes(text.begin(), text.end()));
}

inline TBytes Bytes(const std::string& s) { return TBytes(s.begin(), s.end()); }

}  // namespace keytest
