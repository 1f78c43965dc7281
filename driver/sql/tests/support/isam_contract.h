// isam_contract.h: what every implementation of the ISAM operations must
// do, written once as a type-parameterised suite. A test program includes
// it and instantiates it over its implementation types:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, IsamContract, Implementation);
//
// An implementation type installs its operations for its lifetime, holds the
// three tables of isam_fixture.cpp in company "SAMPLE" of a database whose
// companies are "SAMPLE" and "Test Company", where user "tester" has the
// password "secret", and offers
//   sql::IsamSession* Session(const isamtest::DoubleSessionOptions& = {});
//     a session block logged in as "tester" with "SAMPLE" selected, shaped
//     by the options (option type, BLOB flag, read-only), freed by
//     ISAM_FreeSession;
//   void AddUser(user, password, may_use_driver);
//   sql::ConnectParams Disconnect();
//     ends what the implementation opened itself (the sessions of Session()
//     must be freed before) and gives the parameters that open its database
//     with ISAM_OpenSession.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/isam.h"
#include "support/isam_double.h"

namespace isamtest {

using namespace sql;

template <class Impl>
class IsamContract : public ::testing::Test {
 protected:
  Impl impl;
  IsamSession* session = impl.Session();
  OptionCache* cache = nullptr;
  std::vector<IsamTable*> open;

  void TearDown() override {
    for (IsamTable* t : open) ISAM_CloseTable(t);
    ISAM_FreeOptionCache(&cache);
    ISAM_FreeSession(session);
  }

  IsamTable* Open(const char* name, IsamSession* s = nullptr) {
    IsamTable* t = nullptr;
    EXPECT_EQ(ISAM_OpenTable(s != nullptr ? s : session, name, 1, &t), ISAM_OK) << name;
    if (t != nullptr) open.push_back(t);
    return t;
  }
  void Close(IsamTable* t) {
    std::erase(open, t);
    ISAM_CloseTable(t);
  }
  std::uint16_t Col(IsamTable* t, const char* name) {
    for (std::uint16_t i = 0; i < t->column_count; ++i)
      if (t->columns[i].name == name) return i;
    ADD_FAILURE() << "no column " << name;
    return 0;
  }
  std::string Text(IsamTable* t, const char* column) {
    char buffer[256];
    std::int32_t length = 0;
    const IsamMsg rc =
        ISAM_GetColumn(t, Col(t, column), 0, ISAM_C_CHAR, buffer, sizeof buffer, &length, &cache);
    EXPECT_EQ(rc, ISAM_OK) << column;
    return rc == ISAM_OK ? std::string(buffer) : std::string("<error>");
  }
  double Number(IsamTable* t, const char* column) {
    const std::string text = Text(t, column);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    EXPECT_TRUE(!text.empty() && *end == '\0') << column << ": " << text;
    return v;
  }
  std::int32_t Long(IsamTable* t, const char* column) {
    std::int32_t v = 0, length = 0;
    EXPECT_EQ(ISAM_GetColumn(t, Col(t, column), 0, ISAM_C_SLONG, &v, 4, &length, &cache), ISAM_OK);
    return v;
  }
  // The values of one column over a scan in the current order.
  std::vector<std::string> Scan(IsamTable* t, const char* column) {
    std::vector<std::string> out;
    ISAM_Rewind(t);
    while (ISAM_NextRecord(t) == ISAM_OK) out.push_back(Text(t, column));
    return out;
  }
  std::string ErrorText(IsamSession* s = nullptr) {
    char buffer[ISAM_TEXT_SIZE];
    ISAM_GetErrorText(s != nullptr ? s : session, buffer);
    return buffer;
  }
  bool SeekNo(IsamTable* t, const char* no) {
    ISAM_Rewind(t);
    while (ISAM_NextRecord(t) == ISAM_OK)
      if (Text(t, "No") == no) return true;
    return false;
  }
  IsamMsg PutText(IsamTable* t, const char* column, const char* text, std::int32_t length = -3) {
    return ISAM_PutColumn(t, Col(t, column), ISAM_C_CHAR, text, length, &cache);
  }
};

TYPED_TEST_SUITE_P(IsamContract);

// ---- Column descriptions ------------------------------------------------------------------------

TYPED_TEST_P(IsamContract, ColumnsAreDescribedByTheirInternalType) {
  IsamTable* t = this->Open("Customer");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->mode, ISAM_MODE_OPEN);
  EXPECT_EQ(t->name, "Customer");
  struct Want {
    const char* name;
    std::int16_t sql_type;
    std::uint32_t precision;
    std::int16_t scale;
    std::uint16_t rank;
    std::uint32_t in_key, filter, code, option;
    const char* row;  // ISAM_ColumnSqlType's TYPE_NAME
  };
  const Want wants[] = {
      {"No", 1, 21, 0, 50, 1, 0, 1, 0, "CODE"},  // Code(20): declared length + 1
      {"Name", 12, 30, 0, 1, 0, 0, 0, 0, "STRING"},
      {"City", 12, 30, 0, 1, 0, 0, 0, 0, "STRING"},
      {"CreditLimit", 3, 15, 5, 1, 0, 0, 0, 0, "BCD"},
      {"Blocked", -7, 1, 0, 1, 0, 0, 0, 0, "BOOL"},
      {"Kind", 1, 250, 0, 1, 0, 0, 0, 1, "OPTIONTEXT"},  // the session shows options as text
      {"Created", 9, 10, 0, 1, 0, 0, 0, 0, "DATE"},
      {"DateFilter", 1, 250, 0, 100, 0, 1, 0, 0, "FILTER"},
      {"Picture", -4, 0, 0, 0, 0, 0, 0, 0, "BITMAP"},
  };
  // Columns come in the order the table keeps its fields (the record
  // runtime keeps FlowFilter fields after the stored ones); field numbers
  // are those of the definition, in the order of `wants`.
  ASSERT_EQ(t->column_count, std::size(wants));
  for (std::uint32_t f = 0; f < std::size(wants); ++f) {
    const Want& w = wants[f];
    SCOPED_TRACE(w.name);
    const std::uint16_t i = this->Col(t, w.name);
    const IsamColumn& c = t->columns[i];
    EXPECT_EQ(c.sql_type, w.sql_type);
    EXPECT_EQ(c.precision, w.precision);
    EXPECT_EQ(c.scale, w.scale);
    EXPECT_EQ(c.rank, w.rank);
    EXPECT_EQ(c.in_primary_key, w.in_key);
    EXPECT_EQ(c.flow_filter, w.filter);
    EXPECT_EQ(c.code, w.code);
    EXPECT_EQ(c.option, w.option);
    EXPECT_EQ(c.table_number, 18u);
    EXPECT_EQ(c.field_number, f + 1u);
    const SqlTypeInfo* row = ISAM_ColumnSqlType(t, i);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->type_name, w.row);
  }
  EXPECT_EQ(t->columns[this->Col(t, "Kind")].option_field, 6u);
  EXPECT_EQ(t->columns[this->Col(t, "Kind")].option_table, 18u);
  EXPECT_EQ(ISAM_ColumnSqlType(t, static_cast<std::uint16_t>(t->column_count)), nullptr);
}

