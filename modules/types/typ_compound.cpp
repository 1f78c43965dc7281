// typ_compound.cpp: the compound, list and argument type classes (see
// typ_compound.h).
//
// Values may lie at any address (inside tag lists, records, typed values), so
// fixed-width fields are read and written through rt/byteorder.h. Lists and
// texts from stored definitions are never read past their own bounds: a type
// list or a number list is read up to its largest size, an entry's data only
// within the entry's length.
//
// Formatting runs format texts through a small interpreter of the format byte
// code (runFormat below) with the field writers of these classes.
#include "types/typ_compound.h"

#include <cstring>
#include <string>
#include <vector>

#include "rt/byteorder.h"
#include "types/cht.h"
#include "rt/dynarray.h"
#include "types/rt_fmt.h"
#include "types/sid.h"
#include "rt/taglist.h"

namespace rt {

namespace {

// ---- small helpers -------------------------------------------------------------

constexpr ErrorCode FMT_ERR_NO_STANDARD = 0x12A0002;  // a format calls a missing standard format
constexpr ErrorCode FMT_ERR_OVERFLOW = 0x12A0004;     // output does not fit its destination

constexpr u32 TEXT_ARG_CHARS = 260;

// A counted piece of text as a 0-terminated error argument (at most 260
// characters). It lives on the raiser's stack, which the raise composes its
// text from before it unwinds.
struct TextArg {
  char s[TEXT_ARG_CHARS + 1];
  TextArg(const char* text, u32 length) {
    u32 n = length < TEXT_ARG_CHARS ? length : TEXT_ARG_CHARS;
    if (n) std::memcpy(s, text, n);
    s[n] = 0;
  }
};

ErrArg typeArg(i32 n, TypeCode type) { return ErrArg{n, TYP_TYPECODE, type, nullptr, {}}; }

[[noreturn]] void badSubtype(TypeCode type) { TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE); }

// Names are texts with the id class << 16 | subtype.
void writeName(char* buffer, u32 size, TypeCode type) {
  TYP_TextLookup(buffer, size, (TYP_Class(type) << 16) | TYP_Subtype(type));
}

void walkNothing(void*, TypeCode, u32) {}

i32 tagListSize(const void* value) { return value ? static_cast<i32>(TAG_Size(value)) : -1; }

// Equal through collation table 3 (upper case).
bool equalUpper(const char* a, const char* b, u32 n) {
  return CHT_CompareBytes(a, b, n, CHT_UPPER) == 0;
}

// Whether `length` bytes of data hold a whole value of the type: a fixed size
// must fit, a Text or Code must be terminated within the data. Values of
// other variable-size types are taken as they are when there is any data.
bool dataHoldsValue(TypeCode type, const u8* data, u32 length) {
  i32 fixed = TYP_ValueSize(type, nullptr);
  if (fixed >= 0) return static_cast<u32>(fixed) <= length;
  u32 kind = TYP_TextKind(type);
  if (kind == 1) return std::memchr(data, 0, length) != nullptr;
  if (kind == 2) return length >= 2 && std::memchr(data + 1, 0, length - 1) != nullptr;
  return length > 0;
}

// ---- formatting and evaluating through the registry ------------------------------
// What TYP_Format and TYP_Evaluate do for a counted text: the root type's
// method, with the catch list given here.

u32 formatAs(char* out, u32 outSize, const void* value, TypeCode type, const u8* format,
             const TypParam* params) {
  TypeCode root = TYP_RootType(type);
  return TYP_FormatMethod(root)(out, outSize, value, root, type, format, params);
}

ErrorCode evaluateAs(void* out, u32 outSize, TypeCode type, const char* text, u32 length,
                     u32* position, const CatchList* catches, const TypParam* params) {
  TypeCode root = TYP_RootType(type);
  u32 local = 0;
  if (!position) position = &local;
  *position = 0;
  return TYP_EvaluateMethod(root)(out, outSize, root, type, text, length, position,
                                  catches ? catches : &ERR_CatchNone, params);
}

// ---- the format byte code ---------------------------------------------------------

constexpr i32 FIELD_NOTHING = -1;
constexpr i32 FIELD_ABANDON = static_cast<i32>(0x80000000u);
constexpr u8 ALIGN_LEFT = 2;

// Writes field `code` (3..14) into out (at most room bytes) and returns its
// length, FIELD_NOTHING, or FIELD_ABANDON to empty the whole result. A length
// not below the room is an overflow.
using FieldWriter = i32 (*)(void* context, char* out, u32 room, u32 code);

struct FormatRun {
  TypeCode type;
  const u8* const* standards;  // standard formats 0, 1, 2
  u8 alignment;
  FieldWriter field;
  void* context;
};

[[noreturn]] void overflow() { ERR_Raise(FMT_ERR_OVERFLOW); }

// Bytes a code takes in a format text (30: 5; 1-14, 23, 25-27, 29: 2).
u32 codeBytes(u8 c) {
  if (c == 30) return 5;
  if ((c >= 1 && c <= 14) || c == 23 || (c >= 25 && c <= 27) || c == 29) return 2;
  return 1;
}

// Interprets a format text (null: standard format 0): nested standard formats
// at most 3 calls deep (a deeper call is skipped), fields with their width
// (a longer field text is cut to the width), literal runs. Modifier and
// context codes are skipped: the fields of these classes have no fill,
// separator or precision. Returns length | alignment << 16.
u32 runFormat(char* out, u32 outSize, const u8* format, const FormatRun& r) {
  if (outSize == 0) overflow();
  const u8* stack[3];
  int depth = 0;
  const u8* p = format ? format : r.standards[0];
  u32 used = 0;
  bool abandoned = false;
  for (;;) {
    u8 c = *p;
    if (c == 0) {
      if (depth == 0) break;
      p = stack[--depth];
      continue;
    }
    if (c == 1) {
      u8 k = p[1];
      if (k >= 3) ERR_RaiseArgs(FMT_ERR_NO_STANDARD, {ArgInt(1, k), typeArg(2, r.type)});
      p += 2;
      if (depth == 3) continue;
      stack[depth++] = p;
      p = r.standards[k];
      continue;
    }
    if (c >= 3 && c <= 14) {
      u32 width = p[1];
      p += 2;
      while (*p >= 24 && *p <= 30) p += codeBytes(*p);
      u32 room = outSize - used;
      i32 n = r.field(r.context, out + used, room, c);
      if (n == FIELD_ABANDON) {
        abandoned = true;
        break;
      }
      if (n == FIELD_NOTHING) continue;
      if (static_cast<u32>(n) >= room || width >= room) overflow();
      if (width && static_cast<u32>(n) > width) n = static_cast<i32>(width);
      used += static_cast<u32>(n);
      continue;
    }
    if (c >= 32) {
      const u8* s = p;
      while (*p >= 32) p++;
      u32 n = static_cast<u32>(p - s);
      if (n >= outSize - used) overflow();
      std::memcpy(out + used, s, n);
      used += n;
      continue;
    }
    p += codeBytes(c);  // context codes and codes without a meaning here
  }
  if (abandoned) used = 0;
  out[used] = 0;
  return used | (static_cast<u32>(r.alignment) << 16);
}

// Copies a finished field text into the writer's output; its length (not
// below the room when it does not fit, which the interpreter reports).
i32 putField(char* out, u32 room, const std::string& text) {
  if (text.size() < room) {
    std::memcpy(out, text.data(), text.size());
    return static_cast<i32>(text.size());
  }
  return static_cast<i32>(room);
}

// A value formatted into a string through the registry (standard format).
std::string formatted(const void* value, TypeCode type, const TypParam* params) {
  char buf[1024];
  u32 r = formatAs(buf, sizeof buf, value, type, nullptr, params);
  return std::string(buf, r & 0xFFFF);
}

// The value text quoted when it starts with a blank or a double quote, ends
// with a blank or contains a ";": wrapped in double quotes, each inner quote
// doubled.
std::string quoted(const std::string& s) {
  bool quote = !s.empty() && (s.front() == ' ' || s.front() == '"' || s.back() == ' ');
  if (s.find(';') != std::string::npos) quote = true;
  if (!quote) return s;
  std::string q = "\"";
  for (char ch : s) {
    q += ch;
    if (ch == '"') q += '"';
  }
  q += '"';
  return q;
}

// ---- class 0: the null type ------------------------------------------------------

void nullName(char* buffer, u32 size, TypeCode type) {
  if (type != TYP_NULLTYPE) badSubtype(type);
  writeName(buffer, size, type);
}
// The null type has no root.
TypeCode nullBase(TypeCode type) { badSubtype(type); }

// ---- class 138: caption lists --------------------------------------------------------

const u8 kCaptionStandard[] = {3, 0, 0};
const u8* const kCaptionStandards[] = {kCaptionStandard, kCaptionStandard, kCaptionStandard};

i32 captionSize(TypeCode type, const void* value) {
  if (type != TYP_TAGLIST) badSubtype(type);
  return tagListSize(value);
}
void captionName(char* buffer, u32 size, TypeCode type) {
  if (type != TYP_TAGLIST) badSubtype(type);
  writeName(buffer, size, type);
}
TypeCode captionBase(TypeCode type) {
  if (type != TYP_TAGLIST) badSubtype(type);
  return type;
}
i32 captionMaxSize(TypeCode) { return TYP_LIST_MAXSIZE; }

// Text "A,,C" -> entries 1 "A" and 3 "C". An item "\n..." is value n (entry
// n + 1) and the items after it continue from there.
ErrorCode captionEvaluate(void* out, u32 outSize, TypeCode, TypeCode declared, const char* text,
                          u32 length, u32* position, const CatchList* catches, const TypParam*) {
  const u32 capacity = RT_RoundDown4(outSize);
  auto sizeError = [&](u32 at) {
    *position = at;
    TextArg rest(text + at, length - at);
    ERR_RaiseArgs(TYP_ERR_CAPTIONS_LONG,
                  {typeArg(5, declared), ArgInt(3, capacity), ArgText(10, rest.s), ArgInt(11, at)});
  };
  if (outSize < 4) sizeError(0);
  if (length == 0) {
    std::memset(out, 0, 4);
    *position = 0;
    return 0;
  }
  std::vector<u8> list(capacity, 0);
  u32 running = 4;
  u32 id = 1;
  for (u32 pos = 0;;) {
    u32 end = pos;
    while (end < length && text[end] != ',') end++;
    u32 at = pos;
    if (end - pos >= 2 && text[pos] == '\\' && text[pos + 1] >= '0' && text[pos + 1] <= '9') {
      u32 n = 0;
      pos++;
      while (pos < end && text[pos] >= '0' && text[pos] <= '9') {
        if (n <= 65533) n = n * 10 + static_cast<u32>(text[pos] - '0');
        pos++;
      }
      id = n + 1;
    }
    if (id > 0xFFFE) {
      // Entry ids end at 65534: no value above 65533.
      *position = at;
      if (ERR_IsCaught(catches, TYP_ERR_EVAL_RANGE)) return TYP_ERR_EVAL_RANGE;
      TextArg rest(text + at, length - at);
      ERR_RaiseArgs(TYP_ERR_EVAL_RANGE, {ArgInt(1, 0), ArgInt(2, 65533), typeArg(5, declared),
                                         ArgInt(3, outSize), ArgText(10, rest.s), ArgInt(11, at)});
    }
    const char* caption = text + pos;
    u32 len = end - pos;
    if (len) {
      // The same caption twice (letter case aside), or a second caption for
      // one value, would make values ambiguous or lose a caption.
      const u8* same = TAG_Find(list.data(), static_cast<u16>(id));
      for (const u8* e = TAG_Id(list.data()) ? list.data() : nullptr; e && !same; e = TAG_Next(e)) {
        const char* c = reinterpret_cast<const char*>(TAG_EntryData(e));
        if (strnlen(c, TAG_DataLen(e)) == len && equalUpper(c, caption, len)) same = e;
      }
      if (same) {
        *position = at;
        TextArg rest(text + at, length - at);
        ERR_RaiseArgs(
            TYP_ERR_CAPTION_TWICE,
            {typeArg(5, declared), ArgInt(3, capacity), ArgText(10, rest.s),
             ArgText(7, reinterpret_cast<const char*>(TAG_EntryData(same))), ArgInt(11, at)});
      }
      running += TAG_HEADER_SIZE + RT_Round4(len + 1);  // the entry with its terminator
      if (running > capacity) sizeError(at);
      std::string data(caption, len);
      TAG_Set(list.data(), capacity, static_cast<u16>(id), data.c_str(), len + 1);
    }
    id++;
    if (end >= length) break;
    pos = end + 1;
  }
  std::memcpy(out, list.data(), TAG_Size(list.data()));
  *position = length;
  return 0;
}

i32 captionField(void* context, char* out, u32 room, u32 code) {
  if (code != 3) return FIELD_ABANDON;
  const u8* list = static_cast<const u8*>(context);
  std::string s;
  u32 k = 1;
  u32 whole = 0;  // length up to the end of the last caption written
  for (const u8* e = list; e && TAG_Id(e) != 0; e = TAG_NextLinked(e)) {
    u32 id = TAG_Id(e);
    while (k < id) {
      s += ',';
      k++;
    }
    const char* c = reinterpret_cast<const char*>(TAG_EntryData(e));
    s.append(c, strnlen(c, TAG_DataLen(e)));
    if (s.size() < room) whole = static_cast<u32>(s.size());
  }
  if (s.size() < room) return putField(out, room, s);
  // Stops at the last whole caption and counts as an overflow.
  std::memcpy(out, s.data(), whole);
  return static_cast<i32>(room);
}

u32 captionFormat(char* out, u32 outSize, const void* value, TypeCode rootType, TypeCode,
                  const u8* format, const TypParam*) {
  FormatRun r{rootType, kCaptionStandards, ALIGN_LEFT, captionField, const_cast<void*>(value)};
  return runFormat(out, outSize, format, r);
}

// ---- class 11: lists and property lists ------------------------------------------------

const u8 kPropStandard[] = {'<', 3, 0, '>', 0};
const u8* const kPropStandards[] = {kPropStandard, kPropStandard, kPropStandard};
const u8 kEntryFormat[] = {3, 0, '=', 4, 0, 0};
const u8* const kEntryStandards[] = {kEntryFormat, kEntryFormat, kEntryFormat};

bool isListType(TypeCode type) {
  return type == TYP_LIST || type == TYP_PROPLIST || type == TYP_TYPEDTAGLIST;
}

i32 listSize(TypeCode type, const void* value) {
  if (type != TYP_LIST && type != TYP_PROPLIST) badSubtype(type);
  return tagListSize(value);
}

void listName(char* buffer, u32 size, TypeCode type) {
  switch (type) {
    case TYP_LIST:
    case TYP_PROPLIST:
      writeName(buffer, size, TYP_LIST);
      return;
    case TYP_ENTRYID:
    case TYP_ENTRYNAME:
      writeName(buffer, size, type);
      return;
    default:
      badSubtype(type);
  }
}

TypeCode listBase(TypeCode type) {
  switch (type) {
    case TYP_LIST:
    case TYP_PROPLIST:
      return type;
    case TYP_ENTRYID:
      return TYP_INTEGER;
    case TYP_ENTRYNAME:
      return TYP_TEXT;
    case TYP_TYPEDTAGLIST:
      return TYP_LIST;
    case TYP_ENTRYTYPE:
      return TYP_TYPECODE;
    default:
      badSubtype(type);
  }
}

void listWalk(void* value, TypeCode type, u32 phase) {
  if (type != TYP_PROPLIST || !value) return;
  for (u8* e = static_cast<u8*>(value); e && TAG_Id(e) != 0; e = TAG_NextLinked(e)) {
    TYP_Walk(TAG_EntryData(e), TAG_Id(e), phase);
  }
}

// The entry whose id is the key (257..65535), when it has data.
const void* listElement(TypeCode type, const void* value, u32 key, TypeCode* outType) {
  if (!isListType(type) || !value || key <= 256 || key > 0xFFFF) return nullptr;
  const u8* data = TAG_Data(value, static_cast<u16>(key));
  if (!data) return nullptr;
  if (outType) *outType = static_cast<TypeCode>(key);
  return data;
}

i32 listMaxSize(TypeCode type) {
  if (type == TYP_LIST || type == TYP_PROPLIST) return TYP_LIST_MAXSIZE;
  if (type == TYP_ENTRYNAME) return TYP_ENTRYNAME_MAXSIZE;
  return -1;
}

struct EntryContext {
  const u8* entry;
};

i32 entryField(void* context, char* out, u32 room, u32 code) {
  const u8* e = static_cast<EntryContext*>(context)->entry;
  TypeCode type = TAG_Id(e);
  if (code == 3) {
    char name[64];
    TYP_TypeName(name, sizeof name, type);
    return putField(out, room, name);
  }
  if (code == 4) {
    if (TYP_ValueSize(type, nullptr) == 0) return FIELD_NOTHING;
    const u8* data = TAG_EntryData(e);
    if (!dataHoldsValue(type, data, TAG_DataLen(e))) return FIELD_NOTHING;
    u32 r = formatAs(out, room, data, type, nullptr, nullptr);
    return static_cast<i32>(r & 0xFFFF);
  }
  return FIELD_ABANDON;
}

i32 propField(void* context, char* out, u32 room, u32 code) {
  if (code != 3) return FIELD_ABANDON;
  u32 used = 0;
  bool first = true;
  for (const u8* e = static_cast<const u8*>(context); e && TAG_Id(e) != 0; e = TAG_NextLinked(e)) {
    if (TAG_Id(e) < 256) continue;
    if (!first) {
      if (used + 1 >= room) return static_cast<i32>(room);
      out[used++] = ',';
    }
    first = false;
    EntryContext ec{e};
    FormatRun r{TAG_Id(e), kEntryStandards, ALIGN_LEFT, entryField, &ec};
    used += runFormat(out + used, room - used, kEntryFormat, r) & 0xFFFF;
  }
  return static_cast<i32>(used);
}

u32 listFormat(char* out, u32 outSize, const void* value, TypeCode rootType, TypeCode,
               const u8* format, const TypParam*) {
  static const u8 kEmpty[4] = {};
  FormatRun r{rootType, kPropStandards, ALIGN_LEFT, propField,
              const_cast<void*>(value ? value : static_cast<const void*>(kEmpty))};
  return runFormat(out, outSize, format, r);
}

// ---- class 12: dynamic arrays --------------------------------------------------------

// A dynamic array value is its stream form: the header (whose first word is
// the length of the block records and whose fourth the caller data's
// length), the caller data, the block records.
i32 dynArraySize(TypeCode type, const void* value) {
  if (type != TYP_DYNARRAY) badSubtype(type);
  if (!value) return -1;
  const u8* v = static_cast<const u8*>(value);
  u64 size = u64{DA_STREAM_HEADER} + RT_LoadLE32(v) + RT_LoadLE32(v + 12);
  if (size > 0x7FFFFFFF) ERR_RaiseArgs(TYP_ERR_COPY_SIZE, {typeArg(2, type)});
  return static_cast<i32>(size);
}

// ---- class 33: caption property ids ---------------------------------------------------

TypeCode propIdBase(TypeCode type) {
  switch (type) {
    case TYP_PROP_CAPTION:
      return TYP_TEXT;
    case TYP_PROP_CAPTIONML:
      return TYP_ML_TEXT;
    case TYP_PROP_OPTIONCAPTION:
      return TYP_ML_VALUE;
    case TYP_PROP_CAPTIONID:
      return TYP_TEXTID;
    default:
      badSubtype(type);
  }
}

// ---- classes 130, 131, 255: raw bytes and pointers ------------------------------------------

i32 rawSize(TypeCode type, const void*) { return static_cast<i32>(TYP_Subtype(type)); }
void rawName(char* buffer, u32 size, TypeCode type) {
  if (type != TYP_RAW) badSubtype(type);
  writeName(buffer, size, type);
}
i32 raw4Size(TypeCode type, const void*) {
  if (type != TYP_RAW4) badSubtype(type);
  return 4;
}
void raw4Name(char* buffer, u32 size, TypeCode type) {
  if (type != TYP_RAW4) badSubtype(type);
  writeName(buffer, size, type);
}
// An in-memory pointer: pointer-sized on this platform.
i32 pointerSize(TypeCode, const void*) { return static_cast<i32>(sizeof(void*)); }

// ---- class 140: typed values -------------------------------------------------------------

constexpr u32 TYPED_MAX_DATA = 0xFFFF;

TypeCode typedType(const void* v) { return RT_LoadLE16(v); }
u32 typedLength(const void* v) { return RT_LoadLE16(static_cast<const u8*>(v) + 2); }
const u8* typedData(const void* v) { return static_cast<const u8*>(v) + TYP_TYPEDVALUE_HEADER; }

i32 typedSize(TypeCode type, const void* value) {
  if (type == TYP_TYPEDVALUE) {
    return value ? static_cast<i32>(TYP_TYPEDVALUE_HEADER + RT_Round4(typedLength(value))) : -1;
  }
  if (type == TYP_TYPEDVALUELIST) return tagListSize(value);
  badSubtype(type);
}

void typedName(char* buffer, u32 size, TypeCode type) {
  if (type != TYP_TYPEDVALUE && type != TYP_TYPEDVALUETYPE && type != TYP_TYPEDVALUELIST) {
    badSubtype(type);
  }
  writeName(buffer, size, type);
}

TypeCode typedBase(TypeCode type) {
  if (type == TYP_TYPEDVALUE || type == TYP_TYPEDVALUELIST) return type;
  if (type == TYP_TYPEDVALUETYPE) return TYP_TYPECODE;
  badSubtype(type);
}

void typedWalk(void* value, TypeCode type, u32 phase) {
  if (!value) return;
  u8* v = static_cast<u8*>(value);
  if (type == TYP_TYPEDVALUE) {
    TYP_Walk(v + TYP_TYPEDVALUE_HEADER, typedType(v), phase);
  } else if (type == TYP_TYPEDVALUELIST) {
    for (u8* e = v; e && TAG_Id(e) != 0; e = TAG_NextLinked(e)) {
      TYP_Walk(TAG_EntryData(e), TYP_TYPEDVALUE, phase);
    }
  }
}

i32 typedMaxSize(TypeCode type) {
  if (type == TYP_TYPEDVALUE) return TYP_TYPEDVALUE_MAXSIZE;
  if (type == TYP_TYPEDVALUELIST) return TYP_LIST_MAXSIZE;
  return -1;
}

// Values of one root type compare by their data; values of different root
// types by those type codes, so that the data of one is never read as the
// other's type.
i32 typedCompare(TypeCode type, const void* a, const void* b) {
  if (type != TYP_TYPEDVALUE) TYP_RaiseTypeError(type, TYP_ERR_NO_METHOD);
  TypeCode ra = TYP_RootType(typedType(a));
  TypeCode rb = TYP_RootType(typedType(b));
  if (ra != rb) return ra < rb ? -1 : 1;
  return TYP_Compare(ra, typedData(a), typedData(b));
}

// The type named by the parameters' 0x8C01 value.
TypeCode typedParamType(const TypParam* params, TypeCode declared) {
  const void* t = nullptr;
  TYP_PickParams(params, {{TYP_TYPEDVALUETYPE, &t}});
  // Evaluating a typed value without naming its type is a fault of the
  // caller.
  if (!t) TYP_RaiseTypeError(declared, TYP_ERR_NO_METHOD);
  return RT_LoadLE16(t);
}

// One typed value of type t from text into out (header and data).
ErrorCode evaluateTypedValue(void* out, u32 outSize, TypeCode declared, TypeCode t,
                             const char* text, u32 length, u32* position, const CatchList* catches,
                             const TypParam* params) {
  if (outSize < TYP_TYPEDVALUE_HEADER) ERR_RaiseArgs(TYP_ERR_COPY_SIZE, {typeArg(2, declared)});
  u8* o = static_cast<u8*>(out);
  // The data area ends on a multiple of 4, so that the padded value fits.
  u32 room = RT_RoundDown4(outSize - TYP_TYPEDVALUE_HEADER);
  if (room > TYPED_MAX_DATA) room = RT_RoundDown4(TYPED_MAX_DATA);
  // A fixed-size type is not asked to write into less than its size, and no
  // type into no room at all: some read an output size of 0 as their largest
  // size.
  i32 fixed = TYP_ValueSize(t, nullptr);
  if ((fixed >= 0 && static_cast<u32>(fixed) > room) || (room == 0 && fixed != 0)) {
    ERR_RaiseArgs(TYP_ERR_COPY_SIZE, {typeArg(2, t)});
  }
  ErrorCode code =
      evaluateAs(o + TYP_TYPEDVALUE_HEADER, room, t, text, length, position, catches, params);
  if (code & ERR_FLAG_ERROR) return code;
  i32 size = TYP_ValueSize(t, o + TYP_TYPEDVALUE_HEADER);
  if (size < 0 || static_cast<u32>(size) > room) {
    ERR_RaiseArgs(TYP_ERR_COPY_SIZE, {typeArg(2, t)});
  }
  u32 n = static_cast<u32>(size);
  std::memset(o + TYP_TYPEDVALUE_HEADER + n, 0, RT_Round4(n) - n);
  RT_StoreLE16(o, t);
  RT_StoreLE16(o + 2, static_cast<u16>(n));
  return code;
}

// One ";"-separated item: a token up to the next ";" (or a quoted token, a
// doubled quote standing for one), evaluated as a typed value, then the
// blanks after it. *consumed counts the characters used.
ErrorCode evaluateItem(void* out, u32 outSize, TypeCode declared, TypeCode t, const char* text,
                       u32 length, u32* consumed, const CatchList* catches,
                       const TypParam* params) {
  std::string token;
  u32 tokenEnd = 0;  // characters of the source the whole token spans
  bool quotedToken = length && text[0] == '"';
  std::vector<u32> sourceAt;  // source position of each unquoted character
  if (quotedToken) {
    u32 i = 1;
    for (; i < length; i++) {
      if (text[i] == '"') {
        if (i + 1 < length && text[i + 1] == '"') {
          sourceAt.push_back(i);
          token += '"';
          i++;
          continue;
        }
        break;
      }
      sourceAt.push_back(i);
      token += text[i];
    }
    tokenEnd = i < length ? i + 1 : i;
  } else {
    while (tokenEnd < length && text[tokenEnd] != ';') tokenEnd++;
    token.assign(text, tokenEnd);
  }
  auto sourcePos = [&](u32 used) -> u32 {
    if (!quotedToken) return used;
    if (used >= token.size()) return tokenEnd;
    return sourceAt[used];
  };
  const CatchList expected = {1, {TYP_ERR_EVAL_INVALID}};
  u32 used = 0;
  ErrorCode code = evaluateTypedValue(out, outSize, declared, t, token.c_str(),
                                      static_cast<u32>(token.size()), &used, &expected, params);
  if ((code & ERR_FLAG_ERROR) && used == 0) {
    // Again with only the caller's catch list: an error it does not name is
    // raised with its own arguments.
    code = evaluateTypedValue(out, outSize, declared, t, token.c_str(),
                              static_cast<u32>(token.size()), &used, catches, params);
  }
  u32 at = sourcePos(used);
  while (at < length && text[at] == ' ') at++;
  *consumed = at;
  return code;
}

// Typed-value evaluations under way, one inside the other. The parameters go
// down unchanged, so a type that evaluates typed values again would recurse
// without end: a type parameter whose root is a typed value or a list of them
// is refused at once, and any other cycle (a class whose evaluation comes
// back here) when the nesting passes the limit. Raises unwind through the
// guard's destructor, so the count is right again after an error.
constexpr u32 TYPED_MAX_NESTING = 8;
u32 g_typedNesting = 0;

struct TypedNesting {
  TypedNesting(TypeCode declared, TypeCode t) {
    if (TYP_Class(TYP_RootType(t)) == TYP_Class(TYP_TYPEDVALUE) ||
        g_typedNesting >= TYPED_MAX_NESTING) {
      ERR_RaiseArgs(TYP_ERR_TYPED_NESTING, {typeArg(5, declared), typeArg(1, t)});
    }
    g_typedNesting++;
  }
  ~TypedNesting() { g_typedNesting--; }
  TypedNesting(const TypedNesting&) = delete;
  TypedNesting& operator=(const TypedNesting&) = delete;
};

ErrorCode typedEvaluate(void* out, u32 outSize, TypeCode rootType, TypeCode declared,
                        const char* text, u32 length, u32* position, const CatchList* catches,
                        const TypParam* params) {
  TypeCode t = typedParamType(params, declared);
  TypedNesting nesting(declared, t);
  if (rootType == TYP_TYPEDVALUE) {
    return evaluateTypedValue(out, outSize, declared, t, text, length, position, catches, params);
  }
  if (rootType != TYP_TYPEDVALUELIST) badSubtype(rootType);
  if (outSize < 4) ERR_RaiseArgs(TYP_ERR_COPY_SIZE, {typeArg(2, declared)});
  std::memset(out, 0, 4);
  i32 max = TYP_MaxSize(t);
  u32 scratchSize = max < 0 ? TYP_TYPEDVALUE_MAXSIZE : static_cast<u32>(max) + 4;
  std::vector<u8> scratch(scratchSize, 0);
  u32 pos = 0;
  for (u16 id = 1; pos < length; id++) {
    u32 used = 0;
    ErrorCode code = evaluateItem(scratch.data(), scratchSize, declared, t, text + pos,
                                  length - pos, &used, catches, params);
    if ((code & ERR_FLAG_ERROR) || used == 0) {
      pos += used;
      *position = pos;
      if (ERR_IsCaught(catches, code)) return code;
      TextArg rest(text + pos, length - pos);
      ERR_RaiseArgs(
          code, {typeArg(5, declared), ArgInt(3, outSize), ArgText(10, rest.s), ArgInt(11, pos)});
    }
    TAG_Set(out, outSize, id, scratch.data(),
            static_cast<u32>(typedSize(TYP_TYPEDVALUE, scratch.data())));
    pos += used;
    if (pos < length && text[pos] == ';') pos++;
  }
  *position = pos;
  return 0;
}

u32 typedFormat(char* out, u32 outSize, const void* value, TypeCode rootType, TypeCode,
                const u8* format, const TypParam* params) {
  if (outSize == 0) overflow();
  std::string s;
  if (rootType == TYP_TYPEDVALUE) {
    TypeCode t = typedType(value);
    if (!dataHoldsValue(t, typedData(value), typedLength(value))) {
      out[0] = 0;
      return static_cast<u32>(ALIGN_LEFT) << 16;
    }
    u32 r = formatAs(out, outSize, typedData(value), t, format, params);
    return (r & 0xFFFF) | (static_cast<u32>(ALIGN_LEFT) << 16);
  }
  if (rootType == TYP_TYPEDVALUELIST) {
    bool first = true;
    for (const u8* e = static_cast<const u8*>(value); e && TAG_Id(e) != 0; e = TAG_NextLinked(e)) {
      if (!first) s += ';';
      first = false;
      if (TAG_DataLen(e) < TYP_TYPEDVALUE_HEADER) continue;
      const u8* v = TAG_EntryData(e);
      if (TYP_TYPEDVALUE_HEADER + typedLength(v) > TAG_DataLen(e)) continue;
      s += quoted(formatted(v, TYP_TYPEDVALUE, params));
    }
  }
  if (s.size() >= outSize) overflow();
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = 0;
  return static_cast<u32>(s.size()) | (static_cast<u32>(ALIGN_LEFT) << 16);
}

// ---- class 40: argument and list kinds ---------------------------------------------------

bool argDefined(TypeCode type) {
  switch (TYP_Subtype(type)) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x0A:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0x6E:
      return true;
    default:
      return false;
  }
}

