// typ_format.cpp: the format engine, TYP_Format / TYP_Evaluate, the format
// and evaluate methods of the built-in scalar classes and the classes of
// format texts (42) and evaluation options (41). See typ_format.h.
//
// Bounds: values may lie unaligned in records, so fixed-size values are read
// with memcpy and never beyond their size. Texts are read up to their
// terminator and never past 260 characters (a Code's after its prefix byte).
// A format text is read through a bounded copy of at most 261 bytes, walked
// code by code, so a text without its end byte stops there.
#include "types/typ_format.h"

#include <cstring>
#include <string>
#include <vector>

#include "types/cht.h"
#include "types/dec_text.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/str.h"
#include "types/tstr.h"
#include "types/typ_ref.h"

namespace rt {

// Codes 1 to 5 of a format text pick these by position (TYP_FillChar reads entry code - 1):
// decimal separator, thousands separator, '*', '0', blank. TYP_SetSeparators and
// TYP_LoadSeparators rewrite the first two entries in place, so formats compiled earlier follow
// the change without being compiled again.
char TYP_Separators[5] = {',', '.', '*', '0', ' '};

namespace {

// T must be trivially copyable, as its bytes are copied as they lie in the record.
template <class T>
T load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void store(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

constexpr u32 TEXT_MAX_CHARS = 260;

// Returns max when no terminator lies within it. Callers reading a list entry pass its data
// length, so an entry without a terminator is not read past its end.
u32 textLength(const void* text, u32 max = TEXT_MAX_CHARS) {
  return static_cast<u32>(strnlen(static_cast<const char*>(text), max));
}

// A counted piece of text as a 0-terminated error argument (at most 260
// characters), on the raiser's stack: the raise composes its text before it
// unwinds.
struct TextArg {
  char s[TEXT_MAX_CHARS + 1];
  TextArg(const char* text, u32 length) {
    // Longer texts are cut, not refused: this only feeds error messages. With a length of 0 the
    // text pointer is not read at all.
    u32 n = length < TEXT_MAX_CHARS ? length : TEXT_MAX_CHARS;
    if (n) std::memcpy(s, text, n);
    s[n] = 0;
  }
};

// The pointer is null, so the argument's value is its number field, where the type code is stored
// (see TYP_ErrArgValue).
ErrArg typeArg(i32 n, TypeCode type) { return ErrArg{n, TYP_TYPECODE, type, nullptr, {}}; }

// For classes whose methods handle a single root type: any other subtype raises instead of being
// read with the wrong layout.
void requireSubtype0(TypeCode type) {
  if (TYP_Subtype(type) != 0) TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
}

bool isDigit(u8 c) { return (CHT_Class(c) & CHT_CLASS_DIGIT) != 0; }

// Raises code with the usual evaluation arguments unless the catch list names
// it; returns it when caught.
ErrorCode evalFail(ErrorCode code, const CatchList* catches, TypeCode declared, u32 sizeArg,
                   const char* text, u32 length, u32 position,
                   std::initializer_list<ErrArg> more = {}) {
  // The caught path comes before any argument is built. The caller then gets the code back and has
  // to leave its own output and position in a defined state.
  if (ERR_IsCaught(catches, code)) return code;
  TextArg t(text, length);
  // Four arguments are fixed, so up to eight more fit; further ones are dropped by the test in the
  // loop.
  ErrArg args[12];
  u32 n = 0;
  args[n++] = typeArg(5, declared);
  args[n++] = ArgInt(3, sizeArg);
  args[n++] = ArgText(10, t.s);
  args[n++] = ArgInt(11, position);
  for (const ErrArg& a : more) {
    if (n < 12) args[n++] = a;
  }
  ERR_RaiseCore(code, ErrArgs(args, n));
}

// Raised whatever the catch list says.
[[noreturn]] void evalRaise(ErrorCode code, TypeCode declared, u32 sizeArg, const char* text,
                            u32 length, u32 position, std::initializer_list<ErrArg> more = {}) {
  // With the empty catch list evalFail cannot take its returning path, which is what allows this
  // function to be declared noreturn.
  evalFail(code, &ERR_CatchNone, declared, sizeArg, text, length, position, more);
  ERR_Raise(code);  // not reached: nothing is caught
}

void checkOutSize(u32 outSize, u32 needed, TypeCode type) {
  // An outSize of 0 means that the caller gave no size, and the test is skipped. Evaluate methods
  // call this before they write, so a destination that is too small is left untouched.
  if (outSize != 0 && outSize < needed) {
    ERR_RaiseArgs(TYP_ERR_COPY_SIZE, {typeArg(2, type)});
  }
}

// ---- texts --------------------------------------------------------------------------

struct BuiltinText {
  // The bits above the low 16 hold the type class: 0x8707D0 belongs to class 0x87 = 135, Integer.
  // The position of a field name gives its field code, counted from 3: in "Sign,Integer,,Integer
  // Thousand" these are 3, 4, 5 (left empty) and 6, the codes integerField tests.
  u32 id;
  const char* text;
};
// Separators, option names, field names of the types that have a format, and
// the captions of class 132.
constexpr BuiltinText kTexts[] = {
    {TYP_ID_SEPARATORS, ",."},
    {TYP_ID_OPTION_NAMES,
     "\\1Standard Format,\\21Numbers,Lines,\\25Separator,First Character,Overflow Fill,"
     "\\29Fill Character,Precision"},
    {0x8507D0, "Caption,Number"},                          // Boolean
    {0x8607D0, "Sign,Integer,,Integer Thousand"},          // int16
    {0x8707D0, "Sign,Integer,,Integer Thousand"},          // Integer
    {0x8807D0, "Readable,Char,Number"},                    // byte
    {0x8B07D0, "Caption,Number"},                          // Option
    {0x2D07D0, "Text"},                                    // Text
    {0x8907D0, "Text"},                                    // Code
    {0x0907D0, "Name,Number"},                             // type code
    {0x8407D0, "Caption"},                                 // variable bytes
    {0x8407D2, "Caption"},                                 // BLOB reference
    {0x3207D0, "Sign,Integer,Decimals,Integer Thousand"},  // Decimal
    {0x3207DF, "Minimum,Maximum"},                         // DecimalPlaces
    {TYP_ID_BYTES_CAPTIONS, "No,Yes"},
    {TYP_ID_VALUEREF_CAPTIONS, "No,Yes"},
    {0x2A0000, "Format"},
};

// A text of this module as a caption list in `list` (capacity bytes).
void captionList(u8* list, u32 capacity, u32 textId) {
  // The first four bytes are cleared before the lookup result is tested, so a text that is not
  // found leaves an empty list and not an uninitialised one. The capacity must therefore be at
  // least 4.
  char text[TEXT_MAX_CHARS + 1];
  u32 n = TYP_FormatTextLookup(text, sizeof text, textId);
  std::memset(list, 0, 4);
  if (n == 0) return;
  // TYP_Evaluate takes the expected codes at its start, so they have to be set directly before the
  // call. A range error is then returned, not raised, and the list keeps what was stored up to
  // there.
  TYP_ExpectEvalCodes({TYP_ERR_EVAL_RANGE});
  TYP_Evaluate(list, capacity, TYP_TAGLIST, text, n, nullptr, nullptr);
}

// ---- the bounded copy of a format text ----------------------------------------------------

constexpr u32 FMT_COPY = TYP_FORMATSPEC_MAXSIZE + 5;

// Copies the format text code by code (at most 261 bytes read) and ends it
// with zero bytes, so that every code's operands can be read in the copy.
void boundedCopy(u8* out, const u8* text) {
  // Stepping by whole codes keeps an operand of 0 from being taken for the end. In {3, 0, 4, 0, 0}
  // the first two zeros are the widths of fields 3 and 4, and only the fifth byte ends the text.
  u32 i = 0;
  while (i < static_cast<u32>(TYP_FORMATSPEC_MAXSIZE)) {
    u8 c = text[i];
    if (c == 0) break;
    u32 n = TYP_FormatCodeBytes(c);
    for (u32 k = 0; k < n && i < static_cast<u32>(TYP_FORMATSPEC_MAXSIZE); k++, i++) {
      out[i] = text[i];
    }
  }
  // At least five zero bytes follow whatever was copied. The longest code has five bytes, so a
  // code cut off at the limit still has readable operands, and the walk then meets an end byte.
  std::memset(out + i, 0, FMT_COPY - i);
}

// Used by TYP_RunFormat when there is neither a format text nor a standard format; the output is
// then empty.
const u8 kEmptyFormat[1] = {0};

// ---- sign captions ---------------------------------------------------------------------------

u8 g_signCaptions[28];  // entry 1 "-", entries 2 and 3 empty

// ---- value names --------------------------------------------------------------------------------

constexpr u32 TYPELIST_MAX = 128;  // u16 entries in 256 bytes
constexpr u32 DWORDLIST_MAX = 64;  // u32 entries in 256 bytes

// Walks the names of a source in its order.
struct NameWalk {
  // Held by reference: the source must outlive the walk. A walk runs once from start to end; a
  // second pass needs a new object.
  const TypValueNames& names;
  u32 index = 0;
  const u8* entry = nullptr;
  bool started = false;
  // For type lists and named values the text returned by next points in here and is overwritten by
  // the following call. For caption lists it points into the list itself.
  char buffer[TEXT_MAX_CHARS + 1];

  explicit NameWalk(const TypValueNames& n) : names(n) {}

  // The next name: its value, text and length; false at the end.
  bool next(i32* value, const char** text, u32* length) {
    // Each kind of source has its own end mark: entry id 0, type code 0 or value 0. The two arrays
    // also stop at their largest count, so an array without its end mark is not read further.
    switch (names.listType) {
      case TYP_TAGLIST: {
        if (!names.data) return false;
        if (!started) {
          started = true;
          entry = static_cast<const u8*>(names.data);
          // The list may begin with a link instead of an entry. TAG_Id would then yield the link's
          // own id as a value, so the walk moves on to the first real entry.
          if (TAG_Id(entry) == TAG_LINK) entry = TAG_NextLinked(entry);
        } else if (entry) {
          entry = TAG_NextLinked(entry);
        }
        // Once entry is null it stays null, so further calls keep returning false. Entry ids are
        // one above their values, since id 0 marks the end: entry 1 is value 0.
        if (!entry || TAG_Id(entry) == 0) return false;
        *value = static_cast<i32>(TAG_Id(entry)) - 1;
        *text = reinterpret_cast<const char*>(TAG_EntryData(entry));
        *length = textLength(*text, TAG_DataLen(entry));
        return true;
      }
      case TYP_TYPELIST: {
        if (!names.data || index >= TYPELIST_MAX) return false;
        u16 code = load<u16>(static_cast<const u8*>(names.data) + 2 * index);
        // The index moves only past a real code; at the end mark it stays, and each later call
        // finds the same end again.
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
        u32 v = load<u32>(values + index);
        if (v == 0) return false;
        // Without a namer the name is empty but the value is still delivered. Users of the walk
        // must expect names of length 0.
        buffer[0] = 0;
        // The namer gets the position and the whole array, not just the value, so the index may
        // only be raised after this call. Byte 31 is then set to 0, which ends the name even if
        // the namer filled all 32 bytes.
        if (names.namer) names.namer(buffer, 32, index, values);
        buffer[31] = 0;
        index++;
        *value = static_cast<i32>(v);
        *text = buffer;
        *length = textLength(buffer, 31);
        return true;
      }
      default:
        return false;
    }
  }

  // A type's name, or "" when its class cannot name it.
  static u32 safeTypeName(char* out, u32 size, TypeCode type) {
    // Naming a type can raise, for instance for an unknown subtype. A list of names or an error
    // text being built must not fail because of that, so the raise is swallowed here and reported
    // as an empty name.
    out[0] = 0;
    const TypeDispatcher* d = TYP_ClassDispatcher(TYP_Class(type));
    if (!d || !d->name) return 0;
    u32 n = 0;
    // The region is silent: the error is neither shown nor passed on. The buffer is cleared
    // afterwards because the name may have been partly written when the raise came.
    int rc = EXC_Region(EXC_REPORT_SILENT, [&] { n = TYP_TypeName(out, size, type); });
    if (rc) {
      out[0] = 0;
      return 0;
    }
    return n;
  }
};

// Type code 0 is the end mark and so never counts as held, even if it is the code asked for.
bool typeListHolds(const void* list, TypeCode code) {
  if (!list) return false;
  for (u32 i = 0; i < TYPELIST_MAX; i++) {
    u16 c = load<u16>(static_cast<const u8*>(list) + 2 * i);
    if (c == 0) return false;
    if (c == code) return true;
  }
  return false;
}

// ---- field writers' common parts ---------------------------------------------------------

// Places a field text by the options after the field's modifiers.
i32 place(FieldOptions opts, char* out, u32 room, u32 width, const u8** format, const char* text,
          u32 length) {
  // The options are a copy, so the modifiers in the format text change this one field and not the
  // shared defaults below. The format pointer is moved past the modifiers read.
  TYP_ReadFieldOptions(&opts, format);
  return static_cast<i32>(TYP_PlaceField(&opts, out, room, text, length, width));
}

// With a blank fill a field that has a width is padded to it. There is no overflow fill here, so a
// longer text is cut to the width.
constexpr FieldOptions kLeftBlank = {TYP_ALIGN_LEFT, TYP_CH_BLANK, 0, 0, 0, nullptr, 0, 0, 0};
constexpr FieldOptions kRightBlank = {TYP_ALIGN_RIGHT, TYP_CH_BLANK, 0, 0, 0, nullptr, 0, 0, 0};
// Numbers have an overflow fill: a magnitude wider than its field is replaced by fill characters,
// since cutting digits would show a different number.
constexpr FieldOptions kMagnitude = {
    TYP_ALIGN_RIGHT, TYP_CH_BLANK, TYP_CH_STAR, 0, 0, nullptr, 0, 0, 0};
constexpr FieldOptions kMagnitudeThousands = {
    TYP_ALIGN_RIGHT, TYP_CH_BLANK, TYP_CH_STAR, 0, TYP_CH_THOUSANDS, nullptr, 0, 0, 0};

// An unsigned number with the separator of the options' separator code.
i32 placeNumber(FieldOptions opts, char* out, u32 room, u32 width, const u8** format, u32 v) {
  // The modifiers must be read before the digits are made, because a separator modifier changes
  // the digit text itself. Separator code 0 gives no separator. The largest u32 has 10 digits and
  // 3 thousands separators, 13 characters, which fits the 16 bytes.
  TYP_ReadFieldOptions(&opts, format);
  char digits[16];
  u32 n = static_cast<u32>(STR_UIntToText(digits, v, TYP_FillChar(opts.separator)));
  return static_cast<i32>(TYP_PlaceField(&opts, out, room, digits, n, width));
}

// Each field is its code followed by a width byte, 0 for the natural length; the last 0 ends the
// text.
constexpr u8 kField3[] = {3, 0, 0};
constexpr u8 kField4[] = {4, 0, 0};
// The sign and the magnitude are two fields in a row: -5 is written as "-" and then "5".
constexpr u8 kSignMagnitude[] = {3, 0, 4, 0, 0};
// The first entry is also what applies when the caller gives no format. Here standards 0 and 1
// show field 3, the name, and standard 2 shows field 4, the number.
const u8* const kStd334[3] = {kField3, kField3, kField4};
const u8* const kStd333[3] = {kField3, kField3, kField3};
const u8* const kStd444[3] = {kField4, kField4, kField4};
const u8* const kStdInteger[3] = {kSignMagnitude, kSignMagnitude, kSignMagnitude};

// ---- Boolean and Option ------------------------------------------------------------------------

// Field 3 the caption (the number when the numeric flag is set or there is no
// caption), field 4 the number; numbers unsigned.
i32 namedField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  // Read as unsigned, so a stored -1 shows as 4294967295 when it has no caption.
  u32 v = load<u32>(ctx->value);
  if (code == 4) return placeNumber(kLeftBlank, out, room, width, format, v);
  if (code != 3) return TYP_FIELD_ABANDON;
  // The numeric flag counts from the place where it stands in the format text: TYP_RunFormat sets
  // it in the context as it passes, and fields written earlier are not affected.
  if (!ctx->numeric) {
    TypNameSource src = TYP_NamesOf(ctx->declaredType, ctx->params);
    char name[TEXT_MAX_CHARS + 1];
    u32 n = TYP_NameOfValue(name, sizeof name, src, static_cast<i32>(v));
    if (n) return place(kLeftBlank, out, room, width, format, name, n);
  }
  return placeNumber(kLeftBlank, out, room, width, format, v);
}

u32 booleanFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode declared,
                  const u8* format, const TypParam* params) {
  requireSubtype0(root);
  return TYP_RunClassFormat(out, outSize, value, root, declared, format, params, kStd334,
                            TYP_ALIGN_LEFT, namedField);
}

u32 optionFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode declared,
                 const u8* format, const TypParam* params) {
  requireSubtype0(root);
  return TYP_RunClassFormat(out, outSize, value, root, declared, format, params, kStd334,
                            TYP_ALIGN_LEFT, namedField);
}

