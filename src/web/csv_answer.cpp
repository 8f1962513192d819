#include "web/csv_answer.hpp"

#include <algorithm>

#include "core/local_time.hpp"

namespace bw::web {

std::string csvFileName(std::string_view stem, std::chrono::system_clock::time_point now) {
  std::string date = localDate(now);
  std::erase(date, '-');
  return std::string(stem) + "-" + date + ".csv";
}

void respondCsv(Response& res, std::string_view fileName, std::string csv) {
  res.status = 200;
  res.headers.set("Content-Type", std::string(kCsvType));
  res.headers.set("Content-Disposition", "attachment; filename=\"" + std::string(fileName) + "\"");
  res.body = std::move(csv);
}

}  // namespace bw::web
