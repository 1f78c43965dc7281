// txt.cpp: message texts (stub until the module is filled in).
#include "txt.h"

namespace rt {

void TXT_ExpectCodes(std::initializer_list<ErrorCode>) {}
ErrorCode TXT_GetText(char* out, u32 outSize, TextId id, LanguageId) {
  if (outSize) out[0] = 0;
  ERR_RaiseArgs(TXT_ERR_NOT_FOUND, {ArgInt(1, id >> 16), ArgInt(2, id & 0xFFFF)});
}
ErrorCode TXT_FormatText(void*, u32, TextId, TypeCode, const char*,
                         std::initializer_list<TypParam>) {
  return TXT_ERR_NOT_FOUND;
}
ErrorCode TXT_FormatTextLang(void*, u32, TextId, TypeCode, LanguageId, const char*,
                             std::initializer_list<TypParam>) {
  return TXT_ERR_NOT_FOUND;
}
ErrorCode TXT_FormatTextV(void*, u32, TextId, TypeCode, LanguageId, const char*,
                          const TypParam*) {
  return TXT_ERR_NOT_FOUND;
}
const u8* TXT_LookupValue(TextId, TypeCode, LanguageId) { return nullptr; }
const void* TXT_GetValue(TextId, TypeCode, LanguageId) { return nullptr; }
u32 TXT_StoreValue(TextId, TypeCode, const void*, i32) { return 0; }
u32 TXT_CopyText(char* out, u32 outSize, u32) {
  if (outSize) out[0] = 0;
  return 0;
}
void TXT_ResetSlot(i32) {}
const char* TXT_SlotFolder(i32) { return ""; }
u32 TXT_SlotHasIndex(i32) { return 0; }
u32 TXT_OpenIndex(i32) { return 0; }
void TXT_SyncIndex(i32, u32, u32) {}
void TXT_CompileIndex(const char*, const char*, u32) {}
void TXT_LoadOverrides() {}
void TXT_VerifyTextFile(LanguageId) {}
void TXT_VerifyCurrentTextFile() {}
void TXT_Init() {}

}  // namespace rt
