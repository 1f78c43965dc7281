// keyfile.h: the keyed file, a paged B-tree of variable-length records with a
// page cache.
//
// Records (at most 8174 bytes) are kept in unsigned bytewise order of their
// bytes; the caller names on each call how many leading bytes form the key.
// A KeyFile is either a persistent file (error-text indexes, compiled message
// texts, the per-user setup file) or a deferred scratch store that has no file
// until a dirty page must leave the cache, and then spills to a temporary file
// that is deleted with it.
//
// File format (stored; every word u32 little-endian). Page size P = 256 << i,
// i = 0..6, the smallest page with a maximum record length <= (P - 36) / 2.
// Page n lies at offset n * P. Page 0 is the header (KfHeader, 52 bytes, the
// rest of the page zero); every other page is a tree page or a free-list page.
// - Tree page: a VArray of total size P with 8-byte slots {offset word, child
//   page}. The last entry is the dummy (length 0, never compared). Leaves hold
//   whole records (children 0). In an inner page entry j is a separator: its
//   child holds the keys below it and not below the previous separator; the
//   dummy's child holds the keys not below the last one. Separators are the
//   shortest prefix of the right page's first record that is above the left
//   page's last record.
// - Free-list page: P / 4 words: word 0 the next free-list page, then page
//   numbers; the first page holds header word `freeCount` of them, every
//   further page of the chain is full.
// Leaves and inner pages are told apart by their depth only; the format has no
// other marker. Every page read is checked (VArray structure, slot size,
// dummy, entry lengths, child page numbers) and the header is range-checked at
// open, so a damaged file is refused with KF_ERR_BADFILE.
//
// Key order: a key of length k against an entry compares min(k, entry length)
// bytes unsigned; equal bytes with a shorter entry sort below the key; an entry
// whose first k bytes equal the key matches it.
//
// Relation strings ("=", "<", ">", "-", "+", tried in turn) as in the sorted
// tree; any other character raises KF_ERR_RELATION. '-' and '+' use the
// handle's minimum key length in place of the key length.
//
// Errors: the handle's error hook is called first; codes the module catch list
// holds are returned (only by KF_Find, KF_Insert and KF_Delete), all others
// raised with argument 10 the handle (type TYP_KEYFILE: the value is the
// KeyFile pointer itself, held in the argument), 5 the relation string
// (KF_Find), 2 the file name (KF_ERR_BADFILE). After a failed search the buffer
// holds the key again.
//
// A change that raises halfway (an I/O error, a damaged page, a cache with no
// free slot) leaves the handle broken: every further operation raises
// KF_ERR_BROKEN and the close writes nothing, so a file is never marked clean
// over a half-made change.
//
// Not reentrant: the working state of an operation is module-wide; one
// operation at a time in the whole process, and the error hook must not use a
// KeyFile.
#pragma once

#include <initializer_list>

#include "rt/err.h"
#include "rt/fstream.h"
#include "rt/rt_base.h"

