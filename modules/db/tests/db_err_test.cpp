// The record runtime's error core: the catch list's life, the rewrites of the
// raise, object errors and the typed value record.
#include <gtest/gtest.h>

#include <cstring>

#include "db/db_err.h"
#include "db/td_template.h"
#include "db_fixture.h"

using namespace rt;

namespace {

// Follows errors from the failing call to the composed text: a caught code is used up by the
// operation that takes it, and an uncaught one may be rewritten to a more specific code first.
// Tests that expect an error run the call through dbtest::raise, which returns its code and text.
// The rewrite tests also call DB_RaiseForm, which fills in a form without raising, so that code
// and arguments can be compared directly. The catch list is shared state, so the order of calls
// within a test matters.
class DbErr : public dbtest::DbTest {};

TEST_F(DbErr, CatchListIsTakenOnceAndOtherwiseLeftSet) {
  DB_Catch({DB_ERR_NOT_FOUND, DB_ERR_EXISTS});
  // An operation that does not take the list leaves it for the next one.
  EXPECT_EQ(DB_CatchList.count, 2);
  CatchList taken;
  // Taking hands both codes to the caller's list and empties the shared one.
  DB_CatchTake(&taken);
  EXPECT_EQ(taken.count, 2);
  EXPECT_TRUE(ERR_IsCaught(&taken, DB_ERR_EXISTS));
  EXPECT_EQ(DB_CatchList.count, 0);
  {
    DbTakenCatch second;
    // The list was already taken above, so this second taker holds nothing.
    EXPECT_FALSE(second.holds(DB_ERR_NOT_FOUND));
  }
  // Only catchable codes may be listed.
  EXPECT_EQ(dbtest::raise([] { DB_Catch({DB_ERR_APPLICATION}); }).code, ERR_ERR_NOT_CATCHABLE);
}

TEST_F(DbErr, MissingFieldIsReturnedWhenCaughtAndRaisedOtherwise) {
  TD* tpl = DB_NewTDTemplate(50000, "Item");
  DB_TDAddField(tpl, 1, TYP_INTEGER, 4, "No.");
  DB_Catch({DB_ERR_NO_FIELD});
  // This lookup uses up the list and returns null, which is why the same call on the next line
  // raises.
  EXPECT_EQ(DB_TDTemplateField(tpl, 9, nullptr), nullptr);
  dbtest::Raised r = dbtest::raise([&] { DB_TDTemplateField(tpl, 9, nullptr); });
  EXPECT_EQ(r.code, DB_ERR_NO_FIELD);
  // The forms fref9 and td50000 come from the fixture's showArgument, not from the runtime's own
  // formatting.
  EXPECT_EQ(r.text, "The field fref9 does not exist in table td50000.");
  // A lookup that cannot raise leaves the list for the operation it was set
  // for.
  DB_Catch({DB_ERR_NO_FIELD});
  // With a last argument of 0 the lookup leaves the list set. With 1 it takes the list and returns
  // null, and a second such call finds the list empty and raises.
  EXPECT_EQ(DB_TDField(tpl, 9, 0), nullptr);
  EXPECT_EQ(DB_TDField(tpl, 9, 1), nullptr);
  EXPECT_EQ(dbtest::raise([&] { DB_TDField(tpl, 9, 1); }).code, DB_ERR_NO_FIELD);
  MEM_Free(tpl);
}

TEST_F(DbErr, RaiseRewritesRecordReferencesOnThePrimaryKey) {
  TD* one = DB_NewTDTemplate(18, "Customer");
  DB_TDAddField(one, 1, TYP_CODE, 22, "No.");
  DB_TDAddKey(one, {1});
  TD* two = DB_NewTDTemplate(37, "Sales Line");
  DB_TDAddField(two, 1, TYP_INTEGER, 4, "Doc");
  DB_TDAddField(two, 2, TYP_INTEGER, 4, "Line");
  DB_TDAddKey(two, {1, 2});
  // This template has neither fields nor keys, so its rewrites cannot come from a one-field
  // primary key.
  TD* obj = DB_NewTDTemplate(DB_TABLE_OBJECT, "Object");
  ObjRec row{};
  row.type = 1;
  row.id = 18;
  std::strcpy(row.name, "Customer");

  struct Case {
    const char* what;
    ErrorCode code;
    const TD* td;
    u32 key;
    ErrorCode expect;
  } cases[] = {
      {"one-field key, not found", DB_ERR_NOT_FOUND, one, 0, DB_ERR_NOT_FOUND_KEY1},
      {"one-field key, exists", DB_ERR_EXISTS, one, 0, DB_ERR_EXISTS_KEY1},
      {"one-field key, changed", DB_ERR_RENAME_EXISTS, one, 0, DB_ERR_RENAME_EXISTS_KEY1},
      {"one-field key, other code", DB_ERR_NO_KEY, one, 0, DB_ERR_NO_KEY},
      {"secondary key stays", DB_ERR_NOT_FOUND, one, 1, DB_ERR_NOT_FOUND},
      {"two-field key stays", DB_ERR_NOT_FOUND, two, 0, DB_ERR_NOT_FOUND},
      {"no TD stays", DB_ERR_NOT_FOUND, nullptr, 0, DB_ERR_NOT_FOUND},
      {"Object table, not found", DB_ERR_NOT_FOUND, obj, 0, DB_ERR_NOT_FOUND_REC},
      {"Object table, exists", DB_ERR_EXISTS, obj, 0, DB_ERR_EXISTS_REC},
      {"Object table, other code", DB_ERR_RENAME_EXISTS, obj, 0, DB_ERR_RENAME_EXISTS},
  };
  for (const Case& c : cases) {
    // The same row goes into each case, so the table and the key index make the difference, not
    // the presence of a row. Key index 1 keeps the plain code although the primary key of that
    // table has one field.
    DbRecRef ref{c.td, nullptr, c.key, &row};
    ErrArg args[] = {DB_ArgTD(DB_ARG_TABLE, c.td), DB_ArgRecRef(DB_ARG_KEY, &ref)};
    DbRaiseForm form;
    DB_RaiseForm(&form, c.code, ErrArgs(args));
    EXPECT_EQ(form.code, c.expect) << c.what;
    if (c.expect == DB_ERR_NOT_FOUND_REC || c.expect == DB_ERR_EXISTS_REC) {
      // The only argument is a copy of the object row.
      ASSERT_EQ(form.args.size(), 1u) << c.what;
      EXPECT_EQ(form.args[0].n, DB_ARG_TABLE);
      EXPECT_EQ(form.args[0].type, DB_TYPE_OBJREC);
      EXPECT_NE(form.args[0].ptr, &row);
      EXPECT_EQ(std::memcmp(form.args[0].ptr, &row, sizeof row), 0);
    } else {
      // Addresses are compared here: outside the object rewrites the form points at the caller's
      // own array, even where the code changed to a one-field key form.
      EXPECT_EQ(form.args.data(), args) << c.what;
    }
  }
  // The whole raise, text and all.
  DbRecRef ref{obj, nullptr, 0, &row};
  // No table argument is passed this time; the record reference alone is enough for the rewrite,
  // and its row supplies type 1, id 18 and the name.
  dbtest::Raised r =
      dbtest::raise([&] { DB_Raise(DB_ERR_EXISTS, {DB_ArgRecRef(DB_ARG_KEY, &ref)}); });
  EXPECT_EQ(r.code, DB_ERR_EXISTS_REC);
  EXPECT_EQ(r.text, "The object objrec1:18:Customer already exists.");
  MEM_Free(one);
  MEM_Free(two);
  MEM_Free(obj);
}

TEST_F(DbErr, ApplicationAndDecimalCodesAreRewritten) {
  ErrArg caller[] = {ArgInt(7, 42)};
  DbRaiseForm form;
  // The code carries both numbers: 0x113802A gives application number 0x2A and module 0x13. In the
  // same way 0x1328008 below gives number 8 and module 0x32, which is 50 in the text.
  DB_RaiseForm(&form, 0x113802A, ErrArgs(caller));
  EXPECT_EQ(form.code, DB_ERR_APPLICATION);
  EXPECT_EQ(ERR_FindArg(form.args, DB_ARG_APP_NUMBER)->num, 0x2A);
  EXPECT_EQ(ERR_FindArg(form.args, DB_ARG_APP_MODULE)->num, 0x13);
  EXPECT_EQ(ERR_FindArg(form.args, 7)->num, 42);  // the caller's list, spliced in
  EXPECT_EQ(dbtest::raise([] { DB_RaiseCode(0x1328008); }).text,
            "Error 8 in module 50 of the application.");

  // Three neighbouring codes are mapped; the fourth, 0x132000B, lies just past them and must come
  // back unchanged.
  const ErrorCode dec[][2] = {{0x1320008, 0x11304A2},
                              {0x1320009, 0x11304A3},
                              {0x132000A, 0x11304A4},
                              {0x132000B, 0x132000B}};
  for (auto& d : dec) {
    DB_RaiseForm(&form, d[0], {});
    EXPECT_EQ(form.code, d[1]);
  }
}

TEST_F(DbErr, ObjectErrorsShowTheIdentityWhenCompanyAndNameAreBlank) {
  ObjRec key{};
  key.type = 0;
  key.id = 99;
  // With a blank name the argument is shown as type and id only. Once the name is set below, the
  // whole object row is shown instead, while the code is still rewritten to its record form.
  dbtest::Raised r = dbtest::raise([&] { DB_ObjRaiseNotFound(DB_ERR_NOT_FOUND, &key); });
  EXPECT_EQ(r.code, DB_ERR_NOT_FOUND_REC);
  EXPECT_EQ(r.text, "The object objid0:99 does not exist.");
  std::strcpy(key.name, "Vendor");
  r = dbtest::raise([&] { DB_ObjRaiseNotFound(DB_ERR_EXISTS, &key); });
  EXPECT_EQ(r.code, DB_ERR_EXISTS_REC);
  EXPECT_EQ(r.text, "The object objrec0:99:Vendor already exists.");
}

TEST_F(DbErr, TypedValueFitsCapacityLessFour) {
  u8 out[12] = {};
  const char text[] = "1234567";  // 8 bytes with its terminator
  // Four bytes of head and 8 of text fill the 12 bytes exactly. The head holds the type in two
  // bytes, then the length 8 in two.
  EXPECT_EQ(DB_PutTypedValue(out, sizeof out, TYP_TEXT, text, 0), 12u);
  const u8 head[] = {0x00, 0x2D, 8, 0};
  EXPECT_EQ(std::memcmp(out, head, 4), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(out + 4), text);
  dbtest::Raised r =
      dbtest::raise([&] { DB_PutTypedValue(out, sizeof out - 1, TYP_TEXT, text, 0); });
  EXPECT_EQ(r.code, DB_ERR_TYPED_VALUE_SIZE);
  EXPECT_EQ(r.text, "The value is too long: 8 bytes, at most 7 are allowed.");
  // A type that cannot tell its size takes the given length.
  EXPECT_EQ(DB_PutTypedValue(out, sizeof out, TYP_VARBYTES, text, 3), 7u);
  EXPECT_EQ(out[2], 3);
}

}  // namespace
