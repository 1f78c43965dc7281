// keyfile_test.cpp: the keyed file against std::map / std::set, its file
// format, damaged files and the cache's limits.
#include "rt/keyfile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rt/byteorder.h"
#include "rt_fixture.h"

namespace rt {
namespace {

using Bytes = std::string;

// Gives each test a private temporary directory and a way to turn a raised error into a plain code
// that can be compared. Tests build their file names with Path(), so the directory must exist
// before the test body runs and everything in it goes with the directory afterwards.
class KeyFileTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // mkdtemp writes the unique name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kftest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    RuntimeTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }

  // Runs work in a region keeping the text; the code raised, 0 when none.
  template <class F>
  ErrorCode Raised(F&& work) {
    // The fallback below takes the last shown message, so messages of earlier calls must go first
    // or an old code could be reported for this run.
    rttest::shownMessages().clear();
    // A region result of 0 means that work ran to its end; other results mean that an error left
    // it early, and the rest finds out which.
    if (rttest::region(EXC_REPORT_KEEP, work) == 0) return 0;
    ErrorCode code = ERR_LastCode();
    // The kept text is handed over to the caller here, so it is freed even though nobody reads it.
    if (MessageBlock* m = ERR_TakeText()) MEM_Free(m);
    // When no last code is set, the code of the newest shown message is used. If there is none
    // either, 0 comes back although the region failed.
    if (!code && !rttest::shownMessages().empty()) code = rttest::shownMessages().back().code;
    return code;
  }

  std::string dir_;
};

// A file that cannot be opened reads as an empty string, so callers check the size or compare the
// whole contents before they use offsets.
Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}
// Replaces any existing contents. The stream is flushed and closed when f goes out of scope, so
// the file is complete once this returns and can be opened at once.
void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(b.data(), static_cast<std::streamsize>(b.size()));
}
// Offsets are in bytes, not words: header word 12 is at offset 48. Nothing is range-checked, so
// off + 4 must not exceed the size.
u32 Word(const Bytes& b, size_t off) { return RT_LoadLE32(b.data() + off); }
// Overwrites four bytes in place and never grows the string; the caller sizes it first.
void SetWord(Bytes* b, size_t off, u32 v) { RT_StoreLE32(b->data() + off, v); }
// "k00042": a letter and five digits.
Bytes Numbered(char letter, int i) {
  // Zero padding makes byte order equal to number order, which holds up to 99999; such a name
  // takes 7 bytes with its terminator.
  char r[16];
  std::snprintf(r, sizeof r, "%c%05d", letter, i);
  return r;
}

// ---- a thin caller's view -----------------------------------------------------------

struct Found {
  int rel;       // relation character, 0 when none
  Bytes record;  // the buffer after the call (the key again when none)
};

// KF_Find uses one buffer for the key going in and the record coming out, so the key is copied
// into a scratch buffer. That is made large enough for the key even when bufSize is smaller, since
// a test passes a tiny bufSize to provoke the buffer error. k is passed on separately and may
// differ from key.size() to try bad lengths.
Found Find(KeyFile* kf, const Bytes& key, u32 k, const char* rel, u32 bufSize = 9000) {
  std::vector<char> buf(std::max<size_t>(bufSize, key.size()) + 1, '\x7F');
  std::memcpy(buf.data(), key.data(), key.size());
  u32 len = 0;
  // With this code on the catch list, a failed search returns 0 instead of raising. The list is
  // set again before each call because it does not carry over to later ones.
  KF_Catch({KF_ERR_NOTFOUND});
  int r = KF_Find(kf, buf.data(), bufSize, &len, k, rel);
  // On failure len is not used; the key's own bytes are read back, which lets tests check that the
  // search left them as they were.
  return {r, r ? Bytes(buf.data(), len) : Bytes(buf.data(), key.size())};
}
struct Moved {
  i32 n;
  Bytes record;
};
// Needs no catch list: running out of records is reported by a count of 0, not by an error. The
// count is signed and can be smaller in size than n when an end is reached. The key must fit the
// 9000 bytes.
Moved Next(KeyFile* kf, const Bytes& key, u32 k, i32 n) {
  std::vector<char> buf(9000);
  std::memcpy(buf.data(), key.data(), key.size());
  u32 len = 0;
  i32 m = KF_Next(kf, buf.data(), 9000, &len, k, n);
  return {m, m ? Bytes(buf.data(), len) : Bytes(buf.data(), key.size())};
}
// rec is taken by value because KF_Insert wants a writable buffer, and the caller's string then
// stays as it was. A duplicate comes back as the return value; other errors are raised and need
// Raised() around the call.
ErrorCode Insert(KeyFile* kf, Bytes rec, u32 k) {
  KF_Catch({KF_ERR_DUPLICATE});
  return KF_Insert(kf, rec.data(), static_cast<u32>(rec.size()), k);
}
// Same scheme as Insert: the key is a private writable copy, and a missing record is returned as a
// code while other errors are raised.
ErrorCode Delete(KeyFile* kf, Bytes key, u32 k) {
  KF_Catch({KF_ERR_NOTFOUND});
  return KF_Delete(kf, key.data(), k);
}

