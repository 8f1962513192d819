/*
 * Reads the stored key or falls back to a new one; a failure to read or write the file is logged,
 * not returned.
 */
#include "app/device_key.hpp"

#include "core/files.hpp"
#include "core/tokens.hpp"

namespace bw {

namespace {

// For 32 bytes the minimum length below is (32 * 4 + 2) / 3 = 43 characters.
constexpr std::size_t kKeyBytes = 32;
// randToken's text of kKeyBytes: anything shorter is not a key this program made.
constexpr std::size_t kKeyChars = (kKeyBytes * 4 + 2) / 3;

}  // namespace

std::string loadDeviceKey(const std::filesystem::path& dataDir, Log& log) {
  const auto file = dataDir / "device.key";
  auto stored = readFileIfExists(file);
  // A missing file, as at the first start, gives no log line.
  if (!stored) {
    log.say("", "device.key 无法读取（{}），已换用新的设备密钥", stored.error().text);
  } else if (*stored && (*stored)->size() >= kKeyChars) {
    return std::move(**stored);
  } else if (*stored) {
    log.say("", "device.key 内容无效，已换用新的设备密钥");
  }
  std::string key = randToken(kKeyBytes);
  if (auto written = writeFileAtomic(file, key); !written) {
    log.say("", "设备密钥无法保存（{}），重启后各浏览器的设备 Cookie 将失效", written.error().text);
  }
  return key;
}

}  // namespace bw
