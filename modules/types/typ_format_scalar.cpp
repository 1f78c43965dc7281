// typ_format_scalar.cpp: the format and evaluate methods of the built-in
// scalar classes (Boolean, int16, Integer, byte, Option, Text, Code, type
// code, variable bytes and BLOB references), which TYP_InstallFormatMethods
// sets in their dispatchers. Formatting runs the engine of typ_format.cpp
// with each class's field writer and standard formats. See typ_format.h.
//
// Values are read through rt/byteorder.h and never beyond their size; texts
// never past 260 characters (a Code's after its prefix byte).
#include "types/typ_format.h"

#include <cstring>

#include "rt/byteorder.h"
#include "rt/str.h"
#include "rt/taglist.h"
#include "types/cht.h"
#include "types/tstr.h"
#include "types/typ_format_int.h"
#include "types/typ_ref.h"

namespace rt {

using namespace typ_format_detail;

namespace {

// Methods are installed per class, so a type of another subtype can arrive here too; the readers
// below know the layout of subtype 0 only.
void requireSubtype0(TypeCode type) {
  if (TYP_Subtype(type) != 0) TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
}

// An outSize of 0 means the caller gives no size, and the check is skipped: 2 bytes for an Integer
// raise, 0 bytes pass. The caller then answers for the room.
void checkOutSize(u32 outSize, u32 needed, TypeCode type) {
  if (outSize != 0 && outSize < needed) {
    ERR_RaiseArgs(TYP_ERR_COPY_SIZE, {typeArg(2, type)});
  }
}

// ---- sign captions ----------------------------------------------------------

// The caption of an Integer's sign field, by the sign of the value: entry 1
// (negative) "-", entries 2 (zero) and 3 (positive) empty. Room for three
// entries of up to 4 bytes and the end.
constexpr i32 SIGN_NEGATIVE = 0;
constexpr i32 SIGN_ZERO = 1;
constexpr i32 SIGN_POSITIVE = 2;
// Filled by TYP_InstallFormatMethods; until that has run it holds no "-" entry. An entry's number
// is the SIGN_ value plus 1, as the entries count from 1 and the values from 0.
u8 g_signCaptions[3 * (TAG_HEADER_SIZE + 4) + TAG_HEADER_SIZE];

// ---- field codes ------------------------------------------------------------

// A field's code is TYP_FC_FIRST_FIELD + its place in the class's field names
// (the texts of typ_format.cpp).
constexpr u32 FIELD_1 = TYP_FC_FIRST_FIELD;
constexpr u32 FIELD_2 = TYP_FC_FIRST_FIELD + 1;
constexpr u32 FIELD_3 = TYP_FC_FIRST_FIELD + 2;
constexpr u32 FIELD_4 = TYP_FC_FIRST_FIELD + 3;
// Boolean and Option "Caption,Number"; type code "Name,Number".
constexpr u32 NAMED_CAPTION = FIELD_1;
constexpr u32 NAMED_NUMBER = FIELD_2;
// int16 and Integer "Sign,Integer,,Integer Thousand".
constexpr u32 INTEGER_SIGN = FIELD_1;
constexpr u32 INTEGER_MAGNITUDE = FIELD_2;
// FIELD_3 is left out because the third name in the list is empty; integerField abandons a format
// that uses it.
constexpr u32 INTEGER_THOUSANDS = FIELD_4;
// byte "Readable,Char,Number".
constexpr u32 BYTE_READABLE = FIELD_1;
constexpr u32 BYTE_CHAR = FIELD_2;
constexpr u32 BYTE_NUMBER = FIELD_3;
// Text and Code "Text", class 132 "Caption": the only field.
constexpr u32 ONLY_FIELD = FIELD_1;

// ---- field writers' common parts --------------------------------------------

// Places a field text by the options after the field's modifiers.
i32 place(FieldOptions opts, char* out, u32 room, u32 width, const u8** format, const char* text,
          u32 length) {
  // opts is a copy, so the modifiers read from the format replace the defaults for this field only
  // and the shared constants stay as they are.
  TYP_ReadFieldOptions(&opts, format);
  return static_cast<i32>(TYP_PlaceField(&opts, out, room, text, length, width));
}

constexpr FieldOptions kLeftBlank = {TYP_ALIGN_LEFT, TYP_CH_BLANK, 0, 0, 0, nullptr, 0, 0, 0};
constexpr FieldOptions kRightBlank = {TYP_ALIGN_RIGHT, TYP_CH_BLANK, 0, 0, 0, nullptr, 0, 0, 0};
constexpr FieldOptions kMagnitude = {
    TYP_ALIGN_RIGHT, TYP_CH_BLANK, TYP_CH_STAR, 0, 0, nullptr, 0, 0, 0};
// Differs from kMagnitude only in the separator, which placeNumber turns into a character unless a
// modifier in the format replaces it.
constexpr FieldOptions kMagnitudeThousands = {
    TYP_ALIGN_RIGHT, TYP_CH_BLANK, TYP_CH_STAR, 0, TYP_CH_THOUSANDS, nullptr, 0, 0, 0};

// An unsigned number with the separator of the options' separator code.
i32 placeNumber(FieldOptions opts, char* out, u32 room, u32 width, const u8** format, u32 v) {
  // The options come before the digits, because a modifier may change the separator that is
  // written between them.
  TYP_ReadFieldOptions(&opts, format);
  // Large enough for the longest u32 with separators: 4,294,967,295 takes 13 characters and the
  // end.
  char digits[16];
  u32 n = static_cast<u32>(STR_UIntToText(digits, v, TYP_FillChar(opts.separator)));
  return static_cast<i32>(TYP_PlaceField(&opts, out, room, digits, n, width));
}

// The built-in standard formats: fields of natural width (0). Named values
// show the caption in formats 0 and 1 and the number in 2; a byte shows its
// character in all three.
constexpr u8 kFirstField[] = {FIELD_1, 0, TYP_FC_END};
constexpr u8 kSecondField[] = {FIELD_2, 0, TYP_FC_END};
// Two fields side by side: -42 is written as "-" from the first and "42" from the second.
constexpr u8 kSignMagnitude[] = {INTEGER_SIGN, 0, INTEGER_MAGNITUDE, 0, TYP_FC_END};
const u8* const kStdNamed[CLASS_STANDARD_FORMATS] = {kFirstField, kFirstField, kSecondField};
const u8* const kStdOnlyField[CLASS_STANDARD_FORMATS] = {kFirstField, kFirstField, kFirstField};
const u8* const kStdByte[CLASS_STANDARD_FORMATS] = {kSecondField, kSecondField, kSecondField};
// None of the three groups thousands; a format has to name the field INTEGER_THOUSANDS for that.
const u8* const kStdInteger[CLASS_STANDARD_FORMATS] = {kSignMagnitude, kSignMagnitude,
                                                       kSignMagnitude};

// ---- Boolean and Option -----------------------------------------------------

// The caption (the number when the numeric flag is set or there is no
// caption), and the number; numbers unsigned.
i32 namedField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  // Loaded unsigned for the number field, so a stored -1 shows as 4294967295, while the name
  // lookup below gets the same bits as a signed value.
  u32 v = RT_LoadLE32(ctx->value);
  if (code == NAMED_NUMBER) return placeNumber(kLeftBlank, out, room, width, format, v);
  if (code != NAMED_CAPTION) return TYP_FIELD_ABANDON;
  if (!ctx->numeric) {
    TypNameSource src = TYP_NamesOf(ctx->declaredType, ctx->params);
    char name[TEXT_MAX_CHARS + 1];
    u32 n = TYP_NameOfValue(name, sizeof name, src, static_cast<i32>(v));
    // A value without a caption yields length 0 and falls through to the number, so an Option of 7
    // with no seventh caption still shows something.
    if (n) return place(kLeftBlank, out, room, width, format, name, n);
  }
  return placeNumber(kLeftBlank, out, room, width, format, v);
}

u32 booleanFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode declared,
                  const u8* format, const TypParam* params) {
  requireSubtype0(root);
  // root fixes how the value is read, while declared goes along because namedField looks up the
  // captions by the declared type, which may have its own.
  return TYP_RunClassFormat(out, outSize, value, root, declared, format, params, kStdNamed,
                            TYP_ALIGN_LEFT, namedField);
}

