// The TLS client connection over three byte callbacks: OnSend hands raw TLS
// bytes to the transport, OnReceive fetches them, OnClose reports the peer's
// close_notify. All work runs on the caller's thread inside these calls.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include "tls/TdsClientHandshakeLayer.h"
#include "tls/TdsLayers.h"
#include "tls/TdsReceiveBuffer.h"

class TQsTLSConnection {
 public:
  using TSendEvent = std::function<void(const uint8_t* data, int32_t count)>;
  // Stores up to Count bytes at Buffer + Offset; 0 or less: the transport is gone.
  using TReceiveEvent = std::function<int32_t(TBytes& buffer, int32_t offset, int32_t count)>;
  using TCloseEvent = std::function<void(TQsTLSConnection* sender)>;

  // The options are referenced, not owned: the owner keeps them (and the
  // lists they point to) alive until the connection is freed. Trust decides
  // on the server's chain (null: the system's roots, SystemServerTrust).
  explicit TQsTLSConnection(TQsTLSOptions* options, IQsTLSServerTrust* trust = nullptr);
  virtual ~TQsTLSConnection();
  TQsTLSConnection(const TQsTLSConnection&) = delete;
  TQsTLSConnection& operator=(const TQsTLSConnection&) = delete;

  TSendEvent OnSend;
  TReceiveEvent OnReceive;
  TCloseEvent OnClose;
  // NSS key log lines of this connection's secrets, for a debugging owner only.
  std::function<void(const std::string& line)> OnKeyLog;

  // Runs the handshake to its end. Every failure is an EQsError; the
  // connection then sends a fatal alert when it can and refuses further use.
  virtual void Connect();
  virtual void Reconnect();
  int32_t WriteApplicationData(const uint8_t* data, int32_t offset, int32_t count);
  // Decrypted bytes waiting, else one record read; 0 when it held no data.
  int32_t ReadApplicationData(uint8_t* data, int32_t offset, int32_t count);
  virtual int32_t AvailableBytes() const { return receiveBuffer_->DataLength(); }
  // TLS 1.3: sends a KeyUpdate that asks the server for one too.
  void UpdateKeys();
  // Below TLS 1.3: a new handshake under the current keys, run to its end
  // (only with a server of secure renegotiation); TLS 1.3: UpdateKeys.
  void Renegotiate();
  void Close();

  const IQsTLSCertificate* ServerCertificate() const { return Handshake().ServerCertificate(); }
  TQsTLSSessionInfo& SessionInfo() { return Handshake().SessionInfo(); }
  // Milliseconds left of the handshake in progress (the options' Timeout);
  // -1 when none runs or it has no bound. A blocking receive callback waits no longer.
  int32_t HandshakeTimeLeft() const;
  TQsTLSClientHandshake& Handshake() const { return static_cast<TQsTLSClientHandshake&>(recordLayer_->Handshake()); }

 protected:
  // Told of every failure before it reaches the caller.
  virtual void HandleError(const Exception& /*error*/) {}

 private:
  template <class F>
  auto Guarded(F&& work) -> decltype(work());
  void RunHandshake();
  // Sends and reads records until the handshake in progress has ended.
  void CompleteHandshake();
  void UnderWriteLock(const std::function<void()>& work);
  void FlushOutput();
  void ReadRaw(int32_t count);
  void CheckHandshakeDeadline() const;
  int ProcessIncoming();
  int32_t ReadFromReceiveBuffer(uint8_t* data, int32_t offset, int32_t count);
  void SendFatalAlert(uint8_t description);

  TQsTLSOptions* options_;
  IQsTLSServerTrust* trust_;
  std::unique_ptr<TQsTLSRecordBuffer> recordBuffer_;
  std::unique_ptr<TQsTLSRecordLayer> recordLayer_;
  std::unique_ptr<TQsReceiveBuffer> receiveBuffer_;
  using TClock = std::chrono::steady_clock;
  std::optional<TClock::time_point> handshakeDeadline_;
  bool failed_ = false;
  bool started_ = false;  // records went to the transport: an alert can follow
};
