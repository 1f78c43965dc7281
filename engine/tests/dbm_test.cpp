// The local engine library dbm.so as the client's channel loads it: its 8
// ordinals, requests from two threads (a write transaction begun by one call
// and ended by another), and no other symbol exported.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "db/tests/db_fixture.h"
#include "engine/db.h"
#include "engine/exec.h"
#include "rt/osl_raw.h"
#include "rt/paths.h"
#include "support/packet_builder.h"

namespace engtest {
namespace {

using namespace rt;

const std::string kLibrary = std::string(VELDR_OUT_DIR) + "/dbm.so";

class DbmTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    std::string t = (std::filesystem::temp_directory_path() / "dbm_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir_ = t;
    path_ = dir_ + "/Dbm.qdb";
    ASSERT_TRUE(engine::CreateDatabase(path_, "Dbm").ok());
    char tried[OSL_NAME_MAX];
    ASSERT_EQ(
        OSL_RawLoadDll("dbm", OSL_PATH_DEFAULTPROG, 1, &module_, tried, NC_ENG_ORDINALS, entries_),
        0u)
        << tried;
  }
  void TearDown() override {
    if (module_) OSL_RawFreeLibrary(&module_);
    std::filesystem::remove_all(dir_);
    DbTest::TearDown();
  }
  template <class F>
  F entry(u32 ordinal) {
    return reinterpret_cast<F>(entries_[ordinal - 1]);
  }
  // A packet of the session through the request entry; its status.
  u32 Send(u32 session, Packet& p) {
    RT_StoreLE32(p.b.data() + NC_HDR_SESSION, session);
    EXPECT_EQ(entry<NcEngRequestFn>(NC_ENG_REQUEST)(p.ready()), 0u);
    return p.status();
  }

  std::string dir_, path_;
  OslModule module_ = nullptr;
  void* entries_[NC_ENG_ORDINALS] = {};
};

TEST_F(DbmTest, TwoThreadsRunTheirSessionsOnTheEnginesThread) {
  ASSERT_EQ(entry<NcEngVersionFn>(NC_ENG_VERSION)(), NC_PROTOCOL_VERSION);
  char msg[NC_ENG_MESSAGE_SIZE] = "x";
  ASSERT_EQ(entry<NcEngInitFn>(NC_ENG_INIT)(8000, 1, 0, msg), 0u) << msg;
  EXPECT_EQ(msg[0], 0);
  u32 sessions[2] = {};
  for (u32& s : sessions) {
    ASSERT_EQ(entry<NcEngOpenFn>(NC_ENG_OPEN)(&s, NC_CLIENT_KIND, 0, nullptr, 1000), 0u);
    Packet open;
    open.op(NC_OP_OPEN_DATABASE).text(path_, NC_NAME_SIZE);
    ASSERT_EQ(Send(s, open), 0u);
  }
  EXPECT_NE(sessions[0], sessions[1]);

  // One thread reads, the other commits property changes in transactions
  // that a lock begins in one call and the end commits in the next.
  u32 failures[2] = {};
  std::thread reader([&] {
    for (int i = 0; i < 50; i++) {
      Packet info;
      info.op(NC_OP_DB_INFO);
      if (Send(sessions[0], info) != 0 || std::string(reinterpret_cast<const char*>(info.b.data()) +
                                                      NC_HEADER_SIZE + 4 + 64) != "Dbm")
        failures[0]++;
    }
  });
  std::thread writer([&] {
    for (u32 i = 1; i <= 50; i++) {
      Packet lock;  // the Object table: any well-formed layout block
      lock.sel(NC_STORAGE_OBJECTS, 0).op(NC_OP_LOCK_TABLE, 1).w(4).w(0).w(4);
      Packet set;
      set.op(NC_OP_SET_DBPROPERTY).w(0x1370 | (4u << 16)).w(i);
      Packet end;
      end.op(NC_OP_END_TRANSACTION, 1);
      if (Send(sessions[1], lock) || lock.words().size() != 2 || Send(sessions[1], set) ||
          Send(sessions[1], end))
        failures[1]++;
    }
  });
  reader.join();
  writer.join();
  EXPECT_EQ(failures[0], 0u);
  EXPECT_EQ(failures[1], 0u);
  Packet get;
  get.op(NC_OP_GET_DBPROPERTY, 0, 0x1370);
  ASSERT_EQ(Send(sessions[0], get), 0u);
  EXPECT_EQ(get.word(2), 50u);

  for (u32 s : sessions) entry<NcEngCloseFn>(NC_ENG_CLOSE)(s);
  Packet closed;
  closed.op(NC_OP_SERVER_WORD);
  EXPECT_EQ(Send(sessions[0], closed), engine::ENG_ERR_NO_SESSION);
  entry<NcEngTerminateFn>(NC_ENG_TERMINATE)();
  // After terminate the request entry reports a channel failure.
  Packet after;
  after.op(NC_OP_SERVER_WORD);
  EXPECT_NE(entry<NcEngRequestFn>(NC_ENG_REQUEST)(after.ready()), 0u);
}

TEST_F(DbmTest, ExportsTheOrdinalsOnly) {
  FILE* nm = popen(("nm -D --defined-only " + kLibrary).c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, nm)) {
    std::string s(line);
    const std::size_t sp = s.rfind(' ');
    names.insert(s.substr(sp + 1, s.size() - sp - 2));
  }
  ASSERT_EQ(pclose(nm), 0);
  std::set<std::string> want;
  for (int i = 1; i <= 8; i++) want.insert("veldr_ordinal_" + std::to_string(i));
  EXPECT_EQ(names, want);

  void* h = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dlsym(h, "_ZN2rt15EXC_InitRuntimeEv"), nullptr);
  EXPECT_NE(dlsym(h, "veldr_ordinal_8"), nullptr);
  dlclose(h);
}

}  // namespace
}  // namespace engtest
