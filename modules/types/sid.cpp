// sid.cpp: SID text forms and account lookups (see sid.h).
#include "types/sid.h"

#include <grp.h>
#include <pwd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rt/byteorder.h"
#include "rt/osl_raw.h"
#include "types/typ.h"

namespace rt {

namespace {

// Converts SIDs between their binary layout, their text forms and the names of Unix accounts.
// Reading text goes through Evaluate, which reports a code and a position; SID_FromText turns that
// into a returned code or a raised error. The account functions build on these conversions: a SID
// with authority 22 and two sub-authorities is looked up in the user or group database, and a SID
// without an account falls back to its text form. Nothing is kept between calls.
constexpr u32 kUnixAuthority = 22;  // S-1-22-...: Unix accounts
constexpr u32 kUnixUsers = 1;
constexpr u32 kUnixGroups = 2;

u64 Authority(const u8* s) {
  u64 a = 0;
  for (u32 i = 2; i < 8; i++) a = (a << 8) | s[i];
  return a;
}

u32 SubAuthority(const u8* s, u32 i) { return RT_LoadLE32(s + SID_HEADER_SIZE + 4 * i); }

void Append(std::string& s, u64 v) {
  char b[24];
  std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(v));
  s += b;
}

// The text is copied because it is given by length and may have no terminating 0, which the text
// argument needs.
[[noreturn]] void RaiseEval(ErrorCode code, u32 outSize, TypeCode type, const char* text, u32 n,
                            u32 position) {
  std::string copy(text, n);
  ERR_RaiseArgs(code, {ArgInt(3, outSize), ErrArg{5, TYP_TYPECODE, type, nullptr, {}},
                       ArgText(10, copy.c_str()), ArgInt(11, position)});
}

int HexDigit(u8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads a decimal u32 at t[*p]; false when there is no digit or it is too big.
bool ReadNumber(const char* t, u32 n, u32* p, u64 limit, u64* value) {
  // On overflow *p goes back to this start, so the reported position is the number's first digit.
  // Checking the limit after each digit also keeps v far from wrapping for the 8-bit and 32-bit
  // limits used here.
  u32 s = *p;
  u64 v = 0;
  while (*p < n && t[*p] >= '0' && t[*p] <= '9') {
    v = v * 10 + static_cast<u64>(t[*p] - '0');
    if (v > limit) {
      *p = s;
      return false;
    }
    (*p)++;
  }
  if (*p == s) return false;
  *value = v;
  return true;
}

// The empty SID as a whole value: the header with no sub-authorities, so
// that its size (8) lies within what was written.
ErrorCode EmptySid(u8* out, u32 outSize) {
  if (outSize < SID_HEADER_SIZE) return SID_ERR_OUT_SMALL;
  std::memset(out, 0, SID_HEADER_SIZE);
  return 0;
}

// Evaluates the text; returns the code and sets *pos (characters read).
ErrorCode Evaluate(u8* out, u32 outSize, const char* t, u32 n, u32* pos) {
  *pos = 0;
  if (n == 0) return EmptySid(out, outSize);
  if (t[0] == '*') {
    // The bytes are gathered here first, so a faulty text leaves the caller's output untouched.
    u8 bytes[SID_MAX_SIZE];
    u32 count = 0, p = 1;
    for (;;) {
      if (p < n && t[p] == '*') break;
      int hi = p < n ? HexDigit(static_cast<u8>(t[p])) : -1;
      int lo = p + 1 < n ? HexDigit(static_cast<u8>(t[p + 1])) : -1;
      // The position names the digit at fault: in "*0G*" the high digit is good and the low one is
      // not, so it is 2.
      if (hi < 0 || lo < 0) {
        *pos = hi < 0 ? p : p + 1;
        return SID_ERR_NOT_EVALUABLE;
      }
      // Checking against outSize for each byte is what lets the final copy go ahead without
      // another size check.
      if (count >= outSize || count >= SID_MAX_SIZE) {
        *pos = p;
        return SID_ERR_OUT_SMALL;
      }
      bytes[count++] = static_cast<u8>(hi << 4 | lo);
      p += 2;
    }
    // A raw form must make a whole SID: exactly the size its count claims.
    if (count == 0) {
      if (ErrorCode code = EmptySid(out, outSize)) return code;
    } else if (count < 2 || count != SID_HEADER_SIZE + 4u * bytes[1]) {
      *pos = p;
      return SID_ERR_NOT_EVALUABLE;
    } else {
      std::memcpy(out, bytes, count);
    }
    *pos = p + 1;
    return 0;
  }
  if (t[0] != 'S') return SID_ERR_NOT_EVALUABLE;
  if (outSize < SID_HEADER_SIZE) return SID_ERR_OUT_SMALL;
  u8 sid[SID_MAX_SIZE] = {};
  u32 p = 1;
  u64 v;
  if (p >= n || t[p] != '-') {
    *pos = p;
    return SID_ERR_NOT_EVALUABLE;
  }
  p++;
  if (!ReadNumber(t, n, &p, 255, &v)) {
    *pos = p;
    return SID_ERR_NOT_EVALUABLE;
  }
  sid[0] = static_cast<u8>(v);
  if (p >= n || t[p] != '-') {
    *pos = p;
    return SID_ERR_NOT_EVALUABLE;
  }
  p++;
  if (!ReadNumber(t, n, &p, 0xFFFFFFFFu, &v)) {
    *pos = p;
    return SID_ERR_NOT_EVALUABLE;
  }
  // The authority is limited to 32 bits and fills bytes 4 to 7; bytes 2 and 3 stay 0, which
  // SID_ToText requires for the standard form.
  RT_StoreBE32(sid + 4, static_cast<u32>(v));
  u32 count = 0;
  while (p < n) {
    if (t[p] != '-') {
      *pos = p;
      return SID_ERR_NOT_EVALUABLE;
    }
    p++;
    if (!ReadNumber(t, n, &p, 0xFFFFFFFFu, &v)) {
      *pos = p;
      return SID_ERR_NOT_EVALUABLE;
    }
    count++;
    // This must come before the store, since it also keeps the write inside sid: 30
    // sub-authorities take 8 + 120 = 128 bytes, and a 31st is refused.
    if (outSize < 16 + 4 * count || SID_HEADER_SIZE + 4 * count > SID_MAX_SIZE) {
      *pos = p;
      return SID_ERR_OUT_SMALL;
    }
    RT_StoreLE32(sid + SID_HEADER_SIZE + 4 * (count - 1), static_cast<u32>(v));
  }
  sid[1] = static_cast<u8>(count);
  std::memcpy(out, sid, SID_HEADER_SIZE + 4 * count);
  *pos = p;
  return 0;
}

// Writes 16 bytes, so the caller must check the room first. The authority is big-endian, so 22
// goes into its last byte, out[7].
void MakeUnixSid(u8* out, u32 kind, u32 id) {
  std::memset(out, 0, 16);
  out[0] = 1;
  out[1] = 2;
  out[7] = kUnixAuthority;
  RT_StoreLE32(out + 8, kind);
  RT_StoreLE32(out + 12, id);
}

// The name found points into buf and must be copied before returning. A failed lookup counts as no
// account.
bool LookupName(u32 kind, u32 id, std::string* name) {
  std::vector<char> buf(16384);
  if (kind == kUnixUsers) {
    passwd pw, *res = nullptr;
    if (getpwuid_r(id, &pw, buf.data(), buf.size(), &res) != 0 || !res) return false;
    *name = res->pw_name;
    return true;
  }
  group gr, *res = nullptr;
  if (getgrgid_r(id, &gr, buf.data(), buf.size(), &res) != 0 || !res) return false;
  *name = res->gr_name;
  return true;
}

// Users are tried before groups, so a name that is both gives the user's SID.
bool LookupId(const char* name, u32* kind, u32* id) {
  std::vector<char> buf(16384);
  passwd pw, *pres = nullptr;
  if (getpwnam_r(name, &pw, buf.data(), buf.size(), &pres) == 0 && pres) {
    *kind = kUnixUsers;
    *id = pres->pw_uid;
    return true;
  }
  group gr, *gres = nullptr;
  if (getgrnam_r(name, &gr, buf.data(), buf.size(), &gres) == 0 && gres) {
    *kind = kUnixGroups;
    *id = gres->gr_gid;
    return true;
  }
  return false;
}

void CopyCut(char* out, u32 outSize, const std::string& s) {
  // Without this test outSize - 1 would wrap to a huge length.
  if (outSize == 0) return;
  size_t n = s.size() < outSize - 1 ? s.size() : outSize - 1;
  std::memcpy(out, s.data(), n);
  out[n] = 0;
}

}  // namespace

i32 SID_Size(const void* sid) {
  if (!sid) return -1;
  return static_cast<const u8*>(sid)[1] * 4 + static_cast<i32>(SID_HEADER_SIZE);
}

u32 SID_ToText(char* out, u32 outSize, const void* sid, u32 valueSize) {
  // This also keeps outSize - 1 below from wrapping.
  if (outSize < 7) ERR_Raise(SID_ERR_OUTPUT_OVERFLOW);
  std::string s;
  const u8* v = static_cast<const u8*>(sid);
  if (!v) {
    s = "**";
  } else if (v[0] != 0) {
    u32 size = static_cast<u32>(SID_Size(v));
    u32 have = valueSize ? valueSize : SID_MAX_SIZE;
    if (have > SID_MAX_SIZE) have = SID_MAX_SIZE;
    // Byte 1 can claim up to 255 sub-authorities, so the claimed size is compared with the bytes
    // at hand before any are read. A 16-byte SID with valueSize 12 fails here and is written raw
    // as 24 digits between two "*".
    if (v[0] == 1 && v[1] <= 30 && v[2] == 0 && v[3] == 0 && size <= have) {
      s = "S-1-";
      Append(s, Authority(v));
      for (u32 i = 0; i < v[1]; i++) {
        s += '-';
        Append(s, SubAuthority(v, i));
      }
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      u32 bytes = size <= have ? size : have;
      s = "*";
      for (u32 i = 0; i < bytes; i++) {
        s += kHex[v[i] >> 4];
        s += kHex[v[i] & 15];
      }
      s += '*';
    }
  }
  if (s.size() > outSize - 1) ERR_Raise(SID_ERR_OUTPUT_OVERFLOW);
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = 0;
  return static_cast<u32>(s.size());
}

// A length of 0 means a terminated text; otherwise the text ends at the first 0 byte or at length.
// The position is added to, not set: starting at 10, a fault at 3 gives 13.
ErrorCode SID_FromText(void* out, u32 outSize, TypeCode type, const char* text, u32 length,
                       u32* position, const CatchList* catches) {
  u32 local = 0;
  if (!position) position = &local;
  u32 n = 0;
  if (text) {
    if (length == 0)
      n = static_cast<u32>(std::strlen(text));
    else {
      const void* z = std::memchr(text, 0, length);
      n = z ? static_cast<u32>(static_cast<const char*>(z) - text) : length;
    }
  }
  u32 pos = 0;
  ErrorCode code = Evaluate(static_cast<u8*>(out), outSize, text, n, &pos);
  *position += pos;
  if (code == 0 || ERR_IsCaught(catches, code)) return code;
  RaiseEval(code, outSize, type, text, n, *position);
}

void SID_AccountName(char* out, u32 outSize, const void* sid) {
  const u8* v = static_cast<const u8*>(sid);
  std::string name;
  if (v && v[0] == 1 && v[1] == 2 && Authority(v) == kUnixAuthority) {
    u32 kind = SubAuthority(v, 0);
    if ((kind == kUnixUsers || kind == kUnixGroups) &&
        LookupName(kind, SubAuthority(v, 1), &name)) {
      CopyCut(out, outSize, name);
      return;
    }
  }
  char text[2 * SID_MAX_SIZE + 8];
  SID_ToText(text, sizeof text, sid);
  CopyCut(out, outSize, text);
}

void SID_AccountNameOfText(char* out, u32 outSize, const char* sidText) {
  u8 sid[SID_TEXT_MAX] = {};
  SID_FromText(sid, sizeof sid, TYP_SID, sidText, 0, nullptr, &ERR_CatchNone);
  SID_AccountName(out, outSize, sid);
}

// After a 0, *size tells the two cases apart: raised to 16 means the account exists but out was
// too small, unchanged means it was not found.
u32 SID_FromAccountName(void* out, u32* size, const char* name) {
  while (name && *name == ' ') name++;
  u32 kind, id;
  if (name && *name && LookupId(name, &kind, &id)) {
    if (*size >= 16) {
      MakeUnixSid(static_cast<u8*>(out), kind, id);
      *size = 16;
      return 1;
    }
    std::memset(out, 0, *size);
    *size = 16;
    return 0;
  }
  std::memset(out, 0, *size);
  return 0;
}

u32 SID_TextOfAccountName(char* out, u32 outSize, const char* name) {
  // Left unset because it is read only after SID_FromAccountName has succeeded and filled 16
  // bytes.
  u8 sid[SID_TEXT_MAX];
  u32 size = sizeof sid;
  if (!SID_FromAccountName(sid, &size, name)) {
    if (outSize) out[0] = 0;
    return 0;
  }
  char text[2 * SID_MAX_SIZE + 8];
  SID_ToText(text, sizeof text, sid);
  CopyCut(out, outSize, text);
  return 1;
}

// The lookups above do not consult this themselves.
u32 SID_Available() { return OSL_IsNT(); }

}  // namespace rt
