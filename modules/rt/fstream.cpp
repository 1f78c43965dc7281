// fstream.cpp: FileStream, the runtime's buffered file.
//
// Invariants of a stream:
// - the buffer holds the file's bytes [bufferPos, bufferPos + bytesInBuffer)
//   as the stream sees them; posInBuffer <= bytesInBuffer <= bufferSize, and
//   the current position is bufferPos + posInBuffer;
// - FS_FLAG_DIRTY means the buffer holds bytes not yet written to the file;
//   they are written at bufferPos before the buffer is emptied or replaced, and
//   a failed write keeps them (dirty) for the next try;
// - pendingLineEnd is non-zero only when a line read stopped at a CR (or LF)
//   that was the buffer's last byte: the partner byte is skipped when the
//   buffer is next filled. Any seek or write forgets it.
//
// Every file operation goes through the checked OS calls. Internal functions
// take the catch list explicitly; each public call takes over the module list.
#include "rt/fstream.h"

#include "rt/pm.h"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <iterator>
#include <cstring>

#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/paths.h"

namespace rt {

namespace {

constexpr ErrorCode kErrBadParameter = 0x1010000 | OSL_W32_INVALID_PARAMETER;  // 0x1010057
constexpr ErrorCode kErrNegativeSeek = 0x1010000 | OSL_W32_NEGATIVE_SEEK;      // 0x1010083
constexpr u32 kPathMax = OSL_NAME_MAX - 1;
constexpr u32 kBufferLimit = 0x7FFFFECC;
constexpr u32 kCopyPiece = 32768;
constexpr u8 CR = '\r';
constexpr u8 LF = '\n';
constexpr u8 CTRLZ = 0x1A;

// The options of the current read or write (flags bits 8-14).
constexpr u32 kLine = 0x100;
constexpr u32 kBuffered = 0x200;
constexpr u32 kText = 0x400;
constexpr u32 kComment = 0x800;
constexpr u32 kComplete = 0x1000;
constexpr u32 kCtrlZ = 0x2000;

// The local-drive answers of this runtime start by file name: a connect
// opens the same few files again and again.
constexpr u32 kDriveAnswers = 4;
struct DriveAnswer {
  char name[OSL_NAME_MAX];
  bool local;
};
struct FsModule {
  char tempFolder[OSL_NAME_MAX];
  DriveAnswer drives[kDriveAnswers];
  u32 driveCount, driveNext;
};
FsModule* g_module = nullptr;
CatchList g_catch{0, {}};
u32 g_uniqueCounter = 0;

u32 NeverOverwrite(const char*) { return 0; }
FsOverwriteHook g_overwrite = NeverOverwrite;

CatchList TakeCatch() {
  CatchList c = g_catch;
  g_catch = CatchList{0, {}};
  return c;
}

u64 Tell(const FileStream* s) { return s->bufferPos + s->posInBuffer; }

// Returns `code` when the list holds it; raises it otherwise with %1 the name,
// %3 the position, %4 a text and %5 a number.
ErrorCode Fail(const CatchList* c, ErrorCode code, const char* name, u64 position, i64 number,
               const char* text = "") {
  if (ERR_IsCaught(c, code)) return code;
  ERR_RaiseArgs(code, {ArgText(1, name), ArgInt(3, static_cast<i64>(position)), ArgText(4, text),
                       ArgInt(5, number)});
}
ErrorCode Fail(const CatchList* c, ErrorCode code, const FileStream* s, i64 number,
               const char* text = "") {
  return Fail(c, code, s->file.name, Tell(s), number, text);
}

// A checked file call made under ERR_CatchAll, so that the stream is in order
// before an error the caller's list does not hold is raised (with the same
// arguments the checked call would have used).
ErrorCode Checked(const CatchList* c, FileStream* s, ErrorCode rc) {
  if (!(rc & ERR_FLAG_ERROR) || ERR_IsCaught(c, rc)) return rc;
  OSL_RaiseFileError(&s->file);
}

bool Seekable(const FileStream* s) { return !(s->flags & FS_FLAG_NOSEEK); }

ErrorCode SeekFile(FileStream* s, u64 position, const CatchList* c) {
  if (!Seekable(s)) return 0;
  return OSL_Seek64(c, &s->file, OSL_SEEK_BEGIN, static_cast<i64>(position), nullptr);
}

// Writes a dirty buffer at its file position; it stays as it is (clean).
ErrorCode FlushBuffer(FileStream* s, const CatchList* c) {
  if (!(s->flags & FS_FLAG_DIRTY)) return 0;
  ErrorCode rc = SeekFile(s, s->bufferPos, &ERR_CatchAll);
  u32 written = 0;
  if (!(rc & ERR_FLAG_ERROR)) {
    rc = OSL_Write(&ERR_CatchAll, &s->file, s->buffer, s->bytesInBuffer, &written);
  }
  // On failure the buffer stays dirty and whole: writing it again later
  // rewrites the bytes that did get out, which is harmless.
  if (rc & ERR_FLAG_ERROR) return Checked(c, s, rc);
  s->flags &= ~FS_FLAG_DIRTY;
  return 0;
}

// Empties the buffer so that it starts at `position`.
ErrorCode EmptyAt(FileStream* s, u64 position, const CatchList* c) {
  ErrorCode rc = FlushBuffer(s, c);
  if (rc) return rc;
  s->bufferPos = position;
  s->posInBuffer = s->bytesInBuffer = 0;
  return 0;
}

// Moves to a byte position: inside the data in the buffer only the position
// in the buffer changes.
ErrorCode SeekTo(FileStream* s, u64 position, const CatchList* c) {
  s->pendingLineEnd = 0;
  if (position >= s->bufferPos && position - s->bufferPos <= s->bytesInBuffer) {
    s->posInBuffer = static_cast<u32>(position - s->bufferPos);
    return 0;
  }
  return EmptyAt(s, position, c);
}

// Fills the buffer from the file at the current position.
ErrorCode Refill(FileStream* s, const CatchList* c) {
  ErrorCode rc = EmptyAt(s, Tell(s), c);
  if (rc) return rc;
  rc = SeekFile(s, s->bufferPos, c);
  if (rc & ERR_FLAG_ERROR) return rc;
  u32 got = 0;
  rc = OSL_Read(c, &s->file, s->buffer, s->bufferSize, &got);
  if (rc & ERR_FLAG_ERROR) return rc;
  s->bytesInBuffer = got;
  if (s->pendingLineEnd && got > 0) {
    if (s->buffer[0] == s->pendingLineEnd) s->posInBuffer = 1;
    s->pendingLineEnd = 0;
  }
  return 0;
}

// Loads the buffer so that it holds `position` when the file has that byte:
// the window starts there (forward) or ends there (backward). Afterwards the
// byte is at buffer[position - bufferPos] when that is below bytesInBuffer.
ErrorCode LoadAt(FileStream* s, u64 position, bool backward, const CatchList* c) {
  if (position >= s->bufferPos && position - s->bufferPos < s->bytesInBuffer) return 0;
  u64 start = position;
  if (backward) start = position + 1 > s->bufferSize ? position + 1 - s->bufferSize : 0;
  ErrorCode rc = EmptyAt(s, start, c);
  if (rc) return rc;
  rc = SeekFile(s, start, c);
  if (rc & ERR_FLAG_ERROR) return rc;
  u32 got = 0;
  rc = OSL_Read(c, &s->file, s->buffer, s->bufferSize, &got);
  if (rc & ERR_FLAG_ERROR) return rc;
  s->bytesInBuffer = got;
  return 0;
}

// The byte at `position` (-1 past the end) through the buffer.
ErrorCode ByteAt(FileStream* s, u64 position, bool backward, int* out, const CatchList* c) {
  ErrorCode rc = LoadAt(s, position, backward, c);
  if (rc) return rc;
  u64 off = position - s->bufferPos;
  *out = position >= s->bufferPos && off < s->bytesInBuffer ? s->buffer[off] : -1;
  return 0;
}

// The first CR or LF in [p, p + n), or null.
const u8* FindLineEnd(const u8* p, std::size_t n) {
  const u8* lf = static_cast<const u8*>(std::memchr(p, LF, n));
  std::size_t upTo = lf ? static_cast<std::size_t>(lf - p) : n;
  const u8* cr = static_cast<const u8*>(std::memchr(p, CR, upTo));
  return cr ? cr : lf;
}

// The last CR or LF in [p, p + n), or null.
const u8* FindLineEndBack(const u8* p, std::size_t n) {
  const u8* lf = static_cast<const u8*>(memrchr(p, LF, n));
  const u8* cr = static_cast<const u8*>(memrchr(p, CR, n));
  return std::max(lf, cr);
}

// Searches for a byte from `from` forward (FS_EOF when there is none) or from
// `from` back to the start (FS_ATSTART when there is none). `anyLineEnd`
// searches for CR or LF instead.
ErrorCode Scan(FileStream* s, u64 from, bool backward, bool anyLineEnd, u8 byte, u64* found,
               const CatchList* c) {
  u64 pos = from;
  for (;;) {
    ErrorCode rc = LoadAt(s, pos, backward, c);
    if (rc) return rc;
    if (pos < s->bufferPos || pos - s->bufferPos >= s->bytesInBuffer) {
      return backward ? FS_ATSTART : FS_EOF;
    }
    const u32 off = static_cast<u32>(pos - s->bufferPos);
    const u8* hit;
    if (backward) {
      hit = anyLineEnd ? FindLineEndBack(s->buffer, off + 1)
                       : static_cast<const u8*>(memrchr(s->buffer, byte, off + 1));
    } else {
      const u8* p = s->buffer + off;
      std::size_t n = s->bytesInBuffer - off;
      hit = anyLineEnd ? FindLineEnd(p, n) : static_cast<const u8*>(std::memchr(p, byte, n));
    }
    if (hit) {
      *found = s->bufferPos + static_cast<u64>(hit - s->buffer);
      return 0;
    }
    if (backward) {
      if (s->bufferPos == 0) return FS_ATSTART;
      pos = s->bufferPos - 1;
    } else {
      pos = s->bufferPos + s->bytesInBuffer;
    }
  }
}

// The file's size as the stream sees it (bytes in a dirty buffer count).
ErrorCode LogicalSize(FileStream* s, u64* size, const CatchList* c) {
  u64 sz = 0;
  ErrorCode rc = OSL_GetSize64(c, &s->file, &sz);
  if (rc & ERR_FLAG_ERROR) return rc;
  if (s->flags & FS_FLAG_DIRTY) sz = std::max(sz, s->bufferPos + s->bytesInBuffer);
  *size = sz;
  return 0;
}

ErrorCode SeekLines(FileStream* s, i64 n, const CatchList* c) {
  u64 pos = Tell(s);
  ErrorCode result = 0;
  for (i64 k = 0; k < n && !result; k++) {
    u64 at = 0;
    ErrorCode rc = Scan(s, pos, false, true, 0, &at, c);
    if (rc == FS_EOF) {
      u64 size = 0;
      rc = LogicalSize(s, &size, c);
      if (rc) return rc;
      pos = std::max(pos, size);
      result = FS_EOF;
      break;
    }
    if (rc) return rc;
    int b = -1, next = -1;
    rc = ByteAt(s, at, false, &b, c);
    if (!rc) rc = ByteAt(s, at + 1, false, &next, c);
    if (rc) return rc;
    pos = at + 1;
    if (next == (b == CR ? LF : CR)) pos++;
  }
  for (i64 k = 0; k > n && !result; k--) {
    if (pos == 0) {
      result = FS_ATSTART;
      break;
    }
    // Before the previous line end and its partner ...
    u64 at = 0;
    ErrorCode rc = Scan(s, pos - 1, true, true, 0, &at, c);
    if (rc == FS_ATSTART) {
      pos = 0;
      result = FS_ATSTART;
      break;
    }
    if (rc) return rc;
    int b = -1, prev = -1;
    rc = ByteAt(s, at, true, &b, c);
    if (!rc && at > 0) rc = ByteAt(s, at - 1, true, &prev, c);
    if (rc) return rc;
    pos = at;
    if (at > 0 && prev == (b == CR ? LF : CR)) pos = at - 1;
    // ... then to the character after the line end before that.
    if (pos == 0) continue;
    rc = Scan(s, pos - 1, true, true, 0, &at, c);
    if (rc == FS_ATSTART) {
      pos = 0;
      continue;
    }
    if (rc) return rc;
    pos = at + 1;
  }
  ErrorCode rc = SeekTo(s, pos, c);
  return rc ? rc : result;
}

// Whether the text occurs at `at`.
ErrorCode MatchAt(FileStream* s, u64 at, const char* text, std::size_t len, bool* match,
                  const CatchList* c) {
  *match = false;
  for (std::size_t i = 0; i < len; i++) {
    int b = -1;
    ErrorCode rc = ByteAt(s, at + i, false, &b, c);
    if (rc) return rc;
    if (b != static_cast<u8>(text[i])) return 0;
  }
  *match = true;
  return 0;
}

// To the n-th occurrence of the text: forward the position ends after it,
// backward at its start. Every place where the text begins is tried (also
// inside a partial match), so no occurrence is missed. When there are fewer
// than n occurrences the position is unchanged and the result is FS_EOF
// (forward) or FS_ATSTART (backward).
ErrorCode FindText(FileStream* s, i64 n, const char* text, const CatchList* c) {
  const u64 origin = Tell(s);
  const std::size_t len = text ? std::strlen(text) : 0;
  if (len == 0 || n == 0) return 0;
  const u8 first = static_cast<u8>(text[0]);
  u64 pos = origin;
  ErrorCode result = 0;
  for (i64 k = 0; k < (n > 0 ? n : -n) && !result; k++) {
    if (n > 0) {
      for (u64 from = pos;;) {
        u64 at = 0;
        ErrorCode rc = Scan(s, from, false, false, first, &at, c);
        if (rc == FS_EOF) {
          result = FS_EOF;
          break;
        }
        if (rc) return rc;
        bool match = false;
        rc = MatchAt(s, at, text, len, &match, c);
        if (rc) return rc;
        if (match) {
          pos = at + len;
          break;
        }
        from = at + 1;
      }
    } else {
      if (pos < len) {
        result = FS_ATSTART;
        break;
      }
      for (u64 from = pos - len;;) {
        u64 at = 0;
        ErrorCode rc = Scan(s, from, true, false, first, &at, c);
        if (rc == FS_ATSTART) {
          result = FS_ATSTART;
          break;
        }
        if (rc) return rc;
        bool match = false;
        rc = MatchAt(s, at, text, len, &match, c);
        if (rc) return rc;
        if (match) {
          pos = at;
          break;
        }
        if (at == 0) {
          result = FS_ATSTART;
          break;
        }
        from = at - 1;
      }
    }
  }
  ErrorCode rc = SeekTo(s, result ? origin : pos, c);
  return rc ? rc : result;
}

// The options of a read or write as flag bits.
ErrorCode RwOptions(FileStream* s, FsArgs options, const CatchList* c, u32* bits) {
  *bits = 0;
  for (const FsArg& a : options) {
    if (!a.text && a.num == 0) break;
    u32 bit = 0;
    if (!a.text) {
      switch (a.num) {
        case FS_RW_LINE:
          bit = kLine;
          break;
        case FS_RW_BUFFERED:
          bit = kBuffered;
          break;
        case FS_RW_TEXT:
          bit = kText;
          break;
        case FS_RW_COMMENT:
          bit = kComment;
          break;
        case FS_RW_COMPLETE:
          bit = kComplete;
          break;
        case FS_RW_CTRLZ:
          bit = kCtrlZ;
          break;
        default:
          break;
      }
    }
    if (!bit) return Fail(c, FS_ERR_OPTION, s, a.text ? 0 : a.num);
    *bits |= bit;
  }
  s->flags = (s->flags & ~FS_FLAG_CALLOPTS) | *bits;
  return 0;
}

ErrorCode ReadImpl(FileStream* s, void* buffer, u32 size, u32* count, u32 opts,
                   const CatchList* c) {
  if (count) *count = 0;
  u8* dst = static_cast<u8*>(buffer);
  u32 want = size;
  if (opts & kText) {
    // Room for the terminator is needed.
    if (size == 0) return Fail(c, kErrBadParameter, s, 0);
    want = size - 1;
  }
  const bool line = opts & kLine;
  const bool ctrlz = opts & kCtrlZ;
  // Line and ^Z reads scan the buffer: without one they cannot work.
  if ((line || ctrlz) && s->bufferSize == 0) return Fail(c, FS_ERR_NOBUFFER, s, 0);

  u32 stored = 0;
  ErrorCode result = 0;
  const bool direct =
      s->bufferSize == 0 ||
      (want >= s->bufferSize / 2 && !(opts & (kLine | kBuffered | kCtrlZ)) && !s->pendingLineEnd);
  if (direct) {
    ErrorCode rc = EmptyAt(s, Tell(s), c);
    if (!rc) rc = SeekFile(s, s->bufferPos, c);
    u32 got = 0;
    if (!(rc & ERR_FLAG_ERROR)) rc = OSL_Read(c, &s->file, dst, want, &got);
    if (rc & ERR_FLAG_ERROR) return rc;
    s->bufferPos += got;
    stored = got;
    if (got == 0) result = FS_EOF;
  } else {
    for (;;) {
      if (s->posInBuffer < s->bytesInBuffer) {
        const u8* src = s->buffer + s->posInBuffer;
        u32 take = std::min(s->bytesInBuffer - s->posInBuffer, want - stored);
        if (ctrlz) {
          if (const void* z = std::memchr(src, CTRLZ, take)) {
            take = static_cast<u32>(static_cast<const u8*>(z) - src);
          }
        }
        if (line) {
          if (const u8* e = FindLineEnd(src, take)) take = static_cast<u32>(e - src);
        }
        std::memcpy(dst + stored, src, take);
        stored += take;
        s->posInBuffer += take;
        if (s->posInBuffer < s->bytesInBuffer) {
          const u8 b = s->buffer[s->posInBuffer];
          if (ctrlz && b == CTRLZ) {
            result = FS_EOF;  // the ^Z stays unread
          } else if (line && (b == CR || b == LF)) {
            s->posInBuffer++;
            const u8 partner = b == CR ? LF : CR;
            if (s->posInBuffer < s->bytesInBuffer) {
              if (s->buffer[s->posInBuffer] == partner) s->posInBuffer++;
            } else {
              s->pendingLineEnd = partner;
            }
            result = FS_EOL;
          }
          break;  // a line end, a ^Z, or the request is met
        }
      }
      if (stored == want) break;
      ErrorCode rc = Refill(s, c);
      if (rc) {
        if (count) *count = stored;
        return rc;
      }
      if (s->bytesInBuffer == 0) {
        // The end of the file.
        if (line && stored > 0 && dst[stored - 1] == CTRLZ) stored--;
        if (stored == 0) {
          result = FS_EOF;
        } else if (line) {
          result = FS_EOL;  // the last line had no line end
        }
        break;
      }
    }
  }

  const u32 got = stored;
  if (opts & kComment) {
    for (u32 i = 0; i + 1 < stored; i++) {
      if (dst[i] == '/' && dst[i + 1] == '/') {
        stored = i;
        break;
      }
    }
  }
  if (opts & kText) dst[stored] = 0;
  if (count) *count = stored;
  if (opts & kComplete) {
    if (line && result == 0) return Fail(c, FS_ERR_LINELONG, s, size);
    if (!line && got != want) return Fail(c, FS_ERR_SHORTREAD, s, size);
  }
  return result;
}

// Copies data into the buffer at the current position; a full buffer is
// written and the rest goes into the emptied buffer.
ErrorCode ToBuffer(FileStream* s, const u8* src, u32 len, const CatchList* c) {
  while (len > 0) {
    if (s->posInBuffer == s->bufferSize) {
      ErrorCode rc = EmptyAt(s, Tell(s), c);
      if (rc) return rc;
    }
    u32 take = std::min(s->bufferSize - s->posInBuffer, len);
    std::memcpy(s->buffer + s->posInBuffer, src, take);
    s->posInBuffer += take;
    s->bytesInBuffer = std::max(s->bytesInBuffer, s->posInBuffer);
    s->flags |= FS_FLAG_DIRTY;
    src += take;
    len -= take;
  }
  return 0;
}

ErrorCode DirectWrite(FileStream* s, const void* data, u32 len, const CatchList* c) {
  ErrorCode rc = EmptyAt(s, Tell(s), c);
  if (!rc) rc = SeekFile(s, s->bufferPos, c);
  u32 written = 0;
  if (!(rc & ERR_FLAG_ERROR)) rc = OSL_Write(c, &s->file, data, len, &written);
  s->bufferPos += written;
  return rc & ERR_FLAG_ERROR ? rc : 0;
}

ErrorCode WriteImpl(FileStream* s, const void* data, u32 size, u32 opts, const CatchList* c) {
  u32 len = size;
  if (opts & kText) len = static_cast<u32>(strnlen(static_cast<const char*>(data), size));
  s->pendingLineEnd = 0;
  static const u8 kCrLf[2] = {CR, LF};
  ErrorCode rc = 0;
  const bool direct =
      s->bufferSize == 0 || (len >= s->bufferSize / 2 && !(opts & (kLine | kBuffered | kCtrlZ)));
  if (direct) {
    rc = DirectWrite(s, data, len, c);
    if (!rc && (opts & kLine)) rc = DirectWrite(s, kCrLf, 2, c);
  } else {
    rc = ToBuffer(s, static_cast<const u8*>(data), len, c);
    if (!rc && (opts & kLine)) rc = ToBuffer(s, kCrLf, 2, c);
  }
  if (!rc && (s->flags & FS_FLAG_FLUSHWRITES)) {
    rc = FlushBuffer(s, c);
    if (!rc) rc = OSL_Flush(c, &s->file);
  }
  return rc;
}

void Unregister(FileStream* s) {
  if (s->listener) {
    s->listener = nullptr;
    PM_RemoveListener(s);
  }
}

// The normal close: write the buffer (not for a temporary file), close,
// delete a temporary file.
ErrorCode CloseFile(FileStream* s, const CatchList* c) {
  if (!s->open) return 0;
  ErrorCode rc = 0;
  if (!(s->flags & FS_FLAG_TEMPORARY)) rc = FlushBuffer(s, c);
  s->open = 0;
  Unregister(s);
  ErrorCode rc2 = OSL_Close(c, &s->file);
  ErrorCode rc3 = 0;
  if (s->flags & FS_FLAG_TEMPORARY) rc3 = OSL_Delete(c, 0, s->file.name);
  return rc ? rc : rc2 ? rc2 : rc3;
}

uptr FS_Handler(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF)) {
    auto* s = static_cast<FileStream*>(block);
    if (s->open) {
      if (EXC_UnwindDepth == 0) {
        CloseFile(s, &ERR_CatchNone);
      } else {
        // An error is unwinding: nothing is written back.
        s->file.flags |= OSL_FILE_NOCRITBOX;
        s->open = 0;
        Unregister(s);
        OSL_Close(&ERR_CatchAll, &s->file);
        if (s->flags & (FS_FLAG_TEMPORARY | FS_FLAG_DISCARD)) {
          OSL_Delete(&ERR_CatchAll, 0, s->file.name);
        }
      }
    }
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

const PowerListenerOps kListenerOps = {
    .querySuspend = FS_QuerySuspend,
    .querySuspendFailed = [](void*) {},
    .suspend = [](void*) {},
    .resume = [](void*) {},
};

// OSL_Open under ERR_CatchAll: `alsoCaught` (for the retries) and the codes of
// the caller's list are returned, any other error raised as OSL_Open would.
ErrorCode OpenFile(const CatchList* c, OslFile* file, u32 attributes, u32 disposition,
                   ErrorCode alsoCaught) {
  ErrorCode rc = OSL_Open(&ERR_CatchAll, file, attributes, disposition);
  if (!(rc & ERR_FLAG_ERROR) || rc == alsoCaught || ERR_IsCaught(c, rc)) return rc;
  OSL_RaiseFileError(file, {ArgInt(OSL_ARG_ATTRIBUTES, static_cast<i32>(attributes)),
                            ArgInt(OSL_ARG_DISPOSITION, static_cast<i32>(disposition)),
                            ArgText(OSL_ARG_NAME2, "")});
}

// Case-insensitive comparison of two paths (ASCII letters; the character
// tables of the value types are not part of the runtime core).
bool SamePathText(const char* a, const char* b) {
  for (;; a++, b++) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
    if (x == 0) return true;
  }
}

const char* TempFolderText() {
  if (g_module) return g_module->tempFolder;
  static char fallback[OSL_NAME_MAX];
  fallback[0] = 0;
  if (OSL_ExpandPath(fallback, 0, OSL_PATH_TEMP) != 0) fallback[0] = 0;
  return fallback;
}

uptr FsModuleHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF)) {
    OSL_ApplyErrorMode(0);
    if (g_module == block) g_module = nullptr;
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

// FS_IsLocalDrive, asked of the system once per name in a runtime start.
bool IsLocalDriveOnce(const FileStream* s) {
  FsModule* m = g_module;
  if (!m) return FS_IsLocalDrive(s);
  const char* name = s->file.name;
  for (u32 i = 0; i < m->driveCount; i++)
    if (std::strcmp(m->drives[i].name, name) == 0) return m->drives[i].local;
  const bool local = FS_IsLocalDrive(s);
  if (std::strlen(name) >= OSL_NAME_MAX) return local;
  DriveAnswer& a = m->drives[m->driveCount < kDriveAnswers ? m->driveCount++ : m->driveNext++];
  m->driveNext %= kDriveAnswers;
  std::strcpy(a.name, name);
  a.local = local;
  return local;
}

ErrorCode OpenImpl(FileStream** out, const char* name, u32 mode, FsArgs options,
                   const CatchList* c) {
  *out = nullptr;
  const char* given = name ? name : "";
  auto* s = static_cast<FileStream*>(MEM_AllocZero(sizeof(FileStream)));
  MEM_SetHandler(s, FS_Handler);
  s->file.handle = OSL_NO_HANDLE;
  auto abandon = [&](ErrorCode rc) {
    MEM_Free(s);
    return rc;
  };

  u32 disposition = OSL_OPEN_EXISTING;
  u32 attributes = 0;
  u32 bufferSize = 0;
  bool ask = false;
  mode |= OSL_FILE_NOCRITBOX;
  for (auto it = options.begin(); it != options.end(); ++it) {
    if (it->text) continue;
    if (it->num == 0) break;
    switch (it->num) {
      case FS_OPT_NOEXISTING:
        disposition &= ~OSL_OPEN_EXISTING;
        break;
      case FS_OPT_TRUNCATE:
        disposition = (disposition & ~OSL_OPEN_EXISTING) | OSL_OPEN_TRUNCATE;
        break;
      case FS_OPT_CREATE:
        disposition |= OSL_OPEN_CREATE;
        break;
      case FS_OPT_UNIQUE:
        s->flags |= FS_FLAG_UNIQUE;
        break;
      case FS_OPT_TEMPORARY:
        s->flags |= FS_FLAG_TEMPORARY;
        break;
      case FS_OPT_FLUSHWRITES:
        s->flags |= FS_FLAG_FLUSHWRITES;
        break;
      case FS_OPT_ATTRIBUTES:
      case FS_OPT_BUFFER: {
        const i64 tag = it->num;
        if (std::next(it) == options.end()) return abandon(Fail(c, FS_ERR_OPTION, given, 0, tag));
        ++it;
        if (tag == FS_OPT_ATTRIBUTES) {
          attributes = static_cast<u32>(it->num);
        } else {
          if (it->num < 0 || it->num >= kBufferLimit ||
              static_cast<u64>(it->num) + sizeof(FileStream) > 0x7FFFFFFF) {
            return abandon(Fail(c, FS_ERR_BUFSIZE, given, 0, it->num));
          }
          bufferSize = static_cast<u32>(it->num);
        }
        break;
      }
      case FS_OPT_CRITBOX:
        mode &= ~OSL_FILE_NOCRITBOX;
        break;
      case FS_OPT_ASKOVERWRITE:
        ask = true;
        break;
      default:
        break;  // 4 and unknown tags: no effect
    }
  }
  if (bufferSize) {
    void* block = s;
    MEM_Realloc(&block, static_cast<u32>(sizeof(FileStream)) + bufferSize);
    s = static_cast<FileStream*>(block);
    s->bufferSize = bufferSize;
  }
  s->buffer = reinterpret_cast<u8*>(s + 1);

  if ((s->flags & FS_FLAG_TEMPORARY) && given[0] == 0) {
    given = TempFolderText();
    s->flags |= FS_FLAG_UNIQUE;
  }
  if (std::strlen(given) > kPathMax) return abandon(Fail(c, FS_ERR_NAMELONG, given, 0, 0));
  std::strcpy(s->file.name, given);
  s->file.flags = mode;

  ErrorCode rc;
  if (s->flags & FS_FLAG_UNIQUE) {
    disposition = OSL_OPEN_CREATE;
    char folder[OSL_NAME_MAX], base[OSL_NAME_MAX];
    OSL_SplitPath(folder, given, OSL_PART_FOLDER);
    OSL_SplitPath(base, given, OSL_PART_BASE);
    if (base[0] == 0) std::strcpy(base, FS_TEMPNAME);
    // Each try takes a fresh name; the create fails on an existing name (a
    // file that appeared meanwhile too), so the stream never takes over a
    // file it did not make. 32^3 names exist, the counter moves 111 a try.
    rc = OSL_ERR_FILE_EXISTS;
    for (u32 attempt = 0; attempt < 2 * 32768 && rc == OSL_ERR_FILE_EXISTS; attempt++) {
      u32 v = OSL_TickCount() + g_uniqueCounter;
      g_uniqueCounter += 111;
      char ext[5] = {'.', 0, 0, 0, 0};
      for (int i = 0; i < 3; i++) {
        u32 d = v % 32;
        v >>= 5;
        ext[1 + i] = static_cast<char>(d < 10 ? '0' + d : 0x40 + (d - 10));
      }
      if (std::strlen(folder) + std::strlen(base) + 4 > kPathMax) {
        return abandon(Fail(c, FS_ERR_NAMELONG, given, 0, 0));
      }
      std::strcpy(s->file.name, folder);
      std::strcat(s->file.name, base);
      std::strcat(s->file.name, ext);
      rc = OpenFile(c, &s->file, attributes, disposition, OSL_ERR_FILE_EXISTS);
    }
    if (rc == OSL_ERR_FILE_EXISTS) rc = OpenFile(c, &s->file, attributes, disposition, 0);
  } else if (ask) {
    disposition = OSL_OPEN_CREATE;
    rc = OpenFile(c, &s->file, attributes, disposition, OSL_ERR_FILE_EXISTS);
    if (rc == OSL_ERR_FILE_EXISTS) {
      if (g_overwrite(s->file.name)) disposition = OSL_OPEN_CREATE | OSL_OPEN_TRUNCATE;
      rc = OpenFile(c, &s->file, attributes, disposition, 0);
    }
  } else {
    rc = OpenFile(c, &s->file, attributes, disposition, 0);
  }
  if (rc & ERR_FLAG_ERROR) return abandon(rc);

  s->open = 1;
  if (rc == OSL_CREATED) s->flags |= FS_FLAG_DISCARD;
  u32 type = 0;
  ErrorCode trc = OSL_GetFileType(c, &s->file, &type);
  if (trc & ERR_FLAG_ERROR) return abandon(trc);
  if (type != 0) {
    s->flags |= FS_FLAG_NOSEEK;
  } else {
    OSL_FullPath(s->file.name, OSL_PATH_CURRENT, 1);
  }
  if (!IsLocalDriveOnce(s)) {
    s->listener = &kListenerOps;
    if (!PM_AddListener(s)) {
      s->listener = nullptr;
      return abandon(Fail(c, PM_ERR_REFUSED, s, 0));
    }
  }
  *out = s;
  return rc;
}

}  // namespace

