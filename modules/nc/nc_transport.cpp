// nc_transport.cpp: loading a transport library, the wrappers around its 16
// entries and the raw pages its blocks live in.
#include "nc/nc_transport.h"

#include <algorithm>
#include <cstring>

#include "rt/err.h"
#include "rt/paths.h"

namespace rt {

NcReportHook NC_TransportReportHook = nullptr;

// ---- raw pages ------------------------------------------------------------------

namespace {
// The size asked for sits in front of the caller's bytes, which stay 16-byte aligned.
constexpr size_t kPageHeader = 16;
}  // namespace

void* NC_AllocPages(size_t size) {
  u8* p = static_cast<u8*>(OSL_RawPageAlloc(size + kPageHeader));
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  return p + kPageHeader;
}

void NC_FreePages(void* address) {
  if (!address) return;
  u8* p = static_cast<u8*>(address) - kPageHeader;
  size_t size;
  std::memcpy(&size, p, sizeof size);
  OSL_RawPageFree(p, size + kPageHeader);
}

size_t NC_PageBytes(const void* address) {
  size_t size;
  std::memcpy(&size, static_cast<const u8*>(address) - kPageHeader, sizeof size);
  return size;
}

// ---- loading ------------------------------------------------------------------------

namespace {

bool validNetType(const char* netType) {
  const size_t n = std::strlen(netType);
  if (n == 0 || n > NC_NET_TYPE_MAX) return false;
  return std::all_of(netType, netType + n, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

void copyName(char* buffer, const char* text) {
  const size_t n = std::min<size_t>(std::strlen(text), OSL_NAME_MAX - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = 0;
}

}  // namespace

ErrorCode NC_LoadTransport(TransportDll** out, const char* netType, char* nameBuffer) {
  *out = nullptr;
  if (!netType) netType = "";
  char stem[4 + NC_NET_TYPE_MAX] = "nc_";
  if (!validNetType(netType)) {
    copyName(nameBuffer, netType);
    return NC_ERR_BAD_NET_TYPE;
  }
  std::strcat(stem, netType);
  // The file name the library is known by; the loader replaces it with the
  // full name tried when the load fails.
  copyName(nameBuffer, stem);
  std::strcat(nameBuffer, OSL_LIBRARY_SUFFIX);

  auto* t = static_cast<TransportDll*>(NC_AllocPages(sizeof(TransportDll)));
  if (!t) return OSL_ERR_OUT_OF_MEMORY;
  char tried[OSL_NAME_MAX];
  ErrorCode rc =
      OSL_RawLoadDll(stem, OSL_PATH_DEFAULTPROG, 1, &t->module, tried, NC_TR_ORDINALS, t->entry);
  if (rc) {
    copyName(nameBuffer, tried);
    NC_FreePages(t);
    return rc;
  }
  copyName(t->fileName, nameBuffer);
  *out = t;
  return 0;
}

void NC_UnloadTransport(TransportDll* transport) {
  if (!transport) return;
  OSL_RawFreeLibrary(&transport->module);
  NC_FreePages(transport);
}

// ---- the wrappers ------------------------------------------------------------------

namespace {

const TransportDll* owner(const NcTransportBlock* block) {
  return static_cast<const TransportDll*>(block->transport);
}

// The ErrorCode of a library result r (not 0) with module word m (0: ask the
// library). The module is cut to its 8 bits, so that a large module word
// cannot spill into the flag bits.
ErrorCode failure(const TransportDll* t, i16 r, u32 moduleWord, u32 line) {
  u32 m = moduleWord & 0xFFFF;
  if (m == 0) m = t->fn<NcTrLastErrorFn>(NC_TR_LAST_ERROR)();
  const ErrorCode code = ERR_FLAG_ERROR | (m & 0xFF) << 16 | static_cast<u16>(-static_cast<i32>(r));
  if (NC_TransportReportHook) NC_TransportReportHook("NC_INT", line, "NC_Error %d ", code);
  return code;
}

// Zeroed copy of a name of max(16, length) + 1 bytes.
char* nameCopy(const char* name) {
  const size_t n = std::strlen(name);
  auto* copy = static_cast<char*>(NC_AllocPages(std::max<size_t>(16, n) + 1));
  if (copy) std::memcpy(copy, name, n);
  return copy;
}

NcTransportBlock* newBlock() {
  return static_cast<NcTransportBlock*>(NC_AllocPages(sizeof(NcTransportBlock)));
}

// Connect and listen: a block and a name copy for the call; the block is
// handed out when r >= 0, else freed with the copy.
template <class F>
ErrorCode openBlock(TransportDll* t, NcTransportBlock** out, const char* name, u32 line, F&& call) {
  *out = nullptr;
  char* copy = nameCopy(name ? name : "");
  NcTransportBlock* block = copy ? newBlock() : nullptr;
  if (!block) {
    NC_FreePages(copy);
    return OSL_ERR_OUT_OF_MEMORY;
  }
  const i16 r = call(block, copy);
  block->transport = t;
  NC_FreePages(copy);
  if (r < 0) {
    NC_FreePages(block);
    return failure(t, r, 0, line);
  }
  *out = block;
  return 0;
}

}  // namespace

ErrorCode NC_TrInit(TransportDll* t, const char* name, u32 a, u32 b) {
  u32 moduleWord = b;
  const i16 r = t->fn<NcTrInitFn>(NC_TR_INIT)(&moduleWord, name, a, b);
  return r ? failure(t, r, moduleWord, __LINE__) : 0;
}

ErrorCode NC_TrTerminate(TransportDll* t) {
  const i16 r = t->fn<NcTrTerminateFn>(NC_TR_TERMINATE)();
  return r ? failure(t, r, 0, __LINE__) : 0;
}

ErrorCode NC_TrConnect(TransportDll* t, NcTransportBlock** out, const char* server, i32 port) {
  return openBlock(t, out, server, __LINE__, [&](NcTransportBlock* block, const char* copy) {
    return t->fn<NcTrConnectFn>(NC_TR_CONNECT)(block, copy, port);
  });
}

ErrorCode NC_TrDisconnect(NcTransportBlock* conn) {
  const TransportDll* t = owner(conn);
  const i16 r = t->fn<NcTrDisconnectFn>(NC_TR_DISCONNECT)(conn);
  NC_FreePages(conn);
  return r ? failure(t, r, 0, __LINE__) : 0;
}

ErrorCode NC_TrSend(NcTransportBlock* conn, const u8* packet) {
  const i16 r = owner(conn)->fn<NcTrSendFn>(NC_TR_SEND)(conn, packet);
  return r ? failure(owner(conn), r, 0, __LINE__) : 0;
}

ErrorCode NC_TrReceive(NcTransportBlock* conn, u8* buffer, u32 capacity) {
  const i16 r = owner(conn)->fn<NcTrReceiveFn>(NC_TR_RECEIVE)(conn, buffer, capacity);
  return r ? failure(owner(conn), r, 0, __LINE__) : 0;
}

ErrorCode NC_TrListen(TransportDll* t, NcTransportBlock** out, const char* name, i32 port) {
  return openBlock(t, out, name, __LINE__, [&](NcTransportBlock* block, const char* copy) {
    return t->fn<NcTrListenFn>(NC_TR_LISTEN)(block, copy, port);
  });
}

ErrorCode NC_TrAccept(NcTransportBlock* endpoint, NcTransportBlock** out) {
  *out = nullptr;
  auto* t = static_cast<TransportDll*>(endpoint->transport);
  NcTransportBlock* block = newBlock();
  if (!block) return OSL_ERR_OUT_OF_MEMORY;
  const i16 r = t->fn<NcTrAcceptFn>(NC_TR_ACCEPT)(endpoint, block);
  block->transport = t;
  if (r < 0) {
    NC_FreePages(block);
    return failure(t, r, 0, __LINE__);
  }
  *out = block;
  return 0;
}

ErrorCode NC_TrClose(NcTransportBlock* endpoint) {
  const TransportDll* t = owner(endpoint);
  const i16 r = t->fn<NcTrCloseFn>(NC_TR_CLOSE)(endpoint);
  NC_FreePages(endpoint);
  return r ? failure(t, r, 0, __LINE__) : 0;
}

ErrorCode NC_TrSecure(NcTransportBlock* block, const char* options, char* error, u32 errorSize) {
  if (error && errorSize) error[0] = 0;
  NcTlsRequest request{options, error, errorSize};
  const i16 r =
      owner(block)->fn<NcTrUnused16Fn>(NC_TR_SECURE)(block, reinterpret_cast<uptr>(&request));
  return r < 0 ? failure(owner(block), r, 0, __LINE__) : 0;
}

ErrorCode NC_TrResolve(TransportDll* t, const char* name, i32* out, const char* server, u32 flag,
                       const char* text) {
  // The cell holds the text's address on entry; the library writes its
  // 16-bit value into the low half.
  uptr cell = reinterpret_cast<uptr>(text);
  const i16 r = t->fn<NcTrResolveFn>(NC_TR_RESOLVE)(name, &cell, server, flag, text);
  if (r < 0) return failure(t, r, 0, __LINE__);
  *out = static_cast<i16>(cell & 0xFFFF);
  return 0;
}

}  // namespace rt
