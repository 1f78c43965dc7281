// server_process.h: veldr-server as a child process of a test, started from
// the output folder on a free port with a database in a folder of the test's
// own, and stopped again however the test ends. It serves TLS with a
// certificate made for the test into that folder (veldr-db make-certificate),
// which the clients of the test's process then trust (NC_Settings); a test
// of the plain framing asks for a plain server instead.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nc/nc_server.h"
#include "rt/rt_base.h"

namespace servertest {

using rt::u16;

// Starts the program of args[0] with its stdout and stderr on pipes (the
// reading ends go to `out` and `err`); the pid, -1 when it failed.
inline pid_t Spawn(std::vector<std::string> args, int& out, int& err) {
  int o[2], e[2];
  if (pipe2(o, O_CLOEXEC) != 0) return -1;
  if (pipe2(e, O_CLOEXEC) != 0) {
    close(o[0]);
    close(o[1]);
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that dies
    dup2(o[1], 1);
    dup2(e[1], 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(o[1]);
  close(e[1]);
  out = o[0];
  err = e[0];
  return pid;
}

// Runs a program of args[0] to its end; its exit status, and what it wrote
// on stderr in `err`.
inline int RunToEnd(std::vector<std::string> args, std::string& err) {
  int out = -1, errFd = -1;
  const pid_t pid = Spawn(std::move(args), out, errFd);
  if (pid < 0) return -1;
  char buf[512];
  ssize_t n;
  while ((n = read(errFd, buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  close(out);
  close(errFd);
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

// A certificate and key for a test server in `folder` (made once, by the
// tool of the output folder); "" or what went wrong.
inline std::string MakeTestCertificate(const std::string& folder, std::string& cert,
                                       std::string& key) {
  cert = folder + "/server.crt";
  key = folder + "/server.key";
  if (access(cert.c_str(), R_OK) == 0 && access(key.c_str(), R_OK) == 0) return "";
  std::string err;
  const int status = RunToEnd({VELDR_OUT_DIR "/veldr-db", "make-certificate", cert, key}, err);
  return status == 0 ? "" : "veldr-db make-certificate: " + err;
}

// How a test server is reached.
enum class Security { Tls, Plain };

// Starts veldr-server and stops it again whatever way the test ends.
class ServerProcess {
 public:
  // Starts it on `database` (a name inside the folder) with the options;
  // false when it did not say where it listens. Over TLS the clients of
  // this process trust its certificate from then on; plain, they ask for a
  // plain connection.
  bool start(const std::string& folder, const std::string& database,
             std::vector<std::string> options, Security security = Security::Tls) {
    std::vector<std::string> args = {VELDR_OUT_DIR "/veldr-server", folder + "/" + database,
                                     "--port", "0"};
    rt::NcSettings& client = rt::NC_Settings();
    client.tlsFingerprint.clear();
    client.tlsPlain = security == Security::Plain;
    if (security == Security::Tls) {
      std::string key;
      failure_ = MakeTestCertificate(folder, cert_, key);
      if (!failure_.empty()) return false;
      args.insert(args.end(), {"--cert", cert_, "--key", key});
      client.tlsCaFile = cert_;
    } else {
      args.push_back("--plain");
      cert_.clear();
      client.tlsCaFile.clear();
    }
    args.insert(args.end(), options.begin(), options.end());
    pid_ = Spawn(args, out_, err_);
    if (pid_ < 0) return false;
    const std::string line = readLine(out_, 20000);
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) {
      failure_ = line + readAll(err_);
      return false;
    }
    port_ = static_cast<u16>(std::stoi(line.substr(prefix.size())));
    return true;
  }
  // Stops it with SIGTERM; its exit status (as waitpid gives it).
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = waitFor(10000);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    return status;
  }
  ~ServerProcess() {
    stop();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  u16 port() const { return port_; }
  const std::string& failure() const { return failure_; }
  // The certificate the server shows (empty for a plain server).
  const std::string& certificate() const { return cert_; }

 private:
  int waitFor(int ms) {
    int status = -1;
    for (int waited = 0; pid_ > 0 && waited < ms; waited += 10) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(10 * 1000);
    }
    return status;
  }
  static std::string readLine(int fd, int ms) {
    std::string line;
    char ch;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, ms) > 0 && read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
  }
  static std::string readAll(int fd) {
    std::string text;
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    ssize_t n;
    while (poll(&p, 1, 2000) > 0 && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
    return text;
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  u16 port_ = 0;
  std::string failure_;
  std::string cert_;
};

// A folder of the test's own, removed at its end.
struct TempFolder {
  std::string path;
  TempFolder() {
    char name[] = "/tmp/veldr_server_XXXXXX";
    if (mkdtemp(name)) path = name;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace servertest
