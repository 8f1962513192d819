// Starting programs on Windows (CreateProcessW), shared by the Windows shell's
// sources. The command line is built so that the started program's C runtime
// (CommandLineToArgvW rules) reads back exactly `args`. Thread-safe.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace bw::desktop {

// One argument quoted for a command line: as it is when it needs no quotes,
// else in double quotes with backslashes and quotes escaped.
std::wstring quoteArgument(std::wstring_view arg);

// The command line of `program` with `args` (UTF-8). Fails when an argument
// holds a zero character or is not UTF-8.
[[nodiscard]] Result<std::wstring> commandLine(const std::filesystem::path& program,
                                               const std::vector<std::string>& args);

// Starts `program` with `args` in `workDir` (empty: this process's folder).
// `startup` may hand over standard handles (STARTF_USESTDHANDLES, inheritable
// handles); `inherit` says whether any handle is inherited. Fails with the
// system's reason.
[[nodiscard]] Result<PROCESS_INFORMATION> spawnProcess(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const std::filesystem::path& workDir,
                                                       STARTUPINFOW& startup, bool inherit,
                                                       DWORD flags = 0);

// The system's text for a Windows error code, in English when it has one.
std::string systemErrorText(DWORD code);

}  // namespace bw::desktop
