// obj_load.h: loading objects from their Object rows, and the checks of the
// current user's rights on objects.
//
// An object other than an open table (a table description, another object's
// definition) is loaded from its row of the Object table: the row's
// definition BLOB is read and, when the caller gives a converter, turned into
// the object (a compiled TD, say). DB_ObjGet puts what was loaded into the
// object cache and checks the read right before it hands the entry out. The
// Object table's own description is built here in code, so that it is there
// before any table can be read.
//
// Rights are masks of five direct bits (read 1, insert 2, modify 4, delete 8,
// execute 16) and their indirect bits five places higher; a held right
// carries both bits, so a check asks for both (DB_RIGHTS_* of rechandle.h).
// The user's role rights come from the server access (DB_EffectivePermissions
// of db_services.h). The running code (the innermost owner frame's owner, or
// its nearest ancestor answering DB_MSG_GET_PROPS) may grant a right through
// its indirect-permission list: an entry {i32 type, i32 id, u32 mask} gives,
// for that object, the direct rights whose indirect bits both the entry and
// the user hold (DB_ObjIndirectRights, rechandle.h).
//
// Stored definitions come from the database: every count and length in them
// is checked before use, and a damaged one is refused with an error.
#pragma once

#include <span>

#include "db/objcache.h"
#include "db/td.h"
#include "rt/dynarray.h"
#include "rt/rt_base.h"

