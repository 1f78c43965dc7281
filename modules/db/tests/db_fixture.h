// db_fixture.h: a started runtime with the shipped texts for the record
// runtime's tests, and the composed text of the last error with the
// arguments of class 0x13 shown in a plain test form.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "db/db_err.h"
#include "db/db_module.h"
#include "db/rec.h"
#include "db/td.h"
#include "rt/err_text.h"
#include "rt/rt_services.h"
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

class DbTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    rttest::UseShippedFiles();
    rt::TYP_InstallServices();
    RuntimeTest::SetUp();
    rttest::ChangeServices([](rt::RtServices& s) { s.formatValue = showArgument; });
    rt::DB_ModuleInit();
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
