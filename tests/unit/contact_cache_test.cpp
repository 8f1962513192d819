/*
 * Checks how ContactCache finds a stored contact through either of a person's two identities, a
 * LID or a phone number. Entries and mappings go in under text keys without a device part, while
 * lookups take whole Jid values. The mappings stay one to one: a new pair pushes out an older pair
 * that shares its LID or its phone, and the pushed-out identity then leads nowhere. Every case
 * starts from an empty cache, so order matters only within a case.
 */
#include "wa/contact_cache.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace bw::wa {
namespace {

Jid phone(const char* number) { return makeJid(number, kUserServer); }
Jid lid(const char* number) { return makeJid(number, kLidServer); }

// Both stores answer through this cache, so a person is found by either of
// their identities in both backends alike.
TEST(ContactCacheTest, FindsAPersonByEitherIdentityOnceTheirLidIsKnown) {
  struct Case {
    const char* name;
    Jid storedUnder;
    std::vector<std::pair<Jid, Jid>> mappings;  // LID, phone
    Jid asked;
    bool found;
  };
  const Jid alicePhone = phone("8613800138000");
  const Jid aliceLid = lid("2001");
  const Case cases[] = {
      {"phone asked by phone with a device part",
       alicePhone,
       {},
       Jid{"8613800138000", 0, 7, std::string(kUserServer)},
       true},
      {"phone asked by its LID", alicePhone, {{aliceLid, alicePhone}}, aliceLid, true},
      {"LID asked by its phone", aliceLid, {{aliceLid, alicePhone}}, alicePhone, true},
      {"phone asked by a LID never mapped", alicePhone, {}, aliceLid, false},
      {"LID asked by a phone never mapped", aliceLid, {}, alicePhone, false},
      {"phone asked by the LID it had before",
       alicePhone,
       {{aliceLid, alicePhone}, {lid("2002"), alicePhone}},
       aliceLid,
       false},
      {"LID asked by the phone it had before",
       aliceLid,
       {{aliceLid, alicePhone}, {aliceLid, phone("447700000001")}},
       alicePhone,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContactCache cache;
    // entry() gives a reference into the cache, so the writes below change the stored contact
    // itself.
    ContactInfo& stored = cache.entry(c.storedUnder.withoutDevice().str());
    stored.found = true;
    stored.pushName = "Alice";
    // Applied in order: after 2001 and then 2002 on the same phone, asking for 2001 must miss.
    for (const auto& [l, p] : c.mappings) {
      cache.keepLidMapping(l.withoutDevice().str(), p.withoutDevice().str());
    }
    ContactInfo got = cache.contact(c.asked);
    EXPECT_EQ(got.found, c.found);
    // A miss gives an empty contact, never a name left from a former owner of the number.
    EXPECT_EQ(got.pushName, c.found ? "Alice" : "");
  }
}

TEST(ContactCacheTest, KeepsOneLidForEachPhoneAndOnePhoneForEachLid) {
  ContactCache cache;
  cache.keepLidMapping(lid("1").str(), phone("10").str());
  cache.keepLidMapping(lid("2").str(), phone("10").str());  // the phone's LID changed
  cache.keepLidMapping(lid("2").str(), phone("20").str());  // and that LID moved on
  EXPECT_TRUE(cache.phoneForLid(lid("1")).empty());
  EXPECT_EQ(cache.phoneForLid(lid("2")), phone("20"));
  // The third mapping took LID 2 away from phone 10, and LID 1 does not come back to fill the gap.
  EXPECT_TRUE(cache.lidForPhone(phone("10")).empty());
  EXPECT_EQ(cache.lidForPhone(Jid{"20", 0, 3, std::string(kUserServer)}), lid("2"));
  EXPECT_TRUE(cache.maps(lid("2").str(), phone("20").str()));
  EXPECT_FALSE(cache.maps(lid("1").str(), phone("10").str()));

  cache.forgetAll();
  EXPECT_TRUE(cache.phoneForLid(lid("2")).empty());
}

}  // namespace
}  // namespace bw::wa
