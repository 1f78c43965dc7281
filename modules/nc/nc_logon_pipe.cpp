// nc_logon_pipe.cpp: the logon pipe on this platform: where a connection's
// pipe lies, the default opener (a stream Unix domain socket with bounded
// waits), and the server side's request check and reply forms
// (nc_login.h).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "nc/nc_login.h"
#include "nc/nc_proto.h"
#include "nc/nc_server.h"
#include "rt/byteorder.h"
#include "rt/osl_raw.h"

namespace rt {

namespace {

// The mapped "file not found" of a pipe open, which the query turns into
// the missing pipe.
constexpr ErrorCode kPipeMissing = 0x5010002;
// Any other failure of the pipe's socket: the pipe is not usable.
constexpr ErrorCode kPipeBroken = NC_ERR_PIPE_SHORT;

using Clock = std::chrono::steady_clock;

struct LocalPipe {
  int fd;
};

// Waits for `events` until the pipe's wait is over; false when it is.
bool waitFor(int fd, short events, Clock::time_point until) {
  pollfd p{fd, events, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Reads up to n bytes, as many as come before the peer closes or the wait
// ends: the reader tells a short reply from the count.
ErrorCode pipeRead(void* handle, void* buffer, u32 n, u32* done) {
  const int fd = static_cast<LocalPipe*>(handle)->fd;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(NC_PIPE_WAIT_MS);
  auto* p = static_cast<u8*>(buffer);
  *done = 0;
  while (*done < n) {
    const ssize_t r = recv(fd, p + *done, n - *done, MSG_DONTWAIT);
    if (r > 0) {
      *done += static_cast<u32>(r);
    } else if (r == 0) {
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFor(fd, POLLIN, until)) break;
    } else {
      break;
    }
  }
  return 0;
}

ErrorCode pipeWrite(void* handle, const void* buffer, u32 n, u32* done) {
  const int fd = static_cast<LocalPipe*>(handle)->fd;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(NC_PIPE_WAIT_MS);
  const auto* p = static_cast<const u8*>(buffer);
  *done = 0;
  while (*done < n) {
    const ssize_t w = send(fd, p + *done, n - *done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      *done += static_cast<u32>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, until)) return kPipeBroken;
    } else {
      return kPipeBroken;
    }
  }
  return 0;
}

void pipeClose(void* handle) {
  auto* pipe = static_cast<LocalPipe*>(handle);
  close(pipe->fd);
  delete pipe;
}

void putWord(std::vector<u8>& out, u32 value) {
  u8 b[4];
  RT_StoreLE32(b, value);
  out.insert(out.end(), b, b + 4);
}

void putCounted(std::vector<u8>& out, const void* data, u32 n) {
  putWord(out, n);
  const auto* p = static_cast<const u8*>(data);
  out.insert(out.end(), p, p + n);
}

}  // namespace

std::string NC_PipeFolder(const char* server) {
  if (NC_IsSocketPath(server)) {
    const std::string path = server;
    return path.substr(0, path.rfind('/') + 1);
  }
  std::string folder;
  if (OSL_PrivateFolder(&folder) != 0 || folder.empty()) return std::string();
  return folder.back() == '/' ? folder : folder + "/";
}

ErrorCode NC_OpenLocalPipe(const char* path, NcPipe* out) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const size_t n = std::strlen(path);
  if (n >= sizeof a.sun_path) return kPipeMissing;
  std::memcpy(a.sun_path, path, n);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kPipeBroken;
  int r;
  do r = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    // A full queue (EAGAIN) is a server that is busy, not a missing one;
    // either way there is no pipe to use now.
    const int err = errno;
    close(fd);
    return err == ENOENT || err == ECONNREFUSED || err == ENOTDIR ? kPipeMissing : kPipeBroken;
  }
  *out = NcPipe{new LocalPipe{fd}, pipeRead, pipeWrite, pipeClose};
  return 0;
}

bool NC_PipeRequestValid(const u8* request, size_t size) {
  return request && size == NC_PIPE_REQUEST_SIZE && RT_LoadLE32(request) == NC_PROTOCOL_VERSION &&
         RT_LoadLE32(request + 4) == NC_PIPE_MAGIC;
}

std::vector<u8> NC_PipeLogonReply(const NcUnixAccount& account) {
  std::vector<u8> out;
  putWord(out, 0);
  putCounted(out, account.domain.data(), static_cast<u32>(account.domain.size()));
  putCounted(out, account.user.data(), static_cast<u32>(account.user.size()));
  u8 sid[NC_UNIX_SID_SIZE];
  NC_UnixSid(sid, NC_UNIX_SID_USER, account.uid);
  putCounted(out, sid, sizeof sid);
  putWord(out, static_cast<u32>(account.groups.size()));
  for (const u32 gid : account.groups) {
    NC_UnixSid(sid, NC_UNIX_SID_GROUP, gid);
    putCounted(out, sid, sizeof sid);
    putWord(out, NC_SID_ENABLED);
  }
  return out;
}

std::vector<u8> NC_PipeRefusal(ErrorCode status) {
  std::vector<u8> out;
  putWord(out, status ? status : ERR_FLAG_ERROR);
  return out;
}

}  // namespace rt
