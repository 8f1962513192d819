#include "web/router.hpp"

#include <algorithm>

namespace bw::web {

namespace {

// How closely a route's method fits the request: -1 not at all.
int methodFit(std::string_view routeMethod, std::string_view method) {
  // For a HEAD request, a HEAD route scores 2, a GET route 1 and a route for any method 0.
  if (routeMethod == method) return 2;
  if (routeMethod == "GET" && method == "HEAD") return 1;
  if (routeMethod.empty()) return 0;
  return -1;
}

}  // namespace

// Empty segments are dropped: "/api//a/" gives "api" and "a", so callers test for a trailing slash
// themselves. The views point into `path`, which must outlive them.
std::vector<std::string_view> Router::splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    if (slash != 0) parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

void Router::add(std::string_view method, std::string_view pattern, Handler handler,
                 RouteTraits traits) {
  for (auto& r : routes_) {
    if (r.method == method && r.pattern == pattern) {
      r.handler = std::move(handler);
      r.traits = traits;
      return;
    }
  }
  Route route;
  route.method = std::string(method);
  route.pattern = std::string(pattern);
  route.subtree = pattern.ends_with('/');
  for (auto part : splitPath(pattern)) {
    bool wildcard = part.size() > 2 && part.front() == '{' && part.back() == '}';
    route.segments.push_back(
        {std::string(wildcard ? part.substr(1, part.size() - 2) : part), wildcard});
  }
  route.traits = traits;
  route.handler = std::move(handler);
  if (!route.subtree && std::ranges::none_of(route.segments, &Segment::wildcard)) {
    std::string path;
    for (const auto& s : route.segments) path += "/" + s.text;
    exact_[path.empty() ? "/" : path].push_back(routes_.size());
  }
  routes_.push_back(std::move(route));
}

bool Router::has(std::string_view method, std::string_view pattern) const {
  return std::ranges::any_of(
      routes_, [&](const Route& r) { return r.method == method && r.pattern == pattern; });
}

bool Router::matches(const Route& route, const std::vector<std::string_view>& parts,
                     bool trailingSlash) {
  const auto& segs = route.segments;
  // The size tests also keep parts[i] in range in the loop below.
  if (route.subtree) {
    // "/a/" matches "/a/" and everything below it, not "/a" itself.
    if (parts.size() < segs.size() || (parts.size() == segs.size() && !trailingSlash)) {
      return false;
    }
  } else if (parts.size() != segs.size() || trailingSlash) {
    return false;
  }
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (!segs[i].wildcard && segs[i].text != parts[i]) return false;
  }
  return true;
}

// The first differing segment decides: "/a/b/{y}" beats "/a/{x}/c" because "b" is literal. Past
// its end a route ranks 0, so "/api/" beats "/".
bool Router::moreSpecific(const Route& a, const Route& b) {
  auto rank = [](const Route& r, std::size_t i) {
    if (i >= r.segments.size()) return 0;
    return r.segments[i].wildcard ? 1 : 2;
  };
  std::size_t n = std::max(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (rank(a, i) != rank(b, i)) return rank(a, i) > rank(b, i);
  }
  return !a.subtree && b.subtree;
}

const Router::Route* Router::best(const Request& req, std::vector<std::string_view>& parts) const {
  // An exact route beats every route that has "{name}" or is a subtree, so
  // only the method decides among those of the same path.
  if (auto exact = exact_.find(req.path); exact != exact_.end()) {
    const Route* found = nullptr;
    int foundFit = -1;
    for (std::size_t i : exact->second) {
      int fit = methodFit(routes_[i].method, req.method);
      if (fit > foundFit) {
        found = &routes_[i];
        foundFit = fit;
      }
    }
    if (found != nullptr) {
      parts.clear();
      return found;
    }
  }
  parts = splitPath(req.path);
  bool trailingSlash = req.path.ends_with('/');
  const Route* best = nullptr;
  int bestFit = -1;
  for (const auto& route : routes_) {
    int fit = methodFit(route.method, req.method);
    if (fit < 0 || !matches(route, parts, trailingSlash)) continue;
    if (best == nullptr || moreSpecific(route, *best) ||
        (!moreSpecific(*best, route) && fit > bestFit)) {
      best = &route;
      bestFit = fit;
    }
  }
  return best;
}

bool Router::dispatch(Request& req, Response& res) const {
  std::vector<std::string_view> parts;
  const Route* route = best(req, parts);
  if (route == nullptr) return false;
  req.pathValues.clear();
  for (std::size_t i = 0; i < route->segments.size(); ++i) {
    if (route->segments[i].wildcard) {
      // Copied, so the handler's path values do not depend on views into req.path.
      req.pathValues[route->segments[i].text] = std::string(parts[i]);
    }
  }
  route->handler(req, res);
  return true;
}

RouteTraits Router::traits(const Request& req) const {
  std::vector<std::string_view> parts;
  const Route* route = best(req, parts);
  return route != nullptr ? route->traits : RouteTraits{};
}

}  // namespace bw::web
