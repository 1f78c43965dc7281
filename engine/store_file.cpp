// store_file.cpp: the database file read page by page with pread (store_file.h).
//
// The page form is LMDB's on a 64-bit little-endian host (what the store
// runs on): every page begins with {u64 page number, u16 pad, u16 flags,
// u16 lower, u16 upper} (an overflow page has a u32 page count in place of
// lower and upper); branch and leaf pages hold u16 node offsets from byte 16
// up to `lower` and their nodes from `upper` to the page's end. A node is
// {u16 lo, u16 hi, u16 flags, u16 key size, key, data}: in a leaf lo | hi <<
// 16 is the data's size (a "big" node holds the u64 number of the overflow
// run instead), in a branch lo | hi << 16 | flags << 32 is the child page
// and the first key is empty. Pages 0 and 1 are the meta pages: {u32 magic,
// u32 version, u64 address, u64 map size, the free tree's and the main
// tree's records, u64 last page, u64 transaction id}, the page size in the
// free tree record's first word; the meta of the higher transaction id is
// the current one. A tree record is {u32 pad, u16 flags, u16 depth, u64
// branch, leaf and overflow page counts, u64 entries, u64 root}.
#include "engine/store_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "rt/osl_raw.h"

namespace engine {

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u16 kBranch = 0x01, kLeaf = 0x02, kOverflow = 0x04, kMeta = 0x08;
constexpr u16 kBigData = 0x01, kSubData = 0x02;
constexpr u16 kIntegerKey = 0x08;  // the free tree's keys are native u64 transaction ids
constexpr u16 kKeyFlags = 0xFF;    // the flags of a tree that say how it orders and holds keys
constexpr std::size_t kHead = 16, kNode = 8, kTreeSize = 48, kMetaEnd = kHead + 152;
constexpr u32 kMagic = 0xBEEFC0DE, kVersion = 1;
constexpr u64 kNoPage = ~u64{0};
constexpr int kMaxDepth = 32;
constexpr u64 kMaxPages = u64{1} << 40;

template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// ---- CRC-32C (Castagnoli), by the processor's instruction where it has one

struct CrcTable {
  std::array<u32, 256> t{};
  CrcTable() {
    for (u32 i = 0; i < 256; i++) {
      u32 c = i;
      for (int k = 0; k < 8; k++) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
  }
};

u32 crcSoft(u32 c, const char* p, std::size_t n) {
  static const CrcTable table;
  for (std::size_t i = 0; i < n; i++) c = table.t[(c ^ static_cast<u8>(p[i])) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// Eight bytes a step, the last seven in steps of four, two and one (the
// instruction takes a wider operand's bytes lowest first, as the table does).
__attribute__((target("sse4.2"))) inline u32 crcHard(u32 c, const char* p, std::size_t n) {
  u64 c64 = c;
  for (; n >= 8; p += 8, n -= 8) c64 = __builtin_ia32_crc32di(c64, load<u64>(p));
  c = static_cast<u32>(c64);
  if (n & 4) c = __builtin_ia32_crc32si(c, load<u32>(p)), p += 4;
  if (n & 2) c = __builtin_ia32_crc32hi(c, load<u16>(p)), p += 2;
  if (n & 1) c = __builtin_ia32_crc32qi(c, static_cast<u8>(*p));
  return c;
}
// An entry's checksum in one call: every stored entry is checked as it is
// read, so the three parts go through one function.
__attribute__((target("sse4.2"))) u32 entryCrcHard(u16 keyLength, std::string_view key,
                                                   std::string_view value) {
  u32 c = __builtin_ia32_crc32hi(~0u, keyLength);
  c = crcHard(c, key.data(), key.size());
  return crcHard(c, value.data(), value.size());
}
const bool kCrcHard = (__builtin_cpu_init(), __builtin_cpu_supports("sse4.2"));
u32 crc(u32 c, const char* p, std::size_t n) {
  return kCrcHard ? crcHard(c, p, n) : crcSoft(c, p, n);
}
#else
u32 crc(u32 c, const char* p, std::size_t n) { return crcSoft(c, p, n); }
#endif

}  // namespace

std::string StoreKeyText(std::string_view key) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < key.size() && i < 24; i++) {
    out += digits[static_cast<u8>(key[i]) >> 4];
    out += digits[static_cast<u8>(key[i]) & 15];
  }
  if (key.size() > 24) out += "...";
  return out.empty() ? std::string("(empty)") : out;
}

namespace {

StoreFile::Tree treeAt(const char* p) {
  StoreFile::Tree t;
  t.flags = load<u16>(p + 4);
  t.depth = load<u16>(p + 6);
  t.branch = load<u64>(p + 8);
  t.leaf = load<u64>(p + 16);
  t.overflow = load<u64>(p + 24);
  t.entries = load<u64>(p + 32);
  t.root = load<u64>(p + 40);
  return t;
}

// A page's header and nodes, checked against the page's own bounds.
struct PageView {
  std::string_view bytes;
  u16 flags = 0;
  u32 count = 0;
  std::size_t node(u32 i) const { return load<u16>(bytes.data() + kHead + 2 * i); }
  u16 keySize(u32 i) const { return load<u16>(bytes.data() + node(i) + 6); }
  std::string_view key(u32 i) const { return bytes.substr(node(i) + kNode, keySize(i)); }
  u16 nodeFlags(u32 i) const { return load<u16>(bytes.data() + node(i) + 4); }
  u64 dataSize(u32 i) const {
    return load<u16>(bytes.data() + node(i)) | u64{load<u16>(bytes.data() + node(i) + 2)} << 16;
  }
  u64 child(u32 i) const { return dataSize(i) | u64{nodeFlags(i)} << 32; }
  std::string_view inlineData(u32 i) const {
    return bytes.substr(node(i) + kNode + keySize(i), dataSize(i));
  }
};

// The page's own form; `why` says what is wrong with it.
bool parsePage(std::string_view bytes, u64 number, PageView& v, std::string& why) {
  v.bytes = bytes;
  const std::size_t size = bytes.size();
  if (load<u64>(bytes.data()) != number)
    return why = "the page carries another page's number", false;
  v.flags = load<u16>(bytes.data() + 10);
  if (v.flags != kBranch && v.flags != kLeaf)
    return why = "not a tree page (flags " + std::to_string(v.flags) + ")", false;
  const u16 lower = load<u16>(bytes.data() + 12), upper = load<u16>(bytes.data() + 14);
  if (lower < kHead || lower % 2 || lower > upper || upper > size)
    return why = "its free-space bounds lie outside the page", false;
  v.count = (lower - kHead) / 2;
  for (u32 i = 0; i < v.count; i++) {
    const std::size_t at = v.node(i);
    if (at < upper || at % 2 || at + kNode > size) return why = "a node outside the page", false;
    std::size_t end = at + kNode + v.keySize(i);
    if (v.flags == kLeaf) end += (v.nodeFlags(i) & kBigData) ? sizeof(u64) : v.dataSize(i);
    if (end > size) return why = "a node runs past the end of the page", false;
  }
  return true;
}

int compareKeys(std::string_view a, std::string_view b, bool integer) {
  if (integer && a.size() == 8 && b.size() == 8) {
    const u64 x = load<u64>(a.data()), y = load<u64>(b.data());
    return x < y ? -1 : x > y;
  }
  return a.compare(b);
}

}  // namespace

std::uint32_t StoreChecksum(std::string_view storedKey, std::string_view value) {
  const u16 n = static_cast<u16>(storedKey.size());
#if defined(__x86_64__)
  if (kCrcHard) return ~entryCrcHard(n, storedKey, value);
#endif
  char len[2];
  std::memcpy(len, &n, 2);
  u32 c = crc(~0u, len, 2);
  c = crc(c, storedKey.data(), storedKey.size());
  return ~crc(c, value.data(), value.size());
}

std::string StoreDamage::text() const {
  std::string s;
  if (page) s = "page " + std::to_string(page);
  if (!table.empty()) s += (s.empty() ? "table " : " (table ") + table + (page ? ")" : "");
  return s.empty() ? what : s + ": " + what;
}

StoreFile::StoreFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

void StoreFile::addDamage(std::uint64_t page, std::string table, std::string what) {
  damage_.push_back({page, std::move(table), std::move(what)});
}

std::string StoreFile::damagedText() const {
  std::string s = "the database file " + path_ + " is damaged";
  if (!damage_.empty()) s += ": " + damage_.front().text();
  return s;
}

bool StoreFile::readPage(std::uint64_t page, std::string& out) {
  out.resize(pageSize_);
  return readAt(out.data(), out.size(), page * pageSize_);
}

bool StoreFile::readAt(char* buffer, std::size_t size, std::uint64_t offset) const {
  std::size_t done = 0;
  return rt::OSL_RawReadAt(fd_, buffer, size, offset, &done) == 0 && done == size;
}

StoreStatus StoreFile::readHeader() {
  header_ = false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0)
    return {StoreErr::Io, "cannot read " + path_ + ": " + std::strerror(errno)};
  fileSize_ = static_cast<u64>(st.st_size);
  auto notOurs = [&] { return StoreStatus{StoreErr::Corrupt, path_ + " is not a database file"}; };
  auto damaged = [&](std::string what) {
    addDamage(0, {}, std::move(what));
    return StoreStatus{StoreErr::Corrupt, damagedText()};
  };
  char meta[2][kMetaEnd];
  if (fileSize_ < kMetaEnd || !readAt(meta[0], kMetaEnd, 0)) return notOurs();
  const bool magic0 = load<u32>(meta[0] + 16) == kMagic;
  pageSize_ = load<u32>(meta[0] + 40);
  const bool sizeOk = pageSize_ >= 512 && pageSize_ <= 65536 && !(pageSize_ & (pageSize_ - 1));
  if (!magic0 || !sizeOk) {
    // Is the second meta page there where the usual page size puts it?
    char other[kMetaEnd];
    if (fileSize_ >= 4096 + kMetaEnd && readAt(other, kMetaEnd, 4096) &&
        load<u32>(other + 16) == kMagic)
      return damaged("the first header page is not whole");
    return magic0 ? damaged("the header holds no sound page size") : notOurs();
  }
  if (fileSize_ < 2 * u64{pageSize_})
    return damaged("the file has " + std::to_string(fileSize_) +
                   " bytes, less than its two header pages");
  if (!readAt(meta[1], kMetaEnd, pageSize_))
    return damaged("the second header page cannot be read");
  for (int i = 0; i < 2; i++) {
    const char* m = meta[i];
    const std::string which = i == 0 ? "the first header page" : "the second header page";
    if (load<u64>(m) != static_cast<u64>(i) || load<u16>(m + 10) != kMeta ||
        load<u32>(m + 16) != kMagic || load<u32>(m + 40) != pageSize_)
      return damaged(which + " is not whole");
    if (load<u32>(m + 20) != kVersion) return damaged(which + " has an unknown version");
    const u64 last = load<u64>(m + 136);
    if (last < 1 || last >= kMaxPages) return damaged(which + " names an impossible last page");
  }
  const int current = load<u64>(meta[0] + 144) < load<u64>(meta[1] + 144) ? 1 : 0;
  const char* m = meta[current];
  lastPage_ = load<u64>(m + 136);
  free_ = treeAt(m + 40);
  main_ = treeAt(m + 88);
  const u64 needed = (lastPage_ + 1) * pageSize_;
  if (fileSize_ < needed)
    return damaged("the file has " + std::to_string(fileSize_) + " bytes; its header says " +
                   std::to_string(needed) + " are in use (the file was cut short)");
  if (load<u64>(m + 32) < needed || load<u64>(m + 32) > (u64{1} << 47))
    return damaged("the header holds an impossible map size");
  for (const Tree* t : {&free_, &main_}) {
    if ((t->root != kNoPage && (t->root < 2 || t->root > lastPage_)) || t->depth > kMaxDepth ||
        (t->root == kNoPage) != (t->depth == 0))
      return damaged("the header names an impossible tree root");
  }
  if ((free_.flags & kKeyFlags) != kIntegerKey || (main_.flags & kKeyFlags) != 0)
    return damaged("the header holds unknown tree flags");
  header_ = true;
  tablesKnown_ = false;
  tables_.clear();
  return {};
}

