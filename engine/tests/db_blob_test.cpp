// BLOBs of the data layer: chunked writes and reads at offsets across chunk
// borders, delete, rollback, the BLOBs of a dropped storage, refused writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/db.h"
#include "engine/db_impl.h"
#include "support/dbfile_fixture.h"

namespace {

using engine::Txn;
using rt::u32;
using rt::u8;

// Byte i is (i * 7 + seed) mod 256. As 7 is odd, the bytes repeat only after 256, so data shifted
// by less than that compares unequal. The seed counts by its low byte alone: 100000 acts as 160.
std::vector<u8> pattern(u32 size, u32 seed) {
  std::vector<u8> v(size);
  for (u32 i = 0; i < size; i++) v[i] = static_cast<u8>(i * 7 + seed);
  return v;
}

class DbBlobTest : public engtest::DbFileTest {
 protected:
  // Writes data as the client does: in pieces of whole 512-byte units, the
  // rest last.
  void writeBlob(Txn& w, u32 owner, u32 id, const std::vector<u8>& data) {
    // 3584 does not divide 8192, so the third piece, bytes 7168 to 10751, crosses a chunk border.
    // Empty data makes no call at all.
    const u32 piece = 7 * 512;
    for (u32 at = 0; at < data.size(); at += piece) {
      const u32 n = std::min<u32>(piece, static_cast<u32>(data.size()) - at);
      EXPECT_FALSE(db_.blobWrite(w, owner, id, at, {data.data() + at, n}));
    }
  }
  // Reads the whole BLOB in replies of at most 8000 bytes.
  std::string readBlob(u32 id, u32& total) {
    std::string all, part;
    read([&](Txn& r) {
      u32 at = 0;
      // The body runs at least once, so total gets set for an empty BLOB too. An empty reply ends
      // the loop even if total promises more, which keeps it from spinning.
      do {
        EXPECT_FALSE(db_.blobRead(r, id, at, 8000, part, total));
        all += part;
        at += static_cast<u32>(part.size());
      } while (!part.empty() && at < total);
    });
    return all;
  }
};

TEST_F(DbBlobTest, WrittenInChunksReadBackAtOffsets) {
  openNew();
  // No data, one byte, exactly one chunk, one byte more, and 12 full chunks plus 1696 bytes.
  const u32 sizes[] = {0, 1, 8192, 8193, 100000};
  std::vector<u32> ids;
  write([&](Txn& w) {
    for (u32 size : sizes) {
      u32 id = 0;
      EXPECT_FALSE(db_.blobNew(w, id));
      EXPECT_NE(id, 0u);
      ids.push_back(id);
      writeBlob(w, 1000, id, pattern(size, size));
    }
    return true;
  });
  // Sorted in a copy, because ids must stay in step with sizes for the loop below.
  std::vector<u32> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());

  for (size_t i = 0; i < ids.size(); i++) {
    const u32 size = sizes[i];
    const std::vector<u8> want = pattern(size, size);
    // Starts nonzero so that the empty BLOB proves the read sets it.
    u32 total = 1;
    EXPECT_EQ(readBlob(ids[i], total), std::string(want.begin(), want.end())) << size;
    EXPECT_EQ(total, size);
    // Pieces at offsets around the chunk borders, and past the end.
    for (u32 offset : {0u, 1u, 8191u, 8192u, 8193u, 99999u, 100000u}) {
      std::string part;
      read([&](Txn& r) { EXPECT_FALSE(db_.blobRead(r, ids[i], offset, 3, part, total)); });
      // Both ends are clamped to the size: 8193 bytes read at 8191 give two bytes, and an offset
      // at or past the end gives an empty part without an error.
      const u32 from = std::min(offset, size), to = std::min(offset + 3, size);
      EXPECT_EQ(part, std::string(want.begin() + from, want.begin() + to))
          << size << " at " << offset;
    }
  }
}

TEST_F(DbBlobTest, OverwriteBeyondTheEndAndDelete) {
  openNew();
  u32 a = 0, b = 0;
  write([&](Txn& w) {
    EXPECT_FALSE(db_.blobNew(w, a));
    EXPECT_FALSE(db_.blobNew(w, b));
    writeBlob(w, 1000, a, pattern(10000, 1));
    writeBlob(w, 1000, b, pattern(5, 2));
    // A piece that starts past the end: the gap reads as zeros.
    const std::vector<u8> tail = pattern(4, 3);
    EXPECT_FALSE(db_.blobWrite(w, 1000, b, 20000, tail));
    // A piece over the middle of a, across a chunk border.
    const std::vector<u8> mid(100, 0xAB);
    // 42 bytes fall before the border at 8192 and 58 after it. The piece ends at 8250, so the size
    // stays 10000.
    EXPECT_FALSE(db_.blobWrite(w, 1000, a, 8150, mid));
    return true;
  });
  u32 total = 0;
  std::vector<u8> wantA = pattern(10000, 1);
  std::fill(wantA.begin() + 8150, wantA.begin() + 8250, 0xAB);
  EXPECT_EQ(readBlob(a, total), std::string(wantA.begin(), wantA.end()));
  std::string wantB(20004, '\0');
  const std::vector<u8> head = pattern(5, 2), tail = pattern(4, 3);
  std::copy(head.begin(), head.end(), wantB.begin());
  std::copy(tail.begin(), tail.end(), wantB.begin() + 20000);
  EXPECT_EQ(readBlob(b, total), wantB);

  // Deleting an id that does not exist must succeed as well; an error from either call would make
  // the result false.
  write([&](Txn& w) { return !db_.blobDelete(w, a) && !db_.blobDelete(w, 12345); });
  EXPECT_EQ(readBlob(a, total), "");
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(readBlob(b, total).size(), 20004u);
}

