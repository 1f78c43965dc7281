// flt_match_test.cpp: filter matching on stored values and search bounds:
// a table of (filter, value, direction) -> result over every token and type,
// the pattern rules against a plain backtracking reference, pattern bounds
// that never skip a match, the key bound's result codes and record tests.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "db/flt_match.h"
#include "db/flt_store.h"
#include "db/zerorun.h"
#include "flt_fixture.h"
#include "rt/byteorder.h"
#include "rt/mem.h"
#include "rt/taglist.h"
#include "rt/varray.h"

namespace flttest {
namespace {

// The test table: one field of every type filters can be set on.
constexpr u32 kI = 1, kC = 2, kT = 3, kD = 4, kO = 5, kDa = 6, kTi = 7, kB = 8, kBl = 9, kFF = 10;
constexpr FieldSpec kSpecs[] = {
    {kI, TYP_INTEGER, kOn | DB_FIELD_ENABLED_NORMAL, 0},
    {kC, TYP_CODE, kOn | DB_FIELD_ENABLED_NORMAL, 4},
    {kT, TYP_TEXT, kOn | DB_FIELD_ENABLED_NORMAL, 16},
    {kD, TYP_DECIMAL, kOn | DB_FIELD_ENABLED_NORMAL, 48},
    {kO, TYP_OPTION, kOn | DB_FIELD_ENABLED_NORMAL, 60},
    {kDa, TYP_DATE, kOn | DB_FIELD_ENABLED_NORMAL, 64},
    {kTi, TYP_TIME, kOn | DB_FIELD_ENABLED_NORMAL, 68},
    {kB, TYP_BOOLEAN, kOn | DB_FIELD_ENABLED_NORMAL, 72},
    {kBl, TYP_VALUEREF, kOn | DB_FIELD_ENABLED_NORMAL, 76},
    {kFF, TYP_INTEGER, kOn | DB_FIELD_FLOWFILTER, 84},
    {0, 0, 0, 88},
};

class FltMatchTest : public FltTest {
 protected:
  std::span<const FieldSpec> Fields() const override { return kSpecs; }
  u32 RecordSize() const override { return 88 + 16; }
  void SetUp() override {
    FltTest::SetUp();
    DB_InitCollation(maps_, CHT_Tables);
  }
  const FieldDesc* Field(u32 number) const { return field(number); }
  u32 Size(u32 number) const {
    const FieldDesc* f = Field(number);
    return static_cast<u32>(f[1].offset - f->offset);
  }
  void Set(u32 field, const char* text, std::vector<u64> args = {}) {
    std::vector<const void*> ptrs;
    for (const u64& a : args) ptrs.push_back(&a);  // room for a BLOB reference
    const dbtest::Raised r = dbtest::raise([&] {
      switch (ptrs.size()) {
        case 0:
          return DB_FltSet(rec_, field, text);
        case 1:
          return DB_FltSet(rec_, field, text, {ptrs[0]});
        default:
          return DB_FltSet(rec_, field, text, {ptrs[0], ptrs[1]});
      }
    });
    ASSERT_EQ(r.code, 0u) << text << ": " << r.text;
  }
  VArray* Block() const { return static_cast<VArray*>(rec_->filters.store.block); }
  u32 Index(u32 field) const {
    for (u32 i = 0; i < VA_Count(Block()); ++i)
      if (RT_LoadLE32(VA_Slot(Block(), i) + 4) == field) return i;
    ADD_FAILURE() << "no entry for field " << field;
    return 0;
  }
  FltEntry Entry(u32 field) const {
    FltEntry e;
    std::memcpy(&e, VA_Slot(Block(), Index(field)), sizeof e);
    return e;
  }
  // Filter preparation's job: the entry's position in the key or record.
  void Position(u32 field, u16 position) {
    RT_StoreLE16(VA_Slot(Block(), Index(field)) + 18, position);
  }
  // A stored value of the field: Text and Code evaluated from the text (Code
  // gets its prefix), Decimal evaluated, the 4-byte types from a number, a
  // BLOB reference non-empty for any text but "".
  std::vector<u8> Stored(u32 field, const char* text) {
    const FieldDesc* f = Field(field);
    std::vector<u8> v(Size(field), 0);
    switch (f->type) {
      case TYP_TEXT:
      case TYP_CODE:
      case TYP_DECIMAL: {
        const ErrorCode rc =
            TYP_Evaluate(v.data(), static_cast<u32>(v.size()), f->type, text, 0, nullptr, nullptr);
        EXPECT_EQ(rc, 0u) << text;
        break;
      }
      case TYP_VALUEREF:
        if (*text) RT_StoreLE32(v.data(), 0x100);
        break;
      default:
        RT_StoreLE32(v.data(), static_cast<u32>(std::stol(text)));
    }
    DB_FltConvertValue(v.data(), f->type, static_cast<u32>(v.size()), 1);
    return v;
  }
  // The field's filter evaluated on a value: -1, -2, or a bound's token code.
  i32 Eval(u32 field, const char* text, std::vector<u64> args, const char* value, i32 d) {
    DB_FltResetAll(rec_);
    Set(field, text, args);
    const std::vector<u8> v = Stored(field, value);
    const u32 i = Index(field);
    const FltResult r = DB_FltEvalEntry(maps_, Entry(field), VA_Data(Block(), i),
                                        VA_DataLen(Block(), i), v.data(), d);
    if (r.state != DB_FLT_BOUND) return r.state;
    return r.token[0] & DB_FLT_CODE_MASK;
  }
  u32 KeyBound(u32 n, std::vector<u8>& key, i32 d) {
    return DB_FltKeyBound(maps_, Block(), n, key, d);
  }
  // Ranks of a text.
  std::vector<u8> Ranks(const std::string& s) {
    std::vector<u8> r;
    for (char c : s) r.push_back(CHT_Weight(static_cast<u8>(c)));
    return r;
  }

