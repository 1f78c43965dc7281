// zerorun.h: zero-run packed record images and key segments.
//
// Records and keys travel to the database packed: fixed-size records are
// mostly padding and empty fields, so runs of zero bytes are dropped. The
// form is part of the request protocol and is reproduced byte for byte.
//
// A packed image is a sequence of pairs
//   u8 n        data bytes that follow (0 to 250)
//   n bytes     data as it stands (it may hold single zero bytes)
//   u8 z        zero bytes that follow in the unpacked image (0 to 250)
// The unpacked image is the concatenation of each pair's data and zeros. An
// image may be padded to a multiple of 4 with at most three 0xFF bytes; a
// data count of 255 is that end mark.
//
// Every function here works on bounded byte spans and never reads or writes
// outside them. Packed input of outside origin (replies, export files) is
// checked as it is read: counts 251 to 254, a truncated pair, padding that is
// not 0xFF or longer than 3 bytes, or an output that would overflow give
// DB_ZERORUN_BAD and nothing is written past the output's end.
#pragma once

#include <span>

#include "rt/rt_base.h"

namespace rt {

// The result of a function below that cannot do its work: the image does not
// fit the output, or the packed input (or a segment list) is malformed.
constexpr u32 DB_ZERORUN_BAD = 0x7FFFFFFF;

// Largest data or zero count of one pair; the data count that marks padding.
constexpr u32 DB_ZERORUN_MAX_RUN = 250;
constexpr u8 DB_ZERORUN_PAD = 0xFF;

// Room that packing `length` bytes can take, padding included: every pair
// but the last consumes at least 250 source bytes or costs no more than it
// consumes, so two count bytes per 250 source bytes, one final pair and the
// padding always suffice.
constexpr u32 DB_ZeroRunPackBound(u32 length) { return length + 2 * (length / 250) + 4 + 3; }

// Packs src into out. Returns the packed length, or DB_ZERORUN_BAD when out has
// no room for it (DB_ZeroRunPackBound(src.size()) bytes always suffice). An
// empty image packs to the two bytes 0, 0.
u32 DB_ZeroRunPack(std::span<const u8> src, std::span<u8> out);

// Appends 0xFF bytes to the packed image buf[0, length) up to a multiple of
// 4. Returns the new length, or DB_ZERORUN_BAD when buf has no room for them.
u32 DB_ZeroRunPad(std::span<u8> buf, u32 length);

// Unpacks a packed image (padding allowed) into out. Returns the number of
// bytes written, or DB_ZERORUN_BAD when the image does not fit out or is
// malformed.
u32 DB_ZeroRunUnpack(std::span<const u8> packed, std::span<u8> out);

// Unpacks the first out.size() bytes of the image. Returns 0 when the last of
// them is a zero of a zero run (or out is empty), else the data count of the
// pair whose data holds it; DB_ZERORUN_BAD when the image is shorter or
// malformed.
u32 DB_ZeroRunPrefix(std::span<const u8> packed, std::span<u8> out);

// The order (-1, 0, 1; bytes unsigned) of the first n unpacked bytes of two
// packed images. An image that ends (or turns malformed) before n bytes sorts
// before one that goes on; two that end at the same place are equal there.
int DB_ZeroRunCompare(std::span<const u8> a, std::span<const u8> b, u32 n);

// 1 + the position of the first unpacked byte at which b differs from a; when
// one image ends first, 1 + its unpacked length; 0 when both are the same.
u32 DB_ZeroRunFirstDiff(std::span<const u8> a, std::span<const u8> b);

// The output under construction of DB_ZeroRunSegmentStep: the write position,
// where the open pair's count byte is, and whether that pair is in its data
// or in its zero part.
struct ZeroRunOutput {
  std::span<u8> out;
  u32 pos = 0;
  u32 countPos = 0;
  bool open = false;     // a pair has been started
  bool inZeros = false;  // the open pair's zero count has been written
  bool failed = false;   // out overflowed, or a segment lay outside the record
};

// Appends the unpacked bytes [offset, offset + length) of the packed record
// to the output, merging with its open pair where the kind matches and the
// count stays at most 250. A segment outside the record or an output
// overflow sets `failed`.
void DB_ZeroRunSegmentStep(ZeroRunOutput& o, std::span<const u8> packed, u16 offset, u16 length);

// Ends the output (an open data part gets its zero count 0; an output with no
// pair becomes 0, 0). Returns the packed length, or DB_ZERORUN_BAD.
u32 DB_ZeroRunSegmentEnd(ZeroRunOutput& o);

// The packed image of the concatenated segments of a packed record. The list
// is {u16 length, u16 offset} pairs (little-endian) ended by a length of 0; an
// empty list yields 0, 0. DB_ZERORUN_BAD when the list has no end, a segment
// lies outside the record, or out is too small.
u32 DB_ZeroRunGather(std::span<const u8> packed, std::span<u8> out, std::span<const u8> segments);

// The same for one segment.
u32 DB_ZeroRunSegment(std::span<const u8> packed, std::span<u8> out, u16 offset, u16 length);

// Adds delta to the last byte of buf (modulo 256); an empty buf is left alone.
void DB_BumpLastByte(std::span<u8> buf, u8 delta);

// Copies the segments of a plain record one after the other into out. The
// list is the table description's form: i16 total, then {i16 length, i16
// offset} pairs taken until their lengths add up to the total. Returns the
// total, or DB_ZERORUN_BAD when a segment lies outside the record, the pairs
// overshoot the total or run past the list, or out is too small.
u32 DB_KeyGather(std::span<u8> out, std::span<const u8> record, std::span<const u8> segments);

}  // namespace rt
