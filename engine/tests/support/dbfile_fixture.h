// dbfile_fixture.h: a started record runtime and a folder of its own for each
// test of the data layer's open, BLOB and definition code, with helpers that
// run work in a committed write or a read transaction.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "db/tests/db_fixture.h"
#include "engine/db.h"
#include "types/cht.h"

namespace engtest {

class DbFileTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    std::string tmpl = (std::filesystem::temp_directory_path() / "engine_db_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "test.qdb").string();
  }
  void TearDown() override {
    db_.close();
    std::filesystem::remove_all(dir_);
    // The character tables are process-wide and outlive the runtime.
    rt::CHT_InstallTables(rt::CHT_BuiltinSet());
    DbTest::TearDown();
  }

  // Creates the test's database and opens it in db_.
  void openNew() {
    ASSERT_TRUE(engine::CreateDatabase(path_, "Test").ok());
    engine::StoreStatus st = db_.open(path_, false);
    ASSERT_TRUE(st.ok()) << st.text;
  }

  // Runs work(txn) in a write transaction and commits it (unless work
  // returned false, then the transaction is aborted).
  template <class F>
  void write(F&& work) {
    engine::Txn w;
    ASSERT_TRUE(db_.store().beginWrite(w).ok());
    if (work(w)) {
      ASSERT_TRUE(w.commit().ok());
      db_.committed(0);
    } else {
      w.abort();
      db_.aborted();
    }
  }
  template <class F>
  void read(F&& work) {
    engine::Txn r;
    ASSERT_TRUE(db_.store().beginRead(r).ok());
    work(r);
  }

  std::filesystem::path dir_;
  std::string path_;
  engine::Database db_;
};

}  // namespace engtest
