// The installer's cargo, read from its own file: the icon file and the main
// program, which is decompressed while it is written (payload_layout.hpp says
// where both sit).
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "setup/files.hpp"
#include "setup/payload_layout.hpp"

namespace bw::setup {

class Payload {
 public:
  // Opens `installer` and checks that its trailer describes a gzip stream. The
  // errors are in English, as the underlying error of a damaged installer.
  static Result<Payload> open(const std::filesystem::path& installer);

  Result<> writeIcon(File& out) const;
  // Fails on any damage: a bad header, a wrong checksum or length, a cut stream,
  // or data after its end.
  Result<> writeProgram(File& out) const;

 private:
  Payload(File file, PayloadLayout layout) : file_(std::move(file)), layout_(layout) {}
  File file_;
  PayloadLayout layout_;
};

}  // namespace bw::setup
