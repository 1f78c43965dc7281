// nc_auth.h: the proof of the user a network client sends before its login
// packet, and the server's answer to it. It is a block of the channel and
// the server of our own, below the request protocol: the login packet and
// every request after it stay as they are.
//
// The proof travels inside the TLS connection (or over a plain connection,
// which the transport allows on loopback only), so it may carry the
// password itself: the server digests it with the user's ID as the runtime
// does and compares it with the User table's stored form, so that a stored
// digest read from the table is worth nothing at a login.
//
// Proof (client to server): a packet header (kind NC_PKT_AUTH, checksum,
// sequence 1), then u8 method, u8 user length, u8 password length, u8 0,
// the user ID and the password (no terminators), zeros to a whole word.
// Method NC_AUTH_OS_USER carries no texts: the client is the operating-system
// user its socket's peer credentials name, which only a server's local
// (Unix domain) socket knows; a server refuses it on any other connection.
// Answer: the header alone with kind NC_PKT_AUTH and the status (0, or the
// code of the refusal); a refusal closes the connection.
#pragma once

#include <string>

#include "nc/nc_proto.h"

namespace rt {

constexpr u8 NC_PKT_AUTH = 0x41;
constexpr u8 NC_AUTH_PASSWORD = 1;      // the user ID and its password
constexpr u8 NC_AUTH_OS_USER = 2;       // the peer's operating-system user, no texts
constexpr u32 NC_AUTH_FIELD_MAX = 250;  // the most bytes of the user ID or password
constexpr u32 NC_AUTH_METHOD = NC_HDR_BODY;
constexpr u32 NC_AUTH_USER_LENGTH = NC_HDR_BODY + 1;
constexpr u32 NC_AUTH_PASSWORD_LENGTH = NC_HDR_BODY + 2;
constexpr u32 NC_AUTH_TEXTS = NC_HDR_BODY + 4;
constexpr u32 NC_AUTH_PACKET_MAX = (NC_AUTH_TEXTS + 2 * NC_AUTH_FIELD_MAX + 3) / 4 * 4;

struct NcAuthProof {
  u8 method = NC_AUTH_PASSWORD;
  std::string user;
  std::string password;
};

// Writes the proof into `packet` (NC_AUTH_PACKET_MAX bytes of room) with its
// checksum; its size in bytes, or 0 when a text is too long or holds a zero.
u32 NC_BuildAuthProof(const NcAuthProof& proof, u8* packet);
// Reads a proof of `size` bytes (outside input): false when its length,
// kind, checksum, method or texts are not those of a proof (an
// operating-system proof with texts included).
bool NC_ParseAuthProof(const u8* packet, u32 size, NcAuthProof& out);

}  // namespace rt
