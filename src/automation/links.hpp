// What counts as a link, a card or a forward in a member's message, for the
// advertising and newcomer tests of the protection.
//
// A link is an address that starts with "http://", "https://" or "www." and
// runs to the next white space or Chinese punctuation mark, or a bare domain
// name ending in one of the common top-level domains (com, cn, net, org, ...),
// with an optional path; letter case does not matter. The pattern is compiled
// once and never fails at match time.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"

namespace bw {

// Whether the raw message (with CQ codes) holds a shared contact or location.
bool hasCard(std::string_view raw);

// The host a browser would visit for a found address, lower case and without a
// leading "www.". After "http://" or "https://" (and any further slashes or
// backslashes) the authority runs to the first "/", "\", "?" or "#"; the host
// follows its last "@" and ends at the port's ":" (outside an IPv6 literal's
// brackets). Percent escapes in the host are decoded once, and a decoded
// character that no host may hold counts as the separator it stands for. A tail
// of sentence punctuation or CJK ideographs that chat text puts right after an
// address, and a trailing dot, are not part of the host.
std::string linkHost(std::string_view address);

// The host of the first link in `text` whose host is neither one of `allowed`
// nor a subdomain of one (any link's when `allowed` is empty); nullopt when none.
std::optional<std::string> disallowedLinkHost(std::string_view text,
                                              const std::vector<std::string>& allowed);

// Whether `text` holds such a link.
bool hasLink(std::string_view text, const std::vector<std::string>& allowed);

// The kind of advertising in a message, first match wins: "分享卡片" (cards on
// and a card in `raw`), "合并转发" (forwards on and a forward in `raw`), "链接"
// (links on and a link in `text` that is not allowed); empty when none.
std::string adKind(std::string_view raw, std::string_view text, const AdBlockCfg& section);

}  // namespace bw
