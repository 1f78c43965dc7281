// msg_out_test.cpp: messages through the UI seam (styles, answers, the
// default-button rule, the headless form), the output buffer and the text
// conversion for window controls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rt/msg_out.h"
#include "rt_fixture.h"
#include "platform/ui.h"

namespace {

using rt::u32;

class MsgOut : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    rt::MSG_Discard();
    rt::MSG_SetQueryFlush(1);
  }
  void TearDown() override {
    rt::MSG_Discard();
    RuntimeTest::TearDown();
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> v;
    for (const auto& s : ui.shown) v.push_back(s.text);
    return v;
  }
  plt::PltScriptedUi ui;
};

// ---- ERR_MessageBox --------------------------------------------------------

TEST_F(MsgOut, StyleTableAndDefaultAnswers) {
  constexpr u32 BIT = rt::ERR_STYLE_DEFAULT_BUTTON;
  struct Case {
    u32 style, defaultAnswer;
    u32 boxStyle;  // what the UI is shown
    u32 answer;    // what the default button answers
  };
  const Case cases[] = {
      {0x2024 | BIT, 2, 0x2223, 2},  // Yes/No/Cancel, Cancel default
      {0x2024 | BIT, 7, 0x2123, 7},  // Yes/No/Cancel, No default
      {0x2024 | BIT, 6, 0x2023, 6},  // Yes/No/Cancel
      {0x2030 | BIT, 2, 0x2131, 2},  // OK/Cancel, Cancel default
      {0x2030 | BIT, 0, 0x2031, 0},  // OK/Cancel: OK answers 0
      {0x2010 | BIT, 2, 0x2010, 0},  // any other style: the bit is dropped
      {0x2024, 7, 0x2124, 7},        // Yes/No, No default
      {0x2024, 2, 0x2024, 6},        // Yes/No: no Cancel to default to
      {0x2030, 0, 0x2030, 0},        // OK
  };
  for (const Case& c : cases) {
    char text[] = "question";
    ui.shown.clear();
    EXPECT_EQ(rt::ERR_MessageBox(text, c.style, c.defaultAnswer, 0), c.answer)
        << std::hex << c.style << " " << c.defaultAnswer;
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].style, c.boxStyle) << std::hex << c.style << " " << c.defaultAnswer;
    EXPECT_EQ(ui.shown[0].title, "");
  }
}

TEST_F(MsgOut, AnswersOfTheUser) {
  struct Case {
    u32 pressed, answer;
  };
  const Case cases[] = {{plt::PLT_ID_CANCEL, 2},
                        {plt::PLT_ID_YES, 6},
                        {plt::PLT_ID_NO, 7},
                        {plt::PLT_ID_OK, 0},
                        {plt::PLT_ID_RETRY, 0}};
  for (const Case& c : cases) {
    ui.QueueAnswer(c.pressed);
    char text[] = "sure?";
    EXPECT_EQ(rt::ERR_MessageBox(text, 0x2024 | rt::ERR_STYLE_DEFAULT_BUTTON, 2, 0), c.answer)
        << c.pressed;
  }
}

TEST_F(MsgOut, TextIsConvertedToAnsiInPlaceAndShownAsUtf8) {
  char text[] =
      "Gr\x81\xE1"
      "e";  // OEM
  rt::ERR_MessageBox(text, 0x2030, 0, 0);
  EXPECT_EQ(std::string(text),
            "Gr\xFC\xDF"
            "e");  // ANSI now
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].text,
            "Gr\u00FC\u00DF"
            "e");
}

TEST_F(MsgOut, RaisedErrorReachesTheUi) {
  rt::ERR_ShowMessageHook = rt::ERR_MessageBox;
  EXPECT_EQ(rttest::region(rt::EXC_REPORT_SHOW, [] { rt::ERR_RaiseText("disk \x81", 0x1130099); }),
            1);
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].text, "disk \u00FC");
  EXPECT_EQ(ui.shown[0].style, rt::ERR_STYLE_ERROR);
}

TEST_F(MsgOut, FailingUiFallsBackToTheHeadlessAnswer) {
  ui.QueueAnswer(0);  // this message cannot be shown
  char text[] = "no display";
  u32 answer = 99;
  EXPECT_EQ(
      rttest::region(
          rt::EXC_REPORT_KEEP,
          [&] { answer = rt::ERR_MessageBox(text, 0x2024 | rt::ERR_STYLE_DEFAULT_BUTTON, 7, 0); }),
      0);
  EXPECT_EQ(answer, 7u);  // the default, no error raised
  EXPECT_EQ(ui.shown.size(), 1u);
}

// ---- the seam ---------------------------------------------------------------

