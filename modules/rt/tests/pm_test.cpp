// Tests of the power manager: the veto of a suspend query and who learns of
// it, registrations refused while a suspend is granted, resume to every
// listener, the dialog texts, the second thread answering queries of an event
// source, keep-awake nesting, and the thread's life with the runtime's.
#include "rt/pm.h"

#include <dirent.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rt_fixture.h"
#include "platform/ui.h"

using namespace rt;
using rttest::region;

namespace {

std::vector<std::string> g_log;

// What a test listener does when asked.
struct Behaviour {
  explicit Behaviour(std::string n, bool a = true, u32 r = 0, std::string m = {})
      : name(std::move(n)), agree(a), reason(r), message(std::move(m)) {}
  std::string name;
  bool agree = true;
  u32 reason = 0;
  std::string message;
  bool agreeNext = false;  // refuses once, then agrees
  std::function<void()> onResume;
};

u32 Ask(Behaviour* b, char* message, u32 size, u32* reason) {
  g_log.push_back("query " + b->name);
  if (b->agree) return 1;
  if (b->agreeNext) b->agree = true;
  *reason = b->reason;
  std::snprintf(message, size, "%s", b->message.c_str());
  return 0;
}
void Told(Behaviour* b, const char* what) {
  g_log.push_back(std::string(what) + " " + b->name);
  if (std::string(what) == "resume" && b->onResume) b->onResume();
}

// A plain-structure listener, as the file streams are.
struct Plain {
  const PowerListenerOps* ops;
  Behaviour* b;
};
const PowerListenerOps kPlainOps = {
    .querySuspend = [](void* l, char* m, u32 s,
                       u32* r) { return Ask(static_cast<Plain*>(l)->b, m, s, r); },
    .querySuspendFailed = [](void* l) { Told(static_cast<Plain*>(l)->b, "failed"); },
    .suspend = [](void* l) { Told(static_cast<Plain*>(l)->b, "suspend"); },
    .resume = [](void* l) { Told(static_cast<Plain*>(l)->b, "resume"); },
};

// A listener object.
class Obj : public PowerListener {
 public:
  Obj(Behaviour* b, u32 required = 0) : PowerListener(required), b_(b) {}
  u32 QuerySuspend(char* m, u32 s, u32* r) override { return Ask(b_, m, s, r); }
  void QuerySuspendFailed() override { Told(b_, "failed"); }
  void Suspend() override { Told(b_, "suspend"); }
  void Resume() override { Told(b_, "resume"); }

 private:
  Behaviour* b_;
};

// The threads of the process. A joined thread may stay listed for a moment,
// so a count is awaited for up to a second.
u32 CountThreads() {
  u32 n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}
u32 Threads(u32 expected) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  u32 n = CountThreads();
  while (n != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = CountThreads();
  }
  return n;
}

class PmTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    g_log.clear();
    RuntimeTest::SetUp();
    PM_Create();  // the start makes it; here in case it does not yet
    ASSERT_NE(PM_Instance(), nullptr);
  }
  void TearDown() override {
    PM_SetEventSource(nullptr);
    RuntimeTest::TearDown();
    EXPECT_EQ(PM_Instance(), nullptr);
  }
  // Starts the second thread with the test source attached.
  void StartWithSource() {
    PM_SetEventSource(&source);
    PM_Start();
    ASSERT_TRUE(source.attached());
  }
  // Runs the runtime side until the source has its answer.
  int Drive() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      PM_Dispatch(10);
      int a = source.TakeAnswer(0);
      if (a >= 0) return a;
    }
    return -1;
  }
  PmTestSource source;
};

// ---- the veto ----------------------------------------------------------------------

TEST_F(PmTest, RefusalStopsTheQueryAndTellsTheEarlierListenersNearestFirst) {
  Behaviour b1{"1"}, b2{"2"}, b3{"3", false, 0x5B0002}, b4{"4"};
  Plain p1{&kPlainOps, &b1}, p3{&kPlainOps, &b3};
  ASSERT_EQ(PM_AddListener(&p1), 1u);
  Obj o2(&b2);
  ASSERT_EQ(PM_AddListener(&p3), 1u);
  Obj o4(&b4);
  ASSERT_TRUE(o2.registered() && o4.registered());

  EXPECT_EQ(PM_QuerySuspend(PM_Instance()), 0u);
  EXPECT_EQ(g_log,
            (std::vector<std::string>{"query 1", "query 2", "query 3", "failed 2", "failed 1"}));
  EXPECT_EQ(PM_Instance()->granted, 0u);
  EXPECT_EQ(PM_Instance()->reason, 0x5B0002u);

  // Once the refusing listener agrees, everyone is asked and the suspend is granted.
  g_log.clear();
  b3.agree = true;
  EXPECT_EQ(PM_QuerySuspend(PM_Instance()), 1u);
  EXPECT_EQ(g_log, (std::vector<std::string>{"query 1", "query 2", "query 3", "query 4"}));
  EXPECT_EQ(PM_Instance()->granted, 1u);
  PM_RemoveListener(&p1);
  PM_RemoveListener(&p3);
}

