// ml.cpp: multilanguage values (lookup along the fallback chain, entries,
// properties) and the methods of type class 7.
#include "types/ml.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/locale_table.h"
#include "rt/byteorder.h"
#include "rt/taglist.h"
#include "types/txt.h"
#include "types/typ_format.h"

namespace rt {

namespace {

// Text ML_ID_SINGLE_ENTRY, read at the first lookup that needs it.
bool g_singleRead = false;
// Means something only while g_singleRead is true.
bool g_single = false;

// Still -1 when the language has no slot and none is free.
i32 ensureSlot(LanguageId language) {
  i32 slot = LNG_FindSlot(language);
  return slot >= 0 ? slot : LNG_TakeSlot(language);
}

bool singleEntryServesAll() {
  if (!g_singleRead) {
    // Set before the text is read, so a lookup that comes back here meanwhile gets false instead
    // of starting a second read. A missing text also counts as read and stays false until
    // ML_ForgetTexts.
    g_singleRead = true;
    g_single = false;
    if (ensureSlot(LNG_SYSTEM_DEFAULT) >= 0) {
      TXT_ExpectCodes({TXT_ERR_NOT_FOUND, TXT_ERR_TOO_SMALL, TXT_ERR_NOT_LARGER});
      if (const void* v = TXT_GetValue(ML_ID_SINGLE_ENTRY, TYP_BOOLEAN, LNG_SYSTEM_DEFAULT)) {
        g_single = RT_LoadLE32(v) != 0;
      }
    }
  }
  return g_single;
}

bool isMultilanguage(TypeCode t) { return t == TYP_ML_TEXT || t == TYP_ML_VALUE; }

// ---- languages as names ------------------------------------------------------------

// A caption list (id value + 1) of every listed language: its abbreviation,
// or with `names` its name in the user's language.
std::vector<u8> languageCaptions(bool names) {
  const u8* list = LNG_LanguageList();
  u32 count = 0;
  for (const u8* e = list; e && TAG_Id(e) != 0; e = TAG_Next(e)) count++;
  // Room for the worst case: every entry at its header plus 132 bytes, the longest text with its
  // terminator, and 4 zero bytes at the end. Entries skipped below only leave space unused, and a
  // null list gives an empty caption list.
  std::vector<u8> captions(4 + count * (TAG_HEADER_SIZE + 132), 0);
  for (const u8* e = list; e && TAG_Id(e) != 0; e = TAG_Next(e)) {
    LanguageId language = TAG_Id(e);
    // Language 0xFFFF plus 1 would wrap to id 0, the list's terminator. A data length of 1 or less
    // is an abbreviation with no characters.
    if (language == 0xFFFF || TAG_DataLen(e) <= 1) continue;
    char text[132];
    if (names) {
      if (LNG_GetLocaleText(language, plt::PLT_LOCALE_SLANGUAGE, text, 129) != 0 || !text[0])
        continue;
    } else {
      std::snprintf(text, sizeof text, "%s", reinterpret_cast<const char*>(TAG_EntryData(e)));
    }
    // The id is one above the language, so 1033 is stored under 1034.
    TAG_Set(captions.data(), static_cast<u32>(captions.size()), static_cast<u16>(language + 1),
            text, static_cast<u32>(std::strlen(text) + 1));
  }
  return captions;
}

// Evaluates a language: an abbreviation, a language's name or a number, which
// must be a listed language. 0, or the code of the failure (the range code
// when the text names no listed language).
ErrorCode evalLanguage(LanguageId* out, const char* text, u32 length, u32* consumed,
                       const TypParam* params, std::vector<u8>* shown) {
  *consumed = 0;
  ErrorCode code = 0;
  // The first pass tries the abbreviations, the second the language names. Only an invalid or
  // out-of-range result leads on to the second pass; another failure is returned at once.
  for (int pass = 0; pass < 2; pass++) {
    std::vector<u8> captions = languageCaptions(pass == 1);
    TypNameSource source{{TYP_TAGLIST, captions.data(), nullptr}};
    i32 v = -1;
    u32 used = 0;
    code = TYP_EvalNameOrNumber(&v, text, length, &used, source, params);
    // The caller gets the abbreviation list even when the second pass decides, so that an error
    // can show the short names.
    if (pass == 0) *shown = captions;
    // The range is tested before the value is narrowed to 16 bits; otherwise 66569 would pass as
    // 1033.
    if (code == 0 && (v < 0 || v > 0xFFFF || !TAG_Find(LNG_LanguageList(), static_cast<u16>(v)))) {
      code = TYP_ERR_EVAL_RANGE;
    }
    if (code == 0) {
      *out = static_cast<LanguageId>(v);
      *consumed = used;
      return 0;
    }
    *consumed = used;
    if (code != TYP_ERR_EVAL_INVALID && code != TYP_ERR_EVAL_RANGE) return code;
  }
  // Both passes failed, so text that is no name at all is also reported with the range code.
  return TYP_ERR_EVAL_RANGE;
}

// ---- the seams of typ_ref.h ----------------------------------------------------------

MlLookupFn g_savedLookup = nullptr;
// The saved pointers hold what the seams contained before ML_InstallSeams, and ML_RemoveSeams puts
// them back.
MlLanguageFn g_savedCurrent = nullptr;
MlTextValueFn g_savedTextValue = nullptr;
MlAbbrevFn g_savedAbbrev = nullptr;
MlLanguageOfFn g_savedLanguageOf = nullptr;
bool g_installed = false;

// Unlike ensureSlot this takes no slot: a language without one simply has no text value.
const void* textValue(u32 textId, TypeCode type, LanguageId language) {
  if (LNG_FindSlot(language) < 0) return nullptr;
  return TXT_GetValue(textId, type, language);
}

u32 abbreviationOf(char* out, u32 size, LanguageId language) {
  if (!out || size == 0) return 0;
  std::snprintf(out, size, "%s", LNG_Abbreviation(language));
  // The length of what fitted into out, not of the full abbreviation.
  return static_cast<u32>(std::strlen(out));
}

LanguageId languageOf(const char* text, u32 length) {
  LanguageId language = 0;
  u32 used = 0;
  std::vector<u8> shown;
  // The name must use up the whole text; anything left over gives 0, as an unknown language does.
  if (evalLanguage(&language, text, length, &used, nullptr, &shown) != 0 || used != length)
    return 0;
  return language;
}

// ---- class 7 --------------------------------------------------------------------------

i32 mlSize(TypeCode type, const void* value) {
  switch (type) {
    case TYP_LANGUAGE:
      return 2;
    case TYP_TAGGEDLIST:
    case TYP_ML_TEXT:
    case TYP_ML_VALUE:
      // A list has no fixed size, so without a value the answer is -1.
      return value ? static_cast<i32>(TAG_Size(value)) : -1;
    default:
      TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
  }
}

void mlName(char* buffer, u32 size, TypeCode type) {
  if (TYP_Subtype(type) > 3) TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
  // The module number goes in the upper half and the subtype in the lower, so type 0x0702 has its
  // name in text 0x070002.
  TYP_TextLookup(buffer, size, LNG_MODULE << 16 | TYP_Subtype(type));
}

TypeCode mlBase(TypeCode type) { return type == TYP_TAGGEDLIST ? TYP_TAGLIST : type; }

void mlWalk(void*, TypeCode, u32) {}

const void* mlElement(TypeCode type, const void* value, u32 key, TypeCode* outType) {
  // Key 0 is the list's terminator, and a key above 0xFFFF would be cut to some other language by
  // the cast below.
  if (!isMultilanguage(type) || key == 0 || key > 0xFFFF) return nullptr;
  const void* entry = ML_Entry(value, static_cast<LanguageId>(key));
  if (entry && outType) *outType = type == TYP_ML_TEXT ? TYP_TEXT : TYP_TAGLIST;
  return entry;
}

i32 mlMaxSize(TypeCode type) { return type == TYP_LANGUAGE ? 2 : 32000; }

constexpr u8 kField3[] = {3, 0, 0};
// The three standard formats share one format text, so the choice among them makes no difference
// for a language.
const u8* const kLanguageStandards[3] = {kField3, kField3, kField3};

// Fields of a LanguageId: 3 the abbreviation (the number when it is not
// listed or numbers are asked for), 4 the number, 5 the language's name.
i32 languageField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  const LanguageId language = RT_LoadLE16(ctx->value);
  char text[132];
  switch (code) {
    case 3: {
      const char* abbreviation = LNG_Abbreviation(language);
      // LNG_Abbreviation gives "" for an unlisted language, which is then written as its number.
      if (abbreviation[0] && !ctx->numeric) {
        std::snprintf(text, sizeof text, "%s", abbreviation);
      } else {
        std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(language));
      }
      break;
    }
    case 4:
      std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(language));
      break;
    case 5:
      // The result needs no check: a failed query empties the text, and the field is then placed
      // empty.
      LNG_GetLocaleText(language, plt::PLT_LOCALE_SLANGUAGE, text, 129);
      break;
    default:
      return TYP_FIELD_NOTHING;
  }
  FieldOptions options{TYP_ALIGN_LEFT, TYP_CH_BLANK, 0, 0, 0, nullptr, 0, 0, 0};
  TYP_ReadFieldOptions(&options, format);
  return static_cast<i32>(
      TYP_PlaceField(&options, out, room, text, static_cast<u32>(std::strlen(text)), width));
}

