// db_open_interim.cpp: the opening of a database for the data layer's tests
// until the real open lands (it replaces this file): the store opened and
// its tables made, nothing else.
#include "engine/db.h"
#include "engine/db_impl.h"

namespace engine {

Database::Database() : impl_(std::make_unique<Impl>()) {}
Database::~Database() { close(); }

StoreStatus Database::open(const std::string& path, bool) {
  Impl& d = *impl_;
  StoreStatus st = d.store.open(path);
  if (!st.ok()) return st;
  Txn w;
  st = d.store.beginWrite(w);
  Table* tables[] = {&d.meta, &d.props, &d.storages, &d.rec, &d.idx, &d.blob, &d.blobinfo};
  std::string_view names[] = {DB_T_META, DB_T_PROPS, DB_T_STORAGES, DB_T_REC,
                              DB_T_IDX,  DB_T_BLOB,  DB_T_BLOBINFO};
  for (int i = 0; i < 7 && st.ok(); i++) st = w.table(names[i], true, *tables[i]);
  if (st.ok()) st = w.commit();
  if (st.ok()) d.path = path;
  return st;
}

void Database::close() {
  impl_->cache.clear();
  impl_->store.close();
  impl_->path.clear();
}
bool Database::isOpen() const { return impl_->store.isOpen(); }
const std::string& Database::path() const { return impl_->path; }
Store& Database::store() { return impl_->store; }
void Database::committed(u32) { impl_->cache.clear(); }
void Database::aborted() { impl_->cache.clear(); }

}  // namespace engine
