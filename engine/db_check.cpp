// db_check.cpp: the full check of a database file (CheckDatabaseFile), with
// plain reads through StoreFile, never through LMDB's map, so that a damaged
// file is looked at without the risk of a fault.
//
// First every page (store_file.h), then the data layer's form table by table:
// the header words, every storage's entry and layout, every record (its
// size against the layout, its key-0 image against its key, its index
// entries, the storage's record count), every index entry (its storage and
// key, the record it points to and that record's image of the key), and the
// BLOBs (their entries, owners and chunks). Every finding is kept with the
// page and table where it lies; the check goes on after one.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "db/td.h"
#include "engine/db.h"
#include "engine/db_impl.h"
#include "engine/store_file.h"

namespace engine {

namespace {

// A view of the same bytes, with no copy made: the string behind `s` must outlive the span.
std::span<const u8> bytes(std::string_view s) {
  return {reinterpret_cast<const u8*>(s.data()), s.size()};
}

// What the passes know of one storage: storages() fills `layout` and `records`, records() raises
// `counted`, and counts() compares the two numbers at the end.
struct StorageInfo {
  Layout layout;
  u64 records = 0;  // as the entry says
  u64 counted = 0;  // as the records are
};

struct BlobInfo {
  u32 owner = 0;
  u32 size = 0;
};

// Walks the tables in one fixed order and leaves every finding in the StoreFile, so run() itself
// returns nothing. It is meant for one run per object, since the counts in `storages_` start at
// zero and only grow.
class Checker {
 public:
  explicit Checker(StoreFile& f) : f_(f) {}

  void run() {
    const std::set<std::string_view> known = {DB_T_META, DB_T_PROPS, DB_T_STORAGES, DB_T_REC,
                                              DB_T_IDX,  DB_T_BLOB,  DB_T_BLOBINFO, DB_T_BLOBOWNER};
    std::set<std::string> present;
    for (const std::string& t : f_.tables()) {
      present.insert(t);
      if (!known.count(t)) f_.addDamage(0, t, "a table this engine does not make");
    }
    // The comparison goes both ways: the loop above finds tables that are too many, this one those
    // that are absent.
    for (std::string_view t : known)
      if (!present.count(std::string(t))) f_.addDamage(0, std::string(t), "the table is missing");
    meta();
    // Property values are free-form bytes, so the callback asks nothing of them; the walk is made
    // only so that the entries get read.
    f_.entries(std::string(DB_T_PROPS), [](std::string_view, std::string_view, u64) {});
    // storages() has to come before the passes below: they look up layouts and owners in
    // `storages_`, and with an empty map every record, index entry and BLOB would be reported as
    // belonging to no storage. counts() needs records() done first.
    storages();
    records();
    indexes();
    counts();
    blobs();
  }

 private:
  // `page` is 0 where a finding belongs to no single entry, such as a missing table, a header word
  // or a wrong record count.
  void bad(u64 page, std::string_view table, std::string what) {
    f_.addDamage(page, std::string(table), std::move(what));
  }

  void meta() {
    // The words are gathered first and judged after the walk, because a missing one shows only
    // once all have been seen. std::less<> lets the map be searched with a string_view.
    std::map<std::string, std::string, std::less<>> words;
    f_.entries(std::string(DB_T_META), [&](std::string_view k, std::string_view v, u64) {
      words.emplace(std::string(k), std::string(v));
    });
    auto format = words.find(DB_META_FORMAT);
    if (format == words.end()) {
      bad(0, DB_T_META, "the header has no format entry");
    } else if (format->second != DB_FORMAT_TEXT) {
      bad(0, DB_T_META,
          "the header's format is \"" + format->second + "\", not \"" +
              std::string(DB_FORMAT_TEXT) + "\"");
    }
    // Only presence and the length of 4 bytes are checked here, not the values.
    for (std::string_view w :
         {DB_META_ID, DB_META_NEXT_STORAGE, DB_META_NEXT_BLOB, DB_META_COMMIT_COUNTER}) {
      auto it = words.find(w);
      if (it == words.end() || it->second.size() != 4)
        bad(0, DB_T_META, "the header word " + std::string(w) + " is missing or damaged");
    }
    if (!words.count(DB_META_NAME)) bad(0, DB_T_META, "the header has no name");
  }

