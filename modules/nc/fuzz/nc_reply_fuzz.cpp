// nc_reply_fuzz.cpp: libFuzzer target for the reply side of the request
// buffer: whatever an engine or server writes back must be refused with an
// error or read within its bounds.
//
// Input: byte 0 = flags (bit 0 a network channel, bit 1 a quiet send, bits
// 2-3 the number of tables waiting for a lock pair, bits 4-6 the reader: 0
// the words of the reply, 1 a server row into a record of the sessions
// table, 2 a server row count, 3 the server word, 4 a READ_PAGE reply and its
// page through the page check, 5 the words of the reply to a packet sent
// ahead and taken later), the rest = the reply
// packet as the exchange leaves it in the buffer (header included, at most
// the buffer's size; the rest of the buffer is zero). The request sent is one
// queued word and an incomplete tail, so that the tail's move is exercised
// too. After the send the reply's words are read to its end, and one read
// past it must be refused.
//
// Table "Parts" (storage 7, primary key No., Line) stands in the object cache
// so that the error replies that name a table find one, record images
// included. The runtime and the record runtime start once, with the shipped
// text files (VELDR_OUT_DIR); error texts are composed, so the arguments
// taken from the reply are formatted as well.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "db/db_module.h"
#include "db/objcache.h"
#include "db/rec.h"
#include "db/td_template.h"
#include "db/vtable.h"
#include "nc/nc_diag.h"
#include "nc/nc_page.h"
#include "nc/nc_request.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/paths.h"
#include "rt/rt_start.h"
#include "types/typ_start.h"