// ---- the tree walks

struct StoreFile::Impl {
  enum Mode { Check, Entries, Lookup };
  using Visit = std::function<void(std::string_view key, std::string_view value, u64 page)>;

  StoreFile& f;
  Mode mode;
  bool all = true;
  std::vector<bool> seen;
  bool stop = false;
  struct Counts {
    u64 branch = 0, leaf = 0, overflow = 0, entries = 0;
  };

  // A lookup follows one path and keeps no record of the pages it read.
  Impl(StoreFile& file, Mode m) : f(file), mode(m) {
    if (m == Lookup) return;
    seen.assign(file.lastPage_ + 1, false);
    seen[0] = seen[1] = true;
  }

  void damage(u64 page, const std::string& table, std::string what) {
    if (mode != Check) return;
    f.addDamage(page, table, std::move(what));
    if (!all) stop = true;
  }

  // Takes pages [page, page + n) for one use; false when one is outside the
  // file or used already.
  bool claim(u64 page, u64 n, const std::string& table, const char* what) {
    if (page < 2 || page > f.lastPage_ || n > f.lastPage_ + 1 - page) {
      damage(page, table, std::string(what) + " outside the file");
      return false;
    }
    for (u64 p = page; p < page + n && !seen.empty(); p++) {
      if (seen[p]) {
        damage(p, table, std::string(what) + " that another part of the file uses as well");
        return false;
      }
      seen[p] = true;
    }
    return true;
  }

