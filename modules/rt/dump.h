// dump.h: the stack dump, a post-mortem note of where the program stood.
//
// DUMP_Install records the calling frame as the stack top; DUMP_Write then
// writes a header into the program path + ".dmp": the text fields (product,
// build, system) and the dump's own 64-bit figures (where the header stood,
// how long the stack was). Only when the stack is longer than 0 and shorter
// than DUMP_MAX_STACK. The stack's bytes themselves are never written (they
// may hold passwords), and nothing is ever resumed from a dump file: a file
// is only a note, never code or registers to jump through.
#pragma once

#include <string>

#include "rt/rt_base.h"

namespace rt {

constexpr u32 DUMP_HEADER_SIZE = 128;
constexpr u32 DUMP_MAX_STACK = 0x32000;  // stack lengths from 1 to this - 1 are dumped
constexpr u32 DUMP_MARKER = 0x300497;
constexpr const char* DUMP_BUILD = "5709";

// Header layout (little-endian).
constexpr u32 DUMP_OFF_PRODUCT = 0;    // 18 bytes, blank-padded, then CR LF
constexpr u32 DUMP_OFF_BUILD = 20;     // 18 bytes, blank-padded, then CR LF
constexpr u32 DUMP_OFF_SYSTEM = 40;    // 59 bytes: system, release, CR LF, version, 0, blanks
constexpr u32 DUMP_OFF_EOF = 99;       // 0x1A
constexpr u32 DUMP_OFF_ADDRESS = 100;  // u64: the header's stack address
constexpr u32 DUMP_OFF_LENGTH = 108;   // u64: stack top - header address
constexpr u32 DUMP_OFF_MARKER = 116;   // u32
// 120 to 127: zero.

// Records the caller's frame as the stack top of the calling thread.
void DUMP_Install();
// Sets the stack top directly (0: not installed); returns the one before.
uptr DUMP_SetStackTop(uptr top);
// The dump file (empty: the program path + ".dmp"); returns the one before.
std::string DUMP_SetFile(const std::string& path);
// Fills a header for a dump whose header stands at `address`.
void DUMP_FormatHeader(u8 (&header)[DUMP_HEADER_SIZE], u64 address, u64 length);
// Writes the dump when the length gate lets it. Returns 0 (1 would mean that
// a replay came back into it, which never happens here).
u32 DUMP_Write(u32 breakFlag);
// Resuming from a dump does not exist here: does nothing, returns 0.
u32 DUMP_Replay(u32 exact);

}  // namespace rt
