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

#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"

namespace bw {

// Whether the raw message (with CQ codes) holds a shared contact or location.
bool hasCard(std::string_view raw);

// The host of a found address: lower case, without "https://" or "http://", up
// to the first character that is not an ASCII letter, digit, "-" or ".", and
// without a leading "www.".
std::string linkHost(std::string_view address);

// Whether `text` holds a link whose host is neither one of `allowed` nor a
// subdomain of one. Any link counts when `allowed` is empty.
bool hasLink(std::string_view text, const std::vector<std::string>& allowed);

// The kind of advertising in a message, first match wins: "分享卡片" (cards on
// and a card in `raw`), "合并转发" (forwards on and a forward in `raw`), "链接"
// (links on and a link in `text` that is not allowed); empty when none.
std::string adKind(std::string_view raw, std::string_view text, const AdBlockCfg& section);

}  // namespace bw
