// Error values. Failures travel as values, never as exceptions: `Error` holds the
// text meant for the operator (Chinese for product messages), `Result<T>` is either
// a value or an error.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace bw {

struct Error {
  std::string text;

  // A structured code of the layer that made the error, for code that must
  // tell errors apart (the WhatsApp seam's wa::ErrorCode); 0 when it has none.
  // The text is for people; decisions read the code.
  int code = 0;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return fail(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace bw

template <>
struct fmt::formatter<bw::Error> : fmt::formatter<std::string_view> {
  auto format(const bw::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
