// typ_format.cpp: the format engine (TYP_RunFormat and the placing of
// fields), the separators, the entry points TYP_Format / TYP_Evaluate and
// their aligned, quoted and token forms, the evaluation helpers the classes
// share, and the module's built-in texts. The format and evaluate methods of
// the built-in scalar classes are in typ_format_scalar.cpp, the classes of
// format texts (42) and evaluation options (41) in typ_format_spec.cpp. See
// typ_format.h.
//
// Bounds: values may lie unaligned in records, so fixed-size values are read
// through rt/byteorder.h and never beyond their size. Texts are read up to
// their terminator and never past 260 characters (a Code's after its prefix
// byte). A format text is read through a bounded copy of at most 261 bytes,
// walked code by code, so a text without its end byte stops there.
#include "types/typ_format.h"

#include <cstring>
#include <string>
#include <vector>

#include "rt/byteorder.h"
#include "rt/exc.h"
#include "rt/taglist.h"
#include "types/cht.h"
#include "types/typ_format_int.h"

namespace rt {

using namespace typ_format_detail;

char TYP_Separators[5] = {',', '.', '*', '0', ' '};

namespace {

// ---- texts ------------------------------------------------------------------

struct BuiltinText {
  u32 id;
  const char* text;
};
// The decimal and the thousands separator when no text gives them.
constexpr char kDefaultSeparators[] = ",.";
constexpr u32 kSeparatorChars = sizeof kDefaultSeparators - 1;

// Separators, option names, field names of the types that have a format, and
// the captions of class 132.
constexpr BuiltinText kTexts[] = {
    {TYP_ID_SEPARATORS, kDefaultSeparators},
    {TYP_ID_OPTION_NAMES,
     "\\1Standard Format,\\21Numbers,Lines,\\25Separator,First Character,Overflow Fill,"
     "\\29Fill Character,Precision"},
    {fieldNamesId(TYP_BOOLEAN), "Caption,Number"},
    {fieldNamesId(TYP_INT16), "Sign,Integer,,Integer Thousand"},
    {fieldNamesId(TYP_INTEGER), "Sign,Integer,,Integer Thousand"},
    {fieldNamesId(TYP_BYTE), "Readable,Char,Number"},
    {fieldNamesId(TYP_OPTION), "Caption,Number"},
    {fieldNamesId(TYP_TEXT), "Text"},
    {fieldNamesId(TYP_CODE), "Text"},
    {fieldNamesId(TYP_TYPECODE), "Name,Number"},
    {fieldNamesId(TYP_VARBYTES), "Caption"},
    {fieldNamesId(TYP_VALUEREF), "Caption"},
    {fieldNamesId(TYP_DECIMAL), "Sign,Integer,Decimals,Integer Thousand"},
    {fieldNamesId(TYP_DECIMALPLACES), "Minimum,Maximum"},
    {TYP_ID_BYTES_CAPTIONS, "No,Yes"},
    {TYP_ID_VALUEREF_CAPTIONS, "No,Yes"},
    {FORMAT_CLASS_NAME, "Format"},
};

const u8 kEmptyFormat[1] = {TYP_FC_END};

// Codes that may follow a field's width and belong to the field.
bool isModifier(u8 c) { return c >= TYP_FC_FIRST_MODIFIER && c <= TYP_FC_LAST_MODIFIER; }

// ---- value names ------------------------------------------------------------

constexpr u32 TYPELIST_MAX = 128;  // u16 entries in 256 bytes
constexpr u32 DWORDLIST_MAX = 64;  // u32 entries in 256 bytes
constexpr u32 NAMER_BYTES = 32;    // what a named-values list's namer may write

// Walks the names of a source in its order.
struct NameWalk {
  const TypValueNames& names;
  u32 index = 0;
  const u8* entry = nullptr;
  bool started = false;
  char buffer[TEXT_MAX_CHARS + 1];

  explicit NameWalk(const TypValueNames& n) : names(n) {}

