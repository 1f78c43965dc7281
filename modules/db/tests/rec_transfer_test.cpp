// Field transfer by mapping lists: value copies between fields with the
// Text/Code rule and the declared-length bound, filter copies (whole, upper
// bound only, every group), values as filters and as filter text,
// TRANSFERFIELDS, passed-over fields, a failing item that leaves earlier ones
// applied, and damaged lists.
#include "db/rec_transfer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/field.h"
#include "db/flt.h"
#include "rec_fixture.h"
#include "rt/byteorder.h"

using namespace rt;
using dbtest::kItems;

namespace {

// "Lines": shares field numbers 1-3 with "Items" (smaller Name), has a Text
// where Items has a Code (6), an enabled field where Items has a disabled one
// (7), a FlowFilter and a Code.
constexpr i32 kLines = 50200;
constexpr u32 kLNo = 1;         // Code 10, the primary key
constexpr u32 kLName = 2;       // Text 20
constexpr u32 kLQty = 3;        // Integer
constexpr u32 kLNote = 6;       // Text 250
constexpr u32 kLOld = 7;        // Integer
constexpr u32 kLQtyFilter = 8;  // Integer FlowFilter
constexpr u32 kLSearch = 9;     // Code 30

// The entries form a sequence: the property entries carry no field number, so each one belongs to
// the TDField before it. Moving a length or a class past the next TDField would give it to another
// field.
TD* BuildLines() {
  return DB_TDBuild(kLines, nullptr,
                    {TDName("Lines"),
                     TDField(kLNo, TYP_CODE),
                     TDText(DB_PROP_FIELDNAME, "No."),
                     TDInt(DB_PROP_LENGTH, 10),
                     TDField(kLName, TYP_TEXT),
                     TDText(DB_PROP_FIELDNAME, "Name"),
                     TDInt(DB_PROP_LENGTH, 20),
                     TDField(kLQty, TYP_INTEGER),
                     TDText(DB_PROP_FIELDNAME, "Qty"),
                     TDField(kLNote, TYP_TEXT),
                     TDText(DB_PROP_FIELDNAME, "Note"),
                     TDInt(DB_PROP_LENGTH, 250),
                     TDField(kLOld, TYP_INTEGER),
                     TDText(DB_PROP_FIELDNAME, "Old"),
                     TDField(kLQtyFilter, TYP_INTEGER),
                     TDText(DB_PROP_FIELDNAME, "Qty Filter"),
                     TDInt(DB_PROP_FIELDCLASS, DB_CLASS_FLOWFILTER),
                     TDField(kLSearch, TYP_CODE),
                     TDText(DB_PROP_FIELDNAME, "Search"),
                     TDInt(DB_PROP_LENGTH, 30),
                     TDFields(DB_PROP_KEYFIELDS, {kLNo}),
                     TDCompile()});
}

// A mapping list built entry by entry (ids 1, 2, 3 ...).
struct MapList {
  // Holds the entries without the closing zero word, so that a test can extend the list, or take
  // it unterminated on purpose.
  std::vector<u8> bytes;
  u16 id = 0;
  // Appends one entry: a 2-byte id, a 2-byte size word, then the data padded with zeros to a
  // multiple of 4. The buffer grows first, because a pointer into it would not survive the resize.
  MapList& entry(const std::vector<u8>& data) {
    const u32 padded = (static_cast<u32>(data.size()) + 3) & ~3u;
    const size_t at = bytes.size();
    bytes.resize(at + 4 + padded, 0);
    RT_StoreLE16(&bytes[at], ++id);
    // The padded size is a multiple of 4, so its two low bits are free to hold the number of
    // padding bytes. Data of 25 bytes is padded to 28 and stored as 28 | 3 = 31; data of 16 bytes
    // is stored as plain 16.
    RT_StoreLE16(&bytes[at + 2], static_cast<u16>(padded | (padded - data.size())));
    std::memcpy(&bytes[at + 4], data.data(), data.size());
    return *this;
  }
  // Low byte first whatever the host's byte order, to match the RT_StoreLE16 calls of the entry
  // header.
  static void word(std::vector<u8>& d, u32 w) {
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<u8>(w >> (8 * i)));
  }
  // A field item is exactly four words, 16 bytes, and so needs no padding. The target comes before
  // the source, as in the transfer calls.
  MapList& field(u32 target, u32 source, u32 options = 0) {
    std::vector<u8> d;
    word(d, DB_TRANSFER_FIELD);
    word(d, target);
    word(d, source);
    word(d, options);
    return entry(d);
  }
  // After kind and target come a 2-byte type and a 2-byte length, so the length sits at byte 10 of
  // the item and the value at byte 12. The value is copied raw: v must have `length` readable
  // bytes, and length must not be negative. Nothing here checks that the length suits the type,
  // which lets tests build ill-fitting values.
  MapList& value(u32 target, TypeCode type, const void* v, i16 length) {
    std::vector<u8> d;
    word(d, DB_TRANSFER_VALUE);
    word(d, target);
    d.push_back(static_cast<u8>(type));
    d.push_back(static_cast<u8>(type >> 8));
    d.push_back(static_cast<u8>(length));
    d.push_back(static_cast<u8>(static_cast<u16>(length) >> 8));
    const u8* p = static_cast<const u8*>(v);
    d.insert(d.end(), p, p + length);
    return entry(d);
  }
  // The address of the parameter is enough, since its bytes are copied into the list before the
  // call returns.
  MapList& integer(u32 target, i32 v) { return value(target, TYP_INTEGER, &v, 4); }
  // Ends a copy of the list with four zero bytes, an entry header whose id and size are both 0.
  // The list itself stays open for further entries.
  std::vector<u8> done() const {
    std::vector<u8> b = bytes;
    b.resize(b.size() + 4, 0);
    return b;
  }
};