TEST(UiSeam, DefaultButtonRule) {
  struct Case {
    u32 style, button;
  };
  const Case cases[] = {
      {0x0000, plt::PLT_ID_OK},     {0x0001, plt::PLT_ID_OK},     {0x0101, plt::PLT_ID_CANCEL},
      {0x0003, plt::PLT_ID_YES},    {0x0103, plt::PLT_ID_NO},     {0x0203, plt::PLT_ID_CANCEL},
      {0x0004, plt::PLT_ID_YES},    {0x0104, plt::PLT_ID_NO},     {0x0204, plt::PLT_ID_YES},
      {0x0002, plt::PLT_ID_ABORT},  {0x0202, plt::PLT_ID_IGNORE}, {0x0005, plt::PLT_ID_RETRY},
      {0x0006, plt::PLT_ID_CANCEL}, {0x0306, plt::PLT_ID_CANCEL}, {0x000F, plt::PLT_ID_OK},
      {0x2123, plt::PLT_ID_NO},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plt::PLT_DefaultButton(c.style), c.button) << std::hex << c.style;
}

std::vector<std::string>& logged() {
  static std::vector<std::string> v;
  return v;
}
void captureSink(const char* entry) { logged().push_back(entry); }

TEST(UiSeam, HeadlessLogsAndAnswersTheDefault) {
  ASSERT_EQ(plt::PLT_CurrentUi(), plt::PLT_HeadlessUi());
  logged().clear();
  plt::PltLogSink previous = plt::PLT_SetUiLogSink(captureSink);
  EXPECT_EQ(plt::PLT_MessageBox("first\r\nsecond\rthird", "", 0x2123), plt::PLT_ID_NO);
  EXPECT_EQ(plt::PLT_MessageBox(nullptr, nullptr, 0x2030), plt::PLT_ID_OK);
  plt::PLT_SetUiLogSink(previous);
  ASSERT_EQ(logged().size(), 2u);
  EXPECT_NE(logged()[0].find("0x2123"), std::string::npos);
  EXPECT_NE(logged()[0].find("first\nsecond\nthird"), std::string::npos);

  // Through the runtime's side too: the question answers itself.
  char text[] = "continue?";
  EXPECT_EQ(rt::ERR_MessageBox(text, 0x2024 | rt::ERR_STYLE_DEFAULT_BUTTON, 7, 0), 7u);
  EXPECT_EQ(rt::ERR_MessageBox(text, 0x2024 | rt::ERR_STYLE_DEFAULT_BUTTON, 2, 0), 2u);
}

TEST(UiSeam, SwapAtRunTime) {
  const plt::PltUi* before = plt::PLT_CurrentUi();
  {
    plt::PltScriptedUi outer;
    {
      plt::PltScriptedUi inner;
      plt::PLT_MessageBox("to inner", "", 0);
      EXPECT_EQ(inner.shown.size(), 1u);
    }
    plt::PLT_MessageBox("to outer", "", 0);
    EXPECT_EQ(outer.shown.size(), 1u);
  }
  EXPECT_EQ(plt::PLT_CurrentUi(), before);
  EXPECT_EQ(plt::PLT_SetUi(nullptr), before);  // null installs the headless one
  EXPECT_EQ(plt::PLT_CurrentUi(), plt::PLT_HeadlessUi());
}

// ---- the output buffer ------------------------------------------------------

TEST_F(MsgOut, BufferShowsWhenTheNextPieceWouldNotFit) {
  const std::string a(1500, 'a'), b(1500, 'b');
  rt::MSG_Print("%s", a.c_str());
  rt::MSG_Print("%s", b.c_str());
  EXPECT_EQ(texts(), std::vector<std::string>{a});  // the first, in one box
  EXPECT_EQ(ui.shown[0].style, rt::MSG_FLUSH_STYLE);
  EXPECT_EQ(rt::MSG_Flush(), 1u);
  EXPECT_EQ(texts(), (std::vector<std::string>{a, b}));
  rt::MSG_Flush();  // empty: nothing
  EXPECT_EQ(ui.shown.size(), 2u);
}

TEST_F(MsgOut, PieceLongerThanTheBufferIsSplit) {
  std::string big;
  for (int i = 0; i < 5000; i++) big += char('A' + i % 26);
  rt::MSG_Write("x", 1);
  rt::MSG_Write(big.data(), u32(big.size()));
  rt::MSG_Flush();
  auto shown = texts();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0], "x");
  EXPECT_EQ(shown[1].size(), rt::MSG_BUFFER_SIZE);
  EXPECT_EQ(shown[2].size(), rt::MSG_BUFFER_SIZE);
  EXPECT_EQ(shown[1] + shown[2] + shown[3], big);  // nothing lost

  // The same through a format's own text.
  ui.shown.clear();
  rt::MSG_Print(big.c_str());
  rt::MSG_Flush();
  EXPECT_EQ(ui.shown.size(), 3u);
}

