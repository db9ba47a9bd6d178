/*
 * Asks the SQL Server Browser for its instances with a one-byte UDP request and reads the
 * semicolon-separated reply. SplitBrowserRecords cuts the text into records, which
 * LookupBrowserPort searches for one instance's TCP port and GetServerList turns into names.
 * Fields are taken by position: 1 server, 3 instance, 8 protocol, 9 port, so shorter records are
 * skipped.
 */
#include "sqlserver/MSServerEnumerator.h"

#include <chrono>
#include <memory>

#include "base/KXEncoding.h"
#include "sqlserver/MSPropIds.h"

namespace {

constexpr uint8_t kRequestAllInstances = 0x03;  // CLNT_UCAST_EX: every instance of the server
constexpr int kReceiveBufferSize = 8192;
constexpr int kReplyHeaderSize = 3;             // reply type and 16-bit length
// An attempt of the enumeration reads replies until the Browser side falls silent; a peer that
// never does cannot keep it longer than this.
constexpr auto kMaxAttemptTime = std::chrono::seconds(5);

const String kServerName = u"ServerName";
const String kDefaultInstance = u"MSSQLSERVER";

std::unique_ptr<TKXVioUdp> OpenBrowserSocket(const String& host, int port, TIPVersion ipVersion, bool broadcast) {
  auto udp = std::make_unique<TKXVioUdp>(host, port, ipVersion);
  udp->SetBroadcast(broadcast);
  udp->CreateSocket();
  udp->SetReceiveTimeout(1);
  return udp;
}

// False when the request could not be sent (0 bytes).
bool SendRequest(TKXVioUdp& udp) {
  const uint8_t request = kRequestAllInstances;
  return udp.Write(&request, 0, 1) != 0;
}

// A number out of range raises the same exception type as a text that is no number, so callers
// handle one kind.
int BrowserPortNumber(const String& text) {
  const int port = StrToInt(text);
  if (port < 0 || port > 65535) throw EConvertError(Format(u"'%s' is not a valid port", {text}));
  return port;
}

}  // namespace

// For "ServerName;A;InstanceName;X;;ServerName;B;InstanceName;Y;;" the first record is ServerName,
// A, InstanceName, X and two empty fields; the last one loses its final character and so has one
// empty field.
std::vector<std::vector<String>> SplitBrowserRecords(const String& text) {
  std::vector<size_t> starts;
  for (size_t p = text.find(kServerName); p != String::npos; p = text.find(kServerName, p + kServerName.size()))
    starts.push_back(p);
  std::vector<std::vector<String>> records;
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size() - 1;
    std::vector<String> fields;
    size_t from = starts[i];
    // When no ";" is left, find gives npos, which is not below end, and the loop stops.
    for (size_t semi; (semi = text.find(u';', from)) < end; from = semi + 1) fields.push_back(text.substr(from, semi - from));
    fields.push_back(text.substr(from, end - from));
    records.push_back(std::move(fields));
  }
  return records;
}

int LookupBrowserPort(const String& host, const String& instance, TIPVersion ipVersion, int browserPort) {
  const String target = SameText(host, u"(local)") || host == u"." ? String(u"localhost") : host;
  const String wanted = UpperCase(instance.empty() ? kDefaultInstance : instance);
  auto udp = OpenBrowserSocket(target, browserPort, ipVersion, false);
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (!SendRequest(*udp)) break;
    String from;
    const int n = udp->ReadFrom(buffer.data(), 0, kReceiveBufferSize, from);
    if (n < 1) break;
    // A reply from another address uses up one of the 16 attempts, and the request is sent again.
    if (from != udp->TargetAddress()) continue;
    const String text = n > kReplyHeaderSize
                            ? Encoding::ASCII().GetString(buffer.data() + kReplyHeaderSize, n - kReplyHeaderSize)
                            : String();
    if (text.find(kServerName) == String::npos) continue;
    for (const std::vector<String>& record : SplitBrowserRecords(text))
      if (record.size() >= 10 && UpperCase(record[8]) == u"TCP" && UpperCase(record[3]) == wanted)
        return BrowserPortNumber(record[9]);
    // The first reply of the target that names servers is final: an instance missing from it gives
    // 0 without another request.
    break;
  }
  return 0;
}

bool TMSServerEnumerator::SetProp(int prop, const Variant& value) {
  if (prop != propProvider) return TKXServerEnumerator::SetProp(prop, value);
  const int provider = value.AsInteger();
  RTL_ASSERT(provider >= _prAuto && provider <= _prMSOLEDB, u"MSServerEnumerator");
  provider_ = static_cast<_TMSProvider>(provider);
  return true;
}

void TMSServerEnumerator::SetDefaultBrowser(const String& host, int port) {
  defaultBrowserHost_ = host;
  defaultBrowserPort_ = port;
}

// Server "srv1" with instance "mssqlserver" is added as "SRV1", with instance "dev" as "SRV1\DEV".
void TMSServerEnumerator::AddReplyNames(const String& text, TStrings& names) {
  for (const std::vector<String>& record : SplitBrowserRecords(text)) {
    if (record.size() < 10) continue;
    const String instance = UpperCase(record[3]);
    const String name = instance == kDefaultInstance ? UpperCase(record[1]) : UpperCase(record[1]) + u"\\" + instance;
    if (names.IndexOf(name) < 0) names.Add(name);
  }
}

void TMSServerEnumerator::GetServerList(TStrings& list) {
  // Cleared before the provider test, so the Compact provider leaves an empty list and not the
  // caller's old one.
  list.Clear();
  if (provider_ == _prCompact) return;
  TStringList found;
  {
    auto udp = OpenBrowserSocket(browserHost_, browserPort_, ivIPv4, true);
    std::vector<uint8_t> buffer(kReceiveBufferSize);
    for (int attempt = 0; attempt < 3 && SendRequest(*udp); ++attempt) {
      const auto deadline = std::chrono::steady_clock::now() + kMaxAttemptTime;
      String from;
      // Silence, or a reply with nothing after the 3-byte header, ends the attempt.
      for (int n; (n = udp->ReadFrom(buffer.data(), 0, kReceiveBufferSize, from)) > kReplyHeaderSize;) {
        AddReplyNames(Encoding::Default().GetString(buffer.data() + kReplyHeaderSize, n - kReplyHeaderSize), found);
        if (std::chrono::steady_clock::now() >= deadline) break;
      }
    }
  }
  found.Sort();
  // Sorting has put equal names side by side. The index stays put after a deletion, so three equal
  // names also shrink to one.
  for (int i = 0; i + 1 < found.Count();) {
    if (UpperCase(found[i]) == UpperCase(found[i + 1]))
      found.Delete(i + 1);
    else
      ++i;
  }
  list.AddStrings(found);
}
