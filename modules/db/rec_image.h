// rec_image.h: whole records in byte form: the BLOB read of one field, record
// images with their BLOB data, key images, the primary key as a field
// mapping list, a table reader that hands out every record of a table as a
// packed image with its BLOBs (export), a writer that inserts such items
// into a table (import), the insertion of rows given as texts, and a size
// estimate from a table's statistics.
//
// Forms (all numbers u32 little-endian):
// - BLOB entries: for each BLOB field holding data, in descriptor order:
//   field number, data size, the data padded with zero bytes to a multiple
//   of 4; then a 0. A table without BLOB fields has no entry list at all.
// - Record image (DB_RecToImage): the entries (tables with BLOB fields),
//   then the stored part of the record in its in-memory form.
// - Packed image: the stored part in stored (sortable) form, zero-run packed
//   and padded to 4 (db/zerorun.h).
// - Export item (DB_TableExportNext): the entries (tables with BLOB fields),
//   then the packed image of the record with its BLOB references emptied.
// - Key image (DB_RecKeyImage): the current key's fields (the extended list)
//   in stored form one after another, complemented for a descending Rec.
//
// Export items and record images may come from outside (a file): every
// count, size and field number in them is checked before anything is used,
// and an item that does not hold together raises DB_ERR_IMAGE_DAMAGED or
// DB_ERR_IMAGE_SIZE with nothing written.
#pragma once

#include <span>

#include "db/rec.h"
#include "db/td.h"
#include "rt/rt_base.h"

