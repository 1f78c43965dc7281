// rec_key.cpp: key selection, key information, per-key requests and views of
// a table handle.
#include <cstring>
#include <vector>

#include "db/db_err.h"
#include "db/field.h"
#include "db/flt.h"
#include "db/flt_store.h"
#include "db/rec_key.h"
#include "db/rechandle.h"
#include "rt/byteorder.h"
#include "rt/taglist.h"

namespace rt {

namespace {

// The search helpers take 0-terminated lists, while a span carries only a count, so the fields are
// copied and closed with a 0. A 0 among the given fields would end the list early, because
// listLength stops at the first one.
std::vector<u32> terminated(std::span<const u32> fields) {
  std::vector<u32> list(fields.begin(), fields.end());
  list.push_back(0);
  return list;
}

// A null list counts as empty, which lets callers pass the result of keyList straight in.
u32 listLength(const u32* fields) {
  u32 n = 0;
  while (fields && fields[n]) n++;
  return n;
}

u32 searchKeys(const Rec* rec, const u32* fields, u32 n, u32* outKey, u32 flags) {
  // The list length is passed in bytes, 4 for each field number. Disabled keys are left out unless
  // DB_KEY_ANY_STATE is set.
  return DB_TDFindBestKey(rec->td, fields, outKey, 4 * n, 0, !(flags & DB_KEY_ANY_STATE),
                          (flags & DB_KEY_BEST) != 0);
}

// The search of DB_RecFindKey with the catch decision made by the caller.
ErrorCode findKey(Rec* rec, const u32* fields, u32* outKey, u32 flags, bool catchNoKey) {
  const u32 n = listLength(fields);
  // An empty list means key 0, whatever that key's state; no search is made.
  if (n == 0) {
    *outKey = 0;
    return 0;
  }
  if (searchKeys(rec, fields, n, outKey, flags)) return 0;
  // Again with the enabled fields only.
  u32 reduced[DB_KEY_REDUCED_MAX + 1] = {};
  u32 kept = 0;
  bool tooMany = false;
  for (u32 i = 0; i < n; i++) {
    const FieldDesc* f = DB_TDField(rec->td, fields[i], 0);
    if (!f) {
      DbFieldRef ref;
      DB_FieldRefRec(&ref, rec, fields[i], 0);
      DB_Raise(DB_ERR_NO_FIELD, {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgFieldRef(DB_ARG_FIELD, &ref)});
    }
    if (!(f->flags & DB_FIELD_ENABLED)) continue;
    if (kept == DB_KEY_REDUCED_MAX) {
      // The loop goes on after the list is full, so that the remaining field numbers are still
      // checked and an unknown one raises DB_ERR_NO_FIELD.
      tooMany = true;
      continue;
    }
    reduced[kept++] = fields[i];
  }
  // With {3, 7, 5} and field 7 disabled, the second search looks for {3, 5}. It is left out when
  // too many fields remain, since a cut list would select a key for the wrong fields, and when
  // none remain.
  if (!tooMany && kept && searchKeys(rec, reduced, kept, outKey, flags)) return 0;
  if (catchNoKey) return DB_ERR_NO_KEY;
  DbKeyRef key;
  DB_KeyRefRec(&key, rec, reduced, 0);
  DB_Raise(DB_ERR_NO_KEY, {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgKeyRef(DB_ARG_KEY, &key)});
}

// Taking the catch list here settles, before the search starts, whether a missing key is returned
// or raised. findKey itself never looks at the list.
ErrorCode findKeyTaken(Rec* rec, const u32* fields, u32* outKey, u32 flags) {
  DbTakenCatch taken;
  return findKey(rec, fields, outKey, flags, taken.holds(DB_ERR_NO_KEY));
}

void makeCurrent(Rec* rec, u32 key) {
  // Selecting the current key again ends here, before the enabled test, so it neither raises nor
  // counts as a change.
  if (key == rec->key) return;
  if (!DB_TDKeyEnabled(rec->td, key))
    DB_Raise(DB_ERR_NO_KEY, {DB_ArgRec(DB_ARG_TABLE, rec), ArgInt(DB_ARG_NUMBER, key)});
  rec->key = key;
  rec->filters.toPrepare = 1;
  rec->changeCount++;
  // The callback comes last, so it sees the new key, the flag and the raised counter together. The
  // enabled test stands before the first assignment, so a refused key leaves the Rec as it was.
  if (rec->callback) rec->callback(rec, DB_CHANGE_KEY, rec->callbackArg);
}

ErrorCode setCurrent(Rec* rec, std::span<const u32> fields, u32 flags) {
  const std::vector<u32> list = terminated(fields);
  u32 key = 0;
  // A caught DB_ERR_NO_KEY goes back before makeCurrent, and the current key stays.
  if (ErrorCode rc = findKeyTaken(rec, list.data(), &key, flags)) return rc;
  makeCurrent(rec, key);
  return 0;
}

// The key the fields select, with an emptied catch list (a missing key raises).
u32 keyFor(Rec* rec, std::initializer_list<u32> fields, u32 flags) {
  DbTakenCatch discarded;
  const std::vector<u32> list = terminated(std::span<const u32>(fields.begin(), fields.size()));
  u32 key = 0;
  // The result can be ignored: with catchNoKey false, findKey either returns 0 with the key set or
  // raises.
  findKey(rec, list.data(), &key, flags, false);
  return key;
}

const u32* keyList(const Rec* rec, u32 key, TypeCode prop) {
  if (key >= DB_TDKeyCount(rec->td)) return nullptr;
  const u8* entry = TAG_Find(DB_KeyProps(DB_TDKeyAt(rec->td, key)), prop);
  // Eight bytes are the least a usable list needs: one field number and its terminating 0.
  if (!entry || TAG_DataLen(entry) < 8) return nullptr;
  const u32* list = reinterpret_cast<const u32*>(TAG_EntryData(entry));
  // A list that starts with its terminator is reported as null, so a non-null result holds at
  // least one field.
  return list[0] ? list : nullptr;
}

const u32* nextKeyFields(Rec* rec, std::initializer_list<u32> fields, u32 flags) {
  const u32 key = keyFor(rec, fields, flags);
  // Without fields keyFor gives key 0, and that key's own list is the answer, not the list of the
  // key after it.
  if (fields.size() == 0) return DB_RecKeyFields(rec, 0);
  const u32 next = DB_RecNextKey(rec, static_cast<i32>(key), 0);
  // Key 0 can't follow another key, so 0 here means that no enabled key is left. If the fields
  // select key 2 and key 3 is disabled, the list of key 4 is returned when that one is enabled.
  return next ? DB_RecKeyFields(rec, next) : nullptr;
}

[[noreturn]] void viewFiltersDamaged(Rec* rec) {
  DB_Raise(DB_ERR_FILTER_DAMAGED, {DB_ArgRec(DB_ARG_TABLE, rec)});
}

// One filter of a view: {u32 kind, u32 field, compiled filter, u32 0}.
struct ViewFilter {
  const FieldDesc* field;
  // Points into the view's own bytes, so the view must outlive the list built from it.
  const u8* filter;
};

// Reads the transfer list of a view's filter entry (data of `size` bytes),
// checking every item against the entry before anything is set.
std::vector<ViewFilter> viewFilters(Rec* rec, const u8* list, u32 size) {
  std::vector<ViewFilter> out;
  u32 at = 0;
  for (;;) {
    // `at` never passes `size`, so the subtraction can't wrap. The terminator too must have its
    // full four bytes.
    if (size - at < 4) viewFiltersDamaged(rec);
    const u8* e = list + at;
    if (TAG_Id(e) == 0) return out;
    // The step to the next item uses the length word with its low two bits cleared: a word of 23
    // gives 20, and the next item starts 24 bytes on.
    const u32 stored = RT_LoadLE16(e + 2) & ~3u;
    const u32 length = TAG_DataLen(e);
    // Twelve bytes cover the kind, the field number and the first four bytes of the filter. The
    // first test keeps the step below within the entry.
    if (stored > size - at - 4 || length < 12) viewFiltersDamaged(rec);
    const u8* data = TAG_EntryData(e);
    if (RT_LoadLE32(data) != DB_FLT_TRANSFER_FILTER) viewFiltersDamaged(rec);
    const FieldDesc* f = DB_TDField(rec->td, RT_LoadLE32(data + 4), 0);
    if (!f) {
      DbFieldRef ref;
      DB_FieldRefRec(&ref, rec, RT_LoadLE32(data + 4), 0);
      DB_Raise(DB_ERR_NO_FIELD, {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgFieldRef(DB_ARG_FIELD, &ref)});
    }
    // Setting refuses a filter of another type or with a value larger than
    // the field; here that is damage, found before any filter is set.
    const u8* filter = data + 8;
    // The form is checked first, so the type and largest-value bytes are read only from a filter
    // that passed. A filter whose first word is 0 is not compared with the field's type and size.
    if (!DB_FltWellFormed(filter, length - 8, DB_FLT_MAX_VALUE) ||
        (RT_LoadLE16(filter) != 0 && (RT_LoadLE16(filter + DB_FLT_TYPE) != f->type ||
                                      filter[DB_FLT_LARGEST] > DB_FieldSize(f))))
      DB_Raise(DB_ERR_FILTER_DAMAGED,
               {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgFieldDesc(DB_ARG_FIELD, f)});
    // A disabled target field is passed over, as every filter transfer does.
    if (f->flags & DB_FIELD_ENABLED) out.push_back({f, filter});
    at += 4 + stored;
  }
}

[[noreturn]] void bufferShort() { ERR_Raise(TAG_ERR_BUFFER); }

}  // namespace

// ---- key selection --------------------------------------------------------------------

ErrorCode DB_RecFindKey(Rec* rec, const u32* fields, u32* outKey, u32 flags) {
  return findKeyTaken(rec, fields, outKey, flags);
}

ErrorCode DB_RecFindKeyBest(Rec* rec, const u32* fields, u32* outKey, u32 flags) {
  return findKeyTaken(rec, fields, outKey, flags | DB_KEY_BEST);
}

// The caller's catch list is used up here too. A field number the table lacks can still raise
// DB_ERR_NO_FIELD, when the first search finds nothing.
u32 DB_RecHasKey(Rec* rec, const u32* fields) {
  DbTakenCatch discarded;
  u32 key = 0;
  return findKey(rec, fields, &key, 0, true) == 0;
}

ErrorCode DB_RecSetCurrentKey(Rec* rec, std::span<const u32> fields) {
  return setCurrent(rec, fields, 0);
}

ErrorCode DB_RecSetCurrentKeyBest(Rec* rec, std::span<const u32> fields) {
  return setCurrent(rec, fields, DB_KEY_BEST);
}

void DB_RecSetKeyIndex(Rec* rec, u32 key) { makeCurrent(rec, key); }

void DB_RecSetDescending(Rec* rec, u32 descending) {
  // Reduced to 0 or 1 before comparing, so going from 1 to 5 is no change and calls nothing.
  const u32 flag = descending != 0;
  if (flag == (rec->descending != 0)) return;
  rec->descending = flag;
  rec->changeCount++;
  if (rec->callback) rec->callback(rec, DB_CHANGE_ORDER, rec->callbackArg);
}

// ---- key information ------------------------------------------------------------------

u32 DB_RecCurrentKey(const Rec* rec) { return rec->key; }
u32 DB_RecDescending(const Rec* rec) { return rec->descending; }
const u32* DB_RecCurrentKeyFields(const Rec* rec) { return DB_RecKeyFields(rec, rec->key); }
const u32* DB_RecKeyFields(const Rec* rec, u32 key) { return keyList(rec, key, DB_PROP_KEYFIELDS); }
u32 DB_RecKeyFieldCount(const Rec* rec, u32 key) { return listLength(DB_RecKeyFields(rec, key)); }

u32 DB_RecKeyHasField(const Rec* rec, u32 key, u32 field) {
  const u32* list = DB_RecKeyFields(rec, key);
  // The loop stops at the terminator, so field 0 is never found; a null list gives 0.
  for (u32 i = 0; list && list[i]; i++)
    if (list[i] == field) return 1;
  return 0;
}

const u32* DB_RecSumIndexFields(const Rec* rec, u32 key) {
  return keyList(rec, key, DB_PROP_SUMINDEXFIELDS);
}
u32 DB_RecSumIndexCount(const Rec* rec, u32 key) {
  return listLength(DB_RecSumIndexFields(rec, key));
}

const u32* DB_RecSumIndexFor(Rec* rec, std::initializer_list<u32> fields) {
  return DB_RecSumIndexFields(rec, keyFor(rec, fields, 0));
}
const u32* DB_RecSumIndexForBest(Rec* rec, std::initializer_list<u32> fields) {
  return DB_RecSumIndexFields(rec, keyFor(rec, fields, DB_KEY_BEST));
}

const u32* DB_RecNextKeyFields(Rec* rec, std::initializer_list<u32> fields) {
  return nextKeyFields(rec, fields, 0);
}
const u32* DB_RecNextKeyFieldsBest(Rec* rec, std::initializer_list<u32> fields) {
  return nextKeyFields(rec, fields, DB_KEY_BEST);
}

u32 DB_RecNextKey(const Rec* rec, i32 key, u32 flags) {
  if (key < 0) return 0;
  // The search starts at key 1 or later, which leaves 0 free to mean "none". DB_RecBestKey ends
  // its walk over the keys on that value.
  for (u32 k = static_cast<u32>(key) + 1, n = DB_TDKeyCount(rec->td); k < n; k++)
    if ((flags & DB_KEY_ANY_STATE) || DB_TDKeyEnabled(rec->td, k)) return k;
  return 0;
}

u32 DB_RecKeyCount(const Rec* rec, u32 flags) {
  const u32 n = DB_TDKeyCount(rec->td);
  if (flags & DB_KEY_ANY_STATE) return n;
  u32 enabled = 0;
  // Adds up the results directly, which counts keys only as long as DB_TDKeyEnabled answers 0 or
  // 1.
  for (u32 k = 0; k < n; k++) enabled += DB_TDKeyEnabled(rec->td, k);
  return enabled;
}

u32 DB_RecKeyEnabled(const Rec* rec, u32 key) { return DB_TDKeyEnabled(rec->td, key); }

u32 DB_RecIsKeyPartField(const Rec* rec, const FieldDesc* field) {
  // With a key part of 24 bytes, a field at offset 20 belongs to it and one at offset 24 does not.
  return field->offset < rec->td->pkLength;
}

const u8* DB_RecProps(const Rec* rec) { return DB_TDProps(rec->td); }

// ---- per-key requests -----------------------------------------------------------------

void DB_RecKeyRequest(Rec* rec, u32 key) {
  // The lock is taken before the key's state is looked at, so it is taken for a disabled key as
  // well.
  DB_RecLockTable(rec, 0);
  if (DB_TDKeyEnabled(rec->td, key) && rec->ops->KeyRequest) rec->ops->KeyRequest(rec->table, key);
}

void DB_RecKeyRequestAll(Rec* rec) {
  for (u32 k = 0, n = DB_TDKeyCount(rec->td); k < n; k++) {
    DB_RecLockTable(rec, 0);
    if (DB_TDKeyEnabled(rec->td, k) && rec->ops->KeyRequest) rec->ops->KeyRequest(rec->table, k);
  }
}

// ---- views ------------------------------------------------------------------------------

u8* DB_RecGetView(Rec* rec, u8* buffer, u32 capacity) {
  // Also keeps the subtraction below from wrapping.
  if (capacity < 4) bufferShort();
  const u32 room = capacity - 4;  // the terminator's four bytes are kept back
  u32 at = 0;
  auto put = [&](TypeCode tag, const void* data, u32 length) {
    // `at` stays at or below `room`, because it grows only after this test has passed.
    if (4 + length > room - at) bufferShort();
    RT_StoreLE16(buffer + at, tag);
    RT_StoreLE16(buffer + at + 2, static_cast<u16>(length));
    if (length) std::memcpy(buffer + at + 4, data, length);
    at += 4 + length;
  };
  const u32* key = DB_RecCurrentKeyFields(rec);
  // The terminating 0 is stored with the fields: two fields make 12 bytes of data and a 16-byte
  // entry. A key without a list gives an entry with no data, which DB_RecSetView reads as an empty
  // list and so as key 0.
  put(DB_PROP_VIEWKEY, key, key ? 4 * (listLength(key) + 1) : 0);
  if (rec->descending) {
    const u8 one[4] = {1, 0, 0, 0};
    put(DB_PROP_VIEWDESCENDING, one, 4);
  }
  u8* entry = buffer + at;
  if (DB_FltNextField(rec, 0, 0) != 0) {
    // After the entry header, leaving the terminator's room.
    const u32 left = capacity - at;
    // The 8 bytes held back are this entry's header and the final terminator: with capacity 100
    // and 24 bytes used, the filters get 68. `left` can be as low as 4, hence the test before
    // subtracting.
    DB_FltGetTransfer(rec, entry + 4, left >= 8 ? left - 8 : 0);
    const u32 length = TAG_Size(entry + 4);
    // The header has only 16 bits for the length, so the limit is tested before the cast. The
    // header is written after the filters because their length isn't known earlier.
    if (length > TAG_MAXDATA) ERR_Raise(TAG_ERR_FULL);
    RT_StoreLE16(entry, DB_PROP_VIEWFILTERS);
    RT_StoreLE16(entry + 2, static_cast<u16>(length));
    entry += 4 + length;
  }
  std::memset(entry, 0, 4);
  return entry;
}

void DB_RecSetView(Rec* rec, const u8* view) {
  // Taken once for the whole view, so each key entry is judged by the same list; for that reason
  // findKey is called directly below instead of findKeyTaken.
  DbTakenCatch taken;
  // Entries take effect as they are read: a key or order set by an earlier entry is already in
  // force when a later entry raises. A null view changes nothing.
  for (const u8* e = view; e && TAG_Id(e) != 0; e = TAG_Next(e)) {
    const u16 tag = TAG_Id(e);
    const u8* data = TAG_EntryData(e);
    const u32 length = TAG_DataLen(e);
    if (tag == DB_PROP_VIEWKEY) {
      // The list ends at its 0 or at the end of the entry.
      std::vector<u32> fields;
      // Only whole field numbers are read; an entry of 10 bytes yields at most two.
      for (u32 i = 0; i + 4 <= length; i += 4) {
        const u32 f = RT_LoadLE32(data + i);
        if (!f) break;
        fields.push_back(f);
      }
      fields.push_back(0);
      u32 key = 0;
      if (findKey(rec, fields.data(), &key, 0, taken.holds(DB_ERR_NO_KEY)) == 0)
        makeCurrent(rec, key);
    } else if (tag == DB_PROP_VIEWDESCENDING) {
      DB_RecSetDescending(rec, length >= 4 ? RT_LoadLE32(data) : 0);
    } else if (tag == DB_PROP_VIEWFILTERS) {
      // viewFilters returns only after it has read the whole entry, so a damaged item raises
      // before the first filter is set.
      for (const ViewFilter& v : viewFilters(rec, data, length))
        DB_FltSetCompiled(rec, v.field, v.filter, 1);
    } else {
      break;
    }
  }
}

void DB_RecSetCurrentKeyIndex(Rec* rec, u32 key) { makeCurrent(rec, key); }

}  // namespace rt
