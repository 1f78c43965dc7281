// usrsetup.cpp: the per-user setup file (see usrsetup.h).
#include "rt/usrsetup.h"

#include <cstring>

#include "rt/mem.h"
#include "rt/paths.h"

namespace rt {

char USR_ConfiguredFolder[OSL_NAME_MAX] = "";

namespace {

constexpr u32 kWorkSize = 992;
constexpr u32 kMaxWords = USR_RECORD_MAX / 4;  // key words, the terminating 0 included

struct UsrContext {
  u32 reserved;
};

UsrContext* g_context = nullptr;
KeyFile* g_file = nullptr;
u8 g_work[kWorkSize];
// Field table of the key words: entries {u16 type, i16 offset}, one more than
// the fields, the last giving the end of the last field.
u16 g_fields[2 * (kMaxWords + 1)];

uptr UsrHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF) && block == g_context) {
    // The open file is a child of this block and goes with it.
    g_context = nullptr;
    g_file = nullptr;
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

// The number of key words before the terminating 0 (a key without one
// within the record is refused).
u32 KeyWords(const u32* key, u32 size) {
  for (u32 n = 0; n < kMaxWords; n++) {
    if (key[n] == 0) return n;
  }
  ERR_RaiseArgs(USR_ERR_TOOLONG, {ArgInt(1, key[0]), ArgInt(5, size), ArgInt(6, 0)});
}

// Opens the file when needed, declares the key fields and puts the key at the
// start of the work record; returns the key length.
u32 PrepareKey(const u32* key, u32 size) {
  u32 n = KeyWords(key, size);
  if (!g_file) USR_Open(nullptr, USR_MODE_DEFAULT);
  for (u32 i = 0; i <= n + 1; i++) {
    g_fields[2 * i] = i <= n ? TYP_INTEGER : 0;
    g_fields[2 * i + 1] = static_cast<u16>(4 * i);
  }
  KF_SetFieldTypes(g_file, n + 1, g_fields, 0);
  u32 keyLength = (n + 1) * 4;
  std::memcpy(g_work, key, keyLength);
  return keyLength;
}

}  // namespace

void USR_Init() {
  if (g_context) return;
  auto* c = static_cast<UsrContext*>(MEM_AllocZero(sizeof(UsrContext)));
  MEM_SetHandler(c, UsrHandler);
  MEM_AttachGlobal(c);
  g_context = c;
}

char* USR_FilePath(char* path, u32 merge, const char* extension) {
  OSL_AppDataPath(path, OSL_NAME_MAX);
  size_t len = std::strlen(path);
  if (len && path[len - 1] != '\\' && len + 1 < OSL_NAME_MAX) {
    path[len++] = '\\';
    path[len] = 0;
  }
  if (merge && USR_ConfiguredFolder[0]) OSL_MergePath(path, USR_ConfiguredFolder, path);
  const char* last = std::strrchr(path, '\\');
  last = last ? last + 1 : path;
  if (extension && !std::strchr(last, '.') &&
      std::strlen(path) + std::strlen(extension) < OSL_NAME_MAX) {
    std::strcat(path, extension);
  }
  return path;
}

void USR_Open(const char* name, u32 mode) {
  USR_Close();
  if (!g_context) USR_Init();
  char defaultPath[OSL_NAME_MAX];
  USR_FilePath(defaultPath, 1, USR_EXTENSION);
  char file[OSL_NAME_MAX];
  if (ErrorCode rc = OSL_MergePath(file, name ? name : "", defaultPath)) {
    ERR_RaiseArgs(rc, {ArgText(1, name ? name : defaultPath)});
  }
  // The file is made under the caller's owner and handed to the context block
  // once it is open, so that an error on the way does not pass a frame of the
  // long-lived context block.
  KeyFile* kf = nullptr;
  if (FS_FileExists(file)) {
    KF_Open(&kf, file, USR_CACHE_BUDGET, mode);
    if (kf->hdr.maxRecord != USR_RECORD_MAX) {
      KF_Close(kf);
      kf = nullptr;
    }
  }
  if (!kf) KF_Create(&kf, file, USR_CACHE_BUDGET, USR_RECORD_MAX, 0);
  MEM_SetOwner(kf, g_context);
  g_file = kf;
}

void USR_Close() {
  if (!g_file) return;
  KeyFile* kf = g_file;
  g_file = nullptr;
  KF_Close(kf);
}

const char* USR_FileName() { return g_file && g_file->stream ? FS_Name(g_file->stream) : nullptr; }

u32 USR_Find(const u32* key) {
  u32 keyLength = PrepareKey(key, 0);
  u32 len = 0;
  KF_Catch({KF_ERR_NOTFOUND});
  if (!KF_Find(g_file, g_work, kWorkSize, &len, keyLength, "=")) return 0;
  return len - keyLength;
}

u32 USR_Access(u32 mode, void* buffer, u32 size, const u32* key) {
  u32 keyLength = PrepareKey(key, size);
  if (mode == 0) {
    u32 len = 0;
    KF_Catch({KF_ERR_NOTFOUND});
    if (!KF_Find(g_file, g_work, kWorkSize, &len, keyLength, "=")) return 0;
    u32 dataLength = len - keyLength;
    if (dataLength > size) {
      ERR_RaiseArgs(USR_ERR_BUFFER, {ArgInt(1, key[0]), ArgInt(5, size), ArgInt(6, dataLength)});
    }
    std::memcpy(buffer, g_work + keyLength, dataLength);
    return 1;
  }
  if (static_cast<u64>(keyLength) + size > USR_RECORD_MAX) {
    ERR_RaiseArgs(USR_ERR_TOOLONG, {ArgInt(1, key[0]), ArgInt(5, size),
                                    ArgInt(6, static_cast<i64>(USR_RECORD_MAX) - keyLength)});
  }
  if (size == 0) {
    KF_Catch({KF_ERR_NOTFOUND});
    KF_Delete(g_file, g_work, keyLength);
    return 0;
  }
  std::memcpy(g_work + keyLength, buffer, size);
  // The replace checks everything before the old entry goes, so a failed
  // write never loses it.
  KF_Replace(g_file, g_work, keyLength + size, keyLength);
  return 0;
}

u32 USR_Read(void* buffer, u32 size, const u32* key) { return USR_Access(0, buffer, size, key); }

u32 USR_Write(const void* data, u32 size, const u32* key) {
  return USR_Access(1, const_cast<void*>(data), size, key);
}

}  // namespace rt
