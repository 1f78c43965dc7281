// ml.h: multilanguage values and type class 7.
//
// A multilanguage value (TYP_ML_TEXT 0x0702, TYP_ML_VALUE 0x0703) is a
// TagList whose entry ids are language ids: 0-terminated texts for 0x0702,
// caption lists (0x8A00) for 0x0703. Its written form is
// "ENU=Item;DEU=Artikel" (typ_ref.h).
//
// Type class 7:
//   0x0700 TYP_LANGUAGE    a LanguageId, 2 bytes; written as its abbreviation
//   0x0701 TYP_TAGGEDLIST  a tagged list, base 0x8A00
//   0x0702 TYP_ML_TEXT     multilanguage text, element: entry by language (Text)
//   0x0703 TYP_ML_VALUE    multilanguage value, element: entry by language (0x8A00)
// Type names are texts 0x070000..0x070003.
#pragma once

#include <initializer_list>

#include "types/lng.h"
#include "types/typ.h"
#include "types/typ_ref.h"  // the ML_Lookup seam and the written form

namespace rt {

// Texts read in language 2048 (always from the base folder's file): whether
// a value with one entry serves every language (Boolean), and the language
// the shipped texts were written in (LanguageId).
constexpr TextId ML_ID_SINGLE_ENTRY = 0x070064;
constexpr TextId LNG_ID_BASE_LANGUAGE = 0x070065;

// The entry of *language in a multilanguage value of `type`, else of the next
// language of its fallback chain (*language receives the language found).
// When none has one, *language becomes 0 and a value with exactly one entry
// with data gives that entry when text ML_ID_SINGLE_ENTRY is true; else
// null. Language 2048 has no fallback. While the languages module runs,
// ML_Lookup (typ_ref.h) is this function.
const void* ML_LookupLanguage(TypeCode type, const void* value, LanguageId* language);

// Sets one language's entry (data sized as Text for 0x0702, as a tagged list
// for 0x0703; null data gives an empty entry) in a value of `capacity` bytes.
// Language 0 and 0xFFFF (the list's terminator and link ids) raise
// LNG_ERR_NOT_LISTED.
void ML_SetEntry(void* value, u32 capacity, TypeCode type, LanguageId language, const void* data);
// Removes one language's entry; 1 when there was one.
u32 ML_RemoveEntry(void* value, LanguageId language);

// The first of the property ids (0-terminated for the V form) present in the
// tag list, as value for the language (null or *language 0: the current
// language): a multilanguage property through ML_LookupLanguage (which
// updates *language), a TextId property (0x2800) as the text's value of
// `type` in the language, any other its data. *foundHere (may be null) is 1
// when the entry stands in the list itself, 0 when it was reached through a
// continuation. Null when none gives a value.
const void* ML_GetPropertyV(LanguageId* language, const void* list, u32* foundHere, TypeCode type,
                            const TypeCode* ids);
const void* ML_GetProperty(LanguageId* language, const void* list, u32* foundHere, TypeCode type,
                           std::initializer_list<TypeCode> ids);

// The class-7 dispatcher (registered by LNG_InitLanguageList).
extern const TypeDispatcher ML_TypeDispatcher;

// Installs and removes the module's functions in the seams of typ_ref.h
// (lookup, current language, text values, abbreviations).
void ML_InstallSeams();
void ML_RemoveSeams();
// Forgets what was read of text ML_ID_SINGLE_ENTRY (a stop).
void ML_ForgetTexts();

}  // namespace rt
