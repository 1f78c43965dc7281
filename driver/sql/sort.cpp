// sort.cpp: external sort of fixed-length record files (see sort.h).
//
// SORT_File works in three steps:
//   1. Runs (SORT_SortRun): the input is read in runs of as many records as
//      the memory budget holds (M = budget / (record length +
//      SORT_RECORD_OVERHEAD)); each run is sorted in memory with a stable sort
//      of entries (record index and a 16-byte image of the keys) and the
//      records are then moved into that order in place. When the whole input
//      is one run it goes straight to the work file.
//   2. Merge (SORT_MergeRuns): the sorted runs, kept in an unlinked scratch
//      file, are merged k ways through a heap whose ties go to the earlier
//      run. The fan-in F is the number of 64 KB read buffers the budget holds
//      (at least 2); when there are more than F runs, groups of F consecutive
//      runs are merged into a second scratch file first, which keeps earlier
//      runs first and so the merge stable. With the default budget one pass
//      serves several GB.
//   3. Output: the last merge writes the work file from its start, dropping a
//      record whose duplicate range equals that of the record kept before it
//      (SORT_RemoveDuplicates, on each buffer before it is written; a single
//      run is cut in memory the same way), and truncates the file behind the
//      last record written.
// Comparisons: runs cost n log M, the merge n log K per pass; every record is
// read and written once per pass.
#include "sql/sort.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "rt/byteorder.h"
#include "rt/osl_raw.h"
#include "sql/tmp_file.h"

namespace sql {

namespace {

constexpr std::size_t kMergeChunkBytes = 64 * 1024;

// ---- Spec text ----------------------------------------------------------------

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Reads digits up to `delimiter` (which is consumed). At least one digit, at
// most 32 bits.
bool readNumber(const char*& p, char delimiter, std::uint32_t& out) {
  std::uint64_t value = 0;
  const char* start = p;
  while (*p != delimiter) {
    if (!isDigit(*p)) return false;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
    ++p;
  }
  if (p == start) return false;
  ++p;
  out = static_cast<std::uint32_t>(value);
  return true;
}

// Moves p past the next `c`; false when the text ends first.
bool skipPast(const char*& p, char c) {
  while (*p != '\0' && *p != c) ++p;
  if (*p == '\0') return false;
  ++p;
  return true;
}

// ---- Comparison -------------------------------------------------------------------

int sign(int v) { return (v > 0) - (v < 0); }

// Characters before the decimal point: up to the first "." or blank.
std::uint32_t integerCount(const unsigned char* p, std::uint32_t length) {
  std::uint32_t n = 0;
  while (n < length && p[n] != '.' && p[n] != ' ') ++n;
  return n;
}

int compareDecimalText(const unsigned char* a, const unsigned char* b, std::uint32_t length) {
  bool negA = length > 0 && a[0] == '-';
  bool negB = length > 0 && b[0] == '-';
  if (negA != negB) return negA ? -1 : 1;
  std::uint32_t ca = integerCount(a, length);
  std::uint32_t cb = integerCount(b, length);
  int r = ca != cb ? (ca > cb ? 1 : -1) : sign(std::memcmp(a, b, length));
  return negA ? -r : r;
}

// Doubles by value; 0.0 and -0.0 are equal. A NaN sorts after every number and
// equals another NaN, so that the order stays total.
int compareDouble(const unsigned char* a, const unsigned char* b) {
  double x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  if (x < y) return -1;
  if (x > y) return 1;
  if (x == y) return 0;
  bool nx = x != x, ny = y != y;
  return static_cast<int>(nx) - static_cast<int>(ny);
}

// ---- Files ----------------------------------------------------------------------
//
// Through the private files of the runtime's OS layer (rt/osl_raw.h): names as
// they stand, links never followed, interrupted and short transfers retried.

// An open file, closed when the holder goes.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { reset(); }
  rt::OslHandle get() const { return h_; }
  rt::OslHandle* out() {
    reset();
    return &h_;
  }
  bool open() const { return h_ != rt::OSL_NO_HANDLE; }
  void reset() {
    if (h_ != rt::OSL_NO_HANDLE) rt::OSL_RawClose(h_);
    h_ = rt::OSL_NO_HANDLE;
  }
  void swap(File& other) { std::swap(h_, other.h_); }