u32 mlFormat(char* out, u32 outSize, const void* value, TypeCode rootType, TypeCode declaredType,
             const u8* format, const TypParam* params) {
  if (isMultilanguage(rootType)) {
    return ML_FormatValue(out, outSize, value, rootType, declaredType, format, params);
  }
  if (rootType != TYP_LANGUAGE) TYP_RaiseTypeError(rootType, TYP_ERR_BAD_SUBTYPE);
  return TYP_RunClassFormat(out, outSize, value, rootType, declaredType, format, params,
                            kLanguageStandards, TYP_ALIGN_LEFT, languageField);
}

ErrorCode mlEvaluate(void* out, u32 outSize, TypeCode rootType, TypeCode declaredType,
                     const char* text, u32 length, u32* position, const CatchList* catches,
                     const TypParam* params) {
  if (isMultilanguage(rootType)) {
    return ML_EvaluateValue(out, outSize, rootType, declaredType, text, length, position, catches,
                            params);
  }
  if (rootType != TYP_LANGUAGE) TYP_RaiseTypeError(rootType, TYP_ERR_BAD_SUBTYPE);
  // Tested before any text is evaluated, so that the two-byte store below cannot run past out.
  if (outSize < sizeof(LanguageId)) {
    ERR_RaiseArgs(TYP_ERR_COPY_SIZE, {ErrArg{2, TYP_TYPECODE, declaredType, nullptr, {}}});
  }
  LanguageId language = 0;
  u32 used = 0;
  std::vector<u8> shown;
  ErrorCode code = evalLanguage(&language, text, length, &used, params, &shown);
  if (code == 0) {
    RT_StoreLE16(out, language);
    *position += used;
    return 0;
  }
  // A caught failure still moves the position by what was consumed, but leaves out untouched.
  if (ERR_IsCaught(catches, code)) {
    *position += used;
    return code;
  }
  TypNameSource source{{TYP_TAGLIST, shown.data(), nullptr}};
  TYP_RaiseNameError(code, source, declaredType, outSize, text, length, used, 0, 65535);
}

}  // namespace

