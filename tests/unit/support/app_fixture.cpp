#include "support/app_fixture.hpp"

namespace bw::test {

AppFixture::AppFixture(std::vector<AccountDef> accounts)
    : dataDir(root / "data"),
      clock(SysTime(std::chrono::seconds(1'773'000'000))),  // 2026-03-08 20:00 UTC
      accountDefs(std::move(accounts)) {
  std::filesystem::create_directories(dataDir);
}

AppFixture::~AppFixture() {
  server_.stop();
  if (serving_.joinable()) serving_.join();
}

App& AppFixture::start() {
  AppOptions options;
  options.root = root.path();
  options.config.accounts = accountDefs;
  options.config.panel = {"127.0.0.1", 0, "pw", std::string(kToken)};
  options.startKey = "start-key-for-tests-00000";
  options.logSink = logs.sink();
  options.secretKeyFile = root / "secret.key";
  options.restart = [this] { ++restarts; };
  app_ = std::make_unique<App>(clock, std::move(options));
  server_.setHandler(app_->panel.handler());
  if (auto bound = server_.bind("127.0.0.1", 0)) port_ = *bound;
  serving_ = std::thread([this] { (void)server_.serve(); });
  return *app_;
}

HttpReply AppFixture::call(std::string_view method, std::string_view path, std::string_view body) {
  HeaderList headers{{"Authorization", "Bearer " + std::string(kToken)}};
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return httpRequest(port_, method, path, headers, body);
}

}  // namespace bw::test
