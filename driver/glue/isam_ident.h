// isam_ident.h: how table and field names appear to SQL clients, the catalog
// pattern match of table-name lists, and the in-place text helpers of the
// glue.
//
// Names of the database may hold blanks, dots, accented letters, "%" or "$".
// Every name the driver presents passes through the identifier translation
// of the process's identifier mode; names given back are compared byte for
// byte with the translated names. The translation works on ANSI texts (code
// page 1252 on this platform: the runtime's code pages, rt/cp.h, where "ANSI"
// is 1252 and never UTF-8), byte by byte.
//
// A translation never grows a name by more than three characters per input
// character plus a trailing "_" (the reserved-word mark): buffers that hold
// translated names are sized with ISAM_TranslatedSize.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "rt/rt_base.h"

namespace glue {

using rt::i32;
using rt::u32;

// Identifier modes (the data source's identifier type).
constexpr i32 DSN_IDENT_ALL = 0;       // the name unchanged
constexpr i32 DSN_IDENT_NO_SPACE = 1;  // ".", " " and "?" become "_"
constexpr i32 DSN_IDENT_ALNUM = 2;     // each character by the character table
constexpr i32 DSN_IDENT_NO_DOT = 3;    // "." and "?" become "_"

// The identifier mode of the process, set at the session start. A value
// outside 0 to 3 (a data source whose identifier type names none of the four)
// translates as DSN_IDENT_ALL: the name unchanged, reserved words marked.
extern i32 ISAM_IdentifierMode;

// Bytes a buffer needs for the translation of a name of `length` characters,
// terminator included.
constexpr std::size_t ISAM_TranslatedSize(std::size_t length) { return 3 * length + 2; }

// The text mode 2 gives character `code` (an ANSI code): empty, the
// character itself, or one to three replacement characters.
const char* ISAM_AlnumText(unsigned char code);

// The SQL reserved words, in the order they are checked ("ALL" stands twice).
constexpr std::size_t ISAM_RESERVED_WORD_COUNT = 54;
extern const char* const ISAM_ReservedWords[ISAM_RESERVED_WORD_COUNT];

// 1 when `name` equals one of the SQL reserved words, letters A-Z compared
// without case; such a name gets "_" appended by the translation.
bool ISAM_IsReservedWord(std::string_view name);

// The override texts of mode 2 (isam_idtext.cpp): message texts of module
// 0x35 numbered by the character code (32 to 255), without tabs, line breaks
// and blanks, replace the character table's texts. The driver never loads
// them, so the built-in texts apply. A text of more than three characters is
// not kept, so that ISAM_TranslatedSize holds.
constexpr u32 ISAM_ID_TEXT_MODULE = 0x35;
// The override of `code`, or null.
const char* ISAM_OverrideText(unsigned char code);
// Reads message text (module << 16 | number) of the application language
// into `out` (`size` bytes, cut to fit) while the runtime the session started
// runs; a text that is missing or does not fit is no text. 1 read, else 0
// with `out` empty.
int ISAM_GetIdText(char* out, std::size_t size, u32 module, u32 number);
// Loads the overrides through `reader` (ISAM_GetIdText unless given) and
// returns how many were kept; the earlier ones are dropped first.
using IsamIdTextReader = int (*)(char* out, std::size_t size, u32 module, u32 number);
int ISAM_LoadIdentifierTexts(IsamIdTextReader reader = ISAM_GetIdText);
void ISAM_FreeIdentifierTexts();

// A plain message box with an OK button and the caption (both ANSI, null
// taken as empty), through the UI seam: headless, it is logged and answered
// at once.
void ISAM_MessageBox(const char* text, const char* caption);

// The translation of an ANSI name under `mode`, then the reserved-word mark.
std::string ISAM_Translate(std::string_view name, i32 mode);
// The same under the process's mode into `out` of `size` bytes (at least 1):
// a result longer than size - 1 is cut there. Returns the translated length
// before any cut. A buffer of ISAM_TranslatedSize(strlen(name)) never cuts.
std::size_t ISAM_TranslateIdentifier(char* out, std::size_t size, const char* name);

// 1 when `text` matches the catalog pattern: "%" any run of characters (the
// empty run too), "_" exactly one character, "\" makes the next pattern
// character literal (a "\" at the very end stands for itself), any other
// character itself; case-sensitive. The time grows with text length times
// pattern length at most, however many "%" the pattern holds.
int ISAM_MatchPattern(const char* text, const char* pattern);

// In-place conversions of a 0-terminated text (null is accepted): between
// the OEM and the ANSI code page with the runtime's tables, and to upper
// case under the ANSI code page's letters (a-z, the accented letters, and
// the letters of 0x9A, 0x9C, 0x9E and 0xFF; "ß" and "µ" have no capital
// and stay).
void ISAM_OemToAnsiInPlace(char* text);
void ISAM_AnsiToOemInPlace(char* text);
void ISAM_UpperInPlace(char* text);
unsigned char ISAM_UpperAnsi(unsigned char c);

}  // namespace glue
