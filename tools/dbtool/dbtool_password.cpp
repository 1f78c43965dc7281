// dbtool_password.cpp: reading add-user's password from a file, from standard
// input or from the terminal without echo (see dbtool_password.h).
#include "dbtool/dbtool_password.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dbtool {

namespace {

// The terminal's settings while its echo is off, for the signal handler.
struct termios g_saved;
// Set only once g_saved has been filled, and before echo goes off: a signal in between merely
// writes back settings that are already in force.
volatile sig_atomic_t g_echoOff = 0;

void RestoreEchoAndDie(int signal) {
  if (g_echoOff) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  ::signal(signal, SIG_DFL);
  // The signal is blocked while its own handler runs, so the raised one arrives when the handler
  // returns and then ends the process by the default action.
  raise(signal);
}

// Echo off for one question, back on when it ends.
class NoEcho {
 public:
  // The handlers go in before echo goes off, so these signals cannot kill the process with a
  // silent terminal. When tcsetattr fails, active_ is still set, because the destructor has to put
  // the old handlers back.
  explicit NoEcho(bool& ok) {
    ok = tcgetattr(STDIN_FILENO, &g_saved) == 0;
    if (!ok) return;
    for (size_t i = 0; i < kSignalCount; i++) {
      struct sigaction a {};
      a.sa_handler = RestoreEchoAndDie;
      sigemptyset(&a.sa_mask);
      sigaction(kSignals[i], &a, &old_[i]);
    }
    struct termios quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still shows the Enter key's line end, so the next output starts on a new line.
    quiet.c_lflag |= ECHONL;
    g_echoOff = 1;
    ok = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    active_ = true;
  }
  ~NoEcho() {
    if (!active_) return;
    // Restored while the handlers are still installed, the reverse of the constructor's order.
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_echoOff = 0;
    for (size_t i = 0; i < kSignalCount; i++) sigaction(kSignals[i], &old_[i], nullptr);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  static constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
  struct sigaction old_[kSignalCount] {};
  bool active_ = false;
};

}  // namespace

std::string ReadPasswordLine(int fd, std::string& password) {
  password.clear();
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("the password cannot be read: ") + std::strerror(errno);
    if (n == 0 || c == '\n') break;
    any = true;
    // Tested before the byte is added: 256 bytes pass and the 257th is refused. A '\r' before the
    // line end counts too.
    if (password.size() >= kPasswordLineMax)
      return "the password line is longer than " + std::to_string(kPasswordLineMax) + " bytes";
    password += c;
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (!any) return "no password was given";
  return "";
}

std::string ReadPasswordFile(const std::string& path, std::string& password) {
  password.clear();
  int fd;
  do fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return "the password file " + path + " cannot be read: " + std::strerror(errno);
  struct stat st {};
  std::string problem;
  // Opening a folder read-only succeeds, so it has to be recognised here.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))
    problem = "the password file " + path + " is not a file";
  else
    problem = ReadPasswordLine(fd, password);
  close(fd);
  return problem;
}

std::string AskPassword(const std::string& user, std::string& password) {
  password.clear();
  if (!isatty(STDIN_FILENO))
    return "add-user needs --password-file F or --password-stdin when standard input is not a "
           "terminal";
  std::string again;
  std::string problem;
  // The guard lives for one round, so echo is back on before the second prompt. A problem in the
  // first round skips the second.
  for (int round = 0; round < 2 && problem.empty(); round++) {
    std::fprintf(stderr,
                 round == 0 ? "Password for user %s: " : "The password again: ", user.c_str());
    std::fflush(stderr);
    bool ok = false;
    NoEcho quiet(ok);
    if (!ok) return "the terminal's echo cannot be turned off";
    problem = ReadPasswordLine(STDIN_FILENO, round == 0 ? password : again);
  }
  if (problem.empty() && again != password) problem = "the two passwords differ";
  std::fill(again.begin(), again.end(), '\0');
  // On a failed or differing answer the caller gets an empty password, not the first answer.
  if (!problem.empty()) password.clear();
  return problem;
}

}  // namespace dbtool
