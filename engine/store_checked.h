// store_checked.h: the user's memory of database files known to be whole.
//
// Checking every page of a file at its open costs time that grows with the
// file. A file whose every page was checked, or that this engine closed
// cleanly, and that nothing has changed since, needs no second check. The
// memory holds such files by their stamp: device, inode, size, and the
// modification and change times in nanoseconds, the last of which no user
// can set back. A file whose stamp differs in any part (changed by another
// program, or by a session of ours that ended in a crash) is checked again.
//
// The memory is a private file ("checked-files", mode 0600) in a folder of
// the user's own (mode 0700, no link): anything else there, a file or folder
// of another owner or open to others, a malformed line, is not believed and
// only costs a full check. It names the boot it was written in: after a
// restart of the machine every file is checked once again, because a write
// flushed with its data but not its times would keep the old stamp.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace engine {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const struct stat& info);

// The user's folder for it: $XDG_CACHE_HOME/veldr, else $HOME/.cache/veldr;
// "" when neither names an absolute path.
std::string CheckedFilesDefaultFolder();

// Whether the memory in `folder` holds this very stamp.
bool CheckedFilesHas(const std::string& folder, const FileStamp& stamp);

// Puts the stamp of the open file `fd` into the memory (making the folder
// when it is missing), in place of what it held for the same file; with
// `expected`, only when the file still has that stamp. A stamp whose change
// time the clock has not yet passed could be shared by a later change within
// the same clock tick: `waitMs` bounds the wait for the clock to move on;
// after it, nothing is kept. Returns whether the stamp was kept.
bool CheckedFilesRemember(const std::string& folder, int fd, const FileStamp* expected, int waitMs);

}  // namespace engine
