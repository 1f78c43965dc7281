// Type class 0x13: the subtype and property table (defaults, sizes, elements,
// unknown subtypes) and the formula texts (the documented formulas to exact
// bytes and back to exact texts, the refusals with their codes, values from
// damaged definitions).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/db_module.h"
#include "db/flt.h"
#include "db/formula_type.h"
#include "rt/byteorder.h"
#include "rt/taglist.h"
#include "db/td_template.h"
#include "db_fixture.h"
#include "rt/tests/rt_fixture.h"
#include "types/tstr.h"
#include "types/typ_start.h"
#include "types/cht.h"
#include "types/typ.h"
#include "types/typ_compound.h"
#include "types/typ_format.h"

namespace {

using namespace rt;
using Bytes = std::vector<u8>;

// ---- a small catalogue of tables and a filter stand-in --------------------------

struct FixtureField {
  // References may spell this number out: "#3" and "Field3" both mean field 3, and neither needs
  // the table to be known.
  u32 number;
  TypeCode type;
  // Size in memory, not the declared length. A Code field of 22 reports itself as "Code20" with
  // length 20 in ElementsAndTextsOfTheErrorArguments.
  i32 size;
  const char* name;
  // Where a caption is present the formula texts use it instead of the name, so field 1 of
  // Customer reads "Number" unless the caller asks for names.
  const char* caption;  // null: none
};

// Keyed by table number and shared by the hook functions below, which are plain functions and
// cannot reach the fixture. SetUp empties and refills it, so a table added by one test is gone in
// the next.
std::map<u32, TD*>& catalogue() {
  static std::map<u32, TD*> t;
  return t;
}

// Builds a template and registers it under its number, and a second table with the same number
// takes the first one's place. The returned pointer lets a test add fields later, and the hooks
// then see them too, because the catalogue holds the same pointer.
TD* makeTable(u32 no, const char* name, std::initializer_list<FixtureField> fields) {
  TD* td = DB_NewTDTemplate(static_cast<i32>(no), name);
  for (const FixtureField& f : fields) {
    DB_TDAddField(td, f.number, f.type, f.size, f.name);
    if (!f.caption) continue;
    // Zeroed first because an all-zero header is the end mark of a TagList, so TAG_Set starts from
    // a valid empty list. The 64 bytes must hold the entry header, the caption with its
    // terminating 0, the padding and the end mark.
    u8 ml[64] = {};
    TAG_Set(ml, sizeof ml, 0x0409, f.caption, static_cast<u32>(std::strlen(f.caption)) + 1);
    DB_TDSetFieldPropPtr(td, f.number, DB_PROP_CAPTION_ML, ml);
  }
  catalogue()[no] = td;
  return td;
}

// Uses find and not the index operator, which would insert a null pointer for an unknown number.
// objectFind walks the whole map and reads each table's name without a null check.
const TD* tableByNumber(u32 no) {
  auto it = catalogue().find(no);
  return it == catalogue().end() ? nullptr : it->second;
}

// Only type 1, the tables, has names here. For other types the result is 0 and out stays
// untouched, and the formatter then falls back to the number: {3, 50} comes out as "Report 50"
// while {1, 18} becomes "Table Customer".
u32 objectName(char* out, u32 size, u32 type, u32 id) {
  const TD* td = tableByNumber(id);
  if (type != 1 || !td) return 0;
  TSTR_Copy(out, size, td->obj.name);
  return static_cast<u32>(std::strlen(out));
}

// Returns the table's number, or 0 when nothing matches. The whole name has to match, so "Cust"
// does not find Customer here.
u32 objectFind(u32 type, const char* text, u32 length) {
  for (const auto& [no, td] : catalogue()) {
    // The length test comes first so that the comparison never runs past the end of a shorter
    // name. The text is taken by length because it may be a piece of a longer formula, as
    // "Customer" is in "Sum(Customer.Balance)".
    if (type == 1 && std::strlen(td->obj.name) == length &&
        CHT_CompareBytes(td->obj.name, text, length, CHT_UPPER) == 0) {
      return no;
    }
  }
  return 0;
}

// The filter stand-in keeps the text: entry id 1, u16 field type, the text.
u32 filterCompile(void* out, u32 outSize, TypeCode type, const void*, const char* text,
                  u32 length) {
  // Two bytes are set aside for the field type, which filterWrite skips again.
  Bytes data(2);
  RT_StoreLE16(data.data(), type);
  data.insert(data.end(), text, text + length);
  // filterWrite reads the text back as a C string, so the terminating 0 has to be stored with it.
  data.push_back(0);
  // The caller's buffer may hold anything (evaluate fills it with 0xEE). Without an end mark at
  // its start TAG_Set would take those bytes for existing entries.
  std::memset(out, 0, 4);
  TAG_Set(out, outSize, 1, data.data(), static_cast<u32>(data.size()));
  // Counts the entry with its header and padding but not the end mark. For "1..5" the data is 2 +
  // 4 + 1 = 7 bytes, rounded to 8, so the result is 12.
  return 4 + RT_Round4(static_cast<u32>(data.size()));
}

// Reverses filterCompile: it steps over the entry header and the two type bytes and copies the
// text. The returned length is that of the copy, so it stays right if the text was cut to outSize.
u32 filterWrite(char* out, u32 outSize, const void* entry, TypeCode, const void*) {
  TSTR_Copy(out, outSize, reinterpret_cast<const char*>(TAG_EntryData(entry)) + 2);
  return static_cast<u32>(std::strlen(out));
}

class Formula : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    rttest::UseShippedFiles();
    TYP_InstallServices();
    RuntimeTest::SetUp();
    // Must come before DB_ModuleInit, which installs the filter compiler and writer. Clearing
    // afterwards would remove them and installTables would have nothing to build on.
    DB_FormulaHooks = {};
    DB_ModuleInit();  // the class, and the filter compiler and writer as hooks
    catalogue().clear();
    // Table 18 is the one that current and context name. Field 1 has a caption that differs from
    // its name, so a test can tell which of the two a text was written with.
    customer = makeTable(18, "Customer",
                         {{1, TYP_CODE, 22, "No.", "Number"},
                          {3, TYP_INTEGER, 4, "Kind", nullptr},
                          {5, TYP_DECIMAL, 12, "Balance", nullptr}});
    makeTable(2000000004, "Permission Set",
              {{1, TYP_CODE, 22, "Role ID", "Role"}, {2, TYP_TEXT, 31, "Name", nullptr}});
    makeTable(2000000038, "Lookup Table",
              {{1, TYP_INTEGER, 4, "Type", nullptr}, {3, TYP_INTEGER, 4, "Code", nullptr}});
  }
  void TearDown() override {
    // The hooks point at functions that read the catalogue, so both are reset together and no
    // later test finds names from this one.
    DB_FormulaHooks = {};
    catalogue().clear();
    RuntimeTest::TearDown();
  }
  void installCatalogue() {
    DB_FormulaHooks = {objectName, objectFind, tableByNumber, filterCompile, filterWrite};
  }
  // The catalogue with the module start's filter hooks.
  void installTables() {
    // Set member by member, because assigning the whole structure would null the filter hooks that
    // DB_ModuleInit put in.
    DB_FormulaHooks.objectName = objectName;
    DB_FormulaHooks.objectFind = objectFind;
    DB_FormulaHooks.tableByNumber = tableByNumber;
  }

  TD* customer = nullptr;
  u32 current = 18;
  // Holds the address of current, not its value. A test passes it as DB_TYPE_TABLECONTEXT so that
  // field names without a table are looked up in table 18.
  DbTableContext context{DB_CONTEXT_TABLENO, &current};

  // Evaluates a text and returns exactly the bytes of the value. The position argument is null, so
  // text left over raises unless the test has announced that code with TYP_ExpectEvalCodes. The
  // length comes from the string, which lets a text with a 0 byte inside reach the evaluator
  // whole.
  Bytes evaluate(TypeCode type, const std::string& text, const TypParam* params = nullptr,
                 u32 outSize = 1000) {
    Bytes out(outSize, 0xEE);
    TYP_Evaluate(out.data(), outSize, type, text.data(), static_cast<u32>(text.size()), nullptr,
                 params);
    // The size is worked out from the stored value itself, so this also checks that the evaluator
    // wrote a well-formed one. A damaged value gives -1, which fails the test and yields an empty
    // result.
    i32 n = TYP_ValueSize(type, out.data());
    EXPECT_GE(n, 0) << text;
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }
  std::string format(TypeCode type, const Bytes& value, const TypParam* params = nullptr,
                     const u8* options = nullptr) {
    char out[2000];
    u32 r = TYP_Format(out, sizeof out, value.data(), type, options, params);
    // Only the low 16 bits of the result are the length of the text.
    return std::string(out, r & 0xFFFF);
  }
};

