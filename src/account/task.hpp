// The progress record of a broadcast: one account's latest announcement run, as
// the panel shows it in the account's status. The broadcast runner owns the live
// record; readers get copies.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/fields.hpp"

namespace bw {

struct TaskResult {
  std::int64_t gid = 0;
  bool ok = false;
  std::string err{};  // the failure, or "已达今日上限" for a group skipped by the daily cap

  static constexpr auto jsonFields() {
    return std::tuple{field("gid", &TaskResult::gid), field("ok", &TaskResult::ok),
                      field("err", &TaskResult::err, kOmitEmpty)};
  }
};

struct Task {
  std::int64_t id = 0;   // start time in Unix milliseconds
  std::string status{};  // "running", "done" or "cancelled"
  std::int64_t total = 0;
  std::int64_t sent = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
  std::int64_t startedAt = 0;   // Unix milliseconds, equal to id
  std::int64_t finishedAt = 0;  // Unix milliseconds; 0 while running
  std::vector<TaskResult> results{};
  std::int64_t current = 0;      // group being sent now; 0 when none
  std::string paused{};          // why it waits for the send governor; empty while it sends
  bool cancelRequested = false;  // set by the operator's cancel; never written

  static constexpr auto jsonFields() {
    return std::tuple{field("id", &Task::id),
                      field("status", &Task::status),
                      field("total", &Task::total),
                      field("sent", &Task::sent),
                      field("failed", &Task::failed),
                      field("skipped", &Task::skipped),
                      field("startedAt", &Task::startedAt),
                      field("finishedAt", &Task::finishedAt, kOmitEmpty),
                      field("results", &Task::results),
                      field("current", &Task::current),
                      field("paused", &Task::paused, kOmitEmpty)};
  }
};

}  // namespace bw