const TypeDispatcher ML_TypeDispatcher = {
    mlSize,  mlName,    mlBase,  mlWalk,     mlElement, nullptr,
    nullptr, mlMaxSize, nullptr, mlEvaluate, mlFormat,
};

// ---- lookup and entries ----------------------------------------------------------------

const void* ML_LookupLanguage(TypeCode, const void* value, LanguageId* language) {
  if (!value) {
    *language = 0;
    return nullptr;
  }
  const LanguageId start = *language;
  // The language's own entry wins, and *language stays as asked.
  if (const void* entry = ML_Entry(value, start)) return entry;
  // Leaving here also skips the single-entry rule. That rule reads its own text in this language,
  // so asking it from here would lead back into the same read.
  if (start == LNG_SYSTEM_DEFAULT) {
    *language = 0;
    return nullptr;
  }
  LanguageId previous = start, last = 0;
  for (u32 step = 0;; step++) {
    LanguageId next = LNG_NextFallbackDefault(previous, step);
    if (next == 0) break;
    // The rules can give the same language twice running; it is not searched again, but the step
    // still advances, so the chain goes on to its end.
    if (next != last) {
      *language = next;
      if (const void* entry = ML_Entry(value, next)) return entry;
    }
    last = previous = next;
  }
  *language = 0;
  // One entry with data serves every language when the texts say so.
  const u8* only = nullptr;
  u32 count = 0;
  // The walk follows continuations, and the link entries themselves are not counted as languages.
  for (const u8* e = static_cast<const u8*>(value); e && TAG_Id(e) != 0; e = TAG_NextLinked(e)) {
    if (TAG_Id(e) == TAG_LINK) continue;
    only = e;
    count++;
  }
  // The text is asked for last because its first read may take a slot. *language stays 0 here,
  // which tells the caller that the entry belongs to no language of the chain.
  if (count == 1 && TAG_DataLen(only) > 0 && singleEntryServesAll()) return TAG_EntryData(only);
  return nullptr;
}

