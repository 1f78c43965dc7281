// fmt_test_util.h: a started runtime with the built-in type classes, the
// format and evaluate methods, the classes of format texts (42) and
// evaluation options (41) and the decimal class (50) registered, for the
// tests of formatting, evaluation and value references.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rt/tests/rt_fixture.h"
#include "types/cht.h"
#include "types/dec_text.h"
#include "types/typ.h"
#include "types/typ_format.h"

namespace fmttest {

using namespace rt;

// DecimalPlaces as text ("2:5", "2:" without a maximum), for a decimal class
// that has no format method yet.
inline u32 placesFormat(char* out, u32 outSize, const void* value, TypeCode, TypeCode, const u8*,
                        const TypParam*) {
  DecimalPlaces p;
  std::memcpy(&p, value, sizeof p);
  std::string s = std::to_string(p.minimum) + ":" +
                  (p.maximum == DEC_PLACES_NO_MAX ? "" : std::to_string(p.maximum));
  if (s.size() >= outSize) TYP_CheckOutputOverflow();
  std::memcpy(out, s.c_str(), s.size() + 1);
  return static_cast<u32>(s.size()) | TYP_ALIGN_LEFT << 16;
}

inline TypeDispatcher& decimalClass() {
  static TypeDispatcher d = DEC_TypeDispatcher;
  if (!d.format) d.format = placesFormat;
  return d;
}

class FormatTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    TYP_InstallFormatMethods();
    TYP_RegisterBuiltins();
    CHT_Init();
    TYP_RegisterClass(TYP_FormatSpecDispatcher(), 42);
    TYP_RegisterClass(TYP_EvalOptionsDispatcher(), 41);
    TYP_RegisterClass(&decimalClass(), DEC_TYPE_CLASS);
    TYP_LoadSeparators();
  }
};

// The code of the error a piece of work raised (0 when none).
using rttest::raisedBy;

// Bytes in a heap block of exactly their size, so that the sanitizer build
// catches any read past them.
struct Exact {
  explicit Exact(const std::vector<u8>& bytes) : n(bytes.size()) {
    p = static_cast<u8*>(std::malloc(n ? n : 1));
    if (n) std::memcpy(p, bytes.data(), n);
  }
  ~Exact() { std::free(p); }
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;
  size_t n;
  u8* p;
};

template <class T>
std::vector<u8> bytesOf(T v) {
  std::vector<u8> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
inline std::vector<u8> textBytes(const std::string& s) {
  std::vector<u8> b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// Formats and gives the text; *alignment receives the result's alignment.
inline std::string formatted(const void* value, TypeCode type, const u8* format = nullptr,
                             const TypParam* params = nullptr, u32 outSize = 300,
                             u32* alignment = nullptr) {
  std::vector<char> out(outSize);
  u32 r = TYP_Format(out.data(), outSize, value, type, format, params);
  if (alignment) *alignment = r >> 16;
  EXPECT_EQ(std::strlen(out.data()), r & 0xFFFF);
  return std::string(out.data(), r & 0xFFFF);
}

// A caption list made from a written caption text ("Red,Green").
inline std::vector<u8> captions(const char* text) {
  std::vector<u8> list(512, 0);
  TYP_Evaluate(list.data(), static_cast<u32>(list.size()), TYP_TAGLIST, text, 0, nullptr, nullptr);
  return list;
}

}  // namespace fmttest
