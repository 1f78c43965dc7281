// db_util.cpp: memory streams, length-prefixed blocks, typed entries, small
// comparisons, output cursors, weak references and progress hooks.
#include "db/db_util.h"

#include <cstdio>
#include <cstring>

#include "db/db_err.h"
#include "rt/mem.h"
#include "rt/taglist.h"
#include "rt/varray.h"
#include "types/txt.h"
#include "types/typ_ref.h"
#include "types/typ_format.h"
#include "rt/byteorder.h"

namespace rt {

// ---- memory streams ----------------------------------------------------------------

void DB_ReadFromBlock(void* cursor, void* destination, u32 n) {
  DbReadCursor* c = static_cast<DbReadCursor*>(cursor);
  // The check comes before the copy, so a raise leaves both the destination and the cursor as they
  // were. Reading exactly what is left is allowed and brings left to 0.
  if (n > c->left) ERR_Raise(VA_CHECK_OFFSETS);
  std::memcpy(destination, c->p, n);
  c->p += n;
  c->left -= n;
}

// used counts the bytes written, while MEM_Size gives the capacity, so until the closing 0-byte
// write the block may be larger than its content.
u32 DB_BlockWriter(DbBlockWriter* state, const void* data, u32 n) {
  if (n == 0) {
    // A stream that never wrote a byte has no block to shrink, so the block stays null.
    if (state->block) MEM_Realloc(&state->block, state->used);
    return state->used;
  }
  if (!state->block) {
    state->block = MEM_Alloc(n + DB_BLOCK_WRITER_FIRST);
  } else if (MEM_Size(state->block) - state->used < n) {
    // Computed in 64 bits because doubling used could wrap a u32. With 520 bytes allocated and 500
    // used, a write of 100 finds only 20 free and grows the block to 100 + 1000 = 1100, which
    // holds at least used + n.
    const u64 grown = static_cast<u64>(n) + 2ull * state->used;
    if (grown > 0x7FFFFFFF) ERR_Raise(MEM_ERR_TOO_LARGE);
    MEM_Realloc(&state->block, static_cast<u32>(grown));
  }
  std::memcpy(static_cast<u8*>(state->block) + state->used, data, n);
  state->used += n;
  return state->used;
}

namespace {
void writeToBlock(void* context, const void* data, u32 length) {
  DB_BlockWriter(static_cast<DbBlockWriter*>(context), data, length);
}
}  // namespace

// DA_Write hands its pieces to writeToBlock, which collects them in w. The exact size depends on
// the 0-byte write that ends the stream. The caller owns the returned block, which is null when
// nothing was written.
void* DB_WriteToBlock(DynArray* da, u32 callerDataLength) {
  DbBlockWriter w{nullptr, 0};
  DA_Write(da, callerDataLength, writeToBlock, &w);
  return w.block;
}

void* DB_ReadBlockFromStream(FileStream* s) {
  u32 length = 0, count = 0;
  FS_Read(s, &length, 4, &count);
  if (count != 4) ERR_RaiseArgs(DB_ERR_BLOCK_LENGTH, {ArgInt(DB_ARG_NUMBER, count)});
  // The null mark has to be tested before the size check, which would otherwise reject it as an
  // oversized length.
  if (length == DB_NULL_BLOCK) return nullptr;
  u64 position = 0, size = 0;
  FS_Tell(s, &position);
  FS_Size(s, &size);
  // The position is taken after the prefix, so size - position is what can still follow. In a
  // 100-byte file with the prefix at 0, lengths up to 96 pass.
  if (length > size - position || length > 0x7FFFFFFF)
    ERR_RaiseArgs(DB_ERR_BLOCK_LENGTH, {ArgInt(DB_ARG_NUMBER, length)});
  void* block = MEM_Alloc(length);
  FS_Read(s, block, length, &count);
  if (count != length) {
    // The raise does not come back here, so the block must be freed first.
    MEM_Free(block);
    ERR_RaiseArgs(DB_ERR_BLOCK_LENGTH, {ArgInt(DB_ARG_NUMBER, length)});
  }
  return block;
}

void DB_WriteBlockToStream(FileStream* s, const void* block) {
  // Null is written as DB_NULL_BLOCK and an empty block as length 0, so the two stay distinct in
  // the file.
  const u32 length = block ? MEM_Size(block) : DB_NULL_BLOCK;
  FS_Write(s, &length, 4);
  if (block && length) FS_Write(s, block, length);
}

// ---- values ----------------------------------------------------------------------

void DB_PutTypedEntry(TypeCode type, u8** cursor, i32* room, const void* value) {
  // A null value and a type that reports a negative size both give an entry with no data.
  const i32 n = value ? TYP_ValueSize(type, value) : 0;
  const u32 length = n < 0 ? 0 : static_cast<u32>(n);
  const u32 stored = RT_Round4(length);
  if (stored > TAG_MAXDATA + 1) ERR_Raise(TAG_ERR_FULL);
  // The entry takes its pad bytes too, so the room must hold the rounded
  // length, not only the data.
  if (*room < 0 || static_cast<u64>(stored) + TAG_HEADER_SIZE > static_cast<u64>(*room))
    ERR_Raise(TAG_ERR_BUFFER);
  // stored is a multiple of 4, which leaves its two low bits free for the number of pad bytes. A
  // 5-byte value has stored 8 and pad 3, giving the size field 11, from which a reader gets 8 - 3
  // = 5.
  const u16 sizeField = static_cast<u16>(stored | (stored - length));
  u8* p = *cursor;
  std::memcpy(p, &type, 2);
  std::memcpy(p + 2, &sizeField, 2);
  if (length) std::memcpy(p + 4, value, length);
  // The padding is cleared so that no leftover buffer content becomes part of the entry.
  std::memset(p + 4 + length, 0, stored - length);
  *cursor = p + TAG_HEADER_SIZE + stored;
  *room -= static_cast<i32>(TAG_HEADER_SIZE + stored);
}

// Returns the address of the terminating 0, which is the list itself when it is empty. The list
// must have that terminator.
const u32* DB_ListEnd(const u32* list) {
  while (*list) list++;
  return list;
}

void* DB_NewValueOfType(TypeCode type) {
  const i32 n = TYP_MaxSize(type);
  // A type without a positive maximum size still gets a block, of 4 bytes.
  return MEM_Alloc(n > 0 ? static_cast<u32>(n) : 4);
}

u32 DB_FormatText(char* buffer, u32 size, TextId id, const TypParam* params) {
  // With size 0 there is no room even for the terminator, so the buffer is left untouched.
  if (!size) return 0;
  char* scratch = static_cast<char*>(MEM_Alloc(DB_FORMAT_SCRATCH));
  scratch[0] = 0;
  u32 n = TYP_Format(scratch, DB_FORMAT_SCRATCH, &id, TYP_TEXTID, nullptr, params) & 0xFFFF;
  // One byte is kept for the terminator: with size 10, a 25-character text is cut to 9, and 9 is
  // returned. A result of size - 1 can therefore mean a cut text.
  if (n > size - 1) n = size - 1;
  std::memcpy(buffer, scratch, n);
  buffer[n] = 0;
  MEM_Free(scratch);
  return n;
}

// ---- comparisons -----------------------------------------------------------------

u32 DB_TagEntriesEqual(const void* a, const void* b) {
  // Two null pointers count as equal; one null against an entry does not.
  if (a == b) return 1;
  if (!a || !b) return 0;
  const u32 na = TAG_HEADER_SIZE + TAG_DataLen(a), nb = TAG_HEADER_SIZE + TAG_DataLen(b);
  const u16 sa = static_cast<const u8*>(a)[2] | static_cast<const u8*>(a)[3] << 8;
  const u16 sb = static_cast<const u8*>(b)[2] | static_cast<const u8*>(b)[3] << 8;
  return na == nb && sa == sb && std::memcmp(a, b, na) == 0;
}

i32 DB_CodeCompare(const u8* a, const u8* b) {
  // After a text prefix the length is found by scanning to the terminator; otherwise the prefix
  // byte is itself the length.
  auto length = [](const u8* c) -> u32 {
    return c[0] == TYP_CODE_PREFIX_TEXT
               ? static_cast<u32>(std::strlen(reinterpret_cast<const char*>(c + 1)))
               : c[0];
  };
  // The two extra bytes are the prefix and the terminator.
  const u32 la = length(a) + 2, lb = length(b) + 2;
  // Byte 0 takes part in the comparison, so codes whose prefix is their length sort by length
  // first: "99" with prefix 2 comes before "100" with prefix 3.
  const int r = std::memcmp(a, b, la < lb ? la : lb);
  if (r) return r < 0 ? -1 : 1;
  return la == lb ? 0 : (la < lb ? -1 : 1);
}

i32 DB_CmpBytes(u8 a, u8 b) { return a > b ? 1 : (a < b ? -1 : 0); }

// Only whether some bit of the mask is set counts, and set sorts after unset. With mask 6, the
// values 2 and 4 compare as equal.
i32 DB_CmpFlag(u32 a, u32 b, u32 mask) {
  const bool ha = (a & mask) != 0, hb = (b & mask) != 0;
  if (ha && !hb) return 1;
  if (hb && !ha) return -1;
  return 0;
}

u32 DB_TypesCompatible(TypeCode a, TypeCode b) {
  if (a == b) return 1;
  return (a == TYP_TEXT && b == TYP_CODE) || (a == TYP_CODE && b == TYP_TEXT);
}

// ---- output cursors --------------------------------------------------------------

u32 DB_OutText(char** cursor, const char* text) {
  const u32 n = static_cast<u32>(std::strlen(text));
  // The terminator is copied too, but the cursor advances only by n, so the next output overwrites
  // it. There is no room check here; the caller must provide the space.
  std::memcpy(*cursor, text, n + 1);
  *cursor += n;
  return n;
}

void DB_OutChar(char** cursor, char c) {
  (*cursor)[0] = c;
  (*cursor)[1] = 0;
  *cursor += 1;
}

u32 DB_OutValue(char** cursor, TypeCode type, const void* value) {
  // The limit of 1000 is fixed and does not reflect the caller's buffer, so the caller must make
  // sure the formatted value fits.
  const u32 n = TYP_Format(*cursor, 1000, value, type, nullptr, nullptr) & 0xFFFF;
  *cursor += n;
  return n;
}

u32 DB_OutInteger(char** cursor, i32 value) { return DB_OutValue(cursor, TYP_INTEGER, &value); }

u32 DB_OutCharIfRoom(char** cursor, i32* room, char c) {
  // A character needs two bytes, itself and the terminator. The result 1 means full and nothing
  // written.
  if (*room < 2) return 1;
  DB_OutChar(cursor, c);
  *room -= 1;
  return 0;
}

void DB_OutCharRaise(char** cursor, i32* room, char c) {
  if (*room < 2) TYP_CheckOutputOverflow();
  DB_OutChar(cursor, c);
  *room -= 1;
}

// Accounts for n characters that are already at the cursor and writes nothing itself. The result 1
// means that no further character fits.
u32 DB_OutAdvance(char** cursor, i32* room, i32 n) {
  *cursor += n;
  *room -= n;
  return *room < 2;
}

void DB_OutAdvanceRaise(char** cursor, i32* room, i32 n) {
  *cursor += n;
  *room -= n;
  // Room 1 is still valid here, since it holds the terminator. From room 5, advancing by 4 passes,
  // while DB_OutAdvance would already report full.
  if (*room < 1) TYP_CheckOutputOverflow();
}

u32 DB_OutTextCut(char** cursor, i32* room, const char* text) {
  // This also keeps a zero or negative room out of the unsigned arithmetic below, where it would
  // become a huge limit.
  if (*room < 2) return 1;
  u32 n = static_cast<u32>(std::strlen(text));
  if (n > static_cast<u32>(*room - 1)) n = static_cast<u32>(*room - 1);
  std::memcpy(*cursor, text, n);
  (*cursor)[n] = 0;
  *cursor += n;
  *room -= static_cast<i32>(n);
  // Full does not always mean cut: with room 6, a text of 5 characters fits whole and still
  // returns 1.
  return *room < 2;
}

void DB_OutTextRaise(char** cursor, i32* room, const char* text) {
  const i32 n = static_cast<i32>(std::strlen(text));
  // The text goes out whole or not at all, and it needs its length plus one byte for the
  // terminator.
  if (*room - n < 1) TYP_CheckOutputOverflow();
  *room -= n;
  std::memcpy(*cursor, text, static_cast<size_t>(n) + 1);
  *cursor += n;
}

void DB_ComplementBytes(void* buffer, u32 n) {
  u8* p = static_cast<u8*>(buffer);
  // Applying this twice restores the original bytes.
  for (u32 i = 0; i < n; i++) p[i] = static_cast<u8>(~p[i]);
}

// ---- weak references, questions to blocks ------------------------------------------

namespace {
uptr weakRefHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_DESTROY) {
    void** cell;
    // The block's content is the address of the cell, not the cell's value.
    std::memcpy(&cell, block, sizeof cell);
    if (cell) *cell = nullptr;
  }
  // The default handling still runs after the cell is cleared, for this message and for the
  // others.
  return MEM_DefaultHandler(block, msg, flags, arg);
}
}  // namespace

