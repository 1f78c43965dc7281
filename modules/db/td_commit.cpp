// td_commit.cpp: the commit of table descriptions, the conversion plan of a
// changed definition and the requests it makes of the database (see
// td_commit.h).
#include "db/td_commit.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "db/db_err.h"
#include "db/field.h"
#include "db/flt_use.h"
#include "db/obj_load.h"
#include "db/objcache.h"
#include "db/rec_find.h"
#include "db/rec_write.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/td_load.h"
#include "db/td_store.h"
#include "rt/byteorder.h"
#include "rt/mem.h"
#include "rt/taglist.h"
#include "types/typ_ref.h"

namespace rt {

namespace {

// ---- default requests -------------------------------------------------------------------

[[noreturn]] void refuse(const DbDefinitionTarget& t) {
  DB_Raise(DB_ERR_NOT_SUPPORTED, {DB_ArgRec(DB_ARG_TABLE, t.rec)});
}
void noStore(const DbDefinitionTarget& t) { refuse(t); }
void noConvert(const DbDefinitionTarget& t, const DbTDChange&) { refuse(t); }
void noKey(const DbDefinitionTarget& t, u32) { refuse(t); }
void noResize(const DbDefinitionTarget& t) { refuse(t); }
void noRenumber(const DbDefinitionTarget& t, const u8*) { refuse(t); }

constexpr DbDefinitionRequests kRefusing = {.storeTableDef = noStore,
                                            .convertTableData = noConvert,
                                            .dropKey = noKey,
                                            .resizeKeys = noResize,
                                            .renumberKeys = noRenumber,
                                            .buildKey = noKey};

// ---- the plan -------------------------------------------------------------------------------

// Appends segments to a map, merging one that continues the last (same
// kind of source, starting where the last one ends).
class MapBuilder {
 public:
  explicit MapBuilder(DbSegmentMap* map) : map_(map) { map_->capacity = DB_MAP_CAPACITY; }
  void add(i32 length, u32 source) {
    if (length <= 0) return;
    u16* list = map_->list;
    if (map_->count > 0) {
      u16& lastLength = list[2 * map_->count - 1];
      const u16 lastSource = list[2 * map_->count];
      if (kind(lastSource) == kind(source) && lastSource + lastLength == source) {
        lastLength = static_cast<u16>(lastLength + length);
        list[0] = static_cast<u16>(list[0] + length);
        return;
      }
    }
    if (map_->count == DB_MAP_CAPACITY) ERR_Raise(DB_ERR_SEGMENTS_MANY);
    list[1 + 2 * map_->count] = static_cast<u16>(length);
    list[2 + 2 * map_->count] = static_cast<u16>(source);
    map_->count++;
    list[1 + 2 * map_->count] = 0;
    list[0] = static_cast<u16>(list[0] + length);
  }