class RecTransferTest : public dbtest::RecTest {
 protected:
  // Both tables must be defined in the chain before Open looks them up by number, and each buffer
  // is allocated from the handle whose layout it follows. sbuf_ therefore belongs to Items and
  // dbuf_ to Lines.
  void SetUp() override {
    RecTest::SetUp();
    items_ = dbtest::BuildItems(kItems, true);
    lines_ = BuildLines();
    chain_->define(kItems, items_);
    chain_->define(kLines, lines_);
    src_ = Open(kItems);
    dst_ = Open(kLines);
    sbuf_ = DB_RecBufAlloc(src_);
    dbuf_ = DB_RecBufAlloc(dst_);
  }
  // Looks the field up in the handle's own table: number 6 is a Code in Items but a Text in Lines,
  // and offsets differ too, so a descriptor of one table must not be used on the other's buffer.
  static const FieldDesc* F(const Rec* r, u32 n) { return DB_TDField(r->td, n, 1); }
  // Always hands over Text, with the terminator counted in the size. For a Code field the store
  // converts it: "ab1" ends up as the prefix byte 0xFF followed by "AB1".
  static void SetText(Rec* r, RecBuf* b, u32 n, const std::string& s) {
    DB_RecSetField(r, b, F(r, n), TYP_TEXT, s.c_str(), static_cast<i32>(s.size() + 1), 0);
  }
  static std::string Bytes(const Rec* r, const RecBuf* b, u32 n, size_t count) {
    return std::string(reinterpret_cast<const char*>(DB_RecBufData(b)) + F(r, n)->offset, count);
  }
  // The search for the terminator is bounded by the field's size, so a completely filled field
  // does not read into its neighbour. A Code keeps its 0xFF prefix in the result, which is why
  // expectations for Code fields begin with that byte.
  static std::string Str(const Rec* r, const RecBuf* b, u32 n) {
    return Bytes(r, b, n,
                 strnlen(reinterpret_cast<const char*>(DB_RecBufData(b)) + F(r, n)->offset,
                         static_cast<size_t>(DB_FieldSize(F(r, n)))));
  }
  // Copied rather than read through a pointer, since the field's offset need not be aligned for an
  // i32.
  static i32 Int(const Rec* r, const RecBuf* b, u32 n) {
    i32 v;
    std::memcpy(&v, DB_RecBufData(b) + F(r, n)->offset, 4);
    return v;
  }
  static std::string Filter(const Rec* r, u32 n) {
    char t[300] = {};
    DB_FltGetText(r, n, t, sizeof t);
    return t;
  }
  // Runs the list and gives the raised code, or 0 when nothing was raised. `to` and `from` replace
  // only the handles; the records are dbuf_ and sbuf_ in every case. A call with other handles is
  // therefore only fit for transfers that do not read values from a record of the wrong table.
  ErrorCode Apply(const MapList& l, u32 flags, Rec* to = nullptr, Rec* from = nullptr) {
    const std::vector<u8> b = l.done();
    return dbtest::raise([&] {
             DB_RecTransfer(to ? to : dst_, from ? from : src_, dbuf_, sbuf_, b.data(),
                            static_cast<u32>(b.size()), flags);
           })
        .code;
  }

