// The linking routes over HTTP (QR code image, phone pairing code, unlink) and
// the QR code images themselves.
#include <png.h>
#include <qrencode.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "support/link_fixture.hpp"
#include "web/qr_png.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

// Pixels are stored row after row with one byte each and no padding, so with width 320 the pixel
// (5, 2) is at index 2 * 320 + 5 = 645. dark() checks no bounds, so callers must keep x and y
// inside the image.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> gray;
  bool dark(int x, int y) const { return gray[static_cast<std::size_t>(y) * width + x] < 128; }
};

// Reads in the two steps of libpng's simplified API: the begin call parses the header and fills in
// width and height, the finish call writes the pixels. Setting the format in between makes libpng
// convert to one gray byte per pixel. Either step failing gives nullopt.
std::optional<Image> decodePng(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_GRAY;
  Image out{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  // The size macro works from the format as well as the width and height, so the buffer can be
  // sized only after the format is set. The row stride of 0 passed below means tightly packed
  // rows, which is what dark() expects.
  out.gray.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.gray.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// Reads the modules back from the image and compares them with the encoder's.
void expectQrOf(const std::string& png, const std::string& text) {
  // A failed ASSERT leaves just this helper; the test that called it carries on.
  auto image = decodePng(png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 320);
  EXPECT_EQ(image->height, 320);
  // Encodes the text again as 8-bit data. Version 0 lets libqrencode take the smallest version
  // that fits, and the error correction level has to be the one qrPng uses, or the modules would
  // differ.
  QRcode* code =
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
  ASSERT_NE(code, nullptr);
  // Four light modules are added on each side. A code 57 modules wide gives 65, so the scale is
  // 320 / 65 = 4, the drawing covers 260 pixels and the offset is (320 - 260) / 2 = 30.
  int modules = code->width + 8;
  int scale = 320 / modules;
  int offset = (320 - modules * scale) / 2;
  ASSERT_GE(scale, 2);
  int wrong = 0;
  // Starting at -4 takes in the quiet zone, where a dark pixel counts as wrong.
  for (int my = -4; my < code->width + 4; ++my) {
    for (int mx = -4; mx < code->width + 4; ++mx) {
      // The range tests must come before the array access, since the border coordinates lie
      // outside the code's data. The lowest bit of each byte says whether the module is black; the
      // others describe its role.
      bool want = mx >= 0 && my >= 0 && mx < code->width && my < code->width &&
                  (code->data[my * code->width + mx] & 1);
      // Samples near the middle of a module, away from its edges. With scale 4 and offset 30,
      // module 0 is read at 30 + 4 * 4 + 2 = 48.
      int px = offset + (mx + 4) * scale + scale / 2;
      int py = offset + (my + 4) * scale + scale / 2;
      wrong += image->dark(px, py) != want;
    }
  }
  QRcode_free(code);
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(image->dark(0, 0));
  EXPECT_FALSE(image->dark(319, 319));
}

TEST(QrPng, DrawsTheEncodersModules) {
  for (std::string text : {std::string("2@abc,def,ghi"), std::string(200, 'x'),
                           std::string("2@3f9c0a1b2c3d4e5f6a7b8c9d0e1f2a3b,"
                                       "c0ffee00c0ffee00c0ffee00,deadbeefdeadbeef")}) {
    auto png = web::qrPng(text);
    ASSERT_TRUE(png.has_value()) << png.error().text;
    // The PNG signature begins with one non-ASCII byte and then these three letters, hence offset
    // 1.
    EXPECT_EQ(png->substr(1, 3), "PNG");
    expectQrOf(*png, text);
  }
}

// 5000 bytes exceed the capacity of the largest QR version at every error correction level, so
// qrPng has to report an error with a text instead of an image.
TEST(QrPng, TooLongForAnyCode) {
  auto png = web::qrPng(std::string(5000, 'x'));
  ASSERT_FALSE(png.has_value());
  EXPECT_NE(png.error().text, "");
}

class LinkRoutesTest : public LinkFixture {};

TEST_F(LinkRoutesTest, QrImageWhileWaitingForAScan) {
  startApp();
  ASSERT_TRUE(waitState("qr"));
  std::string shown = qrOf();
  auto reply = fx->call("GET", "/api/a/one/qr.png");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "image/png");
  EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  expectQrOf(reply.body, shown);

  // Linking ends the wait for a scan, so the same request that gave an image now gives 404.
  ASSERT_TRUE(net().scanCode(shown, std::string(kPhone)).has_value());  // the image's code
  ASSERT_TRUE(waitState("connected"));
  auto none = fx->call("GET", "/api/a/one/qr.png");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "{\"error\":\"当前没有待扫描的二维码\"}\n");

  EXPECT_EQ(fx->call("GET", "/api/a/nobody/qr.png").status, 404);
  // The account exists, so the 401 comes from the missing authorization and not from the path.
  EXPECT_EQ(httpRequest(fx->port(), "GET", "/api/a/one/qr.png").status, 401);
}

