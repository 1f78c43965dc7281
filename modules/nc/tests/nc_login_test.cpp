// nc_login_test.cpp: the stored password form against digests computed
// offline, the database login on the security tables, the role lists, the
// Windows logon with a stand-in identity source, the logon pipe's reply
// checks and the rename rule.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "login_fixture.h"
#include "types/sid.h"
#include "types/tstr.h"

namespace logintest {
namespace {

std::string Hex(const u8* p) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (; *p; ++p) {
    s += d[*p >> 4];
    s += d[*p & 15];
  }
  return s;
}

// A Code value of the text, as it lies in a record.
Bytes CodeOf(const std::string& text) {
  Bytes b(text.size() + 2, 0);
  std::memcpy(b.data() + 1, text.data(), text.size());
  TSTR_SetCodePrefix(b.data());
  return b;
}

// ---- the stored password form -----------------------------------------------------------

// Expected values: MD5 over the user ID's Code bytes (sort prefix included)
// and the password, computed offline; each control byte (0-31, 127, 255)
// bumped by 32 until it is none, '~' and k - 1 characters for a field of
// declared length L.
TEST_F(LoginTest, StoredFormMatchesOfflineDigests) {
  struct Case {
    const char* user;
    const char* password;
    i32 length;
    const char* stored;  // hex of the stored form
  } cases[] = {
      // digest e3 b6 13 de ...: 0x13 is a control byte and becomes 0x33
      {"ADMIN", "secret", 20, "7ee3b633de85457432f4"},
      {"ADMIN", "secret", 8, "7ee3b633de85457432f4"},
      {"ADMIN", "secret", 4, "7ee3b633de8545"},
      // a numeric user ID has the prefix 3, not 255
      {"123", "secret", 20, "7e29cfe2fe95ce562420"},
      // digest ff 1d d8 b5 0b ...: 255 needs two bumps (255, 31, 63)
      {"ADMIN", "pw3", 20, "7e3f3dd8b52b6c51c0b5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password + "/" + std::to_string(c.length));
    const Bytes id = CodeOf(c.user);
    u8 pw[24] = {};
    std::memcpy(pw, c.password, std::strlen(c.password));
    DB_HashPasswordValue(id.data(), pw, sizeof pw, c.length, '~');
    EXPECT_EQ(Hex(pw), c.stored);
  }
  // The plain-text form has no sort prefix, so it differs.
  char text[11];
  DB_HashPasswordText(text, "ADMIN", "secret");
  EXPECT_EQ(Hex(reinterpret_cast<const u8*>(text)), "7eb0bb24d7394ca9cd99");
}

// The second digest form, computed offline: MD5 over at most ten
// characters, control bytes bumped, then 'A' + c mod 26 for every character
// outside A-Z and 0-9 (md5("secret") = 5e be 22 94 ec d0 e0 f0 8e ...).
TEST_F(LoginTest, SecondDigestFormMatchesOfflineDigests) {
  struct Case {
    const char* text;
    const char* form;
  } cases[] = {
      {"secret", "SQIISCAQGM"},
      {"ADMIN", "SLQJJVH0BP"},  // '0' stays
      {"", "SEJKJNGWKZ"},
      {"a-long-pas", "SJQXIYMNIL"},
      {"a-long-password-over-ten", "SJQXIYMNIL"},  // only ten characters count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char text[32] = {};
    std::strncpy(text, c.text, sizeof text - 1);
    DB_DigestS(text, sizeof text);
    EXPECT_STREQ(text, c.form);
    EXPECT_EQ(Raised([&] { DB_CheckDigestS(c.text, c.form); }), 0u);
    EXPECT_EQ(Raised([&] { DB_CheckDigestS(c.text, "SQIISCAQGN"); }), DB_ERR_LOGIN);
  }
  char small[10] = "secret";
  EXPECT_EQ(Raised([&] { DB_DigestS(small, sizeof small); }), NC_ERR_DIGEST_ROOM);
  EXPECT_STREQ(small, "secret");
}

TEST_F(LoginTest, StoredFormIsKeptOnWritesButEnteredPasswordsAreAlwaysDigested) {
  const Bytes id = CodeOf("ADMIN");
  // Kept: no password, and stored forms the field can hold (the offline
  // digests above: ten characters for length 20, seven for length 4).
  const struct {
    const char* value;
    i32 length;
  } kept[] = {{"", 20},
              {"\x7e\xe3\xb6\x33\xde\x85\x45\x74\x32\xf4", 20},
              {"\x7e\x3f\x3d\xd8\xb5\x2b\x6c\x51\xc0\xb5", 8},
              {"\x7e\xe3\xb6\x33\xde\x85\x45", 4}};
  for (const auto& k : kept) {
    u8 pw[24] = {};
    std::memcpy(pw, k.value, std::strlen(k.value));
    EXPECT_EQ(NC_IsStoredPassword(pw, sizeof pw, k.length, '~'), k.value[0] ? 1u : 0u) << Hex(pw);
    DB_HashPasswordValue(id.data(), pw, sizeof pw, k.length, '~');
    EXPECT_STREQ(reinterpret_cast<char*>(pw), k.value);
  }
  // Refused and left as they are: marked values that no digest of the field
  // gives (too short, too long, the marker alone, a control character the
  // digest would have bumped, a short field's form in a long field).
  for (const char* bad :
       {"~e3b633", "~", "\x7e\xe3\xb6\x33\xde\x85\x45\x74\x32\xf4\x41",
        "\x7e\xe3\xb6\x13\xde\x85\x45\x74\x32\xf4", "\x7e\xe3\xb6\x33\xde\x85\x45"}) {
    u8 pw[24] = {};
    std::memcpy(pw, bad, std::strlen(bad));
    EXPECT_EQ(NC_IsStoredPassword(pw, sizeof pw, 20, '~'), 0u) << Hex(pw);
    EXPECT_EQ(Raised([&] { DB_HashPasswordValue(id.data(), pw, sizeof pw, 20, '~'); }),
              NC_ERR_PASSWORD_FORM)
        << Hex(pw);
    EXPECT_STREQ(reinterpret_cast<char*>(pw), bad);
  }
  // Typed in at a login, a stored-looking value is digested like any other
  // (offline: MD5 of "\xffADMIN~e3b633").
  u8 typed[24] = "~e3b633";
  NC_DigestEnteredPassword(id.data(), typed, sizeof typed, 20);
  EXPECT_EQ(Hex(typed), "7ea9f092bac87a4bb8aa");

  // The User table's validation stores the digest of a plain password only.
  Rec* rec = Open(DB_TABLE_USER);
  RecBuf* buf = DB_RecBufAlloc(rec);
  SetValues(rec, buf, {T(1, "admin"), T(2, "secret")});
  DB_HashUserPassword(rec->td, buf);
  const u8* stored = DB_RecBufData(buf) + DB_RecField(rec, 2)->offset;
  EXPECT_EQ(Hex(stored), "7ee3b633de85457432f4");
  DB_HashUserPassword(rec->td, buf);
  EXPECT_EQ(Hex(stored), "7ee3b633de85457432f4");
  DB_RecBufFree(buf);
  DB_RecClose(rec);
}

// ---- the database login -----------------------------------------------------------------

TEST_F(LoginTest, EmptyUserTableLetsEveryoneInWithEveryRight) {
  EXPECT_EQ(Login("anyone", "whatever"), 0u);
  ASSERT_NE(NC_Session(), nullptr);
  EXPECT_EQ(NC_Session()->noUsers, 1u);
  EXPECT_EQ(DB_IsLoggedIn(), 1u);
  EXPECT_EQ(DB_EffectivePermissions(0, kData, "A", 0, 1, 1), DB_PERM_ALL);
  EXPECT_EQ(DB_EffectivePermissions(10, 9130, nullptr, 0, 1, 1), DB_PERM_ALL);
  EXPECT_TRUE(Announced().empty());
}

TEST_F(LoginTest, PasswordChecks) {
  NcLoginSeams seams{};
  seams.windowsLogon = WindowsLogonSwitch;
  seams.databaseDate = [] { return DT_MakeDate(2024, 6, 1, 0); };
  NC_SetLoginSeams(&seams);
  AddUser("ADMIN", "secret");
  AddUser("OLD", "secret", static_cast<i32>(DT_MakeDate(2024, 5, 31, 0)));
  AddUser("TODAY", "secret", static_cast<i32>(DT_MakeDate(2024, 6, 1, 0)));
  AddMember("ADMIN", kSuper, "");
  AddSuperRole();

  struct Case {
    const char* user;
    const char* password;
    ErrorCode code;
  } cases[] = {
      {"admin", "secret", 0},
      {"ADMIN", "secret", 0},
      {"ADMIN", "Secret", DB_ERR_LOGIN},
      {"ADMIN", "", DB_ERR_LOGIN},
      // the stored form typed in is digested again and does not match
      {"ADMIN", "~\xe3\xb6\x33\xde\x85\x45\x74\x32\xf4", DB_ERR_LOGIN},
      {"NOBODY", "secret", DB_ERR_LOGIN},
      {"OLD", "Secret", DB_ERR_LOGIN},  // a wrong password does not tell the expiry
      {"OLD", "secret", DB_ERR_LOGIN_EXPIRED},
      {"TODAY", "secret", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    Sent().clear();
    ErrorCode got = 0;
    const ErrorCode raised = Raised([&] { got = Login(c.user, c.password); });
    EXPECT_EQ(raised ? raised : got, c.code);
    EXPECT_EQ(DB_IsLoggedIn(), c.code ? 0u : 1u);
    if (!c.code) {
      EXPECT_STREQ(DB_CurrentUserId(), std::string(c.user) == "admin" ? "ADMIN" : c.user);
      ASSERT_EQ(Announced().size(), 1u);
      EXPECT_EQ(Announced()[0].first, 0u);
      EXPECT_EQ(Announced()[0].second, DB_CurrentUserId());
    } else {
      EXPECT_EQ(NC_Session(), nullptr);
    }
  }
  // A caller that does not catch the failure gets it raised; credentials
  // longer than their fields (20) always fail.
  EXPECT_EQ(Raised([] { DB_Login("ADMIN", "wrong"); }), DB_ERR_LOGIN);
  EXPECT_EQ(Raised([&] { Login("ADMIN", "secret-but-much-too-long"); }), DB_ERR_LOGIN);
  EXPECT_EQ(Raised([&] { Login("ADMIN-AND-A-LONGER-NAME", "secret"); }), DB_ERR_LOGIN);
}

// DB_VerifyUserPassword checks an entered record without logging in: the
// entered record keeps its plain password.
TEST_F(LoginTest, VerifyUserPasswordAgainstTheStoredRecord) {
  AddUser("ADMIN", "secret");
  struct Case {
    const char* user;
    const char* password;
    ErrorCode code;
  } cases[] = {
      {"ADMIN", "secret", 0},
      {"admin", "secret", 0},
      {"ADMIN", "Secret", DB_ERR_LOGIN},
      {"ADMIN", "", DB_ERR_LOGIN},
      {"NOBODY", "secret", DB_ERR_LOGIN},
  };
  Rec* users = Open(DB_TABLE_USER);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    RecBuf* entered = DB_RecBufAlloc(users);
    SetValues(users, entered, {T(DB_USER_ID, c.user), T(DB_USER_PASSWORD, c.password)});
    EXPECT_EQ(Raised([&] { DB_VerifyUserPassword(users, entered); }), c.code);
    EXPECT_EQ(NC_FieldText(users, entered, DB_USER_PASSWORD), c.password);
    DB_RecBufFree(entered);
  }
  DB_RecClose(users);
  EXPECT_EQ(NC_Session(), nullptr);  // nobody logged in
}

TEST_F(LoginTest, LoginNeedsAnOpenDatabase) {
  buf_.databaseOpen = 0;
  EXPECT_EQ(Raised([] { DB_Login("ADMIN", "secret"); }), NC_ERR_NO_DATABASE);
}

TEST_F(LoginTest, LoginWithoutCredentialsFailsWhenUsersExist) {
  AddUser("ADMIN", "secret");
  EXPECT_EQ(DB_NewSessionLogin(nullptr), DB_ERR_LOGIN);
  EXPECT_EQ(NC_Session(), nullptr);
  // The rights of a user who is not logged in: none.
  EXPECT_EQ(DB_EffectivePermissions(0, kData, nullptr, 0, 1, 1), 0u);
  EXPECT_EQ(NC_Session(), nullptr);
}

TEST_F(LoginTest, RoleListsByCompany) {
  AddUser("ALICE", "pw");
  AddMember("ALICE", "SALES", "A");
  AddMember("ALICE", "VIEW", "");
  AddMember("BOB", kSuper, "");
  AddPermission("SALES", 0, kData, {1, 1, 0, 0, 0});
  AddPermission("SALES", 0, 0, {0, 0, 2, 0, 0});
  AddPermission("VIEW", 0, kData, {2, 0, 0, 0, 0});
  ASSERT_EQ(Login("ALICE", "pw"), 0u);
  const UserSession* s = NC_Session();
  ASSERT_EQ(NC_RoleCount(s->roles), 2u);
  // Member Of in key order: (ALICE, SALES, A), (ALICE, VIEW, "").
  ASSERT_NE(s->roles[0].company, nullptr);
  EXPECT_STREQ(s->roles[0].company, "A");
  ASSERT_EQ(NC_PermCount(s->roles[0].permissions), 2u);
  EXPECT_EQ(DB_PermListMask(s->roles[0].permissions, 0, kData), 0x63u | 0x80u);
  EXPECT_EQ(s->roles[1].company, nullptr);
  EXPECT_EQ(DB_PermListMask(s->roles[1].permissions, 0, kData), 0x20u);
}

TEST_F(LoginTest, EmptyMemberOfGivesTheSuperUserRoleEverywhere) {
  AddUser("ADMIN", "secret");
  AddSuperRole();
  ASSERT_EQ(Login("ADMIN", "secret"), 0u);
  const UserSession* s = NC_Session();
  ASSERT_EQ(NC_RoleCount(s->roles), 1u);
  EXPECT_EQ(s->roles[0].company, nullptr);
  EXPECT_EQ(DB_EffectivePermissions(0, kData, "ANY", 0, 1, 1), DB_PERM_ALL);
}

TEST_F(LoginTest, RenamedUserKeepsOnlyAPlainPassword) {
  Rec* rec = Open(DB_TABLE_USER);
  RecBuf* old = DB_RecBufAlloc(rec);
  RecBuf* now = DB_RecBufAlloc(rec);
  SetValues(rec, old, {T(1, "ANN"), T(2, "plain")});
  SetValues(rec, now, {T(1, "ANNE")});
  NC_RehashRenamedUser(rec, old, now);
  EXPECT_STREQ(reinterpret_cast<const char*>(DB_RecBufData(now) + DB_RecField(rec, 2)->offset),
               "plain");
  DB_HashUserPassword(rec->td, old);
  EXPECT_EQ(Raised([&] { NC_RehashRenamedUser(rec, old, now); }), DB_ERR_LOGIN);
  DB_RecBufFree(old);
  DB_RecBufFree(now);
  DB_RecClose(rec);
}

// ---- Windows logon ----------------------------------------------------------------------

// The stand-in account: HOST\ann, uid 1000, groups 100 (enabled), 200 (not
// enabled), 300 (enabled).
ErrorCode StandInAccount(char* name, u32 size, void* context, NcSidCallback callback) {
  TSTR_Copy(name, size, "HOST\\ann");
  u8 sid[NC_UNIX_SID_SIZE];
  const std::pair<u32, u32> groups[] = {{100, NC_SID_ENABLED}, {200, 0}, {300, NC_SID_ENABLED}};
  for (const auto& [gid, attributes] : groups) {
    NC_UnixSid(sid, NC_UNIX_SID_GROUP, gid);
    callback(context, sizeof sid, sid, attributes);
  }
  NC_UnixSid(sid, NC_UNIX_SID_USER, 1000);
  callback(context, sizeof sid, sid, NC_SID_ENABLED);
  return 0;
}

// The SID texts of the session's SID list, as DB_ForEachSessionSid walks it.
std::vector<std::string> SessionSids() {
  std::vector<std::string> out;
  DB_ForEachSessionSid(&out, [](void* arg, u32 n, const u8* sid) {
    char text[200];
    SID_ToText(text, sizeof text, sid, n);
    static_cast<std::vector<std::string>*>(arg)->push_back(text);
  });
  return out;
}

class WindowsLogonTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    WindowsSwitch() = 1;
    const NcIdentitySource standIn = {.accountSids = StandInAccount};
    NC_SetIdentitySource(&standIn);
  }
};

