// td_load.cpp: loading table descriptions through the object cache, and
// templates from stored definitions (see td_load.h).
#include "db/td_load.h"

#include "db/obj_load.h"
#include "db/td_store.h"
#include "rt/mem.h"

namespace rt {

void* DB_TDLoad(ObjRec* key, void* block) {
  const u32 size = MEM_Size(block);
  if (size == 0) return nullptr;
  return DB_TDFromStored(block, size, key);
}

ErrorCode DB_TDGet(i32 table, ObjCacheEntry** out, u32 flags) {
  return DB_ObjGet(DB_OBJTYPE_TABLE, table, flags, out, DB_TDLoad);
}

TD* DB_TDGetTemplate(i32 table, u32 flags) {
  ObjCacheEntry* entry = nullptr;
  const ErrorCode code =
      DB_TDGet(table, &entry, (flags & DB_OBJ_NO_READ_CHECK) | DB_OBJ_PRIVATE_COPY);
  if (code) {
    DB_ObjRelease(entry);
    return nullptr;
  }
  TD* tpl = DB_TDToTemplate(DB_TDOfEntry(entry));
  DB_ObjRelease(entry);
  return tpl;
}

}  // namespace rt
