// Random tokens from the system's cryptographic source, as unpadded URL-safe
// Base64 (alphabet A-Z a-z 0-9 - _): 9 bytes give 12 characters, 18 give 24.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bw {

std::string randToken(std::size_t bytes);

std::string base64UrlEncode(std::string_view bytes);

}  // namespace bw