 private:
  rt::OslHandle h_ = rt::OSL_NO_HANDLE;
};

// The input or the work file: one of TMP_MakeName's, or a file of that name.
bool openFile(const char* name, bool readWrite, File& file) {
  return TMP_OpenHandle(name, readWrite, *file.out()) == 0;
}

// Exactly `count` bytes at `offset`; a file shorter than that fails.
bool readAt(rt::OslHandle h, unsigned char* p, std::size_t count, std::uint64_t offset) {
  std::size_t done = 0;
  return rt::OSL_RawReadAt(h, p, count, offset, &done) == 0 && done == count;
}

bool writeAt(rt::OslHandle h, const unsigned char* p, std::size_t count, std::uint64_t offset) {
  return rt::OSL_RawWriteAt(h, p, count, offset, nullptr) == 0;
}

// An unnamed file in `folder`, gone with its handle.
bool makeScratch(const std::string& folder, File& file) {
  return rt::OSL_RawMakeTempFile(folder.c_str(), TMP_NAME_PREFIX, nullptr, 0, file.out()) == 0;
}

std::string folderOf(const char* name) {
  const char* slash = std::strrchr(name, '/');
  if (slash == nullptr) return ".";
  if (slash == name) return "/";
  return std::string(name, static_cast<std::size_t>(slash - name));
}

// ---- Sorting ----------------------------------------------------------------------

// The bytes of a key image: two 64-bit halves.
constexpr std::size_t kImageBytes = 16;
constexpr std::size_t kImageHalf = kImageBytes / 2;

// One record of a run being sorted: its index and a 16-byte image of its keys
// whose unsigned order agrees with the records' order, so that most
// comparisons are decided without touching the records. Equal images fall
// back to comparing the records.
struct Entry {
  std::uint64_t high, low;  // the image, big-endian halves
  std::size_t index;
};
static_assert(sizeof(Entry) * 2 <= SORT_RECORD_OVERHEAD,
              "the run overhead covers the sort's entries");

// Builds the image: the keys in turn, each in a form of fixed width whose
// bytewise order is the key's order and which is equal exactly when the keys
// are equal, cut after 16 bytes (zeros after shorter forms):
//   C: the bytes;
//   E: the double's bits turned so that their unsigned order is the numeric
//      one (0.0 and -0.0 the same, every NaN after every number), then the
//      key's bytes after the double;
//   N: 0 for negative or 1, the count of integer characters (1 byte for a
//      key of at most 255 bytes, 2 up to 65535, else 4), the bytes; all but
//      the first byte complemented for a negative value;
// and the whole form complemented for a descending key.
class ImageWriter {
 public:
  bool full() const { return used_ == kImageBytes; }
  void put(unsigned char byte) {
    if (used_ < kImageBytes) bytes_[used_++] = byte;
  }
  void put(const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) put(bytes[i]);
  }
  void complementFrom(std::size_t from) {
    for (std::size_t i = from; i < used_; ++i) bytes_[i] = static_cast<unsigned char>(~bytes_[i]);
  }
  std::size_t used() const { return used_; }
  void store(Entry& e) const {
    e.high = rt::RT_LoadBE64(bytes_);
    e.low = rt::RT_LoadBE64(bytes_ + kImageHalf);
  }

 private:
  unsigned char bytes_[kImageBytes] = {};
  std::size_t used_ = 0;
};

