// txt.cpp: message texts: the lookup of a text in a language (override table,
// compiled file, built-in texts), texts evaluated as typed values with their
// per-slot cache and value pool, the slots' compiled files, and the text
// module object that reloads the texts with the runtime's messages.
//
// The compile of source files, the override file and the integrity test are
// in txt_compile.cpp.
#include <cstring>

#include "types/dec_text.h"
#include "rt/byteorder.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/osl.h"
#include "rt/osl_raw.h"
#include "rt/taglist.h"
#include "types/typ_format.h"
#include "types/txt_int.h"

namespace rt {

TxtSlot TXT_Slots[LNG_SLOT_COUNT];
void* TXT_ModuleBlock = nullptr;
u8* TXT_Overrides = nullptr;
u32 TXT_KeyFileBusy = 0;

namespace {

// The error buffer's two fallback texts and the sizes of their buffers.
constexpr TextId TXT_ID_ERROR_FALLBACK = 0x278001;
constexpr TextId TXT_ID_PRESS_KEY = 0x278002;
constexpr u32 kErrorFallbackSize = 124;
constexpr u32 kPressKeySize = 84;

struct BuiltinText {
  u32 id;
  const char* text;
};
// Texts used when neither the override table nor the compiled file has them.
constexpr BuiltinText kBuiltins[] = {
    {0x130071, "UnifiedLogonAllowed"},
    {0x1E07E8, "ToolTip"},
    {0x590019, "Options"},
    {0x59040A, "O&ptions"},
    {0x6536DF, "HYPERLINK(URL)"},
    {0x6536E0, "SLEEP(Duration)"},
    {0x654269, "SELECTLATESTVERSION"},
    {0x7D8062C, "File, Database, Options"},
    {0x8200000, "Database Options"},
    {0x8200001, "Option"},
    {0x8200002, "Value"},
};

CatchList g_catch{0, {}};
// The empty value entry handed out for a text that has no value.
alignas(4) u8 g_emptyEntry[TAG_HEADER_SIZE];

CatchList takeCatch() {
  CatchList c = g_catch;
  g_catch = {0, {}};
  return c;
}

[[noreturn]] void raiseFor(ErrorCode code, TextId id) {
  ERR_RaiseArgs(code, {ArgInt(1, id >> 16), ArgInt(2, id & 0xFFFF)});
}

// The slot of a language; a language without one raises LNG_ERR_NO_SLOT_FOR.
i32 slotOf(LanguageId language) {
  i32 slot = LNG_FindSlot(language);
  if (slot >= 0 && slot < static_cast<i32>(LNG_SLOT_COUNT)) return slot;
  ERR_RaiseArgs(LNG_ERR_NO_SLOT_FOR, {ArgValue(1, TYP_LANGUAGE, &language)});
}

// Copies a text that fits into out; 0 or TXT_ERR_TOO_SMALL.
ErrorCode copyText(char* out, u32 outSize, const char* text, u32 n) {
  if (n + 1 > outSize) return TXT_ERR_TOO_SMALL;
  std::memcpy(out, text, n);
  out[n] = 0;
  return 0;
}

// The two texts of the error system in the application language, each
// keeping its wording when not found.
void reloadErrorTexts() {
  const LanguageId app = LNG_GetAppLanguage();
  const struct {
    TextId id;
    u32 which;
  } texts[] = {{TXT_ID_ERROR_FALLBACK, ERR_FALLBACK_ERROR}, {TXT_ID_PRESS_KEY, ERR_FALLBACK_KEY}};
  if (LNG_FindSlot(app) < 0) return;
  for (const auto& t : texts) {
    char buffer[kErrorFallbackSize];
    const u32 size = t.which == ERR_FALLBACK_ERROR ? kErrorFallbackSize : kPressKeySize;
    TXT_ExpectCodes({TXT_ERR_NOT_FOUND, TXT_ERR_TOO_SMALL, TXT_ERR_NOT_LARGER});
    ErrorCode code = TXT_GetText(buffer, size, t.id, app);
    if (!(code & ERR_FLAG_ERROR)) ERR_SetFallbackText(t.which, buffer);
  }
}

// The record of a text in the slot's compiled file into rec; its length, 0
// when there is none.
u32 findRecord(const TxtSlot& s, TextId key, u8* rec, u32 size) {
  if (!s.kf || TXT_KeyFileBusy) return 0;
  RT_StoreLE32(rec, key);
  u32 len = 0;
  int found;
  {
    TxtKeyFileScope busy;
    KF_Catch({KF_ERR_NOTFOUND});
    found = KF_Find(s.kf, rec, size, &len, 4, "=");
  }
  if (!found) return 0;
  if (len < TXT_RECORD_HEAD + 1) ERR_Raise(TXT_ERR_INTEGRITY);
  return len;
}

// Step 2 of a lookup: the slot's files found, compiled when stale, opened.
void reloadSlot(i32 slot) {
  if (!TXT_ModuleBlock) TXT_Init();  // the module starts on first use
  TxtSlot& s = TXT_Slots[slot];
  s.loaded = 1;
  TXT_LoadOverrides();
  TXT_SyncIndex(slot, 0, 0);
  // A compiled file that does not open as a keyed file (damaged, cut short)
  // or lacks its check entry is compiled again once, even when its time says
  // it is current; otherwise it would fail every start.
  u32 checked = 0;
  const int rc = EXC_Region(EXC_REPORT_SILENT, [&] {
    if (TXT_OpenIndex(slot)) {
      u8 rec[TXT_RECORD_MAX + 4];
      checked = findRecord(s, TXT_ID_CHECK, rec, sizeof rec);
    } else {
      checked = 1;  // no compiled file: nothing to repair
    }
  });
  if (rc || checked == 0) {
    TXT_SyncIndex(slot, 1, 0);
    TXT_OpenIndex(slot);
  }
  reloadErrorTexts();
}

// Places a value entry {type, size field, data} in the slot's pool.
u8* placeValue(TxtSlot& s, TypeCode type, const void* data, u32 n) {
  if (n > TAG_MAXDATA) ERR_RaiseArgs(TAG_ERR_FULL, {ArgInt(1, n)});
  const u32 need = TAG_HEADER_SIZE + RT_Round4(n);
  if (!s.pool || s.pool->capacity - s.pool->used < need) {
    const u32 capacity = need > TXT_POOL_BLOCK ? need : TXT_POOL_BLOCK;
    auto* p = static_cast<TxtPool*>(TXT_AllocModule(static_cast<u32>(sizeof(TxtPool)) + capacity));
    p->capacity = capacity;
    p->next = s.pool;
    s.pool = p;
  }
  u8* entry = reinterpret_cast<u8*>(s.pool + 1) + s.pool->used;
  s.pool->used += need;
  const u32 stored = RT_Round4(n);
  RT_StoreLE16(entry, type);
  RT_StoreLE16(entry + 2, static_cast<u16>(stored | (stored - n)));
  if (n) std::memcpy(entry + TAG_HEADER_SIZE, data, n);  // an empty value may come without data
  std::memset(entry + TAG_HEADER_SIZE + n, 0, stored - n);
  return entry;
}

constexpr size_t kCacheBytes = sizeof(TxtCacheEntry) * (TXT_CACHE_BUCKETS + 2);

// The slot's cache table: pages of its own, which the system gives zeroed,
// so that only the pages its few entries touch are ever mapped in (a zeroed
// block of the heap would write all of its 260 KB at every runtime start).
// TXT_DropIndex returns them.
TxtCacheEntry* ensureCache(TxtSlot& s) {
  if (!s.cache) {
    if (!TXT_ModuleBlock) TXT_Init();  // the module starts on first use
    s.cache = static_cast<TxtCacheEntry*>(OSL_RawPageAlloc(kCacheBytes));
    if (!s.cache) ERR_Raise(OSL_ERR_OUT_OF_MEMORY);
  }
  return s.cache;
}

u32 bucketOf(TextId id, TypeCode type) { return ((type & 0xFFFFu) + id) % TXT_CACHE_BUCKETS; }

TxtCacheEntry* findEntry(TxtCacheEntry* table, TextId id, TypeCode type) {
  for (TxtCacheEntry* e = table[bucketOf(id, type)].head; e; e = e->next) {
    if (e->id == id && e->type == type) return e;
  }
  return nullptr;
}

// A free entry by linear probing from the bucket's own, linked at the head of
// the bucket's chain. A full table raises TXT_ERR_CACHE_FULL.
TxtCacheEntry* newEntry(TxtCacheEntry* table, TextId id, TypeCode type) {
  const u32 b = bucketOf(id, type);
  for (u32 k = 0; k < TXT_CACHE_BUCKETS; k++) {
    TxtCacheEntry* e = &table[(b + k) % TXT_CACHE_BUCKETS];
    if (e->value) continue;
    e->id = id;
    e->type = type;
    e->next = table[b].head;
    table[b].head = e;
    return e;
  }
  raiseFor(TXT_ERR_CACHE_FULL, id);
}

// The value types' text lookup: the text in the current language, else the
// types' own built-in text.
u32 typesTextLookup(char* buffer, u32 size, u32 textId) {
  if (!buffer || size == 0) return 0;
  const LanguageId language = LNG_GetCurrentLanguage();
  if (LNG_FindSlot(language) < 0) return TYP_BuiltinText(buffer, size, textId);
  TXT_ExpectCodes({TXT_ERR_NOT_FOUND, TXT_ERR_TOO_SMALL, TXT_ERR_NOT_LARGER});
  ErrorCode code = TXT_GetText(buffer, size, textId, language);
  if (code & ERR_FLAG_ERROR) return TYP_BuiltinText(buffer, size, textId);
  return static_cast<u32>(std::strlen(buffer));
}

uptr moduleHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if (block == TXT_ModuleBlock) {
    if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF)) {
      // Every slot reloads at the next start; the compiled files close now,
      // before the private ones among them are removed.
      for (i32 i = 0; i < static_cast<i32>(LNG_SLOT_COUNT); i++) TXT_ResetSlot(i);
      if (TXT_Overrides) MEM_Free(TXT_Overrides);
      TXT_Overrides = nullptr;
      TXT_RemovePrivateFiles();
      if (TYP_TextLookup == typesTextLookup) TYP_TextLookup = TYP_BuiltinText;
      TXT_ModuleBlock = nullptr;
    } else if (msg == MEM_MSG_RELOAD_TEXTS) {
      u32* word = reinterpret_cast<u32*>(arg);
      i32 slot = LNG_FindSlot(LNG_GetAppLanguage());
      if (slot >= 0 && TXT_ApplyRegionalSettings(slot, 1) && word) *word |= 0x10;
      if (word && (*word & 0x20)) reloadErrorTexts();
    }
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

}  // namespace

