// Tests of dates and times: the calendar against an independent civil-date
// algorithm over the whole range, ISO weeks against a reference, the closing
// flag, refused dates, times, the two-digit-year window, date and time texts,
// field texts, standard formats and the type class's methods.
#include <cstdlib>
#include <cstring>
#include <string>

#include "rt/tests/rt_fixture.h"
#include "types/dt.h"
#include "types/dt_formula.h"
#include "types/typ_format.h"

using namespace rt;
using rttest::lastError;
using rttest::raisedBy;
using rttest::region;
using rttest::shownMessages;

namespace {

// Days from 1 January 1970 of a proleptic Gregorian date (a widely used
// era-based algorithm, independent of the code under test).
i64 CivilDays(i64 y, i64 m, i64 d) {
  // Counting years from March puts the leap day at the end of the year, so no month length before
  // it depends on the year.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted by 399 to round down: year -1
  // belongs to era -1, not 0.
  const i64 era = (y >= 0 ? y : y - 399) / 400;
  const i64 yoe = y - era * 400;
  // Days since 1 March. The factor 153/5 follows the 31 and 30 day pattern of the months from
  // March on: 1 January is month 10, which gives (1530 + 2) / 5 = 306.
  const i64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 1 March of year 0 and 1
  // January 1970. For that last date the sum is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}
// The date values count 1 January of year 0 as day 1, so a day number is CivilDays(...) - kYear0 +
// 1.
const i64 kYear0 = CivilDays(0, 1, 1);

// Clock for the tests: midnight on Friday, 10 March 2023. Parts left out of a date text are filled
// from it, so the expected dates depend on this day. It builds the value from the civil algorithm
// and not with DT_MakeDate, so the clock does not lean on the code under test. Either pointer may
// be null.
void FixedToday(DateValue* date, TimeValue* time) {
  if (date) *date = 2 * static_cast<DateValue>(CivilDays(2023, 3, 10) - kYear0 + 1) - 1;
  if (time) *time = 1;
}

// Puts each test on a fixed clock, UTC and a day-month-year slot whose two-digit years start at
// 1930. The clock, the separator hook and the slot are shared state of the module, so TearDown
// puts them back.
class DtTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    DT_SetClock(FixedToday);
    DT_SetDecimalSeparatorHook(nullptr);
    DT_ResetRegional();
    // Must come after the reset, which loads the slot from the environment and would overwrite
    // these settings.
    DT_SetupDateFormats(DT_CurrentRegional(), '.', "DMY", 1930);
  }
  void TearDown() override {
    DT_SetClock(nullptr);
    DT_SetDecimalSeparatorHook(nullptr);
    DT_ResetRegional();
    RuntimeTest::TearDown();
  }
};

// ---- calendar ------------------------------------------------------------------

TEST_F(DtTest, KnownDates) {
  // A value is twice the day number, less one for a normal date, so normal dates are odd and
  // closing dates even. Year 0 is a leap year of 366 days, which makes 1 January of year 1 day 367
  // and its value 733. Weekdays run from 1 for Monday to 7 for Sunday.
  struct Case {
    i32 y, m, d;
    u32 closing;
    DateValue value;
    i32 weekday;
  } cases[] = {
      {0, 1, 1, 0, 1, 6},           {1, 1, 1, 0, 733, 1},
      {1900, 3, 1, 0, 1388041, 4},  {1999, 12, 31, 0, 1460969, 5},
      {2000, 1, 1, 0, 1460971, 6},  {2000, 3, 1, 0, 1461091, 3},
      {2023, 3, 10, 0, 1477909, 5}, {2023, 3, 15, 0, 1477919, 3},
      {2024, 2, 29, 0, 1478621, 4}, {9999, 12, 31, 1, 7304850, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DT_MakeDate(c.y, c.m, c.d, c.closing), c.value) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(DT_Weekday(c.value), c.weekday) << c.value;
  }
  // The key form is the value big-endian: 1 January 2000 is 00 16 4A EB.
  EXPECT_EQ(DT_MakeDate(2000, 1, 1, 0), 0x00164AEBu);
}

TEST_F(DtTest, EveryDayRoundTripsAgainstTheCivilCalendar) {
  // The expected date is carried forward by hand, one day per round. It uses DT_DaysInMonth for
  // the step, but a wrong month length would soon disagree with CivilDays below.
  i32 y = 0, m = 1, d = 1;
  for (i32 n = 1; n <= DT_MAX_DAY; n++) {
    const DateValue v = static_cast<DateValue>(2 * n - 1);
    i32 sy, sm, sd;
    // A value no split can return, so a closing flag that is not written is noticed.
    u32 closing = 9;
    DT_SplitDate(&sy, &sm, &sd, &closing, v);
    // Plain comparisons keep the loop over some 3.65 million days quick, and FAIL leaves the test
    // at the first bad day instead of reporting each one after it.
    if (sy != y || sm != m || sd != d || closing != 0) {
      FAIL() << "split of " << v << " gives " << sy << "-" << sm << "-" << sd;
    }
    if (CivilDays(y, m, d) - kYear0 + 1 != n || DT_MakeDate(y, m, d, 0) != v) {
      FAIL() << "make of " << y << "-" << m << "-" << d;
    }
    if (DT_MakeDate(y, m, d, 1) != v + 1) FAIL() << "closing " << v;
    // Next calendar day.
    if (++d > DT_DaysInMonth(m, y)) {
      d = 1;
      if (++m > 12) m = 1, y++;
    }
  }
  // After the last day, 31 December 9999, the step has moved on to 1 January 10000, so the range
  // ends exactly there.
  EXPECT_EQ(y, 10000);
}

