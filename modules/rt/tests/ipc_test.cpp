// ipc_test.cpp: shared segments, locks, process groups, process helpers and
// message pipes, within one process and between this test and copies of it
// started as helper processes.
#include "rt/ipc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "child_process.h"
#include "rt/err.h"
#include "rt/osl_raw.h"

namespace {

using namespace rt;
using rttest::Child;
using rttest::UniqueName;
using rttest::WaitFor;

// What the parent and its helpers share in the test segment.
struct Shared {
  // SegmentChild expects 42 here and answers with 43, while HoldChild writes 7, so a test can tell
  // whose bytes it is reading.
  std::atomic<u32> value;
  // LockChild sets this just before it asks for the lock, HoldChild after it holds what it was
  // told to hold. The parent polls it rather than guessing how long a helper takes to start.
  std::atomic<u32> ready;
  std::atomic<u32> childWaitMs;
};

// ---- helper roles ----------------------------------------------------------------------

// Attaches the parent's segment, checks its value and answers with another;
// creating the same name again must say that it exists.
int SegmentChild(const std::vector<std::string>& a) {
  void* p = nullptr;
  // Each step that fails has its own exit code, so the value the parent gets from child.wait names
  // the step.
  if (IPC_CreateSegment(&p, a[0].c_str(), sizeof(Shared)) != OSL_ERR_ALREADY_EXISTS) return 2;
  if (IPC_OpenSegment(&p, a[0].c_str()) != 0) return 3;
  auto* s = static_cast<Shared*>(p);
  if (s->value.load() != 42) return 4;
  s->value.store(43);
  return IPC_ReleaseSegment(p) == 0 ? 0 : 5;
}

// Takes lock 0 of the parent's group (which the parent holds) and reports
// how long it waited.
int LockChild(const std::vector<std::string>& a) {
  IpcLockGroup* g = nullptr;
  void* p = nullptr;
  if (IPC_OpenLockGroup(&g, a[0].c_str()) != 0) return 2;
  if (IPC_OpenSegment(&p, a[1].c_str()) != 0) return 3;
  auto* s = static_cast<Shared*>(p);
  // Must come before IPC_Lock: the parent gives the lock up after it has seen ready. Set
  // afterwards, each side would wait for the other until a timeout ended it.
  s->ready.store(1);
  u32 waited = 0;
  if (IPC_Lock(g, 0, &waited, 10000) != 0) return 4;
  // Stored while the segment is still attached; the parent reads it after this process has exited.
  s->childWaitMs.store(waited);
  IPC_Unlock(g, 0);
  IPC_CloseLockGroup(g);
  IPC_ReleaseSegment(p);
  return 0;
}

// Makes a segment (or takes lock 0 of a group) and stays until killed.
int HoldChild(const std::vector<std::string>& a) {
  void* p = nullptr;
  // "segment" takes the name of the segment to make. With the other form a[1] is the lock group
  // and a[2] a segment the parent has already made, used just to report ready.
  if (a[0] == "segment") {
    if (IPC_CreateSegment(&p, a[1].c_str(), sizeof(Shared)) != 0) return 2;
    static_cast<Shared*>(p)->value.store(7);
    // Written after value, so a parent that sees ready at 1 also sees the 7.
    static_cast<Shared*>(p)->ready.store(1);
  } else {
    IpcLockGroup* g = nullptr;
    if (IPC_OpenLockGroup(&g, a[1].c_str()) != 0) return 2;
    if (IPC_OpenSegment(&p, a[2].c_str()) != 0) return 3;
    if (IPC_Lock(g, 0, nullptr, 1000) != 0) return 4;
    // Reported after the lock is held. Any earlier, the parent's own IPC_Lock could win the lock
    // and its timeout test would fail.
    static_cast<Shared*>(p)->ready.store(1);
  }
  sleep(30);  // the test kills it long before
  return 0;
}

// Joins the group and waits for its event (or, with "stay", until killed).
int GroupChild(const std::vector<std::string>& a) {
  IpcGroup* g = nullptr;
  u32 slot = 0;
  // The result is kept, not checked at once, because for "probe" a failing join is the expected
  // outcome.
  ErrorCode e = IPC_JoinGroup(&g, &slot, a[0].c_str());
  // Success is wrong here too: a join that works, or fails with another error, exits with 2.
  if (a[1] == "probe") return e == OSL_ERR_FILE_NOT_FOUND ? 0 : 2;
  if (e != 0) return 3;
  if (a[1] == "stay") {
    sleep(30);
    return 0;
  }
  return IPC_WaitGroupEvent(g, 10000) == 0 ? 0 : 4;
}

// The client of the parent's pipe: three messages, then the answer.
int PipeChild(const std::vector<std::string>& a) {
  IpcPipe* p = nullptr;
  if (IPC_OpenPipe(&p, ("\\\\.\\PIPE\\" + a[0]).c_str(), 5000) != 0) return 2;
  u32 n = 0;
  // The messages go out back to back without waiting for the reader. The third has 41 bytes, more
  // than the 16 of the server's buffer.
  for (const char* m : {"one", "three", "a message longer than the reader's buffer"})
    if (IPC_WritePipe(p, m, static_cast<u32>(std::strlen(m)), &n) != 0 || n != std::strlen(m))
      return 3;
  char buf[64];
  if (IPC_ReadPipe(p, buf, sizeof buf, &n, 10000) != 0) return 4;
  IPC_ClosePipe(p);
  // The read does not promise a terminator, so the string is built from the n bytes received.
  return std::string(buf, n) == "ok" ? 0 : 5;
}

// Sets the stop signal of the process whose decimal id is a[0]. The liveness test passes "0" and
// ignores the exit code, as it just needs a process that ends by itself.
int SignalChild(const std::vector<std::string>& a) {
  return IPC_SignalProcess(static_cast<u32>(std::stoul(a[0]))) == 0 ? 0 : 2;
}

// The initializer runs with the static ones, ahead of the tests in the usual case. The strings
// must match the first argument of child.start; nothing reads the constant itself.
[[maybe_unused]] const int kChild = rttest::ChildMain({{"segment", SegmentChild},
                                                       {"lock", LockChild},
                                                       {"hold", HoldChild},
                                                       {"group", GroupChild},
                                                       {"pipe", PipeChild},
                                                       {"signal", SignalChild}});

// Path under which Linux shows the shared memory object. The argument is a name already put
// through IPC_SegmentName: for user 1000, "SHAREMEMX" gives /dev/shm/veldr-1000-SHAREMEMX.
std::string ShmPath(const std::string& ruled) {
  return "/dev/shm/veldr-" + std::to_string(geteuid()) + "-" + ruled;
}

// ---- names ------------------------------------------------------------------------------

TEST(IpcNames, TheNameRule) {
  // In the first row the colon and both backslashes each turn into an underscore and the letters
  // into capitals, so D:\Temp\x ends as D__TEMP_X behind the prefix. The value of expected is
  // compared just for rows with ok set.
  struct Case {
    const char* prefix;
    const char* name;
    bool ok;
    const char* expected;
  } cases[] = {
      {"SHAREMEM", "D:\\Temp\\x", true, "SHAREMEMD__TEMP_X"},
      {"MUTEX_", "a/b", true, "MUTEX_A_B"},
      {"GROUP_", "\x84rger", true, "GROUP_\xC4RGER"},  // OEM a-umlaut to ANSI, upper-cased
      {"SHAREMEM", "", false, ""},
      {"SHAREMEM", "tab\there", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(IPC_SegmentName(&out, c.prefix, c.name), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.expected);
    }
  }
  std::string out;
  // One character over the limit and made of a legal letter, so the length is the reason for the
  // refusal.
  EXPECT_FALSE(IPC_SegmentName(&out, "SHAREMEM", std::string(IPC_NAME_MAX + 1, 'a').c_str()));
}

// ---- segments -----------------------------------------------------------------------------

TEST(IpcSegments, ReferencesInOneProcessAndRemovalAtTheLast) {
  const std::string name = UniqueName("refs");
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(IPC_CreateSegment(&a, name.c_str(), 100), 0u);
  EXPECT_EQ(IPC_SegmentSize(a), 100u);
  // Index 99 is the last of the 100 bytes: the whole requested size is usable and starts out as
  // zero.
  EXPECT_EQ(static_cast<u8*>(a)[99], 0);
  EXPECT_EQ(IPC_CreateSegment(&b, name.c_str(), 100), OSL_ERR_ALREADY_EXISTS);
  ASSERT_EQ(IPC_OpenSegment(&b, name.c_str()), 0u);
  EXPECT_EQ(a, b);  // the same mapping
  // Starts at 9 so that a call which forgets to write the flag cannot pass as 0 or 1.
  u32 attached = 9;
  ASSERT_EQ(IPC_OpenOrCreateSegment(&b, name.c_str(), 100, &attached), 0u);
  EXPECT_EQ(attached, 1u);
  // One reference each from the create, the open and the open-or-create. The create that failed in
  // between must not have added one.
  EXPECT_EQ(IPC_SegmentRefs(a), 3u);

  // Private to this user: the uid in the name, no rights for others.
  std::string ruled;
  ASSERT_TRUE(IPC_SegmentName(&ruled, "SHAREMEM", name.c_str()));
  struct stat st;
  ASSERT_EQ(stat(ShmPath(ruled).c_str(), &st), 0);
  // 077 covers the group's and others' read, write and execute bits.
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Releasing through a also gives back what b was handed, since both are the same address and the
  // count belongs to the mapping. The count goes from 3 to 1 here, and the third release unmaps.
  EXPECT_EQ(IPC_ReleaseSegment(a), 0u);
  EXPECT_EQ(IPC_ReleaseSegment(a), 0u);
  EXPECT_EQ(IPC_SegmentRefs(a), 1u);
  EXPECT_EQ(IPC_ReleaseSegment(a), 0u);
  // The address is no longer mapped, so the call must recognise that without reading through it.
  // The address of a local variable, never a segment, gets the same answer.
  EXPECT_EQ(IPC_ReleaseSegment(a), IPC_ERR_NOTMAPPED);
  int local = 0;
  EXPECT_EQ(IPC_ReleaseSegment(&local), IPC_ERR_NOTMAPPED);
  EXPECT_NE(stat(ShmPath(ruled).c_str(), &st), 0);  // the last release removed it
  EXPECT_EQ(IPC_OpenSegment(&b, name.c_str()), OSL_ERR_FILE_NOT_FOUND);
  // Asks for 8 bytes where the old segment had 100; with the name free again a new one is made and
  // attached comes back as 0.
  ASSERT_EQ(IPC_OpenOrCreateSegment(&b, name.c_str(), 8, &attached), 0u);
  EXPECT_EQ(attached, 0u);
  IPC_ReleaseSegment(b);
}

// Plants objects by hand under the very name the library would use and checks that opening them
// fails with the right error and leaves the pointer null.
TEST(IpcSegments, ForeignOrForgedObjectsAreRefused) {
  // A segment with rights for others, and one whose header is not ours.
  struct Case {
    mode_t mode;
    bool forgeHeader;
    ErrorCode expected;
  } cases[] = {{0644, false, OSL_ERR_ACCESS_DENIED}, {0600, true, IPC_ERR_BAD_SEGMENT}};
  for (const Case& c : cases) {
    const std::string name = UniqueName("planted");
    std::string ruled;
    ASSERT_TRUE(IPC_SegmentName(&ruled, "SHAREMEM", name.c_str()));
    const std::string shm = "/veldr-" + std::to_string(geteuid()) + "-" + ruled;
    // O_EXCL makes the test fail if the object already exists, so what is opened below is surely
    // the planted one.
    int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The umask can take bits away from the mode given to shm_open; fchmod sets 0644 exactly.
    fchmod(fd, c.mode);
    // The new bytes are zero, so the 0644 object has no valid header either. Expecting "access
    // denied" for it means the rights are judged before the contents.
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    if (c.forgeHeader) {
      ASSERT_EQ(pwrite(fd, "forged header", 13, 0), 13);
    }
    // Someone holds it open, so it is not a dead process's leftover.
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    void* p = nullptr;
    EXPECT_EQ(IPC_OpenSegment(&p, name.c_str()), c.expected);
    EXPECT_EQ(p, nullptr);
    // Closing the descriptor also drops its shared flock; the name has to be unlinked separately
    // or it would outlive the test.
    close(fd);
    shm_unlink(shm.c_str());
  }
}

TEST(IpcSegments, TwoProcessesShareTheBytes) {
  const std::string name = UniqueName("share");
  void* p = nullptr;
  ASSERT_EQ(IPC_CreateSegment(&p, name.c_str(), sizeof(Shared)), 0u);
  auto* s = static_cast<Shared*>(p);
  // Must be stored before the child starts, as the child checks for 42 as soon as it has attached.
  s->value.store(42);
  Child child;
  ASSERT_TRUE(child.start("segment", {name}));
  EXPECT_EQ(child.wait(20000), 0);
  EXPECT_EQ(s->value.load(), 43u);
  IPC_ReleaseSegment(p);
}

TEST(IpcSegments, ASegmentOfAKilledProcessIsReplacedNotAttached) {
  // Each way of reaching the name gets its own holder and its own stale segment, because the first
  // call that meets the leftover may clear it away.
  for (const bool byCreate : {true, false}) {
    SCOPED_TRACE(byCreate ? "create" : "open");
    const std::string name = UniqueName("stale");
    Child holder;
    ASSERT_TRUE(holder.start("hold", {"segment", name}));
    void* p = nullptr;
    // While its maker lives, the segment is attached and its bytes seen.
    ASSERT_TRUE(WaitFor(
        [&] {
          // The open can fail because the helper has not made the segment yet, or succeed before
          // ready is set. In the second case the reference is given back before the next try, so
          // that they do not pile up; the successful try keeps its one for the lines below.
          if (IPC_OpenSegment(&p, name.c_str()) != 0) return false;
          bool ready = static_cast<Shared*>(p)->ready.load() == 1;
          if (!ready) IPC_ReleaseSegment(p);
          return ready;
        },
        10000));
    EXPECT_EQ(static_cast<Shared*>(p)->value.load(), 7u);
    // The parent has to let go before the kill. While it stayed attached, the segment would still
    // have a live user and would not count as left behind.
    EXPECT_EQ(IPC_ReleaseSegment(p), 0u);
    holder.kill();
    if (byCreate) {
      ASSERT_EQ(IPC_CreateSegment(&p, name.c_str(), sizeof(Shared)), 0u);
      // The dead helper had left 7 here; 0 shows that the old bytes were not taken over.
      EXPECT_EQ(static_cast<Shared*>(p)->value.load(), 0u);  // a new one
      IPC_ReleaseSegment(p);
    } else {
      EXPECT_EQ(IPC_OpenSegment(&p, name.c_str()), OSL_ERR_FILE_NOT_FOUND);
    }
  }
}

// ---- locks --------------------------------------------------------------------------------

TEST(IpcLocks, ALockTakenInTurnCountsTheWaitersWait) {
  const std::string group = UniqueName("turn");
  const std::string seg = UniqueName("turnseg");
  IpcLockGroup* g = nullptr;
  ASSERT_EQ(IPC_CreateLockGroup(&g, group.c_str(), 2), 0u);
  void* p = nullptr;
  ASSERT_EQ(IPC_CreateSegment(&p, seg.c_str(), sizeof(Shared)), 0u);
  auto* s = static_cast<Shared*>(p);
  // Taken before the child starts, so the child is certain to find lock 0 held. This is the first
  // of the two acquisitions counted below.
  ASSERT_EQ(IPC_Lock(g, 0, nullptr), 0u);
  Child child;
  ASSERT_TRUE(child.start("lock", {group, seg}));
  ASSERT_TRUE(WaitFor([&] { return s->ready.load() == 1; }, 10000));
  // Gives the child time to get from setting ready into its wait. The later checks ask for 200 ms,
  // which leaves 100 ms for a slow start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  IpcLockStats stats{};
  ASSERT_EQ(IPC_LockStatistics(g, 0, &stats), 0u);
  EXPECT_EQ(stats.held, 1u);
  // The child is waiting by now, yet the count is still 0: a wait enters the statistics when it
  // ends, not when it begins.
  EXPECT_EQ(stats.waits, 0u);
  ASSERT_EQ(IPC_Unlock(g, 0), 0u);
  EXPECT_EQ(child.wait(20000), 0);
  ASSERT_EQ(IPC_LockStatistics(g, 0, &stats), 0u);
  // The parent's and the child's. Just the child had to wait, so waits is 1 and totalWaitMs is
  // that one wait.
  EXPECT_EQ(stats.acquisitions, 2u);
  EXPECT_EQ(stats.waits, 1u);
  EXPECT_GE(stats.totalWaitMs, 200u);
  EXPECT_GE(s->childWaitMs.load(), 200u);
  EXPECT_EQ(stats.held, 0u);
  // Lock 1 was never touched.
  ASSERT_EQ(IPC_LockStatistics(g, 1, &stats), 0u);
  EXPECT_EQ(stats.acquisitions, 0u);
  // The group was created with 2 locks, numbered 0 and 1, so 2 is the first number out of range.
  EXPECT_EQ(IPC_Lock(g, 2, nullptr), OSL_ERR_BAD_FILE_TYPE);
  IPC_CloseLockGroup(g);
  IPC_ReleaseSegment(p);
}

TEST(IpcLocks, AWaitEndsByTimeOrByTheHoldersDeath) {
  const std::string group = UniqueName("end");
  const std::string seg = UniqueName("endseg");
  IpcLockGroup* g = nullptr;
  ASSERT_EQ(IPC_CreateLockGroup(&g, group.c_str(), 1), 0u);
  void* p = nullptr;
  ASSERT_EQ(IPC_CreateSegment(&p, seg.c_str(), sizeof(Shared)), 0u);
  Child holder;
  ASSERT_TRUE(holder.start("hold", {"lock", group, seg}));
  ASSERT_TRUE(WaitFor([&] { return static_cast<Shared*>(p)->ready.load() == 1; }, 10000));
  u32 waited = 0;
  // The helper holds the lock for up to 30 seconds, so a 100 ms wait can only run out.
  EXPECT_EQ(IPC_Lock(g, 0, &waited, 100), IPC_ERR_TIMEOUT);
  holder.kill();
  // The system hands the abandoned lock over.
  EXPECT_EQ(IPC_Lock(g, 0, &waited, 5000), 0u);
  // An unlock that succeeds shows that the lock really passed to this process.
  EXPECT_EQ(IPC_Unlock(g, 0), 0u);
  IPC_CloseLockGroup(g);
  IPC_ReleaseSegment(p);
}

// ---- process groups -----------------------------------------------------------------------

TEST(IpcGroups, EventsWakeMembersAndAKilledMemberMakesTheGroupStale) {
  const std::string name = UniqueName("group");
  IpcGroup* g = nullptr;
  u32 own = 9;
  // The creator is a member itself, in slot 0, and the 4 places leave room for the helpers.
  ASSERT_EQ(IPC_CreateGroup(&g, &own, name.c_str(), 4), 0u);
  EXPECT_EQ(own, 0u);
  EXPECT_EQ(IPC_GroupMembers(g), 1u);

  Child waiter, doomed;
  ASSERT_TRUE(waiter.start("group", {name, "wait"}));
  // The second helper starts after the first is counted. That fixes the slots, waiter in 1 and
  // doomed in 2, which the checks by slot number rely on.
  ASSERT_TRUE(WaitFor([&] { return IPC_GroupMembers(g) == 2; }, 10000));
  ASSERT_TRUE(doomed.start("group", {name, "stay"}));
  ASSERT_TRUE(WaitFor([&] { return IPC_GroupMembers(g) == 3; }, 10000));
  EXPECT_EQ(IPC_GroupMember(g, 1), static_cast<u32>(waiter.pid()));
  // The member dies without leaving, so its slot stays taken by a process that no longer exists.
  doomed.kill();

  // A joiner finds the dead member: the group is reported gone...
  Child probe;
  ASSERT_TRUE(probe.start("group", {name, "probe"}));
  EXPECT_EQ(probe.wait(20000), 0);
  // ...and no live member was touched: the waiter still runs and wakes.
  EXPECT_EQ(IPC_IsProcessRunning(static_cast<u32>(waiter.pid())), 0u);
  // Ends the waiter's IPC_WaitGroupEvent, which lets it exit with 0; without the signal it would
  // time out and exit with 4.
  EXPECT_EQ(IPC_SignalGroupMember(g, 1), 0u);
  EXPECT_EQ(waiter.wait(20000), 0);

  // The name is free for a new group.
  IpcGroup* fresh = nullptr;
  // This process has not left the old group yet, and that must not stand in the way of the new
  // one.
  ASSERT_EQ(IPC_CreateGroup(&fresh, &own, name.c_str(), 2), 0u);
  IPC_DestroyGroup(fresh);
  IPC_LeaveGroup(g);
}

TEST(IpcGroups, AnEventIsAutoResetAndItsWaitIsBounded) {
  const std::string name = UniqueName("event");
  IpcGroup* g = nullptr;
  u32 own = 0;
  // A group of one is full with its creator, which is what makes the join further down fail.
  ASSERT_EQ(IPC_CreateGroup(&g, &own, name.c_str(), 1), 0u);
  EXPECT_EQ(IPC_WaitGroupEvent(g, 50), IPC_ERR_TIMEOUT);
  EXPECT_EQ(IPC_SignalGroupMember(g, own), 0u);
  // Set a second time before anyone waits: the event is a flag, not a counter, so one wait uses up
  // both.
  EXPECT_EQ(IPC_SignalGroupMember(g, own), 0u);
  EXPECT_EQ(IPC_WaitGroupEvent(g, 1000), 0u);
  EXPECT_EQ(IPC_WaitGroupEvent(g, 50), IPC_ERR_TIMEOUT);  // two sets were one
  EXPECT_EQ(IPC_SignalGroupMember(g, 1), OSL_ERR_BAD_FILE_TYPE);
  IpcGroup* full = nullptr;
  EXPECT_EQ(IPC_JoinGroup(&full, &own, name.c_str()), IPC_ERR_GROUP_FULL);
  IPC_DestroyGroup(g);
}

// ---- processes ----------------------------------------------------------------------------

TEST(IpcProcesses, LivenessByIdAndStartTime) {
  const u32 self = IPC_ProcessId();
  u64 start = 0;
  ASSERT_EQ(IPC_OwnProcessTime(&start), 0u);
  EXPECT_GT(start, 0u);
  EXPECT_EQ(IPC_IsProcessAlive(self, start), 0u);
  // Same id, other start time: the pair no longer names this process, although the id is in use.
  EXPECT_EQ(IPC_IsProcessAlive(self, start + 1), OSL_ERR_FILE_NOT_FOUND);  // a reused id
  Child child;
  ASSERT_TRUE(child.start("signal", {"0"}));
  const u32 pid = static_cast<u32>(child.pid());
  child.wait(20000);
  EXPECT_EQ(IPC_IsProcessRunning(pid), OSL_ERR_FILE_NOT_FOUND);
  // Killing needs the right start time; never the own process.
  EXPECT_EQ(IPC_KillProcess(self, start), OSL_ERR_ACCESS_DENIED);
  EXPECT_EQ(IPC_KillProcess(pid, 1), OSL_ERR_FILE_NOT_FOUND);
}

TEST(IpcProcesses, TheStopSignalCrossesProcesses) {
  EXPECT_EQ(OSL_WaitStopSignal(0), 0u);
  Child child;
  ASSERT_TRUE(child.start("signal", {std::to_string(getpid())}));
  const u32 pid = static_cast<u32>(child.pid());
  EXPECT_EQ(child.wait(20000), 0);
  // The first wait takes the signal and the next finds none, so one signal stops one wait.
  EXPECT_EQ(OSL_WaitStopSignal(0), OSL_STATUS_STOP_SIGNAL);
  EXPECT_EQ(OSL_WaitStopSignal(0), 0u);
  // A process without a stop signal (one that has ended) is not found.
  EXPECT_EQ(IPC_SignalProcess(pid), OSL_ERR_FILE_NOT_FOUND);
}

TEST(IpcProcesses, PriorityLevelsAndTheUserName) {
  // The pairs sit on the edges of the steps: 1 and 99 still give -2 and 2, while just 0 and 100
  // reach -15 and 15.
  const std::pair<u32, i32> levels[] = {{0, -15}, {1, -2}, {20, -1}, {50, 0},
                                        {60, 1},  {80, 2}, {99, 2},  {100, 15}};
  for (auto [percent, level] : levels) EXPECT_EQ(IPC_PriorityLevel(percent), level) << percent;
  EXPECT_EQ(IPC_SetThreadPriority(10), 0u);
  char name[64];
  // Goes in as the room in the buffer and comes back as the length of the name without its
  // terminator.
  u32 size = sizeof name;
  ASSERT_EQ(IPC_UserName(name, &size), 0u);
  EXPECT_EQ(std::string(name), getpwuid(geteuid())->pw_name);
  EXPECT_EQ(size, std::strlen(name));
  // One byte holds no more than the terminator, so a user name cannot fit.
  size = 1;
  EXPECT_EQ(IPC_UserName(name, &size), IPC_ERR_MORE_DATA);
}

// ---- pipes ----------------------------------------------------------------------------------

TEST(IpcPipes, MessagesKeepTheirBoundariesAcrossProcesses) {
  const std::string name = UniqueName("pipe");
  IpcPipe* server = nullptr;
  ASSERT_EQ(IPC_CreatePipe(&server, name.c_str()), 0u);
  IpcPipe* second = nullptr;
  EXPECT_EQ(IPC_CreatePipe(&second, name.c_str()), OSL_ERR_ALREADY_EXISTS);  // a live server
  Child child;
  ASSERT_TRUE(child.start("pipe", {name}));
  ASSERT_EQ(IPC_ConnectPipe(server), 0u);
  u32 pid = 0;
  EXPECT_EQ(IPC_Impersonate(server, 1, &pid), 0u);  // identification only
  // The id reported for the connected client must be that of the process started above.
  EXPECT_EQ(pid, static_cast<u32>(child.pid()));
  char buf[16];
  u32 n = 0;
  // By now the child may have written everything. Each read must still return one message; a plain
  // byte stream could hand over "onethree" at once.
  ASSERT_EQ(IPC_ReadPipe(server, buf, sizeof buf, &n, 10000), 0u);
  EXPECT_EQ(std::string(buf, n), "one");
  ASSERT_EQ(IPC_ReadPipe(server, buf, sizeof buf, &n, 10000), 0u);
  EXPECT_EQ(std::string(buf, n), "three");
  EXPECT_EQ(IPC_ReadPipe(server, buf, sizeof buf, &n, 10000), IPC_ERR_MORE_DATA);
  EXPECT_EQ(std::string(buf, n), "a message longer");  // the buffer's 16 bytes
  // Sent after the third read: the child is blocked waiting for this answer and exits when it has
  // it.
  ASSERT_EQ(IPC_WritePipe(server, "ok", 2, &n), 0u);
  EXPECT_EQ(child.wait(20000), 0);
  // The client has gone: a read ends at once with nothing.
  EXPECT_EQ(IPC_ReadPipe(server, buf, sizeof buf, &n, 10000), 0u);
  // The 25 bytes that did not fit from the third message do not turn up here either.
  EXPECT_EQ(n, 0u);
  // With just 10 ms to wait the answer is the same, so the end of the connection is not taken for
  // a timeout.
  EXPECT_EQ(IPC_ReadPipe(server, buf, sizeof buf, &n, 10), 0u);
  EXPECT_EQ(IPC_ClosePipeServer(server), 0u);
}

TEST(IpcPipes, NamesThatReachNoServer) {
  char full[300];
  ASSERT_EQ(IPC_PipeName(full, sizeof full, "x"), 0u);
  // \PIPE\x has 7 characters, so a match at length minus 7 means the name ends with it, whatever
  // stands in front.
  EXPECT_EQ(std::string(full).rfind("\\PIPE\\x"), std::strlen(full) - 7);
  // Those 7 characters and a terminator would fill 8 bytes by themselves, leaving no room for the
  // front part.
  EXPECT_EQ(IPC_PipeName(full, 8, "x"), IPC_ERR_PIPE_NAME);
  struct Case {
    std::string name;
    ErrorCode expected;
  } cases[] = {
      {"\\\\.\\PIPE\\" + UniqueName("nobody"), OSL_ERR_FILE_NOT_FOUND},
      {"\\\\elsewhere-host\\PIPE\\x", OSL_ERR_NOT_SUPPORTED},  // no remote pipes
      {"no-pipe-name", OSL_ERR_BAD_FILE_TYPE},
      {"\\\\.\\FILES\\x", OSL_ERR_BAD_FILE_TYPE},
  };
  for (const Case& c : cases) {
    IpcPipe* p = nullptr;
    EXPECT_EQ(IPC_OpenPipe(&p, c.name.c_str(), 100), c.expected) << c.name;
    // A failed open leaves no handle behind that the caller would have to close.
    EXPECT_EQ(p, nullptr);
  }
  // A server that does not get a client gives up after its tries.
  IpcPipe* server = nullptr;
  ASSERT_EQ(IPC_CreatePipe(&server, UniqueName("lonely").c_str()), 0u);
  EXPECT_EQ(IPC_ConnectPipe(server, 20), IPC_ERR_TIMEOUT);
  IPC_ClosePipeServer(server);
}

}  // namespace