u32 optionFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode declared,
                 const u8* format, const TypParam* params) {
  requireSubtype0(root);
  return TYP_RunClassFormat(out, outSize, value, root, declared, format, params, kStdNamed,
                            TYP_ALIGN_LEFT, namedField);
}

// ---- int16 and Integer ------------------------------------------------------

i32 integerValue(const FormatContext* ctx) {
  // The type decides the width: loading four bytes for an int16 would read two bytes past the
  // value. The result is sign-extended, so the callers need not tell the two apart.
  if (ctx->type == TYP_INT16) return RT_LoadLEI16(ctx->value);
  return RT_LoadLEI32(ctx->value);
}

// Sign and magnitude are separate fields: for -1234 the sign field gives "-" and both magnitude
// fields work on 1234. A format that names only a magnitude field therefore shows a negative
// number without its minus.
i32 integerField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  i32 v = integerValue(ctx);
  // The magnitude in unsigned arithmetic: -2147483648 has no positive i32.
  u32 magnitude = v < 0 ? 0u - static_cast<u32>(v) : static_cast<u32>(v);
  switch (code) {
    case INTEGER_SIGN: {
      char sign[8];
      i32 caption = v < 0 ? SIGN_NEGATIVE : (v == 0 ? SIGN_ZERO : SIGN_POSITIVE);
      // Zero and positive values give an empty text, which still goes through place so that the
      // field's width and options are applied to it.
      u32 n = TYP_ListText(sign, sizeof sign, g_signCaptions, caption);
      return place(kRightBlank, out, room, width, format, sign, n);
    }
    case INTEGER_MAGNITUDE:
      return placeNumber(kMagnitude, out, room, width, format, magnitude);
    case INTEGER_THOUSANDS:
      return placeNumber(kMagnitudeThousands, out, room, width, format, magnitude);
    default:
      return TYP_FIELD_ABANDON;
  }
}

