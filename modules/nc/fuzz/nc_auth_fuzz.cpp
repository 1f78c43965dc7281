// nc_auth_fuzz.cpp: libFuzzer target for the user's proof that a server reads
// before a client's login (nc/nc_auth.h).
//
// Input: the proof packet as it came, at most the largest proof. A proof
// that is read must come back the same when built again from what was read;
// anything else is refused without reading past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nc/nc_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rt;
  if (size > NC_AUTH_PACKET_MAX) return 0;
  // A copy of exactly the input's size, so that a read past it is found.
  std::vector<u8> packet(data, data + size);
  NcAuthProof proof;
  if (!NC_ParseAuthProof(packet.data(), static_cast<u32>(size), proof)) return 0;
  u8 again[NC_AUTH_PACKET_MAX];
  const u32 built = NC_BuildAuthProof(proof, again);
  NcAuthProof back;
  if (!built || !NC_ParseAuthProof(again, built, back) || back.user != proof.user ||
      back.password != proof.password || back.method != proof.method)
    std::abort();
  return 0;
}
