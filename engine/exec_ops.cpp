// exec_ops.cpp: every request of the protocol: its parse step (what it reads
// after its opcode word, every length bounded by the packet) and its run step
// (the data-layer calls and the exact reply words).
//
// A request's run step checks everything it needs (an open database, its
// prefixes, the table and its definition stamp, a write transaction) before
// it changes anything, so a refused request leaves nothing behind.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "db/flt_store.h"
#include "db/zerorun.h"
#include "engine/exec_impl.h"
#include "nc/nc_proto.h"
#include "rt/byteorder.h"
#include "rt/osl_raw.h"
#include "rt/varray.h"
#include "types/dt.h"

namespace engine {

using namespace rt;

namespace {

// The stored part of a record is at most this long; images are unpacked
// into no more.
constexpr u32 ENG_MAX_RECORD = 4000;
// BLOB data per BLOB_READ reply.
constexpr u32 ENG_BLOB_CHUNK = 8000;
// The record stamp that skips the version check.
constexpr u32 ENG_NO_STAMP = 0xFFFFFFFF;
// The prefix of the logon pipe's name (LOGON_PIPE).
constexpr const char* ENG_LOGON_PIPE = "\\\\.\\pipe\\";

constexpr u16 PROP_CHAR_TABLES = 0x134E;
constexpr u16 PROP_READ_ONLY = 0x134F;
constexpr u16 PROP_SUPER_ROLE = 0x136F;

std::string Hex(u32 v) {
  char b[12];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

EngError Bad(const std::string& what) { return EngFail(ENG_ERR_BAD_REQUEST, what); }

// The relation characters of a 4-byte search string: 1 to 3 of `allowed`,
// then a NUL. Empty when it is not one.
std::string SearchString(std::span<const u8> b, const char* allowed) {
  std::string s;
  for (u8 c : b) {
    if (c == 0) return s;
    if (!std::strchr(allowed, c) || s.size() == 3) return {};
    s.push_back(static_cast<char>(c));
  }
  return {};
}

// A zero-terminated text inside a fixed field; false without its terminator.
bool FieldText(std::span<const u8> field, std::string& out) {
  const u8* end = static_cast<const u8*>(std::memchr(field.data(), 0, field.size()));
  if (!end) return false;
  out.assign(reinterpret_cast<const char*>(field.data()), end - field.data());
  return true;
}

std::span<const u8> Bytes(const std::string& s) {
  return {reinterpret_cast<const u8*>(s.data()), s.size()};
}

}  // namespace

// ---- parsing ------------------------------------------------------------------

void Engine::Impl::ParsePrefix(WireReader& r, Prefixes& p) {
  std::span<const u8> head = r.bytes(4, "a prefix");
  if (head.empty()) return;
  switch (head[0]) {
    case NC_OP_SELECT_TABLE:  // u32 storage, u32 definition stamp
      p.sel = true;
      p.storage = r.word("the storage number");
      p.stamp = r.word("the definition stamp");
      break;
    case NC_OP_SET_KEY: {  // lengths of key k and key 0, then key k's field list
      p.key = true;
      p.keyIndex = head[1];
      p.keyLength = RT_LoadLE16(head.data() + 2);
      r.word("the key lengths");
      r.word("the key lengths");
      const u32 m = r.word("the key's field list length");
      r.padded(m, "the key's field list");
      break;
    }
    case NC_OP_SET_FILTER:  // nKey, nPlain; the filter store's VArray
      p.filter = true;
      p.nKey = head[1];
      p.nPlain = head[2];
      p.filterBlock = r.varray("the filter block", DB_FLT_STORE_SLOT);
      if (!r.failed() &&
          p.nKey + p.nPlain > VA_Count(reinterpret_cast<const VArray*>(p.filterBlock.data())))
        r.fail("the filter counts exceed the filter block");
      break;
    case NC_OP_SET_POSITION: {  // n; u32 id, u32 word, n words
      const u32 n = head[1];
      if (n > NC_POSITION_MAX_WORDS) {
        r.fail("the read position has too many words");
        return;
      }
      p.position = true;
      p.positionId = r.word("the position id");
      r.word("the position word");
      r.bytes(4 * n, "the position words");
      break;
    }
    case NC_OP_TIMING:
      p.timing = true;
      break;
    default:
      r.fail("not a prefix");
  }
}

void Engine::Impl::Parse(WireReader& r, Request& q) {
  std::span<const u8> head = r.bytes(4, "a request");
  if (head.empty()) return;
  q.op = head[0];
  q.b1 = head[1];
  q.w = RT_LoadLE16(head.data() + 2);
  switch (q.op) {
    case NC_OP_LOCK_TABLE:  // data: the key layout block
    case NC_OP_CREATE_STORAGE:
    case NC_OP_STORE_TABLEDEF:
      q.data = r.varray("the key layout block");
      break;
    case NC_OP_DELETE:  // a: record stamp, b: permission word, data: packed image
    case NC_OP_MODIFY:
    case NC_OP_INSERT:
      q.a = r.word("the record stamp");
      q.b = r.word("the permission word");
      q.data = r.padded(r.word("the image length"), "the record image");
      break;
    case NC_OP_DELETE_ALL:  // a: permission word, b: stamp
      q.a = r.word("the permission word");
      q.b = r.word("the stamp");
      break;
    case NC_OP_BUILD_KEY:  // a: key index
    case NC_OP_DROP_KEY:
    case NC_OP_KEY_MAINTENANCE:
      q.a = q.b1 | (u32{q.w} << 8);
      break;
    case NC_OP_RENUMBER_KEYS:  // data: the whole key map, its opcode word first
      if (!r.bytes(NC_KEY_MAP_SIZE - 4, "the key map").empty())
        q.data = std::span(head.data(), NC_KEY_MAP_SIZE);
      break;
    case NC_OP_CONVERT_DATA:  // w: old record size, a: old key-0 lengths, data..data4
      q.a = r.word("the old key lengths");
      q.data = r.padded(r.word("the fill block length"), "the fill block");
      q.data2 = r.padded(r.word("the empty-value block length"), "the empty-value block");
      q.data3 = r.padded(r.word("the copy map length"), "the copy map");
      q.data4 = r.padded(r.word("the check map length"), "the check map");
      break;
    case NC_OP_FIND: {  // b1: count, step, search, data: packed key image
      q.step = static_cast<i32>(r.word("the step word"));
      std::span<const u8> s = r.bytes(4, "the search string");
      q.data = r.padded(r.word("the key image length"), "the key image");
      if (r.failed()) return;
      q.search = SearchString(s, "=<>");
      if (q.search.empty()) r.fail("the search string is not valid");
      break;
    }
    case NC_OP_CALC_SUMS:  // b1: sum count, a: field mask
      q.a = r.word("the field mask");
      break;
    case NC_OP_CALC_FIELD_SUMS: {  // b1: count, data: count x {u16 12, u16 offset}
      const u32 length = r.word("the field list length");
      if (!r.failed() && length != 4 * u32{q.b1} + 4) {
        r.fail("the field list length does not match its count");
        return;
      }
      q.data = r.bytes(4 * q.b1, "the field list");
      const u32 end = r.word("the field list's end");
      if (r.failed()) return;
      for (u32 i = 0; i < q.data.size(); i += 4)
        if (RT_LoadLE16(q.data.data() + i) != 12) r.fail("a summed field is not a Decimal");
      if (end != 0) r.fail("the field list has no end");
      break;
    }
    case NC_OP_OPEN_DATABASE:  // b1: open mode, data: name
      q.data = r.bytes(NC_NAME_SIZE, "the database name");
      break;
    case NC_OP_DATABASE_COMMAND:  // a: word, data: name
      q.a = r.word("the command word");
      q.data = r.bytes(NC_NAME_SIZE, "the database name");
      break;
    case NC_OP_LOGIN_USER:  // a: kind, data: user ID
      q.a = r.word("the login kind");
      q.data = r.bytes(NC_USER_ID_SIZE, "the user ID");
      break;
    case NC_OP_READ_PAGE:  // a: word, b: page
      q.a = r.word("the page word");
      q.b = r.word("the page number");
      break;
    case NC_OP_BLOB_READ:  // a: id, b: offset
      q.a = r.word("the BLOB id");
      q.b = r.word("the BLOB offset");
      break;
    case NC_OP_BLOB_WRITE:  // w: n, a: id, b: offset, data: n bytes
      q.a = r.word("the BLOB id");
      q.b = r.word("the BLOB offset");
      q.data = r.padded(q.w, "the BLOB chunk");
      break;
    case NC_OP_BLOB_DELETE:  // a: id
      q.a = r.word("the BLOB id");
      q.b = r.word("the BLOB delete word");
      break;
    case NC_OP_COUNT_ROWS:  // a: table number
      q.a = r.word("the table number");
      break;
    case NC_OP_READ_ROW: {  // a: table number, b: key, search: relation
      q.a = r.word("the table number");
      q.b = r.word("the row key");
      std::span<const u8> s = r.bytes(4, "the relation string");
      if (r.failed()) return;
      q.search = SearchString(s, "=<>-+");
      if (q.search.empty()) r.fail("the relation string is not valid");
      break;
    }
    case NC_OP_ANNOUNCE_PAGE:  // a: page
      q.a = r.word("the page number");
      break;
    case NC_OP_SET_DBPROPERTY: {  // a: id, b: length, data: value
      const u32 v = r.word("the property id and length");
      q.a = v & 0xFFFF;
      q.b = v >> 16;
      q.data = r.padded(q.b, "the property value");
      break;
    }
    case NC_OP_ECHO:  // w: d, data: d bytes
      q.data = r.padded(q.w, "the echo data");
      break;
    case NC_OP_END_TRANSACTION:  // b1: commit
    case NC_OP_DROP_TABLE:
    case NC_OP_CLOSE_DATABASE:
    case NC_OP_SERVER_WORD:
    case NC_OP_GET_STATISTICS:
    case NC_OP_COUNT:
    case NC_OP_DB_INFO:
    case NC_OP_RESIZE_KEYS:
    case NC_OP_BLOB_NEW:
    case NC_OP_NOTIFY:
    case NC_OP_GET_DBPROPERTY:  // w: property id
    case NC_OP_TEST_DATABASE:
    case NC_OP_TEST_KEY:
    case NC_OP_LOGON_PIPE:
      break;
    default:
      r.fail("unknown request " + Hex(q.op));
  }
}

u32 Engine::Impl::FixedReply(const Request& q) {
  switch (q.op) {
    case NC_OP_CREATE_STORAGE:
    case NC_OP_FIND:
    case NC_OP_SERVER_WORD:
    case NC_OP_COUNT:
    case NC_OP_BLOB_READ:
    case NC_OP_BLOB_NEW:
    case NC_OP_COUNT_ROWS:
    case NC_OP_GET_DBPROPERTY:
      return 8;
    case NC_OP_DELETE:
    case NC_OP_MODIFY:
    case NC_OP_INSERT:
      return q.b1 == 1 ? 8 : 0;
    case NC_OP_CONVERT_DATA:  // w0, w1 and the record word of a failing record
      return 12 + RoundUp4(DB_ZeroRunPackBound(ENG_MAX_RECORD));
    case NC_OP_CALC_SUMS:
    case NC_OP_CALC_FIELD_SUMS:
      return 4 + 12 * q.b1;
    case NC_OP_GET_STATISTICS:
      return 4 + NC_STATISTICS_SIZE;
    case NC_OP_DB_INFO:
      return 4 + NC_DBINFO_SIZE;
    case NC_OP_READ_ROW:
      return 12;
    case NC_OP_ECHO:
      return 4 + RoundUp4(q.w);
    case NC_OP_LOGON_PIPE:
      return NC_LOGON_PIPE_REPLY;
    default:
      return 0;
  }
}

// ---- running --------------------------------------------------------------------

namespace {

struct Op {
  Engine::Impl& m;
  PacketRun& packet;
  const Request& q;
  const Prefixes& p;
  ReplyWriter& reply;
  Session& s = *packet.session;

