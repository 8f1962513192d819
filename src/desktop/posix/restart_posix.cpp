#include <vector>

#include <spawn.h>

#include "desktop/process.hpp"
#include "desktop/restart.hpp"

extern char** environ;

namespace bw::desktop {

bool startAgain(const std::string& startKey, const std::vector<std::string>& extraArgs) {
  auto program = programFile();
  if (!program) return false;
  std::string path = program->string();
  std::string restarted = "/restarted";
  std::string key = "/key=" + startKey;
  std::vector<std::string> extra = extraArgs;
  std::vector<char*> argv{path.data(), restarted.data(), key.data()};
  for (auto& arg : extra) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The new process must not inherit this one's sockets (open pages would
  // otherwise keep talking to a connection nobody serves) or its lock.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

}  // namespace bw::desktop
