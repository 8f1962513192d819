// Small in-place cleaners shared by the normalisation steps (internal to the
// settings module). Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "core/numbers.hpp"
#include "settings/settings.hpp"

namespace bw::settings_detail {

// Keeps positive numbers only, each once, in the order of first appearance.
void keepPositiveUnique(NumberList& numbers);

// Keeps the first `max` characters (code points).
void cutTo(std::string& text, std::size_t max);

// Trims white space, then keeps the first `max` characters.
void trimAndCut(std::string& text, std::size_t max);

// Gives an empty id a fresh random token (8 random bytes, 11 characters).
void assignId(std::string& id);
// The same for an id of a list whose items must differ (the scheduler tells them
// apart by id): an id already in `taken` gets a fresh token too. Adds the id.
void assignUniqueId(std::string& id, std::set<std::string>& taken);

// Values below `low` become `low`, values above `high` become `high`.
void clamp(FlexInt& value, std::int64_t low, std::int64_t high);

// Values below 1 become 0, values above `high` become `high`.
void offOrAtMost(FlexInt& value, std::int64_t high);

}  // namespace bw::settings_detail
