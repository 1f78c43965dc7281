// fake_libs.h: the scripts of the fake engine library (dbm.so) and the fake
// transport library (nc_fake.so) that the channel tests load.
//
// Each fake exports the ordinals of its kind and forwards every call to the
// function of its script; a null function gives the default stated beside it.
// A test loads the fake itself first (the same file, so the channel's later
// load gets the same instance), finds the script through the exported
// accessor and sets the functions it needs.
#pragma once

#include "nc/nc_proto.h"

namespace nctest {

using rt::i16;
using rt::u16;
using rt::u32;
using rt::u8;
using rt::uptr;

struct FakeEngineScript {
  u32 (*request)(u8* packet);  // default: an empty reply with status 0
  u32 (*open)(u32* handle, u32 clientKind, u32 zero, rt::NcCallbackFn callback,
              u32 progressPeriod);                                     // default: handle 1
  u32 (*close)(u32 handle);                                            // default: 0
  u32 (*init)(u32 cacheKb, u32 commitCache, u32 zero, char* message);  // default: 0
  u32 (*terminate)();                                                  // default: 0
  u32 (*version)();  // default: NC_PROTOCOL_VERSION
};

struct FakeTransportScript {
  i16 (*init)(u32* moduleWord, const char* name, u32 a, u32 b);  // default: module word 0xF4
  i16 (*terminate)();
  i16 (*connect)(rt::NcTransportBlock* conn, const char* server, rt::i32 port);
  i16 (*disconnect)(rt::NcTransportBlock* conn);
  i16 (*send)(rt::NcTransportBlock* conn, const u8* packet);
  i16 (*receive)(rt::NcTransportBlock* conn, u8* buffer, u32 capacity);  // default: -1
  i16 (*listen)(rt::NcTransportBlock* ep, const char* name, rt::i32 port);
  i16 (*accept)(rt::NcTransportBlock* ep, rt::NcTransportBlock* conn);
  i16 (*close)(rt::NcTransportBlock* ep);
  u16 (*lastError)();  // default: NC_TCP_MODULE
  // default: NC_TCP_DEFAULT_PORT
  i16 (*resolve)(const char* name, uptr* cell, const char* server, u32 flag, const char* text);
};

}  // namespace nctest

extern "C" {
// Exported by the fakes: their one script (zeroed at load).
nctest::FakeEngineScript* veldr_fake_engine_script();
nctest::FakeTransportScript* veldr_fake_transport_script();
}
