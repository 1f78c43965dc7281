// nc_identity.cpp: the identity source of a Windows logon without a server,
// and the process's Unix identity behind it.
#include "nc/nc_identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rt/byteorder.h"

namespace rt {

namespace {

constexpr u8 kUnixAuthority = 22;
// The most groups taken from the system's group database.
constexpr int kMaxGroups = 1024;

const NcIdentitySource kUnixSource = {.accountSids = NC_UnixAccountSids};
NcIdentitySource g_source = kUnixSource;

// The user's name, or the uid as a number when it has no entry (then the
// primary group stays as given).
std::string userName(uid_t uid, gid_t* primary) {
  std::vector<char> buf(16384);
  passwd pw, *res = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) {
    *primary = res->pw_gid;
    return res->pw_name;
  }
  return std::to_string(uid);
}

std::string hostName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return std::string();
  host[sizeof host - 1] = 0;
  return host;
}

void copyCut(char* out, u32 size, const std::string& s) {
  if (!size) return;
  const size_t n = s.size() < size - 1 ? s.size() : size - 1;
  std::memcpy(out, s.data(), n);
  out[n] = 0;
}

}  // namespace

NcIdentitySource NC_SetIdentitySource(const NcIdentitySource* source) {
  const NcIdentitySource before = g_source;
  g_source = source && source->accountSids ? *source : kUnixSource;
  return before;
}

const NcIdentitySource& NC_IdentitySource() { return g_source; }

void NC_UnixSid(u8 (&out)[NC_UNIX_SID_SIZE], u32 kind, u32 id) {
  std::memset(out, 0, sizeof out);
  out[0] = 1;               // revision
  out[1] = 2;               // sub-authorities
  out[7] = kUnixAuthority;  // authority, big-endian in bytes 2..7
  RT_StoreLE32(out + 8, kind);
  RT_StoreLE32(out + 12, id);
}

NcUnixAccount NC_UnixAccountOf(u32 uid, u32 gid) {
  NcUnixAccount a;
  a.uid = uid;
  gid_t primary = static_cast<gid_t>(gid);
  a.user = userName(static_cast<uid_t>(uid), &primary);
  a.domain = hostName();
  std::vector<gid_t> groups(kMaxGroups);
  int count = kMaxGroups;
  if (getgrouplist(a.user.c_str(), primary, groups.data(), &count) < 0) {
    // More groups than taken, or a user without an entry: the primary group.
    groups.assign(1, primary);
    count = 1;
  }
  for (int i = 0; i < count; ++i)
    a.groups.push_back(static_cast<u32>(groups[static_cast<size_t>(i)]));
  return a;
}

std::string NC_UnixAccountName(const NcUnixAccount& a) {
  return a.domain.empty() ? a.user : a.domain + "\\" + a.user;
}

void NC_ForEachUnixSid(const NcUnixAccount& a, void* context, NcSidCallback callback) {
  u8 sid[NC_UNIX_SID_SIZE];
  for (const u32 gid : a.groups) {
    NC_UnixSid(sid, NC_UNIX_SID_GROUP, gid);
    callback(context, sizeof sid, sid, NC_SID_ENABLED);
  }
  NC_UnixSid(sid, NC_UNIX_SID_USER, a.uid);
  callback(context, sizeof sid, sid, NC_SID_ENABLED);
}

ErrorCode NC_UnixAccountSids(char* name, u32 nameSize, void* context, NcSidCallback callback) {
  const NcUnixAccount a = NC_UnixAccountOf(static_cast<u32>(getuid()), static_cast<u32>(getgid()));
  copyCut(name, nameSize, NC_UnixAccountName(a));
  NC_ForEachUnixSid(a, context, callback);
  return 0;
}

}  // namespace rt