// The handler writes through cell when the block is destroyed, so the cell must stay valid for as
// long as the block exists.
void* DB_WeakRefNew(void** cell) {
  void* block = MEM_AllocZero(sizeof(void*));
  std::memcpy(block, &cell, sizeof cell);
  MEM_SetHandler(block, weakRefHandler);
  MEM_AttachGlobal(block);
  *cell = block;
  return block;
}

void* DB_AskRoot(u32 msg) {
  // The slot lives on this stack frame, so a handler may fill it only during the send and must not
  // keep its address. It stays 0 when nobody answers.
  uptr answer = 0;
  MEM_Send(MEM_Root, msg, MEM_SEND_TREE, reinterpret_cast<uptr>(&answer));
  return reinterpret_cast<void*>(answer);
}

u32 DB_AskHandler(void* block) {
  if (!block || !MEM_Header(block)->handler) return 0;
  const uptr answer = MEM_Send(block, DB_MSG_ASK_HANDLER, MEM_SEND_SELF, 16);
  // The answer is read as signed: a positive one gives 0, while zero or a negative one gives 1.
  return static_cast<i64>(answer) > 0 ? 0 : 1;
}

// ---- progress ----------------------------------------------------------------------

namespace {
// These defaults let callers use both hooks without a null test. Nothing is displayed, and the
// handle is nonzero because 0 stands for no indicator.
uptr defaultOpen(TextId, u32) { return 1; }
u32 defaultUpdate(uptr, u32, uptr) { return 1; }

struct StyleRow {
  TextId id;
  u32 style;
};
// The search is linear and the first match wins, so row order is free but ids must be unique. No
// row may use style 0, which DB_ProgressStyle returns for an unknown id.
constexpr StyleRow kStyles[] = {
    {0x1300D2, 183}, {0x1300D6, 183}, {0x1300D7, 183}, {0x1300D4, 135}, {0x1300E5, 135},
    {0x1300D5, 7},   {0x1300E1, 7},   {0x1300E2, 7},   {0x1300D8, 151}, {0x1300DF, 151},
    {0x1300E0, 151}, {0x1300E4, 151}, {0x1300E8, 151}, {0x1300E9, 151}, {0x1300EA, 151},
    {0x1300D9, 218}, {0x1300DA, 186}, {0x1300DB, 186}, {0x1300DC, 186}, {0x1300DD, 186},
    {0x1300E3, 263}, {0x1300E6, 139}, {0x1300E7, 154}, {0x130552, 514}, {0x130555, 514},
};
}  // namespace

DbProgressOpenFn DB_ProgressOpen = defaultOpen;
DbProgressUpdateFn DB_ProgressUpdate = defaultUpdate;
u32 DB_ProgressPeriod = 1000;

u32 DB_ProgressStyle(TextId text) {
  for (const StyleRow& r : kStyles)
    if (r.id == text) return r.style;
  return 0;
}

const char* DB_ProgressText(TextId text) {
  // The two ids named here have a style but no progress text, so the style lookup alone would not
  // exclude them.
  if (text == 0x130552 || text == 0x130555 || !DB_ProgressStyle(text)) return nullptr;
  // A progress text that the text files lack shows no text.
  TXT_ExpectCodes({TXT_ERR_NOT_FOUND});
  return static_cast<const char*>(TXT_GetValue(text, TYP_TEXT, ML_CurrentLanguage()));
}

}  // namespace rt