TYPED_TEST_P(IsamContract, OptionTypeAndBlobFlagOfTheSessionShapeTheColumns) {
  IsamSession* s = this->impl.Session({.option_type = ISAM_OPTION_INTEGER, .blob_enable = 0});
  IsamTable* t = this->Open("Customer", s);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->column_count, 8u);  // no Picture
  const IsamColumn& kind = t->columns[this->Col(t, "Kind")];
  EXPECT_EQ(kind.sql_type, 4);
  EXPECT_EQ(kind.precision, 10u);
  EXPECT_STREQ(ISAM_ColumnSqlType(t, this->Col(t, "Kind"))->type_name, "OPTION");
  this->Close(t);
  ISAM_FreeSession(s);
  IsamTable* item = this->Open("Item");
  EXPECT_STREQ(ISAM_ColumnSqlType(item, this->Col(item, "Notes"))->type_name, "MEMO");
  EXPECT_EQ(item->columns[this->Col(item, "Notes")].precision, 0x7FFFFFFFu);  // the largest BLOB
  IsamTable* line = this->Open("SalesLine");
  const IsamColumn& line_no = line->columns[this->Col(line, "LineNo")];
  EXPECT_EQ(line_no.rank, ISAM_RANK_KEY);  // second primary-key field
  EXPECT_EQ(line_no.in_primary_key, 1u);
  // A Binary column is described by its data size and never pushed down.
  // (The record runtime's stored tables hold no such field, so the glue's
  // SalesLine has no Checksum.)
  for (std::uint16_t i = 0; i < line->column_count; ++i) {
    if (line->columns[i].name != "Checksum") continue;
    EXPECT_EQ(line->columns[i].precision, 4u);
    EXPECT_EQ(line->columns[i].rank, ISAM_RANK_NEVER);
  }
}

TYPED_TEST_P(IsamContract, AMissingTableGives15AndItsTextOnce) {
  IsamTable* t = reinterpret_cast<IsamTable*>(1);
  EXPECT_EQ(ISAM_OpenTable(this->session, "NoSuchTable", 1, &t), ISAM_ERR_TABLE_MISSING);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(this->session->last_message, ISAM_ERR_TABLE_MISSING);
  EXPECT_EQ(this->ErrorText(), ISAM_MessageText(ISAM_ERR_TABLE_MISSING));
  EXPECT_EQ(this->ErrorText(), ISAM_TEXT_UNKNOWN_ERROR);
  // Names are compared with their letter case.
  EXPECT_EQ(ISAM_OpenTable(this->session, "customer", 1, &t), ISAM_ERR_TABLE_MISSING);
}

// ---- Reading ------------------------------------------------------------------------------------

TYPED_TEST_P(IsamContract, AScanDeliversThePrimaryKeyOrder) {
  IsamTable* t = this->Open("Customer");
  // Numeric codes first, by length, then the others.
  EXPECT_EQ(this->Scan(t, "No"),
            (std::vector<std::string>{"9000", "10000", "20000", "30000", "A100"}));
  EXPECT_EQ(ISAM_NextRecord(t), ISAM_ERR_NO_DATA);
  EXPECT_EQ(this->Scan(t, "No").size(), 5u);  // a rewind starts again
}

TYPED_TEST_P(IsamContract, GetColumnFollowsTheCTypeConventions) {
  IsamTable* t = this->Open("Customer");
  ASSERT_TRUE(this->SeekNo(t, "10000"));
  char buffer[64];
  std::int32_t length = 0;
  // SQL_C_CHAR: a 12-character name into 10 bytes: 9 characters, result 2,
  // and the whole length, so that a caller can size the rest.
  EXPECT_EQ(
      ISAM_GetColumn(t, this->Col(t, "Name"), 0, ISAM_C_CHAR, buffer, 10, &length, &this->cache),
      ISAM_ERR_DATA_TRUNCATED);
  EXPECT_STREQ(buffer, "Lund Trad");
  EXPECT_EQ(length, 12);
  EXPECT_EQ(
      ISAM_GetColumn(t, this->Col(t, "Name"), 0, ISAM_C_CHAR, buffer, 13, &length, &this->cache),
      ISAM_OK);
  EXPECT_EQ(length, 12);
  // Numbers as text and as numbers.
  EXPECT_EQ(this->Number(t, "CreditLimit"), 5000);  // a Decimal's text, with "." as the point
  EXPECT_EQ(this->Text(t, "Kind"), "Company");
  EXPECT_EQ(this->Long(t, "Kind"), 2);
  std::int32_t v = 0;
  EXPECT_EQ(
      ISAM_GetColumn(t, this->Col(t, "Blocked"), 0, ISAM_C_SLONG, &v, 4, &length, &this->cache), 0);
  EXPECT_EQ(length, 4);
  unsigned char bit = 9;
  EXPECT_EQ(
      ISAM_GetColumn(t, this->Col(t, "Blocked"), 0, ISAM_C_BIT, &bit, 1, &length, &this->cache), 0);
  EXPECT_EQ(bit, 0);
  EXPECT_EQ(length, 1);
  // SQL_C_DATE: the 6-byte structure.
  DATE_STRUCT d{};
  EXPECT_EQ(
      ISAM_GetColumn(t, this->Col(t, "Created"), 0, ISAM_C_DATE, &d, 6, &length, &this->cache), 0);
  EXPECT_EQ(length, 6);
  EXPECT_EQ(d.year, 2001);
  EXPECT_EQ(d.month, 3);
  EXPECT_EQ(d.day, 15);
  // SQL_C_BINARY: the length is what remains from the offset.
  EXPECT_EQ(ISAM_GetColumn(t, this->Col(t, "Picture"), 0, ISAM_C_BINARY, buffer, 1, &length,
                           &this->cache),
            ISAM_ERR_DATA_TRUNCATED);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(ISAM_GetColumn(t, this->Col(t, "Picture"), 1, ISAM_C_BINARY, buffer, 8, &length,
                           &this->cache),
            0);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(buffer[0], 2);
  EXPECT_EQ(ISAM_GetColumn(t, this->Col(t, "Picture"), 0, ISAM_C_BINARY, buffer, -1, &length,
                           &this->cache),
            0);
  EXPECT_EQ(length, 0);
  // A BLOB as text is hexadecimal.
  EXPECT_EQ(this->Text(t, "Picture"), "0102");
  // A FlowFilter reads as the empty text.
  EXPECT_EQ(this->Text(t, "DateFilter"), "");
}