TEST_F(DtTest, LeapYearsAndMonthLengths) {
  // The years cover each branch of the rule: divisible by 4, by 100 and by 400. Year 0 counts as
  // divisible by 400.
  struct Case {
    i32 year;
    bool leap;
  } cases[] = {{0, true},     {1, false},   {4, true},     {100, false}, {400, true},
               {1900, false}, {2000, true}, {2023, false}, {2024, true}, {9999, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(DT_IsLeapYear(c.year), c.leap) << c.year;
    EXPECT_EQ(DT_DaysInMonth(2, c.year), c.leap ? 29 : 28) << c.year;
  }
  EXPECT_EQ(DT_DaysInMonth(4, 2023), 30);
  EXPECT_EQ(DT_DaysInMonth(12, 2023), 31);
  EXPECT_EQ(raisedBy([] { DT_DaysInMonth(13, 2023); }), DT_ERR_DATE_RANGE);
}

TEST_F(DtTest, InvalidDatesAreRefused) {
  // One step beyond each limit: day 0 and 32, month 0 and 13, year -1 and 10000, and days that
  // only some months or years have.
  struct Case {
    i32 y, m, d;
  } cases[] = {{1900, 2, 29}, {2023, 2, 29}, {2000, 2, 30}, {2023, 4, 31}, {2023, 1, 0},
               {2023, 0, 1},  {2023, 13, 1}, {10000, 1, 1}, {-1, 12, 31},  {2023, 1, 32}};
  for (const Case& c : cases) {
    EXPECT_EQ(raisedBy([&] { DT_MakeDate(c.y, c.m, c.d, 0); }), DT_ERR_DATE_RANGE)
        << c.y << "-" << c.m << "-" << c.d;
  }
  // The counterpart to the refused 29 February 1900: 2000 is divisible by 400.
  EXPECT_EQ(raisedBy([] { DT_MakeDate(2000, 2, 29, 0); }), 0u);
  // The date is checked even when no part of it is asked for.
  EXPECT_EQ(raisedBy([] { DT_SplitDate(nullptr, nullptr, nullptr, nullptr, 0); }),
            DT_ERR_UNDEFINED_DATE);
  EXPECT_EQ(raisedBy([] { DT_SplitDate(nullptr, nullptr, nullptr, nullptr, DT_MAX_DATE + 1); }),
            DT_ERR_DATE_RANGE);
}

TEST_F(DtTest, ClosingDates) {
  const DateValue normal = DT_MakeDate(2023, 1, 31, 0);
  const DateValue closing = DT_MakeDate(2023, 1, 31, 1);
  EXPECT_EQ(closing, normal + 1);
  u32 flag = 0;
  i32 d = 0;
  DT_SplitDate(nullptr, nullptr, &d, &flag, closing);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(d, 31);
  EXPECT_EQ(DT_NormalDate(closing), normal);
  EXPECT_EQ(DT_NormalDate(normal), normal);
  EXPECT_EQ(DT_ClosingDate(normal), closing);
  EXPECT_EQ(DT_ClosingDate(closing), closing);

  const DateValue later = DT_MakeDate(2023, 3, 1, 0);
  // The difference is in days, not in value steps: the two values lie 58 apart, which is 29 days.
  EXPECT_EQ(DT_DateDiff(later, normal), 29);
  EXPECT_EQ(DT_DateCompare(normal, later), -1);
  // Closing dates are refused in day arithmetic; a caller has to take DT_NormalDate first.
  EXPECT_EQ(raisedBy([&] { DT_DateDiff(closing, normal); }), DT_ERR_CLOSING_DATE);
  EXPECT_EQ(raisedBy([&] { DT_DateDiff(normal, 0); }), DT_ERR_UNDEFINED_DATE);

  DateValue v = closing;
  // A refused addition leaves the date as it was, here and at the end of the range.
  EXPECT_EQ(raisedBy([&] { DT_AddDays(&v, 1); }), DT_ERR_CLOSING_DATE);
  EXPECT_EQ(v, closing);
  v = DT_MAX_DATE - 1;  // 31 December 9999
  EXPECT_EQ(raisedBy([&] { DT_AddDays(&v, 1); }), DT_ERR_DATE_RANGE);
  EXPECT_EQ(v, DT_MAX_DATE - 1);
  // The value 1 is 1 January of year 0, the lowest defined date. One day less must be an error and
  // not slip to 0, which means undefined.
  v = 1;
  EXPECT_EQ(raisedBy([&] { DT_AddDays(&v, -1); }), DT_ERR_DATE_RANGE);
  v = normal;
  DT_AddDays(&v, 29);
  EXPECT_EQ(v, later);
  DT_AddDays(&v, -29);
  EXPECT_EQ(v, normal);
}

// ISO week by the usual ordinal formula, from the civil calendar.
void IsoWeek(i32 y, i32 m, i32 d, i32* wy, i32* w) {
  const i64 days = CivilDays(y, m, d);
  // The remainder may be negative for days before 1970, hence the added 7. Day 0 gives (0 + 7 + 3)
  // % 7 + 1 = 4, a Thursday.
  const i32 wd = static_cast<i32>(((days % 7) + 7 + 3) % 7) + 1;  // 1 January 1970 was a Thursday
  const i32 ordinal = static_cast<i32>(days - CivilDays(y, 1, 1)) + 1;
  // Gives 0 for days that belong to the year before. For 1 January 2000, a Saturday, it is (1 - 6
  // + 10) / 7 = 0, which leads to week 52 of 1999.
  i32 week = (ordinal - wd + 10) / 7;
  auto weeks = [](i32 year) {
    const i64 jan1 = CivilDays(year, 1, 1);
    const i32 wd1 = static_cast<i32>(((jan1 % 7) + 7 + 3) % 7) + 1;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // A year has 53 weeks when it starts on a Thursday, or on a Wednesday if it is a leap year.
    return (wd1 == 4 || (leap && wd1 == 3)) ? 53 : 52;
  };
  *wy = y;
  if (week < 1) {
    *wy = y - 1;
    week = weeks(y - 1);
  } else if (week > weeks(y)) {
    *wy = y + 1;
    // The last days of December may belong to week 1 of the next year: 31 December 2024, a
    // Tuesday, gives (366 - 2 + 10) / 7 = 53, but 2024 has only 52 weeks.
    week = 1;
  }
  *w = week;
}

TEST_F(DtTest, IsoWeeksMatchTheReferenceFrom1900To2100) {
  // Steps of two go from one normal date to the next and pass over the closing dates between them.
  for (DateValue v = DT_MakeDate(1900, 1, 1, 0); v <= DT_MakeDate(2100, 12, 31, 0); v += 2) {
    i32 y, m, d, wy, w, wd, rwy, rw;
    DT_SplitDate(&y, &m, &d, nullptr, v);
    DT_WeekOfDate(&wy, &w, &wd, v);
    IsoWeek(y, m, d, &rwy, &rw);
    if (wy != rwy || w != rw || wd != DT_Weekday(v)) {
      FAIL() << y << "-" << m << "-" << d << ": " << wy << "-W" << w << " expected " << rwy << "-W"
             << rw;
    }
    // The way back has to use the week's year, not the calendar year, because the two differ
    // around New Year.
    if (DT_DateFromWeek(wy, w, wd) != v) FAIL() << "from week " << wy << "-W" << w << "-" << wd;
  }
}

TEST_F(DtTest, IsoWeekEdges) {
  i32 wy, w, wd;
  DT_WeekOfDate(&wy, &w, &wd, DT_MakeDate(2000, 1, 1, 0));
  EXPECT_EQ(wy, 1999);
  EXPECT_EQ(w, 52);
  EXPECT_EQ(wd, 6);
  DT_WeekOfDate(&wy, &w, &wd, DT_MakeDate(2023, 3, 15, 1));  // a closing date counts too
  EXPECT_EQ(wy, 2023);
  EXPECT_EQ(w, 11);
  EXPECT_EQ(wd, 3);
  // 1 and 2 January of year 0 lie in "week 53 of year -1", and back.
  DT_WeekOfDate(&wy, &w, &wd, 1);
  EXPECT_EQ(wy, -1);
  EXPECT_EQ(w, 53);
  EXPECT_EQ(wd, 6);
  DT_WeekOfDate(&wy, &w, &wd, 3);
  EXPECT_EQ(w, 53);
  EXPECT_EQ(wd, 7);
  // The reverse accepts year -1 only as far as the result lies in the calendar. The Friday of that
  // week would be 31 December of year -1 and is refused.
  EXPECT_EQ(DT_DateFromWeek(-1, 53, 6), 1u);
  EXPECT_EQ(DT_DateFromWeek(-1, 53, 7), 3u);
  EXPECT_EQ(raisedBy([] { DT_DateFromWeek(-1, 53, 5); }), DT_ERR_DATE_RANGE);
  // 1 January of year 0 is a Saturday, so its first ISO week starts on Monday, 3 January.
  EXPECT_EQ(DT_DateFromWeek(0, 1, 1), DT_MakeDate(0, 1, 3, 0));
  // The last week of 9999 runs into year 10000.
  EXPECT_EQ(raisedBy([] { DT_DateFromWeek(9999, 52, 7); }), DT_ERR_DATE_RANGE);
  EXPECT_EQ(raisedBy([] { DT_DateFromWeek(2023, 0, 1); }), DT_ERR_DATE_RANGE);
  EXPECT_EQ(raisedBy([] { DT_DateFromWeek(2023, 1, 8); }), DT_ERR_DATE_RANGE);
  // 2020 is a leap year that starts on a Wednesday and 2026 starts on a Thursday, so both have 53
  // weeks; 2023 starts on a Sunday.
  EXPECT_EQ(DT_WeeksInYear(2020), 53);
  EXPECT_EQ(DT_WeeksInYear(2023), 52);
  EXPECT_EQ(DT_WeeksInYear(2026), 53);
}

// ---- times ---------------------------------------------------------------------------

TEST_F(DtTest, TimesWithMilliseconds) {
  // A time is the milliseconds since midnight plus one, which leaves 0 for the undefined time.
  // 12:30 is 45000000 ms and so 45000001; the last millisecond of the day is 86400000.
  struct Case {
    i32 h, m, s, ms;
    TimeValue value;
  } cases[] = {{0, 0, 0, 0, 1},
               {12, 30, 0, 0, 45000001},
               {23, 59, 59, 999, 86400000},
               {10, 20, 30, 500, 37230501},
               {0, 0, 0, 1, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(DT_MakeTime(c.h, c.m, c.s, c.ms), c.value);
    i32 h, m, s, ms;
    DT_SplitTime(&h, &m, &s, &ms, c.value);
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(s, c.s);
    EXPECT_EQ(ms, c.ms);
  }
  // Starts at 7 so that the 0 below must have been written by the call.
  i32 h = 7;
  DT_SplitTime(&h, nullptr, nullptr, nullptr, 0);  // undefined counts as midnight
  EXPECT_EQ(h, 0);
  EXPECT_EQ(raisedBy([] { DT_SplitTime(nullptr, nullptr, nullptr, nullptr, DT_MAX_TIME + 1); }),
            DT_ERR_TIME_RANGE);

  TimeValue t = 1;
  // The result is the number of days crossed, while the time itself wraps round. One millisecond
  // before midnight is the last one of the day before, hence -1.
  EXPECT_EQ(DT_AddMs(&t, -1), -1);
  EXPECT_EQ(t, DT_MAX_TIME);
  EXPECT_EQ(DT_AddMs(&t, 1), 1);
  EXPECT_EQ(t, 1u);
  t = DT_MakeTime(12, 0, 0, 0);
  // Three days and one second from noon: three days are returned and the second stays in the time.
  EXPECT_EQ(DT_AddMs(&t, 3 * 86400000 + 1000), 3);
  EXPECT_EQ(t, DT_MakeTime(12, 0, 1, 0));
  EXPECT_EQ(DT_AddMs(&t, -(2 * 86400000 + 1000)), -2);
  EXPECT_EQ(t, DT_MakeTime(12, 0, 0, 0));

  EXPECT_EQ(DT_TimeDiff(45000001, 1), 45000000);
  EXPECT_EQ(DT_TimeCompare(1, 45000001), -1);
  // Unlike splitting, arithmetic refuses the undefined time.
  EXPECT_EQ(raisedBy([] { DT_TimeDiff(0, 1); }), DT_ERR_UNDEFINED_TIME);
  EXPECT_EQ(raisedBy([] { DT_TimeCompare(1, DT_MAX_TIME + 1); }), DT_ERR_TIME_RANGE);
  TimeValue bad = 0;
  EXPECT_EQ(raisedBy([&] { DT_AddMs(&bad, 5); }), DT_ERR_UNDEFINED_TIME);
}

// ---- the two-digit-year window ------------------------------------------------------

DateValue EvalDate(const char* text, ErrorCode* code = nullptr, u32* position = nullptr) {
  DateValue v = 0xDEADBEEF;
  u32 pos = 0;
  CatchList all = ERR_CatchAll;
  ErrorCode c = DT_EvaluateDate(&v, 4, TYP_DATE, text, 0, &pos, &all);
  if (code) *code = c;
  if (position) *position = pos;
  return v;
}

TEST_F(DtTest, TwoDigitYearWindowAtItsEdges) {
  // A two-digit year is placed in the hundred years that begin at the start year. With 1930, 30 to
  // 99 fall into 1930 to 1999 and 00 to 29 into 2000 to 2029. With 9999 only 99 stays within the
  // calendar.
  struct Case {
    i32 start;
    const char* text;
    i32 year;
  } cases[] = {
      {1930, "1.1.29", 2029}, {1930, "1.1.30", 1930}, {1930, "1.1.00", 2000},
      {1930, "1.1.99", 1999}, {1950, "1.1.49", 2049}, {1950, "1.1.50", 1950},
      {2000, "1.1.00", 2000}, {2000, "1.1.99", 2099}, {0, "1.1.5", 5},
      {9999, "1.1.99", 9999},
  };
  for (const Case& c : cases) {
    DT_SetupDateFormats(DT_CurrentRegional(), '.', "DMY", c.start);
    ErrorCode code;
    DateValue v = EvalDate(c.text, &code);
    ASSERT_EQ(code, 0u) << c.start << " " << c.text;
    i32 y;
    DT_SplitDate(&y, nullptr, nullptr, nullptr, v);
    EXPECT_EQ(y, c.year) << c.start << " " << c.text;
  }
  // A window that starts at 9999 reaches past the calendar for 00..98.
  DT_SetupDateFormats(DT_CurrentRegional(), '.', "DMY", 9999);
  ErrorCode past;
  // 98 would have to mean 10098, so the text is refused as a date.
  EvalDate("1.1.98", &past);
  EXPECT_EQ(past, DT_ERR_EVAL_DATE);
  // Four digits are never windowed.
  DT_SetupDateFormats(DT_CurrentRegional(), '.', "DMY", 1930);
  i32 y;
  DT_SplitDate(&y, nullptr, nullptr, nullptr, EvalDate("1.1.0029"));
  EXPECT_EQ(y, 29);
  // Field 7 prints two digits only inside the window.
  char text[DT_FIELD_TEXT_SIZE];
  // With the start 1930 the window ends at 2029. Years outside it are written in full, since two
  // digits would be read back as another year.
  DT_DateFieldText(text, 7, DT_MakeDate(2029, 1, 1, 0), 1930);
  EXPECT_STREQ(text, "29");
  DT_DateFieldText(text, 7, DT_MakeDate(2030, 1, 1, 0), 1930);
  EXPECT_STREQ(text, "2030");
  DT_DateFieldText(text, 7, DT_MakeDate(1929, 1, 1, 0), 1930);
  EXPECT_STREQ(text, "1929");
  DT_DateFieldText(text, 7, DT_MakeDate(1930, 1, 1, 0), 1930);
  EXPECT_STREQ(text, "30");

  EXPECT_EQ(raisedBy([] { DT_SetupDateFormats(DT_CurrentRegional(), '.', "DMY", 10000); }),
            DT_ERR_CENTURY);
  EXPECT_EQ(raisedBy([] { DT_SetupDateFormats(DT_CurrentRegional(), '.', "DMY", -1); }),
            DT_ERR_CENTURY);
  EXPECT_EQ(DT_CurrentRegional()->centuryStart, 1930);  // unchanged by the refusals
}

TEST_F(DtTest, LocaleDefaultsAndOverrides) {
  // The setting names the last year of the window, so the start is 99 less: 2029 gives 1930.
  // Results outside 0 to 9999 fall back to 1930: 98 would give -1 and 10099 would give 10000.
  EXPECT_EQ(DT_CenturyStartOf(2029), 1930);
  EXPECT_EQ(DT_CenturyStartOf(99), 0);
  EXPECT_EQ(DT_CenturyStartOf(98), 1930);  // unusable: the built-in start
  EXPECT_EQ(DT_CenturyStartOf(10098), 9999);
  EXPECT_EQ(DT_CenturyStartOf(10099), 1930);

  unsetenv("VELDR_SHORT_DATE");
  unsetenv("VELDR_TWO_DIGIT_YEAR_MAX");
  // The environment is read by the reset, so each change of a variable needs another reset to take
  // effect.
  DT_ResetRegional();
  EXPECT_STREQ(DT_CurrentRegional()->order, "MDY");  // from "M/d/yyyy"
  EXPECT_EQ(DT_CurrentRegional()->centuryStart, 1930);
  setenv("VELDR_SHORT_DATE", "yyyy-MM-dd", 1);
  setenv("VELDR_TWO_DIGIT_YEAR_MAX", "2049", 1);
  DT_ResetRegional();
  EXPECT_STREQ(DT_CurrentRegional()->order, "YMD");
  EXPECT_EQ(DT_CurrentRegional()->centuryStart, 1950);
  // A text that is not a plain number gives the built-in start instead of the digits before the
  // bad character.
  setenv("VELDR_TWO_DIGIT_YEAR_MAX", "20x9", 1);
  DT_ResetRegional();
  EXPECT_EQ(DT_CurrentRegional()->centuryStart, 1930);
  // The variables outlive the test in the process, so they are removed before TearDown resets the
  // slot from them.
  unsetenv("VELDR_SHORT_DATE");
  unsetenv("VELDR_TWO_DIGIT_YEAR_MAX");

  char order[4];
  EXPECT_TRUE(DT_OrderOfText(order, "d.M.yy"));
  EXPECT_STREQ(order, "DMY");
  // Without a year the text names no complete order.
  EXPECT_FALSE(DT_OrderOfText(order, "d.M"));
}

// ---- date and time texts -----------------------------------------------------------

TEST_F(DtTest, DateTexts) {
  // What a text leaves out comes from the fixed clock, so "15" is 15 March 2023. Digits without
  // separators are taken in pairs, with a year of two or four digits at the end. A weekday name
  // changes the meaning of the numbers to week and year: "Fri 10" is the Friday of week 10, 10
  // March 2023, and "sa 52 22" is 31 December 2022. A leading C, in either case, makes a closing
  // date.
  struct Case {
    const char* text;
    ErrorCode code;
    i32 y, m, d;
    u32 closing;
  } cases[] = {
      {"15", 0, 2023, 3, 15, 0},
      {"1504", 0, 2023, 4, 15, 0},
      {"150429", 0, 2029, 4, 15, 0},
      {"15.04.30", 0, 1930, 4, 15, 0},
      {"15042031", 0, 2031, 4, 15, 0},
      {"15.04.2031", 0, 2031, 4, 15, 0},
      {"  15/4  ", 0, 2023, 4, 15, 0},
      {"C31.12.22", 0, 2022, 12, 31, 1},
      {"c 31 12 22", 0, 2022, 12, 31, 1},
      {"Monday", DT_ERR_NOT_EVALUABLE, 0, 0, 0, 0},
      {"Fri 10", 0, 2023, 3, 10, 0},
      {"Mon 1", 0, 2023, 1, 2, 0},
      {"sa 52 22", 0, 2022, 12, 31, 0},
      {"31.04.23", DT_ERR_EVAL_DATE, 0, 0, 0, 0},
      {"29.02.23", DT_ERR_EVAL_DATE, 0, 0, 0, 0},
      {"1.13", DT_ERR_EVAL_DATE, 0, 0, 0, 0},
      {"15.04.20.31", DT_ERR_EVAL_DATE, 0, 0, 0, 0},
      {"Xmas", DT_ERR_EVAL_DATE, 0, 0, 0, 0},
      {"15.04.", DT_ERR_NOT_EVALUABLE, 0, 0, 0, 0},
      {"1.2.3.4.5", DT_ERR_NOT_EVALUABLE, 0, 0, 0, 0},
      {"Mon 53 23", DT_ERR_EVAL_DATE, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ErrorCode code;
    DateValue v = EvalDate(c.text, &code);
    EXPECT_EQ(code, c.code) << "\"" << c.text << "\"";
    // Rows that expect an error have no date to compare; those that did fail must have left the
    // output alone.
    if (code != 0 || c.code != 0) {
      if (code != 0) {
        EXPECT_EQ(v, 0xDEADBEEFu) << c.text;  // nothing stored on error
      }
      continue;
    }
    EXPECT_EQ(v, DT_MakeDate(c.y, c.m, c.d, c.closing)) << c.text;
  }
  ErrorCode code;
  // An empty or blank text is no error: it is the undefined date, 0.
  EXPECT_EQ(EvalDate("", &code), 0u);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(EvalDate("   ", &code), 0u);

  // Other orders.
  DT_SetupDateFormats(DT_CurrentRegional(), '/', "MDY", 1930);
  EXPECT_EQ(EvalDate("4/15"), DT_MakeDate(2023, 4, 15, 0));
  // A single number is the day in this order too, although the month comes first.
  EXPECT_EQ(EvalDate("12"), DT_MakeDate(2023, 3, 12, 0));
  DT_SetupDateFormats(DT_CurrentRegional(), '-', "YMD", 1930);
  EXPECT_EQ(EvalDate("2024-02-29"), DT_MakeDate(2024, 2, 29, 0));
  // Two numbers are month and day here, in the slot's order with the year left out.
  EXPECT_EQ(EvalDate("04-15"), DT_MakeDate(2023, 4, 15, 0));
}

TEST_F(DtTest, DateTextErrorsCarryPositionsAndAreRaisedUnlessCaught) {
  ErrorCode code;
  u32 pos;
  // The position is that of the offending number or character, counted from 0, so a caller can
  // point at it in the text.
  EvalDate("31.04.23", &code, &pos);
  EXPECT_EQ(code, DT_ERR_EVAL_DATE);
  EXPECT_EQ(pos, 0u);  // the day
  EvalDate("15.13.23", &code, &pos);
  EXPECT_EQ(pos, 3u);  // the month
  EvalDate("15.04.20 31", &code, &pos);
  EXPECT_EQ(code, DT_ERR_EVAL_DATE);
  EXPECT_EQ(pos, 9u);  // a separator splits the year
  EvalDate("1.2.", &code, &pos);
  EXPECT_EQ(code, DT_ERR_NOT_EVALUABLE);
  EXPECT_EQ(pos, 3u);

  // Not caught: 0x5290070 is raised as the date's own code.
  DateValue v = 0;
  EXPECT_EQ(raisedBy([&] { DT_EvaluateDate(&v, 4, TYP_DATE, "1.2.", 0, nullptr, &ERR_CatchNone); }),
            DT_ERR_BAD_DATE_TEXT);
  EXPECT_EQ(raisedBy([&] { DT_EvaluateDate(&v, 4, TYP_DATE, "31.4", 0, nullptr, &ERR_CatchNone); }),
            DT_ERR_EVAL_DATE);
  // A date needs four bytes; the size is checked even though the text itself is good.
  EXPECT_EQ(raisedBy([&] { DT_EvaluateDate(&v, 3, TYP_DATE, "1", 0, nullptr, &ERR_CatchNone); }),
            DT_ERR_OUT_SMALL);
  // A counted text is read only to its length.
  u32 p = 0;
  // Only "15.04" is read, so the year comes from the clock and not from the "99" behind it.
  EXPECT_EQ(DT_EvaluateDate(&v, 4, TYP_DATE, "15.04.99", 5, &p, &ERR_CatchNone), 0u);
  EXPECT_EQ(v, DT_MakeDate(2023, 4, 15, 0));
  EXPECT_EQ(p, 5u);
}

// The counterpart of EvalDate for times, with all codes caught and the same start value to reveal
// an output that was left alone.
TimeValue EvalTime(const char* text, ErrorCode* code = nullptr) {
  TimeValue v = 0xDEADBEEF;
  CatchList all = ERR_CatchAll;
  ErrorCode c = DT_EvaluateTime(&v, 4, TYP_TIME, text, 0, nullptr, &all);
  if (code) *code = c;
  return v;
}

TEST_F(DtTest, TimeTexts) {
  auto sep = [] { return ','; };
  DT_SetDecimalSeparatorHook(sep);
  // Digits without separators are taken in pairs, and three further digits are milliseconds.
  // Digits after the decimal separator are a fraction of a second: ",5" is 500 ms and ",05" is 50
  // ms. They count as such even when the seconds are left out, so "10:20,125" is 125 ms past
  // 10:20. 12 AM is midnight and 12 PM noon.
  struct Case {
    const char* text;
    ErrorCode code;
    i32 h, m, s, ms;
  } cases[] = {
      {"1230", 0, 12, 30, 0, 0},
      {"9:5", 0, 9, 5, 0, 0},
      {"12 AM", 0, 0, 0, 0, 0},
      {"12 pm", 0, 12, 0, 0, 0},
      {"1:15 p", 0, 13, 15, 0, 0},
      {"13:00 PM", DT_ERR_EVAL_TIME, 0, 0, 0, 0},
      {"10:20:30,5", 0, 10, 20, 30, 500},
      {"10:20:30,05", 0, 10, 20, 30, 50},
      {"10:20,125", 0, 10, 20, 0, 125},
      {"235959999", 0, 23, 59, 59, 999},
      {"10:20:30:1000", DT_ERR_EVAL_TIME, 0, 0, 0, 0},
      {"24", DT_ERR_EVAL_TIME, 0, 0, 0, 0},
      {"12:60", DT_ERR_EVAL_TIME, 0, 0, 0, 0},
      {"x12", DT_ERR_EVAL_TIME, 0, 0, 0, 0},
      {"12:30 xx", DT_ERR_NOT_EVALUABLE, 0, 0, 0, 0},
      {"10:20:30,1234", DT_ERR_NOT_EVALUABLE, 0, 0, 0, 0},
      {"  7  ", 0, 7, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ErrorCode code;
    TimeValue v = EvalTime(c.text, &code);
    EXPECT_EQ(code, c.code) << "\"" << c.text << "\"";
    if (c.code == 0 && code == 0) {
      EXPECT_EQ(v, DT_MakeTime(c.h, c.m, c.s, c.ms)) << c.text;
    }
  }
  ErrorCode code;
  EXPECT_EQ(EvalTime("", &code), 0u);
  EXPECT_EQ(code, 0u);
  TimeValue v;
  // As with dates, an unreadable text has its own code when it is raised, different from the one a
  // catch list receives.
  EXPECT_EQ(
      raisedBy([&] { DT_EvaluateTime(&v, 4, TYP_TIME, "12:30 xx", 0, nullptr, &ERR_CatchNone); }),
      DT_ERR_BAD_TIME_TEXT);
  // With "." as decimal separator a "," is an ordinary separator.
  DT_SetDecimalSeparatorHook([] { return '.'; });
  // The same comma that would have started a fraction under the first hook now separates hours
  // from minutes.
  EXPECT_EQ(EvalTime("10,20"), DT_MakeTime(10, 20, 0, 0));
  EXPECT_EQ(EvalTime("10:20:30.5"), DT_MakeTime(10, 20, 30, 500));
  // Slot AM/PM words replace the built-in ones.
  DT_SetupTimeFormats(DT_CurrentRegional(), ':', 0, "vorm", "nachm");
  EXPECT_EQ(EvalTime("3 nachm"), DT_MakeTime(15, 0, 0, 0));
  // Once the slot has its own words, "PM" is just unreadable text.
  EvalTime("3 PM", &code);
  EXPECT_EQ(code, DT_ERR_NOT_EVALUABLE);
}

// ---- field texts and standard formats ------------------------------------------------

TEST_F(DtTest, DateAndTimeFieldTexts) {
  const DateValue v = DT_MakeDate(2023, 3, 5, 1);  // Sunday, closing
  // Listed by field number, starting with field 3. A Sunday that is also a closing date gives a
  // text for each of the twelve fields, the "C" of field 14 included.
  const char* expected[] = {"5", "3",  "March", "1", "23",     "2023",
                            "9", "23", "2023",  "7", "Sunday", "C"};
  char text[DT_FIELD_TEXT_SIZE];
  for (u32 f = 3; f <= 14; f++) {
    // The function returns the length of the text, or -1 for a field number that dates do not
    // have.
    EXPECT_EQ(DT_DateFieldText(text, f, v, 1930), static_cast<i32>(std::strlen(expected[f - 3])));
    EXPECT_STREQ(text, expected[f - 3]) << "field " << f;
  }
  EXPECT_EQ(DT_DateFieldText(text, 15, v, 1930), -1);
  EXPECT_EQ(DT_DateFieldText(text, 2, v, 1930), -1);
  // Field 8 pads the year to four digits, so it is read back as a full year and not placed in the
  // window.
  DT_DateFieldText(text, 8, DT_MakeDate(5, 1, 1, 0), 1930);
  EXPECT_STREQ(text, "0005");
  DT_DateFieldText(text, 14, DT_MakeDate(5, 1, 1, 0), 1930);
  EXPECT_STREQ(text, "");
  // The week year of 1 January 2000 is 1999.
  DT_DateFieldText(text, 11, DT_MakeDate(2000, 1, 1, 0), 1930);
  EXPECT_STREQ(text, "1999");

  DT_SetDecimalSeparatorHook([] { return ','; });
  const TimeValue t = DT_MakeTime(13, 5, 9, 50);
  // Fields 3 and 4 are the same hour on the 24-hour and the 12-hour clock. Field 9 is the fraction
  // with its separator and without trailing zeros: 50 ms give ",05", 500 ms ",5" and a full second
  // nothing.
  const char* times[] = {"13", "1", "5", "9", "50", "PM", ",05"};
  for (u32 f = 3; f <= 9; f++) {
    DT_TimeFieldText(text, f, t);
    EXPECT_STREQ(text, times[f - 3]) << "field " << f;
  }
  DT_TimeFieldText(text, 9, DT_MakeTime(1, 2, 3, 500));
  EXPECT_STREQ(text, ",5");
  DT_TimeFieldText(text, 9, DT_MakeTime(1, 2, 3, 0));
  EXPECT_STREQ(text, "");
  DT_TimeFieldText(text, 4, DT_MakeTime(0, 0, 0, 0));
  EXPECT_STREQ(text, "12");
  DT_TimeFieldText(text, 8, DT_MakeTime(11, 59, 0, 0));
  EXPECT_STREQ(text, "AM");
  EXPECT_EQ(DT_TimeFieldText(text, 10, t), -1);
  EXPECT_EQ(DT_DateFieldDefaults(5)->align, 2);
  EXPECT_EQ(DT_TimeFieldDefaults(3)->fill, 5);
}

// Stops at the first zero byte, so it suits only formats in which every field has a width; a width
// of 0 would cut the result short.
std::string Bytes(const u8* f) {
  std::string s;
  for (; *f; f++) s += static_cast<char>(*f);
  return s;
}

TEST_F(DtTest, StandardDateFormats) {
  // Works on a copy of the slot, so the formats in use stay as the fixture set them.
  DtRegional slot = *DT_CurrentRegional();
  DT_SetupDateFormats(&slot, '.', "DMY", 1930);
  // A format is a row of literal characters and field codes, each code followed by its width,
  // where 0 means as wide as needed. Because those zeros lie inside the format, each string is
  // built with an explicit length. Code 0E is field 14, the closing letter, which stands before
  // the day in most formats.
  const std::string expected[8] = {
      std::string("\x0E\0\x03\x02.\x04\x02.\x07\0", 11),
      std::string("\x0E\0\x03\x02.\x04\x02.\x07\0\x02\0", 13),
      std::string("\x03\x02\x04\x02\x07\0\x0E\0D", 9),
      std::string("\x0E\0\x07\0.\x04\x02.\x03\x02", 10),
      std::string("\x0E\0\x03\0. \x05\0 \x08\0", 11),
      std::string("\x0E\0\x03\x02\x04\x02\x07\0", 8),
      std::string("\x0E\0\x07\0\x04\x02\x03\x02", 8),
      std::string("\x03\x02\x1D\x20. \x05\x03 \x08\0", 11),
  };
  for (u32 i = 0; i < 8; i++) {
    // Compare the bytes up to the end byte (0 after a field code is its width).
    const u8* f = slot.dateFormats[i];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f), expected[i].size()), expected[i]) << i;
    EXPECT_EQ(f[expected[i].size()], 0) << i;
  }
  EXPECT_STREQ(slot.order, "DMY");

  // The order may be given as a date picture as well as by its three letters.
  DT_SetupDateFormats(&slot, '/', "M/d/yyyy", 1950);
  EXPECT_STREQ(slot.order, "MDY");
  EXPECT_EQ(slot.centuryStart, 1950);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot.dateFormats[0]), 11),
            std::string("\x0E\0\x04\x02/\x03\x02/\x07\0", 11));
  // With the month first the long form becomes month name, day, comma and year, and the closing
  // letter moves along with the day.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot.dateFormats[4]), 12),
            std::string("\x05\0 \x0E\0\x03\0, \x08\0", 11) + '\0');
  DT_SetupDateFormats(&slot, 0, "YMD", 1930);  // no separator: a blank
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot.dateFormats[0]), 11),
            std::string("\x0E\0\x07\0 \x04\x02 \x03\x02", 11));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot.dateFormats[4]), 14),
            std::string("\x0E\0\x08\0 \x05\0 \x03\0 d.", 14));
  // An order text that names no order keeps the slot's.
  DT_SetupDateFormats(&slot, '-', "ddd", 1930);
  EXPECT_STREQ(slot.order, "YMD");

  // The third argument selects the clock: 1 for 24 hours, 0 for 12 hours with the AM and PM words,
  // -1 to leave the slot alone.
  DT_SetupTimeFormats(&slot, ':', 1, nullptr, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot.timeFormats[0]), 9),
            std::string("\x03\x02:\x05\x02:\x06\x02", 8) + '\0');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot.timeFormats[1]), 11),
            std::string("\x03\0:\x05\x02:\x06\x02\x09\0", 10) + '\0');
  DT_SetupTimeFormats(&slot, '.', 0, "am", "pm");
  // The 12-hour clock uses hour field 4 instead of 3 and adds field 8, the AM or PM word, at the
  // end.
  EXPECT_EQ(Bytes(slot.timeFormats[0]), "\x04\x02.\x05\x02.\x06\x02 \x08");
  EXPECT_STREQ(slot.amPm[1], "pm");
  u8 before[DT_FORMAT_SIZE];
  std::memcpy(before, slot.timeFormats[0], sizeof before);
  // The separator and the words passed here must have no effect either, which the comparison of
  // the format and the word below shows.
  DT_SetupTimeFormats(&slot, ':', -1, "x", "y");  // -1: nothing at all
  EXPECT_EQ(std::memcmp(before, slot.timeFormats[0], sizeof before), 0);
  EXPECT_STREQ(slot.amPm[0], "am");
}

