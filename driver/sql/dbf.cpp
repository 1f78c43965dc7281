// dbf.cpp: the dBASE file library. The header and descriptors are read and
// written byte by byte at fixed offsets; the file is reached by positional
// reads and writes, so no operation depends on a file position left behind by
// another. Every length and count taken from the file is checked against the
// file's size, and every field against its record, before it is used.
#include "sql/dbf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "rt/byteorder.h"
#include "rt/cp.h"
#include "rt/osl_raw.h"

namespace sql {

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Header offsets.
constexpr std::size_t kVersion = 0, kYear = 1, kMonth = 2, kDay = 3, kCount = 4, kHeaderLength = 8,
                      kRecordLength = 10, kMustBeZero = 15;
// Descriptor offsets.
constexpr std::size_t kType = 11, kLength = 16, kDecimals = 17;
// DBF_Create writes this version byte and DBF_AddField writes it again for an F field; OpenHandle
// does not check it.
constexpr u8 kVersionMade = 3;
// A header without fields: the fixed part and the end-of-header mark. OpenHandle refuses anything
// shorter, and takes this much off the header length before dividing by the descriptor size.
constexpr u32 kEmptyHeaderLength = DBF_HEADER_SIZE + 1;
// These two limits hold for fields being added. A field of an existing file may be longer, as long
// as it fits its record.
constexpr u32 kMaxNumericLength = 19;
constexpr u32 kMaxCharLength = 254;

// A plain range test gives a defined answer for bytes above 0x7F too, which may be negative as
// char.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whole transfers at an offset (the runtime's own loop: retried when
// interrupted or short).
bool ReadAt(int fd, void* data, std::size_t size, u64 offset) {
  std::size_t done = 0;
  // The size is compared as well, so a read cut short counts as a failure even when the call
  // itself reports 0.
  return rt::OSL_RawReadAt(fd, data, size, offset, &done) == 0 && done == size;
}

bool WriteAt(int fd, const void* data, std::size_t size, u64 offset) {
  return rt::OSL_RawWriteAt(fd, data, size, offset, nullptr) == 0;
}

// Both conversions work in place and turn one byte into one byte, so field offsets and lengths
// stay valid. The cast to u8 keeps the table index within 0 to 255.
void OemToAnsi(char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; i++)
    p[i] = static_cast<char>(rt::CP_OemToAnsiTable[static_cast<u8>(p[i])]);
}
void AnsiToOem(char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; i++)
    p[i] = static_cast<char>(rt::CP_AnsiToOemTable[static_cast<u8>(p[i])]);
}

void StampToday(u8* header) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  header[kYear] = static_cast<u8>(tm.tm_year);  // years since 1900
  // tm_mon counts from 0, the file's month from 1.
  header[kMonth] = static_cast<u8>(tm.tm_mon + 1);
  header[kDay] = static_cast<u8>(tm.tm_mday);
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Eight digits YYYYMMDD of a real date (year 1 to 9999).
bool ValidDate(const char* d) {
  // Reads eight bytes without looking for an end, so the caller must have at least that many.
  for (int i = 0; i < 8; i++)
    if (!IsDigit(d[i])) return false;
  const int y = (d[0] - '0') * 1000 + (d[1] - '0') * 100 + (d[2] - '0') * 10 + (d[3] - '0');
  const int m = (d[4] - '0') * 10 + (d[5] - '0');
  const int day = (d[6] - '0') * 10 + (d[7] - '0');
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || day < 1) return false;
  // 19000229 is refused, as 1900 is divisible by 100 but not by 400 and its February keeps 28
  // days; 20000229 passes.
  return day <= kDays[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
}

// The parts of a number text: an optional "-", mantissa digits with at most
// one ".", an optional exponent ("E" or "e", an optional sign, digits).
struct NumberText {
  bool negative = false;
  // Both are views into the parsed text and are valid only as long as it is.
  std::string_view integer, fraction;  // the mantissa's digits before and after "."
  bool exponent = false;
};

// "-12.50E3" gives negative, integer "12", fraction "50" and exponent set. Texts without digits
// such as "", "-" or "." also return true, so callers must check for two empty parts themselves.
// Members are set but not cleared, so `out` has to be fresh.
bool ParseNumber(std::string_view t, NumberText* out) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') {
    out->negative = true;
    i++;
  }
  const std::size_t intStart = i;
  while (i < t.size() && IsDigit(t[i])) i++;
  out->integer = t.substr(intStart, i - intStart);
  if (i < t.size() && t[i] == '.') {
    const std::size_t fracStart = ++i;
    while (i < t.size() && IsDigit(t[i])) i++;
    out->fraction = t.substr(fracStart, i - fracStart);
  }
  if (i < t.size() && (t[i] == 'E' || t[i] == 'e')) {
    // An exponent needs a mantissa: "E5" is refused here, "1E" further down for want of exponent
    // digits.
    if (out->integer.empty() && out->fraction.empty()) return false;
    out->exponent = true;
    i++;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
    const std::size_t expStart = i;
    while (i < t.size() && IsDigit(t[i])) i++;
    if (i == expStart) return false;
  }
  // Anything left over, such as a second "." or an inner blank, makes the text no number. A
  // leading "+" fails here too, since nothing consumes it.
  return i == t.size();
}

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return v;
}

