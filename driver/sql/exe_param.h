// exe_param.h: turning a client's bound parameter value into the value cell
// of its parameter marker.
//
// SQLExecute hands every bound value of a prepared statement to
// EXE_BindParameter, and SQLPutData every piece of a data-at-execution value.
// The value is converted from the client's C type into the SQL type the
// semantic pass gave the marker, and lands in the PARAMETER node, where the
// evaluator reads it unchanged.
//
// What a PARAMETER node must hold when it arrives here (the semantic pass and
// the statement layer set it up; nothing else is assumed):
//   - valueType: the value type the marker was typed with: SQL_CHAR (1),
//     SQL_NUMERIC (2), SQL_INTEGER (4), SQL_DOUBLE (8), SQL_DATE (9),
//     SQL_TIME (10), SQL_TIMESTAMP (11) or SQL_BINARY (-2). SQL_VARCHAR (12)
//     and SQL_LONGVARCHAR (-1), the types clients name text parameters with,
//     are taken as SQL_CHAR, and the node's value type becomes SQL_CHAR. Any
//     other type is 1003.
//   - precision and scale: the digits and decimals of a NUMERIC marker.
//   - columnType: the SQL type of the column the marker was typed from; it
//     says how the bytes of SQL_C_BINARY input to a number are read.
//   - op.parameter.valueBlock: the block a CHAR, NUMERIC or BINARY value lives
//     in (the statement layer makes one at prepare: 256, precision + 3 and
//     259 bytes). When there is none, one of that size is made here. The
//     block grows as a value needs; the node's index stays.
//   - op.parameter.valueLength is the statement layer's (its data-at-
//     execution mark) and is neither read nor written here.
// What it leaves: nullFlag; value.number for INTEGER and DOUBLE;
// value.date/time/timestamp for the date-time types; for CHAR, NUMERIC and
// BINARY value.ref.block (the value block) and value.ref.length (the text
// length, or the byte count of a BINARY value, which the block also holds as
// its first u32). After a failure the value is undefined.
//
// Pieces: `pieceOffset`, when given, is the count of characters (CHAR) or
// bytes (BINARY) already stored for this value by earlier pieces, 0 for the
// first. Text and bytes from SQL_C_CHAR and SQL_C_BINARY are appended there
// and the offset grows by the piece; every other pair converts anew and
// replaces the value, leaving the offset alone. Without an offset the value
// starts at 0. An offset beyond what is stored is 1019.
//
// Lengths: -1 (SQL_NULL_DATA) is NULL, for any client type; -3 (SQL_NTS) a
// NUL-terminated text (for SQL_C_CHAR; for SQL_C_BINARY it counts 0); any
// other negative length counts 0. Fixed-size client types ignore the length
// and are read with their ODBC sizes: BIT, STINYINT, UTINYINT 1 byte; SSHORT,
// USHORT 2; SLONG, ULONG 4 (32-bit, also on LP64); FLOAT 4; DOUBLE 8; DATE,
// TIME 6; TIMESTAMP 16. Buffers may be unaligned.
//
// Results: 0; 1002 digits of a NUMERIC value were dropped (success with
// information); 1001 memory; 1003 an unknown client type (SQL_C_WCHAR is one)
// or parameter type, or binary input to an integer column's number; 1009 a
// pair that cannot convert, a text that is no date, time or timestamp, a
// hexadecimal text with another character or an odd number of digits, too
// few bytes for a binary-read value, or no buffer for a value; 1011 a number
// out of range; 1012 a text that is not a number (INTEGER, DOUBLE); 1016 a
// malformed NUMERIC text, the text (at most 255 characters) in `arg`; 1019
// no PARAMETER node, a bad piece offset, or binary input to a NUMERIC marker
// not typed from a number column; 1061 a text (SQL_C_CHAR for any marker,
// SQL_C_BINARY for a CHAR marker) holding a NUL byte within its length, the
// parameter number in `arg`: the value is refused, not cut at the NUL.
#pragma once

#include <cstdint>

#include "sql/num_text.h"
#include "sql/parse_tree.h"
#include "sql/sql_msg.h"

namespace sql {

// ODBC 2.x C type codes as SQLBindParameter hands them on (SQL_C_DEFAULT and
// the sign-less SQL_C_TINYINT, SQL_C_SHORT and SQL_C_LONG are resolved before).
inline constexpr std::int16_t EXE_C_CHAR = 1;
inline constexpr std::int16_t EXE_C_BINARY = -2;
inline constexpr std::int16_t EXE_C_BIT = -7;
inline constexpr std::int16_t EXE_C_STINYINT = -26;
inline constexpr std::int16_t EXE_C_UTINYINT = -28;
inline constexpr std::int16_t EXE_C_SSHORT = -15;
inline constexpr std::int16_t EXE_C_USHORT = -17;
inline constexpr std::int16_t EXE_C_SLONG = -16;
inline constexpr std::int16_t EXE_C_ULONG = -18;
inline constexpr std::int16_t EXE_C_FLOAT = 7;
inline constexpr std::int16_t EXE_C_DOUBLE = 8;
inline constexpr std::int16_t EXE_C_DATE = 9;
inline constexpr std::int16_t EXE_C_TIME = 10;
inline constexpr std::int16_t EXE_C_TIMESTAMP = 11;

// The length indicators of the ODBC interface.
inline constexpr std::int64_t EXE_NULL_DATA = -1;
inline constexpr std::int64_t EXE_NTS = DRV_NTS;

// Sizes of the value blocks made for a parameter that has none.
inline constexpr std::size_t EXE_PARAM_CHAR_BLOCK = 256;
inline constexpr std::size_t EXE_PARAM_BINARY_BLOCK = 259;

// Converts the client value at `buffer` (C type `cType`, length or indicator
// `length`, an SQLLEN) into the PARAMETER node `node` of `tree`; see above.
MsgNumber EXE_BindParameter(MsgArgument& arg, ParseTree& tree, NodeIndex node,
                            std::int32_t* pieceOffset, std::int16_t cType, const void* buffer,
                            std::int64_t length);

}  // namespace sql
