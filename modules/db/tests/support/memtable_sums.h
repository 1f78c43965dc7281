// memtable_sums.h: the in-memory table class's CalcSums and SumRecords slots,
// for the tests of CALCSUMS and FlowFields.
//
// MemTableAddSums(t, calcSums, sumRecords) sets the slots on the object's
// operation table (MemTableApplyFilters should be applied first, so that
// the totals respect the filters). Both total the listed fields over the
// records the object's own filtered Find and Next deliver, as a database
// would, and write one line per call to MemTableSumsLog():
//   "calcsums key=<k> mask=<m>"   "sumrecords key=<k> segments=<len>@<offset>,..."
// so a test can tell which path a calculation took.
#pragma once

#include <string>
#include <vector>

#include "support/memtable.h"

namespace dbtest {

void MemTableAddSums(MemTable* t, bool calcSums = true, bool sumRecords = true);
std::vector<std::string>& MemTableSumsLog();

}  // namespace dbtest
