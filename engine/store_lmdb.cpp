// store_lmdb.cpp: the engine's storage on LMDB (store.h).
//
// One LMDB environment per database file (MDB_NOSUBDIR: the file itself and
// "<path>-lock"), one named LMDB database per table. MDB_NOTLS ties a
// reader slot to its transaction instead of the thread, so that one thread
// may hold many read transactions and a read transaction may be renewed on
// another thread than the one that began it. Commits use LMDB's default
// synchronous flush.
//
// Read transactions are reused: an ended one is reset (its snapshot let go,
// its reader slot kept) and parked with the store, and the next beginRead
// renews a parked one instead of allocating and clearing a new one. A parked
// transaction is no open one: the map may grow meanwhile. Its closed cursors
// stay with it and are renewed for the next cursor on the same table.
//
// Every key is stored with one leading 0x00 byte, because LMDB refuses empty
// keys; the byte keeps the bytewise order and is never seen by callers.
//
// Exclusive use: LMDB itself lets several processes share a file. The store
// holds an flock on the database file for as long as it is open, taken before
// LMDB touches the file, so a second Store (here or in another process) is
// refused at once and the file is left as it was.
//
// Tables: every table of the file is opened when the store opens; new ones are
// made only in write transactions and become known to the store when that
// transaction commits. A read transaction therefore never opens an LMDB
// database handle itself, and a table made after it began is not found.
//
// Growing the map: LMDB cannot grow a map under an open write transaction, and
// a write that fails with MDB_MAP_FULL leaves the transaction fit only to be
// aborted. So a write transaction logs its own changes (table creations, puts,
// deletes); at MDB_MAP_FULL it aborts, doubles the map while no read
// transaction of the process is open, begins anew, repeats the log, puts its
// cursors back on their keys and retries the failed step. The store keeps its
// own writer flag for the whole transaction, and the flock keeps other
// processes out, so no other writer can slip in between.
//
// Kept environment (StoreOptions::keepEnvironment): a clean close of a file
// known whole leaves its LMDB environment open in one slot of the process
// (no transaction, no reader slot in use) and lets the flock go; the next
// open that takes the flock and finds the file with the stamp the close saw
// (device, inode, size, modification and change time; the close keeps it
// only once the clock has passed the change time, so any later change of
// the file shows another stamp) uses it again: no new environment, map,
// lock file or check. Every other open closes the kept one before LMDB
// opens anything, so the process never has two environments of one file
// from this code; a process forked meanwhile leaves its parent's alone.
//
// Damage: before LMDB maps the file, its header is checked against the
// file's size (a page past the end of the file would fault at its first
// read) and, unless told not to, every page is checked with plain reads
// (store_file.h). Every value ends with a checksum over its key and itself,
// checked at every read; cursors prove that they move (each key after the one
// before it in the walk's direction, a seek at or after its key). What fails
// is StoreErr::Corrupt with a text that names the file. Should LMDB itself
// meet damage the checks did not see, its assertion handler names the file
// before LMDB ends the process.
#include "engine/store.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include "engine/store_checked.h"
#include "engine/store_file.h"

