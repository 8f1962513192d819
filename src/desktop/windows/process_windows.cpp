// The program's own process on Windows. A windowed program has no console, so
// the end signals are the console's control events when one is attached (a
// start from a terminal, or under a test runner).
#include <windows.h>
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/process.hpp"
#include "winx/shell.hpp"
#include "winx/text.hpp"

namespace bw::desktop {

Result<std::filesystem::path> programFile() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return failf("GetModuleFileName: error {}", GetLastError());
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "Brasswick: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  winx::MsgBox("Brasswick", message, MB_OK | MB_ICONERROR);
  std::_Exit(1);
}

namespace {

// Set by the console's control handler, which gets no context of its own; made
// once and never closed.
HANDLE endRequested() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI onConsoleControl(DWORD) {
  SetEvent(endRequested());
  return TRUE;
}

}  // namespace

void prepareProcess() {
  // Winsock for the panel server and the address checks, for the life of the process.
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  // No system dialog for a missing drive or a failed file open.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  endRequested();
}

// The system heap gives free pages back by itself.
void releaseFreeMemory() {}

void watchSignals(ThreadGroup& tasks, std::function<void()> onSignal) {
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
  tasks.spawn([onSignal = std::move(onSignal)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (WaitForSingleObject(endRequested(), 200) != WAIT_OBJECT_0) continue;
      onSignal();
      return;
    }
  });
}

}  // namespace bw::desktop
