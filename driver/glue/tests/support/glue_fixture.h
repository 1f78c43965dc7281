// glue_fixture.h: the record runtime on the in-memory table class with its
// write side, the driver's message hook, a session, and ISAM tables whose
// cursors are built directly on a runtime table handle.
//
// The fixture starts the runtime itself, not through the session; it marks
// the start and the end as the session's start and stop do, so that the
// cursors it builds count as alive. The driver's string table is stood for
// by texts that name their number ("message 12 "), so a composed session
// text shows which message it carries.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/obj_load.h"
#include "db/rec_key.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "glue/glue.h"
#include "glue/glue_session.h"
#include "glue/isam_cache.h"
#include "sql/isam.h"
#include "sql/isam_hook.h"
#include "support/memtable_filter.h"
#include "write_fixture.h"

namespace gluetest {

using namespace rt;

struct ColumnSpec {
  const char* name;
  u32 internal;  // sql::ISAM_TYPE_*
  u32 field;
};

class GlueTest : public dbtest::WriteTest {
 protected:
  void SetUp() override {
    WriteTest::SetUp();
    glue::GLUE_MarkRuntimeStarted();
    savedStrings_ = sql::ISAM_SetStringLoader(NumberedStrings);
    savedHook_ = ERR_ShowMessageHook;
    ERR_ShowMessageHook = sql::ISAM_MessageHook;
    glue::ISAM_SetGlueStatus(glue::ISAM_ST_NONE);
    glue::ISAM_TableNameCache.clear();
    // The Object table: the rename cascade and the definitions read it.
    objectTD_ = DB_ObjTableTD();
    chain_->define(DB_TABLE_OBJECT, objectTD_);
    Rec* rec = DB_RecOpenObjectTable();
    objects_ = dbtest::MemTableOf(rec);
    dbtest::MemTableApplyFilters(objects_);
    DB_RecClose(rec);
  }
  void TearDown() override {
    for (sql::IsamTable* t : tables_) Close(t);
    tables_.clear();
    glue::ISAM_TableNameCache.clear();
    glue::ISAM_SetGlueStatus(glue::ISAM_ST_NONE);
    ERR_ShowMessageHook = savedHook_;
    sql::ISAM_SetStringLoader(savedStrings_);
    glue::GLUE_MarkRuntimeEnded();
    WriteTest::TearDown();
  }

  // An open ISAM table of runtime table `number` with the columns given,
  // its cursor on its own handle; closed by the fixture.
  sql::IsamTable* Table(i32 number, const std::vector<ColumnSpec>& columns) {
    auto* cursor = new glue::GlueCursor;
    cursor->rec = Open(number);
    cursor->table_number = static_cast<u32>(number);
    cursor->current = DB_RecBufAlloc(cursor->rec);
    cursor->edit = DB_RecBufAlloc(cursor->rec);
    cursor->session = &session_;
    cursor->generation = glue::GLUE_RuntimeGeneration;
    auto* table = new sql::IsamTable;
    table->session = &session_;
    table->mode = sql::ISAM_MODE_OPEN;
    table->cursor = cursor;
    table->column_count = static_cast<u32>(columns.size());
    table->columns = new sql::IsamColumn[columns.size()];
    for (std::size_t i = 0; i < columns.size(); i++) {
      table->columns[i].name = columns[i].name;
      table->columns[i].internal_type = columns[i].internal;
      table->columns[i].field_number = columns[i].field;
    }
    tables_.push_back(table);
    return table;
  }
  // The text of a driver message as the fixture's string table gives it.
  static std::string Msg(u32 id) { return sql::ISAM_MessageText(id); }
  // The session text is the message prefix followed by a runtime's text.
  bool HasRuntimeText() const {
    const std::string prefix = Msg(sql::ISAM_MSG_PREFIX);
    return session_.message.size() > prefix.size() && session_.message.starts_with(prefix);
  }
  static glue::GlueCursor* CursorOf(sql::IsamTable* table) {
    return static_cast<glue::GlueCursor*>(table->cursor);
  }

  sql::IsamSession session_;
  TD* objectTD_ = nullptr;
  dbtest::MemTable* objects_ = nullptr;

 private:
  void Close(sql::IsamTable* table) {
    delete CursorOf(table);  // closes its handle and frees its buffers
    delete[] table->columns;
    delete table;
  }

  static std::size_t NumberedStrings(u32 id, char* buffer, std::size_t size) {
    const int n = std::snprintf(buffer, size, "message %u ", id);
    return n > 0 ? std::min(static_cast<std::size_t>(n), size - 1) : 0;
  }

  ErrShowHook savedHook_ = nullptr;
  sql::IsamStringLoader savedStrings_ = nullptr;
  std::vector<sql::IsamTable*> tables_;
};

}  // namespace gluetest
