// tcp_transport.h: nc_tcp.so from the output folder, loaded the way the
// client's binding loads it (OSL_RawLoadDll, 16 ordinals), for the transport
// and server tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nc/nc_auth.h"
#include "nc/nc_proto.h"
#include "rt/byteorder.h"
#include "rt/osl_raw.h"
#include "rt/paths.h"

namespace tcptest {

struct Transport {
  rt::OslModule module = nullptr;
  void* table[rt::NC_TR_ORDINALS] = {};
  char tried[rt::OSL_NAME_MAX] = "";

  rt::ErrorCode load() {
    return rt::OSL_RawLoadDll(VELDR_OUT_DIR "/nc_tcp", rt::OSL_PATH_CURRENT, 1, &module, tried,
                              rt::NC_TR_ORDINALS, table);
  }
  ~Transport() { rt::OSL_RawFreeLibrary(&module); }

  template <class Fn>
  Fn entry(rt::u32 ordinal) const {
    return reinterpret_cast<Fn>(table[ordinal - 1]);
  }
  rt::i16 init(rt::u32* moduleWord) {
    return entry<rt::NcTrInitFn>(rt::NC_TR_INIT)(moduleWord, "nc_tcp.so", 1, 1);
  }
  rt::i16 connect(rt::NcTransportBlock* c, const char* server, rt::i32 port) {
    return entry<rt::NcTrConnectFn>(rt::NC_TR_CONNECT)(c, server, port);
  }
  rt::i16 disconnect(rt::NcTransportBlock* c) {
    return entry<rt::NcTrDisconnectFn>(rt::NC_TR_DISCONNECT)(c);
  }
  rt::i16 send(rt::NcTransportBlock* c, const rt::u8* packet) {
    return entry<rt::NcTrSendFn>(rt::NC_TR_SEND)(c, packet);
  }
  rt::i16 receive(rt::NcTransportBlock* c, rt::u8* buffer, rt::u32 capacity) {
    return entry<rt::NcTrReceiveFn>(rt::NC_TR_RECEIVE)(c, buffer, capacity);
  }
  rt::i16 listen(rt::NcTransportBlock* ep, const char* name, rt::i32 port) {
    return entry<rt::NcTrListenFn>(rt::NC_TR_LISTEN)(ep, name, port);
  }
  rt::i16 accept(rt::NcTransportBlock* ep, rt::NcTransportBlock* c) {
    return entry<rt::NcTrAcceptFn>(rt::NC_TR_ACCEPT)(ep, c);
  }
  rt::i16 close(rt::NcTransportBlock* ep) { return entry<rt::NcTrCloseFn>(rt::NC_TR_CLOSE)(ep); }
  // Entry 16 with `options`; the reason of a failure in `reason`.
  rt::i16 secure(rt::NcTransportBlock* b, const std::string& options, std::string& reason) {
    char text[rt::NC_TLS_ERROR_MAX] = "";
    rt::NcTlsRequest request{options.c_str(), text, sizeof text};
    const rt::i16 r =
        entry<rt::NcTrUnused16Fn>(rt::NC_TR_SECURE)(b, reinterpret_cast<rt::uptr>(&request));
    reason = text;
    return r;
  }
  // The port resolve writes for `server`, as the client reads it back:
  // the cell's low half, sign-extended.
  const char* text = "XXXXXXXXXX";
  rt::i16 resolve(const char* server, rt::uptr& cell) {
    cell = reinterpret_cast<rt::uptr>(text);
    return entry<rt::NcTrResolveFn>(rt::NC_TR_RESOLVE)("nc_tcp.so", &cell, server, 1, text);
  }
};

// The error result of an errno.
constexpr rt::i16 TcpError(int err) { return static_cast<rt::i16>(-(rt::NC_TCP_ERRNO_BASE + err)); }

// The user's proof before the login packet (nc/nc_auth.h): the status of the
// server's answer, ~0u when none came.
inline rt::ErrorCode ProveUser(Transport& tr, rt::NcTransportBlock* c, const std::string& user = "",
                               const std::string& password = "",
                               rt::u8 method = rt::NC_AUTH_PASSWORD) {
  rt::u8 p[rt::NC_AUTH_PACKET_MAX];
  rt::NcAuthProof proof;
  proof.method = method;
  proof.user = user;
  proof.password = password;
  if (!rt::NC_BuildAuthProof(proof, p)) return ~0u;
  if (tr.send(c, p) != 0 || tr.receive(c, p, rt::NC_HEADER_SIZE) != 0) return ~0u;
  EXPECT_EQ(p[rt::NC_HDR_KIND], rt::NC_PKT_AUTH);
  EXPECT_EQ(rt::RT_LoadLE16(p + rt::NC_HDR_CHECKSUM), rt::NC_PacketChecksum(p));
  return rt::RT_LoadLE32(p + rt::NC_HDR_STATUS);
}

// A login packet of this protocol version in `p` (32 bytes).
inline void BuildLogin(rt::u8* p) {
  std::memset(p, 0, rt::NC_LOGIN_PACKET_SIZE);
  rt::RT_StoreLE16(p + rt::NC_HDR_LENGTH, rt::NC_LOGIN_PACKET_SIZE - 2);
  p[rt::NC_HDR_KIND] = rt::NC_PKT_LOGIN;
  rt::RT_StoreLE16(p + rt::NC_HDR_SEQUENCE, 1);
  rt::RT_StoreLE32(p + rt::NC_LOGIN_VERSION, rt::NC_PROTOCOL_VERSION);
  rt::RT_StoreLE32(p + rt::NC_LOGIN_CLIENT, rt::NC_CLIENT_KIND);
  rt::RT_StoreLE16(p + rt::NC_HDR_CHECKSUM, rt::NC_PacketChecksum(p));
}

// The socket of a connection or endpoint block.
inline int SocketOf(const rt::NcTransportBlock& b) { return static_cast<int>(b.word[0]); }

}  // namespace tcptest
