#include "tds/TdsProtocol.h"

#include "rtl/RtlScopeGuard.h"
#include "tds/TdsErrors.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {
constexpr const char16_t* kUnit = u"TdsProtocol";

struct TVersion {
  uint16_t word;
  uint32_t dword;
};
constexpr TVersion kVersions[] = {
    {0x0500, TDS5Version50}, {0x0700, TDS7Version70},  {0x0701, TDS7Version71},
    {0x0702, TDS7Version72}, {0x0703, TDS7Version73A}, {0x0704, TDS7Version74},
};

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void UnknownVersion(uint32_t value) {
  throw Exception(Format(u"Unknown protocol version %X", {value}));
}
}  // namespace

TTDSProtocol::TTDSProtocol()
    : backgroundReader_(std::make_unique<TTDSBackgroundReader>()), encoding_(&Encoding::GetEncoding(1252)) {}

TTDSProtocol::~TTDSProtocol() {
  Shutdown();
  backgroundReader_.reset();
}

void TTDSProtocol::Shutdown() noexcept {
  try {
    if (transport_) transport_->Close();
    backgroundReader_->Stop();
    Disconnect();
  } catch (...) {
  }
}

TKXVioTcp& TTDSProtocol::RequireTransport() const {
  if (!transport_) throw SocketException(u"Socket not connected", ENOTCONN);
  return *transport_;
}

int TTDSProtocol::ReadTransport(uint8_t* buffer, int offset, int count) {
  if (count <= 0) return RequireTransport().Read(buffer, offset, count);
  // Bytes received ahead go first; else one read of as much as the socket has (up to
  // the buffer), so that a response takes one system call per buffer instead of two
  // per packet (its header, then its body).
  if (receivedAt_ == receivedEnd_) {
    TKXVioTcp& transport = RequireTransport();
    AwaitDeadline(transport);
    if (count >= kReceiveBuffer) return transport.Read(buffer, offset, count);
    if (!received_) received_ = std::make_unique<uint8_t[]>(kReceiveBuffer);
    const int n = transport.Read(received_.get(), 0, kReceiveBuffer);
    if (n <= 0) return n;
    SetReceived(0, n);
  }
  const int n = std::min(count, receivedEnd_ - receivedAt_);
  std::memcpy(buffer + offset, received_.get() + receivedAt_, size_t(n));
  SetReceived(receivedAt_ + n, receivedEnd_);
  return n;
}

void TTDSProtocol::SetDeadline(const void* owner, int seconds, String expiredText, TDeadlineHandler handler) {
  ClearDeadline(owner);
  if (seconds <= 0) return;
  std::lock_guard<std::mutex> guard(deadlineLock_);
  deadlines_.push_back({owner, SteadyMs() + int64_t(seconds) * 1000, std::move(handler), std::move(expiredText),
                        ++nextDeadlineId_, false, {}});
  deadlineCount_.store(int(deadlines_.size()), std::memory_order_release);
}

void TTDSProtocol::ClearDeadline(const void* owner) {
  std::unique_lock<std::mutex> lock(deadlineLock_);
  // The handler may use its owner: the owner goes only once it has returned (unless
  // the handler itself clears it).
  const std::thread::id self = std::this_thread::get_id();
  handlerDone_.wait(lock, [&] {
    return std::none_of(deadlines_.begin(), deadlines_.end(), [&](const TDeadline& d) {
      return d.Owner == owner && d.Running && d.Runner != self;
    });
  });
  std::erase_if(deadlines_, [owner](const TDeadline& d) { return d.Owner == owner; });
  deadlineCount_.store(int(deadlines_.size()), std::memory_order_release);
}

bool TTDSProtocol::HasDeadline(const void* owner) const {
  std::lock_guard<std::mutex> guard(deadlineLock_);
  return std::any_of(deadlines_.begin(), deadlines_.end(), [owner](const TDeadline& d) { return d.Owner == owner; });
}