// Texts are ordered the way the platform's locale comparison orders them:
// letters by their base letter first (accents and case do not count), then
// by their accents, then lower case before upper case, then byte for byte.
u8 FoldCase(u8 c) {
  if (c >= 'a' && c <= 'z') return static_cast<u8>(c - 0x20);
  // Accented letters lie 0x20 above their capitals as well: 0xE9 becomes 0xC9. 0xF7 is left out
  // because it is a sign, not a letter, and would turn into 0xD7.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<u8>(c - 0x20);
  return c;
}
u8 BaseLetter(u8 c) {
  c = FoldCase(c);
  // 0xFF lies outside the range FoldCase maps, so its base letter is given here.
  if (c == 0xFF) return 'Y';
  if (c < 0xC0 || c > 0xDF) return c;  // 0xF7, the division sign
  // Indexed by the folded byte less 0xC0: 0xC9 is entry 9, "E". 0xD7 and 0xDE stand for
  // themselves.
  static constexpr char kBase[] = "AAAAAAACEEEEIIIIDNOOOOO\xD7OUUUUY\xDES";
  // 32 entries and the terminating zero; a miscounted table does not compile.
  static_assert(sizeof kBase == 0x20 + 1);
  return static_cast<u8>(kBase[c - 0xC0]);
}
// Compares the keys of the bytes position by position. When one text is the beginning of the
// other, the shorter one comes first.
int CompareBy(std::string_view a, std::string_view b, u8 (*key)(u8)) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; i++) {
    const u8 x = key(static_cast<u8>(a[i])), y = key(static_cast<u8>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}
// Among the forms of one letter, lower case sorts first.
u8 CaseRank(u8 c) {
  if (FoldCase(c) != c) return 0;  // a lower-case letter
  const bool upper = (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7);
  return upper ? 1 : 0;
}
u8 Byte(u8 c) { return c; }
// Each pass decides only what the one before left equal: "abc" and "ABC" tie on base letter and on
// folded case, then the case rank puts "abc" first. The first pass already separates texts of
// different lengths, so the later ones see equal lengths.
int CompareTexts(std::string_view a, std::string_view b) {
  if (int r = CompareBy(a, b, BaseLetter)) return r;
  if (int r = CompareBy(a, b, FoldCase)) return r;
  if (int r = CompareBy(a, b, CaseRank)) return r;
  return CompareBy(a, b, Byte);
}

}  // namespace

// One field as OpenHandle takes it from its descriptor. Its bytes are checked there to lie inside
// the record, so the accessors use offset and length without checking again.
struct DbfField {
  std::string name;  // ANSI
  char type = 0;
  u8 length = 0;
  u8 decimals = 0;
  u32 offset = 0;  // in the record, behind the deletion flag
};

// An open file with one record buffer. Edits change only `record` and reach the file through
// Flush, which runs before the next move, sort or append and on closing. While `current` is set,
// `position` is at least 1 and names the record held in the buffer.
struct DbfHandle {
  u8 header[DBF_HEADER_SIZE] = {};  // its record count kept current
  int fd = -1;
  bool readOnly = true;
  std::vector<DbfField> fields;
  bool sorted = false;
  // A snapshot made by DBF_Sort; later edits to the sort field do not move a record within it.
  std::vector<u32> order;  // record numbers in the sorted order
  // Being one more than the index, it is also the index at which DBF_Next continues; 0 means
  // before the first record.
  u32 position = 0;        // 1 + index in the current order of the last record reached
  bool current = false;    // position names the record in `record`
  std::vector<char> record;
  // headerChanged makes DBF_Close stamp and write the header, recordChanged makes Flush write the
  // buffer, and recordAppended marks a record that is counted but not yet in the file.
  bool headerChanged = false, recordChanged = false, recordAppended = false;

  u32 Count() const { return rt::RT_LoadLE32(header + kCount); }
  void SetCount(u32 n) { rt::RT_StoreLE32(header + kCount, n); }
  u32 HeaderLength() const { return rt::RT_LoadLE16(header + kHeaderLength); }
  u32 RecordLength() const { return rt::RT_LoadLE16(header + kRecordLength); }
  // Widened before multiplying: record 2,000,000 of a file with 4,000-byte records starts past
  // 8,000,000,000, more than 32 bits hold.
  u64 Offset(u32 recno) const { return HeaderLength() + static_cast<u64>(RecordLength()) * recno; }
  u32 Entries() const { return sorted ? static_cast<u32>(order.size()) : Count(); }
  // The index is not checked here; callers keep it below Entries().
  u32 RecordAt(u32 index) const { return sorted ? order[index] : index; }
  // The 1 steps over the deletion flag in byte 0 of the record.
  const char* FieldBytes(const DbfField& f) const { return record.data() + 1 + f.offset; }
  char* FieldBytes(const DbfField& f) { return record.data() + 1 + f.offset; }
};

