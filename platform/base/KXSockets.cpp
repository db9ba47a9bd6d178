/*
 * Runs TCP and UDP transports over non-blocking POSIX sockets: a call is tried first, and poll
 * waits for readiness until a deadline when it cannot proceed. The TCP and UDP methods get their
 * sockets from shared helpers for lookup, creation and waiting, then hand the descriptor to the
 * base class through Attach. Calls on an open socket pin the descriptor with a TUse, so Close can
 * shut it down from another thread while the last pin does the actual release. The mutex in the
 * base class guards the descriptor, the pin count, the closing flag and the last error.
 */
#include "base/KXSockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace {

constexpr const char16_t* kUnit = u"KXSockets";
constexpr const char16_t* kNotConnected = u"Socket not connected";

using Clock = std::chrono::steady_clock;

// The end of a wait; none means no limit.
class TDeadline {
 public:
  static TDeadline Milliseconds(int ms) {
    TDeadline d;
    // Zero is a limit that has already passed, so poll checks once without waiting; a negative
    // value leaves at_ empty and waits without limit.
    if (ms >= 0) d.at_ = Clock::now() + std::chrono::milliseconds(ms);
    return d;
  }
  // Whole seconds, <= 0 for no limit (the time-out properties).
  static TDeadline Seconds(int s) { return s > 0 ? Milliseconds(s > INT_MAX / 1000 ? INT_MAX : s * 1000) : TDeadline(); }
  // For poll: -1 without limit, 0 once passed, else the milliseconds left rounded up.
  int RemainingMs() const {
    if (!at_) return -1;
    // Rounding up keeps a wait from ending early: with 0.4 ms left the result is 1, where
    // truncation would give 0 and report a time-out too soon.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - Clock::now()).count();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
  }

 private:
  std::optional<Clock::time_point> at_;
};

