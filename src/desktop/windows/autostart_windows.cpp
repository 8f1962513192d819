// Autostart on Windows: the current user's Run value "BRWK", holding the quoted
// path of the program file followed by " /background".
#include "desktop/autostart.hpp"
#include "desktop/process.hpp"
#include "winx/registry.hpp"
#include "winx/text.hpp"

namespace bw::desktop {

namespace {

constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::string_view kRunValue = "BRWK";

}  // namespace

Result<void> autostartSet(bool on) {
  if (!on) {
    winx::RegDeleteValue(kRunKey, kRunValue);
    return {};
  }
  auto program = programFile();
  if (!program) return std::unexpected(program.error());
  return winx::RegSetString(kRunKey, kRunValue,
                            "\"" + winx::narrow(program->native()) + "\" /background");
}

bool autostartEnabled() {
  auto value = winx::RegGetString(kRunKey, kRunValue);
  return value && !value->empty();
}

}  // namespace bw::desktop
