// directory_fixture.h: a private LDAP directory for tests: Debian's slapd run
// as the test's user, with its configuration and mdb database in a folder
// of the test's own, on a free loopback port (and a Unix socket in that
// folder), with the server entries'
// schema (modules/nc/directory/server-scp.schema). Entries go in with
// ldapadd and change with ldapmodify; the server is stopped however the test
// ends (and dies with the test process).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/tests/support/server_process.h"

namespace dirtest {

inline constexpr const char* kSuffix = "dc=veldr,dc=test";
inline constexpr const char* kRootDn = "cn=admin,dc=veldr,dc=test";
inline constexpr const char* kRootPassword = "secret";
inline constexpr const char* kSchema = VELDR_DATA_DIR "/../modules/nc/directory/server-scp.schema";

// A port that was free a moment ago.
inline int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// Whether a server listens on the Unix socket at path.
inline bool AcceptsLocal(const std::string& path) {
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return close(s), false;
  path.copy(a.sun_path, path.size());
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Runs a program to its end; its exit status and what it wrote to stderr.
inline int Run(std::vector<std::string> args, std::string* err = nullptr) {
  int out = -1, errFd = -1;
  const pid_t pid = servertest::Spawn(std::move(args), out, errFd);
  if (pid < 0) return -1;
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(errFd, buf, sizeof buf)) > 0) text.append(buf, n);
  int status = -1;
  waitpid(pid, &status, 0);
  close(out);
  close(errFd);
  if (err) *err = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Slapd {
 public:
  // Writes the configuration and starts the server with the base entry;
  // false (with the reason in failure()) when it does not come up.
  bool start() {
    if (folder_.path.empty()) return fail("no temporary folder");
    const std::string db = folder_.path + "/db";
    mkdir(db.c_str(), 0700);
    std::ofstream(folder_.path + "/slapd.conf")
        << "include /etc/ldap/schema/core.schema\n"
        << "include " << kSchema << "\n"
        << "pidfile " << folder_.path << "/slapd.pid\n"
        << tls_ << "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
        << "database mdb\nmaxsize 10485760\n"
        << "suffix \"" << kSuffix << "\"\nrootdn \"" << kRootDn << "\"\n"
        << "rootpw " << kRootPassword << "\ndirectory " << db << "\n";
    for (int attempt = 0; attempt < 5 && pid_ < 0; attempt++) {
      port_ = FreePort();
      if (!launch()) stop();
    }
    if (pid_ < 0) return fail("slapd did not start: " + log());
    return add("dn: " + std::string(kSuffix) +
               "\nobjectClass: dcObject\nobjectClass: organization\ndc: veldr\no: veldr\n");
  }
  // Offers StartTLS with this certificate and key (before start()).
  void useTls(const std::string& cert, const std::string& key) {
    tls_ = "TLSCertificateFile " + cert + "\nTLSCertificateKeyFile " + key + "\n";
  }
  // Stops the server (SIGTERM, then SIGKILL); nothing when it is not running.
  void stop() {
    closePipes();
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; i++) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        closePipes();
        return;
      }
      usleep(10 * 1000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    closePipes();
  }
  ~Slapd() { stop(); }

  // Adds the entries of an LDIF text; false with the tool's message.
  bool add(const std::string& ldif) { return tool("ldapadd", ldif); }
  // Applies an LDIF change text (changetype: modify ...).
  bool modify(const std::string& ldif) { return tool("ldapmodify", ldif); }

  std::string uri() const { return "ldap://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The server's Unix socket in the folder (the peer's credentials make a
  // SASL EXTERNAL bind).
  std::string ldapiUri() const {
    std::string path;
    for (char c : folder_.path + "/ldapi")
      path += c == '/' ? std::string("%2F") : std::string(1, c);
    return "ldapi://" + path;
  }
  int port() const { return port_; }
  const std::string& failure() const { return failure_; }

 private:
  bool launch() {
    // With "-d 0" it stays in the foreground and writes next to nothing: the
    // pipes stay open (a closed one would end it) and are not read.
    pid_ = servertest::Spawn({"/usr/sbin/slapd", "-f", folder_.path + "/slapd.conf", "-h",
                              uri() + " " + ldapiUri(), "-d", "0"},
                             out_, err_);
    // Ready once its own socket in the test's folder answers: slapd opens
    // every listener before it serves any, and ends when one cannot be
    // opened, so the port is then its own too. (The port alone could be
    // another test's server that took it between FreePort and the start.)
    for (int i = 0; i < 300 && pid_ > 0; i++) {
      if (AcceptsLocal(folder_.path + "/ldapi") && waitpid(pid_, nullptr, WNOHANG) == 0)
        return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      usleep(10 * 1000);
    }
    return false;
  }
  bool tool(const char* name, const std::string& ldif) {
    const std::string file = folder_.path + "/change.ldif";
    std::ofstream(file) << ldif;
    std::string err;
    // Through the server's own socket, never a port another test may hold.
    const int rc = Run({std::string("/usr/bin/") + name, "-x", "-H", ldapiUri(), "-D", kRootDn,
                        "-w", kRootPassword, "-f", file},
                       &err);
    if (rc != 0) return fail(std::string(name) + " failed: " + err);
    return true;
  }
  std::string log() const { return "(port " + std::to_string(port_) + ")"; }
  // The pipes of a server that has ended.
  void closePipes() {
    if (pid_ > 0) return;
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
    out_ = err_ = -1;
  }
  bool fail(const std::string& why) {
    failure_ = why;
    return false;
  }

  servertest::TempFolder folder_;
  std::string tls_;
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int port_ = 0;
  std::string failure_;
};

}  // namespace dirtest
