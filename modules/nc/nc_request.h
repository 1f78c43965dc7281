// nc_request.h: the process's one request buffer, in which request stubs
// queue their requests and into which the replies are read back, and the
// sending, flush and error-mapping rules around it (docs/request-protocol.md).
//
// Cursors (all into `buffer`, body start = buffer + NC_HDR_BODY):
//   body start <= mark <= write <= buffer + NC_BUFFER_SIZE
//   body start <= read <= readEnd <= buffer + NC_BUFFER_SIZE
// [body start, mark) holds complete requests, [mark, write) a request still
// being built (the tail), [read, readEnd) the unread rest of the last reply.
// A reply's length is checked against the buffer before readEnd is set, and
// every read is checked against readEnd, so no reply, however malformed,
// makes a reader leave the buffer.
#pragma once

#include "db/td.h"
#include "nc/nc_proto.h"
#include "rt/rt_base.h"

namespace rt {

// A table whose queued request (a LOCK_TABLE) expects a word pair in the next
// reply; the remote table object embeds one. Linked newest first; a table is
// registered at most once per packet.
struct NcPendingTable {
  NcPendingTable* next = nullptr;
  u32 lockReply = 0;  // word 1 of its pair, stored by NC_SendRequest
};

// Executes one packet in place (the channel's request operation); returns 0
// or the channel's ErrorCode.
using NcExchangeFn = ErrorCode (*)(void* context, u8* packet);
// Takes the reply of the packet sent ahead into `packet` when it is still
// outstanding (*taken 1); returns 0 or the channel's ErrorCode.
using NcTakeAheadFn = ErrorCode (*)(void* context, u8* packet, u32* taken);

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
  // Set by the database object while a database is open; the context words
  // of the header may be read and written only then.
  u32 databaseOpen = 0;
  // The call log: the request being built carries a timing prefix; the
  // complete requests end with such a request, whose reply ends with its
  // timing block.
  u32 timedTail = 0;
  u32 timedQueued = 0;
  // Asking ahead, where the channel can (a network channel): a packet sent
  // whose reply is taken later (nc_channel.h). Null: every send waits.
  NcExchangeFn sendAhead = nullptr;
  NcTakeAheadFn takeAhead = nullptr;
  void* aheadContext = nullptr;
  u32 aheadToken = 0;          // the packet sent ahead last, 0 none
  ErrorCode aheadFailure = 0;  // its send failed: the next exchange's error
};

// ---- codes of the client side ----------------------------------------------------

// A reply whose length lies outside the buffer, or that ends before the data
// its request reads (or holds more than the lock pairs of a flush).
constexpr ErrorCode NC_ERR_BAD_REPLY = 0x1130602;
// %7 the bytes asked for, %8 the room: a request piece that can never fit the
// request buffer, even after everything complete has been sent (internal
// error of its stub).
constexpr ErrorCode NC_ERR_REQUEST_TOO_LARGE = 0x3130603;

// The style of the warning queued ahead of a server error of a foreign module
// (warning icon, task-modal, held until the next message flush).
constexpr u32 NC_FOREIGN_WARNING_STYLE = 0x202030;
// Typed arguments an error reply keeps; later ones are read and dropped.
constexpr u32 NC_ERROR_ARGS_MAX = 20;
// Stack that a send needs (it keeps a copy of the tail).
constexpr u32 NC_SEND_STACK = 16000;

// ---- the buffer ----------------------------------------------------------------------

// Allocates and frees the buffer's pages; after NC_InitBuffer every cursor
// stands at body start and the header is zero. NC_InitBuffer returns
// OSL_ERR_OUT_OF_MEMORY when the system refuses the pages.
ErrorCode NC_InitBuffer(NcRequestBuffer& b);
void NC_FreeBuffer(NcRequestBuffer& b);

// The process's buffer, set by the server connection (null when none).
NcRequestBuffer* NC_Buffer();
void NC_SetBuffer(NcRequestBuffer* b);

// The two process-wide words of sending: set while a packet is out, and the
// status of the last error reply.
u32 NC_IsSending();
ErrorCode NC_LastServerStatus();
// The engine's reason that came with the last 0x1130533 reply (its text
// entry, when it had one), "" otherwise: the local open names it.
const char* NC_LastCannotOpenReason();

// ---- sending -----------------------------------------------------------------------

// Sends the complete requests and reads the reply into the buffer: lock pairs
// go to the pending tables (oldest first), the rest is left for the stub to
// read; an error reply is mapped to a runtime error and raised. With quiet
// set, a failed exchange or an error reply clears the connected flag and
// returns instead. No buffer, or a buffer not connected, raises
// NC_ERR_NOT_CONNECTED (quiet: returns).
void NC_SendRequest(u32 quiet);

