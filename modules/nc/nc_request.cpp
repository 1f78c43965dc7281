// nc_request.cpp: the request buffer: its pages, the send with its flush and
// tail rules, the pending-table pairs, the bounded reply readers and the
// mapping of an error reply to a runtime error.
//
// Every length a reply carries is checked before it is used: the reply's own
// length against the buffer, each read against the reply's end, each entry of
// error data against what is left of it. A reply that fails a check raises a
// clear error (or, for error data, ends the walk); nothing is read beyond it.
#include "nc/nc_request.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "db/db_calllog.h"
#include "db/db_err.h"
#include "db/objcache.h"
#include "db/rec.h"
#include "db/recbuf.h"
#include "db/td.h"
#include "db/zerorun.h"
#include "rt/byteorder.h"
#include "rt/err.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/osl_raw.h"
#include "rt/varray.h"
#include "types/typ.h"

namespace rt {
namespace {

NcRequestBuffer* g_buffer = nullptr;
u32 g_sending = 0;
u32 g_changeSerial = 0;  // NC_ChangeSerial
ErrorCode g_lastServerStatus = 0;
char g_cannotOpenReason[NC_ERROR_TEXT_ENTRY - 3] = {};

constexpr u32 kPairBytes = 8;
constexpr u32 kServerModule =
    0x17;  // errors of the server itself  // {u32 unused, u32 lock position} per pending table

u8* bodyOf(const NcRequestBuffer& b) { return b.buffer + NC_HDR_BODY; }
u32 roomOf(const NcRequestBuffer& b) {
  return NC_BUFFER_SIZE - static_cast<u32>(b.write - b.buffer);
}
u32 leftOf(const NcRequestBuffer& b) { return static_cast<u32>(b.readEnd - b.read); }
u32 round4(u32 n) { return (n + 3) & ~3u; }

// The process's buffer for an operation that sends.
NcRequestBuffer& sendingBuffer() {
  if (!g_buffer || !g_buffer->buffer) ERR_Raise(NC_ERR_NOT_CONNECTED);
  return *g_buffer;
}

// The sending flag, cleared however the exchange ends (a server callback
// inside it may raise).
struct SendingFlag {
  SendingFlag() { g_sending = 1; }
  ~SendingFlag() { g_sending = 0; }
  SendingFlag(const SendingFlag&) = delete;
  SendingFlag& operator=(const SendingFlag&) = delete;
};

// Reverses the newest-first list, so that the pairs are taken oldest first.
NcPendingTable* oldestFirst(NcPendingTable* head) {
  NcPendingTable* prev = nullptr;
  while (head) {
    NcPendingTable* next = head->next;
    head->next = prev;
    prev = head;
    head = next;
  }
  return prev;
}

void unlinkAll(NcPendingTable* t) {
  while (t) {
    NcPendingTable* next = t->next;
    t->next = nullptr;
    t = next;
  }
}

// A reply that cannot be what its request asked for: nothing more of it is
// read and the connection is taken as broken. 1 when quiet (the caller
// returns), else raises.
u32 rejectReply(NcRequestBuffer& b, u32 quiet) {
  b.read = b.readEnd;
  b.connected = 0;
  if (quiet) return 1;
  ERR_Raise(NC_ERR_BAD_REPLY);
}

// ---- finding the table of a storage number -------------------------------------------

int matchStorage(ObjCacheEntry* e, uptr storage, uptr) {
  return e->obj.type == DB_OBJTYPE_TABLEDATA && !e->Invalid && e->Data &&
         static_cast<u32>(e->obj.storageNumber) == storage;
}

// The cache entry of the open table stored under that number: an entry of
// the cache tree, else the entry of the object that answers
// DB_MSG_FIND_STORAGE (a table object that left the tree while it was held).
ObjCacheEntry* findTable(u32 storage) {
  if (!storage) return nullptr;
  if (ObjCacheEntry* e = DB_ObjCacheFind(matchStorage, storage, 0)) return e;
  if (!MEM_RootsExist()) return nullptr;
  void* object =
      reinterpret_cast<void*>(MEM_Send(MEM_Root, DB_MSG_FIND_STORAGE, MEM_SEND_TREE, storage));
  if (!object) return nullptr;
  void* owner = MEM_GetOwner(object);
  if (!owner ||
      MEM_Send(owner, DB_MSG_CACHE_ENTRY, MEM_SEND_SELF, 0) != reinterpret_cast<uptr>(owner))
    return nullptr;
  auto* e = static_cast<ObjCacheEntry*>(owner);
  return e->Data == object ? e : nullptr;
}

const TD* tableTD(ObjCacheEntry* e) {
  auto* t = static_cast<TableObj*>(e->Data);
  const TableOps* ops = t->ops;
  if (!ops) ops = reinterpret_cast<const TableOps*>(MEM_Send(t, DB_MSG_GET_OPS, MEM_SEND_SELF, 0));
  return ops && ops->GetTD ? ops->GetTD(t) : nullptr;
}

// ---- error replies ---------------------------------------------------------------------

// The words of the error data at byte offset `at` (0 when the data is
// shorter: the field is missing).
u32 dataWord(const NcRequestBuffer& b, u32 at) {
  return leftOf(b) >= at + 4 ? RT_LoadLE32(b.read + at) : 0;
}

[[noreturn]] void raiseWithObject(NcRequestBuffer& b, ErrorCode status, bool dropTable) {
  ObjCacheEntry* e = findTable(dataWord(b, 4));
  b.read = b.readEnd;
  if (!e) DB_RaiseCode(status);
  ObjRec obj;
  std::memcpy(&obj, &e->obj, sizeof obj);
  if (dropTable) {
    // The server no longer has this definition: neither the table object nor
    // the definition in the cache may be used again.
    if (e->InTree) DB_ObjCacheDropKey(&obj);
    DB_ObjCacheDrop(DB_OBJTYPE_TABLE, obj.id);
  }
  DB_ObjRaiseNotFound(status, &obj);
}

[[noreturn]] void raiseWithText(NcRequestBuffer& b, ErrorCode status) {
  constexpr u32 kTextAt = 12;
  char text[NC_ERROR_TEXT_SIZE + 1] = {};
  if (leftOf(b) > kTextAt)
    std::memcpy(text, b.read + kTextAt, std::min(NC_ERROR_TEXT_SIZE, leftOf(b) - kTextAt));
  ObjCacheEntry* e = findTable(dataWord(b, 4));
  const TD* td = e ? tableTD(e) : nullptr;
  b.read = b.readEnd;
  if (td) DB_Raise(status, {DB_ArgTD(DB_ARG_TABLE, td), ArgText(DB_ARG_TEXT4, text)});
  DB_Raise(status, {ArgText(DB_ARG_TEXT4, text)});
}

// {u32 unused, u32 storage, u32 L << 16, L bytes of a zero-run packed record
// or primary key}: raised with the object row and the record.
[[noreturn]] void raiseWithRecord(NcRequestBuffer& b, ErrorCode status) {
  constexpr u32 kImageAt = 12;
  ObjCacheEntry* e = findTable(dataWord(b, 4));
  const TD* td = e ? tableTD(e) : nullptr;
  if (!td) {
    b.read = b.readEnd;
    DB_RaiseCode(status);
  }
  const u32 left = leftOf(b);
  const u32 length = dataWord(b, 8) >> 16;
  if (left < kImageAt || length > left - kImageAt) {
    b.read = b.readEnd;
    ERR_Raise(NC_ERR_BAD_IMAGE);
  }
  const std::span<const u8> image(b.read + kImageAt, length);
  b.read = b.readEnd;

  // The record lives as long as the region the error goes to, which closes
  // after the text is composed.
  OwnerFrame frame;
  EXC_PushFrame(&frame, EXC_TopTry ? EXC_TryBlock(EXC_TopTry) : EXC_TopFrame->owner);
  RecBuf* record = DB_RecBufNew(td);
  EXC_PopFrame(&frame);
  const u32 stored = static_cast<u32>(td->storedSize);
  const u32 got = DB_ZeroRunUnpack(image, std::span<u8>(DB_RecBufData(record), stored));
  if (got != stored && got != static_cast<u32>(td->pkLength)) ERR_Raise(NC_ERR_BAD_IMAGE);
  DB_TDConvertRecord(td, record, 0, got != stored);

  ObjRec obj;
  std::memcpy(&obj, &e->obj, sizeof obj);
  DbRecRef ref;
  DB_RecRefTD(&ref, td, 0, record);
  DB_Raise(status, {DB_ArgObjRec(DB_ARG_TABLE, &obj), DB_ArgRecRef(DB_ARG_KEY, &ref)});
}

// Types whose values are plain bytes, safe to take from the wire: anything
// else (lists, references, values holding addresses) is dropped.
bool plainType(TypeCode type) {
  switch (type) {
    case TYP_TEXT:
    case TYP_CODE:
    case TYP_INTEGER:
    case TYP_INT16:
    case TYP_BOOLEAN:
    case TYP_OPTION:
    case TYP_DECIMAL:
    case TYP_DATE:
    case TYP_TIME:
    case TYP_TEXTID:
    case TYP_ERRORCODE:
      return true;
    default:
      return false;
  }
}

constexpr i32 kArgNumberMax = 255;

struct KeptArg {
  i32 n;
  TypeCode type;
  std::vector<u8> value;  // the bytes received, zero-padded so that no reader runs past them
};

void keep(std::vector<KeptArg>& kept, i32 n, TypeCode type, const u8* data, u32 length) {
  if (kept.size() >= NC_ERROR_ARGS_MAX) return;
  KeptArg a{n, type, std::vector<u8>(std::max<u32>(length, 16) + 4, 0)};
  if (length) std::memcpy(a.value.data(), data, length);
  kept.push_back(std::move(a));
}

// Any other status: typed argument entries up to the reply's end. An entry
// that the data cuts short, or an entry of an unknown kind, ends the walk.
[[noreturn]] void raiseWithEntries(NcRequestBuffer& b, ErrorCode status) {
  constexpr u32 kTypedHeader = 12;  // {19, x, u16 type; u32 argument; u32 n}
  constexpr u32 kTextAt = 4;
  std::vector<KeptArg> kept;
  const u8* p = b.read;
  const u8* const end = b.readEnd;
  while (end - p >= 4) {
    const u32 left = static_cast<u32>(end - p);
    if (p[0] == NC_ERRDATA_TEXT) {
      const u32 avail = std::min(NC_ERROR_TEXT_ENTRY, left);
      const u8* text = p + kTextAt;
      const u32 n = static_cast<u32>(strnlen(reinterpret_cast<const char*>(text), avail - kTextAt));
      keep(kept, 1, TYP_TEXT, text, n);
      if (left < NC_ERROR_TEXT_ENTRY) break;
      p += NC_ERROR_TEXT_ENTRY;
    } else if (p[0] == NC_ERRDATA_TYPED) {
      if (left < kTypedHeader) break;
      const TypeCode type = RT_LoadLE16(p + 2);
      const u32 number = RT_LoadLE32(p + 4);
      const u32 n = RT_LoadLE32(p + 8);
      if (n > left - kTypedHeader) break;
      if (plainType(type) && number >= 1 && number <= static_cast<u32>(kArgNumberMax))
        keep(kept, static_cast<i32>(number), type, p + kTypedHeader, n);
      p += kTypedHeader + std::min(round4(n), left - kTypedHeader);
    } else {
      break;
    }
  }
  b.read = b.readEnd;

  const u32 module = ERR_Module(status);
  if (b.network && module != DB_MODULE && module != kServerModule)
    ERR_ShowCode(NC_ERR_FOREIGN_MODULE, NC_FOREIGN_WARNING_STYLE, ERR_ANSWER_NONE);
  std::vector<ErrArg> args;
  args.reserve(kept.size());
  for (const KeptArg& a : kept) args.push_back(ArgValue(a.n, a.type, a.value.data()));
  DB_RaiseV(status, ErrArgs(args.data(), args.size()));
}

// Turns the error reply in [read, readEnd) into a runtime error.
[[noreturn]] void raiseErrorReply(NcRequestBuffer& b, ErrorCode status) {
  g_cannotOpenReason[0] = 0;
  switch (status) {
    case NC_ERR_CANNOT_OPEN:
      // An optional text entry: the engine's reason, kept for the local open.
      if (b.readEnd - b.read > 4 && b.read[0] == NC_ERRDATA_TEXT) {
        const u32 room =
            std::min<u32>(static_cast<u32>(b.readEnd - b.read) - 4, sizeof g_cannotOpenReason - 1);
        const u32 n = static_cast<u32>(strnlen(reinterpret_cast<const char*>(b.read + 4), room));
        std::memcpy(g_cannotOpenReason, b.read + 4, n);
        g_cannotOpenReason[n] = 0;
      }
      b.read = b.readEnd;
      DB_RaiseCode(status);
    case NC_ERR_SERVER_GONE:
      b.read = b.readEnd;
      DB_RaiseCode(status);
    case NC_ERR_SILENT:
      b.read = b.readEnd;
      EXC_Throw(0);
    case NC_ERR_TABLE_CHANGED:
    case NC_ERR_TABLE_GONE:
      raiseWithObject(b, status, true);
    case NC_ERR_NO_READ_RIGHT:
    case NC_ERR_NO_INSERT_RIGHT:
    case NC_ERR_NO_DELETE_RIGHT:
    case NC_ERR_NO_MODIFY_RIGHT:
      raiseWithObject(b, status, false);
    case NC_ERR_SERVER_TEXT:
      raiseWithText(b, status);
    case NC_ERR_FIELD_VALUE:
    case NC_ERR_NOT_FOUND:
    case NC_ERR_EXISTS:
    case NC_ERR_CHANGED:
      raiseWithRecord(b, status);
    default:
      raiseWithEntries(b, status);
  }
}

// ---- the call log -------------------------------------------------------------------

const ObjRec* g_requestTable = nullptr;

// The opcode of the request in [p, end): the first word that is no prefix.
u8 requestOpcode(const u8* p, const u8* end) {
  while (end - p >= 4) {
    const u8 op = p[0];
    u32 length = 4;
    switch (op) {
      case NC_OP_SELECT_TABLE:
        length = 12;
        break;
      case NC_OP_SET_KEY:
        length = end - p >= 16 ? 16 + round4(RT_LoadLE32(p + 12)) : 16;
        break;
      case NC_OP_SET_FILTER:
        length = 4 + round4(VA_TotalSize(reinterpret_cast<const VArray*>(p + 4)));
        break;
      case NC_OP_SET_POSITION:
        length = 12 + 4 * u32{p[1]};
        break;
      case NC_OP_TIMING:
        break;
      default:
        return op;
    }
    p += length;
  }
  return 0;
}

// The reply's last NC_TIMING_BLOCK_SIZE bytes are the timing block of the
// timed request: taken off and logged as the entry's counters.
void takeTiming(NcRequestBuffer& b) {
  if (static_cast<u32>(b.readEnd - b.read) < NC_TIMING_BLOCK_SIZE) return;
  b.readEnd -= NC_TIMING_BLOCK_SIZE;
  u32 t[7];
  for (u32 i = 0; i < 7; i++) t[i] = RT_LoadLE32(b.readEnd + 4 * i);
  const u32 t5 = static_cast<i32>(t[5]) < 0 ? 0 : t[5];
  DB_CallLogAdd(DB_LOG_CONTINUE, 9u, t[1], 10u, t[2], 11u, t[6], 12u, t[3], 13u, t[4], 14u, t5, 0u);
}

// ---- sending -----------------------------------------------------------------------

// The reply the exchange left in the buffer (rc its result): a failed
// exchange or a reply whose length is not sound takes the connection, an
// error reply is raised (quiet: marks the connection broken), then the lock
// pairs go to the pending tables. false when the caller returns (quiet).
bool acceptReply(NcRequestBuffer& b, ErrorCode rc, u32 quiet, NcPendingTable* pending, bool timed) {
  u8* const body = bodyOf(b);
  if (rc) {
    unlinkAll(pending);
    b.connected = 0;
    if (quiet) return false;
    NC_RaiseTransport(rc, "");
  }

  const i32 length = RT_LoadLEI16(b.buffer + NC_HDR_LENGTH);
  if (length < static_cast<i32>(NC_HDR_BODY) - 2 || static_cast<u32>(length) + 2 > NC_BUFFER_SIZE) {
    unlinkAll(pending);
    if (rejectReply(b, quiet)) return false;
  }
  b.read = body;
  b.readEnd = b.buffer + 2 + length;

  const ErrorCode status = RT_LoadLE32(b.buffer + NC_HDR_STATUS);
  if (NC_IsErrorStatus(status)) {
    unlinkAll(pending);
    if (quiet) {
      b.connected = 0;
      b.read = b.readEnd;
      return false;
    }
    g_lastServerStatus = status;
    raiseErrorReply(b, status);
  }

  if (timed) takeTiming(b);
  for (NcPendingTable* t = pending; t;) {
    NcPendingTable* next = t->next;
    t->next = nullptr;
    if (leftOf(b) < kPairBytes) {
      unlinkAll(next);
      if (rejectReply(b, quiet)) return false;
    }
    t->lockReply = RT_LoadLE32(b.read + 4);
    b.read += kPairBytes;
    t = next;
  }
  return true;
}

// One exchange. `flush` marks a packet of queued requests only (sent for room
// or for a new table context): its reply holds the lock pairs and nothing
// else.
void sendPacket(NcRequestBuffer& b, u32 quiet, bool flush) {
  MEM_StackProbe(NC_SEND_STACK);
  if (g_sending) ERR_Raise(NC_ERR_REENTERED);

  // The tail is kept apart from the buffer: the reply overwrites the buffer
  // and may be longer than what was sent.
  u8* const body = bodyOf(b);
  const u32 markOffset = static_cast<u32>(b.mark - b.buffer);
  const u32 tailLength = static_cast<u32>(b.write - b.mark);
  u8 tail[NC_BODY_SIZE];
  if (tailLength) std::memcpy(tail, b.mark, tailLength);
  b.write = b.mark = body;
  b.read = b.readEnd = body;
  NcPendingTable* pending = oldestFirst(b.pending);
  b.pending = nullptr;
  const bool timed = b.timedQueued != 0;
  b.timedQueued = 0;
  RT_StoreLE32(b.buffer + NC_HDR_STATUS, 0);
  RT_StoreLE16(b.buffer + NC_HDR_LENGTH, static_cast<u16>(markOffset - 2));

  ErrorCode rc = NC_ERR_NOT_CONNECTED;
  {
    SendingFlag flag;
    if (b.aheadFailure) {
      // The packet sent ahead found the connection gone.
      rc = b.aheadFailure;
      b.aheadFailure = 0;
    } else if (b.connected && b.exchange) {
      rc = b.exchange(b.exchangeContext, b.buffer);
    }
  }
  b.aheadToken = 0;
  if (!acceptReply(b, rc, quiet, pending, timed)) return;

  // The tail goes back to body start, where the reply was: it must have been
  // read to its end by now.
  if ((flush || tailLength) && b.read != b.readEnd) {
    if (rejectReply(b, quiet)) return;
  }
  if (tailLength) {
    std::memcpy(body, tail, tailLength);
    b.write = body + tailLength;
  }
}

// Sends the complete requests until n bytes are free. Only complete requests
// can go, so a piece that does not fit beside the tail is a stub's fault.
void makeRoom(NcRequestBuffer& b, u32 n) {
  while (roomOf(b) < n) {
    if (b.mark == bodyOf(b)) {
      ERR_RaiseArgs(NC_ERR_REQUEST_TOO_LARGE,
                    {ArgInt(DB_ARG_NUMBER, n), ArgInt(DB_ARG_LIMIT, roomOf(b))});
    }
    sendPacket(b, 0, true);
  }
}

// A stub reads beyond the reply: the reply is not what it asked for, and
// nothing more of it is read.
[[noreturn]] void badRead(NcRequestBuffer& b) {
  b.read = b.readEnd;
  ERR_Raise(NC_ERR_BAD_REPLY);
}

NcRequestBuffer& openDatabaseBuffer() {
  if (!g_buffer || !g_buffer->buffer || !g_buffer->databaseOpen) ERR_Raise(NC_ERR_NO_DATABASE);
  return *g_buffer;
}

}  // namespace

// ---- the buffer ----------------------------------------------------------------------

ErrorCode NC_InitBuffer(NcRequestBuffer& b) {
  NC_FreeBuffer(b);
  b.buffer = static_cast<u8*>(OSL_RawPageAlloc(NC_BUFFER_SIZE));
  if (!b.buffer) return OSL_ERR_OUT_OF_MEMORY;
  b.write = b.mark = b.read = b.readEnd = bodyOf(b);
  b.pending = nullptr;
  return 0;
}

void NC_FreeBuffer(NcRequestBuffer& b) {
  if (!b.buffer) return;
  if (g_buffer == &b) g_buffer = nullptr;
  unlinkAll(b.pending);
  OSL_RawPageFree(b.buffer, NC_BUFFER_SIZE);
  b.buffer = b.write = b.mark = b.read = b.readEnd = nullptr;
  b.pending = nullptr;
}

NcRequestBuffer* NC_Buffer() { return g_buffer; }
void NC_SetBuffer(NcRequestBuffer* b) {
  g_buffer = b;
  NC_NoteChange();
}

u32 NC_IsSending() { return g_sending; }

u32 NC_ChangeSerial() { return g_changeSerial; }
void NC_NoteChange() { g_changeSerial++; }
ErrorCode NC_LastServerStatus() { return g_lastServerStatus; }
const char* NC_LastCannotOpenReason() { return g_cannotOpenReason; }

// ---- sending -----------------------------------------------------------------------

void NC_SendRequest(u32 quiet) {
  if (!g_buffer || !g_buffer->buffer) {
    if (quiet) return;
    ERR_Raise(NC_ERR_NOT_CONNECTED);
  }
  sendPacket(*g_buffer, quiet, false);
}

void NC_FlushRequests() {
  if (!g_buffer || !g_buffer->buffer || g_buffer->mark == bodyOf(*g_buffer)) return;
  sendPacket(*g_buffer, 0, true);
}

[[noreturn]] void NC_RaiseTransport(ErrorCode code, const char* text) {
  if (!NC_IsErrorStatus(code)) code |= ERR_FLAG_ERROR;
  const u32 number = ERR_Number(code);
  if (ERR_Module(code) == NC_TCP_MODULE && number >= static_cast<u32>(NC_TCP_ERRNO_BASE)) {
    ERR_RaiseArgs(NC_ERR_TRANSPORT,
                  {ArgText(1, text), ArgInt(2, number - static_cast<u32>(NC_TCP_ERRNO_BASE))});
  }
  ERR_RaiseArgs(code, {ArgText(1, text)});
}

void NC_AddPendingTable(NcPendingTable* table) {
  NcRequestBuffer& b = sendingBuffer();
  table->next = b.pending;
  b.pending = table;
}

// ---- asking ahead -------------------------------------------------------------------

namespace {
u32 g_aheadTokens = 0;  // the last token handed out
}  // namespace

u32 NC_CanSendAhead() {
  const NcRequestBuffer* b = g_buffer;
  if (!b || !b->buffer || !b->sendAhead || !b->takeAhead || !b->connected || b->aheadFailure)
    return 0;
  const u8* body = bodyOf(*b);
  return !g_sending && !DB_CallLogOn && b->mark == body && b->write == body && !b->pending &&
                 b->read == b->readEnd && !b->timedTail && !b->timedQueued
             ? 1
             : 0;
}

u32 NC_SendAhead() {
  NcRequestBuffer& b = sendingBuffer();
  if (g_sending) ERR_Raise(NC_ERR_REENTERED);
  if (!b.sendAhead || b.pending || b.write != b.mark || b.timedQueued) {
    // Not a packet that may go ahead (NC_CanSendAhead said no before it was
    // built): it goes as any other, and nobody wants its reply.
    sendPacket(b, 0, false);
    b.read = b.readEnd;
    return 0;
  }
  u8* const body = bodyOf(b);
  const u32 markOffset = static_cast<u32>(b.mark - b.buffer);
  b.write = b.mark = body;
  b.read = b.readEnd = body;
  RT_StoreLE32(b.buffer + NC_HDR_STATUS, 0);
  RT_StoreLE16(b.buffer + NC_HDR_LENGTH, static_cast<u16>(markOffset - 2));
  ErrorCode rc = NC_ERR_NOT_CONNECTED;
  {
    SendingFlag flag;
    if (b.connected) rc = b.sendAhead(b.aheadContext, b.buffer);
  }
  if (++g_aheadTokens == 0) ++g_aheadTokens;
  b.aheadToken = g_aheadTokens;
  if (rc) b.aheadFailure = rc;
  return b.aheadToken;
}

u32 NC_TakeAhead(u32 token) {
  if (!token || !g_buffer || !g_buffer->buffer) return 0;
  NcRequestBuffer& b = *g_buffer;
  if (b.aheadToken != token || g_sending) return 0;
  const u8* body = bodyOf(b);
  if (b.mark != body || b.write != body || b.pending || b.read != b.readEnd) return 0;
  b.aheadToken = 0;
  ErrorCode rc = b.aheadFailure;
  b.aheadFailure = 0;
  u32 taken = 0;
  if (!rc && b.connected && b.takeAhead) {
    SendingFlag flag;
    rc = b.takeAhead(b.aheadContext, b.buffer, &taken);
  }
  if (!rc && !taken) return 0;
  acceptReply(b, rc, 0, nullptr, false);
  return 1;
}

// ---- writing requests ---------------------------------------------------------------

void NC_BeginRequest(u32 tableContext, u32 firstPiece) {
  NC_NoteChange();
  NC_BeginReadRequest(tableContext, firstPiece);
}

void NC_BeginReadRequest(u32 tableContext, u32 firstPiece) {
  NC_SetTableContext(tableContext);
  NcRequestBuffer& b = sendingBuffer();
  if (b.read != b.readEnd) ERR_Raise(NC_ERR_REPLY_LEFT);
  if (!DB_CallLogOn || b.timedTail) {
    makeRoom(b, firstPiece);
    return;
  }
  // A timed request travels alone: its timing block ends the reply.
  if (b.mark != bodyOf(b)) sendPacket(b, 0, true);
  makeRoom(b, firstPiece + 4);
  RT_StoreLE32(b.write, NC_OP_TIMING);
  b.write += 4;
  b.timedTail = 1;
}

void NC_SetTableContext(u32 value) {
  NcRequestBuffer& b = sendingBuffer();
  if (RT_LoadLE32(b.buffer + NC_HDR_TABLE_CTX) == value) return;
  if (b.mark != bodyOf(b)) sendPacket(b, 0, true);
  RT_StoreLE32(b.buffer + NC_HDR_TABLE_CTX, value);
}

void NC_PutBytes(const void* data, u32 n) {
  NcRequestBuffer& b = sendingBuffer();
  makeRoom(b, n);
  if (n) std::memcpy(b.write, data, n);
  b.write += n;
}

void NC_PutPadded(const void* data, u32 n) {
  NcRequestBuffer& b = sendingBuffer();
  const u32 padded = round4(n);
  makeRoom(b, padded);
  if (n) std::memcpy(b.write, data, n);
  b.write += padded;
}

void NC_EndRequest() {
  NcRequestBuffer& b = sendingBuffer();
  if (b.timedTail) {
    b.timedTail = 0;
    b.timedQueued = 1;
    const ObjRec* table = g_requestTable;
    g_requestTable = nullptr;
    const u8 op = requestOpcode(b.mark, b.write);
    if (table)
      DB_CallLogAdd(op, 1u, table, 0u);
    else
      DB_CallLogAdd(op, 0u);
  }
  b.mark = b.write;
}

void NC_NoteRequestTable(const ObjRec* table) { g_requestTable = table; }

// ---- reading replies ----------------------------------------------------------------

u32 NC_ReplyLeft() { return g_buffer && g_buffer->buffer ? leftOf(*g_buffer) : 0; }

u32 NC_ReadWord() {
  NcRequestBuffer& b = sendingBuffer();
  if (leftOf(b) < 4) badRead(b);
  const u32 w = RT_LoadLE32(b.read);
  b.read += 4;
  return w;
}

void NC_ReadBytes(void* out, u32 n) {
  NcRequestBuffer& b = sendingBuffer();
  const u32 padded = round4(n);
  if (padded < n || leftOf(b) < padded) badRead(b);
  if (n) std::memcpy(out, b.read, n);
  b.read += padded;
}

// ---- header words -------------------------------------------------------------------

void NC_ClearRequestContext() {
  if (g_buffer && g_buffer->buffer) RT_StoreLE32(g_buffer->buffer + NC_HDR_REQUEST_CTX, 0);
}

u32 NC_GetRequestContext() { return RT_LoadLE32(openDatabaseBuffer().buffer + NC_HDR_REQUEST_CTX); }

u32 NC_GetServerContext() { return RT_LoadLE32(openDatabaseBuffer().buffer + NC_HDR_SERVER_CTX); }

void NC_SetContexts(u32 requestContext, u32 serverContext) {
  NcRequestBuffer& b = openDatabaseBuffer();
  RT_StoreLE32(b.buffer + NC_HDR_REQUEST_CTX, requestContext);
  RT_StoreLE32(b.buffer + NC_HDR_SERVER_CTX, serverContext);
}

}  // namespace rt
