// cursor_stand_ins.h: stand-ins, for the cursor tests alone, of what the
// session, value, write and definition pieces of the glue define: the glue
// status, the composed error, the runtime's generation, the BLOB read cache
// and the table creation. Include it in one test program only; remove each
// stand-in once its piece is in the library.
#pragma once

#include <cstdio>
#include <string>

#include "glue/glue_cursor.h"
#include "sql/isam_hook.h"

namespace glue {

u32 ISAM_GlueStatusValue = 0;
u32 GLUE_RuntimeGeneration = 0;
inline int g_standInAlive = 1;
inline u32 g_blobClears = 0;

void ISAM_SetGlueStatus(u32 status, const char* text) {
  ISAM_GlueStatusValue = status;
  std::snprintf(sql::ISAM_LastRuntimeMessage, sizeof sql::ISAM_LastRuntimeMessage, "%s",
                text != nullptr ? text : "");
}

sql::IsamMsg ISAM_ComposeError(sql::IsamSession* session) {
  const u32 status = ISAM_GlueStatusValue;
  const sql::IsamMsg number = status >= ISAM_ST_RECORD_EXISTS && status <= ISAM_ST_INIT_FAILED
                                  ? static_cast<sql::IsamMsg>(status - 988)
                                  : sql::ISAM_ERR_GENERAL;
  sql::ISAM_SetSessionError(session, number, sql::ISAM_LastRuntimeMessage);
  ISAM_SetGlueStatus(ISAM_ST_NONE, nullptr);
  return number;
}

int GLUE_RuntimeAlive() { return g_standInAlive; }
void ISAM_BlobCacheClear() { g_blobClears++; }
void ISAM_BlobCacheForget(const GlueCursor*) {}
sql::IsamMsg GLUE_CreateTable(sql::IsamTable*) { return sql::ISAM_OK; }

}  // namespace glue