// ---- module ----------------------------------------------------------------------

void FS_Init() {
  if (g_module) return;  // already made by this runtime start
  auto* m = static_cast<FsModule*>(MEM_AllocZero(sizeof(FsModule)));
  MEM_SetHandler(m, FsModuleHandler);
  MEM_AttachGlobal(m);
  g_module = m;
  // The system's temporary folder, else the program's folder, ending in "\".
  OSL_FullPath(m->tempFolder, OSL_PATH_TEMP, 0);
}

const char* FS_TempFolder() { return TempFolderText(); }

void FS_Catch(std::initializer_list<ErrorCode> codes) {
  CatchList fresh{0, {}};
  for (ErrorCode code : codes) {
    if (code == 0) break;
    ERR_CatchAdd(&fresh, code);  // raises 0x3270007 for a code that cannot be caught
  }
  g_catch = fresh;
}

FsOverwriteHook FS_SetOverwriteHook(FsOverwriteHook hook) {
  FsOverwriteHook was = g_overwrite;
  g_overwrite = hook ? hook : NeverOverwrite;
  return was;
}

// ---- streams ------------------------------------------------------------------------

ErrorCode FS_Open(FileStream** out, const char* name, u32 mode, FsArgs options) {
  CatchList c = TakeCatch();
  return OpenImpl(out, name, mode, options, &c);
}

