// The transport binding: loading by net type, results as ErrorCodes, the
// blocks and name copies of connect, listen, accept, disconnect and close,
// and the resolve cell.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nc/nc_transport.h"
#include "support/nc_fakes.h"

using namespace rt;
using namespace nctest;

namespace {

// What the scripted entries answer and what they saw.
struct Script {
  // The result that the scripted entries return; a test sets it before the call it is meant for.
  i16 r = 0;
  u32 moduleWord = 0;  // left by init
  u16 lastError = NC_TCP_MODULE;
  NcTransportBlock* block = nullptr;
  const char* name = nullptr;
  size_t nameBytes = 0;
  std::vector<u8> nameCopy;
};
Script g;

// The module word is written even when the result is a failure, as the caller needs it to build
// the error code.
i16 scriptInit(u32* moduleWord, const char*, u32, u32) {
  *moduleWord = g.moduleWord;
  return g.r;
}
i16 scriptResult() { return g.r; }
u16 scriptLastError() { return g.lastError; }
// Serves connect and listen alike. The bytes are copied during the call, because the name's memory
// is freed before the caller gets control back.
i16 scriptOpen(NcTransportBlock* block, const char* name, i32) {
  g.block = block;
  g.name = name;
  g.nameBytes = NC_PageBytes(name);
  g.nameCopy.assign(name, name + g.nameBytes);
  return g.r;
}
i16 scriptBlock(NcTransportBlock* block) {
  g.block = block;
  return g.r;
}
// Records the new connection's block, not the endpoint's, so that a test can see whether a failed
// accept freed it.
i16 scriptAccept(NcTransportBlock*, NcTransportBlock* conn) { return scriptBlock(conn); }

ErrorCode g_reported = 0;
std::string g_reportFile, g_reportFormat;
void report(const char* file, u32, const char* format, ErrorCode code) {
  g_reportFile = file;
  g_reportFormat = format;
  g_reported = code;
}

class TransportTest : public FakeLibsTest {
 protected:
  void SetUp() override {
    FakeLibsTest::SetUp();
    // The script is shared by the tests, so a fresh one removes the results and pointers an
    // earlier test left.
    g = Script{};
    transport().init = scriptInit;
    transport().terminate = scriptResult;
    transport().lastError = scriptLastError;
    transport().connect = scriptOpen;
    transport().listen = scriptOpen;
    transport().disconnect = scriptBlock;
    transport().close = scriptBlock;
    transport().accept = scriptAccept;
    char name[OSL_NAME_MAX];
    ASSERT_EQ(NC_LoadTransport(&t, kNetType, name), 0u);
  }
  void TearDown() override {
    NC_UnloadTransport(t);
    // The hook is global, and left set it would go on reporting in later tests.
    NC_TransportReportHook = nullptr;
    FakeLibsTest::TearDown();
  }
  TransportDll* t = nullptr;
};

TEST_F(TransportTest, LoadsByNetTypeAndLeavesTheNameTried) {
  struct Case {
    const char* netType;
    ErrorCode rc;
    std::string name;
  };
  // A refused net type comes back unchanged as the name, since no file name was made from it.
  // "tcp" is a valid word and fails later, in the loader, so the full path tried is left.
  // "elevenchars" is a plain word but, at 11 characters, too long.
  const Case cases[] = {
      {"fake", 0, "nc_fake.so"},
      {"tcp", OSL_ERR_MOD_NOT_FOUND, FakeFolder() + "nc_tcp.so"},
      // The net type becomes part of a file name: nothing but a plain word.
      {"", NC_ERR_BAD_NET_TYPE, ""},
      {"..\\fake", NC_ERR_BAD_NET_TYPE, "..\\fake"},
      {"/tmp/x", NC_ERR_BAD_NET_TYPE, "/tmp/x"},
      {"elevenchars", NC_ERR_BAD_NET_TYPE, "elevenchars"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.netType);
    // Starts as the fixture's library, so that a failed load has to set it to null itself.
    TransportDll* loaded = t;
    char name[OSL_NAME_MAX] = "?";
    EXPECT_EQ(NC_LoadTransport(&loaded, c.netType, name), c.rc);
    EXPECT_EQ(name, c.name);
    if (c.rc) {
      EXPECT_EQ(loaded, nullptr);
    } else {
      ASSERT_NE(loaded, nullptr);
      EXPECT_STREQ(loaded->fileName, "nc_fake.so");
      for (void* entry : loaded->entry) EXPECT_NE(entry, nullptr);
      // This is a second load beside the fixture's, with its own unload; t stays loaded for
      // TearDown.
      NC_UnloadTransport(loaded);
    }
  }
}

TEST_F(TransportTest, LibraryResultsBecomeErrorCodes) {
  enum Call { kInit, kTerminate, kConnect };
  struct Case {
    const char* what;
    Call call;
    i16 r;
    u32 moduleWord;
    u16 lastError;
    ErrorCode code;
  };
  // A code is 0x1000000 combined with the module's low 8 bits shifted left by 16 and the low 16
  // bits of the negated result. Module 0x17 and -5 give 0x1170005; module 0x1F4 is cut to 0xF4,
  // and with -5 gives 0x1F40005. A result of -1002 ends in 0x3EA. For terminate anything but 0
  // fails, so 7 is negated to 0xFFF9, while connect takes 3 as success.
  const Case cases[] = {
      {"init with its module word", kInit, -5, 0x17, NC_TCP_MODULE, 0x1170005},
      {"init leaving the word 0 asks the last-error entry", kInit, -1, 0, NC_TCP_MODULE, 0x1F40001},
      {"only the low 16 bits of the word count", kInit, -5, 0x20017, NC_TCP_MODULE, 0x1170005},
      // A module above 8 bits would otherwise spill into the flag bits.
      {"a wide module word is cut to its module", kInit, -5, 0x1F4, 0, 0x1F40005},
      {"a wide last-error module is cut too", kTerminate, -5, 0, 0x1F4, 0x1F40005},
      {"a transport errno", kConnect, -1002, 0, NC_TCP_MODULE, 0x1F403EA},
      {"a positive result of terminate fails", kTerminate, 7, 0, NC_TCP_MODULE, 0x1F4FFF9},
      {"a positive result of connect succeeds", kConnect, 3, 0, NC_TCP_MODULE, 0},
      {"0 succeeds", kInit, 0, 0x17, NC_TCP_MODULE, 0},
  };
  NC_TransportReportHook = report;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g.r = c.r;
    g.moduleWord = c.moduleWord;
    g.lastError = c.lastError;
    // Reset for each case: a success expects 0 here, and an earlier case's code would otherwise
    // remain.
    g_reported = 0;
    NcTransportBlock* conn = nullptr;
    ErrorCode rc = 0;
    switch (c.call) {
      case kInit:
        rc = NC_TrInit(t, "nc_fake.so", 1, 1);
        break;
      case kTerminate:
        rc = NC_TrTerminate(t);
        break;
      case kConnect:
        rc = NC_TrConnect(t, &conn, "srv", 7046);
        break;
    }
    EXPECT_EQ(rc, c.code);
    EXPECT_EQ(g_reported, c.code);
    if (c.code) {
      EXPECT_EQ(g_reportFile, "NC_INT");
      EXPECT_EQ(g_reportFormat, "NC_Error %d ");
    }
    // The script must succeed again, or the disconnect of the case that connected would fail too.
    g.r = 0;
    if (conn) {
      EXPECT_EQ(NC_TrDisconnect(conn), 0u);
    }
  }
}

