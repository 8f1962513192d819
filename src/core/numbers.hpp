// The two lenient number types of stored records. Both hold a signed 64-bit value
// and behave like one in arithmetic; only their JSON decoding differs from a plain
// integer (see Codec<ID> and Codec<FlexInt> in json_record.hpp):
//   ID       accepts a number, a number in quotes, "" or null (0); no fraction.
//   FlexInt  accepts the same plus fractions and exponents, truncated toward zero.
#pragma once

#include <cstdint>

namespace bw {

struct ID {
  std::int64_t value = 0;

  constexpr ID() = default;
  constexpr ID(std::int64_t v) : value(v) {}                 // NOLINT(google-explicit-constructor)
  constexpr operator std::int64_t() const { return value; }  // NOLINT
};

struct FlexInt {
  std::int64_t value = 0;

  constexpr FlexInt() = default;
  constexpr FlexInt(std::int64_t v) : value(v) {}            // NOLINT(google-explicit-constructor)
  constexpr operator std::int64_t() const { return value; }  // NOLINT
};

}  // namespace bw