ErrorCode FS_Close(FileStream* s) {
  CatchList c = TakeCatch();
  ErrorCode rc = CloseFile(s, &c);
  MEM_Free(s);
  return rc;
}

ErrorCode FS_Read(FileStream* s, void* buffer, u32 size, u32* count, FsArgs options) {
  CatchList c = TakeCatch();
  if (count) *count = 0;
  u32 opts = 0;
  ErrorCode rc = RwOptions(s, options, &c, &opts);
  if (rc) return rc;
  return ReadImpl(s, buffer, size, count, opts, &c);
}

ErrorCode FS_Write(FileStream* s, const void* data, u32 size, FsArgs options) {
  CatchList c = TakeCatch();
  u32 opts = 0;
  ErrorCode rc = RwOptions(s, options, &c, &opts);
  if (rc) return rc;
  return WriteImpl(s, data, size, opts, &c);
}

ErrorCode FS_Seek(FileStream* s, FsArgs modes) {
  CatchList c = TakeCatch();
  for (auto it = modes.begin(); it != modes.end(); ++it) {
    if (!it->text && it->num == 0) break;
    const i64 mode = it->text ? -1 : it->num;
    const bool known = mode == FS_SEEK_LINES || mode == FS_SEEK_SET || mode == FS_SEEK_CUR ||
                       mode == FS_SEEK_END || mode == FS_SEEK_TEXT;
    if (!known) return Fail(&c, FS_ERR_OPTION, s, mode);
    const std::size_t values = mode == FS_SEEK_TEXT ? 2 : 1;
    if (static_cast<std::size_t>(modes.end() - it) <= values) {
      return Fail(&c, FS_ERR_OPTION, s, mode);
    }
    const FsArg& v = *++it;
    if (!Seekable(s)) return Fail(&c, FS_ERR_NOSEEK, s, mode);
    if ((mode == FS_SEEK_LINES || mode == FS_SEEK_TEXT) && s->bufferSize == 0) {
      return Fail(&c, FS_ERR_NOBUFFER, s, mode);
    }
    ErrorCode rc = 0;
    switch (mode) {
      case FS_SEEK_LINES:
        rc = SeekLines(s, v.num, &c);
        break;
      case FS_SEEK_SET:
        rc = v.num < 0 ? Fail(&c, kErrNegativeSeek, s, v.num)
                       : SeekTo(s, static_cast<u64>(v.num), &c);
        break;
      case FS_SEEK_CUR: {
        const u64 cur = Tell(s);
        const u64 to =
            v.num < 0 && static_cast<u64>(-v.num) > cur ? 0 : cur + static_cast<u64>(v.num);
        rc = SeekTo(s, to, &c);
        break;
      }
      case FS_SEEK_END: {
        u64 size = 0;
        rc = LogicalSize(s, &size, &c);
        if (rc) break;
        const u64 to =
            v.num < 0 && static_cast<u64>(-v.num) > size ? 0 : size + static_cast<u64>(v.num);
        rc = SeekTo(s, to, &c);
        break;
      }
      case FS_SEEK_TEXT: {
        const FsArg& t = *++it;
        rc = FindText(s, v.num, t.text, &c);
        break;
      }
    }
    if (rc) return rc;
  }
  return 0;
}