TEST_F(TransportTest, ConnectAndListenGetAZeroedNameCopy) {
  // The lengths lie on both sides of the 16-character minimum: "abc" and the empty name get 17
  // bytes, the 20 letters get 21.
  const std::string names[] = {"abc", "", std::string(20, 'n')};
  for (bool listen : {false, true}) {
    for (const std::string& name : names) {
      SCOPED_TRACE(name + (listen ? " listen" : " connect"));
      NcTransportBlock* block = nullptr;
      ASSERT_EQ(listen ? NC_TrListen(t, &block, name.c_str(), 1)
                       : NC_TrConnect(t, &block, name.c_str(), 1),
                0u);
      // A different address proves that the library is given a copy and not the caller's string.
      EXPECT_NE(g.name, name.c_str());
      ASSERT_EQ(g.nameBytes, std::max<size_t>(16, name.size()) + 1);
      std::vector<u8> want(g.nameBytes, 0);
      std::memcpy(want.data(), name.data(), name.size());
      // The whole buffer is compared, so the bytes after the name must be zero and not just the
      // first of them.
      EXPECT_EQ(g.nameCopy, want);
      EXPECT_EQ(block, g.block);
      EXPECT_EQ(block->transport, t);
      // The name copy is gone even after a success, so a library must not keep the pointer; the
      // block lives on until disconnect or close.
      EXPECT_FALSE(Mapped(g.name));
      EXPECT_EQ(listen ? NC_TrClose(block) : NC_TrDisconnect(block), 0u);
    }
  }
}

