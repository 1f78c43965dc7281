// glue_session_test.cpp: the session ops on databases made by veldr-db and
// opened through dbm.so as the driver opens them: the start's failures and
// their texts, stop and start again, the company walk and selection, the
// composed texts, the login of the first connection and the login check of
// a clone, the right to use the driver, and a runtime reset under the glue.
#include "glue/glue_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/db_services.h"
#include "db/formula_type.h"
#include "db/rec.h"
#include "db/rechandle.h"
#include "glue/isam_ident.h"
#include "nc/nc_company.h"
#include "nc/nc_login.h"
#include "odbc/drv_msg.h"
#include "rt/err.h"
#include "rt/exc.h"
#include "rt/rt_services.h"
#include "sql/isam_hook.h"
#include "tool_support.h"
#include "types/cht.h"
#include "types/typ_start.h"

namespace {

using namespace glue;
using rt::u32;
using sql::IsamMsg;
using sql::IsamSession;

// The driver's string table, as the ODBC layer installs it.
std::size_t Strings(u32 id, char* buffer, std::size_t size) {
  return static_cast<std::size_t>(
      odbc::DRV_LoadMessage(nullptr, id, buffer, static_cast<int>(size)));
}
std::string Msg(u32 id, const std::string& extra = "") { return sql::ISAM_MessageText(id) + extra; }

// The text a session has pending, handed out.
std::string Pending(IsamSession* s) {
  char buffer[sql::ISAM_TEXT_SIZE];
  sql::ISAM_GetErrorText(s, buffer);
  return buffer;
}

// A folder of its own for each test's database.
struct TempFolder {
  std::string path;
  TempFolder() {
    char name[] = "/tmp/veldr_session_XXXXXX";
    if (mkdtemp(name)) path = name;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// The glue names the driver's message of another user's login by number.
static_assert(GLUE_MSG_OTHER_USER == odbc::DRV_MSG_OTHER_USER);

// The message hook the host had before the driver started.
u32 HostHook(char*, u32, u32 answer, rt::ErrorCode) { return answer; }

struct User {
  const char* id;
  const char* password;
};
constexpr User kAdmin{"ADMIN", "admin-pw"}, kClerk{"CLERK", "clerk-pw"};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path.empty());
    savedStrings_ = sql::ISAM_SetStringLoader(Strings);
    savedServices_ = rt::DB_Services();
    tables_ = rt::CHT_Tables;
    rt::ERR_ShowMessageHook = HostHook;
  }
  void TearDown() override {
    for (IsamSession* s : open_) GLUE_OpFreeSession(s);
    ISAM_StopRuntime(0);
    EXPECT_EQ(GLUE_RuntimeStarted(), 0);
    EXPECT_EQ(rt::ERR_ShowMessageHook, HostHook);
    EXPECT_EQ(rt::EXC_RuntimeReady, 0u);
    rt::ERR_ShowMessageHook = rt::ERR_MessageBox;
    rt::DB_InstallServices(savedServices_);
    rt::CHT_Tables = tables_;
    sql::ISAM_SetStringLoader(savedStrings_);
  }

