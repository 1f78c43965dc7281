// usrsetup.h: the per-user setup file.
//
// Small settings entries per user, kept in a keyed file (default extension
// ".zup") in the user's application-data folder. An entry is addressed by a key
// of n u32 numbers ended by a 0 word; the record is the key words (declared as
// n + 1 sortable Integer fields) followed by the entry's data, at most 990
// bytes in all. The file is opened at the first access and stays open until
// the runtime stops: it hangs under the context block that USR_Init makes
// global, so it is written back and closed with the runtime's global blocks.
//
// Errors (module 0x30), raised with %1 the first key number, %5 the caller's
// size and %6 the data length found (0x1300001) or the largest data length
// allowed (0x3300002). Errors of the keyed file (a damaged or unclean file:
// KF_ERR_BADFILE) and of the file system are raised as they come.
#pragma once

#include "rt/keyfile.h"

namespace rt {

constexpr u32 USR_MODULE = 0x30;
constexpr ErrorCode USR_ERR_BUFFER = 0x1300001;   // the entry's data is longer than the buffer
constexpr ErrorCode USR_ERR_TOOLONG = 0x3300002;  // key and data exceed the record size
constexpr const char* USR_EXTENSION = ".zup";
constexpr u32 USR_RECORD_MAX = 990;  // the file's maximum record length
constexpr u32 USR_CACHE_BUDGET = 8000;
constexpr u32 USR_MODE_DEFAULT = 18;  // read and write, exclusive

// Merged into the default path when set and not empty (empty in the driver).
extern char USR_ConfiguredFolder[OSL_NAME_MAX];

// Runtime start: the context block, made global.
void USR_Init();
// The application-data folder with a trailing "\" into path (OSL_NAME_MAX
// bytes); with `merge` the configured folder merged in; the extension appended
// when the last component has no ".". Returns path.
char* USR_FilePath(char* path, u32 merge, const char* extension);
// Opens the setup file: `name` (null: none) completed from the default path,
// so a null name gives ".zup" in the application-data folder. An existing file
// whose maximum record length is not 990 is made anew, empty.
void USR_Open(const char* name, u32 mode);
void USR_Close();
// The open file's name, null while closed.
const char* USR_FileName();
// The data length of the entry, 0 when there is none.
u32 USR_Find(const u32* key);
// 1 when the entry was found and copied, 0 when there is none.
u32 USR_Read(void* buffer, u32 size, const u32* key);
// Replaces the entry's data; size 0 deletes the entry. Returns 0.
u32 USR_Write(const void* data, u32 size, const u32* key);
// The worker of both: mode 0 reads, 1 writes.
u32 USR_Access(u32 mode, void* buffer, u32 size, const u32* key);

}  // namespace rt
