#include "app/app.hpp"

#include <charconv>

#include "app/device_key.hpp"
#include "app/routes.hpp"
#include "automation/automation.hpp"
#include "automation/leads.hpp"
#include "automation/moderation.hpp"
#include "core/files.hpp"
#include "core/json_record.hpp"
#include "core/tokens.hpp"
#include "desktop/process.hpp"
#include "desktop/secret.hpp"

namespace bw {

namespace {

// The frames go to `given` when a test supplies it, else to the automation;
// the demo mode logs each frame first.
FrameSink frameSink(FrameSink given, bool logFrames, Automation& automation) {
  // One filled callback is enough for the given sink to be used whole; its other callback stays
  // empty and is not filled from the automation's.
  if (given.onEvent || given.onJoinRequest) return given;
  FrameSink sink = automation.sink();
  if (!logFrames) return sink;
  return FrameSink{
      .onEvent =
          [next = std::move(sink.onEvent)](Account& account, Frame frame) {
            // Logged before the frame is moved into the next callback, since its contents may be
            // gone afterwards.
            account.say("{}", describeFrame(frame));
            next(account, std::move(frame));
          },
      .onJoinRequest =
          [next = std::move(sink.onJoinRequest)](Account& account, const Frame& frame,
                                                 std::shared_ptr<const Settings> settings) {
            account.say("{}", describeFrame(frame));
            next(account, frame, std::move(settings));
          }};
}

// The status stream's word that records were added to an account's log.
struct ModerationEvent {
  std::string acc;
  std::int64_t count = 0;
  static constexpr auto jsonFields() {
    return std::tuple{field("acc", &ModerationEvent::acc), field("count", &ModerationEvent::count)};
  }
};

// The AI writer's options: requests end when the program quits.
AIWriter::Options stoppedBy(std::stop_token stop) {
  AIWriter::Options options;
  options.stop = std::move(stop);
  return options;
}

}  // namespace

App::App(Clock& c, AppOptions options)
    : clock(c),
      log(c, options.logSink),
      root(options.root),
      dataDir(options.root / "data"),
      config(std::move(options.config)),
      startKey(options.startKey.empty() ? randToken(18) : options.startKey),
      background(options.background),
      restarted(options.restarted),
      runtime(c),
      lang(dataDir, options.systemIsChinese ? std::move(options.systemIsChinese)
                                            : std::function<bool()>([] { return false; })),
      secrets(desktop::makeSecretBox(options.secretKeyFile)),
      global(dataDir, log, *secrets),
      moderation(
          dataDir, log, runtime,
          [this](std::string_view id, std::size_t records) {
            hub.publish("moderation", ModerationEvent{std::string(id), std::int64_t(records)});
          }),
      media(dataDir, c),
      library(dataDir, log, c, media,
              [this] {
                std::vector<AccountSettings> list;
                for (const auto& account : accounts.all()) {
                  list.push_back({account->name, account->getSettings()});
                }
                return list;
              }),
      ai(global, c, stoppedBy(runtime.token())),
      scheduler(accounts, OutreachParts{runtime, ai, media, reminderStatuses}),
      alerts(accounts, global),
      panel(
          c, log, hub,
          web::PanelConfig{.credentials = {config.panel.password, config.panel.apiToken, startKey,
                                           loadDeviceKey(dataDir, log)},
                           .findAccount = [this](std::string_view id) { return accounts.find(id); },
                           .statusSnapshot = [this] { return statusSnapshot(); },
                           .host = config.panel.host}),
      backend(options.makeBackend ? options.makeBackend(c, log, dataDir) : nullptr),
      leads(std::make_unique<LeadStores>(dataDir, log, runtime)),
      automation(std::make_unique<Automation>(global, *leads, &moderation)),
      connections(backend.get(), runtime, global,
                  frameSink(std::move(options.frames), options.logFrames, *automation),
                  std::move(options.backendMissing)),
      restart_(std::move(options.restart)) {
  // Files made before the data folder was kept private (the session databases
  // hold the linked devices' keys) become so now.
  makeTreePrivate(dataDir);
  // Nothing writes yet, so every temporary file here is a crash's leftover.
  for (const auto* folder : {&dataDir, &media.mediaDir(), &media.libraryDir()}) {
    sweepTemporaryFiles(*folder);
  }
  global.loadGlobal();
  library.loadLibrary();
  accounts.create(AccountEnv{.clock = clock,
                             .log = log,
                             .runtime = runtime,
                             .dataDir = dataDir,
                             .publishStatus =
                                 [this](const AccountStatus& s) {
                                   hub.publish("status", s, web::statusKey(s.id));
                                 },
                             .memberTables = &memberTables},
                  config.accounts);
  for (const auto& account : accounts.all()) {
    if (options.moderationLog) {
      moderation.make(account->id, account->name, [&a = *account](std::string_view gid) {
        std::int64_t group = 0;
        std::from_chars(gid.data(), gid.data() + gid.size(), group);
        return cachedGroupName(a, group);
      });
    }
    automation->attach(*account);
  }
  registerRoutes(*this);
  logToSink_ = static_cast<bool>(options.logSink);
}

App::~App() {
  // Takes away the callback that sets a flush timer, because the runtime that would run that timer
  // stops next.
  log.bufferWith({});
  runtime.stop();
  connections.closeAll(accounts.all());
  // Members are destroyed in reverse order, so without this reset the backend would outlive the
  // connections, the automation and the lead logs that its events reach. After a successful
  // shutdown() the pointer is already null and this does nothing.
  backend.reset();
}

void App::start() {
  using namespace std::chrono_literals;
  if (!backgroundStarted_) {
    backgroundStarted_ = true;
    runtime.timers.every(0s, MediaStore::kCleanEvery, "media cleaner", runtime.tasks,
                         [this] { media.cleanMedia(); });
    runtime.timers.every(kScheduleTick, kScheduleTick, "scheduler", runtime.work,
                         [this] { scheduler.tick(); });
    // Sends and waits for its messages, so it runs with the tasks.
    runtime.timers.every(kAlertTick, kAlertTick, "alert loop", runtime.tasks,
                         [this] { alerts.tick(); });
    runtime.timers.every(web::kPingInterval, web::kPingInterval, "status ping", runtime.work,
                         [this] { hub.ping(); });
    runtime.timers.every(kModerationPruneFirst, kModerationPruneEvery, "moderation pruning",
                         runtime.tasks, [this] { moderation.prune(clock.now()); });
    runtime.timers.every(ThreadPool::kTrimEvery, ThreadPool::kTrimEvery, "thread trim",
                         runtime.work, [this] {
                           runtime.work.trim();
                           runtime.tasks.trim();
                           desktop::releaseFreeMemory();
                         });
    // A sink of a test sees each line as it is written.
    if (!logToSink_)
      log.bufferWith([this] {
        runtime.timers.after(kLogFlushDelay, "log flush", runtime.work, [this] { log.flush(); });
      });
  }
  for (const auto& account : accounts.all()) {
    bool expected = false;
    if (!account->started.compare_exchange_strong(expected, true)) continue;
    connections.start(*account);
    runtime.timers.every(60s, 60s, "activity flusher", runtime.work,
                         [&act = account->act] { act.flush(); });
  }
}

void App::flushActivity() {
  for (const auto& account : accounts.all()) account->act.flush();
}

bool App::shutdown(std::chrono::milliseconds grace) {
  log.bufferWith({});
  flushActivity();
  const bool stopped = runtime.stopWithin(grace);
  // Once the work has ended no lead comes any more; the store's locks keep
  // this safe even beside a job that did not end.
  leads->flush();
  moderation.flush();
  if (!stopped) return false;
  connections.closeAll(accounts.all());
  backend.reset();
  return true;
}

void App::restart() {
  if (restart_) restart_();
}

std::vector<std::string> App::statusSnapshot() const {
  std::vector<std::string> out;
  for (const auto& account : accounts.all()) out.push_back(encodeJson(account->status()));
  return out;
}

}  // namespace bw