// ---- int16 and Integer -------------------------------------------------------------------------

i32 integerValue(const FormatContext* ctx) {
  // Exactly two bytes are read for an int16 and extended with their sign. Reading four would take
  // in whatever follows the value in its record.
  if (ctx->type == TYP_INT16) return load<i16>(ctx->value);
  return load<i32>(ctx->value);
}

i32 integerField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  i32 v = integerValue(ctx);
  // The magnitude in unsigned arithmetic: -2147483648 has no positive i32.
  u32 magnitude = v < 0 ? 0u - static_cast<u32>(v) : static_cast<u32>(v);
  switch (code) {
    // List value 0 is "-", value 1 stands for zero and value 2 for positive numbers. The last two
    // captions are empty, so a sign shows only for negative numbers unless a width pads the field.
    case 3: {
      char sign[8];
      u32 n = TYP_ListText(sign, sizeof sign, g_signCaptions, v < 0 ? 0 : (v == 0 ? 1 : 2));
      return place(kRightBlank, out, room, width, format, sign, n);
    }
    case 4:
      return placeNumber(kMagnitude, out, room, width, format, magnitude);
    case 6:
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

// ---- byte
// ----------------------------------------------------------------------------------------

i32 byteField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  u8 c = load<u8>(ctx->value);
  // The terminator lets the byte pass as a text of length 1.
  char one[2] = {static_cast<char>(c), 0};
  switch (code) {
    case 3: {
      char readable[8];
      u32 n = TSTR_Readable(readable, sizeof readable, one, 1);
      return place(kLeftBlank, out, room, width, format, readable, n);
    }
    case 4:
      // Byte 0 is written as an empty text: putting the 0 into the output would end it early.
      return place(kLeftBlank, out, room, width, format, one, c ? 1 : 0);
    case 5:
      return placeNumber(kLeftBlank, out, room, width, format, c);
    default:
      return TYP_FIELD_ABANDON;
  }
}

