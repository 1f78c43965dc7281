// glue.h: what the pieces of the ISAM glue share: the table cursor, the
// glue status, the driver value kinds and the functions each piece offers
// the others.
//
// The glue puts the record runtime behind the ISAM interface (sql/isam.h).
// Its pieces are
// - the cursor (glue_cursor.cpp): open and close a table by its SQL name,
//   the type map, the column walk, FlowFields calculated on demand;
// - navigation (glue_nav.cpp): key choice, searches, rewind and advance,
//   bookmarks;
// - values (glue_value.cpp): a field of the current record read in a driver
//   value kind, a field of the edit record written from one;
// - restrictions (glue_filter.cpp): comparisons pushed down as the
//   database's own filters;
// - writes (glue_write.cpp): insert, modify and delete, each its own
//   transaction, and the glue status;
// - definitions (glue_tabledef.cpp): CREATE TABLE and DROP TABLE;
// - the session (glue_session.cpp): runtime start and stop, database open,
//   login, the right to use the driver, companies;
// - the operations table (glue_ops.cpp): the ISAM operations over the
//   pieces, installed by GLUE_InstallOps.
//
// Glue functions return 1 for done and 0 for failed unless said otherwise
// (the searches and steps of a cursor say what they came to as a GlueFind);
// none raises: every runtime call runs in a try region, and a runtime
// error leaves its message in the glue text (sql::ISAM_LastRuntimeMessage,
// filled by the message hook).
//
// Names: `glue::ISAM_*` are the glue's functions, `sql::ISAM_*` the interface it serves.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rt/rt_base.h"
#include "sql/isam.h"

namespace rt {
struct Rec;
struct RecBuf;
struct KeyFile;
struct FieldDesc;
struct TD;
}  // namespace rt

