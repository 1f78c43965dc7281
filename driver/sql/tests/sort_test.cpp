// Tests of the external sort.
//
// The main test sorts random records by many specs and memory budgets and
// compares the work file byte for byte with std::stable_sort of the same
// records under a comparison written here from the field values (followed by
// the removal of consecutive duplicates), so that runs, the merge and its
// ties are all checked against one independent order.
#include "sql/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace sql;
using Bytes = std::vector<unsigned char>;

class SortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "sort_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    in = dir + "/in";
    work = dir + "/work";
  }
  void TearDown() override { fs::remove_all(dir); }

  static void writeFile(const std::string& name, const Bytes& data) {
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  static Bytes readFile(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  static Bytes join(const std::vector<std::string>& records) {
    Bytes b;
    for (const auto& r : records) b.insert(b.end(), r.begin(), r.end());
    return b;
  }

  // Sorts `data` with `spec`; the work file starts with `oldWork`.
  std::uint16_t sort(const Bytes& data, const char* spec, std::uint64_t& count,
                     std::size_t budget = SORT_MEMORY_BUDGET, const Bytes& oldWork = {}) {
    writeFile(in, data);
    writeFile(work, oldWork);
    std::uint16_t msg = 0xFFFF;
    SORT_File(in.c_str(), work.c_str(), spec, count, msg, budget);
    return msg;
  }

  // Nothing but the caller's two files remains in the folder.
  void expectNoScratchFiles() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      ++n;
      EXPECT_TRUE(e.path() == in || e.path() == work) << e.path();
    }
    EXPECT_LE(n, 2u);
  }

  std::string dir, in, work;
};

// ---- Spec text ------------------------------------------------------------------

TEST(SortParseSpec, ReadsKeysRecordLengthAndDuplicatePart) {
  SortState s;
  ASSERT_EQ(SORT_ParseSpec("S(1,30,C,D,32,12,N,A)F(FIX,48)", s), 0);
  ASSERT_EQ(s.keyCount, 2);
  EXPECT_EQ(s.keys[0].offset, 0u);
  EXPECT_EQ(s.keys[0].length, 30u);
  EXPECT_EQ(s.keys[0].type, 'C');
  EXPECT_TRUE(s.keys[0].descending);
  EXPECT_EQ(s.keys[1].offset, 31u);
  EXPECT_EQ(s.keys[1].length, 12u);
  EXPECT_EQ(s.keys[1].type, 'N');
  EXPECT_FALSE(s.keys[1].descending);
  EXPECT_EQ(s.recordLength, 48u);
  EXPECT_FALSE(s.removeDuplicates);

  // The number after "B" is not used; W is stored as C; W( ) is skipped;
  // characters outside the parts are skipped; any letter but A descends.
  ASSERT_EQ(SORT_ParseSpec(" W(1,2,N) S(6,4,W,X)DUPO(B999,6,44)  F(FIX,49)", s), 0);
  ASSERT_EQ(s.keyCount, 1);
  EXPECT_EQ(s.keys[0].offset, 5u);
  EXPECT_EQ(s.keys[0].type, 'C');
  EXPECT_TRUE(s.keys[0].descending);
  EXPECT_TRUE(s.removeDuplicates);
  EXPECT_EQ(s.dupOffset, 5u);
  EXPECT_EQ(s.dupLength, 44u);
  EXPECT_EQ(s.recordLength, 49u);
}

TEST(SortParseSpec, TwentyKeysAndTheTwentyFirst) {
  std::string keys;
  for (int i = 1; i <= 20; ++i) keys += (i > 1 ? "," : "") + std::to_string(i) + ",1,C,A";
  SortState s;
  EXPECT_EQ(SORT_ParseSpec(("S(" + keys + ")F(FIX,21)").c_str(), s), 0);
  EXPECT_EQ(s.keyCount, 20);
  EXPECT_EQ(SORT_ParseSpec(("S(" + keys + ",21,1,C,A)F(FIX,21)").c_str(), s),
            SORT_MSG_TOO_MANY_KEYS);
}

