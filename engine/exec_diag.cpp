// exec_diag.cpp: the engine's answers to the diagnostics: the rows of the
// server tables (COUNT_ROWS, READ_ROW), the key pages of one key (TEST_KEY
// builds them, READ_PAGE hands them out) and the database's own test
// (TEST_DATABASE). docs/diagnostics.md gives the rows' fields and the form of
// the key pages.
//
// Our store keeps a key's entries in LMDB, not in key pages: TEST_KEY builds
// the key-page form of the key from its entries in key order, with the
// levels, slots, versions and sums that the client's walk checks, so the
// walk checks our index against our records.
#include <algorithm>
#include <cstring>

#include "db/zerorun.h"
#include "engine/exec_impl.h"
#include "nc/nc_page.h"
#include "nc/nc_proto.h"
#include "rt/byteorder.h"
#include "types/cht.h"
#include "types/dec_sum.h"
#include "types/tstr.h"

namespace engine {

using namespace rt;

namespace {

EngError FileFailure(const StoreStatus& st) {
  return EngFail(ENG_ERR_INTERNAL, "the database file: " + st.text);
}

// ---- server rows -------------------------------------------------------------------

struct ServerRow {
  i32 key = 0;
  std::string bytes;  // the whole row in memory form, its key word first
};

ServerRow NewRow(i32 key, u32 size) {
  ServerRow r{key, std::string(size, '\0')};
  RT_StoreLE32(r.bytes.data(), static_cast<u32>(key));
  return r;
}
void PutRowWord(ServerRow& r, u32 at, u64 v) {
  RT_StoreLE32(r.bytes.data() + at, static_cast<u32>(std::min<u64>(v, 0x7FFFFFFF)));
}
// A Text field of `length` characters: the text cut to it, 0-terminated.
void PutRowText(ServerRow& r, u32 at, const std::string& text, u32 length) {
  std::memcpy(r.bytes.data() + at, text.data(), std::min<std::size_t>(text.size(), length));
}
// A Code field: its prefix byte, then the text.
void PutRowCode(ServerRow& r, u32 at, const std::string& text, u32 length) {
  u8* code = reinterpret_cast<u8*>(r.bytes.data() + at);
  PutRowText(r, at + 1, text, length);
  TSTR_SetCodePrefix(code);
}

// The row that the relation characters find from `key`, tried in turn; null
// for none. `rows` are in ascending key order.
const ServerRow* FindRow(const std::vector<ServerRow>& rows, const std::string& relation, i32 key,
                         u8& matched) {
  for (char c : relation) {
    const ServerRow* hit = nullptr;
    auto above = std::upper_bound(rows.begin(), rows.end(), key,
                                  [](i32 k, const ServerRow& r) { return k < r.key; });
    auto from = std::lower_bound(rows.begin(), rows.end(), key,
                                 [](const ServerRow& r, i32 k) { return r.key < k; });
    switch (c) {
      case '=':
        if (from != rows.end() && from->key == key) hit = &*from;
        break;
      case '>':
        if (above != rows.end()) hit = &*above;
        break;
      case '<':
        if (from != rows.begin()) hit = &*(from - 1);
        break;
      case '-':
        if (!rows.empty()) hit = &rows.front();
        break;
      case '+':
        if (!rows.empty()) hit = &rows.back();
        break;
    }
    if (hit) {
      matched = static_cast<u8>(c);
      return hit;
    }
  }
  return nullptr;
}

// ---- key pages ---------------------------------------------------------------------

constexpr u32 kSlotRoom = NC_KEY_PAGE_SIZE - NC_KEYPG_SLOTS - NC_PAGE_HEADER;

// A page being filled: its slots' data and words, the sums of the tree
// below it, its newest version and the lowest key under it.
struct PageDraft {
  std::vector<std::pair<std::string, u32>> slots;
  u32 used = 0;
  std::vector<DecimalSum> sums;
  u32 version = 0;
  std::string firstKey;
};

// A finished page as its parent sees it.
struct PageRef {
  u32 number;
  std::string firstKey;
  std::vector<DecimalSum> sums;
  u32 version;
};

std::string SumBytes(const std::vector<DecimalSum>& sums) {
  std::string out(12 * sums.size(), '\0');
  for (std::size_t i = 0; i < sums.size(); i++) {
    RT_StoreLE32(out.data() + 12 * i, sums[i].low);
    RT_StoreLE32(out.data() + 12 * i + 4, sums[i].mid);
    RT_StoreLE32(out.data() + 12 * i + 8, sums[i].high);
  }
  return out;
}

std::string Packed(std::string_view image) {
  std::string out(DB_ZeroRunPackBound(static_cast<u32>(image.size())), '\0');
  const u32 n = DB_ZeroRunPack({reinterpret_cast<const u8*>(image.data()), image.size()},
                               {reinterpret_cast<u8*>(out.data()), out.size()});
  out.resize(n == DB_ZERORUN_BAD ? 0 : n);
  return out;
}

class KeyPageBuilder {
 public:
  KeyPageBuilder(const Storage& s, u32 key, std::vector<std::string>& pages)
      : storage_(s.number), def_(s.layout.keys[key]), whole_(key == 0), pages_(pages) {}