void TXT_CheckSlot(i32 slot) {
  if (slot < 0 || slot >= static_cast<i32>(LNG_SLOT_COUNT)) {
    ERR_RaiseArgs(LNG_ERR_NO_SLOT_FOR, {ArgInt(1, slot)});
  }
}

void* TXT_AllocModule(u32 size) {
  if (!TXT_ModuleBlock) TXT_Init();  // the module starts on first use
  // Allocated under the caller's owner, then handed over: an error under a
  // frame naming the module (a global block) would end the whole runtime.
  void* p = MEM_AllocZero(size);
  MEM_SetOwner(p, TXT_ModuleBlock);
  return p;
}

void TXT_DropIndex(i32 slot) {
  TxtSlot& s = TXT_Slots[slot];
  if (s.kf) {
    bool shared = false;
    for (i32 i = 0; i < static_cast<i32>(LNG_SLOT_COUNT); i++) {
      if (i != slot && TXT_Slots[i].kf == s.kf) shared = true;
    }
    if (!shared) KF_Close(s.kf);
    s.kf = nullptr;
  }
  OSL_RawPageFree(s.cache, kCacheBytes);
  s.cache = nullptr;
  while (s.pool) {
    TxtPool* next = s.pool->next;
    MEM_Free(s.pool);
    s.pool = next;
  }
}

