// One entry of an account's moderation log: an automatic action in a group
// (a keyword reply, a deletion, a warning, a removal, a join request answered),
// what triggered it and how it went. The JSON form is what the panel lists;
// the kinds and actions below are the only values the log holds.
//
// A plain value type; thread-compatible.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/fields.hpp"

namespace bw {

// What triggered an action.
inline constexpr std::array<std::string_view, 11> kModerationKinds{
    "reply",  "banned_word", "link",      "card",        "forward", "flood",
    "repeat", "newcomer",    "blacklist", "join_review", "sweep"};
// What was done.
inline constexpr std::array<std::string_view, 6> kModerationActions{"reply",  "delete", "warn",
                                                                    "remove", "refuse", "approve"};
inline constexpr std::string_view kOutcomeDone = "done";
inline constexpr std::string_view kOutcomeFailed = "failed";

// The message text a record keeps, in characters.
inline constexpr std::size_t kModerationTextMax = 500;

struct ModerationRecord {
  std::int64_t id = 0;   // given by the log when written; increases with every record
  std::int64_t at = 0;   // when the action ended, Unix milliseconds
  std::string gid{};     // group number in decimal
  std::string group{};   // group name, empty when unknown
  std::string member{};  // user number in decimal; empty for none
  std::string memberName{};
  std::string lid{};  // the member's LID identity when their number is the LID's
  std::string kind{};
  std::string ruleId{};  // keyword and banned-word rules only
  std::string detail{};  // keyword, host or counts, as the operator reads them
  std::string action{};
  std::string outcome{};  // kOutcomeDone or kOutcomeFailed
  std::string error{};    // the operator-readable error when failed
  std::string text{};     // the message, at most kModerationTextMax characters
  // Counts as one hit of its rule: the first action of a trigger (a banned
  // word's warning after its deletion does not). Not shown.
  bool hit = true;

  static constexpr auto jsonFields() {
    return std::tuple{field("id", &ModerationRecord::id),
                      field("at", &ModerationRecord::at),
                      field("gid", &ModerationRecord::gid),
                      field("group", &ModerationRecord::group),
                      field("member", &ModerationRecord::member),
                      field("member_name", &ModerationRecord::memberName),
                      field("lid", &ModerationRecord::lid, kOmitEmpty),
                      field("kind", &ModerationRecord::kind),
                      field("rule_id", &ModerationRecord::ruleId, kOmitEmpty),
                      field("detail", &ModerationRecord::detail),
                      field("action", &ModerationRecord::action),
                      field("outcome", &ModerationRecord::outcome),
                      field("error", &ModerationRecord::error, kOmitEmpty),
                      field("text", &ModerationRecord::text)};
  }
};

// Which records a query wants; empty texts and unset values do not filter.
struct ModerationFilter {
  std::string gid{};
  std::string member{};
  std::string kind{};
  std::string action{};
  std::string outcome{};
  std::optional<std::int64_t> since{};   // at >= since (Unix ms)
  std::optional<std::int64_t> until{};   // at < until (Unix ms)
  std::string text{};                    // occurs in the message (ASCII letters in any case)
  std::optional<std::int64_t> before{};  // id < before: the page after a cursor
  std::size_t limit = 100;
};

// One page of records, newest first; `next` is the cursor of the following
// page, unset on the last.
struct ModerationPage {
  std::vector<ModerationRecord> records{};
  std::optional<std::int64_t> next{};
};

// Hits of one rule: since local midnight, in the last 7 and 30 days, and the
// latest (Unix ms, unset when the log has none).
struct RuleHits {
  std::string ruleId{};
  std::int64_t today = 0;
  std::int64_t week = 0;
  std::int64_t month = 0;
  std::optional<std::int64_t> last{};

  static constexpr auto jsonFields() {
    return std::tuple{field("rule_id", &RuleHits::ruleId), field("today", &RuleHits::today),
                      field("week", &RuleHits::week), field("month", &RuleHits::month),
                      field("last", &RuleHits::last, kOmitEmpty)};
  }
};

// Actions done (not failed) since a time, by action.
struct ActionCounts {
  std::int64_t reply = 0;
  std::int64_t del = 0;
  std::int64_t warn = 0;
  std::int64_t remove = 0;
  std::int64_t refuse = 0;
  std::int64_t approve = 0;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("reply", &ActionCounts::reply),   field("delete", &ActionCounts::del),
        field("warn", &ActionCounts::warn),     field("remove", &ActionCounts::remove),
        field("refuse", &ActionCounts::refuse), field("approve", &ActionCounts::approve)};
  }
};

}  // namespace bw
