/*
 * Carries several sessions over one byte connection, each packet led by a header with session id,
 * sequence number and receive window. No thread of its own reads the connection: a caller waiting
 * in Send or Receive pumps packets for all sessions, one reader at a time, and wakes the others
 * after each packet. Session state is guarded by lock_, which is released around the read and
 * write callbacks; writeLock_ keeps outgoing packets whole and in sequence order, and is taken
 * before lock_. The first recorded failure sticks and ends the use of the whole connection.
 */
#include "tds/TdsSMPProtocol.h"

#include <algorithm>
#include <cstring>

#include "rtl/RtlScopeGuard.h"

const String SSessionEstablished = u"Session is established";
const String SSessionNotEstablished = u"Session is not established";
const String SSMIDNotValid = u"SMID is not valid";
const String SSIDNotValid = u"SID is not valid";
const String SHighWaterForSendNotValid = u"HighWaterForSend is not valid";
const String SLengthNotValid = u"Length is not valid";
const String SSequenceNotValid = u"Sequence number is not valid";
const String SFlagNotValid = u"Flag is not valid";
const String SSessionIdNotFound = u"Session ID is not found";
const String SInvalidDataCallbacks = u"Invalid data callback methods";
const String SNumberOfOpenSessionsExceeded = u"The number of open sessions for the connection is exceeded";
const String SSmpWriteError = u"Write error";
const String SSmpReadError = u"Read error";

