// demo.cpp: the system's main job, as far as it exists.
#include <cstdio>
int main() {
  std::puts("veldr: the runtime core is being built; no ODBC client can connect yet.");
  return 0;
}
