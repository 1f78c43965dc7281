// nc_remote_write_test.cpp: the remote table class's write side through a
// recorder that keeps the bytes sent and answers with scripted replies:
// locks and the storage of a first write, record writes and their stamps,
// DELETEALL, DROP, the packed insert, BLOBs in chunks, the end of a write
// transaction and a table that leaves the cache while locked.
#include <gtest/gtest.h>

#include <cstring>

#include "db/rec_write.h"
#include "nc/nc_tabledef.h"
#include "support/nc_remote_fixture.h"

namespace nctest {
namespace {

using RemoteWrite = RemoteTest;

// The key layout block of Items as it is sent.
Bytes Layout(const TD* td) {
  const auto* va = static_cast<const VArray*>(td->keySegments.block);
  Bytes b(reinterpret_cast<const u8*>(va), reinterpret_cast<const u8*>(va) + VA_TotalSize(va));
  b.resize((b.size() + 3) & ~size_t{3}, 0);
  return b;
}

TEST_F(RemoteWrite, ALockIsQueuedOnceAndItsReplyBecomesTheCommitsStamp) {
  Rec* rec = OpenItems();
  RemoteTable* t = Remote(rec);
  EXPECT_EQ(rttest::raisedBy([&] { NC_RemoteLockTable(rec->table, 2); }), DB_ERR_NO_TXN);
  DB_TxnBegin();
  NC_RemoteLockTable(rec->table, 2);
  NC_RemoteLockTable(rec->table, 0);
  EXPECT_EQ(t->txn.lockState, 2u);
  EXPECT_TRUE(engine.sent.empty());
  EXPECT_EQ(DB_TxnOuter->serverWork, 1u);
  // The next request carries the lock; its reply starts with the pair. A
  // locked table sends no position and reads none.
  engine.replies.push_back({0, W({0, 77}) + W({0, 4})});
  EXPECT_EQ(NC_RemoteCount(rec->table, 0, &rec->filters), 4u);
  ASSERT_EQ(engine.sent.size(), 1u);
  const Bytes lock = Select() + W({NC_OP_LOCK_TABLE | (1u << 8)}) + Layout(itemsTD);
  EXPECT_EQ(engine.sent[0], lock + Select() +
                                W({NC_OP_SET_KEY | (12u << 16), 24u | (12u << 16), 24u, 0}) +
                                W({NC_OP_COUNT}));
  DB_TxnEnd(1);
  EXPECT_EQ(engine.sent.back(), W({NC_OP_END_TRANSACTION | (1u << 8)}));
  EXPECT_EQ(t->txn.lockState, 0u);
  EXPECT_EQ(t->txn.lastPosition, 77u);
}

TEST_F(RemoteWrite, TheLockWordCarriesTheInvertedModeBit) {
  Rec* rec = OpenItems();
  for (u32 mode : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(mode);
    engine.sent.clear();
    DB_TxnBegin();
    NC_RemoteLockTable(rec->table, mode);
    EXPECT_EQ(Remote(rec)->txn.lockState, (mode & 2) ? 2u : 1u);
    engine.replies.push_back({0, W({0, 5})});
    DB_TxnEnd(1);
    ASSERT_EQ(engine.sent.size(), 1u);
    EXPECT_EQ(RT_LoadLE32(engine.sent[0].data() + 12),
              NC_OP_LOCK_TABLE | ((mode & 1) ? 0u : 1u << 8));
  }
}

TEST_F(RemoteWrite, AFirstWriteMakesTheStorageAndARollbackForgetsIt) {
  Rec* rec = OpenItems(0);
  RemoteTable* t = Remote(rec);
  DB_TxnBegin();
  const Bytes definition = ObjectRowImage(DB_OBJTYPE_TABLE, "", 0, kStamp);
  // The own row again, under the Object table's lock: not there. The
  // definition's row: the same stamp. Then the new storage.
  engine.replies.push_back({0, W({0, 60}) + W({0, 0})});
  engine.replies.push_back({0, W({u32{'='} << 16 | 1u << 24, 0}) + RecordWord(definition)});
  engine.replies.push_back({0, W({0, 9})});
  NC_RemoteLockTable(rec->table, 2);
  ASSERT_EQ(engine.sent.size(), 3u);
  EXPECT_EQ(engine.sent[2], Select(0) + W({NC_OP_CREATE_STORAGE}) + Layout(itemsTD));
  EXPECT_EQ(NC_RemoteStorage(t), 9u);
  EXPECT_EQ(t->txn.entry->DelOnAWT, 1u);
  EXPECT_EQ(t->txn.lockState, 2u);
  // The Object row is inserted in the same transaction, queued.
  NcRequestBuffer* b = NC_Buffer();
  const Bytes queued(b->buffer + NC_HDR_BODY, b->mark);
  EXPECT_EQ(RT_LoadLE32(queued.data() + 4), NC_STORAGE_OBJECTS);
  EXPECT_EQ(queued[12], NC_OP_INSERT);

  DB_TxnEnd(0);
  EXPECT_EQ(engine.sent.back(), W({NC_OP_END_TRANSACTION}));
  EXPECT_EQ(NC_RemoteStorage(t), 0u);
  EXPECT_EQ(t->txn.lockState, 0u);
}

// The first writes of several sessions into a new table: the storage made
// meanwhile by another session is taken over while the definition is the
// one loaded, and locked by a request of its own.
TEST_F(RemoteWrite, StorageMadeMeanwhileByAnotherUserIsTakenOver) {
  Rec* rec = OpenItems(0);
  RemoteTable* t = Remote(rec);
  DB_TxnBegin();
  const Bytes row = ObjectRowImage(0, Company(), 11);
  const Bytes definition = ObjectRowImage(DB_OBJTYPE_TABLE, "", 0, kStamp);
  engine.replies.push_back({0, W({0, 60}) + W({u32{'='} << 16 | 1u << 24, 0}) + RecordWord(row)});
  engine.replies.push_back({0, W({u32{'='} << 16 | 1u << 24, 0}) + RecordWord(definition)});
  NC_RemoteLockTable(rec->table, 2);
  ASSERT_EQ(engine.sent.size(), 2u);  // no storage is made
  EXPECT_EQ(NC_RemoteStorage(t), 11u);
  EXPECT_EQ(t->txn.entry->DelOnAWT, 0u);
  EXPECT_EQ(t->txn.lockState, 2u);
  NcRequestBuffer* b = NC_Buffer();
  EXPECT_EQ(Bytes(b->buffer + NC_HDR_BODY, b->mark),
            Select(11) + W({NC_OP_LOCK_TABLE | (1u << 8)}) + Layout(itemsTD));
  // The storage is the other session's: a rollback here keeps it.
  engine.replies.push_back({0, W({0, 5})});
  DB_TxnEnd(0);
  EXPECT_EQ(NC_RemoteStorage(t), 11u);
}

// A storage made meanwhile under a definition that changed since this
// session loaded it: a changed table.
TEST_F(RemoteWrite, StorageMadeMeanwhileUnderAChangedDefinitionIsAChangedTable) {
  Rec* rec = OpenItems(0);
  DB_TxnBegin();
  const Bytes row = ObjectRowImage(0, Company(), 11);
  const Bytes definition = ObjectRowImage(DB_OBJTYPE_TABLE, "", 0, kStamp + 1);
  engine.replies.push_back({0, W({0, 60}) + W({u32{'='} << 16 | 1u << 24, 0}) + RecordWord(row)});
  engine.replies.push_back({0, W({u32{'='} << 16 | 1u << 24, 0}) + RecordWord(definition)});
  EXPECT_EQ(rttest::raisedBy([&] { NC_RemoteLockTable(rec->table, 2); }), NC_ERR_TABLE_CHANGED);
  // The stale entries are gone: the next open reads the definition again.
  EXPECT_EQ(DB_ObjCacheGet(DB_OBJTYPE_TABLE, kItems, nullptr), nullptr);
  EXPECT_EQ(engine.sent.size(), 2u);
}

TEST_F(RemoteWrite, RecordWritesQueueUnlessAReplyIsWanted) {
  Rec* rec = OpenItems();
  RemoteTable* t = Remote(rec);
  t->txn.lockState = 2;
  t->txn.lastPosition = 40;
  RecBuf* item = Item(rec, "K1", "Lamp");
  EXPECT_EQ(NC_RecordWrite(t, item, NC_OP_INSERT, 0, 0), 0u);
  EXPECT_TRUE(engine.sent.empty());
  const Bytes insert = Select() + W({NC_OP_INSERT, 40, 0}) + Packed(KeyForm(item, 80));
  EXPECT_EQ(Bytes(buf.buffer + NC_HDR_BODY, buf.mark), insert);
  // A wanted reply sends the write (and what was queued) and returns its code.
  engine.replies.push_back({0, W({0, NC_ERR_EXISTS})});
  EXPECT_EQ(NC_RecordWrite(t, item, NC_OP_DELETE, 1, DB_ERR_NO_DELETE), NC_ERR_EXISTS);
  ASSERT_EQ(engine.sent.size(), 1u);
  EXPECT_EQ(engine.sent[0], insert + Select() +
                                W({NC_OP_DELETE | (1u << 8), 40, DB_ERR_NO_DELETE}) +
                                Packed(KeyForm(item, 12)));
  engine.replies.push_back({0, W({0, 0})});
  EXPECT_EQ(NC_RecordWrite(t, item, NC_OP_MODIFY, 1, 0), 0u);
  EXPECT_EQ(engine.sent[1][12], NC_OP_MODIFY);
}

TEST_F(RemoteWrite, TheRecordStamp) {
  struct Row {
    u32 lockState;
    u32 readStamp;
    bool waiting;
    u32 stamp;
  };
  const Row rows[] = {
      {2, 0, false, 50},  {0, 0, false, 50},  {1, 30, false, 0xFFFFFFFF}, {2, 30, false, 30},
      {2, 50, false, 50}, {2, 70, false, 50}, {2, 30, true, 50},
  };
  Rec* rec = OpenItems();
  RemoteTable* t = Remote(rec);
  t->txn.lastPosition = 50;
  for (const Row& r : rows) {
    RecBuf* b = Item(rec, "S1");
    RecBufTrailer* trailer = DB_RecBufTrailerOf(b);
    t->txn.lockState = r.lockState;
    trailer->readStamp = r.readStamp;
    ListNode anchor = {&anchor, &anchor};
    if (r.waiting) DB_RecBufWaitAfter(b, &anchor);
    EXPECT_EQ(NC_RecordStamp(t, b), r.stamp) << r.lockState << " " << r.readStamp << r.waiting;
    DB_RecBufLeave(b);
  }
  t->txn.lockState = 0;
}

TEST_F(RemoteWrite, DeleteAllDropAndPackedInsert) {
  Rec* rec = OpenItems();
  RemoteTable* t = Remote(rec);
  t->txn.lastPosition = 33;
  t->txn.lockState = 1;
  NC_RemoteDeleteAll(rec->table, 0, &rec->filters, DB_ERR_NO_DELETE);
  const Bytes key0 = W({NC_OP_SET_KEY | (12u << 16), 24u | (12u << 16), 24u, 0});
  const Bytes deleteAll =
      Select() + key0 + W({NC_OP_DELETE_ALL | (12u << 16), DB_ERR_NO_DELETE, 0xFFFFFFFF});
  const u8 packed[] = {3, 'a', 'b', 'c', 0};
  NC_RemoteInsertPacked(rec->table, packed, sizeof packed);
  EXPECT_TRUE(engine.sent.empty());
  engine.replies.push_back({0, {}});
  NC_RemoteDropTable(rec->table);
  ASSERT_EQ(engine.sent.size(), 1u);
  const Bytes packedInsert =
      Select() + W({NC_OP_INSERT, 0xFFFFFFFF, 0, 8}) + Bytes{3, 'a', 'b', 'c', 0, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(engine.sent[0], deleteAll + packedInsert + Select() + W({NC_OP_DROP_TABLE}));
  t->txn.lockState = 0;
}

// The BLOB_WRITE requests of the packets: {offset, data} in the order sent.
std::vector<std::pair<u32, Bytes>> Chunks(const std::vector<Bytes>& packets) {
  std::vector<std::pair<u32, Bytes>> out;
  for (const Bytes& p : packets) {
    for (size_t at = 0; at + 24 <= p.size();) {
      if (p[at] != NC_OP_SELECT_TABLE || p[at + 12] != NC_OP_BLOB_WRITE) break;
      const u32 n = RT_LoadLE32(p.data() + at + 12) >> 16;
      const u32 offset = RT_LoadLE32(p.data() + at + 20);
      out.emplace_back(offset, Bytes(p.begin() + static_cast<long>(at) + 24,
                                     p.begin() + static_cast<long>(at + 24 + n)));
      at += 24 + ((n + 3) & ~3u);
    }
  }
  return out;
}

TEST_F(RemoteWrite, ABlobGoesInWholeUnitsAndArrivesWholeOverSeveralPackets) {
  Rec* rec = OpenItems();
  Bytes data(20003);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<u8>(i * 31 + 7);
  void* block = MEM_Alloc(static_cast<u32>(data.size()));
  std::memcpy(block, data.data(), data.size());
  engine.replies.push_back({0, W({0, 6})});
  const FieldDesc* picture = DB_RecField(rec, kPicture);
  EXPECT_EQ(NC_RemoteBlobWrite(rec->table, nullptr, picture, block, 0, 0), 6u);
  EXPECT_EQ(engine.sent[0], W({NC_OP_BLOB_NEW}));
  NC_SendRequest(0);
  const std::vector<Bytes> packets(engine.sent.begin() + 1, engine.sent.end());
  const auto chunks = Chunks(packets);
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_GE(packets.size(), 2u);
  Bytes joined;
  for (const auto& [offset, bytes] : chunks) {
    EXPECT_EQ(offset, joined.size());
    EXPECT_TRUE(bytes.size() % 512 == 0 || &bytes == &chunks.back().second);
    joined.insert(joined.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(joined, data);
  // The last chunk is the exact rest, not a whole unit.
  EXPECT_EQ(chunks.back().second.size() % 512, 20003u % 512);
  for (const Bytes& p : packets) EXPECT_LE(p.size(), NC_BODY_SIZE);
  MEM_Free(block);
  EXPECT_EQ(NC_RemoteBlobWrite(rec->table, nullptr, picture, nullptr, 0, 0), 0u);
}

TEST_F(RemoteWrite, BlobReadsAreBoundedByTheSizeTheServerGave) {
  Rec* rec = OpenItems();
  const FieldDesc* picture = DB_RecField(rec, kPicture);
  RecBuf* b = Item(rec, "B1");
  EXPECT_EQ(NC_RemoteBlobRead(rec->table, b, picture), nullptr);
  NC_RemoteBlobDelete(rec->table, b, picture);
  EXPECT_EQ(buf.mark, buf.buffer + NC_HDR_BODY);

  ValueRef ref{NC_BlobHandle(6), 0};
  std::memcpy(DB_RecBufData(b) + picture->offset, &ref, sizeof ref);
  engine.replies.push_back(
      {0, PositionBlock(3) + W({(1u << 8) | (6u << 16), 10}) + W({0x64636261, 0x6665})});
  engine.replies.push_back({0, W({4u << 16, 10}) + W({0x6A696867})});
  void* got = NC_RemoteBlobRead(rec->table, b, picture);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(MEM_Size(got), 10u);
  EXPECT_EQ(std::memcmp(got, "abcdefghij", 10), 0);
  EXPECT_EQ(engine.sent[1],
            Select() + W({0x12u | (1u << 8), 3, 0, 0}) + W({NC_OP_BLOB_READ, 6, 6}));
  MEM_Free(got);

  struct Row {
    const char* what;
    Bytes second;
  };
  const Row rows[] = {
      {"a chunk past the end", W({8u << 16, 10}) + Zeros(8)},
      {"another size", W({4u << 16, 12}) + Zeros(4)},
      {"more without data", W({1u << 8, 10})},
      {"short of the size", W({2u << 16, 10}) + Zeros(4)},
      {"a negative length", W({0x8000u << 16, 10})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    engine.replies.push_back({0, W({(1u << 8) | (6u << 16), 10}) + Zeros(8)});
    engine.replies.push_back({0, r.second});
    EXPECT_EQ(rttest::raisedBy([&] { NC_RemoteBlobRead(rec->table, b, picture); }),
              NC_ERR_BAD_REPLY);
    EXPECT_EQ(NC_ReplyLeft(), 0u);
  }
  NC_RemoteBlobDelete(rec->table, b, picture);
  EXPECT_EQ(Bytes(buf.buffer + NC_HDR_BODY, buf.mark),
            Select() + W({NC_OP_BLOB_DELETE, 6, 0xFFFFFFFF}));
}

TEST_F(RemoteWrite, BlobIdsThatNoHandleCanHoldAreRefused) {
  Rec* rec = OpenItems();
  void* block = MEM_Alloc(4);
  for (u32 id : {0u, 3u, 0x80000001u}) {  // 0 and odd ids (bit 0 marks owned data)
    engine.replies.push_back({0, W({0, id})});
    EXPECT_EQ(rttest::raisedBy([&] {
                NC_RemoteBlobWrite(rec->table, nullptr, DB_RecField(rec, kPicture), block, 0, 0);
              }),
              NC_ERR_BAD_REPLY);
  }
  MEM_Free(block);
}

TEST_F(RemoteWrite, TheEndOfATransaction) {
  Rec* rec = OpenItems();
  // Nothing locked: nothing sent.
  EXPECT_EQ(NC_TxnEndRequest(1, 0), 0u);
  EXPECT_TRUE(engine.sent.empty());
  // A rollback drops what is queued and sends its end quietly; a refusal is
  // returned, not raised.
  DB_TxnBegin();
  NC_RemoteLockTable(rec->table, 2);
  RecBuf* item = Item(rec, "T1");
  NC_RecordWrite(Remote(rec), item, NC_OP_INSERT, 0, 0);
  NC_TxnDiscard();
  engine.replies.push_back({NC_ERR_SERVER_GONE, {}});
  EXPECT_EQ(NC_TxnEndRequest(0, 1), NC_ERR_SERVER_GONE);
  EXPECT_EQ(engine.sent.back(), W({NC_OP_END_TRANSACTION}));
  EXPECT_EQ(buf.pending, nullptr);
  buf.connected = 1;
  // A refused commit raises.
  engine.replies.push_back({NC_ERR_SERVER_GONE, {}});
  EXPECT_EQ(rttest::raisedBy([] { NC_TxnEndRequest(1, 1); }), NC_ERR_SERVER_GONE);
  DB_TxnEnd(0);
}

TEST_F(RemoteWrite, ATableThatLeavesTheCacheWhileLockedComesBackLocked) {
  Rec* rec = OpenItems();
  DB_TxnBegin();
  NC_RemoteLockTable(rec->table, 2);
  ObjRec key;
  std::memcpy(&key, &Remote(rec)->txn.entry->obj, sizeof key);
  DB_RecClose(rec);
  DB_ObjCacheDropKey(&key);
  EXPECT_EQ(NC_EvictedLockedCount(), 1u);
  // The lock of the freed object is still queued: its pair comes with the
  // reply to the next request, the read of the Object row of the new one.
  const Bytes row = ObjectRowImage(0, Company(), kStorage);
  Reply reply = ObjectRowReply(&row, false);
  reply.body = W({0, 8}) + reply.body;
  engine.replies.push_back(reply);
  Rec* again = nullptr;
  EXPECT_EQ(DB_RecOpen(&again, kItems), 0u);
  EXPECT_EQ(NC_ReplyLeft(), 0u);
  EXPECT_EQ(Remote(again)->txn.lockState, 1u);
  // The end goes to the server and forgets the evicted tables.
  DB_TxnEnd(1);
  EXPECT_EQ(engine.sent.back(), W({NC_OP_END_TRANSACTION | (1u << 8)}));
  EXPECT_EQ(NC_EvictedLockedCount(), 0u);
  EXPECT_EQ(Remote(again)->txn.lockState, 0u);
}

TEST_F(RemoteWrite, PendingChangesOfAFreedObjectAreReportedNotRaised) {
  Rec* rec = OpenItems();
  rec->ops->AddPending(rec->table, 1);
  EXPECT_EQ(DB_PendingCount, 1);
  ObjRec key;
  std::memcpy(&key, &Remote(rec)->txn.entry->obj, sizeof key);
  DB_RecClose(rec);
  EXPECT_EQ(rttest::raisedBy([&] { DB_ObjCacheDropKey(&key); }), 0u);
  DB_PendingCount = 0;
  ERR_FlushQueued();
  ASSERT_FALSE(rttest::shownMessages().empty());
  EXPECT_EQ(rttest::shownMessages().back().code, DB_ERR_PENDING);
}

TEST_F(RemoteWrite, KeyMaintenanceIsQueuedForOneKey) {
  Rec* rec = OpenItems();
  rec->ops->KeyRequest(rec->table, 2);
  EXPECT_EQ(Bytes(buf.buffer + NC_HDR_BODY, buf.mark),
            Select() + W({NC_OP_KEY_MAINTENANCE | (2u << 8)}));
  EXPECT_EQ(rttest::raisedBy([&] { rec->ops->KeyRequest(rec->table, DB_MAX_KEYS); }),
            NC_ERR_KEY_REQUEST);
}

}  // namespace
}  // namespace nctest
