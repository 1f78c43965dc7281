// nc_auth.cpp: the user's proof before the login packet (nc_auth.h).
#include "nc/nc_auth.h"

#include <cstring>

namespace rt {

u32 NC_BuildAuthProof(const NcAuthProof& proof, u8* packet) {
  const auto usable = [](const std::string& t) {
    return t.size() <= NC_AUTH_FIELD_MAX && t.find('\0') == std::string::npos;
  };
  // Checked before anything is written, so a 0 return leaves `packet` untouched; the limit of 250
  // also lets each length fit its one-byte field.
  if (!usable(proof.user) || !usable(proof.password)) return 0;
  const u32 texts = static_cast<u32>(proof.user.size() + proof.password.size());
  // Rounds up to whole words: a sum of 4n + 1 bytes becomes 4n + 4, leaving three bytes of
  // padding.
  const u32 size = (NC_AUTH_TEXTS + texts + 3) / 4 * 4;
  // Clearing first supplies the padding and the zero byte after the password length.
  std::memset(packet, 0, size);
  RT_StoreLE16(packet + NC_HDR_LENGTH, static_cast<u16>(size - 2));
  RT_StoreLE16(packet + NC_HDR_SEQUENCE, 1);
  packet[NC_HDR_KIND] = NC_PKT_AUTH;
  packet[NC_AUTH_METHOD] = proof.method;
  packet[NC_AUTH_USER_LENGTH] = static_cast<u8>(proof.user.size());
  packet[NC_AUTH_PASSWORD_LENGTH] = static_cast<u8>(proof.password.size());
  std::memcpy(packet + NC_AUTH_TEXTS, proof.user.data(), proof.user.size());
  std::memcpy(packet + NC_AUTH_TEXTS + proof.user.size(), proof.password.data(),
              proof.password.size());
  // Stored last, because the checksum has to be taken over the finished fields.
  RT_StoreLE16(packet + NC_HDR_CHECKSUM, NC_PacketChecksum(packet));
  return size;
}

bool NC_ParseAuthProof(const u8* packet, u32 size, NcAuthProof& out) {
  // The lower bound makes every fixed field below readable.
  if (size < NC_AUTH_TEXTS || size > NC_AUTH_PACKET_MAX || size % 4 != 0) return false;
  // The length word leaves out its own two bytes. It must agree with `size` before
  // NC_PacketChecksum runs, since that call receives only the pointer.
  if (static_cast<u32>(RT_LoadLE16(packet + NC_HDR_LENGTH)) + 2 != size) return false;
  if (packet[NC_HDR_KIND] != NC_PKT_AUTH) return false;
  if (RT_LoadLE16(packet + NC_HDR_CHECKSUM) != NC_PacketChecksum(packet)) return false;
  const u8 method = packet[NC_AUTH_METHOD];
  const u32 user = packet[NC_AUTH_USER_LENGTH];
  const u32 password = packet[NC_AUTH_PASSWORD_LENGTH];
  if (method != NC_AUTH_PASSWORD && method != NC_AUTH_OS_USER) return false;
  if (method == NC_AUTH_OS_USER && (user || password)) return false;
  if (user > NC_AUTH_FIELD_MAX || password > NC_AUTH_FIELD_MAX) return false;
  if (NC_AUTH_TEXTS + user + password > size) return false;
  const char* texts = reinterpret_cast<const char*>(packet + NC_AUTH_TEXTS);
  if (std::memchr(texts, 0, user + password)) return false;
  // `out` changes only after every check has passed, so a rejected packet leaves it as it was.
  out.method = method;
  out.user.assign(texts, user);
  out.password.assign(texts + user, password);
  return true;
}

}  // namespace rt