u32 byteFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode declared,
               const u8* format, const TypParam* params) {
  requireSubtype0(root);
  return TYP_RunClassFormat(out, outSize, value, root, declared, format, params, kStd444,
                            TYP_ALIGN_LEFT, byteField);
}

// ---- Text and Code
// -------------------------------------------------------------------------------

i32 textField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  if (code != 3) return TYP_FIELD_ABANDON;
  const char* t = static_cast<const char*>(ctx->value);
  return place(kLeftBlank, out, room, width, format, t, textLength(t));
}

u32 textFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode declared,
               const u8* format, const TypParam* params) {
  requireSubtype0(root);
  return TYP_RunClassFormat(out, outSize, value, root, declared, format, params, kStd333,
                            TYP_ALIGN_LEFT, textField);
}

i32 codeField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  if (code != 3) return TYP_FIELD_ABANDON;
  // The first byte of a Code is its prefix, not part of the text.
  const char* t = static_cast<const char*>(ctx->value) + 1;
  return place(kRightBlank, out, room, width, format, t, textLength(t));
}

u32 codeFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode declared,
               const u8* format, const TypParam* params) {
  requireSubtype0(root);
  // The alignment depends on the value, not on the type. A prefix other than 0 and the text prefix
  // aligns the Code to the right. The choice travels to the caller in the upper half of the
  // result, where TYP_FormatAligned uses it.
  u8 prefix = load<u8>(value);
  u8 alignment = (prefix != 0 && prefix != TYP_CODE_PREFIX_TEXT) ? TYP_ALIGN_RIGHT : TYP_ALIGN_LEFT;
  return TYP_RunClassFormat(out, outSize, value, root, declared, format, params, kStd333, alignment,
                            codeField);
}

// ---- type code
// ---------------------------------------------------------------------------------------

i32 typeCodeField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  u16 t = load<u16>(ctx->value);
  if (code == 4) return placeNumber(kLeftBlank, out, room, width, format, t);
  if (code != 3) return TYP_FIELD_ABANDON;
  // A code whose class cannot name it yields an empty name and falls through to its number, so a
  // type code always shows something.
  if (!ctx->numeric) {
    char name[TEXT_MAX_CHARS + 1];
    u32 n = NameWalk::safeTypeName(name, sizeof name, t);
    if (n) return place(kLeftBlank, out, room, width, format, name, n);
  }
  return placeNumber(kLeftBlank, out, room, width, format, t);
}

u32 typeCodeFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode declared,
                   const u8* format, const TypParam* params) {
  requireSubtype0(root);
  return TYP_RunClassFormat(out, outSize, value, root, declared, format, params, kStd334,
                            TYP_ALIGN_LEFT, typeCodeField);
}

// ---- class 132: variable bytes and BLOB references
// ------------------------------------------------

// The captions of a class-132 value: a TYP_CAPTIONPARAM parameter, else the
// class's text.
struct BytesCaptions {
  // May point at the array in the same object, so a BytesCaptions must not be copied: the copy's
  // list would still refer to the original.
  const void* list = nullptr;
  u8 own[256];
};
void bytesCaptions(BytesCaptions* c, TypeCode type, const TypParam* params) {
  TYP_PickParams(params, {{TYP_CAPTIONPARAM, &c->list}});
  // The class's own captions are built only when the caller passes none, which spares the lookup
  // and the evaluation of a caption text.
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
    // Only the first word is looked at. For an owned block the word also leads to the data size,
    // so a block without data counts as holding none.
    u32 w0 = load<u32>(value);
    if (w0 & TYP_REF_OWNED) return TYP_RefDataSize(w0) > 0 ? 1 : 0;
    return w0 != 0 ? 1 : 0;
  }
  const void* len = nullptr;
  TYP_PickParams(params, {{TYP_LENGTHPARAM, &len}});
  // Variable bytes do not carry their length. Without the length parameter nothing may be read,
  // and the value counts as empty.
  if (!len) return 0;
  i32 n = load<i32>(len);
  const u8* b = static_cast<const u8*>(value);
  // A length of 0 or below runs no step and gives 0, since n is signed.
  for (i32 i = 0; i < n; i++) {
    if (b[i]) return 1;
  }
  return 0;
}

i32 bytesField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  if (code != 3) return TYP_FIELD_ABANDON;
  BytesCaptions c;
  bytesCaptions(&c, ctx->type, ctx->params);
  char caption[TEXT_MAX_CHARS + 1];
  // The result 0 or 1 serves directly as a caption value: with the built-in texts 0 is "No" and 1
  // is "Yes".
  u32 n = TYP_ListText(caption, sizeof caption, c.list,
                       static_cast<i32>(bytesHoldData(ctx->type, ctx->value, ctx->params)));
  return place(kLeftBlank, out, room, width, format, caption, n);
}

u32 bytesFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode declared,
                const u8* format, const TypParam* params) {
  if (root != TYP_VARBYTES && root != TYP_VALUEREF) TYP_RaiseTypeError(root, TYP_ERR_BAD_SUBTYPE);
  return TYP_RunClassFormat(out, outSize, value, root, declared, format, params, kStd333,
                            TYP_ALIGN_LEFT, bytesField);
}

// ---- evaluate methods
// -------------------------------------------------------------------------------

