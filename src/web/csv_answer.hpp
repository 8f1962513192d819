// How a route answers with a CSV file to download: Content-Type
// "text/csv; charset=utf-8", Content-Disposition "attachment" with the file's
// name, and the document as the body (made by CsvWriter, core/csv.hpp).
// Stateless; safe on any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "web/http.hpp"

namespace bw::web {

inline constexpr std::string_view kCsvType = "text/csv; charset=utf-8";

// `stem`, "-", the local date of `now` as YYYYMMDD, ".csv": "leads-shop-20270103.csv".
// REQUIRES: `stem` is plain ASCII without quotes, as account ids are.
std::string csvFileName(std::string_view stem, std::chrono::system_clock::time_point now);

// 200 with `csv` as the attachment `fileName`.
void respondCsv(Response& res, std::string_view fileName, std::string csv);

}  // namespace bw::web