// Elements of a 0-terminated list read within its largest size.
template <class T>
u32 boundedCount(const void* value) {
  const u8* v = static_cast<const u8*>(value);
  const u32 max = TYP_ARGLIST_MAXSIZE / sizeof(T) - 1;
  auto element = [](const u8* p) -> u32 {
    if constexpr (sizeof(T) == 2) {
      return RT_LoadLE16(p);
    } else {
      return RT_LoadLE32(p);
    }
  };
  u32 n = 0;
  while (n < max && element(v + n * sizeof(T)) != 0) n++;
  return n;
}

i32 argSize(TypeCode type, const void* value) {
  switch (type) {
    case TYP_TEXTID:
    case TYP_ERRORCODE:
      return 4;
    case TYP_ARGLIST:
      return -1;
    case TYP_TYPELIST:
      return value ? static_cast<i32>(2 * (boundedCount<u16>(value) + 1)) : -1;
    case TYP_DWORDLIST:
      return value ? static_cast<i32>(4 * (boundedCount<u32>(value) + 1)) : -1;
    case TYP_ERRORARGS:
      return static_cast<i32>(sizeof(ErrorArgsValue));
    case TYP_SID:
      return SID_Size(value);
    default:
      badSubtype(type);
  }
}

void argName(char* buffer, u32 size, TypeCode type) {
  if (!argDefined(type) || type == TYP_TYPEDPTR) badSubtype(type);
  writeName(buffer, size, type);
}

