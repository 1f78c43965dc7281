// engine_file_fuzz: damaged database files. A small real database is made
// once (records with two indexes and a BLOB); each input says what damage to
// apply to a copy of it, and the copy then goes through the full check, the
// open's probe, and the open with every read the data layer has: every
// record along every key, and the BLOB. Errors are fine; a fault, a hang or
// a sanitizer report is not.
//
// Input: byte 0 bit 7 set: the copy is cut to the u32 at bytes 1..4 (modulo
// the file's size), and the bytes after that are damage as below. Otherwise
// from byte 1 on, records of 5 bytes {u32 LE offset (modulo the size), u8
// value}: the byte at the offset is xor'ed with the value; a value of 0
// zeroes the whole page the offset lies in.
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/db.h"
#include "engine/db_impl.h"
#include "engine/exec.h"
#include "nc/nc_proto.h"
#include "rt/byteorder.h"
#include "rt/paths.h"

namespace {

using namespace rt;

struct Base {
  std::string bytes;  // the whole file
  std::string copy;   // the path of the damaged copy
  u32 storage = 0;
  u32 blob = 0;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The database every input starts from: a storage with the Object table's
// layout, 60 records of mixed bytes, and a BLOB over three chunks.
Base* Made() {
  static Base* base = [] {
    OSL_SetProgramDirectory(VELDR_OUT_DIR);
    OSL_SetRuntimeBaseName("veldr");
    static engine::Engine runtime;  // keeps the engine's runtime started
    engine::EngineOptions none;
    std::string message;
    if (runtime.init(none, message) != 0) std::abort();
    std::string dir = (std::filesystem::temp_directory_path() / "engine_file_fuzz_XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    auto* b = new Base;
    const std::string path = dir + "/Base.qdb";
    b->copy = dir + "/Copy.qdb";
    if (!engine::CreateDatabase(path, "Base").ok()) std::abort();
    engine::Database db;
    if (!db.open(path, false).ok()) std::abort();
    engine::Txn w;
    if (!db.store().beginWrite(w).ok()) std::abort();
    const engine::Storage* objects = nullptr;
    if (db.storage(w, NC_STORAGE_OBJECTS, objects)) std::abort();
    const std::string layout = objects->layout.block;
    const u32 end = engine::DB_LayoutRecordEnd(objects->layout);
    if (db.createStorage(w, 1, {reinterpret_cast<const u8*>(layout.data()), layout.size()},
                         b->storage))
      std::abort();
    u32 x = 7;
    for (int i = 0; i < 60; i++) {
      std::string record(end, '\0');
      for (char& c : record) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
      if (db.insert(w, b->storage, {reinterpret_cast<const u8*>(record.data()), record.size()}, 1))
        std::abort();
    }
    std::string blob(20000, '\0');
    for (char& c : blob) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    if (db.blobNew(w, b->blob) ||
        db.blobWrite(w, b->storage, b->blob, 0,
                     {reinterpret_cast<const u8*>(blob.data()), blob.size()}))
      std::abort();
    if (!w.commit().ok()) std::abort();
    db.close();
    b->bytes = ReadAll(path);
    return b;
  }();
  return base;
}

// Every read of the data layer over the open copy.
void ReadAllOf(engine::Database& db, const Base& b) {
  engine::Txn r;
  if (!db.store().beginRead(r).ok()) return;
  for (u32 number : {u32{NC_STORAGE_OBJECTS}, b.storage}) {
    const engine::Storage* s = nullptr;
    if (db.storage(r, number, s)) continue;
    for (u32 key = 0; key < s->layout.keys.size(); key++) {
      if (!s->layout.keys[key].enabled) continue;
      engine::ScanSpec scan;
      scan.storage = s;
      scan.key = key;
      engine::FindResult found;
      std::string from;
      for (int batch = 0; batch < 200; batch++) {
        if (db.find(r, scan, batch ? ">" : "=>",
                    {reinterpret_cast<const u8*>(from.data()), from.size()}, 0, 16, found) ||
            found.records.empty())
          break;
        from = engine::KeyImage(s->layout.keys[key],
                                {reinterpret_cast<const u8*>(found.records.back().data()),
                                 found.records.back().size()});
      }
      u64 n = 0;
      db.count(r, scan, n);
    }
  }
  std::string out;
  u32 total = 0;
  db.blobRead(r, b.blob, 0, 1u << 20, out, total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  Base* b = Made();
  std::string bytes = b->bytes;
  size_t at = 1;
  if (size >= 5 && (data[0] & 0x80)) {
    bytes.resize(RT_LoadLE32(data + 1) % bytes.size());
    at = 5;
  }
  for (; at + 5 <= size && !bytes.empty(); at += 5) {
    const size_t offset = RT_LoadLE32(data + at) % bytes.size();
    const u8 value = data[at + 4];
    if (value == 0) {
      const size_t page = offset / 4096 * 4096;
      std::memset(bytes.data() + page, 0, std::min<size_t>(4096, bytes.size() - page));
    } else {
      bytes[offset] = static_cast<char>(bytes[offset] ^ value);
    }
  }
  std::error_code ec;
  std::filesystem::remove(b->copy + "-lock", ec);
  std::ofstream(b->copy, std::ios::binary | std::ios::trunc) << bytes;

  std::vector<std::string> damage;
  engine::CheckDatabaseFile(b->copy, damage);
  engine::ProbeDatabaseFile(b->copy);
  engine::Database db;
  if (db.open(b->copy, false).ok()) ReadAllOf(db, *b);
  db.close();
  return 0;
}
