// loaded_library_test.cpp: a process that has the driver library loaded
// keeps running on its version while another one is made current, and loads
// the new one when it starts again. The two versions are small stand-in
// libraries that say which version they are.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vermgr/versions.h"
#include "support/vm_fixture.h"

namespace vermgr {
namespace {

namespace fs = std::filesystem;

// A child process that loads driver/veldr.so and, for every byte it reads
// from its pipe, answers with what the library says ("1 fixture version 1").
class Host {
 public:
  explicit Host(const fs::path& library) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      void* lib = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!lib) ::_exit(3);
      auto version = reinterpret_cast<int (*)()>(::dlsym(lib, "fixture_version"));
      auto text = reinterpret_cast<const char* (*)()>(::dlsym(lib, "fixture_text"));
      if (!version || !text) ::_exit(4);
      char c;
      while (::read(to[0], &c, 1) == 1) {
        std::string answer = std::to_string(version()) + " " + text() + "\n";
        if (::write(from[1], answer.data(), answer.size()) < 0) ::_exit(5);
      }
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  ~Host() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // What the library says now; "" when the process is gone (how it ended
  // is in *ended).
  std::string Ask(std::string* ended) {
    std::string answer;
    char c = '?';
    if (pid_ <= 0 || ::write(to_, &c, 1) != 1) return answer;
    while (::read(from_, &c, 1) == 1 && c != '\n') answer += c;
    if (answer.empty()) {
      int status = 0;
      ::close(to_);
      to_ = -1;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      *ended = WIFSIGNALED(status) ? std::string("signal ") + strsignal(WTERMSIG(status))
                                   : "exit " + std::to_string(WEXITSTATUS(status));
    }
    return answer;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

TEST(LoadedLibrary, RunningHostKeepsItsVersionUntilRestarted) {
  vmtest::Layout dir;
  for (auto [name, lib] : {std::pair{"v1", FIXTURE_V1}, std::pair{"v2", FIXTURE_V2}}) {
    fs::create_directories(dir.root() / name);
    fs::copy_file(lib, dir.root() / name / "veldr.so");
  }
  dir.WriteIni("[Settings]\nODBCDriverPath=" + dir.driver().string() +
               "\nFileCount=1\nFile1=veldr.so\n[v1]\nPath=" + (dir.root() / "v1").string() +
               "\nIsDefault=Yes\n[v2]\nPath=" + (dir.root() / "v2").string() + "\n");
  VersionManager vm;
  ASSERT_TRUE(vm.Load(dir.program()).ok);
  ASSERT_TRUE(vm.ApplyDefault().ok);

  std::string ended;
  Host old_host(dir.driver() / "veldr.so");
  ASSERT_EQ(old_host.Ask(&ended), "1 fixture version 1") << ended;
  Outcome o = vm.SetCurrent("v2");
  ASSERT_TRUE(o.ok) << o.message;
  // The running host still reads its own pages of version 1.
  EXPECT_EQ(old_host.Ask(&ended), "1 fixture version 1") << ended;
  Host restarted(dir.driver() / "veldr.so");
  EXPECT_EQ(restarted.Ask(&ended), "2 fixture version 2") << ended;
  EXPECT_EQ(old_host.Ask(&ended), "1 fixture version 1") << ended;
}

}  // namespace
}  // namespace vermgr
