/*
 * Takes a connection from the creation of its protocol object to its close, and turns what the
 * server reports into exceptions or callbacks. Initialize must run first, since Connect and the
 * version getters use protocol_ without a test. Connect hands the protocol object lambdas that
 * lead back to DoError, DoErrors and DoInfo; these build an ETDSError and end in RaiseError, which
 * throws, or in ReportInfo, which returns.
 */
#include "tds/TdsClasses.h"

namespace {

constexpr const char16_t* kUnit = u"TdsClasses";

TComponent* AsComponent(TObject* o) { return dynamic_cast<TComponent*>(o); }

}  // namespace

void TTDSConnector::Initialize() {
  InitConnectionSettings();
  protocol_ = CreateProtocol();
  RTL_ASSERT(protocol_ != nullptr, kUnit);
}

TTDSConnector::~TTDSConnector() { protocol_.reset(); }

std::unique_ptr<Exception> TTDSConnector::CloneException(const std::exception& e) { return CloneTDSException(e); }

void TTDSConnector::CreateTransport() {
  protocol_->CreateTransport(login_.HostName, login_.Port, GetIPVersion());
  // The lambda keeps a plain pointer to this connector, which owns the protocol object and frees
  // it in its destructor.
  protocol_->OnServerVersion = [this](const std::vector<Variant>& values) { DoServerVersion(values); };
}

void TTDSConnector::Connect() {
  try {
    if (!protocol_->Transport()) CreateTransport();
    protocol_->Connect(
        login_, GetEncrypt(), [this](int code, const String& msg, TObject* c) { DoError(code, msg, c); },
        [this](const std::vector<TTDSMessageInfo>& errors, TObject* c) { DoErrors(errors, c); },
        [this](const TTDSMessageInfo& info, TObject* c) { DoInfo(info, c); });
  } catch (const ETDSError&) {
    // An ETDSError may already have been through RaiseError and the error handler, so it goes on
    // without a second report.
    protocol_->Disconnect();
    throw;
  } catch (const std::exception& e) {
    protocol_->Disconnect();
    const auto* ex = dynamic_cast<const Exception*>(&e);
    DoError(-1, ex ? ex->Message() : Utf8ToString(e.what()), this);
  }
}

void TTDSConnector::Disconnect() {
  // A connection joined to another shares this connector with it: the transport stays
  // open for the one that owns it.
  if (!Connection() || Connection()->NativeConnection()) protocol_->Disconnect();
}

String TTDSConnector::GetClientVersion() {
  const uint16_t v = protocol_->GetVersion();
  return IntToStr(v >> 8) + u"." + IntToStr(v & 0x0F);
}

int TTDSConnector::GetClientMajorVersion() { return protocol_->GetVersion() >> 8; }

void TTDSConnector::RaiseError(std::unique_ptr<ETDSError> e) {
  bool fail = true;
  if (Connection() && Connection()->HasErrorHandler()) Connection()->DoError(*e, fail);
  if (!fail) throw EAbort(u"Operation aborted");
  // The handler got e by reference, so the copy thrown here carries whatever it changed.
  throw ETDSError(*e);
}

void TTDSConnector::ReportInfo(std::unique_ptr<ETDSError> e) {
  if (Connection() && Connection()->OnInfoMessage) Connection()->OnInfoMessage(*e);
}

void TTDSConnector::DoError(int code, const String& message, TObject* component) {
  auto e = std::make_unique<ETDSError>(0, message);
  e->SetComponent(AsComponent(component));
  e->SetTdsErrorCode(code);
  // RaiseError does not return, so e is moved from only once.
  if (code != 0) RaiseError(std::move(e));
  ReportInfo(std::move(e));
}

void TTDSConnector::DoErrors(const std::vector<TTDSMessageInfo>& errors, TObject* component) {
  int highest = 0;
  std::unique_ptr<ETDSError> e = MessagesToTDSError(errors, highest);
  e->SetComponent(AsComponent(component));
  // The highest class decides for the whole set: messages of class 5 and 16 raise, 5 and 10 only
  // inform.
  if (highest >= 11) RaiseError(std::move(e));
  ReportInfo(std::move(e));
}

void TTDSConnector::DoInfo(const TTDSMessageInfo& info, TObject* component) {
  int highest = 0;
  std::unique_ptr<ETDSError> e = MessagesToTDSError(std::vector<TTDSMessageInfo>{info}, highest);
  e->SetComponent(AsComponent(component));
  ReportInfo(std::move(e));
}

void TTDSConnector::DoServerVersion(const std::vector<Variant>& values) {
  RTL_ASSERT(values.size() >= 4, kUnit);
  SetServerProductName(VarToStr(values[0]));
  SetServerVersion(VarToStr(values[1]));
  SetServerMajorVersion(values[2].AsInteger());
  SetServerMinorVersion(values[3].AsInteger());
}