  TD* items_ = nullptr;
  TD* lines_ = nullptr;
  Rec* src_ = nullptr;
  Rec* dst_ = nullptr;
  RecBuf* sbuf_ = nullptr;
  RecBuf* dbuf_ = nullptr;
};

// An empty `value` means that no source text is stored for the case, and `expect` is compared only
// where the target is not an Integer.
struct CopyCase {
  const char* what;
  u32 target, source;  // Lines field <- Items field
  u32 flags;
  std::string value;  // Items' Name (Text 30) or No. (Code 10) as text
  ErrorCode raised;
  std::string expect;  // the target's bytes up to its terminator
};

TEST_F(RecTransferTest, ValueCopiesFollowTheTextCodeRuleAndTheDeclaredLength) {
  const u32 mode = DB_TRANSFER_MODE_VALUES;
  const std::string s10 = "abcdefghij", s25(25, 'y'), s21(21, 'z');
  const CopyCase cases[] = {
      {"Text 30 with 10 characters into Text 20", kLName, dbtest::kName, mode, s10, 0, s10},
      {"Text 30 with 25 characters", kLName, dbtest::kName, mode, s25, DB_ERR_TRANSFER_SIZE, "old"},
      // A Text 20 field has 24 bytes; its declared length still holds.
      {"21 characters exceed a Text 20", kLName, dbtest::kName, mode, s21, DB_ERR_TRANSFER_SIZE,
       "old"},
      {"Code into Text drops the prefix", kLNote, dbtest::kNo, mode, "ab1", 0, "AB1"},
      {"Text into Code gets the prefix", kLSearch, dbtest::kName, mode, "ab1", 0,
       "\xFF"
       "AB1"},
      {"Decimal into Integer", kLQty, dbtest::kPrice, mode, "", DB_ERR_FIELD_COPY, ""},
      {"FlowFilter target", kLQtyFilter, dbtest::kQty, mode, "", DB_ERR_FIELD_IS_FLOWFILTER, ""},
      {"FlowFilter target passed over", kLQtyFilter, dbtest::kQty,
       mode | DB_TRANSFER_SKIP_FLOWFILTERS, "", 0, ""},
      {"disabled source passed over", kLOld, dbtest::kOld, mode, "", 0, ""},
  };
  for (const CopyCase& c : cases) {
    // The cases share one target buffer, so each starts from a zeroed field. Otherwise a copy that
    // was passed over could show the result of an earlier case.
    std::memset(DB_RecBufData(dbuf_) + F(dst_, c.target)->offset, 0,
                static_cast<size_t>(DB_FieldSize(F(dst_, c.target))));
    // The marker makes a refused copy visible: after a size error the Name must still read "old",
    // neither cut off nor emptied.
    if (c.target == kLName) SetText(dst_, dbuf_, kLName, "old");
    if (!c.value.empty()) SetText(src_, sbuf_, c.source, c.value);
    const ErrorCode got =
        dbtest::raise([&] {
          DB_RecTransferFieldWith(dst_, src_, dbuf_, sbuf_, c.target, c.source, c.flags);
        }).code;
    EXPECT_EQ(got, c.raised) << c.what;
    // An Integer's bytes are not text, so for those targets the raised code alone is checked.
    if (F(dst_, c.target)->type != TYP_INTEGER) {
      EXPECT_EQ(Str(dst_, dbuf_, c.target), c.expect) << c.what;
    }
  }
  // A disabled target is passed over; values need both records.
  EXPECT_EQ(dbtest::raise([&] {
              // The handles and buffers are swapped here: Lines is the source, and the disabled
              // field 7 of Items is the target.
              DB_RecTransferField(src_, dst_, sbuf_, dbuf_, dbtest::kOld, kLOld);
            }).code,
            0u);
  EXPECT_EQ(dbtest::raise([&] {
              DB_RecTransferField(dst_, src_, nullptr, sbuf_, kLQty, dbtest::kQty);
            }).code,
            DB_ERR_TRANSFER_NO_TARGET);
  EXPECT_EQ(dbtest::raise([&] {
              DB_RecTransferField(dst_, src_, dbuf_, nullptr, kLQty, dbtest::kQty);
            }).code,
            DB_ERR_TRANSFER_NO_SOURCE);
}

