// dbm.cpp: the local engine library (dbm.so): the 8 entry points the
// client's channel takes by ordinal, over one Engine.
//
// - Every entry runs the engine under one lock of the library's, so one call
//   runs at a time whatever threads the application calls from; the
//   runtime's copy inside this library is single-threaded.
// - Reads run on the calling thread, and so does a write transaction begun
//   and ended within one request while no session writes (the database's
//   open, a property committed on its own). A session's write transaction
//   belongs to the thread that began it, and the application may go on with
//   that connection on another thread, so whatever begins, uses or ends one
//   (a packet that execute() answers with Writes when run on the caller's
//   thread, the close of a session that writes, the end of the engine while
//   the thread runs) runs on the library's writer thread: the entry posts it
//   there and waits. That thread is started by the first such call, so a
//   connection that only reads never starts it.
// - The runtime copy is private (linked statically, every symbol but the
//   ordinals hidden, loaded RTLD_LOCAL): it is started by the first init with
//   the text files found beside this library and kept until the library is
//   unloaded. Ending the engine (the client's last disconnect) ends the
//   sessions and closes the database; the next init (the process's next
//   connect) finds the runtime running instead of reading its text files and
//   building its tables again.
// - No error or exception leaves an entry. Request failures are in the
//   reply's status; request() returns non-zero only when no engine runs.
// - A packet that would begin a write transaction while another session
//   writes waits (the entry polls) up to ENG_PARK_MS, then is refused.
// - The engine never sends server callbacks: the callback of open is not
//   kept.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "engine/exec.h"
#include "engine/store.h"
#include "engine/store_checked.h"
#include "nc/nc_proto.h"
#include "rt/byteorder.h"
#include "rt/exc.h"
#include "rt/paths.h"
#include "rt/rt_start.h"
#include "types/typ_start.h"

namespace {

using namespace rt;

constexpr u32 ENG_PARK_MS = 10000;  // how long a parked packet waits for the writer
constexpr u32 ENG_PARK_POLL_MS = 2;

// The library's writer thread: runs posted calls one at a time, in order.
class EngineThread {
 public:
  // The library's unload (or the end of the process) ends the engine and
  // the thread, whatever the application left running.
  ~EngineThread();
  // Runs work on the writer thread and returns when it is done.
  void call(const std::function<void()>& work) {
    Task task{&work};
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    queue_.push_back(&task);
    wake_.notify_all();
    done_.wait(lock, [&] { return task.done; });
  }
  // Runs work on the writer thread when it runs, else here; a thread that
  // never ran holds no write transaction.
  void callOrRun(const std::function<void()>& work) {
    bool running;
    {
      std::lock_guard lock(mu_);
      running = thread_.joinable();
    }
    if (running)
      call(work);
    else
      work();
  }
  // Ends the thread once its queue is empty (a later call starts it again).
  void stop() {
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake_.notify_all();
    lock.unlock();
    thread_.join();
    lock.lock();
    stopping_ = false;
  }

