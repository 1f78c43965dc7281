// recbuf.cpp: record buffers, their trailer and field access.
#include "db/recbuf.h"

#include <algorithm>
#include <cstring>

#include "db/db_err.h"
#include "db/field.h"
#include "db/rechandle.h"
#include "db/valhelp.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "types/cht.h"
#include "types/tstr.h"

namespace rt {

namespace {

// Keeps a record in one zeroed memory block: the field data first, then a trailer with the read
// stamp and the link into a waiting list. Values are read and written at the field's offset, with
// Text and Code converted into each other where the types differ. A BLOB field holds a reference,
// either to stored data or to a loaded block that hangs under the buffer; reading such a field
// loads it on demand through the table class. Copying therefore has to treat the plain bytes, the
// loaded blocks and the list membership separately, and comparing looks past bytes that carry no
// content.
u8* fieldAt(RecBuf* buf, const FieldDesc* f) { return DB_RecBufData(buf) + f->offset; }
const u8* fieldAt(const RecBuf* buf, const FieldDesc* f) { return DB_RecBufData(buf) + f->offset; }

// Offset of the trailer: the record data ends there.
i32 dataEnd(const TD* td) { return td->recordSize - static_cast<i32>(DB_RECBUF_TRAILER); }

// Copied out bytewise because a field offset gives no promise of alignment for a ValueRef.
ValueRef readRef(const void* at) {
  ValueRef r;
  std::memcpy(&r, at, sizeof r);
  return r;
}

// Loaded BLOB blocks are children of the buffer's memory block, so a null child lets a copy skip
// the walk over the fields.
bool hasLoadedData(const RecBuf* buf) { return MEM_Header(buf)->child != nullptr; }

// Bytes of a Text (with terminator) or Code (prefix, text, terminator) value
// within `room` bytes; the terminator counts even when the room ends first.
i32 boundedTextSize(u32 kind, const void* value, i32 room) {
  // With room 32 the Text "AB" takes 0 + 2 + 1 = 3 bytes and the Code "AB" 1 + 2 + 1 = 4. A Text
  // that fills the 32 bytes has no terminator inside and gives 32, not 33.
  if (room <= 0) return 0;
  const char* p = static_cast<const char*>(value);
  const i32 lead = kind == 2 ? 1 : 0;
  // Room for the prefix alone: without this return a Code in one byte would be scanned with no
  // text bytes to look at.
  if (room <= lead) return room;
  const i32 chars = static_cast<i32>(strnlen(p + lead, static_cast<size_t>(room - lead)));
  return std::min(room, lead + chars + 1);
}

// The used bytes of a field value in a record.
i32 usedSize(const FieldDesc* f, const void* value) {
  const u32 kind = TYP_TextKind(f->type);
  if (kind) return boundedTextSize(kind, value, DB_FieldSize(f));
  return DB_FieldValueSize(f, value);
}

void requireEnabled(const Rec* rec, const FieldDesc* f) {
  DB_RecCheckFieldClass(rec, f, DB_FIELD_ENABLED, 0);
}

// A value as an error argument: the typed value {u16 type, i16 length,
// bytes}, cut to the room; a cut Text or Code keeps a terminator.
struct TypedArg {
  // The error argument points into this array, so the object has to live until the raise has taken
  // its arguments.
  u8 bytes[DB_TYPED_ARG_ROOM];
  TypedArg(TypeCode type, const void* value, i32 length) {
    // A null value or a negative length becomes an empty value, and a long one is cut to what fits
    // behind the header.
    i32 n = value ? std::clamp<i32>(length, 0, DB_TYPED_ARG_ROOM - DB_TYPED_VALUE_HEADER) : 0;
    const u16 t = type;
    std::memcpy(bytes, &t, 2);
    if (n) std::memcpy(bytes + DB_TYPED_VALUE_HEADER, value, static_cast<size_t>(n));
    // Overwrites the last copied byte whether or not the value was cut, so the length passed in is
    // expected to count the terminator.
    if (n && TYP_TextKind(type)) bytes[DB_TYPED_VALUE_HEADER + n - 1] = 0;
    // The length stored is the one after the cut; a reader that trusts it stays within the bytes
    // that were filled.
    const i16 len = static_cast<i16>(n);
    std::memcpy(bytes + 2, &len, 2);
  }
};

ErrArg typeArg(i32 n, TypeCode type) { return ErrArg{n, TYP_TYPECODE, type, nullptr, {}}; }

// Every BLOB field of the record (the enabled fields; disabled ones lie
// outside the record).
template <class F>
void forEachBlob(const TD* td, F&& work) {
  for (u32 i = 0; i < td->enabledCount; ++i) {
    const FieldDesc* f = DB_TDFieldAt(td, i);
    if (f->type == TYP_VALUEREF) work(f);
  }
}

i32 sign(i64 d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

}  // namespace

// ---- allocation --------------------------------------------------------------------------

RecBuf* DB_RecBufNew(const TD* td) {
  // Zeroing matters beyond the fields: BLOB references start as not owned and the trailer starts
  // as not waiting, which DB_RecBufLeave and DB_RecBufWaitAfter rely on.
  void* b = MEM_AllocZero(static_cast<u32>(td->recordSize));
  MEM_SetHandler(b, DB_RecBufHandler);
  return static_cast<RecBuf*>(b);
}

RecBuf* DB_RecBufAlloc(const Rec* rec) { return DB_RecBufNew(rec->td); }

void DB_RecBufFree(RecBuf* buf) { MEM_Free(buf); }

// BLOB references go over as plain words, so the copy may name loaded blocks that still belong to
// `buf`. A caller that needs BLOB data of its own uses DB_TDCopyRecord; the record writes replace
// the words through takeBlobRefs where they store BLOBs apart.
RecBuf* DB_RecBufDup(const Rec* rec, RecBuf* buf) {
  RecBuf* copy = DB_RecBufAlloc(rec);
  std::memcpy(DB_RecBufData(copy), DB_RecBufData(buf), static_cast<size_t>(dataEnd(rec->td)));
  RecBufTrailer* from = DB_RecBufTrailerOf(buf);
  RecBufTrailer* to = DB_RecBufTrailerOf(copy);
  to->readStamp = from->readStamp;
  // A copy of a waiting buffer waits too, linked in directly behind the original.
  if (from->waiting) DB_RecBufWaitAfter(copy, &from->link);
  return copy;
}

uptr DB_RecBufHandler(void* block, u32 msg, u32 flags, uptr arg) {
  // The buffer must leave the waiting list before the default handler gets the destroy message, or
  // its neighbours would keep links into freed memory.
  if ((flags & MEM_SEND_SELF) && msg == MEM_MSG_DESTROY)
    DB_RecBufLeave(static_cast<RecBuf*>(block));
  return MEM_DefaultHandler(block, msg, flags, arg);
}

RecBufTrailer* DB_RecBufTrailerOf(RecBuf* buf) {
  // Found from the size of the block, so no table description is needed. This agrees with dataEnd
  // because DB_RecBufNew allocates exactly recordSize bytes.
  return reinterpret_cast<RecBufTrailer*>(DB_RecBufData(buf) + MEM_Size(buf) - DB_RECBUF_TRAILER);
}

u32 DB_RecBufStamp(RecBuf* buf) { return DB_RecBufTrailerOf(buf)->readStamp; }

void DB_RecBufWaitAfter(RecBuf* buf, ListNode* node) {
  RecBufTrailer* t = DB_RecBufTrailerOf(buf);
  // The trailer has a single link; inserting it a second time would break the list it is already
  // in.
  if (t->waiting) return;
  STR_ListInsertFirst(node, &t->link);
  t->waiting = 1;
}

void DB_RecBufLeave(RecBuf* buf) {
  RecBufTrailer* t = DB_RecBufTrailerOf(buf);
  // Makes the call harmless for a buffer that waits nowhere, which the destroy handler and
  // DB_TDCopyRecord depend on.
  if (!t->waiting) return;
  STR_ListUnlink(&t->link);
  t->link = ListNode{nullptr, nullptr};
  t->waiting = 0;
}

// ---- conversion ----------------------------------------------------------------------------

u32 DB_ValTextCode(const void** value, u8* work, TypeCode from, TypeCode to, u32* size) {
  // Kind 1 is Text and 2 is Code. Two types of the same kind fall through to 0, so callers compare
  // the types for equality before they call.
  const u32 fromKind = TYP_TextKind(from), toKind = TYP_TextKind(to);
  if (fromKind == 1 && toKind == 2) {
    const char* text = static_cast<const char*>(*value);
    const u32 chars =
        static_cast<u32>(std::min<size_t>(text ? strnlen(text, *size) : 0, DB_CODE_MAX_TEXT));
    // Text "ab" becomes "AB" from work[1] on, a terminator in work[3] and a size of 4. The prefix
    // is set last, once the terminated text is in place. `work` needs room for DB_CODE_MAX_TEXT +
    // 2 bytes, and longer text is cut to that maximum.
    CHT_TranslateBytes(work + 1, text, chars, CHT_UPPER);
    work[1 + chars] = 0;
    TSTR_SetCodePrefix(work);
    *value = work;
    *size = chars + 2;
    return 1;
  }
  // Nothing is copied in this direction: the result points one byte into the source, past the
  // prefix, and lives as long as the source does.
  if (fromKind == 2 && toKind == 1) {
    if (*size == 0) return 1;
    *value = static_cast<const u8*>(*value) + 1;
    *size -= 1;
    return 1;
  }
  return 0;
}

void DB_RaiseValueType(const Rec* rec, const FieldDesc* field, TypeCode type, i32 length,
                       const void* value) {
  // The kind number doubles as the count of bytes that are not characters: 1 for a Text's
  // terminator, 2 for a Code's prefix and terminator. A Code "AB" of length 4 is thus reported
  // with length 2.
  const TypedArg typed(type, value, length);
  DB_Raise(DB_ERR_VALUE_TYPE,
           {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgFieldDesc(DB_ARG_FIELD, field),
            typeArg(DB_ARG_PROPERTY, type),
            ArgInt(4, std::max<i64>(0, static_cast<i64>(length) - TYP_TextKind(type))),
            ArgValue(DB_ARG_VALUE, TYP_TYPEDVALUE, typed.bytes)});
}

// ---- field access ----------------------------------------------------------------------------

u32 DB_RecSetField(Rec* rec, RecBuf* buf, const FieldDesc* f, TypeCode type, const void* value,
                   i32 length, u32 noRaise) {
  // The flag is tested here first so that a noRaise caller gets 0 back instead of an error.
  if (!(f->flags & DB_FIELD_ENABLED)) {
    if (noRaise) return 0;
    requireEnabled(rec, f);
  }
  const void* v = value;
  // A negative length must not wrap to a huge unsigned size. It becomes 0 here and is refused
  // further down, by the reference size test or the length test.
  u32 size = static_cast<u32>(std::max(length, 0));
  u8 work[DB_VALUE_WORK];
  // After a conversion `v` may point into `work`, while `value` and `length` keep the caller's
  // originals for the error.
  if (type != f->type && !DB_ValTextCode(&v, work, type, f->type, &size)) {
    if (noRaise) return 0;
    DB_RaiseValueType(rec, f, type, length, value);
  }
  if (f->type == TYP_VALUEREF) {
    // The reference is read whole: a shorter value is refused.
    if (size < sizeof(ValueRef)) {
      if (noRaise) return 0;
      DB_RaiseValueType(rec, f, type, length, value);
    }
    const ValueRef source = readRef(v);
    ValueRef target = readRef(fieldAt(buf, f));
    // The reference is copied with `buf` as the owner, not as bare words. The call changes a
    // local, so the result has to be written back into the record.
    TYP_RefCopy(&target, source.word0, source.word1, buf);
    std::memcpy(fieldAt(buf, f), &target, sizeof target);
    return 1;
  }
  // The declared data size bounds the value, not the rounded stored size: a
  // Text 30 field has 32 bytes but takes at most 30 characters.
  if (length < 0 || static_cast<i64>(size) > DB_FieldDataSize(f) ||
      static_cast<i64>(size) > DB_FieldSize(f)) {
    if (noRaise) return 0;
    DB_RaiseValueType(rec, f, type, length, value);
  }
  // Bytes of the field behind the new value keep their old content, which is why DB_RecSameContent
  // cannot rely on a plain byte comparison. A length of 0 leaves the field as it was and still
  // returns 1.
  if (size) std::memcpy(fieldAt(buf, f), v, size);
  return 1;
}

void DB_RecLoadBlob(Rec* rec, RecBuf* buf, const FieldDesc* f) {
  requireEnabled(rec, f);
  ValueRef ref = readRef(fieldAt(buf, f));
  // Data already loaded stays, including changes not yet written, and costs neither a permission
  // check nor a read.
  if (ref.word0 & TYP_REF_OWNED) return;
  const TableOps* ops = rec->ops;
  if (!ops || !ops->BlobRead) DB_Raise(DB_ERR_NO_BLOBS, {DB_ArgRec(DB_ARG_TABLE, rec)});
  DB_RecCheckPermission(rec, DB_RIGHTS_READ, 1);
  void* block = nullptr;
  if (ops->HasRecords && ops->Find) {
    // The BLOB of the record as it is stored now: found by the primary key
    // without filters, as a duplicate with every right would find it.
    RecBuf* fresh = DB_RecBufNew(rec->td);
    // The key bytes lie at the start of the record, so they are enough for the find. Using a
    // separate buffer keeps the caller's other fields from being overwritten by the stored record.
    std::memcpy(DB_RecBufData(fresh), DB_RecBufData(buf), static_cast<size_t>(rec->td->pkLength));
    const RecFilterState none{};
    // When the record no longer exists the block stays null and the field gets no data.
    if (ops->Find(rec->table, fresh, "=", 0, &none)) block = ops->BlobRead(rec->table, fresh, f);
    DB_RecBufFree(fresh);
  } else {
    block = ops->BlobRead(rec->table, buf, f);
  }
  // Makes `buf` the owner of the block, so the loaded data belongs to the caller's buffer and not
  // to the temporary one.
  TYP_RefAssign(&ref, block, buf);
  std::memcpy(fieldAt(buf, f), &ref, sizeof ref);
}

// The result points into the buffer or at the loaded block and is not a copy. For a BLOB field
// this call may read from the table class and check the read right, and it can return null.
const void* DB_RecFieldValue(Rec* rec, RecBuf* buf, const FieldDesc* f) {
  requireEnabled(rec, f);
  if (f->type != TYP_VALUEREF) return fieldAt(buf, f);
  DB_RecLoadBlob(rec, buf, f);
  return TYP_RefBlock(readRef(fieldAt(buf, f)).word0);
}

const void* DB_RecFieldValueAs(Rec* rec, RecBuf* buf, const FieldDesc* f, TypeCode wanted,
                               u8* work) {
  // The result may lie in the record or in `work`, so both must outlive its use. Conversion exists
  // between Text and Code; another mismatch raises.
  const void* v = DB_RecFieldValue(rec, buf, f);
  if (wanted == f->type) return v;
  u32 size = static_cast<u32>(DB_RecFieldLength(f, v));
  if (!DB_ValTextCode(&v, work, f->type, wanted, &size)) {
    const TypedArg empty(TYP_TEXT, "", 1);
    DB_Raise(DB_ERR_VALUE_TYPE, {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgFieldDesc(DB_ARG_FIELD, f),
                                 typeArg(DB_ARG_PROPERTY, wanted),
                                 ArgValue(DB_ARG_VALUE, TYP_TYPEDVALUE, empty.bytes)});
  }
  return v;
}

// Text and Code give the used bytes with prefix and terminator, a BLOB the size of its block or 0
// when null.
i32 DB_RecFieldLength(const FieldDesc* f, const void* value) {
  if (f->type == TYP_VALUEREF) return value ? static_cast<i32>(MEM_Size(value)) : 0;
  const u32 kind = TYP_TextKind(f->type);
  if (kind) return boundedTextSize(kind, value, DB_FieldSize(f));
  const i32 n = TYP_ValueSize(f->type, value);
  // A negative size from the type means the value alone does not tell its length; the declared
  // size is taken then.
  return n >= 0 ? n : DB_FieldDataSize(f);
}

i32 DB_RecGetField(void* out, i32 capacity, Rec* rec, RecBuf* buf, const FieldDesc* f) {
  const void* v = DB_RecFieldValue(rec, buf, f);
  const i32 n = DB_RecFieldLength(f, v);
  // Checked before the copy, so `out` is untouched when the value does not fit.
  if (n > capacity) {
    // For a BLOB `v` is the raw data and not a reference, so the error must describe it as bytes.
    const TypedArg typed(f->type == TYP_VALUEREF ? TYP_VARBYTES : f->type, v, n);
    DB_Raise(DB_ERR_TYPED_VALUE_SIZE, {ArgInt(DB_ARG_LIMIT, capacity), ArgInt(DB_ARG_NUMBER, n),
                                       ArgValue(DB_ARG_VALUE, TYP_TYPEDVALUE, typed.bytes)});
  }
  if (n > 0) std::memcpy(out, v, static_cast<size_t>(n));
  return n;
}

u32 DB_RecFieldEmpty(const FieldDesc* f, const void* value) {
  return DB_ValIsEmpty(f->type, value, static_cast<u32>(DB_FieldDataSize(f)));
}

// Reads the reference as it stands, without loading data or checking a right.
u32 DB_RecBlobRef(const RecBuf* buf, const FieldDesc* f) {
  const ValueRef r = readRef(fieldAt(buf, f));
  return TYP_RefHandle(r.word0, r.word1);
}

// ---- copying -------------------------------------------------------------------------------

void DB_RecCopyField(Rec* toRec, RecBuf* to, const FieldDesc* toF, Rec* fromRec, RecBuf* from,
                     const FieldDesc* fromF) {
  // No conversion happens here: both the type and the stored size must match, since the whole
  // stored field is copied.
  if (toF->type != fromF->type || DB_FieldSize(toF) != DB_FieldSize(fromF)) {
    DB_Raise(DB_ERR_FIELD_COPY,
             {DB_ArgRec(DB_ARG_TABLE, toRec), DB_ArgFieldDesc(DB_ARG_FIELD, toF),
              DB_ArgRec(DB_ARG_REC2, fromRec), DB_ArgFieldDesc(DB_ARG_FIELD2, fromF)});
  }
  requireEnabled(toRec, toF);
  requireEnabled(fromRec, fromF);
  if (toF->type == TYP_VALUEREF) {
    const ValueRef source = readRef(fieldAt(from, fromF));
    ValueRef target = readRef(fieldAt(to, toF));
    // `to` becomes the owner of what its field refers to, so the two buffers can be freed
    // independently.
    TYP_RefAssignCopy(&target, source.word0, source.word1, 1, to);
    std::memcpy(fieldAt(to, toF), &target, sizeof target);
    return;
  }
  // Source and target may be the same field of the same buffer, and memcpy does not allow overlap.
  std::memmove(fieldAt(to, toF), fieldAt(from, fromF), static_cast<size_t>(DB_FieldSize(toF)));
}

void DB_TDCopyRecord(const TD* td, RecBuf* to, RecBuf* from, u32 copyBlobs, u32 whole) {
  // Copying a buffer onto itself would free its loaded data in step 1 before step 3 could
  // duplicate it.
  if (to == from) return;
  // 1. What `to` owns goes; its references are overwritten below.
  if (td->hasBlob && hasLoadedData(to)) {
    forEachBlob(td, [&](const FieldDesc* f) {
      const ValueRef r = readRef(fieldAt(to, f));
      if (r.word0 & TYP_REF_OWNED) {
        if (void* block = TYP_RefBlock(r.word0)) MEM_Free(block);
        std::memset(fieldAt(to, f), 0, sizeof(ValueRef));
      }
    });
  }
  // 2. The record data, or only its non-key part.
  const i32 start = whole ? 0 : td->pkLength;
  // Without `whole` the key of `to` stays: with pkLength 8 and the data ending at 100, the 92
  // bytes from offset 8 are copied. The trailer is never part of this copy.
  std::memcpy(DB_RecBufData(to) + start, DB_RecBufData(from) + start,
              static_cast<size_t>(dataEnd(td) - start));
  // 3. Loaded data of `from` is duplicated or left out, never shared.
  if (td->hasBlob && hasLoadedData(from)) {
    // The byte copy has just put the references of `from` into `to`, owned ones included. Each
    // BLOB field is replaced here, starting from an empty target so those words are not taken for
    // data that `to` owns.
    forEachBlob(td, [&](const FieldDesc* f) {
      ValueRef target{0, 0};
      if (copyBlobs) {
        const ValueRef source = readRef(fieldAt(from, f));
        TYP_RefAssignCopy(&target, source.word0, source.word1, 2, to);
      }
      std::memcpy(fieldAt(to, f), &target, sizeof target);
    });
  }
  // 4. The trailer follows `from`'s membership of the waiting list.
  if (!whole) return;
  RecBufTrailer* src = DB_RecBufTrailerOf(from);
  RecBufTrailer* dst = DB_RecBufTrailerOf(to);
  // When `from` is not waiting, `to` leaves its list and takes the stamp. When only `from` waits,
  // `to` joins behind it and takes the stamp. When both wait, `to` keeps its own place and stamp.
  if (!src->waiting) {
    DB_RecBufLeave(to);
    dst->readStamp = src->readStamp;
  } else if (!dst->waiting) {
    DB_RecBufWaitAfter(to, &src->link);
    dst->readStamp = src->readStamp;
  }
}

void DB_TDCopyRecordAll(const TD* td, RecBuf* to, RecBuf* from) {
  DB_TDCopyRecord(td, to, from, 1, 1);
}

void DB_RecCopyRecordEx(const Rec* rec, RecBuf* to, RecBuf* from, u32 copyBlobs, u32 whole) {
  DB_TDCopyRecord(rec->td, to, from, copyBlobs, whole);
}

void DB_RecCopyRecord(const Rec* rec, RecBuf* to, RecBuf* from) {
  DB_TDCopyRecord(rec->td, to, from, 1, 1);
}

// ---- comparing -----------------------------------------------------------------------------

i32 DB_RecCompareField(const Rec*, const FieldDesc* f, const RecBuf* a, const RecBuf* b) {
  const u8* va = fieldAt(a, f);
  const u8* vb = fieldAt(b, f);
  const i32 size = DB_FieldSize(f);
  switch (f->type) {
    case TYP_INTEGER:
    case TYP_OPTION:
    case TYP_DATE:
    case TYP_TIME: {
      i32 x, y;
      std::memcpy(&x, va, 4);
      std::memcpy(&y, vb, 4);
      // The difference is taken in 64 bits: 2000000000 and -2000000000 differ by 4000000000, which
      // would turn negative in 32 bits and reverse the order.
      return sign(static_cast<i64>(x) - y);
    }
    case TYP_TEXT:
      // The lengths are bounded by the field size because a Text that fills its field has no
      // terminator inside it.
      return CHT_CompareCounted(va, vb, strnlen(reinterpret_cast<const char*>(va), size),
                                strnlen(reinterpret_cast<const char*>(vb), size), CHT_WEIGHTS);
    case TYP_CODE: {
      // The prefix byte decides before the text is looked at: a Code with prefix 2 sorts before
      // one with prefix 3 whatever the characters are.
      if (va[0] != vb[0]) return va[0] < vb[0] ? -1 : 1;
      const size_t room = size > 1 ? static_cast<size_t>(size - 1) : 0;
      return CHT_CompareCounted(va + 1, vb + 1,
                                strnlen(reinterpret_cast<const char*>(va + 1), room),
                                strnlen(reinterpret_cast<const char*>(vb + 1), room), CHT_WEIGHTS);
    }
    default: {
      // Stored sortable forms compare bytewise.
      u8 x[DB_MAX_KEY_SIZE + 4], y[DB_MAX_KEY_SIZE + 4];
      // The work arrays are fixed, so a field longer than they are is compared on its leading
      // bytes.
      const i32 n = std::clamp<i32>(size, 0, static_cast<i32>(sizeof x));
      std::memcpy(x, va, static_cast<size_t>(n));
      std::memcpy(y, vb, static_cast<size_t>(n));
      // The conversion works in place, hence the copies: the records being compared must not
      // change.
      DB_FieldConvertValue(x, f->type, n, 1);
      DB_FieldConvertValue(y, f->type, n, 1);
      return sign(std::memcmp(x, y, static_cast<size_t>(n)));
    }
  }
}

namespace {

// Two different BLOB references: the same content?
bool sameBlob(const ValueRef& a, const ValueRef& b) {
  const bool ownedA = a.word0 & TYP_REF_OWNED, ownedB = b.word0 & TYP_REF_OWNED;
  // Neither side is loaded, so equal handles mean the same stored data.
  if (!ownedA && !ownedB) return a.word0 == b.word0;
  if (ownedA && ownedB) {
    const void* x = TYP_RefBlock(a.word0);
    const void* y = TYP_RefBlock(b.word0);
    // Two references without a block count as equal; one with and one without do not.
    if (!x || !y) return !x && !y;
    const u32 n = MEM_Size(x);
    return n == MEM_Size(y) && std::memcmp(x, y, n) == 0;
  }
  // One side is loaded and the other still a stored handle. The bytes are not read for comparison:
  // the loaded side counts as unchanged until it is marked modified, which presumes both buffers
  // stand for the same record.
  const ValueRef& loaded = ownedA ? a : b;
  return !(loaded.word0 & TYP_REF_MODIFIED);
}

}  // namespace

u32 DB_RecSameContent(const Rec* rec, const RecBuf* a, const RecBuf* b) {
  const TD* td = rec->td;
  // The quick way out for identical bytes. A difference found here proves nothing yet, as it may
  // lie in leftover bytes or in BLOB references.
  if (std::memcmp(DB_RecBufData(a), DB_RecBufData(b), static_cast<size_t>(td->storedSize)) == 0)
    return 1;
  for (u32 i = 0; i < td->enabledCount; ++i) {
    const FieldDesc* f = DB_TDFieldAt(td, i);
    const u8* va = fieldAt(a, f);
    const u8* vb = fieldAt(b, f);
    if (std::memcmp(va, vb, static_cast<size_t>(DB_FieldSize(f))) == 0) continue;
    if (f->type == TYP_VALUEREF) {
      if (!sameBlob(readRef(va), readRef(vb))) return 0;
      continue;
    }
    // Compares up to and including the terminator of `a`. "AB" with different leftovers behind it
    // is equal over 3 bytes, while "AB" against "ABC" differs at the third byte, 0 against C.
    if (std::memcmp(va, vb, static_cast<size_t>(usedSize(f, va))) != 0) return 0;
  }
  return 1;
}

}  // namespace rt