TEST_F(RecTransferTest, ValuesBecomeFiltersOrFilterText) {
  // With this flag a field item takes the value in the source record and sets it as a filter on
  // the target handle, leaving the target record out of it.
  const u32 toFilter = DB_TRANSFER_FROM_RECORD;
  SetText(src_, sbuf_, dbtest::kNo, "ab1");
  ASSERT_EQ(Apply(MapList().field(kLNote, dbtest::kNo), toFilter), 0u);
  EXPECT_EQ(Filter(dst_, kLNote), "AB1");  // the Code's prefix is gone
  // Taken as a single value, wildcards and operators stay characters.
  SetText(src_, sbuf_, dbtest::kName, "a*|b");
  ASSERT_EQ(Apply(MapList().field(kLName, dbtest::kName), toFilter), 0u);
  // The quotes are part of the filter text read back. Without them `*` and `|` would be read as a
  // wildcard and an alternative.
  EXPECT_EQ(Filter(dst_, kLName), "'a*|b'");
  // With option bit 1 the text is a filter of the target field.
  SetText(src_, sbuf_, dbtest::kName, "1..3|7");
  // The source is a Text but the target an Integer field, so "1..3|7" is parsed by the rules of
  // the target's type.
  ASSERT_EQ(Apply(MapList().field(kLQty, dbtest::kName, DB_TRANSFER_AS_FILTER), toFilter), 0u);
  EXPECT_EQ(Filter(dst_, kLQty), "1..3|7");
  SetText(src_, sbuf_, dbtest::kName, "");
  ASSERT_EQ(Apply(MapList().field(kLQty, dbtest::kName, DB_TRANSFER_AS_FILTER), toFilter), 0u);
  EXPECT_EQ(Filter(dst_, kLQty), "1..3|7");  // an empty text passes the item over
  // Only a text can be taken as filter text; an Integer source with this option is an error and is
  // not converted.
  EXPECT_EQ(Apply(MapList().field(kLQty, dbtest::kQty, DB_TRANSFER_AS_FILTER), toFilter),
            DB_ERR_TRANSFER_NOT_TEXT);
  // A kind-0 value as filter, of the field's type only.
  const char code[] =
      "\xFF"
      "K1";
  // The length 4 counts the prefix byte, the two characters and the terminator.
  ASSERT_EQ(Apply(MapList().value(kLNo, TYP_CODE, code, 4), 0), 0u);
  EXPECT_EQ(Filter(dst_, kLNo), "K1");
  EXPECT_EQ(Apply(MapList().value(kLName, TYP_CODE, code, 4), 0), DB_ERR_VALUE_TYPE);
  // The same rule for single values: Text and Code cross, nothing else.
  const void* v = "ab";
  u32 size = 3;
  u8 work[DB_VALUE_WORK];
  // Value and size are both replaced by the call: "ab" with its terminator is 3 bytes, and its
  // Code form 0xFF, 'A', 'B', 0 is 4. The comparison below gives an explicit length so that the
  // terminator is checked as well.
  DB_ValCoerce(&v, &size, TYP_TEXT, work, dst_, F(dst_, kLNo));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::string(static_cast<const char*>(v), 4), std::string("\xFF"
                                                                     "AB",
                                                                     4));
  EXPECT_EQ(
      dbtest::raise([&] { DB_ValCoerce(&v, &size, TYP_INTEGER, work, dst_, F(dst_, kLNo)); }).code,
      DB_ERR_VALUE_TYPE);
}

