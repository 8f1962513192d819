// Outgoing group messages on the simulated network: mentions, media items,
// documents, the typing indicator and the send gate.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actions/dispatcher.hpp"
#include "actions/pacing.hpp"
#include "actions/send.hpp"
#include "connection/directory.hpp"
#include "core/mutex.hpp"
#include "support/scene_fixture.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

class SendTest : public SceneFixture {
 protected:
  // Sends to the fixture's group while timed drives the simulated clock; a direct call would wait
  // for pauses that nobody lets pass.
  Result<void> send(std::string_view text) {
    return timed([&] { return sendGroup(account(), gid, text); });
  }
  // Writes a file of `size` bytes into the test's folder; returns its path.
  std::string file(std::string_view name, std::string_view bytes) {
    auto path = fx->root / "files" / name;
    std::filesystem::create_directories(path.parent_path());
    writeText(path, bytes);
    return path.string();
  }
};

TEST_F(SendTest, MentionsAreResolvedThroughPhoneNumbersAndLids) {
  std::string hiddenLid = lidOf(kHidden);
  // Five codes: a member by phone number, a member by LID, that same member by the phone number
  // the group does not show, a number outside the group, and "all". The last one vanishes together
  // with the space before it.
  auto sent = send(fmt::format(
      "Hello [CQ:at,qq={}] and [CQ:at,qq={}], not [CQ:at,qq={}] nor [CQ:at,qq=8613799999999] "
      "[CQ:at,qq=all]",
      kMember, hiddenLid, kHidden));
  ASSERT_TRUE(sent) << sent.error().text;
  auto messages = netLog("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].chat, chat());
  // A text with mentions is logged as "extended_text"; one without any is logged as "text".
  EXPECT_EQ(messages[0].media, "extended_text");
  // The member shown only by a LID is named and mentioned by it; numbers that are
  // not a member's stay plain text.
  EXPECT_EQ(messages[0].text, fmt::format("Hello @{} and @{}, not @{} nor @8613799999999", kMember,
                                          hiddenLid, kHidden));
  // Mentions are listed in the order they appear in the text. The server part tells the two kinds
  // apart: s.whatsapp.net for phone numbers, lid for LIDs.
  EXPECT_EQ(
      messages[0].mentions,
      (std::vector<std::string>{std::string(kMember) + "@s.whatsapp.net", hiddenLid + "@lid"}));
}

TEST_F(SendTest, InAGroupListingMembersByLidTheMentionCarriesTheLid) {
  wa::sim::GroupSpec desc;
  desc.subject = "LID 群";
  desc.creator = kOwner;
  desc.lidMode = true;
  desc.members = {{std::string(kPhone), true, false}, {kMember, false, false}};
  std::string lidGroup = net().createGroup(desc).value();
  std::int64_t lidGid = groupNumber(wa::makeJid(lidGroup, wa::kGroupServer));
  // The list passed here names the fixture's own group as well as the new one.
  manage({gid, lidGid});
  auto sent =
      timed([&] { return sendGroup(account(), lidGid, fmt::format("hi [CQ:at,qq={}]", kMember)); });
  ASSERT_TRUE(sent) << sent.error().text;
  auto messages = netLog("message");
  ASSERT_EQ(messages.size(), 1u);
  // The code names the member by phone number, yet both the visible text and the mention list
  // carry the LID, because this group lists its members that way. The two have to agree.
  EXPECT_EQ(messages[0].text, "hi @" + lidOf(kMember));
  EXPECT_EQ(messages[0].mentions, std::vector<std::string>{lidOf(kMember) + "@lid"});
}

TEST_F(SendTest, TextsWithoutMentionsGoOutPlain) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"[CQ:at,qq=all] notice", "notice"},
      {"[CQ:image]", "[CQ:image]"},  // no parameters: not a code
      {"[CQ:face,id=1] a&#44;b", "[CQ:face,id=1] a&#44;b"},
  };
  // The log keeps growing from case to case, so each round looks at its last entry. In the third
  // case both the unknown code and the escape &#44; go out exactly as written.
  for (const auto& c : cases) {
    ASSERT_TRUE(send(c.text)) << c.text;
    auto messages = netLog("message");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().media, "text") << c.text;
    EXPECT_EQ(messages.back().text, c.want) << c.text;
    EXPECT_TRUE(messages.back().mentions.empty());
  }
}

