// glue_tabledef.cpp: CREATE TABLE and DROP TABLE.
//
// A new table gets the lowest number of 50000-99999 that no definition row
// of the Object table holds, one field per column (the field number is the
// column's position) and, as its primary key, the first column that is
// neither an Option nor a BLOB. Names cross into the runtime converted to
// OEM, as every runtime text is.
//
// A drop deletes the table's definition row (type 1) of the Object table
// with the flag that lets a table with records go: the runtime's rule for
// that row drops the table's data with it. The user's rights on the Object
// table apply as to any other delete.
#include <algorithm>
#include <cstring>

#include "db/db_err.h"
#include "db/field.h"
#include "db/flt_use.h"
#include "db/obj_load.h"
#include "db/rec_find.h"
#include "db/rec_write.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/td.h"
#include "db/td_commit.h"
#include "db/td_template.h"
#include "db/txn.h"
#include "glue/glue_region.h"
#include "glue/glue_write.h"
#include "glue/isam_cache.h"
#include "glue/isam_ident.h"
#include "rt/mem.h"
#include "types/typ.h"

namespace glue {

using namespace rt;

namespace {

// The values of the BLOB kind property (ISAM_PROP_BLOBKIND).
constexpr i32 kBlobUserDefined = 0;
constexpr i32 kBlobBitmap = 1;
constexpr i32 kBlobMemo = 2;
// The commit flag of a new table.
constexpr u32 kCommitNew = 1;

std::string Oem(const std::string& ansi) {
  std::string oem = ansi;
  ISAM_AnsiToOemInPlace(oem.data());
  return oem;
}

bool IsOption(u32 internal) {
  return internal == sql::ISAM_TYPE_OPTION || internal == sql::ISAM_TYPE_OPTIONTEXT;
}

// The BLOB kind of an internal type; -1 when it is no BLOB.
i32 BlobKind(u32 internal) {
  switch (internal) {
    case sql::ISAM_TYPE_BITMAP:
      return kBlobBitmap;
    case sql::ISAM_TYPE_MEMO:
      return kBlobMemo;
    case sql::ISAM_TYPE_USERDEFINED:
      return kBlobUserDefined;
    default:
      return -1;
  }
}

// Adds the fields to the template; the first that is neither an Option nor
// a BLOB becomes the primary key. Without such a field there is no key, and
// the definition is refused with the runtime's error for a key without
// fields: the commit would store a table that the runtime cannot load
// again.
void AddFields(TD* tpl, const std::vector<FieldDef>& fields) {
  bool keyed = false;
  for (const FieldDef& f : fields) {
    const std::string name = Oem(f.name);
    if (IsOption(f.internal)) {
      DB_TDAddField(tpl, f.number, TYP_OPTION, 4, name.c_str());
      DB_TDSetFieldText(tpl, f.number, DB_PROP_OPTIONSTRING, "");
    } else if (const i32 kind = BlobKind(f.internal); kind >= 0) {
      DB_TDAddField(tpl, f.number, TYP_VALUEREF, static_cast<i32>(f.length), name.c_str());
      DB_TDSetFieldProp(tpl, f.number, ISAM_PROP_BLOBKIND, kind);
    } else {
      const i32 size = static_cast<i32>(ISAM_FieldStorageSize(f.internal, f.length));
      DB_TDAddField(tpl, f.number, static_cast<TypeCode>(ISAM_TypeCodeOf(f.internal)), size,
                    name.c_str());
      if (!keyed) DB_TDAddKey(tpl, {f.number});
      keyed = true;
    }
  }
  if (!keyed)
    DB_Raise(DB_ERR_NO_KEY_FIELDS, {DB_ArgTD(DB_ARG_TABLE, tpl), ArgInt(DB_ARG_NUMBER, 0)});
}

sql::IsamMsg Failed(sql::IsamSession* session) {
  ISAM_ComposeError(session);
  return sql::ISAM_ERR_GENERAL;
}

void ClearSessionText(sql::IsamSession* session) {
  if (session == nullptr) return;
  session->message.clear();
  session->message_pending = false;
}

}  // namespace

u32 ISAM_FreeTableNumber() {
  u32 next = ISAM_FIRST_NEW_TABLE;
  const bool ok = GLUE_Run(GLUE_SILENT, [&] {
    Rec* rec = DB_RecOpenObjectTable();
    DB_RecPermitAll(rec);
    RecBuf* buf = DB_RecBufAlloc(rec);
    // The definition rows: type 1, in number order (they have no company).
    GLUE_SetIntField(rec, buf, DB_OBJFIELD_TYPE, DB_OBJTYPE_TABLE);
    DB_FltSetKeyRange(rec, buf, 1);
    GLUE_SetIntField(rec, buf, DB_OBJFIELD_ID, static_cast<i32>(ISAM_FIRST_NEW_TABLE) - 1);
    DB_Catch({DB_ERR_NOT_FOUND});
    if (DB_RecFind(rec, buf, ">") != 0) {
      do {
        const i32 id = GLUE_IntField(rec, buf, DB_OBJFIELD_ID);
        if (id < static_cast<i32>(next)) continue;
        if (id > static_cast<i32>(next)) break;
        next++;
      } while (next <= ISAM_LAST_NEW_TABLE && DB_RecNext(rec, buf, 1) != 0);
    }
    DB_RecBufFree(buf);
    DB_RecClose(rec);
  });
  return ok && next <= ISAM_LAST_NEW_TABLE ? next : 0;
}

int ISAM_TableDefBegin(const char* name, TableDef** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  if (name == nullptr) return 0;
  if (ISAM_CachedTableNumber(name) != 0) {
    ISAM_SetGlueStatus(ISAM_ST_TABLE_EXISTS);
    return 0;
  }
  const u32 number = ISAM_FreeTableNumber();
  if (number == 0) {
    ISAM_SetGlueStatus(ISAM_ST_NO_TABLE_NUMBER);
    return 0;
  }
  *out = new TableDef{number, name, {}};
  return 1;
}

int ISAM_TableDefAddField(TableDef* def, u32 number, const char* name, u32 internal, u32 length) {
  if (def == nullptr) return 1;
  def->fields.push_back({name != nullptr ? name : "", number, internal, length});
  return 1;
}

int ISAM_TableDefCommit(TableDef* def) {
  if (def == nullptr) return 0;
  if (ISAM_CachedTableNumber(def->name.c_str()) != 0) {
    ISAM_SetGlueStatus(ISAM_ST_TABLE_EXISTS);
    return 0;
  }
  ISAM_SetGlueStatus(ISAM_ST_NONE);
  // A type without a runtime type code (only a damaged definition has one)
  // is refused before the runtime sees it, and so are variable bytes: the
  // runtime would commit such a field, but a table's stored definition may
  // not hold one, and the table could not be loaded again.
  for (const FieldDef& f : def->fields)
    if (!IsOption(f.internal) && BlobKind(f.internal) < 0 &&
        (ISAM_TypeCodeOf(f.internal) == 0 || f.internal == sql::ISAM_TYPE_BINARY))
      return 0;
  bool templated = true;
  const std::string name = Oem(def->name);
  const bool ran = GLUE_Run(GLUE_SHOW, [&] {
    DB_TxnBegin();
    TD* tpl = DB_NewTDTemplate(static_cast<i32>(def->number), name.c_str());
    if (tpl == nullptr) {
      templated = false;
      DB_TxnEnd(0);
      return;
    }
    AddFields(tpl, def->fields);
    DB_TDCommit(tpl, kCommitNew, nullptr);
    DB_TxnEnd(1);
    MEM_Free(tpl);
  });
  if (ran && !templated) {
    ISAM_SetGlueStatus(ISAM_ST_NONE, "DB_NewTDTemplate failed");
    return 0;
  }
  return ran ? 1 : 0;
}

void ISAM_TableDefFree(TableDef* def) { delete def; }

int ISAM_DropTableByName(const char* name) {
  const u32 number = name != nullptr ? ISAM_CachedTableNumber(name) : 0;
  if (number == 0) {
    ISAM_SetGlueStatus(ISAM_ST_TABLE_MISSING);
    return 0;
  }
  ErrorCode code = 0;
  const bool ran = GLUE_Run(GLUE_SILENT, [&] {
    Rec* rec = DB_RecOpenObjectTable();
    RecBuf* buf = DB_RecBufAlloc(rec);
    GLUE_SetIntField(rec, buf, DB_OBJFIELD_TYPE, DB_OBJTYPE_TABLE);
    GLUE_SetIntField(rec, buf, DB_OBJFIELD_ID, static_cast<i32>(number));
    DB_TxnBegin();
    DB_Catch({DB_ERR_NOT_FOUND});
    code = DB_RecDelete(rec, buf, DB_WR_NOEMPTYCHECK);
    DB_TxnEnd(code == 0 ? 1 : 0);
    DB_RecBufFree(buf);
    DB_RecClose(rec);
  });
  if (!ran) {
    ISAM_SetGlueStatus(ISAM_ST_NONE, "Seriuos DB error");
    return 0;
  }
  // A name without a definition row (a virtual table) has dropped nothing.
  if (code != 0) {
    ISAM_SetGlueStatus(ISAM_ST_TABLE_MISSING);
    return 0;
  }
  // The dropped table's name is no longer in use.
  std::erase_if(ISAM_TableNameCache, [&](const TableNameEntry& e) { return e.number == number; });
  return 1;
}

sql::IsamMsg GLUE_OpCheckTableAbsent(sql::IsamSession* session, const char* name) {
  GlueCursor* cursor = nullptr;
  if (!ISAM_OpenCursor(name, session, &cursor)) {
    ISAM_SetGlueStatus(ISAM_ST_NONE);
    return sql::ISAM_OK;
  }
  ISAM_CloseCursor(cursor);
  sql::ISAM_SetSessionError(session, sql::ISAM_ERR_TABLE_EXISTS,
                            sql::ISAM_MessageText(sql::ISAM_ERR_TABLE_EXISTS));
  return sql::ISAM_ERR_TABLE_EXISTS;
}

sql::IsamMsg GLUE_OpNewTableDef(sql::IsamSession* session, const char* name,
                                sql::IsamTable** table) {
  auto* t = new sql::IsamTable;
  t->name = name;
  t->session = session;
  t->mode = sql::ISAM_MODE_NEW_DEF;
  *table = t;
  return sql::ISAM_OK;
}

sql::IsamMsg GLUE_OpAddColumnDef(sql::IsamTable* table, const char* name, u16 type_row,
                                 u32 precision, u32 scale) {
  auto* columns = new sql::IsamColumn[table->column_count + 1];
  std::copy(table->columns, table->columns + table->column_count, columns);
  sql::IsamColumn& c = columns[table->column_count];
  c.name = name;
  c.internal_type = sql::ISAM_TypeTable[type_row].db_code;
  c.field_number = table->column_count + 1;
  c.new_precision = precision;
  c.new_scale = scale;
  delete[] table->columns;
  table->columns = columns;
  table->column_count++;
  return sql::ISAM_OK;
}

sql::IsamMsg GLUE_CreateTable(sql::IsamTable* table) {
  TableDef* def = nullptr;
  if (!ISAM_TableDefBegin(table->name.c_str(), &def)) return Failed(table->session);
  for (u32 i = 0; i < table->column_count; i++) {
    const sql::IsamColumn& c = table->columns[i];
    ISAM_TableDefAddField(def, c.field_number, c.name.c_str(), c.internal_type, c.new_precision);
  }
  const int created = ISAM_TableDefCommit(def);
  ISAM_TableDefFree(def);
  return created ? sql::ISAM_OK : Failed(table->session);
}

sql::IsamMsg GLUE_OpDropTable(sql::IsamSession* session, const char* name) {
  ClearSessionText(session);
  return ISAM_DropTableByName(name) ? sql::ISAM_OK : Failed(session);
}

}  // namespace glue
