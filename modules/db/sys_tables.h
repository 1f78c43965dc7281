// sys_tables.h: the definitions of four tables of the security model that
// are made in code rather than read from the database: Windows access
// control (2000000053: which Windows login gets which role in which
// company), Windows logins (2000000054), role membership of users
// (2000000003) and permissions of roles (2000000005).
//
// Each definition is built with DB_TDBuild from a fixed item list (the
// caption base gives the table name, the field names and the option
// captions from the message texts; data is not kept per company) and
// committed with DB_TDCommit (td_commit.h), flags DB_SYS_COMMIT_FLAGS (no
// rights checks). The commit and the seven rows of the permission table are
// written in the caller's write transaction. The relation of the
// permissions' object id compares the object type of table 2000000038 (all
// objects) with constants, so its evaluation needs that table's
// description from DB_FormulaHooks.tableByNumber. The users (2000000002), roles
// (2000000004) and companies (2000000006) have no definition here: the
// definition commit only enforces their fixed field layouts.
#pragma once

#include "db/td.h"
#include "rt/err.h"
#include "rt/rt_base.h"

namespace rt {

// ---- tables and texts ----------------------------------------------------------------

constexpr i32 DB_TABLE_WIN_ACCESS = 2000000053;
constexpr i32 DB_TABLE_WIN_LOGIN = 2000000054;
// DB_TABLE_MEMBER_OF (2000000003) and DB_TABLE_PERMISSION (2000000005) are in
// txn.h.

// Caption bases: ((table number mod 100) + 1900) << 16.
constexpr TextId DB_TEXT_WIN_ACCESS_TABLE = 0x7A10000;
constexpr TextId DB_TEXT_WIN_LOGIN_TABLE = 0x7A20000;
constexpr TextId DB_TEXT_MEMBER_OF_TABLE = 0x76F0000;
constexpr TextId DB_TEXT_PERMISSION_TABLE = 0x7710000;
// The role of the seven built-in permission rows (a Code value).
constexpr TextId DB_TEXT_SUPER_ROLE = 0x1301F5;

// Flags of the definition commit: no indirect-permission test.
constexpr u32 DB_SYS_COMMIT_FLAGS = 0x20;

// ---- the definitions ----------------------------------------------------------------------

void DB_SysDefineWinAccess();
void DB_SysDefineWinLogin();
void DB_SysDefineMemberOf();
// The definition, then seven rows through DB_FillTable (every right on the
// table): the role of DB_TEXT_SUPER_ROLE in the application language, object
// types 0, 1, 2, 3, 4, 5 and 10, object id 0 (every object of the type), the
// five rights at their initial value 1.
void DB_SysDefinePermission();

}  // namespace rt
