/*
 * Fills an empty simulated network with demo data: a phone per account, a group owner, a fixed
 * cast of people, saved contacts, four groups and one pending join request. seedDemo walks the
 * constant tables and makes the calls on Network, stopping at the first error. Order matters:
 * phones come first because contacts, groups and the join request refer to them by number.
 */
#include <fmt/format.h>

#include "wa/sim/network.hpp"

namespace bw::wa::sim {

namespace {

struct DemoPerson {
  const char* number;
  const char* pushName;
  const char* businessName;
  bool hidden;
};

// A dozen members; three show only their LID to others.
constexpr DemoPerson kPeople[] = {
    {"8613700137001", "张伟", "", false},       {"8613700137002", "王芳", "", false},
    {"8613700137003", "李娜", "", true},        {"8613700137004", "刘洋", "", false},
    {"8613700137005", "陈静", "鲜果铺", false}, {"8613700137006", "杨帆", "", true},
    {"8613700137007", "赵磊", "", false},       {"8613700137008", "黄敏", "", false},
    {"8613700137009", "周杰", "", true},        {"8613700137010", "吴婷", "", false},
    {"14155550123", "Maria Lopez", "", false},  {"447700900123", "Tom Baker", "", false},
};

// Creator of all the demo groups, kept apart from the account phones, so no account is ever a
// group's owner.
constexpr const char* kOwner = "8613900139000";

struct DemoGroup {
  const char* subject;
  const char* topic;
  bool lidMode;
  bool approval;
  bool accountsAdmin;
  int firstMember;  // members are kPeople[first .. first+count)
  int memberCount;
};

// Each range has to stay inside the twelve entries of kPeople: the last group takes 1 + 11 = 12,
// which just reaches the end. Its accountsAdmin is false, so there the account phones are ordinary
// members.
constexpr DemoGroup kGroups[] = {
    {"读书交流群", "每周五晚八点线上分享，欢迎推荐好书。", false, false, true, 0, 10},
    {"周末羽毛球", "周六上午九点，老地方见。", true, false, true, 2, 10},
    {"新品预售群", "预售信息以群公告为准。", false, true, true, 0, 9},
    {"社区团购 3 群", "团购接龙请按格式填写。", false, false, false, 1, 11},
};

}  // namespace

// Returns true when it seeded, false when the world already has a phone and is left untouched.
Result<bool> seedDemo(Network& network, const std::vector<std::string>& accountIds) {
  if (!network.world().phones.empty()) return false;

  std::vector<std::string> accountPhones;
  for (std::size_t i = 0; i < accountIds.size(); ++i) {
    // Index 0 gives 8613800138001. The two-digit padding keeps all numbers the same length up to
    // 99 accounts.
    std::string number = fmt::format("86138001380{:02}", i + 1);
    PhoneSpec desc;
    desc.number = number;
    desc.pushName = fmt::format("运营号{}", i + 1);
    desc.account = accountIds[i];
    if (auto r = network.addPhone(desc); !r) return std::unexpected(r.error());
    accountPhones.push_back(number);
  }
  PhoneSpec owner;
  owner.number = kOwner;
  owner.pushName = "群主老李";
  if (auto r = network.addPhone(owner); !r) return std::unexpected(r.error());
  for (const auto& person : kPeople) {
    PhoneSpec desc;
    desc.number = person.number;
    desc.pushName = person.pushName;
    desc.businessName = person.businessName;
    desc.hidden = person.hidden;
    if (auto r = network.addPhone(desc); !r) return std::unexpected(r.error());
  }
  // A few members are saved in every account phone's address book, one of them
  // known to others only by LID.
  for (const auto& number : accountPhones) {
    // These are positions in kPeople, so reordering that table changes who is saved.
    for (int i : {0, 2, 4, 10}) {
      std::string name = fmt::format("{}（老客户）", kPeople[i].pushName);
      if (auto r = network.saveContact(number, kPeople[i].number, name); !r) {
        return std::unexpected(r.error());
      }
    }
  }

  std::string approvalGroup;
  for (const auto& def : kGroups) {
    GroupSpec desc;
    desc.subject = def.subject;
    desc.topic = def.topic;
    desc.creator = kOwner;
    desc.lidMode = def.lidMode;
    desc.approval = def.approval;
    for (const auto& number : accountPhones) desc.members.push_back({number, def.accountsAdmin});
    for (int i = 0; i < def.memberCount; ++i) {
      desc.members.push_back({kPeople[def.firstMember + i].number, false});
    }
    auto id = network.createGroup(desc);
    if (!id) return std::unexpected(id.error());
    if (def.approval) approvalGroup = *id;
  }
  // The group with approval holds people 0 to 8, so person 11 is an outsider and the request has
  // somebody to wait for.
  if (auto r = network.requestJoin(approvalGroup, kPeople[11].number); !r) {
    return std::unexpected(r.error());
  }
  return true;
}

}  // namespace bw::wa::sim