namespace {

using namespace rt;

constexpr i32 kParts = 50200;
constexpr i32 kStorage = 7;

struct Table {
  TableObj head;
  const TD* td;
};
const TD* getTD(TableObj* t) { return reinterpret_cast<Table*>(t)->td; }
TableOps g_ops{};
TD* g_td = nullptr;
TD* g_rowTD = nullptr;  // a server table's description: Integer key, Code 130, Text 250

const u8* g_reply = nullptr;
size_t g_replySize = 0;

ErrorCode exchange(void*, u8* packet) {
  std::memset(packet, 0, NC_BUFFER_SIZE);
  std::memcpy(packet, g_reply, g_replySize);
  return 0;
}
// The packet sent ahead goes nowhere; its reply is the input, when taken.
ErrorCode sendAhead(void*, u8*) { return 0; }
ErrorCode takeAhead(void* context, u8* packet, u32* taken) {
  *taken = 1;
  return exchange(context, packet);
}

u32 silent(char*, u32, u32 answer, ErrorCode) { return answer; }

void start() {
  if (OSL_SetProgramDirectory(VELDR_OUT_DIR) != 0 || OSL_SetRuntimeBaseName("veldr") != 0)
    std::abort();
  ERR_ShowMessageHook = silent;
  TYP_InstallServices();
  TryContext entry;
  EXC_GuardedNoRegion(entry, [] { EXC_InitRuntime(); });
  if (!EXC_RuntimeReady) std::abort();
  DB_ModuleInit();
  g_ops.GetTD = getTD;
  TryContext build;
  EXC_Guarded(build, [] {
    // Under the default owner: the description outlives this region.
    OwnerFrame frame;
    EXC_PushFrame(&frame, MEM_DefaultOwner);
    g_td = DB_TDBuild(
        kParts, nullptr,
        {TDName("Parts"), TDField(1, TYP_CODE), TDText(DB_PROP_FIELDNAME, "No."),
         TDInt(DB_PROP_LENGTH, 10), TDField(2, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "Line"),
         TDField(3, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Text"), TDInt(DB_PROP_LENGTH, 20),
         TDFields(DB_PROP_KEYFIELDS, {1, 2}), TDCompile()});
    g_rowTD = DB_TDBuild(
        static_cast<i32>(NC_ROWS_SESSIONS), nullptr,
        {TDName("Rows"), TDField(1, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "Key"),
         TDField(2, TYP_CODE), TDText(DB_PROP_FIELDNAME, "User"), TDInt(DB_PROP_LENGTH, 130),
         TDField(3, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Address"), TDInt(DB_PROP_LENGTH, 250),
         TDFields(DB_PROP_KEYFIELDS, {1}), TDCompile()});
    EXC_PopFrame(&frame);
  });
  if (!g_td || !g_rowTD) std::abort();
}

// Puts the table back into the cache when an error reply dropped it.
void openParts() {
  if (DB_ObjCacheGet(DB_OBJTYPE_TABLEDATA, kParts, "SAMPLE")) return;
  auto* t = static_cast<Table*>(MEM_AllocZero(sizeof(Table)));
  t->head.ops = &g_ops;
  t->td = g_td;
  ObjRec key;
  DB_ObjKeyInit(&key, DB_OBJTYPE_TABLEDATA, kParts, "SAMPLE");
  std::strcpy(key.name, "Parts");
  key.storageNumber = kStorage;
  DB_ObjCachePut(&key, t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool started = (start(), true);
  (void)started;
  if (size < 1) return 0;
  const u8 flags = data[0];
  g_reply = data + 1;
  g_replySize = std::min<size_t>(size - 1, NC_BUFFER_SIZE);

  NcRequestBuffer buf;
  NcPendingTable tables[3];
  TryContext entry;
  EXC_Guarded(entry, [&] {
    openParts();
    if (NC_InitBuffer(buf)) return;
    buf.connected = 1;
    buf.network = flags & 1;
    buf.exchange = exchange;
    NC_SetBuffer(&buf);
    const int rc = EXC_Region(EXC_REPORT_KEEP, [&] {
      switch ((flags >> 4) & 7u) {
        case 1: {
          VTInstance instance{{nullptr}, g_rowTD, nullptr};
          u8 row[1024] = {};
          NC_ReadServerRow(&instance.head, row, "=>");
          return;
        }
        case 2:
          NC_CountServerRows(NC_ROWS_SESSIONS);
          return;
        case 3:
          NC_RemoteServerWord(nullptr);
          return;
        case 4: {
          // The reply's length word may claim the whole page: the buffer
          // is zero past the input.
          buf.databaseOpen = 1;
          static u8 page[NC_KEY_PAGE_SIZE];
          if (NC_ReadServerPage(1, page, 0) == 0)
            NC_PageCheck(page + NC_KEYPG_SLOTS, NC_KEY_PAGE_SIZE - NC_KEYPG_SLOTS);
          return;
        }
      }
      if (((flags >> 4) & 7u) == 5) {
        buf.sendAhead = sendAhead;
        buf.takeAhead = takeAhead;
        const u8 find[4] = {NC_OP_FIND, 1, 0, 0};
        NC_PutBytes(find, sizeof find);
        NC_EndRequest();
        if (!NC_TakeAhead(NC_SendAhead())) std::abort();  // nothing else went
      } else {
        const u8 queued[4] = {NC_OP_LOCK_TABLE, 1, 0, 0};
        NC_PutBytes(queued, sizeof queued);
        NC_EndRequest();
        for (u32 i = 0; i < ((flags >> 2) & 3u); i++) NC_AddPendingTable(&tables[i]);
        NC_PutBytes("tail", 4);
        NC_SendRequest((flags >> 1) & 1u);
      }
      while (NC_ReplyLeft() >= 4) NC_ReadWord();
      u8 rest[4];
      NC_ReadBytes(rest, NC_ReplyLeft() + 1);  // always beyond the reply
      std::abort();                            // the read above must be refused
    });
    if (rc && ERR_LastCode()) {
      if (MessageBlock* m = ERR_TakeText()) MEM_Free(m);  // none for an empty text
    }
    ERR_FlushMessages(1, nullptr);
    NC_FreeBuffer(buf);
  });
  if (!EXC_RuntimeReady) std::abort();  // an error ended the runtime
  return 0;
}
