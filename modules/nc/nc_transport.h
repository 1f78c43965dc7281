// nc_transport.h: the binding of a network transport library.
//
// A network channel (nc_channel.h) reaches a database server through a
// transport library chosen by the data source's net type and loaded at run
// time: "nc_" + net type + the runtime's library suffix, from the program
// directory, with its 16 entry points by ordinal (nc_proto.h gives their
// calling convention). The wrappers here turn the library's signed 16-bit
// results into ErrorCodes and own the blocks the library fills: the
// TransportDll, connection and endpoint blocks and the name copies all come
// from raw pages (NC_AllocPages), outside the runtime's block tree.
//
// Nothing here raises: every failure is returned as an ErrorCode. How callers
// raise them (module 0xF4 numbers from 1000 up become NC_ERR_TRANSPORT) is in
// nc_channel.cpp.
#pragma once

#include "nc/nc_proto.h"
#include "rt/osl_raw.h"

namespace rt {

// A loaded transport library: its module, the entries of ordinals 1 to 16
// and the file name it was loaded by (handed to init and resolve).
struct TransportDll {
  OslModule module;
  void* entry[NC_TR_ORDINALS];
  char fileName[OSL_NAME_MAX];

  template <class F>
  F fn(u32 ordinal) const {
    return reinterpret_cast<F>(entry[ordinal - 1]);
  }
};

// The longest net type: the connection keeps it in 11 bytes.
constexpr u32 NC_NET_TYPE_MAX = 10;
// A net type that is empty, longer than 10 characters or holds anything but
// letters, digits, "_" and "-" (it becomes part of a file name). %1 the net type.
constexpr ErrorCode NC_ERR_BAD_NET_TYPE = 0x1130680;

// ---- raw pages ------------------------------------------------------------------

// Zeroed read-write pages straight from the system holding at least `size`
// bytes; null when the system refuses them. The size asked for is kept in
// front of the returned address, so NC_FreePages needs only the address.
void* NC_AllocPages(size_t size);
// Returns pages of NC_AllocPages; null does nothing.
void NC_FreePages(void* address);
// The size NC_AllocPages was asked for.
size_t NC_PageBytes(const void* address);

// ---- loading ------------------------------------------------------------------------

// Loads "nc_" + netType + ".so" from the program directory and takes its 16
// ordinals into a new TransportDll. `nameBuffer` (OSL_NAME_MAX bytes) receives
// the library's file name, which the channel hands to init and resolve; on
// failure it holds the name tried and the loader's error is returned (*out
// stays null).
ErrorCode NC_LoadTransport(TransportDll** out, const char* netType, char* nameBuffer);
// Frees the library and the block; null does nothing.
void NC_UnloadTransport(TransportDll* transport);

// ---- the wrappers ------------------------------------------------------------------
//
// Each returns 0 or an ErrorCode: for a library result r other than 0 (below
// 0 for connect, listen, accept and resolve) the code is
// ERR_FLAG_ERROR | m << 16 | (u16)-r, where m is the module word that init left
// or, when that is 0 and for every other wrapper, the last-error entry's
// result, cut to the 8 bits of the module field.

ErrorCode NC_TrInit(TransportDll* t, const char* name, u32 a, u32 b);
ErrorCode NC_TrTerminate(TransportDll* t);
// Connects to `server` (passed to the library as a zeroed copy of
// max(16, length) + 1 bytes) into a new connection block, handed out through
// *out only on success; block and copy are freed on failure.
ErrorCode NC_TrConnect(TransportDll* t, NcTransportBlock** out, const char* server, i32 port);
// Disconnects and frees the block whatever the library reports.
ErrorCode NC_TrDisconnect(NcTransportBlock* conn);
ErrorCode NC_TrSend(NcTransportBlock* conn, const u8* packet);
ErrorCode NC_TrReceive(NcTransportBlock* conn, u8* buffer, u32 capacity);
// As connect, into a new endpoint block.
ErrorCode NC_TrListen(TransportDll* t, NcTransportBlock** out, const char* name, i32 port);
// A new connection block from an endpoint; it belongs to the endpoint's transport.
ErrorCode NC_TrAccept(NcTransportBlock* endpoint, NcTransportBlock** out);
// Closes an endpoint and frees its block whatever the library reports.
ErrorCode NC_TrClose(NcTransportBlock* endpoint);
// Entry 16: secures a connection (the TLS handshake and the check of the
// server) or gives an endpoint its certificate, as `options` says
// (NcTlsRequest of nc_proto.h); on failure the reason is in `error`.
ErrorCode NC_TrSecure(NcTransportBlock* block, const char* options, char* error, u32 errorSize);
// The transport's 16-bit value for a server name (our TCP transport: the
// port), sign-extended into *out on success.
ErrorCode NC_TrResolve(TransportDll* t, const char* name, i32* out, const char* server, u32 flag,
                       const char* text);

// Called on every failure of a wrapper with ("NC_INT", the wrapper's line,
// "NC_Error %d ", the code) when set; this system never sets it.
using NcReportHook = void (*)(const char* file, u32 line, const char* format, ErrorCode code);
extern NcReportHook NC_TransportReportHook;

}  // namespace rt
