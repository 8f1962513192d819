// The per-account settings record: which groups an account manages and how every
// automatic feature behaves there. Stored as "settings-<account id>.json" with the
// keys in the order of the field tables below.
//
// The structs are zero-valued on construction (false, 0, empty): a settings patch
// decodes a section into exactly such a value. The product's defaults come from
// defaultSettings(), which loading starts from. Every member has an initializer,
// so records can be written with designated initializers.
//
// A published record is a snapshot: never changed after normalizeSettings, shared
// as std::shared_ptr<const Settings> and read from any thread without a lock. The
// compiled pattern of a rule is immutable and may be shared by copies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/fields.hpp"
#include "core/numbers.hpp"

namespace re2 {
class RE2;
}

namespace bw {

// Group numbers and user numbers (strict JSON integers).
using NumberList = std::vector<std::int64_t>;

inline bool contains(const NumberList& list, std::int64_t value) {
  return std::ranges::find(list, value) != list.end();
}

struct WelcomeCfg {
  bool enabled = false;
  std::string message{};  // template: alternatives, {at} {qq} {phone} {name}, image CQ codes

  static constexpr auto jsonFields() {
    return std::tuple{field("enabled", &WelcomeCfg::enabled),
                      field("message", &WelcomeCfg::message)};
  }
};

// A keyword rule: "reply" answers in the group, "ban" deletes and warns.
struct Rule {
  std::string id{};
  bool enabled = false;
  std::string type{};   // "reply" or "ban"
  std::string match{};  // "contains", "exact" or "regex"
  std::string keyword{};
  std::string reply{};  // the answer, or for "ban" the warning
  bool recall = false;
  FlexInt muteSeconds{};  // always 0 after normalisation
  NumberList groups{};    // empty: every managed group

  // For match "regex": "(?i)" + keyword compiled by normalizeSettings; null when
  // the keyword did not compile (the rule then never matches). Never encoded.
  std::shared_ptr<const re2::RE2> pattern{};

  // Whether `text` (a message without CQ codes, trimmed) hits this rule: "exact"
  // compares bytes, "contains" looks for the keyword as a substring (both
  // case-sensitive), "regex" searches with the compiled pattern.
  bool matches(std::string_view text) const;

  static constexpr auto jsonFields() {
    return std::tuple{field("id", &Rule::id),           field("enabled", &Rule::enabled),
                      field("type", &Rule::type),       field("match", &Rule::match),
                      field("keyword", &Rule::keyword), field("reply", &Rule::reply),
                      field("recall", &Rule::recall),   field("muteSeconds", &Rule::muteSeconds),
                      field("groups", &Rule::groups)};
  }
};

struct BroadcastCfg {
  FlexInt intervalSec{};  // seconds between two groups of one broadcast
  FlexInt dailyCap{};     // successful group sends per day, all broadcasts together

  static constexpr auto jsonFields() {
    return std::tuple{field("intervalSec", &BroadcastCfg::intervalSec),
                      field("dailyCap", &BroadcastCfg::dailyCap)};
  }
};

struct AntiSpamCfg {
  bool enabled = false;
  FlexInt maxMsgs{};      // more than this many messages within windowSec is flooding
  FlexInt windowSec{};    // sliding window, seconds
  FlexInt repeatMax{};    // this many identical messages in a row; 0 switches it off
  FlexInt muteSeconds{};  // always 0 after normalisation
  bool recall = false;

  static constexpr auto jsonFields() {
    return std::tuple{field("enabled", &AntiSpamCfg::enabled),
                      field("maxMsgs", &AntiSpamCfg::maxMsgs),
                      field("windowSec", &AntiSpamCfg::windowSec),
                      field("repeatMax", &AntiSpamCfg::repeatMax),
                      field("muteSeconds", &AntiSpamCfg::muteSeconds),
                      field("recall", &AntiSpamCfg::recall)};
  }
};

struct AdBlockCfg {
  bool enabled = false;
  bool link = false;                        // web addresses count as advertising
  bool card = false;                        // contact cards and locations count as advertising
  bool forward = false;                     // forwarded bundles count as advertising
  std::vector<std::string> allowDomains{};  // lower case, no scheme, "www." or trailing "/"
  bool recall = false;
  FlexInt muteSeconds{};  // always 0 after normalisation
  std::string warn{};     // warning template; empty sends none

  static constexpr auto jsonFields() {
    return std::tuple{field("enabled", &AdBlockCfg::enabled),
                      field("link", &AdBlockCfg::link),
                      field("card", &AdBlockCfg::card),
                      field("forward", &AdBlockCfg::forward),
                      field("allowDomains", &AdBlockCfg::allowDomains),
                      field("recall", &AdBlockCfg::recall),
                      field("muteSeconds", &AdBlockCfg::muteSeconds),
                      field("warn", &AdBlockCfg::warn)};
  }
};

struct NewbieCfg {
  bool enabled = false;
  FlexInt muteSeconds{};    // always 0 after normalisation
  FlexInt noLinkMinutes{};  // links and cards of new members are deleted this long; 0: off

