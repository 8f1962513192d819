// Where the WhatsApp engine lives and how it is started: the engine's folder
// (engine/ with its installed packages) beside the program file, or in the
// source tree above a build folder, run as a child process of the platform
// layer by the Node that came with the engine when there is one (node.exe in
// the engine folder, as the Windows installer puts it, or its node/ folder),
// else by Node from PATH.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "wa/engine/engine_link.hpp"

namespace bw {

// The folders searched for engine/, in order.
std::vector<std::filesystem::path> engineFolders(const std::filesystem::path& programDir);

// The command that starts the engine found in one of `folders`, with `extraArgs`
// (such as --wa-version=...). Fails with the operator's note when Node is not
// installed or the engine or its packages are missing ("WhatsApp 组件未安装：...").
[[nodiscard]] Result<wa::engine::EngineCommand> findEngine(
    const std::vector<std::filesystem::path>& folders, std::vector<std::string> extraArgs);

// Whether `text` is a WhatsApp Web version the engine accepts: "2.3000.<n>"
// (a four-digit middle part, up to twelve digits at the end).
bool isWaVersion(std::string_view text);

// Starts engine processes as child processes.
wa::engine::StartEngine engineStarter();

}  // namespace bw
