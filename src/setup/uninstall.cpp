#include "setup/setup.hpp"

#include <shlobj.h>

#include <string>
#include <system_error>

#include "setup/files.hpp"
#include "setup/product.hpp"
#include "setup/self_delete.hpp"
#include "setup/system.hpp"
#include "winx/registry.hpp"
#include "winx/shell.hpp"

namespace bw::setup {
namespace {

namespace fs = std::filesystem;

// The error_code overload keeps a missing or locked file from throwing.
void removeFile(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

int uninstall(const Run& run) {
  const auto& text = run.text;
  bool silent = run.options.silent;
  auto title = std::string(kProduct) + text.uninstallTitle;
  auto location = winx::RegGetString(kUninstallKey, "InstallLocation");
  fs::path folder = location && !location->empty() ? fromUtf8(*location) : run.self.parent_path();

  if (!silent && winx::MsgBox(title, text.confirmUninstall, MB_YESNO | MB_ICONQUESTION) != IDYES) {
    return 0;
  }
  stopRunning(run.clock);

  bool keepData = true;
  std::error_code ec;
  if (!silent && fs::is_directory(folder / L"data", ec)) {
    keepData = winx::MsgBox(title, text.askKeepData, MB_YESNO | MB_ICONQUESTION) == IDYES;
  }

  // An empty shell folder would make these paths relative to the current folder.
  if (auto desktop = winx::SpecialFolder(CSIDL_DESKTOPDIRECTORY); !desktop.empty()) {
    removeFile(fromUtf8(desktop) / (kProductW + std::wstring(L".lnk")));
  }
  if (auto programs = winx::SpecialFolder(CSIDL_PROGRAMS); !programs.empty()) {
    removeAll(fromUtf8(programs) / kProductW, run.clock);
  }
  winx::RegDeleteValue(kRunKey, kRunValue);
  winx::RegDeleteKey(kUninstallKey);
  removeFile(folder / kProgramName);
  removeFile(folder / kIconName);
  removeAll(folder / kEngineFolder, run.clock);
  if (!keepData) {
    removeAll(folder / L"data", run.clock);
    removeFile(folder / L"config.json");
  }

  // The message first: the deletion waits only about two seconds for this
  // process to end, and a user who read the message for longer would keep the
  // uninstaller and its folder.
  if (!silent) winx::MsgBox(title, text.uninstalled, MB_OK | MB_ICONINFORMATION);
  if (auto command = selfDeleteCommand((folder / kUninstallerName).native(), folder.native());
      !command.empty()) {
    (void)startHiddenCmd(command);
  }
  return 0;
}

}  // namespace bw::setup