  void storages() {
    f_.entries(std::string(DB_T_STORAGES), [&](std::string_view k, std::string_view v, u64 page) {
      // The sizes are checked before the loads below. Returning from the callback ends the work on
      // this entry only, here and in the other passes.
      if (k.size() != 4 || v.size() < DB_STORAGE_HEAD)
        return bad(page, DB_T_STORAGES, "the storage entry " + StoreKeyText(k) + " is damaged");
      const u32 number = rt::RT_LoadBE32(k.data());
      StorageInfo info;
      // The count is read as 8 little-endian bytes at offset 4, behind the 4-byte stamp; the
      // layout block begins at DB_STORAGE_HEAD.
      info.records = rt::RT_LoadLE64(v.data() + 4);
      // A storage whose layout does not parse is not entered in `storages_`, so its records, index
      // entries and BLOBs are then reported as belonging to no storage as well.
      if (EngError e = ParseLayout(bytes(v.substr(DB_STORAGE_HEAD)), info.layout))
        return bad(page, DB_T_STORAGES,
                   "the layout of storage " + std::to_string(number) + " is damaged: " + e.text);
      storages_.emplace(number, std::move(info));
    });
  }

  // The storage of a "rec" or "idx" key, or null (with the finding noted).
  StorageInfo* storageOf(std::string_view k, std::string_view table, u64 page) {
    // Callers rely on this check: after a non-null answer they load the number again and cut the
    // key at 4 without looking at its length.
    if (k.size() < 4) {
      bad(page, table, "the key " + StoreKeyText(k) + " is too short");
      return nullptr;
    }
    const u32 number = rt::RT_LoadBE32(k.data());
    auto it = storages_.find(number);
    if (it == storages_.end()) {
      bad(page, table,
          "the entry " + StoreKeyText(k) + " belongs to no storage (" + std::to_string(number) +
              ")");
      return nullptr;
    }
    return &it->second;
  }

  void records() {
    f_.entries(std::string(DB_T_REC), [&](std::string_view k, std::string_view v, u64 page) {
      StorageInfo* s = storageOf(k, DB_T_REC, page);
      if (!s) return;
      const u32 number = rt::RT_LoadBE32(k.data());
      const std::string where =
          "the record " + StoreKeyText(k.substr(4)) + " of storage " + std::to_string(number);
      // Counted before the record's form is judged, so that a damaged record does not also cause a
      // finding about the storage's count.
      s->counted++;
      if (v.size() <= DB_REC_HEAD) return bad(page, DB_T_REC, where + " has no record bytes");
      const std::string_view record = v.substr(DB_REC_HEAD);
      // This has to precede every KeyImage call, which gathers segments at their offsets inside
      // the record.
      if (record.size() > static_cast<std::size_t>(rt::DB_MAX_STORED_SIZE) ||
          record.size() < DB_LayoutRecordEnd(s->layout))
        return bad(page, DB_T_REC, where + " does not fit its storage's keys");
      if (KeyImage(s->layout.keys[0], bytes(record)) != k.substr(4))
        return bad(page, DB_T_REC, where + " is stored under another key than its own");
      // Starts at 1 because key 0 has no index entries: its image is the "rec" key itself,
      // compared just above. A finding for one key does not keep the remaining keys from being
      // checked.
      for (std::size_t key = 1; key < s->layout.keys.size(); key++) {
        if (!s->layout.keys[key].enabled) continue;
        const std::string image = KeyImage(s->layout.keys[key], bytes(record));
        std::string target;
        if (!f_.find(std::string(DB_T_IDX), IdxKey(number, static_cast<u32>(key), image), target))
          bad(page, DB_T_REC, where + " has no entry in index " + std::to_string(key));
        else if (target != k.substr(4))
          bad(page, DB_T_REC,
              where + ": its entry in index " + std::to_string(key) + " names another record");
      }
    });
  }

