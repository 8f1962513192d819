// Everything but the announcement goes through the account's action interface;
// announcements are broadcasts.
#include "web/routes_groups.hpp"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "actions/dispatcher.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "outreach/broadcast.hpp"
#include "web/answer.hpp"
#include "web/routes.hpp"

namespace bw {

namespace {

using namespace std::chrono_literals;
using web::Request;
using web::Response;

// Upper bound on the members handled by one batch request. With the gap below, a full batch waits
// 199 times 1.2 s, about 239 s, on top of the calls themselves.
constexpr std::size_t kBatchMax = 200;
constexpr Duration kBatchGap = 1200ms;
// Limits of a ban in seconds: one minute up to 30 days, which is 2,592,000.
constexpr std::int64_t kBanMin = 60;
constexpr std::int64_t kBanMax = 30 * 24 * 3600;
constexpr std::size_t kCardMax = 60;
constexpr std::size_t kDescriptionMax = 1000;
constexpr std::size_t kBroadcastMax = 2000;

struct OkAnswer {
  bool ok = true;
  static constexpr auto jsonFields() { return std::tuple{field("ok", &OkAnswer::ok)}; }
};

struct WholeBanBody {
  bool enable = false;
  static constexpr auto jsonFields() { return std::tuple{field("enable", &WholeBanBody::enable)}; }
};

struct BatchBody {
  std::string action;
  std::vector<ID> user_ids;
  FlexInt duration;
  bool reject = false;
  static constexpr auto jsonFields() {
    return std::tuple{field("action", &BatchBody::action), field("user_ids", &BatchBody::user_ids),
                      field("duration", &BatchBody::duration), field("reject", &BatchBody::reject)};
  }
};

// Outcome for one member. err is left out of the JSON when it is empty, as it is after a success.
struct BatchRow {
  std::int64_t uid = 0;
  bool ok = false;
  std::string err{};
  static constexpr auto jsonFields() {
    return std::tuple{field("uid", &BatchRow::uid), field("ok", &BatchRow::ok),
                      field("err", &BatchRow::err, kOmitEmpty)};
  }
};

struct BatchAnswer {
  std::vector<BatchRow> results;
  static constexpr auto jsonFields() { return std::tuple{field("results", &BatchAnswer::results)}; }
};

struct CardBody {
  ID user_id;
  std::string card;
  static constexpr auto jsonFields() {
    return std::tuple{field("user_id", &CardBody::user_id), field("card", &CardBody::card)};
  }
};

struct AnnounceBody {
  std::string content;
  static constexpr auto jsonFields() {
    return std::tuple{field("content", &AnnounceBody::content)};
  }
};

struct BroadcastAnswer {
  Task task;
  static constexpr auto jsonFields() { return std::tuple{field("task", &BroadcastAnswer::task)}; }
};

// Either message or media may be empty, but not both; broadcast() checks this after trimming the
// message.
struct BroadcastBody {
  std::vector<ID> groups;
  std::string message;
  std::string media;
  bool asFile = false;
  std::string title;
  static constexpr auto jsonFields() {
    return std::tuple{
        field("groups", &BroadcastBody::groups), field("message", &BroadcastBody::message),
        field("media", &BroadcastBody::media), field("asFile", &BroadcastBody::asFile),
        field("title", &BroadcastBody::title)};
  }
};

// A JSON answer of the action's data as it is; "[]" for no data.
void respondData(Response& res, const Json& data) {
  // Null becomes an empty list, so a page that loops over the answer needs no special case.
  if (data.is_null()) {
    web::respondJsonText(res, 200, "[]");
    return;
  }
  web::respondJsonText(res, 200, dumpJson(data));
}

// The object with its keys in alphabetical order.
Json sortedKeys(const Json& object) {
  // The map does the sorting and holds only pointers into `object`; the values are copied once,
  // when `out` is filled.
  std::map<std::string, const Json*> keys;
  for (const auto& [key, value] : object.items()) keys.emplace(key, &value);
  Json out = Json::object();
  for (const auto& [key, value] : keys) out[key] = *value;
  return out;
}

// White-space separated words of `text`.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  // Each round looks at one code point and drops its bytes, so multi-byte spaces also split words
  // and a character is never cut in half. A run of spaces adds no empty words.
  while (!text.empty()) {
    Rune r = decodeRune(text);
    if (isUnicodeSpace(r.value)) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word.append(text.substr(0, r.size));
    }
    text.remove_prefix(r.size);
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// The JSON value's plain text: a string as it is, anything else as JSON.
std::string plainText(const Json& value) {
  return value.is_string() ? value.get<std::string>() : dumpJson(value);
}

// Fetches the group list, adds to each entry whether this account manages the group, and filters
// by the search words. The mere presence of "refresh" in the query asks for uncached data; its
// value is not read.
void listGroups(Request& req, Response& res, Account& account) {
  bool refresh = req.query.contains("refresh");
  auto data = call(account, "get_group_list", Params{{"no_cache", refresh}}, 15s);
  if (!data) {
    web::respondErr(res, 500, data.error().text);
    return;
  }
  // One settings snapshot serves the whole list, so every "managed" flag comes from the same
  // state.
  auto settings = account.getSettings();
  std::vector<std::string> search = words(toLowerAscii(req.queryValue("q")));
  Json out = Json::array();
  if (data->is_array()) {
    for (const Json& item : *data) {
      if (!item.is_object()) continue;
      // Works on a copy, because the fetched list is const and the entry gains fields.
      Json group = item;
      ID gid;
      // A missing or unreadable id is not an error: gid keeps what it held, and the entry stays in
      // the list.
      if (auto id = group.find("group_id"); id != group.end()) (void)fromJson(*id, gid);
      group["group_id"] = gid.value;
      group["managed"] = settings->isManaged(gid);
      if (!search.empty()) {
        std::string name = group.contains("group_name") ? plainText(group["group_name"]) : "";
        // Name and id are searched together, and one matching word is enough: "sales 123" finds a
        // group named "Sales East" as well as one whose id contains 123. Both sides are lowered
        // for ASCII letters only.
        std::string haystack = toLowerAscii(fmt::format("{} {}", name, gid.value));
        bool hit = std::ranges::any_of(
            search, [&](const std::string& w) { return haystack.find(w) != std::string::npos; });
        if (!hit) continue;
      }
      out.push_back(sortedKeys(group));
    }
  }
  web::respondJsonText(res, 200, dumpJson(out));
}

// Asks for the member list uncached each time, with a longer time limit than the group list, and
// passes the data on unchanged.
void listMembers(Request& req, Response& res, Account& account) {
  auto data = call(account, "get_group_member_list",
                   Params{{"group_id", req.pathInt("gid")}, {"no_cache", true}}, 30s);
  if (!data) {
    web::respondErr(res, 500, data.error().text);
    return;
  }
  respondData(res, *data);
}

void wholeBan(Request& req, Response& res, Account& account) {
  WholeBanBody body;
  if (!web::decodeBody(req, res, body)) return;
  auto done = call(account, "set_group_whole_ban",
                   Params{{"group_id", req.pathInt("gid")}, {"enable", body.enable}}, 15s);
  if (!done) {
    web::respondErr(res, 500, done.error().text);
    return;
  }
  web::respond(res, 200, OkAnswer{});
}

void batch(Request& req, Response& res, Account& account) {
  BatchBody body;
  if (!web::decodeBody(req, res, body)) return;
  if (body.action != "ban" && body.action != "unban" && body.action != "kick") {
    web::respondErr(res, 400, "未知操作");
    return;
  }
  std::int64_t self = 0;
  {
    MutexLock g(account.mu);
    self = account.selfID;
  }
  std::vector<std::int64_t> targets;
  for (std::int64_t uid : body.user_ids) {
    if (targets.size() >= kBatchMax) break;
    if (uid != 0 && uid != self) targets.push_back(uid);
  }
  const std::int64_t duration = std::clamp<std::int64_t>(body.duration, kBanMin, kBanMax);
  const std::int64_t group = req.pathInt("gid");

  BatchAnswer answer;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i > 0 && !account.clock().sleepFor(kBatchGap, req.stop, "batch gap")) break;
    const std::int64_t uid = targets[i];
    Result<Json> done;
    if (body.action == "kick") {
      done = call(
          account, "set_group_kick",
          Params{{"group_id", group}, {"user_id", uid}, {"reject_add_request", body.reject}}, 15s);
    } else {
      std::int64_t seconds = body.action == "ban" ? duration : 0;
      done = call(account, "set_group_ban",
                  Params{{"group_id", group}, {"user_id", uid}, {"duration", seconds}}, 15s);
    }
    answer.results.push_back(BatchRow{uid, done.has_value(), done ? "" : done.error().text});
  }
  web::respond(res, 200, answer);
}