  EngError needDb() const { return m.db.isOpen() ? EngError{} : EngFail(NC_ERR_NO_DATABASE); }
  EngError needSel() const {
    if (EngError e = needDb()) return e;
    return p.sel ? EngError{} : Bad("a table request without its table");
  }
  EngError needWrite() const {
    return s.write ? EngError{} : EngFail(ENG_ERR_NO_TXN, {}, p.storage);
  }
  Txn& reads(EngError& err) { return m.reads(packet, err); }

  // The selected table, its definition stamp checked (the Object table's
  // built-in definition has none).
  EngError table(Txn& t, const Storage*& st) {
    if (EngError e = m.db.storage(t, p.storage, st)) return WithStorage(e);
    if (p.storage != NC_STORAGE_OBJECTS && p.stamp != st->stamp)
      return EngFail(NC_ERR_TABLE_CHANGED, {}, p.storage);
    return {};
  }
  EngError WithStorage(EngError e) const {
    if (e && !e.storage) e.storage = p.storage;
    return e;
  }
  // The current key and the filters of a read or DELETE_ALL.
  EngError scan(Txn& t, ScanSpec& spec) {
    if (!p.key) return Bad("a key request without its key");
    const Storage* st = nullptr;
    if (EngError e = table(t, st)) return e;
    if (p.keyIndex >= st->layout.keys.size() || !st->layout.keys[p.keyIndex].enabled)
      return Bad("the table has no key " + std::to_string(p.keyIndex));
    spec.storage = st;
    spec.key = p.keyIndex;
    if (p.filter) {
      spec.filter = reinterpret_cast<const VArray*>(p.filterBlock.data());
      spec.filterSize = static_cast<u32>(p.filterBlock.size());
      spec.nKey = p.nKey;
      spec.nPlain = p.nPlain;
    }
    return {};
  }
  // A write's permission word: non-zero is the missing right.
  EngError permission(u32 word) const {
    return word ? EngFail(word | NC_STATUS_ERROR_BIT, {}, p.storage) : EngError{};
  }

