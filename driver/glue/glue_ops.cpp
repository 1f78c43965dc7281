// glue_ops.cpp: the glue's table of ISAM operations, assembled from the
// pieces, and its installation.
//
// The operations that take a session first check that the session may work
// (GLUE_SessionUsable): a block of a runtime that was reset or stopped, or a
// clone whose login check failed, gets message 4 and reaches no table. Every
// operation on a table reaches the runtime only through a table opened so.
#include <cstring>

#include "glue/glue.h"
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

// ---- table lists and cursors: not in this build yet --------------------------------------

constexpr const char kNoCursor[] = "Tables cannot be listed or opened in this build";

IsamMsg NoCursor(IsamSession* session) {
  if (GLUE_SessionUsable(session))
    sql::ISAM_SetSessionError(session, sql::ISAM_ERR_GENERAL,
                              sql::ISAM_MessageText(sql::ISAM_MSG_PREFIX, kNoCursor));
  return sql::ISAM_ERR_GENERAL;
}
IsamMsg OpenTableList(IsamSession* session, const char*, std::int16_t, IsamTableList**) {
  return NoCursor(session);
}
IsamMsg NextTableName(IsamTableList*, char*, std::size_t) { return sql::ISAM_ERR_NO_DATA; }
IsamMsg CloseTableList(IsamTableList* list) {
  delete list;
  return sql::ISAM_OK;
}
IsamMsg OpenTable(IsamSession* session, const char*, std::uint32_t, IsamTable**) {
  return NoCursor(session);
}
IsamMsg TableFails(IsamTable*) { return sql::ISAM_ERR_GENERAL; }
IsamMsg SetKeyOrder(IsamTable*, std::uint16_t, const std::uint16_t*, const std::uint32_t*) {
  return sql::ISAM_ERR_GENERAL;
}
IsamMsg GetBookmark(IsamTable*, std::uint32_t*) { return sql::ISAM_ERR_GENERAL; }
IsamMsg GotoBookmark(IsamTable*, std::uint32_t) { return sql::ISAM_ERR_GENERAL; }
IsamMsg CloseTable(IsamTable* table) {
  delete table;
  return sql::ISAM_OK;
}

const sql::IsamOps kOps = {
    OpenTableList,       NextTableName,       CloseTableList,
    NewTableDef,         GLUE_OpAddColumnDef, CheckTableAbsent,
    OpenTable,           TableFails,          SetKeyOrder,
    GLUE_OpRestrict,     TableFails,          GLUE_OpGetColumn,
    GLUE_OpPutColumn,    GLUE_OpNewRecord,    GLUE_OpWriteRecord,
    GLUE_OpDeleteRecord, GetBookmark,         GotoBookmark,
    CloseTable,          DropTable,           GLUE_OpOptionFromCaption,
    GLUE_OpOpenSession,  GLUE_OpCloneSession, GLUE_OpLogin,
    GLUE_OpLogout,       GLUE_OpNextCompany,  GLUE_OpSelectCompany,
    GLUE_OpCloseCompany, GLUE_OpCloseSession, GLUE_OpFreeSession,
};

}  // namespace

const sql::IsamOps& GLUE_Ops() { return kOps; }

const sql::IsamOps* GLUE_InstallOps() { return sql::ISAM_SetOps(&kOps); }

}  // namespace glue