  DbCollation maps_;
};

constexpr i32 S = DB_FLT_SATISFIED, H = DB_FLT_HOPELESS;

TEST_F(FltMatchTest, EveryTokenAndTypeInEveryDirection) {
  struct Case {
    u32 field;
    const char* filter;
    std::vector<u64> args;
    const char* value;
    i32 d;
    i32 expect;
  };
  const u64 ref = 0x100;  // a BLOB reference that holds data
  const Case cases[] = {
      // Integer: every comparison, both sides, all directions.
      {kI, "5", {}, "5", 0, S},
      {kI, "5", {}, "3", 1, DB_FLT_EQ},
      {kI, "5", {}, "3", -1, H},
      {kI, "5", {}, "7", -1, DB_FLT_EQ},
      {kI, "5", {}, "7", 0, H},
      {kI, "<>5", {}, "4", 0, S},
      {kI, "<>5", {}, "5", 0, DB_FLT_NE},
      {kI, "<>5", {}, "5", 1, DB_FLT_NE},
      {kI, ">=5", {}, "5", 0, S},
      {kI, ">=5", {}, "4", 1, DB_FLT_GE},
      {kI, ">=5", {}, "4", -1, H},
      {kI, "<5", {}, "4", 0, S},
      {kI, "<5", {}, "5", -1, DB_FLT_LT},
      {kI, "<5", {}, "5", 1, H},
      {kI, "<=5", {}, "6", -1, DB_FLT_LE},
      {kI, "<=5", {}, "6", 1, H},
      {kI, ">5", {}, "6", 0, S},
      {kI, ">5", {}, "5", 1, DB_FLT_GT},
      {kI, ">5", {}, "5", -1, H},
      {kI, "<0", {}, "-5", 0, S},  // signed order in key form
      {kI, "-3..-1", {}, "-2", 0, S},
      {kI, "-3..-1", {}, "1", 0, H},
      // "&" binds tighter than "|"; groups; the bound of the combination.
      {kI, "1..5|9", {}, "9", 0, S},
      {kI, "1..5|9", {}, "7", 1, DB_FLT_EQ},
      {kI, "1..5|9", {}, "7", -1, DB_FLT_LE},
      {kI, "(1|3)&<>3", {}, "1", 0, S},
      {kI, "(1|3)&<>3", {}, "3", 1, DB_FLT_NE},
      // Equal bounds: AND takes the exclusive one, OR the inclusive one, in
      // both directions (an exclusive bound backward skips the value itself).
      {kI, "5|<5", {}, "7", -1, DB_FLT_EQ},
      {kI, "<5&<=5", {}, "7", -1, DB_FLT_LT},
      {kI, ">5|>=5", {}, "3", 1, DB_FLT_GE},
      {kI, ">5&>=5", {}, "3", 1, DB_FLT_GT},
      // Decimal, Option, Date, Time, Boolean.
      {kD, "2..10", {}, "3", 0, S},
      {kD, "2..10", {}, "-3", 1, DB_FLT_GE},
      {kD, "2..10", {}, "11", 1, H},
      {kD, "<-1", {}, "-2", 0, S},
      {kO, "1", {}, "1", 0, S},
      {kO, "1", {}, "0", 1, DB_FLT_EQ},
      {kDa, "%1..%2", {100, 200}, "150", 0, S},
      {kDa, "%1..%2", {100, 200}, "50", 1, DB_FLT_GE},
      {kDa, "%1..%2", {100, 200}, "250", 1, H},
      {kTi, "%1", {1000}, "999", 1, DB_FLT_EQ},
      {kTi, "%1", {1000}, "1001", 0, H},
      {kB, "%1", {1}, "1", 0, S},
      {kB, "%1", {1}, "0", 0, H},
      {kB, "%1", {1}, "0", 1, DB_FLT_EQ},
      // Code: numeric codes order by their length first.
      {kC, "<10", {}, "9", 0, S},
      {kC, "<10", {}, "A", 0, H},
      {kC, "9..10", {}, "100", 0, H},
      {kC, "ab", {}, "AB", 0, S},
      // Text: a longer text with the same beginning is greater.
      {kT, ">ab", {}, "abc", 0, S},
      {kT, "abc", {}, "abcd", 0, H},
      {kT, "abc", {}, "abcd", -1, DB_FLT_EQ},
      {kT, "''", {}, "", 0, S},
      // Patterns: "*", "?", "@".
      {kT, "ab*", {}, "ab", 0, S},
      {kT, "ab*", {}, "abc", 0, S},
      {kT, "a?c", {}, "abc", 0, S},
      {kT, "a?c", {}, "abd", 0, H},
      {kT, "a*c", {}, "axxc", 0, S},
      {kT, "@ABC", {}, "abc", 0, S},
      {kT, "ABC", {}, "abc", 0, H},
      {kT, "A@BC", {}, "Abc", 0, S},
      {kT, "A@BC", {}, "abc", 0, H},
      {kT, "A*", {}, "B", 1, H},  // the value is past every match
      {kT, "A*", {}, "B", -1, DB_FLT_PATTERN},
      // On a Code field any mismatch points on in the search's direction.
      {kC, "A*", {}, "AB", 0, S},
      {kC, "A*", {}, "B", 1, DB_FLT_PATTERN},
      {kC, "A*", {}, "B", -1, DB_FLT_PATTERN},
      {kC, "A*", {}, "B", 0, H},
      // BLOB: only empty or not counts.
      {kBl, "%1", {ref}, "data", 0, S},
      {kBl, "%1", {ref}, "", 0, H},
      {kBl, "<>%1", {ref}, "", 0, S},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Eval(c.field, c.filter, c.args, c.value, c.d), c.expect)
        << "field " << c.field << " \"" << c.filter << "\" on " << c.value << " d " << c.d;
}

TEST_F(FltMatchTest, UsedLengthsAreClampedToTheValue) {
  // A Text 30 value whose length byte claims 255 characters, against a
  // shorter filter value and a pattern: the compare reads only the value.
  Set(kT, "abc");
  std::vector<u8> v = Stored(kT, "abc");
  v.back() = 255;
  const u32 i = Index(kT);
  const FltEntry e = Entry(kT);
  EXPECT_EQ(
      DB_FltEvalEntry(maps_, e, VA_Data(Block(), i), VA_DataLen(Block(), i), v.data(), 0).state, H);
  const u8 a[2] = {7, 200}, b[3] = {7, 0, 250};
  EXPECT_EQ(DB_ValCompareStored(a, 2, b, 3, TYP_TEXT), -1);  // 1 and 2 bytes used
  EXPECT_EQ(DB_ValCompareStored(b, 3, a, 2, TYP_CODE), 1);
  DB_FltResetAll(rec_);
  Set(kT, "a*");  // 31 characters, "abc" and zeros: all inside the value
  EXPECT_EQ(DB_FltEntryMatches(maps_, Entry(kT), VA_Data(Block(), Index(kT)),
                               VA_DataLen(Block(), Index(kT)), v.data()),
            1u);
}

// The pattern rules as a plain backtracking walk, as the rules are written.
i32 Reference(const DbCollation& m, const u8* v, u32 vn, const u8* p, u32 pn, i32 d, bool ci) {
  const i32 failed = d == 0 ? 1 : -d;
  for (u32 i = 0, j = 0;; ++j) {
    if (j == pn) return i == vn ? 0 : 1;
    const u8 c = p[j];
    if (c == m.star) {
      if (j + 1 == pn) return 0;
      for (u32 k = i; k == i || k < vn; ++k)
        if (Reference(m, v + k, vn - k, p + j + 1, pn - j - 1, d, ci) == 0) return 0;
      return failed;
    }
    if (c == m.nocase) {
      ci = true;
      continue;
    }
    if (i == vn) return -1;
    if (c == m.one)
      return Reference(m, v + i + 1, vn - i - 1, p + j + 1, pn - j - 1, d, ci) == 0 ? 0 : failed;
    u8 pc = c, vc = v[i];
    if (ci) {
      const u8* map = d == 1 ? m.upper : m.lower;
      pc = map[pc];
      vc = map[vc];
    }
    if (pc != vc) return pc < vc ? 1 : -1;
    ++i;
  }
}

TEST_F(FltMatchTest, PatternCompareGivesTheBacktrackingAnswers) {
  const std::string alphabet = "aAb*?@";
  std::mt19937 rng(15);
  for (int round = 0; round < 200000; ++round) {
    std::string p, v;
    const int pn = static_cast<int>(rng() % 8), vn = static_cast<int>(rng() % 7);
    for (int i = 0; i < pn; ++i) p += alphabet[rng() % alphabet.size()];
    for (int i = 0; i < vn; ++i) v += alphabet[rng() % 3];
    const i32 d = static_cast<i32>(rng() % 3) - 1;
    const bool ci = rng() % 4 == 0;
    const std::vector<u8> pr = Ranks(p), vr = Ranks(v);
    const i32 want = Reference(maps_, vr.data(), vn, pr.data(), pn, d, ci);
    const i32 got = DB_PatternCompare(maps_, vr.data(), vn, pr.data(), pn, d, ci);
    ASSERT_EQ(got, want) << "pattern \"" << p << "\" value \"" << v << "\" d " << d << " ci " << ci;
  }
}

TEST_F(FltMatchTest, ManyStarsAgainstALongValueFinish) {
  const std::vector<u8> value = Ranks(std::string(250, 'a'));
  std::string p;
  for (int i = 0; i < 20; ++i) p += "*a";
  const std::vector<u8> noMatch = Ranks(p + "b"), match = Ranks(p + "*"),
                        stars = Ranks(std::string(20, '*') + "b");
  EXPECT_NE(DB_PatternCompare(maps_, value.data(), 250, noMatch.data(), 41, 1, false), 0);
  EXPECT_EQ(DB_PatternCompare(maps_, value.data(), 250, match.data(), 41, 0, false), 0);
  EXPECT_NE(DB_PatternCompare(maps_, value.data(), 250, stars.data(), 21, 0, false), 0);
}

TEST_F(FltMatchTest, CaseInsensitiveRanksMatchTheWholeGroup) {
  // Every character of a letter's group matches it after "@", whichever map
  // the direction chooses; outside the group nothing does.
  const std::vector<u8> pattern = Ranks("@e");
  for (int c = 1; c < 256; ++c) {
    const u8 r = CHT_Weight(static_cast<u8>(c));
    const bool sameGroup = CHT_Tables.map[CHT_GROUPS][c] == CHT_Tables.map[CHT_GROUPS]['e'];
    for (i32 d = -1; d <= 1; ++d)
      EXPECT_EQ(DB_PatternCompare(maps_, &r, 1, pattern.data(), 2, d, false) == 0, sameGroup)
          << "character " << c << " d " << d;
  }
  EXPECT_NE(DB_PatternCompare(maps_, Ranks("E").data(), 1, Ranks("e").data(), 1, 0, false), 0);
}

// Key order of two Text key segments of `room` characters.
i32 KeyOrder(const std::vector<u8>& a, const std::vector<u8>& b) {
  return DB_ValCompareStored(a.data(), static_cast<u32>(a.size()), b.data(),
                             static_cast<u32>(b.size()), TYP_TEXT);
}

TEST_F(FltMatchTest, PatternBoundsNeverSkipAMatch) {
  // Every Text value of up to 3 characters from a small alphabet; for random
  // patterns and start values that do not match, no matching value lies
  // strictly between the start and the bound.
  constexpr u32 kRoom = 3;
  const std::string letters = "aAb";
  std::vector<std::vector<u8>> all;
  std::vector<std::string> texts = {""};
  for (u32 len = 1; len <= kRoom; ++len) {
    const std::size_t from = texts.size();
    for (std::size_t i = 0; i < from; ++i)
      if (texts[i].size() == len - 1)
        for (char c : letters) texts.push_back(texts[i] + c);
  }
  for (const std::string& t : texts) {
    std::vector<u8> k(kRoom + 1, 0);
    const std::vector<u8> r = Ranks(t);
    std::copy(r.begin(), r.end(), k.begin());
    k[kRoom] = static_cast<u8>(t.size());
    all.push_back(k);
  }
  const auto matches = [&](const std::vector<u8>& k, const std::vector<u8>& p, i32 d) {
    return DB_PatternCompare(maps_, k.data(), k[kRoom], p.data(), static_cast<u32>(p.size()), d,
                             false) == 0;
  };
  const std::string alphabet = "aAb*?@";
  std::mt19937 rng(3);
  int moves = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string ps;
    const int pn = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < pn; ++i) ps += alphabet[rng() % alphabet.size()];
    const std::vector<u8> p = Ranks(ps);
    const std::vector<u8>& start = all[rng() % all.size()];
    const i32 d = rng() % 2 ? 1 : -1;
    if (matches(start, p, d)) continue;
    std::vector<u8> bound = start;
    if (!DB_PatternBound(maps_, p.data(), static_cast<u32>(p.size()), d, bound.data(), kRoom,
                         false))
      continue;
    ++moves;
    ASSERT_EQ(KeyOrder(bound, start), d) << "the bound moves in direction d: " << ps;
    for (const std::vector<u8>& x : all) {
      const bool between = KeyOrder(x, start) == d && KeyOrder(bound, x) == d;
      ASSERT_FALSE(between && matches(x, p, d))
          << "pattern \"" << ps << "\" d " << d << " from " << Hex(start.data(), 4) << " to "
          << Hex(bound.data(), 4) << " skips " << Hex(x.data(), 4);
    }
  }
  EXPECT_GT(moves, 1000);
}

