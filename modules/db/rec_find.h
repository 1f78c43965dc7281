// rec_find.h: FIND and NEXT on a table handle (Rec), GET by primary key and
// the test whether a filtered table has any record.
//
// Search strings: relation characters tried in turn, "=" the equal key, "<"
// the greatest key below, ">" the smallest key above, "-" the first record,
// "+" the last. FIND answers the character that succeeded. Only the 17
// strings that occur, with their terminating zero, in DB_SearchTable are
// valid; a descending Rec uses the string DB_SEARCH_DESCENDING bytes further
// on, which swaps "<" with ">" and "-" with "+", and mirrors the answer back.
//
// Both FIND and NEXT read through the class's Find and Next slots, which
// apply the key and plain filters; filters on FlowFields and the marked-only
// restriction are applied here, on candidates the class delivers. After
// every successful read the read right is checked, the buffer's FlowField
// part is cleared and the class's AfterRead is called. A read that the right
// does not cover leaves nothing of the record in the caller's buffer: a
// table without BLOB fields has the buffer's stored part cleared before the
// error is raised; a table with BLOB fields reads into a temporary copy,
// which is dropped.
#pragma once

#include "db/rec.h"
#include "rt/err.h"
#include "rt/rt_base.h"

namespace rt {

// ---- search strings ----------------------------------------------------------------

constexpr u32 DB_SEARCH_TABLE_SIZE = 42;
constexpr u32 DB_SEARCH_DESCENDING = 14;
// Twelve zero-terminated strings: "<=>", "><=", "=><", "-", ">=<", "<>=",
// "=<>", "+", "<=>", "><=", "=><", "-".
extern const char DB_SearchTable[DB_SEARCH_TABLE_SIZE];

// The string of the table to search with: the first occurrence of `search`
// (with its terminator; at most 3 characters are read past its start before
// the terminator must come), moved on for a descending Rec. Null when the
// string is not valid.
const char* DB_SearchLookup(const char* search, u32 descending);
// "-" for "+", "+" for "-", "<" for ">", ">" for "<", any other unchanged.
char DB_SearchMirror(char c);

// ---- codes and texts ---------------------------------------------------------------

// %1 the Rec, %12 the string.
constexpr ErrorCode DB_ERR_BAD_SEARCH = 0x1130400;
// A full search ("<=>"-like, "-" or "+") found nothing in a Rec without any
// filter: %1 the Rec.
constexpr ErrorCode DB_ERR_NO_RECORDS = 0x113040E;
// A full search found nothing within the Rec's filters: %1 the Rec.
constexpr ErrorCode DB_ERR_NONE_IN_FILTERS = 0x1130447;
// The progress text of a FIND that tests candidates itself.
constexpr TextId DB_TEXT_FIND_PROGRESS = 0x1300DA;
// The progress text of a COUNT that walks the records.
constexpr TextId DB_TEXT_COUNT_PROGRESS = 0x1300DD;

// ---- FIND and NEXT -------------------------------------------------------------------

// FIND: positions the buffer on the record related to the key values it holds
// (under the current key) by the first character of the string that
// succeeds; null or empty means "=". Returns that character (mirrored for a
// descending Rec), or 0 when nothing was found and the caller had declared
// DB_ERR_NOT_FOUND catchable (DB_Catch); every other failure raises. The
// caller's catch list is consumed.
char DB_RecFind(Rec* rec, RecBuf* buf, const char* search);

// NEXT: steps from the record in the buffer, forward for positive steps and
// backward for negative ones, in the Rec's order and within its filters.
// Returns the steps made with the sign of the direction; 0 at the end and for
// steps 0 (which reads nothing).
i32 DB_RecNext(Rec* rec, RecBuf* buf, i32 steps);

// COUNT by walking: FIND "-" into a buffer of its own, then NEXT by 1 until
// the end, counting, with a progress indicator after DB_ProgressPeriod; a
// cancelled indicator ends it by an unwinding throw. For a marked-only Rec,
// one with FlowField filters, or a class without Count (DB_RecCount).
u32 DB_RecCountByWalking(Rec* rec);

// 1 when FIND "-" finds a record within the Rec's filters.
u32 DB_RecHasRecords(Rec* rec);

// GET, for the runtime's own lookups (logins, definitions): a new buffer
// with the record whose primary key equals the key part of `key`, found on a
// duplicate of the Rec without filters, key or marks and with every right.
// It does not check the caller's rights, so it is never reached from a
// user's statement. Null when the record does not exist and catchNotFound is
// set; else not found raises.
RecBuf* DB_RecGet(Rec* rec, RecBuf* key, u32 catchNotFound);

// ---- the steps of FIND -------------------------------------------------------------------

// A find step searches with a (valid, already directed) string and answers
// the character found or 0; an accept test tells whether a candidate counts.
using DbFindStep = char (*)(Rec* rec, RecBuf* buf, const char* search);
using DbAcceptTest = u32 (*)(Rec* rec, RecBuf* buf);

// One Find call of the class with the current key and the filter state.
char DB_RecFindOps(Rec* rec, RecBuf* buf, const char* search);
// FIND without the FlowField filters: the class's Find, or for a marked-only
// Rec the marks and the class together.
char DB_RecFindDirect(Rec* rec, RecBuf* buf, const char* search);
// FIND with a test of each candidate: candidates the test rejects are passed
// over in the direction of the character that found them. A "+" or "-"
// rejected goes on with "<" or ">" and is answered; a "<" or ">" goes on
// alone from the rejected record, and when it is used up the string's further
// characters are tried from the searched key (never from the last rejected
// record, which would bring the other direction back over the rejected ones
// to the searched key itself); a rejected "=" goes on with the characters
// after it from the searched key. Long searches show progress; a cancel ends
// the FIND by an unwinding throw without an error of its own.
char DB_RecFindFiltered(Rec* rec, RecBuf* buf, const char* search, DbFindStep step,
                        DbAcceptTest accept);
// Raises the error of a FIND that found nothing (after the filter state is
// refreshed): DB_ERR_NO_RECORDS or DB_ERR_NONE_IN_FILTERS for full searches,
// else DB_ERR_NOT_FOUND with %1 the Rec, %6 a record reference (the searched
// key, or for a full search under a fully fixed primary key the record those
// filters fix) and %12 the string; the raise gives the Object table and
// one-field primary keys their own forms.
[[noreturn]] void DB_RecFindFailed(Rec* rec, RecBuf* buf, const char* search);

}  // namespace rt
