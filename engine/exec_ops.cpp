// exec_ops.cpp: every request of the protocol, one row each (kRows at the
// end): what it needs before it runs, its parse step (what it reads after its
// opcode word, every length bounded by the packet), the reply room of its
// fixed words and its run step (the data-layer calls and the exact reply
// words).
//
// What a row needs (an open database, its prefixes, a transaction, the table
// and its definition stamp, a key to scan) is checked by one start for every
// request before its run step changes anything, so a refused request leaves
// nothing behind.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include "db/flt_store.h"
#include "db/rec_key.h"
#include "db/rechandle.h"
#include "db/td.h"
#include "db/txn.h"
#include "db/zerorun.h"
#include "engine/exec_impl.h"
#include "nc/nc_company.h"
#include "nc/nc_login.h"
#include "nc/nc_perm.h"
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

std::span<const u8> Bytes(std::string_view s) {
  return {reinterpret_cast<const u8*>(s.data()), s.size()};
}

// The tables whose rows hand out rights: written by members of the
// super-user role only.
bool SecurityTable(i32 id) {
  return id == DB_TABLE_USER || id == DB_TABLE_MEMBER_OF || id == DB_TABLE_PERMISSION ||
         id == DB_TABLE_WINACCESS || id == DB_TABLE_WINLOGIN;
}

// The tables the runtime reads with every right whatever the user's own:
// the login's (users, memberships, permissions, Windows logins) and the
// company check's.
bool LoginTable(i32 id) { return SecurityTable(id) || id == DB_TABLE_COMPANY; }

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

// ---- parse steps ------------------------------------------------------------------

