// nc_scripted.h: a request buffer whose exchange is a recorder: it keeps the
// body of every packet sent and answers with scripted replies, so that a
// test sees the exact bytes of its requests and can hand the stubs any
// reply, well formed or not.
#pragma once

#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "nc/nc_request.h"

namespace nctest {

using rt::ErrorCode;
using Bytes = std::vector<rt::u8>;

Bytes Words(std::initializer_list<rt::u32> words);
Bytes operator+(Bytes a, const Bytes& b);
// `text` in a zero-filled field of n bytes (cut to n).
Bytes Field(const std::string& text, rt::u32 n);
// The bytes, zero-padded to a multiple of 4.
Bytes Padded(Bytes b);

// One scripted answer: the status and the reply body after the header.
struct ScriptedReply {
  ErrorCode status = 0;
  Bytes body;
};

// Installs itself as the exchange of `buffer` (initialised, connected and
// made the process's buffer); a send without a scripted reply gets an empty
// one with status 0.
class ScriptedExchange {
 public:
  ErrorCode Install(rt::NcRequestBuffer& buffer);
  // Frees the buffer (and unsets it as the process's).
  void Remove(rt::NcRequestBuffer& buffer);

  void Reply(Bytes body, ErrorCode status = 0) { replies.push_back({status, std::move(body)}); }
  std::vector<Bytes> sent;  // the body of every packet, in order
  std::deque<ScriptedReply> replies;

  static ErrorCode Exchange(void* context, rt::u8* packet);
};

}  // namespace nctest
