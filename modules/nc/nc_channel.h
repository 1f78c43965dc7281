// nc_channel.h: the channel that carries request packets to the database
// engine and brings the replies back.
//
// A channel has one of two forms, chosen by whether a server name is given:
// - local: the engine library "dbm.so" (8 ordinals, from the program
//   directory) executes each packet in place in the caller's buffer and calls
//   the server callback directly;
// - network: a transport library (nc_transport.h) carries each packet to a
//   server, framed with checksum and sequence number, after a login packet;
//   the server may send callbacks before its reply, which are answered here.
// Both offer one operation to the request buffer: NC_ChannelRequest.
//
// The channel is a runtime block whose destroy handler closes it: freeing
// the block releases whatever its flags show as acquired.
//
// Received packets are outside input: their length is checked (a multiple of
// 4, at least a header, at most the buffer) before any field is read, the
// inline text of a callback is bounded by the packet, and a server that keeps
// sending callbacks instead of its reply is cut off after
// NC_MAX_CALLBACKS_PER_REQUEST.
#pragma once

#include "nc/nc_proto.h"
#include "nc/nc_transport.h"
#include "rt/osl_raw.h"

namespace rt {

// The engine library's entries, ordinals 1 to 8.
struct EngineDll {
  void* entry[NC_ENG_ORDINALS];