namespace engine {

namespace {

StoreStatus okStatus() { return {}; }

StoreStatus failure(StoreErr err, std::string text) { return {err, std::move(text)}; }

StoreStatus fromLmdb(int rc, const char* what, int fd = -1) {
  if (rc == MDB_SUCCESS) return okStatus();
  if (std::string full = StoreNoRoomText(rc, fd); !full.empty())
    return failure(StoreErr::Io, std::string(what) + ": " + full);
  StoreErr err = StoreErr::Io;
  switch (rc) {
    case MDB_NOTFOUND:
      err = StoreErr::NotFound;
      break;
    case MDB_MAP_FULL:
      err = StoreErr::MapFull;
      break;
    case MDB_INVALID:
    case MDB_VERSION_MISMATCH:
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
      err = StoreErr::Corrupt;
      break;
    case MDB_BAD_VALSIZE:
    case MDB_DBS_FULL:
    case MDB_INCOMPATIBLE:
    case EINVAL:
      err = StoreErr::Invalid;
      break;
    case MDB_BAD_TXN:
      err = StoreErr::Ended;
      break;
    default:
      break;
  }
  return failure(err, std::string(what) + ": " + mdb_strerror(rc));
}

MDB_val val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

std::string_view view(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

// The stored form of a key: one 0x00 byte, then the key.
StoreStatus storedKey(std::string_view key, std::string& buf) {
  if (key.size() > STORE_MAX_KEY)
    return failure(StoreErr::Invalid,
                   "key longer than " + std::to_string(STORE_MAX_KEY) + " bytes");
  buf.assign(1, '\0');
  buf.append(key);
  return okStatus();
}

std::string_view callerKey(const MDB_val& v) { return view(v).substr(1); }

// The order of two keys as unsigned bytes (-1, 0, 1), eight bytes at a time:
// a cursor compares every key of a walk with the one before it, and the keys
// of records are short.
int compareKeys(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; n - i >= 8; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; i < n; ++i)
    if (a[i] != b[i])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The stored form of a value: the value, then its checksum.
std::string storedValue(std::string_view storedKey, std::string_view value) {
  std::string out(value);
  const std::uint32_t sum = StoreChecksum(storedKey, value);
  out.append(reinterpret_cast<const char*>(&sum), STORE_TRAILER);
  return out;
}

// True when the stored entry is whole; value is then the caller's part.
bool wholeEntry(const MDB_val& k, const MDB_val& v, std::string_view& value) {
  const std::string_view key = view(k), stored = view(v);
  if (key.empty() || key[0] != '\0' || stored.size() < STORE_TRAILER) return false;
  value = stored.substr(0, stored.size() - STORE_TRAILER);
  std::uint32_t sum;
  std::memcpy(&sum, stored.data() + value.size(), STORE_TRAILER);
  return sum == StoreChecksum(key, value);
}

// LMDB ends the process after this; the message says which file is damaged.
void lmdbAssert(MDB_env* env, const char* msg) {
  const char* path = nullptr;
  if (env == nullptr || mdb_env_get_path(env, &path) != MDB_SUCCESS) path = nullptr;
  std::fprintf(stderr, "the database file %s is damaged (the storage library stops: %s)\n",
               path ? path : "(unknown)", msg ? msg : "");
  std::fflush(stderr);
}

}  // namespace

std::string StoreNoRoomText(int rc, int fd) {
  if (rc == ENOSPC || rc == EDQUOT) return "the disk is full";
  if (rc == EFBIG) return "the database file has reached the file size limit of the process";
  if (rc != EIO || fd < 0) return {};
  // LMDB answers a short write with EIO: the disk filled up, or the file
  // reached the process's size limit, in the middle of the write.
  struct statvfs fs {};
  if (::fstatvfs(fd, &fs) == 0 && fs.f_bavail == 0) return "the disk is full";
  struct stat st {};
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      ::fstat(fd, &st) == 0 && static_cast<rlim_t>(st.st_size) >= limit.rlim_cur)
    return "the database file has reached the file size limit of the process";
  return {};
}

struct Store::Impl {
  MDB_env* env = nullptr;
  int fileFd = -1;  // holds the flock
  std::string path;
  std::mutex mu;  // guards everything below
  std::condition_variable writerDone;
  std::unordered_map<std::string, MDB_dbi> tables;
  int readers = 0;
  // Ended read transactions, reset, for beginRead to renew (at most
  // kParkedReads; the store frees them at its close).
  std::vector<Txn::Impl*> parked;
  bool writerActive = false;
  std::uint64_t writerThread = 0;
  // The memory of whole files, when the file was known whole at its open;
  // damage met since keeps it from being put there at the close.
  std::string checkedFiles;
  std::atomic<bool> damageSeen{false};
  // The memory held the file as it was at the open (`openStamp`): a close
  // that finds it unchanged has nothing to tell the memory.
  bool heldAtOpen = false;
  FileStamp openStamp;

  bool keepEnvironment = false;

  StoreStatus openTables();
  StoreStatus grow();
  std::string tableName(MDB_dbi dbi);
  StoreStatus damaged(MDB_dbi dbi, const std::string& what);
};

// A number of the calling thread that no other thread of the process ever
// has, not even one started after it ended (the system reuses thread ids,
// and a write transaction used from a later thread that happened to get the
// id of the one that began it would reach LMDB from the wrong thread).
static std::uint64_t ThisThreadNumber() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

// The read transactions a store keeps for reuse: one per thread that reads
// at the same time, as a rule.
constexpr std::size_t kParkedReads = 8;

// Closed cursors a read transaction keeps for reuse: as many as a request
// has open at once, as a rule.
constexpr std::size_t kSpareCursors = 8;

// How long a close waits for the clock to pass the file's last change before
// it gives up marking the file whole (one clock tick is a few ms).
constexpr int kCleanMarkWaitMs = 30;

struct Txn::Impl {
  struct Change {
    enum Kind { Create, Put, Del } kind;
    MDB_dbi dbi;
    std::string a, b;  // table name, or stored key and value
  };

  Store::Impl* store = nullptr;
  MDB_txn* txn = nullptr;
  bool write = false;
  bool failed = false;  // growing failed: only abort is left
  std::uint64_t owner = 0;
  std::vector<std::pair<std::string, MDB_dbi>> created;  // known to the store at commit
  std::vector<Change> log;
  std::vector<Cursor::Impl*> cursors;
  // A read transaction's closed cursors, kept with it while it is parked
  // and renewed for the next cursor on the same table.
  std::vector<MDB_cursor*> spare;
  std::string keyBuf;

