// nc_company.h: the company a session works in, the check that a company
// exists, and a record that summarises the connection.
//
// The current company is a text of at most 30 characters kept in the
// UserSession (nc_login.h); "" means none is selected, and it goes with the
// session. Every table whose data is kept per company is opened in it (the
// record runtime reads it through its services: NC_InstallLoginServices of
// nc_access.h installs NC_CurrentCompany and NC_CheckCompany there).
#pragma once

#include "nc/nc_login.h"
#include "nc/nc_server.h"
#include "rt/err.h"
#include "rt/rt_base.h"

namespace rt {

constexpr i32 DB_TABLE_COMPANY = 2000000006;
constexpr u32 DB_COMPANY_NAME = 1;  // Text 30, the primary key

// 0 when the name is empty or the Company table holds it; a missing company
// returns DB_ERR_NOT_FOUND when catchNotFound is set, else the search raises
// it. With lock the Company table is locked for reading first. A name longer
// than the name field is not in the table (it is never cut to fit).
ErrorCode NC_CheckCompany(const char* name, u32 catchNotFound, u32 lock);

// Makes the company current: 0, or DB_ERR_NOT_FOUND (caught when the caller's
// catch list holds it, else raised) with the previous company kept. "" clears
// the current company. Without a session a login without credentials comes
// first; when it fails its error is raised and no company is selected.
// NC_ERR_NO_DATABASE without an open database.
ErrorCode DB_OpenCompany(const char* name);
// DB_OpenCompany for a name the caller has just read from the Company table
// as it is stored (a walk over the table): the name is not looked up again.
// A name longer than the name field is not found.
ErrorCode DB_OpenListedCompany(const char* name);
// Clears the current company (NC_ERR_NO_DATABASE without an open database).
void DB_CloseCompany();
// The current company, "" without a session.
const char* NC_CurrentCompany();
u32 DB_HasCompany();

// The connection at a glance; every byte not named is 0.
struct NcConnectionInfo {
  u32 protocol;                             // NC_PROTOCOL_VERSION
  char serverName[NC_SERVER_NAME_MAX + 1];  // "" without a connection
  char netType[12];                         // the process's net-type setting
  u32 loggedIn;                             // 0 without a session
  char company[NC_COMPANY_MAX + 1];         // "" without a session
};
void DB_ConnectionInfo(NcConnectionInfo* out);

}  // namespace rt