namespace {

// Field numbers start at 1. 0 names no field, which leaves DBF_Sort free to use it for the file's
// own order.
const DbfField* FieldOf(const DbfHandle* h, u16 field) {
  if (h == nullptr || field == 0 || field > h->fields.size()) return nullptr;
  return &h->fields[field - 1];
}

// Writes the record buffer back when it changed; a new record gets the end
// mark behind it. A failure leaves no current record (and takes an appended
// record back, as it never reached the file).
DbfCode Flush(DbfHandle* h) {
  if (!h->recordChanged || !h->current) {
    h->recordChanged = false;
    return DBF_OK;
  }
  // The position is looked up in the order now in force, so whoever changes the order must flush
  // before doing so.
  const u32 recno = h->RecordAt(h->position - 1);
  std::vector<char>& r = h->record;
  // The file holds OEM text and the buffer ANSI. The buffer is converted for the write and back
  // again afterwards, because the field accessors go on reading it.
  AnsiToOem(r.data(), r.size());
  bool ok = WriteAt(h->fd, r.data(), r.size(), h->Offset(recno));
  // Only an appended record is followed by the end mark; behind any other it would overwrite the
  // next record. With a header of 65 and records of 11 bytes, record 2 starts at 87 and the mark
  // goes to 98.
  if (ok && h->recordAppended) ok = WriteAt(h->fd, &DBF_END_OF_FILE, 1, h->Offset(recno + 1));
  OemToAnsi(r.data(), r.size());
  h->headerChanged = true;
  h->recordChanged = false;
  if (!ok) {
    if (h->recordAppended) h->SetCount(h->Count() - 1);
    h->recordAppended = false;
    h->current = false;
    h->position = 0;
    return DBF_ERR_WRITE;
  }
  h->recordAppended = false;
  return DBF_OK;
}

// Reads record `recno` into `buffer` (record length bytes), in ANSI.
DbfCode ReadRecord(const DbfHandle* h, u32 recno, std::vector<char>& buffer) {
  // Record numbers start at 0. The buffer must already have the record's length, since its size
  // decides how much is read.
  if (recno >= h->Count()) return DBF_ERR_NO_RECORD;
  if (!ReadAt(h->fd, buffer.data(), buffer.size(), h->Offset(recno))) return DBF_ERR_READ;
  OemToAnsi(buffer.data(), buffer.size());
  return DBF_OK;
}

// Moves to the first live record at or after `index` in the current order.
DbfCode MoveFrom(DbfHandle* h, u32 index) {
  // The reads below overwrite the buffer, so pending edits have to be written first; if that
  // fails, the move is given up.
  if (DbfCode rc = Flush(h)) return rc;
  // Cleared before reading, so that a failed read cannot leave a half-filled buffer passing as the
  // current record.
  h->current = false;
  for (; index < h->Entries(); index++) {
    if (DbfCode rc = ReadRecord(h, h->RecordAt(index), h->record)) {
      h->position = 0;
      return rc;
    }
    // A "*" in byte 0 marks a deleted record, which the loop steps over.
    if (h->record[0] != '*') {
      h->position = index + 1;
      h->current = true;
      return DBF_OK;
    }
  }
  h->position = h->Entries() + 1;  // past the end: DBF_Next stays there
  return DBF_ERR_NO_RECORD;
}

// The current record, for reading or writing a field.
DbfCode CheckCurrent(const DbfHandle* h) {
  // A deleted record can still be the current one, after DBF_Goto or DBF_Delete; its position
  // stays usable while its fields are refused here.
  if (h == nullptr || !h->current || h->record[0] == '*') return DBF_ERR_NO_RECORD;
  return DBF_OK;
}

// A field's value as text (without copying it out): `*empty` for an empty
// value, DBF_ERR_VALUE for bytes that are no value of the type.
DbfCode FieldText(const DbfField& f, const char* bytes, std::string* text, bool* empty) {
  const std::string_view v(bytes, f.length);
  text->clear();
  *empty = false;
  switch (f.type) {
    case 'C': {
      // Only trailing blanks are padding; leading ones belong to the text.
      std::string_view t = v;
      while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
      text->assign(t);
      break;
    }
    case 'D':
      // A blank first byte is enough for an empty date; the rest is not looked at.
      if (v.empty() || v[0] == ' ') break;
      // The length is tested first because ValidDate reads eight bytes.
      if (v.size() != 8 || !ValidDate(bytes)) return DBF_ERR_VALUE;
      text->assign(v.substr(0, 4)).append("-").append(v.substr(4, 2)).append("-");
      text->append(v.substr(6, 2));
      break;
    case 'N':
    case 'F':
      // The digits are not checked here: whatever stands between the blanks is returned as text.
      // FieldNumber is the one that parses it.
      text->assign(TrimBlanks(v));
      break;
    case 'L':
      if (v.empty() || v[0] == ' ' || v[0] == '?') break;
      if (std::strchr("0FNfn", v[0])) {
        text->assign("0");
      } else if (std::strchr("1TYty", v[0])) {
        text->assign("1");
      } else {
        return DBF_ERR_VALUE;
      }
      break;
    case 'M':
      break;
    default:
      return DBF_ERR_VALUE;
  }
  *empty = text->empty();
  return DBF_OK;
}

DbfCode FieldNumber(const DbfField& f, const char* bytes, double* value, bool* empty) {
  *value = 0.0;
  *empty = true;
  switch (f.type) {
    case 'L': {
      std::string text;
      // Goes through FieldText, so that both accessors take the same letters for true, false and
      // empty.
      if (DbfCode rc = FieldText(f, bytes, &text, empty)) return rc;
      if (!*empty) *value = text == "1" ? 1.0 : 0.0;
      return DBF_OK;
    }
    case 'M':
      return DBF_OK;
    case 'C':
    case 'N':
    case 'F':
      break;
    default:  // D, and letters without a number
      return DBF_ERR_VALUE;
  }
  const std::string_view t = TrimBlanks(std::string_view(bytes, f.length));
  NumberText n;
  // Has to come before from_chars, which would also accept words such as "inf" and "nan".
  if (!ParseNumber(t, &n)) return DBF_ERR_VALUE;
  if (n.integer.empty() && n.fraction.empty()) return DBF_OK;  // no digits: empty
  double d = 0.0;
  // from_chars does not depend on the locale, so the decimal point is "." everywhere. It must
  // consume the whole text, and a value out of range for a double is refused.
  const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(d))
    return DBF_ERR_VALUE;
  *value = d;
  *empty = false;
  return DBF_OK;
}

