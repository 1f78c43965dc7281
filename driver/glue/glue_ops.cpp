// glue_ops.cpp: the glue's table of ISAM operations, assembled from the
// pieces, and its installation.
//
// The operations that take a session first check that the session may work
// (GLUE_SessionUsable): a block of a runtime that was reset or stopped, or a
// clone whose login check failed, gets message 4 and reaches no table. Every
// operation on a table reaches the runtime only through a table opened so.
#include "glue/glue.h"

#include "db/db_calllog.h"
#include "glue/glue_cursor.h"
#include "glue/glue_session.h"
#include "glue/glue_value.h"
#include "glue/glue_write.h"

namespace glue {

namespace {

using sql::IsamMsg;
using sql::IsamSession;
using sql::IsamTable;
using sql::IsamTableList;

// ---- operations that need a usable session ----------------------------------------------

IsamMsg NewTableDef(IsamSession* session, const char* name, IsamTable** table) {
  if (!GLUE_SessionUsable(session)) return sql::ISAM_ERR_GENERAL;
  return GLUE_OpNewTableDef(session, name, table);
}

IsamMsg CheckTableAbsent(IsamSession* session, const char* name) {
  if (!GLUE_SessionUsable(session)) return sql::ISAM_ERR_GENERAL;
  return GLUE_OpCheckTableAbsent(session, name);
}

IsamMsg DropTable(IsamSession* session, const char* name) {
  if (!GLUE_SessionUsable(session)) return sql::ISAM_ERR_GENERAL;
  return GLUE_OpDropTable(session, name);
}

IsamMsg OpenTableList(IsamSession* session, const char* pattern, std::int16_t length,
                      IsamTableList** list) {
  if (!GLUE_SessionUsable(session)) return sql::ISAM_ERR_GENERAL;
  return GLUE_OpOpenTableList(session, pattern, length, list);
}

IsamMsg OpenTable(IsamSession* session, const char* name, std::uint32_t open_flag,
                  IsamTable** table) {
  if (!GLUE_SessionUsable(session)) return sql::ISAM_ERR_GENERAL;
  return GLUE_OpOpenTable(session, name, open_flag, table);
}

// Every member by its name, in the order of sql::IsamOps.
const sql::IsamOps kOps = {
    .open_table_list = OpenTableList,
    .next_table_name = GLUE_OpNextTableName,
    .close_table_list = GLUE_OpCloseTableList,
    .new_table_def = NewTableDef,
    .add_column_def = GLUE_OpAddColumnDef,
    .check_table_absent = CheckTableAbsent,
    .open_table = OpenTable,
    .rewind = GLUE_OpRewind,
    .set_key_order = GLUE_OpSetKeyOrder,
    .restrict = GLUE_OpRestrict,
    .next_record = GLUE_OpNextRecord,
    .get_column = GLUE_OpGetColumn,
    .put_column = GLUE_OpPutColumn,
    .new_record = GLUE_OpNewRecord,
    .write_record = GLUE_OpWriteRecord,
    .delete_record = GLUE_OpDeleteRecord,
    .get_bookmark = GLUE_OpGetBookmark,
    .goto_bookmark = GLUE_OpGotoBookmark,
    .close_table = GLUE_OpCloseTable,
    .drop_table = DropTable,
    .option_from_caption = GLUE_OpOptionFromCaption,
    .open_session = GLUE_OpOpenSession,
    .clone_session = GLUE_OpCloneSession,
    .login = GLUE_OpLogin,
    .logout = GLUE_OpLogout,
    .next_company = GLUE_OpNextCompany,
    .select_company = GLUE_OpSelectCompany,
    .close_company = GLUE_OpCloseCompany,
    .close_session = GLUE_OpCloseSession,
    .free_session = GLUE_OpFreeSession,
    .begin_write = GLUE_OpBeginWrite,
    .end_write = GLUE_OpEndWrite,
    .keep_records = GLUE_OpKeepRecords,
};

}  // namespace

const sql::IsamOps& GLUE_Ops() { return kOps; }

const sql::IsamOps* GLUE_InstallOps() {
  sql::ISAM_SetCallLogHook([](std::uint32_t on) { rt::DB_CallLogOn = on; });
  return sql::ISAM_SetOps(&kOps);
}

}  // namespace glue
