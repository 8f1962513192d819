/*
 * Carries out the client interface by sending each request as a named JSON operation over one
 * EngineLink that all accounts share, and by turning the answers back into the program's types. In
 * the other direction the link calls a client with events, with requests to read or write its
 * session store, and with word that the engine was lost or is back. A client keeps a few flags
 * under its own lock, which follow those calls and decide whether it connects again after an
 * engine restart. An unlinked device asks for its QR channel before it connects, as the codes
 * arrive as events and need a channel to go to.
 */
#include "wa/engine/engine_backend.hpp"

#include <nlohmann/json.hpp>

#include "wa/engine/engine_store.hpp"
#include "wa/engine/wire.hpp"
#include "wa/errors.hpp"

namespace bw::wa::engine {

namespace {

using namespace std::chrono_literals;

// The engine answers these at once; the work they start goes on in the engine.
constexpr Duration kQuickCall = 30s;

// Reads any JSON number through a double, so a fraction is cut off, and gives 0 for a missing key,
// another type or a value beyond the bounds. The bounds lie just below 2^53 (about 9.007e15), up
// to which a double holds every whole number exactly. They also leave room for callers that
// multiply by 1000: 9e18 still fits into 64 bits.
std::int64_t intOf(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  return v > -9e15 && v < 9e15 ? static_cast<std::int64_t>(v) : 0;
}

// Empty and unparsable text both come back as nullopt, so a caller can skip the entry or put an
// empty Jid in its place.
std::optional<Jid> jidOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto parsed = parseJid(text);
  return parsed ? std::optional<Jid>(*parsed) : std::nullopt;
}

// Must be owned by a shared_ptr, because attach() hands out weak references to it. Both places
// that call handler_ do so after mu_ is released, so a handler may call back into the client
// without its own thread holding the lock.
class EngineClient final : public Client, public std::enable_shared_from_this<EngineClient> {
 public:
  EngineClient(Clock& clock, Log& log, std::weak_ptr<EngineLink> link,
               std::shared_ptr<EngineStore> store, EventHandler handler, ClientOptions options,
               DeviceProps props)
      : clock_(clock),
        log_(log),
        link_(std::move(link)),
        store_(std::move(store)),
        handler_(std::move(handler)),
        options_(options),
        props_(std::move(props)) {}

  // Hands the link this client's events and store requests.
  void attach() {
    // This cannot happen in the constructor: weak_from_this() is empty until a shared_ptr owns the
    // object.
    std::weak_ptr<EngineClient> weak = weak_from_this();
    EnginePeer peer;
    // The callbacks hold the client weakly, so being attached does not keep it alive. Locking the
    // reference keeps the client in place for the length of one callback, and an event for a
    // client that is gone is dropped.
    peer.onEvent = [weak](const Json& event) {
      if (auto self = weak.lock()) self->onEvent(event);
    };
    // Unlike an event, a store request needs an answer, so a client that is gone yields an error
    // here.
    peer.onAsk = [weak](const Json& ask) -> Result<Json> {
      if (auto self = weak.lock()) return self->onAsk(ask);
      return fail("the account's client is gone");
    };
    peer.onLost = [weak] {
      if (auto self = weak.lock()) self->onLost();
    };
    peer.onBack = [weak] {
      if (auto self = weak.lock()) self->onBack();
    };
    // The account's name is the address on the link: events come in under it, and call() and
    // disconnect() send under the same name.
    if (auto link = link_.lock()) link->attach(store_->account(), std::move(peer));
  }

  std::shared_ptr<Store> store() const override { return store_; }