  std::string Path() const { return folder_.path + "/made.qdb"; }
  // A database with the companies; with `users`, ADMIN (a member of SUPER)
  // and CLERK (a member of a role of its own without rights).
  void Make(std::vector<std::string> companies, bool users) {
    ASSERT_EQ(tooltest::Tool({"create", Path(), "--company", companies[0]}), 0);
    for (std::size_t i = 1; i < companies.size(); i++)
      ASSERT_EQ(tooltest::Tool({"add-company", Path(), companies[i]}), 0);
    if (!users) return;
    for (const User& u : {kAdmin, kClerk})
      ASSERT_EQ(tooltest::Tool({"add-user", Path(), u.id, "--password", u.password}), 0);
    ASSERT_EQ(tooltest::Tool({"add-role", Path(), "CLERK"}), 0);
    ASSERT_EQ(tooltest::Tool({"add-member", Path(), kAdmin.id, "SUPER"}), 0);
    ASSERT_EQ(tooltest::Tool({"add-member", Path(), kClerk.id, "CLERK"}), 0);
  }
  sql::ConnectParams Params() const {
    sql::ConnectParams p;
    p.database = Path();
    p.program_folder = VELDR_OUT_DIR;
    p.identifier_type = DSN_IDENT_NO_DOT;
    return p;
  }
  // Opens the shared session; the failure text in text_.
  IsamMsg Open(const sql::ConnectParams& p, IsamSession** out) {
    std::memset(text_, 'x', sizeof text_);
    return GLUE_OpOpenSession(p, out, text_);
  }
  IsamSession* OpenShared() {
    IsamSession* s = nullptr;
    EXPECT_EQ(Open(Params(), &s), 0) << text_;
    if (s) open_.push_back(s);
    return s;
  }
  IsamSession* Clone(IsamSession* shared) {
    IsamSession* s = nullptr;
    EXPECT_EQ(GLUE_OpCloneSession(shared, &s, text_), 0) << text_;
    if (s) open_.push_back(s);
    return s;
  }
  // Closes (and forgets) a session made here.
  IsamMsg Close(IsamSession* s) {
    std::erase(open_, s);
    return GLUE_OpCloseSession(s);
  }
  std::vector<std::string> Companies(IsamSession* s) {
    std::vector<std::string> names;
    char name[40] = "";
    while (GLUE_OpNextCompany(s, name, sizeof name) == 0) names.push_back(name);
    return names;
  }

  TempFolder folder_;
  char text_[sql::ISAM_TEXT_SIZE];
  std::vector<IsamSession*> open_;
  sql::IsamStringLoader savedStrings_ = nullptr;
  rt::DbServices savedServices_{};
  rt::CharTables tables_{};
};

// ---- the start and the stop ---------------------------------------------------------------

TEST(SessionVersion, NeedsNt310OrWindows95) {
  const struct {
    u32 version, win95;
    int ok;
  } cases[] = {{310, 0, 1}, {300, 0, 0}, {500, 0, 1}, {400, 1, 1}, {399, 1, 0}};
  for (const auto& c : cases) {
    ISAM_SetGlueStatus(ISAM_ST_NONE);
    EXPECT_EQ(ISAM_CheckWindowsVersion(c.version, c.win95), c.ok) << c.version;
    EXPECT_EQ(ISAM_GlueStatusValue, c.ok ? ISAM_ST_NONE : ISAM_ST_OS_VERSION) << c.version;
  }
  ISAM_SetGlueStatus(ISAM_ST_NONE);
}

TEST_F(SessionTest, FailedStartsLeaveTheirTextsAndTheHostsHook) {
  Make({"DEMO"}, false);
  struct Case {
    const char* what;
    void (*arrange)(sql::ConnectParams&);
    void (*undo)();
    std::string want;  // empty: the prefix and the runtime's text
  };
  const Case cases[] = {
      {"NT 3.00", [](sql::ConnectParams&) { GLUE_SystemVersion = [] { return 300u; }; },
       [] { GLUE_SystemVersion = [] { return 500u; }; },
       Msg(sql::ISAM_MSG_PREFIX, ISAM_TEXT_OS_VERSION)},
      {"no runtime start",
       [](sql::ConnectParams&) {
         rt::TYP_InstallServices();
         rt::RtServices s = rt::RT_Services();
         s.texts = nullptr;
         rt::RT_InstallServices(s);
       },
       [] { rt::TYP_InstallServices(); }, Msg(sql::ISAM_ERR_BASE_INIT)},
      {"no database file", [](sql::ConnectParams& p) { p.database += ".missing"; }, [] {}, ""},
  };
  for (const Case& c : cases) {
    sql::ConnectParams p = Params();
    c.arrange(p);
    IsamSession* s = nullptr;
    EXPECT_EQ(Open(p, &s), sql::ISAM_ERR_GENERAL) << c.what;
    c.undo();
    EXPECT_EQ(s, nullptr) << c.what;
    const std::string prefix = Msg(sql::ISAM_MSG_PREFIX);
    if (c.want.empty()) {
      EXPECT_EQ(std::string(text_).rfind(prefix, 0), 0u) << c.what << ": " << text_;
      EXPECT_GT(std::strlen(text_), prefix.size()) << c.what;
    } else {
      EXPECT_EQ(text_, c.want) << c.what;
    }
    EXPECT_EQ(rt::ERR_ShowMessageHook, HostHook) << c.what;
    EXPECT_EQ(rt::EXC_RuntimeReady, 0u) << c.what;
    EXPECT_EQ(GLUE_RuntimeAlive(), 0) << c.what;
  }
  // And then it starts.
  IsamSession* s = OpenShared();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(text_[0], 0);
  EXPECT_EQ(Close(s), 0);
}

