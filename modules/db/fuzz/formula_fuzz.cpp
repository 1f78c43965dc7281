// formula_fuzz.cpp: libFuzzer target for the formula texts of type class 0x13.
//
// The first input byte chooses the type, the rest is the text, handed over
// in an exact-size buffer so that any read past its end is caught. Each run
// evaluates the text against a small table (FILTER values go through the
// filter compiler and writer that the module start installs), formats a
// value that was read back into text and reads that text again, and formats
// the input bytes themselves as a stored value of the type (in a buffer of
// the type's largest size, as a stored definition holds it).
// Nothing may crash, hang or read out of bounds; every failure must be a
// raised runtime error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "db/db_module.h"
#include "db/formula_type.h"
#include "db/td_template.h"
#include "rt/exc.h"
#include "rt/paths.h"
#include "rt/rt_start.h"
#include "rt/taglist.h"
#include "types/cht.h"
#include "types/typ.h"
#include "types/typ_format.h"
#include "types/typ_start.h"

namespace {

using namespace rt;

const TypeCode kTypes[] = {
    DB_TYPE_OBJREC,         DB_TYPE_TABLEREF,        DB_TYPE_FIELDNO,        DB_TYPE_FIELDLIST,
    DB_TYPE_CALCFORMULA,    DB_TYPE_FIELDFILTER,     DB_TYPE_CALCFILTERLIST, DB_TYPE_OBJREF2,
    DB_TYPE_FIXEDFIELDLIST, DB_TYPE_TABLERELATION,   DB_TYPE_OBJID,          DB_TYPE_PERMISSION,
    DB_TYPE_VIEW,           DB_TYPE_FIELDFILTERLIST, DB_TYPE_PERMISSIONLIST, DB_TYPE_OBJREF10,
    DB_TYPE_FILTERELEMENT,  DB_TYPE_FILTERLIST,      DB_TYPE_FILTERLIST2,    DB_TYPE_FILTERELEMENT3,
    DB_TYPE_FILTERLIST3,    DB_TYPE_FILTERLIST4,     DB_TYPE_OBJREF5,        DB_TYPE_FILTERELEMENT2,
};

TD* g_table = nullptr;
u32 g_tableNo = 18;

const TD* tableByNumber(u32 no) { return no == 18 ? g_table : nullptr; }
u32 objectName(char* out, u32 size, u32 type, u32 id) {
  if (type != 1 || id != 18 || size < 9) return 0;
  std::memcpy(out, "Customer", 9);
  return 8;
}
u32 objectFind(u32 type, const char* text, u32 length) {
  return type == 1 && length == 8 && CHT_CompareBytes(text, "Customer", 8, CHT_UPPER) == 0 ? 18 : 0;
}
u32 silent(char*, u32, u32 answer, ErrorCode) { return answer; }

// The runtime starts with its value types and the shipped text files of the
// build's output folder, then the record runtime, then the table.
void start() {
  ERR_ShowMessageHook = silent;
  if (OSL_SetProgramDirectory(VELDR_OUT_DIR) != 0 || OSL_SetRuntimeBaseName("veldr") != 0)
    std::abort();
  TYP_InstallServices();
  TryContext entry;
  EXC_GuardedNoRegion(entry, [] { EXC_InitRuntime(); });
  if (!EXC_RuntimeReady) std::abort();
  DB_ModuleInit();
  // The table belongs to the runtime's owner, not to the region (which frees
  // what it owns when it closes).
  void* owner = EXC_TopFrame->owner;
  const int failed = EXC_Region(EXC_REPORT_SILENT, [owner] {
    OwnerFrame frame;
    EXC_PushFrame(&frame, owner);
    g_table = DB_NewTDTemplate(18, "Customer");
    DB_TDAddField(g_table, 1, TYP_CODE, 22, "No.");
    DB_TDAddField(g_table, 2, TYP_TEXT, 31, "Name");
    DB_TDAddField(g_table, 3, TYP_INTEGER, 4, "Kind");
    DB_TDAddField(g_table, 5, TYP_DECIMAL, 12, "Balance");
    DB_TDAddField(g_table, 7, TYP_BOOLEAN, 4, "Blocked");
    EXC_PopFrame(&frame);
  });
  if (failed) std::abort();
  DB_FormulaHooks.objectName = objectName;
  DB_FormulaHooks.objectFind = objectFind;
  DB_FormulaHooks.tableByNumber = tableByNumber;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool started = (start(), true);
  (void)started;
  if (size == 0) return 0;
  const TypeCode type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  std::vector<char> text(data + 1, data + size);
  const u32 length = static_cast<u32>(text.size());

  DbTableContext context{DB_CONTEXT_TABLENO, &g_tableNo};
  u32 fieldNo = 2;
  const TypParam params[] = {TypArg(DB_TYPE_TABLECONTEXT, &context),
                             TypArg(DB_TYPE_FIELDNO, &fieldNo), TypEnd()};
  std::vector<u8> value(1000, 0);
  std::vector<char> written(4000, 0);

  // Text to value, and a value read back to text and read again.
  int failed = EXC_Region(EXC_REPORT_SILENT, [&] {
    TYP_Evaluate(value.data(), static_cast<u32>(value.size()), type, length ? text.data() : "",
                 length, nullptr, params);
  });
  if (!failed) {
    EXC_Region(EXC_REPORT_SILENT, [&] {
      u32 n = TYP_Format(written.data(), static_cast<u32>(written.size()), value.data(), type,
                         nullptr, params) &
              0xFFFF;
      std::vector<u8> again(1000, 0);
      TYP_Evaluate(again.data(), static_cast<u32>(again.size()), type, written.data(), n, nullptr,
                   params);
    });
  }

  // The input bytes as a stored value of the type.
  std::vector<u8> stored(1100, 0);
  std::memcpy(stored.data(), data + 1, size - 1 < stored.size() ? size - 1 : stored.size());
  EXC_Region(EXC_REPORT_SILENT, [&] {
    TYP_ValueSize(type, stored.data());
    TYP_Format(written.data(), static_cast<u32>(written.size()), stored.data(), type, nullptr,
               params);
  });
  return 0;
}
