// db_counter.cpp: the commit counter V of the database header, written by the
// request executor into each write transaction just before it commits.
#include "engine/db_impl.h"
#include "engine/exec.h"

namespace engine {

EngError Database::setCommitCounter(Txn& w, u32 v) {
  StoreStatus st = PutMetaWord(w, impl_->meta, DB_META_COMMIT_COUNTER, v);
  if (st.ok()) return {};
  EngError e;
  e.code = ENG_ERR_INTERNAL;
  e.text = "the commit counter could not be stored: " + st.text;
  return e;
}

}  // namespace engine
