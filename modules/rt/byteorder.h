// byteorder.h: fixed-width loads and stores in a stated byte order, and the
// rounding of sizes to their alignment.
//
// Every format that is stored or sent (keyed-file pages, stream forms, tag
// lists, text files, request packets, record images) is little-endian with
// fixed-width fields at explicit offsets. These helpers read and write such
// fields at any address (no alignment is assumed) and are the one place where
// the byte order of the host is taken into account. The big-endian forms serve
// keys that must sort bytewise.
#pragma once

#include <bit>
#include <concepts>
#include <cstring>

#include "rt/rt_base.h"

namespace rt {

namespace byteorder_detail {
template <std::unsigned_integral T>
constexpr T swap(T v) {
  if constexpr (sizeof(T) == 1) {
    return v;
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(__builtin_bswap16(v));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(__builtin_bswap32(v));
  } else {
    return static_cast<T>(__builtin_bswap64(v));
  }
}
template <std::unsigned_integral T>
inline T load(const void* p, std::endian order) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return order == std::endian::native ? v : swap(v);
}
template <std::unsigned_integral T>
inline void store(void* p, T v, std::endian order) {
  if (order != std::endian::native) v = swap(v);
  std::memcpy(p, &v, sizeof v);
}
}  // namespace byteorder_detail

inline u16 RT_LoadLE16(const void* p) {
  return byteorder_detail::load<u16>(p, std::endian::little);
}
inline u32 RT_LoadLE32(const void* p) {
  return byteorder_detail::load<u32>(p, std::endian::little);
}
inline u64 RT_LoadLE64(const void* p) {
  return byteorder_detail::load<u64>(p, std::endian::little);
}
inline void RT_StoreLE16(void* p, u16 v) { byteorder_detail::store(p, v, std::endian::little); }
inline void RT_StoreLE32(void* p, u32 v) { byteorder_detail::store(p, v, std::endian::little); }
inline void RT_StoreLE64(void* p, u64 v) { byteorder_detail::store(p, v, std::endian::little); }

// Signed fields: the same bytes read as two's complement. A signed value is
// stored through the unsigned form of its width (the conversion keeps its bits).
inline i16 RT_LoadLEI16(const void* p) { return static_cast<i16>(RT_LoadLE16(p)); }
inline i32 RT_LoadLEI32(const void* p) { return static_cast<i32>(RT_LoadLE32(p)); }
inline i64 RT_LoadLEI64(const void* p) { return static_cast<i64>(RT_LoadLE64(p)); }

inline u16 RT_LoadBE16(const void* p) { return byteorder_detail::load<u16>(p, std::endian::big); }
inline u32 RT_LoadBE32(const void* p) { return byteorder_detail::load<u32>(p, std::endian::big); }
inline u64 RT_LoadBE64(const void* p) { return byteorder_detail::load<u64>(p, std::endian::big); }
inline void RT_StoreBE16(void* p, u16 v) { byteorder_detail::store(p, v, std::endian::big); }
inline void RT_StoreBE32(void* p, u32 v) { byteorder_detail::store(p, v, std::endian::big); }
inline void RT_StoreBE64(void* p, u64 v) { byteorder_detail::store(p, v, std::endian::big); }

// The value with its bytes in reverse order.
constexpr u16 RT_Swap16(u16 v) { return byteorder_detail::swap(v); }
constexpr u32 RT_Swap32(u32 v) { return byteorder_detail::swap(v); }
constexpr u64 RT_Swap64(u64 v) { return byteorder_detail::swap(v); }

// n rounded up to a multiple of `align`, a power of two.
template <std::unsigned_integral T>
constexpr T RT_RoundUp(T n, T align) {
  return (n + (align - 1)) & ~(align - 1);
}
// n rounded up to a multiple of 4: the padding of items in stored containers.
template <std::unsigned_integral T>
constexpr T RT_Round4(T n) {
  return RT_RoundUp<T>(n, 4);
}

// n rounded down to a multiple of `align`, a power of two: the part of a
// capacity that whole padded items can use.
template <std::unsigned_integral T>
constexpr T RT_RoundDown(T n, T align) {
  return n & ~(align - 1);
}
template <std::unsigned_integral T>
constexpr T RT_RoundDown4(T n) {
  return RT_RoundDown<T>(n, 4);
}

static_assert(RT_Round4(0u) == 0 && RT_Round4(1u) == 4 && RT_Round4(4u) == 4 && RT_Round4(5u) == 8);
static_assert(RT_RoundDown4(3u) == 0 && RT_RoundDown4(7u) == 4 && RT_RoundDown4(8u) == 8);

}  // namespace rt