TEST_F(DbBlobTest, RollbackLeavesNothing) {
  openNew();
  u32 kept = 0, rolled = 0, again = 0;
  write([&](Txn& w) {
    EXPECT_FALSE(db_.blobNew(w, kept));
    writeBlob(w, 1000, kept, pattern(9000, 4));
    return true;
  });
  write([&](Txn& w) {
    EXPECT_FALSE(db_.blobNew(w, rolled));
    writeBlob(w, 1000, rolled, pattern(9000, 5));
    EXPECT_FALSE(db_.blobDelete(w, kept));
    // False rolls back the new BLOB, its data and the delete of the kept one together.
    return false;
  });
  u32 total = 0;
  EXPECT_EQ(readBlob(kept, total).size(), 9000u);
  EXPECT_EQ(readBlob(rolled, total), "");
  write([&](Txn& w) { return !db_.blobNew(w, again); });
  EXPECT_EQ(again, rolled);  // the id was given back
}

TEST_F(DbBlobTest, DroppingAStorageDropsItsOwnBlobsOnly) {
  openNew();
  // Two storages with the Object table's layout.
  std::string layout;
  read([&](Txn& r) {
    engine::Table storages;
    std::string_view v;
    ASSERT_TRUE(r.table(engine::DB_T_STORAGES, false, storages).ok());
    ASSERT_TRUE(r.get(storages, engine::StorageKey(256), v).ok());
    // Copied out because v is only a view, while the layout is needed in the later write.
    layout.assign(v.substr(engine::DB_STORAGE_HEAD));
  });
  const std::span<const u8> block(reinterpret_cast<const u8*>(layout.data()), layout.size());
  u32 dropped = 0, kept = 0;
  std::vector<u32> mine, theirs;
  write([&](Txn& w) {
    EXPECT_FALSE(db_.createStorage(w, 1, block, dropped));
    EXPECT_FALSE(db_.createStorage(w, 1, block, kept));
    for (int i = 0; i < 5; i++) {
      u32 id = 0;
      EXPECT_FALSE(db_.blobNew(w, id));
      // Owners alternate: BLOBs 0, 2 and 4 go to the dropped storage, 1 and 3 to the kept one, so
      // the drop has to pick by owner.
      const u32 owner = i % 2 ? kept : dropped;
      writeBlob(w, owner, id, pattern(9000, i));
      (owner == kept ? theirs : mine).push_back(id);
    }
    return true;
  });
  write([&](Txn& w) { return !db_.dropStorage(w, dropped); });
  u32 total = 0;
  for (u32 id : mine) EXPECT_EQ(readBlob(id, total), "") << id;
  for (u32 id : theirs) EXPECT_EQ(readBlob(id, total).size(), 9000u) << id;
}

TEST_F(DbBlobTest, RefusedWritesChangeNothing) {
  openNew();
  u32 id = 0;
  write([&](Txn& w) {
    EXPECT_FALSE(db_.blobNew(w, id));
    writeBlob(w, 1000, id, pattern(10, 6));
    return true;
  });
  const std::vector<u8> data = pattern(10, 7);
  struct Case {
    const char* what;
    u32 owner, id, offset;
  };
  // The first write made 1000 the owner. In the last case the ten bytes would end at 0x80000006,
  // beyond what a signed 32-bit size can hold.
  const Case cases[] = {
      {"id 0", 1000, 0, 0},
      {"an id never handed out", 1000, id + 1, 0},
      {"another storage's BLOB", 1001, id, 0},
      {"past the largest BLOB", 1000, id, 0x7FFFFFFC},
  };
  for (const Case& c : cases) {
    write([&](Txn& w) {
      EXPECT_TRUE(db_.blobWrite(w, c.owner, c.id, c.offset, data)) << c.what;
      // Commits despite the refusal, so anything a refused write had changed would show in the
      // reads below.
      return true;
    });
  }
  u32 total = 0;
  const std::vector<u8> want = pattern(10, 6);
  EXPECT_EQ(readBlob(id, total), std::string(want.begin(), want.end()));
  EXPECT_EQ(readBlob(id + 1, total), "");
}

}  // namespace
