// ipc.h: communication between cooperating processes of one user on one
// machine: shared segments, the directory lock, lock groups, process groups,
// process helpers and message pipes.
//
// Every object is private to its user: shared memory names carry the uid and
// have mode 0600, the lock file, stop signals and pipe sockets live in the
// user's private folder (OSL_PrivateFolder). An object found with another
// owner or wider rights is not used (OSL_ERR_ACCESS_DENIED).
//
// Segments hold offsets, never pointers, so each process maps them wherever
// the system places them. Every process attached to a segment holds a shared
// lock on it; a segment that exists but that no process holds was left by a
// process that died, and is replaced (create) or reported missing (open). The
// last release in the last process removes the name.
//
// All operations return an ErrorCode and never raise. Every wait ends: lock
// waits and event waits have a time-out, and the locks are released by the
// system when their holder dies.
#pragma once

#include <string>

#include "rt/rt_base.h"

namespace rt {

constexpr ErrorCode IPC_ERR_NOTMAPPED = 0x101038C;    // the pointer is no segment of this process
constexpr ErrorCode IPC_LASTREF = 0x1038D;            // status: this process's last reference went
constexpr ErrorCode IPC_ERR_GROUP_FULL = 0x1010059;   // no free slot in a process group
constexpr ErrorCode IPC_ERR_STALE_GROUP = 0x10103E4;  // a stale process group did not disappear
constexpr ErrorCode IPC_ERR_PIPE_NAME = 0x12D0007;    // pipe name buffer too small
constexpr ErrorCode IPC_ERR_TIMEOUT = 0x10105B4;      // a wait ran out of time
constexpr ErrorCode IPC_ERR_BAD_SEGMENT = 0x101000D;  // a segment's header is not ours
constexpr ErrorCode IPC_ERR_MORE_DATA = 0x10100EA;    // a message longer than the buffer

constexpr u32 IPC_NAME_MAX = 200;             // longest object name before the prefixes
constexpr u32 IPC_GLOBAL_WAIT_MS = 10000;     // the directory lock is waited for this long
constexpr u32 IPC_LOCK_WAIT_MS = 60000;       // default wait of IPC_Lock
constexpr u32 IPC_PIPE_BUSY_WAIT_MS = 20000;  // a client waits this long for a free server
constexpr u32 IPC_PIPE_CONNECT_TRIES = 5;     // IPC_ConnectPipe's tries, 1000 ms each
constexpr u32 IPC_PIPE_BUFFER = 256;          // the message size pipes are made for
constexpr u32 IPC_PIPE_INSTANCES = 255;       // clients that may queue for a server
constexpr u32 IPC_WAIT_FOREVER = 0xFFFFFFFF;  // only for waits a signal of this user ends

// The failure report hook: each failure inside the segment operations is
// passed as "IPC Error %d " with the source and line. None by default.
using IpcReportHook = void (*)(const char* text, const char* file, u32 line);
IpcReportHook IPC_SetReportHook(IpcReportHook hook);

// The name rule: prefix + name, ':' and '\' (and '/') become '_', the runtime's
// OEM form converted to ANSI, upper-cased. "SHAREMEM" + "D:\Temp\x" gives
// "SHAREMEMD__TEMP_X". False when the name is empty, too long or has a
// character outside printable ASCII and ANSI letters.
bool IPC_SegmentName(std::string* out, const char* prefix, const char* name);

// ---- segments ---------------------------------------------------------------------

// Creates a segment with `size` bytes of zeroed user area; OSL_ERR_ALREADY_EXISTS
// when a live one of that name exists (a stale one is replaced).
ErrorCode IPC_CreateSegment(void** out, const char* name, u64 size);
// Attaches an existing segment; one this process holds gains a reference and
// gives the same pointer. OSL_ERR_FILE_NOT_FOUND when there is none (or only a
// stale one, which is removed).
ErrorCode IPC_OpenSegment(void** out, const char* name);
// Attaches, or creates when missing; *attached (may be null) 1 or 0.
ErrorCode IPC_OpenOrCreateSegment(void** out, const char* name, u64 size, u32* attached);
// Drops one reference; the last unmaps it (and, in the last process, removes
// its name). IPC_ERR_NOTMAPPED for a pointer that is no segment of this process.
ErrorCode IPC_ReleaseSegment(void* p);
// Drops every reference of this process at once.
ErrorCode IPC_ReleaseSegmentAll(void* p);
// The user area's size of a segment of this process (0 when none).
u64 IPC_SegmentSize(const void* p);
// References this process holds on the segment (0 when none).
u32 IPC_SegmentRefs(const void* p);

// The directory lock ("DUX_GLOBALSEM"): a lock on a file of the private folder,
// released by the system when its holder dies; nests within a process.
// Waits up to IPC_GLOBAL_WAIT_MS (IPC_ERR_TIMEOUT).
ErrorCode IPC_LockGlobal();
void IPC_UnlockGlobal();

// ---- lock groups --------------------------------------------------------------------

struct IpcLockGroup;
// The figures of one lock, updated by its holder.
struct IpcLockStats {
  u32 held;
  u32 acquisitions;
  u32 totalWaitMs;
  u32 waits;
};

ErrorCode IPC_CreateLockGroup(IpcLockGroup** out, const char* name, u32 count);
ErrorCode IPC_OpenLockGroup(IpcLockGroup** out, const char* name);
void IPC_CloseLockGroup(IpcLockGroup* group);
u32 IPC_LockCount(const IpcLockGroup* group);
// Takes lock i, waiting up to timeoutMs (IPC_ERR_TIMEOUT); adds the waited
// milliseconds to *waitMs when given. A lock whose holder died is taken over.
ErrorCode IPC_Lock(IpcLockGroup* group, u32 i, u32* waitMs, u32 timeoutMs = IPC_LOCK_WAIT_MS);
ErrorCode IPC_Unlock(IpcLockGroup* group, u32 i);
ErrorCode IPC_LockStatistics(const IpcLockGroup* group, u32 i, IpcLockStats* out);

// ---- process groups -------------------------------------------------------------------

struct IpcGroup;
// Creates the group with `count` slots and joins it (slot *slot).
ErrorCode IPC_CreateGroup(IpcGroup** out, u32* slot, const char* name, u32 count);
// Joins an existing group. When a recorded member no longer runs (or its
// process id now names another process), the group is stale: its name is
// removed and OSL_ERR_FILE_NOT_FOUND returned, so the caller creates it anew.
// No member process is ever touched.
ErrorCode IPC_JoinGroup(IpcGroup** out, u32* slot, const char* name);
// Leaves the group: frees the own slot and detaches.
void IPC_LeaveGroup(IpcGroup* group);
// Leaves the group and removes its name; the other members keep running.
void IPC_DestroyGroup(IpcGroup* group);
u32 IPC_GroupMembers(const IpcGroup* group);
u32 IPC_GroupSlots(const IpcGroup* group);
// The process id of a slot's member (0 free).
u32 IPC_GroupMember(const IpcGroup* group, u32 slot);
// Waits up to timeoutMs for the event of the own slot (auto-reset: several
// signals before the wait count as one).
ErrorCode IPC_WaitGroupEvent(IpcGroup* group, u32 timeoutMs);
// Sets the event of member `slot`; the caller must be a member.
ErrorCode IPC_SignalGroupMember(IpcGroup* group, u32 slot);

// ---- processes and threads ------------------------------------------------------------

u32 IPC_ProcessId();
// The start time of a process (clock ticks after boot, from /proc).
ErrorCode IPC_ProcessTime(u32 pid, u64* out);
ErrorCode IPC_OwnProcessTime(u64* out);
// 0 when process `pid` runs and started at `startTime`; OSL_ERR_FILE_NOT_FOUND
// when it has ended or its id was reused.
ErrorCode IPC_IsProcessAlive(u32 pid, u64 startTime);
ErrorCode IPC_IsProcessRunning(u32 pid);
// Sets the stop signal of a process of this user.
ErrorCode IPC_SignalProcess(u32 pid);
// Ends a process of this user, only when it is still the one that started at
// `startTime` (a reused id is never hit).
ErrorCode IPC_KillProcess(u32 pid, u64 startTime);
// Runs routine(arg) on a new detached thread (stackSize 0: the default).
ErrorCode IPC_StartThread(void (*routine)(void*), void* arg, u32 stackSize);
// The priority level of a percentage: 0 idle (-15), 100 time critical (15),
// else from -2 to 2 (p / 20 + 1, above 5 highest).
i32 IPC_PriorityLevel(u32 percent);
// Applies the level to the calling thread as far as the system allows (a
// raise needs a privilege and is then ignored).
ErrorCode IPC_SetThreadPriority(u32 percent);
// The user's login name in OEM; *size in: the buffer size, out: the length.
ErrorCode IPC_UserName(char* buffer, u32* size);

// ---- pipes ------------------------------------------------------------------------------

// Message pipes over local sequenced-packet sockets: each write is one message
// and each read takes one whole message. Only local pipes exist: a full name
// "\\computer\PIPE\name" must name this machine (or ".").
struct IpcPipe;
// "\\" + computer name + "\PIPE\" + name; IPC_ERR_PIPE_NAME when it does not fit.
ErrorCode IPC_PipeName(char* buffer, u32 size, const char* name);
// The server end of pipe `name` (a stale socket of a dead server is replaced).
ErrorCode IPC_CreatePipe(IpcPipe** out, const char* name);
// Waits for a client: IPC_PIPE_CONNECT_TRIES tries of 1000 ms, then IPC_ERR_TIMEOUT.
ErrorCode IPC_ConnectPipe(IpcPipe* server, u32 tryMs = 1000);
// Identification of the connected client (never impersonation): flag 1
// checks that it runs as this user (else OSL_ERR_ACCESS_DENIED), flag 0 does
// nothing. *pid (may be null) gets its process id.
ErrorCode IPC_Impersonate(IpcPipe* server, u32 flag, u32* pid = nullptr);
// Ends the connection with the client (the server can connect the next one).
ErrorCode IPC_DisconnectPipe(IpcPipe* server);
ErrorCode IPC_ClosePipeServer(IpcPipe* server);
// Opens the client end; waits up to busyWaitMs while the server takes no new
// client.
ErrorCode IPC_OpenPipe(IpcPipe** out, const char* fullName, u32 busyWaitMs = IPC_PIPE_BUSY_WAIT_MS);
// One message; waits up to timeoutMs. A message longer than `size` gives
// IPC_ERR_MORE_DATA (its first `size` bytes are read, the rest dropped); a
// peer that closed gives count 0 and success.
ErrorCode IPC_ReadPipe(IpcPipe* pipe, void* buffer, u32 size, u32* count,
                       u32 timeoutMs = IPC_LOCK_WAIT_MS);
// One message; a peer that reads nothing holds it up for at most
// IPC_LOCK_WAIT_MS (IPC_ERR_TIMEOUT).
ErrorCode IPC_WritePipe(IpcPipe* pipe, const void* buffer, u32 size, u32* count);
void IPC_ClosePipe(IpcPipe* pipe);
ErrorCode IPC_FlushPipe(IpcPipe* pipe);

}  // namespace rt
