// cp.h: conversion between the OEM and the ANSI code page, and to and from
// UTF-16 through ANSI.
//
// The runtime keeps every text in the OEM code page (850), the code page of its
// data files and of the database; texts that leave the runtime are in the ANSI
// code page (1252). Two 256-byte tables convert between them. They are built
// from the two code pages and then repaired so that they are mutually inverse
// permutations: a text converted to ANSI and back is the same text, byte for
// byte. Both map 0 to 0, and both are read-only once built, so any thread may
// convert at any time.
//
// UTF-16 (char16_t) conversions pass through ANSI. Sizes of UTF-16 buffers are
// in bytes. No conversion ever writes past the size it is given.
#pragma once

#include <string>

#include "rt/rt_base.h"

namespace rt {

// OEM byte -> ANSI byte, and its inverse.
extern const u8 (&CP_OemToAnsiTable)[256];
extern const u8 (&CP_AnsiToOemTable)[256];

// Errors of the UTF-16 conversions.
constexpr ErrorCode CP_ERR_TO_WIDE = 0x12D0009;    // multibyte -> UTF-16 failed
constexpr ErrorCode CP_ERR_FROM_WIDE = 0x12D000A;  // UTF-16 -> multibyte failed
constexpr ErrorCode CP_ERR_BUFFER = 0x12D000B;     // target too small, or source over 4000 bytes

// The longest OEM text that CP_OemToWide(N) converts, terminator included.
constexpr u32 CP_WORK_SIZE = 4000;

// The conversion error numbers the raw conversions leave behind (the numbers
// of the system's last error that they stand in for).
constexpr u32 CP_LASTERR_NONE = 0;
constexpr u32 CP_LASTERR_INVALID_PARAMETER = 87;
constexpr u32 CP_LASTERR_INSUFFICIENT_BUFFER = 122;

// Builds both tables: run once when the library is loaded. (The tables are
// also filled at compile time by the same steps, so they are right even for
// code that runs in other static initializers.)
void CP_Init();
// Fills both tables: identity, then each byte through the two code pages
// (a byte without an image in the other page becomes '?'), then the repair
// step, CP_RepairTables.
void CP_BuildTables();
// The repair step on a pair of tables: pairs the bytes that do not round-trip,
// from the top down, so that the tables become mutually inverse permutations.
// Bytes that round-trip keep their mapping.
void CP_RepairTables(u8 (&oemToAnsi)[256], u8 (&ansiToOem)[256]);

// Converts a zero-terminated text, terminator included; source and target may
// be the same buffer.
void CP_OemToAnsi(const char* source, char* target);
void CP_AnsiToOem(const char* source, char* target);
// Converts the first byte and then at most n further bytes, stopping after a
// converted 0 (so n = 3 on "ABCDEF" writes "ABCD" and no terminator). In place
// is allowed.
void CP_OemToAnsiN(const char* source, char* target, u32 n);
void CP_AnsiToOemN(const char* source, char* target, u32 n);

// OEM -> UTF-16. The zero-terminated form converts at most CP_WORK_SIZE bytes
// (terminator included) and writes the terminator; the counted form converts n
// bytes (at most CP_WORK_SIZE) and adds none. Both return the number of UTF-16
// characters written. Raises CP_ERR_BUFFER for a longer source or a too small
// target (targetSize is in bytes).
u32 CP_OemToWide(const char* text, char16_t* target, u32 targetSize);
u32 CP_OemToWideN(const char* text, u32 n, char16_t* target, u32 targetSize);

// UTF-16 -> OEM: to ANSI in the target, then to OEM in place. The
// zero-terminated form writes the terminator; the counted form converts
// `length` UTF-16 characters and adds none. Both return the number of bytes
// written. Raises CP_ERR_BUFFER when the target is too small.
u32 CP_WideToOem(const char16_t* text, char* target, u32 targetSize);
u32 CP_WideToOemN(const char16_t* text, u32 length, char* target, u32 targetSize);

// Size in bytes of the UTF-16 form of an ANSI text, terminator included.
u32 CP_WideSize(const char* ansi);
// Size in bytes of the ANSI form of a UTF-16 text, terminator included.
u32 CP_NarrowSize(const char16_t* wide);

// The plain code-page-1252 conversions, without a table step. `length` is the
// number of source characters, or -1 for a zero-terminated source (whose
// terminator is then converted too). UTF-16 characters without an ANSI image
// become '?' (a surrogate pair gives one '?'). On success the number of
// characters written is returned (UTF-16 units, or bytes); on failure 0, with
// the reason in CP_LastError(): CP_LASTERR_INSUFFICIENT_BUFFER when the target
// is too small (nothing is written then), CP_LASTERR_INVALID_PARAMETER for a
// null pointer or a length below -1. A size of 0 is a target too small, not a
// size query: use CP_WideSize and CP_NarrowSize for that.
u32 CP_WideToAnsiRaw(const char16_t* text, i32 length, char* target, u32 targetSize);
u32 CP_AnsiToWideRaw(const char* text, i32 length, char16_t* target, u32 targetSize);
// Appends one ANSI character (code page 1252) to a UTF-8 text, as the UI seam
// takes its texts.
void CP_AppendAnsiAsUtf8(char ansi, std::string& out);
// The reason of the calling thread's last failed raw conversion.
u32 CP_LastError();

// Raises CP_ERR_BUFFER when the last raw conversion failed for a too small
// target, else CP_ERR_TO_WIDE when toWide is set, else CP_ERR_FROM_WIDE.
[[noreturn]] void CP_RaiseConvError(u32 toWide);

}  // namespace rt