namespace rt {

constexpr u32 KF_VERSION = 4000;
constexpr u32 KF_MAX_RECORD = 8174;       // the largest maximum record length
constexpr u32 KF_MIN_SLOTS = 3;           // the smallest cache
constexpr u32 KF_MAXUSE = 16;             // cap of a slot's usage count
constexpr u32 KF_MAX_LEVELS = 64;         // deepest tree accepted
constexpr u32 KF_FLAG_DEFERRED = 1;       // KF_Create: scratch store, spill file only when needed
constexpr u32 KF_HEADER_SIZE = 52;        // bytes of page 0 that are read back
constexpr TypeCode TYP_KEYFILE = 0x1800;  // a handle as a message argument

// Page fit per page-size index: (P - 36) / 2.
constexpr u32 KF_PAGE_FIT[7] = {110, 238, 494, 1006, 2030, 4078, 8174};

constexpr ErrorCode KF_ERR_BADFILE = 0x1180003;    // no keyed file, damaged, or not closed cleanly
constexpr ErrorCode KF_ERR_KEYSHORT = 0x1180004;   // key below the minimum key length
constexpr ErrorCode KF_ERR_NOTFOUND = 0x5180005;   // no such record / none in the directions tried
constexpr ErrorCode KF_ERR_RELATION = 0x1180006;   // not a relation character
constexpr ErrorCode KF_ERR_KEYLONG = 0x1180008;    // key or record longer than allowed
constexpr ErrorCode KF_ERR_DUPLICATE = 0x5180009;  // a record with that key exists
constexpr ErrorCode KF_ERR_BUFFER = 0x118000A;     // record longer than the caller's buffer
// Added on this platform:
constexpr ErrorCode KF_ERR_CACHEFULL = 0x318000B;  // every cache slot is pinned
constexpr ErrorCode KF_ERR_BROKEN = 0x118000C;     // an earlier change failed halfway
constexpr ErrorCode KF_ERR_DEPTH = 0x318000D;      // the tree would grow past KF_MAX_LEVELS

// Page 0, as stored.
struct KfHeader {
  u32 reserved0;
  u32 root;       // root page, 0 when the file holds no record
  u32 levels;     // 0 empty, 1 the root is a leaf
  u32 version;    // KF_VERSION
  u32 freeList;   // first free-list page, 0 none
  u32 freeCount;  // page numbers held in the first free-list page
  u32 pageCount;  // pages in use or free, page 0 included
  u32 recordCount;
  u32 totalLength;  // bytes of all records
  u32 pageIndex;    // i: P = 256 << i
  u32 maxRecord;    // fixed at creation
  u32 reserved44;
  u32 clean;  // 1 closed after every page was written, 0 while changing
};
static_assert(sizeof(KfHeader) == KF_HEADER_SIZE);
static_assert(offsetof(KfHeader, root) == 4 && offsetof(KfHeader, levels) == 8);
static_assert(offsetof(KfHeader, version) == 12 && offsetof(KfHeader, freeList) == 16);
static_assert(offsetof(KfHeader, freeCount) == 20 && offsetof(KfHeader, pageCount) == 24);
static_assert(offsetof(KfHeader, recordCount) == 28 && offsetof(KfHeader, totalLength) == 32);
static_assert(offsetof(KfHeader, pageIndex) == 36 && offsetof(KfHeader, maxRecord) == 40);
static_assert(offsetof(KfHeader, clean) == 48);

// Slot state bits.
constexpr u16 KF_STATE_USE = 0x00FF;
constexpr u16 KF_STATE_DIRTY = 0x0100;
constexpr u16 KF_STATE_PINNED = 0x0200;
constexpr u16 KF_STATE_HELD = 0x0400;  // test hook: never a victim

// One cache slot; the slots double as the hash buckets (page mod N).
struct KfSlot {
  u32 bucket;  // 1 + first slot of bucket i, 0 none
  u32 next;    // 1 + next slot in this slot's chain, 0 none
  u32 page;    // 0: empty
  u16 state;
  u8 pins;
  u8 reserved;
};
static_assert(sizeof(KfSlot) == 16);

// The error hook: (code, the caller's key buffer, argument). It must not use a
// KeyFile; it may raise.
using KfErrorHook = void (*)(ErrorCode code, void* keyBuffer, uptr arg);

// The handle: a block owned as usual; its cache and its stream are children.
struct KeyFile {
  KfHeader hdr;        // the working copy of page 0
  FileStream* stream;  // null until a file exists
  u32 fileFlag;        // 1: a real file, written back at close
  u32 deferred;        // created with KF_FLAG_DEFERRED
  u32 ready;           // fully made (the destroy handler may write back)
  u32 broken;          // a change is under way, or one failed halfway
  u32 retired;         // KF_SaveAs has copied it away: only the close is left
  u32 pageShift;       // 8 + i
  u32 pageSize;        // P
  u32 underfull;       // (P - 20) / 2
  u32 slotCount;       // N
  u32 hand;            // the clock hand
  u32 pinTotal;        // pins held now (a raised operation may leave some)
  i32 minKeyLength;    // 0 at creation; '-' and '+' use it
  KfSlot* slots;
  u8* pages;       // N page buffers of P bytes
  u8* headerPage;  // P bytes: the header and zeros
  u8* sepBuffer;   // a separator being moved up or down
  KfErrorHook hook;
  uptr hookArg;
  u32 fieldCount;
  u32 fieldStride;
  const void* fields;
  char tempBase[OSL_NAME_MAX];  // deferred store: the name the spill file goes beside
};

// Creation and opening. The cache gets max(3, budget >> page shift) slots.
// A maximum record length above 8174 raises KF_ERR_KEYLONG.
void KF_Create(KeyFile** out, const char* name, u32 cacheBudget, u32 maxRecord, u32 flags);
// Opens an existing file with the mode word (0x12 read-write exclusive, 0x20
// read shared, ...); a file that is no keyed file, is damaged or was not
// closed cleanly raises KF_ERR_BADFILE with argument 2 the name.
void KF_Open(KeyFile** out, const char* name, u32 cacheBudget, u32 mode);
// Frees the handle; a real file is written back (dirty pages in ascending
// order, then the header with the clean mark, then a flush), unless an error
// is being unwound: then nothing is written and a created file is deleted.
void KF_Close(KeyFile* kf);
void KF_SetErrorHook(KeyFile* kf, KfErrorHook hook, uptr arg);
// The field table stays the caller's; count 0 stores records as given.
void KF_SetFieldTypes(KeyFile* kf, u32 count, const void* fields, u32 stride);
// The catch list of the next keyed-file operation (catchable codes only).
void KF_Catch(std::initializer_list<ErrorCode> codes);

// The relation character that succeeded, the record in the buffer and its
// length in *length (may be null); 0 for a caught KF_ERR_NOTFOUND.
int KF_Find(KeyFile* kf, void* buffer, u32 size, u32* length, u32 keyLength, const char* relation);
// Moves n records (negative: backwards) from the key's position and copies the
// record reached; returns the signed number moved, 0 (key left in the buffer)
// when none could be moved.
i32 KF_Next(KeyFile* kf, void* buffer, u32 size, u32* length, u32 keyLength, i32 n);
// 0, or a caught KF_ERR_DUPLICATE. The record is converted in place and back.
ErrorCode KF_Insert(KeyFile* kf, void* record, u32 length, u32 keyLength);
// 0, or a caught KF_ERR_NOTFOUND.
ErrorCode KF_Delete(KeyFile* kf, void* key, u32 keyLength);
// Replaces the record matching the key, or inserts it. Every check comes before
// the old record is deleted, so a record that cannot be inserted leaves the
// old one in place.
void KF_Replace(KeyFile* kf, void* record, u32 length, u32 keyLength);
// Deletes every record from the first on ('-': with a minimum key length,
// every record sharing the key's first bytes).
void KF_Clear(KeyFile* kf, void* key, u32 keyLength);
// Writes every record in order into a new file of that name (cache budget
// 32000, same maximum record length and field types) and closes it. The source
// is retired: its file is not written again, and every later operation but the
// close raises KF_ERR_BROKEN.
void KF_SaveAs(KeyFile* kf, const char* name, u32 keyLength);

// What the messages of a handle's errors show of the failing operation (the
// handle's type class lives in the value types, types/kf_type.h). The key is
// copied when the error is raised, since composing the message may use a
// keyed file itself (the error-text index) and so take over the working
// state.
constexpr u32 KF_ERROR_KEY_MAX = 260;  // bytes of the key kept, a Text's length
struct KfErrorKey {
  i32 keyLength;  // the operation's key length
  u32 hasText;    // 0: no key to show (none given, or longer than the file allows)
  char text[KF_ERROR_KEY_MAX + 1];  // the key's first bytes, 0-terminated
};
// The key of the last error raised for the handle; null when none was, or
// the last error raised was another handle's.
const KfErrorKey* KF_ErrorKey(const KeyFile* kf);
// The name of the handle's file; null while it has none.
const char* KF_FileName(const KeyFile* kf);

// Test hook: holds (or releases) every cache slot, as if all were pinned.
void KF_TestHoldCache(KeyFile* kf, bool hold);

}  // namespace rt