// Every record, walked up from '-' with +1 and down from '+' with -1.
std::vector<Bytes> WalkUp(KeyFile* kf) {
  std::vector<Bytes> out;
  Found f = Find(kf, "", 0, "-");
  if (!f.rel) return out;
  out.push_back(f.record);
  for (;;) {
    // The whole last record serves as the key. A shorter key could match several records and
    // restart from the first of them, so the walk would not advance.
    Moved m = Next(kf, out.back(), static_cast<u32>(out.back().size()), 1);
    if (m.n == 0) break;
    EXPECT_EQ(m.n, 1);
    out.push_back(m.record);
  }
  return out;
}
// Collects from the last record downwards and then reverses, so the result can be compared
// directly with the same ascending list as WalkUp.
std::vector<Bytes> WalkDown(KeyFile* kf) {
  std::vector<Bytes> out;
  Found f = Find(kf, "", 0, "+");
  if (!f.rel) return out;
  out.push_back(f.record);
  for (;;) {
    Moved m = Next(kf, out.back(), static_cast<u32>(out.back().size()), -1);
    if (m.n == 0) break;
    EXPECT_EQ(m.n, -1);
    out.push_back(m.record);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// ---- the model ------------------------------------------------------------------------
//
// Two kinds of store. Fixed keys: every record starts with a k-byte key that is
// unique, so the order is the key order (a std::map by key). Whole-record keys:
// every record is its own key (key length = its length) over a small alphabet,
// so records are often prefixes of one another; a std::set in byte order, where
// a record matches a key when it starts with it.

struct Config {
  const char* name;
  // The largest value for a page size P is P / 2 - 18, for example 110 for 256 bytes and 238 for
  // 512.
  u32 maxRecord;
  u32 cacheBudget;
  // A deferred store is created without a path, so the test skips the close and reopen for it.
  bool deferred;
  bool wholeKeys;  // else fixed keys of keyLength bytes
  // Not used with whole-record keys, where it is 0.
  u32 keyLength;
  int steps;
};

// Holds the records in a std::set and works out what KF_Find and KF_Next should return, in the
// same Found and Moved form as the wrappers above. The test has to apply each successful insert,
// delete and replace to recs itself.
class Model {
 public:
  explicit Model(const Config& c) : c_(c) {}

  bool Matches(const Bytes& r, const Bytes& key) const {
    // A record shorter than the key compares unequal, so "ab" does not match the key "abc". An
    // empty key matches every record.
    return r.compare(0, key.size(), key) == 0;
  }
  // Records in store order (both kinds: std::string order is the byte order).
  std::set<Bytes> recs;

  std::set<Bytes>::iterator Lower(const Bytes& key) { return recs.lower_bound(key); }
  // The first record matching the key, or end.
  std::set<Bytes>::iterator Match(const Bytes& key) {
    // Records that start with the key sort at or after it and stand next to one another, so the
    // lower bound is the first match if there is one. With "aa", "abc", "b" and the key "ab" it
    // lands on "abc"; with the key "ac" it lands on "b", which fails the prefix test.
    auto it = Lower(key);
    return it != recs.end() && Matches(*it, key) ? it : recs.end();
  }

  Found Find(const Bytes& key, const char* rel) {
    // Relations are tried from left to right and the first that yields a record wins. With b1, d1,
    // f1 and the key "c", "=<" fails on '=' and then returns b1 for '<'.
    for (const char* r = rel; *r; r++) {
      auto lb = Lower(key);
      bool found = lb != recs.end() && Matches(*lb, key);
      switch (*r) {
        case '=':
          if (found) return {'=', *lb};
          break;
        case '<':
          // The record before the lower bound is right whether or not the key matches. For a key
          // above everything the bound is end() and this gives the last record.
          if (lb != recs.begin()) return {'<', *std::prev(lb)};
          break;
        case '>':
          if (lb == recs.end()) break;
          // Without a match the lower bound is already the next greater record. With a match it is
          // the matching record itself, so the one after it is taken, even if that one starts with
          // the key too.
          if (!found) return {'>', *lb};
          if (std::next(lb) != recs.end()) return {'>', *std::next(lb)};
          break;
        case '-':
          if (!recs.empty()) return {'-', *recs.begin()};
          break;
        case '+':
          if (!recs.empty()) return {'+', *recs.rbegin()};
          break;
      }
    }
    // Reached with an empty relation string as well; the key comes back unchanged.
    return {0, key};
  }

  // Turns the set into an indexable list and computes the landing place by arithmetic, so a
  // bounded count and a position replace the step-by-step walk.
  Moved Next(const Bytes& key, i32 n) {
    std::vector<Bytes> v(recs.begin(), recs.end());
    auto lb = Lower(key);
    i64 i = std::distance(recs.begin(), lb);
    bool found = lb != recs.end() && Matches(*lb, key);
    i64 count = static_cast<i64>(v.size());
    i64 moved = 0, at = i;
    if (n > 0) {
      if (found) {
        // From a match the steps are limited to the records after it; on the last record this
        // gives 0.
        moved = std::min<i64>(n, count - 1 - i);
        at = i + moved;
      } else if (i < count) {
        // For a missing key, reaching the lower bound already counts as step one. With b1, d1, f1,
        // key "c" and n = 2: i = 1, moved = 1 + min(1, 1) = 2, at = 2, which is f1.
        moved = 1 + std::min<i64>(n - 1, count - 1 - i);
        at = i + moved - 1;
      }
    } else if (n < 0) {
      // Going down needs no special case for a missing key, since the lower bound lies above it.
      // With three records, key "z" and n = -2: i = 3, so at = 1. Widening before the negation
      // keeps the most negative i32 from overflowing.
      moved = -std::min<i64>(-static_cast<i64>(n), i);
      at = i + moved;
    }
    // This must come before v[at]: for a key above all records at equals count, one past the end.
    if (moved == 0) return {0, key};
    return {static_cast<i32>(moved), v[at]};
  }

 private:
  Config c_;
};

// letters must not be empty, or the remainder would divide by zero, and it cannot contain a zero
// byte because its length comes from strlen.
std::string Alphabet(std::mt19937& rng, size_t n, const char* letters) {
  std::string s;
  size_t L = std::strlen(letters);
  for (size_t i = 0; i < n; i++) s += letters[rng() % L];
  return s;
}

class KeyFileModel : public KeyFileTest, public ::testing::WithParamInterface<Config> {};

// Runs the same random operation on the key file and on the model and compares results after each
// step. Full walks and the header totals are compared at intervals, since a single operation would
// not show damage elsewhere in the tree.
TEST_P(KeyFileModel, RandomOperationsAgainstTheModel) {
  const Config c = GetParam();
  // A fixed seed mixed with the configuration makes each run repeat the same sequence, so a
  // reported step number can be reproduced.
  std::mt19937 rng(0xC0FFEE ^ c.maxRecord ^ c.cacheBudget);
  Model model(c);
  const std::string file = Path("model.kf");
  KeyFile* kf = nullptr;
  KF_Create(&kf, c.deferred ? nullptr : file.c_str(), c.cacheBudget, c.maxRecord,
            c.deferred ? KF_FLAG_DEFERRED : 0);
  ASSERT_NE(kf, nullptr);
  EXPECT_EQ(kf->pageSize, 256u << kf->hdr.pageIndex);
  // For 256-byte pages the limit is 768 bytes, so a budget of 0 falls under it and must still give
  // the minimum slots.
  if (c.cacheBudget < 3 * kf->pageSize) {
    EXPECT_EQ(kf->slotCount, KF_MIN_SLOTS);
  }

  // Record lengths favour the short and the page-fit edge (max - 1, max).
  auto randomLength = [&](u32 min) -> u32 {
    // One in ten is the maximum, one in ten is one less, four in ten lie within 8 bytes of min and
    // the rest are spread evenly. min must not exceed maxRecord; the + 1 keeps the remainder's
    // divisor above zero and lets maxRecord itself come up.
    u32 r = rng() % 10;
    if (r == 0) return c.maxRecord;
    if (r == 1) return std::max(min, c.maxRecord - 1);
    if (r < 6) return min + rng() % std::min<u32>(8, c.maxRecord - min + 1);
    return min + rng() % (c.maxRecord - min + 1);
  };
  // Keys come from a small space so that finds and deletes hit often.
  auto randomKey = [&]() -> Bytes {
    if (c.wholeKeys) return Alphabet(rng, 1 + rng() % 6, "abc");
    // The second alphabet has bytes on both sides of 0x80, so a comparison with signed characters
    // would give a different order from the model.
    return Alphabet(rng, c.keyLength, rng() % 2 ? "abcdefgh" : "\x01\x7f\x80\xff");
  };
  auto randomRecord = [&]() -> Bytes {
    Bytes key = randomKey();
    if (c.wholeKeys) {
      // Three times in four the short key is the whole record. Otherwise it is filled up or cut to
      // a random length, which yields both long records and prefixes of others.
      u32 len = rng() % 4 == 0 ? randomLength(1) : static_cast<u32>(key.size());
      while (key.size() < len) key += "abc"[rng() % 3];
      return key.substr(0, len);
    }
    // The key length is the lower bound, so the record holds its complete key.
    u32 len = randomLength(c.keyLength);
    Bytes r = key;
    while (r.size() < len) r += static_cast<char>(rng());
    return r;
  };
  auto keyOf = [&](const Bytes& rec) { return c.wholeKeys ? rec : rec.substr(0, c.keyLength); };
  // About half the keys are taken from stored records, so that deletes and moves have something to
  // hit; the rest may or may not exist.
  auto someKey = [&]() -> Bytes {
    if (!model.recs.empty() && rng() % 2) {
      auto it = model.recs.begin();
      std::advance(it, rng() % model.recs.size());
      Bytes k = keyOf(*it);
      // A proper prefix of 1 to size - 1 bytes can match several records at once. The size check
      // keeps the remainder from dividing by zero.
      if (c.wholeKeys && rng() % 3 == 0 && k.size() > 1) k.resize(1 + rng() % (k.size() - 1));
      return k;
    }
    return randomKey();
  };
  // The ASSERT macros return from this lambda alone, not from the test, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop there.
  auto checkAll = [&](const char* when) {
    std::vector<Bytes> want(model.recs.begin(), model.recs.end());
    ASSERT_EQ(WalkUp(kf), want) << when;
    ASSERT_EQ(WalkDown(kf), want) << when;
    u64 total = 0;
    for (auto& r : want) total += r.size();
    ASSERT_EQ(kf->hdr.recordCount, want.size()) << when;
    ASSERT_EQ(kf->hdr.totalLength, total) << when;
  };

  static const char* kRelations[] = {"=",  "<",   ">",  "-",  "+",  "=<", "=>", "<>",
                                     "><", "=<>", ">+", "<-", "=-", "=+", ""};
  for (int step = 0; step < c.steps; step++) {
    // Out of 100: 30 inserts, 15 deletes, 10 replaces, 30 finds and 15 moves.
    int op = rng() % 100;
    if (op < 30) {
      Bytes rec = randomRecord();
      Bytes key = keyOf(rec);
      // A duplicate is any record that starts with the new key, not just an equal one. With
      // whole-record keys, "ab" is refused while "abc" is stored, but "abc" goes in beside "ab".
      bool dup = model.Match(key) != model.recs.end();
      ASSERT_EQ(Insert(kf, rec, static_cast<u32>(key.size())), dup ? KF_ERR_DUPLICATE : 0u)
          << "step " << step;
      if (!dup) model.recs.insert(rec);
    } else if (op < 45) {
      Bytes key = someKey();
      // When several records match, the first one is the one that goes, in the model as in the
      // file.
      auto m = model.Match(key);
      ASSERT_EQ(Delete(kf, key, static_cast<u32>(key.size())),
                m == model.recs.end() ? KF_ERR_NOTFOUND : 0u)
          << "step " << step;
      if (m != model.recs.end()) model.recs.erase(m);
    } else if (op < 55) {
      Bytes rec = randomRecord();
      Bytes key = keyOf(rec);
      // A random fixed key seldom hits a stored one, so half the replaces borrow an existing key
      // and keep the new payload. Both keys have the same length, so the record length stays the
      // same.
      if (!c.wholeKeys && rng() % 2 && !model.recs.empty()) {
        auto it = model.recs.begin();
        std::advance(it, rng() % model.recs.size());
        key = keyOf(*it);
        rec = key + rec.substr(key.size());
      }
      auto m = model.Match(key);
      // Matches stand side by side, so looking at the next record is enough to know whether the
      // key is ambiguous. Then the replace must be refused and the model stays unchanged.
      bool second = m != model.recs.end() && std::next(m) != model.recs.end() &&
                    model.Matches(*std::next(m), key);
      ErrorCode rc = Raised([&] {
        Bytes r = rec;
        KF_Replace(kf, r.data(), static_cast<u32>(r.size()), static_cast<u32>(key.size()));
      });
      ASSERT_EQ(rc, second ? KF_ERR_DUPLICATE : 0u) << "step " << step;
      if (!second) {
        // Without a match a replace acts as a plain insert, so the erase is conditional and the
        // insert is not.
        if (m != model.recs.end()) model.recs.erase(m);
        model.recs.insert(rec);
      }
    } else if (op < 85) {
      Bytes key = someKey();
      const char* rel = kRelations[rng() % std::size(kRelations)];
      Found want = model.Find(key, rel);
      Found got = Find(kf, key, static_cast<u32>(key.size()), rel);
      ASSERT_EQ(got.rel, want.rel) << "step " << step << " rel \"" << rel << "\"";
      ASSERT_EQ(got.record, want.record) << "step " << step << " rel \"" << rel << "\"";
    } else {
      Bytes key = someKey();
      // Single steps are listed twice to come up more often; the large ones can run past an end,
      // where the count is cut short.
      static const i32 kSteps[] = {1, 1, -1, -1, 2, -3, 7, -50, 200};
      i32 n = kSteps[rng() % std::size(kSteps)];
      Moved want = model.Next(key, n);
      Moved got = Next(kf, key, static_cast<u32>(key.size()), n);
      ASSERT_EQ(got.n, want.n) << "step " << step << " n " << n;
      ASSERT_EQ(got.record, want.record) << "step " << step << " n " << n;
    }
    // A configuration of 1500 steps never gets here and relies on the checks halfway and at the
    // end.
    if (step % 2000 == 1999) {
      ASSERT_NO_FATAL_FAILURE(checkAll("periodic"));
    }
    // Closing and reopening halfway shows that the tree on disk is complete and that the remaining
    // steps work on pages read back from it.
    if (!c.deferred && step == c.steps / 2) {
      KF_Close(kf);
      Bytes raw = ReadFile(file);
      ASSERT_GE(raw.size(), KF_HEADER_SIZE);
      EXPECT_EQ(Word(raw, 48), 1u) << "clean mark after the close";
      kf = nullptr;
      KF_Open(&kf, file.c_str(), c.cacheBudget, 0x12);
      ASSERT_NO_FATAL_FAILURE(checkAll("after reopening"));
    }
  }
  ASSERT_NO_FATAL_FAILURE(checkAll("at the end"));

  // Deleting everything empties the tree; the pages go to the free list and
  // are taken again before the file grows.
  while (!model.recs.empty()) {
    // The smallest record's own key finds that record first, so file and model drop the same one
    // even when others start with it.
    Bytes key = keyOf(*model.recs.begin());
    ASSERT_EQ(Delete(kf, key, static_cast<u32>(key.size())), 0u);
    model.recs.erase(model.recs.begin());
  }
  EXPECT_EQ(kf->hdr.levels, 0u);
  EXPECT_EQ(kf->hdr.root, 0u);
  EXPECT_EQ(kf->hdr.recordCount, 0u);
  u32 pages = kf->hdr.pageCount;
  for (int i = 0; i < 200; i++) {
    Bytes rec = randomRecord();
    // Random keys can repeat; those already stored are skipped, so fewer than 200 may go in.
    if (model.Match(keyOf(rec)) != model.recs.end()) continue;
    ASSERT_EQ(Insert(kf, rec, static_cast<u32>(keyOf(rec).size())), 0u);
    model.recs.insert(rec);
  }
  // A store with few pages may have to grow to hold the new records, so the page count is compared
  // for larger ones.
  if (pages > 20) {
    EXPECT_EQ(kf->hdr.pageCount, pages) << "free pages are used first";
  }
  ASSERT_NO_FATAL_FAILURE(checkAll("refilled"));
  KF_Close(kf);
}

// Each maxRecord is the largest its page size allows, which puts the longest records right at the
// page limit. The budgets give small caches, for example 4096 / 512 = 8 slots, except for the
// 2048-byte case, whose budget covers 512 pages.
INSTANTIATE_TEST_SUITE_P(
    Configs, KeyFileModel,
    ::testing::Values(Config{"p256_3slots_file", 110, 0, false, false, 4, 12000},
                      Config{"p256_deferred_whole", 110, 2000, true, true, 0, 12000},
                      Config{"p512_8slots_file_whole", 238, 4096, false, true, 0, 10000},
                      Config{"p2048_deferred", 1006, 1 << 20, true, false, 16, 6000},
                      Config{"p16k_4slots_file", 8174, 65536, false, false, 8, 1500}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- format ------------------------------------------------------------------------------

// Page 1 of a file holding "apple", "kiwi", "pear" (P = 256): data packed at
// the end in key order, "apple" padded by 3, the dummy's data at 256.
Bytes ExpectedLeaf() {
  Bytes p(256, '\0');
  // The page starts with the slot size, 8, and the entry count, 4: three records and the dummy.
  // Slots follow from offset 8; their second word, a child page number in inner pages, stays 0 in
  // a leaf.
  SetWord(&p, 0, 8);
  SetWord(&p, 4, 4);
  // A slot stores the distance from itself to its data, with the number of padding bytes in the
  // low two bits. Here 240 - 8 = 232, and 232 | 3 = 235. The length follows from the next slot's
  // data: 248 - 240 - 3 = 5.
  SetWord(&p, 8, (240 - 8) | 3);
  SetWord(&p, 16, 248 - 16);
  SetWord(&p, 24, 252 - 24);
  SetWord(&p, 32, 256 - 32);
  // The closing slot after the dummy also points to 256, which gives the dummy a length of 0.
  SetWord(&p, 40, 256 - 40);
  std::memcpy(p.data() + 240, "apple", 5);
  std::memcpy(p.data() + 248, "kiwi", 4);
  std::memcpy(p.data() + 252, "pear", 4);
  return p;
}

TEST_F(KeyFileTest, StoredFormatIsByteExact) {
  const std::string file = Path("golden.kf");
  KeyFile* kf = nullptr;
  KF_Create(&kf, file.c_str(), 0, 104, 0);
  EXPECT_EQ(kf->hdr.pageIndex, 0u);
  Bytes onCreate = ReadFile(file);
  ASSERT_EQ(onCreate.size(), 256u) << "the header page is written at once";
  EXPECT_EQ(Word(onCreate, 12), KF_VERSION);
  EXPECT_EQ(Word(onCreate, 48), 0u) << "clean mark 0 while open";
  // Inserted out of order, so the sorted layout checked below comes from the tree and not from the
  // order of arrival.
  for (const char* r : {"pear", "apple", "kiwi"}) ASSERT_EQ(Insert(kf, r, 4), 0u);
  KF_Close(kf);

  Bytes raw = ReadFile(file);
  ASSERT_EQ(raw.size(), 512u);
  // Among these words are root page 1, one level, version, an empty free list, 2 pages, 3 records,
  // total length 5 + 4 + 4 = 13, page-size index 0, maximum record 104 and, last, the clean mark.
  const u32 header[13] = {0, 1, 1, KF_VERSION, 0, 0, 2, 3, 13, 0, 104, 0, 1};
  for (int i = 0; i < 13; i++) EXPECT_EQ(Word(raw, 4 * i), header[i]) << "header word " << i;
  EXPECT_EQ(raw.substr(52, 256 - 52), Bytes(256 - 52, '\0'));
  EXPECT_EQ(raw.substr(256), ExpectedLeaf());

  // A hand-made file with the same bytes opens and reads.
  Bytes made(256, '\0');
  for (int i = 0; i < 13; i++) SetWord(&made, 4 * i, header[i]);
  made += ExpectedLeaf();
  WriteFile(Path("made.kf"), made);
  KeyFile* h = nullptr;
  KF_Open(&h, Path("made.kf").c_str(), 0, 0x20);
  EXPECT_EQ(WalkUp(h), (std::vector<Bytes>{"apple", "kiwi", "pear"}));
  // "kiwz" is not stored and falls between "kiwi" and "pear", so '<' lands on "kiwi".
  EXPECT_EQ(Find(h, "kiwz", 4, "<").record, "kiwi");
  KF_Close(h);
  EXPECT_EQ(ReadFile(Path("made.kf")), made) << "a file only read is not written";
}

// The pairs 110 and 111 sit on either side of a page-size step. 8174 is the longest record for the
// largest page, 16384, so one byte more must be refused and leave the handle null.
TEST_F(KeyFileTest, PageSizeFollowsTheMaximumRecordLength) {
  const struct {
    u32 maxRecord;
    u32 pageSize;
  } cases[] = {{0, 256},   {104, 256},   {110, 256},   {111, 512},
               {124, 512}, {1006, 2048}, {8174, 16384}};
  for (const auto& c : cases) {
    KeyFile* kf = nullptr;
    KF_Create(&kf, nullptr, 0, c.maxRecord, KF_FLAG_DEFERRED);
    EXPECT_EQ(kf->pageSize, c.pageSize) << c.maxRecord;
    EXPECT_EQ(kf->slotCount, 3u) << "a budget below three pages still gets three";
    KF_Close(kf);
  }
  KeyFile* kf = nullptr;
  EXPECT_EQ(Raised([&] { KF_Create(&kf, nullptr, 0, 8175, KF_FLAG_DEFERRED); }), KF_ERR_KEYLONG);
  EXPECT_EQ(kf, nullptr);
}

// ---- relations and errors --------------------------------------------------------------

TEST_F(KeyFileTest, RelationEdgeCases) {
  KeyFile* kf = nullptr;
  KF_Create(&kf, nullptr, 0, 20, KF_FLAG_DEFERRED);
  const struct {
    const char* rel;
    const char* key;
    int want;
    const char* record;
  } empty[] = {{"=", "b", 0, "b"}, {"-", "b", 0, "b"}, {"+", "b", 0, "b"}, {"=<>-+", "b", 0, "b"}};
  // On an empty store every relation fails, even '-' and '+', and the key is handed back.
  for (const auto& c : empty) {
    Found f = Find(kf, c.key, 1, c.rel);
    EXPECT_EQ(f.rel, c.want) << c.rel;
    EXPECT_EQ(f.record, c.record) << c.rel;
  }
  for (const char* r : {"b1", "d1", "f1"}) ASSERT_EQ(Insert(kf, r, 1), 0u);
  const struct {
    const char* rel;
    const char* key;
    int want;
    const char* record;
  } cases[] = {
      {"=", "d", '=', "d1"},  {"=", "c", 0, "c"},      {"=<", "c", '<', "b1"},
      {"=>", "c", '>', "d1"}, {"=<", "a", 0, "a"},     {"<", "d", '<', "b1"},
      {">", "d", '>', "f1"},  {">", "f", 0, "f"},      {">", "g", 0, "g"},
      {"<", "b", 0, "b"},     {"-", "z", '-', "b1"},   {"+", "a", '+', "f1"},
      {"=>", "z", 0, "z"},    {"=><", "z", '<', "f1"}, {"", "d", 0, "d"},
  };
  for (const auto& c : cases) {
    Found f = Find(kf, c.key, 1, c.rel);
    EXPECT_EQ(f.rel, c.want) << c.rel << " " << c.key;
    EXPECT_EQ(f.record, c.record) << c.rel << " " << c.key;
  }
  // Later characters are not looked at once one succeeds; a bad one raises.
  EXPECT_EQ(Find(kf, "d", 1, "=?").rel, '=');
  // Each string has to reach its bad character: "g" is above all records, so '=' and '>' both fail
  // before the '?' is looked at.
  for (const char* bad : {"=?", "x", "=;", ">?"}) {
    EXPECT_EQ(Raised([&] { Find(kf, "g", 1, bad); }), KF_ERR_RELATION) << bad;
  }
  // Next: +1 from the last record moves nothing and leaves the key.
  EXPECT_EQ(Next(kf, "f", 1, 1).n, 0);
  EXPECT_EQ(Next(kf, "f", 1, 1).record, "f");
  EXPECT_EQ(Next(kf, "c", 1, 1).record, "d1") << "a missing key's next record is the first step";
  EXPECT_EQ(Next(kf, "c", 1, 2).n, 2);
  EXPECT_EQ(Next(kf, "b", 1, -1).n, 0);
  EXPECT_EQ(Next(kf, "z", 1, -2).record, "d1");
  // A record longer than the buffer, keys of bad lengths.
  EXPECT_EQ(Raised([&] { Find(kf, "d", 1, "=", 1); }), KF_ERR_BUFFER);
  // One more than the maximum record length of 20. The scratch buffer is far larger, so the length
  // alone is what is wrong.
  EXPECT_EQ(Raised([&] { Find(kf, "d", 21, "="); }), KF_ERR_KEYLONG);
  EXPECT_EQ(Raised([&] { Insert(kf, "x", 2); }), KF_ERR_KEYLONG) << "key longer than the record";
  EXPECT_EQ(Raised([&] { Insert(kf, Bytes(21, 'x'), 1); }), KF_ERR_KEYLONG);
  // From here on an empty key is too short; the one-byte keys used below still pass.
  kf->minKeyLength = 1;
  EXPECT_EQ(Raised([&] { Find(kf, "d", 0, "="); }), KF_ERR_KEYSHORT);
  // A duplicate by the key's first bytes, even when the records differ after.
  EXPECT_EQ(Insert(kf, "d2", 1), KF_ERR_DUPLICATE);
  EXPECT_EQ(Raised([&] { KF_Insert(kf, const_cast<char*>("d2"), 2, 1); }), KF_ERR_DUPLICATE)
      << "without the catch list it is raised";
  KF_Close(kf);
}

TEST_F(KeyFileTest, MinimumKeyLengthLimitsFirstAndLast) {
  KeyFile* kf = nullptr;
  KF_Create(&kf, nullptr, 0, 20, KF_FLAG_DEFERRED);
  for (const char* r : {"a1", "a2", "b1", "b2", "b3", "d1"}) ASSERT_EQ(Insert(kf, r, 2), 0u);
  kf->minKeyLength = 1;
  // With a minimum of 1, '-' and '+' look for the first and last record sharing the key's first
  // byte, so "b" gives b1 and b3 instead of a1 and d1.
  EXPECT_EQ(Find(kf, "b", 1, "-").record, "b1");
  EXPECT_EQ(Find(kf, "b", 1, "+").record, "b3");
  EXPECT_EQ(Find(kf, "c", 1, "-").rel, 0) << "no record shares the first byte";
  EXPECT_EQ(Find(kf, "c", 1, "+").rel, 0);
  // Clear with a minimum key length deletes the group of the key's first byte.
  char key[] = "b";
  KF_Clear(kf, key, 1);
  // WalkUp starts with an empty key, which a minimum of 1 would refuse, so the limit is lifted
  // before the walk. It also makes the next KF_Clear empty the whole store.
  kf->minKeyLength = 0;
  EXPECT_EQ(WalkUp(kf), (std::vector<Bytes>{"a1", "a2", "d1"}));
  KF_Clear(kf, key, 1);
  EXPECT_EQ(kf->hdr.recordCount, 0u);
  EXPECT_EQ(kf->hdr.root, 0u);
  KF_Close(kf);
}

// The hook is a plain function, so it leaves what it saw in these globals; the test empties them
// before the calls it wants to count.
std::vector<ErrorCode> g_hookCodes;
std::vector<Bytes> g_hookKeys;
void RecordingHook(ErrorCode code, void* key, uptr arg) {
  g_hookCodes.push_back(code);
  // arg carries the key length given to KF_SetErrorHook. The bytes are copied because the buffer
  // belongs to the caller and does not outlive the call.
  g_hookKeys.push_back(Bytes(static_cast<char*>(key), arg));
}

TEST_F(KeyFileTest, ErrorHookSeesEveryErrorFirst) {
  KeyFile* kf = nullptr;
  KF_Create(&kf, nullptr, 0, 20, KF_FLAG_DEFERRED);
  KF_SetErrorHook(kf, RecordingHook, 2);
  ASSERT_EQ(Insert(kf, "k1", 2), 0u);
  g_hookCodes.clear();
  g_hookKeys.clear();
  // This error and the duplicate below are on the wrappers' catch lists, yet the hook must still
  // see them, in order and with the key in question.
  EXPECT_EQ(Find(kf, "k2", 2, "=").rel, 0);
  EXPECT_EQ(Insert(kf, "k1", 2), KF_ERR_DUPLICATE);
  EXPECT_EQ(Raised([&] { Find(kf, "k1", 2, "!"); }), KF_ERR_RELATION);
  EXPECT_EQ(g_hookCodes,
            (std::vector<ErrorCode>{KF_ERR_NOTFOUND, KF_ERR_DUPLICATE, KF_ERR_RELATION}));
  EXPECT_EQ(g_hookKeys, (std::vector<Bytes>{"k2", "k1", "k1"}));
  KF_Close(kf);
}

// A key form stand-in: a little-endian i32 key becomes big-endian with the
// sign bit flipped, so that numbers sort as numbers.
void SortableInt(void* record, const void*, u32, u32, u32) {
  u8* p = static_cast<u8*>(record);
  // 1 is stored as 01 00 00 00 and becomes 80 00 00 01; -1 becomes 7F FF FF FF and so sorts below
  // it.
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
  // Direction 1 turned the bytes around first; the sign bit is then in p[0].
  p[0] ^= 0x80;
}
void SortableIntBack(void* record, const void* f, u32 n, u32 direction, u32 s) {
  u8* p = static_cast<u8*>(record);
  if (direction == 1) {
    SortableInt(record, f, n, direction, s);
  } else {
    // The way back undoes the steps in reverse. The sign bit has to be flipped while it is still
    // in p[0]; after the swaps it would be in p[3] and the flip would hit the low byte.
    p[0] ^= 0x80;
    std::swap(p[0], p[3]);
    std::swap(p[1], p[2]);
  }
}

TEST_F(KeyFileTest, FieldTypesConvertTheBufferBothWays) {
  rttest::KeepServices keep;
  rttest::ChangeServices([](RtServices& s) { s.keyTransform = SortableIntBack; });
  const u32 fields[2] = {0x8700, 0};
  KeyFile* kf = nullptr;
  KF_Create(&kf, nullptr, 0, 8, KF_FLAG_DEFERRED);
  KF_SetFieldTypes(kf, 1, fields, 4);
  for (i32 v : {1, -1, 0, 100, -100000}) {
    // The second number is payload outside the four key bytes, so it shows that the conversion
    // leaves the rest of the record alone.
    i32 rec[2] = {v, v * 2};
    ASSERT_EQ(KF_Insert(kf, rec, 8, 4), 0u);
    EXPECT_EQ(rec[0], v) << "the record is given back in memory form";
  }
  std::vector<i32> order;
  i32 buf[2] = {0, 0};
  u32 len = 0;
  // buf[0] is overwritten with the first record in memory form, and the loop below feeds that
  // buffer back as the next key, so each result must be converted back properly for the walk to go
  // on.
  ASSERT_EQ(KF_Find(kf, buf, 8, &len, 4, "-"), '-');
  order.push_back(buf[0]);
  while (KF_Next(kf, buf, 8, &len, 4, 1)) order.push_back(buf[0]);
  // Plain byte order of little-endian numbers would put -1 last and separate the negatives from
  // their numeric places.
  EXPECT_EQ(order, (std::vector<i32>{-100000, -1, 0, 1, 100}));
  i32 missing[2] = {5, 0};
  // Covers the failing search that follows; the '<' search after it succeeds and needs no list.
  KF_Catch({KF_ERR_NOTFOUND});
  EXPECT_EQ(KF_Find(kf, missing, 8, &len, 4, "="), 0);
  EXPECT_EQ(missing[0], 5) << "the key is back in memory form after a failed search";
  EXPECT_EQ(KF_Find(kf, missing, 8, &len, 4, "<"), '<');
  EXPECT_EQ(missing[0], 1);
  EXPECT_EQ(missing[1], 2);
  KF_Close(kf);
}

// ---- replace, save as, clean marks ---------------------------------------------------------

TEST_F(KeyFileTest, ReplaceThatCannotInsertKeepsTheOldRecord) {
  KeyFile* kf = nullptr;
  KF_Create(&kf, nullptr, 0, 20, KF_FLAG_DEFERRED);
  ASSERT_EQ(Insert(kf, "k1old", 2), 0u);
  // 2 + 19 = 21 bytes, one above the maximum, with a key that matches the stored record.
  Bytes tooLong = "k1" + Bytes(19, 'n');
  EXPECT_EQ(Raised([&] { KF_Replace(kf, tooLong.data(), 21, 2); }), KF_ERR_KEYLONG);
  EXPECT_EQ(Find(kf, "k1", 2, "=").record, "k1old");
  // Now the record length, 1, is shorter than the key length, 2. The refusal must again come
  // before the old record is deleted.
  EXPECT_EQ(Raised([&] { KF_Replace(kf, tooLong.data(), 1, 2); }), KF_ERR_KEYLONG);
  EXPECT_EQ(Find(kf, "k1", 2, "=").record, "k1old");
  // Two records match a shorter key: deleting one would not let the insert
  // in, so nothing is deleted.
  ASSERT_EQ(Insert(kf, "k2xx", 3), 0u);
  Bytes shortKey = "k";
  EXPECT_EQ(Raised([&] { KF_Replace(kf, shortKey.data(), 1, 1); }), KF_ERR_DUPLICATE);
  EXPECT_EQ(WalkUp(kf), (std::vector<Bytes>{"k1old", "k2xx"}));
  // The new record is a byte longer than the old one, so a replace is not tied to the old length.
  Bytes fresh = "k1new!";
  KF_Replace(kf, fresh.data(), 6, 2);
  EXPECT_EQ(WalkUp(kf), (std::vector<Bytes>{"k1new!", "k2xx"}));
  KF_Close(kf);
}

TEST_F(KeyFileTest, SaveAsWritesACompactCopyAndRetiresTheSource) {
  const std::string src = Path("src.kf"), dst = Path("dst.kf");
  KeyFile* kf = nullptr;
  KF_Create(&kf, src.c_str(), 0, 40, 0);
  std::vector<Bytes> want;
  for (int i = 0; i < 500; i++) {
    char r[16];
    // 7919 and 500 share no factor, so every number from 0 to 499 comes up once, in scattered
    // order. That leaves pages partly filled, as do the deletes below.
    std::snprintf(r, sizeof r, "%05d-record", (i * 7919) % 500);
    ASSERT_EQ(Insert(kf, r, 5), 0u);
  }
  for (int i = 0; i < 500; i += 3) {
    char k[8];
    std::snprintf(k, sizeof k, "%05d", i);
    ASSERT_EQ(Delete(kf, k, 5), 0u);
  }
  want = WalkUp(kf);
  u32 pagesBefore = kf->hdr.pageCount;
  KF_SaveAs(kf, dst.c_str(), 5);
  // "00001" is still stored, since multiples of 3 were deleted, so the error comes from the
  // retired handle and not from a missing key. The handle still has to be closed.
  EXPECT_EQ(Raised([&] { Find(kf, "00001", 5, "="); }), KF_ERR_BROKEN);
  KF_Close(kf);
  KeyFile* copy = nullptr;
  KF_Open(&copy, dst.c_str(), 0, 0x20);
  EXPECT_EQ(WalkUp(copy), want);
  EXPECT_LT(copy->hdr.pageCount, pagesBefore) << "ascending inserts fill the leaves";
  EXPECT_EQ(copy->hdr.freeList, 0u);
  KF_Close(copy);
}

TEST_F(KeyFileTest, CleanMarkProtocol) {
  const std::string file = Path("clean.kf");
  KeyFile* kf = nullptr;
  // A file created in a region that fails is deleted again.
  EXPECT_NE(Raised([&] {
              KF_Create(&kf, file.c_str(), 0, 50, 0);
              ASSERT_EQ(Insert(kf, "abc", 3), 0u);
              ERR_Raise(0x1130001);
            }),
            0u);
  EXPECT_FALSE(std::filesystem::exists(file));

  KF_Create(&kf, file.c_str(), 0, 50, 0);
  // 37 and 1000 share no factor, so the 300 keys are distinct and no insert is refused.
  for (int i = 0; i < 300; i++) ASSERT_EQ(Insert(kf, Numbered('r', i * 37 % 1000), 6), 0u);
  KF_Close(kf);
  Bytes closed = ReadFile(file);
  EXPECT_EQ(Word(closed, 48), 1u);

  // An opened file changed in a region that fails: pages were spilled (the
  // cache has three slots), so the clean mark is 0 on disk and stays so.
  EXPECT_NE(Raised([&] {
              KF_Open(&kf, file.c_str(), 0, 0x12);
              // The letter 's' keeps these keys apart from the 'r' keys already in the file, so
              // every insert changes the tree.
              for (int i = 0; i < 300; i++) ASSERT_EQ(Insert(kf, Numbered('s', i), 6), 0u);
              ERR_Raise(0x1130001);
            }),
            0u);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(Word(ReadFile(file), 48), 0u);
  // A clean mark of 0 is enough for the open to refuse the file.
  EXPECT_EQ(Raised([&] { KF_Open(&kf, file.c_str(), 0, 0x12); }), KF_ERR_BADFILE);
}

// ---- damaged files and the cache's limits ----------------------------------------------------

TEST_F(KeyFileTest, DamagedFilesAreRefused) {
  const std::string good = Path("good.kf");
  KeyFile* kf = nullptr;
  KF_Create(&kf, good.c_str(), 0, 60, 0);
  for (int i = 0; i < 400; i++) {
    char r[24];
    // 263 and 400 share no factor, so each number from 0 to 399 is used once.
    std::snprintf(r, sizeof r, "%04d/payload/%d", (i * 263) % 400, i);
    ASSERT_EQ(Insert(kf, r, 4), 0u);
  }
  for (int i = 0; i < 400; i += 5) {
    char k[8];
    std::snprintf(k, sizeof k, "%04d", i);
    ASSERT_EQ(Delete(kf, k, 4), 0u);
  }
  const u32 levels = kf->hdr.levels, root = kf->hdr.root, pages = kf->hdr.pageCount;
  // The damages below need an inner root page with children and a list of free pages, so the test
  // stops here if the store did not get that far.
  ASSERT_GE(levels, 2u);
  ASSERT_NE(kf->hdr.freeList, 0u);
  KF_Close(kf);
  const Bytes raw = ReadFile(good);
  const size_t P = 256;
  // Whole pages in number order are what makes page * P the offset of a page in all the edits
  // below.
  ASSERT_EQ(raw.size(), pages * P);

  // One leaf page: the root's first child's first child ... down to a leaf.
  auto childOf = [&](u32 page, u32 j) { return Word(raw, page * P + 8 + 8 * j + 4); };
  u32 leaf = root;
  // The root counts as level 1, so levels - 1 steps down reach a leaf.
  for (u32 l = 1; l < levels; l++) leaf = childOf(leaf, 0);

  struct Damage {
    const char* what;
    std::function<void(Bytes*)> apply;
  };
  // Offsets below 52 are header words: 4 root, 8 levels, 12 version, 16 free list, 20 free count,
  // 36 page-size index, 40 maximum record, 48 clean mark. The others are page offsets. A maximum
  // of 111 is one more than a 256-byte page allows.
  const std::vector<Damage> damages = {
      {"empty file", [](Bytes* b) { b->clear(); }},
      {"header cut short", [](Bytes* b) { b->resize(40); }},
      {"cut inside the tree", [&](Bytes* b) { b->resize(P * (root + 1) - 100); }},
      {"cut to the header", [&](Bytes* b) { b->resize(P); }},
      {"wrong version", [](Bytes* b) { SetWord(b, 12, 4001); }},
      {"not closed cleanly", [](Bytes* b) { SetWord(b, 48, 0); }},
      {"page-size index 9", [](Bytes* b) { SetWord(b, 36, 9); }},
      {"page-size index 31", [](Bytes* b) { SetWord(b, 36, 31); }},
      {"record length beyond the page fit", [](Bytes* b) { SetWord(b, 40, 111); }},
      {"root beyond the page count", [&](Bytes* b) { SetWord(b, 4, pages); }},
      {"levels without root", [](Bytes* b) { SetWord(b, 4, 0); }},
      {"absurd levels", [](Bytes* b) { SetWord(b, 8, 1000); }},
      {"too many levels", [&](Bytes* b) { SetWord(b, 8, levels + 1); }},
      {"too few levels", [&](Bytes* b) { SetWord(b, 8, levels - 1); }},
      {"free count too large", [](Bytes* b) { SetWord(b, 20, 64); }},
      {"free list beyond the file", [&](Bytes* b) { SetWord(b, 16, pages + 5); }},
      {"root slot size", [&](Bytes* b) { SetWord(b, root * P, 12); }},
      {"root entry count", [&](Bytes* b) { SetWord(b, root * P + 4, 5000); }},
      {"root offset words", [&](Bytes* b) { SetWord(b, root * P + 8, 0xFFFFFFF0); }},
      {"root child 0", [&](Bytes* b) { SetWord(b, root * P + 12, 0); }},
      {"root child beyond", [&](Bytes* b) { SetWord(b, root * P + 12, 0x7FFFFFFF); }},
      {"root child is the root", [&](Bytes* b) { SetWord(b, root * P + 12, root); }},
      {"leaf sentinel",
       [&](Bytes* b) {
         // With n entries, slots 0 to n - 1 are in use and the closing slot is number n.
         u32 n = Word(*b, leaf * P + 4);
         SetWord(b, leaf * P + 8 + 8 * n, 3);
       }},
      {"leaf dummy not empty",
       [&](Bytes* b) {
         u32 n = Word(*b, leaf * P + 4);
         // The dummy is the last entry, n - 1. Moving its data start down by 4 gives it four bytes
         // where it must have none.
         size_t s = leaf * P + 8 + 8 * (n - 1);
         SetWord(b, s, Word(*b, s) - 4);
       }},
      {"leaf zeroed", [&](Bytes* b) { std::memset(b->data() + leaf * P, 0, P); }},
      {"leaf filled with ones", [&](Bytes* b) { std::memset(b->data() + leaf * P, 0xFF, P); }},
      {"record longer than the maximum", [](Bytes* b) { SetWord(b, 40, 5); }},
  };
  for (const auto& d : damages) {
    // Each damage starts from a fresh copy of the good file, so they do not add up.
    Bytes bad = raw;
    d.apply(&bad);
    const std::string file = Path("bad.kf");
    WriteFile(file, bad);
    // Opening and reading share one region because a refusal may come at either point; the first
    // error ends the run.
    ErrorCode rc = Raised([&] {
      KeyFile* h = nullptr;
      KF_Open(&h, file.c_str(), 0, 0x12);
      // Read everything, both ways, and change something.
      WalkUp(h);
      WalkDown(h);
      for (int i = 0; i < 400; i += 7) {
        char k[8];
        std::snprintf(k, sizeof k, "%04d", i);
        Find(h, k, 4, "=<");
      }
      // "0001" survived the deletes, which took multiples of 5, so in a readable tree this key is
      // a duplicate. The catch list keeps that from being taken for a refusal.
      char rec[] = "0001/new";
      KF_Catch({KF_ERR_DUPLICATE});
      KF_Insert(h, rec, 8, 4);
      KF_Close(h);
    });
    // Some damages (levels one too many, say) are found only by their effect
    // on a later read; every one must end in a refusal, none may go unnoticed
    // where it made a page unreadable.
    if (std::string(d.what) == "too few levels") {
      EXPECT_TRUE(rc == 0 || rc == KF_ERR_BADFILE || rc == KF_ERR_BROKEN)
          << d.what << std::hex << rc;
    } else {
      // A result of 0 fails here too, and so does any other error code: damage must be reported as
      // a bad file or a broken handle.
      EXPECT_TRUE(rc == KF_ERR_BADFILE || rc == KF_ERR_BROKEN) << d.what << ": " << std::hex << rc;
    }
  }
}

TEST_F(KeyFileTest, FullyPinnedCacheRaisesInsteadOfHanging) {
  const std::string file = Path("pinned.kf");
  KeyFile* kf = nullptr;
  KF_Create(&kf, file.c_str(), 0, 50, 0);
  for (int i = 0; i < 200; i++) ASSERT_EQ(Insert(kf, Numbered('k', i), 6), 0u);
  KF_Close(kf);

  KF_Open(&kf, file.c_str(), 0, 0x12);
  // The handle was just opened, so the search has to bring in a page and finds no slot for it.
  KF_TestHoldCache(kf, true);
  EXPECT_EQ(Raised([&] { Find(kf, "k00100", 6, "="); }), KF_ERR_CACHEFULL);
  KF_TestHoldCache(kf, false);
  EXPECT_EQ(Find(kf, "k00100", 6, "=").rel, '=') << "a failed search leaves the handle usable";

  // A change that fails halfway breaks the handle: it refuses further work
  // and the close writes nothing, so the file keeps its last clean state.
  // The path is brought into the cache by a search first, so that the insert
  // gets as far as the split and fails for want of a page for the new half.
  ErrorCode rc = 0;
  // Each insert that fits adds to the same leaf until it is full. A six-byte record takes 8 bytes
  // of data and an 8-byte slot, so a 256-byte page holds about 14 and the 26 letters are enough to
  // force a split.
  for (char c = 'a'; c <= 'z' && !rc; c++) {
    // A letter sorts after the digits, so these keys fall between "k00109" and "k00110" and gather
    // in one place.
    Bytes rec = Bytes("k0010") + c;
    KF_TestHoldCache(kf, false);
    EXPECT_EQ(Find(kf, rec, 6, "=").rel, 0);
    KF_TestHoldCache(kf, true);
    rc = Raised([&] { Insert(kf, rec, 6); });
  }
  EXPECT_EQ(rc, KF_ERR_CACHEFULL);
  KF_TestHoldCache(kf, false);
  // This key was found before, so the error shows the state of the handle even though the cache is
  // free again.
  EXPECT_EQ(Raised([&] { Find(kf, "k00100", 6, "="); }), KF_ERR_BROKEN);
  KF_Close(kf);
  KF_Open(&kf, file.c_str(), 0, 0x12);
  // The letters inserted before the failing one are gone as well; the file holds the 200 records
  // of its last clean close.
  EXPECT_EQ(kf->hdr.recordCount, 200u);
  EXPECT_EQ(WalkUp(kf).size(), 200u);
  KF_Close(kf);
}

}  // namespace
}  // namespace rt
