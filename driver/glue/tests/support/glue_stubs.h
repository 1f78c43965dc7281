// glue_stubs.h: stand-ins for the glue functions of the cursor, navigation,
// value and session pieces that the tests of restrictions, writes and
// definitions call, for a build without those pieces. Each is a weak
// definition: where the piece's own object is linked in, its definition
// wins. Include it in one source file of a test program.
//
// What they do is the least the tests need: a cursor is alive while it has
// a table handle, searches are the runtime's FIND on the cursor's handle,
// an advance is FIND "-" after a rewind and NEXT after that, and the error
// composition leaves the glue text in the session with the status's number.
#pragma once

#include <cstdio>
#include <cstring>

#include "db/db_err.h"
#include "db/rec_find.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "glue/glue.h"
#include "glue/isam_cache.h"
#include "rt/exc.h"
#include "sql/isam_hook.h"
#include "types/typ.h"

namespace glue {

namespace stub {

// The status's message number, as the session piece maps it.
inline sql::IsamMsg MessageOf(u32 status) {
  return status >= ISAM_ST_RECORD_EXISTS && status <= ISAM_ST_INIT_FAILED
             ? static_cast<sql::IsamMsg>(status - ISAM_ST_RECORD_EXISTS + 12)
             : sql::ISAM_ERR_GENERAL;
}

inline int Find(GlueCursor* cursor, rt::RecBuf* buf, const char* how) {
  char found = 0;
  if (rt::EXC_Region(rt::EXC_REPORT_SILENT, [&] {
        rt::DB_Catch({rt::DB_ERR_NOT_FOUND});
        found = rt::DB_RecFind(cursor->rec, buf, how);
      }) != 0)
    return 2;
  return found != 0 ? 1 : 0;
}

}  // namespace stub

__attribute__((weak)) GlueCursor::~GlueCursor() = default;

__attribute__((weak)) int GLUE_CursorAlive(const GlueCursor* cursor) {
  return cursor != nullptr && cursor->rec != nullptr;
}

__attribute__((weak)) sql::IsamMsg ISAM_ComposeError(sql::IsamSession* session) {
  char text[sql::ISAM_MESSAGE_SIZE] = {};
  const sql::IsamMsg number = stub::MessageOf(ISAM_GlueStatus(text, sizeof text));
  sql::ISAM_SetSessionError(session, number, text);
  return number;
}

__attribute__((weak)) int ISAM_DoubleToText(double value, char* out, std::size_t size) {
  return std::snprintf(out, size, "%.5f", value) > 0 ? 1 : 0;
}

__attribute__((weak)) u32 ISAM_TypeCodeOf(u32 internal) {
  switch (internal) {
    case sql::ISAM_TYPE_BOOL:
      return rt::TYP_BOOLEAN;
    case sql::ISAM_TYPE_S32:
      return rt::TYP_INTEGER;
    case sql::ISAM_TYPE_BCD:
      return rt::TYP_DECIMAL;
    case sql::ISAM_TYPE_DATE:
      return rt::TYP_DATE;
    case sql::ISAM_TYPE_TIME:
      return rt::TYP_TIME;
    case sql::ISAM_TYPE_CODE:
      return rt::TYP_CODE;
    case sql::ISAM_TYPE_STRING:
      return rt::TYP_TEXT;
    default:
      return 0;
  }
}

__attribute__((weak)) u32 ISAM_FieldStorageSize(u32 internal, u32 declared_length) {
  switch (internal) {
    case sql::ISAM_TYPE_BCD:
      return 12;
    case sql::ISAM_TYPE_STRING:
      return declared_length + 1;
    case sql::ISAM_TYPE_CODE:
      return declared_length + 2;
    case sql::ISAM_TYPE_BINARY:
      return declared_length;
    default:
      return 4;
  }
}

__attribute__((weak)) int ISAM_PrepareEdit(GlueCursor* cursor) {
  if (cursor->edit_ready) return 1;
  rt::EXC_Region(rt::EXC_REPORT_SILENT,
                 [&] { rt::DB_RecCopyRecord(cursor->rec, cursor->edit, cursor->current); });
  cursor->edit_ready = 1;
  return 1;
}

__attribute__((weak)) int ISAM_FindEqual(GlueCursor* cursor, rt::RecBuf* buf) {
  return stub::Find(cursor, buf, "=") == 1 ? 1 : 0;
}

__attribute__((weak)) int ISAM_FindBefore(GlueCursor* cursor, rt::RecBuf* buf) {
  return stub::Find(cursor, buf, "<");
}

__attribute__((weak)) int ISAM_CursorNext(GlueCursor* cursor) {
  if (cursor->rewound) {
    cursor->rewound = 0;
    return stub::Find(cursor, cursor->current, "-");
  }
  u32 steps = 0;
  if (rt::EXC_Region(rt::EXC_REPORT_SILENT,
                     [&] { steps = rt::DB_RecNext(cursor->rec, cursor->current, 1); }) != 0)
    return 2;
  return steps != 0 ? 1 : 0;
}

__attribute__((weak)) int ISAM_OpenCursor(const char* name, sql::IsamSession* session,
                                          GlueCursor** out) {
  if (ISAM_CachedTableNumber(name) == 0) {
    ISAM_SetGlueStatus(ISAM_ST_TABLE_MISSING);
    return 0;
  }
  *out = new GlueCursor;
  (*out)->session = session;
  return 1;
}

__attribute__((weak)) int ISAM_CloseCursor(GlueCursor* cursor) {
  delete cursor;
  return 1;
}

}  // namespace glue