  // The next name: its value, text and length; false at the end.
  bool next(i32* value, const char** text, u32* length) {
    switch (names.listType) {
      case TYP_TAGLIST: {
        if (!names.data) return false;
        if (!started) {
          started = true;
          entry = static_cast<const u8*>(names.data);
          if (TAG_Id(entry) == TAG_LINK) entry = TAG_NextLinked(entry);
        } else if (entry) {
          entry = TAG_NextLinked(entry);
        }
        if (!entry || TAG_Id(entry) == 0) return false;
        *value = static_cast<i32>(TAG_Id(entry)) - 1;
        *text = reinterpret_cast<const char*>(TAG_EntryData(entry));
        *length = textLength(*text, TAG_DataLen(entry));
        return true;
      }
      case TYP_TYPELIST: {
        if (!names.data || index >= TYPELIST_MAX) return false;
        u16 code = RT_LoadLE16(static_cast<const u8*>(names.data) + 2 * index);
        if (code == 0) return false;
        index++;
        *value = code;
        *length = safeTypeName(buffer, sizeof buffer, code);
        *text = buffer;
        return true;
      }
      case TYP_NAMEDVALUES: {
        if (!names.data || index >= DWORDLIST_MAX) return false;
        const u32* values = static_cast<const u32*>(names.data);
        u32 v = RT_LoadLE32(values + index);
        if (v == 0) return false;
        buffer[0] = 0;
        if (names.namer) names.namer(buffer, NAMER_BYTES, index, values);
        buffer[NAMER_BYTES - 1] = 0;
        index++;
        *value = static_cast<i32>(v);
        *text = buffer;
        *length = textLength(buffer, NAMER_BYTES - 1);
        return true;
      }
      default:
        return false;
    }
  }
};

}  // namespace

namespace typ_format_detail {

ErrorCode evalFail(ErrorCode code, const CatchList* catches, TypeCode declared, u32 sizeArg,
                   const char* text, u32 length, u32 position, std::initializer_list<ErrArg> more) {
  if (ERR_IsCaught(catches, code)) return code;
  TextArg t(text, length);
  constexpr u32 kMaxArgs = 12;  // the four usual ones and the caller's
  ErrArg args[kMaxArgs];
  u32 n = 0;
  args[n++] = typeArg(5, declared);
  args[n++] = ArgInt(3, sizeArg);
  args[n++] = ArgText(10, t.s);
  args[n++] = ArgInt(11, position);
  for (const ErrArg& a : more) {
    if (n < kMaxArgs) args[n++] = a;
  }
  ERR_RaiseCore(code, ErrArgs(args, n));
}

void evalRaise(ErrorCode code, TypeCode declared, u32 sizeArg, const char* text, u32 length,
               u32 position, std::initializer_list<ErrArg> more) {
  evalFail(code, &ERR_CatchNone, declared, sizeArg, text, length, position, more);
  ERR_Raise(code);  // not reached: nothing is caught
}

void captionList(u8* list, u32 capacity, u32 textId) {
  char text[TEXT_MAX_CHARS + 1];
  u32 n = TYP_FormatTextLookup(text, sizeof text, textId);
  std::memset(list, 0, 4);
  if (n == 0) return;
  TYP_ExpectEvalCodes({TYP_ERR_EVAL_RANGE});
  TYP_Evaluate(list, capacity, TYP_TAGLIST, text, n, nullptr, nullptr);
}

void boundedCopy(u8* out, const u8* text) {
  u32 i = 0;
  while (i < static_cast<u32>(TYP_FORMATSPEC_MAXSIZE)) {
    u8 c = text[i];
    if (c == 0) break;
    u32 n = TYP_FormatCodeBytes(c);
    for (u32 k = 0; k < n && i < static_cast<u32>(TYP_FORMATSPEC_MAXSIZE); k++, i++) {
      out[i] = text[i];
    }
  }
  std::memset(out + i, 0, FMT_COPY - i);
}

u32 safeTypeName(char* out, u32 size, TypeCode type) {
  out[0] = 0;
  const TypeDispatcher* d = TYP_ClassDispatcher(TYP_Class(type));
  if (!d || !d->name) return 0;
  u32 n = 0;
  int rc = EXC_Region(EXC_REPORT_SILENT, [&] { n = TYP_TypeName(out, size, type); });
  if (rc) {
    out[0] = 0;
    return 0;
  }
  return n;
}

bool typeListHolds(const void* list, TypeCode code) {
  if (!list) return false;
  for (u32 i = 0; i < TYPELIST_MAX; i++) {
    u16 c = RT_LoadLE16(static_cast<const u8*>(list) + 2 * i);
    if (c == 0) return false;
    if (c == code) return true;
  }
  return false;
}

}  // namespace typ_format_detail

// ---- separators -------------------------------------------------------------

char TYP_FillChar(u32 code) {
  if (code == 0) return 0;
  if (code <= 5) return TYP_Separators[code - 1];
  return static_cast<char>(code);
}

u32 TYP_SetSeparators(const char* decimalText, const char* thousandsText) {
  char decimal = TYP_Separators[0];
  char thousands = TYP_Separators[1];
  if (decimalText && decimalText[0] && !decimalText[1]) decimal = decimalText[0];
  if (thousandsText && thousandsText[0] && !thousandsText[1]) thousands = thousandsText[0];
  // Equal separators would make every number text ambiguous: such a change
  // is refused as a whole.
  if (decimal == thousands) return 0;
  u32 changed = decimal != TYP_Separators[0] || thousands != TYP_Separators[1];
  TYP_Separators[0] = decimal;
  TYP_Separators[1] = thousands;
  return changed;
}

void TYP_LoadSeparators() {
  char text[TEXT_MAX_CHARS + 1];
  u32 n = TYP_FormatTextLookup(text, sizeof text, TYP_ID_SEPARATORS);
  if (n == 0) {
    std::memcpy(text, kDefaultSeparators, sizeof kDefaultSeparators);
    n = kSeparatorChars;
  }
  if (n != kSeparatorChars) ERR_RaiseArgs(TYP_ERR_FMT_SEPARATORS, {ArgText(1, text)});
  TYP_Separators[0] = text[0];
  TYP_Separators[1] = text[1];
}

// ---- the format engine ------------------------------------------------------

u32 TYP_FormatCodeBytes(u8 c) {
  if (c == TYP_FC_PRECISION) return TYP_FC_PRECISION_BYTES;
  // The codes with one operand byte.
  if (c == TYP_FC_STANDARD || c == TYP_FC_IGNORED ||
      (c >= TYP_FC_FIRST_FIELD && c <= TYP_FC_LAST_FIELD) || c == TYP_FC_IGNORED_23 ||
      (c >= TYP_FC_SEPARATOR && c <= TYP_FC_OVERFLOW_FILL) || c == TYP_FC_FILL) {
    return 2;
  }
  return 1;
}

void TYP_CheckOutputOverflow() { ERR_Raise(TYP_ERR_FMT_OVERFLOW); }

void TYP_ReadFieldOptions(FieldOptions* o, const u8** format) {
  const u8* p = *format;
  for (;;) {
    u8 c = *p;
    if (!isModifier(c)) break;
    switch (c) {
      case TYP_FC_SEPARATOR:
        o->separator = p[1];
        break;
      case TYP_FC_FIRST_CHAR:
        o->firstChar = p[1];
        break;
      case TYP_FC_OVERFLOW_FILL:
        o->overflowFill = p[1];
        break;
      case TYP_FC_FILL:
        o->fill = p[1];
        break;
      case TYP_FC_PRECISION:
        o->precisionMin = RT_LoadLE16(p + 1);
        o->precisionMax = RT_LoadLE16(p + 3);
        o->hasPrecision = 1;
        break;
      default:
        break;  // TYP_FC_MARKER_24 and TYP_FC_MARKER_28
    }
    p += TYP_FormatCodeBytes(c);
  }
  *format = p;
}

u32 TYP_PlaceField(const FieldOptions* o, char* out, u32 room, const char* text, u32 length,
                   u32 width) {
  if (room == 0) return 0;
  if (width == 0) {
    if (length > room - 1) TYP_CheckOutputOverflow();
    std::memmove(out, text, length);
    out[length] = 0;
    return length;
  }
  if (width > room - 1) TYP_CheckOutputOverflow();
  if (length > width && o->overflowFill) {
    std::memset(out, TYP_FillChar(o->overflowFill), width);
    out[width] = 0;
    return width;
  }
  if (length > width) length = width;
  if (o->fill) {
    char aside[256];  // width is below 256
    std::memcpy(aside, text, length);
    std::memset(out, TYP_FillChar(o->fill), width);
    if (o->firstChar) out[0] = TYP_FillChar(o->firstChar);
    if (o->alignment == TYP_ALIGN_LEFT) {
      std::memcpy(out, aside, length);
    } else {
      std::memcpy(out + width - length, aside, length);
    }
    out[width] = 0;
    return width;
  }
  std::memmove(out, text, length);
  out[length] = 0;
  return length;
}

u32 TYP_ListText(char* out, u32 outSize, const void* captions, i32 value) {
  if (!out || outSize == 0) return 0;
  out[0] = 0;
  // Entry value + 1, which stays below the link id.
  if (!captions || value < 0 || value >= TAG_LINK - 1) return 0;
  const u8* e = TAG_Find(captions, static_cast<u16>(value + 1));
  if (!e) return 0;
  const char* t = reinterpret_cast<const char*>(TAG_EntryData(e));
  u32 n = textLength(t, TAG_DataLen(e));
  if (n > outSize - 1) n = outSize - 1;
  std::memcpy(out, t, n);
  out[n] = 0;
  return n;
}

u32 TYP_RunFormat(char* out, u32 outSize, const u8* format, TypFieldWriter writer,
                  FormatContext* ctx) {
  if (outSize == 0) TYP_CheckOutputOverflow();
  // Level 0 is the format text itself, levels 1..3 called standard formats.
  constexpr u32 kLevels = TYP_FC_MAX_STANDARD_DEPTH + 1;
  u8 text[kLevels][FMT_COPY];
  const u8* resume[kLevels] = {};
  u32 depth = 0;
  const u8* top = format ? format : (ctx->standardCount ? ctx->standards[0] : kEmptyFormat);
  boundedCopy(text[0], top);
  const u8* p = text[0];
  u32 room = outSize;
  char* o = out;
  for (;;) {
    u8 c = *p;
    if (c == 0) {
      if (depth == 0) break;
      p = resume[depth--];
      continue;
    }
    if (c == TYP_FC_STANDARD) {
      u8 k = p[1];
      if (k >= ctx->standardCount) {
        ERR_RaiseArgs(TYP_ERR_FMT_NO_STANDARD, {ArgInt(1, k), typeArg(2, ctx->type)});
      }
      p += 2;
      if (depth == TYP_FC_MAX_STANDARD_DEPTH) continue;
      resume[++depth] = p;
      boundedCopy(text[depth], ctx->standards[k]);
      p = text[depth];
      continue;
    }
    if (c >= TYP_FC_FIRST_FIELD && c <= TYP_FC_LAST_FIELD) {
      u32 width = p[1];
      p += 2;
      i32 r = writer(o, room, ctx, c, width, &p);
      // Modifiers the writer did not read belong to the field all the same.
      while (isModifier(*p)) p += TYP_FormatCodeBytes(*p);
      if (r == TYP_FIELD_ABANDON) {
        out[0] = 0;
        return static_cast<u32>(ctx->alignment) << 16;
      }
      if (r == TYP_FIELD_NOTHING) continue;
      if (static_cast<u32>(r) >= room || width >= room) TYP_CheckOutputOverflow();
      o += r;
      room -= static_cast<u32>(r);
      continue;
    }
    if (c >= TYP_FC_FIRST_LITERAL) {
      const u8* s = p;
      while (*p >= TYP_FC_FIRST_LITERAL) p++;
      u32 n = static_cast<u32>(p - s);
      if (n >= room) TYP_CheckOutputOverflow();
      std::memcpy(o, s, n);
      o += n;
      room -= n;
      continue;
    }
    switch (c) {
      case TYP_FC_NUMERIC:
        ctx->numeric = 1;
        break;
      case TYP_FC_FLAG22:
        ctx->flag22 = 1;
        break;
      case TYP_FC_SEPARATOR:
        ctx->separator = p[1];
        break;
      case TYP_FC_FIRST_CHAR:
        ctx->firstChar = p[1];
        break;
      case TYP_FC_OVERFLOW_FILL:
        ctx->overflowFill = p[1];
        break;
      case TYP_FC_FILL:
        ctx->fill = p[1];
        break;
      case TYP_FC_PRECISION:
        ctx->precisionMin = RT_LoadLE16(p + 1);
        ctx->precisionMax = RT_LoadLE16(p + 3);
        ctx->hasPrecision = 1;
        break;
      default:
        break;  // 2 x, 23 x, markers and codes without a meaning
    }
    p += TYP_FormatCodeBytes(c);
  }
  *o = 0;
  return static_cast<u32>(o - out) | static_cast<u32>(ctx->alignment) << 16;
}

// Runs the format of a class with built-in standard formats.
u32 TYP_RunClassFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode declared,
                       const u8* format, const TypParam* params, const u8* const* standards,
                       u8 alignment, TypFieldWriter writer) {
  FormatContext ctx{};
  ctx.type = root;
  ctx.declaredType = declared;
  ctx.value = value;
  ctx.alignment = alignment;
  ctx.fill = TYP_CH_BLANK;
  ctx.standards = standards;
  ctx.standardCount = CLASS_STANDARD_FORMATS;
  ctx.params = params;
  return TYP_RunFormat(out, outSize, format, writer, &ctx);
}

