// bench.cpp: veldr_engine_bench [--records N] [--keep] [--profile]
//
// Loads N records (default 1,000,000) into one table in one write
// transaction through an engine in this process, then walks all of them in
// key order with READ_PACKED batches (FIND with a batch count, "=>" from the
// lowest key, then ">" after the last one returned):
//   - locally, through dbm.so's request entry, as the client's local channel
//     calls it;
//   - over loopback, through nc_tcp.so to a veldr-server child, framed with
//     checksum and sequence as the client's network channel frames it, once
//     plain and once over TLS (a certificate made for the run);
// and walks a copy of the same key/value data (key-0 image -> record) with
// a plain LMDB cursor; each walk warmed once, then the best of several kept
// (BestWalk), the plain cursor's and the local READ_PACKED walks taken in
// turn (BestWalks), the plain cursor's also alone at the end. Prints the
// times and the ratios to the faster of the plain cursor's two figures.
// Then, locally and over loopback, looks up single records by key (one FIND
// with a count of 1 per request) and prints the time per request, beside
// the floor of the wire: a round trip of packets of the same sizes between
// two processes that do nothing else, once with blocking reads and once
// with both sides spinning before they sleep, as the transport and the
// server do (VELDR_SPIN_US sets the window of all three).
// With --profile, only the load and one local READ_PACKED walk are made (for
// valgrind --tool=callgrind --collect-atstart=no
// --toggle-collect='*WalkOnce*': the instructions of that walk alone).
// dbm.so, nc_tcp.so, veldr-server and veldr-db are taken from this
// program's folder.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <lmdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "db/zerorun.h"
#include "engine/db.h"
#include "engine/exec.h"
#include "engine/tcp/spin_wait.h"
#include "nc/nc_auth.h"
#include "nc/nc_proto.h"
#include "rt/byteorder.h"
#include "rt/paths.h"
#include "rt/varray.h"

namespace {

using namespace rt;
using Clock = std::chrono::steady_clock;

constexpr u32 kRecordSize = 64;  // key (4 bytes, big-endian number) and payload
constexpr u32 kStamp = 1;
constexpr u8 kBatch = 255;  // records asked for per READ_PACKED; the reply takes what fits

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "veldr_engine_bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

std::string Folder() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

// The record of number i: its key, then bytes that vary with it (some zero
// runs, as real records have).
std::string Record(u32 i) {
  std::string r(kRecordSize, '\0');
  RT_StoreBE32(reinterpret_cast<u8*>(r.data()), i);
  for (u32 j = 8; j < 40; j++) r[j] = static_cast<char>('a' + (i + j) % 26);
  RT_StoreLE32(reinterpret_cast<u8*>(r.data()) + 48, i * 2654435761u);
  return r;
}

// The key layout block: key 0 = the first 4 bytes, no sums.
std::vector<u8> Layout() {
  alignas(4) u8 block[32] = {};
  auto* va = reinterpret_cast<VArray*>(block);
  VA_Init(va, sizeof block, 4);
  u8 key[8] = {}, sums[4] = {};
  RT_StoreLE16(key, 4);
  RT_StoreLE16(key + 2, 4);
  u32 slot = 0;
  VA_Insert(va, 0, &slot, key, sizeof key);
  VA_Insert(va, 1, &slot, sums, sizeof sums);
  return std::vector<u8>(block, block + VA_TotalSize(va));
}

// A request packet being built in a buffer of NC_BUFFER_SIZE bytes.
struct Packet {
  std::vector<u8> b = std::vector<u8>(NC_BUFFER_SIZE);
  u32 end = NC_HEADER_SIZE;

