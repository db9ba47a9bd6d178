/*
 * Converts hello extensions to and from their wire form and holds the data a TLS session or an
 * asynchronous call leaves behind. An extension list encodes by asking each item for its body and
 * wrapping it in type and length; decoding finds the class through two parallel tables, lets a new
 * object read its body and adds it unless its kind is already there. Key shares create their
 * private keys while being encoded, so encoding can change state. The remaining code maps protocol
 * versions and compression codes, copies and wipes resumption secrets, and reports completion once
 * to a callback and to waiters.
 */
#include "tls/TdsSSLTypes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "base/KXHash.h"
#include "base/KXRandom.h"
#include "security/TdsSSLConsts.h"

namespace {

[[noreturn]] void Fail(TQsErrorCode code) { throw EQsError(code); }
[[noreturn]] void Bad() { Fail(seWrongExtensionData); }
// Rejects malformed extension bodies with seWrongExtensionData; decoders call it before they read
// the bytes that the condition vouches for.
void Require(bool condition) {
  if (!condition) Bad();
}

void CheckIndex(int index, size_t count) {
  // The sign is tested before the cast, which would turn a negative index into a huge positive
  // one.
  if (index < 0 || static_cast<size_t>(index) >= count)
    throw Exception(Format(SListIndexOutOfBounds, {index}));
}

// The item at index of a vector; "List index out of bounds (%d)" outside.
template <class List>
auto& ItemAt(List& items, int index) {
  CheckIndex(index, items.size());
  return items[static_cast<size_t>(index)];
}

// Makes no bounds test, so the caller must know that two bytes are there. The result is 0 to 65535
// in a signed type, which lets length arithmetic go below zero and be tested.
int32_t BE16(const TBytes& bytes, int32_t position) { return (bytes[position] << 8) | bytes[position + 1]; }

// Writes the low 16 bits only, so a value must be at most 65535.
void PutBE16(TBytes& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// A 2-byte list length and the 2-byte code of every row.
template <class Codes>
TBytes CodeList16(const std::vector<uint8_t>& rows, const Codes& codes) {
  // Three rows give a length of 6 and 8 bytes in all. Each row must be a valid index into the code
  // table.
  TBytes out;
  PutBE16(out, 2 * rows.size());
  for (uint8_t row : rows) PutBE16(out, codes[row]);
  return out;
}

// A 2-byte length and the bytes.
void PutVector16(TBytes& out, const TBytes& data) {
  PutBE16(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

// Bodies that are a 2-byte list length and the list: false for a body shorter
// than 2 bytes (an empty acknowledgement), bad unless the length fits exactly.
bool ReadList16(const TBytes& bytes, int32_t offset, int32_t count, bool even) {
  if (count < 2) return false;
  // The two length bytes do not count themselves: a body of 6 bytes must say 4. When Even is set,
  // an odd length is refused, so a loop in steps of two ends exactly at the end of the body.
  int32_t length = BE16(bytes, offset);
  Require(length == count - 2 && (!even || length % 2 == 0));
  return true;
}

// The group number of a named-group code; seInvalidEllipticCurveName when none.
uint8_t GroupOfCode(int32_t code) {
  // The reverse of indexing NamedGroupCodes: the position of the code is the group number.
  auto it = std::find(NamedGroupCodes.begin(), NamedGroupCodes.end(), code);
  if (it == NamedGroupCodes.end()) Fail(seInvalidEllipticCurveName);
  return static_cast<uint8_t>(it - NamedGroupCodes.begin());
}

// Group numbers below kFFDHEGroupBase equal TQsECName values; those from the base upward are
// finite-field groups, with the TQsFFDHEGroup value added to the base.
bool IsCurve(uint8_t group) { return group < kFFDHEGroupBase; }

TBytes Utf8Bytes(const String& text) {
  std::string utf8 = StringToUtf8(text);
  return TBytes(utf8.begin(), utf8.end());
}

String Utf8Text(const TBytes& bytes, int32_t offset, int32_t count) {
  return Utf8ToString(std::string_view(reinterpret_cast<const char*>(bytes.data()) + offset, static_cast<size_t>(count)));
}

// Not owned here, so the object must outlive its use. While it is null, encoding or decoding a
// share on a curve raises an internal error. The atomic lets one thread install it while others
// read it.
std::atomic<IQsKeyShareCurves*> gKeyShareCurves{nullptr};

// RFC 7919 primes, most significant digits first.
const char16_t* const kFFDHEPrimeHex[] = {
    // ffdhe2048
    u"FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF9"
    u"7D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD65612433F51F5F066ED0856365553DED1AF3B557135E7F57C935"
    u"984F0C70E0E68B77E2A689DAF3EFE8721DF158A136ADE73530ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FB"
    u"B96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB190B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F61"
    u"9172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD733BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA"
    u"886B423861285C97FFFFFFFFFFFFFFFF",
    // ffdhe3072
    u"FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF9"
    u"7D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD65612433F51F5F066ED0856365553DED1AF3B557135E7F57C935"
    u"984F0C70E0E68B77E2A689DAF3EFE8721DF158A136ADE73530ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FB"
    u"B96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB190B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F61"
    u"9172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD733BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA"
    u"886B4238611FCFDCDE355B3B6519035BBC34F4DEF99C023861B46FC9D6E6C9077AD91D2691F7F7EE598CB0FAC186D91C"
    u"AEFE130985139270B4130C93BC437944F4FD4452E2D74DD364F2E21E71F54BFF5CAE82AB9C9DF69EE86D2BC522363A0D"
    u"ABC521979B0DEADA1DBF9A42D5C4484E0ABCD06BFA53DDEF3C1B20EE3FD59D7C25E41D2B66C62E37FFFFFFFFFFFFFFFF",
    // ffdhe4096
    u"FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF9"
    u"7D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD65612433F51F5F066ED0856365553DED1AF3B557135E7F57C935"
    u"984F0C70E0E68B77E2A689DAF3EFE8721DF158A136ADE73530ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FB"
    u"B96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB190B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F61"
    u"9172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD733BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA"
    u"886B4238611FCFDCDE355B3B6519035BBC34F4DEF99C023861B46FC9D6E6C9077AD91D2691F7F7EE598CB0FAC186D91C"
    u"AEFE130985139270B4130C93BC437944F4FD4452E2D74DD364F2E21E71F54BFF5CAE82AB9C9DF69EE86D2BC522363A0D"
    u"ABC521979B0DEADA1DBF9A42D5C4484E0ABCD06BFA53DDEF3C1B20EE3FD59D7C25E41D2B669E1EF16E6F52C3164DF4FB"
    u"7930E9E4E58857B6AC7D5F42D69F6D187763CF1D5503400487F55BA57E31CC7A7135C886EFB4318AED6A1E012D9E6832"
    u"A907600A918130C46DC778F971AD0038092999A333CB8B7A1A1DB93D7140003C2A4ECEA9F98D0ACC0A8291CDCEC97DCF"
    u"8EC9B55A7F88A46B4DB5A851F44182E1C68A007E5E655F6AFFFFFFFFFFFFFFFF",
    // ffdhe6144
    u"FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF9"
    u"7D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD65612433F51F5F066ED0856365553DED1AF3B557135E7F57C935"
    u"984F0C70E0E68B77E2A689DAF3EFE8721DF158A136ADE73530ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FB"
    u"B96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB190B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F61"
    u"9172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD733BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA"
    u"886B4238611FCFDCDE355B3B6519035BBC34F4DEF99C023861B46FC9D6E6C9077AD91D2691F7F7EE598CB0FAC186D91C"
    u"AEFE130985139270B4130C93BC437944F4FD4452E2D74DD364F2E21E71F54BFF5CAE82AB9C9DF69EE86D2BC522363A0D"
    u"ABC521979B0DEADA1DBF9A42D5C4484E0ABCD06BFA53DDEF3C1B20EE3FD59D7C25E41D2B669E1EF16E6F52C3164DF4FB"
    u"7930E9E4E58857B6AC7D5F42D69F6D187763CF1D5503400487F55BA57E31CC7A7135C886EFB4318AED6A1E012D9E6832"
    u"A907600A918130C46DC778F971AD0038092999A333CB8B7A1A1DB93D7140003C2A4ECEA9F98D0ACC0A8291CDCEC97DCF"
    u"8EC9B55A7F88A46B4DB5A851F44182E1C68A007E5E0DD9020BFD64B645036C7A4E677D2C38532A3A23BA4442CAF53EA6"
    u"3BB454329B7624C8917BDD64B1C0FD4CB38E8C334C701C3ACDAD0657FCCFEC719B1F5C3E4E46041F388147FB4CFDB477"
    u"A52471F7A9A96910B855322EDB6340D8A00EF092350511E30ABEC1FFF9E3A26E7FB29F8C183023C3587E38DA0077D9B4"
    u"763E4E4B94B2BBC194C6651E77CAF992EEAAC0232A281BF6B3A739C1226116820AE8DB5847A67CBEF9C9091B462D538C"
    u"D72B03746AE77F5E62292C311562A846505DC82DB854338AE49F5235C95B91178CCF2DD5CACEF403EC9D1810C6272B04"
    u"5B3B71F9DC6B80D63FDD4A8E9ADB1E6962A69526D43161C1A41D570D7938DAD4A40E329CD0E40E65FFFFFFFFFFFFFFFF",
    // ffdhe8192
    u"FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF9"
    u"7D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD65612433F51F5F066ED0856365553DED1AF3B557135E7F57C935"
    u"984F0C70E0E68B77E2A689DAF3EFE8721DF158A136ADE73530ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FB"
    u"B96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB190B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F61"
    u"9172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD733BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA"
    u"886B4238611FCFDCDE355B3B6519035BBC34F4DEF99C023861B46FC9D6E6C9077AD91D2691F7F7EE598CB0FAC186D91C"
    u"AEFE130985139270B4130C93BC437944F4FD4452E2D74DD364F2E21E71F54BFF5CAE82AB9C9DF69EE86D2BC522363A0D"
    u"ABC521979B0DEADA1DBF9A42D5C4484E0ABCD06BFA53DDEF3C1B20EE3FD59D7C25E41D2B669E1EF16E6F52C3164DF4FB"
    u"7930E9E4E58857B6AC7D5F42D69F6D187763CF1D5503400487F55BA57E31CC7A7135C886EFB4318AED6A1E012D9E6832"
    u"A907600A918130C46DC778F971AD0038092999A333CB8B7A1A1DB93D7140003C2A4ECEA9F98D0ACC0A8291CDCEC97DCF"
    u"8EC9B55A7F88A46B4DB5A851F44182E1C68A007E5E0DD9020BFD64B645036C7A4E677D2C38532A3A23BA4442CAF53EA6"
    u"3BB454329B7624C8917BDD64B1C0FD4CB38E8C334C701C3ACDAD0657FCCFEC719B1F5C3E4E46041F388147FB4CFDB477"
    u"A52471F7A9A96910B855322EDB6340D8A00EF092350511E30ABEC1FFF9E3A26E7FB29F8C183023C3587E38DA0077D9B4"
    u"763E4E4B94B2BBC194C6651E77CAF992EEAAC0232A281BF6B3A739C1226116820AE8DB5847A67CBEF9C9091B462D538C"
    u"D72B03746AE77F5E62292C311562A846505DC82DB854338AE49F5235C95B91178CCF2DD5CACEF403EC9D1810C6272B04"
    u"5B3B71F9DC6B80D63FDD4A8E9ADB1E6962A69526D43161C1A41D570D7938DAD4A40E329CCFF46AAA36AD004CF600C838"
    u"1E425A31D951AE64FDB23FCEC9509D43687FEB69EDD1CC5E0B8CC3BDF64B10EF86B63142A3AB8829555B2F747C932665"
    u"CB2C0F1CC01BD70229388839D2AF05E454504AC78B7582822846C0BA35C35F5C59160CC046FD8251541FC68C9C86B022"
    u"BB7099876A460E7451A8A93109703FEE1C217E6C3826E52C51AA691E0E423CFC99E9E31650C1217B624816CDAD9A95F9"
    u"D5B8019488D9C0A0A1FE3075A577E23183F81D4A3F2FA4571EFC8CE0BA8A4FE8B6855DFE72B0A66EDED2FBABFBE58A30"
    u"FAFABE1C5D71A87E2F741EF8C1FE86FEA6BBFDE530677F0D97D11D49F7A8443D0822E506A9F4614E011E2A94838FF88C"
    u"D68C8BB7C5C6424CFFFFFFFFFFFFFFFF",
};

struct TFFDHEGroups {
  TBigInteger Generator{2};
  std::vector<TBigInteger> Primes;
  TFFDHEGroups() {
    // FFDHEPrime indexes this vector with the group value, so the hex table must keep the order of
    // TQsFFDHEGroup.
    for (const char16_t* hex : kFFDHEPrimeHex) Primes.emplace_back(std::u16string_view(hex), 16);
  }
};

const TFFDHEGroups& Groups() {
  // The primes are parsed on first use, and C++ makes that initialisation happen once even with
  // several threads. References handed out stay valid until program exit.
  static const TFFDHEGroups groups;
  return groups;
}

}  // namespace

const TBigInteger& FFDHEPrime(TQsFFDHEGroup group) {
  RTL_ASSERT(group <= ffdhe8192, u"TdsSSLTypes");
  return Groups().Primes[group];
}

const TBigInteger& FFDHEGenerator() { return Groups().Generator; }

IQsKeyShareCurves* KeyShareCurves() { return gKeyShareCurves; }
void SetKeyShareCurves(IQsKeyShareCurves* curves) { gKeyShareCurves = curves; }

// Indexed by TQsTLSExtensionKind and parallel to ExtensionClasses: a new kind needs its row at the
// same place in both. The first row, 65535, belongs to the unknown kind.
const std::array<uint16_t, kExtensionKindCount> ExtensionTypeCodes = {
    65535, 0, 1, 23, 35, 13, 5, 18, 16, 30032, 10, 11, 65281, 42, 43, 44, 50, 51, 49,
};

template <class T>
static std::unique_ptr<TQsTLSExtension> Make() {
  return std::make_unique<T>();
}

const std::array<TQsTLSExtensionClass, kExtensionKindCount> ExtensionClasses = {{
    {u"TQsTLSUnknownExtension", Make<TQsTLSUnknownExtension>},
    {u"TQsTLSServerNameExtension", Make<TQsTLSServerNameExtension>},
    {u"TQsTLSMaxFragmentLengthExtension", Make<TQsTLSMaxFragmentLengthExtension>},
    {u"TQsTLSExtendedMasterSecretExtension", Make<TQsTLSExtendedMasterSecretExtension>},
    {u"TQsTLSSessionTicketExtension", Make<TQsTLSSessionTicketExtension>},
    {u"TQsTLSSignatureAlgorithmsExtension", Make<TQsTLSSignatureAlgorithmsExtension>},
    {u"TQsTLSStatusRequestExtension", Make<TQsTLSStatusRequestExtension>},
    {u"TQsTLSSignedCertificateTimestampExtension", Make<TQsTLSSignedCertificateTimestampExtension>},
    {u"TQsTLSALPNExtension", Make<TQsTLSALPNExtension>},
    {u"TQsTLSChannelIdExtension", Make<TQsTLSChannelIdExtension>},
    {u"TQsTLSSupportedGroupsExtension", Make<TQsTLSSupportedGroupsExtension>},
    {u"TQsTLSECPointFormatsExtension", Make<TQsTLSECPointFormatsExtension>},
    {u"TQsTLSRenegotiationInfoExtension", Make<TQsTLSRenegotiationInfoExtension>},
    {u"TQsTLSEarlyDataExtension", Make<TQsTLSEarlyDataExtension>},
    {u"TQsTLSSupportedVersionsExtension", Make<TQsTLSSupportedVersionsExtension>},
    {u"TQsTLSCookieExtension", Make<TQsTLSCookieExtension>},
    {u"TQsTLSSignatureAlgorithmsCertExtension", Make<TQsTLSSignatureAlgorithmsCertExtension>},
    {u"TQsTLSKeyShareExtension", Make<TQsTLSKeyShareExtension>},
    {u"TQsTLSPostHandshakeAuthExtension", Make<TQsTLSPostHandshakeAuthExtension>},
}};

// ---------------------------------------------------------------------------

void TQsTLSExtension::AssignTo(TQsTLSExtension& target) const { RaiseAssignError(target); }

void TQsTLSExtension::RaiseAssignError(const TQsTLSExtension& target) const {
  throw EQsError(seAssignError, {ClassName(), target.ClassName()});
}

// Type, body length, body. An extension of type 23 with an empty body becomes 00 17 00 00.
TBytes TQsTLSExtension::ToBytes() {
  TBytes body = Encode();
  TBytes out;
  PutBE16(out, GetType());
  PutVector16(out, body);
  return out;
}

// Strict kinds refuse a body that is not empty. The others accept one and ignore its content, so a
// server's reply with data does not fail.
template <class Derived, TQsTLSExtensionKind Kind, bool Strict>
void TQsTLSEmptyExtension<Derived, Kind, Strict>::Decode(const TBytes&, int32_t, int32_t count) {
  if (Strict) Require(count == 0);
}
// The empty extensions' vtables are emitted wherever one is constructed: Decode once for each.
template class TQsTLSEmptyExtension<TQsTLSExtendedMasterSecretExtension, ekExtendedMasterSecret, true>;
template class TQsTLSEmptyExtension<TQsTLSStatusRequestExtension, ekStatusRequest, false>;
template class TQsTLSEmptyExtension<TQsTLSSignedCertificateTimestampExtension, ekSignedCertificateTimestamp, false>;
template class TQsTLSEmptyExtension<TQsTLSChannelIdExtension, ekChannelId, false>;
template class TQsTLSEmptyExtension<TQsTLSPostHandshakeAuthExtension, ekPostHandshakeAuth, true>;

void TQsTLSUnknownExtension::Decode(const TBytes& bytes, int32_t offset, int32_t count) {
  body_.assign(bytes.begin() + offset, bytes.begin() + offset + count);
}

bool IsIPAddress(const String& host) {
  if (host.find(u':') != String::npos) return true;  // IPv6
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char16_t c) { return c == u'.' || (c >= u'0' && c <= u'9'); });
}

bool TQsTLSServerNameExtension::Omitted() const {
  // True only when there are names and each is an address. An empty list is still sent, and Encode
  // then writes one empty name.
  return !names_.empty() && std::all_of(names_.begin(), names_.end(), IsIPAddress);
}

// Addresses are left out, since server_name carries host names only. Each entry is a zero type
// byte, a 2-byte length and UTF-8 text: "ab" gives the body 00 05 00 00 02 61 62.
TBytes TQsTLSServerNameExtension::Encode() {
  TBytes list;
  std::vector<String> names;
  std::copy_if(names_.begin(), names_.end(), std::back_inserter(names), [](const String& n) { return !IsIPAddress(n); });
  if (names.empty()) names.emplace_back();
  for (const String& name : names) {
    list.push_back(0);
    TBytes utf8 = Utf8Bytes(name);
    if (utf8.size() > 0xFFFF) Fail(seInvalidInputArgs);
    PutVector16(list, utf8);
  }
  TBytes out;
  PutVector16(out, list);
  return out;
}

// An empty body is a server's acknowledgement and leaves no names.
void TQsTLSServerNameExtension::Decode(const TBytes& bytes, int32_t offset, int32_t count) {
  names_.clear();
  if (!ReadList16(bytes, offset, count, false)) return;
  int32_t position = offset + 2, end = offset + count;
  while (position < end) {
    // An entry needs its type byte and two length bytes before the length can be read; a type
    // other than 0 is refused.
    Require(end - position >= 3 && bytes[position] == 0);
    int32_t length = BE16(bytes, position + 1);
    position += 3;
    // Compared with what remains after the 3-byte header, so a name cannot run past the body.
    Require(length <= end - position);
    names_.push_back(Utf8Text(bytes, position, length));
    position += length;
  }
}

TBytes TQsTLSALPNExtension::Encode() {
  TBytes list;
  for (const String& name : names_) {
    TBytes utf8 = Utf8Bytes(name);
    // The length of a protocol name takes one byte on the wire. The name "h2" gives the body 00 03
    // 02 68 32.
    if (utf8.size() > 255) Fail(seInvalidInputArgs);
    list.push_back(static_cast<uint8_t>(utf8.size()));
    list.insert(list.end(), utf8.begin(), utf8.end());
  }
  TBytes out;
  PutVector16(out, list);
  return out;
}

// Keeps the first name only, as a server's answer selects one protocol. A body of two bytes or
// fewer holds no name and is accepted as such.
void TQsTLSALPNExtension::Decode(const TBytes& bytes, int32_t offset, int32_t count) {
  names_.clear();
  if (count <= 2) return;
  ReadList16(bytes, offset, count, false);
  int32_t length = bytes[offset + 2];
  // Three bytes precede the name: two of list length and one of name length.
  Require(length <= count - 3);
  names_.push_back(Utf8Text(bytes, offset + 3, length));
}

TBytes TQsTLSMaxFragmentLengthExtension::Encode() {
  // The stored value counts from 0 and the wire code from 1, so 0 to 3 become 1 to 4; Decode takes
  // the 1 off again.
  if (value_ > 3) Fail(seInvalidInputArgs);
  return {static_cast<uint8_t>(value_ + 1)};
}

void TQsTLSMaxFragmentLengthExtension::Decode(const TBytes& bytes, int32_t offset, int32_t count) {
  Require(count == 1 && bytes[offset] >= 1 && bytes[offset] <= 4);
  value_ = static_cast<uint8_t>(bytes[offset] - 1);
}

void TQsTLSSessionTicketExtension::Decode(const TBytes& bytes, int32_t offset, int32_t count) {
  // The whole body is the ticket. Unlike a cookie, it has no length field of its own inside.
  ticket_.assign(bytes.begin() + offset, bytes.begin() + offset + count);
}

TBytes TQsTLSCookieExtension::Encode() {
  TBytes out;
  PutVector16(out, cookie_);
  return out;
}

void TQsTLSCookieExtension::Decode(const TBytes& bytes, int32_t offset, int32_t count) {
  // The size test comes first, because BE16 reads two bytes unchecked.
  Require(count >= 2 && BE16(bytes, offset) == count - 2);
  cookie_.assign(bytes.begin() + offset + 2, bytes.begin() + offset + count);
}

// ---------------------------------------------------------------------------
// signature_algorithms

std::unique_ptr<TQsTLSSignatureAlgorithmsExtension> TQsTLSSignatureAlgorithmsExtension::CreateDefault() {
  auto e = std::make_unique<TQsTLSSignatureAlgorithmsExtension>();
  // The rows are sent in this order, which tells the peer the preference; row 12 comes after 13
  // and 14, so it is offered last.
  for (uint8_t row : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 12}) e->AddRow(row);
  return e;
}

