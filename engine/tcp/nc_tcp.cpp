// nc_tcp.cpp: the TCP transport library (nc_tcp.so). It frames request
// packets over TCP for the client's network channel and gives the server
// program its listening endpoint and its accepted connections.
//
// The library is plain: no runtime inside, no process-wide state, no thread
// of its own. Its 16 entry points are the exported symbols veldr_ordinal_1 ..
// veldr_ordinal_16 (engine/tcp/nc_tcp.map keeps every other symbol local),
// with the types of nc/nc_proto.h. Results: 0 (or >= 0) is success; an error
// is r = -(NC_TCP_ERRNO_BASE + errno) under the module word NC_TCP_MODULE,
// which the client raises as NC_ERR_TRANSPORT with the errno as argument 2.
//
// A connection or endpoint block keeps the socket in word 0 and its state
// bits in word 1 (kOpen, kBroken). Word 2 of a connection is the caller's:
// the receive time-out in milliseconds (0: none), which the client's channel
// sets after the connect. The other words stay 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <type_traits>

#include "nc/nc_proto.h"

using namespace rt;

namespace {

constexpr u32 kOpen = 1;    // word 0 holds a socket of ours
constexpr u32 kBroken = 2;  // a framing error: the stream position is lost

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
  b->word[1] = kOpen;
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

// Reads exactly `n` bytes; the peer closing first is ECONNRESET. With a
// deadline, the bytes that have not come by then are ETIMEDOUT.
int ReadAll(int fd, u8* p, size_t n, const Clock::time_point* deadline = nullptr) {
  while (n > 0) {
    if (deadline) {
      if (int err = WaitUntil(fd, *deadline)) return err;
    }
    const ssize_t r = recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
    } else if (r == 0) {
      return ECONNRESET;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (int err = WaitFor(fd, POLLIN)) return err;
    } else {
      return errno;
    }
  }
  return 0;
}

i16 CloseBlock(NcTransportBlock* b) {
  if (!IsOpen(b)) return Fail(ENOTCONN);
  const int fd = SocketOf(b);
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

// 2: terminate. Nothing is kept between calls.
__attribute__((visibility("default"))) i16 veldr_ordinal_2() { return 0; }

// 3: connect to the host part of the server name on `port` (sign-extended
// from 16 bits by the caller: read as u16).
__attribute__((visibility("default"))) i16 veldr_ordinal_3(NcTransportBlock* conn,
                                                           const char* server, i32 port) {
  if (!conn) return Fail(EINVAL);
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
  if (IsOpen(conn)) shutdown(SocketOf(conn), SHUT_RDWR);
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
  if (int err = WriteAll(SocketOf(conn), packet, static_cast<size_t>(total))) return Fail(err);
  return 0;
}

// 6: not used by the client.
__attribute__((visibility("default"))) i16 veldr_ordinal_6(NcTransportBlock*, uptr, uptr) {
  return Fail(EOPNOTSUPP);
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
  u8 word[2];
  if (int err = ReadAll(fd, word, sizeof word, deadline)) {
    if (err == ETIMEDOUT) conn->word[1] |= kBroken;
    return Fail(err);
  }
  const u32 total = static_cast<u32>(RT_LoadLE16(word)) + 2;
  if (total < NC_HEADER_SIZE || total % 4 != 0 || total > capacity) {
    conn->word[1] |= kBroken;
    return Fail(total > capacity ? EMSGSIZE : EPROTO);
  }
  std::memcpy(buffer, word, sizeof word);
  if (int err = ReadAll(fd, buffer + 2, total - 2, deadline)) {
    conn->word[1] |= kBroken;
    return Fail(err);
  }
  return 0;
}

// 8: not used by the client.
__attribute__((visibility("default"))) i16 veldr_ordinal_8(NcTransportBlock*, uptr, uptr, u16*) {
  return Fail(EOPNOTSUPP);
}

// 9: listen on the host part of `name` (empty: the loopback address) and
// `port` (0: a free port; the caller finds it on the socket in word 0).
__attribute__((visibility("default"))) i16 veldr_ordinal_9(NcTransportBlock* ep, const char* name,
                                                           i32 port) {
  if (!ep) return Fail(EINVAL);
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
  TuneConnection(fd);
  Adopt(conn, fd);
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

// 16: not used by the client.
__attribute__((visibility("default"))) i16 veldr_ordinal_16(NcTransportBlock*, uptr) {
  return Fail(EOPNOTSUPP);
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
