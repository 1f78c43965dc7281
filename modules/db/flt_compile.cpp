// flt_compile.cpp: the filter compiler: filter text to the compiled form in
// one pass, straight into the caller's buffer (see flt.h for the form).
//
// Syntax (blanks are skipped around every token and value; the whole text
// must be used):
//   filter   := term { ("&" | "|") term }         flat: no precedence here
//   term     := "(" filter ")" | operator value | value | value ".." [value]
//               | ".." value
//   operator := "<>" | "<=" | "<" | ">=" | ">" | "="  (longer ones first)
//   value    := quoted | argument reference | plain
// A quoted value runs to the next single "'" ("''" stands for one "'"); it is
// always a literal. A plain value runs up to the first of < = > & | ( ) or
// "..", a single "." belonging to it, trailing blanks dropped. "%n" names
// argument n = (second character) - '0', 1 <= n <= the argument count; any
// other plain value beginning with "%" is literal.
//
// Limits the one-byte sizes and counters impose are checked: a value of more
// than 255 bytes and more than 255 comparisons, equality tests or patterns
// raise instead of wrapping (a literal Text or Code value longer than that
// gets its type's own "too long" error from the evaluation).
#include <algorithm>
#include <cstring>

#include "db/db_err.h"
#include "db/field.h"
#include "db/flt.h"
#include "rt/byteorder.h"
#include "rt/taglist.h"
#include "types/cht.h"
#include "types/tstr.h"
#include "types/typ.h"
#include "types/typ_ref.h"