void TTDSProtocol::AwaitDeadline(TKXVioTcp& transport) {
  // Under MARS the thread that reads may be waiting for another session than the one
  // whose deadline comes first, and a deadline may be set while it waits: it looks again
  // at least this often.
  constexpr int64_t kRecheckMs = 100;
  for (;;) {
    // Without MARS nobody else sets a deadline while this thread waits.
    if (deadlineCount_.load(std::memory_order_acquire) == 0 && !smp_) return;
    int64_t earliest = 0;
    {
      std::lock_guard<std::mutex> guard(deadlineLock_);
      for (const TDeadline& d : deadlines_)  // one whose handler runs is that thread's
        if (!d.Running && (earliest == 0 || d.At < earliest)) earliest = d.At;
    }
    const int64_t now = SteadyMs();
    if (earliest == 0 || earliest > now) {
      int64_t wait = earliest == 0 ? kRecheckMs : earliest - now;
      if (smp_) wait = std::min(wait, kRecheckMs);
      if (transport.WaitForData(int(std::min<int64_t>(wait, INT32_MAX)))) return;
      // Returned before its time: a close or a failure, which the read that follows reports.
      if (SteadyMs() < now + wait) return;
      continue;
    }
    String text;
    TDeadlineHandler handler;
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> guard(deadlineLock_);
      auto due = std::find_if(deadlines_.begin(), deadlines_.end(),
                              [&](const TDeadline& d) { return !d.Running && d.At == earliest; });
      if (due == deadlines_.end() || due->At > SteadyMs()) continue;  // cleared or set anew meanwhile
      text = due->Text;
      if (due->Handler) {
        handler = due->Handler;
        id = due->Id;
        due->Running = true;
        due->Runner = std::this_thread::get_id();
      }
    }
    if (handler) {
      int grace = 0;
      // Ends the run whether the handler returns or raises; a grace lengthens the same
      // deadline, not one set anew meanwhile.
      const auto done = ScopeExit([&] {
        {
          std::lock_guard<std::mutex> guard(deadlineLock_);
          auto ran = std::find_if(deadlines_.begin(), deadlines_.end(), [&](const TDeadline& d) { return d.Id == id; });
          if (ran != deadlines_.end()) {
            ran->Running = false;
            if (grace > 0) ran->At = SteadyMs() + int64_t(grace) * 1000;
          }
        }
        handlerDone_.notify_all();
      });
      grace = handler();
      if (grace > 0) continue;
    }
    // The stream stops in the middle of a response: nothing after it can be trusted.
    MarkBroken();
    throw SocketException(text, ETIMEDOUT);
  }
}

int TTDSProtocol::WriteTransport(const uint8_t* buffer, int offset, int count) {
  return RequireTransport().Write(buffer, offset, count);
}

void TTDSProtocol::Disconnect() {
  if (transport_) {
    transport_->Close();
    if (backgroundReader_) backgroundReader_->Stop();  // waits for the packet in hand
  }
  smp_.reset();
  transport_.reset();
  SetReceived(0, 0);  // what the old socket delivered ahead is not the new one's
  SetLoginComplete(false);
}

void TTDSProtocol::Connect(const TTDSLoginInfo& login, bool, TTDSErrorEvent onError, TTDSErrorsEvent onErrors,
                           TTDSInfoEvent onInfo) {
  RTL_ASSERT(onError && onErrors, kUnit);
  RTL_ASSERT(transport_ != nullptr, kUnit);
  login_ = login;
  OnError = std::move(onError);
  OnErrors = std::move(onErrors);
  OnInfo = std::move(onInfo);
  responseComplete_.store(true, std::memory_order_release);
  SetLoginComplete(false);
  broken_.store(false, std::memory_order_release);
  static std::atomic<uint64_t> sessions{0};
  session_.store(++sessions, std::memory_order_relaxed);
  transport_->Connect();
}

void TTDSProtocol::CreateTransport(const String& host, int port, TIPVersion ipVersion) {
  auto transport = std::make_unique<TKXVioTcp>(host, String(), port, ipVersion);
  if (transport_) {
    transport->SetConnectionTimeout(transport_->ConnectionTimeout());
    transport->SetReceiveTimeout(transport_->ReceiveTimeout());
  }
  transport_ = std::move(transport);
  SetReceived(0, 0);
}

void TTDSProtocol::SetCodePage(int codePage) {
  encoding_ = &Encoding::GetEncoding(codePage <= 0 ? 1252 : codePage);
  codePage_ = codePage;
}

void TTDSProtocol::SetVersion(uint16_t word) {
  for (const TVersion& v : kVersions)
    if (v.word == word) {
      tdsVersion_ = v.dword;
      return;
    }
  UnknownVersion(word);
}

uint16_t TTDSProtocol::GetVersion() const {
  if (tdsVersion_ == TDS7Version73B) return 0x0703;
  for (const TVersion& v : kVersions)
    if (v.dword == tdsVersion_) return v.word;
  UnknownVersion(tdsVersion_);
}

void TTDSProtocol::SetPacketSize(int size) {
  if (size < TDSMinPacketSize || size > TDSMaxPacketSize)
    throw Exception(Format(u"Invalid packet size %d", {size}));
  packetSize_.store(size, std::memory_order_relaxed);
}

