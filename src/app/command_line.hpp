// The program's command line. Unknown arguments are ignored.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace bw {

struct CommandLine {
  bool background = false;  // "-background", "/background", "--background" (any case)
  bool restarted = false;   // "/restarted" (any case): started by the program's own restart
  std::string startKey;     // "/key=<key>" (case-sensitive); empty: make a new one
  bool simulate = false;    // "--simulate" (any case): run on the built-in simulated network
};

// `args` are the arguments after the program name.
CommandLine parseCommandLine(std::span<const std::string_view> args);

}  // namespace bw
