// ipc.cpp: shared segments over POSIX shared memory, the directory lock, lock
// groups on robust process-shared mutexes, process groups with futex events,
// process helpers from /proc and message pipes on sequenced-packet sockets.
// See ipc.h for the rules of each call.
#include "rt/ipc.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "rt/cp.h"
#include "rt/err.h"
#include "rt/osl_raw.h"

namespace rt {

namespace {

using Clock = std::chrono::steady_clock;

IpcReportHook g_report = nullptr;

// Hands the code back unchanged, so a caller can report and return in one expression; 0 stays
// silent. The text shows the low 16 bits: 0x80070005 would appear as 5.
ErrorCode Report(ErrorCode code, u32 line) {
  if (code && g_report) {
    char text[48];
    std::snprintf(text, sizeof text, "IPC Error %d ", static_cast<int>(code & 0xFFFF));
    g_report(text, "IPC_L", line);
  }
  return code;
}
// A macro, so that __LINE__ is the line of the call that gives up. For an error that comes up from
// a helper such as CreateLocked this is the line in the outer call.
#define IPC_FAIL(code) Report((code), __LINE__)

ErrorCode Errno(int err) { return OSL_MapErrno(err); }

// Uses the steady clock, so setting the system time does not stretch or cut a wait.
u32 ElapsedMs(Clock::time_point since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  return ms < 0 ? 0 : static_cast<u32>(ms);
}

// Upper case of an ANSI (1252) byte.
u8 UpperAnsi(u8 c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  // The accented letters lie 0x20 above their capitals: 0xE9 becomes 0xC9. 0xF7 is the division
  // sign in the middle of that range and has no capital.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0x9A || c == 0x9C || c == 0x9E) return c - 0x10;
  if (c == 0xFF) return 0x9F;
  return c;
}

}  // namespace

// Returns the previous hook so that a caller can put it back later; null turns reporting off.
IpcReportHook IPC_SetReportHook(IpcReportHook hook) {
  IpcReportHook was = g_report;
  g_report = hook;
  return was;
}

// Builds the ruled name from prefix plus name. The length limit applies to the name without its
// prefix, and *out is written on success alone. Prefix "PIPE_" with name "a/b" gives "PIPE_A_B";
// since case and separators are folded, "A:b" gives the same result.
bool IPC_SegmentName(std::string* out, const char* prefix, const char* name) {
  if (!out || !prefix || !name || !name[0]) return false;
  const size_t n = std::strlen(name);
  if (n > IPC_NAME_MAX) return false;
  std::string oem = std::string(prefix) + name;
  std::string ansi(oem.size(), '\0');
  CP_OemToAnsiN(oem.data(), ansi.data(), static_cast<u32>(oem.size()));
  // The checks run on the converted bytes. Replacing the separators keeps the result a single path
  // component, which both the shared memory name and the socket path rely on.
  for (char& ch : ansi) {
    u8 c = static_cast<u8>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == ':' || c == '\\' || c == '/') c = '_';
    ch = static_cast<char>(UpperAnsi(c));
  }
  *out = ansi;
  return true;
}

// ---- the directory lock ----------------------------------------------------------------

namespace {

// Two layers: flock shuts out other processes, but it belongs to the open descriptor, which the
// threads here share, so the mutex has to shut those out. The mutex guards depth and fd as well.
// Once opened, fd stays open for later rounds.
struct GlobalLock {
  std::recursive_timed_mutex mu;  // threads of this process
  int depth = 0;
  int fd = -1;
};
GlobalLock g_global;

}  // namespace

