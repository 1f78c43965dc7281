// objcache.cpp: the object cache (see objcache.h) and the operations on
// Object rows that need no table handle.
//
// Entries are freed from many places (ageing, drops, purges, transaction
// ends, releases) and freeing one can free others: its data may hold
// references of other entries, and its marks are moved onto a new marker.
// So every walk over the tree goes by key copies (the next entry is looked up
// after the key just visited), and an entry whose destroy is running carries
// MEM_FLAG_DYING, which every path that would free it again respects.
#include "db/objcache.h"

#include <algorithm>
#include <cstring>

#include "db/db_err.h"
#include "rt/cpp_bridge.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/osl.h"
#include "types/typ.h"

namespace rt {

ObjCacheState DB_ObjCache = {
    {nullptr, 0, offsetof(ObjCacheEntry, SortByDirRec), DB_ObjKeyCompare, DB_ObjKeyCompare},
    DB_OBJCACHE_LIMIT_KB,
    0,
    0,
    0,
    nullptr,
    {},
    0};

namespace {

// Ids of the objects that must not stay referenced across a login.
constexpr i32 kFirstLasting = 2000000007;
constexpr i32 kSessionTableA = 2000000053;
constexpr i32 kSessionTableB = 2000000054;
constexpr int kPurgePasses = 5;

u32 g_ageing = 0;  // a put is ageing: puts made meanwhile do not age again
u32 g_ending = 0;  // the owner block is being destroyed with the runtime
DbDatabaseIdFn g_databaseId = nullptr;

bool IsDying(const ObjCacheEntry* e) { return MEM_Header(e)->flags & MEM_FLAG_DYING; }

ObjCacheEntry* FindEntry(const ObjRec* key, const char* relation) {
  return static_cast<ObjCacheEntry*>(TREE_Find(&DB_ObjCache.tree, key, relation, nullptr));
}

ObjCacheEntry* FirstEntry() { return static_cast<ObjCacheEntry*>(TREE_First(&DB_ObjCache.tree)); }

// Visits every entry in cache order. The visit may free the entry it is given
// and any others: the walk goes on after a copy of the visited key.
template <class F>
ObjCacheEntry* WalkByKey(F&& visit) {
  ObjRec key;
  for (ObjCacheEntry* e = FirstEntry(); e; e = FindEntry(&key, ">")) {
    std::memcpy(&key, &e->obj, sizeof key);
    if (visit(e)) return e;
  }
  return nullptr;
}

void FreeEntry(ObjCacheEntry* e) {
  if (!IsDying(e)) MEM_Free(e);
}

// Takes the entry out of the tree and out of the totals; its marks stay on it
// for the caller to move.
void RemoveFromTree(ObjCacheEntry* e, bool tellData) {
  ObjCacheState& c = DB_ObjCache;
  TREE_Remove(&c.tree, e);
  e->InTree = 0;
  c.totalMarks -= e->DelOnAWT;
  if (!e->Data) return;
  c.totalSize -= e->DataSize;
  if (!e->ReffCount) c.unreferenced--;
  if (tellData) MEM_Send(e->Data, DB_MSG_LEAVES_CACHE, MEM_SEND_SELF, 0);
}

// Drops one reference of a cached entry (not a private copy).
u32 ReleaseCached(ObjCacheEntry* e) {
  if (!e->ReffCount) return e->InTree ? 0 : 1;  // nothing was held
  if (--e->ReffCount) return 1;
  if (e->InTree) {
    if (e->Data) DB_ObjCache.unreferenced++;
    return 0;
  }
  FreeEntry(e);
  return 1;
}

// Frees the other entries whose data holds a reference of e (a table handle
// kept inside another cached object, say), so that those references go
// before e does.
void FreeUsers(ObjCacheEntry* e) {
  WalkByKey([e](ObjCacheEntry* o) {
    if (o != e && o->Data && !IsDying(o) &&
        MEM_Send(o->Data, DB_MSG_USES_ENTRY, MEM_SEND_TREE, reinterpret_cast<uptr>(e))) {
      MEM_Free(o);
    }
    return false;
  });
}

// The destroy of an entry: true when the block goes now, false when it stays
// (still referenced, or a destroy of it is already running).
bool DestroyEntry(ObjCacheEntry* e) {
  BlockHeader* h = MEM_Header(e);
  if (h->flags & MEM_FLAG_DYING) return false;
  if (ObjCacheEntry* cached = e->TrueCachedObj) {
    e->TrueCachedObj = nullptr;
    e->Data = nullptr;  // borrowed
    ReleaseCached(cached);
    return true;
  }
  if (g_ending) {
    if (e->InTree) RemoveFromTree(e, false);
    return true;
  }
  h->flags |= MEM_FLAG_DYING;
  if (e->InTree && e->ReffCount) FreeUsers(e);
  if (e->InTree) {
    RemoveFromTree(e, true);
    // The object stays hidden until the transaction ends: its marks move to
    // a marker under the same key. All of them move, so that the total keeps
    // counting only marks of entries in the tree.
    if (u32 marks = e->DelOnAWT) {
      e->DelOnAWT = 0;
      ObjCacheEntry* m = DB_ObjCachePut(&e->obj, nullptr);
      m->DelOnAWT += marks;
      m->Invalid = 1;
      DB_ObjCache.totalMarks += marks;
    }
  }
  if (e->ReffCount) {
    h->flags &= ~MEM_FLAG_DYING;  // the last release frees it
    return false;
  }
  return true;
}

// Ages unreferenced entries round-robin from the cursor while the data in
// the tree exceeds the limit: lowers each one's priority, frees it at 0.
// Stops as soon as a whole round (every entry and the wrap) changes nothing,
// so a wrong unreferenced count can never make a put spin.
void Age() {
  ObjCacheState& c = DB_ObjCache;
  RestoreEntry restore;
  CPP_RestoreInit(&restore, &g_ageing);
  g_ageing = 1;
  u32 idle = 0;
  while (c.totalSize > static_cast<u64>(c.limitKB) * 1024 && c.unreferenced > 0) {
    if (idle++ > static_cast<u32>(c.tree.count) + 1) break;
    ObjCacheEntry* e = c.cursorSet ? FindEntry(&c.cursor, ">") : FirstEntry();
    if (!e) {
      c.cursorSet = 0;
      continue;
    }
    std::memcpy(&c.cursor, &e->obj, sizeof c.cursor);
    c.cursorSet = 1;
    if (e->ReffCount || e->Invalid || IsDying(e)) continue;
    if (e->Priority > 0)
      e->Priority--;
    else
      MEM_Free(e);
    idle = 0;
  }
  CPP_RestoreDone(&restore);
}

void ResetState() {
  ObjCacheState& c = DB_ObjCache;
  c.tree.root = nullptr;
  c.tree.count = 0;
  c.totalSize = 0;
  c.totalMarks = 0;
  c.unreferenced = 0;
  c.owner = nullptr;
  std::memset(&c.cursor, 0, sizeof c.cursor);
  c.cursorSet = 0;
}

// The first entry under the owner that still holds data, null when none.
ObjCacheEntry* EntryWithData(void* owner) {
  for (BlockHeader* h = MEM_Header(owner)->child; h; h = h->next) {
    auto* e = static_cast<ObjCacheEntry*>(MEM_Block(h));
    if (e->Data) return e;
  }
  return nullptr;
}

// The owner block ends with the runtime. The data goes first, entry by entry,
// so that objects that hold references of other entries release them while
// those entries still exist; then the entries go, referenced or not.
uptr OwnerHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg != MEM_MSG_DESTROY || !(flags & MEM_SEND_SELF))
    return MEM_DefaultHandler(block, msg, flags, arg);
  g_ending = 1;
  while (ObjCacheEntry* e = EntryWithData(block)) {
    void* data = e->Data;
    if (e->InTree) {
      DB_ObjCache.totalSize -= e->DataSize;
      if (!e->ReffCount) DB_ObjCache.unreferenced--;
    }
    e->Data = nullptr;
    MEM_Free(data);
  }
  uptr r = MEM_DefaultHandler(block, msg, flags, arg);
  ResetState();
  g_ending = 0;
  return r;
}