  // The counterpart of the index check in records(), which finds entries that are missing or name
  // another record. This pass finds surplus ones, for example a stale entry that still names an
  // existing record whose image of the key is now different.
  void indexes() {
    f_.entries(std::string(DB_T_IDX), [&](std::string_view k, std::string_view v, u64 page) {
      StorageInfo* s = storageOf(k, DB_T_IDX, page);
      if (!s) return;
      const u32 number = rt::RT_LoadBE32(k.data());
      const std::string where =
          "the index entry " + StoreKeyText(k.substr(4)) + " of storage " + std::to_string(number);
      // The cast keeps a byte such as 0x80 from becoming negative where char is signed. A key of
      // just 4 bytes gives key 0, which is refused first, so `k.size() - 5` below is never reached
      // with a size that would wrap. With an image length of 6 the key must be 11 bytes.
      const u32 key = k.size() > 4 ? static_cast<u8>(k[4]) : 0;
      if (key == 0 || key >= s->layout.keys.size() || !s->layout.keys[key].enabled ||
          k.size() - 5 != s->layout.keys[key].imageLength)
        return bad(page, DB_T_IDX, where + " belongs to no key of the storage");
      std::string stored;
      // `v` is the key-0 image, so together with the storage number it forms the record's key. The
      // size test also keeps the substr below within the string.
      if (!f_.find(std::string(DB_T_REC), RecKey(number, v), stored) ||
          stored.size() <= DB_REC_HEAD)
        return bad(page, DB_T_IDX, where + " names a record that is not there");
      const std::string_view record = std::string_view(stored).substr(DB_REC_HEAD);
      // The record's size is tested again because records() only notes a record that is too short,
      // and the entries naming it still arrive here.
      if (record.size() < DB_LayoutRecordEnd(s->layout) ||
          KeyImage(s->layout.keys[key], bytes(record)) != k.substr(5))
        bad(page, DB_T_IDX, where + " does not match the record it names");
    });
  }

  void counts() {
    for (const auto& [number, s] : storages_)
      if (s.counted != s.records)
        bad(0, DB_T_STORAGES,
            "storage " + std::to_string(number) + " says it has " + std::to_string(s.records) +
                " records; it has " + std::to_string(s.counted));
  }

  void blobs() {
    // Filled by the first walk and used by the next two. A BLOB with an owner problem is still
    // entered, so that its chunks are not reported as belonging to nothing.
    std::map<u32, BlobInfo> info;
    f_.entries(std::string(DB_T_BLOBINFO), [&](std::string_view k, std::string_view v, u64 page) {
      if (k.size() != 4 || v.size() != 8)
        return bad(page, DB_T_BLOBINFO, "the BLOB entry " + StoreKeyText(k) + " is damaged");
      const u32 id = rt::RT_LoadBE32(k.data());
      const BlobInfo b{rt::RT_LoadLE32(v.data()), rt::RT_LoadLE32(v.data() + 4)};
      std::string none;
      // The owner's list is searched only when the owner exists, which gives one finding per BLOB
      // instead of two.
      if (!storages_.count(b.owner))
        bad(page, DB_T_BLOBINFO, "BLOB " + std::to_string(id) + " belongs to no storage");
      else if (!f_.find(std::string(DB_T_BLOBOWNER), BlobOwnerKey(b.owner, id), none))
        bad(page, DB_T_BLOBINFO,
            "BLOB " + std::to_string(id) + " is missing from its owner's list");
      info.emplace(id, b);
    });
    f_.entries(std::string(DB_T_BLOB), [&](std::string_view k, std::string_view v, u64 page) {
      if (k.size() != 8)
        return bad(page, DB_T_BLOB, "the BLOB chunk key " + StoreKeyText(k) + " is damaged");
      const u32 id = rt::RT_LoadBE32(k.data()), chunk = rt::RT_LoadBE32(k.data() + 4);
      const std::string where = "chunk " + std::to_string(chunk) + " of BLOB " + std::to_string(id);
      auto it = info.find(id);
      if (it == info.end()) return bad(page, DB_T_BLOB, where + " belongs to no BLOB");
      // A chunk must begin before the BLOB's end: with a size of exactly two chunks, numbers 0 and
      // 1 pass and 2 is reported; with size 0 even chunk 0 is. The product is taken in 64 bits
      // because a damaged chunk number could wrap it in 32. Gaps are no finding, since a missing
      // chunk reads as zeros.
      if (v.size() > DB_BLOB_CHUNK || u64{chunk} * DB_BLOB_CHUNK >= it->second.size)
        bad(page, DB_T_BLOB, where + " lies outside the BLOB's size");
    });
    f_.entries(std::string(DB_T_BLOBOWNER), [&](std::string_view k, std::string_view v, u64 page) {
      if (k.size() != 8 || !v.empty())
        return bad(page, DB_T_BLOBOWNER, "the owner entry " + StoreKeyText(k) + " is damaged");
      auto it = info.find(rt::RT_LoadBE32(k.data() + 4));
      // Checks the owner list against the BLOB entries; the first walk checked the opposite
      // direction.
      if (it == info.end() || it->second.owner != rt::RT_LoadBE32(k.data()))
        bad(page, DB_T_BLOBOWNER, "the owner entry " + StoreKeyText(k) + " names no such BLOB");
    });
  }

