// txt_int.h: the message-text module's shared state, between the lookup
// (txt.cpp) and the compile (txt_compile.cpp). Not for other modules.
#pragma once

#include "rt/keyfile.h"
#include "types/lng.h"
#include "types/txt.h"

namespace rt {

// One entry of a slot's typed-value cache. The table has TXT_CACHE_BUCKETS
// entries (plus two spare ones, never used): entry i's `head` starts the chain
// of bucket i, while its other fields make it a member of whichever chain
// took it when it was free (value null).
struct TxtCacheEntry {
  TxtCacheEntry* head;
  TxtCacheEntry* next;
  u8* value;  // a TagList entry {u16 type, u16 size field, data} in the pool
  TextId id;
  TypeCode type;
};

// A block of the value pool; its bytes follow the header, filled from the
// front. The slot's newest block comes first.
struct TxtPool {
  TxtPool* next;
  u32 used;
  u32 capacity;
};
static_assert(sizeof(TxtPool) % 8 == 0);

struct TxtSlot {
  KeyFile* kf;           // the open compiled file, possibly shared with other slots
  TxtCacheEntry* cache;  // null until the first typed lookup
  TxtPool* pool;
  u32 loaded;                   // 0: marked for reload
  char folder[8];               // language folder of the compiled file, "" the base folder
  char compiled[OSL_NAME_MAX];  // the compiled file the last sync decided on
};

extern TxtSlot TXT_Slots[LNG_SLOT_COUNT];
extern void* TXT_ModuleBlock;  // the text module object, null when the module is not started
extern u8* TXT_Overrides;      // the override table (TagList), null without a ".cfg" file
extern u32 TXT_KeyFileBusy;    // non-zero while this module works in a keyed file

// Marks this module's work in a keyed file for its scope, also when an error
// unwinds through it: a lookup that comes meanwhile (a message composed for
// the error names a type) does not enter the keyed files, which are not
// reentrant.
// Raises LNG_ERR_NO_SLOT_FOR for a slot number outside the table.
void TXT_CheckSlot(i32 slot);

struct TxtKeyFileScope {
  TxtKeyFileScope() { TXT_KeyFileBusy++; }
  ~TxtKeyFileScope() { TXT_KeyFileBusy--; }
  TxtKeyFileScope(const TxtKeyFileScope&) = delete;
  TxtKeyFileScope& operator=(const TxtKeyFileScope&) = delete;
};

constexpr u32 TXT_OVERRIDE_SIZE = 8000;
constexpr u32 TXT_COMPILE_BUDGET = 163840;
constexpr u32 TXT_OPEN_BUDGET = 12500;
constexpr u32 TXT_RECORD_MAX = 2000;
constexpr u32 TXT_RECORD_HEAD = 8;  // TextId and declared maximum
constexpr u32 TXT_CHECK_MAX = 32;

// The key field of a compiled file: one sortable Integer at offset 0.
extern const u16 TXT_KeyFields[4];

// Allocates a zeroed block owned by the text module object.
void* TXT_AllocModule(u32 size);
// Closes the slot's compiled file unless another slot shares it, frees its
// cache and pool.
void TXT_DropIndex(i32 slot);
// The check text of a compiled file, computed over all records but the check
// entry: "count:hash" (at most TXT_CHECK_MAX - 1 characters).
void TXT_ComputeCheck(KeyFile* kf, char* out, u32 outSize);
// Removes the private compiled files of this runtime start.
void TXT_RemovePrivateFiles();
// Raises a line error of the reader.
[[noreturn]] void TXT_RaiseLine(ErrorCode code, const TxtLineReader* reader);

}  // namespace rt