TEST_F(SendTest, ImagesGoOutOneSecondApartWithTheTextAsFirstCaption) {
  std::string jpg = file("x.jpg", "JPEG bytes");
  std::string png = file("y.PNG", "PNG bytes!");
  auto sent = send(fmt::format("Look [CQ:at,qq={}] [CQ:image,file=file:///{}][CQ:image,file={}]",
                               kMember, jpg, png));
  ASSERT_TRUE(sent) << sent.error().text;
  auto messages = netLog("message");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].media, "image");
  EXPECT_EQ(messages[0].mime, "image/jpeg");
  EXPECT_EQ(messages[0].caption, fmt::format("Look @{}", kMember));
  // The length of "JPEG bytes": the file goes out with its content unchanged in size.
  EXPECT_EQ(messages[0].size, 10u);
  EXPECT_EQ(messages[1].media, "image");
  EXPECT_EQ(messages[1].mime, "image/png");
  EXPECT_EQ(messages[1].caption, "");
  // Both images carry the mention, although only the first has the caption that shows it.
  for (const auto& m : messages) {
    EXPECT_EQ(m.mentions, std::vector<std::string>{std::string(kMember) + "@s.whatsapp.net"});
  }
  // The gap between items of one message is fixed at one second, without the random pause that
  // follows typing.
  EXPECT_EQ(messages[1].atMs - messages[0].atMs, 1000);
  auto uploads = netLog("upload");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].media, "image");
}

TEST_F(SendTest, VideosOtherThanMp4GoOutAsDocuments) {
  // The length is given explicitly: four leading bytes, a space and "webm" make 9.
  std::string webm = file("clip.webm", std::string("\x1a\x45\xdf\xa3 webm", 9));
  std::string mp4 = file("film.MP4", "mp4 bytes");
  ASSERT_TRUE(send(fmt::format("[CQ:video,file={}] watch", webm)));
  ASSERT_TRUE(send(fmt::format("[CQ:video,file={}]", mp4)));
  auto messages = netLog("message");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].media, "document");
  EXPECT_EQ(messages[0].mime, "video/webm");
  EXPECT_EQ(messages[0].fileName, "clip.webm");
  // The text stands after the code in the message but still becomes the caption, trimmed.
  EXPECT_EQ(messages[0].caption, "watch");
  EXPECT_EQ(messages[1].media, "video");
  EXPECT_EQ(messages[1].mime, "video/mp4");
  auto uploads = netLog("upload");
  ASSERT_EQ(uploads.size(), 2u);
  // The upload has to be of the same kind as the message that refers to it, so the WebM file is a
  // document in both logs.
  EXPECT_EQ(uploads[0].media, "document");
  EXPECT_EQ(uploads[1].media, "video");
}

TEST_F(SendTest, AMissingAttachmentEndsTheMessageAfterTheItemsBeforeIt) {
  std::string jpg = file("x.jpg", "JPEG bytes");
  std::string missing = (fx->root / "files" / "gone.png").string();
  auto sent = send(
      fmt::format("[CQ:image,file={}][CQ:image,file={}][CQ:image,file={}]", jpg, missing, jpg));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().text.starts_with("读取附件失败：")) << sent.error().text;
  // The first image is already out when the second turns out to be missing. The third, though
  // readable, is not tried any more.
  EXPECT_EQ(netLog("message").size(), 1u);
  auto presence = netLog("presence");
  // One "composing" and one "paused": the typing indicator is taken back although the send failed
  // halfway.
  ASSERT_EQ(presence.size(), 2u);
  EXPECT_EQ(presence[1].value, "paused");
}

TEST_F(SendTest, AnEmptyTextFailsAfterTheTypingIndicatorCameAndWent) {
  // The second text is empty only after the code has been removed and the rest trimmed, so the
  // check has to come after both steps.
  for (std::string_view text : {"", "  [CQ:at,qq=all]  "}) {
    auto sent = send(text);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, "消息为空");
  }
  EXPECT_TRUE(netLog("message").empty());
  auto presence = netLog("presence");
  // Two failed sends with two entries each; even places hold "composing" and odd ones "paused".
  ASSERT_EQ(presence.size(), 4u);
  for (std::size_t i = 0; i < presence.size(); ++i) {
    EXPECT_EQ(presence[i].value, i % 2 == 0 ? "composing" : "paused");
    EXPECT_EQ(presence[i].chat, chat());
  }
}

