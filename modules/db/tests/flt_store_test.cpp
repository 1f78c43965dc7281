// flt_store_test.cpp: the filter store of a table handle: setting, replacing,
// removing, handing out, and failures that leave the store as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "flt_fixture.h"
#include "rt/byteorder.h"

namespace flttest {
namespace {

// Adds helpers that set and read filters by field number on the fixture's rec_, so a test can
// state a filter as text and then look at the store entry behind it.
class FltStoreTest : public FltTest {
 protected:
  // Runs the set under dbtest::raise and hands back the error code, 0 when nothing was raised, so
  // tests can assert success and refusal the same way.
  ErrorCode Set(u32 fieldNo, const char* text) {
    return dbtest::raise([&] { DB_FltSet(rec_, fieldNo, text); }).code;
  }
  // Looks the field up across all groups. The closing 0 asks for no raise, so a field without a
  // filter should be met with a null check; passing 1 makes DB_FltFind raise DB_ERR_NO_FILTER.
  const FltEntry* Entry(u32 fieldNo) {
    const FltEntry* e = nullptr;
    DB_FltFind(rec_, fieldNo, &e, DB_FLT_ALL_GROUPS, 0);
    return e;
  }
  // Read by value: the descriptor is packed, a reference to it misaligned.
  void* StoreBlock() const {
    void* block = rec_->filters.store.block;
    return block;
  }
  // With flags 0 the text covers the current group only; DB_FLT_ALL_GROUPS joins the filters of
  // the other groups to it.
  std::string Text(u32 fieldNo, u32 flags = 0) {
    char t[300];
    DB_FltToTextRec(rec_, fieldNo, t, sizeof t, flags);
    return t;
  }
};

TEST_F(FltStoreTest, SettingTwiceKeepsOneEntryWithTheSecondFilter) {
  // The first filter has 3 comparisons and 1 equality, the second 1 and 1. Counters that were
  // added to without taking the old filter out would read 4 and 2 below.
  ASSERT_EQ(Set(kInt, "1..5|9"), 0u);
  ASSERT_EQ(Set(kInt, "7"), 0u);
  // Field number 0 starts the walk and a result of 0 ends it, so these two calls prove that kInt
  // is listed exactly once.
  EXPECT_EQ(DB_FltNextField(rec_, 0, 0), kInt);
  EXPECT_EQ(DB_FltNextField(rec_, kInt, 0), 0u);
  const FltEntry* e = Entry(kInt);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->comparisons, 1);
  EXPECT_EQ(e->equalities, 1);
  EXPECT_EQ(e->largest, 4);
  EXPECT_EQ(e->recordOffset, 0);
  EXPECT_EQ(e->fieldSize, 4);
  EXPECT_EQ(Text(kInt), "7");
  EXPECT_EQ(rec_->filters.toPrepare, 1u);
}

TEST_F(FltStoreTest, ValuesAreKeptInStoredFormAndHandedOutInMemoryForm) {
  ASSERT_EQ(Set(kCode, "ab"), 0u);
  const u8* stored = DB_FltFind(rec_, kCode, nullptr, 0, 1);
  // The entry data starts after the 4-byte tag header and the first token 8 bytes into it, which
  // is offset 12 of the compiled form.
  ASSERT_NE(stored, nullptr);
  // Stored: prefix, weights, the length in the value's last byte.
  const u8* v = TAG_EntryData(stored) + 8;
  // 0x82 is an equality written without an operator. Its value takes 4 bytes, v[2] to v[5], and
  // the last of them holds 2, the length of "AB".
  EXPECT_EQ(v[0], 0x82);
  EXPECT_EQ(v[1], 4);
  EXPECT_EQ(v[5], 2);
  u8 copy[64];
  ASSERT_EQ(DB_FltGetCompiled(rec_, kCode, copy, sizeof copy), 1u);
  ASSERT_NE(Compile(kCode, "ab"), "");
  // The handed-out copy must equal a fresh compilation byte for byte, followed by four zero bytes
  // that end it. Compile leaves its result in buf_, so it has to run before this comparison.
  EXPECT_EQ(Hex(copy, DB_FltSize(copy) + 4), Hex(buf_, DB_FltSize(buf_)) + "00000000");
}

TEST_F(FltStoreTest, EmptyFilterOnTheOnlyFieldDestroysTheStore) {
  ASSERT_EQ(Set(kInt, "1"), 0u);
  // Counting starts after the first set, so only the effects of the empty filter are measured.
  callbacks_ = 0;
  const u32 before = rec_->changeCount;
  ASSERT_EQ(Set(kInt, ""), 0u);
  EXPECT_EQ(callbacks_, 2);  // the removal, then the clearing
  EXPECT_EQ(rec_->changeCount, before + 2);
  EXPECT_EQ(StoreBlock(), nullptr);
  EXPECT_EQ(DB_FltAny(rec_), 0u);
}

// A failed set leaves the old filter and its counters as they were.
TEST_F(FltStoreTest, FailedSetsChangeNothing) {
  ASSERT_EQ(Set(kCode, "A|B"), 0u);
  callbacks_ = 0;
  const u32 before = rec_->changeCount;
  struct Case {
    const char* name;
    std::function<void()> work;
    ErrorCode code;
  };
  u8 intFilter[64];
  u32 pos = 0;
  // A valid Integer filter, used as it is for the type mismatch and as the base of the damaged
  // copy.
  DB_FltCompile(intFilter, "1", &pos, {}, 0, td_, field(kInt), &ERR_CatchNone, 0);
  u8 damaged[64];
  std::memcpy(damaged, intFilter, sizeof damaged);
  // The type is changed to Code so that the entry gets past the type check. The size byte at 13
  // then claims 40 value bytes, more than the 20-byte entry holds, and the damage check is what
  // refuses it.
  RT_StoreLE16(damaged + DB_FLT_TYPE, TYP_CODE);
  damaged[13] = 40;
  const Case cases[] = {
      {"value longer than the field", [&] { DB_FltSet(rec_, kCode, "ABCDEFGHIJK"); },
       DB_ERR_FILTER_VALUE_SIZE},
      {"another type", [&] { DB_FltSetCompiled(rec_, field(kCode), intFilter, 1); },
       DB_ERR_FILTER_TYPE},
      {"damaged", [&] { DB_FltSetCompiled(rec_, field(kCode), damaged, 1); },
       DB_ERR_FILTER_DAMAGED},
      {"syntax", [&] { DB_FltSet(rec_, kCode, "(A"); }, DB_ERR_FILTER_PAREN},
      {"no such field", [&] { DB_FltSet(rec_, 77, "1"); }, DB_ERR_NO_FIELD},
  };
  // The old filter is checked after every case, so a failure that altered the store is reported
  // under the name of the case that caused it.
  for (const auto& c : cases) {
    EXPECT_EQ(dbtest::raise(c.work).code, c.code) << c.name;
    const FltEntry* e = Entry(kCode);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->comparisons, 2) << c.name;
    EXPECT_EQ(e->equalities, 2) << c.name;
    EXPECT_EQ(Text(kCode), "A|B") << c.name;
  }
  // Checked once for the whole loop: a refused set may neither call back nor raise the change
  // count.
  EXPECT_EQ(callbacks_, 0);
  EXPECT_EQ(rec_->changeCount, before);
  // The longest value that fits: 10 characters on a Code 10 field.
  EXPECT_EQ(Set(kCode, "ABCDEFGHIJ"), 0u);
}

