// flt_write.cpp: the filter writer: a compiled filter back to filter text, so
// that compiling the text again gives the same bytes.
//
// Explicit tokens print their text. Implied ones print nothing except the
// range marks: an implied ">=" prints ".." after its value, and an implied
// "<=" prints ".." when it opens the filter or follows an explicit token
// (otherwise it closes a range whose ".." is already written). A value prints
// as the field type formats it, quoted when the plain text would not read
// back as the same single value.
#include <algorithm>
#include <cstring>

#include "db/db_err.h"
#include "db/field.h"
#include "db/flt.h"
#include "db/flt_store.h"
#include "db/rec.h"
#include "rt/byteorder.h"
#include "rt/taglist.h"
#include "types/tstr.h"
#include "types/typ.h"

namespace rt {

namespace {

// The token texts, 3-byte entries by code; codes 0, 1, 8 and 9 have none.
constexpr char kTokenText[14][3] = {
    "", "", "=", "<>", ">=", "<", "<=", ">", "", "", "&", "|", "(", ")"};

constexpr u32 kScratch = 2000;

struct Out {
  char* p;
  u32 room;
  u32 n = 0;
  void put(const char* s, u32 len) {
    const u32 take = std::min(len, room - n);
    std::memcpy(p + n, s, take);
    n += take;
  }
  void put(const char* s) { put(s, static_cast<u32>(std::strlen(s))); }
};

// Whether a formatted value must be quoted to read back as itself: empty,
// blanks at either end, a character that ends a plain value, "..", a
// leading quote (which would start a quoted value), or a final "." when the
// range mark follows (its first point would end the value there).
bool needsQuotes(const char* t, u32 n, bool rangeFollows) {
  if (n == 0 || t[0] == ' ' || t[n - 1] == ' ' || t[0] == '\'') return true;
  if (rangeFollows && t[n - 1] == '.') return true;
  for (u32 i = 0; i < n; ++i) {
    const char c = t[i];
    if (c == '<' || c == '=' || c == '>' || c == '&' || c == '|' || c == '(' || c == ')')
      return true;
    if (c == '.' && i + 1 < n && t[i + 1] == '.') return true;
  }
  return false;
}

void writeValue(Out& out, const FieldDesc* field, const u8* value, u32 size, u32 stored,
                bool rangeFollows) {
  u8 copy[DB_FLT_MAX_VALUE + 1] = {};
  std::memcpy(copy, value, size);
  if (stored) DB_FieldConvertValue(copy, field->type, static_cast<i32>(size), 0);
  // Room for the longest formatted value doubled by quoting.
  char text[2 * TYP_TEXT_MAXSIZE + 8];
  const i32 length = static_cast<i32>(size);
  const void* options = DB_FieldOptionString(field);
  TypParam params[2] = {TypEnd(), TypEnd()};
  if (field->type == TYP_VARBYTES)
    params[0] = TypArg(TYP_LENGTHPARAM, &length);
  else if (options)
    params[0] = TypArg(TYP_CAPTIONLISTPARAM, options);
  const u32 n = TYP_Format(text, TYP_TEXT_MAXSIZE, copy, field->type, nullptr, params) & 0xFFFF;
  text[n] = 0;
  if (needsQuotes(text, n, rangeFollows)) DB_FltQuote(text, sizeof text);
  out.put(text);
}

[[noreturn]] void damaged(const TD* td, const Rec* rec, u32 fieldNumber) {
  DbFieldRef ref;
  DB_FieldRefTD(&ref, td, fieldNumber, 0);
  ref.rec = rec;
  DB_Raise(DB_ERR_FILTER_DAMAGED, {DB_ArgTD(DB_ARG_TABLE, td), DB_ArgFieldRef(DB_ARG_FIELD, &ref)});
}

// Writes one compiled filter entry (header included), reading nothing past
// the entry its size field gives. A compiled filter's size is a multiple of
// 4; a size with pad bits set would run past the entry that lists measure.
void writeOne(Out& out, const TD* td, const Rec* rec, const FieldDesc* field, const u8* filter,
              u32 stored) {
  const u32 end = DB_FltSize(filter);
  if (end < DB_FLT_HEADER + 4 || end % 4 != 0) damaged(td, rec, field->number);
  bool explicitMark = true;  // "comes first" counts as following an explicit token
  for (u32 at = DB_FLT_HEADER; at < end;) {
    const u8 t = filter[at++];
    const u8 code = t & DB_FLT_CODE_MASK;
    if (t == DB_FLT_END) return;
    if (code > DB_FLT_CLOSE || code == 0 || code == 1 || code == 9) {
      DbFieldRef ref;
      DB_FieldRefTD(&ref, td, field->number, 0);
      ref.rec = rec;
      DB_Raise(DB_ERR_FILTER_TOKEN,
               {DB_ArgTD(DB_ARG_TABLE, td), DB_ArgFieldRef(DB_ARG_FIELD, &ref)});
    }
    const bool implied = (t & DB_FLT_IMPLIED) != 0;
    if (!implied) {
      out.put(kTokenText[code]);
      explicitMark = true;
    } else if (code == DB_FLT_LE && explicitMark) {
      out.put("..");
    }
    if (!DB_FltHasValue(t)) continue;
    if (at >= end || filter[at] > end - at - 1) damaged(td, rec, field->number);
    const u32 n = filter[at++];
    const bool rangeFollows = implied && code == DB_FLT_GE;
    writeValue(out, field, filter + at, n, stored, rangeFollows);
    at += n;
    if (rangeFollows) {
      out.put("..");
      explicitMark = false;
    }
  }
  damaged(td, rec, field->number);  // no end token
}

// The field by number; a missing one raises with the Rec (when there is
// one) in the field reference.
const FieldDesc* fieldOf(const TD* td, const Rec* rec, u32 number) {
  if (const FieldDesc* f = DB_TDField(td, number, 0)) return f;
  DbFieldRef ref;
  DB_FieldRefTD(&ref, td, number, 0);
  ref.rec = rec;
  DB_Raise(DB_ERR_NO_FIELD, {DB_ArgTD(DB_ARG_TABLE, td), DB_ArgFieldRef(DB_ARG_FIELD, &ref)});
}

}  // namespace

void DB_FltQuote(char* text, u32 capacity) {
  const u32 n = static_cast<u32>(std::strlen(text));
  u32 quotes = 0;
  for (u32 i = 0; i < n; ++i) quotes += text[i] == '\'';
  const u32 total = n + quotes + 2;
  if (total + 1 > capacity) {
    ERR_RaiseArgs(TSTR_ERR_TOO_LONG,
                  {ArgInt(1, capacity > 0 ? capacity - 1 : 0), ArgText(2, text), ArgText(3, "''")});
  }
  text[total] = 0;
  text[total - 1] = '\'';
  u32 w = total - 1;
  for (u32 i = n; i-- > 0;) {
    text[--w] = text[i];
    if (text[i] == '\'') text[--w] = '\'';
  }
  text[0] = '\'';
}

u32 DB_FltWrite(const TD* td, const Rec* rec, u32 fieldNumber, char* out, u32 room,
                const u8* filter, u32 stored, u32 lookupFlags) {
  const FieldDesc* field = fieldOf(td, rec, fieldNumber);
  Out o{out, room};
  if (filter) {
    if (RT_LoadLE16(filter) != 0) writeOne(o, td, rec, field, filter, stored);
    return o.n;
  }
  if (!rec) return 0;
  const RecFilterState& fs = rec->filters;
  const u8* list = DB_FltFind(rec, fieldNumber, nullptr, DB_FLT_ALL_GROUPS, 0);
  if (!list) return 0;
  if (!(lookupFlags & DB_FLT_ALL_GROUPS)) {
    const u8* entry = TAG_Find(list, static_cast<u16>(fs.group + 1));
    if (entry) writeOne(o, td, rec, field, entry, 1);
    return o.n;
  }
  u32 groups = 0;
  for (const u8* e = list; e && TAG_Id(e) != 0; e = TAG_Next(e)) ++groups;
  bool firstGroup = true;
  for (const u8* e = list; e && TAG_Id(e) != 0; e = TAG_Next(e)) {
    if (groups > 1) o.put(firstGroup ? "(" : "&(");
    writeOne(o, td, rec, field, e, 1);
    if (groups > 1) o.put(")");
    firstGroup = false;
  }
  return o.n;
}

u32 DB_FltToTextTD(const TD* td, const Rec* rec, u32 fieldNumber, char* buffer, u32 capacity,
                   const u8* filter, u32 stored, u32 lookupFlags) {
  if (capacity == 0) return 0;
  char scratch[kScratch];
  const u32 n = DB_FltWrite(td, rec, fieldNumber, scratch, kScratch, filter, stored, lookupFlags);
  const u32 take = std::min(n, capacity - 1);
  std::memcpy(buffer, scratch, take);
  buffer[take] = 0;
  return take;
}

u32 DB_FltToTextRec(const Rec* rec, u32 fieldNumber, char* buffer, u32 capacity, u32 lookupFlags) {
  return DB_FltToTextTD(rec->td, rec, fieldNumber, buffer, capacity, nullptr, 1, lookupFlags);
}

i16 DB_FltGetText(const Rec* rec, u32 fieldNumber, char* buffer, u32 size) {
  return static_cast<i16>(DB_FltToTextRec(rec, fieldNumber, buffer, std::min(size, 0x7FFFu), 0));
}

}  // namespace rt