u32 integerFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode declared,
                  const u8* format, const TypParam* params) {
  requireSubtype0(root);
  return TYP_RunClassFormat(out, outSize, value, root, declared, format, params, kStdInteger,
                            TYP_ALIGN_RIGHT, integerField);
}

// ---- byte -------------------------------------------------------------------

i32 byteField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  u8 c = *static_cast<const u8*>(ctx->value);
  // Made into a 0-terminated text of one character, since the placing and conversion calls take
  // text and not a single byte.
  char one[2] = {static_cast<char>(c), 0};
  switch (code) {
    case BYTE_READABLE: {
      char readable[8];
      // The length is passed as 1 also for a zero byte, so the byte counts as a character and not
      // as the end of the text.
      u32 n = TSTR_Readable(readable, sizeof readable, one, 1);
      return place(kLeftBlank, out, room, width, format, readable, n);
    }
    case BYTE_CHAR:
      // A zero byte is written as an empty text; placed with length 1 it would put a terminator in
      // the middle of the output.
      return place(kLeftBlank, out, room, width, format, one, c ? 1 : 0);
    case BYTE_NUMBER:
      return placeNumber(kLeftBlank, out, room, width, format, c);
    default:
      return TYP_FIELD_ABANDON;
  }
}

u32 byteFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode declared,
               const u8* format, const TypParam* params) {
  requireSubtype0(root);
  return TYP_RunClassFormat(out, outSize, value, root, declared, format, params, kStdByte,
                            TYP_ALIGN_LEFT, byteField);
}

// ---- Text and Code ----------------------------------------------------------

i32 textField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  if (code != ONLY_FIELD) return TYP_FIELD_ABANDON;
  const char* t = static_cast<const char*>(ctx->value);
  // textLength stops at 260 characters, so a value without its end byte is cut there and not read
  // further.
  return place(kLeftBlank, out, room, width, format, t, textLength(t));
}

u32 textFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode declared,
               const u8* format, const TypParam* params) {
  requireSubtype0(root);
  return TYP_RunClassFormat(out, outSize, value, root, declared, format, params, kStdOnlyField,
                            TYP_ALIGN_LEFT, textField);
}

i32 codeField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  if (code != ONLY_FIELD) return TYP_FIELD_ABANDON;
  const char* t = static_cast<const char*>(ctx->value) + 1;  // after the prefix byte
  return place(kRightBlank, out, room, width, format, t, textLength(t));
}