  // The value of a leaf node: inline, or read from its overflow run.
  bool value(const PageView& v, u32 i, u64 page, const std::string& table, bool read,
             std::string& big, std::string_view& out, Counts& c) {
    if (!(v.nodeFlags(i) & kBigData)) {
      out = v.inlineData(i);
      return true;
    }
    const u64 size = v.dataSize(i);
    const u64 run = load<u64>(v.bytes.data() + v.node(i) + kNode + v.keySize(i));
    const u64 pages = (size + kHead + f.pageSize_ - 1) / f.pageSize_;
    if (!claim(run, pages, table, "an overflow run")) return false;
    std::string head;
    if (!f.readPage(run, head) || load<u64>(head.data()) != run ||
        load<u16>(head.data() + 10) != kOverflow || load<u32>(head.data() + 12) < pages) {
      damage(run, table,
             "the overflow run of an entry on page " + std::to_string(page) + " is not whole");
      return false;
    }
    c.overflow += load<u32>(head.data() + 12);
    if (load<u32>(head.data() + 12) > pages && mode == Check)
      claim(run + pages, load<u32>(head.data() + 12) - pages, table, "an overflow run");
    if (!read) return true;
    big.resize(size);
    const std::size_t first = std::min<std::size_t>(size, f.pageSize_ - kHead);
    std::memcpy(big.data(), head.data() + kHead, first);
    if (!f.readAt(big.data() + first, size - first, run * f.pageSize_ + kHead + first)) {
      damage(run, table, "an overflow run cannot be read");
      return false;
    }
    out = big;
    return true;
  }

