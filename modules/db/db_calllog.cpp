// db_calllog.cpp: the call log of db_calllog.h: its store (a KeyFile of
// 104-byte rows with their 12-byte key, in memory until its cache budget is
// used), DB_CallLogAdd and the virtual table 2000000024 over the store.
#include "db/db_calllog.h"

#include <cstring>

#include "db/db_err.h"
#include "db/db_util.h"
#include "db/formula_type.h"
#include "db/recsource.h"
#include "db/rechandle.h"
#include "db/vtable.h"
#include "rt/exc.h"
#include "rt/keyfile.h"
#include "rt/mem.h"
#include "rt/paths.h"
#include "types/dec.h"

namespace rt {

// Keeps call-log lines in one in-memory key file and serves the same rows as a virtual table.
// DB_CallLogAddV turns an event and its kind/argument groups into lines built in the shared g_row,
// which carries the entry, event and line numbers from call to call. Each line is copied,
// converted with the open instance's TD and inserted. The table side comes in through logOpen,
// which passes other table ids to the next opener, and its operations in kOps read, count and
// delete rows of that same store.
u32 DB_CallLogOn = 0;

namespace {

constexpr u32 kRowSize = sizeof(CallLogRow);

TableOpener g_next = nullptr;
VTInstance* g_instance = nullptr;  // forgotten when its block goes
KeyFile* g_store = nullptr;        // null again when the store goes
CallLogRow g_row{};                // keeps the entry number and event between calls

// The comparison matters because a later open makes g_instance point to a newer block; an older
// one going away must not clear it. Without the reset DB_CallLogAddV would read td from a
// destroyed block.
uptr instanceHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if ((flags & MEM_SEND_SELF) && msg == MEM_MSG_DESTROY && block == g_instance)
    g_instance = nullptr;
  return DB_VTHandler(block, msg, flags, arg);
}

// The store lives until the runtime stops; a block under it clears the
// pointer when it goes.
KeyFile* store() {
  if (g_store) return g_store;
  KeyFile* kf = nullptr;
  KF_Create(&kf, nullptr, DB_CALLLOG_CACHE, kRowSize, KF_FLAG_DEFERRED);
  MEM_AttachGlobal(kf);
  OwnerFrame frame;
  // With kf as owner, the block that clears g_store belongs to the store and goes together with
  // it.
  EXC_PushFrame(&frame, kf);
  DB_WeakRefNew(reinterpret_cast<void**>(&g_store));
  EXC_PopFrame(&frame);
  g_store = kf;
  return kf;
}

// Catching not-found lets the end of a search come back as a result code, which DB_VTFind and
// DB_VTCount receive through this callback.
u32 logRow(TableObj*, void* row, const char* relation) {
  KF_Catch({KF_ERR_NOTFOUND});
  return static_cast<u32>(KF_Find(store(), row, kRowSize, nullptr, DB_CALLLOG_KEY, relation));
}

u32 logFind(TableObj* t, RecBuf* buf, const char* search, u32, const RecFilterState* f) {
  return DB_VTFind(DB_VTGetTD(t), t, buf, search, f, logRow);
}

u32 logCount(TableObj* t, u32, const RecFilterState* f) {
  // Without filters the store's own record count answers at once; otherwise the rows have to be
  // tested through logRow.
  if (!f || (!f->keyFilters && !f->plainFilters)) return store()->hdr.recordCount;
  return DB_VTCount(DB_VTGetTD(t), t, f, logRow);
}

void logStatistics(TableObj*, RecStatistics* out) {
  std::memset(out, 0, sizeof *out);
  const KfHeader& h = store()->hdr;
  // Widened to 64 bits before the multiplication, so a large page count cannot overflow. The
  // kilobytes below round up: 1025 bytes give 2, and 0 bytes give 0.
  const u64 bytes = u64{h.pageCount} * store()->pageSize;
  const u32 ratio = STR_Ratio(h.totalLength, static_cast<i64>(bytes), 10000);
  const u32 kb = static_cast<u32>((bytes + 1023) / 1024);
  out->words[0] = 1;
  out->words[1] = h.recordCount;
  out->words[2] = out->words[6] = ratio;
  out->words[3] = out->words[7] = kb;
}

void logLock(TableObj*, u32) {}

// The permission check's outcome fails the delete before any line goes.
ErrorCode logDelete(TableObj* t, RecBuf* buf, u32, RecPermission perm) {
  if (perm) return perm;
  u8 key[kRowSize];
  // The key is converted in a copy, so the caller's record buffer keeps its form.
  std::memcpy(key, DB_RecBufData(buf), kRowSize);
  DB_TDConvertRecord(DB_VTGetTD(t), key, 1, 1);
  KF_Catch({KF_ERR_NOTFOUND});
  return KF_Delete(store(), key, DB_CALLLOG_KEY) ? DB_ERR_NOT_FOUND : 0;
}

const TableOps kOps = [] {
  TableOps ops{};
  ops.GetTD = DB_VTGetTD;
  ops.LockTable = logLock;
  ops.GetStatistics = logStatistics;
  ops.Count = logCount;
  ops.Delete = logDelete;
  ops.Find = logFind;
  return ops;
}();

ErrorCode logOpen(TableObj** out, ObjRec* key) {
  if (key->id != DB_TABLE_CALLLOG) return g_next(out, key);
  VTInstance* v = DB_VTNewInstance(sizeof(VTInstance), &kOps, instanceHandler);
  OwnerFrame frame;
  EXC_PushFrame(&frame, v);
  // The fields must follow CallLogRow in order and size. Key fields 1 to 3 are three 4-byte
  // integers, which gives the 12 bytes of DB_CALLLOG_KEY. The frame around this makes the instance
  // own the TD.
  v->td =
      DB_VTBuildTD(DB_TABLE_CALLLOG,
                   {TDField(1, TYP_INTEGER), TDField(2, TYP_OPTION), TDField(3, TYP_INTEGER),
                    TDField(4, TYP_OPTION), TDField(5, TYP_INTEGER), TDField(6, TYP_TEXT),
                    TDInt(DB_PROP_LENGTH, DB_CALLLOG_TEXT), TDFields(DB_PROP_KEYFIELDS, {1, 2, 3})},
                   0);
  EXC_PopFrame(&frame);
  // Set only once td is built, so the logging side does not meet an instance without its TD.
  g_instance = v;
  store();
  DB_VTFinishOpen(out, key, v);
  return 0;
}

void setText(const char* text) {
  // A text of 90 bytes keeps its first 83; a shorter one is padded with zeros by strncpy, so
  // nothing of an earlier text remains.
  std::strncpy(g_row.text, text ? text : "", DB_CALLLOG_TEXT);
  g_row.text[DB_CALLLOG_TEXT] = 0;
}

// Fills fields 5 and 6 of a line by its kind; false when the kind writes no
// line.
bool fill(u32 kind, va_list& args) {
  // g_row outlives the line, so both detail fields are cleared before the kind sets its own.
  g_row.number = 0;
  std::memset(g_row.text, 0, sizeof g_row.text);
  switch (kind) {
    case 0:
      return true;
    case 1: {
      const auto* obj = va_arg(args, const ObjRec*);
      if (obj) {
        g_row.number = obj->id;
        setText(obj->name);
      }
      return true;
    }
    case 2:
      // Arguments that are not logged must still be taken, with their exact types, or the caller's
      // loop would read them as the next kind.
      va_arg(args, const TD*);
      va_arg(args, u32);
      va_arg(args, const void*);
      return true;
    case 3:
      va_arg(args, const TD*);
      va_arg(args, u32);
      return true;
    case 7:
    case 15:
    case 17:
      va_arg(args, const TD*);
      va_arg(args, const void*);
      return true;
    case 4:
      // Filters are shown by the handle that has them; none are kept here.
      va_arg(args, const TD*);
      va_arg(args, const RecFilterState*);
      return false;
    case 5:
    case 18:
    case 20:
    case 21:
      setText(va_arg(args, const char*));
      return true;
    case 6:
      g_row.text[0] = static_cast<char>(va_arg(args, int));
      return true;
    case 8: {
      const auto* values = va_arg(args, const Decimal*);
      const u32 n = va_arg(args, u32);
      std::string text;
      // Values 1, 2 and 3 become "1,2,3". A null array gives an empty text, and setText cuts a
      // long list.
      for (u32 i = 0; values && i < n; i++) {
        if (i) text += ",";
        text += std::to_string(DEC_ToInt(&values[i]));
      }
      setText(text.c_str());
      return true;
    }
    case 9:
      g_row.number = static_cast<i32>(va_arg(args, u32));
      return true;
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
      g_row.number = static_cast<i32>(va_arg(args, u32));
      // A zero counter reports false, so it uses up its argument but leaves no line.
      return g_row.number != 0;
    case 16:
    case 19:
      g_row.number = va_arg(args, u32) != 0;
      return true;
    default:
      // Nothing is read here, so an argument passed with such a kind would be taken as the next
      // kind.
      return true;
  }
}

}  // namespace

