// The Windows helpers the installer uses: message boxes, the running program's
// window, the current user's registry, special folders and shortcuts. Texts are
// UTF-8 and are passed to the wide-character functions; a text holding a zero
// character is not passed on. Registry paths are under HKEY_CURRENT_USER. No
// shared state: any thread may call them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

// windows.h maps these names to its own A/W variants; here they name the helpers.
#undef FindWindow
#undef RegDeleteValue
#undef RegDeleteKey

namespace bw::winx {

// MessageBoxW without an owner, brought to the foreground; the pressed button (IDYES...).
int MsgBox(std::string_view title, std::string_view text, unsigned flags);

// A top-level window's handle (HWND) as a number; 0 is none.
using WindowHandle = std::uintptr_t;

// The top-level window of class `windowClass`, or 0.
WindowHandle FindWindow(std::string_view windowClass);

// Errors: "注册表错误 %d" when the key cannot be opened or made, "写注册表失败 %d"
// when the value cannot be written (Windows error codes).
Result<> RegSetString(std::string_view key, std::string_view name, std::string_view text);
Result<> RegSetDword(std::string_view key, std::string_view name, std::uint32_t value);
// The text of a value up to 511 UTF-16 units; nothing when the key or value is
// missing or longer. The value's type is not checked.
std::optional<std::string> RegGetString(std::string_view key, std::string_view name);
// Missing keys and values are no failure; nothing is reported.
void RegDeleteValue(std::string_view key, std::string_view name);
void RegDeleteKey(std::string_view key);

// The current path of a shell folder (CSIDL_...), or empty.
std::string SpecialFolder(int csidl);

// A Shell Link at `shortcut` to `target`; empty arguments are not set. Errors name
// the failed step and its HRESULT in hexadecimal.
Result<> CreateShortcut(std::string_view shortcut, std::string_view target,
                        std::string_view arguments, std::string_view workingFolder,
                        std::string_view description, std::string_view icon);

}  // namespace bw::winx