  void clear() {
    std::fill(b.begin(), b.begin() + NC_HEADER_SIZE, 0);
    end = NC_HEADER_SIZE;
  }
  u32 room() const { return NC_BUFFER_SIZE - end; }
  void w(u32 v) {
    RT_StoreLE32(b.data() + end, v);
    end += 4;
  }
  void op(u8 code, u8 b1 = 0, u16 w2 = 0) { w(code | u32{b1} << 8 | u32{w2} << 16); }
  void bytes(const void* d, u32 n, u8 pad = 0) {
    std::memcpy(b.data() + end, d, n);
    end += n;
    while (end % 4) b[end++] = pad;
  }
  void sel(u32 storage) {
    op(NC_OP_SELECT_TABLE);
    w(storage);
    w(kStamp);
  }
  void image(const std::string& plain) {
    std::vector<u8> out(DB_ZeroRunPackBound(static_cast<u32>(plain.size())) + 4);
    u32 n = DB_ZeroRunPack({reinterpret_cast<const u8*>(plain.data()), plain.size()}, out);
    n = DB_ZeroRunPad(out, n);
    w(n);
    bytes(out.data(), n, 0xFF);
  }
  u8* ready(u32 session) {
    RT_StoreLE16(b.data(), static_cast<u16>(end - 2));
    RT_StoreLE32(b.data() + NC_HDR_SESSION, session);
    return b.data();
  }
  u32 status() const { return RT_LoadLE32(b.data() + NC_HDR_STATUS); }
  u32 word(u32 i) const { return RT_LoadLE32(b.data() + NC_HEADER_SIZE + 4 * i); }
};

// One FIND on key 0 asking for `count` records: the search characters
// (little-endian in a word) and the key image.
void Find(Packet& p, u32 storage, u8 count, u32 search, const std::string& key) {
  p.clear();
  p.sel(storage);
  p.op(NC_OP_SET_KEY, 0, 4);
  p.w(4u << 16);
  p.w(0);
  p.w(0);
  p.op(NC_OP_FIND, count);
  p.w(0);
  p.w(search);
  p.image(key);
}

// One READ_PACKED request after `after` (the lowest key when empty).
void ReadPacked(Packet& p, u32 storage, const std::string& after) {
  if (after.empty())
    Find(p, storage, kBatch, '=' | '>' << 8, std::string(250, '\0'));
  else
    Find(p, storage, kBatch, '>', after);
}

// Takes the records of a READ_PACKED reply: their number; `last` becomes
// the key of the last one, `bytes` grows by their unpacked sizes.
u32 TakeBatch(const Packet& p, std::string& last, u64& bytes) {
  if (p.status()) Fail("a batch read failed with status " + std::to_string(p.status()));
  const u32 n = p.word(0) >> 24;
  const u32 size = RT_LoadLE16(p.b.data()) + 2u;
  u32 at = NC_HEADER_SIZE + 8;
  u8 rec[256];
  for (u32 i = 0; i < n; i++) {
    if (at + 4 > size) Fail("a batch reply ends early");
    const u32 length = RT_LoadLE32(p.b.data() + at) >> 16;
    at += 4;
    if (at + length > size) Fail("a batch reply ends early");
    const u32 got = DB_ZeroRunUnpack(std::span(p.b.data() + at, length), rec);
    if (got == DB_ZERORUN_BAD || got < 4) Fail("a record of a batch does not unpack");
    bytes += got;
    at += length;
  }
  if (n) last.assign(reinterpret_cast<const char*>(rec), 4);  // rec holds the last record
  return n;
}

// What one way of reaching the engine measured.
struct Timings {
  double walk = 0;     // seconds for the READ_PACKED walk
  u64 seen = 0;        // records it returned
  u64 bytes = 0;       // their unpacked bytes
  double lookups = 0;  // seconds for kLookups single-record FINDs
};

constexpr u32 kLookups = 20000;
// A walk of a few hundred thousand records takes milliseconds, and on a
// shared machine a single one says more about the neighbours than about the
// walk: each walk is made once untimed (its pages mapped and in the caches),
// then at least kWalks times and until kWalkSeconds have passed (at most
// kMaxWalks), and the best time is kept. The plain cursor and READ_PACKED are
// measured the same way, so their ratio does not move with the baseline's
// luck; the plain cursor and the local READ_PACKED walk take turns, so that
// the neighbours' load, which moves from second to second, falls on both.
constexpr u32 kWalks = 5;
constexpr u32 kMaxWalks = 40;
constexpr double kWalkSeconds = 0.5;

// The best time of `walk` (seconds), after one untimed walk.
double BestWalk(const std::function<void()>& walk) {
  walk();
  double best = 0, spent = 0;
  for (u32 i = 0; i < kMaxWalks && (i < kWalks || spent < kWalkSeconds); i++) {
    const auto start = Clock::now();
    walk();
    const double took = Seconds(start);
    spent += took;
    if (i == 0 || took < best) best = took;
  }
  return best;
}

// The best times of two walks made in turn, as BestWalk counts the rounds:
// each timed walk right after an untimed one of the same, so that it finds
// its own pages in the caches as a walk of BestWalk does, not the other's.
std::pair<double, double> BestWalks(const std::function<void()>& a,
                                    const std::function<void()>& b) {
  auto timed = [](const std::function<void()>& walk) {
    walk();
    const auto start = Clock::now();
    walk();
    return Seconds(start);
  };
  double bestA = 0, bestB = 0, spent = 0;
  for (u32 i = 0; i < kMaxWalks && (i < kWalks || spent < kWalkSeconds); i++) {
    const double tookA = timed(a), tookB = timed(b);
    spent += tookA + tookB;
    if (i == 0 || tookA < bestA) bestA = tookA;
    if (i == 0 || tookB < bestB) bestB = tookB;
  }
  return {bestA, bestB};
}

bool gProfile = false;  // --profile: one local walk, nothing else

// One READ_PACKED walk over the whole table: the records and their bytes.
void WalkOnce(Packet& p, u32 storage, const std::function<void(Packet&)>& exchange, u64& seen,
              u64& bytes) {
  std::string last;
  seen = bytes = 0;
  for (;;) {
    ReadPacked(p, storage, last);
    exchange(p);
    const u32 n = TakeBatch(p, last, bytes);
    if (n == 0) break;
    seen += n;
  }
}

// Walks the table with `exchange` (runs one packet in place), then looks up
// kLookups records of 0 to records - 1 by key, one FIND per request. With
// `beside`, that walk takes turns with each walk of the table and its best
// time goes to *besideBest.
void Measure(u32 storage, u32 records, const std::function<void(Packet&)>& exchange, Timings& t,
             const std::function<void()>* beside = nullptr, double* besideBest = nullptr) {
  Packet p;
  if (gProfile) {
    const auto start = Clock::now();
    WalkOnce(p, storage, exchange, t.seen, t.bytes);
    t.walk = Seconds(start);
    return;
  }
  bool first = true;
  const std::function<void()> walk = [&] {
    u64 seen = 0, bytes = 0;
    WalkOnce(p, storage, exchange, seen, bytes);
    if (!first && (seen != t.seen || bytes != t.bytes)) Fail("two walks saw other records");
    first = false;
    t.seen = seen;
    t.bytes = bytes;
  };
  if (beside)
    std::tie(*besideBest, t.walk) = BestWalks(*beside, walk);
  else
    t.walk = BestWalk(walk);
  const auto start = Clock::now();
  for (u32 i = 0; i < kLookups; i++) {
    std::string key(4, '\0');
    RT_StoreBE32(reinterpret_cast<u8*>(key.data()), static_cast<u32>((i * 2654435761u) % records));
    Find(p, storage, 1, '=', key);
    exchange(p);
    if (p.status() || (p.word(0) >> 24) != 1) Fail("a lookup by key did not find its record");
  }
  t.lookups = Seconds(start);
}

// ---- the load, in this process ---------------------------------------------------

u32 Load(const std::string& path, u32 records, double& seconds) {
  OSL_SetProgramDirectory(Folder().c_str());  // the runtime's text files lie beside it
  OSL_SetRuntimeBaseName("veldr");
  engine::Engine engine;
  std::string message;
  if (engine.init(engine::EngineOptions{}, message)) Fail("engine start: " + message);
  if (!engine::CreateDatabase(path, "Bench").ok()) Fail("cannot create " + path);
  u32 session = 0;
  engine.openSession(NC_CLIENT_KIND, "", session);
  Packet p;
  auto run = [&](const char* what) {
    engine.execute(session, p.ready(session));
    if (p.status()) Fail(std::string(what) + " failed with status " + std::to_string(p.status()));
  };
  p.op(NC_OP_OPEN_DATABASE);
  std::string name = path;
  name.resize(NC_NAME_SIZE, '\0');
  p.bytes(name.data(), NC_NAME_SIZE);
  run("open");

  const auto start = Clock::now();
  const std::vector<u8> layout = Layout();
  p.clear();
  p.sel(0);
  p.op(NC_OP_CREATE_STORAGE);
  p.bytes(layout.data(), static_cast<u32>(layout.size()));
  run("create");
  const u32 storage = p.word(1);
  p.clear();
  for (u32 i = 0; i < records; i++) {
    if (p.room() < 24 + DB_ZeroRunPackBound(kRecordSize) + 8) {
      run("insert");
      p.clear();
    }
    p.sel(storage);
    p.op(NC_OP_INSERT);
    p.w(~0u);
    p.w(0);
    p.image(Record(i));
  }
  p.op(NC_OP_END_TRANSACTION, 1);
  run("commit");
  seconds = Seconds(start);
  engine.terminate();
  return storage;
}

// ---- the local engine library ------------------------------------------------------

void MeasureLocal(const std::string& path, u32 storage, u32 records, Timings& t,
                  const std::function<void()>* beside, double* besideBest) {
  void* lib = dlopen((Folder() + "/dbm.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) Fail(dlerror());
  auto fn = [&](int i) {
    void* f = dlsym(lib, ("veldr_ordinal_" + std::to_string(i)).c_str());
    if (!f) Fail("dbm.so lacks an ordinal");
    return f;
  };
  auto request = reinterpret_cast<NcEngRequestFn>(fn(NC_ENG_REQUEST));
  char msg[NC_ENG_MESSAGE_SIZE] = "";
  if (reinterpret_cast<NcEngInitFn>(fn(NC_ENG_INIT))(8000, 1, 0, msg)) Fail(msg);
  u32 session = 0;
  reinterpret_cast<NcEngOpenFn>(fn(NC_ENG_OPEN))(&session, NC_CLIENT_KIND, 0, nullptr, 1000);
  auto exchange = [&](Packet& p) {
    if (request(p.ready(session))) Fail("the engine library failed");
  };
  Packet open;
  open.op(NC_OP_OPEN_DATABASE);
  std::string name = path;
  name.resize(NC_NAME_SIZE, '\0');
  open.bytes(name.data(), NC_NAME_SIZE);
  exchange(open);
  if (open.status()) Fail("dbm.so cannot open the database");
  Measure(storage, records, exchange, t, beside, besideBest);
  reinterpret_cast<NcEngCloseFn>(fn(NC_ENG_CLOSE))(session);
  reinterpret_cast<NcEngTerminateFn>(fn(NC_ENG_TERMINATE))();
  dlclose(lib);
}

// ---- the server over loopback -----------------------------------------------------

// With `tls`, the server gets a certificate made for the run in `folder`
// and the client trusts it (as a data source's SSLCA does).
void MeasureServer(const std::string& path, u32 storage, u32 records, bool tls,
                   const std::string& folder, Timings& t) {
  const std::string cert = folder + "/server.crt", key = folder + "/server.key";
  if (tls) {
    const std::string make = Folder() + "/veldr-db make-certificate '" + cert + "' '" + key +
                             "' --name 127.0.0.1 >/dev/null";
    if (std::system(make.c_str()) != 0) Fail("cannot make a certificate: " + make);
  }
  int out[2];
  if (pipe(out)) Fail("pipe");
  const std::string server = Folder() + "/veldr-server";
  const pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    if (tls)
      execl(server.c_str(), server.c_str(), path.c_str(), "--port", "0", "--cert", cert.c_str(),
            "--key", key.c_str(), nullptr);
    else
      execl(server.c_str(), server.c_str(), path.c_str(), "--port", "0", "--plain", nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char ch;
  pollfd pf{out[0], POLLIN, 0};
  while (poll(&pf, 1, 20000) > 0 && read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  const std::string prefix = "listening on 127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) Fail("the server did not start: " + line);
  const int port = std::stoi(line.substr(prefix.size()));

  void* lib = dlopen((Folder() + "/nc_tcp.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) Fail(dlerror());
  auto fn = [&](int i) { return dlsym(lib, ("veldr_ordinal_" + std::to_string(i)).c_str()); };
  u32 moduleWord = 0;
  reinterpret_cast<NcTrInitFn>(fn(NC_TR_INIT))(&moduleWord, "nc_tcp.so", 1, 1);
  NcTransportBlock conn{};
  if (reinterpret_cast<NcTrConnectFn>(fn(NC_TR_CONNECT))(&conn, "127.0.0.1", port) < 0)
    Fail("cannot connect to the server");
  if (tls) {
    const std::string options = "ca=" + cert + "\nhost=127.0.0.1\n";
    char why[NC_TLS_ERROR_MAX] = "";
    NcTlsRequest request{options.c_str(), why, sizeof why};
    if (reinterpret_cast<NcTrUnused16Fn>(fn(NC_TR_SECURE))(&conn, reinterpret_cast<uptr>(&request)))
      Fail(std::string("the TLS step failed: ") + why);
  }
  auto send = reinterpret_cast<NcTrSendFn>(fn(NC_TR_SEND));
  auto receive = reinterpret_cast<NcTrReceiveFn>(fn(NC_TR_RECEIVE));

  // The user's proof first (the bench's database has no users: any passes).
  Packet proof;
  if (NC_BuildAuthProof(NcAuthProof{NC_AUTH_PASSWORD, "BENCH", "bench"}, proof.b.data()) == 0 ||
      send(&conn, proof.b.data()) || receive(&conn, proof.b.data(), NC_HEADER_SIZE) ||
      proof.status())
    Fail("the server refused the user's proof");
  Packet login;
  RT_StoreLE16(login.b.data(), NC_LOGIN_PACKET_SIZE - 2);
  login.b[NC_HDR_KIND] = NC_PKT_LOGIN;
  RT_StoreLE16(login.b.data() + NC_HDR_SEQUENCE, 1);
  RT_StoreLE32(login.b.data() + NC_LOGIN_VERSION, NC_PROTOCOL_VERSION);
  RT_StoreLE32(login.b.data() + NC_LOGIN_PROGRESS, 1000);
  RT_StoreLE32(login.b.data() + NC_LOGIN_CLIENT, NC_CLIENT_KIND);
  RT_StoreLE16(login.b.data() + NC_HDR_CHECKSUM, NC_PacketChecksum(login.b.data()));
  if (send(&conn, login.b.data()) || receive(&conn, login.b.data(), NC_LOGIN_PACKET_SIZE) ||
      login.status())
    Fail("the login failed");
  const u32 session = RT_LoadLE32(login.b.data() + NC_HDR_SESSION);
  u16 sequence = 0;
  auto exchange = [&](Packet& p) {
    u8* b = p.ready(session);
    RT_StoreLE16(b + NC_HDR_SEQUENCE, ++sequence);
    RT_StoreLE16(b + NC_HDR_CHECKSUM, NC_PacketChecksum(b));
    if (send(&conn, b) || receive(&conn, b, NC_BUFFER_SIZE)) Fail("the connection failed");
    if (RT_LoadLE16(b + NC_HDR_CHECKSUM) != NC_PacketChecksum(b)) Fail("a bad checksum");
    sequence = RT_LoadLE16(b + NC_HDR_SEQUENCE);
  };
  Packet open;
  open.op(NC_OP_OPEN_DATABASE);
  open.bytes(std::string(NC_NAME_SIZE, '\0').data(), NC_NAME_SIZE);
  exchange(open);
  if (open.status()) Fail("the server cannot open the database");
  Measure(storage, records, exchange, t);
  reinterpret_cast<NcTrDisconnectFn>(fn(NC_TR_DISCONNECT))(&conn);
  dlclose(lib);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(out[0]);
}

// ---- the floor of the wire ---------------------------------------------------------

// Round trips of a request of `ask` bytes and a reply of `answer` bytes over
// loopback TCP (TCP_NODELAY, blocking reads) between this process and a
// child that only echoes: what a request through the server costs at least.
// With `spin`, each side waits for its message as the transport and the
// server do (spin_wait.h: a spin while its gate is open, then poll).
double LoopbackRoundTrip(size_t ask, size_t answer, u32 trips, bool spin) {
  const int ear = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (ear < 0 || bind(ear, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(ear, 1) ||
      getsockname(ear, reinterpret_cast<sockaddr*>(&a), &len))
    Fail("no loopback socket");
  auto exact = [spin](int fd, u8* p, size_t n) {
    if (spin) {
      static spinwait::SpinGate gate;  // one per process: each side has its own
      pollfd w{fd, POLLIN, 0};
      spinwait::Wait(gate, &w, 1, [&] { return poll(&w, 1, -1); });
    }
    for (size_t got = 0; got < n;) {
      const ssize_t r = recv(fd, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  const int on = 1;
  const pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    const int fd = accept(ear, nullptr, nullptr);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<u8> b(std::max(ask, answer));
    while (exact(fd, b.data(), ask))
      if (send(fd, b.data(), answer, MSG_NOSIGNAL) != static_cast<ssize_t>(answer)) break;
    _exit(0);
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) Fail("no loopback connect");
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::vector<u8> b(std::max(ask, answer));
  const auto start = Clock::now();
  for (u32 i = 0; i < trips; i++)
    if (send(fd, b.data(), ask, MSG_NOSIGNAL) != static_cast<ssize_t>(ask) ||
        !exact(fd, b.data(), answer))
      Fail("the echo failed");
  const double seconds = Seconds(start);
  close(fd);
  close(ear);
  waitpid(pid, nullptr, 0);
  return seconds / trips;
}

// ---- the plain cursor -------------------------------------------------------------

// A copy of the records in a plain LMDB database (key-0 image -> record),
// walked with a plain cursor.
class PlainCopy {
 public:
  PlainCopy(const std::string& folder, u32 records) {
    const std::string dir = folder + "/plain";
    std::filesystem::create_directory(dir);
    MDB_txn* txn = nullptr;
    if (mdb_env_create(&env_) || mdb_env_set_mapsize(env_, size_t{16} << 30) ||
        mdb_env_open(env_, dir.c_str(), 0, 0644))
      Fail("cannot open the plain LMDB copy");
    mdb_txn_begin(env_, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi_);
    for (u32 i = 0; i < records; i++) {
      std::string r = Record(i);
      MDB_val k{4, r.data()}, v{r.size(), r.data()};
      if (mdb_put(txn, dbi_, &k, &v, MDB_APPEND)) Fail("cannot fill the plain LMDB copy");
    }
    if (mdb_txn_commit(txn)) Fail("cannot commit the plain LMDB copy");
  }
  ~PlainCopy() { mdb_env_close(env_); }
  PlainCopy(const PlainCopy&) = delete;
  PlainCopy& operator=(const PlainCopy&) = delete;

  // One walk of every record, each value's last byte read.
  void walk() {
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
    MDB_cursor* c = nullptr;
    mdb_cursor_open(txn, dbi_, &c);
    MDB_val k, v;
    u64 n = 0, b = 0;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      n++;
      b += v.mv_size + static_cast<const u8*>(v.mv_data)[v.mv_size - 1];
    }
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
    seen = n;
    bytes = b;
  }

  u64 seen = 0, bytes = 0;

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  u32 records = 1000000;
  bool keep = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--records" && i + 1 < argc) {
      records = static_cast<u32>(std::stoul(argv[++i]));
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--profile") {
      gProfile = true;
    } else {
      std::fprintf(stderr, "usage: veldr_engine_bench [--records N] [--keep] [--profile]\n");
      return 2;
    }
  }
  if (records == 0) {
    std::fprintf(stderr, "veldr_engine_bench: --records must be at least 1\n");
    return 2;
  }
  std::string folder = (std::filesystem::temp_directory_path() / "veldr_bench_XXXXXX").string();
  if (!mkdtemp(folder.data())) Fail("cannot make a folder");
  const std::string path = folder + "/bench.qdb";

  double load = 0, plain = 0;
  Timings local, remote, secured;
  const u32 storage = Load(path, records, load);
  PlainCopy copy(folder, records);
  const std::function<void()> plainWalk = [&] { copy.walk(); };
  MeasureLocal(path, storage, records, local, gProfile ? nullptr : &plainWalk, &plain);
  if (gProfile) {
    std::printf("records            %u (%u bytes each)\n", records, kRecordSize);
    std::printf("READ_PACKED local, one walk  %9.4f s (%llu records)\n", local.walk,
                static_cast<unsigned long long>(local.seen));
    if (!keep) std::filesystem::remove_all(folder);
    return local.seen == records ? 0 : 1;
  }
  MeasureServer(path, storage, records, false, folder, remote);
  MeasureServer(path, storage, records, true, folder, secured);
  // The plain cursor once more on its own, walks after walks: the ratios
  // take the faster of its two figures.
  const double plainAlone = BestWalk(plainWalk);
  const double plainTurns = plain;
  plain = std::min(plainAlone, plainTurns);
  if (local.seen != records || remote.seen != records || secured.seen != records ||
      copy.seen != records)
    Fail("a walk did not see every record");
  // A lookup's request (header, SELECT_TABLE, SET_KEY, FIND and the key)
  // and its reply (header, w0, w1 and one record).
  Packet probe;
  Find(probe, storage, 1, '=', std::string(4, '\0'));
  const double floor =
      LoopbackRoundTrip(probe.end, NC_HEADER_SIZE + 12 + kRecordSize, kLookups, false);
  const double spinFloor =
      LoopbackRoundTrip(probe.end, NC_HEADER_SIZE + 12 + kRecordSize, kLookups, true);

  const double perRecord = 1e6 / records;  // seconds to microseconds per record
  std::printf("records            %u (%u bytes each)\n", records, kRecordSize);
  std::printf("load, one txn      %9.4f s  %8.3f us per record\n", load, load * perRecord);
  std::printf("plain LMDB cursor  %9.4f s  %8.3f us per record (in turns with the local walk)\n",
              plainTurns, plainTurns * perRecord);
  std::printf("plain LMDB cursor  %9.4f s  %8.3f us per record (alone)\n", plainAlone,
              plainAlone * perRecord);
  const std::pair<const char*, const Timings*> ways[] = {
      {"local     ", &local}, {"server    ", &remote}, {"server TLS", &secured}};
  for (const auto& [name, t] : ways)
    std::printf("READ_PACKED %s %9.4f s  %8.3f us per record  %6.1f x the faster plain cursor\n",
                name, t->walk, t->walk * perRecord, plain > 0 ? t->walk / plain : 0.0);
  for (const auto& [name, t] : ways)
    std::printf("FIND by key %s %9.4f s  %8.3f us per request (%u requests)\n", name, t->lookups,
                t->lookups * 1e6 / kLookups, kLookups);
  std::printf("loopback round trip, echo only  %8.3f us (%u bytes out, %u back)\n", floor * 1e6,
              probe.end, NC_HEADER_SIZE + 12 + kRecordSize);
  std::printf(
      "the same, both sides spinning first  %8.3f us (up to %lld us, VELDR_SPIN_US)\n",
      spinFloor * 1e6,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::microseconds>(spinwait::Window()).count()));
  if (keep)
    std::printf("kept in %s\n", folder.c_str());
  else
    std::filesystem::remove_all(folder);
  return 0;
}
