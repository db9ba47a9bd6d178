// Session Multiplexing Protocol (SMP): several TDS message streams (MARS)
// over one connection. TSmpMultiplexer keeps the sessions of a connection,
// reads SMP packets from it and hands each to its session; TSmpSession is one
// session's state: sequence numbers, windows, buffered DATA.
//
// Threads. Any number of threads may use different sessions at once. Reading
// the connection is a role one thread holds at a time: a thread that needs
// data or send window and finds nobody reading reads exactly one packet
// (header and payload) and dispatches it, possibly to another session, while
// the others wait for it. Writes are serialised by their own lock; a header is
// numbered under that lock so packets go out in the order they are counted.
// Lock order: the reading role, then the write lock, then the state lock.
// A packet that breaks the protocol, and any read or write failure, leaves the
// connection's byte stream unusable: the multiplexer then fails every later
// call with the same ESmpError instead of reading on out of step.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "rtl/RtlException.h"
#include "rtl/RtlString.h"
#include "rtl/RtlSync.h"
#include "tds/TdsSmpInterface.h"

RTL_EXCEPTION(ESmpError, Exception);

extern const String SSessionEstablished;
extern const String SSessionNotEstablished;
extern const String SSMIDNotValid;
extern const String SSIDNotValid;
extern const String SHighWaterForSendNotValid;
extern const String SLengthNotValid;
extern const String SSequenceNotValid;
extern const String SFlagNotValid;
extern const String SSessionIdNotFound;
extern const String SInvalidDataCallbacks;
extern const String SNumberOfOpenSessionsExceeded;
extern const String SSmpWriteError;  // "Write error"
extern const String SSmpReadError;   // "Read error"

inline constexpr uint8_t SMP_SMID = 0x53;
enum : uint8_t { SMP_SYN = 0x01, SMP_ACK = 0x02, SMP_FIN = 0x04, SMP_DATA = 0x08 };
inline constexpr int SMP_HEADER_SIZE = 16;
// Window and sequence values of a new session.
inline constexpr uint32_t SMP_INITIAL_WINDOW = 4;
// Largest DATA payload accepted by default: the largest packet size a server negotiates.
inline constexpr int SMP_DEFAULT_PACKET_SIZE = 32767;

// The 16-byte header at the start of every SMP packet, all fields little-endian.
struct TSmpHeader {
  uint8_t Smid = SMP_SMID;
  uint8_t Flags = 0;
  uint16_t Sid = 0;
  uint32_t Length = SMP_HEADER_SIZE;  // header included
  uint32_t SequenceNumber = 0;
  uint32_t Window = 0;

  static TSmpHeader Decode(const uint8_t* bytes);
  void Encode(uint8_t* bytes) const;
};

// One received DATA payload that nobody was waiting for.
struct TSmpDataBuffer {
  TBytes Data;
  uint32_t Consumed = 0;
};

// Session states.
enum TSmpSessionState : uint8_t { ssEstablished = 0, ssFinReceived = 1, ssFinSent = 2, ssClosed = 3 };

class TSmpMultiplexer;

// One session. Its fields are guarded by the multiplexer's state lock; only the
// multiplexer changes them.
class TSmpSession {
 public:
  explicit TSmpSession(uint16_t sid) : sid_(sid) {}

  uint16_t SID() const { return sid_; }

  // Builds the header of a packet to send (flags, payload length) and records
  // the window it advertises; DATA counts one more sequence number.
  TSmpHeader FillHeader(uint8_t flags, uint32_t length);

  // What the reader does with the payload of a packet that passed ProcessPacket.
  struct TRoute {
    uint8_t* Direct = nullptr;  // a waiting Receive's destination
    uint32_t DirectCount = 0;   // bytes read straight into it
    uint32_t BufferCount = 0;   // bytes kept in a new TSmpDataBuffer
    bool AnswerFin = false;     // the peer closed first: our FIN follows
    bool Finished = false;      // the peer answered our FIN: the session is gone
  };
  // Checks a received header against the session and applies it; raises
  // ESmpError naming the first check that fails. maxPayload bounds DATA.
  TRoute ProcessPacket(const TSmpHeader& header, uint32_t maxPayload);

 private:
  friend class TSmpMultiplexer;

