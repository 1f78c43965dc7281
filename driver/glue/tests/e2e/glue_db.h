// glue_db.h: a database made by the database tool, opened through the glue
// as the driver opens it: locally through the engine library (dbm.so) or
// through veldr-server on a free loopback port, each in a folder of its own.
//
// The tool makes the database (create with company SAMPLE, company "Test
// Company", user tester/secret a member of SUPER) and, when asked, its
// sample data in SAMPLE; the contract's three tables are loaded through
// the record runtime (LoadTables). Each content is made once per process
// and copied for every GlueDatabase, so a test starts on a fresh file.
#pragma once

#include <string>
#include <vector>

#include "sql/isam.h"

namespace isamtest {
class DoubleTable;
}

namespace gluetest {

enum class Backend { Local, Server };
const char* BackendName(Backend backend);

enum class Content {
  Empty,    // the tool's system tables and the two companies
  Fixture,  // and the tables of isam_fixture.cpp in SAMPLE
  Sample,   // and the tool's sample data (seed kSampleSeed) in SAMPLE
};
constexpr int kSampleSeed = 7;
constexpr const char* kCompany = "SAMPLE";
constexpr const char* kUser = "tester";
constexpr const char* kPassword = "secret";

// Defines the tables in the current company of the runtime the glue runs
// (committed templates: fields, captions, option strings, BLOB kinds, keys)
// and inserts their records with the runtime's writes, in one write
// transaction. Returns "" or what failed.
std::string LoadTables(const std::vector<const isamtest::DoubleTable*>& tables);

// Adds a user (the password stored as its digest); with `may_use_driver` a
// member of SUPER, else of no role. Through the runtime the glue runs.
// Returns "" or what failed.
std::string AddUserRow(const std::string& user, const std::string& password, bool may_use_driver);

// Installs the driver's string table (DRV_LoadMessage) as the ISAM layer's
// message loader, as the ODBC layer does, unless a loader is installed; the
// previous state comes back at the end of the object's life.
class DriverMessages {
 public:
  DriverMessages();
  ~DriverMessages();
  DriverMessages(const DriverMessages&) = delete;
  DriverMessages& operator=(const DriverMessages&) = delete;

 private:
  bool own_ = false;
};

// One copy of a made database, with its server when the backend is Server,
// and the glue's operations installed while it lives.
class GlueDatabase {
 public:
  GlueDatabase(Backend backend, Content content);
  ~GlueDatabase();
  GlueDatabase(const GlueDatabase&) = delete;
  GlueDatabase& operator=(const GlueDatabase&) = delete;

  // "" when the database was made (and its server started); else why not.
  const std::string& failure() const { return failure_; }
  const std::string& folder() const { return folder_; }
  const std::string& file() const { return file_; }  // the database file's path
  unsigned port() const;                             // the server's, 0 locally
  // Starts veldr-server on the file (no session may be open) and makes the
  // backend Server; false with failure() set when it did not start.
  bool Serve();

  // The parameters that open this database (identifier type 3, option
  // texts, BLOBs shown).
  sql::ConnectParams Params() const;
  // Opens the shared session (ISAM_OpenSession, login as tester, company
  // SAMPLE): null with failure() set when one step fails.
  sql::IsamSession* Open(sql::ConnectParams params);
  sql::IsamSession* Open() { return Open(Params()); }
  sql::IsamSession* shared() const { return shared_; }
  // A session block of the connection kind, cloned from the shared one.
  sql::IsamSession* Clone();
  // Closes the company, logs out and closes the shared session (stopping
  // the runtime); nothing when none is open.
  void Close();

 private:
  Backend backend_;
  std::string folder_, file_, failure_;
  struct Server;
  Server* server_ = nullptr;
  sql::IsamSession* shared_ = nullptr;
  const sql::IsamOps* previous_ops_ = nullptr;
  DriverMessages messages_;
};

}  // namespace gluetest
