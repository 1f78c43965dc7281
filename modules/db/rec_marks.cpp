// rec_marks.cpp: the marks index of a table handle and the marked-only flag.
//
// Every operation works on a copy of the key part in a local buffer: the
// keyed file converts what it is given into key form in place, and its
// search copies the record found into the buffer, so the caller's record is
// only written where the interface says so (DB_RecFindMarked's result).
#include "db/rec_marks.h"

#include <cstring>

#include "db/td.h"
#include "rt/exc.h"
#include "rt/keyfile.h"
#include "rt/mem.h"
#include "types/typ.h"

namespace rt {

namespace {

static_assert(DB_MARKS_MAX_RECORD == static_cast<u32>(DB_MAX_KEY_SIZE));

void notify(Rec* rec) {
  rec->changeCount++;
  if (rec->callback) rec->callback(rec, DB_CHANGE_MARKS, rec->callbackArg);
}

// The key part of a record: the primary-key fields, from offset 0.
u32 keyLength(const Rec* rec) { return static_cast<u32>(rec->td->pkLength); }

struct KeyPart {
  u8 bytes[DB_MARKS_MAX_RECORD];
};

KeyPart keyOf(const Rec* rec, const RecBuf* buf) {
  KeyPart k{};
  std::memcpy(k.bytes, DB_RecBufData(buf), keyLength(rec));
  return k;
}

// A new empty index with the field types of the primary key. The type table
// is a copy of the key fields' {type, offset} pairs with the end of the key
// part last, owned by the index: the index never reads the TD.
KeyFile* newIndex(Rec* rec) {
  const TD* td = rec->td;
  const u32 n = DB_TDPrimaryKeyFieldCount(td);
  KeyFile* kf = nullptr;
  OwnerFrame frame;
  EXC_PushFrame(&frame, rec);
  KF_Create(&kf, nullptr, DB_MARKS_CACHE, DB_MARKS_MAX_RECORD, KF_FLAG_DEFERRED);
  EXC_PopFrame(&frame);
  if (n) {
    auto* pairs = static_cast<u16*>(MEM_AllocZero(4 * (n + 1)));
    MEM_SetOwner(pairs, kf);
    for (u32 i = 0; i < n; i++) {
      const FieldDesc* f = DB_TDFieldAt(td, i);
      pairs[2 * i] = f->type;
      pairs[2 * i + 1] = static_cast<u16>(f->offset);
    }
    pairs[2 * n + 1] = static_cast<u16>(keyLength(rec));
    KF_SetFieldTypes(kf, n, pairs, 0);
  }
  return kf;
}

}  // namespace

ErrorCode DB_RecMark(Rec* rec, RecBuf* buf, u32 mark) {
  const u32 k = keyLength(rec);
  KeyPart key = keyOf(rec, buf);
  ErrorCode code;
  if (mark) {
    if (!rec->marks) rec->marks = newIndex(rec);
    KF_Catch({KF_ERR_DUPLICATE});
    code = KF_Insert(rec->marks, key.bytes, k, k);
  } else {
    // Without an index nothing is marked: the same answer as with one.
    if (!rec->marks) return KF_ERR_NOTFOUND;
    KF_Catch({KF_ERR_NOTFOUND});
    code = KF_Delete(rec->marks, key.bytes, k);
  }
  if (code == 0 && rec->markedOnly) notify(rec);
  return code;
}

u32 DB_RecIsMarked(Rec* rec, const RecBuf* buf) {
  if (!rec->marks) return 0;
  const u32 k = keyLength(rec);
  KeyPart key = keyOf(rec, buf);
  KF_Catch({KF_ERR_NOTFOUND});
  return KF_Find(rec->marks, key.bytes, sizeof key.bytes, nullptr, k, "=") == '=' ? 1 : 0;
}

u32 DB_RecFindMarked(Rec* rec, RecBuf* buf, const char* search) {
  if (!rec->marks) return 0;
  const u32 k = keyLength(rec);
  if (search && (search[0] == '-' || search[0] == '+')) std::memset(DB_RecBufData(buf), 0, k);
  KeyPart key = keyOf(rec, buf);
  u32 length = 0;
  KF_Catch({KF_ERR_NOTFOUND});
  const int found =
      KF_Find(rec->marks, key.bytes, sizeof key.bytes, &length, k, search ? search : "");
  if (!found) return 0;
  std::memcpy(DB_RecBufData(buf), key.bytes, length < k ? length : k);
  return static_cast<u32>(found);
}

void DB_RecSetMarkedOnly(Rec* rec, u32 on) {
  const u32 flag = on ? 1 : 0;
  if (rec->markedOnly == flag) return;
  rec->markedOnly = flag;
  notify(rec);
}

u32 DB_RecMarkedOnly(const Rec* rec) { return rec->markedOnly; }

void DB_RecClearMarks(Rec* rec) {
  KeyFile* kf = rec->marks;
  if (!kf) return;
  rec->marks = nullptr;
  KF_Close(kf);
  if (rec->markedOnly) notify(rec);
}

void DB_RecCopyMarks(Rec* to, Rec* from) {
  // A copy onto itself would drop the marks it is to copy.
  if (to == from) return;
  DB_RecClearMarks(to);
  DB_RecSetMarkedOnly(to, from->markedOnly);
  if (!from->marks) return;
  const u32 k = keyLength(from);
  KeyFile* target = newIndex(to);
  to->marks = target;
  KeyPart key{};
  u32 length = 0;
  KF_Catch({KF_ERR_NOTFOUND});
  if (KF_Find(from->marks, key.bytes, sizeof key.bytes, &length, k, "-")) {
    do {
      KeyPart record = key;
      KF_Insert(target, record.bytes, length, k);
    } while (KF_Next(from->marks, key.bytes, sizeof key.bytes, &length, k, 1) != 0);
  }
  // Told once the copy is complete, so that the callback sees the new marks.
  if (to->markedOnly) notify(to);
}

u32 DB_MarkedOnlyCaption(char* out, u32 size) {
  if (!out || size == 0) return 0;
  const u32 n = TYP_TextLookup(out, size, DB_TEXT_MARKED_ONLY);
  if (!n) out[0] = 0;
  return n;
}

}  // namespace rt
