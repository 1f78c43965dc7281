// db_layout.cpp: the key layout block of a storage, as the client sends it
// with its lock, create and table-definition requests, and key images.
//
// The block is a VArray with two items per key k: item 2k the key's segment
// list {i16 total; {i16 length, i16 record offset} ...; i16 0} and item
// 2k + 1 its SumIndex list in the same form (12-byte Decimals, neighbours
// merged into one segment). A disabled key has two empty items. The block
// comes from outside, so every count, length and offset is checked here, and
// later code relies on it: an enabled key's image is 1 to DB_MAX_KEY_SIZE
// bytes, every segment lies inside the first DB_MAX_STORED_SIZE bytes of a
// record, and its segments add up to its image length.
#include <algorithm>
#include <cstring>
#include <vector>

#include "db/td.h"
#include "db/zerorun.h"
#include "engine/db.h"
#include "engine/db_impl.h"
#include "nc/nc_proto.h"
#include "rt/varray.h"

namespace engine {

namespace {

using rt::DB_MAX_KEY_SIZE;
using rt::DB_MAX_KEYS;
using rt::DB_MAX_SEGMENTS;
using rt::DB_MAX_STORED_SIZE;

constexpr u32 kDecimalSize = 12;

EngError refuse(std::string text) { return DB_TextError(0, "Key layout refused: " + text); }

// Reads one segment list of `n` bytes. `unit` is 12 for a SumIndex list
// (every segment a whole number of Decimals), 0 for a key.
EngError parseList(const u8* p, u32 n, u32 unit, u16& total, std::vector<KeySeg>& segs) {
  if (n < 4 || n % 4 != 0) return refuse("a segment list of " + std::to_string(n) + " bytes");
  const i32 t = rt::RT_LoadLEI16(p);
  const i32 most = DB_MAX_KEY_SIZE;
  if (t < 0 || t > most || (unit == 0 && t == 0))
    return refuse("a segment list of total " + std::to_string(t));
  const u32 pairs = (n - 4) / 4;
  if (pairs > DB_MAX_SEGMENTS) return refuse("more than 40 segments");
  i32 sum = 0;
  for (u32 i = 0; i < pairs; i++) {
    const i32 length = rt::RT_LoadLEI16(p + 2 + 4 * i);
    const i32 offset = rt::RT_LoadLEI16(p + 4 + 4 * i);
    if (length <= 0 || offset < 0 || offset + length > DB_MAX_STORED_SIZE ||
        (unit && length % static_cast<i32>(unit) != 0))
      return refuse("a segment of " + std::to_string(length) + " bytes at " +
                    std::to_string(offset));
    sum += length;
    segs.push_back({static_cast<u16>(length), static_cast<u16>(offset)});
  }
  if (sum != t || rt::RT_LoadLEI16(p + n - 2) != 0)
    return refuse("segments that do not add up to their total");
  total = static_cast<u16>(t);
  return {};
}

}  // namespace

EngError DB_TextError(u32 storage, std::string text) {
  EngError e;
  e.code = rt::NC_ERR_SERVER_TEXT;
  e.storage = storage;
  e.text = std::move(text);
  return e;
}

EngError ParseLayout(std::span<const u8> block, Layout& result) {
  result = Layout{};
  Layout out;  // handed over only when the whole block is sound
  if (block.size() < rt::VA_MIN_SIZE || block.size() % 4 != 0 || block.size() > (1u << 20))
    return refuse("a block of " + std::to_string(block.size()) + " bytes");
  // An aligned copy: the array's words are read in place.
  std::vector<u32> words(block.size() / 4);
  std::memcpy(words.data(), block.data(), block.size());
  const auto* va = reinterpret_cast<const rt::VArray*>(words.data());
  const u32 size = static_cast<u32>(block.size());
  if (rt::VA_Check(va, size) != 0 || rt::VA_TotalSize(va) != size)
    return refuse("the block is not a sound array of its size");
  const u32 items = rt::VA_Count(va);
  if (items < 2 || items % 2 != 0 || items / 2 > DB_MAX_KEYS)
    return refuse(std::to_string(items) + " items");
  auto* arr = const_cast<rt::VArray*>(va);
  for (u32 k = 0; k < items / 2; k++) {
    KeyDef key;
    const u32 n = rt::VA_DataLen(va, 2 * k), m = rt::VA_DataLen(va, 2 * k + 1);
    if (n == 0 || m == 0) {
      if (n != 0 || m != 0 || k == 0) return refuse("key " + std::to_string(k) + " half disabled");
      out.keys.push_back(std::move(key));
      continue;
    }
    const u8* seg = rt::VA_Data(arr, 2 * k);
    if (EngError e = parseList(seg, n, 0, key.imageLength, key.segs)) return e;
    u16 sumTotal = 0;
    std::vector<KeySeg> merged;
    if (EngError e = parseList(rt::VA_Data(arr, 2 * k + 1), m, kDecimalSize, sumTotal, merged))
      return e;
    for (const KeySeg& s : merged)
      for (u16 at = 0; at < s.length; at += kDecimalSize)
        key.sums.push_back({static_cast<u16>(kDecimalSize), static_cast<u16>(s.offset + at)});
    key.segList.assign(reinterpret_cast<const char*>(seg), n);
    key.enabled = true;
    out.keys.push_back(std::move(key));
  }
  out.block.assign(reinterpret_cast<const char*>(block.data()), block.size());
  result = std::move(out);
  return {};
}

u32 DB_LayoutRecordEnd(const Layout& layout) {
  u32 end = 0;
  for (const KeyDef& k : layout.keys) {
    for (const KeySeg& s : k.segs) end = std::max<u32>(end, s.offset + s.length);
    for (const KeySeg& s : k.sums) end = std::max<u32>(end, s.offset + s.length);
  }
  return end;
}

std::string KeyImage(const KeyDef& key, std::span<const u8> record) {
  std::string out(key.imageLength, '\0');
  const auto list = std::span(reinterpret_cast<const u8*>(key.segList.data()), key.segList.size());
  const u32 n =
      rt::DB_KeyGather(std::span(reinterpret_cast<u8*>(out.data()), out.size()), record, list);
  if (n != key.imageLength) return {};
  return out;
}

}  // namespace engine
