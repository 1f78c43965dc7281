// child_process.h: helper processes for cross-process tests. A test program
// runs itself again (exec, not a fork: a fork would inherit mappings, locks
// and descriptors) with a role in the environment; before GoogleTest starts,
// the copy finds the role, runs that role's function and exits with its
// result. Every wait for a child is bounded, and a child still running when
// its handle goes is killed.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace rttest {

using ChildFn = int (*)(const std::vector<std::string>& args);

constexpr const char* kChildRole = "VELDR_TEST_CHILD";
constexpr const char* kChildArgs = "VELDR_TEST_CHILD_ARGS";

// Runs the role named in the environment and exits; returns 0 otherwise.
// Arguments travel as one text, separated by '\x1f'.
inline int ChildMain(const std::map<std::string, ChildFn>& roles) {
  const char* role = std::getenv(kChildRole);
  if (!role) return 0;
  std::vector<std::string> args;
  if (const char* a = std::getenv(kChildArgs)) {
    std::string all = a;
    size_t from = 0;
    while (from <= all.size()) {
      size_t to = all.find('\x1f', from);
      if (to == std::string::npos) to = all.size();
      args.push_back(all.substr(from, to - from));
      from = to + 1;
    }
  }
  auto it = roles.find(role);
  std::_Exit(it == roles.end() ? 99 : it->second(args));
}

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill(); }

  // Starts this program in `role`; the child's standard input is `stdinFd`
  // when not -1. False when it could not be started.
  bool start(const std::string& role, const std::vector<std::string>& args = {}, int stdinFd = -1) {
    std::string joined;
    for (size_t i = 0; i < args.size(); i++) joined += (i ? "\x1f" : "") + args[i];
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
      if (std::strncmp(*e, "VELDR_TEST_CHILD", 16) != 0) env.push_back(*e);
    env.push_back(std::string(kChildRole) + "=" + role);
    env.push_back(std::string(kChildArgs) + "=" + joined);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
    int rc = posix_spawn(&pid_, "/proc/self/exe", &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }

  // Starts another program (its path and arguments) with this environment.
  bool startProgram(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    std::vector<char*> ptrs;
    for (auto& a : args) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    if (posix_spawn(&pid_, args[0].c_str(), nullptr, nullptr, ptrs.data(), environ) != 0) pid_ = -1;
    return pid_ > 0;
  }

  pid_t pid() const { return pid_; }

  // The exit status, or -1 when it did not end within timeoutMs (it is then
  // killed) or was ended by a signal.
  int wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() >= until) {
        kill();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Kills it (SIGKILL) and reaps it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A name no other test (or earlier run) uses.
inline std::string UniqueName(const char* stem) {
  static int n = 0;
  return std::string(stem) + std::to_string(getpid()) + "_" + std::to_string(++n);
}

// Waits up to timeoutMs for a condition.
template <class F>
bool WaitFor(F&& ready, int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace rttest