// Boolean, int16, Integer and Option.
ErrorCode integerEvaluate(void* out, u32 outSize, TypeCode root, TypeCode declared,
                          const char* text, u32 length, u32* position, const CatchList* catches,
                          const TypParam* params) {
  requireSubtype0(root);
  TypNameSource src{};
  // The lower bound is -2147483647 because TYP_ParseInteger limits the magnitude to 2147483647;
  // -2147483648 cannot be entered as a text.
  i32 minimum = -2147483647;
  i32 maximum = 2147483647;
  u32 width = 4;
  switch (TYP_Class(root)) {
    case 133:  // Boolean: 0 or 1 (a negative Boolean would be stored otherwise)
      src = TYP_NamesOf(declared, params);
      minimum = 0;
      // With plain captions or none, only 0 and 1 are Booleans. A type list or named values supply
      // their own codes as values, so there the full positive range is open.
      maximum = src.names.listType == TYP_TAGLIST || src.names.listType == 0 ? 1 : 2147483647;
      break;
    case 139:  // Option
      src = TYP_NamesOf(declared, params);
      // Options without a type list or named values stop at 65535.
      if (src.names.listType != TYP_TYPELIST && src.names.listType != TYP_NAMEDVALUES) {
        maximum = 65535;
      }
      break;
    case 134:
      minimum = -32767;
      maximum = 32767;
      width = 2;
      break;
    default:
      break;
  }
  checkOutSize(outSize, width, declared);
  i32 v = 0;
  u32 consumed = 0;
  ErrorCode code = TYP_EvalNameOrNumber(&v, text, length, &consumed, src, params);
  // The range is also tested after an invalid rest, because v then holds the part that was read.
  // For an int16 "40000x" becomes a range error and not an invalid text, since 40000 is above
  // 32767.
  if ((code == 0 || code == TYP_ERR_EVAL_INVALID) && (v < minimum || v > maximum)) {
    code = TYP_ERR_EVAL_RANGE;
  }
  *position += consumed;
  if (code == 0 || ERR_IsCaught(catches, code)) {
    // With these three codes there is no usable value and the destination keeps its old contents.
    // A caught invalid rest does store the part read: "12x" stores 12 and the returned code tells
    // of the rest.
    if (code != TYP_ERR_EVAL_EMPTY && code != TYP_ERR_EVAL_MINUS && code != TYP_ERR_EVAL_RANGE) {
      if (width == 2) {
        store<i16>(out, static_cast<i16>(v));
      } else {
        store<i32>(out, v);
      }
    }
    return code;
  }
  TYP_RaiseNameError(code, src, declared, outSize, text, length, consumed, minimum, maximum);
}

ErrorCode byteEvaluate(void* out, u32 outSize, TypeCode root, TypeCode declared, const char* text,
                       u32 length, u32* position, const CatchList* catches, const TypParam*) {
  requireSubtype0(root);
  checkOutSize(outSize, 1, declared);
  // The position moves even when the code is caught, so the caller can see where reading stopped.
  // The bounds 0 and 255 go along for the error text.
  auto fail = [&](ErrorCode code, u32 at) {
    *position += at;
    return evalFail(code, catches, declared, outSize, text, length, at,
                    {ArgInt(1, 0), ArgInt(2, 255)});
  };
  if (length == 0) return fail(TYP_ERR_EVAL_EMPTY, 0);
  u32 n = length;
  while (n > 0 && text[n - 1] == ' ') n--;
  // A text of blanks only is the blank itself.
  if (n == 0) n = 1;
  // Without a bracket form the first character is the value, and anything after it other than
  // trailing blanks is an error at offset 1.
  u32 value = static_cast<u8>(text[0]);
  u32 used = 1;
  // "<65>" is byte 65, with i ending at 3 and used at 4. At most three digits are taken. "<" on
  // its own is the character itself, which is why the form needs more than one character.
  if (n > 1 && text[0] == '<') {
    u32 i = 1;
    u32 number = 0;
    while (i < n && i < 4 && isDigit(static_cast<u8>(text[i]))) {
      number = number * 10 + static_cast<u32>(text[i] - '0');
      i++;
    }
    // Once a digit follows "<" the text is held to the bracket form: "<65" fails at offset 3 for
    // the missing ">", and "<300>" is a range error at offset 5.
    if (i > 1) {
      if (i >= n || text[i] != '>') return fail(TYP_ERR_EVAL_INVALID, i);
      if (number > 255) return fail(TYP_ERR_EVAL_RANGE, i + 1);
      value = number;
      used = i + 1;
    }
  }
  if (used < n) return fail(TYP_ERR_EVAL_INVALID, used);
  store<u8>(out, static_cast<u8>(value));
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
  // A negative largest size means that the type sets no limit of its own, and only the general one
  // applies.
  const i32 declaredMax = TYP_MaxSize(declared);
  if (declaredMax >= 0 && static_cast<u32>(declaredMax) < limit)
    limit = static_cast<u32>(declaredMax);
  // The terminator needs a byte too: a limit of 31 takes 30 characters. An outSize of 0 gives a
  // limit of 0, so even an empty text raises. A text that does not fit is never cut, and the catch
  // list is not asked.
  if (limit < length + 1) {
    evalRaise(TYP_ERR_EVAL_TEXT_LONG, declared, limit ? limit - 1 : 0, text, length, 0);
  }
  // Blanks at both ends are part of a Text and are kept, unlike in codeEvaluate.
  std::memcpy(out, text, length);
  static_cast<char*>(out)[length] = 0;
  *position += length;
  return 0;
}

bool numericCode(const TypParam* params) {
  const void* p = nullptr;
  TYP_PickParams(params, {{TYP_NUMERICCODE, &p}});
  // The parameter must be present and hold exactly 1; other values leave the Code free.
  return p && load<i32>(p) == 1;
}

ErrorCode codeEvaluate(void* out, u32 outSize, TypeCode root, TypeCode declared, const char* text,
                       u32 length, u32* position, const CatchList*, const TypParam* params) {
  requireSubtype0(root);
  // Blanks around a Code do not belong to it. Offsets in errors still count from the untrimmed
  // text, hence the start added to them below.
  u32 start = 0;
  while (start < length && text[start] == ' ') start++;
  u32 end = length;
  while (end > start && text[end - 1] == ' ') end--;
  u32 n = end - start;
  // A size of 0 is taken as the type's largest size: never an unbounded write.
  u32 room = outSize == 0 ? static_cast<u32>(TYP_CODE_MAXSIZE) : outSize;
  // Two bytes beyond the characters are needed: the prefix in front and the terminator behind.
  // "AB" takes 4 bytes.
  if (room < n + 2) {
    evalRaise(TYP_ERR_EVAL_CODE_LONG, declared, room >= 2 ? room - 2 : 0, text, length, 0);
  }
  // This limit holds whatever room the caller has. It also bounds the local buffer filled below,
  // so it must stay ahead of that loop.
  if (n > TSTR_CODE_MAX) {
    TextArg t(text + start, n);
    ERR_RaiseArgs(TSTR_ERR_CODE_LONG, {ArgInt(1, n), ArgText(2, t.s)});
  }
  // A numeric Code has digits only, no leading zero, and lies in 1..2147483647, so each number has
  // one spelling. An empty Code passes.
  if (n > 0 && numericCode(params)) {
    const char* s = text + start;
    if (s[0] == '0') {
      *position += start;
      evalRaise(TYP_ERR_EVAL_INVALID, declared, room - 2, text, length, start);
    }
    // The digits are tested one by one first because TYP_ParseInteger would also accept a minus
    // sign and thousands separators.
    for (u32 i = 0; i < n; i++) {
      if (!isDigit(static_cast<u8>(s[i]))) {
        *position += start + i;
        evalRaise(TYP_ERR_EVAL_INVALID, declared, room - 2, text, length, start + i);
      }
    }
    i32 v = 0;
    u32 used = 0;
    if (TYP_ParseInteger(&v, s, n, &used) != 0) {
      *position += start;
      evalRaise(TYP_ERR_EVAL_RANGE, declared, room - 2, text, length, start,
                {ArgInt(1, 1), ArgInt(2, 2147483647)});
    }
  }
  // The Code is put together aside and copied in one go, so an error raised above leaves the
  // destination as it was.
  u8 code[TYP_CODE_MAXSIZE];
  code[0] = 0;
  for (u32 i = 0; i < n; i++) code[1 + i] = CHT_Upper(static_cast<u8>(text[start + i]));
  code[1 + n] = 0;
  // The prefix is derived from the finished text, so the characters and the terminator must be in
  // place before this call.
  TSTR_SetCodePrefix(code);
  std::memcpy(out, code, n + 2);
  *position += length;
  return 0;
}

ErrorCode typeCodeEvaluate(void* out, u32 outSize, TypeCode root, TypeCode declared,
                           const char* text, u32 length, u32* position, const CatchList* catches,
                           const TypParam* params) {
  requireSubtype0(root);
  checkOutSize(outSize, 2, declared);
  TypNameSource src{};
  // Names come from the declared type if it lists types itself. Otherwise they come from the type
  // list parameter, and without one there are no names at all.
  TYP_GetValueNames(declared, &src.names);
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
  // Code 0 is accepted even though no list holds it. Any other number must be in the list, so
  // without a list every code but 0 is out of range.
  if ((code == 0 || code == TYP_ERR_EVAL_INVALID) && v != 0 &&
      (v < 0 || v > 0xFFFF || !typeListHolds(src.names.data, static_cast<TypeCode>(v)))) {
    code = TYP_ERR_EVAL_RANGE;
  }
  *position += consumed;
  if (code == 0 || ERR_IsCaught(catches, code)) {
    if (code == 0 || code == TYP_ERR_EVAL_INVALID) store<u16>(out, static_cast<u16>(v));
    return code;
  }
  TYP_RaiseNameError(code, src, declared, outSize, text, length, consumed, 0, 65535);
}

