// nc_proto.h: the request protocol between the runtime and a database engine,
// shared by the client side (request buffer, channel, transport binding) and
// by our engine, its transport library and its server. Everything here is
// wire format or the calling convention of the engine and transport
// libraries; docs/request-protocol.md describes how the pieces meet.
//
// All multi-byte fields are little-endian; packets are whole u32 words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rt/byteorder.h"
#include "rt/rt_base.h"

namespace rt {

// ---- sizes and versions ---------------------------------------------------------

constexpr u32 NC_BUFFER_SIZE = 8260;  // the one request buffer: header + body
constexpr u32 NC_HEADER_SIZE = 28;
constexpr u32 NC_BODY_SIZE = NC_BUFFER_SIZE - NC_HEADER_SIZE;  // 8232
constexpr u32 NC_PROTOCOL_VERSION = 17;
constexpr u32 NC_CLIENT_KIND = 104;          // this driver's client kind
constexpr u32 NC_LOGIN_PACKET_SIZE = 32;     // login packet and its reply
constexpr u32 NC_CALLBACK_ANSWER_SIZE = 36;  // callback answer (length 34)
constexpr u32 NC_TIMING_BLOCK_SIZE = 28;     // reply block of an NC_OP_TIMING prefix
constexpr u32 NC_POSITION_MAX_WORDS = 40;    // words of a read-position block
constexpr u32 NC_DBINFO_SIZE = 4352;         // the DbInfo reply
constexpr u32 NC_STATISTICS_SIZE = 344;      // the RecStatistics reply (86 words)
constexpr u32 NC_NAME_SIZE = 264;            // database names in 0x15 and 0x17
constexpr u32 NC_USER_ID_SIZE = 132;         // user ID of 0x1F
constexpr u32 NC_ERROR_TEXT_ENTRY = 268;     // a 0x0A entry of error data
constexpr u32 NC_ERROR_TEXT_SIZE = 132;      // the text of a 0x1130011 error body
constexpr u32 NC_LOGON_PIPE_REPLY = 260;     // the 0x37 reply
constexpr u32 NC_KEY_MAP_SIZE = 164;         // the 0x09 request

// ---- packet header ------------------------------------------------------------------

// Offsets of the 28-byte PacketHeader.
constexpr u32 NC_HDR_LENGTH = 0;        // i16: packet bytes - 2
constexpr u32 NC_HDR_CHECKSUM = 2;      // u16: network only
constexpr u32 NC_HDR_SEQUENCE = 4;      // u16: network only
constexpr u32 NC_HDR_KIND = 6;          // u8: NC_PKT_*
constexpr u32 NC_HDR_RESERVED = 7;      // u8: 0
constexpr u32 NC_HDR_STATUS = 8;        // u32: 0 in requests, an ErrorCode in replies
constexpr u32 NC_HDR_SESSION = 12;      // u32: the session handle
constexpr u32 NC_HDR_TABLE_CTX = 16;    // u32: 0 or the addressed table's context
constexpr u32 NC_HDR_SERVER_CTX = 20;   // u32: set by the server, echoed
constexpr u32 NC_HDR_REQUEST_CTX = 24;  // u32: set by the server, echoed until cleared
constexpr u32 NC_HDR_BODY = 28;

// Packet kinds (byte 6).
constexpr u8 NC_PKT_REQUEST = 0;
constexpr u8 NC_PKT_LOGIN = 1;
constexpr u8 NC_PKT_CALLBACK = 2;
constexpr u8 NC_PKT_CALLBACK_ANSWER = 3;

// Bit 24 of a reply status: the requests failed, the body is error data.
constexpr u32 NC_STATUS_ERROR_BIT = 0x01000000;
inline bool NC_IsErrorStatus(u32 status) { return (status & NC_STATUS_ERROR_BIT) != 0; }

// Login packet (network): offsets inside the 32 bytes.
constexpr u32 NC_LOGIN_VERSION = 20;   // u32 NC_PROTOCOL_VERSION
constexpr u32 NC_LOGIN_PROGRESS = 24;  // u32 progress period in ms
constexpr u32 NC_LOGIN_CLIENT = 28;    // u32 client kind

// Server callback packet (kind 2) and its answer (kind 3).
constexpr u32 NC_CB_MARK = 28;  // u8 set to NC_CB_MARK_BYTE in the answer
constexpr u8 NC_CB_MARK_BYTE = 0x2E;
constexpr u32 NC_CB_PROGRESS = 32;  // u32 progress handle; the answer word in the answer
constexpr u32 NC_CB_MESSAGE = 36;   // u32 message id
constexpr u32 NC_CB_ARG1 = 40;
constexpr u32 NC_CB_ARG2 = 44;
constexpr u32 NC_CB_INLINE = 48;  // inline data (a zero-terminated text for 0x1300CD)
constexpr u32 NC_CB_ANSWER = 32;

// Callback message ids.
constexpr u32 NC_CB_OPEN = 0x1300C8;   // text id, style: open a progress indicator or ask
constexpr u32 NC_CB_VALUE = 0x1300C9;  // value
constexpr u32 NC_CB_TABLE = 0x1300CB;  // storage number
constexpr u32 NC_CB_KEY = 0x1300CC;    // key index, storage number
constexpr u32 NC_CB_TEXT = 0x1300CD;   // inline text
constexpr u32 NC_CB_CLOSE = 0x1300CE;

// ---- the DbInfo reply ----------------------------------------------------------------

// Offsets of the fields of the NC_DBINFO_SIZE-byte DbInfo that the engine
// fills and the client reads; every other byte is 0 from our engine and passed
// on unread by the client.
constexpr u32 NC_DBINFO_CACHE_KB = 4;           // u32 cache size in KB
constexpr u32 NC_DBINFO_COMMIT_CACHE = 8;       // u32 commit-cache flag
constexpr u32 NC_DBINFO_DATE = 20;              // u32 the server's current date (DateValue)
constexpr u32 NC_DBINFO_OPEN = 28;              // u32 a database is open
constexpr u32 NC_DBINFO_OPEN_MODE = 32;         // u32 open mode
constexpr u32 NC_DBINFO_LOCAL = 36;             // u32 NC_DBINFO_LOCAL_MARK when made locally
constexpr u32 NC_DBINFO_ID = 40;                // u32 database id
constexpr u32 NC_DBINFO_PERFORMANCE_WORD = 56;  // u32 the performance table shows
constexpr u32 NC_DBINFO_NAME = 64;              // the name, zero-terminated within NC_NAME_SIZE
constexpr u32 NC_DBINFO_LOCAL_MARK = 4000;

// ---- opcodes -------------------------------------------------------------------------

constexpr u8 NC_OP_LOCK_TABLE = 0x00;
constexpr u8 NC_OP_CREATE_STORAGE = 0x01;
constexpr u8 NC_OP_SELECT_TABLE = 0x02;  // prefix
constexpr u8 NC_OP_DELETE = 0x03;
constexpr u8 NC_OP_MODIFY = 0x04;
constexpr u8 NC_OP_INSERT = 0x05;
constexpr u8 NC_OP_DELETE_ALL = 0x06;
constexpr u8 NC_OP_BUILD_KEY = 0x07;
constexpr u8 NC_OP_DROP_KEY = 0x08;
constexpr u8 NC_OP_RENUMBER_KEYS = 0x09;
constexpr u8 NC_OP_CONVERT_DATA = 0x0A;
constexpr u8 NC_OP_FIND = 0x0B;
constexpr u8 NC_OP_CALC_SUMS = 0x0C;
constexpr u8 NC_OP_CALC_FIELD_SUMS = 0x0D;
constexpr u8 NC_OP_END_TRANSACTION = 0x0E;
constexpr u8 NC_OP_DROP_TABLE = 0x0F;
constexpr u8 NC_OP_SET_KEY = 0x10;       // prefix
constexpr u8 NC_OP_SET_FILTER = 0x11;    // prefix
constexpr u8 NC_OP_SET_POSITION = 0x12;  // prefix
constexpr u8 NC_OP_OPEN_DATABASE = 0x15;
constexpr u8 NC_OP_CLOSE_DATABASE = 0x16;
constexpr u8 NC_OP_DATABASE_COMMAND = 0x17;
constexpr u8 NC_OP_SERVER_WORD = 0x18;
constexpr u8 NC_OP_GET_STATISTICS = 0x19;
constexpr u8 NC_OP_COUNT = 0x1A;
constexpr u8 NC_OP_DB_INFO = 0x1B;
constexpr u8 NC_OP_STORE_TABLEDEF = 0x1C;
constexpr u8 NC_OP_KEY_MAINTENANCE = 0x1E;
constexpr u8 NC_OP_LOGIN_USER = 0x1F;
constexpr u8 NC_OP_READ_PAGE = 0x20;
constexpr u8 NC_OP_RESIZE_KEYS = 0x21;
constexpr u8 NC_OP_BLOB_READ = 0x26;
constexpr u8 NC_OP_BLOB_NEW = 0x27;
constexpr u8 NC_OP_BLOB_WRITE = 0x28;
constexpr u8 NC_OP_BLOB_DELETE = 0x29;
constexpr u8 NC_OP_COUNT_ROWS = 0x2A;
constexpr u8 NC_OP_READ_ROW = 0x2B;
constexpr u8 NC_OP_NOTIFY = 0x2C;
constexpr u8 NC_OP_TIMING = 0x2F;  // prefix
constexpr u8 NC_OP_ANNOUNCE_PAGE = 0x30;
constexpr u8 NC_OP_GET_DBPROPERTY = 0x31;
constexpr u8 NC_OP_SET_DBPROPERTY = 0x32;
constexpr u8 NC_OP_TEST_DATABASE = 0x34;
constexpr u8 NC_OP_ECHO = 0x35;
constexpr u8 NC_OP_TEST_KEY = 0x36;
constexpr u8 NC_OP_LOGON_PIPE = 0x37;

// 1 for the prefix opcodes, which set state for the next request.
inline bool NC_IsPrefix(u8 op) {
  return op == NC_OP_SELECT_TABLE || op == NC_OP_SET_KEY || op == NC_OP_SET_FILTER ||
         op == NC_OP_SET_POSITION || op == NC_OP_TIMING;
}

// Error-data entry kinds of a failed reply (first byte of an entry).
constexpr u8 NC_ERRDATA_TEXT = 0x0A;   // 268 bytes, text from byte 4 (argument 1)
constexpr u8 NC_ERRDATA_TYPED = 0x19;  // {19, x, u16 type; u32 argument; u32 n; n bytes padded}

// Server-side system tables of NC_OP_COUNT_ROWS / NC_OP_READ_ROW.
constexpr u32 NC_ROWS_CACHE = 2000000008;
constexpr u32 NC_ROWS_SESSIONS = 2000000009;
constexpr u32 NC_ROWS_DATABASE_FILES = 2000000010;

// The rows of those tables as READ_ROW answers them: the record in memory
// form (the byte offsets of the tables' descriptions: fields in number
// order, each rounded up to 4 bytes), its first u32, the key field 1, sent
// apart from the rest. docs/diagnostics.md gives each field's meaning.
// 2000000008, 13 Integers: one row per page of the database file that the
// system holds in memory.
constexpr u32 NC_CACHE_ROW_SIZE = 52;
constexpr u32 NC_CACHE_BLOCK = 4;    // field 2: the page's number in the file
constexpr u32 NC_CACHE_STATUS = 16;  // field 5: 1 resident
// 2000000009: one row per session of the engine.
constexpr u32 NC_SESSION_ROW_SIZE = 692;
constexpr u32 NC_SESSION_USER = 4;           // 2 Code 130: the user ID of LOGIN_USER
constexpr u32 NC_SESSION_OWN = 136;          // 3 Boolean: the session that asks
constexpr u32 NC_SESSION_LOGIN_TIME = 140;   // 5 Time
constexpr u32 NC_SESSION_LOGIN_DATE = 144;   // 6 Date
constexpr u32 NC_SESSION_CLIENT_KIND = 148;  // 7 Integer
constexpr u32 NC_SESSION_REQUESTS = 152;     // 8 Integer: packets executed
constexpr u32 NC_SESSION_WRITING = 156;      // 9 Integer: 1 while it holds the write transaction
constexpr u32 NC_SESSION_WRITTEN = 160;      // 10 Integer: records written in that transaction
constexpr u32 NC_SESSION_ADDRESS = 184;      // 16 Text 250: the client's address, "" locally
constexpr u32 NC_SESSION_DATABASE = 436;     // 17 Text 250: the database's name
constexpr u32 NC_SESSION_LOGIN_KIND = 688;   // 18 Option: the login kind of LOGIN_USER
// 2000000010: one row, the database file.
constexpr u32 NC_FILE_ROW_SIZE = 288;
constexpr u32 NC_FILE_NAME = 4;         // 2 Text 250: the file's path
constexpr u32 NC_FILE_SIZE_KB = 256;    // 3 Integer
constexpr u32 NC_FILE_PAGE_SIZE = 260;  // 4 Integer: bytes of a page
constexpr u32 NC_FILE_PAGES = 264;      // 5 Integer: pages of the file
constexpr u32 NC_FILE_USED = 268;       // 6 Integer: pages in use
constexpr u32 NC_FILE_FREE = 272;       // 7 Integer: pages free for reuse
constexpr u32 NC_FILE_MAP_KB = 276;     // 8 Integer: the address space reserved for the file
constexpr u32 NC_FILE_TABLES = 280;     // 9 Integer: storages
constexpr u32 NC_FILE_COMMITS = 284;    // 10 Integer: the commit counter

// ---- key pages (READ_PAGE, TEST_KEY) ----------------------------------------------

// A key page: a 16-byte header, then a slotted page (nc_page.h) with 8-byte
// slots {u16 length, u16 offset from the slot, u32 child page or entry
// version}.
constexpr u32 NC_KEY_PAGE_SIZE = 8192;
constexpr u32 NC_KEYPG_STORAGE = 4;  // u32 storage number
constexpr u32 NC_KEYPG_VERSION = 8;  // u32 page version
constexpr u32 NC_KEYPG_LEVEL = 12;   // i16 level, 0 at the bottom
constexpr u32 NC_KEYPG_ROOT = 14;    // i16 not 0 on the root page only
constexpr u32 NC_KEYPG_SLOTS = 16;
constexpr u32 NC_KEYPG_SLOT_SIZE = 8;

// Storage numbers the engine never hands out: 0 (none), 2 (read directly by
// the client as its object rows), 256 (the Object table).
constexpr u32 NC_STORAGE_OBJECTS = 256;

// ---- error codes -------------------------------------------------------------------

constexpr ErrorCode NC_ERR_TABLE_CHANGED = 0x11303FD;
constexpr ErrorCode NC_ERR_TABLE_GONE = 0x1130005;
constexpr ErrorCode NC_ERR_SERVER_TEXT = 0x1130011;
constexpr ErrorCode NC_ERR_NO_DATABASE = 0x1130416;
constexpr ErrorCode NC_ERR_FIELD_VALUE = 0x1130440;
constexpr ErrorCode NC_ERR_ENGINE_VERSION = 0x1130457;
constexpr ErrorCode NC_ERR_NOT_CONNECTED = 0x113045B;
constexpr ErrorCode NC_ERR_NO_READ_RIGHT = 0x1130463;
constexpr ErrorCode NC_ERR_SILENT = 0x113047D;  // unwind without a message
constexpr ErrorCode NC_ERR_FOREIGN_MODULE = 0x11304BE;
constexpr ErrorCode NC_ERR_SEQUENCE = 0x11304D0;
constexpr ErrorCode NC_ERR_CHECKSUM = 0x11304D1;
constexpr ErrorCode NC_ERR_NO_INSERT_RIGHT = 0x113050F;
constexpr ErrorCode NC_ERR_NO_DELETE_RIGHT = 0x1130510;
constexpr ErrorCode NC_ERR_NO_MODIFY_RIGHT = 0x1130511;
constexpr ErrorCode NC_ERR_CANNOT_OPEN = 0x1130533;
constexpr ErrorCode NC_ERR_REPLY_LEFT = 0x113054B;
constexpr ErrorCode NC_ERR_REENTERED = 0x313054B;
constexpr ErrorCode NC_ERR_SERVER_GONE = 0x1130550;
constexpr ErrorCode NC_ERR_SUSPEND_PENDING = 0x1130565;
constexpr ErrorCode NC_ERR_BAD_IMAGE = 0x11384BD;
constexpr ErrorCode NC_ERR_TRANSPORT = 0x1F4000E;
// Record outcomes carrying a record or key image in their error data.
constexpr ErrorCode NC_ERR_NOT_FOUND = 0x51303F0;
constexpr ErrorCode NC_ERR_EXISTS = 0x51303F1;
constexpr ErrorCode NC_ERR_CHANGED = 0x51303FE;

// Module word of our TCP transport; r = -(1000 + errno) gives NC_ERR_TRANSPORT
// with the errno as argument 2.
constexpr u32 NC_TCP_MODULE = 0xF4;
constexpr i32 NC_TCP_ERRNO_BASE = 1000;

// ---- checksum ------------------------------------------------------------------------

// XOR of the u32 words of [p, p + bytes); a trailing part word is ignored.
inline u32 NC_XorWords(const u8* p, u32 bytes) {
  u32 x = 0;
  for (u32 i = 0; i + 4 <= bytes; i += 4) x ^= RT_LoadLE32(p + i);
  return x;
}
inline u16 NC_Fold16(u32 x) { return static_cast<u16>((x >> 16) ^ (x & 0xFFFF)); }
// The checksum of a packet: fold16 of the XOR from offset 4 over length - 2 bytes.
inline u16 NC_PacketChecksum(const u8* packet) {
  u32 length = static_cast<u16>(RT_LoadLE16(packet + NC_HDR_LENGTH));
  if (length < 2) return 0;
  return NC_Fold16(NC_XorWords(packet + 4, length - 2));
}

// ---- the engine library's entry points (veldr_ordinal_1 .. _8) -----------------------

constexpr u32 NC_ENG_REQUEST = 1;
constexpr u32 NC_ENG_OPEN = 2;
constexpr u32 NC_ENG_CLOSE = 3;
constexpr u32 NC_ENG_INIT = 4;
constexpr u32 NC_ENG_TERMINATE = 5;
constexpr u32 NC_ENG_VERSION = 6;
constexpr u32 NC_ENG_ORDINALS = 8;
constexpr u32 NC_ENG_MESSAGE_SIZE = 256;  // init's message buffer

// The client's server-callback function as the engine calls it. The
// arguments are pointer-sized: for NC_CB_TEXT the first is a text's address.
using NcCallbackFn = u32 (*)(u32, u32, u32 progress, u32 message, uptr arg1, uptr arg2);

extern "C" {
// 1: executes every request of the packet in place (the buffer holds
// NC_BUFFER_SIZE bytes); the reply replaces it. Request failures go into the
// status word; a non-zero result means the channel itself failed.
using NcEngRequestFn = u32 (*)(u8* packet);
// 2: a new session; *handle receives a 32-bit id.
using NcEngOpenFn = u32 (*)(u32* handle, u32 clientKind, u32 zero, NcCallbackFn callback,
                            u32 progressPeriod);
using NcEngCloseFn = u32 (*)(u32 handle);                                        // 3
using NcEngInitFn = u32 (*)(u32 cacheKb, u32 commitCache, u32 zero, char* msg);  // 4 (msg: 256)
using NcEngTerminateFn = u32 (*)();                                              // 5
using NcEngVersionFn = u32 (*)();                                                // 6
using NcEngUnusedFn = u32 (*)();                                                 // 7, 8
}

// ---- the transport library's entry points (veldr_ordinal_1 .. _16) -------------------

constexpr u32 NC_TR_INIT = 1;
constexpr u32 NC_TR_TERMINATE = 2;
constexpr u32 NC_TR_CONNECT = 3;
constexpr u32 NC_TR_DISCONNECT = 4;
constexpr u32 NC_TR_SEND = 5;
constexpr u32 NC_TR_WRITE_SOME = 6;
constexpr u32 NC_TR_RECEIVE = 7;
constexpr u32 NC_TR_READ_SOME = 8;
constexpr u32 NC_TR_LISTEN = 9;
constexpr u32 NC_TR_ACCEPT = 10;
constexpr u32 NC_TR_ACCEPT_EX = 11;
constexpr u32 NC_TR_CLOSE = 12;
constexpr u32 NC_TR_LAST_ERROR = 13;
constexpr u32 NC_TR_RESOLVE = 14;
constexpr u32 NC_TR_SECURE = 16;
constexpr u32 NC_TR_ORDINALS = 16;

// State bits in word 1 of a connection block that a server polling the
// socket of word 0 reads: the library holds bytes already taken from the
// socket (read again without waiting), or a TLS step waits for the socket to
// take bytes (poll for writing too).
constexpr u32 NC_TR_STATE_PENDING = 4;
constexpr u32 NC_TR_STATE_WANT_WRITE = 8;
constexpr u32 NC_TR_STATE_TLS = 16;
// A client's TLS connection resumed a session kept from an earlier connect
// to the same server (its certificate was checked then, under the same key).
constexpr u32 NC_TR_STATE_RESUMED = 32;

// What entry 16 (secure) takes: `options` is lines of "key=value". On a
// listening endpoint: cert=FILE and key=FILE (PEM) make every accepted
// connection a TLS server. On a connected connection: the TLS handshake as a
// client, verified by ca=FILE (the server's certificate must chain to it and
// name host=NAME) or fingerprint=HEX (SHA-256 of the server's certificate);
// plain=1 instead keeps the connection plain, which only a server on the
// loopback address may be. On failure the reason goes into `error`
// (terminated, at most errorSize bytes).
struct NcTlsRequest {
  const char* options;
  char* error;
  u32 errorSize;
};
constexpr u32 NC_TLS_ERROR_MAX = 256;

// A connection or endpoint block: the library owns the words (our TCP
// library keeps the socket in word 0), the binding sets `transport` to the
// owning TransportDll so that later calls find their entry table.
struct NcTransportBlock {
  u32 word[5];
  void* transport;
};

extern "C" {
// Every entry returns a signed 16-bit result r: 0 (or r >= 0 for connect,
// listen, accept and resolve) is success, a negative r an error number whose
// module is the init's module word or the last-error entry's result.
using NcTrInitFn = i16 (*)(u32* moduleWord, const char* name, u32 a, u32 b);          // 1
using NcTrTerminateFn = i16 (*)();                                                    // 2
using NcTrConnectFn = i16 (*)(NcTransportBlock* conn, const char* server, i32 port);  // 3
using NcTrDisconnectFn = i16 (*)(NcTransportBlock* conn);                             // 4
using NcTrSendFn = i16 (*)(NcTransportBlock* conn, const u8* packet);                 // 5
// 6: writes up to b bytes from address a without waiting: the number
// written, or EAGAIN (a server's non-blocking connection).
using NcTrUnused6Fn = i16 (*)(NcTransportBlock* conn, uptr a, uptr b);            // 6
using NcTrReceiveFn = i16 (*)(NcTransportBlock* conn, u8* buffer, u32 capacity);  // 7
// 8: reads up to b bytes to address a without waiting; *out the number
// read, or EAGAIN; a peer that closed is ECONNRESET.
using NcTrUnused8Fn = i16 (*)(NcTransportBlock* conn, uptr a, uptr b, u16* out);               // 8
using NcTrListenFn = i16 (*)(NcTransportBlock* ep, const char* name, i32 port);                // 9
using NcTrAcceptFn = i16 (*)(NcTransportBlock* ep, NcTransportBlock* conn);                    // 10
using NcTrAcceptExFn = i16 (*)(NcTransportBlock* ep, NcTransportBlock* conn, uptr a, uptr b);  // 11
using NcTrCloseFn = i16 (*)(NcTransportBlock* ep);                                             // 12
using NcTrLastErrorFn = u16 (*)();                                                             // 13
// 14: *cell holds the address of `text` on entry; the entry writes a 16-bit
// value (the port) into the cell's low half.
using NcTrResolveFn = i16 (*)(const char* name, uptr* cell, const char* server, u32 flag,
                              const char* text);
using NcTrUnused15Fn = i16 (*)();  // 15
// 16: a is an NcTlsRequest*.
using NcTrUnused16Fn = i16 (*)(NcTransportBlock* conn, uptr a);  // 16
}

// The default port of our TCP transport when the server name has no ":PORT".
constexpr u16 NC_TCP_DEFAULT_PORT = 7046;

}  // namespace rt
