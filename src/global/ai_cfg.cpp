/*
 * Brings AI settings into a canonical form in place, trimming through views of the old strings and
 * copying before each assignment.
 */
#include "global/ai_cfg.hpp"

#include <algorithm>
#include <string_view>

#include "core/text.hpp"

namespace bw {

namespace {

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

void normalizeAI(AICfg& cfg) {
  constexpr std::string_view kEndpoint = "/chat/completions";
  std::string_view base = trimTrailingSlashes(trimSpace(cfg.baseURL));
  // A base ending in "/v1//chat/completions/" comes out ending in "/v1".
  if (base.ends_with(kEndpoint))
    base = trimTrailingSlashes(base.substr(0, base.size() - kEndpoint.size()));
  cfg.baseURL = std::string(base);
  cfg.apiKey = std::string(trimSpace(cfg.apiKey));
  cfg.model = std::string(cutRunes(trimSpace(cfg.model), kAIModelMax));
  cfg.persona = std::string(cutRunes(trimSpace(cfg.persona), kAIPersonaMax));
  // Zero is replaced before the clamp, which would turn it into 20.
  if (cfg.maxLen == 0) cfg.maxLen = kAIMaxLenDefault;
  cfg.maxLen = std::clamp<std::int64_t>(cfg.maxLen, kAIMaxLenMin, kAIMaxLenMax);
}

}  // namespace bw
