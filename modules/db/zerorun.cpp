// zerorun.cpp: packing, unpacking, comparing and gathering zero-run packed
// images (see zerorun.h for the form).
//
// The packer's early stops are reproduced literally: the server compares
// packed images, so two packers that make different but valid images of the
// same record would not agree. Everything that reads a packed image goes
// through RunReader, which is the one place where the pair form is checked.
#include "db/zerorun.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rt/byteorder.h"

namespace rt {

namespace {

// One run of an unpacked image: `length` bytes of data at `data`, or
// `length` zeros when data is null.
struct Run {
  const u8* data;
  u32 length;
};

// Reads a packed image run by run: the data of each pair, then its zeros.
// Runs of length 0 are passed on as they come. `bad` is set, and no further
// run given, when the image is malformed.
class RunReader {
 public:
  explicit RunReader(std::span<const u8> packed) : p_(packed) {}

  // The next run; false at the end of the image or when it is malformed.
  bool Next(Run& run) {
    if (bad_) return false;
    if (zerosNext_) {
      zerosNext_ = false;
      const u8 z = p_[pos_++];  // its presence was checked with the data count
      if (z > DB_ZERORUN_MAX_RUN) return Fail();
      run = {nullptr, z};
      return true;
    }
    if (pos_ == p_.size()) return false;
    const u8 n = p_[pos_];
    if (n == DB_ZERORUN_PAD) {
      // Padding: at most three 0xFF bytes up to the end.
      if (p_.size() - pos_ >= 4) return Fail();
      for (std::size_t i = pos_; i < p_.size(); ++i)
        if (p_[i] != DB_ZERORUN_PAD) return Fail();
      pos_ = p_.size();
      return false;
    }
    if (n > DB_ZERORUN_MAX_RUN) return Fail();
    // The count, the data and the zero count must all be there.
    if (p_.size() - pos_ < std::size_t{n} + 2) return Fail();
    run = {p_.data() + pos_ + 1, n};
    pos_ += 1 + std::size_t{n};
    zerosNext_ = true;
    return true;
  }
  bool bad() const { return bad_; }

 private:
  bool Fail() {
    bad_ = true;
    return false;
  }
  std::span<const u8> p_;
  std::size_t pos_ = 0;
  bool zerosNext_ = false;
  bool bad_ = false;
};

// The unpacked bytes of an image one at a time; -1 at its end (or where it
// turns malformed).
class ByteReader {
 public:
  explicit ByteReader(std::span<const u8> packed) : r_(packed) {}
  int Next() {
    while (left_ == 0)
      if (!r_.Next(run_))
        return -1;
      else
        left_ = run_.length;
    --left_;
    return run_.data == nullptr ? 0 : run_.data[run_.length - 1 - left_];
  }

 private:
  RunReader r_;
  Run run_{nullptr, 0};
  u32 left_ = 0;
};

// ---- writing pairs -----------------------------------------------------

bool Room(ZeroRunOutput& o, u32 bytes) {
  if (o.failed || o.out.size() - o.pos < bytes) o.failed = true;
  return !o.failed;
}

void AppendData(ZeroRunOutput& o, const u8* data, u32 length) {
  while (length > 0 && !o.failed) {
    const bool merge = o.open && !o.inZeros && o.out[o.countPos] + length <= DB_ZERORUN_MAX_RUN;
    const u32 take = merge ? length : std::min(length, DB_ZERORUN_MAX_RUN);
    if (!merge) {
      // A full data part is closed with no zeros; then a new pair.
      const u32 close = o.open && !o.inZeros ? 1 : 0;
      if (!Room(o, close + 1 + take)) return;
      if (close) o.out[o.pos++] = 0;
      o.countPos = o.pos;
      o.out[o.pos++] = 0;
      o.open = true;
      o.inZeros = false;
    } else if (!Room(o, take)) {
      return;
    }
    std::memcpy(o.out.data() + o.pos, data, take);
    o.pos += take;
    o.out[o.countPos] = static_cast<u8>(o.out[o.countPos] + take);
    data += take;
    length -= take;
  }
}

void AppendZeros(ZeroRunOutput& o, u32 length) {
  while (length > 0 && !o.failed) {
    const u32 take = std::min(length, DB_ZERORUN_MAX_RUN);
    if (o.open && o.inZeros && o.out[o.countPos] + take <= DB_ZERORUN_MAX_RUN) {
      o.out[o.countPos] = static_cast<u8>(o.out[o.countPos] + take);
    } else if (o.open && !o.inZeros) {
      if (!Room(o, 1)) return;
      o.countPos = o.pos;
      o.out[o.pos++] = static_cast<u8>(take);
      o.inZeros = true;
    } else {
      if (!Room(o, 2)) return;
      o.out[o.pos++] = 0;
      o.countPos = o.pos;
      o.out[o.pos++] = static_cast<u8>(take);
      o.open = true;
      o.inZeros = true;
    }
    length -= take;
  }
}

}  // namespace

// ---- packing -----------------------------------------------------------

namespace {

// The zero bytes of 64 bytes as the bits of a word (bit i: p[i] is zero).
u64 ZeroMask64(const u8* p) {
  u64 m = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (u32 i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    m |= u64{static_cast<u16>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))} << (16 * i);
  }
#else
  for (u32 i = 0; i < 64; ++i) m |= u64{p[i] == 0} << i;
#endif
  return m;
}

