/*
 * Turns text into a PNG in three steps: libqrencode builds the module grid, the grid is sampled
 * into a grey buffer of one byte per pixel, and libpng packs that buffer in memory. A failure at
 * any step comes back as an error Result.
 */
#include "web/qr_png.hpp"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace bw::web {

namespace {

constexpr int kQuietZone = 4;

struct FreeCode {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<std::string> qrPng(std::string_view text, int size) {
  if (size <= 0) return fail("invalid image size");
  // Cleared first so that a stale errno from earlier work is not reported as the encoder's reason.
  errno = 0;
  std::unique_ptr<QRcode, FreeCode> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code) {
    int err = errno;
    if (err == ERANGE) return fail("QR code: the text is too long");
    return failf("QR code: {}", err != 0 ? std::strerror(err) : "encoding failed");
  }

  // Modules with the quiet zone, scaled by a whole number of pixels each and
  // centred; when even one pixel per module does not fit, scaled to fit.
  const int modules = code->width + 2 * kQuietZone;
  // With 25 modules of code, `modules` is 33; at size 320 the scale is 9 and the offset (320 -
  // 297) / 2 = 11, so the code itself starts at pixel 11 + 4 * 9 = 47. A size below 33 gives scale
  // 0, and dark() then samples proportionally and skips some modules.
  const int scale = size / modules;
  const int offset = scale > 0 ? (size - modules * scale) / 2 : 0;
  auto dark = [&](int px, int py) {
    int mx = scale > 0 ? (px - offset) / scale : px * modules / size;
    int my = scale > 0 ? (py - offset) / scale : py * modules / size;
    if (scale > 0 && (px < offset || py < offset)) return false;
    mx -= kQuietZone;
    my -= kQuietZone;
    if (mx < 0 || my < 0 || mx >= code->width || my >= code->width) return false;
    // Only the lowest bit holds the colour; the other bits of the byte must be masked off.
    return (code->data[my * code->width + mx] & 1) != 0;
  };
  // The cast comes before the multiplication, since size * size as int would overflow from 46341
  // up.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(size) * size, 0xFF);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      if (dark(x, y)) pixels[static_cast<std::size_t>(y) * size + x] = 0;
    }
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t bytes = 0;
  // With no buffer this call only works out the size needed, which the second call then gets as
  // its limit.
  if (!png_image_write_to_memory(&image, nullptr, &bytes, 0, pixels.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return failf("PNG: {}", why);
  }
  std::string out(bytes, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &bytes, 0, pixels.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return failf("PNG: {}", why);
  }
  // The second call stores the length really written in `bytes`, so the string is cut to it.
  out.resize(bytes);
  return out;
}

}  // namespace bw::web
