#include "web/routes_sim.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <set>

#include "core/json_record.hpp"
#include "wa/events.hpp"
#include "wa/sim/network.hpp"
#include "web/answer.hpp"
#include "web/routes.hpp"

namespace bw {

namespace {

using wa::sim::Network;
using web::Request;
using web::Response;

struct ScanBody {
  std::string account;
  std::string phone;
  static constexpr auto jsonFields() {
    return std::tuple{field("account", &ScanBody::account), field("phone", &ScanBody::phone)};
  }
};

struct PairBody {
  std::string phone;
  std::string code;
  static constexpr auto jsonFields() {
    return std::tuple{field("phone", &PairBody::phone), field("code", &PairBody::code)};
  }
};

// One body serves every kind of post. The handler itself insists on group and from, and on target
// for some kinds; the other fields go to the network as they came.
struct PostBody {
  std::string group;
  std::string from;
  std::string kind = "text";
  std::string text;
  std::string caption;
  bool forwarded = false;
  std::vector<std::string> mentions;
  std::vector<std::string> options;
  std::string target;
  std::string targetFrom;
  std::string fileName;
  std::string mimeType;
  std::uint64_t size = 0;
  double latitude = 0;
  double longitude = 0;
  static constexpr auto jsonFields() {
    return std::tuple{
        field("group", &PostBody::group),        field("from", &PostBody::from),
        field("kind", &PostBody::kind),          field("text", &PostBody::text),
        field("caption", &PostBody::caption),    field("forwarded", &PostBody::forwarded),
        field("mentions", &PostBody::mentions),  field("options", &PostBody::options),
        field("target", &PostBody::target),      field("targetFrom", &PostBody::targetFrom),
        field("fileName", &PostBody::fileName),  field("mimeType", &PostBody::mimeType),
        field("size", &PostBody::size),          field("latitude", &PostBody::latitude),
        field("longitude", &PostBody::longitude)};
  }
};

// The three lists may come in one request and are carried out in the order add, remove, request.
struct MembersBody {
  std::string group;
  std::vector<std::string> add;
  std::vector<std::string> remove;
  std::vector<std::string> request;
  static constexpr auto jsonFields() {
    return std::tuple{field("group", &MembersBody::group), field("add", &MembersBody::add),
                      field("remove", &MembersBody::remove),
                      field("request", &MembersBody::request)};
  }
};

// `admin` gives the direction: it goes to setAdmin as it is, true to make the phone an admin and
// false to take that away.
struct AdminBody {
  std::string group;
  std::string phone;
  bool admin = false;
  static constexpr auto jsonFields() {
    return std::tuple{field("group", &AdminBody::group), field("phone", &AdminBody::phone),
                      field("admin", &AdminBody::admin)};
  }
};

struct ContactBody {
  std::string owner;
  std::string phone;
  std::string name;
  static constexpr auto jsonFields() {
    return std::tuple{field("owner", &ContactBody::owner), field("phone", &ContactBody::phone),
                      field("name", &ContactBody::name)};
  }
};

struct FaultBody {
  std::string account;
  std::string kind;
  std::int64_t code = 101;    // ban: the reason code
  std::int64_t minutes = 60;  // ban: how long
  std::int64_t count = 1;     // rateLimit: how many sends are refused
  static constexpr auto jsonFields() {
    return std::tuple{field("account", &FaultBody::account), field("kind", &FaultBody::kind),
                      field("code", &FaultBody::code), field("minutes", &FaultBody::minutes),
                      field("count", &FaultBody::count)};
  }
};

// The kinds of message a phone can post.
const std::set<std::string, std::less<>> kPostKinds = {
    "text",  "image", "video",   "document", "contact",  "contacts", "location", "live_location",
    "audio", "voice", "sticker", "poll",     "reaction", "revoke",   "edit"};

constexpr std::string_view kFaultKinds =
    "drop, logout, ban, replaced, outdated, refuse402, refuse406, rateLimit";

void ok(Response& res) {
  Json answer = Json::object();
  answer["ok"] = true;
  web::respond(res, 200, answer);
}

// Answers 400 with the refusal and returns false when `r` failed.
template <class T>
bool done(Response& res, const Result<T>& r) {
  // On false the answer is already set, so the caller must return without writing another.
  if (r) return true;
  web::respondErr(res, 400, r.error().text);
  return false;
}

// A group by id (with or without "@g.us") or by subject.
Result<std::string> findGroup(const Network& net, std::string_view name) {
  if (name.empty()) return fail("group is required (its id or subject)");
  if (auto id = net.groupId(name)) return *id;
  std::vector<std::string> found;
  for (const auto& g : net.world().groups) {
    if (g.subject == name) found.push_back(g.id);
  }
  if (found.empty()) return failf("unknown group {:?}", name);
  if (found.size() > 1) return failf("several groups have the subject {:?}; use the id", name);
  return found.front();
}

// Checks against the program's own accounts, so that a mistyped id is refused before the network
// is asked to act on it.
Result<void> knownAccount(const Accounts& accounts, std::string_view id) {
  if (id.empty()) return fail("account is required");
  if (accounts.find(id) == nullptr) return failf("unknown account {:?}", id);
  return {};
}

Json stateOf(const Accounts& accounts, const Network& net) {
  // Phones, groups and links are read from this one picture of the world, so they agree with each
  // other. net.online() is asked separately further down and may be newer.
  wa::sim::SimWorld world = net.world();
  Json phones = Json::array();
  for (const auto& p : world.phones) {
    phones.push_back(Json{{"phone", p.number},
                          {"lid", p.lid},
                          {"name", p.pushName},
                          {"account", p.account},
                          {"business", p.businessName},
                          {"hidden", p.hidden},
                          {"contacts", p.contacts.size()}});
  }
  Json groups = Json::array();
  for (const auto& g : world.groups) {
    Json members = Json::array();
    for (const auto& m : g.members) {
      const auto* p = world.phone(m.number);
      // An owner counts as an admin even without the admin flag. A member whose number belongs to
      // no phone in the world is still listed, with an empty lid.
      members.push_back(Json{{"phone", m.number},
                             {"lid", p != nullptr ? p->lid : std::string()},
                             {"admin", m.admin || m.owner},
                             {"owner", m.owner}});
    }
    Json pending = Json::array();
    for (const auto& r : g.requests) pending.push_back(r.number);
    groups.push_back(Json{{"jid", g.id + "@g.us"},
                          {"subject", g.subject},
                          {"announce", g.announce},
                          {"description", g.topic},
                          {"approval", g.approval},
                          {"members", std::move(members)},
                          {"pending", std::move(pending)}});
  }
  // Goes by the program's accounts, not by the phones' devices, so an account that was never
  // linked still appears, with linked false.
  Json devices = Json::array();
  for (const auto& account : accounts.all()) {
    std::string phone;
    bool linked = false;
    for (const auto& p : world.phones) {
      for (const auto& d : p.devices) {
        // A linked device decides the phone, even over one chosen by the fallback below. If phone
        // A merely names the account and phone B, later in the list, has its device, A is set
        // first and B then replaces it.
        if (d.account == account->id) {
          phone = p.number;
          linked = true;
        }
      }
      // Without a link, the first phone that names this account is shown. The `linked` test keeps
      // a later phone from replacing one found through a device.
      if (!linked && phone.empty() && p.account == account->id) phone = p.number;
    }
    devices.push_back(Json{{"account", account->id},
                           {"phone", phone},
                           {"linked", linked},
                           {"online", net.online(account->id)}});
  }
  return Json{{"phones", std::move(phones)},
              {"groups", std::move(groups)},
              {"devices", std::move(devices)}};
}

// The keys set here are present in each entry, even when empty; the ones added below appear only
// when they have something to say, so a reader must allow for their absence.
Json logEntryJson(const wa::sim::NetLogEntry& e) {
  Json entry{{"seq", e.seq},           {"at", e.atMs},       {"account", e.account},
             {"kind", e.kind},         {"chat", e.chat},     {"text", e.text},
             {"mentions", e.mentions}, {"target", e.target}, {"value", e.value}};
  if (!e.media.empty()) entry["content"] = e.media;
  // The media object depends on a mime type or a size, not on e.media: an entry with only e.media
  // set gets "content" but no "media".
  if (!e.mime.empty() || e.size > 0) {
    entry["media"] = Json{{"type", e.media},
                          {"size", e.size},
                          {"mime", e.mime},
                          {"caption", e.caption},
                          {"name", e.fileName}};
  }
  if (!e.messageId.empty()) entry["messageId"] = e.messageId;
  if (e.code != 0) entry["code"] = e.code;
  if (!e.error.empty()) entry["error"] = e.error;
  return entry;
}

Result<void> fault(Network& net, const FaultBody& body) {
  const std::string& a = body.account;
  const std::string& k = body.kind;
  if (k == "drop") return net.drop(a);
  if (k == "logout") return net.logoutFromPhone(a);
  if (k == "ban") {
    if (body.minutes <= 0) return fail("minutes must be positive");
    return net.temporaryBan(a, static_cast<int>(body.code), std::chrono::minutes(body.minutes));
  }
  if (k == "replaced") return net.streamReplaced(a);
  if (k == "outdated") return net.clientOutdated(a);
  if (k == "refuse402") return net.connectFailure(a, 402, "account temporarily banned");
  if (k == "refuse406") return net.connectFailure(a, 406, "logged out for unknown reason");
  if (k == "rateLimit") {
    if (body.count < 0) return fail("count must not be negative");
    net.refuseSendsForRate(a, static_cast<int>(body.count));
    return {};
  }
  return failf("kind must be one of {}", kFaultKinds);
}

}  // namespace

void web::registerSimRoutes(Panel& panel, const Accounts& accounts, Network& net) {
  // Outside the product's table, yet just as sure to be plugged in.
  auto plugControl = [&panel](std::string_view method, std::string_view pattern, Handler handler,
                              bool quick = false) {
    mustHave(panel.handleExtra(method, pattern, std::move(handler), quick), method, pattern);
  };

  plugControl("GET", "/api/sim/state", [&accounts, &net](Request&, Response& res) {
    web::respond(res, 200, stateOf(accounts, net));
  });

  plugControl("POST", "/api/sim/scan", [&accounts, &net](Request& req, Response& res) {
    ScanBody body;
    if (!web::decodeBody(req, res, body)) return;
    if (!done(res, knownAccount(accounts, body.account))) return;
    if (done(res, net.scanQr(body.account, body.phone))) ok(res);
  });

  plugControl("POST", "/api/sim/pair", [&net](Request& req, Response& res) {
    PairBody body;
    if (!web::decodeBody(req, res, body)) return;
    if (body.phone.empty() || body.code.empty()) {
      web::respondErr(res, 400, "phone and code are required");
      return;
    }
    if (done(res, net.confirmPairingCode(body.phone, body.code))) ok(res);
  });

  plugControl(
      "POST", "/api/sim/post",
      [&net](Request& req, Response& res) {
        PostBody body;
        if (!web::decodeBody(req, res, body)) return;
        auto group = findGroup(net, body.group);
        if (!done(res, group)) return;
        if (body.from.empty()) {
          web::respondErr(res, 400, "from is required (the posting phone)");
          return;
        }
        if (!kPostKinds.contains(body.kind)) {
          web::respondErr(res, 400, fmt::format("unknown kind {:?}", body.kind));
          return;
        }
        bool aboutAnother = body.kind == "reaction" || body.kind == "revoke" || body.kind == "edit";
        if (aboutAnother && body.target.empty()) {
          web::respondErr(res, 400, fmt::format("a {} needs target (a message id)", body.kind));
          return;
        }
        wa::sim::Post post;
        post.chat = *group;
        post.from = body.from;
        post.kind = body.kind;
        bool captioned = body.kind == "image" || body.kind == "video" || body.kind == "document";
        post.text = captioned && !body.caption.empty() ? body.caption : body.text;
        post.forwarded = body.forwarded;
        post.mentions = body.mentions;
        post.options = body.options;
        post.target = body.target;
        post.targetFrom = body.targetFrom;
        post.fileName = body.fileName;
        post.mimeType = body.mimeType;
        post.size = body.size;
        post.latitude = body.latitude;
        post.longitude = body.longitude;
        auto id = net.post(post);
        if (!done(res, id)) return;
        Json answer = Json::object();
        answer["id"] = *id;
        web::respond(res, 200, answer);
      },
      // It takes the network's lock for a moment and waits for nothing else.
      true);

  plugControl("POST", "/api/sim/members", [&net](Request& req, Response& res) {
    MembersBody body;
    if (!web::decodeBody(req, res, body)) return;
    auto group = findGroup(net, body.group);
    if (!done(res, group)) return;
    if (body.add.empty() && body.remove.empty() && body.request.empty()) {
      web::respondErr(res, 400, "add, remove or request is required (a list of phones)");
      return;
    }
    for (const auto& phone : body.add) {
      if (!done(res, net.addMember(*group, phone))) return;
    }
    for (const auto& phone : body.remove) {
      if (!done(res, net.removeMember(*group, phone))) return;
    }
    for (const auto& phone : body.request) {
      if (!done(res, net.requestJoin(*group, phone))) return;
    }
    ok(res);
  });

  plugControl("POST", "/api/sim/admin", [&net](Request& req, Response& res) {
    AdminBody body;
    if (!web::decodeBody(req, res, body)) return;
    auto group = findGroup(net, body.group);
    if (!done(res, group)) return;
    if (body.phone.empty()) {
      web::respondErr(res, 400, "phone is required");
      return;
    }
    if (done(res, net.setAdmin(*group, body.phone, body.admin))) ok(res);
  });

  plugControl("POST", "/api/sim/contacts", [&net](Request& req, Response& res) {
    ContactBody body;
    if (!web::decodeBody(req, res, body)) return;
    if (body.owner.empty() || body.phone.empty()) {
      web::respondErr(res, 400, "owner and phone are required");
      return;
    }
    if (done(res, net.saveContact(body.owner, body.phone, body.name))) ok(res);
  });

  plugControl("POST", "/api/sim/fault", [&accounts, &net](Request& req, Response& res) {
    FaultBody body;
    if (!web::decodeBody(req, res, body)) return;
    if (!done(res, knownAccount(accounts, body.account))) return;
    if (done(res, fault(net, body))) ok(res);
  });

  plugControl("GET", "/api/sim/log", [&net](Request& req, Response& res) {
    std::string since = req.queryValue("since");
    std::uint64_t after = 0;
    if (!since.empty()) {
      auto [end, ec] = std::from_chars(since.data(), since.data() + since.size(), after);
      if (ec != std::errc() || end != since.data() + since.size()) {
        web::respondErr(res, 400, "since must be a whole number");
        return;
      }
    }
    Json entries = Json::array();
    std::uint64_t next = after;
    for (const auto& e : net.netLog(after)) {
      entries.push_back(logEntryJson(e));
      next = e.seq;
    }
    web::respond(res, 200, Json{{"next", next}, {"entries", std::move(entries)}});
  });
}

}  // namespace bw
