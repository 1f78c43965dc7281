// tool_run.h: runs the database tool (VELDR_DB_PROGRAM) with a command line
// and keeps its exit code and everything it wrote, for the tool's tests.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace engtest {

struct Outcome {
  int exitCode = -1;
  std::string output;  // stdout and stderr
};

inline Outcome Tool(const std::string& args) {
  Outcome r;
  FILE* p = popen((std::string(VELDR_DB_PROGRAM) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace engtest