  ~Impl() { dropSpares(); }
  StoreStatus usable() const;
  void closeCursors();
  void release(MDB_cursor* cur);  // a read transaction's cursor to its spares
  void dropSpares();
  template <class Step>
  StoreStatus writeStep(Step step, const char* what);
  StoreStatus replay();
  void end(bool committed);
};

struct Cursor::Impl {
  Txn::Impl* txn = nullptr;
  MDB_cursor* cur = nullptr;
  MDB_dbi dbi = 0;
  bool positioned = false;
  MDB_val k{}, v{};
  std::string savedKey;  // write transactions: the stored key, to come back after a replay
  std::string keyBuf;

  StoreStatus move(MDB_cursor_op op, const MDB_val* seekKey);
};

// The environment a clean close kept. Fixed storage with nothing to
// destroy: the local engine may end in an exit handler, after the statics
// with destructors; the library's end closes it (Store::DropKeptEnvironment).
struct KeptEnvironment {
  std::mutex mu;
  MDB_env* env = nullptr;
  pid_t pid = 0;
  char path[4096];
  FileStamp stamp;

  // Closes what is kept; a copy inherited from the parent of a fork is let
  // go without touching it (it is the parent's). Under mu.
  void drop() {
    if (env && pid == ::getpid()) mdb_env_close(env);
    env = nullptr;
  }
};
KeptEnvironment g_keptEnv;
static_assert(std::is_trivially_destructible_v<KeptEnvironment>);

// ---- Store
// ----------------------------------------------------------------------------------------

std::string Store::Impl::tableName(MDB_dbi dbi) {
  std::lock_guard<std::mutex> lock(mu);
  for (const auto& [name, d] : tables)
    if (d == dbi) return name;
  return "#" + std::to_string(dbi);
}

// The file's name comes last: an error reply carries the first 132 bytes.
StoreStatus Store::Impl::damaged(MDB_dbi dbi, const std::string& what) {
  damageSeen = true;
  return failure(StoreErr::Corrupt, "the database file is damaged: table " + tableName(dbi) + ": " +
                                        what + "; the file: " + path);
}

Store::Store() = default;

Store::~Store() { close(); }

bool Store::isOpen() const { return impl_ != nullptr; }

StoreStatus Store::open(const std::string& path, const StoreOptions& options) {
  if (impl_) return failure(StoreErr::Invalid, "the store is already open");
  auto impl = std::make_unique<Impl>();
  impl->fileFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (impl->fileFd < 0)
    return failure(StoreErr::Io, "cannot open " + path + ": " + std::strerror(errno));
  if (::flock(impl->fileFd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(impl->fileFd);
    if (e == EWOULDBLOCK)
      return failure(StoreErr::Busy, "the database " + path + " is in use by another process");
    return failure(StoreErr::Io, "cannot lock " + path + ": " + std::strerror(e));
  }
  auto undo = [&](StoreStatus st) {
    if (impl->env) mdb_env_close(impl->env);
    ::close(impl->fileFd);
    return st;
  };
  impl->path = path;
  struct stat info {};
  if (::fstat(impl->fileFd, &info) != 0)
    return undo(failure(StoreErr::Io, "cannot read " + path + ": " + std::strerror(errno)));
  if (info.st_size > 0) {
    // An empty file becomes a new store; any other must be whole before it
    // is mapped: checked page by page, unless the user's memory holds it
    // unchanged since it was last known whole.
    StoreFile file(impl->fileFd, path);
    StoreStatus st = file.readHeader();
    if (!st.ok()) return undo(st);
    if (options.checkPages) {
      const FileStamp stamp = StampOf(info);
      impl->openStamp = stamp;
      impl->heldAtOpen =
          !options.checkedFiles.empty() && CheckedFilesHas(options.checkedFiles, stamp);
      if (!impl->heldAtOpen) {
        st = file.checkPages(false);
        if (!st.ok()) return undo(st);
        // Not waiting for the clock: a file that small is quick to check again.
        if (!options.checkedFiles.empty())
          (void)CheckedFilesRemember(options.checkedFiles, impl->fileFd, &stamp, 0);
      }
    }
  }
  if (options.checkPages) impl->checkedFiles = options.checkedFiles;
  impl->keepEnvironment = options.keepEnvironment && options.checkPages;
  {
    KeptEnvironment& kept = g_keptEnv;
    std::lock_guard<std::mutex> lock(kept.mu);
    if (impl->keepEnvironment && kept.env && kept.pid == ::getpid() && path == kept.path &&
        kept.stamp == StampOf(info)) {
      // The file is as the close that kept the environment left it; its
      // tables are opened again (the handles LMDB has for them).
      impl->env = kept.env;
      kept.env = nullptr;
      StoreStatus st = impl->openTables();
      if (!st.ok()) return undo(st);
      impl_ = std::move(impl);
      return okStatus();
    }
    kept.drop();
  }
  int rc = mdb_env_create(&impl->env);
  if (rc != MDB_SUCCESS) {
    impl->env = nullptr;
    return undo(fromLmdb(rc, "cannot create the environment"));
  }
  mdb_env_set_assert(impl->env, lmdbAssert);
  rc = mdb_env_set_maxdbs(impl->env, options.maxTables);
  if (rc == MDB_SUCCESS) rc = mdb_env_set_mapsize(impl->env, options.initialMapBytes);
  if (rc == MDB_SUCCESS) rc = mdb_env_open(impl->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0644);
  if (rc != MDB_SUCCESS) return undo(fromLmdb(rc, ("cannot open the database " + path).c_str()));
  StoreStatus st = impl->openTables();
  if (!st.ok()) return undo(st);
  impl_ = std::move(impl);
  return okStatus();
}

// Opens every table of the file: the names are the keys of LMDB's main database.
StoreStatus Store::Impl::openTables() {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env, nullptr, 0, &txn);
  if (rc != MDB_SUCCESS) return fromLmdb(rc, "cannot read the tables");
  MDB_dbi main = 0;
  MDB_cursor* cur = nullptr;
  rc = mdb_dbi_open(txn, nullptr, 0, &main);
  if (rc == MDB_SUCCESS) rc = mdb_cursor_open(txn, main, &cur);
  std::vector<std::string> names;
  MDB_val k, v;
  if (rc == MDB_SUCCESS) {
    while ((rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) == MDB_SUCCESS) {
      std::string name(view(k));
      // Every key of the main database names a table; the store writes nothing else there.
      if (name.empty() || name.find('\0') != std::string::npos) {
        rc = MDB_INVALID;
        break;
      }
      names.push_back(std::move(name));
    }
    if (rc == MDB_NOTFOUND) rc = MDB_SUCCESS;
    mdb_cursor_close(cur);
  }
  for (const std::string& name : names) {
    if (rc != MDB_SUCCESS) break;
    MDB_dbi dbi = 0;
    rc = mdb_dbi_open(txn, name.c_str(), 0, &dbi);
    if (rc == MDB_SUCCESS) tables.emplace(name, dbi);
  }
  if (rc != MDB_SUCCESS) {
    mdb_txn_abort(txn);
    tables.clear();
    return fromLmdb(rc, "cannot read the tables");
  }
  return fromLmdb(mdb_txn_commit(txn), "cannot read the tables");
}

void Store::close() {
  if (!impl_) return;
  for (Txn::Impl* t : impl_->parked) {
    t->dropSpares();
    mdb_txn_abort(t->txn);
    delete t;
  }
  impl_->parked.clear();
  // Closed cleanly after an open that knew the file whole: it is whole now
  // (a session that ends in a crash never gets here, and its writes moved
  // the file's change time past what the memory holds).
  // A file no session changed (no other process can: the flock) is held
  // already when the open found it there; reading and writing the memory
  // again would only say so again.
  struct stat info {};
  const bool unchanged =
      impl_->heldAtOpen && ::fstat(impl_->fileFd, &info) == 0 && StampOf(info) == impl_->openStamp;
  if (!impl_->checkedFiles.empty() && !impl_->damageSeen && !unchanged)
    (void)CheckedFilesRemember(impl_->checkedFiles, impl_->fileFd, nullptr, kCleanMarkWaitMs);
  // The environment is kept for the next open of the file when nothing is
  // left running in it and the file's stamp now is one that any later change
  // moves: the clock, read first, has passed its change time.
  bool keep = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    keep =
        impl_->keepEnvironment && !impl_->damageSeen && !impl_->writerActive && impl_->readers == 0;
  }
  struct timespec clock {};
  if (keep)
    keep = ::clock_gettime(CLOCK_REALTIME_COARSE, &clock) == 0 &&
           ::fstat(impl_->fileFd, &info) == 0 &&
           static_cast<std::int64_t>(clock.tv_sec) * 1000000000 + clock.tv_nsec >
               StampOf(info).ctimeNs;
  keep = keep && impl_->path.size() < sizeof g_keptEnv.path;
  if (keep) {
    KeptEnvironment& kept = g_keptEnv;
    std::lock_guard<std::mutex> lock(kept.mu);
    kept.drop();
    kept.env = impl_->env;
    kept.pid = ::getpid();
    std::memcpy(kept.path, impl_->path.c_str(), impl_->path.size() + 1);
    kept.stamp = StampOf(info);
  } else {
    // The environment's write dirty list (2 MB) goes back to the heap, where
    // the next open's calloc takes it and clears it. Handing it back to the
    // system (malloc_trim) would spare that, but its cost grows with the host
    // application's free heap, so the heap is left as it is.
    mdb_env_close(impl_->env);
  }
  ::close(impl_->fileFd);  // releases the flock
  impl_.reset();
}

