#include "global/blacklist_import.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/csv.hpp"
#include "core/text.hpp"

namespace bw {

namespace {

// The largest number a page's script holds exactly.
constexpr std::int64_t kLargestExactNumber = (std::int64_t{1} << 53) - 1;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first tab, semicolon or comma of the first line splits the columns.
char separatorOf(std::string_view text) {
  std::string_view first = text.substr(0, text.find_first_of("\r\n"));
  std::size_t at = first.find_first_of("\t;,");
  return at == std::string_view::npos ? ',' : first[at];
}

// A cell that the export guarded against formulas, as it was.
std::string_view unguarded(std::string_view cell) {
  if (cell.size() >= 2 && cell[0] == '\'' && std::string_view("=+-@\t\r").contains(cell[1])) {
    cell.remove_prefix(1);
  }
  return cell;
}

// Column names: two cells or more and not one digit. A single cell without
// digits is a number written wrong and is refused as such.
bool isHeader(const CsvRecord& record) {
  return record.cells.size() >= 2 && std::ranges::none_of(record.cells, [](const std::string& c) {
           return std::ranges::any_of(c, isDigit);
         });
}

}  // namespace

Result<std::int64_t> phoneNumberOf(std::string_view text) {
  text = trimSpace(text);
  if (text.starts_with('\'')) text.remove_prefix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::string digits;
  bool afterDigit = false;  // a blank or dash may only stand between digits
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isDigit(c)) {
      digits += c;
      afterDigit = true;
      continue;
    }
    bool gap = c == ' ' || c == '-';
    if (!gap || !afterDigit || i + 1 == text.size()) return fail("不是有效的号码");
    afterDigit = false;
  }
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return fail("不是有效的号码");
  if (digits.size() > 16) return fail("号码太长");
  std::int64_t number = std::stoll(digits);
  if (number > kLargestExactNumber) return fail("号码太长");
  return number;
}

BlacklistImport importBlacklist(std::string_view text, std::string_view defaultReason,
                                std::int64_t now, std::vector<BlackEntry>& list) {
  BlacklistImport result;
  std::unordered_set<std::int64_t> listed;
  for (const auto& entry : list) listed.insert(entry.qq);
  auto refuse = [&result](const CsvRecord& record, std::string reason) {
    result.refused.push_back(ImportRefusal{static_cast<std::int64_t>(record.line),
                                           std::string(trimSpace(record.cells.front())),
                                           std::move(reason)});
  };

  const std::vector<CsvRecord> records = readCsv(text, separatorOf(text));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const CsvRecord& record = records[i];
    std::string_view first = record.cells.front();
    if (i == 0 && record.line == 1 && isHeader(record)) continue;
    bool empty = std::ranges::all_of(record.cells,
                                     [](const std::string& c) { return trimSpace(c).empty(); });
    if (empty) continue;
    if (record.unclosedQuote) {
      refuse(record, "引号没有闭合");
      continue;
    }
    auto number = phoneNumberOf(first);
    if (!number) {
      refuse(record, number.error().text);
      continue;
    }
    if (listed.contains(*number)) {
      ++result.already;
      continue;
    }
    if (list.size() >= kBlacklistMax) {
      refuse(record, fmt::format("黑名单已满（最多 {} 个）", kBlacklistMax));
      continue;
    }
    std::string_view reason =
        record.cells.size() > 1 ? trimSpace(unguarded(trimSpace(record.cells[1]))) : "";
    list.push_back(BlackEntry{*number, std::string(reason.empty() ? defaultReason : reason), now});
    listed.insert(*number);
    ++result.added;
  }
  return result;
}

}  // namespace bw