// Values are stored little-endian, and writing them byte by byte keeps the expected data the same
// on every host.
Bytes words(std::initializer_list<u32> ws) {
  Bytes b;
  for (u32 w : ws) {
    u8 x[4];
    RT_StoreLE32(x, w);
    b.insert(b.end(), x, x + 4);
  }
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// A TagList entry header (data length n, no padding needed) and its data.
Bytes entry(u16 id, const Bytes& data) {
  Bytes b(4);
  // The stored length is a multiple of 4, which leaves its two low bits free for the number of
  // padding bytes. Data of 7 bytes is stored as 8 with 1 byte of padding, so the length word is 8
  // | 1 = 9 and a reader gets back 8 - 1 = 7.
  u32 stored = RT_Round4(static_cast<u32>(data.size()));
  RT_StoreLE16(b.data(), id);
  RT_StoreLE16(b.data() + 2, static_cast<u16>(stored | (stored - data.size())));
  b.insert(b.end(), data.begin(), data.end());
  b.resize(b.size() + stored - data.size(), 0);
  return b;
}
// Written with parentheses on purpose: Bytes{4, 0} would be a vector of the two bytes 4 and 0, not
// four zero bytes.
Bytes end() { return Bytes(4, 0); }
// An Integer CONST typed value.
Bytes constInt(u32 v) { return cat({Bytes{0x00, 0x87, 4, 0}, words({v})}); }

// ---- the non-text methods ----------------------------------------------------------------

TEST_F(Formula, DefaultsOfTheSubtypesAndProperties) {
  struct Case {
    TypeCode type;
    ErrorCode code;
    Bytes value;
  };
  const Case cases[] = {
      {0x1337, 0, words({1})},  // DB_PROP_ENABLED
      {0x1344, 0, words({1})},  // DB_PROP_KEYENABLED
      {0x1347, 0, words({1})},  // DB_PROP_DATAPERCOMPANY
      {0x1333, 0, words({0})},  // DB_PROP_FIELDCLASS
      {0x1346, 0, words({0})},  // DB_PROP_TABLECONTEXT
      {0x1349, 0, words({0})},  // DB_PROP_KEYPARKED
      {0x1372, TYP_STATUS_NO_DEFAULT, {}},
      {0x1336, TYP_STATUS_NO_DEFAULT, {}},  // DB_PROP_CALCFORMULA
      {DB_TYPE_CALCFORMULA, TYP_STATUS_NO_DEFAULT, {}},
      {DB_TYPE_TABLERELATION, TYP_STATUS_NO_DEFAULT, {}},
      {DB_TYPE_VIEW, 0, words({0})},
      {0x136E, 0, words({0})},  // DB_PROP_VIEWFILTERS: empty list
      {0x1343, 0, Bytes{0}},
      {DB_TYPE_FIXEDFIELDLIST, 0, Bytes(84, 0)},
  };
  for (const Case& c : cases) {
    // Four bytes more than the value needs, so a type without a default still has a filled buffer
    // in which a stray write would show.
    Bytes out(c.value.size() + 4, 0xEE);
    EXPECT_EQ(TYP_GetDefault(out.data(), static_cast<u32>(out.size()), c.type), c.code) << c.type;
    if (c.code == 0) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.value.size())), c.value)
          << c.type;
    } else {
      EXPECT_EQ(out, Bytes(out.size(), 0xEE)) << "a type without default writes nothing";
    }
  }
  // One byte less than the four a Boolean default takes.
  u8 small[3];
  EXPECT_EQ(rttest::raisedBy([&] { TYP_GetDefault(small, sizeof small, 0x1337); }),
            DB_ERR_DEFAULT_ROOM);
}

