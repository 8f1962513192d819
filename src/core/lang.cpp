#include "core/lang.hpp"

#include "core/files.hpp"
#include "core/text.hpp"

namespace bw {

Lang::Lang(std::filesystem::path dataDir, std::function<bool()> systemIsChinese)
    : file_(std::move(dataDir) / "lang.txt"), systemIsChinese_(std::move(systemIsChinese)) {}

std::string Lang::current() {
  MutexLock g(mu_);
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
    MutexLock g(mu_);
    lang_ = lang;
  }
  // A plain two-letter file others may read; losing it only loses the choice.
  (void)writeFileInPlace(file_, lang);
}

}  // namespace bw