  // One entry of the key, in key order.
  EngError add(std::string_view image, std::string_view record, u32 version) {
    std::vector<DecimalSum> sums(def_.sums.size(), DecimalSum{0, 0, 0});
    for (std::size_t i = 0; i < def_.sums.size(); i++) {
      const KeySeg seg = def_.sums[i];
      if (seg.offset + 12u > record.size())
        return EngFail(NC_ERR_SERVER_TEXT, "A sum field lies outside the record", storage_);
      Decimal d;
      std::memcpy(d.b, record.data() + seg.offset, sizeof d.b);
      CHT_DecimalFromKey(d.b);
      if (DEC_Validate(&d) != 0 || DEC_SumFromDecimal(&sums[i], &d) != 0)
        return EngFail(NC_ERR_SERVER_TEXT, "A record holds a damaged Decimal", storage_);
    }
    const std::string data = Packed(whole_ ? record : image) + SumBytes(sums);
    if (data.size() > 0xFFFF || data.size() + 3 * NC_KEYPG_SLOT_SIZE > kSlotRoom)
      return EngFail(NC_ERR_SERVER_TEXT, "A key entry does not fit a key page", storage_);
    // The bottom pages end in a slot that is not read.
    if (!bottom_.slots.empty() && bottom_.used + data.size() + 2 * NC_KEYPG_SLOT_SIZE > kSlotRoom)
      level0_.push_back(finish(bottom_, 0));
    if (bottom_.slots.empty()) bottom_.firstKey.assign(image);
    bottom_.slots.push_back({data, version});
    bottom_.used += static_cast<u32>(data.size()) + NC_KEYPG_SLOT_SIZE;
    add(bottom_.sums, sums);
    bottom_.version = std::max(bottom_.version, version);
    return {};
  }

  // The upper levels; returns the root page (0 without entries).
  u32 finishTree() {
    if (bottom_.slots.empty() && level0_.empty()) return 0;
    if (!bottom_.slots.empty()) level0_.push_back(finish(bottom_, 0));
    std::vector<PageRef> level = std::move(level0_);
    i16 height = 0;
    while (level.size() > 1) {
      height++;
      std::vector<PageRef> up;
      PageDraft draft;
      for (std::size_t i = 0; i < level.size(); i++) {
        // Slot i carries the lowest key of child i + 1: every key of child i
        // lies below it. The page's last slot carries its last child only.
        const bool last = i + 1 == level.size();
        const std::string data =
            last ? std::string() : Packed(level[i + 1].firstKey) + SumBytes(level[i].sums);
        if (!draft.slots.empty() && draft.used + data.size() + 2 * NC_KEYPG_SLOT_SIZE > kSlotRoom) {
          // This child becomes the last (keyless) slot of the full page.
          draft.slots.push_back({std::string(), level[i].number});
          add(draft.sums, level[i].sums);
          draft.version = std::max(draft.version, level[i].version);
          up.push_back(finish(draft, height));
          continue;
        }
        if (draft.slots.empty()) draft.firstKey = level[i].firstKey;
        draft.slots.push_back({last ? std::string() : data, level[i].number});
        draft.used += static_cast<u32>(data.size()) + NC_KEYPG_SLOT_SIZE;
        add(draft.sums, level[i].sums);
        draft.version = std::max(draft.version, level[i].version);
      }
      if (!draft.slots.empty()) up.push_back(finish(draft, height));
      level = std::move(up);
    }
    std::string& root = pages_[level[0].number - 1];
    RT_StoreLE16(root.data() + NC_KEYPG_ROOT, 1);
    return level[0].number;
  }

 private:
  static void add(std::vector<DecimalSum>& total, const std::vector<DecimalSum>& sums) {
    if (total.empty()) total.assign(sums.size(), DecimalSum{0, 0, 0});
    for (std::size_t i = 0; i < sums.size(); i++) DEC_SumAdd(&total[i], &sums[i]);
  }

