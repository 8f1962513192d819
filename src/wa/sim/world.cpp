/*
 * Finds phones, groups and members by linear search, and turns the world to and from JSON text.
 * The pointers returned lead into the world's own vectors, so adding or removing elements can
 * leave them dangling.
 */
#include "wa/sim/world.hpp"

#include "core/files.hpp"
#include "core/json_record.hpp"

namespace bw::wa::sim {

const SimPhone* SimWorld::phone(std::string_view number) const {
  if (number.empty()) return nullptr;
  for (const auto& p : phones) {
    if (p.number == number) return &p;
  }
  return nullptr;
}

const SimPhone* SimWorld::phoneByLid(std::string_view lid) const {
  // A phone without a LID stores an empty one, which an empty search would otherwise match.
  if (lid.empty()) return nullptr;
  for (const auto& p : phones) {
    if (p.lid == lid) return &p;
  }
  return nullptr;
}

const SimGroup* SimWorld::group(std::string_view id) const {
  for (const auto& g : groups) {
    if (g.id == id) return &g;
  }
  return nullptr;
}

SimPhone* SimWorld::phoneOfAccount(std::string_view account) {
  for (auto& p : phones) {
    for (const auto& d : p.devices) {
      // Compares the linked devices' accounts, not SimPhone::account, which may name a phone not
      // linked yet.
      if (d.account == account) return &p;
    }
  }
  return nullptr;
}

const SimMember* findMember(const SimGroup& group, std::string_view number) {
  for (const auto& m : group.members) {
    if (m.number == number) return &m;
  }
  return nullptr;
}

SimMember* findMember(SimGroup& group, std::string_view number) {
  // std::as_const picks the const overload; without it this function would call itself endlessly.
  return const_cast<SimMember*>(findMember(std::as_const(group), number));
}

SimWorld loadWorld(const std::filesystem::path& file, Log& log) {
  SimWorld world;
  auto text = readFileIfExists(file);
  if (!text) {
    log.say("", "模拟网络数据损坏，已重新开始：{}", text.error());
    return world;
  }
  if (!*text) return world;
  if (auto r = decodeJson(**text, world); !r) {
    log.say("", "模拟网络数据损坏，已重新开始：{}；{}", r.error(),
            keepDamagedFileNote(file, log.clock().now()));
    // A fresh world, since the failed decode may have filled part of `world`.
    return SimWorld{};
  }
  return world;
}

std::string worldText(const SimWorld& world) { return dumpJson(toJson(world), 2); }

}  // namespace bw::wa::sim
