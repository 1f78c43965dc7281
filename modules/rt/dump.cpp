// dump.cpp: the stack dump's header and its length gate.
#include "rt/dump.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "rt/byteorder.h"

namespace rt {

namespace {

// Each thread has its own top, so an install on one thread does not enable dumps on another. 0
// never lies above a header's address, so DUMP_Write returns before it opens a file.
thread_local uptr g_stackTop = 0;
std::string g_file;

void Field(u8* at, u32 width, const char* text) {
  std::memset(at, ' ', width);
  const size_t n = std::min<size_t>(std::strlen(text), width);
  std::memcpy(at, text, n);
}

std::string DefaultFile() {
  char buf[4096] = {};
  // readlink writes no terminating 0, so the string is built from the count it returns.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "program";
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // Only a dot behind the last slash starts an extension: /opt/tool.bin gives /opt/tool.dmp, while
  // /opt/v1.2/tool keeps its directory name.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
  return path + ".dmp";
}

}  // namespace

void DUMP_Install() { g_stackTop = reinterpret_cast<uptr>(__builtin_frame_address(0)); }

uptr DUMP_SetStackTop(uptr top) {
  uptr was = g_stackTop;
  g_stackTop = top;
  return was;
}

std::string DUMP_SetFile(const std::string& path) {
  std::string was = g_file;
  g_file = path;
  return was;
}

void DUMP_FormatHeader(u8 (&h)[DUMP_HEADER_SIZE], u64 address, u64 length) {
  std::memset(h, 0, sizeof h);
  Field(h + DUMP_OFF_PRODUCT, 18, "");
  h[18] = '\r';
  h[19] = '\n';
  Field(h + DUMP_OFF_BUILD, 18, DUMP_BUILD);
  h[38] = '\r';
  h[39] = '\n';
  // The system: its name and release, CR LF, its version; 0-terminated, the
  // rest blank.
  struct utsname u {};
  uname(&u);
  std::string system = std::string(u.sysname) + " (" + u.release + ") \r\n" + u.version;
  // At most 58 characters fit: the text starts at 40, so its 0 lands at 98 at the latest, just
  // before the 0x1A at 99.
  if (system.size() > 58) system.resize(58);
  std::memset(h + DUMP_OFF_SYSTEM, ' ', 59);
  std::memcpy(h + DUMP_OFF_SYSTEM, system.data(), system.size());
  h[DUMP_OFF_SYSTEM + system.size()] = 0;
  h[DUMP_OFF_EOF] = 0x1A;
  RT_StoreLE64(h + DUMP_OFF_ADDRESS, address);
  RT_StoreLE64(h + DUMP_OFF_LENGTH, length);
  RT_StoreLE32(h + DUMP_OFF_MARKER, DUMP_MARKER);
}

u32 DUMP_Write(u32) {
  u8 header[DUMP_HEADER_SIZE];
  const uptr at = reinterpret_cast<uptr>(&header);
  const uptr top = g_stackTop;
  // The stack grows downwards, so the recorded top must lie above this frame's header; testing
  // that first keeps the unsigned subtraction from wrapping.
  if (top <= at || top - at >= DUMP_MAX_STACK) return 0;  // not installed, or out of range
  DUMP_FormatHeader(header, at, top - at);
  const std::string path = g_file.empty() ? DefaultFile() : g_file;
  // An earlier dump is overwritten; when the last path component is a symbolic link, open fails
  // and nothing is written.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return 0;
  // Errors while writing are ignored: the dump is only a note.
  ssize_t n;
  while ((n = write(fd, header, sizeof header)) < 0 && errno == EINTR) {
  }
  (void)n;
  close(fd);
  return 0;
}

u32 DUMP_Replay(u32) { return 0; }

}  // namespace rt
