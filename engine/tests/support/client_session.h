// client_session.h: a session of the client with a request buffer of its
// own, reached in one of three ways:
// - through the client's channel to dbm.so (an empty server name) or, with
//   "HOST:PORT", through nc_tcp.so to a server, both loaded from the output
//   folder as the driver loads them;
// - through an engine in this process (engine/exec.h), the exchange calling
//   its execute() and keeping a copy of each request and reply.
// use() makes the session's buffer the process's one, so that the client's
// request functions (nc_request.h) and the stubs of client_stubs.h address
// it; a test with two sessions switches between them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/tests/db_fixture.h"
#include "engine/exec.h"
#include "nc/nc_channel.h"
#include "nc/nc_request.h"
#include "rt/byteorder.h"
#include "rt/mem.h"
#include "client_stubs.h"

namespace engtest {

using rt::u32;
using rt::u8;

// Runs work in a region that keeps texts: the code it raised, 0 for none.
template <class F>
rt::ErrorCode Raised(F&& work) {
  return dbtest::raise(work).code;
}

// The table made and loaded with `records` in one committed transaction,
// its definition stamp `stamp`.
inline ClientTable LoadedClientTable(const rt::TD* td, u32 stamp,
                                     const std::vector<std::string>& records) {
  ClientTable t(td, 0, stamp);
  EXPECT_EQ(Raised([&] {
              t.create();
              for (const std::string& r : records) t.write(rt::NC_OP_INSERT, r, false);
              EndTransaction(true);
            }),
            0u);
  t.ended();
  return t;
}

class ClientSession {
 public:
  ClientSession() = default;
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;
  ~ClientSession() { close(); }

  // Opens the channel and its session (raises as the client's channel
  // does; run it in a region).
  void open(const char* server) {
    init();
    channel_ = rt::NC_CreateChannel(server, 8000, 1, 0);
    // Made under the caller's region; kept until close().
    rt::MEM_SetOwner(channel_, rt::MEM_DefaultOwner);
    handle_ = rt::NC_ConnectNetwork(channel_, rt::NC_CLIENT_KIND, server, "tcp",
                                    rt::NC_ServerCallback, 1000);
    buf_.exchange = rt::NC_ChannelExchange;
    buf_.exchangeContext = channel_;
    buf_.network = channel_->network;
    if (channel_->network) {
      buf_.sendAhead = rt::NC_ChannelSendAhead;
      buf_.takeAhead = rt::NC_ChannelTakeAhead;
      buf_.aheadContext = channel_;
    }
    connect();
  }
  // A session of an engine in this process.
  void open(engine::Engine& engine) {
    init();
    engine_ = &engine;
    EXPECT_EQ(engine.openSession(rt::NC_CLIENT_KIND, "", handle_), 0u);
    buf_.exchange = &ClientSession::Execute;
    buf_.exchangeContext = this;
    connect();
  }
  void use() { rt::NC_SetBuffer(&buf_); }
  // Ends the session: the channel closes it, or the engine is told.
  void close() {
    if (rt::NC_Buffer() == &buf_) rt::NC_SetBuffer(nullptr);
    if (channel_) rt::MEM_Free(channel_);
    channel_ = nullptr;
    if (engine_) engine_->closeSession(handle_);
    engine_ = nullptr;
    if (buf_.buffer) rt::NC_FreeBuffer(buf_);
  }
  u32 handle() const { return handle_; }
  rt::NcRequestBuffer& buffer() { return buf_; }
  rt::NcChannel* channel() const { return channel_; }

  // With an engine in this process: every packet as sent and its reply.
  std::vector<std::vector<u8>> requests, replies;

 private:
  void init() { ASSERT_EQ(rt::NC_InitBuffer(buf_), 0u); }
  void connect() {
    rt::RT_StoreLE32(buf_.buffer + rt::NC_HDR_SESSION, handle_);
    buf_.connected = 1;
    use();
  }
  static rt::ErrorCode Execute(void* context, u8* packet) {
    auto* s = static_cast<ClientSession*>(context);
    s->requests.emplace_back(packet, packet + rt::RT_LoadLE16(packet) + 2u);
    EXPECT_EQ(s->engine_->execute(s->handle_, packet), engine::ExecResult::Done);
    s->replies.emplace_back(packet, packet + rt::RT_LoadLE16(packet) + 2u);
    return 0;
  }

  rt::NcRequestBuffer buf_;
  rt::NcChannel* channel_ = nullptr;
  engine::Engine* engine_ = nullptr;
  u32 handle_ = 0;
};

}  // namespace engtest
