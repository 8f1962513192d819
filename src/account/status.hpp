// What the panel shows of an account: its identity, connection, daily count and
// latest broadcast. Built by Account::status() as one consistent snapshot and
// published as the "status" event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "account/task.hpp"
#include "core/fields.hpp"

namespace bw {

struct AccountStatus {
  std::string id{};
  std::string name{};
  bool connected = false;
  std::int64_t selfId = 0;
  std::string nickname{};
  std::string state{};
  bool qr = false;         // a QR code is waiting to be scanned (served as an image)
  std::string pairCode{};  // left out when empty
  std::string note{};      // left out when empty
  std::int64_t managedCount = 0;
  std::int64_t broadcastSentToday = 0;
  std::optional<Task> broadcastTask{};  // null when the account has run none

  static constexpr auto jsonFields() {
    return std::tuple{field("id", &AccountStatus::id),
                      field("name", &AccountStatus::name),
                      field("connected", &AccountStatus::connected),
                      field("selfId", &AccountStatus::selfId),
                      field("nickname", &AccountStatus::nickname),
                      field("state", &AccountStatus::state),
                      field("qr", &AccountStatus::qr),
                      field("pairCode", &AccountStatus::pairCode, kOmitEmpty),
                      field("note", &AccountStatus::note, kOmitEmpty),
                      field("managedCount", &AccountStatus::managedCount),
                      field("broadcastSentToday", &AccountStatus::broadcastSentToday),
                      field("broadcastTask", &AccountStatus::broadcastTask)};
  }
};

}  // namespace bw