TEST_F(Formula, SizesOfTheStoredLayoutsAndTheInMemoryRecords) {
  // The terminating 0 counts: three words make 12 bytes. The largest list is 21 words, 20 fields
  // and the 0, which gives the 84 below.
  EXPECT_EQ(TYP_ValueSize(DB_TYPE_FIELDLIST, words({3, 7, 0}).data()), 12);
  EXPECT_EQ(TYP_ValueSize(0x1341, words({0}).data()), 4);  // DB_PROP_KEYFIELDS
  EXPECT_EQ(TYP_MaxSize(0x1341), 84);
  EXPECT_EQ(TYP_MaxSize(DB_TYPE_CALCFORMULA), 1000);
  // Four words of fixed head, 16 bytes, and then the filter list, which when empty is still its
  // 4-byte end mark.
  EXPECT_EQ(TYP_ValueSize(DB_TYPE_CALCFORMULA, cat({words({18, 5, 0, 0}), end()}).data()), 20);
  EXPECT_EQ(TYP_ValueSize(DB_TYPE_CALCFILTERLIST, end().data()), 4);
  // Types of fixed size answer without reading the value, so null is allowed here. The lists above
  // must be given real data.
  EXPECT_EQ(TYP_ValueSize(DB_TYPE_OBJREC, nullptr), 188);
  EXPECT_EQ(TYP_ValueSize(DB_TYPE_OBJID, nullptr), 8);
  EXPECT_EQ(TYP_ValueSize(DB_TYPE_PERMISSION, nullptr), 12);
  // Entries are three words long and the list ends with an entry of three zeros, so one permission
  // takes 24 bytes.
  EXPECT_EQ(TYP_ValueSize(DB_TYPE_PERMISSIONLIST, words({1, 18, 1, 0, 0, 0}).data()), 24);
  EXPECT_EQ(TYP_ValueSize(DB_TYPE_ENTRYLIST, words({1, TYP_INTEGER, 5, 0}).data()), 16);
  // Records holding addresses follow this platform's pointer size.
  EXPECT_EQ(TYP_ValueSize(DB_TYPE_REC, nullptr), static_cast<i32>(sizeof(void*)));
  EXPECT_EQ(TYP_ValueSize(DB_TYPE_KEYREF, nullptr), static_cast<i32>(sizeof(DbKeyRef)));
  EXPECT_EQ(TYP_ValueSize(DB_TYPE_FIELDVALUE, nullptr), static_cast<i32>(sizeof(DbFieldValue)));
  EXPECT_EQ(TYP_ValueSize(DB_TYPE_TABLECONTEXT, nullptr), static_cast<i32>(sizeof(DbTableContext)));
  EXPECT_EQ(TYP_ValueSize(DB_TYPE_LEFTTABLE, nullptr), static_cast<i32>(sizeof(DbTableContext)));
  // Properties take their base's behaviour.
  EXPECT_EQ(TYP_RootType(0x1337), TYP_BOOLEAN);
  EXPECT_EQ(TYP_RootType(0x1336), DB_TYPE_CALCFORMULA);
  EXPECT_EQ(TYP_RootType(0x1333), TYP_OPTION);
  EXPECT_EQ(TYP_RootType(DB_TYPE_OPTION2), TYP_OPTION);
}

TEST_F(Formula, DamagedValuesHaveNoSizeAndFormatAsNothing) {
  // A field list without its end within 21 words, a list whose entry runs
  // past the largest size.
  Bytes longList =
      words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22});
  EXPECT_EQ(TYP_ValueSize(DB_TYPE_FIELDLIST, longList.data()), -1);
  Bytes broken(1000, 0);
  // The header claims 0x7FFC = 32764 bytes of data in a value that may be 1000 at most. The size
  // has to come out as -1 before anything follows that length.
  RT_StoreLE16(broken.data(), 1);
  RT_StoreLE16(broken.data() + 2, 0x7FFC);
  EXPECT_EQ(TYP_ValueSize(DB_TYPE_CALCFILTERLIST, broken.data()), -1);
  EXPECT_EQ(format(DB_TYPE_CALCFILTERLIST, broken), "");
  // A CONST whose typed value names an in-memory record is never read as one.
  Bytes pointerConst =
      cat({entry(1, cat({words({0, 1}), Bytes{0x14, 0x13, 8, 0}, Bytes(8, 0x41)})), end()});
  EXPECT_EQ(format(DB_TYPE_CALCFILTERLIST, pointerConst), "");
  // Nothing to compare: the walk only has to come back without following the eight 0x41 bytes as
  // an address.
  TYP_Walk(pointerConst.data(), DB_TYPE_CALCFILTERLIST, 0);
  u8 copy[1000];
  EXPECT_EQ(rttest::raisedBy(
                [&] { TYP_CopyValue(copy, sizeof copy, DB_TYPE_CALCFILTERLIST, broken.data()); }),
            TYP_ERR_COPY_SIZE);
}

TEST_F(Formula, UnknownSubtypesRaiseFromEveryMethod) {
  // 0x1315 lies inside the table and has a name but no behaviour, while 0x1377 has neither, as the
  // name checks at the end show. Both kinds must raise the same code.
  for (TypeCode t : {TypeCode{0x1377}, TypeCode{0x13FF}, TypeCode{0x1315}, TypeCode{0x1334}}) {
    u8 buf[16];
    EXPECT_EQ(rttest::raisedBy([&] { TYP_ValueSize(t, nullptr); }), TYP_ERR_BAD_SUBTYPE) << t;
    EXPECT_EQ(rttest::raisedBy([&] { TYP_BaseType(t); }), TYP_ERR_BAD_SUBTYPE) << t;
    EXPECT_EQ(rttest::raisedBy([&] { TYP_GetDefault(buf, sizeof buf, t); }), TYP_ERR_BAD_SUBTYPE);
    EXPECT_EQ(rttest::raisedBy([&] { TYP_MaxSize(t); }), TYP_ERR_BAD_SUBTYPE) << t;
    EXPECT_EQ(rttest::raisedBy([&] { TYP_GetElement(t, buf, 1, nullptr); }), TYP_ERR_BAD_SUBTYPE);
  }
  // Subtypes inside the range that are only names still have one.
  char name[40];
  EXPECT_EQ(rttest::raisedBy([&] { TYP_TypeName(name, sizeof name, 0x1315); }), 0u);
  EXPECT_EQ(rttest::raisedBy([&] { TYP_TypeName(name, sizeof name, 0x1377); }),
            TYP_ERR_BAD_SUBTYPE);
}