TEST_F(MsgOut, FormatDirectives) {
  struct Case {
    const char* format;
    std::vector<rt::MsgArg> args;
    std::string shown;
  };
  const Case cases[] = {
      {"a\nb", {}, "a\rb"},  // LF written as CR
      {"n=%d s=%s", {42, "zz"}, "n=42 s=zz"},
      {"%d", {-1}, "4294967295"},       // unsigned decimal
      {"[%x%%]", {}, "[]"},             // other letters append nothing
      {"[%d|%s]", {}, "[|]"},           // missing arguments: empty
      {"[%d|%s]", {"text", 5}, "[|]"},  // wrong kinds: empty
      {"[%s]", {static_cast<const char*>(nullptr)}, "[]"},
      {"end%", {}, "end"},     // a lone % at the end
      {"line\n", {}, "line"},  // one trailing CR dropped
      {"\x81", {}, "\u00FC"},  // shown in ANSI
  };
  for (const Case& c : cases) {
    ui.shown.clear();
    rt::MSG_PrintV(c.format, c.args);
    rt::MSG_Flush();
    ASSERT_EQ(ui.shown.size(), 1u) << c.format;
    EXPECT_EQ(ui.shown[0].text, c.shown) << c.format;
  }
}

TEST_F(MsgOut, FieldDirectives) {
  struct Case {
    const char* format;
    std::vector<rt::MsgArg> args;
    std::string shown;
  };
  const Case cases[] = {
      {"#d###|", {42}, "   42|"},      // width 5, right-aligned
      {"#d|", {7}, " 7|"},             // width 2
      {"#s##|", {"ab"}, "ab  |"},      // width 4, left-aligned
      {"#s|", {"abcdef"}, "abcdef|"},  // longer than the field: whole
      {"%d#s", {1, "x"}, "1x "},       // both kinds of directive
  };
  for (const Case& c : cases) {
    ui.shown.clear();
    rt::MSG_PrintFieldsV(c.format, c.args);
    rt::MSG_Flush();
    ASSERT_EQ(ui.shown.size(), 1u) << c.format;
    EXPECT_EQ(ui.shown[0].text, c.shown) << c.format;
  }
  // A wide field's padding (in pieces) crossing the buffer's end loses nothing.
  std::string format = "#d" + std::string(98, '#');  // width 100
  rt::MSG_Write(std::string(2000, '.').c_str(), 2000);
  rt::MSG_PrintFields(format.c_str(), 5);
  rt::MSG_Flush();
  ASSERT_EQ(ui.shown.size(), 3u);
  EXPECT_EQ(ui.shown[1].text.size() + ui.shown[2].text.size(), 2100u);
  EXPECT_EQ(ui.shown[2].text.back(), '5');
}

TEST_F(MsgOut, QueryFlushDiscardAndRepeat) {
  rt::MSG_Print("shown now%?kept");
  EXPECT_EQ(texts(), std::vector<std::string>{"shown now"});
  EXPECT_EQ(rt::MSG_SetQueryFlush(0), 0);
  rt::MSG_Print("%?more");
  EXPECT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(rt::MSG_Discard(), 1u);
  rt::MSG_PutRepeated('x', 0);
  rt::MSG_PutRepeated('x', -3);
  rt::MSG_Flush();
  EXPECT_EQ(ui.shown.size(), 1u);  // discarded, and nothing added since
  rt::MSG_PutRepeated('x', 70);
  rt::MSG_Flush();
  EXPECT_EQ(ui.shown.back().text, std::string(70, 'x'));
}

// ---- MSG_ToWindowsText --------------------------------------------------------

TEST(MsgWindowsText, Conversions) {
  struct Case {
    const char* text;
    u32 size;
    u32 result;
    std::string out;
  };
  const Case cases[] = {
      {"a\rb", 16, 0, "a\r\nb"},
      {"x\x1b"
       "123y",
       16, 0, "xy"},  // ESC and three characters dropped
      {"ab\x1b"
       "c",
       16, 0, "ab"},  // ESC near the end: stops at the terminator
      {"ab\x1b", 16, 0, "ab"},
      {"a\rb\r", 7, 0, "a\r\nb\r\n"},  // fits exactly
      {"a\rb\r", 6, 1, "a\r\nb"},      // one short for the second LF: cut, terminated
      {"abc", 3, 1, "ab"},
      {"", 1, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> out(c.size + 4, '#');
    EXPECT_EQ(rt::MSG_ToWindowsText(out.data(), c.size, c.text), c.result) << c.text;
    EXPECT_EQ(std::string(out.data()), c.out) << c.text;
    EXPECT_EQ(out[c.size], '#') << c.text;  // nothing written past the size
  }
  char none[1] = {'#'};
  EXPECT_EQ(rt::MSG_ToWindowsText(none, 0, "a"), 1u);
  EXPECT_EQ(none[0], '#');
}

}  // namespace
