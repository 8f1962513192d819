// Named mutexes and top-level windows of other processes: what a program needs
// to run once per session and to reach its running instance.
//
// Thread-safe except FocusWindow, which keeps its search in process-wide state
// for the enumeration callback: its callers must not run it on two threads at once.
#pragma once

#include <cstdint>
#include <string_view>

// <windows.h> defines this name as a macro of its wide-character function.
#undef FindWindow

namespace bw::winx {

// A top-level window's handle (HWND) as a number; 0 is none.
using WindowHandle = std::uintptr_t;

// Creates the named mutex, not owned, and keeps its handle for the life of the
// process. False only when it already existed (another process holds it); a
// mutex that cannot be created counts as taken.
bool AcquireMutex(std::string_view name);

// The top-level window of class `windowClass`, or 0.
WindowHandle FindWindow(std::string_view windowClass);

// Brings forward the first visible top-level window of class `windowClass` whose
// title contains `titlePart` (restoring it when minimised). False when there is none.
bool FocusWindow(std::string_view windowClass, std::string_view titlePart);

}  // namespace bw::winx
