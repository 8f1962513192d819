// UTF-8 text to and from the UTF-16 of the Win32 wide-character functions.
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bw::winx {

// `text` as UTF-16; nothing when it holds a zero character (it would cut the
// text short at the Win32 call) or is not UTF-8.
std::optional<std::wstring> widen(std::string_view text);

// `text` as UTF-8 (an unpaired surrogate becomes U+FFFD).
std::string narrow(std::wstring_view text);

}  // namespace bw::winx
