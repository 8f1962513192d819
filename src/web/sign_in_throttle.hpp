// Slows down password guessing: every sign-in attempt of a client (address)
// counts until one succeeds. After kFreeAttempts within a minute, the next
// attempt must wait 1 s after the last one, then 2 s, 4 s, ... at most 60 s; an
// attempt sooner is refused without looking at the password. A success, or a
// minute without attempts once the wait is over, clears the client's record:
// the operator is never locked out for longer than a minute.
// Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/thread_annotations.hpp"

namespace bw::web {

class SignInThrottle {
 public:
  static constexpr int kFreeAttempts = 5;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kLongestWait{60};

  // REQUIRES: `clock` outlives this object.
  explicit SignInThrottle(const Clock& clock) : clock_(clock) {}

  // Counts an attempt of `client` and returns zero, or, when the client must
  // wait, counts nothing and returns how long is left (whole seconds, rounded up).
  std::chrono::seconds attempt(std::string_view client);
  // The attempt was right: the client starts afresh.
  void succeeded(std::string_view client);

 private:
  struct Record {
    int attempts = 0;
    SteadyTime last{};
  };
  static Duration delayAfter(int attempts);
  static bool forgotten(const Record& record, SteadyTime now) {
    return now >= record.last + delayAfter(record.attempts) + kWindow;
  }

  const Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Record, std::less<>> records_ BW_GUARDED_BY(mu_);
};

}  // namespace bw::web