TEST_F(RecTransferTest, FilterCopies) {
  const u32 mode = DB_TRANSFER_MODE_FILTERS;
  DB_FltSet(dst_, kLQty, "5..9");
  // Copying from a field without a filter removes the target's "5..9" and does not leave it
  // standing.
  ASSERT_EQ(Apply(MapList().field(kLQty, dbtest::kQty), mode), 0u);
  EXPECT_EQ(DB_FltFind(dst_, kLQty, nullptr, 0, 0), nullptr);  // the source has none

  DB_FltSet(src_, dbtest::kQty, "1..7|9");
  ASSERT_EQ(Apply(MapList().field(kLQty, dbtest::kQty), mode), 0u);
  EXPECT_EQ(Filter(dst_, kLQty), "1..7|9");

  DB_FltSet(src_, dbtest::kQty, "3..8");
  // Only the upper end is kept: 3..8 becomes ..8, so the target also admits values below 3.
  ASSERT_EQ(Apply(MapList().field(kLQty, dbtest::kQty, DB_TRANSFER_UPPER_BOUND), mode), 0u);
  EXPECT_EQ(Filter(dst_, kLQty), "..8");
  DB_FltSet(src_, dbtest::kQty, "<>4");
  // Neither "<>4" nor the open range "3.." has an upper bound to take. They raise different codes,
  // so a caller can tell the two apart.
  EXPECT_EQ(Apply(MapList().field(kLQty, dbtest::kQty, DB_TRANSFER_UPPER_BOUND), mode), 0x113040Au);
  DB_FltSet(src_, dbtest::kQty, "3..");
  EXPECT_EQ(Apply(MapList().field(kLQty, dbtest::kQty, DB_TRANSFER_UPPER_BOUND), mode), 0x1130409u);

  // A FlowFilter source gives its filter even when values are asked for.
  DB_FltSet(dst_, kLQtyFilter, "2");
  // dst_ is source and target at once. sbuf_ has the layout of Items, which does no harm here
  // because the filter is copied and no value is read from the record.
  ASSERT_EQ(Apply(MapList().field(kLQty, kLQtyFilter), DB_TRANSFER_FROM_RECORD, dst_, dst_), 0u);
  EXPECT_EQ(Filter(dst_, kLQty), "2");
  // No filter was ever set on Price, yet the copy fails: the types are compared whether or not
  // there is something to copy.
  EXPECT_EQ(Apply(MapList().field(kLQty, dbtest::kPrice), mode), DB_ERR_FIELD_COPY);
}

TEST_F(RecTransferTest, EveryGroupIsCopiedIntoOneEntry) {
  // The source ends up with "1..5" in group 0 and "4" in group 2, the target with "9" in group 1.
  // Both handles go back to group 0 before the copy, so a copy of the current group alone would
  // miss "4" and leave "9" in place.
  DB_FltSet(src_, dbtest::kQty, "1..5");
  DB_FltSetGroup(src_, 2);
  DB_FltSet(src_, dbtest::kQty, "4");
  DB_FltSetGroup(src_, 0);
  DB_FltSetGroup(dst_, 1);
  DB_FltSet(dst_, kLQty, "9");  // a group the source lacks goes
  DB_FltSetGroup(dst_, 0);
  ASSERT_EQ(Apply(MapList().field(kLQty, dbtest::kQty),
                  DB_TRANSFER_MODE_FILTERS | DB_TRANSFER_ALL_GROUPS),
            0u);
  char t[100];
  DB_FltToTextRec(dst_, kLQty, t, sizeof t, DB_FLT_ALL_GROUPS);
  EXPECT_STREQ(t, "(1..5)&(4)");
  // Writing into several groups must not leave the target handle switched to another one.
  EXPECT_EQ(DB_FltGroup(dst_), 0u);
  const FltEntry* e = nullptr;
  DB_FltFind(dst_, kLQty, &e, DB_FLT_ALL_GROUPS, 1);
  EXPECT_EQ(e->comparisons, 3);  // ">=", "<=" and "="
}

