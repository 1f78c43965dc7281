// txt.h: message texts.
//
// Every user-visible text of the runtime is addressed by a TextId (module << 16
// | number) and read from per-language text files: the source form ".stx"
// (one text per line), compiled into a keyed file ".smt" beside it, and an
// optional override file ".cfg" beside the runtime's base path. A number with
// bit 15 set (0x8000) marks a text the override file may replace; the text
// files themselves hold numbers below 32768.
//
// Per language slot (lng.h) the module keeps the open compiled file (shared
// between slots whose language folder is the same), the folder name, a reload
// mark, and a cache of texts evaluated as typed values.
#pragma once

#include <initializer_list>

#include "err.h"  // TXT_MODULE, TXT_STATUS_OVERRIDE
#include "rt_base.h"
#include "typ.h"

namespace rt {

// Codes of TXT_MODULE (0x2F); TXT_STATUS_OVERRIDE (0x2F0004) is in err.h.
constexpr ErrorCode TXT_ERR_NOT_FOUND = 0x52F0001, TXT_ERR_TOO_SMALL = 0x52F0002,
  TXT_ERR_NOT_LARGER = 0x52F0003, TXT_ERR_NO_OVERRIDE = 0x12F0006,
  TXT_ERR_LINE_FORM = 0x32F0065, TXT_ERR_LINE_LONG = 0x32F0066, TXT_ERR_DUPLICATE = 0x32F0067,
  TXT_ERR_OVER_MAX = 0x32F0068, TXT_ERR_CHECK_ENTRY = 0x32F0069, TXT_ERR_INTEGRITY = 0x32F006A;

// The check entry of a text file's integrity test.
constexpr TextId TXT_ID_CHECK = 0x2F0001;

// Fills the text catch list: the next text lookup returns these codes instead
// of raising them. Every lookup takes the list and clears it on entry.
void TXT_ExpectCodes(std::initializer_list<ErrorCode> codes);

// Copies the text, zero-terminated, into out. Returns 0, TXT_STATUS_OVERRIDE,
// or an expected error code (out is then empty); other errors are raised with
// %1 module and %2 number.
ErrorCode TXT_GetText(char* out, u32 outSize, TextId id, LanguageId language);

// The text in a language evaluated as a value of `type`, %n replaced from
// params (TXT_FormatTextV: a 0-terminated parameter list or null). When fallback is not null it
// is evaluated instead of a text that is not found. Returns the lookup code.
// TXT_FormatText uses the current language.
ErrorCode TXT_FormatText(void* out, u32 outSize, TextId id, TypeCode type,
                         const char* fallback, std::initializer_list<TypParam> params);
ErrorCode TXT_FormatTextLang(void* out, u32 outSize, TextId id, TypeCode type,
                             LanguageId language, const char* fallback,
                             std::initializer_list<TypParam> params);
ErrorCode TXT_FormatTextV(void* out, u32 outSize, TextId id, TypeCode type,
                          LanguageId language, const char* fallback, const TypParam* params);

// The cached typed value entry {u16 type, u16 size field, data} / its data
// (null when empty). An evaluation error gives an empty entry, not cached.
const u8* TXT_LookupValue(TextId id, TypeCode type, LanguageId language);
const void* TXT_GetValue(TextId id, TypeCode type, LanguageId language);
// Sets a slot's cached value of a text without a text file: 1 when stored, 0
// when the same value was already cached.
u32 TXT_StoreValue(TextId id, TypeCode type, const void* value, i32 slot);

// The text (id & 0xFF00) << 8 | (id & 0xFF) in the application language, as
// Text through the cache; returns its length. TXT_ERR_TOO_SMALL when out is
// too small.
u32 TXT_CopyText(char* out, u32 outSize, u32 id16);

// Drops a slot's compiled file, caches and pools; it reloads at next use.
void TXT_ResetSlot(i32 slot);
const char* TXT_SlotFolder(i32 slot);  // language folder of the slot's compiled file, "" base
u32 TXT_SlotHasIndex(i32 slot);        // 1 when the slot has its compiled file open

// Opens the slot's compiled file (shared with a slot of the same folder);
// 1 when open, 0 when there is none.
u32 TXT_OpenIndex(i32 slot);
// Rebuilds the slot's compiled file from its source when forced or when
// their last-write times differ.
void TXT_SyncIndex(i32 slot, u32 force, u32 stamp);
// Builds a compiled file from a source file.
void TXT_CompileIndex(const char* compiledName, const char* sourceName, u32 stamp);
// Reads the ".cfg" file into a new override table.
void TXT_LoadOverrides();

// The integrity test of a language's compiled texts (of the application
// language); raises TXT_ERR_INTEGRITY when it fails.
void TXT_VerifyTextFile(LanguageId language);
void TXT_VerifyCurrentTextFile();

// Start step: creates the text module object and gives the application
// language a slot. A second call in one runtime start does nothing.
void TXT_Init();

}  // namespace rt