// The stored form of a number text in an N or F field, or DBF_ERR_VALUE.
DbfCode LayoutNumber(const DbfField& f, std::string_view text, std::string* out) {
  // An empty text is stored as zero; leaving a field without a value is the task of
  // DBF_BlankField.
  if (text.empty()) text = "0";
  NumberText n;
  if (!ParseNumber(text, &n) || (n.integer.empty() && n.fraction.empty())) return DBF_ERR_VALUE;
  // A text with an exponent is kept as written, only right-aligned: "1E5" in a field of 6 gets
  // three blanks in front. No position is set aside for a sign here.
  if (n.exponent) {
    if (text.size() > f.length) return DBF_ERR_VALUE;
    out->assign(f.length - text.size(), ' ').append(text);
    return DBF_OK;
  }
  std::string_view digits = n.integer;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Surplus decimals are cut off, not rounded: with two decimals "1.999" is stored as 1.99, and
  // "1.5" is filled up to 1.50.
  std::string fraction(n.fraction.substr(0, std::min<std::size_t>(n.fraction.size(), f.decimals)));
  fraction.resize(f.decimals, '0');
  std::string body(digits.empty() ? "0" : digits);
  if (f.decimals > 0) body.append(".").append(fraction);
  // One position is the sign's. A lone integer "0" before the decimals may go
  // to make room; any other digit that does not fit refuses the value.
  if (body.size() + 1 > f.length && body.size() > 1 && body[0] == '0' && body[1] == '.')
    body.erase(0, 1);
  // With length 4 and two decimals, "0.25" loses its zero and fits as " .25", whereas "1.25" needs
  // five positions and is refused.
  if (body.size() + 1 > f.length) return DBF_ERR_VALUE;
  // Decided on the digits that remain after cutting, so "-0.001" with two decimals is stored as
  // 0.00 without a minus.
  const bool nonZero = body.find_first_of("123456789") != std::string::npos;
  // For "-3.5" in a field of 8 with two decimals the body is "3.50": three blanks, the sign
  // position and four characters make 8.
  out->assign(f.length - body.size() - 1, ' ');
  out->push_back(n.negative && nonZero ? '-' : ' ');
  out->append(body);
  return DBF_OK;
}

// The stored form of a date text "YYYY-MM-DD".
DbfCode LayoutDate(std::string_view t, std::string* out) {
  // The length is settled first, which keeps the indexing and the substr calls below within the
  // text.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return DBF_ERR_VALUE;
  out->assign(t.substr(0, 4)).append(t.substr(5, 2)).append(t.substr(8, 2));
  return ValidDate(out->data()) ? DBF_OK : DBF_ERR_VALUE;
}

DbfCode LayoutLogical(std::string_view t, std::string* out) {
  // A zero byte is refused up front, because strchr would find it as the terminator of the letter
  // lists below.
  if (t.size() != 1 || t[0] == 0) return DBF_ERR_VALUE;
  // The three stored letters "?", "N" and "Y" are read back by FieldText as empty, "0" and "1".
  if (t[0] == ' ' || t[0] == '?') {
    out->assign("?");
  } else if (std::strchr("0FNfn", t[0])) {
    out->assign("N");
  } else if (std::strchr("1TYty", t[0])) {
    out->assign("Y");
  } else {
    return DBF_ERR_VALUE;
  }
  return DBF_OK;
}

DbfCode CheckWritable(const DbfHandle* h) {
  // Also covers a null handle, so readOnly can be read on the next line.
  if (DbfCode rc = CheckCurrent(h)) return rc;
  return h->readOnly ? DBF_ERR_WRITE : DBF_OK;
}

bool ValidName(std::string_view name) {
  // The name is passed on as a C string; a zero byte inside it would cut it short and reach a
  // different file.
  return !name.empty() && name.find('\0') == std::string_view::npos;
}

