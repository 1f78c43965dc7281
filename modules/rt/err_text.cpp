// err_text.cpp: composing error texts, the error buffer and the queue.
#include "rt/err_text.h"

#include <cstdio>
#include <cstring>

#include "rt/byteorder.h"
#include "rt/dump.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/rt_services.h"

namespace rt {

// Holds the one current message; empty text means there is none. It also owns the queued messages
// and the open text index, so it must exist before either is used. Null until ERR_InitBuffer runs
// and again after the block is destroyed.
MessageBlock* ERR_Buffer = nullptr;
MessageBlock* ERR_LiteralMessage = nullptr;

namespace {

// The queue has no links of its own: it is a chain of ownership. The first block belongs to
// ERR_Buffer and a later one to the block that was the tail when it was added.
void* g_queueHead = nullptr;
void* g_queueTail = nullptr;

// The fallback text; the message texts replace it with their own wording
// once they are loaded.
char g_fallback[124] = "Error %1 in module %2";
char g_pressKey[84] = "Press any key";

// The id is module << 16 | number without the flag bits: 0x1E002E is entry 0x2E of module 0x1E. A
// null text ends the table.
struct BuiltinText {
  u32 id;
  const char* text;
};
// Texts the runtime knows without any file.
const BuiltinText kBuiltinTexts[] = {
    {0x130555,
     "This device already contains a database partition.\r\rIf you continue that database "
     "partition will be lost.\r\rAre you sure you want to continue ?"},
    {0x130556,
     "Warning: This option only applies if the Quorvale server is running under Windows/NT.\r"
     "If you allow unified logon for this database, the Quorvale server will rely on Windows/NTs "
     "logon procedure to identify Quorvale database users.\rIf the user ID returned by "
     "Windows/NT exists in the user table in the Quorvale database, the password in the user "
     "table is ignored.\rOtherwise the user will enter a normal Quorvale logon procedure."},
    {0x1E002E,
     "Kelmet hyperlinking is not available - it requires Microsoft Internet Explorer version 3.0 "
     "or later.\r\rYou tried to hyperlink to this target:\r%8\r\rDo you want to place that "
     "hyperlink target on the clipboard?"},
    {0x1E002F,
     "Kelmet hyperlinking failed (return code: %5).\r\rYou tried to hyperlink to this target:\r"
     "%8\r\rDo you want to place that hyperlink target on the clipboard?"},
    {0x1E0030,
     "Kelmet hyperlinking is not available on 16-bit Windows.\r\rYou tried to hyperlink to this "
     "target:\r%8\r\rDo you want to place that hyperlink target on the clipboard?"},
    {0, nullptr},
};
constexpr size_t kBuiltinMax = 712;  // longer built-in texts do not fit

// Appends at most what fits in [*pos, end), leaving room for the terminator.
void put(char*& pos, char* end, const char* s, size_t n) {
  // Room counts the terminator, so with 6 bytes left at most 5 characters are copied. With 1 left
  // nothing is, and the zero already there stays.
  size_t room = static_cast<size_t>(end - pos);
  if (room <= 1) return;
  if (n > room - 1) n = room - 1;
  std::memcpy(pos, s, n);
  pos += n;
  *pos = 0;
}

// Replaces the %n references of `text` with the arguments; a backslash
// stands for a carriage return in literal texts. Stops at `cap` characters.
u32 substitute(char* out, u32 outSize, const char* text, ErrArgs args, bool literal) {
  if (outSize == 0) return 0;
  // Two limits apply, the caller's buffer and ERR_TEXT_MAX, and the smaller wins. An outSize of 10
  // gives a cap of 9 and puts `end` at out + 10, the tenth byte being the terminator.
  u32 cap = outSize - 1 < ERR_TEXT_MAX ? outSize - 1 : ERR_TEXT_MAX;
  char* pos = out;
  char* end = out + cap + 1;
  *pos = 0;
  for (const char* s = text; *s && pos < end - 1;) {
    // A "%" without a digit after it is ordinary text and is copied by the last branch.
    if (*s == '%' && s[1] >= '0' && s[1] <= '9') {
      // A reference that cannot be formatted shows as "???".
      char piece[1024];
      const char* after = s;
      // Formatting may raise, for instance in an installed service. The silent region keeps that
      // failure to this one reference, so the rest of the message is still composed.
      int rc = EXC_Region(EXC_REPORT_SILENT,
                          [&] { after = ERR_FormatArg(piece, sizeof piece, s, args); });
      if (rc) {
        // The whole reference gives way, its element numbers included.
        put(pos, end, "???", 3);
        s++;
        while (*s >= '0' && *s <= '9') s++;
        // For a failed "%8.2" this skips ".2" as well. A dot without a digit after it, as at the
        // end of a sentence, stays in the text.
        while (*s == '.' && s[1] >= '0' && s[1] <= '9') {
          s++;
          while (*s >= '0' && *s <= '9') s++;
        }
      } else {
        put(pos, end, piece, std::strlen(piece));
        s = after;
      }
    } else if (literal && *s == '#') {
      // A fixed-width field: its argument formatted to the field's width
      // (the installed placeholder service; the core's default knows none).
      char piece[1024];
      u32 used = 0;
      if (EXC_Region(EXC_REPORT_SILENT,
                     [&] { used = RT_Services().placeholder(piece, sizeof piece, s, args); })) {
        used = 0;
      }
      // `used` is how many characters of the template the field took up, not the length of the
      // result. Zero means no field was recognised or the service raised, and the "#" is copied as
      // it stands.
      if (used) {
        put(pos, end, piece, std::strlen(piece));
        s += used;
      } else {
        put(pos, end, s, 1);
        s++;
      }
    } else if (literal && *s == '\\') {
      put(pos, end, "\r", 1);
      s++;
    } else {
      put(pos, end, s, 1);
      s++;
    }
  }
  return static_cast<u32>(pos - out);
}

void formatValue(char* out, u32 outSize, TypeCode type, const ErrArg* a) {
  if (outSize == 0) return;  // no room, not even for the terminator
  out[0] = 0;
  if (!a) return;
  switch (type) {
    case TYP_INTEGER: {
      i32 v = static_cast<i32>(a->num);
      if (a->ptr) v = RT_LoadLEI32(a->ptr);  // an Integer given by address
      std::snprintf(out, outSize, "%d", static_cast<int>(v));
      break;
    }
    case TYP_TEXT: {
      const char* t = static_cast<const char*>(a->ptr);
      if (!t) break;
      size_t n = strnlen(t, 260);  // long texts are cut to 260 characters
      if (n > outSize - 1) n = outSize - 1;
      std::memcpy(out, t, n);
      out[n] = 0;
      break;
    }
    default:
      RT_Services().formatValue(out, outSize, type, a);
      break;
  }
}

uptr bufferHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF)) {
    uptr r = MEM_DefaultHandler(block, msg, flags, arg);
    // The queued blocks and the index hang under this block, so their pointers must go with it.
    // ERR_ForgetEtxIndex just drops its pointer and does not close the index.
    ERR_Buffer = nullptr;
    g_queueHead = g_queueTail = nullptr;
    ERR_ForgetEtxIndex();
    return r;
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

uptr literalHandler(void* block, u32 msg, u32 flags, uptr arg) {
  // Clears the global when the block it names is destroyed, so that ERR_GetText cannot read a dead
  // literal. Other literal blocks leave it alone.
  if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF) && block == ERR_LiteralMessage) {
    ERR_LiteralMessage = nullptr;
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

// Allocates under `owner` whatever the innermost frame says.
void* allocUnder(void* owner, u32 size) {
  OwnerFrame f;
  EXC_PushFrame(&f, owner);
  void* p = MEM_Alloc(size);
  // The frame is a local of this function and must be unlinked before returning, or EXC_TopFrame
  // would point into a dead stack frame. The owner's lock count goes down with it.
  if (EXC_TopFrame == &f) {
    MEM_Header(owner)->locks--;
    EXC_TopFrame = f.prev;
  }
  return p;
}

u32 blockLength(const MessageBlock* m) {
  return ERR_MESSAGE_HEADER + static_cast<u32>(std::strlen(m->text)) + 1;
}

}  // namespace

