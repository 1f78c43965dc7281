// lng_fixture.h: a started runtime with the built-in types and the language
// list, the user language of the locale stand-in left at its default.
#pragma once

#include <cstdlib>

#include "rt/tests/rt_fixture.h"
#include "types/lng.h"
#include "types/typ.h"
#include "types/typ_format.h"

namespace lngtest {

class LanguagesTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    unsetenv("VELDR_LCID");
    RuntimeTest::SetUp();
    rt::TYP_RegisterBuiltins();
    rt::TYP_InstallFormatMethods();
    rt::LNG_InitLanguageList();
  }
};

}  // namespace lngtest
