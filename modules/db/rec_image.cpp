// rec_image.cpp: record images, key images and mappings, table export and
// import, rows from texts, the size estimate (see rec_image.h).
//
// Items and images are parsed by one reader (parseItem) that checks the
// whole entry list and the record part against the bytes given before
// anything is taken from them; the export's and the import's checks of the
// packed image and its stored values come before the first write.
#include "db/rec_image.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "db/db_err.h"
#include "db/db_util.h"
#include "db/field.h"
#include "db/rec_find.h"
#include "db/rec_key.h"
#include "db/rec_transfer.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/zerorun.h"
#include "rt/byteorder.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/taglist.h"
#include "types/cht.h"
#include "types/dec.h"

namespace rt {

namespace {

ErrorCode insertMissing(Rec* rec, RecBuf*, u32) {
  DB_Raise(DB_ERR_NOT_SUPPORTED, {DB_ArgRec(DB_ARG_TABLE, rec)});
}
DbRecInsertFn g_insert = insertMissing;

using Bytes = std::vector<u8>;

// Appends the number in little-endian order through RT_StoreLE32, so the images do not depend on
// the byte order of the machine.
void put32(Bytes& out, u32 v) {
  u8 b[4];
  RT_StoreLE32(b, v);
  out.insert(out.end(), b, b + 4);
}

// The pad bytes are zeros and are not counted in the size written before the data: 5 bytes are
// followed by 3 zeros, 8 bytes by none.
void putPadded(Bytes& out, const void* data, u32 n) {
  const u8* p = static_cast<const u8*>(data);
  out.insert(out.end(), p, p + n);
  out.resize(out.size() + (RT_Round4(n) - n), 0);
}

[[noreturn]] void damaged(const Rec* rec) {
  DB_Raise(DB_ERR_IMAGE_DAMAGED, {DB_ArgRec(DB_ARG_TABLE, rec)});
}

[[noreturn]] void badSize(const Rec* rec) {
  DB_Raise(DB_ERR_IMAGE_SIZE, {DB_ArgRec(DB_ARG_TABLE, rec)});
}

u8* fieldAt(RecBuf* buf, const FieldDesc* f) { return DB_RecBufData(buf) + f->offset; }

// References are moved with memcpy as whole values, so the field offset needs no particular
// alignment. The result is a copy; a change to it reaches the record through setRef.
ValueRef refOf(const RecBuf* buf, const FieldDesc* f) {
  ValueRef r;
  std::memcpy(&r, DB_RecBufData(buf) + f->offset, sizeof r);
  return r;
}

void setRef(RecBuf* buf, const FieldDesc* f, ValueRef r) {
  std::memcpy(fieldAt(buf, f), &r, sizeof r);
}

// Frees the loaded BLOB data of the buffer; every BLOB field is empty then.
void emptyBlobs(const TD* td, RecBuf* buf) {
  if (!td->hasBlob) return;
  for (u32 i = 0; i < td->normalCount; ++i) {
    const FieldDesc* f = DB_TDFieldAt(td, i);
    if (f->type != TYP_VALUEREF) continue;
    ValueRef r = refOf(buf, f);
    // The release works on the local copy, so the word in the record still names the old block
    // until setRef writes zeros over it.
    TYP_RefAssign(&r, nullptr, buf);
    setRef(buf, f, ValueRef{0, 0});
  }
}

// One BLOB entry of an image or item.
struct BlobEntry {
  const FieldDesc* field;
  // Points into the bytes given to parseItem and is not a copy, so those bytes must outlive the
  // entry.
  const u8* data;
  u32 size;
};

// The entries (for a TD with BLOB fields) and the record part of `bytes`.
// False when they do not hold together: an entry that runs past the bytes,
// a field that is not a BLOB field of the TD, or fields out of descriptor
// order or twice.
bool parseItem(const TD* td, std::span<const u8> bytes, std::vector<BlobEntry>* entries,
               std::span<const u8>* record) {
  // On failure the list may already hold some entries; both callers raise then and use none of
  // them.
  entries->clear();
  size_t at = 0;
  if (td->hasBlob) {
    // Because each search starts behind the last field found, a repeated or earlier field number
    // is not found and the item is refused. This one index enforces both descriptor order and
    // uniqueness.
    u32 nextIndex = 0;  // descriptor index an entry's field must reach
    for (;;) {
      // `at` never exceeds the byte count, so the subtraction cannot wrap. Keep each check ahead
      // of the read or the step it covers.
      if (bytes.size() - at < 4) return false;
      const u32 number = RT_LoadLE32(bytes.data() + at);
      at += 4;
      if (number == 0) break;
      if (bytes.size() - at < 4) return false;
      const u32 size = RT_LoadLE32(bytes.data() + at);
      at += 4;
      // The padding must be present too: a size of 5 needs 8 bytes left. The rounding is done in
      // 64 bits so that a size close to the u32 limit cannot wrap to a small number.
      if (size > bytes.size() - at || RT_Round4<u64>(size) > bytes.size() - at) return false;
      const FieldDesc* f = nullptr;
      for (u32 i = nextIndex; i < td->normalCount; ++i) {
        const FieldDesc* c = DB_TDFieldAt(td, i);
        if (c->number == number) {
          if (c->type != TYP_VALUEREF) return false;
          f = c;
          nextIndex = i + 1;
          break;
        }
      }
      if (!f) return false;
      entries->push_back({f, bytes.data() + at, size});
      at += RT_Round4(size);
    }
  }
  *record = bytes.subspan(at);
  return true;
}

// The packed image unpacked into the buffer's stored part: the stored size
// exactly, else DB_ERR_IMAGE_SIZE.
void unpackInto(Rec* rec, RecBuf* buf, std::span<const u8> packed) {
  const u32 stored = static_cast<u32>(rec->td->storedSize);
  // The output span ends at the stored size, which is the room the unpacker is given. The
  // comparison then refuses an image that gives fewer bytes, which would leave part of the record
  // as it was before.
  const u32 n = DB_ZeroRunUnpack(packed, std::span<u8>(DB_RecBufData(buf), stored));
  if (n != stored) badSize(rec);
}

// The stored values of the stored-form record in the buffer must be well
// formed: the failing field and the record's primary key are raised.
void checkStoredValues(Rec* rec, RecBuf* buf) {
  u32 number = 0;
  // Expects the record still in stored form, so it has to run between unpackInto and
  // DB_TDConvertRecord.
  const ErrorCode code = DB_TDCheckValues(rec->td, DB_RecBufData(buf), 0, &number);
  if (!code) return;
  // The key for the message is converted to its in-memory form in a buffer of its own. The record
  // being checked is left as it is.
  RecBuf* key = DB_RecBufNew(rec->td);
  std::memcpy(DB_RecBufData(key), DB_RecBufData(buf), static_cast<size_t>(rec->td->pkLength));
  DB_TDConvertRecord(rec->td, DB_RecBufData(key), 0, 1);
  DbRecRef ref;
  DB_RecRefRec(&ref, rec, 0, DB_RecBufData(key));
  DB_Raise(code, {DB_ArgRec(DB_ARG_TABLE, rec),
                  DB_ArgFieldDesc(DB_ARG_FIELD, DB_TDField(rec->td, number, 0)),
                  DB_ArgRecRef(DB_ARG_KEY, &ref)});
}

// Translates the stored Text and Code values of the record's stored part.
void translateTexts(const TD* td, u8* record, const u8* table) {
  for (u32 i = 0; i < td->normalCount; ++i) {
    const FieldDesc* f = DB_TDFieldAt(td, i);
    const i32 size = DB_FieldSize(f);
    const u32 kind = TYP_TextKind(f->type);  // 1 Text, 2 Code
    // A Text needs at least its length byte and a Code one byte more. Without this test a Code of
    // size 1 would give a room of 1 - 1 - 1, which wraps to a huge unsigned number.
    if (!kind || size < static_cast<i32>(kind)) continue;
    u8* v = record + f->offset;
    // The first byte of a Code is not a character and is left untranslated. With a field size of
    // 11, a Text has room for 10 characters from byte 0 and a Code for 9 from byte 1.
    const u32 start = kind == 2 ? 1 : 0;
    // The length byte is the value's last byte; bounded by the field.
    const u32 room = static_cast<u32>(size) - 1 - start;
    // The length byte comes from the image, so it is cut to the room: a length of 200 in a Text of
    // size 11 translates 10 bytes and does not reach the next field.
    const u32 n = std::min<u32>(v[size - 1], room);
    for (u32 k = 0; k < n; ++k) v[start + k] = table[v[start + k]];
  }
}

// The buffer's trailer-side cleanup after an image was put into it.
void endImage(const TD* td, RecBuf* buf) {
  const i32 flowStart = td->storedSize;
  // The part to clear runs from the end of the stored part to the offset of the field at index
  // enabledCount. When the two are equal there is nothing to clear.
  const i32 flowEnd = DB_TDFieldAt(td, td->enabledCount)->offset;
  if (flowEnd > flowStart)
    std::memset(DB_RecBufData(buf) + flowStart, 0, static_cast<size_t>(flowEnd - flowStart));
  DB_RecBufLeave(buf);
  DB_RecBufTrailer(buf, td)->readStamp = 0;
}

// A new block holding a copy of the bytes.
void* blockOf(const u8* data, u32 size) {
  // A size of 0 still goes through MEM_Alloc, but memcpy is skipped because the source may then be
  // null.
  void* block = MEM_Alloc(size);
  if (size) std::memcpy(block, data, size);
  return block;
}

}  // namespace

// Null puts the raising default back, so g_insert can be called at any time without a null test.
DbRecInsertFn DB_SetRecordInserter(DbRecInsertFn insert) {
  DbRecInsertFn previous = g_insert;
  g_insert = insert ? insert : insertMissing;
  return previous;
}

// ---- BLOB fields ------------------------------------------------------------------------

u32 DB_RecBlobFields(const Rec* rec, const FieldDesc*** out) {
  // The list is walked twice, first to count and then to fill, so the array is allocated once at
  // its exact length.
  u32 n = 0;
  for (const FieldDesc* f = DB_RecFirstBlobField(rec); f; f = DB_FieldNextBlob(f)) n++;
  if (!n) return 0;
  auto** list = static_cast<const FieldDesc**>(MEM_AllocZero(n * sizeof(FieldDesc*)));
  u32 i = 0;
  for (const FieldDesc* f = DB_RecFirstBlobField(rec); f; f = DB_FieldNextBlob(f)) list[i++] = f;
  *out = list;
  return n;
}

void* DB_RecReadBlob(Rec* rec, RecBuf* buf, const FieldDesc* f, u32 bufferOnly) {
  const ValueRef ref = refOf(buf, f);
  // With the owned flag set, word0 leads to a block in memory. Callers must test the flag
  // themselves before freeing the result, since this block belongs to the buffer while the other
  // paths return a new one.
  if (ref.word0 & TYP_REF_OWNED) return TYP_RefBlock(ref.word0);
  const TableOps* ops = rec->ops;
  if (!ops->BlobRead) DB_Raise(DB_ERR_NO_BLOBS, {DB_ArgRec(DB_ARG_TABLE, rec)});
  DB_RecCheckPermission(rec, DB_RIGHTS_READ, 1);
  // A buffer may hold a reference that differs from the stored record's, so the record is fetched
  // again by its key. The export passes bufferOnly as 1 because its work buffer was just filled
  // from the stored image.
  if (ops->HasRecords && !bufferOnly) {
    RecBuf* stored = DB_RecGet(rec, buf, 0);
    void* block = ops->BlobRead(rec->table, stored, f);
    DB_RecBufFree(stored);
    return block;
  }
  return ops->BlobRead(rec->table, buf, f);
}

// ---- record images ------------------------------------------------------------------------

void* DB_RecToImage(Rec* rec, RecBuf* buf) {
  const TD* td = rec->td;
  Bytes out;
  if (td->hasBlob) {
    for (const FieldDesc* f = DB_RecFirstBlobField(rec); f; f = DB_FieldNextBlob(f)) {
      // Loading comes first so that the reference leads to a block whose size MEM_Size can tell.
      DB_RecLoadBlob(rec, buf, f);
      const void* data = TYP_RefBlock(refOf(buf, f).word0);
      const u32 size = data ? MEM_Size(data) : 0;
      // An empty BLOB gets no entry, and the reader takes a field without an entry as empty. A
      // BLOB of 5 bytes takes 4 + 4 + 8 = 16 bytes.
      if (!size) continue;
      put32(out, f->number);
      put32(out, size);
      putPadded(out, data, size);
    }
    // Written even when no BLOB holds data, because parseItem expects the end mark for each table
    // that has BLOB fields.
    put32(out, 0);
  }
  // The reference words are copied along with the other fields. They mean nothing outside this
  // buffer, and DB_RecFromImage replaces them when it reads the image.
  const u8* stored = DB_RecBufData(buf);
  out.insert(out.end(), stored, stored + td->storedSize);
  return blockOf(out.data(), static_cast<u32>(out.size()));
}

u32 DB_RecFromImage(Rec* rec, RecBuf* buf, TD* imageTD, const void* image, u32 length,
                    u32 noRaise) {
  std::vector<BlobEntry> entries;
  std::span<const u8> record;
  if (!parseItem(imageTD, std::span<const u8>(static_cast<const u8*>(image), length), &entries,
                 &record) ||
      record.size() < static_cast<size_t>(imageTD->storedSize))
    damaged(rec);
  TD* td = const_cast<TD*>(rec->td);
  u32 stored = 0;
  // With equal stored layouts the record part can be copied as one piece. Otherwise offsets, types
  // or sizes may differ, and each value has to go through DB_RecSetField.
  if (DB_TDSameStoredLayout(td, imageTD)) {
    // Has to come before the memcpy, which overwrites the references. The old blocks could no
    // longer be found through them afterwards.
    emptyBlobs(td, buf);
    std::memcpy(DB_RecBufData(buf), record.data(), static_cast<size_t>(td->storedSize));
    if (td->hasBlob) {
      for (u32 i = 0; i < td->normalCount; ++i) {
        const FieldDesc* f = DB_TDFieldAt(td, i);
        // Clears the reference words that came with the image before the entries are applied, so a
        // BLOB field without an entry ends up empty and does not point at a foreign block.
        if (f->type == TYP_VALUEREF) setRef(buf, f, ValueRef{0, 0});
      }
      for (const BlobEntry& e : entries) {
        // The image's field of the same layout is the Rec's field there.
        const FieldDesc* f = DB_TDField(td, e.field->number, 0);
        // Starts from an empty reference, so that TYP_RefAssign has no former block to release.
        // The new block is assigned with `buf` as its owner.
        ValueRef r{0, 0};
        TYP_RefAssign(&r, blockOf(e.data, e.size), buf);
        TYP_RefSetFlag(&r);
        setRef(buf, f, r);
      }
    }
    stored = 1;
  } else {
    for (u32 i = 0; i < imageTD->normalCount; ++i) {
      const FieldDesc* from = DB_TDFieldAt(imageTD, i);
      if (noRaise) DB_Catch({DB_ERR_NO_FIELD});
      const FieldDesc* to = DB_RecField(rec, from->number);
      // Fields are matched by number, not by position, and a field that is not enabled in the
      // Rec's table is passed over.
      if (!to || !(to->flags & DB_FIELD_ENABLED)) continue;
      const u8* value = record.data() + from->offset;
      if (from->type == TYP_VALUEREF) {
        // If no entry matches, the reference stays empty and the target field is set to an empty
        // BLOB.
        ValueRef r{0, 0};
        for (const BlobEntry& e : entries)
          if (e.field == from) TYP_RefAssign(&r, blockOf(e.data, e.size), nullptr);
        const u32 ok = DB_RecSetField(rec, buf, to, TYP_VALUEREF, &r, sizeof r, noRaise);
        // Releases what the temporary reference still holds. It was assigned without an owning
        // buffer, so no buffer would free it.
        TYP_RefAssign(&r, nullptr, nullptr);
        stored |= ok;
        continue;
      }
      const i32 n = DB_RecFieldLength(from, value);
      // The result becomes 1 as soon as one field was stored, even if others were passed over.
      stored |= DB_RecSetField(rec, buf, to, from->type, value, n, noRaise);
    }
  }
  endImage(td, buf);
  return stored;
}

// ---- keys ---------------------------------------------------------------------------------

u8* DB_RecKeyToMapping(Rec* rec, RecBuf* buf, u32* size) {
  u32 count = 0;
  const u32* list = DB_TDKeyFieldList(rec->td, 0, &count);
  Bytes out;
  for (u32 i = 0; i < count; ++i) {
    const FieldDesc* f = DB_TDField(rec->td, list[i], 1);
    // Room for the type and length header, the longest key value and a few spare bytes;
    // DB_PutTypedValue is also told the limit.
    u8 typed[DB_TYPED_VALUE_HEADER + DB_MAX_KEY_SIZE + 4];
    const u32 n = DB_PutTypedValue(typed, sizeof typed, f->type, fieldAt(buf, f),
                                   static_cast<i16>(DB_FieldDataSize(f)));
    Bytes data;
    put32(data, DB_TRANSFER_VALUE);
    put32(data, f->number);
    data.insert(data.end(), typed, typed + n);
    // The length in the entry header includes this padding. A value of 5 bytes gives 4 + 4 + 4 + 5
    // = 17 bytes of data, padded to 20, so the whole entry takes 24.
    data.resize(RT_Round4(data.size()), 0);
    u8 header[4];
    RT_StoreLE16(header, static_cast<u16>(i + 1));
    RT_StoreLE16(header + 2, static_cast<u16>(data.size()));
    out.insert(out.end(), header, header + 4);
    out.insert(out.end(), data.begin(), data.end());
  }
  put32(out, 0);
  *size = static_cast<u32>(out.size());
  return static_cast<u8*>(blockOf(out.data(), *size));
}

u32 DB_RecKeyFromMapping(Rec* rec, RecBuf* buf, const u8* list, u32 size) {
  // A list that starts with id 0 has no entries at all and counts as no mapping.
  if (!list || size < 4 || RT_LoadLE16(list) == 0) return 0;
  u32 count = 0;
  const u32* fields = DB_TDKeyFieldList(rec->td, 0, &count);
  u32 at = 0;
  for (u32 i = 0; i < count; ++i) {
    if (size - at < 4) return 0;
    const u16 id = RT_LoadLE16(list + at);
    const u32 len = RT_LoadLE16(list + at + 2) & ~3u;
    // An entry needs 12 bytes before its value: kind and field number at 4 bytes each, type and
    // value length at 2 each. The test against the remaining size keeps `at` within the list, so
    // the subtractions above and below cannot wrap.
    if (id == 0 || len > size - at - 4 || len < 12) return 0;
    const u8* d = list + at + 4;
    const FieldDesc* f = DB_TDField(rec->td, fields[i], 0);
    // The value length is tested twice: against the field, so that the value fits the record, and
    // against the entry, so that it does not run into the next one.
    const u32 valueLength = static_cast<u16>(RT_LoadLE16(d + 10));
    if (!f || RT_LoadLE32(d) != DB_TRANSFER_VALUE || RT_LoadLE32(d + 4) != f->number ||
        RT_LoadLE16(d + 8) != f->type || valueLength > static_cast<u32>(DB_FieldSize(f)) ||
        valueLength > len - 12)
      return 0;
    // Steps over the header and the length rounded down to a multiple of 4, which keeps the
    // entries aligned.
    at += 4 + len;
  }
  // Nothing may follow the key's entries but the end of the list.
  if (size - at < 4 || RT_LoadLE16(list + at) != 0) return 0;
  // The buffer is first touched here, after the whole list has passed, so a refused list leaves
  // the record as it was.
  DB_RecTransfer(rec, nullptr, buf, nullptr, list, size, DB_TRANSFER_TO_RECORD);
  return 1;
}

namespace {

// The fields of the current key's image: the key part for the primary key
// (converted at once), else the extended field list.
u32 keyImageLength(const Rec* rec) {
  // The primary key is measured as one run of pkLength bytes; other keys are the sum of their
  // field sizes. This must agree with what copyKeyFields moves, since its callers size and check
  // their memory with it.
  if (rec->key == 0) return static_cast<u32>(rec->td->pkLength);
  u32 count = 0, n = 0;
  const u32* list = DB_TDKeyFieldList(rec->td, rec->key, &count);
  for (u32 i = 0; i < count; ++i)
    if (const FieldDesc* f = DB_TDField(rec->td, list[i], 0))
      n += static_cast<u32>(DB_FieldSize(f));
  return n;
}

// Copies the key fields between the record and the image (toImage: from
// the record).
void copyKeyFields(const Rec* rec, u8* record, u8* image, bool toImage) {
  // The primary key fields lie together at the start of the record, so one copy is enough. It is
  // the same start that checkStoredValues copies.
  if (rec->key == 0) {
    const size_t n = static_cast<size_t>(rec->td->pkLength);
    toImage ? std::memcpy(image, record, n) : std::memcpy(record, image, n);
    return;
  }
  u32 count = 0;
  const u32* list = DB_TDKeyFieldList(rec->td, rec->key, &count);
  u32 at = 0;
  for (u32 i = 0; i < count; ++i) {
    const FieldDesc* f = DB_TDField(rec->td, list[i], 0);
    // Skips the same fields as keyImageLength. If only one of the two did so, the offsets would no
    // longer match the length.
    if (!f) continue;
    const size_t n = static_cast<size_t>(DB_FieldSize(f));
    toImage ? std::memcpy(image + at, record + f->offset, n)
            : std::memcpy(record + f->offset, image + at, n);
    at += static_cast<u32>(n);
  }
}

}  // namespace

u32 DB_RecKeyImage(Rec* rec, RecBuf* buf, u8* out, u32 capacity) {
  const u32 n = keyImageLength(rec);
  // Checked before the copy. A capacity below the minimum is refused even when this key would fit
  // in it.
  if (capacity < DB_KEY_IMAGE_MIN || n > capacity) DB_RaiseCode(DB_ERR_KEY_IMAGE_ROOM);
  copyKeyFields(rec, DB_RecBufData(buf), out, true);
  DB_TDConvertKey(rec->td, out, 1, rec->key);
  // Complementing comes last, on the stored form, and turns the byte order round: 01 sorts before
  // 02, but their complements FE and FD sort the other way.
  if (rec->descending) DB_ComplementBytes(out, n);
  return n;
}

void DB_RecFromKeyImage(Rec* rec, RecBuf* buf, const u8* image, u32 length) {
  const u32 n = keyImageLength(rec);
  if (length < n) DB_RaiseCode(DB_ERR_KEY_IMAGE_ROOM);
  // Works on a copy because both steps change bytes in place and the caller's image is const. They
  // undo DB_RecKeyImage in reverse order: first the complement, then the conversion.
  Bytes copy(image, image + n);
  if (rec->descending) DB_ComplementBytes(copy.data(), n);
  DB_TDConvertKey(rec->td, copy.data(), 0, rec->key);
  copyKeyFields(rec, DB_RecBufData(buf), copy.data(), false);
}

// ---- export -------------------------------------------------------------------------------

struct TableExport {
  Rec* rec;
  u32 capacity;
  u32 count;  // images in the current batch
  u32 next;   // index of the next image
  const u8* images[DB_EXPORT_BATCH];
  u32 blobCount;
  const FieldDesc** blobs;
  RecBuf* work;
};

namespace {

void readBatch(TableExport* r, const u8* last, u32 lastLength) {
  // The class may reuse the memory of its last batch: the last image goes
  // in as a copy.
  const Bytes copy(last, last + lastLength);
  // Without a last image the class is given null and length 0, as for the first batch; otherwise
  // the last packed image tells it where to go on.
  const u32 n = r->rec->ops->ReadBatch(r->rec->table, r->images, r->capacity,
                                       copy.empty() ? nullptr : copy.data(), lastLength);
  // The count is cut to the capacity, so `next` cannot index past the images array.
  r->count = std::min(n, r->capacity);
  r->next = 0;
}

}  // namespace

TableExport* DB_TableExportOpen(i32 table, const char* company) {
  auto* r = static_cast<TableExport*>(MEM_AllocZero(sizeof(TableExport)));
  // While the frame is pushed, what is allocated belongs to the reader. That is why closing needs
  // no more than one MEM_Free, and why nothing that the reader keeps may be opened after the pop.
  OwnerFrame frame;
  EXC_PushFrame(&frame, r);
  DB_RecOpenIn(&r->rec, table, company);
  DB_RecPermitAll(r->rec);
  if (!r->rec->ops->ReadBatch) DB_Raise(DB_ERR_NOT_SUPPORTED, {DB_ArgRec(DB_ARG_TABLE, r->rec)});
  r->work = DB_RecBufAlloc(r->rec);
  r->blobCount = DB_RecBlobFields(r->rec, &r->blobs);
  r->capacity = DB_EXPORT_BATCH;
  // The first batch is read ahead, so an empty table already shows as a count of 0 at the first
  // call of DB_TableExportNext.
  readBatch(r, nullptr, 0);
  EXC_PopFrame(&frame);
  return r;
}

u32 DB_TableExportNext(TableExport* r, void** out, u32* length) {
  if (r->next >= r->count) return 0;
  Rec* rec = r->rec;
  const TD* td = rec->td;
  const u8* image = r->images[r->next];
  // Each image begins with its packed length as a u32, and the packed bytes follow it.
  const u32 packedLength = RT_LoadLE32(image);
  const std::span<const u8> packed(image + 4, packedLength);
  RecBuf* work = r->work;
  DB_RecClear(rec, work);
  unpackInto(rec, work, packed);
  checkStoredValues(rec, work);

  Bytes item;
  Bytes repacked;
  if (r->blobCount) {
    u8* data = DB_RecBufData(work);
    // References are read and changed in the in-memory form, so the record is converted here and
    // converted back before it is packed again.
    DB_TDConvertRecord(td, data, 0, 0);
    bool any = false;
    for (u32 i = 0; i < r->blobCount; ++i) {
      const FieldDesc* f = r->blobs[i];
      const ValueRef ref = refOf(work, f);
      // An empty reference has nothing to read and gets no entry.
      if (!ref.word0) continue;
      // A stored record names its BLOBs by handles; a word claiming an
      // owned block would name memory of this process.
      if (ref.word0 & TYP_REF_OWNED) damaged(rec);
      void* block = DB_RecReadBlob(rec, work, f, 1);
      const u32 size = block ? MEM_Size(block) : 0;
      if (size) {
        setRef(work, f, ValueRef{0, 0});
        put32(item, f->number);
        put32(item, size);
        putPadded(item, block, size);
        any = true;
      }
      // The block is a new one from the class, since references to owned blocks were refused
      // above, so it has to be freed here.
      if (block) MEM_Free(block);
    }
    put32(item, 0);
    // Packing again is needed only when a reference was emptied. Otherwise the class's packed
    // bytes go out unchanged.
    if (any) {
      DB_TDConvertRecord(td, data, 1, 0);
      const u32 stored = static_cast<u32>(td->storedSize);
      // The buffer gets the largest size the packing can need, then is cut to the padded length.
      repacked.resize(DB_ZeroRunPackBound(stored));
      u32 n = DB_ZeroRunPack(std::span<const u8>(data, stored), repacked);
      n = DB_ZeroRunPad(repacked, n);
      repacked.resize(n);
    }
  }
  if (!repacked.empty())
    item.insert(item.end(), repacked.begin(), repacked.end());
  else
    item.insert(item.end(), packed.begin(), packed.end());

  const u32 need = static_cast<u32>(item.size());
  // A block that is large enough is kept, so a caller can pass the same one for each record. Its
  // size may then exceed the item, and *length tells how much of it counts.
  if (!*out)
    *out = MEM_Alloc(need);
  else if (MEM_Size(*out) < need)
    MEM_Realloc(out, need);
  std::memcpy(*out, item.data(), need);
  *length = need;

  // The next batch is read only after the item has been copied out, because `packed` points into
  // memory the class may reuse. If 50 images were read, the 50th call reads on; a batch of 0 then
  // makes the next call return 0.
  if (++r->next >= r->count) readBatch(r, packed.data(), packedLength);
  return 1;
}

void DB_TableExportClose(TableExport* r) { MEM_Free(r); }

// ---- import -------------------------------------------------------------------------------

struct TableImport {
  Rec* rec;
  u32 blobCount;
  const FieldDesc** blobs;
  RecBuf* work;
  const u8* translation;  // null, or `table`
  u8 table[256];
};

TableImport* DB_TableImportOpen(i32 table, const char* company, const void* set, u32 setSize) {
  auto* w = static_cast<TableImport*>(MEM_AllocZero(sizeof(TableImport)));
  OwnerFrame frame;
  EXC_PushFrame(&frame, w);
  DB_RecOpenIn(&w->rec, table, company);
  DB_RecPermitAll(w->rec);
  w->work = DB_RecBufAlloc(w->rec);
  w->blobCount = DB_RecBlobFields(w->rec, &w->blobs);
  if (set) {
    // The set is read as a list of at most CHT_SET_MAXSIZE bytes: a shorter
    // one is read from a zero-filled copy, so that nothing past it is read.
    Bytes copy(CHT_SET_MAXSIZE, 0);
    std::memcpy(copy.data(), set, std::min<u32>(setSize, CHT_SET_MAXSIZE));
    u8 weights[256];
    // A translation is set up only when the set can be inverted and its weights differ from the
    // current ones. Otherwise `translation` stays null and DB_TableImportPut may hand packed
    // images straight to the class.
    if (CHT_InvertOrder(weights, copy.data()) &&
        std::memcmp(weights, CHT_Tables.map[CHT_WEIGHTS], sizeof weights) != 0) {
      u8 order[256];  // the source's weight -> character
      CHT_InvertTable(order, weights);
      // Stored texts hold weights, not characters, so the table goes from weight to weight by way
      // of the character. If the source gives weight 5 to a character whose current weight is 9,
      // table[5] becomes 9.
      for (u32 v = 0; v < 256; ++v) w->table[v] = CHT_Weight(order[v]);
      w->translation = w->table;
    }
  }
  DB_RecLockTable(w->rec, 2);
  EXC_PopFrame(&frame);
  return w;
}

void DB_RecUnpackImage(Rec* rec, RecBuf* buf, const u8* packed, u32 length, const u8* translation) {
  DB_RecClear(rec, buf);
  unpackInto(rec, buf, std::span<const u8>(packed, length));
  u8* data = DB_RecBufData(buf);
  // Must come before the conversion, since the table maps the weights of the stored form and would
  // garble characters of the in-memory form.
  if (translation) translateTexts(rec->td, data, translation);
  DB_TDConvertRecord(rec->td, data, 0, 0);
  const TD* td = rec->td;
  if (!td->hasBlob) return;
  for (u32 i = 0; i < td->normalCount; ++i) {
    const FieldDesc* f = DB_TDFieldAt(td, i);
    // Other code, such as DB_RecReadBlob, would take word0 as leading to a block of this process.
    // Words without the flag stay; the import empties those itself.
    if (f->type == TYP_VALUEREF && (refOf(buf, f).word0 & TYP_REF_OWNED))
      setRef(buf, f, ValueRef{0, 0});
  }
}

void DB_TableImportPut(TableImport* w, const void* item, u32 length) {
  Rec* rec = w->rec;
  const TD* td = rec->td;
  RecBuf* work = w->work;
  std::vector<BlobEntry> entries;
  std::span<const u8> packed;
  if (!parseItem(td, std::span<const u8>(static_cast<const u8*>(item), length), &entries, &packed))
    damaged(rec);
  // The packed image and its stored values are checked before anything is
  // written.
  DB_RecClear(rec, work);
  unpackInto(rec, work, packed);
  checkStoredValues(rec, work);

  const bool special = td->specialSystem || td->obj.id == 2000000006;
  // The quick way hands the packed bytes to the class unchanged. It is open only when nothing in
  // the record has to be altered and the table is not one of the special ones.
  if (!w->blobCount && !special && !w->translation && rec->ops->InsertPacked) {
    rec->ops->InsertPacked(rec->table, packed.data(), static_cast<u32>(packed.size()));
    return;
  }
  // The record is unpacked again from the start, as the check left it in stored form and
  // untranslated.
  DB_RecUnpackImage(rec, work, packed.data(), static_cast<u32>(packed.size()), w->translation);
  if (w->blobCount) {
    if (!entries.empty() && !rec->ops->BlobWrite)
      DB_Raise(DB_ERR_NO_BLOBS, {DB_ArgRec(DB_ARG_TABLE, rec)});
    // The references of the file name nothing here.
    for (u32 i = 0; i < w->blobCount; ++i) setRef(work, w->blobs[i], ValueRef{0, 0});
    for (const BlobEntry& e : entries) {
      void* block = blockOf(e.data, e.size);
      // The class gets a block of its own with the data, and the handle it returns goes into the
      // record. The insert is then told by DB_INSERT_NOBLOBS to leave the BLOB fields as they are.
      const u32 handle = rec->ops->BlobWrite(rec->table, work, e.field, block, 0, 0);
      MEM_Free(block);
      setRef(work, e.field, ValueRef{handle, 0});
    }
  }
  g_insert(rec, work, DB_INSERT_NOBLOBS);
}

void DB_TableImportClose(TableImport* w) { MEM_Free(w); }

// ---- rows as texts ----------------------------------------------------------------------------

void DB_FillTable(i32 table, u32 keepPermissions, std::span<const char* const> texts) {
  Rec* rec = nullptr;
  DB_RecOpen(&rec, table);
  if (!keepPermissions) DB_RecPermitAll(rec);
  RecBuf* buf = DB_RecBufAlloc(rec);
  size_t at = 0;
  // The texts {"A", "1", null, "B", null, null} give two rows: the first fills two fields, the
  // second one field and keeps its initial values in the others.
  while (at < texts.size() && texts[at]) {
    DB_RecInit(rec, buf, 0);
    const FieldDesc* f = DB_RecFirstField(rec);
    for (; at < texts.size() && texts[at]; ++at) {
      // A row with more texts than the table has fields raises here, before that row is inserted.
      // Rows before it have already been passed to the inserter.
      if (!f) {
        DbFieldRef ref;
        DB_FieldRefRec(&ref, rec, 0, 0);
        DB_Raise(DB_ERR_NO_FIELD,
                 {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgFieldRef(DB_ARG_FIELD, &ref)});
      }
      // Takes the larger of the two sizes, and the buffer has one more zero byte behind the room
      // told to TYP_Evaluate.
      const u32 room = static_cast<u32>(std::max(DB_FieldDataSize(f), DB_FieldSize(f)));
      Bytes value(room + 1, 0);
      const u8* captions = DB_FieldOptionCaptions(f);
      const u8* props = DB_FieldProps(f);
      // For a field without captions the second slot is already the end mark, so the list stops
      // after the properties.
      const TypParam params[] = {TypArg(TYP_TAGLISTPTR, &props),
                                 captions ? TypArg(TYP_CAPTIONLISTPARAM, captions) : TypEnd(),
                                 TypEnd()};
      if (const ErrorCode rc =
              TYP_Evaluate(value.data(), room, f->type, texts[at], 0, nullptr, params))
        DB_RaiseCode(rc);
      DB_RecSetField(rec, buf, f, f->type, value.data(), DB_RecFieldLength(f, value.data()), 0);
      f = DB_FieldNext(f, 0);
    }
    // If the texts end without a null, this steps one past the end, and the size test of the outer
    // loop still stops it.
    ++at;  // the row's null
    g_insert(rec, buf, 0);
  }
  DB_RecBufFree(buf);
  DB_RecClose(rec);
}

// ---- the size estimate -----------------------------------------------------------------------

i64 DB_RecSizeEstimate(Rec* rec) {
  RecStatistics s;
  DB_RecStatistics(rec, &s);
  const u32 n = DB_RecSumIndexCount(rec, 0);
  Decimal w[8];
  for (u32 i = 0; i < 8; ++i) DEC_FromInt64(&w[i], s.words[i]);
  Decimal per;
  // The amount per unit of w[1]: with 2 SumIndex fields it is 12 x 2 + 8 = 32.
  DEC_FromInt64(&per, 12 * static_cast<i64>(n) + 8);
  // The list spells the formula out token by token and ends with 0. With w7 = 10, w6 = 99, w5 =
  // 20, w4 = 449, w1 = 10 and n = 2 it gives (1000 + 9000) / 10000 x 1024 - 10 x 32 = 704.
  return DEC_EvalToInt64({DEC_EVAL_GROUP,
                          DEC_EVAL_GROUP,
                          DEC_EVAL_DECIMAL,
                          &w[7],
                          DEC_EVAL_MUL,
                          DEC_EVAL_GROUP,
                          DEC_EVAL_DECIMAL,
                          &w[6],
                          DEC_EVAL_ADD,
                          DEC_EVAL_INT,
                          1,
                          DEC_EVAL_CLOSE,
                          DEC_EVAL_ADD,
                          DEC_EVAL_DECIMAL,
                          &w[5],
                          DEC_EVAL_MUL,
                          DEC_EVAL_GROUP,
                          DEC_EVAL_DECIMAL,
                          &w[4],
                          DEC_EVAL_ADD,
                          DEC_EVAL_INT,
                          1,
                          DEC_EVAL_CLOSE,
                          DEC_EVAL_CLOSE,
                          DEC_EVAL_DIV,
                          DEC_EVAL_INT,
                          10000,
                          DEC_EVAL_CLOSE,
                          DEC_EVAL_MUL,
                          DEC_EVAL_INT,
                          1024,
                          DEC_EVAL_SUB,
                          DEC_EVAL_DECIMAL,
                          &w[1],
                          DEC_EVAL_MUL,
                          DEC_EVAL_DECIMAL,
                          &per,
                          0});
}

}  // namespace rt