void TXT_ExpectCodes(std::initializer_list<ErrorCode> codes) {
  CatchList c{0, {}};
  for (ErrorCode code : codes) {
    if (code == 0) break;
    ERR_CatchAdd(&c, code);
  }
  g_catch = c;
}

ErrorCode TXT_GetText(char* out, u32 outSize, TextId id, LanguageId language) {
  const CatchList expected = takeCatch();
  ErrorCode code = TXT_ERR_NOT_FOUND;
  const i32 slot = slotOf(language);
  {
    TxtSlot& s = TXT_Slots[slot];
    if (!s.loaded) reloadSlot(slot);

    const u32 module = id >> 16, number = id & 0x7FFF;
    // The override table holds ids of modules and numbers up to 255 only;
    // other ids are never looked up there (their keys would alias).
    const u8* over = nullptr;
    if (TXT_Overrides && module <= 255 && number <= 255) {
      over = TAG_Find(TXT_Overrides, static_cast<u16>(module * 256 + number));
    }
    if (over) {
      if (!(id & 0x8000)) raiseFor(TXT_ERR_NO_OVERRIDE, id);
      const u32 n = TAG_DataLen(over) - 1;  // the stored text has its terminator
      const char* text = reinterpret_cast<const char*>(TAG_EntryData(over));
      if (n + 1 <= outSize) {
        std::memcpy(out, text, n + 1);
        code = TXT_STATUS_OVERRIDE;
      } else {
        code = TXT_ERR_TOO_SMALL;
      }
    } else {
      u8 rec[TXT_RECORD_MAX + 4];
      const u32 len = findRecord(s, id & ~0x8000u, rec, sizeof rec);
      if (len) {
        const u32 maxLength = RT_LoadLE32(rec + 4);
        const u32 n = len - TXT_RECORD_HEAD - 1;
        if (n + 1 > outSize) {
          code = TXT_ERR_TOO_SMALL;
        } else if (outSize <= maxLength) {
          code = TXT_ERR_NOT_LARGER;
        } else {
          for (u32 i = 0; i < n; i++) {
            out[i] = static_cast<char>(rec[TXT_RECORD_HEAD + i] ^ static_cast<u8>(id + i));
          }
          out[n] = 0;
          code = 0;
        }
      } else {
        for (const BuiltinText& b : kBuiltins) {
          if (b.id == id) {
            code = copyText(out, outSize, b.text, static_cast<u32>(std::strlen(b.text)));
            break;
          }
        }
      }
    }
  }
  if (code & ERR_FLAG_ERROR) {
    if (outSize) out[0] = 0;
    if (!ERR_IsCaught(&expected, code)) raiseFor(code, id);
  }
  return code;
}