TEST_F(Formula, ElementsOfObjectRowsIdentitiesAndEntryLists) {
  // Offsets used in the row: the object type at 0, a text at 4, the id at 36 and the name at 40.
  // The name is left empty at first to get the id in its place.
  Bytes row(188, 0);
  RT_StoreLE32(row.data(), 1);
  RT_StoreLE32(row.data() + 36, 18);
  std::memcpy(row.data() + 4, "SAMPLE", 7);
  TypeCode type = 0;
  const void* e = TYP_GetElement(DB_TYPE_OBJREC, row.data(), 1, &type);
  EXPECT_EQ(type, TYP_INTEGER) << "an empty name gives the id";
  EXPECT_EQ(RT_LoadLE32(e), 18u);
  std::memcpy(row.data() + 40, "Customer", 9);
  e = TYP_GetElement(DB_TYPE_OBJREC, row.data(), 1, &type);
  EXPECT_EQ(type, TYP_TEXT);
  EXPECT_STREQ(static_cast<const char*>(e), "Customer");
  e = TYP_GetElement(DB_TYPE_OBJREC, row.data(), 3, &type);
  EXPECT_EQ(type, DB_TYPE_OBJECTTYPE);
  e = TYP_GetElement(DB_TYPE_OBJREC, row.data(), 9, &type);
  EXPECT_STREQ(static_cast<const char*>(e), "SAMPLE");
  EXPECT_EQ(TYP_GetElement(DB_TYPE_OBJREC, row.data(), 4, &type), nullptr);

  // From here on the identity has to find the table's name, which the row above carried itself.
  installCatalogue();
  Bytes id = words({1, 18});
  e = TYP_GetElement(DB_TYPE_OBJID, id.data(), 1, &type);
  EXPECT_EQ(type, TYP_TEXT);
  EXPECT_STREQ(static_cast<const char*>(e), "Table Customer");
  e = TYP_GetElement(DB_TYPE_OBJID, id.data(), 2, &type);
  EXPECT_EQ(RT_LoadLE32(e), 18u);

  // Each entry is an id, a type and a value, and a 0 ends the list. Elements are found by id and
  // not by place: 9 gives the second entry, and 5, which no entry has, gives null.
  Bytes list = words({4, TYP_INTEGER, 77, 9, TYP_BOOLEAN, 1, 0});
  e = TYP_GetElement(DB_TYPE_ENTRYLIST, list.data(), 9, &type);
  EXPECT_EQ(type, TYP_BOOLEAN);
  EXPECT_EQ(RT_LoadLE32(e), 1u);
  EXPECT_EQ(TYP_GetElement(DB_TYPE_ENTRYLIST, list.data(), 5, &type), nullptr);
}

TEST_F(Formula, ValueNamesOfTheOptionTypes) {
  TypValueNames names;
  TYP_GetValueNames(0x1333, &names);  // DB_PROP_FIELDCLASS: the names of 0x1306
  // Asserted because the next line reads the data as a TagList. The other form, TYP_TYPELIST, is a
  // plain array of u16 type codes, as the cast at the end shows.
  ASSERT_EQ(names.listType, TYP_TAGLIST);
  EXPECT_STREQ(TYP_CaptionGet(names.data, 1), "FlowField");
  TYP_GetValueNames(DB_TYPE_CALCMETHOD, &names);
  EXPECT_STREQ(TYP_CaptionGet(names.data, 6), "Lookup");
  TYP_GetValueNames(DB_TYPE_FIELDTYPE, &names);
  ASSERT_EQ(names.listType, TYP_TYPELIST);
  EXPECT_EQ(static_cast<const u16*>(names.data)[9], TYP_DATE_FORMULA);
}

// ---- the formula texts --------------------------------------------------------------------

TEST_F(Formula, TheLookupFormulaEvaluatesToItsBytesAndFormatsWithBlanksAroundWhere) {
  // Evaluated before the catalogue is installed: references by number need no table.
  const TypParam p[] = {TypArg(DB_TYPE_TABLECONTEXT, &context), TypEnd()};
  Bytes v = evaluate(DB_TYPE_CALCFORMULA, "Lookup(#2000000004.#2 WHERE(#1=FIELD(#1)))", p);
  // The head is table, field, method (6 is Lookup) and reverse sign. The filter entry holds 2 for
  // FIELD, the filtered field, the source field and a last word that is 0 for a plain FIELD.
  Bytes expected = cat({words({2000000004, 2, 6, 0}), entry(1, words({2, 1, 1, 0})), end()});
  EXPECT_EQ(v, expected);
  // Without names: numbers; the text does not come back byte for byte.
  EXPECT_EQ(format(DB_TYPE_CALCFORMULA, v, p),
            "Lookup(2000000004.Field2 WHERE (Field1=FIELD(Field1)))");
  installCatalogue();
  // The left side of a filter belongs to the formula's table and the right side to the context
  // table. Field 1 is therefore "Role" on the left and "Number" on the right, and "Name" appears
  // as a name because that field has no caption.
  const std::string named = "Lookup(Permission Set.Name WHERE (Role=FIELD(Number)))";
  EXPECT_EQ(format(DB_TYPE_CALCFORMULA, v, p), named);
  EXPECT_EQ(evaluate(DB_TYPE_CALCFORMULA, named, p), expected);
  const u8 numbers[] = {DB_FMT_NUMBERS, 0};
  EXPECT_EQ(format(DB_TYPE_CALCFORMULA, v, p, numbers),
            "Lookup(2000000004.Field2 WHERE (Field1=FIELD(Field1)))");
}

TEST_F(Formula, TheTwoAlternativeRelationEvaluatesToItsBytesAndFormatsBack) {
  installCatalogue();
  const TypParam p[] = {TypArg(DB_TYPE_TABLECONTEXT, &context), TypEnd()};
  const std::string text =
      "IF (#3=CONST(0)) #2000000038.#3 WHERE (#1=CONST(1)) ELSE IF (#3=CONST(1)) "
      "#2000000038.#3 WHERE (#1=CONST(1))";
  Bytes v = evaluate(DB_TYPE_TABLERELATION, text, p);
  // One alternative: condition, table, field and WHERE filters as entries of their own, closed by
  // an end mark. Both kinds of filter use the same layout, with 0 for CONST and then the field
  // number and the typed value.
  auto alt = [](u32 condition) {
    return cat({entry(0x133C, cat({entry(1, cat({words({0, 3}), constInt(condition)})), end()})),
                entry(0x133D, words({2000000038})), entry(0x133E, words({3})),
                entry(0x133F, cat({entry(1, cat({words({0, 1}), constInt(1)})), end()})), end()});
  };
  // The alternatives are numbered from 1 in the order of the text.
  EXPECT_EQ(v, cat({entry(1, alt(0)), entry(2, alt(1)), end()}));
  const TypParam numbersByName[] = {TypArg(DB_TYPE_TABLECONTEXT, &context), TypEnd()};
  const u8 numbers[] = {DB_FMT_NUMBERS, 0};
  EXPECT_EQ(format(DB_TYPE_TABLERELATION, v, numbersByName, numbers),
            "IF (Field3=CONST(0)) 2000000038.Field3 WHERE (Field1=CONST(1)) ELSE IF "
            "(Field3=CONST(1)) 2000000038.Field3 WHERE (Field1=CONST(1))");
  const std::string named =
      "IF (Kind=CONST(0)) Lookup Table.Code WHERE (Type=CONST(1)) ELSE IF (Kind=CONST(1)) "
      "Lookup Table.Code WHERE (Type=CONST(1))";
  EXPECT_EQ(format(DB_TYPE_TABLERELATION, v, p), named);
  EXPECT_EQ(evaluate(DB_TYPE_TABLERELATION, named, p), v);
  const u8 lines[] = {DB_FMT_NUMBERS, DB_FMT_LINES, 0};
  // The line layout puts a tab before the first alternative, starts each ELSE on a new line and
  // closes the text with the character 0x0B.
  std::string laidOut = format(DB_TYPE_TABLERELATION, v, p, lines);
  EXPECT_EQ(laidOut.substr(0, 4), "\tIF ");
  EXPECT_NE(laidOut.find("))\nELSE IF ("), std::string::npos);
  EXPECT_EQ(laidOut.back(), '\x0B');
}