// ---- the type class ----------------------------------------------------------------------

TEST_F(DtTest, TypeClassMethods) {
  TYP_RegisterClass(&DT_TypeDispatcher, DT_CLASS);
  EXPECT_EQ(TYP_ValueSize(TYP_DATE, nullptr), 4);
  EXPECT_EQ(TYP_ValueSize(TYP_TIME, nullptr), 4);
  EXPECT_EQ(TYP_ValueSize(TYP_DATE_FORMULA, nullptr), 32);
  // A names record has no fixed size, so without a value the answer is -1; a subtype the class
  // does not know gives a different mark.
  EXPECT_EQ(TYP_ValueSize(TYP_DATE_FORMULA_NAMES, nullptr), -1);
  EXPECT_EQ(TYP_ValueSize(0x2E05, nullptr), static_cast<i32>(0x80000000u));
  // A normal date and the closing date of the same day: the closing date sorts directly after it.
  const DateValue a = 1477909, b = 1477910;
  EXPECT_EQ(TYP_Compare(TYP_DATE, &a, &b), -1);
  EXPECT_EQ(TYP_Compare(TYP_TIME, &b, &a), 1);
  char name[32];
  TYP_TypeName(name, sizeof name, TYP_TIME);
  EXPECT_STREQ(name, "Time");
  EXPECT_EQ(raisedBy([] { TYP_Compare(0x2E05, "", ""); }), TYP_ERR_BAD_SUBTYPE);

  // Fetches the method the class has registered and calls it as the engine would, to show that it
  // leads to the same evaluation as the direct calls.
  TypEvaluateFn eval = TYP_EvaluateMethod(TYP_DATE);
  DateValue v = 0;
  u32 pos = 0;
  EXPECT_EQ(eval(&v, 4, TYP_DATE, TYP_DATE, "15.04.30", 0, &pos, &ERR_CatchNone, nullptr), 0u);
  EXPECT_EQ(v, DT_MakeDate(1930, 4, 15, 0));
  EXPECT_EQ(pos, 8u);
  TimeValue t = 0;
  EXPECT_EQ(eval(&t, 4, TYP_TIME, TYP_TIME, "12:30", 0, nullptr, &ERR_CatchNone, nullptr), 0u);
  EXPECT_EQ(t, 45000001u);
}

