// Tests of the dBASE library against independent readers and a writer: the
// Python modules dbfread and dbf (Debian's, so /usr/bin/python3) and the
// dbview program read what the library writes, and the library reads what
// the dbf module writes, with the same values. The test skips, saying why,
// only when one of them is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sql/dbf.h"
#include "support/dbf_files.h"

namespace {

using namespace sql;

const std::string kScript = std::string(VELDR_DATA_DIR) + "/../driver/sql/tests/dbf_readers.py";

// Runs a command; its standard output, and its exit status in *status.
std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *status = pclose(p);
  return out;
}

class DbfReaders : public dbftest::DbfTest {
 protected:
  void SetUp() override {
    DbfTest::SetUp();
    int status = 0;
    Shell("/usr/bin/python3 " + kScript + " check", &status);
    if (status != 0) GTEST_SKIP() << "python3-dbf or python3-dbfread is not installed";
    Shell("dbview --version", &status);
    if (status != 0) GTEST_SKIP() << "dbview is not installed";
  }
};

TEST_F(DbfReaders, ReadWhatTheLibraryWrites) {
  const std::string path = Made("lib.dbf", {{"NAME", 'C', 10, 0},
                                            {"AMOUNT", 'N', 10, 2},
                                            {"QTY", 'N', 5, 0},
                                            {"DAY", 'D', 8, 0},
                                            {"FLAG", 'L', 1, 0}});
  const std::vector<std::vector<std::string>> rows = {
      {"M\xFCller", "12.5", "3", "2024-02-29", "T"},
      {"gone", "1", "1", "2020-01-01", "F"},
      {"b", "-3.25", "", "", "?"},
      {"Zoe", "100", "-42", "1999-12-31", "n"},
  };
  DbfHandle* h = nullptr;
  ASSERT_EQ(DBF_Open(path, false, &h), DBF_OK);
  for (const auto& row : rows) {
    ASSERT_EQ(DBF_AppendBlank(h), DBF_OK);
    for (std::uint16_t f = 0; f < row.size(); f++) {
      if (row[f].empty()) continue;  // left blank
      ASSERT_EQ(DBF_PutText(h, f + 1, row[f]), DBF_OK) << row[f];
    }
    if (row[0] == "gone") {
      ASSERT_EQ(DBF_Delete(h), DBF_OK);
    }
  }
  ASSERT_EQ(DBF_Close(h), DBF_OK);

  int status = 0;
  const std::string got = Shell("/usr/bin/python3 " + kScript + " read " + path, &status);
  ASSERT_EQ(status, 0) << got;
  // QTY was left blank in the second row: dbfread reads an empty number as
  // None, the dbf module as 0.
  EXPECT_EQ(got,
            "dbfread|NAME='M\xC3\xBCller'|AMOUNT=12.5|QTY=3|DAY=2024-02-29|FLAG=True\n"
            "dbfread|NAME='b'|AMOUNT=-3.25|QTY=None|DAY=None|FLAG=None\n"
            "dbfread|NAME='Zoe'|AMOUNT=100.0|QTY=-42|DAY=1999-12-31|FLAG=False\n"
            "dbf|NAME='M\xC3\xBCller'|AMOUNT=12.5|QTY=3.0|DAY=2024-02-29|FLAG=True\n"
            "dbf|NAME='b'|AMOUNT=-3.25|QTY=None|DAY=None|FLAG=None\n"
            "dbf|NAME='Zoe'|AMOUNT=100.0|QTY=-42.0|DAY=1999-12-31|FLAG=False\n");

  // dbview lists the live records with the bytes as stored (OEM).
  const std::string listed = Shell("dbview -b -t -d '|' " + path, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(listed,
            "M\x81ller|12.50|3|20240229|Y|\n"
            "b|-3.25|||?|\n"
            "Zoe|100.00|-42|19991231|N|\n");
}

TEST_F(DbfReaders, TheLibraryReadsWhatTheWriterWrites) {
  const std::string path = Path("py.dbf");
  int status = 0;
  Shell("/usr/bin/python3 " + kScript + " write " + path, &status);
  ASSERT_EQ(status, 0);
  DbfHandle* h = nullptr;
  ASSERT_EQ(DBF_Open(path, true, &h), DBF_OK);
  std::uint16_t count = 0;
  DBF_FieldCount(h, &count);
  ASSERT_EQ(count, 5);
  std::string names;
  for (std::uint16_t f = 1; f <= count; f++) {
    std::string name;
    char type = 0;
    std::uint8_t length = 0, decimals = 0;
    DBF_FieldName(h, f, &name);
    DBF_FieldType(h, f, &type);
    DBF_FieldLength(h, f, &length);
    DBF_FieldDecimals(h, f, &decimals);
    names += name + " " + type + std::to_string(length) + "," + std::to_string(decimals) + ";";
  }
  EXPECT_EQ(names, "NAME C10,0;AMOUNT N10,2;QTY N5,0;DAY D8,0;FLAG L1,0;");

  // Each live record as "name amount qty day flag", numbers through
  // DBF_GetNumber; "-" for an empty value.
  const auto rows = [&] {
    std::vector<std::string> seen;
    for (DbfCode rc = DBF_First(h); rc == DBF_OK; rc = DBF_Next(h)) {
      std::string row;
      for (std::uint16_t f = 1; f <= count; f++) {
        char text[32];
        bool empty = false;
        EXPECT_EQ(DBF_GetText(h, f, 0, sizeof text, text, &empty), DBF_OK);
        if (f == 2 || f == 3) {
          double v = 0;
          EXPECT_EQ(DBF_GetNumber(h, f, &v, &empty), DBF_OK);
          char num[32];
          std::snprintf(num, sizeof num, "%g", v);
          row += empty ? "-" : num;
        } else {
          row += empty ? "-" : text;
        }
        row += f < count ? " " : "";
      }
      seen.push_back(row);
    }
    return seen;
  };
  const std::string mueller = "M\xFCller 12.5 3 2024-02-29 1";
  const std::string b = "b -3.25 - - -", zoe = "Zoe 100 42 1999-12-31 0";
  EXPECT_EQ(rows(), (std::vector<std::string>{mueller, b, zoe}));
  ASSERT_EQ(DBF_Sort(h, 2, false), DBF_OK);
  EXPECT_EQ(rows(), (std::vector<std::string>{b, mueller, zoe}));
  ASSERT_EQ(DBF_Sort(h, 1, true), DBF_OK);
  EXPECT_EQ(rows(), (std::vector<std::string>{zoe, mueller, b}));
  ASSERT_EQ(DBF_Sort(h, 4, false), DBF_OK);  // the empty date first
  EXPECT_EQ(rows(), (std::vector<std::string>{b, zoe, mueller}));
  std::uint32_t rec = 0;
  EXPECT_EQ(DBF_Goto(h, 2), DBF_ERR_NO_RECORD);  // the deleted one
  EXPECT_EQ(DBF_RecordNumber(h, &rec), DBF_OK);
  EXPECT_EQ(rec, 2u);
  EXPECT_EQ(DBF_Close(h), DBF_OK);
}

}  // namespace
