// recsource.cpp: the search engine over a seek operation (DB_RecSrcFind,
// DB_RecSrcCount) and its adapters for the virtual tables (see
// recsource.h).
//
// Work buffers are record buffers of the current owner, freed on every
// return; an error that unwinds through a search leaves them to that owner,
// as every runtime block.
#include "db/recsource.h"

#include <cstring>
#include <span>
#include <vector>

#include "db/db_util.h"
#include "db/field.h"
#include "db/flt_match.h"
#include "db/flt_use.h"
#include "db/rec_find.h"
#include "db/recbuf.h"
#include "db/zerorun.h"
#include "rt/byteorder.h"
#include "rt/exc.h"
#include "rt/paths.h"
#include "rt/varray.h"

namespace rt {

namespace {

constexpr u32 kBatch = 100;

const VArray* filterBlock(const RecFilterState* f) {
  return f ? static_cast<const VArray*>(f->store.block) : nullptr;
}

// The length of key k's image: the total of its segment list (0 for a key
// without one, a disabled key).
u32 keyImageLength(const TD* td, u32 key) {
  if (key >= DB_TDKeyCount(td)) return 0;
  const u8* segments = DB_TDKeySegments(td, key);
  if (!segments) return 0;
  const i32 total = RT_LoadLEI16(segments);
  return total > 0 ? static_cast<u32>(total) : 0;
}

std::span<const u8> listOf(const u8* list, u32 entries) {
  return {list, 2 + 4 * static_cast<size_t>(entries)};
}

// The highest key image: every byte 0xFF, and every text-like field (Text,
// Code, date formula) given the largest used length in its length byte, so
// that the image is above every stored key and still a well-formed stored
// value for the key filters.
void highestKey(const TD* td, u32 key, u8* image, u32 length) {
  std::memset(image, 0xFF, length);
  u32 count = 0;
  const u32* fields = DB_TDKeyFieldList(td, key, &count);
  u32 at = 0;
  for (u32 i = 0; i < count && fields; ++i) {
    const FieldDesc* f = DB_TDField(td, fields[i], 0);
    if (!f) return;
    const u32 size = static_cast<u32>(DB_FieldSize(f));
    if (at + size > length) return;
    if (f->type == TYP_TEXT || f->type == TYP_DATE_FORMULA) {
      if (size >= 1) image[at + size - 1] = static_cast<u8>(size - 1);
    } else if (f->type == TYP_CODE) {
      if (size >= 2) image[at + size - 1] = static_cast<u8>(size - 2);
    }
    at += size;
  }
}

// The indicator of a long search or count, opened on first need.
class SearchProgress {
 public:
  SearchProgress(const TD* td, TextId text) : td_(td), text_(text) { OSL_TimerStart(&timer_); }
  // Shows the total when the period has passed; a cancel ends the search.
  void show(u32 total) {
    if (OSL_TimerElapsed(&timer_) <= DB_ProgressPeriod) return;
    OSL_TimerStart(&timer_);
    if (!handle_) {
      const u32 style = DB_ProgressStyle(text_);
      handle_ = DB_ProgressOpen(text_, style);
      if (!handle_) EXC_Throw(0);
      if ((style & DB_PROGRESS_SHOW_TABLE) &&
          !DB_ProgressUpdate(handle_, DB_PROGRESS_TABLE, reinterpret_cast<uptr>(td_->obj.name)))
        cancel();
    }
    if (!DB_ProgressUpdate(handle_, DB_PROGRESS_RECORDS, total)) cancel();
  }
  // Candidates are counted in batches; from the second batch on the total
  // is shown.
  void candidate() {
    if (++batch_ <= kBatch) return;
    total_ += batch_;
    batch_ = 0;
    if (++batches_ >= 2) show(total_);
  }
  void close() {
    if (handle_) DB_ProgressUpdate(handle_, DB_PROGRESS_CLOSE, 0);
    handle_ = 0;
  }

