// Tests of field values in the driver kinds and of the column operations,
// on a cursor built over the in-memory table class: the write rules, BLOB
// reads in parts, dates, Option captions, the caller's buffer left intact,
// and the ODBC C-type conventions of the column reads and writes.
#include "glue/glue_value.h"

#include <gtest/gtest.h>
#include <sql.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/flowfield.h"
#include "glue/glue_session.h"
#include "glue/isam_cache.h"
#include "rec_fixture.h"
#include "rt/err.h"
#include "sql/isam_hook.h"
#include "types/dec_text.h"
#include "types/dt.h"
#include "types/typ_format.h"

namespace {

using namespace rt;
using namespace dbtest;
using namespace glue;

constexpr i32 kTable = 50300;
constexpr u32 kCode = 1;     // Code 10, the key
constexpr u32 kText = 2;     // Text 10
constexpr u32 kInt = 3;      // Integer
constexpr u32 kBool = 4;     // Boolean
constexpr u32 kDec = 5;      // Decimal
constexpr u32 kDate = 6;     // Date
constexpr u32 kTime = 7;     // Time
constexpr u32 kStatus = 8;   // Option "Open,Closed,Blocked"
constexpr u32 kPicture = 9;  // BLOB, bitmap
constexpr u32 kNotes = 10;   // BLOB, memo
constexpr u32 kBytes = 11;   // variable bytes 4
constexpr u32 kFilter = 12;  // FlowFilter, Integer
constexpr u32 kFields = 12;

class GlueValue : public RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    TD* tpl = DB_TDBuild(kTable, nullptr,
                         {TDName("Values"),
                          TDField(kCode, TYP_CODE),
                          TDText(DB_PROP_FIELDNAME, "No."),
                          TDInt(DB_PROP_LENGTH, 10),
                          TDField(kText, TYP_TEXT),
                          TDText(DB_PROP_FIELDNAME, "Name"),
                          TDInt(DB_PROP_LENGTH, 10),
                          TDField(kInt, TYP_INTEGER),
                          TDText(DB_PROP_FIELDNAME, "Qty"),
                          TDField(kBool, TYP_BOOLEAN),
                          TDText(DB_PROP_FIELDNAME, "Flag"),
                          TDField(kDec, TYP_DECIMAL),
                          TDText(DB_PROP_FIELDNAME, "Price"),
                          TDField(kDate, TYP_DATE),
                          TDText(DB_PROP_FIELDNAME, "Day"),
                          TDField(kTime, TYP_TIME),
                          TDText(DB_PROP_FIELDNAME, "At"),
                          TDField(kStatus, TYP_OPTION),
                          TDText(DB_PROP_FIELDNAME, "Status"),
                          TDText(DB_PROP_OPTIONSTRING, "Open,Closed,Blocked"),
                          TDField(kPicture, TYP_VALUEREF),
                          TDText(DB_PROP_FIELDNAME, "Picture"),
                          TDField(kNotes, TYP_VALUEREF),
                          TDText(DB_PROP_FIELDNAME, "Notes"),
                          TDField(kBytes, TYP_VARBYTES),
                          TDText(DB_PROP_FIELDNAME, "Raw"),
                          TDInt(DB_PROP_LENGTH, 4),
                          TDField(kFilter, TYP_INTEGER),
                          TDText(DB_PROP_FIELDNAME, "Filter"),
                          TDInt(DB_PROP_FIELDCLASS, DB_CLASS_FLOWFILTER),
                          TDFields(DB_PROP_KEYFIELDS, {kCode})});
    // The BLOB kinds are properties the builder does not know: set on the template.
    DB_TDSetFieldProp(tpl, kPicture, ISAM_PROP_BLOBKIND, 1);
    DB_TDSetFieldProp(tpl, kNotes, ISAM_PROP_BLOBKIND, 2);
    td_ = DB_TDFromTemplate(tpl, nullptr);
    MEM_Free(tpl);
    chain_->define(kTable, td_);
    // The runtime is started here, not by the session: marked as its start
    // marks it, so that the cursor built below counts as alive.
    GLUE_MarkRuntimeStarted();
    cursor_.generation = GLUE_RuntimeGeneration;
    cursor_.session = &session_;
    cursor_.rec = Open(kTable);
    cursor_.table_number = kTable;
    cursor_.current = DB_RecBufAlloc(cursor_.rec);
    cursor_.edit = DB_RecBufAlloc(cursor_.rec);
    for (u32 f = 1; f <= kFields; f++) {
      sql::IsamColumn column;
      column.field_number = f;
      columns_.push_back(column);
    }
    table_.columns = columns_.data();
    table_.column_count = kFields;
    table_.session = &session_;
    table_.mode = sql::ISAM_MODE_OPEN;
    table_.cursor = &cursor_;
    savedHook_ = ERR_ShowMessageHook;
    ERR_ShowMessageHook = sql::ISAM_MessageHook;
    sql::ISAM_LastRuntimeMessage[0] = 0;
  }
  void TearDown() override {
    ISAM_BlobCacheClear();
    ISAM_OptionCacheFree(&cache_);
    table_.cursor = nullptr;
    DB_RecBufFree(cursor_.current);
    DB_RecBufFree(cursor_.edit);
    cursor_.current = cursor_.edit = nullptr;
    DB_RecClose(cursor_.rec);
    cursor_.rec = nullptr;
    ERR_ShowMessageHook = savedHook_;
    GLUE_MarkRuntimeEnded();
    RecTest::TearDown();
  }

  const FieldDesc* F(u32 field) { return DB_RecField(cursor_.rec, field); }
  // Puts the current record with a key into the table, so that its BLOBs
  // can be read.
  void StoreCurrent(const char* code = "A1") {
    u8 form[12] = {0xFF};
    std::snprintf(reinterpret_cast<char*>(form + 1), sizeof form - 1, "%s", code);
    DB_RecSetField(cursor_.rec, cursor_.current, F(kCode), TYP_CODE, form,
                   static_cast<i32>(std::strlen(code) + 2), 0);
    MemTableOf(cursor_.rec)->insert(DB_RecBufData(cursor_.current));
  }
  void SetBlob(u32 field, u32 handle, const Image& data) {
    MemTableOf(cursor_.rec)->blobs[handle] = data;
    const ValueRef ref{handle, 0};
    std::memcpy(DB_RecBufData(cursor_.current) + F(field)->offset, &ref, sizeof ref);
  }
  void SetInt(u32 field, i32 v) {
    std::memcpy(DB_RecBufData(cursor_.current) + F(field)->offset, &v, sizeof v);
  }
  // The edit record becomes the current one, as a write and a read again
  // would make it.
  void EditToCurrent() {
    DB_RecCopyRecord(cursor_.rec, cursor_.current, cursor_.edit);
    cursor_.edit_ready = 0;
    ISAM_BlobCacheClear();
  }
  const u8* EditBytes(u32 field) { return DB_RecBufData(cursor_.edit) + F(field)->offset; }
  std::string Text(u32 field, i32 size = 64, i32 offset = 0, i32* length = nullptr) {
    std::vector<char> buffer(static_cast<std::size_t>(std::max(size, 1)), '#');
    i32 n = -99;
    EXPECT_EQ(ISAM_GetFieldValue(&cursor_, buffer.data(), ISAM_KIND_TEXT, field, offset, size, &n,
                                 &cache_),
              1);
    if (length != nullptr) *length = n;
    return std::string(buffer.data());
  }
  std::string SessionText() {
    char text[sql::ISAM_TEXT_SIZE];
    sql::ISAM_GetErrorText(&session_, text);
    return text;
  }

  TD* td_ = nullptr;
  GlueCursor cursor_;
  sql::IsamSession session_;
  std::vector<sql::IsamColumn> columns_;
  sql::IsamTable table_;
  sql::OptionCache* cache_ = nullptr;
  ErrShowHook savedHook_ = nullptr;
};

