// sort.h: the SQL engine's external sort of fixed-length record files.
//
// ORDER BY, GROUP BY, DISTINCT and the bookmark pass of OR branches write
// their rows into a temporary file and sort it here, by a sort-specification
// text:
//   "S(" start "," length "," type "," order {"," ...} ")"  up to 20 keys
//   "F(FIX," n ")"                                         record length n
//   "DUPO(B" r "," start "," length ")"                    duplicate removal
//   "W(" ... ")"                                           ignored
// Starts are 1-based. Types: C bytes unsigned, W the same as C, N signed
// decimal text, E 8-byte IEEE double (a longer E key compares its further
// bytes unsigned when the doubles are equal). Order: A ascending, any other letter
// descending. With a duplicate part, of consecutive sorted records whose
// bytes start .. start + length - 1 are equal only the first remains.
//
// The sort is stable: records whose keys are all equal leave in the order in
// which they stood in the input. It sorts runs as large as the memory budget
// allows, then merges them k ways (earlier runs win ties), in one pass when the
// budget gives every run a read buffer of 64 KB, else in as few passes as it
// needs; the work grows as n log n. See docs/sort.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sql/sql_msg.h"

namespace sql {

// Message numbers of the sort (the driver's numbering).
inline constexpr std::uint16_t SORT_MSG_OK = SQL_MSG_OK;
inline constexpr std::uint16_t SORT_MSG_FAILED = SQL_MSG_ORDER_BY_FAILED;
inline constexpr std::uint16_t SORT_MSG_TOO_MANY_KEYS = SQL_MSG_SORT_COLUMNS_MAX;

inline constexpr std::size_t SORT_MAX_KEYS = 20;

// Memory a sort may use for its records when the caller names no budget.
inline constexpr std::size_t SORT_MEMORY_BUDGET = 16u << 20;

// Memory per record besides the record itself while a run is sorted.
inline constexpr std::size_t SORT_RECORD_OVERHEAD = 48;

// A budget must hold this many records with their overhead; a record length
// that leaves fewer is refused with SORT_MSG_FAILED.
inline constexpr std::size_t SORT_MIN_RUN_RECORDS = 3;

struct SortKey {
  std::uint32_t offset = 0;  // 0-based (the written start minus 1)
  std::uint32_t length = 0;
  char type = 'C';  // 'C', 'N' or 'E' ('W' is stored as 'C')
  bool descending = false;
};

// The parsed form of a sort-specification text.
struct SortState {
  bool removeDuplicates = false;  // a duplicate part was given
  std::uint32_t dupOffset = 0;    // 0-based
  std::uint32_t dupLength = 0;
  SortKey keys[SORT_MAX_KEYS];
  std::uint16_t keyCount = 0;
  std::uint32_t recordLength = 0;  // 0 when the text has no record-length part
};

// Reads a sort-specification text into `state`. 0; 1055 when a 21st key is
// met; 1045 when the text is malformed (a number with other characters than
// digits or beyond 32 bits, a part cut off by the end of the text, a key type
// other than C, W, N or E). Characters outside the parts are skipped.
std::uint16_t SORT_ParseSpec(const char* spec, SortState& state);

// Checks that the parsed spec can be sorted in `budget` bytes: a positive
// record length that leaves room for a run, every key and the duplicate range
// inside the record (start 1 or more), an E key at least 8 bytes long. 0 or
// 1045.
std::uint16_t SORT_CheckSpec(const SortState& state, std::size_t budget);

// Three-way comparison of two records of state.recordLength bytes under the
// keys of `state`: negative when a sorts before b, 0 when all keys are equal,
// positive when a sorts after b. The keys must have passed SORT_CheckSpec.
int SORT_Compare(const SortState& state, const unsigned char* a, const unsigned char* b);

// 1 when a sorts after b or equals it, 0 when a sorts before b.
int SORT_CompareRecords(const SortState& state, const unsigned char* a, const unsigned char* b);

// Sorts the records of the file `input` by `spec` into the file `work`, which
// must exist (the caller makes it with TMP_MakeName; it may be the input
// itself). The input is not changed unless it is the work file. On success
// `msg` is 0, `count` the number of records written (with duplicate removal
// the number kept) and the work file holds exactly those records. Otherwise
// `msg` is 1055 (too many sort keys) or 1045 (a malformed sort text, a record length
// that leaves no room for a run, a file size that is not a multiple of the
// record length, any file or memory failure) and `count` is 0; the files'
// contents are then undefined and the caller deletes them. The sort's own
// scratch files live in the work file's folder and never outlast the call.
void SORT_File(const char* input, const char* work, const char* spec, std::uint64_t& count,
               std::uint16_t& msg, std::size_t budget = SORT_MEMORY_BUDGET);

}  // namespace sql
