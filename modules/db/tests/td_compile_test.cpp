// Table descriptions: the record layout that templates compile to, the key
// data lists, the implicit key 0, every validation error with its arguments
// and note, and the limits at their boundaries.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db/field.h"
#include "db/td.h"
#include "db/td_template.h"
#include "db_fixture.h"
#include "rt/taglist.h"

using namespace rt;

namespace {

class TdCompile : public dbtest::DbTest {};

// Bytes appear in memory order, so the 16-bit value 28 reads "1C 00" in the expected strings;
// those strings assume a little-endian machine.
std::string hex(const u8* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// A segment or position list as hex, up to and including its 0 terminator.
std::string segments(const u8* p) {
  // A list that does not exist prints as "-", which differs from an empty one, "00 00 00 00". Key
  // 0 has no position list and so gives "-".
  if (!p) return "-";
  // The first 16-bit word is the total length, so the scan starts behind it. Entries of 4 bytes
  // follow, a length and an offset, until a length of 0. "1C 00 1C 00 00 00 00 00" is total 28,
  // one segment of 28 bytes at offset 0, then the end.
  size_t n = 2;
  for (;; n += 4) {
    i16 len;
    std::memcpy(&len, p + n, 2);
    if (!len) break;
  }
  return hex(p, n + 2);
}

std::string fieldList(const u32* list, u32 count) {
  std::string s;
  for (u32 i = 0; i < count; i++) s += (i ? "," : "") + std::to_string(list[i]);
  return s;
}

// "number@offset" of every field in record order, the sentinel as "|end".
std::string layout(const TD* td) {
  std::string s;
  for (u32 i = 0, n = DB_TDFieldSlots(td); i < n; i++) {
    const FieldDesc* f = DB_TDFieldAt(td, i);
    // The sentinel is the descriptor with field number 0. Its offset is where the last field ends,
    // disabled fields included, so it can exceed the size the record is computed from.
    if (!f->number) {
      s += "|" + std::to_string(f->offset);
      break;
    }
    s += (i ? " " : "") + std::to_string(f->number) + "@" + std::to_string(f->offset);
  }
  return s;
}

// Writes the name tag straight into the template's field array, so that a test can plant a name
// that compiling must refuse. The size counts the terminating zero.
void setName(TD* t, u32 f, const char* name) {
  u32 index;
  DB_TDTemplateField(t, f, &index);
  DA_SetTag(DB_TDFieldArrayDesc(t), index, DB_PROP_FIELDNAME, name,
            static_cast<u32>(std::strlen(name) + 1));
}

// Each case builds a template, compiles it and compares offsets, sizes and key lists with literal
// values. The keys vector holds four strings per key, in the order named beside it.
TEST_F(TdCompile, TemplatesCompileToTheirRecordLayouts) {
  struct Case {
    const char* what;
    std::function<void(TD*)> build;
    const char* layout;
    i32 recordSize, storedSize, pkLength;
    std::vector<const char*> keys;  // per key: segments / SumIndex / extended list / positions
  } cases[] = {
      {"primary key first in key order, FlowField after the stored fields, disabled last",
       [](TD* t) {
         // Sizes are rounded up to 4 bytes: this 22-byte Code takes 24 and the 31-byte Text takes
         // 32. With key 0 on (10, 1), Date lies at 0, No. at 4 and Name at 28.
         DB_TDAddField(t, 1, TYP_CODE, 22, "No.");
         DB_TDAddField(t, 2, TYP_TEXT, 31, "Name");
         DB_TDAddField(t, 3, TYP_DECIMAL, 12, "Amount");
         DB_TDSetFieldProp(t, 3, DB_PROP_FIELDCLASS, DB_CLASS_FLOWFIELD);
         DB_TDAddField(t, 4, TYP_INTEGER, 4, "Qty");
         DB_TDAddField(t, 5, TYP_BOOLEAN, 4, "Blocked");
         // The disabled field lands at 88, behind the FlowField, and the record size is computed
         // from 88 without it. The stored size ends earlier still, at 76, where the FlowField
         // begins.
         DB_TDSetFieldProp(t, 5, DB_PROP_ENABLED, 0);
         DB_TDAddField(t, 6, TYP_DECIMAL, 12, "Balance");
         DB_TDAddField(t, 10, TYP_DATE, 4, "Date");
         DB_TDAddKey(t, {10, 1});
         // The primary key is appended, giving 2,10,1. Its segments are 32 bytes from offset 28
         // and 28 bytes from offset 0, together 60 (3C). The position list tells where the primary
         // key fields lie within this key: 4 bytes at 32 and 24 bytes at 36. The SumIndex list
         // points at field 6: 12 bytes at 64.
         DB_TDAddKey(t, {2}, {6});
       },
       "10@0 1@4 2@28 4@60 6@64 3@76 5@88|92",
       DB_RecSizeFor(88),
       76,
       28,
       {"1C 00 1C 00 00 00 00 00", "00 00 00 00", "10,1", "-",
        "3C 00 20 00 1C 00 1C 00 00 00 00 00", "0C 00 0C 00 40 00 00 00", "2,10,1",
        "1C 00 04 00 20 00 18 00 24 00 00 00"}},
      {"no key: key 0 on the lowest-numbered stored field",
       [](TD* t) {
         // Field 3 has the lowest number but is a FlowField and not stored, so the implicit key
         // falls on field 5. That field moves to offset 0 with its 250 bytes rounded to 252 (FC),
         // and field 7 follows at 252.
         DB_TDAddField(t, 7, TYP_INTEGER, 4, "B");
         DB_TDAddField(t, 3, TYP_DECIMAL, 12, "Flow");
         DB_TDSetFieldProp(t, 3, DB_PROP_FIELDCLASS, DB_CLASS_FLOWFIELD);
         DB_TDAddField(t, 5, TYP_TEXT, 250, "A");
       },
       "5@0 7@252 3@256|268",
       DB_RecSizeFor(268),
       256,
       252,
       {"FC 00 FC 00 00 00 00 00", "00 00 00 00", "5", "-"}},
      {"adjacent key fields merge into one segment, others do not",
       [](TD* t) {
         DB_TDAddField(t, 1, TYP_INTEGER, 4, "A");
         DB_TDAddField(t, 2, TYP_INTEGER, 4, "B");
         DB_TDAddField(t, 3, TYP_INTEGER, 4, "C");
         DB_TDAddField(t, 4, TYP_TEXT, 250, "D");
         DB_TDAddKey(t, {1});
         // Fields 2 and 3 lie at 4 and 8 in key order, so they form one segment of 8 bytes at 4.
         // The appended field 1 at offset 0 does not continue it and gets its own segment.
         DB_TDAddKey(t, {2, 3});
         // The same fields in falling order give three segments, at 8, 4 and 0: merging needs the
         // next key field to start where the previous one ends.
         DB_TDAddKey(t, {3, 2});
       },
       "1@0 2@4 3@8 4@12|264",
       DB_RecSizeFor(264),
       264,
       4,
       {"04 00 04 00 00 00 00 00", "00 00 00 00", "1", "-", "0C 00 08 00 04 00 04 00 00 00 00 00",
        "00 00 00 00", "2,3,1", "04 00 04 00 08 00 00 00",
        "0C 00 04 00 08 00 04 00 04 00 04 00 00 00 00 00", "00 00 00 00", "3,2,1",
        "04 00 04 00 08 00 00 00"}},
  };
  for (Case& c : cases) {
    TD* tpl = DB_NewTDTemplate(50000, "Item");
    c.build(tpl);
    TD* td = DB_TDFromTemplate(tpl, nullptr);
    EXPECT_EQ(layout(td), c.layout) << c.what;
    EXPECT_EQ(td->recordSize, c.recordSize) << c.what;
    EXPECT_EQ(td->storedSize, c.storedSize) << c.what;
    EXPECT_EQ(td->pkLength, c.pkLength) << c.what;
    // An assertion rather than an expectation, because the loop below indexes c.keys by four
    // entries per key.
    ASSERT_EQ(DB_TDKeyCount(td) * 4, c.keys.size()) << c.what;
    for (u32 k = 0; k < DB_TDKeyCount(td); k++) {
      u32 count = 0;
      const u32* list = DB_TDKeyFieldList(td, k, &count);
      EXPECT_EQ(segments(DB_TDKeySegments(td, k)), c.keys[4 * k]) << c.what << " key " << k;
      EXPECT_EQ(segments(DB_TDSumSegments(td, k)), c.keys[4 * k + 1]) << c.what << " key " << k;
      EXPECT_EQ(fieldList(list, count), c.keys[4 * k + 2]) << c.what << " key " << k;
      EXPECT_EQ(segments(DB_TDKeyPositions(td, k)), c.keys[4 * k + 3]) << c.what << " key " << k;
    }
    // The template is left as it was.
    EXPECT_EQ(tpl->isTemplate, 1u);
    // The compiled description is separate from its template, so both are freed.
    EXPECT_EQ(td->isTemplate, 0u);
    MEM_Free(td);
    MEM_Free(tpl);
  }
}

TEST_F(TdCompile, CountsFlagsAndReaders) {
  TD* tpl = DB_NewTDTemplate(50001, "Counts");
  DB_TDAddField(tpl, 1, TYP_INTEGER, 4, "No.");
  DB_TDAddField(tpl, 2, TYP_DECIMAL, 12, "Flow");
  DB_TDSetFieldProp(tpl, 2, DB_PROP_FIELDCLASS, DB_CLASS_FLOWFIELD);
  DB_TDAddField(tpl, 3, TYP_VALUEREF, 8, "Picture");
  DB_TDAddField(tpl, 4, TYP_INTEGER, 4, "Off");
  DB_TDSetFieldProp(tpl, 4, DB_PROP_ENABLED, 0);
  DB_TDAddKey(tpl, {1});
  TD* td = DB_TDFromTemplate(tpl, nullptr);
  EXPECT_EQ(DB_TDFieldCount(td, 0), 3u);  // FlowFields count, disabled fields not
  EXPECT_EQ(DB_TDFieldCount(td, DB_FIELDS_ALL), 4u);
  // Fields 1 and 3 count as normal. The FlowField and the disabled field do not, although the
  // FlowField is part of the count of 3 above.
  EXPECT_EQ(td->normalCount, 2u);
  EXPECT_EQ(td->hasBlob, 1u);
  EXPECT_EQ(DB_TDField(td, 2, 0)->flags, DB_FIELD_FLOWFIELD | DB_FIELD_ENABLED);
  EXPECT_EQ(DB_TDField(td, 1, 0)->flags, DB_FIELD_ENABLED | DB_FIELD_ENABLED_NORMAL);
  EXPECT_EQ(DB_TDField(td, 0, 0), nullptr);  // the sentinel is never found
  // The field is called "Picture"; the search by name ignores case.
  EXPECT_EQ(DB_TDFieldByName(td, "PICTURE")->number, 3u);
  EXPECT_EQ(dbtest::raise([&] { DB_TDField(td, 9, 1); }).code, DB_ERR_NO_FIELD);
  // The last enabled field's successor is the disabled one.
  EXPECT_EQ(DB_FieldNext(DB_TDField(td, 2, 0), 0), nullptr);
  // The record order is 1, 3, 2, 4: stored fields, then the FlowField, then the disabled one.
  // Stepping on from field 2 reaches field 4 only when all fields are asked for.
  EXPECT_EQ(DB_FieldNext(DB_TDField(td, 2, 0), DB_FIELDS_ALL)->number, 4u);
  MEM_Free(td);
  MEM_Free(tpl);
}

TEST_F(TdCompile, FindKeyCountsBytesWithoutTheTerminator) {
  TD* tpl = DB_NewTDTemplate(50002, "Keys");
  for (u32 f = 1; f <= 6; f++)
    DB_TDAddField(tpl, f, TYP_INTEGER, 4, ("F" + std::to_string(f)).c_str());
  DB_TDAddKey(tpl, {1});
  DB_TDAddKey(tpl, {5, 6});
  DB_TDAddKey(tpl, {5});
  // With the primary key appended, the keys are 0: (1), 1: (5,6,1) and 2: (5,1).
  TD* td = DB_TDFromTemplate(tpl, nullptr);
  const u32 five[] = {5, 0};
  // No key has index 99, so the checks on k show that the search wrote its result.
  u32 k = 99;
  // Key 1 (5,6,1) comes first and begins with 5; exact asks for (5,1).
  EXPECT_EQ(DB_TDFindKey(td, five, &k, 4, 0, 1), 1u);
  EXPECT_EQ(k, 1u);
  const u32 fiveOne[] = {5, 1, 0};
  // The size is given in bytes without the closing 0: 8 for two field numbers, 4 for one. An exact
  // search compares against the extended list, so (5,1) matches key 2, which was added as (5).
  EXPECT_EQ(DB_TDFindKey(td, fiveOne, &k, 8, 1, 1), 1u);
  EXPECT_EQ(k, 2u);
  EXPECT_EQ(DB_TDFindBestKey(td, five, &k, 4, 0, 1, 1), 1u);
  EXPECT_EQ(k, 2u);  // (5,1) is shorter beyond the prefix than (5,6,1)
  const u32 two[] = {2, 0};
  // Field 2 is in no key, so nothing is found.
  EXPECT_EQ(DB_TDFindKey(td, two, &k, 4, 0, 1), 0u);
  MEM_Free(td);
  MEM_Free(tpl);
}

// ---- validation errors --------------------------------------------------------------------

// The base template: a valid table that each row breaks in one way.
TD* baseTemplate() {
  TD* t = DB_NewTDTemplate(50000, "Item");
  DB_TDAddField(t, 1, TYP_CODE, 22, "No.");
  DB_TDAddField(t, 2, TYP_TEXT, 31, "Description");
  DB_TDAddField(t, 3, TYP_DECIMAL, 12, "Amount");
  DB_TDAddField(t, 4, TYP_DECIMAL, 12, "Flow");
  DB_TDSetFieldProp(t, 4, DB_PROP_FIELDCLASS, DB_CLASS_FLOWFIELD);
  DB_TDAddField(t, 5, TYP_INTEGER, 4, "Filter");
  DB_TDSetFieldProp(t, 5, DB_PROP_FIELDCLASS, DB_CLASS_FLOWFILTER);
  DB_TDAddField(t, 6, TYP_INTEGER, 4, "Off");
  DB_TDSetFieldProp(t, 6, DB_PROP_ENABLED, 0);
  DB_TDAddField(t, 7, TYP_VALUEREF, 8, "Picture");
  DB_TDAddKey(t, {1});
  return t;
}

void addKey(TD* t, std::initializer_list<u32> keys, std::initializer_list<u32> sums = {}) {
  DB_TDAddKey(t, keys, sums);
}

// noteValue is compared as a field number or as a key index, depending on noteKinds; for a note on
// the table it is not compared.
struct ErrorRow {
  const char* what;
  std::function<void(TD*)> mutate;
  ErrorCode code;
  u32 noteKinds;
  u32 noteValue;  // the field number or key index noted
  const char* text;
};

void runRows(const std::vector<ErrorRow>& rows) {
  for (const ErrorRow& r : rows) {
    TD* t = baseTemplate();
    // The mutation itself must not raise. This way the error checked below is known to come from
    // compiling the template.
    ASSERT_EQ(dbtest::raise([&] { r.mutate(t); }).text, "") << r.what;
    TDErrorNote note{};
    // MEM_Free is reached only if compiling succeeds, so a row that unexpectedly compiles does not
    // leak its result. It then fails on the code and text.
    dbtest::Raised got = dbtest::raise([&] { MEM_Free(DB_TDFromTemplate(t, &note)); });
    EXPECT_EQ(got.code, r.code) << r.what;
    EXPECT_EQ(got.text, r.text) << r.what;
    // The property bit is masked out, so a row does not state whether the note also names a
    // property.
    EXPECT_EQ(note.kinds & ~DB_NOTE_PROPERTY, r.noteKinds) << r.what;
    if (r.noteKinds & DB_NOTE_FIELD) {
      EXPECT_EQ(note.field, r.noteValue) << r.what;
    }
    if (r.noteKinds & DB_NOTE_KEY) {
      EXPECT_EQ(note.key, r.noteValue) << r.what;
    }
    MEM_Free(t);
  }
}

constexpr u32 F = DB_NOTE_FIELD, K = DB_NOTE_KEY, T = DB_NOTE_TABLE;

TEST_F(TdCompile, EachValidationErrorWithItsArguments) {
  const char* name31 = "abcdefghijabcdefghijabcdefghijX";
  std::vector<ErrorRow> rows = {
      {"only FlowFields",
       [](TD* t) {
         // Field 4 already is a FlowField, 5 a FlowFilter and 6 is disabled. Turning these four
         // into FlowFields therefore leaves the table without a stored field.
         for (u32 f : {1, 2, 3, 7}) DB_TDSetFieldProp(t, f, DB_PROP_FIELDCLASS, DB_CLASS_FLOWFIELD);
       },
       DB_ERR_NO_FIELDS, T, 0, "The table td50000 has no fields."},
      {"field number 0", [](TD* t) { DB_TDAddField(t, 0, TYP_INTEGER, 4, "Zero"); },
       DB_ERR_FIELD_NUMBER_ZERO, F, 0,
       "Field number 0 is not allowed (field field0 of table td50000)."},
      {"field number too high", [](TD* t) { DB_TDAddField(t, 1000000000, TYP_INTEGER, 4, "Big"); },
       DB_ERR_FIELD_NUMBER, F, 1000000000,
       "The field number of field field1000000000 in table td50000 must lie from 1 to 999999999."},
      {"number twice", [](TD* t) { DB_TDAddField(t, 2, TYP_INTEGER, 4, "Again"); },
       DB_ERR_FIELD_TWICE, F, 2, "The field number of field field2 occurs twice in table td50000."},
      {"no type",
       [](TD* t) {
         DB_TDAddField(t, 8, TYP_INTEGER, 4, "None");
         // The field is added with a valid type and the type is cleared afterwards in the
         // template, where only compiling looks at it again.
         DB_TDTemplateField(t, 8, nullptr)->type = 0;
       },
       DB_ERR_FIELD_NO_TYPE, F, 8, "The field field8 of table td50000 has no data type."},
      {"Text without length", [](TD* t) { DB_TDRemoveFieldProp(t, 2, DB_PROP_LENGTH); },
       DB_ERR_NO_LENGTH, F, 2, "A Text or Code field of table td50000 has no length."},
      {"length 0", [](TD* t) { DB_TDSetFieldProp(t, 2, DB_PROP_LENGTH, 0); }, DB_ERR_LENGTH_SMALL,
       F, 2, "A field of table td50000 is too short: length 0, at least 1 is required."},
      {"length 251", [](TD* t) { DB_TDSetFieldProp(t, 2, DB_PROP_LENGTH, 251); },
       DB_ERR_LENGTH_LARGE, F, 2,
       "A field of table td50000 is too long: length 251, at most 250 is allowed."},
      {"no name", [](TD* t) { DB_TDRemoveFieldProp(t, 3, DB_PROP_FIELDNAME); }, DB_ERR_NO_NAME, F,
       3, "A field of table td50000 has no name."},
      {"name of 31 characters", [&](TD* t) { setName(t, 3, name31); }, DB_ERR_NAME_LONG, F, 3,
       "A field name in table td50000 is too long: 31 characters, at most 30 are allowed."},
      {"name with a double quote", [](TD* t) { setName(t, 3, "A\"B"); }, DB_ERR_NAME_CHARACTER, F,
       3,
       "A field name in table td50000 contains a character that is not allowed (such as a "
       "double quote or a control character)."},
      {"Option without option string", [](TD* t) { DB_TDAddField(t, 8, TYP_OPTION, 4, "Kind"); },
       DB_ERR_NO_OPTIONS, F, 8, "An option field of table td50000 has no option string."},
      {"CalcFormula on a normal field",
       [](TD* t) {
         const u8 formula[20] = {};
         u32 index;
         DB_TDTemplateField(t, 3, &index);
         // Field 3 keeps its normal class, so a formula tag on it is enough for the refusal.
         DA_SetTag(DB_TDFieldArrayDesc(t), index, DB_PROP_CALCFORMULA, formula, sizeof formula);
       },
       DB_ERR_FORMULA_CLASS, F, 3,
       "A field of table td50000 has a calculation formula but is not a FlowField."},
      {"initial value of another type",
       [](TD* t) {
         const u8 init[8] = {0x00, 0x87, 4, 0, 1, 0, 0, 0};
         u32 index;
         DB_TDTemplateField(t, 3, &index);
         DA_SetTag(DB_TDFieldArrayDesc(t), index, DB_PROP_INITVALUE, init, sizeof init);
       },
       DB_ERR_INIT_TYPE, F, 3,
       "The initial value of a field in table td50000 has another type than the field."},
      {"initial value longer than the field",
       [](TD* t) {
         u8 init[44] = {0x00, 0x2D, 40, 0};
         u32 index;
         DB_TDTemplateField(t, 2, &index);
         DA_SetTag(DB_TDFieldArrayDesc(t), index, DB_PROP_INITVALUE, init, sizeof init);
       },
       DB_ERR_INIT_LENGTH, F, 2,
       "The initial value of a field in table td50000 is longer than the field."},
      {"names equal through table 3", [](TD* t) { setName(t, 3, "DESCRIPTION"); },
       DB_ERR_NAME_TWICE, F, 3, "The field name field3 occurs more than once in table td50000."},
      {"key without key fields", [](TD* t) { addKey(t, {}, {3}); }, DB_ERR_NO_KEY_FIELDS, K, 1,
       "A key of table td50000 has no fields."},
      {"key field missing", [](TD* t) { addKey(t, {9}); }, DB_ERR_KEYFIELD_MISSING, K, 1,
       "The key field fref9 is not a field of table td50000 (key key9)."},
      {"SumIndex field missing", [](TD* t) { addKey(t, {2}, {9}); }, DB_ERR_SUMFIELD_MISSING, K, 1,
       "The SumIndex field fref9 is not a field of table td50000 (key key9)."},
      {"key field disabled", [](TD* t) { addKey(t, {6}); }, DB_ERR_KEYFIELD_DISABLED, K, 1,
       "A key field of table td50000 is not enabled (key key6)."},
      {"key field FlowField", [](TD* t) { addKey(t, {4}); }, DB_ERR_KEYFIELD_FLOWFIELD, K, 1,
       "A key field of table td50000 is a FlowField (key key4)."},
      {"key field FlowFilter", [](TD* t) { addKey(t, {5}); }, DB_ERR_KEYFIELD_FLOWFILTER, K, 1,
       "A key field of table td50000 is a FlowFilter field (key key5)."},
      {"key field BLOB", [](TD* t) { addKey(t, {7}); }, DB_ERR_KEYFIELD_BLOB, K, 1,
       "A BLOB field of table td50000 cannot be a key field (key key7)."},
      {"key field twice",
       [](TD* t) {
         // The extended list would read 2,2,1, but the message names the key as it was given,
         // key2,2.
         addKey(t, {2, 2});
       },
       DB_ERR_KEYFIELD_TWICE, K, 1,
       "A field appears more than once in the key key2,2 of table td50000."},
      {"SumIndex disabled", [](TD* t) { addKey(t, {2}, {6}); }, DB_ERR_SUMFIELD_DISABLED, K, 1,
       "A SumIndex field of table td50000 is not enabled (key key6)."},
      {"SumIndex FlowField", [](TD* t) { addKey(t, {2}, {4}); }, DB_ERR_SUMFIELD_FLOWFIELD, K, 1,
       "A SumIndex field of table td50000 is a FlowField (key key4)."},
      {"SumIndex FlowFilter", [](TD* t) { addKey(t, {2}, {5}); }, DB_ERR_SUMFIELD_FLOWFILTER, K, 1,
       "A SumIndex field of table td50000 is a FlowFilter field (key key5)."},
      {"SumIndex BLOB", [](TD* t) { addKey(t, {2}, {7}); }, DB_ERR_SUMFIELD_BLOB, K, 1,
       "A BLOB field of table td50000 cannot be a SumIndex field (key key7)."},
      {"SumIndex not Decimal", [](TD* t) { addKey(t, {2}, {2}); }, DB_ERR_SUMFIELD_TYPE, K, 1,
       "A SumIndex field of table td50000 must be of type Decimal (key key2)."},
      {"SumIndex twice",
       [](TD* t) {
         addKey(t, {2}, {3, 3});
       },
       DB_ERR_SUMFIELD_TWICE, K, 1,
       "A field appears more than once among the SumIndex fields key3,3 of table td50000."},
      {"primary key property 0x1373 false",
       [](TD* t) {
         const u32 no = 0;
         // Set on key 0, which is the primary key, so the expected note is key 0 and not 1 as in
         // the rows that add a key.
         DB_TDSetKeyProp(t, 0, DB_PROP_1373, &no, 4);
       },
       DB_ERR_KEY_1373, K, 0,
       "The property type2304 of the primary key of table td50000 must be type34048."},
      {"primary key disabled",
       [](TD* t) {
         const u32 no = 0;
         DB_TDSetKeyProp(t, 0, DB_PROP_KEYENABLED, &no, 4);
       },
       DB_ERR_KEY0_DISABLED, K, 0, "The primary key of table td50000 cannot be disabled."},
      {"key longer than 252 bytes",
       [](TD* t) {
         // 250 characters take 251 bytes, rounded to 252. The appended primary key adds 24, which
         // makes the 276 bytes in the message.
         DB_TDSetFieldProp(t, 2, DB_PROP_LENGTH, 250);
         addKey(t, {2});
       },
       DB_ERR_KEY_LONG, K, 1,
       "The key key2,1 of table td50000 is too long: 276 bytes, at most 252 are allowed."},
      {"same extended fields as an earlier key",
       [](TD* t) {
         // Duplicates are judged after the primary key is appended: (2) becomes 2,1 and so equals
         // the second key. The later of the two, index 2, is the one reported.
         addKey(t, {2});
         addKey(t, {2, 1});
       },
       DB_ERR_KEY_TWICE, K, 2,
       "The key key2,1 of table td50000 has the same fields as an earlier key."},
      {"extended list a prefix of an earlier one",
       [](TD* t) {
         // Field 1 is already in the first key and is not appended again, so that key stays 2,1,3.
         // The second becomes 2,1, which is how the first begins.
         addKey(t, {2, 1, 3});
         addKey(t, {2});
       },
       DB_ERR_KEY_TWICE, K, 2,
       "The key key2,1 of table td50000 has the same fields as an earlier key."},
      {"stored record over 4000 bytes",
       [](TD* t) {
         // 16 texts of 251 bytes take 252 each, 4032 together. The stored base fields 1, 2, 3 and
         // 7 add 24 + 32 + 12 + 8 = 76, which gives 4108.
         for (u32 f = 10; f < 26; f++)
           DB_TDAddField(t, f, TYP_TEXT, 251, ("T" + std::to_string(f)).c_str());
       },
       DB_ERR_RECORD_LARGE, T, 0,
       "The records of table td50000 are too large: 4108 bytes, at most 4000 are allowed."},
  };
  runRows(rows);
}

// Fields 1..n of type Integer named "Fn".
TD* integers(u32 n) {
  TD* t = DB_NewTDTemplate(50003, "Many");
  for (u32 f = 1; f <= n; f++)
    DB_TDAddField(t, f, TYP_INTEGER, 4, ("F" + std::to_string(f)).c_str());
  return t;
}

// Takes over the template and frees it whether or not compiling raises, so callers can pass a
// freshly built one. The result is 0 when the template is accepted.
ErrorCode compiled(TD* t) {
  ErrorCode c = dbtest::raise([&] { MEM_Free(DB_TDFromTemplate(t, nullptr)); }).code;
  MEM_Free(t);
  return c;
}

// Each limit is tried at the largest accepted value and at one more, which pins both the number
// and the side of the comparison.
TEST_F(TdCompile, LimitsAtTheirBoundaries) {
  auto text = [](i32 length) {
    TD* t = DB_NewTDTemplate(50003, "Text");
    // The parameter is a length in characters, while a Text value needs one byte more.
    DB_TDAddField(t, 1, TYP_TEXT, length + 1, "T");
    return t;
  };
  EXPECT_EQ(compiled(text(250)), 0u);
  EXPECT_EQ(compiled(text(251)), DB_ERR_LENGTH_LARGE);

  auto named = [](const std::string& name) {
    TD* t = integers(1);
    setName(t, 1, name.c_str());
    return t;
  };
  EXPECT_EQ(compiled(named(std::string(30, 'N'))), 0u);
  EXPECT_EQ(compiled(named(std::string(31, 'N'))), DB_ERR_NAME_LONG);
  // DB_NewTDTemplate cuts a table name to 30 characters.
  TD* cut = DB_NewTDTemplate(1, std::string(40, 'x').c_str());
  EXPECT_EQ(std::strlen(cut->obj.name), 30u);
  MEM_Free(cut);

  auto keys = [](u32 n) {
    TD* t = integers(n);
    // Key 1 comes first and becomes the primary key (1). The others are (k,1), so no two have the
    // same fields.
    for (u32 k = 1; k <= n; k++) DB_TDAddKey(t, {k});
    return t;
  };
  EXPECT_EQ(compiled(keys(40)), 0u);
  EXPECT_EQ(compiled(keys(41)), DB_ERR_KEYS_MANY);

  EXPECT_EQ(compiled(integers(500)), 0u);
  EXPECT_EQ(compiled(integers(501)), DB_ERR_FIELDS_MANY);

  auto extended = [](u32 n) {
    TD* t = integers(n);
    DB_TDAddKey(t, {1});
    // An empty key is added to obtain index 1, and its field list is set below once it has been
    // built. Left empty, it would be refused for having no fields.
    DB_TDAddKey(t, {});
    // A key over fields n..2 in falling order (so no two segments merge); the
    // primary key field 1 is appended.
    std::vector<u32> list;
    for (u32 f = n; f >= 2; f--) list.push_back(f);
    // The list ends with a 0, which the size passed below includes. Fields n to 2 are n - 1
    // entries; the appended field 1 makes n, so extended(20) has exactly 20.
    list.push_back(0);
    DB_TDSetKeyProp(t, 1, DB_PROP_KEYFIELDS, list.data(), static_cast<u32>(4 * list.size()));
    return t;
  };
  EXPECT_EQ(compiled(extended(20)), 0u);
  EXPECT_EQ(compiled(extended(21)), DB_ERR_KEY_FIELDS_MANY);

  auto sums = [](u32 n) {
    TD* t = DB_NewTDTemplate(50003, "Sums");
    // Number 100 keeps the key field clear of the Decimals, which are numbered 1 to n and all
    // serve as SumIndex fields.
    DB_TDAddField(t, 100, TYP_INTEGER, 4, "K");
    for (u32 f = 1; f <= n; f++)
      DB_TDAddField(t, f, TYP_DECIMAL, 12, ("D" + std::to_string(f)).c_str());
    std::vector<u32> list;
    for (u32 f = 1; f <= n; f++) list.push_back(f);
    list.push_back(0);
    const u32 key[] = {100, 0};
    DB_TDAddKeyLists(t, key, list.data());
    return t;
  };
  EXPECT_EQ(compiled(sums(20)), 0u);
  EXPECT_EQ(compiled(sums(21)), DB_ERR_SUM_FIELDS_MANY);
}

TEST_F(TdCompile, KeyDataAndRecordSizeLimits) {
  // 39 keys of 19 fields two apart (no segment merges) plus the primary key:
  // their segment lists together pass 3308 bytes.
  TD* t = integers(80);
  DB_TDAddKey(t, {1});
  for (u32 k = 0; k < 39; k++) {
    std::vector<u32> list;
    // Steps of two leave a 4-byte gap between neighbours, so each field keeps its own segment. The
    // highest number is 2 + 38 + 36 = 76, within the 80 fields. With field 1 appended a key has 20
    // fields, the most allowed, so that check does not strike first.
    for (u32 i = 0; i < 19; i++) list.push_back(2 + k + 2 * i);
    list.push_back(0);
    DB_TDAddKeyLists(t, list.data(), nullptr);
  }
  TDErrorNote note{};
  dbtest::Raised r = dbtest::raise([&] { MEM_Free(DB_TDFromTemplate(t, &note)); });
  // A key's segment list takes 2 + 20 * 4 + 2 = 84 bytes, 39 of them 3276. The primary key's list
  // adds 8 and the 40 empty SumIndex lists 4 each, 160 in all: 3444.
  EXPECT_EQ(r.code, DB_ERR_KEY_DATA_LARGE);
  EXPECT_EQ(r.text,
            "The keys of table td50003 are too large: 3444 bytes, at most 3308 are allowed.");
  // The limit concerns the sum over the keys, so the note names the table and no single key.
  EXPECT_EQ(note.kinds, DB_NOTE_TABLE);
  MEM_Free(t);

  // FlowFields are not stored and not limited by the 4000 bytes, but every
  // offset must stay within 32767: 130 FlowField texts of 250 would wrap.
  auto flows = [](u32 n) {
    // Field 1 is the one stored field and carries the implicit primary key, so the stored record
    // stays at 4 bytes however many FlowFields follow.
    TD* f = integers(1);
    for (u32 i = 0; i < n; i++) {
      DB_TDAddField(f, 100 + i, TYP_TEXT, 251, ("X" + std::to_string(i)).c_str());
      DB_TDSetFieldProp(f, 100 + i, DB_PROP_FIELDCLASS, DB_CLASS_FLOWFIELD);
    }
    return f;
  };
  TD* ok = DB_TDFromTemplate(flows(129), nullptr);
  // A FlowField text takes 252 bytes, so the fields end at 4 + 129 * 252 = 32512.
  EXPECT_EQ(ok->recordSize, DB_RecSizeFor(4 + 129 * 252));
  MEM_Free(ok);
  TD* big = flows(130);
  r = dbtest::raise([&] { MEM_Free(DB_TDFromTemplate(big, nullptr)); });
  EXPECT_EQ(r.code, DB_ERR_RECORD_LARGE);
  // 130 texts end at 32764, still below 32767. The size compared with the limit is the one
  // DB_RecSizeFor makes of it, and the message reports that size.
  EXPECT_EQ(r.text, "The records of table td50003 are too large: " +
                        std::to_string(DB_RecSizeFor(4 + 130 * 252)) +
                        " bytes, at most 32767 are allowed.");
  MEM_Free(big);
}

TEST_F(TdCompile, SameStoredLayoutIsRememberedPerPairNotPerAddress) {
  TD* a = DB_TDFromTemplate(integers(3), nullptr);
  TD* b = DB_TDFromTemplate(integers(3), nullptr);
  // a and b are separate objects with equal fields, so the match comes from comparing layouts and
  // not pointers.
  EXPECT_EQ(DB_TDSameStoredLayout(a, b), 1u);
  EXPECT_EQ(DB_TDSameStoredLayout(a, b), 1u);  // from the memo
  // b goes; whatever takes its place is compared afresh.
  MEM_Free(b);
  // The allocator may give c the address b had. An answer remembered by address alone would then
  // still be 1, although c has four fields and a has three.
  TD* c = DB_TDFromTemplate(integers(4), nullptr);
  EXPECT_EQ(DB_TDSameStoredLayout(a, c), 0u);
  MEM_Free(a);
  MEM_Free(c);
}

}  // namespace
