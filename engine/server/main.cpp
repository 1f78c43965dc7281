// main.cpp: veldr-server DATABASE-FILE [--create] [--listen ADDRESS]
// [--port N] [--park-timeout MS] [--no-page-check]. See server.h and
// docs/server.md.
#include <cstdio>
#include <string>

#include "engine/server/server.h"

int main(int argc, char** argv) {
  server::ServerOptions options;
  std::string error;
  if (!server::ParseArguments(argc, argv, options, error)) {
    std::fprintf(stderr,
                 "veldr-server: %s\n"
                 "usage: veldr-server DATABASE-FILE [--create] [--listen ADDRESS] [--port N]"
                 " [--park-timeout MS] [--no-page-check]\n",
                 error.c_str());
    return 2;
  }
  return server::RunServer(options);
}