// Reads that each start where the last one stopped give the value of every
// column kind that reads as text or bytes in consecutive pieces: each length
// is what remains from the offset, each piece but the last is cut (2), and a
// read at the end gives the empty rest. Small buffers put the offsets inside
// hexadecimal pairs too.
TYPED_TEST_P(IsamContract, EveryTextAndByteReadGoesOnFromTheOffset) {
  IsamTable* customer = this->Open("Customer");
  IsamTable* item = this->Open("Item");
  ASSERT_TRUE(this->SeekNo(customer, "10000"));
  ASSERT_TRUE(this->SeekNo(item, "1000"));
  struct Case {
    IsamTable* table;
    const char* column;
    std::int16_t c_type;
    const char* whole;  // null: only checked against a read in one buffer
  };
  const Case cases[] = {
      {customer, "No", ISAM_C_CHAR, "10000"},
      {customer, "Name", ISAM_C_CHAR, "Lund Trading"},
      {customer, "CreditLimit", ISAM_C_CHAR, nullptr},
      {customer, "Blocked", ISAM_C_CHAR, "0"},
      {customer, "Kind", ISAM_C_CHAR, "Company"},
      {customer, "DateFilter", ISAM_C_CHAR, ""},
      {customer, "Picture", ISAM_C_CHAR, "0102"},
      {item, "Notes", ISAM_C_CHAR, "Blue frame"},
      {item, "Inventory", ISAM_C_CHAR, "12"},
      {customer, "No", ISAM_C_BINARY, "10000"},
      {customer, "Name", ISAM_C_BINARY, "Lund Trading"},
      {customer, "Kind", ISAM_C_BINARY, "Company"},
      {customer, "DateFilter", ISAM_C_BINARY, ""},
      {customer, "Picture", ISAM_C_BINARY, "\x01\x02"},
      {item, "Notes", ISAM_C_BINARY, "Blue frame"},
  };
  for (const Case& c : cases) {
    const bool text = c.c_type == ISAM_C_CHAR;
    const std::uint16_t column = this->Col(c.table, c.column);
    char buffer[256];
    std::int32_t length = -9;
    ASSERT_EQ(
        ISAM_GetColumn(c.table, column, 0, c.c_type, buffer, sizeof buffer, &length, &this->cache),
        ISAM_OK)
        << c.column;
    const std::string whole(buffer, static_cast<std::size_t>(length));
    if (c.whole != nullptr) EXPECT_EQ(whole, c.whole) << c.column;
    for (const std::int32_t size : text ? std::vector<std::int32_t>{2, 4} : std::vector{1, 3}) {
      SCOPED_TRACE(std::string(c.column) + (text ? " as text" : " as bytes") + ", size " +
                   std::to_string(size));
      const auto room = static_cast<std::size_t>(text ? size - 1 : size);
      std::string pieces;
      for (int call = 0; call < 300; ++call) {
        std::memset(buffer, '#', sizeof buffer);
        const std::size_t offset = pieces.size();
        const IsamMsg rc = ISAM_GetColumn(c.table, column, static_cast<std::int32_t>(offset),
                                          c.c_type, buffer, size, &length, &this->cache);
        ASSERT_EQ(length, static_cast<std::int32_t>(whole.size() - offset)) << "at " << offset;
        const std::size_t n = std::min(room, whole.size() - offset);
        EXPECT_EQ(std::string(buffer, n), whole.substr(offset, n)) << "at " << offset;
        if (text) EXPECT_EQ(buffer[n], '\0');
        if (whole.size() - offset > room) {
          ASSERT_EQ(rc, ISAM_ERR_DATA_TRUNCATED) << "at " << offset;
          pieces.append(buffer, n);
          continue;
        }
        ASSERT_EQ(rc, ISAM_OK) << "at " << offset;
        pieces.append(buffer, n);
        break;
      }
      EXPECT_EQ(pieces, whole);
      EXPECT_EQ(ISAM_GetColumn(c.table, column, static_cast<std::int32_t>(whole.size()), c.c_type,
                               buffer, size, &length, &this->cache),
                ISAM_OK);
      EXPECT_EQ(length, 0);
    }
  }
}

TYPED_TEST_P(IsamContract, OnlyAnUndefinedDateOrTimeIsNull) {
  IsamTable* t = this->Open("Customer");
  ASSERT_TRUE(this->SeekNo(t, "30000"));  // no creation date
  DATE_STRUCT d{};
  std::int32_t length = 0;
  EXPECT_EQ(
      ISAM_GetColumn(t, this->Col(t, "Created"), 0, ISAM_C_DATE, &d, 6, &length, &this->cache), 0);
  EXPECT_EQ(length, -1);
  IsamTable* line = this->Open("SalesLine");
  ISAM_Rewind(line);
  std::vector<std::int32_t> lengths;
  std::vector<int> hours;
  while (ISAM_NextRecord(line) == ISAM_OK) {
    TIME_STRUCT tm{};
    ASSERT_EQ(ISAM_GetColumn(line, this->Col(line, "ShipmentTime"), 0, ISAM_C_TIME, &tm, 6, &length,
                             &this->cache),
              0);
    lengths.push_back(length);
    hours.push_back(length == 6 ? tm.hour * 100 + tm.minute : -1);
  }
  // Midnight (line S-1/20000) is a time; an undefined time is NULL.
  EXPECT_EQ(lengths, (std::vector<std::int32_t>{6, 6, -1, 6, -1, -1}));
  EXPECT_EQ(hours, (std::vector<int>{830, 0, -1, 1745, -1, -1}));
}

