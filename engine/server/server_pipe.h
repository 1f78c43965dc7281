// server_pipe.h: the server's local side: who the peer of a local (Unix
// domain) socket is, the socket files the server makes and removes, and the
// logon pipe that tells a client which operating-system account the server
// sees it as (nc/nc_login.h, NC_PipeReadLogonReply reads the answer).
//
// The pipe answers from the peer credentials of its own socket, never from
// anything the client says, and only a client process that holds a session
// of an operating-system login on the server's local socket: any other
// peer gets a refusal, a malformed request nothing.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "nc/nc_identity.h"
#include "rt/rt_base.h"

namespace server {

using rt::ErrorCode;
using rt::u32;
using rt::u8;

// An operating-system login refused: not on the local socket, or (at the
// pipe) from a process without such a login.
constexpr ErrorCode SRV_ERR_OS_LOGIN = 0x117010A;

// The peer of a local socket as the kernel names it (SO_PEERCRED).
struct PeerCred {
  u32 uid = 0;
  u32 gid = 0;
  u32 pid = 0;
  bool operator==(const PeerCred&) const = default;
};
// False when the socket has no peer credentials (not a local socket).
bool PeerOf(int fd, PeerCred& out);

// Where the accounts of uids come from (tests give a stand-in).
using AccountSource = rt::NcUnixAccount (*)(u32 uid, u32 gid);

// The account an operating-system login of the peer is, "domain\\user".
std::string OsAccountName(const PeerCred& peer, AccountSource source = rt::NC_UnixAccountOf);

// A SID of an account in binary form, with its attributes (NC_SID_ENABLED).
struct AccountSid {
  std::string bytes;
  u32 attributes = 0;
  bool operator==(const AccountSid&) const = default;
};
// The SIDs of the peer's account, the same the logon pipe answers the peer
// with (groups, then the user's own): from the kernel's credentials and the
// account source, never from anything the client says.
std::vector<AccountSid> OsAccountSids(const PeerCred& peer,
                                      AccountSource source = rt::NC_UnixAccountOf);

// The pipe's answer to `size` bytes of a request from `peer`: empty for a
// request that is not one (the pipe then closes without a word), a refusal
// (SRV_ERR_OS_LOGIN) when `known` does not know the peer, else the account
// of the peer's uid.
using KnownPeer = std::function<bool(const PeerCred&)>;
std::vector<u8> LogonPipeAnswer(const u8* request, size_t size, const PeerCred& peer,
                                const KnownPeer& known,
                                AccountSource source = rt::NC_UnixAccountOf);

// The text the logon-pipe request answers for a server socket path: the
// socket's file name and "."; the client appends its suffix and opens that
// name in the socket's folder. Empty when the file name cannot make a pipe
// name (nc/nc_login.h, NC_PipeNameValid).
std::string PipeTextOf(const std::string& socketPath);
// The full path of the logon pipe of a server socket path.
std::string PipePathOf(const std::string& socketPath);

// A socket file the server made: its rights set as asked, removed at the
// end only while it is still the file the server made.
class SocketFile {
 public:
  // Takes the socket file just bound at `path` and gives it `mode`; false
  // with the reason.
  bool adopt(const std::string& path, mode_t mode, std::string& error);
  void remove();
  ~SocketFile() { remove(); }

 private:
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The logon pipe: a listening stream socket (made by the transport, owned
// by the caller) served from the poll loop. A client has NC_PIPE_WAIT_MS to
// send its request; the answer is written as far as the socket takes it
// without waiting, the rest when it has room.
class LogonPipe {
 public:
  using Clock = std::chrono::steady_clock;
  // Serves the listening socket `fd` (made non-blocking here).
  void attach(int fd);
  // Closes every client (the listener stays the caller's).
  void close();
  ~LogonPipe() { close(); }

  // The descriptors to poll (the listener, then each client); serve takes
  // the same entries back after the poll.
  void addFds(std::vector<pollfd>& fds) const;
  void serve(const pollfd* fds, size_t count, const KnownPeer& known);
  // The earliest client deadline (max when none).
  Clock::time_point deadline() const;
  bool attached() const { return fd_ >= 0; }

 private:
  struct Client {
    int fd = -1;
    PeerCred peer;
    u8 request[8] = {};
    size_t got = 0;
    bool answered = false;
    std::vector<u8> out;
    size_t sent = 0;
    Clock::time_point until;
  };
  void accept();
  // Reads or writes what the client's socket allows; false when it is done.
  bool step(Client& c, short revents, const KnownPeer& known);

  int fd_ = -1;
  std::vector<Client> clients_;
};

}  // namespace server
