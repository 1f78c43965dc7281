// compound_test_util.h: what the tests of the compound types and of the
// formatted output need around them.
//
// - A started runtime with the compound classes registered (unless the start
//   registered them already).
// - format() and evaluate(): what TYP_Format and TYP_Evaluate do (root type,
//   then the class's method; evaluate takes the evaluation catch list).
// - Format and evaluate methods for Integer, int16 and Text where their
//   dispatchers have none yet: plain decimal numbers and texts, standard
//   formats only, the last format text and parameters recorded.
// - A text lookup with the type names these tests show.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rt/byteorder.h"
#include "rt/tests/rt_fixture.h"
#include "types/typ.h"
#include "types/typ_compound.h"

namespace cmptest {

using namespace rt;

inline u32 format(char* out, u32 outSize, const void* value, TypeCode type, const u8* fmt,
                  const TypParam* params) {
  TypeCode root = TYP_RootType(type);
  return TYP_FormatMethod(root)(out, outSize, value, root, type, fmt, params);
}

inline ErrorCode evaluate(void* out, u32 outSize, TypeCode type, const char* text, u32 length,
                          u32* position, const TypParam* params) {
  if (length == 0) length = static_cast<u32>(std::strlen(text));
  u32 local = 0;
  if (!position) position = &local;
  CatchList catches;
  TYP_TakeEvalCatches(&catches);
  TypeCode root = TYP_RootType(type);
  return TYP_EvaluateMethod(root)(out, outSize, root, type, text, length, position, &catches,
                                  params);
}

// The format text and parameters of the last stand-in format call.
inline std::vector<u8>& lastFormat() {
  static std::vector<u8> v;
  return v;
}
inline const TypParam*& lastParams() {
  static const TypParam* p = nullptr;
  return p;
}

inline u32 putText(char* out, u32 outSize, const std::string& s, u32 alignment) {
  if (s.size() >= outSize) ERR_Raise(0x12A0004);
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = 0;
  return static_cast<u32>(s.size()) | alignment << 16;
}

inline void record(const u8* format, const TypParam* params) {
  lastFormat().clear();
  if (format) {
    for (const u8* p = format; *p || p - format < 2; p++) lastFormat().push_back(*p);
  }
  lastParams() = params;
}

inline u32 integerFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode,
                         const u8* format, const TypParam* params) {
  record(format, params);
  const i32 v = root == TYP_INT16 ? RT_LoadLEI16(value) : RT_LoadLEI32(value);
  return putText(out, outSize, std::to_string(v), 1);
}

inline u32 textFormat(char* out, u32 outSize, const void* value, TypeCode, TypeCode,
                      const u8* format, const TypParam* params) {
  record(format, params);
  return putText(out, outSize, static_cast<const char*>(value), 2);
}

inline ErrorCode integerEvaluate(void* out, u32, TypeCode, TypeCode, const char* text, u32 length,
                                 u32* position, const CatchList* catches, const TypParam*) {
  u32 i = 0;
  while (i < length && text[i] == ' ') i++;
  u32 start = i;
  if (i < length && text[i] == '-') i++;
  while (i < length && text[i] >= '0' && text[i] <= '9') i++;
  u32 end = i;
  while (i < length && text[i] == ' ') i++;
  *position = end > start ? i : 0;
  ErrorCode code = (i == length && end > start) ? 0 : 0x5290070;
  if (code && !ERR_IsCaught(catches, code)) ERR_Raise(code);
  if (end > start) {
    i32 v = std::atoi(std::string(text + start, end - start).c_str());
    std::memcpy(out, &v, 4);
  }
  return code;
}

inline ErrorCode textEvaluate(void* out, u32 outSize, TypeCode, TypeCode, const char* text,
                              u32 length, u32* position, const CatchList*, const TypParam*) {
  if (length + 1 > outSize) ERR_Raise(0x1290065);
  std::memcpy(out, text, length);
  static_cast<char*>(out)[length] = 0;
  *position = length;
  return 0;
}

