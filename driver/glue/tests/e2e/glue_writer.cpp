// glue_writer: a second client process for the glue's concurrency tests.
//
//   glue_writer SERVER DATABASE PROGRAM_FOLDER TABLE NO COLUMN VALUE [CA-FILE]
//
// Opens a glue session on the server (user tester, company SAMPLE), prints
// "ready", and when a line "go" comes on its input sets COLUMN of the
// record of TABLE whose column "No" or "No_" is NO to VALUE and writes it,
// printing "ok" or "error <text>". It closes the session at the end of its
// input; CA-FILE is the certificate the server is trusted by (TLS). Exit
// status 0 when the session opened, else 1.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "glue/glue.h"
#include "sql/isam.h"
#include "e2e/glue_db.h"

namespace {

std::uint16_t Column(sql::IsamTable* t, const std::string& name) {
  for (std::uint16_t i = 0; i < t->column_count; ++i)
    if (t->columns[i].name == name) return i;
  return static_cast<std::uint16_t>(t->column_count);
}

std::string Write(sql::IsamSession* s, const char* table, const std::string& no,
                  const std::string& column, const std::string& value) {
  sql::IsamTable* t = nullptr;
  if (sql::ISAM_OpenTable(s, table, 1, &t) != sql::ISAM_OK) return "no table";
  std::uint16_t key = Column(t, "No");
  if (key == t->column_count) key = Column(t, "No_");
  const std::uint16_t target = Column(t, column);
  sql::OptionCache* cache = nullptr;
  std::string outcome = "no record";
  sql::ISAM_Rewind(t);
  while (sql::ISAM_NextRecord(t) == sql::ISAM_OK) {
    char text[256] = "";
    std::int32_t length = 0;
    sql::ISAM_GetColumn(t, key, 0, sql::ISAM_C_CHAR, text, sizeof text, &length, &cache);
    if (no != text) continue;
    if (sql::ISAM_PutColumn(t, target, sql::ISAM_C_CHAR, value.c_str(), -3, &cache) ==
            sql::ISAM_OK &&
        sql::ISAM_WriteRecord(t) == sql::ISAM_OK) {
      outcome = "ok";
    } else {
      char error[sql::ISAM_TEXT_SIZE];
      sql::ISAM_GetErrorText(s, error);
      outcome = std::string("error ") + error;
    }
    break;
  }
  sql::ISAM_FreeOptionCache(&cache);
  sql::ISAM_CloseTable(t);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 && argc != 9) {
    std::fprintf(stderr,
                 "usage: glue_writer SERVER DATABASE PROGRAM_FOLDER TABLE NO COLUMN VALUE "
                 "[CA-FILE]\n");
    return 2;
  }
  gluetest::DriverMessages messages;
  const sql::IsamOps* previous = glue::GLUE_InstallOps();
  sql::ConnectParams p;
  p.client_server = 1;
  p.net_type = "tcp";
  p.server_name = argv[1];
  p.database = argv[2];
  p.program_folder = argv[3];
  // The server checks the user at the connection.
  p.user_id = gluetest::kUser;
  p.password = gluetest::kPassword;
  if (argc == 9) p.ssl_ca = argv[8];
  p.option_type = sql::ISAM_OPTION_TEXT;
  p.identifier_type = 1;
  char text[sql::ISAM_TEXT_SIZE] = "";
  sql::IsamSession* s = nullptr;
  if (sql::ISAM_OpenSession(p, &s, text) != sql::ISAM_OK ||
      sql::ISAM_Login(s, gluetest::kUser, gluetest::kPassword) != sql::ISAM_OK ||
      sql::ISAM_SelectCompany(s, gluetest::kCompany) != sql::ISAM_OK) {
    std::printf("error %s\n", text);
    sql::ISAM_CloseSession(s);
    sql::ISAM_SetOps(previous);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "go") continue;
    std::printf("%s\n", Write(s, argv[4], argv[5], argv[6], argv[7]).c_str());
    std::fflush(stdout);
  }
  sql::ISAM_CloseCompany(s);
  sql::ISAM_Logout(s);
  sql::ISAM_CloseSession(s);
  sql::ISAM_SetOps(previous);
  return 0;
}
