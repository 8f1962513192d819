// Starting with the user's session, in background mode. The state is read back
// from where the platform stores it, never cached. One implementation per
// platform (posix/, windows/).
#pragma once

#include "core/error.hpp"

namespace bw::desktop {

[[nodiscard]] Result<void> autostartSet(bool on);
bool autostartEnabled();

}  // namespace bw::desktop
