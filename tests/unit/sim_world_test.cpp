// The simulated world's phone lookups: by number and by LID, for phones added
// before or after the first lookup, in copies of the world and after its list
// of phones was replaced.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "wa/sim/world.hpp"

namespace bw::test {
namespace {

using wa::sim::SimPhone;
using wa::sim::SimWorld;

SimPhone phoneOf(std::string number, std::string lid = {}) {
  SimPhone p;
  p.number = std::move(number);
  p.lid = std::move(lid);
  return p;
}

TEST(SimWorld, FindsEveryPhoneByNumberOrLidWhenEverItWasAdded) {
  SimWorld world;
  world.phones = {phoneOf("861", "91"), phoneOf("862")};
  EXPECT_EQ(world.phone("861"), &world.phones[0]);
  EXPECT_EQ(world.phoneByLid("91"), &world.phones[0]);
  EXPECT_EQ(world.phone("862"), &world.phones[1]);
  for (std::string_view missing : {"", "863", "91"}) EXPECT_EQ(world.phone(missing), nullptr);
  for (std::string_view missing : {"", "861", "92"}) EXPECT_EQ(world.phoneByLid(missing), nullptr);

  // Added after the first lookups, enough for the list to move in memory.
  for (int i = 0; i < 1000; ++i) world.phones.push_back(phoneOf(fmt::format("7{}", i)));
  world.phones.push_back(phoneOf("863", "93"));
  EXPECT_EQ(world.phone("863"), &world.phones.back());
  EXPECT_EQ(world.phoneByLid("93"), &world.phones.back());
  EXPECT_EQ(world.phone("861"), &world.phones[0]);

  // A copy answers with its own phones.
  const SimWorld copy = world;
  EXPECT_EQ(copy.phone("863"), &copy.phones.back());
  EXPECT_EQ(copy.phoneByLid("91"), &copy.phones[0]);

  world.phones = {phoneOf("864", "94")};
  EXPECT_EQ(world.phone("864"), &world.phones[0]);
  EXPECT_EQ(world.phone("861"), nullptr);
  EXPECT_EQ(world.phoneByLid("91"), nullptr);
}

}  // namespace
}  // namespace bw::test
