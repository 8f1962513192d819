// The data behind foldRune (text.hpp): Unicode's simple case folding as runs of
// code points that fold by one offset, made by scripts/case-folding-table.py
// from the Unicode Character Database into case_folding_table.cpp.
#pragma once

#include <cstdint>
#include <span>

namespace bw::detail {

// `count` code points from `first`, `stride` apart, each folding to itself
// plus `delta`.
struct CaseFoldRun {
  char32_t first;
  std::uint16_t count;
  std::uint8_t stride;
  std::int32_t delta;
};

// Sorted by `first`; no run starts inside another.
std::span<const CaseFoldRun> caseFoldRuns();

}  // namespace bw::detail
