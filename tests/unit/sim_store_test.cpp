#include "wa/sim/sim_store.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"

namespace bw::wa::sim {
namespace {

using namespace std::chrono_literals;

Jid phone(const char* number) { return makeJid(number, kUserServer); }
Jid lid(const char* number) { return makeJid(number, kLidServer); }

// A store answers from memory; each check is made on the open store and again
// after reopening the file, so the copy and the tables cannot drift apart.
class SimStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<SimStore> open() {
    auto store = SimStore::open(dir_ / "wa-a1.db", "a1");
    EXPECT_TRUE(store.has_value()) << store.error().text;
    return *store;
  }

  template <typename Check>
  void checkBothWays(std::shared_ptr<SimStore>& store, Check check) {
    {
      SCOPED_TRACE("open store");
      check(*store);
    }
    store.reset();
    store = open();
    SCOPED_TRACE("reopened");
    check(*store);
  }

  Deadline deadline() const { return Deadline(clock_, 5s); }

  ContactInfo contact(SimStore& store, const Jid& jid) const {
    return store.contact(deadline(), jid).value();
  }

  void link(SimStore& store, const char* number) {
    Device device;
    device.id = Jid{number, 0, 3, std::string(kUserServer)};
    device.pushName = "运营";
    ASSERT_TRUE(store.link(device, "secret"));
  }