ErrorCode TXT_FormatTextV(void* out, u32 outSize, TextId id, TypeCode type, LanguageId language,
                          const char* fallback, const TypParam* params) {
  // The caller's evaluation codes belong to the evaluation below, not to
  // what the lookup may evaluate on the way.
  CatchList evalCatches;
  TYP_TakeEvalCatches(&evalCatches);
  CatchList expected = takeCatch();
  if (fallback) ERR_CatchAdd(&expected, TXT_ERR_NOT_FOUND);
  g_catch = expected;
  char text[TXT_TEXT_LIMIT + 1];
  ErrorCode code = TXT_GetText(text, sizeof text, id, language);
  const char* source = text;
  if (code == TXT_ERR_NOT_FOUND && fallback) {
    source = fallback;
  } else if (code & ERR_FLAG_ERROR) {
    return code;
  }
  TYP_EvalCatch = evalCatches;
  ErrorCode rc = TYP_Evaluate(out, outSize, type, source, 0, nullptr, params);
  return rc ? rc : code;
}

ErrorCode TXT_FormatTextLang(void* out, u32 outSize, TextId id, TypeCode type, LanguageId language,
                             const char* fallback, std::initializer_list<TypParam> params) {
  TypParam list[16];
  u32 n = 0;
  for (const TypParam& p : params) {
    if (n + 1 >= 16) break;
    list[n++] = p;
  }
  list[n] = TypEnd();
  return TXT_FormatTextV(out, outSize, id, type, language, fallback, n ? list : nullptr);
}