TypeCode argBase(TypeCode type) {
  switch (type) {
    case TYP_NAMEDVALUES:
      return TYP_DWORDLIST;
    case TYP_CAPTIONLISTPARAM:
      return TYP_TAGLIST;
    case TYP_PARAMLIST:
      return TYP_ARGLIST;
    case TYP_TYPELISTPARAM:
      return TYP_TYPELIST;
    case TYP_NUMERICCODE:
      return TYP_OPTION;
    case TYP_TYPEDPTR:
      badSubtype(type);
    default:
      if (!argDefined(type)) badSubtype(type);
      return type;
  }
}

constexpr int MAX_SPLICE_DEPTH = 32;

// Argument `key` of an error-argument list; spliced entries (number -1) are
// searched where they stand.
const void* findArg(ErrArgs args, u32 key, TypeCode* outType, int depth) {
  if (depth > MAX_SPLICE_DEPTH) return nullptr;
  for (const ErrArg& a : args) {
    if (a.n > 0 && static_cast<u32>(a.n) == key) {
      if (outType) *outType = a.type;
      return TYP_ErrArgValue(&a);
    }
    if (a.n != -1) continue;
    const void* r;
    if (TYP_RootType(a.type) == TYP_ARGLIST) {
      r = findArg(a.list, key, outType, depth + 1);
    } else {
      r = TYP_GetElement(a.type, TYP_ErrArgValue(&a), key, outType);
    }
    if (r) return r;
  }
  return nullptr;
}