// Opens and checks the file; the handle is complete or not made at all.
DbfCode OpenHandle(std::string_view name, bool readOnly, DbfHandle** out) {
  *out = nullptr;
  if (!ValidName(name)) return DBF_ERR_OPEN;
  const std::string path = DBF_FileName(name);
  // Not blocking, so that a name of a pipe or a device is refused, not waited on.
  const int fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return DBF_ERR_OPEN;
  DbfHandle* h = new (std::nothrow) DbfHandle;
  if (h == nullptr) {
    ::close(fd);
    return DBF_ERR_MEMORY;
  }
  h->fd = fd;
  h->readOnly = readOnly;
  // Closes the descriptor directly and not through DBF_Close, so a file that fails a check is
  // never written to.
  const auto fail = [&](DbfCode rc) {
    ::close(fd);
    delete h;
    return rc;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(DBF_ERR_OPEN);
  const u64 size = static_cast<u64>(st.st_size);
  if (size < DBF_HEADER_SIZE || !ReadAt(fd, h->header, DBF_HEADER_SIZE, 0) ||
      h->header[kMustBeZero] != 0)
    return fail(DBF_ERR_READ);
  const u32 headerLength = h->HeaderLength(), recordLength = h->RecordLength();
  // A record has at least its deletion flag, and the counted records must all lie within the file:
  // with a header of 65 and three records of 11 bytes it needs 98 bytes. The end mark behind them
  // is not demanded.
  if (headerLength < kEmptyHeaderLength || headerLength > size || recordLength < 1 ||
      h->Offset(h->Count()) > size)
    return fail(DBF_ERR_READ);
  try {
    std::vector<u8> descriptors(headerLength - DBF_HEADER_SIZE);
    if (!ReadAt(fd, descriptors.data(), descriptors.size(), DBF_HEADER_SIZE))
      return fail(DBF_ERR_READ);
    // Bytes that do not fill a whole descriptor are ignored.
    const std::size_t count = (headerLength - kEmptyHeaderLength) / DBF_DESCRIPTOR_SIZE;
    u32 offset = 0;
    for (std::size_t i = 0; i < count; i++) {
      const u8* d = descriptors.data() + i * DBF_DESCRIPTOR_SIZE;
      if (d[0] == DBF_END_OF_HEADER) break;  // a header with room to spare
      DbfField f;
      std::size_t n = 0;
      while (n < DBF_NAME_MAX && d[n] != 0) n++;
      f.name.assign(reinterpret_cast<const char*>(d), n);
      OemToAnsi(f.name.data(), f.name.size());
      f.type = static_cast<char>(d[kType]);
      f.length = d[kLength];
      f.decimals = d[kDecimals];
      f.offset = offset;
      offset += f.length;
      // Checked field by field, so no field can reach past the record buffer. A record longer than
      // its fields is accepted.
      if (1 + offset > recordLength) return fail(DBF_ERR_READ);
      h->fields.push_back(std::move(f));
    }
    // Sized once for the life of the handle; ReadRecord and Flush transfer exactly this many
    // bytes.
    h->record.assign(recordLength, ' ');
  } catch (const std::bad_alloc&) {
    return fail(DBF_ERR_MEMORY);
  }
  *out = h;
  return DBF_OK;
}

}  // namespace

std::string DBF_FileName(std::string_view name) {
  std::string path(name);
  const std::size_t last = path.find_last_of("/\\:");
  const std::size_t base = last == std::string::npos ? 0 : last + 1;
  // Only a dot in the last path part counts as an extension: "data.v1/sales" becomes
  // "data.v1/sales.dbf", while "sales.old" stays as it is.
  if (path.find('.', base) == std::string::npos) path += ".dbf";
  return path;
}

DbfCode DBF_Create(std::string_view name) {
  if (!ValidName(name)) return DBF_ERR_CREATE;
  const std::string path = DBF_FileName(name);
  // An existing file of that name is emptied.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return DBF_ERR_CREATE;
  // The zeros also supply the record count and the byte OpenHandle requires to be zero.
  u8 image[DBF_HEADER_SIZE + 2] = {};
  image[kVersion] = kVersionMade;
  StampToday(image);
  rt::RT_StoreLE16(image + kHeaderLength, static_cast<u16>(kEmptyHeaderLength));
  // A record starts out as its deletion flag alone; DBF_AddField adds each field's length to this.
  rt::RT_StoreLE16(image + kRecordLength, 1);
  image[DBF_HEADER_SIZE] = DBF_END_OF_HEADER;
  image[DBF_HEADER_SIZE + 1] = DBF_END_OF_FILE;
  if (!WriteAt(fd, image, sizeof image, 0)) {
    ::close(fd);
    ::unlink(path.c_str());
    return DBF_ERR_WRITE;
  }
  if (::close(fd) != 0) {
    ::unlink(path.c_str());
    return DBF_ERR_CLOSE;
  }
  return DBF_OK;
}