// ---- formatting through the engine ------------------------------------------------

class DtFormatTest : public DtTest {
 protected:
  // Registers the class so that the engine finds its methods, and sets a comma as decimal
  // separator. The engine's table is global, so its bytes are saved here and put back in TearDown.
  void SetUp() override {
    DtTest::SetUp();
    TYP_RegisterClass(&DT_TypeDispatcher, DT_CLASS);
    std::memcpy(savedSeparators_, TYP_Separators, sizeof savedSeparators_);
    TYP_Separators[0] = ',';
  }
  void TearDown() override {
    std::memcpy(TYP_Separators, savedSeparators_, sizeof savedSeparators_);
    DtTest::TearDown();
  }
  // Its size also decides how many bytes of the engine's table are saved and restored.
  char savedSeparators_[5];
};

// Formats a value through the engine and checks that the low 16 bits of the result are the text's
// length. The smaller outSize values let tests reach the limit while the real buffer has room to
// spare.
std::string Fmt(TypeCode type, u32 value, const u8* format, u32 outSize = 64) {
  char out[128];
  u32 r = TYP_Format(out, outSize, &value, type, format, nullptr);
  EXPECT_EQ(std::strlen(out), r & 0xFFFF);
  return out;
}

// Formats with a single call of standard format k, the way a stored format would refer to it.
std::string Standard(TypeCode type, u32 value, u8 k) {
  const u8 f[] = {TYP_FC_STANDARD, k, 0};
  return Fmt(type, value, f);
}

