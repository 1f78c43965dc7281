// recbuf.h: record buffers (RecBuf) and access to their fields: allocation,
// the trailer, setting and reading field values with the Text/Code
// conversion, copying and comparing fields and whole records.
//
// A RecBuf is one runtime block of exactly the TD's record size (rec.h):
//   0 .. pkLength                  the primary-key fields (the key part)
//   pkLength .. storedSize         the other normal fields
//   storedSize .. trailer          FlowFields (cleared after every read)
//   trailer .. record size         RecBufTrailer (in memory only)
// The trailer is found from the block's own size, so operations that get no
// TD still reach it.
//
// BLOB fields hold a ValueRef (types/typ_ref.h): a handle of stored data, or
// an owned block that is a child of the buffer itself. Freeing the buffer
// frees every loaded BLOB, and a buffer with child blocks is one with loaded
// BLOB data.
//
// Lengths: a value's length is the number of bytes of its in-memory form
// (a Text's terminator and a Code's prefix and terminator included). A
// value is accepted by a field when that length is at most the field's
// declared data size (DB_FieldDataSize: a Text 30 takes 31 bytes, a Code 30
// 32), never merely within the rounded stored size, so that the declared
// length holds for every value a record carries.
#pragma once

#include "db/flt.h"
#include "db/rec.h"
#include "db/td.h"
#include "rt/rt_base.h"
#include "types/typ.h"
#include "types/typ_ref.h"