TEST_F(WindowsLogonTest, NoSecurityDefinedGivesTheSuperUserRole) {
  AddSuperRole();
  EXPECT_EQ(DB_NewSessionLogin(nullptr), 0u);
  const UserSession* s = NC_Session();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(DB_CurrentUserId(), "HOST\\ANN");
  ASSERT_EQ(NC_RoleCount(s->roles), 1u);
  EXPECT_EQ(s->roles[0].company, nullptr);
  EXPECT_EQ(DB_EffectivePermissions(5, 7, "B", 0, 1, 1), DB_PERM_ALL);
  EXPECT_EQ(SessionSids(),
            (std::vector<std::string>{"S-1-22-2-100", "S-1-22-2-300", "S-1-22-1-1000"}));
  ASSERT_EQ(Announced().size(), 1u);
  EXPECT_EQ(Announced()[0], (std::pair<u32, std::string>{1, "HOST\\ANN"}));
}

TEST_F(WindowsLogonTest, RolesComeFromEnabledSidsWithAWindowsLogin) {
  Put(DB_TABLE_WINLOGIN, {T(1, "S-1-22-2-100")});
  Put(DB_TABLE_WINLOGIN, {T(1, "S-1-22-2-200")});
  Put(DB_TABLE_WINACCESS, {T(1, "S-1-22-2-100"), T(2, "SALES"), T(3, "A")});
  Put(DB_TABLE_WINACCESS, {T(1, "S-1-22-2-200"), T(2, "ADMIN"), T(3, "")});
  AddPermission("SALES", 0, kData, {1, 0, 0, 0, 0});
  AddPermission("ADMIN", 0, 0, {1, 1, 1, 1, 1});
  EXPECT_EQ(DB_NewSessionLogin(nullptr), 0u);
  const UserSession* s = NC_Session();
  ASSERT_NE(s, nullptr);
  // Group 200 is not enabled: neither its role nor its SID counts.
  ASSERT_EQ(NC_RoleCount(s->roles), 1u);
  EXPECT_STREQ(s->roles[0].company, "A");
  EXPECT_EQ(DB_EffectivePermissions(0, kData, "A", 0, 1, 1), 0x21u);
  EXPECT_EQ(DB_EffectivePermissions(0, kData, "B", 0, 1, 1), 0u);
  EXPECT_EQ(SessionSids(),
            (std::vector<std::string>{"S-1-22-2-100", "S-1-22-2-300", "S-1-22-1-1000"}));
}

