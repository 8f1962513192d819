// The few facts and actions of the running system the installer needs besides
// files and the helpers of winx.hpp.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace bw::setup {

// The running installer's own file.
Result<std::filesystem::path> programFile();

// The arguments after the program's name, split the Windows way.
std::vector<std::wstring> arguments();

// An environment variable's value; empty when it is not set.
std::wstring environment(const wchar_t* name);

// Whether the user's interface language is Chinese.
bool chineseInterface();

// Starts `program` without arguments in `folder`, not waiting for it.
Result<> startProgram(const std::filesystem::path& program, const std::filesystem::path& folder);

// Runs `commandLine` with the system's own cmd.exe in a hidden window from the
// system folder (so that no folder it is told to remove is its current one), not
// waiting for it.
Result<> startHiddenCmd(const std::wstring& commandLine);

// A path as UTF-8 text, and back.
std::string utf8(const std::filesystem::path& path);
std::filesystem::path fromUtf8(std::string_view text);

}  // namespace bw::setup
