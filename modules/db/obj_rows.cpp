// obj_rows.cpp: reading and writing rows of the Object table on behalf of
// the runtime's own objects (see objcache.h, "Object rows").
#include <cstring>

#include "db/db_err.h"
#include "db/flt_use.h"
#include "db/objcache.h"
#include "db/rec_find.h"
#include "db/rec_write.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "types/typ_ref.h"

namespace rt {

namespace {

ObjRec* rowOf(RecBuf* buf) { return reinterpret_cast<ObjRec*>(DB_RecBufData(buf)); }

// The Object table with every right and a buffer holding `row`; both go at
// the end of the scope.
struct ObjectTable {
  Rec* rec;
  RecBuf* buf;
  explicit ObjectTable(const ObjRec* row) : rec(DB_RecOpenObjectTable()) {
    DB_RecPermitAll(rec);
    buf = DB_RecBufAlloc(rec);
    std::memcpy(rowOf(buf), row, sizeof *row);
  }
  ObjectTable(const ObjectTable&) = delete;
  ObjectTable& operator=(const ObjectTable&) = delete;
  ~ObjectTable() {
    DB_RecBufFree(buf);
    DB_RecClose(rec);
  }
};

}  // namespace

u32 DB_ObjRecRead(ObjRec* row, u32 lock) {
  ObjectTable t(row);
  if (lock) DB_RecLockTable(t.rec, 0);
  DB_Catch({DB_ERR_NOT_FOUND});
  const u32 found = DB_RecFind(t.rec, t.buf, "=") ? 1 : 0;
  std::memcpy(row, rowOf(t.buf), sizeof *row);
  return found;
}

u32 DB_ObjExists(i32 type, i32 id) {
  ObjRec row;
  DB_ObjKeyInit(&row, type, id, nullptr);
  return DB_ObjRecRead(&row, 0);
}

void DB_ObjRecWrite(ObjRec* row, u32 flags, void* data) {
  DB_ObjRecWriteWith(row, flags, data, nullptr);
}

void DB_ObjRecWriteWith(ObjRec* row, u32 flags, void* data, DbObjSerializer serializer) {
  ObjectTable t(row);
  ObjRec* r = rowOf(t.buf);
  r->definition = ValueRef{0, 0};
  r->definitionSize = 0;
  void* block = data && serializer ? serializer(data) : data;
  if (block) {
    // A caller's block is written as a copy: the caller keeps its data.
    if (block == data) {
      block = MEM_Clone(data);
    }
    ValueRef ref{0, 0};
    TYP_RefAssign(&ref, block, t.buf);
    TYP_RefSetFlag(&ref);
    std::memcpy(&r->definition, &ref, sizeof ref);
  }
  if (!(flags & DB_OBJWR_KEEP_STAMP)) DB_ObjRecStamp(r);
  if (flags & DB_OBJWR_MAY_EXIST) DB_Catch({DB_ERR_EXISTS});
  if (DB_RecInsert(t.rec, t.buf, flags) == 0) return;
  RecBuf* stored = DB_RecGet(t.rec, t.buf, 1);
  DB_RecModify(t.rec, t.buf, stored, flags);
  if (stored) DB_RecBufFree(stored);
}

ErrorCode DB_ObjRecDelete(ObjRec* row, u32 flags) {
  CatchList caught;
  DB_CatchTake(&caught);
  ObjectTable t(row);
  DB_CatchList = caught;
  return DB_RecDelete(t.rec, t.buf, flags);
}

void DB_ObjRecFilterTable(Rec* objects, i32 id) {
  DB_RecReset(objects, 0);
  const i32 tableData = DB_OBJTYPE_TABLEDATA;
  DB_FltSetRange(objects, 1, &tableData, nullptr);
  DB_FltSetRange(objects, 3, &id, nullptr);
}

}  // namespace rt
