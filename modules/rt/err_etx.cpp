// err_etx.cpp: the error-text file (".etx") and its index (".emt").
//
// An ".etx" file is plain OEM text. A header line is "@k@n@0@" followed by
// anything up to the line feed: k = 1 starts module n (key n << 16), k = 0 or
// 2 is entry n of the current module (key module + n). The text of a header
// runs from the next line up to the next "@" or the end of the file; line
// feeds are dropped, carriage returns kept, and "//" starts a comment that
// runs to the end of its line. Anything else, "@" lines that are not of this
// form included, is ordinary text.
//
// The index is a keyed file of records {u32 key (big-endian, see below), u32
// offset of the text in the ".etx" file}, plus one record that holds the
// ".etx" file's size and time. It is current when its file time and that
// record match the ".etx" file; otherwise a lookup scans the whole file,
// builds a new index under a unique name in the same folder, gives it the
// ".etx" file's time and renames it over the old one, so that nobody ever
// opens a half-built index. Where the folder cannot be written the lookup
// scans the file each time and says nothing.
#include <cstdio>
#include <cstring>
#include <string>

#include "rt/byteorder.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/fstream.h"
#include "rt/keyfile.h"
#include "rt/mem.h"
#include "rt/paths.h"
#include "rt/rt_services.h"