ErrorCode FS_Tell(FileStream* s, u64* position) {
  g_catch = CatchList{0, {}};
  *position = Tell(s);
  return 0;
}

ErrorCode FS_Size(FileStream* s, u64* size) {
  CatchList c = TakeCatch();
  *size = 0;
  if (!Seekable(s)) return Fail(&c, FS_ERR_NOSEEK, s, 0);
  return LogicalSize(s, size, &c);
}

ErrorCode FS_Flush(FileStream* s) {
  CatchList c = TakeCatch();
  ErrorCode rc = FlushBuffer(s, &c);
  return rc ? rc : OSL_Flush(&c, &s->file);
}

ErrorCode FS_Truncate(FileStream* s) {
  CatchList c = TakeCatch();
  if (!Seekable(s)) return Fail(&c, FS_ERR_NOSEEK, s, 0);
  const u64 pos = Tell(s);
  ErrorCode rc = EmptyAt(s, pos, &c);
  if (rc) return rc;
  s->pendingLineEnd = 0;
  return OSL_SetSize64(&c, &s->file, pos);
}

ErrorCode FS_AtLineEnd(FileStream* s) {
  CatchList c = TakeCatch();
  if (!Seekable(s)) return Fail(&c, FS_ERR_NOSEEK, s, 0);
  const u64 pos = Tell(s);
  u64 size = 0;
  ErrorCode rc = LogicalSize(s, &size, &c);
  if (rc) return rc;
  ErrorCode result = 0;
  int b = -1;
  if (pos >= size) {
    result = FS_EOF;
  } else {
    if (pos + 1 == size) {
      rc = ByteAt(s, pos, true, &b, &c);
      if (rc) return rc;
    }
    if (b == CTRLZ) {
      result = FS_EOF;  // a ^Z that ends the file
    } else if (pos == 0) {
      result = FS_ATSTART;
    } else {
      rc = ByteAt(s, pos - 1, true, &b, &c);
      if (rc) return rc;
      if (b == CR || b == LF) result = FS_EOL;
    }
  }
  // Only looking: the position stays, and so does a pending partner byte.
  const u8 pending = s->pendingLineEnd;
  rc = SeekTo(s, pos, &c);
  s->pendingLineEnd = pending;
  return rc ? rc : result;
}

