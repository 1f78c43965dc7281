// store_checked.cpp: the user's memory of database files known to be whole
// (store_checked.h).
//
// The file's form, all text:
//   veldr checked files 1 BOOT-ID
//   DEVICE INODE SIZE MTIME-NS CTIME-NS     (one line per file, oldest first)
// It is replaced whole (a new file beside it, renamed over it), so a reader
// sees the old or the new memory, never half of one; two processes writing
// at once lose one's entry, which costs only a full check.
//
// The process keeps the entries it last read (every connect opens a file and
// asks), with the memory's own stamp as the lookup saw it: while a stat of
// the memory shows that same stamp, its entries are not read and parsed
// again. They are kept only when the clock had passed the memory's change
// time before the stat, so that any later change of it (a new file renamed
// over it, or a write in place, whatever times are set back) shows another
// stamp.
#include "engine/store_checked.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace engine {

namespace {

constexpr const char* kFileName = "checked-files";
constexpr std::string_view kHeader = "veldr checked files 1 ";
constexpr std::size_t kMaxBytes = 256 * 1024;  // a larger memory is not read
constexpr std::size_t kMaxEntries = 512;       // the oldest go first

std::int64_t Ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// This boot's id; "" when the system does not say (then nothing is believed).
std::string ReadBootId() {
  int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  std::string id(buf, static_cast<std::size_t>(n));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  for (char c : id)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  return id;
}

// A process lives in one boot: the id is read once, into fixed storage
// (an engine may end in an exit handler, after the statics with destructors).
struct BootText {
  char text[64];
};
BootText ReadBootText() {
  BootText b{};
  const std::string id = ReadBootId();
  if (id.size() < sizeof b.text) std::memcpy(b.text, id.data(), id.size());
  return b;
}
std::string BootId() {
  static const BootText id = ReadBootText();
  return id.text;
}

// A folder or file is the user's own and closed to others.
bool Private(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

// The folder exists (made 0700 when it is missing, its parent too), is no
// link, and is private.
bool UsableFolder(const std::string& folder, bool make) {
  if (folder.empty() || folder[0] != '/') return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (!make || errno != ENOENT) return false;
    const std::size_t slash = folder.find_last_of('/');
    if (slash > 0) (void)::mkdir(folder.substr(0, slash).c_str(), 0700);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (::lstat(folder.c_str(), &st) != 0) return false;
  }
  return S_ISDIR(st.st_mode) && Private(st);
}

bool ParseU64(std::string_view& line, std::uint64_t& v) {
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  if (ec != std::errc() || end == line.data()) return false;
  line.remove_prefix(static_cast<std::size_t>(end - line.data()));
  if (!line.empty()) {
    if (line[0] != ' ') return false;
    line.remove_prefix(1);
  }
  return true;
}

// One entry line; false when it is malformed.
bool ParseEntry(std::string_view line, FileStamp& s) {
  std::uint64_t m = 0, c = 0;
  if (!ParseU64(line, s.device) || !ParseU64(line, s.inode) || !ParseU64(line, s.size) ||
      !ParseU64(line, m) || !ParseU64(line, c) || !line.empty())
    return false;
  if (m > INT64_MAX || c > INT64_MAX) return false;
  s.mtimeNs = static_cast<std::int64_t>(m);
  s.ctimeNs = static_cast<std::int64_t>(c);
  return true;
}

// The memory's entries; empty when it is missing, not private, of another
// boot or malformed anywhere. `read`, when given, is the stamp of the file
// read (left as it was when none was).
std::vector<FileStamp> Load(const std::string& folder, const std::string& boot,
                            FileStamp* read = nullptr) {
  std::vector<FileStamp> entries;
  if (boot.empty() || !UsableFolder(folder, false)) return entries;
  const std::string path = folder + "/" + kFileName;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return entries;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && Private(st) &&
      static_cast<std::uint64_t>(st.st_size) <= kMaxBytes) {
    if (read) *read = StampOf(st);
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  std::string_view rest(text);
  const std::size_t eol = rest.find('\n');
  if (eol == std::string_view::npos || rest.substr(0, eol) != std::string(kHeader) + boot)
    return entries;
  rest.remove_prefix(eol + 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos || entries.size() >= kMaxEntries) return {};
    FileStamp s;
    if (!ParseEntry(rest.substr(0, end), s)) return {};
    entries.push_back(s);
    rest.remove_prefix(end + 1);
  }
  return entries;
}