TEST_F(WindowsLogonTest, AccountWithoutWindowsLoginIsRefused) {
  Put(DB_TABLE_WINLOGIN, {T(1, "S-1-22-2-999")});
  EXPECT_EQ(DB_NewSessionLogin(nullptr), NC_ERR_NO_WINDOWS_LOGIN);
  EXPECT_EQ(NC_Session(), nullptr);
  EXPECT_TRUE(Announced().empty());
}

// The rule both the client's logon and the server's rights use, with the
// super-user role told apart: from the enabled SIDs' roles only.
TEST_F(WindowsLogonTest, TheRoleListOfSidsTellsTheSuperUserRole) {
  const NcSidWalk standIn = [](void*, void* context, NcSidCallback callback) {
    char name[NC_ACCOUNT_NAME_MAX];
    return StandInAccount(name, sizeof name, context, callback);
  };
  AddSuperRole();
  AddPermission("SALES", 0, kData, {1, 0, 0, 0, 0});
  struct Step {
    const char* what;
    std::vector<std::vector<Value>> winLogin, winAccess;  // rows added before it
    u32 roles, super;
  };
  const Step steps[] = {
      {"no security defined", {}, {}, 1, 1},
      {"a role of an enabled group; SUPER only for a group not enabled",
       {{T(1, "S-1-22-2-100")}, {T(1, "S-1-22-2-200")}},
       {{T(1, "S-1-22-2-100"), T(2, "SALES"), T(3, "A")},
        {T(1, "S-1-22-2-200"), T(2, kSuper), T(3, "")}},
       1,
       0},
      {"SUPER for the user's own SID in one company",
       {{T(1, "S-1-22-1-1000")}},
       {{T(1, "S-1-22-1-1000"), T(2, kSuper), T(3, "B")}},
       2,
       1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (const auto& row : step.winLogin) Put(DB_TABLE_WINLOGIN, row);
    for (const auto& row : step.winAccess) Put(DB_TABLE_WINACCESS, row);
    // The lists go with the region that made them.
    NcSidRoles found{};
    found.wantSuper = 1;
    u32 roles = 0;
    ASSERT_EQ(Raised([&] {
                EXPECT_EQ(NC_RoleListOfSids(standIn, nullptr, &found), 0u);
                roles = NC_RoleCount(found.roles);
                EXPECT_NE(found.sids, nullptr);
              }),
              0u);
    EXPECT_EQ(roles, step.roles);
    EXPECT_EQ(found.super, step.super);
  }
  // A walk that fails keeps nothing and passes its code on.
  NcSidRoles failed{};
  const NcSidWalk broken = [](void*, void*, NcSidCallback) -> ErrorCode {
    return NC_ERR_PIPE_SHORT;
  };
  EXPECT_EQ(NC_RoleListOfSids(broken, nullptr, &failed), NC_ERR_PIPE_SHORT);
  EXPECT_EQ(failed.roles, nullptr);
  EXPECT_EQ(failed.sids, nullptr);
}

TEST(UnixIdentity, ProcessAccountAsUnixSids) {
  struct Seen {
    std::vector<std::string> sids;
    std::vector<u32> attributes;
  } seen;
  char name[NC_ACCOUNT_NAME_MAX];
  ASSERT_EQ(NC_UnixAccountSids(name, sizeof name, &seen,
                               [](void* c, u32 n, const u8* sid, u32 attributes) {
                                 char text[200];
                                 SID_ToText(text, sizeof text, sid, n);
                                 static_cast<Seen*>(c)->sids.push_back(text);
                                 static_cast<Seen*>(c)->attributes.push_back(attributes);
                               }),
            0u);
  ASSERT_GE(seen.sids.size(), 2u);
  EXPECT_EQ(seen.sids.back(), "S-1-22-1-" + std::to_string(getuid()));
  for (size_t i = 0; i + 1 < seen.sids.size(); ++i)
    EXPECT_EQ(seen.sids[i].rfind("S-1-22-2-", 0), 0u) << seen.sids[i];
  for (u32 a : seen.attributes) EXPECT_EQ(a, NC_SID_ENABLED);
  EXPECT_NE(std::strchr(name, '\\'), nullptr) << name;
}

// ---- the logon pipe
// -------------------------------------------------------------------------------

// A stand-in pipe: the bytes it delivers, what was written to it.
struct StandInPipe {
  std::deque<u8> reply;
  Bytes written;
  std::string path;
  u32 opens = 0, closes = 0;
};
StandInPipe& Pipe() {
  static StandInPipe p;
  return p;
}

ErrorCode PipeOpen(const char* path, NcPipe* out) {
  Pipe().path = path;
  Pipe().opens++;
  out->handle = &Pipe();
  out->read = [](void*, void* buffer, u32 n, u32* done) -> ErrorCode {
    u32 i = 0;
    for (; i < n && !Pipe().reply.empty(); ++i) {
      static_cast<u8*>(buffer)[i] = Pipe().reply.front();
      Pipe().reply.pop_front();
    }
    *done = i;
    return 0;
  };
  out->write = [](void*, const void* buffer, u32 n, u32* done) -> ErrorCode {
    Pipe().written.insert(Pipe().written.end(), static_cast<const u8*>(buffer),
                          static_cast<const u8*>(buffer) + n);
    *done = n;
    return 0;
  };
  out->close = [](void*) { Pipe().closes++; };
  return 0;
}

void PutWord(Bytes& b, u32 w) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<u8>(w >> (8 * i)));
}
void PutCounted(Bytes& b, const Bytes& data) {
  PutWord(b, static_cast<u32>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Sid(u32 kind, u32 id) {
  u8 sid[NC_UNIX_SID_SIZE];
  NC_UnixSid(sid, kind, id);
  return Bytes(sid, sid + sizeof sid);
}

Bytes GoodReply() {
  Bytes b;
  PutWord(b, 0);
  PutCounted(b, Text("DOM"));
  PutCounted(b, Text("ann"));
  PutCounted(b, Sid(1, 1000));
  PutWord(b, 1);
  PutCounted(b, Sid(2, 100));
  PutWord(b, NC_SID_ENABLED);
  return b;
}

TEST(LogonPipe, NamesAreCheckedBeforeTheyBecomePaths) {
  Pipe() = StandInPipe{};
  NC_SetPipeOpener(PipeOpen);
  char name[NC_ACCOUNT_NAME_MAX];
  u8 sid[NC_USER_SID_MAX];
  u32 sidLength = 0;
  for (const char* bad : {"", "../etc/x", "a/b", "a\\b", "x..y", "pipe name"}) {
    EXPECT_EQ(
        NC_PipeLogonQuery(bad, sizeof name, name, sizeof sid, sid, &sidLength, nullptr, nullptr),
        NC_ERR_PIPE_NOT_FOUND)
        << bad;
  }
  EXPECT_EQ(Pipe().opens, 0u);
  NC_SetPipeOpener(nullptr);
  EXPECT_EQ(NC_PipeLogonQuery("SRV-1.QUORVALE_2", sizeof name, name, sizeof sid, sid, &sidLength,
                              nullptr, nullptr),
            NC_ERR_PIPE_NOT_FOUND);
}

TEST(LogonPipe, NameOnlyAndReplyWithoutRequest) {
  Bytes noDomain;
  PutWord(noDomain, 0);
  PutCounted(noDomain, Text(""));
  PutCounted(noDomain, Text("bob"));
  PutCounted(noDomain, Sid(1, 1001));
  PutWord(noDomain, 0);
  struct Case {
    Bytes reply;
    const char* name;
  } cases[] = {{GoodReply(), "DOM\\ann"}, {noDomain, "bob"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe() = StandInPipe{};
    Pipe().reply.assign(c.reply.begin(), c.reply.end());
    NC_SetPipeOpener(PipeOpen);
    char name[NC_ACCOUNT_NAME_MAX] = {};
    EXPECT_EQ(NC_PipeLogonName("SRV.QUORVALE_2", sizeof name, name), 0u);
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(Pipe().closes, 1u);
    EXPECT_TRUE(Pipe().reply.empty());  // the groups were read, not kept
    // The reply reader alone writes nothing to the pipe.
    Pipe() = StandInPipe{};
    Pipe().reply.assign(c.reply.begin(), c.reply.end());
    NcPipe pipe{};
    ASSERT_EQ(PipeOpen("x", &pipe), 0u);
    u8 sid[NC_USER_SID_MAX];
    u32 sidLength = 0;
    EXPECT_EQ(NC_PipeReadLogonReply(pipe, sizeof name, name, sizeof sid, sid, &sidLength, nullptr,
                                    [](void*, u32, const u8*, u32) {}),
              0u);
    EXPECT_STREQ(name, c.name);
    EXPECT_TRUE(Pipe().written.empty());
  }
  char name[NC_ACCOUNT_NAME_MAX] = {};
  EXPECT_EQ(NC_PipeLogonName("../x", sizeof name, name), NC_ERR_PIPE_NOT_FOUND);
  NC_SetPipeOpener(nullptr);
}

TEST(LogonPipe, ReplyIsReadWithinItsLimits) {
  struct Case {
    const char* what;
    Bytes reply;
    ErrorCode code;
  };
  Bytes longText;
  PutWord(longText, 0);
  PutCounted(longText, Bytes(NC_PIPE_TEXT_MAX + 1, 'x'));
  Bytes bigSid;
  PutWord(bigSid, 0);
  PutCounted(bigSid, Text("D"));
  PutCounted(bigSid, Text("u"));
  PutCounted(bigSid, Bytes(NC_USER_SID_MAX + 1, 1));
  Bytes good = GoodReply();
  Bytes failed;
  PutWord(failed, 0x1130533);
  const Case cases[] = {
      {"good", good, 0},
      {"cut in the group list", Bytes(good.begin(), good.end() - 2), NC_ERR_PIPE_SHORT},
      {"empty", {}, NC_ERR_PIPE_SHORT},
      {"domain too long", longText, NC_ERR_PIPE_LONG},
      {"user SID too long", bigSid, NC_ERR_PIPE_LONG},
      {"server status", failed, 0x1130533},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe() = StandInPipe{};
    Pipe().reply.assign(c.reply.begin(), c.reply.end());
    NC_SetPipeOpener(PipeOpen);
    char name[NC_ACCOUNT_NAME_MAX] = {};
    u8 sid[NC_USER_SID_MAX];
    u32 sidLength = 0;
    std::vector<std::pair<u32, u32>> groups;  // {sub-authority 2, attributes}
    const ErrorCode code =
        NC_PipeLogonQuery("SRV.QUORVALE_2", sizeof name, name, sizeof sid, sid, &sidLength, &groups,
                          [](void* g, u32 n, const u8* s, u32 attributes) {
                            static_cast<std::vector<std::pair<u32, u32>>*>(g)->emplace_back(
                                n == NC_UNIX_SID_SIZE ? RT_LoadLE32(s + 12) : 0, attributes);
                          });
    EXPECT_EQ(code, c.code);
    // Without a connection on a server's local socket: the user's private folder.
    EXPECT_EQ(Pipe().path, NC_PipeFolder("") + "SRV.QUORVALE_2");
    EXPECT_EQ(Pipe().path.rfind('/', 0), 0u);
    EXPECT_EQ(Pipe().closes, 1u);
    Bytes request;
    PutWord(request, NC_PROTOCOL_VERSION);
    PutWord(request, NC_PIPE_MAGIC);
    EXPECT_EQ(Pipe().written, request);
    if (!c.code) {
      EXPECT_STREQ(name, "DOM\\ann");
      EXPECT_EQ(sidLength, NC_UNIX_SID_SIZE);
      EXPECT_EQ(groups, (std::vector<std::pair<u32, u32>>{{100, NC_SID_ENABLED}}));
    }
  }
  NC_SetPipeOpener(nullptr);
}

}  // namespace
}  // namespace logintest
