// nc_remote.cpp: the remote table object, its opener and message handler,
// the slot table, the framing every table request shares (select-table and
// read-position prefixes, the read-position reply) and the seams of a write
// transaction (see nc_remote.h).
#include "nc/nc_remote.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <vector>

#include "db/db_calllog.h"
#include "db/db_err.h"
#include "db/db_services.h"
#include "db/obj_load.h"
#include "db/objcache.h"
#include "db/rec_find.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/td_load.h"
#include "nc/nc_diag.h"
#include "nc/nc_perm.h"
#include "nc/nc_tabledef.h"
#include "rt/byteorder.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"

namespace rt {

namespace {

// Every RemoteTable object, so that the end of a transaction finds the lock
// replies of the tables it locked.
ListNode g_live = {&g_live, &g_live};

// Storage numbers of tables locked in the running transaction whose objects
// left the object cache.
std::vector<u32>& evicted() {
  static std::vector<u32> numbers;
  return numbers;
}

constexpr u32 kNoPosition = 0xFFFFFFFF;

u8* headerOf() {
  NcRequestBuffer* b = NC_Buffer();
  return b && b->buffer ? b->buffer : nullptr;
}

u32 requestContext() {
  const u8* h = headerOf();
  return h ? RT_LoadLE32(h + NC_HDR_REQUEST_CTX) : 0;
}

RemoteTable* liveTable(ListNode* n) {
  return reinterpret_cast<RemoteTable*>(reinterpret_cast<u8*>(n) - offsetof(RemoteTable, live));
}

// A copy of the own entry's company as a terminated text.
void companyOf(const RemoteTable* t, char (&out)[DB_OBJ_TEXT30 + 1]) {
  std::memset(out, 0, sizeof out);
  if (t->txn.entry) std::memcpy(out, t->txn.entry->obj.company, DB_OBJ_TEXT30);
}

// Stand-ins for objects freed while their lock reply was outstanding: the
// reply still brings a pair for each queued lock, so the list keeps a node in
// their place. A stand-in is free again once the list no longer holds it.
std::list<NcPendingTable>& standIns() {
  static std::list<NcPendingTable> nodes;
  return nodes;
}

bool onList(const NcPendingTable* node, const NcPendingTable* head) {
  for (; head; head = head->next)
    if (head == node) return true;
  return false;
}

// Takes the table out of the server connection's pending-table list (an
// object freed while its lock reply is outstanding), leaving a stand-in.
void leavePending(RemoteTable* t) {
  NcRequestBuffer* b = NC_Buffer();
  if (!b) return;
  for (NcPendingTable** p = &b->pending; *p; p = &(*p)->next) {
    if (*p != &t->pending) continue;
    std::list<NcPendingTable>& nodes = standIns();
    nodes.remove_if([b](const NcPendingTable& n) { return !onList(&n, b->pending); });
    NcPendingTable& node = nodes.emplace_back();
    node.next = t->pending.next;
    *p = &node;
    break;
  }
  t->pending.next = nullptr;
}

// The changes still pending when the object goes: reported as a queued
// message, never raised (the object may be destroyed while an error
// unwinds).
void reportPending(const RemoteTable* t) {
  if (!ERR_Buffer || EXC_ShuttingDown || !MEM_RootsExist()) return;
  auto* m = static_cast<MessageBlock*>(MEM_Alloc(ERR_MESSAGE_SIZE));
  const ErrArg args[] = {DB_ArgTD(DB_ARG_TABLE, t->td)};
  ERR_GetText(m, ERR_MESSAGE_SIZE, DB_ERR_PENDING, ErrArgs(args, 1), 1);
  void* p = m;
  MEM_Realloc(&p, static_cast<u32>(ERR_MESSAGE_HEADER + std::strlen(m->text) + 1));
  ERR_QueueMessage(static_cast<MessageBlock*>(p));
}

void destroyed(RemoteTable* t) {
  if (t->pendingCount) {
    t->pendingCount = 0;
    reportPending(t);
  }
  DB_TxnTableForget(&t->txn);
  leavePending(t);
  NC_FreeReadAhead(t);
  STR_ListUnlink(&t->live);
  t->live = ListNode{nullptr, nullptr};
  ObjCacheEntry* definition = t->definition;
  t->definition = nullptr;
  DB_ObjRelease(definition);
}

// The entry left the cache tree: a lock of the running transaction is
// remembered by the storage number, so that the table comes back locked.
void leftCache(RemoteTable* t) {
  if (!t->txn.lockState) return;
  const u32 storage = NC_RemoteStorage(t);
  DB_TxnTableForget(&t->txn);
  std::vector<u32>& numbers = evicted();
  if (std::find(numbers.begin(), numbers.end(), storage) == numbers.end())
    numbers.push_back(storage);
}

// The block's owner when it is a cache entry, else null.
ObjCacheEntry* ownerEntry(void* block) {
  void* owner = MEM_GetOwner(block);
  if (!owner ||
      MEM_Send(owner, DB_MSG_CACHE_ENTRY, MEM_SEND_SELF, 0) != reinterpret_cast<uptr>(owner))
    return nullptr;
  return static_cast<ObjCacheEntry*>(owner);
}

// ---- the slots of this file ---------------------------------------------------------------

const TD* getTD(TableObj* t) { return NC_Remote(t)->td; }
u32 lastPosition(TableObj* t) { return NC_Remote(t)->txn.lastPosition; }
u32 hasRecords(TableObj*) { return 1; }

u32 getPermissions(TableObj* obj) {
  const RemoteTable* t = NC_Remote(obj);
  char company[DB_OBJ_TEXT30 + 1];
  companyOf(t, company);
  const i32 id = NC_RemoteTableNumber(t);
  const u32 table = DB_EffectivePermissions(DB_OBJTYPE_TABLE, id, company, 0, 1, 1);
  const u32 data = DB_EffectivePermissions(DB_OBJTYPE_TABLEDATA, id, company, 0, 1, 1);
  return NC_TableRights(table, data);
}

void addPending(TableObj* obj, i32 n) {
  NC_Remote(obj)->pendingCount += n;
  DB_PendingCount += n;
}

void afterRead(TableObj* obj, RecBuf* buf) {
  RemoteTable* t = NC_Remote(obj);
  RecBufTrailer* trailer = DB_RecBufTrailerOf(buf);
  if (t->txn.lockState) {
    if (!trailer->waiting) DB_TxnTableReadUnderLock(&t->txn, buf);
    return;
  }
  DB_RecBufLeave(buf);
  trailer->readStamp = t->txn.lastPosition;
}

ErrorCode insertSlot(TableObj* t, RecBuf* buf, u32 reply, RecPermission perm) {
  return NC_RecordWrite(NC_Remote(t), buf, NC_OP_INSERT, reply, perm);
}
ErrorCode deleteSlot(TableObj* t, RecBuf* buf, u32 reply, RecPermission perm) {
  return NC_RecordWrite(NC_Remote(t), buf, NC_OP_DELETE, reply, perm);
}
ErrorCode modifySlot(TableObj* t, RecBuf* buf, u32 reply, RecPermission perm) {
  return NC_RecordWrite(NC_Remote(t), buf, NC_OP_MODIFY, reply, perm);
}

// Slot 4: maintenance of one key of the locked table (request 0x1E), queued.
void keyRequest(TableObj* obj, u32 key) {
  const RemoteTable* t = NC_Remote(obj);
  NC_RemoteCheckCompany(t);
  if (key >= DB_MAX_KEYS) ERR_RaiseArgs(NC_ERR_KEY_REQUEST, {ArgInt(DB_ARG_NUMBER, key)});
  NC_RemoteBegin(t, NC_RemoteStorage(t), 4);
  NC_PutOpWord(NC_OP_KEY_MAINTENANCE, static_cast<u8>(key), static_cast<u16>(key >> 8));
  NC_EndRequest();
}

// Slots 15 (key test) and 16 (server word) are the requests of nc_diag.h;
// slot 17 (Close) is empty by design.
const TableOps kOps = {
    .GetTD = getTD,
    .GetStamp = lastPosition,
    .LockTable = NC_RemoteLockTable,
    .GetStatistics = NC_RemoteGetStatistics,
    .KeyRequest = keyRequest,
    .Count = NC_RemoteCount,
    .Insert = insertSlot,
    .Delete = deleteSlot,
    .Modify = modifySlot,
    .DeleteAll = NC_RemoteDeleteAll,
    .Find = NC_RemoteFind,
    .Next = NC_RemoteNext,
    .DropTable = NC_RemoteDropTable,
    .CalcSums = NC_RemoteCalcSums,
    .SumRecords = NC_RemoteCalcFieldSums,
    .TestKey = NC_RemoteTestKey,
    .GetServerValue = NC_RemoteServerWord,
    .Close = nullptr,
    .HasRecords = hasRecords,
    .BlobDelete = NC_RemoteBlobDelete,
    .BlobRead = NC_RemoteBlobRead,
    .BlobWrite = NC_RemoteBlobWrite,
    .GetPermissions = getPermissions,
    .ReadBatch = NC_RemoteReadPacked,
    .InsertPacked = NC_RemoteInsertPacked,
    .AddPending = addPending,
    .AfterRead = afterRead,
    .end = nullptr,
};

}  // namespace

// ---- the object ------------------------------------------------------------------------------

const TableOps* NC_RemoteTableOps() { return &kOps; }

u32 NC_RemoteStorage(const RemoteTable* t) {
  return t->txn.entry ? static_cast<u32>(t->txn.entry->obj.storageNumber) : 0;
}

void NC_RemoteCheckCompany(const RemoteTable* t) {
  if (!t->noCompany) return;
  ObjRec key;
  if (t->txn.entry)
    std::memcpy(&key, &t->txn.entry->obj, sizeof key);
  else
    DB_ObjKeyInit(&key, DB_OBJTYPE_TABLEDATA, NC_RemoteTableNumber(t), nullptr);
  DB_Raise(NC_ERR_NO_COMPANY, {DB_ArgObjRec(DB_ARG_TABLE, &key)});
}

ErrorCode NC_RemoteTableOpen(TableObj** out, ObjRec* key) {
  *out = nullptr;
  const NcRequestBuffer* b = NC_Buffer();
  if (!b || !b->buffer || !b->databaseOpen) DB_RaiseCode(NC_ERR_NO_DATABASE);

  DB_Catch({DB_ERR_NOT_FOUND});
  ObjCacheEntry* definition = nullptr;
  const ErrorCode code = DB_TDGet(key->id, &definition, DB_OBJ_NO_READ_CHECK);
  if (code) {
    DB_ObjRelease(definition);
    return code;
  }

  auto* t = static_cast<RemoteTable*>(MEM_AllocZero(sizeof(RemoteTable)));
  MEM_SetHandler(t, NC_RemoteTableHandler);
  t->head.ops = &kOps;
  t->definition = definition;
  t->td = static_cast<const TD*>(definition->Data);
  t->txn.lastPosition = t->txn.lockPosition = kNoPosition;
  STR_ListInsertLast(&g_live, &t->live);

  if (!DB_TDDataPerCompany(t->td))
    std::memset(key->company, 0, sizeof key->company);
  else if (!key->company[0])
    t->noCompany = 1;
  std::memcpy(key->name, definition->obj.name, sizeof key->name);

  if (key->id == DB_TABLE_OBJECT) {
    key->storageNumber = static_cast<i32>(NC_STORAGE_OBJECTS);
  } else {
    // Should the read raise, the object goes with the caller's owner, and
    // its destroy handler releases the definition.
    NC_ReadObjectRow(key, 0);
  }

  const std::vector<u32>& numbers = evicted();
  const u32 storage = static_cast<u32>(key->storageNumber);
  if (storage && std::find(numbers.begin(), numbers.end(), storage) != numbers.end())
    DB_TxnTableLocked(&t->txn, 0);
  *out = &t->head;
  return 0;
}

uptr NC_RemoteTableHandler(void* block, u32 msg, u32 flags, uptr arg) {
  auto* t = static_cast<RemoteTable*>(block);
  if (flags & MEM_SEND_SELF) {
    switch (msg) {
      case DB_MSG_GET_OPS: {
        ObjCacheEntry* e = ownerEntry(block);
        if (e) t->txn.entry = e;
        if (!e || e->ReffCount == 0) t->txn.lastPosition = t->txn.lockPosition = kNoPosition;
        return reinterpret_cast<uptr>(&kOps);
      }
      case DB_MSG_USES_ENTRY:
        if (arg && reinterpret_cast<ObjCacheEntry*>(arg) == t->definition)
          return reinterpret_cast<uptr>(t);
        break;
      case DB_MSG_FIND_STORAGE:
        if (t->txn.entry && arg && NC_RemoteStorage(t) == arg) return reinterpret_cast<uptr>(t);
        break;
      case DB_MSG_LEAVES_CACHE:
        leftCache(t);
        break;
      case DB_MSG_PENDING:
        if (t->pendingCount) {
          t->pendingCount = 0;
          if (DB_PendingCount) {
            if (arg) *reinterpret_cast<uptr*>(arg) = reinterpret_cast<uptr>(t);
            return reinterpret_cast<uptr>(t);
          }
        }
        break;
      case MEM_MSG_DESTROY:
        destroyed(t);
        break;
      default:
        break;
    }
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

u32 NC_EvictedLockedCount() { return static_cast<u32>(evicted().size()); }

// ---- framing ---------------------------------------------------------------------------------

void NC_RejectReply() {
  NcRequestBuffer* b = NC_Buffer();
  if (b && b->buffer) b->read = b->readEnd;
  ERR_Raise(NC_ERR_BAD_REPLY);
}

void NC_EndOfReply() {
  if (NC_ReplyLeft()) NC_RejectReply();
}

u32 NC_ReadObjectRow(ObjRec* key, u32 lock) {
  Rec* rec = DB_RecOpenObjectTable();
  DB_RecPermitAll(rec);
  if (lock) DB_RecLockTable(rec, 2);
  RecBuf* buf = DB_RecBufAlloc(rec);
  auto* row = reinterpret_cast<ObjRec*>(DB_RecBufData(buf));
  DB_ObjKeyInit(row, key->type, key->id, nullptr);
  std::memcpy(row->company, key->company, sizeof row->company);
  DB_Catch({DB_ERR_NOT_FOUND});
  const bool found = DB_RecFind(rec, buf, "=") == '=';
  if (found) {
    std::memcpy(key, row, sizeof *key);
    // The key keeps stored references only, never a block of the buffer.
    if (key->definition.word0 & TYP_REF_OWNED) key->definition = ValueRef{0, 0};
  }
  DB_RecBufFree(buf);
  DB_RecClose(rec);
  return found ? 1 : 0;
}

void NC_PutSelect(const RemoteTable* t, u32 storage) {
  u8 b[12];
  RT_StoreLE32(b, NC_OP_SELECT_TABLE);
  RT_StoreLE32(b + 4, storage);
  RT_StoreLE32(b + 8, t->definition ? t->definition->obj.definition.word0 : 0);
  NC_PutBytes(b, sizeof b);
}

namespace {

// The select piece that opens every request on a table, and the table's
// name for the call log when it is on.
void putTableSelect(const RemoteTable* t, u32 storage) {
  if (DB_CallLogOn) NC_NoteRequestTable(t->txn.entry ? &t->txn.entry->obj : &t->definition->obj);
  NC_PutSelect(t, storage);
}

}  // namespace

void NC_RemoteBegin(const RemoteTable* t, u32 storage, u32 firstPiece) {
  NC_BeginRequest(static_cast<u32>(t->td->tableContext), 12 + firstPiece);
  putTableSelect(t, storage);
}

void NC_RemoteBeginRead(const RemoteTable* t, u32 storage, u32 firstPiece) {
  NC_BeginReadRequest(static_cast<u32>(t->td->tableContext), 12 + firstPiece);
  putTableSelect(t, storage);
}

void NC_PutPosition(RemoteTable* t) {
  if (t->txn.lockState) return;
  if (t->positionContext != requestContext()) t->positionId = 0;
  const u32 n = t->positionCount && t->positionCount <= NC_POSITION_MAX_WORDS
                    ? t->positionCount
                    : NC_POSITION_MAX_WORDS;
  u8 b[12 + 4 * NC_POSITION_MAX_WORDS];
  RT_StoreLE32(b, NC_OP_SET_POSITION | (n << 8));
  RT_StoreLE32(b + 4, t->positionId);
  RT_StoreLE32(b + 8, t->positionWord);
  for (u32 i = 0; i < n; i++) RT_StoreLE32(b + 12 + 4 * i, t->positionWords[i]);
  NC_PutBytes(b, 12 + 4 * n);
}

u32 NC_PositionCurrent(const RemoteTable* t) {
  return t->positionId && t->positionContext == requestContext() ? 1 : 0;
}

void NC_ReadPositionReply(RemoteTable* t) {
  if (t->txn.lockState || t->positionId) return;
  const u32 w0 = NC_ReadWord();
  const u32 n = (w0 >> 8) & 0xFF;
  // A count the object has no room for: the reply is not read further.
  if (n > NC_POSITION_MAX_WORDS) NC_RejectReply();
  const u32 id = NC_ReadWord();
  const u32 word = NC_ReadWord();
  u8 words[4 * NC_POSITION_MAX_WORDS];
  NC_ReadBytes(words, 4 * n);
  t->positionId = id;
  t->txn.lastPosition = id;
  t->positionWord = word;
  t->positionCount = n;
  for (u32 i = 0; i < n; i++) t->positionWords[i] = RT_LoadLE32(words + 4 * i);
  t->positionContext = requestContext();
}

// ---- the seams of a write transaction ---------------------------------------------------------

void NC_TxnBegin() {
  NC_NoteChange();
  NC_ClearRequestContext();
}

void NC_TxnDiscard() {
  NC_NoteChange();
  NcRequestBuffer* b = NC_Buffer();
  if (!b || !b->buffer) return;
  u8* body = b->buffer + NC_HDR_BODY;
  b->write = b->mark = body;
  b->read = b->readEnd;
  b->timedTail = b->timedQueued = 0;
  for (NcPendingTable* p = b->pending; p;) {
    NcPendingTable* next = p->next;
    p->next = nullptr;
    p = next;
  }
  b->pending = nullptr;
}

ErrorCode NC_TxnEndRequest(u32 commit, u32 locked) {
  NC_NoteChange();
  const bool leftTables = !evicted().empty();
  evicted().clear();
  // The lock replies came with the exchanges of the transaction, at the
  // latest with its end: they become the tables' lock positions.
  auto takeLockReplies = [](u32 keep) {
    for (ListNode* n = g_live.next; n != &g_live; n = n->next) {
      RemoteTable* t = liveTable(n);
      if (keep && t->lockQueued) t->txn.lockPosition = t->pending.lockReply;
      t->lockQueued = 0;
    }
  };
  if (!locked && !leftTables) {
    takeLockReplies(0);
    return 0;
  }
  if (commit) {
    NC_BeginRequest(0, 4);
    NC_PutOpWord(NC_OP_END_TRANSACTION, 1, 0);
    NC_EndRequest();
    NC_SendRequest(0);
    NC_EndOfReply();
    takeLockReplies(1);
    return 0;
  }

  // Without commit nothing raises: the rollback runs while errors unwind.
  takeLockReplies(0);
  NcRequestBuffer* b = NC_Buffer();
  if (!b || !b->buffer || !b->connected) return NC_ERR_NOT_CONNECTED;
  if (NC_IsSending()) return NC_ERR_REENTERED;
  if (b->read != b->readEnd) return NC_ERR_REPLY_LEFT;
  // The queue was emptied by the discard; whatever is still in it goes first.
  if (RT_LoadLE32(b->buffer + NC_HDR_TABLE_CTX) != 0) {
    b->write = b->mark;
    if (b->mark != b->buffer + NC_HDR_BODY) {
      NC_SendRequest(1);
      if (!b->connected) return NC_ERR_NOT_CONNECTED;
    }
    RT_StoreLE32(b->buffer + NC_HDR_TABLE_CTX, 0);
  }
  b->write = b->mark;
  b->timedTail = 0;
  if (NC_BUFFER_SIZE - static_cast<u32>(b->write - b->buffer) < 4) return NC_ERR_REQUEST_TOO_LARGE;
  RT_StoreLE32(b->write, NC_OP_END_TRANSACTION);
  b->write += 4;
  b->mark = b->write;
  NC_SendRequest(1);
  if (!b->connected) {
    const ErrorCode status = RT_LoadLE32(b->buffer + NC_HDR_STATUS);
    return NC_IsErrorStatus(status) ? status : NC_ERR_NOT_CONNECTED;
  }
  b->read = b->readEnd;
  return 0;
}

}  // namespace rt