void FS_DiscardOnAbort(FileStream* s) { s->flags |= FS_FLAG_DISCARD; }

const char* FS_Name(const FileStream* s) { return s->file.name; }

bool FS_IsLocalDrive(const FileStream* s) {
  // The OS layer tells removable devices; network file systems are asked of
  // the system here (statfs), as the OS layer has no call for the drive type.
  char sys[4 * OSL_NAME_MAX];
  if (OSL_SystemName(s->file.name, sys, sizeof sys) != 0) return true;
  struct statfs fs {};
  if (statfs(sys, &fs) == 0) {
    switch (static_cast<u32>(fs.f_type)) {
      case 0x6969:      // NFS
      case 0x517B:      // SMB
      case 0xFF534D42:  // CIFS
      case 0xFE534D42:  // SMB2
      case 0x564C:      // NCP
      case 0x5346414F:  // AFS
      case 0x73757245:  // Coda
      case 0x01021997:  // 9P
      case 0x00C36400:  // Ceph
        return false;
      default:
        break;
    }
  }
  u32 removable = 0;
  if (OSL_RawIsRemovable(s->file.name, &removable) == 0 && removable) return false;
  return true;
}

u32 FS_QuerySuspend(void*, char*, u32, u32* reason) {
  if (reason) *reason = FS_TEXT_NOSUSPEND;
  return 0;
}

