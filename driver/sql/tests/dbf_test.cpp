// Tests of the dBASE file library: the bytes it writes, the values it reads
// and writes, the walk and the sort, and files it must refuse.
#include "sql/dbf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/dbf_files.h"

namespace {

using namespace sql;
using dbftest::FieldSpec;

// Checks the dBASE library from both sides: files it writes are compared byte by byte, and files
// built by dbftest::Image are read, walked and sorted through it. The fixture keeps the handles
// its Open hands out, so a test that stops at a failed ASSERT still has them closed in TearDown. A
// test that looks at the bytes on disk calls the fixture's Close first, because an appended record
// may still be waiting in the handle. Most tests run a table of cases, and output variables start
// with values that a correct call must replace or must leave alone.
class Dbf : public dbftest::DbfTest {
 protected:
  // Opens `path` for writing; closed by the fixture unless taken.
  DbfHandle* Open(const std::string& path, bool readOnly = false) {
    DbfHandle* h = nullptr;
    // ASSERT_EQ works only in functions that return void, so a failed open is reported here and
    // the test goes on.
    EXPECT_EQ(DBF_Open(path, readOnly, &h), DBF_OK) << path;
    handles_.push_back(h);
    return h;
  }
  DbfCode Close(DbfHandle* h) {
    // The handle leaves the list before it is closed; otherwise TearDown would close it a second
    // time.
    std::erase(handles_, h);
    return DBF_Close(h);
  }
  void TearDown() override {
    for (DbfHandle* h : handles_) DBF_Close(h);
    DbfTest::TearDown();
  }
  static std::string Text(DbfHandle* h, std::uint16_t field, DbfCode want = DBF_OK) {
    // The text "unset" is still there after a call that stores nothing, which is how tests check
    // that a failing read leaves the buffer alone. 300 bytes hold the longest C field the tests
    // create, 254, and its terminator.
    char buf[300] = "unset";
    bool empty = false;
    EXPECT_EQ(DBF_GetText(h, field, 0, sizeof buf, buf, &empty), want);
    return buf;
  }
  // The field numbers of the records in the current order.
  static std::vector<std::string> Walk(DbfHandle* h, std::uint16_t field) {
    std::vector<std::string> seen;
    // The loop ends at the first code other than DBF_OK, so after a full walk the handle stands
    // past the last record.
    for (DbfCode rc = DBF_First(h); rc == DBF_OK; rc = DBF_Next(h)) seen.push_back(Text(h, field));
    return seen;
  }

