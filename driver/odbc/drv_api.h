// drv_api.h: what the exported ODBC functions need beside the entry points of
// drv_handles.h: the handle kinds of the registry, the error state of a live
// handle, the shared answer of a function the driver does not offer, and the
// start of the ISAM implementation, which the driver library supplies.
#pragma once

#include <sql.h>

#include "odbc/drv_msg.h"

namespace odbc {

// Kinds of DRV_RegisterHandle.
inline constexpr int DRV_HANDLE_ENV = 1;
inline constexpr int DRV_HANDLE_DBC = 2;
inline constexpr int DRV_HANDLE_STMT = 3;

// 1 when `h` is a live handle of `kind`.
int DRV_IsHandle(const void* h, int kind);

// The error state of the live handle `h` of `kind`; null when it is not one.
HandleError* DRV_HandleErrorOf(void* h, int kind);

// The library's unload (and the process's exit): under the API lock, frees
// every environment still allocated (DRV_FreeAllEnvironments), then the
// registry itself. Starts nothing: a library loaded and unloaded without a
// call leaves nothing behind. Never throws.
void DRV_LibraryUnload();

// The library's process hooks, which the driver library defines: the attach
// hook runs when the library is loaded and does nothing (the driver starts at
// its first call, DRV_EnterApi); the detach hook calls DRV_LibraryUnload and
// runs both at unload and at process exit (the second finds nothing left).
void DRV_ProcessAttachHook();
void DRV_ProcessDetachHook();

// Clears the handle's message, leaves 1003 "Not supported" and returns
// SQL_ERROR: the answer of every export whose function is not built.
SQLRETURN DRV_NotSupported(HandleError& err);

// Installs the ISAM implementation the driver works on and what comes with it
// (the runtime's text collation). Called once, by the first DRV_EnterApi.
// The driver library defines it (the ISAM glue); the tests define their own,
// which leaves the installed ISAM test double in place.
void DRV_StartIsamLayer();

}  // namespace odbc
