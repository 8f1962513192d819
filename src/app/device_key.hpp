// The key that signs the panel's device cookies (web/device_cookies.hpp): random,
// made at the first start and kept in the data folder as "device.key", private
// to the user like every file written there, so a browser's device cookie
// outlives restarts. When the file cannot be read or holds no key, a new key is
// made and said in the log; when it cannot be written, the key lasts as long as
// the process. Either way, device cookies signed before then count as none until
// the browser signs in again.
#pragma once

#include <filesystem>
#include <string>

#include "core/log.hpp"

namespace bw {

// REQUIRES: the data folder exists.
std::string loadDeviceKey(const std::filesystem::path& dataDir, Log& log);

}  // namespace bw