void Store::DropKeptEnvironment() {
  std::lock_guard<std::mutex> lock(g_keptEnv.mu);
  g_keptEnv.drop();
}

std::size_t Store::mapBytes() const {
  if (!impl_) return 0;
  MDB_envinfo info;
  mdb_env_info(impl_->env, &info);
  return info.me_mapsize;
}

StoreStatus Store::beginRead(Txn& txn) {
  if (!impl_) return failure(StoreErr::Invalid, "the store is not open");
  txn.abort();
  std::unique_ptr<Txn::Impl> t;
  std::lock_guard<std::mutex> lock(impl_->mu);  // no growing meanwhile
  int rc = MDB_SUCCESS;
  if (!impl_->parked.empty()) {
    t.reset(impl_->parked.back());
    impl_->parked.pop_back();
    rc = mdb_txn_renew(t->txn);
    if (rc != MDB_SUCCESS) {
      // Begun anew below; the parked one is of no more use.
      t->dropSpares();
      mdb_txn_abort(t->txn);
      t->txn = nullptr;
    }
  } else {
    t = std::make_unique<Txn::Impl>();
    t->store = impl_.get();
  }
  if (!t->txn) {
    rc = mdb_txn_begin(impl_->env, nullptr, MDB_RDONLY, &t->txn);
    if (rc != MDB_SUCCESS) return fromLmdb(rc, "cannot begin a read transaction");
  }
  ++impl_->readers;
  txn.impl_ = std::move(t);
  return okStatus();
}