  EngError run() {
    switch (q.op) {
      case NC_OP_LOCK_TABLE:
        return lockTable();
      case NC_OP_CREATE_STORAGE:
        return createStorage();
      case NC_OP_DELETE:
      case NC_OP_MODIFY:
      case NC_OP_INSERT:
        return recordWrite();
      case NC_OP_DELETE_ALL:
        return deleteAll();
      case NC_OP_BUILD_KEY:
      case NC_OP_DROP_KEY:
      case NC_OP_RENUMBER_KEYS:
      case NC_OP_RESIZE_KEYS:
      case NC_OP_DROP_TABLE:
        return definition();
      case NC_OP_STORE_TABLEDEF:
        return storeTableDef();
      case NC_OP_KEY_MAINTENANCE:
        return keyMaintenance();
      case NC_OP_CONVERT_DATA:
        return convert();
      case NC_OP_FIND:
        return find();
      case NC_OP_CALC_SUMS:
      case NC_OP_CALC_FIELD_SUMS:
        return sums();
      case NC_OP_END_TRANSACTION:
        return endTransaction();
      case NC_OP_OPEN_DATABASE:
        return openDatabase();
      case NC_OP_CLOSE_DATABASE:
      case NC_OP_DATABASE_COMMAND:
      case NC_OP_NOTIFY:
      case NC_OP_ANNOUNCE_PAGE:
        return {};
      case NC_OP_SERVER_WORD:
        reply.word(0);
        reply.word(0);
        return {};
      case NC_OP_GET_STATISTICS:
        return statistics();
      case NC_OP_COUNT:
        return count();
      case NC_OP_DB_INFO:
        return dbInfo();
      case NC_OP_LOGIN_USER:
        return loginUser();
      case NC_OP_READ_PAGE:
      case NC_OP_TEST_DATABASE:
      case NC_OP_TEST_KEY:
        return EngFail(ENG_ERR_NOT_SUPPORTED,
                       "the key and database tests (request " + Hex(q.op) + ")");
      case NC_OP_BLOB_READ:
        return blobRead();
      case NC_OP_BLOB_NEW:
      case NC_OP_BLOB_WRITE:
      case NC_OP_BLOB_DELETE:
        return blobWrite();
      case NC_OP_COUNT_ROWS:
      case NC_OP_READ_ROW:
        return serverRows();
      case NC_OP_GET_DBPROPERTY:
        return getProperty();
      case NC_OP_SET_DBPROPERTY:
        return setProperty();
      case NC_OP_ECHO:
        reply.word(q.op | (u32{q.b1} << 8) | (u32{q.w} << 16));
        reply.padded(q.data);
        return {};
      case NC_OP_LOGON_PIPE: {
        reply.word(0);
        std::vector<u8> text(NC_LOGON_PIPE_REPLY - 4, 0);
        std::memcpy(text.data(), ENG_LOGON_PIPE, std::strlen(ENG_LOGON_PIPE));
        reply.padded(text);
        return {};
      }
      default:
        return Bad("unknown request " + Hex(q.op));
    }
  }

