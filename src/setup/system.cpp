/*
 * Wraps the Win32 calls for starting processes and for reading the program's path, arguments,
 * environment and interface language. Both public start functions go through start, which does not
 * wait for the new process. programFile and the start functions report errors, while arguments and
 * environment return something empty when a lookup fails.
 */
#include "setup/system.hpp"

#include <windows.h>

#include <shellapi.h>

#include "setup/files.hpp"
#include "winx/text.hpp"

namespace bw::setup {
namespace {

// commandLine is taken by value because CreateProcessW may write into that buffer.
Result<> start(const wchar_t* application, std::wstring commandLine, const wchar_t* folder,
               DWORD flags, WORD show) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = show;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(application, commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr,
                      folder, &startup, &process)) {
    return lastError();
  }
  // Closing the handles does not end the process; it only gives up this side's hold on it.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

std::wstring systemFolder() {
  std::wstring folder(MAX_PATH, L'\0');
  UINT length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  // A buffer that is too small yields the needed size instead of a length, so that case and
  // failure both become empty.
  folder.resize(length < folder.size() ? length : 0);
  return folder;
}

}  // namespace

Result<std::filesystem::path> programFile() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    // A cut-off path returns the full buffer size, so only a smaller length is complete. The
    // buffer doubles from 260 up to 33280 before giving up.
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return lastError();
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path);
    }
    if (path.size() >= 32768) return fail("the program's path is too long");
    path.resize(path.size() * 2);
  }
}

std::vector<std::wstring> arguments() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> args;
  if (!argv) return args;
  for (int i = 1; i < count; ++i) args.emplace_back(argv[i]);
  LocalFree(argv);
  return args;
}

std::wstring environment(const wchar_t* name) {
  // The first call counts the terminator, the second does not. If the variable grew in between,
  // the result is empty.
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length < size ? length : 0);
  return value;
}

// The low ten bits hold the primary language: 0x0804 and 0x0404 both give 4, so any Chinese region
// matches.
bool chineseInterface() { return (GetUserDefaultUILanguage() & 0x3ff) == LANG_CHINESE; }

Result<> startProgram(const std::filesystem::path& program, const std::filesystem::path& folder) {
  return start(program.c_str(), L"\"" + program.native() + L"\"", folder.c_str(), 0, SW_SHOWNORMAL);
}

Result<> startHiddenCmd(const std::wstring& commandLine) {
  auto folder = systemFolder();
  if (folder.empty()) return lastError();
  auto cmd = folder + L"\\cmd.exe";
  return start(cmd.c_str(), commandLine, folder.c_str(), CREATE_NO_WINDOW, SW_HIDE);
}

std::string utf8(const std::filesystem::path& path) { return winx::narrow(path.native()); }

std::filesystem::path fromUtf8(std::string_view text) {
  // Going through u8string makes path read the bytes as UTF-8 rather than in the system's code
  // page.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace bw::setup
