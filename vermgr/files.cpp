// files.cpp: bounded reads, temporary files beside their targets and the
// all-or-nothing replacement of a set of files (files.h).
#include "vermgr/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vermgr {

namespace fs = std::filesystem;

namespace {

// Reads and writes files through plain descriptors, so that new contents appear under a target's
// name only by a rename. The temporary-file helpers work in pairs: one creates the file and hands
// its open descriptor on, the other sets the mode, flushes and closes it. Replacing a set runs in
// two passes over a shared list of steps, first preparing every copy and backup, then renaming.
// Temporary files must lie in the target's folder, since a rename does not cross file systems.
std::string Reason(const fs::path& file, int err) {
  return file.string() + ": " + std::strerror(err);
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A write may take only part of the data, so the loop moves on by what was taken and tries again
// after a signal. A return of 0 counts as failure, or the loop might never end.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A new empty file in dir under a temporary name, open for writing.
bool MakeTemp(const fs::path& dir, fs::path* temp, Fd* fd, std::string* error) {
  std::string name = (dir / ".veldrvm-XXXXXX").string();
  // mkostemp writes the chosen name over the X's in place, so it needs a string of our own to
  // change, and the result is read back from it.
  fd->fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd->fd < 0) {
    *error = Reason(dir, errno);
    return false;
  }
  *temp = name;
  return true;
}

// Flushes, sets the mode and closes; removes the file on failure.
bool FinishTemp(const fs::path& temp, Fd* fd, unsigned mode, std::string* error) {
  int rc = ::fchmod(fd->fd, mode & 07777);
  if (rc == 0) rc = ::fsync(fd->fd);
  // The first failure is the one to report; close would otherwise overwrite errno. A failing close
  // counts only when the mode and the flush went well.
  int err = errno;
  if (::close(fd->fd) != 0 && rc == 0) {
    rc = -1;
    err = errno;
  }
  // Marks the descriptor as closed, so that the destructor of Fd does not close the same number
  // again.
  fd->fd = -1;
  if (rc != 0) {
    ::unlink(temp.c_str());
    *error = Reason(temp, err);
    return false;
  }
  return true;
}

// Copies a regular file to a new temporary file in dir.
bool CopyToTemp(const fs::path& source, const fs::path& dir, unsigned mode, fs::path* temp,
                std::string* error) {
  Fd in;
  in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0) {
    *error = Reason(source, errno);
    return false;
  }
  // Checked on the open descriptor rather than the path, so the file tested is the very one that
  // is read.
  if (!S_ISREG(st.st_mode)) {
    *error = source.string() + ": not a file";
    return false;
  }
  Fd out;
  if (!MakeTemp(dir, temp, &out, error)) return false;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = Reason(source, errno);
      break;
    }
    // End of input is the one way to success. FinishTemp removes the temporary file itself when it
    // fails, while the breaks lead to the unlink below.
    if (n == 0) return FinishTemp(*temp, &out, mode, error);
    if (!WriteAll(out.fd, buf, static_cast<size_t>(n))) {
      *error = Reason(*temp, errno ? errno : EIO);
      break;
    }
  }
  ::unlink(temp->c_str());
  return false;
}

}  // namespace

bool ReadFileBounded(const fs::path& file, size_t max_bytes, std::string* text, bool* missing,
                     std::string* error) {
  if (missing) *missing = false;
  Fd in;
  in.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) {
    if (errno == ENOENT && missing) *missing = true;
    *error = Reason(file, errno);
    return false;
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = file.string() + ": not a file";
    return false;
  }
  text->clear();
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = Reason(file, errno);
      return false;
    }
    if (n == 0) return true;
    // Counts the bytes really read instead of relying on the size from fstat, so a file that grows
    // meanwhile is still held to the limit. Exactly max_bytes is accepted.
    if (text->size() + static_cast<size_t>(n) > max_bytes) {
      *error = file.string() + ": larger than " + std::to_string(max_bytes) + " bytes";
      return false;
    }
    text->append(buf, static_cast<size_t>(n));
  }
}

bool WriteTemp(const fs::path& dir, const std::string& text, unsigned mode, fs::path* temp,
               std::string* error) {
  Fd out;
  if (!MakeTemp(dir, temp, &out, error)) return false;
  if (!WriteAll(out.fd, text.data(), text.size())) {
    *error = Reason(*temp, errno ? errno : EIO);
    ::unlink(temp->c_str());
    return false;
  }
  return FinishTemp(*temp, &out, mode, error);
}

unsigned ModeFor(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) return st.st_mode & 07777;
  // The umask can be read only by setting it, so it is 0 for a moment and then restored. With a
  // umask of 022 a new file gets 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

bool ReplaceFiles(const fs::path& dir, const std::vector<FileCopy>& files, size_t* failed,
                  std::string* error) {
  // What each target becomes and, for a target that exists, a second name
  // of its old contents to put back.
  struct Step {
    fs::path temp, target, backup;
  };
  std::vector<Step> steps;
  auto discard = [&steps] {
    for (const Step& s : steps) {
      if (!s.temp.empty()) ::unlink(s.temp.c_str());
      if (!s.backup.empty()) ::unlink(s.backup.c_str());
    }
  };
  for (size_t i = 0; i < files.size(); ++i) {
    Step s;
    s.target = dir / files[i].name;
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link counts as existing even when it leads
    // nowhere.
    bool exists = ::lstat(s.target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
      *error = s.target.string() + ": is a folder";
    } else if (CopyToTemp(files[i].source, dir, ModeFor(s.target), &s.temp, error)) {
      // Listed before the backup is made, so that discard also removes this temporary file if the
      // backup fails.
      steps.push_back(s);
      if (!exists) continue;
      // The old file keeps a second name until every rename is done.
      fs::path backup;
      Fd unused;
      // Serves only to find an unused name: link refuses a name that exists, so the empty file is
      // removed again before the link is made. Where linking fails, a copy takes its place.
      if (MakeTemp(dir, &backup, &unused, error)) {
        ::unlink(backup.c_str());
        if (::link(s.target.c_str(), backup.c_str()) == 0 ||
            CopyToTemp(s.target, dir, st.st_mode, &backup, error)) {
          steps.back().backup = backup;
          continue;
        }
      }
    }
    *failed = i;
    discard();
    return false;
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    if (::rename(steps[i].temp.c_str(), steps[i].target.c_str()) == 0) {
      // The temporary name is gone after the rename; clearing it keeps discard from touching it.
      steps[i].temp.clear();
      continue;
    }
    *error = Reason(steps[i].target, errno);
    *failed = i;
    // Put back what the renames before changed, latest first.
    for (size_t j = i; j-- > 0;) {
      if (!steps[j].backup.empty()) {
        if (::rename(steps[j].backup.c_str(), steps[j].target.c_str()) == 0)
          steps[j].backup.clear();
      } else {
        ::unlink(steps[j].target.c_str());
      }
    }
    discard();
    return false;
  }
  discard();
  return true;
}

}  // namespace vermgr
