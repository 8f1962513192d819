#include "web/serve_content.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/regular_file.hpp"
#include "core/tokens.hpp"

namespace bw::web {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 7> kWeekdays{
    "Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // 1970-01-01 was a Thursday
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Bytes read from a file per write to the client.
constexpr std::size_t kChunk = 64 * 1024;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

std::optional<std::int64_t> parseDigits(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.front() == '-') return std::nullopt;
  return v;
}

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// What a Range value asks of a file.
struct RangeRequest {
  enum Kind {
    Whole,          // no Range, or one that cannot be parsed: HTTP says to ignore it
    Unsatisfiable,  // no range overlaps the file (416)
    Parts,
  } kind = Whole;
  std::vector<ByteRange> ranges{};
};

// Parses the byte ranges of a Range value against a file of `size` bytes.
// nullopt: the value is malformed; an empty list: no range overlaps the file.
std::optional<std::vector<ByteRange>> parseByteRanges(std::string_view value, std::int64_t size) {
  std::vector<ByteRange> ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  value.remove_prefix(kPrefix.size());
  bool any = false;  // a range was given at all
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view part = trimBlanks(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (part.empty()) continue;
    any = true;
    auto dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view first = trimBlanks(part.substr(0, dash));
    std::string_view last = trimBlanks(part.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // "-n": the last n bytes.
      auto n = parseDigits(last);
      if (!n) return std::nullopt;
      // "-0" asks for nothing and so overlaps nothing.
      if (*n == 0 || size == 0) continue;
      r.start = size - std::min(*n, size);
      r.length = size - r.start;
    } else {
      auto start = parseDigits(first);
      if (!start) return std::nullopt;
      if (*start >= size) continue;
      r.start = *start;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        auto end = parseDigits(last);
        if (!end || *end < *start) return std::nullopt;
        r.length = std::min(*end, size - 1) - r.start + 1;
      }
    }
    ranges.push_back(r);
  }
  if (!any) return std::nullopt;
  return ranges;
}

RangeRequest parseRanges(std::string_view value, std::int64_t size) {
  if (value.empty()) return {};
  auto ranges = parseByteRanges(value, size);
  if (!ranges) return {};
  if (ranges->empty()) return {.kind = RangeRequest::Unsatisfiable};
  return {.kind = RangeRequest::Parts, .ranges = std::move(*ranges)};
}

std::string contentRange(const ByteRange& r, std::int64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

}  // namespace

std::string formatHttpDate(std::int64_t seconds) {
  std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  std::int64_t rest = seconds - days * 86400;
  Civil c = civilFromDays(days);
  auto weekday = static_cast<std::size_t>(((days % 7) + 7) % 7);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kWeekdays[weekday], c.day,
                     kMonths[c.month - 1], c.year, rest / 3600, rest / 60 % 60, rest % 60);
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  // Only the preferred form, "Sun, 06 Nov 1994 08:49:37 GMT", which every
  // browser sends.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT" ||
      text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  auto day = parseDigits(text.substr(5, 2));
  auto year = parseDigits(text.substr(12, 4));
  auto hour = parseDigits(text.substr(17, 2));
  auto minute = parseDigits(text.substr(20, 2));
  auto second = parseDigits(text.substr(23, 2));
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == text.substr(8, 3)) month = i + 1;
  }
  if (!day || !year || !hour || !minute || !second || month == 0 || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  return daysFromCivil(*year, month, static_cast<unsigned>(*day)) * 86400 + *hour * 3600 +
         *minute * 60 + *second;
}

