// packet_builder.h: request packets built by hand, word by word as the
// client's request buffer writes them, and their replies read back, for the
// executor's and the engine library's tests.
#pragma once

#include <array>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "db/zerorun.h"
#include "nc/nc_proto.h"
#include "rt/byteorder.h"
#include "rt/varray.h"

namespace engtest {

struct Packet {
  alignas(8) std::array<rt::u8, rt::NC_BUFFER_SIZE> b{};
  rt::u32 end = rt::NC_HEADER_SIZE;

  Packet() = default;
  Packet(std::initializer_list<rt::u32> words) {
    for (rt::u32 v : words) w(v);
  }
  Packet& w(rt::u32 v) {
    rt::RT_StoreLE32(b.data() + end, v);
    end += 4;
    return *this;
  }
  Packet& op(rt::u8 code, rt::u8 b1 = 0, rt::u16 w2 = 0) {
    return w(code | (rt::u32{b1} << 8) | (rt::u32{w2} << 16));
  }
  Packet& bytes(std::span<const rt::u8> d, rt::u8 pad = 0) {
    if (!d.empty()) std::memcpy(b.data() + end, d.data(), d.size());
    end += static_cast<rt::u32>(d.size());
    while (end % 4) b[end++] = pad;
    return *this;
  }
  Packet& bytes(const std::string& s, rt::u8 pad = 0) {
    return bytes({reinterpret_cast<const rt::u8*>(s.data()), s.size()}, pad);
  }
  Packet& sel(rt::u32 storage, rt::u32 stamp) {
    return op(rt::NC_OP_SELECT_TABLE).w(storage).w(stamp);
  }
  // The key prefix of key k (the lengths are passed on, not checked) with an
  // empty field list.
  Packet& key(rt::u8 k, rt::u16 length = 0) {
    return op(rt::NC_OP_SET_KEY, k, length).w(0).w(0).w(0);
  }
  Packet& position(rt::u32 id) { return op(rt::NC_OP_SET_POSITION, 1).w(id).w(0).w(0); }
  // {u32 L; L bytes zero-run packed, padded with 0xFF}.
  Packet& image(const std::string& plain) {
    std::vector<rt::u8> out(rt::DB_ZeroRunPackBound(static_cast<rt::u32>(plain.size())));
    rt::u32 n =
        rt::DB_ZeroRunPack({reinterpret_cast<const rt::u8*>(plain.data()), plain.size()}, out);
    n = rt::DB_ZeroRunPad(out, n);
    out.resize(n);
    w(n);
    return bytes(out, 0xFF);
  }
  Packet& text(const std::string& s, rt::u32 size) {
    std::string f = s;
    f.resize(size, '\0');
    return bytes(f);
  }
  // Sets the header's length; the packet is ready to go.
  rt::u8* ready() {
    rt::RT_StoreLE16(b.data(), static_cast<rt::u16>(end - 2));
    return b.data();
  }

  // -- the reply --
  rt::u32 size() const { return rt::RT_LoadLE16(b.data()) + 2u; }
  rt::u32 status() const { return rt::RT_LoadLE32(b.data() + rt::NC_HDR_STATUS); }
  rt::u32 context() const { return rt::RT_LoadLE32(b.data() + rt::NC_HDR_REQUEST_CTX); }
  std::vector<rt::u8> body() const { return {b.begin() + rt::NC_HEADER_SIZE, b.begin() + size()}; }
  std::vector<rt::u32> words() const {
    std::vector<rt::u32> out;
    for (rt::u32 i = rt::NC_HEADER_SIZE; i + 4 <= size(); i += 4)
      out.push_back(rt::RT_LoadLE32(b.data() + i));
    return out;
  }
  rt::u32 word(rt::u32 i) const { return rt::RT_LoadLE32(b.data() + rt::NC_HEADER_SIZE + 4 * i); }
};

// A key layout block of one key, key 0 = the first 4 bytes of the record,
// no sums.
inline std::string OneKeyLayout() {
  alignas(4) rt::u8 block[32] = {};
  auto* va = reinterpret_cast<rt::VArray*>(block);
  rt::VA_Init(va, sizeof block, 4);
  rt::u8 key[8] = {}, sums[4] = {};
  rt::RT_StoreLE16(key, 4);
  rt::RT_StoreLE16(key + 2, 4);
  rt::u32 slot = 0;
  rt::VA_Insert(va, 0, &slot, key, sizeof key);
  rt::VA_Insert(va, 1, &slot, sums, sizeof sums);
  return std::string(reinterpret_cast<const char*>(block), rt::VA_TotalSize(va));
}

// The plain bytes of a packed image in a reply body at `at` (which holds
// its L bytes), L given.
inline std::string Unpacked(const std::vector<rt::u8>& body, rt::u32 at, rt::u32 length) {
  std::string out(8192, '\0');
  rt::u32 n = rt::DB_ZeroRunUnpack(std::span(body.data() + at, length),
                                   std::span(reinterpret_cast<rt::u8*>(out.data()), out.size()));
  out.resize(n == rt::DB_ZERORUN_BAD ? 0 : n);
  return out;
}

// The plain records of a FIND reply: the count in the first word's top
// byte, then from the third word on each record as {u32 length << 16,
// the packed image padded to a word}.
inline std::vector<std::string> FoundRecords(const Packet& p) {
  const std::vector<rt::u8> body = p.body();
  std::vector<std::string> out;
  rt::u32 at = 8;
  for (rt::u32 i = 0; i < p.word(0) >> 24 && at + 4 <= body.size(); i++) {
    const rt::u32 length = rt::RT_LoadLE32(body.data() + at) >> 16;
    if (at + 4 + length > body.size()) break;
    out.push_back(Unpacked(body, at + 4, length));
    at += 4 + (length + 3) / 4 * 4;
  }
  return out;
}

// The body of a packet as it was sent or answered (after its header).
inline std::vector<rt::u8> BodyOf(const std::vector<rt::u8>& packet) {
  return std::vector<rt::u8>(packet.begin() + rt::NC_HDR_BODY, packet.end());
}
inline std::vector<rt::u8> BodyOf(const Packet& p) {
  return std::vector<rt::u8>(p.b.begin() + rt::NC_HDR_BODY, p.b.begin() + p.end);
}

}  // namespace engtest
