// typ_registry.cpp: the type-class registry, its per-class method caches and
// the operations that reach value behaviour through them.
//
// Each cached method has a table of 256 entries (one per class) that starts
// out as the method's filler. The filler asks the class's dispatcher once:
// with an answer it stores the method and calls it, so every later call is one
// indexed indirect call; without one it installs the method's fallback
// (identity base, -1 maximum size, element through the base type, "no
// default"), or raises TYP_ERR_NO_METHOD and keeps itself, so that the next
// call asks again. Caches are never emptied: a class registered after one of
// its methods was used keeps the cached method.
#include <array>
#include <cstring>
#include <vector>

#include "rt/exc.h"
#include "types/typ.h"

namespace rt {

u32 TYP_NameProbe = 0;
CatchList TYP_EvalCatch = {0, {}};

namespace {

const TypeDispatcher* g_slots[256] = {};

template <class Fn>
constexpr std::array<Fn, 256> filled(Fn f) {
  std::array<Fn, 256> a{};
  for (auto& x : a) x = f;
  return a;
}

const TypeDispatcher* slotOf(TypeCode type) { return g_slots[TYP_Class(type)]; }

// Sets the name-probe flag for its lifetime; the flag is cleared on the way
// out of a raise as well.
struct ProbeFlag {
  ProbeFlag() { TYP_NameProbe = 1; }
  ~ProbeFlag() { TYP_NameProbe = 0; }
  ProbeFlag(const ProbeFlag&) = delete;
  ProbeFlag& operator=(const ProbeFlag&) = delete;
};

ErrArg numberArg(i32 n, TypeCode type) { return ErrArg{n, TYP_INT16, type, nullptr, {}}; }

// TYP_ERR_NO_METHOD with the type as numbers. Unless a probe is running, the
// type's name method is tried first, under the flag, so that a class whose
// name cannot be produced fails here and not inside the message; whatever the
// probe meets, the error raised is this one.
[[noreturn]] void raiseNoMethod(TypeCode type) {
  if (!TYP_NameProbe) {
    const TypeDispatcher* d = slotOf(type);
    if (d && d->name) {
      ProbeFlag flag;
      char scratch[32];
      EXC_Region(EXC_REPORT_SILENT, [&] { d->name(scratch, sizeof scratch, type); });
    }
  }
  ERR_RaiseArgs(TYP_ERR_NO_METHOD,
                {numberArg(1, type), ArgInt(2, TYP_Class(type)), ArgInt(3, TYP_Subtype(type))});
}

// ---- fallbacks ----------------------------------------------------------------

TypeCode identityBase(TypeCode type) { return type; }
i32 noMaxSize(TypeCode) { return -1; }
ErrorCode noDefault(void*, u32, TypeCode) { return TYP_STATUS_NO_DEFAULT; }
const void* elementOfBase(TypeCode type, const void* value, u32 key, TypeCode* outType);

// ---- fillers and caches ---------------------------------------------------------

i32 sizeFiller(TypeCode type, const void* value);
void nameFiller(char* buffer, u32 size, TypeCode type);
TypeCode baseFiller(TypeCode type);
void walkFiller(void* value, TypeCode type, u32 phase);
const void* elementFiller(TypeCode type, const void* value, u32 key, TypeCode* outType);
ErrorCode defaultFiller(void* buffer, u32 size, TypeCode type);
i32 maxSizeFiller(TypeCode type);
i32 compareFiller(TypeCode type, const void* a, const void* b);

std::array<TypSizeFn, 256> g_size = filled<TypSizeFn>(sizeFiller);
std::array<TypNameFn, 256> g_name = filled<TypNameFn>(nameFiller);
std::array<TypBaseFn, 256> g_base = filled<TypBaseFn>(baseFiller);
std::array<TypWalkFn, 256> g_walk = filled<TypWalkFn>(walkFiller);
std::array<TypElementFn, 256> g_element = filled<TypElementFn>(elementFiller);
std::array<TypDefaultFn, 256> g_default = filled<TypDefaultFn>(defaultFiller);
std::array<TypMaxSizeFn, 256> g_maxSize = filled<TypMaxSizeFn>(maxSizeFiller);
std::array<TypCompareFn, 256> g_compare = filled<TypCompareFn>(compareFiller);
// Format and evaluate are handed out rather than called: null = not filled.
std::array<TypFormatFn, 256> g_format = {};
std::array<TypEvaluateFn, 256> g_evaluate = {};

template <class Fn>
Fn ask(TypeCode type, Fn TypeDispatcher::*member) {
  const TypeDispatcher* d = slotOf(type);
  return d ? d->*member : nullptr;
}

i32 sizeFiller(TypeCode type, const void* value) {
  TypSizeFn f = ask(type, &TypeDispatcher::size);
  if (!f) raiseNoMethod(type);
  g_size[TYP_Class(type)] = f;
  return f(type, value);
}

void nameFiller(char* buffer, u32 size, TypeCode type) {
  TypNameFn f = ask(type, &TypeDispatcher::name);
  if (!f) raiseNoMethod(type);
  g_name[TYP_Class(type)] = f;
  f(buffer, size, type);
}

TypeCode baseFiller(TypeCode type) {
  TypBaseFn f = ask(type, &TypeDispatcher::base);
  if (!f) f = identityBase;
  g_base[TYP_Class(type)] = f;
  return f(type);
}

void walkFiller(void* value, TypeCode type, u32 phase) {
  TypWalkFn f = ask(type, &TypeDispatcher::walk);
  if (!f) raiseNoMethod(type);
  g_walk[TYP_Class(type)] = f;
  f(value, type, phase);
}

const void* elementFiller(TypeCode type, const void* value, u32 key, TypeCode* outType) {
  TypElementFn f = ask(type, &TypeDispatcher::element);
  if (!f) f = elementOfBase;
  g_element[TYP_Class(type)] = f;
  return f(type, value, key, outType);
}

ErrorCode defaultFiller(void* buffer, u32 size, TypeCode type) {
  TypDefaultFn f = ask(type, &TypeDispatcher::defaultValue);
  if (!f) f = noDefault;
  g_default[TYP_Class(type)] = f;
  return f(buffer, size, type);
}

i32 maxSizeFiller(TypeCode type) {
  TypMaxSizeFn f = ask(type, &TypeDispatcher::maxSize);
  if (!f) f = noMaxSize;
  g_maxSize[TYP_Class(type)] = f;
  return f(type);
}

i32 compareFiller(TypeCode type, const void* a, const void* b) {
  TypCompareFn f = ask(type, &TypeDispatcher::compare);
  if (!f) raiseNoMethod(type);
  g_compare[TYP_Class(type)] = f;
  return f(type, a, b);
}

const void* elementOfBase(TypeCode type, const void* value, u32 key, TypeCode* outType) {
  TypeCode base = TYP_BaseType(type);
  if (base == type) return nullptr;
  return g_element[TYP_Class(base)](base, value, key, outType);
}

// ---- parameter lists ------------------------------------------------------------

struct Wanted {
  TypeCode type;
  const void** out;
  bool found;
};

// Gives the value pointer to every wanted entry of the type not yet found;
// returns the number still missing.
size_t give(std::vector<Wanted>& wanted, size_t missing, TypeCode type, const void* value) {
  for (Wanted& w : wanted) {
    if (!w.found && w.type == type) {
      *w.out = value;
      w.found = true;
      missing--;
    }
  }
  return missing;
}

size_t fromTagList(std::vector<Wanted>& wanted, size_t missing, const void* list) {
  for (Wanted& w : wanted) {
    if (w.found) continue;
    if (const u8* entry = TAG_Find(list, w.type)) {
      *w.out = TAG_EntryData(entry);
      w.found = true;
      missing--;
    }
  }
  return missing;
}

// Walks one list in place; returns the number still missing (0 ends the walk).
size_t pick(const TypParam* item, std::vector<Wanted>& wanted, size_t missing) {
  for (; item && missing && (item->type & 0xFFFF) != 0; item++) {
    TypeCode type = static_cast<TypeCode>(item->type);
    if (type == TYP_TYPEDPTR) type = static_cast<TypeCode>(item->code);
    const void* value = item->ptr;
    switch (type) {
      case TYP_TYPEDTAGLIST:
        missing = fromTagList(wanted, missing, value);
        break;
      case TYP_TAGLISTPTR:
        missing =
            fromTagList(wanted, missing, value ? *static_cast<const void* const*>(value) : nullptr);
        break;
      case TYP_PARAMLIST:
        missing = pick(static_cast<const TypParam*>(value), wanted, missing);
        break;
      default:
        missing = give(wanted, missing, type, value);
        break;
    }
  }
  return missing;
}

}  // namespace

// ---- registry -------------------------------------------------------------

const TypeDispatcher* TYP_RegisterClass(const TypeDispatcher* dispatcher, i32 typeClass) {
  if (typeClass < 0 || typeClass > 255) ERR_RaiseArgs(TYP_ERR_BAD_CLASS, {ArgInt(2, typeClass)});
  const TypeDispatcher* previous = g_slots[typeClass];
  g_slots[typeClass] = dispatcher;
  return previous;
}

const TypeDispatcher* TYP_ClassDispatcher(u32 typeClass) {
  return typeClass < 256 ? g_slots[typeClass] : nullptr;
}

TypAnyFn TYP_GetMethod(TypeCode type, u32 methodId, u32 raiseIfMissing) {
  const TypeDispatcher* d = slotOf(type);
  TypAnyFn f = nullptr;
  if (d) {
    switch (methodId) {
      case TYP_M_SIZE:
        f = reinterpret_cast<TypAnyFn>(d->size);
        break;
      case TYP_M_NAME:
        f = reinterpret_cast<TypAnyFn>(d->name);
        break;
      case TYP_M_BASE:
        f = reinterpret_cast<TypAnyFn>(d->base);
        break;
      case TYP_M_WALK:
        f = reinterpret_cast<TypAnyFn>(d->walk);
        break;
      case TYP_M_ELEMENT:
        f = reinterpret_cast<TypAnyFn>(d->element);
        break;
      case TYP_M_DEFAULT:
        f = reinterpret_cast<TypAnyFn>(d->defaultValue);
        break;
      case TYP_M_VALUENAMES:
        f = reinterpret_cast<TypAnyFn>(d->valueNames);
        break;
      case TYP_M_MAXSIZE:
        f = reinterpret_cast<TypAnyFn>(d->maxSize);
        break;
      case TYP_M_COMPARE:
        f = reinterpret_cast<TypAnyFn>(d->compare);
        break;
      case TYP_M_EVALUATE:
        f = reinterpret_cast<TypAnyFn>(d->evaluate);
        break;
      case TYP_M_FORMAT:
        f = reinterpret_cast<TypAnyFn>(d->format);
        break;
      default:
        break;
    }
  }
  if (!f && raiseIfMissing) raiseNoMethod(type);
  return f;
}

// ---- operations -----------------------------------------------------------

TypeCode TYP_BaseType(TypeCode type) { return g_base[TYP_Class(type)](type); }

TypeCode TYP_RootType(TypeCode type) {
  TypeCode t = type;
  for (;;) {
    TypeCode b = g_base[TYP_Class(t)](t);
    if (b == t) return t;
    t = b;
  }
}

u32 TYP_TextKind(TypeCode type) {
  TypeCode root = TYP_RootType(type);
  if (root == TYP_TEXT) return 1;
  if (root == TYP_CODE) return 2;
  return 0;
}

i32 TYP_ValueSize(TypeCode type, const void* value) {
  TypeCode root = TYP_RootType(type);
  return g_size[TYP_Class(root)](root, value);
}

i32 TYP_MaxSize(TypeCode type) {
  i32 m = g_maxSize[TYP_Class(type)](type);
  if (m >= 0) return m;
  TypeCode t = type;
  for (;;) {
    TypeCode b = TYP_BaseType(t);
    if (b == t) break;
    m = g_maxSize[TYP_Class(b)](b);
    if (m >= 0) return m;
    t = b;
  }
  return g_size[TYP_Class(t)](t, nullptr);  // t is the root type here
}

i32 TYP_Compare(TypeCode type, const void* a, const void* b) {
  TypeCode root = TYP_RootType(type);
  return g_compare[TYP_Class(root)](root, a, b);
}

u32 TYP_TypeName(char* buffer, u32 size, TypeCode type) {
  if (!buffer || size == 0) return 0;
  buffer[0] = 0;
  g_name[TYP_Class(type)](buffer, size, type);
  buffer[size - 1] = 0;
  return static_cast<u32>(strnlen(buffer, size));
}

const void* TYP_GetElement(TypeCode type, const void* value, u32 key, TypeCode* outType) {
  return g_element[TYP_Class(type)](type, value, key, outType);
}

ErrorCode TYP_GetDefault(void* buffer, u32 size, TypeCode type) {
  return g_default[TYP_Class(type)](buffer, size, type);
}

void TYP_Walk(void* value, TypeCode type, u32 phase) {
  TypeCode root = TYP_RootType(type);
  g_walk[TYP_Class(root)](value, root, phase);
}

ErrorCode TYP_GetValueNames(TypeCode type, TypValueNames* out) {
  *out = TypValueNames{0, nullptr, nullptr};
  ErrorCode result = 0;
  TypeCode t = type;
  for (;;) {
    if (TypValueNamesFn f = ask(t, &TypeDispatcher::valueNames)) {
      result = f(t, out);
      if (out->listType != 0) return result;
    }
    TypeCode b = TYP_BaseType(t);
    if (b == t) return result;
    t = b;
  }
}

i32 TYP_CopyValue(void* destination, u32 capacity, TypeCode type, const void* value) {
  i32 size = TYP_ValueSize(type, value);
  // A negative size (a value whose length only its holder knows) cannot be
  // copied either.
  if (size < 0 || static_cast<u32>(size) > capacity) {
    ERR_RaiseArgs(TYP_ERR_COPY_SIZE, {ErrArg{2, TYP_TYPECODE, type, nullptr, {}}});
  }
  if (size > 0) std::memmove(destination, value, static_cast<size_t>(size));
  return size;
}

// %1 is shown by name (a TYP_TYPECODE argument) for a bad subtype when no
// probe runs; otherwise it is the bare number. Before raising, outside a
// probe, the type's name is produced once under the flag: a type whose name
// cannot be produced fails there, as a number, instead of inside the message.
[[noreturn]] void TYP_RaiseTypeError(TypeCode type, ErrorCode code) {
  bool byName = false;
  if (!TYP_NameProbe) {
    {
      ProbeFlag flag;
      char scratch[32];
      g_name[TYP_Class(type)](scratch, sizeof scratch, type);
    }
    byName = code == TYP_ERR_BAD_SUBTYPE;
  }
  ErrArg first = byName ? ErrArg{1, TYP_TYPECODE, type, nullptr, {}} : numberArg(1, type);
  ERR_RaiseArgs(code, {first, ArgInt(2, TYP_Class(type)), ArgInt(3, TYP_Subtype(type))});
}

TypFormatFn TYP_FormatMethod(TypeCode rootType) {
  u32 c = TYP_Class(rootType);
  if (!g_format[c]) {
    TypFormatFn f = ask(rootType, &TypeDispatcher::format);
    if (!f) raiseNoMethod(rootType);
    g_format[c] = f;
  }
  return g_format[c];
}

TypEvaluateFn TYP_EvaluateMethod(TypeCode rootType) {
  u32 c = TYP_Class(rootType);
  if (!g_evaluate[c]) {
    TypEvaluateFn f = ask(rootType, &TypeDispatcher::evaluate);
    if (!f) raiseNoMethod(rootType);
    g_evaluate[c] = f;
  }
  return g_evaluate[c];
}

void TYP_PickParams(const TypParam* params, std::initializer_list<TypPick> wanted) {
  std::vector<Wanted> w;
  w.reserve(wanted.size());
  for (const TypPick& p : wanted) w.push_back({p.type, p.out, false});
  pick(params, w, w.size());
}

void TYP_ExpectEvalCodes(std::initializer_list<ErrorCode> codes) {
  ErrorCode list[ERR_CATCH_MAX + 1] = {};
  size_t n = 0;
  for (ErrorCode c : codes) {
    if (c == 0 || n == ERR_CATCH_MAX) break;
    list[n++] = c;
  }
  ERR_CatchSet(&TYP_EvalCatch, list);
}

void TYP_TakeEvalCatches(CatchList* out) {
  *out = TYP_EvalCatch;
  TYP_EvalCatch = CatchList{0, {}};
}

// ---- texts ------------------------------------------------------------------

i32 TYP_BytewiseCollate(const u8* a, u32 lengthA, const u8* b, u32 lengthB) {
  u32 n = lengthA < lengthB ? lengthA : lengthB;
  for (u32 i = 0; i < n; i++) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (lengthA == lengthB) return 0;
  return lengthA < lengthB ? -1 : 1;
}

TypCollateFn TYP_CollateText = TYP_BytewiseCollate;

namespace {
struct BuiltinText {
  u32 id;
  const char* text;
};
// Type names (class << 16 | subtype) and the Boolean captions.
constexpr BuiltinText kTexts[] = {
    {0x850000, "Boolean"}, {0x860000, "Integer16"},   {0x870000, "Integer"},
    {0x880000, "Char"},    {0x8B0000, "Option"},      {0x2D0000, "Text"},
    {0x890000, "Code"},    {0x090000, "Type"},        {0x840000, "Binary"},
    {0x840002, "BLOB"},    {0x320000, "Decimal"},     {0x2E0000, "Date"},
    {0x2E0001, "Time"},    {0x2E0016, "DateFormula"}, {TYP_TEXT_BOOLEAN_CAPTIONS, "No,Yes"},
};
}  // namespace

u32 TYP_BuiltinText(char* buffer, u32 size, u32 textId) {
  if (!buffer || size == 0) return 0;
  for (const BuiltinText& t : kTexts) {
    if (t.id != textId) continue;
    size_t n = std::strlen(t.text);
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, t.text, n);
    buffer[n] = 0;
    return static_cast<u32>(n);
  }
  buffer[0] = 0;
  return 0;
}

TypTextFn TYP_TextLookup = TYP_BuiltinText;

}  // namespace rt
