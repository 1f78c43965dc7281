// exec_wire.cpp: the bounded packet reader, the bounded reply writer and the
// bodies of error replies (exec_wire.h).
#include "engine/exec_wire.h"

#include <cstdio>
#include <cstring>

#include "db/zerorun.h"
#include "engine/exec.h"
#include "nc/nc_proto.h"
#include "rt/byteorder.h"
#include "rt/err.h"
#include "rt/varray.h"

namespace engine {

using namespace rt;

// ---- reader -------------------------------------------------------------------

void WireReader::fail(const std::string& what) {
  if (!failed_) why_ = what;
  failed_ = true;
}

u32 WireReader::word(const char* what) {
  std::span<const u8> b = bytes(4, what);
  return b.empty() ? 0 : RT_LoadLE32(b.data());
}

std::span<const u8> WireReader::bytes(u32 n, const char* what) {
  if (failed_) return {};
  if (n > remaining()) {
    fail(std::string(what) + " runs past the end of the packet");
    return {};
  }
  std::span<const u8> b = body_.subspan(pos_, n);
  pos_ += n;
  return b;
}

std::span<const u8> WireReader::padded(u32 n, const char* what) {
  if (failed_) return {};
  // In 64 bits: n comes from the packet and may be near 2^32.
  const u64 stored = (u64{n} + 3) & ~u64{3};
  if (stored > remaining()) {
    fail(std::string(what) + " runs past the end of the packet");
    return {};
  }
  std::span<const u8> b = body_.subspan(pos_, n);
  pos_ += static_cast<u32>(stored);
  return b;
}

std::span<const u8> WireReader::varray(const char* what, u32 slotSize) {
  if (failed_) return {};
  const u32 left = remaining();
  if (left < VA_MIN_SIZE) {
    fail(std::string(what) + " runs past the end of the packet");
    return {};
  }
  const u8* p = body_.data() + pos_;
  const u64 s = RT_LoadLE32(p);
  const u64 n = RT_LoadLE32(p + 4);
  const u64 sentinelAt = VA_HEADER_SIZE + n * s;
  if (s < 4 || s % 4 || (slotSize && s != slotSize) || sentinelAt + VA_SENTINEL_SIZE > left) {
    fail(std::string(what) + " has a bad slot size or count");
    return {};
  }
  const u64 total = sentinelAt + (RT_LoadLE32(p + sentinelAt) & ~u32{VA_PAD_MASK});
  if (total > left || total % 4) {
    fail(std::string(what) + " runs past the end of the packet");
    return {};
  }
  if (VA_Check(reinterpret_cast<const VArray*>(p), static_cast<u32>(total)) != 0) {
    fail(std::string(what) + " is not a well-formed array");
    return {};
  }
  return bytes(static_cast<u32>(total), what);
}

// ---- writer -------------------------------------------------------------------

bool ReplyWriter::fits(u32 n) {
  if (overflow_ || n > limit_ - size_) {
    overflow_ = true;
    return false;
  }
  if (size_ + n > capacity_) grow(size_ + n);
  return true;
}

void ReplyWriter::grow(u32 n) {
  if (n <= capacity_) return;
  // Doubling, from a size that holds a short reply whole.
  const u32 capacity = std::min(limit_, std::max({n, 2 * capacity_, 64u}));
  auto bigger = std::make_unique_for_overwrite<u8[]>(capacity);
  if (size_) std::memcpy(bigger.get(), buf_.get(), size_);
  buf_ = std::move(bigger);
  capacity_ = capacity;
}

void ReplyWriter::word(u32 v) {
  if (!fits(4)) return;
  RT_StoreLE32(buf_.get() + size_, v);
  size_ += 4;
}

void ReplyWriter::patch(u32 at, u32 v) {
  if (at <= size_ && size_ - at >= 4) RT_StoreLE32(buf_.get() + at, v);
}

void ReplyWriter::zeros(u32 n) {
  if (!fits(n)) return;
  if (n) std::memset(buf_.get() + size_, 0, n);
  size_ += n;
}

void ReplyWriter::padded(std::span<const u8> data, u8 pad) {
  const u32 n = static_cast<u32>(data.size());
  if (data.size() > limit_ || !fits(RoundUp4(n))) {
    overflow_ = true;
    return;
  }
  if (n) std::memcpy(buf_.get() + size_, data.data(), n);
  std::memset(buf_.get() + size_ + n, pad, RoundUp4(n) - n);
  size_ += RoundUp4(n);
}

// ---- images -------------------------------------------------------------------

std::vector<u8> PackImage(std::span<const u8> image) {
  std::vector<u8> out(DB_ZeroRunPackBound(static_cast<u32>(image.size())));
  u32 n = DB_ZeroRunPack(image, out);
  if (n != DB_ZERORUN_BAD) n = DB_ZeroRunPad(out, n);
  out.resize(n == DB_ZERORUN_BAD ? 0 : n);
  return out;
}

namespace {

// Images of records up to this size are handled in a buffer on the stack.
constexpr u32 kStackImage = 4096;

}  // namespace

bool UnpackImage(std::span<const u8> packed, u32 capacity, std::string& out) {
  // Unpacked where nothing needs clearing first: only the bytes written are kept.
  u8 stack[kStackImage];
  std::vector<u8> heap(capacity > kStackImage ? capacity : 0);
  const std::span<u8> room = heap.empty() ? std::span<u8>(stack, capacity) : std::span<u8>(heap);
  const u32 n = DB_ZeroRunUnpack(packed, room);
  if (n == DB_ZERORUN_BAD) return false;
  out.assign(reinterpret_cast<const char*>(room.data()), n);
  return true;
}

bool PutRecordWord(ReplyWriter& reply, std::span<const u8> image) {
  // Packed straight into the reply behind its word; a packing that does not
  // fit the room left fails and leaves the reply as it was.
  const u32 bound = 4 + DB_ZeroRunPackBound(static_cast<u32>(image.size()));
  const std::span<u8> room = reply.open(std::min(bound, reply.room()));
  if (room.size() < 8) return false;
  u32 n = DB_ZeroRunPack(image, room.subspan(4));
  if (n == DB_ZERORUN_BAD) return false;
  // The padding to a multiple of 4 (0xFF), where the room has it.
  for (; n % 4; ++n) {
    if (4 + n >= room.size()) return false;
    room[4 + n] = DB_ZERORUN_PAD;
  }
  if (n > 0x7FFF) return false;
  RT_StoreLE32(room.data(), n << 16);
  reply.close(room, 4 + n);
  return true;
}

// ---- error replies ------------------------------------------------------------

EngError EngFail(ErrorCode code, std::string text, u32 storage) {
  EngError e;
  e.code = code;
  e.text = std::move(text);
  e.storage = storage;
  return e;
}

namespace {

void PutWord(std::vector<u8>& body, u32 v) {
  u8 b[4];
  RT_StoreLE32(b, v);
  body.insert(body.end(), b, b + 4);
}

// A text cut to `size` - 1 bytes and zero-filled to `size`.
void PutText(std::vector<u8>& body, const std::string& text, u32 size) {
  const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
  body.insert(body.end(), text.begin(), text.begin() + n);
  body.insert(body.end(), size - n, 0);
}

// One text entry of the typed-argument list (argument 1).
void PutTextEntry(std::vector<u8>& body, const std::string& text) {
  body.push_back(NC_ERRDATA_TEXT);
  body.insert(body.end(), 3, 0);
  PutText(body, text, NC_ERROR_TEXT_ENTRY - 4);
}

}  // namespace

u32 ErrorReply(const EngError& e, std::vector<u8>& body) {
  body.clear();
  u32 code = e.code | NC_STATUS_ERROR_BIT;
  switch (code) {
    case NC_ERR_CANNOT_OPEN:
      // The reason, when there is one, as a text entry the client may read.
      if (!e.text.empty()) PutTextEntry(body, e.text);
      return code;
    case NC_ERR_SERVER_GONE:
    case NC_ERR_SILENT:
      return code;
    case NC_ERR_TABLE_CHANGED:
    case NC_ERR_TABLE_GONE:
    case NC_ERR_NO_READ_RIGHT:
    case NC_ERR_NO_INSERT_RIGHT:
    case NC_ERR_NO_DELETE_RIGHT:
    case NC_ERR_NO_MODIFY_RIGHT:
      PutWord(body, 0);
      PutWord(body, e.storage);
      return code;
    case NC_ERR_SERVER_TEXT:
      PutWord(body, 0);
      PutWord(body, e.storage);
      PutWord(body, 0);
      PutText(body, e.text, NC_ERROR_TEXT_SIZE);
      return code;
    case NC_ERR_FIELD_VALUE:
    case NC_ERR_NOT_FOUND:
    case NC_ERR_EXISTS:
    case NC_ERR_CHANGED: {
      const std::vector<u8> packed =
          PackImage({reinterpret_cast<const u8*>(e.image.data()), e.image.size()});
      PutWord(body, 0);
      PutWord(body, e.storage);
      PutWord(body, static_cast<u32>(packed.size()) << 16);
      body.insert(body.end(), packed.begin(), packed.end());
      return code;
    }
    default:
      break;
  }
  std::string text = e.text;
  const u32 module = ERR_Module(code);
  if (module != 0x13 && module != 0x17) {
    // The client warns of any other module on a network channel; the code
    // stays readable in the text.
    char head[40];
    std::snprintf(head, sizeof head, "error 0x%X", code);
    text = text.empty() ? head : std::string(head) + ": " + text;
    code = ENG_ERR_INTERNAL;
  }
  if (!text.empty()) PutTextEntry(body, text);
  return code;
}

}  // namespace engine
