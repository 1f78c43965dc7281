// main.cpp: the version manager's program veldrvm: the command line when it
// is given arguments, else the tray program. Its ini file is the one beside
// the program.
#include <unistd.h>

#include <QApplication>
#include <filesystem>
#include <iostream>

#include "vermgr/app/form.h"
#include "vermgr/cli.h"

namespace {

std::filesystem::path ProgramDir(const char* argv0) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(argv0, ec);
  return self.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::filesystem::path dir = ProgramDir(argv[0]);
  if (vermgr::WantsCommandLine(args))
    return vermgr::RunCommandLine(args, dir, std::cout, std::cerr);

  QApplication app(argc, argv);
  QApplication::setApplicationName("veldrvm");
  QApplication::setApplicationDisplayName(vermgr::kTitle);
  QApplication::setWindowIcon(vermgr::AppIcon());
  // The program stays in the tray with its window hidden.
  QApplication::setQuitOnLastWindowClosed(false);
  vermgr::VersionManager vm;
  vermgr::Outcome loaded = vm.Load(dir);
  vermgr::VersionForm form(&vm, vermgr::ShowOutcome, [] { QCoreApplication::quit(); });
  if (!loaded.ok) vermgr::ShowOutcome(loaded);
  form.Start();
  return app.exec();
}
