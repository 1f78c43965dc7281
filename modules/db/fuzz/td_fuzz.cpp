// td_fuzz.cpp: libFuzzer target for the reader of stored table definitions.
//
// The input bytes are one stored definition, handed over in an exact-size
// buffer so that any read past the end is caught. The reader either refuses
// them with an error or gives a compiled TD; a TD it accepts must write a
// stored form that it accepts again. Nothing may crash, hang or read out of
// bounds.
//
// The runtime starts once, with the shipped text files of the build's output
// folder (VELDR_OUT_DIR), and so does the record runtime
// (DB_ModuleInit): the reader takes the defaults of the properties from type
// class 0x13.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "db/db_module.h"
#include "db/td.h"
#include "db/td_store.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/paths.h"
#include "rt/rt_start.h"
#include "types/typ_start.h"

namespace {

rt::u32 silent(char*, rt::u32, rt::u32 answer, rt::ErrorCode) { return answer; }

void start() {
  if (rt::OSL_SetProgramDirectory(VELDR_OUT_DIR) != 0 || rt::OSL_SetRuntimeBaseName("veldr") != 0)
    std::abort();
  rt::ERR_ShowMessageHook = silent;
  rt::TYP_InstallServices();
  rt::TryContext entry;
  rt::EXC_GuardedNoRegion(entry, [] { rt::EXC_InitRuntime(); });
  if (!rt::EXC_RuntimeReady) std::abort();
  rt::DB_ModuleInit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool started = (start(), true);
  (void)started;
  if (size > 1 << 20) return 0;
  std::uint8_t* exact = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(exact, data, size);
  rt::TryContext entry;
  rt::EXC_Guarded(entry, [&] {
    rt::EXC_Region(rt::EXC_REPORT_SILENT, [&] {
      rt::TD* td = rt::DB_TDFromStored(exact, static_cast<rt::u32>(size), nullptr);
      void* form = rt::DB_TDStoreForm(td);
      // What the reader accepted, it accepts again in the form it writes.
      const int again = rt::EXC_Region(rt::EXC_REPORT_SILENT, [&] {
        rt::MEM_Free(rt::DB_TDFromStored(form, rt::MEM_Size(form), nullptr));
      });
      if (again) std::abort();
      rt::MEM_Free(form);
      rt::MEM_Free(td);
    });
  });
  if (!rt::EXC_RuntimeReady) std::abort();  // an error ended the runtime
  std::free(exact);
  return 0;
}
