// err.h: error codes, catch lists and raising.
//
// Every operation of the runtime reports failure by raising an ErrorCode: the
// raise tells the blocks whose frames are being abandoned, composes the text as
// the innermost try region's report mode says, and jumps to that region.
// Operations that may fail in an expected way take a CatchList first; a code
// the list holds is returned instead of raised.
//
// Error arguments are an explicit typed list (ErrArg) instead of a stream of
// stack words: {argument number n (the text's %n), type, value}. Argument
// number -1 splices in a further list.
#pragma once

#include <initializer_list>
#include <span>

#include "rt/rt_base.h"

namespace rt {

// Bits of an ErrorCode.
constexpr u32 ERR_FLAG_ERROR = 0x01000000;
constexpr u32 ERR_FLAG_INTERNAL = 0x02000000;
constexpr u32 ERR_FLAG_CATCHABLE = 0x04000000;
inline u32 ERR_Number(ErrorCode c) { return c & 0xFFFF; }
inline u32 ERR_Module(ErrorCode c) { return (c >> 16) & 0xFF; }

// Modules of the error codes (and of text and message ids).
constexpr u32 OSL_MODULE = 0x01;
constexpr u32 TREE_MODULE = 0x05;
constexpr u32 MEM_MODULE = 0x06;
constexpr u32 LNG_MODULE = 0x07;
constexpr u32 TYP_MODULE = 0x09;
constexpr u32 VA_MODULE = 0x0A;
constexpr u32 TAG_MODULE = 0x0B;
constexpr u32 DA_MODULE = 0x0C;
constexpr u32 MEM_STACK_MODULE = 0x0F;
constexpr u32 FS_MODULE = 0x11;
constexpr u32 DEC_SUM_MODULE = 0x12;
constexpr u32 DB_MODULE = 0x13;
constexpr u32 KF_MODULE = 0x18;
constexpr u32 OSL_WIN32_MODULE = 0x1A;
constexpr u32 ERR_HYPERLINK_MODULE = 0x1E;
constexpr u32 ERR_MODULE = 0x27;
constexpr u32 ERR_TEXT_MODULE = 0x28;
constexpr u32 TYP_EVAL_MODULE = 0x29;
constexpr u32 TYP_FMT_MODULE = 0x2A;
constexpr u32 CHT_MODULE = 0x2B;
constexpr u32 COM_MODULE = 0x2C;
constexpr u32 TSTR_MODULE = 0x2D;
constexpr u32 DT_MODULE = 0x2E;
constexpr u32 TXT_MODULE = 0x2F;
constexpr u32 DEC_MODULE = 0x32;
constexpr u32 PM_MODULE = 0x5B;
constexpr u32 ADS_MODULE = 0x8E;
constexpr u32 NC_PAGE_MODULE = 0xE9;
constexpr u32 NC_TRANSPORT_MODULE = 0xF4;

// Codes of this module and its neighbours.
constexpr ErrorCode OSL_ERR_OUT_OF_MEMORY = 0x1010008;
constexpr ErrorCode ERR_ERR_NOT_CATCHABLE = 0x3270007;
// A C++ exception of a foreign kind crossed runtime frames (a fault of the
// program; the runtime's own errors never travel that way).
constexpr ErrorCode ERR_ERR_FOREIGN_EXCEPTION = 0x3270010;
// The start found a required entry of the installed services null (a fault
// of the layer that installed them); %1 names the entry (rt_services.h).
constexpr ErrorCode ERR_ERR_MISSING_SERVICE = 0x3270015;
constexpr ErrorCode ERR_TEXT_PLAIN_MESSAGE = 0x1280001;
constexpr ErrorCode ERR_TEXT_NO_TEXT = 0x1280002;
constexpr ErrorCode ERR_TEXT_LITERAL = 0x128000A;
// Statuses: returned, never raised.
constexpr ErrorCode OSL_STATUS_NO_MORE_FILES = 0x10001;
constexpr ErrorCode OSL_STATUS_STOP_SIGNAL = 0x10002;
constexpr ErrorCode TXT_STATUS_OVERRIDE = 0x2F0004;

// Message styles.
constexpr u32 ERR_STYLE_ERROR = 0x2030;
constexpr u32 ERR_STYLE_INTERNAL = 0x2010;
constexpr u32 ERR_STYLE_DEFAULT_BUTTON = 0x100000;
constexpr u32 ERR_STYLE_QUEUE = 0x200000;

// Answers of ERR_ShowMessageHook.
constexpr u32 ERR_ANSWER_NONE = 0;
constexpr u32 ERR_ANSWER_CANCEL = 2;
constexpr u32 ERR_ANSWER_YES = 6;
constexpr u32 ERR_ANSWER_NO = 7;

// ---- catch lists --------------------------------------------------------

constexpr int ERR_CATCH_MAX = 6;
struct CatchList {
  i32 count;  // -1 catches every error
  u32 codes[ERR_CATCH_MAX];
};
extern const CatchList ERR_CatchAll;
extern const CatchList ERR_CatchNone;

u32 ERR_IsCaught(const CatchList* list, ErrorCode code);
void ERR_CatchAdd(CatchList* list, ErrorCode code);
void ERR_CatchSet(CatchList* list, const ErrorCode* codes);

// ---- typed arguments ------------------------------------------------------

struct ErrArg;
using ErrArgs = std::span<const ErrArg>;

struct ErrArg {
  i32 n;            // the text's %n; -1 splices `list` in
  TypeCode type;    // TYP_INTEGER, TYP_TEXT, TYP_ERRORARGS, ...
  i64 num;          // Integer-like values
  const void* ptr;  // values held elsewhere: a zero-terminated text, a larger value
  ErrArgs list;     // the spliced list (n == -1)
};

// A value of type TYP_ERRORARGS: a code with its arguments. Element 0 is the
// code, element n argument n.
struct ErrorArgsValue {
  ErrorCode code;
  ErrArgs args;
};

inline ErrArg ArgInt(i32 n, i64 v) { return ErrArg{n, TYP_INTEGER, v, nullptr, {}}; }
inline ErrArg ArgText(i32 n, const char* s) { return ErrArg{n, TYP_TEXT, 0, s, {}}; }
inline ErrArg ArgValue(i32 n, TypeCode t, const void* p) { return ErrArg{n, t, 0, p, {}}; }
inline ErrArg ArgSplice(ErrArgs list) { return ErrArg{-1, TYP_ARGLIST, 0, nullptr, list}; }
inline ErrArg ArgErrorArgs(i32 n, const ErrorArgsValue* v) {
  return ErrArg{n, TYP_ERRORARGS, 0, v, {}};
}

// Finds argument n in a list, following splices; null when it is missing.
const ErrArg* ERR_FindArg(ErrArgs args, i32 n);

// ---- raising --------------------------------------------------------------

[[noreturn]] void ERR_Raise(ErrorCode code);
[[noreturn]] void ERR_RaiseArgs(ErrorCode code, std::initializer_list<ErrArg> args);
[[noreturn]] void ERR_RaiseCore(ErrorCode code, ErrArgs args);
[[noreturn]] void ERR_RaiseText(const char* text, ErrorCode code,
                                std::initializer_list<ErrArg> args = {});
[[noreturn]] void ERR_RaiseMessage(const char* text);

// The function that shows a message; returns the user's answer. The driver
// replaces it so that no runtime message ever reaches a screen.
using ErrShowHook = u32 (*)(char* text, u32 style, u32 defaultAnswer, ErrorCode code);
extern ErrShowHook ERR_ShowMessageHook;
u32 ERR_MessageBox(char* text, u32 style, u32 defaultAnswer, ErrorCode code);

// The raise's own state, exposed for the error buffer's text lookup.
extern u32 ERR_TextLookupActive;

}  // namespace rt