  Result<std::shared_ptr<QrChannel>> qrChannel() override {
    MutexLock g(mu_);
    // wanted_ alone is enough to refuse, even while no connection is up, since connect() has then
    // been asked for already.
    if (wanted_ || transportUp_ || loggedIn_) {
      return std::unexpected(
          seamError(ErrorCode::BadRequest, "GetQRChannel must be called before connecting"));
    }
    // A read that fails or runs past five seconds is judged as a blank Device.
    if (store_->device(Deadline(clock_, 5s)).value_or(Device{}).paired()) {
      return std::unexpected(seamError(
          ErrorCode::BadRequest,
          "GetQRChannel can only be called when there's no user ID in the client's Store"));
    }
    // onQr() feeds only the channel in qr_, so an earlier one is closed before it is replaced; its
    // holder would otherwise wait for codes that go to the new channel.
    if (qr_) qr_->close();
    qr_ = std::make_shared<QrChannel>();
    return qr_;
  }

  Result<void> connect() override {
    {
      // The lock covers the check only. The request below can take up to kQuickCall, and the
      // link's callbacks need mu_ in the meantime.
      MutexLock g(mu_);
      if (wanted_) {
        return std::unexpected(seamError(ErrorCode::Conflict, "websocket is already connected"));
      }
    }
    // Stays JSON null when the store has no credentials or their text does not parse; the request
    // then carries "creds": null.
    Json creds;
    if (std::string text = store_->creds(); !text.empty()) {
      auto parsed = parseJson(text);
      if (parsed) creds = std::move(*parsed);
    }
    Json args = {{"creds", std::move(creds)},
                 {"autoReconnect", options_.autoReconnect},
                 {"osName", props_.osName},
                 {"platformType", props_.platformType}};
    auto answer = call("connect", std::move(args), Deadline(clock_, kQuickCall));
    // Closed is the one error that does not end the attempt here; the others go back to the caller
    // and leave wanted_ as it was.
    if (!answer && errorCode(answer.error()) != ErrorCode::Closed) {
      return std::unexpected(answer.error());
    }
    {
      MutexLock g(mu_);
      // Set before the report below, because onBack() connects again only when it finds this flag.
      // The report goes through onEvent() and not straight to the handler, so a repeated attempt
      // during the same outage is not reported twice.
      wanted_ = true;
    }
    // No engine runs (it died and is being started again): the attempt waits
    // for it and connects once it is back, instead of failing and being made
    // again (and logged) every few seconds while the engine is away.
    if (!answer) onEvent(Json{{"event", "connectError"}, {"error", answer.error().text}});
    return {};
  }

  void disconnect() override {
    std::shared_ptr<QrChannel> qr;
    {
      MutexLock g(mu_);
      wanted_ = false;
      transportUp_ = false;
      loggedIn_ = false;
      // Moving the channel out leaves qr_ empty, so a code that still arrives finds no channel and
      // is dropped. The channel is closed only after the lock is released.
      qr = std::move(qr_);
    }
    if (qr) qr->close();
    // Nobody waits for the engine here: the program may be ending, and the
    // engine takes requests in order, so a later connect follows this.
    if (auto link = link_.lock()) link->post(store_->account(), "disconnect", Json::object());
  }

  // Answers from the flags that events maintain, without asking the engine, so it does not wait
  // for a reply.
  bool isConnected() const override {
    MutexLock g(mu_);
    return transportUp_ || loggedIn_;
  }

  bool isLoggedIn() const override {
    MutexLock g(mu_);
    return loggedIn_;
  }

  Result<std::string> pairPhone(const Deadline& deadline, const PairPhoneRequest& r) override {
    // The client type travels as its number, so the enum's values are part of what the engine
    // receives: Chrome goes out as 1, Safari as 6.
    Json args = {{"phone", r.phone},
                 {"clientType", static_cast<int>(r.clientType)},
                 {"displayName", r.clientDisplayName},
                 {"showPushNotification", r.showPushNotification}};
    auto answer = call("pairPhone", std::move(args), deadline);
    if (!answer) return std::unexpected(answer.error());
    return str(*answer, "code");
  }

  Result<void> logout(const Deadline& deadline) override {
    auto answer = call("logout", Json::object(), deadline);
    // A refused or timed-out logout returns before anything is cleared, so the stored device and
    // its credentials remain and the logout can be tried again.
    if (!answer) return std::unexpected(answer.error());
    {
      MutexLock g(mu_);
      wanted_ = false;
      transportUp_ = false;
      loggedIn_ = false;
    }
    // Comes last, so the flags are already down when deleting fails; the caller then gets the
    // store's error.
    return store_->deleteDevice(deadline);
  }

