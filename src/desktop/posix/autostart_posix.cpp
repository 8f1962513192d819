// Autostart on POSIX desktops: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/brasswick.desktop, else ~/.config/autostart/...)
// whose command starts the program in background mode from its current folder.
#include <cstdlib>

#include "core/files.hpp"
#include "desktop/autostart.hpp"
#include "desktop/process.hpp"

namespace bw::desktop {

namespace fs = std::filesystem;

namespace {

fs::path autostartEntry() {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = fs::path(home) / ".config";
  } else {
    base = fs::temp_directory_path();
  }
  return base / "autostart" / "brasswick.desktop";
}

// Quotes one argument of an Exec line as the desktop entry format wants it.
std::string quoteExecArg(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<void> autostartSet(bool on) {
  fs::path entry = autostartEntry();
  if (!on) {
    std::error_code ec;
    fs::remove(entry, ec);
    return {};
  }
  auto program = programFile();
  if (!program) return std::unexpected(program.error());
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return fail(ec.message());
  fs::path cwd = fs::current_path(ec);
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Brasswick\n"
      "Exec=" +
      quoteExecArg(program->string()) + " --background\n" +
      (cwd.empty() ? std::string() : "Path=" + cwd.string() + "\n") +
      "X-GNOME-Autostart-enabled=true\n";
  return writeFileAtomic(entry, text);
}

bool autostartEnabled() {
  auto text = readFile(autostartEntry());
  if (!text) return false;
  auto exec = text->find("\nExec=");
  return exec != std::string::npos && exec + 6 < text->size() && (*text)[exec + 6] != '\n';
}

}  // namespace bw::desktop
