// db_props.cpp: database properties, u16 id -> bytes in the "props" table. A
// property without a value reads as empty, the form a client takes for "no
// value"; storing an empty value removes the property.
#include "engine/db.h"
#include "engine/db_impl.h"

namespace engine {

EngError Database::getProperty(Txn& txn, u16 id, std::string& out) {
  out.clear();
  std::string_view v;
  StoreStatus st = txn.get(impl_->props, PropKey(id), v);
  if (st.err == StoreErr::NotFound) return {};
  if (!st.ok()) return StoreFailure(st, 0);
  out.assign(v);
  return {};
}

EngError Database::setProperty(Txn& w, u16 id, std::span<const u8> value) {
  // The request carries the length in 16 bits.
  if (value.size() > 0xFFFF) return DB_TextError(0, "a property value is longer than 65535 bytes");
  StoreStatus st;
  if (value.empty()) {
    st = w.del(impl_->props, PropKey(id));
    if (st.err == StoreErr::NotFound) st = {};
  } else {
    st = w.put(impl_->props, PropKey(id),
               std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  }
  return st.ok() ? EngError{} : StoreFailure(st, 0);
}

}  // namespace engine
