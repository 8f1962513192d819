// The installer's cargo, read from its own file: the icon file, the main
// program and the engine folder, both decompressed while they are written
// (payload_layout.hpp says where each sits).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "core/error.hpp"
#include "setup/archive.hpp"
#include "setup/files.hpp"
#include "setup/payload_layout.hpp"

namespace bw::setup {

class Payload {
 public:
  // Opens `installer` and checks that its trailer describes two gzip streams. The
  // errors are in English, as the underlying error of a damaged installer.
  static Result<Payload> open(const std::filesystem::path& installer);

  Result<> writeIcon(File& out) const;
  // Fails on any damage: a bad header, a wrong checksum or length, a cut stream,
  // or data after its end.
  Result<> writeProgram(File& out) const;
  // The engine folder's entries in turn, with the same checks on its stream and
  // those of the archive's form.
  Result<> unpackEngine(ArchiveSink& sink) const;

 private:
  Payload(File file, PayloadLayout layout) : file_(std::move(file)), layout_(layout) {}
  // Decompresses the gzip stream of `size` bytes at `offset`, handing each
  // decompressed piece to `take`.
  Result<> inflateStream(std::uint64_t offset, std::uint64_t size,
                         const std::function<Result<>(std::span<const char>)>& take) const;
  File file_;
  PayloadLayout layout_;
};

}  // namespace bw::setup
