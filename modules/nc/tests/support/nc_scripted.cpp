// nc_scripted.cpp: the recording exchange of the stub tests.
#include "support/nc_scripted.h"

#include <cstring>

#include "rt/byteorder.h"

namespace nctest {

using namespace rt;

Bytes Words(std::initializer_list<u32> words) {
  Bytes b(words.size() * 4);
  u32 i = 0;
  for (u32 w : words) RT_StoreLE32(b.data() + 4 * i++, w);
  return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Field(const std::string& text, u32 n) {
  Bytes b(n, 0);
  std::memcpy(b.data(), text.data(), std::min<size_t>(text.size(), n));
  return b;
}

Bytes Padded(Bytes b) {
  b.resize((b.size() + 3) & ~size_t{3}, 0);
  return b;
}

ErrorCode ScriptedExchange::Install(NcRequestBuffer& buffer) {
  if (const ErrorCode rc = NC_InitBuffer(buffer)) return rc;
  buffer.connected = 1;
  buffer.exchange = Exchange;
  buffer.exchangeContext = this;
  NC_SetBuffer(&buffer);
  return 0;
}

void ScriptedExchange::Remove(NcRequestBuffer& buffer) { NC_FreeBuffer(buffer); }

ErrorCode ScriptedExchange::Exchange(void* context, u8* packet) {
  auto* self = static_cast<ScriptedExchange*>(context);
  const u32 length = RT_LoadLE16(packet) + 2u;
  self->sent.emplace_back(packet + NC_HDR_BODY, packet + length);
  ScriptedReply r;
  if (!self->replies.empty()) {
    r = self->replies.front();
    self->replies.pop_front();
  }
  // What follows the reply is garbage, so that a reader that runs past it
  // reads something it notices; a body longer than the buffer is cut.
  std::memset(packet + NC_HDR_BODY, 0xEE, NC_BODY_SIZE);
  const size_t n = std::min<size_t>(r.body.size(), NC_BODY_SIZE);
  if (n) std::memcpy(packet + NC_HDR_BODY, r.body.data(), n);
  RT_StoreLE32(packet + NC_HDR_STATUS, r.status);
  RT_StoreLE16(packet, static_cast<u16>(NC_HDR_BODY - 2 + n));
  return 0;
}

}  // namespace nctest