  uint32_t sendSequence_ = 0;
  uint32_t peerWindow_ = SMP_INITIAL_WINDOW;
  uint32_t receiveSequence_ = 0;
  uint32_t receiveWindow_ = SMP_INITIAL_WINDOW;
  uint32_t lastWindowSent_ = SMP_INITIAL_WINDOW;
  TSmpSessionState state_ = ssClosed;
  uint16_t sid_;
  TBytes sendBuffer_;
  std::deque<TSmpDataBuffer> received_;  // oldest first
  // A Receive waiting for data.
  uint8_t* pendingDestination_ = nullptr;
  uint32_t pendingCount_ = 0;
  uint32_t pendingReceived_ = 0;
  bool filling_ = false;  // the reader is copying a payload into the pending destination
};

// Writes count bytes from buffer + offset; returns the bytes written.
using TSmpWriteProc = std::function<int(const uint8_t* buffer, int offset, int count)>;
// Reads up to count bytes into buffer + offset; returns the bytes read, < 1 on failure.
using TSmpReadProc = std::function<int(uint8_t* buffer, int offset, int count)>;

class TSmpMultiplexer : public TSmpSessionIO {
 public:
  // Both callbacks must be assigned: ESmpError "Invalid data callback methods".
  TSmpMultiplexer(TSmpWriteProc write, TSmpReadProc read);
  ~TSmpMultiplexer() override;
  TSmpMultiplexer(const TSmpMultiplexer&) = delete;
  TSmpMultiplexer& operator=(const TSmpMultiplexer&) = delete;

  // Opens a session with the lowest free id (sends SYN) and returns its id.
  int OpenSession();
  // Sends our FIN; the session goes once the peer has closed it too.
  void CloseSession(int sid);
  // Sends FIN on every open session while the connection allows it and drops
  // them all; a Receive waiting for another thread's read returns 0. Never raises.
  void CloseAllSessions() noexcept;

  // Sends count bytes from buffer + offset as one DATA packet, first waiting
  // (and reading the connection) until the peer's window admits it.
  void Send(int sid, const uint8_t* buffer, int offset, int count) override;
  // Reads up to count bytes of the session into buffer + offset, reading the
  // connection until some arrive. 0 once the session has been closed.
  int Receive(int sid, uint8_t* buffer, int offset, int count) override;

  // The negotiated TDS packet size: a DATA payload may not be longer.
  int PacketSize() const;
  void SetPacketSize(int value);

  // Number of sessions kept (open, or closed with data still to read).
  int SessionCount() const;
  // State of a kept session; ESmpError "Session ID is not found" otherwise.
  TSmpSessionState SessionState(int sid) const;

 private:
  // TCriticalSection as a lockable for std::condition_variable_any.
  struct TLockable {
    TCriticalSection& Section;
    void lock() { Section.Enter(); }
    void unlock() { Section.Leave(); }
  };
  using TSessionPtr = std::shared_ptr<TSmpSession>;

  TSessionPtr FindSession(int sid) const;  // under the state lock
  TSessionPtr LockedFindSession(int sid) const;
  // Reads packets (or waits for the thread that does) until done() holds; the
  // state lock is held by lock when called and on return.
  void PumpUntil(std::unique_lock<TLockable>& lock, const std::function<bool()>& done);
  // Reads one whole packet and dispatches it. Called by the reading thread without the state lock.
  void ReceivePacket();
  // Sends a packet without payload (SYN, ACK, FIN) when ready() holds under the
  // state lock; ready() may change the session's state for the packet.
  bool SendControl(TSmpSession& session, uint8_t flags, const std::function<bool()>& ready);
  // Sends our FIN. A session that is not open raises when mustBeOpen, else is left alone.
  void Close(TSmpSession& session, bool mustBeOpen);
  void SendAckIfDue(TSmpSession& session);
  void Remove(const TSmpSession& session);  // under the state lock
  void WriteRaw(const uint8_t* buffer, int count);  // under the write lock
  void ReadRaw(uint8_t* buffer, uint32_t count);    // by the reading thread
  // Records the first failure of the connection and wakes every waiter.
  void Fail(const String& message);
  void CheckFailure() const;  // under the state lock

  TSmpWriteProc write_;
  TSmpReadProc read_;
  mutable TCriticalSection lock_;  // session list, session fields, reading role, failure
  TCriticalSection writeLock_;
  std::condition_variable_any changed_;
  std::vector<TSessionPtr> sessions_;  // sorted by SID
  bool reading_ = false;
  String failure_;  // empty while the connection is sound
  uint32_t packetSize_ = SMP_DEFAULT_PACKET_SIZE;
};