TEST_F(SessionTest, StopThenStartAgainKeepsTheVirtualTablesAndMovesTheGeneration) {
  Make({"DEMO"}, false);
  IsamSession* first = OpenShared();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(rt::ERR_ShowMessageHook, sql::ISAM_MessageHook);
  EXPECT_EQ(first->database, Path());
  EXPECT_EQ(first->client_server, 0);
  const rt::TableOpener opener = rt::DB_TableOpener;
  const u32 generation = GLUE_RuntimeGeneration;
  EXPECT_EQ(GLUE_RuntimeAlive(), 1);
  EXPECT_EQ(Close(first), 0);
  EXPECT_EQ(GLUE_RuntimeAlive(), 0);
  EXPECT_EQ(GLUE_RuntimeGeneration, generation + 1);
  EXPECT_EQ(rt::ERR_ShowMessageHook, HostHook);

  IsamSession* second = OpenShared();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GLUE_RuntimeGeneration, generation + 2);
  // The opener chain is the one of the first start: nothing registered twice.
  EXPECT_EQ(rt::DB_TableOpener, opener);
  // A table name formats as the table's name, not its number.
  char name[40] = {};
  const rt::i32 company = rt::DB_TABLE_COMPANY;
  ASSERT_EQ(rt::EXC_Region(rt::EXC_REPORT_SILENT,
                           [&] {
                             rt::TYP_Format(name, sizeof name, &company, rt::DB_TYPE_TABLEREF,
                                            nullptr, nullptr);
                           }),
            0);
  EXPECT_STREQ(name, "Company");
  // A second open while the runtime runs is refused; the first stays.
  IsamSession* third = nullptr;
  EXPECT_EQ(Open(Params(), &third), sql::ISAM_ERR_GENERAL);
  EXPECT_EQ(third, nullptr);
  EXPECT_EQ(GLUE_RuntimeAlive(), 1);
}

// The identifier texts are read while the session's runtime runs, and only then.
TEST_F(SessionTest, IdentifierTextsComeFromTheRunningRuntime) {
  Make({"DEMO"}, false);
  IsamSession* s = OpenShared();
  ASSERT_NE(s, nullptr);
  char text[64] = "unset";
  EXPECT_EQ(ISAM_GetIdText(text, sizeof text, 7, 0), 1);  // a shipped text
  EXPECT_STREQ(text, "Language");
  EXPECT_EQ(ISAM_GetIdText(text, 4, 7, 0), 0);  // too small: no text, nothing raised
  EXPECT_STREQ(text, "");
  EXPECT_EQ(ISAM_GetIdText(text, sizeof text, ISAM_ID_TEXT_MODULE, '$'), 0);
  EXPECT_EQ(ISAM_LoadIdentifierTexts(), 0);  // none are shipped
  EXPECT_EQ(Close(s), 0);
  EXPECT_EQ(ISAM_GetIdText(text, sizeof text, 7, 0), 0);
}