namespace {

// Little-endian, built from the last byte down: bytes 34 12 with size 2 give 0x1234.
uint32_t GetLE(const uint8_t* p, int size) {
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void PutLE(uint8_t* p, uint32_t v, int size) {
  for (int i = 0; i < size; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

}  // namespace

TSmpHeader TSmpHeader::Decode(const uint8_t* bytes) {
  return {bytes[0], bytes[1], static_cast<uint16_t>(GetLE(bytes + 2, 2)), GetLE(bytes + 4, 4), GetLE(bytes + 8, 4),
          GetLE(bytes + 12, 4)};
}

void TSmpHeader::Encode(uint8_t* bytes) const {
  bytes[0] = Smid;
  bytes[1] = Flags;
  PutLE(bytes + 2, Sid, 2);
  PutLE(bytes + 4, Length, 4);
  PutLE(bytes + 8, SequenceNumber, 4);
  PutLE(bytes + 12, Window, 4);
}

// ---------------------------------------------------------------------------
// TSmpSession

TSmpHeader TSmpSession::FillHeader(uint8_t flags, uint32_t length) {
  // Only data advances the sequence; SYN, ACK and FIN repeat the number of the last data packet.
  if (flags == SMP_DATA) ++sendSequence_;
  // Any outgoing packet announces the window, so sending data also puts off the separate ACK of
  // SendAckIfDue.
  lastWindowSent_ = receiveWindow_;
  return {SMP_SMID, flags, sid_, SMP_HEADER_SIZE + length, sendSequence_, receiveWindow_};
}

// Runs under lock_ before the payload is read: checks the header, updates the session and decides
// where the payload goes. A throw here reaches PumpUntil, which fails the whole connection.
TSmpSession::TRoute TSmpSession::ProcessPacket(const TSmpHeader& header, uint32_t maxPayload) {
  if (state_ == ssFinReceived || state_ == ssClosed) throw ESmpError(SSessionNotEstablished);
  if (header.Smid != SMP_SMID) throw ESmpError(SSMIDNotValid);
  if (header.Sid != sid_) throw ESmpError(SSIDNotValid);
  // The peer may repeat its window or raise it, but not take back what it has granted.
  if (header.Window < peerWindow_) throw ESmpError(SHighWaterForSendNotValid);
  peerWindow_ = header.Window;
  TRoute route;
  switch (header.Flags) {
    case SMP_ACK:
    case SMP_FIN:
      if (header.Length != SMP_HEADER_SIZE) throw ESmpError(SLengthNotValid);
      // A control packet has no number of its own, so it must repeat that of the last data
      // received.
      if (header.SequenceNumber != receiveSequence_) throw ESmpError(SSequenceNotValid);
      if (header.Flags == SMP_FIN) {
        // If our FIN is already out, this one completes the close. Otherwise the session becomes
        // ssFinReceived and ReceivePacket answers with our FIN.
        route.Finished = state_ == ssFinSent;
        route.AnswerFin = !route.Finished;
        state_ = route.Finished ? ssClosed : ssFinReceived;
      }
      return route;
    case SMP_DATA: {
      // The lower bound is tested first because the unsigned subtraction would wrap for a shorter
      // length.
      if (header.Length < SMP_HEADER_SIZE || header.Length - SMP_HEADER_SIZE > maxPayload)
        throw ESmpError(SLengthNotValid);
      // With receiveSequence_ 3 and receiveWindow_ 4, packet 4 is accepted; packet 5 after it
      // needs a larger window.
      if (header.SequenceNumber != receiveSequence_ + 1 || header.SequenceNumber > receiveWindow_)
        throw ESmpError(SSequenceNotValid);
      ++receiveSequence_;
      uint32_t payload = header.Length - SMP_HEADER_SIZE;
      // Straight into a waiting Receive, unless older data is waiting to be read first.
      if (pendingDestination_ && pendingReceived_ == 0 && !filling_ && received_.empty()) {
        route.Direct = pendingDestination_;
        route.DirectCount = std::min(payload, pendingCount_);
        // The payload is read outside lock_, so this flag keeps the wait in Receive from being
        // satisfied while its buffer is being filled.
        filling_ = route.DirectCount > 0;
      }
      // A payload of 100 for a Receive of 40 gives 40 bytes direct and 60 to the buffer; without a
      // waiting Receive all 100 are buffered.
      route.BufferCount = payload - route.DirectCount;
      return route;
    }
    default:
      throw ESmpError(SFlagNotValid);
  }
}

// ---------------------------------------------------------------------------
// TSmpMultiplexer

TSmpMultiplexer::TSmpMultiplexer(TSmpWriteProc write, TSmpReadProc read)
    : write_(std::move(write)), read_(std::move(read)) {
  if (!write_ || !read_) throw ESmpError(SInvalidDataCallbacks);
}

TSmpMultiplexer::~TSmpMultiplexer() = default;

int TSmpMultiplexer::PacketSize() const {
  TCriticalSectionGuard guard(lock_);
  return static_cast<int>(packetSize_);
}

void TSmpMultiplexer::SetPacketSize(int value) {
  RTL_ASSERT(value > 0 && value <= 0xFFFF, u"TdsSMPProtocol");
  TCriticalSectionGuard guard(lock_);
  packetSize_ = static_cast<uint32_t>(value);
}

int TSmpMultiplexer::SessionCount() const {
  TCriticalSectionGuard guard(lock_);
  return static_cast<int>(sessions_.size());
}

TSmpSessionState TSmpMultiplexer::SessionState(int sid) const { return LockedFindSession(sid)->state_; }

// Call with lock_ held. The binary search relies on sessions_ being sorted by SID; the shared
// pointer keeps the session alive if it is removed meanwhile.
TSmpMultiplexer::TSessionPtr TSmpMultiplexer::FindSession(int sid) const {
  auto it = std::lower_bound(sessions_.begin(), sessions_.end(), sid,
                             [](const TSessionPtr& s, int id) { return s->SID() < id; });
  if (it == sessions_.end() || (*it)->SID() != sid) throw ESmpError(SSessionIdNotFound);
  return *it;
}

TSmpMultiplexer::TSessionPtr TSmpMultiplexer::LockedFindSession(int sid) const {
  TCriticalSectionGuard guard(lock_);
  return FindSession(sid);
}

// Call with lock_ held. Matches the object and not its id, which a newer session may have taken
// over; a session already removed is ignored.
void TSmpMultiplexer::Remove(const TSmpSession& session) {
  auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const TSessionPtr& s) { return s.get() == &session; });
  if (it != sessions_.end()) sessions_.erase(it);
}

void TSmpMultiplexer::CheckFailure() const {
  if (!failure_.empty()) throw ESmpError(failure_);
}

void TSmpMultiplexer::Fail(const String& message) {
  TCriticalSectionGuard guard(lock_);
  // An empty failure_ means the connection works, so an empty message is replaced by a default
  // text.
  if (failure_.empty()) failure_ = message.empty() ? SSmpReadError : message;
  changed_.notify_all();
}

int TSmpMultiplexer::OpenSession() {
  TCriticalSectionGuard writing(writeLock_);
  uint8_t header[SMP_HEADER_SIZE];
  TSessionPtr session;
  {
    TCriticalSectionGuard guard(lock_);
    CheckFailure();
    if (sessions_.size() > 0xFFFE) throw ESmpError(SNumberOfOpenSessionsExceeded);
    // Sorted and unique, so SID == index holds up to the first gap: the lowest free id.
    size_t sid = 0, end = sessions_.size();
    while (sid < end) {
      // For SIDs 0, 1, 3: index 1 holds 1, so the search goes on at 2; index 2 holds 3, so the
      // free id is 2, which is also the insert position.
      size_t mid = (sid + end) / 2;
      if (sessions_[mid]->SID() == mid)
        sid = mid + 1;
      else
        end = mid;
    }
    session = std::make_shared<TSmpSession>(static_cast<uint16_t>(sid));
    session->FillHeader(SMP_SYN, 0).Encode(header);
    // No answer to the SYN is awaited; the session can send at once.
    session->state_ = ssEstablished;
    sessions_.insert(sessions_.begin() + static_cast<std::ptrdiff_t>(sid), session);
  }
  const auto notOpened = ScopeFail([&] {
    TCriticalSectionGuard guard(lock_);
    Remove(*session);
  });
  WriteRaw(header, SMP_HEADER_SIZE);
  return session->SID();
}

// Runs ready under both locks, where it may change the session state, and builds the header in the
// same hold of lock_. If ready returns false or throws, nothing is sent.
bool TSmpMultiplexer::SendControl(TSmpSession& session, uint8_t flags, const std::function<bool()>& ready) {
  TCriticalSectionGuard writing(writeLock_);
  uint8_t header[SMP_HEADER_SIZE];
  {
    TCriticalSectionGuard guard(lock_);
    if (!ready()) return false;
    session.FillHeader(flags, 0).Encode(header);
  }
  WriteRaw(header, SMP_HEADER_SIZE);
  return true;
}

void TSmpMultiplexer::Close(TSmpSession& session, bool mustBeOpen) {
  SendControl(session, SMP_FIN, [&] {
    CheckFailure();
    if (session.state_ != ssEstablished && session.state_ != ssFinReceived) {
      if (mustBeOpen) throw ESmpError(SSessionNotEstablished);
      return false;
    }
    // The state changes before the FIN is written: ssEstablished waits for the peer's FIN, while
    // ssFinReceived has had it and is closed.
    session.state_ = session.state_ == ssFinReceived ? ssClosed : ssFinSent;
    // The swap releases the memory, which clear() would keep. Send uses this buffer under
    // writeLock_, which is held here too.
    TBytes().swap(session.sendBuffer_);
    return true;
  });
}

// Acknowledges once the window has moved two past the last announced one: after announcing 4, a
// window of 5 waits and 6 is sent.
void TSmpMultiplexer::SendAckIfDue(TSmpSession& session) {
  SendControl(session, SMP_ACK, [&] {
    return failure_.empty() && session.state_ == ssEstablished &&
           session.receiveWindow_ - session.lastWindowSent_ >= 2;
  });
}

void TSmpMultiplexer::CloseSession(int sid) {
  TSessionPtr session = LockedFindSession(sid);
  Close(*session, true);
  TCriticalSectionGuard guard(lock_);
  // A session in ssFinSent stays listed, so that the peer's later FIN still finds it;
  // ReceivePacket then removes it.
  if (session->state_ == ssClosed) Remove(*session);
}

void TSmpMultiplexer::CloseAllSessions() noexcept {
  try {
    std::vector<TSessionPtr> sessions;
    {
      TCriticalSectionGuard guard(lock_);
      // Works on a copy because Close takes lock_ itself and the list may change between the
      // calls.
      sessions = sessions_;
    }
    for (auto& session : sessions) Close(*session, false);
  } catch (...) {
    // The connection is gone: the remaining sessions are dropped without their FIN.
  }
  TCriticalSectionGuard guard(lock_);
  // Callers still waiting in Send or Receive hold their own pointer; the closed state and the
  // notification end their wait.
  for (auto& session : sessions_) session->state_ = ssClosed;
  sessions_.clear();
  changed_.notify_all();
}

void TSmpMultiplexer::Send(int sid, const uint8_t* buffer, int offset, int count) {
  RTL_ASSERT(offset >= 0 && count >= 0 && (buffer || count == 0), u"TdsSMPProtocol");
  TSessionPtr session;
  {
    TLockable lockable{lock_};
    std::unique_lock<TLockable> lock(lockable);
    session = FindSession(sid);
    CheckFailure();
    if (session->state_ != ssEstablished) throw ESmpError(SSessionNotEstablished);
    if (count == 0) return;
    // The packet gets the next sequence number, which the peer's window must admit.
    PumpUntil(lock, [&] {
      // With sendSequence_ 4 and peerWindow_ 4 the call waits until the peer announces 5. A
      // session that leaves ssEstablished also ends the wait, and the check below then throws.
      return session->state_ != ssEstablished || session->sendSequence_ + 1 <= session->peerWindow_;
    });
  }
  // Taken only after the wait, since pumping may have to answer a FIN, which needs writeLock_.
  TCriticalSectionGuard writing(writeLock_);
  TBytes& packet = session->sendBuffer_;
  {
    TCriticalSectionGuard guard(lock_);
    CheckFailure();
    if (session->state_ != ssEstablished) throw ESmpError(SSessionNotEstablished);
    // The buffer only grows and is reused, so its size may exceed this packet; the write below
    // goes by count.
    if (packet.size() < static_cast<size_t>(count) + SMP_HEADER_SIZE) packet.resize(count + SMP_HEADER_SIZE);
    session->FillHeader(SMP_DATA, static_cast<uint32_t>(count)).Encode(packet.data());
  }
  std::memcpy(packet.data() + SMP_HEADER_SIZE, buffer + offset, count);
  WriteRaw(packet.data(), count + SMP_HEADER_SIZE);
}

// Returns at most one packet's data, possibly less than count, and 0 once the session has left
// ssEstablished and its buffered data is used up.
int TSmpMultiplexer::Receive(int sid, uint8_t* buffer, int offset, int count) {
  RTL_ASSERT(buffer && offset >= 0 && count > 0, u"TdsSMPProtocol");
  TLockable lockable{lock_};
  std::unique_lock<TLockable> lock(lockable);
  TSessionPtr session = FindSession(sid);
  TSmpSession& s = *session;
  uint32_t n = 0;
  if (s.received_.empty() && s.state_ == ssEstablished) {
    // Offers the caller's buffer to ProcessPacket, which saves a copy when nothing older is
    // queued.
    s.pendingDestination_ = buffer + offset;
    s.pendingCount_ = static_cast<uint32_t>(count);
    s.pendingReceived_ = 0;
    struct TClearPending {
      TSmpSession& s;
      // Runs with lock_ held on exceptions too, because PumpUntil locks again before it rethrows.
      ~TClearPending() {
        s.pendingDestination_ = nullptr;
        s.pendingCount_ = s.pendingReceived_ = 0;
      }
    } clearPending{s};
    // A packet whose route was settled before we waited lands in the buffers.
    PumpUntil(lock, [&] {
      return !s.filling_ && (s.pendingReceived_ > 0 || !s.received_.empty() || s.state_ != ssEstablished);
    });
    // Must be taken before clearPending resets it at the end of this block.
    n = s.pendingReceived_;
  }
  if (n == 0 && !s.received_.empty()) {
    TSmpDataBuffer& oldest = s.received_.front();
    uint32_t rest = static_cast<uint32_t>(oldest.Data.size()) - oldest.Consumed;
    // A buffered packet of 100 read with count 40 gives 40, 40 and 20, and is then dropped. Data
    // of two packets is not joined in one call.
    n = std::min(static_cast<uint32_t>(count), rest);
    std::memcpy(buffer + offset, oldest.Data.data() + oldest.Consumed, n);
    oldest.Consumed += n;
    if (n == rest) s.received_.pop_front();
  }
  if (n == 0) {
    // The session has been closed and everything it received has been read.
    if (s.state_ == ssClosed) Remove(s);
    return 0;
  }
  ++s.receiveWindow_;
  // SendAckIfDue takes writeLock_ before lock_, so lock_ must be free by now.
  lock.unlock();
  SendAckIfDue(s);
  return static_cast<int>(n);
}

// Call with lock_ held; it is held again on return and on a throw. done is tested first, so a
// condition already met succeeds even after a failure.
void TSmpMultiplexer::PumpUntil(std::unique_lock<TLockable>& lock, const std::function<bool()>& done) {
  while (!done()) {
    CheckFailure();
    if (reading_) {
      // Another caller is reading, perhaps a packet for this session; the condition is tested
      // again after its notification.
      changed_.wait(lock);
      continue;
    }
    // Set before unlocking, so no second caller can start reading in the middle of a packet.
    reading_ = true;
    lock.unlock();
    auto fail = [&](const String& message) {
      lock.lock();
      reading_ = false;
      if (failure_.empty()) failure_ = message;
      changed_.notify_all();
    };
    try {
      ReceivePacket();
    } catch (const Exception& e) {
      fail(e.Message());
      throw;
    } catch (...) {
      fail(SSmpReadError);
      throw;
    }
    lock.lock();
    reading_ = false;
    changed_.notify_all();
  }
}

// Called without lock_ by the one active reader. The route is settled under lock_, the payload
// read without it, and the result published under it again.
void TSmpMultiplexer::ReceivePacket() {
  uint8_t bytes[SMP_HEADER_SIZE];
  ReadRaw(bytes, SMP_HEADER_SIZE);
  TSmpHeader header = TSmpHeader::Decode(bytes);
  TSessionPtr session;
  TSmpSession::TRoute route;
  {
    TCriticalSectionGuard guard(lock_);
    session = FindSession(header.Sid);
    route = session->ProcessPacket(header, packetSize_);
  }
  TSmpDataBuffer data;
  {
    const auto notFilled = ScopeFail([&] {
      TCriticalSectionGuard guard(lock_);
      session->filling_ = false;
    });
    if (route.DirectCount > 0) ReadRaw(route.Direct, route.DirectCount);
    if (route.BufferCount > 0) {
      data.Data.resize(route.BufferCount);
      ReadRaw(data.Data.data(), route.BufferCount);
    }
  }
  {
    TCriticalSectionGuard guard(lock_);
    session->filling_ = false;
    // The direct part and the buffered rest become visible together, so the waiting Receive
    // returns the first bytes and the next call the rest.
    if (route.DirectCount > 0) session->pendingReceived_ = route.DirectCount;
    if (route.BufferCount > 0) session->received_.push_back(std::move(data));
    // Our FIN had gone out and nobody reads the session any more.
    if (route.Finished) Remove(*session);
  }
  // Done after lock_ is released because Close takes writeLock_ first. The caller may have closed
  // the session meanwhile, hence no error if it is not open.
  if (route.AnswerFin) Close(*session, false);
}

// Call with writeLock_ held but not lock_, which Fail takes. A short write is not resumed: the
// peer would be left inside a packet, so the connection fails.
void TSmpMultiplexer::WriteRaw(const uint8_t* buffer, int count) {
  int written;
  try {
    written = write_(buffer, 0, count);
  } catch (const Exception& e) {
    Fail(e.Message());
    throw;
  } catch (...) {
    Fail(SSmpWriteError);
    throw;
  }
  if (written != count) {
    Fail(SSmpWriteError);
    throw ESmpError(SSmpWriteError);
  }
}

void TSmpMultiplexer::ReadRaw(uint8_t* buffer, uint32_t count) {
  for (uint32_t done = 0; done < count;) {
    int n = read_(buffer, static_cast<int>(done), static_cast<int>(count - done));
    // Short reads are continued: 16 bytes may come as 10 and 6. Zero, a negative count or more
    // than was asked for ends the read, and PumpUntil records the failure.
    if (n < 1 || static_cast<uint32_t>(n) > count - done) throw ESmpError(SSmpReadError);
    done += static_cast<uint32_t>(n);
  }
}