// Finds the table row that has both the hash and the signature algorithm and takes the first
// match. A pair without a row raises an error and adds nothing.
void TQsTLSSignatureAlgorithmsExtension::Add(TQsHashAlgorithm hash, TQsAsymmetricAlgorithm signature) {
  for (size_t row = 0; row < kSignatureSchemeCount; ++row)
    if (SignatureSchemes[row].Hash == hash && SignatureSchemes[row].Signature == signature) {
      AddRow(static_cast<uint8_t>(row));
      return;
    }
  Fail(seInvalidSignatureSchemeAlgorithm);
}

void TQsTLSSignatureAlgorithmsExtension::AddRow(uint8_t row) {
  RTL_ASSERT(row < kSignatureSchemeCount, u"TdsSSLTypes");
  rows_.push_back(row);
}

uint8_t TQsTLSSignatureAlgorithmsExtension::Items(int index) const {
  return ItemAt(rows_, index);
}

TBytes TQsTLSSignatureAlgorithmsExtension::Encode() {
  return CodeList16(rows_, SignatureSchemeCodes);
}

void TQsTLSSignatureAlgorithmsExtension::Decode(const TBytes& bytes, int32_t offset, int32_t count) {
  rows_.clear();
  if (!ReadList16(bytes, offset, count, true)) return;
  for (int32_t position = offset + 2; position < offset + count; position += 2) {
    uint8_t row = TQsCipherSuites::SignatureSchemeFromBytes(bytes, static_cast<size_t>(position));
    // A scheme this table does not know is skipped rather than refused, so the result can be
    // shorter than the peer's list, or empty.
    if (row != kNoSignatureScheme) rows_.push_back(row);
  }
}