  PageRef finish(PageDraft& draft, i16 level) {
    if (level == 0) draft.slots.push_back({std::string(), 0});
    std::string page(NC_KEY_PAGE_SIZE, '\0');
    u8* p = reinterpret_cast<u8*>(page.data());
    RT_StoreLE32(p + NC_KEYPG_STORAGE, storage_);
    RT_StoreLE32(p + NC_KEYPG_VERSION, draft.version);
    RT_StoreLE16(p + NC_KEYPG_LEVEL, static_cast<u16>(level));
    u8* slots = p + NC_KEYPG_SLOTS;
    NC_PageInit(slots, NC_KEY_PAGE_SIZE - NC_KEYPG_SLOTS, NC_KEYPG_SLOT_SIZE);
    for (std::size_t i = 0; i < draft.slots.size(); i++) {
      u8 word[4];
      RT_StoreLE32(word, draft.slots[i].second);
      const std::string& data = draft.slots[i].first;
      NC_PageInsert(slots, static_cast<u32>(i), word, data.data(), static_cast<u32>(data.size()));
    }
    pages_.push_back(std::move(page));
    PageRef ref{static_cast<u32>(pages_.size()), std::move(draft.firstKey), std::move(draft.sums),
                draft.version};
    draft = PageDraft{};
    return ref;
  }