  // -- transactions and locks --

  EngError lockTable() {
    if (EngError e = needSel()) return e;
    bool begun = false;
    if (EngError e = m.beginWrite(packet, begun)) return e;
    const Storage* st = nullptr;
    if (EngError e = table(*s.write, st)) {
      if (begun) m.endWrite(s);
      return e;
    }
    for (u32 w : {0u, s.version}) {
      u8 b[4];
      RT_StoreLE32(b, w);
      packet.pairs.insert(packet.pairs.end(), b, b + 4);
    }
    return {};
  }

  EngError createStorage() {
    if (EngError e = needSel()) return e;
    if (p.storage != 0) return Bad("a new storage selected by a storage number");
    bool begun = false;
    if (EngError e = m.beginWrite(packet, begun)) return e;
    u32 number = 0;
    if (EngError e = m.db.createStorage(*s.write, p.stamp, q.data, number)) {
      if (begun) m.endWrite(s);
      return e;
    }
    reply.word(0);
    reply.word(number);
    return {};
  }

  EngError endTransaction() {
    const bool commit = q.b1 != 0;
    if (!s.lost.empty()) {
      std::string why;
      why.swap(s.lost);
      return commit ? EngFail(ENG_ERR_TXN_LOST, why) : EngError{};
    }
    if (!s.write) return {};
    if (commit) return m.commit(s);
    m.endWrite(s);
    return {};
  }

