/*
 * Turns a configured reply into the text to send, in two steps a caller chains: pickReply chooses
 * one alternative, then fillTemplate puts the member's details into it. Splitting works on views
 * into the configured text, and just the chosen piece is copied. The random source is either
 * passed in or kept per thread.
 */
#include "automation/reply_text.hpp"

#include <array>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace bw {

namespace {

// The carriage return is included so that separators are also found in text with Windows line
// ends.
bool isAsciiBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f'; }

// A line that only holds three or more dashes, blanks around them allowed.
bool isSeparator(std::string_view line) {
  while (!line.empty() && isAsciiBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && isAsciiBlank(line.back())) line.remove_suffix(1);
  return line.size() >= 3 && line.find_first_not_of('-') == std::string_view::npos;
}

// The pieces point into `text` and are valid as long as it is. For "A\n---\nB" the separator line
// spans 2 to 5: close(2) stores "A", the next piece starts at 5, and the last close trims "\nB" to
// "B".
std::vector<std::string_view> alternatives(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pieceStart = 0;
  auto close = [&](std::size_t end) {
    std::string_view piece = trimSpace(text.substr(pieceStart, end - pieceStart));
    if (!piece.empty()) pieces.push_back(piece);
  };
  std::size_t lineStart = 0;
  while (lineStart <= text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    if (isSeparator(text.substr(lineStart, lineEnd - lineStart))) {
      close(lineStart);
      pieceStart = lineEnd;
    }
    lineStart = lineEnd + 1;
  }
  // The piece after the last separator has no separator to end it; a text without separators is
  // stored whole here.
  close(text.size());
  return pieces;
}

}  // namespace

std::string pickReply(std::string_view text, std::minstd_rand& dice) {
  std::vector<std::string_view> pieces = alternatives(text);
  // Without this return, size() - 1 would wrap around to a huge upper bound.
  if (pieces.empty()) return {};
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  return std::string(pieces[pick(dice)]);
}

std::string pickReply(std::string_view text) {
  // Seeded once per thread, so callers on different threads share no generator and need no lock.
  thread_local std::minstd_rand dice{std::random_device{}()};
  return pickReply(text, dice);
}

std::string fillTemplate(std::string_view text, const Frame& frame) {
  std::string number = std::to_string(frame.userID);
  std::string name =
      frame.sender.nickname.empty() ? "+" + number : fullWidthBrackets(frame.sender.nickname);
  const std::array<std::pair<std::string_view, std::string>, 4> fills{{
      {"{at}", "[CQ:at,qq=" + number + "]"},
      {"{qq}", number},
      {"{phone}", number},
      {"{name}", name},
  }};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool filled = false;
    if (text[i] == '{') {
      for (const auto& [placeholder, value] : fills) {
        if (text.substr(i).starts_with(placeholder)) {
          out += value;
          i += placeholder.size();
          filled = true;
          break;
        }
      }
    }
    // A brace that opens no known placeholder is copied like any other character, so "{foo}" stays
    // as it is.
    if (!filled) out += text[i++];
  }
  return out;
}

}  // namespace bw
