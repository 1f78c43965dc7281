// isam_double.h: an in-memory stand-in for the ISAM layer, for the SQL
// engine's tests only (it is never linked into the driver).
//
// An IsamDouble holds tables of typed fields with a primary key, secondary
// keys, Option captions, Code fields, FlowFilter columns and BLOBs, and
// installs the ISAM operations (ISAM_SetOps) for its lifetime; only one may
// exist at a time. It keeps the interface's conventions:
// - ISAM_Restrict filters for real (=, <>, <, <=, >, >=; LIKE lets every
//   record through, as a wider database filter may); on a FlowFilter column
//   it only records the filter text (the double has no FlowFields to apply
//   it to). A range on the first field of the scanned key visits only the
//   records of the range (each key's order is kept as an ordered map, so
//   the range costs its records, not the table): every record the double
//   examines is counted in DoubleTable::visited.
// - ISAM_SetKeyOrder emulates keys: 0 when a key starts with the columns in
//   order (ascending), and the scan then delivers rows in that key's order
//   (ties by primary key); else 3.
// - A scan works on the records found when it starts: a deleted record is
//   skipped, an updated one (even with a new key) is not met again.
// - Bookmarks are record serial numbers (1 and up), stable while the record
//   lives; ISAM_GotoBookmark ignores restrictions.
// - ISAM_BeginWrite keeps a copy of the table's records; ISAM_EndWrite with
//   rollback puts it back (one statement transaction at a time, counted in
//   IsamDouble::commits and ::rollbacks).
// - Texts compare bytewise; Code values order numeric codes first (by
//   length, then text), as the database's Code type does.
// - Message texts come from the installed string loader; when none is
//   installed the double installs one giving "S0000 [test]message <id>".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sql/isam.h"

namespace isamtest {

// One field of a table.
struct DoubleField {
  std::string name;
  std::uint32_t type = sql::ISAM_TYPE_STRING;  // ISAM_TYPE_* (the BLOB kinds 72, 73, 74 included)
  std::uint32_t length = 0;                    // declared length: Text, Code, Binary; 0 otherwise
  std::vector<std::string> captions;           // Option fields
  std::uint32_t number = 0;                    // field number (1 and up)
};

// A stored value: numbers in `i` (Boolean, Integer, Option; Date as
// yyyymmdd, Time as seconds since midnight + 1, 0 = none), Decimal in `d`,
// texts and bytes in `s`.
struct DoubleValue {
  std::int64_t i = 0;
  double d = 0;
  std::string s;
  bool operator==(const DoubleValue&) const = default;
};

struct DoubleRecord {
  std::uint32_t serial = 0;         // bookmark
  std::vector<DoubleValue> values;  // one per field
};

class DoubleTable {
 public:
  std::string name;
  std::uint32_t number = 0;
  std::vector<DoubleField> fields;
  std::vector<std::uint32_t> primary_key;                  // field indexes
  std::vector<std::vector<std::uint32_t>> secondary_keys;  // field indexes
  std::uint64_t visited = 0;  // records examined by scans and bookmark jumps

  // Builder: adds a field, returns its index.
  std::uint32_t AddField(std::string field_name, std::uint32_t type, std::uint32_t length = 0,
                         std::vector<std::string> captions = {});
  std::uint32_t FieldIndex(const std::string& field_name) const;  // throws when unknown

  // Inserts a record given as texts, one per field in field order ("" = empty
  // or no value; dates "yyyy-mm-dd", times "hh:mm:ss", BLOBs raw bytes).
  // Returns false when the primary key exists.
  bool Insert(const std::vector<std::string>& texts);

  std::size_t size() const { return by_key_.size(); }
  // Records in primary-key order.
  std::vector<const DoubleRecord*> Records() const;
  // The record of a serial number; null when there is none.
  const DoubleRecord* Find(std::uint32_t serial) const;

  // The filter texts last set on FlowFilter fields, by field index.
  std::map<std::uint32_t, std::string> flow_filters;