TYPED_TEST_P(IsamContract, AReadInAnotherCTypeIsNullAndFails) {
  IsamTable* t = this->Open("Customer");
  ASSERT_EQ(ISAM_NextRecord(t), ISAM_OK);
  char buffer[32];
  std::int32_t length = 0;
  EXPECT_EQ(ISAM_GetColumn(t, 0, 0, 11 /* SQL_C_TIMESTAMP */, buffer, sizeof buffer, &length,
                           &this->cache),
            ISAM_ERR_GENERAL);
  EXPECT_EQ(length, -1);
  EXPECT_NE(this->ErrorText().find("Unknown SQL type 11"), std::string::npos);
  // A fixed-size read without a buffer fails without writing.
  EXPECT_EQ(ISAM_GetColumn(t, 0, 0, ISAM_C_SLONG, nullptr, 0, &length, &this->cache),
            ISAM_ERR_GENERAL);
  // A column index beyond the table fails without reading.
  EXPECT_EQ(ISAM_GetColumn(t, 99, 0, ISAM_C_CHAR, buffer, sizeof buffer, &length, &this->cache),
            ISAM_ERR_GENERAL);
}

// ---- Writing ------------------------------------------------------------------------------------

TYPED_TEST_P(IsamContract, PutColumnConventions) {
  IsamTable* t = this->Open("Customer");
  ASSERT_EQ(ISAM_NewRecord(t), ISAM_OK);
  EXPECT_EQ(this->PutText(t, "No", "b200"), ISAM_OK);  // Code values are upper-cased
  EXPECT_EQ(this->PutText(t, "Name", "New Customer plus text", 12), ISAM_OK);  // given length
  // A value longer than its field: refused with SQLSTATE 22001, the column
  // and both lengths named.
  EXPECT_EQ(this->PutText(t, "City", std::string(31, 'x').c_str()), ISAM_ERR_GENERAL);
  EXPECT_EQ(this->ErrorText(),
            ISAM_MessageText(ISAM_MSG_TRUNCATION_PREFIX,
                             "The value for field City is 31 characters long; the field's length "
                             "is 30"));
  EXPECT_EQ(this->PutText(t, "City", std::string(30, 'x').c_str()), ISAM_OK);
  const std::int32_t three = 3;
  EXPECT_EQ(ISAM_PutColumn(t, this->Col(t, "Blocked"), ISAM_C_SLONG, &three, 4, &this->cache),
            ISAM_OK);
  EXPECT_EQ(this->PutText(t, "Kind", "person"), ISAM_OK);
  EXPECT_EQ(this->PutText(t, "Kind", "Nobody"), ISAM_ERR_GENERAL);
  EXPECT_NE(this->ErrorText().find("Value <Nobody> is not a valid option value"),
            std::string::npos);
  // A text that is no number stores no other number: it is refused (the
  // new record keeps 0) or stored as 0.
  const IsamMsg no_number = this->PutText(t, "CreditLimit", "abc");
  EXPECT_TRUE(no_number == ISAM_OK || no_number == ISAM_ERR_GENERAL) << no_number;
  if (no_number != ISAM_OK) this->ErrorText();
  const DATE_STRUCT bad{2001, 2, 29};
  EXPECT_EQ(ISAM_PutColumn(t, this->Col(t, "Created"), ISAM_C_DATE, &bad, 6, &this->cache),
            ISAM_ERR_GENERAL);
  const DATE_STRUCT good{2004, 2, 29};
  EXPECT_EQ(ISAM_PutColumn(t, this->Col(t, "Created"), ISAM_C_DATE, &good, 6, &this->cache),
            ISAM_OK);
  // An unknown C type is refused with its number in the text.
  EXPECT_EQ(ISAM_PutColumn(t, 0, 99, "x", 1, &this->cache), ISAM_ERR_GENERAL);
  char text[ISAM_TEXT_SIZE];
  ISAM_GetErrorText(this->session, text);
  EXPECT_STREQ(text,
               "07006 [Quorvale Software a/s][Quorvale Tressomark ODBC Driver]Unknown SQL type 99");
  ASSERT_EQ(ISAM_WriteRecord(t), ISAM_OK);

  ASSERT_TRUE(this->SeekNo(t, "B200"));
  EXPECT_EQ(this->Text(t, "Name"), "New Customer");
  EXPECT_EQ(this->Text(t, "City"), std::string(30, 'x'));
  EXPECT_EQ(this->Long(t, "Blocked"), 1);  // 3 & 1
  EXPECT_EQ(this->Text(t, "Kind"), "Person");
  EXPECT_EQ(this->Number(t, "CreditLimit"), 0);
  // NULL (-1) on a Text field empties it; on an Integer it changes nothing.
  EXPECT_EQ(this->PutText(t, "Name", nullptr, -1), ISAM_OK);
  EXPECT_EQ(ISAM_PutColumn(t, this->Col(t, "Blocked"), ISAM_C_SLONG, nullptr, -1, &this->cache),
            ISAM_OK);
  ASSERT_EQ(ISAM_WriteRecord(t), ISAM_OK);
  ASSERT_TRUE(this->SeekNo(t, "B200"));
  EXPECT_EQ(this->Text(t, "Name"), "");
  EXPECT_EQ(this->Long(t, "Blocked"), 1);
}

TYPED_TEST_P(IsamContract, ADuplicateKeyIsRefusedWithTheTextOf12) {
  IsamTable* t = this->Open("Customer");
  ASSERT_EQ(ISAM_NewRecord(t), ISAM_OK);
  ASSERT_EQ(this->PutText(t, "No", "20000"), ISAM_OK);
  ASSERT_EQ(this->PutText(t, "Name", "Intruder"), ISAM_OK);
  EXPECT_EQ(ISAM_WriteRecord(t), ISAM_ERR_GENERAL);
  EXPECT_EQ(this->ErrorText(), ISAM_MessageText(ISAM_ERR_RECORD_EXISTS));
  ASSERT_TRUE(this->SeekNo(t, "20000"));
  EXPECT_EQ(this->Text(t, "Name"), "Berg & Co");
  EXPECT_EQ(this->Scan(t, "No").size(), 5u);
}

