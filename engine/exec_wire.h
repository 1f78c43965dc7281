// exec_wire.h: the bounded reader of request packets and the bounded writer
// of replies, for the request executor (exec*.cpp) and nothing else.
//
// The reader walks the body of a request packet that the executor copied
// into a buffer of its own (4-byte aligned, so that a VArray in it can be
// used in place). Every length taken from the packet is checked against what
// remains before a byte is read: a read that does not fit marks the reader
// failed, returns zeros or an empty span and keeps the first reason.
//
// The writer collects reply bytes up to a limit fixed when it is made (the
// room the reply still has); whatever would pass it marks it overflowed and
// is not written, so a reply can never grow past NC_BUFFER_SIZE.
#pragma once

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/db.h"

namespace engine {

class WireReader {
 public:
  explicit WireReader(std::span<const u8> body) : body_(body) {}

  u32 pos() const { return pos_; }
  u32 remaining() const { return static_cast<u32>(body_.size()) - pos_; }
  bool failed() const { return failed_; }
  const std::string& why() const { return why_; }
  // Marks the reader failed with `what` (the first reason stays).
  void fail(const std::string& what);

  u8 peek() const { return remaining() ? body_[pos_] : 0; }
  u32 word(const char* what);
  // n bytes exactly.
  std::span<const u8> bytes(u32 n, const char* what);
  // n bytes, then their padding to a multiple of 4 (skipped, any content).
  std::span<const u8> padded(u32 n, const char* what);
  // A VArray block without a length word: T = 8 + N*S + sentinel offset,
  // checked (VA_Check) against what remains. `slotSize` 0 takes any.
  std::span<const u8> varray(const char* what, u32 slotSize = 0);

 private:
  std::span<const u8> body_;
  u32 pos_ = 0;
  bool failed_ = false;
  std::string why_;
};

class ReplyWriter {
 public:
  explicit ReplyWriter(u32 limit) : limit_(limit) {}

  u32 size() const { return size_; }
  u32 room() const { return overflow_ ? 0 : limit_ - size_; }
  bool overflowed() const { return overflow_; }
  std::span<const u8> bytes() const { return {buf_.get(), size_}; }

  void word(u32 v);
  // Overwrites the word written at byte `at` (at + 4 <= size()).
  void patch(u32 at, u32 v);
  // Room for n bytes in all, so that writing them allocates no more.
  void reserve(u32 n) { grow(std::min(n, limit_)); }
  // n bytes at the end for the caller to fill (empty, and nothing changed,
  // when they do not fit); close() then keeps the first `used` of them. The
  // bytes are not cleared first: the caller writes those it keeps.
  std::span<u8> open(u32 n) {
    if (overflow_ || n > limit_ - size_) return {};
    if (size_ + n > capacity_) grow(size_ + n);
    return {buf_.get() + size_, n};
  }
  void close(std::span<u8> opened, u32 used) {
    size_ += static_cast<u32>(std::min<std::size_t>(used, opened.size()));
  }
  void zeros(u32 n);
  // The bytes, then `pad` bytes up to a multiple of 4.
  void padded(std::span<const u8> data, u8 pad = 0);

 private:
  bool fits(u32 n);
  void grow(u32 n);  // capacity for n bytes (at most the limit)
  std::unique_ptr<u8[]> buf_;
  u32 size_ = 0;
  u32 capacity_ = 0;
  u32 limit_;
  bool overflow_ = false;
};

constexpr u32 RoundUp4(u32 n) { return (n + 3) & ~3u; }

// The zero-run packed form of an image, padded with 0xFF to a multiple of 4.
std::vector<u8> PackImage(std::span<const u8> image);
// Unpacks a packed image from a request into at most `capacity` bytes; false
// when it is malformed or larger.
bool UnpackImage(std::span<const u8> packed, u32 capacity, std::string& out);

// A record word of a reply ({u16 0, i16 L}, then L bytes of the packed
// image); false (nothing written) when it does not fit.
bool PutRecordWord(ReplyWriter& reply, std::span<const u8> image);

// The status and body of the error reply for `e`: the bodies the client maps
// by code (record errors carry the packed record or key image; table errors
// the storage number; NC_ERR_SERVER_TEXT its text), every other code with a
// 0x0A text entry. Codes of modules other than 0x13 and 0x17 become
// ENG_ERR_INTERNAL with the original code in the text.
u32 ErrorReply(const EngError& e, std::vector<u8>& body);

// An EngError of the engine's own: the code and the text of argument 1.
EngError EngFail(ErrorCode code, std::string text = {}, u32 storage = 0);

}  // namespace engine