ErrorCode TXT_FormatText(void* out, u32 outSize, TextId id, TypeCode type, const char* fallback,
                         std::initializer_list<TypParam> params) {
  return TXT_FormatTextLang(out, outSize, id, type, LNG_GetCurrentLanguage(), fallback, params);
}

const u8* TXT_LookupValue(TextId id, TypeCode type, LanguageId language) {
  const CatchList expected = takeCatch();
  RT_StoreLE16(g_emptyEntry, type);
  RT_StoreLE16(g_emptyEntry + 2, 0);
  const i32 slot = slotOf(language);
  TxtSlot& s = TXT_Slots[slot];
  if (!s.cache && !s.loaded) reloadSlot(slot);
  if (TxtCacheEntry* e = findEntry(ensureCache(s), id, type)) return e->value;

  // A miss: the text evaluated as the type; a Decimal with the language's
  // own separators.
  const void* separators = nullptr;
  if (TYP_RootType(type) == TYP_DECIMAL) {
    TXT_ExpectCodes({TXT_ERR_NOT_FOUND});
    separators = TXT_GetValue(TYP_ID_SEPARATORS, TYP_TEXT, language);
  }
  const TypParam params[] = {TypArg(DEC_TYPE_SEPARATORS, separators), TypEnd()};
  alignas(8) u8 value[TXT_VALUE_MAX];
  std::memset(value, 0, sizeof value);
  g_catch = expected;
  TYP_ExpectEvalCodes({TYP_ERR_EVAL_INVALID, TYP_ERR_EVAL_RANGE});
  ErrorCode code = TXT_FormatTextV(value, sizeof value, id, type, language, nullptr,
                                   separators ? params : nullptr);
  g_catch = {0, {}};
  RT_StoreLE16(g_emptyEntry, type);
  RT_StoreLE16(g_emptyEntry + 2, 0);
  if (code & ERR_FLAG_ERROR) return g_emptyEntry;  // not cached: read again next time

  const i32 n = TYP_ValueSize(type, value);
  const u32 size = n > 0 ? static_cast<u32>(n) : 0;
  // The lookup may have reset the slot meanwhile (a language change).
  TxtCacheEntry* table = ensureCache(s);
  if (TxtCacheEntry* e = findEntry(table, id, type)) return e->value;
  // The value is placed first: a failure (no memory) leaves no linked entry
  // without a value.
  u8* copy = placeValue(s, type, value, size);
  TxtCacheEntry* e = newEntry(table, id, type);
  e->value = copy;
  return e->value;
}

const void* TXT_GetValue(TextId id, TypeCode type, LanguageId language) {
  const u8* entry = TXT_LookupValue(id, type, language);
  return TAG_DataLen(entry) ? entry + TAG_HEADER_SIZE : nullptr;
}

u32 TXT_StoreValue(TextId id, TypeCode type, const void* value, i32 slot) {
  TXT_CheckSlot(slot);
  TxtSlot& s = TXT_Slots[slot];
  const i32 n = value ? TYP_ValueSize(type, value) : 0;
  const u32 size = n > 0 ? static_cast<u32>(n) : 0;
  TxtCacheEntry* table = ensureCache(s);
  TxtCacheEntry* e = findEntry(table, id, type);
  if (e && TAG_DataLen(e->value) == size &&
      (size == 0 || std::memcmp(e->value + TAG_HEADER_SIZE, value, size) == 0)) {
    return 0;
  }
  // The new copy comes first, so that a failure leaves the old value cached.
  u8* copy = placeValue(s, type, value, size);
  if (!e) e = newEntry(table, id, type);
  e->value = copy;
  return 1;
}

