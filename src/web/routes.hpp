// Plugging handlers into the panel's route table. Each area of the API lives in
// its own routes_<area>.cpp with a header that names what the area works on; the
// program plugs every area in at start (src/app/routes.cpp).
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "web/panel.hpp"

namespace bw::web {

// Plugs a handler into a route the table must have; a route missing from the
// table is a programming error and stops the program.
void plug(Panel& panel, std::string_view method, std::string_view pattern, Handler handler);
void plug(Panel& panel, std::string_view method, std::string_view pattern, AccountHandler handler);
// Stops the program when plugging routes failed (a programming error).
void mustHave(const Result<void>& plugged, std::string_view method, std::string_view pattern);

}  // namespace bw::web
