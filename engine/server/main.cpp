// main.cpp: veldr-server DATABASE-FILE [--create] [--listen ADDRESS]
// [--port N] [--cert FILE --key FILE | --plain] [--socket PATH
// [--socket-mode MODE]] [--park-timeout MS]
// [--max-connections N] [--idle-timeout S] [--no-page-check]. See server.h
// and docs/server.md.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/server/server.h"

namespace {

// The defaults and limits here are plain text, not built from the constants that set them, so a
// change to NC_TCP_DEFAULT_PORT, SRV_LOGIN_TIMEOUT_MS or a default in ServerOptions must be
// repeated here by hand.
constexpr const char* kUsage =
    "usage: veldr-server DATABASE-FILE [--create] [--listen ADDRESS] [--port N]\n"
    "                    (--cert FILE --key FILE | --plain) [--socket PATH\n"
    "                    [--socket-mode MODE]] [--park-timeout MS]\n"
    "                    [--max-connections N] [--idle-timeout S] [--no-page-check]\n"
    "  --create             make a new empty database file first\n"
    "  --listen ADDRESS     the address to listen on (default 127.0.0.1)\n"
    "  --port N             the port (default 7046, 0: a free one)\n"
    "  --cert FILE          the server's TLS certificate (PEM, its chain after it)\n"
    "  --key FILE           the private key of the certificate (PEM)\n"
    "  --plain              serve without TLS: only on a loopback address, to clients\n"
    "                       whose data source says SSL=No\n"
    "  --socket PATH        serve clients of this machine on a local socket too (an\n"
    "                       absolute path; its logon pipe lies beside it): they may\n"
    "                       log in as their operating-system user\n"
    "  --socket-mode MODE   the rights of the socket and pipe files, octal (default\n"
    "                       0660: the server's user and group may connect)\n"
    "  --park-timeout MS    how long a request may wait for another session's write\n"
    "                       transaction (default 30000)\n"
    "  --max-connections N  the most clients served at once (default 256); a client past\n"
    "                       them is refused at its login with an error\n"
    "  --idle-timeout S     close a connection that sends nothing for S seconds (default\n"
    "                       28800, 0: never); one that has not logged in gets 10 s\n"
    "  --no-page-check      skip the check of every page of the file at the start\n";

}  // namespace

// Exit status: 0 after the help text or once the poll loop has ended, 1 when the server cannot
// start, 2 when the arguments are wrong.
int main(int argc, char** argv) {
  // Help is recognised only as the sole argument; in "veldr-server a.qdb --help" it reaches
  // ParseArguments, which rejects it as an unknown option, giving status 2.
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  server::ServerOptions options;
  std::string error;
  // Parsing stops at the first error and may leave options half filled, so they are used only on
  // success. For example, "--port 70000" fails as soon as the value passes 65535, before any file
  // or socket is touched.
  if (!server::ParseArguments(argc, argv, options, error)) {
    std::fprintf(stderr, "veldr-server: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  // Blocks until SIGTERM, SIGINT or a failed poll ends the loop; sessions still open are rolled
  // back before it returns.
  return server::RunServer(options);
}
