#include "setup/self_delete.hpp"

#include <algorithm>

namespace bw::setup {
namespace {

bool safeInQuotes(std::wstring_view path) {
  return !path.empty() &&
         std::ranges::none_of(path, [](wchar_t c) { return c == L'%' || c == L'"' || c < 0x20; });
}

}  // namespace

std::wstring selfDeleteCommand(std::wstring_view uninstaller, std::wstring_view folder) {
  if (!safeInQuotes(uninstaller) || !safeInQuotes(folder)) return {};
  // cmd /c takes what follows its switch as one command after dropping the first
  // and the last double quote.
  std::wstring command = L"cmd /c \"ping -n 3 127.0.0.1 >nul & del /f /q \"";
  command += uninstaller;
  command += L"\" & rmdir \"";
  command += folder;
  command += L"\"\"";
  return command;
}

}  // namespace bw::setup