// ---- companies --------------------------------------------------------------------------

TEST_F(SessionTest, CompaniesWalkInNameOrderAndSelectByExactName) {
  Make({"DEMO", "Alpha", "Zeta"}, false);
  IsamSession* s = OpenShared();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Companies(s), (std::vector<std::string>{"Alpha", "DEMO", "Zeta"}));
  // Any text restarts nothing: the walk goes on after the kept position.
  char name[40] = "";
  ASSERT_EQ(GLUE_OpNextCompany(s, name, sizeof name), 0);
  std::strcpy(name, "whatever");
  ASSERT_EQ(GLUE_OpNextCompany(s, name, sizeof name), 0);
  EXPECT_STREQ(name, "DEMO");

  const struct {
    const char* name;
    IsamMsg want;
  } cases[] = {{"XYZ", 11}, {"demo", 11}, {"DEMO ", 11}, {"", 11}, {"DEMO", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(GLUE_OpSelectCompany(s, c.name), c.want) << c.name;
    if (c.want) {
      EXPECT_EQ(Pending(s), Msg(11, c.name)) << c.name;
    }
  }
  EXPECT_EQ(s->company, "DEMO");
  EXPECT_EQ(GLUE_OpCloseCompany(s), 0);
}

// ---- composed texts -----------------------------------------------------------------------

TEST(SessionCompose, PrefixThenGlueTextElseTheStatusString) {
  const std::string prefix = [] {
    sql::ISAM_SetStringLoader(Strings);
    return Msg(sql::ISAM_MSG_PREFIX);
  }();
  const std::string longText(1000, 'a');
  const struct {
    u32 status;
    std::string text;
    std::string want;
    IsamMsg number;
  } cases[] = {
      {ISAM_ST_TABLE_EXISTS, "", Msg(14), 14},
      {ISAM_ST_INIT_FAILED, "", Msg(18), 18},
      {ISAM_ST_NONE, "", Msg(4), 4},
      {77, "", Msg(4), 4},
      {ISAM_ST_RECORD_MISSING, "it is gone", prefix + "it is gone", 13},
      {ISAM_ST_NONE, longText, prefix, 4},
  };
  for (const auto& c : cases) {
    IsamSession s;
    ISAM_SetGlueStatus(c.status, c.text.c_str());
    EXPECT_EQ(ISAM_ComposeError(&s), c.number) << c.status;
    EXPECT_EQ(s.last_message, sql::ISAM_ERR_GENERAL);
    EXPECT_EQ(Pending(&s), c.want) << c.status;
    EXPECT_EQ(ISAM_GlueStatusValue, ISAM_ST_NONE);
  }
  EXPECT_EQ(Msg(14).back(), ' ');  // "Table already exists " keeps its blank
  sql::ISAM_SetStringLoader(nullptr);
}

// ---- logins -------------------------------------------------------------------------------

TEST_F(SessionTest, LoginChecksTheRightToUseTheDriver) {
  Make({"DEMO"}, true);
  const struct {
    User user;
    IsamMsg want;
  } cases[] = {{kAdmin, 0}, {{"ADMIN", "wrong"}, 10}, {kClerk, 21}, {{"NOBODY", "x"}, 10}};
  for (const auto& c : cases) {
    IsamSession* s = OpenShared();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(GLUE_OpLogin(s, c.user.id, c.user.password), c.want) << c.user.id;
    EXPECT_EQ(s->user_id, c.user.id);
    EXPECT_TRUE(s->password.empty());
    if (c.want) {
      EXPECT_EQ(Pending(s), Msg(c.want)) << c.user.id;
    }
    EXPECT_EQ(Close(s), 0);
  }
}

