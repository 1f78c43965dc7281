// drv_info.cpp: SQLGetInfo, the connection options and the function table.
#include "odbc/drv_info.h"

#include <cstdint>
#include <cstring>

#include "odbc/drv_text.h"
#include "sql/isam.h"

namespace odbc {

namespace {

enum class Form { Text, Small, Long, Manager, Session };

// One fixed SQLGetInfo answer: a text, a 16-bit or a 32-bit number. The
// answers that depend on the connection are made in DRV_GetInfo.
struct InfoAnswer {
  std::uint16_t first;
  std::uint16_t last;
  Form form;
  const char* text;
  std::uint32_t number;
};

constexpr InfoAnswer kAnswers[] = {
    {0, 1, Form::Small, nullptr, 0},
    {2, 2, Form::Session, nullptr, 0},  // data-source name
    {3, 5, Form::Manager, nullptr, 0},
    {6, 6, Form::Session, nullptr, 0},  // driver file name
    {7, 7, Form::Text, " 02.60.02.5709", 0},
    {8, 8, Form::Long, nullptr, 0},
    {9, 9, Form::Small, nullptr, 1},
    {10, 10, Form::Manager, nullptr, 0},
    {11, 11, Form::Text, "N", 0},
    {12, 12, Form::Small, nullptr, 1},
    {13, 13, Form::Text, "", 0},
    {14, 14, Form::Text, "\\", 0},
    {15, 15, Form::Small, nullptr, 0},
    {16, 16, Form::Session, nullptr, 0},  // database name
    {17, 18, Form::Session, nullptr, 0},  // DBMS name and version
    {19, 20, Form::Text, "Y", 0},
    {21, 21, Form::Text, "N", 0},
    {22, 24, Form::Small, nullptr, 1},
    {25, 25, Form::Text, "N", 0},
    {26, 26, Form::Long, nullptr, 0},
    {27, 27, Form::Text, "N", 0},
    {28, 28, Form::Session, nullptr, 0},  // identifier case
    {29, 29, Form::Text, "\"", 0},
    {30, 30, Form::Small, nullptr, 30},
    {31, 31, Form::Small, nullptr, 19},
    {32, 34, Form::Small, nullptr, 0},
    {35, 35, Form::Small, nullptr, 30},
    {36, 38, Form::Text, "N", 0},
    {39, 42, Form::Text, "", 0},
    {43, 44, Form::Long, nullptr, 0},
    {45, 45, Form::Text, "table", 0},
    {46, 46, Form::Small, nullptr, SQL_TC_NONE},  // no transactions: see the header
    {47, 47, Form::Session, nullptr, 0},          // user name
    {48, 72, Form::Long, nullptr, 0},
    {73, 73, Form::Text, "N", 0},
    {74, 74, Form::Small, nullptr, 2},
    {75, 75, Form::Small, nullptr, 0},
    {76, 76, Form::Manager, nullptr, 0},
    {77, 77, Form::Text, "02.50", 0},
    {78, 80, Form::Long, nullptr, 0},
    {81, 81, Form::Long, nullptr, 11},
    {82, 83, Form::Long, nullptr, 0},
    {84, 84, Form::Small, nullptr, 0},
    {85, 85, Form::Small, nullptr, 1},
    {86, 86, Form::Long, nullptr, 0},
    {87, 87, Form::Text, "N", 0},
    {88, 88, Form::Small, nullptr, 2},
    {89, 89, Form::Text, "", 0},
    {90, 90, Form::Text, "N", 0},
    {91, 92, Form::Long, nullptr, 0},
    {93, 93, Form::Session, nullptr, 0},  // quoted identifier case
    {94, 94, Form::Text, "", 0},
    {95, 96, Form::Long, nullptr, 0},
    {97, 97, Form::Small, nullptr, 20},
    {98, 98, Form::Small, nullptr, 0},
    {99, 99, Form::Small, nullptr, 20},
    {100, 101, Form::Small, nullptr, 0},
    {102, 102, Form::Long, nullptr, 0},
    {103, 103, Form::Text, "Y", 0},
    {104, 105, Form::Long, nullptr, 0},
    {106, 106, Form::Small, nullptr, 0},
    {107, 107, Form::Small, nullptr, 63},
    {108, 108, Form::Long, nullptr, 255},
    {109, 110, Form::Long, nullptr, 0},
    {111, 111, Form::Text, "N", 0},
    {112, 112, Form::Long, nullptr, 0},
    {113, 113, Form::Text, "N", 0},
    {114, 114, Form::Small, nullptr, 1},
    {65003, 65003, Form::Long, nullptr, 0},
};

const InfoAnswer* FindAnswer(std::uint16_t type) {
  for (const InfoAnswer& a : kAnswers)
    if (type >= a.first && type <= a.last) return &a;
  return nullptr;
}

void PutSmall(SQLPOINTER value, SQLSMALLINT* length, std::uint32_t n) {
  const std::uint16_t v = static_cast<std::uint16_t>(n);
  if (value != nullptr) std::memcpy(value, &v, sizeof v);
  if (length != nullptr) *length = sizeof v;
}

void PutLong(SQLPOINTER value, SQLSMALLINT* length, std::uint32_t n) {
  if (value != nullptr) std::memcpy(value, &n, sizeof n);
  if (length != nullptr) *length = sizeof n;
}

// 32-bit connection option values and the pointer-sized one.
void Put32(SQLPOINTER value, std::uint32_t n) {
  if (value != nullptr) std::memcpy(value, &n, sizeof n);
}
void PutULen(SQLPOINTER value, SQLULEN n) {
  if (value != nullptr) std::memcpy(value, &n, sizeof n);
}

SQLRETURN Leave(HandleError& err, MsgNumber message) {
  DRV_SetError(err, message);
  return DRV_ReturnCode(message, true);
}

}  // namespace

SQLRETURN DRV_GetInfo(OdbcConnection* dbc, SQLUSMALLINT type, SQLPOINTER value,
                      SQLSMALLINT value_max, SQLSMALLINT* length) {
  DRV_ClearError(dbc->error);
  const InfoAnswer* a = FindAnswer(type);
  // The driver manager answers its own types itself; any other type the
  // driver does not know (those of later ODBC versions included) is out of
  // range, which clients take as "not known" and go on.
  if (a == nullptr) return Leave(dbc->error, DRV_MSG_INFO_RANGE);
  if (a->form == Form::Manager) return Leave(dbc->error, DRV_MSG_NOT_SUPPORTED);
  sql::IsamSession* session = dbc->session;
  const char* text = a->text;
  std::uint32_t number = a->number;
  Form form = a->form;
  if (form == Form::Session) {
    form = Form::Text;
    switch (type) {
      case SQL_DATA_SOURCE_NAME:
        text = std::strcmp(dbc->dsn, " ") == 0 ? "" : dbc->dsn;
        break;
      case SQL_DRIVER_NAME:
        text = sql::ISAM_DriverFileName(session);
        break;
      case SQL_DATABASE_NAME:
        text = sql::ISAM_DatabaseName(session);
        break;
      case SQL_DBMS_NAME:
        text = sql::ISAM_DbmsName(session);
        break;
      case SQL_DBMS_VER:
        text = sql::ISAM_DbmsVersion(session);
        break;
      case SQL_USER_NAME:
        text = sql::ISAM_UserName(session);
        break;
      default:  // the two identifier-case answers
        form = Form::Small;
        number = sql::ISAM_CaseSensitive(session) != 0 ? SQL_IC_SENSITIVE : SQL_IC_MIXED;
        break;
    }
  }
  switch (form) {
    case Form::Text:
      return Leave(dbc->error, DRV_CopyOutString(value, value_max, length, text));
    case Form::Small:
      PutSmall(value, length, number);
      return SQL_SUCCESS;
    default:
      PutLong(value, length, number);
      return SQL_SUCCESS;
  }
}

SQLRETURN DRV_SetConnectOption(OdbcConnection* dbc, SQLUSMALLINT option, SQLULEN value) {
  DRV_ClearError(dbc->error);
  if (option >= 1000) return Leave(dbc->error, DRV_MSG_OPTION_RANGE);
  switch (option) {
    case SQL_QUERY_TIMEOUT:
      dbc->query_timeout = static_cast<std::uint32_t>(value);
      return SQL_SUCCESS;
    case SQL_ACCESS_MODE:
      if (dbc->session != nullptr) {
        if (value == SQL_MODE_READ_ONLY)
          dbc->session->read_only = 1;
        else if (value == SQL_MODE_READ_WRITE && dbc->session->read_only_copy == 0)
          dbc->session->read_only = 0;
      }
      return SQL_SUCCESS;
    case SQL_AUTOCOMMIT:
      // Every statement is committed when it ends; manual commit would
      // promise a rollback the driver cannot do.
      return value == SQL_AUTOCOMMIT_ON ? SQL_SUCCESS : Leave(dbc->error, DRV_MSG_NOT_CAPABLE);
    case SQL_MAX_LENGTH:
    case SQL_LOGIN_TIMEOUT:
      return SQL_SUCCESS;
    case SQL_MAX_ROWS:
    case SQL_NOSCAN:
    case SQL_ASYNC_ENABLE:
    case SQL_CURSOR_TYPE:
    case SQL_USE_BOOKMARKS:
    case SQL_OPT_TRACE:
    case SQL_TRANSLATE_DLL:
    case SQL_QUIET_MODE:
      return value == 0 ? SQL_SUCCESS : Leave(dbc->error, DRV_MSG_NOT_CAPABLE);
    case SQL_CONCURRENCY:
    case SQL_ROWSET_SIZE:
      return value == 1 ? SQL_SUCCESS : Leave(dbc->error, DRV_MSG_NOT_CAPABLE);
    default:
      return Leave(dbc->error, DRV_MSG_NOT_CAPABLE);
  }
}

SQLRETURN DRV_GetConnectOption(OdbcConnection* dbc, SQLUSMALLINT option, SQLPOINTER value) {
  DRV_ClearError(dbc->error);
  if (option >= 1000) return Leave(dbc->error, DRV_MSG_OPTION_RANGE);
  switch (option) {
    case SQL_ACCESS_MODE:
      Put32(value, dbc->session != nullptr && dbc->session->read_only != 0 ? 1 : 0);
      return SQL_SUCCESS;
    case SQL_AUTOCOMMIT:
      Put32(value, SQL_AUTOCOMMIT_ON);
      return SQL_SUCCESS;
    case SQL_LOGIN_TIMEOUT:
    case SQL_OPT_TRACE:
    case SQL_TRANSLATE_OPTION:
      Put32(value, 0);
      return SQL_SUCCESS;
    case SQL_QUIET_MODE:  // a window handle: pointer-sized
      PutULen(value, 0);
      return SQL_SUCCESS;
    case SQL_OPT_TRACEFILE:
    case SQL_TRANSLATE_DLL:
    case SQL_CURRENT_QUALIFIER:
      if (value != nullptr) *static_cast<char*>(value) = '\0';
      return SQL_SUCCESS;
    default:
      return Leave(dbc->error, DRV_MSG_NOT_CAPABLE);
  }
}

SQLRETURN DRV_GetFunctions(OdbcConnection* dbc, SQLUSMALLINT function, SQLUSMALLINT* exists) {
  DRV_ClearError(dbc->error);
  auto supported = [](unsigned f) -> SQLUSMALLINT {
    return (f >= 1 && f <= 21) || f == 23 || (f >= 40 && f <= 54) || f == 61 || f == 72;
  };
  if (exists == nullptr) return SQL_SUCCESS;
  if (function == SQL_API_ALL_FUNCTIONS) {
    exists[0] = 0;
    for (unsigned i = 1; i < 100; ++i) exists[i] = supported(i);
  } else {
    *exists = supported(function);
  }
  return SQL_SUCCESS;
}

}  // namespace odbc
