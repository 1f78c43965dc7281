// glue_ops.cpp: the glue's table of ISAM operations, assembled from the
// pieces, and its installation.
//
// The operations that take a session first check that the session may work
// (GLUE_SessionUsable): a block of a runtime that was reset or stopped, or a
// clone whose login check failed, gets message 4 and reaches no table. Every
// operation on a table reaches the runtime only through a table opened so.
#include "glue/glue.h"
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

// In the order of the members of sql::IsamOps.
const sql::IsamOps kOps = {
    OpenTableList,
    GLUE_OpNextTableName,
    GLUE_OpCloseTableList,
    NewTableDef,
    GLUE_OpAddColumnDef,
    CheckTableAbsent,
    OpenTable,
    GLUE_OpRewind,
    GLUE_OpSetKeyOrder,
    GLUE_OpRestrict,
    GLUE_OpNextRecord,
    GLUE_OpGetColumn,
    GLUE_OpPutColumn,
    GLUE_OpNewRecord,
    GLUE_OpWriteRecord,
    GLUE_OpDeleteRecord,
    GLUE_OpGetBookmark,
    GLUE_OpGotoBookmark,
    GLUE_OpCloseTable,
    DropTable,
    GLUE_OpOptionFromCaption,
    GLUE_OpOpenSession,
    GLUE_OpCloneSession,
    GLUE_OpLogin,
    GLUE_OpLogout,
    GLUE_OpNextCompany,
    GLUE_OpSelectCompany,
    GLUE_OpCloseCompany,
    GLUE_OpCloseSession,
    GLUE_OpFreeSession,
    GLUE_OpBeginWrite,
    GLUE_OpEndWrite,
};

}  // namespace

const sql::IsamOps& GLUE_Ops() { return kOps; }

const sql::IsamOps* GLUE_InstallOps() { return sql::ISAM_SetOps(&kOps); }

}  // namespace glue
