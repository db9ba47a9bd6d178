#include "tls/TdsTLSConnection.h"

#include "security/TdsSSLConsts.h"
#include "tls/TdsServerTrust.h"

namespace {

// The alert that tells the server why the handshake stopped (RFC 8446 6.2).
uint8_t AlertFor(TQsErrorCode code) {
  switch (code) {
    case seUnexpectedPacketType: return 10;           // unexpected_message
    case seCorruptMessage: return 20;                 // bad_record_mac
    case seInvalidMessage:
    case seInvalidMessageLength: return 50;           // decode_error
    case seHashVerificationNotCorrespond: return 51;  // decrypt_error
    case seNotAgreeOnProtocol: return 70;             // protocol_version
    case seInvalidPublicKeyAlgorithm: return 43;      // unsupported_certificate
    case seInvalidSignatureSchemeAlgorithm: return 47;  // illegal_parameter
    case seCertificateIsRevoked: return 44;           // certificate_revoked
    case seCertNotTrusted: return 48;                 // unknown_ca
    case seCertNotValidityPeriod: return 45;          // certificate_expired
    case seInvalidSubjectName:
    case seCertificateNotValid:
    case seCertSignatureNotValid:
    case seCertKeyUsageNotValid: return 42;           // bad_certificate
    default: return 40;                               // handshake_failure
  }
}

}  // namespace

TQsTLSConnection::TQsTLSConnection(TQsTLSOptions* options, IQsTLSServerTrust* trust)
    : options_(options), trust_(trust ? trust : &SystemServerTrust()) {
  if (!options_) throw EQsError(seInvalidInputArgs);
  recordBuffer_ = std::make_unique<TQsTLSRecordBuffer>(36864);
  recordLayer_ = std::make_unique<TQsTLSRecordLayer>(options_, [this](TQsTLSRecordLayer& layer, TQsTLSOptions* o) {
    auto handshake = std::make_unique<TQsTLSClientHandshake>(layer, o, trust_);
    handshake->OnKeyLog = [this](const std::string& line) {
      if (OnKeyLog) OnKeyLog(line);
    };
    return std::unique_ptr<IQsTLSRecordHandshake>(std::move(handshake));
  });
  receiveBuffer_ = std::make_unique<TQsReceiveBuffer>(18432);
}

TQsTLSConnection::~TQsTLSConnection() {
  StopHelper();
  receiveBuffer_.reset();
  recordLayer_.reset();
  recordBuffer_.reset();
}

template <class F>
auto TQsTLSConnection::Guarded(F&& work) -> decltype(work()) {
  if (failed_) throw EQsError(seConnectionClosed);
  try {
    return work();
  } catch (const EQsError& e) {
    failed_ = true;
    if (started_ && e.ErrorCode() != seFailureAlert && e.ErrorCode() != seSocketNotConnected)
      SendFatalAlert(AlertFor(e.ErrorCode()));
    HandleError(e);
    throw;
  } catch (const Exception& e) {
    failed_ = true;
    HandleError(e);
    throw EQsError(e.Message());
  }
}

void TQsTLSConnection::SendFatalAlert(uint8_t description) {
  try {
    const uint8_t alert[2] = {2, description};
    recordLayer_->SendRecords(nullptr, 0, alert, 2, kContentAlert);
    FlushOutput();
  } catch (const Exception&) {
    // The transport is already gone: the caller hears of the first failure.
  }
}

void TQsTLSConnection::Connect() {
  Guarded([&] {
    if (!OnSend || !OnReceive) throw EQsError(seInvalidInputArgs);
    if (options_->Protocols.Empty()) throw EQsError(seNormalConnectionIsNotSupported);
    if (options_->CipherSuites().empty()) throw EQsError(seInvalidCipherAlgorithm);
    RunHandshake();
  });
}

void TQsTLSConnection::Reconnect() {
  StopHelper();
  failed_ = closePending_ = false;
  helperEnded_ = false;
  helperError_ = nullptr;
  receiveBuffer_->Clear();
  recordLayer_->Reset();
  Connect();
}