u32 codeFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode declared,
               const u8* format, const TypParam* params) {
  requireSubtype0(root);
  u8 prefix = *static_cast<const u8*>(value);
  // Alignment depends on the value here and not on the class alone: a Code with prefix 0 or
  // TYP_CODE_PREFIX_TEXT goes left, one with another prefix goes right. codeEvaluate has the
  // prefix set through TSTR_SetCodePrefix.
  u8 alignment = (prefix != 0 && prefix != TYP_CODE_PREFIX_TEXT) ? TYP_ALIGN_RIGHT : TYP_ALIGN_LEFT;
  return TYP_RunClassFormat(out, outSize, value, root, declared, format, params, kStdOnlyField,
                            alignment, codeField);
}

// ---- type code --------------------------------------------------------------

i32 typeCodeField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  // Works like namedField, but on a two-byte value and with the name taken from the type itself
  // instead of a caption list.
  u16 t = RT_LoadLE16(ctx->value);
  if (code == NAMED_NUMBER) return placeNumber(kLeftBlank, out, room, width, format, t);
  if (code != NAMED_CAPTION) return TYP_FIELD_ABANDON;
  if (!ctx->numeric) {
    char name[TEXT_MAX_CHARS + 1];
    u32 n = safeTypeName(name, sizeof name, t);
    // safeTypeName gives an empty name for a code whose class cannot name it; the number is shown
    // then, so formatting an unknown code does not fail here.
    if (n) return place(kLeftBlank, out, room, width, format, name, n);
  }
  return placeNumber(kLeftBlank, out, room, width, format, t);
}

u32 typeCodeFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode declared,
                   const u8* format, const TypParam* params) {
  requireSubtype0(root);
  return TYP_RunClassFormat(out, outSize, value, root, declared, format, params, kStdNamed,
                            TYP_ALIGN_LEFT, typeCodeField);
}

// ---- class 132: variable bytes and BLOB references --------------------------

// The captions of a class-132 value: a TYP_CAPTIONPARAM parameter, else the
// class's text.
struct BytesCaptions {
  // Points either to the caller's parameter or into own. A copy of the struct would keep pointing
  // into the original's own, so pass it by pointer and keep it alive as long as the list is in
  // use.
  const void* list = nullptr;
  u8 own[256];
};
void bytesCaptions(BytesCaptions* c, TypeCode type, const TypParam* params) {
  // list starts as null, so a null after this call means that no caption parameter was given.
  TYP_PickParams(params, {{TYP_CAPTIONPARAM, &c->list}});
  if (c->list) return;
  captionList(c->own, sizeof c->own,
              type == TYP_VALUEREF ? TYP_ID_VALUEREF_CAPTIONS : TYP_ID_BYTES_CAPTIONS);
  c->list = c->own;
}

// 1 when the value holds data: a reference owning a block with data or, not
// owned, a non-zero first word; variable bytes with a non-zero byte within
// the length a TYP_LENGTHPARAM parameter gives.
u32 bytesHoldData(TypeCode type, const void* value, const TypParam* params) {
  if (type == TYP_VALUEREF) {
    u32 w0 = RT_LoadLE32(value);
    // For an owned reference the word itself is non-zero because of the flag, so the size of its
    // data has to decide.
    if (w0 & TYP_REF_OWNED) return TYP_RefDataSize(w0) > 0 ? 1 : 0;
    return w0 != 0 ? 1 : 0;
  }
  const void* len = nullptr;
  TYP_PickParams(params, {{TYP_LENGTHPARAM, &len}});
  // Without a length there is no telling how many bytes may be read, so the value counts as empty.
  if (!len) return 0;
  i32 n = RT_LoadLEI32(len);
  const u8* b = static_cast<const u8*>(value);
  // The counter is signed like the length, so a zero or negative length reads nothing and gives 0.
  for (i32 i = 0; i < n; i++) {
    if (b[i]) return 1;
  }
  return 0;
}

i32 bytesField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  if (code != ONLY_FIELD) return TYP_FIELD_ABANDON;
  BytesCaptions c;
  bytesCaptions(&c, ctx->type, ctx->params);
  char caption[TEXT_MAX_CHARS + 1];
  // The answer 0 or 1 is itself the value looked up in the caption list: one caption for empty,
  // the next for holding data.
  u32 n = TYP_ListText(caption, sizeof caption, c.list,
                       static_cast<i32>(bytesHoldData(ctx->type, ctx->value, ctx->params)));
  return place(kLeftBlank, out, room, width, format, caption, n);
}