TEST(SortParseSpec, MalformedTextsAreRefused) {
  const char* bad[] = {
      "S(1,4,C,A",         "S(1,4,C,A]F(FIX,4)",   "S(1,4,X,A)F(FIX,4)",
      "S(1,4,C,)F(FIX,4)", "S(1,,C,A)F(FIX,4)",    "S(1a,4,C,A)F(FIX,4)",
      "S(1,4,C,A)F(FIX,4", "S(1,4,C,A)F(FIX)",     "S(1,4,C,A)F(FIX,99999999999)",
      "S1,4,C,A)F(FIX,4)", "S(1,4,C,A)DUPO(B4,1)", "W(1,2",
  };
  for (const char* spec : bad) {
    SortState s;
    EXPECT_EQ(SORT_ParseSpec(spec, s), SORT_MSG_FAILED) << spec;
  }
}

TEST(SortCheckSpec, RefusesWhatCannotBeSorted) {
  struct Case {
    const char* spec;
    std::size_t budget;
    std::uint16_t msg;
  } cases[] = {
      {"S(1,4,C,A)F(FIX,4)", SORT_MEMORY_BUDGET, 0},
      {"S(1,4,C,A)", SORT_MEMORY_BUDGET, SORT_MSG_FAILED},          // no record length
      {"S(1,4,C,A)F(FIX,0)", SORT_MEMORY_BUDGET, SORT_MSG_FAILED},  // record length 0
      {"S(0,4,C,A)F(FIX,4)", SORT_MEMORY_BUDGET, SORT_MSG_FAILED},  // start 0
      {"S(2,4,C,A)F(FIX,4)", SORT_MEMORY_BUDGET, SORT_MSG_FAILED},  // key past the record
      {"S(1,4,E,A)F(FIX,4)", SORT_MEMORY_BUDGET, SORT_MSG_FAILED},  // a double needs 8 bytes
      {"S(1,4,C,A)DUPO(B4,3,4)F(FIX,4)", SORT_MEMORY_BUDGET, SORT_MSG_FAILED},
      {"S(1,4,C,A)DUPO(B4,1,4)F(FIX,4)", SORT_MEMORY_BUDGET, 0},
      // The budget must hold three records with their overhead.
      {"S(1,4,C,A)F(FIX,100)", 3 * (100 + SORT_RECORD_OVERHEAD), 0},
      {"S(1,4,C,A)F(FIX,100)", 3 * (100 + SORT_RECORD_OVERHEAD) - 1, SORT_MSG_FAILED},
      {"S(1,4,C,A)F(FIX,40000)", 65536, SORT_MSG_FAILED},
      {"S(1,4,C,A)F(FIX,4294967295)", SORT_MEMORY_BUDGET, SORT_MSG_FAILED},
  };
  for (const auto& c : cases) {
    SortState s;
    ASSERT_EQ(SORT_ParseSpec(c.spec, s), 0) << c.spec;
    EXPECT_EQ(SORT_CheckSpec(s, c.budget), c.msg) << c.spec << " budget " << c.budget;
  }
}

// ---- Comparison -------------------------------------------------------------------

