// QR code images: a text encoded with error-correction level M and drawn as a
// square grey-scale PNG, black modules on white with a quiet zone of four
// modules, each module the same whole number of pixels where the size allows.
// Stateless; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace bw::web {

// The PNG file bytes of `text` as a QR code of `size` x `size` pixels. Fails
// with the encoder's error text (for example a text too long for any QR code).
[[nodiscard]] Result<std::string> qrPng(std::string_view text, int size = 320);

}  // namespace bw::web
