// glue_db.cpp: tool-made databases for the glue's end-to-end tests, their
// server, and the loader of the contract's tables.
#include "e2e/glue_db.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "db/rec_key.h"
#include "db/rec_write.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/td.h"
#include "db/td_commit.h"
#include "db/td_template.h"
#include "db/txn.h"
#include "engine/tests/support/server_process.h"
#include "glue/glue.h"
#include "nc/nc_login.h"
#include "odbc/drv_msg.h"
#include "rt/err.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "support/isam_double.h"
#include "tool_support.h"
#include "types/dec.h"
#include "types/dt.h"
#include "types/typ_ref.h"

namespace gluetest {

using namespace rt;
using isamtest::DoubleTable;
using isamtest::DoubleValue;

// Gives each test its own copy of a prepared database, opened from the file or through a server
// process. A content is made once per process, by the command-line tool or, for the fixture, by
// loading test tables through the glue, and then copied into the folder of each GlueDatabase. That
// object installs the glue's operations, starts the server when asked, and opens, clones and
// closes sessions. LoadTables and AddUserRow write through the record runtime, which must be
// running, so a session has to be open first. Failures are reported as texts.
const char* BackendName(Backend backend) { return backend == Backend::Local ? "Local" : "Server"; }

// ---- the loader ---------------------------------------------------------------------------

namespace {

// The BLOB kind property of a BLOB field: 0 user-defined, 1 bitmap, 2 memo.
constexpr TypeCode kBlobKind = 0x3C1D;

// Runs runtime work in a region that keeps the error's text: "" or what
// was raised.
template <class F>
std::string Quietly(const char* what, F&& work) {
  // Without a frame there is no running runtime to open a region in, so this is reported as a text
  // instead.
  if (EXC_TopFrame == nullptr) return std::string(what) + ": the runtime is not running";
  if (EXC_Region(EXC_REPORT_KEEP, work) == 0) return "";
  char code[16];
  std::snprintf(code, sizeof code, "%X", ERR_LastCode());
  std::string text = std::string(what) + ": error " + code;
  // The message block passes to this function, so its text is copied before the block is freed.
  if (MessageBlock* m = ERR_TakeText()) {
    text += std::string(" ") + m->text;
    MEM_Free(m);
  }
  return text;
}

struct TypeOf {
  TypeCode code;
  // A Code field declared with length 20 is defined with 22, a Text field of 30 with 31; the other
  // types add nothing.
  i32 overhead;  // added to the declared length for the value size
};
TypeOf RuntimeType(std::uint32_t internal) {
  switch (internal) {
    case sql::ISAM_TYPE_BOOL:
      return {TYP_BOOLEAN, 0};
    case sql::ISAM_TYPE_S32:
      return {TYP_INTEGER, 0};
    case sql::ISAM_TYPE_BCD:
      return {TYP_DECIMAL, 0};
    case sql::ISAM_TYPE_DATE:
    case sql::ISAM_TYPE_FILTER:  // a FlowFilter over dates
      return {TYP_DATE, 0};
    case sql::ISAM_TYPE_TIME:
      return {TYP_TIME, 0};
    case sql::ISAM_TYPE_OPTION:
      return {TYP_OPTION, 0};
    case sql::ISAM_TYPE_CODE:
      return {TYP_CODE, 2};
    case sql::ISAM_TYPE_STRING:
      return {TYP_TEXT, 1};
    default:  // the BLOB kinds
      return {TYP_VALUEREF, 0};
  }
}

bool IsBlob(std::uint32_t internal) {
  return internal == sql::ISAM_TYPE_BITMAP || internal == sql::ISAM_TYPE_MEMO ||
         internal == sql::ISAM_TYPE_USERDEFINED;
}

// The record runtime's stored definitions hold no field of variable bytes
// (a committed one could not be loaded again), so such fields stay out.
bool Stored(const isamtest::DoubleField& f) { return f.type != sql::ISAM_TYPE_BINARY; }

// Builds a template from the table's fields and keys, commits it as the table's definition and
// then frees the template. Fields that Stored refuses are left out here and again in Insert, so
// both see the same set.
void Define(const DoubleTable& t) {
  TD* tpl = DB_NewTDTemplate(static_cast<i32>(t.number), t.name.c_str());
  for (const isamtest::DoubleField& f : t.fields) {
    if (!Stored(f)) continue;
    const TypeOf type = RuntimeType(f.type);
    DB_TDAddField(tpl, f.number, type.code, static_cast<i32>(f.length) + type.overhead,
                  f.name.c_str());
    if (f.type == sql::ISAM_TYPE_FILTER)
      DB_TDSetFieldProp(tpl, f.number, DB_PROP_FIELDCLASS, static_cast<i32>(DB_CLASS_FLOWFILTER));
    if (f.type == sql::ISAM_TYPE_BITMAP) DB_TDSetFieldProp(tpl, f.number, kBlobKind, 1);
    if (f.type == sql::ISAM_TYPE_MEMO) DB_TDSetFieldProp(tpl, f.number, kBlobKind, 2);
    if (!f.captions.empty()) {
      std::string list;
      for (const std::string& c : f.captions) list += (list.empty() ? "" : ",") + c;
      DB_TDSetFieldText(tpl, f.number, DB_PROP_OPTIONSTRING, list.c_str());
    }
  }
  // Turns field positions into a list of field numbers ended by 0, and passes a second list that
  // holds just the terminator. Positions 0 and 2 of fields numbered 1, 2 and 5 give 1, 5, 0.
  auto key = [&](const std::vector<std::uint32_t>& indexes) {
    std::vector<u32> fields;
    for (std::uint32_t i : indexes) fields.push_back(t.fields[i].number);
    fields.push_back(0);
    const u32 none = 0;
    DB_TDAddKeyLists(tpl, fields.data(), &none);
  };
  // The primary key goes in ahead of the secondary ones.
  key(t.primary_key);
  for (const auto& k : t.secondary_keys) key(k);
  DB_TDCommit(tpl, DB_COMMIT_NO_RIGHTS, nullptr);
  MEM_Free(tpl);
}

void SetValue(Rec* rec, RecBuf* b, const isamtest::DoubleField& df, const DoubleValue& v) {
  const FieldDesc* f = DB_RecField(rec, df.number);
  switch (df.type) {
    case sql::ISAM_TYPE_CODE:
    case sql::ISAM_TYPE_STRING:
      // Code and Text values are both handed over as TYP_TEXT, with the field's description saying
      // what they are stored as; the size counts the terminating 0.
      DB_RecSetField(rec, b, f, TYP_TEXT, v.s.c_str(), static_cast<i32>(v.s.size() + 1), 0);
      break;
    case sql::ISAM_TYPE_BCD: {
      Decimal d;
      DEC_FromDouble(&d, v.d);
      DB_RecSetField(rec, b, f, TYP_DECIMAL, &d, sizeof d, 0);
      break;
    }
    case sql::ISAM_TYPE_DATE: {
      // The test value is a decimal yyyymmdd: 20240315 splits into 2024, 3 and 15. Zero means no
      // date and leaves the field as DB_RecInit set it.
      if (v.i == 0) break;
      const i32 date = static_cast<i32>(DT_MakeDate(static_cast<i32>(v.i / 10000),
                                                    static_cast<i32>(v.i / 100 % 100),
                                                    static_cast<i32>(v.i % 100), 0));
      DB_RecSetField(rec, b, f, f->type, &date, sizeof date, 0);
      break;
    }
    case sql::ISAM_TYPE_TIME: {
      if (v.i == 0) break;
      // Times are held as seconds since midnight plus one, so that 0 can mean no time: 1 is
      // midnight, and 3662 gives s = 3661, which is 01:01:01.
      const i32 s = static_cast<i32>(v.i - 1);
      const i32 time = static_cast<i32>(DT_MakeTime(s / 3600, s / 60 % 60, s % 60, 0));
      DB_RecSetField(rec, b, f, f->type, &time, sizeof time, 0);
      break;
    }
    case sql::ISAM_TYPE_BOOL:
    case sql::ISAM_TYPE_S32:
    case sql::ISAM_TYPE_OPTION: {
      const i32 word = static_cast<i32>(v.i);
      DB_RecSetField(rec, b, f, f->type, &word, sizeof word, 0);
      break;
    }
    default:
      if (IsBlob(df.type) && !v.s.empty()) {
        // A block owned by the buffer, written with the record.
        u8* block = static_cast<u8*>(MEM_Alloc(static_cast<u32>(v.s.size())));
        std::memcpy(block, v.s.data(), v.s.size());
        ValueRef ref;
        // The reference is copied out of the record, changed and copied back, so the code does not
        // depend on the field's offset being aligned for a ValueRef.
        std::memcpy(&ref, DB_RecBufData(b) + f->offset, sizeof ref);
        TYP_RefAssign(&ref, block, b);
        TYP_RefSetFlag(&ref);
        std::memcpy(DB_RecBufData(b) + f->offset, &ref, sizeof ref);
      }
      break;  // a FlowFilter has no stored value
  }
}

void Insert(const DoubleTable& t) {
  Rec* rec = nullptr;
  DB_RecOpen(&rec, static_cast<i32>(t.number));
  RecBuf* b = DB_RecBufAlloc(rec);
  for (const isamtest::DoubleRecord* r : t.Records()) {
    // Needed before every row, since one buffer serves them all and SetValue skips zero dates,
    // zero times, empty BLOBs and FlowFilters.
    DB_RecInit(rec, b, 0);
    // Record values run parallel to t.fields, so the index counts the skipped fields too.
    for (std::size_t i = 0; i < t.fields.size(); ++i)
      if (Stored(t.fields[i])) SetValue(rec, b, t.fields[i], r->values[i]);
    DB_RecInsert(rec, b, 0);
  }
  DB_RecBufFree(b);
  DB_RecClose(rec);
}

void SetText(Rec* rec, RecBuf* b, u32 field, const std::string& v) {
  DB_RecSetField(rec, b, DB_RecField(rec, field), TYP_TEXT, v.c_str(),
                 static_cast<i32>(v.size() + 1), 0);
}

}  // namespace

// Commits all definitions in one transaction before a second one opens the tables by number and
// inserts their rows. Gives "" on success, else the error's text.
std::string LoadTables(const std::vector<const DoubleTable*>& tables) {
  return Quietly("load", [&] {
    DB_TxnBegin();
    for (const DoubleTable* t : tables) Define(*t);
    DB_TxnEnd(1);
    DB_TxnBegin();
    for (const DoubleTable* t : tables) Insert(*t);
    DB_TxnEnd(1);
  });
}

std::string AddUserRow(const std::string& user, const std::string& password, bool may_use_driver) {
  return Quietly("add user", [&] {
    DB_TxnBegin();
    Rec* rec = nullptr;
    DB_RecOpen(&rec, DB_TABLE_USER);
    RecBuf* b = DB_RecBufAlloc(rec);
    DB_RecInit(rec, b, 0);
    SetText(rec, b, DB_USER_ID, user);
    SetText(rec, b, DB_USER_PASSWORD, password);
    // Runs once the ID and the password are both in the buffer, and before the insert, so that the
    // row is written with the hashed password.
    DB_HashUserPassword(rec->td, b);
    DB_RecInsert(rec, b, 0);
    DB_RecBufFree(b);
    DB_RecClose(rec);
    // The membership row belongs to the same transaction as the user row. Without the flag the
    // user exists but gets no role here.
    if (may_use_driver) {
      DB_RecOpen(&rec, DB_TABLE_MEMBER_OF);
      b = DB_RecBufAlloc(rec);
      DB_RecInit(rec, b, 0);
      SetText(rec, b, DB_MEMBER_USER, user);
      SetText(rec, b, DB_MEMBER_ROLE, "SUPER");
      DB_RecInsert(rec, b, 0);
      DB_RecBufFree(b);
      DB_RecClose(rec);
    }
    DB_TxnEnd(1);
  });
}

// ---- messages -----------------------------------------------------------------------------

namespace {
std::size_t DriverStrings(std::uint32_t id, char* buffer, std::size_t size) {
  return static_cast<std::size_t>(
      odbc::DRV_LoadMessage(nullptr, id, buffer, static_cast<std::int32_t>(size)));
}
}  // namespace

DriverMessages::DriverMessages() {
  // Setting a loader returns the one it replaces, which is how an earlier loader is noticed. If
  // there was one, it is put back and this object owns nothing, so of nested objects only the one
  // that found none clears the loader at its end.
  const sql::IsamStringLoader previous = sql::ISAM_SetStringLoader(DriverStrings);
  if (previous != nullptr)
    sql::ISAM_SetStringLoader(previous);
  else
    own_ = true;
}
DriverMessages::~DriverMessages() {
  if (own_) sql::ISAM_SetStringLoader(nullptr);
}

// ---- made databases -----------------------------------------------------------------------

namespace {

constexpr const char* kFile = "glue.qdb";

// The made databases of this process, one folder a content, removed at exit.
struct Made {
  servertest::TempFolder folder;
  // Kept with the folder, so a content that could not be made reports the same reason on later
  // requests and is not tried again.
  std::string failure;
};
std::map<Content, std::unique_ptr<Made>>& MadeDatabases() {
  static std::map<Content, std::unique_ptr<Made>> made;
  return made;
}

std::string ToolSteps(const std::string& path, Content content) {
  // The order matters: the file must exist before rows are added, and the user before its
  // membership. The first step with a non-zero result ends the run.
  const std::vector<std::vector<std::string>> steps = {
      {"create", path, "--company", kCompany},
      {"add-company", path, "Test Company"},
      {"add-user", path, kUser, "--password", kPassword},
      {"add-member", path, kUser, "SUPER"},
  };
  for (const auto& step : steps)
    if (tooltest::Tool(step) != 0) return "veldr-db " + step[0] + " failed";
  // The fixed seed is passed so that sample databases of different runs are made from the same
  // input.
  if (content == Content::Sample && tooltest::Tool({"sample", path, "--company", kCompany, "--seed",
                                                    std::to_string(kSampleSeed)}) != 0)
    return "veldr-db sample failed";
  return "";
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  // The overload with an error code reports a failed copy as false instead of throwing.
  return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing,
                                    ec);
}

// The file of a made content (made on first need); "" with `failure` set.
std::string MadeFile(Content content, std::string& failure) {
  auto& made = MadeDatabases();
  auto found = made.find(content);
  if (found == made.end()) {
    auto m = std::make_unique<Made>();
    const std::string path = m->folder.path + "/" + kFile;
    if (m->folder.path.empty()) {
      m->failure = "no folder";
    } else if (content == Content::Fixture) {
      // The empty database with the fixture loaded through the glue.
      std::string why;
      // The recursion is one level deep, because Empty is made by the tool steps. It adds its own
      // map entry, while the entry for the fixture is added only after its file is finished.
      const std::string empty = MadeFile(Content::Empty, why);
      if (empty.empty() || !CopyFile(empty, path)) {
        m->failure = why.empty() ? "copy failed" : why;
      } else {
        // This helper has a private copy of the empty database, but its parameters are pointed at
        // the fixture file, so the tables land there. Its destructor closes the session at the end
        // of this block, before anyone copies the file.
        GlueDatabase loading(Backend::Local, Content::Empty);
        sql::ConnectParams params = loading.Params();
        params.database = path;
        if (loading.Open(params) == nullptr) {
          m->failure = loading.failure();
        } else {
          isamtest::IsamDouble tables;
          isamtest::BuildFixture(tables);
          std::vector<const DoubleTable*> list;
          // The list only borrows the tables; the double that owns them outlives the load.
          for (const auto& t : tables.tables()) list.push_back(t.get());
          m->failure = LoadTables(list);
        }
      }
    } else {
      m->failure = ToolSteps(path, content);
    }
    found = made.emplace(content, std::move(m)).first;
  }
  // Assigned on success too, so the caller's failure text is then emptied.
  failure = found->second->failure;
  return failure.empty() ? found->second->folder.path + "/" + kFile : "";
}

}  // namespace

