// relation.cpp: opening and checking table relations (see relation.h).
//
// Values are copied into a local buffer with a terminator before they are
// fitted to another type or handed to the filter compiler, so a Text or Code
// value that fills its field is never read past it.
#include "db/relation.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "db/db_err.h"
#include "db/field.h"
#include "db/flt.h"
#include "db/flt_store.h"
#include "db/flt_use.h"
#include "db/rec_find.h"
#include "db/rec_key.h"
#include "db/rec_transfer.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "rt/byteorder.h"
#include "rt/exc.h"
#include "rt/taglist.h"

namespace rt {

DbLookupChoiceFn DB_LookupChoice = nullptr;

namespace {

// Mapping-list flags of conditions and related filters: filters are set and
// FIELD items take the source record's values.
constexpr u32 kFilterFlags = DB_TRANSFER_FILTERS | DB_TRANSFER_FROM_RECORD;

// A value with its used bytes and a terminator after them.
struct Value {
  u8 bytes[DB_VALUE_WORK + 8] = {};
  u32 size = 0;
};

// The bytes a value of `type` uses within `room` bytes: a Text or Code up to
// its terminator (counted), any other type its size (at most room).
Value valueOf(TypeCode type, const void* value, u32 room) {
  Value v;
  const u8* p = static_cast<const u8*>(value);
  room = std::min<u32>(room, DB_VALUE_WORK);
  if (const u32 kind = TYP_TextKind(type)) {
    const u32 lead = kind == 2 ? std::min<u32>(room, 1) : 0;
    const u32 chars =
        static_cast<u32>(strnlen(reinterpret_cast<const char*>(p + lead), room - lead));
    std::memcpy(v.bytes, p, lead + chars);
    v.size = std::min<u32>(lead + chars + 1, room);
    return v;
  }
  const i32 n = TYP_ValueSize(type, value);
  v.size = n >= 0 ? std::min<u32>(static_cast<u32>(n), room) : room;
  std::memcpy(v.bytes, p, v.size);
  return v;
}

bool isEmpty(const Value& v) {
  return std::all_of(v.bytes, v.bytes + v.size, [](u8 b) { return b == 0; });
}

// The value fitted to the field's type (Text and Code into each other).
Value fitted(const Value& v, TypeCode type, const Rec* rec, const FieldDesc* f) {
  const void* p = v.bytes;
  u32 size = v.size;
  u8 work[DB_VALUE_WORK];
  DB_ValCoerce(&p, &size, type, work, rec, f);
  return valueOf(f->type, p, size);
}

[[noreturn]] void damaged(const Rec* rec, const FieldDesc* f) {
  if (rec && f)
    DB_Raise(DB_ERR_RELATION_DAMAGED,
             {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgFieldDesc(DB_ARG_FIELD, f)});
  DB_Raise(DB_ERR_RELATION_DAMAGED, {});
}

// One entry of a TagList of `size` bytes at `at`; false at the terminator.
// An entry that runs past the list, a link or a pad count above its size is
// damage.
struct Entry {
  u16 id = 0;
  const u8* data = nullptr;
  u32 length = 0;
  u32 next = 0;
};
bool entryAt(const u8* list, u32 size, u32 at, Entry* e, const Rec* rec, const FieldDesc* f) {
  if (!list || at > size || size - at < 4) damaged(rec, f);
  e->id = RT_LoadLE16(list + at);
  if (e->id == 0) return false;
  const u16 sizeField = RT_LoadLE16(list + at + 2);
  const u32 stored = sizeField & 0x7FFCu, pad = sizeField & 3u;
  if (e->id == TAG_LINK || (sizeField & 0x8000u) || pad > stored || stored > size - at - 4)
    damaged(rec, f);
  e->data = list + at + 4;
  e->length = stored - pad;
  e->next = at + 4 + stored;
  return true;
}

// The parts of one alternative.
struct Alternative {
  const u8* condition = nullptr;
  u32 conditionSize = 0;
  bool hasTable = false;
  i32 table = 0;
  u32 field = 0;  // 0: the related table's first field
  const u8* filter = nullptr;
  u32 filterSize = 0;
};

// Reads an alternative in its order: condition?, table, field?, filter?.
// False for an empty one.
bool readAlternative(const u8* alt, u32 size, Alternative* out, const Rec* rec,
                     const FieldDesc* f) {
  Entry e;
  if (!alt || !entryAt(alt, size, 0, &e, rec, f)) return false;
  if (e.id == DB_PROP_RELCONDITION) {
    out->condition = e.data;
    out->conditionSize = e.length;
    if (!entryAt(alt, size, e.next, &e, rec, f)) return true;
  }
  if (e.id != DB_PROP_RELTABLE) return true;
  if (e.length < 4) damaged(rec, f);
  out->hasTable = true;
  out->table = static_cast<i32>(RT_LoadLE32(e.data));
  if (!entryAt(alt, size, e.next, &e, rec, f)) return true;
  if (e.id == DB_PROP_RELFIELD) {
    if (e.length < 4) damaged(rec, f);
    out->field = RT_LoadLE32(e.data);
    if (!entryAt(alt, size, e.next, &e, rec, f)) return true;
  }
  if (e.id == DB_PROP_RELFILTER) {
    out->filter = e.data;
    out->filterSize = e.length;
  }
  return true;
}

// The relation's alternatives (entry data and length), each checked whole.
std::vector<Entry> alternatives(const u8* relation, u32 size, const Rec* rec, const FieldDesc* f) {
  std::vector<Entry> out;
  Entry e;
  for (u32 at = 0; entryAt(relation, size, at, &e, rec, f); at = e.next) {
    Alternative parts;
    readAlternative(e.data, e.length, &parts, rec, f);
    out.push_back(e);
  }
  return out;
}

// The value's used bytes in the record's field, within its declared size.
Value fieldValue(RecBuf* buf, const FieldDesc* f) {
  const u32 room = static_cast<u32>(std::min(DB_FieldDataSize(f), DB_FieldSize(f)));
  return valueOf(f->type, DB_RecBufData(buf) + f->offset, room);
}

}  // namespace

// ---- opening ---------------------------------------------------------------------------

u32 DB_RelationOpen(Rec** out, u32* outField, const u8* alternative, u32 size, TypeCode type,
                    const void* value, u32 valueSize, const char* company, u32 context, Rec* source,
                    RecBuf* sourceRecord) {
  const DbTakenCatch taken;
  Alternative alt;
  if (!readAlternative(alternative, size, &alt, nullptr, nullptr)) return 0;
  if (!alt.hasTable) ERR_Raise(DB_ERR_RELATION_NO_TABLE);
  Rec* related = nullptr;
  DB_RecOpenIn(&related, alt.table, company);
  related->context = context;
  const FieldDesc* rf = DB_RecFirstField(related);
  if (alt.field) {
    rf = DB_RecField(related, alt.field);
    if (!DB_RecIsKeyPartField(related, rf))
      DB_Raise(DB_ERR_RELFIELD_NOT_KEY,
               {DB_ArgRec(DB_ARG_TABLE, related), DB_ArgFieldDesc(DB_ARG_FIELD, rf)});
  }
  if (alt.filter)
    DB_RecTransfer(related, source, nullptr, sourceRecord, alt.filter, alt.filterSize,
                   kFilterFlags);
  const Value v = valueOf(type, value, valueSize);
  if (!isEmpty(v)) {
    const Value range = fitted(v, type, related, rf);
    DB_FltSetRange(related, rf->number, range.bytes, nullptr);
  }
  DB_RecChooseKey(related);
  *out = related;
  *outField = rf->number;
  return 1;
}

u32 DB_RelationOpenPlain(Rec** out, u32* outField, const u8* alternative, u32 size, TypeCode type,
                         const void* value, u32 valueSize, const char* company, u32 context) {
  return DB_RelationOpen(out, outField, alternative, size, type, value, valueSize, company, context,
                         nullptr, nullptr);
}

u32 DB_RelationOpenFor(Rec** out, u32* outField, Rec* source, u32 field, RecBuf* sourceRecord) {
  const DbTakenCatch taken;
  const FieldDesc* f = DB_RecField(source, field);
  if (!(f->flags & DB_FIELD_HAS_RELATION)) return 0;
  const u8* entry = TAG_Find(DB_FieldProps(f), DB_PROP_TABLERELATION);
  if (!entry)
    DB_Raise(DB_ERR_RELATION_PROPERTY,
             {DB_ArgRec(DB_ARG_TABLE, source), DB_ArgFieldDesc(DB_ARG_FIELD, f)});
  for (const Entry& e : alternatives(TAG_EntryData(entry), TAG_DataLen(entry), source, f)) {
    Alternative alt;
    readAlternative(e.data, e.length, &alt, source, f);
    if (alt.condition) {
      Rec* test = DB_RecDup(source);
      DB_RecTransfer(test, source, nullptr, sourceRecord, alt.condition, alt.conditionSize,
                     kFilterFlags);
      const u32 meets = DB_FltRecordMatches(test, sourceRecord, 0);
      DB_RecClose(test);
      if (!meets) continue;
    }
    const Value v = fieldValue(sourceRecord, f);
    return DB_RelationOpen(out, outField, e.data, e.length, f->type, v.bytes, v.size,
                           source->entry->obj.company, source->context, source, sourceRecord);
  }
  return 0;
}

// ---- checking ----------------------------------------------------------------------------

void DB_RelationCheck(TypeCode type, void* value, u32 capacity, const u8* props, Rec* rec,
                      RecBuf* buf, const FieldDesc* field, u32 flags) {
  const DbTakenCatch taken;
  if (field ? !(field->flags & DB_FIELD_RELATION_1369)
            : !DB_PropGetInt(props, DB_PROP_VALIDATERELATION))
    return;
  const Value given = valueOf(type, value, capacity);
  if (isEmpty(given)) return;

  Rec* related = nullptr;
  u32 relatedField = 0;
  u32 opened = 0;
  if (rec && field && buf) {
    opened = DB_RelationOpenFor(&related, &relatedField, rec, field->number, buf);
  } else if (const u8* entry = TAG_Find(props, DB_PROP_TABLERELATION)) {
    // Without a record no condition can be tested: the first alternative.
    const std::vector<Entry> alts =
        alternatives(TAG_EntryData(entry), TAG_DataLen(entry), rec, field);
    if (!alts.empty())
      opened = DB_RelationOpenPlain(&related, &relatedField, alts[0].data, alts[0].length, type,
                                    given.bytes, given.size, nullptr, 0);
  }
  if (!opened) return;
  const FieldDesc* rf = DB_RecField(related, relatedField);

  // The alternate search field, unless it is the related field itself.
  const FieldDesc* alternate = nullptr;
  if ((flags & DB_REL_ALTSEARCH) && (rf->flags & DB_FIELD_HAS_1348)) {
    const u8* entry = TAG_Find(DB_FieldProps(rf), DB_PROP_ALTSEARCHFIELD);
    if (!entry || TAG_DataLen(entry) < 4)
      DB_Raise(DB_ERR_RELATION_PROPERTY,
               {DB_ArgRec(DB_ARG_TABLE, related), DB_ArgFieldDesc(DB_ARG_FIELD, rf)});
    const u32 number = RT_LoadLE32(TAG_EntryData(entry));
    if (number != rf->number) alternate = DB_RecField(related, number);
  }

  RecBuf* found = DB_RecBufAlloc(related);
  const FieldDesc* searched = rf;
  for (;;) {
    const Value v = fitted(given, type, related, searched);
    const u32 kind = TYP_TextKind(searched->type);
    const bool prefix =
        (flags & DB_REL_PREFIX) && kind && (kind != 2 || v.bytes[0] == 0 || v.bytes[0] == 0xFF);
    if (prefix) {
      // "@" + the text + "*", quoted: the value's characters stay literal
      // for the filter's syntax. The buffer holds every quote doubled.
      const char* text = reinterpret_cast<const char*>(v.bytes + (kind == 2 ? 1 : 0));
      const size_t n = strnlen(text, DB_VALUE_WORK);
      std::vector<char> filter(2 * (n + 2) + 3, 0);
      filter[0] = '@';
      std::memcpy(filter.data() + 1, text, n);
      filter[n + 1] = '*';
      DB_FltQuote(filter.data(), static_cast<u32>(filter.size()));
      DB_FltSet(related, searched->number, filter.data());
    } else if (searched != rf) {
      DB_FltSetRange(related, searched->number, v.bytes, nullptr);
    }
    if (searched != rf) DB_RecChooseKey(related);
    DB_Catch({DB_ERR_NOT_FOUND});
    if (DB_RecFind(related, found, "-")) break;
    DB_FltRemoveField(related, searched->number, 0);
    if (alternate && searched != alternate) {
      searched = alternate;
      continue;
    }
    const Value range = fitted(given, type, related, rf);
    DB_FltSetRange(related, rf->number, range.bytes, nullptr);
    DB_RecChooseKey(related);
    DB_RecFindFailed(related, found, "-");
  }

  if ((flags & DB_REL_CHOICE) && DB_LookupChoice && DB_RecNext(related, found, 1) != 0) {
    DB_RecNext(related, found, -1);
    if (!DB_LookupChoice(related, found)) EXC_Throw(0);
  }

  // The related field's value, in the caller's type.
  const Value hit = fieldValue(found, rf);
  const void* p = hit.bytes;
  u32 size = hit.size;
  u8 work[DB_VALUE_WORK];
  DB_ValTextCode(&p, work, rf->type, type, &size);
  const Value back = valueOf(type, p, size);
  if (rec && field && buf && static_cast<i64>(back.size) > DB_FieldDataSize(field))
    DB_RecTransferField(rec, related, buf, found, field->number, rf->number);
  if (back.size > capacity) {
    u8 typed[DB_TYPED_VALUE_HEADER + sizeof back.bytes];
    DB_PutTypedValue(typed, sizeof typed, type, back.bytes, static_cast<i16>(back.size));
    DB_Raise(DB_ERR_TYPED_VALUE_SIZE, {ArgInt(DB_ARG_LIMIT, static_cast<i32>(capacity)),
                                       ArgInt(DB_ARG_NUMBER, static_cast<i32>(back.size)),
                                       ArgValue(DB_ARG_VALUE, TYP_TYPEDVALUE, typed)});
  }
  std::memcpy(value, back.bytes, back.size);
  DB_RecBufFree(found);
  DB_RecClose(related);
}

void DB_RelationCheckValue(TypeCode type, void* value, u32 capacity, const u8* props) {
  DB_RelationCheck(type, value, capacity, props, nullptr, nullptr, nullptr, DB_REL_ALL);
}

}  // namespace rt