  // One page of a tree and what lies below it. Keys lie in [lo, hi) (null:
  // no bound).
  void page(u64 number, int level, const Tree& t, const std::string& table, bool integer,
            const std::string_view* lo, const std::string_view* hi, const Visit* leafVisit,
            bool readValues, Counts& c) {
    if (stop || !claim(number, 1, table, "a tree page")) return;
    std::string bytes;
    PageView v;
    std::string why;
    if (!f.readPage(number, bytes)) return damage(number, table, "the page cannot be read");
    if (!parsePage(bytes, number, v, why)) return damage(number, table, why);
    const bool leaf = v.flags == kLeaf;
    if (leaf != (level == t.depth))
      return damage(number, table, "the page lies at another depth than the tree's");
    if (v.count == 0 && !(leaf && level == 1))
      return damage(number, table, "a page without entries");
    (leaf ? c.leaf : c.branch)++;
    std::string_view prev;
    for (u32 i = 0; i < v.count && !stop; i++) {
      const bool implicit = !leaf && i == 0;
      const std::string_view k = v.key(i);
      if (!implicit) {
        if ((i > (leaf ? 0u : 1u) && compareKeys(prev, k, integer) >= 0) ||
            (lo && compareKeys(k, *lo, integer) < 0) || (hi && compareKeys(k, *hi, integer) >= 0))
          return damage(number, table, "its keys are out of order");
        if (k.empty()) return damage(number, table, "an empty key");
      }
      prev = k;
      if (!leaf) {
        std::string_view nextKey;
        const std::string_view* childLo = implicit ? lo : &k;
        const std::string_view* childHi = hi;
        if (i + 1 < v.count) {
          nextKey = v.key(i + 1);
          childHi = &nextKey;
        }
        page(v.child(i), level + 1, t, table, integer, childLo, childHi, leafVisit, readValues, c);
        continue;
      }
      c.entries++;
      const u16 flags = v.nodeFlags(i);
      if (flags & ~(kBigData | kSubData) || ((flags & kSubData) && &t != &f.main_) ||
          (&t == &f.main_ && flags != kSubData))
        return damage(number, table, "an entry of an unknown kind");
      std::string big;
      std::string_view data;
      if (!value(v, i, number, table, readValues, big, data, c)) continue;
      if (leafVisit) (*leafVisit)(k, data, number);
    }
  }