struct GlueDatabase::Server {
  servertest::ServerProcess process;
};

GlueDatabase::GlueDatabase(Backend backend, Content content) : backend_(backend) {
  // Done before anything can fail, so the destructor has a previous value to restore on every
  // path. Making the fixture creates a second GlueDatabase inside this constructor, which puts
  // this object's operations back when it ends.
  previous_ops_ = glue::GLUE_InstallOps();
  char name[] = "/tmp/veldr_glue_XXXXXX";
  if (mkdtemp(name) == nullptr) {
    failure_ = "no folder";
    return;
  }
  folder_ = name;
  file_ = folder_ + "/" + kFile;
  const std::string made = MadeFile(content, failure_);
  if (made.empty()) return;
  if (!CopyFile(made, file_)) {
    failure_ = "copy failed";
    return;
  }
  if (backend_ == Backend::Server) Serve();
}

// Starts the server on this object's folder and switches the backend, so later Params describe a
// server connection. A repeated call only reports the state of the first. It refuses while a
// session is open or after an earlier failure.
bool GlueDatabase::Serve() {
  if (server_ != nullptr) return failure_.empty();
  if (!failure_.empty() || shared_ != nullptr) return false;
  backend_ = Backend::Server;
  server_ = new Server;
  if (!server_->process.start(folder_, kFile, {}))
    failure_ = "server: " + server_->process.failure();
  return failure_.empty();
}

