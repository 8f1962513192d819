#include "setup/payload.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace bw::setup {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

}  // namespace

Result<Payload> Payload::open(const std::filesystem::path& installer) {
  auto file = File::openRead(installer);
  if (!file) return std::unexpected(file.error());
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  if (*size < kTrailerSize) return fail("no data found at the end of the installer");
  std::string trailer(kTrailerSize, '\0');
  if (auto read = file->readAt(*size - kTrailerSize, trailer); !read) {
    return std::unexpected(read.error());
  }
  auto layout = parseTrailer(trailer, *size);
  if (!layout) return std::unexpected(layout.error());
  for (auto [offset, size] : {std::pair(layout->programOffset, layout->programSize),
                              std::pair(layout->engineOffset, layout->engineSize)}) {
    std::array<char, 3> magic{};
    if (size < magic.size()) return fail("gzip: invalid header");
    if (auto read = file->readAt(offset, magic); !read) return std::unexpected(read.error());
    if (magic != std::array<char, 3>{'\x1f', '\x8b', '\x08'}) return fail("gzip: invalid header");
  }
  return Payload(std::move(*file), *layout);
}

Result<> Payload::writeIcon(File& out) const {
  std::string icon(layout_.iconSize, '\0');
  if (auto read = file_.readAt(layout_.iconOffset, icon); !read) return read;
  return out.write(icon);
}

Result<> Payload::writeProgram(File& out) const {
  return inflateStream(layout_.programOffset, layout_.programSize,
                       [&](std::span<const char> piece) { return out.write(piece); });
}

Result<> Payload::unpackEngine(ArchiveSink& sink) const {
  ArchiveReader reader(sink);
  if (auto read = inflateStream(layout_.engineOffset, layout_.engineSize,
                                [&](std::span<const char> piece) { return reader.feed(piece); });
      !read) {
    return read;
  }
  return reader.finish();
}

Result<> Payload::inflateStream(std::uint64_t offset, std::uint64_t size,
                                const std::function<Result<>(std::span<const char>)>& take) const {
  z_stream stream{};
  // 16 + 15: a gzip wrapper and the largest window.
  if (inflateInit2(&stream, 16 + 15) != Z_OK) return fail("gzip: cannot start decompression");
  struct End {
    z_stream& stream;
    ~End() { inflateEnd(&stream); }
  } end{stream};

  std::string input(kChunk, '\0');
  std::string output(kChunk, '\0');
  std::uint64_t left = size;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    if (stream.avail_in == 0) {
      if (left == 0) return fail("gzip: unexpected end of stream");
      auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
      if (auto read = file_.readAt(offset, std::span(input).first(chunk)); !read) return read;
      offset += chunk;
      left -= chunk;
      stream.next_in = reinterpret_cast<Bytef*>(input.data());
      stream.avail_in = static_cast<uInt>(chunk);
    }
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      return fail(std::string("gzip: ") + (stream.msg ? stream.msg : "damaged stream"));
    }
    auto produced = output.size() - stream.avail_out;
    if (auto taken = take(std::span(output).first(produced)); !taken) return taken;
  }
  if (stream.avail_in != 0 || left != 0) return fail("gzip: data after the end of the stream");
  return {};
}

}  // namespace bw::setup
