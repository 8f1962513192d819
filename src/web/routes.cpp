/*
 * Turns a failed plug into an immediate abort at start, with the route and the reason on stderr.
 */
#include "web/routes.hpp"

#include <cstdio>
#include <cstdlib>

namespace bw::web {

void mustHave(const Result<void>& plugged, std::string_view method, std::string_view pattern) {
  if (plugged) return;
  // A string_view need not end in a null character, so each is printed with its explicit length.
  std::fprintf(stderr, "route %.*s %.*s: %s\n", static_cast<int>(method.size()), method.data(),
               static_cast<int>(pattern.size()), pattern.data(), plugged.error().text.c_str());
  std::abort();
}

void plug(Panel& panel, std::string_view method, std::string_view pattern, Handler handler) {
  mustHave(panel.handle(method, pattern, std::move(handler)), method, pattern);
}

void plug(Panel& panel, std::string_view method, std::string_view pattern, AccountHandler handler) {
  mustHave(panel.handle(method, pattern, std::move(handler)), method, pattern);
}

}  // namespace bw::web