// Reads a text back through the engine and expects success; the start value makes an output that
// was not written stand out.
u32 Eval(TypeCode type, const std::string& text) {
  u32 v = 0xDEADBEEF;
  EXPECT_EQ(
      TYP_Evaluate(&v, 4, type, text.c_str(), static_cast<u32>(text.size()), nullptr, nullptr), 0u)
      << text;
  return v;
}

TEST_F(DtFormatTest, StandardDateFormatsAndTheirTexts) {
  // Only texts in the slot's order can be read back. Format 3 puts the year first, so "23.03.15"
  // would be read as 23 March 2015, and the closing D of format 2 is no part of a date text. Years
  // outside the window are written with four digits, which is what lets 1929 come back correctly.
  struct Case {
    DateValue date;
    u8 k;
    const char* text;
    bool roundTrips;  // the text evaluates to the date again
  } cases[] = {
      {DT_MakeDate(2023, 3, 15, 0), 0, "15.03.23", true},
      {DT_MakeDate(2023, 3, 15, 0), 1, "15.03.23", true},
      {DT_MakeDate(2023, 3, 15, 0), 2, "150323D", false},
      {DT_MakeDate(2023, 3, 15, 0), 3, "23.03.15", false},
      {DT_MakeDate(2023, 3, 15, 0), 4, "15. March 2023", false},
      {DT_MakeDate(2023, 3, 15, 0), 5, "150323", true},
      {DT_MakeDate(2023, 3, 15, 0), 6, "230315", false},
      {DT_MakeDate(2023, 3, 5, 0), 7, " 5. Mar 2023", false},
      {DT_MakeDate(2023, 3, 31, 1), 0, "C31.03.23", true},
      {DT_MakeDate(2023, 3, 31, 1), 2, "310323CD", false},
      {DT_MakeDate(2023, 3, 31, 1), 4, "C31. March 2023", false},
      {DT_MakeDate(1929, 12, 31, 0), 0, "31.12.1929", true},  // before the window: 4 digits
      {DT_MakeDate(2029, 12, 31, 0), 0, "31.12.29", true},
      {DT_MakeDate(5, 1, 2, 0), 3, "0005.01.02", false},
      {DT_MakeDate(9999, 12, 31, 1), 4, "C31. December 9999", false},
      {DT_MakeDate(0, 1, 1, 0), 0, "01.01.0000", true},
  };
  for (const Case& c : cases) {
    // The number is a byte and would be printed as a character without the cast.
    EXPECT_EQ(Standard(TYP_DATE, c.date, c.k), c.text) << int(c.k);
    if (c.roundTrips) {
      EXPECT_EQ(Eval(TYP_DATE, c.text), c.date) << c.text;
    }
  }
  // The null format is standard format 0.
  EXPECT_EQ(Fmt(TYP_DATE, DT_MakeDate(2023, 3, 15, 0), nullptr), "15.03.23");
  // Month first: the formats follow the slot's order.
  DT_SetupDateFormats(DT_CurrentRegional(), '/', "MDY", 1930);
  EXPECT_EQ(Standard(TYP_DATE, DT_MakeDate(2023, 3, 15, 0), 0), "03/15/23");
  EXPECT_EQ(Standard(TYP_DATE, DT_MakeDate(2023, 3, 15, 0), 4), "March 15, 2023");
  // The text is read in the changed order as well; day first, 15 would have been an invalid month.
  EXPECT_EQ(Eval(TYP_DATE, "03/15/23"), DT_MakeDate(2023, 3, 15, 0));
}