TEST_F(SessionTest, AClonesLoginIsACheckOfItsOwnCredentials) {
  Make({"DEMO"}, true);
  IsamSession* shared = OpenShared();
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(GLUE_OpLogin(shared, kAdmin.id, kAdmin.password), 0);
  ASSERT_EQ(GLUE_OpSelectCompany(shared, "DEMO"), 0);

  IsamSession* clone = Clone(shared);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->user_id, "ADMIN");
  EXPECT_EQ(clone->password, shared->password);
  EXPECT_EQ(clone->company, "DEMO");
  EXPECT_EQ(clone->database, shared->database);

  const struct {
    User user;
    IsamMsg want;
  } cases[] = {{kAdmin, 0},
               {{"admin", "admin-pw"}, 0},
               {{"ADMIN", "admin-PW"}, 10},
               {{"ADMIN", ""}, 10},
               // Another user: told so only with that user's valid credentials.
               {kClerk, GLUE_MSG_OTHER_USER},
               {{"clerk", "clerk-pw"}, GLUE_MSG_OTHER_USER},
               {{"CLERK", "admin-pw"}, 10},
               {{"NOBODY", "admin-pw"}, 10},
               {{"ADMIN", "~x"}, 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(GLUE_OpLogin(clone, c.user.id, c.user.password), c.want)
        << c.user.id << "/" << c.user.password;
    EXPECT_TRUE(clone->password.empty());
    // A refused clone is unusable; the runtime's login stays the first one's.
    char name[40] = "";
    EXPECT_EQ(GLUE_OpNextCompany(clone, name, sizeof name), c.want ? 4 : 0) << c.user.id;
    if (c.want) {
      EXPECT_EQ(Pending(clone), Msg(c.want));
    }
    EXPECT_STREQ(rt::DB_CurrentUserId(), "ADMIN");
  }
}

TEST_F(SessionTest, WithoutUsersEveryoneIsLetIn) {
  Make({"DEMO"}, false);
  IsamSession* shared = OpenShared();
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(GLUE_OpLogin(shared, "", ""), 0);
  IsamSession* clone = Clone(shared);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(GLUE_OpLogin(clone, "ANYONE", "anything"), 0);
}

// ---- through the interface ------------------------------------------------------------------

TEST_F(SessionTest, TheOpsTableRunsTheSessionsAndKeepsARefusedCloneFromTheTables) {
  Make({"DEMO"}, true);
  const sql::IsamOps* before = GLUE_InstallOps();
  IsamSession* shared = nullptr;
  ASSERT_EQ(sql::ISAM_OpenSession(Params(), &shared, text_), 0) << text_;
  ASSERT_EQ(sql::ISAM_Login(shared, kAdmin.id, kAdmin.password), 0);
  ASSERT_EQ(sql::ISAM_SelectCompany(shared, "DEMO"), 0);
  IsamSession* clone = nullptr;
  ASSERT_EQ(sql::ISAM_CloneSession(shared, &clone, text_), 0);
  EXPECT_EQ(sql::ISAM_Login(clone, kClerk.id, kClerk.password), GLUE_MSG_OTHER_USER);
  EXPECT_EQ(Pending(clone), Msg(GLUE_MSG_OTHER_USER));
  EXPECT_EQ(sql::ISAM_CheckTableAbsent(clone, "Anything"), 4);
  EXPECT_EQ(sql::ISAM_DropTable(clone, "Anything"), 4);
  EXPECT_EQ(Pending(clone), Msg(GLUE_MSG_OTHER_USER));
  EXPECT_EQ(sql::ISAM_FreeSession(clone), 0);
  EXPECT_EQ(sql::ISAM_CloseCompany(shared), 0);
  EXPECT_EQ(sql::ISAM_Logout(shared), 0);
  EXPECT_EQ(sql::ISAM_CloseSession(shared), 0);
  EXPECT_EQ(GLUE_RuntimeStarted(), 0);
  sql::ISAM_SetOps(before);
}

// ---- the runtime reset under the glue -------------------------------------------------------

