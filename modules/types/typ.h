// typ.h: value types: the type-class registry, method dispatch and the type
// codes of the built-in value types.
//
// Every value the runtime stores, compares, formats or parses is tagged with a
// TypeCode (u16: high byte the type class, low byte the subtype). Behaviour is
// reached through one TypeDispatcher per class: a table of method functions.
// The registry keeps one dispatcher slot per class (256) and, per method, a
// cache per class that is filled from the dispatcher the first time a type of
// that class asks for the method; caches are never emptied, so classes are
// registered before first use (the runtime start registers the built-in ones).
//
// Parameter lists (type TYP_PARAMLIST) are explicit arrays of TypParam items
// ended by an item of type 0; every value is given by its address, fixed-size
// ones too. They are the same items as the tag list's typed value lists.
#pragma once

#include <initializer_list>

#include "rt/cpp_bridge.h"  // TYP_ERR_NO_METHOD, CPP_ValueSize
#include "rt/err.h"
#include "rt/rt_base.h"
#include "rt/taglist.h"

namespace rt {

// ---- type codes -------------------------------------------------------------
// TYP_INTEGER (0x8700), TYP_TEXT (0x2D00), TYP_ARGLIST (0x2802),
// TYP_ERRORARGS (0x2807) and TYP_PARAMLIST (0x2865) are in rt_base.h.

constexpr u32 TYP_Class(u32 type) { return (type >> 8) & 0xFF; }
constexpr u32 TYP_Subtype(u32 type) { return type & 0xFF; }

// Scalar types (classes 133..139, 45, 9, 132).
constexpr TypeCode TYP_BOOLEAN = 0x8500;       // u32, 0 false, 1 true
constexpr TypeCode TYP_INT16 = 0x8600;         // i16
constexpr TypeCode TYP_BYTE = 0x8800;          // u8, a character or a small number
constexpr TypeCode TYP_OPTION = 0x8B00;        // i32 index of a caption
constexpr TypeCode TYP_CODE = 0x8900;          // CodeText: u8 sort prefix, 0-terminated text
constexpr TypeCode TYP_TYPECODE = 0x0900;      // u16 TypeCode
constexpr TypeCode TYP_VARBYTES = 0x8400;      // raw bytes whose length the holder knows
constexpr TypeCode TYP_VALUEREF = 0x8402;      // ValueRef, two u32 words (BLOB reference)
constexpr TypeCode TYP_CAPTIONPARAM = 0x8464;  // parameter: caption list (base Text)
constexpr TypeCode TYP_LENGTHPARAM =
    0x8465;  // parameter: data length of a 0x8400 value (base Integer)

// Other built-in types (their classes live in their own modules).
constexpr TypeCode TYP_NULL = 0x0000;
constexpr TypeCode TYP_LANGUAGE = 0x0700;  // u16 LCID
constexpr TypeCode TYP_TAGGEDLIST = 0x0701;
constexpr TypeCode TYP_ML_TEXT = 0x0702;       // TagList: id LCID, data 0-terminated text
constexpr TypeCode TYP_ML_VALUE = 0x0703;      // TagList: id LCID, data caption list
constexpr TypeCode TYP_LIST = 0x0B00;          // TagList of any entries
constexpr TypeCode TYP_ENTRYID = 0x0B01;       // i32 entry id
constexpr TypeCode TYP_ENTRYNAME = 0x0B02;     // Text of at most 30 characters
constexpr TypeCode TYP_TYPEDTAGLIST = 0x0B03;  // TagList, entry id = type of its data
constexpr TypeCode TYP_ENTRYTYPE = 0x0B05;     // u16 entry id as a type code
constexpr TypeCode TYP_PROPLIST = 0x0B0A;      // property list, entry id = type of its data
constexpr TypeCode TYP_DYNARRAY = 0x0C00;
constexpr TypeCode TYP_TEXTID = 0x2800;       // u32 module << 16 | number
constexpr TypeCode TYP_ERRORCODE = 0x2801;    // u32
constexpr TypeCode TYP_TYPELIST = 0x2803;     // u16[] ended by 0
constexpr TypeCode TYP_NAMEDVALUES = 0x2804;  // u32[] ended by 0, plus a naming function
constexpr TypeCode TYP_DWORDLIST = 0x2805;    // u32[] ended by 0
constexpr TypeCode TYP_INLINEARGS = 0x2806;
constexpr TypeCode TYP_SID = 0x280A;
constexpr TypeCode TYP_CAPTIONLISTPARAM = 0x2864;  // parameter: a caption TagList
constexpr TypeCode TYP_TYPELISTPARAM = 0x2866;     // parameter: a 0-terminated u16 list
constexpr TypeCode TYP_TYPEDPTR = 0x2867;          // parameter item: explicit {type, pointer}
constexpr TypeCode TYP_NUMERICCODE = 0x286E;       // parameter: 1 = numeric code
constexpr TypeCode TYP_EXACTNAMES = 0x2901;        // parameter: names must match exactly
constexpr TypeCode TYP_FORMATSPEC = 0x2A00;        // format byte code, 0-terminated
constexpr TypeCode TYP_FORMATTARGET = 0x2A01;
constexpr TypeCode TYP_CHARTABLES = 0x2B00;
constexpr TypeCode TYP_DATE = 0x2E00;  // u32 2 x days + 1 + closing, 0 undefined
constexpr TypeCode TYP_TIME = 0x2E01;  // u32 ms since midnight + 1, 0 undefined
constexpr TypeCode TYP_DATE_FORMULA = 0x2E16;
constexpr TypeCode TYP_DECIMAL = 0x3200;  // 12 bytes packed BCD
constexpr TypeCode TYP_DECIMALPLACES = 0x320F;
constexpr TypeCode TYP_RAW = 0x8200;      // 0x82nn: nn raw bytes
constexpr TypeCode TYP_TAGLIST = 0x8A00;  // caption list: id value + 1, data text
constexpr TypeCode TYP_TYPEDVALUE = 0x8C00;
constexpr TypeCode TYP_POINTERS = 0xFF00;    // 0xFFnn: in-memory pointers
constexpr TypeCode TYP_TAGLISTPTR = 0xFFFF;  // parameter item: pointer to pointer to TagList

// Largest sizes of the variable-size scalar types.
constexpr i32 TYP_TEXT_MAXSIZE = 261;  // 260 characters and the terminator
constexpr i32 TYP_CODE_MAXSIZE = 262;  // prefix, 260 characters, terminator
constexpr i32 TYP_VARBYTES_MAXSIZE = 2000;
constexpr u8 TYP_CODE_PREFIX_TEXT = 255;  // prefix of a Code that is not all digits

// ---- error codes ----------------------------------------------------------
constexpr ErrorCode TYP_ERR_BAD_SUBTYPE = 0x1090002;  // a subtype the class does not define
// TYP_ERR_NO_METHOD 0x3090003 (cpp_bridge.h): the class has no such method
constexpr ErrorCode TYP_ERR_BAD_CLASS = 0x3090004;      // class outside 0..255
constexpr ErrorCode TYP_ERR_COPY_SIZE = 0x3090005;      // value longer than the destination
constexpr ErrorCode TYP_STATUS_NO_DEFAULT = 0x50B0064;  // returned: the type has no default

// Evaluation codes shared by the evaluate methods.
constexpr ErrorCode TYP_ERR_EVAL_EMPTY = 0x1290064;        // empty text where a value is needed
constexpr ErrorCode TYP_ERR_EVAL_TEXT_LONG = 0x1290065;    // Text longer than the destination
constexpr ErrorCode TYP_ERR_EVAL_RANGE = 0x529006F;        // out of range (catchable)
constexpr ErrorCode TYP_ERR_EVAL_INVALID = 0x5290070;      // not evaluable as the type (catchable)
constexpr ErrorCode TYP_ERR_EVAL_MINUS = 0x1290071;        // "-" without digits
constexpr ErrorCode TYP_ERR_EVAL_RANGE_NAMES = 0x129008D;  // out of range, choices shown
constexpr ErrorCode TYP_ERR_EVAL_INVALID_NAMES = 0x129008E;  // not evaluable, choices shown
constexpr ErrorCode TYP_ERR_EVAL_CODE_LONG = 0x1290097;      // Code longer than the destination

// ---- methods ----------------------------------------------------------------

// Method ids (the shared numbering of TYP_GetMethod).
constexpr u32 TYP_M_SIZE = 0x900;
constexpr u32 TYP_M_NAME = 0x901;
constexpr u32 TYP_M_BASE = 0x902;
constexpr u32 TYP_M_WALK = 0x903;
constexpr u32 TYP_M_ELEMENT = 0x904;
constexpr u32 TYP_M_DEFAULT = 0x905;
constexpr u32 TYP_M_VALUENAMES = 0x906;
constexpr u32 TYP_M_MAXSIZE = 0x907;
constexpr u32 TYP_M_COMPARE = 0x908;
constexpr u32 TYP_M_EVALUATE = 0x2900;
constexpr u32 TYP_M_FORMAT = 0x2A00;

// One item of a parameter list (see the top of this file):
//   type 0                      end of the list
//   TYP_TYPEDPTR (0x2867)       code = the value's type, ptr = the value
//   TYP_PARAMLIST (0x2865)      ptr = a nested TypParam list, searched in place
//   TYP_TYPEDTAGLIST (0x0B03)   ptr = a TagList whose entry ids are the types
//   TYP_TAGLISTPTR (0xFFFF)     ptr = a pointer to such a TagList
//   any other type              ptr = the value of that type
using TypParam = TagValue;
inline TypParam TypArg(TypeCode type, const void* value) { return TypParam{type, 0, value}; }
inline TypParam TypRef(TypeCode type, const void* value) {
  return TypParam{TYP_TYPEDPTR, type, value};
}
inline TypParam TypNested(const TypParam* list) { return TypParam{TYP_PARAMLIST, 0, list}; }
inline TypParam TypEnd() { return TypParam{0, 0, nullptr}; }

// Value-name lists (captions of Boolean and Option values, choices of type
// codes). listType 0: none; TYP_TAGLIST: data is a caption TagList (entry id
// value + 1); TYP_TYPELIST: data is a 0-terminated u16 array of type codes;
// TYP_NAMEDVALUES: data is a 0-terminated u32 array and namer names its entries.
using TypValueNamerFn = void (*)(char* buffer, u32 size, u32 index, const u32* values);
struct TypValueNames {
  TypeCode listType;
  const void* data;
  TypValueNamerFn namer;
};

// size: bytes of the value; with a null value the fixed size of the type, or
//   -1 when the size depends on the value. Called with the root type.
using TypSizeFn = i32 (*)(TypeCode type, const void* value);
// name: writes the type's display name, 0-terminated, into buffer (size > 0).
using TypNameFn = void (*)(char* buffer, u32 size, TypeCode type);
// base: the base type; the type itself when it has none.
using TypBaseFn = TypeCode (*)(TypeCode type);
// walk: visits the nested values of a value (list types call TYP_Walk on each
//   entry); a no-op for scalar types. Called with the root type.
using TypWalkFn = void (*)(void* value, TypeCode type, u32 phase);
// element: element of a compound value by key, its type into *outType; null
//   when absent.
using TypElementFn = const void* (*)(TypeCode type, const void* value, u32 key, TypeCode* outType);
// default: writes the default value of the type into buffer; 0, or a status.
using TypDefaultFn = ErrorCode (*)(void* buffer, u32 size, TypeCode type);
// value names: fills *out (listType 0 when the type has none).
using TypValueNamesFn = ErrorCode (*)(TypeCode type, TypValueNames* out);
// maximum size: the largest value size of the type, or -1 to defer.
using TypMaxSizeFn = i32 (*)(TypeCode type);
// compare: -1, 0 or 1. Called with the root type.
using TypCompareFn = i32 (*)(TypeCode type, const void* a, const void* b);
// evaluate: parses text (length characters, not 0-terminated necessarily)
//   into out; *position receives the characters consumed. Returns 0 or a code
//   that catches names; every other error is raised.
using TypEvaluateFn = ErrorCode (*)(void* out, u32 outSize, TypeCode rootType,
                                    TypeCode declaredType, const char* text, u32 length,
                                    u32* position, const CatchList* catches,
                                    const TypParam* params);
// format: writes the value as text into out; low 16 bits of the result the
//   length, high 16 bits the alignment code. A null format means standard
//   format 0.
using TypFormatFn = u32 (*)(char* out, u32 outSize, const void* value, TypeCode rootType,
                            TypeCode declaredType, const u8* format, const TypParam* params);

// The methods of one type class, in method-id order; null where the class has
// none. A class's methods switch on the subtype themselves.
struct TypeDispatcher {
  TypSizeFn size;
  TypNameFn name;
  TypBaseFn base;
  TypWalkFn walk;
  TypElementFn element;
  TypDefaultFn defaultValue;
  TypValueNamesFn valueNames;
  TypMaxSizeFn maxSize;
  TypCompareFn compare;
  TypEvaluateFn evaluate;
  TypFormatFn format;
};

// Any method, as TYP_GetMethod hands it out; cast to the method's type.
using TypAnyFn = void (*)();

// ---- registry -------------------------------------------------------------

// Stores the dispatcher in the class's slot and returns the one it replaced,
// or null when the slot was empty. A class outside 0..255 raises
// TYP_ERR_BAD_CLASS (%2 the class). Caches already filled stay as they are.
const TypeDispatcher* TYP_RegisterClass(const TypeDispatcher* dispatcher, i32 typeClass);
// The dispatcher registered for a class; null when none.
const TypeDispatcher* TYP_ClassDispatcher(u32 typeClass);
// Asks the class's dispatcher directly (no cache); a missing method raises
// TYP_ERR_NO_METHOD when raiseIfMissing, else gives null.
TypAnyFn TYP_GetMethod(TypeCode type, u32 methodId, u32 raiseIfMissing);

// Registers the built-in classes; a runtime start step. Also makes
// TYP_ValueSize the object bridge's value-size function (CPP_ValueSize).
void TYP_RegisterBuiltins();
// The built-in dispatcher of a class (133, 134, 135, 136, 139, 45, 137, 9,
// 132), changeable: the format and evaluate module fills its `format` and
// `evaluate` methods before their first use. Null for other classes.
TypeDispatcher* TYP_BuiltinDispatcher(u32 typeClass);

// ---- operations -----------------------------------------------------------

TypeCode TYP_RootType(TypeCode type);
TypeCode TYP_BaseType(TypeCode type);
// 1 when the root type is TYP_TEXT, 2 when it is TYP_CODE, else 0.
u32 TYP_TextKind(TypeCode type);
i32 TYP_ValueSize(TypeCode type, const void* value);
i32 TYP_MaxSize(TypeCode type);
i32 TYP_Compare(TypeCode type, const void* a, const void* b);
// Writes the type's name into buffer (size > 0) and returns its length.
u32 TYP_TypeName(char* buffer, u32 size, TypeCode type);
const void* TYP_GetElement(TypeCode type, const void* value, u32 key, TypeCode* outType);
// Callers compare the result with TYP_STATUS_NO_DEFAULT.
ErrorCode TYP_GetDefault(void* buffer, u32 size, TypeCode type);
void TYP_Walk(void* value, TypeCode type, u32 phase);
// Clears *out, then asks the type and each base type in turn (uncached) until
// one gives a list.
ErrorCode TYP_GetValueNames(TypeCode type, TypValueNames* out);
// Copies the value (TYP_ValueSize bytes) and returns its size; a size above
// the capacity raises TYP_ERR_COPY_SIZE (%2 the type).
i32 TYP_CopyValue(void* destination, u32 capacity, TypeCode type, const void* value);
// Raises code with %1 the type, %2 its class, %3 its subtype (see the
// registry file for when %1 is shown by name).
[[noreturn]] void TYP_RaiseTypeError(TypeCode type, ErrorCode code);
// Set while the registry calls a name method on behalf of an error report.
extern u32 TYP_NameProbe;

// The cached format and evaluate methods of a root type's class; a class
// without one raises TYP_ERR_NO_METHOD.
TypFormatFn TYP_FormatMethod(TypeCode rootType);
TypEvaluateFn TYP_EvaluateMethod(TypeCode rootType);

// Finds values in a parameter list by type: each wanted out receives a
// pointer to the value of the first item of its type (nested lists searched
// where they stand); outs of absent types are left unchanged. At most 10.
struct TypPick {
  TypeCode type;
  const void** out;
};
void TYP_PickParams(const TypParam* params, std::initializer_list<TypPick> wanted);

// Formatting and evaluating values. These two entry points are defined by the
// format and evaluate module, which builds on TYP_FormatMethod,
// TYP_EvaluateMethod and TYP_TakeEvalCatches.
// TYP_Format: resolves the root type and calls its class's format method;
//   params is a 0-terminated parameter list or null.
u32 TYP_Format(char* out, u32 outSize, const void* value, TypeCode type, const u8* format,
               const TypParam* params);
// TYP_Evaluate: length 0 means a 0-terminated text, a counted text whose last
//   byte is 0 is shortened by one; position (may be null) receives the
//   characters consumed. Takes the evaluation catch list for this one call.
ErrorCode TYP_Evaluate(void* out, u32 outSize, TypeCode type, const char* text, u32 length,
                       u32* position, const TypParam* params);

// The evaluation catch list: codes the next TYP_Evaluate returns instead of
// raising. TYP_TakeEvalCatches copies it into *out and clears it.
extern CatchList TYP_EvalCatch;
void TYP_ExpectEvalCodes(std::initializer_list<ErrorCode> codes);
void TYP_TakeEvalCatches(CatchList* out);

// ---- texts the types look up ------------------------------------------------

// Looks up a text by its TextId into buffer (size > 0) and returns its length,
// 0 when there is none. Type names are text class << 16 | subtype; Boolean's
// captions text 0x850428 ("No,Yes"). While the message texts run (txt.h) this
// reads them; before they start (and in tests that do without them) a small
// built-in table answers.
using TypTextFn = u32 (*)(char* buffer, u32 size, u32 textId);
extern TypTextFn TYP_TextLookup;
u32 TYP_BuiltinText(char* buffer, u32 size, u32 textId);
constexpr TextId TYP_TEXT_BOOLEAN_CAPTIONS = 0x850428;

// Compares two counted texts through collation table 1 (the sort order):
// -1, 0 or 1, the shorter first on equal prefixes. Until the character-table
// module sets its own function here, bytes compare as unsigned numbers.
using TypCollateFn = i32 (*)(const u8* a, u32 lengthA, const u8* b, u32 lengthB);
extern TypCollateFn TYP_CollateText;
i32 TYP_BytewiseCollate(const u8* a, u32 lengthA, const u8* b, u32 lengthB);

}  // namespace rt
