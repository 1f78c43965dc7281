// memtable_committed.h: the in-memory table class serving the tables whose
// definitions were committed into the Object table (td_commit.h).
//
// Use, after the MemTableChain (and taken off before it):
//   MemTableCommitted committed(chain);
// A table the chain does not serve yet is defined with its committed TD
// (DB_TDGet, no read check) when it is opened; the TD's cache entry is held
// until the object is destroyed.
#pragma once

#include "support/memtable.h"

namespace dbtest {

class MemTableCommitted {
 public:
  explicit MemTableCommitted(MemTableChain& chain);
  ~MemTableCommitted();
  MemTableCommitted(const MemTableCommitted&) = delete;
  MemTableCommitted& operator=(const MemTableCommitted&) = delete;
};

}  // namespace dbtest