TYPED_TEST_P(IsamContract, AnUpdateKeepsTheColumnsNotPutAndMayRenameTheRecord) {
  IsamTable* t = this->Open("Customer");
  ASSERT_TRUE(this->SeekNo(t, "30000"));
  ASSERT_EQ(this->PutText(t, "City", "Vejle"), ISAM_OK);
  ASSERT_EQ(ISAM_WriteRecord(t), ISAM_OK);
  ASSERT_TRUE(this->SeekNo(t, "30000"));
  EXPECT_EQ(this->Text(t, "City"), "Vejle");
  EXPECT_EQ(this->Text(t, "Name"), "Anna Holm");
  // A changed primary key renames; onto an existing key it is refused with 12's text.
  ASSERT_EQ(this->PutText(t, "No", "10000"), ISAM_OK);
  EXPECT_EQ(ISAM_WriteRecord(t), ISAM_ERR_GENERAL);
  EXPECT_EQ(this->ErrorText(), ISAM_MessageText(ISAM_ERR_RECORD_EXISTS));
  ASSERT_TRUE(this->SeekNo(t, "30000"));
  ASSERT_EQ(this->PutText(t, "No", "31000"), ISAM_OK);
  ASSERT_EQ(ISAM_WriteRecord(t), ISAM_OK);
  EXPECT_EQ(this->Scan(t, "No"),
            (std::vector<std::string>{"9000", "10000", "20000", "31000", "A100"}));
}

TYPED_TEST_P(IsamContract, DeletingDuringAScanContinuesWithTheNextRecord) {
  IsamTable* t = this->Open("SalesLine");
  std::vector<std::string> kept;
  ISAM_Rewind(t);
  while (ISAM_NextRecord(t) == ISAM_OK) {
    if (this->Text(t, "DocumentNo") == "S-1" || this->Text(t, "DocumentNo") == "S-3")
      ASSERT_EQ(ISAM_DeleteRecord(t), ISAM_OK);
    else
      kept.push_back(this->Text(t, "DocumentNo"));
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"S-2", "S-4"}));
  EXPECT_EQ(this->Scan(t, "DocumentNo"), kept);
}

TYPED_TEST_P(IsamContract, KeyUpdatesByBookmarkReachEachRecordOnce) {
  // The engine's way of changing rows: the bookmarks of the scan first, then
  // the changes (a scan that changes the key it follows may meet a moved
  // record again: the double does not, the database's own scan does).
  IsamTable* t = this->Open("SalesLine");
  std::vector<std::uint32_t> marks;
  ISAM_Rewind(t);
  while (ISAM_NextRecord(t) == ISAM_OK) {
    std::uint32_t b = 0;
    ASSERT_EQ(ISAM_GetBookmark(t, &b), ISAM_OK);
    marks.push_back(b);
  }
  ASSERT_EQ(marks.size(), 6u);
  for (const std::uint32_t b : marks) {
    ASSERT_EQ(ISAM_GotoBookmark(t, b), ISAM_OK);
    // Move the line far behind in the key order.
    const std::int32_t line = this->Long(t, "LineNo") + 100000;
    ASSERT_EQ(ISAM_PutColumn(t, this->Col(t, "LineNo"), ISAM_C_SLONG, &line, 4, &this->cache),
              ISAM_OK);
    ASSERT_EQ(ISAM_WriteRecord(t), ISAM_OK);
  }
  EXPECT_EQ(this->Scan(t, "LineNo"),
            (std::vector<std::string>{"110000", "120000", "110000", "110000", "120000", "110000"}));
}

TYPED_TEST_P(IsamContract, WritesOnAReadOnlySourceAreRefusedWithTheTextOf20) {
  IsamSession* s = this->impl.Session({.read_only = 1});
  IsamTable* t = this->Open("Customer", s);
  ASSERT_EQ(ISAM_NextRecord(t), ISAM_OK);
  EXPECT_EQ(ISAM_NewRecord(t), ISAM_ERR_GENERAL);
  EXPECT_EQ(this->ErrorText(s), ISAM_MessageText(ISAM_ERR_READ_ONLY));
  EXPECT_EQ(ISAM_DeleteRecord(t), ISAM_ERR_GENERAL);
  EXPECT_EQ(ISAM_WriteRecord(t), ISAM_ERR_GENERAL);
  IsamTable* def = nullptr;
  EXPECT_EQ(ISAM_NewTableDef(s, "Fresh", &def), ISAM_ERR_GENERAL);
  EXPECT_EQ(def, nullptr);
  EXPECT_EQ(ISAM_DropTable(s, "Item"), ISAM_ERR_GENERAL);
  this->Close(t);
  ISAM_FreeSession(s);
  EXPECT_EQ(this->Scan(this->Open("Customer"), "No").size(), 5u);
  EXPECT_EQ(this->Scan(this->Open("Item"), "No").size(), 4u);
}

// ---- Keys, restrictions and bookmarks -----------------------------------------------------------

TYPED_TEST_P(IsamContract, AKeyOrderIsAcceptedOnlyWhenAKeyStartsWithIt) {
  IsamTable* t = this->Open("SalesLine");
  const std::uint16_t item = this->Col(t, "ItemNo"), customer = this->Col(t, "CustomerNo"),
                      quantity = this->Col(t, "Quantity");
  const std::uint32_t asc[] = {0, 0}, desc[] = {1};
  const std::uint16_t by_item[] = {item};
  EXPECT_EQ(ISAM_SetKeyOrder(t, 1, by_item, asc), ISAM_OK);
  EXPECT_EQ(this->Scan(t, "ItemNo"),
            (std::vector<std::string>{"1000", "1000", "1100", "1100", "1200", "70000"}));
  const std::uint16_t by_customer_item[] = {customer, item};
  EXPECT_EQ(ISAM_SetKeyOrder(t, 2, by_customer_item, asc), ISAM_OK);
  EXPECT_EQ(this->Scan(t, "CustomerNo"),
            (std::vector<std::string>{"10000", "10000", "10000", "20000", "30000", "30000"}));
  const std::uint16_t by_quantity[] = {quantity};
  EXPECT_EQ(ISAM_SetKeyOrder(t, 1, by_quantity, asc), ISAM_ERR_NOT_SUPPORTED);
  EXPECT_EQ(ISAM_SetKeyOrder(t, 1, by_item, desc), ISAM_ERR_NOT_SUPPORTED);
  const std::uint16_t item_then_customer[] = {item, customer};
  EXPECT_EQ(ISAM_SetKeyOrder(t, 2, item_then_customer, asc), ISAM_ERR_NOT_SUPPORTED);
  // A refused order leaves none: the primary key's.
  EXPECT_EQ(this->Scan(t, "DocumentNo"),
            (std::vector<std::string>{"S-1", "S-1", "S-2", "S-3", "S-3", "S-4"}));
  EXPECT_EQ(ISAM_SetKeyOrder(t, 0, nullptr, nullptr), ISAM_OK);
}

