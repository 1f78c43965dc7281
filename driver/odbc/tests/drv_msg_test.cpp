// Tests of the string table, DRV_LoadMessage and the core of SQLError.
#include "odbc/drv_msg.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace odbc {
namespace {

// Stands in quotes between the SQLSTATE and the message in nearly every table entry. It has 56
// characters, which the buffer sizes in the cutting tests below are worked out from.
const std::string kPrefix = "[Quorvale Software a/s][Quorvale Tressomark ODBC Driver]";

// Loads a string and checks on the way that the returned count is the length of the text and that
// nothing was written behind the buffer. size must be at least 1: with 0 nothing is written, and
// the "#" fill has no end to stop at.
std::string Load(std::uint32_t id, std::int32_t size = 1025) {
  // The 16 extra bytes are the guard area that the loop below looks at.
  std::vector<char> buf(static_cast<std::size_t>(size) + 16, '#');
  std::int32_t n = DRV_LoadMessage(nullptr, id, buf.data(), size);
  std::string out(buf.data());
  EXPECT_EQ(static_cast<std::size_t>(n), out.size()) << "id " << id;
  for (std::size_t i = static_cast<std::size_t>(size); i < buf.size(); ++i)
    EXPECT_EQ(buf[i], '#') << "id " << id << " wrote past the buffer";
  return out;
}

// Every number the driver can leave on a handle, and the entry SQLError uses
// when nothing is pending.
std::vector<std::uint32_t> ReportableNumbers() {
  std::vector<std::uint32_t> ids = {0, 1, 2, 3, 4, 5, 6, 7};
  // 8 and 9 have no entry and are left out here; IdsWithoutEntryLoadNothing covers them.
  for (std::uint32_t i = 10; i <= 22; ++i) ids.push_back(i);
  ids.push_back(999);
  for (std::uint32_t i = DRV_MSG_FIRST_DRIVER; i <= DRV_MSG_LAST_DRIVER; ++i) ids.push_back(i);
  return ids;
}

TEST(DrvMsgTable, EveryReportableNumberHasAnEntryWithAFiveCharacterSqlState) {
  for (std::uint32_t id : ReportableNumbers()) {
    const char* raw = DRV_RawMessage(id);
    ASSERT_NE(raw, nullptr) << "id " << id;
    // Five characters of SQLSTATE and the blank. This has to hold before the characters are looked
    // at one by one.
    ASSERT_GE(std::strlen(raw), 6u) << "id " << id;
    for (int i = 0; i < 5; ++i)
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(raw[i])) ||
                  std::isupper(static_cast<unsigned char>(raw[i])))
          << "id " << id;
    EXPECT_EQ(raw[5], ' ') << "id " << id;
    // These two have no quoted prefix: 0 is the bare "00000 " and 1020 has its message right after
    // the state.
    if (id == 0 || id == 1020) continue;
    // Raw form: SQLSTATE, blank, the prefix in quotes, then the message; the
    // loaded form has lost exactly the two quotes.
    std::string r(raw);
    EXPECT_EQ(r.substr(6, kPrefix.size() + 2), "\"" + kPrefix + "\"") << "id " << id;
    // Position 8 + 56 = 64 is the first character of the message: 6 for state and blank, 2 for the
    // quotes, 56 for the prefix.
    EXPECT_EQ(Load(id), r.substr(0, 6) + kPrefix + r.substr(8 + kPrefix.size())) << "id " << id;
  }
}