TEST_F(FltMatchTest, PatternBoundMovesToTheNearestCandidate) {
  std::vector<u8> seg(5, 0);
  const auto set = [&](const std::string& t) {
    std::fill(seg.begin(), seg.end(), 0);
    const std::vector<u8> r = Ranks(t);
    std::copy(r.begin(), r.end(), seg.begin());
    seg[4] = static_cast<u8>(t.size());
  };
  const auto text = [&] {
    std::vector<u8> k = seg;
    CHT_KeyTransform(k.data(), std::array<u16, 4>{TYP_TEXT, 0, 0, 5}.data(), 1, 0, 0);
    return std::string(reinterpret_cast<const char*>(k.data()));
  };
  set("a");
  EXPECT_EQ(DB_PatternBound(maps_, Ranks("b*").data(), 2, 1, seg.data(), 4, false), 1u);
  EXPECT_EQ(text(), "b");
  set("ab");
  EXPECT_EQ(DB_PatternBound(maps_, Ranks("a*").data(), 2, 1, seg.data(), 4, false), 0u);
  set("c");
  EXPECT_EQ(DB_PatternBound(maps_, Ranks("b*").data(), 2, -1, seg.data(), 4, false), 1u);
  EXPECT_EQ(Hex(seg.data(), 5), Hex(Ranks("b").data(), 1) + "FFFFFF04");
  set("c");
  EXPECT_EQ(DB_PatternBound(maps_, Ranks("b*").data(), 2, 1, seg.data(), 4, false), 1u);
  EXPECT_EQ(Hex(seg.data(), 5), "FFFFFFFF04");  // nothing ahead can match
  EXPECT_EQ(DB_PatternBound(maps_, Ranks("b*").data(), 2, 1, seg.data(), 4, false), 0u);
}

