// ldap_srv_fuzz.cpp: libFuzzer target for the reader of DNS SRV replies:
// whatever a resolver hands back must give a bounded list of targets or none,
// never a read outside the reply or a loop.
//
// Input: the DNS reply as it comes from the resolver.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/ldap_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto targets = plt::LDC_ParseSrvReply(data, size);
  for (const plt::LdcSrvTarget& t : targets)
    if (t.host.empty() || t.host.size() > 255 || t.port == 0) std::abort();
  return 0;
}
