// two_makers.h: two forked processes making files at the same moment, for the
// tests of names made without a race.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace rttest {

// Forks two makers that start together. Maker k calls make(k, i, signature)
// for i below `files`; make writes the signature into a new file of `dir` and
// returns 0 (else the maker's exit code). Afterwards every file of `dir` must
// hold exactly one signature and no two files the same: a file handed to both
// makers would carry two signatures or be missing.
template <class Make>
void ExpectTwoMakersNeverShare(const std::string& dir, int files, Make make) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t kids[2];
  for (int k = 0; k < 2; k++) {
    kids[k] = fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      char c;
      if (read(go[0], &c, 1) != 1) _exit(2);
      for (int i = 0; i < files; i++) {
        std::string sig = std::to_string(k) + ":" + std::to_string(i) + ";";
        if (int rc = make(k, i, sig)) _exit(rc);
      }
      _exit(0);
    }
  }
  ASSERT_EQ(write(go[1], "gg", 2), 2);  // both start in the same millisecond
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  close(go[0]);
  close(go[1]);
  std::set<std::string> signatures;
  int found = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    found++;
    std::ifstream in(e.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::count(content.begin(), content.end(), ';'), 1) << e.path() << ": " << content;
    signatures.insert(content);
  }
  EXPECT_EQ(found, 2 * files);
  EXPECT_EQ(signatures.size(), static_cast<std::size_t>(2 * files));
}

}  // namespace rttest
