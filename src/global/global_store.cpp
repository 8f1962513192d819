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
  StoredKey key{.plain = g.ai.apiKey, .stored = g.ai.apiKey};
  if (!g.ai.apiKey.empty()) {
    if (auto plain = secrets_.unprotect(g.ai.apiKey)) {
      key = {.plain = *plain, .stored = g.ai.apiKey, .isProtected = true};
    } else if (secrets_.looksProtected(g.ai.apiKey)) {
      // Made with a key this user or machine does not hold: taking it as the key
      // would have the next write protect the cipher text and lose the real key.
      log_.say("", "已保存的 AI 密钥无法在本机解密（{}），请在 AI 设置中重新输入",
               plain.error().text);
      key = {.plain = "", .stored = g.ai.apiKey, .isProtected = true};
      g.aiKeyUnreadable = true;
    }
    g.ai.apiKey = key.plain;
  }
  normalizeGlobal(g);
  key.plain = g.ai.apiKey;
  auto snapshot = std::make_shared<const Global>(std::move(g));
  MutexLock lock(mu_);
  current_ = std::move(snapshot);
  key_ = std::move(key);
}

std::shared_ptr<const Global> GlobalStore::getGlobal() const {
  MutexLock lock(mu_);
  return current_;
}

Result<std::shared_ptr<const Global>> GlobalStore::updateGlobal(const Change& change) {
  MutexLock lock(mu_);
  Global copy = *current_;
  if (auto changed = change(copy); !changed) return std::unexpected(changed.error());
  normalizeGlobal(copy);
  auto saved = save(copy);
  if (!saved) return std::unexpected(saved.error());
  key_ = std::move(*saved);
  current_ = std::make_shared<const Global>(std::move(copy));
  return current_;
}

Result<GlobalStore::StoredKey> GlobalStore::save(const Global& g) {
  StoredKey key;
  if (g.ai.apiKey.empty()) {
    if (g.aiKeyUnreadable) key = key_;
  } else if (g.ai.apiKey == key_.plain && key_.isProtected) {
    key = key_;
  } else if (auto stored = secrets_.protect(g.ai.apiKey)) {
    key = {.plain = g.ai.apiKey, .stored = std::move(*stored), .isProtected = true};
  } else if (g.ai.apiKey == key_.plain) {
    // The key came in the clear and cannot be protected now: it stays as it was
    // rather than stopping every other change.
    key = key_;
  } else {
    return failf("AI 密钥加密失败：{}", stored.error().text);
  }
  Json json = toJson(g);
  json["ai"]["apiKey"] = key.stored;
  if (auto written = saveJSON(file_, json); !written) return std::unexpected(written.error());
  return key;
}

}  // namespace bw
