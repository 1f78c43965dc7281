// db_open.cpp: opening, creating and closing a database file, its header,
// and the character tables every open installs into the engine's runtime.
//
// A database file is a store (store.h) whose "meta" table holds the key
// "format" = DB_FORMAT_TEXT; any other file of the store, or any file that
// is not a store, is refused with StoreErr::Corrupt. Creation happens in one
// write transaction: the header, the properties the first client open reads
// (a full character-table set among them) and the Object table (storage 256,
// its layout compiled by the record runtime from the table's built-in
// description), so that a crash leaves either all of it or nothing.
//
// The record runtime must be running (EXC_InitRuntime and DB_ModuleInit)
// before a database is opened: the Object table's layout and the character
// tables are made by its code, under a try region of their own.
#include <filesystem>
#include <iterator>
#include <random>
#include <system_error>

#include "db/flt_match.h"
#include "db/obj_load.h"
#include "db/td.h"
#include "db/td_template.h"
#include "engine/db.h"
#include "engine/db_impl.h"
#include "nc/nc_proto.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/taglist.h"
#include "rt/varray.h"
#include "types/cht.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

// Database properties that creation writes.
constexpr u16 kPropCheckWord = 0x134D;   // the check word; absent reads as 0
constexpr u16 kPropCharTables = 0x134E;  // the character-table set
constexpr u16 kPropSuperRole = 0x136F;   // the super-user role (empty: the client's default text)
constexpr u16 kPropWord1370 = 0x1370;    // read by the client as a u32

StoreStatus fail(StoreErr e, std::string text) { return {e, std::move(text)}; }

// Runs record-runtime code in a region of its own that keeps the error text;
// an error comes back as a StoreStatus with that text.
template <class F>
StoreStatus runtimeCall(const char* what, F&& work) {
  if (!rt::EXC_RuntimeReady) return fail(StoreErr::Invalid, "the runtime is not started");
  if (!rt::EXC_Region(rt::EXC_REPORT_KEEP, work)) return {};
  std::string text = std::string(what) + " failed";
  if (rt::ERR_LastCode()) {
    rt::MessageBlock* m = rt::ERR_TakeText();
    if (m) {
      text += ": ";
      text += m->text;
      rt::MEM_Free(m);
    }
  }
  return fail(StoreErr::Corrupt, text);
}

// The Object table's key layout block: the first compiled key array of the
// table's built-in description, compiled by the record runtime as the client
// compiles it (DB_ObjTableTD).
StoreStatus objectTableLayout(std::string& out) {
  using namespace rt;
  return runtimeCall("compiling the Object table", [&] {
    TD* td = DB_ObjTableTD();
    const VArray* keys = static_cast<const VArray*>(td->keySegments.block);
    out.assign(reinterpret_cast<const char*>(keys), VA_TotalSize(keys));
    MEM_Free(td);
  });
}

// Makes the database's character-table set the engine's tables and builds the
// collation maps of filter matching from them, as the client does at its
// open: an absent or empty set is installed as the empty set.
StoreStatus installCharTables(std::string_view set) {
  if (set.size() > rt::CHT_SET_MAXSIZE)
    return fail(StoreErr::Corrupt, "the character-table set is larger than a set can be");
  rt::u8 copy[rt::CHT_SET_MAXSIZE] = {};  // an empty list is one zero word
  std::copy(set.begin(), set.end(), reinterpret_cast<char*>(copy));
  return runtimeCall("installing the character tables", [&] {
    rt::CHT_InstallTables(copy, set.empty() ? 4 : static_cast<u32>(set.size()));
    rt::DB_InitCollation(rt::DB_Collation, rt::CHT_Tables);
  });
}

u32 randomId() {
  std::random_device rd;
  std::uniform_int_distribution<u32> d(1, 0xFFFFFFFFu);
  return d(rd);
}