std::vector<ContentPiece> planContent(const Request& req, Response& res, const ContentInfo& info) {
  const std::int64_t size = info.size;
  res.headers.set("Accept-Ranges", "bytes");
  if (info.modified > 0) res.headers.set("Last-Modified", formatHttpDate(info.modified));

  if (info.modified > 0 && !req.headers.has("If-None-Match")) {
    auto since = parseHttpDate(req.headers.get("If-Modified-Since"));
    if (since && info.modified <= *since) {
      res.status = 304;
      return {};
    }
  }

  std::string rangeValue = req.headers.get("Range");
  if (std::string ifRange = req.headers.get("If-Range"); !ifRange.empty()) {
    // Only the date form can match: the files carry no entity tags.
    auto at = parseHttpDate(ifRange);
    if (!at || *at != info.modified) rangeValue.clear();
  }
  RangeRequest asked = parseRanges(rangeValue, size);
  if (asked.kind == RangeRequest::Unsatisfiable) {
    res.status = 416;
    res.headers.set("Content-Range", fmt::format("bytes */{}", size));
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.body = "invalid range\n";
    return {};
  }
  const std::vector<ByteRange>& ranges = asked.ranges;
  std::int64_t total = 0;
  for (const auto& r : ranges) total += r.length;
  if (ranges.empty() || total > size) {
    // No range, or ranges that ask for more than the file: send it whole.
    res.status = 200;
    res.headers.set("Content-Type", info.type);
    return {ContentPiece{.start = 0, .length = size}};
  }
  res.status = 206;
  if (ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    res.headers.set("Content-Type", info.type);
    res.headers.set("Content-Range", contentRange(r, size));
    return {ContentPiece{.start = r.start, .length = r.length}};
  }
  std::string boundary = randToken(15);
  res.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  std::vector<ContentPiece> pieces;
  std::string_view before;  // ends the bytes of the part before
  for (const auto& r : ranges) {
    pieces.push_back({fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", before,
                                  boundary, contentRange(r, size), info.type),
                      r.start, r.length});
    before = "\r\n";
  }
  pieces.push_back({fmt::format("\r\n--{}--\r\n", boundary), 0, 0});
  return pieces;
}

namespace {

// The pieces of an answer, read from the open file a chunk at a time.
class FileSource final : public BodySource {
 public:
  FileSource(RegularFile file, std::vector<ContentPiece> pieces)
      : file_(std::move(file)), pieces_(std::move(pieces)) {}

  Pull pull(std::string& out, const Wake&) override {
    while (next_ < pieces_.size()) {
      ContentPiece& p = pieces_[next_];
      if (!p.text.empty()) {
        out = std::move(p.text);
        p.text.clear();
        return Pull::More;
      }
      if (p.length == 0) {
        ++next_;
        continue;
      }
      out.resize(static_cast<std::size_t>(std::min<std::int64_t>(p.length, kChunk)));
      auto got = file_.readAt(p.start, out.data(), out.size());
      // A file cut short meanwhile ends the answer early; the server then
      // closes the connection rather than send less than it announced.
      if (!got || *got == 0) {
        out.clear();
        return Pull::End;
      }
      out.resize(*got);
      p.start += static_cast<std::int64_t>(*got);
      p.length -= static_cast<std::int64_t>(*got);
      if (p.length == 0) ++next_;
      return Pull::More;
    }
    return Pull::End;
  }

 private:
  RegularFile file_;
  std::vector<ContentPiece> pieces_;
  std::size_t next_ = 0;
};

}  // namespace

Result<void> serveFile(const Request& req, Response& res, const fs::path& path,
                       std::string_view type) {
  // Never through a symbolic link (it could point anywhere on the machine), nor
  // from a FIFO or device, which could hold the answer forever.
  auto file = RegularFile::open(path);
  if (!file) return std::unexpected(file.error());
  // The size and time of what was opened, not of whatever the name points to by now.
  ContentInfo info{.type = std::string(type), .size = file->size(), .modified = file->modified()};
  auto pieces = planContent(req, res, info);
  std::uint64_t total = 0;
  for (const auto& p : pieces) total += p.text.size() + static_cast<std::uint64_t>(p.length);
  if (total == 0) return {};

  res.sourceLength = total;
  res.source = std::make_shared<FileSource>(std::move(*file), std::move(pieces));
  return {};
}

}  // namespace bw::web