// poll() for one descriptor until the deadline, resumed after signals.
// Returns the events seen, 0 on time-out, -1 with errno on failure.
int PollFor(int fd, short events, const TDeadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The remaining time is computed again on each round, so repeated signals cannot stretch the
    // wait past the deadline.
    int r = ::poll(&p, 1, deadline.RemainingMs());
    // The events may include POLLERR or POLLHUP, which poll reports unasked; callers repeat the
    // socket call or read SO_ERROR to learn what happened.
    if (r > 0) return p.revents;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

String ErrnoText(int code) {
  char buf[256];
  // This strerror_r returns the text as a pointer that need not point into buf, so the result must
  // be used and not the buffer.
  return Utf8ToString(strerror_r(code, buf, sizeof buf));
}

[[noreturn]] void ThrowErrno(const String& what, int code) {
  throw SocketException(what + u": " + ErrnoText(code), code);
}

// A descriptor owned until it is handed over with Release.
class TOwnedFd {
 public:
  explicit TOwnedFd(int fd) : fd_(fd) {}
  ~TOwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TOwnedFd(const TOwnedFd&) = delete;
  TOwnedFd& operator=(const TOwnedFd&) = delete;
  int Get() const { return fd_; }
  // Leaves -1 behind, which makes the destructor skip the close.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

int NewSocket(int family, int type) {
  // Non-blocking mode makes calls return EAGAIN instead of hanging, so that waiting happens in
  // poll, where a deadline applies. Setting close-on-exec in the same call leaves no moment in
  // which a child process could inherit the descriptor.
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowErrno(u"Cannot create socket", errno);
  return fd;
}

int FamilyOf(TIPVersion version) {
  RTL_ASSERT(version <= ivIPBoth, kUnit);
  // AF_UNSPEC lets the lookup return addresses of both families.
  return version == ivIPv4 ? AF_INET : version == ivIPv6 ? AF_INET6 : AF_UNSPEC;
}

void CheckPort(int port) {
  // Port 0 passes, since Bind uses it to let the system pick a port.
  if (port < 0 || port > 65535) throw SocketException(Format(u"Invalid port %d", {port}), EINVAL);
}

struct TAddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using TAddrList = std::unique_ptr<addrinfo, TAddrInfoFree>;

// getaddrinfo for host (an IPv6 literal may be in brackets) and port. Never empty.
TAddrList Resolve(const String& host, int port, int family, int sockType, bool passive) {
  CheckPort(port);
  std::string node = StringToUtf8(host);
  // "[::1]" becomes "::1", because getaddrinfo does not take the brackets used in URLs.
  if (node.size() >= 2 && node.front() == '[' && node.back() == ']') node = node.substr(1, node.size() - 2);
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = sockType;
  // The port is passed as digits, so AI_NUMERICSERV rules out a service name lookup. AI_PASSIVE
  // matters when the node is null: it gives the wildcard address for binding instead of loopback.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* list = nullptr;
  int rc = getaddrinfo(node.empty() ? nullptr : node.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc == EAI_SYSTEM) ThrowErrno(u"Cannot resolve host \"" + host + u"\"", errno);
  if (rc != 0) throw SocketException(u"Cannot resolve host \"" + host + u"\": " + Utf8ToString(gai_strerror(rc)), rc);
  return TAddrList(list);
}

String NumericHost(const sockaddr_storage& address, socklen_t length) {
  char host[NI_MAXHOST];
  // NI_NUMERICHOST avoids a reverse name lookup, which could block. A failure gives an empty
  // string rather than an exception.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                  NI_NUMERICHOST) != 0)
    return String();
  return Utf8ToString(host);
}

int PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  return 0;
}

// One connect attempt on a non-blocking socket: 0 when connected, else the error.
int ConnectOne(int fd, const addrinfo& address, const TDeadline& deadline) {
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
  // An interrupted connect goes on in the background just like one in progress, so it is waited
  // for; a second connect call would fail with EALREADY.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  int r = PollFor(fd, POLLOUT, deadline);
  if (r < 0) return errno;
  if (r == 0) return ETIMEDOUT;
  // Writable means that the attempt has ended, not that it succeeded. SO_ERROR holds the outcome,
  // and 0 means connected.
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// Outcome of a non-blocking call run to completion by Retry.
struct TIoResult {
  ssize_t n;       // the call's result; -1 on failure or time-out
  int error;       // errno of the failure
  bool timedOut;   // the deadline passed while the socket was not ready
};

// Runs a non-blocking socket call again after EINTR, and after EAGAIN once poll
// reports the events, until it succeeds, fails or the deadline passes.
template <class Call>
TIoResult Retry(int fd, short events, const TDeadline& deadline, Call call) {
  for (;;) {
    ssize_t n = call();
    // Zero counts as success here: for recv it is the end of the stream, for a datagram call an
    // empty datagram. The caller decides what it means.
    if (n >= 0) return {n, 0, false};
    int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) return {-1, error, false};
    // All rounds share one deadline, so a socket that polls ready but then gives EAGAIN again does
    // not extend the wait.
    int r = PollFor(fd, events, deadline);
    if (r == 0) return {-1, 0, true};
    if (r < 0) return {-1, errno, false};
  }
}

}  // namespace

// ---- TKXVio ----

TKXVio::~TKXVio() {
  Close();
  // The mutex and the condition variable must outlive the last TUse, whose destructor still locks
  // and notifies them.
  std::unique_lock<std::mutex> guard(lock_);
  released_.wait(guard, [this] { return users_ == 0; });
}

TKXVio::TUse::TUse(const TKXVio& vio) : vio_(vio) {
  std::lock_guard<std::mutex> guard(vio.lock_);
  // Refusing new pins once closing_ is set lets the count drain to zero; otherwise overlapping
  // calls could keep a closed descriptor alive.
  if (vio.fd_ >= 0 && !vio.closing_) {
    fd = vio.fd_;
    ++vio.users_;
  }
}

