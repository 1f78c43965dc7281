// dbtool.h: the database tool (veldr-db): makes a database file with the
// system tables the driver needs and a first company, keeps its companies,
// users, roles and memberships, and fills a company with sample data or a
// table with generated records.
//
// The tool is a client of the runtime: it opens the file through the local
// engine library (dbm.so) as the driver does, so every definition goes
// through the definition commit and every record through the record
// runtime's writes. It works on the file with every right: whoever can open
// the file directly holds all of its data anyway, and a database without
// users lets everyone in.
//
// Every operation below runs inside a runtime region and raises on failure;
// the caller reports what was raised.
#pragma once

#include <string>
#include <vector>

#include "rt/rt_base.h"

namespace dbtool {

using rt::i32;
using rt::u32;
using rt::u64;

// The role table (User 2000000002 and Company 2000000006 are named by the
// record runtime and the login).
constexpr i32 kRoleTable = 2000000004;

// The tables of the sample data set.
constexpr i32 kCustomerTable = 50000;
constexpr i32 kItemTable = 50001;
constexpr i32 kSalesHeaderTable = 50002;
constexpr i32 kSalesLineTable = 50003;
// Customer fields: the FlowFields over the sales lines and headers.
constexpr u32 kCustomerNo = 1;
constexpr u32 kCustomerSales = 7;        // Sum of the lines' Amount
constexpr u32 kCustomerOrders = 8;       // Count of the headers, in the Date Filter's range
constexpr u32 kCustomerDateFilter = 10;  // FlowFilter on the headers' Order Date
// Sales line fields.
constexpr u32 kLineCustomer = 3;
constexpr u32 kLineAmount = 6;

// The company "create" makes unless it is told another.
constexpr const char* kDefaultCompany = "DEMO";

// A small fixed generator (SplitMix64): the same numbers for the same seed
// on every platform and library.
class Prng {
 public:
  explicit Prng(u64 seed) : state_(seed) {}
  u64 next();
  // A number in [0, bound) (bound > 0).
  u32 below(u32 bound) { return static_cast<u32>(next() % bound); }

 private:
  u64 state_;
};

// The record runtime set up for the tool: every right, `company` as the
// current company (kept by the tool; "" for none). Installed by Open and
// put back by Close.
void InstallServices(const std::string& company);
void RestoreServices();

// Opens the database file as a local client (the server access attached);
// raises when it cannot be opened. Close closes it again.
void Open(const std::string& path);
void Close();

// After engine::CreateDatabase made the empty file, opened: the system
// tables and the first company, in one write transaction.
void DefineSystemTables(const std::string& company);

// The Company table row: 1 when it exists.
u32 CompanyExists(const std::string& name);
// 1 when a record of the table holds the value in the Text or Code field.
u32 RecordExists(i32 table, u32 field, const std::string& value);

void AddCompany(const std::string& name);
// Removes the company and its memberships; 0 when there is no such company.
// The data of its tables stays in the file.
u32 RemoveCompany(const std::string& name);
// `expires` is "" or YYYY-MM-DD. The password is stored as its digest.
void AddUser(const std::string& id, const std::string& password, const std::string& name,
             const std::string& expires);
// Removes the user and its memberships; 0 when there is no such user.
u32 RemoveUser(const std::string& id);
void AddRole(const std::string& id, const std::string& name);
void AddMember(const std::string& user, const std::string& role, const std::string& company);
// 0 when there is no such membership.
u32 RemoveMember(const std::string& user, const std::string& role, const std::string& company);

// What the sample made.
struct SampleCounts {
  u32 customers = 0, items = 0, headers = 0, lines = 0;
  i32 existing = 0;  // a sample table that held records already: nothing was added
};
// The sample tables defined and filled in the current company, the same
// records for the same seed; nothing is added when one of them holds records.
SampleCounts Sample(u64 seed);

// `records` generated records appended to table `table` of the current
// company, `batch` to a write transaction; `progress` is called after each
// batch with the number written so far. With `varied` the first text field
// holds a 30-character name in an order of its own (its first two letters one
// of 100 groups), every later text field one of 50 city names, and decimals
// an amount with cents; integers stay the record's number.
void Fill(i32 table, u32 records, u32 batch, void (*progress)(u32 done, u32 total), u32 varied = 0);

// "test": the table and database test of the open database (`table` 0:
// every table) in `company`, with a progress line on a terminal; what it
// found on stdout. The exit status (0 nothing found).
int TestDatabase(const std::string& file, i32 table, const std::string& company);

// The whole command line; the exit status (0 done, 1 failed, 2 bad
// arguments).
int Main(int argc, char** argv);

}  // namespace dbtool
