// nc_database.h: the database object: the one database the process has
// open, on a server or in a local database file, its DbInfo record, its
// properties and its open and close (docs/database-object.md).
//
// The Database is a zeroed runtime block with a destroy handler, reached
// through one process-wide pointer. It is made empty by the connect or the
// local open, filled by DB_OpenDatabase and then owned by the server
// connection, whose destroy handler frees it (through NcDatabaseHooks). While
// it is open the request buffer's databaseOpen flag is set; freeing it clears
// the flag and the pointer and empties the object cache.
//
// Everything the server sends here is outside input: the DbInfo name is
// taken only when it ends within its field, and a property value only when it
// fits the room its reader has for it.
#pragma once

#include "nc/nc_proto.h"
#include "nc/nc_server.h"
#include "rt/rt_base.h"
#include "rt/str.h"

namespace rt {

// ---- database properties -------------------------------------------------------------

// Property ids are type codes of class 0x13: the value's size follows from
// the type.
constexpr u32 NC_DBPROP_CHECK_WORD = 0x134D;   // Integer; must be NC_DB_CHECK_WORD
constexpr u32 NC_DBPROP_CHAR_TABLES = 0x134E;  // the character-table set (TYP_CHARTABLES)
constexpr u32 NC_DBPROP_READ_ONLY = 0x134F;    // Integer, read-only here
constexpr u32 NC_DBPROP_SUPER_ROLE = 0x136F;   // Code: the super-user role ID
constexpr u32 NC_DBPROP_WORD = 0x1370;         // read as a u32
constexpr u32 NC_DB_CHECK_WORD = 0;            // the check word this runtime expects

constexpr u32 NC_ROLE_SIZE = 252;  // bytes of the super-user role (a Code value)

// ---- codes and texts -----------------------------------------------------------------

// Property 0x134D holds another check word than this runtime's.
constexpr ErrorCode NC_ERR_CHECK_WORD = 0x1130490;
// NC_SetDbProperty of 0x134E, 0x134F or 0x136F.
constexpr ErrorCode NC_ERR_PROPERTY_READ_ONLY = 0x1130528;
// %3 the property id, %7 the value's length, %8 the room for it: the server
// sent a property value longer than its reader can hold. The reply is
// dropped.
constexpr ErrorCode NC_ERR_PROPERTY_LONG = 0x11306B0;
// The database's character-table set is empty or holds no case pairs:
// installing it would make upper and lower case the same. Nothing is
// installed and the database is not opened.
constexpr ErrorCode NC_ERR_NO_CHAR_TABLES = 0x11306B1;
// %7 the number of attempts, %9 the name: the server keeps reporting no open
// database together with a name to open.
constexpr ErrorCode NC_ERR_OPEN_REPEATED = 0x11306B2;
// %9 the name, %13 the engine's reason: the local open opened nothing, the
// named file could not be opened and the engine has no database open.
constexpr ErrorCode NC_ERR_OPEN_FAILED = 0x11306B5;
// The local open was given an empty name and the engine has no database open.
constexpr ErrorCode NC_ERR_NO_DATABASE_NAMED = 0x11306B6;
// The super-user role ID when the database's property 0x136F is empty.
constexpr TextId NC_TEXT_SUPER_ROLE = 0x1301F5;
// The super-user role ID as the open reads it (a Code value): property
// 0x136F, or NC_TEXT_SUPER_ROLE of the application language when it is empty.
// Needs the request buffer of a connection to the database.
void NC_ReadSuperUserRole(u8 (&role)[NC_ROLE_SIZE]);

// How many times an open follows the DbInfo name of a server that reports no
// open database.
constexpr u32 NC_OPEN_ATTEMPTS = 3;

// ---- the object ----------------------------------------------------------------------

struct Database {
  u32 id;                          // from DbInfo
  u32 open;                        // 1 once the open succeeded
  char name[NC_NAME_SIZE];         // from DbInfo, zero-terminated
  u32 openMode;                    // DbInfo's word 32, given back on a reopen
  u8 superUserRole[NC_ROLE_SIZE];  // a Code value: prefix byte, text, terminator
  ListNode openTables;             // the open remote tables (kept by the table class)
  u32 openTableCount;
  // The tables locked in the running write transaction are the record
  // runtime's DB_TxnLockedTables (db/txn.h): one list for the whole process.
};

// The process's Database, or null.
Database* NC_Database();
// A new zeroed Database under the innermost frame's owner, replacing (and
// freeing) one that exists.
Database* DB_NewDatabase();
// Frees the process's Database, if any.
void DB_FreeDatabase();

// ---- opening ---------------------------------------------------------------------------

// Opens the database on the current connection and fills the process's
// Database object (made by DB_NewDatabase when there is none). A name (at
// most 263 characters, else TSTR_ERR_TOO_LONG) sends request 0x15 first; an
// empty or null name takes the database the server has open. When the server
// reports no open database but names one, that name is opened, at most
// NC_OPEN_ATTEMPTS times (NC_ERR_OPEN_REPEATED after). When nothing is open
// the Database object is freed and the call returns. Unless quick, the check
// word, the character tables and the super-user role are read, and the
// security tables are defined (the seam below). At the end the Database moves
// under the connection.
void DB_OpenDatabase(const char* name, u32 openMode, u32 quick);

// Opens a local database file: releases the connection's lock object and
// frees its Database (an existing connection only keeps the Windows-logon
// flag), else makes a local connection; opens the database by name, and
// when the engine cannot open that name (0x1130533) takes the database it
// has open, if any, without the login at open. Otherwise, when a database is
// open, the login at open follows (the seam below). When no database is open
// after it, the open fails: NC_ERR_OPEN_FAILED with the name and the engine's
// reason, or NC_ERR_NO_DATABASE_NAMED for an empty name.
void DB_OpenLocalDatabase(const char* name, u32 openMode, u32 windowsLogon);
// Releases the lock object, frees the Database and, for a local channel, the
// connection.
void DB_CloseLocalDatabase();
// Request 0x16 (not called by this driver): releases the lock object and
// frees the Database first, and frees the connection of a local channel
// after.
void NC_CloseServerDatabase();

// ---- requests of the open database ------------------------------------------------------

// The 4352-byte DbInfo: request 0x1B; without a connection a local record
// (zero, the settings' cache size and commit-cache flag, word 36 = 4000).
void NC_GetDbInfo(u8 (&out)[NC_DBINFO_SIZE]);
// Request 0x31: copies the value into out and returns its length (0 when the
// property has no value). A value longer than `capacity` raises
// NC_ERR_PROPERTY_LONG.
u32 NC_GetDbProperty(u32 id, void* out, u32 capacity);
// Property 0x1370 as a u32; the reply's first word when it has no value.
u32 NC_GetDbPropertyWord();
// Request 0x32 with the value's size by the id's type. NC_SetDbProperty
// refuses 0x134E, 0x134F and 0x136F (NC_ERR_PROPERTY_READ_ONLY);
// NC_SetDbPropertyAny does not check.
void NC_SetDbProperty(u32 id, const void* value);
void NC_SetDbPropertyAny(u32 id, const void* value);
// Request 0x17 with the flag byte, the word and the name (empty for null).
void NC_DatabaseCommand(const char* name, u32 flag, u32 word);
// Request 0x2C.
void NC_Notify();

// Every request above but the open and NC_GetDbInfo first raises
// NC_ERR_NO_DATABASE when no database is open.

// ---- accessors ---------------------------------------------------------------------------

u32 DB_IsDatabaseOpen();
const char* DB_DatabaseName();  // "" when none
u32 DB_DatabaseOpenMode();      // 0 when none
u32 DB_DatabaseId();            // NC_ERR_NO_DATABASE when none is open

// ---- where the layers above plug in ------------------------------------------------------

// Work of later layers that the open runs at its place.
struct NcDatabaseSeams {
  // Defines tables 2000000053 and 2000000054 when the Object table lacks
  // them. Called inside the open's own write transaction, which the open
  // commits. Null: nothing is defined and no transaction is begun.
  void (*defineSecurityTables)();
  // The login at open after a database was opened (again: on a resume, when
  // the database is the one it was). Null: no login.
  void (*loginAtOpen)(u32 again);
};
// Installs the seams (null: none) and returns the ones before.
NcDatabaseSeams NC_SetDatabaseSeams(const NcDatabaseSeams* seams);

// Makes this layer the server connection's database layer (NcDatabaseHooks)
// and the definition commit's requests (NC_InstallDefinitionRequests).
void NC_InstallDatabaseObject();

// The open database's super-user role, the text of its Code value; raises
// NC_ERR_NO_DATABASE when none is open. The record runtime's superUserRole
// (NC_InstallDbServices(NC_DB_SERVICES_ROLE) of nc_access.h).
const char* NC_SuperUserRole();

}  // namespace rt
