// Stands in for the base framework's HTTP client: one plain-HTTP GET per
// request object, the body read whole. Only what the CRL download needs.
#pragma once

#include <iosfwd>
#include <memory>

#include "base/KXCancellation.h"
#include "rtl/RtlException.h"
#include "rtl/RtlString.h"

RTL_EXCEPTION(EKXHttpError, Exception);

class TKXHttpWebResponse {
 public:
  TKXHttpWebResponse(int statusCode, TBytes body) : statusCode_(statusCode), body_(std::move(body)) {}
  int StatusCode() const { return statusCode_; }
  // Writes the body to the stream.
  void ReadToStream(std::ostream& stream) const;

 private:
  int statusCode_;
  TBytes body_;
};

class TKXHttpWebRequest {
 public:
  // Responses larger than this are refused.
  static constexpr size_t kMaxResponseSize = 64u << 20;
  // "http://host[:port]/path"; anything else raises EKXHttpError.
  explicit TKXHttpWebRequest(const String& url);
  int Timeout() const { return timeout_; }
  void SetTimeout(int seconds) { timeout_ = seconds; }
  // Connects, sends a GET and reads the whole answer. A status other than 2xx,
  // a malformed answer, a closed or timed-out connection: EKXHttpError; socket
  // failures: SocketException.
  std::unique_ptr<TKXHttpWebResponse> GetResponse(TQsCancellationToken* cancellation = nullptr);

 private:
  String host_;
  int port_ = 80;
  std::string path_;
  int timeout_ = 30;
};
