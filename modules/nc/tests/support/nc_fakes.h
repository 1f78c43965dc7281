// nc_fakes.h: what the channel, transport and connection tests share: a
// started runtime whose program directory holds the fake engine and fake
// transport, their scripts, a scriptable fake server behind the fake
// transport, and packet helpers.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "nc/testlibs/fake_libs.h"
#include "rt/tests/rt_fixture.h"

namespace nctest {

using rt::ErrorCode;

using Packet = std::vector<u8>;

// A zeroed packet of `bytes` bytes with its length word, kind and sequence.
Packet MakePacket(u32 bytes, u8 kind, u16 sequence);
// Sets the checksum of the packet's own bytes (as far as its length word names them).
void Seal(Packet& p);
// The reply to a client packet: same header, `bodyBytes` zero bytes of body,
// the status, sequence + 1, sealed.
Packet Reply(const Packet& request, u32 status = 0, u32 bodyBytes = 0);
// A server callback (kind 2) with the given sequence, message and arguments,
// `inline` from offset 48 (zero-padded to whole words), sealed.
Packet Callback(u16 sequence, u32 progress, u32 message, u32 arg1, u32 arg2,
                const std::string& inlineData = "");
u32 Word(const Packet& p, u32 offset);
u16 Half(const Packet& p, u32 offset);

// The server behind the fake transport. Every packet the client sends is
// logged, then handed to onPacket, which queues what receive hands out next.
// The default answers a login with the session handle and a request with an
// empty reply.
struct FakeServer {
  std::vector<Packet> sent;
  std::deque<Packet> queued;
  std::function<void(FakeServer&, const Packet&)> onPacket;
  u32 sessionHandle = 0x77;
  // The user's proofs before the login (kept apart from `sent`), and the
  // status their answer carries; the answer comes before anything queued.
  std::vector<Packet> proofs;
  u32 proofStatus = 0;
  bool proofAnswer = false;

  static void Default(FakeServer& s, const Packet& p);
};
FakeServer& Server();

// What a region that keeps its text raised: the code (0 when nothing was
// raised) and the composed text.
struct Raised {
  ErrorCode code = 0;
  std::string text;
};
Raised RaisedBy(const std::function<void()>& work);

// A started runtime with the fakes' folder as program directory and the
// shipped error texts of the output folder; both fakes loaded, their scripts
// cleared, the fake server reset and installed as the transport's send and
// receive.
class FakeLibsTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  FakeEngineScript& engine() { return *m_engine; }
  FakeTransportScript& transport() { return *m_transport; }
  // The fake transport's net type.
  static constexpr const char* kNetType = "fake";

 private:
  rttest::KeepServices m_services;
  void* m_engineLib = nullptr;
  void* m_transportLib = nullptr;
  FakeEngineScript* m_engine = nullptr;
  FakeTransportScript* m_transport = nullptr;
};

// The fakes' folder in the runtime's form (ending in "\").
std::string FakeFolder();
// Whether the page holding `p` is still mapped (pages of NC_AllocPages go
// back to the system when freed).
bool Mapped(const void* p);

}  // namespace nctest
