/*
 * Carries exceptions from one thread to another, raises protocol errors and takes server texts
 * apart. CloneTDSException rebuilds an exception according to its type and relies on Assign for
 * the details of a server error. ParseServerName stands apart from these: it gathers the host in a
 * separate string and writes it back last, so a text it rejects leaves both arguments untouched.
 */
#include "tds/TdsErrors.h"

#include "base/KXSockets.h"

// A field added to ETDSError must be copied here too, or cloned errors lose it.
void ETDSError::Assign(const ETDSError& source) {
  SetErrorSource(source.ErrorSource());
  SetErrorCode(source.ErrorCode());
  SetTdsErrorCode(source.TdsErrorCode());
  SetMessage(source.Message());
  SetComponent(source.Component());
  SetServerName(source.ServerName());
  SetProcName(source.ProcName());
  SetState(source.State());
  SetSeverityClass(source.SeverityClass());
  SetLineNumber(source.LineNumber());
}

std::unique_ptr<Exception> CloneTDSException(const std::exception& e) {
  // The specific types are tested before Exception, which would match them as well and reduce them
  // to a bare message.
  if (const auto* tds = dynamic_cast<const ETDSError*>(&e)) {
    auto copy = std::make_unique<ETDSError>(tds->ErrorCode(), tds->Message());
    copy->Assign(*tds);
    return copy;
  }
  // A broken connection stays broken in the other thread: whoever catches it there drops it.
  if (const auto* broken = dynamic_cast<const ETDSProtocolError*>(&e))
    return std::make_unique<ETDSProtocolError>(broken->Message());
  if (const auto* socket = dynamic_cast<const SocketException*>(&e))
    return std::make_unique<SocketException>(socket->Message(), socket->ErrorCode());
  if (const auto* ex = dynamic_cast<const Exception*>(&e)) return std::make_unique<Exception>(ex->Message());
  return std::make_unique<Exception>(Utf8ToString(e.what()));
}

void TDSProtocolFail(std::u16string_view fmt, std::initializer_list<TVarRec> args) {
  // Without arguments the text is taken literally, so a percent sign in it needs no escaping.
  throw ETDSProtocolError(args.size() ? Format(fmt, args) : String(fmt));
}

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
bool IsWordChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

}  // namespace

void ParseServerName(String& server, int& port) {
  const String& s = server;
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < s.size() && IsBlank(s[i])) ++i;
  };
  skipBlanks();
  size_t wordEnd = i;
  while (wordEnd < s.size() && IsWordChar(s[wordEnd])) ++wordEnd;
  bool tcp = SameText(std::u16string_view(s).substr(i, wordEnd - i), u"TCP");
  if (tcp) {
    i = wordEnd;
    skipBlanks();
    if (i >= s.size() || s[i] != u':') return;
    ++i;
    skipBlanks();
  }
  String host;
  if (i < s.size() && s[i] == u'[') {
    size_t close = s.find(u']', i);
    if (close == String::npos) return;
    host = s.substr(i + 1, close - i - 1);
    i = close + 1;
    skipBlanks();
    if (host.empty() || (i < s.size() && s[i] != u',')) return;
  } else {
    // Without the prefix, a text such as "(local),1433" is left whole here, port included.
    if (!tcp && (i >= s.size() || !IsWordChar(s[i]))) return;
    for (; i < s.size() && s[i] != u','; ++i)
      if (!IsBlank(s[i])) host += s[i];
  }
  if (i < s.size() && s[i] == u',') {
    int64_t value;
    // An unusable port is still cut off: "srv1,70000" gives the host srv1 and leaves port
    // unchanged.
    if (TryStrToInt64(std::u16string_view(s).substr(i + 1), value) && value >= 1 && value <= 65535)
      port = static_cast<int>(value);
  }
  server = host;
}