// The zero bytes of the image as bits, one bit per byte, so that the packer
// finds where a data part ends and how long a zero run is with a few
// operations on a word per pair instead of a look at every byte. Every
// position from the image's end on counts as a zero, so the image's last
// byte, when it is a zero, is a zero that a zero follows: where the packer
// stops too. Records (up to some thousand bytes) take the room on the stack.
class ZeroBits {
 public:
  ZeroBits(const u8* s, u32 len) : len_(len) {
    // The image, the word of its end and the word after it.
    const u32 words = len / 64 + 2;
    if (words > kStackWords) heap_.resize(words);
    zeros_ = heap_.empty() ? stack_ : heap_.data();
    u32 w = 0;
    for (; 64 * (w + 1) <= len; ++w) zeros_[w] = ZeroMask64(s + 64 * w);
    if (len > 64 * w) {
      // The end of the image: its bytes before zeros that stand for the rest.
      u8 tail[64] = {};
      std::memcpy(tail, s + 64 * w, len - 64 * w);
      zeros_[w++] = ZeroMask64(tail);
    }
    zeros_[w] = ~0ULL;
    if (w + 1 < words) zeros_[w + 1] = ~0ULL;
  }
  ZeroBits(const ZeroBits&) = delete;
  ZeroBits& operator=(const ZeroBits&) = delete;

  bool Zero(u32 at) const { return (zeros_[at / 64] >> (at % 64)) & 1; }

  // The first zero from `from` (< the image's length) on that a zero
  // follows: at most the length.
  u32 NextStop(u32 from) const {
    u32 w = from / 64;
    u64 m = Stops(w) >> (from % 64);
    if (m != 0) return from + static_cast<u32>(std::countr_zero(m));
    while ((m = Stops(++w)) == 0) {
    }
    return 64 * w + static_cast<u32>(std::countr_zero(m));
  }

  // The first byte other than zero from `from` (at most the length) on, or
  // the length.
  u32 NextData(u32 from) const {
    u32 w = from / 64;
    u64 m = ~zeros_[w] >> (from % 64);
    if (m != 0) return from + static_cast<u32>(std::countr_zero(m));
    for (++w; 64 * w < len_; ++w)
      if ((m = ~zeros_[w]) != 0) return 64 * w + static_cast<u32>(std::countr_zero(m));
    return len_;
  }

 private:
  static constexpr u32 kStackWords = 128;

  // The zeros of word w that a zero follows.
  u64 Stops(u32 w) const { return zeros_[w] & ((zeros_[w] >> 1) | (zeros_[w + 1] << 63)); }

  const u32 len_;
  u64 stack_[kStackWords];
  std::vector<u64> heap_;
  u64* zeros_;
};

// Copies n bytes; the short data parts of a record (most are) without a
// call: two pieces that may overlap, both inside [from, from + n).
template <class Piece>
void CopyTwo(u8* to, const u8* from, u32 n) {
  Piece a, b;
  std::memcpy(&a, from, sizeof a);
  std::memcpy(&b, from + n - sizeof b, sizeof b);
  std::memcpy(to, &a, sizeof a);
  std::memcpy(to + n - sizeof b, &b, sizeof b);
}

struct Bytes16 {
  u64 w[2];
};

[[gnu::always_inline]] inline void CopyShort(u8* to, const u8* from, u32 n) {
  if (n >= 16 && n <= 32)
    CopyTwo<Bytes16>(to, from, n);
  else if (n >= 8 && n < 16)
    CopyTwo<u64>(to, from, n);
  else if (n >= 4 && n < 8)
    CopyTwo<u32>(to, from, n);
  else if (n > 0 && n < 4) {
    // The first, the middle and the last byte cover 1 to 3.
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  } else if (n > 32)
    std::memcpy(to, from, n);
}

