// The program-wide state: folders, configuration, start key, clock, log, the
// runtime (thread pools, timers, the stop signal), language, program-wide data,
// the accounts index, the status hub, the panel, and the WhatsApp backend with
// the accounts' connections. main() builds the real one; a test builds its own
// over a temporary folder and a manual clock. Building the App loads the
// program-wide data, builds every configured account and plugs the panel's
// routes; start() then starts the background work. Values set before start()
// are read without locks afterwards.
//
// Ending: shutdown() flushes the activity statistics, then stops the runtime
// (every wait ends, every job is joined), writes the leads and moderation
// records not yet in their files, disconnects the clients and closes the backend. Production and
// tests go the same way; the destructor does what is left of it (without the flush).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/accounts.hpp"
#include "config/config.hpp"
#include "connection/connection.hpp"
#include "connection/frames.hpp"
#include "content/ai_writer.hpp"
#include "content/library.hpp"
#include "content/media_store.hpp"
#include "content/moderation_log.hpp"
#include "core/clock.hpp"
#include "core/lang.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/secret_box.hpp"
#include "global/global_store.hpp"
#include "outreach/alerts.hpp"
#include "outreach/reminders.hpp"
#include "outreach/scheduler.hpp"
#include "wa/backend.hpp"
#include "web/panel.hpp"
#include "web/sse_hub.hpp"

namespace bw {

class Automation;
class LeadStores;

// Log lines bound for standard output reach it at most this long after they
// are written.
inline constexpr Duration kLogFlushDelay = std::chrono::milliseconds(50);

struct AppOptions {
  std::filesystem::path root;  // program folder; the data folder is root/"data"
  Config config;
  std::string startKey;  // empty: a new random one
  bool background = false;
  bool restarted = false;
  Log::Sink logSink;                      // empty: standard output
  std::function<bool()> systemIsChinese;  // empty: never
  std::filesystem::path secretKeyFile;    // empty: the user's usual place
  // Restarts the program with the start key (PUT /api/config/accounts asks for
  // it); empty: the program keeps running.
  std::function<void()> restart;
  // Makes the WhatsApp backend (on the App's clock and log, over the data folder).
  // Empty, or a null backend: no account connects.
  std::function<std::unique_ptr<wa::Backend>(Clock&, Log&, const std::filesystem::path& dataDir)>
      makeBackend;
  // Why there is no backend, shown as every account's note ("WhatsApp 组件未安装：...");
  // empty: the general note.
  std::string backendMissing;
  // Where incoming frames go; empty: the automation's entry points.
  FrameSink frames;
  // One log line per incoming frame (the demo mode).
  bool logFrames = false;
  // The accounts' moderation logs; off, no action is recorded (benchmarks).
  bool moderationLog = true;
};

class App {
 public:
  // REQUIRES: the data folder exists.
  App(Clock& clock, AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the background work: every account's connection loop, join-request
  // poller and activity flusher (once per account), the media cleaner, the
  // scheduler and the outage alerts.
  void start();
  // Writes every account's activity statistics, in configuration order.
  void flushActivity();
  // Flushes, then ends everything as described above, giving running jobs at
  // most `grace` (real time). False when some did not end: the process must
  // then end at once, without destroying the App.
  [[nodiscard]] bool shutdown(std::chrono::milliseconds grace);
  // Restarts the program (PUT /api/config/accounts).
  void restart();

  Clock& clock;
  Log log;
  const std::filesystem::path root;
  const std::filesystem::path dataDir;
  Config config;  // panel.port may change while listening starts, then constant
  const std::string startKey;
  const bool background;
  const bool restarted;
  // Before everything that runs jobs or is used by them: stopped first, gone last.
  Runtime runtime;
  Lang lang;
  std::unique_ptr<SecretBox> secrets;
  GlobalStore global;
  web::SseHub hub;
  // The group member tables the accounts share; outlives them.
  MemberTables memberTables;
  // The accounts' moderation logs; outlive the accounts, whose sends that end
  // last may still record.
  ModerationLogs moderation;
  Accounts accounts;
  MediaStore media;
  Library library;
  AIWriter ai;
  ReminderStatuses reminderStatuses;
  Scheduler scheduler;
  OutageAlerts alerts;
  web::Panel panel;
  // Null when no backend is available. Closed (its event delivery stopped) once
  // the runtime has stopped, before anything its events reach.
  std::unique_ptr<wa::Backend> backend;
  // The accounts' lead logs and the automation that handles their frames; made
  // before the connections that feed them.
  std::unique_ptr<LeadStores> leads;
  std::unique_ptr<Automation> automation;
  Connections connections;

 private:
  std::vector<std::string> statusSnapshot() const;

  const std::function<void()> restart_;
  bool backgroundStarted_ = false;  // start() runs on the start-up thread only
  bool logToSink_ = false;          // constant after construction
};

}  // namespace bw
