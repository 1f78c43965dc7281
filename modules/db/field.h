// field.h: operations on one field descriptor: its properties, name,
// captions, lengths and sizes, layout comparisons, the step to the next
// field, the conversion of one value between in-memory and stored (key)
// form, formatting a field value, and the check of stored values read from
// the database.
#pragma once

#include "db/td.h"
#include "rt/rt_base.h"
#include "types/typ.h"

namespace rt {

// Status codes of DB_FieldCheckStored (bit 15 set in the number: DB_Raise
// turns them into the general database error carrying the number).
constexpr ErrorCode DB_STORED_CODE_LENGTH = 0x11384A5;
constexpr ErrorCode DB_STORED_CODE_PREFIX = 0x11384A6;
constexpr ErrorCode DB_STORED_TEXT_LENGTH = 0x11384A7;
constexpr ErrorCode DB_STORED_BOOLEAN = 0x11384A8;
constexpr ErrorCode DB_STORED_TIME = 0x11384A9;
constexpr ErrorCode DB_STORED_CODE_NUMERIC = 0x11384B4;
constexpr ErrorCode DB_STORED_TEXT_TRAILER = 0x11384E9;
constexpr ErrorCode DB_STORED_CODE_TRAILER = 0x11384EA;
constexpr ErrorCode DB_STORED_DATE = 0x11384F1;

constexpr u32 DB_DATE_MAX = 7304850;   // memory value of the closing date of 31 December 9999
constexpr u32 DB_TIME_MAX = 86400000;  // memory value of 23:59:59.999

// Parameter type of DB_FieldFormat's placeholder for a field without options.
constexpr TypeCode DB_PARAM_NO_OPTIONS = 0x8204;

// Stored size: the next descriptor's offset minus this one's.
i32 DB_FieldSize(const FieldDesc* f);
const char* DB_FieldName(const FieldDesc* f);
const char* DB_FieldCaption(const FieldDesc* f);
const u8* DB_FieldOptionString(const FieldDesc* f);
const u8* DB_FieldOptionCaptions(const FieldDesc* f);
// Declared length: the fixed size, else DB_PROP_LENGTH (0 when absent).
i32 DB_FieldLength(const FieldDesc* f);
// Value size: the fixed size, else DB_PROP_LENGTH + the type's overhead.
i32 DB_FieldDataSize(const FieldDesc* f);
i16 DB_FieldValueSize(const FieldDesc* f, const void* value);
u32 DB_FieldSameLayout(const FieldDesc* a, const FieldDesc* b);
u32 DB_FieldFits(const FieldDesc* a, const FieldDesc* b);
// The next descriptor; null at the sentinel, and at a disabled field unless
// flags has DB_FIELDS_ALL.
const FieldDesc* DB_FieldNext(const FieldDesc* f, u32 flags);
// Converts one value of `size` bytes in place: toStored 1 into key form, 0
// back.
void DB_FieldConvertValue(void* value, TypeCode type, i32 size, u32 toStored);
// Formats the field's value in the record with the field's own properties
// after the caller's parameters; without a field, the empty text.
u32 DB_FieldFormat(char* out, u32 outSize, const void* record, const FieldDesc* f, const u8* format,
                   const TypParam* params);
// 0 when the stored (key form) value is well formed for the field, else a
// DB_STORED_* status (or a decimal check code with bit 15 set).
ErrorCode DB_FieldCheckStored(const void* stored, const FieldDesc* f);

}  // namespace rt