// ---- entry points -----------------------------------------------------------

u32 TYP_Format(char* out, u32 outSize, const void* value, TypeCode type, const u8* format,
               const TypParam* params) {
  TypeCode root = TYP_RootType(type);
  return TYP_FormatMethod(root)(out, outSize, value, root, type, format, params);
}

ErrorCode TYP_Evaluate(void* out, u32 outSize, TypeCode type, const char* text, u32 length,
                       u32* position, const TypParam* params) {
  CatchList catches;
  TYP_TakeEvalCatches(&catches);
  if (!text) text = "";
  if (length == 0) {
    length = static_cast<u32>(std::strlen(text));
  } else if (text[length - 1] == 0) {
    length--;
  }
  u32 local = 0;
  if (!position) position = &local;
  *position = 0;
  TypeCode root = TYP_RootType(type);
  return TYP_EvaluateMethod(root)(out, outSize, root, type, text, length, position, &catches,
                                  params);
}

u32 TYP_FormatAligned(char* out, u32 outSize, const void* value, TypeCode type, const u8* format,
                      const TypParam* params) {
  if (outSize == 0) TYP_CheckOutputOverflow();
  const TypParam nested[] = {TypNested(params), TypEnd()};
  u32 r = TYP_Format(out, outSize, value, type, format, params ? nested : nullptr);
  u32 length = r & 0xFFFF;
  u32 alignment = r >> 16;
  u32 pad = outSize - 1 - length;
  u32 front = 0;
  if (alignment == TYP_ALIGN_RIGHT) {
    front = pad;
  } else if (alignment == TYP_ALIGN_CENTRE) {
    front = pad - pad / 2;
  }
  std::memmove(out + front, out, length);
  std::memset(out, ' ', front);
  std::memset(out + front + length, ' ', pad - front);
  out[outSize - 1] = 0;
  return (outSize - 1) | alignment << 16;
}