namespace rt {

// ---- codes, flags, texts -------------------------------------------------------------

// %1 the object: it exists but has no definition (or an empty one).
constexpr ErrorCode DB_ERR_NO_DEFINITION = 0x5130479;
// %1 the system object: the user may not run it.
constexpr ErrorCode DB_ERR_NO_SYSTEM_RIGHT = 0x1130517;
// %1 the object: its stored definition is damaged and cannot be read.
constexpr ErrorCode DB_ERR_DEFINITION_DAMAGED = 0x1130578;

// The caption text of the Object table's description.
constexpr TextId DB_TEXT_OBJECT_TABLE = 0x76D0000;

// Flags of DB_ObjGet and DB_ObjGetChecked.
constexpr u32 DB_OBJ_NO_READ_CHECK = 0x20;
constexpr u32 DB_OBJ_PRIVATE_COPY = 0x200;

// The system object whose execute right lets a user run the driver at all.
constexpr i32 DB_SYSOBJ_LOGIN = 9130;

// Field numbers of the Object table (the ObjRec of td.h).
constexpr u32 DB_OBJFIELD_TYPE = 1;
constexpr u32 DB_OBJFIELD_COMPANY = 2;
constexpr u32 DB_OBJFIELD_ID = 3;
constexpr u32 DB_OBJFIELD_NAME = 4;
constexpr u32 DB_OBJFIELD_DEFINITION = 7;
constexpr u32 DB_OBJFIELD_DEFINITION_SIZE = 8;

// ---- loading --------------------------------------------------------------------------

// Makes the object from its stored definition `block` (a runtime block of
// the BLOB's bytes). Returns the object, a runtime block of its own, or null
// for none; it may fill in the key. The block is freed by the caller
// afterwards (unless the converter hands back the block itself).
using DbObjConverter = void* (*)(ObjRec* key, void* block);

// The Object table's description, built in code: table 2000000001, caption
// DB_TEXT_OBJECT_TABLE, data not kept per company, the twelve fields of
// ObjRec, keys (type, company, id) and (type, name). A new compiled TD owned
// by the innermost frame's owner.
TD* DB_ObjTableTD();

// Loads the object `key` names (type, company, id). For the Object table's
// own description (type 1, id 2000000001) the built one. Otherwise the row
// is read from the Object table (opened with every right); when found it is
// copied into *key and its definition BLOB read; with a converter and data
// the result is the converter's object (an empty block when it gives none).
// *out receives the object: the BLOB's block without a converter, null when
// the row has no definition data. Returns 0, or DB_ERR_NOT_FOUND (nothing
// raised) when the row does not exist.
ErrorCode DB_ObjLoad(void** out, ObjRec* key, DbObjConverter converter);

// The cached object {type, blank company, id}, loaded through DB_ObjLoad with
// `loader` when the cache does not hold it. Unless DB_OBJ_NO_READ_CHECK the
// read right is checked as DB_ObjCheckAccess does. An entry without data, or
// with an empty data block, gives DB_ERR_NO_DEFINITION. With
// DB_OBJ_PRIVATE_COPY *out is a private copy of the entry (owned by the
// innermost frame's owner), else the cached entry; either way one reference
// is taken, which the caller gives back with DB_ObjRelease whenever *out is
// not null. Errors the caller's catch list (DB_Catch) holds are returned
// (DB_ERR_NO_DEFINITION with *out set), every other one is raised with the
// object key (not found and exists in their object forms).
//
// One load at most: when the loaded object went into the cache under another
// key than the one looked up (a converter that changed the key), the entry
// the put made is used instead of looking again.
ErrorCode DB_ObjGet(i32 type, i32 id, u32 flags, ObjCacheEntry** out, DbObjConverter loader);

// Loads a definition without the cache (DB_ObjLoad, no converter) and,
// unless DB_OBJ_NO_READ_CHECK, checks the read right on the key with the
// running code's indirect rights. An empty or missing definition gives
// DB_ERR_NO_DEFINITION. *out receives the definition block on success. Errors
// are returned when the caller's catch list holds them, else raised with the
// object key; nothing is left in *out then.
ErrorCode DB_ObjGetChecked(ObjRec* key, u32 flags, void** out);

// ---- object definitions --------------------------------------------------------------

// The in-memory definition of an object: the container of its stored
// stream form and the room for the stream's caller data. It keeps the
// 520-byte size of the 32-bit layout (a 24-byte descriptor there), so a
// stream may carry at most 496 bytes of caller data.
constexpr u32 DB_OBJDEF_SIZE = 520;
constexpr u32 DB_OBJDEF_CALLER_DATA = DB_OBJDEF_SIZE - 24;
// Nested arrays a stored object definition may hold (this bounds the
// reader's recursion).
constexpr u32 DB_OBJDEF_MAX_NESTED = 1000;
struct ObjDefinition {
  DynArray container;
  u8 callerData[DB_OBJDEF_CALLER_DATA];
};

// A new definition (owned by the innermost frame's owner) read from the bytes
// of a stored definition block. A malformed stream raises the stream
// reader's check codes (VA_CHECK_*) or DB_ERR_DEFINITION_DAMAGED (with %1 the
// key, when given) and leaves nothing allocated.
ObjDefinition* DB_ObjNewDefinition(const void* stored, const ObjRec* key = nullptr);
// The definition's first property list (the data of its container's first
// element) and its length; null when it has none. The list has been checked
// to hold together.
const u8* DB_ObjDefinitionProps(const ObjDefinition* def, u32* length);
// The definition's DB_PROP_INDIRECTPERMISSIONS entries, whole 12-byte
// entries only; empty when it has none.
std::span<const u8> DB_ObjDefinitionGrants(const ObjDefinition* def);

// ---- access checks ---------------------------------------------------------------------

// The current user's rights on the object of the row: DB_EffectivePermissions
// (type, id, company, flag, 1, 1).
u32 DB_ObjectPermissions(const ObjRec* row, u32 flag);

// Raises the missing right's code (the table codes for object type 0, the
// object codes for any other) with %1 the object key unless the user holds
// every right of `required` on the cached object: the rights cached on the
// entry (computed once), for an object without a company the rights in the
// current company, then the cached rights with what the running code grants.
void DB_ObjCheckAccess(ObjCacheEntry* entry, u32 required);
// The same for the object of a row, from DB_ObjectPermissions (flag `flags`)
// and the running code's grants; nothing is cached.
void DB_ObjCheckRecAccess(const ObjRec* row, u32 required, u32 flags);
// The same for the object {type, company (blank when null), id}.
void DB_ObjCheckAccessCompany(i32 type, i32 id, const char* company, u32 required, u32 flags);

// 1 when the user may run the system object (type 10) `id` in the current
// company (both execute bits); else 0, or with `raise` DB_ERR_NO_SYSTEM_RIGHT
// with %1 the object key {10, id, the id formatted as a system object}.
u32 DB_ObjCheckSystem(i32 id, u32 raise);

// Raises unless the user holds every right that the indirect-permission list
// `granted` gives beyond the list `before` (entries {i32 type, i32 id, u32
// mask}, ended by an id of 0 or the end of the bytes): for each entry, the
// bits G it has and the same object's entry in `before` lacks, with their
// direct rights G >> 5, on that object with the running code's grants.
void DB_ObjCheckGrantIndirect(std::span<const u8> granted, std::span<const u8> before, u32 flags);
// Raises unless the user holds every right that the row's stored definition
// grants indirectly (each entry's mask with its direct rights). A row
// without definition data passes.
void DB_ObjCheckDefinitionGrants(const ObjRec* row, u32 flags);

}  // namespace rt
