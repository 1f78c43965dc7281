// glue_write.cpp: insert, modify and delete of one record, the write
// transaction of a statement, and the glue status.
//
// A statement's write transaction (GLUE_OpBeginWrite .. GLUE_OpEndWrite)
// is one transaction of the runtime, and so one of the database, for all
// the rows the statement writes. Its frame is made under the runtime's
// default owner, so that it outlives the call that began it, and the
// statement's table is locked for writing at once: the rows the statement
// reads are then read inside the transaction, where no other writer can
// change them before they are written. The end commits, or frees the frame,
// whose handler rolls everything back. The runtime's transaction state is
// process-wide: one statement transaction runs at a time.
//
// A row write runs in a region whose errors are shown to the message hook, so
// the runtime's text becomes the glue text. The transaction is begun inside
// the region: its frame belongs to the region, and an error unwinding out of
// it rolls the transaction back, so a write that raises leaves no open
// transaction and changes nothing. A write the runtime answered with a
// caught code (the key exists, the record is gone) is ended without commit
// for the same reason: nothing of a refused write may stay. Inside a
// statement's transaction the row's frame is an inner one: its end commits
// nothing by itself, and what the row did stays until the statement ends.
#include "glue/glue_write.h"

#include <cstring>

#include "db/db_err.h"
#include "db/rec_key.h"
#include "db/rec_trigger.h"
#include "db/rechandle.h"
#include "db/txn.h"
#include "glue/glue_cursor.h"
#include "glue/glue_region.h"
#include "nc/nc_request.h"
#include "rt/mem.h"
#include "sql/isam_hook.h"