  // -- record writes --

  EngError recordWrite() {
    if (EngError e = needSel()) return e;
    EngError e = recordWriteOutcome();
    if (q.b1 == 1) {  // the outcome goes into w1 of a reply with status 0
      reply.word(0);
      reply.word(e ? e.code | NC_STATUS_ERROR_BIT : 0);
      return {};
    }
    return e;
  }

  EngError recordWriteOutcome() {
    if (EngError e = needWrite()) return e;
    if (EngError e = permission(q.b)) return e;
    const Storage* st = nullptr;
    if (EngError e = table(*s.write, st)) return e;
    std::string image;
    if (!UnpackImage(q.data, ENG_MAX_RECORD, image)) return Bad("the record image is not valid");
    const std::span<const u8> bytes = Bytes(image);
    std::pair<u32, std::string> written{
        p.storage, q.op == NC_OP_DELETE ? image : KeyImage(st->layout.keys[0], bytes)};
    const u32 stamp = s.written.count(written) ? ENG_NO_STAMP : q.a;
    EngError e;
    switch (q.op) {
      case NC_OP_DELETE:
        e = m.db.erase(*s.write, p.storage, bytes, stamp);
        break;
      case NC_OP_MODIFY:
        e = m.db.modify(*s.write, p.storage, bytes, stamp, s.version);
        break;
      default:
        e = m.db.insert(*s.write, p.storage, bytes, s.version);
    }
    if (!e && q.op != NC_OP_DELETE) s.written.insert(std::move(written));
    return WithStorage(e);
  }

  EngError deleteAll() {
    if (EngError e = needSel()) return e;
    if (EngError e = needWrite()) return e;
    if (EngError e = permission(q.a)) return e;
    if (p.key && q.b1 != p.keyIndex) return Bad("DELETE_ALL names another key than its key prefix");
    ScanSpec spec;
    if (EngError e = scan(*s.write, spec)) return e;
    // Records of this transaction carry its own version; where it wrote into
    // the table, the stamp cannot tell them from others' and is not checked.
    auto mine = s.written.lower_bound({p.storage, std::string()});
    const bool wrote = mine != s.written.end() && mine->first == p.storage;
    return WithStorage(m.db.eraseAll(*s.write, spec, wrote ? ENG_NO_STAMP : q.b));
  }