  test::TempDir dir_;
  ManualClock clock_{fromUnixMs(1700000000000)};
};

TEST_F(SimStoreTest, NamesAndMappingsAreKeptAndAnsweredByLidOrPhone) {
  auto store = open();
  link(*store, "8613800138001");
  ASSERT_TRUE(store->putContacts(
      {{phone("8613900139000"), ContactInfo{true, "老", "老王", "", ""}, lid("2001")}}));
  ASSERT_TRUE(store->putPushName(phone("8613900139000"), "王哥"));
  ASSERT_TRUE(store->putPushName(phone("447700000001"), "Ann"));
  // A later address-book entry without a push name keeps the one learnt.
  ASSERT_TRUE(store->putContacts(
      {{phone("8613900139000"), ContactInfo{true, "老", "王老板", "", ""}, Jid{}}}));

  checkBothWays(store, [&](SimStore& s) {
    ContactInfo wang = contact(s, phone("8613900139000"));
    EXPECT_TRUE(wang.found);
    EXPECT_EQ(wang.fullName, "王老板");
    EXPECT_EQ(wang.pushName, "王哥");
    // By LID through the mapping, with a device part.
    EXPECT_EQ(contact(s, Jid{"2001", 0, 2, std::string(kLidServer)}).fullName, "王老板");
    EXPECT_EQ(s.phoneForLid(deadline(), lid("2001")).value(), phone("8613900139000"));
    EXPECT_EQ(s.lidForPhone(deadline(), phone("8613900139000")).value(), lid("2001"));
    EXPECT_EQ(contact(s, phone("447700000001")).pushName, "Ann");
    EXPECT_FALSE(contact(s, phone("447700000002")).found);
    EXPECT_FALSE(contact(s, lid("2999")).found);
    EXPECT_EQ(s.contacts(deadline()).value().size(), 2u);
    EXPECT_EQ(s.device(deadline()).value().pushName, "运营");
  });
}

TEST_F(SimStoreTest, APhoneNumberHasOneLidAndALidOnePhoneNumber) {
  auto store = open();
  ASSERT_TRUE(store->putLidMappings({{lid("2001"), phone("861")}, {lid("2002"), phone("862")}}));
  // The number moves to a new LID; the old LID moves to another number.
  ASSERT_TRUE(store->putLidMappings({{lid("2003"), phone("861")}}));
  ASSERT_TRUE(store->putLidMappings({{lid("2002"), phone("864")}}));

  checkBothWays(store, [&](SimStore& s) {
    EXPECT_TRUE(s.phoneForLid(deadline(), lid("2001")).value().empty());
    EXPECT_EQ(s.phoneForLid(deadline(), lid("2003")).value(), phone("861"));
    EXPECT_EQ(s.lidForPhone(deadline(), phone("861")).value(), lid("2003"));
    EXPECT_EQ(s.phoneForLid(deadline(), lid("2002")).value(), phone("864"));
    EXPECT_TRUE(s.lidForPhone(deadline(), phone("862")).value().empty());
  });
}

TEST_F(SimStoreTest, ContactsGoWithTheDeviceButMappingsStay) {
  auto store = open();
  link(*store, "8613800138001");
  ASSERT_TRUE(store->putContacts(
      {{phone("8613900139000"), ContactInfo{true, "", "老王", "", ""}, lid("2001")}}));
  // Nothing is learnt for a store without a device.
  ASSERT_TRUE(store->deleteDevice(deadline()));
  ASSERT_TRUE(store->putPushName(phone("447700000001"), "Ann"));

  checkBothWays(store, [&](SimStore& s) {
    EXPECT_FALSE(s.device(deadline()).value().paired());
    EXPECT_FALSE(s.linked().value().has_value());
    EXPECT_TRUE(s.contacts(deadline()).value().empty());
    EXPECT_EQ(s.phoneForLid(deadline(), lid("2001")).value(), phone("8613900139000"));
  });

  link(*store, "8613800138001");
  ASSERT_TRUE(store->putPushName(phone("447700000001"), "Ann"));
  link(*store, "8613800138002");
  checkBothWays(store, [&](SimStore& s) {
    EXPECT_EQ(s.linked().value()->device.id.user, "8613800138002");
    EXPECT_EQ(s.linked().value()->secret, "secret");
    EXPECT_FALSE(contact(s, phone("447700000001")).found);
  });
}

// Learnt names and mappings are answered at once but written in batches: the
// file (read through a store opened afresh) has them only after a flush, a full
// batch, another write or the store closing.
TEST_F(SimStoreTest, LearntNamesAndMappingsReachTheFileInBatches) {
  auto store = open();
  link(*store, "8613800138001");
  auto writtenName = [&](const char* number) { return contact(*open(), phone(number)).pushName; };

  ASSERT_TRUE(store->putPushName(phone("447700000001"), "Ann"));
  ASSERT_TRUE(store->putLidMappings({{lid("2001"), phone("447700000001")}}));
  EXPECT_EQ(contact(*store, lid("2001")).pushName, "Ann");
  EXPECT_TRUE(store->hasLearnt());
  EXPECT_EQ(writtenName("447700000001"), "");
  ASSERT_TRUE(store->flushLearnt());
  EXPECT_FALSE(store->hasLearnt());
  EXPECT_EQ(writtenName("447700000001"), "Ann");
  EXPECT_EQ(open()->phoneForLid(deadline(), lid("2001")).value(), phone("447700000001"));

  // A full batch is written without being asked.
  for (std::size_t i = 0; i < SimStore::kLearntBatch; ++i) {
    ASSERT_TRUE(store->putPushName(phone(std::to_string(447700001000 + i).c_str()), "群友"));
  }
  EXPECT_FALSE(store->hasLearnt());
  EXPECT_EQ(writtenName("447700001255"), "群友");

  // Another write takes what waits with it, in the order learnt.
  ASSERT_TRUE(store->putPushName(phone("447700000002"), "Bob"));
  ASSERT_TRUE(store->putLidMappings({{lid("2002"), phone("447700000002")}}));
  ASSERT_TRUE(store->putLidMappings({{lid("2003"), phone("447700000002")}}));
  ASSERT_TRUE(
      store->putContacts({{phone("447700000003"), ContactInfo{true, "", "Cat", "", ""}, Jid{}}}));
  EXPECT_EQ(writtenName("447700000002"), "Bob");
  EXPECT_EQ(open()->lidForPhone(deadline(), phone("447700000002")).value(), lid("2003"));

  // Closing writes the rest.
  ASSERT_TRUE(store->putPushName(phone("447700000004"), "Dan"));
  store.reset();
  EXPECT_EQ(writtenName("447700000004"), "Dan");
}

}  // namespace
}  // namespace bw::wa::sim
