// typ_eval_fuzz.cpp: libFuzzer target for evaluating texts into values of
// every registered type.
//
// The runtime is started once, with the shipped text files, as the driver
// starts it. The registry is then walked for every type code that exists
// (its class is registered, and its name or a base other than itself can be
// produced); those with an evaluate method can be evaluated. Each input names
// one of them, the output size, the type parameters and the text. Type codes
// are written as they are (class byte, subtype byte) and stand for the first
// type from there on, so that inputs keep their meaning when classes are
// added:
//
//   bytes 0-1  the type
//   bytes 2-3  the output size, 0 to 1100 (high byte first, modulo 1101)
//   byte 4     bits 0-1 the number of parameters; bit 2 every code is caught
//              (returned, not raised); bit 3 errors keep their texts (so
//              that their texts are composed from the arguments)
//   byte 5     the byte the output is filled with before the evaluation
//   byte 6     the room for the text form written back: 1 to 255, 0 for 4096
//   then each parameter: a kind byte and what the kind reads (addParam)
//   the rest   the text
//
// TYP_EVAL_FUZZ_LIST=1 in the environment lists the types, for seeds.
//
// The output is an exact-size heap block and the text is handed over counted
// in an exact-size block, so that a read or write past either is caught.
// Errors are fine: each input runs inside a try region of the runtime. After
// a successful evaluation the value must be whole: its size within the output
// and within the type's largest size, and its text form (written from a copy
// of exactly its size) must be produced without a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/paths.h"
#include "rt/rt_start.h"
#include "types/typ.h"
#include "types/typ_compound.h"
#include "types/typ_start.h"

using namespace rt;

