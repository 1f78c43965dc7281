// nc_request.h: the process's one request buffer, in which request stubs
// queue their requests and into which the replies are read back, and the
// sending, flush and error-mapping rules around it (docs/request-protocol.md).
#pragma once

#include "nc/nc_proto.h"
#include "rt/rt_base.h"

namespace rt {

// A table whose queued request (a LOCK_TABLE) expects a word pair in the next
// reply; the remote table object embeds one. Linked newest first.
struct NcPendingTable {
  NcPendingTable* next = nullptr;
  u32 lockReply = 0;  // word 1 of its pair, stored by NC_SendRequest
};

// Executes one packet in place (the channel's request operation); returns 0
// or the channel's ErrorCode.
using NcExchangeFn = ErrorCode (*)(void* context, u8* packet);

struct NcRequestBuffer {
  u8* buffer = nullptr;   // NC_BUFFER_SIZE bytes, zeroed, from whole pages
  u8* write = nullptr;    // end of what was written
  u8* mark = nullptr;     // end of the last complete request
  u8* read = nullptr;     // next unread byte of the last reply
  u8* readEnd = nullptr;  // end of the last reply
  NcPendingTable* pending = nullptr;
  u32 connected = 0;
  u32 network = 0;  // a network channel (server errors of foreign modules queue a warning)
  NcExchangeFn exchange = nullptr;
  void* exchangeContext = nullptr;
};

// Allocates and frees the buffer's pages; after NC_InitBuffer every cursor
// stands at body start and the header is zero.
ErrorCode NC_InitBuffer(NcRequestBuffer& b);
void NC_FreeBuffer(NcRequestBuffer& b);

// The process's buffer, set by the server connection (null when none).
NcRequestBuffer* NC_Buffer();
void NC_SetBuffer(NcRequestBuffer* b);

}  // namespace rt
