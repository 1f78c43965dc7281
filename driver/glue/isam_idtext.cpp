// isam_idtext.cpp: the override texts of the identifier character table, read
// from the runtime's message texts, and the plain message box of the glue.
#include <array>
#include <new>
#include <string>

#include "glue/glue.h"
#include "glue/glue_region.h"
#include "glue/isam_ident.h"
#include "platform/ui.h"
#include "rt/cp.h"
#include "types/lng.h"
#include "types/txt.h"

namespace glue {

namespace {

// Fills a process-wide table of replacement texts, one slot for each ANSI character code, from
// message texts that a reader supplies; ISAM_GetIdText, the default reader, asks the running
// runtime for them. A lookup gives null for an empty slot, which sends ISAM_Translate to its
// built-in table. The pointers given out reach into the table, so a new load or a free ends their
// use. The message box shares none of this state.
constexpr unsigned kFirstOverride = 32;
constexpr std::size_t kMaxOverride = 3;  // the longest built-in text

// Empty: no override.
std::array<std::string, 256> g_overrides;

}  // namespace

const char* ISAM_OverrideText(unsigned char code) {
  return g_overrides[code].empty() ? nullptr : g_overrides[code].c_str();
}

int ISAM_GetIdText(char* out, std::size_t size, u32 module, u32 number) {
  if (out == nullptr || size == 0) return 0;
  out[0] = 0;
  // Both halves must fit 16 bits because they are packed into one id: module 0x35 with number 32
  // gives 0x350020.
  if (module > 0xFFFF || number > 0xFFFF) return 0;
  if (!GLUE_RuntimeAlive() || GLUE_OwnerObject() == nullptr) return 0;
  rt::ErrorCode code = rt::TXT_ERR_NOT_FOUND;
  const u32 room = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(size);
  const bool ran = GLUE_Run(GLUE_SILENT, [&] {
    rt::TXT_ExpectCodes({rt::TXT_ERR_NOT_FOUND, rt::TXT_ERR_TOO_SMALL, rt::TXT_ERR_NOT_LARGER});
    code = rt::TXT_GetText(out, room, module << 16 | number, rt::LNG_GetAppLanguage());
  });
  // TXT_STATUS_OVERRIDE counts as a text read; after other codes or a raised error the buffer is
  // emptied again, whatever the call left in it.
  if (!ran || (code != 0 && code != rt::TXT_STATUS_OVERRIDE)) {
    out[0] = 0;
    return 0;
  }
  return 1;
}

int ISAM_LoadIdentifierTexts(IsamIdTextReader reader) {
  ISAM_FreeIdentifierTexts();
  if (reader == nullptr) return 0;
  int kept = 0;
  try {
    for (unsigned code = kFirstOverride; code < g_overrides.size(); code++) {
      char text[rt::TXT_TEXT_LIMIT + 1];
      if (!reader(text, sizeof text, ISAM_ID_TEXT_MODULE, code)) continue;
      text[sizeof text - 1] = 0;
      std::string kept_text;
      for (const char* p = text; *p; p++)
        if (*p != '\t' && *p != '\n' && *p != '\r' && *p != ' ') kept_text.push_back(*p);
      // Measured after the blanks are dropped: "U S D" is kept as "USD", while "Euro" has four
      // characters and is passed over.
      if (kept_text.empty() || kept_text.size() > kMaxOverride) continue;
      ISAM_OemToAnsiInPlace(kept_text.data());  // message texts are OEM, names ANSI
      g_overrides[code] = std::move(kept_text);
      kept++;
    }
  } catch (const std::bad_alloc&) {
    // Drops the texts kept so far, so a load that runs out of memory leaves no overrides rather
    // than some.
    ISAM_FreeIdentifierTexts();
    return 0;
  }
  return kept;
}

void ISAM_FreeIdentifierTexts() {
  for (std::string& s : g_overrides) std::string().swap(s);
}

void ISAM_MessageBox(const char* text, const char* caption) {
  try {
    std::string utf8Text, utf8Caption;
    for (const char* p = text ? text : ""; *p; p++) rt::CP_AppendAnsiAsUtf8(*p, utf8Text);
    for (const char* p = caption ? caption : ""; *p; p++) rt::CP_AppendAnsiAsUtf8(*p, utf8Caption);
    plt::PLT_MessageBox(utf8Text.c_str(), utf8Caption.c_str(), plt::PLT_MB_OK);
  } catch (const std::bad_alloc&) {
    // No room to convert the texts: the message is not shown.
  }
}

}  // namespace glue