TEST_F(PmTest, NoListenerGrantsAtOnce) {
  EXPECT_EQ(PM_QuerySuspend(PM_Instance()), 1u);
  EXPECT_EQ(PM_Instance()->granted, 1u);
}

// While a granted suspend has not ended nobody may register; the end of the
// suspend (resume, or the query failing) opens registration again.
TEST_F(PmTest, RegistrationIsRefusedFromGrantUntilResumeOrQueryFailed) {
  StartWithSource();
  struct Case {
    const char* name;
    u32 (PmTestSource::*end)();
  } cases[] = {{"resume", &PmTestSource::Resume}, {"query failed", &PmTestSource::QueryFailed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Behaviour b{"late"};
    Plain p{&kPlainOps, &b};
    ASSERT_EQ(PM_QuerySuspend(PM_Instance()), 1u);
    EXPECT_EQ(PM_AddListener(&p), 0u);
    {
      Obj optional(&b);
      EXPECT_FALSE(optional.registered());
    }
    int rc = region(EXC_REPORT_KEEP, [&] { Obj required(&b, 1); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(ERR_LastCode(), PM_ERR_REFUSED);
    MEM_Free(ERR_TakeText());

    ASSERT_EQ((source.*c.end)(), 1u);
    EXPECT_EQ(PM_Dispatch(1000), 1u);
    EXPECT_EQ(PM_Instance()->granted, 0u);
    EXPECT_EQ(PM_AddListener(&p), 1u);
    PM_RemoveListener(&p);
  }
}

TEST_F(PmTest, RemovingAListenerRegisteredTwiceDropsTheNewerRegistration) {
  Behaviour a{"A"}, b{"B"};
  Plain pa{&kPlainOps, &a}, pb{&kPlainOps, &b};
  PM_AddListener(&pa);
  PM_AddListener(&pb);
  PM_AddListener(&pa);
  PM_RemoveListener(&pa);
  PM_RemoveListener(&pb);  // the only one
  Behaviour c{"C"};
  Plain pc{&kPlainOps, &c};
  PM_RemoveListener(&pc);  // not registered: ignored
  PM_AddListener(&pb);
  PM_QuerySuspend(PM_Instance());
  EXPECT_EQ(g_log, (std::vector<std::string>{"query A", "query B"}));
  PM_RemoveListener(&pa);
  PM_RemoveListener(&pb);
  EXPECT_EQ(PM_Instance()->listeners.first, nullptr);
}

TEST_F(PmTest, WithoutAManagerNothingRegisters) {
  EXC_ShutdownRuntime();
  Behaviour b{"x"};
  Plain p{&kPlainOps, &b};
  EXPECT_EQ(PM_Instance(), nullptr);
  EXPECT_EQ(PM_AddListener(&p), 0u);
  PM_RemoveListener(&p);
  EXPECT_EQ(PM_Dispatch(0), 0u);
  EXC_InitRuntime();
}

// ---- suspend and resume --------------------------------------------------------------

TEST_F(PmTest, SuspendAndResumeReachEveryListenerAndResumeMayRegisterAndUnregister) {
  StartWithSource();
  Behaviour b1{"1"}, b2{"2"}, b3{"3"}, late{"late"};
  Plain p1{&kPlainOps, &b1}, p3{&kPlainOps, &b3}, pl{&kPlainOps, &late};
  u32 lateAccepted = 9;
  // The first listener registers a new one during resume, the second one
  // unregisters the third: the walk goes on safely and calls neither.
  b1.onResume = [&] { lateAccepted = PM_AddListener(&pl); };
  b2.onResume = [&] { PM_RemoveListener(&p3); };
  PM_AddListener(&p1);
  Obj o2(&b2);
  PM_AddListener(&p3);

  ASSERT_EQ(PM_QuerySuspend(PM_Instance()), 1u);
  g_log.clear();
  source.Suspend();
  source.Resume();
  EXPECT_EQ(PM_Dispatch(1000), 2u);
  EXPECT_EQ(g_log, (std::vector<std::string>{"suspend 1", "suspend 2", "suspend 3", "resume 1",
                                             "resume 2"}));
  EXPECT_EQ(lateAccepted, 1u);
  EXPECT_EQ(PM_Instance()->granted, 0u);

  // The next resume reaches the late listener too.
  g_log.clear();
  b1.onResume = nullptr;
  b2.onResume = nullptr;
  source.Resume();
  PM_Dispatch(1000);
  EXPECT_EQ(g_log, (std::vector<std::string>{"resume 1", "resume 2", "resume late"}));
  PM_RemoveListener(&p1);
  PM_RemoveListener(&pl);
}

// The whole way of a system query: the source asks, the second thread ticks,
// the runtime thread asks the listeners, the answer goes back to the source.
TEST_F(PmTest, QueryFromTheSourceIsAnsweredThroughTheSecondThread) {
  StartWithSource();
  Behaviour b1{"1"}, b2{"2", false, 0, "Transaction in progress"};
  Plain p1{&kPlainOps, &b1}, p2{&kPlainOps, &b2};
  PM_AddListener(&p1);
  PM_AddListener(&p2);

  // Headless, the question after the refusal answers Cancel at once: denied.
  ASSERT_EQ(source.QuerySuspend(), 1u);
  EXPECT_EQ(Drive(), 0);
  EXPECT_EQ(g_log, (std::vector<std::string>{"query 1", "query 2", "failed 1"}));
  EXPECT_EQ(PM_Instance()->granted, 0u);

  // The user retries; by then the listener agrees, so the suspend goes ahead.
  {
    plt::PltScriptedUi ui;
    ui.QueueAnswer(plt::PLT_ID_RETRY);
    g_log.clear();
    ASSERT_EQ(source.QuerySuspend(), 1u);
    b2.agreeNext = true;
    EXPECT_EQ(Drive(), 1);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_NE(ui.shown[0].text.find("Transaction in progress"), std::string::npos);
    EXPECT_EQ(ui.shown[0].title, "Power Management");
    EXPECT_EQ(ui.shown[0].style & plt::PLT_MB_TYPEMASK, plt::PLT_MB_RETRYCANCEL);
    EXPECT_EQ(g_log,
              (std::vector<std::string>{"query 1", "query 2", "failed 1", "query 1", "query 2"}));
  }
  EXPECT_EQ(PM_Instance()->granted, 1u);
  source.Resume();
  PM_Dispatch(1000);
  PM_RemoveListener(&p1);
  PM_RemoveListener(&p2);
}

// A listener whose answer raises counts as a refusal; the error is reported
// as the caller's region says, and the query is answered.
TEST_F(PmTest, AQueryThatRaisesIsDenied) {
  StartWithSource();
  static const PowerListenerOps raising = {
      .querySuspend = [](void*, char*, u32, u32*) -> u32 { ERR_Raise(0x1130005); },
      .querySuspendFailed = [](void*) {},
      .suspend = [](void*) {},
      .resume = [](void*) {}};
  struct {
    const PowerListenerOps* ops;
  } l{&raising};
  PM_AddListener(&l);
  int answer = -1;
  region(EXC_REPORT_KEEP, [&] {
    source.QuerySuspend();
    answer = Drive();
  });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(ERR_LastCode(), 0x1130005u);
  MEM_Free(ERR_TakeText());
  PM_RemoveListener(&l);
}

// ---- dialog texts --------------------------------------------------------------------

TEST_F(PmTest, DialogTextsShowTheRefusalAndAreNotRewrittenForTheSameOne) {
  // The reload message (sent at the end of the start, and at a language
  // change) sets the wait text.
  u32 zero = 0;
  auto reload = [&] {
    MEM_Send(MEM_Root, MEM_MSG_RELOAD_TEXTS, MEM_SEND_DESCENDANTS, reinterpret_cast<uptr>(&zero));
  };
  reload();
  PmDialogTexts t;
  ASSERT_TRUE(PM_TakeDialogTexts(&t));
  EXPECT_EQ(t.code, PM_ERR_WAIT);
  EXPECT_EQ(t.caption, "Power Management");
  EXPECT_EQ(t.button, "Cancel");

  Behaviour b{"1", false, 0, ""};
  Plain p{&kPlainOps, &b};
  PM_AddListener(&p);
  char noReason[PM_MESSAGE_SIZE];
  PM_MessageText(PM_TEXT_NO_REASON, noReason, sizeof noReason);

  struct Step {
    u32 reason;
    const char* message;
    bool rewritten;
    std::string shows;
  } steps[] = {
      {0, "", true, noReason},  // the first refusal, although it equals the initial state
      {0, "", false, ""},       // the same again
      {FS_TEXT_NOSUSPEND, "", true, "removable or network drive"},
      {FS_TEXT_NOSUSPEND, "Busy writing", true, "Busy writing"},
      {0x5B0002, "Busy writing", true, "Busy writing"},  // the reason changed
      {0x123456, "", true, "{18-13398}"},                // a reason without a text
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.shows);
    b.reason = s.reason;
    b.message = s.message;
    EXPECT_EQ(PM_QuerySuspend(PM_Instance()), 0u);
    ASSERT_EQ(PM_TakeDialogTexts(&t), s.rewritten);
    if (!s.rewritten) continue;
    EXPECT_EQ(t.code, PM_ERR_REFUSAL);
    EXPECT_NE(t.message.find(s.shows), std::string::npos) << t.message;
  }

  // A language change puts the wait text back; the same refusal then shows again.
  reload();
  ASSERT_TRUE(PM_TakeDialogTexts(&t));
  EXPECT_EQ(t.code, PM_ERR_WAIT);
  PM_QuerySuspend(PM_Instance());
  ASSERT_TRUE(PM_TakeDialogTexts(&t));
  EXPECT_EQ(t.code, PM_ERR_REFUSAL);
  PM_RemoveListener(&p);
}

TEST(PmTextTest, MessageTextsAreCutToTheBuffer) {
  char out[8];
  PM_MessageText(PM_TEXT_CAPTION, out, sizeof out);
  EXPECT_STREQ(out, "Power M");
  PM_MessageText(0x5B7FFF, out, sizeof out);
  EXPECT_STREQ(out, "{91-327");
}

// ---- keep-awake ----------------------------------------------------------------------

std::vector<u32> g_states;
u32 RecordState(u32 state) {
  g_states.push_back(state);
  return 0x80000000;  // the state before
}

TEST_F(PmTest, KeepAwakeGuardsNestAndAnUnwindEndsThem) {
  PmExecutionStateFn was = PM_SetExecutionStateFn(RecordState);
  g_states.clear();
  region(EXC_REPORT_SILENT, [&] {
    KeepAwakeGuard outer;
    {
      KeepAwakeGuard inner;
      EXPECT_EQ(PM_KeepAwakeInstance()->count, 2);
    }
    EXPECT_EQ(g_states, (std::vector<u32>{PM_ES_KEEP_AWAKE}));
  });
  EXPECT_EQ(g_states, (std::vector<u32>{PM_ES_KEEP_AWAKE, 0x80000000}));

  // An error that unwinds the region ends its guards.
  g_states.clear();
  int rc = region(EXC_REPORT_SILENT, [&] {
    KeepAwakeGuard a;
    KeepAwakeGuard b;
    ERR_Raise(0x1130005);
  });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(g_states, (std::vector<u32>{PM_ES_KEEP_AWAKE, 0x80000000}));
  EXPECT_EQ(PM_KeepAwakeInstance()->count, 0);
  PM_SetExecutionStateFn(was);
}

TEST_F(PmTest, KeepAwakeWithoutTheSystemEntryDoesNothing) {
  PmExecutionStateFn was = PM_SetExecutionStateFn(nullptr);
  g_states.clear();
  region(EXC_REPORT_SILENT, [&] { KeepAwakeGuard g; });
  EXPECT_TRUE(g_states.empty());
  PM_SetExecutionStateFn(was);
}

// ---- the second thread's life ------------------------------------------------------

TEST(PmLifeTest, TheThreadStartsWithTheFirstQueryAndStopsWithTheRuntimeThreeTimes) {
  rt::ERR_ShowMessageHook = rttest::recordingHook;
  // A thread started and joined first, so that helper threads that tools
  // start with the first thread (ThreadSanitizer's) are counted in `before`.
  std::thread([] {}).join();
  const u32 before = CountThreads();
  PmTestSource source;
  PM_SetEventSource(&source);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXC_InitRuntime();
    PM_Create();
    PM_Start();
    PowerManager* m = PM_Instance();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->started, 1u);
    EXPECT_TRUE(source.attached());
    PM_Start();  // a second call does nothing
    // No query yet: no thread (a runtime that starts and stops never makes one).
    EXPECT_EQ(Threads(before), before);

    // A listener object outlives the manager: it learns that it is gone.
    Behaviour b{"held"};
    Obj held(&b);
    EXPECT_TRUE(held.registered());
    // A query nobody dispatches starts the thread and is denied by the stop.
    ASSERT_EQ(source.QuerySuspend(), 1u);
    EXPECT_EQ(Threads(before + 1), before + 1);
    EXC_ShutdownRuntime();
    EXPECT_EQ(PM_Instance(), nullptr);
    EXPECT_FALSE(held.registered());
    EXPECT_FALSE(source.attached());
    EXPECT_EQ(source.TakeAnswer(1000), 0);
    EXPECT_EQ(source.QuerySuspend(), 0u);  // nobody listens now
    EXPECT_EQ(Threads(before), before);
  }
  PM_SetEventSource(nullptr);
  rt::ERR_ShowMessageHook = rt::ERR_MessageBox;
}

}  // namespace
