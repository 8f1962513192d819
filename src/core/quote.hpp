// Quoting text for messages: the operator sees a rejected value exactly, with
// invisible characters made visible. Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace bw {

// `text` in double quotes. Escaped: the quote and the backslash (\" and \\), the
// control characters (\a \b \f \n \r \t \v by name, others as \xNN or \u00NN),
// invalid UTF-8 bytes (\xNN) and invisible Unicode characters such as non-ASCII
// spaces, zero-width and direction marks (\uNNNN). Everything else, Chinese
// included, is kept as it is.
std::string quoted(std::string_view text);

}  // namespace bw
