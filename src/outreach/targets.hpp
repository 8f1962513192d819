// The groups a scheduled item goes to: those of its list that the account
// manages, in the list's order, or every managed group when the list is empty.
// Pure; thread-safe.
#pragma once

#include "settings/settings.hpp"

namespace bw {

inline NumberList managedTargets(const Settings& settings, const NumberList& groups) {
  if (groups.empty()) return settings.managedGroups;
  NumberList out;
  for (std::int64_t g : groups) {
    if (settings.isManaged(g)) out.push_back(g);
  }
  return out;
}

}  // namespace bw
