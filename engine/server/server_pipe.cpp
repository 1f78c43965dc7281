// server_pipe.cpp: peer credentials, the server's socket files and the
// logon pipe (server_pipe.h).
#include "engine/server/server_pipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "nc/nc_login.h"
#include "nc/nc_proto.h"

namespace server {

using namespace rt;

// SO_PEERCRED alone does not prove a local socket, since Linux can answer it for other families
// too, so the socket's own address must also be AF_UNIX. `out` is written only after both checks
// pass.
bool PeerOf(int fd, PeerCred& out) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  sockaddr_storage a{};
  socklen_t alen = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0 || a.ss_family != AF_UNIX)
    return false;
  out.uid = static_cast<u32>(cred.uid);
  out.gid = static_cast<u32>(cred.gid);
  out.pid = static_cast<u32>(cred.pid);
  return true;
}

std::string OsAccountName(const PeerCred& peer, AccountSource source) {
  return NC_UnixAccountName(source(peer.uid, peer.gid));
}

std::vector<AccountSid> OsAccountSids(const PeerCred& peer, AccountSource source) {
  std::vector<AccountSid> sids;
  // The callback is a plain function without captures, so the vector travels through the context
  // pointer. SIDs are binary and may hold zero bytes, hence the explicit length.
  NC_ForEachUnixSid(source(peer.uid, peer.gid), &sids,
                    [](void* context, u32 length, const u8* sid, u32 attributes) {
                      static_cast<std::vector<AccountSid>*>(context)->push_back(
                          {std::string(reinterpret_cast<const char*>(sid), length), attributes});
                    });
  return sids;
}

std::vector<u8> LogonPipeAnswer(const u8* request, size_t size, const PeerCred& peer,
                                const KnownPeer& known, AccountSource source) {
  // The form is checked before the peer: a malformed request gets an empty answer, even from a
  // known peer. An unset `known` refuses everyone.
  if (!NC_PipeRequestValid(request, size)) return {};
  if (!known || !known(peer)) return NC_PipeRefusal(SRV_ERR_OS_LOGIN);
  return NC_PipeLogonReply(source(peer.uid, peer.gid));
}

std::string PipeTextOf(const std::string& socketPath) {
  // For "/run/db/main.sock" the name is "main.sock" and the text "main.sock.". Without a slash
  // rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  const std::string name = socketPath.substr(socketPath.rfind('/') + 1);
  const std::string text = name + ".";
  const std::string pipe = text + NC_PIPE_SUFFIX;
  if (name.empty() || text.size() >= NC_LOGON_PIPE_REPLY - 4 || !NC_PipeNameValid(pipe.c_str()))
    return std::string();
  return text;
}

std::string PipePathOf(const std::string& socketPath) {
  return socketPath.substr(0, socketPath.rfind('/') + 1) + PipeTextOf(socketPath) + NC_PIPE_SUFFIX;
}

// ---- socket files -------------------------------------------------------------------

bool SocketFile::adopt(const std::string& path, mode_t mode, std::string& error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    return error = path + " is not the socket just made", false;
  // Recorded before the chmod, so that remove() still deletes the file when setting its rights
  // fails.
  path_ = path;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // Made for the owner only; widened now to whom the server admits.
  if (chmod(path.c_str(), mode) != 0)
    return error = "cannot set the rights of " + path + ": " + std::strerror(errno), false;
  return true;
}

void SocketFile::remove() {
  if (path_.empty()) return;
  struct stat st {};
  // Only the file this server made: another server may have taken the name.
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    unlink(path_.c_str());
  // A second call, such as the destructor's after an explicit remove, then does nothing.
  path_.clear();
}

// ---- the logon pipe -----------------------------------------------------------------

void LogonPipe::attach(int fd) {
  fd_ = fd;
  // accept() loops until accept4 fails; on a blocking listener that last call would stall the
  // whole poll loop.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void LogonPipe::close() {
  for (Client& c : clients_) ::close(c.fd);
  clients_.clear();
  fd_ = -1;
}

void LogonPipe::addFds(std::vector<pollfd>& fds) const {
  if (fd_ < 0) return;
  fds.push_back({fd_, POLLIN, 0});
  // The order is a contract with serve(), which matches entries to clients by position. POLLOUT is
  // asked for only once an answer exists, because an idle socket is nearly always writable and
  // would wake the poll at once.
  for (const Client& c : clients_)
    fds.push_back({c.fd, static_cast<short>(c.answered ? POLLOUT : POLLIN), 0});
}

LogonPipe::Clock::time_point LogonPipe::deadline() const {
  Clock::time_point next = Clock::time_point::max();
  for (const Client& c : clients_) next = std::min(next, c.until);
  return next;
}

void LogonPipe::accept() {
  // A few at a time: the loop's connections get their turn in between.
  for (int i = 0; i < 16; i++) {
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    Client c;
    c.fd = fd;
    // Set once and never extended, so it covers reading the request and writing the answer
    // together.
    c.until = Clock::now() + std::chrono::milliseconds(NC_PIPE_WAIT_MS);
    if (!PeerOf(fd, c.peer)) {
      ::close(fd);
      continue;
    }
    clients_.push_back(std::move(c));
  }
}

bool LogonPipe::step(Client& c, short revents, const KnownPeer& known) {
  if (Clock::now() >= c.until) return false;
  if (!c.answered) {
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return true;
    // One byte more than a request: a longer one is not a request.
    u8 extra[NC_PIPE_REQUEST_SIZE + 1];
    // With 3 bytes already held of a request of N, this asks for up to N - 2, one more than the N
    // - 3 missing.
    const ssize_t r = recv(c.fd, extra, sizeof extra - c.got, 0);
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (r == 0) return false;
    // This must come before the memcpy, which would otherwise write past the request's end.
    if (c.got + static_cast<size_t>(r) > NC_PIPE_REQUEST_SIZE) return false;
    std::memcpy(c.request + c.got, extra, static_cast<size_t>(r));
    c.got += static_cast<size_t>(r);
    if (c.got < NC_PIPE_REQUEST_SIZE) return true;
    c.out = LogonPipeAnswer(c.request, c.got, c.peer, known);
    if (c.out.empty()) return false;
    c.answered = true;
  }
  // A fresh answer is sent in the same call, without another poll. After a partial send, `sent`
  // marks where the next call resumes.
  while (c.sent < c.out.size()) {
    // Without MSG_NOSIGNAL, a client that has hung up would raise SIGPIPE, which by default ends
    // the process.
    const ssize_t w = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.sent += static_cast<size_t>(w);
  }
  return false;
}

void LogonPipe::serve(const pollfd* fds, size_t count, const KnownPeer& known) {
  if (fd_ < 0 || count == 0) return;
  // The entries addFds gave: the listener, then the clients in order.
  std::vector<Client> kept;
  for (size_t i = 0; i < clients_.size(); i++) {
    Client& c = clients_[i];
    // Clients without an event are stepped too, as that is where their deadline is enforced.
    const short revents = i + 1 < count ? fds[i + 1].revents : 0;
    if (step(c, revents, known))
      kept.push_back(std::move(c));
    else
      ::close(c.fd);
  }
  clients_ = std::move(kept);
  // Accepting comes last because new clients have no entry in `fds` yet; they join the next poll.
  if (fds[0].revents & POLLIN) accept();
}

}  // namespace server