// Sends the complete requests queued, when there are any, and reads their
// reply, which must hold nothing but lock pairs (NC_ERR_BAD_REPLY). Nothing
// happens when none are queued or there is no buffer.
void NC_FlushRequests();

// Raises a channel or transport failure: module 0xF4 numbers from 1000 up as
// NC_ERR_TRANSPORT with %2 = number - 1000 (the system error), every other
// code as it is (with the error bit set, should the channel have returned a
// code without it); %1 is `text` in both.
[[noreturn]] void NC_RaiseTransport(ErrorCode code, const char* text);

// Registers a table whose queued request expects a word pair in the reply.
void NC_AddPendingTable(NcPendingTable* table);

// ---- asking ahead -------------------------------------------------------------------
//
// A reader that will want the reply of a request it can build now sends it
// ahead and goes on with what it has; the reply is taken when it gets to
// it. One packet at most is out ahead: any other exchange of the channel
// first takes its reply and throws it away (nc_channel.h), so a taker finds
// it gone and asks again.

// 1 when a request built now may go ahead: the channel can, a connection,
// nothing queued, half-built, pending or unread, not sending, the call log
// off.
u32 NC_CanSendAhead();
// Sends the complete requests without waiting for the reply; the token that
// takes it (never 0). The buffer is empty afterwards. A send that fails
// leaves the error for the next exchange (the connection is gone).
u32 NC_SendAhead();
// The reply of the packet sent ahead with `token`, read into the buffer as
// NC_SendRequest(0) leaves a reply (an error reply raised, a lost connection
// raised by the transport rule): 1. 0 when it is gone, another packet went
// since, or the buffer is not empty (the reply is thrown away by the next
// exchange): nothing changed.
u32 NC_TakeAhead(u32 token);

// ---- writing requests ---------------------------------------------------------------

// The request preamble of every stub: the table context (0 for database-level
// requests), the check that the last reply was read to its end
// (NC_ERR_REPLY_LEFT), and room for the stub's first piece of `firstPiece`
// bytes.
void NC_BeginRequest(u32 tableContext, u32 firstPiece);
// The same for a request that changes nothing in the database (a read): it
// leaves the change serial as it is.
void NC_BeginReadRequest(u32 tableContext, u32 firstPiece);
// When the header's table context differs from value: sends the complete
// requests if any are queued, then stores value.
void NC_SetTableContext(u32 value);
// Waits for n free bytes (sending the complete requests while there are too
// few), copies n bytes at write and advances write by n.
void NC_PutBytes(const void* data, u32 n);
// The same with room and advance rounded up to a multiple of 4; the pad bytes
// are not written.
void NC_PutPadded(const void* data, u32 n);
// Ends the request being built: the mark moves to write. A queued request
// stops here; a stub that needs the answer calls NC_SendRequest next.
void NC_EndRequest();

// ---- the call log ---------------------------------------------------------------------

// While the call log is on (DB_CallLogOn), every request is one entry of
// the log: NC_BeginRequest sends what is queued and writes the timing prefix,
// NC_EndRequest logs the request (event = its opcode, the table it selects),
// and the send that carries it takes the timing block off the end of the
// reply and logs its counters (event -1). Nothing changes while it is off.
// The table of the request being built (its object row), for its log entry.
void NC_NoteRequestTable(const ObjRec* table);

// ---- reading replies ----------------------------------------------------------------

// Bytes of the last reply not read yet.
u32 NC_ReplyLeft();
// The next u32 of the reply; NC_ERR_BAD_REPLY when fewer than 4 bytes remain.
u32 NC_ReadWord();
// Copies the next n bytes of the reply and advances read by n rounded up to a
// multiple of 4; NC_ERR_BAD_REPLY (nothing copied) when the reply holds
// fewer.
void NC_ReadBytes(void* out, u32 n);

// ---- the change serial ---------------------------------------------------------------

// Counts what may change the records a read returns: every request begun
// with NC_BeginRequest, every buffer set, and each NC_NoteChange (the
// transaction seams). Records read ahead are served only while it stands
// where they were read.
u32 NC_ChangeSerial();
void NC_NoteChange();

// ---- header words -------------------------------------------------------------------

// Header word 24 := 0; nothing without a buffer.
void NC_ClearRequestContext();
// Header words 24 and 20; NC_ERR_NO_DATABASE when no database is open.
u32 NC_GetRequestContext();
u32 NC_GetServerContext();
void NC_SetContexts(u32 requestContext, u32 serverContext);

}  // namespace rt