namespace rt {

namespace {

// Characters that end a plain value (besides "..").
bool isDelimiter(char c) {
  return c == '<' || c == '=' || c == '>' || c == '&' || c == '|' || c == '(' || c == ')';
}

// Longest work text of a quoted value.
constexpr u32 kQuotedMax = 256;
// Most characters of a Text argument that a Code field takes.
constexpr u32 kCodeArgChars = 250;

// The state of the one compilation in progress. Reset at every entry.
struct FltCompiler {
  // input
  const char* text;
  u32 length;
  u32 pos;        // characters consumed
  u32 position0;  // the caller's counter at entry
  // output
  u8* out;
  u32 o;
  u32 end;
  // field and arguments
  const TD* td;
  const FieldDesc* field;
  TypeCode type;
  i32 fixedSize;  // negative for variable-size types
  u32 patterns;   // pattern mode in force
  TypeCode argType;
  std::span<const void* const> args;
  const void* options;  // the field's option string, or null
  // counters, wider than their bytes so that an overflow is seen
  u32 largest;
  u32 comparisons;
  u32 equalities;
  u32 patternCount;
  // the work text of a quoted value
  char quoted[kQuotedMax];
};

FltCompiler g_flt;

[[noreturn]] void fail(ErrorCode code, std::initializer_list<ErrArg> more = {}) {
  FltCompiler& s = g_flt;
  DbFieldRef ref;
  DB_FieldRefTD(&ref, s.td, s.field ? s.field->number : 0, 0);
  ErrArg args[8] = {DB_ArgTD(DB_ARG_TABLE, s.td), DB_ArgFieldRef(DB_ARG_FIELD, &ref),
                    ArgText(DB_ARG_TEXT2, s.text), ArgInt(11, s.position0 + s.pos)};
  u32 n = 4;
  for (const ErrArg& a : more) args[n++] = a;
  DB_RaiseV(code, ErrArgs(args, n));
}

// ---- output ---------------------------------------------------------------------

u32 room() { return g_flt.end > g_flt.o ? g_flt.end - g_flt.o : 0; }

void need(u32 bytes) {
  if (room() < bytes) fail(DB_ERR_FILTER_LONG);
}

void emit(u8 token) {
  need(1);
  g_flt.out[g_flt.o++] = token;
}

// One more of a counter, which must stay within its byte.
void count(u32& counter) {
  if (++counter > 255) fail(DB_ERR_FILTER_LONG);
}

// The value's size byte is written; the largest size follows it.
void noteSize(u32 size) {
  g_flt.out[g_flt.o++] = static_cast<u8>(size);
  g_flt.largest = std::max(g_flt.largest, size);
}

void emitBytes(const void* value, u32 size) {
  if (size > DB_FLT_MAX_VALUE) fail(DB_ERR_FILTER_LONG);
  need(1 + size);
  noteSize(size);
  std::memcpy(g_flt.out + g_flt.o, value, size);
  g_flt.o += size;
}

// ---- input ----------------------------------------------------------------------

char peek(u32 ahead = 0) {
  const u32 at = g_flt.pos + ahead;
  return at < g_flt.length ? g_flt.text[at] : '\0';
}
bool atEnd() { return g_flt.pos >= g_flt.length; }
void skipBlanks() {
  while (!atEnd() && peek() == ' ') ++g_flt.pos;
}
bool atRange() { return peek() == '.' && peek(1) == '.'; }

// ---- values ---------------------------------------------------------------------

void emitArgument(u32 index) {
  FltCompiler& s = g_flt;
  const void* v = s.args[index];
  const TypeCode a = s.argType;
  if (v == nullptr) fail(DB_ERR_FILTER_ARG_TYPE, {ArgInt(DB_ARG_PROPERTY, a)});
  if (a == s.type) {
    if (a == TYP_VARBYTES) return emitBytes(v, 4);
    if (a == TYP_VALUEREF) {
      // Only whether the reference holds data matters to a filter.
      ValueRef r{TYP_RefIsEmpty(static_cast<const ValueRef*>(v)->word0) ? 0 : TYP_REF_HANDLE_EXISTS,
                 0};
      return emitBytes(&r, sizeof r);
    }
    const i32 size = TYP_ValueSize(a, v);
    if (size < 0) fail(DB_ERR_FILTER_ARG_TYPE, {ArgInt(DB_ARG_PROPERTY, a)});
    return emitBytes(v, static_cast<u32>(size));
  }
  if (a == TYP_TEXT && s.type == TYP_CODE) {
    // A Text argument for a Code field: at most 250 characters, upper-cased
    // through table 3, with its Code prefix.
    const char* t = static_cast<const char*>(v);
    const u32 n = static_cast<u32>(strnlen(t, kCodeArgChars));
    need(1 + n + 2);
    noteSize(n + 2);
    u8* code = s.out + s.o;
    CHT_TranslateBytes(code + 1, t, n, 3);
    code[1 + n] = 0;
    TSTR_SetCodePrefix(code);
    s.o += n + 2;
    return;
  }
  if (a == TYP_CODE && s.type == TYP_TEXT) {
    // A Code argument for a Text field: its text without the prefix.
    const i32 size = TYP_ValueSize(a, v);
    if (size < 1) fail(DB_ERR_FILTER_ARG_TYPE, {ArgInt(DB_ARG_PROPERTY, a)});
    return emitBytes(static_cast<const u8*>(v) + 1, static_cast<u32>(size - 1));
  }
  fail(DB_ERR_FILTER_ARG_TYPE, {ArgInt(DB_ARG_PROPERTY, a)});
}

void emitLiteral(const char* text, u32 length) {
  FltCompiler& s = g_flt;
  u32 size;
  if (s.fixedSize >= 0) {
    size = static_cast<u32>(s.fixedSize);
  } else if (s.type == TYP_VARBYTES) {
    size = 4;
  } else if (s.type == TYP_TEXT || s.type == TYP_DATE_FORMULA) {
    size = length + 1;
  } else if (s.type == TYP_CODE) {
    size = length + 2;
  } else {
    // No rule gives a literal of another variable-size type its size.
    fail(DB_ERR_FILTER_ARG_TYPE, {ArgInt(DB_ARG_PROPERTY, s.type)});
  }
  // The size byte holds at most 255: a longer Text or Code gets the
  // evaluation's own "too long" error from the capped room below.
  const u32 capped = std::min(size, DB_FLT_MAX_VALUE);
  need(1 + capped);
  u8* value = s.out + s.o + 1;
  const TypParam params[] = {TypArg(TYP_CAPTIONLISTPARAM, s.options), TypEnd()};
  CatchList none;
  TYP_TakeEvalCatches(&none);  // nothing left over from elsewhere is caught here
  u32 used = 0;
  // Length 0 would mean a 0-terminated text to the evaluation.
  const ErrorCode rc = TYP_Evaluate(value, capped, s.type, length ? text : "", length, &used,
                                    s.options ? params : nullptr);
  if (rc != 0) ERR_Raise(rc);
  if (size > capped) fail(DB_ERR_FILTER_LONG);
  noteSize(size);
  s.o += size;
}

// Reads a value if one follows and emits it (size byte and bytes); false when
// there is none.
bool readValue() {
  FltCompiler& s = g_flt;
  skipBlanks();
  if (atEnd()) return false;
  if (peek() == '\'') {
    ++s.pos;
    u32 n = 0;
    for (;;) {
      if (atEnd()) fail(DB_ERR_FILTER_QUOTE);
      const char c = s.text[s.pos++];
      if (c == '\'') {
        if (peek() != '\'') break;
        ++s.pos;
      }
      if (n == kQuotedMax) fail(DB_ERR_FILTER_LONG);
      s.quoted[n++] = c;
    }
    emitLiteral(s.quoted, n);
    return true;
  }
  const u32 start = s.pos;
  u32 stop = start;
  while (stop < s.length && !isDelimiter(s.text[stop]) &&
         !(s.text[stop] == '.' && stop + 1 < s.length && s.text[stop + 1] == '.'))
    ++stop;
  u32 last = stop;
  while (last > start && s.text[last - 1] == ' ') --last;
  if (last == start) return false;  // nothing, or blanks only
  s.pos = last;
  const char* v = s.text + start;
  const u32 n = last - start;
  if (n >= 2 && v[0] == '%') {
    const i32 arg = static_cast<u8>(v[1]) - '0';
    if (arg >= 1 && static_cast<u32>(arg) <= s.args.size()) {
      emitArgument(static_cast<u32>(arg - 1));
      return true;
    }
  }
  emitLiteral(v, n);
  return true;
}

// In pattern mode a bare value holding "*", "?" or "@" is a pattern. Its
// value starts at `value` (after its size byte) and is `size` bytes long.
bool isPattern(const u8* value, u32 size) {
  const u32 skip = g_flt.type == TYP_CODE ? 1 : 0;  // the Code prefix
  for (u32 i = skip; i < size; ++i)
    if (value[i] == '*' || value[i] == '?' || value[i] == '@') return true;
  return false;
}

// The largest size a pattern counts: each "*" or "@" from the first wildcard
// on matches no fixed character, so it lowers the size, but not below what it
// was before this value.
void lowerForPattern(const u8* value, u32 size, u32 before) {
  if (g_flt.largest <= before) return;  // this value did not raise it
  const u32 skip = g_flt.type == TYP_CODE ? 1 : 0;
  bool seen = false;
  u32 lower = 0;
  for (u32 i = skip; i < size; ++i) {
    const u8 c = value[i];
    if (c == '*' || c == '?' || c == '@') seen = true;
    if (seen && (c == '*' || c == '@')) ++lower;
  }
  g_flt.largest = std::max(before, g_flt.largest > lower ? g_flt.largest - lower : 0);
}

// ---- the grammar -------------------------------------------------------------------

struct Operator {
  const char* text;
  u8 code;
};
// Longer operators first.
constexpr Operator kOperators[] = {{"<>", DB_FLT_NE}, {"<=", DB_FLT_LE}, {"<", DB_FLT_LT},
                                   {">=", DB_FLT_GE}, {">", DB_FLT_GT},  {"=", DB_FLT_EQ}};

void parseFilter();

void parseTerm() {
  FltCompiler& s = g_flt;
  skipBlanks();
  if (peek() == '(') {
    ++s.pos;
    emit(DB_FLT_OPEN);
    parseFilter();
    skipBlanks();
    if (peek() != ')') fail(DB_ERR_FILTER_PAREN);
    ++s.pos;
    emit(DB_FLT_CLOSE);
    return;
  }
  for (const Operator& op : kOperators) {
    const u32 n = static_cast<u32>(std::strlen(op.text));
    if (s.length - s.pos < n || std::memcmp(s.text + s.pos, op.text, n) != 0) continue;
    s.pos += n;
    emit(op.code);
    count(s.comparisons);
    if (op.code == DB_FLT_EQ) count(s.equalities);
    if (!readValue()) fail(DB_ERR_FILTER_OP_VALUE);
    return;
  }
  // A bare term: a value, a range or a pattern.
  const u32 token = s.o;
  emit(DB_FLT_IMPLIED | DB_FLT_EQ);
  count(s.comparisons);
  count(s.equalities);
  const u32 before = s.largest;
  const bool first = readValue();
  skipBlanks();
  if (atRange()) {
    s.pos += 2;
    --s.equalities;
    u32 upper = 0;
    if (first) {
      s.out[token] = DB_FLT_IMPLIED | DB_FLT_GE;
      upper = s.o;
      emit(DB_FLT_IMPLIED | DB_FLT_AND);
      emit(DB_FLT_IMPLIED | DB_FLT_LE);
      count(s.comparisons);
    } else {
      s.out[token] = DB_FLT_IMPLIED | DB_FLT_LE;
    }
    if (!readValue()) {
      if (!first) fail(DB_ERR_FILTER_VALUE);
      s.o = upper;  // open above: the two tokens just emitted go
    }
    return;
  }
  if (!first) fail(DB_ERR_FILTER_VALUE);
  const u8* value = s.out + token + 2;
  const u32 size = s.out[token + 1];
  if (s.patterns && isPattern(value, size)) {
    s.out[token] = DB_FLT_IMPLIED | DB_FLT_PATTERN;
    --s.equalities;
    count(s.patternCount);
    lowerForPattern(value, size, before);
  }
}

void parseFilter() {
  for (;;) {
    parseTerm();
    skipBlanks();
    if (peek() == '&') {
      ++g_flt.pos;
      emit(DB_FLT_AND);
    } else if (peek() == '|') {
      ++g_flt.pos;
      emit(DB_FLT_OR);
    } else {
      return;
    }
  }
}

void writeNoFilter(std::span<u8> out) {
  if (out.size() < 4) fail(DB_ERR_FILTER_LONG);
  std::memset(out.data(), 0, 4);
}

}  // namespace

ErrorCode DB_FltCompile(std::span<u8> out, const char* text, u32* position,
                        std::span<const void* const> args, TypeCode argType, const TD* td,
                        const FieldDesc* field, const CatchList* catches, u32 patternMode) {
  FltCompiler& s = g_flt;
  s = FltCompiler{};
  s.text = text ? text : "";
  s.length = static_cast<u32>(std::strlen(s.text));
  s.position0 = position ? *position : 0;
  s.td = td;
  s.field = field;
  struct Advance {  // the caller's counter follows what was consumed, raise or not
    u32* p;
    ~Advance() {
      if (p) *p = g_flt.position0 + g_flt.pos;
    }
  } advance{position};

  skipBlanks();
  if (atEnd()) {
    writeNoFilter(out);
    return 0;
  }
  s.out = out.data();
  s.end = static_cast<u32>(std::min<std::size_t>(out.size(), 0xFFFF));
  s.o = DB_FLT_HEADER;
  s.type = field->type;
  s.fixedSize = TYP_ValueSize(s.type, nullptr);
  s.patterns = patternMode != 0 && s.fixedSize < 0 &&
               (s.type == TYP_CODE || s.type == TYP_TEXT || s.type == TYP_DATE_FORMULA);
  s.argType = argType ? argType : s.type;
  s.args = args;
  s.options = DB_FieldOptionString(field);

  parseFilter();
  skipBlanks();
  if (!atEnd()) {
    if (ERR_IsCaught(catches, TYP_ERR_EVAL_INVALID)) return TYP_ERR_EVAL_INVALID;
    fail(DB_ERR_FILTER_LEFT);
  }
  if (s.o == DB_FLT_HEADER) {
    writeNoFilter(out);
    return 0;
  }
  emit(DB_FLT_END);
  while (s.o % 4 != 0) emit(0);
  RT_StoreLE16(s.out, DB_FLT_TAG);
  RT_StoreLE16(s.out + 2, static_cast<u16>(s.o - 4));
  RT_StoreLE16(s.out + DB_FLT_TYPE, s.type);
  s.out[DB_FLT_LARGEST] = static_cast<u8>(s.largest);
  s.out[DB_FLT_COMPARISONS] = static_cast<u8>(s.comparisons);
  s.out[DB_FLT_EQUALITIES] = static_cast<u8>(s.equalities);
  s.out[DB_FLT_PATTERNS] = static_cast<u8>(s.patternCount);
  // Reserved: nobody reads them, but equal filters should be equal bytes.
  s.out[10] = s.out[11] = 0;
  return 0;
}

u32 DB_FltSize(const u8* filter) {
  if (RT_LoadLE16(filter) == 0) return 4;
  return 4 + RT_LoadLE16(filter + 2);
}

bool DB_FltWellFormed(const u8* filter, u32 room, u32 maxValue) {
  if (room < 4) return false;
  if (RT_LoadLE16(filter) == 0) return true;  // no filter
  const u32 size = RT_LoadLE16(filter + 2);
  if (size % 4 != 0 || size < DB_FLT_HEADER - 4 + 4 || 4 + size > room) return false;
  const u32 end = 4 + size;
  u32 at = DB_FLT_HEADER;
  for (;;) {
    if (at >= end) return false;  // no end token
    const u8 t = filter[at++];
    if (t == DB_FLT_END) break;
    const u8 c = t & DB_FLT_CODE_MASK;
    if (DB_FltHasValue(t)) {
      if (at >= end) return false;
      const u32 n = filter[at++];
      if (n > maxValue || n > end - at) return false;
      at += n;
    } else if (c < DB_FLT_AND || c > DB_FLT_CLOSE) {
      return false;
    }
  }
  return true;
}

}  // namespace rt