namespace rt {

// ---- codes ---------------------------------------------------------------------------

// %1 the Rec: a packed image does not unpack to exactly the stored size.
constexpr ErrorCode DB_ERR_IMAGE_SIZE = 0x11384BD;
// The buffer of a key image is smaller than 252 bytes, or an image given
// back is shorter than the key (internal).
constexpr ErrorCode DB_ERR_KEY_IMAGE_ROOM = 0x1130535;
// %1 the Rec: an image or export item does not hold together (its BLOB
// entries run past it, name no BLOB field of the table or come out of
// order, or its record part is short).
constexpr ErrorCode DB_ERR_IMAGE_DAMAGED = 0x1130579;

// The records ReadBatch is asked for at once.
constexpr u32 DB_EXPORT_BATCH = 50;
// The room DB_RecKeyImage needs at least.
constexpr u32 DB_KEY_IMAGE_MIN = 252;

// ---- the record write the import and DB_FillTable use ----------------------------------

// Inserts the record with the write flags (0x4: BLOB fields go to the class
// as they are) and returns 0 or a caught code. The record write layer
// installs its INSERT here. Default: raises DB_ERR_NOT_SUPPORTED with %1 the
// Rec, so that nothing is written without it. Returns the previous one.
using DbRecInsertFn = ErrorCode (*)(Rec* rec, RecBuf* buf, u32 flags);
DbRecInsertFn DB_SetRecordInserter(DbRecInsertFn insert);
constexpr u32 DB_INSERT_NOBLOBS = 0x4;

// ---- BLOB fields ----------------------------------------------------------------------

// A new array (a runtime block owned by the innermost frame's owner) of the
// table's BLOB fields in descriptor order, and their count; 0 and *out left
// alone when there are none.
u32 DB_RecBlobFields(const Rec* rec, const FieldDesc*** out);
// The data of a BLOB field: a loaded reference answers its block (owned by
// the buffer). Otherwise the class reads it (a class without BlobRead raises
// DB_ERR_NO_BLOBS) after the read right is checked: from the stored record
// of the buffer's primary key (not found raises) when the class stores
// records and bufferOnly is 0, else from the buffer's own reference. A new
// block then, or null for none.
void* DB_RecReadBlob(Rec* rec, RecBuf* buf, const FieldDesc* field, u32 bufferOnly);

// ---- record images ----------------------------------------------------------------------

// A new block with the record image (BLOB fields loaded first).
void* DB_RecToImage(Rec* rec, RecBuf* buf);
// Fills the buffer from `length` bytes of an image of `imageTD`'s table. The
// same stored layout copies the stored part and gives the BLOB fields the
// entries' data (owned, marked modified); another layout stores field by
// field those that the Rec's table has (noRaise: values that do not fit are
// passed over). The FlowField part is cleared, the buffer leaves its waiting
// list and its read stamp becomes 0. 1 when something was stored.
u32 DB_RecFromImage(Rec* rec, RecBuf* buf, TD* imageTD, const void* image, u32 length, u32 noRaise);

// ---- keys -----------------------------------------------------------------------------

// A new block with the primary key of the record as a field mapping list
// (db/rec_transfer.h): one kind-0 entry per key field, ids 1, 2, ... in key
// order, each padded to 4 (pad bits 0), then {0, 0}. *size its bytes.
u8* DB_RecKeyToMapping(Rec* rec, RecBuf* buf, u32* size);
// Applies such a list to the buffer when it maps exactly the primary key's
// fields in key order (kind 0, same type, a value within the field); 1 then,
// 0 (nothing changed) for any other list.
u32 DB_RecKeyFromMapping(Rec* rec, RecBuf* buf, const u8* list, u32 size);
// The key image of the buffer under the current key into out; its length.
u32 DB_RecKeyImage(Rec* rec, RecBuf* buf, u8* out, u32 capacity);
// The inverse: the key fields of the buffer from an image of `length` bytes.
void DB_RecFromKeyImage(Rec* rec, RecBuf* buf, const u8* image, u32 length);

// ---- export -----------------------------------------------------------------------------

struct TableExport;
// Opens a reader of every record of the table in the company (with every
// right); the reader owns what it opens. Its class must have ReadBatch.
TableExport* DB_TableExportOpen(i32 table, const char* company);
// The next item into *out (a runtime block, grown when it is too small or
// made when null), its length in *length: 1; 0 after the last record.
u32 DB_TableExportNext(TableExport* reader, void** out, u32* length);
void DB_TableExportClose(TableExport* reader);

// ---- import -----------------------------------------------------------------------------

struct TableImport;
// Opens a writer into the table in the company (every right, locked for
// writing). With a character-table set (`setSize` bytes) whose order differs
// from the current one, texts are translated from that order into the
// current one.
TableImport* DB_TableImportOpen(i32 table, const char* company, const void* set, u32 setSize);
// Inserts one export item of `length` bytes. The whole item is checked
// first (entries, packed image, stored values); a damaged one raises and
// writes nothing. BLOB references carried in the packed image are never
// taken over: the BLOB fields get the entries' data or stay empty.
void DB_TableImportPut(TableImport* writer, const void* item, u32 length);
void DB_TableImportClose(TableImport* writer);
// Unpacks a packed image into the buffer (the buffer's loaded BLOB data is
// freed first), translates Text and Code values through the 256-byte table
// when given, and converts the record to its in-memory form. A reference
// word that claims an owned block (it came from outside) is emptied.
void DB_RecUnpackImage(Rec* rec, RecBuf* buf, const u8* packed, u32 length, const u8* translation);

// ---- rows as texts ------------------------------------------------------------------------

// Inserts rows into the table in the current company (with every right
// unless keepPermissions): each row is a run of texts, one per field from the
// first field on, ended by a null; a row that is a null at once ends the
// list, and so does the end of `texts`. Each row is INIT, the texts
// evaluated into their fields, then inserted (flags 0).
void DB_FillTable(i32 table, u32 keepPermissions, std::span<const char* const> texts);

// ((w7 x (w6 + 1) + w5 x (w4 + 1)) / 10000) x 1024 - w1 x (12n + 8), wi the
// words of the table's statistics and n the SumIndex fields of key 0, in
// Decimal arithmetic, rounded half away from zero.
i64 DB_RecSizeEstimate(Rec* rec);

}  // namespace rt