// Every entry carries a standard SQLSTATE of its class; "S0000" is none.
// The texts stay as shipped (the test above checks their form).
TEST(DrvMsgTable, EveryMessageHasAStandardSqlState) {
  for (std::uint32_t id : ReportableNumbers()) {
    // Builds a string from the raw pointer, so every number must have an entry; the test before
    // this one checks that.
    const std::string state = std::string(DRV_RawMessage(id)).substr(0, 5);
    EXPECT_NE(state, "S0000") << "id " << id;
  }
  // Fixes the state of single numbers, since the loop above would accept any wrong state other
  // than "S0000".
  struct Case {
    std::uint32_t id;
    const char* state;
  } cases[] = {
      {ISAM_ERR_NO_DATA, "02000"},           {ISAM_ERR_GENERAL, "S1000"},
      {ISAM_ERR_INVALID_LOGIN, "28000"},     {ISAM_ERR_RECORD_EXISTS, "23000"},
      {ISAM_ERR_TABLE_EXISTS, "S0001"},      {ISAM_ERR_TABLE_MISSING, "S0002"},
      {ISAM_ERR_LOAD_LIBRARY, "08001"},      {DRV_MSG_PREFIX, "S1000"},
      {DRV_MSG_INTERNAL, "S1000"},           {DRV_MSG_COLUMN_NOT_FOUND, "S0022"},
      {DRV_MSG_INVALID_TABLE_NAME, "37000"}, {DRV_MSG_INSERT_COUNT_MISMATCH, "21S01"},
      {DRV_MSG_AGGREGATE_CONTEXT, "37000"},  {DRV_MSG_NO_DATA, "02000"},
      {DRV_MSG_TABLE_NOT_FOUND, "S0002"},    {DRV_MSG_GROUP_BY_FAILED, "S1000"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(std::string(DRV_RawMessage(c.id)).substr(0, 5), c.state) << "id " << c.id;
}

TEST(DrvMsgTable, IdsWithoutEntryLoadNothing) {
  // Numbers in the gaps and just outside the ranges. Load also checks that the returned count is 0
  // for them.
  for (std::uint32_t id :
       {8u, 9u, 23u, 502u, 503u, 504u, 509u, 998u, 1000u, DRV_MSG_LAST_DRIVER + 1u, 65535u}) {
    EXPECT_EQ(DRV_RawMessage(id), nullptr) << "id " << id;
    EXPECT_EQ(Load(id), "") << "id " << id;
  }
}

// The texts are compared to the letter, with their trailing blanks. "%s" stays in 1021 because the
// argument is put in later, by DRV_ReportError. Entries without a SQLSTATE, such as 507, come out
// unchanged.
TEST(DrvMsgTable, LoadedTextsOfUnusualAndOrdinaryEntries) {
  struct Case {
    std::uint32_t id;
    std::string loaded;
  } cases[] = {
      {0, "00000 "},
      {1020, "S1000  DRIVERERRMODULE ISAM error"},
      {999, "S1000 " + kPrefix},
      {11, "08004 " + kPrefix + "Unknown Company "},
      {13, "S1000 " + kPrefix + "Record does not exists "},
      {14, "S0001 " + kPrefix + "Table already exists "},
      {16, "S1000 " + kPrefix + "No free Table number "},
      {5, "08S01 " + kPrefix + "Net error"},
      {22, "S1C00 " + kPrefix + "Sort key not supported"},
      {1001, "S1001 " + kPrefix + "Memory allocation error"},
      {1002, "01004 " + kPrefix + "Data truncated"},
      {1003, "IM001 " + kPrefix + "Not supported"},
      {1007, "24000 " + kPrefix + "Invaid cursor state"},
      {1021, "S0022 " + kPrefix + "Column not found: %s"},
      {1052, "S1096 " + kPrefix + "Division by zero"},
      {1055, "37000 " + kPrefix + "Maximum number of Sort columns (20) reached"},
      {1058, "08004 " + kPrefix + "Data source rejected establishment of connection"},
      {500, "Text"},
      {507, "a-z,A-Z,0-9,_"},
      {511, "\\shell\\open\\command"},
      {600, "Query time has elapsed, Abort ?"},
      {601, "Dravix"},
  };
  for (const Case& c : cases) EXPECT_EQ(Load(c.id), c.loaded) << "id " << c.id;
}

TEST(DrvMsgTable, LoadIsCutToTheBufferBeforeStripping) {
  // 9 characters fit: S1001, blank, quote, "[Q"; the quote before "[" goes.
  EXPECT_EQ(Load(1001, 10), "S1001 [Q");
  // The cut leaves the quote last, with nothing after it: it stays.
  EXPECT_EQ(Load(1001, 8), "S1001 \"");
  // A buffer of one byte has room for the terminator and nothing else.
  EXPECT_EQ(Load(1001, 1), "");
  // The closing quote after "]" goes when it is loaded.
  EXPECT_EQ(Load(1001, 66), "S1001 " + kPrefix + "M");

  // A size of 0 must not even write a terminator, and a null buffer is accepted whatever size
  // comes with it.
  char untouched[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(DRV_LoadMessage(nullptr, 1001, untouched, 0), 0);
  EXPECT_EQ(untouched[0], 'x');
  EXPECT_EQ(DRV_LoadMessage(nullptr, 1001, nullptr, 100), 0);
}

// ---- SQLError core ----------------------------------------------------------

struct Reported {
  SQLRETURN rc;
  std::string state;
  SQLINTEGER native;
  std::string message;
  // The length of the full message, also when the buffer held less of it.
  SQLSMALLINT length;
};

// Reports through buffers with guard bytes and checks that none was touched.
Reported Report(HandleError& err, HandleKind kind, SQLSMALLINT msg_max = 1025) {
  std::vector<SQLCHAR> state(6 + 8, '#');
  // A size of 0 or less leaves the guard bytes alone, so any write at all is noticed.
  std::vector<SQLCHAR> msg(static_cast<std::size_t>(msg_max > 0 ? msg_max : 0) + 8, '#');
  Reported r{};
  // Values no report produces, so an output that was not filled in shows up.
  r.native = -12345;
  r.length = -1;
  r.rc = DRV_ReportError(err, kind, state.data(), &r.native, msg.data(), msg_max, &r.length);
  r.state = reinterpret_cast<const char*>(state.data());
  for (std::size_t i = 6; i < state.size(); ++i) EXPECT_EQ(state[i], '#');
  std::size_t cap = msg.size() - 8;
  for (std::size_t i = cap; i < msg.size(); ++i) EXPECT_EQ(msg[i], '#') << "past the buffer";
  // Without a buffer nothing was written, and the guard bytes have no terminator to stop at.
  if (cap > 0) r.message.assign(reinterpret_cast<const char*>(msg.data()));
  return r;
}

// Reporting consumes the error: the first call delivers it and resets the handle, the second finds
// nothing and returns the "00000" entry with empty text.
TEST(DrvSqlError, DriverMessageWithArgumentIsReportedOnceThenNoData) {
  HandleError err{};
  DRV_SetError(err, DRV_MSG_COLUMN_NOT_FOUND);
  DRV_SetArgument(err, "Foo");

  Reported r = Report(err, HandleKind::Statement);
  EXPECT_EQ(r.rc, SQL_SUCCESS);
  EXPECT_EQ(r.state, "S0022");
  EXPECT_EQ(r.native, 1021);
  EXPECT_EQ(r.message, kPrefix + "Column not found: Foo");
  EXPECT_EQ(r.length, static_cast<SQLSMALLINT>(r.message.size()));
  EXPECT_EQ(err.message, DRV_MSG_NONE);

  Reported again = Report(err, HandleKind::Statement);
  EXPECT_EQ(again.rc, SQL_NO_DATA_FOUND);
  EXPECT_EQ(again.state, "00000");
  EXPECT_EQ(again.native, 0);
  EXPECT_EQ(again.message, "");
  EXPECT_EQ(again.length, 0);
}

TEST(DrvSqlError, MessagesOfEachSource) {
  struct Case {
    const char* what;
    HandleKind kind;
    MsgNumber number;
    const char* argument;
    // Null for a message from the string table; otherwise the finished text that came with the
    // number, state included.
    const char* isam_text;
    std::string state, message;
  } cases[] = {
      {"warning", HandleKind::Statement, 1002, "", nullptr, "01004", kPrefix + "Data truncated"},
      {"no prefix, leading blank kept", HandleKind::Statement, 1020, "", nullptr, "S1000",
       " DRIVERERRMODULE ISAM error"},
      {"connection: %s becomes empty", HandleKind::Connection, 1056, "Stale", nullptr, "S0002",
       kPrefix + "Table not found: "},
      {"environment: %s becomes empty", HandleKind::Environment, 1014, "Stale", nullptr, "37000",
       kPrefix + "Lexical element too large: "},
      {"argument is inserted, not rescanned", HandleKind::Statement, 1033, "a%sb", nullptr, "37000",
       kPrefix + "Invalid column name: a%sb"},
      {"ISAM text as it is", HandleKind::Connection, 11, "",
       "S0000 [Quorvale Software a/s][Quorvale Tressomark ODBC Driver]Unknown Company %s SAMPLE",
       "S0000", kPrefix + "Unknown Company %s SAMPLE"},
      {"ISAM text on a statement", HandleKind::Statement, 4, "x", "S0000 [P]ISAM error", "S0000",
       "[P]ISAM error"},
      {"ISAM number with a short text", HandleKind::Statement, 4, "", "S00", "S00", ""},
      {"the nesting limit", HandleKind::Statement, 1065, "128", nullptr, "37000",
       kPrefix + "Statement nested too deeply: the limit is 128 levels"},
      {"driver number without entry", HandleKind::Statement,
       static_cast<MsgNumber>(DRV_MSG_LAST_DRIVER + 1), "", nullptr, "", ""},
  };
  // The argument is inserted on a statement, while connections and environments put nothing in
  // place of "%s". An inserted "a%sb" and a finished ISAM text keep their "%s" as they are. A text
  // shorter than a state, "S00", becomes the state and leaves the message empty.
  for (const Case& c : cases) {
    HandleError err{};
    DRV_SetError(err, c.number, c.isam_text);
    DRV_SetArgument(err, c.argument);
    Reported r = Report(err, c.kind);
    EXPECT_EQ(r.rc, SQL_SUCCESS) << c.what;
    EXPECT_EQ(r.state, c.state) << c.what;
    // The number is passed on unchanged, even when the table has no entry for it.
    EXPECT_EQ(r.native, c.number) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_EQ(r.length, static_cast<SQLSMALLINT>(c.message.size())) << c.what;
  }
}

TEST(DrvSqlError, SmallBuffersCutAndReportTheFullLength) {
  // 56 characters of prefix and 23 of message make 79. A buffer of 79 loses the last character to
  // the terminator, and 80 is the first size that holds everything.
  const std::string full = kPrefix + "Memory allocation error";
  struct Case {
    SQLSMALLINT max;
    SQLRETURN rc;
    std::string got;
  } cases[] = {
      {10, SQL_SUCCESS_WITH_INFO, full.substr(0, 9)},
      {1, SQL_SUCCESS_WITH_INFO, ""},
      {static_cast<SQLSMALLINT>(full.size()), SQL_SUCCESS_WITH_INFO,
       full.substr(0, full.size() - 1)},
      {static_cast<SQLSMALLINT>(full.size() + 1), SQL_SUCCESS, full},
      // A buffer of 0 or less is not written at all and counts as no cut.
      {0, SQL_SUCCESS, ""},
      {-5, SQL_SUCCESS, ""},
  };
  for (const Case& c : cases) {
    HandleError err{};
    DRV_SetError(err, DRV_MSG_MEMORY);
    Reported r = Report(err, HandleKind::Environment, c.max);
    EXPECT_EQ(r.rc, c.rc) << "max " << c.max;
    EXPECT_EQ(r.message, c.got) << "max " << c.max;
    // The length does not depend on the buffer, so a caller can see from a cut message how much
    // room it needs.
    EXPECT_EQ(r.length, static_cast<SQLSMALLINT>(full.size())) << "max " << c.max;
    EXPECT_EQ(r.state, "S1001");
    EXPECT_EQ(err.message, DRV_MSG_NONE) << "a cut message is still reported once";
  }
}

TEST(DrvSqlError, NullOutputsAreSkipped) {
  HandleError err{};
  DRV_SetError(err, DRV_MSG_INVALID_CURSOR_STATE);
  // The buffer size of 100 does not matter without a buffer. The error counts as reported although
  // no output took it.
  EXPECT_EQ(DRV_ReportError(err, HandleKind::Statement, nullptr, nullptr, nullptr, 100, nullptr),
            SQL_SUCCESS);
  EXPECT_EQ(err.message, DRV_MSG_NONE);
  EXPECT_EQ(DRV_ReportError(err, HandleKind::Statement, nullptr, nullptr, nullptr, 100, nullptr),
            SQL_NO_DATA_FOUND);
}

TEST(DrvSqlError, UnterminatedTextFieldIsNotReadPastItsEnd) {
  HandleError err{};
  err.message = ISAM_ERR_GENERAL;
  // Fills the field to its last byte, leaving no terminator, so the reader has to stop at the
  // field's size.
  std::memset(err.text, 'x', sizeof err.text);
  Reported r = Report(err, HandleKind::Connection, 2000);
  EXPECT_EQ(r.state, "xxxxx");
  // Five characters go to the state and the sixth is skipped as the separator, which leaves the
  // size minus 6.
  EXPECT_EQ(r.message, std::string(sizeof err.text - 6, 'x'));
}

TEST(DrvSqlError, SetErrorCutsTheIsamTextToItsField) {
  HandleError err{};
  // 3006 characters, more than the field holds; one byte of it must remain for the terminator.
  std::string long_text = "S0000 " + std::string(3000, 'y');
  DRV_SetError(err, ISAM_ERR_GENERAL, long_text.c_str());
  EXPECT_EQ(std::strlen(err.text), sizeof err.text - 1);
  std::string long_arg(400, 'a');
  DRV_SetArgument(err, long_arg.c_str());
  // The argument is cut in the same way, to 255 characters.
  EXPECT_EQ(std::strlen(err.argument), 255u);
  // A driver message does not keep an ISAM text.
  DRV_SetError(err, DRV_MSG_INTERNAL, "S0000 ignored");
  EXPECT_EQ(err.text[0], '\0');
}

// The innermost handle passed is the one that is asked, and the others keep their errors.
TEST(DrvSqlError, HandlePrecedenceStatementThenConnectionThenEnvironment) {
  HandleError env{}, dbc{}, stmt{};
  SQLINTEGER native = 0;
  EXPECT_EQ(DRV_SQLError(nullptr, nullptr, nullptr, nullptr, &native, nullptr, 0, nullptr),
            SQL_INVALID_HANDLE);

  DRV_SetError(env, DRV_MSG_MEMORY);
  DRV_SetError(dbc, DRV_MSG_CONNECTION_IN_USE);
  // A statement without error does not fall back to its connection.
  EXPECT_EQ(DRV_SQLError(&env, &dbc, &stmt, nullptr, &native, nullptr, 0, nullptr),
            SQL_NO_DATA_FOUND);
  // The connection's error was neither reported nor cleared by the call for the statement.
  EXPECT_EQ(dbc.message, DRV_MSG_CONNECTION_IN_USE);

  // With no statement the connection is asked: 1006 comes back and the environment's error stays
  // pending for the next call.
  EXPECT_EQ(DRV_SQLError(&env, &dbc, nullptr, nullptr, &native, nullptr, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(native, 1006);
  EXPECT_EQ(env.message, DRV_MSG_MEMORY);
  EXPECT_EQ(DRV_SQLError(&env, nullptr, nullptr, nullptr, &native, nullptr, 0, nullptr),
            SQL_SUCCESS);
  EXPECT_EQ(native, 1001);
}

// Truncation reported by the driver is a success with information, but the ISAM number for
// truncated data is an error. A changed option counts as information when the second argument is
// true. "No data" as a message is an error here, not SQL_NO_DATA_FOUND.
TEST(DrvSqlError, ReturnCodeOfAMessage) {
  EXPECT_EQ(DRV_ReturnCode(DRV_MSG_NONE), SQL_SUCCESS);
  EXPECT_EQ(DRV_ReturnCode(DRV_MSG_DATA_TRUNCATED), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(DRV_ReturnCode(DRV_MSG_FRACTION_TRUNCATED), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(DRV_ReturnCode(DRV_MSG_OPTION_CHANGED), SQL_ERROR);
  EXPECT_EQ(DRV_ReturnCode(DRV_MSG_OPTION_CHANGED, true), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(DRV_ReturnCode(ISAM_ERR_DATA_TRUNCATED), SQL_ERROR);
  EXPECT_EQ(DRV_ReturnCode(DRV_MSG_NO_DATA), SQL_ERROR);
}

}  // namespace
}  // namespace odbc
