#include "web/routes_link.hpp"

#include "connection/connection.hpp"
#include "core/json_record.hpp"
#include "web/answer.hpp"
#include "web/qr_png.hpp"
#include "web/routes.hpp"

namespace bw {

namespace {

using web::Request;
using web::Response;

struct PhoneBody {
  std::string phone;
  static constexpr auto jsonFields() { return std::tuple{field("phone", &PhoneBody::phone)}; }
};

struct CodeAnswer {
  std::string code;
  static constexpr auto jsonFields() { return std::tuple{field("code", &CodeAnswer::code)}; }
};

struct LinkOk {
  bool ok = true;
  static constexpr auto jsonFields() { return std::tuple{field("ok", &LinkOk::ok)}; }
};

}  // namespace

void web::registerLinkRoutes(Panel& panel, Connections& connections, Executor& runner) {
  plug(panel, "GET", "/api/a/{acc}/qr.png", [](Request&, Response& res, Account& account) {
    std::string text;
    {
      MutexLock g(account.mu);
      text = account.wa.qr;
    }
    if (text.empty()) {
      web::respondErr(res, 404, "当前没有待扫描的二维码");
      return;
    }
    auto png = web::qrPng(text, 320);
    if (!png) {
      web::respondErr(res, 500, png.error().text);
      return;
    }
    res.status = 200;
    res.headers.set("Content-Type", "image/png");
    res.headers.set("Cache-Control", "no-store");
    res.body = std::move(*png);
  });

  plug(panel, "POST", "/api/a/{acc}/pair_phone", [](Request& req, Response& res, Account& account) {
    PhoneBody body;
    if (!web::decodeBody(req, res, body)) return;
    auto code = pairWithPhone(account, body.phone);
    if (!code) {
      web::respondErr(res, 400, code.error().text);
      return;
    }
    web::respond(res, 200, CodeAnswer{*code});
  });

  plug(panel, "POST", "/api/a/{acc}/unlink",
       [&connections, &runner](Request&, Response& res, Account& account) {
         (void)runner.post([&connections, &account] { connections.unlink(account); });
         web::respond(res, 200, LinkOk{});
       });
}

}  // namespace bw
