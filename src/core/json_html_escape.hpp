// JSON text made safe to put inside a page: "<", ">" and "&" written as
// \u003c, \u003e and \u0026. In JSON text these characters can only stand
// inside strings, so the meaning does not change.
#pragma once

#include <string>
#include <string_view>

namespace bw {

// Appends `json` to `out` with those three characters escaped.
void appendHtmlEscapedJson(std::string& out, std::string_view json);

}  // namespace bw