void ERR_SetFallbackText(u32 which, const char* text) {
  char* target = which == ERR_FALLBACK_ERROR ? g_fallback : g_pressKey;
  size_t room = which == ERR_FALLBACK_ERROR ? sizeof g_fallback : sizeof g_pressKey;
  // This check must come before the copy: an unknown `which` has already selected the key text
  // above. Longer texts are cut to 123 or 83 characters, the array sizes less the terminator.
  if (which > ERR_FALLBACK_KEY || !text) return;
  size_t n = strnlen(text, room - 1);
  std::memcpy(target, text, n);
  target[n] = 0;
}

const char* ERR_FallbackText(u32 which) {
  return which == ERR_FALLBACK_ERROR ? g_fallback : g_pressKey;
}

// The zeroed block starts out as "no message": empty text and code 0. The handler is what resets
// the globals when the block goes away.
void ERR_InitBuffer() {
  ERR_Buffer = static_cast<MessageBlock*>(MEM_AllocZero(ERR_MESSAGE_SIZE));
  MEM_AttachGlobal(ERR_Buffer);
  MEM_SetHandler(ERR_Buffer, bufferHandler);
  g_queueHead = g_queueTail = nullptr;
}

// Formats the reference at `ref`, which must point at a "%", and returns the first character after
// it. For "%8.2 x" it takes element 2 of argument 8 and returns a pointer to " x".
const char* ERR_FormatArg(char* out, u32 outSize, const char* ref, ErrArgs args) {
  const char* s = ref + 1;  // past the "%"
  i32 n = 0;
  for (int digits = 0; *s >= '0' && *s <= '9'; s++) {
    // At most nine digits count, which keeps the number within an i32; further digits are consumed
    // but ignored.
    if (digits++ < 9) n = n * 10 + (*s - '0');
  }
  const ErrArg* a = ERR_FindArg(args, n);
  TypeCode type = a ? a->type : TYP_TEXT;
  // An element taken is held as an argument of its own; two of them take
  // turns, so that an element never overwrites the value it is taken from.
  ErrArg elements[2]{};
  u32 turn = 0;
  while (*s == '.' && s[1] >= '0' && s[1] <= '9') {
    s++;
    i32 m = 0;
    for (int digits = 0; *s >= '0' && *s <= '9'; s++) {
      if (digits++ < 9) m = m * 10 + (*s - '0');
    }
    // Elements of compound values: those of error arguments (element 0 the
    // code, element m argument m) here, every other through the registry.
    ErrArg& element = elements[turn ^= 1];
    // Each pass replaces `a` with the element it finds, so "%1.2.3" walks two levels down. Once an
    // element is missing, `a` stays null, the remaining numbers are merely consumed and the result
    // is empty.
    if (a && a->type == TYP_ERRORARGS && a->ptr) {
      const ErrorArgsValue* v = static_cast<const ErrorArgsValue*>(a->ptr);
      if (m == 0) {
        element = ArgInt(0, static_cast<i32>(v->code));
        a = &element;
      } else {
        a = ERR_FindArg(v->args, m);
      }
    } else if (a) {
      // The value of an argument: what `ptr` points to, else `num` itself.
      const void* value = a->ptr ? a->ptr : static_cast<const void*>(&a->num);
      TypeCode elementType = TYP_TEXT;
      const void* found = RT_Services().element(a->type, value, static_cast<u32>(m), &elementType);
      element = ArgValue(0, elementType, found);
      a = found ? &element : nullptr;
    } else {
      a = nullptr;
    }
    type = a ? a->type : TYP_TEXT;
  }
  formatValue(out, outSize, type, a);
  return s;
}

