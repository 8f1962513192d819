#include "global/global_store.hpp"

#include "core/files.hpp"
#include "core/json_record.hpp"

namespace bw {

GlobalStore::GlobalStore(std::filesystem::path dataDir, Log& log, SecretBox& secrets)
    : file_(std::move(dataDir) / "global.json"),
      log_(log),
      secrets_(secrets),
      current_(std::make_shared<const Global>()) {}

void GlobalStore::loadGlobal() {
  auto text = readFile(file_);
  if (!text) return;
  Global g;
  if (auto decoded = decodeJson(*text, g); !decoded) {
    log_.say("", "global.json 损坏，已忽略：{}；{}", decoded.error().text,
             keepDamagedFileNote(file_, log_.clock().now()));
    return;
  }
  if (!g.ai.apiKey.empty()) {
    if (auto plain = secrets_.unprotect(g.ai.apiKey)) g.ai.apiKey = std::move(*plain);
  }
  normalizeGlobal(g);
  auto snapshot = std::make_shared<const Global>(std::move(g));
  std::lock_guard lock(mu_);
  current_ = std::move(snapshot);
}

std::shared_ptr<const Global> GlobalStore::getGlobal() const {
  std::lock_guard lock(mu_);
  return current_;
}

Result<std::shared_ptr<const Global>> GlobalStore::updateGlobal(const Change& change) {
  std::lock_guard lock(mu_);
  Global copy = *current_;
  if (auto changed = change(copy); !changed) return std::unexpected(changed.error());
  normalizeGlobal(copy);
  if (auto saved = save(copy); !saved) return std::unexpected(saved.error());
  current_ = std::make_shared<const Global>(std::move(copy));
  return current_;
}

Result<void> GlobalStore::save(const Global& g) {
  Json json = toJson(g);
  if (!g.ai.apiKey.empty()) {
    auto stored = secrets_.protect(g.ai.apiKey);
    if (!stored) return failf("AI 密钥加密失败：{}", stored.error().text);
    json["ai"]["apiKey"] = std::move(*stored);
  }
  return saveJSON(file_, json);
}

}  // namespace bw