// Sets a member's name in the group. The text is trimmed first and then cut to 60 characters, so
// leading spaces do not count towards the limit; an empty text is passed on too.
void card(Request& req, Response& res, Account& account) {
  CardBody body;
  if (!web::decodeBody(req, res, body)) return;
  std::string text(cutRunes(trimSpace(body.card), kCardMax));
  auto done = call(account, "set_group_card",
                   Params{{"group_id", req.pathInt("gid")},
                          {"user_id", body.user_id.value},
                          {"card", std::move(text)}},
                   15s);
  if (!done) {
    web::respondErr(res, 500, done.error().text);
    return;
  }
  web::respond(res, 200, OkAnswer{});
}

void announce(Request& req, Response& res, Account& account) {
  AnnounceBody body;
  if (!web::decodeBody(req, res, body)) return;
  std::string content(trimSpace(body.content));
  // The length is counted in characters, not bytes: 1000 Chinese characters, 3000 bytes in UTF-8,
  // still pass.
  if (content.empty() || runeCount(content) > kDescriptionMax) {
    web::respondErr(res, 400, "群描述为空或超过 1000 字");
    return;
  }
  const std::int64_t group = req.pathInt("gid");
  auto done =
      call(account, "_send_group_notice", Params{{"group_id", group}, {"content", content}}, 20s);
  if (!done) {
    web::respondErr(res, 500, "发布失败（需要本号是群管理员）：" + done.error().text);
    return;
  }
  account.say("[{}] 已更新群描述", group);
  web::respond(res, 200, OkAnswer{});
}