TEST_F(SendTest, ConcurrentSendsPassTheGateOneAtATimeAfterTyping) {
  // Raised by the sender threads and read by this one while it moves the clock.
  std::atomic<int> finished = 0;
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&, i] {
      EXPECT_TRUE(sendGroup(account(), gid, fmt::format("message {}", i)));
      ++finished;
    });
  }
  // Sends wait on the simulated clock, so the threads are joined only once all three have
  // finished. Steps of 100 ms are fine enough to measure pauses that start at 400 ms.
  ASSERT_TRUE(advanceUntil([&] { return finished == 3; }, 1min, 100ms));
  for (auto& t : senders) t.join();

  // Each send starts (shows "composing") at least 1.5 seconds after the one
  // before and posts its message 0.4 to 1.3 seconds later.
  auto messages = netLog("message");
  ASSERT_EQ(messages.size(), 3u);
  std::vector<wa::sim::NetLogEntry> composing;
  // The log also holds the "paused" entries, which would shift the pairing of composing[i] with
  // messages[i].
  for (const auto& p : netLog("presence")) {
    if (p.value == "composing") composing.push_back(p);
  }
  ASSERT_EQ(composing.size(), 3u);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(composing[i].atMs - composing[i - 1].atMs, 1500) << i;
    }
    // The sequence number orders entries across both logs even when their times are equal.
    // Together with the check below it proves that sends do not overlap: typing, message, then the
    // next one's typing.
    EXPECT_LT(composing[i].seq, messages[i].seq);
    if (i + 1 < composing.size()) {
      EXPECT_LT(messages[i].seq, composing[i + 1].seq);
    }
    EXPECT_GE(messages[i].atMs - composing[i].atMs, 400) << i;
    EXPECT_LE(messages[i].atMs - composing[i].atMs, 1299) << i;
  }
}

TEST_F(SendTest, PausesAreDrawnFromFourHundredToTwelveHundredNinetyNineMilliseconds) {
  std::set<std::int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(drawPause(account())).count();
    ASSERT_GE(ms, 400);
    ASSERT_LE(ms, 1299);
    seen.insert(ms);
  }
  // The range has 900 possible values, and 2000 even draws hit about 800 of them. More than 500
  // rules out a constant or coarsely stepped pause without failing by chance.
  EXPECT_GT(seen.size(), 500u);
}

TEST_F(SendTest, TheDeadlineIsTheLimitPlusThirtySeconds) {
  // A plain text has 20 seconds, so its send may take up to 50.
  net().setSlow("one", 45s, "sendMessage");
  EXPECT_TRUE(timed([&] { return sendGroup(account(), gid, "slow"); }, 1s));
  // With a limit of 50 s, the 45 s above still fit and these 55 s do not.
  net().setSlow("one", 55s, "sendMessage");
  auto late = timed([&] { return sendGroup(account(), gid, "too slow"); }, 1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "操作超时");
}