TEST_F(Formula, RelationsEndAtAnAlternativeWithoutConditionAndKeepTheirBudget) {
  installCatalogue();
  const TypParam p[] = {TypArg(DB_TYPE_TABLECONTEXT, &context), TypEnd()};
  Bytes v = evaluate(DB_TYPE_TABLERELATION, "#18", p);
  // Condition, field and filters are left out altogether when the text has none, so a plain table
  // is a single entry.
  EXPECT_EQ(v, cat({entry(1, cat({entry(0x133D, words({18})), end()})), end()}));
  // With the code announced, TYP_Evaluate returns it instead of raising. evaluate ignores the
  // return value, so raisedBy sees 0, and the size check inside evaluate still covers the relation
  // that was written.
  TYP_ExpectEvalCodes({TYP_ERR_EVAL_INVALID});
  EXPECT_EQ(rttest::raisedBy([&] { evaluate(DB_TYPE_TABLERELATION, "#18 ELSE #18", p); }), 0u)
      << "an alternative without IF ends the relation; the rest is left over";
  std::string many;
  // An alternative of this form takes 52 bytes: 4 for its header, 28 for the condition, 8 each for
  // table and field, and 4 for the end mark. Sixty of them need 3120 bytes, well over the 1000 of
  // the buffer.
  for (int i = 0; i < 60; i++) many += "IF (#3=CONST(1)) #18.#1 ELSE ";
  many += "#18";
  EXPECT_EQ(rttest::raisedBy([&] { evaluate(DB_TYPE_TABLERELATION, many, p); }),
            DB_ERR_VALUE_TOO_LONG);
}

TEST_F(Formula, ReverseSignIsKeptForSumAndAverageOnly) {
  installCatalogue();
  const TypParam p[] = {TypArg(DB_TYPE_TABLECONTEXT, &context), TypEnd()};
  EXPECT_EQ(evaluate(DB_TYPE_CALCFORMULA, "-Sum(Customer.Balance)", p),
            cat({words({18, 5, 0, 1}), end()}));
  // The minus sign is accepted before Count but not stored: the last word is 0. Formatting is just
  // as strict, since a stored sign shows for method 1, Average, and is dropped for method 4, Min.
  EXPECT_EQ(evaluate(DB_TYPE_CALCFORMULA, "-Count(Customer)", p),
            cat({words({18, 0, 3, 0}), end()}));
  EXPECT_EQ(format(DB_TYPE_CALCFORMULA, cat({words({18, 5, 1, 1}), end()}), p),
            "-Average(Customer.Balance)");
  EXPECT_EQ(format(DB_TYPE_CALCFORMULA, cat({words({18, 5, 4, 1}), end()}), p),
            "Min(Customer.Balance)");
}

TEST_F(Formula, FieldListsTakeTwentyFields) {
  const TypParam p[] = {TypArg(DB_TYPE_TABLECONTEXT, &context), TypEnd()};
  std::string text = "#1";
  for (u32 i = 2; i <= 20; i++) text += ",#" + std::to_string(i);
  Bytes v = evaluate(DB_TYPE_FIELDLIST, text, p);
  EXPECT_EQ(v.size(), 84u);
  // The twentieth field is the word at 19 * 4 = 76, and the word after it is the terminating 0.
  EXPECT_EQ(RT_LoadLE32(v.data() + 76), 20u);
  // The buffer has 1000 bytes, so it is the limit of the list type and not the lack of room that
  // refuses the field.
  EXPECT_EQ(rttest::raisedBy([&] { evaluate(DB_TYPE_FIELDLIST, text + ",#21", p); }),
            DB_ERR_VALUE_TOO_LONG);
  EXPECT_EQ(format(DB_TYPE_FIELDLIST, words({3, 1, 0})), "Field3,Field1");
  // The fixed list takes its full 84 bytes even for two fields.
  EXPECT_EQ(evaluate(DB_TYPE_FIXEDFIELDLIST, "Field3,Field1", p).size(), 84u);
}

TEST_F(Formula, ReferenceNumbersAndEmptyReferences) {
  const TypParam p[] = {TypArg(DB_TYPE_TABLECONTEXT, &context), TypEnd()};
  EXPECT_EQ(evaluate(DB_TYPE_FIELDNO, "#999999999", p), words({999999999}));
  EXPECT_EQ(evaluate(DB_TYPE_FIELDNO, "Field12", p), words({12}));
  // The numbers just outside 1 to 999999999, and one too large for 32 bits, which must be refused
  // and not wrap round to a valid number.
  for (const char* text : {"#0", "#1000000000", "#99999999999999"}) {
    EXPECT_EQ(rttest::raisedBy([&] { evaluate(DB_TYPE_FIELDNO, text, p); }), TYP_ERR_EVAL_RANGE)
        << text;
  }
  EXPECT_EQ(rttest::raisedBy([&] { evaluate(DB_TYPE_FIELDNO, "", p); }), TYP_ERR_EVAL_EMPTY);
  EXPECT_EQ(rttest::raisedBy([&] { evaluate(DB_TYPE_FIELDNO, "   ", p); }), TYP_ERR_EVAL_EMPTY);
  EXPECT_EQ(rttest::raisedBy([&] { evaluate(DB_TYPE_TABLEREF, "", p); }), TYP_ERR_EVAL_EMPTY);
  EXPECT_EQ(evaluate(DB_TYPE_TABLEREF, "Table18"), words({18}));
  EXPECT_EQ(evaluate(DB_TYPE_OBJREF5, "#50"), words({50}));
  // A name needs a table; names match by their leading part.
  EXPECT_EQ(rttest::raisedBy([&] { evaluate(DB_TYPE_FIELDNO, "Kind"); }), DB_ERR_NO_TABLE_CONTEXT);
  installCatalogue();
  EXPECT_EQ(evaluate(DB_TYPE_FIELDNO, "kin", p), words({3}));
  EXPECT_EQ(rttest::raisedBy([&] { evaluate(DB_TYPE_FIELDNO, "Colour", p); }), DB_ERR_NAME_UNKNOWN);
  u8 byName = 1;
  u32 yes = byName;
  // Holds the address of yes, which therefore has to live as long as the parameter list is used.
  const TypParam names[] = {TypArg(DB_TYPE_TABLECONTEXT, &context), TypArg(DB_TYPE_BYNAME, &yes),
                            TypEnd()};
  EXPECT_EQ(evaluate(DB_TYPE_FIELDNO, "No.", names), words({1}));
  EXPECT_EQ(format(DB_TYPE_FIELDNO, words({1}), names), "No.");
  EXPECT_EQ(format(DB_TYPE_FIELDNO, words({1}), p), "Number");
}

