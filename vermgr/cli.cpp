// cli.cpp: the version manager's command line (cli.h).
#include "vermgr/cli.h"

#include "vermgr/versions.h"

namespace vermgr {

namespace {

// Turns an argument list into one action on the version manager and an exit status. The command
// word and the number of arguments are checked before anything is loaded, so a malformed line
// touches no file. The four actions then share one load of the settings, and only the listing goes
// on when that load failed.
constexpr const char* kUsage =
    "usage: veldrvm [--list | --set-current VERSION | --set-default VERSION | --apply-default]\n"
    "  without arguments: the tray program (the window when there is no tray)\n";

int Report(const Outcome& o, std::ostream& err) {
  if (o.ok) return 0;
  err << "veldrvm: " << o.message << "\n";
  return 1;
}

}  // namespace

bool WantsCommandLine(const std::vector<std::string>& args) { return !args.empty(); }

int RunCommandLine(const std::vector<std::string>& args, const std::filesystem::path& program_dir,
                   std::ostream& out, std::ostream& err) {
  const std::string cmd = args.empty() ? std::string() : args[0];
  const bool takes_name = cmd == "--set-current" || cmd == "--set-default";
  if (cmd == "--help" || cmd == "-h") {
    out << kUsage;
    return 0;
  }
  // The count includes the command itself: "--set-current v2" needs 2, "--list" needs 1. An empty
  // argument list gives an empty cmd, which matches nothing and ends here too.
  if (!(takes_name || cmd == "--list" || cmd == "--apply-default") ||
      args.size() != (takes_name ? 2u : 1u)) {
    err << kUsage;
    return 2;
  }
  VersionManager vm;
  Outcome loaded = vm.Load(program_dir);
  if (cmd == "--list") {
    // A list of what could be read, with the settings' fault beside it.
    for (const Version& v : vm.versions())
      out << v.name << '\t' << (v.is_default ? "Yes" : "No") << '\t' << v.description << '\t'
          << v.path << '\n';
    return Report(loaded, err);
  }
  if (!loaded.ok) return Report(loaded, err);
  if (cmd == "--set-current") return Report(vm.SetCurrent(args[1]), err);
  if (cmd == "--set-default") return Report(vm.SetDefault(args[1]), err);
  return Report(vm.ApplyDefault(), err);
}

}  // namespace vermgr
