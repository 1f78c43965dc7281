// files.h: the file work of the version manager: reading a bounded file,
// writing a new file beside a target under a temporary name, and the
// all-or-nothing replacement of a set of files in one folder.
//
// Files are never overwritten in place: a program that has a library mapped
// (a host that loaded the driver) would see its pages change under it or
// fault on a shorter file. A new file is written under a temporary name in
// the target's folder and renamed over the target, so the old inode stays
// whole for whoever still has it open or mapped.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vermgr {

// Reads a whole file of at most max_bytes. A missing file gives false with
// *missing set (when given); any other failure gives false and a reason.
bool ReadFileBounded(const std::filesystem::path& file, size_t max_bytes, std::string* text,
                     bool* missing, std::string* error);

// Writes text to a new file in dir under a temporary name (".veldrvm-*"),
// flushed to the disk, with the given permission bits; *temp is its path.
bool WriteTemp(const std::filesystem::path& dir, const std::string& text, unsigned mode,
               std::filesystem::path* temp, std::string* error);

// The permission bits a file of that name should get when it is replaced:
// those of the existing file, else the usual ones for a new file (0666
// without the process's umask).
unsigned ModeFor(const std::filesystem::path& file);

// One file of a set: where it comes from and the plain name it gets in the
// target folder.
struct FileCopy {
  std::filesystem::path source;
  std::string name;
};

// Copies every source into dir under its name, all or none: each is first
// copied to a temporary name in dir (a failure there changes nothing), then
// the temporary files are renamed over their targets; should one rename
// fail, the files renamed before are put back from hard links (or copies)
// of the old ones. On failure *failed is the index of the file that failed
// and *error the reason; dir then holds what it held before.
bool ReplaceFiles(const std::filesystem::path& dir, const std::vector<FileCopy>& files,
                  size_t* failed, std::string* error);

}  // namespace vermgr