  Result<SendResult> sendMessage(const Deadline& deadline, const Jid& chat,
                                 const Content& message) override {
    auto answer =
        call("sendMessage", {{"chat", chat.str()}, {"content", contentToWire(message)}}, deadline);
    if (!answer) return std::unexpected(answer.error());
    // The engine gives seconds and fromUnixMs() takes milliseconds: 1700000000 becomes
    // 1700000000000. A missing timestamp counts as 0, which is the start of 1970.
    std::int64_t at = intOf(*answer, "timestamp");
    return SendResult{str(*answer, "id"), fromUnixMs(at * 1000)};
  }

  Result<void> sendChatPresence(const Deadline& deadline, const Jid& chat, ChatPresence state,
                                PresenceMedia media) override {
    Json args = {{"chat", chat.str()},
                 {"state", state == ChatPresence::Composing ? "composing" : "paused"},
                 {"media", media == PresenceMedia::Audio ? "audio" : "text"}};
    auto answer = call("presence", std::move(args), deadline);
    if (!answer) return std::unexpected(answer.error());
    return {};
  }

  Result<UploadResult> upload(const Deadline& deadline, const std::filesystem::path& file,
                              MediaKind kind) override {
    std::error_code ec;
    // Only the path is sent, not the content, and a relative one would be resolved against the
    // engine's working directory. absolute() does not check that the file exists, so a missing
    // file does not fail at this step.
    auto path = std::filesystem::absolute(file, ec);
    if (ec) return std::unexpected(seamError(ErrorCode::BadRequest, ec.message()));
    // Passes on what is left of the deadline, not its original length: with 30 s given and 2 s
    // used, the engine is told 28000.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining()).count();
    Json args = {{"path", path.string()}, {"kind", mediaKindName(kind)}, {"timeoutMs", ms}};
    auto answer = call("upload", std::move(args), deadline);
    if (!answer) return std::unexpected(answer.error());
    return uploadFromWire(*answer);
  }

  Result<std::vector<GroupInfo>> joinedGroups(const Deadline& deadline) override {
    auto answer = call("groups", Json::object(), deadline);
    if (!answer) return std::unexpected(answer.error());
    std::vector<GroupInfo> out;
    // A missing or malformed list gives an empty result, not an error; otherwise the order of the
    // answer is kept.
    if (auto groups = answer->find("groups"); groups != answer->end() && groups->is_array()) {
      for (const auto& g : *groups) out.push_back(groupFromWire(g));
    }
    return out;
  }

  Result<GroupInfo> groupInfo(const Deadline& deadline, const Jid& group) override {
    auto answer = call("groupInfo", {{"group", group.str()}}, deadline);
    if (!answer) return std::unexpected(answer.error());
    auto g = answer->find("group");
    // The end iterator must not be dereferenced, so a missing "group" reaches groupFromWire() as
    // JSON null, and the outcome is settled there.
    return groupFromWire(g == answer->end() ? Json() : *g);
  }

  Result<std::vector<GroupParticipant>> updateParticipants(const Deadline& deadline,
                                                           const Jid& group,
                                                           const std::vector<Jid>& members,
                                                           ParticipantAction action) override {
    Json args = {{"group", group.str()},
                 {"members", jidsToWire(members)},
                 {"action", participantActionName(action)}};
    return perMember(call("participants", std::move(args), deadline));
  }

