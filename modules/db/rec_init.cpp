// rec_init.cpp: INIT and CLEAR of record buffers and the choice of the key
// that serves a table handle's filters best.
#include <cstring>

#include "db/db_err.h"
#include "db/field.h"
#include "db/flt.h"
#include "db/flt_store.h"
#include "db/flt_use.h"
#include "db/db_services.h"
#include "db/rec_key.h"
#include "db/recbuf.h"
#include "rt/byteorder.h"
#include "rt/taglist.h"
#include "types/dt.h"
#include "types/typ_ref.h"

namespace rt {

namespace {

// Frees the data blocks that the buffer's BLOB references own; the
// references are left empty. Only enabled fields lie in the buffer.
void freeOwnedBlobs(const TD* td, RecBuf* buf) {
  if (!td->hasBlob) return;
  for (u32 i = 0; i < td->enabledCount; i++) {
    const FieldDesc* f = DB_TDFieldAt(td, i);
    if (f->type != TYP_VALUEREF) continue;
    ValueRef* ref = reinterpret_cast<ValueRef*>(DB_RecBufData(buf) + f->offset);
    if (RT_LoadLE32(ref) & TYP_REF_OWNED) TYP_RefAssign(ref, nullptr, nullptr);
  }
}

// Out of the waiting list, read stamp 0.
void resetTrailer(const TD* td, RecBuf* buf) {
  DB_RecBufLeave(buf);
  DB_RecBufTrailer(buf, td)->readStamp = 0;
}

// Each key-part field whose filter (current group) is one single value takes
// that value.
void keyFromFilters(const Rec* rec, RecBuf* buf) {
  const TD* td = rec->td;
  for (u32 field = DB_FltNextField(rec, 0, 0); field; field = DB_FltNextField(rec, field, 0)) {
    const FieldDesc* f = DB_TDField(td, field, 0);
    if (!f || !DB_RecIsKeyPartField(rec, f)) continue;
    // The value takes at most the field's stored size.
    DB_FltFieldSingleValue(rec, field, DB_RecBufData(buf) + f->offset, 0);
  }
}

// A new user record's date field: today plus the database's number of days,
// when the field is empty and the database sets that number.
void userDate(const Rec* rec, RecBuf* buf) {
  const TD* td = rec->td;
  if (td->obj.id != DB_TABLE_USER) return;
  const FieldDesc* f = DB_TDField(td, DB_USER_DATE_FIELD, 0);
  if (!f || f->type != TYP_DATE || !(f->flags & DB_FIELD_ENABLED)) return;
  u8* at = DB_RecBufData(buf) + f->offset;
  if (RT_LoadLE32(at) != 0) return;
  i32 days = 0;
  if (!DB_Services().databaseProperty(DB_DBPROP_USER_DATE_DAYS, &days) || days == 0) return;
  DateValue date = DB_Services().today();
  DT_AddDays(&date, days);
  RT_StoreLE32(at, date);
}

u32 keyCost(const TD* td, u32 key, const u32* listed, u32 n, u32 equalities) {
  if (n == 0) return 0;
  u32 count = 0;
  const u32* fields = DB_TDKeyFieldList(td, key, &count);
  u32 cost = 0, e = equalities, t = n;
  for (u32 i = 0; i < count; i++) {
    i32 at = -1;
    for (i32 j = static_cast<i32>(n) - 1; j >= 0; j--)
      if (listed[j] == fields[i]) {
        at = j;
        break;
      }
    if (at < 0) {
      cost += 2 * (e + t);
    } else if (static_cast<u32>(at) < equalities) {
      e--;
      t--;
    } else {
      cost += e;
      t--;
    }
    if (t == 0) return cost;
  }
  return cost + 6 * (e + t);
}

}  // namespace

void DB_RecInit(Rec* rec, RecBuf* buf, u32 flags) {
  const TD* td = rec->td;
  const u32 first = flags & DB_INIT_KEEP_KEY ? DB_TDPrimaryKeyFieldCount(td) : 0;
  const u32 end = td->enabledCount;
  freeOwnedBlobs(td, buf);
  const i32 from = DB_TDFieldAt(td, first)->offset;
  const i32 to = DB_TDFieldAt(td, end)->offset;
  if (to > from) std::memset(DB_RecBufData(buf) + from, 0, static_cast<size_t>(to - from));
  if (!(flags & DB_INIT_KEEP_TRAILER)) resetTrailer(td, buf);
  for (u32 i = first; i < end; i++) {
    const FieldDesc* f = DB_TDFieldAt(td, i);
    if (!(f->flags & DB_FIELD_HAS_INIT)) continue;
    const u8* init = TAG_Find(DB_FieldProps(f), DB_PROP_INITVALUE);
    if (!init)
      DB_Raise(DB_ERR_NO_INIT_VALUE,
               {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgFieldDesc(DB_ARG_FIELD, f)});
    // A typed value {u16 type, i16 length, bytes}; its bytes go in, never
    // more than the entry or the field holds.
    const u32 data = TAG_DataLen(init);
    if (data < DB_TYPED_VALUE_HEADER) continue;
    u32 length = RT_LoadLE16(TAG_EntryData(init) + 2);
    if (length > data - DB_TYPED_VALUE_HEADER) length = data - DB_TYPED_VALUE_HEADER;
    const u32 room = static_cast<u32>(DB_FieldSize(f));
    if (length > room) length = room;
    std::memcpy(DB_RecBufData(buf) + f->offset, TAG_EntryData(init) + DB_TYPED_VALUE_HEADER,
                length);
  }
  if ((flags & DB_INIT_KEY_FROM_FILTERS) && !(flags & DB_INIT_KEEP_KEY)) keyFromFilters(rec, buf);
  userDate(rec, buf);
}

void DB_RecClear(Rec* rec, RecBuf* buf) {
  const TD* td = rec->td;
  freeOwnedBlobs(td, buf);
  std::memset(DB_RecBufData(buf), 0, static_cast<size_t>(td->recordSize - DB_RECBUF_TRAILER));
  resetTrailer(td, buf);
}

u32 DB_RecStoredSize(const Rec* rec) { return static_cast<u32>(rec->td->storedSize); }
u32 DB_RecKeyPartSize(const Rec* rec) { return static_cast<u32>(rec->td->pkLength); }

u32 DB_RecBestKey(const Rec* rec) {
  const TD* td = rec->td;
  if (rec->markedOnly || DB_TDKeyCount(td) <= 1) return 0;
  u32 listed[DB_MAX_KEY_FIELDS] = {};
  u32 equalities = 0;
  const u32 n = DB_FltListFields(rec, listed, DB_MAX_KEY_FIELDS, &equalities);
  u32 best = 0, bestCost = 0;
  bool first = true;
  for (u32 k = 0;;) {
    const u32 cost = keyCost(td, k, listed, n, equalities);
    if (first || cost < bestCost) {
      best = k;
      bestCost = cost;
      first = false;
    }
    if (bestCost == 0) break;
    k = DB_RecNextKey(rec, static_cast<i32>(k), 0);
    if (k == 0) break;
  }
  return best;
}

void DB_RecChooseKey(Rec* rec) { DB_RecSetKeyIndex(rec, DB_RecBestKey(rec)); }

}  // namespace rt
