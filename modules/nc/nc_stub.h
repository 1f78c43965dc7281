// nc_stub.h: small pieces shared by the request stubs of the database object
// and of the table-definition requests: the opcode word, a plain word, and
// the end of a reply.
#pragma once

#include "nc/nc_request.h"
#include "rt/byteorder.h"
#include "rt/err.h"

namespace rt {

// The opcode word: the opcode, a byte operand, a 16-bit operand.
inline void NC_PutOpWord(u8 op, u8 b1 = 0, u16 w = 0) {
  u8 word[4] = {op, b1, 0, 0};
  RT_StoreLE16(word + 2, w);
  NC_PutBytes(word, sizeof word);
}

inline void NC_PutWord(u32 w) {
  u8 b[4];
  RT_StoreLE32(b, w);
  NC_PutBytes(b, sizeof b);
}

// Nothing more of the last reply is read.
inline void NC_DropReply() {
  if (NcRequestBuffer* b = NC_Buffer()) b->read = b->readEnd;
}

// A reply that holds more than its request reads is not its reply:
// NC_ERR_BAD_REPLY, and the rest is dropped.
inline void NC_ReplyEnds() {
  if (!NC_ReplyLeft()) return;
  NC_DropReply();
  ERR_Raise(NC_ERR_BAD_REPLY);
}

}  // namespace rt