// Writes everything a new database holds.
StoreStatus initialise(Database::Impl& db, Txn& w, const std::string& name) {
  std::string layout;
  StoreStatus st = objectTableLayout(layout);
  if (!st.ok()) return st;
  const rt::u8* set = rt::CHT_BuiltinSet();
  const std::string_view setBytes(reinterpret_cast<const char*>(set), rt::TAG_Size(set));
  char zero[4] = {};
  std::string storage(DB_STORAGE_HEAD, '\0');  // stamp 0, no records
  storage += layout;

  auto put = [&](Table t, std::string_view key, std::string_view value) {
    if (st.ok()) st = w.put(t, key, value);
  };
  auto word = [&](std::string_view key, u32 value) {
    if (st.ok()) st = PutMetaWord(w, db.meta, key, value);
  };
  put(db.meta, DB_META_FORMAT, DB_FORMAT_TEXT);
  word(DB_META_ID, randomId());
  put(db.meta, DB_META_NAME, name);
  word(DB_META_NEXT_STORAGE, DB_FIRST_STORAGE);
  word(DB_META_NEXT_BLOB, 2);
  word(DB_META_COMMIT_COUNTER, 0);
  put(db.props, PropKey(kPropCheckWord), std::string_view(zero, 4));
  put(db.props, PropKey(kPropCharTables), setBytes);
  put(db.props, PropKey(kPropSuperRole), {});
  put(db.props, PropKey(kPropWord1370), std::string_view(zero, 4));
  put(db.storages, StorageKey(rt::NC_STORAGE_OBJECTS), storage);
  return st;
}

// Opens every table of the data layer; a new database gets them made.
StoreStatus openTables(Database::Impl& db, Txn& w) {
  const std::pair<std::string_view, Table*> tables[] = {
      {DB_T_META, &db.meta},         {DB_T_PROPS, &db.props},
      {DB_T_STORAGES, &db.storages}, {DB_T_REC, &db.rec},
      {DB_T_IDX, &db.idx},           {DB_T_BLOB, &db.blob},
      {DB_T_BLOBINFO, &db.blobinfo}, {DB_T_BLOBOWNER, &db.blobowner}};
  static_assert(std::size(tables) == DB_TABLES);
  for (auto& [name, table] : tables) {
    StoreStatus st = w.table(name, true, *table);
    if (!st.ok()) return st;
  }
  return {};
}

// The open itself, on a store that is open: checks or makes the database and
// installs its character tables, in one write transaction.
StoreStatus openDatabase(Database::Impl& db, bool fresh, const std::string& name) {
  Txn w;
  StoreStatus st = db.store.beginWrite(w);
  if (!st.ok()) return st;
  Table meta;
  st = w.table(DB_T_META, false, meta);
  if (st.err == StoreErr::NotFound && !fresh)
    return fail(StoreErr::Corrupt, db.path + " is not a database of this engine");
  if (!st.ok() && st.err != StoreErr::NotFound) return st;
  if (st.ok()) {
    std::string_view format;
    st = w.get(meta, DB_META_FORMAT, format);
    if (st.err == StoreErr::Corrupt) {
      // A file of the format before checksums fails the check of its first entry.
      std::string_view raw;
      if (w.getStored(meta, DB_META_FORMAT, raw).ok() && raw.starts_with(DB_FORMAT_PREFIX))
        return fail(StoreErr::Old, db.path + " was made by an older version of the engine (" +
                                       std::string(raw) + ") and cannot be opened");
    }
    if (st.ok() && format != DB_FORMAT_TEXT && format.starts_with(DB_FORMAT_PREFIX))
      return fail(StoreErr::Old, db.path + " was made by another version of the engine (" +
                                     std::string(format) + ") and cannot be opened");
    if (st.err == StoreErr::NotFound || (st.ok() && format != DB_FORMAT_TEXT))
      return fail(StoreErr::Corrupt, db.path + " is not a database of this engine");
    if (!st.ok()) return st;
  }
  st = openTables(db, w);
  if (st.ok() && fresh) st = initialise(db, w, name);
  std::string_view set;
  if (st.ok()) {
    st = w.get(db.props, PropKey(kPropCharTables), set);
    if (st.err == StoreErr::NotFound) st = {};
  }
  if (st.ok()) st = installCharTables(set);
  if (st.ok()) st = w.commit();
  return st;
}

