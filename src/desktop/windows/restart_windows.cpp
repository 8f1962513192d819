#include <windows.h>

#include "desktop/process.hpp"
#include "desktop/restart.hpp"
#include "desktop/windows/spawn.hpp"

namespace bw::desktop {

bool startAgain(const std::string& startKey, const std::vector<std::string>& extraArgs) {
  auto program = programFile();
  if (!program) return false;
  std::vector<std::string> args{"/restarted", "/key=" + startKey};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // No handle is inherited: the listening socket and the mutex stay this
  // process's, and the new one waits for both.
  STARTUPINFOW startup{};
  auto started = spawnProcess(*program, args, program->parent_path(), startup, false);
  if (!started) return false;
  CloseHandle(started->hThread);
  CloseHandle(started->hProcess);
  return true;
}

}  // namespace bw::desktop
