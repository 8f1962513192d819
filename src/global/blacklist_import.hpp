// Taking many numbers into the blacklist at once, from a pasted list, a
// spreadsheet copy or a CSV file: one entry a line, the number in the first
// column and an optional reason in the second. Every line that is not taken is
// reported with why, and the others still go in. Pure functions over a list the
// caller owns (inside a GlobalStore change); thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/fields.hpp"
#include "global/global.hpp"

namespace bw {

// The user number of a phone number as people write it: blanks around it, a
// leading "+", blanks or dashes between groups of digits ("+86 138-0013 8001"),
// and the apostrophe a spreadsheet puts before a number kept as text. Fails
// with "不是有效的号码" for anything else or 0, and with "号码太长" above
// 9007199254740991 (the page could not show it exactly).
Result<std::int64_t> phoneNumberOf(std::string_view text);

struct ImportRefusal {
  std::int64_t line = 0;  // counted from 1 in the text as sent
  std::string input;      // the line's first cell
  std::string reason;

  static constexpr auto jsonFields() {
    return std::tuple{field("line", &ImportRefusal::line), field("input", &ImportRefusal::input),
                      field("reason", &ImportRefusal::reason)};
  }
};

struct BlacklistImport {
  std::int64_t added = 0;
  std::int64_t already = 0;  // listed before, or earlier in the same text
  std::vector<ImportRefusal> refused;
};

// Appends the numbers of `text` to `list` with `addedAt` = `now`. The columns
// are split at whichever of tab (a copy from a spreadsheet), semicolon or comma
// comes first in the first line, at commas when it holds none (quoting as
// RFC 4180). A first line of two cells or more without a digit is a header
// and is skipped; empty lines are skipped. The reason is the second cell (trimmed,
// without the apostrophe of the export's formula guard), else `defaultReason`.
// Refused lines: the number's error, "引号没有闭合", or "黑名单已满（最多 10000 个）"
// once the list holds kBlacklistMax entries.
BlacklistImport importBlacklist(std::string_view text, std::string_view defaultReason,
                                std::int64_t now, std::vector<BlackEntry>& list);

}  // namespace bw