const void* argElement(TypeCode type, const void* value, u32 key, TypeCode* outType) {
  if (!value) return nullptr;
  if (type == TYP_ERRORARGS) {
    const ErrorArgsValue* v = static_cast<const ErrorArgsValue*>(value);
    if (key == 0) {
      if (outType) *outType = TYP_ERRORCODE;
      return &v->code;
    }
    if (key > 0x7FFFFFFF) return nullptr;
    return findArg(v->args, key, outType, 0);
  }
  if (type == TYP_INLINEARGS) {
    if (key == 0) return nullptr;
    u32 n = 1;
    for (const TypParam* p = static_cast<const TypParam*>(value); p->type != 0; p++, n++) {
      if (n != key) continue;
      TypeCode t = static_cast<TypeCode>(p->type);
      if (outType) *outType = t == TYP_TYPEDPTR ? static_cast<TypeCode>(p->code) : t;
      return p->ptr;
    }
    return nullptr;
  }
  return nullptr;
}

u8 g_numericCodeNames[TYP_LIST_MAXSIZE];

ErrorCode argValueNames(TypeCode type, TypValueNames* out) {
  if (type != TYP_NUMERICCODE) return 0;
  char text[TYP_LIST_MAXSIZE];
  u32 n = TYP_TextLookup(text, sizeof text, TYP_TEXT_NUMERICCODE_CAPTIONS);
  u32 used = 0;
  captionEvaluate(g_numericCodeNames, sizeof g_numericCodeNames, TYP_TAGLIST, TYP_TAGLIST, text, n,
                  &used, &ERR_CatchNone, nullptr);
  *out = TypValueNames{TYP_TAGLIST, g_numericCodeNames, nullptr};
  return 0;
}