void keyImage(const SortState& st, const unsigned char* rec, Entry& e) {
  ImageWriter w;
  for (std::uint16_t i = 0; i < st.keyCount && !w.full(); ++i) {
    const SortKey& k = st.keys[i];
    const unsigned char* p = rec + k.offset;
    const std::size_t start = w.used();
    if (k.type == 'C') {
      for (std::uint32_t j = 0; j < k.length && !w.full(); ++j) w.put(p[j]);
    } else if (k.type == 'E') {
      double d;
      std::memcpy(&d, p, sizeof d);
      if (d == 0.0) d = 0.0;
      if (d != d) d = std::numeric_limits<double>::quiet_NaN();
      std::uint64_t v;
      std::memcpy(&v, &d, sizeof v);
      constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
      v = (v & kSignBit) != 0 ? ~v : v | kSignBit;
      unsigned char be[sizeof v];
      rt::RT_StoreBE64(be, v);
      w.put(be, sizeof be);
      for (std::uint32_t j = sizeof d; j < k.length && !w.full(); ++j) w.put(p[j]);
    } else {
      bool negative = k.length > 0 && p[0] == '-';
      w.put(negative ? 0 : 1);
      std::uint32_t count = 0;
      while (count < k.length && p[count] != '.' && p[count] != ' ') ++count;
      // The count in as many bytes as the key length needs: 1, 2 or 4.
      const std::size_t countBytes = k.length <= std::numeric_limits<std::uint8_t>::max()    ? 1
                                     : k.length <= std::numeric_limits<std::uint16_t>::max() ? 2
                                                                                             : 4;
      unsigned char be[sizeof count];
      rt::RT_StoreBE32(be, count);
      w.put(be + sizeof be - countBytes, countBytes);
      for (std::uint32_t j = 0; j < k.length && !w.full(); ++j) w.put(p[j]);
      if (negative) w.complementFrom(start + 1);
    }
    if (k.descending) w.complementFrom(start);
  }
  w.store(e);
}

// The memory of the run step: the run's records and their sorted order.
struct RunBuffer {
  std::vector<unsigned char> records;
  std::vector<Entry> order;
};

// Sorts the first `count` records (of r bytes) of run.records stably and
// moves them into that order in place.
void SORT_SortRun(const SortState& st, std::size_t r, RunBuffer& run, std::size_t count) {
  unsigned char* base = run.records.data();
  std::vector<Entry>& order = run.order;
  order.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    keyImage(st, base + i * r, order[i]);
    order[i].index = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](const Entry& x, const Entry& y) {
    if (x.high != y.high) return x.high < y.high;
    if (x.low != y.low) return x.low < y.low;
    return SORT_Compare(st, base + x.index * r, base + y.index * r) < 0;
  });
  // Position k receives record order[k].index; follow each cycle once.
  std::vector<unsigned char> held(r);
  for (std::size_t k = 0; k < count; ++k) {
    if (order[k].index == k) continue;
    std::memcpy(held.data(), base + k * r, r);
    std::size_t j = k;
    for (;;) {
      std::size_t s = order[j].index;
      order[j].index = j;
      if (s == k) {
        std::memcpy(base + j * r, held.data(), r);
        break;
      }
      std::memcpy(base + j * r, base + s * r, r);
      j = s;
    }
  }
}

// Drops from the `count` sorted records (of r bytes) at `records` every one
// whose duplicate range equals that of the record kept before it, the first
// compared with `previous` (the last record kept before these, or null);
// the kept records move down in order. Returns how many are kept.
std::size_t SORT_RemoveDuplicates(const SortState& st, std::size_t r, unsigned char* records,
                                  std::size_t count, const unsigned char* previous) {
  const unsigned char* kept = previous;
  std::size_t w = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* rec = records + i * r;
    if (kept != nullptr && std::memcmp(kept + st.dupOffset, rec + st.dupOffset, st.dupLength) == 0)
      continue;
    if (w != i) std::memcpy(records + w * r, rec, r);
    kept = records + w * r;
    ++w;
  }
  return w;
}

// Buffered output at a file offset, with optional duplicate removal.
class Output {
 public:
  Output(const SortState& st, std::size_t r, rt::OslHandle fd, std::uint64_t offset,
         std::size_t capacity, bool dedup)
      : st_(st), r_(r), fd_(fd), offset_(offset), dedup_(dedup), buffer_(capacity * r) {
    if (dedup_) last_.resize(r);
  }

  bool put(const unsigned char* rec) {
    if (fill_ + r_ > buffer_.size() && !flush()) return false;
    std::memcpy(buffer_.data() + fill_, rec, r_);
    fill_ += r_;
    return true;
  }

  // Writes the buffer out, without its duplicates when it removes them; the
  // last record kept is remembered for the next buffer's first.
  bool flush() {
    std::size_t records = fill_ / r_;
    fill_ = 0;
    if (dedup_) {
      records = SORT_RemoveDuplicates(st_, r_, buffer_.data(), records,
                                      haveLast_ ? last_.data() : nullptr);
      if (records > 0) {
        std::memcpy(last_.data(), buffer_.data() + (records - 1) * r_, r_);
        haveLast_ = true;
      }
    }
    if (records == 0) return true;
    if (!writeAt(fd_, buffer_.data(), records * r_, offset_)) return false;
    offset_ += records * r_;
    written_ += records;
    return true;
  }

