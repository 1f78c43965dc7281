// server.h: the database server program (veldr-server). One engine
// (engine/exec.h) on one thread serves many clients over TCP and, for
// clients of this machine, a local socket with its logon pipe
// (server_pipe.h): the listening endpoints and the accepted connections
// come from the TCP transport library
// (nc_tcp.so, loaded from the program's folder), the framing of packets is
// done here with non-blocking reads and writes per connection, so that a
// slow or half-sent packet of one client never holds up the others.
// docs/server.md describes the rules.
#pragma once

#include <string>

#include "rt/rt_base.h"

namespace server {

using rt::ErrorCode;
using rt::u16;
using rt::u32;

// Error statuses of the server's own refusals of a packet's frame (module
// 0x17, which the client raises without a warning of a foreign module). A
// packet parked too long is refused with the engine's ENG_ERR_WRITER_BUSY.
constexpr ErrorCode SRV_ERR_CHECKSUM = 0x1170101;  // a request with a wrong checksum
constexpr ErrorCode SRV_ERR_SEQUENCE = 0x1170102;  // a request out of sequence
constexpr ErrorCode SRV_ERR_SESSION = 0x1170103;   // another session's handle
constexpr ErrorCode SRV_ERR_VERSION = 0x1170104;   // a login of another protocol version
constexpr ErrorCode SRV_ERR_KIND = 0x1170105;      // a packet kind not taken here
constexpr ErrorCode SRV_ERR_FULL = 0x1170106;      // a login past the connection limit
constexpr ErrorCode SRV_ERR_TLS_ONLY = 0x1170107;  // a plain login at a TLS server
// A login packet without the user's proof before it (nc/nc_auth.h).
constexpr ErrorCode SRV_ERR_NO_PROOF = 0x1170108;
// Too many failed logins of the address or the user (a refusal unchecked).
constexpr ErrorCode SRV_ERR_LOGIN_LIMIT = 0x1170109;

// How long a new connection may take to send its login packet.
constexpr u32 SRV_LOGIN_TIMEOUT_MS = 10000;

struct ServerOptions {
  std::string database;  // the database file
  bool create = false;   // make a new empty database first
  std::string listen = "127.0.0.1";
  u16 port = 7046;            // 0: a free port
  u32 parkTimeoutMs = 30000;  // how long a packet may wait for a writer
  // The most connections served at once; a login past them is refused.
  u32 maxConnections = 256;
  // A logged-in connection that sends nothing for this long is closed (0:
  // never); one that has not logged in gets SRV_LOGIN_TIMEOUT_MS at most.
  u32 idleTimeoutS = 28800;
  bool checkPages = true;  // every page of the file checked at the start
  // TLS: the certificate (PEM, its chain after it) and its private key. A
  // server without them must be asked for with `plain`, and listens on the
  // loopback address only.
  std::string certFile;
  std::string keyFile;
  bool plain = false;
  // A local (Unix domain) socket to serve too, with its logon pipe beside
  // it (empty: none), and the rights of both files: who may connect.
  std::string socketPath;
  u32 socketMode = 0660;
};

// Whether `address` (as --listen takes it) is a loopback address.
bool IsLoopbackAddress(const std::string& address);

// Reads the command line (DATABASE-FILE [--create] [--listen ADDRESS]
// [--port N] [--cert FILE --key FILE | --plain] [--socket PATH
// [--socket-mode MODE]] [--park-timeout MS] [--max-connections N]
// [--idle-timeout S] [--no-page-check]); false with a
// message in `error`. Without --cert and --key the server must be told
// --plain, and then --listen must name a loopback address.
bool ParseArguments(int argc, char** argv, ServerOptions& options, std::string& error);

// Serves until SIGTERM or SIGINT; the exit code (0 after a clean stop, 1
// when the database, the transport or the listener could not be set up,
// with the reason on stderr).
int RunServer(const ServerOptions& options);

}  // namespace server
