#include "setup/setup.hpp"

#include <shlobj.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "setup/files.hpp"
#include "setup/payload.hpp"
#include "setup/product.hpp"
#include "setup/system.hpp"
#include "winx/instance.hpp"
#include "winx/registry.hpp"
#include "winx/shell.hpp"

namespace bw::setup {
namespace {

namespace fs = std::filesystem;

// An absolute folder without a trailing separator: the uninstall entry and the
// uninstaller's removal must not depend on the folder the installer ran in.
fs::path installFolder(const Options& options) {
  fs::path folder = options.folder.empty()
                        ? fs::path(defaultInstallFolder(environment(L"LOCALAPPDATA"),
                                                        environment(L"USERPROFILE")))
                        : fs::path(options.folder);
  std::error_code ec;
  // When the path cannot be made absolute, the folder is used as given.
  if (auto absolute = fs::absolute(folder, ec); !ec) folder = absolute;
  folder = folder.lexically_normal();
  // A path such as "D:\Apps\X\" has an empty file name, and its parent_path is the same folder
  // without the separator. A bare root such as "D:\" has no relative part and stays as it is.
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return folder;
}

// Used to place a copy of the running installer in the folder as the uninstaller. It works in 256
// KiB pieces, so memory use does not grow with the file.
Result<> copyFile(const fs::path& from, File& out) {
  auto in = File::openRead(from);
  if (!in) return std::unexpected(in.error());
  auto size = in->size();
  if (!size) return std::unexpected(size.error());
  std::string chunk(256 * 1024, '\0');
  for (std::uint64_t offset = 0; offset < *size; offset += chunk.size()) {
    // The last piece is trimmed because readAt treats a short read as an error: 600 KiB is copied
    // as 256, 256 and 88 KiB.
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(*size - offset, chunk.size()));
    auto part = std::span(chunk).first(take);
    if (auto read = in->readAt(offset, part); !read) return read;
    if (auto written = out.write(part); !written) return written;
  }
  return {};
}

Result<> makeFolder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

// Unpacks an archive into `root`.
class FolderSink final : public ArchiveSink {
 public:
  explicit FolderSink(fs::path root) : root_(std::move(root)) {}

  Result<> folder(const std::string& path) override { return makeFolder(root_ / fromUtf8(path)); }
  Result<> beginFile(const std::string& path, std::uint64_t) override {
    auto target = root_ / fromUtf8(path);
    if (auto made = makeFolder(target.parent_path()); !made) return made;
    auto file = File::create(target);
    if (!file) return std::unexpected(file.error());
    file_.emplace(std::move(*file));
    return {};
  }
  Result<> data(std::span<const char> bytes) override { return file_->write(bytes); }
  Result<> endFile() override {
    auto closed = file_->close();
    file_.reset();
    return closed;
  }

