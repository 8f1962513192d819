// Sign-in sessions: a table from session id to expiry, in memory only, so a
// restart ends every session. A session lasts 12 hours from its start; using it
// does not extend it. There is no cap on the number of sessions.
// Thread-safe: `mu_` guards the table for each whole operation, and no other
// lock is taken while it is held.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"

namespace bw::web {

class SessionTable {
 public:
  static constexpr std::chrono::seconds kLifetime{43200};

  // REQUIRES: `clock` outlives the table.
  explicit SessionTable(const Clock& clock) : clock_(clock) {}

  // Makes a new session (24 random bytes, 32 URL-safe characters) after
  // removing every expired one, and returns its id.
  std::string start();

  // Whether `id` names a live session. An unknown or expired id is removed.
  bool check(std::string_view id);

  // Ends the session (nothing happens for an unknown id).
  void end(std::string_view id);

  std::size_t size() const;

 private:
  const Clock& clock_;
  mutable Mutex mu_;
  std::unordered_map<std::string, SteadyTime> expiry_ BW_GUARDED_BY(mu_);
};

}  // namespace bw::web
