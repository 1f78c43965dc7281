// formula_text.cpp: evaluate and format of type class 0x13, the formula
// language of CalcFormulas, TableRelations, filter lists, views, permission
// lists and object and field references (see formula_type.h for the value
// layouts).
//
// Evaluation is one recursive-descent reader over the whole text: nested
// parts (a WHERE list inside a CalcFormula, the filter of an element) keep
// positions in the whole text, so every syntax error names the text and the
// position where it was found. Values are built in local buffers and copied
// to the caller's only when the whole text has been read, so an error writes
// nothing.
//
// Table contexts say whose fields a field name means: 0x1338 the current
// table, 0x1339 the table of the record being filtered, 0x133A the table of
// the left side of filter elements (the current table when absent). Nested
// parts get their own contexts ({3, table number} of the table they name).
//
// Formatting reads values that may come from stored definitions: each value
// is first sized within its type's largest size (DB_FormulaSizeWithin), and
// lists are only walked when they hold together; a value that does not is
// written as nothing.
#include <cstring>
#include <string>
#include <vector>

#include "db/formula_type.h"
#include "rt/byteorder.h"
#include "rt/taglist.h"
#include "types/cht.h"
#include "types/typ_compound.h"
#include "types/typ_format.h"

namespace rt {

namespace {

using Bytes = std::vector<u8>;

ErrArg typeArg(i32 n, TypeCode type) { return ErrArg{n, TYP_TYPECODE, type, nullptr, {}}; }

// All numbers in a built value are 32-bit little-endian. The Writer reads them back with
// RT_LoadLE32 at the same offsets, so the order of put32 calls in the grammar methods is the
// stored layout.
void put32(Bytes& b, u32 v) {
  u8 w[4];
  RT_StoreLE32(w, v);
  b.insert(b.end(), w, w + 4);
}

// Appends a TagList entry (without the list's terminator).
void addEntry(Bytes& list, u16 id, const u8* data, size_t n) {
  // The length field of an entry header has 16 bits, so the limit must be checked before the casts
  // below cut the number down.
  if (n > TAG_MAXDATA) ERR_RaiseArgs(DB_ERR_VALUE_TOO_LONG, {ArgInt(7, static_cast<i64>(n))});
  u32 stored = RT_Round4(static_cast<u32>(n));
  u8 h[4];
  RT_StoreLE16(h, id);
  // Data is padded to a multiple of 4, which leaves the two low bits of the stored length free to
  // hold the number of padding bytes. For n = 5, stored is 8 and the padding 3, so the field is 8
  // | 3 = 11; for n = 8 it is 8 with no padding.
  RT_StoreLE16(h + 2, static_cast<u16>(stored | (stored - static_cast<u32>(n))));
  list.insert(list.end(), h, h + 4);
  list.insert(list.end(), data, data + n);
  list.insert(list.end(), stored - n, 0);
}
void addEntry(Bytes& list, u16 id, const Bytes& data) {
  addEntry(list, id, data.data(), data.size());
}
// A zero word reads as an entry with id 0, which ends a list. This is why the list builders below
// number their entries from 1.
void endList(Bytes& list) { put32(list, 0); }

// Decides where a keyword ends. ASCII letters and digits count as word characters whatever the
// character class table says about them.
bool isWordChar(u8 c) {
  return (CHT_Class(c) &
          (CHT_CLASS_UPPER | CHT_CLASS_LOWER | CHT_CLASS_DIGIT | CHT_CLASS_UNDERSCORE)) != 0 ||
         (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isDigit(u8 c) { return c >= '0' && c <= '9'; }

// The caption of value v in the caption list of a text ("" when none).
std::string captionOf(TextId id, i32 v) {
  char buf[TYP_TEXT_MAXSIZE];
  TYP_ListText(buf, sizeof buf, DB_FormulaCaptions(id), v);
  return buf;
}

// Links the option types read by Reader::caption to the text that holds their captions; 0 means
// the type has no caption list here.
TextId captionsOfType(TypeCode type) {
  switch (type) {
    case DB_TYPE_OBJECTTYPE:
      return DB_TEXT_OBJTYPE_CAPTIONS;
    case DB_TYPE_CALCMETHOD:
      return DB_TEXT_CALCMETHOD_CAPTIONS;
    case DB_TYPE_FILTERKIND:
      return DB_TEXT_FILTERKIND_CAPTIONS;
    case DB_TYPE_FILTERKIND2:
      return DB_TEXT_FILTERKIND2_CAPTIONS;
    case DB_TYPE_SORTORDER:
      return DB_TEXT_SORTORDER_CAPTIONS;
    default:
      return 0;
  }
}

// The object type whose references a type holds; -1 for other types.
i32 objectTypeOf(TypeCode type) {
  switch (type) {
    case DB_TYPE_TABLEREF:
      return 1;
    case DB_TYPE_OBJREF2:
      return 2;
    case DB_TYPE_OBJREF3:
      return 3;
    case DB_TYPE_OBJREF5:
      return 5;
    case DB_TYPE_OBJREF4:
      return 4;
    case DB_TYPE_OBJREF10:
      return 10;
    default:
      return -1;
  }
}

// The element type of a filter list type, 0 for other types.
TypeCode elementOfList(TypeCode type) {
  switch (type) {
    case DB_TYPE_CALCFILTERLIST:
      return DB_TYPE_FILTERELEMENT;
    case DB_TYPE_FILTERLIST:
    case DB_TYPE_FILTERLIST2:
      return DB_TYPE_FILTERELEMENT2;
    case DB_TYPE_FILTERLIST3:
      return DB_TYPE_FILTERELEMENT3;
    case DB_TYPE_FILTERLIST4:
      return DB_TYPE_FILTERELEMENT4;
    default:
      return 0;
  }
}

bool isElementType(TypeCode type) {
  return type == DB_TYPE_FILTERELEMENT || type == DB_TYPE_FILTERELEMENT2 ||
         type == DB_TYPE_FILTERELEMENT3 || type == DB_TYPE_FILTERELEMENT4;
}

[[noreturn]] void serviceMissing(const char* name) {
  ERR_RaiseArgs(DB_ERR_SERVICE_MISSING, {ArgText(1, name)});
}

// ---- fields of table contexts --------------------------------------------------------

bool fieldByNumber(const DbTableContext* table, u32 number, DbFormulaField* out) {
  return DB_FormulaFieldByNumber(DB_FormulaContextTD(table), number, out);
}

// For formatting: a context whose table is not at hand gives no field.
bool fieldIfKnown(const DbTableContext* table, u32 number, DbFormulaField* out) {
  if (!table) return false;
  // Finding a table by its number needs the tableByNumber hook. Testing for it first lets
  // formatting fall back to the keyword and number of the field when no hook is installed.
  if (table->kind == DB_CONTEXT_TABLENO && !DB_FormulaHooks.tableByNumber) return false;
  return fieldByNumber(table, number, out);
}

// The contexts a part of a formula is read or written with.
struct Tables {
  const DbTableContext* current;
  const DbTableContext* filtered;
  const DbTableContext* left;
  bool byName;
};

// Without a current table the pointers stay null. That is no error yet: references written as
// numbers need no table, and a missing context is only raised when a name or a field's type has to
// be looked up.
Tables tablesOf(const TypParam* params) {
  const void* current = nullptr;
  const void* filtered = nullptr;
  const void* left = nullptr;
  const void* byName = nullptr;
  TYP_PickParams(params, {{DB_TYPE_TABLECONTEXT, &current},
                          {DB_TYPE_FILTEREDTABLE, &filtered},
                          {DB_TYPE_LEFTTABLE, &left},
                          {DB_TYPE_BYNAME, &byName}});
  Tables t{};
  t.current = static_cast<const DbTableContext*>(current);
  // Both fallbacks read t.current, so it has to be set first.
  t.filtered = filtered ? static_cast<const DbTableContext*>(filtered) : t.current;
  t.left = left ? static_cast<const DbTableContext*>(left) : t.current;
  t.byName = byName && RT_LoadLE32(byName) != 0;
  return t;
}

// ---- evaluation --------------------------------------------------------------------------

class Reader {
 public:
  Reader(const char* text, u32 length, TypeCode declared, const TypParam* params)
      : s_(text), n_(length), whole_(text, length), declared_(declared), params_(params) {}

  // Offset into the whole text, also while a nested part is read. It is public because
  // DB_FormulaEvaluate names it in the error for left-over text and adds it to the caller's
  // position.
  u32 pos = 0;

  // The message slots differ between the two kinds of codes: here the type is %3 and the text %5,
  // while evalError uses %5 and %10. A code passed to the wrong one of the two would fill the
  // wrong slots of its message.
  [[noreturn]] void syntax(ErrorCode code, u32 at) const {
    ERR_RaiseArgs(code, {typeArg(3, declared_), ArgText(5, whole_.c_str()), ArgInt(11, at)});
  }
  // An evaluation code of the type registry's kind (%5 the type, %10 the
  // text, %11 the position).
  [[noreturn]] void evalError(ErrorCode code, u32 at,
                              std::initializer_list<ErrArg> more = {}) const {
    std::vector<ErrArg> args = {typeArg(5, declared_), ArgText(10, whole_.c_str()), ArgInt(11, at)};
    args.insert(args.end(), more.begin(), more.end());
    ERR_RaiseCore(code, ErrArgs(args.data(), args.size()));
  }

  bool atEnd() {
    skip();
    return pos >= n_;
  }
  void skip() {
    while (pos < n_ && s_[pos] == ' ') pos++;
  }
  // Blanks before the tested character are consumed even when the answer is no. Callers that must
  // return to the exact position have to save pos themselves.
  bool peek(char c) {
    skip();
    return pos < n_ && s_[pos] == c;
  }
  // Also skips the blanks after the character, so the next token starts exactly at pos, which
  // tokenEnd and the position saved for errors rely on.
  void expect(char c, ErrorCode code) {
    skip();
    if (pos >= n_ || s_[pos] != c) syntax(code, pos);
    pos++;
    skip();
  }
  // The keyword at pos (compared through character table 5) and not
  // followed by a word character.
  bool keywordAt(u32 at, const char* kw) const {
    u32 k = static_cast<u32>(std::strlen(kw));
    if (n_ - at < k || at > n_) return false;
    if (CHT_CompareBytes(s_ + at, kw, k, CHT_GROUPS) != 0) return false;
    // A keyword needs a word boundary after it: "WHERE(" and "WHERE (" match, while a name such as
    // "WHEREABOUTS" does not.
    return at + k >= n_ || !isWordChar(static_cast<u8>(s_[at + k]));
  }
  // On failure only blanks have been skipped, so optional keywords can be tried one after another
  // from the same place.
  bool takeKeyword(const char* kw) {
    skip();
    if (!keywordAt(pos, kw)) return false;
    pos += static_cast<u32>(std::strlen(kw));
    skip();
    return true;
  }

  // The end of a token from pos: before a stop character, at a blank when
  // blanks stop it, or at a blank followed by one of the keywords; trailing
  // blanks are not part of it.
  u32 tokenEnd(const char* stops, bool blankStops,
               std::initializer_list<const char*> keywords = {}) const {
    u32 e = pos;
    while (e < n_) {
      char c = s_[e];
      // strchr also finds the terminator of the stops string, so a zero byte in the text would
      // count as a stop without the second test.
      if (std::strchr(stops, c) && c != 0) break;
      if (c == ' ') {
        if (blankStops) break;
        u32 k = e;
        while (k < n_ && s_[k] == ' ') k++;
        // Blanks that run to the end of the text end the token as well. In "Item Entry WHERE ("
        // with the keyword WHERE, the blank at 4 is followed by "Entry" and stays in the name; the
        // blank at 10 is followed by the keyword, so the token ends at 10.
        bool kw = k >= n_;
        for (const char* w : keywords) kw = kw || keywordAt(k, w);
        if (kw) break;
      }
      e++;
    }
    while (e > pos && s_[e - 1] == ' ') e--;
    return e;
  }

  // Reads a number of digits [from, to) within 1..maximum; a number out of
  // range raises TYP_ERR_EVAL_RANGE, anything else TYP_ERR_EVAL_INVALID.
  u32 number(u32 from, u32 to, u32 maximum) const {
    if (from >= to) evalError(TYP_ERR_EVAL_INVALID, from);
    u64 v = 0;
    for (u32 i = from; i < to; i++) {
      if (!isDigit(static_cast<u8>(s_[i]))) evalError(TYP_ERR_EVAL_INVALID, i);
      // The value stops growing once it is past the maximum, so any number of digits fits in 64
      // bits. With a maximum of 100, "99999" goes 9, 99, 999 and then stays 999, which is still
      // out of range. The loop goes on so that a later character that is no digit is still
      // reported as invalid.
      if (v <= maximum) v = v * 10 + static_cast<u32>(s_[i] - '0');
    }
    // Zero is refused too. Field lists depend on this, since a zero word ends them.
    if (v < 1 || v > maximum) {
      evalError(TYP_ERR_EVAL_RANGE, from, {ArgInt(1, 1), ArgInt(2, maximum)});
    }
    return static_cast<u32>(v);
  }

  // The end of the digits from `from` on.
  u32 digitsEnd(u32 from) const {
    while (from < n_ && isDigit(static_cast<u8>(s_[from]))) from++;
    return from;
  }

  // A reference written as a number: "#" and digits, digits alone (when
  // plainDigits), or the prefix (a caption or keyword) directly followed by
  // digits. Reads it into *v and moves past it; false when the text at pos
  // is none of these.
  bool numberRef(const std::string& prefix, bool plainDigits, u32 maximum, u32* v) {
    u32 from = pos;
    u32 digits = 0;
    // After "#" the reference is taken to be a number for good: "#" without digits raises an error
    // in number() instead of being tried as a name.
    if (from < n_ && s_[from] == '#') {
      digits = from + 1;
    } else if (plainDigits && from < n_ && isDigit(static_cast<u8>(s_[from]))) {
      digits = from;
    } else {
      u32 k = static_cast<u32>(prefix.size());
      // The length test demands at least one character after the prefix before anything is
      // compared, so neither the comparison nor the digit test reads past the text.
      if (k == 0 || n_ - from <= k || CHT_CompareBytes(s_ + from, prefix.data(), k, CHT_UPPER) ||
          !isDigit(static_cast<u8>(s_[from + k]))) {
        return false;
      }
      digits = from + k;
    }
    u32 e = digitsEnd(digits);
    *v = number(digits, e, maximum);
    pos = e;
    skip();
    return true;
  }

  // A field reference of a table: a number, or a name ending at a stop.
  u32 fieldRef(const DbTableContext* table, const char* stops, bool blankStops = false,
               std::initializer_list<const char*> keywords = {}) {
    skip();
    u32 from = pos;
    u32 v;
    // The number forms are tried before any name. Plain digits are not one of them here, so "12"
    // is looked up as a field name, while "#12" or the field keyword followed by 12 gives field
    // number 12. A number is returned without looking at the table; callers that need the field's
    // type call field() afterwards.
    if (numberRef(keywordText(), false, DB_MAX_FIELD_NUMBER, &v)) return v;
    u32 to = tokenEnd(stops, blankStops, keywords);
    if (from == to) evalError(TYP_ERR_EVAL_EMPTY, from);
    // The lookup runs before pos moves, so an unknown name is reported at its first character.
    v = fieldByName(table, from, to);
    pos = to;
    skip();
    return v;
  }

  // An object reference of object type t: a number, or a name ending at a
  // stop.
  u32 objectRef(i32 t, const char* stops, bool blankStops = false,
                std::initializer_list<const char*> keywords = {}) {
    skip();
    u32 from = pos;
    u32 v;
    // Unlike fields, objects may be written as plain digits, so "18" is object number 18 and never
    // reaches the objectFind hook. The hook is only needed for names.
    if (numberRef(captionOf(DB_TEXT_OBJTYPE_CAPTIONS, t), true, 0x7FFFFFFF, &v)) return v;
    u32 to = tokenEnd(stops, blankStops, keywords);
    if (from == to) evalError(TYP_ERR_EVAL_EMPTY, from);
    if (!DB_FormulaHooks.objectFind) serviceMissing("objectFind");
    v = DB_FormulaHooks.objectFind(static_cast<u32>(t), s_ + from, to - from);
    // The hook answers 0 for a name it does not find, so 0 cannot be used as the number of a named
    // object.
    if (v == 0) evalError(DB_ERR_NAME_UNKNOWN, from);
    pos = to;
    skip();
    return v;
  }

  // A caption of an option type from pos, the token ending at a stop.
  i32 caption(TypeCode type, const char* stops, bool blankStops = false) {
    skip();
    u32 from = pos;
    u32 to = tokenEnd(stops, blankStops);
    if (from == to) evalError(TYP_ERR_EVAL_EMPTY, from);
    TypNameSource src{};
    const void* list = DB_FormulaCaptions(captionsOfType(type));
    // With a caption list present, the token is matched against the captions; TYP_EvalNameOrNumber
    // also accepts the option's number. Negative results are refused below, which allows callers
    // to cast the result to u32.
    if (list) src.names = TypValueNames{TYP_TAGLIST, list, nullptr};
    i32 v = 0;
    u32 used = 0;
    ErrorCode code = TYP_EvalNameOrNumber(&v, s_ + from, to - from, &used, src, nullptr);
    if (code != 0 || v < 0) {
      TYP_RaiseNameError(code ? code : TYP_ERR_EVAL_RANGE, src, type, 4, s_ + from, to - from,
                         from + used, 0, 0x7FFFFFFF);
    }
    pos = to;
    skip();
    return v;
  }

  // The text from pos up to the ")" that closes the one before pos (quotes
  // '...' and nested parentheses respected); pos moves to that ")".
  std::string untilClose() { return until(false); }

  // The text from pos up to the next "," outside quotes and parentheses.
  std::string untilComma() { return until(true); }

  // The scan of both: the text up to the delimiter with its trailing blanks
  // dropped. Without a closing ")" the error is DB_ERR_CLOSE_EXPECTED; a ","
  // may be missing (the text ends there).
  std::string until(bool atComma) {
    u32 from = pos;
    int depth = 0;
    bool quoted = false;
    u32 e = pos;
    for (; e < n_; e++) {
      char c = s_[e];
      if (quoted) {
        if (c == '\'') quoted = false;
        continue;
      }
      if (c == '\'') quoted = true;
      if (c == '(') depth++;
      if (c == ')') {
        if (depth == 0 && !atComma) break;
        // When scanning for a comma, a ")" without a "(" before it is kept as text; depth must not
        // go below 0, or later commas would no longer be seen as separators.
        if (depth > 0) depth--;
      }
      if (atComma && c == ',' && depth == 0) break;
    }
    if (!atComma && e >= n_) syntax(DB_ERR_CLOSE_EXPECTED, e);
    // pos stays on the delimiter, which the caller consumes with expect() or peek(). Only the
    // returned text loses its trailing blanks.
    pos = e;
    u32 to = e;
    while (to > from && s_[to - 1] == ' ') to--;
    return std::string(s_ + from, to - from);
  }

  // The filter text is compiled by a hook for the type and option list of the field. The result
  // must both fit the buffer and hold together as a stored field filter of exactly n bytes before
  // it is cut to that size; otherwise the error points at the start of the filter text.
  Bytes filterEntry(const DbFormulaField& field, const std::string& text, u32 at) {
    if (!DB_FormulaHooks.filterCompile) serviceMissing("filterCompile");
    Bytes b(DB_FORMULA_MAXSIZE, 0);
    u32 n =
        DB_FormulaHooks.filterCompile(b.data(), static_cast<u32>(b.size()), field.type,
                                      field.optionList, text.data(), static_cast<u32>(text.size()));
    if (n > b.size() || DB_FormulaSizeWithin(DB_TYPE_FIELDFILTER, b.data(), n) < 0) {
      syntax(DB_ERR_VALUE_TOO_LONG, at);
    }
    b.resize(n);
    return b;
  }

  // Looks up the full field where its type is needed, for constants and filters. A field number
  // accepted by fieldRef without a look at the table fails here when the table has no such field.
  DbFormulaField field(const DbTableContext* table, u32 number, u32 at) const {
    DbFormulaField f{};
    if (!table) syntax(DB_ERR_NO_TABLE_CONTEXT, at);
    if (!fieldByNumber(table, number, &f)) evalError(DB_ERR_NAME_UNKNOWN, at);
    return f;
  }

  // ---- the grammar ----

  Bytes filterElement(TypeCode type, const Tables& t) {
    skip();
    u32 at = pos;
    u32 left = fieldRef(t.left, "=");
    expect('=', DB_ERR_EQUALS_EXPECTED);
    u32 kind;
    // This element type takes a field on the right side only, so the literal keyword is demanded
    // and no caption list is consulted.
    if (type == DB_TYPE_FILTERELEMENT3) {
      if (!takeKeyword("FIELD")) syntax(DB_ERR_FIELD_EXPECTED, pos);
      kind = DB_FILTER_FIELD;
    } else {
      kind = static_cast<u32>(caption(
          type == DB_TYPE_FILTERELEMENT2 ? DB_TYPE_FILTERKIND2 : DB_TYPE_FILTERKIND, "(", false));
      if (kind > DB_FILTER_FIELD) evalError(TYP_ERR_EVAL_RANGE, at);
    }
    expect('(', DB_ERR_OPEN_EXPECTED);
    Bytes b;
    put32(b, kind);
    put32(b, left);
    if (kind == DB_FILTER_CONST) {
      // The constant is read with the type and captions of the left field, so the left field has
      // to be known at this point.
      DbFormulaField f = field(t.left, left, at);
      u8 value[TYP_TYPEDVALUE_MAXSIZE];
      TypeCode ft = f.type;
      const TypParam p[] = {TypArg(TYP_TYPEDVALUETYPE, &ft),
                            TypArg(TYP_CAPTIONLISTPARAM, f.optionList), TypEnd()};
      // The call works on local copies of the text pointer and the remaining length; pos only
      // moves afterwards, by the number of characters used, and stays an offset in the whole text.
      const char* text = s_ + pos;
      u32 remaining = n_ - pos;
      u32 used = 0;
      ErrorCode code =
          TYP_EvaluateToken(value, sizeof value, TYP_TYPEDVALUE, &text, &remaining, &used, ")", p);
      // Only codes with the error flag stop the evaluation; others are let through and the value
      // is kept.
      if (code & ERR_FLAG_ERROR) evalError(code, pos + used);
      pos += used;
      i32 size = TYP_ValueSize(TYP_TYPEDVALUE, value);
      b.insert(b.end(), value, value + size);
    } else if (kind == DB_FILTER_FILTER) {
      DbFormulaField f = field(t.left, left, at);
      u32 from = pos;
      std::string text = untilClose();
      Bytes e = filterEntry(f, text, from);
      b.insert(b.end(), e.begin(), e.end());
    } else {
      u32 flags = 0;
      u32 opened = 0;
      // The wrappers are tried in a fixed order, so UPPERLIMIT(FILTER(x)) is understood, with
      // opened = 2. Two closing parentheses are then consumed by the loop after the field, and the
      // one of the kind itself by the expect at the end.
      if (type == DB_TYPE_FILTERELEMENT) {
        for (const auto& [kw, flag] : {std::pair{"UPPERLIMIT", DB_FILTER_UPPERLIMIT},
                                       std::pair{"FILTER", DB_FILTER_FIELDFILTER}}) {
          // A field may be named like a wrapper. In FIELD(Filter) the keyword matches but no "("
          // follows, so pos goes back and "Filter" is read as a field name.
          u32 save = pos;
          if (takeKeyword(kw) && peek('(')) {
            pos++;
            flags |= flag;
            opened++;
          } else {
            pos = save;
          }
        }
      }
      u32 other = fieldRef(t.current, ")");
      for (u32 i = 0; i < opened; i++) expect(')', DB_ERR_CLOSE_EXPECTED);
      put32(b, other);
      put32(b, flags);
    }
    expect(')', DB_ERR_CLOSE_EXPECTED);
    return b;
  }

  // Elements separated by ","; at the top of a text an empty list is empty.
  Bytes filterList(TypeCode listType, const Tables& t, bool top) {
    Bytes list;
    TypeCode et = elementOfList(listType);
    // Only a list that is a whole text of its own may be empty. A nested one, as after WHERE, has
    // to contain an element.
    if (!(top && atEnd())) {
      for (u16 id = 1;; id++) {
        addEntry(list, id, filterElement(et, t));
        if (!peek(',')) break;
        pos++;
      }
    }
    endList(list);
    if (list.size() > static_cast<size_t>(DB_FORMULA_MAXSIZE)) syntax(DB_ERR_VALUE_TOO_LONG, pos);
    return list;
  }

  Bytes fieldList(const DbTableContext* table, TypeCode type) {
    Bytes b;
    for (u32 n = 0;; n++) {
      skip();
      // Tested before the next reference is read, so a list of exactly DB_FIELDLIST_MAX fields is
      // accepted and the error points at the first one too many.
      if (n == DB_FIELDLIST_MAX) syntax(DB_ERR_VALUE_TOO_LONG, pos);
      put32(b, fieldRef(table, ",)"));
      if (!peek(',')) break;
      pos++;
    }
    put32(b, 0);
    if (type == DB_TYPE_FIXEDFIELDLIST || type == DB_TYPE_FIXEDFIELDLIST2) {
      // The fixed list types always have their full size: the words after the ending zero are zero
      // as well, so readers may stop at the first zero.
      b.resize(DB_FIELDLIST_MAXSIZE, 0);
    }
    return b;
  }

  Bytes calcFormula(const Tables& t) {
    skip();
    u32 reverse = 0;
    if (peek('-')) {
      pos++;
      // Remembered for now, because the method that decides whether the sign counts comes later in
      // the text.
      reverse = 1;
    }
    u32 method = static_cast<u32>(caption(DB_TYPE_CALCMETHOD, "(", true));
    if (method > DB_CALC_LOOKUP) evalError(TYP_ERR_EVAL_RANGE, pos);
    expect('(', DB_ERR_OPEN_EXPECTED);
    // A name may hold blanks: it ends before a blank only when WHERE follows.
    u32 table = objectRef(1, ".)", false, {"WHERE"});
    // Points at the local table number. It gives the names after "." and the left sides of the
    // WHERE list their table, so both must be read before this method returns.
    DbTableContext source{DB_CONTEXT_TABLENO, &table};
    u32 fieldNo = 0;
    // Exist and count formulas name a table only. Their field number stays 0 and a "." after the
    // table ends in the error for the missing ")".
    if (method != DB_CALC_EXIST && method != DB_CALC_COUNT) {
      expect('.', DB_ERR_DOT_EXPECTED);
      fieldNo = fieldRef(&source, ")", false, {"WHERE"});
    }
    Bytes list;
    if (takeKeyword("WHERE")) {
      expect('(', DB_ERR_OPEN_EXPECTED);
      // The left side of each element names a field of the source table, while a FIELD(...) on the
      // right names one of the current table.
      Tables where{t.current, t.current, &source, t.byName};
      list = filterList(DB_TYPE_CALCFILTERLIST, where, false);
      expect(')', DB_ERR_CLOSE_EXPECTED);
    } else {
      // The filter list is part of the layout even without WHERE: an empty list is stored as its
      // ending word, so the value always has something to walk after the four header words.
      endList(list);
    }
    expect(')', DB_ERR_CLOSE_EXPECTED);
    // The sign is stored for sums and averages only. Before another method a "-" is read and
    // leaves the value unchanged.
    if (method != DB_CALC_SUM && method != DB_CALC_AVERAGE) reverse = 0;
    Bytes b;
    put32(b, table);
    put32(b, fieldNo);
    put32(b, method);
    put32(b, reverse);
    b.insert(b.end(), list.begin(), list.end());
    return b;
  }

  // Each alternative is a tag list of its own, stored as one numbered entry of the outer list. Its
  // parts have type codes as ids, so optional parts are simply absent and are found by id, not by
  // position.
  Bytes tableRelation(const Tables& t) {
    Bytes rel;
    for (u16 id = 1;; id++) {
      skip();
      // The entries so far and this one's header and smallest data.
      if (rel.size() + DB_RELATION_ALT_MIN > DB_RELATION_BUDGET) {
        syntax(DB_ERR_VALUE_TOO_LONG, pos);
      }
      Bytes alt;
      bool conditional = false;
      if (takeKeyword("IF")) {
        conditional = true;
        expect('(', DB_ERR_OPEN_EXPECTED);
        // The left sides of the condition are fields of the current table. Those of the WHERE list
        // below belong to the table referred to.
        Tables cond{t.current, t.filtered, t.current, t.byName};
        Bytes c = filterList(DB_TYPE_FILTERLIST2, cond, false);
        expect(')', DB_ERR_CLOSE_EXPECTED);
        addEntry(alt, DB_TYPE_RELATION_IF, c);
      }
      u32 table = objectRef(1, ".", false, {"WHERE", "ELSE"});
      DbTableContext target{DB_CONTEXT_TABLENO, &table};
      Bytes tb;
      put32(tb, table);
      addEntry(alt, DB_TYPE_RELATION_TABLE, tb);
      if (peek('.')) {
        pos++;
        Bytes fb;
        // No stop character is given, so a field name runs until a blank followed by WHERE or
        // ELSE, or to the end of the text. Names with punctuation can thus be written as they are.
        put32(fb, fieldRef(&target, "", false, {"WHERE", "ELSE"}));
        addEntry(alt, DB_TYPE_RELATION_FIELD, fb);
      }
      if (takeKeyword("WHERE")) {
        expect('(', DB_ERR_OPEN_EXPECTED);
        Tables where{t.current, t.current, &target, t.byName};
        Bytes w = filterList(DB_TYPE_FILTERLIST4, where, false);
        expect(')', DB_ERR_CLOSE_EXPECTED);
        addEntry(alt, DB_TYPE_RELATION_WHERE, w);
      }
      endList(alt);
      addEntry(rel, id, alt);
      // Checked again, as the test at the top of the loop only counted the smallest possible
      // alternative. It also keeps the number of entries bounded.
      if (rel.size() > DB_RELATION_BUDGET) syntax(DB_ERR_VALUE_TOO_LONG, pos);
      // Only an alternative with a condition can be followed by ELSE. After one without IF the
      // loop ends, and any text left is reported by the caller.
      if (!conditional || !takeKeyword("ELSE")) break;
    }
    endList(rel);
    return rel;
  }

  // The three parts are optional but come in this order, so a SORTING after WHERE is left unread
  // and becomes an error in DB_FormulaEvaluate. An empty text gives an empty list.
  Bytes view(const Tables& t) {
    Bytes v;
    if (takeKeyword("SORTING")) {
      expect('(', DB_ERR_OPEN_EXPECTED);
      addEntry(v, DB_TYPE_VIEW_KEY, fieldList(t.current, DB_TYPE_FIELDLIST));
      expect(')', DB_ERR_CLOSE_EXPECTED);
    }
    if (takeKeyword("ORDER")) {
      expect('(', DB_ERR_OPEN_EXPECTED);
      Bytes o;
      put32(o, static_cast<u32>(caption(DB_TYPE_SORTORDER, ")", false)));
      addEntry(v, DB_TYPE_VIEW_ORDER, o);
      expect(')', DB_ERR_CLOSE_EXPECTED);
    }
    if (takeKeyword("WHERE")) {
      expect('(', DB_ERR_OPEN_EXPECTED);
      Tables where{t.current, t.filtered, t.current, t.byName};
      addEntry(v, DB_TYPE_VIEW_FILTERS, filterList(DB_TYPE_FILTERLIST2, where, false));
      expect(')', DB_ERR_CLOSE_EXPECTED);
    }
    endList(v);
    return v;
  }

  Bytes fieldFilterList(const Tables& t) {
    Bytes list;
    if (!atEnd()) {
      for (u16 id = 1;; id++) {
        skip();
        u32 at = pos;
        u32 no = fieldRef(t.current, "=");
        expect('=', DB_ERR_EQUALS_EXPECTED);
        u32 from = pos;
        // The filter text is cut out first and compiled afterwards. A comma inside quotes or
        // parentheses belongs to the filter; any other one starts the next field.
        std::string text = untilComma();
        Bytes e;
        put32(e, no);
        Bytes f = filterEntry(field(t.current, no, at), text, from);
        e.insert(e.end(), f.begin(), f.end());
        addEntry(list, id, e);
        // peek moves over blanks but leaves the comma, which is consumed here so the next round
        // starts with a field reference.
        if (!peek(',')) break;
        pos++;
      }
    }
    endList(list);
    if (list.size() > static_cast<size_t>(DB_FORMULA_MAXSIZE)) syntax(DB_ERR_VALUE_TOO_LONG, pos);
    return list;
  }

  // Object type (its caption, or its number for a type without one), then
  // a reference of that type ({type, id}).
  Bytes objectId(const char* stops) {
    skip();
    u32 from = pos;
    u32 e = pos;
    // The type's caption ends at a digit, "#", a blank or a stop character, so a caption directly
    // followed by a number is split correctly, with or without a blank between them.
    while (e < n_ && !isDigit(static_cast<u8>(s_[e])) && s_[e] != ' ' && s_[e] != '#' &&
           !std::strchr(stops, s_[e])) {
      e++;
    }
    i32 type;
    if (e == from) {
      while (e < n_ && isDigit(static_cast<u8>(s_[e]))) e++;
      if (e == from) evalError(TYP_ERR_EVAL_EMPTY, from);
      type = static_cast<i32>(number(from, e, 0x7FFFFFFF));
      // A type written as a number needs a blank after it: in "5 100" the type is 5 and the id
      // 100, but "5100" could not be split.
      if (e >= n_ || s_[e] != ' ') evalError(TYP_ERR_EVAL_INVALID, e);
      pos = e;
    } else {
      u32 whole = n_;
      // The end of the text is moved so that caption() sees nothing after the caption. It must be
      // put back before the reference is read. Errors raised meanwhile still show the full text,
      // because they use whole_.
      n_ = e;  // the caption alone
      type = caption(DB_TYPE_OBJECTTYPE, "", false);
      n_ = whole;
    }
    Bytes b;
    put32(b, static_cast<u32>(type));
    put32(b, objectRef(type, stops));
    return b;
  }

  Bytes permission(const char* stops) {
    Bytes b = objectId("=");
    u32 type = RT_LoadLE32(b.data());
    expect('=', DB_ERR_EQUALS_EXPECTED);
    char letters[64];
    // The position of a letter in this text is its bit in the mask, for the Writer too, so the
    // order of the letters is part of the stored format. They are compared with the lower-case
    // form of the input.
    u32 nl = DB_FormulaText(letters, sizeof letters, DB_TEXT_PERMISSION_LETTERS);
    u32 mask = 0;
    while (pos < n_ && !std::strchr(stops, s_[pos])) {
      u8 c = CHT_Lower(static_cast<u8>(s_[pos]));
      const void* hit = std::memchr(letters, c, nl);
      // An unknown letter is not reported here. The scan just ends, and the caller finds text
      // where it expects "," or the end.
      if (!hit) break;
      u32 bit = static_cast<u32>(static_cast<const char*>(hit) - letters);
      // Type 0 takes every letter but the one at bit 9; types 1 to 5 and 10 take only that one,
      // giving the mask 0x200. Other types take any letter of the text.
      bool refused =
          (type == 0 && bit == 9) || (((type >= 1 && type <= 5) || type == 10) && bit != 9);
      if (refused) {
        evalError(type == 0 ? DB_ERR_PERMISSION_LETTER : DB_ERR_PERMISSION_ONLY, pos);
      }
      mask |= 1u << bit;
      pos++;
    }
    skip();
    put32(b, mask);
    return b;
  }

  Bytes permissionList() {
    Bytes b;
    for (u32 n = 0;; n++) {
      if (n == DB_PERMISSIONLIST_MAX) syntax(DB_ERR_VALUE_TOO_LONG, pos);
      Bytes e = permission(",");
      b.insert(b.end(), e.begin(), e.end());
      if (!peek(',')) break;
      pos++;
    }
    // A record of zeros ends the list. The Writer leaves out this last record by its position, not
    // by its contents.
    b.insert(b.end(), DB_PERMISSION_SIZE, 0);
    return b;
  }

  Bytes objRec() {
    Bytes id = objectId(" ");
    // The record starts out all zero, so the fields not set here stay zero and the name is
    // terminated without a further step. Offsets 0, 36 and 40 hold the type, the id and the name.
    Bytes b(sizeof(ObjRec), 0);
    std::memcpy(b.data(), id.data(), 4);
    std::memcpy(b.data() + 36, id.data() + 4, 4);
    skip();
    u32 to = n_;
    while (to > pos && s_[to - 1] == ' ') to--;
    // The name is the rest of the text, blanks inside included. With 31 characters the error
    // points at the 31st, the first that is too many.
    if (to - pos > 30) evalError(TYP_ERR_EVAL_TEXT_LONG, pos + 30, {ArgInt(3, 31)});
    std::memcpy(b.data() + 40, s_ + pos, to - pos);
    pos = n_;
    return b;
  }

  Bytes value(TypeCode root) {
    // The single entry to the grammar. Each case reads as much as it understands and leaves pos
    // behind it; whether text remains is for DB_FormulaEvaluate to judge.
    Tables t = tablesOf(params_);
    switch (root) {
      case DB_TYPE_OBJREC:
        return objRec();
      case DB_TYPE_FIELDNO: {
        Bytes b;
        put32(b, fieldRef(t.current, ""));
        return b;
      }
      case DB_TYPE_FIELDLIST:
      case DB_TYPE_FIXEDFIELDLIST:
      case DB_TYPE_FIXEDFIELDLIST2:
        return fieldList(t.current, root);
      case DB_TYPE_CALCFORMULA:
        return calcFormula(t);
      case DB_TYPE_FIELDFILTER: {
        const void* no = nullptr;
        TYP_PickParams(params_, {{DB_TYPE_FIELDNO, &no}});
        // The text of a single filter does not say which field it is for, so the field number must
        // come as a parameter. Without it the filter's type is unknown.
        if (!no) syntax(DB_ERR_NO_TABLE_CONTEXT, 0);
        skip();
        std::string text(s_ + pos, n_ - pos);
        Bytes b = filterEntry(field(t.current, RT_LoadLE32(no), pos), text, pos);
        pos = n_;
        return b;
      }
      case DB_TYPE_TABLERELATION:
        return tableRelation(t);
      case DB_TYPE_OBJID:
        return objectId("");
      case DB_TYPE_PERMISSION:
        return permission("");
      case DB_TYPE_PERMISSIONLIST:
        return permissionList();
      case DB_TYPE_VIEW:
        return view(t);
      case DB_TYPE_FIELDFILTERLIST:
        return fieldFilterList(t);
      default:
        break;
    }
    if (i32 type = objectTypeOf(root); type >= 0) {
      Bytes b;
      put32(b, objectRef(type, ""));
      return b;
    }
    if (elementOfList(root)) return filterList(root, t, true);
    if (isElementType(root)) return filterElement(root, t);
    TYP_RaiseTypeError(root, TYP_ERR_NO_METHOD);
  }

 private:
  // Fetched on first use and kept, as it is needed for each field reference in the text.
  const std::string& keywordText() {
    if (keyword_.empty()) {
      char k[64];
      DB_FormulaText(k, sizeof k, DB_TEXT_FIELD_KEYWORD);
      keyword_ = k;
    }
    return keyword_;
  }

  // An exact match wins wherever it stands; otherwise the first field whose name begins with the
  // text is taken. With the fields "Amount Paid" and "Amount" in this order, "Amount" notes the
  // first as candidate but returns the second, while "Amo" gives "Amount Paid".
  u32 fieldByName(const DbTableContext* table, u32 from, u32 to) {
    if (!table) syntax(DB_ERR_NO_TABLE_CONTEXT, from);
    // Nested parts copy this flag unchanged, so the parameters of the whole text give the right
    // answer at any depth.
    const bool byName = tablesOf(params_).byName;
    u32 n = to - from;
    u32 candidate = 0;
    const TD* td = DB_FormulaContextTD(table);
    if (!td) evalError(DB_ERR_NAME_UNKNOWN, from);
    DbFormulaField f{};
    for (u32 i = 0; DB_FormulaFieldAt(td, i, &f); i++) {
      const char* name = byName ? f.name : f.caption;
      u32 len = static_cast<u32>(strnlen(name, TYP_TEXT_MAXSIZE));
      // A name shorter than the text cannot begin with it, and the comparison of n characters
      // below would run past the name's end.
      if (len < n) continue;
      if (CHT_CommonPrefix(s_ + from, name, n, CHT_UPPER) != n) continue;
      if (len == n) return f.number;
      if (!candidate) candidate = f.number;
    }
    if (!candidate) evalError(DB_ERR_NAME_UNKNOWN, from);
    return candidate;
  }

  const char* s_;
  // The end of what may be read, not always the length of the text: objectId lowers it for a
  // moment.
  u32 n_;
  // A terminated copy for error messages, since they take a C string while the text comes with a
  // length.
  std::string whole_;
  TypeCode declared_;
  const TypParam* params_;
  std::string keyword_;
};

// ---- formatting --------------------------------------------------------------------------

struct Options {
  bool numbers = false;
  bool lines = false;
};

Options optionsOf(const u8* format) {
  Options o;
  if (!format) return o;
  for (u32 i = 0; i < TYP_FORMATSPEC_MAXSIZE && format[i] != 0;) {
    if (format[i] == DB_FMT_NUMBERS) o.numbers = true;
    if (format[i] == DB_FMT_LINES) o.lines = true;
    // A format code can take more than one byte. Stepping by its size keeps a later byte of one
    // code from being mistaken for an option.
    i += TYP_FormatCodeBytes(format[i]);
  }
  return o;
}

class Writer {
 public:
  Writer(const Options& o, const TypParam* params) : o_(o), params_(params) {}

  std::string number(u32 v) const { return std::to_string(v); }

  // Gives the object's name, or its number when numbers are asked for, no hook is set or the hook
  // knows no name. Reader::objectRef accepts plain digits, so the number can be read back.
  std::string objectRef(i32 type, u32 id) const {
    if (!o_.numbers && DB_FormulaHooks.objectName) {
      char name[TYP_TEXT_MAXSIZE];
      if (DB_FormulaHooks.objectName(name, sizeof name, static_cast<u32>(type), id)) return name;
    }
    return number(id);
  }

  std::string fieldRef(const DbTableContext* table, u32 no, bool byName) const {
    DbFormulaField f{};
    if (!o_.numbers && fieldIfKnown(table, no, &f)) {
      const char* name = byName ? f.name : f.caption;
      if (*name) return name;
    }
    char k[64];
    DB_FormulaText(k, sizeof k, DB_TEXT_FIELD_KEYWORD);
    // The keyword is put before the number because Reader::fieldRef would take bare digits for a
    // name.
    return k + number(no);
  }

  // The object type's caption, or its number for a type without one.
  std::string objectType(i32 type) const {
    std::string caption = captionOf(DB_TEXT_OBJTYPE_CAPTIONS, type);
    return caption.empty() ? std::to_string(type) : caption;
  }

  std::string objectId(const u8* v) const {
    i32 type = static_cast<i32>(RT_LoadLE32(v));
    return objectType(type) + " " + objectRef(type, RT_LoadLE32(v + 4));
  }

  std::string fieldList(const u8* v, u32 size, const DbTableContext* table, bool byName) const {
    std::string s;
    // Ends at the zero word or at the size, whichever comes first, so a list that fills its room
    // without a zero is not read beyond it.
    for (u32 at = 0; at + 4 <= size && RT_LoadLE32(v + at) != 0; at += 4) {
      if (at) s += ',';
      s += fieldRef(table, RT_LoadLE32(v + at), byName);
    }
    return s;
  }

  std::string filterText(const u8* entry, const DbTableContext* table, u32 fieldNo) const {
    DbFormulaField f{};
    // A field that is not known has its filter written as text without options, so the filter
    // still appears when the table is not at hand.
    TypeCode type = TYP_TEXT;
    const void* options = nullptr;
    if (fieldIfKnown(table, fieldNo, &f)) {
      type = f.type;
      options = f.optionList;
    }
    if (!DB_FormulaHooks.filterWrite) serviceMissing("filterWrite");
    char buf[2 * DB_FORMULA_MAXSIZE];
    u32 n = DB_FormulaHooks.filterWrite(buf, sizeof buf, entry, type, options);
    // A result that does not fit the buffer is written as nothing, not cut short.
    return std::string(buf, n < sizeof buf ? n : 0);
  }

  // One element; size is what the element's entry holds.
  std::string element(const u8* v, u32 size, const Tables& t) const {
    // This has to pass before anything is read: the loads at offsets 0 and 4 and the subtraction
    // size - 8 depend on the element holding at least its header.
    if (DB_FormulaSizeWithin(DB_TYPE_FILTERELEMENT, v, size) < 0) return "";
    u32 kind = RT_LoadLE32(v);
    if (kind == DB_FILTER_CONST && !DB_FormulaStoredConstOK(v + 8, size - 8)) return "";
    u32 left = RT_LoadLE32(v + 4);
    std::string s = fieldRef(t.left, left, t.byName) + "=" +
                    captionOf(DB_TEXT_FILTERKIND_CAPTIONS, static_cast<i32>(kind)) + "(";
    if (kind == DB_FILTER_CONST) {
      DbFormulaField f{};
      const void* options = nullptr;
      if (fieldIfKnown(t.left, left, &f)) {
        options = f.optionList;
      }
      const TypParam p[] = {TypArg(TYP_CAPTIONLISTPARAM, options), TypEnd()};
      char buf[2 * TYP_TYPEDVALUE_MAXSIZE + 8];
      char* o = buf;
      u32 room = sizeof buf;
      // ")" is passed as the stop so that a value containing one is written in a form Reader's
      // token evaluation, which stops at the same character, does not end too early.
      TYP_FormatQuoted(&o, &room, v + 8, TYP_TYPEDVALUE, ")", nullptr, options ? p : nullptr);
      s.append(buf, static_cast<size_t>(o - buf));
    } else if (kind == DB_FILTER_FILTER) {
      s += filterText(v + 8, t.left, left);
    } else {
      u32 flags = RT_LoadLE32(v + 12);
      // UPPERLIMIT goes outside and FILTER inside, the only nesting the Reader recognizes. With
      // both flags the result is UPPERLIMIT(FILTER(x)).
      if (flags & DB_FILTER_UPPERLIMIT) s += "UPPERLIMIT(";
      if (flags & DB_FILTER_FIELDFILTER) s += "FILTER(";
      s += fieldRef(t.current, RT_LoadLE32(v + 8), t.byName);
      if (flags & DB_FILTER_UPPERLIMIT) s += ")";
      if (flags & DB_FILTER_FIELDFILTER) s += ")";
    }
    return s + ")";
  }

  // A list's entries through `each`, joined by the separator; with the
  // lines option a TAB before the first, the line form of the separator
  // between them and a vertical tab after the last.
  template <class F>
  std::string join(const u8* list, const char* separator, const char* lineSeparator, bool lines,
                   F each) const {
    std::string s;
    if (lines) s += '\t';
    bool first = true;
    // TAG_Next is only asked for after a real entry, so an empty list is recognized here by its
    // first id of 0.
    for (const u8* e = TAG_Id(list) ? list : nullptr; e; e = TAG_Next(e)) {
      if (!first) s += lines ? lineSeparator : separator;
      first = false;
      s += each(TAG_EntryData(e), TAG_DataLen(e));
    }
    if (lines) s += '\x0B';
    return s;
  }

  std::string filterList(const u8* v, u32 room, const Tables& t, bool lines) const {
    // One check covers all the filter list types, and it comes before join, which walks the
    // entries without bounds of its own.
    if (DB_FormulaSizeWithin(DB_TYPE_CALCFILTERLIST, v, room) < 0) return "";
    return join(v, ",", ",\n", lines, [&](const u8* d, u32 n) { return element(d, n, t); });
  }

  std::string calcFormula(const u8* v, u32 size, const Tables& t, bool lines) const {
    u32 table = RT_LoadLE32(v);
    u32 fieldNo = RT_LoadLE32(v + 4);
    u32 method = RT_LoadLE32(v + 8);
    DbTableContext source{DB_CONTEXT_TABLENO, &table};
    std::string s;
    if (RT_LoadLE32(v + 12) && (method == DB_CALC_SUM || method == DB_CALC_AVERAGE)) s += "-";
    s += captionOf(DB_TEXT_CALCMETHOD_CAPTIONS, static_cast<i32>(method)) + "(" +
         objectRef(1, table);
    if (method != DB_CALC_EXIST && method != DB_CALC_COUNT) {
      s += "." + fieldRef(&source, fieldNo, t.byName);
    }
    // The list follows the four header words directly and is empty when the formula has no WHERE.
    const u8* list = v + DB_CALCFORMULA_HEADER;
    if (TAG_Id(list) != 0) {
      Tables where{t.current, t.current, &source, t.byName};
      s += " WHERE (" + filterList(list, size - DB_CALCFORMULA_HEADER, where, lines) + ")";
    }
    return s + ")";
  }

  std::string alternative(const u8* alt, u32 size, const Tables& t) const {
    // An alternative is a tag list like the relation around it, so the same check is used. The
    // searches for parts below walk the list and need it to hold together.
    if (DB_FormulaSizeWithin(DB_TYPE_TABLERELATION, alt, size) < 0) return "";
    std::string s;
    const u8* cond = TAG_Find(alt, DB_TYPE_RELATION_IF);
    const u8* table = TAG_Data(alt, DB_TYPE_RELATION_TABLE);
    const u8* field = TAG_Data(alt, DB_TYPE_RELATION_FIELD);
    const u8* where = TAG_Find(alt, DB_TYPE_RELATION_WHERE);
    if (cond) {
      Tables c{t.current, t.filtered, t.current, t.byName};
      s += "IF (" + filterList(TAG_EntryData(cond), TAG_DataLen(cond), c, false) + ") ";
    }
    // TAG_Data gives the start of the data; the entry's header lies in the 4 bytes before it,
    // which is what TAG_DataLen takes. The length is tested first so that a short entry is not
    // read past its end.
    u32 tableNo = table && TAG_DataLen(table - 4) >= 4 ? RT_LoadLE32(table) : 0;
    DbTableContext target{DB_CONTEXT_TABLENO, &tableNo};
    s += objectRef(1, tableNo);
    if (field && TAG_DataLen(field - 4) >= 4) {
      s += "." + fieldRef(&target, RT_LoadLE32(field), t.byName);
    }
    if (where) {
      Tables w{t.current, t.current, &target, t.byName};
      s += " WHERE (" + filterList(TAG_EntryData(where), TAG_DataLen(where), w, false) + ")";
    }
    return s;
  }

  std::string tableRelation(const u8* v, const Tables& t) const {
    return join(v, " ELSE ", "\nELSE ", o_.lines,
                [&](const u8* d, u32 n) { return alternative(d, n, t); });
  }

  std::string view(const u8* v, const Tables& t) const {
    std::string s;
    auto part = [&](const char* kw, const std::string& text) {
      if (!s.empty()) s += ' ';
      s += std::string(kw) + "(" + text + ")";
    };
    // The parts are looked up by id but written in the order in which Reader::view tries them,
    // since another order could not be read back.
    if (const u8* e = TAG_Find(v, DB_TYPE_VIEW_KEY)) {
      part("SORTING", fieldList(TAG_EntryData(e), TAG_DataLen(e), t.current, t.byName));
    }
    if (const u8* e = TAG_Find(v, DB_TYPE_VIEW_ORDER); e && TAG_DataLen(e) >= 4) {
      part("ORDER",
           captionOf(DB_TEXT_SORTORDER_CAPTIONS, static_cast<i32>(RT_LoadLE32(TAG_EntryData(e)))));
    }
    if (const u8* e = TAG_Find(v, DB_TYPE_VIEW_FILTERS)) {
      Tables w{t.current, t.filtered, t.current, t.byName};
      part("WHERE", filterList(TAG_EntryData(e), TAG_DataLen(e), w, false));
    }
    return s;
  }

  std::string fieldFilterList(const u8* v, const Tables& t) const {
    return join(v, ",", ",\n", o_.lines, [&](const u8* d, u32 n) -> std::string {
      // The test for n < 4 must come first: n - 4 is unsigned and would wrap to a huge size.
      if (n < 4 || DB_FormulaSizeWithin(DB_TYPE_FIELDFILTER, d + 4, n - 4) < 0) return "";
      u32 no = RT_LoadLE32(d);
      return fieldRef(t.current, no, t.byName) + "=" + filterText(d + 4, t.current, no);
    });
  }

  std::string permission(const u8* v) const {
    char letters[64];
    u32 nl = DB_FormulaText(letters, sizeof letters, DB_TEXT_PERMISSION_LETTERS);
    u32 mask = RT_LoadLE32(v + 8);
    std::string s = objectId(v) + "=";
    // Bit i stands for the letter at position i, so a mask of 5 writes the first and the third
    // letter. The bound of 32 keeps the shift within the mask's width.
    for (u32 i = 0; i < nl && i < 32; i++) {
      if (mask & (1u << i)) s += letters[i];
    }
    return s;
  }

  std::string objRec(const u8* v) const {
    std::string s =
        objectType(static_cast<i32>(RT_LoadLE32(v))) + " " + number(RT_LoadLE32(v + 36));
    std::string name(reinterpret_cast<const char*>(v + 40),
                     strnlen(reinterpret_cast<const char*>(v + 40), 31));
    if (!name.empty()) s += " " + name;
    return s;
  }

  std::string value(const u8* v, TypeCode root, u32 size) const {
    Tables t = tablesOf(params_);
    // These types are written by a routine of their own and must be sorted out before the switch,
    // which does not know them.
    if (DB_FormulaIsArgRecord(root)) return DB_FormulaArgText(root, v, o_.numbers, t.byName);
    switch (root) {
      case DB_TYPE_OBJREC:
        return objRec(v);
      case DB_TYPE_FIELDNO:
        return fieldRef(t.current, RT_LoadLE32(v), t.byName);
      case DB_TYPE_FIELDLIST:
      case DB_TYPE_FIXEDFIELDLIST:
      case DB_TYPE_FIXEDFIELDLIST2:
        return fieldList(v, size, t.current, t.byName);
      case DB_TYPE_CALCFORMULA:
        return calcFormula(v, size, t, false);
      case DB_TYPE_FIELDFILTER: {
        const void* no = nullptr;
        // The field number is optional here, unlike in evaluation. Without it number 0 is looked
        // up, and filterText falls back to plain text when no such field is found.
        TYP_PickParams(params_, {{DB_TYPE_FIELDNO, &no}});
        return filterText(v, t.current, no ? RT_LoadLE32(no) : 0);
      }
      case DB_TYPE_TABLERELATION:
        return tableRelation(v, t);
      case DB_TYPE_OBJID:
        return objectId(v);
      case DB_TYPE_PERMISSION:
        return permission(v);
      case DB_TYPE_PERMISSIONLIST: {
        std::string s;
        // The strict "<" leaves out the last record, the ending zeros. With a size of three
        // records the first two are written.
        for (u32 at = 0; at + DB_PERMISSION_SIZE < size; at += DB_PERMISSION_SIZE) {
          if (at) s += ',';
          s += permission(v + at);
        }
        return s;
      }
      case DB_TYPE_VIEW:
        return view(v, t);
      case DB_TYPE_FIELDFILTERLIST:
        return fieldFilterList(v, t);
      default:
        break;
    }
    if (i32 type = objectTypeOf(root); type >= 0) return objectRef(type, RT_LoadLE32(v));
    if (elementOfList(root)) return filterList(v, size, t, o_.lines);
    if (isElementType(root)) return element(v, size, t);
    TYP_RaiseTypeError(root, TYP_ERR_NO_METHOD);
  }

 private:
  Options o_;
  const TypParam* params_;
};

// The largest size a formatted value is read within.
u32 readBound(TypeCode root) {
  i32 m = TYP_MaxSize(root);
  return m > 0 ? static_cast<u32>(m) : static_cast<u32>(TYP_ValueSize(root, nullptr));
}

}  // namespace

ErrorCode DB_FormulaEvaluate(void* out, u32 outSize, TypeCode rootType, TypeCode declaredType,
                             const char* text, u32 length, u32* position, const CatchList* catches,
                             const TypParam* params) {
  Reader r(text, length, declaredType, params);
  // A syntax error leaves this function from here, before out or position has been touched.
  Bytes v = r.value(rootType);
  ErrorCode code = 0;
  if (!r.atEnd()) {
    // When the caller catches this code, left-over text is no failure: the value read so far is
    // still copied, position is moved past it and the code is returned, so the caller can go on
    // from there.
    if (!ERR_IsCaught(catches, TYP_ERR_EVAL_INVALID)) r.evalError(TYP_ERR_EVAL_INVALID, r.pos);
    code = TYP_ERR_EVAL_INVALID;
  }
  if (v.size() > outSize) {
    ERR_RaiseArgs(
        DB_ERR_VALUE_TOO_LONG,
        {typeArg(3, declaredType), ArgInt(7, static_cast<i64>(v.size())), ArgInt(8, outSize)});
  }
  // Copied only after the size test. The number of bytes depends on the text, so callers with
  // variable-size types must find the end from the value itself.
  std::memcpy(out, v.data(), v.size());
  *position += r.pos;
  return code;
}

u32 DB_FormulaFormat(char* out, u32 outSize, const void* value, TypeCode rootType, TypeCode,
                     const u8* format, const TypParam* params) {
  if (outSize == 0) TYP_CheckOutputOverflow();
  switch (rootType) {
    // These two types have no text form, so they are refused even for a null value.
    case DB_TYPE_ENTRYLIST:
    case DB_TYPE_TABLECONTEXT:
      TYP_RaiseTypeError(rootType, TYP_ERR_NO_METHOD);
    default:
      break;
  }
  std::string s;
  const u8* v = static_cast<const u8*>(value);
  // A null value, or one that does not hold together within its type's bound, leaves the string
  // empty. The result is then a terminated text of length 0.
  if (v) {
    i32 size = DB_FormulaSizeWithin(rootType, v, readBound(rootType));
    if (size >= 0) s = Writer(optionsOf(format), params).value(v, rootType, static_cast<u32>(size));
  }
  // The comparison is ">=" because the terminator needs a byte too: a text of 10 characters
  // requires an outSize of at least 11.
  if (s.size() >= outSize) TYP_CheckOutputOverflow();
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = 0;
  // The length is in the low 16 bits and the alignment above them, so a left-aligned text of 12
  // characters gives 12 | (TYP_ALIGN_LEFT << 16). Callers have to mask the result to get the
  // length.
  return static_cast<u32>(s.size()) | (static_cast<u32>(TYP_ALIGN_LEFT) << 16);
}

}  // namespace rt
