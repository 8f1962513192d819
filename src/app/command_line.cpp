/*
 * Turns the arguments into one record in a single pass, comparing the switches in lower case but
 * taking the key from the untouched argument, so that its letter case survives.
 */
#include "app/command_line.hpp"

#include "core/text.hpp"

namespace bw {

CommandLine parseCommandLine(std::span<const std::string_view> args) {
  CommandLine cl;
  for (std::string_view arg : args) {
    std::string lower = toLowerAscii(arg);
    if (lower == "-background" || lower == "/background" || lower == "--background") {
      cl.background = true;
    } else if (lower == "/restarted") {
      cl.restarted = true;
    } else if (lower == "--simulate") {
      cl.simulate = true;
    } else if (arg.starts_with("/key=") && arg.size() > 5) {
      // "/key=aB3" gives "aB3"; a bare "/key=" is ignored, and the last of several keys wins.
      cl.startKey = arg.substr(5);
    }
  }
  return cl;
}

}  // namespace bw
