// dsn_pending.cpp: stand-ins for the data-source settings until they are
// built: no data source can be read, so every connect fails (without a
// message) and no second connection is taken for the same database.
#include "odbc/drv_handles.h"

namespace odbc {

int DSN_ConnectCore(const char*, const char*, std::int32_t, const char*, std::int32_t,
                    sql::ConnectParams*, HandleError*) {
  return -1;
}

int DSN_DriverConnectCore(SQLHWND, SQLUSMALLINT, const char*, std::int32_t, std::string*,
                          sql::ConnectParams*, OdbcConnection*) {
  return -1;
}

int DSN_SameDatabase(const sql::ConnectParams&, const sql::IsamSession&) { return 0; }

}  // namespace odbc
