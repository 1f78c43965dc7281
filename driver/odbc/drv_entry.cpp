// drv_entry.cpp: the pair of hooks around every exported call, the driver's
// start, and the registry of live handles.
//
// The runtime's state is process-wide and unguarded, so every exported call
// holds one process-wide recursive lock from DRV_EnterApi to DRV_LeaveApi
// (recursive: the driver may call back into its own entry, and SQLFetch
// takes the pair again around each bound column). The lock is a statically
// initialised POSIX mutex that is never destroyed, so a call at process exit
// or library unload still finds it.
//
// The registry holds every handle this driver handed out and not yet freed,
// with its kind. An exported function answers SQL_INVALID_HANDLE for a
// pointer that is not in it (null, freed, another driver's), so it never
// reads memory it does not own. It is touched only under the lock.
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <unordered_map>

#include "odbc/drv_api.h"
#include "odbc/drv_handles.h"
#include "sql/isam.h"

namespace odbc {

namespace {

pthread_mutex_t g_api_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
bool g_started = false;

// Allocated at the first registration and freed by DRV_ReleaseRegistry; a
// plain pointer so that no static destructor runs before the unload's free.
std::unordered_map<const void*, int>* g_handles = nullptr;

class Locked {
 public:
  Locked() { pthread_mutex_lock(&g_api_lock); }
  ~Locked() { pthread_mutex_unlock(&g_api_lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// The driver's string table as the ISAM layer loads it.
std::size_t LoadString(std::uint32_t id, char* buffer, std::size_t size) {
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(size, 0x7fffffff));
  const std::int32_t length = DRV_LoadMessage(nullptr, id, buffer, n);
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

void StartDriver() {
  g_started = true;
  sql::ISAM_SetStringLoader(LoadString);
  DRV_StartIsamLayer();
}

}  // namespace

void DRV_EnterApi() {
  pthread_mutex_lock(&g_api_lock);
  if (g_started) return;
  try {
    StartDriver();
  } catch (...) {
    g_started = false;  // the next call tries again; this one fails where it needs the layer
  }
}

void DRV_LeaveApi() { pthread_mutex_unlock(&g_api_lock); }

void DRV_RegisterHandle(const void* h, int kind) {
  Locked lock;
  if (h == nullptr) return;
  if (g_handles == nullptr) g_handles = new std::unordered_map<const void*, int>;
  (*g_handles)[h] = kind;
}

void DRV_ForgetHandle(const void* h) {
  Locked lock;
  if (g_handles != nullptr) g_handles->erase(h);
}

void DRV_LibraryUnload() {
  Locked lock;
  try {
    DRV_FreeAllEnvironments();
  } catch (...) {
    // The process is going: what could not be closed stays as it is.
  }
  delete g_handles;
  g_handles = nullptr;
}

int DRV_IsHandle(const void* h, int kind) {
  Locked lock;
  if (h == nullptr || g_handles == nullptr) return 0;
  const auto it = g_handles->find(h);
  return it != g_handles->end() && it->second == kind ? 1 : 0;
}

int DRV_IsEnvironment(const void* h) { return DRV_IsHandle(h, DRV_HANDLE_ENV); }
int DRV_IsConnection(const void* h) { return DRV_IsHandle(h, DRV_HANDLE_DBC); }
int DRV_IsStatement(const void* h) { return DRV_IsHandle(h, DRV_HANDLE_STMT); }

HandleError* DRV_HandleErrorOf(void* h, int kind) {
  if (!DRV_IsHandle(h, kind)) return nullptr;
  switch (kind) {
    case DRV_HANDLE_ENV:
      return &static_cast<OdbcEnvironment*>(h)->error;
    case DRV_HANDLE_DBC:
      return &static_cast<OdbcConnection*>(h)->error;
    case DRV_HANDLE_STMT:
      return &static_cast<OdbcStatement*>(h)->error;
    default:
      return nullptr;
  }
}

SQLRETURN DRV_NotSupported(HandleError& err) {
  DRV_ClearError(err);
  DRV_SetError(err, DRV_MSG_NOT_SUPPORTED);
  return SQL_ERROR;
}

}  // namespace odbc
