/*
 * Checks that an account's session file keeps credentials, keys, contacts and the pairing of LIDs
 * with phone numbers, and that the store answers alike before and after it is reopened. Tests
 * write through the put calls and then hand their expectations to checkBothWays, which runs them
 * on the open store, closes it, opens the same file and runs them again. The size of the
 * database's journal serves as a second witness: it must stand still when a write changes nothing.
 * Expired deadlines, a damaged file and a file shared with the simulated network's store are
 * covered too.
 */
#include "wa/engine/engine_store.hpp"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"
#include "wa/errors.hpp"
#include "wa/sim/sim_store.hpp"

namespace bw::wa::engine {
namespace {

using namespace std::chrono_literals;

Jid phone(const char* number) { return makeJid(number, kUserServer); }
Jid lid(const char* number) { return makeJid(number, kLidServer); }

// Each check is made on the open store and again after reopening the file, so
// the copy in memory and the tables cannot drift apart.
class EngineStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<EngineStore> open() {
    auto store = EngineStore::open(file(), "a1");
    EXPECT_TRUE(store.has_value()) << store.error().text;
    return *store;
  }

  std::filesystem::path file() const { return dir_ / "wa-a1.db"; }

  // Takes the caller's pointer by reference and replaces it, so the test carries on with the
  // reopened store. The caller must hold the sole reference; otherwise the reset would not close
  // the old store before the second open.
  template <typename Check>
  void checkBothWays(std::shared_ptr<EngineStore>& store, Check check) {
    {
      SCOPED_TRACE("open store");
      check(*store);
    }
    store.reset();
    store = open();
    SCOPED_TRACE("reopened");
    check(*store);
  }

  // Bytes written to the journal so far: a write that changes nothing adds none.
  std::uintmax_t journal() const {
    std::error_code ec;
    // A journal that does not exist counts as 0 bytes instead of throwing.
    auto size = std::filesystem::file_size(dir_ / "wa-a1.db-wal", ec);
    return ec ? 0 : size;
  }

  Deadline deadline() const { return Deadline(clock_, 5s); }

  static Device linkedDevice() {
    return Device{Jid{"8613911111111", 0, 7, std::string(kUserServer)},
                  Jid{"99001", 0, 7, std::string(kLidServer)}, "店长", "", "android"};
  }