void DB_CallLogAddV(i32 event, va_list args) {
  if (!g_instance) {
    Rec* rec = nullptr;
    // Opening the table runs logOpen, which sets g_instance; the record itself is not needed.
    if (DB_RecOpen(&rec, DB_TABLE_CALLLOG) == 0 && rec) DB_RecClose(rec);
  }
  KeyFile* kf = store();
  // Read after the open and close above, since the instance may be gone again. With no TD the row
  // is stored unconverted.
  const TD* td = g_instance ? g_instance->td : nullptr;
  if (event != DB_LOG_CONTINUE) {
    g_row.entry++;
    g_row.event = event;
    g_row.line = 0;
  }
  va_list details;
  va_copy(details, args);
  // Only kind 0 ends this loop, so every caller must finish its list with it.
  for (u32 written = 0;;) {
    const u32 kind = va_arg(details, u32);
    // Kind 0 ends the list silently once a line exists. If none does, as with a lone counter 10 of
    // value 0, it falls through and writes one kind 0 line, so the call still leaves a trace.
    if (kind == 0 && written) break;
    g_row.kind = static_cast<i32>(kind);
    if (!fill(kind, details)) continue;
    g_row.line++;
    written++;
    // Conversion works in place, so it gets a copy; g_row must stay in memory form for the next
    // line.
    CallLogRow stored = g_row;
    if (td) DB_TDConvertRecord(td, &stored, 1, 0);
    KF_Insert(kf, &stored, kRowSize, DB_CALLLOG_KEY);
    if (kind == 0) break;
  }
  va_end(details);
}

void DB_CallLogAdd(i32 event, ...) {
  va_list args;
  va_start(args, event);
  DB_CallLogAddV(event, args);
  va_end(args);
}

// Reads the pointer directly, so asking for the count does not create the store.
u32 DB_CallLogLines() { return g_store ? g_store->hdr.recordCount : 0; }

void DB_VTRegisterCallLog() { DB_VTLink(&g_next, logOpen); }

}  // namespace rt
