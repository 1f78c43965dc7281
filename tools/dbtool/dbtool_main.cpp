// dbtool_main.cpp: the database tool's command line.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "db/db_module.h"
#include "dbtool/dbtool.h"
#include "dbtool/dbtool_cert.h"
#include "dbtool/dbtool_password.h"
#include "engine/db.h"
#include "nc/nc_access.h"
#include "nc/nc_database.h"
#include "rt/err.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/paths.h"
#include "rt/rt_start.h"
#include "types/typ_start.h"

namespace dbtool {

using namespace rt;

namespace {

// Kept by hand: a change to kCommands or to the options of MakeCertificateCommand has to be
// repeated here.
constexpr const char* kUsage =
    "usage: veldr-db COMMAND FILE [ARGUMENTS]\n"
    "\n"
    "commands:\n"
    "  create FILE [--company NAME]        make a new database file with the system tables\n"
    "                                      and a first company (DEMO unless named)\n"
    "  add-company FILE NAME               add a company\n"
    "  remove-company FILE NAME            remove a company and its memberships\n"
    "  add-user FILE ID [--password-file F | --password-stdin | --password PW]\n"
    "           [--name N] [--expires YYYY-MM-DD]\n"
    "                                      add a user (the password is stored as a digest);\n"
    "                                      the password is the first line of file F or of\n"
    "                                      standard input, else it is asked for on the\n"
    "                                      terminal without echo. --password PW is visible\n"
    "                                      to other users (ps) and in the shell's history\n"
    "  remove-user FILE ID                 remove a user and its memberships\n"
    "  add-role FILE ID [--name N]         add a role\n"
    "  add-member FILE USER ROLE [--company C]\n"
    "                                      make a user a member of a role (in one company\n"
    "                                      or, without --company, in every company)\n"
    "  remove-member FILE USER ROLE [--company C]\n"
    "                                      end a membership\n"
    "  sample FILE --company NAME [--seed N]\n"
    "                                      fill the company with the sample data set\n"
    "  fill FILE --company NAME --table N --records N [--varied]\n"
    "                                      append N generated records to a table; with\n"
    "                                      --varied names, cities and amounts that vary\n"
    "  check FILE                          check every page, record, key, index and BLOB\n"
    "                                      of the file (exit code 0 only when all is whole)\n"
    "  test FILE [--company C] [--table N] test every key, record, BLOB and relation through\n"
    "                                      the engine, of one table or of every table\n"
    "  make-certificate CERT-FILE KEY-FILE [--name HOST]... [--days N]\n"
    "                                      make a self-signed TLS certificate and its key\n"
    "                                      for veldr-server --cert/--key (names localhost,\n"
    "                                      127.0.0.1, ::1 and each HOST; 825 days unless\n"
    "                                      told); prints its SHA-256 fingerprint\n"
    "  --help                              show this text\n";

// A parsed command line.
struct Args {
  // `file` is the first argument that is not an option or an option's value, and `positional`
  // holds those after it. Option keys keep their leading dashes.
  std::string command, file;
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  // Gives "" for a missing option, for a flag and for an empty value alike; use has() where the
  // difference matters.
  std::string opt(const char* name) const {
    auto it = options.find(name);
    return it == options.end() ? "" : it->second;
  }
  bool has(const char* name) const { return options.count(name) != 0; }
};

struct Command {
  const char* name;
  // An exact count, not a minimum: Parse refuses both fewer and more.
  u32 positional;                    // after FILE
  std::vector<const char*> allowed;  // options
  // An option listed here must also be in `allowed`, because Parse rejects options by that list
  // before it looks for the required ones.
  std::vector<const char*> required;
};

// A new command needs a row here, its value checks in CheckValues and a branch in Dispatch.
// Without the branch, Dispatch would treat it as remove-member, its last case.
const Command kCommands[] = {
    {"create", 0, {"--company"}, {}},
    {"add-company", 1, {}, {}},
    {"remove-company", 1, {}, {}},
    {"add-user",
     1,
     {"--password", "--password-file", "--password-stdin", "--name", "--expires"},
     {}},
    {"remove-user", 1, {}, {}},
    {"add-role", 1, {"--name"}, {}},
    {"add-member", 2, {"--company"}, {}},
    {"remove-member", 2, {"--company"}, {}},
    {"sample", 0, {"--company", "--seed"}, {"--company"}},
    {"fill",
     0,
     {"--company", "--table", "--records", "--varied"},
     {"--company", "--table", "--records"}},
    {"check", 0, {}, {}},
    {"test", 0, {"--company", "--table"}, {}},
};

// Options that take no value.
bool IsFlag(const std::string& option) {
  // Parse asks this to decide whether the next argument belongs to the option. A flag missing here
  // would swallow the argument after it.
  return option == "--password-stdin" || option == "--varied";
}

// Returns 2, the exit status for bad arguments, so callers can report and leave in one statement.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "veldr-db: %s\n(veldr-db --help lists the commands)\n", problem.c_str());
  return 2;
}

bool Number(const std::string& text, u64 max, u64* out) {
  // The largest 19-digit number, 9999999999999999999, is still below 2^64, so the sum below cannot
  // overflow before it is compared with `max`. On failure `out` keeps its old value, which callers
  // use as the default.
  if (text.empty() || text.size() > 19) return false;
  u64 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<u64>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

bool ValidDate(const std::string& d) {
  // Fixes the length and both dashes first, so the digit test and the cuts below can index without
  // further checks.
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (d[i] < '0' || d[i] > '9') return false;
  const int y = std::atoi(d.substr(0, 4).c_str()), m = std::atoi(d.substr(5, 2).c_str()),
            day = std::atoi(d.substr(8, 2).c_str());
  // February is listed with 29 days and the leap year is settled at the end. So 2024-02-29 and
  // 2000-02-29 pass, while 2023-02-29 and 1900-02-29 are refused.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || day < 1 || day > kDays[m - 1]) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return !(m == 2 && day == 29 && !leap);
}

// A value of a field of `max` characters: printable, not empty unless allowed.
std::string CheckValue(const char* what, const std::string& v, size_t max, bool empty) {
  if (v.empty() && !empty) return std::string(what) + " must not be empty";
  if (v.size() > max)
    return std::string(what) + " \"" + v + "\" is longer than " + std::to_string(max) +
           " characters";
  // The unsigned type matters: as signed char, bytes from 128 up would be negative and count as
  // control characters, refusing accented letters.
  for (unsigned char c : v)
    if (c < 32 || c == 127) return std::string(what) + " holds a control character";
  return "";
}

// Parses argv; "" or the problem.
std::string Parse(int argc, char** argv, Args& a, const Command** cmd) {
  // Needs argc of at least 2 and *cmd null on entry, both seen to by Main; a null *cmd after the
  // loop is how an unknown command shows.
  a.command = argv[1];
  for (const Command& c : kCommands)
    if (a.command == c.name) *cmd = &c;
  if (!*cmd) return "unknown command \"" + a.command + "\"";
  for (int i = 2; i < argc; i++) {
    const std::string arg = argv[i];
    // True when the argument starts with two dashes. An argument with a single dash counts as a
    // file or positional argument.
    if (arg.rfind("--", 0) == 0) {
      bool ok = false;
      for (const char* o : (*cmd)->allowed) ok |= arg == o;
      if (!ok) return "unknown option " + arg + " for " + a.command;
      // Options are kept in a map, so a second value would silently replace the first; repeating
      // one is an error instead.
      if (a.has(arg.c_str())) return "option " + arg + " given twice";
      if (IsFlag(arg)) {
        a.options[arg] = "";
        continue;
      }
      if (i + 1 >= argc) return "option " + arg + " needs a value";
      // The next argument is taken as it is, even when it starts with dashes, so a value such as
      // "--x" can be given.
      a.options[arg] = argv[++i];
    } else if (a.file.empty()) {
      a.file = arg;
    } else {
      a.positional.push_back(arg);
    }
  }
  if (a.file.empty()) return a.command + " needs a database FILE";
  // The exact count checked here is what lets later code index `positional` without testing its
  // size.
  if (a.positional.size() != (*cmd)->positional)
    return a.command + " takes " + std::to_string((*cmd)->positional) +
           " argument(s) after FILE, not " + std::to_string(a.positional.size());
  for (const char* r : (*cmd)->required)
    if (!a.has(r)) return a.command + " needs " + r;
  return "";
}

// add-user's password into the --password option, from the one place named:
// the command line, a file, standard input, or the terminal. "" or the problem.
std::string TakePassword(Args& a) {
  // Each has() counts as 0 or 1, so the sum is the number of sources named. With none, the
  // terminal is asked.
  const int given = a.has("--password") + a.has("--password-file") + a.has("--password-stdin");
  if (given > 1) return "give the password one way only";
  if (a.has("--password")) return "";
  std::string password;
  // AskPassword gets the user ID, which Parse has already made sure is there. The file wins over
  // standard input only in form, since naming both was refused above.
  const std::string problem = a.has("--password-file")
                                  ? ReadPasswordFile(a.opt("--password-file"), password)
                              : a.has("--password-stdin") ? ReadPasswordLine(STDIN_FILENO, password)
                                                          : AskPassword(a.positional[0], password);
  // From here on the password looks as if it came from --password, so CheckValues and Dispatch
  // need only one path. The local copy is overwritten afterwards; the one in `options` stays
  // because they still read it.
  a.options["--password"] = password;
  std::fill(password.begin(), password.end(), '\0');
  return problem;
}

// The checks of the values, before anything is opened.
std::string CheckValues(const Args& a) {
  // The limits of 20 and 30 match the lengths of the user, role and company fields in
  // DefineSystemTables. A longer value is thus refused with a clear message before the database is
  // touched.
  std::string e;
  const std::string& c = a.command;
  // Returns the first problem in the order given. The whole list is built before this runs, which
  // costs little as CheckValue has no side effects.
  auto first = [&](std::initializer_list<std::string> problems) {
    for (const std::string& p : problems)
      if (!p.empty()) return p;
    return std::string();
  };
  // For "test" the company is optional and checked only when given. "create" falls back to the
  // default name; "sample" and "fill" always have one, since Parse requires it.
  if (c == "create" || c == "sample" || c == "fill" || (c == "test" && a.has("--company")))
    e = CheckValue("the company", a.has("--company") ? a.opt("--company") : kDefaultCompany, 30,
                   false);
  else if (c == "add-company" || c == "remove-company")
    e = CheckValue("the company", a.positional[0], 30, false);
  else if (c == "add-user") {
    // Only the name may be empty. Refusing an empty password here also means its first character
    // can be read in the check below.
    e = first({CheckValue("the user ID", a.positional[0], 20, false),
               CheckValue("the password", a.opt("--password"), 20, false),
               CheckValue("the name", a.opt("--name"), 30, true)});
    // A value in the stored form would be kept as it is: a password nobody
    // could log in with.
    if (e.empty() && a.opt("--password")[0] == '~') e = "a password must not begin with '~'";
    if (e.empty() && a.has("--expires") && !ValidDate(a.opt("--expires")))
      e = "--expires needs a date YYYY-MM-DD, not \"" + a.opt("--expires") + "\"";
  } else if (c == "remove-user")
    e = CheckValue("the user ID", a.positional[0], 20, false);
  else if (c == "add-role")
    e = first({CheckValue("the role ID", a.positional[0], 20, false),
               CheckValue("the name", a.opt("--name"), 30, true)});
  else if (c == "add-member" || c == "remove-member")
    e = first({CheckValue("the user ID", a.positional[0], 20, false),
               CheckValue("the role ID", a.positional[1], 20, false),
               CheckValue("the company", a.opt("--company"), 30, true)});
  // The numeric options are checked by option and not by command, because Parse has already
  // refused them where they do not belong.
  if (!e.empty()) return e;
  u64 n = 0;
  if (a.has("--seed") && !Number(a.opt("--seed"), 0xFFFFFFFFFFFFFFFull, &n))
    return "--seed needs a number, not \"" + a.opt("--seed") + "\"";
  // The maximum is the largest i32, the type the table number is cast to later. 0 is refused
  // because TestDatabase takes it to mean every table, which is asked for by leaving the option
  // out.
  if (a.has("--table") && (!Number(a.opt("--table"), 2147483647, &n) || n == 0))
    return "--table needs a table number, not \"" + a.opt("--table") + "\"";
  // The upper limit fits in the u32 that Dispatch casts the count to.
  if (a.has("--records") && (!Number(a.opt("--records"), 100000000, &n) || n == 0))
    return "--records needs a number from 1 to 100000000, not \"" + a.opt("--records") + "\"";
  return "";
}

// ---- the runtime ------------------------------------------------------------------------------

u32 PrintMessage(char* text, u32, u32 answer, ErrorCode) {
  std::fprintf(stderr, "veldr-db: %s\n", text);
  return answer;
}

bool StartRuntime() {
  if (OSL_SetRuntimeBaseName("veldr") != 0) return false;
  // Set before the runtime is initialized, so a message shown during the start already goes to
  // stderr.
  ERR_ShowMessageHook = PrintMessage;
  TYP_InstallServices();
  // No region exists yet, so the initialization runs under its own guard. Whether it worked is
  // read from EXC_RuntimeReady, and the modules below are started only then.
  TryContext entry;
  EXC_GuardedNoRegion(entry, [] { EXC_InitRuntime(); });
  if (!EXC_RuntimeReady) return false;
  DB_ModuleInit();
  NC_InstallServerAccess();
  return true;
}

// Runs work in a region; false after printing what it raised.
template <class F>
bool Run(const char* what, F&& work) {
  // EXC_Region gives nonzero when the work raised something. EXC_REPORT_KEEP leaves the error in
  // place, so its code and text can still be fetched below.
  if (!EXC_Region(EXC_REPORT_KEEP, work)) return true;
  std::string text = std::string(what) + " failed";
  if (ERR_LastCode()) {
    // The text block passes to this function, which has to free it; a null block leaves just "...
    // failed".
    MessageBlock* m = ERR_TakeText();
    if (m) {
      text += ": ";
      text += m->text;
      MEM_Free(m);
    }
  }
  std::fprintf(stderr, "veldr-db: %s\n", text.c_str());
  return false;
}

void ShowProgress(u32 done, u32 total) {
  // Output sent to a file or pipe gets no progress. On a terminal "\r" rewrites the same line, and
  // the flush is needed because no newline ends it until the last call.
  if (!isatty(STDOUT_FILENO)) return;
  std::printf("\r%u of %u records", done, total);
  if (done == total) std::printf("\n");
  std::fflush(stdout);
}

// Opens the file, runs work, closes; the exit status.
template <class F>
int OnDatabase(const Args& a, const std::string& company, F&& work) {
  // With the error code overload a path that cannot be examined gives false instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(a.file, ec)) {
    std::fprintf(stderr, "veldr-db: %s is not a database file\n", a.file.c_str());
    return 1;
  }
  // Opens with no current company: whether the wanted one exists can only be read once the
  // database is open.
  InstallServices("");
  bool ok = Run("opening the database", [&] { Open(a.file); });
  // Open may raise, or may return with no database open; both cases are looked into here.
  if (!ok || !DB_IsDatabaseOpen()) {
    // The engine library keeps its reason; the file's own checks give it here.
    const engine::StoreStatus why = engine::ProbeDatabaseFile(a.file);
    // A busy file is not reported here: the message further down already speaks of another program
    // holding it.
    if (!why.ok() && why.err != engine::StoreErr::Busy) {
      std::fprintf(stderr, "veldr-db: %s\n", why.text.c_str());
      RestoreServices();
      return 1;
    }
  }
  if (ok && !DB_IsDatabaseOpen()) {
    std::fprintf(stderr,
                 "veldr-db: %s cannot be opened: another program has it open (locked), or it is "
                 "not a database\n",
                 a.file.c_str());
    ok = false;
  }
  // The lookup runs while the current company is still "". The wanted company becomes current only
  // afterwards, and `work` is skipped if it was not found.
  if (ok && !company.empty()) {
    u32 exists = 0;
    ok = Run("reading the companies", [&] { exists = CompanyExists(company); });
    if (ok && !exists) {
      std::fprintf(stderr, "veldr-db: %s has no company \"%s\"\n", a.file.c_str(), company.c_str());
      ok = false;
    }
    InstallServices(company);
  }
  if (ok) ok = work();
  // Runs after failed work too. A failure to close is printed but does not change the exit status,
  // which depends on `ok` alone.
  Run("closing the database", [] { Close(); });
  RestoreServices();
  return ok ? 0 : 1;
}

int Create(const Args& a) {
  const std::string company = a.has("--company") ? a.opt("--company") : kDefaultCompany;
  std::error_code ec;
  // An error while looking counts as "exists", so a path whose state is unknown is left alone.
  if (std::filesystem::exists(a.file, ec) || ec) {
    std::fprintf(stderr, "veldr-db: %s exists already; it is left as it is\n", a.file.c_str());
    return 1;
  }
  // The database is named after the file without folder and extension: "/data/shop.db" gives
  // "shop".
  const std::string name = std::filesystem::path(a.file).stem().string();
  const engine::StoreStatus st = engine::CreateDatabase(a.file, name.empty() ? "Database" : name);
  if (!st.ok()) {
    std::fprintf(stderr, "veldr-db: %s cannot be created: %s\n", a.file.c_str(), st.text.c_str());
    return 1;
  }
  // Passes "" as the company, because the one to be created is not in the file yet and the lookup
  // in OnDatabase would fail.
  const int rc = OnDatabase(a, "", [&] {
    return Run("defining the system tables", [&] { DefineSystemTables(company); });
  });
  if (rc) {
    // A half-made database is of no use: it goes again.
    std::filesystem::remove(a.file, ec);
    std::filesystem::remove(a.file + "-lock", ec);
    return rc;
  }
  std::printf(
      "created %s: users, roles, memberships, permissions (with the SUPER role's rows), "
      "companies and the Windows access tables; company \"%s\"\n",
      a.file.c_str(), company.c_str());
  return 0;
}

// The full check with plain reads: every finding on stdout, 0 only when all is whole.
int Check(const Args& a) {
  // Reads the file through the engine's own check and not through OnDatabase. Findings go to
  // stdout and the overall reason to stderr, so the list can be redirected on its own.
  std::vector<std::string> damage;
  const engine::StoreStatus st = engine::CheckDatabaseFile(a.file, damage);
  for (const std::string& d : damage) std::printf("damaged: %s\n", d.c_str());
  if (st.ok()) {
    std::printf("%s is whole\n", a.file.c_str());
    return 0;
  }
  std::fprintf(stderr, "veldr-db: %s\n", st.text.c_str());
  if (!damage.empty()) std::printf("%s: %zu findings\n", a.file.c_str(), damage.size());
  return 1;
}

int Dispatch(const Args& a) {
  const std::string& c = a.command;
  // These two come first because they must not go through the shared opening below: "create" has
  // no file yet and "check" reads it directly.
  if (c == "create") return Create(a);
  if (c == "check") return Check(a);
  // The literal and the string have different types, so the conditional yields a new string, which
  // the reference keeps alive until the function ends.
  const std::string& p0 = a.positional.empty() ? "" : a.positional[0];
  const std::string& p1 = a.positional.size() < 2 ? "" : a.positional[1];
  // Reports the outcome and turns it into success or failure: removing something that is not there
  // ends with exit status 1.
  auto removal = [&](const char* what, u32 removed) {
    if (removed)
      std::printf("removed %s\n", what);
    else
      std::fprintf(stderr, "veldr-db: there is no %s\n", what);
    return removed != 0;
  };
  const std::string company = a.opt("--company");
  if (c == "test") {
    u64 table = 0;
    if (a.has("--table")) Number(a.opt("--table"), 2147483647, &table);
    // OnDatabase can only return 0 or 1, so the test's own status travels in `rc`. The callback
    // returns true regardless, which makes `opened` nonzero only when the database or company
    // could not be reached.
    int rc = 0;
    const int opened = OnDatabase(a, company, [&] {
      rc = TestDatabase(a.file, static_cast<i32>(table), company);
      return true;
    });
    return opened ? opened : rc;
  }
  if (c == "sample" || c == "fill")
    return OnDatabase(a, company, [&] {
      if (c == "sample") {
        // A fixed default, so runs without --seed make the same records.
        u64 seed = 1;
        if (a.has("--seed")) Number(a.opt("--seed"), ~0ull, &seed);
        SampleCounts n;
        if (!Run("making the sample data", [&] { n = Sample(seed); })) return false;
        // `existing` carries the number of the table that was already filled, not a count; 0 means
        // the data was made.
        if (n.existing) {
          std::fprintf(stderr,
                       "veldr-db: table %d of company \"%s\" holds records already; no sample "
                       "data was added\n",
                       n.existing, company.c_str());
          return false;
        }
        std::printf(
            "made the sample data in company \"%s\" (seed %llu): %u customers (table %d), %u "
            "items (%d), %u sales orders (%d), %u sales lines (%d)\n",
            company.c_str(), static_cast<unsigned long long>(seed), n.customers, kCustomerTable,
            n.items, kItemTable, n.headers, kSalesHeaderTable, n.lines, kSalesLineTable);
        return true;
      }
      u64 table = 0, records = 0;
      // The results need no test: CheckValues accepted the same texts with the same limits, and
      // Parse made sure both options are there.
      Number(a.opt("--table"), 2147483647, &table);
      Number(a.opt("--records"), 100000000, &records);
      if (!Run("filling the table", [&] {
            Fill(static_cast<i32>(table), static_cast<u32>(records), 1000, ShowProgress,
                 a.has("--varied") ? 1 : 0);
          }))
        return false;
      std::printf("added %llu records to table %llu in company \"%s\"\n",
                  static_cast<unsigned long long>(records), static_cast<unsigned long long>(table),
                  company.c_str());
      return true;
    });
  // The remaining commands run without a current company. Where --company is given, it is a value
  // for the membership row and not the company to work in.
  return OnDatabase(a, "", [&] {
    const std::string user = "user \"" + p0 + "\"";
    // printf returns the number of characters written, so "> 0" turns the confirmation into a bool
    // that can end the && chain. It is printed only if Run succeeded.
    if (c == "add-company")
      return Run("adding the company", [&] { AddCompany(p0); }) &&
             std::printf("added company \"%s\"\n", p0.c_str()) > 0;
    if (c == "remove-company") {
      u32 n = 0;
      // The && order matters: `n` is set inside Run and read by `removal` only afterwards.
      return Run("removing the company", [&] { n = RemoveCompany(p0); }) &&
             removal(("company \"" + p0 + "\"").c_str(), n);
    }
    if (c == "add-user")
      return Run("adding the user",
                 [&] { AddUser(p0, a.opt("--password"), a.opt("--name"), a.opt("--expires")); }) &&
             std::printf("added %s (password stored as its digest)\n", user.c_str()) > 0;
    if (c == "remove-user") {
      u32 n = 0;
      return Run("removing the user", [&] { n = RemoveUser(p0); }) && removal(user.c_str(), n);
    }
    if (c == "add-role")
      return Run("adding the role", [&] { AddRole(p0, a.opt("--name")); }) &&
             std::printf("added role \"%s\"\n", p0.c_str()) > 0;
    const std::string member =
        "membership of user \"" + p0 + "\" in role \"" + p1 + "\"" +
        (company.empty() ? " (every company)" : " in company \"" + company + "\"");
    if (c == "add-member") {
      // `comp` starts at 1 so that a membership for every company, which has no company to look
      // up, passes the test below.
      u32 user = 0, role = 0, comp = 1;
      if (!Run("reading the users", [&] {
            user = RecordExists(2000000002, 1, p0);
            role = RecordExists(kRoleTable, 1, p1);
            if (!company.empty()) comp = CompanyExists(company);
          }))
        return false;
      // Names only the first thing missing, in the order user, role, company. This check is needed
      // because AddMember itself inserts without looking.
      const char* missing = !user ? "user" : !role ? "role" : !comp ? "company" : nullptr;
      if (missing) {
        std::fprintf(stderr, "veldr-db: there is no such %s\n", missing);
        return false;
      }
      return Run("adding the membership", [&] { AddMember(p0, p1, company); }) &&
             std::printf("added %s\n", member.c_str()) > 0;
    }
    // Only remove-member gets this far; there is no test of the name, so a command without its own
    // branch would end up here.
    u32 n = 0;
    return Run("removing the membership", [&] { n = RemoveMember(p0, p1, company); }) &&
           removal(member.c_str(), n);
  });
}

}  // namespace