StoreStatus Store::beginWrite(Txn& txn) {
  if (!impl_) return failure(StoreErr::Invalid, "the store is not open");
  txn.abort();
  auto t = std::make_unique<Txn::Impl>();
  t->store = impl_.get();
  t->write = true;
  t->owner = ThisThreadNumber();
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    if (impl_->writerActive && impl_->writerThread == t->owner)
      return failure(StoreErr::Busy, "this thread already has a write transaction");
    impl_->writerDone.wait(lock, [&] { return !impl_->writerActive; });
    impl_->writerActive = true;
    impl_->writerThread = t->owner;
  }
  int rc = mdb_txn_begin(impl_->env, nullptr, 0, &t->txn);
  if (rc != MDB_SUCCESS) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->writerActive = false;
    impl_->writerDone.notify_one();
    return fromLmdb(rc, "cannot begin a write transaction");
  }
  txn.impl_ = std::move(t);
  return okStatus();
}

// Doubles the map; the caller's write transaction has been aborted.
StoreStatus Store::Impl::grow() {
  std::lock_guard<std::mutex> lock(mu);
  if (readers > 0)
    return failure(StoreErr::MapFull,
                   "the database map is full and cannot grow while read transactions are open");
  MDB_envinfo info;
  mdb_env_info(env, &info);
  if (info.me_mapsize > SIZE_MAX / 2) return failure(StoreErr::MapFull, "the database map is full");
  return fromLmdb(mdb_env_set_mapsize(env, info.me_mapsize * 2), "cannot grow the database map");
}

// ---- Txn
// ------------------------------------------------------------------------------------------

Txn::Txn() = default;

Txn::~Txn() { abort(); }

bool Txn::active() const { return impl_ != nullptr; }

bool Txn::writable() const { return impl_ && impl_->write; }

StoreStatus Txn::Impl::usable() const {
  if (write && ThisThreadNumber() != owner)
    return failure(StoreErr::WrongThread,
                   "a write transaction is used by a thread other than the one that began it");
  if (failed) return failure(StoreErr::Ended, "the write transaction failed and must be aborted");
  return okStatus();
}

// Runs one change; at a full map grows it, repeats the transaction's work and
// tries the change again.
template <class Step>
StoreStatus Txn::Impl::writeStep(Step step, const char* what) {
  for (;;) {
    int rc = step();
    if (rc != MDB_MAP_FULL) return fromLmdb(rc, what, store->fileFd);
    StoreStatus st = replay();
    if (!st.ok()) return st;
  }
}

// Aborts, grows the map, begins anew and repeats the logged changes.
StoreStatus Txn::Impl::replay() {
  for (;;) {
    for (Cursor::Impl* c : cursors) c->cur = nullptr;  // LMDB frees a write transaction's cursors
    if (txn) mdb_txn_abort(txn);
    txn = nullptr;
    StoreStatus st = store->grow();
    int rc = MDB_SUCCESS;
    if (st.ok()) {
      rc = mdb_txn_begin(store->env, nullptr, 0, &txn);
      if (rc != MDB_SUCCESS) txn = nullptr;
    }
    for (const Change& c : log) {
      if (!st.ok() || rc != MDB_SUCCESS) break;
      MDB_val k = val(c.a), v = val(c.b);
      MDB_dbi dbi = 0;
      switch (c.kind) {
        case Change::Create:
          rc = mdb_dbi_open(txn, c.a.c_str(), MDB_CREATE, &dbi);
          // Made again in the same order, a table gets the same handle back.
          if (rc == MDB_SUCCESS && dbi != c.dbi)
            st = failure(StoreErr::Io, "a table changed its handle while the map grew");
          break;
        case Change::Put:
          rc = mdb_put(txn, c.dbi, &k, &v, 0);
          break;
        case Change::Del:
          rc = mdb_del(txn, c.dbi, &k, nullptr);
          break;
      }
    }
    for (Cursor::Impl* c : cursors) {
      if (!st.ok() || rc != MDB_SUCCESS) break;
      rc = mdb_cursor_open(txn, c->dbi, &c->cur);
      if (rc != MDB_SUCCESS) {
        c->cur = nullptr;
      } else if (c->positioned) {
        c->k = val(c->savedKey);
        rc = mdb_cursor_get(c->cur, &c->k, &c->v, MDB_SET_KEY);
        // The entry was whole when the cursor reached it; the caller sees no checksum.
        if (rc == MDB_SUCCESS) c->v.mv_size -= std::min(c->v.mv_size, STORE_TRAILER);
      }
    }
    if (rc == MDB_MAP_FULL) continue;
    if (st.ok()) st = fromLmdb(rc, "cannot repeat the write transaction after growing the map");
    if (st.ok()) return st;
    failed = true;
    if (txn) mdb_txn_abort(txn);
    txn = nullptr;
    for (Cursor::Impl* c : cursors) {
      c->cur = nullptr;
      c->positioned = false;
    }
    return st;
  }
}

