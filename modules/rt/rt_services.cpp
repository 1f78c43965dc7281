// rt_services.cpp: the installed table of services and the core's defaults.
#include "rt/rt_services.h"

#include <cstring>

#include "rt/cpp_bridge.h"
#include "rt/paths.h"

namespace rt {

namespace {

// ---- the core's defaults ----

// The runtime core on its own has no value types and no texts: its steps
// have nothing to do.
void coreStep() {}

void formatNothing(char* out, u32 outSize, TypeCode, const ErrArg*) {
  if (outSize) out[0] = 0;
}

u32 noPlaceholder(char*, u32, const char*, ErrArgs) { return 0; }

// The path is emptied before the lookup, so a failed lookup or a path that is too long leaves an
// empty text, not stale bytes. With outSize 0 nothing is written.
void baseTextFile(char* out, u32 outSize, const char* extension) {
  if (!outSize) return;
  out[0] = 0;
  char path[OSL_NAME_MAX];
  if (OSL_BaseFilePath(path, extension, nullptr) != 0) return;
  path[OSL_NAME_MAX - 1] = 0;
  std::size_t n = std::strlen(path);
  // The terminator needs a byte too: with outSize 8 a path of 7 characters fits and one of 8 gives
  // the empty path.
  if (n >= outSize) return;  // a path cut short would name another file
  std::memcpy(out, path, n + 1);
}

void identityKeyForm(void*, const void*, u32, u32, u32) {}

// Ends by raising, so no size is returned. For `to` 0x2802 the arguments are 0x2802, the class
// 0x28 and the subtype 0x02.
u32 noConversion(TypeCode, const void*, TypeCode to, void*, u32) {
  ERR_RaiseArgs(TYP_ERR_NO_METHOD, {ArgInt(1, to), ArgInt(2, to >> 8), ArgInt(3, to & 0xFF)});
}

u32 noPowerText(char*, u32, TextId) { return 0; }

const void* noElement(TypeCode, const void*, u32, TypeCode*) { return nullptr; }

// Optional entries must stay non-null here, since RT_FillDefaults copies them unchecked.
constexpr RtServices kCore = {
    .builtinTypes = coreStep,
    .languages = coreStep,
    .typeClasses = coreStep,
    .texts = coreStep,
    .separators = coreStep,
    .references = coreStep,
    .numberFormat = coreStep,
    .formatValue = formatNothing,
    .element = noElement,
    .placeholder = noPlaceholder,
    .findTextFile = baseTextFile,
    .keyTransform = identityKeyForm,
    .tagConvert = noConversion,
    .powerText = noPowerText,
};

// The required entries by name, in the start's order.
struct Required {
  const char* name;
  RtStepFn RtServices::*entry;
};
// A new required step must be added here as well, or a null one passes RT_CheckServices and
// EXC_InitRuntime calls it.
constexpr Required kRequired[] = {
    {"builtinTypes", &RtServices::builtinTypes}, {"languages", &RtServices::languages},
    {"typeClasses", &RtServices::typeClasses},   {"texts", &RtServices::texts},
    {"separators", &RtServices::separators},     {"references", &RtServices::references},
    {"numberFormat", &RtServices::numberFormat},
};

// Initialised from a constant, so it is valid even for static initialisers that run earlier in
// other files.
RtServices g_installed = kCore;

}  // namespace

const RtServices& RT_CoreServices() { return kCore; }

void RT_InstallServices(const RtServices& services) {
  // Filled in a copy, so the caller's table keeps its nulls.
  RtServices s = services;
  RT_FillDefaults<&RtServices::formatValue, &RtServices::element, &RtServices::placeholder,
                  &RtServices::findTextFile, &RtServices::keyTransform, &RtServices::tagConvert,
                  &RtServices::powerText>(s, kCore);
  g_installed = s;
}

// The reference follows later installs; a caller that needs one fixed table copies it, as
// EXC_InitRuntime does.
const RtServices& RT_Services() { return g_installed; }

const char* RT_MissingService(const RtServices& services) {
  for (const Required& r : kRequired) {
    if (!(services.*r.entry)) return r.name;
  }
  return nullptr;
}

void RT_CheckServices() {
  if (const char* missing = RT_MissingService(g_installed))
    ERR_RaiseArgs(ERR_ERR_MISSING_SERVICE, {ArgText(1, missing)});
}

}  // namespace rt