i32 argMaxSize(TypeCode type) {
  switch (type) {
    case TYP_ARGLIST:
    case TYP_TYPELIST:
    case TYP_DWORDLIST:
      return TYP_ARGLIST_MAXSIZE;
    case TYP_SID:
      return TYP_SID_MAXSIZE;
    default:
      return -1;
  }
}

// Parses a number as the Integer reader does: an optional "-", digits, and
// only blanks after them. *used counts the characters used, also on error.
ErrorCode parseNumber(const char* s, u32 n, i32* value, u32* used) {
  *used = 0;
  if (n == 0) return TYP_ERR_EVAL_EMPTY;
  u32 i = 0;
  bool negative = s[0] == '-';
  if (negative) i = 1;
  if (i == n) return TYP_ERR_EVAL_MINUS;
  u32 magnitude = 0;
  u32 start = i;
  for (; i < n && s[i] >= '0' && s[i] <= '9'; i++) {
    if (magnitude > 214748364) {
      *used = i;
      return TYP_ERR_EVAL_RANGE;
    }
    magnitude = magnitude * 10 + static_cast<u32>(s[i] - '0');
  }
  *used = i;
  if (magnitude > 2147483647u) return TYP_ERR_EVAL_RANGE;
  *value = negative ? -static_cast<i32>(magnitude) : static_cast<i32>(magnitude);
  if (i < n) {
    u32 j = i;
    while (j < n && s[j] == ' ') j++;
    if (j < n || i == start) return TYP_ERR_EVAL_INVALID;
    *used = n;
  }
  return 0;
}