namespace {

// The opcode word: byte 0 the opcode, byte 1 and bytes 2-3 its arguments.
struct Head {
  std::span<const u8> bytes;
  u8 b1 = 0;
  u16 w = 0;
};

using ParseStep = void (*)(WireReader& r, const Head& h, Request& q);

void NoArguments(WireReader&, const Head&, Request&) {}

void ParseLayout(WireReader& r, const Head&, Request& q) {
  q.layout = r.varray("the key layout block");
}

// DELETE, MODIFY, INSERT: stamp, permission word, packed image.
void ParseRecordWrite(WireReader& r, const Head& h, Request& q) {
  q.outcomeInReply = h.b1 == 1;
  q.stamp = r.word("the record stamp");
  q.permission = r.word("the permission word");
  q.image = r.padded(r.word("the image length"), "the record image");
}

void ParseDeleteAll(WireReader& r, const Head& h, Request& q) {
  q.key = h.b1;
  q.permission = r.word("the permission word");
  q.stamp = r.word("the stamp");
}

void ParseKeyIndex(WireReader&, const Head& h, Request& q) { q.key = h.b1 | (u32{h.w} << 8); }

void ParseKeyMap(WireReader& r, const Head& h, Request& q) {
  if (!r.bytes(NC_KEY_MAP_SIZE - 4, "the key map").empty())
    q.keyMap = std::span(h.bytes.data(), NC_KEY_MAP_SIZE);
}

// w: old record size; old key-0 lengths; the fill, empty-value, copy and
// check blocks.
void ParseConvert(WireReader& r, const Head& h, Request& q) {
  Database::ConvertPlan& plan = q.convert;
  plan.oldRecordSize = h.w;
  const u32 lengths = r.word("the old key lengths");
  plan.oldKey0Length = static_cast<u16>(lengths & 0xFFFF);
  plan.oldKey0SumLength = static_cast<u16>(lengths >> 16);
  auto block = [&](std::string& out, const char* length, const char* what) {
    const std::span<const u8> b = r.padded(r.word(length), what);
    out.assign(b.begin(), b.end());
  };
  block(plan.fill, "the fill block length", "the fill block");
  block(plan.empty, "the empty-value block length", "the empty-value block");
  block(plan.copyMap, "the copy map length", "the copy map");
  block(plan.checkMap, "the check map length", "the check map");
}

// b1: count; step, search string, packed key image.
void ParseFind(WireReader& r, const Head& h, Request& q) {
  q.count = h.b1;
  q.step = static_cast<i32>(r.word("the step word"));
  std::span<const u8> s = r.bytes(4, "the search string");
  q.image = r.padded(r.word("the key image length"), "the key image");
  if (r.failed()) return;
  q.relation = SearchString(s, "=<>");
  if (q.relation.empty()) r.fail("the search string is not valid");
}

void ParseSums(WireReader& r, const Head& h, Request& q) {
  q.count = h.b1;
  q.fieldMask = r.word("the field mask");
}

// b1: count; the list's length, count x {u16 12, u16 offset}, its end.
void ParseFieldSums(WireReader& r, const Head& h, Request& q) {
  q.count = h.b1;
  const u32 length = r.word("the field list length");
  if (!r.failed() && length != 4 * q.count + 4) {
    r.fail("the field list length does not match its count");
    return;
  }
  q.fields = r.bytes(4 * q.count, "the field list");
  const u32 end = r.word("the field list's end");
  if (r.failed()) return;
  for (u32 i = 0; i < q.fields.size(); i += 4)
    if (RT_LoadLE16(q.fields.data() + i) != 12) r.fail("a summed field is not a Decimal");
  if (end != 0) r.fail("the field list has no end");
}

void ParseCommit(WireReader&, const Head& h, Request& q) { q.commit = h.b1 != 0; }

void ParseOpen(WireReader& r, const Head& h, Request& q) {
  q.openMode = h.b1;
  q.name = r.bytes(NC_NAME_SIZE, "the database name");
}

void ParseCommand(WireReader& r, const Head&, Request& q) {
  r.word("the command word");
  q.name = r.bytes(NC_NAME_SIZE, "the database name");
}

void ParseLogin(WireReader& r, const Head&, Request& q) {
  q.userKind = r.word("the login kind");
  q.userId = r.bytes(NC_USER_ID_SIZE, "the user ID");
}

void ParseReadPage(WireReader& r, const Head&, Request& q) {
  q.pageWord = r.word("the page word");
  q.page = r.word("the page number");
}

void ParseAnnounce(WireReader& r, const Head&, Request&) { r.word("the page number"); }

void ParseBlobRead(WireReader& r, const Head&, Request& q) {
  q.blobId = r.word("the BLOB id");
  q.blobOffset = r.word("the BLOB offset");
}

// w: n; id, offset, n bytes.
void ParseBlobWrite(WireReader& r, const Head& h, Request& q) {
  ParseBlobRead(r, h, q);
  q.chunk = r.padded(h.w, "the BLOB chunk");
}

void ParseBlobDelete(WireReader& r, const Head&, Request& q) {
  q.blobId = r.word("the BLOB id");
  r.word("the BLOB delete word");
}

void ParseCountRows(WireReader& r, const Head&, Request& q) {
  q.serverTable = r.word("the table number");
}

void ParseReadRow(WireReader& r, const Head&, Request& q) {
  q.serverTable = r.word("the table number");
  q.rowKey = r.word("the row key");
  std::span<const u8> s = r.bytes(4, "the relation string");
  if (r.failed()) return;
  q.relation = SearchString(s, "=<>-+");
  if (q.relation.empty()) r.fail("the relation string is not valid");
}

void ParseGetProperty(WireReader&, const Head& h, Request& q) { q.property = h.w; }

// u16 id, u16 length; the value.
void ParseSetProperty(WireReader& r, const Head&, Request& q) {
  const u32 v = r.word("the property id and length");
  q.property = static_cast<u16>(v & 0xFFFF);
  q.value = r.padded(v >> 16, "the property value");
}

void ParseEcho(WireReader& r, const Head& h, Request& q) {
  q.echo = r.padded(h.w, "the echo data");
}

// ---- reply room -------------------------------------------------------------------

using ReplyRoom = u32 (*)(const Request& q);

template <u32 N>
u32 Fixed(const Request&) {
  return N;
}

u32 WriteOutcome(const Request& q) { return q.outcomeInReply ? 8 : 0; }
u32 SumsRoom(const Request& q) { return 4 + 12 * q.count; }
u32 EchoRoom(const Request& q) { return 4 + RoundUp4(static_cast<u32>(q.echo.size())); }
// w0, w1 and the record word of a failing record.
constexpr u32 CONVERT_ROOM = 12 + RoundUp4(DB_ZeroRunPackBound(ENG_MAX_RECORD));

// ---- the start every request shares ------------------------------------------------

// What a request needs before its run step, checked in this order.
constexpr u32 NEED_DB = 1 << 0;     // an open database
constexpr u32 NEED_TABLE = 1 << 1;  // a SELECT_TABLE prefix (and an open database)
constexpr u32 NEED_NEW = 1 << 2;    // the selection names no storage: the request makes one
// The errors of what follows go into w1 where the request asks for it.
constexpr u32 NEED_BEGIN = 1 << 3;       // the write transaction, begun when there is none
                                         // (and ended again when the request fails)
constexpr u32 NEED_WRITE = 1 << 4;       // the session's open write transaction
constexpr u32 NEED_READ = 1 << 5;        // a read transaction (a write transaction reads too)
constexpr u32 NEED_RIGHT = 1 << 6;       // the request's permission word is 0
constexpr u32 NEED_BLOB_TABLE = 1 << 7;  // a SELECT_TABLE prefix, looked for after the transaction
constexpr u32 NEED_STAMP = 1 << 8;       // the selected table, with the prefix's definition stamp
constexpr u32 NEED_STORAGE = 1 << 9;     // the selected table (its stamp is the new one)
constexpr u32 NEED_SCAN = 1 << 10;       // the table, the key prefix's key and the filters
constexpr u32 NEED_KEY_NAMED = 1 << 11;  // the key the request names is the key prefix's
// Not needs: the request changes data (a raise in it loses the transaction),
// and it commits a write transaction of its own outside the session's.
constexpr u32 WRITES = 1 << 12;
constexpr u32 OWN_WRITE = 1 << 13;
// The user's rights on the table (sessions with rights only, Engine::setRights):
constexpr u32 RIGHT_READ = 1 << 14;    // read its records
constexpr u32 RIGHT_RECORD = 1 << 15;  // the record write's own right: insert, modify or delete
constexpr u32 RIGHT_DEFINE = 1 << 16;  // change its definition: modify of the table object
constexpr u32 RIGHT_BLOB = 1 << 17;  // a BLOB write (insert or modify) or delete (modify or delete)
// A read the runtime makes with every right for its login, its company check
// and its definitions: allowed on those tables whatever the user's rights.
constexpr u32 LOGIN_READ = (1 << 18) | RIGHT_READ;
constexpr u32 RIGHTS = RIGHT_READ | RIGHT_RECORD | RIGHT_DEFINE | RIGHT_BLOB | LOGIN_READ;

struct Op;
using RunStep = EngError (Op::*)();

struct Row {
  u8 op;
  u32 needs;
  ParseStep parse;
  ReplyRoom room;
  RunStep run;
};

const Row* RowOf(u8 op);

struct Op {
  Engine::Impl& m;
  PacketRun& packet;
  const Request& q;
  const Prefixes& p;
  ReplyWriter& reply;
  Session& s = *packet.session;
  // Set by the start where the row needs them.
  Txn* t = nullptr;
  const Storage* st = nullptr;
  ScanSpec spec{};

