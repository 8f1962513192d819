#include "web/http.hpp"

#include <algorithm>
#include <limits>

namespace bw::web {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::ranges::any_of(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::set(std::string name, std::string value) {
  // Erasing comes first, so the new field goes to the end of the list, not to the old one's place.
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

Request Request::make(std::string method, std::string path, std::string body) {
  Request r;
  r.method = std::move(method);
  r.path = cleanPath(path);
  r.contentLength = body.size();
  r.body_ = std::move(body);
  return r;
}

std::string Request::queryValue(std::string_view name) const {
  auto it = query.find(std::string(name));
  return it == query.end() ? std::string() : it->second;
}

std::string Request::pathValue(std::string_view name) const {
  auto it = pathValues.find(std::string(name));
  return it == pathValues.end() ? std::string() : it->second;
}

std::int64_t Request::pathInt(std::string_view name) const {
  std::string text = pathValue(name);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // One stray character voids the whole text: "12a" gives 0, not 12, and so does a lone sign.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  using Limits = std::numeric_limits<std::int64_t>;
  std::int64_t value = 0;
  for (char c : digits) {
    int d = c - '0';
    if (negative) {
      // Negative numbers are built downwards because the smallest value has no positive
      // counterpart. The test comes before the multiplication, which could otherwise overflow.
      if (value < (Limits::min() + d) / 10) return Limits::min();
      value = value * 10 - d;
    } else {
      // With 922337203685477580 read so far, a final 7 gives exactly the largest value, while an 8
      // lowers the bound to 922337203685477579 and returns the limit.
      if (value > (Limits::max() - d) / 10) return Limits::max();
      value = value * 10 + d;
    }
  }
  return value;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& line : headers.all("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = trimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || trimBlanks(part.substr(0, eq)) != name) continue;
      std::string_view value = trimBlanks(part.substr(eq + 1));
      // Requiring two characters keeps a lone quote from counting as both the opening and the
      // closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::expected<std::string, BodyError> Request::readBody(std::size_t limit) {
  if (read_) return std::unexpected(BodyError::Broken);
  if (tooLarge_ || contentLength > limit || body_.size() > limit) {
    return std::unexpected(BodyError::TooLarge);
  }
  read_ = true;
  return std::move(body_);
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." at the root is dropped, so "/../a" becomes "/a" and the result can't climb above "/".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  bool trailing = !path.empty() && path.back() == '/';
  // "/a/." and "/a/.." name a folder too.
  if (path.ends_with("/.") || path.ends_with("/..") || path == "." || path == "..") trailing = true;
  // "/a/b/.." becomes "/a/", while "/a/.." leaves no segments and becomes a single "/".
  if (out.empty() || trailing) out += '/';
  return out;
}

}  // namespace bw::web