  std::uint64_t written() const { return written_; }

 private:
  const SortState& st_;
  std::size_t r_;
  rt::OslHandle fd_;
  std::uint64_t offset_;
  bool dedup_;
  std::vector<unsigned char> buffer_;
  std::size_t fill_ = 0;
  std::vector<unsigned char> last_;
  bool haveLast_ = false;
  std::uint64_t written_ = 0;
};

struct Run {
  std::uint64_t first;  // index of its first record in the file
  std::uint64_t count;
};

// One run being read during a merge.
struct Source {
  std::uint64_t next;       // next record index to read from the file
  std::uint64_t remaining;  // records not yet read from the file
  unsigned char* buffer;
  std::size_t have = 0;  // records in the buffer
  std::size_t pos = 0;   // current record in the buffer
  Entry image{};         // image of the current record
};

// Merges the n runs at `runs`, all in `in`, into `out`. Ties go to the earlier run.
bool SORT_MergeRuns(const SortState& st, std::size_t r, rt::OslHandle in, const Run* runs,
                    std::size_t n, Output& out, std::vector<unsigned char>& space,
                    std::size_t chunkRecords) {
  std::vector<Source> src(n);
  for (std::size_t i = 0; i < n; ++i) {
    src[i].next = runs[i].first;
    src[i].remaining = runs[i].count;
    src[i].buffer = space.data() + i * chunkRecords * r;
  }
  auto refill = [&](Source& s) {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(s.remaining, chunkRecords));
    if (take == 0) {
      s.have = s.pos = 0;
      return true;
    }
    if (!readAt(in, s.buffer, take * r, s.next * r)) return false;
    s.next += take;
    s.remaining -= take;
    s.have = take;
    s.pos = 0;
    return true;
  };
  auto current = [&](std::size_t i) { return src[i].buffer + src[i].pos * r; };
  auto before = [&](std::size_t i, std::size_t j) {
    const Entry &x = src[i].image, &y = src[j].image;
    if (x.high != y.high) return x.high < y.high;
    if (x.low != y.low) return x.low < y.low;
    int c = SORT_Compare(st, current(i), current(j));
    return c < 0 || (c == 0 && i < j);
  };

  std::vector<std::size_t> heap;
  heap.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!refill(src[i])) return false;
    if (src[i].have > 0) {
      keyImage(st, current(i), src[i].image);
      heap.push_back(i);
    }
  }
  auto siftDown = [&](std::size_t k) {
    std::size_t size = heap.size();
    for (;;) {
      std::size_t l = 2 * k + 1;
      if (l >= size) return;
      std::size_t m = l;
      if (l + 1 < size && before(heap[l + 1], heap[l])) m = l + 1;
      if (!before(heap[m], heap[k])) return;
      std::swap(heap[m], heap[k]);
      k = m;
    }
  };
  for (std::size_t k = heap.size() / 2; k-- > 0;) siftDown(k);

  while (!heap.empty()) {
    std::size_t i = heap[0];
    if (!out.put(current(i))) return false;
    Source& s = src[i];
    if (++s.pos == s.have && !refill(s)) return false;
    if (s.have == 0) {
      heap[0] = heap.back();
      heap.pop_back();
    } else {
      keyImage(st, current(i), s.image);
    }
    if (!heap.empty()) siftDown(0);
  }
  return out.flush();
}