  // ---- used by the double's operations ----
  std::string KeyOf(const std::vector<DoubleValue>& values,
                    const std::vector<std::uint32_t>& key) const;
  bool InsertValues(std::vector<DoubleValue> values, std::uint32_t serial = 0);
  // 0 done, 12 the new key exists, 13 the record is gone.
  sql::IsamMsg Modify(std::uint32_t serial, std::vector<DoubleValue> values);
  bool Remove(std::uint32_t serial);
  // A key's order: entry key bytes (the key's fields, then the primary key)
  // -> serial. -1 is the primary key (its bytes alone). Kept up to date by
  // every insert, change and removal, so a range scan costs the range.
  const std::map<std::string, std::uint32_t>& KeyOrder(int key) const;
  std::uint64_t version() const { return version_; }
  // A write transaction: Keep copies the records, Restore puts the copy
  // back, Forget drops it (commit).
  void Keep();
  void Restore();
  void Forget() { kept_.reset(); }

 private:
  struct Stored;
  std::shared_ptr<const Stored> kept_;
  std::map<std::string, std::uint32_t> by_key_;  // primary key bytes -> serial
  std::map<std::uint32_t, DoubleRecord> records_;
  // The orders of secondary_keys as they were when last built.
  mutable std::vector<std::vector<std::uint32_t>> indexed_keys_;
  mutable std::vector<std::map<std::string, std::uint32_t>> key_orders_;
  void IndexRecord(const std::vector<DoubleValue>& values, std::uint32_t serial, bool add) const;
  std::uint32_t next_serial_ = 1;
  std::uint64_t version_ = 0;
};

// Options of a session the double opens.
struct DoubleSessionOptions {
  std::uint32_t option_type = sql::ISAM_OPTION_TEXT;
  std::uint32_t blob_enable = 1;
  std::uint32_t read_only = 0;
  std::string user = "tester";
};

class IsamDouble {
 public:
  IsamDouble();
  ~IsamDouble();
  IsamDouble(const IsamDouble&) = delete;
  IsamDouble& operator=(const IsamDouble&) = delete;

  DoubleTable& AddTable(std::string name, std::uint32_t number);
  DoubleTable* Table(const std::string& name);  // null when none
  bool DropTable(const std::string& name);
  const std::vector<std::unique_ptr<DoubleTable>>& tables() const { return tables_; }

  // A session logged in as options.user with company "SAMPLE" selected;
  // freed by ISAM_FreeSession (or at the double's end).
  sql::IsamSession* OpenSession(const DoubleSessionOptions& options = {});

  // Users that may log in (user -> password), and the users without the
  // right to use the driver.
  std::map<std::string, std::string> users = {{"tester", "secret"}};
  std::vector<std::string> users_without_permission;
  std::vector<std::string> companies = {"SAMPLE", "Test Company"};

  std::uint64_t TotalVisited() const;
  void ResetVisited();

  // The table of the running statement transaction (null when none), and
  // how many ended with commit and with rollback.
  DoubleTable* writing = nullptr;
  std::uint32_t commits = 0;
  std::uint32_t rollbacks = 0;

  static IsamDouble* Current();  // the live double, null when none

 private:
  std::vector<std::unique_ptr<DoubleTable>> tables_;
  std::vector<sql::IsamSession*> sessions_;
  const sql::IsamOps* previous_ops_ = nullptr;
  bool own_loader_ = false;
  sql::IsamStringLoader previous_loader_ = nullptr;
  friend struct DoubleAccess;
};

// The three related tables of the engine's tests: Customer (18), Item (27)
// and SalesLine (37, primary key DocumentNo + LineNo, secondary keys
// CustomerNo + ItemNo and ItemNo). See isam_fixture.cpp for the rows.
void BuildFixture(IsamDouble& isam);

// Adds `rows` records to a one-key table "Big" (No Integer primary key, Name
// Text(30), Group Integer with a secondary key, Amount Decimal): No = 1..rows,
// Name "Name<No % 1000>", Group No % 100, Amount No / 4.
DoubleTable& BuildBigTable(IsamDouble& isam, std::uint32_t rows);

}  // namespace isamtest
