// dbf.h: a small library that reads and writes dBASE III table files
// (".dbf"): create a file, add fields to an empty one, open it, walk its
// records in file order or sorted by one field, read field values as text or
// as numbers, write them from text, append, blank and delete records.
//
// It stands beside the SQL engine and uses neither the runtime nor the
// database (only the runtime's code-page tables). Every operation returns a
// 16-bit result code (DBF_OK, 0, for success) and raises nothing.
//
// The file, all numbers little-endian:
//
//   0   u8   version (3 in files made here)     1-3  date of the last update
//   4   u32  number of records                  8    u16 header length
//   10  u16  record length                      12   20 reserved bytes
//   32  32 bytes per field descriptor, then 0x0D at header length - 1
//   the records (record length bytes each, numbered from 0), then 0x1A
//
// A descriptor: the name in bytes 0-10 (0-padded), the type letter at 11,
// the length at 16 and the decimal count at 17, everything else 0. A record:
// the deletion flag (" " live, "*" deleted), then the fields' bytes in
// descriptor order. The file holds texts in the OEM code page, the handle in
// ANSI: names and values are ANSI at this interface.
//
// | type | length | stored form                                           |
// | C    | 1-254  | text padded with blanks                               |
// | D    | 8      | YYYYMMDD, blanks when empty                           |
// | L    | 1      | "Y", "N" or "?"                                       |
// | N, F | 1-19   | number right-aligned: a sign position, digits, "." and |
// |      |        | exactly the decimal count of digits                   |
// | M    | any    | not supported: read as empty, never written           |
//
// Everything read from a file is checked before use: the header, field and
// record lengths and the record count must fit the file's size, and every
// field must lie inside its record, so a damaged or hostile file gives a
// result code. Fields are numbered from 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sql {

using DbfCode = std::uint16_t;

constexpr DbfCode DBF_OK = 0;
constexpr DbfCode DBF_ERR_MEMORY = 1;         // allocating memory failed
constexpr DbfCode DBF_ERR_NO_RECORD = 2;      // no current record, end of file, or deleted
constexpr DbfCode DBF_ERR_WRITE = 3;          // a write failed (or the handle is read-only)
constexpr DbfCode DBF_ERR_OPEN = 4;           // opening the file failed
constexpr DbfCode DBF_ERR_VALUE = 5;          // a value does not fit its field
constexpr DbfCode DBF_ERR_READ = 6;           // a read failed, or the file is damaged
constexpr DbfCode DBF_ERR_CREATE = 7;         // creating the file failed
constexpr DbfCode DBF_ERR_CLOSE = 8;          // closing the file failed
constexpr DbfCode DBF_ERR_FIELD_DEF = 9;      // bad field definition, file not empty, memo
constexpr DbfCode DBF_ERR_FIELD_NUMBER = 10;  // field number 0 or above the count
constexpr DbfCode DBF_ERR_TRUNCATED = 11;     // text cut to the caller's buffer

constexpr std::size_t DBF_HEADER_SIZE = 32;
constexpr std::size_t DBF_DESCRIPTOR_SIZE = 32;
constexpr std::size_t DBF_NAME_MAX = 11;
constexpr unsigned char DBF_END_OF_HEADER = 0x0D;
constexpr unsigned char DBF_END_OF_FILE = 0x1A;

// An open file (dbf.cpp). A handle belongs to one caller.
struct DbfHandle;

// The name of the file: ".dbf" appended when the last part of `name` (after
// the last "/", "\" or ":") has no ".".
std::string DBF_FileName(std::string_view name);

// Creates (or truncates) a file with no fields and no records: 34 bytes.
DbfCode DBF_Create(std::string_view name);
// Adds a field to a file that holds no records. C takes a length of 1 to
// 254 and no decimals; D and L have their fixed length (the given one is
// ignored) and no decimals; N and F a length of 1 to 19 with, from length 2,
// decimals + 2 not above the length. A name of 1 to 11 characters, unique in
// the file without case. Anything else gives DBF_ERR_FIELD_DEF.
DbfCode DBF_AddField(std::string_view file, std::string_view field, char type, std::uint8_t length,
                     std::uint8_t decimals);