 private:
  struct Task {
    const std::function<void()>* work;
    bool done = false;
  };
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Task* t = queue_.front();
      queue_.pop_front();
      lock.unlock();
      try {
        (*t->work)();
      } catch (...) {
        // The entries catch their own failures; nothing may end this thread.
      }
      lock.lock();
      t->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<Task*> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

EngineThread& Worker();
// The engine's lock: held by every call of g_engine, on any thread. A mutex
// without a destructor to run, usable to the end of the process.
std::mutex g_engineMu;
engine::Engine* g_engine = nullptr;  // under g_engineMu

// Set once the writer thread's static object is destroyed (at the end of the
// process or the library's unload). The client's own exit handler may still
// call the entries after that, whatever order the destructors run in: they
// then answer as with no engine and never touch the destroyed object. A plain
// atomic has no destructor, so it stays readable to the end.
std::atomic<bool> g_workerGone{false};

// The folder of this library, where the text files of its runtime lie.
std::string LibraryFolder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void EndEngine() {
  std::lock_guard lock(g_engineMu);
  if (!g_engine) return;
  g_engine->terminate();
  delete g_engine;
  g_engine = nullptr;
}

// Set while the runtime runs because KeepRuntime started it (under
// g_engineMu). The engine leaves a runtime it did not start running at its
// end, so this one outlives every engine of the library's life.
bool g_runtimeKept = false;

// Starts the library's runtime when it does not run (the first init, or
// after a fatal error ended it). A failure is left to the engine's init,
// which tries again and says why.
void KeepRuntime() {
  if (EXC_RuntimeReady) return;
  TYP_InstallServices();
  TryContext entry;
  EXC_GuardedNoRegion(entry, [] { EXC_InitRuntime(); });
  g_runtimeKept = EXC_RuntimeReady != 0;
}

void EndKeptRuntime() {
  std::lock_guard lock(g_engineMu);
  if (g_runtimeKept && EXC_RuntimeReady) EXC_ShutdownRuntime();
  g_runtimeKept = false;
}

EngineThread::~EngineThread() {
  try {
    callOrRun(EndEngine);
    // The database's environment, kept by the engine's end for a next
    // connect that no longer comes.
    callOrRun(engine::Store::DropKeptEnvironment);
    callOrRun(EndKeptRuntime);
    stop();
  } catch (...) {
  }
  g_workerGone = true;
}

EngineThread& Worker() {
  static EngineThread w;
  return w;
}

// Runs work under the engine's lock on the writer thread; false (nothing
// run) once that is gone.
bool OnWriter(const std::function<void()>& work) {
  if (g_workerGone) return false;
  Worker().call([&] {
    std::lock_guard lock(g_engineMu);
    work();
  });
  return true;
}

// Runs work under the engine's lock on the calling thread; false (nothing
// run) once the library is being unloaded.
template <class F>
bool Here(F&& work) {
  if (g_workerGone) return false;
  std::lock_guard lock(g_engineMu);
  work();
  return true;
}

}  // namespace

extern "C" {

// 1: executes the packet in place.
u32 veldr_ordinal_1(u8* packet) {
  try {
    if (!packet) return engine::ENG_ERR_NO_SESSION;
    const u32 handle = RT_LoadLE32(packet + NC_HDR_SESSION);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ENG_PARK_MS);
    for (;;) {
      bool running = true;
      engine::ExecResult r = engine::ExecResult::Done;
      bool ran = Here([&] {
        if (!g_engine)
          running = false;
        else
          r = g_engine->execute(handle, packet, true);
      });
      if (ran && running && r == engine::ExecResult::Writes)
        ran = OnWriter([&] {
          if (!g_engine)
            running = false;
          else
            r = g_engine->execute(handle, packet);
        });
      if (!ran || !running) return engine::ENG_ERR_NO_SESSION;
      if (r == engine::ExecResult::Done) return 0;
      if (std::chrono::steady_clock::now() >= deadline) {
        Here([&] {
          if (g_engine) g_engine->refuse(handle, packet, engine::ENG_ERR_WRITER_BUSY);
        });
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(ENG_PARK_POLL_MS));
    }
  } catch (...) {
    return engine::ENG_ERR_INTERNAL;
  }
}

// 2: a new session.
u32 veldr_ordinal_2(u32* handle, u32 clientKind, u32, NcCallbackFn, u32) {
  try {
    if (!handle) return engine::ENG_ERR_NO_SESSION;
    *handle = 0;
    u32 rc = engine::ENG_ERR_NO_SESSION;
    Here([&] {
      if (g_engine) rc = g_engine->openSession(clientKind, "", *handle);
    });
    return rc;
  } catch (...) {
    return engine::ENG_ERR_INTERNAL;
  }
}

// 3: ends a session; an open write transaction is rolled back.
u32 veldr_ordinal_3(u32 handle) {
  try {
    bool writes = false;
    Here([&] {
      if (g_engine && !(writes = g_engine->sessionWrites(handle))) g_engine->closeSession(handle);
    });
    // Its write transaction is rolled back on the thread that began it.
    if (writes)
      OnWriter([&] {
        if (g_engine) g_engine->closeSession(handle);
      });
  } catch (...) {
  }
  return 0;
}

// 4: starts the engine and its runtime.
u32 veldr_ordinal_4(u32 cacheKb, u32 commitCache, u32, char* msg) {
  try {
    if (msg) msg[0] = 0;
    // The writer thread's object (not its thread, which starts with the first
    // write) is made before the runtime starts, so that it is destroyed before
    // the runtime's own statics: its destructor ends the runtime. Made first
    // by an end of the engine in an exit handler, it would be destroyed after
    // them.
    if (g_workerGone) return engine::ENG_ERR_NO_SESSION;
    Worker();
    u32 rc = 0;
    std::string message;
    rc = engine::ENG_ERR_NO_SESSION;
    Here([&] {
      if (!g_engine) g_engine = new engine::Engine;
      const std::string folder = LibraryFolder();
      if (!folder.empty()) OSL_SetProgramDirectory(folder.c_str());
      OSL_SetRuntimeBaseName("veldr");
      KeepRuntime();
      engine::EngineOptions options;
      options.cacheKb = cacheKb;
      options.commitCache = commitCache;
      options.local = true;
      // A file this user's engine knew whole and that is unchanged since
      // is not checked page by page again at each open.
      options.checkedFiles = engine::CheckedFilesDefaultFolder();
      // The application's next connect finds the file's environment open
      // while nothing changed the file meanwhile.
      options.keepEnvironment = true;
      rc = g_engine->init(options, message);
    });
    if (rc && msg) {
      const std::size_t n = std::min<std::size_t>(message.size(), NC_ENG_MESSAGE_SIZE - 1);
      std::memcpy(msg, message.data(), n);
      msg[n] = 0;
    }
    return rc;
  } catch (...) {
    return engine::ENG_ERR_INTERNAL;
  }
}

// 5: ends every session, the database and the writer thread.
u32 veldr_ordinal_5() {
  try {
    if (g_workerGone) return 0;
    Worker().callOrRun(EndEngine);
    Worker().stop();
  } catch (...) {
  }
  return 0;
}

// 6: the protocol version.
u32 veldr_ordinal_6() { return NC_PROTOCOL_VERSION; }

// 7, 8: taken by the client, never called.
u32 veldr_ordinal_7() { return 0; }
u32 veldr_ordinal_8() { return 0; }

}  // extern "C"

// The entries have the types the client calls them with.
static_assert(std::is_same_v<decltype(&veldr_ordinal_1), NcEngRequestFn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_2), NcEngOpenFn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_3), NcEngCloseFn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_4), NcEngInitFn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_5), NcEngTerminateFn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_6), NcEngVersionFn>);
static_assert(std::is_same_v<decltype(&veldr_ordinal_7), NcEngUnusedFn>);
