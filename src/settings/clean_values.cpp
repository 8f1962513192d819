/*
 * Corrects numbers, texts and ids in place; input out of bounds is repaired silently, with no
 * error for the caller to check.
 */
#include "settings/clean_values.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/text.hpp"
#include "core/tokens.hpp"

namespace bw::settings_detail {

void keepPositiveUnique(NumberList& numbers) {
  std::unordered_set<std::int64_t> seen;
  NumberList kept;
  for (std::int64_t n : numbers) {
    if (n > 0 && seen.insert(n).second) kept.push_back(n);
  }
  numbers = std::move(kept);
}

// Works because cutRunes yields the leading part of the text, whose byte length becomes the new
// size.
void cutTo(std::string& text, std::size_t max) { text.resize(cutRunes(text, max).size()); }

void trimAndCut(std::string& text, std::size_t max) {
  // The new string is built before the assignment, since the trimmed view points into the old
  // text.
  text = std::string(cutRunes(trimSpace(text), max));
}

void assignId(std::string& id) {
  if (id.empty()) id = randToken(8);
}

void assignUniqueId(std::string& id, std::set<std::string>& taken) {
  while (id.empty() || taken.contains(id)) id = randToken(8);
  taken.insert(id);
}

void clamp(FlexInt& value, std::int64_t low, std::int64_t high) {
  value = std::clamp<std::int64_t>(value, low, high);
}

void offOrAtMost(FlexInt& value, std::int64_t high) {
  if (value < 1) value = 0;
  if (value > high) value = high;
}

}  // namespace bw::settings_detail