  // -- definitions --

  EngError definition() {
    if (EngError e = needSel()) return e;
    if (EngError e = needWrite()) return e;
    const Storage* st = nullptr;
    if (EngError e = table(*s.write, st)) return e;
    Txn& w = *s.write;
    switch (q.op) {
      case NC_OP_BUILD_KEY:
        return WithStorage(m.db.buildKey(w, p.storage, q.a));
      case NC_OP_DROP_KEY:
        return WithStorage(m.db.dropKey(w, p.storage, q.a));
      case NC_OP_RENUMBER_KEYS:
        return WithStorage(m.db.renumberKeys(w, p.storage, q.data));
      case NC_OP_RESIZE_KEYS:
        return WithStorage(m.db.resizeKeys(w, p.storage));
      default:
        return WithStorage(m.db.dropStorage(w, p.storage));
    }
  }

  EngError storeTableDef() {
    if (EngError e = needSel()) return e;
    if (EngError e = needWrite()) return e;
    const Storage* st = nullptr;  // the stamp is the new one: only the storage is checked
    if (EngError e = m.db.storage(*s.write, p.storage, st)) return WithStorage(e);
    return WithStorage(m.db.storeLayout(*s.write, p.storage, p.stamp, q.data));
  }

  EngError keyMaintenance() {
    if (EngError e = needSel()) return e;
    EngError err;
    Txn& t = reads(err);
    if (err) return err;
    const Storage* st = nullptr;
    return table(t, st);  // the indexes are kept up to date by every write
  }

  EngError convert() {
    if (EngError e = needSel()) return e;
    if (EngError e = needWrite()) return e;
    const Storage* st = nullptr;
    if (EngError e = table(*s.write, st)) return e;
    Database::ConvertPlan plan;
    plan.oldRecordSize = q.w;
    plan.oldKey0Length = static_cast<u16>(q.a & 0xFFFF);
    plan.oldKey0SumLength = static_cast<u16>(q.a >> 16);
    plan.fill.assign(q.data.begin(), q.data.end());
    plan.empty.assign(q.data2.begin(), q.data2.end());
    plan.copyMap.assign(q.data3.begin(), q.data3.end());
    plan.checkMap.assign(q.data4.begin(), q.data4.end());
    u16 failPosition = 0;
    EngError e = m.db.convert(*s.write, p.storage, plan, failPosition);
    if (e && e.image.empty()) return WithStorage(e);
    reply.word(u32{failPosition} << 16);
    reply.word(e ? e.code | NC_STATUS_ERROR_BIT : 0);
    if (e && !PutRecordWord(reply, Bytes(e.image)))
      return EngFail(ENG_ERR_REPLY_TOO_LARGE, "the failing record of a conversion");
    return {};
  }

  // -- reads --

  EngError find() {
    if (EngError e = needSel()) return e;
    EngError err;
    Txn& t = reads(err);
    if (err) return err;
    ScanSpec spec;
    if (EngError e = scan(t, spec)) return e;
    std::string image;
    if (!UnpackImage(q.data, ENG_MAX_RECORD, image)) return Bad("the key image is not valid");
    image.resize(spec.storage->layout.keys[spec.key].imageLength, '\0');
    FindResult found;
    const u32 count = std::max<u32>(q.b1, 1);
    if (EngError e = m.db.find(t, spec, q.search, Bytes(image), q.step, count, found))
      return WithStorage(e);
    ReplyWriter records(reply.room() - 8);
    u32 n = 0;
    for (const std::string& rec : found.records) {
      if (n == count || !PutRecordWord(records, Bytes(rec))) break;
      n++;
    }
    if (n == 0 && !found.records.empty())
      return EngFail(ENG_ERR_REPLY_TOO_LARGE, "a found record does not fit the reply");
    reply.word((u32{found.matched} << 16) | (n << 24));
    reply.word(static_cast<u32>(found.steps));
    reply.padded(records.bytes());
    return {};
  }