std::uint16_t sortFile(const char* input, const char* work, const SortState& st, std::size_t budget,
                       std::uint64_t& count) {
  const std::size_t r = st.recordLength;
  File in;
  if (!openFile(input, false, in)) return SORT_MSG_FAILED;
  std::uint64_t size = 0;
  if (rt::OSL_RawGetSize64(in.get(), &size) != 0) return SORT_MSG_FAILED;
  if (size % r != 0) return SORT_MSG_FAILED;
  const std::uint64_t n = size / r;

  File out;
  if (!openFile(work, true, out)) return SORT_MSG_FAILED;

  const std::size_t runSize = budget / (r + SORT_RECORD_OVERHEAD);
  RunBuffer run;

  if (n <= runSize) {
    // One run: sort in memory, write the work file.
    std::size_t cnt = static_cast<std::size_t>(n);
    run.records.resize(cnt * r);
    if (cnt > 0 && !readAt(in.get(), run.records.data(), cnt * r, 0)) return SORT_MSG_FAILED;
    SORT_SortRun(st, r, run, cnt);
    const std::uint64_t kept =
        st.removeDuplicates ? SORT_RemoveDuplicates(st, r, run.records.data(), cnt, nullptr) : cnt;
    if (kept > 0 && !writeAt(out.get(), run.records.data(), kept * r, 0)) return SORT_MSG_FAILED;
    if (rt::OSL_RawSetSize64(out.get(), kept * r) != 0) return SORT_MSG_FAILED;
    count = kept;
    return SORT_MSG_OK;
  }

  // Several runs, sorted into a scratch file at their own offsets.
  const std::string folder = folderOf(work);
  File a;
  if (!makeScratch(folder, a)) return SORT_MSG_FAILED;
  std::vector<Run> runs;
  run.records.resize(runSize * r);
  for (std::uint64_t first = 0; first < n; first += runSize) {
    std::size_t cnt = static_cast<std::size_t>(std::min<std::uint64_t>(runSize, n - first));
    if (!readAt(in.get(), run.records.data(), cnt * r, first * r)) return SORT_MSG_FAILED;
    SORT_SortRun(st, r, run, cnt);
    if (!writeAt(a.get(), run.records.data(), cnt * r, first * r)) return SORT_MSG_FAILED;
    runs.push_back({first, cnt});
  }
  std::vector<unsigned char>().swap(run.records);
  std::vector<Entry>().swap(run.order);

  // Fan-in: 64 KB read buffers in the budget, or single records when the
  // records are longer; never fewer than two.
  const std::size_t unit = std::max(r, kMergeChunkBytes);
  const std::size_t fanIn = std::max<std::size_t>(2, budget / unit > 1 ? budget / unit - 1 : 0);
  std::vector<unsigned char> space;

  auto chunkFor = [&](std::size_t sources) {
    return std::max<std::size_t>(1, budget / ((sources + 1) * r));
  };

  File b;
  while (runs.size() > fanIn) {
    if (!b.open() && !makeScratch(folder, b)) return SORT_MSG_FAILED;
    std::vector<Run> merged;
    const std::size_t chunk = chunkFor(fanIn);
    space.resize(fanIn * chunk * r);
    for (std::size_t g = 0; g < runs.size(); g += fanIn) {
      std::size_t members = std::min(fanIn, runs.size() - g);
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < members; ++i) total += runs[g + i].count;
      Output o(st, r, b.get(), runs[g].first * r, chunk, false);
      if (!SORT_MergeRuns(st, r, a.get(), &runs[g], members, o, space, chunk))
        return SORT_MSG_FAILED;
      merged.push_back({runs[g].first, total});
    }
    runs.swap(merged);
    a.swap(b);
  }

  const std::size_t chunk = chunkFor(runs.size());
  space.resize(runs.size() * chunk * r);
  Output o(st, r, out.get(), 0, chunk, st.removeDuplicates);
  if (!SORT_MergeRuns(st, r, a.get(), runs.data(), runs.size(), o, space, chunk))
    return SORT_MSG_FAILED;
  if (rt::OSL_RawSetSize64(out.get(), o.written() * r) != 0) return SORT_MSG_FAILED;
  count = o.written();
  return SORT_MSG_OK;
}

}  // namespace

