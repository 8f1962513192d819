// Serving the bytes of one file as a standard file server does, for the
// front-end's embedded files and for media files on disk alike: Last-Modified
// with If-Modified-Since (304), byte ranges with If-Range (206, several ranges
// as multipart/byteranges, 416 for ranges that do not fit; a Range value that
// cannot be parsed is ignored, as HTTP says). HEAD gets the status
// and headers of GET; the server leaves the body out. Stateless; safe on any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "web/http.hpp"

namespace bw::web {

// What the answer needs to know of the file.
struct ContentInfo {
  std::string type{};         // Content-Type of the file's bytes
  std::int64_t size = 0;      // in bytes
  std::int64_t modified = 0;  // seconds since the epoch; 0: unknown (no Last-Modified, no 304)
};

// One piece of an answer's body: `text`, then `length` bytes of the file from `start`.
struct ContentPiece {
  std::string text{};
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// Sets the status and headers of the answer to `req` and returns its body as
// pieces, in order: the whole file, one range, or the parts of a multipart
// answer. A 304 and a 416 are complete as set (no pieces).
std::vector<ContentPiece> planContent(const Request& req, Response& res, const ContentInfo& info);

// Serves the regular file at `path` with `type`, its modification time and
// ranges as above, streaming the bytes from the file (never loading it whole).
// The file is opened here (as RegularFile does) and closed when the answer has
// been written. An error when it cannot be opened or is not a regular file (a
// symbolic link is not followed, a FIFO or device not waited on); the answer is
// untouched.
[[nodiscard]] Result<void> serveFile(const Request& req, Response& res,
                                     const std::filesystem::path& path, std::string_view type);

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since the epoch, and back.
std::string formatHttpDate(std::int64_t seconds);
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace bw::web