TEST_F(SessionTest, AfterAFatalResetEveryOpFailsAndTheNextOpenStartsAfresh) {
  Make({"DEMO"}, false);
  IsamSession* shared = OpenShared();
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(GLUE_OpLogin(shared, "", ""), 0);
  IsamSession* clone = Clone(shared);
  ASSERT_NE(clone, nullptr);
  const sql::IsamOps* before = GLUE_InstallOps();
  sql::IsamTable* table = nullptr;
  ASSERT_EQ(sql::ISAM_OpenTable(clone, "Company", 1, &table), 0) << Pending(clone);
  ASSERT_EQ(sql::ISAM_Rewind(table), 0);
  ASSERT_EQ(sql::ISAM_NextRecord(table), 0);
  const u32 generation = GLUE_RuntimeGeneration;

  // A fatal error under the entry guard: the runtime is reset, every block gone.
  rt::TryContext entry;
  EXPECT_NE(rt::EXC_Guarded(entry, [] { rt::EXC_Throw(rt::EXC_THROW_FATAL); }), 0);
  EXPECT_EQ(rt::EXC_RuntimeReady, 0u);
  EXPECT_EQ(GLUE_RuntimeAlive(), 0);
  EXPECT_EQ(GLUE_RuntimeGeneration, generation + 1);

  // The open table's handle went with the runtime: it is not touched.
  EXPECT_EQ(sql::ISAM_NextRecord(table), 4);
  EXPECT_EQ(sql::ISAM_CloseTable(table), 0);
  sql::ISAM_SetOps(before);

  const std::string ended = Msg(sql::ISAM_MSG_PREFIX, GLUE_TEXT_RUNTIME_ENDED);
  char name[40] = "";
  EXPECT_EQ(GLUE_OpNextCompany(clone, name, sizeof name), 4);
  EXPECT_EQ(Pending(clone), ended);
  EXPECT_EQ(GLUE_OpSelectCompany(clone, "DEMO"), 4);
  EXPECT_EQ(GLUE_OpLogin(clone, "", ""), 4);
  EXPECT_EQ(Pending(clone), ended);
  EXPECT_EQ(GLUE_OpLogout(shared), 4);
  EXPECT_EQ(GLUE_OpCloseCompany(shared), 4);
  IsamSession* another = nullptr;
  EXPECT_EQ(GLUE_OpCloneSession(shared, &another, text_), 4);
  EXPECT_EQ(text_, ended);
  EXPECT_EQ(another, nullptr);

  // The next open cleans up and starts a new runtime; the old blocks stay
  // dead in it.
  IsamSession* fresh = OpenShared();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GLUE_RuntimeAlive(), 1);
  EXPECT_EQ(GLUE_OpNextCompany(clone, name, sizeof name), 4);
  // Closing an old block does not stop the new runtime.
  EXPECT_EQ(Close(shared), 0);
  EXPECT_EQ(GLUE_RuntimeAlive(), 1);
  ASSERT_EQ(GLUE_OpLogin(fresh, "", ""), 0);
  EXPECT_EQ(Companies(fresh), std::vector<std::string>{"DEMO"});
}

// A fatal error of the table class in the middle of a read or a step: the
// call fails, the runtime is reset and the session says it has ended, and
// the process connects again. The class's slot is replaced on the open
// table's handle only; the handle goes with the runtime.
[[noreturn]] void EndTheRuntime() { rt::EXC_Throw(rt::EXC_THROW_FATAL); }

