// isam_hook.cpp: the message hook installed while the driver has the runtime
// started. It must never raise, allocate runtime blocks or call back into the
// runtime: it runs inside a raise.
#include "sql/isam_hook.h"

#include "rt/cp.h"

namespace sql {

char ISAM_LastRuntimeMessage[ISAM_MESSAGE_SIZE];
rt::ErrorCode ISAM_LastRuntimeCode = 0;

rt::u32 ISAM_MessageHook(char* text, rt::u32 style, rt::u32 defaultAnswer, rt::ErrorCode code) {
  (void)style;
  ISAM_LastRuntimeCode = code;
  unsigned n = 0;
  for (const char* s = text ? text : ""; *s && n < ISAM_MESSAGE_SIZE - 1; s++) {
    // Tabs and line breaks go: the lines of a message are joined directly,
    // as the session's message text is one line.
    if (*s == '\t' || *s == '\n' || *s == '\r') continue;
    ISAM_LastRuntimeMessage[n++] = *s;
  }
  ISAM_LastRuntimeMessage[n] = 0;
  rt::CP_OemToAnsi(ISAM_LastRuntimeMessage, ISAM_LastRuntimeMessage);
  return defaultAnswer;
}

}  // namespace sql
