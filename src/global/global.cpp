/*
 * Repairs the program-wide data in place, rebuilding the blacklist in order and normalising the
 * alert delay and AI settings.
 */
#include "global/global.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/text.hpp"

namespace bw {

void normalizeGlobal(Global& g) {
  std::vector<BlackEntry> kept;
  std::unordered_set<std::int64_t> seen;
  for (auto& entry : g.blacklist) {
    if (kept.size() >= kBlacklistMax) break;
    // The first entry of a number wins; later duplicates are dropped without counting toward the
    // limit.
    if (entry.qq <= 0 || !seen.insert(entry.qq).second) continue;
    entry.reason = std::string(cutRunes(trimSpace(entry.reason), kBlackReasonMax));
    kept.push_back(std::move(entry));
  }
  g.blacklist = std::move(kept);

  g.alert.delayMin =
      std::clamp<std::int64_t>(g.alert.delayMin, kAlertDelayMinMin, kAlertDelayMinMax);

  normalizeAI(g.ai);
  if (!g.ai.apiKey.empty()) g.aiKeyUnreadable = false;
}

}  // namespace bw