int TTDSProtocol::MaxReadPacketSize() const {
  return LoginComplete() ? PacketSize() : std::max(PacketSize(), TDSLoginPacketSize);
}

void TTDSProtocol::SetConnectTimeout(int seconds) { RequireTransport().SetConnectionTimeout(seconds); }
int TTDSProtocol::GetConnectTimeout() const { return RequireTransport().ConnectionTimeout(); }
void TTDSProtocol::SetReceiveTimeout(int seconds) { RequireTransport().SetReceiveTimeout(seconds); }
int TTDSProtocol::GetReceiveTimeout() const { return RequireTransport().ReceiveTimeout(); }

void TTDSProtocol::MarkBroken() const noexcept {
  broken_.store(true, std::memory_order_release);
  if (transport_) transport_->Close();
}

SocketException TTDSProtocol::TransportFailure() const {
  // A write that finds the server's end closed (EPIPE: under MARS the acknowledgement of a
  // session's data, sent while its rows are read) means what the read of the end of the
  // stream means without MARS: the server has closed the connection.
  const int code = transport_ ? transport_->LastErrorCode() : 0;
  return code != 0 && code != EPIPE ? SocketException(transport_->LastErrorMessage(), code)
                                    : SocketException(u"Connection has been gracefully closed by server", -1);
}

void TTDSProtocol::RaiseTransportError() const {
  SocketException e = TransportFailure();
  MarkBroken();
  throw e;
}

void TTDSProtocol::WriteMessage(uint8_t type, uint8_t status, TTDSPacketWriter& writer, int sid) {
  RTL_ASSERT(writer.Size() >= TDSHeaderSize, kUnit);
  TCriticalSectionGuard guard(sendLock_);
  uint8_t* data = writer.GetData();
  const int room = PacketSize() - TDSHeaderSize;
  int remaining = int(writer.Size() - TDSHeaderSize);
  int start = 0;
  uint8_t id = 1;
  do {
    const bool last = remaining <= room;
    const int chunk = last ? remaining : room;
    uint8_t* header = data + start;
    const uint16_t length = SwapUInt16(uint16_t(chunk + TDSHeaderSize));
    header[0] = type;
    header[1] = last ? uint8_t(status | 1) : uint8_t(status & ~1);
    std::memcpy(header + 2, &length, 2);
    header[4] = header[5] = 0;
    header[6] = id++;
    header[7] = 0;
    if (smp_ && sid != -1) {
      try {
        smp_->Send(sid, data, start, chunk + TDSHeaderSize);
      } catch (const SocketException&) {
        throw;
      } catch (...) {
        RaiseTransportError();
      }
    } else if (WriteTransport(data, start, chunk + TDSHeaderSize) != chunk + TDSHeaderSize) {
      RaiseTransportError();
    }
    remaining -= chunk;
    start += chunk;
  } while (remaining > 0);
  responseComplete_.store(false, std::memory_order_release);
}

int TTDSProtocol::ReadRaw(uint8_t* buffer, int offset, int count, int sid) {
  int n;
  if (smp_ && sid != -1) {
    try {
      n = smp_->Receive(sid, buffer, offset, count);
    } catch (const SocketException&) {
      throw;  // a time-out keeps its text
    } catch (...) {
      RaiseTransportError();
    }
  } else {
    n = ReadTransport(buffer, offset, count);
  }
  if (n < 1) RaiseTransportError();
  return n;
}

void TTDSProtocol::ReadPacketHeader(uint8_t& type, int& length, bool& endOfMessage, int sid) {
  uint8_t header[TDSHeaderSize];
  for (int got = 0; got < TDSHeaderSize;) got += ReadRaw(header, got, TDSHeaderSize - got, sid);
  uint16_t total;
  std::memcpy(&total, header + 2, 2);
  total = SwapUInt16(total);
  if (total < TDSHeaderSize || total > MaxReadPacketSize()) TDSProtocolFail(u"Packet size exceeds max packet length");
  type = header[0];
  endOfMessage = (header[1] & 1) != 0;
  length = total - TDSHeaderSize;
  if (length == 0) responseComplete_.store(endOfMessage, std::memory_order_release);
}

void TTDSProtocol::ReadPacketData(uint8_t* buffer, int count, bool endOfMessage, int sid) {
  for (int got = 0; got < count;) got += ReadRaw(buffer, got, count - got, sid);
  responseComplete_.store(endOfMessage, std::memory_order_release);
}