 private:
  static u32 kind(u32 source) { return source >> 14; }
  DbSegmentMap* map_;
};

// Appends `size` bytes to a value buffer: zeros, or the stored form of the
// type's empty value. Returns their position.
u32 putValue(u8* buffer, u32* used, i32 size, TypeCode type, bool emptyValue) {
  if (size < 0 || *used + static_cast<u32>(size) > DB_CONVERT_BUFFER)
    ERR_Raise(DB_ERR_SEGMENTS_MANY);
  const u32 at = *used;
  std::memset(buffer + at, 0, static_cast<size_t>(size));
  if (emptyValue && size > 0) DB_FieldConvertValue(buffer + at, type, size, 1);
  *used += static_cast<u32>(size);
  return at;
}

std::vector<u32> keyFields(const TD* td, u32 key) {
  u32 n = 0;
  const u32* list = DB_TDKeyFieldList(td, key, &n);
  return list ? std::vector<u32>(list, list + n) : std::vector<u32>{};
}

std::vector<u32> sumFields(const TD* td, u32 key) {
  std::vector<u32> out;
  DB_PropFieldList(DB_KeyProps(DB_TDKeyAt(td, key)), DB_PROP_SUMINDEXFIELDS, &out);
  return out;
}

// The same list, every field of it copied unchanged.
bool sameFieldList(const DbTDChange* c, const std::vector<u32>& a, const std::vector<u32>& b) {
  if (a != b) return false;
  const u32* begin = c->unchanged;
  const u32* end = c->unchanged + c->unchangedCount;
  return std::all_of(a.begin(), a.end(), [&](u32 f) { return std::find(begin, end, f) != end; });
}

bool sameKey(const DbTDChange* c, const TD* oldTD, u32 i, const TD* newTD, u32 j) {
  return sameFieldList(c, keyFields(oldTD, i), keyFields(newTD, j)) &&
         sameFieldList(c, sumFields(oldTD, i), sumFields(newTD, j));
}

void putKeyMap(u8* map, u32 j, u32 oldIndex) { RT_StoreLE32(map + 4 + 4 * j, oldIndex); }

// ---- fixed layouts ---------------------------------------------------------------------------

struct FixedField {
  i32 table;
  u32 field;
  TypeCode type;
  i32 fieldClass;
  i32 length;  // 0: not fixed
};
constexpr FixedField kFixed[] = {
    {2000000002, 1, TYP_CODE, 0, 0},    {2000000002, 2, TYP_TEXT, 0, 0},
    {2000000002, 3, TYP_TEXT, 0, 0},    {2000000002, 4, TYP_DATE, 0, 0},
    {2000000003, 1, TYP_CODE, 0, 0},    {2000000003, 2, TYP_TEXT, 1, 0},
    {2000000003, 3, TYP_CODE, 0, 0},    {2000000003, 4, TYP_TEXT, 1, 0},
    {2000000003, 5, TYP_TEXT, 0, 30},   {2000000004, 1, TYP_CODE, 0, 0},
    {2000000004, 2, TYP_TEXT, 0, 0},    {2000000005, 1, TYP_CODE, 0, 0},
    {2000000005, 2, TYP_TEXT, 1, 0},    {2000000005, 3, TYP_OPTION, 0, 0},
    {2000000005, 4, TYP_INTEGER, 0, 0}, {2000000005, 5, TYP_TEXT, 1, 0},
    {2000000005, 6, TYP_OPTION, 0, 0},  {2000000005, 7, TYP_OPTION, 0, 0},
    {2000000005, 8, TYP_OPTION, 0, 0},  {2000000005, 9, TYP_OPTION, 0, 0},
    {2000000005, 10, TYP_OPTION, 0, 0}, {2000000006, 1, TYP_TEXT, 0, 30},
};

[[noreturn]] void raiseLayout(const TD* td, const FieldDesc* f, TDErrorNote* note, TypeCode prop,
                              TypeCode valueType, const void* value) {
  DB_ErrNote(note, DB_NOTE_FIELD, f->number);
  if (prop == DB_PROP_FIELDTYPE) {
    DB_Raise(DB_ERR_FIXED_LAYOUT, {DB_ArgTD(DB_ARG_TABLE, td), DB_ArgFieldDesc(DB_ARG_FIELD, f),
                                   ArgValue(DB_ARG_PROPERTY, TYP_TYPECODE, &prop),
                                   ArgValue(DB_ARG_VALUE, TYP_TYPECODE, value)});
  }
  DB_ErrNote(note, DB_NOTE_PROPERTY, prop);
  u8 typed[DB_TYPED_VALUE_HEADER + 4];
  DB_PutTypedValue(typed, sizeof typed, valueType, value, 4);
  DB_Raise(DB_ERR_FIXED_LAYOUT, {DB_ArgTD(DB_ARG_TABLE, td), DB_ArgFieldDesc(DB_ARG_FIELD, f),
                                 ArgValue(DB_ARG_PROPERTY, TYP_TYPECODE, &prop),
                                 ArgValue(DB_ARG_VALUE, TYP_TYPEDVALUE, typed)});
}

void checkFixedLayout(const TD* td, TDErrorNote* note) {
  for (const FixedField& x : kFixed) {
    if (x.table != td->obj.id) continue;
    const FieldDesc* f = DB_TDField(td, x.field, 1);
    if (!f) continue;  // the caller's catch list held the missing field
    if (f->type != x.type) raiseLayout(td, f, note, DB_PROP_FIELDTYPE, TYP_TYPECODE, &x.type);
    const u8* props = DB_FieldProps(f);
    const struct {
      TypeCode prop;
      TypeCode type;
      i32 value;
      bool fixed;
    } wanted[] = {{DB_PROP_ENABLED, TYP_BOOLEAN, 1, true},
                  {DB_PROP_FIELDCLASS, TYP_OPTION, x.fieldClass, true},
                  {DB_PROP_LENGTH, TYP_INTEGER, x.length, x.length != 0}};
    for (const auto& w : wanted)
      if (w.fixed && DB_PropGetInt(props, w.prop) != w.value)
        raiseLayout(td, f, note, w.prop, w.type, &w.value);
  }
}

// ---- table-data rows ------------------------------------------------------------------------

constexpr u32 kObjTypeField = DB_OBJFIELD_TYPE;
constexpr u32 kObjIdField = DB_OBJFIELD_ID;

ObjRec* objRow(RecBuf* buf) { return reinterpret_cast<ObjRec*>(DB_RecBufData(buf)); }
bool blankCompany(const ObjRec& row) { return row.company[0] == 0; }

}  // namespace

std::vector<ObjRec> DB_TDDataRows(i32 id) {
  Rec* objs = DB_RecOpenObjectTable();
  DB_RecPermitAll(objs);
  DB_RecLockTable(objs, 0);
  const i32 type = DB_OBJTYPE_TABLEDATA;
  // The type field is an Option field: the range takes its type.
  DB_FltSetRangeTyped(objs, kObjTypeField, DB_RecField(objs, kObjTypeField)->type, &type, nullptr);
  DB_FltSetRangeTyped(objs, kObjIdField, TYP_INTEGER, &id, nullptr);
  std::vector<ObjRec> rows;
  RecBuf* buf = DB_RecBufAlloc(objs);
  DB_Catch({DB_ERR_NOT_FOUND});
  if (DB_RecFind(objs, buf, "-")) {
    do {
      ObjRec row;
      std::memcpy(&row, objRow(buf), sizeof row);
      row.definition = ValueRef{0, 0};  // table data carries no definition
      rows.push_back(row);
    } while (DB_RecNext(objs, buf, 1) != 0);
  }
  DB_RecBufFree(buf);
  DB_RecClose(objs);
  return rows;
}

namespace {

u32 countRecords(const ObjRec& row) {
  Rec* data = nullptr;
  DB_RecOpenObj(&data, &row);
  DB_RecPermitAll(data);
  DB_RecLockTable(data, 0);
  const u32 n = DB_RecCount(data);
  DB_RecClose(data);
  return n;
}

}  // namespace

void DB_ObjRowRewrite(const ObjRec& row, const ObjRec* now, u32 flags) {
  Rec* objs = DB_RecOpenObjectTable();
  DB_RecPermitAll(objs);
  RecBuf* buf = DB_RecBufAlloc(objs);
  std::memcpy(objRow(buf), &row, sizeof row);
  DB_RecDelete(objs, buf, flags);
  if (now) {
    std::memcpy(objRow(buf), now, sizeof *now);
    DB_RecInsert(objs, buf, flags);
  }
  DB_RecBufFree(buf);
  DB_RecClose(objs);
}

namespace {

// The definition row {type 1, blank company, number}: the TD's row with
// the stored form of the TD as its definition, inserted, or modified when
// the row exists. The write flags keep the row a row (no commit again).
void writeDefinitionRow(TD* td, u32 flags) {
  ObjRec row;
  std::memcpy(&row, &td->obj, sizeof row);
  row.definition = ValueRef{0, 0};
  row.definitionSize = 0;
  if (!(flags & DB_COMMIT_KEEP_STAMP)) DB_ObjRecStamp(&row);
  Rec* objs = DB_RecOpenObjectTable();
  DB_RecPermitAll(objs);
  RecBuf* buf = DB_RecBufAlloc(objs);
  std::memcpy(objRow(buf), &row, sizeof row);
  RecBuf* stored = DB_RecGet(objs, buf, 1);
  ValueRef ref{0, 0};
  TYP_RefAssign(&ref, DB_TDStoreForm(td), buf);
  TYP_RefSetFlag(&ref);
  std::memcpy(&objRow(buf)->definition, &ref, sizeof ref);
  const u32 writeFlags = flags | DB_WR_KEEPDEFINITION;
  if (stored) {
    DB_RecModify(objs, buf, stored, writeFlags);
    DB_RecBufFree(stored);
  } else {
    DB_RecInsert(objs, buf, writeFlags);
  }
  DB_RecBufFree(buf);
  DB_RecClose(objs);
}

// The indirect-permission list of a TD's table properties.
std::span<const u8> grantsOf(const TD* td) {
  if (!td) return {};
  const u8* e = TAG_Find(DB_TDProps(td), DB_PROP_INDIRECTPERMISSIONS);
  if (!e) return {};
  return {TAG_EntryData(e), TAG_DataLen(e)};
}

// The requests for one company's table data, in their order.
void requestChange(const DbDefinitionTarget& t, const DbTDChange& c) {
  const DbDefinitionRequests& r = DB_DefinitionRequests;
  const u32 oldKeys = DB_TDKeyCount(t.oldTD), newKeys = DB_TDKeyCount(t.newTD);
  r.storeTableDef(t);
  if (c.convert) r.convertTableData(t, c);
  for (u32 i = 1; i < oldKeys; i++)
    if (c.dropKeys >> i & 1) r.dropKey(t, i);
  if (oldKeys < newKeys) r.resizeKeys(t);
  if (c.renumber) r.renumberKeys(t, c.keyMap);
  if (newKeys < oldKeys) r.resizeKeys(t);
  for (u32 j = 1; j < newKeys; j++)
    if (c.buildKeys >> j & 1) r.buildKey(t, j);
}

}  // namespace

DbDefinitionRequests DB_DefinitionRequests = kRefusing;
const DbDefinitionRequests& DB_DefinitionRequestDefaults() { return kRefusing; }

u32 DB_KeyMapEntry(const u8* keyMap, u32 j) { return RT_LoadLE32(keyMap + 4 + 4 * j); }

// ---- the plan ---------------------------------------------------------------------------------

void DB_TDPlanChange(const TD* oldTD, const TD* newTD, DbTDChange* c) {
  std::memset(c, 0, sizeof *c);
  MapBuilder copy(&c->copyMap), check(&c->checkMap);
  std::vector<bool> carried(oldTD->normalCount, false);
  auto oldStoredIndex = [&](u32 number) -> i32 {
    for (u32 i = 0; i < oldTD->normalCount; i++)
      if (DB_TDFieldAt(oldTD, i)->number == number) return static_cast<i32>(i);
    return -1;
  };

  // Each stored field of the new record, in record order.
  for (u32 n = 0; n < newTD->normalCount; n++) {
    const FieldDesc* nf = DB_TDFieldAt(newTD, n);
    const i32 size = DB_FieldSize(nf);
    const i32 oi = oldStoredIndex(nf->number);
    if (oi >= 0) {
      const FieldDesc* of = DB_TDFieldAt(oldTD, static_cast<u32>(oi));
      const i32 oldSize = DB_FieldSize(of);
      const u32 at = static_cast<u32>(of->offset);
      carried[static_cast<u32>(oi)] = true;
      if (of->type == nf->type) {
        if (oldSize == size) {
          c->unchanged[c->unchangedCount++] = nf->number;
          copy.add(size, at);
          continue;
        }
        // Text and Code keep their length byte last in their stored form.
        c->convert = 1;
        const u32 last = at + static_cast<u32>(oldSize) - 1;
        if (size > oldSize) {
          copy.add(oldSize - 1, at);
          const u32 pos = putValue(c->fill, &c->fillLength, size - oldSize, nf->type, false);
          copy.add(size - oldSize, DB_MAP_FILL + pos);
        } else {
          copy.add(size - 1, DB_MAP_SHORTENED + at);
          putValue(c->empty, &c->emptyLength, oldSize - size, of->type, false);
          check.add(oldSize - size, at + static_cast<u32>(size) - 1);
        }
        copy.add(1, last);
        continue;
      }
      // Another type: the old value must be empty, the new field starts empty.
      putValue(c->empty, &c->emptyLength, oldSize, of->type, true);
      check.add(oldSize, at);
    }
    c->convert = 1;
    const u32 pos = putValue(c->fill, &c->fillLength, size, nf->type, true);
    copy.add(size, DB_MAP_FILL + pos);
  }

  // Old stored fields that are gone may only hold their empty values.
  for (u32 i = 0; i < oldTD->normalCount; i++) {
    if (carried[i]) continue;
    const FieldDesc* of = DB_TDFieldAt(oldTD, i);
    putValue(c->empty, &c->emptyLength, DB_FieldSize(of), of->type, true);
    check.add(DB_FieldSize(of), static_cast<u32>(of->offset));
    c->convert = 1;
  }

  // The primary key: records are stored under it.
  if (!sameFieldList(c, keyFields(oldTD, 0), keyFields(newTD, 0)) ||
      !sameFieldList(c, sumFields(oldTD, 0), sumFields(newTD, 0)))
    c->convert = 1;

  // Secondary keys kept (perhaps under another index), dropped and built.
  c->keyMap[0] = DB_KEYMAP_OPCODE;
  const u32 oldKeys = DB_TDKeyCount(oldTD), newKeys = DB_TDKeyCount(newTD);
  u64 kept = 0;
  for (u32 i = 1; i < oldKeys; i++) {
    if (!DB_TDKeyEnabled(oldTD, i)) continue;
    const std::vector<u32> list = keyFields(oldTD, i);
    u32 j = 0;
    if (!list.empty() &&
        DB_TDFindKey(newTD, list.data(), &j, static_cast<u32>(4 * list.size()), 1, 1) && j != 0 &&
        sameKey(c, oldTD, i, newTD, j)) {
      putKeyMap(c->keyMap, j, i);
      kept |= u64{1} << j;
      if (j != i) c->renumber = 1;
    } else {
      c->dropKeys |= u64{1} << i;
    }
  }
  for (u32 j = 1; j < newKeys; j++)
    if (DB_TDKeyEnabled(newTD, j) && !(kept >> j & 1)) c->buildKeys |= u64{1} << j;
}

// ---- the commit --------------------------------------------------------------------------------

void DB_TDCommit(const TD* tpl, u32 flags, TDErrorNote* note) {
  // 1. The whole validation.
  TD* fresh = DB_TDFromTemplate(tpl, note);
  const i32 number = fresh->obj.id;
  const bool perCompany = DB_TDDataPerCompany(fresh) != 0;

  // 2-3. Which companies hold data of the table.
  std::vector<ObjRec> withData, empty;
  for (const ObjRec& row : DB_TDDataRows(number))
    (countRecords(row) ? withData : empty).push_back(row);

  // 4. The old definition, read again from the database.
  DB_ObjCacheDrop(DB_OBJTYPE_TABLE, number);
  ObjCacheEntry* oldEntry = nullptr;
  DB_Catch({DB_ERR_NOT_FOUND, DB_ERR_NO_DEFINITION});
  if (DB_TDGet(number, &oldEntry, flags | DB_OBJ_NO_READ_CHECK | DB_OBJ_PRIVATE_COPY)) {
    DB_ObjRelease(oldEntry);
    oldEntry = nullptr;
  }
  const TD* oldTD = oldEntry ? DB_TDOfEntry(oldEntry) : nullptr;

  // 5-6. What the new definition must keep, and the rights it grants.
  checkFixedLayout(fresh, note);
  if (!(flags & DB_COMMIT_NO_RIGHTS) && !grantsOf(fresh).empty())
    DB_ObjCheckGrantIndirect(grantsOf(fresh), grantsOf(oldTD), flags);
  // The table data must fit the new definition: data without a company
  // cannot be kept per company, and the data of several companies cannot
  // become one part shared by all (one would overwrite the other).
  for (const ObjRec& row : withData)
    if (perCompany && blankCompany(row)) DB_ObjRaiseNotFound(DB_ERR_DATA_NEEDS_COMPANY, &row);
  if (!perCompany && withData.size() > 1)
    DB_Raise(DB_ERR_DATA_IN_COMPANIES, {DB_ArgTD(DB_ARG_TABLE, fresh)});

  // Nothing was written so far. Empty table data goes now.
  for (const ObjRec& row : empty) DB_ObjRowRewrite(row, nullptr, DB_WR_NORIGHTS);

  // 7. The definition row.
  writeDefinitionRow(fresh, flags);

  // 8. The conversion, when there is data to convert.
  ObjCacheEntry* newEntry = nullptr;
  DbTDChange* change = nullptr;
  if (!withData.empty() && oldTD && oldTD->normalCount > 0) {
    DB_TDGet(number, &newEntry, flags | DB_OBJ_NO_READ_CHECK | DB_OBJ_PRIVATE_COPY);
    const TD* newTD = DB_TDOfEntry(newEntry);
    change = static_cast<DbTDChange*>(MEM_Alloc(sizeof(DbTDChange)));
    DB_TDPlanChange(oldTD, newTD, change);

    // 9. Each company's data.
    for (ObjRec row : withData) {
      if (!perCompany && !blankCompany(row)) {
        ObjRec shared = row;
        std::memset(shared.company, 0, sizeof shared.company);
        DB_ObjRowRewrite(row, &shared, DB_WR_PLAIN_NORIGHTS);
        row = shared;
      }
      Rec* data = nullptr;
      DB_RecOpenObj(&data, &row);
      DB_RecPermitAll(data);
      requestChange(DbDefinitionTarget{data, &row, newTD, oldTD}, *change);
      DB_RecClose(data);
    }
  }

  // 10.
  if (change) MEM_Free(change);
  DB_ObjRelease(newEntry);
  DB_ObjRelease(oldEntry);
  MEM_Free(fresh);
}

void DB_TDCommitFromRow(Rec* rec, RecBuf* row, u32 flags) {
  const FieldDesc* f = DB_RecField(rec, DB_OBJFIELD_DEFINITION);
  ValueRef ref;
  std::memcpy(&ref, DB_RecBufData(row) + f->offset, sizeof ref);
  void* block = (ref.word0 & TYP_REF_OWNED) ? TYP_RefBlock(ref.word0) : nullptr;
  if (!block) DB_Raise(DB_ERR_NOT_SUPPORTED, {DB_ArgRec(DB_ARG_TABLE, rec)});
  TD* stored = DB_TDFromStored(block, MEM_Size(block), objRow(row));
  TD* tpl = DB_TDToTemplate(stored);
  MEM_Free(stored);
  DB_TDCommit(tpl, flags, nullptr);
  MEM_Free(tpl);
}

}  // namespace rt