u32 TXT_CopyText(char* out, u32 outSize, u32 id16) {
  const TextId id = (id16 & 0xFF00u) << 8 | (id16 & 0xFFu);
  const char* text = static_cast<const char*>(TXT_GetValue(id, TYP_TEXT, LNG_GetAppLanguage()));
  const u32 n = text ? static_cast<u32>(std::strlen(text)) : 0;
  if (n + 1 > outSize) raiseFor(TXT_ERR_TOO_SMALL, id);
  if (n) std::memcpy(out, text, n);
  out[n] = 0;
  return n;
}

void TXT_ResetSlot(i32 slot) {
  TXT_CheckSlot(slot);
  TXT_DropIndex(slot);
  TxtSlot& s = TXT_Slots[slot];
  s.loaded = 0;
  s.folder[0] = 0;
  s.compiled[0] = 0;
}

const char* TXT_SlotFolder(i32 slot) {
  TXT_CheckSlot(slot);
  return TXT_Slots[slot].folder;
}

u32 TXT_SlotHasIndex(i32 slot) {
  TXT_CheckSlot(slot);
  return TXT_Slots[slot].kf ? 1 : 0;
}

u32 TXT_OpenIndex(i32 slot) {
  TXT_CheckSlot(slot);
  TxtSlot& s = TXT_Slots[slot];
  if (!s.kf) {
    for (i32 i = 0; i < static_cast<i32>(LNG_SLOT_COUNT); i++) {
      if (i != slot && TXT_Slots[i].kf && std::strcmp(TXT_Slots[i].folder, s.folder) == 0) {
        s.kf = TXT_Slots[i].kf;
        break;
      }
    }
  }
  if (!s.kf) {
    char path[OSL_NAME_MAX];
    if (s.compiled[0]) {
      std::strcpy(path, s.compiled);
    } else {
      LNG_FindLanguageFile(path, sizeof path, slot, nullptr, ".smt", 0);
    }
    u32 attributes = 0;
    CatchList missing{0, {}};
    ERR_CatchAdd(&missing, OSL_ERR_FILE_NOT_FOUND);
    if (OSL_GetAttributes(&missing, 0, path, &attributes) != 0 ||
        (attributes & OSL_ATTR_DIRECTORY)) {
      return 0;
    }
    KeyFile* kf = nullptr;
    {
      // Opened under the caller's owner and only then handed to the text
      // module: a frame naming the module (a global block) would make an
      // error of the open destroy the whole runtime instead of the caller's
      // region.
      TxtKeyFileScope busy;
      KF_Open(&kf, path, TXT_OPEN_BUDGET, OSL_FILE_SHARE_READ);
    }
    MEM_SetOwner(kf, TXT_ModuleBlock);
    KF_SetFieldTypes(kf, 1, TXT_KeyFields, 0);
    s.kf = kf;
  }
  TXT_ApplyRegionalSettings(slot, 0);
  return 1;
}

void TXT_Init() {
  if (TXT_ModuleBlock) return;
  void* block = MEM_AllocZero(0);
  MEM_SetHandler(block, moduleHandler);
  MEM_AttachGlobal(block);
  TXT_ModuleBlock = block;
  for (TxtSlot& s : TXT_Slots) {
    s.kf = nullptr;
    s.cache = nullptr;
    s.pool = nullptr;
    s.loaded = 0;
    s.folder[0] = 0;
    s.compiled[0] = 0;
  }
  TXT_Overrides = nullptr;
  TXT_KeyFileBusy = 0;
  g_catch = {0, {}};
  TYP_TextLookup = typesTextLookup;
  const LanguageId app = LNG_GetAppLanguage();
  if (LNG_FindSlot(app) < 0) LNG_TakeSlot(app);
}

}  // namespace rt
