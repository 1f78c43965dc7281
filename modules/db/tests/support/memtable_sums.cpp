// memtable_sums.cpp: CalcSums and SumRecords of the in-memory table class
// (see memtable_sums.h).
#include "support/memtable_sums.h"

#include <cstring>

#include "db/recbuf.h"
#include "types/dec.h"

namespace dbtest {

using namespace rt;

namespace {

// Adds the values at the offsets over the records Find "-" and Next deliver.
void total(TableObj* t, Decimal* sums, const std::vector<i32>& offsets, u32 key,
           const RecFilterState* f) {
  MemTable* m = reinterpret_cast<MemTable*>(t);
  // The sums are cleared first, so a set with no records gives zeros rather than the caller's old
  // values.
  for (size_t i = 0; i < offsets.size(); i++) DEC_FromInt(&sums[i], 0);
  RecBuf* buf = DB_RecBufNew(m->td);
  // Next is called without a test for null, so the object must have that slot whenever Find can
  // deliver a record.
  for (bool more = t->ops->Find(t, buf, "-", key, f) != 0; more;
       more = t->ops->Next(t, buf, 1, key, f) != 0) {
    for (size_t i = 0; i < offsets.size(); i++) {
      Decimal v;
      // The value is copied out of the record, which avoids relying on the alignment of its
      // offset.
      std::memcpy(&v, DB_RecBufData(buf) + offsets[i], sizeof v);
      DEC_Add(&sums[i], &v);
    }
  }
  DB_RecBufFree(buf);
}

void calcSums(TableObj* t, Decimal* sums, u32 mask, u32 count, u32 key, const RecFilterState* f,
              const u32* fields) {
  MemTable* m = reinterpret_cast<MemTable*>(t);
  std::vector<i32> offsets;
  // Field numbers are turned into record offsets here; each must exist in the TD, since the result
  // is used directly.
  for (u32 i = 0; i < count; i++) offsets.push_back(DB_TDField(m->td, fields[i], 0)->offset);
  // The mask is only logged and does not select which fields are totalled.
  MemTableSumsLog().push_back("calcsums key=" + std::to_string(key) +
                              " mask=" + std::to_string(mask));
  total(t, sums, offsets, key, f);
}

void sumRecords(TableObj* t, Decimal* sums, const u16* segments, u32 count, u32 key,
                const RecFilterState* f, const u32*) {
  std::string line = "sumrecords key=" + std::to_string(key) + " segments=";
  std::vector<i32> offsets;
  // Segments come as pairs of length and offset, and a zero length ends the list before count. The
  // pairs 12, 8 and 12, 20 log "12@8,12@20" and total the values at offsets 8 and 20.
  for (u32 i = 0; i < count && segments[2 * i]; i++) {
    line += (i ? "," : "") + std::to_string(segments[2 * i]) + "@" +
            std::to_string(segments[2 * i + 1]);
    offsets.push_back(segments[2 * i + 1]);
  }
  MemTableSumsLog().push_back(line);
  total(t, sums, offsets, key, f);
}

}  // namespace

void MemTableAddSums(MemTable* t, bool withCalcSums, bool withSumRecords) {
  auto* ops = const_cast<TableOps*>(t->head.ops);
  // A false argument clears the slot, so that a caller finds the operation missing.
  ops->CalcSums = withCalcSums ? calcSums : nullptr;
  ops->SumRecords = withSumRecords ? sumRecords : nullptr;
}

std::vector<std::string>& MemTableSumsLog() {
  static std::vector<std::string> log;
  return log;
}

}  // namespace dbtest