  // Held by reference: the StoreFile must outlive the checker, and the caller reads the findings
  // from it after run().
  StoreFile& f_;
  std::map<u32, StorageInfo> storages_;
};

// The file opened for plain reads under a shared lock; -1 with the reason in st.
// A program that has the file open may be writing it: what plain reads see
// then is no state the file was ever in.
int openForReading(const std::string& path, StoreStatus& st) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since building the message may change errno; below, the close could do the
    // same.
    const int e = errno;
    st = {e == ENOENT ? StoreErr::NotFound : StoreErr::Io,
          "cannot open " + path + ": " + std::strerror(e)};
    return -1;
  }
  // LOCK_NB makes a held lock fail at once instead of waiting. Being shared, the lock lets several
  // checks run side by side. It lasts until the caller, who owns the descriptor, closes it.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    st = e == EWOULDBLOCK
             ? StoreStatus{StoreErr::Busy, "the database " + path + " is in use by another program"}
             : StoreStatus{StoreErr::Io, "cannot lock " + path + ": " + std::strerror(e)};
    return -1;
  }
  return fd;
}

// The header, then the data format's version: a file of the format before
// checksums has none on its entries.
StoreStatus readVersion(StoreFile& f, const std::string& path) {
  // The second search, with false as its last argument, is made only when the first finds nothing,
  // and its result counts only if it begins with the format prefix. If neither search succeeds the
  // status stays as readHeader() gave it, and the damage is left for the later checks to report.
  StoreStatus st = f.readHeader();
  std::string raw;
  if (st.ok() && !f.find(std::string(DB_T_META), DB_META_FORMAT, raw) &&
      f.find(std::string(DB_T_META), DB_META_FORMAT, raw, false) &&
      std::string_view(raw).starts_with(DB_FORMAT_PREFIX))
    st = {StoreErr::Old,
          path + " was made by an older version of the engine (" + raw + ") and cannot be opened"};
  return st;
}

}  // namespace

// The answer rests on the list of findings, not on what checkPages returns, so the table checks
// run even after a page was found damaged.
StoreStatus CheckDatabaseFile(const std::string& path, std::vector<std::string>& damage) {
  damage.clear();
  StoreStatus st;
  const int fd = openForReading(path, st);
  if (fd < 0) return st;
  StoreFile f(fd, path);
  st = readVersion(f, path);
  if (st.ok()) {
    f.checkPages(true);
    Checker(f).run();
  }
  ::close(fd);
  // Copied before the status is looked at, so that findings noted while the header was read reach
  // the caller too. A failing status from readVersion then takes precedence over the general
  // Corrupt.
  for (const StoreDamage& d : f.damage()) damage.push_back(d.text());
  if (!st.ok()) return st;
  if (damage.empty()) return {};
  return {StoreErr::Corrupt, "the database file " + path + " is damaged"};
}

// Unlike the full check this keeps no list: the first step that fails gives the answer, and no
// table is walked entry by entry for its contents.
StoreStatus ProbeDatabaseFile(const std::string& path) {
  StoreStatus st;
  const int fd = openForReading(path, st);
  if (fd < 0) return st;
  StoreFile f(fd, path);
  st = readVersion(f, path);
  if (st.ok()) st = f.checkPages(false);
  ::close(fd);
  return st;
}

}  // namespace engine