void TQsTLSConnection::RunHandshake() {
  recordLayer_->StartHandshake();
  started_ = true;
  CompleteHandshake();
}

int32_t TQsTLSConnection::HandshakeTimeLeft() const {
  if (!handshakeDeadline_) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*handshakeDeadline_ - TClock::now()).count();
  return static_cast<int32_t>(std::max<int64_t>(left, 0));
}

void TQsTLSConnection::CheckHandshakeDeadline() const {
  if (handshakeDeadline_ && TClock::now() >= *handshakeDeadline_)
    throw EQsError(u"The TLS handshake timed out", {}, seConnectionTimeout);
}

void TQsTLSConnection::CompleteHandshake() {
  // The whole handshake is bounded, not only each read: a server that trickles
  // its bytes cannot stretch it past Timeout.
  handshakeDeadline_.reset();
  if (options_->Timeout > 0) handshakeDeadline_ = TClock::now() + std::chrono::milliseconds(options_->Timeout);
  struct TClear {
    std::optional<TClock::time_point>& Deadline;
    ~TClear() { Deadline.reset(); }
  } clear{handshakeDeadline_};
  for (;;) {
    FlushOutput();
    if (!recordLayer_->IsHandshaking()) return;
    CheckHandshakeDeadline();
    if (recordBuffer_->Available() == 0) {
      recordBuffer_->EnsureSpace(kMaxRecordLength);
      ReceiveInto(kMaxRecordLength);
    }
    // A close_notify right behind the last handshake message (with or without plaintext
    // between them) is reported by the read that finds nothing left.
    if (ProcessIncoming() == kRecordStateCloseNotify) closePending_ = true;
  }
}

int32_t TQsTLSConnection::ReceiveInto(int32_t most) {
  const int32_t got = OnReceive(recordBuffer_->Data, recordBuffer_->WritePosition, most);
  if (got <= 0 || got > most) throw EQsError(u"Socket not connected", {}, seSocketNotConnected);
  recordBuffer_->WritePosition += got;
  return got;
}

void TQsTLSConnection::ReadRaw(int32_t count) {
  recordBuffer_->EnsureSpace(count);
  while (count > 0) {
    CheckHandshakeDeadline();
    count -= ReceiveInto(count);
  }
}

int TQsTLSConnection::ProcessIncoming() {
  int32_t missing = 0;
  int state = recordLayer_->ParseRecords(*recordBuffer_, *receiveBuffer_, missing);
  while (missing > 0 && state != kRecordStateCloseNotify) {
    ReadRaw(missing);
    state = recordLayer_->ParseRecords(*recordBuffer_, *receiveBuffer_, missing);
  }
  return state;
}