u32 TYP_FormatQuoted(char** out, u32* room, const void* value, TypeCode type, const char* specials,
                     const u8* format, const TypParam* params) {
  char* o = *out;
  u32 r = TYP_Format(o, *room, value, type, format, params);
  u32 n = r & 0xFFFF;
  bool quote = false;
  if (specials && *specials && n > 0) {
    quote = o[0] == ' ' || o[0] == '"' || o[n - 1] == ' ' ||
            std::strpbrk(std::string(o, n).c_str(), specials) != nullptr;
  }
  if (quote) {
    std::string q = "\"";
    for (u32 i = 0; i < n; i++) {
      if (o[i] == '"') q += '"';
      q += o[i];
    }
    q += '"';
    if (q.size() >= *room) TYP_CheckOutputOverflow();
    std::memcpy(o, q.data(), q.size());
    n = static_cast<u32>(q.size());
    o[n] = 0;
  }
  *out = o + n;
  *room -= n;
  return *room < 2 ? 1 : 0;
}

ErrorCode TYP_EvaluateToken(void* out, u32 outSize, TypeCode type, const char** text,
                            u32* remaining, u32* position, const char* specials,
                            const TypParam* params) {
  const char* t = *text;
  const u32 n = *remaining;
  std::string token;
  std::vector<u32> sourceAt;  // source offset of each token character (quoted form)
  u32 tokenSource = 0;        // source characters the whole token spans
  bool quoted = specials && *specials && n > 0 && t[0] == '"';
  if (quoted) {
    u32 i = 1;
    while (i < n) {
      if (t[i] == '"') {
        if (i + 1 < n && t[i + 1] == '"') {
          sourceAt.push_back(i);
          token += '"';
          i += 2;
          continue;
        }
        i++;  // the closing quote
        break;
      }
      sourceAt.push_back(i);
      token += t[i++];
    }
    tokenSource = i;
  } else {
    u32 e = 0;
    if (specials && *specials) {
      while (e < n && !std::strchr(specials, t[e])) e++;
    } else {
      e = n;
    }
    token.assign(t, e);
    tokenSource = e;
  }
  auto sourceOf = [&](u32 used) -> u32 {
    if (!quoted) return used;
    if (used >= token.size()) return tokenSource;
    return sourceAt[used];
  };
  TYP_ExpectEvalCodes({TYP_ERR_EVAL_INVALID});
  u32 used = 0;
  ErrorCode code = TYP_Evaluate(out, outSize, type, token.c_str(), static_cast<u32>(token.size()),
                                &used, params);
  if ((code & ERR_FLAG_ERROR) && used == 0) {
    // Again without the expected code, so that the error is raised with its
    // arguments.
    code = TYP_Evaluate(out, outSize, type, token.c_str(), static_cast<u32>(token.size()), &used,
                        params);
    if (code != 0 && used == 0) return code;
  }
  u32 advance = sourceOf(used);
  while (advance < n && t[advance] == ' ') advance++;
  *text = t + advance;
  *remaining = n - advance;
  if (position) *position += advance;
  return code;
}

