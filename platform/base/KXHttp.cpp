/*
 * Fetches one document by plain HTTP GET and holds its body in memory. The request's constructor
 * splits the URL into host, port and path, and GetResponse connects, sends, reads until the server
 * closes, and only then parses the collected answer. A 2xx body is unchunked, cut to its declared
 * length or taken whole, and handed to the response object. Violations found here end in Fail,
 * which throws and does not return.
 */
#include "base/KXHttp.h"

#include <ostream>
#include <string>

#include "base/KXSockets.h"

namespace {

[[noreturn]] void Fail(const std::string& what) { throw EKXHttpError(Utf8ToString("HTTP request failed: " + what)); }

// The decoded body of a chunked transfer.
TBytes Unchunk(const std::string& data) {
  // For 5, CRLF, hello, CRLF, 0, CRLF the size line ends at 1, the data starts at 3, and the next
  // size line is sought at 3 + 5 + 2 = 10.
  TBytes body;
  size_t pos = 0;
  for (;;) {
    const size_t eol = data.find("\r\n", pos);
    if (eol == std::string::npos) Fail("broken chunk");
    size_t size = 0;
    try {
      // Parsing stops at the first character that is not a hex digit, so a chunk extension after
      // the size is ignored.
      size = std::stoul(data.substr(pos, eol - pos), nullptr, 16);
    } catch (const std::exception&) {
      Fail("broken chunk");
    }
    pos = eol + 2;
    // The zero chunk ends the body; trailer lines after it are not read.
    if (size == 0) return body;
    if (size > data.size() - pos) Fail("broken chunk");
    body.insert(body.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                data.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += size + 2;
  }
}

}  // namespace

void TKXHttpWebResponse::ReadToStream(std::ostream& stream) const {
  stream.write(reinterpret_cast<const char*>(body_.data()), static_cast<std::streamsize>(body_.size()));
}

TKXHttpWebRequest::TKXHttpWebRequest(const String& url) {
  const std::string u = StringToUtf8(url);
  const std::string scheme = "http://";
  if (u.compare(0, scheme.size(), scheme) != 0) Fail("only http:// URLs are supported");
  const size_t slash = u.find('/', scheme.size());
  std::string authority = u.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
  path_ = slash == std::string::npos ? "/" : u.substr(slash);
  // A line break or space here would end the request line early and let the URL add header lines
  // of its own.
  if (path_.find_first_of("\r\n ") != std::string::npos) Fail("bad path");
  // A colon with a closing bracket after it belongs to a bracketed IPv6 host, not to a port.
  // Without a port, port_ keeps its default of 80.
  if (const size_t colon = authority.rfind(':'); colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    try {
      port_ = std::stoi(authority.substr(colon + 1));
    } catch (const std::exception&) {
      Fail("bad port");
    }
    if (port_ < 1 || port_ > 65535) Fail("bad port");
    authority.resize(colon);
  }
  if (authority.empty()) Fail("no host");
  host_ = Utf8ToString(authority);
}

std::unique_ptr<TKXHttpWebResponse> TKXHttpWebRequest::GetResponse(TQsCancellationToken*) {
  TKXVioTcp tcp(host_, String(), port_);
  tcp.SetConnectionTimeout(timeout_);
  tcp.SetReceiveTimeout(timeout_);
  tcp.SetSendTimeout(timeout_);
  tcp.Connect();
  const std::string request = "GET " + path_ + " HTTP/1.0\r\nHost: " + StringToUtf8(host_) +
                              "\r\nConnection: close\r\nAccept: */*\r\n\r\n";
  if (tcp.Write(reinterpret_cast<const uint8_t*>(request.data()), 0, static_cast<int>(request.size())) !=
      static_cast<int>(request.size()))
    Fail("cannot send the request");
  std::string answer;
  uint8_t buffer[16384];
  // The request asks for the connection to be closed, so a read of 0 bytes marks the end of the
  // answer.
  for (;;) {
    const int n = tcp.Read(buffer, 0, sizeof buffer);
    if (n == 0) break;
    if (n < 0) Fail("no answer");
    answer.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    if (answer.size() > kMaxResponseSize) Fail("answer too large");
  }
  tcp.Close();
  const size_t headerEnd = answer.find("\r\n\r\n");
  if (headerEnd == std::string::npos || answer.compare(0, 5, "HTTP/") != 0) Fail("malformed answer");
  const size_t space = answer.find(' ');
  int status = 0;
  // If the first space lies beyond the headers, or there is none, status stays 0 and is refused
  // below. Redirects are refused too, not followed.
  if (space < headerEnd) status = std::atoi(answer.c_str() + space + 1);
  if (status < 200 || status > 299) Fail("status " + std::to_string(status));
  std::string headers = answer.substr(0, headerEnd);
  // Header names are case-insensitive, so the searches below work on a lower-case copy; the body
  // is left as received.
  for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string body = answer.substr(headerEnd + 4);
  if (headers.find("transfer-encoding: chunked") != std::string::npos)
    return std::make_unique<TKXHttpWebResponse>(status, Unchunk(body));
  if (const size_t cl = headers.find("content-length:"); cl != std::string::npos) {
    // 15 is the length of the searched name with its colon. A body shorter than declared is
    // refused, and surplus bytes are dropped.
    const size_t length = std::strtoull(headers.c_str() + cl + 15, nullptr, 10);
    if (length > body.size()) Fail("answer cut short");
    body.resize(length);
  }
  return std::make_unique<TKXHttpWebResponse>(status, TBytes(body.begin(), body.end()));
}
