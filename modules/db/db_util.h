// db_util.h: small helpers of the record runtime: streaming a DynArray into
// and out of one memory block, length-prefixed blocks in a FileStream,
// typed tag-list entries, message formatting into a scratch buffer, small
// comparisons, output cursors of the formatters, weak references, the
// progress hooks and the table-context values of evaluation parameters.
#pragma once

#include "db/td.h"
#include "rt/dynarray.h"
#include "rt/fstream.h"
#include "rt/rt_base.h"
#include "types/typ.h"

namespace rt {

struct Rec;

// ---- memory streams ----------------------------------------------------------------

// Read cursor over bytes of outside origin.
struct DbReadCursor {
  const u8* p;
  u32 left;
};
// Copies the next n bytes and advances; fewer than n left raises
// VA_CHECK_OFFSETS (a stream cut short).
void DB_ReadFromBlock(void* cursor, void* destination, u32 n);
// (A stored definition is read only by DB_TDFromStored of db/td_store.h,
// which checks it before it is used.)

// Growable block writer: the first write allocates n + 500 bytes; when fewer
// than n bytes are free the block grows to n + 2 x used; a write of 0 bytes
// (the end of a stream) shrinks it to the used size.
struct DbBlockWriter {
  void* block;
  u32 used;
};
u32 DB_BlockWriter(DbBlockWriter* state, const void* data, u32 n);
constexpr u32 DB_BLOCK_WRITER_FIRST = 500;
// The array's stream form in a new block of exactly its size.
void* DB_WriteToBlock(DynArray* da, u32 callerDataLength);

constexpr ErrorCode DB_ERR_BLOCK_LENGTH = 0x1130529;  // %7 the length read

// Length-prefixed blocks {u32 length or 0xFFFFFFFF for none, bytes}. A
// length that is larger than the rest of the file raises
// DB_ERR_BLOCK_LENGTH and allocates nothing.
void* DB_ReadBlockFromStream(FileStream* s);
void DB_WriteBlockToStream(FileStream* s, const void* block);
constexpr u32 DB_NULL_BLOCK = 0xFFFFFFFF;

// ---- values ----------------------------------------------------------------------

// Appends the TagList entry {type, size field, value} at *cursor (room bytes
// left, decreased); the length is the type's size of the value (0 for null).
// Less room than the whole entry (4 + the length rounded up to 4) raises
// TAG_ERR_BUFFER.
void DB_PutTypedEntry(TypeCode type, u8** cursor, i32* room, const void* value);
const u32* DB_ListEnd(const u32* list);
// A new block of the type's maximum size.
void* DB_NewValueOfType(TypeCode type);
// Formats the text id with the parameters into a 2000-byte scratch block and
// copies at most size - 1 characters; returns the length copied.
constexpr u32 DB_FORMAT_SCRATCH = 2000;
u32 DB_FormatText(char* buffer, u32 size, TextId id, const TypParam* params);

// ---- comparisons -----------------------------------------------------------------

u32 DB_TagEntriesEqual(const void* a, const void* b);
// Three-way, bytewise over each Code's length + 2 bytes.
i32 DB_CodeCompare(const u8* a, const u8* b);
i32 DB_CmpBytes(u8 a, u8 b);
i32 DB_CmpFlag(u32 a, u32 b, u32 mask);
u32 DB_TypesCompatible(TypeCode a, TypeCode b);

// ---- output cursors --------------------------------------------------------------

// The written text is always kept 0-terminated; room is signed.
u32 DB_OutText(char** cursor, const char* text);
void DB_OutChar(char** cursor, char c);
u32 DB_OutValue(char** cursor, TypeCode type, const void* value);
u32 DB_OutInteger(char** cursor, i32 value);
u32 DB_OutCharIfRoom(char** cursor, i32* room, char c);
void DB_OutCharRaise(char** cursor, i32* room, char c);
u32 DB_OutAdvance(char** cursor, i32* room, i32 n);
void DB_OutAdvanceRaise(char** cursor, i32* room, i32 n);
u32 DB_OutTextCut(char** cursor, i32* room, const char* text);
void DB_OutTextRaise(char** cursor, i32* room, const char* text);

void DB_ComplementBytes(void* buffer, u32 n);

// ---- weak references, questions to blocks ------------------------------------------

// A block that clears *cell when it is destroyed; *cell holds the block.
void* DB_WeakRefNew(void** cell);
// Sends msg to the root with an answer slot; the object that answered, or
// null.
void* DB_AskRoot(u32 msg);
constexpr u32 DB_MSG_ASK_HANDLER = 0x602A3;
u32 DB_AskHandler(void* block);

// ---- progress ----------------------------------------------------------------------

using DbProgressOpenFn = uptr (*)(TextId text, u32 style);
using DbProgressUpdateFn = u32 (*)(uptr handle, u32 code, uptr value);
extern DbProgressOpenFn DB_ProgressOpen;
extern DbProgressUpdateFn DB_ProgressUpdate;
extern u32 DB_ProgressPeriod;  // milliseconds between updates
constexpr u32 DB_PROGRESS_RECORDS = 0x1300CA;
constexpr u32 DB_PROGRESS_TABLE = 0x1300CB;
constexpr u32 DB_PROGRESS_KEY = 0x1300CC;
constexpr u32 DB_PROGRESS_CLOSE = 0x1300CE;
constexpr u32 DB_PROGRESS_SHOW_TABLE = 16;
constexpr u32 DB_PROGRESS_SHOW_KEY = 32;
u32 DB_ProgressStyle(TextId text);
// The progress text in the current language, or null for ids outside the
// table (and for 0x130552, 0x130555).
const char* DB_ProgressText(TextId text);

// ---- table contexts -------------------------------------------------------------------

// The value of 0x1338 and the parameters 0x1339/0x133A: {kind, pointer}.
// In-memory only (a pointer), never stored.
constexpr u32 DB_CONTEXT_REC = 1;
constexpr u32 DB_CONTEXT_TD = 2;
constexpr u32 DB_CONTEXT_TABLENO = 3;
struct DbTableContext {
  u32 kind;
  const void* ptr;
};
inline DbTableContext DB_TagRec(const Rec* rec) { return {DB_CONTEXT_REC, rec}; }
inline DbTableContext DB_TagTD(const TD* td) { return {DB_CONTEXT_TD, td}; }
inline DbTableContext DB_TagTableNo(const i32* tableNo) { return {DB_CONTEXT_TABLENO, tableNo}; }

}  // namespace rt
