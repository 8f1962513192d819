// A helper program that this one starts and talks to: the parent writes the
// child's standard input and reads its standard output and standard error
// (the WhatsApp engine runs this way) over pipes that hold about a mebibyte
// each way. One implementation per platform.
//
// Thread-safe: write, closeInput, kill and exited may be called from any
// thread; read and readErr each from one reading thread at a time. A write
// blocks while the child does not read; kill never waits for it, and a write
// that blocks fails once the child has ended (closeInput waits for it).
// Destroying it kills a child that still runs and reaps it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace bw::desktop {

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  // Writes all of `bytes` to the child's standard input. Fails once the child
  // has closed it or ended, without a signal that would end this program.
  [[nodiscard]] virtual Result<void> write(std::string_view bytes) = 0;

  // Ends the child's standard input: the child reads the end of its input.
  virtual void closeInput() = 0;

  // Waits until the child writes to its standard output (readErr: standard
  // error) and returns what came; empty once that output has ended (the child
  // closed it, ended or was killed).
  virtual std::string read() = 0;
  virtual std::string readErr() = 0;

  // Ends the child at once; its outputs end.
  virtual void kill() = 0;

  // The exit code once the child has ended (128 + the signal's number when a
  // signal ended it), nothing while it runs. Never waits.
  virtual std::optional<int> exited() = 0;

  // The operating system's id of the child.
  virtual long id() const = 0;
};

// Starts `program` (looked up on PATH when it names no folder) with `args`, in
// the folder `workDir`. Fails when it cannot be started.
[[nodiscard]] Result<std::unique_ptr<ChildProcess>> startChild(
    const std::string& program, const std::vector<std::string>& args,
    const std::filesystem::path& workDir);

// The full path of the program `name` found on PATH, or nothing.
std::optional<std::filesystem::path> findOnPath(std::string_view name);

}  // namespace bw::desktop
