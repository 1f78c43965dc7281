// nc_buffer_standin.cpp: the request buffer's allocation and the process's
// buffer pointer, standing in until the request buffer's own source lands.
#include <cstring>

#include "nc/nc_request.h"
#include "nc/nc_transport.h"
#include "rt/err.h"

namespace rt {

namespace {
NcRequestBuffer* g_buffer = nullptr;
}

ErrorCode NC_InitBuffer(NcRequestBuffer& b) {
  b = NcRequestBuffer{};
  b.buffer = static_cast<u8*>(NC_AllocPages(NC_BUFFER_SIZE));
  if (!b.buffer) return OSL_ERR_OUT_OF_MEMORY;
  b.write = b.mark = b.read = b.readEnd = b.buffer + NC_HDR_BODY;
  return 0;
}

void NC_FreeBuffer(NcRequestBuffer& b) {
  NC_FreePages(b.buffer);
  b = NcRequestBuffer{};
}

NcRequestBuffer* NC_Buffer() { return g_buffer; }
void NC_SetBuffer(NcRequestBuffer* b) { g_buffer = b; }

}  // namespace rt