 private:
  [[noreturn]] void cancel() {
    close();
    EXC_Throw(0);
  }
  const TD* td_;
  TextId text_;
  uptr handle_ = 0;
  u32 timer_ = 0;
  u32 batch_ = 0;
  u32 batches_ = 0;
  u32 total_ = 0;
};

// The state of one search: the three work buffers and what it reads of the
// filters.
struct Search {
  const TD* td;
  TableObj* t;
  RecSrcSeekFn seek;
  uptr argument;
  u32 key;
  u32 length;  // of key k's image
  const VArray* block;
  u32 keyFilters;
  bool plain;
  RecBuf* k;  // the key image searched from
  RecBuf* w;  // the key image being moved, then the row or entry found
  RecBuf* p;  // the row of a secondary key's entry
  SearchProgress* progress;

  u8* data(RecBuf* b) const { return DB_RecBufData(b); }

  u32 bound(i32 d) {
    if (!block || !keyFilters) return DB_KEYBOUND_MATCH;
    return DB_FltKeyBound(DB_Collation, block, keyFilters, std::span<u8>(data(w), length), d);
  }

  u32 seekAt(RecBuf* b, const char* relation, u32 index) {
    return seek(t, b, relation, argument, index);
  }

  // The row of the entry in w: w itself for key 0, else fetched by the
  // primary key its image holds. Null when that row is gone.
  RecBuf* row() {
    if (key == 0) return w;
    const u8* positions = DB_TDKeyPositions(td, key);
    if (!positions) return nullptr;
    std::memset(data(p), 0, static_cast<size_t>(td->storedSize));
    const u32 n =
        DB_KeyGather(std::span<u8>(data(p), static_cast<size_t>(td->storedSize)),
                     std::span<const u8>(data(w), length), listOf(positions, DB_MAX_POSITIONS));
    if (n == DB_ZERORUN_BAD) return nullptr;
    return seekAt(p, "=", 0) ? p : nullptr;
  }

  bool accepts(RecBuf* candidate) const {
    if (!plain) return true;
    return DB_FltImageMatches(
               DB_Collation, block, keyFilters,
               std::span<const u8>(data(candidate), static_cast<size_t>(td->storedSize)),
               false) != 0;
  }

