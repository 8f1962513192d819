// Method-and-path routing. A pattern is a path whose segments are literal text
// or "{name}", which matches one whole non-empty segment and hands it to the
// handler as a path value; a pattern ending in "/" matches every path under it.
// The method is "GET", "POST", ... or "" for any; a GET route also answers HEAD.
//
// When several routes match, the most specific wins: compared segment by
// segment, a literal beats "{name}", which beats the rest of a "/" subtree; a
// longer subtree beats a shorter one; a route for the method beats one for any.
//
// Routes are added while the program starts; dispatch() may then run on many
// threads at once. Adding a route while dispatching is not allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web/http.hpp"

namespace bw::web {

// What the server may know of a route before its handler runs.
struct RouteTraits {
  bool quick = false;                 // answers from memory and never waits
  bool login = false;                 // the handler answers only a signed-in request
  std::uint64_t bodyLimit = 1 << 20;  // the longest body the handler takes
};

class Router {
 public:
  // Adds the route, or replaces the handler and traits of the same method and pattern.
  void add(std::string_view method, std::string_view pattern, Handler handler,
           RouteTraits traits = {});

  // Whether a route of exactly this method and pattern exists.
  bool has(std::string_view method, std::string_view pattern) const;

  // Runs the best route for the request, with its path values filled in.
  // Returns false when no route matches (nothing is written then).
  bool dispatch(Request& req, Response& res) const;

  // The traits of the best route for the request (the defaults when none matches).
  RouteTraits traits(const Request& req) const;

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    bool subtree = false;
    RouteTraits traits;
    Handler handler;
  };

  static std::vector<std::string_view> splitPath(std::string_view path);
  static bool matches(const Route& route, const std::vector<std::string_view>& parts,
                      bool trailingSlash);
  static bool moreSpecific(const Route& a, const Route& b);
  // The best route for the request; `parts` receives the path's segments.
  const Route* best(const Request& req, std::vector<std::string_view>& parts) const;

  std::vector<Route> routes_;  // constant once serving starts
  // The routes without "{name}" and not a subtree, by the one path they match:
  // when one of them fits the method it is the best, found without a scan.
  std::unordered_map<std::string, std::vector<std::size_t>> exact_;
};

}  // namespace bw::web