namespace {

constexpr u32 kMaxOutput = 1100;  // above the largest size of any type (1024)
constexpr u32 kParamRoom = 1024;
constexpr u32 kFormatRoom = 4096;
constexpr u32 kMaxParams = 3;

std::vector<TypeCode> g_types;      // every type code that exists
std::vector<TypeCode> g_evaluable;  // those with an evaluate method

[[noreturn]] void fault(const char* what, TypeCode type, long a, long b) {
  std::fprintf(stderr, "typ_eval_fuzz: %s (type 0x%04X: %ld, %ld)\n", what, type, a, b);
  std::abort();
}

u32 silentHook(char*, u32, u32 answer, ErrorCode) { return answer; }

// Runs work in a region of the given report mode; true when nothing was
// raised. A kept text is collected, so that none is left for the next raise.
template <class F>
bool attempt(i32 mode, F&& work) {
  int rc = EXC_Region(mode, work);
  if (rc && ERR_LastCode()) MEM_Free(ERR_TakeText());
  return rc == 0;
}

bool typeExists(TypeCode type) {
  return attempt(EXC_REPORT_SILENT, [&] {
    TypeCode base = TYP_BaseType(type);
    if (base == type) {
      char name[64];
      TYP_TypeName(name, sizeof name, type);
    }
  });
}

bool hasEvaluate(TypeCode type) {
  bool found = false;
  attempt(EXC_REPORT_SILENT,
          [&] { found = TYP_GetMethod(TYP_RootType(type), TYP_M_EVALUATE, 0) != nullptr; });
  return found;
}

void startRuntime() {
  ERR_ShowMessageHook = silentHook;
  if (OSL_SetProgramDirectory(VELDR_OUT_DIR) != 0 || OSL_SetRuntimeBaseName("veldr") != 0) {
    std::fprintf(stderr, "typ_eval_fuzz: the shipped files in %s cannot be used\n", VELDR_OUT_DIR);
    std::abort();
  }
  TYP_InstallServices();
  TryContext entry;
  EXC_GuardedNoRegion(entry, [] { EXC_InitRuntime(); });
  if (EXC_RuntimeReady != 1) {
    std::fprintf(stderr, "typ_eval_fuzz: the runtime does not start\n");
    std::abort();
  }
  for (u32 c = 0; c < 256; c++) {
    if (!TYP_ClassDispatcher(c)) continue;
    for (u32 s = 0; s < 256; s++) {
      TypeCode type = static_cast<TypeCode>(c << 8 | s);
      if (!typeExists(type)) continue;
      g_types.push_back(type);
      if (hasEvaluate(type)) g_evaluable.push_back(type);
    }
  }
  if (!std::getenv("TYP_EVAL_FUZZ_LIST")) return;
  for (TypeCode t : g_types) {
    i32 max = -1;
    TypeCode root = 0;
    attempt(EXC_REPORT_SILENT, [&] {
      max = TYP_MaxSize(t);
      root = TYP_RootType(t);
    });
    const bool evaluable = std::binary_search(g_evaluable.begin(), g_evaluable.end(), t);
    std::fprintf(stderr, "0x%04X root 0x%04X largest size %d%s\n", t, root, max,
                 evaluable ? " evaluable" : "");
  }
}

// The first type of the list from `code` on (the first of all past the end).
TypeCode typeFrom(const std::vector<TypeCode>& list, u32 code) {
  auto at = std::lower_bound(list.begin(), list.end(), code);
  return at == list.end() ? list.front() : *at;
}

// Reads the input from the front.
struct Input {
  const u8* p;
  size_t n;
  u32 byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  u32 word() {
    u32 high = byte();
    return high << 8 | byte();
  }
  TypeCode type() { return typeFrom(g_types, word()); }
  std::string text(u32 length) {
    size_t k = length < n ? length : n;
    std::string s(reinterpret_cast<const char*>(p), k);
    p += k;
    n -= k;
    return s;
  }
};

// One parameter value, 4-aligned, in a block of its own.
struct Param {
  alignas(8) u8 value[kParamRoom];
};

// The parameter types that addParam builds as their readers take them. Their
// declared types do not always say so (0x8464 is based on Text but read as a
// caption list), so a value evaluated as the declared type would be a fault
// of the fuzz target, not of the methods.
bool builtParam(TypeCode type) {
  for (TypeCode t : {TYP_TYPEDVALUETYPE, TYP_FORMATTARGET, TYP_TYPELISTPARAM, TYP_NUMERICCODE,
                     TYP_EXACTNAMES, TYP_LENGTHPARAM, TYP_CAPTIONPARAM, TYP_CAPTIONLISTPARAM}) {
    if (t == type) return true;
  }
  return false;
}

// Adds the parameter the input describes to params: a kind byte, then what
// the kind reads. The parameters the methods look for are built as their
// readers expect them; any other registered type gets a value evaluated from
// the input's text (dropped when that fails).
void addParam(Input& in, std::vector<TypParam>& params, std::vector<Param>& values) {
  const u32 kind = in.byte() % 9;
  values.emplace_back();
  Param& v = values.back();
  std::memset(v.value, 0, sizeof v.value);
  auto put32 = [&](u32 x) { std::memcpy(v.value, &x, 4); };
  auto putType = [&](u32 at, TypeCode t) { std::memcpy(v.value + 2 * at, &t, 2); };
  auto evaluated = [&](TypeCode type) {
    std::string t = in.text(in.byte());
    return attempt(EXC_REPORT_SILENT, [&] {
      TYP_Evaluate(v.value, sizeof v.value, type, t.c_str(), 0, nullptr, nullptr);
    });
  };
  TypeCode type = 0;
  switch (kind) {
    case 0:  // the type of typed values: a type
      type = TYP_TYPEDVALUETYPE;
      putType(0, in.type());
      break;
    case 1:  // the target type of format texts: a type
      type = TYP_FORMATTARGET;
      putType(0, in.type());
      break;
    case 2: {  // a type list: a count (modulo 8), that many types, 0-terminated
      type = TYP_TYPELISTPARAM;
      const u32 count = in.byte() % 8;
      for (u32 i = 0; i < count; i++) putType(i, in.type());
      break;
    }
    case 3:  // numeric codes: a byte, 1 on, anything else off
      type = TYP_NUMERICCODE;
      put32(in.byte() % 3);
      break;
    case 4:  // names must match exactly: a byte
      type = TYP_EXACTNAMES;
      put32(in.byte());
      break;
    case 5:  // the data length of variable bytes (whose value has 4): a byte
      type = TYP_LENGTHPARAM;
      put32(in.byte() % 5);
      break;
    case 6:  // the captions of variable bytes: a length byte and that text
      type = TYP_CAPTIONPARAM;
      if (!evaluated(TYP_TAGLIST)) return;
      break;
    case 7:  // the captions of Boolean and Option values: the same
      type = TYP_CAPTIONLISTPARAM;
      if (!evaluated(TYP_TAGLIST)) return;
      break;
    default:  // a type, a length byte and the text of its value
      type = in.type();
      if (builtParam(type) || !evaluated(type)) return;
      break;
  }
  params.push_back(TypArg(type, v.value));
}

void checkValue(TypeCode type, const u8* out, u32 outSize, u32 textRoom, const TypParam* params) {
  i32 size = TYP_ValueSize(type, out);
  i32 max = TYP_MaxSize(type);
  // An output size of 0 stands for the type's largest size.
  u32 room = outSize ? outSize : kMaxOutput;
  if (size >= 0 && static_cast<u32>(size) > room)
    fault("value larger than its output", type, size, outSize);
  if (size >= 0 && max >= 0 && size > max)
    fault("value larger than its type allows", type, size, max);
  // The text form, from a copy of exactly the value's size (never null: a
  // null value means no value to some methods).
  const u32 n = size >= 0 ? static_cast<u32>(size) : room;
  std::unique_ptr<u8[]> copy(new u8[n]);
  std::memcpy(copy.get(), out, n);
  std::vector<char> text(textRoom);
  attempt(EXC_REPORT_SILENT, [&] {
    u32 r = TYP_Format(text.data(), textRoom, copy.get(), type, nullptr, params);
    if ((r & 0xFFFF) >= textRoom) fault("text form longer than its output", type, r & 0xFFFF, 0);
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  startRuntime();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (g_evaluable.empty()) return 0;
  Input in{data, size};
  const TypeCode type = typeFrom(g_evaluable, in.word());
  const u32 outSize = in.word() % (kMaxOutput + 1);
  const u32 flags = in.byte();
  const u8 fill = static_cast<u8>(in.byte());
  const u32 textRoom = in.byte();
  const i32 mode = flags & 8 ? EXC_REPORT_KEEP : EXC_REPORT_SILENT;

  TryContext entry;
  EXC_Guarded(entry, [&] {
    std::vector<TypParam> params;
    std::vector<Param> values;
    values.reserve(kMaxParams);
    for (u32 i = 0; i < (flags & 3); i++) addParam(in, params, values);
    params.push_back(TypEnd());
    const std::string rest = in.text(static_cast<u32>(in.n));
    // Exact-size blocks; an output size of 0 means the type's largest size.
    std::vector<u8> out(outSize ? outSize : kMaxOutput, fill);
    std::vector<char> text(rest.begin(), rest.end());
    attempt(mode, [&] {
      if (flags & 4) TYP_EvalCatch = ERR_CatchAll;
      ErrorCode code = TYP_Evaluate(out.data(), outSize, type, text.empty() ? "" : text.data(),
                                    static_cast<u32>(text.size()), nullptr, params.data());
      if (code == 0)
        checkValue(type, out.data(), outSize, textRoom ? textRoom : kFormatRoom, params.data());
    });
  });
  if (EXC_RuntimeReady != 1) fault("the runtime ended", type, 0, 0);
  return 0;
}