// ---- writes
// ---------------------------------------------------------------------------------------

struct WriteCase {
  u32 field;
  u32 kind;
  const char* text;  // the text kind's value
  double number;     // the double and the long kinds' value
  bool ok;
  const char* read;  // the field read as text afterwards ("-" unchanged from "7")
};

TEST_F(GlueValue, WritesConvertOrRefuseByTypeAndKind) {
  const WriteCase cases[] = {
      {kInt, ISAM_KIND_TEXT, "12", 0, true, "12"},
      {kInt, ISAM_KIND_TEXT, " -42 ", 0, true, "-42"},
      {kInt, ISAM_KIND_TEXT, "12ab", 0, false, "-"},
      {kInt, ISAM_KIND_TEXT, "99999999999", 0, false, "-"},
      {kInt, ISAM_KIND_DOUBLE, nullptr, -2.9, true, "-2"},
      {kInt, ISAM_KIND_DOUBLE, nullptr, 3e10, false, "-"},
      {kInt, ISAM_KIND_LONG, nullptr, 5, true, "5"},
      {kDec, ISAM_KIND_TEXT, "abc", 0, false, "-"},
      {kDec, ISAM_KIND_TEXT, " 12.5 ", 0, true, "12.50000"},
      {kDec, ISAM_KIND_DOUBLE, nullptr, -0.25, true, "-0.25000"},
      {kDec, ISAM_KIND_DOUBLE, nullptr, 1e300, false, "-"},
      {kBool, ISAM_KIND_DOUBLE, nullptr, 2.9, true, "1"},
      {kBool, ISAM_KIND_DOUBLE, nullptr, 3.0, true, "1"},
      {kBool, ISAM_KIND_DOUBLE, nullptr, 0.0, true, "0"},
      {kBool, ISAM_KIND_LONG, nullptr, 2, true, "1"},
      {kBool, ISAM_KIND_TEXT, "2", 0, true, "1"},
      {kBool, ISAM_KIND_TEXT, "yes", 0, false, "-"},
      {kCode, ISAM_KIND_TEXT, "abc", 0, true, "ABC"},
      {kCode, ISAM_KIND_TEXT, "0123456789", 0, true, "0123456789"},
      {kCode, ISAM_KIND_TEXT, "0123456789x", 0, false, "-"},
      {kText, ISAM_KIND_TEXT, "abcdefghij", 0, true, "abcdefghij"},
      {kText, ISAM_KIND_TEXT, "abcdefghijk", 0, false, "-"},
      {kText, ISAM_KIND_LONG, nullptr, 1, false, "-"},
      {kFilter, ISAM_KIND_LONG, nullptr, 1, false, "-"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "field " << c.field << " kind " << c.kind << " "
                                    << (c.text ? c.text : "") << c.number);
    // Every field starts from a value of its own, so that a refused write
    // shows as the field unchanged.
    cursor_.edit_ready = 0;
    for (const auto& [field, text] :
         {std::pair{kInt, "7"}, {kDec, "7"}, {kBool, "1"}, {kCode, "SEVEN"}, {kText, "seven"}})
      ASSERT_EQ(ISAM_SetFieldValue(&cursor_, text, ISAM_KIND_TEXT, field, -1, &cache_), 1);
    EditToCurrent();
    const std::string before = Text(c.field);
    sql::ISAM_LastRuntimeMessage[0] = 0;
    const i32 l = static_cast<i32>(c.number);
    const void* value = c.kind == ISAM_KIND_TEXT     ? static_cast<const void*>(c.text)
                        : c.kind == ISAM_KIND_DOUBLE ? static_cast<const void*>(&c.number)
                                                     : &l;
    const i32 length = c.kind == ISAM_KIND_TEXT ? static_cast<i32>(std::strlen(c.text)) : 8;
    EXPECT_EQ(ISAM_SetFieldValue(&cursor_, value, c.kind, c.field, length, &cache_), c.ok ? 1 : 0);
    EditToCurrent();
    EXPECT_EQ(Text(c.field), std::string(c.read) == "-" ? before : c.read);
  }
  // A text that is no number says so in the glue text.
  EXPECT_EQ(ISAM_SetFieldValue(&cursor_, "12ab", ISAM_KIND_TEXT, kInt, 4, &cache_), 0);
  EXPECT_STREQ(sql::ISAM_LastRuntimeMessage, "Value <12ab> is not a valid number");
}

