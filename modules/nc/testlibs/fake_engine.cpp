// fake_engine.cpp: the fake engine library of the channel tests (dbm.so in
// their own folder): the 8 engine ordinals, forwarding to its script.
#include "nc/testlibs/fake_libs.h"

using namespace nctest;
using rt::NcCallbackFn;

namespace {
// Zeroed static storage; a function a test sets stays in force for later calls until it is
// replaced.
FakeEngineScript g_script;
}

extern "C" {

FakeEngineScript* veldr_fake_engine_script() { return &g_script; }

u32 veldr_ordinal_1(u8* packet) {
  if (g_script.request) return g_script.request(packet);
  // The reply overwrites the request in place. The length word leaves out its own two bytes, so a
  // bare header is stored as NC_HEADER_SIZE - 2.
  rt::RT_StoreLE16(packet + rt::NC_HDR_LENGTH, rt::NC_HEADER_SIZE - 2);
  rt::RT_StoreLE32(packet + rt::NC_HDR_STATUS, 0);
  return 0;
}
u32 veldr_ordinal_2(u32* handle, u32 clientKind, u32 zero, NcCallbackFn callback, u32 period) {
  if (g_script.open) return g_script.open(handle, clientKind, zero, callback, period);
  *handle = 1;
  return 0;
}
u32 veldr_ordinal_3(u32 handle) { return g_script.close ? g_script.close(handle) : 0; }
u32 veldr_ordinal_4(u32 cacheKb, u32 commitCache, u32 zero, char* message) {
  return g_script.init ? g_script.init(cacheKb, commitCache, zero, message) : 0;
}
u32 veldr_ordinal_5() { return g_script.terminate ? g_script.terminate() : 0; }
u32 veldr_ordinal_6() { return g_script.version ? g_script.version() : rt::NC_PROTOCOL_VERSION; }
// Ordinals 7 and 8 have no script function, so a test can neither change their 0 nor see the call.
u32 veldr_ordinal_7() { return 0; }
u32 veldr_ordinal_8() { return 0; }

}  // extern "C"