TEST_F(FltStoreTest, DisabledFieldIsRefused) {
  EXPECT_EQ(Set(kDisabled, "1"), DB_ERR_FIELD_DISABLED);
  EXPECT_EQ(DB_FltAny(rec_), 0u);
}

TEST_F(FltStoreTest, BufferRulesOfTheHandOutForms) {
  ASSERT_EQ(Set(kInt, "1..5"), 0u);  // a 28-byte entry
  u8 out[128];
  // Without a buffer the call only answers whether the field has a filter: 1 for kInt, 0 for
  // kText.
  EXPECT_EQ(DB_FltGetCompiled(rec_, kInt, nullptr, 0), 1u);
  EXPECT_EQ(DB_FltGetCompiled(rec_, kText, nullptr, 0), 0u);
  // The entry alone would fit in 28 bytes, but the four zero bytes after it must fit as well, so
  // 32 is the least size accepted.
  EXPECT_EQ(dbtest::raise([&] { DB_FltGetCompiled(rec_, kInt, out, 28); }).code,
            DB_ERR_FILTER_BUFFER);
  EXPECT_EQ(dbtest::raise([&] { DB_FltGetCompiled(rec_, kInt, out, 32); }).code, 0u);
  // The field number lies at 4, the entry at 8 to 35 and a zero word at 36. The call demands 44
  // bytes, 4 more than those 40.
  EXPECT_EQ(dbtest::raise([&] { DB_FltGetField(rec_, kInt, out, 43); }).code, DB_ERR_FILTER_BUFFER);
  ASSERT_EQ(dbtest::raise([&] { DB_FltGetField(rec_, kInt, out, 44); }).code, 0u);
  EXPECT_EQ(RT_LoadLE32(out), 1u);
  EXPECT_EQ(RT_LoadLE32(out + 4), kInt);
  EXPECT_EQ(RT_LoadLE32(out + 8 + 28), 0u);
}

