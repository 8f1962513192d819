#include "automation/auto_account.hpp"

#include <memory>

#include "actions/pacing.hpp"
#include "actions/send.hpp"

namespace bw {

namespace {

using namespace std::chrono_literals;

Duration sendLimit(std::string_view text) {
  // Video is tested first, so a text with both a video and an image gets 180 s.
  if (text.find("[CQ:video") != std::string_view::npos) return 180s;
  if (text.find("[CQ:image") != std::string_view::npos) return 60s;
  return 20s;
}

}  // namespace

void runEffect(AutoAccount& automated, WhenFull whenFull, Job job) {
  automated.effectsAsked.fetch_add(1, std::memory_order_relaxed);
  // A refused job is gone with the post; one that may have to run here is kept.
  if (whenFull == WhenFull::RunHere) {
    auto kept = std::make_shared<Job>(std::move(job));
    if (automated.effects.post([kept] { (*kept)(); })) return;
    if (!automated.account.runtime().stopping()) (*kept)();
    return;
  }
  if (automated.effects.post(std::move(job))) return;
  if (automated.account.runtime().stopping()) return;
  automated.effectDrops.count();
}

void queueToGroup(Account& account, std::int64_t group, std::string_view text,
                  SendPriority priority, std::function<void(const Error&)> failed,
                  std::function<void(const Result<void>&)> ended) {
  Deadline deadline = account.deadline(sendLimit(text) + kSendExtra);
  queueGroupMsg(account, group, text, deadline, priority)
      .then([failed = std::move(failed), ended = std::move(ended)](Result<void> sent) {
        // A send that never had its turn is in the gate's own line already, and
        // one the governor held back in the governor's.
        if (!sent && failed && sent.error().code != kSendNotStarted &&
            sent.error().code != kSendOverBudget) {
          failed(sent.error());
        }
        if (ended) ended(sent);
      });
}

}  // namespace bw