// Works on the file by name with a handle of its own, opened and closed within the call. A handle
// already open on the same file keeps its earlier header and field list.
DbfCode DBF_AddField(std::string_view file, std::string_view field, char type, u8 length,
                     u8 decimals) {
  if (field.empty() || field.size() > DBF_NAME_MAX || field.find('\0') != std::string::npos)
    return DBF_ERR_FIELD_DEF;
  switch (type) {
    case 'C':
      if (length < 1 || length > kMaxCharLength || decimals != 0) return DBF_ERR_FIELD_DEF;
      break;
    case 'D':
    case 'L':
      // The lengths of D and L are fixed, so the caller's length and decimals are ignored for
      // them.
      length = type == 'D' ? 8 : 1;
      decimals = 0;
      break;
    case 'F':
    case 'N':
      if (length < 1 || length > kMaxNumericLength) return DBF_ERR_FIELD_DEF;
      // Decimals need two more positions, for the point and one other: length 5 allows 3 decimals,
      // not 4. A field of length 1 can have none.
      if (length == 1 ? decimals != 0 : decimals + 2 > length) return DBF_ERR_FIELD_DEF;
      break;
    default:  // M included: memo fields are not supported
      return DBF_ERR_FIELD_DEF;
  }
  DbfHandle* h = nullptr;
  if (DbfCode rc = OpenHandle(file, false, &h)) return rc;
  const auto refuse = [&](DbfCode rc) {
    DBF_Close(h);
    return rc;
  };
  // The new descriptor goes where records would begin, so the file must hold none; records marked
  // deleted count too.
  if (h->Count() != 0) return refuse(DBF_ERR_FIELD_DEF);
  // Names that differ only in case count as the same field.
  for (const DbfField& f : h->fields)
    if (CompareBy(f.name, field, FoldCase) == 0) return refuse(DBF_ERR_FIELD_DEF);
  const u32 at = DBF_HEADER_SIZE + DBF_DESCRIPTOR_SIZE * static_cast<u32>(h->fields.size());
  const u32 headerLength = at + DBF_DESCRIPTOR_SIZE + 1;
  const u32 recordLength = h->RecordLength() + length;
  // The header stores both lengths in 16 bits.
  if (headerLength > 0xFFFF || recordLength > 0xFFFF) return refuse(DBF_ERR_FIELD_DEF);

  // The descriptor is followed by both marks, so a single write replaces the old end of header and
  // moves the end of file behind it.
  u8 image[DBF_DESCRIPTOR_SIZE + 2] = {};
  std::memcpy(image, field.data(), field.size());
  AnsiToOem(reinterpret_cast<char*>(image), field.size());
  image[kType] = static_cast<u8>(type);
  image[kLength] = length;
  image[kDecimals] = decimals;
  image[DBF_DESCRIPTOR_SIZE] = DBF_END_OF_HEADER;
  image[DBF_DESCRIPTOR_SIZE + 1] = DBF_END_OF_FILE;
  // Cuts off whatever an earlier, longer header left behind the new end mark.
  if (!WriteAt(h->fd, image, sizeof image, at) || ::ftruncate(h->fd, at + sizeof image) != 0)
    return refuse(DBF_ERR_WRITE);
  rt::RT_StoreLE16(h->header + kHeaderLength, static_cast<u16>(headerLength));
  rt::RT_StoreLE16(h->header + kRecordLength, static_cast<u16>(recordLength));
  if (type == 'F') h->header[kVersion] = kVersionMade;
  h->headerChanged = true;
  // The changed header reaches the file only here, so the result of closing is the result of the
  // whole call.
  return DBF_Close(h);
}

DbfCode DBF_Open(std::string_view name, bool readOnly, DbfHandle** out) {
  return DBF_OpenEx(name, readOnly, 0, out);
}

DbfCode DBF_OpenEx(std::string_view name, bool readOnly, u16 extra, DbfHandle** out) {
  (void)extra;
  if (out == nullptr) return DBF_ERR_OPEN;
  return OpenHandle(name, readOnly, out);
}

// The handle is gone afterwards whatever is returned; the first error met is the one reported.
DbfCode DBF_Close(DbfHandle* h) {
  if (h == nullptr) return DBF_OK;
  // Comes before the header is written, because a failed append lowers the record count again.
  DbfCode rc = Flush(h);
  if (h->headerChanged) {
    StampToday(h->header);
    if (!WriteAt(h->fd, h->header, DBF_HEADER_SIZE, 0) && rc == DBF_OK) rc = DBF_ERR_WRITE;
  }
  if (::close(h->fd) != 0 && rc == DBF_OK) rc = DBF_ERR_CLOSE;
  delete h;
  return rc;
}

DbfCode DBF_Remove(std::string_view name) {
  // The result of unlink is ignored, so removing a file that does not exist is also DBF_OK.
  if (ValidName(name)) ::unlink(DBF_FileName(name).c_str());
  return DBF_OK;
}

DbfCode DBF_FieldCount(const DbfHandle* h, u16* count) {
  if (h == nullptr || count == nullptr) return DBF_ERR_FIELD_NUMBER;
  *count = static_cast<u16>(h->fields.size());
  return DBF_OK;
}

namespace {

// One property of a field's description, for the field accessors below.
template <class T>
DbfCode FieldProperty(const DbfHandle* h, u16 field, T* out, T DbfField::*property) {
  const DbfField* f = FieldOf(h, field);
  if (f == nullptr || out == nullptr) return DBF_ERR_FIELD_NUMBER;
  *out = f->*property;
  return DBF_OK;
}

}  // namespace

