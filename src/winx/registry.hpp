// The current user's registry (HKEY_CURRENT_USER only, so nothing here needs
// administrator rights). Key paths are below HKEY_CURRENT_USER, with
// backslashes. Free of shared state; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

// <windows.h> defines these names as macros of its wide-character functions.
#undef RegDeleteValue
#undef RegDeleteKey

namespace bw::winx {

// Writes a text value (REG_SZ), creating the key when needed. Fails with
// "注册表错误 %d" (opening) or "写注册表失败 %d" (writing) and the Windows code.
[[nodiscard]] Result<void> RegSetString(std::string_view key, std::string_view name,
                                        std::string_view text);
// Like RegSetString, with a 32-bit number (REG_DWORD).
[[nodiscard]] Result<void> RegSetDword(std::string_view key, std::string_view name,
                                       std::uint32_t value);

// The text of a value, up to its first zero; nothing when the key or the value
// is missing, unreadable or longer than 511 UTF-16 units. The type is not checked.
std::optional<std::string> RegGetString(std::string_view key, std::string_view name);

// Deletes a value or a key (without subkeys); a missing one is no failure, and
// failures are not reported.
void RegDeleteValue(std::string_view key, std::string_view name);
void RegDeleteKey(std::string_view key);

}  // namespace bw::winx