// ---- files by name -------------------------------------------------------------------

bool FS_FileExists(const char* name) {
  CatchList c = TakeCatch();
  if (c.count >= 0) {
    CatchList missing{0, {}};
    ERR_CatchAdd(&missing, OSL_ERR_FILE_NOT_FOUND);
    ERR_CatchAdd(&missing, OSL_ERR_PATH_NOT_FOUND);
    for (i32 i = 0; i < c.count && i < ERR_CATCH_MAX; i++) ERR_CatchAdd(&missing, c.codes[i]);
    c = missing;
  }
  u32 attributes = 0;
  ErrorCode rc = OSL_GetAttributes(&c, 0, name, &attributes);
  return rc == 0 && !(attributes & OSL_ATTR_DIRECTORY);
}

ErrorCode FS_Delete(const char* name) {
  CatchList c = TakeCatch();
  return OSL_Delete(&c, 0, name);
}

ErrorCode FS_Rename(const char* newName, const char* oldName) {
  CatchList c = TakeCatch();
  return OSL_Rename(&c, 0, newName, oldName);
}

ErrorCode FS_GetFileTime(const char* name, OslDateTime* out) {
  CatchList c = TakeCatch();
  out->date = out->time = 0;
  return OSL_GetFileTime(&c, 0, name, out);
}

