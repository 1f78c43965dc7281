// typ_start.cpp: the value types' and texts' table of runtime services.
#include "types/typ_start.h"

#include "types/cht.h"
#include "types/dec_text.h"
#include "types/dt.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "types/kf_type.h"
#include "types/lng.h"
#include "platform/locale_settings.h"
#include "rt/rt_services.h"
#include "rt/rt_start.h"
#include "rt/taglist.h"
#include "types/typ.h"
#include "types/typ_compound.h"
#include "types/typ_format.h"
#include "types/typ_ref.h"
#include "types/tstr.h"
#include "types/txt.h"

namespace rt {

namespace {

// The built-in classes (the character tables' and the compound classes among
// them), then the collation of the character tables.
void registerBuiltins() {
  TYP_RegisterBuiltins();
  TYP_InstallFormatMethods();
  CHT_Init();
}

// The further type classes, in the start's order: format options (42),
// evaluation options (41), dates and times (46), decimals (50), keyed-file
// message arguments (24).
void registerTypeClasses() {
  TYP_RegisterClass(TYP_FormatSpecDispatcher(), 42);
  TYP_RegisterClass(TYP_EvalOptionsDispatcher(), 41);
  TYP_RegisterClass(&DT_TypeDispatcher, 46);
  TYP_RegisterClass(&DEC_TypeDispatcher, DEC_TYPE_CLASS);
  TYP_RegisterClass(&KF_TypeDispatch, KF_TYPE_CLASS);
}

// Error texts format their arguments through the registry.
void formatErrorArgument(char* out, u32 outSize, TypeCode type, const ErrArg* arg) {
  TYP_Format(out, outSize, TYP_ErrArgValue(arg), type, nullptr, nullptr);
}

// A fixed-width field of a literal error text: "##n##" takes argument n,
// "#n.m#" element m of argument n, formatted to the field's width with blank
// fill; a missing value fills the field with blanks.
u32 formatPlaceholder(char* out, u32 outSize, const char* at, ErrArgs args) {
  u32 fixed = 0, selector = 0, number = 0, length = 0;
  if (!TSTR_ParsePlaceholder(at, &fixed, &selector, &number, &length) || !fixed) return 0;
  if (length + 1 > outSize) return 0;
  const ErrArg* a = ERR_FindArg(args, static_cast<i32>(selector ? selector : number));
  TypeCode type = TYP_TEXT;
  const void* value = "";
  if (a) {
    type = a->type;
    value = TYP_ErrArgValue(a);
    if (selector) {
      TypeCode elementType = TYP_TEXT;
      const void* element = TYP_GetElement(type, value, number, &elementType);
      type = element ? elementType : TYP_TEXT;
      value = element ? element : "";
    }
  }
  TYP_FormatAligned(out, length + 1, value, type, nullptr, nullptr);
  return length;
}

// The separator characters from the texts, then those of the regional
// settings over them (the least of the regional settings until the languages
// module applies them).
void loadSeparators() {
  TYP_LoadSeparators();
  const char decimal[2] = {plt::PLT_DecimalSeparator(), 0};
  const char thousands[2] = {plt::PLT_ThousandsSeparator(), 0};
  TYP_SetSeparators(decimal, thousands);
}

// The start of this runtime that started the message texts; while it runs,
// the texts of the character tables, the format engine and the power manager
// come from the message texts as well, each falling back to its own built-in
// table for a text the files do not have.
u32 g_textStart = 0;

bool textsRunning() { return EXC_RuntimeReady && g_textStart == RT_StartCount(); }

u32 formatText(char* buffer, u32 size, u32 textId) {
  if (textsRunning()) {
    if (u32 n = TYP_TextLookup(buffer, size, textId)) return n;
  }
  return TYP_FormatBuiltinText(buffer, size, textId);
}

u32 charTableText(char* buffer, u32 size, u32 textId) {
  if (textsRunning()) {
    if (u32 n = TYP_TextLookup(buffer, size, textId)) return n;
  }
  return CHT_BuiltinText(buffer, size, textId);
}

u32 powerText(char* out, u32 size, TextId id) {
  return textsRunning() ? TYP_TextLookup(out, size, id) : 0;
}

// The text module and its language slot; from here on TYP_TextLookup reads
// the message texts.
void startTexts() {
  TXT_Init();
  g_textStart = RT_StartCount();
}

// Typed tag-list walks convert values through the registry: the value as
// text, the text evaluated into the other type.
u32 convertTagValue(TypeCode from, const void* value, TypeCode to, void* out, u32 outSize) {
  char text[1024];
  TYP_Format(text, sizeof text, value, from, nullptr, nullptr);
  TYP_Evaluate(out, outSize, to, text, 0, nullptr, nullptr);
  return static_cast<u32>(TYP_ValueSize(to, out));
}

// Every entry is named, so that an entry added to the table and forgotten
// here is a compiler warning (and a failing start), not a silent default.
constexpr RtServices kServices = {
    .builtinTypes = registerBuiltins,
    .languages = LNG_InitLanguageList,
    .typeClasses = registerTypeClasses,
    .texts = startTexts,
    .separators = loadSeparators,
    .references = TYP_RefInit,
    .numberFormat = DEC_InitFormat,
    .formatValue = formatErrorArgument,
    .element = TYP_GetElement,
    .placeholder = formatPlaceholder,
    .findTextFile = LNG_FindErrorTextFile,
    .keyTransform = CHT_KeyTransform,
    .tagConvert = convertTagValue,
    .powerText = powerText,
};

}  // namespace

void TYP_InstallServices() {
  RT_InstallServices(kServices);
  // This module's own seams, inside the layer: its text lookups.
  TYP_FormatTextLookup = formatText;
  CHT_TextLookup = charTableText;
}

}  // namespace rt
