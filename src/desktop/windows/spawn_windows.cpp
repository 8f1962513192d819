/*
 * Turns a program path and UTF-8 arguments into one quoted command line and starts a process with
 * it. spawnProcess has commandLine build the line, which widens each argument and passes it
 * through quoteArgument; a failure there returns before any process exists. A refused start is
 * reported through systemErrorText, which also serves other sources that hold a bare error code.
 * No state is shared between calls.
 */
#include "desktop/windows/spawn.hpp"

#include "winx/text.hpp"

namespace bw::desktop {

std::wstring quoteArgument(std::wstring_view arg) {
  // An empty argument needs quotes, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
    return std::wstring(arg);
  // Backslashes are literal except before a quote, where they escape; so a run
  // of them is doubled before an escaped quote and before the closing quote.
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // One backslash before a quote becomes three: two for itself, one for the quote.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

Result<std::wstring> commandLine(const std::filesystem::path& program,
                                 const std::vector<std::string>& args) {
  std::wstring line = quoteArgument(program.native());
  for (const auto& arg : args) {
    auto wide = winx::widen(arg);
    if (!wide) return fail("an argument holds a zero character or is not UTF-8");
    line += L' ';
    line += quoteArgument(*wide);
  }
  return line;
}

std::string systemErrorText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&text),
      0, nullptr);
  if (n == 0) {
    n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  }
  std::string out =
      n == 0 ? "Windows error " + std::to_string(code) : winx::narrow(std::wstring_view(text, n));
  // The system allocated this buffer; out already holds a copy.
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
    out.pop_back();
  return out;
}

Result<PROCESS_INFORMATION> spawnProcess(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         const std::filesystem::path& workDir,
                                         STARTUPINFOW& startup, bool inherit, DWORD flags) {
  // Kept in a modifiable local because CreateProcessW may write into the command line.
  auto line = commandLine(program, args);
  if (!line) return std::unexpected(line.error());
  PROCESS_INFORMATION process{};
  startup.cb = sizeof startup;
  // The program's path is given whole, so no search of the folders happens.
  if (!CreateProcessW(program.c_str(), line->data(), nullptr, nullptr, inherit ? TRUE : FALSE,
                      flags | CREATE_UNICODE_ENVIRONMENT, nullptr,
                      workDir.empty() ? nullptr : workDir.c_str(), &startup, &process)) {
    return fail(systemErrorText(GetLastError()));
  }
  // The caller owns both handles and closes them, as startAgain does.
  return process;
}

}  // namespace bw::desktop
