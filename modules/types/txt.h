// txt.h: message texts.
//
// Every user-visible text of the runtime is addressed by a TextId (module << 16
// | number) and read from per-language text files: the source form ".stx"
// (one text per line), compiled into a keyed file ".smt" beside it, and an
// optional override file ".cfg" beside the runtime's base path. A number with
// bit 15 set (0x8000) marks a text the override file may replace; the text
// files themselves hold numbers below 32768, and bit 15 is ignored when a text
// is looked up in them.
//
// Source line (at most 512 bytes): "MMMMM-NNNNN-XXX-D: text" with the module
// and number in 5 decimal digits each, the declared maximum length (1..261),
// one ignored digit, then the text, in which "<" digits ">" stands for the
// byte of that value. Compiled record: {u32 TextId (sortable Integer key),
// u32 declared maximum, the text with byte i exclusive-or the low byte of
// (TextId + i), 0}.
//
// Per language slot (lng.h) the module keeps the open compiled file (shared
// between slots whose language folder is the same), the folder name, a reload
// mark, and a cache of texts evaluated as typed values. All state is
// process-wide and unguarded: the runtime's callers are serialised.
#pragma once

#include <initializer_list>

#include "rt/err.h"  // TXT_MODULE, TXT_STATUS_OVERRIDE
#include "rt/rt_base.h"
#include "types/typ.h"

