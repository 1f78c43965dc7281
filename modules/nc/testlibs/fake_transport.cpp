// fake_transport.cpp: the fake transport library of the channel tests
// (nc_fake.so): the 16 transport ordinals, forwarding to its script.
#include "nc/testlibs/fake_libs.h"

using namespace nctest;
using rt::i32;
using rt::NcTransportBlock;

namespace {
FakeTransportScript g_script;
}

extern "C" {

FakeTransportScript* veldr_fake_transport_script() { return &g_script; }

i16 veldr_ordinal_1(u32* moduleWord, const char* name, u32 a, u32 b) {
  // A scripted init must store the module word itself, since the default store below is skipped;
  // when the word is 0, NC_TrInit takes the module of a failure from ordinal 13.
  if (g_script.init) return g_script.init(moduleWord, name, a, b);
  *moduleWord = rt::NC_TCP_MODULE;
  return 0;
}
i16 veldr_ordinal_2() { return g_script.terminate ? g_script.terminate() : 0; }
i16 veldr_ordinal_3(NcTransportBlock* conn, const char* server, i32 port) {
  return g_script.connect ? g_script.connect(conn, server, port) : 0;
}
i16 veldr_ordinal_4(NcTransportBlock* conn) {
  return g_script.disconnect ? g_script.disconnect(conn) : 0;
}
i16 veldr_ordinal_5(NcTransportBlock* conn, const u8* packet) {
  return g_script.send ? g_script.send(conn, packet) : 0;
}
i16 veldr_ordinal_6(NcTransportBlock*, uptr, uptr) { return 0; }
i16 veldr_ordinal_7(NcTransportBlock* conn, u8* buffer, u32 capacity) {
  // Fails by default, so that a missing script function cannot pass for a packet received into an
  // unfilled buffer. With ordinal 13 answering 0xF4, NC_TrReceive turns the -1 into ERR_FLAG_ERROR
  // | 0xF4 << 16 | 1.
  return g_script.receive ? g_script.receive(conn, buffer, capacity) : -1;
}
i16 veldr_ordinal_8(NcTransportBlock*, uptr, uptr, u16*) { return 0; }
i16 veldr_ordinal_9(NcTransportBlock* ep, const char* name, i32 port) {
  return g_script.listen ? g_script.listen(ep, name, port) : 0;
}
i16 veldr_ordinal_10(NcTransportBlock* ep, NcTransportBlock* conn) {
  return g_script.accept ? g_script.accept(ep, conn) : 0;
}
i16 veldr_ordinal_11(NcTransportBlock*, NcTransportBlock*, uptr, uptr) { return 0; }
i16 veldr_ordinal_12(NcTransportBlock* ep) { return g_script.close ? g_script.close(ep) : 0; }
u16 veldr_ordinal_13() { return g_script.lastError ? g_script.lastError() : rt::NC_TCP_MODULE; }
i16 veldr_ordinal_14(const char* name, uptr* cell, const char* server, u32 flag, const char* text) {
  // The default replaces only the low 16 bits of the cell, as the resolved value is 16 bits wide:
  // a cell of 0x12340000 keeps its 0x1234 above the port.
  if (g_script.resolve) return g_script.resolve(name, cell, server, flag, text);
  *cell = (*cell & ~uptr{0xFFFF}) | rt::NC_TCP_DEFAULT_PORT;
  return 0;
}
i16 veldr_ordinal_15() { return 0; }
// Ordinal 16 has no script function: securing a block reports success with no handshake done and
// no reason text written.
i16 veldr_ordinal_16(NcTransportBlock*, uptr) { return 0; }

}  // extern "C"