TKXVio::TUse::~TUse() {
  // A pin that got no descriptor was never counted, so it must not lower the count.
  if (fd < 0) return;
  std::lock_guard<std::mutex> guard(vio_.lock_);
  // With a Read and a Write running, users_ is 2 when Close sets closing_. The first to return
  // lowers it to 1 and leaves; the second reaches 0 and closes the descriptor.
  if (--vio_.users_ > 0) return;
  if (vio_.closing_) {
    ::close(vio_.fd_);
    vio_.fd_ = -1;
    vio_.closing_ = false;
  }
  // Wakes a destructor waiting for the count to reach zero, and an Attach waiting for an earlier
  // close to finish.
  vio_.released_.notify_all();
}

bool TKXVio::Connected() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fd_ >= 0 && !closing_;
}

void TKXVio::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  // Makes repeated calls harmless: the socket is either gone or already waiting for its last user.
  if (fd_ < 0 || closing_) return;
  ::shutdown(fd_, SHUT_RDWR);
  // Without pins nobody else can be using the number, since taking one needs the lock held here.
  if (users_ == 0) {
    ::close(fd_);
    fd_ = -1;
  } else {
    closing_ = true;  // the last TUse releases it
  }
}

void TKXVio::Attach(int fd) {
  std::unique_lock<std::mutex> guard(lock_);
  // A socket closed earlier may still be pinned by other calls, and its number sits in fd_ until
  // they return. The caller must not hold a TUse of this object itself, or this wait could never
  // end.
  released_.wait(guard, [this] { return !closing_; });
  // Ownership has already passed to this method, so a descriptor it cannot store is closed before
  // the assertion reports the misuse.
  if (fd_ >= 0) ::close(fd);
  RTL_ASSERT(fd_ < 0, kUnit);
  fd_ = fd;
}

bool TKXVio::Closing() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Meaningful while the caller holds a TUse: that pin keeps closing_ set, whereas the end of the
  // last pin resets it.
  return closing_;
}

void TKXVio::SetLastError(int code, String message) const {
  std::lock_guard<std::mutex> guard(lock_);
  lastErrorCode_ = code;
  lastErrorMessage_ = std::move(message);
}

void TKXVio::SetLastErrno(int code) const {
  // Closing and SetLastError each take lock_ themselves. The mutex is not recursive, so this
  // method must not hold it around them.
  if (Closing())
    SetLastError(ENOTCONN, kNotConnected);
  else
    SetLastError(code, ErrnoText(code));
}

int TKXVio::LastErrorCode() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lastErrorCode_;
}

String TKXVio::LastErrorMessage() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lastErrorMessage_;
}

int TKXVio::RequireOpen(const TUse& use) const {
  if (use.fd < 0) throw SocketException(kNotConnected, ENOTCONN);
  return use.fd;
}

void TKXVio::ThrowFailure(const String& what, int code) const {
  // The shutdown done by Close makes running calls fail with errors of its own; they are reported
  // as a closed socket instead.
  if (Closing()) throw SocketException(kNotConnected, ENOTCONN);
  ThrowErrno(what, code);
}

bool TKXVio::WaitForData(int timeoutMs) {
  TUse use(*this);
  if (use.fd < 0) {
    SetLastError(ENOTCONN, kNotConnected);
    return false;
  }
  // Close shuts the socket down, which also makes it poll as ready, so a positive result has to be
  // checked against Closing before it counts as data.
  int r = PollFor(use.fd, POLLIN, TDeadline::Milliseconds(timeoutMs));
  if (r < 0) SetLastErrno(errno);
  if (r > 0 && Closing()) SetLastError(ENOTCONN, kNotConnected);
  return r > 0 && !Closing();
}

