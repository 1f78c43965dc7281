// field.cpp: field descriptor operations and the check of stored values.
#include "db/field.h"

#include <cstring>

#include "db/db_err.h"
#include "rt/taglist.h"
#include "types/cht.h"
#include "types/dec.h"
#include "types/tstr.h"
#include "types/typ_ref.h"

namespace rt {

namespace {

i32 propInt(const FieldDesc* f, TypeCode prop, i32 absent) {
  const u8* d = TAG_Find(DB_FieldProps(f), prop);
  // An entry too short for an integer is treated like a missing one, so the copy below stays
  // within its data.
  if (!d || TAG_DataLen(d) < 4) return absent;
  i32 v;
  std::memcpy(&v, TAG_EntryData(d), 4);
  return v;
}

// Stored integers have their high byte first, so bytes 00 00 01 00 give 256.
u32 loadBE32(const u8* p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 |
         p[3];
}

}  // namespace

// Reads the descriptor after f, so f must not be the sentinel; the sentinel's offset closes the
// last field. The difference is narrowed to a signed 16-bit value.
i32 DB_FieldSize(const FieldDesc* f) { return static_cast<i16>(f[1].offset - f->offset); }

const char* DB_FieldName(const FieldDesc* f) {
  return reinterpret_cast<const char*>(TAG_Data(DB_FieldProps(f), DB_PROP_FIELDNAME));
}

const char* DB_FieldCaption(const FieldDesc* f) {
  const u8* props = DB_FieldProps(f);
  // The order sets the precedence: the caption found by text id, then the multilanguage caption,
  // then the field name.
  if (const void* c = ML_GetTextIdProperty(props, DB_PROP_CAPTIONID, ML_PROP_CAPTION))
    return static_cast<const char*>(c);
  if (const void* c = ML_GetLanguageProperty(props, DB_PROP_CAPTION_ML))
    return static_cast<const char*>(c);
  return DB_FieldName(f);
}

const u8* DB_FieldOptionString(const FieldDesc* f) {
  // The flag decides: without it an option string among the properties is ignored.
  if (!(f->flags & DB_FIELD_HAS_OPTIONS)) return nullptr;
  return TAG_Data(DB_FieldProps(f), DB_PROP_OPTIONSTRING);
}

const u8* DB_FieldOptionCaptions(const FieldDesc* f) {
  if (!(f->flags & DB_FIELD_HAS_OPTIONS)) return nullptr;
  const u8* props = DB_FieldProps(f);
  // Without captions for the language, the option string itself serves as the captions.
  if (const void* c = ML_GetLanguageProperty(props, DB_PROP_OPTIONCAPTIONS_ML))
    return static_cast<const u8*>(c);
  return TAG_Data(props, DB_PROP_OPTIONSTRING);
}

i32 DB_FieldLength(const FieldDesc* f) {
  // The size -1 marks a type whose length varies, and only then is the length property consulted.
  const i32 fixed = TYP_ValueSize(f->type, nullptr);
  if (fixed != -1) return fixed;
  return propInt(f, DB_PROP_LENGTH, 0);
}

i32 DB_FieldDataSize(const FieldDesc* f) {
  const i32 fixed = TYP_ValueSize(f->type, nullptr);
  if (fixed != -1) return fixed;
  // The overhead is added only here; DB_FieldLength returns the bare declared length.
  return propInt(f, DB_PROP_LENGTH, 0) + static_cast<i32>(TYP_TextKind(f->type));
}

i16 DB_FieldValueSize(const FieldDesc* f, const void* value) {
  const i32 n = TYP_ValueSize(f->type, value);
  // When the type cannot tell the size from the value, the declared size is used.
  return static_cast<i16>(n >= 0 ? n : DB_FieldDataSize(f));
}

namespace {
// Only the field class and the enabled state count for layout; differences in other flags are
// ignored.
constexpr u32 kLayoutBits = DB_FIELD_CLASS_MASK | DB_FIELD_ENABLED;
}

u32 DB_FieldSameLayout(const FieldDesc* a, const FieldDesc* b) {
  return a->type == b->type && DB_FieldSize(a) == DB_FieldSize(b) &&
         (a->flags & kLayoutBits) == (b->flags & kLayoutBits);
}

// Not symmetric: a is the receiving side. A 24-byte a can take a 16-byte b, but not the other way
// round.
u32 DB_FieldFits(const FieldDesc* a, const FieldDesc* b) {
  return a->type == b->type && (a->flags & kLayoutBits) == (b->flags & kLayoutBits) &&
         DB_FieldSize(a) >= DB_FieldSize(b);
}

const FieldDesc* DB_FieldNext(const FieldDesc* f, u32 flags) {
  if (!f) return nullptr;
  const FieldDesc* n = f + 1;
  if (n->number == 0) return nullptr;
  // A disabled field ends the walk instead of being skipped, so enabled fields behind it would not
  // be reached without DB_FIELDS_ALL.
  if (!(n->flags & DB_FIELD_ENABLED) && !(flags & DB_FIELDS_ALL)) return nullptr;
  return n;
}

void DB_FieldConvertValue(void* value, TypeCode type, i32 size, u32 toStored) {
  // The value is described as a key of a single entry, so the key transform can convert it in
  // place.
  const u16 entries[4] = {type, 0, 0, static_cast<u16>(size)};
  CHT_KeyTransform(value, entries, 1, toStored ? 1 : 0, 0);
}

u32 DB_FieldFormat(char* out, u32 outSize, const void* record, const FieldDesc* f, const u8* format,
                   const TypParam* params) {
  if (!f) {
    const TypParam list[] = {TypNested(params), TypEnd()};
    return TYP_Format(out, outSize, "", TYP_TEXT, format, params ? list : nullptr);
  }
  const u8* value = static_cast<const u8*>(record) + f->offset;
  const u8* props = DB_FieldProps(f);
  // The parameter list keeps the addresses of placeholder, dataSize and props, so all three must
  // live until TYP_Format returns.
  const u32 placeholder = 0;
  i32 dataSize = 0;
  // Four slots are exactly enough: the caller's parameters, the options or length, the properties
  // and the end mark.
  TypParam list[4];
  u32 n = 0;
  if (params) list[n++] = TypNested(params);
  if (f->type != TYP_VARBYTES) {
    const u8* captions = DB_FieldOptionCaptions(f);
    list[n++] = captions ? TypArg(TYP_CAPTIONLISTPARAM, captions)
                         : TypArg(DB_PARAM_NO_OPTIONS, &placeholder);
  } else {
    dataSize = DB_FieldDataSize(f);
    list[n++] = TypArg(TYP_LENGTHPARAM, &dataSize);
  }
  list[n++] = TypArg(TYP_TAGLISTPTR, &props);
  list[n] = TypEnd();
  return TYP_Format(out, outSize, value, f->type, format, list);
}

ErrorCode DB_FieldCheckStored(const void* stored, const FieldDesc* f) {
  const u8* v = static_cast<const u8*>(stored);
  const i32 s = DB_FieldSize(f);
  // A field that takes up no bytes has nothing to check.
  if (s <= 0) return 0;
  const TypeCode root = TYP_RootType(f->type);
  switch (root) {
    case TYP_BOOLEAN:
      return s >= 4 && loadBE32(v) >= 2 ? DB_STORED_BOOLEAN : 0;
    case TYP_DATE:
      // The limit itself is valid: 7304850 passes and 7304851 is reported.
      return s >= 4 && loadBE32(v) > DB_DATE_MAX ? DB_STORED_DATE : 0;
    case TYP_TIME:
      return s >= 4 && loadBE32(v) > DB_TIME_MAX ? DB_STORED_TIME : 0;
    case TYP_TEXT: {
      // The last byte holds the length. In an 11-byte field "abc" has 3 in byte 10, and bytes 3 to
      // 9 must be zero; the largest length accepted is 10.
      const i32 length = v[s - 1];
      if (length + 1 > s) return DB_STORED_TEXT_LENGTH;
      for (i32 i = length; i < s - 1; i++)
        if (v[i]) return DB_STORED_TEXT_TRAILER;
      return 0;
    }
    case TYP_CODE: {
      const i32 length = v[s - 1];
      // A Code also spends its first byte on the prefix, so a 12-byte field holds at most 10
      // characters, in bytes 1 to 10.
      if (length + 2 > s) return DB_STORED_CODE_LENGTH;
      for (i32 i = 1 + length; i < s - 1; i++)
        if (v[i]) return DB_STORED_CODE_TRAILER;
      const u8 prefix = v[0];
      // A prefix other than the text one is a length too, so it must fit the field before the
      // value is converted.
      if (prefix != TYP_CODE_PREFIX_TEXT && prefix + 2 > s) return DB_STORED_CODE_NUMERIC;
      u8 copy[TYP_CODE_MAXSIZE + 2] = {};
      // Must come before the copy, which would otherwise run past the local buffer.
      if (s > static_cast<i32>(sizeof copy)) return DB_STORED_CODE_LENGTH;
      std::memcpy(copy, v, static_cast<size_t>(s));
      // The conversion works in place, so it is done on the copy and the stored bytes stay
      // unchanged.
      DB_FieldConvertValue(copy, TYP_CODE, s, 0);
      u8 recomputed[TYP_CODE_MAXSIZE + 2];
      std::memcpy(recomputed, copy, sizeof copy);
      TSTR_SetCodePrefix(recomputed);
      // The prefix must be the one its text produces. DB_CodeCompare looks at byte 0 first, so the
      // same text under another prefix would compare as different.
      if (recomputed[0] != prefix) return DB_STORED_CODE_PREFIX;
      if (prefix == TYP_CODE_PREFIX_TEXT) {
        for (const u8* c = copy + 1; *c; c++)
          if (CHT_Class(*c) & CHT_CLASS_LOWER) return DB_STORED_CODE_PREFIX;
      }
      return 0;
    }
    case TYP_DECIMAL: {
      // A field too small for a Decimal is accepted without a check, since the copy below would
      // read past it.
      if (s < static_cast<i32>(sizeof(Decimal))) return 0;
      Decimal d;
      std::memcpy(&d, v, sizeof d);
      DB_FieldConvertValue(&d, TYP_DECIMAL, sizeof d, 0);
      const ErrorCode rc = DEC_Validate(&d);
      // The added bit marks the decimal check's own code as a database status; 0 must stay 0
      // because it means well formed.
      return rc ? (rc | DB_APP_ERROR_BIT) : 0;
    }
    default:
      return 0;
  }
}

}  // namespace rt
