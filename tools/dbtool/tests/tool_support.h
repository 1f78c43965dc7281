// tool_support.h: what the database tool's tests share: running veldr-db
// as a child, and reading and setting field values through the record
// runtime.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/rec_key.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/tests/db_fixture.h"
#include "types/dec.h"

extern char** environ;

namespace tooltest {

using namespace rt;

// Runs veldr-db with the arguments, its standard input read from the file
// `input` (never the terminal), its output thrown away; its exit status (-1
// when it could not run or did not exit).
inline int Tool(std::vector<std::string> args, const std::string& input = "/dev/null") {
  args.insert(args.begin(), VELDR_DB_PROGRAM);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A field's value as text, as a 4-byte word, as a whole Decimal.
inline std::string Text(Rec* rec, RecBuf* b, u32 field) {
  u8 work[DB_VALUE_WORK];
  return static_cast<const char*>(
      DB_RecFieldValueAs(rec, b, DB_RecField(rec, field), TYP_TEXT, work));
}
inline i32 Word(Rec* rec, RecBuf* b, u32 field) {
  i32 v;
  std::memcpy(&v, DB_RecFieldValue(rec, b, DB_RecField(rec, field)), sizeof v);
  return v;
}
inline i32 Dec(Rec* rec, RecBuf* b, u32 field) {
  Decimal d;
  std::memcpy(&d, DB_RecFieldValue(rec, b, DB_RecField(rec, field)), sizeof d);
  return DEC_ToInt(&d);
}

}  // namespace tooltest

// Runs work in a region; fails the test with the text of what it raised.
#define ASSERT_RUNS(work)                                            \
  do {                                                               \
    const dbtest::Raised r_ = dbtest::raise([&] { work; });          \
    ASSERT_EQ(r_.code, 0u) << std::hex << r_.code << " " << r_.text; \
  } while (0)
