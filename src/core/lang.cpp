#include "core/lang.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/text.hpp"

namespace bw {

Lang::Lang(std::filesystem::path dataDir, std::function<bool()> systemIsChinese)
    : file_(std::move(dataDir) / "lang.txt"), systemIsChinese_(std::move(systemIsChinese)) {}

std::string Lang::current() {
  std::lock_guard g(mu_);
  if (!lang_.empty()) return lang_;
  if (auto text = readFile(file_)) {
    auto value = trimSpace(*text);
    if (value == "en" || value == "zh") lang_ = value;
  }
  if (lang_.empty()) lang_ = systemIsChinese_() ? "zh" : "en";
  return lang_;
}

void Lang::set(std::string_view lang) {
  if (lang != "zh" && lang != "en") return;
  {
    std::lock_guard g(mu_);
    lang_ = lang;
  }
  // Written in place with rw-r--r--, as a plain two-letter file.
  int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto written = ::write(fd, lang.data(), lang.size());
  ::close(fd);
}

}  // namespace bw
