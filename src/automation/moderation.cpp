#include "automation/moderation.hpp"

#include "actions/pacing.hpp"

namespace bw {

std::string cachedGroupName(const Account& account, std::int64_t group) {
  VersionedMutex::ReadHold g(account.mu);
  auto it = account.wa.ginfo.find(group);
  return it == account.wa.ginfo.end() ? std::string() : it->second.info->name;
}

ModerationNote noteOf(const Frame& frame, std::string_view kind, std::string detail,
                      std::string ruleId) {
  return ModerationNote{.group = frame.groupID,
                        .user = frame.userID,
                        .memberName = frame.sender.nickname,
                        .lid = frame.lid,
                        .kind = std::string(kind),
                        .ruleId = std::move(ruleId),
                        .detail = std::move(detail),
                        .text = frame.rawMessage};
}

void recordAction(Account& account, ModerationLog* log, const ModerationNote& note,
                  std::string_view action, const Error* error) {
  // What the program's end cut short comes after the log's last write, often
  // as the account's send gate goes: it is not on record.
  if (log == nullptr || (error != nullptr && error->text == kQuitting)) return;
  log->add(ModerationRecord{.at = unixMs(account.clock().now()),
                            .gid = std::to_string(note.group),
                            .member = note.user == 0 ? std::string() : std::to_string(note.user),
                            .memberName = note.memberName,
                            .lid = note.lid,
                            .kind = note.kind,
                            .ruleId = note.ruleId,
                            .detail = note.detail,
                            .action = std::string(action),
                            .outcome = std::string(error ? kOutcomeFailed : kOutcomeDone),
                            .error = error ? error->text : std::string(),
                            .text = note.text,
                            .hit = note.hit});
}

void recordAction(AutoAccount& automated, const ModerationNote& note, std::string_view action,
                  const Error* error) {
  recordAction(automated.account, automated.moderation, note, action, error);
}

}  // namespace bw
