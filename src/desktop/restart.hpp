// Starting the program again: a new process of the program file takes over from
// this one. One implementation per platform (posix/, windows/).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bw::desktop {

// Starts the program file again with "/restarted", "/key=<startKey>" and
// `extraArgs`, runs `beforeExit` and ends this process with code 0. Returns (and
// this process keeps running) when the new process cannot be started. The new
// process inherits no socket or lock of this one.
void restartSelf(const std::string& startKey, const std::vector<std::string>& extraArgs,
                 const std::function<void()>& beforeExit);

}  // namespace bw::desktop
