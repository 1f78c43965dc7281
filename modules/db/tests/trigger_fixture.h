// trigger_fixture.h: trigger hooks that write down how they are called,
// records made from and shown as texts, and the write fixture with those
// hooks installed.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "db/field.h"
#include "db/rec_trigger.h"
#include "write_fixture.h"

namespace dbtest {

// What the recording hooks saw and what they answer.
struct HookRecord {
  std::vector<std::string> calls;  // "create", "release <c>", "run <kind> <c> <same|other|none>"
  std::set<rt::u32> withCode;      // kinds HasTrigger answers for
  rt::DbTriggerContext next = 7;   // what CreateContext returns
  rt::i32 catchCount = -2;         // DB_CatchList.count at the last RunTrigger
  std::function<void(rt::Rec*)> onCreate;  // run inside CreateContext
};

inline HookRecord& hookRecord() {
  static HookRecord r;
  return r;
}

namespace hook {
using namespace rt;
inline DbTriggerContext create(Rec* rec, RecBuf*, RecBuf*) {
  hookRecord().calls.push_back("create");
  if (hookRecord().onCreate) hookRecord().onCreate(rec);
  return hookRecord().next;
}
inline void release(DbTriggerContext c) {
  hookRecord().calls.push_back("release " + std::to_string(c));
}
inline void run(DbTriggerContext c, u32 kind, Rec*, RecBuf* buf, RecBuf* other, u32 field,
                u32 flag) {
  hookRecord().catchCount = DB_CatchList.count;
  const char* pair = !other ? "none" : buf == other ? "same" : "other";
  hookRecord().calls.push_back("run " + std::to_string(kind) + " " + std::to_string(c) + " " +
                               pair + " " + std::to_string(field) + " " + std::to_string(flag));
}
inline u32 has(u32 kind, Rec*, u32) { return hookRecord().withCode.count(kind) ? 1 : 0; }
}  // namespace hook

inline rt::TriggerHooks RecordingHooks() {
  rt::TriggerHooks h = rt::DB_TriggerHookDefaults();
  h.CreateContext = hook::create;
  h.ReleaseContext = hook::release;
  h.RunTrigger = hook::run;
  h.HasTrigger = hook::has;
  return h;
}

// ---- records as texts ---------------------------------------------------------------

// Evaluates the text as a value of the field's type into the record.
inline void SetValue(rt::Rec* rec, rt::RecBuf* b, rt::u32 field, const char* text) {
  using namespace rt;
  const FieldDesc* f = DB_RecField(rec, field);
  u8 value[300] = {};
  TYP_Evaluate(value, sizeof value - 1, f->type, text, 0, nullptr, nullptr);
  DB_RecSetField(rec, b, f, f->type, value, DB_RecFieldLength(f, value), 0);
}

// A new buffer with the texts in the enabled normal fields, in record order.
inline rt::RecBuf* Record(rt::Rec* rec, std::initializer_list<const char*> texts) {
  using namespace rt;
  RecBuf* b = DB_RecBufAlloc(rec);
  const FieldDesc* f = DB_RecFirstField(rec);
  for (const char* t : texts) {
    while (f && !(f->flags & DB_FIELD_ENABLED_NORMAL)) f = DB_FieldNext(f, 0);
    if (!f) break;
    SetValue(rec, b, f->number, t);
    f = DB_FieldNext(f, 0);
  }
  return b;
}

// Stores the rows straight into the Rec's in-memory table.
inline void Store(rt::Rec* rec, std::initializer_list<std::initializer_list<const char*>> rows) {
  for (const auto& row : rows) {
    rt::RecBuf* b = Record(rec, row);
    MemTableOf(rec)->insert(rt::DB_RecBufData(b));
    rt::DB_RecBufFree(b);
  }
}

// The record's enabled normal fields but BLOBs as texts joined by "|".
inline std::string Show(const rt::Rec* rec, const rt::u8* data) {
  using namespace rt;
  std::string s;
  for (const FieldDesc* f = DB_RecFirstField(rec); f; f = DB_FieldNext(f, 0)) {
    if (!(f->flags & DB_FIELD_ENABLED_NORMAL) || f->type == TYP_VALUEREF) continue;
    char text[300];
    DB_FieldFormat(text, sizeof text, data, f, nullptr, nullptr);
    s += (s.empty() ? "" : "|") + std::string(text);
  }
  return s;
}

// Every record the Rec's in-memory table holds, in primary-key order.
inline std::vector<std::string> Contents(const rt::Rec* rec) {
  std::vector<std::string> out;
  for (const auto& r : MemTableOf(rec)->records) out.push_back(Show(rec, r.second.data()));
  return out;
}

class TriggerTest : public WriteTest {
 protected:
  void SetUp() override {
    WriteTest::SetUp();
    hookRecord() = HookRecord{};
    rt::DB_Hooks = RecordingHooks();
  }
  void TearDown() override {
    rt::DB_Hooks = rt::DB_TriggerHookDefaults();
    WriteTest::TearDown();
  }
  // Runs work inside BEGIN ... END(1); the code it raised.
  template <class F>
  rt::ErrorCode InTxn(F&& work) {
    return rttest::raisedBy([&] {
      rt::DB_TxnBegin();
      work();
      rt::DB_TxnEnd(1);
    });
  }
};

}  // namespace dbtest