  Result<std::vector<JoinRequest>> joinRequests(const Deadline& deadline,
                                                const Jid& group) override {
    auto answer = call("joinRequests", {{"group", group.str()}}, deadline);
    if (!answer) return std::unexpected(answer.error());
    std::vector<JoinRequest> out;
    if (auto list = answer->find("requests"); list != answer->end() && list->is_array()) {
      for (const auto& r : *list) {
        auto jid = jidOf(str(r, "jid"));
        // A requester without a readable identity could not be named in updateJoinRequests(), so
        // the entry is left out and the rest of the list still counts.
        if (!jid) continue;
        std::int64_t at = intOf(r, "requestedAt");
        out.push_back(JoinRequest{*jid, fromUnixMs(at * 1000)});
      }
    }
    return out;
  }

  Result<std::vector<GroupParticipant>> updateJoinRequests(const Deadline& deadline,
                                                           const Jid& group,
                                                           const std::vector<Jid>& requesters,
                                                           JoinRequestAction action) override {
    Json args = {{"group", group.str()},
                 {"requesters", jidsToWire(requesters)},
                 {"action", action == JoinRequestAction::Approve ? "approve" : "reject"}};
    return perMember(call("joinRequestsUpdate", std::move(args), deadline));
  }

  Result<void> setAnnounce(const Deadline& deadline, const Jid& group, bool announce) override {
    auto answer = call("announce", {{"group", group.str()}, {"announce", announce}}, deadline);
    if (!answer) return std::unexpected(answer.error());
    return {};
  }

  Result<void> setTopic(const Deadline& deadline, const Jid& group,
                        const TopicChange& change) override {
    auto answer = call("topic", {{"group", group.str()}, {"topic", change.topic}}, deadline);
    if (!answer) return std::unexpected(answer.error());
    return {};
  }

 private:
  // The way out for every request that waits for an answer; disconnect() posts past it. It adds
  // the account, and the locked reference keeps the link alive until the answer is in, even if the
  // backend lets go of it meanwhile.
  Result<Json> call(std::string_view op, Json args, const Deadline& deadline) {
    // A client may outlive its backend; it then fails every request.
    auto link = link_.lock();
    if (!link) return std::unexpected(seamError(ErrorCode::Closed, "network closed"));
    return link->call(store_->account(), op, std::move(args), deadline);
  }

  // Shared by both operations on members. An error means that the whole request failed; a member's
  // own refusal sits in its entry of the returned list, so success here does not mean that every
  // member was changed.
  static Result<std::vector<GroupParticipant>> perMember(const Result<Json>& answer) {
    if (!answer) return std::unexpected(answer.error());
    auto list = answer->find("participants");
    return participantsFromWire(list == answer->end() ? Json() : *list);
  }

  // ---- the link's side: delivery thread ------------------------------------

  void onEvent(const Json& event) {
    std::string name = str(event, "event");
    // These two feed the QR channel and do not reach the handler.
    if (name == "qr" || name == "qrEnd") return onQr(name, event);
    auto e = eventFromWire(event);
    // An event that eventFromWire() does not turn into one of the program's events is dropped
    // without touching the flags.
    if (!e) return;
    {
      // The flags change before the handler runs, so a handler that receives Connected already
      // finds isLoggedIn() true, unless a later change came between.
      MutexLock g(mu_);
      if (std::holds_alternative<Connected>(*e)) {
        loggedIn_ = true;
        transportUp_ = true;
        // Ends the outage, so the next failure is reported again. For error, error, Connected,
        // error the handler receives the first error, Connected and the last error.
        outageReported_ = false;
      } else if (std::holds_alternative<ConnectError>(*e)) {
        loggedIn_ = false;
        transportUp_ = false;
        // One report per outage: until the account connects or shows a code
        // again, later failures (the engine's or the network's, by turns)
        // say nothing new.
        if (std::exchange(outageReported_, true)) return;
      } else if (std::holds_alternative<Disconnected>(*e)) {
        // wanted_ stays set, unlike in the next branch, so the account still connects again after
        // an engine restart.
        loggedIn_ = false;
        transportUp_ = false;
      } else if (std::holds_alternative<LoggedOut>(*e) ||
                 std::holds_alternative<TemporaryBan>(*e) ||
                 std::holds_alternative<ConnectFailure>(*e) ||
                 std::holds_alternative<StreamReplaced>(*e) ||
                 std::holds_alternative<ClientOutdated>(*e)) {
        // The engine does not reconnect after these; neither does a restart.
        loggedIn_ = false;
        transportUp_ = false;
        // Clearing this also opens the way for a new connect(), which refuses as long as it is
        // set.
        wanted_ = false;
      }
    }
    if (std::holds_alternative<ClientOutdated>(*e)) {
      // Until an update of the program, the operator can name a newer version.
      auto link = link_.lock();
      // The second placeholder is the version the link reports, or empty text when the backend is
      // gone. The doubled braces are format escapes and print as single ones.
      log_.say("",
               "[{}] WhatsApp 拒绝了连接时报的 WhatsApp 网页版版本 {}（客户端过旧）：可在 "
               "config.json 中设置 \"engine\": {{\"waVersion\": \"2.3000.<n>\"}}，"
               "填入当前 WhatsApp 网页版的版本号，然后重启本软件",
               store_->account(), link ? link->waVersion() : std::string());
    }
    handler_(std::move(*e));
  }