void MakeOwner() {
  ResetState();
  g_ending = 0;
  void* owner = MEM_AllocZero(sizeof(u32));
  MEM_SetHandler(owner, OwnerHandler);
  MEM_AttachGlobal(owner);
  DB_ObjCache.owner = owner;
}

bool MustNotStay(const ObjCacheEntry* e) {
  const i32 id = e->obj.id;
  if (id < kFirstLasting) return true;
  return (id == kSessionTableA || id == kSessionTableB) &&
         (e->obj.type == DB_OBJTYPE_TABLEDATA || e->obj.type == DB_OBJTYPE_TABLE);
}

// The purge's passes; true with *stuck the key of the first entry that must
// not stay but is still referenced.
bool PurgeEntries(ObjRec* stuck) {
  if (!DB_ObjCache.owner) return false;
  for (int pass = 0; pass < kPurgePasses; pass++) {
    const u64 before = DB_ObjCache.totalSize;
    WalkByKey([](ObjCacheEntry* e) {
      if (!e->ReffCount) FreeEntry(e);
      return false;
    });
    if (DB_ObjCache.totalSize == before) break;
  }
  // The last pass frees what is unreferenced by now through to the end, so
  // that one object left in use does not keep the others cached.
  bool found = false;
  WalkByKey([&](ObjCacheEntry* e) {
    if (!e->ReffCount) {
      FreeEntry(e);
    } else if (!found && !IsDying(e) && MustNotStay(e)) {
      std::memcpy(stuck, &e->obj, sizeof *stuck);
      found = true;
    }
    return false;
  });
  return found;
}

}  // namespace

