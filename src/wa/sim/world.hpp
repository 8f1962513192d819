// The simulated network's world as records: phones with their address books and
// linked devices, and groups with members and pending join requests. The world
// is saved whole in the data folder ("simnet.json") after every change of this
// kind, so linked devices survive a restart; messages, uploads and the network
// log live in memory only. Plain values; the Network guards its copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fields.hpp"
#include "core/log.hpp"

namespace bw::wa::sim {

// A name saved in a phone's address book.
struct SimContact {
  std::string number;
  std::string name;

  static constexpr auto jsonFields() {
    return std::tuple{field("number", &SimContact::number), field("name", &SimContact::name)};
  }
};

// A companion device linked to a phone. `account` names the program's account
// whose session store holds the other half; `secret` is what that store must
// present to connect.
struct SimDevice {
  int device = 0;
  std::string secret;
  std::string account;
  std::string name;      // as the phone lists it ("Brasswick", "Chrome (Windows)")
  std::string platform;  // "DESKTOP", "CHROME"
  std::int64_t linkedAtMs = 0;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("device", &SimDevice::device),     field("secret", &SimDevice::secret),
        field("account", &SimDevice::account),   field("name", &SimDevice::name),
        field("platform", &SimDevice::platform), field("linkedAtMs", &SimDevice::linkedAtMs)};
  }
};

// A phone: a WhatsApp user with a number and, often, a LID. A `hidden` phone
// shows only its LID to others (groups list it by LID, messages carry no phone
// number); it always has a LID. `account` is the program account this phone is
// meant for (used when a scan names no phone).
struct SimPhone {
  std::string number;
  std::string lid;
  std::string pushName;
  std::string businessName;
  bool hidden = false;
  std::string account;
  std::vector<SimContact> contacts;
  std::vector<SimDevice> devices;
  std::int64_t banUntilMs = 0;
  int banCode = 0;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("number", &SimPhone::number),         field("lid", &SimPhone::lid),
        field("pushName", &SimPhone::pushName),     field("businessName", &SimPhone::businessName),
        field("hidden", &SimPhone::hidden),         field("account", &SimPhone::account),
        field("contacts", &SimPhone::contacts),     field("devices", &SimPhone::devices),
        field("banUntilMs", &SimPhone::banUntilMs), field("banCode", &SimPhone::banCode)};
  }
};

struct SimMember {
  std::string number;
  bool admin = false;
  bool owner = false;  // the super-admin; an owner is an admin too

  static constexpr auto jsonFields() {
    return std::tuple{field("number", &SimMember::number), field("admin", &SimMember::admin),
                      field("owner", &SimMember::owner)};
  }
};

struct SimRequest {
  std::string number;
  std::int64_t atMs = 0;

  static constexpr auto jsonFields() {
    return std::tuple{field("number", &SimRequest::number), field("atMs", &SimRequest::atMs)};
  }
};

// A group. `id` is the user part of its identity (on "g.us"). `locked`: only
// admins may change the description; `approval`: joining needs an admin's
// approval; `lidMode`: members are listed by LID.
struct SimGroup {
  std::string id;
  std::string subject;
  std::string topic;
  std::string topicId;
  std::string creator;
  std::int64_t createdMs = 0;
  bool announce = false;
  bool locked = true;
  bool approval = false;
  bool lidMode = false;
  std::vector<SimMember> members;
  std::vector<SimRequest> requests;

  static constexpr auto jsonFields() {
    return std::tuple{field("id", &SimGroup::id),
                      field("subject", &SimGroup::subject),
                      field("topic", &SimGroup::topic),
                      field("topicId", &SimGroup::topicId),
                      field("creator", &SimGroup::creator),
                      field("createdMs", &SimGroup::createdMs),
                      field("announce", &SimGroup::announce),
                      field("locked", &SimGroup::locked),
                      field("approval", &SimGroup::approval),
                      field("lidMode", &SimGroup::lidMode),
                      field("members", &SimGroup::members),
                      field("requests", &SimGroup::requests)};
  }
};

// Phones are only ever added to `phones`, and a phone's number and LID never
// change: the lookups by number and by LID keep an index that catches up with
// the phones added since they last ran. They update it, so even the const ones
// need the same guard as a change.
struct SimWorld {
  std::uint64_t serial = 0;  // grows with every identity the network makes
  std::vector<SimPhone> phones;
  std::vector<SimGroup> groups;

  static constexpr auto jsonFields() {
    return std::tuple{field("serial", &SimWorld::serial), field("phones", &SimWorld::phones),
                      field("groups", &SimWorld::groups)};
  }

  const SimPhone* phone(std::string_view number) const;
  const SimPhone* phoneByLid(std::string_view lid) const;
  const SimGroup* group(std::string_view id) const;
  SimPhone* phone(std::string_view number) {
    return const_cast<SimPhone*>(std::as_const(*this).phone(number));
  }
  SimPhone* phoneByLid(std::string_view lid) {
    return const_cast<SimPhone*>(std::as_const(*this).phoneByLid(lid));
  }
  SimGroup* group(std::string_view id) {
    return const_cast<SimGroup*>(std::as_const(*this).group(id));
  }
  // The phone a device of `account` is linked to, or null.
  SimPhone* phoneOfAccount(std::string_view account);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Positions = std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>;
  // Where a number or LID is in `phones`, for the first `indexed` phones. A copy
  // of the world starts without one and builds its own when it is first asked.
  struct PhoneIndex {
    Positions byNumber;
    Positions byLid;
    std::size_t indexed = 0;

    PhoneIndex() = default;
    PhoneIndex(const PhoneIndex&) {}
    PhoneIndex(PhoneIndex&&) = default;
    PhoneIndex& operator=(const PhoneIndex&) { return *this = PhoneIndex{}; }
    PhoneIndex& operator=(PhoneIndex&&) = default;
  };
  const SimPhone* indexed(const Positions PhoneIndex::*table, std::string SimPhone::*key,
                          std::string_view value) const;

  mutable PhoneIndex index_;
};

SimMember* findMember(SimGroup& group, std::string_view number);
const SimMember* findMember(const SimGroup& group, std::string_view number);

// Reads the world file; a missing file gives an empty world, a corrupt one an
// empty world and the log line "模拟网络数据损坏，已重新开始：<error>".
SimWorld loadWorld(const std::filesystem::path& file, Log& log);
// The world file's text (writeFileAtomic writes it).
std::string worldText(const SimWorld& world);

}  // namespace bw::wa::sim