// ---------------------------------------------------------------------------
// supported_groups and ec_point_formats

void TQsTLSSupportedGroupsExtension::AddCurve(TQsECName curve) { AddGroup(static_cast<uint8_t>(curve)); }

void TQsTLSSupportedGroupsExtension::AddFFDHE(TQsFFDHEGroup group) {
  AddGroup(static_cast<uint8_t>(kFFDHEGroupBase + group));
}

// groups_ takes each group in order, curves_ only those that are curves. The indexes therefore
// differ: after one finite-field group and one curve, the curve is at 1 in groups_ and at 0 in
// curves_.
void TQsTLSSupportedGroupsExtension::AddGroup(uint8_t group) {
  RTL_ASSERT(group < kNamedGroupCount, u"TdsSSLTypes");
  groups_.push_back(group);
  if (IsCurve(group)) curves_.push_back(static_cast<TQsECName>(group));
}

void TQsTLSSupportedGroupsExtension::Clear() {
  curves_.clear();
  groups_.clear();
}

TQsECName TQsTLSSupportedGroupsExtension::Curves(int index) const {
  return ItemAt(curves_, index);
}

void TQsTLSSupportedGroupsExtension::SetCurves(int index, TQsECName curve) {
  ItemAt(curves_, index) = curve;
}