  // Updates the flags even when no channel is there to receive the item. The channel is copied
  // under the lock and used after it, and the copy keeps it alive if disconnect() empties qr_ in
  // between.
  void onQr(const std::string& name, const Json& event) {
    std::shared_ptr<QrChannel> qr;
    {
      MutexLock g(mu_);
      qr = qr_;
      if (name == "qr") {
        transportUp_ = true;
        outageReported_ = false;
      }
      // After success the transport stays up, so isConnected() remains true while the login
      // follows; any other end of the codes takes it down.
      if (name == "qrEnd" && str(event, "reason") != "success") transportUp_ = false;
    }
    if (!qr) return;
    if (name == "qr") {
      std::int64_t ms = intOf(event, "timeoutMs");
      qr->push(QrItem{QrEvent::Code, str(event, "code"), std::chrono::milliseconds(ms), {}});
      return;
    }
    // Success and timeout have their own items. Any other reason counts as an error and carries
    // the engine's text along.
    std::string reason = str(event, "reason");
    if (reason == "success") {
      qr->push(QrItem{QrEvent::Success, {}, {}, {}});
    } else if (reason == "timeout") {
      qr->push(QrItem{QrEvent::Timeout, {}, {}, {}});
    } else {
      qr->push(QrItem{QrEvent::Error, {}, {}, str(event, "error")});
    }
  }

  void onLost() {
    bool wasLoggedIn = false;
    bool showedCodes = false;
    std::shared_ptr<QrChannel> qr;
    {
      // The old values are read before they are cleared, since they decide below what is reported.
      // wanted_ is left alone: it tells onBack() that this account should connect again.
      MutexLock g(mu_);
      wasLoggedIn = loggedIn_;
      showedCodes = transportUp_;
      loggedIn_ = false;
      transportUp_ = false;
      qr = std::move(qr_);
    }
    // The codes shown can no longer be scanned. A channel that showed none
    // (no network, say) ends without a word: what the account says about its
    // connection still holds.
    if (qr) qr->push(QrItem{QrEvent::Error, {}, {}, showedCodes ? "WhatsApp 组件已退出" : ""});
    // An account that was not logged in has no session to lose, so its handler hears nothing from
    // here.
    if (wasLoggedIn) handler_(Disconnected{});
  }

  void onBack() {
    {
      MutexLock g(mu_);
      // An unlinked device whose channel ended starts over with a new one
      // from the program; one that still waits for codes connects again.
      if (!wanted_) return;
      // onLost() has emptied qr_, so an unlinked device gets past this line only if the program
      // has since disconnected, taken a new channel and called connect() while the engine was
      // away. A paired device needs no channel.
      if (!qr_ && !store_->device(Deadline(clock_, 5s)).value_or(Device{}).paired()) return;
      // connect() refuses with Conflict while this is set, and sets it again itself. The block
      // ends first because connect() takes mu_ too.
      wanted_ = false;
    }
    (void)connect();
  }