StoreStatus Txn::table(std::string_view name, bool create, Table& out) {
  if (!impl_) return failure(StoreErr::Ended, "the transaction has ended");
  if (StoreStatus st = impl_->usable(); !st.ok()) return st;
  if (name.empty() || name.find('\0') != std::string_view::npos)
    return failure(StoreErr::Invalid, "a table name is one or more bytes other than 0");
  std::string key(name);
  for (const auto& [n, dbi] : impl_->created) {
    if (n == key) {
      out.id = dbi;
      return okStatus();
    }
  }
  MDB_dbi dbi = 0;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(impl_->store->mu);
    auto it = impl_->store->tables.find(key);
    if (it != impl_->store->tables.end()) {
      dbi = it->second;
      known = true;
    }
  }
  if (known) {
    // A table made after a read transaction began is not there for it.
    unsigned flags = 0;
    if (mdb_dbi_flags(impl_->txn, dbi, &flags) != MDB_SUCCESS)
      return failure(StoreErr::NotFound, "no table " + key);
    out.id = dbi;
    return okStatus();
  }
  if (!impl_->write || !create) return failure(StoreErr::NotFound, "no table " + key);
  StoreStatus st =
      impl_->writeStep([&] { return mdb_dbi_open(impl_->txn, key.c_str(), MDB_CREATE, &dbi); },
                       "cannot make a table");
  if (!st.ok()) return st;
  impl_->log.push_back({Impl::Change::Create, dbi, key, {}});
  impl_->created.emplace_back(key, dbi);
  out.id = dbi;
  return okStatus();
}

StoreStatus Txn::getStored(Table t, std::string_view key, std::string_view& value) {
  value = {};
  if (!impl_) return failure(StoreErr::Ended, "the transaction has ended");
  if (StoreStatus st = impl_->usable(); !st.ok()) return st;
  if (StoreStatus st = storedKey(key, impl_->keyBuf); !st.ok()) return st;
  MDB_val k = val(impl_->keyBuf), v;
  int rc = mdb_get(impl_->txn, t.id, &k, &v);
  if (rc == MDB_SUCCESS) value = view(v);
  return fromLmdb(rc, "cannot read a record");
}

StoreStatus Txn::fileInfo(StoreFileInfo& out) {
  out = {};
  if (!impl_) return failure(StoreErr::Ended, "the transaction has ended");
  if (StoreStatus st = impl_->usable(); !st.ok()) return st;
  MDB_env* env = impl_->store->env;
  MDB_envinfo info;
  MDB_stat stat;
  mdb_env_info(env, &info);
  mdb_env_stat(env, &stat);
  struct stat file;
  if (::stat(impl_->store->path.c_str(), &file) != 0)
    return failure(StoreErr::Io, "cannot read the size of the database file");
  out.fileBytes = static_cast<std::uint64_t>(file.st_size);
  out.pageSize = stat.ms_psize;
  out.usedPages = info.me_last_pgno + 1;
  out.mapBytes = info.me_mapsize;
  // The free list (readable in a read transaction only): each entry's value
  // is a list of page numbers, its count first.
  if (!impl_->write) {
    MDB_cursor* c = nullptr;
    int rc = mdb_cursor_open(impl_->txn, 0, &c);
    MDB_val k, v;
    for (rc = rc ? rc : mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT))
      if (v.mv_size >= sizeof(std::size_t)) out.freePages += *static_cast<std::size_t*>(v.mv_data);
    if (c) mdb_cursor_close(c);
    if (rc != MDB_NOTFOUND) return fromLmdb(rc, "cannot read the free pages");
  }
  // The pages in memory: the system's page cache of the file, seen through
  // a mapping of our own (the store's map address is not given out).
  const std::size_t bytes = static_cast<std::size_t>(out.fileBytes);
  const long page = sysconf(_SC_PAGESIZE);
  const int fd = bytes && page > 0 && out.pageSize
                     ? ::open(impl_->store->path.c_str(), O_RDONLY | O_CLOEXEC)
                     : -1;
  void* map = fd >= 0 ? mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (fd >= 0) ::close(fd);
  if (map != MAP_FAILED) {
    std::vector<unsigned char> in((bytes + page - 1) / page);
    if (mincore(map, bytes, in.data()) == 0)
      for (std::size_t i = 0; i < in.size(); i++)
        if (in[i] & 1) {
          const std::uint64_t first = i * static_cast<std::uint64_t>(page) / out.pageSize;
          if (out.residentPages.empty() || out.residentPages.back() != first)
            out.residentPages.push_back(first);
        }
    munmap(map, bytes);
  }
  return {};
}

