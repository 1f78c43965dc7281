// typ_ref.h: value references (the field form of BLOB data) and
// multilanguage values.
//
// ValueRef (TYP_VALUEREF 0x8402) is 8 bytes inside record buffers, two
// little-endian u32 words, and keeps exactly that form:
//   word 0 = 0                 empty
//   word 0 bit 0 set           owned: the data is a runtime memory block that
//                              the reference owns; bit 1 = modified since the
//                              data was loaded or assigned; bits 2..31 the
//                              block's id in the process-wide id table
//                              (id 0: no block); word 1 = 0
//   word 0 bit 0 clear, not 0  a handle of stored data, word 1 its companion
// A block address never goes into a word: the id table maps 30-bit ids to
// blocks (ids carry a generation, so a stale id finds no block). A block
// entered in the table gets a message handler that frees its id when the
// block is destroyed (with its holder, say); the handler it had is called
// after. Blocks of references must be resized through TYP_RefResize, which
// keeps the table right when the block moves.
//
// MlText (TYP_ML_TEXT 0x0702, TYP_ML_VALUE 0x0703) is a TagList whose entry
// ids are language ids: 0-terminated texts for 0x0702, caption lists for
// 0x0703. Written form: "ENU=Item;DEU=Artikel", entries in id order, each
// part in double quotes (inner quotes doubled) when it holds ";" or "=",
// starts with a blank or a quote, or ends with a blank.
#pragma once

#include "types/typ.h"

namespace rt {

struct ValueRef {
  u32 word0;
  u32 word1;
};
static_assert(sizeof(ValueRef) == 8, "a ValueRef is 8 bytes in record buffers");

constexpr u32 TYP_REF_OWNED = 1;
constexpr u32 TYP_REF_MODIFIED = 2;
// The value the machine-table views give a handle to say that data exists.
constexpr u32 TYP_REF_HANDLE_EXISTS = 4;

// Runtime start step; does nothing: the id table lives for the process and
// frees each id when its block is destroyed (at the latest at a stop).
void TYP_RefInit();

// The raw-word operations.
u32 TYP_RefIsEmpty(u32 word0);
inline u32 TYP_RefMarkOwned(u32 word0) { return word0 | TYP_REF_OWNED; }
inline u32 TYP_RefFromWord(u32 word) { return word; }
// The owned block (null for a handle, an empty reference or a stale id).
void* TYP_RefBlock(u32 word0);
inline u32 TYP_RefHandle(u32 word0, u32 /*word1*/) { return word0; }
// ref may lie unaligned inside a record.
void TYP_RefSetFlag(ValueRef* ref);

// Frees the block ref owned (if any), moves `block` (may be null) under
// newOwner and stores it owned, unmodified, word 1 = 0.
void TYP_RefAssign(ValueRef* ref, void* block, void* newOwner);
// Copies a reference: an owned block is duplicated under `owner`, a handle or
// an empty reference copied as it is. flagRule 0 marks an owned copy
// modified, 2 keeps the source's mark, any other leaves it clear. A source
// owning ref's own block changes nothing. Returns the new word 0.
u32 TYP_RefAssignCopy(ValueRef* ref, u32 source0, u32 source1, u32 flagRule, void* owner);
inline u32 TYP_RefCopy(ValueRef* ref, u32 source0, u32 source1, void* owner) {
  return TYP_RefAssignCopy(ref, source0, source1, 0, owner);
}
// -1, 0, 1: empty first; two handles equal; owned data bytewise (shorter
// first); owned data against a handle: greater when modified, else equal,
// below when the data is empty.
i32 TYP_RefCompare(const ValueRef* a, const ValueRef* b);

// Resizes ref's owned block (MEM_Realloc) and keeps the id table right.
void TYP_RefResize(ValueRef* ref, u32 size);
// Bytes of the owned block (0 when not owned or no block).
u32 TYP_RefDataSize(u32 word0);
// Ids in use in the table (for tests and leak checks).
u32 TYP_RefLiveIds();

// ---- multilanguage values ----------------------------------------------------------------

using LanguageId = u16;

// Caption property ids of property lists.
constexpr TypeCode ML_PROP_CAPTION = 0x214A;
constexpr TypeCode ML_PROP_CAPTION_ML = 0x21B5;
constexpr TypeCode ML_PROP_OPTION_CAPTIONS = 0x21B8;
constexpr TypeCode ML_PROP_CAPTION_ID = 0x21BF;

// The entry of one language, or null.
const void* ML_Entry(const void* value, LanguageId language);

// Seams until the language module exists (its interface):
// - ML_Lookup: the entry of *language or of the next language of its
//   fallback chain (*language receives the language found, 0 when none).
//   Built in: the language itself, its primary language with the default
//   sublanguage, then 0x0409.
// - ML_CurrentLanguage: the current language (built in: 0x0409).
// - ML_TextValue: a text's value as a type in a language (TXT_GetValue);
//   built in: TYP_TextLookup's text evaluated as the type, kept per id and
//   type so that a second call gives the same pointer.
// - ML_LanguageAbbrev / ML_LanguageOfAbbrev: the three-letter abbreviations
//   of the language list (built in: a small table of common languages).
using MlLookupFn = const void* (*)(TypeCode type, const void* value, LanguageId* language);
using MlLanguageFn = LanguageId (*)();
using MlTextValueFn = const void* (*)(u32 textId, TypeCode type, LanguageId language);
using MlAbbrevFn = u32 (*)(char* out, u32 size, LanguageId language);
using MlLanguageOfFn = LanguageId (*)(const char* abbrev, u32 length);
extern MlLookupFn ML_Lookup;
extern MlLanguageFn ML_CurrentLanguage;
extern MlTextValueFn ML_TextValue;
extern MlAbbrevFn ML_LanguageAbbrev;
extern MlLanguageOfFn ML_LanguageOfAbbrev;

// The entry of property `id` for the current language (through ML_Lookup), or
// null when the list has no such property or its type is not multilanguage.
const void* ML_GetLanguageProperty(const void* propertyList, TypeCode id);
// The TextId in property `id` read as `type` in the current language, or null.
const void* ML_GetTextIdProperty(const void* propertyList, TypeCode id, TypeCode type);

// The format and evaluate methods of the written form of 0x0702 and 0x0703
// (for the language module's class-7 dispatcher). A format text whose first
// or second byte is code 22 writes byte 9 first, byte 10 after each ";" and
// byte 11 last.
u32 ML_FormatValue(char* out, u32 outSize, const void* value, TypeCode rootType,
                   TypeCode declaredType, const u8* format, const TypParam* params);
ErrorCode ML_EvaluateValue(void* out, u32 outSize, TypeCode rootType, TypeCode declaredType,
                           const char* text, u32 length, u32* position, const CatchList* catches,
                           const TypParam* params);

}  // namespace rt
