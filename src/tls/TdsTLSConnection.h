// The TLS client connection over three byte callbacks: OnSend hands raw TLS
// bytes to the transport, OnReceive fetches them, OnClose reports the peer's
// close_notify. All work runs on the caller's thread inside these calls, except
// with reading ahead on (SetReadAhead): then a helper thread of the connection also
// makes OnReceive calls (and the OnPoll ones), opens the records that follow and keeps
// their plaintext for ReadApplicationData, up to kReadAheadLimit bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
  // True when a receive would find bytes within Milliseconds (bytes the transport
  // already holds count). Reading ahead needs it: the helper receives without being
  // asked only what has arrived, so it never waits on the transport for bytes nobody
  // has asked for (nor holds a read the next request's deadline would cover).
  using TPollEvent = std::function<bool(int32_t milliseconds)>;
  TPollEvent OnPoll;

  // Plaintext bytes the helper keeps opened ahead, at most (one receive more may land).
  static constexpr int32_t kReadAheadLimit = 256 * 1024;
  // Silence after which the helper stops receiving until the caller waits again, and
  // the slices it polls in (a stop waits no longer than one).
  static constexpr int32_t kReadAheadIdleMs = 30;
  static constexpr int32_t kReadAheadPollMs = 10;
  // What the helper asks of one receive.
  static constexpr int32_t kReadAheadChunk = 65536;
  // Reading ahead on: from the next ReadApplicationData on, a helper thread receives and
  // opens records while the caller works on the plaintext it has. The caller still
  // receives itself when nothing is opened ahead and no bytes are coming in for the helper
  // (a wait that the transport's deadlines bound, as without the helper); after that the
  // helper takes, without waiting on the transport, what OnPoll says has arrived, until
  // kReadAheadIdleMs pass without bytes (one poll without any sends the caller back to
  // receiving itself). Failures of either (a bad record, the transport's)
  // reach the caller in order, after the plaintext that came before, as the same
  // exceptions; a close_notify calls OnClose on the caller's thread. Off: the helper stops
  // (after the receive in hand). Needs OnPoll; call it while no read runs.
  void SetReadAhead(bool value);
  bool ReadAhead() const { return readAhead_.load(); }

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
  // One OnReceive of at most `most` bytes into the record buffer, whose room the caller made;
  // a receive that fails or claims more raises. Returns the bytes received.
  int32_t ReceiveInto(int32_t most);
  void ReadRaw(int32_t count);
  void CheckHandshakeDeadline() const;
  int ProcessIncoming();
  int32_t ReadFromReceiveBuffer(uint8_t* data, int32_t offset, int32_t count);
  void SendFatalAlert(uint8_t description);

  // Reading ahead: the caller's side, the helper's loop and one receive of it.
  enum TTurn { tuNone, tuReader, tuHelper };  // who receives records now
  int32_t ReadAheadData(uint8_t* data, int32_t offset, int32_t count);
  void StartHelper();
  // Stops the helper and waits for it; the plaintext it kept stays readable.
  void StopHelper() noexcept;
  void HelperLoop();
  // Takes the turn for Who (under the lock, released meanwhile), runs ReceiveRecords and
  // records an end or a failure; false once nothing more is to be received.
  bool RunTurn(std::unique_lock<std::mutex>& lock, TTurn who);
  // One receive and the records it completes; false at a close_notify.
  bool ReceiveRecords();
  bool HelperMayRead() const;
  // OnPoll for the helper's thread, where nothing may escape.
  bool Poll(int32_t milliseconds) noexcept;

  TQsTLSOptions* options_;
  IQsTLSServerTrust* trust_;
  std::unique_ptr<TQsTLSRecordBuffer> recordBuffer_;
  std::unique_ptr<TQsTLSRecordLayer> recordLayer_;
  std::unique_ptr<TQsReceiveBuffer> receiveBuffer_;
  using TClock = std::chrono::steady_clock;
  std::optional<TClock::time_point> handshakeDeadline_;
  std::atomic<bool> failed_{false};
  bool closePending_ = false;  // a close_notify came with plaintext still to hand out
  bool started_ = false;  // records went to the transport: an alert can follow

  std::atomic<bool> readAhead_{false};
  std::thread helper_;
  // Under helperLock_: who receives, the helper's orders and what the turns report. While
  // reading ahead is on, only the turn's owner touches the record buffer and calls
  // OnReceive (the helper alone calls OnPoll).
  std::mutex helperLock_;
  std::condition_variable helperWake_;  // the helper: stop, work after a reader's turn, room
  std::condition_variable readerWake_;  // the reader: a turn ended, plaintext, a failure
  TTurn turn_ = tuNone;
  bool helperStop_ = false;
  bool helperActive_ = false;     // polls for bytes until kReadAheadIdleMs pass without any
  bool flowing_ = false;          // the helper's last look found bytes: a reader waits for it
  bool helperEnded_ = false;      // a turn failed or saw close_notify: nothing more is received
  std::exception_ptr helperError_;
  std::atomic<bool> helperWantsRoom_{false};
};
