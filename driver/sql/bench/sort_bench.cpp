// sort_bench: times the external sort against GNU sort on the same data.
//
// Makes 1,000,000 records of 64 bytes (or the count given as the first
// argument) with a 12-byte character key and a 12-byte decimal-text key,
// sorts them with SORT_File by "S(1,12,C,A,14,12,N,A)F(FIX,64)", then writes
// the same records as text lines "ckey|number|filler" and sorts those with
// `sort -t '|' -k1,1 -k2,2n` under LC_ALL=C, single-threaded and with the
// same memory as the external sort. Prints both times, their ratio, and
// whether both orders agree on the keys. Files live in a private folder under
// $TMPDIR (or /tmp) and are removed at the end.
#include "sql/sort.h"
#include "sql/tmp_file.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr std::size_t kLen = 64;
constexpr std::size_t kKeyLen = 12;  // character key at 0, its flag at 12
constexpr std::size_t kNumAt = 13;   // decimal text at 13, 12 bytes, flag at 25
constexpr std::size_t kNumLen = 12;
constexpr std::size_t kFillAt = 26;
const char* const kSpec = "S(1,12,C,A,14,12,N,A)F(FIX,64)";

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string trimRight(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// Value of a decimal text with two decimals, in hundredths.
long long hundredths(const std::string& text) {
  std::string t = trimRight(text);
  bool neg = !t.empty() && t[0] == '-';
  long long v = 0;
  for (char c : t)
    if (c >= '0' && c <= '9') v = v * 10 + (c - '0');
  return neg ? -v : v;
}

// Runs GNU sort on `in` into `out`; the wait status, or -1 when it could not start.
int runGnuSort(const std::string& folder, const std::string& in, const std::string& out) {
  std::string memory = std::to_string(sql::SORT_MEMORY_BUDGET / 1024) + "K";
  std::vector<std::string> args = {"sort",         "-t", "|",    "-k1,1", "-k2,2n",
                                   "--parallel=1", "-S", memory, "-T",    folder,
                                   "-o",           out,  in};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind("LC_", 0) == 0 || v.rfind("LANG=", 0) == 0 || v.rfind("LANGUAGE=", 0) == 0)
      continue;
    env.push_back(v);
  }
  env.push_back("LC_ALL=C");
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid;
  if (::posix_spawnp(&pid, "sort", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 1000000;
  if (argc > 1) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || v == 0 || v > 100000000ULL) {
      std::fprintf(stderr, "usage: %s [record count, 1 to 100000000]\n", argv[0]);
      return 2;
    }
    n = static_cast<std::size_t>(v);
  }

  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sort_bench_XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string folder = tmpl;
  std::string records, work, lines, sorted;
  if (sql::TMP_MakeName(folder.c_str(), records) != 0 ||
      sql::TMP_MakeName(folder.c_str(), work) != 0 ||
      sql::TMP_MakeName(folder.c_str(), lines) != 0 ||
      sql::TMP_MakeName(folder.c_str(), sorted) != 0) {
    std::fprintf(stderr, "cannot make files in %s\n", folder.c_str());
    std::filesystem::remove_all(folder);
    return 1;
  }

  // The records, and the same records as lines.
  std::mt19937_64 rng(42);
  {
    sql::TmpFile* rf = sql::TMP_Create(records.c_str());
    sql::TmpFile* lf = sql::TMP_Create(lines.c_str());
    if (rf == nullptr || lf == nullptr) {
      std::fprintf(stderr, "cannot create the input files\n");
      sql::TMP_Close(rf);
      sql::TMP_Close(lf);
      std::filesystem::remove_all(folder);
      return 1;
    }
    char rec[kLen];
    for (std::size_t i = 0; i < n; ++i) {
      std::memset(rec, ' ', kLen);
      // About 20,000 distinct character keys, so that the number decides often.
      std::uint64_t word = rng() % 20000;
      std::size_t wlen = 3 + word % 8;
      for (std::size_t k = 0; k < wlen; ++k) {
        rec[k] = static_cast<char>('A' + word % 26);
        word = word / 26 + k * 7;
      }
      long long units = static_cast<long long>(rng() % 10000000000ULL);
      bool neg = rng() % 2 == 0 && units != 0;
      char num[24];
      long long whole = units / 100, frac = units % 100;
      int len = whole == 0
                    ? std::snprintf(num, sizeof num, "%s.%02lld", neg ? "-" : "", frac)
                    : std::snprintf(num, sizeof num, "%s%lld.%02lld", neg ? "-" : "", whole, frac);
      std::memcpy(rec + kNumAt, num, static_cast<std::size_t>(len));
      for (std::size_t k = kFillAt; k < kLen - 1; ++k) rec[k] = static_cast<char>('a' + rng() % 26);
      rec[kLen - 1] = '.';
      sql::TMP_Write(rf, rec, kLen);

      std::string line(rec, kKeyLen);
      line += '|';
      line.append(num, static_cast<std::size_t>(len));
      line += '|';
      line.append(rec + kFillAt, kLen - kFillAt);
      line += '\n';
      sql::TMP_Write(lf, line.data(), line.size());
    }
    int rc = sql::TMP_Close(rf);
    if (sql::TMP_Close(lf) != 0 || rc != 0) {
      std::fprintf(stderr, "cannot write the input files\n");
      std::filesystem::remove_all(folder);
      return 1;
    }
  }

  std::uint64_t count = 0;
  std::uint16_t msg = 0;
  auto t0 = Clock::now();
  sql::SORT_File(records.c_str(), work.c_str(), kSpec, count, msg);
  auto t1 = Clock::now();
  if (msg != 0 || count != n) {
    std::fprintf(stderr, "SORT_File failed: message %u, %llu records\n", msg,
                 static_cast<unsigned long long>(count));
    std::filesystem::remove_all(folder);
    return 1;
  }

  auto t2 = Clock::now();
  int status = runGnuSort(folder, lines, sorted);
  auto t3 = Clock::now();
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "GNU sort did not run (status %d)\n", status);
    std::filesystem::remove_all(folder);
    return 1;
  }

  // Both orders must agree on the keys (ties may come in different orders).
  bool agree = true;
  {
    std::ifstream ours(work, std::ios::binary), theirs(sorted);
    char rec[kLen];
    std::string line;
    for (std::size_t i = 0; i < n && agree; ++i) {
      if (!ours.read(rec, kLen) || !std::getline(theirs, line)) {
        agree = false;
        break;
      }
      std::string ckey(rec, kKeyLen);
      long long v = hundredths(std::string(rec + kNumAt, kNumLen));
      std::size_t bar1 = line.find('|'), bar2 = line.find('|', bar1 + 1);
      if (bar1 == std::string::npos || bar2 == std::string::npos) {
        agree = false;
        break;
      }
      agree = line.compare(0, bar1, ckey) == 0 &&
              hundredths(line.substr(bar1 + 1, bar2 - bar1 - 1)) == v;
    }
  }
  std::filesystem::remove_all(folder);

  double ours = seconds(t0, t1), theirs = seconds(t2, t3);
  std::printf("records:        %zu of %zu bytes, keys: character (12) and decimal text (12)\n", n,
              kLen);
  std::printf("memory budget:  %zu KB for both\n", sql::SORT_MEMORY_BUDGET / 1024);
  std::printf("SORT_File:      %.3f s  (%s)\n", ours, kSpec);
  std::printf("GNU sort:       %.3f s  (LC_ALL=C sort -t '|' -k1,1 -k2,2n --parallel=1 -S %zuK)\n",
              theirs, sql::SORT_MEMORY_BUDGET / 1024);
  std::printf("ratio:          %.2f (GNU sort time / SORT_File time)\n", theirs / ours);
  std::printf("orders agree:   %s\n", agree ? "yes" : "NO");
  return agree ? 0 : 1;
}
