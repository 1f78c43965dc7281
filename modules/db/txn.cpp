// txn.cpp: write transactions: frames, the outermost end, the rollback that
// never raises, and the tables locked in the transaction.
#include "db/txn.h"

#include <cstddef>
#include <cstring>

#include "db/db_err.h"
#include "db/db_services.h"
#include "db/db_util.h"
#include "db/flt_store.h"
#include "db/flt_use.h"
#include "db/objcache.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"

namespace rt {

TxnFrame DB_TxnBottom = {nullptr, nullptr, 1, 0, 0};
TxnFrame* DB_TxnTop = &DB_TxnBottom;
TxnFrame* DB_TxnOuter = &DB_TxnBottom;
i32 DB_PendingCount = 0;
u32 DB_MemberOfChanged = 0;
u32 DB_PermissionChanged = 0;
ListNode DB_TxnLockedTables = {nullptr, nullptr};

static_assert(offsetof(DbLockedTable, link) == 0, "list nodes are the tables themselves");

namespace {

// The last failure a rollback recorded instead of raising.
struct RollbackFault {
  ErrorCode code;
  i32 table;
};
RollbackFault g_fault = {0, 0};

// Field numbers of the deferred checks' tables.
constexpr u32 kMemberRole = 3;     // 2000000003: role ID (Code)
constexpr u32 kMemberCompany = 5;  // 2000000003: company (Text), empty for all
constexpr u32 kPermRole = 1;       // 2000000005: role ID (Code)
constexpr u32 kPermObjectType = 3;
constexpr u32 kPermObjectId = 4;
constexpr u32 kPermFirstRight = 6;  // read, insert, modify, delete, execute: 6..10
constexpr u32 kPermLastRight = 10;
constexpr i32 kSuperPermissionRows = 7;  // object types 0, 1, 2, 3, 4, 5 and 10
// The longest role ID the checks take (a Code 20 with room to spare).
constexpr u32 kRoleRoom = 64;

const TD* tdOfObject(TableObj* t) {
  const uptr answer = MEM_Send(t, DB_MSG_GET_OPS, MEM_SEND_SELF, 0);
  const TableOps* ops = answer ? reinterpret_cast<const TableOps*>(answer) : t->ops;
  return ops && ops->GetTD ? ops->GetTD(t) : nullptr;
}

// The pending check: the table object that still answers DB_MSG_PENDING, or
// null. Without commit the count goes first, so that the Recs clear their
// pending state on the way; it is 0 afterwards in every case.
TableObj* pendingTable(u32 commit) {
  if (!DB_PendingCount) return nullptr;
  if (!commit) DB_PendingCount = 0;
  auto* answer = MEM_RootsExist() ? static_cast<TableObj*>(DB_AskRoot(DB_MSG_PENDING)) : nullptr;
  DB_PendingCount = 0;
  return answer;
}

// Records a failure of a rollback and reports it as a queued message: it is
// shown with the next message, and nothing unwinds. While the runtime stops
// only the record is kept.
void reportRollbackFault(ErrorCode code, const TD* td) {
  g_fault = {code, td ? td->obj.id : 0};
  if (!ERR_Buffer || EXC_ShuttingDown || !MEM_RootsExist()) return;
  auto* m = static_cast<MessageBlock*>(MEM_Alloc(ERR_MESSAGE_SIZE));
  const ErrArg args[] = {DB_ArgTD(DB_ARG_TABLE, td)};
  // The lookup runs in its own silent region, as it does inside a raise.
  ERR_GetText(m, ERR_MESSAGE_SIZE, code, td ? ErrArgs(args, 1) : ErrArgs(), 1);
  void* p = m;
  MEM_Realloc(&p, static_cast<u32>(ERR_MESSAGE_HEADER + std::strlen(m->text) + 1));
  ERR_QueueMessage(static_cast<MessageBlock*>(p));
}

// The rollback of the outermost frame from its handler: the same steps as
// DB_TxnFinish(0), none of which raises.
void rollBack(TxnFrame* frame) {
  if (TableObj* t = pendingTable(0)) reportRollbackFault(DB_ERR_PENDING, tdOfObject(t));
  if (!frame->serverWork) return;
  DB_MemberOfChanged = 0;
  DB_PermissionChanged = 0;
  DB_TxnSendEnd(0, 1);
  DB_ObjCachePurgeTxn(0, 1);
  DB_TxnSendEnd(0, 0);
  DB_ObjCachePurgeTxn(0, 0);
  frame->serverWork = 0;
}

bool onChain(const TxnFrame* frame) {
  for (const TxnFrame* f = DB_TxnTop; f; f = f->prev)
    if (f == frame) return true;
  return false;
}

// The role ID, copied (the text the service gives may not outlive the next
// call into it).
void superUserRole(char (&out)[kRoleRoom]) {
  const char* role = DB_SuperUserRole();
  std::strncpy(out, role ? role : "", kRoleRoom - 1);
  out[kRoleRoom - 1] = 0;
}

[[noreturn]] void raiseSuperUser(ErrorCode code, Rec* rec, const char* role) {
  DB_Raise(code, {DB_ArgRec(DB_ARG_TABLE, rec), ArgText(DB_ARG_CODE, role)});
}

// At least one member of the super-user role, and one of them for all
// companies (an empty company).
void checkMembers() {
  if (!DB_MemberOfChanged) return;
  DB_MemberOfChanged = 0;
  Rec* rec = nullptr;
  DB_RecOpen(&rec, DB_TABLE_MEMBER_OF);
  DB_RecPermitAll(rec);
  if (DB_RecCount(rec)) {
    char role[kRoleRoom];
    superUserRole(role);
    DB_FltSetRangeTyped(rec, kMemberRole, TYP_TEXT, role, nullptr);
    if (!DB_RecCount(rec)) raiseSuperUser(DB_ERR_SUPER_NO_MEMBERS, rec, role);
    DB_FltSetRangeTyped(rec, kMemberCompany, TYP_TEXT, "", nullptr);
    if (!DB_RecCount(rec)) raiseSuperUser(DB_ERR_SUPER_NO_ALL_COMPANIES, rec, role);
  }
  DB_RecClose(rec);
}

// The super-user role holds all five rights on object 0 of each of the
// object types 0, 1, 2, 3, 4, 5 and 10, in exactly seven rows.
void checkPermissions() {
  if (!DB_PermissionChanged) return;
  DB_PermissionChanged = 0;
  Rec* rec = nullptr;
  DB_RecOpen(&rec, DB_TABLE_PERMISSION);
  DB_RecPermitAll(rec);
  char role[kRoleRoom];
  superUserRole(role);
  DB_FltSetRangeTyped(rec, kPermRole, TYP_TEXT, role, nullptr);
  bool complete = DB_RecCount(rec) == kSuperPermissionRows;
  if (complete) {
    DB_FltSet(rec, kPermObjectType, "0|1|2|3|4|5|10");
    DB_FltSet(rec, kPermObjectId, "0");
    for (u32 f = kPermFirstRight; f <= kPermLastRight; ++f) DB_FltSet(rec, f, "1");
    complete = DB_RecCount(rec) == kSuperPermissionRows;
  }
  if (!complete) raiseSuperUser(DB_ERR_SUPER_PERMISSIONS, rec, role);
  DB_RecClose(rec);
}

RecBufTrailer* trailerOf(ListNode* link) {
  return reinterpret_cast<RecBufTrailer*>(reinterpret_cast<u8*>(link) -
                                          offsetof(RecBufTrailer, link));
}

// The end of the transaction for one table: its waiting buffers leave the
// list (with commit taking the transaction's stamp), the lock is gone, the
// table leaves the list.
void settle(DbLockedTable* t, u32 commit) {
  ListNode* anchor = &t->readUnderLock;
  while (anchor->next && anchor->next != anchor) {
    ListNode* link = anchor->next;
    RecBufTrailer* trailer = trailerOf(link);
    if (commit) trailer->readStamp = t->lockPosition;
    STR_ListUnlink(link);
    trailer->link = ListNode{nullptr, nullptr};
    trailer->waiting = 0;
  }
  if (commit) t->lastPosition = t->lockPosition;
  t->lockState = 0;
  if (t->link.next) STR_ListUnlink(&t->link);
  t->link = ListNode{nullptr, nullptr};
}

DbLockedTable* firstLocked() {
  ListNode* a = &DB_TxnLockedTables;
  return a->next && a->next != a ? reinterpret_cast<DbLockedTable*>(a->next) : nullptr;
}

}  // namespace

// ---- frames --------------------------------------------------------------------------------

void DB_TxnBegin() { DB_TxnBeginWith(0); }

void DB_TxnBeginWith(u32 value) {
  const bool outermost = DB_TxnTop->baseCount != 0;
  if (outermost) DB_TxnBeginRequest();
  auto* frame = static_cast<TxnFrame*>(MEM_AllocZero(sizeof(TxnFrame)));
  frame->prev = DB_TxnTop;
  frame->outer = DB_TxnOuter;
  frame->userValue = value;
  if (outermost) {
    DB_TxnOuter = frame;
    g_fault = {0, 0};
  }
  DB_TxnTop = frame;
  MEM_SetHandler(frame, DB_TxnFrameHandler);
}

void DB_TxnEnd(u32 commit) {
  if (!DB_TxnActive()) DB_RaiseCode(DB_ERR_NO_TXN);
  if (DB_TxnTop == DB_TxnOuter) DB_TxnFinish(commit);
  MEM_Free(DB_TxnTop);
}

void DB_TxnFinish(u32 commit) {
  if (TableObj* t = pendingTable(commit))
    DB_Raise(DB_ERR_PENDING, {DB_ArgTD(DB_ARG_TABLE, tdOfObject(t))});
  TxnFrame* outer = DB_TxnOuter;
  if (!outer->serverWork) return;
  if (commit) {
    checkMembers();
    checkPermissions();
  } else {
    DB_MemberOfChanged = 0;
    DB_PermissionChanged = 0;
  }
  DB_TxnSendEnd(commit, 1);
  DB_ObjCachePurgeTxn(commit, 1);
  DB_TxnSendEnd(commit, 0);
  DB_ObjCachePurgeTxn(commit, 0);
  outer->serverWork = 0;
}

void DB_TxnCommitKeep(u32 commit) {
  if (!DB_TxnActive()) DB_RaiseCode(DB_ERR_NO_TXN);
  DB_TxnFinish(commit);
}

void DB_TxnSendEnd(u32 commit, u32 phase) {
  if (phase == 1) {
    if (commit) return;
    DB_TxnDiscardRequests();
    // Storage made in the transaction is gone with it.
    for (ListNode* n = DB_TxnLockedTables.next; n && n != &DB_TxnLockedTables; n = n->next) {
      ObjCacheEntry* e = reinterpret_cast<DbLockedTable*>(n)->entry;
      if (e && e->DelOnAWT) {
        e->obj.storageNumber = 0;
        DB_ObjAddDelOnAWT(e, -1);
      }
    }
    return;
  }
  const ErrorCode code = DB_TxnEndRequest(commit, firstLocked() ? 1 : 0);
  if (code) {
    // A commit the database refused is never reported as done.
    if (commit) DB_RaiseCode(code);
    reportRollbackFault(code, nullptr);
  }
  while (DbLockedTable* t = firstLocked()) settle(t, commit);
}

u32 DB_TxnActive() { return DB_TxnTop->baseCount == 0 ? 1 : 0; }

void DB_TxnSetValue(u32 value) {
  if (!DB_TxnActive()) DB_RaiseCode(DB_ERR_NO_TXN);
  DB_TxnTop->userValue = value;
}

u32 DB_TxnGetValue() {
  if (!DB_TxnActive()) DB_RaiseCode(DB_ERR_NO_TXN);
  return DB_TxnTop->userValue;
}

void DB_TxnEnterBase() {
  if (DB_TxnOuter->serverWork) DB_RaiseCode(DB_ERR_TXN_BUSY);
  DB_TxnTop->baseCount++;
}

void DB_TxnLeaveBase() {
  if (DB_TxnTop->baseCount == 0) DB_RaiseCode(DB_ERR_TXN_BASE);
  DB_TxnTop->baseCount--;
}

uptr DB_TxnFrameHandler(void* block, u32 msg, u32 flags, uptr arg) {
  auto* frame = static_cast<TxnFrame*>(block);
  if (flags & MEM_SEND_SELF) {
    if (msg == MEM_MSG_DESTROY && onChain(frame)) {
      // Frames pushed after this one go first (their handlers pop them).
      while (DB_TxnTop != frame) {
        TxnFrame* top = DB_TxnTop;
        MEM_Free(top);
        if (DB_TxnTop == top) DB_TxnTop = top->prev;
      }
      if (frame == DB_TxnOuter) {
        rollBack(frame);
        DB_TxnOuter = frame->outer;
      }
      DB_TxnTop = frame->prev;
    } else if (msg == MEM_MSG_UNWIND && frame == DB_TxnOuter) {
      rollBack(frame);
    }
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

ErrorCode DB_TxnRollbackFault(i32* table) {
  if (table) *table = g_fault.table;
  return g_fault.code;
}

// ---- locked tables -------------------------------------------------------------------------

void DB_TxnNoteServerWork() {
  if (!DB_TxnActive()) DB_RaiseCode(DB_ERR_NO_TXN);
  DB_TxnOuter->serverWork = 1;
}

void DB_TxnTableLocked(DbLockedTable* t, u32 mode) {
  if (t->lockState) return;
  t->lockPosition = t->lastPosition;
  STR_ListInsertFirst(&DB_TxnLockedTables, &t->link);
  t->lockState = (mode & 2) ? 2 : 1;
}

void DB_TxnTableReadUnderLock(DbLockedTable* t, RecBuf* buf) {
  DB_RecBufLeave(buf);
  DB_RecBufWaitAfter(buf, &t->readUnderLock);
}

void DB_TxnTableForget(DbLockedTable* t) {
  if (t->lockState || t->link.next) settle(t, 0);
}

}  // namespace rt