void TKXVio::SetSocketOption(int level, int name, int value) {
  TUse use(*this);
  if (setsockopt(RequireOpen(use), level, name, &value, sizeof value) != 0)
    ThrowErrno(Format(u"Cannot set socket option %d of level %d", {name, level}), errno);
}

// ---- TKXVioTcp ----

TKXVioTcp::TKXVioTcp(String host, String bindAddress, int port, TIPVersion ipVersion)
    : host_(std::move(host)), bindAddress_(std::move(bindAddress)), port_(port), ipVersion_(ipVersion) {}

void TKXVioTcp::Connect() {
  RTL_ASSERT(!Connected(), kUnit);
  TAddrList list = Resolve(host_, port_, FamilyOf(ipVersion_), SOCK_STREAM, false);
  const int timeout = connectionTimeout_;
  // One deadline covers all addresses: with a time-out of 10 seconds, a first address that uses up
  // 7 leaves 3 for the rest.
  const TDeadline deadline = TDeadline::Seconds(timeout);
  int error = 0;
  for (const addrinfo* a = list.get(); a; a = a->ai_next) {
    // Each address gets a fresh socket, as the family may differ and a failed one is not reused;
    // the owner closes it at the end of the round.
    TOwnedFd fd(NewSocket(a->ai_family, SOCK_STREAM));
    error = ConnectOne(fd.Get(), *a, deadline);
    if (error == 0) {
      Attach(fd.Release());
      SetSocketOption(IPPROTO_TCP, TCP_NODELAY, 1);
      return;
    }
    // Later addresses would get no waiting time, so the loop stops here and reports the time-out,
    // even when this address failed with another error.
    if (timeout > 0 && deadline.RemainingMs() == 0) {
      error = ETIMEDOUT;
      break;
    }
  }
  // ETIMEDOUT can also come from the system with no time-out set; it then gets the ordinary errno
  // text, as there are no seconds to name.
  String reason = error == ETIMEDOUT && timeout > 0 ? Format(u"timed out after %d seconds", {timeout}) : ErrnoText(error);
  throw SocketException(Format(u"Cannot connect to %s, port %d: %s", {host_, port_, reason}), error);
}

int TKXVioTcp::Read(uint8_t* buffer, int offset, int count) {
  // A count of 0 is excluded because recv would return 0 for it, which reads as the peer's
  // graceful close.
  RTL_ASSERT(buffer != nullptr && offset >= 0 && count > 0, kUnit);
  TUse use(*this);
  if (use.fd < 0) {
    SetLastError(ENOTCONN, kNotConnected);
    return -1;
  }
  const int timeout = ReceiveTimeout();
  TIoResult r = Retry(use.fd, POLLIN, TDeadline::Seconds(timeout),
                      [&] { return ::recv(use.fd, buffer + offset, static_cast<size_t>(count), 0); });
  if (r.timedOut) {
    SetLastError(ETIMEDOUT, Format(u"Read timed out after %d seconds", {timeout}));
    return -1;
  }
  // Bytes that arrived are delivered even when a Close has come in meanwhile; only a result of 0
  // needs the check, because a local shutdown also looks like the end of the stream.
  if (r.n > 0 || (r.n == 0 && !Closing())) {
    ClearLastError();
    return static_cast<int>(r.n);
  }
  SetLastErrno(r.n == 0 ? ENOTCONN : r.error);  // 0 after a local Close is no graceful end
  return -1;
}