StoreStatus openFile(Database::Impl& db, const std::string& path, bool create,
                     const std::string& name, const StoreOptions& options) {
  if (db.store.isOpen()) return fail(StoreErr::Invalid, "a database is already open");
  std::error_code ec;
  const bool existed = fs::exists(path, ec);
  if (ec) return fail(StoreErr::Io, "cannot look for " + path + ": " + ec.message());
  if (!existed && !create) return fail(StoreErr::NotFound, "there is no database " + path);
  // An empty file would become a new store in the open: one that is there
  // and was not made by this call is left exactly as it is.
  if (existed && !create && fs::is_regular_file(path, ec) && fs::file_size(path, ec) == 0 && !ec)
    return fail(StoreErr::Corrupt, path + " is not a database file");
  StoreOptions sized = options;
  sized.maxTables = DB_TABLES;
  StoreStatus st = db.store.open(path, sized);
  if (st.ok()) {
    db.path = path;
    st = openDatabase(db, !existed, name);
    if (st.ok()) return st;
    db.store.close();
    db.path.clear();
  }
  // A file this call made is taken away again; a file that was there stays.
  if (!existed && st.err != StoreErr::Busy) {
    fs::remove(path, ec);
    fs::remove(path + "-lock", ec);
  }
  return st;
}

}  // namespace

EngError StoreFailure(const StoreStatus& st, u32 storage) {
  EngError e;
  e.code = rt::NC_ERR_SERVER_TEXT;
  e.storage = storage;
  e.text = st.text.empty() ? std::string("the database store failed") : st.text;
  return e;
}

StoreStatus DeletePrefix(Txn& w, Table t, std::string_view prefix) {
  Cursor c;
  StoreStatus st = c.open(w, t);
  while (st.ok()) {
    st = c.seek(prefix);
    if (st.err == StoreErr::NotFound) return {};
    if (!st.ok()) break;  // a failed seek is reported, not taken for the end of the prefix
    if (!c.key().starts_with(prefix)) return {};
    const std::string key(c.key());
    st = w.del(t, key);
  }
  return st;
}

Database::Database() : impl_(std::make_unique<Impl>()) {}
Database::~Database() { close(); }

StoreStatus Database::open(const std::string& path, bool create, const StoreOptions& options) {
  return openFile(*impl_, path, create, fs::path(path).stem().string(), options);
}

void Database::close() {
  impl_->cache.clear();
  impl_->store.close();
  impl_->path.clear();
}

bool Database::isOpen() const { return impl_->store.isOpen(); }
const std::string& Database::path() const { return impl_->path; }
Store& Database::store() { return impl_->store; }

StoreStatus Database::header(Txn& txn, DbHeader& out) {
  std::string_view name;
  StoreStatus st = txn.get(impl_->meta, DB_META_NAME, name);
  if (!st.ok()) return st;
  out.name.assign(name);
  const std::pair<std::string_view, u32*> words[] = {{DB_META_ID, &out.databaseId},
                                                     {DB_META_NEXT_STORAGE, &out.nextStorage},
                                                     {DB_META_NEXT_BLOB, &out.nextBlob},
                                                     {DB_META_COMMIT_COUNTER, &out.commitCounter}};
  for (auto& [key, word] : words) {
    st = GetMetaWord(txn, impl_->meta, key, *word);
    if (!st.ok()) return st;
  }
  return st;
}

void Database::committed(u32) { impl_->cache.clear(); }
void Database::aborted() { impl_->cache.clear(); }

StoreStatus CreateDatabase(const std::string& path, const std::string& name) {
  std::error_code ec;
  if (fs::exists(path, ec) || ec) return fail(StoreErr::Invalid, path + " exists already");
  Database db;
  return openFile(*db.impl_, path, true, name, {});
}

}  // namespace engine
