// import_fuzz.cpp: libFuzzer target for the import of export items.
//
// Input: one selector byte, then one export item of outside origin, handed
// over in an exact-size buffer so that any read past it is caught. Bit 0 of
// the selector chooses the table: 0 one with a BLOB field (entries, then
// the packed record), 1 one without (the item is the packed record); bit 1
// imports through a character-table set whose order differs from the
// current one (texts are translated). The item is put into an empty table of
// the in-memory class of the tests; it either goes in as one record or is
// refused with an error that leaves the table empty and no BLOB written.
// Nothing may crash, hang, leak or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "db/db_err.h"
#include "db/db_module.h"
#include "db/db_services.h"
#include "db/rec_image.h"
#include "db/rechandle.h"
#include "db/td_template.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/paths.h"
#include "rt/rt_start.h"
#include "support/memtable.h"
#include "support/memtable_batch.h"
#include "types/cht.h"
#include "types/typ_start.h"

using namespace rt;

namespace {

constexpr i32 kBlobTable = 50000;
constexpr i32 kPlainTable = 50001;

rt::u32 silent(char*, rt::u32, rt::u32 answer, rt::ErrorCode) { return answer; }

ErrorCode insertDirect(Rec* rec, RecBuf* buf, u32) {
  if (const ErrorCode c = rec->ops->Insert(rec->table, buf, 1, 0))
    DB_Raise(c, {DB_ArgRec(DB_ARG_TABLE, rec)});
  return 0;
}

TD* build(i32 number, bool blob) {
  std::vector<TDItem> items = {
      TDName("Target"),          TDField(1, TYP_CODE), TDText(DB_PROP_FIELDNAME, "No."),
      TDInt(DB_PROP_LENGTH, 10), TDField(2, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Name"),
      TDInt(DB_PROP_LENGTH, 30)};
  if (blob) {
    items.push_back(TDField(3, TYP_INTEGER));
    items.push_back(TDText(DB_PROP_FIELDNAME, "Qty"));
    items.push_back(TDField(4, TYP_VALUEREF));
    items.push_back(TDText(DB_PROP_FIELDNAME, "Data"));
  }
  items.push_back(TDFields(DB_PROP_KEYFIELDS, {1}));
  items.push_back(TDCompile());
  return DB_TDBuild(number, nullptr, std::span<const TDItem>(items.data(), items.size()));
}

struct World {
  dbtest::MemTableChain chain;
  dbtest::MemTableBatch batch{chain};
  TD* blob = nullptr;
  TD* plain = nullptr;
  std::vector<u8> set;  // a character-table set with 'a' and 'b' exchanged
};

World* start() {
  if (OSL_SetProgramDirectory(VELDR_OUT_DIR) != 0 || OSL_SetRuntimeBaseName("veldr") != 0)
    std::abort();
  ERR_ShowMessageHook = silent;
  TYP_InstallServices();
  TryContext entry;
  EXC_GuardedNoRegion(entry, [] { EXC_InitRuntime(); });
  if (!EXC_RuntimeReady) std::abort();
  DB_ModuleInit();
  DB_SetRecordInserter(insertDirect);
  auto* w = new World;
  TryContext ctx;
  EXC_Guarded(ctx, [&] {
    w->blob = build(kBlobTable, true);
    w->plain = build(kPlainTable, false);
    // The definitions live as long as the process: under the global owner.
    MEM_AttachGlobal(w->blob);
    MEM_AttachGlobal(w->plain);
  });
  if (!w->blob || !w->plain) std::abort();
  w->chain.define(kBlobTable, w->blob);
  w->chain.define(kPlainTable, w->plain);
  w->set.assign(4 + CHT_ORDER_SIZE + 4, 0);
  w->set[0] = CHT_ENTRY_ORDER & 0xFF;
  w->set[1] = CHT_ENTRY_ORDER >> 8;
  w->set[2] = CHT_ORDER_SIZE & 0xFF;
  w->set[3] = CHT_ORDER_SIZE >> 8;
  std::memcpy(&w->set[4], CHT_Tables.map[CHT_ORDER], 256);
  std::swap(w->set[4 + CHT_Weight('a')], w->set[4 + CHT_Weight('b')]);
  std::memcpy(&w->set[4 + 256], CHT_Tables.map[CHT_GROUPS], 256);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = start();
  if (size < 1 || size > 1 << 16) return 0;
  const u8 selector = data[0];
  const i32 table = (selector & 1) ? kPlainTable : kBlobTable;
  const std::size_t n = size - 1;
  std::uint8_t* exact = static_cast<std::uint8_t*>(std::malloc(n ? n : 1));
  if (n) std::memcpy(exact, data + 1, n);
  TryContext entry;
  EXC_Guarded(entry, [&] {
    TableImport* w = DB_TableImportOpen(table, "FUZZ", (selector & 2) ? world->set.data() : nullptr,
                                        static_cast<u32>(world->set.size()));
    Rec* rec = nullptr;
    DB_RecOpenIn(&rec, table, "FUZZ");
    dbtest::MemTable* t = dbtest::MemTableOf(rec);
    const int failed =
        EXC_Region(EXC_REPORT_SILENT, [&] { DB_TableImportPut(w, exact, static_cast<u32>(n)); });
    // A refused item wrote nothing.
    if (failed && (t->size() != 0 || world->batch.calls(t).blobWrites != 0)) std::abort();
    if (!failed && t->size() != 1) std::abort();
    t->records.clear();
    for (auto& ix : t->index) ix.clear();
    t->blobs.clear();
    world->batch.calls(t).blobWrites = 0;
    DB_RecClose(rec);
    DB_TableImportClose(w);
  });
  if (!EXC_RuntimeReady) std::abort();  // an error ended the runtime
  std::free(exact);
  return 0;
}
