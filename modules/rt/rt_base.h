// rt_base.h: the fixed-width types and small constants that every part of the
// runtime shares.
//
// The runtime's values keep the widths they have in stored and sent formats
// (u32 error codes, u16 type codes); everything that holds an address is
// pointer-sized (uintptr_t), never cut to 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rt {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;
using uptr = std::uintptr_t;

// Value type: high byte the type class, low byte the subtype.
using TypeCode = u16;

// The common value types of error arguments; the type registry holds the rest.
constexpr TypeCode TYP_INTEGER = 0x8700;    // signed 32-bit number
constexpr TypeCode TYP_TEXT = 0x2D00;       // zero-terminated text
constexpr TypeCode TYP_ARGLIST = 0x2802;    // a further argument list, by reference
constexpr TypeCode TYP_ERRORARGS = 0x2807;  // an error code with its arguments
constexpr TypeCode TYP_PARAMLIST = 0x2865;  // a further argument list, given inline

// Result and error code of the runtime.
using ErrorCode = u32;

// A message text's id: module << 16 | number. Ids the code reads are declared
// as `constexpr TextId` so that a test can check each against the shipped
// text file.
using TextId = u32;

// A language: a Windows language id (primary bits 0-9, sublanguage 10-15);
// 2048 is the system default language, 0 no language.
using LanguageId = u16;

}  // namespace rt
