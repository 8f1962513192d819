// The interface language, "zh" or "en". Stored in lang.txt in the data folder;
// when that holds neither, the system's language decides (without being stored).
// Thread-safe: the value is guarded by one lock, the file written outside it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"

namespace bw {

class Lang {
 public:
  // `systemIsChinese` answers whether the user's system language is Chinese.
  Lang(std::filesystem::path dataDir, std::function<bool()> systemIsChinese);

  std::string current();
  // Sets and stores "zh" or "en"; anything else is ignored. A write error is ignored.
  void set(std::string_view lang);

 private:
  const std::filesystem::path file_;
  const std::function<bool()> systemIsChinese_;
  Mutex mu_;
  std::string lang_ BW_GUARDED_BY(mu_);  // empty until known
};

}  // namespace bw