  EngError sums() {
    if (EngError e = needSel()) return e;
    EngError err;
    Txn& t = reads(err);
    if (err) return err;
    ScanSpec spec;
    if (EngError e = scan(t, spec)) return e;
    std::vector<std::string> out;
    EngError e;
    if (q.op == NC_OP_CALC_SUMS) {
      e = m.db.sums(t, spec, q.a, out);
    } else {
      std::vector<KeySeg> fields;
      for (u32 i = 0; i < q.data.size(); i += 4)
        fields.push_back({12, RT_LoadLE16(q.data.data() + i + 2)});
      e = m.db.fieldSums(t, spec, fields, out);
    }
    if (e) return WithStorage(e);
    // The client copies the sums into room for the count it asked for.
    const u32 n = std::min<u32>(static_cast<u32>(out.size()), q.b1);
    reply.word((12 * n) << 16);
    for (u32 i = 0; i < n; i++) {
      if (out[i].size() != 12) return EngFail(ENG_ERR_INTERNAL, "a sum is not a Decimal");
      reply.padded(Bytes(out[i]));
    }
    return {};
  }

  EngError count() {
    if (EngError e = needSel()) return e;
    EngError err;
    Txn& t = reads(err);
    if (err) return err;
    ScanSpec spec;
    if (EngError e = scan(t, spec)) return e;
    u64 n = 0;
    if (EngError e = m.db.count(t, spec, n)) return WithStorage(e);
    reply.word(0);
    reply.word(static_cast<u32>(std::min<u64>(n, 0xFFFFFFFF)));
    return {};
  }

  EngError statistics() {
    if (EngError e = needSel()) return e;
    EngError err;
    Txn& t = reads(err);
    if (err) return err;
    const Storage* st = nullptr;
    if (EngError e = table(t, st)) return e;
    u32 words[86] = {};
    static_assert(sizeof words == NC_STATISTICS_SIZE);
    if (EngError e = m.db.statistics(t, p.storage, words)) return WithStorage(e);
    reply.word(0);
    for (u32 w : words) reply.word(w);
    return {};
  }

  EngError blobRead() {
    if (EngError e = needSel()) return e;
    EngError err;
    Txn& t = reads(err);
    if (err) return err;
    const Storage* st = nullptr;
    if (EngError e = table(t, st)) return e;
    const u32 max = std::min<u32>(ENG_BLOB_CHUNK, reply.room() - 8) & ~3u;
    std::string chunk;
    u32 total = 0;
    if (EngError e = m.db.blobRead(t, q.a, q.b, max, chunk, total)) return WithStorage(e);
    if (chunk.size() > max) return EngFail(ENG_ERR_INTERNAL, "a BLOB chunk larger than asked for");
    const u32 length = static_cast<u32>(chunk.size());
    const bool more = u64{q.b} + length < total;
    reply.word((more ? 1u << 8 : 0) | (length << 16));
    reply.word(total);
    reply.padded(Bytes(chunk));
    return {};
  }

  EngError blobWrite() {
    if (EngError e = needDb()) return e;
    if (EngError e = needWrite()) return e;
    if (q.op == NC_OP_BLOB_NEW) {
      u32 id = 0;
      if (EngError e = m.db.blobNew(*s.write, id)) return e;
      reply.word(0);
      reply.word(id);
      return {};
    }
    if (!p.sel) return Bad("a BLOB request without its table");
    const Storage* st = nullptr;
    if (EngError e = table(*s.write, st)) return e;
    if (q.op == NC_OP_BLOB_DELETE) return WithStorage(m.db.blobDelete(*s.write, q.a));
    return WithStorage(m.db.blobWrite(*s.write, p.storage, q.a, q.b, q.data));
  }

  // -- the database --

  EngError openDatabase() {
    std::string name;
    if (!FieldText(q.data, name)) return Bad("the database name has no end");
    if (!m.options.databasePath.empty()) {
      // The server hosts one database: its own name, or none, is accepted.
      if (name.empty()) return {};
      EngError err;
      Txn& t = reads(err);
      if (err) return err;
      DbHeader h;
      StoreStatus st = m.db.header(t, h);
      return st.ok() && h.name == name ? EngError{} : EngFail(NC_ERR_CANNOT_OPEN);
    }
    if (name.empty()) return m.db.isOpen() ? EngError{} : EngFail(NC_ERR_CANNOT_OPEN);
    // A local file path in OEM bytes, made the file system's name.
    char path[4 * OSL_NAME_MAX];
    if (name.size() >= OSL_NAME_MAX || OSL_SystemName(name.c_str(), path, sizeof path) != 0)
      return EngFail(NC_ERR_CANNOT_OPEN, "the name is not a valid file name");
    packet.read.reset();  // it reads the database about to be closed
    if (EngError e = m.openDatabase(path)) return e;
    m.openMode = q.b1;
    return {};
  }