namespace rt {

// Codes of TXT_MODULE (0x2F); TXT_STATUS_OVERRIDE (0x2F0004, the text came
// from the override file) is in err.h. Line errors carry %11 the file, %12 the
// line number, %13 the line and %14 the column; lookup errors %1 the module
// and %2 the number.
constexpr ErrorCode TXT_ERR_NOT_FOUND = 0x52F0001, TXT_ERR_TOO_SMALL = 0x52F0002,
                    TXT_ERR_NOT_LARGER = 0x52F0003, TXT_ERR_NO_OVERRIDE = 0x12F0006,
                    TXT_ERR_LINE_FORM = 0x32F0065, TXT_ERR_LINE_LONG = 0x32F0066,
                    TXT_ERR_DUPLICATE = 0x32F0067, TXT_ERR_OVER_MAX = 0x32F0068,
                    TXT_ERR_CHECK_ENTRY = 0x32F0069, TXT_ERR_INTEGRITY = 0x32F006A;
// Every entry of a slot's typed-value cache is taken (%1 the module, %2 the
// number of the text that found no room).
constexpr ErrorCode TXT_ERR_CACHE_FULL = 0x32F006B;

// The check entry of a text file's integrity test. Its source line is exactly
// TXT_CHECK_LINE; the compiled file holds the check computed over all other
// records instead.
constexpr TextId TXT_ID_CHECK = 0x2F0001;
constexpr const char* TXT_CHECK_LINE = "00047-00001-032-0: CHECK";

constexpr u32 TXT_LINE_MAX = 512;    // bytes of a source line
constexpr u32 TXT_TEXT_LIMIT = 261;  // a text is shorter than this
constexpr u32 TXT_CACHE_BUCKETS = 8143;
constexpr u32 TXT_POOL_BLOCK = 4044;  // bytes of one block of the value pool
constexpr u32 TXT_VALUE_MAX = 1044;   // a text evaluated as a value

// Fills the text catch list: the next text lookup returns these codes instead
// of raising them. Every lookup takes the list and clears it on entry.
void TXT_ExpectCodes(std::initializer_list<ErrorCode> codes);

// Copies the text, zero-terminated, into out. Returns 0, TXT_STATUS_OVERRIDE,
// or an expected error code (out is then empty); other errors are raised with
// %1 module and %2 number. A buffer not larger than the text's declared
// maximum gives TXT_ERR_NOT_LARGER, one the text does not fit
// TXT_ERR_TOO_SMALL.
ErrorCode TXT_GetText(char* out, u32 outSize, TextId id, LanguageId language);

// The text in a language evaluated as a value of `type` (TYP_Evaluate with
// the parameters). When fallback is not null it is evaluated instead of a
// text that is not found. Returns the lookup code (or the code the evaluation
// returned). TXT_FormatText uses the current language; TXT_FormatTextV takes
// a 0-terminated parameter list or null.
ErrorCode TXT_FormatText(void* out, u32 outSize, TextId id, TypeCode type, const char* fallback,
                         std::initializer_list<TypParam> params);
ErrorCode TXT_FormatTextLang(void* out, u32 outSize, TextId id, TypeCode type, LanguageId language,
                             const char* fallback, std::initializer_list<TypParam> params);
ErrorCode TXT_FormatTextV(void* out, u32 outSize, TextId id, TypeCode type, LanguageId language,
                          const char* fallback, const TypParam* params);

// The cached typed value entry {u16 type, u16 size field, data} / its data
// (null when empty). A text that is not found (when expected) or that does not
// evaluate gives an empty entry, not cached. Cached values stay where they are
// until the slot is reset.
const u8* TXT_LookupValue(TextId id, TypeCode type, LanguageId language);
const void* TXT_GetValue(TextId id, TypeCode type, LanguageId language);
// Sets a slot's cached value of a text without a text file: 1 when stored, 0
// when the same value was already cached.
u32 TXT_StoreValue(TextId id, TypeCode type, const void* value, i32 slot);

// The text (id16 & 0xFF00) << 8 | (id16 & 0xFF) in the application language,
// read as Text through the cache, copied into out; returns its length.
// TXT_ERR_TOO_SMALL (%1 module, %2 number) when out is too small.
u32 TXT_CopyText(char* out, u32 outSize, u32 id16);

// Drops a slot's compiled file, caches and pools; it reloads at next use.
void TXT_ResetSlot(i32 slot);
const char* TXT_SlotFolder(i32 slot);  // language folder of the slot's compiled file, "" base
u32 TXT_SlotHasIndex(i32 slot);        // 1 when the slot has its compiled file open

// Opens the slot's compiled file (shared with a slot of the same folder) and
// applies the regional settings; 1 when open, 0 when there is none.
u32 TXT_OpenIndex(i32 slot);
// Rebuilds the slot's compiled file from its source when forced or when their
// last-write times differ. The source is found along the slot's fallback
// chain (a missing one raises the file system's "file not found"). When the
// source's folder cannot be written, the compile goes into a private
// temporary file that serves this runtime start and is removed at its end.
void TXT_SyncIndex(i32 slot, u32 force, u32 stamp);
// Builds a compiled file from a source file, through unique names in the
// compiled file's folder; the old compiled file is replaced only at the end.
void TXT_CompileIndex(const char* compiledName, const char* sourceName, u32 stamp);
// Reads the ".cfg" file (OSL_BaseFilePath) into a new override table; none
// when the file does not exist.
void TXT_LoadOverrides();

// One source line being read.
struct TxtLineReader {
  const char* file;             // %11 of the line errors
  u32 lineNumber;               // %12, from 1
  char line[TXT_LINE_MAX + 2];  // one more byte tells a line that is too long
  u32 column;                   // from 1: where parsing stands (where it failed)
};
struct TxtLineInfo {
  TextId id;
  u32 maxLength;
  const char* text;  // in the reader's line, not yet decoded
};
// 1 for a skipped (empty or blank) line, 0 for a text line; a line not of the
// line form raises TXT_ERR_LINE_FORM with the column reached.
u32 TXT_ParseLine(TxtLineReader* reader, TxtLineInfo* out);

// The integrity test of a language's compiled texts (of the current
// language); raises TXT_ERR_INTEGRITY when it fails.
void TXT_VerifyTextFile(LanguageId language);
void TXT_VerifyCurrentTextFile();

// Start step: creates the text module object, gives the application language
// a slot and makes this module the value types' text lookup. A second call in
// one runtime start does nothing.
void TXT_Init();

}  // namespace rt