  // ---- store requests: reading thread --------------------------------------

  Result<Json> onAsk(const Json& ask) {
    // Serves the engine's reads and writes of the session store. Malformed entries inside a list
    // are skipped one by one, while a failed write or an unknown operation makes the whole request
    // an error.
    std::string op = str(ask, "op");
    if (op == "creds") return putCreds(ask);
    if (op == "keys.get") {
      std::vector<std::string> ids;
      if (auto list = ask.find("ids"); list != ask.end() && list->is_array()) {
        for (const auto& id : *list) {
          if (id.is_string()) ids.push_back(id.get<std::string>());
        }
      }
      Json values = Json::object();
      for (auto& [id, value] : store_->keys(str(ask, "kind"), ids)) {
        auto parsed = parseJson(value);
        // A stored value that does not parse is left out, so the answer can hold fewer ids than
        // were asked for.
        if (parsed) values[id] = std::move(*parsed);
      }
      return Json{{"values", std::move(values)}};
    }
    if (op == "keys.set") {
      // Flattens the nested object of kinds and ids into one list. For {"k": {"a": {}, "b": null}}
      // it holds two writes: a with the text {} and b with nullopt, which keeps a null apart from
      // any stored text. One putKeys() call takes them all, so one error answers for the whole
      // request.
      std::vector<EngineStore::KeyWrite> writes;
      if (auto data = ask.find("data"); data != ask.end() && data->is_object()) {
        for (const auto& [kind, values] : data->items()) {
          if (!values.is_object()) continue;
          for (const auto& [id, value] : values.items()) {
            writes.push_back(
                {kind, id,
                 value.is_null() ? std::nullopt : std::optional<std::string>(dumpJson(value))});
          }
        }
      }
      if (auto r = store_->putKeys(writes); !r) return std::unexpected(r.error());
      return Json::object();
    }
    if (op == "contacts") return putContacts(ask);
    if (op == "lids") {
      std::vector<std::pair<Jid, Jid>> pairs;
      if (auto list = ask.find("pairs"); list != ask.end() && list->is_array()) {
        for (const auto& p : *list) {
          // A pair is exactly two texts, the LID first and the phone number second; swapping them
          // would file each identity under the wrong kind.
          if (!p.is_array() || p.size() != 2 || !p[0].is_string() || !p[1].is_string()) continue;
          auto lid = jidOf(p[0].get<std::string>());
          auto phone = jidOf(p[1].get<std::string>());
          if (lid && phone) pairs.emplace_back(*lid, *phone);
        }
      }
      if (auto r = store_->putLidMappings(pairs); !r) return std::unexpected(r.error());
      return Json::object();
    }
    return fail("unknown store request " + op);
  }

  Result<Json> putCreds(const Json& ask) {
    auto creds = ask.find("creds");
    if (creds == ask.end() || !creds->is_object()) return fail("credentials missing");
    // Stays empty when the request names no device or its id does not parse. The credentials are
    // still handed to the store, together with the news that no device came with them.
    std::optional<Device> device;
    if (auto d = ask.find("device"); d != ask.end() && d->is_object()) {
      auto id = jidOf(str(*d, "id"));
      if (id) {
        device = Device{*id, jidOf(str(*d, "lid")).value_or(Jid{}), str(*d, "pushName"),
                        str(*d, "businessName"), str(*d, "platform")};
      }
    }
    if (auto r = store_->putCreds(dumpJson(*creds), device); !r) return std::unexpected(r.error());
    return Json::object();
  }

