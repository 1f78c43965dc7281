// err_text.h: composing error texts, the error buffer and the queue of kept
// messages.
//
// A composed message is a message block {style, code, text}. The error buffer
// is one full message block, a global block made at runtime start. Messages
// that were kept (report mode KEEP) and not collected before the next raise
// move into a queue below the buffer and are shown, oldest first, at the next
// flush.
//
// The texts of codes come from the error-text file (".etx") of the
// application language, found through an index (".emt") beside it
// (err_etx.cpp, docs/error-texts.md); then from a few built-in texts; codes
// that carry a Windows error number are framed around the system's message;
// failing all that the message is "Error %1 in module %2".
#pragma once

#include "rt/err.h"

namespace rt {

struct KeyFile;

constexpr u32 ERR_TEXT_MAX = 20475;
constexpr u32 ERR_MESSAGE_SIZE = 20484;

struct MessageBlock {
  u32 style;
  u32 code;
  char text[ERR_TEXT_MAX + 1];
};
static_assert(sizeof(MessageBlock) == ERR_MESSAGE_SIZE);
constexpr u32 ERR_MESSAGE_HEADER = 8;  // style and code before the text

extern MessageBlock* ERR_Buffer;

void ERR_InitBuffer();

// Composing.
void ERR_GetText(MessageBlock* out, u32 size, ErrorCode code, ErrArgs args, u32 innerTry);
// The text of a code with its references replaced into `buffer` (at most
// size - 1 characters); 1 found, 0 not found (the buffer is then empty). With
// useIndex the ".emt" index is used and rebuilt when it is stale; whatever
// fails on that path (a read-only folder, a duplicate entry) falls back to a
// plain scan of the ".etx" file.
u32 ERR_LookupText(char* buffer, u32 size, ErrorCode code, u32 useIndex, ErrArgs args);
// The index of an error-text file: null when the ".etx" file does not exist,
// null as well when the ".emt" index is current (it is then open for the
// lookups, owned by the error buffer); otherwise a new, empty index for the
// caller's scan to fill. That one lives under a unique temporary name in the
// index's folder until ERR_LookupText, which fills it, moves it into place.
KeyFile* ERR_OpenEtxIndex(const char* etxName, const char* emtName);
const char* ERR_FormatArg(char* out, u32 outSize, const char* reference, ErrArgs args);
u32 ERR_FormatText(char* out, u32 outSize, const char* text, ErrArgs args);
void ERR_GetTextArgs(ErrorCode code, MessageBlock* buffer, u32 size,
                     std::initializer_list<ErrArg> args = {});

// Showing and queueing.
u32 ERR_ShowCodeV(ErrorCode code, u32 style, u32 defaultAnswer, ErrArgs args);
u32 ERR_ShowCode(ErrorCode code, u32 style, u32 defaultAnswer,
                 std::initializer_list<ErrArg> args = {});
u32 ERR_ShowTextV(const char* text, u32 style, u32 defaultAnswer, ErrorCode code, ErrArgs args);
uptr ERR_QueuedTextHandler(void* block, u32 msg, u32 flags, uptr arg);
// Appends a message block (already shrunk to its text) to the queue.
void ERR_QueueMessage(MessageBlock* block);
// Moves the buffer's message into a block of exactly its length (owned by the
// innermost frame's owner) and clears the buffer.
MessageBlock* ERR_MoveBufferMessage();
void ERR_FlushMessages(i32 mode, void* block);
void ERR_FlushQueued();
ErrorCode ERR_LastCode();
MessageBlock* ERR_TakeText();
void* ERR_QueueHead();

// The two fallback texts of the error system: ERR_FALLBACK_ERROR "Error %1 in
// module %2" (at most 123 characters) for a code without any text, and
// ERR_FALLBACK_KEY "Press any key" (at most 83). The message texts replace
// them with the language's wording whenever they load their texts; a text
// that does not fit is cut.
constexpr u32 ERR_FALLBACK_ERROR = 0;
constexpr u32 ERR_FALLBACK_KEY = 1;
void ERR_SetFallbackText(u32 which, const char* text);
const char* ERR_FallbackText(u32 which);

// The text of a code from the error-text file alone (through the index with
// useIndex 1, else by a scan), references replaced: 1 found, 0 not. The
// built-in texts and the Windows-error frame are ERR_LookupText's further
// steps.
u32 ERR_LookupFileText(char* buffer, u32 size, ErrorCode code, u32 useIndex, ErrArgs args);

// For the error-text lookup: replaces the %n references of a text (as found
// in a file, no literal forms) into out; returns the length.
u32 ERR_ReplaceReferences(char* out, u32 outSize, const char* text, ErrArgs args);
// The built-in text of `id` (module << 16 | number) with its references
// replaced; 1 when there is one (a text too long to fit gives an empty one).
u32 ERR_LookupBuiltin(char* buffer, u32 size, u32 id, ErrArgs args);
// The error buffer is gone: forget the open index (it was the buffer's child).
void ERR_ForgetEtxIndex();

// The literal message made by ERR_RaiseText, taken by the next composition.
extern MessageBlock* ERR_LiteralMessage;
MessageBlock* ERR_MakeLiteral(const char* text, ErrorCode code, ErrArgs args);

}  // namespace rt
