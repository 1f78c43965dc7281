// tstr.h: the text functions of the runtime (TSTR_).
//
// Texts are 0-terminated OEM byte texts in fixed-size buffers; a buffer size
// counts the terminator. Every operation takes the size of what it writes and
// either truncates (the operations that say so) or raises TSTR_ERR_TOO_LONG
// when the result would not fit; none writes past the size it is given.
// Texts that are read are read up to their terminator only.
//
// Character classes are the class bits of the character tables (cht.h).
//
// Search flags (as STR_FindByte, str.h): TSTR_FIND_BACKWARD searches from the
// end; TSTR_FIND_DIFFERENT finds the first position that does not match;
// TSTR_FIND_END returns the end position instead of null when nothing is
// found (one past the end forwards, one before the start backwards: that
// address must not be read).
//
// Placeholders in message texts: "%n"; "%m.n" (part n of argument m: never
// replaced by TSTR_Substitute); and fixed-width fields, a run of "#" holding
// the number such as "##1##", whose width is the whole run.
//
// Run-length packed bytes: groups of a control byte c and data: c below 128
// is followed by c literal bytes, c with bit 7 set by one byte repeated
// c & 127 times. Groups hold at most 127 bytes.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "rt/err.h"
#include "rt/rt_base.h"

namespace rt {

constexpr u32 TSTR_FIND_BACKWARD = 1;
constexpr u32 TSTR_FIND_DIFFERENT = 2;
constexpr u32 TSTR_FIND_END = 4;

// Errors (module TSTR_MODULE 0x2D).
constexpr ErrorCode TSTR_ERR_SUBSTITUTE_LONG = 0x12D0006;  // %1 number, %2 value, %3 text
constexpr ErrorCode TSTR_ERR_TOO_LONG = 0x12D0007;         // %1 room, %2 the text, %3 the addition
constexpr ErrorCode TSTR_ERR_READABLE_LONG = 0x12D0008;
constexpr ErrorCode TSTR_ERR_TRIM_OPERATION = 0x32D0001;
constexpr ErrorCode TSTR_ERR_RLE_RUN_FULL = 0x32D0002;
constexpr ErrorCode TSTR_ERR_RLE_LITERAL_FULL = 0x32D0003;
constexpr ErrorCode TSTR_ERR_RLE_UNPACK_FULL = 0x32D0004;
constexpr ErrorCode TSTR_ERR_CODE_LONG = 0x32D0005;
// Added on this platform: packed bytes that end inside a group.
constexpr ErrorCode TSTR_ERR_RLE_TRUNCATED = 0x32D000C;
// Output of TSTR_FormatArgs that does not fit (the formatting module's code).
constexpr ErrorCode TSTR_ERR_FORMAT_FULL = 0x12A0004;

constexpr u32 TSTR_CODE_MAX = 260;  // characters of a CodeText

// ---- copies -----------------------------------------------------------------------

// Copies the texts (up to the first null) one after the other, at most size - 1
// bytes in all, truncating; terminates. size 0 writes nothing.
void TSTR_Concat(char* out, u32 size, std::initializer_list<const char*> texts);
void TSTR_Copy(char* out, u32 size, const char* text);
// Appends; returns the new length. A result that needs more than size bytes
// raises TSTR_ERR_TOO_LONG (%1 size - 1, %2 out, %3 text), out unchanged.
u32 TSTR_Append(char* out, u32 size, const char* text);
// Copies; raises TSTR_ERR_TOO_LONG (%1 size - 1, %2 empty, %3 text) when it
// does not fit, out unchanged.
void TSTR_CopyChecked(char* out, u32 size, const char* text);

// CodeText: a prefix byte, then a 0-terminated text of at most 260 characters.
// Raises TSTR_ERR_TOO_LONG (%1 size - 2) when the text does not fit after the
// prefix.
void TSTR_CodeCopyChecked(u8* out, u32 size, const u8* code);
// Truncates the text to size - 2 characters; a numeric prefix larger than
// size - 2 becomes size - 2. size below 2 writes nothing.
void TSTR_CodeCopy(u8* out, u32 size, const u8* code);
// Sets the prefix from the text: 0 empty, the length when every character is
// a digit (and the length is below 255), 255 otherwise. Over 260 characters
// raises TSTR_ERR_CODE_LONG.
void TSTR_SetCodePrefix(u8* code);

// ---- insertion and deletion -------------------------------------------------------

// Inserts at the position (limited to the text's length); raises
// TSTR_ERR_TOO_LONG (%1 size - 1, %2 text, %3 insert) when the result does not
// fit, text unchanged.
void TSTR_Insert(char* text, u32 size, const char* insert, u32 position);
// Removes up to count characters at the position; returns the bytes moved
// (the rest and the terminator), 0 when the position is at or past the end.
u32 TSTR_Delete(char* text, u32 position, u32 count);

// ---- searches -----------------------------------------------------------------------

// The first (last) byte whose class bits meet the mask (with
// TSTR_FIND_DIFFERENT: that do not).
const char* TSTR_FindClass(const void* mem, std::size_t n, u8 classBits, u32 flags);
const char* TSTR_FindClassZ(const char* text, u8 classBits, u32 flags);
// The earliest (latest) byte that is in the set (with TSTR_FIND_DIFFERENT:
// not in it).
const char* TSTR_FindAnyOf(const void* mem, std::size_t n, const void* set, std::size_t setLength,
                           u32 flags);
const char* TSTR_FindAnyOfZ(const char* text, const char* set, u32 flags);
// The first (last) occurrence of the pattern; an empty pattern is found at
// the start (at the end backwards).
const char* TSTR_FindBytes(const void* mem, std::size_t n, const void* pattern,
                           std::size_t patternLength, u32 flags);
const char* TSTR_FindText(const char* text, const char* pattern, u32 flags);

// ---- trimming and padding -------------------------------------------------------------

constexpr int TSTR_TRIM_TRAILING = 1;
constexpr int TSTR_TRIM_LEADING = 2;
constexpr int TSTR_TRIM_ALL = 3;
constexpr int TSTR_TRIM_RUNS = 4;
constexpr int TSTR_TRIM_FILL = 5;  // the next value is the fill character
// Applies the operations in order (the fill character starts as a blank); an
// unknown operation raises TSTR_ERR_TRIM_OPERATION.
void TSTR_Trim(char* text, std::initializer_list<int> operations);

constexpr u32 TSTR_PAD_AFTER = 1;
constexpr u32 TSTR_PAD_BEFORE = 2;
constexpr u32 TSTR_PAD_CENTRE = 4;
constexpr u32 TSTR_PAD_CUT = 8;
// Pads the text to width characters (the buffer holds width + 1 bytes): flag 1
// after, 2 before, 4 split with the smaller half before. A text not shorter
// than the width stays (cut at the width with flag 8).
void TSTR_Pad(char* text, u32 width, char fill, u32 flags);

// ---- placeholders --------------------------------------------------------------------

// Reads a placeholder at the position: 1 with the outs set, or 0.
u32 TSTR_ParsePlaceholder(const char* position, u32* fixed, u32* selector, u32* number,
                          u32* length);
// The first placeholder of the text, or null.
const char* TSTR_FindPlaceholder(const char* text, u32* fixed, u32* selector, u32* number,
                                 u32* length);
// Replaces every placeholder with number |n| and no selector by the value and
// returns the text's new length; an inserted value is never scanned again.
// A fixed-width field takes the value left-aligned and blank-filled, or is
// filled with "*" when the value is longer (which ends the substitution). For
// "%" placeholders the rest of the text moves; when the result would not fit,
// n >= 0 raises TSTR_ERR_SUBSTITUTE_LONG (text unchanged from that
// placeholder on), n < 0 cuts the value.
u32 TSTR_Substitute(char* text, u32 size, i32 n, const char* value);

// Copies the text replacing each "%" followed by a digit by the argument it
// names, formatted as error arguments are (ERR_FormatArg); other "%" stay.
// Output that does not fit raises TSTR_ERR_FORMAT_FULL. Returns the length.
u32 TSTR_FormatArgs(char* out, u32 size, const char* text, ErrArgs args);
u32 TSTR_FormatArgsV(char* out, u32 size, const char* text, std::initializer_list<ErrArg> args);

// ---- escapes -----------------------------------------------------------------------

// Copies the text replacing each "<" digits ">" (a code up to 255) by the
// character with that code; other "<" stay. out may be text; it needs at most
// strlen(text) + 1 bytes. Returns the length written.
u32 TSTR_DecodeAngles(char* out, const char* text);
// Copies length bytes (-1: up to the terminator), writing every character with
// the control class bit as "<" its decimal code ">"; terminates. Raises
// TSTR_ERR_READABLE_LONG when the result does not fit. Returns the length.
u32 TSTR_Readable(char* out, u32 size, const char* text, i32 length);

// ---- numbers, quotes and words -----------------------------------------------------------

// Increments the last digit run of the text ("A-099" -> "A-100", "999" ->
// "1000"); 0 and the text unchanged when it has no digit or no room.
u32 TSTR_IncrementNumber(char* text, u32 size);
// Copies up to the first separator outside double quotes, dropping the
// quotes (a doubled quote inside quotes is one quote); *position moves to the
// separator (or the end). Returns the characters written. Raises
// TSTR_ERR_TOO_LONG when they do not fit.
u32 TSTR_ReadQuoted(char* out, u32 size, const char** position, const char* separators);
// The start of the next word after the position, or the text's length.
u32 TSTR_NextWord(const char* text, u32 position);
// The start of the word before the position, or 0.
u32 TSTR_PrevWord(const char* text, u32 position);

// ---- memory ----------------------------------------------------------------------------

// Rotates the n bytes by k positions (positive: towards the end).
void TSTR_Rotate(void* mem, std::size_t n, i64 k);
// Within [position, position + count) clipped to the memory, moves the bytes
// by shift (positive towards the end) and fills the freed bytes.
void TSTR_ShiftFill(void* mem, std::size_t n, i64 position, i64 count, i64 shift, u8 fill);
void TSTR_ShiftFillZ(char* text, i64 position, i64 count, i64 shift, u8 fill);

// Plain forwarders of the byte primitives (str.h).
int TSTR_CompareBytes(const void* a, const void* b, std::size_t n);
void TSTR_SwapBytes(void* a, void* b, std::size_t n);

// ---- run-length packing ----------------------------------------------------------------

// Packs n bytes; returns the bytes written. Output full raises
// TSTR_ERR_RLE_LITERAL_FULL or TSTR_ERR_RLE_RUN_FULL. in and out may be the
// same buffer.
u32 TSTR_RleEncode(void* out, u32 size, const void* in, u32 n);
constexpr u32 TSTR_RLE_CUT = 1;
// Unpacks; returns the bytes written. A group larger than the room raises
// TSTR_ERR_RLE_UNPACK_FULL, or with TSTR_RLE_CUT is cut to the room; packed
// bytes that end inside a group raise TSTR_ERR_RLE_TRUNCATED. in and out may
// be the same buffer.
u32 TSTR_RleDecode(void* out, u32 size, const void* in, u32 n, u32 flags);
// The unpacked length (a group cut off by the end counts what is there).
u32 TSTR_RleLength(const void* in, u32 n);

}  // namespace rt
