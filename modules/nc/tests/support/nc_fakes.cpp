// nc_fakes.cpp: the shared fixture of the nc tests, the fake server and the
// packet helpers.
#include "support/nc_fakes.h"

#include "nc/nc_auth.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "rt/err_text.h"
#include "rt/mem.h"
#include "rt/paths.h"
#include "rt/rt_services.h"

namespace nctest {

using namespace rt;

// The length word leaves out its own two bytes, so a 48-byte packet stores 46. The checksum stays
// zero until Seal runs, which has to come after the last field is written.
Packet MakePacket(u32 bytes, u8 kind, u16 sequence) {
  Packet p(bytes, 0);
  RT_StoreLE16(p.data() + NC_HDR_LENGTH, static_cast<u16>(bytes - 2));
  RT_StoreLE16(p.data() + NC_HDR_SEQUENCE, sequence);
  p[NC_HDR_KIND] = kind;
  return p;
}

void Seal(Packet& p) {
  // Over what the length word names, within the packet's own bytes (a test
  // may make the word lie).
  const u32 named = RT_LoadLE16(p.data() + NC_HDR_LENGTH) >= 2 ? RT_LoadLE16(p.data()) - 2u : 0u;
  // With a length word of 46, 44 bytes are summed, from offset 4 to the end of a 48-byte packet; a
  // length word below 2 sums none. The packet must hold at least 4 bytes, or the subtraction wraps
  // around.
  const u32 bytes = std::min<u32>(named, static_cast<u32>(p.size()) - 4);
  RT_StoreLE16(p.data() + NC_HDR_CHECKSUM, NC_Fold16(NC_XorWords(p.data() + 4, bytes)));
}

Packet Reply(const Packet& request, u32 status, u32 bodyBytes) {
  // Kind, session and the other header fields carry over from the request, which must therefore be
  // at least NC_HEADER_SIZE bytes long.
  Packet p(request.begin(), request.begin() + NC_HEADER_SIZE);
  p.resize(NC_HEADER_SIZE + bodyBytes, 0);
  RT_StoreLE16(p.data() + NC_HDR_LENGTH, static_cast<u16>(p.size() - 2));
  // The cast makes the sequence wrap, so 65535 is answered with 0.
  RT_StoreLE16(p.data() + NC_HDR_SEQUENCE, static_cast<u16>(Half(request, NC_HDR_SEQUENCE) + 1));
  RT_StoreLE32(p.data() + NC_HDR_STATUS, status);
  Seal(p);
  return p;
}

Packet Callback(u16 sequence, u32 progress, u32 message, u32 arg1, u32 arg2,
                const std::string& inlineData) {
  // Inline data is rounded up to whole words: 5 bytes take 8, and the last 3 keep the zeros of
  // MakePacket.
  Packet p = MakePacket(NC_CB_INLINE + static_cast<u32>((inlineData.size() + 3) / 4 * 4),
                        NC_PKT_CALLBACK, sequence);
  RT_StoreLE32(p.data() + NC_CB_PROGRESS, progress);
  RT_StoreLE32(p.data() + NC_CB_MESSAGE, message);
  RT_StoreLE32(p.data() + NC_CB_ARG1, arg1);
  RT_StoreLE32(p.data() + NC_CB_ARG2, arg2);
  std::memcpy(p.data() + NC_CB_INLINE, inlineData.data(), inlineData.size());
  Seal(p);
  return p;
}

// Neither reader checks its offset; the whole word must lie inside the packet.
u32 Word(const Packet& p, u32 offset) { return RT_LoadLE32(p.data() + offset); }
u16 Half(const Packet& p, u32 offset) { return RT_LoadLE16(p.data() + offset); }

// ---- the fake server ---------------------------------------------------------------

void FakeServer::Default(FakeServer& s, const Packet& p) {
  if (p[NC_HDR_KIND] == NC_PKT_LOGIN) {
    Packet r = Reply(p, 0, NC_LOGIN_PACKET_SIZE - NC_HEADER_SIZE);
    // Reply has already sealed the packet, so writing the handle calls for a second Seal.
    RT_StoreLE32(r.data() + NC_HDR_SESSION, s.sessionHandle);
    Seal(r);
    s.queued.push_back(r);
  } else if (p[NC_HDR_KIND] == NC_PKT_REQUEST) {
    s.queued.push_back(Reply(p));
  }
}

FakeServer& Server() {
  static FakeServer s;
  return s;
}

namespace {

i16 serverSend(NcTransportBlock*, const u8* packet) {
  FakeServer& s = Server();
  Packet p(packet, packet + RT_LoadLE16(packet) + 2);
  // Proofs bypass both `sent` and onPacket, so a test that counts requests doesn't see them. One
  // flag stands for the pending answer, so two proofs in a row still get a single answer.
  if (p[NC_HDR_KIND] == NC_PKT_AUTH) {
    s.proofs.push_back(p);
    s.proofAnswer = true;
    return 0;
  }
  s.sent.push_back(p);
  // The packet is logged first, so a handler finds it as the last element of `sent`. Without a
  // handler nothing is queued here.
  if (s.onPacket) s.onPacket(s, p);
  return 0;
}

// Hands out the next queued packet as a transport would: at most `capacity`
// bytes of it, whatever its length word says.
i16 serverReceive(NcTransportBlock*, u8* buffer, u32 capacity) {
  FakeServer& s = Server();
  if (s.proofAnswer) {
    s.proofAnswer = false;
    Packet r = MakePacket(NC_HEADER_SIZE, NC_PKT_AUTH, 1);
    RT_StoreLE32(r.data() + NC_HDR_STATUS, s.proofStatus);
    Seal(r);
    std::memcpy(buffer, r.data(), std::min<size_t>(r.size(), capacity));
    return 0;
  }
  // A test can play a lost connection by leaving the queue empty.
  if (s.queued.empty()) return -(NC_TCP_ERRNO_BASE + 104);  // connection reset
  const Packet p = s.queued.front();
  s.queued.pop_front();
  std::memcpy(buffer, p.data(), std::min<size_t>(p.size(), capacity));
  return 0;
}

}  // namespace

// ---- raising ---------------------------------------------------------------------------

Raised RaisedBy(const std::function<void()>& work) {
  // Messages left by earlier work are dropped, so what is in the list afterwards comes from this
  // call.
  rttest::shownMessages().clear();
  Raised r;
  if (rttest::region(EXC_REPORT_KEEP, work)) {
    r.code = ERR_LastCode();
    // The text block is the caller's once taken: it is copied into the result, then freed.
    if (MessageBlock* m = ERR_TakeText()) {
      r.text = m->text;
      MEM_Free(m);
    }
  }
  return r;
}

// ---- the fixture ---------------------------------------------------------------------

std::string FakeFolder() {
  std::string s = NC_TESTLIB_DIR "/";
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

bool Mapped(const void* p) {
  // mincore accepts only a page-aligned address, so with 4096-byte pages 0x5123 becomes 0x5000. It
  // fails for an unmapped page; the residency byte is ignored, since a page that is swapped out is
  // still mapped. An address reused by a later mapping also counts as mapped.
  const uptr page = static_cast<uptr>(sysconf(_SC_PAGESIZE));
  unsigned char resident;
  return mincore(reinterpret_cast<void*>(reinterpret_cast<uptr>(p) & ~(page - 1)), 1, &resident) ==
         0;
}

void FakeLibsTest::SetUp() {
  ASSERT_EQ(OSL_SetProgramDirectory(FakeFolder().c_str()), 0u);
  rttest::ChangeServices([](RtServices& s) {
    s.findTextFile = [](char* out, u32 size, const char*) {
      std::snprintf(out, size, "%s", VELDR_OUT_DIR "/veldr.etx");
    };
  });
  // Opening a library that is already loaded yields the same instance, so the scripts set through
  // these handles are the ones any other user of the same files sees.
  m_engineLib = dlopen(NC_TESTLIB_DIR "/dbm.so", RTLD_NOW | RTLD_LOCAL);
  m_transportLib = dlopen(NC_TESTLIB_DIR "/nc_fake.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(m_engineLib && m_transportLib) << dlerror();
  using EngineAccess = FakeEngineScript* (*)();
  using TransportAccess = FakeTransportScript* (*)();
  m_engine = reinterpret_cast<EngineAccess>(dlsym(m_engineLib, "veldr_fake_engine_script"))();
  m_transport =
      reinterpret_cast<TransportAccess>(dlsym(m_transportLib, "veldr_fake_transport_script"))();
  *m_engine = FakeEngineScript{};
  *m_transport = FakeTransportScript{};
  m_transport->send = serverSend;
  m_transport->receive = serverReceive;
  // The reset also empties onPacket, so the default handler is put in afterwards. The runtime
  // starts last, with scripts and server ready.
  Server() = FakeServer{};
  Server().onPacket = FakeServer::Default;
  RuntimeTest::SetUp();
}

void FakeLibsTest::TearDown() {
  // The runtime ends while both libraries are still loaded; the script pointers lead into them and
  // must not be used after dlclose.
  RuntimeTest::TearDown();
  *m_engine = FakeEngineScript{};
  *m_transport = FakeTransportScript{};
  dlclose(m_engineLib);
  dlclose(m_transportLib);
  ASSERT_EQ(OSL_SetProgramDirectory(""), 0u);
}

}  // namespace nctest