// ---- evaluation helpers -----------------------------------------------------

ErrorCode TYP_ParseInteger(i32* out, const char* text, u32 n, u32* consumed) {
  *consumed = 0;
  if (n == 0) return TYP_ERR_EVAL_EMPTY;
  u32 i = 0;
  bool negative = false;
  if (text[0] == '-') {
    negative = true;
    i = 1;
    if (n == 1) {
      *consumed = 1;
      return TYP_ERR_EVAL_MINUS;
    }
  }
  const char thousands = TYP_Separators[1];
  u64 magnitude = 0;
  ErrorCode code = 0;
  for (; i < n; i++) {
    u8 c = static_cast<u8>(text[i]);
    if (thousands && c == static_cast<u8>(thousands)) continue;
    if (!isDigit(c)) {
      u32 k = i;
      while (k < n && text[k] == ' ') k++;
      if (k == n) {
        i = n;
      } else {
        code = TYP_ERR_EVAL_INVALID;
      }
      break;
    }
    if (magnitude > INTEGER_MAX / 10) {
      code = TYP_ERR_EVAL_RANGE;
      break;
    }
    magnitude = magnitude * 10 + (c - '0');
  }
  *consumed = i;
  if (code == 0 && magnitude > INTEGER_MAX) code = TYP_ERR_EVAL_RANGE;
  if (magnitude > INTEGER_MAX) magnitude = INTEGER_MAX;
  i32 v = static_cast<i32>(magnitude);
  *out = negative ? -v : v;
  return code;
}