TEST_F(DtFormatTest, DateFormatTexts) {
  const DateValue wed = DT_MakeDate(2023, 3, 15, 0);
  const u8 weekdayAndFull[] = {13, 0, ' ', 3, 0, '.', 4, 0, '.', 8, 0, 0};
  EXPECT_EQ(Fmt(TYP_DATE, wed, weekdayAndFull), "Wednesday 15.3.2023");
  // 1 January 2000 lies in week 52 of 1999, so the week's year, in full and with two digits,
  // differs from the calendar year, while the quarter still belongs to January.
  const u8 week[] = {9, 2, '/', 11, 0, ' ', 10, 0, ' ', 12, 0, ' ', 'Q', 6, 0, 0};
  EXPECT_EQ(Fmt(TYP_DATE, DT_MakeDate(2000, 1, 1, 0), week), "52/1999 99 6 Q1");
  // A name wider than its field: cut, or the overflow fill given by a modifier.
  const u8 cut[] = {5, 3, 0};
  const u8 starred[] = {5, 3, TYP_FC_OVERFLOW_FILL, TYP_CH_STAR, 0};
  EXPECT_EQ(Fmt(TYP_DATE, wed, cut), "Mar");
  EXPECT_EQ(Fmt(TYP_DATE, wed, starred), "***");
  // A year that needs more digits than its width: the default overflow fill.
  const u8 narrowYear[] = {8, 2, 0};
  EXPECT_EQ(Fmt(TYP_DATE, wed, narrowYear), "**");
  // Literals around a standard format call.
  const u8 around[] = {'[', TYP_FC_STANDARD, 5, ']', 0};
  EXPECT_EQ(Fmt(TYP_DATE, wed, around), "[150323]");
}