  void tree(const Tree& t, const std::string& table, const Visit* leafVisit, bool readValues) {
    Counts c;
    if (t.root != kNoPage && t.depth >= 1 && t.depth <= kMaxDepth)
      page(t.root, 1, t, table, (t.flags & kIntegerKey) != 0, nullptr, nullptr, leafVisit,
           readValues, c);
    if (!stop && mode == Check &&
        (c.branch != t.branch || c.leaf != t.leaf || c.overflow != t.overflow ||
         c.entries != t.entries))
      damage(t.root == kNoPage ? 0 : t.root, table, "the tree's page or entry counts are wrong");
  }
};

bool StoreFile::tablesRead() {
  if (!header_) return false;
  if (tablesKnown_) return true;
  Impl walk(*this, Impl::Entries);
  const Impl::Visit visit = [&](std::string_view key, std::string_view data, u64) {
    if (data.size() == kTreeSize) tables_.emplace(std::string(key), treeAt(data.data()));
  };
  walk.tree(main_, {}, &visit, true);
  tablesKnown_ = true;
  return true;
}

StoreStatus StoreFile::checkPages(bool all) {
  if (!header_) return {StoreErr::Corrupt, damagedText()};
  const std::size_t before = damage_.size();
  Impl walk(*this, Impl::Check);
  walk.all = all;
  // The free tree: its values list the free pages.
  const Impl::Visit freePages = [&](std::string_view, std::string_view data, u64 page) {
    const u64 n = data.size() >= 8 ? load<u64>(data.data()) : 0;
    if (data.size() < 8 || data.size() % 8 || n != data.size() / 8 - 1)
      return walk.damage(page, "(free pages)", "a damaged list of free pages");
    for (u64 i = 0; i < n && !walk.stop; i++)
      walk.claim(load<u64>(data.data() + 8 * (i + 1)), 1, "(free pages)", "a free page");
  };
  walk.tree(free_, "(free pages)", &freePages, true);
  std::vector<std::pair<std::string, Tree>> named;
  const Impl::Visit table = [&](std::string_view key, std::string_view data, u64 page) {
    const std::string name(key);
    if (data.size() != kTreeSize) return walk.damage(page, name, "a damaged table record");
    const Tree t = treeAt(data.data());
    if ((t.root != kNoPage && (t.root < 2 || t.root > lastPage_)) || t.depth > kMaxDepth ||
        (t.root == kNoPage) != (t.depth == 0) || (t.flags & kKeyFlags) != 0)
      return walk.damage(page, name, "a damaged table record");
    named.emplace_back(name, t);
  };
  walk.tree(main_, "(tables)", &table, true);
  for (const auto& [name, t] : named) {
    if (walk.stop) break;
    walk.tree(t, name, nullptr, false);
  }
  if (!walk.stop) {
    u64 unused = 0, first = 0;
    for (u64 p = 2; p <= lastPage_; p++)
      if (!walk.seen[p] && !unused++) first = p;
    if (unused)
      walk.damage(first, {},
                  std::to_string(unused) + " pages are neither in use nor free (the first here)");
  }
  if (damage_.size() == before) return {};
  return {StoreErr::Corrupt,
          "the database file " + path_ + " is damaged: " + damage_[before].text()};
}