  Result<Json> putContacts(const Json& ask) {
    std::vector<EngineStore::ContactUpdate> updates;
    // Keeps a name that was not sent (nullopt) apart from one sent as empty text, so the store can
    // tell "no news" from "now blank".
    auto opt = [](const Json& c, const char* key) -> std::optional<std::string> {
      auto it = c.find(key);
      if (it == c.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    if (auto list = ask.find("contacts"); list != ask.end() && list->is_array()) {
      for (const auto& c : *list) {
        if (!c.is_object()) continue;
        auto jid = jidOf(str(c, "jid"));
        // Without an identity there is no key to file the contact under. An unreadable LID is no
        // such obstacle: the contact goes on with an empty one.
        if (!jid) continue;
        updates.push_back({*jid, opt(c, "fullName"), opt(c, "firstName"), opt(c, "pushName"),
                           opt(c, "businessName"), jidOf(str(c, "lid")).value_or(Jid{})});
      }
    }
    if (auto r = store_->putContacts(updates); !r) return std::unexpected(r.error());
    return Json::object();
  }

  Clock& clock_;
  Log& log_;
  // Weak, so that a client the program still holds does not keep the link alive after the backend
  // is gone; requests then fail in call().
  const std::weak_ptr<EngineLink> link_;
  const std::shared_ptr<EngineStore> store_;
  const EventHandler handler_;
  const ClientOptions options_;
  const DeviceProps props_;

  // Mutable because the const getters lock it as well.
  mutable Mutex mu_;
  bool wanted_ BW_GUARDED_BY(mu_) = false;       // connect() asked, not ended since
  bool transportUp_ BW_GUARDED_BY(mu_) = false;  // QR codes flow or logged in
  bool loggedIn_ BW_GUARDED_BY(mu_) = false;
  bool outageReported_ BW_GUARDED_BY(mu_) = false;  // a ConnectError since the last success
  // Null when there is no current channel. The program holds the same object, so dropping it here
  // does not take it from its reader.
  std::shared_ptr<QrChannel> qr_ BW_GUARDED_BY(mu_);
};

}  // namespace

EngineBackend::EngineBackend(Clock& clock, Log& log, std::filesystem::path dataDir,
                             EngineCommand command, StartEngine start)
    : clock_(clock),
      log_(log),
      dataDir_(std::move(dataDir)),
      link_(std::make_shared<EngineLink>(clock, log, std::move(command), std::move(start))) {}

// Shutting down explicitly matters because a call in progress can hold its own reference to the
// link; letting go of link_ alone would not end it then.
EngineBackend::~EngineBackend() { link_->shutdown(); }

// newClient() copies these, so a change reaches only the clients made after it.
void EngineBackend::setDeviceProps(const DeviceProps& props) {
  MutexLock g(mu_);
  props_ = props;
}

Result<std::shared_ptr<Store>> EngineBackend::openStore(std::string_view accountId) {
  // Checked before anything else, since the id becomes part of the database's file name.
  if (!isSessionId(accountId)) {
    return std::unexpected(
        seamError(ErrorCode::BadRequest, fmt::format("invalid account id \"{}\"", accountId)));
  }
  std::string account(accountId);
  // The log callback captures the account as its own string, because accountId is only a view of
  // the caller's text.
  auto store = EngineStore::open(
      sessionDbPath(dataDir_, accountId), account,
      [this, account](std::string_view text) { log_.say("", "[{}] 会话库：{}", account, text); });
  if (!store) return std::unexpected(store.error());
  return std::shared_ptr<Store>(std::move(*store));
}

Result<std::shared_ptr<Client>> EngineBackend::newClient(std::shared_ptr<Store> store,
                                                         EventHandler handler,
                                                         ClientOptions options) {
  // The cast gives null for another backend's store and for a null pointer alike, so both are
  // refused here.
  auto own = std::dynamic_pointer_cast<EngineStore>(store);
  if (!own) {
    return std::unexpected(
        seamError(ErrorCode::BadRequest, "the store was not opened by this backend"));
  }
  DeviceProps props;
  {
    MutexLock g(mu_);
    props = props_;
  }
  auto client = std::make_shared<EngineClient>(clock_, log_, link_, std::move(own),
                                               std::move(handler), options, std::move(props));
  // Done before the caller gets the client, so nothing that a later connect() sets off can arrive
  // without a receiver.
  client->attach();
  return std::shared_ptr<Client>(std::move(client));
}

}  // namespace bw::wa::engine
