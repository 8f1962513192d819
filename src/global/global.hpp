// Program-wide data: the records that belong to no single account (the blacklist
// every account enforces, the disconnection alert, the AI writing service) and
// their lenient normalisation. The store that loads, publishes and saves them is
// GlobalStore (global_store.hpp). Plain data, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/fields.hpp"
#include "core/numbers.hpp"
#include "global/ai_cfg.hpp"

namespace bw {

// A member that no managed group of any account may contain.
struct BlackEntry {
  std::int64_t qq = 0;       // user number
  std::string reason;        // free note, at most 200 characters
  std::int64_t addedAt = 0;  // Unix seconds

  static constexpr auto jsonFields() {
    return std::tuple{field("qq", &BlackEntry::qq), field("reason", &BlackEntry::reason),
                      field("addedAt", &BlackEntry::addedAt)};
  }
};

// The disconnection alert.
struct AlertCfg {
  bool enabled = false;
  ID notifyQQ;           // receiver of the alerts; 0: none
  FlexInt delayMin = 3;  // minutes an account must be down before the alert, 1 to 1440

  static constexpr auto jsonFields() {
    return std::tuple{field("enabled", &AlertCfg::enabled), field("notifyQQ", &AlertCfg::notifyQQ),
                      field("delayMin", &AlertCfg::delayMin)};
  }
};

// A default-constructed Global holds the values in force before any file is read:
// empty blacklist, alert off with delayMin 3, AI section empty with maxLen 300.
struct Global {
  std::vector<BlackEntry> blacklist;
  AlertCfg alert;
  AICfg ai;
  // The stored AI key could not be turned back on this machine (another user, a
  // lost or damaged key file): ai.apiKey is empty and the file keeps the stored
  // form untouched until a key is entered or cleared. Never written or sent.
  bool aiKeyUnreadable = false;

  static constexpr auto jsonFields() {
    return std::tuple{field("blacklist", &Global::blacklist), field("alert", &Global::alert),
                      field("ai", &Global::ai)};
  }
};

inline constexpr std::size_t kBlacklistMax = 10000;
inline constexpr std::size_t kBlackReasonMax = 200;
inline constexpr std::int64_t kAlertDelayMinMin = 1;
inline constexpr std::int64_t kAlertDelayMinMax = 1440;

// Repairs `g` in place; never fails. Keeps blacklist entries with a positive number
// not seen before, at most 10000, their reasons trimmed and cut to 200 characters;
// clamps alert.delayMin to [1, 1440]; normalises the AI section (normalizeAI); a
// key present makes aiKeyUnreadable false.
void normalizeGlobal(Global& g);

}  // namespace bw
