// Settings of the AI writing service: the `ai` section of the program-wide data.
// The writer that uses them reads a copy from the current Global snapshot; the key
// is plain here and protected only in global.json (GlobalStore). Plain data, no
// locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "core/fields.hpp"
#include "core/numbers.hpp"

namespace bw {

struct AICfg {
  std::string baseURL;   // without a trailing "/chat/completions" and without trailing "/"
  std::string apiKey;    // the service key, plain in memory
  std::string model;     // at most 100 characters
  std::string persona;   // standing instruction, at most 2000 characters
  FlexInt maxLen = 300;  // length limit of a written text: 20 to 1500, 0 stands for 300

  static constexpr auto jsonFields() {
    return std::tuple{field("baseURL", &AICfg::baseURL), field("apiKey", &AICfg::apiKey),
                      field("model", &AICfg::model), field("persona", &AICfg::persona),
                      field("maxLen", &AICfg::maxLen)};
  }
};

inline constexpr std::size_t kAIModelMax = 100;
inline constexpr std::size_t kAIPersonaMax = 2000;
inline constexpr std::int64_t kAIMaxLenDefault = 300;
inline constexpr std::int64_t kAIMaxLenMin = 20;
inline constexpr std::int64_t kAIMaxLenMax = 1500;

// Repairs `cfg` in place; never fails: trims every text, strips trailing "/" and a
// "/chat/completions" ending from the base address, cuts model and persona, and
// brings maxLen into range (0 becomes 300).
void normalizeAI(AICfg& cfg);

}  // namespace bw
