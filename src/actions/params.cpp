/*
 * Reads loosely typed parameters: find() looks the name up, and each reader tests for the kinds it
 * accepts and otherwise falls back to its neutral value.
 */
#include "actions/params.hpp"

#include <cmath>
#include <limits>

namespace bw {

namespace {

const Param* find(const Params& params, std::string_view key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &it->second;
}

std::int64_t truncate(double d) {
  if (std::isnan(d)) return 0;
  // Out-of-range values saturate instead of being undefined.
  constexpr double kLimit = 9223372036854775807.0;
  // As a double the limit rounds up to 2^63, one above the largest integer, so equality must
  // saturate too; 1e19 becomes the maximum.
  if (d >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

std::int64_t numberParam(const Params& params, std::string_view key) {
  const Param* p = find(params, key);
  if (p == nullptr) return 0;
  // Each test asks for the exact kind held, so a boolean true is not read as 1 but ends at the
  // final 0.
  if (const auto* v = std::get_if<int>(p)) return *v;
  if (const auto* v = std::get_if<std::int64_t>(p)) return *v;
  if (const auto* v = std::get_if<ID>(p)) return v->value;
  if (const auto* v = std::get_if<double>(p)) return truncate(*v);
  return 0;
}

std::string textParam(const Params& params, std::string_view key) {
  const Param* p = find(params, key);
  if (p == nullptr) return {};
  if (const auto* v = std::get_if<std::string>(p)) return *v;
  return {};
}

bool boolParam(const Params& params, std::string_view key) {
  const Param* p = find(params, key);
  if (p == nullptr) return false;
  if (const auto* v = std::get_if<bool>(p)) return *v;
  return false;
}

}  // namespace bw