  test::TempDir dir_;
  ManualClock clock_{fromUnixMs(1700000000000)};
};

TEST_F(EngineStoreTest, CredentialsAndTheLinkedDeviceSurviveAReopen) {
  auto store = open();
  EXPECT_FALSE(store->device(deadline()).value().paired());
  EXPECT_EQ(store->creds(), "");
  // Credentials of a device that is still pairing: kept, but nothing is linked.
  ASSERT_TRUE(store->putCreds(R"({"me":{"id":"8613911111111@s.whatsapp.net"}})", std::nullopt));
  // The credentials already name a user, yet the device is not paired: what counts is the Device
  // passed beside them, absent so far, and not the JSON.
  checkBothWays(store, [&](EngineStore& s) {
    EXPECT_FALSE(s.device(deadline()).value().paired());
    EXPECT_EQ(s.creds(), R"({"me":{"id":"8613911111111@s.whatsapp.net"}})");
  });

  ASSERT_TRUE(store->putCreds(R"({"registered":true})", linkedDevice()));
  checkBothWays(store, [&](EngineStore& s) {
    Device d = s.device(deadline()).value();
    EXPECT_EQ(d.id, linkedDevice().id);
    EXPECT_EQ(d.lid, linkedDevice().lid);
    EXPECT_EQ(d.pushName, "店长");
    EXPECT_EQ(d.platform, "android");
    EXPECT_EQ(s.creds(), R"({"registered":true})");
  });
}

TEST_F(EngineStoreTest, KeysAreSetReadAndDeletedInBatchesAndUnchangedOnesAreNotWrittenAgain) {
  auto store = open();
  ASSERT_TRUE(store->putKeys({{"session", "alice.0", R"({"a":1})"},
                              {"session", "bob.0", R"({"b":2})"},
                              {"pre-key", "1", R"({"k":"x"})"}}));
  // One batch can both delete and set: a key without a value is removed, here bob.0, while pre-key
  // 2 is added.
  ASSERT_TRUE(store->putKeys({{"session", "bob.0", std::nullopt}, {"pre-key", "2", "{}"}}));
  checkBothWays(store, [&](EngineStore& s) {
    using Values = std::vector<std::pair<std::string, std::string>>;
    // Unknown and deleted keys are left out of the result instead of coming back empty. Found ones
    // keep the order asked for, as "2" before "1" shows below.
    EXPECT_EQ(s.keys("session", {"alice.0", "bob.0", "carol.0"}),
              (Values{{"alice.0", R"({"a":1})"}}));
    EXPECT_EQ(s.keys("pre-key", {"2", "1"}), (Values{{"2", "{}"}, {"1", R"({"k":"x"})"}}));
    // The kind is part of the key: "1" exists as a pre-key but not as a sender-key.
    EXPECT_TRUE(s.keys("sender-key", {"1"}).empty());
  });

  // The store was reopened just before, so the comparison with old values must also work on what
  // was loaded from the file. Writing an equal value, deleting an absent key and putting the same
  // credentials must all leave the journal alone.
  auto before = journal();
  ASSERT_TRUE(
      store->putKeys({{"session", "alice.0", R"({"a":1})"}, {"session", "gone", std::nullopt}}));
  ASSERT_TRUE(store->putCreds(store->creds(), std::nullopt));
  EXPECT_EQ(journal(), before);
}

TEST_F(EngineStoreTest, ContactsKeepWhatAnUpdateLeavesOutAndAreFoundByLidOrPhone) {
  auto store = open();
  ASSERT_TRUE(store->putContacts(
      {{phone("8613900139000"), "王老板", "王", std::nullopt, std::nullopt, lid("2001")}}));
  // An absent field means "no news" and leaves the stored value, so the first contact keeps its
  // full name, first name and LID while gaining a push name.
  ASSERT_TRUE(store->putContacts(
      {{phone("8613900139000"), std::nullopt, std::nullopt, "王哥", std::nullopt, Jid{}},
       {phone("447700000001"), std::nullopt, std::nullopt, "Ann", std::nullopt, Jid{}}}));
  // An empty push name never replaces a known one.
  ASSERT_TRUE(store->putContacts(
      {{phone("447700000001"), std::nullopt, std::nullopt, "", "Ann Ltd", Jid{}}}));

  checkBothWays(store, [&](EngineStore& s) {
    ContactInfo wang = s.contact(deadline(), phone("8613900139000")).value();
    EXPECT_TRUE(wang.found);
    EXPECT_EQ(wang.fullName, "王老板");
    EXPECT_EQ(wang.firstName, "王");
    EXPECT_EQ(wang.pushName, "王哥");
    // The LID leads to the contact stored under the phone number, and its third field, 3 here,
    // plays no part in the lookup.
    EXPECT_EQ(s.contact(deadline(), Jid{"2001", 0, 3, std::string(kLidServer)}).value().pushName,
              "王哥");
    ContactInfo ann = s.contact(deadline(), phone("447700000001")).value();
    EXPECT_EQ(ann.pushName, "Ann");
    EXPECT_EQ(ann.businessName, "Ann Ltd");
    EXPECT_FALSE(s.contact(deadline(), phone("447700000002")).value().found);
    EXPECT_EQ(s.contacts(deadline()).value().size(), 2u);
  });

  auto before = journal();
  ASSERT_TRUE(store->putContacts(
      {{phone("447700000001"), std::nullopt, std::nullopt, "Ann", std::nullopt, Jid{}}}));
  EXPECT_EQ(journal(), before);
}

TEST_F(EngineStoreTest, APhoneNumberHasOneLidAndALidOnePhoneNumber) {
  auto store = open();
  ASSERT_TRUE(store->putLidMappings({{lid("2001"), phone("861")}, {lid("2002"), phone("862")}}));
  // Phone 861 moves from LID 2001 to 2003, so 2001 must stop answering. The next line does the
  // reverse: LID 2002 moves from phone 862 to 864, and 862 is left without a LID.
  ASSERT_TRUE(store->putLidMappings({{lid("2003"), phone("861")}}));
  ASSERT_TRUE(store->putLidMappings({{lid("2002"), phone("864")}}));
  // Pairs the wrong way round or with empty parts teach nothing.
  ASSERT_TRUE(store->putLidMappings({{phone("865"), lid("2005")}, {lid(""), phone("866")}}));

  checkBothWays(store, [&](EngineStore& s) {
    // An unknown pairing is an empty JID in a successful result, not an error.
    EXPECT_TRUE(s.phoneForLid(deadline(), lid("2001")).value().empty());
    EXPECT_EQ(s.phoneForLid(deadline(), lid("2003")).value(), phone("861"));
    EXPECT_EQ(s.lidForPhone(deadline(), phone("861")).value(), lid("2003"));
    EXPECT_EQ(s.phoneForLid(deadline(), lid("2002")).value(), phone("864"));
    EXPECT_TRUE(s.lidForPhone(deadline(), phone("862")).value().empty());
    EXPECT_TRUE(s.lidForPhone(deadline(), phone("865")).value().empty());
  });
}

TEST_F(EngineStoreTest, DeletingTheDeviceForgetsCredentialsKeysContactsAndMappings) {
  auto store = open();
  ASSERT_TRUE(store->putCreds("{}", linkedDevice()));
  ASSERT_TRUE(store->putKeys({{"session", "alice.0", "{}"}}));
  // The contact brings its LID along, so a mapping exists too, without a call to putLidMappings,
  // and the deletion has to clear it.
  ASSERT_TRUE(store->putContacts(
      {{phone("861"), "A", std::nullopt, std::nullopt, std::nullopt, lid("2001")}}));
  ASSERT_TRUE(store->deleteDevice(deadline()));
  checkBothWays(store, [&](EngineStore& s) {
    EXPECT_FALSE(s.device(deadline()).value().paired());
    EXPECT_EQ(s.creds(), "");
    EXPECT_TRUE(s.keys("session", {"alice.0"}).empty());
    EXPECT_TRUE(s.contacts(deadline()).value().empty());
    EXPECT_TRUE(s.phoneForLid(deadline(), lid("2001")).value().empty());
  });
}

TEST_F(EngineStoreTest, SharesTheSessionDatabaseWithTheSimulatedNetworksTables) {
  {
    // The simulated store creates its tables first and is closed at the end of the block. The
    // engine's store must then open the same file, and the other way round, without either
    // spoiling the other's data.
    auto sim = sim::SimStore::open(file(), "a1");
    ASSERT_TRUE(sim.has_value()) << sim.error().text;
  }
  auto store = open();
  ASSERT_TRUE(store->putCreds("{}", linkedDevice()));
  store.reset();
  auto sim = sim::SimStore::open(file(), "a1");
  ASSERT_TRUE(sim.has_value()) << sim.error().text;
  EXPECT_TRUE(open()->device(deadline()).value().paired());
}

TEST_F(EngineStoreTest, LookupsPastTheirDeadlineFailAndADamagedFileIsAStorageError) {
  auto store = open();
  // A deadline of 0 s has passed from the start, so the lookup fails with TimedOut before any time
  // goes by.
  Deadline gone(clock_, 0s);
  auto device = store->device(gone);
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(errorCode(device.error()), ErrorCode::TimedOut);
  EXPECT_EQ(device.error().text, "context deadline exceeded");
  store.reset();

  // A page of plain letters has no valid database header, so opening must fail with a Storage
  // error instead of handing out a store.
  test::writeText(dir_ / "wa-bad.db", std::string(4096, 'x'));
  auto bad = EngineStore::open(dir_ / "wa-bad.db", "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(errorCode(bad.error()), ErrorCode::Storage);
}

}  // namespace
}  // namespace bw::wa::engine