inline u32 namesLookup(char* buffer, u32 size, u32 id) {
  static const struct {
    u32 id;
    const char* text;
  } kNames[] = {
      {0x0B0000, "List"},        {0x0B0001, "EntryId"},      {0x820000, "Raw"},
      {0x8A0000, "Captions"},    {0x8C0000, "TypedValue"},   {0x280000, "TextId"},
      {0x280456, "Text,Number"}, {0x13ABCD, "A known text"},
  };
  for (const auto& n : kNames) {
    if (n.id != id) continue;
    std::snprintf(buffer, size, "%s", n.text);
    return static_cast<u32>(std::strlen(buffer));
  }
  return TYP_BuiltinText(buffer, size, id);
}

class CompoundTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    TYP_RegisterBuiltins();
    for (u32 c : {0u, 11u, 12u, 33u, 40u, 130u, 131u, 138u, 140u, 255u}) {
      if (!TYP_ClassDispatcher(c)) TYP_RegisterClass(TYP_CompoundDispatcher(c), c);
    }
    for (u32 c : {134u, 135u}) {
      TypeDispatcher* d = TYP_BuiltinDispatcher(c);
      if (!d->format) d->format = integerFormat;
      if (!d->evaluate) d->evaluate = integerEvaluate;
    }
    TypeDispatcher* text = TYP_BuiltinDispatcher(TYP_Class(TYP_TEXT));
    if (!text->format) text->format = textFormat;
    if (!text->evaluate) text->evaluate = textEvaluate;
    savedLookup_ = TYP_TextLookup;
    TYP_TextLookup = namesLookup;
  }
  void TearDown() override {
    TYP_TextLookup = savedLookup_;
    RuntimeTest::TearDown();
  }

 private:
  TypTextFn savedLookup_ = nullptr;
};

// The code of the error a piece of work raised (0 when none). Internal errors
// are shown at once instead of kept.
using rttest::raisedBy;

// A value in a heap block of exactly its bytes, so that the sanitizer build
// catches any read past it.
struct Exact {
  explicit Exact(const std::vector<u8>& bytes) : v(bytes.size()) {
    p = v.empty() ? nullptr : static_cast<u8*>(std::malloc(v.size()));
    if (p) std::memcpy(p, bytes.data(), v.size());
  }
  Exact(const void* data, size_t n)
      : Exact(std::vector<u8>(static_cast<const u8*>(data), static_cast<const u8*>(data) + n)) {}
  ~Exact() { std::free(p); }
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;
  u8* get() const { return p; }
  std::vector<u8> v;
  u8* p;
};

// A TagList built from {id, data} entries.
inline std::vector<u8> tagList(std::initializer_list<std::pair<u16, std::vector<u8>>> entries) {
  std::vector<u8> list(2048, 0);
  for (const auto& e : entries) {
    TAG_Set(list.data(), static_cast<u32>(list.size()), e.first,
            e.second.empty() ? nullptr : e.second.data(), static_cast<u32>(e.second.size()));
  }
  list.resize(TAG_Size(list.data()));
  return list;
}

inline std::vector<u8> textBytes(const std::string& s, bool terminator = true) {
  std::vector<u8> v(s.begin(), s.end());
  if (terminator) v.push_back(0);
  return v;
}
template <class T>
std::vector<u8> valueBytes(T value) {
  std::vector<u8> v(sizeof value);
  std::memcpy(v.data(), &value, sizeof value);
  return v;
}

// The formatted text of a value (standard format).
inline std::string formatOf(const void* value, TypeCode type, u32 outSize = 256,
                            const u8* format = nullptr) {
  std::vector<char> out(outSize);
  u32 r = cmptest::format(out.data(), outSize, value, type, format, nullptr);
  return std::string(out.data(), r & 0xFFFF);
}

}  // namespace cmptest
