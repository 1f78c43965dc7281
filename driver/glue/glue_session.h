// glue_session.h: the runtime's start and stop under the driver, the login,
// the right to use the driver, the company list and selection, and the ISAM
// session operations built on them.
//
// The record runtime serves the whole process: one runtime, one open
// database, one login and one current company. The first connection starts
// it (GLUE_OpOpenSession); every connection, the first included, works on a
// clone of that block (GLUE_OpCloneSession); the last disconnect stops it
// again (GLUE_OpCloseSession).
//
// A clone works under the runtime's one login. Its own login
// (GLUE_OpLogin on a clone) is a check of the credentials it was given: the
// same user as the runtime's login, the password as the User table keeps
// it, and the right to use the driver. Another user's valid credentials get
// GLUE_MSG_OTHER_USER, not an invalid login. A clone whose check failed
// stays unusable (GLUE_SessionUsable), with the message of its refusal.
//
// The runtime functions return 1 for done and 0 for failed and leave the
// reason in the glue status and the glue text; the ops return ISAM message
// numbers and leave the complete text in the session. After the runtime was
// reset by a fatal error (or stopped under the glue), every op on a session
// of the old runtime fails with message 4 and GLUE_TEXT_RUNTIME_ENDED, and
// the next GLUE_OpOpenSession starts afresh.
#pragma once

#include <cstddef>
#include <string>

#include "glue/glue.h"
#include "rt/rt_base.h"
#include "sql/isam.h"

namespace glue {

// The text the start leaves for a system too old to run the driver.
constexpr const char ISAM_TEXT_OS_VERSION[] = "Min. WINDOWS NT ver 3.1 or WINDOWS 95 ver. 4.0";
// The glue text of an op on a session whose runtime has gone.
constexpr const char GLUE_TEXT_RUNTIME_ENDED[] =
    "The database session has ended; close the connection and connect again";
// A clone's login names a valid user other than the one the runtime is
// logged in as: the driver's message that says so (its string table holds
// the text and the SQLSTATE 08004).
constexpr sql::IsamMsg GLUE_MSG_OTHER_USER = 1063;
// The runtime's base name: its text and error-text files are named after it.
// It is spelled as the files are installed (veldr.stx, veldr.etx, ...), so
// that each lookup finds its file at once; a name in another case is still
// found, but only by a scan of every folder on its path, at every start.
constexpr const char ISAM_RUNTIME_BASE_NAME[] = "veldr";
// The start's failure text: at most 511 characters and the terminator.
constexpr std::size_t ISAM_START_TEXT_SIZE = 512;
// Type class 60: the one type it knows has Option as its base.
constexpr i32 ISAM_TYPE_CLASS_60 = 60;
constexpr u16 ISAM_TYPE_60_OPTION_KIND = 0x3C1D;
// The system object whose execute rights allow the use of the driver.
constexpr i32 ISAM_DRIVER_OBJECT = 9130;
constexpr i32 ISAM_TABLE_COMPANY = 2000000006;

// ---- the version check ----------------------------------------------------------------

// 1 when `version` (major * 100 + minor) suffices: at least 400 on the
// Windows 95 family (`win95` set), at least 310 on NT. Else glue status
// 1005 with ISAM_TEXT_OS_VERSION and 0.
int ISAM_CheckWindowsVersion(u32 version, u32 win95);
// The system's version word as the start reads it (the platform layer's by
// default; tests put another one in place). Top bit: the Windows 95 family;
// low 16 bits: major * 100 + minor.
extern u32 (*GLUE_SystemVersion)();

// ---- the runtime ----------------------------------------------------------------------

// Starts the runtime and opens the database. `server`, `net_type` and
// `database` (each may be null) are converted to OEM in place. `text`
// (ISAM_START_TEXT_SIZE bytes) receives the runtime's message on the
// failures that have one and is emptied on the others. 1 started, 0 failed.
int ISAM_StartRuntime(const char* program_folder, i16 client_server, char* server, char* net_type,
                      char* database, u32 read_only, u32 cache_kb, u32 commit_cache,
                      u32 option_type, i16 identifier_type, char* text);
// Closes the database, ends the runtime and puts the message hook back.
// Nothing when the glue did not start it. Always 1.
int ISAM_StopRuntime(i16 client_server);
// 1 while a runtime the glue started is marked started (alive or not).
int GLUE_RuntimeStarted();

// Logs in with the credentials (converted to OEM in copies of their own): 1
// logged in, 0 refused or failed.
int ISAM_RuntimeLogin(const char* user_id, const char* password);
// 1 when the logged-in user holds the execute right and the indirect
// execute right on the driver's system object in the current company.
int ISAM_CheckExecutePermission();
int ISAM_RuntimeLogout();  // always 1
// The first company whose stored name sorts after `position` (OEM, updated):
// 1 with its ANSI name in `name` (size bytes, cut to fit), 0 at the end or on
// a failure. The Company table is read with every right.
int ISAM_RuntimeNextCompany(char* name, std::size_t size, std::string& position);
// Opens the company whose name equals `name` byte for byte: 1, else 0.
int ISAM_RuntimeSelectCompany(const char* name);
int ISAM_RuntimeCloseCompany();  // always 1

// The runtime's life as GLUE_RuntimeAlive reports it (glue_life.cpp): the
// start marks it started, the stop and a reset of the runtime mark it ended;
// each mark grows GLUE_RuntimeGeneration (a second end mark does not).
void GLUE_MarkRuntimeStarted();
void GLUE_MarkRuntimeEnded();

// ---- the ISAM session operations ------------------------------------------------------

sql::IsamMsg GLUE_OpOpenSession(const sql::ConnectParams& params, sql::IsamSession** session,
                                char* text);
sql::IsamMsg GLUE_OpCloneSession(sql::IsamSession* shared, sql::IsamSession** session, char* text);
sql::IsamMsg GLUE_OpLogin(sql::IsamSession* session, const char* user_id, const char* password);
sql::IsamMsg GLUE_OpLogout(sql::IsamSession* session);
sql::IsamMsg GLUE_OpNextCompany(sql::IsamSession* session, char* name, std::size_t size);
sql::IsamMsg GLUE_OpSelectCompany(sql::IsamSession* session, const char* name);
sql::IsamMsg GLUE_OpCloseCompany(sql::IsamSession* session);
sql::IsamMsg GLUE_OpCloseSession(sql::IsamSession* session);
sql::IsamMsg GLUE_OpFreeSession(sql::IsamSession* session);

// 1 when the session may work: its runtime is the running one and, for a
// clone, its login check did not fail. Otherwise 0, with message 4 and the
// reason left in the session.
int GLUE_SessionUsable(sql::IsamSession* session);

}  // namespace glue
