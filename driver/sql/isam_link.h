// isam_link.h: what the SQL front end needs of the ISAM layer, as one narrow
// interface: open a table by name, close it, and the session's user name.
//
// The parse tree closes the tables the semantic pass opened when it is freed;
// the semantic pass opens tables to resolve names and reads the user name for
// USER. The ISAM layer installs its implementation with ISAM_SetLink; tests
// install a double. Without one, nothing can be opened (OpenTable gives
// ISAM message 4) and closing is a no-op.
#pragma once

#include <cstdint>

namespace sql {

// Handles of the ISAM layer. The front end, the executor and the ODBC
// statement record only point at them.
struct IsamSession;    // one connection's session block
struct IsamTable;      // an open table
struct IsamTableList;  // a table-name list (SQLTables, SQLColumns)
struct OptionCache;    // a statement's cache of Option field captions

class IsamLink {
 public:
  virtual ~IsamLink() = default;

  // Opens table `name` (ANSI, NUL-terminated) in `session`. Returns 0 and
  // the table in *table, or an ISAM message number (1 to 22) whose complete
  // text the session keeps; *table is then nullptr.
  virtual std::uint16_t OpenTable(IsamSession* session, const char* name, IsamTable** table) = 0;

  // Closes a table OpenTable gave out. Called once per table.
  virtual void CloseTable(IsamTable* table) = 0;

  // The user name of the session's login (the value of USER); never null.
  virtual const char* UserName(IsamSession* session) = 0;
};

// Installs `link` for the process (nullptr restores the empty default) and
// returns the one it replaces. The link must outlive every tree built while
// it is installed.
IsamLink* ISAM_SetLink(IsamLink* link);

// The installed link, or the empty default; never null.
IsamLink& ISAM_Link();

}  // namespace sql