TEST_F(SessionTest, AFatalErrorInAReadOrAStepFailsTheCallAndResetsTheRuntime) {
  Make({"DEMO"}, false);
  ASSERT_EQ(tooltest::Tool({"sample", Path(), "--company", "DEMO"}), 0);
  const sql::IsamOps* before = GLUE_InstallOps();
  // The Picture of the first customer (C00001 has one).
  const auto readPicture = [](sql::IsamTable* t) -> IsamMsg {
    for (std::uint16_t c = 0; c < t->column_count; c++) {
      if (t->columns[c].name != "Picture") continue;
      char bytes[64];
      rt::i32 length = 0;
      sql::OptionCache* cache = nullptr;
      return sql::ISAM_GetColumn(t, c, 0, sql::ISAM_C_BINARY, bytes, sizeof bytes, &length, &cache);
    }
    return 99;
  };
  const struct {
    const char* what;
    void (*arm)(rt::TableOps&);
    std::function<IsamMsg(sql::IsamTable*)> call;
  } cases[] = {
      {"a BLOB read",
       [](rt::TableOps& ops) {
         ops.BlobRead = [](rt::TableObj*, rt::RecBuf*, const rt::FieldDesc*) -> void* {
           EndTheRuntime();
         };
       },
       readPicture},
      {"a step",
       [](rt::TableOps& ops) {
         ops.Next = [](rt::TableObj*, rt::RecBuf*, rt::i32, u32,
                       const rt::RecFilterState*) -> rt::i32 { EndTheRuntime(); };
       },
       sql::ISAM_NextRecord},
      {"a search",
       [](rt::TableOps& ops) {
         ops.Find = [](rt::TableObj*, rt::RecBuf*, const char*, u32,
                       const rt::RecFilterState*) -> u32 { EndTheRuntime(); };
       },
       [](sql::IsamTable* t) {
         const IsamMsg rewound = sql::ISAM_Rewind(t);
         return rewound ? rewound : sql::ISAM_NextRecord(t);
       }},
  };
  const std::string ended = Msg(sql::ISAM_MSG_PREFIX, GLUE_TEXT_RUNTIME_ENDED);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IsamSession* shared = OpenShared();
    ASSERT_NE(shared, nullptr);
    ASSERT_EQ(GLUE_OpLogin(shared, "", ""), 0);
    ASSERT_EQ(GLUE_OpSelectCompany(shared, "DEMO"), 0);
    IsamSession* clone = Clone(shared);
    ASSERT_NE(clone, nullptr);
    sql::IsamTable* table = nullptr;
    ASSERT_EQ(sql::ISAM_OpenTable(clone, "Customer", 1, &table), 0) << Pending(clone);
    ASSERT_EQ(sql::ISAM_Rewind(table), 0);
    ASSERT_EQ(sql::ISAM_NextRecord(table), 0);
    GlueCursor* cursor = GLUE_CursorOf(table);
    ASSERT_NE(cursor, nullptr);
    rt::TableOps ops = *cursor->rec->ops;
    c.arm(ops);
    cursor->rec->ops = &ops;
    const u32 generation = GLUE_RuntimeGeneration;

    EXPECT_EQ(c.call(table), 4);
    EXPECT_EQ(Pending(clone), ended);
    EXPECT_EQ(rt::EXC_RuntimeReady, 0u);
    EXPECT_EQ(GLUE_RuntimeAlive(), 0);
    EXPECT_EQ(GLUE_RuntimeGeneration, generation + 1);
    // Nothing of the old runtime is touched again.
    EXPECT_EQ(sql::ISAM_NextRecord(table), 4);
    EXPECT_EQ(sql::ISAM_CloseTable(table), 0);
    char name[40] = "";
    EXPECT_EQ(GLUE_OpNextCompany(clone, name, sizeof name), 4);
    EXPECT_EQ(Pending(clone), ended);
    EXPECT_EQ(Close(clone), 0);
    EXPECT_EQ(Close(shared), 0);

    // The process goes on: the next connection starts a new runtime.
    IsamSession* fresh = OpenShared();
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(GLUE_OpLogin(fresh, "", ""), 0);
    EXPECT_EQ(Companies(fresh), std::vector<std::string>{"DEMO"});
    EXPECT_EQ(Close(fresh), 0);
  }
  sql::ISAM_SetOps(before);
}

}  // namespace