u32 bytesFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode declared,
                const u8* format, const TypParam* params) {
  // Both types of this class are handled, so the codes are compared directly instead of requiring
  // subtype 0.
  if (root != TYP_VARBYTES && root != TYP_VALUEREF) TYP_RaiseTypeError(root, TYP_ERR_BAD_SUBTYPE);
  return TYP_RunClassFormat(out, outSize, value, root, declared, format, params, kStdOnlyField,
                            TYP_ALIGN_LEFT, bytesField);
}

// ---- evaluate methods -------------------------------------------------------

// Boolean, int16, Integer and Option.
ErrorCode integerEvaluate(void* out, u32 outSize, TypeCode root, TypeCode declared,
                          const char* text, u32 length, u32* position, const CatchList* catches,
                          const TypParam* params) {
  // The root type first sets names, limits and store width; parsing, range check and storing are
  // then the same for all four classes.
  requireSubtype0(root);
  // Stays empty for int16 and Integer, which have no value names to match.
  TypNameSource src{};
  i32 minimum = INTEGER_MIN;
  i32 maximum = INTEGER_MAX;
  u32 width = sizeof(i32);
  switch (root) {      // of subtype 0
    case TYP_BOOLEAN:  // 0 or 1 (a negative Boolean would be stored otherwise)
      src = TYP_NamesOf(declared, params);
      minimum = 0;
      // With a tag list or no list at all only 0 and 1 are accepted; other kinds of list can name
      // larger values, so the upper limit is lifted for them.
      maximum = src.names.listType == TYP_TAGLIST || src.names.listType == 0 ? 1 : INTEGER_MAX;
      break;
    case TYP_OPTION:
      src = TYP_NamesOf(declared, params);
      // A type list or named values may carry larger numbers; otherwise an Option ends at 65535.
      if (src.names.listType != TYP_TYPELIST && src.names.listType != TYP_NAMEDVALUES) {
        maximum = UINT16_MAX;
      }
      break;
    case TYP_INT16:
      minimum = INT16_NUMBER_MIN;
      maximum = INT16_NUMBER_MAX;
      width = sizeof(i16);
      break;
    default:
      break;
  }
  checkOutSize(outSize, width, declared);
  i32 v = 0;
  u32 consumed = 0;
  ErrorCode code = TYP_EvalNameOrNumber(&v, text, length, &consumed, src, params);
  // The range error takes precedence over TYP_ERR_EVAL_INVALID. An int16 given 40000 fails here,
  // as 40000 is above 32767, before the store below could cut it to 16 bits.
  if ((code == 0 || code == TYP_ERR_EVAL_INVALID) && (v < minimum || v > maximum)) {
    code = TYP_ERR_EVAL_RANGE;
  }
  *position += consumed;
  // The position has already moved by what was consumed, so a caller that catches the error can
  // tell where reading stopped.
  if (code == 0 || ERR_IsCaught(catches, code)) {
    // After a caught empty, minus or range error the output keeps its old content. A caught
    // TYP_ERR_EVAL_INVALID still stores the value read so far.
    if (code != TYP_ERR_EVAL_EMPTY && code != TYP_ERR_EVAL_MINUS && code != TYP_ERR_EVAL_RANGE) {
      if (width == sizeof(i16)) {
        RT_StoreLE16(out, static_cast<u16>(v));
      } else {
        RT_StoreLE32(out, static_cast<u32>(v));
      }
    }
    return code;
  }
  // Reached only when the error is not caught. It does not return; the limits go along as
  // arguments of the error.
  TYP_RaiseNameError(code, src, declared, outSize, text, length, consumed, minimum, maximum);
}