DbfCode DBF_FieldName(const DbfHandle* h, u16 field, std::string* name) {
  return FieldProperty(h, field, name, &DbfField::name);
}

DbfCode DBF_FieldType(const DbfHandle* h, u16 field, char* type) {
  return FieldProperty(h, field, type, &DbfField::type);
}

DbfCode DBF_FieldLength(const DbfHandle* h, u16 field, u8* length) {
  return FieldProperty(h, field, length, &DbfField::length);
}

DbfCode DBF_FieldDecimals(const DbfHandle* h, u16 field, u8* decimals) {
  return FieldProperty(h, field, decimals, &DbfField::decimals);
}

// Builds an order of record numbers and leaves the file's records where they are; field 0 goes
// back to file order. Either way no record is current afterwards, and DBF_Next starts at the
// first.
DbfCode DBF_Sort(DbfHandle* h, u16 field, bool descending) {
  if (h == nullptr || (field != 0 && FieldOf(h, field) == nullptr)) return DBF_ERR_FIELD_NUMBER;
  // Flushed while the old order still tells which record the buffer is, and because the keys are
  // read from the file. The order is reset even if this fails.
  const DbfCode flushed = Flush(h);
  h->sorted = false;
  h->order.clear();
  h->current = false;
  h->position = 0;
  if (flushed) return flushed;
  if (field == 0) return DBF_OK;
  const DbfField& f = h->fields[field - 1];
  const bool numeric = f.type == 'N' || f.type == 'F';
  const bool known = numeric || std::strchr("CDLM", f.type) != nullptr;
  struct Key {
    u32 record;
    bool empty;
    double number;
    std::string text;
  };
  try {
    // Each record's value is read once; the comparisons work on the keys.
    std::vector<Key> keys(h->Count());
    std::vector<char> buffer(h->RecordLength());
    for (u32 i = 0; i < keys.size(); i++) {
      Key& k = keys[i];
      k.record = i;
      // DBF_ERR_NO_RECORD would look like an ordinary end of data to the caller, so here it
      // becomes a read error.
      if (DbfCode rc = ReadRecord(h, i, buffer)) return rc == DBF_ERR_NO_RECORD ? DBF_ERR_READ : rc;
      const char* bytes = buffer.data() + 1 + f.offset;
      DbfCode rc = DBF_OK;
      if (numeric) {
        rc = FieldNumber(f, bytes, &k.number, &k.empty);
      } else if (known) {
        rc = FieldText(f, bytes, &k.text, &k.empty);
      } else {  // a type letter of its own: by its bytes
        k.text.assign(bytes, f.length);
        k.empty = false;
      }
      if (rc) return rc;
    }
    const auto compare = [&](const Key& a, const Key& b) {
      // Empty values tie with each other and come before all others, thus last when descending.
      if (a.empty || b.empty) return a.empty == b.empty ? 0 : a.empty ? -1 : 1;
      if (numeric) return a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
      return CompareTexts(a.text, b.text);
    };
    // Stable, so records with equal keys stay in file order. Descending turns the comparison round
    // rather than the result, which keeps that true there as well.
    std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
      const int r = compare(a, b);
      return descending ? r > 0 : r < 0;
    });
    h->order.reserve(keys.size());
    for (const Key& k : keys) h->order.push_back(k.record);
  } catch (const std::bad_alloc&) {
    h->order.clear();
    return DBF_ERR_MEMORY;
  }
  // Set only once the order is complete; every earlier return leaves the handle in file order.
  h->sorted = true;
  return DBF_OK;
}

DbfCode DBF_First(DbfHandle* h) {
  if (h == nullptr) return DBF_ERR_NO_RECORD;
  return MoveFrom(h, 0);
}

DbfCode DBF_Next(DbfHandle* h) {
  if (h == nullptr) return DBF_ERR_NO_RECORD;
  return MoveFrom(h, h->position);
}

DbfCode DBF_Goto(DbfHandle* h, u32 record) {
  if (h == nullptr) return DBF_ERR_NO_RECORD;
  if (DbfCode rc = Flush(h)) return rc;
  h->current = false;
  h->position = 0;
  if (DbfCode rc = ReadRecord(h, record, h->record)) return rc;
  u32 index = record;
  // `position` counts in the sorted order, so the record's place there has to be searched for.
  if (h->sorted) {
    index =
        static_cast<u32>(std::find(h->order.begin(), h->order.end(), record) - h->order.begin());
    if (index == h->order.size()) return DBF_ERR_NO_RECORD;
  }
  h->position = index + 1;
  h->current = true;
  // A deleted record is reported as missing but stays current: DBF_Next goes on from it and
  // DBF_RecordNumber still names it.
  return h->record[0] == '*' ? DBF_ERR_NO_RECORD : DBF_OK;
}

DbfCode DBF_RecordNumber(const DbfHandle* h, u32* record) {
  if (h == nullptr || !h->current || record == nullptr) return DBF_ERR_NO_RECORD;
  *record = h->RecordAt(h->position - 1);
  return DBF_OK;
}

