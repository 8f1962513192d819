/*
 * Reads and writes CQ codes. parseOut walks the text once, lets matchCode recognise a code at each
 * "[CQ:", and reads its value through cqParam, collecting plain text, mentions and media
 * separately. Anything matchCode refuses stays in the text as ordinary characters. cqEscape is the
 * inverse of the unescaping in cqParam.
 */
#include "actions/cq.hpp"

#include <charconv>

#include "core/text.hpp"

namespace bw {

std::string cqParam(std::string_view params, std::string_view key) {
  while (true) {
    // Splitting comes before unescaping, so a comma written as "&#44;" stays inside its value. A
    // piece without "=" is passed over.
    auto comma = params.find(',');
    std::string_view piece = params.substr(0, comma);
    if (auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == key) {
      std::string_view value = piece.substr(eq + 1);
      std::string out;
      // One pass from left to right, and replaced text isn't read again: "&amp;#44;" yields "&"
      // and then the plain "#44;", so the result is "&#44;" and not a comma.
      for (std::size_t i = 0; i < value.size();) {
        static constexpr std::pair<std::string_view, char> kEscapes[] = {
            {"&#44;", ','}, {"&#91;", '['}, {"&#93;", ']'}, {"&amp;", '&'}};
        bool replaced = false;
        for (const auto& [escape, plain] : kEscapes) {
          if (value.substr(i).starts_with(escape)) {
            out += plain;
            i += escape.size();
            replaced = true;
            break;
          }
        }
        if (!replaced) out += value[i++];
      }
      return out;
    }
    if (comma == std::string_view::npos) return {};
    params.remove_prefix(comma + 1);
  }
}

std::string cqEscape(std::string_view value) {
  std::string out;
  // Works on the input characters alone, so the "&" of an escape just written isn't escaped a
  // second time.
  for (char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case ',':
        out += "&#44;";
        break;
      case '[':
        out += "&#91;";
        break;
      case ']':
        out += "&#93;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// A match of "\[CQ:(image|video|at),([^\]]*)\]" at `pos`: the type and the
// parameter list, and where the match ends.
struct CodeMatch {
  // params is a view into the searched text and is valid only as long as that text.
  std::string_view type, params;
  std::size_t end;
};

std::optional<CodeMatch> matchCode(std::string_view text, std::size_t pos) {
  static constexpr std::string_view kTypes[] = {"image", "video", "at"};
  std::string_view rest = text.substr(pos);
  if (!rest.starts_with("[CQ:")) return std::nullopt;
  rest.remove_prefix(4);
  for (std::string_view type : kTypes) {
    // The comma must follow directly, so a longer type name that merely begins with "at" isn't
    // taken for a mention.
    if (!rest.starts_with(type) || rest.size() <= type.size() || rest[type.size()] != ',') continue;
    std::string_view after = rest.substr(type.size() + 1);
    auto close = after.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[CQ:at,qq=5]" at 0 this is 4 + 2 + 1 + 4 + 1 = 12, one past the bracket.
    std::size_t end = pos + 4 + type.size() + 1 + close + 1;
    return CodeMatch{type, after.substr(0, close), end};
  }
  return std::nullopt;
}

std::optional<std::int64_t> parseDecimal(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits: "all", "12a", an empty value and an overflow give
  // nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

ParsedOut parseOut(std::string_view text, const MemberLookup& findMember) {
  ParsedOut out;
  std::string body;
  std::size_t copied = 0;
  for (std::size_t pos = text.find("[CQ:"); pos != std::string_view::npos;
       pos = text.find("[CQ:", pos)) {
    auto code = matchCode(text, pos);
    if (!code) {
      // Steps past the opening only; copied stays behind, so the refused code is appended later
      // with the text around it.
      pos += 4;
      continue;
    }
    body.append(text.substr(copied, pos - copied));
    if (code->type == "at") {
      auto qq = parseDecimal(cqParam(code->params, "qq"));
      if (qq && *qq != 0) {
        if (auto member = findMember(*qq)) {
          body += "@" + member->user;
          out.mentions.push_back(*member);
        } else {
          body += "@" + std::to_string(*qq);
        }
      }
    } else {
      std::string path = cqParam(code->params, "file");
      if (path.size() > 7 && path.starts_with("file:///")) path.erase(0, 8);
      out.media.push_back(OutSeg{std::string(code->type), std::move(path)});
    }
    // Both positions jump behind the code, which leaves it out of the body and resumes the search
    // there.
    copied = pos = code->end;
  }
  body.append(text.substr(copied));
  out.text = trimSpace(body);
  return out;
}

}  // namespace bw