StoreStatus Txn::get(Table t, std::string_view key, std::string_view& value) {
  std::string_view stored;
  StoreStatus st = getStored(t, key, stored);
  value = {};
  if (!st.ok()) return st;
  // getStored left the stored key in keyBuf.
  if (!wholeEntry(val(impl_->keyBuf), val(stored), value)) {
    value = {};
    return impl_->store->damaged(
        t.id, "the entry of key " + std::to_string(key.size()) + " bytes fails its checksum");
  }
  return st;
}

StoreStatus Txn::put(Table t, std::string_view key, std::string_view value) {
  if (!impl_) return failure(StoreErr::Ended, "the transaction has ended");
  if (!impl_->write) return failure(StoreErr::Invalid, "a read transaction cannot write");
  if (StoreStatus st = impl_->usable(); !st.ok()) return st;
  if (StoreStatus st = storedKey(key, impl_->keyBuf); !st.ok()) return st;
  std::string stored = storedValue(impl_->keyBuf, value);
  StoreStatus st = impl_->writeStep(
      [&] {
        MDB_val k = val(impl_->keyBuf), v = val(stored);
        return mdb_put(impl_->txn, t.id, &k, &v, 0);
      },
      "cannot write a record");
  if (st.ok()) impl_->log.push_back({Impl::Change::Put, t.id, impl_->keyBuf, std::move(stored)});
  return st;
}

StoreStatus Txn::del(Table t, std::string_view key) {
  if (!impl_) return failure(StoreErr::Ended, "the transaction has ended");
  if (!impl_->write) return failure(StoreErr::Invalid, "a read transaction cannot write");
  if (StoreStatus st = impl_->usable(); !st.ok()) return st;
  if (StoreStatus st = storedKey(key, impl_->keyBuf); !st.ok()) return st;
  StoreStatus st = impl_->writeStep(
      [&] {
        MDB_val k = val(impl_->keyBuf);
        return mdb_del(impl_->txn, t.id, &k, nullptr);
      },
      "cannot delete a record");
  if (st.ok()) impl_->log.push_back({Impl::Change::Del, t.id, impl_->keyBuf, {}});
  return st;
}

StoreStatus Txn::commit() {
  if (!impl_) return failure(StoreErr::Ended, "the transaction has ended");
  if (StoreStatus st = impl_->usable(); !st.ok()) {
    if (st.err == StoreErr::Ended) abort();
    return st;
  }
  StoreStatus st;
  if (impl_->write) {
    for (Cursor::Impl* c : impl_->cursors) {
      mdb_cursor_close(c->cur);
      c->cur = nullptr;
      c->positioned = false;
    }
    st = impl_->writeStep(
        [&] {
          // LMDB ends the transaction at a commit, even at a failed one.
          MDB_txn* txn = impl_->txn;
          impl_->txn = nullptr;
          return mdb_txn_commit(txn);
        },
        "cannot commit");
    impl_->end(st.ok());
  } else {
    abort();
  }
  impl_.reset();
  return st;
}

void Txn::abort() {
  if (!impl_) return;
  if (!impl_->write && impl_->txn) {
    // A read transaction is reset and parked for the next beginRead.
    impl_->closeCursors();
    mdb_txn_reset(impl_->txn);
    Store::Impl& store = *impl_->store;
    std::lock_guard<std::mutex> lock(store.mu);
    --store.readers;
    if (store.parked.size() < kParkedReads) {
      store.parked.push_back(impl_.release());
    } else {
      impl_->dropSpares();
      mdb_txn_abort(impl_->txn);
      impl_.reset();
    }
    return;
  }
  if (impl_->txn) mdb_txn_abort(impl_->txn);
  impl_->txn = nullptr;
  impl_->end(false);
  impl_.reset();
}

// Detaches the cursors (a read transaction's are closed: LMDB frees only a
// write transaction's with it).
void Txn::Impl::closeCursors() {
  for (Cursor::Impl* c : cursors) {
    if (c->cur && !write) release(c->cur);
    c->cur = nullptr;
    c->txn = nullptr;
    c->positioned = false;
  }
  cursors.clear();
}

void Txn::Impl::release(MDB_cursor* cur) {
  if (spare.size() < kSpareCursors)
    spare.push_back(cur);
  else
    mdb_cursor_close(cur);
}

void Txn::Impl::dropSpares() {
  for (MDB_cursor* c : spare) mdb_cursor_close(c);
  spare.clear();
}

