// db_fixture.h: a started runtime with the shipped texts for the record
// runtime's tests, and the composed text of the last error with the
// arguments of class 0x13 shown in a plain test form.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "db/db_err.h"
#include "db/rec.h"
#include "db/td.h"
#include "rt/err_text.h"
#include "rt/tests/rt_fixture.h"
#include "types/typ_compound.h"
#include "types/typ_start.h"

namespace dbtest {

// Shows an argument of the record runtime's own types by what it names:
// "td<table>", "field<number>", "fref<number>", "key<f,f..>", "recref<key>",
// "objid<type>:<id>", "objrec<type>:<id>:<name>".
inline void showArgument(char* out, rt::u32 size, rt::TypeCode type, const rt::ErrArg* a) {
  using namespace rt;
  const void* v = TYP_ErrArgValue(a);
  std::string s;
  switch (type) {
    case DB_TYPE_TD: {
      const TD* td = static_cast<const TD*>(DB_ArgAddress(*a));
      s = "td" + std::to_string(td ? td->obj.id : 0);
      break;
    }
    case DB_TYPE_FIELDDESC: {
      const FieldDesc* f = static_cast<const FieldDesc*>(DB_ArgAddress(*a));
      s = "field" + std::to_string(f ? f->number : 0);
      break;
    }
    case DB_TYPE_FIELDREF:
      s = "fref" + std::to_string(static_cast<const DbFieldRef*>(v)->field);
      break;
    case DB_TYPE_KEYREF: {
      s = "key";
      const u32* f = static_cast<const DbKeyRef*>(v)->fields;
      for (int i = 0; f && f[i]; i++) s += (i ? "," : "") + std::to_string(f[i]);
      break;
    }
    case DB_TYPE_RECREF:
      s = "recref" + std::to_string(static_cast<const DbRecRef*>(v)->key);
      break;
    case DB_TYPE_OBJID: {
      const DbObjId* o = static_cast<const DbObjId*>(v);
      s = "objid" + std::to_string(o->type) + ":" + std::to_string(o->id);
      break;
    }
    case DB_TYPE_OBJREC: {
      const ObjRec* o = static_cast<const ObjRec*>(v);
      s = "objrec" + std::to_string(o->type) + ":" + std::to_string(o->id) + ":" + o->name;
      break;
    }
    default:
      s = "type" + std::to_string(type);
  }
  std::snprintf(out, size, "%s", s.c_str());
}

// A stand-in for the sizes, bases and defaults of the record runtime's own
// type class, enough for the property values that table descriptions use,
// so that these tests do not need the formula class itself.
namespace stub {
inline rt::TypeCode base(rt::TypeCode t) {
  using namespace rt;
  switch (t) {
    case 0x1340:
    case 0x1346:
      return TYP_INTEGER;
    case 0x1337:
    case 0x1344:
    case 0x1345:
    case 0x1347:
    case 0x1369:
    case 0x136A:
    case 0x1373:
      return TYP_BOOLEAN;
    case 0x1333:
    case 0x1306:
      return TYP_OPTION;
    case 0x1341:
    case 0x1342:
    case 0x1356:
      return 0x1304;
    case 0x1335:
      return TYP_TYPEDVALUE;
    default:
      return t;
  }
}
inline rt::i32 size(rt::TypeCode t, const void* v) {
  switch (t) {
    case 0x1301:
      return 188;
    case 0x1312:
      return 8;
    case 0x1304: {
      if (!v) return -1;
      const rt::u32* p = static_cast<const rt::u32*>(v);
      rt::i32 n = 0;
      while (p[n]) n++;
      return 4 * (n + 1);
    }
    default:
      return -1;
  }
}
inline void name(char* b, rt::u32 n, rt::TypeCode t) { std::snprintf(b, n, "db%X", t); }
inline rt::ErrorCode dflt(void* b, rt::u32 n, rt::TypeCode t) {
  rt::u32 v;
  switch (t) {
    case 0x1337:
    case 0x1344:
    case 0x1347:
    case 0x1369:
    case 0x136A:
    case 0x1373:
      v = 1;
      break;
    case 0x1333:
    case 0x1345:
    case 0x1346:
      v = 0;
      break;
    default:
      return rt::TYP_STATUS_NO_DEFAULT;
  }
  if (n < 4) return rt::TYP_STATUS_NO_DEFAULT;
  std::memcpy(b, &v, 4);
  return 0;
}
inline const rt::TypeDispatcher kDispatcher = {size,    name,    base,    nullptr, nullptr, dflt,
                                               nullptr, nullptr, nullptr, nullptr, nullptr};
}  // namespace stub

class DbTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    rttest::UseShippedFiles();
    rt::TYP_InstallRuntimeSteps();
    RuntimeTest::SetUp();
    rt::ERR_FormatValueHook = showArgument;
    if (!rt::TYP_ClassDispatcher(rt::DB_MODULE))
      rt::TYP_RegisterClass(&stub::kDispatcher, rt::DB_MODULE);
  }
};

struct Raised {
  rt::ErrorCode code;
  std::string text;
};

// Runs work in a region that keeps texts; the code it raised (0 for none)
// and the composed text.
template <class F>
Raised raise(F&& work) {
  rttest::shownMessages().clear();
  int rc = rttest::region(rt::EXC_REPORT_KEEP, work);
  if (!rc) return {0, ""};
  rt::ErrorCode code = rt::ERR_LastCode();
  if (!code) {
    auto& shown = rttest::shownMessages();
    return shown.empty() ? Raised{0, ""} : Raised{shown.back().code, shown.back().text};
  }
  rt::MessageBlock* m = rt::ERR_TakeText();
  Raised r{code, m->text};
  rt::MEM_Free(m);
  return r;
}

}  // namespace dbtest
