// memtable_batch.h: the packed-image and BLOB-write slots for the in-memory
// table class of memtable.h (export and import tests).
//
// Use, after the MemTableChain:
//   MemTableChain chain;
//   MemTableBatch batch(chain);     // the opener it puts at the head gives
//                                   // every MemTable ReadBatch, InsertPacked
//                                   // and BlobWrite; the destructor takes it
//                                   // off again
//   MemTableBatch::Calls& c = batch.calls(MemTableOf(rec));
//
// ReadBatch hands out records in primary-key order as packed images {u32
// length, packed stored form}, the images held by the table until its next
// call. InsertPacked unpacks and stores one. BlobWrite stores the data under
// a new handle in MemTable::blobs.
#pragma once

#include <map>
#include <vector>

#include "support/memtable.h"

namespace dbtest {

class MemTableBatch {
 public:
  struct Calls {
    u32 readBatch = 0;
    u32 insertPacked = 0;
    u32 blobWrites = 0;
    std::vector<Image> images;  // of the last batch
  };
  explicit MemTableBatch(const MemTableChain& chain);
  ~MemTableBatch();
  MemTableBatch(const MemTableBatch&) = delete;
  MemTableBatch& operator=(const MemTableBatch&) = delete;
  Calls& calls(MemTable* t);
};

// The packed image of a record held by the table (record data in memory form).
Image MemTablePacked(const MemTable* t, const Image& record);

}  // namespace dbtest
