// db_module.cpp: the record runtime's start and the filter hooks of the
// formula texts (see db_module.h).
#include "db/db_module.h"

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "db/db_err.h"
#include "db/flt.h"
#include "db/flt_match.h"
#include "db/formula_type.h"
#include "db/obj_load.h"
#include "db/rec_image.h"
#include "db/rec_write.h"
#include "db/recbuf.h"
#include "db/td.h"
#include "db/td_commit.h"
#include "rt/byteorder.h"
#include "types/cht.h"
#include "rt/taglist.h"
#include "rt/varray.h"

namespace rt {

namespace {

constexpr u32 kField = 1;

// A compiled description of one field of a type: the field, its property
// list (the option captions of an Option field) and the sentinel.
class OneField {
 public:
  OneField(TypeCode type, const void* options) {
    const u32 optionSize = options ? TAG_Size(options) : 0;
    std::vector<u8> props(4 + RT_Round4(optionSize) + 4, 0);
    u32 flags = DB_FIELD_ENABLED | DB_FIELD_ENABLED_NORMAL;
    if (options) {
      TAG_Set(props.data(), static_cast<u32>(props.size()), DB_PROP_OPTIONSTRING, options,
              optionSize);
      flags |= DB_FIELD_HAS_OPTIONS;
    }
    const u32 propSize = TAG_Size(props.data());
    block_.assign(VA_HEADER_SIZE + 2 * sizeof(FieldDesc) + propSize + 4 + 64, 0);
    VArray* va = reinterpret_cast<VArray*>(block_.data());
    VA_Init(va, static_cast<i32>(block_.size()), sizeof(FieldDesc));
    const FieldDesc field{0, kField, flags, type, 0};
    VA_Insert(va, 0, &field, props.data(), propSize);
    // The stored size: the type's, or for a variable-size type the largest
    // value a filter holds.
    const i32 size = TYP_ValueSize(type, nullptr);
    const i32 stored = size > 0 ? size : static_cast<i32>(DB_FLT_MAX_VALUE);
    const FieldDesc sentinel{0, 0, 0, 0, static_cast<i16>(RT_Round4(static_cast<u32>(stored)))};
    const u8 none[4] = {};
    VA_Insert(va, 1, &sentinel, none, sizeof none);
    td_.fieldView = va;
  }
  const TD* td() const { return &td_; }
  const FieldDesc* field() const { return DB_TDFieldAt(&td_, 0); }

 private:
  TD td_{};
  std::vector<u8> block_;
};

// The object checks of the record writes, from the object loading. The
// writes pass their DB_WR_ACCESSOPT bit on as the checks' flags, as the
// checks take it; the rights masks are the same DB_RIGHTS_* in both.
void checkObjectAccess(Rec*, const ObjRec* row, u32 mask, u32 flags) {
  DB_ObjCheckRecAccess(row, mask, flags);
}
void checkDefinitionGrants(Rec*, RecBuf* row) {
  DB_ObjCheckDefinitionGrants(reinterpret_cast<const ObjRec*>(DB_RecBufData(row)), 0);
}

}  // namespace

u32 DB_FormulaFilterCompile(void* out, u32 outSize, TypeCode fieldType, const void* optionList,
                            const char* text, u32 length) {
  const OneField one(fieldType, optionList);
  const std::string copy(text, length);
  const size_t nul = copy.find('\0');
  if (nul != std::string::npos) {
    // The compiler reads up to a 0 byte; what follows it would be lost.
    DbFieldRef ref;
    DB_FieldRefTD(&ref, one.td(), kField, 0);
    DB_Raise(DB_ERR_FILTER_LEFT,
             {DB_ArgTD(DB_ARG_TABLE, one.td()), DB_ArgFieldRef(DB_ARG_FIELD, &ref),
              ArgText(DB_ARG_TEXT2, copy.c_str()), ArgInt(11, static_cast<i64>(nul))});
  }
  u8* bytes = static_cast<u8*>(out);
  DB_FltCompile(std::span<u8>(bytes, outSize), copy.c_str(), nullptr, {}, 0, one.td(), one.field(),
                &ERR_CatchNone, DB_FLT_PATTERNS_ON);
  return DB_FltSize(bytes);
}

u32 DB_FormulaFilterWrite(char* out, u32 outSize, const void* entry, TypeCode fieldType,
                          const void* optionList) {
  if (outSize == 0) return 0;
  const OneField one(fieldType, optionList);
  const u32 n =
      DB_FltWrite(one.td(), nullptr, kField, out, outSize - 1, static_cast<const u8*>(entry), 0, 0);
  out[n] = 0;
  return n;
}

void DB_ModuleInit() {
  DB_RegisterFormulaTypes();
  // The collation maps of filter matching, from the character tables the
  // runtime start loaded.
  DB_InitCollation(DB_Collation, CHT_Tables);
  DB_FormulaHooks.filterCompile = DB_FormulaFilterCompile;
  DB_FormulaHooks.filterWrite = DB_FormulaFilterWrite;
  // The record writes reach the object checks and the definition commit,
  // and the import and the rows from texts insert through the record write.
  DB_WriteSeams.objCheckAccess = checkObjectAccess;
  DB_WriteSeams.objCheckDefinitionGrants = checkDefinitionGrants;
  DB_WriteSeams.commitDefinition = DB_TDCommitFromRow;
  DB_SetRecordInserter(DB_RecInsert);
}

}  // namespace rt