uint8_t TQsTLSSupportedGroupsExtension::Groups(int index) const {
  return ItemAt(groups_, index);
}

void TQsTLSSupportedGroupsExtension::SetGroups(int index, uint8_t group) {
  uint8_t& slot = ItemAt(groups_, index);
  RTL_ASSERT(group < kNamedGroupCount, u"TdsSSLTypes");
  slot = group;
}

TBytes TQsTLSSupportedGroupsExtension::Encode() {
  return CodeList16(groups_, NamedGroupCodes);
}

void TQsTLSSupportedGroupsExtension::Decode(const TBytes& bytes, int32_t offset, int32_t count) {
  Clear();
  if (!ReadList16(bytes, offset, count, true)) return;
  // Going through AddGroup fills both lists. An unknown code ends decoding with
  // seInvalidEllipticCurveName, unlike unknown signature schemes, which are skipped.
  for (int32_t position = offset + 2; position < offset + count; position += 2)
    AddGroup(GroupOfCode(BE16(bytes, position)));
}

void TQsTLSSupportedGroupsExtension::CopyFrom(const TQsTLSSupportedGroupsExtension& other) {
  curves_ = other.curves_;
  groups_ = other.groups_;
}

TBytes TQsTLSECPointFormatsExtension::Encode() {
  // The first byte holds the place of the count, filled in once the formats are known; two formats
  // make it 2.
  TBytes out{0};
  for (TQsECPointFormat f : {pfUncompressed, pfAnsiX962CompressedPrime, pfAnsiX962CompressedChar2})
    if (formats_.Contains(f)) out.push_back(f);
  out[0] = static_cast<uint8_t>(out.size() - 1);
  return out;
}