// ---- the entry's row ---------------------------------------------------------------

void DB_ObjCacheEntryRow(ObjCacheRow* out, const ObjCacheEntry* e) {
  std::memcpy(&out->obj, &e->obj, sizeof out->obj);
  out->SortByDirRec[0] = 0;
  out->SortByDirRec[1] = 0;
  out->PermissionsCalculated = e->PermissionsCalculated;
  out->Permissions = e->Permissions;
  out->DelOnAWT = e->DelOnAWT;
  out->Invalid = e->Invalid;
  out->InTree = e->InTree;
  out->ReffCount = e->ReffCount;
  out->TrueCachedObj = 0;
  out->Data = 0;
  out->Priority = e->Priority;
  out->DataSize = e->DataSize;
}

// ---- the cache ------------------------------------------------------------------------

int DB_ObjKeyCompare(const void* a, const void* b) {
  const ObjRec* x = static_cast<const ObjRec*>(a);
  const ObjRec* y = static_cast<const ObjRec*>(b);
  if (x->id != y->id) return x->id < y->id ? -1 : 1;
  if (x->type != y->type) return x->type < y->type ? -1 : 1;
  return TYP_CollateText(reinterpret_cast<const u8*>(x->company),
                         static_cast<u32>(strnlen(x->company, DB_OBJ_TEXT30)),
                         reinterpret_cast<const u8*>(y->company),
                         static_cast<u32>(strnlen(y->company, DB_OBJ_TEXT30)));
}

ObjCacheEntry* DB_ObjCacheGet(i32 type, i32 id, const char* company) {
  ObjRec key;
  DB_ObjKeyInit(&key, type, id, company);
  ObjCacheEntry* e = FindEntry(&key, "=");
  if (!e || e->Invalid) return nullptr;
  e->Priority = std::min(e->Priority + 1, DB_OBJ_PRIORITY_MAX);
  return e;
}

ObjCacheEntry* DB_ObjCachePut(const ObjRec* keyIn, void* data) {
  ObjCacheState& c = DB_ObjCache;
  if (!c.owner) MakeOwner();
  // The key may lie in an entry that the ageing or the replacement frees.
  ObjRec key;
  std::memcpy(&key, keyIn, sizeof key);
  if (!g_ageing) Age();

  auto* e = static_cast<ObjCacheEntry*>(MEM_AllocZero(sizeof(ObjCacheEntry)));
  MEM_SetHandler(e, DB_ObjEntryHandler);
  e->Priority = 1;
  std::memcpy(&e->obj, &key, sizeof key);
  if (data) {
    e->DataSize = MEM_TreeSize(data);
    MEM_SetOwner(data, e);
    e->Data = data;
  }

  // The entry replaced hands over its marks before it is freed, so that its
  // destroy puts no marker of its own under the key.
  while (ObjCacheEntry* old = FindEntry(&key, "=")) {
    e->DelOnAWT += old->DelOnAWT;
    c.totalMarks -= old->DelOnAWT;
    old->DelOnAWT = 0;
    if (IsDying(old))
      RemoveFromTree(old, true);
    else
      MEM_Free(old);
  }

  TREE_Insert(&c.tree, e);
  e->InTree = 1;
  c.totalSize += e->DataSize;
  c.totalMarks += e->DelOnAWT;
  if (e->Data) c.unreferenced++;
  MEM_SetOwner(e, c.owner);
  return e;
}

ObjCacheEntry* DB_ObjInvalidate(const ObjRec* key) {
  ObjCacheEntry* m = DB_ObjCachePut(key, nullptr);
  if (!m->DelOnAWT) {
    m->DelOnAWT = 1;
    DB_ObjCache.totalMarks++;
  }
  m->Invalid = 1;
  return m;
}

void DB_ObjAddDelOnAWT(ObjCacheEntry* e, i32 n) {
  if (e->TrueCachedObj) e = e->TrueCachedObj;  // the marks belong to the cached entry
  const i64 now = std::max<i64>(0, static_cast<i64>(e->DelOnAWT) + n);
  if (e->InTree) DB_ObjCache.totalMarks += now - e->DelOnAWT;
  e->DelOnAWT = static_cast<u32>(now);
}