std::vector<std::string> StoreFile::tables() {
  std::vector<std::string> out;
  if (!tablesRead()) return out;
  for (const auto& [name, t] : tables_) out.push_back(name);
  return out;
}

void StoreFile::entries(const std::string& table,
                        const std::function<void(std::string_view, std::string_view, u64)>& visit) {
  if (!tablesRead()) return;
  auto it = tables_.find(table);
  if (it == tables_.end()) return;
  Impl walk(*this, Impl::Entries);
  const Impl::Visit decode = [&](std::string_view key, std::string_view data, u64 page) {
    if (key.empty() || key[0] != '\0' || data.size() < STORE_TRAILER ||
        StoreChecksum(key, data.substr(0, data.size() - STORE_TRAILER)) !=
            load<u32>(data.data() + data.size() - STORE_TRAILER))
      return addDamage(
          page, table,
          "the entry " + StoreKeyText(key.substr(key.empty() ? 0 : 1)) + " fails its checksum");
    visit(key.substr(1), data.substr(0, data.size() - STORE_TRAILER), page);
  };
  walk.tree(it->second, table, &decode, true);
}

bool StoreFile::find(const std::string& table, std::string_view key, std::string& value,
                     bool checked) {
  if (!tablesRead()) return false;
  auto it = tables_.find(table);
  if (it == tables_.end() || it->second.root == kNoPage) return false;
  std::string stored(1, '\0');
  stored.append(key);
  u64 number = it->second.root;
  std::string bytes;
  for (int level = 1; level <= it->second.depth; level++) {
    PageView v;
    std::string why;
    if (number > lastPage_ || !readPage(number, bytes) || !parsePage(bytes, number, v, why) ||
        v.count == 0)
      return false;
    if (v.flags == kBranch) {
      if (level == it->second.depth) return false;
      u32 pick = 0;
      for (u32 i = 1; i < v.count; i++)
        if (v.key(i).compare(stored) <= 0) pick = i;
      number = v.child(pick);
      continue;
    }
    for (u32 i = 0; i < v.count; i++) {
      if (v.key(i) != stored) continue;
      Impl walk(*this, Impl::Lookup);
      Impl::Counts c;
      std::string big;
      std::string_view data;
      if (!walk.value(v, i, number, table, true, big, data, c)) return false;
      if (!checked) {
        value.assign(data);
        return true;
      }
      if (data.size() < STORE_TRAILER ||
          StoreChecksum(stored, data.substr(0, data.size() - STORE_TRAILER)) !=
              load<u32>(data.data() + data.size() - STORE_TRAILER))
        return false;
      value.assign(data.substr(0, data.size() - STORE_TRAILER));
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace engine