  u32 storage_;
  const KeyDef& def_;
  bool whole_;  // key 0's bottom entries hold whole records
  std::vector<std::string>& pages_;
  PageDraft bottom_;
  std::vector<PageRef> level0_;
};

struct BuildContext {
  KeyPageBuilder* builder;
  EngError error;
};

bool AddEntry(void* context, std::string_view image, std::string_view record, u32 version) {
  auto* c = static_cast<BuildContext*>(context);
  c->error = c->builder->add(image, record, version);
  return !c->error;
}

struct CountContext {
  u64 n = 0;
};

bool CountEntry(void* context, std::string_view, std::string_view, u32) {
  static_cast<CountContext*>(context)->n++;
  return true;
}

}  // namespace

// ---- the server rows -------------------------------------------------------------------

EngError Engine::Impl::serverRows(PacketRun& run, const Request& q, ReplyWriter& reply) {
  std::vector<ServerRow> rows;
  std::string databaseName;
  Txn* reading = nullptr;
  if (db.isOpen()) {
    EngError err;
    reading = &reads(run, err);
    if (err) return err;
    DbHeader h;
    if (db.header(*reading, h).ok()) databaseName = h.name;
  }
  if (q.serverTable < NC_ROWS_CACHE || q.serverTable > NC_ROWS_DATABASE_FILES)
    return EngFail(ENG_ERR_BAD_REQUEST, "no server table " + std::to_string(q.serverTable));
  StoreFileInfo file;
  if (reading && q.serverTable != NC_ROWS_SESSIONS) {
    StoreStatus st = reading->fileInfo(file);
    if (!st.ok()) return FileFailure(st);
  }
  switch (q.serverTable) {
    case NC_ROWS_CACHE:
      for (std::size_t i = 0; i < file.residentPages.size(); i++) {
        ServerRow r = NewRow(static_cast<i32>(i + 1), NC_CACHE_ROW_SIZE);
        PutRowWord(r, NC_CACHE_BLOCK, file.residentPages[i]);
        PutRowWord(r, NC_CACHE_STATUS, 1);
        rows.push_back(std::move(r));
      }
      break;
    case NC_ROWS_SESSIONS:
      for (const auto& [handle, s] : sessions) {
        if (s.info.internal) continue;
        ServerRow r = NewRow(static_cast<i32>(handle), NC_SESSION_ROW_SIZE);
        // LOGIN_USER names the user as a Code value: its prefix byte, then
        // the text.
        PutRowCode(r, NC_SESSION_USER, s.info.user.empty() ? s.info.user : s.info.user.substr(1),
                   130);
        PutRowWord(r, NC_SESSION_OWN, &s == run.session);
        PutRowWord(r, NC_SESSION_LOGIN_TIME, s.info.loginTime);
        PutRowWord(r, NC_SESSION_LOGIN_DATE, s.info.loginDate);
        PutRowWord(r, NC_SESSION_CLIENT_KIND, s.info.clientKind);
        PutRowWord(r, NC_SESSION_REQUESTS, s.info.requests);
        PutRowWord(r, NC_SESSION_WRITING, s.write != nullptr);
        PutRowWord(r, NC_SESSION_WRITTEN, s.write ? s.written.size() : 0);
        PutRowText(r, NC_SESSION_ADDRESS, s.info.peer, 250);
        PutRowText(r, NC_SESSION_DATABASE, databaseName, 250);
        PutRowWord(r, NC_SESSION_LOGIN_KIND, s.info.userKind);
        rows.push_back(std::move(r));
      }
      break;
    case NC_ROWS_DATABASE_FILES:
      if (reading) {
        ServerRow r = NewRow(1, NC_FILE_ROW_SIZE);
        std::vector<u32> storages;
        if (EngError e = db.storageNumbers(*reading, storages)) return e;
        DbHeader h;
        db.header(*reading, h);
        PutRowText(r, NC_FILE_NAME, db.path(), 250);
        PutRowWord(r, NC_FILE_SIZE_KB, (file.fileBytes + 1023) / 1024);
        PutRowWord(r, NC_FILE_PAGE_SIZE, file.pageSize);
        PutRowWord(r, NC_FILE_PAGES, file.pageSize ? file.fileBytes / file.pageSize : 0);
        PutRowWord(r, NC_FILE_USED, file.usedPages);
        PutRowWord(r, NC_FILE_FREE, file.freePages);
        PutRowWord(r, NC_FILE_MAP_KB, file.mapBytes / 1024);
        PutRowWord(r, NC_FILE_TABLES, storages.size());
        PutRowWord(r, NC_FILE_COMMITS, h.commitCounter);
        rows.push_back(std::move(r));
      }
      break;
  }
  if (q.op == NC_OP_COUNT_ROWS) {
    reply.word(0);
    reply.word(static_cast<u32>(rows.size()));
    return {};
  }
  u8 matched = 0;
  const ServerRow* row = FindRow(rows, q.relation, static_cast<i32>(q.rowKey), matched);
  reply.word(u32{matched} << 8);
  if (!row) {
    reply.word(0);
    reply.word(0);
    return {};
  }
  const std::span<const u8> rest(reinterpret_cast<const u8*>(row->bytes.data()) + 4,
                                 row->bytes.size() - 4);
  reply.word(static_cast<u32>(rest.size()) << 16);
  reply.word(static_cast<u32>(row->key));
  reply.padded(rest);
  return {};
}

// ---- the key pages -----------------------------------------------------------------------

EngError Engine::Impl::testKey(PacketRun& run, const Request& q, const Prefixes& p,
                               ReplyWriter& reply) {
  Session& s = *run.session;
  EngError err;
  Txn& t = reads(run, err);
  if (err) return err;
  const Storage* st = nullptr;
  if (EngError e = db.storage(t, p.storage, st)) return e;
  if (q.key >= st->layout.keys.size() || !st->layout.keys[q.key].enabled)
    return EngFail(ENG_ERR_BAD_REQUEST, "the table has no key " + std::to_string(q.key));
  DbHeader h;
  StoreStatus status = db.header(t, h);
  if (!status.ok()) return FileFailure(status);
  s.keyPages.clear();
  KeyPageBuilder builder(*st, q.key, s.keyPages);
  BuildContext context{&builder, {}};
  if (EngError e = db.entries(t, *st, q.key, AddEntry, &context)) return e;
  if (context.error) return context.error;
  const u32 root = builder.finishTree();
  s.keyPagesSums = static_cast<u32>(12 * st->layout.keys[q.key].sums.size());
  // The read position of the test, then the root page.
  reply.word(1u << 8);
  reply.word(s.write ? s.version : h.commitCounter);
  reply.word(0);
  reply.word(0);
  reply.word(root);
  return {};
}

EngError Engine::Impl::readPage(PacketRun& run, const Request& q, ReplyWriter& reply) {
  const Session& s = *run.session;
  const bool known = q.page >= 1 && q.page <= s.keyPages.size() && q.pageWord == s.keyPagesSums;
  reply.word(0);
  reply.word(0);
  reply.word(known ? 0 : ENG_ERR_BAD_REQUEST);
  if (known) {
    const std::string& page = s.keyPages[q.page - 1];
    reply.padded({reinterpret_cast<const u8*>(page.data()), page.size()});
  } else {
    reply.zeros(NC_KEY_PAGE_SIZE);
  }
  return {};
}

// ---- the database's own test ---------------------------------------------------------------

EngError Engine::Impl::testDatabase(PacketRun& run) {
  EngError err;
  Txn& t = reads(run, err);
  if (err) return err;
  std::vector<u32> numbers;
  if (EngError e = db.storageNumbers(t, numbers)) return e;
  for (u32 n : numbers) {
    const Storage* st = nullptr;
    if (EngError e = db.storage(t, n, st)) return e;
    for (u32 k = 0; k < st->layout.keys.size(); k++) {
      if (!st->layout.keys[k].enabled) continue;
      CountContext count;
      if (EngError e = db.entries(t, *st, k, CountEntry, &count)) return e;
      if (count.n != st->records)
        return EngFail(NC_ERR_SERVER_TEXT,
                       "Table " + std::to_string(n) + ": key " + std::to_string(k) + " holds " +
                           std::to_string(count.n) + " entries for " + std::to_string(st->records) +
                           " records",
                       n);
    }
  }
  return {};
}

}  // namespace engine
