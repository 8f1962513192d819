// The two text functions of every automatic message: picking one alternative of
// a text that offers several, and filling in the member it is meant for.
//
// Thread safety: pure functions; the one-argument pickReply draws from a dice of
// the calling thread.
#pragma once

#include <random>
#include <string>
#include <string_view>

#include "connection/frames.hpp"

namespace bw {

// The alternatives of a text are separated by lines of three or more dashes
// (blanks around them allowed), at the start, in the middle or at the end.
// Returns one alternative, trimmed, chosen uniformly at random; empty when no
// alternative has any text.
std::string pickReply(std::string_view text, std::minstd_rand& dice);
std::string pickReply(std::string_view text);

// Replaces, in one pass from the left (replacements are not scanned again),
// "{at}" by a mention of the frame's member, "{qq}" and "{phone}" by their
// number and "{name}" by their nickname ("+" and the number when it is empty).
// Square brackets of a nickname become "【" and "】", so a member who names
// themself like a CQ code cannot make the reply carry media or a mention.
std::string fillTemplate(std::string_view text, const Frame& frame);

}  // namespace bw