namespace rt {

namespace {

constexpr u32 kCacheBudget = 4000;
constexpr u32 kKeyLength = 4;
constexpr u32 kEntryRecord = 8;   // {key, offset}
constexpr u32 kStampRecord = 20;  // {kStampKey, size low, size high, date, time}
constexpr u32 kMaxRecord = kStampRecord;
// The stamp record's key. Entries of modules above 255 are never indexed (no
// code can name them), so no entry key reaches it.
constexpr u32 kStampKey = 0xFFFFFFFF;
constexpr u32 kLastIndexedKey = 0x00FFFFFF;
constexpr u32 kMaxNumber = 0xFFFF;  // n of a header: 16 bits
constexpr u32 kMaxDigits = 5;
constexpr ErrorCode kWindowsFrame = 0x103E3;  // %18 the Windows error, %99 its text
constexpr u32 kSystemMessageSize = 256;
// A text longer than this (before its references are replaced) is cut.
constexpr std::size_t kRawTextMax = 4 * ERR_TEXT_MAX;

// Disk errors of opening or stamping a file that the lookup answers for
// itself instead of raising.
constexpr std::initializer_list<ErrorCode> kFileErrors = {
    OSL_ERR_FILE_NOT_FOUND, OSL_ERR_PATH_NOT_FOUND, OSL_ERR_ACCESS_DENIED,
    OSL_ERR_SHARING,        OSL_ERR_NOT_READY,      OSL_ERR_DISK_FULL};

// The index opened by the last lookup (a child of the error buffer), or null.
KeyFile* g_index = nullptr;

// What the scan that fills a new index needs to put it in place.
struct Build {
  char tempName[OSL_NAME_MAX];
  OslDateTime etxTime;
  u64 etxSize;
};
Build g_build;

// Keys are stored big-endian, so that the keyed file's bytewise order is the
// numeric order of the keys. The index declares no field types, so the
// keyed file's key-form conversion (the keyTransform service) never touches its
// records: building and looking up read and write the same bytes whether or
// not the value types have installed that conversion. Every other word is
// little-endian, as in every stored format.
void MakeStamp(u8* rec, const OslDateTime& time, u64 size) {
  RT_StoreBE32(rec, kStampKey);
  RT_StoreLE64(rec + 4, size);
  RT_StoreLE32(rec + 12, time.date);
  RT_StoreLE32(rec + 16, time.time);
}

void CloseIndex() {
  if (KeyFile* k = g_index) {
    g_index = nullptr;
    KF_Close(k);
  }
}

// The file's last-write time; false when it does not exist.
bool FileTime(const char* name, OslDateTime* out) {
  FS_Catch({OSL_ERR_FILE_NOT_FOUND, OSL_ERR_PATH_NOT_FOUND});
  return !(FS_GetFileTime(name, out) & ERR_FLAG_ERROR);
}

bool SameTime(const OslDateTime& a, const OslDateTime& b) {
  return a.date == b.date && a.time == b.time;
}

// Opens the index when it belongs to this very ".etx" file (same time, same
// size); true when it is then open in g_index.
bool OpenCurrent(const char* emt, const OslDateTime& etxTime, u64 etxSize) {
  KeyFile* kf = nullptr;
  bool current = false;
  // A damaged index is no index: it is built again.
  EXC_Region(EXC_REPORT_SILENT, [&] {
    KF_Open(&kf, emt, kCacheBudget, 0x20);
    u8 rec[kMaxRecord] = {};
    u8 want[kStampRecord];
    MakeStamp(want, etxTime, etxSize);
    RT_StoreBE32(rec, kStampKey);
    u32 length = 0;
    KF_Catch({KF_ERR_NOTFOUND});
    if (KF_Find(kf, rec, sizeof rec, &length, kKeyLength, "=") && length == kStampRecord &&
        std::memcmp(rec, want, kStampRecord) == 0) {
      MEM_SetOwner(kf, ERR_Buffer);  // outlives this region and the lookup
      current = true;
    } else {
      KF_Close(kf);
    }
  });
  if (current) g_index = kf;
  return current;
}

// A new, empty index under a unique name in the folder of `emt`; null when
// that folder cannot be written.
KeyFile* StartBuild(const char* emt, const OslDateTime& etxTime, u64 etxSize) {
  // "<base>_emt.XYZ": no temporary name can pass for the index itself, not
  // even through the case-blind fallback of opening a name.
  char stem[OSL_NAME_MAX];
  OSL_SplitPath(stem, emt, OSL_PART_FOLDER | OSL_PART_BASE);
  if (std::strlen(stem) + 8 >= OSL_NAME_MAX) return nullptr;
  std::strcat(stem, "_emt");
  FileStream* s = nullptr;
  FS_Catch(kFileErrors);
  if (FS_Open(&s, stem, 0x12, {FS_OPT_UNIQUE}) & ERR_FLAG_ERROR) return nullptr;
  std::strcpy(g_build.tempName, FS_Name(s));
  FS_Close(s);
  g_build.etxTime = etxTime;
  g_build.etxSize = etxSize;
  KeyFile* kf = nullptr;
  // Made over the name just taken. From here on an error before the index
  // is complete deletes the file (the keyed file discards it on abort).
  KF_Create(&kf, g_build.tempName, kCacheBudget, kMaxRecord, 0);
  return kf;
}

void DeleteQuietly(const char* name) {
  FS_Catch(kFileErrors);
  FS_Delete(name);
}

// The scan has filled the new index: stamp it, write it, give it the ".etx"
// file's time and only then move it over the old index.
void FinishBuild(KeyFile* kf, const char* emt) {
  u8 stamp[kStampRecord];
  MakeStamp(stamp, g_build.etxTime, g_build.etxSize);
  KF_Insert(kf, stamp, kStampRecord, kKeyLength);
  KF_Close(kf);
  FS_Catch(kFileErrors);
  if (FS_SetFileTime(g_build.tempName, &g_build.etxTime) & ERR_FLAG_ERROR) {
    DeleteQuietly(g_build.tempName);
    return;
  }
  // rename() replaces the old index in one step; a reader sees the old file
  // or the new one, never a missing or partial one.
  if (OSL_RawReplaceFile(emt, g_build.tempName) != 0) {
    DeleteQuietly(g_build.tempName);
    return;
  }
  OpenCurrent(emt, g_build.etxTime, g_build.etxSize);
}

KeyFile* OpenIndex(const char* etx, const char* emt, u64 etxSize) {
  CloseIndex();
  if (!ERR_Buffer) return nullptr;  // nothing to keep an index under yet
  OslDateTime etxTime{}, emtTime{};
  if (!FileTime(etx, &etxTime)) return nullptr;
  // Offsets in the index are 32-bit: a larger file is only ever scanned.
  if (etxSize > 0xFFFFFFFFu) return nullptr;
  if (FileTime(emt, &emtTime) && SameTime(etxTime, emtTime) && OpenCurrent(emt, etxTime, etxSize)) {
    return nullptr;
  }
  return StartBuild(emt, etxTime, etxSize);
}

// ---- reading the ".etx" file ---------------------------------------------------

// A forward reader over the file with one byte of look-ahead.
struct EtxReader {
  FileStream* s = nullptr;
  u8 buf[512];
  u32 pos = 0;
  u32 len = 0;
  u64 base = 0;  // file offset of buf[0]
  bool end = false;

