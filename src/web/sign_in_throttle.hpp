// Slows down password guessing: every sign-in attempt counts against a budget
// until one succeeds. After kFreeAttempts within a minute, the next attempt
// must wait 1 s after the last one, then 2 s, 4 s, ... at most 60 s; an attempt
// sooner is refused without looking at the password, so a right guess is not
// learnt sooner either. A success clears the budget (on the shared one below,
// it only gives back its own attempt); so does a minute without attempts once
// the wait is over.
//
// Budgets (budgetFor): a browser with a valid device cookie has its own, so
// guessing elsewhere cannot lock the operator out; every loopback address
// shares one, since any of 127.0.0.0/8 is this machine and a new one must not
// buy new guesses; any other address has its own.
// Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"

namespace bw::web {

class SignInThrottle {
 public:
  static constexpr int kFreeAttempts = 5;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kLongestWait{60};

  // REQUIRES: `clock` outlives this object.
  explicit SignInThrottle(const Clock& clock) : clock_(clock) {}

  // The budget of an attempt from the peer address `remoteAddr` that brings the
  // valid device cookie of `device` (nullopt: none).
  static std::string budgetFor(std::string_view remoteAddr,
                               const std::optional<std::string>& device);

  // Counts an attempt against `budget` and returns zero, or, when the budget
  // must wait, counts nothing and returns how long is left (whole seconds,
  // rounded up).
  std::chrono::seconds attempt(std::string_view budget);
  // The attempt counted last on `budget` was right: the budget starts afresh, or,
  // for the shared budget, that attempt no longer counts.
  void succeeded(std::string_view budget);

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
  Mutex mu_;
  std::map<std::string, Record, std::less<>> records_ BW_GUARDED_BY(mu_);
};

}  // namespace bw::web
