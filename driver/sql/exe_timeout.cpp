// exe_timeout.cpp: the query clock and the time-out question.
#include "sql/exe_timeout.h"

#include <chrono>
#include <string>

#include "platform/ui.h"
#include "sql/isam.h"

namespace sql {

namespace {

// Measures how long a statement has run and, past its limit, lets a message box decide whether it
// goes on. Starting arms a clock only for a non-zero limit, and a check compares a fresh reading
// with the stored start. All clocks share one replaceable source, so swapping it while a clock
// runs mixes unrelated readings.
constexpr std::uint32_t kQuestionId = 600;    // "Query time has elapsed, Abort ?"
constexpr std::uint32_t kCaptionId = 601;     // "Dravix"
constexpr std::size_t kMaxQuestionText = 78;  // a 79-byte buffer with its NUL

std::uint64_t SteadyMilliseconds() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

QueryClockSource g_source = SteadyMilliseconds;

// A string of the driver's table, or `fallback` when it has none.
std::string QuestionText(std::uint32_t id, const char* fallback) {
  std::string text = ISAM_MessageText(id);
  if (text.empty()) return fallback;
  if (text.size() > kMaxQuestionText) text.resize(kMaxQuestionText);
  return text;
}

}  // namespace

QueryClockSource EXE_SetQueryClockSource(QueryClockSource source) {
  QueryClockSource previous = g_source;
  g_source = source != nullptr ? source : SteadyMilliseconds;
  return previous;
}

void EXE_StartQueryClock(QueryClock& clock) {
  clock.running = clock.timeout != 0;
  clock.start = clock.running ? g_source() : 0;
}

void EXE_StopQueryClock(QueryClock& clock) {
  clock.running = false;
  clock.start = 0;
}

MsgNumber EXE_CheckQueryTimeout(QueryClock& clock) {
  if (!clock.running || clock.timeout == 0) return SQL_MSG_OK;
  const std::uint64_t now = g_source();
  // A reading below the start would wrap in the unsigned subtraction and look expired, so it
  // counts as not elapsed. Widening before the multiplication keeps large limits from overflowing
  // 32 bits. With timeout 30 and start 1000, the question first comes at 31000.
  if (now < clock.start || now - clock.start < std::uint64_t{clock.timeout} * 1000)
    return SQL_MSG_OK;
  const std::string question = QuestionText(kQuestionId, "Time-Out, abort ?");
  const std::string caption = QuestionText(kCaptionId, "ODBC");
  const plt::u32 answer = plt::PLT_MessageBox(question.c_str(), caption.c_str(),
                                              plt::PLT_MB_YESNO | plt::PLT_MB_ICONQUESTION);
  if (answer == plt::PLT_ID_YES) return SQL_MSG_TIMEOUT;
  // Read again rather than reusing now, so the time spent waiting for the answer is not charged to
  // the query.
  clock.start = g_source();
  return SQL_MSG_OK;
}

}  // namespace sql
