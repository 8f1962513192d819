// CQ codes in outgoing texts: "[CQ:<type>,<key>=<value>,...]". Only mentions
// ("at", key "qq") and media ("image"/"video", key "file") are acted on; every
// other text is sent as written. In values "&", ",", "[" and "]" are written as
// "&amp;", "&#44;", "&#91;" and "&#93;". Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wa/jid.hpp"

namespace bw {

// The unescaped value of the first "key=value" pair of a parameter list, or "".
std::string cqParam(std::string_view params, std::string_view key);

// A value written for a CQ code parameter.
std::string cqEscape(std::string_view value);

// One media item of an outgoing text.
struct OutSeg {
  std::string kind;  // "image" or "video"
  std::string path;  // a leading "file:///" removed
};

struct ParsedOut {
  std::string text;               // codes removed or replaced, trimmed
  std::vector<wa::Jid> mentions;  // members mentioned, in order
  std::vector<OutSeg> media;      // in order of appearance
};

// Finds a group member by user number; nullopt when not in the group.
using MemberLookup = std::function<std::optional<wa::Jid>(std::int64_t userNum)>;

// Parses an outgoing text: a mention of a member becomes "@<user part of its
// identity>" plus a mention, of someone not found "@<number>" alone; a mention
// without a usable number (such as qq=all) disappears; media codes are removed
// and listed.
ParsedOut parseOut(std::string_view text, const MemberLookup& findMember);

}  // namespace bw