TYPED_TEST_P(IsamContract, RestrictionsNeverDropAMatchingRecord) {
  IsamTable* t = this->Open("SalesLine");
  const std::uint16_t cols[] = {this->Col(t, "CustomerNo"), this->Col(t, "Quantity")};
  const std::uint16_t ops[] = {ISAM_OP_EQ, ISAM_OP_GE};
  const std::int16_t types[] = {ISAM_C_CHAR, ISAM_C_SLONG};
  const std::int32_t two = 2;
  const void* values[] = {"10000", &two};
  const std::int32_t lengths[] = {-3, 4};
  ASSERT_EQ(ISAM_Restrict(t, 2, cols, ops, types, values, lengths), ISAM_OK);
  std::vector<std::string> got;
  ISAM_Rewind(t);
  while (ISAM_NextRecord(t) == ISAM_OK)
    if (this->Text(t, "CustomerNo") == "10000" && this->Long(t, "Quantity") >= 2)
      got.push_back(this->Text(t, "DocumentNo") + "/" + this->Text(t, "LineNo"));
  EXPECT_EQ(got, (std::vector<std::string>{"S-1/20000", "S-4/10000"}));
  // The end of the scan removed the restrictions.
  EXPECT_EQ(this->Scan(t, "DocumentNo").size(), 6u);
}

TYPED_TEST_P(IsamContract, RestrictionsThatCannotBeExpressedGive3) {
  IsamTable* t = this->Open("SalesLine");
  const std::uint16_t date[] = {this->Col(t, "ShipmentDate")};
  const std::int16_t text[] = {ISAM_C_CHAR};
  const void* value[] = {"2001%"};
  const std::int32_t nts[] = {-3};
  const std::uint16_t like[] = {ISAM_OP_LIKE}, bad[] = {8};
  EXPECT_EQ(ISAM_Restrict(t, 1, date, like, text, value, nts), ISAM_ERR_NOT_SUPPORTED);
  const std::uint16_t doc[] = {this->Col(t, "DocumentNo")};
  EXPECT_EQ(ISAM_Restrict(t, 1, doc, bad, text, value, nts), ISAM_ERR_NOT_SUPPORTED);
  // A NULL value and a LIKE on text restrict nothing the engine would keep.
  const std::int32_t null_length[] = {-1};
  const std::uint16_t eq[] = {ISAM_OP_EQ};
  EXPECT_EQ(ISAM_Restrict(t, 1, doc, eq, text, value, null_length), ISAM_OK);
  EXPECT_EQ(this->Scan(t, "DocumentNo").size(), 6u);
  const void* like_value[] = {"S-%"};
  EXPECT_EQ(ISAM_Restrict(t, 1, doc, like, text, like_value, nts), ISAM_OK);
  EXPECT_EQ(this->Scan(t, "DocumentNo").size(), 6u);
}

TYPED_TEST_P(IsamContract, BookmarksAreStableAndIgnoreRestrictions) {
  IsamTable* t = this->Open("Customer");
  std::vector<std::uint32_t> marks;
  ISAM_Rewind(t);
  while (ISAM_NextRecord(t) == ISAM_OK) {
    std::uint32_t b = 0, again = 0;
    ASSERT_EQ(ISAM_GetBookmark(t, &b), ISAM_OK);
    ASSERT_EQ(ISAM_GetBookmark(t, &again), ISAM_OK);
    EXPECT_NE(b, 0u);
    EXPECT_EQ(b, again);
    marks.push_back(b);
  }
  // After the end of the scan, and under a restriction that excludes the record.
  ASSERT_EQ(ISAM_GotoBookmark(t, marks[1]), ISAM_OK);
  EXPECT_EQ(this->Text(t, "No"), "10000");
  const std::uint16_t col[] = {this->Col(t, "No")};
  const std::uint16_t op[] = {ISAM_OP_EQ};
  const std::int16_t type[] = {ISAM_C_CHAR};
  const void* value[] = {"A100"};
  const std::int32_t nts[] = {-3};
  ASSERT_EQ(ISAM_Restrict(t, 1, col, op, type, value, nts), ISAM_OK);
  ASSERT_EQ(ISAM_GotoBookmark(t, marks[3]), ISAM_OK);
  EXPECT_EQ(this->Text(t, "No"), "30000");
  // A second scan gives the same numbers.
  std::vector<std::uint32_t> second;
  ISAM_Rewind(t);
  while (ISAM_NextRecord(t) == ISAM_OK) {
    std::uint32_t b = 0;
    ISAM_GetBookmark(t, &b);
    second.push_back(b);
  }
  EXPECT_EQ(second, marks);
  // A deleted record's bookmark no longer positions.
  ASSERT_EQ(ISAM_GotoBookmark(t, marks[0]), ISAM_OK);
  ASSERT_EQ(ISAM_DeleteRecord(t), ISAM_OK);
  EXPECT_EQ(ISAM_GotoBookmark(t, marks[0]), ISAM_ERR_GENERAL);
}