void ML_SetEntry(void* value, u32 capacity, TypeCode type, LanguageId language, const void* data) {
  // Id 0 would end the list before its entries, the link id would make the
  // data a continuation address.
  if (language == 0 || language == TAG_LINK) {
    ERR_RaiseArgs(LNG_ERR_NOT_LISTED, {ArgValue(1, TYP_LANGUAGE, &language)});
  }
  // Null data keeps size 0, which stores an entry without data. ML_LookupLanguage does not count
  // such an entry as one that serves every language.
  u32 size = 0;
  if (data) {
    TypeCode root = TYP_RootType(type);
    size = root == TYP_ML_TEXT ? static_cast<u32>(std::strlen(static_cast<const char*>(data)) + 1)
                               : TAG_Size(data);
  }
  TAG_Set(value, capacity, language, data, size);
}

u32 ML_RemoveEntry(void* value, LanguageId language) {
  if (!value || !TAG_Find(value, language)) return 0;
  TAG_Remove(value, language);
  return 1;
}

const void* ML_GetPropertyV(LanguageId* language, const void* list, u32* foundHere, TypeCode type,
                            const TypeCode* ids) {
  LanguageId local = 0;
  // With a null pointer the local variable takes its place, so the code below can read and write
  // *language without further tests.
  if (!language) language = &local;
  if (*language == 0) *language = LNG_GetCurrentLanguage();
  const LanguageId asked = *language;
  for (; ids && *ids; ids++) {
    const u8* entry = TAG_Find(list, *ids);
    if (!entry) continue;
    // Written for each id that is present, even if it yields no value, so the last such id
    // decides. When no id is present, *foundHere is left as it was.
    if (foundHere) {
      const u8* here = TAG_Position(list, *ids);
      *foundHere = here && TAG_Id(here) == *ids ? 1 : 0;
    }
    *language = asked;
    TypeCode root = TYP_RootType(*ids);
    const void* result = nullptr;
    if (isMultilanguage(root)) {
      result = ML_LookupLanguage(root, TAG_EntryData(entry), language);
    } else if (root == TYP_TEXTID) {
      // Data shorter than a text id is not read; the property then gives no value and the next id
      // is tried.
      if (TAG_DataLen(entry) >= sizeof(TextId)) {
        result = textValue(RT_LoadLE32(TAG_EntryData(entry)), type, *language);
      }
    } else {
      result = TAG_EntryData(entry);
    }
    // A property that is present but has no value for the language does not end the search; the
    // next id starts again with the language first asked for.
    if (result) return result;
  }
  return nullptr;
}

const void* ML_GetProperty(LanguageId* language, const void* list, u32* foundHere, TypeCode type,
                           std::initializer_list<TypeCode> ids) {
  std::vector<TypeCode> v(ids);
  // The V form stops at a 0 id, which the initializer list does not carry.
  v.push_back(0);
  return ML_GetPropertyV(language, list, foundHere, type, v.data());
}

void ML_InstallSeams() {
  // A second run would save this module's own functions as the previous ones, and ML_RemoveSeams
  // could no longer restore the real ones.
  if (g_installed) return;
  g_savedLookup = ML_Lookup;
  g_savedCurrent = ML_CurrentLanguage;
  g_savedTextValue = ML_TextValue;
  g_savedAbbrev = ML_LanguageAbbrev;
  g_savedLanguageOf = ML_LanguageOfAbbrev;
  ML_Lookup = ML_LookupLanguage;
  ML_CurrentLanguage = LNG_GetCurrentLanguage;
  ML_TextValue = textValue;
  ML_LanguageAbbrev = abbreviationOf;
  ML_LanguageOfAbbrev = languageOf;
  g_installed = true;
}

void ML_RemoveSeams() {
  // Without a preceding install the saved pointers are null or out of date and must not be put
  // into the seams.
  if (!g_installed) return;
  ML_Lookup = g_savedLookup;
  ML_CurrentLanguage = g_savedCurrent;
  ML_TextValue = g_savedTextValue;
  ML_LanguageAbbrev = g_savedAbbrev;
  ML_LanguageOfAbbrev = g_savedLanguageOf;
  g_installed = false;
}

// Clearing the flag is enough: the next call of singleEntryServesAll resets g_single and reads the
// text again.
void ML_ForgetTexts() { g_singleRead = false; }

}  // namespace rt
