// veldr_start.cpp: what the driver library adds to the ODBC layer when it
// is loaded as veldr.so: the start of the ISAM implementation (the glue onto
// the record runtime, and the runtime's text order), and the library's
// process hooks: nothing at load, the free of what is left at unload and at
// process exit.
#include <cstdint>
#include <cstdlib>

#include "glue/glue.h"
#include "odbc/drv_api.h"
#include "sql/exe_ops.h"
#include "types/typ.h"

namespace {

// The SQL engine orders texts by the runtime's collation, whichever the
// character tables have installed by the time of the comparison.
std::int32_t RuntimeCollate(const std::uint8_t* a, std::uint32_t lengthA, const std::uint8_t* b,
                            std::uint32_t lengthB) {
  return rt::TYP_CollateText(a, lengthA, b, lengthB);
}

// What the loader runs when it maps and unmaps the library. The destructor
// functions of a library run after the static objects it registered at load
// are gone when the process exits; the exit handler registered at the
// driver's start runs before them (at exit, and at dlclose for this library),
// while the runtime is still whole.
__attribute__((constructor)) void LoadLibrary() { odbc::DRV_ProcessAttachHook(); }
__attribute__((destructor)) void UnloadLibrary() { odbc::DRV_ProcessDetachHook(); }

}  // namespace

void odbc::DRV_ProcessAttachHook() {}

void odbc::DRV_ProcessDetachHook() { DRV_LibraryUnload(); }

void odbc::DRV_StartIsamLayer() {
  glue::GLUE_InstallOps();
  sql::EXE_SetCollation(RuntimeCollate);
  std::atexit(DRV_ProcessDetachHook);
}
