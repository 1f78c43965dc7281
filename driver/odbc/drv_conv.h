// drv_conv.h: conversion of result values to the client's C data types.
//
// Every value that leaves the driver through SQLFetch or SQLGetData (SQL
// results, catalog rows, type information) is converted here, from its ODBC
// SQL type into the C type the client asked for, with ODBC's length/indicator
// convention and the driver's message numbers:
//   0     success
//   1002  success, data truncated (the caller reports SQL_SUCCESS_WITH_INFO)
//   1009  a C type this source cannot go to, or a text that is no valid date/time
//   1010  an SQL type the driver does not know
//   1011  a number out of the target's range
//   1012  a text that is not a number
// The number texts this conversion shares with the SQL engine,
// DRV_TextToDouble (checked number text to double) and DRV_DoubleToText (the
// driver's text form of a double), live in the engine (sql/num_text.h) and
// are named here too; DRV_LocalizeDecimalPoint is this layer's own.
//
// Buffers: a fixed-size C type (integers, floats, dates) takes exactly its C
// size whatever the buffer length says; SQL_C_CHAR and SQL_C_BINARY never
// write more than the buffer length (a buffer length of 0 writes nothing, 1 only
// the NUL of SQL_C_CHAR). The length/indicator always receives the full length
// of what was left to read, so a client can size a second buffer by it.
//
// Text and binary values (and numbers and dates converted to SQL_C_CHAR, which
// are first formatted as text) can be read in pieces: *readOffset counts what
// earlier calls for the same column returned (characters, or hexadecimal digits
// for binary read as text) and grows by what this call wrote.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sql.h>
#include <sqlext.h>

#include "sql/num_text.h"

namespace odbc {

using sql::DRV_DOUBLE_TEXT_SIZE;
using sql::DRV_DoubleToText;
using sql::DRV_TextToDouble;
static_assert(sql::DRV_NTS == SQL_NTS);

// Converts one value.
//   sqlType       the value's ODBC SQL type (see drv_conv.cpp for the layouts)
//   unsignedFlag  non-zero: a TINYINT, SMALLINT or INTEGER source is unsigned
//   source        the value; null is NULL
//   sourceLength  byte count of a text or binary value (SQL_NTS for a
//                 0-terminated text); SQL_NULL_DATA is NULL; ignored otherwise
//   readOffset    in/out piece position (may be null: start at 0)
//   cType         the client's C type (SQL_C_*)
//   value         the client's buffer (may be null: only the length is reported)
//   bufferLength  its length; used for SQL_C_CHAR and SQL_C_BINARY only
//   lengthOut     the client's length/indicator (may be null)
std::uint16_t DRV_ConvertToC(SQLSMALLINT sqlType, std::int32_t unsignedFlag, const void* source,
                             std::int32_t sourceLength, std::int32_t* readOffset, SQLSMALLINT cType,
                             void* value, SQLLEN bufferLength, SQLLEN* lengthOut);

// Replaces every "." among the first `count` characters of `text` (stopping
// at a NUL) by the regional decimal separator, unless that separator is ".".
void DRV_LocalizeDecimalPoint(char* text, std::int32_t count);

}  // namespace odbc
