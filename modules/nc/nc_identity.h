// nc_identity.h: where a Windows logon without a server learns who the
// process runs as: the account name and its security identifiers.
//
// The logon asks one identity source, installed here. The source of this
// platform is the process's own Unix identity: the user of the real uid, the
// host name as the domain, the user's groups, each as the SID of the Unix
// convention (S-1-22-1-uid for the user, S-1-22-2-gid for a group, revision 1,
// authority 22, two sub-authorities). Tests install a stand-in.
#pragma once

#include <string>
#include <vector>

#include "rt/err.h"
#include "rt/rt_base.h"

namespace rt {

// Attributes of a SID: bit 2 marks a group that is enabled; only such SIDs
// count for a logon.
constexpr u32 NC_SID_ENABLED = 4;

// The size of a SID of the Unix convention (two sub-authorities).
constexpr u32 NC_UNIX_SID_SIZE = 16;
constexpr u32 NC_UNIX_SID_USER = 1;
constexpr u32 NC_UNIX_SID_GROUP = 2;

// Called for every SID of the account: group SIDs in the source's order,
// the user's own SID last.
using NcSidCallback = void (*)(void* context, u32 length, const u8* sid, u32 attributes);

struct NcIdentitySource {
  // Writes the account name ("domain\user", cut to nameSize - 1 characters,
  // OEM) into name and calls back for each SID. Returns 0 or an ErrorCode.
  ErrorCode (*accountSids)(char* name, u32 nameSize, void* context, NcSidCallback callback);
};

// Installs the source (null: the process's Unix identity) and returns the one
// before.
NcIdentitySource NC_SetIdentitySource(const NcIdentitySource* source);
const NcIdentitySource& NC_IdentitySource();

// The SID S-1-22-<kind>-<id> in binary form.
void NC_UnixSid(u8 (&out)[NC_UNIX_SID_SIZE], u32 kind, u32 id);

// The process's Unix identity as an identity source.
ErrorCode NC_UnixAccountSids(char* name, u32 nameSize, void* context, NcSidCallback callback);

// The account of a uid as the system's user and group databases give it:
// the host name as the domain, the user's name (the uid as a number when
// it has none) and its groups (the primary group alone when they cannot be
// listed; `gid` is the primary group of a uid without an entry). A server
// asks it for the peer of its local socket.
struct NcUnixAccount {
  std::string domain;
  std::string user;
  u32 uid = 0;
  std::vector<u32> groups;
};
NcUnixAccount NC_UnixAccountOf(u32 uid, u32 gid);
// "domain\user" (the user alone without a domain), as a logon names it.
std::string NC_UnixAccountName(const NcUnixAccount& account);
// Calls back for each SID of the account, all enabled: its groups' SIDs,
// then the user's own last (as the identity source of the process and the
// server's logon pipe give them).
void NC_ForEachUnixSid(const NcUnixAccount& account, void* context, NcSidCallback callback);

}  // namespace rt