TEST_F(GlueValue, CodesGetTheirSortPrefix) {
  const struct {
    const char* text;
    u8 prefix;
    const char* stored;
  } cases[] = {{"abc", 0xFF, "ABC"}, {"0042", 4, "0042"}, {"", 0, ""}, {"12a", 0xFF, "12A"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(ISAM_SetFieldValue(&cursor_, c.text, ISAM_KIND_TEXT, kCode,
                                 static_cast<i32>(std::strlen(c.text)), &cache_),
              1);
    EXPECT_EQ(EditBytes(kCode)[0], c.prefix);
    EXPECT_STREQ(reinterpret_cast<const char*>(EditBytes(kCode) + 1), c.stored);
  }
  // NULL is the empty code as well.
  ASSERT_EQ(ISAM_SetFieldValue(&cursor_, nullptr, ISAM_KIND_TEXT, kCode, 0, &cache_), 1);
  EXPECT_EQ(EditBytes(kCode)[0], 0);
}

// The engine hands the same literal block for every row: a write converts a
// copy, so the caller's text stays as it was (cp1252 "Müller").
TEST_F(GlueValue, TheCallersBufferStaysIntact) {
  char value[] = "M\xFCller";
  const std::string original = value;
  for (const u32 field : {kText, kCode, kText, kNotes}) {
    SCOPED_TRACE(field);
    ASSERT_EQ(ISAM_SetFieldValue(&cursor_, value, ISAM_KIND_TEXT, field, -1, &cache_), 1);
    EXPECT_EQ(value, original);
  }
  // Stored in OEM (850: "ü" is 0x81), read back in ANSI.
  EXPECT_STREQ(reinterpret_cast<const char*>(EditBytes(kText)), "M\x81ller");
  StoreCurrent();
  EditToCurrent();
  MemTableOf(cursor_.rec)->insert(DB_RecBufData(cursor_.current));
  EXPECT_EQ(Text(kText), original);
  EXPECT_EQ(Text(kCode), "M\xDCLLER");
}

// ---- reads --------------------------------------------------------------------------------------

TEST_F(GlueValue, BlobsReadInPartsAsHexadecimalOrBytes) {
  SetBlob(kPicture, 0x100, Image{0x01, 0x02, 0x03, 0x04, 0xAB});
  StoreCurrent();
  i32 length = 0;
  EXPECT_EQ(Text(kPicture, 7, 0, &length), "010203");
  EXPECT_EQ(length, 10);
  EXPECT_EQ(Text(kPicture, 11, 0, &length), "01020304ab");
  EXPECT_EQ(length, 10);
  // The text offset counts digits: the second part goes on where the first stopped.
  EXPECT_EQ(Text(kPicture, 7, 6, &length), "04ab");
  EXPECT_EQ(length, 4);
  // The byte offset counts bytes.
  u8 bytes[2] = {};
  ASSERT_EQ(ISAM_GetFieldValue(&cursor_, bytes, ISAM_KIND_BINARY, kPicture, 3, 2, &length, &cache_),
            1);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(bytes[0], 0x04);
  EXPECT_EQ(bytes[1], 0xAB);
  // The data is read once for the record; the cache answers until a
  // navigation step empties it.
  MemTableOf(cursor_.rec)->blobs[0x100] = Image{0xFF};
  EXPECT_EQ(Text(kPicture, 11), "01020304ab");
  ISAM_BlobCacheForget(&cursor_);
  DB_RecBufFree(cursor_.current);
  cursor_.current = DB_RecBufAlloc(cursor_.rec);
  SetBlob(kPicture, 0x100, Image{0xFF});
  StoreCurrent();
  EXPECT_EQ(Text(kPicture, 11), "ff");
  // The column read gives the digits that fit, says it cut, and gives the
  // length of all digits from the offset; a piece may start inside a pair.
  char text[7];
  EXPECT_EQ(GLUE_OpGetColumn(&table_, kPicture - 1, 0, sql::ISAM_C_CHAR, text, sizeof text, &length,
                             &cache_),
            sql::ISAM_OK);
  SetBlob(kPicture, 0x300, Image{1, 2, 3, 4, 5});
  StoreCurrent("A2");
  ISAM_BlobCacheClear();
  EXPECT_EQ(GLUE_OpGetColumn(&table_, kPicture - 1, 0, sql::ISAM_C_CHAR, text, sizeof text, &length,
                             &cache_),
            sql::ISAM_ERR_DATA_TRUNCATED);
  EXPECT_STREQ(text, "010203");
  EXPECT_EQ(length, 10);
  EXPECT_EQ(GLUE_OpGetColumn(&table_, kPicture - 1, 3, sql::ISAM_C_CHAR, text, 4, &length, &cache_),
            sql::ISAM_ERR_DATA_TRUNCATED);
  EXPECT_STREQ(text, "203");
  EXPECT_EQ(length, 7);
}

TEST_F(GlueValue, NullKeepsAMemoAndAnEmptyBlobReadsAsNothing) {
  SetBlob(kNotes, 0x200, Image{'k', 'e', 'p', 't'});
  StoreCurrent();
  ASSERT_EQ(ISAM_SetFieldValue(&cursor_, nullptr, ISAM_KIND_TEXT, kNotes, 0, &cache_), 1);
  ASSERT_EQ(ISAM_SetFieldValue(&cursor_, "x", ISAM_KIND_TEXT, kNotes, 0, &cache_), 1);
  EditToCurrent();
  EXPECT_EQ(Text(kNotes), "kept");
  i32 length = -1;
  EXPECT_EQ(Text(kPicture, 16, 0, &length), "");
  EXPECT_EQ(length, 0);
}

TEST_F(GlueValue, DatesAndTimesReadWithoutMarksAndNullWhenUndefined) {
  SetInt(kDate, static_cast<i32>(DT_MakeDate(2024, 2, 29, 1)));  // a closing date
  SetInt(kTime, static_cast<i32>(DT_MakeTime(13, 5, 9, 0)));
  DATE_STRUCT d{};
  TIME_STRUCT t{};
  i32 length = 0;
  ASSERT_EQ(
      GLUE_OpGetColumn(&table_, kDate - 1, 0, sql::ISAM_C_DATE, &d, sizeof d, &length, &cache_),
      sql::ISAM_OK);
  EXPECT_EQ(length, 6);
  EXPECT_EQ(d.year, 2024);
  EXPECT_EQ(d.month, 2);
  EXPECT_EQ(d.day, 29);
  ASSERT_EQ(
      GLUE_OpGetColumn(&table_, kTime - 1, 0, sql::ISAM_C_TIME, &t, sizeof t, &length, &cache_),
      sql::ISAM_OK);
  EXPECT_EQ(t.hour, 13);
  EXPECT_EQ(t.minute, 5);
  EXPECT_EQ(t.second, 9);
  SetInt(kDate, 0);
  EXPECT_EQ(
      GLUE_OpGetColumn(&table_, kDate - 1, 0, sql::ISAM_C_DATE, &d, sizeof d, &length, &cache_),
      sql::ISAM_OK);
  EXPECT_EQ(length, -1);
  // Written from the structures; a day that does not exist is refused.
  const DATE_STRUCT leap{2023, 2, 29};
  EXPECT_EQ(GLUE_OpPutColumn(&table_, kDate - 1, sql::ISAM_C_DATE, &leap, 6, &cache_),
            sql::ISAM_ERR_GENERAL);
  const DATE_STRUCT day{2023, 12, 31};
  const TIME_STRUCT noon{12, 0, 0};
  EXPECT_EQ(GLUE_OpPutColumn(&table_, kDate - 1, sql::ISAM_C_DATE, &day, 6, &cache_), sql::ISAM_OK);
  EXPECT_EQ(GLUE_OpPutColumn(&table_, kTime - 1, sql::ISAM_C_TIME, &noon, 6, &cache_),
            sql::ISAM_OK);
  u32 stored = 0;
  std::memcpy(&stored, EditBytes(kDate), 4);
  EXPECT_EQ(stored, DT_MakeDate(2023, 12, 31, 0));
  std::memcpy(&stored, EditBytes(kTime), 4);
  EXPECT_EQ(stored, DT_MakeTime(12, 0, 0, 0));
  EXPECT_EQ(GLUE_OpPutColumn(&table_, kDate - 1, sql::ISAM_C_DATE, &day, -1, &cache_),
            sql::ISAM_OK);
  std::memcpy(&stored, EditBytes(kDate), 4);
  EXPECT_EQ(stored, 0u);
}

TEST_F(GlueValue, OptionCaptionsRoundTrip) {
  ASSERT_EQ(GLUE_OpPutColumn(&table_, kStatus - 1, sql::ISAM_C_CHAR, "Blocked", SQL_NTS, &cache_),
            sql::ISAM_OK);
  i32 number = 0;
  std::memcpy(&number, EditBytes(kStatus), 4);
  EXPECT_EQ(number, 2);
  EditToCurrent();
  char text[16];
  i32 length = 0;
  ASSERT_EQ(GLUE_OpGetColumn(&table_, kStatus - 1, 0, sql::ISAM_C_CHAR, text, sizeof text, &length,
                             &cache_),
            sql::ISAM_OK);
  EXPECT_STREQ(text, "Blocked");
  EXPECT_EQ(length, 7);
  EXPECT_EQ(GLUE_OpOptionFromCaption(&cache_, kTable, kStatus, &number, "Closed"), 1);
  EXPECT_EQ(number, 1);
  EXPECT_EQ(GLUE_OpPutColumn(&table_, kStatus - 1, sql::ISAM_C_CHAR, "Lost", SQL_NTS, &cache_),
            sql::ISAM_ERR_GENERAL);
  EXPECT_EQ(SessionText(), "Value <Lost> is not a valid option value");
  // A number without a caption reads as the empty text.
  SetInt(kStatus, 9);
  EXPECT_EQ(Text(kStatus, 16, 0, &length), "");
  EXPECT_EQ(length, 0);
  EXPECT_EQ(ISAM_OptionCaption(&cursor_, kStatus, 1, text, 4), 1);
  EXPECT_STREQ(text, "Clo");
}

// ---- the C-type conventions of the column operations
// ---------------------------------------------

TEST_F(GlueValue, ColumnsFollowTheCTypeConventions) {
  i32 length = 0;
  // SQL_C_CHAR: a cut gives 2 and the whole length from the offset; the next
  // piece goes on from where the first stopped.
  ASSERT_EQ(GLUE_OpPutColumn(&table_, kText - 1, sql::ISAM_C_CHAR, "0123456789", SQL_NTS, &cache_),
            sql::ISAM_OK);
  EditToCurrent();
  char text[6];
  EXPECT_EQ(GLUE_OpGetColumn(&table_, kText - 1, 0, sql::ISAM_C_CHAR, text, sizeof text, &length,
                             &cache_),
            sql::ISAM_ERR_DATA_TRUNCATED);
  EXPECT_EQ(length, 10);
  EXPECT_STREQ(text, "01234");
  EXPECT_EQ(GLUE_OpGetColumn(&table_, kText - 1, 5, sql::ISAM_C_CHAR, text, sizeof text, &length,
                             &cache_),
            sql::ISAM_OK);
  EXPECT_EQ(length, 5);
  EXPECT_STREQ(text, "56789");
  // SQL_C_BIT: written widened, read as its low byte.
  const u8 on = 1;
  ASSERT_EQ(GLUE_OpPutColumn(&table_, kBool - 1, sql::ISAM_C_BIT, &on, 1, &cache_), sql::ISAM_OK);
  const i32 qty = 300;
  ASSERT_EQ(GLUE_OpPutColumn(&table_, kInt - 1, sql::ISAM_C_SLONG, &qty, 4, &cache_), sql::ISAM_OK);
  EditToCurrent();
  u8 bit = 0;
  EXPECT_EQ(GLUE_OpGetColumn(&table_, kBool - 1, 0, sql::ISAM_C_BIT, &bit, 1, &length, &cache_),
            sql::ISAM_OK);
  EXPECT_EQ(bit, 1);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(GLUE_OpGetColumn(&table_, kInt - 1, 0, sql::ISAM_C_BIT, &bit, 1, &length, &cache_),
            sql::ISAM_OK);
  EXPECT_EQ(bit, 300 & 0xFF);
  i32 got = 0;
  EXPECT_EQ(GLUE_OpGetColumn(&table_, kInt - 1, 0, sql::ISAM_C_SLONG, &got, 4, &length, &cache_),
            sql::ISAM_OK);
  EXPECT_EQ(got, 300);
  EXPECT_EQ(length, 4);
  double d = 0;
  EXPECT_EQ(GLUE_OpGetColumn(&table_, kInt - 1, 0, sql::ISAM_C_DOUBLE, &d, 8, &length, &cache_),
            sql::ISAM_OK);
  EXPECT_EQ(d, 300.0);
  EXPECT_EQ(length, 8);
  // NULL (-1) leaves a number as it was.
  EXPECT_EQ(GLUE_OpPutColumn(&table_, kInt - 1, sql::ISAM_C_SLONG, &qty, -1, &cache_),
            sql::ISAM_OK);
  // SQL_C_BINARY over the field's own bytes; too long is refused.
  const u8 raw[5] = {9, 8, 7, 6, 5};
  EXPECT_EQ(GLUE_OpPutColumn(&table_, kBytes - 1, sql::ISAM_C_BINARY, raw, 5, &cache_),
            sql::ISAM_ERR_GENERAL);
  ASSERT_EQ(GLUE_OpPutColumn(&table_, kBytes - 1, sql::ISAM_C_BINARY, raw, 2, &cache_),
            sql::ISAM_OK);
  EditToCurrent();
  u8 out[8] = {};
  EXPECT_EQ(GLUE_OpGetColumn(&table_, kBytes - 1, 0, sql::ISAM_C_BINARY, out, 3, &length, &cache_),
            sql::ISAM_ERR_DATA_TRUNCATED);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(Text(kBytes), "09080000");
  EXPECT_EQ(GLUE_OpGetColumn(&table_, kBytes - 1, 0, sql::ISAM_C_BINARY, out, -1, &length, &cache_),
            sql::ISAM_OK);
  EXPECT_EQ(length, 0);
  // A FlowFilter reads as the empty text; a failed read composes the session text.
  EXPECT_EQ(Text(kFilter, 8, 0, &length), "");
  EXPECT_EQ(length, 0);
  EXPECT_EQ(GLUE_OpGetColumn(&table_, kDate - 1, 0, sql::ISAM_C_CHAR, text, sizeof text, &length,
                             &cache_),
            sql::ISAM_ERR_GENERAL);
  EXPECT_EQ(length, 0);
}

// ---- number and date texts
// ------------------------------------------------------------------------

TEST_F(GlueValue, NumberAndDateTexts) {
  // With the runtime's separators "," and ".", the call's are "." and "," all the same.
  char decimalSep = 0, thousandsSep = 0;
  DEC_CurrentSeparators(&decimalSep, &thousandsSep);
  TYP_SetSeparators(",", ".");
  char now = 0;
  char nowThousands = 0;
  DEC_CurrentSeparators(&now, &nowThousands);
  ASSERT_EQ(now, ',');
  const struct {
    const char* in;
    int ok;
    const char* out;
  } texts[] = {{"1234.5", 1, "1234.50000"},
               {"1,234.5", 1, "1234.50000"},
               {"-0.000004", 1, "0.00000"},
               {"12ab", 0, "0.00000"},
               {"", 0, "0.00000"}};
  for (const auto& t : texts) {
    SCOPED_TRACE(t.in);
    Decimal x{};
    EXPECT_EQ(ISAM_TextToDecimal(t.in, &x), t.ok);
    char out[32];
    EXPECT_EQ(ISAM_DecimalToText(&x, out, sizeof out), 1);
    EXPECT_STREQ(out, t.out);
  }
  const char restore[2][2] = {{decimalSep, 0}, {thousandsSep, 0}};
  TYP_SetSeparators(restore[0], restore[1]);
  char out[32];
  EXPECT_EQ(ISAM_DoubleToText(-12.125, out, sizeof out), 1);
  EXPECT_STREQ(out, "-12.12500");
  EXPECT_EQ(ISAM_DoubleToText(1e300, out, sizeof out), 0);
  EXPECT_EQ(ISAM_FormatDate(2024, 3, 1, out, sizeof out, 1), 1);
  EXPECT_STREQ(out, "C2024-03-01");
  EXPECT_EQ(ISAM_FormatDate(0, 0, 0, out, sizeof out, 0), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(ISAM_FormatTime(7, 5, 0, out, sizeof out), 1);
  EXPECT_STREQ(out, "07:05:00");
  EXPECT_EQ(ISAM_FormatTime(0, 0, 0, out, sizeof out), 0);
}

TEST_F(GlueValue, DecimalTextsAreTheGeneralFormattersText) {
  // The driver's format through the general formatter with the session's
  // places (five and five), for values with and without integer digits,
  // signs, rounding and many digits.
  const u8 format[] = {3, 0, 4, 0, 5, 0, TYP_FC_FIRST_CHAR, '.', 0};
  const DecimalPlaces places{5, 5};
  const char* values[] = {"0",        "1",      "-1",           "0.5",         "-0.000004",
                          "0.000005", "1234.5", "-1234.56789",  "99999.99999", "12345678901234.25",
                          "-0.1",     "100000", "0.0000049999", "7.123456789", "-1234.567891"};
  for (const char* v : values) {
    SCOPED_TRACE(v);
    Decimal x{};
    ASSERT_EQ(ISAM_TextToDecimal(v, &x), 1);
    const TypParam params[] = {TypArg(DEC_TYPE_PLACES_OPTION, &places), TypEnd()};
    char want[400] = {};
    TYP_Format(want, sizeof want, &x, TYP_DECIMAL, format, params);
    char got[64];
    ASSERT_EQ(ISAM_DecimalToText(&x, got, sizeof got), 1);
    EXPECT_STREQ(got, want);
  }
  // A buffer too small for the text gets the text cut, terminated.
  Decimal x{};
  ASSERT_EQ(ISAM_TextToDecimal("-1234.5", &x), 1);
  char small[4];
  ASSERT_EQ(ISAM_DecimalToText(&x, small, sizeof small), 1);
  EXPECT_STREQ(small, "-12");
}

}  // namespace
