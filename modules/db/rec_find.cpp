// rec_find.cpp: FIND, NEXT, GET and the has-records test (see rec_find.h).
//
// Temporary buffers are runtime blocks of the current owner; an error that
// unwinds through a FIND leaves them to that owner, as every runtime block.
#include "db/rec_find.h"

#include <cstdint>
#include <cstring>

#include "db/db_err.h"
#include "db/db_util.h"
#include "db/flt_store.h"
#include "db/flowfield.h"
#include "db/flt_use.h"
#include "db/rec_marks.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "rt/exc.h"
#include "rt/paths.h"
#include "rt/varray.h"

namespace rt {

const char DB_SearchTable[DB_SEARCH_TABLE_SIZE] = {
    '<', '=', '>', 0, '>', '<', '=', 0, '=', '>', '<', 0, '-', 0,
    '>', '=', '<', 0, '<', '>', '=', 0, '=', '<', '>', 0, '+', 0,
    '<', '=', '>', 0, '>', '<', '=', 0, '=', '>', '<', 0, '-', 0};

namespace {

constexpr u32 kMaxSearch = 3;

i32 trailerAt(const TD* td) { return td->recordSize - static_cast<i32>(DB_RECBUF_TRAILER); }

// The FlowField part: from the end of the normal fields to the trailer.
void clearFlowFields(const TD* td, RecBuf* buf) {
  const i32 end = trailerAt(td);
  if (end > td->storedSize)
    std::memset(DB_RecBufData(buf) + td->storedSize, 0, static_cast<size_t>(end - td->storedSize));
}

void copyStored(const TD* td, RecBuf* to, const RecBuf* from) {
  std::memcpy(DB_RecBufData(to), DB_RecBufData(from), static_cast<size_t>(td->storedSize));
}

u32 hasBlobs(const Rec* rec) { return rec->td->hasBlob; }

// What every successful read does before the caller sees the record. `copy`
// is the temporary buffer the class read into (tables with BLOB fields), or
// null when it read into `buf` itself. Without the read right nothing of the
// record stays in the caller's buffer.
void deliver(Rec* rec, RecBuf* buf, RecBuf* copy) {
  const ErrorCode denied = DB_RecCheckPermission(rec, DB_RIGHTS_READ, 0);
  if (denied) {
    if (copy)
      DB_RecBufFree(copy);
    else
      std::memset(DB_RecBufData(buf), 0, static_cast<size_t>(rec->td->storedSize));
    DB_Raise(denied, {DB_ArgRec(DB_ARG_TABLE, rec)});
  }
  if (copy) {
    DB_TDCopyRecord(rec->td, buf, copy, 1, 1);
    DB_RecBufFree(copy);
  }
  clearFlowFields(rec->td, buf);
  if (rec->ops->AfterRead) rec->ops->AfterRead(rec->table, buf);
}

u32 acceptFlowFields(Rec* rec, RecBuf* buf) { return DB_FltRecordMatchesFlowFieldsAll(rec, buf); }

char search(Rec* rec, RecBuf* buf, const char* s) {
  if (rec->filters.flowFieldFilters)
    return DB_RecFindFiltered(rec, buf, s, DB_RecFindDirect, acceptFlowFields);
  return DB_RecFindDirect(rec, buf, s);
}

char findMarks(Rec* rec, RecBuf* buf, const char* s) {
  return static_cast<char>(DB_RecFindMarked(rec, buf, s));
}
u32 isMarked(Rec* rec, RecBuf* buf) { return DB_RecIsMarked(rec, buf); }

// Marked-only FIND under the primary key: the marks and the table are asked
// in turn until both know the same record.
char findMarkedPrimary(Rec* rec, RecBuf* buf, const char* s) {
  RecBuf* copy = DB_RecBufDup(rec, buf);
  char found = 0;
  char m = findMarks(rec, copy, s);
  const char* at = m ? std::strchr(s, m) : nullptr;
  while (at) {
    const char probe[3] = {'=', m == '<' || m == '+' ? '<' : m == '>' || m == '-' ? '>' : '\0', 0};
    char t = DB_RecFindOps(rec, copy, probe);
    bool agreed = t == '=';
    while (t && !agreed) {
      const char mm = findMarks(rec, copy, probe);
      if (!mm) break;
      agreed = mm == '=';
      if (!agreed) {
        t = DB_RecFindOps(rec, copy, probe);
        agreed = t == '=';
      }
    }
    if (agreed) {
      copyStored(rec->td, buf, copy);
      found = m;
      break;
    }
    if (!at[1]) break;
    copyStored(rec->td, copy, buf);
    m = findMarks(rec, copy, at + 1);
    at = m ? std::strchr(at + 1, m) : nullptr;
  }
  DB_RecBufFree(copy);
  return found;
}

// A full search: three characters, or the first or last record.
bool fullSearch(const char* s) {
  return std::strlen(s) == kMaxSearch || s[0] == '-' || s[0] == '+';
}

// The store's element block and its entries.
const VArray* storeBlock(const Rec* rec) {
  const DynArray& store = rec->filters.store;
  return static_cast<const VArray*>(store.block);
}

// A record whose primary-key fields hold the values the key filters fix;
// null when a key filter is not one single value or a field is left open.
RecBuf* fixedPrimaryKey(Rec* rec) {
  const VArray* block = storeBlock(rec);
  const u32 n = rec->filters.keyFilters;
  if (!block || n > VA_Count(block)) return nullptr;
  RecBuf* record = DB_RecBufAlloc(rec);
  u32 fixed = 0;
  for (u32 i = 0; i < n; ++i) {
    const FltEntry* e = reinterpret_cast<const FltEntry*>(VA_Slot(const_cast<VArray*>(block), i));
    if (e->fieldFlags & DB_FIELD_FLOWFILTER) continue;
    if (static_cast<i32>(e->recordOffset) + e->fieldSize > rec->td->storedSize ||
        !DB_FltSingleValue(e, 0, DB_RecBufData(record) + e->recordOffset, DB_FLT_ALL_GROUPS)) {
      DB_RecBufFree(record);
      return nullptr;
    }
    ++fixed;
  }
  if (fixed == DB_TDPrimaryKeyFieldCount(rec->td)) return record;
  DB_RecBufFree(record);
  return nullptr;
}

}  // namespace

// ---- search strings ----------------------------------------------------------------

const char* DB_SearchLookup(const char* search, u32 descending) {
  if (!search) return nullptr;
  const size_t n = strnlen(search, kMaxSearch + 1);
  if (n == 0 || n > kMaxSearch) return nullptr;
  for (u32 at = 0; at + n < DB_SEARCH_TABLE_SIZE; ++at) {
    if (std::memcmp(DB_SearchTable + at, search, n + 1) != 0) continue;
    // Every first occurrence lies in the first half, so the descending
    // string is inside the table.
    if (descending) at += DB_SEARCH_DESCENDING;
    return at + n < DB_SEARCH_TABLE_SIZE ? DB_SearchTable + at : nullptr;
  }
  return nullptr;
}

char DB_SearchMirror(char c) {
  switch (c) {
    case '-':
      return '+';
    case '+':
      return '-';
    case '<':
      return '>';
    case '>':
      return '<';
    default:
      return c;
  }
}

// ---- the steps ---------------------------------------------------------------------------

char DB_RecFindOps(Rec* rec, RecBuf* buf, const char* s) {
  return static_cast<char>(rec->ops->Find(rec->table, buf, s, rec->key, &rec->filters));
}

char DB_RecFindDirect(Rec* rec, RecBuf* buf, const char* s) {
  if (!rec->markedOnly) return DB_RecFindOps(rec, buf, s);
  if (!rec->marks) return 0;
  if (rec->key != 0) return DB_RecFindFiltered(rec, buf, s, DB_RecFindOps, isMarked);
  return findMarkedPrimary(rec, buf, s);
}

char DB_RecFindFiltered(Rec* rec, RecBuf* buf, const char* s, DbFindStep step,
                        DbAcceptTest accept) {
  const TD* td = rec->td;
  RecBuf* copy = DB_RecBufDup(rec, buf);
  DbRecProgress progress{DB_TEXT_FIND_PROGRESS};
  progress.start();
  // The working string, and the characters still to try from the searched
  // key once the working string's direction is used up.
  char work[kMaxSearch + 1] = {};
  char rest[kMaxSearch + 1] = {};
  std::strncpy(work, s, kMaxSearch);
  char end = 0;
  u32 count = 0;
  char c = step(rec, copy, work);
  bool found = false;
  while (true) {
    while (!c && rest[0]) {
      copyStored(td, copy, buf);
      std::memcpy(work, rest, sizeof work);
      rest[0] = 0;
      c = step(rec, copy, work);
    }
    if (!c) break;
    progress.update(rec, ++count);
    if (accept(rec, copy)) {
      found = true;
      break;
    }
    const char* at = std::strchr(work, c);
    if (!at) break;  // a step answered a character it was not asked for
    switch (c) {
      case '+':
      case '-':
        end = c;
        work[0] = c == '+' ? '<' : '>';
        work[1] = 0;
        rest[0] = 0;
        break;
      case '<':
      case '>':
        if (at[1]) std::strncpy(rest, at + 1, kMaxSearch);
        work[0] = c;
        work[1] = 0;
        break;
      default:  // '='
        if (!at[1]) {
          c = 0;
          break;
        }
        copyStored(td, copy, buf);
        std::memmove(work, at + 1, std::strlen(at + 1) + 1);
        break;
    }
    if (!c) break;
    c = step(rec, copy, work);
  }
  if (found) copyStored(td, buf, copy);
  progress.close();
  DB_RecBufFree(copy);
  return found ? (end ? end : c) : 0;
}

// ---- FIND ------------------------------------------------------------------------------------

char DB_RecFind(Rec* rec, RecBuf* buf, const char* searchText) {
  const DbTakenCatch caught;
  const char* given = searchText && searchText[0] ? searchText : "=";
  DB_FltPrepare(rec);
  const char* s = DB_SearchLookup(given, rec->descending);
  if (!s) DB_Raise(DB_ERR_BAD_SEARCH, {DB_ArgRec(DB_ARG_TABLE, rec), ArgText(DB_ARG_TEXT3, given)});
  RecBuf* copy = hasBlobs(rec) ? DB_RecBufDup(rec, buf) : nullptr;
  const char found = search(rec, copy ? copy : buf, s);
  if (!found) {
    if (copy) DB_RecBufFree(copy);
    if (caught.holds(DB_ERR_NOT_FOUND)) return 0;
    DB_RecFindFailed(rec, buf, given);
  }
  deliver(rec, buf, copy);
  return rec->descending ? DB_SearchMirror(found) : found;
}

void DB_RecFindFailed(Rec* rec, RecBuf* buf, const char* searchText) {
  DB_FltPrepare(rec);
  const RecFilterState& f = rec->filters;
  const char* s = searchText && std::strcmp(searchText, "=") != 0 ? searchText : "";
  const ErrArg table = DB_ArgRec(DB_ARG_TABLE, rec);
  DbRecRef ref;
  if (s[0] && fullSearch(s) && !f.flowFieldFilters && !f.plainFilters) {
    if (!f.keyFilters) DB_Raise(DB_ERR_NO_RECORDS, {table});
    if (rec->key == 0) {
      if (RecBuf* record = fixedPrimaryKey(rec)) {
        // The record stays with the current owner: the raised reference
        // points into it.
        DB_RecRefRec(&ref, rec, 0, DB_RecBufData(record));
        DB_Raise(DB_ERR_NOT_FOUND, {table, DB_ArgRecRef(DB_ARG_KEY, &ref)});
      }
    }
    DB_Raise(DB_ERR_NONE_IN_FILTERS, {table});
  }
  if (!s[0] && !f.keyFilters && !f.plainFilters && rec->key == 0) {
    if (rec->td->obj.id == DB_TABLE_OBJECT &&
        trailerAt(rec->td) >= static_cast<i32>(sizeof(ObjRec))) {
      ObjRec row;
      std::memcpy(&row, DB_RecBufData(buf), sizeof row);
      DB_Raise(DB_ERR_NOT_FOUND_REC, {DB_ArgObjRec(DB_ARG_TABLE, &row)});
    }
    if (DB_TDPrimaryKeyFieldCount(rec->td) == 1) {
      DB_RecRefRec(&ref, rec, 0, DB_RecBufData(buf));
      DB_Raise(DB_ERR_NOT_FOUND_KEY1,
               {table, DB_ArgRecRef(DB_ARG_KEY, &ref), ArgText(DB_ARG_TEXT3, s)});
    }
  }
  DB_RecRefRec(&ref, rec, rec->key, DB_RecBufData(buf));
  DB_Raise(DB_ERR_NOT_FOUND, {table, DB_ArgRecRef(DB_ARG_KEY, &ref),
                              ArgText(DB_ARG_TEXT3, searchText ? searchText : "")});
}

// ---- NEXT --------------------------------------------------------------------------------------

i32 DB_RecNext(Rec* rec, RecBuf* buf, i32 steps) {
  if (steps == 0) return 0;
  // Steps beyond what an i32 can negate are as many as can be made.
  if (steps < -INT32_MAX) steps = -INT32_MAX;
  DB_FltPrepare(rec);
  if (rec->markedOnly || rec->filters.flowFieldFilters || !rec->ops->Next) {
    const i32 d = steps > 0 ? 1 : -1;
    const char* s = d > 0 ? ">" : "<";
    i32 made = 0;
    while (made != steps) {
      DB_Catch({DB_ERR_NOT_FOUND});
      if (!DB_RecFind(rec, buf, s)) break;
      made += d;
    }
    return made;
  }
  const i32 asked = rec->descending ? -steps : steps;
  RecBuf* copy = hasBlobs(rec) ? DB_RecBufDup(rec, buf) : nullptr;
  const i32 made = rec->ops->Next(rec->table, copy ? copy : buf, asked, rec->key, &rec->filters);
  if (made == 0) {
    if (copy) DB_RecBufFree(copy);
    return 0;
  }
  deliver(rec, buf, copy);
  return rec->descending ? -made : made;
}

// ---- GET and the has-records test -----------------------------------------------------------

RecBuf* DB_RecGet(Rec* rec, RecBuf* key, u32 catchNotFound) {
  RecBuf* out = DB_RecBufAlloc(rec);
  Rec* dup = DB_RecDup(rec);
  DB_RecPermitAll(dup);
  std::memcpy(DB_RecBufData(out), DB_RecBufData(key), static_cast<size_t>(rec->td->pkLength));
  if (catchNotFound) DB_Catch({DB_ERR_NOT_FOUND});
  if (!DB_RecFind(dup, out, "=")) {
    DB_RecBufFree(out);
    out = nullptr;
  }
  DB_RecClose(dup);
  return out;
}

u32 DB_RecHasRecords(Rec* rec) {
  RecBuf* buf = DB_RecBufAlloc(rec);
  DB_Catch({DB_ERR_NOT_FOUND});
  const char found = DB_RecFind(rec, buf, "-");
  DB_RecBufFree(buf);
  return found ? 1 : 0;
}

u32 DB_RecCountByWalking(Rec* rec) {
  RecBuf* buf = DB_RecBufAlloc(rec);
  DbRecProgress progress{DB_TEXT_COUNT_PROGRESS};
  progress.start();
  u32 count = 0;
  DB_Catch({DB_ERR_NOT_FOUND});
  if (DB_RecFind(rec, buf, "-")) {
    do progress.update(rec, ++count);
    while (DB_RecNext(rec, buf, 1) != 0);
  }
  progress.close();
  DB_RecBufFree(buf);
  return count;
}

}  // namespace rt