// For texts written in the program: besides %n it handles "#" fields and turns a backslash into a
// carriage return. ERR_ReplaceReferences leaves both characters alone, as looked-up texts need.
u32 ERR_FormatText(char* out, u32 outSize, const char* text, ErrArgs args) {
  return substitute(out, outSize, text, args, true);
}

u32 ERR_ReplaceReferences(char* out, u32 outSize, const char* text, ErrArgs args) {
  return substitute(out, outSize, text, args, false);
}

u32 ERR_LookupBuiltin(char* buffer, u32 size, u32 id, ErrArgs args) {
  for (const BuiltinText* b = kBuiltinTexts; b->text; b++) {
    if (b->id != id) continue;
    // A text that is too long still counts as found, with an empty result, so the caller searches
    // no further and the fallback text is not used.
    if (std::strlen(b->text) > kBuiltinMax) {
      if (size) buffer[0] = 0;
    } else {
      substitute(buffer, size, b->text, args, false);
    }
    return 1;
  }
  return 0;
}

void ERR_GetText(MessageBlock* out, u32 size, ErrorCode code, ErrArgs args, u32 innerTry) {
  // Without room for the header and a terminator nothing is written; the unsigned subtraction
  // below would otherwise wrap around.
  if (size < ERR_MESSAGE_HEADER + 1) return;
  u32 textSize = size - ERR_MESSAGE_HEADER;
  // A literal brings its own style and code, which replace ERR_TEXT_LITERAL in the result. It is
  // used once: the block is freed as soon as its text is copied.
  if (code == ERR_TEXT_LITERAL && ERR_LiteralMessage) {
    MessageBlock* lit = ERR_LiteralMessage;
    out->style = lit->style;
    out->code = lit->code;
    size_t n = strnlen(lit->text, ERR_TEXT_MAX);
    if (n > textSize - 1) n = textSize - 1;
    std::memcpy(out->text, lit->text, n);
    out->text[n] = 0;
    MEM_Free(lit);
    return;
  }
  out->code = code;
  out->style = (code & ERR_FLAG_INTERNAL) ? ERR_STYLE_INTERNAL : ERR_STYLE_ERROR;
  out->text[0] = 0;

  u32 found = 0;
  bool plain = !innerTry;
  if (innerTry) {
    const u32 wasLookup = ERR_TextLookupActive;
    ERR_TextLookupActive = 1;
    OwnerFrame* top = EXC_TopFrame;
    // A top frame without an owner borrows the default one for the guarded lookup, so that its
    // allocations have a place to go. It is handed back whether or not the lookup raised.
    bool borrowed = !top->owner && MEM_RootsExist();
    if (borrowed) top->owner = MEM_DefaultOwner;
    int rc = EXC_Region(EXC_REPORT_SILENT,
                        [&] { found = ERR_LookupText(out->text, textSize, code, 1, args); });
    if (borrowed) top->owner = nullptr;
    if (rc) plain = true;
    // Second attempt, without the index and outside the region, made only when the first one
    // raised. A first attempt that merely found nothing goes straight to the fallback.
    if (plain) found = ERR_LookupText(out->text, textSize, code, 0, args);
    ERR_TextLookupActive = wasLookup;
  } else {
    found = ERR_LookupText(out->text, textSize, code, 0, args);
  }
  // A message raised and shown during the lookup (a duplicate entry found
  // while the index was built) cleared the buffer's style and code; when out
  // is the buffer they must be this code's again.
  out->code = code;
  out->style = (code & ERR_FLAG_INTERNAL) ? ERR_STYLE_INTERNAL : ERR_STYLE_ERROR;

  // Code 0x3270007 gives "Error 7 in module 39" with the initial wording. The carriage return is
  // added only if it and the terminator still fit.
  if (!found) {
    char num[16], mod[16];
    std::snprintf(num, sizeof num, "%u", ERR_Number(code));
    std::snprintf(mod, sizeof mod, "%u", ERR_Module(code));
    const ErrArg fb[] = {ArgText(1, num), ArgText(2, mod)};
    u32 n = substitute(out->text, textSize, g_fallback, fb, false);
    if (n + 1 < textSize && n < ERR_TEXT_MAX) {
      out->text[n] = '\r';
      out->text[n + 1] = 0;
    }
    // A note of where the program stood (written only once installed).
    DUMP_Write(0);
  }
}

