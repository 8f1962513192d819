/*
 * Converts in two passes: the first call, without a buffer, measures the result, and the second
 * fills a string of exactly that size. Lengths are passed explicitly, so no terminating zero is
 * counted.
 */
#include "winx/text.hpp"

#include <windows.h>

namespace bw::winx {

std::optional<std::wstring> widen(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Windows rejects a length of zero, so without this an empty text would look like a failed
  // conversion.
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0);
  // Invalid UTF-8 ends here, because MB_ERR_INVALID_CHARS makes the measuring call return 0.
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  // A failure gives an empty string, which callers cannot tell from empty input.
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

}  // namespace bw::winx
