// glue_cursor.h: the table operations of the ISAM interface on the record
// runtime (table lists, open, scan, key order, bookmarks, close), and the
// cursor helpers they share with navigation.
//
// A GlueCursor (glue.h) holds runtime objects (the table handle, two record
// buffers, the bookmark key store) that die with the runtime. Every
// operation first checks that the cursor's runtime is still the one it was
// opened in (GLUE_CursorAlive); after a stop or a fatal reset it fails with
// message 4 and touches none of them, and closing such a table frees only
// the glue's own memory.
//
// Filters the glue puts on a table handle are of two kinds: the range and
// comparison filters of a restriction, which only narrow the scan, and the
// FlowFilter filters a client sets to say what FlowFields are calculated
// over. The end of a scan and a bookmark jump take the first kind away (so a
// jump reaches any record of the table) and keep the second, so FlowFields
// read after a sort or a duplicate removal still see the client's
// FlowFilter.
#pragma once

#include "glue/glue.h"
#include "glue/glue_region.h"

namespace glue {

// Field classes as the low two bits of the field flags give them.
constexpr u32 ISAM_CLASS_NORMAL = 0;
constexpr u32 ISAM_CLASS_FLOWFILTER = 1;
constexpr u32 ISAM_CLASS_FLOWFIELD = 2;
// The most filtered fields the key cost looks at.
constexpr u32 ISAM_COST_FIELDS = 20;
// The key cost of a key without fields.
constexpr i32 ISAM_COST_NO_FIELDS = 0x7FFFFFFF;
// Key store: page-cache budget in bytes.
constexpr u32 ISAM_KEYSTORE_BUDGET = 20000;
// Bytes of record copies one cursor keeps for a sorted result, everything
// the copies take counted; the records beyond it are read again by their
// bookmarks.
constexpr std::size_t ISAM_KEPT_RECORDS_BUDGET = std::size_t{128} << 20;
// The budget in force: ISAM_KEPT_RECORDS_BUDGET, or less when the
// environment's VELDR_KEPT_RECORDS_BUDGET gives a smaller count of bytes (a
// test's way to run past it with few rows; anything else there is ignored).
std::size_t ISAM_KeptRecordsBudget();
// The glue text of an operation on a table whose runtime has gone.
constexpr const char ISAM_TEXT_RUNTIME_GONE[] =
    "The database session has ended; the table must be opened again";

// The cursor when its runtime is alive; otherwise null, with the glue text
// set and the session's text composed (the caller returns 4).
GlueCursor* GLUE_LiveCursor(sql::IsamTable* table);

// Field class of a field (ISAM_CLASS_*).
u32 ISAM_FieldClass(u32 flags);
// 1-based place of `field` in the primary key, 0 when it is none of its
// fields.
u32 ISAM_KeyPosition(rt::Rec* rec, u32 field);
// Removes the range and comparison filters the glue set and clears the
// filters-set flag; FlowFilter filters stay.
void GLUE_DropScanFilters(GlueCursor* cursor);

// ---- the ISAM operations of tables --------------------------------------------------------------

sql::IsamMsg GLUE_OpOpenTableList(sql::IsamSession* session, const char* pattern, i16 length,
                                  sql::IsamTableList** list);
sql::IsamMsg GLUE_OpNextTableName(sql::IsamTableList* list, char* name, std::size_t size);
sql::IsamMsg GLUE_OpCloseTableList(sql::IsamTableList* list);
sql::IsamMsg GLUE_OpOpenTable(sql::IsamSession* session, const char* name, u32 open_flag,
                              sql::IsamTable** table);
sql::IsamMsg GLUE_OpRewind(sql::IsamTable* table);
sql::IsamMsg GLUE_OpSetKeyOrder(sql::IsamTable* table, u16 count, const u16* columns,
                                const u32* descending);
sql::IsamMsg GLUE_OpNextRecord(sql::IsamTable* table);
sql::IsamMsg GLUE_OpGetBookmark(sql::IsamTable* table, u32* bookmark);
sql::IsamMsg GLUE_OpGotoBookmark(sql::IsamTable* table, u32 bookmark);
// `on` 1: from now on each bookmark taken keeps a copy of its record, and a
// jump to a kept bookmark restores that copy instead of reading the record
// again while the table's change stamp proves it unchanged (glue_nav.cpp);
// `on` 0 drops the copies. Either drops what was kept before. Tables with
// BLOB fields keep nothing.
sql::IsamMsg GLUE_OpKeepRecords(sql::IsamTable* table, u32 on);
// Mode 2: closes the cursor. Mode 1: creates the defined table (refused on
// a read-only data source). The table block is freed in every case, with
// its column array (made with new[]) and whatever state hangs off its
// cursor slot.
sql::IsamMsg GLUE_OpCloseTable(sql::IsamTable* table);

// Creates the table a mode-1 table block defines (glue_tabledef.cpp).
sql::IsamMsg GLUE_CreateTable(sql::IsamTable* table);

}  // namespace glue