// make-certificate CERT-FILE KEY-FILE [--name HOST]... [--days N]: needs no
// database and no runtime.
int MakeCertificateCommand(int argc, char** argv) {
  // Has its own argument loop because --name may be repeated, which Parse refuses, and because it
  // takes two files instead of a database. The default of 825 days stays unless --days is given.
  std::vector<std::string> files, names;
  u64 days = 825;
  for (int i = 2; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--name" || arg == "--days") {
      if (i + 1 >= argc) return Usage("option " + arg + " needs a value");
      const std::string value = argv[++i];
      // Names are only collected here; MakeCertificate checks their form, so a bad one ends with
      // status 1 and not 2.
      if (arg == "--name")
        names.push_back(value);
      else if (!Number(value, 3650, &days) || days == 0)
        return Usage("--days needs a number from 1 to 3650");
    } else if (arg.rfind("--", 0) == 0) {
      return Usage("unknown option " + arg + " for make-certificate");
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 2) return Usage("make-certificate needs CERT-FILE and KEY-FILE");
  std::string fingerprint;
  const std::string problem =
      MakeCertificate(files[0], files[1], names, static_cast<int>(days), &fingerprint);
  if (!problem.empty()) {
    std::fprintf(stderr, "veldr-db: %s\n", problem.c_str());
    return 1;
  }
  std::printf("fingerprint SHA256 %s\n", fingerprint.c_str());
  return 0;
}

int Main(int argc, char** argv) {
  if (argc < 2) return Usage("no command given");
  if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Must come before Parse, which does not find this command in kCommands and would call it
  // unknown.
  if (!std::strcmp(argv[1], "make-certificate")) return MakeCertificateCommand(argc, argv);
  Args a;
  const Command* cmd = nullptr;
  std::string problem = Parse(argc, argv, a, &cmd);
  // The order is needed: Parse guarantees the user ID the password prompt shows, and CheckValues
  // then examines the password TakePassword stored. Each step runs only if the one before found no
  // problem.
  if (problem.empty() && a.command == "add-user") problem = TakePassword(a);
  if (problem.empty()) problem = CheckValues(a);
  if (!problem.empty()) return Usage(problem);
  // Started only after the arguments have passed, so a typing mistake costs no start. From here on
  // each path through Dispatch returns to the shutdown below.
  if (!StartRuntime()) {
    std::fprintf(stderr, "veldr-db: the runtime cannot start\n");
    return 1;
  }
  const int rc = Dispatch(a);
  EXC_ShutdownRuntime();
  return rc;
}

}  // namespace dbtool