namespace glue {

using namespace rt;

u32 ISAM_GlueStatusValue = ISAM_ST_NONE;
u32 GLUE_WritesBegun = 0;

void ISAM_SetGlueStatus(u32 status, const char* text) {
  ISAM_GlueStatusValue = status;
  if (text == nullptr) text = "";
  std::strncpy(sql::ISAM_LastRuntimeMessage, text, sql::ISAM_MESSAGE_SIZE - 1);
  sql::ISAM_LastRuntimeMessage[sql::ISAM_MESSAGE_SIZE - 1] = 0;
}

u32 ISAM_GlueStatus(char* text, std::size_t size) {
  const u32 status = ISAM_GlueStatusValue;
  ISAM_GlueStatusValue = ISAM_ST_NONE;
  if (sql::ISAM_LastRuntimeMessage[0] == 0) return status;
  if (text != nullptr && size > 0) {
    const std::size_t have = strnlen(text, size - 1);
    const std::size_t room = size - 1 - have;
    const std::size_t n = strnlen(sql::ISAM_LastRuntimeMessage, room);
    std::memcpy(text + have, sql::ISAM_LastRuntimeMessage, n);
    text[have + n] = 0;
  }
  sql::ISAM_LastRuntimeMessage[0] = 0;
  return status;
}

namespace {

bool Usable(const GlueCursor* cursor) {
  return cursor != nullptr && cursor->rec != nullptr && cursor->current != nullptr &&
         cursor->edit != nullptr && GLUE_CursorAlive(cursor);
}

// What a write leaves behind when it succeeded: the current record shows
// what is stored, and nothing calculated or edited is kept.
void AfterWrite(GlueCursor* cursor) {
  NC_ClearRequestContext();
  cursor->calculated.clear();
  cursor->calc_valid = 0;
  cursor->edit_ready = 0;
}

// The common shape of the three operations.
sql::IsamMsg RunOp(sql::IsamTable* table, int (*work)(GlueCursor*)) {
  sql::IsamSession* session = table != nullptr ? table->session : nullptr;
  if (session != nullptr) {
    session->message.clear();
    session->message_pending = false;
  }
  GlueCursor* cursor = GLUE_CursorOf(table);
  GLUE_WritesBegun++;
  if (cursor == nullptr || !GLUE_CursorAlive(cursor)) {
    ISAM_SetGlueStatus(ISAM_ST_NONE);
  } else if (work(cursor)) {
    return sql::ISAM_OK;
  }
  ISAM_ComposeError(session);
  return sql::ISAM_ERR_GENERAL;
}

}  // namespace

int ISAM_CursorNewRecord(GlueCursor* cursor) {
  if (cursor == nullptr) return 1;
  cursor->insert_mode = 1;
  if (Usable(cursor)) GLUE_Run(GLUE_SILENT, [&] { DB_RecClear(cursor->rec, cursor->edit); });
  cursor->edit_ready = 1;
  return 1;
}

int ISAM_CursorWrite(GlueCursor* cursor) {
  if (!Usable(cursor)) {
    if (cursor != nullptr) cursor->insert_mode = 0;
    ISAM_SetGlueStatus(ISAM_ST_NONE);
    return 0;
  }
  const bool insert = cursor->insert_mode != 0;
  // A modify writes the whole edit record: without a column put it still
  // holds whatever it held before, so it starts as the current record.
  if (!insert && !cursor->edit_ready) ISAM_PrepareEdit(cursor);
  ISAM_SetGlueStatus(ISAM_ST_NONE);
  ErrorCode code = 0;
  const bool ran = GLUE_Run(GLUE_SHOW, [&] {
    DB_TxnBegin();
    if (insert) {
      DB_Catch({DB_ERR_EXISTS});
      code = DB_RecInsertTrigger(cursor->rec, cursor->edit, nullptr, 0);
    } else {
      DB_Catch({DB_ERR_NOT_FOUND, DB_ERR_EXISTS});
      code = DB_RecModifyTrigger(cursor->rec, cursor->edit, cursor->current, 0);
    }
    DB_TxnEnd(code == 0 ? 1 : 0);
  });
  cursor->insert_mode = 0;
  if (!ran) return 0;
  if (code != 0) {
    ISAM_SetGlueStatus(code == DB_ERR_NOT_FOUND ? ISAM_ST_RECORD_MISSING : ISAM_ST_RECORD_EXISTS);
    return 0;
  }
  // The current record searched again: after a modify it shows the stored
  // values; after an insert or a changed key the search may find another
  // record or none, which does not fail the write. A cursor that stands
  // rewound has found no record since (its next advance begins at the first
  // one whatever a search found), so an insert through it searches nothing.
  if (!(insert && cursor->rewound)) ISAM_FindEqual(cursor, cursor->current);
  AfterWrite(cursor);
  return 1;
}

int ISAM_CursorDelete(GlueCursor* cursor) {
  if (!Usable(cursor)) {
    if (cursor != nullptr) cursor->insert_mode = 0;
    ISAM_SetGlueStatus(ISAM_ST_NONE);
    return 0;
  }
  ISAM_SetGlueStatus(ISAM_ST_NONE);
  ErrorCode code = 0;
  const bool ran = GLUE_Run(GLUE_SHOW, [&] {
    DB_TxnBegin();
    DB_Catch({DB_ERR_NOT_FOUND});
    code = DB_RecDeleteTrigger(cursor->rec, cursor->current, nullptr, 0);
    DB_TxnEnd(code == 0 ? 1 : 0);
  });
  cursor->remembered_bookmark = 0;
  cursor->insert_mode = 0;
  if (!ran || code != 0) return 0;
  // The next advance continues after the deleted record: from the record
  // before it, or from the start when there is none.
  if (ISAM_FindBefore(cursor, cursor->current) == GlueFind::NotFound) cursor->rewound = 1;
  AfterWrite(cursor);
  return 1;
}

namespace {

// The running statement transaction: its frame (null when none) and the
// runtime it was begun in.
TxnFrame* g_statement = nullptr;
u32 g_statement_generation = 0;
const GlueCursor* g_statement_cursor = nullptr;  // the cursor whose table it locked

bool StatementLive() {
  return g_statement != nullptr && g_statement_generation == GLUE_RuntimeGeneration &&
         GLUE_RuntimeAlive();
}

// Rolls the statement transaction back: freeing its frame runs its
// handler's rollback, which never raises. A frame of a runtime that has
// gone went with it.
void RollBackStatement() {
  TxnFrame* frame = g_statement;
  const bool live = StatementLive();
  g_statement = nullptr;
  if (!live) return;
  GLUE_Run(GLUE_SILENT, [&] {
    if (DB_TxnOuter == frame) MEM_Free(frame);
    NC_ClearRequestContext();
  });
}

sql::IsamMsg Refused(sql::IsamSession* session) {
  ISAM_ComposeError(session);
  return sql::ISAM_ERR_GENERAL;
}

}  // namespace

int GLUE_StatementLocks(const GlueCursor* cursor) {
  return cursor != nullptr && cursor == g_statement_cursor && StatementLive() ? 1 : 0;
}

sql::IsamMsg GLUE_OpBeginWrite(sql::IsamTable* table) {
  sql::IsamSession* session = table != nullptr ? table->session : nullptr;
  if (session != nullptr) {
    session->message.clear();
    session->message_pending = false;
  }
  ISAM_SetGlueStatus(ISAM_ST_NONE);
  // A transaction that a statement left without its end (it never came
  // back to end it) is rolled back: nothing of it may join this one.
  if (g_statement != nullptr) RollBackStatement();
  GLUE_WritesBegun++;
  GlueCursor* cursor = GLUE_CursorOf(table);
  if (!Usable(cursor)) return Refused(session);
  bool nested = false;
  const bool ran = GLUE_Run(GLUE_SHOW, [&] {
    if (DB_TxnActive()) {
      nested = true;
      return;
    }
    OwnerFrame kept;
    EXC_PushFrame(&kept, MEM_DefaultOwner);
    DB_TxnBegin();
    EXC_PopFrame(&kept);
    g_statement = DB_TxnTop;
    g_statement_generation = GLUE_RuntimeGeneration;
    g_statement_cursor = nullptr;
    if (cursor->rec->ops->LockTable != nullptr) {
      DB_RecLockTable(cursor->rec, 2);
      g_statement_cursor = cursor;
    }
  });
  if (ran && !nested) return sql::ISAM_OK;
  if (nested) ISAM_SetGlueStatus(ISAM_ST_NONE, "A write transaction is running already");
  RollBackStatement();
  return Refused(session);
}

sql::IsamMsg GLUE_OpEndWrite(sql::IsamTable* table, u32 commit) {
  sql::IsamSession* session = table != nullptr ? table->session : nullptr;
  if (g_statement == nullptr) return sql::ISAM_OK;
  // A rollback takes back records a scan may have kept since the begin.
  GLUE_WritesBegun++;
  if (session != nullptr) {
    session->message.clear();
    session->message_pending = false;
  }
  ISAM_SetGlueStatus(ISAM_ST_NONE);
  if (!StatementLive()) {
    // The runtime ended under the statement, and its transaction with it.
    g_statement = nullptr;
    if (!commit) return sql::ISAM_OK;
    ISAM_SetGlueStatus(ISAM_ST_NONE, ISAM_TEXT_RUNTIME_GONE);
    return Refused(session);
  }
  if (commit) {
    TxnFrame* frame = g_statement;
    bool ended = false;
    const bool ran = GLUE_Run(GLUE_SHOW, [&] {
      // Only the statement's own frame may be on top; anything else would
      // commit a transaction that is not whole.
      if (DB_TxnTop != frame || DB_TxnOuter != frame) return;
      DB_TxnEnd(1);
      ended = true;
      NC_ClearRequestContext();
    });
    if (ran && ended) {
      g_statement = nullptr;
      return sql::ISAM_OK;
    }
    // A commit the database refused is never taken for done: what is left
    // of the transaction is rolled back.
    if (ran) ISAM_SetGlueStatus(ISAM_ST_NONE, "The write transaction was not whole");
    RollBackStatement();
    return Refused(session);
  }
  RollBackStatement();
  return sql::ISAM_OK;
}

sql::IsamMsg GLUE_OpNewRecord(sql::IsamTable* table) { return RunOp(table, ISAM_CursorNewRecord); }
sql::IsamMsg GLUE_OpWriteRecord(sql::IsamTable* table) { return RunOp(table, ISAM_CursorWrite); }
sql::IsamMsg GLUE_OpDeleteRecord(sql::IsamTable* table) { return RunOp(table, ISAM_CursorDelete); }

}  // namespace glue
