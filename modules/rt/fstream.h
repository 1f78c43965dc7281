// fstream.h: FileStream, the runtime's buffered file.
//
// A FileStream is a memory block that owns an open file (an OslFile of the
// checked OS calls), an optional buffer that follows the record in the same
// block, and the options it was opened with. Destroying the block (or any
// owner of it) closes the file: normally after writing the buffer back; while
// an error unwinds (EXC_UnwindDepth != 0) without writing anything, deleting
// the file when this open created it (or FS_DiscardOnAbort asked for it).
// Temporary files are deleted whenever they are closed.
//
// Calls take option tags: a list of small integers, some followed by a value
// (FS_Open(&s, name, 0x12, {FS_OPT_CREATE, FS_OPT_BUFFER, 4096})); a 0 tag ends
// the list early. The module keeps one catch list (FS_Catch) that the next
// file-stream call takes over and clears; the codes it holds are returned by
// that call instead of raised.
//
// Positions and sizes are 64-bit. Streams are used by one thread at a time; the
// catch list and the unique-name counter are process-wide.
#pragma once

#include <initializer_list>
#include <type_traits>

#include "rt/osl.h"

namespace rt {

// ---- codes ------------------------------------------------------------------

constexpr ErrorCode FS_EOL = 0x110004;          // read: a line end was reached
constexpr ErrorCode FS_EOF = 0x110006;          // read: the end of the file (or ^Z)
constexpr ErrorCode FS_ATSTART = 0x110007;      // position test: at the start of the file
constexpr TextId FS_TEXT_NOSUSPEND = 0x110001;  // reason of a refused suspend
constexpr ErrorCode FS_ERR_OPTION = 0x31103E9;
constexpr ErrorCode FS_ERR_NAMELONG = 0x11103EE;
constexpr ErrorCode FS_ERR_NOBUFFER = 0x31103F0;
constexpr ErrorCode FS_ERR_SHORTREAD = 0x11103F1;
constexpr ErrorCode FS_ERR_LINELONG = 0x31103F2;
constexpr ErrorCode FS_ERR_BUFSIZE = 0x31103F4;
constexpr ErrorCode FS_ERR_NOSEEK = 0x11103F6;
constexpr ErrorCode FS_ERR_READBACK = 0x11103F7;
constexpr ErrorCode FS_ERR_SELFCOPY = 0x11103F8;
constexpr ErrorCode FS_ERR_TOOLARGE = 0x1110834;
constexpr ErrorCode PM_ERR_REFUSED = 0x15B0001;  // the power manager refused a listener

constexpr const char* FS_TEMPNAME = "__TEMP__";

// ---- option tags --------------------------------------------------------------

// FS_Open (unknown tags are ignored).
constexpr u32 FS_OPT_NOEXISTING = 1;     // do not open an existing file
constexpr u32 FS_OPT_TRUNCATE = 2;       // open an existing file emptied
constexpr u32 FS_OPT_CREATE = 3;         // create the file when it is missing
constexpr u32 FS_OPT_UNIQUE = 5;         // make a unique name from the given one
constexpr u32 FS_OPT_TEMPORARY = 6;      // delete at close; an empty name: a unique temporary file
constexpr u32 FS_OPT_FLUSHWRITES = 7;    // every write ends by writing the buffer and flushing
constexpr u32 FS_OPT_ATTRIBUTES = 8;     // + value: file attributes for a create
constexpr u32 FS_OPT_BUFFER = 9;         // + value: a buffer of that many bytes
constexpr u32 FS_OPT_CRITBOX = 10;       // allow the system's critical-error boxes
constexpr u32 FS_OPT_ASKOVERWRITE = 11;  // create new; when it exists ask the overwrite hook

// FS_Read and FS_Write (other tags raise 0x31103E9).
constexpr u32 FS_RW_LINE = 1;      // read: stop at a line end (consumed); write: append CR LF
constexpr u32 FS_RW_BUFFERED = 2;  // use the buffer even for large requests
constexpr u32 FS_RW_TEXT =
    3;  // read: store a terminating 0; write: the data is a 0-terminated text
constexpr u32 FS_RW_COMMENT = 4;    // read: cut the data at the first "//"
constexpr u32 FS_RW_COMPLETE = 10;  // read: the whole request must be met
constexpr u32 FS_RW_CTRLZ = 11;     // read: a ^Z byte ends the text

// FS_Seek modes, each followed by its values; applied in order.
constexpr u32 FS_SEEK_LINES = 1;  // n: over n line ends forward (n > 0) or back (n < 0)
constexpr u32 FS_SEEK_SET = 6;    // position
constexpr u32 FS_SEEK_CUR = 7;    // offset from the current position (not before 0)
constexpr u32 FS_SEEK_END = 8;    // offset from the end of the file
constexpr u32 FS_SEEK_TEXT = 9;   // n, text: to the n-th occurrence forward or back

// FS_ReadWhole.
constexpr u32 FS_WHOLE_MAXSIZE = 3;    // + value: the largest size accepted
constexpr u32 FS_WHOLE_INTOBLOCK = 7;  // read into the block the caller passes in *block

// One element of an option list: a tag, a number after a tag, or a text.
struct FsArg {
  i64 num;
  const char* text;
  template <class T>
  requires std::is_integral_v<T>
  constexpr FsArg(T v) : num(static_cast<i64>(v)), text(nullptr) {}
  constexpr FsArg(const char* t) : num(0), text(t) {}
};
using FsArgs = std::initializer_list<FsArg>;

// ---- the stream ----------------------------------------------------------------

// The power-listener operations (in the power manager's slot order); a
// listener's first word points to such a table.
struct PowerListenerOps {
  u32 (*querySuspend)(void* listener, char* message, u32 size, u32* reason);
  void (*querySuspendFailed)(void* listener);
  void (*suspend)(void* listener);
  void (*resume)(void* listener);
};

// Stream flags.
constexpr u32 FS_FLAG_UNIQUE = 0x1;
constexpr u32 FS_FLAG_TEMPORARY = 0x2;
constexpr u32 FS_FLAG_FLUSHWRITES = 0x4;
constexpr u32 FS_FLAG_DISCARD = 0x8;      // delete the file when destroyed during an unwind
constexpr u32 FS_FLAG_NOSEEK = 0x20;      // not a disk file
constexpr u32 FS_FLAG_CALLOPTS = 0x7F00;  // the options of the current read or write
constexpr u32 FS_FLAG_DIRTY = 0x8000;

struct FileStream {
  const PowerListenerOps* listener;  // registered with the power manager, else null
  OslFile file;
  u32 open;       // 1 while the file is open
  u64 bufferPos;  // file offset of the buffer's first byte
  u32 flags;      // FS_FLAG_*
  u32 posInBuffer;
  u32 bytesInBuffer;
  u32 bufferSize;     // 0: no buffer
  u8* buffer;         // right after the record, in the same block
  u8 pendingLineEnd;  // the partner of a line end that ended the last buffer
};

// ---- module ---------------------------------------------------------------------

// The module start (one step of the runtime start): the module block, global,
// and the default folder of temporary files.
void FS_Init();
// The default folder of temporary files, ending in "\".
const char* FS_TempFolder();
// The catch list of the next file-stream call (at most six catchable codes).
void FS_Catch(std::initializer_list<ErrorCode> codes);
// The question asked by FS_OPT_ASKOVERWRITE; non-zero overwrites. The default
// answers 0. Returns the hook it replaces.
using FsOverwriteHook = u32 (*)(const char* name);
FsOverwriteHook FS_SetOverwriteHook(FsOverwriteHook hook);

// ---- streams --------------------------------------------------------------------

// Opens `name` (null: "") with the mode word (OSL_FILE_* flags; 0x12 read and
// write exclusively, 0x20 read with others reading). Returns 1 opened,
// 2 created or 3 emptied, with *out the stream (owned by the innermost frame's
// owner). On an error the catch list holds, *out is null and the code returned.
ErrorCode FS_Open(FileStream** out, const char* name, u32 mode, FsArgs options = {});
// Writes the buffer (not for a temporary file), closes, deletes a temporary
// file and frees the stream. Returns 0 or a caught error (the stream is freed
// then too).
ErrorCode FS_Close(FileStream* s);
// Reads up to `size` bytes; 0, FS_EOL or FS_EOF (or a caught error). *count
// (may be null) receives the bytes stored, without the terminator of
// FS_RW_TEXT.
ErrorCode FS_Read(FileStream* s, void* buffer, u32 size, u32* count, FsArgs options = {});
ErrorCode FS_Write(FileStream* s, const void* data, u32 size, FsArgs options = {});
ErrorCode FS_Seek(FileStream* s, FsArgs modes);
ErrorCode FS_Tell(FileStream* s, u64* position);
ErrorCode FS_Size(FileStream* s, u64* size);
ErrorCode FS_Flush(FileStream* s);
// Writes the buffer out and ends the file at the current position.
ErrorCode FS_Truncate(FileStream* s);
// FS_EOF at or past the end (or on a ^Z that is the last byte), FS_ATSTART at
// position 0 of a non-empty file, FS_EOL right after a CR or LF, else 0.
ErrorCode FS_AtLineEnd(FileStream* s);
void FS_DiscardOnAbort(FileStream* s);
const char* FS_Name(const FileStream* s);
// True when the file lies on a local, fixed file system (not on a network file
// system nor a removable device).
bool FS_IsLocalDrive(const FileStream* s);

// The stream's power-listener answer: always refuses, with reason 0x110001.
u32 FS_QuerySuspend(void* listener, char* message, u32 size, u32* reason);

// ---- files by name ----------------------------------------------------------------

// True when the name exists and is not a directory.
bool FS_FileExists(const char* name);
ErrorCode FS_Delete(const char* name);
ErrorCode FS_Rename(const char* newName, const char* oldName);
ErrorCode FS_GetFileTime(const char* name, OslDateTime* out);
ErrorCode FS_SetFileTime(const char* name, const OslDateTime* value);
// Reads the whole file into a new block (owned by the innermost frame's owner;
// with FS_WHOLE_INTOBLOCK into *block, which grows when it is too small).
ErrorCode FS_ReadWhole(const char* name, void** block, u32* size, FsArgs options = {});
// Creates or replaces the file's contents with the data.
ErrorCode FS_WriteWhole(const char* name, const void* data, u32 size);
// Copies source folder + name to target folder + name (joined without a
// separator). A copy onto the source itself raises 0x11103F8.
ErrorCode FS_CopyFile(const char* targetFolder, const char* targetName, const char* sourceFolder,
                      const char* sourceName);

}  // namespace rt