TEST_F(FltStoreTest, FieldListAndTransferForms) {
  ASSERT_EQ(Set(kText, "a&b*"), 0u);
  ASSERT_EQ(Set(kInt, "<>3"), 0u);
  u8 list[512];
  ASSERT_EQ(DB_FltGetAll(rec_, list, sizeof list), 1u);
  EXPECT_EQ(TAG_Id(list), 1);
  // The list begins with kText, the field that was set first.
  EXPECT_EQ(RT_LoadLE32(list + 4), kText);
  u8 transfer[512];
  ASSERT_EQ(DB_FltGetTransfer(rec_, transfer, sizeof transfer), 1u);
  EXPECT_EQ(RT_LoadLE32(transfer + 4), DB_FLT_TRANSFER_FILTER);
  EXPECT_EQ(RT_LoadLE32(transfer + 8), kText);
  EXPECT_EQ(TAG_Id(TAG_Next(transfer)), 2);
  EXPECT_EQ(dbtest::raise([&] { DB_FltGetAll(rec_, list, 40); }).code, DB_ERR_FILTER_BUFFER);
  // The field list sets the same filters on another handle.
  Rec* other = static_cast<Rec*>(MEM_AllocZero(sizeof(Rec)));
  other->td = td_;
  ASSERT_EQ(dbtest::raise([&] { DB_FltSetList(other, list, TAG_Size(list)); }).code, 0u);
  char t[100];
  DB_FltToTextRec(other, kText, t, sizeof t, 0);
  EXPECT_STREQ(t, "a&b*");  // "a" and the pattern "b*"
  DB_FltToTextRec(other, kInt, t, sizeof t, 0);
  EXPECT_STREQ(t, "<>3");
  // A list cut short is refused.
  EXPECT_EQ(dbtest::raise([&] { DB_FltSetList(other, list, 20); }).code, DB_ERR_FILTER_DAMAGED);
  // The filters must be given up before the handle is freed, since MEM_Free gets only the pointer
  // to the Rec itself.
  DB_FltResetAll(other);
  MEM_Free(other);
}

TEST_F(FltStoreTest, RemovingByKind) {
  ASSERT_EQ(Set(kInt, "1"), 0u);
  ASSERT_EQ(Set(kFlowFilter, "2"), 0u);
  ASSERT_EQ(Set(kFlowField, "3"), 0u);
  ASSERT_EQ(Set(kText, "x"), 0u);
  // Takes kInt and kText and leaves both flow fields.
  DB_FltRemovePlain(rec_);
  EXPECT_EQ(DB_FltNextField(rec_, 0, 0), kFlowFilter);
  EXPECT_EQ(DB_FltNextField(rec_, kFlowFilter, 0), kFlowField);
  EXPECT_EQ(DB_FltNextField(rec_, kFlowField, 0), 0u);
  // Set again so that the next call has an ordinary field to remove beside kFlowField; only
  // kFlowFilter survives it.
  ASSERT_EQ(Set(kInt, "1"), 0u);
  DB_FltRemoveUnmarked(rec_);
  EXPECT_EQ(DB_FltNextField(rec_, 0, 0), kFlowFilter);
  EXPECT_EQ(DB_FltNextField(rec_, kFlowFilter, 0), 0u);
  // The result tells whether there was a filter to remove: 0 for kInt, which is already gone, and
  // 1 for kFlowFilter.
  EXPECT_EQ(DB_FltRemoveField(rec_, kInt, 0), 0u);
  EXPECT_EQ(DB_FltRemoveField(rec_, kFlowFilter, 0), 1u);
  EXPECT_EQ(DB_FltAny(rec_), 0u);
}