ErrorCode bytesEvaluate(void* out, u32 outSize, TypeCode root, TypeCode declared, const char* text,
                        u32 length, u32* position, const CatchList* catches,
                        const TypParam* params) {
  if (root != TYP_VARBYTES && root != TYP_VALUEREF) TYP_RaiseTypeError(root, TYP_ERR_BAD_SUBTYPE);
  // A reference is written as two 32-bit words, variable bytes as one.
  checkOutSize(outSize, root == TYP_VALUEREF ? 8 : 4, declared);
  BytesCaptions c;
  bytesCaptions(&c, root, params);
  TypNameSource src{};
  src.names = TypValueNames{TYP_TAGLIST, c.list, nullptr};
  i32 v = 0;
  u32 consumed = 0;
  ErrorCode code = TYP_EvalNameOrNumber(&v, text, length, &consumed, src, params);
  *position += consumed;
  if (code == 0 || ERR_IsCaught(catches, code)) {
    if (code == 0 || code == TYP_ERR_EVAL_INVALID) {
      // A text can only say whether data exists, not what it is. The reference gets the exists
      // flag or 0 as its first word and 0 as its second; no block is created.
      if (root == TYP_VALUEREF) {
        ValueRef r{v != 0 ? TYP_REF_HANDLE_EXISTS : 0u, 0u};
        std::memcpy(out, &r, sizeof r);
      } else {
        store<u32>(out, static_cast<u32>(v));
      }
    }
    return code;
  }
  TYP_RaiseNameError(code, src, declared, outSize, text, length, consumed, -2147483647, 2147483647);
}

// ---- class 42: format texts
// ---------------------------------------------------------------------------

i32 specSize(TypeCode type, const void* value) {
  // The subtype is tested before the null value, so a wrong type raises even without a value. The
  // size counts the end byte: {3, 0, 4, 0, 0} has size 5. A text with no end inside the limit has
  // the largest size.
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
  // Both subtypes are named by the class's text: the id 0x2A0001 of the
  // target's own name would be the text of the separators (0x2A8001 without
  // its override bit).
  TYP_FormatTextLookup(buffer, size, TYP_Class(type) << 16);
}

TypeCode specBase(TypeCode type) {
  if (type == TYP_FORMATSPEC) return type;
  // The target parameter is stored as a type code, which is why targetOf reads it as a u16.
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
  return load<u16>(t);
}

constexpr u32 NAMES_SIZE = 1024;

// The field names of a type and the option names, as caption lists.
struct FormatNames {
  // Values of the field list are field codes less 3: for Integer "Sign" is value 0 and code 3.
  // Values of the option list are the option codes themselves. specEvaluate adds the 3 and
  // specFormat takes it off again.
  u8 fields[NAMES_SIZE];
  u8 options[NAMES_SIZE];
  explicit FormatNames(TypeCode target) {
    captionList(fields, sizeof fields,
                (TYP_Class(target) << 16) + TYP_ID_FIELD_NAMES + TYP_Subtype(target));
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
    while (i < n && i < 4 && isDigit(static_cast<u8>(text[i]))) {
      number = number * 10 + static_cast<u32>(text[i] - '0');
      i++;
    }
    // Without digits or a closing ">" the "<" counts as an ordinary character, and the result is
    // 1. Callers tell the two forms apart by whether more than one character was used.
    if (i > 1 && i < n && text[i] == '>') {
      if (number > 255) *status = TYP_ERR_EVAL_RANGE;
      *value = number;
      return i + 1;
    }
  }
  *value = static_cast<u8>(text[0]);
  return 1;
}