TypNameSource TYP_NamesOf(TypeCode declaredType, const TypParam* params) {
  TypNameSource s{};
  TYP_GetValueNames(declaredType, &s.names);
  if (s.names.listType == 0) {
    const void* list = nullptr;
    TYP_PickParams(params, {{TYP_CAPTIONLISTPARAM, &list}});
    if (list) s.names = TypValueNames{TYP_TAGLIST, list, nullptr};
  }
  return s;
}

u32 TYP_NameOfValue(char* out, u32 outSize, const TypNameSource& source, i32 v) {
  if (!out || outSize == 0) return 0;
  out[0] = 0;
  switch (source.names.listType) {
    case TYP_TAGLIST:
      return TYP_ListText(out, outSize, source.names.data, v);
    case TYP_TYPELIST:
      if (v <= 0 || v > 0xFFFF || !typeListHolds(source.names.data, static_cast<TypeCode>(v))) {
        return 0;
      }
      return safeTypeName(out, outSize, static_cast<TypeCode>(v));
    case TYP_NAMEDVALUES: {
      NameWalk walk(source.names);
      i32 value;
      const char* t;
      u32 len;
      while (walk.next(&value, &t, &len)) {
        if (value != v) continue;
        if (len > outSize - 1) len = outSize - 1;
        std::memcpy(out, t, len);
        out[len] = 0;
        return len;
      }
      return 0;
    }
    default:
      return 0;
  }
}