void TQsTLSECPointFormatsExtension::Decode(const TBytes& bytes, int32_t offset, int32_t count) {
  formats_ = {};
  if (count == 0) return;
  Require(bytes[offset] == count - 1);
  // Codes above the last known format are ignored, so a peer may list others without failing the
  // handshake.
  for (int32_t i = 1; i < count; ++i)
    if (bytes[offset + i] <= pfAnsiX962CompressedChar2) formats_.Include(static_cast<TQsECPointFormat>(bytes[offset + i]));
}

// ---------------------------------------------------------------------------
// renegotiation_info

void TQsTLSRenegotiationInfoExtension::SetClientVerifyData(const TBytes& bytes, int32_t offset, int32_t count) {
  // This value goes into the next renegotiation's extension and is compared with what the peer
  // returns. What was received earlier belongs to an older handshake and is dropped.
  ownClient_.assign(bytes.begin() + offset, bytes.begin() + offset + count);
  receivedClient_.clear();
}

void TQsTLSRenegotiationInfoExtension::SetServerVerifyData(const TBytes& bytes, int32_t offset, int32_t count) {
  ownServer_.assign(bytes.begin() + offset, bytes.begin() + offset + count);
  receivedServer_.clear();
}

void TQsTLSRenegotiationInfoExtension::Clear() {
  ownClient_.clear();
  ownServer_.clear();
  receivedClient_.clear();
  receivedServer_.clear();
}

TBytes TQsTLSRenegotiationInfoExtension::Encode() {
  // A first handshake sends a single zero byte, meaning no earlier verify data. A renegotiation
  // sends the client's verify data behind its length byte, so 12 bytes of data give a body of 13.
  if (!renegotiating_) return {0};
  TBytes out{static_cast<uint8_t>(ownClient_.size())};
  out.insert(out.end(), ownClient_.begin(), ownClient_.end());
  return out;
}

void TQsTLSRenegotiationInfoExtension::Decode(const TBytes& bytes, int32_t offset, int32_t count) {
  if (count < 1 || bytes[offset] != count - 1) Fail(seInvalidMessage);
  // A server's answer joins the client's and the server's verify data, which have equal lengths. A
  // body of 25 bytes has 24 after the length byte, so each part gets 12; a body of one zero byte
  // leaves both empty.
  int32_t half = (count - 1) / 2;
  auto start = bytes.begin() + offset + 1;
  receivedClient_.assign(start, start + half);
  receivedServer_.assign(start + half, bytes.begin() + offset + count);
}

// Compares the server's answer with what this side kept. On a first handshake the client part must
// be empty, and passing marks the connection as secure, which later renegotiations require.
void TQsTLSRenegotiationInfoExtension::CheckReceived(const TQsTLSRenegotiationInfoExtension& received) {
  receivedClient_ = received.receivedClient_;
  receivedServer_ = received.receivedServer_;
  if (!renegotiating_) {
    if (!receivedClient_.empty()) Fail(seInvalidMessage);
    secure_ = true;
    return;
  }
  // Without a successful check on the first handshake there is nothing to tie a renegotiation to,
  // so it is denied before any data is compared.
  if (!secure_) Fail(seRenegotiationDenied);
  if (receivedClient_.empty()) Fail(seInvalidMessage);
  auto differs = [](const TBytes& own, const TBytes& got) {
    return own.size() != got.size() || (!own.empty() && own != got);
  };
  // Both parts must match: this binds the new handshake to the one before it on the same
  // connection.
  if (differs(ownClient_, receivedClient_) || differs(ownServer_, receivedServer_))
    Fail(seInvalidRenegotiationInfo);
}

// ---------------------------------------------------------------------------
// early_data and supported_versions

TBytes TQsTLSEarlyDataExtension::Encode() {
  // Zero gives an empty body, the form used in a ClientHello; any other size is written as four
  // big-endian bytes, the form used in a session ticket.
  if (size_ == 0) return {};
  return {static_cast<uint8_t>(size_ >> 24), static_cast<uint8_t>(size_ >> 16), static_cast<uint8_t>(size_ >> 8),
          static_cast<uint8_t>(size_)};
}

void TQsTLSEarlyDataExtension::Decode(const TBytes& bytes, int32_t offset, int32_t count) {
  // Both forms are accepted. Four zero bytes and an empty body decode to the same size, 0.
  Require(count == 0 || count == 4);
  size_ = 0;
  for (int32_t i = 0; i < count; ++i) size_ = size_ << 8 | bytes[offset + i];
}

TBytes TQsTLSSupportedVersionsExtension::Encode() {
  TBytes out{0};
  // TLS 1.3 is offered under two codes, and Decode accepts either. The list runs from newest to
  // oldest: TLS 1.3 with TLS 1.2 gives 06 03 04 7F 1C 03 03. SSL 3.0 is not written here.
  if (versions_.Contains(spTls13)) out.insert(out.end(), {0x03, 0x04, 0x7F, 0x1C});
  if (versions_.Contains(spTls12)) out.insert(out.end(), {0x03, 0x03});
  if (versions_.Contains(spTls11)) out.insert(out.end(), {0x03, 0x02});
  if (versions_.Contains(spTls1)) out.insert(out.end(), {0x03, 0x01});
  out[0] = static_cast<uint8_t>(out.size() - 1);
  return out;
}