// Numbers separated by blanks and ";" into a 0-terminated u32 list.
ErrorCode dwordListEvaluate(void* out, u32 outSize, TypeCode declared, const char* text, u32 length,
                            u32* position, const CatchList* catches) {
  const u32 slots = outSize / 4;
  u8* o = static_cast<u8*>(out);
  u32 count = 0;
  u32 pos = 0;
  // Without room for the terminator even an empty list does not fit.
  ErrorCode code = slots == 0 ? TYP_ERR_LIST_LONG : 0;
  while (code == 0) {
    while (pos < length && (text[pos] == ' ' || text[pos] == ';')) pos++;
    if (pos >= length) break;
    if (count + 1 >= slots) {
      code = TYP_ERR_LIST_LONG;
      break;
    }
    i32 v = 0;
    u32 used = 0;
    code = parseNumber(text + pos, length - pos, &v, &used);
    // A number that stops at a character that is no digit still counts.
    if (code == TYP_ERR_EVAL_INVALID && used > 0 && text[pos + used - 1] >= '0' &&
        text[pos + used - 1] <= '9') {
      code = 0;
    }
    if (code == 0 && v == 0) code = TYP_ERR_EVAL_RANGE;
    pos += used;
    if (code) break;
    RT_StoreLE32(o + 4 * count++, static_cast<u32>(v));
  }
  *position = pos;
  if (code && !ERR_IsCaught(catches, code)) {
    TextArg rest(text + pos, length - pos);
    ERR_RaiseArgs(code, {typeArg(5, declared), ArgInt(1, -2147483647), ArgInt(2, 2147483647),
                         ArgInt(3, slots), ArgText(10, rest.s), ArgInt(11, pos)});
  }
  if (slots) RT_StoreLE32(o + 4 * count, 0);
  return code;
}