void DB_ObjCachePurgeTxn(u32 commit, u32 phase) {
  if (!DB_ObjCache.totalMarks) return;
  const bool markersOnly = commit && phase == 0;
  const bool allMarked = !commit && phase == 1;
  if (!markersOnly && !allMarked) return;
  WalkByKey([markersOnly](ObjCacheEntry* e) {
    if (!e->DelOnAWT) return false;
    DB_ObjCache.totalMarks -= e->DelOnAWT;
    e->DelOnAWT = 0;
    if (!markersOnly || e->Invalid) FreeEntry(e);
    return false;
  });
}

void DB_ObjCacheDrop(i32 type, i32 id) {
  ObjRec key;
  DB_ObjKeyInit(&key, type, id, nullptr);
  ObjCacheEntry* e = FindEntry(&key, "=");
  if (e && !e->Invalid) FreeEntry(e);
}

void DB_ObjCacheDropKey(const ObjRec* key) {
  if (ObjCacheEntry* e = FindEntry(key, "=")) FreeEntry(e);
}

void DB_ObjCachePurge() {
  ObjRec stuck;
  if (PurgeEntries(&stuck)) DB_ObjRaiseNotFound(DB_ERR_OBJECT_IN_USE, &stuck);
}

ErrorCode DB_ObjCachePurgeCaught() {
  // While an error unwinds, a raise would end the runtime: report by result.
  if (EXC_UnwindDepth) {
    ObjRec stuck;
    return PurgeEntries(&stuck) ? DB_ERR_OBJECT_IN_USE : 0;
  }
  if (!EXC_Region(EXC_REPORT_KEEP, [] { DB_ObjCachePurge(); })) return 0;
  const ErrorCode code = ERR_LastCode();
  return code ? code : DB_ERR_OBJECT_IN_USE;
}

ObjCacheEntry* DB_ObjCacheFind(ObjCacheFindFn callback, uptr a, uptr b) {
  return WalkByKey([&](ObjCacheEntry* e) { return callback(e, a, b) != 0; });
}

void DB_ObjReference(ObjCacheEntry* e) {
  if (!e->ReffCount && e->InTree && e->Data) DB_ObjCache.unreferenced--;
  e->ReffCount++;
}

u32 DB_ObjRelease(ObjCacheEntry* e) {
  if (!e) return 1;
  if (e->TrueCachedObj) {
    FreeEntry(e);
    return 1;
  }
  return ReleaseCached(e);
}

ObjCacheEntry* DB_ObjPrivateCopy(ObjCacheEntry* entry) {
  ObjCacheEntry* cached = entry->TrueCachedObj ? entry->TrueCachedObj : entry;
  auto* copy = static_cast<ObjCacheEntry*>(MEM_AllocZero(sizeof(ObjCacheEntry)));
  MEM_SetHandler(copy, DB_ObjEntryHandler);
  std::memcpy(&copy->obj, &cached->obj, sizeof copy->obj);
  copy->TrueCachedObj = cached;
  copy->Data = cached->Data;
  copy->Priority = cached->Priority;
  copy->DataSize = cached->DataSize;
  DB_ObjReference(cached);
  return copy;
}

uptr DB_ObjEntryHandler(void* block, u32 msg, u32 flags, uptr arg) {
  auto* e = static_cast<ObjCacheEntry*>(block);
  if (flags & MEM_SEND_SELF) {
    switch (msg) {
      case DB_MSG_CACHE_ENTRY:
        return reinterpret_cast<uptr>(block);
      case DB_MSG_RESET_PERMISSIONS:
        e->Permissions = 0;
        e->PermissionsCalculated = 0;
        break;
      case MEM_MSG_DESTROY:
        if (!DestroyEntry(e)) return 0;
        break;
      default:
        break;
    }
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

// ---- Object rows ----------------------------------------------------------------------

void DB_ObjRecClear(ObjRec* row) { std::memset(row, 0, sizeof *row); }

void DB_ObjKeyInit(ObjRec* row, i32 type, i32 id, const char* company) {
  DB_ObjRecClear(row);
  row->type = type;
  row->id = id;
  if (company) std::memcpy(row->company, company, strnlen(company, DB_OBJ_NAME_MAX));
}

void DB_ObjRecStamp(ObjRec* row) {
  OSL_Now(&row->date, &row->time);
  row->modified = 1;
}

DbDatabaseIdFn DB_SetDatabaseIdSource(DbDatabaseIdFn source) {
  DbDatabaseIdFn old = g_databaseId;
  g_databaseId = source;
  return old;
}

void DB_ObjVersionKey(u32 out[3], const ObjRec* row) {
  if (!g_databaseId) DB_RaiseCode(DB_ERR_NO_DATABASE);
  out[0] = g_databaseId();
  out[1] = row->type == DB_OBJTYPE_TABLEDATA ? static_cast<u32>(row->storageNumber)
                                             : row->definition.word0;
  out[2] = row->time;
  for (int i = 0; i < 3; i++)
    if (!out[i]) out[i] = 0xFFFFFFFF;
}

}  // namespace rt