TEST_F(FltStoreTest, GroupsKeepSumsAndAreWrittenTogether) {
  ASSERT_EQ(Set(kInt, "1..5"), 0u);
  DB_FltSetGroup(rec_, 1);
  // DB_FltAny looks at the current group only, so group 1 is empty although group 0 filters kInt.
  EXPECT_EQ(DB_FltAny(rec_), 0u);
  ASSERT_EQ(Set(kInt, "<>3"), 0u);
  const FltEntry* e = Entry(kInt);
  // The entry sums over the groups: 2 comparisons from "1..5" and 1 from "<>3". Neither has an
  // equality.
  EXPECT_EQ(e->comparisons, 3);
  EXPECT_EQ(e->equalities, 0);
  EXPECT_EQ(Text(kInt), "<>3");
  EXPECT_EQ(Text(kInt, DB_FLT_ALL_GROUPS), "(1..5)&(<>3)");
  // Removes the filter of group 1 only; the sum falls from 3 back to 2.
  EXPECT_EQ(DB_FltRemoveField(rec_, kInt, 0), 1u);
  EXPECT_EQ(Entry(kInt)->comparisons, 2);
  DB_FltSetGroup(rec_, 0);
  EXPECT_EQ(Text(kInt), "1..5");
  EXPECT_EQ(dbtest::raise([&] { DB_FltFind(rec_, kText, nullptr, 0, 1); }).code, DB_ERR_NO_FILTER);
  DB_FltRemoveGroup(rec_, DB_FLT_ALL_GROUPS);
  EXPECT_EQ(StoreBlock(), nullptr);
}

// Element 10 of a Rec argument is its filters as text, that of a field with
// its value the field's filter.
TEST_F(FltStoreTest, TheFiltersAsTextAreElementsOfTheErrorArguments) {
  // A Rec argument is passed as a pointer-sized word, so the element call gets the address of the
  // word and not the handle.
  const uptr word = reinterpret_cast<uptr>(rec_);
  TypeCode type = 0;
  const void* e = TYP_GetElement(DB_TYPE_REC, &word, 10, &type);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(type, TYP_TEXT);
  EXPECT_STREQ(static_cast<const char*>(e), "");
  ASSERT_EQ(Set(kInt, "1..5"), 0u);
  // The quotes keep the ampersand inside the first value, and the written text must keep them too.
  ASSERT_EQ(Set(kText, "'a&b'|c"), 0u);
  e = TYP_GetElement(DB_TYPE_REC, &word, 10, &type);
  EXPECT_STREQ(static_cast<const char*>(e), "Field1: 1..5, Field3: 'a&b'|c");
  DbFieldValue v;
  DB_FieldValueRef(&v, rec_, field(kText), nullptr);
  e = TYP_GetElement(DB_TYPE_FIELDVALUE, &v, 10, &type);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(static_cast<const char*>(e), "'a&b'|c");
  DB_FieldValueRef(&v, rec_, field(kDec), nullptr);
  // A field without a filter gives an empty text, not a null pointer.
  EXPECT_STREQ(static_cast<const char*>(TYP_GetElement(DB_TYPE_FIELDVALUE, &v, 10, &type)), "");
  // The element is cut at 100 characters.
  std::string many = "1";
  // The numbers 1 to 59 with their bars make 167 characters, so this filter alone exceeds the
  // limit.
  for (int i = 2; i < 60; ++i) many += "|" + std::to_string(i);
  ASSERT_EQ(Set(kDec, many.c_str()), 0u);
  e = TYP_GetElement(DB_TYPE_REC, &word, 10, &type);
  EXPECT_EQ(std::strlen(static_cast<const char*>(e)), 100u);
}

}  // namespace
}  // namespace flttest