void friends(Request&, Response& res, Account& account) {
  auto data = call(account, "get_friend_list", Params{}, 20s);
  if (!data) {
    web::respondErr(res, 502, data.error().text);
    return;
  }
  respondData(res, *data);
}

// Checks the body, prepares the parts and starts the broadcast on `runner`, answering with the
// task. All checks come before the start, so a refused request leaves no task behind.
void broadcast(const MediaStore& media, Executor& runner, Request& req, Response& res,
               Account& account) {
  BroadcastBody body;
  if (!web::decodeBody(req, res, body)) return;
  std::string message(trimSpace(body.message));
  if (message.empty() && body.media.empty()) {
    web::respondErr(res, 400, "消息不能为空");
    return;
  }
  if (runeCount(message) > kBroadcastMax) {
    web::respondErr(res, 400, "消息过长");
    return;
  }
  std::vector<std::int64_t> groups;
  std::set<std::int64_t> seen;
  for (std::int64_t gid : body.groups) {
    // Drops zeros and repeats but keeps the order of first appearance: 5, 0, 7, 5 becomes 5, 7. No
    // group gets the message twice.
    if (gid != 0 && seen.insert(gid).second) groups.push_back(gid);
  }
  if (groups.empty()) {
    web::respondErr(res, 400, "请选择群");
    return;
  }
  // Parts are built once for all groups, so a problem with the media shows up here as a 400.
  auto parts = broadcastParts(media, message, body.media, body.asFile, body.title);
  if (!parts) {
    web::respondErr(res, 400, parts.error().text);
    return;
  }
  auto task = startBroadcastParts(account, runner, groups, std::move(*parts));
  if (!task) {
    web::respondErr(res, 400, task.error().text);
    return;
  }
  web::respond(res, 200, BroadcastAnswer{std::move(*task)});
}

}  // namespace

void web::registerGroupRoutes(Panel& panel, MediaStore& media, Executor& runner) {
  plug(panel, "GET", "/api/a/{acc}/groups", listGroups);
  plug(panel, "GET", "/api/a/{acc}/groups/{gid}/members", listMembers);
  plug(panel, "POST", "/api/a/{acc}/groups/{gid}/whole_ban", wholeBan);
  plug(panel, "POST", "/api/a/{acc}/groups/{gid}/batch", batch);
  plug(panel, "POST", "/api/a/{acc}/groups/{gid}/card", card);
  plug(panel, "POST", "/api/a/{acc}/groups/{gid}/announce", announce);
  plug(panel, "GET", "/api/a/{acc}/friends", friends);
  // This handler needs more than the account, so a lambda captures the two shared services by
  // reference.
  plug(panel, "POST", "/api/a/{acc}/broadcast",
       [&media, &runner](Request& req, Response& res, Account& account) {
         broadcast(media, runner, req, res, account);
       });
  plug(panel, "POST", "/api/a/{acc}/broadcast/cancel",
       [](Request&, Response& res, Account& account) {
         cancelBroadcast(account);
         web::respond(res, 200, OkAnswer{});
       });
}

}  // namespace bw
