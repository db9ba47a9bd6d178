// One TDS connection: the TCP transport, the 8-byte packet framing of every
// message in both directions, the negotiated version, packet size and code
// page, the connection lock and the callbacks through which server messages
// reach the connector.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/KXEncoding.h"
#include "base/KXSockets.h"
#include "rtl/RtlComponent.h"
#include "rtl/RtlSync.h"
#include "rtl/RtlVariant.h"
#include "tds/TdsNet.h"
#include "tds/TdsSmpInterface.h"
#include "tds/TdsVersions.h"

// The login record, filled by the connector and copied into the protocol object.
struct TTDSLoginInfo {
  String UserName;
  String Password;
  String AppName;
  String InstanceName;
  String HostName;
  String Language;
  // The client's name for the server; the machine's (COMPUTERNAME) when empty.
  String WorkstationID;
  String Database;
  bool IntegratedSecurity = false;
  String Domain;
  int32_t Port = 0;
  bool TrustServerCertificate = false;
  bool MarsEnabled = false;
  bool ReadOnlyIntent = false;
};

// One INFO or ERROR token.
struct TTDSMessageInfo {
  int32_t Number = 0;
  int32_t LineNumber = 0;
  uint8_t State = 0;
  uint8_t Class = 0;
  String Message;
  String ServerName;
  String ProcName;
};

// TDS packet types.
enum : uint8_t {
  TDS_SQL_BATCH = 1,
  TDS_RPC = 3,
  TDS_TABULAR_RESULT = 4,
  TDS_ATTENTION = 6,
  TDS_TRANSACTION_MANAGER = 0x0E,
  TDS_LOGIN7 = 0x10,
  TDS_SSPI = 0x11,
  TDS_PRELOGIN = 0x12,
};

inline constexpr int TDSHeaderSize = 8;
inline constexpr int TDSMinPacketSize = 512;
inline constexpr int TDSMaxPacketSize = 32767;
// Packets before the end of login (PRELOGIN, TLS records) may be this long
// whatever the packet size.
inline constexpr int TDSLoginPacketSize = 4096;

using TTDSErrorEvent = std::function<void(int code, const String& message, TObject* sender)>;
using TTDSErrorsEvent = std::function<void(const std::vector<TTDSMessageInfo>& errors, TObject* sender)>;
using TTDSInfoEvent = std::function<void(const TTDSMessageInfo& info, TObject* sender)>;
using TTDSValuesEvent = std::function<void(const std::vector<Variant>& values)>;

class TTDSProtocol {
 public:
  TTDSProtocol();
  // Shutdown, then ends the background thread. A subclass calls Shutdown first
  // in its own destructor, so that the thread never calls into a half-destroyed
  // object and its own Disconnect runs.
  virtual ~TTDSProtocol();
  TTDSProtocol(const TTDSProtocol&) = delete;
  TTDSProtocol& operator=(const TTDSProtocol&) = delete;

  // One read of the transport: bytes read, 0 on a graceful close, below 0 on failure.
  virtual int ReadTransport(uint8_t* buffer, int offset, int count);
  // One write to the transport: bytes written (fewer than count on failure).
  virtual int WriteTransport(const uint8_t* buffer, int offset, int count);
  // Closes and frees the transport after stopping the background thread.
  virtual void Disconnect();
  // Copies the login record, stores the callbacks, opens the transport. The base
  // ignores the encrypt flag. OnError and OnErrors must be assigned (assertion).
  virtual void Connect(const TTDSLoginInfo& login, bool encrypt, TTDSErrorEvent onError, TTDSErrorsEvent onErrors,
                       TTDSInfoEvent onInfo);
  // The server session the object is connected to: a number of its own for every
  // Connect in the process, so that what a session made (a prepared statement's
  // handle) is not taken for another's after a reconnect.
  uint64_t Session() const { return session_.load(std::memory_order_relaxed); }
  // Whether an ATTENTION may cancel a running response.
  virtual bool SupportsAttention() = 0;
  // Descriptor of the server transaction the connection is in (ENVCHANGE); 0 for none.
  virtual uint64_t TransactionDescriptor() const { return 0; }

  // Creates the TCP transport (not opened yet).
  void CreateTransport(const String& host, int port, TIPVersion ipVersion);
  TKXVioTcp* Transport() const { return transport_.get(); }

  void Lock() { lock_.Enter(); }
  void Unlock() { lock_.Leave(); }

  void SetCodePage(int codePage);
  int GetCodePage() const { return codePage_; }
  const Encoding& GetEncoding() const { return *encoding_; }