  static constexpr auto jsonFields() {
    return std::tuple{field("enabled", &NewbieCfg::enabled),
                      field("muteSeconds", &NewbieCfg::muteSeconds),
                      field("noLinkMinutes", &NewbieCfg::noLinkMinutes)};
  }
};

// Group-nickname rule. WhatsApp has no group nickname: normalisation validates the
// values and keeps them, but always switches the rule off.
struct CardRuleCfg {
  bool enabled = false;
  std::string pattern{};  // regular expression, case-sensitive
  std::string remind{};
  FlexInt cooldownHours{};

  static constexpr auto jsonFields() {
    return std::tuple{
        field("enabled", &CardRuleCfg::enabled), field("pattern", &CardRuleCfg::pattern),
        field("remind", &CardRuleCfg::remind), field("cooldownHours", &CardRuleCfg::cooldownHours)};
  }
};

// Join requests. WhatsApp requests carry neither message nor level: keywords,
// minLevel and noMatch are always reset, rejectReason is kept but never sent.
struct JoinReviewCfg {
  bool enabled = false;
  std::vector<std::string> keywords{};
  FlexInt minLevel{};
  std::string noMatch{};  // "ignore" or "reject"
  std::string rejectReason{};

  static constexpr auto jsonFields() {
    return std::tuple{
        field("enabled", &JoinReviewCfg::enabled), field("keywords", &JoinReviewCfg::keywords),
        field("minLevel", &JoinReviewCfg::minLevel), field("noMatch", &JoinReviewCfg::noMatch),
        field("rejectReason", &JoinReviewCfg::rejectReason)};
  }
};

// A timed group notice, AI-written notice, or whole-group mute on/off.
struct Schedule {
  std::string id{};
  bool enabled = false;
  std::string type{};       // "notice", "ai", "banOn" or "banOff"
  std::string time{};       // local "HH:MM"
  NumberList days{};        // 0 = Sunday .. 6 = Saturday; empty: every day
  NumberList groups{};      // empty: every managed group
  std::string message{};    // the notice, or for "ai" the writing brief
  std::string reference{};  // "ai" only: reference material
  std::string media{};      // "notice" only: a library reference "lib/<name>"

  static constexpr auto jsonFields() {
    return std::tuple{
        field("id", &Schedule::id),           field("enabled", &Schedule::enabled),
        field("type", &Schedule::type),       field("time", &Schedule::time),
        field("days", &Schedule::days),       field("groups", &Schedule::groups),
        field("message", &Schedule::message), field("reference", &Schedule::reference),
        field("media", &Schedule::media)};
  }
};

// A yearly private message, e.g. a birthday greeting, on a solar or lunar date.
struct Reminder {
  std::string id{};
  bool enabled = false;
  ID qq{};                // recipient's user number
  std::string name{};     // how to address the recipient; the number when empty
  std::string kind{};     // "birthday", "anniversary" or "other"
  std::string date{};     // "MM-DD" or "YYYY-MM-DD" (year of birth or of the event)
  std::string time{};     // local "HH:MM"
  std::string message{};  // the text, or with useAI the writing brief
  bool useAI = false;
  bool lunar = false;  // date is a Chinese lunar month and day

  static constexpr auto jsonFields() {
    return std::tuple{field("id", &Reminder::id),       field("enabled", &Reminder::enabled),
                      field("qq", &Reminder::qq),       field("name", &Reminder::name),
                      field("kind", &Reminder::kind),   field("date", &Reminder::date),
                      field("time", &Reminder::time),   field("message", &Reminder::message),
                      field("useAI", &Reminder::useAI), field("lunar", &Reminder::lunar)};
  }
};

// A live stream announced to groups some minutes before it starts.
struct LiveEvent {
  std::string id{};
  bool enabled = false;
  std::string title{};
  std::string start{};  // local "YYYY-MM-DD HH:MM"
  bool weekly = false;
  NumberList remind{};    // minutes before the start, 0..1440, at most five, descending
  NumberList groups{};    // empty: every managed group
  bool atAll = false;     // carried only
  std::string message{};  // template with {title} {left} {time}; empty: the built-in text

  static constexpr auto jsonFields() {
    return std::tuple{field("id", &LiveEvent::id),          field("enabled", &LiveEvent::enabled),
                      field("title", &LiveEvent::title),    field("start", &LiveEvent::start),
                      field("weekly", &LiveEvent::weekly),  field("remind", &LiveEvent::remind),
                      field("groups", &LiveEvent::groups),  field("atAll", &LiveEvent::atAll),
                      field("message", &LiveEvent::message)};
  }
};

struct LeadCfg {
  bool enabled = false;
  std::vector<std::string> keywords{};  // matched without regard to case
  ID notifyQQ{};                        // receives an alert per lead; 0 only records
  bool onlyManaged = false;
  FlexInt cooldownMin{};  // minutes between two leads of one member in one group