namespace glue {

using rt::i16;
using rt::i32;
using rt::u16;
using rt::u32;
using rt::u8;

// ---- glue status --------------------------------------------------------------------------------

constexpr u32 ISAM_ST_NONE = 0;
constexpr u32 ISAM_ST_RECORD_EXISTS = 1000;    // reported as message 12
constexpr u32 ISAM_ST_RECORD_MISSING = 1001;   // 13
constexpr u32 ISAM_ST_TABLE_EXISTS = 1002;     // 14
constexpr u32 ISAM_ST_TABLE_MISSING = 1003;    // 15
constexpr u32 ISAM_ST_NO_TABLE_NUMBER = 1004;  // 16
constexpr u32 ISAM_ST_OS_VERSION = 1005;       // 17
constexpr u32 ISAM_ST_INIT_FAILED = 1006;      // 18

// The process's glue status; the glue text is sql::ISAM_LastRuntimeMessage.
extern u32 ISAM_GlueStatusValue;
// Sets the status and the glue text (null or "" empties the text).
void ISAM_SetGlueStatus(u32 status, const char* text = nullptr);
// When the glue text is empty: returns the status and resets it. Otherwise
// appends the glue text to `text` (a NUL-terminated text in a buffer of
// `size` bytes, cut to fit), empties the glue text, resets the status and
// returns it. (glue_write.cpp)
u32 ISAM_GlueStatus(char* text, std::size_t size);

// Composes the failure text of `session` from the glue (the prefix string
// 999, then the glue text when there is one and the total stays under 1024
// characters, else the string of the status: 1000 gives 12 ... 1006 gives
// 18, any other 4) and leaves it pending in the session
// (sql::ISAM_SetSessionError). Returns the message number of the status.
// (glue_session.cpp)
sql::IsamMsg ISAM_ComposeError(sql::IsamSession* session);

// ---- the runtime's life -------------------------------------------------------------------------

// Counts the runtime's starts and stops (a fatal reset included). A cursor
// remembers the value at its open; when it differs later, the cursor's
// table handle and buffers are gone with the runtime, and every operation
// on it fails (with message 4) without touching them. (glue_session.cpp)
extern u32 GLUE_RuntimeGeneration;
// 1 while the runtime started by the glue is running and not reset.
int GLUE_RuntimeAlive();
// 1 when the started runtime's connection to the server (or engine) is
// lost: an exchange failed, or the connection is gone. Every failure then is
// a network error. (glue_session.cpp)
int GLUE_ConnectionLost();

// ---- driver value kinds -------------------------------------------------------------------------

constexpr u32 ISAM_KIND_TEXT = 1;    // NUL-terminated ANSI text
constexpr u32 ISAM_KIND_DOUBLE = 2;  // f64
constexpr u32 ISAM_KIND_DATE = 3;    // three u32: day, month, year
constexpr u32 ISAM_KIND_TIME = 4;    // three u32: hour, minute, second
constexpr u32 ISAM_KIND_LONG = 5;    // i32
constexpr u32 ISAM_KIND_BINARY = 6;  // bytes with a separate length

// Counts the writes begun in the process (statements' write transactions
// and single record writes): records kept from before one are not served
// again (glue_write.cpp).
extern u32 GLUE_WritesBegun;

// The change stamp of a table's records, asked anew (1 and the stamp), or 0
// when the table's class can prove nothing with one. Equal stamps prove that
// no write was committed in between, so that records kept from a scan are
// still the records a read would find. The remote table class's
// NC_TableChangeStamp unless a test puts its own in place.
using GlueChangeStampFn = u32 (*)(const rt::Rec* rec, u32* stamp);
extern GlueChangeStampFn GLUE_ChangeStamp;

// ---- the table cursor ---------------------------------------------------------------------------

constexpr u32 ISAM_MAX_FLOWFIELDS = 128;
constexpr u32 ISAM_MAX_KEY_ORDER = 63;

// A field of the open table found once (glue_value.cpp): valid while the
// cursor holds the same handle and definition.
struct GlueFieldSeen {
  u32 field;
  const rt::Rec* rec;
  const rt::TD* td;
  const rt::FieldDesc* desc;
  u32 internal;
  u32 data_size;
};
constexpr u32 kFieldsSeen = 64;

// Copies of records the scan found, kept by their bookmarks while a sorted
// result is read back (glue_nav.cpp): a jump to a kept bookmark restores the
// record as the scan found it without a request. A copy is the record's
// stored fields zero-run packed, as records travel (padding and the unused
// end of each text take no room), behind its length; the copies, their index
// and a long key's key bytes all count against the budget.
struct GlueKeptRecords {
  u32 on = 0;
  u32 writes = 0;     // GLUE_WritesBegun when keeping began
  u32 proven = 0;     // the change stamp was known when keeping began and has not moved
  u32 stamp = 0;      // that stamp
  u32 unchecked = 0;  // jumps left before the stamp is asked again
  u32 checked = 0;    // jumps the last check allowed
  u32 numbered = 0;   // a long primary key: the copies are numbered 2, 4, 6, ...
  std::vector<const rt::FieldDesc*> key_fields;  // the primary key's fields
  u32 key_length = 0;                            // their data sizes together
  std::size_t budget = 0;                        // bytes the copies may take
  std::size_t used = 0;                       // bytes taken: the chunks and the vectors' capacity
  std::vector<std::unique_ptr<u8[]>> chunks;  // the copies, GLUE_KEPT_CHUNK bytes each
  u32 chunk_free = 0;                         // bytes left in the last chunk
  std::vector<u32> starts;                    // copy -> its offset in the chunks
  // Short key: {bookmark, copy}, put in bookmark order at the first jump.
  std::vector<std::pair<u32, u32>> marks;
  u32 marks_sorted = 1;
  u32 jumped = 0;          // a jump came: bookmarks taken after it go to their place
  u32 full = 0;            // a copy did not fit: no more are made
  std::vector<u8> key;     // long key: one key being looked up
  std::vector<u8> keys;    // long key: each copy's key bytes, key_length each
  std::vector<u32> slots;  // long key: open hashing over `keys`, copy + 1, 0 empty
};
constexpr u32 GLUE_KEPT_CHUNK = 1u << 16;

struct GlueCursor : sql::TableCursor {
  rt::Rec* rec = nullptr;  // the open table
  u32 table_number = 0;
  rt::RecBuf* current = nullptr;           // the record last found
  rt::RecBuf* edit = nullptr;              // the record being inserted or modified
  u32 edit_ready = 0;                      // the edit record holds the values to write
  u32 rewound = 1;                         // the next advance finds the first record
  std::vector<u32> flowfields;             // FlowFields among the columns, no duplicates
  std::vector<u32> calculated;             // FlowFields calculated for the current record
  std::vector<u32> key_order;              // wanted key fields, in order (at most 63)
  u32 calc_valid = 0;                      // `calculated` holds for the current record
  u32 insert_mode = 0;                     // a new record was started
  rt::KeyFile* key_store = nullptr;        // bookmarks of long primary keys, made on first need
  std::vector<u8> key_record;              // one key-store record
  u32 key_record_length = 0;               // key data length + 8
  u32 key_data_length = 0;                 // data size of the primary key's fields together
  u32 remembered_bookmark = 0;             // last long-key bookmark jumped to, 0 none
  u32 held_bookmark = 0;                   // bookmark taken under the statement's lock, 0 none
  u32 held_writes = 0;                     // GLUE_WritesBegun when it was taken
  std::vector<u8> held_bytes;              // the stored fields of `current` then (glue_nav.cpp)
  u32 filters_set = 0;                     // the glue's restriction filters are on the table
  u32 generation = 0;                      // GLUE_RuntimeGeneration at the open
  sql::IsamSession* session = nullptr;     // the session the table was opened in
  std::vector<GlueFieldSeen> fields_seen;  // fields the value reads found
  GlueKeptRecords kept;                    // records kept by bookmark, see GLUE_OpKeepRecords
  ~GlueCursor() override;                  // closes what is still open (ISAM_CloseCursor's work)
};

// 1 when the cursor's runtime objects are still valid (its generation is
// the runtime's and the runtime is alive).
int GLUE_CursorAlive(const GlueCursor* cursor);
// 1 when the running statement's write transaction is live and locked the
// cursor's table for writing: no other session writes any record of the
// database until it ends (glue_write.cpp).
int GLUE_StatementLocks(const GlueCursor* cursor);
// The cursor of an open table (mode 2), null for anything else.
// (glue_cursor.cpp)
GlueCursor* GLUE_CursorOf(sql::IsamTable* table);

// ---- small field helpers (isam_cache.cpp) -------------------------------------------------------

// An Integer (or Option) field of a record buffer: set and read as i32.
void GLUE_SetIntField(rt::Rec* rec, rt::RecBuf* buf, u32 field, i32 value);
i32 GLUE_IntField(rt::Rec* rec, rt::RecBuf* buf, u32 field);

// ---- glue_cursor.cpp ----------------------------------------------------------------------------

struct TypeMapRow {
  u16 type_code;  // runtime type code
  u32 internal;   // sql::ISAM_TYPE_*
  u32 storage;    // storage size, 0 = follows from the declared length
};
extern const TypeMapRow ISAM_TypeMap[10];

u32 ISAM_InternalTypeOf(u32 type_code);  // 0 when not in the map
u32 ISAM_TypeCodeOf(u32 internal);       // 0 when absent
u32 ISAM_FieldStorageSize(u32 internal, u32 declared_length);
// Field property: the BLOB kind of a BLOB field (0 user-defined, 1 bitmap,
// 2 memo).
constexpr u16 ISAM_PROP_BLOBKIND = 0x3C1D;
// A field's internal type: by the type map, a FlowFilter as
// sql::ISAM_TYPE_FILTER, a BLOB by its kind; 0 when the field has none (a
// BLOB of a kind the driver does not know included).
u32 ISAM_FieldInternalType(const rt::FieldDesc* field);

// Opens a cursor on the table whose translated name is exactly `name`: 1
// with *out, else 0 with glue status 1003.
int ISAM_OpenCursor(const char* name, sql::IsamSession* session, GlueCursor** out);
int ISAM_CloseCursor(GlueCursor* cursor);  // frees it; null accepted; always 1
u32 ISAM_CountCursorColumns(GlueCursor* cursor, u32 blob_flag);

// One admitted field as the column walk describes it.
struct ColumnInfo {
  std::string name;   // ANSI, translated
  u32 internal = 0;   // sql::ISAM_TYPE_*
  u32 data_size = 0;  // field data size (Code, Text: minus 1)
  u16 rank = 0;
  u32 in_key = 0;
  u32 key_position = 0;  // 1-based place in the primary key, 0 none
  u32 table_number = 0;
};
// Advances *field to the next admitted field after it (0 = from the first)
// and describes it: 1, or 0 with *field 0 at the end.
int ISAM_DescribeNextColumn(GlueCursor* cursor, u32* field, ColumnInfo* info, u32 blob_flag);
// FlowFields calculated on demand before a read (for_write 0) or a write (1)
// of `field`. Always 1.
int ISAM_CalcFlowFields(GlueCursor* cursor, u32 field, int for_write);
// Before the first field write on a record: the current record copied
// whole into the edit record, edit ready set (nothing when it is set).
int ISAM_PrepareEdit(GlueCursor* cursor);

// ---- glue_nav.cpp -------------------------------------------------------------------------------

// What a search or a step of a cursor came to. Failed is a runtime error
// (its text kept as the glue text), never the end of the table: a scan that
// took it for the end would lose the rows after it without a word.
enum class GlueFind : u8 {
  Found,     // a record was found (or stepped onto)
  NotFound,  // none: no such record, or the end of the table
  Failed,    // a runtime error ended the search
};

int ISAM_AddKeyOrderField(GlueCursor* cursor, u32 field, u32 descending);
int ISAM_ChooseKey(GlueCursor* cursor);
i32 ISAM_KeyCost(rt::Rec* rec, u32 key_index);
// Searches with the relation "-", "=" and "<" into `buf`.
GlueFind ISAM_FindFirst(GlueCursor* cursor, rt::RecBuf* buf);
GlueFind ISAM_FindEqual(GlueCursor* cursor, rt::RecBuf* buf);
GlueFind ISAM_FindBefore(GlueCursor* cursor, rt::RecBuf* buf);
int ISAM_CursorRewind(GlueCursor* cursor);
// The next record (the first after a rewind); NotFound at the end.
GlueFind ISAM_CursorNext(GlueCursor* cursor);
u32 ISAM_CursorBookmark(GlueCursor* cursor);  // 0 when none can be made
// The record of a bookmark; NotFound also for a bookmark this cursor never
// gave.
GlueFind ISAM_CursorGotoBookmark(GlueCursor* cursor, u32 bookmark);

// ---- glue_value.cpp -----------------------------------------------------------------------------

// The process's BLOB read cache, emptied by every navigation step.
void ISAM_BlobCacheClear();
// Forgets the cache entry when it belongs to `cursor` (called when a
// cursor closes).
void ISAM_BlobCacheForget(const GlueCursor* cursor);

int ISAM_GetFieldValue(GlueCursor* cursor, void* buffer, u32 kind, u32 field, i32 offset, i32 size,
                       i32* length, sql::OptionCache** cache);
// `value` is the caller's and is never changed: conversions (upper case,
// OEM) work on a copy.
int ISAM_SetFieldValue(GlueCursor* cursor, const void* value, u32 kind, u32 field, i32 length,
                       sql::OptionCache** cache);
int ISAM_DecimalToText(const void* decimal, char* out, std::size_t size);
int ISAM_TextToDecimal(const char* text, void* decimal);  // 12-byte Decimal
int ISAM_DoubleToText(double value, char* out, std::size_t size);
int ISAM_FormatDate(i32 year, i32 month, i32 day, char* out, std::size_t size, int closing);
int ISAM_FormatTime(i32 hour, i32 minute, i32 second, char* out, std::size_t size);

// ---- glue_filter.cpp ----------------------------------------------------------------------------

sql::IsamMsg ISAM_RestrictOne(sql::IsamTable* table, u16 column, u16 op, i16 value_type,
                              const void* value, i32 length);
int ISAM_ValueToFilterText(char* out, const void* value, i32 length, i16 value_type,
                           std::size_t max_length, u32 internal, int closing, int like);
int ISAM_AddFieldFilter(GlueCursor* cursor, u32 field, const char* text, int pattern, int report);
int ISAM_ResetFilters(GlueCursor* cursor);
// The decimal separator restriction texts use ("." unless set).
void GLUE_SetDecimalSeparator(const char* separator);

// ---- glue_write.cpp -----------------------------------------------------------------------------

int ISAM_CursorNewRecord(GlueCursor* cursor);
int ISAM_CursorWrite(GlueCursor* cursor);
int ISAM_CursorDelete(GlueCursor* cursor);

// ---- the operations table (glue_ops.cpp) --------------------------------------------------------

// The glue's ISAM operations; GLUE_InstallOps installs them (sql::ISAM_SetOps)
// and returns the table they replace.
const sql::IsamOps& GLUE_Ops();
const sql::IsamOps* GLUE_InstallOps();

}  // namespace glue
