// isam_cache.cpp: the table-name cache, the walk over the table numbers, and
// the option cache of a statement.
#include "glue/isam_cache.h"

#include <cstring>

#include "db/db_err.h"
#include "db/field.h"
#include "db/flt_use.h"
#include "db/formula_type.h"
#include "db/obj_load.h"
#include "db/rec_find.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "glue/glue.h"
#include "glue/glue_region.h"
#include "glue/isam_ident.h"
#include "nc/nc_login.h"
#include "rt/exc.h"
#include "types/typ.h"

namespace glue {

using namespace rt;

std::vector<TableNameEntry> ISAM_TableNameCache;

namespace {

// One step of a walk over a directory table: opens it (a table that cannot
// be opened ends the walk), reads the first row after (type 1, current) and
// closes it again. The Object table is read with every right and limited to
// rows of type 1; the virtual-table directory is read as it stands and its
// row's type is checked instead. True, with *next, when a row of type 1
// with a greater number came up; an Object row of no company gives its name
// into *rowName (what the table's number formats to), else it is emptied.
bool StepIn(i32 table, u32 current, bool ordinary, u32* next, std::string* rowName) {
  rowName->clear();
  bool found = false;
  const bool ok = GLUE_Run(GLUE_SILENT, [&] {
    Rec* rec = nullptr;
    DB_Catch({DB_ERR_NOT_FOUND});
    if (DB_RecOpen(&rec, table) != 0 || rec == nullptr) return;
    RecBuf* buf = DB_RecBufAlloc(rec);
    GLUE_SetIntField(rec, buf, ISAM_DIRFIELD_TYPE, DB_OBJTYPE_TABLE);
    if (ordinary) {
      DB_RecPermitAll(rec);
      DB_FltSetKeyRange(rec, buf, 1);
    }
    GLUE_SetIntField(rec, buf, ISAM_DIRFIELD_ID, static_cast<i32>(current));
    DB_Catch({DB_ERR_NOT_FOUND});
    if (DB_RecFind(rec, buf, ">") != 0 &&
        GLUE_IntField(rec, buf, ISAM_DIRFIELD_TYPE) == DB_OBJTYPE_TABLE) {
      // Numbers only grow along the walk: a row that does not (damaged
      // order) ends it rather than circling.
      const i32 id = GLUE_IntField(rec, buf, ISAM_DIRFIELD_ID);
      if (id > 0 && static_cast<u32>(id) > current) {
        *next = static_cast<u32>(id);
        found = true;
        if (ordinary && NC_FieldText(rec, buf, DB_OBJFIELD_COMPANY).empty())
          *rowName = NC_FieldText(rec, buf, DB_OBJFIELD_NAME);
      }
    }
    DB_RecBufFree(buf);
    DB_RecClose(rec);
  });
  return ok && found;
}

}  // namespace

void GLUE_SetIntField(Rec* rec, RecBuf* buf, u32 field, i32 value) {
  const FieldDesc* f = DB_RecField(rec, field);
  DB_RecSetField(rec, buf, f, f->type, &value, sizeof value, 0);
}

i32 GLUE_IntField(Rec* rec, RecBuf* buf, u32 field) {
  i32 value = 0;
  std::memcpy(&value, DB_RecFieldValue(rec, buf, DB_RecField(rec, field)), sizeof value);
  return value;
}

u32 ISAM_NextTableNumber(u32& phase, u32 current, std::string* rowName) {
  std::string unused;
  if (!rowName) rowName = &unused;
  u32 next = 0;
  if (phase == 0) {
    if (StepIn(DB_TABLE_OBJECT, current, true, &next, rowName)) return next;
    phase = 1;
    current = 0;
  }
  if (StepIn(ISAM_TABLE_VIRTUAL_DIR, current, false, &next, rowName)) return next;
  phase = 0;
  return 0;
}

int ISAM_TableNameOf(u32 number, std::string& name, const std::string& rowName) {
  char raw[ISAM_TABLE_NAME_ROOM] = {};
  const i32 id = static_cast<i32>(number);
  if (!rowName.empty() && rowName.size() < sizeof raw) {
    // The name the number formats to, as the Object row just read holds it:
    // it is not read again by the number.
    std::memcpy(raw, rowName.data(), rowName.size());
  } else if (!GLUE_Run(GLUE_SILENT, [&] {
               TYP_Format(raw, sizeof raw, &id, DB_TYPE_TABLEREF, nullptr, nullptr);
             })) {
    return 0;
  }
  raw[sizeof raw - 1] = 0;
  if (raw[0] == 0) return 0;
  ISAM_OemToAnsiInPlace(raw);
  name = ISAM_Translate(raw, ISAM_IdentifierMode);
  for (const TableNameEntry& e : ISAM_TableNameCache)
    if (e.name == name) return 1;
  ISAM_TableNameCache.push_back({number, name});
  return 1;
}

TableWalk* ISAM_TableListStart() {
  ISAM_TableNameCache.clear();
  return new TableWalk;
}

int ISAM_TableListNext(TableWalk* walk, std::string& name) {
  if (walk == nullptr) return 0;
  std::string rowName;
  for (;;) {
    const u32 next = ISAM_NextTableNumber(walk->phase, walk->current, &rowName);
    if (next == 0) {
      walk->current = 0;
      return 0;
    }
    walk->current = next;
    if (ISAM_TableNameOf(next, name, rowName)) return 1;
  }
}

int ISAM_TableListFree(TableWalk* walk) {
  delete walk;
  return 1;
}

u32 ISAM_CachedTableNumber(const char* name) {
  if (name == nullptr) return 0;
  for (const TableNameEntry& e : ISAM_TableNameCache)
    if (e.number != 0 && e.name == name) return e.number;
  TableWalk walk;
  std::string translated;
  while (ISAM_TableListNext(&walk, translated))
    if (translated == name) return walk.current;
  return 0;
}

i32 ISAM_OptionCacheFind(const GlueOptionCache* cache, u32 table, u32 field) {
  if (cache == nullptr) return -1;
  for (std::size_t i = 0; i < cache->entries.size(); i++)
    if (cache->entries[i].table == table && cache->entries[i].field == field)
      return static_cast<i32>(i);
  return -1;
}

int ISAM_OptionCacheAdd(GlueOptionCache* cache, u32 field, Rec* rec, u32 table) {
  if (cache == nullptr || rec == nullptr) return 0;
  const i32 at = ISAM_OptionCacheFind(cache, table, field);
  if (at >= 0) return cache->entries[static_cast<std::size_t>(at)].present ? 1 : 0;
  OptionEntry entry{table, field, false, {}};
  const FieldDesc* f = nullptr;
  const bool ok = GLUE_Run(GLUE_SILENT, [&] {
    DB_Catch({DB_ERR_NO_FIELD});
    f = DB_RecField(rec, field);
    if (f == nullptr) return;
    const u8* options = DB_FieldOptionString(f);
    if (options == nullptr) return;
    const i32 size = TYP_ValueSize(TYP_TAGLIST, options);
    if (size <= 0) return;
    entry.options.assign(options, options + size);
    entry.present = true;
  });
  if (!ok || f == nullptr) return 0;
  cache->entries.push_back(std::move(entry));
  return cache->entries.back().present ? 1 : 0;
}

int ISAM_OptionCacheAddNew(sql::OptionCache** cache, u32 field, Rec* rec, u32 table) {
  if (cache == nullptr) return 0;
  if (*cache == nullptr) *cache = new GlueOptionCache;
  return ISAM_OptionCacheAdd(dynamic_cast<GlueOptionCache*>(*cache), field, rec, table);
}

int ISAM_OptionFromCaption(sql::OptionCache** cache, u32 table, u32 field, i32* number,
                           const char* caption) {
  const GlueOptionCache* c = cache ? dynamic_cast<const GlueOptionCache*>(*cache) : nullptr;
  if (c == nullptr || number == nullptr || caption == nullptr) return 0;
  const i32 at = ISAM_OptionCacheFind(c, table, field);
  if (at < 0) return 0;
  const OptionEntry& entry = c->entries[static_cast<std::size_t>(at)];
  if (!entry.present) return 0;
  // The caption is the caller's: the conversion to OEM works on a copy.
  std::string oem(caption);
  ISAM_AnsiToOemInPlace(oem.data());
  const TypParam params[] = {TypArg(TYP_CAPTIONLISTPARAM, entry.options.data()), TypEnd()};
  i32 value = 0;
  ErrorCode code = 0;
  if (!GLUE_Run(GLUE_SILENT,
                [&] {
                  code = TYP_Evaluate(&value, sizeof value, TYP_OPTION, oem.c_str(), 0, nullptr,
                                      params);
                }) ||
      code != 0)
    return 0;
  *number = value;
  return 1;
}

int ISAM_OptionCacheFree(sql::OptionCache** cache) {
  if (cache != nullptr) {
    delete *cache;
    *cache = nullptr;
  }
  return 1;
}

}  // namespace glue
