// nc_tcp.cpp: the TCP transport library (nc_tcp.so). It frames request
// packets over TCP for the client's network channel and gives the server
// program its listening endpoint and its accepted connections.
//
// The library is plain: no runtime inside, no thread of its own, and no
// process-wide state but the client's kept TLS contexts (ClientContext) and
// the sessions it may resume (KeepSession, in memory only). Its
// 16 entry points are the exported symbols veldr_ordinal_1 ..
// veldr_ordinal_16 (engine/tcp/nc_tcp.map keeps every other symbol local),
// with the types of nc/nc_proto.h. Results: 0 (or >= 0) is success; an error
// is r = -(NC_TCP_ERRNO_BASE + errno) under the module word NC_TCP_MODULE,
// which the client raises as NC_ERR_TRANSPORT with the errno as argument 2.
//
// A connection or endpoint block keeps the socket in word 0 and its state
// bits in word 1 (kOpen, kBroken, kAwaitsReply and the NC_TR_STATE_* bits;
// its upper half the spin gate of the client's wait for a reply,
// spin_wait.h). Word 2 of a
// connection is the caller's: the receive time-out in milliseconds (0:
// none), which the client's channel sets after the connect. Words 3 and 4
// hold the address of the block's TLS state (OpenSSL), when it has one.
//
// TLS (entry 16): a listening endpoint given a certificate and key makes
// every connection it accepts a TLS server connection, whose handshake runs
// as the server reads and writes it (entries 8 and 6, never waiting). A
// client connection is secured right after its connect: TLS 1.2 or later,
// the server verified against a CA file and the host name, or against a
// pinned SHA-256 fingerprint of its certificate. A plain connection must be
// asked for, and only to a server on the loopback address.
//
// A server name that begins with "/" is the path of a Unix domain socket of
// a server on this machine: connect and listen use it instead of TCP. Such a
// connection needs no TLS (the kernel carries the bytes) and the server
// learns who its peer is from the socket (SO_PEERCRED).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <cctype>
#include <type_traits>
#include <vector>

#include "inet_address.h"
#include "nc/nc_proto.h"
#include "spin_wait.h"

using namespace rt;

namespace {

constexpr u32 kOpen = 1;    // word 0 holds a socket of ours
constexpr u32 kBroken = 2;  // a framing error: the stream position is lost
// A client's packet went out and its reply has not been taken yet: only
// then may the wait for a reply spin.
constexpr u32 kAwaitsReply = 0x8000;
// Bits 16-31: the connection's spin gate (spinwait::SpinGate::pack).
constexpr int kGateShift = 16;

// Keepalive: a peer that vanished without a word is found within about two
// minutes instead of the system's default of two hours.
constexpr int kKeepIdleS = 60;
constexpr int kKeepIntervalS = 10;
constexpr int kKeepCount = 6;

i16 Fail(int err) {
  if (err <= 0 || err > 0x7FFF - NC_TCP_ERRNO_BASE) err = EIO;
  return static_cast<i16>(-(NC_TCP_ERRNO_BASE + err));
}

int SocketOf(const NcTransportBlock* b) { return static_cast<int>(b->word[0]); }

bool IsOpen(const NcTransportBlock* b) { return b && (b->word[1] & kOpen); }

void Adopt(NcTransportBlock* b, int fd) {
  b->word[0] = static_cast<u32>(fd);
  b->word[1] = kOpen | static_cast<u32>(spinwait::SpinGate{}.pack()) << kGateShift;
}

// Splits "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT". A name with more than
// one ":" and no brackets is an IPv6 address without a port. hasPort tells
// whether a ":PORT" part was there; a port part that is not a number from 1
// to 65535 is an error (EINVAL).
int SplitHostPort(const char* name, std::string& host, u16& port, bool& hasPort) {
  const std::string s = name ? name : "";
  hasPort = false;
  port = 0;
  std::string portText;
  if (!s.empty() && s[0] == '[') {
    const size_t close = s.find(']');
    if (close == std::string::npos) return EINVAL;
    host = s.substr(1, close - 1);
    if (close + 1 < s.size()) {
      if (s[close + 1] != ':') return EINVAL;
      hasPort = true;
      portText = s.substr(close + 2);
    }
  } else {
    const size_t colon = s.find(':');
    if (colon != std::string::npos && s.find(':', colon + 1) == std::string::npos) {
      host = s.substr(0, colon);
      hasPort = true;
      portText = s.substr(colon + 1);
    } else {
      host = s;
    }
  }
  if (!hasPort) return 0;
  if (portText.empty() || portText.size() > 5) return EINVAL;
  u32 value = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return EINVAL;
    value = value * 10 + static_cast<u32>(c - '0');
  }
  if (value == 0 || value > 0xFFFF) return EINVAL;
  port = static_cast<u16>(value);
  return 0;
}

// A name that does not resolve has no errno of its own: EHOSTUNREACH.
int AddrInfoErrno(int gai) {
  if (gai == EAI_SYSTEM && errno) return errno;
  if (gai == EAI_MEMORY) return ENOMEM;
  return EHOSTUNREACH;
}

// Resolves host and port and tries `use` (connect, or bind and listen) on a
// new socket for each address in turn; the first that succeeds is kept in
// `fd`. 0 or the errno of the last failure.
template <class Use>
int OpenSocket(const std::string& host, u16 port, bool passive, int& fd, Use use) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &list))
    return AddrInfoErrno(gai);
  int err = EADDRNOTAVAIL;
  fd = -1;
  for (addrinfo* a = list; a; a = a->ai_next) {
    const int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      err = errno;
      continue;
    }
    if (use(s, *a)) {
      fd = s;
      break;
    }
    err = errno;
    close(s);
  }
  freeaddrinfo(list);
  return fd < 0 ? err : 0;
}

void TuneConnection(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
}

// Waits until the socket is ready for `events` (a socket that a caller made
// non-blocking); 0 or the errno.
int WaitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = poll(&p, 1, -1);
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
  }
}

// Writes all `n` bytes: partial writes and EINTR go on, EAGAIN waits.
int WriteAll(int fd, const u8* p, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (int err = WaitFor(fd, POLLOUT)) return err;
    } else {
      return w < 0 ? errno : EPIPE;
    }
  }
  return 0;
}

using Clock = std::chrono::steady_clock;