// Accepts one character or a number in angle brackets, with trailing blanks ignored: "A" and
// "<65>" both give 65. The output is written only at the end, so a failure leaves it unchanged. On
// success the position moves over the whole length, blanks included.
ErrorCode byteEvaluate(void* out, u32 outSize, TypeCode root, TypeCode declared, const char* text,
                       u32 length, u32* position, const CatchList* catches, const TypParam*) {
  requireSubtype0(root);
  checkOutSize(outSize, sizeof(u8), declared);
  // Moves the position to the fault before reporting it, since evalFail may raise. When the error
  // is caught its code comes back and becomes the method's result.
  auto fail = [&](ErrorCode code, u32 at) {
    *position += at;
    return evalFail(code, catches, declared, outSize, text, length, at,
                    {ArgInt(1, 0), ArgInt(2, UINT8_MAX)});
  };
  if (length == 0) return fail(TYP_ERR_EVAL_EMPTY, 0);
  u32 n = length;
  while (n > 0 && text[n - 1] == ' ') n--;
  // A text of blanks only is the blank itself.
  if (n == 0) n = 1;
  u32 value = static_cast<u8>(text[0]);
  u32 used = 1;
  // A lone "<" is the character itself, hence n > 1.
  if (n > 1 && text[0] == '<') {
    u32 i = 1;
    u32 number = 0;
    // Stopping after three digits keeps number at 999 or less, so it cannot overflow. For "<1234>"
    // the loop ends at i = 4, where "4" stands instead of ">", and the text is invalid at 4.
    while (i < n && i <= BYTE_VALUE_DIGITS && isDigit(static_cast<u8>(text[i]))) {
      number = number * 10 + static_cast<u32>(text[i] - '0');
      i++;
    }
    // With no digit after "<" the value remains the character "<", and the check on used below
    // rejects whatever follows it.
    if (i > 1) {
      if (i >= n || text[i] != '>') return fail(TYP_ERR_EVAL_INVALID, i);
      // "<256>" is well formed but too large: i is 4 at the ">", so the error is reported at 5,
      // after the whole item.
      if (number > UINT8_MAX) return fail(TYP_ERR_EVAL_RANGE, i + 1);
      value = number;
      used = i + 1;
    }
  }
  // Catches anything after the one item: "AB" has n = 2 and used = 1, so it is invalid at 1.
  if (used < n) return fail(TYP_ERR_EVAL_INVALID, used);
  *static_cast<u8*>(out) = static_cast<u8>(value);
  *position += length;
  return 0;
}

ErrorCode textEvaluate(void* out, u32 outSize, TypeCode root, TypeCode declared, const char* text,
                       u32 length, u32* position, const CatchList*, const TypParam*) {
  requireSubtype0(root);
  // A Text holds at most 260 characters, whatever room the caller has, and a
  // type based on it no more than its own largest size (an entry name 30).
  u32 limit =
      outSize < static_cast<u32>(TYP_TEXT_MAXSIZE) ? outSize : static_cast<u32>(TYP_TEXT_MAXSIZE);
  // A negative largest size means that the type sets no limit of its own.
  const i32 declaredMax = TYP_MaxSize(declared);
  if (declaredMax >= 0 && static_cast<u32>(declaredMax) < limit)
    limit = static_cast<u32>(declaredMax);
  // The limit counts the terminator: with 5 bytes "abcd" fits and "abcde" raises, reporting 4 as
  // the largest length. An outSize of 0 also ends here, as this method does not take it for an
  // unchecked size.
  if (limit < length + 1) {
    // The catch list is not consulted, so a text that is too long is never cut silently.
    evalRaise(TYP_ERR_EVAL_TEXT_LONG, declared, limit ? limit - 1 : 0, text, length, 0);
  }
  // The text is taken as it is; blanks at either end are kept, unlike in a Code.
  std::memcpy(out, text, length);
  static_cast<char*>(out)[length] = 0;
  *position += length;
  return 0;
}

// Numeric checking is on only when the parameter is present and exactly 1.
bool numericCode(const TypParam* params) {
  const void* p = nullptr;
  TYP_PickParams(params, {{TYP_NUMERICCODE, &p}});
  return p && RT_LoadLEI32(p) == 1;
}