  // Version words 0x0500, 0x0700 .. 0x0704; another raises "Unknown protocol version %X".
  void SetVersion(uint16_t word);
  void SetVersion(uint8_t major, uint8_t minor) { SetVersion(uint16_t(major << 8 | minor)); }
  uint16_t GetVersion() const;
  // The version dword as LOGINACK carries it (0 until set); stored unchecked.
  uint32_t TdsVersion() const { return tdsVersion_; }
  void SetTdsVersion(uint32_t dword) { tdsVersion_ = dword; }

  // Packet size in bytes, header included: 512 to 32767, else a protocol error.
  int PacketSize() const { return packetSize_.load(std::memory_order_relaxed); }
  void SetPacketSize(int size);
  // Longest packet accepted on reading: the packet size, and at least 4096 until
  // the login has completed.
  int MaxReadPacketSize() const;
  bool LoginComplete() const { return loginComplete_.load(std::memory_order_relaxed); }
  void SetLoginComplete(bool value) { loginComplete_.store(value, std::memory_order_relaxed); }

  void SetConnectTimeout(int seconds);
  int GetConnectTimeout() const;
  void SetReceiveTimeout(int seconds);
  int GetReceiveTimeout() const;

  // --- deadlines ---
  // Each owner (a command, the connector while it logs in) keeps a deadline of its own:
  // under MARS several commands wait on one connection at once, each on its session, and
  // one's bound must neither end nor lengthen another's. From now on the owner's deadline
  // is seconds from now (seconds <= 0: none); setting it again replaces it. Every wait for
  // bytes from the server (whichever thread reads, the background one too) ends when the
  // earliest deadline passes: its handler (when given) is asked for a grace period:
  // seconds > 0 extends that deadline by that much (after it has sent an ATTENTION, say),
  // 0 fails the read. A failed read closes the transport and raises SocketException
  // ETIMEDOUT with that deadline's expiredText. The handler runs outside the deadline
  // lock (an ATTENTION may wait for the server's window while other deadlines pass), once
  // per expiry; ClearDeadline of its owner from another thread waits until it has returned.
  using TDeadlineHandler = std::function<int()>;
  void SetDeadline(const void* owner, int seconds, String expiredText, TDeadlineHandler handler = nullptr);
  void ClearDeadline(const void* owner);
  bool HasDeadline(const void* owner) const;

  // The stream broke (a failed read or write, a time-out nobody answered, a response
  // that broke the protocol): the transport is closed and nothing more is read from it
  // until the next Connect. Any thread may ask.
  bool Broken() const { return broken_.load(std::memory_order_acquire); }
  void MarkBroken() const noexcept;

  const TTDSLoginInfo& LoginInfo() const { return login_; }
  bool GetMarsEnabled() const { return login_.MarsEnabled; }
  // MARS is on, or the last response has been read to its end.
  bool IsFree() const { return login_.MarsEnabled || ResponseComplete(); }
  bool ResponseComplete() const { return responseComplete_.load(std::memory_order_acquire); }

  TTDSBackgroundReader& BackgroundReader() { return *backgroundReader_; }
  void FinishBackgroundRead() { backgroundReader_->Finish(); }

  // The SMP multiplexer: owned; nullptr unless MARS is on.
  TSmpSessionIO* SmpMultiplexer() const { return smp_.get(); }
  void SetSmpMultiplexer(std::unique_ptr<TSmpSessionIO> smp) { smp_ = std::move(smp); }

  // Sends the writer's contents as one message: the first 8 bytes are room for
  // the header, the rest is the payload, cut into packets of the packet size.
  // The writer's contents are overwritten. sid -1: no SMP session. Messages written
  // from several threads (an ATTENTION during a request) go out one after another.
  void WriteMessage(uint8_t type, uint8_t status, TTDSPacketWriter& writer, int sid = -1);
  // Reads and checks one packet header.
  void ReadPacketHeader(uint8_t& type, int& length, bool& endOfMessage, int sid = -1);
  // Reads exactly count payload bytes.
  void ReadPacketData(uint8_t* buffer, int count, bool endOfMessage, int sid = -1);
  // One read from the SMP session or the transport; 0 bytes raise.
  int ReadRaw(uint8_t* buffer, int offset, int count, int sid = -1);

  TTDSErrorEvent OnError;
  TTDSErrorsEvent OnErrors;
  TTDSInfoEvent OnInfo;
  TTDSValuesEvent OnCollationChange;
  TTDSValuesEvent OnDatabaseChange;
  TTDSValuesEvent OnLanguageChange;
  TTDSValuesEvent OnCharsetChange;
  TTDSValuesEvent OnPacketSizeChange;
  TTDSValuesEvent OnServerVersion;