  // One relation character: the candidate found, or null.
  RecBuf* one(char c) {
    const i32 d = c == '=' ? 0 : c == '<' ? -1 : c == '>' ? 1 : 2;
    if (d == 2) return nullptr;
    std::memcpy(data(w), data(k), length);
    u32 r = bound(d);
    bool sought = false;
    std::vector<u8> last(length);
    while (r != DB_KEYBOUND_NONE) {
      progress->candidate();
      char probe[3] = {c, 0, 0};
      if (r == DB_KEYBOUND_MATCH) {
        if (!sought) {
          sought = true;
          if (!seekAt(w, probe, key)) return nullptr;
          if (c != '=') {
            std::memcpy(last.data(), data(w), length);
            r = bound(d);
            continue;
          }
        }
        RecBuf* candidate = row();
        if (candidate && accepts(candidate)) return candidate;
        if (c == '=') return nullptr;
      } else if (r == DB_KEYBOUND_CANDIDATE &&
                 (!sought || std::memcmp(last.data(), data(w), length) != 0)) {
        // The start of the next admissible range may be a key itself. A
        // bound that did not move the key found steps past it instead, so
        // that the walk always moves on.
        probe[0] = '=';
        probe[1] = c;
      }
      sought = true;
      if (!seekAt(w, probe, key)) return nullptr;
      std::memcpy(last.data(), data(w), length);
      r = bound(d);
    }
    return nullptr;
  }
};

}  // namespace

u32 DB_RecSrcFind(const TD* td, TableObj* t, RecBuf* buf, const char* s,
                  const RecFilterState* filters, RecSrcSeekFn seek, uptr argument, u32 key) {
  if (!s || !s[0]) return 0;
  const u32 length = keyImageLength(td, key);
  // A key image lies within the stored part (a damaged description that
  // says otherwise finds nothing rather than writing past the buffers).
  if (length == 0 || length > static_cast<u32>(td->storedSize)) return 0;
  SearchProgress progress(td, DB_TEXT_FIND_PROGRESS);
  Search search{td,
                t,
                seek,
                argument,
                key,
                length,
                filterBlock(filters),
                filters ? filters->keyFilters : 0,
                filters && filters->plainFilters && filterBlock(filters),
                DB_RecBufNew(td),
                DB_RecBufNew(td),
                DB_RecBufNew(td),
                &progress};
  u8* image = DB_RecBufData(search.k);
  const char* chars = s;
  char reported = 0;
  if (s[0] == '+') {
    highestKey(td, key, image, length);
    chars = "=<";
    reported = '+';
  } else if (s[0] == '-') {
    std::memset(image, 0, length);
    chars = "=>";
    reported = '-';
  } else {
    const u8* record = DB_RecBufData(buf);
    if (key == 0) {
      std::memcpy(image, record, length);
    } else {
      DB_KeyGather(std::span<u8>(image, length),
                   std::span<const u8>(record, static_cast<size_t>(td->storedSize)),
                   listOf(DB_TDKeySegments(td, key), DB_MAX_SEGMENTS));
    }
    DB_TDConvertKey(td, image, 1, key);
  }
  RecBuf* found = nullptr;
  char answer = 0;
  for (const char* c = chars; *c && !found; ++c) {
    found = search.one(*c);
    answer = *c;
  }
  if (found) {
    DB_TDConvertRecord(td, DB_RecBufData(found), 0, 0);
    DB_TDCopyRecordAll(td, buf, found);
  }
  progress.close();
  DB_RecBufFree(search.k);
  DB_RecBufFree(search.w);
  DB_RecBufFree(search.p);
  if (!found) return 0;
  return static_cast<u8>(reported ? reported : answer);
}

u32 DB_RecSrcCount(const TD* td, TableObj* t, const RecFilterState* filters, RecSrcSeekFn seek,
                   uptr argument, u32 key) {
  RecBuf* buf = DB_RecBufNew(td);
  SearchProgress progress(td, DB_TEXT_COUNT_PROGRESS);
  u32 count = 0;
  for (u32 c = DB_RecSrcFind(td, t, buf, "-", filters, seek, argument, key); c;
       c = DB_RecSrcFind(td, t, buf, ">", filters, seek, argument, key)) {
    if (++count % kBatch == 0) progress.show(count);
  }
  progress.close();
  DB_RecBufFree(buf);
  return count;
}

u32 DB_RecSrcSeekAdapter(TableObj* t, void* buffer, const char* relation, uptr argument, u32) {
  return reinterpret_cast<VTRowFn>(argument)(t, buffer, relation);
}

u32 DB_VTFind(const TD* td, TableObj* t, RecBuf* buf, const char* search,
              const RecFilterState* filters, VTRowFn row) {
  return DB_RecSrcFind(td, t, buf, search, filters, DB_RecSrcSeekAdapter,
                       reinterpret_cast<uptr>(row), 0);
}

u32 DB_VTCount(const TD* td, TableObj* t, const RecFilterState* filters, VTRowFn row) {
  return DB_RecSrcCount(td, t, filters, DB_RecSrcSeekAdapter, reinterpret_cast<uptr>(row), 0);
}

u32 DB_FltBlockValue(const RecFilterState* filters, u32 field, void* out) {
  const VArray* block = filterBlock(filters);
  if (!block) return 0;
  VArray* va = const_cast<VArray*>(block);
  for (u32 i = 0; i < VA_Count(block); ++i) {
    const auto* e = reinterpret_cast<const FltEntry*>(VA_Slot(va, i));
    if (e->field == field) return DB_FltSingleValue(e, 0, out, DB_FLT_ALL_GROUPS);
  }
  return 0;
}

}  // namespace rt