TEST_F(Formula, TextLeftOverIsCatchable) {
  const TypParam p[] = {TypArg(DB_TYPE_TABLECONTEXT, &context), TypEnd()};
  EXPECT_EQ(rttest::raisedBy([&] { evaluate(DB_TYPE_FIELDLIST, "#1,#2 #3", p); }),
            TYP_ERR_EVAL_INVALID);
  u8 out[84];
  u32 position = 0;
  TYP_ExpectEvalCodes({TYP_ERR_EVAL_INVALID});
  // The length 0 makes the evaluator read up to the terminating 0 of the literal.
  EXPECT_EQ(TYP_Evaluate(out, sizeof out, DB_TYPE_FIELDLIST, "#1,#2 #3", 0, &position, p),
            TYP_ERR_EVAL_INVALID);
  // Zero-based and past the blank: "#1,#2" ends at 5 and the "#" of "#3" stands at 6. The two
  // fields read so far are still written out as a complete list.
  EXPECT_EQ(position, 6u);
  EXPECT_EQ(Bytes(out, out + 12), words({1, 2, 0}));
}

TEST_F(Formula, SyntaxErrorsNameThePositionAndWriteNothing) {
  installCatalogue();
  const TypParam p[] = {TypArg(DB_TYPE_TABLECONTEXT, &context), TypEnd()};
  struct Case {
    TypeCode type;
    const char* text;
    ErrorCode code;
    // Positions count from 0, after any blanks: in "Sum #18.#5)" the missing parenthesis is
    // reported at 4, where the "#" stands. An empty string is found in every message, so it checks
    // the code alone.
    const char* shown;  // part of the message
  };
  const Case cases[] = {
      {DB_TYPE_CALCFORMULA, "Sum #18.#5)", DB_ERR_OPEN_EXPECTED, "(position 4)"},
      {DB_TYPE_CALCFORMULA, "Sum(#18 #5)", DB_ERR_DOT_EXPECTED, "(position 8)"},
      {DB_TYPE_CALCFORMULA, "Sum(#18.#5", DB_ERR_CLOSE_EXPECTED, "(position 10)"},
      {DB_TYPE_CALCFORMULA, "Count(#18 WHERE(#1 CONST(1)))", DB_ERR_EQUALS_EXPECTED,
       "Count(#18 WHERE(#1 CONST(1))) (position 19)"},
      {DB_TYPE_CALCFORMULA, "Sum(#18.#5 WHERE(#1=CONST(1))", DB_ERR_CLOSE_EXPECTED,
       "(position 29)"},
      {DB_TYPE_FILTERLIST3, "#1=CONST(1)", DB_ERR_FIELD_EXPECTED, "(position 3)"},
      {DB_TYPE_FILTERLIST3, "#1=FIELD(#2)", 0, ""},
      {DB_TYPE_FILTERLIST, "#1=CONST(1", DB_ERR_CLOSE_EXPECTED, "(position 10)"},
      {DB_TYPE_CALCFORMULA, "Lookup(#2000000004.#2 WHERE(#1=FIELD(UPPERLIMIT(#1))))", 0, ""},
      {DB_TYPE_FILTERLIST2, "#1=FIELD(UPPERLIMIT(#1))", DB_ERR_NAME_UNKNOWN, ""},
      {DB_TYPE_CALCFORMULA, "Total(#18.#5)", TYP_ERR_EVAL_INVALID_NAMES, ""},
  };
  for (const Case& c : cases) {
    Bytes out(1000, 0xEE);
    dbtest::Raised r =
        dbtest::raise([&] { TYP_Evaluate(out.data(), 1000, c.type, c.text, 0, nullptr, p); });
    EXPECT_EQ(r.code, c.code) << c.text << ": " << r.text;
    // A case that succeeds has written its value, so the check for an untouched buffer applies
    // only to the refusals.
    if (r.code == 0) continue;
    EXPECT_NE(r.text.find(c.shown), std::string::npos) << r.text;
    EXPECT_EQ(out, Bytes(1000, 0xEE)) << c.text;
  }
}

TEST_F(Formula, AValueLargerThanTheBufferIsRefused) {
  // Two fields and the terminating 0 need 12 bytes.
  u8 out[8];
  EXPECT_EQ(rttest::raisedBy([&] {
              TYP_Evaluate(out, sizeof out, DB_TYPE_FIELDLIST, "#1,#2", 0, nullptr, nullptr);
            }),
            DB_ERR_VALUE_TOO_LONG);
}

TEST_F(Formula, PermissionLettersFollowTheObjectType) {
  struct Case {
    const char* text;
    ErrorCode code;
    u32 mask;
  };
  // The letters r, i, m and d give the bits 1, 2, 4 and 8, x gives 0x10 and h gives 0x200, so
  // "rimdxh" is 0x0F + 0x10 + 0x200 = 0x21F. The object type may also be given by its number, as
  // in "6 4".
  const Case cases[] = {
      {"TableData 18=rimd", 0, 0x0F},
      {"TableData 18=rimdabcg", 0, 0x1EF},
      {"TableData 18=h", DB_ERR_PERMISSION_LETTER, 0},
      {"Table 18=h", 0, 0x200},
      {"Table 18=r", DB_ERR_PERMISSION_ONLY, 0},
      {"System 9130=x", DB_ERR_PERMISSION_ONLY, 0},
      {"6 4=rimdxh", 0, 0x21F},
      {"Report 3=H", 0, 0x200},  // letters are read through the lower-case table
  };
  for (const Case& c : cases) {
    Bytes v;
    ErrorCode code = rttest::raisedBy([&] { v = evaluate(DB_TYPE_PERMISSION, c.text); });
    EXPECT_EQ(code, c.code) << c.text;
    if (code == 0) {
      // A permission is object type, id and mask, with the mask in the third word at offset 8.
      EXPECT_EQ(RT_LoadLE32(v.data() + 8), c.mask) << c.text;
    }
  }
  Bytes list = evaluate(DB_TYPE_PERMISSIONLIST, "TableData 18=rimd,Table 18=h");
  // TableData is type 0, so a first word of 0 does not end the list; only an entry of three zeros
  // does.
  EXPECT_EQ(list, words({0, 18, 0x0F, 1, 18, 0x200, 0, 0, 0}));
  EXPECT_EQ(format(DB_TYPE_PERMISSIONLIST, list), "TableData 18=rimd,Table 18=h");
  std::string many = "Table 1=h";
  // With its end mark a list of 81 entries takes 82 * 12 = 984 bytes and would fit the buffer of
  // 1000, so the refusal comes from the list's own limit.
  for (int i = 2; i <= 81; i++) many += ",Table " + std::to_string(i) + "=h";
  EXPECT_EQ(rttest::raisedBy([&] { evaluate(DB_TYPE_PERMISSIONLIST, many); }),
            DB_ERR_VALUE_TOO_LONG);
}

