// memtable_committed.cpp: see memtable_committed.h.
#include "support/memtable_committed.h"

#include <map>

#include "db/db_err.h"
#include "db/obj_load.h"
#include "db/objcache.h"
#include "db/rechandle.h"
#include "db/td_load.h"

namespace dbtest {

namespace {

using namespace rt;

// One State serves the whole program, because the opener is a plain function with no object to
// work from.
struct State {
  MemTableChain* chain = nullptr;
  TableOpener previous = nullptr;
  std::map<i32, ObjCacheEntry*> held;  // table -> its definition's cache entry
  bool loading = false;                // the definition's own reads open the Object table
};

State& state() {
  static State s;
  return s;
}

ErrorCode opener(TableObj** out, ObjRec* key) {
  State& s = state();
  // While loading is set, the opens that DB_TDGet itself causes go straight to the previous opener
  // and cannot start another load. A table in held is already defined in the chain.
  if (!s.loading && key->id != DB_TABLE_OBJECT && !s.held.count(key->id)) {
    s.loading = true;
    ObjCacheEntry* e = nullptr;
    DB_Catch({DB_ERR_NOT_FOUND, DB_ERR_NO_DEFINITION});
    const ErrorCode rc = DB_TDGet(key->id, &e, DB_OBJ_NO_READ_CHECK);
    s.loading = false;
    if (rc == 0 && e) {
      // The entry stays held because the chain keeps using the TD inside it.
      s.held[key->id] = e;
      s.chain->define(key->id, DB_TDOfEntry(e));
    } else if (e) {
      DB_ObjRelease(e);
    }
  }
  return s.previous(out, key);
}

}  // namespace

MemTableCommitted::MemTableCommitted(MemTableChain& chain) {
  State& s = state();
  s = State{};
  s.chain = &chain;
  s.previous = DB_TableOpener;
  DB_TableOpener = opener;
}

MemTableCommitted::~MemTableCommitted() {
  State& s = state();
  // The saved opener is put back unconditionally, so openers installed later must be gone by now.
  DB_TableOpener = s.previous;
  for (auto& [table, entry] : s.held) DB_ObjRelease(entry);
  s = State{};
}

}  // namespace dbtest