  static constexpr auto jsonFields() {
    return std::tuple{field("enabled", &LeadCfg::enabled), field("keywords", &LeadCfg::keywords),
                      field("notifyQQ", &LeadCfg::notifyQQ),
                      field("onlyManaged", &LeadCfg::onlyManaged),
                      field("cooldownMin", &LeadCfg::cooldownMin)};
  }
};

// The send governor's budgets (account/send_governor.hpp); 0 stands for the
// default, so the section is written only when a figure differs from it.
struct SendBudgetCfg {
  FlexInt groupPerHour{};
  FlexInt groupPerDay{};
  FlexInt privatePerHour{};
  FlexInt privatePerDay{};

  bool empty() const {
    return groupPerHour == 0 && groupPerDay == 0 && privatePerHour == 0 && privatePerDay == 0;
  }

  static constexpr auto jsonFields() {
    return std::tuple{field("groupPerHour", &SendBudgetCfg::groupPerHour, kOmitEmpty),
                      field("groupPerDay", &SendBudgetCfg::groupPerDay, kOmitEmpty),
                      field("privatePerHour", &SendBudgetCfg::privatePerHour, kOmitEmpty),
                      field("privatePerDay", &SendBudgetCfg::privatePerDay, kOmitEmpty)};
  }
};

struct Settings {
  NumberList managedGroups{};
  WelcomeCfg welcome{};
  FlexInt autoReplyCooldown{};  // seconds between two replies of one rule in one group
  std::vector<Rule> rules{};    // tried top to bottom, the first hit wins
  BroadcastCfg broadcast{};
  NumberList whitelist{};  // members exempt from protection and banned words
  AntiSpamCfg antiSpam{};
  AdBlockCfg adBlock{};
  NewbieCfg newbie{};
  CardRuleCfg cardRule{};
  JoinReviewCfg joinReview{};
  std::vector<Schedule> schedules{};
  std::vector<Reminder> reminders{};
  std::vector<LiveEvent> lives{};
  LeadCfg leads{};
  SendBudgetCfg sendBudget{};

  // Whether `group` is one of the managed groups.
  bool isManaged(std::int64_t group) const;

  static constexpr auto jsonFields() {
    return std::tuple{field("managedGroups", &Settings::managedGroups),
                      field("welcome", &Settings::welcome),
                      field("autoReplyCooldown", &Settings::autoReplyCooldown),
                      field("rules", &Settings::rules),
                      field("broadcast", &Settings::broadcast),
                      field("whitelist", &Settings::whitelist),
                      field("antiSpam", &Settings::antiSpam),
                      field("adBlock", &Settings::adBlock),
                      field("newbie", &Settings::newbie),
                      field("cardRule", &Settings::cardRule),
                      field("joinReview", &Settings::joinReview),
                      field("schedules", &Settings::schedules),
                      field("reminders", &Settings::reminders),
                      field("lives", &Settings::lives),
                      field("leads", &Settings::leads),
                      field("sendBudget", &Settings::sendBudget, kOmitEmpty)};
  }
};

// Where each key of Settings::jsonFields goes when settings are copied between
// accounts: the copy section that carries it ("rules", "protect", "welcome",
// "broadcast", "schedules", "joinReview", as the panel offers them), or none for
// what stays with its account (its groups, reminders, live events, leads). A
// backup carries every key. Every key of the field table is listed here once,
// which settings.cpp checks at compile time, so a new section cannot be left out.
struct SettingsSection {
  std::string_view key;
  std::string_view copiedWith;  // empty: not copied
};

inline constexpr SettingsSection kSettingsSections[] = {
    {"managedGroups", ""},
    {"welcome", "welcome"},
    {"autoReplyCooldown", "rules"},
    {"rules", "rules"},
    {"broadcast", "broadcast"},
    {"whitelist", "protect"},
    {"antiSpam", "protect"},
    {"adBlock", "protect"},
    {"newbie", "protect"},
    {"cardRule", "protect"},
    {"joinReview", "joinReview"},
    {"schedules", "schedules"},
    {"reminders", ""},
    {"lives", ""},
    {"leads", ""},
    {"sendBudget", "broadcast"},
};

// The copy section that carries `key`; empty when none does or the key is unknown.
constexpr std::string_view copySectionOf(std::string_view key) {
  for (const SettingsSection& section : kSettingsSections) {
    if (section.key == key) return section.copiedWith;
  }
  return {};
}

// Whether `name` is one of the copy sections.
constexpr bool isCopySection(std::string_view name) {
  if (name.empty()) return false;
  for (const SettingsSection& section : kSettingsSections) {
    if (section.copiedWith == name) return true;
  }
  return false;
}

// A new record holding the product's defaults: every list empty, every section
// switched off, the default greeting, warning and nickname-rule texts, and the
// default limits (cooldown 5 s, broadcasts 15 s apart and 30 a day, ...).
Settings defaultSettings();

}  // namespace bw
