// db_entries.cpp: the walks the diagnostics make over the data layer: the
// storages of the database and the entries of one key in key order (the
// records for key 0, the index entries for the others).
#include "engine/db.h"
#include "engine/db_impl.h"

namespace engine {

EngError Database::storageNumbers(Txn& txn, std::vector<u32>& out) {
  out.clear();
  Cursor c;
  StoreStatus st = c.open(txn, impl_->storages);
  for (st = st.ok() ? c.first() : st; st.ok(); st = c.next()) {
    if (c.key().size() != 4) return StoreFailure({StoreErr::Corrupt, "a storage key is damaged"});
    out.push_back(rt::RT_LoadBE32(c.key().data()));
  }
  if (st.err != StoreErr::NotFound) return StoreFailure(st);
  return {};
}

EngError Database::entries(Txn& txn, const Storage& s, u32 key, EntryFn each, void* context) {
  ScanSpec spec;
  spec.storage = &s;
  spec.key = key;
  DbScan scan(*impl_, txn, spec);
  if (scan.refused()) return scan.refused();
  for (bool ok = scan.first(); ok; ok = scan.step(1))
    if (!each(context, scan.image(), scan.record(), scan.version())) break;
  return scan.failed();
}

}  // namespace engine
