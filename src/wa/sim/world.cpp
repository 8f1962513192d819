/*
 * Answers lookups over the simulated network's records and converts the whole world to and from
 * JSON. Phones are found through an index extended on demand, while groups, members and linked
 * accounts are found by walking their lists. Results point into the world's own vectors, so
 * growing a vector can invalidate them.
 */
#include "wa/sim/world.hpp"

#include "core/files.hpp"
#include "core/json_record.hpp"

namespace bw::wa::sim {

const SimPhone* SimWorld::indexed(const Positions PhoneIndex::*table, std::string SimPhone::*key,
                                  std::string_view value) const {
  // Empty keys are left out of the index, so a phone without a LID is never found by an empty one.
  if (value.empty()) return nullptr;
  // If the first pass hits a position whose phone no longer carries the value, the second searches
  // an index rebuilt from the current list.
  for (int pass = 0; pass < 2; ++pass) {
    if (index_.indexed > phones.size()) index_ = PhoneIndex{};  // the list was replaced
    // With 3 phones indexed and 5 in the list, only positions 3 and 4 are read. emplace keeps an
    // existing entry, so the first of two equal keys wins.
    for (; index_.indexed < phones.size(); ++index_.indexed) {
      const SimPhone& p = phones[index_.indexed];
      if (!p.number.empty()) index_.byNumber.emplace(p.number, index_.indexed);
      if (!p.lid.empty()) index_.byLid.emplace(p.lid, index_.indexed);
    }
    const Positions& positions = index_.*table;
    auto it = positions.find(value);
    if (it == positions.end()) return nullptr;
    if (phones[it->second].*key == value) return &phones[it->second];
    index_ = PhoneIndex{};  // a stale entry: index the list again once
  }
  return nullptr;
}

const SimPhone* SimWorld::phone(std::string_view number) const {
  return indexed(&PhoneIndex::byNumber, &SimPhone::number, number);
}

const SimPhone* SimWorld::phoneByLid(std::string_view lid) const {
  return indexed(&PhoneIndex::byLid, &SimPhone::lid, lid);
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
    // Drops whatever decoding had already put into `world`.
    return SimWorld{};
  }
  return world;
}

std::string worldText(const SimWorld& world) { return dumpJson(toJson(world), 2); }

}  // namespace bw::wa::sim