// A table asked to keep its records (ISAM_KeepRecords, as a sorted result
// does) may bring them back by bookmark without reading them again, but the
// rows are always those a read finds: another session's change shows and a
// record it deleted no longer positions.
TYPED_TEST_P(IsamContract, RecordsKeptByBookmarkAreTheRecordsAReadFinds) {
  IsamTable* t = this->Open("SalesLine");
  ASSERT_EQ(ISAM_KeepRecords(t, 1), ISAM_OK);
  auto line = [&](IsamTable* of) {
    return this->Text(of, "DocumentNo") + "/" + this->Text(of, "LineNo") + "/" +
           this->Text(of, "Quantity");
  };
  std::vector<std::uint32_t> marks;
  std::vector<std::string> seen;
  ISAM_Rewind(t);
  while (ISAM_NextRecord(t) == ISAM_OK) {
    std::uint32_t b = 0;
    ASSERT_EQ(ISAM_GetBookmark(t, &b), ISAM_OK);
    marks.push_back(b);
    seen.push_back(line(t));
  }
  ASSERT_EQ(seen.size(), 6u);
  ASSERT_EQ(seen[2], "S-2/10000/4");
  ASSERT_EQ(seen[4], "S-3/20000/3");
  for (std::size_t i = marks.size(); i-- > 0;) {
    ASSERT_EQ(ISAM_GotoBookmark(t, marks[i]), ISAM_OK) << i;
    EXPECT_EQ(line(t), seen[i]);
  }

  IsamSession* other = this->impl.Session();
  ASSERT_NE(other, nullptr);
  IsamTable* o = this->Open("SalesLine", other);
  ISAM_Rewind(o);
  for (int i = 0; i <= 4 && ISAM_NextRecord(o) == ISAM_OK; ++i) {
    if (i == 2) {
      ASSERT_EQ(this->PutText(o, "Quantity", "9"), ISAM_OK);
      ASSERT_EQ(ISAM_WriteRecord(o), ISAM_OK);
    } else if (i == 4) {
      ASSERT_EQ(ISAM_DeleteRecord(o), ISAM_OK);
    }
  }
  this->Close(o);
  ISAM_FreeSession(other);

  seen[2] = "S-2/10000/9";
  for (std::size_t i = 0; i < marks.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 4) {
      EXPECT_EQ(ISAM_GotoBookmark(t, marks[i]), ISAM_ERR_GENERAL);
      continue;
    }
    ASSERT_EQ(ISAM_GotoBookmark(t, marks[i]), ISAM_OK);
    EXPECT_EQ(line(t), seen[i]);
  }
  EXPECT_EQ(ISAM_KeepRecords(t, 0), ISAM_OK);
}

// ---- Options, lists, definitions, sessions ------------------------------------------------------

TYPED_TEST_P(IsamContract, OptionCaptionsOfAFieldReadThroughTheCache) {
  IsamTable* t = this->Open("Customer");
  std::int32_t number = -1;
  EXPECT_EQ(ISAM_OptionFromCaption(&this->cache, 18, 6, &number, "Company"), 0);  // not read yet
  ASSERT_TRUE(this->SeekNo(t, "10000"));
  EXPECT_EQ(this->Text(t, "Kind"), "Company");
  ASSERT_NE(this->cache, nullptr);
  EXPECT_EQ(ISAM_OptionFromCaption(&this->cache, 18, 6, &number, "company"), 1);
  EXPECT_EQ(number, 2);
  EXPECT_EQ(ISAM_OptionFromCaption(&this->cache, 18, 6, &number, "Partner"), 0);
  EXPECT_EQ(ISAM_FreeOptionCache(&this->cache), 1);
  EXPECT_EQ(this->cache, nullptr);
  EXPECT_EQ(ISAM_FreeOptionCache(nullptr), 1);
}

TYPED_TEST_P(IsamContract, TableNameListsMatchCatalogPatterns) {
  auto names = [&](const std::string& pattern) {
    IsamTableList* list = nullptr;
    EXPECT_EQ(ISAM_OpenTableList(this->session, pattern.c_str(),
                                 static_cast<std::int16_t>(pattern.size()), &list),
              ISAM_OK);
    std::vector<std::string> out;
    char name[64];
    while (ISAM_NextTableName(list, name, sizeof name) == ISAM_OK) out.push_back(name);
    EXPECT_EQ(ISAM_CloseTableList(list), ISAM_OK);
    return out;
  };
  // A database may hold tables of its own beside the fixture's: a pattern's
  // list is the part of the whole list that matches, in the same order.
  const std::vector<std::string> all = names("");
  const std::vector<std::string> fixture = {"Customer", "Item", "SalesLine"};
  auto ours = [&](const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const std::string& n : list)
      if (std::find(fixture.begin(), fixture.end(), n) != fixture.end()) out.push_back(n);
    return out;
  };
  EXPECT_EQ(ours(all), fixture);
  const struct {
    std::string pattern;
    std::vector<std::string> wanted;  // of the fixture's names
  } cases[] = {
      {"S%", {"SalesLine"}},
      {"I_em", {"Item"}},
      {"%e%", fixture},
      {"Customer", {"Customer"}},
      {"Cust", {}},
      // A pattern longer than 64 characters is kept whole.
      {std::string(70, '%') + "Line", {"SalesLine"}},
      {std::string(70, '_'), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const std::vector<std::string> got = names(c.pattern);
    EXPECT_EQ(ours(got), c.wanted);
    auto from = all.begin();
    for (const std::string& n : got) {
      from = std::find(from, all.end(), n);
      EXPECT_NE(from, all.end()) << n << " out of the whole list's order";
    }
  }
  EXPECT_EQ(ISAM_CloseTableList(nullptr), ISAM_OK);
}

TYPED_TEST_P(IsamContract, CreateAndDropATable) {
  EXPECT_EQ(ISAM_CheckTableAbsent(this->session, "Item"), ISAM_ERR_TABLE_EXISTS);
  EXPECT_EQ(this->ErrorText(), ISAM_MessageText(ISAM_ERR_TABLE_EXISTS));
  ASSERT_EQ(ISAM_CheckTableAbsent(this->session, "Note"), ISAM_OK);
  IsamTable* def = nullptr;
  ASSERT_EQ(ISAM_NewTableDef(this->session, "Note", &def), ISAM_OK);
  EXPECT_EQ(def->mode, ISAM_MODE_NEW_DEF);
  EXPECT_EQ(ISAM_AddColumnDef(def, "Id", 8 /* S32 */, 0, 0), ISAM_OK);
  EXPECT_EQ(ISAM_AddColumnDef(def, "Body", 0 /* STRING */, 40, 0), ISAM_OK);
  EXPECT_EQ(ISAM_AddColumnDef(def, "Bad", ISAM_TYPE_ROWS, 0, 0), ISAM_ERR_GENERAL);
  ASSERT_EQ(def->column_count, 2u);
  EXPECT_EQ(def->columns[1].internal_type, ISAM_TYPE_STRING);
  EXPECT_EQ(def->columns[1].new_precision, 40u);
  EXPECT_EQ(def->columns[1].rank, ISAM_RANK_NEVER);
  ASSERT_EQ(ISAM_CloseTable(def), ISAM_OK);
  IsamTable* t = this->Open("Note");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->columns[0].rank, ISAM_RANK_FIRST_KEY);  // the first field is the key
  EXPECT_EQ(t->columns[1].precision, 40u);
  this->Close(t);
  // The same name again: the create fails with 14's text.
  ASSERT_EQ(ISAM_NewTableDef(this->session, "Note", &def), ISAM_OK);
  ISAM_AddColumnDef(def, "Id", 8, 0, 0);
  EXPECT_EQ(ISAM_CloseTable(def), ISAM_ERR_GENERAL);
  EXPECT_EQ(this->ErrorText(), ISAM_MessageText(ISAM_ERR_TABLE_EXISTS));
  EXPECT_EQ(ISAM_DropTable(this->session, "Note"), ISAM_OK);
  EXPECT_EQ(ISAM_CheckTableAbsent(this->session, "Note"), ISAM_OK);
  EXPECT_EQ(ISAM_DropTable(this->session, "Note"), ISAM_ERR_GENERAL);
}

