// The link to the WhatsApp engine: one Node process for every account,
// speaking JSON lines over its standard input and output (engine/src/protocol.js
// describes the lines). The link starts the engine when the first call needs
// it, refuses an engine whose protocol number differs, sends calls with their
// deadlines and matches the answers (one that comes after its deadline is
// dropped), hands each account's events to that account's peer in the order the
// engine sent them, and answers the engine's store requests through the peer.
// When the engine dies every attached peer hears of it, the link starts it again
// after a back-off (1 s doubling to a minute) and tells the peers it is back; a
// crash loop is logged once a minute, not per attempt. A line that is not JSON,
// passes the size cap or names nothing known is logged once per engine run and
// dropped.
//
// Every line to the engine waits in the run's queue for its writer, so no
// other thread ever blocks on an engine that stops reading (pipes fill both
// ways when its output is not read either). The queue is full once 32 MiB
// wait; then a line is refused at once (a call fails as Closed) and the engine
// is pinged, and killed when it does not answer, which ends a blocked write.
//
// Threads: per engine run a reading thread (answers, store requests), one for
// its error output and a writer; one delivery thread (events, lost and back
// notices, in order), a supervisor (restarts, the watchdog's ping and kill,
// which take no lock a write holds). Thread-safe; call() may be called from
// any thread but the delivery thread's handlers must not wait for their own
// calls' answers for longer than those calls' deadlines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace bw::wa::engine {

// The protocol number this program speaks; the engine's hello must carry it.
inline constexpr int kProtocol = 1;
// No line in either direction is longer.
inline constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

// How to start the engine: the program (Node) and its arguments.
struct EngineCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path workDir;
};

// The running engine process as the link needs it (the platform layer starts
// it; see desktop/child_process.hpp, whose contract this is: write may block
// while the engine does not read, kill never waits for it and makes it fail).
class EngineProcess {
 public:
  virtual ~EngineProcess() = default;  // kills a process that still runs
  [[nodiscard]] virtual Result<void> write(std::string_view bytes) = 0;
  virtual void closeInput() = 0;
  virtual std::string read() = 0;     // empty: the output ended
  virtual std::string readErr() = 0;  // empty: the error output ended
  virtual void kill() = 0;
  virtual std::optional<int> exited() = 0;
  virtual long id() const = 0;
};

using StartEngine =
    std::function<Result<std::unique_ptr<EngineProcess>>(const EngineCommand& command)>;

// One account's side of the link.
struct EnginePeer {
  // An event of the account ({"event": name, ...}); delivery thread.
  std::function<void(const Json& event)> onEvent;
  // A store request ({"op": name, ...}); answers its result or an error.
  // Reading thread: it must answer without waiting for the engine.
  std::function<Result<Json>(const Json& ask)> onAsk;
  // The engine died (every request in flight has failed); delivery thread.
  std::function<void()> onLost;
  // The engine runs again after it died; delivery thread.
  std::function<void()> onBack;
};

class EngineLink {
 public:
  EngineLink(Clock& clock, Log& log, EngineCommand command, StartEngine start);
  ~EngineLink();  // shutdown()
  EngineLink(const EngineLink&) = delete;
  EngineLink& operator=(const EngineLink&) = delete;

  // Ends the engine (asked to shut down, then killed) and every thread of the
  // link; calls fail from then on. Idempotent. REQUIRES: not called from a
  // peer's handler.
  void shutdown();

  void attach(const std::string& account, EnginePeer peer);
  void detach(const std::string& account);

  // Sends `op` for `account` and waits for the answer until `deadline`.
  // Errors carry the seam's codes and texts: the engine's refusals as
  // WhatsApp's ("info query returned status 403: not-authorized"), a passed
  // deadline as "context deadline exceeded", an engine that died or does not
  // run as Closed.
  [[nodiscard]] Result<Json> call(const std::string& account, std::string_view op, Json args,
                                  const Deadline& deadline);

  // Sends `op` for `account` without waiting for the answer (which is then
  // dropped); nothing when no engine runs. For requests whose outcome nobody
  // waits for, such as letting go of a connection while the program ends.
  void post(const std::string& account, std::string_view op, Json args);

  // Whether an engine process runs and has greeted.
  bool running() const;
  // The WhatsApp Web version the engine announces ("2.3000.<n>"; empty before
  // an engine has greeted).
  std::string waVersion() const;
  // The operating system's id of the running engine (0: none).
  long processId() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The seam error that an engine error object ({"kind", "status", "text"}) stands for.
Error engineError(const Json& error);

}  // namespace bw::wa::engine
