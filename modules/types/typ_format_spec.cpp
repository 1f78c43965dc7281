// typ_format_spec.cpp: the class of format texts (42: TYP_FORMATSPEC, the
// compiled byte code, and TYP_FORMATTARGET, the type a text is for) and the
// class of evaluation options (41: TYP_EXACTNAMES). A format text is
// evaluated from its written form ("<Sign><Integer,8>") into the byte code
// and formatted back; the byte code is read through the engine's bounded
// copy, so a text without its end byte stops there. See typ_format.h.
#include "types/typ_format.h"

#include <cstring>

#include "rt/byteorder.h"
#include "rt/str.h"
#include "rt/taglist.h"
#include "types/dec_text.h"
#include "types/typ_format_int.h"

namespace rt {

using namespace typ_format_detail;

namespace {

// ---- class 42: format texts -------------------------------------------------

i32 specSize(TypeCode type, const void* value) {
  if (type != TYP_FORMATSPEC) TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
  if (!value) return -1;
  const u8* p = static_cast<const u8*>(value);
  u32 i = 0;
  while (i < static_cast<u32>(TYP_FORMATSPEC_MAXSIZE) && p[i] != 0) i += TYP_FormatCodeBytes(p[i]);
  if (i >= static_cast<u32>(TYP_FORMATSPEC_MAXSIZE)) return TYP_FORMATSPEC_MAXSIZE;
  return static_cast<i32>(i + 1);
}

void specName(char* buffer, u32 size, TypeCode type) {
  if (type != TYP_FORMATSPEC && type != TYP_FORMATTARGET) {
    TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
  }
  TYP_FormatTextLookup(buffer, size, FORMAT_CLASS_NAME);
}

TypeCode specBase(TypeCode type) {
  if (type == TYP_FORMATSPEC) return type;
  if (type == TYP_FORMATTARGET) return TYP_TYPECODE;
  TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
}

void specWalk(void*, TypeCode, u32) {}

i32 specMaxSize(TypeCode type) { return type == TYP_FORMATSPEC ? TYP_FORMATSPEC_MAXSIZE : -1; }

TypeCode targetOf(const TypParam* params) {
  const void* t = nullptr;
  TYP_PickParams(params, {{TYP_FORMATTARGET, &t}});
  // Compiling or writing a format text without naming its type is a fault of
  // the caller.
  if (!t) TYP_RaiseTypeError(TYP_FORMATSPEC, TYP_ERR_NO_METHOD);
  return RT_LoadLE16(t);
}

constexpr u32 NAMES_SIZE = 1024;

// The field names of a type and the option names, as caption lists.
struct FormatNames {
  u8 fields[NAMES_SIZE];
  u8 options[NAMES_SIZE];
  explicit FormatNames(TypeCode target) {
    captionList(fields, sizeof fields, fieldNamesId(target));
    captionList(options, sizeof options, TYP_ID_OPTION_NAMES);
  }
};

// Whether an option code is written without a value.
bool optionWithoutValue(u32 code) { return code == TYP_FC_NUMERIC || code == TYP_FC_FLAG22; }

// A byte value at text[0..n): one character, or "<" up to 3 digits ">".
// Returns the characters used (0: none), *value the byte; *status 0, or
// TYP_ERR_EVAL_RANGE for a number above 255.
u32 readByteValue(const char* text, u32 n, u32* value, ErrorCode* status) {
  *status = 0;
  if (n == 0) return 0;
  if (text[0] == '<') {
    u32 i = 1;
    u32 number = 0;
    while (i < n && i <= BYTE_VALUE_DIGITS && isDigit(static_cast<u8>(text[i]))) {
      number = number * 10 + static_cast<u32>(text[i] - '0');
      i++;
    }
    if (i > 1 && i < n && text[i] == '>') {
      if (number > UINT8_MAX) *status = TYP_ERR_EVAL_RANGE;
      *value = number;
      return i + 1;
    }
  }
  *value = static_cast<u8>(text[0]);
  return 1;
}

ErrorCode specEvaluate(void* out, u32 outSize, TypeCode root, TypeCode, const char* text,
                       u32 length, u32* position, const CatchList* catches,
                       const TypParam* params) {
  if (root != TYP_FORMATSPEC) TYP_RaiseTypeError(root, TYP_ERR_BAD_SUBTYPE);
  TypeCode target = targetOf(params);
  u8* o = static_cast<u8*>(out);
  if (outSize == 0) evalRaise(TYP_ERR_EVAL_TEXT_LONG, target, 0, text, length, 0);
  FormatNames names(target);
  TypNameSource fieldNames{{TYP_TAGLIST, names.fields, nullptr}};
  TypNameSource optionNames{{TYP_TAGLIST, names.options, nullptr}};
  // Characters below the literal codes end the text.
  u32 n = 0;
  while (n < length && static_cast<u8>(text[n]) >= TYP_FC_FIRST_LITERAL) n++;

  u32 used = 0;  // bytes of the compiled text
  u32 pos = 0;
  auto finish = [&](ErrorCode code, u32 where) -> ErrorCode {
    o[used < outSize ? used : outSize - 1] = 0;
    *position += where;
    if (code == 0) return 0;
    return evalFail(code, catches, target, outSize, text, length, where);
  };
  auto put = [&](std::initializer_list<u8> bytes) -> bool {
    if (used + bytes.size() + 1 > outSize) return false;
    for (u8 b : bytes) o[used++] = b;
    return true;
  };
  auto syntax = [&](u32 where) { return finish(TYP_ERR_FMT_SYNTAX, where); };
  auto tooLong = [&](u32 where) { return finish(TYP_ERR_EVAL_TEXT_LONG, where); };
  // The character at i, 0 past the end.
  auto at = [&](u32 i) -> char { return i < n ? text[i] : 0; };
  // The text from pos to the next ">" (or the end).
  auto untilClose = [&](u32 from) {
    u32 e = from;
    while (e < n && text[e] != '>') e++;
    return e;
  };

  while (pos < n) {
    char c = text[pos];
    if (c != '<') {
      if (!put({static_cast<u8>(c)})) return tooLong(pos);
      pos++;
      continue;
    }
    if (pos + 1 >= n) return syntax(pos);
    const u32 start = pos;
    const char* s = text + pos + 1;
    const u32 rest = n - pos - 1;

    // A character written as a byte value: "<60>".
    u32 value = 0;
    ErrorCode status = 0;
    u32 k = readByteValue(text + pos, n - pos, &value, &status);
    if (k > 1) {
      if (status) return finish(status, start);
      if (value < TYP_FC_FIRST_LITERAL) return finish(TYP_ERR_EVAL_INVALID, start);
      if (!put({static_cast<u8>(value)})) return tooLong(start);
      pos += k;
      continue;
    }

    // A field: <name> or <name,width>.
    i32 v = 0;
    u32 consumed = 0;
    ErrorCode code = TYP_EvalNameOrNumber(&v, s, rest, &consumed, fieldNames, nullptr);
    if ((code == 0 || code == TYP_ERR_EVAL_INVALID) && consumed > 0 && v >= 0 &&
        v + TYP_FC_FIRST_FIELD <= TYP_FC_LAST_FIELD &&
        (at(pos + 1 + consumed) == '>' || at(pos + 1 + consumed) == ',')) {
      u32 width = 0;
      u32 q = pos + 1 + consumed;
      if (at(q) == ',') {
        u32 e = untilClose(q + 1);
        i32 w = 0;
        u32 wUsed = 0;
        if (TYP_ParseInteger(&w, text + q + 1, e - q - 1, &wUsed) != 0 || w < 0 || w > UINT8_MAX) {
          return syntax(q + 1);
        }
        width = static_cast<u32>(w);
        q = e;
      }
      if (q >= n || text[q] != '>') return syntax(q);
      if (!put({static_cast<u8>(v + TYP_FC_FIRST_FIELD), static_cast<u8>(width)})) {
        return tooLong(start);
      }
      pos = q + 1;
      continue;
    }

    // An option: <name,value>, or <name> for the flags 21 and 22.
    v = 0;
    consumed = 0;
    code = TYP_EvalNameOrNumber(&v, s, rest, &consumed, optionNames, nullptr);
    if ((code == 0 || code == TYP_ERR_EVAL_INVALID) && consumed > 0 && v > 0 &&
        v < TYP_FC_FIRST_LITERAL && TAG_Find(names.options, static_cast<u16>(v + 1))) {
      u32 q = pos + 1 + consumed;
      if (optionWithoutValue(static_cast<u32>(v))) {
        if (q >= n || text[q] != '>') return syntax(q);
        if (!put({static_cast<u8>(v)})) return tooLong(start);
        pos = q + 1;
        continue;
      }
      if (q >= n || text[q] != ',') return syntax(q);
      q++;
      if (v == TYP_FC_PRECISION) {
        u32 e = untilClose(q);
        DecimalPlaces places{};
        TYP_ExpectEvalCodes({TYP_ERR_EVAL_INVALID, TYP_ERR_EVAL_RANGE});
        u32 pUsed = 0;
        ErrorCode pc = e > q ? TYP_Evaluate(&places, sizeof places, TYP_DECIMALPLACES, text + q,
                                            e - q, &pUsed, nullptr)
                             : TYP_ERR_EVAL_INVALID;
        if (pc != 0) return syntax(q);
        if (e >= n) return syntax(e);
        if (!put({TYP_FC_PRECISION, static_cast<u8>(places.minimum & 0xFF),
                  static_cast<u8>(places.minimum >> 8), static_cast<u8>(places.maximum & 0xFF),
                  static_cast<u8>(places.maximum >> 8)})) {
          return tooLong(start);
        }
        pos = e + 1;
        continue;
      }
      u32 operand = 0;
      if (v == TYP_FC_STANDARD) {
        u32 e = untilClose(q);
        i32 number = 0;
        u32 nUsed = 0;
        if (TYP_ParseInteger(&number, text + q, e - q, &nUsed) != 0) return syntax(q);
        operand = static_cast<u32>(number) & UINT8_MAX;
        q = e;
      } else {
        ErrorCode bs = 0;
        u32 b = readByteValue(text + q, n - q, &operand, &bs);
        if (b == 0) return syntax(q);
        if (bs) return finish(bs, q);
        q += b;
      }
      if (q >= n || text[q] != '>') return syntax(q);
      if (!put({static_cast<u8>(v), static_cast<u8>(operand)})) return tooLong(start);
      pos = q + 1;
      continue;
    }
    return syntax(start);
  }
  return finish(0, pos);
}

// Appends to a bounded scratch text; an overflow raises.
struct Scratch {
  char s[200];  // the longest written form
  u32 n = 0;
  void add(const char* t, u32 len) {
    if (n + len + 1 > sizeof s) TYP_CheckOutputOverflow();
    std::memcpy(s + n, t, len);
    n += len;
    s[n] = 0;
  }
  void add(const char* t) { add(t, static_cast<u32>(std::strlen(t))); }
  // A character as a byte value: control characters and "<" as "<n>".
  void addByte(u8 c) {
    if (c < TYP_FC_FIRST_LITERAL || c == '<') {
      char b[8];
      u32 k = static_cast<u32>(STR_UIntToText(b + 1, c, 0));
      b[0] = '<';
      b[k + 1] = '>';
      add(b, k + 2);
    } else {
      char one = static_cast<char>(c);
      add(&one, 1);
    }
  }
  void addNumber(u32 v) {
    char b[16];
    add(b, static_cast<u32>(STR_UIntToText(b, v, 0)));
  }
};

// "<name" of a caption list's value, or "<number" when it has no name.
void addName(Scratch& out, const u8* list, i32 value) {
  char name[TEXT_MAX_CHARS + 1];
  u32 k = TYP_ListText(name, sizeof name, list, value);
  out.add("<");
  if (k) {
    out.add(name, k);
  } else {
    out.addNumber(static_cast<u32>(value));
  }
}

u32 specFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode, const u8* format,
               const TypParam* params) {
  if (root != TYP_FORMATSPEC) TYP_RaiseTypeError(root, TYP_ERR_BAD_SUBTYPE);
  TypeCode target = targetOf(params);
  FormatNames names(target);
  u8 f[FMT_COPY];
  boundedCopy(f, static_cast<const u8*>(value));
  Scratch w;
  w.s[0] = 0;
  for (const u8* p = f; *p;) {
    u8 c = *p;
    if (c >= TYP_FC_FIRST_LITERAL) {
      w.addByte(c);
      p++;
      continue;
    }
    if (c >= TYP_FC_FIRST_FIELD && c <= TYP_FC_LAST_FIELD) {
      addName(w, names.fields, c - TYP_FC_FIRST_FIELD);
      if (p[1]) {
        w.add(",");
        w.addNumber(p[1]);
      }
      w.add(">");
    } else if (c == TYP_FC_STANDARD) {
      addName(w, names.options, c);
      w.add(",");
      w.addNumber(p[1]);
      w.add(">");
    } else if (c == TYP_FC_NUMERIC || c == TYP_FC_FLAG22) {
      addName(w, names.options, c);
      w.add(">");
    } else if (c == TYP_FC_SEPARATOR || c == TYP_FC_FIRST_CHAR || c == TYP_FC_OVERFLOW_FILL ||
               c == TYP_FC_FILL) {
      addName(w, names.options, c);
      w.add(",");
      w.addByte(p[1]);
      w.add(">");
    } else if (c == TYP_FC_PRECISION) {
      addName(w, names.options, c);
      w.add(",");
      DecimalPlaces places{RT_LoadLE16(p + 1), RT_LoadLE16(p + 3)};
      char t[64];
      u32 r = TYP_Format(t, sizeof t, &places, TYP_DECIMALPLACES, nullptr, nullptr);
      w.add(t, r & 0xFFFF);
      w.add(">");
    }
    // Codes 2 and 23 and those never produced are left out.
    p += TYP_FormatCodeBytes(c);
  }
  return TYP_Format(out, outSize, w.s, TYP_TEXT, format, params);
}

// ---- class 41: evaluation options -------------------------------------------

TypeCode evalOptionBase(TypeCode type) { return type == TYP_EXACTNAMES ? TYP_RAW : type; }

const TypeDispatcher g_formatSpec = {specSize, specName,     specBase,  specWalk,
                                     nullptr,  nullptr,      nullptr,   specMaxSize,
                                     nullptr,  specEvaluate, specFormat};
const TypeDispatcher g_evalOptions = {nullptr, nullptr, evalOptionBase, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr,        nullptr, nullptr};

}  // namespace

const TypeDispatcher* TYP_FormatSpecDispatcher() { return &g_formatSpec; }
const TypeDispatcher* TYP_EvalOptionsDispatcher() { return &g_evalOptions; }

}  // namespace rt