void TQsTLSConnection::FlushOutput() {
  // A failed send is raised once the read lock is released, so a write
  // never reports success for bytes that did not leave.
  std::exception_ptr failure;
  recordLayer_->LockRead();
  try {
    TQsReadResult result;
    if (recordLayer_->PipeReader()->TryRead(result) && result.Buffer) {
      TQsSequencePosition position = result.Buffer->Start();
      TQsMemorySlice memory;
      try {
        while (result.Buffer->TryGet(position, memory))
          if (memory.Count > 0) OnSend(memory.Ptr(), memory.Count);
      } catch (...) {
        failure = std::current_exception();
      }
      recordLayer_->PipeReader()->AdvanceTo(result.Buffer->End());
    }
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  recordLayer_->UnlockRead();
  if (failure) std::rethrow_exception(failure);
}

int32_t TQsTLSConnection::WriteApplicationData(const uint8_t* data, int32_t offset, int32_t count) {
  return Guarded([&] {
    if (!data || offset < 0 || count < 0) throw EQsError(seInvalidInputArgs);
    if (recordLayer_->IsHandshaking()) throw EQsError(seErrorHandshakeProcedure);
    recordLayer_->SendRecords(nullptr, 0, data + offset, count, kContentApplicationData);
    FlushOutput();
    return count;
  });
}

int32_t TQsTLSConnection::ReadFromReceiveBuffer(uint8_t* data, int32_t offset, int32_t count) {
  const int32_t available = receiveBuffer_->DataLength();
  return available > 0 ? receiveBuffer_->Read(data, offset, std::min(available, count)) : 0;
}

int32_t TQsTLSConnection::ReadApplicationData(uint8_t* data, int32_t offset, int32_t count) {
  if (readAhead_) return ReadAheadData(data, offset, count);
  return Guarded([&] {
    if (!data || offset < 0 || count < 0) throw EQsError(seInvalidInputArgs);
    int32_t got = ReadFromReceiveBuffer(data, offset, count);
    if (got > 0) return got;
    if (closePending_) {
      closePending_ = false;
      if (OnClose) OnClose(this);
      return 0;
    }
    if (recordBuffer_->Available() < kRecordHeaderLength) ReadRaw(kRecordHeaderLength - recordBuffer_->Available());
    const int state = ProcessIncoming();
    got = ReadFromReceiveBuffer(data, offset, count);
    FlushOutput();
    if (state == kRecordStateCloseNotify) {
      // The plaintext that came with the close is handed out first (OnClose may raise);
      // the close is reported by the read that finds nothing left.
      if (got > 0)
        closePending_ = true;
      else if (OnClose)
        OnClose(this);
    }
    return got;
  });
}

void TQsTLSConnection::UnderWriteLock(const std::function<void()>& work) {
  recordLayer_->LockWrite();
  struct TUnlock {
    TQsTLSRecordLayer& L;
    ~TUnlock() { L.UnlockWrite(); }
  } unlock{*recordLayer_};
  work();
}

void TQsTLSConnection::UpdateKeys() {
  Guarded([&] {
    UnderWriteLock([&] { Handshake().SendKeyUpdate(true); });
    FlushOutput();
  });
}

void TQsTLSConnection::Renegotiate() {
  // The handshake reads records itself; the helper starts again with the next read.
  StopHelper();
  Guarded([&] {
    UnderWriteLock([&] { Handshake().Renegotiate(); });
    CompleteHandshake();
  });
}

void TQsTLSConnection::Close() {
  Guarded([&] {
    recordLayer_->SendCloseNotify();
    FlushOutput();
  });
}

// ---------------------------------------------------------------- reading ahead

void TQsTLSConnection::SetReadAhead(bool value) {
  if (value == readAhead_.load()) return;
  if (value && !OnPoll) throw EQsError(seInvalidInputArgs);
  if (!value) {
    StopHelper();
    // A close_notify the helper saw is reported by the reader's own reading, after the
    // plaintext kept before it.
    if (helperEnded_ && !helperError_) closePending_ = true;
  }
  readAhead_.store(value);
}

void TQsTLSConnection::StartHelper() {
  {
    std::lock_guard<std::mutex> lock(helperLock_);
    helperStop_ = false;
    helperActive_ = flowing_ = false;
  }
  helper_ = std::thread([this] { HelperLoop(); });
}

void TQsTLSConnection::StopHelper() noexcept {
  if (!helper_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(helperLock_);
    helperStop_ = true;
  }
  helperWake_.notify_all();
  readerWake_.notify_all();
  helper_.join();
}

bool TQsTLSConnection::Poll(int32_t milliseconds) noexcept {
  try {
    return OnPoll(milliseconds);
  } catch (...) {
    // Not a reason to receive: that might wait. The reader's own receive reports the fault.
    return false;
  }
}

bool TQsTLSConnection::HelperMayRead() const {
  return receiveBuffer_->DataLength() < kReadAheadLimit;
}

bool TQsTLSConnection::RunTurn(std::unique_lock<std::mutex>& lock, TTurn who) {
  turn_ = who;
  lock.unlock();
  bool more = false;
  std::exception_ptr failure;
  try {
    more = Guarded([&] { return ReceiveRecords(); });
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  turn_ = tuNone;
  if (!more) {
    helperEnded_ = true;
    helperError_ = failure;
  }
  readerWake_.notify_all();
  return more;
}

int32_t TQsTLSConnection::ReadAheadData(uint8_t* data, int32_t offset, int32_t count) {
  // No Guarded: after a failure in a turn of the helper the connection counts as failed,
  // and the plaintext before it is still to be read.
  if (!data || offset < 0 || count < 0) throw EQsError(seInvalidInputArgs);
  if (!helper_.joinable()) StartHelper();
  for (;;) {
    // Plaintext first: a failure or the end comes after what preceded it.
    const int32_t got = ReadFromReceiveBuffer(data, offset, count);
    if (got > 0 || count == 0) {
      if (helperWantsRoom_.load() && HelperMayRead()) {
        std::lock_guard<std::mutex> lock(helperLock_);
        helperWake_.notify_all();
      }
      return got;
    }
    if (closePending_) {
      closePending_ = false;
      if (OnClose) OnClose(this);
      return 0;
    }
    std::unique_lock<std::mutex> lock(helperLock_);
    if (receiveBuffer_->DataLength() > 0) continue;
    if (helperEnded_) {
      if (helperError_) std::rethrow_exception(helperError_);
      lock.unlock();
      if (OnClose) OnClose(this);  // close_notify
      return 0;
    }
    if (helperStop_) throw EQsError(seConnectionClosed);  // stopped under a reader of another thread
    if (turn_ == tuNone && !flowing_) {
      // Nothing opened ahead and no bytes coming in for the helper: the reader receives
      // itself, waiting as it would without the helper, then sets the helper going for
      // what follows.
      if (RunTurn(lock, tuReader)) {
        helperActive_ = true;
        helperWake_.notify_all();
      }
      continue;
    }
    // The helper is receiving, or bytes came in for it just now: its records come first.
    readerWake_.wait(lock, [&] {
      return (turn_ == tuNone && !flowing_) || receiveBuffer_->DataLength() > 0 || helperEnded_ || helperStop_;
    });
  }
}

void TQsTLSConnection::HelperLoop() {
  int32_t silentMs = 0;
  std::unique_lock<std::mutex> lock(helperLock_);
  for (;;) {
    // Parked: nothing to do, no room, or the reader receives itself.
    for (;;) {
      if (helperStop_) return;
      helperWantsRoom_.store(true);
      const bool room = HelperMayRead();
      if (room) helperWantsRoom_.store(false);
      if (room && helperActive_ && !helperEnded_ && turn_ == tuNone) break;
      helperWake_.wait(lock);
    }
    lock.unlock();
    // Only what has arrived: the helper never waits on the transport itself.
    const bool ready = Poll(kReadAheadPollMs);
    lock.lock();
    if (!ready) {
      // A waiting reader receives itself again (its wait bounded by its deadlines).
      flowing_ = false;
      readerWake_.notify_all();
      silentMs += kReadAheadPollMs;
      if (silentMs >= kReadAheadIdleMs) {
        helperActive_ = false;  // until the reader's next receive
        silentMs = 0;
      }
      continue;
    }
    if (turn_ != tuNone || helperStop_ || helperEnded_) continue;
    silentMs = 0;
    // The reader may have taken the bytes meanwhile: look again now that the turn is ours.
    turn_ = tuHelper;
    lock.unlock();
    const bool still = Poll(0);
    lock.lock();
    turn_ = tuNone;
    flowing_ = still && RunTurn(lock, tuHelper);
    readerWake_.notify_all();
  }
}

bool TQsTLSConnection::ReceiveRecords() {
  // One receive: the reader's waits as it would without the helper (the transport's
  // deadlines bound it); the helper's takes bytes that have arrived.
  recordBuffer_->EnsureSpace(kReadAheadChunk);
  ReceiveInto(kReadAheadChunk);
  int32_t missing = 0;
  const int state = recordLayer_->ParseRecords(*recordBuffer_, *receiveBuffer_, missing);
  FlushOutput();
  return state != kRecordStateCloseNotify;
}