  EngError run() {
    const Row* row = RowOf(q.op);
    if (!row) return Bad("unknown request " + Hex(q.op));
    const u32 n = row->needs;
    if (EngError e = select(n)) return e;
    bool begun = false;
    EngError e = start(n, begun);
    if (!e) e = (this->*row->run)();
    if (e && begun) m.endWrite(s);
    if (e && (n & (NEED_TABLE | NEED_BLOB_TABLE)) && !e.storage) e.storage = p.storage;
    if (q.outcomeInReply) {  // the outcome goes into w1 of a reply with status 0
      reply.word(0);
      reply.word(e ? e.code | NC_STATUS_ERROR_BIT : 0);
      return {};
    }
    return e;
  }

  EngError select(u32 n) const {
    if ((n & (NEED_DB | NEED_TABLE)) && !m.db.isOpen()) return EngFail(NC_ERR_NO_DATABASE);
    if ((n & NEED_TABLE) && !p.sel) return Bad("a table request without its table");
    if ((n & NEED_NEW) && p.storage != 0) return Bad("a new storage selected by a storage number");
    return {};
  }

  EngError start(u32 n, bool& begun) {
    if (n & NEED_BEGIN) {
      if (EngError e = m.beginWrite(packet, begun)) return e;
      t = s.write.get();
    } else if (n & NEED_WRITE) {
      if (!s.write) return EngFail(ENG_ERR_NO_TXN, {}, p.storage);
      t = s.write.get();
    } else if (n & NEED_READ) {
      EngError err;
      t = &m.reads(packet, err);
      if (err) return err;
    }
    if ((n & NEED_RIGHT) && q.permission)
      return EngFail(q.permission | NC_STATUS_ERROR_BIT, {}, p.storage);
    if ((n & NEED_BLOB_TABLE) && !p.sel) return Bad("a BLOB request without its table");
    EngError e;
    if (n & NEED_STORAGE)
      e = m.db.storage(*t, p.storage, st);
    else if (n & NEED_STAMP)
      e = table();
    else if (n & NEED_SCAN)
      e = scan(n);
    if (!e && m.enforceRights && (n & RIGHTS)) e = rights(n);
    return e;
  }

  // The selected table, its definition stamp checked (the Object table's
  // built-in definition has none).
  EngError table() {
    if (EngError e = m.db.storage(*t, p.storage, st)) return e;
    if (p.storage != NC_STORAGE_OBJECTS && p.stamp != st->stamp)
      return EngFail(NC_ERR_TABLE_CHANGED, {}, p.storage);
    return {};
  }