TEST_F(Formula, ObjectIdentitiesRowsViewsAndFieldFilters) {
  installCatalogue();
  const TypParam p[] = {TypArg(DB_TYPE_TABLECONTEXT, &context), TypEnd()};
  EXPECT_EQ(evaluate(DB_TYPE_OBJID, "Table Customer"), words({1, 18}));
  EXPECT_EQ(format(DB_TYPE_OBJID, words({1, 18})), "Table Customer");
  EXPECT_EQ(format(DB_TYPE_OBJID, words({3, 50})), "Report 50");
  Bytes row = evaluate(DB_TYPE_OBJREC, "Table 18 Customer");
  EXPECT_EQ(RT_LoadLE32(row.data()), 1u);
  EXPECT_EQ(RT_LoadLE32(row.data() + 36), 18u);
  EXPECT_STREQ(reinterpret_cast<const char*>(row.data() + 40), "Customer");
  EXPECT_EQ(format(DB_TYPE_OBJREC, row), "Table 18 Customer");

  Bytes view =
      evaluate(DB_TYPE_VIEW, "SORTING(Kind,Number) ORDER(Descending) WHERE(Kind=FILTER(1..5))", p);
  Bytes filter = cat({Bytes{0x00, 0x87}, Bytes{'1', '.', '.', '5', 0}});
  EXPECT_EQ(
      view,
      cat({entry(0x134A, words({3, 1, 0})), entry(0x134B, words({1})),
           entry(0x136E, cat({entry(1, cat({words({1, 3}), entry(1, filter)})), end()})), end()}));
  EXPECT_EQ(format(DB_TYPE_VIEW, view, p),
            "SORTING(Kind,Number) ORDER(Descending) WHERE(Kind=FILTER(1..5))");

  // The comma separates the filters of the list, so a value that contains one has to stay in
  // quotes on the way back.
  Bytes ffl = evaluate(DB_TYPE_FIELDFILTERLIST, "Kind=<>2,Number='A,B'", p);
  EXPECT_EQ(format(DB_TYPE_FIELDFILTERLIST, ffl, p), "Kind=<>2,Number='A,B'");
  // Without the filter compiler the texts that need it are refused plainly.
  DB_FormulaHooks.filterCompile = nullptr;
  EXPECT_EQ(rttest::raisedBy([&] { evaluate(DB_TYPE_FIELDFILTERLIST, "Kind=1", p); }),
            DB_ERR_SERVICE_MISSING);
}

TEST_F(Formula, FilterValuesAreCompiledAndWrittenByTheFilterCompiler) {
  // Added before any text is evaluated. The catalogue points at this same template, so the
  // evaluator finds the new field through the hooks.
  DB_TDAddField(customer, 9, TYP_OPTION, 4, "Status");
  DB_TDSetFieldText(customer, 9, DB_PROP_OPTIONSTRING, "Open,Closed");
  installTables();
  const TypParam p[] = {TypArg(DB_TYPE_TABLECONTEXT, &context), TypEnd()};
  // The compiled form of "1..5" on an Integer field: range tokens with their
  // values in memory form, two comparisons, largest value 4.
  const Bytes range = {0x00, 0x87, 4,    2,    0, 0, 0, 0, 0x84, 4,    1, 0,
                       0,    0,    0x8A, 0x86, 4, 5, 0, 0, 0,    0x00, 0, 0};
  Bytes view = evaluate(DB_TYPE_VIEW, "SORTING(Kind) WHERE(Kind=FILTER(1..5))", p);
  // Without ORDER in the text the view has no 0x134B entry, and the formatter then leaves ORDER
  // out as well.
  EXPECT_EQ(view, cat({entry(0x134A, words({3, 0})),
                       entry(0x136E, cat({entry(1, cat({words({1, 3}), entry(1, range)})), end()})),
                       end()}));
  EXPECT_EQ(format(DB_TYPE_VIEW, view, p), "SORTING(Kind) WHERE(Kind=FILTER(1..5))");

  // Option captions of the field are understood and written back; patterns
  // are on.
  const std::string text = "Status=<>Closed,Number=AB*";
  Bytes ffl = evaluate(DB_TYPE_FIELDFILTERLIST, text, p);
  EXPECT_EQ(format(DB_TYPE_FIELDFILTERLIST, ffl, p), text);
  // Entries follow the order of the text, so Status comes first. Each holds the field number in 4
  // bytes and then the compiled filter, hence the 4 added to each offset below.
  const u8* first = TAG_EntryData(ffl.data());
  EXPECT_EQ(RT_LoadLE32(first), 9u);
  // "Closed" is the second caption of "Open,Closed" and is stored as its value 1, in four bytes
  // after the operator and the length.
  EXPECT_EQ(Bytes(first + 4 + DB_FLT_HEADER, first + 4 + DB_FLT_HEADER + 6),
            (Bytes{DB_FLT_NE, 4, 1, 0, 0, 0}));
  const u8* second = TAG_EntryData(TAG_Next(ffl.data()));
  // No operator was written before AB*, so the token is marked as implied as well as being a
  // pattern.
  EXPECT_EQ(second[4 + DB_FLT_HEADER], DB_FLT_IMPLIED | DB_FLT_PATTERN);

  // The compiler's errors come through; a 0 byte inside is text left over.
  EXPECT_EQ(rttest::raisedBy([&] { evaluate(DB_TYPE_FIELDFILTERLIST, "Kind=<", p); }),
            DB_ERR_FILTER_OP_VALUE);
  // Kind is an Integer without captions, so "Open" is no value for it, although the option field
  // Status would accept it.
  EXPECT_EQ(rttest::raisedBy([&] { evaluate(DB_TYPE_FIELDFILTERLIST, "Kind=Open", p); }),
            TYP_ERR_EVAL_INVALID);
  // The explicit length of 9 keeps the 0 byte and the "|2" after it; built from the literal alone
  // the string would end at "Kind=1".
  const std::string withNul("Kind=1\0|2", 9);
  EXPECT_EQ(rttest::raisedBy([&] { evaluate(DB_TYPE_FIELDFILTERLIST, withNul, p); }),
            DB_ERR_FILTER_LEFT);
}

