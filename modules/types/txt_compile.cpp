// txt_compile.cpp: reading message-text source files: the line form, the
// compile of a ".stx" file into its keyed ".smt" file with the check entry,
// the sync of a slot's compiled file with its source (with the private
// temporary compile for folders that cannot be written), the ".cfg" override
// table and the integrity test.
#include <cstdio>
#include <cstring>

#include "rt/byteorder.h"
#include "rt/exc.h"
#include "rt/fstream.h"
#include "rt/osl.h"
#include "rt/paths.h"
#include "rt/taglist.h"
#include "types/tstr.h"
#include "types/txt_int.h"

namespace rt {

namespace {

// Private compiled files of this runtime start: sources whose folder could not
// be written, compiled into the temporary folder instead.
struct PrivateFile {
  char source[OSL_NAME_MAX];
  char compiled[OSL_NAME_MAX];
};
PrivateFile g_private[LNG_SLOT_COUNT];

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

CatchList catchOf(std::initializer_list<ErrorCode> codes) {
  CatchList c{0, {}};
  for (ErrorCode code : codes) ERR_CatchAdd(&c, code);
  return c;
}

// Reads n decimal digits at the reader's column; raises the line-form error
// at the first byte that is not a digit.
u32 readNumber(TxtLineReader* r, const char*& p, u32 n) {
  u32 v = 0;
  for (u32 i = 0; i < n; i++) {
    if (!isDigit(*p)) TXT_RaiseLine(TXT_ERR_LINE_FORM, r);
    v = v * 10 + static_cast<u32>(*p - '0');
    p++;
    r->column++;
  }
  return v;
}

void expectChar(TxtLineReader* r, const char*& p, char c) {
  if (*p != c) TXT_RaiseLine(TXT_ERR_LINE_FORM, r);
  p++;
  r->column++;
}

// Reads the next line into the reader: 1 when there is one, 0 at the end. A
// line longer than TXT_LINE_MAX raises the line-form error at the column
// after the limit.
u32 readLine(FileStream* s, TxtLineReader* r) {
  u32 count = 0;
  ErrorCode rc = FS_Read(s, r->line, sizeof r->line, &count, {FS_RW_LINE, FS_RW_TEXT});
  if (rc == FS_EOF && count == 0) return 0;
  r->lineNumber++;
  r->column = 1;
  if (rc != FS_EOL && rc != FS_EOF) {
    // The buffer (one byte more than a line may have) filled before a line
    // end: the line is too long.
    r->column = TXT_LINE_MAX + 1;
    TXT_RaiseLine(TXT_ERR_LINE_FORM, r);
  }
  return 1;
}

// Decodes the escapes of a parsed text into out (TXT_LINE_MAX + 2 bytes) and
// applies the length tests; returns the length.
u32 decodeText(TxtLineReader* r, const TxtLineInfo& info, char* out) {
  u32 n = TSTR_DecodeAngles(out, info.text);
  r->column = static_cast<u32>(info.text - r->line) + 1;
  if (n >= TXT_TEXT_LIMIT) TXT_RaiseLine(TXT_ERR_LINE_LONG, r);
  if (n > info.maxLength) TXT_RaiseLine(TXT_ERR_OVER_MAX, r);
  return n;
}

// The check entry's source line must be exactly TXT_CHECK_LINE.
void checkEntryLine(TxtLineReader* r) {
  const char* line = r->line[0] == 0x1A ? r->line + 1 : r->line;
  const char* want = TXT_CHECK_LINE;
  u32 i = 0;
  while (line[i] && line[i] == want[i]) i++;
  if (line[i] == 0 && want[i] == 0) return;
  r->column = static_cast<u32>(line - r->line) + i + 1;
  TXT_RaiseLine(TXT_ERR_CHECK_ENTRY, r);
}

// A record: {id, max, scrambled text, 0}; returns its length.
u32 makeRecord(u8* rec, TextId id, u32 maxLength, const char* text, u32 n) {
  RT_StoreLE32(rec, id);
  RT_StoreLE32(rec + 4, maxLength);
  for (u32 i = 0; i < n; i++) {
    rec[TXT_RECORD_HEAD + i] = static_cast<u8>(static_cast<u8>(text[i]) ^ static_cast<u8>(id + i));
  }
  rec[TXT_RECORD_HEAD + n] = 0;
  return n + TXT_RECORD_HEAD + 1;
}

// Opens a new file with a unique name beside `model` (its folder, its base
// name) and closes it again; the name goes into out. Returns 0 or the caught
// code of a folder that cannot be written.
ErrorCode makeUniqueName(char* out, const char* model) {
  FileStream* s = nullptr;
  FS_Catch({OSL_ERR_ACCESS_DENIED});
  ErrorCode rc = FS_Open(&s, model, OSL_FILE_READWRITE, {FS_OPT_UNIQUE});
  if (rc & ERR_FLAG_ERROR) return rc;
  std::strcpy(out, FS_Name(s));
  FS_Close(s);
  return 0;
}

// The compile itself. `model` names the folder and base name of the
// intermediate files; the result goes to `target`. A folder that cannot be
// written gives OSL_ERR_ACCESS_DENIED before anything else is done.
ErrorCode compileInto(const char* target, const char* model, const char* sourceName, u32 stamp) {
  char work[OSL_NAME_MAX];
  ErrorCode rc = makeUniqueName(work, model);
  if (rc) return rc;

  KeyFile* kf = nullptr;
  KF_Create(&kf, work, TXT_COMPILE_BUDGET, TXT_RECORD_MAX, 0);
  KF_SetFieldTypes(kf, 1, TXT_KeyFields, 0);

  FileStream* src = nullptr;
  FS_Open(&src, sourceName, stamp ? OSL_FILE_READWRITE : OSL_FILE_SHARE_READ,
          {FS_OPT_BUFFER, 8192});
  TxtLineReader r{};
  r.file = sourceName;
  bool sawCheck = false;
  while (readLine(src, &r)) {
    TxtLineInfo info{};
    if (TXT_ParseLine(&r, &info)) continue;
    if (info.id == TXT_ID_CHECK) {
      checkEntryLine(&r);
      if (sawCheck) TXT_RaiseLine(TXT_ERR_DUPLICATE, &r);
      sawCheck = true;
      continue;
    }
    char text[TXT_LINE_MAX + 2];
    u32 n = decodeText(&r, info, text);
    u8 rec[TXT_RECORD_HEAD + TXT_TEXT_LIMIT + 1];
    u32 len = makeRecord(rec, info.id, info.maxLength, text, n);
    ErrorCode ins;
    {
      TxtKeyFileScope busy;
      KF_Catch({KF_ERR_DUPLICATE});
      ins = KF_Insert(kf, rec, len, 4);
    }
    if (ins == KF_ERR_DUPLICATE) {
      r.column = 1;
      TXT_RaiseLine(TXT_ERR_DUPLICATE, &r);
    }
  }
  FS_Close(src);

  // The check entry over every other record.
  char check[TXT_CHECK_MAX];
  TXT_ComputeCheck(kf, check, sizeof check);
  u8 rec[TXT_RECORD_HEAD + TXT_CHECK_MAX + 1];
  u32 len =
      makeRecord(rec, TXT_ID_CHECK, TXT_CHECK_MAX, check, static_cast<u32>(std::strlen(check)));
  {
    TxtKeyFileScope busy;
    KF_Insert(kf, rec, len, 4);
  }

  // A compact copy under a second unique name, then into place in one step,
  // so that a runtime starting meanwhile in another process opens the old
  // compiled file or the new one, never none.
  char copy[OSL_NAME_MAX];
  rc = makeUniqueName(copy, model);
  if (rc) ERR_RaiseArgs(rc, {ArgText(1, model)});
  {
    TxtKeyFileScope busy;
    KF_SaveAs(kf, copy, 4);
    KF_Close(kf);
  }
  const CatchList notFound = catchOf({OSL_ERR_FILE_NOT_FOUND});
  OSL_Delete(&notFound, 0, work);
  if (ErrorCode moved = OSL_RawReplaceFile(target, copy)) {
    OSL_Delete(&notFound, 0, copy);
    ERR_RaiseArgs(moved, {ArgText(1, target)});
  }
  return 0;
}

// The compiled file's name for a source: its extension replaced by ".smt".
void compiledNameOf(char* out, const char* source) {
  OSL_SplitPath(out, source, OSL_PART_FOLDER | OSL_PART_BASE);
  if (std::strlen(out) + 4 >= OSL_NAME_MAX) ERR_RaiseArgs(FS_ERR_NAMELONG, {ArgText(1, source)});
  std::strcat(out, ".smt");
}

PrivateFile* privateFor(const char* source) {
  for (PrivateFile& p : g_private) {
    if (p.source[0] && std::strcmp(p.source, source) == 0) return &p;
  }
  return nullptr;
}

// A time read with "file not found" caught: false when the file is missing.
bool fileTime(const char* name, OslDateTime* out) {
  const CatchList notFound = catchOf({OSL_ERR_FILE_NOT_FOUND});
  *out = {};
  return OSL_GetFileTime(&notFound, 0, name, out) == 0;
}

bool sameTime(const OslDateTime& a, const OslDateTime& b) {
  return a.date == b.date && a.time == b.time;
}

// Compiles a source for a slot: beside it when its folder can be written,
// else into a private temporary file. Returns the compiled file used.
void compileSource(char* compiled, const char* source, u32 stamp) {
  char beside[OSL_NAME_MAX];
  compiledNameOf(beside, source);
  ErrorCode rc = compileInto(beside, beside, source, stamp);
  if (rc == 0) {
    std::strcpy(compiled, beside);
    return;
  }
  // A read-only installation: a private compile that serves this runtime
  // start.
  char model[OSL_NAME_MAX];
  const char* temp = FS_TempFolder();
  if (std::strlen(temp) + 8 >= OSL_NAME_MAX) ERR_RaiseArgs(FS_ERR_NAMELONG, {ArgText(1, temp)});
  std::snprintf(model, sizeof model, "%sVELDRTXT", temp);
  PrivateFile* p = privateFor(source);
  if (!p) {
    for (PrivateFile& q : g_private) {
      if (!q.source[0]) {
        p = &q;
        break;
      }
    }
  }
  char target[OSL_NAME_MAX];
  if (p && p->compiled[0]) {
    std::strcpy(target, p->compiled);
  } else {
    rc = makeUniqueName(target, model);
    if (rc) ERR_RaiseArgs(rc, {ArgText(1, model)});
  }
  compileInto(target, model, source, stamp);
  if (p) {
    std::strcpy(p->source, source);
    std::strcpy(p->compiled, target);
  }
  std::strcpy(compiled, target);
}

}  // namespace

const u16 TXT_KeyFields[4] = {TYP_INTEGER, 0, 0, 4};

void TXT_RaiseLine(ErrorCode code, const TxtLineReader* r) {
  ERR_RaiseArgs(code, {ArgText(11, r->file ? r->file : ""), ArgInt(12, r->lineNumber),
                       ArgText(13, r->line), ArgInt(14, r->column)});
}

u32 TXT_ParseLine(TxtLineReader* r, TxtLineInfo* out) {
  const char* p = r->line;
  r->column = 1;
  if (*p == 0x1A) {
    p++;
    r->column++;
  }
  const char* q = p;
  while (isBlank(*q)) q++;
  if (*q == 0) return 1;

  u32 module = readNumber(r, p, 5);
  if (module >= 32768) TXT_RaiseLine(TXT_ERR_LINE_FORM, r);
  expectChar(r, p, '-');
  u32 number = readNumber(r, p, 5);
  if (number >= 32768) TXT_RaiseLine(TXT_ERR_LINE_FORM, r);
  expectChar(r, p, '-');
  u32 maxLength = readNumber(r, p, 3);
  if (maxLength == 0 || maxLength > TXT_TEXT_LIMIT) {
    r->column -= 3;
    TXT_RaiseLine(TXT_ERR_LINE_FORM, r);
  }
  expectChar(r, p, '-');
  readNumber(r, p, 1);
  expectChar(r, p, ':');
  expectChar(r, p, ' ');
  out->id = module << 16 | number;
  out->maxLength = maxLength;
  out->text = p;
  return 0;
}

void TXT_ComputeCheck(KeyFile* kf, char* out, u32 outSize) {
  // FNV-1a over every record but the check entry, in key order.
  u32 hash = 2166136261u;
  u32 count = 0;
  u8 rec[TXT_RECORD_MAX + 4];
  u32 len = 0;
  RT_StoreLE32(rec, 0);
  TxtKeyFileScope busy;
  KF_Catch({KF_ERR_NOTFOUND});
  bool any = KF_Find(kf, rec, sizeof rec, &len, 4, "=>") != 0;
  while (any) {
    const TextId id = RT_LoadLE32(rec);
    if (id != TXT_ID_CHECK) {
      count++;
      for (u32 i = 0; i < len; i++) hash = (hash ^ rec[i]) * 16777619u;
    }
    any = KF_Next(kf, rec, sizeof rec, &len, 4, 1) != 0;
  }
  std::snprintf(out, outSize, "%u:%08X", count, hash);
}

void TXT_CompileIndex(const char* compiledName, const char* sourceName, u32 stamp) {
  ErrorCode rc = compileInto(compiledName, compiledName, sourceName, stamp);
  if (rc) ERR_RaiseArgs(rc, {ArgText(1, compiledName)});
}

void TXT_SyncIndex(i32 slot, u32 force, u32 stamp) {
  TXT_CheckSlot(slot);
  TxtSlot& s = TXT_Slots[slot];
  const bool wasOpen = s.kf != nullptr;
  TXT_DropIndex(slot);
  if (LNG_SlotLanguage(slot) == 0) {
    s.folder[0] = 0;
    s.loaded = 0;
  }

  char source[OSL_NAME_MAX];
  const char* folder = LNG_FindLanguageFile(source, sizeof source, slot, nullptr, ".stx", 1);
  char compiled[OSL_NAME_MAX];
  compiledNameOf(compiled, source);
  if (PrivateFile* p = privateFor(source)) std::strcpy(compiled, p->compiled);

  OslDateTime sourceTime, compiledTime;
  const bool haveSource = fileTime(source, &sourceTime);
  const bool haveCompiled = fileTime(compiled, &compiledTime);
  if (haveSource && (force || !haveCompiled || !sameTime(sourceTime, compiledTime))) {
    compileSource(compiled, source, stamp);
    // The compiled file gets the source's time, read again after the compile
    // and set through the same two-second form the comparison reads.
    if (fileTime(source, &sourceTime)) OSL_SetFileTime(nullptr, 0, compiled, &sourceTime);
  }
  std::strcpy(s.compiled, compiled);
  std::snprintf(s.folder, sizeof s.folder, "%s", folder ? folder : "");
  if (wasOpen) TXT_OpenIndex(slot);
}

void TXT_RemovePrivateFiles() {
  const CatchList all = ERR_CatchAll;
  for (PrivateFile& p : g_private) {
    if (p.compiled[0]) OSL_Delete(&all, 0, p.compiled);
    p.source[0] = 0;
    p.compiled[0] = 0;
  }
}

void TXT_LoadOverrides() {
  if (TXT_Overrides) {
    MEM_Free(TXT_Overrides);
    TXT_Overrides = nullptr;
  }
  char path[OSL_NAME_MAX];
  ErrorCode rc = OSL_BaseFilePath(path, ".cfg", nullptr);
  if (rc) ERR_RaiseArgs(rc, {ArgText(1, ".cfg")});
  OslDateTime t;
  if (!fileTime(path, &t)) return;

  FileStream* f = nullptr;
  FS_Open(&f, path, OSL_FILE_SHARE_READ, {FS_OPT_BUFFER, 4096});
  // The table is made only once the file is open; it is filled in place and
  // kept even when a later line fails, so that a text already read stays.
  u8* table = static_cast<u8*>(TXT_AllocModule(TXT_OVERRIDE_SIZE));
  TXT_Overrides = table;
  TxtLineReader r{};
  r.file = path;
  while (readLine(f, &r)) {
    TxtLineInfo info{};
    if (TXT_ParseLine(&r, &info)) continue;
    u32 module = info.id >> 16, number = info.id & 0xFFFF;
    // Key 0 would be the list's terminator: module 0 number 0 cannot be
    // overridden either.
    if (module > 255 || number > 255 || (module == 0 && number == 0)) {
      FS_Close(f);
      ERR_RaiseArgs(TXT_ERR_NO_OVERRIDE, {ArgInt(1, module), ArgInt(2, number)});
    }
    char text[TXT_LINE_MAX + 2];
    u32 n = decodeText(&r, info, text);
    TAG_Set(table, TXT_OVERRIDE_SIZE, static_cast<u16>(module * 256 + number), text, n + 1);
  }
  FS_Close(f);
}

void TXT_VerifyTextFile(LanguageId language) {
  // A lookup makes sure the slot's files are loaded.
  char probe[TXT_CHECK_MAX + 1];
  TXT_ExpectCodes({TXT_ERR_NOT_FOUND, TXT_ERR_TOO_SMALL, TXT_ERR_NOT_LARGER});
  TXT_GetText(probe, sizeof probe, TXT_ID_CHECK, language);
  i32 slot = LNG_FindSlot(language);
  KeyFile* kf = slot >= 0 ? TXT_Slots[slot].kf : nullptr;
  if (!kf) ERR_Raise(TXT_ERR_INTEGRITY);

  u8 rec[TXT_RECORD_MAX + 4];
  const TextId key = TXT_ID_CHECK;
  RT_StoreLE32(rec, key);
  u32 len = 0;
  bool found;
  {
    TxtKeyFileScope busy;
    KF_Catch({KF_ERR_NOTFOUND});
    found = KF_Find(kf, rec, sizeof rec, &len, 4, "=") != 0;
  }
  if (!found || len < TXT_RECORD_HEAD + 1 || len > TXT_RECORD_HEAD + TXT_CHECK_MAX) {
    ERR_Raise(TXT_ERR_INTEGRITY);
  }
  char stored[TXT_CHECK_MAX + 1];
  const u32 n = len - TXT_RECORD_HEAD - 1;
  for (u32 i = 0; i < n; i++) {
    stored[i] = static_cast<char>(rec[TXT_RECORD_HEAD + i] ^ static_cast<u8>(key + i));
  }
  stored[n] = 0;
  char computed[TXT_CHECK_MAX];
  TXT_ComputeCheck(kf, computed, sizeof computed);
  if (std::strcmp(stored, computed) != 0) ERR_Raise(TXT_ERR_INTEGRITY);
}

void TXT_VerifyCurrentTextFile() { TXT_VerifyTextFile(LNG_GetCurrentLanguage()); }

}  // namespace rt