ErrorCode argEvaluate(void* out, u32 outSize, TypeCode rootType, TypeCode declared,
                      const char* text, u32 length, u32* position, const CatchList* catches,
                      const TypParam*) {
  if (rootType == TYP_DWORDLIST) {
    return dwordListEvaluate(out, outSize, declared, text, length, position, catches);
  }
  if (rootType == TYP_SID) {
    return SID_FromText(out, outSize, declared, text, length, position, catches);
  }
  badSubtype(rootType);
}

constexpr u32 TEXTID_FALLBACK_ROOM = 15;

u32 argFormat(char* out, u32 outSize, const void* value, TypeCode rootType, TypeCode,
              const u8* format, const TypParam* params) {
  std::string s;
  switch (rootType) {
    case TYP_TEXTID: {
      u32 id = RT_LoadLE32(value);
      char text[TYP_LIST_MAXSIZE];
      u32 n = TYP_TextLookup(text, sizeof text, id);
      if (n) {
        s.assign(text, n);
      } else if (outSize >= TEXTID_FALLBACK_ROOM) {
        // "{module-number}" for a text that does not exist.
        char fallback[30];
        RT_Printf(fallback, sizeof fallback, "{@p48w5uL-@p48w5uL}", id >> 16, id & 0x7FFF);
        s = fallback;
      }
      break;
    }
    case TYP_ERRORCODE: {
      i32 number = static_cast<i32>(RT_LoadLE32(value) & 0xFFFF);
      return formatAs(out, outSize, &number, TYP_INTEGER, format, params);
    }
    case TYP_TYPELIST: {
      u32 n = boundedCount<u16>(value);
      for (u32 i = 0; i < n; i++) {
        char name[32];
        TYP_TypeName(name, sizeof name, RT_LoadLE16(static_cast<const u8*>(value) + 2 * i));
        if (i) s += ';';
        s += name;
      }
      break;
    }
    case TYP_DWORDLIST: {
      u32 n = boundedCount<u32>(value);
      for (u32 i = 0; i < n; i++) {
        i32 number = static_cast<i32>(RT_LoadLE32(static_cast<const u8*>(value) + 4 * i));
        if (i) s += ';';
        s += formatted(&number, TYP_INTEGER, nullptr);
      }
      break;
    }
    case TYP_SID: {
      char text[2 * SID_MAX_SIZE + 3];
      s.assign(text, SID_ToText(text, sizeof text, value));
      break;
    }
    default:
      // Argument lists and error arguments have no text of their own.
      break;
  }
  return formatAs(out, outSize, s.c_str(), TYP_TEXT, format, params);
}