ErrorCode FS_SetFileTime(const char* name, const OslDateTime* value) {
  CatchList c = TakeCatch();
  return OSL_SetFileTime(&c, 0, name, value);
}

ErrorCode FS_ReadWhole(const char* name, void** block, u32* size, FsArgs options) {
  CatchList c = TakeCatch();
  const char* given = name ? name : "";
  u64 maxSize = 0x7FFFFFFF;
  bool into = false;
  for (auto it = options.begin(); it != options.end(); ++it) {
    if (!it->text && it->num == 0) break;
    if (!it->text && it->num == FS_WHOLE_MAXSIZE && std::next(it) != options.end()) {
      ++it;
      maxSize = it->num < 0 ? 0 : static_cast<u64>(it->num);
    } else if (!it->text && it->num == FS_WHOLE_INTOBLOCK) {
      into = true;
    } else {
      return Fail(&c, FS_ERR_OPTION, given, 0, it->text ? 0 : it->num);
    }
  }
  FileStream* s = nullptr;
  ErrorCode rc = OpenImpl(&s, given, 0x20, {}, &c);
  if (rc & ERR_FLAG_ERROR) return rc;
  auto finish = [&](ErrorCode code) {
    CloseFile(s, &ERR_CatchAll);
    MEM_Free(s);
    return code;
  };
  if (!Seekable(s)) return finish(Fail(&c, FS_ERR_NOSEEK, s, 0));
  u64 length = 0;
  rc = LogicalSize(s, &length, &c);
  if (rc) return finish(rc);
  if (length > maxSize || length > 0x7FFFFFFF) {
    return finish(
        Fail(&c, FS_ERR_TOOLARGE, s, static_cast<i64>(std::min<u64>(maxSize, 0x7FFFFFFF))));
  }
  const u32 n = static_cast<u32>(length);
  void* target = nullptr;
  if (into) {
    if (MEM_Size(*block) < n) MEM_Realloc(block, n);
    target = *block;
  } else {
    target = MEM_Alloc(n);
  }
  u32 got = 0;
  rc = ReadImpl(s, target, n, &got, kComplete, &c);
  if (rc & ERR_FLAG_ERROR) {
    if (!into) MEM_Free(target);
    return finish(rc);
  }
  rc = CloseFile(s, &c);
  MEM_Free(s);
  if (rc) {
    if (!into) MEM_Free(target);
    return rc;
  }
  if (!into) *block = target;
  if (size) *size = n;
  return 0;
}