int TKXVioTcp::Write(const uint8_t* buffer, int offset, int count) {
  RTL_ASSERT(buffer != nullptr && offset >= 0 && count >= 0, kUnit);
  TUse use(*this);
  if (use.fd < 0) {
    SetLastError(ENOTCONN, kNotConnected);
    return 0;
  }
  const int timeout = SendTimeout();
  int done = 0;
  // send may take part of the data, so the loop continues from done. If 6 of 10 bytes went out
  // before a time-out, 6 is returned with the last error set. A count of 0 skips the loop and
  // clears the last error.
  while (done < count) {
    // A fresh deadline per send: the time-out runs from the moment the socket stops taking bytes.
    TIoResult r = Retry(use.fd, POLLOUT, TDeadline::Seconds(timeout), [&] {
      return ::send(use.fd, buffer + offset + done, static_cast<size_t>(count - done), MSG_NOSIGNAL);
    });
    if (r.timedOut) {
      SetLastError(ETIMEDOUT, Format(u"Write timed out after %d seconds", {timeout}));
      return done;
    }
    if (r.n < 0) {
      SetLastErrno(r.error);
      return done;
    }
    done += static_cast<int>(r.n);
  }
  ClearLastError();
  return done;
}

void TKXVioTcp::Bind() {
  RTL_ASSERT(!Connected(), kUnit);
  // Any address of both versions: one IPv6 socket that also takes IPv4.
  const int family = ipVersion_ == ivIPBoth && bindAddress_.empty() ? AF_INET6 : FamilyOf(ipVersion_);
  TAddrList list = Resolve(bindAddress_, port_, family, SOCK_STREAM, true);
  // Only the first address is bound; Resolve guarantees that there is one.
  const addrinfo& a = *list;
  TOwnedFd fd(NewSocket(a.ai_family, SOCK_STREAM));
  int one = 1;
  // Must precede bind to have an effect. It lets a restarted server take its port again while old
  // connections linger in TIME_WAIT.
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (a.ai_family == AF_INET6) {
    // Set explicitly because the default is a system setting. With ivIPBoth the value 0 lets the
    // IPv6 socket take IPv4 peers too; with ivIPv6 the value 1 keeps them out.
    int v6only = ipVersion_ == ivIPBoth ? 0 : 1;
    setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd.Get(), a.ai_addr, a.ai_addrlen) != 0)
    ThrowErrno(Format(u"Cannot bind to %s, port %d", {bindAddress_.empty() ? String(u"*") : bindAddress_, port_}),
               errno);
  // Attached only after bind succeeded, so a failure leaves this object without a socket.
  Attach(fd.Release());
}

void TKXVioTcp::Listen(int backlog) {
  TUse use(*this);
  if (::listen(RequireOpen(use), backlog) != 0) ThrowErrno(u"Cannot listen", errno);
}

std::unique_ptr<TKXVioTcp> TKXVioTcp::Accept() {
  TUse use(*this);
  const int fd = RequireOpen(use);
  // Read once, so that the wait, the error text and the new connection use the same value even if
  // another thread changes the setting.
  const int timeout = ReceiveTimeout();
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  TIoResult r = Retry(fd, POLLIN, TDeadline::Seconds(timeout), [&] {
    int c;
    do {
      // accept4 overwrites length with the size of the peer's address, so each attempt has to
      // start from the full buffer size.
      length = sizeof peer;
      c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (c < 0 && errno == ECONNABORTED);  // the peer gave up while queued
    return c;
  });
  if (r.timedOut) throw SocketException(Format(u"Accept timed out after %d seconds", {timeout}), ETIMEDOUT);
  if (r.n < 0) ThrowFailure(u"Cannot accept connection", r.error);
  auto connection = std::make_unique<TKXVioTcp>(NumericHost(peer, length), String(), PortOf(peer), ipVersion_);
  connection->Attach(static_cast<int>(r.n));
  connection->SetReceiveTimeout(timeout);
  connection->SetSendTimeout(SendTimeout());
  connection->SetSocketOption(IPPROTO_TCP, TCP_NODELAY, 1);
  return connection;
}

int TKXVioTcp::LocalPort() const {
  TUse use(*this);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(RequireOpen(use), reinterpret_cast<sockaddr*>(&local), &length) != 0)
    ThrowErrno(u"Cannot read local address", errno);
  return PortOf(local);
}

// ---- TKXVioUdp ----