// Compiles a readable format text into codes. Ordinary characters are copied; at each "<" a byte
// value is tried first, then a field name, then an option name. Each piece is stored whole by put
// or not at all, and every way out after the names are set up goes through finish, which ends the
// compiled text. For an Integer "<Sign><Integer,6>" compiles to 3, 0, 4, 6, 0.
ErrorCode specEvaluate(void* out, u32 outSize, TypeCode root, TypeCode, const char* text,
                       u32 length, u32* position, const CatchList* catches,
                       const TypParam* params) {
  if (root != TYP_FORMATSPEC) TYP_RaiseTypeError(root, TYP_ERR_BAD_SUBTYPE);
  TypeCode target = targetOf(params);
  u8* o = static_cast<u8*>(out);
  // finish writes the end byte within outSize, so there must be at least one byte before anything
  // else is done.
  if (outSize == 0) evalRaise(TYP_ERR_EVAL_TEXT_LONG, target, 0, text, length, 0);
  FormatNames names(target);
  TypNameSource fieldNames{{TYP_TAGLIST, names.fields, nullptr}};
  TypNameSource optionNames{{TYP_TAGLIST, names.options, nullptr}};
  // Characters below 32 end the text.
  u32 n = 0;
  while (n < length && static_cast<u8>(text[n]) >= 32) n++;

  u32 used = 0;  // bytes of the compiled text
  u32 pos = 0;
  // The end byte is written for errors too: when the code is caught, the destination holds a
  // complete format text of the pieces before the error.
  auto finish = [&](ErrorCode code, u32 where) -> ErrorCode {
    o[used < outSize ? used : outSize - 1] = 0;
    *position += where;
    if (code == 0) return 0;
    return evalFail(code, catches, target, outSize, text, length, where);
  };
  auto put = [&](std::initializer_list<u8> bytes) -> bool {
    // The extra 1 keeps a byte for the end. Since the test covers the whole piece, no code is
    // stored without its operands.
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
      // A ">" outside a bracket form is an ordinary character and is copied like the rest.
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
    // One character used means that only the "<" itself was read, so this is a name and not a byte
    // value.
    if (k > 1) {
      if (status) return finish(status, start);
      // Values below 32 would be read back as format codes, not as characters.
      if (value < 32) return finish(TYP_ERR_EVAL_INVALID, start);
      if (!put({static_cast<u8>(value)})) return tooLong(start);
      pos += k;
      continue;
    }

    // A field: <name> or <name,width>.
    i32 v = 0;
    u32 consumed = 0;
    ErrorCode code = TYP_EvalNameOrNumber(&v, s, rest, &consumed, fieldNames, nullptr);
    // An invalid rest is expected here, as the ">" or "," follows the name. The test of the next
    // character keeps a field from taking the start of a longer option: for a Boolean "<Numbers>"
    // first matches the field "Number" with 6 characters, but an "s" follows, so it goes on to the
    // options.
    if ((code == 0 || code == TYP_ERR_EVAL_INVALID) && consumed > 0 && v >= 0 &&
        v + 3 <= TYP_FC_LAST_FIELD &&
        (at(pos + 1 + consumed) == '>' || at(pos + 1 + consumed) == ',')) {
      u32 width = 0;
      u32 q = pos + 1 + consumed;
      if (at(q) == ',') {
        u32 e = untilClose(q + 1);
        i32 w = 0;
        u32 wUsed = 0;
        // The width is stored in one byte, hence the limit of 255. An empty width, as in
        // "<Sign,>", is a syntax error; leaving out the comma means width 0.
        if (TYP_ParseInteger(&w, text + q + 1, e - q - 1, &wUsed) != 0 || w < 0 || w > 255) {
          return syntax(q + 1);
        }
        width = static_cast<u32>(w);
        q = e;
      }
      if (q >= n || text[q] != '>') return syntax(q);
      if (!put({static_cast<u8>(v + 3), static_cast<u8>(width)})) return tooLong(start);
      pos = q + 1;
      continue;
    }

    // An option: <name,value>, or <name> for the flags 21 and 22.
    v = 0;
    consumed = 0;
    code = TYP_EvalNameOrNumber(&v, s, rest, &consumed, optionNames, nullptr);
    // An option may also be given by its number. The lookup of entry v + 1 makes sure that such a
    // number stands for an option that exists.
    if ((code == 0 || code == TYP_ERR_EVAL_INVALID) && consumed > 0 && v > 0 && v < 32 &&
        TAG_Find(names.options, static_cast<u16>(v + 1))) {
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
        // An empty range is kept away from TYP_Evaluate, which takes a length of 0 to mean "up to
        // the terminator" and would read the rest of the format text.
        ErrorCode pc = e > q ? TYP_Evaluate(&places, sizeof places, TYP_DECIMALPLACES, text + q,
                                            e - q, &pUsed, nullptr)
                             : TYP_ERR_EVAL_INVALID;
        if (pc != 0) return syntax(q);
        if (e >= n) return syntax(e);
        // Two 16-bit numbers, low byte first, as TYP_ReadFieldOptions and TYP_RunFormat put them
        // together again. A minimum of 2 and a maximum of 5 give 2, 0, 5, 0 after the code.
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
        operand = static_cast<u32>(number) & 0xFF;
        q = e;
      } else {
        ErrorCode bs = 0;
        // The operand is read as one character and not up to the next ">", so that ">" itself can
        // be given: in "<Fill Character,>>" the first ">" is the fill and the second closes the
        // option.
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
  char s[200];
  u32 n = 0;
  void add(const char* t, u32 len) {
    // One byte is kept for the terminator, so 199 characters fit. The call raises and does not
    // return, so the copy below stays within the buffer.
    if (n + len + 1 > sizeof s) TYP_CheckOutputOverflow();
    std::memcpy(s + n, t, len);
    n += len;
    s[n] = 0;
  }
  void add(const char* t) { add(t, static_cast<u32>(std::strlen(t))); }
  // A character as a byte value: control characters and "<" as "<n>".
  void addByte(u8 c) {
    // "<" has to be written as "<60>", or specEvaluate would take it for the start of a field or
    // option. The digits are placed from b + 1 on to leave room for the bracket.
    if (c < 32 || c == '<') {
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

// The reverse of specEvaluate: it walks the compiled codes and writes them with the names of the
// target type. The text is composed in a scratch buffer and then goes through the format of
// TYP_TEXT, so the caller's format text applies to the written form and not to the value.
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
    if (c >= 32) {
      w.addByte(c);
      p++;
      continue;
    }
    if (c >= TYP_FC_FIRST_FIELD && c <= TYP_FC_LAST_FIELD) {
      addName(w, names.fields, c - 3);
      // A width of 0 is what a field without a width compiles to, so it is left out.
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
      DecimalPlaces places{static_cast<u16>(p[1] | p[2] << 8), static_cast<u16>(p[3] | p[4] << 8)};
      char t[64];
      u32 r = TYP_Format(t, sizeof t, &places, TYP_DECIMALPLACES, nullptr, nullptr);
      // The lower 16 bits of a format result are the length, the upper ones the alignment.
      w.add(t, r & 0xFFFF);
      w.add(">");
    }
    // Codes 2 and 23 and those never produced are left out.
    p += TYP_FormatCodeBytes(c);
  }
  return TYP_Format(out, outSize, w.s, TYP_TEXT, format, params);
}

// ---- class 41: evaluation options
// -----------------------------------------------------------------------

TypeCode evalOptionBase(TypeCode type) { return type == TYP_EXACTNAMES ? TYP_RAW : type; }

// The entries go by position; in use are size, name, base, walk, largest size, evaluate and
// format. The other methods are null, and code that uses the table must test for that.
const TypeDispatcher g_formatSpec = {specSize, specName,     specBase,  specWalk,
                                     nullptr,  nullptr,      nullptr,   specMaxSize,
                                     nullptr,  specEvaluate, specFormat};
const TypeDispatcher g_evalOptions = {nullptr, nullptr, evalOptionBase, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr,        nullptr, nullptr};

}  // namespace

// Runs the format of a class with built-in standard formats.
u32 TYP_RunClassFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode declared,
                       const u8* format, const TypParam* params, const u8* const* standards,
                       u8 alignment, TypFieldWriter writer) {
  // Everything not set here starts as zero: no numeric flag, no separator, no precision. The
  // standards array must have three entries, as the count below is fixed.
  FormatContext ctx{};
  ctx.type = root;
  ctx.declaredType = declared;
  ctx.value = value;
  ctx.alignment = alignment;
  ctx.fill = TYP_CH_BLANK;
  ctx.standards = standards;
  ctx.standardCount = 3;
  ctx.params = params;
  return TYP_RunFormat(out, outSize, format, writer, &ctx);
}

// ---- separators
// -----------------------------------------------------------------------------------------

char TYP_FillChar(u32 code) {
  // Code 0 means no character. Codes 1 to 5 are looked up at the time of use, so code 3 gives '*';
  // any higher code is the character itself, such as 46 for '.'.
  if (code == 0) return 0;
  if (code <= 5) return TYP_Separators[code - 1];
  return static_cast<char>(code);
}

u32 TYP_SetSeparators(const char* decimalText, const char* thousandsText) {
  // A text counts only if it is exactly one character; a null, empty or longer one keeps the
  // present separator.
  char decimal = TYP_Separators[0];
  char thousands = TYP_Separators[1];
  if (decimalText && decimalText[0] && !decimalText[1]) decimal = decimalText[0];
  if (thousandsText && thousandsText[0] && !thousandsText[1]) thousands = thousandsText[0];
  // Equal separators would make every number text ambiguous: such a change
  // is refused as a whole.
  if (decimal == thousands) return 0;
  // The result is 0 both when nothing changed and when the change was refused. Both new characters
  // are compared before either is stored, so exchanging the two separators in one call works.
  u32 changed = decimal != TYP_Separators[0] || thousands != TYP_Separators[1];
  TYP_Separators[0] = decimal;
  TYP_Separators[1] = thousands;
  return changed;
}

void TYP_LoadSeparators() {
  char text[TEXT_MAX_CHARS + 1];
  u32 n = TYP_FormatTextLookup(text, sizeof text, TYP_ID_SEPARATORS);
  if (n == 0) {
    std::memcpy(text, ",.", 3);
    n = 2;
  }
  // The text must be two characters, decimal separator first. Only a missing text falls back to
  // the default; one of another length raises and leaves the separators as they were.
  if (n != 2) ERR_RaiseArgs(TYP_ERR_FMT_SEPARATORS, {ArgText(1, text)});
  TYP_Separators[0] = text[0];
  TYP_Separators[1] = text[1];
}

// ---- the format engine
// ------------------------------------------------------------------------------------

u32 TYP_FormatCodeBytes(u8 c) {
  // The length of a code with its operands. Every walk over a format text steps by this, so a new
  // code with operands must be entered here, or its operands would be read as codes. Code 0 and
  // characters from 32 on count one byte.
  if (c == TYP_FC_PRECISION) return 5;
  if ((c >= 1 && c <= 14) || c == 23 || (c >= 25 && c <= 27) || c == 29) return 2;
  return 1;
}

// Raises whenever it is called; the test for room is made by the caller.
void TYP_CheckOutputOverflow() { ERR_Raise(TYP_ERR_FMT_OVERFLOW); }

// Reads the run of modifiers directly after a field and stops at the first other byte. A later
// modifier replaces an earlier one of the same kind. The bytes p[1] to p[4] are read without a
// test, so the text must be a bounded copy with its zero tail.
void TYP_ReadFieldOptions(FieldOptions* o, const u8** format) {
  const u8* p = *format;
  for (;;) {
    u8 c = *p;
    if (c < 24 || c > 30) break;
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
        o->precisionMin = static_cast<u16>(p[1] | p[2] << 8);
        o->precisionMax = static_cast<u16>(p[3] | p[4] << 8);
        o->hasPrecision = 1;
        break;
      default:
        break;  // 24 and 28 are markers
    }
    p += TYP_FormatCodeBytes(c);
  }
  *format = p;
}

u32 TYP_PlaceField(const FieldOptions* o, char* out, u32 room, const char* text, u32 length,
                   u32 width) {
  // The result is the length without the terminator and is below room in every case that follows.
  if (room == 0) return 0;
  // Without a width the text is written at its natural length; fill, first character and overflow
  // fill do not apply.
  if (width == 0) {
    if (length > room - 1) TYP_CheckOutputOverflow();
    std::memmove(out, text, length);
    out[length] = 0;
    return length;
  }
  if (width > room - 1) TYP_CheckOutputOverflow();
  // The overflow fill takes the place of the whole text: 12345 in width 3 with '*' becomes "***".
  // Without one the text is cut to its first characters.
  if (length > width && o->overflowFill) {
    std::memset(out, TYP_FillChar(o->overflowFill), width);
    out[width] = 0;
    return width;
  }
  if (length > width) length = width;
  if (o->fill) {
    // The text is set aside because the fill would destroy it if it lay in the output buffer.
    char aside[256];  // width is below 256
    std::memcpy(aside, text, length);
    std::memset(out, TYP_FillChar(o->fill), width);
    // Set after the fill and before the text, so it shows only where the text leaves the first
    // place free. "42" in width 5 with fill '*' and first character '$' gives "$**42" when aligned
    // right.
    if (o->firstChar) out[0] = TYP_FillChar(o->firstChar);
    if (o->alignment == TYP_ALIGN_LEFT) {
      std::memcpy(out, aside, length);
    } else {
      std::memcpy(out + width - length, aside, length);
    }
    out[width] = 0;
    return width;
  }
  // Without a fill there is no padding, and a text shorter than the width is returned at its own
  // length.
  std::memmove(out, text, length);
  out[length] = 0;
  return length;
}

