// dbf_files.h: helpers of the dBASE library's tests: a private folder per
// test, files written byte for byte from a field list and raw records, and
// the bytes of a file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sql/dbf.h"

namespace dbftest {

struct FieldSpec {
  std::string name;
  char type;
  std::uint8_t length;
  std::uint8_t decimals;
};

// A dBASE III image: the header, the descriptors, 0x0D, the records (each
// given with its deletion flag, OEM bytes) and 0x1A.
inline std::string Image(const std::vector<FieldSpec>& fields,
                         const std::vector<std::string>& records) {
  std::string d(32, '\0');
  d[0] = 3;
  d[1] = 124, d[2] = 5, d[3] = 6;
  std::size_t recordLength = 1;
  for (const FieldSpec& f : fields) recordLength += f.length;
  const std::size_t headerLength = 32 + 32 * fields.size() + 1;
  const auto put = [&](std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; i++) d[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(4, records.size(), 4);
  put(8, headerLength, 2);
  put(10, recordLength, 2);
  for (const FieldSpec& f : fields) {
    std::string desc(32, '\0');
    desc.replace(0, f.name.size(), f.name);
    desc[11] = f.type;
    desc[16] = static_cast<char>(f.length);
    desc[17] = static_cast<char>(f.decimals);
    d += desc;
  }
  d += '\x0D';
  for (const std::string& r : records) d += r;
  d += '\x1A';
  return d;
}

inline std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A folder of the test's own, removed afterwards.
class DbfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dbf_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A new file of the fields through the library.
  std::string Made(const std::string& name, const std::vector<FieldSpec>& fields) {
    const std::string path = Path(name);
    EXPECT_EQ(sql::DBF_Create(path), sql::DBF_OK);
    for (const FieldSpec& f : fields)
      EXPECT_EQ(sql::DBF_AddField(path, f.name, f.type, f.length, f.decimals), sql::DBF_OK)
          << f.name;
    return path;
  }

  std::string dir_;
};

}  // namespace dbftest
