// The program's own process: its program file, the set-up before any thread
// starts, the end signals, and ending at a start-up failure. One implementation
// per platform (posix/, windows/), chosen by the build.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/thread_group.hpp"

namespace bw::desktop {

// Path of the running program file.
Result<std::filesystem::path> programFile();

// Process set-up that must happen before any thread starts (signal masks and the
// like).
void prepareProcess();

// Hands the memory that the allocator holds free back to the system, so what
// a burst of work freed does not stay resident. Called every few seconds. (A
// no-op where the allocator does so by itself.)
void releaseFreeMemory();

// Runs `onSignal` once, on the first interrupt or terminate signal (it starts
// the program's orderly end). Runs on a thread of `threads` until then or until
// the group stops.
void watchSignals(ThreadGroup& threads, std::function<void()> onSignal);

// Shows a start-up failure to the operator and ends the process with exit code 1.
[[noreturn]] void fatal(std::string_view message);

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace bw::desktop