TKXVioUdp::TKXVioUdp(String host, int port, TIPVersion ipVersion)
    : host_(std::move(host)), port_(port), ipVersion_(ipVersion) {}

void TKXVioUdp::SetBroadcast(bool value) {
  // Kept for CreateSocket as well, which applies it to a socket made later.
  broadcast_ = value;
  if (Connected()) SetSocketOption(SOL_SOCKET, SO_BROADCAST, value ? 1 : 0);
}

void TKXVioUdp::CreateSocket() {
  RTL_ASSERT(!Connected(), kUnit);
  target_ = {};
  // An empty host is handled without the resolver, which would turn it into the loopback address.
  // ivIPBoth is accepted here and uses IPv4.
  if (host_.empty()) {
    if (ipVersion_ == ivIPv6) throw SocketException(u"Broadcast needs IPv4", EAFNOSUPPORT);
    CheckPort(port_);
    auto& b = reinterpret_cast<sockaddr_in&>(target_);
    b.sin_family = AF_INET;
    b.sin_port = htons(static_cast<uint16_t>(port_));
    b.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    targetLength_ = sizeof(sockaddr_in);
  } else {
    TAddrList list = Resolve(host_, port_, FamilyOf(ipVersion_), SOCK_DGRAM, false);
    // Copied because the list is freed at the end of this block, while Write needs the address for
    // every datagram.
    std::memcpy(&target_, list->ai_addr, list->ai_addrlen);
    targetLength_ = list->ai_addrlen;
  }
  targetAddress_ = NumericHost(target_, targetLength_);
  Attach(NewSocket(target_.ss_family, SOCK_DGRAM));
  // Has to follow Attach, as SetSocketOption works on the attached socket.
  if (broadcast_) SetSocketOption(SOL_SOCKET, SO_BROADCAST, 1);
}

int TKXVioUdp::Write(const uint8_t* buffer, int offset, int count) {
  RTL_ASSERT(buffer != nullptr && offset >= 0 && count >= 0, kUnit);
  TUse use(*this);
  const int fd = RequireOpen(use);
  // The socket is never connected, so each send names the target. A datagram goes out whole or not
  // at all, which is why there is no loop over the remaining bytes as in the TCP Write.
  TIoResult r = Retry(fd, POLLOUT, TDeadline::Seconds(SendTimeout()), [&] {
    return ::sendto(fd, buffer + offset, static_cast<size_t>(count), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&target_), targetLength_);
  });
  // A time-out returns 0 without an exception, the same result as for sending an empty datagram.
  if (r.timedOut) return 0;
  if (r.n < 0) ThrowFailure(u"Cannot send datagram to " + targetAddress_, r.error);
  return static_cast<int>(r.n);
}

int TKXVioUdp::ReadFrom(uint8_t* buffer, int offset, int count, String& fromHost) {
  RTL_ASSERT(buffer != nullptr && offset >= 0 && count > 0, kUnit);
  // Cleared first, so that no sender from an earlier call remains when this one times out, fails
  // or is closed.
  fromHost.clear();
  TUse use(*this);
  const int fd = RequireOpen(use);
  sockaddr_storage from{};
  socklen_t length = sizeof from;
  TIoResult r = Retry(fd, POLLIN, TDeadline::Seconds(ReceiveTimeout()), [&] {
    // recvfrom overwrites length with the sender's address size, so it is reset for each attempt.
    length = sizeof from;
    return ::recvfrom(fd, buffer + offset, static_cast<size_t>(count), 0, reinterpret_cast<sockaddr*>(&from), &length);
  });
  // Closing is tested before the error, so a local Close ends the read with 0 instead of an
  // exception; a datagram that arrived at that moment is dropped.
  if (r.timedOut || Closing()) return 0;
  if (r.n < 0) ThrowFailure(u"Cannot read datagram", r.error);
  fromHost = NumericHost(from, length);
  return static_cast<int>(r.n);
}
