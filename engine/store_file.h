// store_file.h: the store's database file read with plain reads (pread),
// never through a memory map, so that a damaged or truncated file can be
// looked at without the risk of a fault.
//
// The file is LMDB's: two meta pages, then B-tree pages (branch, leaf,
// overflow) and the free list, one named tree per table under the main
// tree. StoreFile knows that form and the store's own entry form (a 0x00
// byte before every key, a checksum after every value), and checks them:
// - readHeader: the meta pages (magic, version, page size, the trees' roots)
//   and the file's size against the last page they say is used. The store
//   does this before LMDB maps the file: a file shorter than its header says
//   would fault at the first read of a missing page.
// - checkPages: every tree page by page (header, node bounds, the key order
//   within a page and against the parent's keys, the depth, the page counts,
//   overflow runs), the free list, and every page used exactly once.
// - entries / find: the entries of one table in key order, each checked
//   against its checksum, for the full check of the data layer.
// Damage is collected with the page and table where it lies; nothing here
// raises or reads outside what it has read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store.h"

namespace engine {

// The checksum that ends every stored value (CRC-32C over the stored key and
// the value), and the trailer's size.
std::uint32_t StoreChecksum(std::string_view storedKey, std::string_view value);
inline constexpr std::size_t STORE_TRAILER = 4;

// A key for the messages: its first bytes in hex.
std::string StoreKeyText(std::string_view key);

// One thing found damaged: the page it lies on (0 when none), the table
// (empty for the file's own structure) and what is wrong.
struct StoreDamage {
  std::uint64_t page = 0;
  std::string table;
  std::string what;
  std::string text() const;  // "page 12 (table rec): ..."
};

class StoreFile {
 public:
  // Reads the file behind fd (not taken over, not closed); path names it in
  // the messages.
  StoreFile(int fd, std::string path);

  // The meta pages and the file's size. Corrupt "the database file PATH is
  // damaged: ..." (or "... is not a database file") when they do not hold.
  StoreStatus readHeader();
  // Walks every page of the file; stops at the first damage unless `all`.
  // Ok, or Corrupt with the first damage found.
  StoreStatus checkPages(bool all);

  // The named tables the main tree holds (after readHeader).
  std::vector<std::string> tables();
  // Every entry of the table in key order, as the store's callers see it
  // (key without the store's byte, value without the checksum). Entries
  // that fail their checksum, and damaged pages, are recorded as damage and
  // passed over.
  void entries(const std::string& table,
               const std::function<void(std::string_view key, std::string_view value,
                                        std::uint64_t page)>& visit);
  // One entry by its key: true when it is there and whole. `checked` false
  // gives the stored bytes without looking at a checksum (for telling a file
  // of an older format, which has none).
  bool find(const std::string& table, std::string_view key, std::string& value,
            bool checked = true);

  const std::vector<StoreDamage>& damage() const { return damage_; }
  void addDamage(std::uint64_t page, std::string table, std::string what);
  std::uint64_t pages() const { return lastPage_ + 1; }
  std::uint32_t pageSize() const { return pageSize_; }
  std::string damagedText() const;  // the clear message naming the file and the first damage

  // A tree's record from a meta page or the main tree.
  struct Tree {
    std::uint16_t flags = 0;
    std::uint16_t depth = 0;
    std::uint64_t branch = 0, leaf = 0, overflow = 0, entries = 0;
    std::uint64_t root = ~std::uint64_t{0};
  };

  struct Impl;

 private:
  bool readPage(std::uint64_t page, std::string& out);
  // Reads size bytes at offset, all of them or fails.
  bool readAt(char* buffer, std::size_t size, std::uint64_t offset) const;
  bool tablesRead();

  int fd_;
  std::string path_;
  std::uint32_t pageSize_ = 0;
  std::uint64_t lastPage_ = 0;
  std::uint64_t fileSize_ = 0;
  bool header_ = false;
  Tree free_, main_;
  std::map<std::string, Tree> tables_;
  bool tablesKnown_ = false;
  std::vector<StoreDamage> damage_;
};

}  // namespace engine