bool Store(const std::string& folder, const std::string& boot,
           const std::vector<FileStamp>& entries) {
  std::string text = std::string(kHeader) + boot + "\n";
  for (const FileStamp& s : entries)
    text += std::to_string(s.device) + " " + std::to_string(s.inode) + " " +
            std::to_string(s.size) + " " + std::to_string(s.mtimeNs) + " " +
            std::to_string(s.ctimeNs) + "\n";
  std::string temp = folder + "/" + kFileName + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return false;
  std::size_t put = 0;
  while (put < text.size()) {
    const ssize_t n = ::write(fd, text.data() + put, text.size() - put);
    if (n <= 0) break;
    put += static_cast<std::size_t>(n);
  }
  const bool ok = put == text.size() && ::close(fd) == 0 &&
                  ::rename(temp.c_str(), (folder + "/" + kFileName).c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

FileStamp StampOf(const struct stat& info) {
  FileStamp s;
  s.device = info.st_dev;
  s.inode = info.st_ino;
  s.size = static_cast<std::uint64_t>(info.st_size);
  s.mtimeNs = Ns(info.st_mtim);
  s.ctimeNs = Ns(info.st_ctim);
  return s;
}

std::string CheckedFilesDefaultFolder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') return std::string(cache) + "/veldr";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache/veldr";
  return {};
}

namespace {

// The entries last read, and the memory file they were read from. Fixed
// storage, with nothing to destroy: usable by an engine that ends in an exit
// handler.
struct KeptMemory {
  std::mutex mu;
  bool valid = false;
  char path[4096];
  FileStamp file;
  std::array<FileStamp, kMaxEntries> entries;
  std::size_t count = 0;
};
KeptMemory g_kept;
static_assert(std::is_trivially_destructible_v<KeptMemory>);

}  // namespace

bool CheckedFilesHas(const std::string& folder, const FileStamp& stamp) {
  const std::string boot = BootId();
  if (boot.empty() || !UsableFolder(folder, false)) return false;
  const std::string path = folder + "/" + kFileName;
  if (path.size() >= sizeof g_kept.path) return false;
  struct timespec clock {};
  struct stat info {};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &clock) != 0 || ::lstat(path.c_str(), &info) != 0 ||
      !S_ISREG(info.st_mode) || !Private(info))
    return false;
  const FileStamp file = StampOf(info);
  std::lock_guard lock(g_kept.mu);
  if (!g_kept.valid || path != g_kept.path || !(g_kept.file == file)) {
    g_kept.valid = false;
    FileStamp read;
    const std::vector<FileStamp> entries = Load(folder, boot, &read);
    if (read == file && Ns(clock) > file.ctimeNs) {
      g_kept.valid = true;
      std::memcpy(g_kept.path, path.c_str(), path.size() + 1);
      g_kept.file = file;
      g_kept.count = std::min(entries.size(), g_kept.entries.size());
      std::copy_n(entries.begin(), g_kept.count, g_kept.entries.begin());
    }
    return std::find(entries.begin(), entries.end(), stamp) != entries.end();
  }
  const auto end = g_kept.entries.begin() + static_cast<std::ptrdiff_t>(g_kept.count);
  return std::find(g_kept.entries.begin(), end, stamp) != end;
}

bool CheckedFilesRemember(const std::string& folder, int fd, const FileStamp* expected,
                          int waitMs) {
  if (!UsableFolder(folder, true)) return false;
  const std::string boot = BootId();
  if (boot.empty()) return false;
  // The clock is read before the stamp: once it has passed the stamp's
  // change time, every later change of the file gets a later one.
  FileStamp now;
  for (int waited = 0;; ++waited) {
    struct timespec clock {};
    struct stat info {};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &clock) != 0 || ::fstat(fd, &info) != 0)
      return false;
    now = StampOf(info);
    if (expected && !(now == *expected)) return false;
    if (Ns(clock) > now.ctimeNs) break;
    if (waited >= waitMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<FileStamp> entries = Load(folder, boot);
  for (const FileStamp& s : entries)
    if (s == now) return true;  // held already
  std::erase_if(entries,
                [&](const FileStamp& s) { return s.device == now.device && s.inode == now.inode; });
  if (entries.size() >= kMaxEntries)
    entries.erase(entries.begin(), entries.begin() + (entries.size() - kMaxEntries + 1));
  entries.push_back(now);
  return Store(folder, boot, entries);
}

}  // namespace engine