namespace rt {

// ---- codes ---------------------------------------------------------------------------

// %1 Rec, %2 field, %3 the value's type, %4 its length in characters, %5 the
// value: it cannot be converted to the field's type or is longer than the
// field (the same code as a filter argument of the wrong type).
constexpr ErrorCode DB_ERR_VALUE_TYPE = DB_ERR_FILTER_ARG_TYPE;
// %1, %2 the target Rec and field, %91, %92 the source: types or sizes differ.
constexpr ErrorCode DB_ERR_FIELD_COPY = 0x1130413;
// %1 the Rec: the table's class cannot read BLOB data.
constexpr ErrorCode DB_ERR_NO_BLOBS = 0x1130503;

// The work buffer of a conversion: a Code of 250 characters with its prefix
// and terminator, rounded.
constexpr u32 DB_VALUE_WORK = 252;
// The most characters a Text value keeps when it becomes a Code.
constexpr u32 DB_CODE_MAX_TEXT = 250;
// The room of a value shown as a typed value in an error argument.
constexpr u32 DB_TYPED_ARG_ROOM = 260;

// ---- allocation ----------------------------------------------------------------------

// A zeroed block of the TD's record size with DB_RecBufHandler, owned by the
// innermost frame's owner.
RecBuf* DB_RecBufNew(const TD* td);
RecBuf* DB_RecBufAlloc(const Rec* rec);
void DB_RecBufFree(RecBuf* buf);
// A new buffer for the Rec's table holding a copy of the record data and of
// the trailer as DB_TDCopyRecord copies it; BLOB references are copied as
// plain words, loaded BLOB data is not duplicated.
RecBuf* DB_RecBufDup(const Rec* rec, RecBuf* buf);
// On MEM_MSG_DESTROY a waiting buffer leaves its list; then the default.
uptr DB_RecBufHandler(void* block, u32 msg, u32 flags, uptr arg);

// The trailer at the end of the block.
RecBufTrailer* DB_RecBufTrailerOf(RecBuf* buf);
u32 DB_RecBufStamp(RecBuf* buf);
// Puts `buf` into the list right after `node` (an anchor or a waiting
// buffer's link) unless it waits already; sets the waiting flag.
void DB_RecBufWaitAfter(RecBuf* buf, ListNode* node);
// Takes a waiting buffer out of its list; nothing when it does not wait.
void DB_RecBufLeave(RecBuf* buf);

// ---- field access ---------------------------------------------------------------------
// Every operation on a field value requires the field to be enabled: a
// disabled field raises DB_ERR_FIELD_DISABLED with the Rec and the field.

// Stores a value of `type`, `length` bytes, into the field: 1 stored, 0
// refused (only with noRaise; the record is unchanged then). A Text value
// is converted for a Code field and back; no other pair of types converts.
// Exactly `length` bytes are written; bytes of the field beyond them keep
// their contents. A BLOB value is copied as a reference (an owned block is
// duplicated under the buffer); one shorter than a reference is refused.
u32 DB_RecSetField(Rec* rec, RecBuf* buf, const FieldDesc* field, TypeCode type, const void* value,
                   i32 length, u32 noRaise);
// The value's address in the record; for a BLOB field the data is loaded
// first and the result is its block (null when the BLOB is empty).
const void* DB_RecFieldValue(Rec* rec, RecBuf* buf, const FieldDesc* field);
// The same converted to `wanted` when that differs from the field's type
// (Text/Code only, into `work` of DB_VALUE_WORK bytes); any other pair
// raises DB_ERR_VALUE_TYPE with %3 the wanted type and %5 an empty Text.
const void* DB_RecFieldValueAs(Rec* rec, RecBuf* buf, const FieldDesc* field, TypeCode wanted,
                               u8* work);
// The length of a value as DB_RecFieldValue gives it: a BLOB's data size (0
// for none); a Text or Code up to its terminator within the field; else the
// type's size, or the field's data size when the type has none.
i32 DB_RecFieldLength(const FieldDesc* field, const void* value);
// Copies the value into out and returns its length; a value longer than the
// capacity raises DB_ERR_TYPED_VALUE_SIZE (%8 capacity, %7 length, %5 value).
i32 DB_RecGetField(void* out, i32 capacity, Rec* rec, RecBuf* buf, const FieldDesc* field);
u32 DB_RecFieldEmpty(const FieldDesc* field, const void* value);
// Word 0 of a BLOB field's reference.
u32 DB_RecBlobRef(const RecBuf* buf, const FieldDesc* field);
// Loads a BLOB field's stored data into an owned block of the buffer (the
// BLOB step of CALCFIELDS): nothing when the reference owns a block already.
// Requires the class's BlobRead (else DB_ERR_NO_BLOBS) and read rights. A
// class that stores real records (HasRecords) reads the BLOB of the record
// as it is stored now, found by the buffer's primary key.
void DB_RecLoadBlob(Rec* rec, RecBuf* buf, const FieldDesc* field);

// ---- conversion between Text and Code ---------------------------------------------------

// Text -> Code: the text (at most 250 characters) upper-cased through
// character table 3 into work after a prefix byte, terminated and given its
// sort prefix; *size := characters + 2. Code -> Text: *value moves past the
// prefix, *size - 1. 1 when converted, 0 for any other pair (nothing
// changes). Text characters are read only within *size bytes.
u32 DB_ValTextCode(const void** value, u8* work, TypeCode from, TypeCode to, u32* size);
// Raises DB_ERR_VALUE_TYPE for the value with the Rec and field.
[[noreturn]] void DB_RaiseValueType(const Rec* rec, const FieldDesc* field, TypeCode type,
                                    i32 length, const void* value);

// ---- copying and comparing ---------------------------------------------------------------

// One field value between records; both fields of the same type and stored
// size (else DB_ERR_FIELD_COPY) and enabled.
void DB_RecCopyField(Rec* toRec, RecBuf* to, const FieldDesc* toField, Rec* fromRec, RecBuf* from,
                     const FieldDesc* fromField);
// Copies a record: whole, the record data (else only the non-key part, the
// key of `to` stays) and the trailer's membership of the waiting list.
// Loaded BLOB data of `to` is freed first; loaded data of `from` is
// duplicated with copyBlobs, else `to`'s BLOB fields become empty; without
// loaded data the reference words are copied as they are.
void DB_TDCopyRecord(const TD* td, RecBuf* to, RecBuf* from, u32 copyBlobs, u32 whole);
void DB_TDCopyRecordAll(const TD* td, RecBuf* to, RecBuf* from);
void DB_RecCopyRecordEx(const Rec* rec, RecBuf* to, RecBuf* from, u32 copyBlobs, u32 whole);
void DB_RecCopyRecord(const Rec* rec, RecBuf* to, RecBuf* from);
// -1, 0, 1 by the field's type (the Rec is not used).
i32 DB_RecCompareField(const Rec* rec, const FieldDesc* field, const RecBuf* a, const RecBuf* b);
// 1 when the two records hold the same values.
u32 DB_RecSameContent(const Rec* rec, const RecBuf* a, const RecBuf* b);

}  // namespace rt
