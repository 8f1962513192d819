#include "setup/archive.hpp"

#include <algorithm>
#include <string_view>

namespace bw::setup {
namespace {

constexpr std::size_t kBlock = 512;

std::string_view field(std::string_view block, std::size_t offset, std::size_t length) {
  auto text = block.substr(offset, length);
  return text.substr(0, std::min(text.find('\0'), text.size()));
}

// An octal number field: digits, padded by spaces or NULs.
bool octal(std::string_view text, std::uint64_t& value) {
  value = 0;
  bool any = false;
  for (char c : text) {
    if (c == ' ' || c == '\0') {
      if (any) break;
      continue;
    }
    if (c < '0' || c > '7' || value > (~0ull >> 3)) return false;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    any = true;
  }
  return any;
}

bool checksumHolds(std::string_view block) {
  std::uint64_t stored = 0;
  if (!octal(block.substr(148, 8), stored)) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum == stored;
}

std::uint64_t paddingAfter(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

}  // namespace

bool safeArchivePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      if (c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

Result<> ArchiveReader::feed(std::span<const char> bytes) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::Header: {
        auto take = std::min(bytes.size(), kBlock - block_.size());
        block_.append(bytes.data(), take);
        bytes = bytes.subspan(take);
        if (block_.size() == kBlock) {
          if (auto read = header(); !read) return read;
          block_.clear();
        }
        break;
      }
      case State::FileData:
      case State::LongName: {
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), left_));
        if (state_ == State::FileData) {
          if (auto written = sink_.data(bytes.first(take)); !written) return written;
        } else {
          longName_.append(bytes.data(), take);
        }
        bytes = bytes.subspan(take);
        left_ -= take;
        if (left_ == 0) {
          if (state_ == State::FileData) {
            if (auto ended = sink_.endFile(); !ended) return ended;
          } else {
            longName_.resize(std::min(longName_.find('\0'), longName_.size()));
            haveLongName_ = true;
          }
          left_ = padding_;
          state_ = left_ ? State::Padding : State::Header;
        }
        break;
      }
      case State::Padding: {
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), left_));
        bytes = bytes.subspan(take);
        left_ -= take;
        if (left_ == 0) state_ = State::Header;
        break;
      }
      case State::End:
        // What follows the end marker is the archive's zero padding, nothing else.
        if (std::any_of(bytes.begin(), bytes.end(), [](char c) { return c != '\0'; })) {
          return fail("archive: data after its end");
        }
        return {};
    }
  }
  return {};
}

Result<> ArchiveReader::header() {
  std::string_view block = block_;
  if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) {
    if (haveLongName_) return fail("archive: a long name without its entry");
    state_ = State::End;
    return {};
  }
  if (!checksumHolds(block)) return fail("archive: bad header checksum");
  std::uint64_t size = 0;
  if (!octal(block.substr(124, 12), size)) return fail("archive: bad entry size");
  char type = block[156];
  std::string path;
  if (haveLongName_) {
    path = std::exchange(longName_, {});
    haveLongName_ = false;
  } else {
    path = std::string(field(block, 0, 100));
    // The POSIX form splits a long path into a prefix and a name.
    if (block.substr(257, 6) == std::string_view("ustar\0", 6)) {
      if (auto prefix = field(block, 345, 155); !prefix.empty()) {
        path = std::string(prefix) + "/" + path;
      }
    }
  }
  padding_ = paddingAfter(size);
  if (type == 'L') {
    if (size == 0 || size > 64 * 1024) return fail("archive: bad long name");
    longName_.clear();
    left_ = size;
    state_ = State::LongName;
    return {};
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!safeArchivePath(path)) return fail("archive: unsafe path " + path);
  if (type == '5') {
    if (size != 0) return fail("archive: a folder with data");
    return sink_.folder(path);
  }
  if (type != '0' && type != '\0') {
    return fail(std::string("archive: unsupported entry type for ") + path);
  }
  if (auto begun = sink_.beginFile(path, size); !begun) return begun;
  if (size == 0) {
    if (auto ended = sink_.endFile(); !ended) return ended;
    return {};
  }
  left_ = size;
  state_ = State::FileData;
  return {};
}

Result<> ArchiveReader::finish() const {
  if (state_ != State::End) return fail("archive: cut short");
  return {};
}

}  // namespace bw::setup
