// The automation's actions on record: what triggered an action is noted when
// it is decided (a ModerationNote, from the frame), and the record is made in
// the account's moderation log once the action has ended, with its outcome.
// Without a log (AutoAccount::moderation null) nothing is recorded.
//
// Thread safety: any thread. The group's name is left to the log, which asks
// cachedGroupName once per group and batch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "automation/auto_account.hpp"
#include "connection/frames.hpp"
#include "content/moderation_log.hpp"
#include "core/error.hpp"

namespace bw {

// What triggered an action, and where.
struct ModerationNote {
  std::int64_t group = 0;
  std::int64_t user = 0;
  std::string memberName{};
  std::string lid{};
  std::string kind{};  // one of kModerationKinds
  std::string ruleId{};
  std::string detail{};
  std::string text{};  // the message, as the frame has it
  bool hit = true;     // the first action of its trigger
};

// The note of a frame: its group, member (name and LID) and raw message.
ModerationNote noteOf(const Frame& frame, std::string_view kind, std::string detail = {},
                      std::string ruleId = {});

// The group's name as the account's cached group information has it (empty
// when it has none), read under the account lock.
std::string cachedGroupName(const Account& account, std::int64_t group);

// Records `action` (one of kModerationActions) of `note` as done, or failed
// with `error` when it is set; not at all when the program's end stopped it
// (kQuitting).
void recordAction(Account& account, ModerationLog* log, const ModerationNote& note,
                  std::string_view action, const Error* error = nullptr);
void recordAction(AutoAccount& automated, const ModerationNote& note, std::string_view action,
                  const Error* error = nullptr);

}  // namespace bw