// The order is fixed: the session ends while its server and operations are still there, the server
// stops before its folder is removed, and removal errors are ignored.
GlueDatabase::~GlueDatabase() {
  Close();
  delete server_;  // stops the server
  sql::ISAM_SetOps(previous_ops_);
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

unsigned GlueDatabase::port() const { return server_ != nullptr ? server_->process.port() : 0; }

sql::ConnectParams GlueDatabase::Params() const {
  sql::ConnectParams p;
  p.program_folder = VELDR_OUT_DIR;
  p.option_type = sql::ISAM_OPTION_TEXT;
  // Type 3 is DSN_IDENT_NO_DOT: "." and "?" in names become "_", while blanks stay.
  p.identifier_type = 3;
  p.blob_enable = 1;
  p.temp_folder = folder_;
  p.company = kCompany;
  p.user_id = kUser;
  p.password = kPassword;
  if (backend_ == Backend::Server) {
    p.client_server = 1;
    p.net_type = "tcp";
    p.server_name = "127.0.0.1:" + std::to_string(port());
    // The server was started on the folder, so it is given the bare file name; a local session
    // needs the whole path.
    p.database = kFile;
    p.ssl_ca = server_->process.certificate();
  } else {
    p.database = file_;
  }
  return p;
}

// Opens, logs in and selects the company, giving null with the reason in failure_ if a step fails.
// One session at a time is held, and since failure_ is not cleared here, later calls then give
// null as well.
sql::IsamSession* GlueDatabase::Open(sql::ConnectParams params) {
  if (!failure_.empty() || shared_ != nullptr) return nullptr;
  char text[sql::ISAM_TEXT_SIZE] = "";
  sql::IsamSession* s = nullptr;
  if (sql::ISAM_OpenSession(params, &s, text) != sql::ISAM_OK) {
    failure_ = std::string("open: ") + text;
    return nullptr;
  }
  // Stored before the login, so that Close can end the session if the login or the company
  // selection fails.
  shared_ = s;
  char error[sql::ISAM_TEXT_SIZE];
  if (sql::ISAM_Login(s, params.user_id.c_str(), params.password.c_str()) != sql::ISAM_OK ||
      sql::ISAM_SelectCompany(s, params.company.c_str()) != sql::ISAM_OK) {
    // Read before Close, which ends the session that holds the text.
    sql::ISAM_GetErrorText(s, error);
    failure_ = std::string("login: ") + error;
    Close();
    return nullptr;
  }
  return s;
}

// Needs an open session to clone. The clone is not remembered, so Close and the destructor do not
// end it; that is left to the caller.
sql::IsamSession* GlueDatabase::Clone() {
  if (shared_ == nullptr) return nullptr;
  char text[sql::ISAM_TEXT_SIZE] = "";
  sql::IsamSession* s = nullptr;
  if (sql::ISAM_CloneSession(shared_, &s, text) != sql::ISAM_OK) {
    failure_ = std::string("clone: ") + text;
    return nullptr;
  }
  return s;
}

// Undoes the steps of Open in reverse. Open also calls it after a failed login, and the pointer is
// nulled so that the destructor's call does nothing more.
void GlueDatabase::Close() {
  if (shared_ == nullptr) return;
  sql::ISAM_CloseCompany(shared_);
  sql::ISAM_Logout(shared_);
  sql::ISAM_CloseSession(shared_);
  shared_ = nullptr;
}

}  // namespace gluetest
