// zerorun_fuzz.cpp: libFuzzer target for the zero-run packed form.
//
// Input: two bytes of output capacity, then a packed image of outside origin.
// The unpacker writes into an exact-size buffer of that capacity, so that
// any write past it is caught; its result must be the image's length or the
// failure value. Then the input bytes, taken as a record, are packed and
// unpacked again and must come back unchanged, and one segment of them is
// gathered from the packed record and must equal the same bytes unpacked.
// The packed bytes must be those of the byte-wise reference packer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../tests/support/zerorun_bytewise.h"
#include "db/zerorun.h"

using namespace rt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const u32 capacity = data[0] | (data[1] << 8);
  const std::vector<u8> packed(data + 2, data + size);

  // Unpacking outside input.
  std::vector<u8> out(capacity);
  const u32 n = DB_ZeroRunUnpack(packed, out);
  if (n != DB_ZERORUN_BAD && n > capacity) std::abort();
  if (n != DB_ZERORUN_BAD) {
    // What unpacked once must compare equal to itself and pack to an image
    // of the same bytes.
    if (DB_ZeroRunCompare(packed, packed, n) != 0) std::abort();
    std::vector<u8> again(DB_ZeroRunPackBound(n));
    const u32 p = DB_ZeroRunPack(std::span<const u8>(out.data(), n), again);
    if (p == DB_ZERORUN_BAD) std::abort();
    std::vector<u8> back(n);
    if (DB_ZeroRunUnpack(std::span<const u8>(again.data(), p), back) != n) std::abort();
    if (n && std::memcmp(back.data(), out.data(), n) != 0) std::abort();
  }
  std::vector<u8> prefix(capacity);
  (void)DB_ZeroRunPrefix(packed, prefix);

  // The input as a record: pack, pad, unpack.
  std::vector<u8> image(DB_ZeroRunPackBound(static_cast<u32>(packed.size())));
  u32 len = DB_ZeroRunPack(packed, image);
  if (len == DB_ZERORUN_BAD) std::abort();
  // The same bytes as the byte-wise packer made.
  const std::vector<u8> reference = ZeroRunPackBytewise(packed);
  if (reference.size() != len || std::memcmp(reference.data(), image.data(), len) != 0)
    std::abort();
  len = DB_ZeroRunPad(image, len);
  if (len == DB_ZERORUN_BAD || len % 4 != 0) std::abort();
  image.resize(len);
  std::vector<u8> record(packed.size());
  if (DB_ZeroRunUnpack(image, record) != packed.size()) std::abort();
  if (record != packed) std::abort();

  // One segment gathered from the packed record, within or past its end.
  const u16 offset = static_cast<u16>(capacity % (packed.size() + 8));
  const u16 length = static_cast<u16>((capacity >> 4) % 300 + 1);
  std::vector<u8> seg(DB_ZeroRunPackBound(length));
  const u32 s = DB_ZeroRunSegment(image, seg, offset, length);
  const bool inside = static_cast<std::size_t>(offset) + length <= packed.size();
  if ((s == DB_ZERORUN_BAD) == inside) std::abort();
  if (inside) {
    std::vector<u8> segBytes(length);
    if (DB_ZeroRunUnpack(std::span<const u8>(seg.data(), s), segBytes) != length) std::abort();
    if (std::memcmp(segBytes.data(), packed.data() + offset, length) != 0) std::abort();
  }
  return 0;
}