TEST_F(Formula, ConstValuesWithAClosingParenthesisAreQuoted) {
  DB_TDAddField(customer, 2, TYP_TEXT, 31, "Name");
  installCatalogue();
  const TypParam p[] = {TypArg(DB_TYPE_TABLECONTEXT, &context), TypEnd()};
  // Without the quotes the value would end at the first closing parenthesis. They are not part of
  // the stored value, so the formatter has to see the parenthesis and put them back.
  Bytes v = evaluate(DB_TYPE_FILTERLIST2, "Name=CONST(\"a)b\")", p);
  EXPECT_EQ(
      v, cat({entry(1, cat({words({0, 2}), Bytes{0x00, 0x2D, 4, 0, 'a', ')', 'b', 0}})), end()}));
  EXPECT_EQ(format(DB_TYPE_FILTERLIST2, v, p), "Name=CONST(\"a)b\")");
}

}  // namespace

namespace {

TEST_F(Formula, ElementsAndTextsOfTheErrorArguments) {
  const FieldDesc* no = DB_TDTemplateField(customer, 1, nullptr);
  // The value of this type is the address of the description, so the calls below get a pointer to
  // a variable that holds it.
  uptr word = reinterpret_cast<uptr>(no);
  TypeCode type = 0;
  const void* e = TYP_GetElement(DB_TYPE_FIELDDESC, &word, 1, &type);
  EXPECT_EQ(type, TYP_TEXT);
  EXPECT_STREQ(static_cast<const char*>(e), "Number");
  e = TYP_GetElement(DB_TYPE_FIELDDESC, &word, 2, &type);
  EXPECT_EQ(RT_LoadLE32(e), 1u);
  e = TYP_GetElement(DB_TYPE_FIELDDESC, &word, 3, &type);
  // Derived from the size of 22 given in SetUp, and element 4 gives the same 20 as a number.
  // Element 1 is the caption "Number", whereas the text of the whole value below is the name
  // "No.".
  EXPECT_STREQ(static_cast<const char*>(e), "Code20");
  e = TYP_GetElement(DB_TYPE_FIELDDESC, &word, 4, &type);
  EXPECT_EQ(RT_LoadLE32(e), 20u);
  EXPECT_EQ(TYP_GetElement(DB_TYPE_FIELDDESC, &word, 5, &type), nullptr);
  EXPECT_EQ(format(DB_TYPE_FIELDDESC,
                   Bytes(reinterpret_cast<u8*>(&word), reinterpret_cast<u8*>(&word) + sizeof word)),
            "No.");

  const u32 fields[] = {3, 1, 0};
  DbKeyRef key;
  DB_KeyRefTD(&key, customer, fields, 0);
  e = TYP_GetElement(DB_TYPE_KEYREF, &key, 2, &type);
  // Asserted because the next line reads the element as a DbFieldRef. Elements count from 1, so 2
  // is field 1 and 3, past the end of the key, gives null.
  ASSERT_EQ(type, DB_TYPE_FIELDREF);
  EXPECT_EQ(static_cast<const DbFieldRef*>(e)->field, 1u);
  EXPECT_EQ(TYP_GetElement(DB_TYPE_KEYREF, &key, 3, &type), nullptr);
  Bytes keyBytes(reinterpret_cast<u8*>(&key), reinterpret_cast<u8*>(&key) + sizeof key);
  EXPECT_EQ(format(DB_TYPE_KEYREF, keyBytes), "Kind,No.");

  uptr td = reinterpret_cast<uptr>(customer);
  Bytes tdBytes(reinterpret_cast<u8*>(&td), reinterpret_cast<u8*>(&td) + sizeof td);
  EXPECT_EQ(format(DB_TYPE_TD, tdBytes), "Table 18 Customer");
  const u8 numbers[] = {DB_FMT_NUMBERS, 0};
  EXPECT_EQ(format(DB_TYPE_TD, tdBytes, nullptr, numbers), "Table 18");
  e = TYP_GetElement(DB_TYPE_TD, &td, 2, &type);
  EXPECT_EQ(RT_LoadLE32(e), 18u) << "other elements are those of its object row";

  // In a message: the composed text shows the table.
  dbtest::Raised r =
      dbtest::raise([&] { ERR_RaiseArgs(DB_ERR_NO_TABLE_CONTEXT, {DB_ArgTD(1, customer)}); });
  EXPECT_EQ(r.code, DB_ERR_NO_TABLE_CONTEXT);
}

TEST_F(Formula, FieldsOfATableDescriptionAsContext) {
  // The template builder evaluates with {2, the template}.
  DbTableContext byTD{DB_CONTEXT_TD, customer};
  const TypParam p[] = {TypArg(DB_TYPE_TABLECONTEXT, &byTD), TypEnd()};
  EXPECT_EQ(evaluate(DB_TYPE_FIELDLIST, "Kind,Number", p), words({3, 1, 0}));
  EXPECT_EQ(format(DB_TYPE_FIELDLIST, words({3, 1, 0}), p), "Kind,Number");
  // A table number needs the table service, which is not installed here.
  const TypParam q[] = {TypArg(DB_TYPE_TABLECONTEXT, &context), TypEnd()};
  EXPECT_EQ(rttest::raisedBy([&] { evaluate(DB_TYPE_FIELDLIST, "Kind", q); }),
            DB_ERR_SERVICE_MISSING);
  // Formatting falls back to the number where evaluating raises, so a value can still be shown
  // without the table service.
  EXPECT_EQ(format(DB_TYPE_FIELDLIST, words({3, 0}), q), "Field3");
  // As the template operations read property texts: against the template
  // itself ({2, the template}), the source table through the table service.
  installCatalogue();
  Bytes v = evaluate(DB_TYPE_CALCFORMULA, "Sum(Customer.Balance WHERE(Kind=FIELD(Kind)))", p);
  // Both sides of the filter are field 3, one found in the source table by its name and the other
  // in the context template. Here the two are the same table.
  EXPECT_EQ(v, cat({words({18, 5, 0, 0}), entry(1, words({2, 3, 3, 0})), end()}));
  // No length is passed, so the property's type has to work out from the value how much to store.
  // The comparison below shows that the filter list after the four head words was kept too.
  DB_TDSetFieldPropPtr(customer, 5, DB_PROP_CALCFORMULA, v.data());
  const u8* prop =
      TAG_Data(DB_FieldProps(DB_TDTemplateField(customer, 5, nullptr)), DB_PROP_CALCFORMULA);
  ASSERT_NE(prop, nullptr);
  EXPECT_EQ(Bytes(prop, prop + v.size()), v) << "sized by the class";
}

}  // namespace
