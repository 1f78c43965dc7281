// Fuzz target: the argument texts of the catalog functions against the ISAM
// double's fixture tables. The first byte picks the function (SQLTables,
// SQLColumns, SQLStatistics, SQLSpecialColumns) and whether lengths are
// given or SQL_NTS; the rest is split at NUL bytes into qualifier, owner,
// table name, table-type list and column pattern. Each text is handed over
// in a buffer of exactly its size (with its NUL only for SQL_NTS), so that
// any read past it is caught; every row is fetched and every column read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "odbc/drv_api.h"
#include "odbc/drv_catalog.h"
#include "odbc/drv_handles.h"
#include "support/isam_double.h"

namespace {

struct Text {
  std::vector<SQLCHAR> bytes;
  SQLSMALLINT length = 0;
  const SQLCHAR* data() const { return bytes.empty() ? nullptr : bytes.data(); }
};

Text Take(const std::uint8_t*& p, const std::uint8_t* end, bool nts) {
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(p, 0, end - p));
  const std::uint8_t* stop = nul != nullptr ? nul : end;
  Text t;
  const std::size_t n = std::min<std::size_t>(stop - p, 32767);
  t.bytes.assign(p, p + n);
  if (nts) t.bytes.push_back('\0');
  t.length = nts ? SQL_NTS : static_cast<SQLSMALLINT>(n);
  p = nul != nullptr ? nul + 1 : end;
  return t;
}

}  // namespace

// The library's start installs the real ISAM layer; here each input runs
// over a double of its own.
void odbc::DRV_StartIsamLayer() {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t* p = data + 1;
  const std::uint8_t* const end = data + size;
  const bool nts = (data[0] & 4) != 0;
  Text args[5];
  for (Text& a : args) a = Take(p, end, nts);

  isamtest::IsamDouble isam;
  isamtest::BuildFixture(isam);
  odbc::OdbcConnection dbc;
  dbc.session = isam.OpenSession();
  odbc::OdbcStatement* stmt = odbc::DRV_NewStatementRecord();
  stmt->connection = &dbc;
  SQLRETURN rc = SQL_ERROR;
  switch (data[0] & 3) {
    case 0:
      rc = odbc::DRV_Tables(stmt, args[0].data(), args[0].length, args[1].data(), args[1].length,
                            args[2].data(), args[2].length, args[3].data(), args[3].length);
      break;
    case 1:
      rc = odbc::DRV_Columns(stmt, args[0].data(), args[0].length, args[1].data(), args[1].length,
                             args[2].data(), args[2].length, args[4].data(), args[4].length);
      break;
    case 2:
      rc = odbc::DRV_Statistics(stmt, args[0].data(), args[0].length, args[1].data(),
                                args[1].length, args[2].data(), args[2].length, 0, 0);
      break;
    default:
      rc = odbc::DRV_SpecialColumns(stmt, (data[0] >> 3) % 4, args[0].data(), args[0].length,
                                    args[1].data(), args[1].length, args[2].data(), args[2].length,
                                    0, 0);
      break;
  }
  if (rc == SQL_SUCCESS) {
    std::uint16_t count = 0;
    odbc::DRV_CatalogColumns(*stmt, &count);
    for (int row = 0; row < 1000 && odbc::DRV_CatalogFetch(stmt) == SQL_SUCCESS; ++row) {
      for (std::uint16_t c = 1; c <= count + 1; ++c) {
        char buffer[300];
        SQLLEN length = 0;
        odbc::DRV_CatalogGetData(stmt, c, SQL_C_CHAR, buffer, sizeof buffer, &length, nullptr);
      }
    }
  }
  odbc::DRV_CatalogClose(stmt);
  odbc::DRV_DeleteStatementRecord(stmt);
  sql::ISAM_FreeSession(dbc.session);
  return 0;
}
