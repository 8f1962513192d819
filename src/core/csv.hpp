// CSV documents as spreadsheets open them. The writer makes UTF-8 with a
// byte-order mark (so Excel reads Chinese as UTF-8), RFC 4180 quoting and CRLF
// line ends, and guards every cell that a spreadsheet would run as a formula.
// The reader takes RFC 4180 text as people paste or export it. Pure functions
// and a plain value type; one writer per document, not shared between threads.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bw {

// One cell as it goes into the file. A value starting with "=", "+", "-", "@",
// a tab or a CR gets a leading apostrophe, so a spreadsheet shows it as text
// instead of evaluating it. A value holding a comma, a double quote, a CR or an
// LF is put in double quotes with its quotes doubled; anything else is as it is.
std::string csvCell(std::string_view value);

class CsvWriter {
 public:
  // Starts the document: the byte-order mark and the header row.
  explicit CsvWriter(std::initializer_list<std::string_view> header);
  explicit CsvWriter(std::span<const std::string> header);

  // Appends one row; every cell goes through csvCell. A row shorter or longer
  // than the header is written as it is.
  void addRow(std::initializer_list<std::string_view> cells);
  void addRow(std::span<const std::string> cells);

  const std::string& text() const { return text_; }
  std::string take() && { return std::move(text_); }

 private:
  template <class Cells>
  void append(const Cells& cells);

  std::string text_;
};

struct CsvRecord {
  std::size_t line = 0;  // the line, counted from 1, where the record starts
  std::vector<std::string> cells;
  // A quote in it opened a cell and was never closed; it was read as text.
  bool unclosedQuote = false;
};

// Reads `text` into records. A leading byte-order mark is skipped; records end
// at CRLF, LF or a lone CR; a quoted cell may hold separators, line breaks and
// doubled quotes. An empty line gives no record. Lenient about what
// spreadsheets and people write, and never fails: a quote inside an unquoted
// cell, or text right after a closing quote, is kept as text, and so is a quote
// that opens a cell but is never closed (its record is marked), so one broken
// line cannot swallow the rest of the text. Linear in the length of `text`.
std::vector<CsvRecord> readCsv(std::string_view text, char separator = ',');

}  // namespace bw