TEST_F(SendTest, SendsLeftWaitingPastTheirDeadlineTakeNoTurnFromLaterOnes) {
  // Twenty messages at once with 10.4 s each: the gate starts one every 1.5 s,
  // so seven go out (the last at 9 s, time enough for its pause) and thirteen
  // are still waiting when their time is up.
  // Shared with the callbacks, which may outlive a failed test.
  struct Results {
    // Guards the list, which the callbacks fill while this thread reads it.
    Mutex mu;
    std::vector<std::pair<Result<void>, SteadyTime>> list;
  };
  auto results = std::make_shared<Results>();
  const SteadyTime t0 = fx->clock.steadyNow();
  // queueGroupMsg does not wait for the outcome, and the clock stands still during the loop, so
  // all twenty messages share one starting time and one deadline. Turns come at 0, 1.5, 3 s and so
  // on up to 9 s; the eighth would come at 10.5 s, after the deadline.
  for (int i = 0; i < 20; ++i) {
    queueGroupMsg(account(), gid, fmt::format("burst {}", i), account().deadline(10400ms),
                  SendPriority::Reply)
        .then([results, &clock = fx->clock](Result<void> sent) {
          MutexLock g(results->mu);
          results->list.emplace_back(std::move(sent), clock.steadyNow());
        });
  }
  auto timedOut = [&] {
    // Counts failures alone. The seven messages that went out are in the same list as successes.
    MutexLock g(results->mu);
    return std::ranges::count_if(results->list, [](const auto& r) { return !r.first; });
  };
  // Each of them gets the time-out when its time is up, not one turn after
  // another.
  ASSERT_TRUE(advanceUntil([&] { return timedOut() == 13; }, 12s, 100ms));
  {
    MutexLock g(results->mu);
    for (const auto& [sent, at] : results->list) {
      if (sent) continue;
      EXPECT_EQ(sent.error().text, "操作超时");
      // The text is the same as for a send that ran out of time under way; this code states that
      // the message never got its turn.
      EXPECT_EQ(sent.error().code, kSendNotStarted);
      // The exact match works because 10.4 s is a whole number of the 100 ms steps used above.
      EXPECT_EQ(at, t0 + 10400ms);
    }
  }
  // A message asked for now goes out at once instead of behind thirteen turns.
  auto later = timed([&] { return sendGroup(account(), gid, "later"); });
  ASSERT_TRUE(later) << later.error().text;
  auto messages = netLog("message");
  // Seven of the burst and the later one.
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(messages.back().text, "later");
  std::vector<std::int64_t> composing;
  for (const auto& p : netLog("presence")) {
    if (p.value == "composing") composing.push_back(p.atMs);
  }
  // The dropped ones never started typing; the later one started as soon as
  // the gap after the seventh allowed.
  ASSERT_EQ(composing.size(), 8u);
  // Eight starts with seven gaps: the later message begins 10.5 s after the first, only 0.1 s
  // after the others were dropped. Any turn spent on a dropped message would add 1.5 s.
  EXPECT_EQ(composing.back() - composing.front(), 7 * 1500);

  // Drops are gathered and reported together, so the clock has to pass the report window before
  // the line appears. Counting the lines below shows that there is one for all thirteen, not one
  // for each.
  ASSERT_TRUE(advanceUntil(
      [&] { return fx->logs.contains("发送排队超时：13 条消息到时限仍未轮到，已放弃"); },
      kExpiryReportWindow + 1s));
  auto lines = fx->logs.lines();
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& line) {
                                    return line.find("发送排队超时") != std::string::npos;
                                  }),
            1);
}

TEST_F(SendTest, RefusedSendsAreExplained) {
  ASSERT_TRUE(net().setAnnounce(group, true).has_value());
  // Announcement mode stops only members who are not admins, so the account has to lose that role
  // as well for the send to be refused.
  ASSERT_TRUE(net().setAdmin(group, std::string(kPhone), false).has_value());
  auto refused = send("hello");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "发送被拒绝：该群可能设置了“仅管理员可发言”，或本号已被移出该群");
}

TEST_F(SendTest, DocumentsKeepTheirNameAndSniffedType) {
  // The content starts like a real PDF. The file's own name differs from the one passed below,
  // which shows that the "name" parameter wins.
  std::string pdf = file("report.pdf", "%PDF-1.7 body");
  auto done = timed([&] {
    return call(account(), "upload_group_file",
                Params{{"group_id", gid}, {"file", "file:///" + pdf}, {"name", "月报.pdf"}}, 600s);
  });
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(*done, Json::object());
  auto messages = netLog("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].media, "document");
  EXPECT_EQ(messages[0].mime, "application/pdf");
  EXPECT_EQ(messages[0].fileName, "月报.pdf");
  // Uploading a document shows no typing indicator, in contrast to a text or an image sent with
  // sendGroup.
  EXPECT_TRUE(netLog("presence").empty());

  // A file that cannot be read makes the action fail with the same wording as a missing image in a
  // message.
  auto missing = timed([&] {
    return call(account(), "upload_group_file",
                Params{{"group_id", gid}, {"file", pdf + ".gone"}, {"name", ""}}, 600s);
  });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("读取附件失败：")) << missing.error().text;
}

}  // namespace
}  // namespace bw::test
