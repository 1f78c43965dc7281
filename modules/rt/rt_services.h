// rt_services.h: the services that the layers above install into the runtime
// core, in one table.
//
// The runtime core cannot call up into the value types and texts, yet its
// start must run their steps and some of its parts format, convert and look
// up through them. Everything the core calls upward goes through this one
// table of function pointers. The layer above fills a whole table and
// installs it once per process (TYP_InstallServices in modules/types) before
// the first start; tests that replace a service copy the installed table,
// change an entry and install the copy.
//
// Two kinds of entries:
// - The start's steps are required: the start checks the whole table before
//   it runs any step, and a step that is null stops the start with
//   ERR_ERR_MISSING_SERVICE naming it. Nothing is skipped in silence.
// - The other entries are optional: a null entry installs the core's default
//   named below, so the core never finds a null pointer.
//
// RT_CoreServices() is the table of the runtime core on its own, the one in
// force until a layer installs its own: every step does nothing (no value
// types, no texts) and every optional entry is the core's default. The
// core's own tests start with it. docs/services.md has the pattern for the
// layers that come later.
#pragma once

#include "rt/err.h"

namespace rt {

// A step of the runtime start.
using RtStepFn = void (*)();

// Formats one error argument value of a type other than Integer and Text
// into out (outSize > 0, terminated). Default: nothing (the value shows as
// an empty text).
using ErrFormatValueFn = void (*)(char* out, u32 outSize, TypeCode type, const ErrArg* arg);

// Takes element `key` of an error argument value of a type other than error
// arguments (%n.m): the element's address, its type into *outType; null when
// it has none. Error arguments' own elements (element 0 the code, m argument
// m) the core takes itself. Default: none (such elements are missing).
using ErrElementFn = const void* (*)(TypeCode type, const void* value, u32 key, TypeCode* outType);

// Formats the fixed-width field of a literal error text that starts at `at`
// (number signs around an argument number, "#n.m#" for element m of argument
// n): its value to the field's width, blank-filled, a missing one as blanks;
// returns the characters of the field, 0 when `at` starts none. Default:
// none ("#" is an ordinary character).
using ErrPlaceholderFn = u32 (*)(char* out, u32 outSize, const char* at, ErrArgs args);

// Finds the error-text file of the application language: writes into out
// (OSL_NAME_MAX bytes) the path of the file with `extension` (".etx") that
// exists along the language folders, or the last path tried; an empty path
// when there is none. Default: the runtime's base path with the extension
// (OSL_BaseFilePath).
using ErrFindTextFileFn = void (*)(char* out, u32 outSize, const char* extension);

// Converts a keyed-file record between stored form (direction 0) and key
// form (direction 1) over a field table of `count` entries of stride + 4
// bytes {u16 type, i16 offset, ...}. Default: the identity.
using KfKeyTransform = void (*)(void* record, const void* fields, u32 count, u32 direction,
                                u32 stride);

// Converts a value for a typed tag-list walk (TAG_ARG_CONVERT): the value as
// text, the text evaluated into type `to`, into out; returns the converted
// value's size. Default: raises TYP_ERR_NO_METHOD (converting is the type
// registry's).
using TagConvertFn = u32 (*)(TypeCode from, const void* value, TypeCode to, void* out, u32 outSize);

// The power manager's message texts while the message texts run: the text's
// length, 0 when it has none (PM_MessageText then takes its built-in table).
// Default: none.
using PmTextFn = u32 (*)(char* out, u32 size, TextId id);

struct RtServices {
  // ---- the start's steps, in their order (required) ----
  RtStepFn builtinTypes;  // the built-in type classes
  RtStepFn languages;     // the language list
  RtStepFn typeClasses;   // formats, evaluation options, dates, decimals, keyed-file arguments
  // the runtime is ready from here on
  RtStepFn texts;       // the text module and its language slot
  RtStepFn separators;  // the separator characters
  RtStepFn references;  // the value references
  RtStepFn numberFormat;

  // ---- optional (null: the core's default) ----
  ErrFormatValueFn formatValue;    // error arguments of the registry's types
  ErrElementFn element;            // elements (%n.m) of those arguments
  ErrPlaceholderFn placeholder;    // fixed-width fields of literal error texts
  ErrFindTextFileFn findTextFile;  // the error-text file of the application language
  KfKeyTransform keyTransform;     // the keyed file's key form
  TagConvertFn tagConvert;         // typed tag-list conversions
  PmTextFn powerText;              // the power manager's texts

  friend bool operator==(const RtServices&, const RtServices&) = default;
};

// The install-with-defaults of every layer's table of services: each entry
// named in Entries that is null in `table` takes the entry of `defaults`.
// RtServices, DbServices and the other tables of docs/services.md fill their
// optional entries with it:
//   RT_FillDefaults<&RtServices::formatValue, &RtServices::element>(s, core);
template <auto... Entries, class Table>
void RT_FillDefaults(Table& table, const Table& defaults) {
  ((table.*Entries = table.*Entries ? table.*Entries : defaults.*Entries), ...);
}

// The table of the runtime core on its own.
const RtServices& RT_CoreServices();
// Installs a copy of `services`, null optional entries replaced by the
// core's defaults. Null steps stay null and stop the next start. Installing
// while the runtime runs changes the optional services at once and the steps
// from the next start on.
void RT_InstallServices(const RtServices& services);
// The installed table (RT_CoreServices() until something is installed).
const RtServices& RT_Services();
// The name of the first required entry of `services` that is null ("texts"),
// null when the table is complete.
const char* RT_MissingService(const RtServices& services);
// The start's check: raises ERR_ERR_MISSING_SERVICE with the entry's name
// as argument 1 when the installed table misses a required entry.
void RT_CheckServices();

}  // namespace rt