  template <class F>
  F fn(u32 ordinal) const {
    return reinterpret_cast<F>(entry[ordinal - 1]);
  }
};

struct NcChannel {
  u32 sessionOpen;    // a session handle was obtained (engine open or login)
  u32 sessionHandle;  // as the engine's open or the login reply gave it
  u32 network;        // made with a non-empty server name
  u32 engineInitialised;
  EngineDll engine;
  u32 engineLoaded;
  OslModule engineModule;
  TransportDll* transport;
  u32 transportLoaded;
  u32 transportInitialised;
  u32 connected;                 // a transport connection is open
  NcTransportBlock* connection;  // while connected
  NcTransportBlock* listener;    // made only by NC_Listen; closed with the channel
  // A request sent ahead (NC_ChannelSendAhead) whose reply is not taken yet:
  // the sequence it went with, and the pages a reply thrown away is read into.
  u32 aheadOut;
  u32 aheadSequence;
  u8* aheadScratch;
};

// ---- codes and texts -----------------------------------------------------------------

// A received packet whose length is not a multiple of 4, shorter than its
// kind needs or longer than the buffer; the connection is closed.
constexpr ErrorCode NC_ERR_BAD_PACKET = 0x1130681;
// The server sent more than NC_MAX_CALLBACKS_PER_REQUEST callbacks instead of
// its reply; the connection is closed.
constexpr ErrorCode NC_ERR_TOO_MANY_CALLBACKS = 0x1130682;
constexpr u32 NC_MAX_CALLBACKS_PER_REQUEST = 10000;
// The connection to the server could not be secured: the TLS handshake
// failed, the server's certificate is not the one trusted, or a plain
// connection was asked for to a server elsewhere. %1 the reason.
constexpr ErrorCode NC_ERR_TLS = 0x11306C3;
// An operating-system login to a server that is not reached through its
// local socket: only that socket tells the server who the client is.
constexpr ErrorCode NC_ERR_OS_LOGIN_NEEDS_SOCKET = 0x11306C5;
// A server's local socket in a folder that others than its owner may write
// to (or that is no folder): another user could have put a socket of his own
// there to pose as the server. %1 the socket's path.
constexpr ErrorCode NC_ERR_SOCKET_FOLDER_OPEN = 0x11306C6;

// The size of a callback packet up to its inline data.
constexpr u32 NC_CALLBACK_MIN_SIZE = NC_CB_INLINE;

// The engine library's file stem and the text of the resolve call.
constexpr const char* NC_ENGINE_NAME = "dbm";
constexpr const char* NC_RESOLVE_TEXT = "XXXXXXXXXX";

// ---- the operations ----------------------------------------------------------------

// A new zeroed channel under the innermost frame's owner, with its destroy
// handler; network when `server` is not empty. A local channel starts the
// engine at once (NC_StartLocalEngine).
NcChannel* NC_CreateChannel(const char* server, u32 cacheKb, u32 commitCache, u32 zero);
// Local channel only (nothing on a network channel): loads the engine,
// checks its version (NC_ERR_ENGINE_VERSION before init unless it is
// NC_PROTOCOL_VERSION) and initialises it; an init failure is raised with
// argument 1 the engine's message when it left one.
void NC_StartLocalEngine(NcChannel* ch, u32 cacheKb, u32 commitCache, u32 zero);
// Opens the session: locally through the engine's open entry; over the
// network by loading, initialising, resolving and connecting the transport
// of `netType` and exchanging the login packet. Returns the session handle
// and stores it in the channel. Failures are raised by the transport error
// rule (NC_RaiseTransport, nc_request.h).
u32 NC_ConnectNetwork(NcChannel* ch, u32 clientKind, const char* server, const char* netType,
                      NcCallbackFn callback, u32 progressPeriod);
// Executes one packet (NC_BUFFER_SIZE bytes of room); returns 0 or the
// channel's ErrorCode. A failed network request closes the channel. A reply
// whose length is not sound fails with NC_ERR_BAD_PACKET.
ErrorCode NC_ChannelRequest(NcChannel* ch, u8* packet);
// NC_ChannelRequest in the request buffer's exchange form (context: the channel).
ErrorCode NC_ChannelExchange(void* channel, u8* packet);
// One network round trip: numbers, checksums and sends the packet, receives
// the reply into the same buffer (at most `capacity` bytes), answers the
// server's callbacks on the way. 0 or an ErrorCode; an error status in the
// reply is the caller's to map (0 is returned).
ErrorCode NC_Exchange(NcChannel* ch, u8* packet, u32 capacity);
// Asking ahead (network channels only; one request at a time): sends the
// packet now and leaves its reply on the connection. NC_ChannelTakeAhead
// takes it into `packet` (*taken 1) when it is still outstanding, else
// leaves the packet alone (*taken 0: another exchange took and threw it
// away, or the channel is not the one it went by). Every other exchange of
// the channel first takes the reply outstanding into pages of its own and
// throws it away, keeping only its sequence number. A failure closes the
// channel, as a failed request does. The context is the channel.
ErrorCode NC_ChannelSendAhead(void* channel, u8* packet);
ErrorCode NC_ChannelTakeAhead(void* channel, u8* packet, u32* taken);
// Releases what the flags show as acquired: the transport with its
// connection and listener, the engine with its session. Never raises.
void NC_CloseChannel(NcChannel* ch);

// Further operations of the family, not used by the driver itself.
// Starts the engine and connects in one call.
u32 NC_OpenEngineChannel(NcChannel* ch, u32 cacheKb, u32 commitCache, u32 zero, u32 clientKind,
                         const char* server, const char* netType, NcCallbackFn callback,
                         u32 progressPeriod);
// Loads and initialises the transport of `netType` only (init(name, a, b)).
void NC_InitTransport(NcChannel* ch, const char* netType, u32 a, u32 b);
// The initialised transport's resolve value for a server name.
i32 NC_ResolveServer(NcChannel* ch, const char* server);
// Opens a listening endpoint into the channel's listener field, on `port`,
// or on the resolved value of `name` when port is 0.
void NC_Listen(NcChannel* ch, const char* name, i32 port);

// ---- server callbacks ------------------------------------------------------------------

// The relay between server callbacks and the runtime's message and progress
// hooks (DB_ProgressOpen, DB_ProgressUpdate); returns the answer word.
// Progress handles cross the wire as 32-bit ids of a handle table: an id the
// relay did not hand out is never passed to the hooks.
u32 NC_ServerCallback(u32, u32, u32 progress, u32 message, uptr arg1, uptr arg2);
// 1 while a server callback is being handled (the power listener refuses a
// suspend then).
u32 NC_InServerCallback();
// The callback function a network exchange calls, stored by NC_ConnectNetwork.
NcCallbackFn NC_CurrentCallback();
// The most progress indicators a server may hold open at once.
constexpr u32 NC_PROGRESS_SLOTS = 64;

}  // namespace rt