ErrorCode codeEvaluate(void* out, u32 outSize, TypeCode root, TypeCode declared, const char* text,
                       u32 length, u32* position, const CatchList*, const TypParam* params) {
  requireSubtype0(root);
  // Blanks at both ends are dropped: " ab " gives start 1, end 3 and n 2. A text of blanks only
  // gives n 0 and is stored as an empty Code.
  u32 start = 0;
  while (start < length && text[start] == ' ') start++;
  u32 end = length;
  while (end > start && text[end - 1] == ' ') end--;
  u32 n = end - start;
  // A size of 0 is taken as the type's largest size: never an unbounded write.
  u32 room = outSize == 0 ? static_cast<u32>(TYP_CODE_MAXSIZE) : outSize;
  constexpr u32 kFrame = 2;  // the prefix byte and the terminator
  // Twelve bytes of room hold ten characters. The length is tested after trimming, so surrounding
  // blanks do not count.
  if (room < n + kFrame) {
    evalRaise(TYP_ERR_EVAL_CODE_LONG, declared, room >= kFrame ? room - kFrame : 0, text, length,
              0);
  }
  // Needed although the room was tested: a caller may offer more room than a Code can use, and the
  // local array below has a fixed size.
  if (n > TSTR_CODE_MAX) {
    TextArg t(text + start, n);
    ERR_RaiseArgs(TSTR_ERR_CODE_LONG, {ArgInt(1, n), ArgText(2, t.s)});
  }
  // An empty Code passes even when numbers are required.
  if (n > 0 && numericCode(params)) {
    const char* s = text + start;
    // No leading zero is allowed, which rules out "007" and also "0" itself; the smallest number
    // accepted is 1.
    if (s[0] == '0') {
      *position += start;
      evalRaise(TYP_ERR_EVAL_INVALID, declared, room - kFrame, text, length, start);
    }
    // Testing each character first also keeps a sign from reaching TYP_ParseInteger. The position
    // is that of the offending character: " 12a" has start 1 and fails at i = 2, so 3 is reported.
    for (u32 i = 0; i < n; i++) {
      if (!isDigit(static_cast<u8>(s[i]))) {
        *position += start + i;
        evalRaise(TYP_ERR_EVAL_INVALID, declared, room - kFrame, text, length, start + i);
      }
    }
    i32 v = 0;
    u32 used = 0;
    // The parsed number is not used; the call only finds out whether the digits fit an Integer.
    // 2147483648 is one too many.
    if (TYP_ParseInteger(&v, s, n, &used) != 0) {
      *position += start;
      evalRaise(TYP_ERR_EVAL_RANGE, declared, room - kFrame, text, length, start,
                {ArgInt(1, 1), ArgInt(2, INTEGER_MAX)});
    }
  }
  // Built in a local array and copied at the end, so the output is not touched until the Code is
  // complete.
  u8 code[TYP_CODE_MAXSIZE];
  code[0] = 0;
  for (u32 i = 0; i < n; i++) code[1 + i] = CHT_Upper(static_cast<u8>(text[start + i]));
  code[1 + n] = 0;
  // Comes after the characters and the terminator are in place, as the call receives the finished
  // Code and nothing else to go by.
  TSTR_SetCodePrefix(code);
  // Copies just the prefix, the n characters and the terminator, which is what was tested against
  // the room above.
  std::memcpy(out, code, n + kFrame);
  *position += length;
  return 0;
}

ErrorCode typeCodeEvaluate(void* out, u32 outSize, TypeCode root, TypeCode declared,
                           const char* text, u32 length, u32* position, const CatchList* catches,
                           const TypParam* params) {
  requireSubtype0(root);
  checkOutSize(outSize, sizeof(TypeCode), declared);
  TypNameSource src{};
  TYP_GetValueNames(declared, &src.names);
  // A type list of the declared type goes first. Any other kind of names is discarded, and the
  // list parameter is used if there is one.
  if (src.names.listType != TYP_TYPELIST) {
    src.names = TypValueNames{0, nullptr, nullptr};
    const void* list = nullptr;
    TYP_PickParams(params, {{TYP_TYPELISTPARAM, &list}});
    if (list) src.names = TypValueNames{TYP_TYPELIST, list, nullptr};
  }
  // Names only from the type list (a 0x2864 parameter does not apply here).
  i32 v = 0;
  u32 consumed = 0;
  ErrorCode code = TYP_EvalNameOrNumber(&v, text, length, &consumed, src, nullptr);
  // Zero is accepted without being in the list. The bounds must be tested before the cast: 65537
  // would otherwise become 1 and might be found in the list.
  if ((code == 0 || code == TYP_ERR_EVAL_INVALID) && v != 0 &&
      (v < 0 || v > UINT16_MAX || !typeListHolds(src.names.data, static_cast<TypeCode>(v)))) {
    code = TYP_ERR_EVAL_RANGE;
  }
  *position += consumed;
  if (code == 0 || ERR_IsCaught(catches, code)) {
    // Narrower than in integerEvaluate: after a caught error other than TYP_ERR_EVAL_INVALID
    // nothing is written.
    if (code == 0 || code == TYP_ERR_EVAL_INVALID) RT_StoreLE16(out, static_cast<u16>(v));
    return code;
  }
  TYP_RaiseNameError(code, src, declared, outSize, text, length, consumed, 0, UINT16_MAX);
}