  // The current key and the filters of a read or DELETE_ALL.
  EngError scan(u32 n) {
    if (!p.key) return Bad("a key request without its key");
    if ((n & NEED_KEY_NAMED) && q.key != p.keyIndex)
      return Bad("DELETE_ALL names another key than its key prefix");
    if (EngError e = table()) return e;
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

  // ---- rights ----

  // Set by rights() for a user who is no member of the super-user role
  // reading the User table: the password of every other user's record is
  // blanked in the reply.
  bool blankPasswords = false;
  // Set for such a user's MODIFY of a User record: an empty password keeps
  // the stored one (only members of the super-user role clear a password).
  bool keepPassword = false;

  // The storage whose records the request touches: the selected one, or for
  // a BLOB read or delete the BLOB's owner (BLOB ids are database-wide).
  EngError target(u32& storage, bool& none) {
    storage = p.storage;
    none = false;
    if (q.op != NC_OP_BLOB_READ && q.op != NC_OP_BLOB_DELETE) return {};
    bool found = false;
    if (EngError e = m.db.blobOwner(*t, q.blobId, storage, found)) return e;
    none = !found;
    return {};
  }

  // The right the request needs (DB_RIGHTS_* bits), and a second one that
  // does as well (0: none).
  void required(u32 n, u32& need, u32& or_else) const {
    need = DB_RIGHTS_READ;
    or_else = 0;
    if (n & RIGHT_RECORD) {
      need = q.op == NC_OP_INSERT   ? DB_RIGHTS_INSERT
             : q.op == NC_OP_MODIFY ? DB_RIGHTS_MODIFY
                                    : DB_RIGHTS_DELETE;
    } else if (n & RIGHT_BLOB) {
      need = DB_RIGHTS_MODIFY;
      or_else = q.op == NC_OP_BLOB_WRITE ? DB_RIGHTS_INSERT : DB_RIGHTS_DELETE;
    }
  }

  static bool Holds(u32 granted, u32 need) { return (granted & need) == need; }

  EngError refusal(u32 need, u32 granted, i32 selector = 0) const {
    ErrorCode code = NC_MissingRightError(selector, need, granted);
    if (!code) code = NC_MissingRightError(selector, need, 0);
    return EngFail(code, {}, p.storage);
  }

  // The user's rights on what the request touches, checked before it runs.
  // The client's permission word can only narrow them (NEED_RIGHT).
  EngError rights(u32 n) {
    // A session with every right is followed only where it writes.
    if (!s.rights && !(n & WRITES)) return {};
    u32 storage = 0;
    bool none = false;
    if (EngError e = target(storage, none)) return e;
    if (none) return {};  // no BLOB of that id: nothing is read or deleted
    if (storage == NC_STORAGE_OBJECTS) return objectRows(n);
    std::vector<const TableName*> names;
    if (EngError e = m.tablesOf(*t, s, storage, names)) return e;
    bool security = false, users = false, login = !names.empty();
    for (const TableName* name : names) {
      security = security || SecurityTable(name->id);
      users = users || name->id == DB_TABLE_USER;
      login = login && LoginTable(name->id);
    }
    if (security && (n & WRITES)) s.wroteSecurity = true;
    const UserRights* r = s.rights.get();
    if (!r) return {};
    const bool super = r->super();
    if (users && !super) {
      if (EngError e = userTable(n)) return e;
      keepPassword = q.op == NC_OP_MODIFY;
    }
    u32 granted = names.empty() ? 0 : DB_RIGHTS_ALL;
    for (const TableName* name : names) granted &= r->tableRights(name->id, name->company);
    if (n & RIGHT_DEFINE) {
      u32 definition = names.empty() ? 0 : DB_RIGHTS_ALL;
      for (const TableName* name : names)
        definition &= r->objectRights(DB_OBJTYPE_TABLE, name->id, "");
      if (security && !super) definition = 0;
      return Holds(definition, DB_RIGHTS_MODIFY) ? EngError{}
                                                 : refusal(DB_RIGHTS_MODIFY, definition, 1);
    }
    // The security tables are written by members of the super-user role; a
    // user writes only the password of his own User record (userTable).
    if (security && !super && (n & (RIGHT_RECORD | RIGHT_BLOB)) && !(users && ownUserWrite()))
      granted = 0;
    if ((n & LOGIN_READ) && login) return {};
    u32 need = 0, or_else = 0;
    required(n, need, or_else);
    if (Holds(granted, need) || (or_else && Holds(granted, or_else))) return {};
    return refusal(need, granted);
  }

  // The Object table: every session reads it (the runtime loads every
  // definition from it); a row is written with the user's right on the object it describes: a
  // table-data row with any right to write the table's records in its
  // company, any other row with the right of the write on that object.
  EngError objectRows(u32 n) {
    if (n & WRITES) s.wroteObjects = s.ownTablesStale = true;
    const UserRights* r = s.rights.get();
    if (!r || (n & RIGHT_READ)) return {};
    if (r->super()) return {};
    u32 need = 0, or_else = 0;
    required(n, need, or_else);
    if (!(n & RIGHT_RECORD) || q.op == NC_OP_DELETE_ALL) return refusal(need, 0, 1);
    std::string image;
    if (!UnpackImage(q.image, ENG_MAX_RECORD, image)) return Bad("the record image is not valid");
    ObjRec row{};
    m.objectRow(image, true, row);
    const std::string company(row.company, strnlen(row.company, sizeof row.company));
    if (row.type == DB_OBJTYPE_TABLEDATA) {
      const u32 granted = r->tableRights(row.id, company);
      if (granted & (DB_RIGHTS_INSERT | DB_RIGHTS_MODIFY | DB_RIGHTS_DELETE)) return {};
      return refusal(need, granted);
    }
    const u32 granted = r->objectRights(row.type, row.id, company);
    return Holds(granted, need) ? EngError{} : refusal(need, granted, 1);
  }

  // The bytes of the record that the field's span covers (within the record).
  static std::string_view Span(std::string_view record, u32 offset, u32 size) {
    if (offset >= record.size()) return {};
    return record.substr(offset, std::min<std::size_t>(size, record.size() - offset));
  }

  // The user ID of a User record up to its terminator.
  std::string_view UserOf(std::string_view record) const {
    const std::string_view id = Span(record, m.userFields.idOffset, m.userFields.idSize);
    return id.substr(0, std::min(id.find('\0'), id.size()));
  }

  bool Overlaps(u32 offset, u32 size) const {
    const UserTableFields& f = m.userFields;
    return offset < f.passwordOffset + f.passwordSize && f.passwordOffset < offset + size;
  }

  // The session's own User record.
  bool own(std::string_view record) const {
    const std::string_view id = s.rights->storedUserId();
    return !id.empty() && UserOf(record) == id.substr(0, std::min(id.find('\0'), id.size()));
  }

  // A MODIFY of the session's own User record.
  bool ownUserWrite() const {
    if (q.op != NC_OP_MODIFY) return false;
    std::string image;
    return UnpackImage(q.image, ENG_MAX_RECORD, image) && own(image);
  }

  // The User table for a user who is no member of the super-user role: the
  // passwords of the others are read empty, and nothing may search, order,
  // filter or sum by them (each would tell their bytes one by one).
  EngError userTable(u32 n) {
    const UserTableFields& f = m.userFields;
    if (!f.passwordSize) return refusal(DB_RIGHTS_READ, 0);
    if (!(n & (RIGHT_READ | LOGIN_READ))) return {};
    if (q.op != NC_OP_FIND && q.op != NC_OP_COUNT && q.op != NC_OP_GET_STATISTICS)
      return EngFail(ENG_ERR_PASSWORD_FIELD, {}, p.storage);
    blankPasswords = true;
    if (!spec.storage) return {};
    for (const KeySeg& seg : spec.storage->layout.keys[spec.key].segs)
      if (Overlaps(seg.offset, seg.length)) return EngFail(ENG_ERR_PASSWORD_FIELD, {}, p.storage);
    if (spec.filter) {
      auto* block = const_cast<VArray*>(spec.filter);
      for (u32 i = spec.nKey; i < VA_Count(block); i++) {
        FltEntry e;
        std::memcpy(&e, VA_Slot(block, i), sizeof e);
        if (Overlaps(e.position, e.fieldSize))
          return EngFail(ENG_ERR_PASSWORD_FIELD, {}, p.storage);
      }
    }
    return {};
  }

  // A User record as the user may read it: another user's password empty.
  std::string_view readable(std::string_view record, std::string& copy) const {
    const UserTableFields& f = m.userFields;
    if (!blankPasswords || f.passwordOffset >= record.size() || own(record)) return record;
    copy.assign(record);
    const std::size_t end = std::min<std::size_t>(f.passwordOffset + f.passwordSize, copy.size());
    std::fill(copy.begin() + f.passwordOffset, copy.begin() + end, '\0');
    return copy;
  }

  // ---- run steps ----

  EngError nothing() { return {}; }

  EngError twoZeros() {
    reply.word(0);
    reply.word(0);
    return {};
  }

  // -- transactions and locks --

  EngError lockTable() {
    for (u32 w : {0u, s.version}) {
      u8 b[4];
      RT_StoreLE32(b, w);
      packet.pairs.insert(packet.pairs.end(), b, b + 4);
    }
    return {};
  }

  EngError createStorage() {
    u32 number = 0;
    if (EngError e = m.db.createStorage(*t, p.stamp, q.layout, number)) return e;
    reply.word(0);
    reply.word(number);
    return {};
  }

  EngError endTransaction() {
    if (!s.lost.empty()) {
      std::string why;
      why.swap(s.lost);
      return q.commit ? EngFail(ENG_ERR_TXN_LOST, why) : EngError{};
    }
    if (!s.write) return {};
    if (q.commit) return m.commit(s);
    m.endWrite(s);
    return {};
  }

  // -- record writes --

  EngError recordWrite() {
    std::string image;
    if (!UnpackImage(q.image, ENG_MAX_RECORD, image)) return Bad("the record image is not valid");
    const std::span<const u8> bytes = Bytes(image);
    std::pair<u32, std::string> written{
        p.storage, q.op == NC_OP_DELETE ? image : KeyImage(st->layout.keys[0], bytes)};
    const u32 stamp = s.written.count(written) ? ENG_NO_STAMP : q.stamp;
    EngError e;
    switch (q.op) {
      case NC_OP_DELETE:
        e = m.db.erase(*t, p.storage, bytes, stamp);
        break;
      case NC_OP_MODIFY:
        if (keepPassword)
          if (EngError kept = storedPassword(image)) return kept;
        e = m.db.modify(*t, p.storage, Bytes(image), stamp, s.version);
        break;
      default:
        e = m.db.insert(*t, p.storage, bytes, s.version);
    }
    if (!e && q.op != NC_OP_DELETE) s.written.insert(std::move(written));
    return e;
  }

  // An empty password in the User record takes the stored record's.
  EngError storedPassword(std::string& image) {
    const UserTableFields& f = m.userFields;
    if (f.passwordOffset + f.passwordSize > image.size()) return {};
    const auto from = image.begin() + f.passwordOffset;
    if (std::any_of(from, from + f.passwordSize, [](char c) { return c != 0; })) return {};
    ScanSpec key0;
    key0.storage = st;
    FindResult found;
    const std::string key = KeyImage(st->layout.keys[0], Bytes(image));
    if (EngError e = m.db.find(*t, key0, "=", Bytes(key), 0, 1, found)) return e;
    if (found.matched && !found.records.empty())
      std::copy_n(Span(found.records[0], f.passwordOffset, f.passwordSize).begin(),
                  Span(found.records[0], f.passwordOffset, f.passwordSize).size(), from);
    return {};
  }

  EngError deleteAll() {
    // Records of this transaction carry its own version; where it wrote into
    // the table, the stamp cannot tell them from others' and is not checked.
    auto mine = s.written.lower_bound({p.storage, std::string()});
    const bool wrote = mine != s.written.end() && mine->first == p.storage;
    return m.db.eraseAll(*t, spec, wrote ? ENG_NO_STAMP : q.stamp);
  }

  // -- definitions --

  EngError buildKey() { return m.db.buildKey(*t, p.storage, q.key); }
  EngError dropKey() { return m.db.dropKey(*t, p.storage, q.key); }
  EngError renumberKeys() { return m.db.renumberKeys(*t, p.storage, q.keyMap); }
  EngError resizeKeys() { return m.db.resizeKeys(*t, p.storage); }
  EngError dropTable() { return m.db.dropStorage(*t, p.storage); }
  EngError storeTableDef() { return m.db.storeLayout(*t, p.storage, p.stamp, q.layout); }

  EngError convert() {
    u16 failPosition = 0;
    EngError e = m.db.convert(*t, p.storage, q.convert, failPosition);
    if (e && e.image.empty()) return e;
    reply.word(u32{failPosition} << 16);
    reply.word(e ? e.code | NC_STATUS_ERROR_BIT : 0);
    if (e && !PutRecordWord(reply, Bytes(e.image)))
      return EngFail(ENG_ERR_REPLY_TOO_LARGE, "the failing record of a conversion");
    return {};
  }

  // -- reads --

  EngError find() {
    std::string image;
    if (!UnpackImage(q.image, ENG_MAX_RECORD, image)) return Bad("the key image is not valid");
    image.resize(spec.storage->layout.keys[spec.key].imageLength, '\0');
    FindResult found;
    const u32 count = std::max<u32>(q.count, 1);
    // Each record is packed into the reply after w0 and w1 as the walk finds
    // it; the walk ends with the count or with the first record that does
    // not fit. w0 and w1 are written last.
    const u32 head = reply.size();
    reply.reserve(head + (count > 1 ? NC_BODY_SIZE : 64));
    reply.word(0);
    reply.word(0);
    u32 n = 0;
    bool unfit = false;
    std::string copy;
    EngError e = m.db.find(*t, spec, q.relation, Bytes(image), q.step, count, found,
                           [&](std::string_view rec) {
                             unfit = !PutRecordWord(reply, Bytes(readable(rec, copy)));
                             return !unfit && ++n < count;
                           });
    if (e) return e;
    if (n == 0 && unfit)
      return EngFail(ENG_ERR_REPLY_TOO_LARGE, "a found record does not fit the reply");
    reply.patch(head, (u32{found.matched} << 16) | (n << 24));
    reply.patch(head + 4, static_cast<u32>(found.steps));
    return {};
  }

  EngError sums() {
    std::vector<std::string> out;
    if (EngError e = m.db.sums(*t, spec, q.fieldMask, out)) return e;
    return sumsReply(out);
  }

  EngError fieldSums() {
    std::vector<KeySeg> fields;
    for (u32 i = 0; i < q.fields.size(); i += 4)
      fields.push_back({12, RT_LoadLE16(q.fields.data() + i + 2)});
    std::vector<std::string> out;
    if (EngError e = m.db.fieldSums(*t, spec, fields, out)) return e;
    return sumsReply(out);
  }

  EngError sumsReply(const std::vector<std::string>& out) {
    // The client copies the sums into room for the count it asked for.
    const u32 n = std::min<u32>(static_cast<u32>(out.size()), q.count);
    reply.word((12 * n) << 16);
    for (u32 i = 0; i < n; i++) {
      if (out[i].size() != 12) return EngFail(ENG_ERR_INTERNAL, "a sum is not a Decimal");
      reply.padded(Bytes(out[i]));
    }
    return {};
  }

  EngError count() {
    u64 n = 0;
    if (EngError e = m.db.count(*t, spec, n)) return e;
    reply.word(0);
    reply.word(static_cast<u32>(std::min<u64>(n, 0xFFFFFFFF)));
    return {};
  }

  EngError statistics() {
    u32 words[86] = {};
    static_assert(sizeof words == NC_STATISTICS_SIZE);
    if (EngError e = m.db.statistics(*t, p.storage, words)) return e;
    reply.word(0);
    for (u32 w : words) reply.word(w);
    return {};
  }

  EngError blobRead() {
    const u32 max = std::min<u32>(ENG_BLOB_CHUNK, reply.room() - 8) & ~3u;
    std::string chunk;
    u32 total = 0;
    if (EngError e = m.db.blobRead(*t, q.blobId, q.blobOffset, max, chunk, total)) return e;
    if (chunk.size() > max) return EngFail(ENG_ERR_INTERNAL, "a BLOB chunk larger than asked for");
    const u32 length = static_cast<u32>(chunk.size());
    const bool more = u64{q.blobOffset} + length < total;
    reply.word((more ? 1u << 8 : 0) | (length << 16));
    reply.word(total);
    reply.padded(Bytes(chunk));
    return {};
  }

  EngError blobNew() {
    u32 id = 0;
    if (EngError e = m.db.blobNew(*t, id)) return e;
    reply.word(0);
    reply.word(id);
    return {};
  }

  EngError blobWrite() { return m.db.blobWrite(*t, p.storage, q.blobId, q.blobOffset, q.chunk); }
  EngError blobDelete() { return m.db.blobDelete(*t, q.blobId); }

  // -- the database --

  EngError openDatabase() {
    std::string name;
    if (!FieldText(q.name, name)) return Bad("the database name has no end");
    if (!m.options.databasePath.empty()) {
      // The server hosts one database: its own name, or none, is accepted.
      if (name.empty()) return {};
      EngError err;
      Txn& reads = m.reads(packet, err);
      if (err) return err;
      DbHeader h;
      StoreStatus status = m.db.header(reads, h);
      return status.ok() && h.name == name ? EngError{} : EngFail(NC_ERR_CANNOT_OPEN);
    }
    if (name.empty()) return m.db.isOpen() ? EngError{} : EngFail(NC_ERR_CANNOT_OPEN);
    // A local file path in OEM bytes, made the file system's name.
    char path[4 * OSL_NAME_MAX];
    if (name.size() >= OSL_NAME_MAX || OSL_SystemName(name.c_str(), path, sizeof path) != 0)
      return EngFail(NC_ERR_CANNOT_OPEN, "the name is not a valid file name");
    packet.read.reset();  // it reads the database about to be closed
    if (EngError e = m.openDatabase(path)) return e;
    m.openMode = q.openMode;
    return {};
  }

  EngError dbInfo() {
    u8 info[NC_DBINFO_SIZE] = {};
    RT_StoreLE32(info + NC_DBINFO_CACHE_KB, m.options.cacheKb);
    RT_StoreLE32(info + NC_DBINFO_COMMIT_CACHE, m.options.commitCache);
    RT_StoreLE32(info + NC_DBINFO_DATE, DT_WorkDate());
    RT_StoreLE32(info + NC_DBINFO_LOCAL, m.options.local ? NC_DBINFO_LOCAL_MARK : 0);
    if (m.db.isOpen()) {
      EngError err;
      Txn& reads = m.reads(packet, err);
      if (err) return err;
      DbHeader h;
      StoreStatus status = m.db.header(reads, h);
      if (!status.ok()) return EngFail(ENG_ERR_INTERNAL, "the database header: " + status.text);
      RT_StoreLE32(info + NC_DBINFO_OPEN, 1);
      RT_StoreLE32(info + NC_DBINFO_OPEN_MODE, m.openMode);
      RT_StoreLE32(info + NC_DBINFO_ID, h.databaseId);
      std::memcpy(info + NC_DBINFO_NAME, h.name.data(),
                  std::min<std::size_t>(h.name.size(), NC_NAME_SIZE - 1));
    }
    reply.word(0);
    reply.padded(info);
    return {};
  }

  EngError loginUser() {
    const std::span<const u8> id = q.userId;
    const u8* end = static_cast<const u8*>(std::memchr(id.data(), 0, id.size()));
    std::string user(reinterpret_cast<const char*>(id.data()), end ? end - id.data() : id.size());
    if (s.userChecked && user != s.checkedUser) {
      s.otherUser = true;
      return EngFail(ENG_ERR_OTHER_USER);
    }
    s.info.user = std::move(user);
    s.info.userKind = q.userKind;
    return {};
  }

  EngError getProperty() {
    std::string value;
    if (EngError e = m.db.getProperty(*t, q.property, value)) return e;
    if (value.size() > 0xFFFF || value.size() + 8 > reply.room())
      return EngFail(ENG_ERR_REPLY_TOO_LARGE, "property " + Hex(q.property));
    reply.word(0);
    reply.word(static_cast<u32>(value.size()) << 16);
    reply.padded(Bytes(value));
    return {};
  }

  EngError setProperty() {
    const u16 id = q.property;
    if (id == PROP_CHAR_TABLES || id == PROP_READ_ONLY || id == PROP_SUPER_ROLE)
      return EngFail(ENG_ERR_READ_ONLY, "property " + Hex(id));
    if (s.write) return m.db.setProperty(*s.write, id, q.value);
    // Outside a write transaction the property is committed on its own.
    if (m.writer) return EngFail(ENG_ERR_WRITER_BUSY);
    packet.read.reset();
    Txn w;
    StoreStatus status = m.db.store().beginWrite(w);
    u32 v = 0;
    EngError e = status.ok() ? m.commitCounter(w, v) : EngFail(ENG_ERR_INTERNAL, status.text);
    if (!e) e = m.db.setProperty(w, id, q.value);
    if (!e) {
      status = w.commit();
      if (!status.ok()) e = EngFail(ENG_ERR_INTERNAL, "the database file: " + status.text);
    }
    if (e) {
      w.abort();
      m.db.aborted();
      return e;
    }
    m.db.committed(v);
    return {};
  }

  // The diagnostics (exec_diag.cpp).
  EngError serverRows() { return m.serverRows(packet, q, reply); }
  EngError readPage() { return m.readPage(packet, q, reply); }
  EngError testKey() { return m.testKey(packet, q, p, reply); }
  EngError testDatabase() { return m.testDatabase(packet); }

  EngError echo() {
    reply.word(q.word);
    reply.padded(q.echo);
    return {};
  }

  EngError logonPipe() {
    reply.word(0);
    std::vector<u8> text(NC_LOGON_PIPE_REPLY - 4, 0);
    const std::string& pipe = m.options.logonPipe;
    const char* name = pipe.empty() ? ENG_LOGON_PIPE : pipe.c_str();
    std::memcpy(text.data(), name, std::min(std::strlen(name), text.size() - 1));
    reply.padded(text);
    return {};
  }
};

// ---- the requests ----------------------------------------------------------------

constexpr u32 TABLE_WRITE = NEED_TABLE | NEED_WRITE | NEED_STAMP | WRITES;
constexpr u32 TABLE_READ = NEED_TABLE | NEED_READ | NEED_STAMP;
constexpr u32 SCAN_READ = NEED_TABLE | NEED_READ | NEED_SCAN;
constexpr u32 RECORD_WRITE = TABLE_WRITE | NEED_RIGHT | RIGHT_RECORD;
constexpr u32 TABLE_DEFINE = TABLE_WRITE | RIGHT_DEFINE;

// clang-format off
constexpr Row kRows[] = {
  // opcode                 needs                                          parse step        reply room                    run step
  {NC_OP_LOCK_TABLE,        NEED_TABLE | NEED_BEGIN | NEED_STAMP,          ParseLayout,      Fixed<0>,                     &Op::lockTable},
  {NC_OP_CREATE_STORAGE,    NEED_TABLE | NEED_NEW | NEED_BEGIN | WRITES,   ParseLayout,      Fixed<8>,                     &Op::createStorage},
  {NC_OP_DELETE,            RECORD_WRITE,                                  ParseRecordWrite, WriteOutcome,                 &Op::recordWrite},
  {NC_OP_MODIFY,            RECORD_WRITE,                                  ParseRecordWrite, WriteOutcome,                 &Op::recordWrite},
  {NC_OP_INSERT,            RECORD_WRITE,                                  ParseRecordWrite, WriteOutcome,                 &Op::recordWrite},
  {NC_OP_DELETE_ALL,        NEED_TABLE | NEED_WRITE | NEED_RIGHT | NEED_KEY_NAMED | NEED_SCAN | WRITES | RIGHT_RECORD,
                                                                           ParseDeleteAll,   Fixed<0>,                     &Op::deleteAll},
  {NC_OP_BUILD_KEY,         TABLE_DEFINE,                                  ParseKeyIndex,    Fixed<0>,                     &Op::buildKey},
  {NC_OP_DROP_KEY,          TABLE_DEFINE,                                  ParseKeyIndex,    Fixed<0>,                     &Op::dropKey},
  {NC_OP_RENUMBER_KEYS,     TABLE_DEFINE,                                  ParseKeyMap,      Fixed<0>,                     &Op::renumberKeys},
  {NC_OP_RESIZE_KEYS,       TABLE_DEFINE,                                  NoArguments,      Fixed<0>,                     &Op::resizeKeys},
  {NC_OP_DROP_TABLE,        TABLE_DEFINE,                                  NoArguments,      Fixed<0>,                     &Op::dropTable},
  {NC_OP_STORE_TABLEDEF,    NEED_TABLE | NEED_WRITE | NEED_STORAGE | WRITES | RIGHT_DEFINE,
                                                                           ParseLayout,      Fixed<0>,                     &Op::storeTableDef},
  {NC_OP_KEY_MAINTENANCE,   TABLE_READ,                                    ParseKeyIndex,    Fixed<0>,                     &Op::nothing},  // every write keeps the indexes
  {NC_OP_CONVERT_DATA,      TABLE_DEFINE,                                  ParseConvert,     Fixed<CONVERT_ROOM>,          &Op::convert},
  {NC_OP_FIND,              SCAN_READ | LOGIN_READ,                        ParseFind,        Fixed<8>,                     &Op::find},
  {NC_OP_CALC_SUMS,         SCAN_READ | RIGHT_READ,                        ParseSums,        SumsRoom,                     &Op::sums},
  {NC_OP_CALC_FIELD_SUMS,   SCAN_READ | RIGHT_READ,                        ParseFieldSums,   SumsRoom,                     &Op::fieldSums},
  {NC_OP_COUNT,             SCAN_READ | LOGIN_READ,                        NoArguments,      Fixed<8>,                     &Op::count},
  {NC_OP_GET_STATISTICS,    TABLE_READ | RIGHT_READ,                       NoArguments,      Fixed<4 + NC_STATISTICS_SIZE>, &Op::statistics},
  {NC_OP_END_TRANSACTION,   0,                                             ParseCommit,      Fixed<0>,                     &Op::endTransaction},
  {NC_OP_OPEN_DATABASE,     0,                                             ParseOpen,        Fixed<0>,                     &Op::openDatabase},
  {NC_OP_CLOSE_DATABASE,    0,                                             NoArguments,      Fixed<0>,                     &Op::nothing},
  {NC_OP_DATABASE_COMMAND,  0,                                             ParseCommand,     Fixed<0>,                     &Op::nothing},
  {NC_OP_SERVER_WORD,       0,                                             NoArguments,      Fixed<8>,                     &Op::twoZeros},
  {NC_OP_DB_INFO,           0,                                             NoArguments,      Fixed<4 + NC_DBINFO_SIZE>,    &Op::dbInfo},
  {NC_OP_LOGIN_USER,        0,                                             ParseLogin,       Fixed<0>,                     &Op::loginUser},
  {NC_OP_READ_PAGE,         NEED_DB,                                       ParseReadPage,    Fixed<12 + NC_KEY_PAGE_SIZE>, &Op::readPage},
  {NC_OP_TEST_DATABASE,     NEED_DB | NEED_READ,                           NoArguments,      Fixed<0>,                     &Op::testDatabase},
  {NC_OP_TEST_KEY,          TABLE_READ | RIGHT_READ,                       ParseKeyIndex,    Fixed<20>,                    &Op::testKey},
  {NC_OP_BLOB_READ,         TABLE_READ | RIGHT_READ,                       ParseBlobRead,    Fixed<8>,                     &Op::blobRead},
  {NC_OP_BLOB_NEW,          NEED_DB | NEED_WRITE | WRITES,                 NoArguments,      Fixed<8>,                     &Op::blobNew},
  {NC_OP_BLOB_WRITE,        NEED_DB | NEED_WRITE | NEED_BLOB_TABLE | NEED_STAMP | WRITES | RIGHT_BLOB,
                                                                           ParseBlobWrite,   Fixed<0>,                     &Op::blobWrite},
  {NC_OP_BLOB_DELETE,       NEED_DB | NEED_WRITE | NEED_BLOB_TABLE | NEED_STAMP | WRITES | RIGHT_BLOB,
                                                                           ParseBlobDelete,  Fixed<0>,                     &Op::blobDelete},
  {NC_OP_COUNT_ROWS,        0,                                             ParseCountRows,   Fixed<8>,                     &Op::serverRows},
  {NC_OP_READ_ROW,          0,                                             ParseReadRow,     Fixed<12 + NC_SESSION_ROW_SIZE>, &Op::serverRows},
  {NC_OP_NOTIFY,            0,                                             NoArguments,      Fixed<0>,                     &Op::nothing},
  {NC_OP_ANNOUNCE_PAGE,     0,                                             ParseAnnounce,    Fixed<0>,                     &Op::nothing},
  {NC_OP_GET_DBPROPERTY,    NEED_DB | NEED_READ,                           ParseGetProperty, Fixed<8>,                     &Op::getProperty},
  {NC_OP_SET_DBPROPERTY,    NEED_DB | WRITES | OWN_WRITE,                  ParseSetProperty, Fixed<0>,                     &Op::setProperty},
  {NC_OP_ECHO,              0,                                             ParseEcho,        EchoRoom,                     &Op::echo},
  {NC_OP_LOGON_PIPE,        0,                                             NoArguments,      Fixed<NC_LOGON_PIPE_REPLY>,   &Op::logonPipe},
};
// clang-format on

// The row of each opcode: its index in kRows plus 1, 0 for none.
constexpr auto kRowIndex = [] {
  std::array<u8, 256> index{};
  for (std::size_t i = 0; i < std::size(kRows); i++) index[kRows[i].op] = static_cast<u8>(i + 1);
  return index;
}();

const Row* RowOf(u8 op) { return kRowIndex[op] ? &kRows[kRowIndex[op] - 1] : nullptr; }

}  // namespace

void Engine::Impl::Parse(WireReader& r, Request& q) {
  const std::span<const u8> bytes = r.bytes(4, "a request");
  if (bytes.empty()) return;
  q.op = bytes[0];
  q.word = RT_LoadLE32(bytes.data());
  const Row* row = RowOf(q.op);
  if (!row) {
    r.fail("unknown request " + Hex(q.op));
    return;
  }
  row->parse(r, Head{bytes, bytes[1], RT_LoadLE16(bytes.data() + 2)}, q);
}

u32 Engine::Impl::FixedReply(const Request& q) {
  const Row* row = RowOf(q.op);
  return row ? row->room(q) : 0;
}

bool Engine::Impl::BeginsWrite(u8 op) {
  const Row* row = RowOf(op);
  return row && (row->needs & (NEED_BEGIN | OWN_WRITE));
}

bool Engine::Impl::WritesData(u8 op) {
  const Row* row = RowOf(op);
  return row && (row->needs & WRITES);
}

bool Engine::Impl::UsesWriteTxn(u8 op) {
  const Row* row = RowOf(op);
  return op == NC_OP_OPEN_DATABASE ||
         (row && (row->needs & (NEED_BEGIN | NEED_WRITE | WRITES | OWN_WRITE)));
}

bool Engine::Impl::KeepsWriteTxn(u8 op) {
  const Row* row = RowOf(op);
  return row && (row->needs & (NEED_BEGIN | NEED_WRITE));
}

EngError Engine::Impl::run(PacketRun& packet, const Request& q, const Prefixes& p,
                           ReplyWriter& reply) {
  Op op{*this, packet, q, p, reply};
  return op.run();
}

}  // namespace engine