// Clears n bytes, the short zero runs of a record without a call.
[[gnu::always_inline]] inline void ZeroShort(u8* to, u32 n) {
  const u64 zero = 0;
  if (n >= 8 && n <= 16) {
    std::memcpy(to, &zero, 8);
    std::memcpy(to + n - 8, &zero, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, &zero, 4);
    std::memcpy(to + n - 4, &zero, 4);
  } else if (n < 4) {
    for (u32 i = 0; i < n; i++) to[i] = 0;
  } else {
    std::memset(to, 0, n);
  }
}

}  // namespace

u32 DB_ZeroRunPack(std::span<const u8> src, std::span<u8> out) {
  if (src.size() >= DB_ZERORUN_BAD) return DB_ZERORUN_BAD;
  const u32 len = static_cast<u32>(src.size());
  if (len == 0) {
    if (out.size() < 2) return DB_ZERORUN_BAD;
    out[0] = out[1] = 0;
    return 2;
  }
  const u8* s = src.data();
  u8* to = out.data();
  const std::size_t room = out.size();
  const ZeroBits bits(s, len);
  u32 p = 0;
  u32 o = 0;
  while (p < len) {
    // Data part: up to 250 bytes, ending before a zero that is followed by a
    // zero, that comes after 249 data bytes, or that is the last byte.
    u32 q = bits.NextStop(p);
    if (q - p > DB_ZERORUN_MAX_RUN - 1)
      q = bits.Zero(p + DB_ZERORUN_MAX_RUN - 1) ? p + DB_ZERORUN_MAX_RUN - 1
                                                : p + DB_ZERORUN_MAX_RUN;
    const u32 n = q - p;
    // Zero part: the zeros that follow, at most 250.
    const u32 z = std::min(bits.NextData(q) - q, DB_ZERORUN_MAX_RUN);
    if (room - o < n + 2) return DB_ZERORUN_BAD;
    to[o] = static_cast<u8>(n);
    CopyShort(to + o + 1, s + p, n);
    o += n + 2;
    to[o - 1] = static_cast<u8>(z);
    p = q + z;
  }
  return o;
}

u32 DB_ZeroRunPad(std::span<u8> buf, u32 length) {
  const u32 padded = RT_Round4(length);
  if (length > buf.size() || padded > buf.size()) return DB_ZERORUN_BAD;
  if (padded > length) std::memset(buf.data() + length, DB_ZERORUN_PAD, padded - length);
  return padded;
}

// ---- reading -----------------------------------------------------------

u32 DB_ZeroRunUnpack(std::span<const u8> packed, std::span<u8> out) {
  // The pair form checked as RunReader checks it, in one loop: every record
  // that reaches a client goes through here.
  const u8* p = packed.data();
  const std::size_t size = packed.size();
  u8* to = out.data();
  const std::size_t room = out.size();
  std::size_t pos = 0;
  std::size_t written = 0;
  while (pos < size) {
    const u32 n = p[pos];
    if (n > DB_ZERORUN_MAX_RUN) {
      // Padding: at most three 0xFF bytes up to the end.
      if (n != DB_ZERORUN_PAD || size - pos >= 4) return DB_ZERORUN_BAD;
      for (; pos < size; ++pos)
        if (p[pos] != DB_ZERORUN_PAD) return DB_ZERORUN_BAD;
      break;
    }
    // The count, the data and the zero count must all be there.
    if (size - pos < std::size_t{n} + 2) return DB_ZERORUN_BAD;
    const u32 z = p[pos + 1 + n];
    if (z > DB_ZERORUN_MAX_RUN || room - written < std::size_t{n} + z) return DB_ZERORUN_BAD;
    CopyShort(to + written, p + pos + 1, n);
    ZeroShort(to + written + n, z);
    written += n + z;
    if (written >= DB_ZERORUN_BAD) return DB_ZERORUN_BAD;
    pos += n + 2;
  }
  return static_cast<u32>(written);
}

u32 DB_ZeroRunPrefix(std::span<const u8> packed, std::span<u8> out) {
  RunReader r(packed);
  Run run;
  std::size_t written = 0;
  u32 answer = 0;
  while (written < out.size()) {
    if (!r.Next(run)) return DB_ZERORUN_BAD;
    const std::size_t take = std::min<std::size_t>(run.length, out.size() - written);
    if (take == 0) continue;
    if (run.data != nullptr) {
      std::memcpy(out.data() + written, run.data, take);
      answer = run.length;  // the pair's data count
    } else {
      std::memset(out.data() + written, 0, take);
      answer = 0;
    }
    written += take;
  }
  return answer;
}