void ERR_GetTextArgs(ErrorCode code, MessageBlock* buffer, u32 size,
                     std::initializer_list<ErrArg> args) {
  ERR_GetText(buffer, size, code, ErrArgs(args.begin(), args.size()), 1);
}

// Composes a literal message and hands the block to the caller. It does not set
// ERR_LiteralMessage, and ERR_GetText picks up only the block that variable points to.
MessageBlock* ERR_MakeLiteral(const char* text, ErrorCode code, ErrArgs args) {
  MessageBlock* m = static_cast<MessageBlock*>(MEM_Alloc(ERR_MESSAGE_SIZE));
  MEM_SetHandler(m, literalHandler);
  m->style = ERR_STYLE_ERROR;
  m->code = code;
  ERR_FormatText(m->text, ERR_TEXT_MAX + 1, text, args);
  return m;
}

uptr ERR_QueuedTextHandler(void* block, u32 msg, u32 flags, uptr arg) {
  MessageBlock* m = static_cast<MessageBlock*>(block);
  if (msg == ERR_MSG_FLUSH && (flags & MEM_SEND_SELF)) {
    // The error buffer with no text has nothing to show, so no empty message box appears.
    if (!(m == ERR_Buffer && !m->text[0])) ERR_ShowMessageHook(m->text, m->style, 0, m->code);
    m->text[0] = 0;
    m->code = 0;
    uptr r = MEM_DefaultHandler(block, msg, flags, arg);
    // Destroying comes last, after the text is shown and the default handler has run, because the
    // block cannot be used afterwards.
    MEM_Destroy(block);
    return r;
  }
  if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF)) {
    // With A, B and C queued, destroying C makes its owner B the tail again. Destroying A empties
    // the queue, since the others hang below it. The owner has to be read before the default
    // handler runs.
    if (block == g_queueHead) {
      g_queueHead = g_queueTail = nullptr;
    } else if (block == g_queueTail) {
      g_queueTail = MEM_GetOwner(block);
    }
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

// Copies the buffer's message into a block of just the needed size and empties the buffer, so the
// message is not shown twice. The block is allocated where ERR_QueueMessage would attach it but is
// not queued yet. ERR_Buffer must exist.
MessageBlock* ERR_MoveBufferMessage() {
  u32 len = blockLength(ERR_Buffer);
  void* owner = g_queueTail ? g_queueTail : static_cast<void*>(ERR_Buffer);
  MessageBlock* m = static_cast<MessageBlock*>(allocUnder(owner, len));
  std::memcpy(m, ERR_Buffer, len);
  ERR_Buffer->text[0] = 0;
  ERR_Buffer->code = 0;
  return m;
}

// Takes over the block: flushing the queue later shows and destroys it. Its address must be final,
// since the head and tail keep the pointer.
void ERR_QueueMessage(MessageBlock* block) {
  void* owner = g_queueTail ? g_queueTail : static_cast<void*>(ERR_Buffer);
  if (MEM_GetOwner(block) != owner) MEM_SetOwner(block, owner);
  MEM_SetHandler(block, ERR_QueuedTextHandler);
  if (!g_queueHead) g_queueHead = block;
  g_queueTail = block;
}

void ERR_FlushQueued() {
  if (g_queueHead) MEM_Send(g_queueHead, ERR_MSG_FLUSH, MEM_SEND_TREE, 0);
}

// Mode 0 shows the pending messages and mode 1 discards them; other modes do nothing. The queue
// goes first, then the buffer, then `block`, which is given up to this call and may be null.
void ERR_FlushMessages(i32 mode, void* block) {
  if (mode != 0 && mode != 1) return;
  u32 msg = mode == 0 ? ERR_MSG_FLUSH : MEM_MSG_DESTROY;
  if (g_queueHead) MEM_Send(g_queueHead, msg, MEM_SEND_TREE, 0);
  if (ERR_Buffer) {
    if (mode == 0 && ERR_Buffer->text[0]) {
      ERR_ShowMessageHook(ERR_Buffer->text, ERR_Buffer->style, 0, ERR_Buffer->code);
    }
    ERR_Buffer->text[0] = 0;
    ERR_Buffer->code = 0;
  }
  // The buffer was dealt with above and must not get here: its own handler would be replaced and
  // the block destroyed.
  if (block && block != ERR_Buffer) {
    MEM_SetHandler(block, ERR_QueuedTextHandler);
    MEM_Send(block, msg, MEM_SEND_TREE, 0);
  }
}

ErrorCode ERR_LastCode() { return ERR_Buffer ? ERR_Buffer->code : 0; }

// Moves the current message into a new block that the caller owns, or returns null when there is
// none. ERR_LastCode gives 0 afterwards.
MessageBlock* ERR_TakeText() {
  if (!ERR_Buffer || !ERR_Buffer->text[0]) return nullptr;
  u32 len = blockLength(ERR_Buffer);
  MessageBlock* m = static_cast<MessageBlock*>(MEM_Alloc(len));
  std::memcpy(m, ERR_Buffer, len);
  ERR_Buffer->text[0] = 0;
  ERR_Buffer->code = 0;
  return m;
}

void* ERR_QueueHead() { return g_queueHead; }

namespace {

// Shows a composed full message block and frees it, or with ERR_STYLE_QUEUE
// shrinks it to its text and queues it.
u32 showOrQueue(MessageBlock* m, u32 style, u32 defaultAnswer, ErrorCode code) {
  // The block keeps only the low 16 bits: 0x202030 is stored as 0x2030. The queue and
  // default-button bits lie above them, though a message shown at once passes the full style to
  // the hook.
  m->style = style & 0xFFFF;
  m->code = code;
  if (style & ERR_STYLE_QUEUE) {
    void* p = m;
    MEM_Realloc(&p, blockLength(m));
    // Shrinking may move the block, so `p` is valid from here on and `m` is not. A queued message
    // has no answer yet, hence the 0.
    ERR_QueueMessage(static_cast<MessageBlock*>(p));
    return 0;
  }
  u32 answer = ERR_ShowMessageHook(m->text, style, defaultAnswer, code);
  MEM_Free(m);
  return answer;
}

}  // namespace

u32 ERR_ShowCodeV(ErrorCode code, u32 style, u32 defaultAnswer, ErrArgs args) {
  MessageBlock* m = static_cast<MessageBlock*>(MEM_Alloc(ERR_MESSAGE_SIZE));
  if (!ERR_LookupText(m->text, ERR_TEXT_MAX + 1, code, 1, args)) {
    // The raise does not return, so the block is freed first. Unlike ERR_GetText, an unknown code
    // is an error here and gets no fallback text.
    MEM_Free(m);
    ERR_RaiseArgs(ERR_TEXT_NO_TEXT, {ArgInt(2, ERR_Module(code)), ArgInt(3, ERR_Number(code))});
  }
  return showOrQueue(m, style, defaultAnswer, code);
}

u32 ERR_ShowCode(ErrorCode code, u32 style, u32 defaultAnswer, std::initializer_list<ErrArg> args) {
  return ERR_ShowCodeV(code, style, defaultAnswer, ErrArgs(args.begin(), args.size()));
}

// The text comes from the caller, so no lookup takes place; `code` only travels along to the hook
// or the queued block.
u32 ERR_ShowTextV(const char* text, u32 style, u32 defaultAnswer, ErrorCode code, ErrArgs args) {
  MessageBlock* m = static_cast<MessageBlock*>(MEM_Alloc(ERR_MESSAGE_SIZE));
  ERR_FormatText(m->text, ERR_TEXT_MAX + 1, text, args);
  return showOrQueue(m, style, defaultAnswer, code);
}

}  // namespace rt