// ---- dispatchers ------------------------------------------------------------------
// Order of members: size, name, base, walk, element, default, value names,
// maximum size, compare, evaluate, format.

const TypeDispatcher g_null = {nullptr, nullName, nullBase, nullptr, nullptr, nullptr,
                               nullptr, nullptr,  nullptr,  nullptr, nullptr};
const TypeDispatcher g_list = {listSize, listName,    listBase, listWalk, listElement, nullptr,
                               nullptr,  listMaxSize, nullptr,  nullptr,  listFormat};
const TypeDispatcher g_dynArray = {dynArraySize, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr,      nullptr, nullptr, nullptr, nullptr};
const TypeDispatcher g_propId = {nullptr, nullptr, propIdBase, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr,    nullptr, nullptr};
const TypeDispatcher g_arg = {argSize,       argName,    argBase, walkNothing, argElement, nullptr,
                              argValueNames, argMaxSize, nullptr, argEvaluate, argFormat};
const TypeDispatcher g_raw = {rawSize, rawName, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr};
const TypeDispatcher g_raw4 = {raw4Size, raw4Name, nullptr, nullptr, nullptr, nullptr,
                               nullptr,  nullptr,  nullptr, nullptr, nullptr};
const TypeDispatcher g_caption = {captionSize, captionName,     captionBase,  walkNothing,
                                  nullptr,     nullptr,         nullptr,      captionMaxSize,
                                  nullptr,     captionEvaluate, captionFormat};
const TypeDispatcher g_typed = {typedSize,    typedName,     typedBase,  typedWalk,
                                nullptr,      nullptr,       nullptr,    typedMaxSize,
                                typedCompare, typedEvaluate, typedFormat};
const TypeDispatcher g_pointer = {pointerSize, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr,     nullptr, nullptr, nullptr, nullptr};

}  // namespace

const TypeDispatcher* TYP_CompoundDispatcher(u32 typeClass) {
  switch (typeClass) {
    case 0:
      return &g_null;
    case 11:
      return &g_list;
    case 12:
      return &g_dynArray;
    case 33:
      return &g_propId;
    case 40:
      return &g_arg;
    case 130:
      return &g_raw;
    case 131:
      return &g_raw4;
    case 138:
      return &g_caption;
    case 140:
      return &g_typed;
    case 255:
      return &g_pointer;
    default:
      return nullptr;
  }
}

const char* TYP_CaptionGet(const void* list, i32 value) {
  if (!list || value < 0 || value > 65533) return nullptr;
  return reinterpret_cast<const char*>(TAG_Data(list, static_cast<u16>(value + 1)));
}

void TYP_CaptionSet(void* list, u32 capacity, i32 value, const char* text) {
  if (value < 0 || value > 65533) {
    ERR_RaiseArgs(TYP_ERR_EVAL_RANGE, {ArgInt(1, 0), ArgInt(2, 65533), ArgInt(11, value)});
  }
  TAG_Set(list, capacity, static_cast<u16>(value + 1), text,
          static_cast<u32>(std::strlen(text)) + 1);
}

}  // namespace rt