  std::vector<DbfHandle*> handles_;
};

TEST_F(Dbf, NewFilesAndAddedFieldsAreByteExact) {
  const std::string path = Path("t");
  ASSERT_EQ(DBF_Create(path), DBF_OK);
  std::string b = dbftest::Bytes(path + ".dbf");
  // 32 header bytes, the 0x0D that closes the field list and the 0x1A end mark make 34.
  ASSERT_EQ(b.size(), 34u);
  EXPECT_EQ(b[0], 3);
  // Little-endian numbers: no records, header length 0x21 = 33 (the end mark is not counted) and
  // record length 1, the deletion flag alone. The explicit size 8 is needed because the literal
  // contains NUL bytes.
  EXPECT_EQ(b.substr(4, 8), std::string("\0\0\0\0\x21\0\x01\0", 8));
  EXPECT_EQ(b.substr(12, 20), std::string(20, '\0'));
  EXPECT_EQ(b.substr(32), "\x0D\x1A");

  ASSERT_EQ(DBF_AddField(path, "NAME", 'C', 10, 0), DBF_OK);
  b = dbftest::Bytes(path + ".dbf");
  ASSERT_EQ(b.size(), 66u);
  // One 32-byte descriptor raises the header length from 33 to 65. The cast keeps a low byte of
  // 0x80 or more from being sign-extended into the high byte.
  EXPECT_EQ(static_cast<unsigned char>(b[8]) | b[9] << 8, 65);
  // The deletion flag and the 10 bytes of NAME.
  EXPECT_EQ(static_cast<unsigned char>(b[10]) | b[11] << 8, 11);
  // The descriptor expected for NAME: the name from byte 0, padded with NULs, the type at byte 11,
  // the length at byte 16, and zero everywhere else.
  std::string desc(32, '\0');
  desc.replace(0, 4, "NAME");
  desc[11] = 'C';
  desc[16] = 10;
  EXPECT_EQ(b.substr(32, 32), desc);
  EXPECT_EQ(b.substr(64), "\x0D\x1A");

  // The field's bytes follow the deletion flag and the earlier fields.
  ASSERT_EQ(DBF_AddField(path, "N", 'N', 5, 1), DBF_OK);
  DbfHandle* h = Open(path);
  ASSERT_EQ(DBF_AppendBlank(h), DBF_OK);
  ASSERT_EQ(DBF_PutText(h, 1, "ab"), DBF_OK);
  ASSERT_EQ(DBF_PutText(h, 2, "1.5"), DBF_OK);
  ASSERT_EQ(Close(h), DBF_OK);
  b = dbftest::Bytes(path + ".dbf");
  EXPECT_EQ(b[4], 1);
  // Two descriptors put the first record at 33 + 2 * 32 = 97. It has 1 + 10 + 5 = 16 bytes: the
  // flag, "ab" padded on the right, and "1.5" padded on the left.
  EXPECT_EQ(b.substr(97), " ab          1.5\x1A");
}

TEST_F(Dbf, FieldDefinitionsAreChecked) {
  // The cases run in order on one file, so accepted fields add up and the second C1 collides with
  // the first. Decimals need two more bytes in the length, for the point and a place before it:
  // 4,2 and 19,17 pass, 4,3 and 1,1 do not.
  struct Case {
    std::string name;
    char type;
    int length, decimals;
    DbfCode want;
  } cases[] = {
      {"C1", 'C', 1, 0, DBF_OK},
      {"C254", 'C', 254, 0, DBF_OK},
      {"C0", 'C', 0, 0, 9},
      {"C255", 'C', 255, 0, 9},
      {"CDEC", 'C', 10, 1, 9},
      {"N19", 'N', 19, 17, DBF_OK},
      {"N20", 'N', 20, 0, 9},
      {"N1", 'N', 1, 0, DBF_OK},
      {"N1D", 'N', 1, 1, 9},
      {"N42", 'F', 4, 2, DBF_OK},
      {"N43", 'N', 4, 3, 9},
      {"MEMO", 'M', 10, 0, 9},
      {"OTHER", 'X', 10, 0, 9},
      {"D", 'D', 3, 2, DBF_OK},
      {"L", 'L', 9, 0, DBF_OK},
      {"ELEVENCHARS", 'C', 1, 0, DBF_OK},
      {"TWELVECHARSX", 'C', 1, 0, 9},
      {"", 'C', 1, 0, 9},
      {"c1", 'C', 1, 0, 9},  // the same name as C1, without case
      {std::string("A\0B", 3), 'C', 1, 0, 9},
  };
  const std::string path = Made("f.dbf", {});
  for (const Case& c : cases)
    EXPECT_EQ(DBF_AddField(path, c.name, c.type, c.length, c.decimals), c.want) << c.name;
  DbfHandle* h = Open(path);
  // Both start with values other than the expected 8 and 0, so a call that stores nothing is
  // noticed.
  std::uint8_t length = 0, decimals = 9;
  // Refused definitions take no number: C1, C254, N19, N1 and N42 are fields 1 to 5, which makes D
  // the sixth.
  ASSERT_EQ(DBF_FieldLength(h, 6, &length), DBF_OK);  // D: forced to 8, no decimals
  ASSERT_EQ(DBF_FieldDecimals(h, 6, &decimals), DBF_OK);
  EXPECT_EQ(length, 8);
  EXPECT_EQ(decimals, 0);
  std::uint16_t count = 0;
  DBF_FieldCount(h, &count);
  // The eight accepted cases; L and ELEVENCHARS follow D.
  EXPECT_EQ(count, 8);
  // Field numbers run from 1 to the count, so 0 and 9 are the nearest wrong ones on either side.
  EXPECT_EQ(DBF_FieldLength(h, 0, &length), DBF_ERR_FIELD_NUMBER);
  EXPECT_EQ(DBF_FieldLength(h, 9, &length), DBF_ERR_FIELD_NUMBER);
  // A file that holds a record takes no more fields.
  ASSERT_EQ(DBF_AppendBlank(h), DBF_OK);
  // DBF_AddField works on the path, not on the handle, so the record has to be in the file before
  // the next call.
  ASSERT_EQ(Close(h), DBF_OK);
  EXPECT_EQ(DBF_AddField(path, "LATE", 'C', 1, 0), DBF_ERR_FIELD_DEF);
  EXPECT_EQ(DBF_AddField(Path("missing"), "X", 'C', 1, 0), DBF_ERR_OPEN);
}

TEST_F(Dbf, PutTextStoresTheFieldsForm) {
  // Numbers are right-aligned and extra decimals are cut, not rounded. One place stays free for a
  // sign: with length 8, 1234567 and -1234567 fit but 12345678 does not, and with 4,2 the sign
  // place and ".50" leave no room for a leading zero. A value that comes out as zero loses its
  // minus, and a text with an exponent is stored as written.
  struct Case {
    FieldSpec field;
    std::string text;
    DbfCode want;
    std::string stored;  // the field's bytes in the file; "#": left blank
  } cases[] = {
      {{"N", 'N', 8, 0}, "1E-5", DBF_OK, "    1E-5"},
      {{"N", 'N', 8, 0}, "-2.5e+3", DBF_OK, " -2.5e+3"},
      {{"N", 'N', 8, 0}, "1E5.0", DBF_ERR_VALUE, "#"},
      {{"N", 'N', 4, 0}, "12E-5", DBF_ERR_VALUE, "#"},  // an exponent text too long
      {{"N", 'N', 8, 2}, "12.345", DBF_OK, "   12.34"},
      {{"N", 'N', 8, 2}, "-12.3", DBF_OK, "  -12.30"},
      {{"N", 'N', 8, 0}, "-0", DBF_OK, "       0"},
      {{"N", 'N', 8, 2}, "-0.001", DBF_OK, "    0.00"},
      {{"N", 'N', 8, 0}, "12.9", DBF_OK, "      12"},
      {{"N", 'N', 8, 0}, "7.", DBF_OK, "       7"},
      {{"N", 'N', 8, 0}, "007", DBF_OK, "       7"},
      {{"N", 'N', 8, 0}, "", DBF_OK, "       0"},
      {{"N", 'N', 8, 0}, "1234567", DBF_OK, " 1234567"},
      {{"N", 'N', 8, 0}, "-1234567", DBF_OK, "-1234567"},
      // Digits that do not fit are refused, never cut from the front.
      {{"N", 'N', 8, 0}, "12345678", DBF_ERR_VALUE, "#"},
      {{"N", 'N', 8, 2}, "123456", DBF_ERR_VALUE, "#"},
      {{"N", 'N', 4, 2}, "0.5", DBF_OK, " .50"},
      {{"F", 'F', 6, 1}, "-3.14", DBF_OK, "  -3.1"},
      {{"N", 'N', 8, 0}, "1-2", DBF_ERR_VALUE, "#"},
      {{"N", 'N', 8, 0}, "1.2.3", DBF_ERR_VALUE, "#"},
      {{"N", 'N', 8, 0}, "1E", DBF_ERR_VALUE, "#"},
      {{"N", 'N', 8, 0}, "-", DBF_ERR_VALUE, "#"},
      {{"N", 'N', 8, 0}, " 5", DBF_ERR_VALUE, "#"},
      {{"D", 'D', 8, 0}, "2024-02-29", DBF_OK, "20240229"},
      {{"D", 'D', 8, 0}, "2024-19-31", DBF_ERR_VALUE, "#"},
      {{"D", 'D', 8, 0}, "2024-02-41", DBF_ERR_VALUE, "#"},
      {{"D", 'D', 8, 0}, "2024-02-32", DBF_ERR_VALUE, "#"},
      {{"D", 'D', 8, 0}, "2023-02-29", DBF_ERR_VALUE, "#"},
      {{"D", 'D', 8, 0}, "2024-04-31", DBF_ERR_VALUE, "#"},
      {{"D", 'D', 8, 0}, "2024-00-10", DBF_ERR_VALUE, "#"},
      {{"D", 'D', 8, 0}, "2024-2-29", DBF_ERR_VALUE, "#"},
      {{"D", 'D', 8, 0}, "2024/02/29", DBF_ERR_VALUE, "#"},
      {{"L", 'L', 1, 0}, "t", DBF_OK, "Y"},
      {{"L", 'L', 1, 0}, "0", DBF_OK, "N"},
      {{"L", 'L', 1, 0}, " ", DBF_OK, "?"},
      {{"L", 'L', 1, 0}, "x", DBF_ERR_VALUE, "#"},
      {{"L", 'L', 1, 0}, "TT", DBF_ERR_VALUE, "#"},
      {{"C", 'C', 5, 0}, "abcdefg", DBF_OK, "abcde"},
      {{"C", 'C', 5, 0}, "ab", DBF_OK, "ab   "},
      {{"C", 'C', 7, 0}, "M\xFCller", DBF_OK, "M\x81ller "},  // ANSI in, OEM on disk
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = Made("p" + std::to_string(n++) + ".dbf", {c.field});
    DbfHandle* h = Open(path);
    ASSERT_EQ(DBF_AppendBlank(h), DBF_OK);
    EXPECT_EQ(DBF_PutText(h, 1, c.text), c.want) << c.field.type << " " << c.text;
    ASSERT_EQ(Close(h), DBF_OK);
    const std::string b = dbftest::Bytes(path);
    // A refused value must leave the field as DBF_AppendBlank made it, all spaces.
    const std::string want = c.stored == "#" ? std::string(c.field.length, ' ') : c.stored;
    // The only field ends just before the end mark. For length 8 the file has 65 + 9 + 1 = 75
    // bytes, and the field starts at 75 - 1 - 8 = 66.
    EXPECT_EQ(b.substr(b.size() - 1 - c.field.length, c.field.length), want)
        << c.field.type << " " << c.text;
  }
}

TEST_F(Dbf, FieldsReadAsTextAndNumber) {
  // Numeric text loses the blanks on both sides, character text only those at the end. A logical
  // value reads as 1 or 0, and a date gives no number, even when it is blank.
  struct Case {
    FieldSpec field;
    std::string raw;  // OEM bytes in the file
    DbfCode textCode;
    std::string text;
    DbfCode numberCode;
    double number;
    bool empty;
  } cases[] = {
      {{"N", 'N', 8, 2}, "   12.34", 0, "12.34", 0, 12.34, false},
      {{"N", 'N', 8, 0}, "    1E-5", 0, "1E-5", 0, 1e-5, false},
      {{"N", 'N', 8, 0}, "  -7    ", 0, "-7", 0, -7, false},
      {{"N", 'N', 8, 0}, "        ", 0, "", 0, 0, true},
      {{"N", 'N', 8, 0}, "       -", 0, "-", 0, 0, false},  // no digits: the number is empty
      {{"N", 'N', 8, 0}, "   1.2.3", 0, "1.2.3", 5, 0, false},
      {{"N", 'N', 8, 0}, "   1e999", 0, "1e999", 5, 0, false},
      {{"F", 'F', 5, 0}, "  .25", 0, ".25", 0, 0.25, false},
      {{"C", 'C', 6, 0}, " 42   ", 0, " 42", 0, 42, false},
      {{"C", 'C', 6, 0}, "abc   ", 0, "abc", 5, 0, false},
      {{"C", 'C', 6, 0}, "M\x81ller", 0, "M\xFCller", 5, 0, false},
      {{"C", 'C', 3, 0}, "   ", 0, "", 0, 0, true},
      {{"D", 'D', 8, 0}, "20240229", 0, "2024-02-29", 5, 0, false},
      {{"D", 'D', 8, 0}, "        ", 0, "", 5, 0, true},
      {{"D", 'D', 8, 0}, "20241931", 5, "unset", 5, 0, false},
      {{"D", 'D', 8, 0}, "2024ab01", 5, "unset", 5, 0, false},
      {{"L", 'L', 1, 0}, "t", 0, "1", 0, 1, false},
      {{"L", 'L', 1, 0}, "N", 0, "0", 0, 0, false},
      {{"L", 'L', 1, 0}, "?", 0, "", 0, 0, true},
      {{"L", 'L', 1, 0}, "x", 5, "unset", 5, 0, false},
      {{"M", 'M', 10, 0}, "0000000012", 0, "", 0, 0, true},
      {{"B", 'B', 2, 0}, "ab", 5, "unset", 5, 0, false},  // a letter of its own
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = Path("r" + std::to_string(n++) + ".dbf");
    // The files are built by hand because the table holds contents the library does not write
    // itself, such as memo fields and broken dates. The leading space marks the record as live.
    dbftest::Write(path, dbftest::Image({c.field}, {" " + c.raw}));
    DbfHandle* h = Open(path, true);
    ASSERT_EQ(DBF_First(h), DBF_OK);
    const std::string what = std::string(1, c.field.type) + " '" + c.raw + "'";
    char buf[32] = "unset";
    // Starts as the opposite of the expected flag, so the call has to set it.
    bool empty = !c.empty;
    EXPECT_EQ(DBF_GetText(h, 1, 0, sizeof buf, buf, &empty), c.textCode) << what;
    EXPECT_EQ(buf, c.text) << what;
    if (c.textCode == DBF_OK) {
      EXPECT_EQ(empty, c.empty) << what;
    }
    // No case expects -1, so a call that reports success without storing a number fails the
    // comparison.
    double v = -1;
    EXPECT_EQ(DBF_GetNumber(h, 1, &v, &empty), c.numberCode) << what;
    if (c.numberCode == DBF_OK) {
      EXPECT_DOUBLE_EQ(v, c.number) << what;
    }
  }
  // A buffer too small for the text: cut, terminated, told.
  const std::string path = Path("cut.dbf");
  dbftest::Write(path, dbftest::Image({{"C", 'C', 6, 0}}, {" abcdef"}));
  DbfHandle* h = Open(path, true);
  ASSERT_EQ(DBF_First(h), DBF_OK);
  // Room for three characters and the terminator, so "abcdef" must come back as "abc".
  char small[4];
  EXPECT_EQ(DBF_GetText(h, 1, 0, sizeof small, small, nullptr), DBF_ERR_TRUNCATED);
  EXPECT_STREQ(small, "abc");
  // With size 0 there is no room even for a terminator; the call still has to report the cut.
  EXPECT_EQ(DBF_GetText(h, 1, 0, 0, small, nullptr), DBF_ERR_TRUNCATED);
  EXPECT_EQ(DBF_GetText(h, 2, 0, sizeof small, small, nullptr), DBF_ERR_FIELD_NUMBER);
}

TEST_F(Dbf, WalksSkipDeletedRecordsAndStopAtTheEnd) {
  const std::string path = Path("w.dbf");
  dbftest::Write(path, dbftest::Image({{"V", 'C', 2, 0}}, {" a ", "*b ", " c ", "*d "}));
  DbfHandle* h = Open(path);
  // Walk leaves the handle past the last record, which the next two checks rely on.
  EXPECT_EQ(Walk(h, 1), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(DBF_Next(h), DBF_ERR_NO_RECORD);  // still past the end
  EXPECT_EQ(Text(h, 1, DBF_ERR_NO_RECORD), "unset");
  std::uint32_t rec = 0;
  // Record numbers count from 0: record 1 is the deleted "b", record 2 is "c", and 4 is one past
  // the last.
  EXPECT_EQ(DBF_Goto(h, 1), DBF_ERR_NO_RECORD);  // deleted: current, but no value
  EXPECT_EQ(DBF_RecordNumber(h, &rec), DBF_OK);
  EXPECT_EQ(rec, 1u);
  EXPECT_EQ(Text(h, 1, DBF_ERR_NO_RECORD), "unset");
  EXPECT_EQ(DBF_PutText(h, 1, "x"), DBF_ERR_NO_RECORD);
  EXPECT_EQ(DBF_Delete(h), DBF_ERR_NO_RECORD);
  EXPECT_EQ(DBF_Next(h), DBF_OK);  // from the deleted record on
  EXPECT_EQ(Text(h, 1), "c");
  EXPECT_EQ(DBF_Goto(h, 4), DBF_ERR_NO_RECORD);
  // Unlike a deleted record, a number outside the file leaves no current record at all.
  EXPECT_EQ(DBF_RecordNumber(h, &rec), DBF_ERR_NO_RECORD);

  // Deleting marks the record on disk; the walk no longer sees it.
  ASSERT_EQ(DBF_Goto(h, 2), DBF_OK);
  ASSERT_EQ(DBF_Delete(h), DBF_OK);
  ASSERT_EQ(Close(h), DBF_OK);
  // The header takes 65 bytes and each record 3, so record 2 starts at 65 + 6. Only its flag has
  // changed; the value is still there.
  EXPECT_EQ(dbftest::Bytes(path).substr(65 + 6, 3), "*c ");
  h = Open(path, true);
  EXPECT_EQ(Walk(h, 1), (std::vector<std::string>{"a"}));
  // A read-only handle writes nothing.
  ASSERT_EQ(DBF_First(h), DBF_OK);
  EXPECT_EQ(DBF_PutText(h, 1, "x"), DBF_ERR_WRITE);
  EXPECT_EQ(DBF_BlankField(h, 1), DBF_ERR_WRITE);
  EXPECT_EQ(DBF_AppendBlank(h), DBF_ERR_WRITE);
  EXPECT_EQ(DBF_Delete(h), DBF_ERR_WRITE);
}

TEST_F(Dbf, AppendedRecordsReachTheFileOrAreTakenBack) {
  const std::string path = Made("a.dbf", {{"V", 'C', 3, 0}});
  EXPECT_EQ(DBF_AddField(path, "M", 'M', 10, 0), DBF_ERR_FIELD_DEF);  // no memo fields
  // The refused field must not have grown the header: 34 bytes for an empty file plus one
  // descriptor.
  EXPECT_EQ(dbftest::Bytes(path).size(), 34u + 32u);
  DbfHandle* h = Open(path);
  ASSERT_EQ(DBF_AppendBlank(h), DBF_OK);
  ASSERT_EQ(DBF_PutText(h, 1, "one"), DBF_OK);
  ASSERT_EQ(DBF_AppendBlank(h), DBF_OK);  // writes the first
  ASSERT_EQ(DBF_PutText(h, 1, "two"), DBF_OK);
  // The second record has not been written yet, so deleting it drops it instead of marking it; the
  // count of 1 below shows that it never reached the file.
  ASSERT_EQ(DBF_Delete(h), DBF_OK);  // takes the second back
  std::uint32_t rec = 0;
  EXPECT_EQ(DBF_RecordNumber(h, &rec), DBF_ERR_NO_RECORD);
  ASSERT_EQ(Close(h), DBF_OK);
  const std::string b = dbftest::Bytes(path);
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(b.substr(b.size() - 5), " one\x1A");
  h = Open(path);
  ASSERT_EQ(DBF_First(h), DBF_OK);
  EXPECT_EQ(DBF_BlankField(h, 1), DBF_OK);
  ASSERT_EQ(Close(h), DBF_OK);
  // The offset comes from the earlier contents and the comparison runs to the end of the file, so
  // this also proves that blanking a field keeps the file's size.
  EXPECT_EQ(dbftest::Bytes(path).substr(b.size() - 5), "    \x1A");
}

TEST_F(Dbf, SortsByOneField) {
  const std::string path = Path("s.dbf");
  // Each record is a flag, four bytes of T and four of N. Record 3 is deleted and must appear in
  // no order; record 5 has an empty number; three records share 1.5 to show the order of equal
  // values.
  dbftest::Write(path, dbftest::Image({{"T", 'C', 4, 0}, {"N", 'N', 4, 1}},
                                      {" b    1.5", " B   -2.0", "     10.0", "*a    0.0",
                                       " \x8E    1.5", " a       ", " A    1.5"}));
  DbfHandle* h = Open(path);
  // Text: base letters first, then accents, lower case before upper case.
  ASSERT_EQ(DBF_Sort(h, 1, false), DBF_OK);
  EXPECT_EQ(Walk(h, 1), (std::vector<std::string>{"", "a", "A", "\xC4", "b", "B"}));
  ASSERT_EQ(DBF_Sort(h, 1, true), DBF_OK);
  EXPECT_EQ(Walk(h, 1), (std::vector<std::string>{"B", "b", "\xC4", "A", "a", ""}));
  // Numbers: the empty value first; equal values keep the file's order in
  // both directions.
  ASSERT_EQ(DBF_Sort(h, 2, false), DBF_OK);
  EXPECT_EQ(Walk(h, 1), (std::vector<std::string>{"a", "B", "b", "\xC4", "A", ""}));
  ASSERT_EQ(DBF_Sort(h, 2, true), DBF_OK);
  // Not the reverse of the ascending walk: b, \xC4 and A share 1.5 and stay in file order.
  EXPECT_EQ(Walk(h, 1), (std::vector<std::string>{"", "b", "\xC4", "A", "B", "a"}));
  // A Goto goes on in the sorted order from the record's place.
  ASSERT_EQ(DBF_Goto(h, 4), DBF_OK);
  // Record 4 is \xC4, and A follows it in the descending order just made.
  ASSERT_EQ(DBF_Next(h), DBF_OK);
  EXPECT_EQ(Text(h, 1), "A");
  // Field 0 is the file's order again, with no current record.
  ASSERT_EQ(DBF_Sort(h, 0, false), DBF_OK);
  EXPECT_EQ(Text(h, 1, DBF_ERR_NO_RECORD), "unset");
  EXPECT_EQ(Walk(h, 1), (std::vector<std::string>{"b", "B", "", "\xC4", "a", "A"}));
  EXPECT_EQ(DBF_Sort(h, 3, false), DBF_ERR_FIELD_NUMBER);
  // An append drops the order; a sort sees the appended record.
  ASSERT_EQ(DBF_AppendBlank(h), DBF_OK);
  // T stays blank in the new record, so it is recognised by its number: -5 sorts after the empty
  // value and before -2.
  ASSERT_EQ(DBF_PutText(h, 2, "-5"), DBF_OK);
  ASSERT_EQ(DBF_Sort(h, 2, false), DBF_OK);
  ASSERT_EQ(DBF_First(h), DBF_OK);  // the empty number
  ASSERT_EQ(DBF_Next(h), DBF_OK);
  double v = 0;
  ASSERT_EQ(DBF_GetNumber(h, 2, &v, nullptr), DBF_OK);
  EXPECT_EQ(v, -5.0);
  // A value the sort cannot read fails it, and no order remains.
  const std::string bad = Path("bad.dbf");
  dbftest::Write(bad, dbftest::Image({{"D", 'D', 8, 0}}, {" 20240101", " 2024x101"}));
  DbfHandle* b = Open(bad, true);
  EXPECT_EQ(DBF_Sort(b, 1, false), DBF_ERR_VALUE);
  // Starts at 9 so that the 1 checked below must come from the call.
  std::uint32_t rec = 9;
  ASSERT_EQ(DBF_First(b), DBF_OK);
  ASSERT_EQ(DBF_Next(b), DBF_OK);
  ASSERT_EQ(DBF_RecordNumber(b, &rec), DBF_OK);
  EXPECT_EQ(rec, 1u);  // the file's order
  // An empty file sorts.
  DbfHandle* e = Open(Made("e.dbf", {{"X", 'N', 3, 0}}));
  EXPECT_EQ(DBF_Sort(e, 1, true), DBF_OK);
  EXPECT_EQ(DBF_First(e), DBF_ERR_NO_RECORD);
}

TEST_F(Dbf, DamagedFilesAreRefused) {
  // The undamaged image has a header of 32 + 2 * 32 + 1 = 97 bytes, one record of 1 + 3 + 4 = 8
  // and the end mark, 106 in all. Each case changes one thing: a record length of 5 cannot hold
  // the 8 bytes the fields need, and cutting 4 bytes removes the mark and the last 3 of the
  // record. Losing the mark alone is accepted.
  const std::string good = dbftest::Image({{"A", 'C', 3, 0}, {"B", 'N', 4, 0}}, {" abc   1"});
  struct Case {
    const char* what;
    std::string bytes;
    DbfCode want;
  } cases[] = {
      {"empty", "", DBF_ERR_READ},
      {"a short header", good.substr(0, 31), DBF_ERR_READ},
      {"byte 15 set", std::string(good).replace(15, 1, "\x01"), DBF_ERR_READ},
      {"header length 32", std::string(good).replace(8, 2, std::string("\x20\0", 2)), DBF_ERR_READ},
      {"header past the end", std::string(good).replace(8, 2, "\xFF\xFF"), DBF_ERR_READ},
      {"record length 0", std::string(good).replace(10, 2, std::string("\0\0", 2)), DBF_ERR_READ},
      {"fields past the record", std::string(good).replace(10, 2, std::string("\x05\0", 2)),
       DBF_ERR_READ},
      {"too many records", std::string(good).replace(4, 4, "\xFF\xFF\xFF\x7F"), DBF_ERR_READ},
      {"records cut off", good.substr(0, good.size() - 4), DBF_ERR_READ},
      {"no end mark", good.substr(0, good.size() - 1), DBF_OK},
  };
  for (const Case& c : cases) {
    const std::string path = Path("d.dbf");
    dbftest::Write(path, c.bytes);
    // A pointer that is not null and is never followed: a failing DBF_Open has to set it to null
    // itself.
    DbfHandle* h = reinterpret_cast<DbfHandle*>(1);
    EXPECT_EQ(DBF_Open(path, true, &h), c.want) << c.what;
    EXPECT_EQ(h == nullptr, c.want != DBF_OK) << c.what;
    if (h) {
      EXPECT_EQ(Walk(h, 1), std::vector<std::string>{"abc"}) << c.what;
      // This handle did not come from the fixture's Open, so TearDown does not know it, and the
      // next case rewrites the same path.
      DBF_Close(h);
    }
  }
  // Names that are no regular file.
  DbfHandle* h = nullptr;
  EXPECT_EQ(DBF_Open(dir_ + "/.", true, &h), DBF_ERR_OPEN);
  // A blocking open of a FIFO for reading waits until a writer appears. None does here, so the
  // library has to refuse the name without waiting, or the test would hang.
  ASSERT_EQ(mkfifo(Path("pipe.dbf").c_str(), 0600), 0);
  EXPECT_EQ(DBF_Open(Path("pipe"), true, &h), DBF_ERR_OPEN);
  EXPECT_EQ(DBF_Open(Path("none"), true, &h), DBF_ERR_OPEN);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(DBF_Create(dir_ + "/no/such/folder"), DBF_ERR_CREATE);
}

TEST(DbfNames, TheExtensionIsAddedWhenMissing) {
  // Only a dot in the last part of the path counts as an extension, whether the folder ends in a
  // slash or a backslash: "dir.x/a" and "d.y\\b" still get ".dbf".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a", "a.dbf"},
      {"a.txt", "a.txt"},
      {"dir.x/a", "dir.x/a.dbf"},
      {"c:\\x\\a", "c:\\x\\a.dbf"},
      {"d.y\\b", "d.y\\b.dbf"},
      {"x:y", "x:y.dbf"},
  };
  for (const Case& c : cases) EXPECT_EQ(DBF_FileName(c.in), c.out);
}

}  // namespace