// Reads the server's form, which is one version without a list length, so it does not read back
// what Encode writes. Only the TLS 1.3 codes are accepted, since older versions are negotiated
// without this extension.
void TQsTLSSupportedVersionsExtension::Decode(const TBytes& bytes, int32_t offset, int32_t count) {
  Require(count == 2);
  int32_t version = BE16(bytes, offset);
  Require(version == 0x0304 || version == 0x7F1C);
  versions_ = {spTls13};
}

// ---------------------------------------------------------------------------
// key_share

void TQsTLSKeyShareExtension::AddGroup(uint8_t group) {
  RTL_ASSERT(group < kNamedGroupCount, u"TdsSSLTypes");
  // The entry starts without keys; Share makes them when the extension is first encoded.
  entries_.emplace_back();
  entries_.back().Group = group;
}

const TQsTLSKeyShareExtension::TEntry& TQsTLSKeyShareExtension::At(int index) const {
  return ItemAt(entries_, index);
}

uint8_t TQsTLSKeyShareExtension::Groups(int index) const { return At(index).Group; }

void TQsTLSKeyShareExtension::SetGroups(int index, uint8_t group) {
  TEntry& entry = ItemAt(entries_, index);
  RTL_ASSERT(group < kNamedGroupCount, u"TdsSSLTypes");
  entry.Group = group;
}

// This and the next three return pointers owned by the entry, and null for whatever the entry does
// not have.
const IQsKeyShareKeyPair* TQsTLSKeyShareExtension::KeyPairs(int index) const { return At(index).KeyPair.get(); }
const IQsKeySharePeerPoint* TQsTLSKeyShareExtension::PeerPoints(int index) const {
  return At(index).PeerPoint.get();
}
const TBigInteger* TQsTLSKeyShareExtension::Exponents(int index) const { return At(index).Exponent.get(); }
const TBigInteger* TQsTLSKeyShareExtension::PublicValues(int index) const { return At(index).PublicValue.get(); }

void TQsTLSKeyShareExtension::CopyFrom(const TQsTLSKeyShareExtension& other) {
  entries_.clear();
  // Only the groups are copied, so the copy makes keys of its own when encoded, and private keys
  // are not shared between handshakes.
  for (const TEntry& e : other.entries_) AddGroup(e.Group);
}

// Returns the public share and makes the key on the first call only. Encoding again must give the
// same share, because the private half kept here has to match what the peer was sent.
TBytes TQsTLSKeyShareExtension::Share(TEntry& entry) {
  if (IsCurve(entry.Group)) {
    if (!entry.KeyPair) {
      // Read once into a local, so that the null test and the call use the same object even if
      // another thread replaces it.
      IQsKeyShareCurves* curves = gKeyShareCurves;
      if (!curves) throw Exception(String(QsErrorMessages[seInternalError]));
      entry.KeyPair = curves->GenerateKeyPair(static_cast<TQsECName>(entry.Group));
    }
    return entry.KeyPair->PublicShare();
  }
  const TBigInteger& p = FFDHEPrime(static_cast<TQsFFDHEGroup>(entry.Group - kFFDHEGroupBase));
  if (!entry.Exponent) {
    // Half as many bits as the prime: for ffdhe2048, 2048 / 16 = 128 bytes, a 1024-bit exponent.
    TBytes random(static_cast<size_t>(p.BitCount() / 16));
    OSRandom().RandomBytes(random);
    entry.Exponent = std::make_unique<TBigInteger>(random);
    // The exponent now lives in the big integer, so the plain copy is wiped before its memory is
    // released.
    WipeBytes(random);
    entry.PublicValue = std::make_unique<TBigInteger>(FFDHEGenerator().ModPow(*entry.Exponent, p));
  }
  // Asks for the full length of the prime, 256 bytes for ffdhe2048, which is also the length
  // Decode demands from a peer.
  return entry.PublicValue->GetBytes(static_cast<size_t>(p.BitCount() / 8));
}

TBytes TQsTLSKeyShareExtension::Encode() {
  TBytes shares;
  for (TEntry& entry : entries_) {
    PutBE16(shares, NamedGroupCodes[entry.Group]);
    // May generate a key pair or an exponent, so the first encoding does the costly work and
    // changes the entry.
    PutVector16(shares, Share(entry));
  }
  TBytes out;
  PutVector16(out, shares);
  return out;
}

// Accepts three shapes: an empty body, a group alone as in a HelloRetryRequest, and one group with
// its share as in a ServerHello. The earlier entries are dropped first, so decode into a separate
// object if the own keys are still needed.
void TQsTLSKeyShareExtension::Decode(const TBytes& bytes, int32_t offset, int32_t count) {
  Clear();
  if (count == 0) return;
  Require(count >= 2);
  AddGroup(GroupOfCode(BE16(bytes, offset)));
  if (count < 4) return;
  int32_t length = BE16(bytes, offset + 2);
  // Two bytes of group and two of length precede the share, which must fill the rest exactly.
  Require(length == count - 4);
  TEntry& entry = entries_.back();
  const uint8_t* share = bytes.data() + offset + 4;
  if (IsCurve(entry.Group)) {
    IQsKeyShareCurves* curves = gKeyShareCurves;
    if (!curves) throw Exception(String(QsErrorMessages[seInternalError]));
    // DecodePoint needs a key pair of the curve, so one is made here. It is new and not the pair
    // whose share was sent to the peer.
    entry.KeyPair = curves->GenerateKeyPair(static_cast<TQsECName>(entry.Group));
    entry.PeerPoint = curves->DecodePoint(*entry.KeyPair, share, static_cast<size_t>(length));
    return;
  }
  // RFC 8446 4.2.8.1: 1 < Y < p - 1.
  const TBigInteger& p = FFDHEPrime(static_cast<TQsFFDHEGroup>(entry.Group - kFFDHEGroupBase));
  // The share must have the full length of the prime, leading zeros included: 256 bytes for
  // ffdhe2048.
  Require(length == (p.BitCount() + 7) / 8);
  TBigInteger y(share, static_cast<size_t>(length));
  // With 1 or p - 1 the shared secret could only be 1 or p - 1 whatever the exponent, and 0 would
  // give 0.
  Require(y.Compare(TBigInteger(1)) > 0 && y.Compare(p.Minus(TBigInteger(1))) < 0);
  // In a decoded entry this is the peer's value and Exponent stays null; in an encoded entry it is
  // this side's own value.
  entry.PublicValue = std::make_unique<TBigInteger>(std::move(y));
}