// Takes the mutex first, then the file lock. Each success, nested ones included, needs its own
// IPC_UnlockGlobal. The start time is taken before the mutex wait, so time spent there also counts
// against the file lock's limit, though one flock attempt is made in any case.
ErrorCode IPC_LockGlobal() {
  const auto start = Clock::now();
  if (!g_global.mu.try_lock_for(std::chrono::milliseconds(IPC_GLOBAL_WAIT_MS)))
    return IPC_FAIL(IPC_ERR_TIMEOUT);
  // A nested call already has the file lock through the outer one; it just adds a level to the
  // mutex and to depth.
  if (g_global.depth++ > 0) return 0;
  if (g_global.fd < 0) {
    std::string dir;
    ErrorCode e = OSL_PrivateFolder(&dir);
    if (!e) {
      std::string path = dir + "/DUX_GLOBALSEM";
      g_global.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (g_global.fd < 0) e = Errno(errno);
    }
    if (e) {
      // Undoes both steps taken so far, so that the next call starts again at depth 0 and retries
      // the open.
      g_global.depth--;
      g_global.mu.unlock();
      return IPC_FAIL(e);
    }
  }
  // The system drops the lock of a holder that dies, so the wait ends either
  // way; polling keeps it bounded.
  while (flock(g_global.fd, LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK (held elsewhere) and EINTR are worth another try until the time is up; other
    // errors end the wait at once.
    if ((errno != EWOULDBLOCK && errno != EINTR) || ElapsedMs(start) >= IPC_GLOBAL_WAIT_MS) {
      ErrorCode e = errno == EWOULDBLOCK ? IPC_ERR_TIMEOUT : Errno(errno);
      g_global.depth--;
      g_global.mu.unlock();
      return IPC_FAIL(e);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

// The file lock goes before the mutex. In the other order a waiting thread could pass flock on the
// same descriptor while it is still locked, and then lose the lock to this LOCK_UN.
void IPC_UnlockGlobal() {
  if (g_global.depth <= 0) return;
  if (--g_global.depth == 0) flock(g_global.fd, LOCK_UN);
  g_global.mu.unlock();
}

namespace {

// Holds the directory lock for a scope. The user must test error before touching shared state; the
// destructor unlocks only what the constructor got.
struct GlobalGuard {
  ErrorCode error;
  GlobalGuard() : error(IPC_LockGlobal()) {}
  ~GlobalGuard() {
    if (!error) IPC_UnlockGlobal();
  }
};

// ---- segments ------------------------------------------------------------------------

constexpr u32 kSegmentMagic = 0x4D485356;  // "VSHM"
constexpr u32 kSegmentVersion = 1;

// The header in front of the user area.
struct SegmentHeader {
  u32 magic;
  u32 version;
  // OpenLocked compares this with the object's real length less the 64 header bytes, so a cut or
  // foreign object is refused.
  u64 size;  // of the user area
  u32 creatorPid;
  u32 reserved;
  u64 creatorStart;
  u8 pad[32];
};
// The header is part of the layout that processes share. At 64 bytes it also leaves the user area
// 64-byte aligned within the page-aligned mapping, which suits the mutexes and atomics placed
// there.
static_assert(sizeof(SegmentHeader) == 64);

// One mapping in this process, shared by all opens under the same name. It is listed in g_segments
// once it is fully set up.
struct Segment {
  std::string name;  // the caller's name, compared byte for byte
  std::string shmName;
  // Stays open as long as the mapping because it carries the shared flock by which other processes
  // see that the segment is held. Closing it, or dying, drops that lock.
  int fd = -1;
  u8* view = nullptr;
  u64 length = 0;
  // Counts the opens in this process; holders in other processes show through their flocks
  // instead.
  u32 refs = 0;
};

// This process's segments; touched only under the directory lock.
std::vector<Segment*> g_segments;

bool NameIsOurs(const Segment* s);

// This process's live segment of that name. One whose name has gone
// meanwhile (a stale group removed by another process) keeps its mapping but
// no longer answers to the name.
Segment* FindByName(const char* name) {
  // Clearing a name that has moved on lets a later create or open under it start afresh, while the
  // old record can still be found by pointer and released.
  for (Segment* s : g_segments)
    if (!s->name.empty() && s->name == name) {
      if (NameIsOurs(s)) return s;
      s->name.clear();
    }
  return nullptr;
}

// Matches the exact user address that create or open returned; a pointer further inside the
// segment is not found.
Segment* FindByPointer(const void* p) {
  for (Segment* s : g_segments)
    if (s->view + sizeof(SegmentHeader) == p) return s;
  return nullptr;
}

// The effective user id in the name keeps users apart: for user 1000 the name "abc" becomes
// "/veldr-1000-SHAREMEMABC".
ErrorCode ShmName(const char* name, std::string* out) {
  std::string ruled;
  if (!IPC_SegmentName(&ruled, "SHAREMEM", name)) return OSL_ERR_BAD_FILE_TYPE;
  *out = "/veldr-" + std::to_string(geteuid()) + "-" + ruled;
  return 0;
}

// An object of ours: owner this user, no rights for others.
bool OwnObject(int fd, struct stat* st) {
  // Mode 0600 passes, 0640 does not. The stat result is left in *st, and OpenLocked takes the
  // length from it.
  return fstat(fd, st) == 0 && st->st_uid == geteuid() && (st->st_mode & 077) == 0;
}

// True when no process holds the segment open (it was left by one that died).
// Called under the directory lock, with no lock of our own on fd.
bool Unheld(int fd) {
  // An exclusive lock is refused while any other descriptor has the shared one, including another
  // descriptor of this process. The lock is given back at once; the answer stays usable because
  // attaching also needs the directory lock.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  flock(fd, LOCK_UN);
  return true;
}

// On failure view stays null, which tells Forget that there is nothing to unmap.
ErrorCode MapSegment(Segment* s, u64 length) {
  void* v = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, 0);
  if (v == MAP_FAILED) return Errno(errno);
  s->view = static_cast<u8*>(v);
  s->length = length;
  return 0;
}

// Also takes half-built records, as view and fd are tested. It touches neither g_segments nor the
// shared memory name; the caller has to deal with those first.
void Forget(Segment* s) {
  if (s->view) munmap(s->view, s->length);
  if (s->fd >= 0) close(s->fd);
  delete s;
}

// Caller holds the directory lock. The steps are: make the object exclusively, size it, take the
// shared flock, map it, write the header, list it with one reference. A failure after the object
// is made removes its name again.
ErrorCode CreateLocked(void** out, const char* name, u64 size) {
  std::string shm;
  if (ErrorCode e = ShmName(name, &shm)) return e;
  // The bound of 2^40 bytes keeps the header addition and the cast to off_t below from
  // overflowing. Size 0 is allowed and gives an object with a header and an empty user area.
  if (size > (u64(1) << 40)) return OSL_ERR_OUT_OF_MEMORY;
  if (FindByName(name)) return OSL_ERR_ALREADY_EXISTS;
  int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // One that no process holds is a dead process's leftover: replaced.
    int old = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (old < 0) return Errno(errno);
    struct stat st;
    // Both must hold: an object of another owner or with wider rights is not replaced, even when
    // nobody holds it.
    const bool stale = OwnObject(old, &st) && Unheld(old);
    close(old);
    if (!stale) return OSL_ERR_ALREADY_EXISTS;
    shm_unlink(shm.c_str());
    fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) return Errno(errno);
  auto* s = new (std::nothrow) Segment;
  if (!s) {
    close(fd);
    shm_unlink(shm.c_str());
    return OSL_ERR_OUT_OF_MEMORY;
  }
  s->name = name;
  s->shmName = shm;
  s->fd = fd;
  const u64 length = sizeof(SegmentHeader) + size;
  ErrorCode e = 0;
  // The umask can take bits from the mode given at creation, so it is set again exactly. ftruncate
  // fills the object with zeros, on which the "count 0 until ready" and "pid 0 is free" rules
  // build. The shared flock must be in place before the directory lock is let go, or the next
  // process would take the segment for a leftover.
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(length)) != 0 ||
      flock(fd, LOCK_SH | LOCK_NB) != 0)
    e = Errno(errno);
  if (!e) e = MapSegment(s, length);
  if (e) {
    shm_unlink(shm.c_str());
    Forget(s);
    return e;
  }
  // Written while the directory lock is still held, so an opener, which needs that lock too, finds
  // the header complete.
  auto* h = reinterpret_cast<SegmentHeader*>(s->view);
  h->magic = kSegmentMagic;
  h->version = kSegmentVersion;
  h->size = size;
  h->creatorPid = IPC_ProcessId();
  IPC_OwnProcessTime(&h->creatorStart);
  s->refs = 1;
  g_segments.push_back(s);
  *out = s->view + sizeof(SegmentHeader);
  return 0;
}

// Caller holds the directory lock. A name already mapped here gains a reference and returns the
// same address; otherwise the object is checked for owner, holder, length and header before it is
// listed.
ErrorCode OpenLocked(void** out, const char* name) {
  std::string shm;
  if (ErrorCode e = ShmName(name, &shm)) return e;
  if (Segment* s = FindByName(name)) {
    s->refs++;
    *out = s->view + sizeof(SegmentHeader);
    return 0;
  }
  int fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT ? OSL_ERR_FILE_NOT_FOUND : Errno(errno);
  struct stat st;
  if (!OwnObject(fd, &st)) {
    close(fd);
    return OSL_ERR_ACCESS_DENIED;
  }
  // Has to come before our own shared lock: the test ends with LOCK_UN on this descriptor, which
  // would drop it. The leftover is reported as not found, so IPC_OpenOrCreateSegment goes on to
  // make a new one.
  if (Unheld(fd)) {
    // Left by a process that died: never attached.
    close(fd);
    shm_unlink(shm.c_str());
    return OSL_ERR_FILE_NOT_FOUND;
  }
  const u64 length = static_cast<u64>(st.st_size);
  if (length < sizeof(SegmentHeader) || flock(fd, LOCK_SH | LOCK_NB) != 0) {
    close(fd);
    return IPC_ERR_BAD_SEGMENT;
  }
  auto* s = new (std::nothrow) Segment;
  if (!s) {
    close(fd);
    return OSL_ERR_OUT_OF_MEMORY;
  }
  s->name = name;
  s->shmName = shm;
  s->fd = fd;
  if (ErrorCode e = MapSegment(s, length)) {
    Forget(s);
    return e;
  }
  const auto* h = reinterpret_cast<const SegmentHeader*>(s->view);
  // The sizes must agree exactly: an object of 1064 bytes has to state 1000.
  if (h->magic != kSegmentMagic || h->version != kSegmentVersion ||
      h->size != length - sizeof(SegmentHeader)) {
    Forget(s);
    return IPC_ERR_BAD_SEGMENT;
  }
  s->refs = 1;
  g_segments.push_back(s);
  *out = s->view + sizeof(SegmentHeader);
  return 0;
}

// Whether the segment's name still names this mapping (a stale group's name
// may have gone to a new object meanwhile).
bool NameIsOurs(const Segment* s) {
  // Compares inode and device of the object now under the name with those of our descriptor. Our
  // open descriptor keeps its inode from being reused, so equal numbers mean the same object.
  int fd = shm_open(s->shmName.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat named, mine;
  const bool same = fstat(fd, &named) == 0 && fstat(s->fd, &mine) == 0 &&
                    named.st_ino == mine.st_ino && named.st_dev == mine.st_dev;
  close(fd);
  return same;
}

// Gives up one reference, or with `all` every reference of this process. Returns 0 while
// references remain and IPC_LASTREF once the mapping is gone; that is a result rather than a
// failure, and the public calls turn it into 0.
ErrorCode ReleaseLocked(void* p, bool all) {
  Segment* s = FindByPointer(p);
  if (!s) return IPC_ERR_NOTMAPPED;
  s->refs = all ? 0 : s->refs - 1;
  if (s->refs > 0) return 0;
  for (auto it = g_segments.begin(); it != g_segments.end(); ++it)
    if (*it == s) {
      g_segments.erase(it);
      break;
    }
  // The last holder of all removes the name (an exclusive lock is granted
  // over our own shared one only when no other process holds one).
  if (flock(s->fd, LOCK_EX | LOCK_NB) == 0 && NameIsOurs(s)) shm_unlink(s->shmName.c_str());
  Forget(s);
  return IPC_LASTREF;
}

}  // namespace

ErrorCode IPC_CreateSegment(void** out, const char* name, u64 size) {
  if (!out || !name) return IPC_FAIL(OSL_ERR_BAD_FILE_TYPE);
  *out = nullptr;
  GlobalGuard g;
  // Returned without IPC_FAIL because IPC_LockGlobal has already reported it.
  if (g.error) return g.error;
  return IPC_FAIL(CreateLocked(out, name, size));
}

ErrorCode IPC_OpenSegment(void** out, const char* name) {
  if (!out || !name) return IPC_FAIL(OSL_ERR_BAD_FILE_TYPE);
  *out = nullptr;
  GlobalGuard g;
  if (g.error) return g.error;
  return IPC_FAIL(OpenLocked(out, name));
}

// Open and create run under one hold of the directory lock, so no other process using these calls
// can make the segment in between. When it exists, size is ignored and the segment keeps its own.
ErrorCode IPC_OpenOrCreateSegment(void** out, const char* name, u64 size, u32* attached) {
  if (!out || !name) return IPC_FAIL(OSL_ERR_BAD_FILE_TYPE);
  *out = nullptr;
  GlobalGuard g;
  if (g.error) return g.error;
  ErrorCode e = OpenLocked(out, name);
  // Set before the create step: 1 means an existing segment was attached, 0 covers both a newly
  // made one and a failure.
  if (attached) *attached = e == 0 ? 1 : 0;
  if (e == OSL_ERR_FILE_NOT_FOUND) e = CreateLocked(out, name, size);
  return IPC_FAIL(e);
}

ErrorCode IPC_ReleaseSegment(void* p) {
  GlobalGuard g;
  if (g.error) return g.error;
  ErrorCode e = ReleaseLocked(p, false);
  return e == IPC_LASTREF ? 0 : IPC_FAIL(e);
}

ErrorCode IPC_ReleaseSegmentAll(void* p) {
  GlobalGuard g;
  if (g.error) return g.error;
  ErrorCode e = ReleaseLocked(p, true);
  return e == IPC_LASTREF ? 0 : IPC_FAIL(e);
}

// Taken from the length mapped here, not from the shared header. An unknown pointer gives 0, as
// does a directory lock that could not be had.
u64 IPC_SegmentSize(const void* p) {
  GlobalGuard g;
  if (g.error) return 0;
  Segment* s = FindByPointer(p);
  return s ? s->length - sizeof(SegmentHeader) : 0;
}

u32 IPC_SegmentRefs(const void* p) {
  GlobalGuard g;
  if (g.error) return 0;
  Segment* s = FindByPointer(p);
  return s ? s->refs : 0;
}

// ---- lock groups ------------------------------------------------------------------------

namespace {

// Limits what a caller may ask for and also what IPC_OpenLockGroup accepts from shared memory.
constexpr u32 kMaxLocks = 4096;

// Lives in shared memory, so every process using a group must agree on this layout. IPC_Lock and
// IPC_Unlock change the figures while holding the record's own mutex.
struct LockRecord {
  pthread_mutex_t mutex;  // robust, process-shared
  IpcLockStats stats;
};

struct LockArea {
  std::atomic<u32> count;  // 0 until the records are ready
  u32 reserved;
  LockRecord locks[1];
};

// The offset leaves out the one declared element, so for n = 3 the size is the front fields plus
// exactly three records.
u64 LockAreaSize(u32 n) { return offsetof(LockArea, locks) + u64(n) * sizeof(LockRecord); }

}  // namespace

// The handle local to this process. Index checks use its own copy of count, which was checked
// against the mapped size, and not the shared word.
struct IpcLockGroup {
  LockArea* area = nullptr;
  u32 count = 0;
};

// Makes the segment, sets up each mutex and publishes the count last. A group that already has a
// live holder is refused by CreateLocked.
ErrorCode IPC_CreateLockGroup(IpcLockGroup** out, const char* name, u32 count) {
  if (!out || !name || count == 0 || count > kMaxLocks) return IPC_FAIL(OSL_ERR_BAD_FILE_TYPE);
  *out = nullptr;
  std::string segName = std::string("MUTEX_") + name + "0";
  GlobalGuard g;
  if (g.error) return g.error;
  void* p = nullptr;
  if (ErrorCode e = CreateLocked(&p, segName.c_str(), LockAreaSize(count))) return IPC_FAIL(e);
  auto* area = static_cast<LockArea*>(p);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  // Robust makes the system report a holder's death as EOWNERDEAD to the next locker, which
  // IPC_Lock handles; without it the lock would stay taken for good.
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  for (u32 i = 0; i < count; i++) pthread_mutex_init(&area->locks[i].mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  auto* group = new (std::nothrow) IpcLockGroup;
  if (!group) {
    ReleaseLocked(p, true);
    return IPC_FAIL(OSL_ERR_OUT_OF_MEMORY);
  }
  // The release store pairs with the acquire load in IPC_OpenLockGroup: whoever reads a nonzero
  // count also sees the initialised mutexes.
  area->count.store(count, std::memory_order_release);
  group->area = area;
  group->count = count;
  *out = group;
  return 0;
}

ErrorCode IPC_OpenLockGroup(IpcLockGroup** out, const char* name) {
  if (!out || !name) return IPC_FAIL(OSL_ERR_BAD_FILE_TYPE);
  *out = nullptr;
  std::string segName = std::string("MUTEX_") + name + "0";
  GlobalGuard g;
  if (g.error) return g.error;
  void* p = nullptr;
  if (ErrorCode e = OpenLocked(&p, segName.c_str())) return IPC_FAIL(e);
  auto* area = static_cast<LockArea*>(p);
  const u32 n = area->count.load(std::memory_order_acquire);
  const u64 size = FindByPointer(p)->length - sizeof(SegmentHeader);
  // The count comes from shared memory, so it is tested against the limit and against the size
  // really mapped before a record is indexed. A failed allocation ends in the same error.
  auto* group = (n == 0 || n > kMaxLocks || LockAreaSize(n) > size) ? nullptr
                                                                    : new (std::nothrow)
                                                                          IpcLockGroup;
  if (!group) {
    // Gives back just the reference taken above; this process may hold the segment through an
    // earlier open.
    ReleaseLocked(p, false);
    return IPC_FAIL(IPC_ERR_BAD_SEGMENT);
  }
  group->area = area;
  group->count = n;
  *out = group;
  return 0;
}

// Drops all references this process has to the group's segment, so the mapping ends here for other
// handles to the same group as well.
void IPC_CloseLockGroup(IpcLockGroup* group) {
  if (!group) return;
  IPC_ReleaseSegmentAll(group->area);
  delete group;
}

u32 IPC_LockCount(const IpcLockGroup* group) { return group ? group->count : 0; }

// Tries without waiting first, then waits up to timeoutMs. *waitMs is added to, not set, so a
// caller can sum waits over several locks; it is left alone when there was no wait or the lock was
// not obtained.
ErrorCode IPC_Lock(IpcLockGroup* group, u32 i, u32* waitMs, u32 timeoutMs) {
  if (!group || i >= group->count) return IPC_FAIL(OSL_ERR_BAD_FILE_TYPE);
  LockRecord& r = group->area->locks[i];
  u32 waited = 0;
  bool didWait = false;
  int rc = pthread_mutex_trylock(&r.mutex);
  if (rc == EBUSY) {
    didWait = true;
    const auto start = Clock::now();
    struct timespec until;
    // pthread_mutex_timedlock takes an absolute time on the realtime clock, whereas the wait is
    // measured on the steady one.
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += timeoutMs / 1000;
    until.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    // Nanoseconds must stay below one second. With 2500 ms and a current part of 700000000 ns the
    // sum is 1200000000, which becomes one more second and 200000000 ns.
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec++;
      until.tv_nsec -= 1000000000L;
    }
    rc = pthread_mutex_timedlock(&r.mutex, &until);
    waited = ElapsedMs(start);
  }
  // Either call above can return this, and the mutex is then already held. It must be marked
  // consistent before it is unlocked, otherwise it becomes unusable for everyone.
  if (rc == EOWNERDEAD) {
    // The holder died while holding it: only figures are guarded, so the
    // lock is taken over as it is.
    pthread_mutex_consistent(&r.mutex);
    rc = 0;
  }
  if (rc == ETIMEDOUT) return IPC_FAIL(IPC_ERR_TIMEOUT);
  if (rc != 0) return IPC_FAIL(Errno(rc));
  if (didWait) {
    // Counted after the mutex is held, which guards these sums. A wait shorter than a millisecond
    // still counts as one wait and adds 0 ms.
    r.stats.waits++;
    r.stats.totalWaitMs += waited;
    if (waitMs) *waitMs += waited;
  }
  r.stats.held = 1;
  r.stats.acquisitions++;
  return 0;
}

ErrorCode IPC_Unlock(IpcLockGroup* group, u32 i) {
  if (!group || i >= group->count) return IPC_FAIL(OSL_ERR_BAD_FILE_TYPE);
  LockRecord& r = group->area->locks[i];
  // Cleared while the mutex is still held; after the unlock the next holder may already have set
  // it to 1.
  r.stats.held = 0;
  int rc = pthread_mutex_unlock(&r.mutex);
  return rc ? IPC_FAIL(Errno(rc)) : 0;
}

// Copies without taking the lock, so it does not wait for a holder, and the figures may stem from
// different moments.
ErrorCode IPC_LockStatistics(const IpcLockGroup* group, u32 i, IpcLockStats* out) {
  if (!group || !out || i >= group->count) return OSL_ERR_BAD_FILE_TYPE;
  std::memcpy(out, &group->area->locks[i].stats, sizeof *out);
  return 0;
}

// ---- process groups ----------------------------------------------------------------------

namespace {

constexpr u32 kMaxSlots = 1024;

// One member's place in the shared area. The pid together with the process start time identifies
// the member even if the system gives the pid to a new process later.
struct GroupSlot {
  u32 pid;  // 0: free
  u32 tid;
  u64 start;
  std::atomic<u32> event;  // 1 set; a futex word
  u32 reserved;
};

struct GroupArea {
  std::atomic<u32> count;  // slots; 0 until ready
  // Slots taken at present. TakeSlot and FreeSlot keep it in step; a member that dies without
  // leaving stays counted.
  std::atomic<u32> active;
  GroupSlot slots[1];
};

u64 GroupAreaSize(u32 n) { return offsetof(GroupArea, slots) + u64(n) * sizeof(GroupSlot); }

// The operations are passed without the private flag because the waiter and the waker may be in
// different processes. For FUTEX_WAIT value is the expected word and timeout is relative; for
// FUTEX_WAKE value is the number of waiters to wake.
long Futex(std::atomic<u32>* word, int op, u32 value, const struct timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<u32*>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

struct IpcGroup {
  GroupArea* area = nullptr;
  u32 count = 0;
  u32 slot = 0;
  std::string segName;
};

namespace {

// Takes a free slot for the calling thread. Under the directory lock.
ErrorCode TakeSlot(IpcGroup* g) {
  // Takes the lowest free slot. The directory lock makes the test and the claim one step; clearing
  // the event keeps a signal meant for an earlier member from reaching the new one.
  for (u32 i = 0; i < g->count; i++) {
    GroupSlot& s = g->area->slots[i];
    if (s.pid != 0) continue;
    s.pid = IPC_ProcessId();
    s.tid = static_cast<u32>(gettid());
    IPC_OwnProcessTime(&s.start);
    s.event.store(0);
    g->area->active.fetch_add(1);
    g->slot = i;
    return 0;
  }
  return IPC_ERR_GROUP_FULL;
}

// Acts only when the slot bears this process's id, so a second call, or one from a forked child,
// does not lower the active count again.
void FreeSlot(IpcGroup* g) {
  GroupSlot& s = g->area->slots[g->slot];
  if (s.pid == IPC_ProcessId()) {
    s.pid = 0;
    s.tid = 0;
    s.start = 0;
    g->area->active.fetch_sub(1);
  }
}

}  // namespace

namespace {

// The group's segment, made (count > 0) or attached (count 0). Under the
// directory lock.
ErrorCode GroupSegment(IpcGroup* g, const char* name, u32 count) {
  g->segName = std::string("GROUP_") + name;
  void* p = nullptr;
  ErrorCode e = count ? CreateLocked(&p, g->segName.c_str(), GroupAreaSize(count))
                      : OpenLocked(&p, g->segName.c_str());
  if (!e) g->area = static_cast<GroupArea*>(p);
  return e;
}

}  // namespace

// The guard is declared after the handle, so on a failed return the directory lock is released
// before the handle is deleted.
ErrorCode IPC_CreateGroup(IpcGroup** out, u32* slot, const char* name, u32 count) {
  if (!out || !name || count == 0 || count > kMaxSlots) return IPC_FAIL(OSL_ERR_BAD_FILE_TYPE);
  *out = nullptr;
  std::unique_ptr<IpcGroup> g(new (std::nothrow) IpcGroup);
  if (!g) return IPC_FAIL(OSL_ERR_OUT_OF_MEMORY);
  GlobalGuard lock;
  if (lock.error) return lock.error;
  if (ErrorCode e = GroupSegment(g.get(), name, count)) return IPC_FAIL(e);
  g->count = count;
  g->area->count.store(count, std::memory_order_release);
  // Cannot fail here: the new area is all zeros and count is at least 1, so the creator gets slot
  // 0.
  TakeSlot(g.get());
  if (slot) *slot = g->slot;
  *out = g.release();
  return 0;
}

// Attaches, checks the count against the mapped size, looks for dead members and then takes a
// slot, all under one hold of the directory lock. On a later error the reference is given back and
// the handle freed.
ErrorCode IPC_JoinGroup(IpcGroup** out, u32* slot, const char* name) {
  if (!out || !name) return IPC_FAIL(OSL_ERR_BAD_FILE_TYPE);
  *out = nullptr;
  std::unique_ptr<IpcGroup> g(new (std::nothrow) IpcGroup);
  if (!g) return IPC_FAIL(OSL_ERR_OUT_OF_MEMORY);
  GlobalGuard lock;
  if (lock.error) return lock.error;
  if (ErrorCode e = GroupSegment(g.get(), name, 0)) return IPC_FAIL(e);
  void* p = g->area;
  g->count = g->area->count.load(std::memory_order_acquire);
  const u64 size = FindByPointer(p)->length - sizeof(SegmentHeader);
  ErrorCode e = 0;
  if (g->count == 0 || g->count > kMaxSlots || GroupAreaSize(g->count) > size)
    e = IPC_ERR_BAD_SEGMENT;
  // One dead member is enough to call the whole group stale; the loop stops at the first one.
  for (u32 i = 0; !e && i < g->count; i++) {
    const GroupSlot& s = g->area->slots[i];
    if (s.pid != 0 && IPC_IsProcessAlive(s.pid, s.start) != 0) {
      // A member is gone: the group is stale. Its name goes so that the
      // caller can make it anew; the members still running are left alone.
      std::string shm;
      if (ShmName(g->segName.c_str(), &shm) == 0) shm_unlink(shm.c_str());
      e = OSL_ERR_FILE_NOT_FOUND;
    }
  }
  if (!e) e = TakeSlot(g.get());
  if (e) {
    ReleaseLocked(p, false);
    return IPC_FAIL(e);
  }
  if (slot) *slot = g->slot;
  *out = g.release();
  return 0;
}

void IPC_LeaveGroup(IpcGroup* group) {
  if (!group) return;
  GlobalGuard lock;
  // The slot lies in the mapping, so it must be freed before the segment is released.
  FreeSlot(group);
  ReleaseLocked(group->area, true);
  delete group;
}

// Removes the name even while others are members: they keep their mapping, but nobody can join
// under that name until a new group is made.
void IPC_DestroyGroup(IpcGroup* group) {
  if (!group) return;
  GlobalGuard lock;
  FreeSlot(group);
  std::string shm;
  if (ShmName(group->segName.c_str(), &shm) == 0) shm_unlink(shm.c_str());
  ReleaseLocked(group->area, true);
  delete group;
}

u32 IPC_GroupMembers(const IpcGroup* group) { return group ? group->area->active.load() : 0; }
u32 IPC_GroupSlots(const IpcGroup* group) { return group ? group->count : 0; }

u32 IPC_GroupMember(const IpcGroup* group, u32 slot) {
  return group && slot < group->count ? group->area->slots[slot].pid : 0;
}

// The event resets itself: the wait that sees it takes it, and several signals before a wait count
// as one.
ErrorCode IPC_WaitGroupEvent(IpcGroup* group, u32 timeoutMs) {
  if (!group) return IPC_FAIL(OSL_ERR_BAD_FILE_TYPE);
  std::atomic<u32>& ev = group->area->slots[group->slot].event;
  const auto start = Clock::now();
  for (;;) {
    // Tested before the time, so an event already set is taken even with timeoutMs 0.
    if (ev.exchange(0) == 1) return 0;
    const u32 spent = ElapsedMs(start);
    if (spent >= timeoutMs) return IPC_ERR_TIMEOUT;
    const u32 left = timeoutMs - spent;
    struct timespec ts = {static_cast<time_t>(left / 1000),
                          static_cast<long>(left % 1000) * 1000000L};
    // The kernel sleeps only if the word is still 0, so a signal between the exchange and this
    // call is not lost. The result is not needed: after a wake, an interruption or a timeout the
    // loop tests the word and the time again. The wait covers just the rest, such as 700 ms when
    // 300 of 1000 are spent.
    Futex(&ev, FUTEX_WAIT, 0, &ts);
  }
}

ErrorCode IPC_SignalGroupMember(IpcGroup* group, u32 slot) {
  if (!group || slot >= group->count) return IPC_FAIL(OSL_ERR_BAD_FILE_TYPE);
  // The sender must itself still own its slot. A child that got the handle through a fork has
  // another pid and is refused.
  if (group->area->slots[group->slot].pid != IPC_ProcessId()) return IPC_FAIL(IPC_ERR_NOTMAPPED);
  std::atomic<u32>& ev = group->area->slots[slot].event;
  // Stored before the wake, so the woken thread finds 1. With nobody waiting the value stays and
  // ends that member's next wait at once.
  ev.store(1);
  Futex(&ev, FUTEX_WAKE, 1, nullptr);
  return 0;
}

// ---- processes and threads --------------------------------------------------------------

u32 IPC_ProcessId() { return static_cast<u32>(getpid()); }

// Reads the start time from /proc, in clock ticks since boot. It serves as a mark to compare, so
// that a reused pid can be told from the process that had it before.
ErrorCode IPC_ProcessTime(u32 pid, u64* out) {
  if (!out || pid == 0) return OSL_ERR_BAD_FILE_TYPE;
  *out = 0;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? OSL_ERR_FILE_NOT_FOUND : Errno(errno);
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return OSL_ERR_FILE_NOT_FOUND;
  buf[n] = 0;
  // The name (field 2) is in parentheses and may hold blanks: count from the
  // last ')'. Field 22 is the start time.
  char* p = std::strrchr(buf, ')');
  if (!p) return OSL_ERR_FILE_NOT_FOUND;
  // Starting behind the ')', the first blank leads to field 3. The loop's step runs after the
  // blank that makes the count 22, so p then stands on the first digit of that field.
  int field = 2;
  for (p++; *p && field < 22; p++)
    if (*p == ' ') field++;
  if (field != 22) return OSL_ERR_FILE_NOT_FOUND;
  *out = std::strtoull(p, nullptr, 10);
  return 0;
}

ErrorCode IPC_OwnProcessTime(u64* out) { return IPC_ProcessTime(IPC_ProcessId(), out); }

// A process that has ended but was not yet waited for still has its stat entry, so being readable
// is not enough; the state letter is looked at too.
ErrorCode IPC_IsProcessRunning(u32 pid) {
  if (pid == 0) return OSL_ERR_FILE_NOT_FOUND;
  u64 start = 0;
  if (IPC_ProcessTime(pid, &start) != 0) return OSL_ERR_FILE_NOT_FOUND;
  // A zombie has ended.
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OSL_ERR_FILE_NOT_FOUND;
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return OSL_ERR_FILE_NOT_FOUND;
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  // The state is the single letter after ") ". The tests run left to right and stop at a short
  // text before reading beyond its end.
  if (!p || p[1] != ' ' || p[2] == 'Z' || p[2] == 'X') return OSL_ERR_FILE_NOT_FOUND;
  return 0;
}

// A pid recorded with start 5000 that now shows start 9000 belongs to a different process, and the
// answer is "not found".
ErrorCode IPC_IsProcessAlive(u32 pid, u64 startTime) {
  if (IPC_IsProcessRunning(pid) != 0) return OSL_ERR_FILE_NOT_FOUND;
  u64 start = 0;
  if (IPC_ProcessTime(pid, &start) != 0 || start != startTime) return OSL_ERR_FILE_NOT_FOUND;
  return 0;
}

ErrorCode IPC_SignalProcess(u32 pid) { return OSL_SetStopSignal(pid); }

ErrorCode IPC_KillProcess(u32 pid, u64 startTime) {
  // kill with pid 0 would hit the caller's whole process group, so 0 is refused along with the
  // caller's own id.
  if (pid == 0 || pid == IPC_ProcessId()) return OSL_ERR_ACCESS_DENIED;
  if (IPC_IsProcessAlive(pid, startTime) != 0) return OSL_ERR_FILE_NOT_FOUND;
  if (kill(static_cast<pid_t>(pid), SIGKILL) != 0) return Errno(errno);
  return 0;
}

namespace {

// Carries the two values over to the new thread. It lives on the heap because IPC_StartThread may
// return before the thread has read it.
struct ThreadStart {
  void (*routine)(void*);
  void* arg;
};

void* ThreadMain(void* p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  // Freed before the routine runs, so nothing is left behind if the routine ends the thread
  // itself.
  delete static_cast<ThreadStart*>(p);
  start.routine(start.arg);
  return nullptr;
}

}  // namespace

// The thread is detached: nobody can join it, and its resources go when it ends. Stack size 0
// keeps the system's default.
ErrorCode IPC_StartThread(void (*routine)(void*), void* arg, u32 stackSize) {
  if (!routine) return OSL_ERR_BAD_FILE_TYPE;
  auto* start = new (std::nothrow) ThreadStart{routine, arg};
  if (!start) return OSL_ERR_OUT_OF_MEMORY;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A size below the system minimum would be refused, so small requests are raised to it.
  if (stackSize) pthread_attr_setstacksize(&attr, std::max<size_t>(stackSize, PTHREAD_STACK_MIN));
  pthread_t t;
  int rc = pthread_create(&t, &attr, ThreadMain, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // ThreadMain did not run, so the start block still belongs to this function.
    delete start;
    return Errno(rc);
  }
  return 0;
}

i32 IPC_PriorityLevel(u32 percent) {
  if (percent == 0) return -15;
  if (percent >= 100) return 15;
  // Steps of 20 percent give 1 to 5, then shifted to -2 to 2: 10 gives -2, 50 gives 0 and 99 gives
  // 2.
  i32 level = static_cast<i32>(percent / 20 + 1);
  if (level > 5) return 2;
  return level - 3;
}

ErrorCode IPC_SetThreadPriority(u32 percent) {
  // The level as a nice value of the calling thread: lower levels are nicer.
  const i32 level = IPC_PriorityLevel(percent);
  // Level 2 becomes nice -4 and level -2 becomes 4; the two extreme levels map to the ends of the
  // nice range. On Linux the value applies to the single thread whose id is given.
  const int nice = level <= -15 ? 19 : level >= 15 ? -20 : -level * 2;
  // Lowering the nice value may need a privilege. A refusal for that reason counts as success, and
  // the thread keeps its old priority.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) != 0 && errno != EACCES &&
      errno != EPERM)
    return Errno(errno);
  return 0;
}

// *size is the buffer's size on entry. On success it becomes the length without the terminator;
// when the buffer is too small it becomes the size needed with it. For "user" a size of 4 fails
// and sets 5, and a size of 5 succeeds and sets 4.
ErrorCode IPC_UserName(char* buffer, u32* size) {
  if (!buffer || !size || *size == 0) return OSL_ERR_BAD_FILE_TYPE;
  struct passwd pw;
  struct passwd* found = nullptr;
  char work[4096];
  if (getpwuid_r(geteuid(), &pw, work, sizeof work, &found) != 0 || !found)
    return OSL_ERR_FILE_NOT_FOUND;
  const size_t n = std::strlen(found->pw_name);
  if (n + 1 > *size) {
    *size = static_cast<u32>(n + 1);
    return IPC_ERR_MORE_DATA;
  }
  std::memcpy(buffer, found->pw_name, n + 1);
  CP_AnsiToOem(buffer, buffer);
  *size = static_cast<u32>(n);
  return 0;
}

// ---- pipes ------------------------------------------------------------------------------

struct IpcPipe {
  int listenFd = -1;  // server end
  int fd = -1;        // the connection
  std::string path;   // server end: its socket
};

namespace {

ErrorCode PipePath(const char* name, std::string* out) {
  std::string dir;
  if (ErrorCode e = OSL_PrivateFolder(&dir)) return e;
  std::string ruled;
  if (!IPC_SegmentName(&ruled, "PIPE_", name)) return OSL_ERR_BAD_FILE_TYPE;
  std::string path = dir + "/" + ruled;
  // Leaves room for the terminating zero; Address copies the path without a check of its own and
  // relies on this one.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return OSL_ERR_BAD_FILE_TYPE;
  *out = path;
  return 0;
}

// A reader that takes nothing holds a write up for at most IPC_LOCK_WAIT_MS.
void LimitWrites(int fd) {
  // Whole seconds only, the remainder is dropped. A send that runs out of this time fails with
  // EAGAIN, which IPC_WritePipe returns as a timeout.
  struct timeval tv = {static_cast<time_t>(IPC_LOCK_WAIT_MS / 1000), 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

std::string ComputerName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "localhost";
  return host;
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (UpperAnsi(static_cast<u8>(a[i])) != UpperAnsi(static_cast<u8>(b[i]))) return false;
  return true;
}

// Waits until fd is ready for `events`; 0, IPC_ERR_TIMEOUT or the error.
ErrorCode WaitFd(int fd, short events, u32 timeoutMs) {
  const auto start = Clock::now();
  for (;;) {
    const u32 spent = ElapsedMs(start);
    if (spent >= timeoutMs && timeoutMs != 0) return IPC_ERR_TIMEOUT;
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(timeoutMs - spent));
    // A hang-up or socket error also counts as ready; the accept or recv that follows then finds
    // out which it is.
    if (r > 0) return 0;
    if (r == 0) return IPC_ERR_TIMEOUT;
    if (errno != EINTR) return Errno(errno);
  }
}

}  // namespace

// Writes nothing unless the whole name fits: computer "box" and name "p1" make 13 characters and
// need a size of 14.
ErrorCode IPC_PipeName(char* buffer, u32 size, const char* name) {
  if (!buffer || !name) return IPC_ERR_PIPE_NAME;
  std::string full = "\\\\" + ComputerName() + "\\PIPE\\" + name;
  if (full.size() + 1 > size) return IPC_ERR_PIPE_NAME;
  std::memcpy(buffer, full.c_str(), full.size() + 1);
  return 0;
}

ErrorCode IPC_CreatePipe(IpcPipe** out, const char* name) {
  if (!out || !name) return OSL_ERR_BAD_FILE_TYPE;
  *out = nullptr;
  std::string path;
  if (ErrorCode e = PipePath(name, &path)) return e;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno(errno);
  sockaddr_un a = Address(path);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The socket's path outlives its server, so an address in use may mean a running server or a
  // leftover. A test connection tells which.
  if (rc != 0 && errno == EADDRINUSE) {
    // A socket nobody listens on is a dead server's leftover.
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (probe >= 0) close(probe);
    struct stat st;
    // Something at the path that is not a socket was not made by this call and is left in place.
    if (live || lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      close(fd);
      return OSL_ERR_ALREADY_EXISTS;
    }
    unlink(path.c_str());
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    int err = errno;
    close(fd);
    return Errno(err);
  }
  // Comes before listen: until then connections are refused, so no client gets in under the wider
  // mode that bind may have given.
  chmod(path.c_str(), 0600);
  if (listen(fd, static_cast<int>(IPC_PIPE_INSTANCES)) != 0) {
    int err = errno;
    close(fd);
    unlink(path.c_str());
    return Errno(err);
  }
  auto* p = new (std::nothrow) IpcPipe;
  if (!p) {
    close(fd);
    unlink(path.c_str());
    return OSL_ERR_OUT_OF_MEMORY;
  }
  p->listenFd = fd;
  p->path = path;
  *out = p;
  return 0;
}

// Makes up to IPC_PIPE_CONNECT_TRIES waits of tryMs each. A server handle has one connection at a
// time; IPC_DisconnectPipe must end it before the next client is accepted.
ErrorCode IPC_ConnectPipe(IpcPipe* server, u32 tryMs) {
  if (!server || server->listenFd < 0) return OSL_ERR_BAD_FILE_TYPE;
  if (server->fd >= 0) return 0;  // already connected
  ErrorCode e = IPC_ERR_TIMEOUT;
  for (u32 i = 0; i < IPC_PIPE_CONNECT_TRIES; i++) {
    e = WaitFd(server->listenFd, POLLIN, tryMs);
    if (e == IPC_ERR_TIMEOUT) continue;
    if (e) return e;
    int c = accept4(server->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      // A client that has already gone without a word (another server's
      // probe whether this one lives) is no client.
      struct pollfd p = {c, POLLIN | POLLRDHUP, 0};
      char peek;
      // Both are needed: a client that wrote a message and then closed has hung up too, but its
      // message must still be read. MSG_PEEK leaves that message in the queue.
      if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) &&
          recv(c, &peek, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
        close(c);
        // Such a visitor does not use up a try. At i = 0 the unsigned value wraps round and the
        // loop's i++ brings it back to 0.
        i--;
        continue;
      }
      LimitWrites(c);
      server->fd = c;
      return 0;
    }
    if (errno != EAGAIN && errno != ECONNABORTED && errno != EINTR) return Errno(errno);
  }
  return e;
}

// Does not change the identity of this process. With a flag it asks the kernel who connected,
// demands the same effective user and hands out the client's pid; with flag 0 it does nothing, and
// *pid stays as it was.
ErrorCode IPC_Impersonate(IpcPipe* server, u32 flag, u32* pid) {
  if (!server || server->fd < 0) return OSL_ERR_BAD_FILE_TYPE;
  if (!flag) return 0;
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(server->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Errno(errno);
  if (cred.uid != geteuid()) return OSL_ERR_ACCESS_DENIED;
  if (pid) *pid = static_cast<u32>(cred.pid);
  return 0;
}

// Ends the connection but goes on listening, so IPC_ConnectPipe can accept the next client on the
// same handle.
ErrorCode IPC_DisconnectPipe(IpcPipe* server) {
  if (!server) return OSL_ERR_BAD_FILE_TYPE;
  if (server->fd >= 0) close(server->fd);
  server->fd = -1;
  return 0;
}

ErrorCode IPC_ClosePipeServer(IpcPipe* server) {
  if (!server) return OSL_ERR_BAD_FILE_TYPE;
  IPC_DisconnectPipe(server);
  if (server->listenFd >= 0) {
    close(server->listenFd);
    unlink(server->path.c_str());
  }
  delete server;
  return 0;
}

ErrorCode IPC_OpenPipe(IpcPipe** out, const char* fullName, u32 busyWaitMs) {
  if (!out || !fullName) return OSL_ERR_BAD_FILE_TYPE;
  *out = nullptr;
  // "\\computer\PIPE\name": only this machine's pipes exist here.
  std::string full = fullName;
  if (full.size() < 3 || full[0] != '\\' || full[1] != '\\') return OSL_ERR_BAD_FILE_TYPE;
  // The search starts behind the two leading separators. In \\box\PIPE\p1 it finds position 5, the
  // computer is the 3 characters from 2, and the pipe's name starts at 5 + 6 = 11.
  size_t hostEnd = full.find('\\', 2);
  if (hostEnd == std::string::npos) return OSL_ERR_BAD_FILE_TYPE;
  std::string host = full.substr(2, hostEnd - 2);
  if (!SameText(full.substr(hostEnd, 6), "\\PIPE\\")) return OSL_ERR_BAD_FILE_TYPE;
  if (host != "." && !SameText(host, ComputerName())) return OSL_ERR_NOT_SUPPORTED;
  std::string path;
  if (ErrorCode e = PipePath(full.c_str() + hostEnd + 6, &path)) return e;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return OSL_ERR_FILE_NOT_FOUND;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return OSL_ERR_ACCESS_DENIED;
  const auto start = Clock::now();
  sockaddr_un a = Address(path);
  for (;;) {
    // Non-blocking, so that a full queue gives EAGAIN at once and the wait stays under busyWaitMs.
    // Each attempt uses a new socket.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Errno(errno);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // Back to blocking, since the write limit set next works only on a send that waits.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      LimitWrites(fd);
      auto* p = new (std::nothrow) IpcPipe;
      if (!p) {
        close(fd);
        return OSL_ERR_OUT_OF_MEMORY;
      }
      p->fd = fd;
      *out = p;
      return 0;
    }
    const int err = errno;
    close(fd);
    // A full queue (all instances busy) is waited out; a socket without a
    // server is gone.
    if (err == ECONNREFUSED) return OSL_ERR_FILE_NOT_FOUND;
    if (err != EAGAIN && err != EINTR) return Errno(err);
    if (ElapsedMs(start) >= busyWaitMs) return IPC_ERR_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Reads one message. Result 0 with *count 0 means that the peer has closed, or that it sent an
// empty message.
ErrorCode IPC_ReadPipe(IpcPipe* pipe, void* buffer, u32 size, u32* count, u32 timeoutMs) {
  if (!pipe || pipe->fd < 0 || (!buffer && size) || !count) return OSL_ERR_BAD_FILE_TYPE;
  *count = 0;
  if (ErrorCode e = WaitFd(pipe->fd, POLLIN, timeoutMs)) return e;
  ssize_t n;
  // MSG_TRUNC makes recv return the message's full length even if the buffer is smaller. A message
  // of 100 bytes read with size 64 returns 100, so *count becomes 64 with IPC_ERR_MORE_DATA; the
  // other 36 bytes are dropped and the next read gets the next message.
  while ((n = recv(pipe->fd, buffer, size, MSG_TRUNC | MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  if (n < 0) return errno == ECONNRESET ? 0 : Errno(errno);
  if (static_cast<u64>(n) > size) {
    *count = size;
    return IPC_ERR_MORE_DATA;
  }
  *count = static_cast<u32>(n);
  return 0;
}

ErrorCode IPC_WritePipe(IpcPipe* pipe, const void* buffer, u32 size, u32* count) {
  if (!pipe || pipe->fd < 0 || (!buffer && size)) return OSL_ERR_BAD_FILE_TYPE;
  if (count) *count = 0;
  ssize_t n;
  // The socket type keeps message borders, so one call is one message for the reader. MSG_NOSIGNAL
  // turns a closed peer into an error code where SIGPIPE would otherwise end the process.
  while ((n = send(pipe->fd, buffer, size, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (n < 0) return errno == EAGAIN ? IPC_ERR_TIMEOUT : Errno(errno);
  if (count) *count = static_cast<u32>(n);
  return 0;
}

// Takes either end. A server goes through IPC_ClosePipeServer, which also removes the socket's
// path; the handle is gone afterwards in both cases.
void IPC_ClosePipe(IpcPipe* pipe) {
  if (!pipe) return;
  if (pipe->listenFd >= 0) {
    IPC_ClosePipeServer(pipe);
    return;
  }
  if (pipe->fd >= 0) close(pipe->fd);
  delete pipe;
}

ErrorCode IPC_FlushPipe(IpcPipe* pipe) {
  // Each message is handed to the peer when it is written.
  return pipe ? 0 : OSL_ERR_BAD_FILE_TYPE;
}

}  // namespace rt