TEST_F(LinkRoutesTest, PairPhone) {
  startApp();
  ASSERT_TRUE(waitState("qr"));
  // A phone that is too short or absent gets the hint about the country code, while a number in
  // place of a string or an array in place of the object is a format error. None of these refusals
  // may end the waiting state, because the valid request below still needs it.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } refused[] = {
      {R"({"phone":"12345"})", 400, "请输入含国家区号的手机号，例如 8613800138000"},
      {R"({})", 400, "请输入含国家区号的手机号，例如 8613800138000"},
      {R"({"phone":86})", 400, "JSON 格式错误"},
      {R"(["x"])", 400, "JSON 格式错误"},
  };
  for (const auto& c : refused) {
    auto reply = fx->call("POST", "/api/a/one/pair_phone", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, "{\"error\":\"" + c.error + "\"}\n") << c.body;
  }

  // The key in capitals and the plus sign, space and dashes in the number are all accepted.
  auto reply = fx->call("POST", "/api/a/one/pair_phone", R"({"PHONE":"+86 138-0013-8000"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = parseJson(reply.body);
  ASSERT_TRUE(answer.has_value());
  std::string code = (*answer)["code"];
  EXPECT_EQ(code.size(), 9u);
  EXPECT_EQ(account().status().pairCode, code);
  ASSERT_TRUE(net().confirmPairingCode(std::string(kPhone), code).has_value());
  ASSERT_TRUE(waitState("connected"));

  auto again = fx->call("POST", "/api/a/one/pair_phone", R"({"phone":"8613800138000"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "{\"error\":\"账号当前不在待配对状态\"}\n");
}

TEST_F(LinkRoutesTest, UnlinkAnswersAtOnce) {
  startApp();
  link();
  // Eight seconds of delay on the logout separate the reply from its effect: the state is still
  // connected right after the reply, and turns to qr only once the clock is advanced.
  net().setSlow("one", 8s, "logout");
  auto reply = fx->call("POST", "/api/a/one/unlink");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"ok\":true}\n");
  EXPECT_EQ(account().status().state, "connected");  // the logout is still on its way
  ASSERT_TRUE(advanceUntil([&] { return account().status().state == "qr"; }, 30s));
  EXPECT_TRUE(net().world().phone(std::string(kPhone))->devices.empty());
}

// Either fault takes the connection down before the unlink, so no logout can reach the network and
// only the local device is deleted.
TEST_F(LinkRoutesTest, UnlinkPairsAnewEvenWhenWhatsAppCannotBeReached) {
  struct Case {
    const char* name;
    std::function<Result<void>(wa::sim::Network&)> fault;
  } cases[] = {
      {"stream replaced", [](auto& n) { return n.streamReplaced("one"); }},
      {"connection dropped", [](auto& n) { return n.drop("one"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startApp();
    link();
    ASSERT_TRUE(c.fault(net()).has_value());
    ASSERT_TRUE(waitState("disconnected"));

    auto reply = fx->call("POST", "/api/a/one/unlink");
    EXPECT_EQ(reply.status, 200);
    ASSERT_TRUE(advanceUntil([&] { return account().status().state == "qr"; }, 30s));
    EXPECT_TRUE(fx->logs.contains("已删除本机保存的设备；手机的已关联设备列表可能仍会显示它"));
    // WhatsApp never heard of it: the phone still lists the old device.
    EXPECT_FALSE(net().world().phone(std::string(kPhone))->devices.empty());

    // Stays unlinked after a restart too.
    restartApp();
    ASSERT_TRUE(advanceUntil([&] { return account().status().state == "qr"; }, 30s));
    // The next round calls startApp() again, so it needs a fixture that has not been started.
    fx = std::make_unique<AppFixture>(accounts_);
  }
}

}  // namespace
}  // namespace bw::test
