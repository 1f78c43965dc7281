// vt_catalog.cpp: the catalog virtual tables: the fields of every table
// (2000000041, whose writes edit table definitions), every object
// (2000000038) and the figures of every table's data (2000000028). See
// vtable.h and docs/virtual-tables.md.
#include <cstring>
#include <string>

#include "db/db_err.h"
#include "db/field.h"
#include "db/flt_store.h"
#include "db/obj_load.h"
#include "db/rec_find.h"
#include "db/rec_write.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/relation.h"
#include "db/td_commit.h"
#include "db/td_load.h"
#include "db/vtable.h"
#include "rt/exc.h"
#include "rt/taglist.h"
#include "types/dec.h"
#include "types/typ.h"

namespace rt {

// Parallel to DB_VTFieldTypeNames: one index serves both arrays and is also the option value kept
// in a row's type. fillFieldRow turns a TypeCode into that index and setFromRow turns it back, so
// an entry must be added or moved in both arrays at once. TYP_CODE, for example, is 2 and reads
// "Code".
const TypeCode DB_VTFieldTypes[DB_VTFIELD_TYPES] = {
    TYP_INTEGER, TYP_TEXT, TYP_CODE, TYP_DECIMAL,  TYP_OPTION,
    TYP_BOOLEAN, TYP_TIME, TYP_DATE, TYP_VALUEREF, TYP_DATE_FORMULA};
const char* const DB_VTFieldTypeNames[DB_VTFIELD_TYPES] = {
    "Integer", "Text", "Code", "Decimal", "Option",
    "Boolean", "Time", "Date", "BLOB",    "DateFormula"};

namespace {

// Clears the whole room first and copies at most room - 2 characters, so at least two zero bytes
// end the text; 32 bytes hold 30 characters. A null text leaves zeros. room is unsigned and must
// be at least 2, or the subtraction wraps.
void copyText(char* out, u32 room, const char* text) {
  std::memset(out, 0, room);
  if (text) std::memcpy(out, text, strnlen(text, room - 2));
}

// Every field descriptor of a Rec, in number order (the sentinel left out).
template <typename F>
void eachField(const Rec* rec, F&& f) {
  for (const FieldDesc* d = DB_RecFirstField(rec); d; d = DB_FieldNext(d, DB_FIELDS_ALL))
    if (d->number) f(d);
}

ObjRec* objRow(RecBuf* buf) { return reinterpret_cast<ObjRec*>(DB_RecBufData(buf)); }

// A Rec with its buffer, closed and freed at the end of the scope.
struct OpenTable {
  Rec* rec = nullptr;
  RecBuf* buf = nullptr;
  explicit OpenTable(Rec* r) : rec(r), buf(r ? DB_RecBufAlloc(r) : nullptr) {}
  OpenTable(const OpenTable&) = delete;
  OpenTable& operator=(const OpenTable&) = delete;
  // The buffer was allocated for this Rec, so it goes first and the Rec is closed after it. Either
  // may be null.
  ~OpenTable() {
    if (buf) DB_RecBufFree(buf);
    if (rec) DB_RecClose(rec);
  }
  char find(const char* relation) {
    DB_Catch({DB_ERR_NOT_FOUND});
    return DB_RecFind(rec, buf, relation);
  }
};

// The Object table with every right, its rows of types `filter` only.
Rec* objectTable(const char* filter) {
  // Callers choose the rows by the filter: "<>0" for the object list, "0" for the table-data rows
  // that the table information reads.
  Rec* rec = DB_RecOpenObjectTable();
  DB_RecPermitAll(rec);
  DB_FltSet(rec, 1, filter);
  return rec;
}

Rec* openDirectory() {
  Rec* rec = nullptr;
  DB_RecOpen(&rec, DB_TABLE_VTDIR);
  DB_RecPermitAll(rec);
  return rec;
}

// ---- all objects (2000000038) ------------------------------------------------------------

struct Candidate {
  i32 type = 0;
  i32 id = 0;
  char name[32] = {};
  // Stays false in a default Candidate, which is how searchSource reports that it has no row.
  bool found = false;
};

Candidate candidateOf(i32 type, i32 id, const char* name) {
  Candidate c;
  c.type = type;
  c.id = id;
  copyText(c.name, sizeof c.name, name);
  c.found = true;
  return c;
}

// One relation character on one source, whose rows are {type >= 1, id}; a
// type-0 key searches the source's tables and answers them as table-data
// rows. `set` puts a key into the source's buffer, `get` reads its row.
template <typename Set, typename Get>
Candidate searchSource(OpenTable& src, i32 type, i32 id, char c, Set set, Get get) {
  const char relation[2] = {c, 0};
  // Table-data rows are not stored in the source; each is derived from the table with the same id.
  // A '>' search from table-data 18 thus runs as '>' from table 18, and a hit on table 27 is
  // answered as table-data 27.
  if (type < DB_OBJTYPE_TABLE) {
    set(DB_OBJTYPE_TABLE, id);
    if (src.find(relation)) {
      Candidate k = get();
      // A '>' search can run past the last table into another object type; such a hit is no
      // table-data row and must not be relabelled.
      if (k.type == DB_OBJTYPE_TABLE) {
        k.type = DB_OBJTYPE_TABLEDATA;
        return k;
      }
    }
    // Past the last table the first object follows the table-data rows.
    if (c == '>' && src.find("-")) return get();
    return {};
  }
  set(type, id);
  if (src.find(relation)) return get();
  if (c == '<') {
    // Below the first object: the last table's table-data row.
    set(DB_OBJTYPE_TABLE, 0x7FFFFFFF);
    // The key holds the highest possible id, so "=<" lands on the last table, or on a row of a
    // lower type when there are no tables, which the type check rejects.
    if (src.find("=<")) {
      Candidate k = get();
      if (k.type == DB_OBJTYPE_TABLE) {
        k.type = DB_OBJTYPE_TABLEDATA;
        return k;
      }
    }
  }
  return {};
}

// Packs type and id into one number that sorts by type, then id. Adding 2^31 moves the signed id
// into 0 to 2^32 - 1, so a negative id cannot spill into the type below: type 1 with id 5 gives
// 4294967296 + 5 + 2147483648 = 6442450949.
i64 orderOf(const Candidate& c) { return (static_cast<i64>(c.type) << 32) + c.id + (1ll << 31); }

u32 allObjectsRow(TableObj* t, void* row, const char* relation) {
  const TD* td = DB_VTGetTD(t);
  DB_TDConvertRecord(td, row, 0, 1);
  auto* r = static_cast<VTObjectRow*>(row);
  // Both searches for every relation character start from this key, whichever character finally
  // finds a row.
  const i32 type = static_cast<i32>(r->type), id = r->id;
  OpenTable objs(objectTable("<>0"));
  OpenTable dir(openDirectory());
  auto setObj = [&](i32 ty, i32 i) { DB_ObjKeyInit(objRow(objs.buf), ty, i, nullptr); };
  auto getObj = [&] {
    const ObjRec* o = objRow(objs.buf);
    return candidateOf(o->type, o->id, o->name);
  };
  auto setDir = [&](i32 ty, i32 i) {
    auto* d = reinterpret_cast<VTDirRow*>(DB_RecBufData(dir.buf));
    d->type = static_cast<u32>(ty);
    d->table = i;
  };
  auto getDir = [&] {
    const auto* d = reinterpret_cast<const VTDirRow*>(DB_RecBufData(dir.buf));
    return candidateOf(static_cast<i32>(d->type), d->table, d->name);
  };
  // Characters are tried in the order given, and the first with a row in either source decides the
  // answer; its code is returned, or 0 when none matches.
  for (const char* p = relation; *p; ++p) {
    const Candidate a = searchSource(objs, type, id, *p, setObj, getObj);
    const Candidate b = searchSource(dir, type, id, *p, setDir, getDir);
    if (!a.found && !b.found) continue;
    // The directory's row is the default: it wins when it alone was found and when both sources
    // hold the same key.
    const Candidate* w = &b;
    if (!b.found) {
      w = &a;
    } else if (a.found && orderOf(a) != orderOf(b)) {
      // The nearer row wins. For '>' that is the smaller key, for '<' the larger: with table 18 in
      // a and table 2000000041 in b, '>' takes a and '<' takes b.
      const bool aSmaller = orderOf(a) < orderOf(b);
      if ((*p == '>') == aSmaller) w = &a;
    }
    std::memset(r, 0, sizeof *r);
    r->type = static_cast<u32>(w->type);
    r->id = w->id;
    std::memcpy(r->name, w->name, sizeof r->name);
    DB_TDConvertRecord(td, row, 1, 0);
    return static_cast<u8>(*p);
  }
  return 0;
}

TableOpener g_objectsNext = nullptr;

const TableOps kObjectOps = DB_VTBaseOps(DB_VT_FIND_SLOT(allObjectsRow), false);

ErrorCode allObjectsOpen(TableObj** out, ObjRec* key) {
  if (key->id != DB_TABLE_ALLOBJECTS) return g_objectsNext(out, key);
  return DB_VTOpen(out, key, sizeof(VTInstance), &kObjectOps,
                   [](VTInstance* v) { v->td = DB_VTAllObjectsTD(); });
}

// ---- table information (2000000028) --------------------------------------------------------

u32 tableInfoRow(TableObj* t, void* row, const char* relation) {
  const TD* td = DB_VTGetTD(t);
  DB_TDConvertRecord(td, row, 0, 1);
  auto* r = static_cast<VTTableInfoRow*>(row);
  OpenTable objs(objectTable("0"));
  DB_ObjKeyInit(objRow(objs.buf), DB_OBJTYPE_TABLEDATA, r->table, r->company);
  const char c = objs.find(relation);
  if (!c) return 0;
  const ObjRec found = *objRow(objs.buf);
  // Starts at zero, so a table whose data cannot be opened still gets a row, with zero records,
  // size and fill.
  RecStatistics st{};
  char name[DB_OBJ_TEXT30] = {};
  copyText(name, sizeof name, found.name);
  Rec* data = nullptr;
  DB_Catch({DB_ERR_NOT_FOUND});
  if (DB_RecOpenObj(&data, &found) == 0 && data) {
    DB_RecPermitAll(data);
    DB_RecStatistics(data, &st);
    // The object row's own name comes first; the table description supplies one only when that is
    // blank, so the name stays empty if the data could not be opened either.
    if (!name[0]) copyText(name, sizeof name, data->td->obj.name);
    DB_RecClose(data);
  }
  std::memset(r, 0, sizeof *r);
  std::memcpy(r->company, found.company, sizeof r->company);
  r->table = found.id;
  std::memcpy(r->name, name, sizeof r->name);
  r->records = static_cast<i32>(st.words[1]);
  r->sizeKB = static_cast<i32>(st.words[3]);
  DEC_FromInt(&r->average, 0);
  // Guards the division; an empty table keeps the average of 0 set above.
  if (r->records > 0) {
    Decimal records;
    // Average bytes per record: 16 KB over 10 records is 16384 / 10 = 1638.4. The product is
    // formed in 64 bits because 32 bits would overflow from 2097152 KB on.
    DEC_FromInt64(&r->average, static_cast<i64>(r->sizeKB) * 1024);
    DEC_Divide(&r->average, DEC_FromInt(&records, r->records));
    DEC_Round(&r->average, 2);
  }
  Decimal hundred;
  // The statistic counts hundredths of a percent, so 8525 becomes 85.25.
  DEC_FromInt(&r->fill, static_cast<i32>(st.words[2]));
  DEC_Divide(&r->fill, DEC_FromInt(&hundred, 100));
  DB_TDConvertRecord(td, row, 1, 0);
  return static_cast<u8>(c);
}

TableOpener g_infoNext = nullptr;

const TableOps kInfoOps = DB_VTBaseOps(DB_VT_FIND_SLOT(tableInfoRow), true);

TD* buildInfoTD() {
  // The fields must stay in step with VTTableInfoRow, through which tableInfoRow reads and writes
  // the same bytes. Each length entry belongs to the field listed just before it.
  return DB_VTBuildTD(DB_TABLE_TABLEINFO,
                      {TDField(1, TYP_TEXT), TDInt(DB_PROP_LENGTH, 30), TDField(2, TYP_INTEGER),
                       TDField(3, TYP_TEXT), TDInt(DB_PROP_LENGTH, 30), TDField(4, TYP_INTEGER),
                       TDField(5, TYP_DECIMAL), TDField(6, TYP_INTEGER), TDField(7, TYP_DECIMAL),
                       TDFields(DB_PROP_KEYFIELDS, {1, 2})});
}

ErrorCode tableInfoOpen(TableObj** out, ObjRec* key) {
  if (key->id != DB_TABLE_TABLEINFO) return g_infoNext(out, key);
  return DB_VTOpen(out, key, sizeof(VTInstance), &kInfoOps,
                   [](VTInstance* v) { v->td = buildInfoTD(); });
}

// ---- fields (2000000041) ---------------------------------------------------------------------

struct FieldList {
  VTInstance base;
  Rec* held;  // the table whose fields are shown, owned by the instance
};

// The cast holds only while base is the first member of FieldList and the instance is created with
// the size of FieldList, as fieldOpen does.
FieldList* fieldList(TableObj* t) { return reinterpret_cast<FieldList*>(t); }

void dropHeld(FieldList* l) {
  if (l->held) DB_RecClose(l->held);
  // Nulling the pointer makes a second call harmless and tells fieldTable to open the table again.
  l->held = nullptr;
}

// The table whose fields a search shows: table `table` itself ('='), or the
// one the object list gives before or after it ('<', '>'); tables that
// cannot be opened here are passed over.
Rec* fieldTable(FieldList* l, i32 table, char c) {
  // Checked before any reuse, so a table deleted since the last search is not answered from its
  // old description.
  if (l->held && DB_RecTableDropped(l->held)) dropHeld(l);
  if (c == '=') {
    // Successive searches within one table reuse the open Rec instead of opening it for each row.
    if (l->held && l->held->td->obj.id == table) return l->held;
    dropHeld(l);
    if (table <= 0) return nullptr;
    Rec* rec = nullptr;
    DB_Catch({DB_ERR_NOT_FOUND});
    if (DB_RecOpen(&rec, table) != 0 || !rec) return nullptr;
    DB_RecSetOwner(rec, l);
    l->held = rec;
    return rec;
  }
  Rec* objects = nullptr;
  DB_RecOpen(&objects, DB_TABLE_ALLOBJECTS);
  OpenTable list(objects);
  auto* row = reinterpret_cast<VTObjectRow*>(DB_RecBufData(list.buf));
  // The walk starts at the row of the current table. Every hit overwrites this key, so after a
  // table that cannot be opened the next pass goes on from there; leaving the Table type at either
  // end of the tables stops it.
  row->type = DB_OBJTYPE_TABLE;
  row->id = table;
  const char relation[2] = {c, 0};
  while (list.find(relation) && row->type == DB_OBJTYPE_TABLE) {
    // Dropped only once a neighbouring table is found: when there is none, the table already held
    // stays open for the next search.
    dropHeld(l);
    Rec* rec = nullptr;
    DB_Catch({DB_ERR_NOT_FOUND});
    if (DB_RecOpen(&rec, row->id) == 0 && rec) {
      DB_RecSetOwner(rec, l);
      l->held = rec;
      return rec;
    }
  }
  return nullptr;
}

// The field numbered n ('='), the next above it ('>') or below it ('<').
const FieldDesc* fieldFind(const Rec* rec, i64 n, char c) {
  const FieldDesc* best = nullptr;
  eachField(rec, [&](const FieldDesc* f) {
    const i64 k = f->number;
    // Scans all fields and keeps the closest match. With fields 1, 3 and 10 and n = 3, '=' gives
    // 3, '>' gives 10 and '<' gives 1; n itself need not exist for '<' and '>'.
    if (c == '='   ? k == n
        : c == '>' ? k > n && (!best || k < best->number)
                   : k < n && (!best || k > best->number))
      best = f;
  });
  return best;
}

u32 typeIndex(TypeCode type) {
  for (u32 i = 0; i < DB_VTFIELD_TYPES; i++)
    if (DB_VTFieldTypes[i] == type) return i;
  // Also the index of TYP_INTEGER, so a field of a type outside the list is shown as "Integer".
  return 0;
}

bool variableLength(TypeCode type) { return type == TYP_TEXT || type == TYP_CODE; }

// The table and field of a relation that names one table (and field) and
// nothing else.
void simpleRelation(const FieldDesc* f, i32* table, i32* field) {
  *table = *field = 0;
  // The outputs are zero until the whole list has been accepted. Table 18 alone gives 18 and 0,
  // table 18 with field 1 gives 18 and 1, and the same followed by a filter entry gives 0 and 0.
  const u8* list = TAG_Data(DB_FieldProps(f), DB_PROP_TABLERELATION);
  if (!list) return;
  const u8* e = list;
  if (TAG_Id(e) != DB_PROP_RELTABLE || TAG_DataLen(e) < 4) return;
  i32 t = 0, k = 0;
  std::memcpy(&t, TAG_EntryData(e), 4);
  e = TAG_Next(e);
  if (e && TAG_Id(e) == DB_PROP_RELFIELD && TAG_DataLen(e) >= 4) {
    std::memcpy(&k, TAG_EntryData(e), 4);
    e = TAG_Next(e);
  }
  if (e) return;  // conditions, filters or further alternatives
  *table = t;
  *field = k;
}

void fillFieldRow(VTFieldRow* r, const Rec* rec, const FieldDesc* f) {
  std::memset(r, 0, sizeof *r);
  r->table = rec->td->obj.id;
  r->field = static_cast<i32>(f->number);
  copyText(r->tableName, sizeof r->tableName, rec->td->obj.name);
  copyText(r->fieldName, sizeof r->fieldName, DB_FieldName(f));
  r->type = typeIndex(f->type);
  // Text and Code show their declared length, other types the size of their data.
  r->length = variableLength(f->type) ? DB_FieldLength(f) : DB_FieldDataSize(f);
  r->fieldClass = f->flags & DB_FIELD_CLASS_MASK;
  r->enabled = (f->flags & DB_FIELD_ENABLED) ? 1 : 0;
  std::string typeName = DB_VTFieldTypeNames[r->type];
  // Only these types carry their length in the name: a Text of 30 reads "Text30", an Integer just
  // "Integer".
  if (variableLength(f->type)) typeName += std::to_string(r->length);
  copyText(r->typeName, sizeof r->typeName, typeName.c_str());
  copyText(r->caption, sizeof r->caption, DB_FieldCaption(f));
  simpleRelation(f, &r->relationTable, &r->relationField);
  if (f->flags & DB_FIELD_HAS_286E) {
    const u8* v = TAG_Data(DB_FieldProps(f), DB_PROP_NUMERICCODE);
    if (v) std::memcpy(&r->numericCode, v, 4);
  }
}

u32 fieldRow(TableObj* t, void* row, const char* relation) {
  FieldList* l = fieldList(t);
  const TD* td = DB_VTGetTD(t);
  DB_TDConvertRecord(td, row, 0, 1);
  auto* r = static_cast<VTFieldRow*>(row);
  // Table and field are saved here because the row is both the search key and the place for the
  // answer.
  const i32 table = r->table;
  const i64 field = r->field;
  for (const char* p = relation; *p; ++p) {
    const char c = *p;
    Rec* rec = fieldTable(l, table, '=');
    const FieldDesc* f = rec ? fieldFind(rec, field, c) : nullptr;
    // No field is left in this table in the wanted direction, or the table cannot be opened, so
    // the search moves to the neighbouring table: '>' takes its first field above 0, '<' its last
    // below 0x7FFFFFFF. '=' never leaves the table.
    if (!f && c != '=') {
      rec = fieldTable(l, table, c);
      if (rec) f = fieldFind(rec, c == '>' ? 0 : 0x7FFFFFFF, c);
    }
    if (!f) continue;
    fillFieldRow(r, rec, f);
    DB_TDConvertRecord(td, row, 1, 0);
    return static_cast<u8>(c);
  }
  return 0;
}

u32 fieldFindOp(TableObj* t, RecBuf* buf, const char* search, u32, const RecFilterState* f) {
  FieldList* l = fieldList(t);
  const u32 c = DB_VTFind(DB_VTGetTD(t), t, buf, search, f, fieldRow);
  // Never a handle on this table itself: it would keep the instance alive.
  if (l->held && l->held->td->obj.id == DB_TABLE_FIELD) dropHeld(l);
  return c;
}

constexpr u32 kDelete = 3, kModify = 4, kInsert = 5;

// Sets the field of the template from the row (see docs/virtual-tables.md:
// what a write changes and what it keeps).
void setFromRow(TD* tpl, const VTFieldRow& r) {
  const u32 n = static_cast<u32>(r.field);
  // The field must already be in the template; fieldWrite makes sure of it by its existence check
  // or by adding the field first.
  FieldDesc* f = DB_TDTemplateField(tpl, n, nullptr);
  f->type = DB_VTFieldTypes[r.type];
  // Each property is removed before it is set again, so one that no longer applies does not
  // linger: a Text changed to Integer loses its length.
  DB_TDRemoveFieldProp(tpl, n, DB_PROP_LENGTH);
  if (variableLength(f->type)) DB_TDSetFieldProp(tpl, n, DB_PROP_LENGTH, r.length);
  DB_TDRemoveFieldProp(tpl, n, DB_PROP_ENABLED);
  // Written only to switch a field off; an enabled field carries no such property. Class and
  // numeric code likewise are stored only when not zero.
  if (!r.enabled) DB_TDSetFieldProp(tpl, n, DB_PROP_ENABLED, 0);
  char name[DB_OBJ_TEXT30] = {};
  copyText(name, sizeof name, r.fieldName);
  DB_TDSetFieldPropPtr(tpl, n, DB_PROP_FIELDNAME, name);
  DB_TDRemoveFieldProp(tpl, n, DB_PROP_FIELDCLASS);
  if (r.fieldClass) DB_TDSetFieldProp(tpl, n, DB_PROP_FIELDCLASS, static_cast<i32>(r.fieldClass));
  DB_TDRemoveFieldProp(tpl, n, DB_PROP_NUMERICCODE);
  if (r.numericCode) DB_TDSetFieldProp(tpl, n, DB_PROP_NUMERICCODE, r.numericCode);
}

ErrorCode fieldWrite(TableObj* t, RecBuf* buf, u32 mode, ErrorCode permission) {
  // A write the user may not make changes nothing.
  if (permission) return permission;
  FieldList* l = fieldList(t);
  const VTFieldRow r = *reinterpret_cast<const VTFieldRow*>(DB_RecBufData(buf));
  // The type indexes DB_VTFieldTypes further down, so it must be in range before anything uses it.
  // Field number 0 is refused too, since it marks the sentinel descriptor.
  if (r.type >= DB_VTFIELD_TYPES || r.field <= 0 || r.fieldClass > DB_CLASS_FLOWFILTER)
    DB_Raise(DB_ERR_NOT_SUPPORTED, {DB_ArgTD(DB_ARG_TABLE, DB_VTGetTD(t))});
  DB_Catch({DB_ERR_NOT_FOUND, DB_ERR_NO_DEFINITION});
  TD* tpl = DB_TDGetTemplate(r.table, DB_OBJ_NO_READ_CHECK);
  if (!tpl) return DB_ERR_NOT_FOUND;
  const u32 n = static_cast<u32>(r.field);
  DB_Catch({DB_ERR_NO_FIELD});
  const bool exists = DB_TDTemplateField(tpl, n, nullptr) != nullptr;
  ErrorCode e = 0;
  // An insert needs a free number, a modify or delete an existing one. A mismatch is returned as a
  // code, after the template is freed and without a commit.
  if (mode == kInsert && exists) e = DB_ERR_EXISTS;
  if (mode != kInsert && !exists) e = DB_ERR_NOT_FOUND;
  if (!e) {
    if (mode == kDelete) {
      DB_TDDeleteField(tpl, n);
    } else {
      if (mode == kInsert) {
        const TypeCode type = DB_VTFieldTypes[r.type];
        // Storage size from the declared length: a Text of 30 takes 31, a Code of 20 takes 22.
        // Other types have a size of their own and ignore the row's length.
        const i32 size = type == TYP_TEXT   ? r.length + 1
                         : type == TYP_CODE ? r.length + 2
                                            : TYP_ValueSize(type, nullptr);
        DB_TDAddField(tpl, n, type, size, r.fieldName);
      }
      // Shared by insert and modify: a new field is added with only type, size and name, and gets
      // its remaining properties here.
      setFromRow(tpl, r);
    }
    // The shown table's description changes: let the next search read it anew.
    if (l->held && l->held->td->obj.id == r.table) dropHeld(l);
    DB_TDCommit(tpl, 1, nullptr);
  }
  MEM_Free(tpl);
  return e;
}

ErrorCode fieldInsert(TableObj* t, RecBuf* buf, u32, RecPermission perm) {
  return fieldWrite(t, buf, kInsert, perm);
}
ErrorCode fieldModify(TableObj* t, RecBuf* buf, u32, RecPermission perm) {
  return fieldWrite(t, buf, kModify, perm);
}
ErrorCode fieldDelete(TableObj* t, RecBuf* buf, u32, RecPermission perm) {
  return fieldWrite(t, buf, kDelete, perm);
}

TableOpener g_fieldNext = nullptr;

const TableOps kFieldOps = [] {
  TableOps ops = DB_VTBaseOps(fieldFindOp, true);
  // Locking this table does nothing; its rows are computed from table descriptions, and writes go
  // through the template commit.
  ops.LockTable = [](TableObj*, u32) {};
  ops.Insert = fieldInsert;
  ops.Modify = fieldModify;
  ops.Delete = fieldDelete;
  return ops;
}();

TD* buildFieldTD() {
  // Must match VTFieldRow member for member, since fieldRow and fieldWrite access the row through
  // that struct. The key is table then field, the order in which fieldRow steps from one table to
  // the next.
  return DB_VTBuildTD(
      DB_TABLE_FIELD,
      {TDField(1, TYP_INTEGER), TDField(2, TYP_INTEGER), TDField(3, TYP_TEXT),
       TDInt(DB_PROP_LENGTH, 30), TDField(4, TYP_TEXT), TDInt(DB_PROP_LENGTH, 30),
       TDField(5, TYP_OPTION), TDField(6, TYP_INTEGER), TDField(7, TYP_OPTION),
       TDField(8, TYP_BOOLEAN), TDField(9, TYP_TEXT), TDInt(DB_PROP_LENGTH, 30),
       TDField(20, TYP_TEXT), TDInt(DB_PROP_LENGTH, 80), TDField(21, TYP_INTEGER),
       TDField(22, TYP_INTEGER), TDField(23, TYP_INTEGER), TDFields(DB_PROP_KEYFIELDS, {1, 2})});
}

ErrorCode fieldOpen(TableObj** out, ObjRec* key) {
  if (key->id != DB_TABLE_FIELD) return g_fieldNext(out, key);
  return DB_VTOpen(out, key, sizeof(FieldList), &kFieldOps,
                   [](VTInstance* v) { v->td = buildFieldTD(); });
}

}  // namespace

TD* DB_VTAllObjectsTD() {
  // The key order, type before id, is the one orderOf compares by; changing one without the other
  // would make the merged rows come out of order.
  return DB_VTBuildTD(DB_TABLE_ALLOBJECTS, {TDField(1, DB_TYPE_OBJECTTYPE), TDField(3, TYP_INTEGER),
                                            TDField(4, TYP_TEXT), TDInt(DB_PROP_LENGTH, 30),
                                            TDFields(DB_PROP_KEYFIELDS, {1, 3})});
}

// Registration hooks fieldOpen into the chain of openers and hands it the pointer that it calls
// for every table id other than its own.
void DB_VTRegisterField() { DB_VTLink(&g_fieldNext, fieldOpen); }
void DB_VTRegisterAllObjects() { DB_VTLink(&g_objectsNext, allObjectsOpen); }
void DB_VTRegisterTableInfo() { DB_VTLink(&g_infoNext, tableInfoOpen); }

}  // namespace rt