u32 TYP_ListText(char* out, u32 outSize, const void* captions, i32 value) {
  if (!out || outSize == 0) return 0;
  out[0] = 0;
  // The entry id is value + 1 in 16 bits, so larger values would wrap round to the ids of other
  // entries.
  if (!captions || value < 0 || value >= 65534) return 0;
  const u8* e = TAG_Find(captions, static_cast<u16>(value + 1));
  if (!e) return 0;
  const char* t = reinterpret_cast<const char*>(TAG_EntryData(e));
  u32 n = textLength(t, TAG_DataLen(e));
  // A caption that is too long is cut without an error, unlike a field in TYP_PlaceField.
  if (n > outSize - 1) n = outSize - 1;
  std::memcpy(out, t, n);
  out[n] = 0;
  return n;
}

// Walks a format text, copies its characters, hands each field to the writer and keeps options
// found outside a field in the context. The output room always includes the terminator, so each
// piece must be strictly shorter than what is left.
u32 TYP_RunFormat(char* out, u32 outSize, const u8* format, TypFieldWriter writer,
                  FormatContext* ctx) {
  if (outSize == 0) TYP_CheckOutputOverflow();
  // Level 0 is the format text itself, levels 1..3 called standard formats.
  u8 text[4][FMT_COPY];
  // resume[d] is the place in level d - 1 at which to go on when level d ends.
  const u8* resume[4] = {};
  int depth = 0;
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
      // The number is tested even where the nesting limit would skip the call, so an unknown
      // standard format raises in either case.
      u8 k = p[1];
      if (k >= ctx->standardCount) {
        ERR_RaiseArgs(TYP_ERR_FMT_NO_STANDARD, {ArgInt(1, k), typeArg(2, ctx->type)});
      }
      p += 2;
      // At the deepest level a further call is passed over without an error, which is what ends a
      // standard format that calls itself.
      if (depth == 3) continue;
      resume[++depth] = p;
      // Each level has its own buffer, so the calling text is still intact when p returns to it.
      boundedCopy(text[depth], ctx->standards[k]);
      p = text[depth];
      continue;
    }
    if (c >= TYP_FC_FIRST_FIELD && c <= TYP_FC_LAST_FIELD) {
      u32 width = p[1];
      p += 2;
      // The writer may move p over the modifiers it reads, so p must already stand behind the
      // field's two bytes.
      i32 r = writer(o, room, ctx, c, width, &p);
      // Modifiers the writer did not read belong to the field all the same.
      while (*p >= 24 && *p <= 30) p += TYP_FormatCodeBytes(*p);
      // An abandoned field drops the whole output, including what was written before it. The
      // result has length 0 but still carries the alignment.
      if (r == TYP_FIELD_ABANDON) {
        out[0] = 0;
        return static_cast<u32>(ctx->alignment) << 16;
      }
      if (r == TYP_FIELD_NOTHING) continue;
      // A width that does not fit raises even if the writer put out fewer characters, so overflow
      // does not depend on the value.
      if (static_cast<u32>(r) >= room || width >= room) TYP_CheckOutputOverflow();
      o += r;
      room -= static_cast<u32>(r);
      continue;
    }
    if (c >= 32) {
      const u8* s = p;
      while (*p >= 32) p++;
      u32 n = static_cast<u32>(p - s);
      if (n >= room) TYP_CheckOutputOverflow();
      std::memcpy(o, s, n);
      o += n;
      room -= n;
      continue;
    }
    // Options outside a field stay in force for the rest of the walk, also after a called standard
    // format has ended, since all levels share the one context.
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
        ctx->precisionMin = static_cast<u16>(p[1] | p[2] << 8);
        ctx->precisionMax = static_cast<u16>(p[3] | p[4] << 8);
        ctx->hasPrecision = 1;
        break;
      default:
        break;  // 2 x, 23 x, markers and codes without a meaning
    }
    p += TYP_FormatCodeBytes(c);
  }
  *o = 0;
  // Length in the lower 16 bits, alignment in the upper ones; callers that need only the length
  // mask it with 0xFFFF.
  return static_cast<u32>(o - out) | static_cast<u32>(ctx->alignment) << 16;
}

// ---- entry points
// ------------------------------------------------------------------------------------------

u32 TYP_Format(char* out, u32 outSize, const void* value, TypeCode type, const u8* format,
               const TypParam* params) {
  // The root type chooses the method and the layout of the value. The declared type is passed
  // along because names and limits may belong to it and not to its root.
  TypeCode root = TYP_RootType(type);
  return TYP_FormatMethod(root)(out, outSize, value, root, type, format, params);
}

ErrorCode TYP_Evaluate(void* out, u32 outSize, TypeCode type, const char* text, u32 length,
                       u32* position, const TypParam* params) {
  CatchList catches;
  // The expected codes are taken first, so they serve this call alone and a nested evaluation
  // starts without them.
  TYP_TakeEvalCatches(&catches);
  if (!text) text = "";
  // A length of 0 means "up to the terminator", so an empty piece of a longer text cannot be
  // passed this way. A terminator counted in the length is taken off.
  if (length == 0) {
    length = static_cast<u32>(std::strlen(text));
  } else if (text[length - 1] == 0) {
    length--;
  }
  u32 local = 0;
  // The methods add to the position and do not set it, so it must be a valid address and start at
  // 0.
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
  // The output is always filled to outSize - 1 characters. With outSize 10 and a text of 4 the pad
  // is 5: all in front when aligned right, 3 in front and 2 behind when centred.
  u32 pad = outSize - 1 - length;
  u32 front = 0;
  if (alignment == TYP_ALIGN_RIGHT) {
    front = pad;
  } else if (alignment == TYP_ALIGN_CENTRE) {
    front = pad - pad / 2;
  }
  // The text has to move before the blanks are written, as the front blanks go over its old place;
  // the two ranges may overlap.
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
  // Without special characters nothing is ever quoted, and neither is an empty text. Blanks at
  // either end need quotes because TYP_EvaluateToken skips blanks after a token and many types
  // trim them.
  if (specials && *specials && n > 0) {
    quote = o[0] == ' ' || o[0] == '"' || o[n - 1] == ' ' ||
            std::strpbrk(std::string(o, n).c_str(), specials) != nullptr;
  }
  if (quote) {
    std::string q = "\"";
    for (u32 i = 0; i < n; i++) {
      // Quotes inside are doubled, which TYP_EvaluateToken undoes: a,"b with "," as special
      // becomes "a,""b".
      if (o[i] == '"') q += '"';
      q += o[i];
    }
    q += '"';
    // Quoting makes the text longer than what TYP_Format checked, so the room is tested again,
    // including the terminator.
    if (q.size() >= *room) TYP_CheckOutputOverflow();
    std::memcpy(o, q.data(), q.size());
    n = static_cast<u32>(q.size());
    o[n] = 0;
  }
  *out = o + n;
  *room -= n;
  // 1 says that there is no room left for another character and its terminator. The output pointer
  // stands on the terminator, so the next call appends there.
  return *room < 2 ? 1 : 0;
}

