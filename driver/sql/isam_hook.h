// isam_hook.h: the driver's replacement of the runtime's message hook.
//
// While the driver runs, no runtime message may reach a screen: the hook
// records the last message for the session's error report and answers every
// question with its default answer.
#pragma once

#include "rt/err.h"

namespace sql {

constexpr unsigned ISAM_MESSAGE_SIZE = 1024;

// The last message the runtime showed, ANSI, without tabs and line breaks.
extern char ISAM_LastRuntimeMessage[ISAM_MESSAGE_SIZE];
// The error code of the message last taken by the hook (0 when the text was
// not a runtime error's).
extern rt::ErrorCode ISAM_LastRuntimeCode;

rt::u32 ISAM_MessageHook(char* text, rt::u32 style, rt::u32 defaultAnswer, rt::ErrorCode code);

}  // namespace sql