 private:
  fs::path root_;
  std::optional<File> file_;
};

// Moves a folder, a few times 300 ms apart: an engine that is still ending
// after the program quit holds its folder for a moment.
Result<> moveFolder(const fs::path& from, const fs::path& to, Clock& clock) {
  for (int attempt = 0;; ++attempt) {
    if (MoveFileW(from.c_str(), to.c_str())) return {};
    if (attempt == 5) return lastError();
    clock.sleepFor(std::chrono::milliseconds(300), {});
  }
}

// Unpacks the carried engine into engine.new beside it first, which takes the
// place of the engine folder only once it is whole: a damaged installer leaves
// the installed engine as it was, and no file of an older engine stays.
Result<> installEngine(const fs::path& folder, const Payload& payload, Clock& clock) {
  auto engine = folder / kEngineFolder;
  auto fresh = fs::path(engine) += L".new";
  auto old = fs::path(engine) += L".old";
  removeAll(fresh, clock);
  removeAll(old, clock);
  auto unpacked = makeFolder(fresh);
  if (unpacked) {
    FolderSink sink(fresh);
    unpacked = payload.unpackEngine(sink);
  }
  std::error_code ec;
  if (unpacked && fs::exists(engine, ec)) unpacked = moveFolder(engine, old, clock);
  if (unpacked) unpacked = moveFolder(fresh, engine, clock);
  if (!unpacked) {
    removeAll(fresh, clock);
    return unpacked;
  }
  removeAll(old, clock);
  return {};
}

// The three shortcuts; false when any of them could not be made.
bool createShortcuts(const Run& run, const fs::path& folder) {
  auto program = utf8(folder / kProgramName);
  auto icon = utf8(folder / kIconName);
  auto workingFolder = utf8(folder);
  auto desktop = winx::SpecialFolder(CSIDL_DESKTOPDIRECTORY);
  auto programs = winx::SpecialFolder(CSIDL_PROGRAMS);
  std::string link = std::string(kProduct) + ".lnk";
  // A special folder that cannot be found counts as a failure, yet the shortcuts of the other one
  // are still made.
  bool ok = !desktop.empty() && !programs.empty();
  auto make = [&](const std::string& shortcut, const std::string& target) {
    // The call stands left of "&& ok" so that it runs even after an earlier shortcut failed.
    ok =
        winx::CreateShortcut(shortcut, target, "", workingFolder, kProduct, icon).has_value() && ok;
  };
  if (!desktop.empty()) make(desktop + "\\" + link, program);
  if (!programs.empty()) {
    auto menu = fromUtf8(programs) / kProductW;
    std::error_code ec;
    fs::create_directories(menu, ec);
    make(utf8(menu / kProductW) + ".lnk", program);
    make(utf8(menu) + "\\" + run.text.uninstallShortcut + link, utf8(folder / kUninstallerName));
  }
  return ok;
}

// The InstallLocation written here is what install() looks for on a later run to recognise an
// update. The uninstall command is quoted because the folder may contain spaces. Registry failures
// are ignored.
void writeUninstallEntry(const fs::path& folder) {
  auto set = [](const char* name, const std::string& text) {
    (void)winx::RegSetString(kUninstallKey, name, text);
  };
  set("DisplayName", kProduct);
  set("DisplayVersion", kVersion);
  set("Publisher", kProduct);
  set("InstallLocation", utf8(folder));
  set("DisplayIcon", utf8(folder / kIconName));
  set("UninstallString", fmt::format("\"{}\"", utf8(folder / kUninstallerName)));
  (void)winx::RegSetDword(kUninstallKey, "NoModify", 1);
  (void)winx::RegSetDword(kUninstallKey, "NoRepair", 1);
}

// True only for Yes.
bool ask(const Run& run, const std::string& text, unsigned icon) {
  return winx::MsgBox(std::string(kProduct) + run.text.installTitle, text, MB_YESNO | icon) ==
         IDYES;
}

}  // namespace

// Asks a running copy to quit through its tray window. Posting does not wait for an answer, so
// each round sleeps 1.5 s, and the second one looks again for a window that is still there. It
// returns after two rounds, about 3 s, even if a window remains.
void stopRunning(Clock& clock) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto window = winx::FindWindow(kTrayWindowClass);
    if (!window) return;
    PostMessageW(reinterpret_cast<HWND>(window), kQuitMessage, 0, 0);
    clock.sleepFor(std::chrono::milliseconds(1500), {});
  }
}

int install(const Run& run) {
  const auto& text = run.text;
  bool silent = run.options.silent;
  // Ends the install after an error of the folder, the cargo or the program file.
  auto fail = [&](const char* format, const std::string& error) {
    if (!silent) {
      winx::MsgBox(std::string(kProduct) + text.installTitle,
                   fmt::format(fmt::runtime(format), error), MB_OK | MB_ICONERROR);
    }
    return 1;
  };
  auto folder = installFolder(run.options);
  bool update = winx::RegGetString(kUninstallKey, "InstallLocation").has_value();

  if (!silent && !ask(run,
                      fmt::format(fmt::runtime(text.confirmInstall),
                                  update ? text.actionUpdate : text.actionInstall, kProduct,
                                  kVersion, utf8(folder), update ? text.noteUpdate : ""),
                      MB_ICONQUESTION)) {
    return 0;
  }
  stopRunning(run.clock);

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(text.cannotCreateFolder, ec.message());
  auto payload = Payload::open(run.self);
  if (!payload) return fail(text.damaged, payload.error().text);
  if (auto engine = installEngine(folder, *payload, run.clock); !engine) {
    return fail(text.cannotCopy, engine.error().text);
  }
  auto program = folder / kProgramName;
  if (auto written = writeFile(program, [&](File& out) { return payload->writeProgram(out); });
      !written) {
    return fail(text.cannotCopy, written.error().text);
  }
  (void)writeFile(folder / kIconName, [&](File& out) { return payload->writeIcon(out); });
  (void)writeFile(folder / kUninstallerName, [&](File& out) { return copyFile(run.self, out); });

  bool shortcuts = createShortcuts(run, folder);
  writeUninstallEntry(folder);
  if (silent) return 0;

  if (!update && ask(run, text.askAutostart, MB_ICONQUESTION)) {
    (void)winx::RegSetString(kRunKey, kRunValue, fmt::format("\"{}\" /background", utf8(program)));
  }
  if (ask(run, kProduct + std::string(shortcuts ? text.installed : text.installedNoShortcuts),
          MB_ICONINFORMATION)) {
    (void)startProgram(program, folder);
  }
  return 0;
}

}  // namespace bw::setup
