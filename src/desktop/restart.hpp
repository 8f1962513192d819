// Starting the program again: a new process of the program file takes over from
// this one. One implementation per platform (posix/, windows/).
#pragma once

#include <string>
#include <vector>

namespace bw::desktop {

// Starts the program file again with "/restarted", "/key=<startKey>" and
// `extraArgs`. False when the new process cannot be started. The new process
// inherits no socket or lock of this one; it waits for this one to end (the
// single-instance lock and the panel's port), so the caller ends this process
// next, in the orderly way.
bool startAgain(const std::string& startKey, const std::vector<std::string>& extraArgs);

}  // namespace bw::desktop
