// glue_nav.cpp: moving a cursor through its table: the key choice, the
// searches, rewind and advance, and bookmarks.
//
// Bookmarks. A primary key of at most four bytes whose bytes can never all
// be one bits (shorter than four bytes, or holding a Text or Code field,
// whose last byte is always the terminator) is its own bookmark: its bytes
// as a little-endian word, plus 1, so that no record gets 0. Any other key
// goes into the cursor's key store, which numbers keys 1, 3, 5, ... in the
// order they first get a bookmark; a four-byte number key would otherwise
// map the value -1 to 0, which means no bookmark.
//
// A key-store record is {number big-endian or 0, the key's bytes, number
// little-endian}: every key is kept twice, once found by its bytes (first
// word 0) and once by its number (the big-endian word sorts like the number).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "db/db_err.h"
#include "db/field.h"
#include "db/flt_use.h"
#include "db/rec_find.h"
#include "db/rec_key.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/zerorun.h"
#include "glue/glue_cursor.h"
#include "glue/glue_region.h"
#include "nc/nc_remote.h"
#include "rt/byteorder.h"
#include "rt/keyfile.h"
#include "types/typ.h"

namespace glue {

using namespace rt;

// ---- keys ---------------------------------------------------------------------------------------

i32 ISAM_KeyCost(Rec* rec, u32 key_index) {
  if (rec->markedOnly || DB_TDKeyCount(rec->td) == 1) return 0;
  const u32* fields = DB_RecKeyFields(rec, key_index);
  if (fields == nullptr || fields[0] == 0) return ISAM_COST_NO_FIELDS;
  u32 listed[ISAM_COST_FIELDS + 1] = {};
  u32 ranges = 0;
  const u32 n = DB_FltListFields(rec, listed, ISAM_COST_FIELDS + 1, &ranges);
  if (n == 0) return 0;
  i32 cost = 0;
  u32 unmatched = n, open = ranges;
  for (u32 k = 0; fields[k] != 0 && unmatched != 0; k++) {
    u32 at = 0;
    while (at < n && listed[at] != fields[k]) at++;
    if (at == n) {
      cost += static_cast<i32>(2 * (unmatched + open));
    } else if (at < ranges) {
      open--;
      unmatched--;
    } else {
      cost += static_cast<i32>(open);
      unmatched--;
    }
  }
  if (unmatched != 0) cost += static_cast<i32>(6 * (unmatched + open));
  return cost;
}

namespace {

// 1 when the key's own fields begin with the cursor's key order list.
bool Serves(const GlueCursor* cursor, u32 key) {
  const u32* fields = DB_RecKeyFields(cursor->rec, key);
  if (fields == nullptr || fields[0] == 0) return false;
  for (std::size_t i = 0; i < cursor->key_order.size(); i++)
    if (fields[i] != cursor->key_order[i]) return false;  // a 0 ends a shorter key
  return true;
}

// Calls fn(key) for every enabled key, key 0 first.
template <class F>
void EachEnabledKey(const Rec* rec, F&& fn) {
  for (u32 key = 0;;) {
    if (DB_RecKeyEnabled(rec, key)) fn(key);
    key = DB_RecNextKey(rec, static_cast<i32>(key), 0);
    if (key == 0) return;
  }
}

}  // namespace

int ISAM_ChooseKey(GlueCursor* cursor) {
  Rec* rec = cursor->rec;
  if (cursor->key_order.empty()) {
    DB_RecChooseKey(rec);
    return 1;
  }
  i32 best = -1, best_cost = 0;
  EachEnabledKey(rec, [&](u32 key) {
    if (!Serves(cursor, key)) return;
    const i32 cost = ISAM_KeyCost(rec, key);
    if (best < 0 || cost < best_cost) {
      best = static_cast<i32>(key);
      best_cost = cost;
    }
  });
  DB_RecSetKeyIndex(rec, best < 0 ? 0 : static_cast<u32>(best));
  return 0;
}

int ISAM_AddKeyOrderField(GlueCursor* cursor, u32 field, u32 descending) {
  if (field == 0) {
    cursor->key_order.clear();
    return 1;
  }
  if (descending != 0 || cursor->key_order.size() >= ISAM_MAX_KEY_ORDER) return 0;
  cursor->key_order.push_back(field);
  // Only an enabled key counts: the key choice takes no other, and a list
  // accepted for a disabled key would promise an order no scan gives.
  bool served = false;
  GLUE_Run(GLUE_SILENT,
           [&] { EachEnabledKey(cursor->rec, [&](u32 key) { served |= Serves(cursor, key); }); });
  return served ? 1 : 0;
}

// ---- searches -----------------------------------------------------------------------------------

namespace {

// Found or NotFound as the record runtime's call answered (`found`), Failed
// when a runtime error ended the region (`ran` false).
GlueFind Outcome(bool ran, bool found) {
  if (!ran) return GlueFind::Failed;
  return found ? GlueFind::Found : GlueFind::NotFound;
}

// FIND with the relation; `primary` searches on the primary key instead of
// the chosen one. A runtime error's text is kept (a lost server connection
// is then named as such).
GlueFind Search(GlueCursor* cursor, RecBuf* buf, const char* relation, bool primary) {
  // A search moves the cursor: the bookmark last jumped to is no longer the
  // current record's (a jump sets it again once its search found it).
  cursor->remembered_bookmark = 0;
  bool found = false;
  const bool ran = GLUE_Run(GLUE_SHOW, [&] {
    if (primary)
      DB_RecSetKeyIndex(cursor->rec, 0);
    else
      ISAM_ChooseKey(cursor);
    DB_Catch({DB_ERR_NOT_FOUND});
    found = DB_RecFind(cursor->rec, buf, relation) != 0;
  });
  ISAM_BlobCacheClear();
  return Outcome(ran, found);
}

}  // namespace

GlueFind ISAM_FindFirst(GlueCursor* cursor, RecBuf* buf) { return Search(cursor, buf, "-", false); }
GlueFind ISAM_FindEqual(GlueCursor* cursor, RecBuf* buf) { return Search(cursor, buf, "=", false); }
GlueFind ISAM_FindBefore(GlueCursor* cursor, RecBuf* buf) {
  return Search(cursor, buf, "<", false);
}

int ISAM_CursorRewind(GlueCursor* cursor) {
  cursor->insert_mode = 0;
  cursor->rewound = 1;
  cursor->calc_valid = 0;
  cursor->edit_ready = 0;
  cursor->remembered_bookmark = 0;
  cursor->calculated.clear();
  ISAM_BlobCacheClear();
  return 1;
}

GlueFind ISAM_CursorNext(GlueCursor* cursor) {
  cursor->calc_valid = 0;
  cursor->edit_ready = 0;
  cursor->remembered_bookmark = 0;
  GlueFind result = GlueFind::NotFound;
  if (cursor->rewound) {
    cursor->rewound = 0;
    result = ISAM_FindFirst(cursor, cursor->current);
  } else {
    bool stepped = false;
    const bool ran = GLUE_Run(GLUE_SHOW, [&] {
      DB_Catch({DB_ERR_NOT_FOUND});
      stepped = DB_RecNext(cursor->rec, cursor->current, 1) == 1;
    });
    ISAM_BlobCacheClear();
    result = Outcome(ran, stepped);
  }
  if (result != GlueFind::Found) GLUE_DropScanFilters(cursor);
  return result;
}

// ---- bookmarks ----------------------------------------------------------------------------------

namespace {

// The primary key's fields; their total data size in *length.
std::vector<const FieldDesc*> KeyFields(Rec* rec, u32* length) {
  std::vector<const FieldDesc*> out;
  *length = 0;
  const u32* key = DB_RecKeyFields(rec, 0);
  for (u32 i = 0; key != nullptr && key[i] != 0; i++) {
    const FieldDesc* f = DB_RecField(rec, key[i]);
    out.push_back(f);
    *length += static_cast<u32>(DB_FieldDataSize(f));
  }
  return out;
}

bool IsText(const FieldDesc* f) { return f->type == TYP_TEXT || f->type == TYP_CODE; }

bool ShortForm(const std::vector<const FieldDesc*>& fields, u32 length) {
  if (length < 4) return true;
  if (length > 4) return false;
  for (const FieldDesc* f : fields)
    if (IsText(f)) return true;
  return false;
}

// Copies the key's field values of `record` one after the other into out.
void GatherKeyFrom(const u8* record, const std::vector<const FieldDesc*>& fields, u8* out) {
  for (const FieldDesc* f : fields) {
    const u32 size = static_cast<u32>(DB_FieldDataSize(f));
    std::memcpy(out, record + f->offset, size);
    out += size;
  }
}

void GatherKey(GlueCursor* cursor, const std::vector<const FieldDesc*>& fields, u8* out) {
  GatherKeyFrom(DB_RecBufData(cursor->current), fields, out);
}

// Clears the current record and spreads the key bytes over the key's
// fields. False when a Text or Code field would lack its terminator (bytes
// no bookmark of this cursor holds).
bool ScatterKey(GlueCursor* cursor, const std::vector<const FieldDesc*>& fields, const u8* in) {
  DB_RecClear(cursor->rec, cursor->current);
  u8* record = DB_RecBufData(cursor->current);
  for (const FieldDesc* f : fields) {
    const u32 size = static_cast<u32>(DB_FieldDataSize(f));
    if (IsText(f) && size > 0 && in[size - 1] != 0) return false;
    std::memcpy(record + f->offset, in, size);
    in += size;
  }
  return true;
}

bool MakeKeyStore(GlueCursor* cursor, u32 key_length) {
  if (cursor->key_store != nullptr) return true;
  cursor->key_data_length = key_length;
  cursor->key_record_length = key_length + 8;
  cursor->key_record.assign(cursor->key_record_length, 0);
  return GLUE_Run(GLUE_KEPT, [&] {
    KF_Create(&cursor->key_store, nullptr, ISAM_KEYSTORE_BUDGET, cursor->key_record_length,
              KF_FLAG_DEFERRED);
  });
}

// KF_Find on the key record.
GlueFind StoreFind(GlueCursor* cursor, const char* relation) {
  bool found = false;
  const u32 length = cursor->key_record_length;
  const bool ran = GLUE_Run(GLUE_SILENT, [&] {
    KF_Catch({KF_ERR_NOTFOUND});
    found = KF_Find(cursor->key_store, cursor->key_record.data(), length, nullptr, length - 4,
                    relation) != 0;
  });
  return Outcome(ran, found);
}

bool StoreInsert(GlueCursor* cursor) {
  const u32 length = cursor->key_record_length;
  return GLUE_Run(GLUE_SILENT, [&] {
    KF_Catch({KF_ERR_DUPLICATE});
    KF_Insert(cursor->key_store, cursor->key_record.data(), length, length - 4);
  });
}

u32 LongBookmark(GlueCursor* cursor, const std::vector<const FieldDesc*>& fields, u32 length) {
  if (!MakeKeyStore(cursor, length)) return 0;
  u8* record = cursor->key_record.data();
  const u32 size = cursor->key_record_length;
  const u32 number = cursor->key_store->hdr.recordCount + 1;
  std::memset(record, 0, size);
  GatherKey(cursor, fields, record + 4);
  const GlueFind found = StoreFind(cursor, "=");
  if (found == GlueFind::Failed) return 0;
  if (found == GlueFind::Found) return RT_LoadLE32(record + size - 4);
  RT_StoreLE32(record + size - 4, number);
  if (!StoreInsert(cursor)) return 0;
  RT_StoreBE32(record, number);
  if (!StoreInsert(cursor)) return 0;
  return number;
}

}  // namespace

namespace {

std::span<const u8> StoredFields(const GlueCursor* cursor) {
  return {DB_RecBufData(cursor->current), static_cast<std::size_t>(cursor->rec->td->storedSize)};
}

// Notes the record in `current` as the one of the bookmark when it was read
// under the statement's write lock: no other session can change it until the
// statement ends, so while this process writes nothing and `current` keeps
// its bytes, it is the stored record.
void HoldRecord(GlueCursor* cursor, u32 bookmark) {
  cursor->held_bookmark = 0;
  if (bookmark == 0 || !GLUE_StatementLocks(cursor)) return;
  const std::span<const u8> bytes = StoredFields(cursor);
  cursor->held_bytes.assign(bytes.begin(), bytes.end());
  cursor->held_writes = GLUE_WritesBegun;
  cursor->held_bookmark = bookmark;
}

// Whether `current` still is the held record of the bookmark, as stored.
bool HoldsRecord(const GlueCursor* cursor, u32 bookmark) {
  if (bookmark == 0 || cursor->held_bookmark != bookmark ||
      cursor->held_writes != GLUE_WritesBegun || !GLUE_StatementLocks(cursor))
    return false;
  const std::span<const u8> bytes = StoredFields(cursor);
  return std::equal(bytes.begin(), bytes.end(), cursor->held_bytes.begin(),
                    cursor->held_bytes.end());
}

u32 Bookmark(GlueCursor* cursor) {
  if (cursor->remembered_bookmark != 0) return cursor->remembered_bookmark;
  u32 length = 0;
  std::vector<const FieldDesc*> fields;
  if (!GLUE_Run(GLUE_SILENT, [&] { fields = KeyFields(cursor->rec, &length); }) || fields.empty())
    return 0;
  if (!ShortForm(fields, length)) return LongBookmark(cursor, fields, length);
  u8 word[4] = {};
  GatherKey(cursor, fields, word);
  return RT_LoadLE32(word) + 1;
}

}  // namespace

u32 ISAM_CursorBookmark(GlueCursor* cursor) {
  const u32 bookmark = Bookmark(cursor);
  HoldRecord(cursor, bookmark);
  return bookmark;
}

GlueFind ISAM_CursorGotoBookmark(GlueCursor* cursor, u32 bookmark) {
  if (cursor->remembered_bookmark != 0 && cursor->remembered_bookmark == bookmark)
    return GlueFind::Found;
  // The record in hand, read under the statement's lock and unchanged since
  // (an UPDATE's row, its scan ended after it): the search would find the
  // same bytes.
  if (HoldsRecord(cursor, bookmark)) {
    cursor->calculated.clear();
    cursor->calc_valid = 0;
    cursor->edit_ready = 0;
    return GlueFind::Found;
  }
  u32 length = 0;
  std::vector<const FieldDesc*> fields;
  if (!GLUE_Run(GLUE_SILENT, [&] { fields = KeyFields(cursor->rec, &length); }))
    return GlueFind::Failed;
  if (fields.empty()) return GlueFind::NotFound;
  GlueFind result = GlueFind::NotFound;
  if (ShortForm(fields, length)) {
    u8 word[4] = {};
    RT_StoreLE32(word, bookmark - 1);
    bool set = false;
    if (bookmark != 0 && GLUE_Run(GLUE_SILENT, [&] { set = ScatterKey(cursor, fields, word); }) &&
        set)
      result = Search(cursor, cursor->current, "=", true);
  } else {
    cursor->remembered_bookmark = 0;
    if (cursor->key_store == nullptr || bookmark == 0) return GlueFind::NotFound;
    u8* record = cursor->key_record.data();
    std::memset(record, 0, cursor->key_record_length);
    RT_StoreBE32(record, bookmark);
    const GlueFind numbered = StoreFind(cursor, "=>");
    if (numbered != GlueFind::Found) return numbered;
    if (RT_LoadBE32(record) != bookmark) return GlueFind::NotFound;
    bool set = false;
    if (GLUE_Run(GLUE_SILENT, [&] { set = ScatterKey(cursor, fields, record + 4); }) && set)
      result = Search(cursor, cursor->current, "=", true);
    if (result == GlueFind::Found) cursor->remembered_bookmark = bookmark;
  }
  cursor->calculated.clear();
  cursor->calc_valid = 0;
  cursor->edit_ready = 0;
  return result;
}

// ---- the ISAM operations ------------------------------------------------------------------------

sql::IsamMsg GLUE_OpRewind(sql::IsamTable* table) {
  GlueCursor* cursor = GLUE_LiveCursor(table);
  if (cursor == nullptr) return sql::ISAM_ERR_GENERAL;
  ISAM_CursorRewind(cursor);
  return sql::ISAM_OK;
}

sql::IsamMsg GLUE_OpSetKeyOrder(sql::IsamTable* table, u16 count, const u16* columns,
                                const u32* descending) {
  GlueCursor* cursor = GLUE_LiveCursor(table);
  if (cursor == nullptr) return sql::ISAM_ERR_GENERAL;
  ISAM_AddKeyOrderField(cursor, 0, 0);
  for (u16 i = 0; i < count; i++) {
    if (!ISAM_AddKeyOrderField(cursor, table->columns[columns[i]].field_number, descending[i])) {
      // The statement sorts in the driver then.
      ISAM_AddKeyOrderField(cursor, 0, 0);
      return sql::ISAM_ERR_NOT_SUPPORTED;
    }
  }
  return sql::ISAM_OK;
}

sql::IsamMsg GLUE_OpNextRecord(sql::IsamTable* table) {
  GlueCursor* cursor = GLUE_LiveCursor(table);
  if (cursor == nullptr) return sql::ISAM_ERR_GENERAL;
  switch (ISAM_CursorNext(cursor)) {
    case GlueFind::Found:
      return sql::ISAM_OK;
    case GlueFind::NotFound:
      return sql::ISAM_ERR_NO_DATA;
    case GlueFind::Failed:
      break;
  }
  ISAM_ComposeError(table->session);
  return sql::ISAM_ERR_GENERAL;
}

// ---- records kept by bookmark ------------------------------------------------------------------
//
// While a cursor keeps records, each bookmark taken keeps a copy of the
// stored fields (FlowFields are calculated again on demand), zero-run packed
// into chunks of GLUE_KEPT_CHUNK bytes. A short key's bookmark is its own, as
// always, and a sorted list of {bookmark, copy} finds its copy. A long key
// gets the number of its copy instead, 2, 4, 6, ... (the key store's numbers
// are odd), found again by the key's bytes through an open hash over the
// copies' keys, so that no key-store work is done per row; when the copies
// run over their budget (everything they take counted: the chunks, the list,
// the keys and the hash), the key store numbers the rest and those records
// are read again at their jump.
//
// A copy stands for the record only while nothing can have changed it: no
// write of the process came since keeping began (its own writes, committed
// or not, and those of its other connections), the table's change stamp
// (GLUE_ChangeStamp) is still the one asked for when keeping began, and the
// copy's read stamp was that stamp too. Asking the stamp gives the reads
// after it that stamp; a read stamp is never above the state its record was
// read in, so a copy whose read stamp equals a stamp asked later was read
// in that very state. (The record a row source read before keeping began may
// carry an older stamp: it alone is read again. Its copy keeps no fields: a
// short key keeps nothing for it, a long key only its key.) The stamp is
// asked again at the first jump and then after 4, 16, 64 and at most 256
// jumps, so another process's commit is seen at the next check, as a scan's
// records read ahead see it at the next batch. Once the stamp moved, or a
// write came, or a table's class proves nothing with its stamp, each jump
// reads its record again as it did before records were kept (a long key's
// copy still names the key to read it by).

GlueChangeStampFn GLUE_ChangeStamp = rt::NC_TableChangeStamp;

std::size_t ISAM_KeptRecordsBudget() {
  const char* text = std::getenv("VELDR_KEPT_RECORDS_BUDGET");
  if (text == nullptr || *text == '\0') return ISAM_KEPT_RECORDS_BUDGET;
  std::size_t value = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return ISAM_KEPT_RECORDS_BUDGET;
    value = 10 * value + static_cast<std::size_t>(*p - '0');
    if (value >= ISAM_KEPT_RECORDS_BUDGET) return ISAM_KEPT_RECORDS_BUDGET;
  }
  return value;
}