// Detaches the cursors and releases the transaction's hold on the store; the
// LMDB transaction has ended.
void Txn::Impl::end(bool committed) {
  closeCursors();
  std::lock_guard<std::mutex> lock(store->mu);
  if (write) {
    if (committed)
      for (auto& [name, dbi] : created) store->tables.emplace(name, dbi);
    store->writerActive = false;
    store->writerDone.notify_one();
  } else {
    --store->readers;
  }
}

// ---- Cursor
// ---------------------------------------------------------------------------------------

Cursor::Cursor() : impl_(std::make_unique<Impl>()) {}

Cursor::~Cursor() { close(); }

void Cursor::close() {
  Txn::Impl* t = impl_->txn;
  if (!t) return;
  if (impl_->cur) {
    if (t->write)
      mdb_cursor_close(impl_->cur);
    else
      t->release(impl_->cur);
  }
  t->cursors.erase(std::find(t->cursors.begin(), t->cursors.end(), impl_.get()));
  impl_->cur = nullptr;
  impl_->txn = nullptr;
  impl_->positioned = false;
}

StoreStatus Cursor::open(Txn& txn, Table t) {
  close();
  if (!txn.impl_) return failure(StoreErr::Ended, "the transaction has ended");
  if (StoreStatus st = txn.impl_->usable(); !st.ok()) return st;
  // A read transaction renews a spare cursor of the same table (LMDB keeps a
  // read-only cursor's memory past its transaction for just that).
  Txn::Impl& owner = *txn.impl_;
  int rc = MDB_NOTFOUND;
  if (!owner.write)
    for (std::size_t i = 0; i < owner.spare.size(); ++i) {
      MDB_cursor* c = owner.spare[i];
      if (mdb_cursor_dbi(c) != t.id) continue;
      owner.spare.erase(owner.spare.begin() + static_cast<std::ptrdiff_t>(i));
      rc = mdb_cursor_renew(owner.txn, c);
      if (rc == MDB_SUCCESS)
        impl_->cur = c;
      else
        mdb_cursor_close(c);
      break;
    }
  if (rc != MDB_SUCCESS) rc = mdb_cursor_open(owner.txn, t.id, &impl_->cur);
  if (rc != MDB_SUCCESS) {
    impl_->cur = nullptr;
    return fromLmdb(rc, "cannot open a cursor");
  }
  impl_->txn = txn.impl_.get();
  impl_->dbi = t.id;
  txn.impl_->cursors.push_back(impl_.get());
  return okStatus();
}

StoreStatus Cursor::Impl::move(MDB_cursor_op op, const MDB_val* seekKey) {
  if (!txn || !cur) return failure(StoreErr::Ended, "the cursor is not open");
  // Only a write transaction can turn unusable (another thread, a failed growth).
  if (txn->write || txn->failed)
    if (StoreStatus st = txn->usable(); !st.ok()) return st;
  // Where the walk stood: a read transaction's views stay valid until it
  // ends; a write transaction keeps a copy of its key.
  const std::string_view before = !positioned  ? std::string_view()
                                  : txn->write ? std::string_view(savedKey)
                                               : view(k);
  if (seekKey) k = *seekKey;
  const std::string_view target = seekKey ? view(*seekKey) : std::string_view();
  int rc = mdb_cursor_get(cur, &k, &v, op);
  positioned = rc == MDB_SUCCESS;
  if (!positioned) return fromLmdb(rc, "cannot move a cursor");
  std::string_view value;
  const std::string_view now = view(k);
  const bool moved = op == MDB_NEXT   ? compareKeys(now, before) > 0
                     : op == MDB_PREV ? compareKeys(now, before) < 0
                     : seekKey        ? compareKeys(now, target) >= 0
                                      : true;
  if (!moved || !wholeEntry(k, v, value)) {
    positioned = false;
    return txn->store->damaged(
        dbi, moved ? "an entry fails its checksum" : "a walk along the keys did not move forward");
  }
  v.mv_size = value.size();
  if (txn->write) savedKey.assign(now);
  return okStatus();
}

StoreStatus Cursor::first() { return impl_->move(MDB_FIRST, nullptr); }

StoreStatus Cursor::last() { return impl_->move(MDB_LAST, nullptr); }

StoreStatus Cursor::seek(std::string_view key) {
  if (StoreStatus st = storedKey(key, impl_->keyBuf); !st.ok()) return st;
  MDB_val k = val(impl_->keyBuf);
  return impl_->move(MDB_SET_RANGE, &k);
}

StoreStatus Cursor::next() {
  return impl_->move(impl_->positioned ? MDB_NEXT : MDB_FIRST, nullptr);
}

StoreStatus Cursor::prev() { return impl_->move(impl_->positioned ? MDB_PREV : MDB_LAST, nullptr); }

bool Cursor::positioned() const { return impl_->positioned; }

std::string_view Cursor::key() const {
  return impl_->positioned ? callerKey(impl_->k) : std::string_view();
}

std::string_view Cursor::value() const {
  return impl_->positioned ? view(impl_->v) : std::string_view();
}

}  // namespace engine