// Waits until the socket has bytes to read or `deadline` passes (ETIMEDOUT);
// 0 or the errno.
int WaitUntil(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
  }
}

// Waits until the socket has bytes to read, until `deadline` when there is
// one; 0 or the errno.
int AwaitInput(int fd, const Clock::time_point* deadline) {
  return deadline ? WaitUntil(fd, *deadline) : WaitFor(fd, POLLIN);
}

// Waits for the reply to the packet a client sent: spins first while the
// connection's gate is open (replies have come within the window), then
// waits as AwaitInput does; 0 or the errno. A wait with no packet out
// never spins.
int AwaitReply(NcTransportBlock* conn, int fd, const Clock::time_point* deadline) {
  if (!(conn->word[1] & kAwaitsReply)) return AwaitInput(fd, deadline);
  spinwait::SpinGate gate =
      spinwait::SpinGate::Unpack(static_cast<u16>(conn->word[1] >> kGateShift));
  pollfd p{fd, POLLIN, 0};
  int err = 0;
  const int r = spinwait::Wait(gate, &p, 1, [&] {
    err = AwaitInput(fd, deadline);
    return err ? -1 : 1;
  });
  if (r < 0 && err == 0) err = errno;
  conn->word[1] = (conn->word[1] & ((1u << kGateShift) - 1)) | static_cast<u32>(gate.pack())
                                                                   << kGateShift;
  return err;
}

// Reads some bytes of a plain socket (at least one, at most n), waiting as
// it must; the peer closing is ECONNRESET.
int RecvSome(int fd, u8* p, size_t n, const Clock::time_point* deadline, size_t& got) {
  for (;;) {
    const ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
    if (r > 0) {
      got = static_cast<size_t>(r);
      return 0;
    }
    if (r == 0) return ECONNRESET;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (int err = AwaitInput(fd, deadline)) return err;
  }
}

// ---- Unix domain sockets ------------------------------------------------------------

// Whether a server name is the path of a Unix domain socket.
bool IsSocketPath(const char* name) { return name && name[0] == '/'; }

// The address of a socket path; ENAMETOOLONG when it does not fit.
int UnixAddress(const char* path, sockaddr_un& a) {
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  const size_t n = std::strlen(path);
  if (n >= sizeof a.sun_path) return ENAMETOOLONG;
  std::memcpy(a.sun_path, path, n);
  return 0;
}

int ConnectUnix(const char* path, int& fd) {
  sockaddr_un a;
  if (int err = UnixAddress(path, a)) return err;
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int r;
  do r = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  while (r != 0 && errno == EINTR);
  if (r == 0) return 0;
  const int err = errno;
  close(fd);
  fd = -1;
  return err;
}

// Binds and listens on a socket path. A socket file that is there already is
// replaced only when nobody listens on it (a server that ended without
// removing it); a live server's socket is EADDRINUSE, and anything but a
// socket is EEXIST and stays. The file is made with rights for its owner
// only: the caller widens them as it means to.
int ListenUnix(const char* path, int& fd) {
  sockaddr_un a;
  if (int err = UnixAddress(path, a)) return err;
  struct stat st {};
  if (lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return EEXIST;
    int probe = -1;
    const int err = ConnectUnix(path, probe);
    if (err == 0) {
      close(probe);
      return EADDRINUSE;
    }
    if (err != ECONNREFUSED) return err;
    if (unlink(path) != 0 && errno != ENOENT) return errno;
  }
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // The callers are single-threaded while they set up their listeners.
  const mode_t before = umask(0177);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  const int bindErr = errno;
  umask(before);
  if (bound != 0 || listen(fd, SOMAXCONN) != 0) {
    const int err = bound != 0 ? bindErr : errno;
    close(fd);
    fd = -1;
    return err;
  }
  return 0;
}

bool IsUnixSocket(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.ss_family == AF_UNIX;
}

// ---- TLS state --------------------------------------------------------------------

// A block's TLS state: an endpoint keeps its context, a connection its own
// reference to the context and its SSL object.
struct Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // A client connection: whether the server passed every check of its
  // connect, what decided that check (the key of a session kept from it),
  // and when the full handshake its session goes back to was made.
  bool checked = false;
  std::string sessionKey;
  Clock::time_point fullAt{};
  ~Tls() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

Tls* TlsOf(const NcTransportBlock* b) {
  const uptr a = static_cast<uptr>(b->word[3]) | static_cast<uptr>(b->word[4]) << 32;
  return reinterpret_cast<Tls*>(a);
}

void SetTls(NcTransportBlock* b, Tls* t) {
  const auto a = reinterpret_cast<uptr>(t);
  b->word[3] = static_cast<u32>(a);
  b->word[4] = static_cast<u32>(a >> 32);
  if (t && t->ssl)
    b->word[1] |= NC_TR_STATE_TLS;
  else
    b->word[1] &= ~NC_TR_STATE_TLS;
}

void FreeTls(NcTransportBlock* b) {
  if (!b) return;
  delete TlsOf(b);
  SetTls(b, nullptr);
}

// The value of `key` in lines of "key=value"; empty when absent.
std::string Option(const char* options, const char* key) {
  const std::string text = options ? options : "";
  const std::string want = std::string(key) + "=";
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, want.size(), want) == 0)
      return text.substr(at + want.size(), end - at - want.size());
    at = end + 1;
  }
  return {};
}

