#include "config/config.hpp"

#include <set>

#include "core/files.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "core/tokens.hpp"

namespace bw {

namespace fs = std::filesystem;

fs::path findRoot(const Result<fs::path>& programFile, const fs::path& currentDir) {
  if (!programFile) return currentDir;
  std::error_code ec;
  // Symbolic links are resolved, so a program started through a link uses the folder of the real
  // file. If that fails, the given path is used.
  fs::path resolved = fs::canonical(*programFile, ec);
  if (ec) resolved = *programFile;
  fs::path folder = resolved.parent_path();
  if (fs::exists(folder / "CMakeCache.txt", ec)) return currentDir;
  return folder;
}

bool isValidAccountId(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<void> validateAccounts(std::vector<AccountDef>& accounts) {
  if (accounts.size() > kMaxAccounts) return failf("最多支持 {} 个账号", kMaxAccounts);
  std::set<std::string_view> seen;
  for (auto& a : accounts) {
    // A name goes into every log line of its account.
    if (a.name.size() > kMaxAccountName) a.name = std::string(cutRunes(a.name, kMaxAccountName));
    if (!isValidAccountId(a.id)) return failf("账号 id 只能用字母、数字、下划线、短横线：{}", a.id);
    if (!seen.insert(a.id).second) return failf("账号 id 重复：{}", a.id);
  }
  return {};
}

Result<void> saveConfig(const fs::path& root, const Config& config) {
  return saveJSON(root / "config.json", toJson(config));
}

Result<Config> loadConfig(const fs::path& root) {
  Config config;
  auto content = readFileIfExists(root / "config.json");
  if (!content) return failf("无法读取 config.json：{}", content.error());
  if (!*content) {
    config.panel.password = randToken(9);
    if (auto saved = saveConfig(root, config); !saved) {
      return failf("无法写入 config.json：{}", saved.error());
    }
  } else {
    std::string_view text = **content;
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (auto decoded = decodeJson(text, config); !decoded) {
      return failf("config.json 格式有误，请检查逗号、引号：{}", decoded.error());
    }
  }
  if (config.panel.host.empty()) config.panel.host = kDefaultPanelHost;
  if (config.panel.port == 0) config.panel.port = kDefaultPanelPort;
  if (config.panel.port < 1 || config.panel.port > kMaxPanelPort) {
    return failf("config.json 里的面板端口 {} 不对，应在 1 到 {} 之间", config.panel.port,
                 kMaxPanelPort);
  }
  if (config.panel.password.empty()) {
    // The new password holds for this run even if it cannot be stored.
    config.panel.password = randToken(9);
    (void)saveConfig(root, config);
  }
  std::erase_if(config.accounts, [](const AccountDef& a) { return a.id.empty(); });
  if (auto valid = validateAccounts(config.accounts); !valid) {
    return failf("config.json 里的账号有问题：{}", valid.error());
  }
  return config;
}

}  // namespace bw