class KeyBoundTest : public FltMatchTest {
 protected:
  // Keys of (Integer, Text 30): 36 bytes.
  std::vector<u8> Key(const char* i, const char* t) {
    std::vector<u8> k = Stored(kI, i);
    const std::vector<u8> s = Stored(kT, t);
    k.insert(k.end(), s.begin(), s.end());
    return k;
  }
  void Place() {
    Position(kI, 0);
    if (rec_->filters.store.block && VA_Count(Block()) > 1) Position(kT, 4);
  }
};

TEST_F(KeyBoundTest, ResultCodes) {
  Set(kI, "5..9");
  Place();
  std::vector<u8> key = Key("3", "x");
  EXPECT_EQ(KeyBound(1, key, 1), DB_KEYBOUND_CANDIDATE);
  EXPECT_EQ(Hex(key.data(), key.size()), Hex(Key("5", "").data(), 36));
  key = Key("10", "x");
  EXPECT_EQ(KeyBound(1, key, 1), DB_KEYBOUND_NONE);
  key = Key("12", "x");
  EXPECT_EQ(KeyBound(1, key, -1), DB_KEYBOUND_CANDIDATE);
  EXPECT_EQ(Hex(key.data(), 4), Hex(Stored(kI, "9").data(), 4));
  EXPECT_EQ(Hex(key.data() + 4, 32), std::string(64, 'F'));
  key = Key("7", "x");
  const std::vector<u8> before = key;
  EXPECT_EQ(KeyBound(1, key, 1), DB_KEYBOUND_MATCH);
  EXPECT_EQ(KeyBound(0, key, 1), DB_KEYBOUND_MATCH);
  EXPECT_EQ(key, before);
  key = Key("4", "x");
  EXPECT_EQ(KeyBound(1, key, 0), DB_KEYBOUND_NONE);

  DB_FltResetAll(rec_);
  Set(kI, "<>5");
  Place();
  key = Key("5", "x");
  EXPECT_EQ(KeyBound(1, key, 1), DB_KEYBOUND_BEYOND);
  EXPECT_EQ(Hex(key.data(), 4), Hex(Stored(kI, "5").data(), 4));
  EXPECT_EQ(Hex(key.data() + 4, 32), std::string(64, 'F'));
}

