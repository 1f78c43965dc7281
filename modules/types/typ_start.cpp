// typ_start.cpp: installs the value types' start steps in the runtime start.
#include "typ_start.h"

#include "rt_start.h"
#include "typ.h"

namespace rt {

void TYP_InstallRuntimeSteps() {
  RT_SetStartStep(RT_STEP_BUILTIN_TYPES, TYP_RegisterBuiltins);
}

}  // namespace rt
