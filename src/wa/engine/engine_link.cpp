#include "wa/engine/engine_link.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/thread_annotations.hpp"
#include "core/thread_group.hpp"
#include "wa/errors.hpp"

namespace bw::wa::engine {

namespace {

using namespace std::chrono_literals;

constexpr Duration kGreetingLimit = 30s;
constexpr Duration kFirstRetry = 1s;
constexpr Duration kLastRetry = 60s;
constexpr Duration kCrashLogEvery = 60s;
// A run that lasted this long was no crash loop: the next back-off starts over.
constexpr Duration kStableRun = 60s;
// After a call passed its deadline, the engine must answer a ping within this
// long, or it is taken for hung and killed.
constexpr Duration kPingLimit = 10s;
constexpr std::size_t kErrTail = 2000;
// How long a dead engine's error output may take to end.
constexpr Duration kErrTailWait = 2s;
// The writer's queue is full once this much waits (so it holds at most this
// and one line more). A line for a full queue is refused at once and the engine
// is taken for hung (pinged, and killed when it does not answer); the ping and
// the shutdown line are always taken.
constexpr std::size_t kQueueFull = 2 * kMaxLine;
// How long shutdown() lets the writer send what waits before the engine is killed.
constexpr Duration kShutdownWriteLimit = 1s;

Error closedError(std::string text) { return seamError(ErrorCode::Closed, std::move(text)); }

std::string textOf(const Json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Builds the error texts that client.hpp promises, so changing a wording here breaks callers that
// look for it. A "status" error without a whole-number status is reported as status 0. An unknown
// kind, or an error that is not an object, becomes Other.
Error engineError(const Json& error) {
  std::string kind = error.is_object() ? textOf(error, "kind") : std::string();
  std::string text = error.is_object() ? textOf(error, "text") : std::string();
  if (kind == "status") {
    int status = 0;
    if (auto s = error.find("status"); s != error.end() && s->is_number_integer()) {
      status = s->get<int>();
    }
    return seamError(codeOfStatus(status),
                     fmt::format("info query returned status {}: {}", status, text));
  }
  if (kind == "notConnected") return seamError(ErrorCode::NotConnected, "websocket not connected");
  if (kind == "noDevice") {
    return seamError(ErrorCode::NoDevice, "the store doesn't contain a device JID");
  }
  if (kind == "timeout") return seamError(ErrorCode::TimedOut, "context deadline exceeded");
  if (kind == "badRequest") return seamError(ErrorCode::BadRequest, text);
  return seamError(ErrorCode::Other, text.empty() ? std::string("engine error") : text);
}

struct EngineLink::State {
  // Guarded by State::mu, as Run's fields below: the analysis names only a
  // record's own locks, so these say it in words.
  struct Pending {
    bool done = false;
    Result<Json> result;
  };

  // One engine process, from its start to its end.
  struct Run {
    std::unique_ptr<EngineProcess> proc;
    SteadyTime started{};
    // Guarded by State::mu.
    std::deque<std::string> outgoing;  // lines for the writer, in order
    std::size_t outgoingBytes = 0;     // theirs and the one being written
    bool inputEnd = false;             // close the input once `outgoing` is out
    bool writerDone = false;           // the writer has ended: nothing more goes out
    std::string writeFailure;          // why the writer ended
    // Guarded by State::mu.
    bool greeted = false;
    // Set when the engine's output ends, which can be before the process has exited.
    bool dead = false;
    bool badLineLogged = false;
    bool fatalLogged = false;
    bool errDone = false;  // the error output has ended
    std::string errTail;
  };

  // Idle: no engine yet, and a call moves on to Starting. Starting: calls wait. Running: the
  // engine has greeted and takes requests. Waiting: the pause after a failure, in which calls fail
  // at once.
  enum class Phase { Idle, Starting, Running, Waiting };

  State(Clock& c, Log& l, EngineCommand cmd, StartEngine s)
      : clock(c), log(l), command(std::move(cmd)), start(std::move(s)) {}

  Clock& clock;
  Log& log;
  const EngineCommand command;
  const StartEngine start;

  mutable Mutex mu;
  std::condition_variable_any cv;
  std::map<std::string, EnginePeer> peers BW_GUARDED_BY(mu);
  std::map<std::int64_t, std::shared_ptr<Pending>> pending BW_GUARDED_BY(mu);
  std::int64_t nextId BW_GUARDED_BY(mu) = 1;
  std::shared_ptr<Run> run BW_GUARDED_BY(mu);
  Phase phase BW_GUARDED_BY(mu) = Phase::Idle;
  std::string lastFailure BW_GUARDED_BY(mu);
  std::string waVersion BW_GUARDED_BY(mu);  // as the last engine announced it, "2.3000.<n>"
  std::deque<std::function<void()>> deliveries BW_GUARDED_BY(mu);
  bool closing BW_GUARDED_BY(mu) = false;  // shutdown() began
  bool suspect BW_GUARDED_BY(mu) = false;  // a call passed its deadline: is the engine hung?
  ThreadGroup threads;                     // last: stopped first

  // ---- writing -------------------------------------------------------------

  static Result<std::string> lineOf(const Json& message) {
    std::string line = dumpJson(message);
    if (line.size() >= kMaxLine) return fail("request too large for the engine");
    line += '\n';
    return line;
  }

  // Whether `r`'s queue is full; the engine is then suspect.
  bool queueFull(Run& r) BW_REQUIRES(mu) {
    if (r.outgoingBytes < kQueueFull) return false;
    if (run.get() == &r) suspect = true;
    cv.notify_all();
    return true;
  }

  // Hands `line` to the run's writer. `always`: taken by a full queue too.
  Result<void> enqueue(Run& r, std::string line, bool always) BW_REQUIRES(mu) {
    if (r.writerDone) return fail(r.writeFailure);
    if (r.inputEnd) return fail("the engine's input is being closed");
    if (!always && queueFull(r)) {
      return failf("{} MiB wait to be written: the engine does not read its input",
                   kQueueFull >> 20);
    }
    r.outgoingBytes += line.size();
    r.outgoing.push_back(std::move(line));
    cv.notify_all();
    return {};
  }

  Result<void> send(Run& r, const Json& message) BW_EXCLUDES(mu) {
    auto line = lineOf(message);
    if (!line) return std::unexpected(line.error());
    MutexLock g(mu);
    return enqueue(r, std::move(*line), false);
  }

  // Writes the run's lines in order with no lock held, so an engine that stops
  // reading blocks this thread alone; killing the engine breaks the pipe and
  // ends the write.
  void writeLoop(const std::shared_ptr<Run>& r, std::stop_token stop) {
    MutexLock lock(mu);
    for (;;) {
      clock.waitUntil(
          mu, cv, clock.steadyNow() + 24h, stop,
          [&] { return !r->outgoing.empty() || r->inputEnd || r->dead; }, "engine writer");
      if (stop.stop_requested() || r->dead) break;
      if (r->outgoing.empty()) {
        if (!r->inputEnd) continue;
        lock.unlock();
        r->proc->closeInput();
        lock.lock();
        break;
      }
      std::string line = std::move(r->outgoing.front());
      r->outgoing.pop_front();
      lock.unlock();
      auto written = r->proc->write(line);
      lock.lock();
      r->outgoingBytes -= line.size();
      if (!written) {
        r->writeFailure = written.error().text;
        // An engine that no longer takes its input is hung or ending: the
        // watchdog finds out which.
        if (run == r) suspect = true;
        break;
      }
    }
    if (r->writeFailure.empty()) r->writeFailure = "the engine's input is closed";
    r->writerDone = true;
    r->outgoing.clear();
    r->outgoingBytes = 0;
    cv.notify_all();
  }

  // Queued under mu, so callbacks run in the order in which their causes were handled.
  void deliver(std::function<void()> job) BW_REQUIRES(mu) {
    deliveries.push_back(std::move(job));
    cv.notify_all();
  }

  // ---- reading -------------------------------------------------------------

  void badLine(Run& r, std::string_view what) {
    bool first = false;
    {
      MutexLock g(mu);
      first = !r.badLineLogged;
      r.badLineLogged = true;
    }
    if (first) log.say("", "WhatsApp 组件发来无法识别的内容（{}），已忽略", what);
  }

  void handleLine(const std::shared_ptr<Run>& r, std::string_view line) {
    auto parsed = parseJson(line);
    if (!parsed || !parsed->is_object()) {
      badLine(*r, "不是 JSON 对象");
      return;
    }
    Json& m = *parsed;
    std::string type = textOf(m, "type");
    if (type == "hello") return onHello(r, m);
    if (type == "answer") return onAnswer(m);
    if (type == "event") return onEvent(*r, m);
    if (type == "ask") return onAsk(r, m);
    if (type == "fatal") {
      bool first = false;
      {
        MutexLock g(mu);
        first = !r->fatalLogged;
        r->fatalLogged = true;
      }
      if (first) log.say("", "WhatsApp 组件出错：{}", textOf(m, "text"));
      return;
    }
    badLine(*r, fmt::format("类型 {}", type.empty() ? "?" : type));
  }

  void onHello(const std::shared_ptr<Run>& r, const Json& m) {
    auto p = m.find("protocol");
    int protocol = p != m.end() && p->is_number_integer() ? p->get<int>() : 0;
    if (protocol != kProtocol) {
      log.say("", "WhatsApp 组件的协议版本不符（{}，需要 {}），请重新安装本软件", protocol,
              kProtocol);
      r->proc->kill();
      return;
    }
    std::string version;
    if (auto v = m.find("waVersion"); v != m.end() && v->is_array()) {
      for (const auto& part : *v) {
        if (!part.is_number_integer()) continue;
        version += (version.empty() ? "" : ".") + std::to_string(part.get<std::int64_t>());
      }
    }
    bool announce = false;
    {
      MutexLock g(mu);
      if (run == r && !r->greeted) {
        r->greeted = true;
        cv.notify_all();
      }
      // Once, and again only when another version is announced: an engine
      // that is started again says the same.
      announce = version != waVersion;
      waVersion = version;
    }
    if (announce) {
      log.say("", "WhatsApp 组件已启动：Baileys {}，连接时报的 WhatsApp 网页版版本 {}",
              textOf(m, "baileys"), version);
    }
  }

  void onAnswer(const Json& m) {
    auto id = m.find("id");
    if (id == m.end() || !id->is_number_integer()) return;
    MutexLock g(mu);
    auto it = pending.find(id->get<std::int64_t>());
    if (it == pending.end()) return;  // its caller gave up: a late answer
    auto okField = m.find("ok");
    bool ok = okField != m.end() && okField->is_boolean() && okField->get<bool>();
    if (ok) {
      auto result = m.find("result");
      it->second->result = result == m.end() ? Json::object() : *result;
    } else {
      auto error = m.find("error");
      it->second->result = std::unexpected(engineError(error == m.end() ? Json() : *error));
    }
    it->second->done = true;
    pending.erase(it);
    cv.notify_all();
  }

  void onEvent(Run& r, Json& m) {
    std::string account = textOf(m, "account");
    if (account.empty()) {
      badLine(r, "事件没有账号");
      return;
    }
    MutexLock g(mu);
    auto peer = peers.find(account);
    // An account that was detached meanwhile hears nothing more.
    if (peer == peers.end() || !peer->second.onEvent) return;
    deliver([handler = peer->second.onEvent, event = std::move(m)] { handler(event); });
  }

  void onAsk(const std::shared_ptr<Run>& r, const Json& m) {
    std::function<Result<Json>(const Json&)> handler;
    {
      MutexLock g(mu);
      // A reply that cannot go out is not worked out (the engine's request
      // times out there).
      if (r->writerDone || r->inputEnd || queueFull(*r)) return;
      auto peer = peers.find(textOf(m, "account"));
      if (peer != peers.end()) handler = peer->second.onAsk;
    }
    Json reply = {{"type", "reply"}, {"id", m.value("id", Json(0))}};
    Result<Json> answer = handler ? handler(m) : Result<Json>(fail("unknown account"));
    if (answer) {
      reply["ok"] = true;
      reply["result"] = std::move(*answer);
    } else {
      reply["ok"] = false;
      reply["error"] = {{"kind", "other"}, {"text", answer.error().text}};
    }
    (void)send(*r, reply);
  }

  void readLoop(const std::shared_ptr<Run>& r) {
    std::string buffer;
    bool skipping = false;  // inside a line that passed the cap
    for (std::string chunk; !(chunk = r->proc->read()).empty();) {
      std::size_t start = 0;
      for (;;) {
        auto nl = chunk.find('\n', start);
        std::string_view piece(chunk.data() + start,
                               (nl == std::string::npos ? chunk.size() : nl) - start);
        if (!skipping) {
          if (buffer.size() + piece.size() > kMaxLine) {
            buffer.clear();
            skipping = true;
            badLine(*r, "超长的一行");
          } else {
            buffer.append(piece);
          }
        }
        if (nl == std::string::npos) break;
        if (!skipping) handleLine(r, buffer);
        buffer.clear();
        skipping = false;
        start = nl + 1;
      }
    }
    MutexLock g(mu);
    r->dead = true;
    cv.notify_all();
  }

  void errLoop(const std::shared_ptr<Run>& r) {
    for (std::string chunk; !(chunk = r->proc->readErr()).empty();) {
      MutexLock g(mu);
      r->errTail += chunk;
      if (r->errTail.size() > kErrTail) r->errTail.erase(0, r->errTail.size() - kErrTail);
    }
    MutexLock g(mu);
    r->errDone = true;
    cv.notify_all();
  }

  // ---- the supervisor --------------------------------------------------------

  void deliveryLoop(std::stop_token stop) {
    MutexLock lock(mu);
    while (!stop.stop_requested()) {
      clock.waitUntil(
          mu, cv, clock.steadyNow() + 24h, stop,
          [&]() BW_REQUIRES(mu) { return !deliveries.empty(); }, "engine delivery");
      while (!deliveries.empty() && !stop.stop_requested()) {
        auto job = std::move(deliveries.front());
        deliveries.pop_front();
        lock.unlock();
        job();
        lock.lock();
      }
    }
  }

  // Starts one engine run; false when it could not start or did not greet.
  bool startRun(std::stop_token stop) BW_REQUIRES(mu) {
    mu.unlock();
    auto proc = start(command);
    mu.lock();
    if (!proc) {
      lastFailure = proc.error().text;
      return false;
    }
    if (closing) return false;  // the new process goes with `proc`
    auto r = std::make_shared<Run>();
    r->proc = std::move(*proc);
    r->started = clock.steadyNow();
    run = r;
    threads.spawn([this, r](std::stop_token) { readLoop(r); });
    threads.spawn([this, r](std::stop_token) { errLoop(r); });
    threads.spawn([this, r](std::stop_token stop) { writeLoop(r, stop); });
    bool greeted = clock.waitFor(
        mu, cv, kGreetingLimit, stop,
        [&]() BW_REQUIRES(mu) { return r->greeted || r->dead || closing; }, "engine greeting");
    if (greeted && r->greeted) return true;
    lastFailure = r->dead ? exitText(*r) : std::string("no greeting from the engine");
    r->proc->kill();
    return false;
  }

  std::string exitText(Run& r) BW_REQUIRES(mu) {
    auto code = r.proc->exited();
    std::string text = code ? fmt::format("exit code {}", *code) : std::string("output closed");
    auto tail = r.errTail;
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    // Keeps the last line only: exit code 1 with the tail "loading\nout of memory\n" gives "exit
    // code 1: out of memory".
    if (auto nl = tail.rfind('\n'); nl != std::string::npos) tail.erase(0, nl + 1);
    if (!tail.empty()) text += ": " + tail;
    return text;
  }

  // Whether the engine answers a ping in time (its event loop still runs).
  bool answersPing(std::stop_token stop, const std::shared_ptr<Run>& r) BW_REQUIRES(mu) {
    std::int64_t id = nextId++;
    auto p = std::make_shared<Pending>();
    pending[id] = p;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kPingLimit).count();
    Json ping = {{"type", "call"}, {"id", id},         {"account", ""},
                 {"op", "ping"},   {"deadlineMs", ms}, {"args", Json::object()}};
    // A ping that cannot go out (the writer has ended) leaves the engine the
    // same time to show that it has ended too.
    (void)enqueue(*r, *lineOf(ping), true);
    clock.waitFor(
        mu, cv, kPingLimit, stop, [&]() BW_REQUIRES(mu) { return p->done || r->dead || closing; },
        "engine ping");
    if (!p->done) pending.erase(id);
    return p->done;
  }

  void failPending(const std::string& why) BW_REQUIRES(mu) {
    for (auto& [id, p] : pending) {
      p->result = std::unexpected(closedError(why));
      p->done = true;
    }
    pending.clear();
    cv.notify_all();
  }

  void superviseLoop(std::stop_token stop) {
    MutexLock lock(mu);
    int failures = 0;
    bool hadRun = false;
    SteadyTime lastCrashLog{};
    bool crashLogged = false;
    while (!stop.stop_requested()) {
      clock.waitUntil(
          mu, cv, clock.steadyNow() + 24h, stop,
          [&]() BW_REQUIRES(mu) { return phase == Phase::Starting; }, "engine wanted");
      if (stop.stop_requested()) break;
      bool up = startRun(stop);
      if (stop.stop_requested() || closing) break;
      if (up) {
        phase = Phase::Running;
        lastFailure.clear();
        cv.notify_all();
        if (hadRun) {
          for (auto& [account, peer] : peers) {
            if (peer.onBack) deliver(peer.onBack);
          }
        }
        hadRun = true;
        auto r = run;
        for (;;) {
          clock.waitUntil(
              mu, cv, clock.steadyNow() + 24h * 365, stop,
              [&]() BW_REQUIRES(mu) { return r->dead || closing || suspect; }, "engine running");
          if (stop.stop_requested() || closing || r->dead) break;
          suspect = false;
          if (!answersPing(stop, r) && !r->dead && !closing && !stop.stop_requested()) {
            log.say("", "WhatsApp 组件没有响应，正在重启");
            r->proc->kill();
          }
        }
        if (stop.stop_requested() || closing) break;
        // An engine whose output ended is of no use, and one that still runs
        // could hold a write of the run's writer for good.
        r->proc->kill();
        // What the engine said last, for the log.
        clock.waitFor(
            mu, cv, kErrTailWait, stop, [&]() BW_REQUIRES(mu) { return r->errDone || closing; },
            "engine exit");
        lastFailure = exitText(*r);
        if (clock.steadyNow() - r->started >= kStableRun) failures = 0;
      }
      failPending("WhatsApp 组件已退出：" + lastFailure);
      for (auto& [account, peer] : peers) {
        if (peer.onLost) deliver(peer.onLost);
      }
      Duration wait = kFirstRetry;
      for (int i = 0; i < failures && wait < kLastRetry; ++i) wait *= 2;
      wait = std::min(wait, kLastRetry);
      ++failures;
      SteadyTime now = clock.steadyNow();
      if (!crashLogged || now - lastCrashLog >= kCrashLogEvery) {
        log.say("", "WhatsApp 组件{}（{}），{} 后重试", up ? "意外退出" : "无法启动", lastFailure,
                formatSeconds(wait));
        lastCrashLog = now;
        crashLogged = true;
      }
      phase = Phase::Waiting;
      cv.notify_all();
      if (!clock.waitFor(
              mu, cv, wait, stop, [] { return false; }, "engine restart") &&
          stop.stop_requested()) {
        break;
      }
      phase = peers.empty() ? Phase::Idle : Phase::Starting;
    }
  }

  static std::string formatSeconds(Duration d) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
};

EngineLink::EngineLink(Clock& clock, Log& log, EngineCommand command, StartEngine start)
    : state_(std::make_unique<State>(clock, log, std::move(command), std::move(start))) {
  // The threads may use the bare pointer because their ThreadGroup belongs to State and is stopped
  // before the other members go.
  State* s = state_.get();
  s->threads.spawn([s](std::stop_token stop) { s->deliveryLoop(stop); });
  s->threads.spawn([s](std::stop_token stop) { s->superviseLoop(stop); });
}

EngineLink::~EngineLink() { shutdown(); }

void EngineLink::shutdown() {
  State& s = *state_;
  std::shared_ptr<State::Run> r;
  {
    MutexLock lock(s.mu);
    s.closing = true;
    s.cv.notify_all();
    r = s.run;
    s.failPending("WhatsApp 组件已关闭");
    if (r) {
      // What waits (the accounts' last requests) goes out before the shutdown
      // line and the end of the input, unless the engine does not read them.
      (void)s.enqueue(*r, *State::lineOf(Json{{"type", "shutdown"}}), true);
      r->inputEnd = true;
      s.cv.notify_all();
      s.clock.waitFor(
          s.mu, s.cv, kShutdownWriteLimit, {}, [&] { return r->writerDone; }, "engine shutdown");
    }
  }
  // The kill ends a write that blocks; the run's threads end with the
  // engine's outputs.
  if (r) r->proc->kill();
  s.threads.stop();
}

void EngineLink::attach(const std::string& account, EnginePeer peer) {
  MutexLock g(state_->mu);
  state_->peers[account] = std::move(peer);
}

void EngineLink::detach(const std::string& account) {
  MutexLock g(state_->mu);
  state_->peers.erase(account);
}

void EngineLink::post(const std::string& account, std::string_view op, Json args) {
  std::shared_ptr<State::Run> run;
  std::int64_t id = 0;
  {
    MutexLock g(state_->mu);
    if (state_->closing || state_->phase != State::Phase::Running || !state_->run) return;
    run = state_->run;
    id = state_->nextId++;
  }
  Json message = {{"type", "call"},      {"id", id},
                  {"account", account},  {"op", op},
                  {"deadlineMs", 30000}, {"args", std::move(args)}};
  (void)state_->send(*run, message);
}

bool EngineLink::running() const {
  MutexLock g(state_->mu);
  return state_->phase == State::Phase::Running;
}

std::string EngineLink::waVersion() const {
  MutexLock g(state_->mu);
  return state_->waVersion;
}

long EngineLink::processId() const {
  MutexLock g(state_->mu);
  return state_->phase == State::Phase::Running && state_->run ? state_->run->proc->id() : 0;
}

Result<Json> EngineLink::call(const std::string& account, std::string_view op, Json args,
                              const Deadline& deadline) {
  State& s = *state_;
  MutexLock lock(s.mu);
  if (s.closing) return std::unexpected(closedError("WhatsApp 组件已关闭"));
  if (s.phase == State::Phase::Waiting) {
    return std::unexpected(closedError("WhatsApp 组件没有运行：" + s.lastFailure));
  }
  if (s.phase == State::Phase::Idle) {
    s.phase = State::Phase::Starting;
    s.cv.notify_all();
  }
  if (!s.clock.waitUntil(
          s.mu, s.cv, deadline.at(), deadline.stop(),
          [&]() BW_REQUIRES(s.mu) { return s.phase != State::Phase::Starting || s.closing; },
          "engine start")) {
    return std::unexpected(seamError(ErrorCode::TimedOut, "context deadline exceeded"));
  }
  if (s.phase != State::Phase::Running || !s.run) {
    return std::unexpected(closedError("WhatsApp 组件没有运行：" + s.lastFailure));
  }
  auto run = s.run;
  std::int64_t id = s.nextId++;
  auto pending = std::make_shared<State::Pending>();
  s.pending[id] = pending;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining()).count();
  Json message = {{"type", "call"}, {"id", id},         {"account", account},
                  {"op", op},       {"deadlineMs", ms}, {"args", std::move(args)}};
  lock.unlock();
  auto sent = s.send(*run, message);
  lock.lock();
  if (!sent) {
    s.pending.erase(id);
    return std::unexpected(closedError("WhatsApp 组件无法接收请求：" + sent.error().text));
  }
  s.clock.waitUntil(
      s.mu, s.cv, deadline.at(), deadline.stop(), [&] { return pending->done; }, "engine call");
  if (!pending->done) {
    s.pending.erase(id);
    if (deadline.stop().stop_requested()) {
      return std::unexpected(seamError(ErrorCode::Canceled, "context canceled"));
    }
    s.suspect = true;
    s.cv.notify_all();
    return std::unexpected(seamError(ErrorCode::TimedOut, "context deadline exceeded"));
  }
  return std::move(pending->result);
}

}  // namespace bw::wa::engine
