// nc_company.cpp: the session's current company, the Company table check and
// the connection-information record.
#include "nc/nc_company.h"

#include <cstring>

#include "db/db_err.h"
#include "db/rec_find.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "nc/nc_proto.h"
#include "types/tstr.h"

namespace rt {

namespace {

void requireDatabase() {
  if (!NC_DatabaseIsOpen()) ERR_Raise(NC_ERR_NO_DATABASE);
}

// Only the first byte is zeroed, which is enough to make the text empty; without a session there
// is nothing to clear.
void clearCompany() {
  if (UserSession* s = NC_Session()) s->company[0] = 0;
}

}  // namespace

ErrorCode NC_CheckCompany(const char* name, u32 catchNotFound, u32 lock) {
  if (!name || !*name) return 0;
  if (std::strlen(name) > NC_COMPANY_MAX) {
    if (catchNotFound) return DB_ERR_NOT_FOUND;
    DB_RaiseCode(DB_ERR_NOT_FOUND);
  }
  Rec* rec = nullptr;
  DB_RecOpen(&rec, DB_TABLE_COMPANY);
  DB_RecPermitAll(rec);
  RecBuf* buf = DB_RecBufAlloc(rec);
  if (lock) DB_RecLockTable(rec, 0);
  // The size passed counts the terminating zero: "ABC" goes in as 4 bytes.
  DB_RecSetField(rec, buf, DB_RecField(rec, DB_COMPANY_NAME), TYP_TEXT, name,
                 static_cast<i32>(std::strlen(name) + 1), 0);
  // Set right before the search it is meant for, so that a missing record comes back as a zero
  // result instead of being raised.
  if (catchNotFound) DB_Catch({DB_ERR_NOT_FOUND});
  const char found = DB_RecFind(rec, buf, "=");
  DB_RecBufFree(buf);
  DB_RecClose(rec);
  return found ? 0 : DB_ERR_NOT_FOUND;
}

namespace {

// The company made current once it is known to exist.
ErrorCode selectCompany(const char* name) {
  requireDatabase();
  NC_ReleaseLockObject(NC_Connection());
  // Cleared before the login below, so that a login that raises leaves no company selected.
  clearCompany();
  if (!name || !*name) return 0;
  if (!NC_Session()) {
    // Reporting success here would leave the caller without a company.
    if (const ErrorCode code = DB_NewSessionLogin(nullptr)) ERR_Raise(code);
  }
  // Both callers have refused names over NC_COMPANY_MAX by now, so the name fits.
  TSTR_Copy(NC_Session()->company, sizeof NC_Session()->company, name);
  return 0;
}

}  // namespace

ErrorCode DB_OpenCompany(const char* name) {
  // The caller's catch list is looked at first and passed on as a flag, because NC_CheckCompany
  // sets a catch of its own.
  DbTakenCatch caught;
  const u32 catchNotFound = caught.holds(DB_ERR_NOT_FOUND) ? 1 : 0;
  requireDatabase();
  if (name && *name) {
    // Returning here, before selectCompany clears anything, is what keeps the previous company.
    if (const ErrorCode code = NC_CheckCompany(name, catchNotFound, 0)) return code;
  }
  return selectCompany(name);
}

ErrorCode DB_OpenListedCompany(const char* name) {
  DbTakenCatch caught;
  requireDatabase();
  if (name && std::strlen(name) > NC_COMPANY_MAX) {
    if (caught.holds(DB_ERR_NOT_FOUND)) return DB_ERR_NOT_FOUND;
    DB_RaiseCode(DB_ERR_NOT_FOUND);
  }
  return selectCompany(name);
}

void DB_CloseCompany() {
  requireDatabase();
  NC_ReleaseLockObject(NC_Connection());
  clearCompany();
}

// The pointer leads into the session itself and is no copy: its text changes with the next select
// or clear, so copy it to keep it.
const char* NC_CurrentCompany() { return NC_Session() ? NC_Session()->company : ""; }

u32 DB_HasCompany() { return NC_CurrentCompany()[0] ? 1 : 0; }

void DB_ConnectionInfo(NcConnectionInfo* out) {
  // Zeroed first, so that what is skipped below without a connection or session reads as 0 or "".
  std::memset(out, 0, sizeof *out);
  out->protocol = NC_PROTOCOL_VERSION;
  if (const ServerConnection* c = NC_Connection())
    TSTR_Copy(out->serverName, sizeof out->serverName, c->names.serverName);
  TSTR_Copy(out->netType, sizeof out->netType, NC_Settings().netType);
  if (const UserSession* s = NC_Session()) {
    out->loggedIn = s->loggedIn;
    TSTR_Copy(out->company, sizeof out->company, s->company);
  }
}

}  // namespace rt
