// glue_value.h: field values between the record runtime's forms and the
// driver value kinds, and the column reads and writes of the ISAM layer.
//
// A field of the cursor's current record is read in one of the kinds of
// glue.h (ISAM_GetFieldValue), and a field of the cursor's edit record is
// written from one (ISAM_SetFieldValue). The runtime keeps texts in OEM,
// Codes with a sort prefix, Decimals packed, dates and times as day and
// millisecond counts, options as numbers and BLOBs by reference; the kinds
// carry ANSI texts, doubles, three-number dates and times, longs and bytes.
//
// What a read or a write never does: change the caller's value (texts are
// upper-cased and converted to OEM in a copy, because the engine hands the
// same literal block for every row), store a value that is not what was
// given (a text that is no number, a date that does not exist, a number
// out of range fail the write and leave the field as it was), or read or
// write beyond the caller's buffer.
//
// BLOB data read for a column is kept in one process-wide cache entry
// (field and cursor of the current record), so that a BLOB read in parts is
// loaded once; every navigation step and every write empties it, and a
// closing cursor forgets it (glue.h).
//
// The number and date texts here are also those of the restriction filters.
#pragma once

#include <cstddef>
#include <span>

#include "glue/glue.h"
#include "sql/isam.h"

namespace glue {

// The glue text of a caption that is none of the field's options, and of a
// text that is no number where a number is wanted ("%s" the text given).
inline constexpr const char ISAM_TEXT_INVALID_OPTION[] = "Value <%s> is not a valid option value";
inline constexpr const char ISAM_TEXT_INVALID_NUMBER[] = "Value <%s> is not a valid number";

// The text of the decimal format settings (minimum:maximum decimals) and
// the settings used when the text is missing.
inline constexpr rt::TextId ISAM_TEXT_DECIMAL_SETTINGS = 0x330032;
inline constexpr const char ISAM_DECIMAL_SETTINGS_FALLBACK[] = "5:5";

// Splits a date (the closing mark dropped) or a time into its parts: 1, or
// 0 when the value cannot be split. The value 0 gives three zeros and 1.
int ISAM_SplitDate(u32 date, i32* year, i32* month, i32* day);
int ISAM_SplitTime(u32 time, i32* hour, i32* minute, i32* second);

// Caption `number` of the Option field's option string (OEM, cut to `size`
// - 1 characters): 1, or 0 with the empty text when the field has no option
// string or no caption of that number.
int ISAM_OptionCaption(GlueCursor* cursor, u32 field, i32 number, char* out, std::size_t size);

// The BLOB of `field` of the cursor's current record, through the cache: 1
// with *data (valid until the cache changes), 0 when the BLOB is empty or
// cannot be loaded.
int ISAM_LoadBlob(GlueCursor* cursor, u32 field, std::span<const u8>* data);
// Stores `length` bytes as the BLOB of `field` of the edit record; length 0
// writes nothing. 1 done, 0 failed.
int ISAM_StoreBlob(GlueCursor* cursor, u32 field, const void* data, u32 length);

// ---- the ISAM operations on columns -------------------------------------------------------------

sql::IsamMsg GLUE_OpGetColumn(sql::IsamTable* table, u16 column, i32 offset, i16 c_type,
                              void* buffer, i32 size, i32* length, sql::OptionCache** cache);
sql::IsamMsg GLUE_OpPutColumn(sql::IsamTable* table, u16 column, i16 c_type, const void* value,
                              i32 length, sql::OptionCache** cache);
int GLUE_OpOptionFromCaption(sql::OptionCache** cache, u32 table_number, u32 field_number,
                             i32* number, const char* caption);

}  // namespace glue
