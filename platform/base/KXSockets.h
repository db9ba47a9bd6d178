// TCP and UDP sockets of the base framework's core layer (its "Vio" transport
// classes), over POSIX sockets. Stands in for the framework's socket unit.
//
// Conventions shared by both classes:
// - Time-outs are whole seconds; 0 (or less) means no time-out.
// - Error codes are the platform's errno values (ECONNREFUSED, ETIMEDOUT, ...);
//   a host name that does not resolve gives the getaddrinfo code (negative).
//   Texts are the system's description of the errno, except for the time-outs
//   ("Read timed out after %d seconds", ...) and for a socket that is not open
//   or was closed locally: ENOTCONN, "Socket not connected".
// - Every call retries on EINTR; nothing ever raises SIGPIPE.
// - A Close from another thread wakes a blocked Read, Write or WaitForData
//   (shutdown of the socket); the descriptor itself is released only when the
//   last call using it has returned, so a number is never reused under a caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include <sys/socket.h>

#include "rtl/RtlException.h"
#include "rtl/RtlString.h"

// Which address families a host name may resolve to (the first value is the default).
enum TIPVersion : uint8_t { ivIPv4, ivIPv6, ivIPBoth };

// A transport failure: the text and the error code of the failing call.
class SocketException : public Exception {
 public:
  SocketException(String message, int errorCode) : Exception(std::move(message)), errorCode_(errorCode) {}
  String ClassName() const override { return u"SocketException"; }
  int ErrorCode() const { return errorCode_; }

 private:
  int errorCode_;
};

// What TCP and UDP share: the descriptor with its cross-thread close, the
// time-outs and the last error.
class TKXVio {
 public:
  TKXVio(const TKXVio&) = delete;
  TKXVio& operator=(const TKXVio&) = delete;
  // Closes the socket and waits for calls still running on other threads to return.
  virtual ~TKXVio();

  // A socket is open (connected, bound or created) and not closed. Says nothing of the peer.
  bool Connected() const;
  // Shuts the socket down and releases it. Any thread may call it, any number of times;
  // calls blocked in Read, Write, WaitForData or Accept on other threads return at once.
  void Close();
  // Waits until the socket is readable: data waiting, the peer closed, or (listening)
  // a connection pending. timeoutMs < 0 waits without limit. False on time-out, when
  // the socket is not open or is closed meanwhile, or on error (then the last error says why).
  bool WaitForData(int timeoutMs);

  int ReceiveTimeout() const { return receiveTimeout_; }
  void SetReceiveTimeout(int seconds) { receiveTimeout_ = seconds; }
  int SendTimeout() const { return sendTimeout_; }
  void SetSendTimeout(int seconds) { sendTimeout_ = seconds; }

  // setsockopt with an integer value (the platform's level and option numbers).
  // SocketException when the socket is not open or the option is refused.
  void SetSocketOption(int level, int name, int value);

  // Error of the latest Read or Write (0 and empty after one that succeeded or saw
  // a graceful close), or of the latest failed WaitForData.
  int LastErrorCode() const;
  String LastErrorMessage() const;

 protected:
  TKXVio() = default;

  // Pins the descriptor for one call so that a concurrent Close cannot release it.
  // fd is -1 when the socket is not open or is being closed.
  class TUse {
   public:
    explicit TUse(const TKXVio& vio);
    ~TUse();
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;
    int fd = -1;

   private:
    const TKXVio& vio_;
  };

  // Takes ownership of an open descriptor as this object's socket.
  void Attach(int fd);
  // True when a Close happened while the caller held its TUse.
  bool Closing() const;
  void SetLastError(int code, String message) const;
  // The errno's text, or ENOTCONN when a Close came in meanwhile.
  void SetLastErrno(int code) const;
  void ClearLastError() const { SetLastError(0, String()); }
  // The socket, for a call that needs it open; SocketException ENOTCONN otherwise.
  int RequireOpen(const TUse& use) const;
  // SocketException "<what>: <errno text>", or ENOTCONN when a Close came in meanwhile.
  [[noreturn]] void ThrowFailure(const String& what, int code) const;

 private:
  // The descriptor state changes under lock_, also when the last TUse of a const call ends.
  mutable std::mutex lock_;
  mutable std::condition_variable released_;
  mutable int fd_ = -1;
  mutable int users_ = 0;
  mutable bool closing_ = false;
  std::atomic<int> receiveTimeout_{0};
  std::atomic<int> sendTimeout_{0};
  mutable int lastErrorCode_ = 0;
  mutable String lastErrorMessage_;
};

// A TCP connection (client side) or a listening socket (server side).
// Client: construct, set the time-outs, Connect, then Read and Write.
// Server: construct, set bind address, port, IP version, Bind, Listen, then
// WaitForData and Accept.
class TKXVioTcp : public TKXVio {
 public:
  // host: name or address to connect to ("[::1]" and "::1" both do); bindAddress:
  // the local address Bind uses on the server side, empty for any (Connect leaves
  // the local end to the system).
  explicit TKXVioTcp(String host = String(), String bindAddress = String(), int port = 0,
                     TIPVersion ipVersion = ivIPv4);

