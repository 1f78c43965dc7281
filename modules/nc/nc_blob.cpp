// nc_blob.cpp: the BLOB requests of the remote table class: delete, read in
// chunks into one block of the BLOB's size, and write in chunks of whole
// 512-byte units (see nc_remote.h).
#include <cstring>

#include "db/recbuf.h"
#include "nc/nc_remote.h"
#include "rt/byteorder.h"
#include "rt/err.h"
#include "rt/mem.h"
#include "types/typ_ref.h"

namespace rt {

namespace {

constexpr u32 kChunkUnit = 512;
constexpr u32 kChunkHeader = 12;  // {0x28, x, u16 n}, u32 id, u32 offset

// The server's id of the field's stored data; 0 when the field has none (or
// holds data of its own not written yet).
u32 storedId(const RecBuf* buf, const FieldDesc* field) {
  const u32 handle = DB_RecBlobRef(buf, field);
  return (handle & TYP_REF_OWNED) ? 0 : NC_BlobId(handle);
}

[[noreturn]] void badReply(void* block) {
  if (block) MEM_Free(block);
  NC_RejectReply();
}

u32 freeRoom() {
  const NcRequestBuffer* b = NC_Buffer();
  return NC_BUFFER_SIZE - static_cast<u32>(b->write - b->buffer);
}

}  // namespace

u32 NC_BlobHandle(u32 id) {
  // The id is the reference word itself; an id with the owned-data bit set
  // would read as a block of this process.
  if (!id || (id & TYP_REF_OWNED)) NC_RejectReply();
  return id;
}

void NC_RemoteBlobDelete(TableObj* obj, RecBuf* buf, const FieldDesc* field) {
  const RemoteTable* t = NC_Remote(obj);
  const u32 id = storedId(buf, field);
  if (!id) return;
  NC_RemoteBegin(t, NC_RemoteStorage(t), kChunkHeader);
  u8 b[12];
  RT_StoreLE32(b, NC_OP_BLOB_DELETE);
  RT_StoreLE32(b + 4, id);
  RT_StoreLE32(b + 8, 0xFFFFFFFF);
  NC_PutBytes(b, sizeof b);
  NC_EndRequest();
}

void* NC_RemoteBlobRead(TableObj* obj, RecBuf* buf, const FieldDesc* field) {
  RemoteTable* t = NC_Remote(obj);
  const u32 id = storedId(buf, field);
  if (!id) return nullptr;
  void* block = nullptr;
  u32 total = 0;
  u32 offset = 0;
  for (;;) {
    NC_RemoteBeginRead(t, NC_RemoteStorage(t), 0);
    NC_PutPosition(t);
    u8 b[12];
    RT_StoreLE32(b, NC_OP_BLOB_READ);
    RT_StoreLE32(b + 4, id);
    RT_StoreLE32(b + 8, offset);
    NC_PutBytes(b, sizeof b);
    NC_EndRequest();
    NC_SendRequest(0);
    NC_ReadPositionReply(t);
    const u32 w0 = NC_ReadWord();
    const u32 size = NC_ReadWord();
    const i16 length = static_cast<i16>(w0 >> 16);
    const bool more = ((w0 >> 8) & 0xFF) != 0;
    if (!block) {
      total = size;
      block = MEM_Alloc(total);
    }
    // Every chunk lies inside the block of the size the first reply gave,
    // and a chunk that says more follows brings data: a reply that breaks
    // either is refused before anything is copied.
    if (size != total || length < 0 || static_cast<u32>(length) > total - offset ||
        (more && length == 0))
      badReply(block);
    NC_ReadBytes(static_cast<u8*>(block) + offset, static_cast<u32>(length));
    if (NC_ReplyLeft()) badReply(block);
    offset += static_cast<u32>(length);
    if (!more) break;
  }
  if (offset != total) badReply(block);
  return block;
}

u32 NC_RemoteBlobWrite(TableObj* obj, RecBuf*, const FieldDesc*, const void* data, u32, u32) {
  const RemoteTable* t = NC_Remote(obj);
  const u32 size = data ? MEM_Size(data) : 0;
  if (!size) return 0;

  // A new id: the request goes alone, without a table and without changing
  // the table context.
  if (NC_ReplyLeft()) ERR_Raise(NC_ERR_REPLY_LEFT);
  NC_PutOpWord(NC_OP_BLOB_NEW, 0, 0);
  NC_EndRequest();
  NC_SendRequest(0);
  NC_ReadWord();
  const u32 id = NC_ReadWord();
  NC_EndOfReply();
  const u32 handle = NC_BlobHandle(id);

  const u8* p = static_cast<const u8*>(data);
  u32 offset = 0;
  u32 remaining = size;
  const u32 storage = NC_RemoteStorage(t);
  while (remaining) {
    NC_RemoteBegin(t, storage, 0);
    // Room for the chunk's words and as much data as fits, in whole units
    // unless the rest fits; a chunk is empty when less than a unit is left.
    while (freeRoom() <= kChunkHeader) NC_SendRequest(0);
    const u32 room = freeRoom() - kChunkHeader;
    const u32 chunk = room > remaining ? remaining : room / kChunkUnit * kChunkUnit;
    u8 b[12];
    RT_StoreLE32(b, NC_OP_BLOB_WRITE | (chunk << 16));
    RT_StoreLE32(b + 4, id);
    RT_StoreLE32(b + 8, offset);
    NC_PutBytes(b, sizeof b);
    NC_PutPadded(p, chunk);
    NC_EndRequest();
    // An empty chunk means the buffer is nearly full: it goes now, so that
    // the next round has room for a whole unit.
    if (!chunk) NC_SendRequest(0);
    offset += chunk;
    p += chunk;
    remaining -= chunk;
  }
  return handle;
}

}  // namespace rt
