// rec_marks.h: marks of a table handle (MARK, MARKEDONLY, CLEARMARKS) and
// their copy between handles.
//
// The marks of a Rec are a deferred keyed file (rt/keyfile.h) owned by the
// Rec: no file name, a cache of 20000 bytes, records of at most 252 bytes, a
// temporary spill file only when its pages no longer fit in the cache. Each
// record is the key part of a marked record (its first pkLength bytes, the
// primary-key fields), kept in key form with the primary key's field types,
// so the marks sort as the table's primary key does.
//
// A marked-only Rec shows only its marked records. Every change of the
// marked-only flag, and every change of the marks while it is set, adds 1 to
// the change counter and calls the change callback with DB_CHANGE_MARKS.
#pragma once

#include "db/rec.h"
#include "rt/rt_base.h"

namespace rt {

// The caption of the marked-only restriction.
constexpr TextId DB_TEXT_MARKED_ONLY = 0x1301F4;

constexpr u32 DB_MARKS_CACHE = 20000;     // bytes of the index's page cache
constexpr u32 DB_MARKS_MAX_RECORD = 252;  // the largest key part of a table

// MARK: mark != 0 adds the record's primary key (the index is made on first
// use) and returns KF_ERR_DUPLICATE when it is marked already; mark == 0
// removes it and returns KF_ERR_NOTFOUND when it was not marked, with or
// without an index. 0 when the marks changed.
ErrorCode DB_RecMark(Rec* rec, RecBuf* buf, u32 mark);
// 1 when the record's primary key is marked.
u32 DB_RecIsMarked(Rec* rec, const RecBuf* buf);
// Searches the marks with a relation string ("=", "<", ">", "-", "+" tried in
// turn) from the key part of the buffer; the character that succeeded, with
// the mark's primary key in the buffer's key part; 0 when none did (the
// buffer unchanged) or the Rec has no marks. For a string beginning with "-"
// or "+" the key part is zeroed first.
u32 DB_RecFindMarked(Rec* rec, RecBuf* buf, const char* search);
// MARKEDONLY.
void DB_RecSetMarkedOnly(Rec* rec, u32 on);
u32 DB_RecMarkedOnly(const Rec* rec);
// CLEARMARKS: closes and drops the index; the marked-only flag stays.
void DB_RecClearMarks(Rec* rec);
// The marks part of DB_RecCopy and DB_RecCopyView: the target gets the
// source's marked-only flag and a copy of its marks (same TD).
void DB_RecCopyMarks(Rec* to, Rec* from);
// The caption of the marked-only restriction in the current language into
// out (size bytes, 0-terminated); its length, 0 when there is none.
u32 DB_MarkedOnlyCaption(char* out, u32 size);

}  // namespace rt