std::uint16_t SORT_ParseSpec(const char* spec, SortState& state) {
  state = SortState{};
  if (spec == nullptr) return SORT_MSG_FAILED;
  const char* p = spec;
  while (*p != '\0') {
    switch (*p) {
      case 'S': {
        ++p;
        if (*p != '(') return SORT_MSG_FAILED;
        ++p;
        if (*p == ')') {
          ++p;
          break;
        }
        for (;;) {
          if (state.keyCount == SORT_MAX_KEYS) return SORT_MSG_TOO_MANY_KEYS;
          SortKey& key = state.keys[state.keyCount];
          std::uint32_t start, length;
          if (!readNumber(p, ',', start) || !readNumber(p, ',', length)) return SORT_MSG_FAILED;
          char type = *p;
          if (type == 'W') type = 'C';
          if (type != 'C' && type != 'N' && type != 'E') return SORT_MSG_FAILED;
          ++p;
          if (*p != ',') return SORT_MSG_FAILED;
          ++p;
          if (!isLetter(*p)) return SORT_MSG_FAILED;
          key.descending = *p != 'A';
          ++p;
          key.offset = start - 1;  // a start of 0 wraps and is refused by the check
          key.length = length;
          key.type = type;
          ++state.keyCount;
          if (*p == ',') {
            ++p;
            continue;
          }
          if (*p == ')') {
            ++p;
            break;
          }
          return SORT_MSG_FAILED;
        }
        break;
      }
      case 'F':
        if (!skipPast(p, ',') || !readNumber(p, ')', state.recordLength)) return SORT_MSG_FAILED;
        break;
      case 'D': {
        std::uint32_t start, length;
        if (!skipPast(p, ',') || !readNumber(p, ',', start) || !readNumber(p, ')', length))
          return SORT_MSG_FAILED;
        state.removeDuplicates = true;
        state.dupOffset = start - 1;
        state.dupLength = length;
        break;
      }
      case 'W':
        if (!skipPast(p, ')')) return SORT_MSG_FAILED;
        break;
      default:
        ++p;
        break;
    }
  }
  return SORT_MSG_OK;
}

std::uint16_t SORT_CheckSpec(const SortState& state, std::size_t budget) {
  const std::uint64_t r = state.recordLength;
  if (r == 0) return SORT_MSG_FAILED;
  if (budget / (r + SORT_RECORD_OVERHEAD) < SORT_MIN_RUN_RECORDS) return SORT_MSG_FAILED;
  auto inside = [&](std::uint32_t offset, std::uint32_t length) {
    return static_cast<std::uint64_t>(offset) + length <= r;
  };
  for (std::uint16_t i = 0; i < state.keyCount; ++i) {
    const SortKey& k = state.keys[i];
    if (!inside(k.offset, k.length)) return SORT_MSG_FAILED;
    if (k.type == 'E' && k.length < sizeof(double)) return SORT_MSG_FAILED;
    if (k.type != 'C' && k.type != 'N' && k.type != 'E') return SORT_MSG_FAILED;
  }
  if (state.removeDuplicates && !inside(state.dupOffset, state.dupLength)) return SORT_MSG_FAILED;
  return SORT_MSG_OK;
}

int SORT_Compare(const SortState& state, const unsigned char* a, const unsigned char* b) {
  for (std::uint16_t i = 0; i < state.keyCount; ++i) {
    const SortKey& k = state.keys[i];
    const unsigned char* x = a + k.offset;
    const unsigned char* y = b + k.offset;
    int c;
    switch (k.type) {
      case 'N':
        c = compareDecimalText(x, y, k.length);
        break;
      case 'E':
        // The double, then any bytes after it (the NULL flag the SQL
        // engine's record layouts put behind each value).
        c = compareDouble(x, y);
        if (c == 0 && k.length > sizeof(double))
          c = sign(std::memcmp(x + sizeof(double), y + sizeof(double), k.length - sizeof(double)));
        break;
      default:
        c = sign(std::memcmp(x, y, k.length));
        break;
    }
    if (c != 0) return k.descending ? -c : c;
  }
  return 0;
}

int SORT_CompareRecords(const SortState& state, const unsigned char* a, const unsigned char* b) {
  return SORT_Compare(state, a, b) >= 0 ? 1 : 0;
}

void SORT_File(const char* input, const char* work, const char* spec, std::uint64_t& count,
               std::uint16_t& msg, std::size_t budget) {
  count = 0;
  SortState state;
  msg = SORT_ParseSpec(spec, state);
  if (msg != SORT_MSG_OK) return;
  msg = SORT_CheckSpec(state, budget);
  if (msg != SORT_MSG_OK) return;
  if (input == nullptr || work == nullptr || *input == '\0' || *work == '\0') {
    msg = SORT_MSG_FAILED;
    return;
  }
  try {
    std::uint64_t n = 0;
    msg = sortFile(input, work, state, budget, n);
    if (msg == SORT_MSG_OK) count = n;
  } catch (const std::bad_alloc&) {
    msg = SORT_MSG_FAILED;
  } catch (const std::length_error&) {
    msg = SORT_MSG_FAILED;
  }
}

}  // namespace sql
