// UTF-8 and the UTF-16 of Windows' wide-character functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bw::winx {

// Nothing for a text holding a zero character, which no wide-character call
// could take whole; invalid UTF-8 becomes U+FFFD.
std::optional<std::wstring> widen(std::string_view text);
std::string narrow(std::wstring_view text);

}  // namespace bw::winx