DbfCode DBF_GetText(const DbfHandle* h, u16 field, u32 reserved, std::size_t size, char* buffer,
                    bool* empty) {
  (void)reserved;
  const DbfField* f = FieldOf(h, field);
  if (f == nullptr) return DBF_ERR_FIELD_NUMBER;
  if (DbfCode rc = CheckCurrent(h)) return rc;
  std::string text;
  bool isEmpty = false;
  try {
    if (DbfCode rc = FieldText(*f, h->FieldBytes(*f), &text, &isEmpty)) return rc;
  } catch (const std::bad_alloc&) {
    return DBF_ERR_MEMORY;
  }
  if (buffer == nullptr || size == 0) return DBF_ERR_TRUNCATED;
  // `size` includes the terminating zero: "Smith" needs 6, and with 5 the caller gets "Smit" and
  // DBF_ERR_TRUNCATED.
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  if (empty) *empty = isEmpty;
  return n < text.size() ? DBF_ERR_TRUNCATED : DBF_OK;
}

DbfCode DBF_GetNumber(const DbfHandle* h, u16 field, double* value, bool* empty) {
  const DbfField* f = FieldOf(h, field);
  if (f == nullptr) return DBF_ERR_FIELD_NUMBER;
  if (DbfCode rc = CheckCurrent(h)) return rc;
  double v = 0.0;
  bool isEmpty = true;
  if (DbfCode rc = FieldNumber(*f, h->FieldBytes(*f), &v, &isEmpty)) return rc;
  if (value) *value = v;
  if (empty) *empty = isEmpty;
  return DBF_OK;
}

DbfCode DBF_PutText(DbfHandle* h, u16 field, std::string_view text) {
  const DbfField* f = FieldOf(h, field);
  if (f == nullptr) return DBF_ERR_FIELD_NUMBER;
  if (DbfCode rc = CheckWritable(h)) return rc;
  // The value is laid out here first, so a refused one leaves the record as it was.
  std::string stored;
  try {
    DbfCode rc = DBF_OK;
    switch (f->type) {
      case 'C':
        // Text too long for a C field is cut without an error; shorter text is padded with blanks.
        stored.assign(text.substr(0, std::min<std::size_t>(text.size(), f->length)));
        stored.resize(f->length, ' ');
        break;
      case 'D':
        rc = LayoutDate(text, &stored);
        break;
      case 'L':
        rc = LayoutLogical(text, &stored);
        break;
      case 'N':
      case 'F':
        rc = LayoutNumber(*f, text, &stored);
        break;
      case 'M':
        return DBF_ERR_FIELD_DEF;
      default:
        return DBF_ERR_VALUE;
    }
    if (rc) return rc;
  } catch (const std::bad_alloc&) {
    return DBF_ERR_MEMORY;
  }
  if (stored.size() != f->length) return DBF_ERR_VALUE;  // a D or L field of a foreign length
  std::memcpy(h->FieldBytes(*f), stored.data(), f->length);
  h->recordChanged = true;
  return DBF_OK;
}

DbfCode DBF_BlankField(DbfHandle* h, u16 field) {
  const DbfField* f = FieldOf(h, field);
  if (f == nullptr) return DBF_ERR_FIELD_NUMBER;
  if (f->type == 'M') return DBF_ERR_FIELD_DEF;
  if (DbfCode rc = CheckWritable(h)) return rc;
  // FieldText and FieldNumber take an all-blank N, F or L field as empty, and FieldText does so
  // for C and D.
  std::memset(h->FieldBytes(*f), ' ', f->length);
  h->recordChanged = true;
  return DBF_OK;
}

DbfCode DBF_AppendBlank(DbfHandle* h) {
  if (h == nullptr) return DBF_ERR_NO_RECORD;
  if (h->readOnly) return DBF_ERR_WRITE;
  if (DbfCode rc = Flush(h)) return rc;
  if (h->Count() == 0xFFFFFFFFu) return DBF_ERR_WRITE;
  // The new record has no place in the sorted snapshot, so the handle returns to file order.
  h->sorted = false;
  h->order.clear();
  std::fill(h->record.begin(), h->record.end(), ' ');
  // Counted in memory first; the record itself is written by the next Flush, which takes the count
  // back on failure. With three records the count and position become 4, and the record number is
  // 3.
  h->SetCount(h->Count() + 1);
  h->position = h->Count();
  h->current = true;
  h->recordChanged = h->recordAppended = h->headerChanged = true;
  return DBF_OK;
}

DbfCode DBF_Delete(DbfHandle* h) {
  if (DbfCode rc = CheckWritable(h)) return rc;
  // A new record that was never flushed is not in the file, so it is simply uncounted and no
  // deletion mark is needed.
  if (h->recordAppended) {
    h->SetCount(h->Count() - 1);
    h->headerChanged = true;
    h->recordAppended = h->recordChanged = h->current = false;
    h->position = 0;
    return DBF_OK;
  }
  // The record stays current, so DBF_Next continues behind it, and the mark reaches the file with
  // the next Flush.
  h->record[0] = '*';
  h->recordChanged = true;
  return DBF_OK;
}

}  // namespace sql
