// The exception that carries SQL Server error and information messages, and the
// parsing of server texts of the form [TCP:]host[,port].
#pragma once

#include <cstdint>
#include <algorithm>
#include <memory>
#include <vector>

#include "base/KXErrors.h"
#include "rtl/RtlString.h"

// Bytes from the server that break the protocol (a length past its token, an unknown
// token, a response that ends without its final DONE). Raised where the bytes are read,
// through TDSProtocolFail; the connection it came on is closed.
RTL_EXCEPTION(ETDSProtocolError, EConnectionBroken);

// Raises ETDSProtocolError with the formatted text.
[[noreturn]] void TDSProtocolFail(std::u16string_view fmt, std::initializer_list<TVarRec> args = {});

class ETDSError : public EYKError {
 public:
  // Error code: the server's error number, 0 for an error raised by the client.
  ETDSError(int errorCode, String message) : EYKError(errorCode, std::move(message)) {}
  String ClassName() const override { return u"ETDSError"; }

  int32_t TdsErrorCode() const { return tdsErrorCode_; }
  void SetTdsErrorCode(int32_t v) { tdsErrorCode_ = v; }
  int32_t ErrorSource() const { return errorSource_; }
  void SetErrorSource(int32_t v) { errorSource_ = v; }
  const String& ServerName() const { return serverName_; }
  void SetServerName(String v) { serverName_ = std::move(v); }
  const String& ProcName() const { return procName_; }
  void SetProcName(String v) { procName_ = std::move(v); }
  uint8_t State() const { return state_; }
  void SetState(uint8_t v) { state_ = v; }
  uint8_t SeverityClass() const { return severityClass_; }
  void SetSeverityClass(uint8_t v) { severityClass_ = v; }
  uint16_t LineNumber() const { return lineNumber_; }
  void SetLineNumber(uint16_t v) { lineNumber_ = v; }

  // A server error is fatal from class 20 on; a client-side error always is.
  virtual bool IsFatalError() const { return ErrorCode() != 0 ? severityClass_ > 19 : errorSource_ != 0; }
  virtual bool IsKeyViolation() const { return ErrorCode() == 2627; }
  // Copies every field, so a copy raised in another thread keeps the class (and with it
  // whether the error is fatal) and the position of the message.
  virtual void Assign(const ETDSError& source);

 private:
  int32_t tdsErrorCode_ = 0;
  int32_t errorSource_ = 1;
  String serverName_;
  String procName_;
  uint8_t state_ = 0;
  uint8_t severityClass_ = 0;
  uint16_t lineNumber_ = 0;
};

// A copy of e fit to be raised in another thread: an ETDSError with all its fields,
// any other exception as a plain Exception with its message.
std::unique_ptr<Exception> CloneTDSException(const std::exception& e);

// Splits "[TCP:]host[,port]" into host and port. The host is a name ("srv1",
// "host\inst", rebuilt without blanks), an IPv4 address or a bracketed IPv6 address
// (given back without the brackets). Port keeps its value unless a number from 1 to
// 65535 follows the comma. A text that does not fit ("TCP host", "[::1") is left as it is.
void ParseServerName(String& server, int& port);

// The ERROR tokens of one response as one exception: number, state, class, line, server
// and procedure of the first record; the messages joined by CR LF, the latest first.
// highestClass receives the highest class of all records (11 and up: raise it, else it
// goes to the info-message callback). Msg is the engine's message record.
template <class Msg>
std::unique_ptr<ETDSError> MessagesToTDSError(const std::vector<Msg>& errors, int& highestClass) {
  RTL_ASSERT(!errors.empty(), u"TdsErrors");
  const Msg& first = errors.front();
  auto e = std::make_unique<ETDSError>(first.Number, first.Message);
  e->SetServerName(first.ServerName);
  e->SetProcName(first.ProcName);
  e->SetState(first.State);
  e->SetSeverityClass(first.Class);
  e->SetLineNumber(static_cast<uint16_t>(first.LineNumber));
  String text = first.Message;
  highestClass = first.Class;
  for (size_t i = 1; i < errors.size(); ++i) {
    text = errors[i].Message + u"\r\n" + text;
    highestClass = std::max<int>(highestClass, errors[i].Class);
  }
  e->SetMessage(text);
  return e;
}