ErrorCode FS_WriteWhole(const char* name, const void* data, u32 size) {
  CatchList c = TakeCatch();
  FileStream* s = nullptr;
  ErrorCode rc = OpenImpl(&s, name, 0x12, {FS_OPT_CREATE}, &c);
  if (rc & ERR_FLAG_ERROR) return rc;
  rc = DirectWrite(s, data, size, &c);
  if (!rc) rc = OSL_SetSize64(&c, &s->file, size);
  ErrorCode rc2 = CloseFile(s, rc ? &ERR_CatchAll : &c);
  MEM_Free(s);
  return rc ? rc : rc2;
}

ErrorCode FS_CopyFile(const char* targetFolder, const char* targetName, const char* sourceFolder,
                      const char* sourceName) {
  CatchList c = TakeCatch();
  char target[OSL_NAME_MAX] = "", source[OSL_NAME_MAX] = "";
  auto join = [](char* out, const char* a, const char* b) {
    std::size_t la = a ? std::strlen(a) : 0, lb = b ? std::strlen(b) : 0;
    if (la + lb > kPathMax) return false;
    if (la) std::memcpy(out, a, la);
    if (lb) std::memcpy(out + la, b, lb);
    out[la + lb] = 0;
    return true;
  };
  if (!join(target, targetFolder, targetName)) {
    return Fail(&c, FS_ERR_NAMELONG, targetName ? targetName : "", 0, 0);
  }
  if (!join(source, sourceFolder, sourceName)) {
    return Fail(&c, FS_ERR_NAMELONG, sourceName ? sourceName : "", 0, 0);
  }
  OSL_FullPath(target, OSL_PATH_CURRENT, 1);
  OSL_FullPath(source, OSL_PATH_CURRENT, 1);
  if (SamePathText(target, source)) return Fail(&c, FS_ERR_SELFCOPY, target, 0, 0);

  FileStream* src = nullptr;
  FileStream* dst = nullptr;
  OpenImpl(&src, source, 0x20A0, {}, &ERR_CatchNone);
  // The target is emptied only once it is known to be another file than the
  // source: a link (or a name that reaches the source through the
  // case-insensitive fallback) would otherwise destroy the source.
  OpenImpl(&dst, target, 0x2092, {FS_OPT_CREATE}, &ERR_CatchNone);
  struct stat a {
  }, b{};
  if (fstat(src->file.handle, &a) == 0 && fstat(dst->file.handle, &b) == 0 &&
      a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    dst->flags &= ~FS_FLAG_DISCARD;
    CloseFile(dst, &ERR_CatchAll);
    MEM_Free(dst);
    CloseFile(src, &ERR_CatchAll);
    MEM_Free(src);
    return Fail(&c, FS_ERR_SELFCOPY, target, 0, 0);
  }
  OSL_SetSize64(&ERR_CatchNone, &dst->file, 0);
  u8* piece = static_cast<u8*>(MEM_Alloc(kCopyPiece));
  for (;;) {
    u32 got = 0;
    ReadImpl(src, piece, kCopyPiece, &got, 0, &ERR_CatchNone);
    if (got) WriteImpl(dst, piece, got, 0, &ERR_CatchNone);
    if (got < kCopyPiece) break;
  }
  MEM_Free(piece);
  CloseFile(src, &ERR_CatchNone);
  MEM_Free(src);
  CloseFile(dst, &ERR_CatchNone);
  MEM_Free(dst);
  return 0;
}

}  // namespace rt