  EngError dbInfo() {
    u8 info[NC_DBINFO_SIZE] = {};
    RT_StoreLE32(info + 4, m.options.cacheKb);
    RT_StoreLE32(info + 8, m.options.commitCache);
    RT_StoreLE32(info + 20, DT_WorkDate());
    RT_StoreLE32(info + 36, m.options.local ? 4000 : 0);
    if (m.db.isOpen()) {
      EngError err;
      Txn& t = reads(err);
      if (err) return err;
      DbHeader h;
      StoreStatus st = m.db.header(t, h);
      if (!st.ok()) return EngFail(ENG_ERR_INTERNAL, "the database header: " + st.text);
      RT_StoreLE32(info + 28, 1);
      RT_StoreLE32(info + 32, m.openMode);
      RT_StoreLE32(info + 40, h.databaseId);
      std::memcpy(info + 64, h.name.data(), std::min<std::size_t>(h.name.size(), NC_NAME_SIZE - 1));
    }
    reply.word(0);
    reply.padded(info);
    return {};
  }

  EngError loginUser() {
    const std::span<const u8> id = q.data;
    const u8* end = static_cast<const u8*>(std::memchr(id.data(), 0, id.size()));
    s.info.user.assign(reinterpret_cast<const char*>(id.data()), end ? end - id.data() : id.size());
    s.info.userKind = q.a;
    return {};
  }

  EngError getProperty() {
    if (EngError e = needDb()) return e;
    EngError err;
    Txn& t = reads(err);
    if (err) return err;
    std::string value;
    if (EngError e = m.db.getProperty(t, q.w, value)) return e;
    if (value.size() > 0xFFFF || value.size() + 8 > reply.room())
      return EngFail(ENG_ERR_REPLY_TOO_LARGE, "property " + Hex(q.w));
    reply.word(0);
    reply.word(static_cast<u32>(value.size()) << 16);
    reply.padded(Bytes(value));
    return {};
  }

  EngError setProperty() {
    if (EngError e = needDb()) return e;
    const u16 id = static_cast<u16>(q.a);
    if (id == PROP_CHAR_TABLES || id == PROP_READ_ONLY || id == PROP_SUPER_ROLE)
      return EngFail(ENG_ERR_READ_ONLY, "property " + Hex(id));
    if (s.write) return m.db.setProperty(*s.write, id, q.data);
    // Outside a write transaction the property is committed on its own.
    if (m.writer) return EngFail(ENG_ERR_WRITER_BUSY);
    packet.read.reset();
    Txn w;
    StoreStatus st = m.db.store().beginWrite(w);
    u32 v = 0;
    EngError e = st.ok() ? m.commitCounter(w, v) : EngFail(ENG_ERR_INTERNAL, st.text);
    if (!e) e = m.db.setProperty(w, id, q.data);
    if (!e) {
      st = w.commit();
      if (!st.ok()) e = EngFail(ENG_ERR_INTERNAL, "the database file: " + st.text);
    }
    if (e) {
      w.abort();
      m.db.aborted();
      return e;
    }
    m.db.committed(v);
    return {};
  }

  // The server rows (2000000008 block cache, 2000000009 sessions,
  // 2000000010 database files): the engine reports none.
  EngError serverRows() {
    if (q.a < NC_ROWS_CACHE || q.a > NC_ROWS_DATABASE_FILES)
      return Bad("no server table " + std::to_string(q.a));
    reply.word(0);
    reply.word(0);
    if (q.op == NC_OP_READ_ROW) reply.word(0);
    return {};
  }
};

}  // namespace

EngError Engine::Impl::run(PacketRun& packet, const Request& q, const Prefixes& p,
                           ReplyWriter& reply) {
  Op op{*this, packet, q, p, reply};
  return op.run();
}

}  // namespace engine
