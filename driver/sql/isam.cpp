// isam.cpp: the ISAM interface's own part: the installed table of operations
// and the forwarding ISAM_* functions, the checks done before every call, the
// session's failure text, the pass-through stubs and the column description
// shared by the implementations.
#include "sql/isam.h"

#include <cstdio>
#include <cstring>

namespace sql {

namespace {

// Longest message text kept, without its NUL; the buffers handed to callers hold ISAM_TEXT_SIZE
// bytes, one more than this.
constexpr std::size_t kMaxText = ISAM_TEXT_SIZE - 1;  // 1024 characters and a NUL

// ---- The empty default: nothing is installed, nothing can be reached ----------------------------

IsamMsg NoTableList(IsamSession*, const char*, std::int16_t, IsamTableList** list) {
  *list = nullptr;
  return ISAM_ERR_GENERAL;
}
// Answers "no more names" rather than a failure, so a loop over names simply ends.
IsamMsg NoNextName(IsamTableList*, char*, std::size_t) { return ISAM_ERR_NO_DATA; }
// Closing succeeds even with nothing installed, as in NoClose and NoSession, so cleanup code gets
// no second error after a failed open.
IsamMsg NoList(IsamTableList*) { return ISAM_OK; }
IsamMsg NoNewDef(IsamSession*, const char*, IsamTable** table) {
  *table = nullptr;
  return ISAM_ERR_GENERAL;
}
IsamMsg NoAddColumn(IsamTable*, const char*, std::uint16_t, std::uint32_t, std::uint32_t) {
  return ISAM_ERR_GENERAL;
}
IsamMsg NoSessionName(IsamSession*, const char*) { return ISAM_ERR_GENERAL; }
IsamMsg NoOpen(IsamSession*, const char*, std::uint32_t, IsamTable** table) {
  *table = nullptr;
  return ISAM_ERR_GENERAL;
}
IsamMsg NoTable(IsamTable*) { return ISAM_ERR_GENERAL; }
// 3 tells the caller that no key gives the wanted order, which is a different answer from the
// general failure 4.
IsamMsg NoKeyOrder(IsamTable*, std::uint16_t, const std::uint16_t*, const std::uint32_t*) {
  return ISAM_ERR_NOT_SUPPORTED;
}
IsamMsg NoRestrict(IsamTable*, std::uint16_t, const std::uint16_t*, const std::uint16_t*,
                   const std::int16_t*, const void* const*, const std::int32_t*) {
  return ISAM_ERR_GENERAL;
}
IsamMsg NoGet(IsamTable*, std::uint16_t, std::int32_t, std::int16_t, void*, std::int32_t,
              std::int32_t*, OptionCache**) {
  return ISAM_ERR_GENERAL;
}
IsamMsg NoPut(IsamTable*, std::uint16_t, std::int16_t, const void*, std::int32_t, OptionCache**) {
  return ISAM_ERR_GENERAL;
}
IsamMsg NoGetBookmark(IsamTable*, std::uint32_t* bookmark) {
  *bookmark = 0;
  return ISAM_ERR_GENERAL;
}
IsamMsg NoGotoBookmark(IsamTable*, std::uint32_t) { return ISAM_ERR_GENERAL; }
IsamMsg NoClose(IsamTable*) { return ISAM_OK; }
IsamMsg NoEndWrite(IsamTable*, std::uint32_t) { return ISAM_OK; }
int NoOption(OptionCache**, std::uint32_t, std::uint32_t, std::int32_t*, const char*) { return 0; }
// No session exists yet to hold the failure text, so it goes straight into the caller's buffer,
// which must have room for ISAM_TEXT_SIZE bytes. The "%s" keeps a percent sign in the loaded
// string from being read as a format.
IsamMsg NoOpenSession(const ConnectParams&, IsamSession** session, char* text) {
  *session = nullptr;
  std::snprintf(text, ISAM_TEXT_SIZE, "%s", ISAM_MessageText(ISAM_ERR_GENERAL).c_str());
  return ISAM_ERR_GENERAL;
}
IsamMsg NoCloneSession(IsamSession*, IsamSession** session, char* text) {
  return NoOpenSession(ConnectParams{}, session, text);
}
// Login and company selection fail with their own numbers, 10 and 11, because those are the
// failures their callers are told to expect.
IsamMsg NoLogin(IsamSession*, const char*, const char*) { return ISAM_ERR_INVALID_LOGIN; }
IsamMsg NoSession(IsamSession*) { return ISAM_OK; }
IsamMsg NoNextCompany(IsamSession*, char*, std::size_t) { return ISAM_ERR_GENERAL; }
IsamMsg NoSelectCompany(IsamSession*, const char*) { return ISAM_ERR_UNKNOWN_COMPANY; }
// Serves as both close_session and free_session. The default opens no session itself, so a block
// that arrives here was allocated elsewhere and must come from new.
IsamMsg FreeOnly(IsamSession* session) {
  delete session;
  return ISAM_OK;
}

// The designators have to follow the member order of IsamOps. A member left out is a null pointer,
// and most ISAM_* functions call through their member without testing it, so a new operation needs
// an entry here as well. begin_write fails while end_write succeeds: a changing statement stops at
// its start, and ending it does no harm.
constexpr IsamOps kNoIsam = {
    .open_table_list = NoTableList,
    .next_table_name = NoNextName,
    .close_table_list = NoList,
    .new_table_def = NoNewDef,
    .add_column_def = NoAddColumn,
    .check_table_absent = NoSessionName,
    .open_table = NoOpen,
    .rewind = NoTable,
    .set_key_order = NoKeyOrder,
    .restrict = NoRestrict,
    .next_record = NoTable,
    .get_column = NoGet,
    .put_column = NoPut,
    .new_record = NoTable,
    .write_record = NoTable,
    .delete_record = NoTable,
    .get_bookmark = NoGetBookmark,
    .goto_bookmark = NoGotoBookmark,
    .close_table = NoClose,
    .drop_table = NoSessionName,
    .option_from_caption = NoOption,
    .open_session = NoOpenSession,
    .clone_session = NoCloneSession,
    .login = NoLogin,
    .logout = NoSession,
    .next_company = NoNextCompany,
    .select_company = NoSelectCompany,
    .close_company = NoSession,
    .close_session = FreeOnly,
    .free_session = FreeOnly,
    .begin_write = NoTable,
    .end_write = NoEndWrite,
};

// Null stands for kNoIsam; ISAM_Ops makes that choice on each call, so a newly installed table
// takes effect at the next ISAM_* call.
const IsamOps* g_ops = nullptr;
IsamStringLoader g_strings = nullptr;

// A failure found here, before the implementation is called: message 4 with
// the general text, or with the given text.
IsamMsg Refuse(IsamSession* session, const std::string& text = {}) {
  // The number is 4 whatever the text says: a write refused on a read-only source returns 4 with
  // the text of string 20, not ISAM_ERR_READ_ONLY. An empty text, as when no string loader is
  // installed, falls back to the general one. With a null session nothing is stored and the caller
  // gets the number alone.
  ISAM_SetSessionError(session, ISAM_ERR_GENERAL,
                       text.empty() ? ISAM_MessageText(ISAM_ERR_GENERAL) : text);
  return ISAM_ERR_GENERAL;
}

std::string UnknownTypeText(std::int16_t c_type) {
  // The longest number, -32768, takes 6 characters in place of the 2 of "%d", so 4 extra bytes are
  // needed and 8 are there; sizeof already counts the NUL.
  char text[sizeof(ISAM_TEXT_UNKNOWN_SQL_TYPE) + 8];
  std::snprintf(text, sizeof text, ISAM_TEXT_UNKNOWN_SQL_TYPE, static_cast<int>(c_type));
  return text;
}

// Writes and definitions are refused on a read-only data source before the
// implementation sees them.
bool ReadOnly(const IsamSession* session) { return session != nullptr && session->read_only != 0; }

// Column indexes count from 0, so with 3 columns 0 to 2 pass and 3 is refused. A table without a
// column array has no valid index, whatever its count says.
bool ValidColumn(const IsamTable* table, std::uint16_t column) {
  return table->columns != nullptr && column < table->column_count;
}

}  // namespace

bool ISAM_IsColumnCType(std::int16_t c_type) {
  // ISAM_C_TIMESTAMP (11) falls to the default on purpose: reads and writes in it then fail with
  // the "Unknown SQL type" text. A type added here reaches the implementation's get_column and
  // put_column, which must handle it first.
  switch (c_type) {
    case ISAM_C_SLONG:
    case ISAM_C_BIT:
    case ISAM_C_BINARY:
    case ISAM_C_CHAR:
    case ISAM_C_DOUBLE:
    case ISAM_C_DATE:
    case ISAM_C_TIME:
      return true;
    default:
      return false;
  }
}

// The previous table is returned so that a test can put it back. Blocks opened under one table are
// closed through whichever is installed at that time, so swap only when no session, table or list
// is open.
const IsamOps* ISAM_SetOps(const IsamOps* ops) {
  const IsamOps* previous = g_ops;
  g_ops = ops;
  return previous;
}

const IsamOps& ISAM_Ops() { return g_ops != nullptr ? *g_ops : kNoIsam; }

namespace {
IsamCallLogFn g_callLogHook = nullptr;
std::uint32_t g_callLog = 0;
}  // namespace

// The hook is not called with the current value here; a switch set earlier reaches it only at the
// next ISAM_SetCallLog.
IsamCallLogFn ISAM_SetCallLogHook(IsamCallLogFn hook) {
  IsamCallLogFn previous = g_callLogHook;
  g_callLogHook = hook;
  return previous;
}

void ISAM_SetCallLog(std::uint32_t on) {
  // Any non-zero value is stored and passed on as 1. The hook runs on every call, even when the
  // value has not changed.
  g_callLog = on != 0;
  if (g_callLogHook) g_callLogHook(g_callLog);
}

std::uint32_t ISAM_CallLog() { return g_callLog; }

IsamStringLoader ISAM_SetStringLoader(IsamStringLoader loader) {
  IsamStringLoader previous = g_strings;
  g_strings = loader;
  return previous;
}

std::string ISAM_MessageText(std::uint32_t id, const char* extra) {
  char buffer[ISAM_TEXT_SIZE] = {};
  std::size_t n = g_strings != nullptr ? g_strings(id, buffer, sizeof buffer) : 0;
  // The loader reports the length itself; the limit keeps the string construction below inside the
  // buffer, whatever it returns.
  if (n > kMaxText) n = kMaxText;
  std::string text(buffer, n);
  if (extra != nullptr) {
    const std::size_t more = std::strlen(extra);
    // The extra text goes in whole or not at all, so a name is never shown cut. With 1000
    // characters loaded, 23 more give 1023 and are added; 24 more give 1024 and are dropped.
    if (text.size() + more < kMaxText) text.append(extra, more);
  }
  return text;
}

void ISAM_SetSessionError(IsamSession* session, IsamMsg number, const std::string& text) {
  if (session == nullptr) return;
  // With ISAM_OK only the text is replaced and the last message number stays. A text not yet
  // fetched is overwritten: the session holds one failure at a time.
  if (number != ISAM_OK) session->last_message = number;
  session->message.assign(text, 0, kMaxText);
  session->message_pending = true;
}

// The caller must set column.field_number and column.table_number first, since an Option column
// copies them below. The later steps override the rank chosen by the earlier ones, so their order
// matters.
void ISAM_DescribeColumn(IsamColumn& column, const IsamSession& session,
                         std::uint32_t internal_type, std::uint32_t data_size,
                         std::uint32_t key_position) {
  std::uint32_t type = internal_type;
  // Only the row lookup uses the caption type. The switch and the tests below go by internal_type,
  // so an Option column keeps its flag and rank however the session shows it.
  if (type == ISAM_TYPE_OPTION && session.option_type == ISAM_OPTION_TEXT)
    type = ISAM_TYPE_OPTIONTEXT;
  // Null when no row describes the type; the SQL type then becomes 0, and so does the precision of
  // types that take it from the row.
  const SqlTypeInfo* row = ISAM_TypeByDbCode(type);
  column.internal_type = internal_type;
  column.sql_type = row != nullptr ? row->data_type : 0;
  column.scale = 0;
  column.rank = ISAM_RANK_NEVER;
  // The flags are cleared first because the code below only ever sets them; a column block used
  // before would otherwise keep old ones.
  column.in_primary_key = 0;
  column.flow_filter = column.code = column.option = 0;
  switch (internal_type) {
    case ISAM_TYPE_CODE:
    // For example, a Code field declared with length 10 is stored in 12 bytes and gets precision
    // 11; a Text field of 30 is stored in 31 and gets 30. A size of 0 gives 0 instead of wrapping
    // round to a huge unsigned number.
    case ISAM_TYPE_STRING:
      // Code data holds a prefix byte and a terminator, Text a terminator:
      // the precision is the declared length + 1 for Code, the length for Text.
      column.precision = data_size > 0 ? data_size - 1 : 0;
      column.code = internal_type == ISAM_TYPE_CODE ? 1 : 0;
      column.rank = ISAM_RANK_ORDINARY;
      break;
    case ISAM_TYPE_BINARY:
      column.precision = data_size;
      break;
    default:
      column.precision = row != nullptr ? row->precision : 0;
      break;
  }
  // Relies on the ids 60 to 65 being consecutive: Boolean, integer, Decimal, date, time and
  // Option. Code and Text got their rank in the switch; BLOB and Binary types keep
  // ISAM_RANK_NEVER.
  if (internal_type >= ISAM_TYPE_BOOL && internal_type <= ISAM_TYPE_OPTION)
    column.rank = ISAM_RANK_ORDINARY;
  if (internal_type == ISAM_TYPE_BCD) column.scale = 5;
  if (internal_type == ISAM_TYPE_OPTION) {
    column.option = 1;
    column.option_field = column.field_number;
    column.option_table = column.table_number;
  }
  // Key position 1 gives rank 50, positions from 2 on give 10, and 0 leaves the rank alone. Key
  // membership also lifts a type that otherwise has ISAM_RANK_NEVER.
  if (key_position != 0 && internal_type != ISAM_TYPE_FILTER) {
    column.rank = key_position == 1 ? ISAM_RANK_FIRST_KEY : ISAM_RANK_KEY;
    column.in_primary_key = 1;
  }
  if (internal_type == ISAM_TYPE_FILTER) {
    column.flow_filter = 1;
    column.rank = ISAM_RANK_FILTER;
  }
}

// ---- Table names --------------------------------------------------------------------------------

IsamMsg ISAM_OpenTableList(IsamSession* session, const char* pattern, std::int16_t length,
                           IsamTableList** list) {
  if (list == nullptr) return ISAM_ERR_GENERAL;
  *list = nullptr;
  // A null pattern is accepted only with length 0, which asks for every name.
  if (session == nullptr || length < 0 || (length > 0 && pattern == nullptr))
    return Refuse(session);
  session->last_message = 0;
  return ISAM_Ops().open_table_list(session, pattern, length, list);
}

IsamMsg ISAM_NextTableName(IsamTableList* list, char* name, std::size_t size) {
  if (list == nullptr || name == nullptr || size == 0) return ISAM_ERR_GENERAL;
  return ISAM_Ops().next_table_name(list, name, size);
}

IsamMsg ISAM_CloseTableList(IsamTableList* list) {
  if (list == nullptr) return ISAM_OK;
  // Done before forwarding because the implementation frees the list, after which its session
  // pointer can no longer be read.
  if (list->session != nullptr) list->session->last_message = 0;
  return ISAM_Ops().close_table_list(list);
}

// ---- Tables -------------------------------------------------------------------------------------

IsamMsg ISAM_NewTableDef(IsamSession* session, const char* name, IsamTable** table) {
  if (table == nullptr) return ISAM_ERR_GENERAL;
  *table = nullptr;
  if (session == nullptr || name == nullptr) return Refuse(session);
  session->last_message = 0;
  // Checked after last_message is cleared, so that the refusal's own number remains in the
  // session.
  if (ReadOnly(session)) return Refuse(session, ISAM_MessageText(ISAM_ERR_READ_ONLY));
  return ISAM_Ops().new_table_def(session, name, table);
}

IsamMsg ISAM_AddColumnDef(IsamTable* table, const char* name, std::uint16_t type_row,
                          std::uint32_t precision, std::uint32_t scale) {
  if (table == nullptr) return ISAM_ERR_GENERAL;
  // type_row is an index into ISAM_TypeTable, so 23 is the last valid one. Columns can be added
  // only while the table is a new definition, not once it is open.
  if (name == nullptr || type_row >= ISAM_TYPE_ROWS || table->mode != ISAM_MODE_NEW_DEF)
    return Refuse(table->session);
  return ISAM_Ops().add_column_def(table, name, type_row, precision, scale);
}

IsamMsg ISAM_CheckTableAbsent(IsamSession* session, const char* name) {
  if (session == nullptr || name == nullptr) return Refuse(session);
  return ISAM_Ops().check_table_absent(session, name);
}

IsamMsg ISAM_OpenTable(IsamSession* session, const char* name, std::uint32_t open_flag,
                       IsamTable** table) {
  if (table == nullptr) return ISAM_ERR_GENERAL;
  *table = nullptr;
  if (session == nullptr || name == nullptr) return Refuse(session);
  session->last_message = 0;
  return ISAM_Ops().open_table(session, name, open_flag, table);
}

IsamMsg ISAM_Rewind(IsamTable* table) {
  if (table == nullptr || table->mode != ISAM_MODE_OPEN) return ISAM_ERR_GENERAL;
  return ISAM_Ops().rewind(table);
}

IsamMsg ISAM_SetKeyOrder(IsamTable* table, std::uint16_t count, const std::uint16_t* columns,
                         const std::uint32_t* descending) {
  if (table == nullptr || table->mode != ISAM_MODE_OPEN) return ISAM_ERR_GENERAL;
  if (count > 0) {
    if (columns == nullptr || descending == nullptr) return Refuse(table->session);
    // All indexes are checked before the call, so one bad index refuses the whole request and the
    // implementation's present order stays as it was.
    for (std::uint16_t i = 0; i < count; ++i)
      if (!ValidColumn(table, columns[i])) return Refuse(table->session);
  }
  return ISAM_Ops().set_key_order(table, count, columns, descending);
}

IsamMsg ISAM_Restrict(IsamTable* table, std::uint16_t count, const std::uint16_t* columns,
                      const std::uint16_t* operators, const std::int16_t* value_types,
                      const void* const* values, const std::int32_t* lengths) {
  if (table == nullptr || table->mode != ISAM_MODE_OPEN) return ISAM_ERR_GENERAL;
  if (count > 0) {
    // The five arrays run in parallel, one entry per comparison. With count 0 they may all be
    // null; the call then just drops the earlier restrictions.
    if (columns == nullptr || operators == nullptr || value_types == nullptr || values == nullptr ||
        lengths == nullptr)
      return Refuse(table->session);
    for (std::uint16_t i = 0; i < count; ++i)
      if (!ValidColumn(table, columns[i])) return Refuse(table->session);
  }
  return ISAM_Ops().restrict(table, count, columns, operators, value_types, values, lengths);
}

IsamMsg ISAM_NextRecord(IsamTable* table) {
  if (table == nullptr || table->mode != ISAM_MODE_OPEN) return ISAM_ERR_GENERAL;
  return ISAM_Ops().next_record(table);
}

IsamMsg ISAM_GetColumn(IsamTable* table, std::uint16_t column, std::int32_t offset,
                       std::int16_t c_type, void* buffer, std::int32_t size, std::int32_t* length,
                       OptionCache** cache) {
  if (table == nullptr || length == nullptr) return ISAM_ERR_GENERAL;
  if (table->session != nullptr) table->session->last_message = 0;
  // Only a text or byte read into no room at all may come without a buffer.
  const bool sized = c_type == ISAM_C_CHAR || c_type == ISAM_C_BINARY;
  // These checks come before the type check: a bad column or offset gives length 0 and the general
  // text even if the C type is unknown too. A null buffer passes only for text or bytes with no
  // room, which lets a caller ask for the length alone.
  if (table->mode != ISAM_MODE_OPEN || !ValidColumn(table, column) || offset < 0 ||
      (buffer == nullptr && (!sized || size > 0)) || cache == nullptr) {
    *length = 0;
    return Refuse(table->session);
  }
  if (!ISAM_IsColumnCType(c_type)) {
    // A read in a type the interface does not know: the column is reported
    // NULL and the read fails with the general message.
    *length = -1;  // NULL
    return Refuse(table->session, UnknownTypeText(c_type));
  }
  return ISAM_Ops().get_column(table, column, offset, c_type, buffer, size, length, cache);
}

IsamMsg ISAM_PutColumn(IsamTable* table, std::uint16_t column, std::int16_t c_type,
                       const void* value, std::int32_t length, OptionCache** cache) {
  if (table == nullptr) return ISAM_ERR_GENERAL;
  if (table->session != nullptr) table->session->last_message = 0;
  // The type is checked before the column here, the reverse of ISAM_GetColumn, so an unknown type
  // is named in the text even when the column is wrong as well. A null value is not refused here;
  // put_column receives it as given.
  if (!ISAM_IsColumnCType(c_type)) return Refuse(table->session, UnknownTypeText(c_type));
  if (table->mode != ISAM_MODE_OPEN || !ValidColumn(table, column) || cache == nullptr)
    return Refuse(table->session);
  return ISAM_Ops().put_column(table, column, c_type, value, length, cache);
}

namespace {

// Shared gate of the row writes and of ISAM_BeginWrite. A table that is null or not open gives 4
// without a text; a read-only session gives 4 with one.
IsamMsg Write(IsamTable* table, IsamMsg (*op)(IsamTable*)) {
  if (table == nullptr || table->mode != ISAM_MODE_OPEN) return ISAM_ERR_GENERAL;
  if (ReadOnly(table->session)) return Refuse(table->session, ISAM_MessageText(ISAM_ERR_READ_ONLY));
  return op(table);
}

}  // namespace

IsamMsg ISAM_NewRecord(IsamTable* table) { return Write(table, ISAM_Ops().new_record); }
IsamMsg ISAM_WriteRecord(IsamTable* table) { return Write(table, ISAM_Ops().write_record); }
IsamMsg ISAM_DeleteRecord(IsamTable* table) { return Write(table, ISAM_Ops().delete_record); }

// A table of operations without the two members (a test's partial table)
// runs statements without a transaction of their own.
IsamMsg ISAM_BeginWrite(IsamTable* table) {
  if (ISAM_Ops().begin_write == nullptr) return Write(table, [](IsamTable*) { return ISAM_OK; });
  return Write(table, ISAM_Ops().begin_write);
}

IsamMsg ISAM_EndWrite(IsamTable* table, std::uint32_t commit) {
  // No read-only check here: begin has already refused such a session, and ending a transaction
  // must stay possible.
  if (table == nullptr || table->mode != ISAM_MODE_OPEN) return ISAM_ERR_GENERAL;
  if (ISAM_Ops().end_write == nullptr) return ISAM_OK;
  return ISAM_Ops().end_write(table, commit != 0 ? 1 : 0);
}

IsamMsg ISAM_GetBookmark(IsamTable* table, std::uint32_t* bookmark) {
  if (table == nullptr || bookmark == nullptr || table->mode != ISAM_MODE_OPEN)
    return ISAM_ERR_GENERAL;
  *bookmark = 0;
  return ISAM_Ops().get_bookmark(table, bookmark);
}

IsamMsg ISAM_GotoBookmark(IsamTable* table, std::uint32_t bookmark) {
  if (table == nullptr || table->mode != ISAM_MODE_OPEN) return ISAM_ERR_GENERAL;
  return ISAM_Ops().goto_bookmark(table, bookmark);
}

IsamMsg ISAM_KeepRecords(IsamTable* table, std::uint32_t on) {
  if (table == nullptr || table->mode != ISAM_MODE_OPEN) return ISAM_ERR_GENERAL;
  if (ISAM_Ops().keep_records == nullptr) return ISAM_OK;
  return ISAM_Ops().keep_records(table, on != 0 ? 1 : 0);
}

// The mode is not tested, because both an open table and a new definition end here; closing is
// what creates the defined table.
IsamMsg ISAM_CloseTable(IsamTable* table) {
  if (table == nullptr) return ISAM_OK;
  return ISAM_Ops().close_table(table);
}

IsamMsg ISAM_DropTable(IsamSession* session, const char* name) {
  if (session == nullptr || name == nullptr) return Refuse(session);
  if (ReadOnly(session)) return Refuse(session, ISAM_MessageText(ISAM_ERR_READ_ONLY));
  return ISAM_Ops().drop_table(session, name);
}

// Null arguments give 0, the same answer as a caption that does not match. The int result is a yes
// or no, not a message number.
int ISAM_OptionFromCaption(OptionCache** cache, std::uint32_t table_number,
                           std::uint32_t field_number, std::int32_t* number, const char* caption) {
  if (cache == nullptr || number == nullptr || caption == nullptr) return 0;
  return ISAM_Ops().option_from_caption(cache, table_number, field_number, number, caption);
}

int ISAM_FreeOptionCache(OptionCache** cache) {
  if (cache != nullptr) {
    // The virtual destructor of OptionCache frees the implementation's part, so no operation is
    // needed for this. Clearing the slot makes a second call harmless and lets the next column
    // access build a new cache.
    delete *cache;
    *cache = nullptr;
  }
  return 1;
}

IsamMsg ISAM_PassPrepare(void*, const char*) { return ISAM_ERR_NOT_SUPPORTED; }
IsamMsg ISAM_PassBind(void*) { return ISAM_ERR_NOT_SUPPORTED; }
IsamMsg ISAM_PassFetch(void*) { return ISAM_ERR_NOT_SUPPORTED; }
IsamMsg ISAM_PassClose(void*) { return ISAM_ERR_NOT_SUPPORTED; }

void ISAM_GetErrorText(IsamSession* session, char* buffer) {
  if (buffer == nullptr) return;
  std::string text;
  if (session == nullptr) {
    text = ISAM_MessageText(ISAM_ERR_GENERAL);
  } else if (!session->message_pending) {
    text = ISAM_TEXT_UNKNOWN_ERROR;
  } else {
    text = session->message;
    session->message_pending = false;
    session->message.clear();
  }
  std::snprintf(buffer, ISAM_TEXT_SIZE, "%s", text.c_str());
}

// ---- Sessions -----------------------------------------------------------------------------------

namespace {

void EmptyText(char* text) {
  if (text != nullptr) text[0] = '\0';
}

}  // namespace

IsamMsg ISAM_OpenSession(const ConnectParams& params, IsamSession** session, char* text) {
  if (session == nullptr || text == nullptr) return ISAM_ERR_GENERAL;
  // Emptied before the call so that a success leaves no old failure text in the caller's buffer.
  EmptyText(text);
  *session = nullptr;
  return ISAM_Ops().open_session(params, session, text);
}

IsamMsg ISAM_CloneSession(IsamSession* shared, IsamSession** session, char* text) {
  if (session == nullptr || text == nullptr) return ISAM_ERR_GENERAL;
  EmptyText(text);
  *session = nullptr;
  // Without a session to clone there is nowhere to store a failure, so the text goes into the
  // caller's buffer as in a failed open.
  if (shared == nullptr) {
    std::snprintf(text, ISAM_TEXT_SIZE, "%s", ISAM_MessageText(ISAM_ERR_GENERAL).c_str());
    return ISAM_ERR_GENERAL;
  }
  return ISAM_Ops().clone_session(shared, session, text);
}

IsamMsg ISAM_Login(IsamSession* session, const char* user_id, const char* password) {
  if (session == nullptr) return ISAM_ERR_INVALID_LOGIN;
  // Nulls become empty strings here, so the implementation can use both texts without testing
  // them.
  return ISAM_Ops().login(session, user_id != nullptr ? user_id : "",
                          password != nullptr ? password : "");
}

IsamMsg ISAM_Logout(IsamSession* session) {
  if (session == nullptr) return ISAM_OK;
  return ISAM_Ops().logout(session);
}

// The name buffer is input as well as output: an empty string in it restarts the walk, so it must
// hold a terminated text before the first call.
IsamMsg ISAM_NextCompany(IsamSession* session, char* name, std::size_t size) {
  if (session == nullptr || name == nullptr || size == 0) return ISAM_ERR_GENERAL;
  return ISAM_Ops().next_company(session, name, size);
}

IsamMsg ISAM_SelectCompany(IsamSession* session, const char* name) {
  if (session == nullptr) return ISAM_ERR_UNKNOWN_COMPANY;
  return ISAM_Ops().select_company(session, name != nullptr ? name : "");
}

IsamMsg ISAM_CloseCompany(IsamSession* session) {
  if (session == nullptr) return ISAM_OK;
  return ISAM_Ops().close_company(session);
}

// The session functions that end something accept null and report success, so a connection that
// failed halfway can be taken down without testing which steps were reached.
IsamMsg ISAM_CloseSession(IsamSession* session) {
  if (session == nullptr) return ISAM_OK;
  return ISAM_Ops().close_session(session);
}

IsamMsg ISAM_FreeSession(IsamSession* session) {
  if (session == nullptr) return ISAM_OK;
  return ISAM_Ops().free_session(session);
}

}  // namespace sql