// Fields are paired by number, and the last argument decides whether the primary key takes part.
// "m8" shows both conversions: it becomes upper case when stored in the Code field 6 of Items and
// loses its prefix on the way into the Text field 6 of Lines.
TEST_F(RecTransferTest, TransferFieldsWithAndWithoutKey) {
  SetText(src_, sbuf_, dbtest::kNo, "K1");
  SetText(src_, sbuf_, dbtest::kName, "Bolt");
  SetText(src_, sbuf_, dbtest::kLongCode, "m8");
  const i32 five = 5;
  DB_RecSetField(src_, sbuf_, F(src_, dbtest::kQty), TYP_INTEGER, &five, 4, 0);
  // A key unlike the source's, so that the first call can be seen to leave it alone while the
  // other fields change.
  SetText(dst_, dbuf_, kLNo, "OLD");

  DB_RecTransferFields(dst_, src_, dbuf_, sbuf_, 0);
  EXPECT_EQ(Str(dst_, dbuf_, kLNo),
            "\xFF"
            "OLD");
  EXPECT_EQ(Str(dst_, dbuf_, kLName), "Bolt");
  EXPECT_EQ(Int(dst_, dbuf_, kLQty), 5);
  EXPECT_EQ(Str(dst_, dbuf_, kLNote), "M8");
  DB_RecTransferFields(dst_, src_, dbuf_, sbuf_, 1);
  EXPECT_EQ(Str(dst_, dbuf_, kLNo),
            "\xFF"
            "K1");

  // The same table object: the record is copied, the key only when asked.
  RecBuf* copy = DB_RecBufAlloc(src_);
  SetText(src_, copy, dbtest::kNo, "K2");
  DB_RecTransferFields(src_, src_, copy, sbuf_, 0);
  EXPECT_EQ(Str(src_, copy, dbtest::kNo),
            "\xFF"
            "K2");
  EXPECT_EQ(Str(src_, copy, dbtest::kName), "Bolt");
  DB_RecTransferFields(src_, src_, copy, sbuf_, 1);
  EXPECT_EQ(Str(src_, copy, dbtest::kNo),
            "\xFF"
            "K1");
}

TEST_F(RecTransferTest, ItemsBeforeAFailingOneStayApplied) {
  SetText(src_, sbuf_, dbtest::kName, std::string(25, 'y'));
  SetText(dst_, dbuf_, kLName, "old");
  MapList l;
  // The second item fails, 25 characters being too many for a Text 20. The first has then already
  // written 7, and the third is never reached.
  l.integer(kLQty, 7).field(kLName, dbtest::kName).integer(kLOld, 8);
  EXPECT_EQ(Apply(l, DB_TRANSFER_MODE_VALUES), DB_ERR_TRANSFER_SIZE);
  EXPECT_EQ(Int(dst_, dbuf_, kLQty), 7);
  EXPECT_EQ(Str(dst_, dbuf_, kLName), "old");
  // A newly allocated record reads as 0 here, so 8 would mean that the list had been carried on
  // after the error.
  EXPECT_EQ(Int(dst_, dbuf_, kLOld), 0);
}