TYPED_TEST_P(IsamContract, SessionsLogInAndWalkTheCompanies) {
  // The database is opened afresh: one open session at a time.
  ISAM_FreeSession(this->session);
  this->session = nullptr;
  ConnectParams params = this->impl.Disconnect();
  const std::string database = params.database;
  params.option_type = ISAM_OPTION_INTEGER;
  params.query_timeout = 30;
  char text[ISAM_TEXT_SIZE] = "junk";
  IsamSession* s = nullptr;
  ASSERT_EQ(ISAM_OpenSession(params, &s, text), ISAM_OK);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(s->type_count, 24);
  EXPECT_EQ(s->option_type, ISAM_OPTION_INTEGER);
  EXPECT_EQ(s->query_timeout, 30u);
  EXPECT_EQ(ISAM_DatabaseName(s), database);
  EXPECT_EQ(ISAM_Login(s, "tester", "wrong"), ISAM_ERR_INVALID_LOGIN);
  EXPECT_EQ(this->ErrorText(s), ISAM_MessageText(ISAM_ERR_INVALID_LOGIN));
  ASSERT_EQ(ISAM_Login(s, "tester", "secret"), ISAM_OK);
  EXPECT_STREQ(ISAM_UserName(s), "tester");
  char name[40] = "";
  std::vector<std::string> companies;
  while (ISAM_NextCompany(s, name, sizeof name) == ISAM_OK) companies.push_back(name);
  EXPECT_EQ(companies, (std::vector<std::string>{"SAMPLE", "Test Company"}));
  name[0] = '\0';
  ASSERT_EQ(ISAM_NextCompany(s, name, sizeof name), ISAM_OK);  // an empty name restarts
  EXPECT_STREQ(name, "SAMPLE");
  EXPECT_EQ(ISAM_SelectCompany(s, "XYZ"), ISAM_ERR_UNKNOWN_COMPANY);
  EXPECT_EQ(this->ErrorText(s), ISAM_MessageText(ISAM_ERR_UNKNOWN_COMPANY, "XYZ"));
  ASSERT_EQ(ISAM_SelectCompany(s, "SAMPLE"), ISAM_OK);
  EXPECT_EQ(s->company, "SAMPLE");
  IsamSession* clone = nullptr;
  ASSERT_EQ(ISAM_CloneSession(s, &clone, text), ISAM_OK);
  EXPECT_EQ(clone->user_id, "tester");  // (the password may be wiped once the login is done)
  EXPECT_EQ(clone->company, "SAMPLE");
  EXPECT_EQ(clone->company_position, "");
  EXPECT_EQ(ISAM_FreeSession(clone), ISAM_OK);
  EXPECT_EQ(ISAM_CloseCompany(s), ISAM_OK);
  EXPECT_EQ(ISAM_Logout(s), ISAM_OK);
  EXPECT_EQ(ISAM_CloseSession(s), ISAM_OK);
}

TYPED_TEST_P(IsamContract, AUserWithoutTheRightToUseTheDriverGets21) {
  this->impl.AddUser("clerk", "pw", false);
  // The user logs in on a session of its own (a connection's clone works
  // under the login of the session it was cloned from).
  ISAM_FreeSession(this->session);
  this->session = nullptr;
  char text[ISAM_TEXT_SIZE] = "";
  IsamSession* s = nullptr;
  // The session is opened with the user's own credentials, as the ODBC
  // layer opens it (a server checks them at the connection).
  ConnectParams params = this->impl.Disconnect();
  params.user_id = "clerk";
  params.password = "pw";
  ASSERT_EQ(ISAM_OpenSession(params, &s, text), ISAM_OK) << text;
  EXPECT_EQ(ISAM_Login(s, "clerk", "pw"), ISAM_ERR_NO_PERMISSIONS);
  EXPECT_EQ(this->ErrorText(s), ISAM_MessageText(ISAM_ERR_NO_PERMISSIONS));
  EXPECT_EQ(ISAM_CloseSession(s), ISAM_OK);
}

REGISTER_TYPED_TEST_SUITE_P(
    IsamContract, ColumnsAreDescribedByTheirInternalType,
    OptionTypeAndBlobFlagOfTheSessionShapeTheColumns, AMissingTableGives15AndItsTextOnce,
    AScanDeliversThePrimaryKeyOrder, GetColumnFollowsTheCTypeConventions,
    EveryTextAndByteReadGoesOnFromTheOffset, OnlyAnUndefinedDateOrTimeIsNull,
    AReadInAnotherCTypeIsNullAndFails, PutColumnConventions, ADuplicateKeyIsRefusedWithTheTextOf12,
    AnUpdateKeepsTheColumnsNotPutAndMayRenameTheRecord,
    DeletingDuringAScanContinuesWithTheNextRecord, KeyUpdatesByBookmarkReachEachRecordOnce,
    WritesOnAReadOnlySourceAreRefusedWithTheTextOf20, AKeyOrderIsAcceptedOnlyWhenAKeyStartsWithIt,
    RestrictionsNeverDropAMatchingRecord, RestrictionsThatCannotBeExpressedGive3,
    BookmarksAreStableAndIgnoreRestrictions, RecordsKeptByBookmarkAreTheRecordsAReadFinds,
    OptionCaptionsOfAFieldReadThroughTheCache, TableNameListsMatchCatalogPatterns,
    CreateAndDropATable, SessionsLogInAndWalkTheCompanies,
    AUserWithoutTheRightToUseTheDriverGets21);

}  // namespace isamtest
