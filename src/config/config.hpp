// config.json: the accounts the program runs and the panel's address and
// credentials. Lives in the program folder, is read once at start-up and held in
// memory for the life of the process (only listenPanel changes panel.port).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/fields.hpp"
#include "core/log.hpp"

namespace bw {

inline constexpr std::size_t kMaxAccounts = 10;
inline constexpr std::string_view kDefaultPanelHost = "127.0.0.1";
inline constexpr std::int64_t kDefaultPanelPort = 18188;
inline constexpr std::int64_t kMaxPanelPort = 65535;
// Account names are cut to this many characters.
inline constexpr std::size_t kMaxAccountName = 64;

struct AccountDef {
  std::string id;
  std::string name;

  static constexpr auto jsonFields() {
    return std::tuple{field("id", &AccountDef::id), field("name", &AccountDef::name)};
  }
};

struct PanelConfig {
  std::string host;
  std::int64_t port = 0;
  std::string password;
  std::string apiToken;

  static constexpr auto jsonFields() {
    return std::tuple{field("host", &PanelConfig::host), field("port", &PanelConfig::port),
                      field("password", &PanelConfig::password),
                      field("apiToken", &PanelConfig::apiToken, kOmitEmpty)};
  }
};

// The WhatsApp engine's settings; config.json holds them only when set.
struct EngineConfig {
  // The WhatsApp Web version to announce ("2.3000.<n>") instead of the one the
  // engine's client library carries; for when WhatsApp refuses that one as
  // outdated before a new release of the program is out.
  std::string waVersion;

  bool empty() const { return waVersion.empty(); }

  static constexpr auto jsonFields() {
    return std::tuple{field("waVersion", &EngineConfig::waVersion, kOmitEmpty)};
  }
};

struct Config {
  std::vector<AccountDef> accounts;
  PanelConfig panel;
  EngineConfig engine;

  static constexpr auto jsonFields() {
    return std::tuple{field("accounts", &Config::accounts, kNullIfEmpty),
                      field("panel", &Config::panel), field("engine", &Config::engine, kOmitEmpty)};
  }
};

// The program folder: the folder of the program file, unless the program runs
// from a build tree (a "CMakeCache.txt" beside the program file) or its path is
// unknown; then the current folder.
std::filesystem::path findRoot(const Result<std::filesystem::path>& programFile,
                               const std::filesystem::path& currentDir);

// Reads <root>/config.json, creating it (with a new password) when missing, and
// applies the defaults. A panel port outside 1 to 65535 is a failure. On failure
// the error holds the full message for `fatal`.
[[nodiscard]] Result<Config> loadConfig(const std::filesystem::path& root);

// Writes <root>/config.json.
[[nodiscard]] Result<void> saveConfig(const std::filesystem::path& root, const Config& config);

// Checks an account list: at most 10 entries, ids of 1 to 32 characters from
// A-Z a-z 0-9 _ -, no id twice (compared exactly). The first failure is returned.
// Names longer than kMaxAccountName characters are cut to it on the way.
[[nodiscard]] Result<void> validateAccounts(std::vector<AccountDef>& accounts);

bool isValidAccountId(std::string_view id);

}  // namespace bw