TEST_F(KeyBoundTest, SecondFieldBoundsAndPatterns) {
  Set(kI, "5");
  Set(kT, "A*B");
  Place();
  // A pattern on the last field with nothing to move to.
  std::vector<u8> key = Key("5", "AC");
  EXPECT_EQ(KeyBound(2, key, 1), DB_KEYBOUND_LAST);
  // A pattern bound on the last field moves to its first candidate.
  key = Key("5", "");
  EXPECT_EQ(KeyBound(2, key, 1), DB_KEYBOUND_CANDIDATE);
  EXPECT_EQ(Hex(key.data(), 36), Hex(Key("5", "A").data(), 36));
  // No value of the second field ahead: past the first field's value.
  DB_FltResetAll(rec_);
  Set(kI, "5");
  Set(kT, "<B");
  Place();
  key = Key("5", "C");
  EXPECT_EQ(KeyBound(2, key, 1), DB_KEYBOUND_BEYOND);
  EXPECT_EQ(Hex(key.data(), 36), Hex(Stored(kI, "5").data(), 4) + std::string(64, 'F'));
}

TEST_F(KeyBoundTest, TwoGroupsMustBothHold) {
  Set(kI, "1..10");
  DB_FltSetGroup(rec_, 1);
  Set(kI, "5..20");
  DB_FltSetGroup(rec_, 0);
  Place();
  std::vector<u8> key = Key("3", "");
  EXPECT_EQ(KeyBound(1, key, 1), DB_KEYBOUND_CANDIDATE);
  EXPECT_EQ(Hex(key.data(), 4), Hex(Stored(kI, "5").data(), 4));
  key = Key("12", "");
  EXPECT_EQ(KeyBound(1, key, 1), DB_KEYBOUND_NONE);
  EXPECT_EQ(DB_FltEntryMatches(maps_, Entry(kI), VA_Data(Block(), 0), VA_DataLen(Block(), 0),
                               Stored(kI, "3").data()),
            0u);
  EXPECT_EQ(DB_FltEntryMatches(maps_, Entry(kI), VA_Data(Block(), 0), VA_DataLen(Block(), 0),
                               Stored(kI, "7").data()),
            1u);
}

