// glue_cursor.cpp: the table cursor: the type map, opening and closing a
// table by its SQL name, the column walk, FlowFields calculated on demand,
// and the ISAM operations that list, open and close tables.
#include "glue/glue_cursor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "db/db_err.h"
#include "db/field.h"
#include "db/flowfield.h"
#include "db/flt_store.h"
#include "db/rec_key.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "glue/glue_region.h"
#include "glue/isam_cache.h"
#include "glue/isam_ident.h"
#include "nc/nc_proto.h"
#include "nc/nc_request.h"
#include "rt/keyfile.h"
#include "rt/taglist.h"
#include "sql/isam_hook.h"

namespace glue {

using namespace rt;

const TypeMapRow ISAM_TypeMap[10] = {
    {0x3200, sql::ISAM_TYPE_BCD, 12},   {0x2D00, sql::ISAM_TYPE_STRING, 0},
    {0x2E00, sql::ISAM_TYPE_DATE, 4},   {0x2E01, sql::ISAM_TYPE_TIME, 4},
    {0x8900, sql::ISAM_TYPE_CODE, 0},   {0x8700, sql::ISAM_TYPE_S32, 4},
    {0x8B00, sql::ISAM_TYPE_OPTION, 4}, {0x8500, sql::ISAM_TYPE_BOOL, 4},
    {0x8400, sql::ISAM_TYPE_BINARY, 0}, {0x8402, sql::ISAM_TYPE_BITMAP, 0},
};

u32 ISAM_InternalTypeOf(u32 type_code) {
  for (const TypeMapRow& row : ISAM_TypeMap)
    if (row.type_code == type_code) return row.internal;
  return 0;
}

u32 ISAM_TypeCodeOf(u32 internal) {
  for (const TypeMapRow& row : ISAM_TypeMap)
    if (row.internal == internal) return row.type_code;
  return 0;
}

u32 ISAM_FieldStorageSize(u32 internal, u32 declared_length) {
  for (const TypeMapRow& row : ISAM_TypeMap) {
    if (row.internal != internal) continue;
    if (row.storage != 0) return row.storage;
    if (internal == sql::ISAM_TYPE_CODE) return declared_length + 2;
    if (internal == sql::ISAM_TYPE_STRING) return declared_length + 1;
    return declared_length;
  }
  return 0;
}

u32 ISAM_FieldClass(u32 flags) {
  if (flags & DB_FIELD_FLOWFIELD) return ISAM_CLASS_FLOWFIELD;
  if (flags & DB_FIELD_FLOWFILTER) return ISAM_CLASS_FLOWFILTER;
  return ISAM_CLASS_NORMAL;
}

u32 ISAM_KeyPosition(Rec* rec, u32 field) {
  const u32* key = DB_RecKeyFields(rec, 0);
  for (u32 i = 0; key != nullptr && key[i] != 0; i++)
    if (key[i] == field) return i + 1;
  return 0;
}

int GLUE_CursorAlive(const GlueCursor* cursor) {
  return cursor != nullptr && cursor->generation == GLUE_RuntimeGeneration && GLUE_RuntimeAlive();
}

GlueCursor* GLUE_CursorOf(sql::IsamTable* table) {
  if (table == nullptr || table->mode != sql::ISAM_MODE_OPEN) return nullptr;
  return dynamic_cast<GlueCursor*>(table->cursor);
}

GlueCursor* GLUE_LiveCursor(sql::IsamTable* table) {
  GlueCursor* cursor = GLUE_CursorOf(table);
  if (GLUE_CursorAlive(cursor)) return cursor;
  ISAM_SetGlueStatus(ISAM_ST_NONE, ISAM_TEXT_RUNTIME_GONE);
  ISAM_ComposeError(table != nullptr ? table->session : nullptr);
  return nullptr;
}

void GLUE_DropScanFilters(GlueCursor* cursor) {
  // The runtime's removal of unmarked filters takes every filter but those
  // of FlowFilter fields.
  GLUE_Run(GLUE_SILENT, [&] { DB_FltRemoveUnmarked(cursor->rec); });
  cursor->filters_set = 0;
}

// ---- opening and closing ------------------------------------------------------------------------

GlueCursor::~GlueCursor() {
  ISAM_BlobCacheForget(this);
  // After a stop or a reset the runtime objects went with the runtime.
  if (GLUE_CursorAlive(this)) {
    GLUE_Run(GLUE_SILENT, [&] {
      if (current != nullptr) DB_RecBufFree(current);
      current = nullptr;
      if (edit != nullptr) DB_RecBufFree(edit);
      edit = nullptr;
      if (key_store != nullptr) KF_Close(key_store);
      key_store = nullptr;
      if (rec != nullptr) DB_RecClose(rec);
      rec = nullptr;
    });
  }
  rec = nullptr;
  current = edit = nullptr;
  key_store = nullptr;
}

int ISAM_OpenCursor(const char* name, sql::IsamSession* session, GlueCursor** out) {
  *out = nullptr;
  if (!GLUE_RuntimeAlive()) {
    ISAM_SetGlueStatus(ISAM_ST_NONE, ISAM_TEXT_RUNTIME_GONE);
    return 0;
  }
  auto* cursor = new GlueCursor;
  cursor->session = session;
  cursor->generation = GLUE_RuntimeGeneration;
  GLUE_Run(GLUE_SILENT, [] { NC_ClearRequestContext(); });
  const u32 number = ISAM_CachedTableNumber(name);
  // The open's text is kept for a lost connection, which is no missing table.
  const bool ok = number != 0 &&
                  GLUE_Run(GlueRegion{.report = EXC_REPORT_SHOW, .owner = GlueOwner::Runtime}, [&] {
                    DB_Catch({DB_ERR_NOT_FOUND});
                    Rec* rec = nullptr;
                    if (DB_RecOpen(&rec, static_cast<i32>(number)) == 0 && rec != nullptr) {
                      cursor->rec = rec;
                      cursor->current = DB_RecBufAlloc(rec);
                      cursor->edit = DB_RecBufAlloc(rec);
                      DB_FltResetAll(rec);
                    }
                  });
  if (!ok || cursor->edit == nullptr) {
    delete cursor;  // closes what was made
    if (!GLUE_ConnectionLost()) {
      ISAM_SetGlueStatus(ISAM_ST_TABLE_MISSING);
    } else if (sql::ISAM_LastRuntimeMessage[0] == 0) {
      // Lost in the name lookup, which keeps no text: the runtime's own.
      GLUE_Run(GLUE_SHOW, [] { ERR_Raise(NC_ERR_NOT_CONNECTED); });
    }
    return 0;
  }
  cursor->table_number = number;
  cursor->insert_mode = 0;
  cursor->filters_set = 0;
  *out = cursor;
  return 1;
}

int ISAM_CloseCursor(GlueCursor* cursor) {
  delete cursor;
  return 1;
}

// ---- the column walk ----------------------------------------------------------------------------

namespace {

// The internal type of a BLOB field by its kind; 0 for a kind the driver
// does not know. The property's first four bytes are the kind (a shorter
// one is padded with zeros), so stored data of any length is read safely.
u32 BlobTypeOf(const FieldDesc* f) {
  u32 kind = 0;
  if (const u8* entry = TAG_Find(DB_FieldProps(f), ISAM_PROP_BLOBKIND); entry != nullptr)
    std::memcpy(&kind, TAG_EntryData(entry), std::min<u32>(TAG_DataLen(entry), sizeof kind));
  switch (kind) {
    case 0:
      return sql::ISAM_TYPE_USERDEFINED;
    case 1:
      return sql::ISAM_TYPE_BITMAP;
    case 2:
      return sql::ISAM_TYPE_MEMO;
    default:
      return 0;
  }
}

// A BLOB field of a kind the driver does not know is left out as well: it
// would be a column of no type, which no read could serve.
bool Admitted(const FieldDesc* f, u32 blob_flag) {
  const u32 internal = ISAM_InternalTypeOf(f->type);
  if (internal == 0 || (f->flags & DB_FIELD_ENABLED) == 0) return false;
  if (internal != sql::ISAM_TYPE_BITMAP) return true;
  return blob_flag != 0 && BlobTypeOf(f) != 0;
}

// The first admitted field after field number `after` (0: from the first).
const FieldDesc* NextAdmitted(Rec* rec, u32 after, u32 blob_flag) {
  const FieldDesc* f = DB_RecFirstField(rec);
  if (after != 0) {
    while (f != nullptr && f->number != after) f = DB_FieldNext(f, DB_FIELDS_ALL);
    if (f != nullptr) f = DB_FieldNext(f, DB_FIELDS_ALL);
  }
  while (f != nullptr && !Admitted(f, blob_flag)) f = DB_FieldNext(f, DB_FIELDS_ALL);
  return f;
}

}  // namespace

u32 ISAM_FieldInternalType(const FieldDesc* f) {
  if (f == nullptr) return 0;
  if (ISAM_FieldClass(f->flags) == ISAM_CLASS_FLOWFILTER) return sql::ISAM_TYPE_FILTER;
  const u32 internal = ISAM_InternalTypeOf(f->type);
  return internal == sql::ISAM_TYPE_BITMAP ? BlobTypeOf(f) : internal;
}

u32 ISAM_CountCursorColumns(GlueCursor* cursor, u32 blob_flag) {
  u32 count = 0;
  if (!GLUE_CursorAlive(cursor)) return 0;
  GLUE_Run(GLUE_SILENT, [&] {
    for (const FieldDesc* f = NextAdmitted(cursor->rec, 0, blob_flag); f != nullptr;
         f = NextAdmitted(cursor->rec, f->number, blob_flag))
      count++;
  });
  return count;
}

int ISAM_DescribeNextColumn(GlueCursor* cursor, u32* field, ColumnInfo* info, u32 blob_flag) {
  const FieldDesc* f = nullptr;
  const bool ok = GLUE_CursorAlive(cursor) && GLUE_Run(GLUE_SILENT, [&] {
                    f = NextAdmitted(cursor->rec, *field, blob_flag);
                    if (f == nullptr) return;
                    const char* raw = DB_FieldName(f);
                    std::string name = raw != nullptr ? raw : "";
                    ISAM_OemToAnsiInPlace(name.data());
                    info->name = ISAM_Translate(name.c_str(), ISAM_IdentifierMode);
                    info->internal = ISAM_FieldInternalType(f);
                    info->data_size = static_cast<u32>(DB_FieldDataSize(f));
                    info->rank = sql::ISAM_RANK_NEVER;
                    info->in_key = 0;
                    info->key_position = 0;
                    info->table_number = cursor->table_number;
                  });
  if (!ok || f == nullptr) {
    *field = 0;
    return 0;
  }
  *field = f->number;
  const u32 field_class = ISAM_FieldClass(f->flags);
  if (field_class == ISAM_CLASS_FLOWFIELD &&
      std::find(cursor->flowfields.begin(), cursor->flowfields.end(), f->number) ==
          cursor->flowfields.end())
    cursor->flowfields.push_back(f->number);
  const u32 internal = info->internal;
  if (internal >= sql::ISAM_TYPE_BOOL && internal <= sql::ISAM_TYPE_OPTION)
    info->rank = sql::ISAM_RANK_ORDINARY;
  if (internal == sql::ISAM_TYPE_CODE || internal == sql::ISAM_TYPE_STRING) {
    info->data_size -= 1;
    info->rank = sql::ISAM_RANK_ORDINARY;
  }
  if (internal == sql::ISAM_TYPE_FILTER) {
    info->rank = sql::ISAM_RANK_FILTER;
    return 1;
  }
  const u32 position = ISAM_KeyPosition(cursor->rec, f->number);
  if (position != 0) {
    info->rank = position == 1 ? sql::ISAM_RANK_FIRST_KEY : sql::ISAM_RANK_KEY;
    info->in_key = 1;
    info->key_position = position;
  }
  return 1;
}

// ---- FlowFields and the edit record -------------------------------------------------------------

namespace {

void Calculate(GlueCursor* cursor, const std::vector<u32>& fields) {
  GLUE_Run(GLUE_SILENT, [&] {
    DB_RecCalcFields(cursor->rec, cursor->current, std::span<const u32>(fields), 1);
  });
}

}  // namespace

int ISAM_CalcFlowFields(GlueCursor* cursor, u32 field, int for_write) {
  if (!GLUE_CursorAlive(cursor)) return 1;
  if (cursor->flowfields.empty()) {
    if (for_write) cursor->calc_valid = 1;
    return 1;
  }
  if (for_write) {
    cursor->calculated = cursor->flowfields;
    Calculate(cursor, cursor->calculated);
    cursor->calc_valid = 1;
    return 1;
  }
  // A read: what was read on earlier records is calculated again in one
  // call, and a FlowField read for the first time joins the list.
  if (!cursor->calc_valid && !cursor->calculated.empty()) Calculate(cursor, cursor->calculated);
  cursor->calc_valid = 1;
  const auto& flow = cursor->flowfields;
  const auto& done = cursor->calculated;
  if (std::find(flow.begin(), flow.end(), field) != flow.end() &&
      std::find(done.begin(), done.end(), field) == done.end()) {
    cursor->calculated.push_back(field);
    Calculate(cursor, {field});
  }
  return 1;
}

int ISAM_PrepareEdit(GlueCursor* cursor) {
  if (!GLUE_CursorAlive(cursor)) return 0;
  if (cursor->edit_ready) return 1;
  if (!GLUE_Run(GLUE_SILENT, [&] { DB_RecCopyRecord(cursor->rec, cursor->edit, cursor->current); }))
    return 0;
  cursor->edit_ready = 1;
  return 1;
}

// ---- table lists
// ---------------------------------------------------------------------------------

sql::IsamMsg GLUE_OpOpenTableList(sql::IsamSession* session, const char* pattern, i16 length,
                                  sql::IsamTableList** list) {
  auto* l = new sql::IsamTableList;
  l->session = session;
  if (length > 0) l->pattern.assign(pattern, static_cast<std::size_t>(length));
  l->pattern_length = static_cast<u16>(length);
  l->state = ISAM_TableListStart();
  *list = l;
  return sql::ISAM_OK;
}

sql::IsamMsg GLUE_OpNextTableName(sql::IsamTableList* list, char* name, std::size_t size) {
  auto* walk = dynamic_cast<TableWalk*>(list->state);
  std::string next;
  while (walk != nullptr && ISAM_TableListNext(walk, next)) {
    if (list->pattern_length != 0 && !ISAM_MatchPattern(next.c_str(), list->pattern.c_str()))
      continue;
    std::snprintf(name, size, "%s", next.c_str());
    return sql::ISAM_OK;
  }
  return sql::ISAM_ERR_NO_DATA;
}

sql::IsamMsg GLUE_OpCloseTableList(sql::IsamTableList* list) {
  ISAM_TableListFree(dynamic_cast<TableWalk*>(list->state));
  list->state = nullptr;
  delete list;
  return sql::ISAM_OK;
}

// ---- tables -------------------------------------------------------------------------------------

sql::IsamMsg GLUE_OpOpenTable(sql::IsamSession* session, const char* name, u32,
                              sql::IsamTable** table) {
  GlueCursor* cursor = nullptr;
  if (!ISAM_OpenCursor(name, session, &cursor)) {
    // The open reports the status's own message (15 for a name no table
    // has), and the session's last message is that number too; the
    // composition alone would leave the general one there.
    const sql::IsamMsg number = ISAM_ComposeError(session);
    session->last_message = number;
    return number;
  }
  const u32 blob_flag = session->blob_enable;
  const u32 count = ISAM_CountCursorColumns(cursor, blob_flag);
  auto* t = new sql::IsamTable;
  t->name = name;
  t->session = session;
  t->mode = sql::ISAM_MODE_OPEN;
  t->cursor = cursor;
  t->columns = count != 0 ? new sql::IsamColumn[count] : nullptr;
  u32 filled = 0;
  u32 field = 0;
  ColumnInfo info;
  while (filled < count && ISAM_DescribeNextColumn(cursor, &field, &info, blob_flag)) {
    sql::IsamColumn& column = t->columns[filled++];
    column.name = info.name;
    column.table_number = info.table_number;
    column.field_number = field;
    // The interface's description takes the field's own data size: Code
    // and Text were given here less their terminator.
    u32 size = info.data_size;
    if (info.internal == sql::ISAM_TYPE_CODE || info.internal == sql::ISAM_TYPE_STRING) size += 1;
    sql::ISAM_DescribeColumn(column, *session, info.internal, size, info.key_position);
  }
  t->column_count = filled;
  *table = t;
  return sql::ISAM_OK;
}

sql::IsamMsg GLUE_OpCloseTable(sql::IsamTable* table) {
  sql::IsamMsg result = sql::ISAM_OK;
  if (table->mode == sql::ISAM_MODE_NEW_DEF) {
    if (table->session != nullptr && table->session->read_only != 0) {
      sql::ISAM_SetSessionError(table->session, sql::ISAM_ERR_GENERAL,
                                sql::ISAM_MessageText(sql::ISAM_ERR_READ_ONLY));
      result = sql::ISAM_ERR_GENERAL;
    } else {
      result = GLUE_CreateTable(table);
    }
  }
  delete table->cursor;  // an open table's cursor closes with it
  table->cursor = nullptr;
  delete[] table->columns;
  delete table;
  return result;
}

}  // namespace glue
