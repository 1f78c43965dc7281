// memtable_filter.h: the in-memory table class's Find, Next and Count with
// the Rec's key and plain filters applied, as a real class applies them.
//
// MemTableApplyFilters(t) replaces the object's Find, Next and Count slots
// (and, with next = false, leaves Next empty). The new slots walk the current
// key's index from the search position in the search's direction; every
// index entry they look at counts in t->looked. An entry whose key image does
// not satisfy the key filters is not tested further: the key is moved with
// DB_FltKeyBound to the nearest key that can satisfy them, and the walk goes
// on from there (or ends when none can). Entries on a satisfying key are
// tested with the plain filters on the stored record (DB_FltImageMatches).
// FlowField filters are left to the caller, as they are for every class.
#pragma once

#include "support/memtable.h"

namespace dbtest {

void MemTableApplyFilters(MemTable* t, bool next = true);

}  // namespace dbtest
