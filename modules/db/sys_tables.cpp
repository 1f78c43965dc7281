// sys_tables.cpp: the built-in definitions of the security tables.
#include "db/sys_tables.h"

#include <initializer_list>
#include <vector>

#include "db/rec_image.h"
#include "db/td_commit.h"
#include "db/td_template.h"
#include "db/txn.h"
#include "rt/mem.h"
#include "types/lng.h"
#include "types/txt.h"

namespace rt {

namespace {

// One field of a definition: number and type, length (Text and Code only, 0
// for the others), class, and the text of one property evaluated for it (a
// FlowField's CalcFormula, a relation, an initial value; 0 for none).
struct Field {
  u32 number;
  TypeCode type;
  i32 length;
  u32 fieldClass;
  TypeCode textProp;
  const char* text;
};
using Key = std::initializer_list<u32>;

constexpr TypeCode kRelation = DB_PROP_TABLERELATION;
constexpr TypeCode kFormula = DB_PROP_CALCFORMULA;
constexpr TypeCode kInit = DB_PROP_INITVALUE;
constexpr u32 kNormal = DB_CLASS_NORMAL;
constexpr u32 kFlow = DB_CLASS_FLOWFIELD;

// Builds the template (caption base, data for all companies, the fields with
// their properties, the keys), commits it and frees it.
void define(i32 table, TextId caption, std::initializer_list<Field> fields,
            std::initializer_list<Key> keys) {
  std::vector<TDItem> items = {TDCaptionBase(caption), TDInt(DB_PROP_DATAPERCOMPANY, 0)};
  for (const Field& f : fields) {
    items.push_back(TDField(f.number, f.type));
    if (f.length) items.push_back(TDInt(DB_PROP_LENGTH, f.length));
    items.push_back(TDInt(DB_PROP_FIELDCLASS, static_cast<i32>(f.fieldClass)));
    if (f.text) items.push_back(TDText(f.textProp, f.text));
  }
  for (const Key& k : keys) items.push_back(TDFields(DB_PROP_KEYFIELDS, k));
  TD* tpl = DB_TDBuild(table, nullptr, items);
  DB_TDCommit(tpl, DB_SYS_COMMIT_FLAGS, nullptr);
  MEM_Free(tpl);
}

// The relation of the permissions' object id: the objects of the row's type.
constexpr const char* kObjectIdRelation =
    "IF (#3=CONST(0)) #2000000038.#3 WHERE (#1=CONST(1)) "
    "ELSE IF (#3=CONST(1)) #2000000038.#3 WHERE (#1=CONST(1)) "
    "ELSE IF (#3=CONST(2)) #2000000038.#3 WHERE (#1=CONST(2)) "
    "ELSE IF (#3=CONST(3)) #2000000038.#3 WHERE (#1=CONST(3)) "
    "ELSE IF (#3=CONST(4)) #2000000038.#3 WHERE (#1=CONST(4)) "
    "ELSE IF (#3=CONST(5)) #2000000038.#3 WHERE (#1=CONST(5)) "
    "ELSE IF (#3=CONST(10)) #2000000038.#3 WHERE (#1=CONST(10))";

}  // namespace

void DB_SysDefineWinAccess() {
  define(DB_TABLE_WIN_ACCESS, DB_TEXT_WIN_ACCESS_TABLE,
         {{1, TYP_TEXT, 119, kNormal, kRelation, "#2000000054.#1"},
          {2, TYP_CODE, 20, kNormal, kRelation, "#2000000004.#1"},
          {3, TYP_TEXT, 30, kNormal, kRelation, "#2000000006.#1"},
          {5, TYP_TEXT, 64, kFlow, kFormula, "Lookup(#2000000055.#2 WHERE(#1=FIELD(#1)))"},
          {7, TYP_TEXT, 30, kFlow, kFormula, "Lookup(#2000000004.#2 WHERE(#1=FIELD(#2)))"}},
         {{1, 2, 3}, {2}});
}

void DB_SysDefineWinLogin() {
  define(DB_TABLE_WIN_LOGIN, DB_TEXT_WIN_LOGIN_TABLE,
         {{1, TYP_TEXT, 119, kNormal, 0, nullptr},
          {2, TYP_TEXT, 65, kFlow, kFormula, "Lookup(#2000000055.#2 WHERE(#1=FIELD(#1)))"},
          {3, TYP_TEXT, 65, kFlow, kFormula, "Lookup(#2000000053.#3 WHERE(#5=FIELD(#1)))"}},
         {{1}});
}

void DB_SysDefineMemberOf() {
  define(DB_TABLE_MEMBER_OF, DB_TEXT_MEMBER_OF_TABLE,
         {{1, TYP_CODE, 20, kNormal, kRelation, "#2000000002.#1"},
          {2, TYP_TEXT, 30, kFlow, kFormula, "Lookup(#2000000002.#3 WHERE(#1=FIELD(#1)))"},
          {3, TYP_CODE, 20, kNormal, kRelation, "#2000000004.#1"},
          {4, TYP_TEXT, 30, kFlow, kFormula, "Lookup(#2000000004.#2 WHERE(#1=FIELD(#3)))"},
          {5, TYP_TEXT, 30, kNormal, kRelation, "#2000000006.#1"}},
         {{1, 3, 5}});
}

void DB_SysDefinePermission() {
  define(DB_TABLE_PERMISSION, DB_TEXT_PERMISSION_TABLE,
         {{1, TYP_CODE, 20, kNormal, kRelation, "#2000000004.#1"},
          {2, TYP_TEXT, 30, kFlow, kFormula, "Lookup(#2000000004.#2 WHERE(#1=FIELD(#1)))"},
          {3, TYP_OPTION, 0, kNormal, 0, nullptr},
          {4, TYP_INTEGER, 0, kNormal, kRelation, kObjectIdRelation},
          {5, TYP_TEXT, 30, kFlow, kFormula,
           "Lookup(#2000000038.#4 WHERE(#1=FIELD(#3),#3=FIELD(#4)))"},
          {6, TYP_OPTION, 0, kNormal, kInit, "1"},
          {7, TYP_OPTION, 0, kNormal, kInit, "1"},
          {8, TYP_OPTION, 0, kNormal, kInit, "1"},
          {9, TYP_OPTION, 0, kNormal, kInit, "1"},
          {10, TYP_OPTION, 0, kNormal, kInit, "1"}},
         {{1, 3, 4}});

  // The super-user role's seven rows: every right on every object of each
  // type (object id 0). The role is the text part of its Code value, without
  // the sort prefix.
  const auto* role =
      static_cast<const char*>(TXT_GetValue(DB_TEXT_SUPER_ROLE, TYP_CODE, LNG_GetAppLanguage()));
  const char* const r = role ? role + 1 : "";
  const char* const rows[] = {r,   "0",     "0", nullptr, r,   "1",     "0", nullptr, r,   "2",
                              "0", nullptr, r,   "3",     "0", nullptr, r,   "4",     "0", nullptr,
                              r,   "5",     "0", nullptr, r,   "10",    "0", nullptr};
  DB_FillTable(DB_TABLE_PERMISSION, 0, rows);
}

}  // namespace rt