 protected:
  // The transport's failure: its last error, else a graceful close (code -1).
  [[noreturn]] void RaiseTransportError() const;
  // What RaiseTransportError raises, without marking the stream broken (for a reader
  // that reports it later, in order).
  SocketException TransportFailure() const;
  // ReadTransport holds bytes the transport delivered ahead (read by the reading thread).
  // Also asked by a TLS read-ahead helper's poll on its own thread, as a hint that it checks
  // again once it has the turn to receive.
  bool HasReceivedAhead() const { return receivedAhead_.load(std::memory_order_relaxed); }
  TKXVioTcp& RequireTransport() const;
  // Waits until the transport has bytes or the deadline (and its grace) has passed; the
  // latter closes the transport and raises. Nothing when no deadline is set.
  void AwaitDeadline(TKXVioTcp& transport);
  // For destructors: closes the transport (waking a background thread blocked
  // on it), waits until the thread has left the packet in hand and stops its
  // work, then disconnects, swallowing a failure.
  void Shutdown() noexcept;

  TTDSLoginInfo login_;

 private:
  TCriticalSection lock_;
  TCriticalSection sendLock_;
  struct TDeadline {
    const void* Owner;
    int64_t At;  // steady-clock milliseconds
    TDeadlineHandler Handler;
    String Text;
    uint64_t Id;  // tells a deadline set anew from the one whose handler ran
    bool Running = false;  // its handler runs, on thread Runner
    std::thread::id Runner;
  };
  mutable std::atomic<bool> broken_{false};
  mutable std::mutex deadlineLock_;
  std::vector<TDeadline> deadlines_;  // under deadlineLock_
  uint64_t nextDeadlineId_ = 0;        // under deadlineLock_
  std::condition_variable handlerDone_;  // a handler has returned
  std::atomic<int> deadlineCount_{0};  // deadlines_.size(), read without the lock
  std::unique_ptr<TTDSBackgroundReader> backgroundReader_;
  std::unique_ptr<TKXVioTcp> transport_;
  // What the transport delivered beyond the bytes asked for (ReadTransport); only the
  // thread that reads the response touches it.
  static constexpr int kReceiveBuffer = 65536;
  std::unique_ptr<uint8_t[]> received_;
  int receivedAt_ = 0;
  int receivedEnd_ = 0;
  std::atomic<bool> receivedAhead_{false};  // receivedAt_ < receivedEnd_ (SetReceived)
  void SetReceived(int at, int end) {
    receivedAt_ = at;
    receivedEnd_ = end;
    receivedAhead_.store(at < end, std::memory_order_relaxed);
  }
  std::unique_ptr<TSmpSessionIO> smp_;
  std::atomic<bool> responseComplete_{true};
  std::atomic<int> packetSize_{TDSLoginPacketSize};
  std::atomic<bool> loginComplete_{false};
  std::atomic<uint64_t> session_{0};
  int codePage_ = 0;
  uint32_t tdsVersion_ = 0;
  const Encoding* encoding_;
};

// An owner's deadline (TTDSProtocol::SetDeadline) for a scope; nothing for nullptr or
// seconds <= 0.
class TTDSDeadlineScope {
 public:
  TTDSDeadlineScope(TTDSProtocol* p, const void* owner, int seconds, String expiredText,
                    TTDSProtocol::TDeadlineHandler handler = nullptr)
      : p_(seconds > 0 ? p : nullptr), owner_(owner) {
    if (p_) p_->SetDeadline(owner_, seconds, std::move(expiredText), std::move(handler));
  }
  ~TTDSDeadlineScope() {
    if (p_) p_->ClearDeadline(owner_);
  }
  TTDSDeadlineScope(const TTDSDeadlineScope&) = delete;
  TTDSDeadlineScope& operator=(const TTDSDeadlineScope&) = delete;

 private:
  TTDSProtocol* p_;
  const void* owner_;
};

// Holds a protocol object's connection lock for a scope; nothing for nullptr.
class TTDSProtocolGuard {
 public:
  explicit TTDSProtocolGuard(TTDSProtocol* p) : p_(p) {
    if (p_) p_->Lock();
  }
  ~TTDSProtocolGuard() {
    if (p_) p_->Unlock();
  }
  TTDSProtocolGuard(const TTDSProtocolGuard&) = delete;
  TTDSProtocolGuard& operator=(const TTDSProtocolGuard&) = delete;

 private:
  TTDSProtocol* p_;
};