// The reason of the last OpenSSL failure, or `fallback`.
std::string SslReason(const char* fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return fallback;
  char text[200];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

i16 TlsFail(const NcTlsRequest* req, const std::string& why, int err) {
  if (req && req->error && req->errorSize) {
    const size_t n = std::min<size_t>(why.size(), req->errorSize - 1);
    std::memcpy(req->error, why.data(), n);
    req->error[n] = 0;
  }
  return Fail(err);
}

// Whether the connection's peer is on this machine's loopback address.
bool PeerIsLoopback(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  if (a.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// A fingerprint as the data source gives it: hex digits, ":" between pairs
// allowed, any case; the 32 bytes of a SHA-256, else empty.
std::vector<u8> ParseFingerprint(const std::string& text) {
  std::vector<u8> out;
  int half = -1;
  for (char c : text) {
    if (c == ':' || c == ' ') continue;
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return {};
    if (half < 0) {
      half = v;
    } else {
      out.push_back(static_cast<u8>(half << 4 | v));
      half = -1;
    }
  }
  if (half >= 0 || out.size() != 32) return {};
  return out;
}

std::string HexOf(const u8* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (i) out += ':';
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Waits for the socket as an SSL call that could not go on asks (`code`),
// until the deadline when there is one; 0 or the errno.
int WaitSsl(int fd, int code, const Clock::time_point* deadline) {
  const short events = code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  pollfd p{fd, events, 0};
  for (;;) {
    int ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    const int n = poll(&p, 1, ms);
    if (n > 0) return 0;
    if (n == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

// Whether an SSL call failed because the peer closed the connection (with or
// without its close notice).
bool PeerClosed(int code) {
  if (code == SSL_ERROR_ZERO_RETURN) return true;
  if (code == SSL_ERROR_SYSCALL) return errno == 0 || errno == ECONNRESET || errno == EPIPE;
  return code == SSL_ERROR_SSL &&
         ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// The errno of an SSL call's failure that is not a wait: the peer closing is
// ECONNRESET, a protocol failure EPROTO.
int SslErrno(int code) {
  if (PeerClosed(code)) return ECONNRESET;
  if (code == SSL_ERROR_SYSCALL) return errno;
  return EPROTO;
}

// Reads or writes exactly n bytes through TLS, waiting as it must (until the
// deadline when there is one).
template <class Op>
int SslAll(SSL* ssl, int fd, u8* p, size_t n, const Clock::time_point* deadline, Op op) {
  while (n > 0) {
    errno = 0;
    const int r = op(ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    const int code = SSL_get_error(ssl, r);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      if (int err = WaitSsl(fd, code, deadline)) return err;
      continue;
    }
    const int err = SslErrno(code);
    ERR_clear_error();
    return err;
  }
  return 0;
}

// Reads some bytes through TLS (at least one, at most n), waiting as it
// must: for the socket to have bytes, or to take the bytes of a TLS step
// that writes.
int SslReadSome(SSL* ssl, int fd, u8* p, size_t n, const Clock::time_point* deadline, size_t& got) {
  for (;;) {
    errno = 0;
    const int r = SSL_read(ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (r > 0) {
      got = static_cast<size_t>(r);
      return 0;
    }
    const int code = SSL_get_error(ssl, r);
    if (code == SSL_ERROR_WANT_READ) {
      if (int err = AwaitInput(fd, deadline)) return err;
      continue;
    }
    if (code == SSL_ERROR_WANT_WRITE) {
      if (int err = WaitSsl(fd, code, deadline)) return err;
      continue;
    }
    const int err = SslErrno(code);
    ERR_clear_error();
    return err;
  }
}

int SslWriteAll(SSL* ssl, int fd, const u8* p, size_t n) {
  return SslAll(ssl, fd, const_cast<u8*>(p), n, nullptr,
                [](SSL* s, u8* b, int len) { return SSL_write(s, b, len); });
}

// ---- the socket under TLS --------------------------------------------------------
//
// OpenSSL's own socket BIO writes with write(2): to a peer that has gone
// (a server stopped, a connection reset) that raises SIGPIPE, which ends the
// application the driver is loaded into unless it ignores the signal. This
// BIO does what the socket BIO does for TLS, but sends with MSG_NOSIGNAL, so
// a gone peer is the EPIPE a plain connection reports. The descriptor is
// the caller's: the BIO never closes it.

// The BIO's data word is the descriptor + 1: a new BIO's null is "none yet".
int SocketBioFd(BIO* b) {
  return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))) - 1;
}

int SocketBioWrite(BIO* b, const char* p, int n) {
  BIO_clear_retry_flags(b);
  const ssize_t w = send(SocketBioFd(b), p, static_cast<size_t>(n), MSG_NOSIGNAL);
  if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(w);
}

int SocketBioRead(BIO* b, char* p, int n) {
  BIO_clear_retry_flags(b);
  const ssize_t r = recv(SocketBioFd(b), p, static_cast<size_t>(n), 0);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_read(b);
  else if (r == 0)
    BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(r);
}

int SocketBioPuts(BIO* b, const char* text) {
  return SocketBioWrite(b, text, static_cast<int>(std::strlen(text)));
}

long SocketBioCtrl(BIO* b, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_C_SET_FD:
      BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(ptr)) + 1));
      BIO_set_init(b, 1);
      return 1;
    case BIO_C_GET_FD:
      if (ptr) *static_cast<int*>(ptr) = SocketBioFd(b);
      return SocketBioFd(b);
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    case BIO_CTRL_GET_CLOSE:
      return BIO_NOCLOSE;
    case BIO_CTRL_SET_CLOSE:
    case BIO_CTRL_DUP:
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int SocketBioCreate(BIO* b) {
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    if (m &&
        (BIO_meth_set_write(m, SocketBioWrite) != 1 || BIO_meth_set_read(m, SocketBioRead) != 1 ||
         BIO_meth_set_puts(m, SocketBioPuts) != 1 || BIO_meth_set_ctrl(m, SocketBioCtrl) != 1 ||
         BIO_meth_set_create(m, SocketBioCreate) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

// SSL_set_fd with the BIO above; false (nothing attached) when it cannot be
// made.
bool AttachSocket(SSL* ssl, int fd) {
  const BIO_METHOD* method = SocketBioMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return false;
  BIO_ctrl(bio, BIO_C_SET_FD, BIO_NOCLOSE, &fd);
  SSL_set_bio(ssl, bio, bio);  // one reference for both directions
  return true;
}

// ---- client contexts ------------------------------------------------------------

// ---- sessions kept for resumption -------------------------------------------------
//
// A TLS 1.3 session the server sent (a ticket) after a handshake whose
// server passed every check of the connect lets the next connect to the same
// server resume it: the server proves it holds the session's secret, so the
// certificate is neither sent nor checked again, and a new (EC)DHE exchange
// still gives the connection keys of its own (psk_dhe_ke; OpenSSL offers
// nothing else unless told to). A session is kept only
// - from a connection whose check passed (the chain and host name against
//   the CA file or the system's CAs, or the pinned fingerprint), under a key
//   of everything that decided that check: the host name, the peer's address
//   and port, and the CA file as it is on disk, the pinned fingerprint or the
//   system's CAs; a connect with any other of these finds none;
// - in this process's memory, never on disk; at most kKeptSessionsMax, each
//   taken out at its use (the resumed connection's own ticket replaces it);
// - for kSessionLifetime after the full handshake it goes back to: sessions
//   resumed from sessions do not extend it, so the certificate is checked in
//   full at least that often. A server gives a ticket only within its own
//   lifetime and only from a key it made at its start (a restarted server,
//   or another one on the same port, makes the client do a full handshake).
constexpr size_t kKeptSessionsMax = 16;
constexpr auto kSessionLifetime = std::chrono::minutes(5);

struct KeptSession {
  std::string key;
  SSL_SESSION* session = nullptr;
  Clock::time_point fullAt;
};
struct KeptSessions {
  std::mutex mu;
  std::vector<KeptSession> list;
};
KeptSessions& Sessions() {
  static auto* kept = new KeptSessions;
  return *kept;
}

// OpenSSL's call with a session the server sent: kept when the connection
// passed its check (a TLS 1.3 ticket arrives after the handshake, so after
// the check; a session that came before it is not kept).
int KeepSession(SSL* ssl, SSL_SESSION* session) {
  const auto* t = static_cast<const Tls*>(SSL_get_app_data(ssl));
  if (!t || !t->checked || t->sessionKey.empty() ||
      SSL_SESSION_get_protocol_version(session) != TLS1_3_VERSION ||
      !SSL_SESSION_is_resumable(session))
    return 0;
  KeptSessions& kept = Sessions();
  std::lock_guard<std::mutex> lock(kept.mu);
  auto& list = kept.list;
  std::erase_if(list, [&](KeptSession& k) {
    if (k.key != t->sessionKey) return false;
    SSL_SESSION_free(k.session);
    return true;
  });
  if (list.size() >= kKeptSessionsMax) {
    SSL_SESSION_free(list.front().session);
    list.erase(list.begin());
  }
  list.push_back({t->sessionKey, session, t->fullAt});
  return 1;  // the list holds the reference
}

// The session kept under `key`, taken out of the list (the caller frees
// it); null when none is kept or its time is over.
SSL_SESSION* TakeSession(const std::string& key, Clock::time_point& fullAt) {
  KeptSessions& kept = Sessions();
  std::lock_guard<std::mutex> lock(kept.mu);
  const Clock::time_point now = Clock::now();
  SSL_SESSION* found = nullptr;
  std::erase_if(kept.list, [&](KeptSession& k) {
    const bool expired = now - k.fullAt >= kSessionLifetime;
    if (k.key != key && !expired) return false;
    if (k.key == key && !expired && !found) {
      found = k.session;
      fullAt = k.fullAt;
    } else {
      SSL_SESSION_free(k.session);
    }
    return true;
  });
  return found;
}

// The key of what decides the check of a connection's server; empty when
// the peer's address cannot be read (nothing is kept then).
std::string SessionKey(int fd, const std::string& host, const std::string& mode) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  if (a.ss_family != AF_INET6 && a.ss_family != AF_INET) return "";
  char addr[INET6_ADDRSTRLEN];
  const u16 port = inetaddress::HostAndPort(a, addr);
  return "host=" + host + "\npeer=" + addr + " " + std::to_string(port) + "\n" + mode;
}

// A new client context: TLS 1.2 or later, verifying the server against the
// CA file `ca` (empty: the system's CAs), or not at all when the caller
// compares a pinned fingerprint itself. Null with the reason on failure.
SSL_CTX* NewClientContext(const std::string& ca, bool pinned, std::string& why, int& err) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    why = SslReason("no TLS context");
    err = ENOMEM;
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  // A record's header and body in one read of the socket.
  SSL_CTX_set_read_ahead(ctx, 1);
  // The server's sessions go to the kept sessions (KeepSession), never to
  // OpenSSL's own cache; no resumption without (EC)DHE.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, KeepSession);
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET | SSL_OP_ALLOW_NO_DHE_KEX);
  if (!ca.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
      why = "the CA file " + ca + " cannot be read: " + SslReason("no certificate");
      err = ENOENT;
      SSL_CTX_free(ctx);
      return nullptr;
    }
  } else if (!pinned) {
    SSL_CTX_set_default_verify_paths(ctx);
  }
  // With a pinned fingerprint the certificate itself is compared after the
  // handshake; a CA (given or the system's) verifies the chain and the host
  // name (set on each connection).
  SSL_CTX_set_verify(ctx, pinned ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// What a kept context was made from: whether a fingerprint is pinned, and
// the CA file's path with the file as it was then (a file changed or
// replaced since makes a new context).
struct ContextKey {
  std::string ca;
  bool pinned = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool sameFile(const ContextKey& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The client contexts of the process, kept because making one (OpenSSL's
// method tables, the CA file decoded into a store) costs more than the
// handshake itself. A context holds no connection's state: the host name is
// set on each connection and sessions are kept apart from it (KeepSession),
// so a connect with a kept context checks the server exactly as one with a
// new context. The system's
// CAs are read anew at each connect (they are not one file to compare).
// nc_tcp.so is linked to stay loaded once loaded, so the contexts outlive
// the channel that unloads it; they are never freed (OpenSSL may have ended
// before a destructor at the process's exit).
struct KeptContexts {
  std::mutex mu;
  std::vector<std::pair<ContextKey, SSL_CTX*>> list;
};
KeptContexts& Kept() {
  static auto* kept = new KeptContexts;
  return *kept;
}
constexpr size_t kKeptContextsMax = 8;

// A client context with its own reference (the caller frees it), a kept
// one when the CA file is unchanged since it was made. `identity`: the CA
// file as it was when its context was made (empty when there is none or it
// cannot be told).
SSL_CTX* ClientContext(const std::string& ca, bool pinned, std::string& identity, std::string& why,
                       int& err) {
  identity.clear();
  if (ca.empty() && !pinned) return NewClientContext(ca, pinned, why, err);
  ContextKey key;
  key.ca = ca;
  key.pinned = pinned;
  if (!ca.empty()) {
    struct stat st {};
    if (::stat(ca.c_str(), &st) != 0) return NewClientContext(ca, pinned, why, err);
    key.dev = st.st_dev;
    key.ino = st.st_ino;
    key.size = st.st_size;
    key.mtime = st.st_mtim;
    key.ctime = st.st_ctim;
    identity = std::to_string(key.dev) + " " + std::to_string(key.ino) + " " +
               std::to_string(key.size) + " " + std::to_string(key.mtime.tv_sec) + "." +
               std::to_string(key.mtime.tv_nsec) + " " + std::to_string(key.ctime.tv_sec) + "." +
               std::to_string(key.ctime.tv_nsec);
  }
  KeptContexts& kept = Kept();
  std::lock_guard<std::mutex> lock(kept.mu);
  auto& list = kept.list;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first.ca != key.ca || it->first.pinned != key.pinned) continue;
    if (it->first.sameFile(key)) {
      SSL_CTX_up_ref(it->second);
      return it->second;
    }
    SSL_CTX_free(it->second);  // the file changed: its context is of no more use
    list.erase(it);
    break;
  }
  SSL_CTX* ctx = NewClientContext(ca, pinned, why, err);
  if (!ctx) return nullptr;
  if (list.size() >= kKeptContextsMax) {
    SSL_CTX_free(list.front().second);
    list.erase(list.begin());
  }
  SSL_CTX_up_ref(ctx);
  list.emplace_back(std::move(key), ctx);
  return ctx;
}

// The client's handshake and its verification; 0 or the errno, with the
// reason in the request's error text.
i16 SecureClient(NcTransportBlock* conn, const NcTlsRequest* req) {
  const int fd = SocketOf(conn);
  const char* options = req->options;
  if (Option(options, "plain") == "1") {
    if (!PeerIsLoopback(fd))
      return TlsFail(
          req, "a connection without TLS is only made to a server on the loopback address", EACCES);
    return 0;
  }
  const std::string ca = Option(options, "ca");
  const std::string pin = Option(options, "fingerprint");
  const std::string host = Option(options, "host");
  std::vector<u8> pinned;
  if (!pin.empty()) {
    pinned = ParseFingerprint(pin);
    if (pinned.empty())
      return TlsFail(req, "the fingerprint " + pin + " is not 32 bytes of hex digits (SHA-256)",
                     EINVAL);
  }
  auto tls = std::make_unique<Tls>();
  std::string why, identity;
  int whyErr = 0;
  tls->ctx = ClientContext(ca, !pinned.empty(), identity, why, whyErr);
  if (!tls->ctx) return TlsFail(req, why, whyErr);
  tls->ssl = SSL_new(tls->ctx);
  if (!tls->ssl || !AttachSocket(tls->ssl, fd))
    return TlsFail(req, SslReason("no TLS connection"), ENOMEM);
  SSL_set_app_data(tls->ssl, tls.get());
  // What decides the check: a session is resumed only under the same.
  if (!pinned.empty())
    tls->sessionKey = SessionKey(fd, host, "fingerprint=" + HexOf(pinned.data(), pinned.size()));
  else if (ca.empty())
    tls->sessionKey = SessionKey(fd, host, "ca=(the system's)");
  else if (!identity.empty())
    tls->sessionKey = SessionKey(fd, host, "ca=" + ca + "\nfile=" + identity);
  Clock::time_point resumedFullAt{};
  if (!tls->sessionKey.empty()) {
    if (SSL_SESSION* kept = TakeSession(tls->sessionKey, resumedFullAt)) {
      SSL_set_session(tls->ssl, kept);
      SSL_SESSION_free(kept);
    }
  }
  if (pinned.empty() && !host.empty()) {
    in6_addr probe{};
    const bool literal =
        inet_pton(AF_INET, host.c_str(), &probe) == 1 || inet_pton(AF_INET6, host.c_str(), &probe);
    X509_VERIFY_PARAM* param = SSL_get0_param(tls->ssl);
    if (literal)
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else
      SSL_set1_host(tls->ssl, host.c_str());
  }
  if (!host.empty() && !isdigit(static_cast<unsigned char>(host[0])) && host.find(':') == host.npos)
    SSL_set_tlsext_host_name(tls->ssl, host.c_str());
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const u32 timeoutMs = conn->word[2];
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const Clock::time_point* deadline = timeoutMs ? &until : nullptr;
  for (;;) {
    errno = 0;
    const int r = SSL_connect(tls->ssl);
    if (r == 1) break;
    const int code = SSL_get_error(tls->ssl, r);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      if (int err = WaitSsl(fd, code, deadline))
        return TlsFail(req, "the server did not complete the TLS handshake in time", err);
      continue;
    }
    const long verify = SSL_get_verify_result(tls->ssl);
    if (verify != X509_V_OK)
      return TlsFail(req,
                     std::string("the server's certificate is not trusted: ") +
                         X509_verify_cert_error_string(verify),
                     EACCES);
    if (PeerClosed(code)) {
      ERR_clear_error();
      return TlsFail(req,
                     "the server ended the connection in the TLS handshake (a server without TLS?)",
                     ECONNRESET);
    }
    return TlsFail(req, "the TLS handshake failed: " + SslReason("protocol error"), EPROTO);
  }
  if (!pinned.empty()) {
    X509* cert = SSL_get1_peer_certificate(tls->ssl);
    u8 md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    const bool got = cert && X509_digest(cert, EVP_sha256(), md, &mdLen) == 1;
    if (cert) X509_free(cert);
    if (!got || mdLen != pinned.size() || std::memcmp(md, pinned.data(), mdLen) != 0)
      return TlsFail(req,
                     "the server's certificate has the fingerprint " +
                         (got ? HexOf(md, mdLen) : std::string("(none)")) +
                         ", not the one the data source names",
                     EACCES);
  }
  // Every check passed: a session the server sends from now on may be kept.
  tls->checked = true;
  tls->fullAt = SSL_session_reused(tls->ssl) ? resumedFullAt : Clock::now();
  if (SSL_session_reused(tls->ssl)) conn->word[1] |= NC_TR_STATE_RESUMED;
  SetTls(conn, tls.release());
  return 0;
}

// How long the server takes a ticket it gave; the client keeps a session no
// longer either (kSessionLifetime).
constexpr long kTicketLifetimeS = 300;

// A ticket a client offers the server: resumed only under TLS 1.3 (whose
// resumption keeps the (EC)DHE exchange), and only when it decrypted under
// the server's own key.
SSL_TICKET_RETURN ServerTicket(SSL* ssl, SSL_SESSION*, const unsigned char*, size_t,
                               SSL_TICKET_STATUS status, void*) {
  if (SSL_version(ssl) != TLS1_3_VERSION) return SSL_TICKET_RETURN_IGNORE;
  if (status == SSL_TICKET_SUCCESS) return SSL_TICKET_RETURN_USE;
  if (status == SSL_TICKET_SUCCESS_RENEW) return SSL_TICKET_RETURN_USE_RENEW;
  return SSL_TICKET_RETURN_IGNORE_RENEW;
}

// A listener's certificate and key; 0 or the errno, with the reason.
i16 SecureEndpoint(NcTransportBlock* ep, const NcTlsRequest* req) {
  const std::string cert = Option(req->options, "cert");
  const std::string key = Option(req->options, "key");
  if (cert.empty() || key.empty())
    return TlsFail(req, "a certificate and a key are needed", EINVAL);
  auto tls = std::make_unique<Tls>();
  tls->ctx = SSL_CTX_new(TLS_server_method());
  if (!tls->ctx) return TlsFail(req, SslReason("no TLS context"), ENOMEM);
  SSL_CTX_set_min_proto_version(tls->ctx, TLS1_2_VERSION);
  // Bytes are read ahead of the record being taken, so that a packet comes
  // in with as few reads of the socket as it takes; a reply may be written in
  // parts and from a buffer that grew in between.
  SSL_CTX_set_read_ahead(tls->ctx, 1);
  SSL_CTX_set_mode(tls->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One TLS 1.3 ticket after each handshake, for the client's next connect
  // (KeepSession). A ticket is the session encrypted under a key OpenSSL
  // makes at random with this context, at the server's start, and never
  // stores: a restarted server takes no ticket of before. Tickets live
  // kTicketLifetimeS; resumption keeps the (EC)DHE exchange; TLS 1.2
  // connections resume nothing (ServerTicket); no session cache, no early data.
  SSL_CTX_set_num_tickets(tls->ctx, 1);
  SSL_CTX_clear_options(tls->ctx, SSL_OP_NO_TICKET | SSL_OP_ALLOW_NO_DHE_KEX);
  SSL_CTX_set_session_cache_mode(tls->ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_timeout(tls->ctx, kTicketLifetimeS);
  SSL_CTX_set_max_early_data(tls->ctx, 0);
  SSL_CTX_set_session_ticket_cb(tls->ctx, nullptr, ServerTicket, nullptr);
  if (SSL_CTX_use_certificate_chain_file(tls->ctx, cert.c_str()) != 1)
    return TlsFail(req, "the certificate " + cert + " cannot be used: " + SslReason("unreadable"),
                   EINVAL);
  if (SSL_CTX_use_PrivateKey_file(tls->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    return TlsFail(req, "the key " + key + " cannot be used: " + SslReason("unreadable"), EINVAL);
  if (SSL_CTX_check_private_key(tls->ctx) != 1)
    return TlsFail(req, "the key " + key + " does not belong to the certificate " + cert, EINVAL);
  FreeTls(ep);
  SetTls(ep, tls.release());
  return 0;
}

// After a non-blocking SSL step of a server connection: the state bits and
// the result for a step that did not complete.
i16 ServerStepFailed(NcTransportBlock* conn, SSL* ssl, int r) {
  const int code = SSL_get_error(ssl, r);
  if (code == SSL_ERROR_WANT_WRITE) {
    conn->word[1] |= NC_TR_STATE_WANT_WRITE;
    return Fail(EAGAIN);
  }
  if (code == SSL_ERROR_WANT_READ) return Fail(EAGAIN);
  const int err = SslErrno(code);
  ERR_clear_error();
  conn->word[1] |= kBroken;
  return Fail(err);
}

i16 CloseBlock(NcTransportBlock* b) {
  if (!IsOpen(b)) return Fail(ENOTCONN);
  const int fd = SocketOf(b);
  FreeTls(b);
  b->word[0] = 0;
  b->word[1] = 0;
  return close(fd) == 0 ? 0 : Fail(errno);
}

}  // namespace

extern "C" {

// 1: init. The module word becomes NC_TCP_MODULE; the other arguments are
// not used.
__attribute__((visibility("default"))) i16 veldr_ordinal_1(u32* moduleWord, const char*, u32, u32) {
  if (moduleWord) *moduleWord = NC_TCP_MODULE;
  return 0;
}

// 2: terminate. Nothing to end: the kept client contexts (ClientContext)
// stay for the next connect of the process.
__attribute__((visibility("default"))) i16 veldr_ordinal_2() { return 0; }

// 3: connect to the host part of the server name on `port` (sign-extended
// from 16 bits by the caller: read as u16).
__attribute__((visibility("default"))) i16 veldr_ordinal_3(NcTransportBlock* conn,
                                                           const char* server, i32 port) {
  if (!conn) return Fail(EINVAL);
  if (IsSocketPath(server)) {
    int fd = -1;
    if (int err = ConnectUnix(server, fd)) return Fail(err);
    Adopt(conn, fd);
    return 0;
  }
  std::string host;
  u16 ignored = 0;
  bool hasPort = false;
  if (int err = SplitHostPort(server, host, ignored, hasPort)) return Fail(err);
  const u16 p = static_cast<u16>(port);
  if (host.empty() || p == 0) return Fail(EINVAL);
  int fd = -1;
  const int err = OpenSocket(host, p, false, fd, [](int s, const addrinfo& a) {
    if (connect(s, a.ai_addr, a.ai_addrlen) == 0) return true;
    if (errno != EINTR) return false;
    // An interrupted connect goes on in the background: wait for its end.
    int err = WaitFor(s, POLLOUT);
    socklen_t len = sizeof err;
    if (err == 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    errno = err;
    return err == 0;
  });
  if (err) return Fail(err);
  TuneConnection(fd);
  Adopt(conn, fd);
  return 0;
}

// 4: disconnect.
__attribute__((visibility("default"))) i16 veldr_ordinal_4(NcTransportBlock* conn) {
  if (IsOpen(conn)) {
    if (Tls* t = TlsOf(conn); t && t->ssl && !(conn->word[1] & kBroken)) {
      SSL_shutdown(t->ssl);  // the close notice, as far as the socket takes it now
      ERR_clear_error();
    }
    shutdown(SocketOf(conn), SHUT_RDWR);
  }
  return CloseBlock(conn);
}

// 5: send the whole packet: header length + 2 bytes.
__attribute__((visibility("default"))) i16 veldr_ordinal_5(NcTransportBlock* conn,
                                                           const u8* packet) {
  if (!IsOpen(conn) || !packet) return Fail(!packet ? EINVAL : ENOTCONN);
  if (conn->word[1] & kBroken) return Fail(EPROTO);
  const i16 length = static_cast<i16>(RT_LoadLE16(packet + NC_HDR_LENGTH));
  const i32 total = length + 2;
  if (total < static_cast<i32>(NC_HEADER_SIZE) || total > static_cast<i32>(NC_BUFFER_SIZE) ||
      total % 4 != 0)
    return Fail(EINVAL);
  const Tls* t = TlsOf(conn);
  const int err = t && t->ssl
                      ? SslWriteAll(t->ssl, SocketOf(conn), packet, static_cast<size_t>(total))
                      : WriteAll(SocketOf(conn), packet, static_cast<size_t>(total));
  if (err) {
    if (t) conn->word[1] |= kBroken;  // a TLS record may have gone out in part
    return Fail(err);
  }
  conn->word[1] |= kAwaitsReply;
  return 0;
}

// 6: write some: up to `length` bytes (at most 16384 at a time) from
// `address` without waiting; the number written, or EAGAIN when the socket
// takes nothing now (with NC_TR_STATE_WANT_WRITE or, for a TLS step that
// must read first, without it). For the server's non-blocking connections.
__attribute__((visibility("default"))) i16 veldr_ordinal_6(NcTransportBlock* conn, uptr address,
                                                           uptr length) {
  if (!IsOpen(conn) || !address) return Fail(!address ? EINVAL : ENOTCONN);
  if (conn->word[1] & kBroken) return Fail(EPROTO);
  const auto* p = reinterpret_cast<const u8*>(address);
  const size_t n = std::min<size_t>(length, 16384);
  if (n == 0) return 0;
  conn->word[1] &= ~NC_TR_STATE_WANT_WRITE;
  if (const Tls* t = TlsOf(conn); t && t->ssl) {
    errno = 0;
    const int r = SSL_write(t->ssl, p, static_cast<int>(n));
    if (r > 0) return static_cast<i16>(r);
    return ServerStepFailed(conn, t->ssl, r);
  }
  for (;;) {
    const ssize_t w = send(SocketOf(conn), p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) return static_cast<i16>(w);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      conn->word[1] |= NC_TR_STATE_WANT_WRITE;
      return Fail(EAGAIN);
    }
    return Fail(errno);
  }
}

// 7: receive exactly one packet into `buffer`. A length word that no packet
// can have (under a header, over `capacity`, not whole words) is refused,
// and the connection is unusable after it: where the next packet starts is
// no longer known. With a receive time-out in word 2, a packet that is not
// whole by then is ETIMEDOUT, and the connection is unusable after it too (a
// late reply would be taken for the next one).
__attribute__((visibility("default"))) i16 veldr_ordinal_7(NcTransportBlock* conn, u8* buffer,
                                                           u32 capacity) {
  if (!IsOpen(conn) || !buffer) return Fail(!buffer ? EINVAL : ENOTCONN);
  if (conn->word[1] & kBroken) return Fail(EPROTO);
  const int fd = SocketOf(conn);
  const u32 timeoutMs = conn->word[2];
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const Clock::time_point* deadline = timeoutMs ? &until : nullptr;
  const Tls* t = TlsOf(conn);
  size_t got = 0;
  auto some = [&](u8* p, size_t n) {
    return t && t->ssl ? SslReadSome(t->ssl, fd, p, n, deadline, got)
                       : RecvSome(fd, p, n, deadline, got);
  };
  // The header's bytes first: every packet has them, so nothing of a next
  // packet is taken, and most replies come in with this read and one more.
  // The length word is checked as soon as it is in.
  u8 head[NC_HEADER_SIZE];
  size_t have = 0;
  u32 total = 0;
  // A reply is seldom there the moment its request has gone, so the first
  // wait comes before the first read (bytes the TLS layer holds already are
  // taken without it, and without a spin): a reply costs a wait and two
  // reads.
  if (!(t && t->ssl && SSL_has_pending(t->ssl))) {
    if (int err = AwaitReply(conn, fd, deadline)) {
      if (err == ETIMEDOUT) conn->word[1] |= kBroken;
      return Fail(err);
    }
  }
  while (have < sizeof head) {
    if (int err = some(head + have, sizeof head - have)) {
      if (have >= 2 || err == ETIMEDOUT) conn->word[1] |= kBroken;
      return Fail(err);
    }
    have += got;
    if (total == 0 && have >= 2) {
      total = static_cast<u32>(RT_LoadLE16(head)) + 2;
      if (total < NC_HEADER_SIZE || total % 4 != 0 || total > capacity) {
        conn->word[1] |= kBroken;
        return Fail(total > capacity ? EMSGSIZE : EPROTO);
      }
    }
  }
  std::memcpy(buffer, head, sizeof head);
  while (have < total) {
    if (int err = some(buffer + have, total - have)) {
      conn->word[1] |= kBroken;
      return Fail(err);
    }
    have += got;
  }
  conn->word[1] &= ~kAwaitsReply;
  return 0;
}

// 8: read some: up to `capacity` bytes (at most 65535) into `address`
// without waiting; *got the number read, EAGAIN when nothing came, and
// ECONNRESET when the peer closed. NC_TR_STATE_PENDING tells that the
// library holds further bytes already (read again before polling), and
// NC_TR_STATE_WANT_WRITE that a TLS step waits to write. For the server's
// non-blocking connections: one call takes as much as the socket has.
__attribute__((visibility("default"))) i16 veldr_ordinal_8(NcTransportBlock* conn, uptr address,
                                                           uptr capacity, u16* got) {
  if (!IsOpen(conn) || !address || !got) return Fail(!address || !got ? EINVAL : ENOTCONN);
  *got = 0;
  if (conn->word[1] & kBroken) return Fail(EPROTO);
  auto* p = reinterpret_cast<u8*>(address);
  const size_t n = std::min<size_t>(capacity, 0xFFFF);
  if (n == 0) return 0;
  conn->word[1] &= ~(NC_TR_STATE_PENDING | NC_TR_STATE_WANT_WRITE);
  if (const Tls* t = TlsOf(conn); t && t->ssl) {
    errno = 0;
    const int r = SSL_read(t->ssl, p, static_cast<int>(n));
    if (r > 0) {
      *got = static_cast<u16>(r);
      if (SSL_has_pending(t->ssl)) conn->word[1] |= NC_TR_STATE_PENDING;
      return 0;
    }
    return ServerStepFailed(conn, t->ssl, r);
  }
  for (;;) {
    const ssize_t r = recv(SocketOf(conn), p, n, MSG_DONTWAIT);
    if (r > 0) {
      *got = static_cast<u16>(r);
      return 0;
    }
    if (r == 0) return Fail(ECONNRESET);
    if (errno == EINTR) continue;
    return Fail(errno == EWOULDBLOCK ? EAGAIN : errno);
  }
}

// 9: listen on the host part of `name` (empty: the loopback address) and
// `port` (0: a free port; the caller finds it on the socket in word 0).
__attribute__((visibility("default"))) i16 veldr_ordinal_9(NcTransportBlock* ep, const char* name,
                                                           i32 port) {
  if (!ep) return Fail(EINVAL);
  if (IsSocketPath(name)) {
    int fd = -1;
    if (int err = ListenUnix(name, fd)) return Fail(err);
    Adopt(ep, fd);
    return 0;
  }
  std::string host;
  u16 ignored = 0;
  bool hasPort = false;
  if (int err = SplitHostPort(name, host, ignored, hasPort)) return Fail(err);
  if (host.empty()) host = "127.0.0.1";
  int fd = -1;
  const int err = OpenSocket(host, static_cast<u16>(port), true, fd, [](int s, const addrinfo& a) {
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return bind(s, a.ai_addr, a.ai_addrlen) == 0 && listen(s, SOMAXCONN) == 0;
  });
  if (err) return Fail(err);
  Adopt(ep, fd);
  return 0;
}

// 10: accept one connection. A listener the caller made non-blocking gives
// EAGAIN when none is waiting.
__attribute__((visibility("default"))) i16 veldr_ordinal_10(NcTransportBlock* ep,
                                                            NcTransportBlock* conn) {
  if (!IsOpen(ep) || !conn) return Fail(!conn ? EINVAL : ENOTCONN);
  int fd;
  do fd = accept4(SocketOf(ep), nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(errno);
  const bool local = IsUnixSocket(fd);
  if (!local) TuneConnection(fd);
  Adopt(conn, fd);
  if (local) return 0;  // never TLS: the kernel carries the bytes
  if (const Tls* server = TlsOf(ep); server && server->ctx) {
    auto tls = std::make_unique<Tls>();
    tls->ssl = SSL_new(server->ctx);
    if (!tls->ssl || !AttachSocket(tls->ssl, fd)) {
      ERR_clear_error();
      close(fd);
      conn->word[0] = conn->word[1] = 0;
      return Fail(ENOMEM);
    }
    SSL_set_accept_state(tls->ssl);
    SetTls(conn, tls.release());
  }
  return 0;
}

// 11: accept with further arguments; not used.
__attribute__((visibility("default"))) i16 veldr_ordinal_11(NcTransportBlock*, NcTransportBlock*,
                                                            uptr, uptr) {
  return Fail(EOPNOTSUPP);
}

// 12: close a listening endpoint.
__attribute__((visibility("default"))) i16 veldr_ordinal_12(NcTransportBlock* ep) {
  return CloseBlock(ep);
}

// 13: the module of every error of this library.
__attribute__((visibility("default"))) u16 veldr_ordinal_13() { return NC_TCP_MODULE; }

// 14: resolve: the port of "HOST:PORT", else NC_TCP_DEFAULT_PORT, into the
// low half of the cell (its other bits stay as they were).
__attribute__((visibility("default"))) i16 veldr_ordinal_14(const char*, uptr* cell,
                                                            const char* server, u32, const char*) {
  if (!cell) return Fail(EINVAL);
  if (IsSocketPath(server)) {
    *cell = (*cell & ~static_cast<uptr>(0xFFFF)) | NC_TCP_DEFAULT_PORT;
    return 0;
  }
  std::string host;
  u16 port = 0;
  bool hasPort = false;
  if (int err = SplitHostPort(server, host, port, hasPort)) return Fail(err);
  if (!hasPort) port = NC_TCP_DEFAULT_PORT;
  *cell = (*cell & ~static_cast<uptr>(0xFFFF)) | port;
  return 0;
}

// 15: not taken into use.
__attribute__((visibility("default"))) i16 veldr_ordinal_15() { return Fail(EOPNOTSUPP); }

// 16: secure: a listening endpoint's certificate and key, or a client
// connection's handshake and verification (NcTlsRequest, nc/nc_proto.h). A
// connection that fails it is unusable (it is only disconnected then).
__attribute__((visibility("default"))) i16 veldr_ordinal_16(NcTransportBlock* block, uptr request) {
  const auto* req = reinterpret_cast<const NcTlsRequest*>(request);
  if (!IsOpen(block) || !req) return Fail(!req ? EINVAL : ENOTCONN);
  if (req->error && req->errorSize) req->error[0] = 0;
  // An endpoint is a listening socket; a connection is connected.
  int listening = 0;
  socklen_t len = sizeof listening;
  getsockopt(SocketOf(block), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
  if (IsUnixSocket(SocketOf(block)))
    return TlsFail(req, "a local socket is not secured with TLS", EOPNOTSUPP);
  if (listening) return SecureEndpoint(block, req);
  if (TlsOf(block)) return TlsFail(req, "the connection is secured already", EALREADY);
  const i16 r = SecureClient(block, req);
  if (r < 0) block->word[1] |= kBroken;
  return r;
}

}  // extern "C"

// The entry points have the types the binding takes them as.
static_assert(std::is_same_v<decltype(&veldr_ordinal_1), NcTrInitFn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_2), NcTrTerminateFn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_3), NcTrConnectFn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_4), NcTrDisconnectFn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_5), NcTrSendFn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_6), NcTrUnused6Fn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_7), NcTrReceiveFn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_8), NcTrUnused8Fn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_9), NcTrListenFn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_10), NcTrAcceptFn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_11), NcTrAcceptExFn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_12), NcTrCloseFn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_13), NcTrLastErrorFn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_14), NcTrResolveFn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_15), NcTrUnused15Fn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_16), NcTrUnused16Fn>);