ErrorCode bytesEvaluate(void* out, u32 outSize, TypeCode root, TypeCode declared, const char* text,
                        u32 length, u32* position, const CatchList* catches,
                        const TypParam* params) {
  // The reverse of bytesFormat: the text is one of the captions, so only the state it names can be
  // read back, not the data.
  if (root != TYP_VARBYTES && root != TYP_VALUEREF) TYP_RaiseTypeError(root, TYP_ERR_BAD_SUBTYPE);
  checkOutSize(outSize, root == TYP_VALUEREF ? sizeof(ValueRef) : sizeof(u32), declared);
  BytesCaptions c;
  bytesCaptions(&c, root, params);
  TypNameSource src{};
  // The captions are presented as a tag list, so the common name evaluation turns a caption into
  // its value.
  src.names = TypValueNames{TYP_TAGLIST, c.list, nullptr};
  i32 v = 0;
  u32 consumed = 0;
  ErrorCode code = TYP_EvalNameOrNumber(&v, text, length, &consumed, src, params);
  *position += consumed;
  if (code == 0 || ERR_IsCaught(catches, code)) {
    if (code == 0 || code == TYP_ERR_EVAL_INVALID) {
      if (root == TYP_VALUEREF) {
        // Any value but 0 gives just the flag with an empty second word, and 0 gives two zero
        // words; no block is created here.
        ValueRef r{v != 0 ? TYP_REF_HANDLE_EXISTS : 0u, 0u};
        std::memcpy(out, &r, sizeof r);
      } else {
        RT_StoreLE32(out, static_cast<u32>(v));
      }
    }
    return code;
  }
  TYP_RaiseNameError(code, src, declared, outSize, text, length, consumed, INTEGER_MIN,
                     INTEGER_MAX);
}

}  // namespace

// ---- classes ----------------------------------------------------------------

void TYP_InstallFormatMethods() {
  // Cleared first, so that running the installation again builds the same list.
  std::memset(g_signCaptions, 0, sizeof g_signCaptions);
  // sizeof "-" is 2 and counts the terminator, within the 4 bytes planned for each entry.
  TAG_Set(g_signCaptions, sizeof g_signCaptions, SIGN_NEGATIVE + 1, "-", sizeof "-");
  struct Methods {
    u32 typeClass;
    TypFormatFn format;
    TypEvaluateFn evaluate;
  };
  const Methods kMethods[] = {
      {TYP_Class(TYP_BOOLEAN), booleanFormat, integerEvaluate},
      {TYP_Class(TYP_INT16), integerFormat, integerEvaluate},
      {TYP_Class(TYP_INTEGER), integerFormat, integerEvaluate},
      {TYP_Class(TYP_BYTE), byteFormat, byteEvaluate},
      {TYP_Class(TYP_OPTION), optionFormat, integerEvaluate},
      {TYP_Class(TYP_TEXT), textFormat, textEvaluate},
      {TYP_Class(TYP_CODE), codeFormat, codeEvaluate},
      {TYP_Class(TYP_TYPECODE), typeCodeFormat, typeCodeEvaluate},
      {TYP_Class(TYP_VARBYTES), bytesFormat, bytesEvaluate},
  };
  for (const Methods& m : kMethods) {
    TypeDispatcher* d = TYP_BuiltinDispatcher(m.typeClass);
    // A class without a built-in dispatcher is passed over and the rest are still installed.
    if (!d) continue;
    // Only these two methods are replaced; the dispatcher's other entries stay as they were.
    d->format = m.format;
    d->evaluate = m.evaluate;
  }
}

}  // namespace rt