TEST_F(TransportTest, BlocksAreFreedOnFailureAndByDisconnectAndCloseWhateverTheResult) {
  // A failed connect or listen frees its block and name copy.
  for (bool listen : {false, true}) {
    g.r = -1002;
    // A non-null start value, so that the null below must have been written by the failing call.
    NcTransportBlock* block = reinterpret_cast<NcTransportBlock*>(1);
    EXPECT_EQ(listen ? NC_TrListen(t, &block, "abc", 1) : NC_TrConnect(t, &block, "abc", 1),
              0x1F403EAu);
    EXPECT_EQ(block, nullptr);
    // The caller gets no block back, so the address that the entry saw is used to check that it
    // was freed.
    EXPECT_FALSE(Mapped(g.block));
    EXPECT_FALSE(Mapped(g.name));
  }
  // Disconnect and close free the block even when the library fails.
  for (bool listen : {false, true}) {
    g.r = 0;
    NcTransportBlock* block = nullptr;
    ASSERT_EQ(listen ? NC_TrListen(t, &block, "abc", 1) : NC_TrConnect(t, &block, "abc", 1), 0u);
    // Switched to failure after the open has succeeded, so that the disconnect or close alone
    // fails.
    g.r = -5;
    EXPECT_EQ(listen ? NC_TrClose(block) : NC_TrDisconnect(block), 0x1F40005u);
    EXPECT_FALSE(Mapped(block));
  }
  // Accept: a connection of the endpoint's transport, or nothing.
  g.r = 0;
  NcTransportBlock* endpoint = nullptr;
  ASSERT_EQ(NC_TrListen(t, &endpoint, "abc", 1), 0u);
  NcTransportBlock* conn = nullptr;
  ASSERT_EQ(NC_TrAccept(endpoint, &conn), 0u);
  EXPECT_EQ(conn->transport, t);
  EXPECT_EQ(NC_TrDisconnect(conn), 0u);
  g.r = -1;
  // conn still holds the address of the connection just freed, so the null below shows that a
  // failed accept clears it.
  EXPECT_EQ(NC_TrAccept(endpoint, &conn), 0x1F40001u);
  EXPECT_EQ(conn, nullptr);
  EXPECT_FALSE(Mapped(g.block));
  g.r = 0;
  EXPECT_EQ(NC_TrClose(endpoint), 0u);
}

// The cell holds the text's address on entry; the library's 16-bit value
// comes back sign-extended.
i16 resolveMinusTwo(const char*, uptr* cell, const char*, u32 flag, const char* text) {
  // A wrong cell or flag gives -99, which makes the resolve fail and the test with it.
  if (*cell != reinterpret_cast<uptr>(text) || flag != 1) return -99;
  *cell = (*cell & ~uptr{0xFFFF}) | 0xFFFE;
  return 0;
}
// Writes 5 before it fails, so that the test can tell whether a failed call's cell reaches the
// caller.
i16 resolveFails(const char*, uptr* cell, const char*, u32, const char*) {
  *cell = 5;
  return -3;
}

TEST_F(TransportTest, ResolveSeesTheTextInItsCellAndSignExtendsTheValue) {
  i32 value = 0;
  transport().resolve = resolveMinusTwo;
  EXPECT_EQ(NC_TrResolve(t, "nc_fake.so", &value, "srv", 1, "XXXXXXXXXX"), 0u);
  // The cell keeps the upper bits of the text's address above 0xFFFE. The low 16 bits alone count,
  // and read as a signed value they are -2.
  EXPECT_EQ(value, -2);
  transport().resolve = resolveFails;
  value = 9;
  EXPECT_EQ(NC_TrResolve(t, "nc_fake.so", &value, "srv", 1, "XXXXXXXXXX"), 0x1F40003u);
  // The caller's value stays as it was and does not become the 5 left in the cell.
  EXPECT_EQ(value, 9);
}

}  // namespace
