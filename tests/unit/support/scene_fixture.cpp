/*
 * Builds the scene the action tests start from and reads back what happened on the network.
 * SetUp() starts the App first, because the phones and the group are created on its network, and
 * links the accounts before making the group managed.
 */
#include "support/scene_fixture.hpp"

#include "connection/directory.hpp"

namespace bw::test {

void SceneFixture::SetUp() {
  startApp();
  for (const char* number : {kMember, kHidden, kOwner, kStranger}) {
    wa::sim::PhoneSpec desc;
    desc.number = number;
    // Compared as string_view, because == on two const char* would compare addresses, not text.
    desc.pushName = number == std::string_view(kMember) ? "小明" : "P";
    desc.hidden = number == std::string_view(kHidden);
    ASSERT_TRUE(net().addPhone(desc).has_value());
  }
  wa::sim::GroupSpec desc;
  desc.subject = "店群";
  desc.creator = kOwner;
  desc.members = {
      {std::string(kPhone), true, false}, {kMember, false, false}, {kHidden, false, false}};
  group = net().createGroup(desc).value();
  gid = groupNumber(wa::makeJid(group, wa::kGroupServer));
  for (const auto& def : accounts_) link(def.id);
  manage({gid});
}

std::vector<wa::sim::NetLogEntry> SceneFixture::netLog(std::string_view kind,
                                                       std::string_view account) const {
  std::vector<wa::sim::NetLogEntry> out;
  for (auto& e : fx->net->netLog()) {
    if (e.kind == kind && e.account == account) out.push_back(std::move(e));
  }
  return out;
}

// The number must belong to a phone already on the network, since the lookup result is
// dereferenced unchecked.
std::string SceneFixture::lidOf(std::string_view number) { return net().phone(number)->lid; }

}  // namespace bw::test
