// The engine folder as the installer carries it: a tar archive in the form GNU
// tar writes (`tar --format=gnu`), read piece by piece as it is decompressed.
// Only folders, regular files and GNU long names are taken; every path must be
// relative and stay inside the folder it is unpacked into (no "..", no drive,
// no backslash). Anything else, a bad header checksum or a cut archive is an
// error: the archive is damaged.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.hpp"

namespace bw::setup {

// What the archive holds, in its order. Paths are UTF-8 with "/" between parts.
class ArchiveSink {
 public:
  virtual ~ArchiveSink() = default;
  virtual Result<> folder(const std::string& path) = 0;
  // The file's bytes follow in data() calls (none when it is empty), then endFile().
  virtual Result<> beginFile(const std::string& path, std::uint64_t size) = 0;
  virtual Result<> data(std::span<const char> bytes) = 0;
  virtual Result<> endFile() = 0;
};

class ArchiveReader {
 public:
  explicit ArchiveReader(ArchiveSink& sink) : sink_(sink) {}

  // The next bytes of the archive, in pieces of any size.
  Result<> feed(std::span<const char> bytes);
  // After the last piece: an error unless the archive's end marker came.
  Result<> finish() const;

 private:
  enum class State { Header, FileData, LongName, Padding, End };

  Result<> header();

  ArchiveSink& sink_;
  State state_ = State::Header;
  std::string block_;          // the header being gathered
  std::uint64_t left_ = 0;     // of the file, long name or padding
  std::uint64_t padding_ = 0;  // to the next 512-byte block after the data
  std::string longName_;       // a GNU long name for the next entry
  bool haveLongName_ = false;
};

// Whether `path` (as an archive names it) stays inside the folder it is unpacked into.
bool safeArchivePath(const std::string& path);

}  // namespace bw::setup