  bool Fill() {
    if (end) return false;
    base += len;
    pos = len = 0;
    u32 n = 0;
    FS_Read(s, buf, sizeof buf, &n);
    len = n;
    if (n == 0) end = true;
    return n != 0;
  }
  int Peek() { return pos < len || Fill() ? buf[pos] : -1; }
  int Get() { return pos < len || Fill() ? buf[pos++] : -1; }
  u64 Tell() const { return base + pos; }
  void Seek(u64 offset) {
    FS_Seek(s, {FS_SEEK_SET, static_cast<i64>(offset)});
    base = offset;
    pos = len = 0;
    end = false;
  }
  void SkipLine() {
    for (int c = Get(); c != -1 && c != '\n'; c = Get()) {
    }
  }
};

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// At the start of a line: reads a header line "@k@n@0@..." with k 0, 1 or 2
// and n at most 65535 (a larger n would run into the next module's keys), up
// to and including its line feed. False when the line is not one; the reader
// then stands somewhere before the line's end.
bool ReadHeader(EtxReader& r, u32* kind, u32* n) {
  if (r.Peek() != '@') return false;
  r.Get();
  int k = r.Peek();
  if (k < '0' || k > '2') return false;
  r.Get();
  if (r.Peek() != '@') return false;
  r.Get();
  u32 v = 0, digits = 0;
  while (IsDigit(r.Peek())) {
    if (++digits > kMaxDigits) return false;
    v = v * 10 + static_cast<u32>(r.Get() - '0');
  }
  if (digits == 0 || v > kMaxNumber) return false;
  for (int want : {'@', '0', '@'}) {
    if (r.Peek() != want) return false;  // a line end is not consumed
    r.Get();
  }
  r.SkipLine();
  *kind = static_cast<u32>(k - '0');
  *n = v;
  return true;
}

[[noreturn]] void RaiseDuplicate(u32 kind, u32 module, u32 number) {
  // Shown at once, even inside the lookup's silent region: the file needs
  // mending.
  EXC_SetReportMode(EXC_TopTry, EXC_REPORT_SHOW);
  if (kind == 1) {
    ERR_RaiseText("The entry for module %1 exists more than once in the ETX-file", KF_ERR_DUPLICATE,
                  {ArgInt(1, module)});
  }
  ERR_RaiseText("The entry for error %2 module %1 exists more than once in the ETX-file",
                KF_ERR_DUPLICATE, {ArgInt(1, module), ArgInt(2, number)});
}

// Scans the file from its start for `key`. Without an index to fill the scan
// looks in the key's module only (the start of the file counts as module 0)
// and stops where another module begins; with one it reads the whole file and
// inserts every header's key. True with the offset of the text when found.
bool Scan(EtxReader& r, u32 key, KeyFile* fill, u64* offset) {
  r.Seek(0);
  const u32 targetModule = key & 0xFFFF0000;
  u32 module = 0;
  bool inTarget = targetModule == 0;
  bool found = false;
  while (r.Peek() != -1) {
    u32 kind = 0, n = 0;
    if (!ReadHeader(r, &kind, &n)) {
      r.SkipLine();
      continue;
    }
    u32 k;
    if (kind == 1) {
      if (!fill && inTarget && (n << 16) != targetModule) return false;
      module = n << 16;
      if (module == targetModule) inTarget = true;
      k = module;
    } else {
      k = module + n;
    }
    if (!found && k == key && module == targetModule) {
      found = true;
      *offset = r.Tell();
      if (!fill) return true;
    }
    if (fill && k <= kLastIndexedKey) {
      u8 rec[kEntryRecord];
      RT_StoreBE32(rec, k);
      RT_StoreLE32(rec + 4, static_cast<u32>(r.Tell()));
      KF_Catch({KF_ERR_DUPLICATE});
      if (KF_Insert(fill, rec, kEntryRecord, kKeyLength) == KF_ERR_DUPLICATE) {
        RaiseDuplicate(kind, module >> 16, n);
      }
    }
  }
  return found;
}

// The text at `offset`, up to the next "@" or the end of the file, line feeds
// and comments left out.
void ReadText(EtxReader& r, u64 offset, std::string& raw) {
  r.Seek(offset);
  for (int c = r.Get(); c != -1 && c != '@'; c = r.Get()) {
    if (c == '\n') continue;
    if (c == '/' && r.Peek() == '/') {
      // The comment runs to the end of its line; a carriage return there stays.
      while (r.Peek() != -1 && r.Peek() != '\r' && r.Peek() != '\n') r.Get();
      continue;
    }
    if (raw.size() >= kRawTextMax) break;
    raw += static_cast<char>(c);
  }
}

// The names of the error-text file and of its index; false when there is none.
bool TextFileNames(char* etx, char* emt) {
  etx[0] = 0;
  RT_Services().findTextFile(etx, OSL_NAME_MAX, ".etx");
  etx[OSL_NAME_MAX - 1] = 0;
  if (etx[0] == 0) return false;
  // The index: the same path with its last "." part replaced by ".emt".
  OSL_SplitPath(emt, etx, OSL_PART_FOLDER | OSL_PART_BASE);
  if (std::strlen(emt) + 4 >= OSL_NAME_MAX) return false;
  std::strcat(emt, ".emt");
  return true;
}

// One attempt at the file: 1 found (the text is in the buffer), 0 not in the
// file or no file.
u32 LookupInFile(u32 key, bool useIndex, char* buffer, u32 size, ErrArgs args) {
  char etx[OSL_NAME_MAX], emt[OSL_NAME_MAX];
  CloseIndex();
  if (!TextFileNames(etx, emt)) return 0;
  EtxReader r;
  FS_Catch(kFileErrors);
  if (FS_Open(&r.s, etx, 0x20) & ERR_FLAG_ERROR) return 0;
  u64 etxSize = 0;
  FS_Size(r.s, &etxSize);
  KeyFile* fill = useIndex ? OpenIndex(etx, emt, etxSize) : nullptr;

  u64 offset = 0;
  bool found = false;
  if (useIndex && g_index) {
    u8 rec[kMaxRecord] = {};
    RT_StoreBE32(rec, key);
    u32 length = 0;
    KF_Catch({KF_ERR_NOTFOUND});
    if (KF_Find(g_index, rec, sizeof rec, &length, kKeyLength, "=") && length == kEntryRecord) {
      found = true;
      offset = RT_LoadLE32(rec + 4);
    }
  } else {
    found = Scan(r, key, fill, &offset);
    if (fill) FinishBuild(fill, emt);
  }
  std::string raw;
  if (found) ReadText(r, offset, raw);
  FS_Close(r.s);
  if (found) ERR_ReplaceReferences(buffer, size, raw.c_str(), args);
  return found ? 1 : 0;
}

}  // namespace

void ERR_ForgetEtxIndex() { g_index = nullptr; }

KeyFile* ERR_OpenEtxIndex(const char* etxName, const char* emtName) {
  FileStream* s = nullptr;
  FS_Catch(kFileErrors);
  if (FS_Open(&s, etxName, 0x20) & ERR_FLAG_ERROR) {
    CloseIndex();
    return nullptr;
  }
  u64 size = 0;
  FS_Size(s, &size);
  FS_Close(s);
  return OpenIndex(etxName, emtName, size);
}

u32 ERR_LookupFileText(char* buffer, u32 size, ErrorCode code, u32 useIndex, ErrArgs args) {
  if (size) buffer[0] = 0;
  const u32 key = ERR_Module(code) << 16 | ERR_Number(code);
  u32 found = 0;
  if (MEM_RootsExist()) {
    // Each attempt runs in its own silent region: whatever raises in it (a
    // folder that cannot be written, a damaged index, a duplicate entry,
    // which shows its own message) leaves only "not found by this attempt".
    bool done = false;
    if (useIndex && ERR_Buffer && EXC_RuntimeReady) {
      int rc = EXC_Region(EXC_REPORT_SILENT, [&] {
        found = LookupInFile(key, true, buffer, size, args);
        done = true;
      });
      if (rc) {
        CloseIndex();
        found = 0;
        done = false;
      }
    }
    if (!done && EXC_Region(EXC_REPORT_SILENT,
                            [&] { found = LookupInFile(key, false, buffer, size, args); })) {
      found = 0;
    }
    if (!found && size) buffer[0] = 0;
  }
  return found ? 1 : 0;
}

u32 ERR_LookupText(char* buffer, u32 size, ErrorCode code, u32 useIndex, ErrArgs args) {
  if (ERR_LookupFileText(buffer, size, code, useIndex, args)) return 1;
  if (ERR_LookupBuiltin(buffer, size, code & 0xFFFFFF, args)) return 1;

  // A code that carries a Windows error number: the frame text around the
  // caller's own message (argument 99) or the system's.
  const i32 windowsError = OSL_SystemErrorNumber(code);
  if (windowsError > 0) {
    if (ERR_FindArg(args, 99)) {
      const ErrArg framed[] = {ArgInt(18, windowsError), ArgSplice(args)};
      return ERR_LookupText(buffer, size, kWindowsFrame, useIndex, framed);
    }
    char message[kSystemMessageSize];
    const ErrorCode asSystem = ERR_FLAG_ERROR | OSL_MODULE << 16 | static_cast<u32>(windowsError);
    if (OSL_SystemMessage(message, sizeof message, asSystem)) {
      const ErrArg framed[] = {ArgInt(18, windowsError), ArgText(99, message), ArgSplice(args)};
      return ERR_LookupText(buffer, size, kWindowsFrame, useIndex, framed);
    }
  }
  if (size) buffer[0] = 0;
  return 0;
}

}  // namespace rt
