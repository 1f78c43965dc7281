// obj_load.cpp: loading objects from their Object rows, object definitions,
// and the access checks on objects (see obj_load.h).
#include "db/obj_load.h"

#include <algorithm>
#include <cstring>

#include "db/db_err.h"
#include "db/db_services.h"
#include "db/db_util.h"
#include "db/formula_type.h"
#include "db/rec_find.h"
#include "db/rec_image.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/td_store.h"
#include "db/td_template.h"
#include "rt/byteorder.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/taglist.h"

namespace rt {

namespace {

constexpr u32 kGrantEntry = 12;  // {i32 type, i32 id, u32 mask}

bool covered(u32 mask, u32 required) { return (mask & required) == required; }

bool blank(const char* company) { return !company || !*company; }

// The object block of the running code: the innermost owner frame's owner.
void* runningCode() { return EXC_TopFrame ? EXC_TopFrame->owner : nullptr; }

// The row's company as a terminated text (a row from outside may fill all
// 32 bytes).
struct CompanyText {
  char text[DB_OBJ_TEXT30 + 1];
  explicit CompanyText(const ObjRec* row) {
    std::memcpy(text, row->company, DB_OBJ_TEXT30);
    text[DB_OBJ_TEXT30] = 0;
  }
};

// 0 when `mask` covers `required`, else the missing right's code for the
// object (never 0 then: a right that no pair names is not asked for).
ErrorCode missingRight(const ObjRec* key, u32 required, u32 mask) {
  if (covered(mask, required)) return 0;
  return DB_MissingRightError(key->type, required, mask);
}

// The row's rights with the running code's grants added.
u32 rowRights(const ObjRec* row, u32 flags) {
  const u32 mask = DB_ObjectPermissions(row, flags);
  return DB_ObjIndirectRights(row->type, row->id, mask, runningCode());
}

void checkRow(const ObjRec* row, u32 required, u32 flags) {
  if (const ErrorCode code = missingRight(row, required, rowRights(row, flags)))
    DB_ObjRaiseNotFound(code, row);
}

// The definition BLOB of a row: read through an Object table handle from a
// buffer holding the row (the reference as it stands, not the stored row's).
void* readRowDefinition(const ObjRec* row) {
  const ValueRef ref = row->definition;
  if (!ref.word0) return nullptr;
  Rec* rec = DB_RecOpenObjectTable();
  DB_RecPermitAll(rec);
  RecBuf* buf = DB_RecBufAlloc(rec);
  std::memcpy(DB_RecBufData(buf), row, sizeof *row);
  const FieldDesc* f = DB_RecField(rec, DB_OBJFIELD_DEFINITION);
  void* block = DB_RecReadBlob(rec, buf, f, 1);
  // A loaded reference answers the block it owns: take a copy, the row keeps
  // its own.
  if (block && (ref.word0 & TYP_REF_OWNED)) {
    void* copy = MEM_Alloc(MEM_Size(block));
    std::memcpy(copy, block, MEM_Size(block));
    block = copy;
  }
  // The buffer must not free a block the row owns.
  std::memset(DB_RecBufData(buf), 0, sizeof *row);
  DB_RecBufFree(buf);
  DB_RecClose(rec);
  return block;
}

// The definition BLOB of a row the buffer holds as DB_RecFind just found it.
// It is read by the reference that came with the row, so the row is not read
// a second time for it. When the block is not of the size the row gives
// (another client replaced the definition meanwhile and its old BLOB is
// gone, or a row that gives no size), it is read as before: from the stored
// row again, whose reference is the current one.
void* readFoundDefinition(Rec* rec, RecBuf* buf) {
  const FieldDesc* f = DB_RecField(rec, DB_OBJFIELD_DEFINITION);
  const ObjRec* row = reinterpret_cast<const ObjRec*>(DB_RecBufData(buf));
  if (row->definition.word0 && !(row->definition.word0 & TYP_REF_OWNED) &&
      row->definitionSize > 0) {
    void* block = DB_RecReadBlob(rec, buf, f, 1);
    if (block && MEM_Size(block) == static_cast<u32>(row->definitionSize)) return block;
    if (block) MEM_Free(block);
  }
  return DB_RecReadBlob(rec, buf, f, 0);
}

}  // namespace

// ---- loading ------------------------------------------------------------------------------

TD* DB_ObjTableTD() {
  // The object type is a type with value names: the builder makes its field
  // an Option field with those names, which has a key form.
  TD* tpl = DB_TDBuild(
      DB_TABLE_OBJECT, nullptr,
      {TDName("Object"),
       TDField(DB_OBJFIELD_TYPE, DB_TYPE_OBJECTTYPE),
       TDText(DB_PROP_FIELDNAME, "Type"),
       TDField(DB_OBJFIELD_COMPANY, TYP_TEXT),
       TDText(DB_PROP_FIELDNAME, "Company Name"),
       TDInt(DB_PROP_LENGTH, 30),
       TDText(DB_PROP_TABLERELATION, "#2000000006.#1"),
       TDField(DB_OBJFIELD_ID, TYP_INTEGER),
       TDText(DB_PROP_FIELDNAME, "ID"),
       TDField(DB_OBJFIELD_NAME, TYP_TEXT),
       TDText(DB_PROP_FIELDNAME, "Name"),
       TDInt(DB_PROP_LENGTH, 30),
       TDField(5, TYP_BOOLEAN),
       TDText(DB_PROP_FIELDNAME, "Modified"),
       TDField(6, TYP_BOOLEAN),
       TDText(DB_PROP_FIELDNAME, "Field 6"),
       TDField(DB_OBJFIELD_DEFINITION, TYP_VALUEREF),
       TDText(DB_PROP_FIELDNAME, "Definition"),
       TDField(DB_OBJFIELD_DEFINITION_SIZE, TYP_INTEGER),
       TDText(DB_PROP_FIELDNAME, "Definition Size"),
       TDField(9, TYP_INTEGER),
       TDText(DB_PROP_FIELDNAME, "Storage No."),
       TDField(10, TYP_DATE),
       TDText(DB_PROP_FIELDNAME, "Date"),
       TDField(11, TYP_TIME),
       TDText(DB_PROP_FIELDNAME, "Time"),
       TDField(12, TYP_TEXT),
       TDText(DB_PROP_FIELDNAME, "Field 12"),
       TDInt(DB_PROP_LENGTH, 80),
       TDFields(DB_PROP_KEYFIELDS, {DB_OBJFIELD_TYPE, DB_OBJFIELD_COMPANY, DB_OBJFIELD_ID}),
       TDFields(DB_PROP_KEYFIELDS, {DB_OBJFIELD_TYPE, DB_OBJFIELD_NAME}),
       TDInt(DB_PROP_DATAPERCOMPANY, 0)});
  const u32 caption = DB_TEXT_OBJECT_TABLE;
  DA_SetTag(&tpl->container, DB_TD_FIELDS, DB_PROP_CAPTIONID, &caption, 4);
  TD* td = DB_TDFromTemplate(tpl, nullptr);
  MEM_Free(tpl);
  return td;
}

ErrorCode DB_ObjLoad(void** out, ObjRec* key, DbObjConverter converter) {
  *out = nullptr;
  if (key->type == DB_OBJTYPE_TABLE && key->id == DB_TABLE_OBJECT) {
    TD* td = DB_ObjTableTD();
    std::memcpy(key, &td->obj, sizeof *key);
    *out = td;
    return 0;
  }
  Rec* rec = DB_RecOpenObjectTable();
  DB_RecPermitAll(rec);
  RecBuf* buf = DB_RecBufAlloc(rec);
  ObjRec* row = reinterpret_cast<ObjRec*>(DB_RecBufData(buf));
  DB_ObjKeyInit(row, key->type, key->id, nullptr);
  std::memcpy(row->company, key->company, sizeof row->company);
  DB_Catch({DB_ERR_NOT_FOUND});
  const bool found = DB_RecFind(rec, buf, "=") != 0;
  void* block = nullptr;
  if (found) {
    std::memcpy(key, row, sizeof *key);
    // The key holds the stored reference, never a block of the buffer.
    if (key->definition.word0 & TYP_REF_OWNED) key->definition = ValueRef{0, 0};
    block = readFoundDefinition(rec, buf);
  }
  DB_RecBufFree(buf);
  DB_RecClose(rec);
  if (!found) return DB_ERR_NOT_FOUND;
  if (converter && block) {
    void* made = converter(key, block);
    if (made != block) MEM_Free(block);
    *out = made ? made : MEM_Alloc(0);
    return 0;
  }
  *out = block;
  return 0;
}

ErrorCode DB_ObjGet(i32 type, i32 id, u32 flags, ObjCacheEntry** out, DbObjConverter loader) {
  DbTakenCatch caught;
  *out = nullptr;
  ObjCacheEntry* e = DB_ObjCacheGet(type, id, nullptr);
  if (!e) {
    ObjRec key;
    DB_ObjKeyInit(&key, type, id, nullptr);
    void* data = nullptr;
    if (const ErrorCode code = DB_ObjLoad(&data, &key, loader)) {
      if (caught.holds(code)) return code;
      DB_ObjRaiseNotFound(code, &key);
    }
    ObjCacheEntry* put = DB_ObjCachePut(&key, data);
    e = DB_ObjCacheGet(type, id, nullptr);
    if (!e) {
      // The load filled in another key than the one looked up; looking again
      // would load again for ever. The entry just made holds the object.
      e = put;
      e->Priority = std::min(e->Priority + 1, DB_OBJ_PRIORITY_MAX);
    }
  }
  if (!(flags & DB_OBJ_NO_READ_CHECK)) DB_ObjCheckAccess(e, DB_RIGHTS_READ);
  ErrorCode result = 0;
  if (!e->Data || MEM_Size(e->Data) == 0) {
    result = DB_ERR_NO_DEFINITION;
    if (!caught.holds(result)) DB_ObjRaiseNotFound(result, &e->obj);
  }
  if (flags & DB_OBJ_PRIVATE_COPY) {
    *out = DB_ObjPrivateCopy(e);
  } else {
    DB_ObjReference(e);
    *out = e;
  }
  return result;
}

ErrorCode DB_ObjGetChecked(ObjRec* key, u32 flags, void** out) {
  DbTakenCatch caught;
  *out = nullptr;
  void* data = nullptr;
  ErrorCode code = DB_ObjLoad(&data, key, nullptr);
  if (!code && !(flags & DB_OBJ_NO_READ_CHECK))
    code = missingRight(key, DB_RIGHTS_READ, rowRights(key, 0));
  if (!code && (!data || MEM_Size(data) == 0)) code = DB_ERR_NO_DEFINITION;
  if (code) {
    if (data) MEM_Free(data);
    if (caught.holds(code)) return code;
    DB_ObjRaiseNotFound(code, key);
  }
  *out = data;
  return 0;
}

// ---- object definitions --------------------------------------------------------------------

ObjDefinition* DB_ObjNewDefinition(const void* stored, const ObjRec* key) {
  const u8* p = static_cast<const u8*>(stored);
  const u32 size = stored ? MEM_Size(stored) : 0;
  auto refuse = [key]() {
    ObjRec k{};
    if (key) std::memcpy(&k, key, sizeof k);
    DB_ObjRaiseNotFound(DB_ERR_DEFINITION_DAMAGED, &k);
  };
  // The header must describe exactly these bytes, with a nesting the reader
  // can follow, before anything is allocated from it.
  if (size < DA_STREAM_HEADER) refuse();
  const u32 total = RT_LoadLE32(p), descBytes = RT_LoadLE32(p + 4), nested = RT_LoadLE32(p + 8);
  const u32 caller = RT_LoadLE32(p + 12);
  if (descBytes != DA_STREAM_DESC_BYTES || caller > DB_OBJDEF_CALLER_DATA ||
      caller > size - DA_STREAM_HEADER || total != size - DA_STREAM_HEADER - caller ||
      nested > DB_OBJDEF_MAX_NESTED)
    refuse();
  ObjDefinition read;
  std::memset(&read, 0, sizeof read);
  DbReadCursor cursor{p, size};
  DA_Read(&read.container, DB_OBJDEF_CALLER_DATA, 0, DB_ReadFromBlock, &cursor);
  if (cursor.left) {
    DA_FreeTree(&read.container);
    refuse();
  }
  // The first property list is read by every check: it must hold together.
  const VArray* v = static_cast<const VArray*>(read.container.block);
  if (v && VA_Count(v) > 0) {
    VArray* mv = const_cast<VArray*>(v);
    const u32 len = VA_DataLen(mv, 0);
    if (len && !DB_PropListSound(VA_Data(mv, 0), len)) {
      DA_FreeTree(&read.container);
      refuse();
    }
  }
  auto* def = static_cast<ObjDefinition*>(MEM_AllocZero(sizeof(ObjDefinition)));
  std::memcpy(def, &read, sizeof read);
  if (def->container.block) MEM_SetOwner(def->container.block, def);
  return def;
}

const u8* DB_ObjDefinitionProps(const ObjDefinition* def, u32* length) {
  *length = 0;
  auto* v = static_cast<VArray*>(def->container.block);
  if (!v || VA_Count(v) == 0) return nullptr;
  const u32 n = VA_DataLen(v, 0);
  if (n == 0) return nullptr;
  *length = n;
  return VA_Data(v, 0);
}

std::span<const u8> DB_ObjDefinitionGrants(const ObjDefinition* def) {
  u32 n = 0;
  const u8* props = DB_ObjDefinitionProps(def, &n);
  const u8* e = props ? TAG_Find(props, DB_PROP_INDIRECTPERMISSIONS) : nullptr;
  if (!e) return {};
  return {TAG_EntryData(e), TAG_DataLen(e) / kGrantEntry * kGrantEntry};
}

// ---- access checks ------------------------------------------------------------------------------

u32 DB_ObjectPermissions(const ObjRec* row, u32 flag) {
  const CompanyText company(row);
  return DB_EffectivePermissions(row->type, row->id, company.text, flag, 1, 1);
}

void DB_ObjCheckAccess(ObjCacheEntry* e, u32 required) {
  if (!e->PermissionsCalculated) {
    e->Permissions = DB_ObjectPermissions(&e->obj, 0);
    e->PermissionsCalculated = 1;
  }
  if (covered(e->Permissions, required)) return;
  const CompanyText company(&e->obj);
  if (blank(company.text) &&
      covered(DB_EffectivePermissions(e->obj.type, e->obj.id, DB_CurrentCompany(), 0, 1, 1),
              required))
    return;
  const u32 mask = DB_ObjIndirectRights(e->obj.type, e->obj.id, e->Permissions, runningCode());
  if (const ErrorCode code = missingRight(&e->obj, required, mask))
    DB_ObjRaiseNotFound(code, &e->obj);
}

void DB_ObjCheckRecAccess(const ObjRec* row, u32 required, u32 flags) {
  checkRow(row, required, flags);
}

void DB_ObjCheckAccessCompany(i32 type, i32 id, const char* company, u32 required, u32 flags) {
  ObjRec key;
  DB_ObjKeyInit(&key, type, id, company);
  checkRow(&key, required, flags);
}

u32 DB_ObjCheckSystem(i32 id, u32 raise) {
  const u32 mask = DB_EffectivePermissions(DB_OBJTYPE_SYSTEM, id, DB_CurrentCompany(), 0, 1, 1);
  if (covered(mask, DB_RIGHTS_EXECUTE)) return 1;
  if (!raise) return 0;
  ObjRec key;
  DB_ObjKeyInit(&key, DB_OBJTYPE_SYSTEM, id, nullptr);
  TYP_Format(key.name, sizeof key.name, &id, DB_TYPE_OBJREF10, nullptr, nullptr);
  key.name[sizeof key.name - 1] = 0;
  DB_Raise(DB_ERR_NO_SYSTEM_RIGHT, {DB_ArgObjRec(DB_ARG_TABLE, &key)});
}

namespace {

struct Grant {
  i32 type;
  i32 id;
  u32 mask;
};

// The entries of a list, up to its end entry (id 0) or its last whole entry.
template <class F>
void eachGrant(std::span<const u8> list, F&& f) {
  for (size_t at = 0; at + kGrantEntry <= list.size(); at += kGrantEntry) {
    const Grant g{static_cast<i32>(RT_LoadLE32(list.data() + at)),
                  static_cast<i32>(RT_LoadLE32(list.data() + at + 4)),
                  RT_LoadLE32(list.data() + at + 8)};
    if (g.id == 0) return;
    if (!f(g)) return;
  }
}

// The user must hold the bits and their direct rights on the object.
void requireGrant(const Grant& g, u32 bits, u32 flags) {
  const u32 required = (bits | bits >> DB_RIGHTS_INDIRECT_SHIFT) & DB_RIGHTS_ALL;
  if (required) DB_ObjCheckAccessCompany(g.type, g.id, nullptr, required, flags);
}

}  // namespace

void DB_ObjCheckGrantIndirect(std::span<const u8> granted, std::span<const u8> before, u32 flags) {
  eachGrant(granted, [&](const Grant& g) {
    u32 old = 0;
    eachGrant(before, [&](const Grant& b) {
      if (b.type != g.type || b.id != g.id) return true;
      old = b.mask;
      return false;
    });
    requireGrant(g, g.mask & ~old, flags);
    return true;
  });
}

void DB_ObjCheckDefinitionGrants(const ObjRec* row, u32 flags) {
  void* block = readRowDefinition(row);
  if (!block) return;
  if (MEM_Size(block) == 0) {
    MEM_Free(block);
    return;
  }
  ObjDefinition* def = DB_ObjNewDefinition(block, row);
  MEM_Free(block);
  eachGrant(DB_ObjDefinitionGrants(def), [&](const Grant& g) {
    requireGrant(g, g.mask, flags);
    return true;
  });
  MEM_Free(def);
}

}  // namespace rt