ErrorCode TYP_EvaluateToken(void* out, u32 outSize, TypeCode type, const char** text,
                            u32* remaining, u32* position, const char* specials,
                            const TypParam* params) {
  const char* t = *text;
  const u32 n = *remaining;
  std::string token;
  // Needed because a doubled quote is two source characters but one of the token. For "a""b" the
  // token is a"b with offsets 1, 2, 4 and a span of 6.
  std::vector<u32> sourceAt;  // source offset of each token character (quoted form)
  u32 tokenSource = 0;        // source characters the whole token spans
  bool quoted = specials && *specials && n > 0 && t[0] == '"';
  if (quoted) {
    u32 i = 1;
    // A missing closing quote is no error: the token then runs to the end of the text.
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
  // The expected code serves the first evaluation only. An invalid text then comes back with the
  // count of characters used, which decides below between a partly read token and a failure.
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
  // Stands at the first unread character, not behind the token, if only part of it was used. The
  // special character after the token is left for the caller.
  u32 advance = sourceOf(used);
  while (advance < n && t[advance] == ' ') advance++;
  *text = t + advance;
  *remaining = n - advance;
  if (position) *position += advance;
  return code;
}

// ---- evaluation helpers
// ---------------------------------------------------------------------------------------

ErrorCode TYP_ParseInteger(i32* out, const char* text, u32 n, u32* consumed) {
  *consumed = 0;
  // For an empty text and a lone minus sign nothing is stored in *out, so callers must not read it
  // after these two codes.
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
    // Thousands separators are skipped wherever they stand, without a test of their grouping: with
    // the default "." both "1.234" and "12.34" give 1234.
    if (thousands && c == static_cast<u8>(thousands)) continue;
    if (!isDigit(c)) {
      // Blanks up to the end count as read. Anything after the blanks makes the text invalid, and
      // the count then stops at the first blank.
      u32 k = i;
      while (k < n && text[k] == ' ') k++;
      if (k == n) {
        i = n;
      } else {
        code = TYP_ERR_EVAL_INVALID;
      }
      break;
    }
    // Tested before the digit is added: from 214748365 on, any further digit goes beyond
    // 2147483647. A magnitude of 214748364 may still take a digit and reach 2147483649 at most,
    // which the test after the loop catches.
    if (magnitude > 214748364) {
      code = TYP_ERR_EVAL_RANGE;
      break;
    }
    magnitude = magnitude * 10 + (c - '0');
  }
  *consumed = i;
  if (code == 0 && magnitude > 2147483647) code = TYP_ERR_EVAL_RANGE;
  if (magnitude > 2147483647) magnitude = 2147483647;
  i32 v = static_cast<i32>(magnitude);
  *out = negative ? -v : v;
  return code;
}

TypNameSource TYP_NamesOf(TypeCode declaredType, const TypParam* params) {
  TypNameSource s{};
  TYP_GetValueNames(declaredType, &s.names);
  // The names of the type itself come first; the caption list parameter only serves types that
  // have none.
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
      return NameWalk::safeTypeName(out, outSize, static_cast<TypeCode>(v));
    case TYP_NAMEDVALUES: {
      // Named values are searched by walking them, and the first entry with the value gives the
      // name. A name longer than the output is cut.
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
  // Only the presence of the parameter counts, not its value.
  const bool exact = exactValue != nullptr;
  u32 lead = 0;
  while (lead < length && text[lead] == ' ') lead++;
  u32 n = length - lead;
  while (n > 0 && text[lead + n - 1] == ' ') n--;
  const char* s = text + lead;
  // An empty text is replaced by one blank so that the comparison loop has something to work on;
  // the test of empty further down drops whatever it matched.
  bool empty = n == 0;
  const char* blank = " ";
  if (empty) {
    s = blank;
    n = 1;
  }
  // The number of leading digits decides later whether a name or a number was meant.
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
      // The name sharing the longest beginning with the text wins, so names may be shortened. On a
      // tie a complete name replaces an earlier one: "Integer" picks the entry "Integer" even if
      // "Integer Thousand" came first. Otherwise the first stays.
      if (m > best || (m == best && m == L)) {
        best = m;
        bestLength = L;
        bestValue = value;
      }
      if (m == n && n == L) break;
    } else {
      // With exact names only a complete name counts, and the longest such name wins; the text may
      // still go on after it.
      if (m == L && m > best) {
        best = m;
        bestLength = L;
        bestValue = value;
      }
      if (m == n) break;
    }
  }
  // A name must explain more than the leading digits do, or be complete. For "12" and a name "1st"
  // one character matches against two digits, so the text is read as the number 12.
  if (!empty && best > 0 && (best > d || best == bestLength)) {
    *out = bestValue;
    *consumed = lead + best + (best == n ? length - lead - n : 0);
    // Success needs the whole trimmed text; a rest gives the invalid code together with the value
    // found, which lets callers such as specEvaluate read a name out of a longer text. Blanks
    // around a full match count as consumed: "  Yes " gives 2 + 3 + 1 = 6.
    return best == n ? 0 : TYP_ERR_EVAL_INVALID;
  }
  i32 v = 0;
  u32 used = 0;
  ErrorCode code = TYP_ParseInteger(&v, s, empty ? 0 : n, &used);
  *consumed = lead + used + (used == n && !empty ? length - lead - n : 0);
  // An empty text, a lone minus or a number out of range leaves *out as the caller set it.
  if (code == 0 || code == TYP_ERR_EVAL_INVALID) *out = v;
  return code;
}

void TYP_RaiseNameError(ErrorCode code, const TypNameSource& source, TypeCode type, u32 outSize,
                        const char* text, u32 length, u32 consumed, i32 minimum, i32 maximum) {
  char choices[101];
  u32 k = 0;
  NameWalk walk(source.names);
  i32 value;
  const char* name;
  u32 len;
  while (walk.next(&value, &name, &len)) {
    // Names that are empty are left out, so no two commas stand together. The list is cut at 100
    // characters, which leaves the last byte for the terminator.
    if (len == 0) continue;
    if (k > 0 && k < 100) choices[k++] = ',';
    for (u32 i = 0; i < len && k < 100; i++) choices[k++] = name[i];
    if (k >= 100) break;
  }
  choices[k] = 0;
  // Only when there are names to show do the codes change to the forms that name the choices. A
  // caught code never gets here, so catch lists are written with the plain codes.
  if (k > 0) {
    if (code == TYP_ERR_EVAL_RANGE) code = TYP_ERR_EVAL_RANGE_NAMES;
    if (code == TYP_ERR_EVAL_INVALID) code = TYP_ERR_EVAL_INVALID_NAMES;
  }
  TextArg t(text, length);
  ERR_RaiseArgs(code,
                {ArgInt(1, minimum), ArgInt(2, maximum), ArgText(4, choices), typeArg(5, type),
                 ArgInt(3, outSize), ArgText(10, t.s), ArgInt(11, consumed)});
}

// ---- classes
// ------------------------------------------------------------------------------------------

void TYP_InstallFormatMethods() {
  // The sign list is built here and not by an initialiser, so this must run before integers are
  // formatted: until then the list has no "-" and negative numbers would show without a sign.
  std::memset(g_signCaptions, 0, sizeof g_signCaptions);
  TAG_Set(g_signCaptions, sizeof g_signCaptions, 1, "-", 2);
  struct Methods {
    u32 typeClass;
    TypFormatFn format;
    TypEvaluateFn evaluate;
  };
  // Boolean, int16, Integer and Option share one evaluate method, which tells them apart by the
  // class of the root type.
  const Methods kMethods[] = {
      {133, booleanFormat, integerEvaluate}, {134, integerFormat, integerEvaluate},
      {135, integerFormat, integerEvaluate}, {136, byteFormat, byteEvaluate},
      {139, optionFormat, integerEvaluate},  {45, textFormat, textEvaluate},
      {137, codeFormat, codeEvaluate},       {9, typeCodeFormat, typeCodeEvaluate},
      {132, bytesFormat, bytesEvaluate},
  };
  for (const Methods& m : kMethods) {
    TypeDispatcher* d = TYP_BuiltinDispatcher(m.typeClass);
    // A class without a built-in dispatcher is passed over. In the others only these two methods
    // are replaced, in the shared table, so the change holds for every user of the class.
    if (!d) continue;
    d->format = m.format;
    d->evaluate = m.evaluate;
  }
}

const TypeDispatcher* TYP_FormatSpecDispatcher() { return &g_formatSpec; }
const TypeDispatcher* TYP_EvalOptionsDispatcher() { return &g_evalOptions; }

u32 TYP_FormatBuiltinText(char* buffer, u32 size, u32 textId) {
  if (!buffer || size == 0) return 0;
  // This module's own texts come first and hide equal ids elsewhere; ids not in the table go to
  // the general lookup. A text too long for the buffer is cut and the cut length returned.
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

// Caption lists, class names and separators are all looked up through this pointer, so another
// function can supply other texts. The separators are read only when TYP_LoadSeparators runs, so
// it has to be called again after such a change.
TypTextFn TYP_FormatTextLookup = TYP_FormatBuiltinText;

}  // namespace rt