  const String& Host() const { return host_; }
  const String& BindAddress() const { return bindAddress_; }
  void SetBindAddress(String address) { bindAddress_ = std::move(address); }
  int Port() const { return port_; }
  void SetPort(int port) { port_ = port; }
  TIPVersion IPVersion() const { return ipVersion_; }
  void SetIPVersion(TIPVersion version) { ipVersion_ = version; }
  int ConnectionTimeout() const { return connectionTimeout_; }
  void SetConnectionTimeout(int seconds) { connectionTimeout_ = seconds; }

  // Resolves the host in the families of the IP version and tries its addresses in
  // order until one accepts, all within one connection time-out. TCP_NODELAY is on
  // afterwards. Raises SocketException: host not resolved (getaddrinfo code), refused
  // (ECONNREFUSED) or any other failure of the last address tried, time-out (ETIMEDOUT,
  // "... timed out after %d seconds"). Not cut short by Close; the time-out bounds it.
  void Connect();

  // One read of at most count bytes into buffer + offset, waiting up to the receive
  // time-out for the first byte. Returns the number read (> 0) as soon as any arrive;
  // 0 when the peer closed gracefully (last error 0); -1 on time-out (ETIMEDOUT, the
  // socket stays usable), on error (errno, e.g. ECONNRESET) and when the socket is not
  // open or Close is called meanwhile (ENOTCONN, "Socket not connected"). Never raises.
  int Read(uint8_t* buffer, int offset, int count);
  // Writes all count bytes from buffer + offset, waiting up to the send time-out each
  // time the socket cannot take more. Returns count on success; fewer (possibly 0) with
  // the last error set on time-out (ETIMEDOUT), on error (EPIPE, ECONNRESET, ...) and
  // when not open or closed meanwhile (ENOTCONN). Never raises.
  int Write(const uint8_t* buffer, int offset, int count);

  // Creates the socket and binds it to the bind address (empty: any address of the IP
  // version; both versions through one IPv6 socket) and the port (0: the system picks,
  // see LocalPort). SO_REUSEADDR is on. SocketException on failure (EADDRINUSE, ...).
  void Bind();
  // Starts listening on the bound socket. SocketException on failure.
  void Listen(int backlog);
  // Waits up to the receive time-out for a pending connection and accepts it: a new
  // connected transport (host and port of the peer, this object's time-outs,
  // TCP_NODELAY on). SocketException on time-out (ETIMEDOUT), when not open or closed
  // meanwhile (ENOTCONN), and on error.
  std::unique_ptr<TKXVioTcp> Accept();
  // Local port of the open socket (the one the system picked after Bind to port 0).
  int LocalPort() const;

 private:
  String host_;
  String bindAddress_;
  int port_;
  TIPVersion ipVersion_;
  int connectionTimeout_ = 0;
};

// A UDP socket that sends datagrams to one target (or broadcasts) and reads replies
// together with the sender's address.
class TKXVioUdp : public TKXVio {
 public:
  // host: the target; empty for the IPv4 broadcast address 255.255.255.255.
  TKXVioUdp(String host, int port, TIPVersion ipVersion);

  bool Broadcast() const { return broadcast_; }
  // Allows sending to a broadcast address (SO_BROADCAST), now or when the socket is created.
  void SetBroadcast(bool value);

  // Resolves the target and creates the socket in its family. SocketException when the
  // host does not resolve (getaddrinfo code; an empty host needs IPv4: EAFNOSUPPORT)
  // or the socket cannot be made.
  void CreateSocket();
  // Numeric address of the resolved target ("127.0.0.1", "::1"), as ReadFrom reports
  // senders; empty before CreateSocket.
  const String& TargetAddress() const { return targetAddress_; }

  // Sends buffer[offset, offset + count) as one datagram to the target and returns the
  // bytes sent. SocketException on failure (EACCES for a broadcast without Broadcast,
  // ENOTCONN before CreateSocket or after Close, EMSGSIZE, ...).
  int Write(const uint8_t* buffer, int offset, int count);
  // Reads one datagram (cut to count bytes) into buffer + offset, waiting up to the
  // receive time-out; fromHost gets the sender's numeric address. Returns the bytes
  // stored; 0 on time-out, for an empty datagram and when Close is called meanwhile
  // (fromHost then empty). SocketException on error and before CreateSocket.
  int ReadFrom(uint8_t* buffer, int offset, int count, String& fromHost);

 private:
  String host_;
  int port_;
  TIPVersion ipVersion_;
  bool broadcast_ = false;
  String targetAddress_;
  sockaddr_storage target_{};
  socklen_t targetLength_ = 0;
};