namespace {

constexpr u32 kFirstCheck = 4;
constexpr u32 kMostUnchecked = 256;
constexpr u32 kFirstSlots = 64;

// Asks the table's change stamp; false when there is none to prove with.
bool AskStamp(GlueCursor* cursor, u32* stamp) {
  u32 known = 0;
  return GLUE_Run(GLUE_SILENT, [&] { known = GLUE_ChangeStamp(cursor->rec, stamp); }) && known != 0;
}

// Whether a copy of a record read at the stamp still is the record a read
// would find, asking the stamp when the jumps the last check allowed are
// used up.
bool KeptCurrent(GlueCursor* cursor) {
  GlueKeptRecords& kept = cursor->kept;
  if (kept.proven == 0) return false;
  if (kept.writes != GLUE_WritesBegun) {
    kept.proven = 0;
    return false;
  }
  if (kept.unchecked != 0) {
    kept.unchecked--;
    return true;
  }
  u32 now = 0;
  if (!AskStamp(cursor, &now) || now != kept.stamp) {
    kept.proven = 0;
    return false;
  }
  kept.checked = kept.checked == 0 ? kFirstCheck : std::min(kMostUnchecked, 4 * kept.checked);
  kept.unchecked = kept.checked - 1;
  return true;
}

// Whether the current record was read at the stamp keeping began with.
bool ReadAtStamp(GlueCursor* cursor) {
  const GlueKeptRecords& kept = cursor->kept;
  return kept.proven != 0 &&
         DB_RecBufTrailer(cursor->current, cursor->rec->td)->readStamp == kept.stamp;
}

// Takes `more` bytes of the budget; false, nothing taken, when they do not fit.
bool Take(GlueKeptRecords& kept, std::size_t more) {
  if (more > kept.budget - kept.used) return false;
  kept.used += more;
  return true;
}

// Room for `count` more elements of `v`, its growth taken from the budget.
template <typename T>
bool RoomFor(GlueKeptRecords& kept, std::vector<T>& v, std::size_t count) {
  const std::size_t need = v.size() + count;
  if (need <= v.capacity()) return true;
  const std::size_t grown = std::max({need, 2 * v.capacity(), std::size_t{16}});
  if (!Take(kept, (grown - v.capacity()) * sizeof(T))) return false;
  v.reserve(grown);
  return true;
}

// Appends a copy of the current record: its packed fields when it was read
// at the stamp, else only its place (a copy of length 0). False, nothing
// appended, when it does not fit the budget.
bool AppendCopy(GlueCursor* cursor, bool at_stamp) {
  GlueKeptRecords& kept = cursor->kept;
  const u32 stored = static_cast<u32>(cursor->rec->td->storedSize);
  const u32 need = 2 + (at_stamp ? DB_ZeroRunPackBound(stored) : 0);
  if (!RoomFor(kept, kept.starts, 1)) return false;
  if (kept.chunk_free < need) {
    if (!RoomFor(kept, kept.chunks, 1) || !Take(kept, GLUE_KEPT_CHUNK)) return false;
    kept.chunks.emplace_back(new u8[GLUE_KEPT_CHUNK]);
    kept.chunk_free = GLUE_KEPT_CHUNK;
  }
  const u32 offset = GLUE_KEPT_CHUNK - kept.chunk_free;
  u8* at = kept.chunks.back().get() + offset;
  u32 length = 0;
  if (at_stamp) {
    length = DB_ZeroRunPack({DB_RecBufData(cursor->current), stored}, {at + 2, need - 2});
    if (length == DB_ZERORUN_BAD) return false;
  }
  RT_StoreLE16(at, static_cast<u16>(length));
  kept.chunk_free -= 2 + length;
  kept.starts.push_back(static_cast<u32>(kept.chunks.size() - 1) * GLUE_KEPT_CHUNK + offset);
  return true;
}

// The packed fields of copy `index`; empty when it keeps none.
std::span<const u8> PackedCopy(const GlueKeptRecords& kept, u32 index) {
  const u32 start = kept.starts[index];
  const u8* at = kept.chunks[start / GLUE_KEPT_CHUNK].get() + start % GLUE_KEPT_CHUNK;
  return {at + 2, RT_LoadLE16(at)};
}

// Keeps the current record under its own short bookmark. The list is put in
// order at the first jump; a bookmark taken after that goes to its place.
void KeepShort(GlueCursor* cursor, u32 bookmark) {
  GlueKeptRecords& kept = cursor->kept;
  auto& marks = kept.marks;
  const bool in_order = marks.empty() || marks.back().first < bookmark;
  if (!in_order && !marks.empty() && marks.back().first == bookmark) return;
  // A copy not read at the stamp would never be served: its jump reads the
  // record again by the bookmark, as without copies.
  if (kept.full != 0 || !ReadAtStamp(cursor)) return;
  if (!RoomFor(kept, marks, 1)) {
    kept.full = 1;
    return;
  }
  auto place = marks.end();
  if (!in_order && kept.jumped != 0) {
    place = std::lower_bound(marks.begin(), marks.end(), bookmark,
                             [](const auto& m, u32 b) { return m.first < b; });
    if (place->first == bookmark) return;
  }
  const u32 index = static_cast<u32>(kept.starts.size());
  if (!AppendCopy(cursor, true)) {
    kept.full = 1;
    return;
  }
  marks.insert(place, {bookmark, index});
  if (!in_order && kept.jumped == 0) kept.marks_sorted = 0;
}

std::size_t KeyHash(const u8* key, u32 length) {
  return std::hash<std::string_view>{}({reinterpret_cast<const char*>(key), length});
}

// The slot of `key` in the hash over the copies' keys: the one holding it,
// or the empty one it would go to.
u32& KeySlot(GlueKeptRecords& kept, const u8* key) {
  const std::size_t mask = kept.slots.size() - 1;
  for (std::size_t i = KeyHash(key, kept.key_length) & mask;; i = (i + 1) & mask) {
    u32& slot = kept.slots[i];
    if (slot == 0 || std::memcmp(kept.keys.data() + std::size_t{slot - 1} * kept.key_length, key,
                                 kept.key_length) == 0)
      return slot;
  }
}

// Doubles the hash (at most half of it is ever filled), taking its growth
// from the budget.
bool GrowSlots(GlueKeptRecords& kept) {
  const std::size_t size = kept.slots.empty() ? kFirstSlots : 2 * kept.slots.size();
  if (!Take(kept, (size - kept.slots.size()) * sizeof(u32))) return false;
  kept.slots.assign(size, 0);
  const u32 copies = static_cast<u32>(kept.starts.size());
  for (u32 i = 0; i < copies; i++)
    KeySlot(kept, kept.keys.data() + std::size_t{i} * kept.key_length) = i + 1;
  return true;
}

// The kept number of the current record of a long key, kept now when it is
// new; 0 when the copies are full.
u32 KeepNumbered(GlueCursor* cursor) {
  GlueKeptRecords& kept = cursor->kept;
  u8* key = kept.key.data();
  GatherKey(cursor, kept.key_fields, key);
  if (!kept.slots.empty()) {
    const u32 found = KeySlot(kept, key);
    if (found != 0) return 2 * found;
  }
  // Once a record got the key store's bookmark no new copy is made: a
  // smaller one might still fit, and a record seen again must get the
  // bookmark it got the first time.
  const std::size_t copies = kept.starts.size();
  if (kept.full != 0 || copies >= 0x7FFFFFFEu || !RoomFor(kept, kept.keys, kept.key_length) ||
      (2 * (copies + 1) > kept.slots.size() && !GrowSlots(kept)) ||
      !AppendCopy(cursor, ReadAtStamp(cursor))) {
    kept.full = 1;
    return 0;
  }
  kept.keys.insert(kept.keys.end(), key, key + kept.key_length);
  const u32 number = static_cast<u32>(copies) + 1;
  KeySlot(kept, key) = number;
  return 2 * number;
}

// Puts the short keys' list in bookmark order, the first copy of a bookmark
// taken twice kept.
void SortMarks(GlueKeptRecords& kept) {
  kept.jumped = 1;
  if (kept.marks_sorted != 0) return;
  std::sort(kept.marks.begin(), kept.marks.end());
  kept.marks.erase(std::unique(kept.marks.begin(), kept.marks.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   kept.marks.end());
  kept.marks_sorted = 1;
}

// The copy kept under `bookmark` in *index; false when there is none.
bool KeptCopy(GlueKeptRecords& kept, u32 bookmark, u32* index) {
  if (kept.on == 0) return false;
  if (kept.numbered != 0) {
    if (bookmark == 0 || bookmark % 2 != 0 || bookmark / 2 > kept.starts.size()) return false;
    *index = bookmark / 2 - 1;
    return true;
  }
  SortMarks(kept);
  const auto found = std::lower_bound(kept.marks.begin(), kept.marks.end(), bookmark,
                                      [](const auto& m, u32 b) { return m.first < b; });
  if (found == kept.marks.end() || found->first != bookmark) return false;
  *index = found->second;
  return true;
}

// Puts the packed fields back as the current record; false when they do not
// unpack to the stored fields.
bool RestoreCopy(GlueCursor* cursor, std::span<const u8> packed) {
  const TD* td = cursor->rec->td;
  const u32 stored = static_cast<u32>(td->storedSize);
  const u32 end = static_cast<u32>(td->recordSize) - DB_RECBUF_TRAILER;
  u8* record = DB_RecBufData(cursor->current);
  if (DB_ZeroRunUnpack(packed, {record, stored}) != stored) return false;
  std::memset(record + stored, 0, end - stored);
  DB_RecBufTrailer(cursor->current, td)->readStamp = cursor->kept.stamp;
  ISAM_BlobCacheClear();
  return true;
}

// Makes copy `index` of `bookmark` the current record: as kept when
// `current`, else read again, a short key by its bookmark, a long one by the
// key its copy holds.
GlueFind GotoCopy(GlueCursor* cursor, u32 bookmark, u32 index, bool current) {
  const GlueKeptRecords& kept = cursor->kept;
  GlueFind result = GlueFind::NotFound;
  cursor->remembered_bookmark = 0;
  if (current && RestoreCopy(cursor, PackedCopy(kept, index))) {
    result = GlueFind::Found;
  } else if (kept.numbered == 0) {
    return ISAM_CursorGotoBookmark(cursor, bookmark);
  } else {
    const u8* key = kept.keys.data() + std::size_t{index} * kept.key_length;
    bool set = false;
    if (GLUE_Run(GLUE_SILENT, [&] { set = ScatterKey(cursor, kept.key_fields, key); }) && set)
      result = Search(cursor, cursor->current, "=", true);
  }
  cursor->calculated.clear();
  cursor->calc_valid = 0;
  cursor->edit_ready = 0;
  return result;
}

}  // namespace

sql::IsamMsg GLUE_OpKeepRecords(sql::IsamTable* table, u32 on) {
  GlueCursor* cursor = GLUE_LiveCursor(table);
  if (cursor == nullptr) return sql::ISAM_ERR_GENERAL;
  GlueKeptRecords& kept = cursor->kept;
  kept = GlueKeptRecords{};
  const TD* td = cursor->rec->td;
  if (on == 0 || td->hasBlob != 0 || td->storedSize <= 0 ||
      td->storedSize > td->recordSize - static_cast<i32>(DB_RECBUF_TRAILER) ||
      2 + DB_ZeroRunPackBound(static_cast<u32>(td->storedSize)) > 0xFFFF)
    return sql::ISAM_OK;
  u32 length = 0;
  std::vector<const FieldDesc*> fields;
  if (!GLUE_Run(GLUE_SILENT, [&] { fields = KeyFields(cursor->rec, &length); }) || fields.empty())
    return sql::ISAM_OK;
  kept.on = 1;
  kept.writes = GLUE_WritesBegun;
  kept.proven = AskStamp(cursor, &kept.stamp) ? 1 : 0;
  kept.numbered = ShortForm(fields, length) ? 0 : 1;
  kept.key_fields = std::move(fields);
  kept.key_length = length;
  kept.key.resize(length);
  kept.budget = ISAM_KeptRecordsBudget();
  return sql::ISAM_OK;
}

sql::IsamMsg GLUE_OpGetBookmark(sql::IsamTable* table, u32* bookmark) {
  GlueCursor* cursor = GLUE_LiveCursor(table);
  if (cursor == nullptr) return sql::ISAM_ERR_GENERAL;
  const bool keeping = cursor->kept.on != 0;
  if (keeping && cursor->kept.numbered != 0) {
    const u32 number = KeepNumbered(cursor);
    if (number != 0) {
      *bookmark = number;
      return sql::ISAM_OK;
    }
  }
  const u32 value = ISAM_CursorBookmark(cursor);
  if (value == 0) {
    ISAM_ComposeError(table->session);
    return sql::ISAM_ERR_GENERAL;
  }
  if (keeping && cursor->kept.numbered == 0) KeepShort(cursor, value);
  *bookmark = value;
  return sql::ISAM_OK;
}

sql::IsamMsg GLUE_OpGotoBookmark(sql::IsamTable* table, u32 bookmark) {
  GlueCursor* cursor = GLUE_LiveCursor(table);
  if (cursor == nullptr) return sql::ISAM_ERR_GENERAL;
  ISAM_AddKeyOrderField(cursor, 0, 0);
  if (cursor->filters_set) GLUE_DropScanFilters(cursor);
  GlueKeptRecords& kept = cursor->kept;
  u32 index = 0;
  const bool copy = KeptCopy(kept, bookmark, &index);
  const bool current = copy && !PackedCopy(kept, index).empty() && KeptCurrent(cursor);
  const GlueFind found = copy && (kept.numbered != 0 || current)
                             ? GotoCopy(cursor, bookmark, index, current)
                             : ISAM_CursorGotoBookmark(cursor, bookmark);
  if (found != GlueFind::Found) {
    ISAM_ComposeError(table->session);
    return sql::ISAM_ERR_GENERAL;
  }
  return sql::ISAM_OK;
}

}  // namespace glue
