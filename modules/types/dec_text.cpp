// dec_text.cpp: type class 50 (Decimal, DecimalPlaces and their option
// types), reading numbers from text, the pieces of the number format and the
// sign texts.
#include "types/dec_text.h"

#include <cstring>
#include <string>

#include "rt/byteorder.h"
#include "rt/taglist.h"
#include "types/typ_format.h"

namespace rt {

namespace {

// Reads Decimals and DecimalPlaces from text, writes them back through format texts, and offers
// both to the type registry as one table of functions. On reading, decEvaluate chooses by type;
// DEC_ReadText or DEC_ReadPlaces reports a code and a stopping position, and evalDecimal or
// evalPlaces then stores the value or raises. On writing, decFormat runs the format text with a
// callback per field; the first Decimal field has DEC_PrepareFormat round and split the value, and
// DEC_FieldText builds each piece from that shared result. DEC_InitFormat has to run before signs
// are written, because it fills the sign texts they are taken from.
constexpr TypeCode kPlaces = TYP_DECIMALPLACES;

bool isBlank(char c) { return c == ' '; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---- sign texts ------------------------------------------------------------------

// Three short texts: room for the entries and the terminator.
alignas(4) u8 g_signTexts[64];

}  // namespace

// Clearing the buffer first makes a repeated call end with the same three entries.
void DEC_InitFormat() {
  std::memset(g_signTexts, 0, sizeof g_signTexts);
  // The option text "-,,": one entry per comma-separated part.
  const char* option = "-,,";
  // Entry numbers start at 1, in the order negative, zero, positive; DEC_FieldText finds its entry
  // as sign + 2 and depends on this order.
  u16 id = 1;
  const char* part = option;
  for (const char* p = option;; p++) {
    // The closing zero ends a part just as a comma does, so "-,," yields "-" as entry 1 and empty
    // texts as entries 2 and 3.
    if (*p == ',' || *p == 0) {
      std::string t(part, static_cast<size_t>(p - part));
      // The stored size counts the terminator, since DEC_FieldText reads the entry back as a C
      // string.
      TAG_Set(g_signTexts, sizeof g_signTexts, id++, t.c_str(), static_cast<u32>(t.size() + 1));
      part = p + 1;
      if (*p == 0) break;
    }
  }
}

const void* DEC_SignTexts() { return g_signTexts; }

// ---- separators --------------------------------------------------------------------

void DEC_CurrentSeparators(char* decimalSep, char* thousandsSep) {
  *decimalSep = TYP_Separators[0];
  *thousandsSep = TYP_Separators[1];
}

// ---- reading -------------------------------------------------------------------------

ErrorCode DEC_ReadText(Decimal* out, const char* text, u32 length, char decimalSep,
                       char thousandsSep, u32* position) {
  u32 i = 0;
  while (i < length && isBlank(text[i])) i++;
  // Blank or empty text still stores zero, so a caller that catches this code gets a defined
  // value.
  if (i == length) {
    *position = i;
    *out = DEC_Zero;
    return TYP_ERR_EVAL_EMPTY;
  }
  bool negative = false;
  if (text[i] == '-') {
    negative = true;
    i++;
  }
  // Remembered to tell a minus with no number directly after it, as in "-x" or "- 5", from a
  // number that breaks off later.
  const u32 afterSign = i;
  u64 digits = 0;     // the stored significant digits
  int stored = 0;     // how many
  // Counts integer digits past the 18th too, although they are not stored: they still raise the
  // exponent, so a 20-digit integer keeps its magnitude.
  i64 intDigits = 0;  // integer digits from the first significant one
  i64 leadZeros = 0;  // fraction zeros before the first significant digit
  bool fraction = false;
  ErrorCode code = 0;
  for (; i < length; i++) {
    const char c = text[i];
    if (isDigit(c)) {
      // A zero counts as significant once a non-zero digit has been seen: both zeros of "10.05"
      // are stored, those of "0.05" are not.
      const bool significant = stored > 0 || intDigits > 0 || c != '0';
      if (!fraction) {
        if (!significant) continue;  // a leading zero
        intDigits++;
      } else if (!significant) {
        // Each of these zeros lowers the exponent by one: "0.05" has one, giving e = 62 and the
        // value 0.5 x 10^-1.
        if (intDigits == 0) leadZeros++;
        continue;
      }
      // Digits after the 18th are dropped without rounding. The limit also keeps the u64 from
      // overflowing, as 18 digits stay below 10^18.
      if (stored < DEC_DIGITS) {
        digits = digits * 10 + static_cast<u64>(c - '0');
        stored++;
      }
    } else if (c == decimalSep) {
      fraction = true;
    } else if (c == thousandsSep) {
      // skipped wherever it stands
    } else {
      break;
    }
  }
  // Reading stopped at a character that is no part of a number. Trailing blanks are accepted and
  // consumed; for anything else the position stays at the stopping character, which is index 2 for
  // "12 x".
  if (i < length) {
    u32 j = i;
    while (j < length && isBlank(text[j])) j++;
    if (negative && i == afterSign) {
      code = TYP_ERR_EVAL_MINUS;
    } else if (j < length) {
      // The number read so far is still stored below, so a caller that catches the code gets 12
      // from "12 x".
      code = TYP_ERR_EVAL_INVALID;
    } else {
      i = j;  // only blanks follow: the text is complete
    }
  }
  *position = i;

  // Trailing zeros of the fraction were stored as digits; the value is
  // 0.digits x 10^(e - 63).
  if (stored == 0) {
    *out = DEC_Zero;
    return code;
  }
  // A stored 0 at the top cannot happen: the first stored digit is significant.
  const i64 e = intDigits > 0 ? DEC_BIAS + intDigits : DEC_BIAS - leadZeros;
  // More than 64 integer digits cannot be held in a Decimal. This return leaves *out untouched,
  // and evalDecimal relies on that to see that nothing was read.
  if (e > DEC_EXP_MAX) return TYP_ERR_EVAL_RANGE;
  Decimal v;
  // From 63 zeros after the point onward the value is too small for the exponent and becomes zero
  // without an error.
  if (e < 1) {
    v = DEC_Zero;
  } else {
    u64 m = digits;
    // DEC_Pack wants 18 digits with a non-zero first one, so the digits are moved to the top.
    // "12.5" has digits 125, stored 3 and e = 65; m becomes 125 x 10^15, that is 0.125 x 10^2.
    for (int k = stored; k < DEC_DIGITS; k++) m *= 10;
    DEC_Pack(&v, negative, static_cast<int>(e), m);
  }
  *out = v;
  // The accepted range is narrower than what a Decimal can hold. The value is stored before this
  // test, so a caught range error still delivers it, and the range code replaces an earlier
  // TYP_ERR_EVAL_INVALID.
  if (DEC_Compare(&v, &DEC_EvalMax) > 0 || DEC_Compare(&v, &DEC_EvalMin) < 0) {
    return TYP_ERR_EVAL_RANGE;
  }
  return code;
}

namespace {

// An Integer as the type registry reads it: a leading "-", digits, the
// thousands separator skipped anywhere; the first other character ends the
// number, and when only blanks follow, the rest is consumed. Returns 0,
// TYP_ERR_EVAL_EMPTY, TYP_ERR_EVAL_MINUS, TYP_ERR_EVAL_INVALID or
// TYP_ERR_EVAL_RANGE; *consumed the characters used.
ErrorCode parseInteger(i32* out, const char* text, u32 n, u32* consumed) {
  *consumed = 0;
  *out = 0;
  // Leading blanks are not skipped here; DEC_ReadPlaces does that before each call.
  if (n == 0) return TYP_ERR_EVAL_EMPTY;
  char dsep, tsep;
  DEC_CurrentSeparators(&dsep, &tsep);
  u32 i = 0;
  bool negative = false;
  if (text[0] == '-') {
    negative = true;
    i = 1;
  }
  i64 v = 0;
  bool any = false;
  ErrorCode code = 0;
  for (; i < n; i++) {
    const char c = text[i];
    if (isDigit(c)) {
      // Tested before the digit is added, so v stays at or below 2147483649 however long the text
      // is. "2147483648" therefore passes this test and is caught by the final one; an eleventh
      // digit stops the loop here.
      if (v > 214748364) {
        code = TYP_ERR_EVAL_RANGE;
        break;
      }
      v = v * 10 + (c - '0');
      any = true;
    } else if (tsep && c == tsep) {
      // skipped
    } else {
      break;
    }
  }
  if (code == 0 && i < n) {
    u32 j = i;
    while (j < n && isBlank(text[j])) j++;
    if (j == n) {
      i = j;
    } else {
      code = TYP_ERR_EVAL_INVALID;
    }
  }
  // Reached with a lone "-" or one followed by blanks. "-x" already has TYP_ERR_EVAL_INVALID from
  // the step above.
  if (code == 0 && negative && !any) code = TYP_ERR_EVAL_MINUS;
  // The limit holds for the magnitude, so -2147483648 is refused as well.
  if (code == 0 && v > 2147483647) code = TYP_ERR_EVAL_RANGE;
  *consumed = i;
  *out = static_cast<i32>(negative ? -v : v);
  return code;
}

}  // namespace

// Reads "min:max". "2:5" gives 2 and 5, "2" gives 2 and 2, "2:" gives 2 and no maximum, ":5" gives
// 0 and 5. A minimum above the maximum is accepted here; DEC_PrepareFormat raises the maximum when
// it uses the pair.
ErrorCode DEC_ReadPlaces(DecimalPlaces* out, const char* text, u32 length, u32* position) {
  u32 i = 0;
  while (i < length && isBlank(text[i])) i++;
  i32 minimum = 0;
  u32 used = 0;
  // In "2:5" the colon ends the number and yields TYP_ERR_EVAL_INVALID with one character used;
  // that code has to be cleared so that the maximum can be read.
  ErrorCode code = parseInteger(&minimum, text + i, length - i, &used);
  // Nothing read means 0; a number followed by other characters counts as
  // far as it goes.
  if (code == TYP_ERR_EVAL_EMPTY || (code == TYP_ERR_EVAL_INVALID)) code = 0;
  if (used == 0 && code == 0) minimum = 0;
  i += used;
  if (code == 0 && (minimum < 0 || minimum > 255)) code = TYP_ERR_EVAL_RANGE;
  // Without a colon the maximum equals the minimum, which means a fixed number of decimals.
  i32 maximum = minimum;
  if (code == 0) {
    while (i < length && isBlank(text[i])) i++;
    if (i < length && text[i] == ':') {
      i++;
      while (i < length && isBlank(text[i])) i++;
      ErrorCode c2 = parseInteger(&maximum, text + i, length - i, &used);
      // Nothing usable follows the colon. At the end of the text this means no maximum; with other
      // characters left it is an error.
      if (used == 0 && (c2 == TYP_ERR_EVAL_EMPTY || c2 == TYP_ERR_EVAL_INVALID)) {
        maximum = DEC_PLACES_NO_MAX;
        code = i < length ? TYP_ERR_EVAL_INVALID : 0;
      } else {
        i += used;
        code = c2;
        if (code == 0 && (maximum < 0 || maximum > 255)) code = TYP_ERR_EVAL_RANGE;
      }
    }
  }
  *position = i;
  // Both fields are written on errors too, with out-of-range numbers replaced, because evalPlaces
  // copies the result even for a caught code.
  out->minimum = static_cast<u16>(minimum < 0 || minimum > 255 ? 0 : minimum);
  out->maximum = static_cast<u16>(maximum < 0 || maximum > 255 ? DEC_PLACES_NO_MAX : maximum);
  return code;
}

// ---- settings -------------------------------------------------------------------------

DecimalPlaces DEC_GetFormatSettings() {
  char text[64];
  u32 n = TYP_TextLookup(text, sizeof text, DEC_TEXT_PLACES);
  DecimalPlaces p{0, 0};
  u32 pos = 0;
  // A failed read may have left half a setting in p, so it is reset to 0:0 as a whole.
  if (DEC_ReadPlaces(&p, text, n, &pos) != 0) p = DecimalPlaces{0, 0};
  return p;
}

// Looks for a precision code among the modifiers that lead the format text. Returns 1 with its
// places, or 0 with the default settings; a null format counts as one without a precision code.
u32 DEC_PlacesOfFormat(const u8* format, DecimalPlaces* out) {
  for (const u8* p = format; p && *p;) {
    const u8 c = *p;
    if (c == TYP_FC_PRECISION) {
      // The code is followed by two little-endian 16-bit numbers, first the minimum, then the
      // maximum.
      out->minimum = RT_LoadLE16(p + 1);
      out->maximum = RT_LoadLE16(p + 3);
      return 1;
    }
    if (c == TYP_FC_MARKER_24 || c == TYP_FC_MARKER_28 || c == TYP_FC_NUMERIC ||
        c == TYP_FC_FLAG22) {
      p += 1;
    } else if (c == TYP_FC_SEPARATOR || c == TYP_FC_FIRST_CHAR || c == TYP_FC_OVERFLOW_FILL ||
               c == TYP_FC_FILL) {
      // A zero in place of the operand is the end of the text; stepping over two bytes would pass
      // it.
      if (!p[1]) break;
      p += 2;
    } else {
      break;  // a field, a call or a literal: the leading modifiers end
    }
  }
  *out = DEC_GetFormatSettings();
  return 0;
}

// ---- the number format ---------------------------------------------------------------

namespace {

const u8 kStd0[] = {3, 0, 6, 0, 5, 0, 0};
const u8 kStd1[] = {3, 0, 4, 0, 5, 0, 2, 0, 0};
const u8 kStd2[] = {3, 0, 4, 0, 5, 0, 26, '.', 0};
const u8 kStd3[] = {6, 0, 5, 0, 3, 1, 0};
const u8 kStd4[] = {4, 0, 5, 0, 3, 1, 0};
const u8 kPlacesStd[] = {3, 0, ':', 4, 0, 0};

}  // namespace

const u8* const DEC_StandardFormats[DEC_STANDARD_FORMATS] = {kStd0, kStd1, kStd2, kStd3, kStd4};
const u8* const DEC_PlacesStandardFormats[DEC_PLACES_STANDARD_FORMATS] = {kPlacesStd, kPlacesStd,
                                                                          kPlacesStd};

void DEC_PrepareFormat(DecFormatParts* out, const Decimal* x, DecimalPlaces places) {
  u32 minimum = places.minimum;
  u32 maximum = places.maximum;
  // The minimum wins over a smaller maximum: 5:2 is treated as 5:5.
  if (maximum < minimum) maximum = minimum;
  if (maximum > DEC_PLACES_NO_MAX) maximum = DEC_PLACES_NO_MAX;
  if (minimum > DEC_PLACES_NO_MAX) minimum = DEC_PLACES_NO_MAX;
  Decimal v = *x;
  // Rounding comes before the sign and the digits are taken. With two decimals, -0.004 becomes
  // zero and is shown without a minus, and 9.995 becomes 10.00 with the carry in its integer part.
  if (maximum < DEC_PLACES_NO_MAX) DEC_Round(&v, static_cast<i32>(maximum));
  out->sign = DEC_Sign(&v);
  out->minimum = minimum;
  out->integerLength = 0;
  out->fractionLength = 0;
  DecParts p = DEC_Unpack(&v);
  // Zero leaves both digit strings empty; DEC_FieldText writes "0" for an empty integer part.
  if (p.mantissa != 0) {
    char digits[DEC_DIGITS];
    u64 m = p.mantissa;
    for (int k = DEC_DIGITS - 1; k >= 0; k--) {
      digits[k] = static_cast<char>('0' + m % 10);
      m /= 10;
    }
    int last = DEC_DIGITS;  // trailing zeros are dropped
    while (last > 0 && digits[last - 1] == '0') last--;
    const int n = p.exponent - DEC_BIAS;  // digits before the point
    if (n > 0) {
      // 12.5 has exponent 65, so n = 2: "12" goes to the integer part and "5" to the fraction. Up
      // to 64 integer digits can arise; places past the 18 stored digits are filled with zeros.
      for (int k = 0; k < n; k++)
        out->integer[out->integerLength++] = k < DEC_DIGITS ? digits[k] : '0';
      for (int k = n; k < last; k++) out->fraction[out->fractionLength++] = digits[k];
    } else {
      // 0.05 has exponent 62, so n = -1 and one zero goes before the digit 5. At the smallest
      // exponent this makes 62 zeros and up to 18 digits, and the fraction buffer must hold these
      // 80 and a terminator.
      for (int k = 0; k < -n; k++) out->fraction[out->fractionLength++] = '0';
      for (int k = 0; k < last; k++) out->fraction[out->fractionLength++] = digits[k];
    }
  }
  out->integer[out->integerLength] = 0;
  out->fraction[out->fractionLength] = 0;
}

// Returns the length of the text without its terminator, or -1 for an unknown field. Text that
// does not fit is cut; size must be at least 1, since size - 1 is unsigned.
i32 DEC_FieldText(char* out, u32 size, const DecFormatParts* parts, u32 field, char firstChar,
                  char thousandsSep) {
  std::string t;
  switch (field) {
    case DEC_FIELD_SIGN: {
      const u8* s = TAG_Data(g_signTexts, static_cast<u16>(parts->sign + 2));
      if (s) t = reinterpret_cast<const char*>(s);
      break;
    }
    case DEC_FIELD_INTEGER:
      t = parts->integerLength ? std::string(parts->integer, parts->integerLength) : "0";
      break;
    case DEC_FIELD_THOUSANDS: {
      std::string d =
          parts->integerLength ? std::string(parts->integer, parts->integerLength) : "0";
      for (size_t k = 0; k < d.size(); k++) {
        // A separator goes in wherever the digits still to come are a multiple of three: in
        // 1234567 before the 2 and before the 5. A separator of 0 turns grouping off.
        if (k > 0 && (d.size() - k) % 3 == 0 && thousandsSep) t += thousandsSep;
        t += d[k];
      }
      break;
    }
    case DEC_FIELD_DECIMALS:
      // With no fraction and no minimum the field stays empty, without even the decimal separator.
      // With a minimum of 2, 12.5 gives ".50"; the first character is not counted as a decimal.
      if (parts->fractionLength || parts->minimum) {
        if (firstChar) t += firstChar;
        t.append(parts->fraction, parts->fractionLength);
        while (t.size() < parts->minimum + (firstChar ? 1u : 0u)) t += '0';
      }
      break;
    default:
      out[0] = 0;
      return -1;
  }
  size_t n = t.size() < size - 1 ? t.size() : size - 1;
  std::memcpy(out, t.data(), n);
  out[n] = 0;
  return static_cast<i32>(n);
}

// ---- type class 50 ----------------------------------------------------------------------

namespace {

i32 decSize(TypeCode type, const void* value) {
  switch (type) {
    case TYP_DECIMAL:
      return static_cast<i32>(sizeof(Decimal));
    case kPlaces:
    case DEC_TYPE_PLACES_OPTION:
      return static_cast<i32>(sizeof(DecimalPlaces));
    // The separators are kept as text, so their size depends on the value, unlike the fixed sizes
    // above.
    case DEC_TYPE_SEPARATORS:
      return TYP_ValueSize(TYP_TEXT, value);
    default:
      TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
  }
}

void decName(char* buffer, u32 size, TypeCode type) {
  if (type != TYP_DECIMAL && type != kPlaces && type != DEC_TYPE_PLACES_OPTION) {
    TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
  }
  TYP_TextLookup(buffer, size, DEC_TEXT_TYPE_NAME | TYP_Subtype(type));
}

TypeCode decBase(TypeCode type) {
  if (type == DEC_TYPE_PLACES_OPTION) return kPlaces;
  if (type == DEC_TYPE_SEPARATORS) return TYP_TEXT;
  return type;
}

void decWalk(void*, TypeCode type, u32) {
  if (type != TYP_DECIMAL && type != kPlaces) TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
}

// DecimalPlaces has no order; comparing two of them raises a type error.
i32 decCompare(TypeCode type, const void* a, const void* b) {
  if (type != TYP_DECIMAL) TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
  return DEC_Compare(static_cast<const Decimal*>(a), static_cast<const Decimal*>(b));
}

// The arguments of a raised evaluation error: %11 the 1-based position of the
// character at which reading stopped.
[[noreturn]] void raiseEval(ErrorCode code, const ErrArg& min, const ErrArg& max, u32 outSize,
                            TypeCode declared, const char* text, u32 length, u32 stopped) {
  // The text comes with a length, so it is copied to get the terminator that c_str() supplies.
  const std::string t(text, length);
  const u16 typeValue = declared;
  ERR_RaiseArgs(code, {min, max, ArgInt(3, outSize), ArgValue(5, TYP_TYPECODE, &typeValue),
                       ArgText(10, t.c_str()), ArgInt(11, static_cast<i64>(stopped) + 1)});
}

ErrorCode evalDecimal(void* out, u32 outSize, TypeCode declared, const char* text, u32 length,
                      u32* position, const CatchList* catches, const TypParam* params) {
  char dsep, tsep;
  DEC_CurrentSeparators(&dsep, &tsep);
  const void* seps = nullptr;
  if (params) TYP_PickParams(params, {{DEC_TYPE_SEPARATORS, &seps}});
  // A separator text whose first character is set replaces both current separators. When it holds
  // one character only, its terminator becomes the thousands separator, which means none.
  if (seps) {
    const char* s = static_cast<const char*>(seps);
    if (s[0]) {
      dsep = s[0];
      tsep = s[1];
    }
  }
  // A number beyond the Decimal range leaves v as it was: then nothing is
  // stored, not even when the code is caught.
  Decimal v = DEC_Absent;
  u32 pos = 0;
  const ErrorCode code = DEC_ReadText(&v, text, length, dsep, tsep, &pos);
  *position = pos;
  if (code == 0 || ERR_IsCaught(catches, code)) {
    if (outSize < sizeof(Decimal)) TYP_RaiseTypeError(declared, TYP_ERR_COPY_SIZE);
    // An unchanged v means DEC_ReadText stored nothing, and then the caller's value is kept. This
    // works because DEC_Absent is not a value that reading can produce.
    if (std::memcmp(&v, &DEC_Absent, sizeof v) != 0) std::memcpy(out, &v, sizeof v);
    return code;
  }
  raiseEval(code, ArgValue(1, TYP_DECIMAL, &DEC_EvalMin), ArgValue(2, TYP_DECIMAL, &DEC_EvalMax),
            outSize, declared, text, length, pos);
}

ErrorCode evalPlaces(void* out, u32 outSize, TypeCode declared, const char* text, u32 length,
                     u32* position, const CatchList* catches) {
  DecimalPlaces p;
  u32 pos = 0;
  const ErrorCode code = DEC_ReadPlaces(&p, text, length, &pos);
  *position = pos;
  if (code == 0 || ERR_IsCaught(catches, code)) {
    if (outSize < sizeof p) TYP_RaiseTypeError(declared, TYP_ERR_COPY_SIZE);
    std::memcpy(out, &p, sizeof p);
    return code;
  }
  raiseEval(code, ArgInt(1, 0), ArgInt(2, 255), outSize, declared, text, length, pos);
}

ErrorCode decEvaluate(void* out, u32 outSize, TypeCode rootType, TypeCode declaredType,
                      const char* text, u32 length, u32* position, const CatchList* catches,
                      const TypParam* params) {
  u32 local = 0;
  if (!position) position = &local;
  if (!text) text = "";
  switch (rootType) {
    case TYP_DECIMAL:
      return evalDecimal(out, outSize, declaredType, text, length, position, catches, params);
    case kPlaces:
    case DEC_TYPE_PLACES_OPTION:
      return evalPlaces(out, outSize, declaredType, text, length, position, catches);
    case DEC_TYPE_SEPARATORS:
      // The separators are read by the text type's own method, while the declared type is passed
      // on unchanged.
      return TYP_EvaluateMethod(TYP_TEXT)(out, outSize, TYP_TEXT, declaredType, text, length,
                                          position, catches, params);
    default:
      TYP_RaiseTypeError(rootType, TYP_ERR_BAD_SUBTYPE);
  }
}

// ---- formatting ----------------------------------------------------------------------

// Default options of the fields: sign right-aligned with blank fill; integer
// parts also with "*" on overflow (field 6 inserts the thousands separator of
// its separator code); decimals left-aligned with "0" fill and the decimal
// separator as first character.
constexpr FieldOptions kSignOptions = {TYP_ALIGN_RIGHT, TYP_CH_BLANK, 0, 0, 0, nullptr, 0, 0, 0};
constexpr FieldOptions kIntegerOptions = {
    TYP_ALIGN_RIGHT, TYP_CH_BLANK, TYP_CH_STAR, 0, 0, nullptr, 0, 0, 0};
constexpr FieldOptions kThousandsOptions = {
    TYP_ALIGN_RIGHT, TYP_CH_BLANK, TYP_CH_STAR, 0, TYP_CH_THOUSANDS, nullptr, 0, 0, 0};
constexpr FieldOptions kDecimalsOptions = {
    TYP_ALIGN_LEFT, TYP_CH_ZERO, TYP_CH_STAR, TYP_CH_DECIMAL, 0, nullptr, 0, 0, 0};

// The state of one Decimal format call (the context's first private word).
struct DecFormatState {
  DecimalPlaces places;  // 0:255, or the caller's 0x3210 option
  // Set by the first field, so that the later fields share one rounding and their integer and
  // decimal parts fit together.
  bool prepared;
  DecFormatParts parts;
};

// Room for any field text: 64 integer digits with their separators, or a
// separator and 255 decimals.
constexpr u32 kFieldRoom = 300;

i32 decimalField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  auto* state = static_cast<DecFormatState*>(ctx->priv[0]);
  if (!state->prepared) {
    // A precision code of the format text before the first field overrides
    // the caller's places.
    DecimalPlaces places = state->places;
    if (ctx->hasPrecision) places = DecimalPlaces{ctx->precisionMin, ctx->precisionMax};
    Decimal v;
    std::memcpy(&v, ctx->value, sizeof v);
    DEC_PrepareFormat(&state->parts, &v, places);
    state->prepared = true;
  }
  // The defaults of the field have to be in place before the options in the format text are read
  // over them.
  FieldOptions opts;
  switch (code) {
    case DEC_FIELD_SIGN:
      opts = kSignOptions;
      break;
    case DEC_FIELD_INTEGER:
      opts = kIntegerOptions;
      break;
    case DEC_FIELD_THOUSANDS:
      opts = kThousandsOptions;
      break;
    case DEC_FIELD_DECIMALS:
      opts = kDecimalsOptions;
      break;
    default:
      return TYP_FIELD_ABANDON;
  }
  TYP_ReadFieldOptions(&opts, format);
  // The longest texts are 64 digits with 21 separators, or a separator with 255 decimals, 256
  // characters; both fit with the terminator.
  char text[kFieldRoom];
  const i32 n = DEC_FieldText(text, sizeof text, &state->parts, code, TYP_FillChar(opts.firstChar),
                              TYP_FillChar(opts.separator));
  if (n < 0) return TYP_FIELD_ABANDON;
  return static_cast<i32>(TYP_PlaceField(&opts, out, room, text, static_cast<u32>(n), width));
}

// DecimalPlaces: field 3 the minimum, field 4 the maximum (nothing when there
// is none).
i32 placesField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  DecimalPlaces p;
  // Copied bytewise, so the value may stand at an address that is not aligned for its 16-bit
  // fields.
  std::memcpy(&p, ctx->value, sizeof p);
  if (code != 3 && code != 4) return TYP_FIELD_ABANDON;
  FieldOptions opts = kSignOptions;
  TYP_ReadFieldOptions(&opts, format);
  const u16 v = code == 3 ? p.minimum : p.maximum;
  std::string t = code == 4 && v == DEC_PLACES_NO_MAX ? std::string() : std::to_string(v);
  return static_cast<i32>(
      TYP_PlaceField(&opts, out, room, t.data(), static_cast<u32>(t.size()), width));
}

u32 decFormat(char* out, u32 outSize, const void* value, TypeCode rootType, TypeCode declaredType,
              const u8* format, const TypParam* params) {
  FormatContext ctx{};
  ctx.type = rootType;
  ctx.declaredType = declaredType;
  ctx.value = value;
  ctx.alignment = TYP_ALIGN_RIGHT;
  ctx.fill = TYP_CH_BLANK;
  ctx.params = params;
  switch (rootType) {
    case TYP_DECIMAL: {
      DecFormatState state{};
      // Without an option from the caller no rounding takes place; the default settings text is
      // not consulted here.
      state.places = DecimalPlaces{0, DEC_PLACES_NO_MAX};
      const void* option = nullptr;
      if (params) TYP_PickParams(params, {{DEC_TYPE_PLACES_OPTION, &option}});
      if (option) std::memcpy(&state.places, option, sizeof state.places);
      ctx.standards = DEC_StandardFormats;
      ctx.standardCount = DEC_STANDARD_FORMATS;
      // The state lives on this stack frame, so the pointer is valid only while TYP_RunFormat is
      // running.
      ctx.priv[0] = &state;
      return TYP_RunFormat(out, outSize, format, decimalField, &ctx);
    }
    case kPlaces:
    case DEC_TYPE_PLACES_OPTION:
      // The option type is formatted as a plain DecimalPlaces, so the context gets that type.
      ctx.type = kPlaces;
      ctx.standards = DEC_PlacesStandardFormats;
      ctx.standardCount = DEC_PLACES_STANDARD_FORMATS;
      return TYP_RunFormat(out, outSize, format, placesField, &ctx);
    case DEC_TYPE_SEPARATORS:
      return TYP_FormatMethod(TYP_TEXT)(out, outSize, value, TYP_TEXT, declaredType, format,
                                        params);
    default:
      TYP_RaiseTypeError(rootType, TYP_ERR_BAD_SUBTYPE);
  }
}

}  // namespace

// The entries are matched by position, so each null has to keep its place when a method is added.
const TypeDispatcher DEC_TypeDispatcher = {
    decSize, decName, decBase,    decWalk,     nullptr,   nullptr,
    nullptr, nullptr, decCompare, decEvaluate, decFormat,
};

}  // namespace rt
