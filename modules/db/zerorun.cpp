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

constexpr u64 kOnes = 0x0101010101010101ULL;
constexpr u64 kHighs = 0x8080808080808080ULL;

u64 LoadWord(const u8* p) {
  u64 w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;  // the byte at p is the word's lowest
}

// The first zero byte of s[from, to), or to. Eight bytes at a time: the
// lowest byte the test flags is always a zero byte (a flag above it may be a
// false one, a borrow, but the lowest is exact).
u32 FindZero(const u8* s, u32 from, u32 to) {
  while (to - from >= 8) {
    const u64 w = LoadWord(s + from);
    const u64 zeros = (w - kOnes) & ~w & kHighs;
    if (zeros != 0) return from + static_cast<u32>(std::countr_zero(zeros)) / 8;
    from += 8;
  }
  while (from < to && s[from] != 0) ++from;
  return from;
}

// Copies n bytes; the short data parts of a record (most are) without a
// call: two words that may overlap, both inside [from, from + n).
void CopyShort(u8* to, const u8* from, u32 n) {
  if (n >= 8 && n <= 16) {
    u64 a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    u32 a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n < 4) {
    for (u32 i = 0; i < n; i++) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

// The number of zero bytes from s[from] on, counted no further than to.
u32 ZeroRunAt(const u8* s, u32 from, u32 to) {
  u32 at = from;
  while (to - at >= 8) {
    const u64 w = LoadWord(s + at);
    if (w != 0) return at + static_cast<u32>(std::countr_zero(w)) / 8 - from;
    at += 8;
  }
  while (at < to && s[at] == 0) ++at;
  return at - from;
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
  u32 p = 0;
  u32 o = 0;
  while (p < len) {
    // Data part: up to 250 bytes, ending before a zero that is followed by a
    // zero, that comes after 249 data bytes, or that is the last byte. Single
    // zeros inside the data are skipped over word by word.
    const u32 dataEnd = p + std::min(len - p, DB_ZERORUN_MAX_RUN);
    u32 q = p;
    for (;;) {
      q = FindZero(s, q, dataEnd);
      if (q == dataEnd) break;
      if ((q + 1 < len && s[q + 1] == 0) || q - p == 249 || len - q < 2) break;
      ++q;
    }
    const u32 n = q - p;
    // Zero part: the zeros that follow, at most 250.
    const u32 z = ZeroRunAt(s, q, q + std::min(len - q, DB_ZERORUN_MAX_RUN));
    if (out.size() - o < n + 2) return DB_ZERORUN_BAD;
    out[o++] = static_cast<u8>(n);
    CopyShort(out.data() + o, s + p, n);
    o += n;
    out[o++] = static_cast<u8>(z);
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
  RunReader r(packed);
  Run run;
  std::size_t written = 0;
  while (r.Next(run)) {
    if (out.size() - written < run.length) return DB_ZERORUN_BAD;
    if (run.length == 0) continue;
    if (run.data != nullptr)
      std::memcpy(out.data() + written, run.data, run.length);
    else
      std::memset(out.data() + written, 0, run.length);
    written += run.length;
    if (written >= DB_ZERORUN_BAD) return DB_ZERORUN_BAD;
  }
  return r.bad() ? DB_ZERORUN_BAD : static_cast<u32>(written);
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