TEST_F(DtFormatTest, TimesWithMillisecondsAndTheDecimalSeparator) {
  // Format 0 gives the hour two places with a blank in front and drops the milliseconds. Formats 1
  // and 2 add the fraction only when there is one.
  struct Case {
    TimeValue time;
    u8 k;
    const char* text;
  } cases[] = {
      {DT_MakeTime(9, 5, 7, 0), 0, " 9:05:07"},
      {DT_MakeTime(9, 5, 7, 0), 1, "9:05:07"},
      {DT_MakeTime(9, 5, 7, 0), 2, "090507"},
      {DT_MakeTime(9, 5, 7, 500), 0, " 9:05:07"},  // no fraction in format 0
      {DT_MakeTime(9, 5, 7, 500), 1, "9:05:07,5"},
      {DT_MakeTime(9, 5, 7, 50), 1, "9:05:07,05"},
      {DT_MakeTime(23, 59, 59, 999), 2, "235959,999"},
      {DT_MakeTime(0, 0, 0, 0), 1, "0:00:00"},  // midnight is defined: value 1
      {DT_MakeTime(0, 0, 0, 1), 2, "000000,001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Standard(TYP_TIME, c.time, c.k), c.text) << int(c.k);
    // Format 0 loses the milliseconds, so the expected value is cut to the full second. The value
    // less one is the milliseconds since midnight: 32707501 becomes 32707501 - 500 = 32707001.
    EXPECT_EQ(Eval(TYP_TIME, c.text), c.k == 0 ? c.time - (c.time - 1) % 1000 : c.time) << c.text;
  }
  // With a width of 4 the fraction is written as the separator and three digits, even for a full
  // second, where a width of 0 would print nothing.
  const u8 msFields[] = {7, 3, TYP_FC_FILL, TYP_CH_ZERO, ' ', 9, 4, 0};
  EXPECT_EQ(Fmt(TYP_TIME, DT_MakeTime(1, 2, 3, 50), msFields), "050 ,050");
  EXPECT_EQ(Fmt(TYP_TIME, DT_MakeTime(1, 2, 3, 0), msFields), "000 ,000");

  // The separator comes from the engine's table unless a hook is set.
  TYP_Separators[0] = '.';
  EXPECT_EQ(Standard(TYP_TIME, DT_MakeTime(10, 20, 30, 500), 1), "10:20:30.5");
  EXPECT_EQ(Eval(TYP_TIME, "10:20:30.5"), DT_MakeTime(10, 20, 30, 500));
  // A hook takes precedence over the engine's table, which still holds the "." here.
  DT_SetDecimalSeparatorHook([] { return ';'; });
  EXPECT_EQ(Standard(TYP_TIME, DT_MakeTime(10, 20, 30, 500), 1), "10:20:30;5");
  DT_SetDecimalSeparatorHook(nullptr);

  // The 12-hour clock with its words.
  DT_SetupTimeFormats(DT_CurrentRegional(), ':', 0, nullptr, nullptr);
  EXPECT_EQ(Standard(TYP_TIME, DT_MakeTime(13, 5, 9, 0), 0), " 1:05:09 PM");
  // The first hour of the day is written as 12 AM, and the reading below has to bring it back to
  // hour 0.
  EXPECT_EQ(Standard(TYP_TIME, DT_MakeTime(0, 30, 0, 0), 0), "12:30:00 AM");
  EXPECT_EQ(Eval(TYP_TIME, " 1:05:09 PM"), DT_MakeTime(13, 5, 9, 0));
  EXPECT_EQ(Eval(TYP_TIME, "12:30:00 AM"), DT_MakeTime(0, 30, 0, 0));
}

TEST_F(DtFormatTest, UndefinedValuesFieldsOutOfTheTypeAndErrors) {
  // The undefined date and time print nothing, and the empty text is them again.
  EXPECT_EQ(Standard(TYP_DATE, 0, 4), "");
  EXPECT_EQ(Standard(TYP_TIME, 0, 1), "");
  EXPECT_EQ(Eval(TYP_DATE, ""), 0u);
  EXPECT_EQ(Eval(TYP_TIME, ""), 0u);
  // A field the time type lacks empties the whole result.
  const u8 noSuchField[] = {'x', 3, 0, 10, 0, 0};
  EXPECT_EQ(Fmt(TYP_TIME, DT_MakeTime(1, 0, 0, 0), noSuchField), "");
  // Standard formats that do not exist: 8 for dates, 3 for times.
  const u8 date8[] = {TYP_FC_STANDARD, 8, 0};
  const u8 time3[] = {TYP_FC_STANDARD, 3, 0};
  const u8 time2[] = {TYP_FC_STANDARD, 2, 0};
  EXPECT_EQ(raisedBy([&] { Fmt(TYP_DATE, 1, date8); }), TYP_ERR_FMT_NO_STANDARD);
  EXPECT_EQ(raisedBy([&] { Fmt(TYP_TIME, 1, time3); }), TYP_ERR_FMT_NO_STANDARD);
  // Format 2 is the last one for times, which places the limit exactly between 2 and 3.
  EXPECT_EQ(raisedBy([&] { Fmt(TYP_TIME, 1, time2); }), 0u);
  // Values outside the range are refused, not printed.
  EXPECT_EQ(raisedBy([] { Fmt(TYP_DATE, DT_MAX_DATE + 1, nullptr); }), DT_ERR_DATE_RANGE);
  EXPECT_EQ(raisedBy([] { Fmt(TYP_TIME, DT_MAX_TIME + 1, nullptr); }), DT_ERR_TIME_RANGE);
  // Names have no format method; other subtypes of the class neither.
  char out[16];
  // The call stands inside the lambda together with the lookup, so the error is seen whichever of
  // the two raises it.
  EXPECT_EQ(raisedBy([&] {
              TYP_FormatMethod(TYP_DATE_FORMULA_NAMES)(out, sizeof out, DT_BuiltinFormulaNames(),
                                                       TYP_DATE_FORMULA_NAMES,
                                                       TYP_DATE_FORMULA_NAMES, nullptr, nullptr);
            }),
            TYP_ERR_BAD_SUBTYPE);
}

TEST_F(DtFormatTest, OutputThatDoesNotFitIsRefused) {
  const DateValue d = DT_MakeDate(2023, 3, 15, 0);  // "15.03.23": 8 characters
  // Eight bytes hold the characters but not the terminator; nine are the least that will do.
  EXPECT_EQ(raisedBy([&] { Fmt(TYP_DATE, d, nullptr, 8); }), TYP_ERR_FMT_OVERFLOW);
  EXPECT_EQ(raisedBy([&] { EXPECT_EQ(Fmt(TYP_DATE, d, nullptr, 9), "15.03.23"); }), 0u);
  const TimeValue t = DT_MakeTime(9, 5, 7, 500);  // "9:05:07,5"
  const u8 f1[] = {TYP_FC_STANDARD, 1, 0};
  EXPECT_EQ(raisedBy([&] { Fmt(TYP_TIME, t, f1, 9); }), TYP_ERR_FMT_OVERFLOW);
  EXPECT_EQ(raisedBy([&] { Fmt(TYP_TIME, t, f1, 10); }), 0u);
  // Even the empty text of the undefined date needs its terminator.
  EXPECT_EQ(raisedBy([] { Fmt(TYP_DATE, 0, nullptr, 0); }), TYP_ERR_FMT_OVERFLOW);
  EXPECT_EQ(raisedBy([] { EXPECT_EQ(Fmt(TYP_DATE, 0, nullptr, 1), ""); }), 0u);
}

TEST_F(DtFormatTest, DateFormulas) {
  DateFormula f{};
  const char* text = "<1M>";
  // The length 4 covers the text with both brackets.
  ASSERT_EQ(TYP_Evaluate(&f, sizeof f, TYP_DATE_FORMULA, text, 4, nullptr, nullptr), 0u);
  char out[64];
  TYP_Format(out, sizeof out, &f, TYP_DATE_FORMULA, nullptr, nullptr);
  EXPECT_STREQ(out, "1M");  // field 4: the language's names
  // Standard format 2 writes the built-in names in brackets, a form that reads the same whatever
  // names the slot has; this makes it the one to use for reading back.
  const u8 builtin[] = {TYP_FC_STANDARD, 2, 0};
  TYP_Format(out, sizeof out, &f, TYP_DATE_FORMULA, builtin, nullptr);
  EXPECT_STREQ(out, "<1M>");
  DateFormula back{};
  ASSERT_EQ(TYP_Evaluate(&back, sizeof back, TYP_DATE_FORMULA, out, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(std::memcmp(&back, &f, sizeof f), 0);
  // A literal, then field 4 with a width of 5: "1M" is set to the left and filled with three
  // blanks.
  const u8 padded[] = {'>', 4, 5, 0};
  TYP_Format(out, sizeof out, &f, TYP_DATE_FORMULA, padded, nullptr);
  EXPECT_STREQ(out, ">1M   ");
  // A formula of zero bytes prints nothing; a field formulas lack empties all.
  const DateFormula none{};
  TYP_Format(out, sizeof out, &none, TYP_DATE_FORMULA, builtin, nullptr);
  EXPECT_STREQ(out, "");
  // As with times, the literal written before the unknown field is dropped too.
  const u8 field5[] = {'x', 5, 0, 0};
  TYP_Format(out, sizeof out, &f, TYP_DATE_FORMULA, field5, nullptr);
  EXPECT_STREQ(out, "");
}

}  // namespace