ErrorCode TYP_EvalNameOrNumber(i32* out, const char* text, u32 length, u32* consumed,
                               const TypNameSource& source, const TypParam* params) {
  const void* exactValue = nullptr;
  TYP_PickParams(params, {{TYP_EXACTNAMES, &exactValue}});
  const bool exact = exactValue != nullptr;
  u32 lead = 0;
  while (lead < length && text[lead] == ' ') lead++;
  u32 n = length - lead;
  while (n > 0 && text[lead + n - 1] == ' ') n--;
  const char* s = text + lead;
  bool empty = n == 0;
  const char* blank = " ";
  if (empty) {
    s = blank;
    n = 1;
  }
  u32 d = 0;
  while (d < n && isDigit(static_cast<u8>(s[d]))) d++;

  u32 best = 0;
  u32 bestLength = 0;
  i32 bestValue = 0;
  NameWalk walk(source.names);
  i32 value;
  const char* name;
  u32 L;
  while (walk.next(&value, &name, &L)) {
    u32 m = static_cast<u32>(CHT_CommonPrefix(s, name, L < n ? L : n, CHT_UPPER));
    if (!exact) {
      if (m > best || (m == best && m == L)) {
        best = m;
        bestLength = L;
        bestValue = value;
      }
      if (m == n && n == L) break;
    } else {
      if (m == L && m > best) {
        best = m;
        bestLength = L;
        bestValue = value;
      }
      if (m == n) break;
    }
  }
  if (!empty && best > 0 && (best > d || best == bestLength)) {
    *out = bestValue;
    *consumed = lead + best + (best == n ? length - lead - n : 0);
    return best == n ? 0 : TYP_ERR_EVAL_INVALID;
  }
  i32 v = 0;
  u32 used = 0;
  ErrorCode code = TYP_ParseInteger(&v, s, empty ? 0 : n, &used);
  *consumed = lead + used + (used == n && !empty ? length - lead - n : 0);
  if (code == 0 || code == TYP_ERR_EVAL_INVALID) *out = v;
  return code;
}

void TYP_RaiseNameError(ErrorCode code, const TypNameSource& source, TypeCode type, u32 outSize,
                        const char* text, u32 length, u32 consumed, i32 minimum, i32 maximum) {
  constexpr u32 kChoicesMax = 100;  // the names are cut there
  char choices[kChoicesMax + 1];
  u32 k = 0;
  NameWalk walk(source.names);
  i32 value;
  const char* name;
  u32 len;
  while (walk.next(&value, &name, &len)) {
    if (len == 0) continue;
    if (k > 0 && k < kChoicesMax) choices[k++] = ',';
    for (u32 i = 0; i < len && k < kChoicesMax; i++) choices[k++] = name[i];
    if (k >= kChoicesMax) break;
  }
  choices[k] = 0;
  if (k > 0) {
    if (code == TYP_ERR_EVAL_RANGE) code = TYP_ERR_EVAL_RANGE_NAMES;
    if (code == TYP_ERR_EVAL_INVALID) code = TYP_ERR_EVAL_INVALID_NAMES;
  }
  TextArg t(text, length);
  ERR_RaiseArgs(code,
                {ArgInt(1, minimum), ArgInt(2, maximum), ArgText(4, choices), typeArg(5, type),
                 ArgInt(3, outSize), ArgText(10, t.s), ArgInt(11, consumed)});
}

u32 TYP_FormatBuiltinText(char* buffer, u32 size, u32 textId) {
  if (!buffer || size == 0) return 0;
  for (const BuiltinText& t : kTexts) {
    if (t.id != textId) continue;
    size_t n = std::strlen(t.text);
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, t.text, n);
    buffer[n] = 0;
    return static_cast<u32>(n);
  }
  return TYP_TextLookup(buffer, size, textId);
}

TypTextFn TYP_FormatTextLookup = TYP_FormatBuiltinText;

}  // namespace rt
