// file_damage.h: damaged copies of a database file for the tests: the file's
// bytes, copies of them written back, and where an entry of a table lies in
// the file (found with the plain reads of store_file.h), so that a test can
// zero its page or flip a bit of its key or value; and an index entry removed
// through the data layer, as no engine would (the runtime must be started).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/db.h"
#include "engine/db_impl.h"
#include "engine/store_file.h"

namespace engtest {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the bytes as the file at path, without the lock file of an earlier copy.
inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::filesystem::remove(path + "-lock");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Where an entry of a table lies in the file: its page, the file offsets of
// its stored key and of its value (npos for a value in an overflow run whose
// first 64 bytes do not occur just once in the file), and the page size.
struct Spot {
  std::uint64_t page = 0;
  std::size_t key = 0, value = 0;
  std::uint32_t pageSize = 0;
};

// The n-th entry of the table in the file at path, whose bytes are `whole`.
inline Spot Locate(const std::string& path, const std::string& whole, const std::string& table,
                   std::size_t n) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  engine::StoreFile f(fd, path);
  EXPECT_TRUE(f.readHeader().ok());
  Spot spot;
  spot.pageSize = f.pageSize();
  std::size_t i = 0;
  f.entries(table, [&](std::string_view k, std::string_view v, std::uint64_t page) {
    if (i++ != n) return;
    spot.page = page;
    const std::string stored = std::string(1, '\0').append(k);
    const std::string_view bytes =
        std::string_view(whole).substr(page * f.pageSize(), f.pageSize());
    spot.key = page * f.pageSize() + bytes.find(stored);
    // A value on the page follows its key; one in an overflow run is found by its bytes.
    if (whole.compare(spot.key + stored.size(), v.size(), v) == 0) {
      spot.value = spot.key + stored.size();
      return;
    }
    spot.value = whole.find(v.substr(0, 64));
    if (whole.find(v.substr(0, 64), spot.value + 1) != std::string::npos)
      spot.value = std::string::npos;
  });
  ::close(fd);
  EXPECT_NE(spot.page, 0u) << table << " has no entry " << n;
  return spot;
}

// The bytes with one bit flipped, or with the page of `at` zeroed.
inline std::string Flipped(std::string bytes, std::size_t at) {
  EXPECT_LT(at, bytes.size()) << "no place to flip";
  if (at < bytes.size()) bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
  return bytes;
}
inline std::string ZeroedPage(std::string bytes, const Spot& s) {
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(s.page * s.pageSize), s.pageSize, '\0');
  return bytes;
}

// Removes the first index entry at or after `from` (the start of an "idx"
// key: storage, key index) from the closed file at path; its key, or "" when
// there is none.
inline std::string RemoveIndexEntry(const std::string& path, const std::string& from) {
  engine::Database db;
  if (!db.open(path, false).ok()) return "";
  engine::Txn w;
  engine::Table idx;
  engine::Cursor c;
  if (!db.store().beginWrite(w).ok() || !w.table(engine::DB_T_IDX, false, idx).ok() ||
      !c.open(w, idx).ok() || !c.seek(from).ok())
    return "";
  const std::string key(c.key());
  c.close();
  return w.del(idx, key).ok() && w.commit().ok() ? key : "";
}

}  // namespace engtest