TEST(SortCompare, DecimalTextsAndDoubles) {
  SortState n;
  ASSERT_EQ(SORT_ParseSpec("S(1,5,N,A)F(FIX,5)", n), 0);
  auto less = [&](const char* a, const char* b) {
    return SORT_Compare(n, reinterpret_cast<const unsigned char*>(a),
                        reinterpret_cast<const unsigned char*>(b)) < 0;
  };
  // Blank-padded fields of 5 characters: more integer characters is larger
  // when non-negative, smaller when negative.
  const char* ascending[] = {"-100 ", "-10.5", "-10  ", "-2   ", "-.5  ", "     ",
                             ".25  ", "3    ", "3.5  ", "25   ", "100  "};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_TRUE(less(ascending[i], ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_FALSE(less(ascending[i + 1], ascending[i])) << ascending[i + 1];
  }
  EXPECT_EQ(SORT_Compare(n, reinterpret_cast<const unsigned char*>("-2   "),
                         reinterpret_cast<const unsigned char*>("-2   ")),
            0);

  SortState e;
  ASSERT_EQ(SORT_ParseSpec("S(1,8,E,A)F(FIX,8)", e), 0);
  auto cmpE = [&](double a, double b) {
    unsigned char x[8], y[8];
    std::memcpy(x, &a, 8);
    std::memcpy(y, &b, 8);
    return SORT_Compare(e, x, y);
  };
  EXPECT_LT(cmpE(-1e300, -1.5), 0);
  EXPECT_LT(cmpE(-1.5, 2.0), 0);
  EXPECT_EQ(cmpE(0.0, -0.0), 0);
  EXPECT_GT(cmpE(std::nan(""), 1e308), 0);  // NaN last, and equal to itself
  EXPECT_EQ(cmpE(std::nan(""), std::nan("")), 0);

  SortState c;
  ASSERT_EQ(SORT_ParseSpec("S(1,1,C,A)F(FIX,1)", c), 0);
  const unsigned char lo = 0x7F, hi = 0x80;  // bytes are unsigned
  EXPECT_EQ(SORT_CompareRecords(c, &lo, &hi), 0);
  EXPECT_EQ(SORT_CompareRecords(c, &hi, &lo), 1);
  EXPECT_EQ(SORT_CompareRecords(c, &hi, &hi), 1);
}

// ---- Files ------------------------------------------------------------------------

TEST_F(SortTest, DescendingDecimalKey) {
  std::uint64_t count = 0;
  ASSERT_EQ(sort(join({"-10", "3  ", "25 ", "-2 "}), "S(1,3,N,D)F(FIX,3)", count), 0);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(readFile(work), join({"25 ", "3  ", "-2 ", "-10"}));
  EXPECT_EQ(readFile(in), join({"-10", "3  ", "25 ", "-2 "}));  // the input is left alone

  // Long fields (300 bytes) in runs of three records, ascending.
  const std::string huge(256, '1'), hugeNegative = "-" + std::string(256, '1');
  std::vector<std::string> values = {"25",  "-2",         huge,  "3",    "-10", ".5",
                                     "-.5", hugeNegative, "100", "-100", "3.5", ""};
  std::vector<std::string> rows, sorted;
  for (const auto& v : values) rows.push_back(v + std::string(300 - v.size(), ' '));
  for (const std::string& v :
       {hugeNegative, std::string("-100"), std::string("-10"), std::string("-2"),
        std::string("-.5"), std::string(), std::string(".5"), std::string("3"), std::string("3.5"),
        std::string("25"), std::string("100"), huge})
    sorted.push_back(v + std::string(300 - v.size(), ' '));
  ASSERT_EQ(sort(join(rows), "S(1,300,N,A)F(FIX,300)", count, 3 * (300 + SORT_RECORD_OVERHEAD)), 0);
  EXPECT_EQ(readFile(work), join(sorted));
}

TEST_F(SortTest, DuplicateRemovalCollapsesEqualRangesAndTruncatesTheWorkFile) {
  // 9-byte bookmark rows: sequence number, then the bookmark in bytes 6 to 9.
  std::vector<std::string> rows = {"00000BBBB", "00001AAAA", "00002BBBB", "00003CCCC", "00004AAAA"};
  std::uint64_t count = 0;
  Bytes old(500, 'x');  // a longer earlier content of the work file
  ASSERT_EQ(sort(join(rows), "S(6,4,W,A)DUPO(B9,6,4)F(FIX,9)", count, SORT_MEMORY_BUDGET, old), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(readFile(work), join({"00001AAAA", "00000BBBB", "00003CCCC"}));

  // The same with runs of three records and a merge.
  ASSERT_EQ(sort(join(rows), "S(6,4,W,A)DUPO(B9,6,4)F(FIX,9)", count,
                 3 * (9 + SORT_RECORD_OVERHEAD), old),
            0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(readFile(work), join({"00001AAAA", "00000BBBB", "00003CCCC"}));
  expectNoScratchFiles();
}

TEST_F(SortTest, EmptyFileAndRefusals) {
  std::uint64_t count = 7;
  ASSERT_EQ(sort({}, "S(1,4,C,A)F(FIX,4)", count, SORT_MEMORY_BUDGET, Bytes(12, 'x')), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(readFile(work).empty());

  // A size that is not a multiple of the record length.
  EXPECT_EQ(sort(Bytes(10, 'a'), "S(1,4,C,A)F(FIX,4)", count), SORT_MSG_FAILED);
  EXPECT_EQ(count, 0u);
  // A record too long for a run in the budget.
  EXPECT_EQ(sort(Bytes(5000, 'a'), "S(1,4,C,A)F(FIX,5000)", count, 4096), SORT_MSG_FAILED);
  // A spec without a record length.
  EXPECT_EQ(sort(Bytes(8, 'a'), "S(1,4,C,A)", count), SORT_MSG_FAILED);

  // 21 keys are refused before any file is opened.
  std::string keys;
  for (int i = 1; i <= 21; ++i) keys += (i > 1 ? "," : "") + std::to_string(i) + ",1,C,A";
  std::uint16_t msg = 0;
  SORT_File("/nonexistent/in", "/nonexistent/work", ("S(" + keys + ")F(FIX,21)").c_str(), count,
            msg);
  EXPECT_EQ(msg, SORT_MSG_TOO_MANY_KEYS);

  // Files that are not there: the sort creates none of them.
  SORT_File((dir + "/absent").c_str(), work.c_str(), "S(1,4,C,A)F(FIX,4)", count, msg);
  EXPECT_EQ(msg, SORT_MSG_FAILED);
  writeFile(in, Bytes(8, 'a'));
  SORT_File(in.c_str(), (dir + "/nowork").c_str(), "S(1,4,C,A)F(FIX,4)", count, msg);
  EXPECT_EQ(msg, SORT_MSG_FAILED);
  EXPECT_FALSE(fs::exists(dir + "/nowork"));
  expectNoScratchFiles();
}

// ---- Random records against std::stable_sort -----------------------------------

// Record layout (40 bytes): C field at 0 (6 bytes), N field at 7 (12 bytes,
// digit text with scale 2, blank-padded), E field at 20 (8 bytes), a unique
// record number at 29 (4 bytes), each field followed by a flag byte.
constexpr std::size_t kLen = 40;
constexpr std::size_t kC = 0, kCLen = 6, kN = 7, kNLen = 12, kE = 20, kId = 29;

struct Field {
  char type;  // C, N or E: which field
  bool desc;
  std::size_t offset, length;  // for C: a part of the C field
};
struct Config {
  const char* spec;
  std::vector<Field> keys;
  bool dedup;
  std::size_t dupOffset, dupLength;
};

// Value of a canonical digit text of scale 2 in hundredths.
long long decimalValue(const unsigned char* p) {
  std::string t(reinterpret_cast<const char*>(p), kNLen);
  t.erase(t.find_last_not_of(' ') + 1);
  bool neg = !t.empty() && t[0] == '-';
  if (neg) t.erase(0, 1);
  long long v = 0;
  for (char ch : t)
    if (ch != '.') v = v * 10 + (ch - '0');
  return neg ? -v : v;
}

int referenceCompare(const Config& cfg, const std::string& a, const std::string& b) {
  auto ua = reinterpret_cast<const unsigned char*>(a.data());
  auto ub = reinterpret_cast<const unsigned char*>(b.data());
  for (const Field& f : cfg.keys) {
    int c = 0;
    if (f.type == 'C') {
      const unsigned char *x = ua + f.offset, *y = ub + f.offset;
      c = std::lexicographical_compare(x, x + f.length, y, y + f.length)   ? -1
          : std::lexicographical_compare(y, y + f.length, x, x + f.length) ? 1
                                                                           : 0;
    } else if (f.type == 'N') {
      long long x = decimalValue(ua + kN), y = decimalValue(ub + kN);
      c = x < y ? -1 : x > y ? 1 : 0;
    } else {
      double x, y;
      std::memcpy(&x, ua + kE, 8);
      std::memcpy(&y, ub + kE, 8);
      c = x < y ? -1 : x > y ? 1 : 0;
      // A 9-byte E key also covers the flag byte after the double.
      if (c == 0 && f.length > 8)
        c = ua[kE + 8] < ub[kE + 8] ? -1 : ua[kE + 8] > ub[kE + 8] ? 1 : 0;
    }
    if (c != 0) return f.desc ? -c : c;
  }
  return 0;
}

std::string makeRecord(std::mt19937_64& rng, std::uint32_t id) {
  std::string r(kLen, ' ');
  // Few distinct values, so that many keys tie and stability shows.
  const char alphabet[] = {'\0', 'A', 'B', 'a', '\x7f', '\x80', '\xff'};
  for (std::size_t i = 0; i < kCLen; ++i)
    r[kC + i] = alphabet[rng() % (i < 2 ? 3 : std::size(alphabet))];
  long long units = static_cast<long long>(rng() % 7 == 0 ? rng() % 10000000000ULL : rng() % 400);
  bool neg = rng() % 3 == 0 && units != 0;
  char text[32];
  long long whole = units / 100, frac = units % 100;
  int len = whole == 0
                ? std::snprintf(text, sizeof text, "%s.%02lld", neg ? "-" : "", frac)
                : std::snprintf(text, sizeof text, "%s%lld.%02lld", neg ? "-" : "", whole, frac);
  r.replace(kN, static_cast<std::size_t>(len), text, static_cast<std::size_t>(len));
  double d;
  switch (rng() % 5) {
    case 0:
      d = 0.0;
      break;
    case 1:
      d = -0.0;
      break;
    case 2:
      d = static_cast<double>(static_cast<int>(rng() % 9) - 4);
      break;
    default:
      d = std::ldexp(static_cast<double>(rng() % 2000001) - 1000000.0,
                     static_cast<int>(rng() % 60) - 30);
  }
  std::memcpy(&r[kE], &d, 8);
  r[kE + 8] = rng() % 4 == 0 ? 'N' : ' ';  // the E field's NULL flag
  for (int i = 0; i < 4; ++i)
    r[kId + static_cast<std::size_t>(i)] = static_cast<char>(id >> (24 - 8 * i));
  r[kLen - 1] = '\n';
  return r;
}

std::vector<std::string> expected(const Config& cfg, std::vector<std::string> records) {
  std::stable_sort(records.begin(), records.end(), [&](const std::string& a, const std::string& b) {
    return referenceCompare(cfg, a, b) < 0;
  });
  if (!cfg.dedup) return records;
  std::vector<std::string> kept;
  for (const auto& r : records)
    if (kept.empty() ||
        kept.back().compare(cfg.dupOffset, cfg.dupLength, r, cfg.dupOffset, cfg.dupLength) != 0)
      kept.push_back(r);
  return kept;
}

const std::vector<Config>& configs() {
  static const std::vector<Config> all = {
      {"S(1,6,C,A)F(FIX,40)", {{'C', false, kC, kCLen}}, false, 0, 0},
      {"S(1,6,C,D)F(FIX,40)", {{'C', true, kC, kCLen}}, false, 0, 0},
      {"S(8,12,N,A)F(FIX,40)", {{'N', false, 0, 0}}, false, 0, 0},
      {"S(8,12,N,D)F(FIX,40)", {{'N', true, 0, 0}}, false, 0, 0},
      {"S(21,8,E,A)F(FIX,40)", {{'E', false, 0, 0}}, false, 0, 0},
      {"S(21,8,E,D)F(FIX,40)", {{'E', true, 0, 0}}, false, 0, 0},
      {"S(8,12,N,D,1,2,C,A,21,8,E,A)F(FIX,40)",
       {{'N', true, 0, 0}, {'C', false, 0, 2}, {'E', false, 0, 0}},
       false,
       0,
       0},
      {"S(2,2,W,A,21,8,E,D)DUPO(B40,1,6)F(FIX,40)",
       {{'C', false, 1, 2}, {'E', true, 0, 0}},
       true,
       0,
       6},
      {"S(1,6,C,A,8,12,N,A)DUPO(B40,1,19)F(FIX,40)",
       {{'C', false, kC, kCLen}, {'N', false, 0, 0}},
       true,
       0,
       19},
      // A key longer than the 16 bytes that decide most comparisons.
      {"S(1,19,C,D,21,8,E,A)F(FIX,40)", {{'C', true, 0, 19}, {'E', false, 0, 0}}, false, 0, 0},
      // Duplicate range that the keys do not cover.
      {"S(21,8,E,A)DUPO(B40,8,12)F(FIX,40)", {{'E', false, 0, 0}}, true, 7, 12},
      {"S()F(FIX,40)", {}, false, 0, 0},
      // E keys that cover the NULL flag after the double, with a key behind them.
      {"S(21,9,E,A,1,2,C,A)F(FIX,40)", {{'E', false, 0, 9}, {'C', false, 0, 2}}, false, 0, 0},
      {"S(21,9,E,D,1,2,C,D)F(FIX,40)", {{'E', true, 0, 9}, {'C', true, 0, 2}}, false, 0, 0},
  };
  return all;
}

TEST_F(SortTest, RandomRecordsMatchStableSort) {
  const std::size_t perRecord = kLen + SORT_RECORD_OVERHEAD;
  struct Shape {
    std::size_t budget;
    std::uint32_t n;
  } shapes[] = {
      {SORT_MEMORY_BUDGET, 0}, {SORT_MEMORY_BUDGET, 1}, {SORT_MEMORY_BUDGET, 777},
      {10 * perRecord, 9},     {10 * perRecord, 10},    {10 * perRecord, 11},  // one run or two
      {10 * perRecord, 1000},   // 100 runs of 10, merged two at a time
      {3 * perRecord, 50},      // the smallest budget: runs of 3 records
      {200 * perRecord, 5000},  // 25 runs
      {256 * 1024, 14000},      // 3 runs of up to 4681: one 3-way merge (fan-in 3)
      {256 * 1024, 30000},      // 7 runs: a pass of 3-way merges, then the last
  };
  std::mt19937_64 rng(20240607);
  for (const Shape& shape : shapes) {
    std::vector<std::string> records;
    for (std::uint32_t i = 0; i < shape.n; ++i) records.push_back(makeRecord(rng, i));
    const Bytes data = join(records);
    for (const Config& cfg : configs()) {
      SCOPED_TRACE(std::string(cfg.spec) + " budget " + std::to_string(shape.budget) + " n " +
                   std::to_string(shape.n));
      std::uint64_t count = 0;
      ASSERT_EQ(sort(data, cfg.spec, count, shape.budget), 0);
      std::vector<std::string> want = expected(cfg, records);
      EXPECT_EQ(count, want.size());
      Bytes got = readFile(work);
      ASSERT_EQ(got.size(), want.size() * kLen);
      // Report the first record that differs rather than the whole file.
      for (std::size_t i = 0; i < want.size(); ++i) {
        if (std::memcmp(got.data() + i * kLen, want[i].data(), kLen) != 0) {
          ADD_FAILURE() << "record " << i << " differs";
          break;
        }
      }
    }
    expectNoScratchFiles();
  }
}

TEST_F(SortTest, SortsInPlaceWhenTheWorkFileIsTheInput) {
  std::mt19937_64 rng(7);
  std::vector<std::string> records;
  for (std::uint32_t i = 0; i < 3000; ++i) records.push_back(makeRecord(rng, i));
  for (std::size_t budget : {SORT_MEMORY_BUDGET, 100 * (kLen + SORT_RECORD_OVERHEAD)}) {
    for (const Config* cfg : {&configs()[6], &configs()[8]}) {
      SCOPED_TRACE(std::string(cfg->spec) + " budget " + std::to_string(budget));
      writeFile(in, join(records));
      std::uint64_t count = 0;
      std::uint16_t msg = 0xFFFF;
      SORT_File(in.c_str(), in.c_str(), cfg->spec, count, msg, budget);
      ASSERT_EQ(msg, 0);
      std::vector<std::string> want = expected(*cfg, records);
      EXPECT_EQ(count, want.size());
      EXPECT_TRUE(readFile(in) == join(want));
    }
  }
  expectNoScratchFiles();
}

}  // namespace
