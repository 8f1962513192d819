// The Windows shell: message boxes, opening a URL or file with its default
// handler, special folders and shortcuts. Free of shared state; thread-safe
// (CreateShortcut sets COM up on the calling thread for the call).
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace bw::winx {

// A message box without owner, brought to the foreground; `style` takes the MB_
// flags. Returns the pressed button's identifier (IDYES is 6).
int MsgBox(std::string_view title, std::string_view text, unsigned style);

// Opens `target` (a URL or a path) with its default handler.
void Open(std::string_view target);

// The folder of a CSIDL number (16: the desktop, 2: the Start menu's programs);
// empty when the shell does not know it.
std::string SpecialFolder(int csidl);

// Saves a shortcut (.lnk) at `path` to `target`; empty arguments, folder,
// description and icon are left unset. Fails with "无法创建快捷方式（%#x）",
// "无法保存快捷方式（%#x）" or "保存快捷方式失败（%#x）" and the HRESULT.
[[nodiscard]] Result<void> CreateShortcut(std::string_view path, std::string_view target,
                                          std::string_view arguments,
                                          std::string_view workingFolder,
                                          std::string_view description, std::string_view iconPath);

}  // namespace bw::winx
