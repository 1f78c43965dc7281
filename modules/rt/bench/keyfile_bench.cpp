// keyfile_bench.cpp: inserts, finds and walks random 16-byte keys in a keyed
// file and in std::map in the same run, and prints operations per second for
// each, so that the ratio can be followed over time.
//
//   veldr_rt_keyfile_bench [count] [cache MB] [maximum record length]
//
// Defaults: 1,000,000 keys, a 64 MB cache, records of 16 bytes (the key
// itself; 256-byte pages). The keyed file is a deferred scratch store, which
// spills to a temporary file only when the cache is too small.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "rt/err.h"
#include "rt/exc.h"
#include "rt/keyfile.h"
#include "rt/rt_start.h"

namespace {

using Key = std::array<unsigned char, 16>;
using Clock = std::chrono::steady_clock;
volatile size_t g_sink = 0;  // keeps the map walk from being optimised away

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

void Row(const char* what, size_t n, double kf, double map) {
  std::printf("%-8s %12.0f ops/s %12.0f ops/s   map/keyfile %5.2f\n", what, n / kf, n / map,
              kf / map);
}

rt::u32 PrintMessage(char* text, rt::u32, rt::u32 answer, rt::ErrorCode code) {
  std::fprintf(stderr, "error 0x%X: %s\n", code, text);
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const rt::u32 cacheMB = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  const rt::u32 maxRecord = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 16;
  if (n == 0 || maxRecord < 16 || maxRecord > rt::KF_MAX_RECORD || cacheMB > 2000) {
    std::fprintf(stderr, "usage: %s [count] [cache MB <= 2000] [maximum record 16..8174]\n",
                 argv[0]);
    return 2;
  }

  std::mt19937_64 rng(20240601);
  std::vector<Key> keys(n);
  for (Key& k : keys) {
    for (size_t i = 0; i < 16; i += 8) {
      rt::u64 v = rng();
      std::memcpy(k.data() + i, &v, 8);
    }
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);

  rt::ERR_ShowMessageHook = PrintMessage;
  rt::EXC_InitRuntime();
  double kfInsert = 0, kfFind = 0, kfWalk = 0;
  size_t walked = 0, found = 0;
  rt::u32 pages = 0, levels = 0, pageSize = 0;
  rt::TryContext ctx;
  int failed = rt::EXC_Guarded(ctx, [&] {
    rt::KeyFile* kf = nullptr;
    rt::KF_Create(&kf, nullptr, cacheMB << 20, maxRecord, rt::KF_FLAG_DEFERRED);
    Key buf;
    auto t = Clock::now();
    for (const Key& k : keys) {
      buf = k;
      rt::KF_Catch({rt::KF_ERR_DUPLICATE});
      rt::KF_Insert(kf, buf.data(), 16, 16);
    }
    kfInsert = Seconds(t);
    t = Clock::now();
    for (size_t i : order) {
      buf = keys[i];
      rt::u32 len = 0;
      rt::KF_Catch({rt::KF_ERR_NOTFOUND});
      if (rt::KF_Find(kf, buf.data(), 16, &len, 16, "=") == '=') found++;
    }
    kfFind = Seconds(t);
    t = Clock::now();
    rt::u32 len = 0;
    buf.fill(0);
    rt::KF_Catch({rt::KF_ERR_NOTFOUND});
    if (rt::KF_Find(kf, buf.data(), 16, &len, 16, "-")) {
      walked = 1;
      while (rt::KF_Next(kf, buf.data(), 16, &len, 16, 1) == 1) walked++;
    }
    kfWalk = Seconds(t);
    pages = kf->hdr.pageCount;
    levels = kf->hdr.levels;
    pageSize = kf->pageSize;
    rt::KF_Close(kf);
  });
  if (failed) {
    std::fprintf(stderr, "the keyed file failed\n");
    return 1;
  }
  rt::EXC_ShutdownRuntime();

  std::map<Key, Key> map;
  auto t = Clock::now();
  for (const Key& k : keys) map.emplace(k, k);
  double mapInsert = Seconds(t);
  size_t mapFound = 0;
  t = Clock::now();
  for (size_t i : order) mapFound += map.find(keys[i]) != map.end();
  double mapFind = Seconds(t);
  size_t mapWalked = 0;
  t = Clock::now();
  for (auto it = map.begin(); it != map.end(); ++it) {
    g_sink = g_sink + it->second[0];
    mapWalked++;
  }
  double mapWalk = Seconds(t);

  std::printf(
      "%zu random 16-byte keys; keyed file: %u-byte pages, %u levels, %u pages, %u MB cache\n", n,
      pageSize, levels, pages, cacheMB);
  std::printf("%-8s %18s %18s\n", "", "keyed file", "std::map");
  Row("insert", n, kfInsert, mapInsert);
  Row("find", n, kfFind, mapFind);
  Row("walk", n, kfWalk, mapWalk);
  if (found != mapFound || walked != mapWalked) {
    std::fprintf(stderr, "mismatch: found %zu/%zu, walked %zu/%zu\n", found, mapFound, walked,
                 mapWalked);
    return 1;
  }
  return 0;
}
