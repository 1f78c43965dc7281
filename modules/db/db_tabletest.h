// db_tabletest.h: the table and database test: every key of a table through
// its class's TestKey, every record found again through each secondary key,
// every BLOB read and every relation-test field's related record looked up,
// with a progress indicator the user can cancel (docs/diagnostics.md).
#pragma once

#include "db/rec.h"
#include "rt/rt_base.h"

namespace rt {

// The progress state the steps of one test share: the indicator (0: none),
// a tick timer, the counter of the running step and its total.
struct RecTestProgress {
  uptr handle;
  u32 timer;
  u32 counter;
  u32 total;
};

// Test flags.
constexpr u32 DB_TEST_PRIMARY_KEY = 1;
constexpr u32 DB_TEST_KEYS = 2;
constexpr u32 DB_TEST_SECONDARY = 4;
constexpr u32 DB_TEST_DATABASE = 8;  // DB_DatabaseTestAll only: request 0x34
constexpr u32 DB_TEST_BLOBS = 16;
constexpr u32 DB_TEST_RELATIONS = 32;
constexpr u32 DB_TEST_ALL = 63;

// Progress texts of the steps (DB_ProgressText), and the indicator's
// update with the fraction done in ten-thousandths.
constexpr TextId DB_TEXT_TEST_KEYS = 0x1300D2;
constexpr TextId DB_TEXT_TEST_SECONDARY = 0x1300DF;
constexpr TextId DB_TEXT_TEST_BLOBS = 0x1300E0;
constexpr TextId DB_TEXT_TEST_RELATIONS = 0x1300E4;
constexpr u32 DB_PROGRESS_RATIO = 0x1300C9;

// A missing related record (a warning the user may let pass).
constexpr ErrorCode DB_WARN_NO_RELATED = 0x113051F;
// The field flag that asks for the relation test.
constexpr u32 DB_FIELD_RELATION_TEST = 0x100;

// The progress bookkeeping: one more unit counted; every 16 units, when more
// than DB_ProgressPeriod has passed, the indicator shows counter / total. A
// cancel ends the test by an unwinding throw.
void DB_TestCount(RecTestProgress* progress, u32 units = 1);
// The indicator shows counter / total when a progress period has passed.
void DB_TestShow(RecTestProgress* progress);

void DB_TableTest(Rec* rec, u32 flags);
void DB_TableTestKey(Rec* rec, u32 key);
void DB_TestKeyStep(Rec* rec, u32 key, RecTestProgress* progress);
void DB_TestSecondaryKeys(Rec* rec, RecTestProgress* progress);
void DB_TestBlobs(Rec* rec, RecTestProgress* progress);
void DB_TestRelations(Rec* rec, RecTestProgress* progress);
u32 DB_HasRelationTests(const Rec* rec);

// Totals of a database test: word 0 set once filled; 1 primary keys' KB; 2
// other keys' KB; 3 records of tables with more than one enabled key; 4 of
// tables with a BLOB field; 5 of tables with a relation-test field.
void DB_DbTestTotals(Rec* list, u32 (&totals)[6], u32 tableField, u32 companyField,
                     u32 includeList);
void DB_DatabaseTest(Rec* list, u32 typeField, u32 tableField, u32 companyField, u32 flags,
                     u32 includeList);
// Every table whose data row stands in the Object table, and the Object
// table itself.
void DB_DatabaseTestAll(u32 flags);

// The database's own test (request 0x34) of DB_DatabaseTestAll: a seam the
// server access installs; null does nothing.
using DbDatabaseTestFn = void (*)();
extern DbDatabaseTestFn DB_ServerDatabaseTest;

}  // namespace rt
