// match_fuzz.cpp: libFuzzer target for filter matching and search bounds.
//
// Input: one byte choosing the field type, one byte the direction (mod 3,
// minus 1), one byte the stored value's size, the value's bytes, then a
// compiled filter of outside origin. A filter that DB_FltWellFormed refuses
// is dropped, as every reader of outside filters does. The value sits in an
// exact-size buffer so that any read past it is caught. The filter is
// evaluated as a chain, as the one group of a filter-store entry, and as a key
// filter moving a key made of the value; every result must be one of the
// defined ones. Pattern compare and bound run on the value and the filter's
// bytes taken as a pattern. Nothing here needs the runtime started.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "db/flt.h"
#include "db/flt_match.h"
#include "rt/byteorder.h"
#include "rt/varray.h"

using namespace rt;

namespace {

constexpr TypeCode kTypes[] = {TYP_INTEGER,  TYP_CODE,         TYP_TEXT,    TYP_DECIMAL,
                               TYP_OPTION,   TYP_DATE,         TYP_TIME,    TYP_BOOLEAN,
                               TYP_VALUEREF, TYP_DATE_FORMULA, TYP_VARBYTES};

bool defined(const FltResult& r) {
  if (r.state == DB_FLT_SATISFIED || r.state == DB_FLT_HOPELESS) return r.token == nullptr;
  return r.state == DB_FLT_BOUND && r.token != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static DbCollation maps = [] {
    DbCollation m;
    DB_InitCollation(m, CHT_Tables);
    return m;
  }();
  if (size < 3) return 0;
  const TypeCode type = kTypes[data[0] % std::size(kTypes)];
  const i32 d = static_cast<i32>(data[1] % 3) - 1;
  const u32 valueSize = data[2];
  if (size - 3 < valueSize) return 0;
  const std::vector<u8> value(data + 3, data + 3 + valueSize);
  const std::vector<u8> filter(data + 3 + valueSize, data + size);

  // Pattern compare and bound on the raw bytes, in exact-size buffers.
  (void)DB_PatternCompare(maps, value.data(), valueSize, filter.data(),
                          static_cast<u32>(filter.size()), d, data[1] & 4);
  if (valueSize > 0 && d != 0) {
    std::vector<u8> seg = value;
    (void)DB_PatternBound(maps, filter.data(), static_cast<u32>(filter.size()), d, seg.data(),
                          valueSize - 1, false);
  }

  if (filter.size() < 4 ||
      !DB_FltWellFormed(filter.data(), static_cast<u32>(filter.size()), DB_FLT_MAX_VALUE))
    return 0;
  if (RT_LoadLE16(filter.data()) == 0) return 0;  // no filter
  const u32 entrySize = DB_FltSize(filter.data());

  // As a chain.
  FltCursor cur{filter.data() + DB_FLT_HEADER, filter.data() + entrySize};
  const FltResult chain = DB_FltEvalChain(maps, cur, value.data(), valueSize, type, d);
  if (!defined(chain) || cur.at < filter.data() + DB_FLT_HEADER ||
      cur.at > filter.data() + entrySize)
    std::abort();

  // As the one group of a store entry: the filter entry, then a zero word.
  std::vector<u8> tags(filter.begin(), filter.begin() + entrySize);
  tags.insert(tags.end(), 4, 0);
  FltEntry e{};
  e.field = 1;
  e.fieldSize = static_cast<u16>(valueSize);
  const FltResult entry =
      DB_FltEvalEntry(maps, e, tags.data(), static_cast<u32>(tags.size()), value.data(), d);
  if (!defined(entry)) std::abort();

  // As a key filter on a key that is the value, through a store block.
  std::vector<u8> block(VA_MIN_SIZE + sizeof(FltEntry) + tags.size() + 16);
  VArray* va = reinterpret_cast<VArray*>(block.data());
  VA_Init(va, static_cast<i32>(block.size()), sizeof(FltEntry));
  VA_Insert(va, 0, &e, tags.data(), static_cast<u32>(tags.size()));
  std::vector<u8> key = value;
  const u32 code = DB_FltKeyBound(maps, va, 1, key, d);
  if (code > DB_KEYBOUND_NONE) std::abort();
  (void)DB_FltImageMatches(maps, va, 0, value, false);
  (void)DB_FltImageMatches(maps, va, 0, filter, true);
  return 0;
}