// ---------------------------------------------------------------------------
// The list

bool TQsTLSExtensionList::IsDuplicate(const TQsTLSExtension& extension, int except) const {
  for (int i = 0; i < Count(); ++i) {
    if (i == except) continue;
    const TQsTLSExtension& e = *items_[static_cast<size_t>(i)];
    if (extension.GetKind() == ekUnknown ? e.GetType() == extension.GetType() : e.GetKind() == extension.GetKind())
      return true;
  }
  return false;
}

// Takes ownership. If the kind is already present, the exception leaves the list as it was and the
// new extension is destroyed.
void TQsTLSExtensionList::Add(std::unique_ptr<TQsTLSExtension> extension) {
  RTL_ASSERT(extension != nullptr, u"TdsSSLTypes");
  if (IsDuplicate(*extension, -1)) throw EQsError(seExtensionClassDuplicated, {extension->ClassName()});
  items_.push_back(std::move(extension));
}

void TQsTLSExtensionList::SetItems(int index, std::unique_ptr<TQsTLSExtension> extension) {
  CheckIndex(index, items_.size());
  RTL_ASSERT(extension != nullptr, u"TdsSSLTypes");
  // The item being replaced is left out of the comparison, so an extension can take the place of
  // one of its own kind.
  if (IsDuplicate(*extension, index)) throw EQsError(seExtensionClassDuplicated, {extension->ClassName()});
  items_[static_cast<size_t>(index)] = std::move(extension);
}

void TQsTLSExtensionList::Delete(int index) {
  CheckIndex(index, items_.size());
  items_.erase(items_.begin() + index);
}

void TQsTLSExtensionList::Assign(const TQsTLSExtensionList& other) {
  if (&other == this) return;
  // The copies are built aside and moved in at the end, so an exception while copying leaves the
  // present items untouched.
  std::vector<std::unique_ptr<TQsTLSExtension>> copies;
  for (const auto& e : other.items_) {
    auto copy = e->Create();
    copy->Assign(*e);
    copies.push_back(std::move(copy));
  }
  items_ = std::move(copies);
}

TBytes TQsTLSExtensionList::Encode() {
  // An empty list gives no bytes at all, not even a length. If there are items but each is
  // omitted, the result is a length of zero, 00 00.
  if (items_.empty()) return {};
  TBytes block;
  for (auto& e : items_) {
    if (e->Omitted()) continue;
    TBytes one = e->ToBytes();
    block.insert(block.end(), one.begin(), one.end());
  }
  TBytes out;
  PutVector16(out, block);
  return out;
}

// The position in the code table selects the class. Null means an unknown type, for which Decode
// makes an object that keeps the raw body.
const TQsTLSExtensionClass* TQsTLSExtensionList::ClassOfType(uint16_t type) {
  for (size_t kind = 0; kind < kExtensionKindCount; ++kind)
    if (ExtensionTypeCodes[kind] == type) return &ExtensionClasses[kind];
  return nullptr;
}

void TQsTLSExtensionList::Decode(const TBytes& bytes, int32_t offset, int32_t count) {
  // The sum is made in 64 bits, so large arguments cannot overflow it. The tests run left to
  // right, and BE16 is reached only once two bytes are known to exist.
  if (offset < 0 || count < 0 || static_cast<int64_t>(bytes.size()) < static_cast<int64_t>(offset) + count ||
      count <= 1 || count < 2 + BE16(bytes, offset))
    Fail(seInvalidMessage);
  int32_t position = offset + 2;
  int32_t remaining = BE16(bytes, offset);
  // An extension header takes 4 bytes, so a remainder of 1 to 3 bytes ends the loop without an
  // error. Items already in the list stay, and a received extension of the same kind then counts
  // as a duplicate.
  while (remaining > 3) {
    uint16_t type = static_cast<uint16_t>(BE16(bytes, position));
    int32_t length = BE16(bytes, position + 2);
    // Header and body are taken off before the body is read, so a length that exceeds the block is
    // refused first. With 9 bytes remaining, a length of 5 leaves 0 and a length of 6 gives -1.
    remaining -= length + 4;
    if (remaining < 0) Bad();
    const TQsTLSExtensionClass* cls = ClassOfType(type);
    std::unique_ptr<TQsTLSExtension> extension = cls ? cls->Create() : std::make_unique<TQsTLSUnknownExtension>();
    if (!cls) static_cast<TQsTLSUnknownExtension&>(*extension).SetType(type);
    extension->Decode(bytes, position + 4, length);
    Add(std::move(extension));
    position += 4 + length;
  }
}

// ---------------------------------------------------------------------------
// Protocol versions and compression

bool TQsTLSProtocolHelper::IsProtocolEnabled(TQsSSLProtocols protocols, uint16_t versionWord) {
  switch (VersionCode(versionWord)) {
    case 30: return protocols.Contains(spSsl3);
    case 31: return protocols.Contains(spTls1);
    case 32: return protocols.Contains(spTls11);
    // A TLS 1.3 hello carries the TLS 1.2 version word, so this code is enabled by either
    // protocol.
    case 33: return protocols.Contains(spTls12) || protocols.Contains(spTls13);
    default: return false;
  }
}

TQsSSLProtocol TQsTLSProtocolHelper::ProtocolFromVersionWord(uint16_t versionWord) {
  switch (VersionCode(versionWord)) {
    case 31: return spTls1;
    case 32: return spTls11;
    case 33: return spTls12;
    case 34: return spTls13;
    // Codes not listed above fall back to SSL 3.0 rather than raising an error.
    default: return spSsl3;
  }
}

// The order given by the caller decides, not the order of the enumeration; Otherwise is returned
// when no listed protocol is in the set.
static TQsSSLProtocol FirstOf(TQsSSLProtocols protocols, std::initializer_list<TQsSSLProtocol> order,
                              TQsSSLProtocol otherwise) {
  for (TQsSSLProtocol p : order)
    if (protocols.Contains(p)) return p;
  return otherwise;
}

TQsSSLProtocol TQsTLSProtocolHelper::LowestEnabledProtocol(TQsSSLProtocols protocols) {
  // TLS 1.3 is both the last candidate and the result for an empty set, so it needs no place in
  // the list.
  return FirstOf(protocols, {spSsl3, spTls1, spTls11, spTls12}, spTls13);
}

