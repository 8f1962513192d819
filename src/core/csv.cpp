#include "core/csv.hpp"

#include <utility>

namespace bw {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool looksLikeFormula(std::string_view value) {
  if (value.empty()) return false;
  switch (value.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string csvCell(std::string_view value) {
  std::string cell;
  if (looksLikeFormula(value)) cell += '\'';
  cell += value;
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

CsvWriter::CsvWriter(std::initializer_list<std::string_view> header) : text_(kByteOrderMark) {
  append(header);
}

CsvWriter::CsvWriter(std::span<const std::string> header) : text_(kByteOrderMark) {
  append(header);
}

void CsvWriter::addRow(std::initializer_list<std::string_view> cells) { append(cells); }

void CsvWriter::addRow(std::span<const std::string> cells) { append(cells); }

template <class Cells>
void CsvWriter::append(const Cells& cells) {
  bool first = true;
  for (const auto& cell : cells) {
    if (!first) text_ += ',';
    first = false;
    text_ += csvCell(cell);
  }
  text_ += "\r\n";
}

// closes[i]: a quoted cell whose text goes on at i is closed somewhere. In a
// quoted cell a run of quotes is read in pairs (escaped quotes); a run of odd
// length ends with the closing quote, one of even length lets the text go on.
std::vector<bool> closingQuotes(std::string_view text) {
  std::vector<bool> closes(text.size() + 1, false);
  std::size_t run = 0;  // quotes from i on
  for (std::size_t i = text.size(); i-- > 0;) {
    if (text[i] != '"') {
      run = 0;
      closes[i] = closes[i + 1];
      continue;
    }
    ++run;
    closes[i] = run % 2 == 1 || closes[i + run];
  }
  return closes;
}

std::vector<CsvRecord> readCsv(std::string_view text, char separator) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const std::vector<bool> closes = closingQuotes(text);
  std::vector<CsvRecord> records;
  CsvRecord record;
  std::string cell;
  bool cellQuoted = false;  // the current cell opened with a quote
  bool inQuotes = false;
  std::size_t line = 1;
  record.line = line;

  auto endCell = [&] {
    record.cells.push_back(std::exchange(cell, {}));
    cellQuoted = false;
  };
  auto endRecord = [&] {
    bool blank = record.cells.empty() && cell.empty() && !cellQuoted;
    if (!blank) {
      endCell();
      records.push_back(std::move(record));
    }
    record = CsvRecord{};
    cellQuoted = false;
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inQuotes) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          cell += '"';
          ++i;
        } else {
          inQuotes = false;
        }
        continue;
      }
      if (c == '\n' || (c == '\r' && !(i + 1 < text.size() && text[i + 1] == '\n'))) ++line;
      cell += c;
      continue;
    }
    if (c == separator) {
      endCell();
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      endRecord();
      record.line = ++line;
    } else if (c == '"' && cell.empty() && !cellQuoted) {
      if (closes[i + 1]) {
        inQuotes = cellQuoted = true;
      } else {
        cell += c;
        record.unclosedQuote = true;
      }
    } else {
      cell += c;
    }
  }
  endRecord();
  return records;
}

}  // namespace bw
