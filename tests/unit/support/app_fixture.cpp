/*
 * Runs a whole App with its HTTP panel and takes it down in an order that keeps threads and
 * borrowed pointers valid. start() turns the public fields into AppOptions, constructs the App,
 * then adds the simulation routes, the clock's idle probe and the server thread. stop() undoes
 * this; start() calls it first, and so does the destructor. The data folder, clock and accountDefs
 * outlive each App, so a second start() works on the files the first one left.
 */
#include "support/app_fixture.hpp"

#include "web/routes_sim.hpp"

namespace bw::test {

AppFixture::AppFixture(std::vector<AccountDef> accounts)
    : dataDir(root / "data"),
      clock(SysTime(std::chrono::seconds(1'773'000'000))),  // 2026-03-08 20:00 UTC
      accountDefs(std::move(accounts)) {
  std::filesystem::create_directories(dataDir);
}

AppFixture::~AppFixture() { stop(); }

void AppFixture::stop() {
  // As the program ends: requests waiting on the runtime end first.
  if (app_) app_->runtime.requestStop();
  // The server stops and its thread is joined before app_ goes, since the handler it runs comes
  // from app_->panel.
  if (server_) server_->stop();
  if (serving_.joinable()) serving_.join();
  server_.reset();
  // The probe's lambda reads app_ and net, so it is dropped while both still stand.
  idleProbe_.reset();
  app_.reset();
  net = nullptr;
}

App& AppFixture::start() {
  stop();
  AppOptions options;
  options.root = root.path();
  options.config.accounts = accountDefs;
  options.config.panel = {"127.0.0.1", 0, "pw", std::string(kToken)};
  options.startKey = "start-key-for-tests-00000";
  options.logSink = logs.sink();
  options.secretKeyFile = root / "secret.key";
  options.restart = [this] { ++restarts; };
  if (simulate) {
    options.makeBackend = [this](Clock& c, Log& log, const std::filesystem::path& dir) {
      auto network = std::make_unique<wa::sim::Network>(c, log, dir, netOptions);
      net = network.get();
      if (prepareNetwork) prepareNetwork(*network);
      return std::unique_ptr<wa::Backend>(std::move(network));
    };
  }
  options.frames = frames;
  options.logFrames = logFrames;
  app_ = std::make_unique<App>(clock, std::move(options));
  // makeBackend sets net, so non-null here means the simulated network was made during the App's
  // construction; stop() has cleared any earlier pointer.
  if (net != nullptr) web::registerSimRoutes(app_->panel, app_->accounts, *net);
  idleProbe_ = clock.addIdleProbe(
      [this] { return app_->runtime.idle() && (net == nullptr || net->idle()); });
  server_ = std::make_unique<PanelServer>();
  server_->setHandler(app_->panel.handler(), app_->panel.admission());
  if (auto bound = server_->bind("127.0.0.1", 0)) port_ = *bound;
  serving_ = std::thread([this] { (void)server_->serve(); });
  return *app_;
}

bool AppFixture::waitStatus(std::string_view id,
                            const std::function<bool(const AccountStatus&)>& ready) {
  return waitFor([&] { return ready(account(id).status()); });
}

bool AppFixture::waitState(std::string_view id, std::string_view state) {
  return waitStatus(id, [&](const AccountStatus& s) { return s.state == state; });
}

HttpReply AppFixture::call(std::string_view method, std::string_view path, std::string_view body) {
  HeaderList headers{{"Authorization", "Bearer " + std::string(kToken)}};
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return httpRequest(port_, method, path, headers, body);
}

}  // namespace bw::test