int DB_ZeroRunCompare(std::span<const u8> a, std::span<const u8> b, u32 n) {
  ByteReader ra(a);
  ByteReader rb(b);
  for (u32 i = 0; i < n; ++i) {
    const int x = ra.Next();
    const int y = rb.Next();
    if (x != y) return x < y ? -1 : 1;
    if (x < 0) break;
  }
  return 0;
}

u32 DB_ZeroRunFirstDiff(std::span<const u8> a, std::span<const u8> b) {
  ByteReader ra(a);
  ByteReader rb(b);
  for (u32 i = 0; i < DB_ZERORUN_BAD; ++i) {
    const int x = ra.Next();
    const int y = rb.Next();
    if (x != y) return i + 1;
    if (x < 0) break;
  }
  return 0;
}

// ---- gathering segments ------------------------------------------------

void DB_ZeroRunSegmentStep(ZeroRunOutput& o, std::span<const u8> packed, u16 offset, u16 length) {
  const u32 begin = offset;
  const u32 end = begin + length;
  RunReader r(packed);
  Run run;
  u32 at = 0;  // unpacked position of the run
  while (at < end && !o.failed) {
    if (!r.Next(run)) {
      o.failed = true;  // the record ends (or is malformed) before the segment does
      return;
    }
    const u32 from = std::max(at, begin);
    const u32 to = std::min(at + run.length, end);
    if (from < to) {
      if (run.data != nullptr)
        AppendData(o, run.data + (from - at), to - from);
      else
        AppendZeros(o, to - from);
    }
    at += run.length;
  }
}

u32 DB_ZeroRunSegmentEnd(ZeroRunOutput& o) {
  if (!o.open) {
    if (Room(o, 2)) {
      o.out[o.pos++] = 0;
      o.out[o.pos++] = 0;
    }
  } else if (!o.inZeros && Room(o, 1)) {
    o.out[o.pos++] = 0;
    o.inZeros = true;
  }
  return o.failed ? DB_ZERORUN_BAD : o.pos;
}

u32 DB_ZeroRunGather(std::span<const u8> packed, std::span<u8> out, std::span<const u8> segments) {
  ZeroRunOutput o{out};
  for (std::size_t i = 0;; i += 4) {
    if (segments.size() < i + 2) return DB_ZERORUN_BAD;  // no end mark
    const u16 length = RT_LoadLE16(segments.data() + i);
    if (length == 0) break;
    if (segments.size() < i + 4) return DB_ZERORUN_BAD;
    DB_ZeroRunSegmentStep(o, packed, RT_LoadLE16(segments.data() + i + 2), length);
    if (o.failed) return DB_ZERORUN_BAD;
  }
  return DB_ZeroRunSegmentEnd(o);
}

u32 DB_ZeroRunSegment(std::span<const u8> packed, std::span<u8> out, u16 offset, u16 length) {
  ZeroRunOutput o{out};
  DB_ZeroRunSegmentStep(o, packed, offset, length);
  return DB_ZeroRunSegmentEnd(o);
}

void DB_BumpLastByte(std::span<u8> buf, u8 delta) {
  if (!buf.empty()) buf.back() = static_cast<u8>(buf.back() + delta);
}

u32 DB_KeyGather(std::span<u8> out, std::span<const u8> record, std::span<const u8> segments) {
  if (segments.size() < 2) return DB_ZERORUN_BAD;
  const i32 total = static_cast<i16>(RT_LoadLE16(segments.data()));
  if (total < 0 || static_cast<u32>(total) > out.size()) return DB_ZERORUN_BAD;
  // Checked whole before a byte is copied.
  i32 sum = 0;
  std::size_t end = 2;
  while (sum < total) {
    if (segments.size() < end + 4) return DB_ZERORUN_BAD;
    const i32 length = static_cast<i16>(RT_LoadLE16(segments.data() + end));
    const i32 offset = static_cast<i16>(RT_LoadLE16(segments.data() + end + 2));
    if (length <= 0 || offset < 0 || length > total - sum ||
        static_cast<std::size_t>(offset) + length > record.size())
      return DB_ZERORUN_BAD;
    sum += length;
    end += 4;
  }
  u32 at = 0;
  for (std::size_t i = 2; i < end; i += 4) {
    const u16 length = RT_LoadLE16(segments.data() + i);
    std::memcpy(out.data() + at, record.data() + RT_LoadLE16(segments.data() + i + 2), length);
    at += length;
  }
  return at;
}

}  // namespace rt