TEST_F(KeyBoundTest, AnEntryOutsideTheKeyIsRefused) {
  Set(kI, "5");
  Position(kI, 40);
  std::vector<u8> key = Key("5", "");
  EXPECT_EQ(KeyBound(1, key, 1), DB_KEYBOUND_NONE);
}

TEST_F(FltMatchTest, RecordImagesPlainAndPacked) {
  Set(kI, "5..9");
  Set(kT, "ab*");
  Set(kFF, "1");  // a FlowFilter: passed over
  for (u32 f : {kI, kT, kFF}) Position(f, static_cast<u16>(Field(f)->offset));
  const auto image = [&](const char* i, const char* t) {
    std::vector<u8> r(88, 0);
    const std::vector<u8> a = Stored(kI, i), b = Stored(kT, t);
    std::copy(a.begin(), a.end(), r.begin());
    std::copy(b.begin(), b.end(), r.begin() + 16);
    return r;
  };
  const auto both = [&](const std::vector<u8>& r, u32 first) {
    std::vector<u8> packed(DB_ZeroRunPackBound(88));
    const u32 n = DB_ZeroRunPack(r, packed);
    const u32 plain = DB_FltImageMatches(maps_, Block(), first, r, false);
    EXPECT_EQ(
        DB_FltImageMatches(maps_, Block(), first, std::span<const u8>(packed.data(), n), true),
        plain);
    return plain;
  };
  EXPECT_EQ(both(image("7", "abc"), 0), 1u);
  EXPECT_EQ(both(image("7", "xbc"), 0), 0u);
  EXPECT_EQ(both(image("4", "abc"), 0), 0u);
  EXPECT_EQ(both(image("4", "abc"), Index(kT)), 1u);  // from the Text entry on
  // An image too short for an entry's field does not match.
  const std::vector<u8> r = image("7", "abc");
  EXPECT_EQ(DB_FltImageMatches(maps_, Block(), 0, std::span<const u8>(r.data(), 20), false), 0u);
}

}  // namespace
}  // namespace flttest
