// cli.h: the version manager's command line, for scripts and machines
// without a display:
//
//   veldrvm --list              the versions, one a line: name, "Yes" for the
//                               default or "No", description, path (tabs
//                               between them)
//   veldrvm --set-current V     copy version V's files into the driver folder
//   veldrvm --set-default V     make V the version copied at every start
//   veldrvm --apply-default     copy the default version's files (as the
//                               tray program does at its start)
//
// Exit status 0 when it worked, 1 when the action failed (the message on
// standard error), 2 for a command line that is not one of these.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace vermgr {

// True when the arguments (without the program name) ask for the command
// line rather than the tray program: any argument at all.
bool WantsCommandLine(const std::vector<std::string>& args);

// Runs the command line on the ini file in program_dir.
int RunCommandLine(const std::vector<std::string>& args, const std::filesystem::path& program_dir,
                   std::ostream& out, std::ostream& err);

}  // namespace vermgr
