// td_ops.cpp: merging templates, parking keys, copying and renumbering
// definitions, the duplicate-name check and the key report (see td_ops.h).
#include "db/td_ops.h"

#include <cstring>
#include <string>

#include "db/db_err.h"
#include "db/db_util.h"
#include "db/field.h"
#include "db/flt_store.h"
#include "db/flt_use.h"
#include "db/obj_load.h"
#include "db/objcache.h"
#include "db/rec_find.h"
#include "db/rec_write.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/td_commit.h"
#include "db/td_load.h"
#include "db/td_store.h"
#include "db/td_template.h"
#include "rt/dynarray.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/taglist.h"
#include "types/cht.h"
#include "types/typ.h"

namespace rt {

namespace {

// The template field with that number, or null (never raises).
FieldDesc* templateField(TD* tpl, u32 number, u32* index) {
  for (u32 i = 0; i < DB_TDFieldSlots(tpl); i++) {
    FieldDesc* f = DB_TDFieldAt(tpl, i);
    if (f->number == number) {
      *index = i;
      return f;
    }
  }
  return nullptr;
}

std::string fieldName(const FieldDesc* f) {
  const u8* e = TAG_Find(DB_FieldProps(f), DB_PROP_FIELDNAME);
  if (!e) return {};
  const char* text = reinterpret_cast<const char*>(TAG_EntryData(e));
  return std::string(text, strnlen(text, TAG_DataLen(e)));
}

bool nameTaken(TD* tpl, const std::string& name) {
  for (u32 i = 0; i < DB_TDFieldSlots(tpl); i++)
    if (CHT_CompareText(fieldName(DB_TDFieldAt(tpl, i)).c_str(), name.c_str(), CHT_UPPER) == 0)
      return true;
  return false;
}

void addFieldFrom(TD* tpl, const FieldDesc* source) {
  std::string name = fieldName(source);
  while (nameTaken(tpl, name) && name.size() < DB_MAX_NAME) name += 'x';
  DB_TDAddField(tpl, source->number, source->type,
                DB_FieldLength(source) + static_cast<i32>(TYP_TextKind(source->type)),
                name.c_str());
  u32 index = 0;
  templateField(tpl, source->number, &index);
  const u8* props = DB_FieldProps(source);
  for (const u8* e = props; e && TAG_Id(e) != 0; e = TAG_Next(e)) {
    const u16 id = TAG_Id(e);
    if (id == DB_PROP_FIELDNAME || id == DB_PROP_LENGTH || id == TAG_LINK) continue;
    DA_SetTag(DB_TDFieldArrayDesc(tpl), index, id, TAG_EntryData(e), TAG_DataLen(e));
  }
}

// The number ranges whose objects share names: the one that holds `number`.
const char* nameRange(i32 number) {
  const bool first =
      (number >= 1 && number <= 999999999) || (number >= 2000000002 && number <= 2000010000);
  return first ? "(1..999999999) | (2000000002..2000010000)"
               : "(1000000001..1999999999) | (2000010002..2000020000)";
}

}  // namespace

u32 DB_TDMerge(TD* tpl, const TD* source) {
  u32 changed = 0;
  for (u32 s = 0; s < DB_TDFieldSlots(source); s++) {
    const FieldDesc* sf = DB_TDFieldAt(source, s);
    if (sf->number == 0) continue;  // the sentinel
    u32 index = 0;
    const FieldDesc* tf = templateField(tpl, sf->number, &index);
    if (!tf) {
      addFieldFrom(tpl, sf);
      changed = 1;
      continue;
    }
    const i32 length = DB_FieldLength(sf);
    if (DB_TypesCompatible(tf->type, sf->type) && length > DB_FieldLength(tf)) {
      DA_SetTag(DB_TDFieldArrayDesc(tpl), index, DB_PROP_LENGTH, &length, 4);
      changed = 1;
    }
  }
  return changed;
}

u32 DB_TDToggleKey(TD* tpl, u32 mode) {
  for (u32 k = 1; k < DB_TDKeyCount(tpl); k++) {
    const u8* props = DB_KeyProps(DB_TDKeyAt(tpl, k));
    const bool enabled = DB_PropGetInt(props, DB_PROP_KEYENABLED) != 0;
    if (mode == 0 && enabled) {
      const i32 off = 0, on = 1;
      DB_TDSetKeyProp(tpl, k, DB_PROP_KEYENABLED, &off, 4);
      DB_TDSetKeyProp(tpl, k, DB_PROP_KEYPARKED, &on, 4);
      return 1;
    }
    if (mode == 1 && !enabled && DB_PropGetInt(props, DB_PROP_KEYPARKED) != 0) {
      DA_RemoveTag(DB_TDKeyArrayDesc(tpl), k, DB_PROP_KEYENABLED);
      DA_RemoveTag(DB_TDKeyArrayDesc(tpl), k, DB_PROP_KEYPARKED);
      return 1;
    }
  }
  return 0;
}

void* DB_TDStoreWithoutKeys(ObjRec* row, void* block) {
  TD* stored = DB_TDFromStored(block, MEM_Size(block), row);
  TD* tpl = DB_TDToTemplate(stored);
  MEM_Free(stored);
  while (DB_TDToggleKey(tpl, 0)) {
  }
  TD* td = DB_TDFromTemplate(tpl, nullptr);
  MEM_Free(tpl);
  void* out = DB_TDStoreForm(td);
  MEM_Free(td);
  return out;
}

u32 DB_TDCopyDefinition(i32 newNo, i32 oldNo) {
  DB_Catch({DB_ERR_NOT_FOUND, DB_ERR_NO_DEFINITION});
  TD* tpl = DB_TDGetTemplate(oldNo, 0);
  if (!tpl) return 0;
  tpl->obj.id = newNo;
  DB_TDCommit(tpl, DB_COMMIT_INTERNAL, nullptr);
  MEM_Free(tpl);
  return 1;
}

void DB_TDRenumber(i32 a, i32 b) {
  // Committing b's definition as a (and then moving a's data under it)
  // would leave a's records under a layout that is not theirs: a taken
  // number is refused before anything is written.
  DB_Catch({DB_ERR_NOT_FOUND, DB_ERR_NO_DEFINITION});
  if (TD* taken = DB_TDGetTemplate(b, DB_OBJ_NO_READ_CHECK)) {
    DB_Raise(DB_ERR_RENUMBER_TAKEN, {DB_ArgTD(DB_ARG_TABLE, taken), ArgInt(DB_ARG_NUMBER, b)});
  }
  TD* tpl = DB_TDGetTemplate(a, DB_OBJ_NO_READ_CHECK);
  tpl->obj.id = b;
  // The definition row of a goes first, so that the name is free for b; a
  // failure later is left to the rollback of the caller's transaction.
  ObjRec old;
  DB_ObjKeyInit(&old, DB_OBJTYPE_TABLE, a, "");
  DB_ObjRowRewrite(old, nullptr, DB_WR_PLAIN_NORIGHTS);
  DB_ObjCacheDrop(DB_OBJTYPE_TABLE, a);
  DB_TDCommit(tpl, DB_COMMIT_INTERNAL, nullptr);
  MEM_Free(tpl);

  ObjCacheEntry* entry = nullptr;
  DB_TDGet(b, &entry, DB_OBJ_NO_READ_CHECK | DB_OBJ_PRIVATE_COPY);
  const TD* td = DB_TDOfEntry(entry);
  for (const ObjRec& row : DB_TDDataRows(a)) {
    ObjRec moved = row;
    moved.id = b;
    DB_ObjRowRewrite(row, &moved, DB_WR_PLAIN_NORIGHTS);
    Rec* data = nullptr;
    DB_RecOpenObj(&data, &moved);
    DB_RecPermitAll(data);
    DB_DefinitionRequests.storeTableDef(DbDefinitionTarget{data, &moved, td, td});
    DB_RecClose(data);
  }
  DB_ObjRelease(entry);
}

u32 DB_TDFindDuplicateName(i32 type, i32 number, const char* name) {
  // Only the type and the number range go into filters; the name is
  // compared here, so that none of its characters can act as filter syntax
  // (quoting leaves "*", "?" and "@" patterns).
  Rec* objs = DB_RecOpenObjectTable();
  DB_RecPermitAll(objs);
  DB_FltSetRangeTyped(objs, DB_OBJFIELD_TYPE, DB_RecField(objs, DB_OBJFIELD_TYPE)->type, &type,
                      nullptr);
  DB_FltSet(objs, DB_OBJFIELD_ID, nameRange(number));
  const std::string wanted = name ? std::string(name, strnlen(name, DB_MAX_NAME + 1)) : "";
  RecBuf* buf = DB_RecBufAlloc(objs);
  u32 found = 0;
  DB_Catch({DB_ERR_NOT_FOUND});
  if (DB_RecFind(objs, buf, "-")) {
    do {
      const ObjRec* row = reinterpret_cast<const ObjRec*>(DB_RecBufData(buf));
      const std::string rowName(row->name, strnlen(row->name, sizeof row->name));
      found = CHT_CompareText(rowName.c_str(), wanted.c_str(), CHT_UPPER) == 0;
    } while (!found && DB_RecNext(objs, buf, 1) != 0);
  }
  DB_RecBufFree(buf);
  DB_RecClose(objs);
  return found;
}

void DB_TDReportKey(uptr progress, const TD* td, u32 key) {
  if (key >= DB_TDKeyCount(td)) DB_Raise(DB_ERR_NO_KEY, {DB_ArgTD(DB_ARG_TABLE, td)});
  // Formatted in full (20 names at most), then cut.
  std::string text(DB_FORMAT_SCRATCH, '\0');
  if (const u8* list = TAG_Data(DB_KeyProps(DB_TDKeyAt(td, key)), DB_PROP_KEYFIELDS)) {
    const DbTableContext context = DB_TagTD(td);
    const TypParam params[] = {TypArg(DB_TYPE_TABLECONTEXT, &context), TypEnd()};
    const u32 n =
        TYP_Format(text.data(), DB_FORMAT_SCRATCH, list, DB_TYPE_FIELDLIST, nullptr, params) &
        0xFFFF;
    text.resize(n < DB_FORMAT_SCRATCH ? n : 0);
  } else {
    text.clear();
  }
  if (text.size() > DB_KEY_REPORT_MAX) text.resize(DB_KEY_REPORT_MAX);
  if (!DB_ProgressUpdate(progress, DB_PROGRESS_KEY, reinterpret_cast<uptr>(text.c_str())))
    EXC_Throw(0);
}

}  // namespace rt