// Opens a file for reading, or for reading and writing; *out is null on a
// failure. DBF_OpenEx is the same (the extra entries the original reserved
// for added fields are not needed here and are ignored).
DbfCode DBF_Open(std::string_view name, bool readOnly, DbfHandle** out);
DbfCode DBF_OpenEx(std::string_view name, bool readOnly, std::uint16_t extra, DbfHandle** out);
// Writes what changed and closes; the handle is freed even on a failure.
// A null handle gives DBF_OK.
DbfCode DBF_Close(DbfHandle* handle);
// Deletes the file; always DBF_OK.
DbfCode DBF_Remove(std::string_view name);

DbfCode DBF_FieldCount(const DbfHandle* handle, std::uint16_t* count);
// The field's name (at most 11 characters), type letter, length, decimals.
DbfCode DBF_FieldName(const DbfHandle* handle, std::uint16_t field, std::string* name);
DbfCode DBF_FieldType(const DbfHandle* handle, std::uint16_t field, char* type);
DbfCode DBF_FieldLength(const DbfHandle* handle, std::uint16_t field, std::uint8_t* length);
DbfCode DBF_FieldDecimals(const DbfHandle* handle, std::uint16_t field, std::uint8_t* decimals);

// Makes the order of the records that of the field's values (C, D, L, M by
// their text, N and F by their number; empty values first, descending the
// exact reverse; equal values in file order); field 0 returns to the file's
// own order. Deleted records are sorted too. No record is current after.
DbfCode DBF_Sort(DbfHandle* handle, std::uint16_t field, bool descending);
// The first, or the next, live record in the current order; DBF_ERR_NO_RECORD
// at the end.
DbfCode DBF_First(DbfHandle* handle);
DbfCode DBF_Next(DbfHandle* handle);
// Makes record `record` (from 0) current; a deleted one becomes current too
// and gives DBF_ERR_NO_RECORD. Under a sort order, DBF_Next goes on from its
// place in that order.
DbfCode DBF_Goto(DbfHandle* handle, std::uint32_t record);
// The current record's number from 0.
DbfCode DBF_RecordNumber(const DbfHandle* handle, std::uint32_t* record);

// The field's value as text into `buffer` (`size` bytes, terminator
// included): C without its trailing blanks, D as "YYYY-MM-DD", N and F as
// stored without blanks, L as "0" or "1", M as empty. An empty value gives
// "" and sets *empty. A value longer than size - 1 is cut there and gives
// DBF_ERR_TRUNCATED. `reserved` is unused.
DbfCode DBF_GetText(const DbfHandle* handle, std::uint16_t field, std::uint32_t reserved,
                    std::size_t size, char* buffer, bool* empty);
// The field's value as a number: C, N and F parsed (an optional "-", digits
// with at most one ".", an optional exponent), L as 0 or 1, M empty; D and
// other texts give DBF_ERR_VALUE. An empty value is 0.0 with *empty set.
DbfCode DBF_GetNumber(const DbfHandle* handle, std::uint16_t field, double* value, bool* empty);
// Writes the field from text. C: cut to the field and padded. D:
// "YYYY-MM-DD", a real date. L: one of " ?" (empty), "0FNfn", "1TYty". N, F:
// an optional "-", digits, at most one "." and an optional exponent ("E" or
// "e", an optional sign, digits); a text with an exponent is stored as it
// is, others laid out with exactly the field's decimals (further decimals
// cut off). A value that does not fit gives DBF_ERR_VALUE and changes
// nothing; "" is 0. M gives DBF_ERR_FIELD_DEF.
DbfCode DBF_PutText(DbfHandle* handle, std::uint16_t field, std::string_view text);
// Fills the field with blanks (M gives DBF_ERR_FIELD_DEF).
DbfCode DBF_BlankField(DbfHandle* handle, std::uint16_t field);
// Appends a blank record, which becomes current; it reaches the file at the
// next move or at the close. The sort order is dropped.
DbfCode DBF_AppendBlank(DbfHandle* handle);
// Marks the current record deleted; a record appended and not yet written is
// taken back instead.
DbfCode DBF_Delete(DbfHandle* handle);

}  // namespace sql
