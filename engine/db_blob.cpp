// db_blob.cpp: BLOBs, database-wide u32 ids (never 0) with their data in
// chunks of DB_BLOB_CHUNK bytes.
//
//   "blob"      u32 id, u32 chunk number -> the chunk's bytes; a chunk is at
//               most DB_BLOB_CHUNK bytes, and a missing chunk or the missing
//               end of a short one reads as zero bytes (a write may begin
//               beyond the end)
//   "blobinfo"  u32 id -> {u32 owner storage, u32 size}
//   "blobowner" u32 owner, u32 id -> empty, so that dropping a storage costs
//               its own BLOBs only
// Ids come from the header's "nextBlob" inside the caller's transaction, so a
// rollback gives them back. An id is known once it has been written; a write
// to an id never handed out, or to another storage's BLOB, is refused.
#include <algorithm>
#include <cstring>

#include "engine/db.h"
#include "engine/db_impl.h"
#include "nc/nc_proto.h"

namespace engine {

namespace {

// The largest BLOB: the client reads a BLOB into one block of its total size.
constexpr u32 kMaxBlobSize = 0x7FFFFFFF;

struct BlobInfo {
  u32 owner = 0;
  u32 size = 0;
};

// found = false when the id has no BLOB.
StoreStatus readInfo(Database::Impl& db, Txn& txn, u32 id, BlobInfo& info, bool& found) {
  std::string_view v;
  StoreStatus st = txn.get(db.blobinfo, BeWord(id), v);
  found = st.ok();
  if (st.err == StoreErr::NotFound) return {};
  if (!st.ok()) return st;
  if (v.size() != 8)
    return {StoreErr::Corrupt, "the entry of BLOB " + std::to_string(id) + " is damaged"};
  info.owner = rt::RT_LoadLE32(v.data());
  info.size = rt::RT_LoadLE32(v.data() + 4);
  return {};
}

StoreStatus writeInfo(Database::Impl& db, Txn& w, u32 id, const BlobInfo& info) {
  char b[8];
  rt::RT_StoreLE32(b, info.owner);
  rt::RT_StoreLE32(b + 4, info.size);
  return w.put(db.blobinfo, BeWord(id), std::string_view(b, 8));
}

StoreStatus deleteBlob(Database::Impl& db, Txn& w, u32 id, const BlobInfo& info) {
  StoreStatus st = DeletePrefix(w, db.blob, BeWord(id));
  if (st.ok()) st = w.del(db.blobinfo, BeWord(id));
  if (st.ok()) st = w.del(db.blobowner, BlobOwnerKey(info.owner, id));
  return st;
}

}  // namespace

EngError Database::blobNew(Txn& w, u32& id) {
  Impl& db = *impl_;
  u32 next = 0;
  StoreStatus st = GetMetaWord(w, db.meta, DB_META_NEXT_BLOB, next);
  // After a wrap of the counter, ids still in use are passed over.
  // Ids are even: the client keeps the id itself as the record's BLOB
  // reference, whose bit 0 marks data owned by the client's process.
  for (u32 tries = 0; st.ok(); tries++) {
    next &= ~u32{1};
    if (next == 0) next = 2;
    BlobInfo info;
    bool used = false;
    st = readInfo(db, w, next, info, used);
    if (!st.ok() || !used) break;
    if (tries == 1000000) return DB_TextError(0, "no free BLOB id");
    next += 2;
  }
  if (st.ok()) st = PutMetaWord(w, db.meta, DB_META_NEXT_BLOB, next + 2 == 0 ? 2 : next + 2);
  if (!st.ok()) return StoreFailure(st, 0);
  id = next;
  return {};
}

EngError Database::blobWrite(Txn& w, u32 owner, u32 id, u32 offset, std::span<const u8> data) {
  Impl& db = *impl_;
  BlobInfo info;
  bool found = false;
  u32 next = 0;
  if (id == 0 || (id & 1))
    return DB_TextError(owner, "BLOB id " + std::to_string(id) + " names no BLOB");
  StoreStatus st = readInfo(db, w, id, info, found);
  if (st.ok() && !found) st = GetMetaWord(w, db.meta, DB_META_NEXT_BLOB, next);
  if (!st.ok()) return StoreFailure(st, owner);
  if (!found) {
    // Ids below the counter were handed out.
    if (id >= next) return DB_TextError(owner, "BLOB " + std::to_string(id) + " was never made");
    info.owner = owner;
  } else if (info.owner != owner) {
    return DB_TextError(owner, "BLOB " + std::to_string(id) + " belongs to another table");
  }
  if (data.size() > kMaxBlobSize || offset > kMaxBlobSize - data.size())
    return DB_TextError(owner, "a BLOB write beyond the largest BLOB");
  const u32 end = offset + static_cast<u32>(data.size());

  // Chunk by chunk: the chunk's present bytes, grown with zeros to the end of
  // what this write puts into it.
  std::string chunk;
  for (u32 at = offset; st.ok() && at < end;) {
    const u32 number = at / DB_BLOB_CHUNK;
    const u32 inChunk = at % DB_BLOB_CHUNK;
    const u32 n = std::min(end - at, DB_BLOB_CHUNK - inChunk);
    std::string_view old;
    st = w.get(db.blob, BlobKey(id, number), old);
    if (st.err == StoreErr::NotFound) st = {};
    if (!st.ok()) break;
    chunk.assign(old.substr(0, DB_BLOB_CHUNK));
    if (chunk.size() < inChunk + n) chunk.resize(inChunk + n, '\0');
    std::memcpy(chunk.data() + inChunk, data.data() + (at - offset), n);
    st = w.put(db.blob, BlobKey(id, number), chunk);
    at += n;
  }
  info.size = std::max(info.size, end);
  if (st.ok()) st = writeInfo(db, w, id, info);
  if (st.ok() && !found) st = w.put(db.blobowner, BlobOwnerKey(owner, id), {});
  return st.ok() ? EngError{} : StoreFailure(st, owner);
}

EngError Database::blobRead(Txn& txn, u32 id, u32 offset, u32 max, std::string& out, u32& total) {
  Impl& db = *impl_;
  out.clear();
  total = 0;
  BlobInfo info;
  bool found = false;
  StoreStatus st = readInfo(db, txn, id, info, found);
  if (!st.ok()) return StoreFailure(st, 0);
  if (!found) return {};
  total = info.size;
  if (offset >= info.size) return {};
  const u32 end = offset + std::min(max, info.size - offset);
  out.assign(end - offset, '\0');
  for (u32 at = offset; at < end;) {
    const u32 number = at / DB_BLOB_CHUNK;
    const u32 inChunk = at % DB_BLOB_CHUNK;
    const u32 n = std::min(end - at, DB_BLOB_CHUNK - inChunk);
    std::string_view chunk;
    st = txn.get(db.blob, BlobKey(id, number), chunk);
    if (st.ok()) {
      if (chunk.size() > inChunk)
        std::memcpy(out.data() + (at - offset), chunk.data() + inChunk,
                    std::min<size_t>(n, chunk.size() - inChunk));
    } else if (st.err != StoreErr::NotFound) {
      out.clear();
      total = 0;
      return StoreFailure(st, 0);
    }
    at += n;
  }
  return {};
}

EngError Database::blobOwner(Txn& txn, u32 id, u32& owner, bool& found) {
  BlobInfo info;
  found = false;
  const StoreStatus st = readInfo(*impl_, txn, id, info, found);
  owner = found ? info.owner : 0;
  return st.ok() ? EngError{} : StoreFailure(st, 0);
}

EngError Database::blobDelete(Txn& w, u32 id) {
  BlobInfo info;
  bool found = false;
  StoreStatus st = readInfo(*impl_, w, id, info, found);
  if (st.ok() && found) st = deleteBlob(*impl_, w, id, info);
  return st.ok() ? EngError{} : StoreFailure(st, 0);
}

EngError DropOwnedBlobs(Database::Impl& db, Txn& w, u32 storage) {
  const std::string prefix = BeWord(storage);
  Cursor c;
  StoreStatus st = c.open(w, db.blobowner);
  while (st.ok()) {
    st = c.seek(prefix);
    if (st.err == StoreErr::NotFound || (st.ok() && !c.key().starts_with(prefix))) {
      st = {};
      break;
    }
    if (!st.ok()) break;
    if (c.key().size() != 8) {
      st = {StoreErr::Corrupt, "the BLOB owner index is damaged"};
      break;
    }
    const u32 id = rt::RT_LoadBE32(c.key().data() + 4);
    st = deleteBlob(db, w, id, {storage, 0});
  }
  return st.ok() ? EngError{} : StoreFailure(st, storage);
}

}  // namespace engine