TEST_F(RecTransferTest, TheTransferFormSetsFiltersAndBackExchangesFields) {
  DB_FltSet(src_, dbtest::kQty, "1|3");
  DB_FltSet(src_, dbtest::kName, "a*");
  u8 form[512];
  ASSERT_EQ(DB_FltGetTransfer(src_, form, sizeof form), 1u);
  Rec* other = Open(kItems);
  // The whole 512-byte buffer is passed although the list fills only part of it; the zero word
  // ends the list, and what follows it is not looked at.
  DB_FltSetFromList(other, form, sizeof form);
  EXPECT_EQ(Filter(other, dbtest::kQty), "1|3");
  EXPECT_EQ(Filter(other, dbtest::kName), "a*");
  // Kind-1 items need flag 2.
  Rec* third = Open(kItems);
  // The source handle and both records may be null here, since the flag passes the form's items
  // over and no record is needed.
  DB_RecTransfer(third, nullptr, nullptr, nullptr, form, sizeof form, DB_TRANSFER_FROM_RECORD);
  EXPECT_EQ(DB_FltAny(third), 0u);

  // Back: the second number names the target field; options are left out.
  SetText(dst_, dbuf_, kLName, "back");
  const std::vector<u8> l = MapList().field(kLName, dbtest::kName, DB_TRANSFER_AS_FILTER).done();
  // The entry names Lines' Name as target and Items' Name as source, but the call writes into
  // Items. One mapping list thus serves both directions.
  DB_RecTransferBack(src_, dst_, sbuf_, dbuf_, l.data(), static_cast<u32>(l.size()),
                     DB_TRANSFER_MODE_VALUES);
  EXPECT_EQ(Str(src_, sbuf_, dbtest::kName), "back");
}

TEST_F(RecTransferTest, DamagedListsAreRefusedBeforeUse) {
  const u32 mode = DB_TRANSFER_MODE_VALUES;
  std::vector<u8> past = MapList().field(kLQty, dbtest::kQty).done();
  // Offset 2 is the size word of the first entry. The whole list is 4 + 16 + 4 = 24 bytes, so a
  // size of 40 reaches beyond its end.
  RT_StoreLE16(&past[2], 40);  // the entry runs past the list
  std::vector<u8> shortItem = MapList().field(kLQty, dbtest::kQty).done();
  RT_StoreLE16(&shortItem[2], 12);  // a field item of 12 bytes
  std::vector<u8> longValue = MapList().integer(kLQty, 1).done();
  // 4 bytes of entry header plus 10 lead to the value's length. The entry holds 16 bytes of data,
  // of which only 4 are the value.
  RT_StoreLE16(&longValue[4 + 10], 200);                      // the value runs past its entry
  std::vector<u8> noEnd = MapList().integer(kLQty, 1).bytes;  // no zero word
  std::vector<u8> unknown = MapList().field(kLQty, dbtest::kQty).done();
  // Offset 4 is the kind word, the first word after the entry header; the entry is well formed in
  // every other way.
  RT_StoreLE32(&unknown[4], 7);
  struct Case {
    const char* what;
    std::vector<u8> list;
    ErrorCode code;
  };
  const Case cases[] = {
      {"entry past the list", past, DB_ERR_TRANSFER_DAMAGED},
      {"field item too short", shortItem, DB_ERR_TRANSFER_DAMAGED},
      {"value past its entry", longValue, DB_ERR_TRANSFER_DAMAGED},
      {"no terminator", noEnd, DB_ERR_TRANSFER_DAMAGED},
      {"unknown kind", unknown, DB_ERR_TRANSFER_KIND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dbtest::raise([&] {
                DB_RecTransfer(dst_, src_, dbuf_, sbuf_, c.list.data(),
                               static_cast<u32>(c.list.size()), mode);
              }).code,
              c.code)
        << c.what;
  }
  // The unterminated list begins with a valid item that would store 1. That Qty is still 0 shows
  // that the list was checked as a whole before its first item was applied.
  EXPECT_EQ(Int(dst_, dbuf_, kLQty), 0);
  // A typed value longer than the field, or of a fixed type cut short.
  const std::string s13 = "\xFF" + std::string(12, 'X');
  // A Code 10 takes at most 12 bytes: prefix, 10 characters and terminator. This value has 13.
  EXPECT_EQ(Apply(MapList().value(kLNo, TYP_CODE, s13.c_str(), 13), mode), DB_ERR_VALUE_TYPE);
  const i32 one = 1;
  EXPECT_EQ(Apply(MapList().value(kLQty, TYP_INTEGER, &one, 2), mode), DB_ERR_VALUE_TYPE);
}

}  // namespace