TQsSSLProtocol TQsTLSProtocolHelper::HighestEnabledProtocol(TQsSSLProtocols protocols) {
  return FirstOf(protocols, {spTls13, spTls12, spTls11, spTls1, spSsl3}, spTls13);
}

uint16_t TQsTLSProtocolHelper::ClientHelloVersion(TQsSSLProtocols protocols) {
  // The word has the major version in its low byte: 0x0103 is TLS 1.0. It stops at TLS 1.2 because
  // TLS 1.3 is announced through supported_versions. An empty set gives the SSL 3.0 word.
  if (protocols.Contains(spTls13) || protocols.Contains(spTls12)) return 0x0303;
  if (protocols.Contains(spTls11)) return 0x0203;
  if (protocols.Contains(spTls1)) return 0x0103;
  return 0x0003;
}

TQsCompressionAlgorithm TQsTLSCompressionHelper::CompressionFromWire(const TBytes& bytes, size_t position) {
  if (position >= bytes.size()) Fail(seInvalidInputArgs);
  switch (bytes[position]) {
    case 0: return coNone;
    case 1: return coZLibDelayed;
    default: Fail(seInvalidCompressionAlgorithm);
  }
}

TBytes TQsTLSCompressionHelper::ClientHelloCompressionList(TQsCompressionAlgorithm setting) {
  // Code 0, no compression, is in the list in either case, since a peer must be able to decline
  // compression. The bytes come without a length in front.
  return setting == coNone ? TBytes{0} : TBytes{0, 1};
}

// ---------------------------------------------------------------------------
// Session state

void TQsTLSSessionTicket::Assign(const TQsTLSSessionTicket& other) {
  Ticket = other.Ticket;
  Lifetime = other.Lifetime;
  AgeAdd = other.AgeAdd;
  Nonce = other.Nonce;
  Extensions.Assign(other.Extensions);
}

TQsTLSSessionTicket* TQsTLSSessionTicketList::Items(int index) const {
  // The list keeps ownership; the pointer is valid until the ticket is replaced or removed.
  return ItemAt(items_, index).get();
}

void TQsTLSSessionTicketList::SetItems(int index, std::unique_ptr<TQsTLSSessionTicket> ticket) {
  ItemAt(items_, index) = std::move(ticket);
}

void TQsTLSSessionTicketList::Assign(const TQsTLSSessionTicketList& other) {
  if (&other == this) return;
  Clear();
  for (const auto& t : other.items_) {
    auto copy = std::make_unique<TQsTLSSessionTicket>();
    // Each ticket is copied with its extensions, so the two lists share no objects.
    copy->Assign(*t);
    Add(std::move(copy));
  }
}

void TQsTLSSessionInfo::SetResumable(bool value) {
  resumable_ = value;
  // Turning resumption off destroys what it needs. Setting the flag again later does not bring the
  // secret or the tickets back.
  if (!value) ClearSecrets();
}

void TQsTLSSessionInfo::SetMasterSecret(const TBytes& secret) {
  // The old secret is overwritten first, because the assignment may release its buffer with the
  // bytes still in it. The argument must therefore not be masterSecret_ itself.
  WipeBytes(masterSecret_);
  masterSecret_ = secret;
}

void TQsTLSSessionInfo::ClearSecrets() {
  WipeBytes(masterSecret_);
  // clear only sets the size to zero and does not overwrite the bytes, so the wipe has to come
  // before it.
  masterSecret_.clear();
  tickets_.Clear();
}

void TQsTLSSessionInfo::Assign(const TQsTLSSessionInfo& other) {
  // Needed for more than speed: on self-assignment SetMasterSecret would wipe the secret it is
  // about to copy.
  if (&other == this) return;
  // Copied directly, so the secret and tickets below are taken over whatever the flag says.
  resumable_ = other.resumable_;
  CipherSuite = other.CipherSuite;
  CompressionAlgorithm = other.CompressionAlgorithm;
  Protocol = other.Protocol;
  ExtendedMasterSecret = other.ExtendedMasterSecret;
  sessionId_ = other.sessionId_;
  SetMasterSecret(other.masterSecret_);
  tickets_.Assign(other.tickets_);
}

// ---------------------------------------------------------------------------

TAsyncResult::TAsyncResult(TCallback callback, TObject* state, TCriticalSection* lock)
    : callback_(std::move(callback)), state_(state), lock_(lock) {}

// Notify hands out shared_from_this, which requires that a shared_ptr owns the object, so results
// must be created here.
std::shared_ptr<TAsyncResult> TAsyncResult::Create(TCallback callback, TObject* state, TCriticalSection* lock) {
  return std::shared_ptr<TAsyncResult>(new TAsyncResult(std::move(callback), state, lock));
}

bool TAsyncResult::get_IsCompleted() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return completed_;
}

TEvent& TAsyncResult::get_AsyncWaitHandle() {
  std::lock_guard<std::mutex> guard(stateLock_);
  // Made on first request. Taking completed_ under the same lock as Notify means a handle asked
  // for after completion starts out signalled, and no completion is missed in between.
  if (!waitHandle_) waitHandle_ = std::make_unique<TEvent>(true, completed_);
  return *waitHandle_;
}

// The first call wins and later ones return at once. The result is marked completed before the
// callback runs, while an existing wait handle is set after it, so a callback must not wait on a
// handle obtained before completion.
void TAsyncResult::Notify(std::exception_ptr error) {
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (completed_) return;
    error_ = std::move(error);
    completed_ = true;
  }
  // The destructor sets the handle when the function is left, also when the callback throws, so
  // waiters are not left hanging. It runs after the guard on lock_ is gone, so a woken thread does
  // not find that lock held by this call.
  struct TSignal {
    TAsyncResult& Result;
    ~TSignal() {
      std::lock_guard<std::mutex> guard(Result.stateLock_);
      if (Result.waitHandle_) Result.waitHandle_->SetEvent();
    }
  } signal{*this};
  if (!callback_) return;
  if (lock_) {
    TCriticalSectionGuard guard(*lock_);
    callback_(shared_from_this());
  } else {
    callback_(shared_from_this());
  }
}

// Completes with the error already stored, if there is one. It is copied out first because the
// other Notify locks the same mutex, which is not recursive.
void TAsyncResult::Notify() {
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    error = error_;
  }
  Notify(error);
}

void TAsyncResult::RaiseLastError() {
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    // The swap takes the error out, so it is raised once and a second call returns normally. The
    // exception is thrown after the lock is released.
    std::swap(error, error_);
  }
  if (error) std::rethrow_exception(error);
}
