// filter_fuzz.cpp: libFuzzer target for the filter compiler and writer.
//
// Input: one byte choosing the field's type, one byte of flags (bit 0 pattern
// mode, bits 1-2 the number of arguments, values of the field's type), then the filter
// text. The runtime is started once; every input runs in its own try region,
// so an error the compiler raises is an ordinary outcome. A filter that
// compiles is checked, written back as text and, when no arguments took
// part, compiled again: it must give the same bytes. Run it with
// VELDR_OUT_DIR set to the build's output folder (the shipped texts).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "db/db_module.h"
#include "db/flt.h"
#include "rt/byteorder.h"
#include "rt/err.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/paths.h"
#include "rt/rt_start.h"
#include "rt/taglist.h"
#include "rt/varray.h"
#include "rt/err_text.h"
#include "types/typ.h"
#include "types/typ_start.h"

using namespace rt;

namespace {

constexpr TypeCode kTypes[] = {TYP_INTEGER,  TYP_CODE,         TYP_TEXT,    TYP_DECIMAL,
                               TYP_OPTION,   TYP_DATE,         TYP_TIME,    TYP_BOOLEAN,
                               TYP_VARBYTES, TYP_DATE_FORMULA, TYP_VALUEREF};
constexpr i16 kSizes[] = {4, 32, 32, 12, 4, 4, 4, 4, 4, 32, 8};

u32 silent(char*, u32, u32 answer, ErrorCode) { return answer; }

// One table per type: the field (number 1) and the sentinel.
struct Tables {
  TD* td[std::size(kTypes)];
};

// The runtime starts with the shipped text files of the build's output
// folder.
Tables* start() {
  if (OSL_SetProgramDirectory(VELDR_OUT_DIR) != 0 || OSL_SetRuntimeBaseName("veldr") != 0)
    std::abort();
  ERR_ShowMessageHook = silent;
  TYP_InstallServices();
  TryContext entry;
  EXC_GuardedNoRegion(entry, [] { EXC_InitRuntime(); });
  if (!EXC_RuntimeReady) std::abort();
  DB_ModuleInit();  // the compiler's messages show their arguments through class 0x13
  static Tables t;
  for (u32 i = 0; i < std::size(kTypes); ++i) {
    TD* td = static_cast<TD*>(MEM_AllocZero(sizeof(TD)));
    td->obj.id = 50000 + static_cast<i32>(i);
    VArray* va = static_cast<VArray*>(MEM_AllocZero(256));
    VA_Init(va, 256, sizeof(FieldDesc));
    u8 props[48] = {};
    u32 flags = DB_FIELD_ENABLED;
    if (kTypes[i] == TYP_OPTION) {
      u8 captions[32] = {};
      TAG_Set(captions, sizeof captions, 1, "Open", 5);
      TAG_Set(captions, sizeof captions, 2, "Closed", 7);
      TAG_Set(props, sizeof props, DB_PROP_OPTIONSTRING, captions, TAG_Size(captions));
      flags |= DB_FIELD_HAS_OPTIONS;
    }
    FieldDesc f{0, 1, flags, kTypes[i], 0};
    VA_Insert(va, 0, &f, props, TAG_Size(props));
    FieldDesc end{0, 0, 0, 0, kSizes[i]};
    const u8 none[4] = {};
    VA_Insert(va, 1, &end, none, 4);
    td->fieldView = va;
    t.td[i] = td;
  }
  return &t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Tables* tables = start();
  if (size < 2) return 0;
  const u32 which = data[0] % std::size(kTypes);
  const u32 patterns = data[1] & 1;
  const u32 argc = (data[1] >> 1) & 3;
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  const TD* td = tables->td[which];
  const FieldDesc* field = DB_TDFieldAt(td, 0);

  // Arguments are values of the field's own type: texts for Text and Code,
  // else 32 bytes (as many as the largest other type, a date formula, takes)
  // holding 1, 2 and 3 in their first word.
  alignas(8) static const i32 values[3][8] = {{1}, {2}, {3}};
  const void* ints[] = {values[0], values[1], values[2]};
  const void* texts[] = {"a", "B*", "''"};
  const TypeCode t = kTypes[which];
  const bool textual = t == TYP_CODE || t == TYP_TEXT;
  std::span<const void* const> args(textual ? texts : ints, argc);

  TryContext ctx;
  EXC_Try(ctx, EXC_TopFrame->owner, [&] {
    EXC_SetReportMode(&ctx, EXC_REPORT_KEEP);
    std::vector<u8> out(DB_FLT_BUFFER);
    u32 pos = 0;
    DB_FltCompile(out, text.c_str(), &pos, args, 0, td, field, &ERR_CatchNone, patterns);
    if (pos > text.size()) std::abort();
    if (!DB_FltWellFormed(out.data(), DB_FLT_BUFFER, DB_FLT_MAX_VALUE)) std::abort();
    if (argc != 0) return;  // a written value could read as a reference
    // Variable bytes and BLOB references format as captions of "has data",
    // which do not read back as the same bytes.
    if (kTypes[which] == TYP_VARBYTES || kTypes[which] == TYP_VALUEREF) return;
    char written[2000];
    const u32 n = DB_FltToTextTD(td, nullptr, 1, written, sizeof written, out.data(), 0, 0);
    if (n >= sizeof written - 1) return;
    std::vector<u8> again(DB_FLT_BUFFER);
    pos = 0;
    DB_FltCompile(again, written, &pos, {}, 0, td, field, &ERR_CatchNone, patterns);
    if (std::memcmp(out.data(), again.data(), DB_FltSize(out.data())) == 0) return;
    // Two kinds of literal read back to other bytes of the same value: a
    // time's milliseconds, which the format does not show, and a Code whose
    // blanks the evaluation drops while its size still counts them (the
    // size is the text's length + 2). The text must then be stable.
    if (kTypes[which] != TYP_TIME && kTypes[which] != TYP_CODE) std::abort();
    char rewritten[2000];
    const u32 m = DB_FltToTextTD(td, nullptr, 1, rewritten, sizeof rewritten, again.data(), 0, 0);
    if (m != n || std::memcmp(written, rewritten, n) != 0) std::abort();
  });
  EXC_PopTry();
  if (ERR_LastCode()) MEM_Free(ERR_TakeText());
  return 0;
}
