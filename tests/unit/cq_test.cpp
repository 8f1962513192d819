/*
 * Checks reading and escaping of CQ tags in outgoing text. cqParam takes one value out of a tag's
 * parameters, cqEscape prepares a value for them, and parseOut splits a whole text into plain
 * text, mentions and media.
 */
#include "actions/cq.hpp"

#include <gtest/gtest.h>

namespace bw {
namespace {

// The first of two equal keys wins, so qq=2,qq=3 gives 2. In &amp;#44; only &amp; is replaced; the
// resulting &#44; must not become a comma in a second round.
TEST(CQ, ParamsAreUnescapedInOnePass) {
  struct Case {
    std::string_view params, key, want;
  } cases[] = {
      {"qq=123", "qq", "123"},
      {"file=a&#44;b&#91;c&#93;&amp;d", "file", "a,b[c]&d"},
      {"x=1,qq=2,qq=3", "qq", "2"},
      {"novalue,qq=7", "qq", "7"},
      {"file=&amp;#44;", "file", "&#44;"},  // not unescaped twice
      {"qq=1", "file", ""},
      {"", "qq", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cqParam(c.params, c.key), c.want) << c.params;
  EXPECT_EQ(cqEscape("C:/a,b[1]&x"), "C:/a&#44;b&#91;1&#93;&amp;x");
  // Unescaped, the comma in this path would end the value early.
  EXPECT_EQ(cqParam("file=" + cqEscape("D:/照片,1/[x]&y.png"), "file"), "D:/照片,1/[x]&y.png");
}

TEST(CQ, ParseOutResolvesMentionsAndCollectsMedia) {
  // Plays the member lookup: a number it does not know, such as 999, still shows as @999 but adds
  // no mention.
  auto members = [](std::int64_t n) -> std::optional<wa::Jid> {
    if (n == 8613800138000) return wa::makeJid("8613800138000", "s.whatsapp.net");
    if (n == 55512345) return wa::makeJid("55512345", "lid");  // known only by its LID
    return std::nullopt;
  };
  struct Case {
    std::string_view text, want;
    std::size_t mentions, media;
  } cases[] = {
      {"Hello [CQ:at,qq=8613800138000] welcome", "Hello @8613800138000 welcome", 1, 0},
      {"[CQ:at,qq=55512345] hi", "@55512345 hi", 1, 0},
      {"[CQ:at,qq=999] hi", "@999 hi", 0, 0},
      {"[CQ:at,qq=all] notice", "notice", 0, 0},
      {"[CQ:at,name=x] a", "a", 0, 0},
      {"[CQ:image]", "[CQ:image]", 0, 0},
      {"[CQ:face,id=1] x", "[CQ:face,id=1] x", 0, 0},
      {"Look [CQ:image,file=file:///D:/a/x.jpg][CQ:image,file=D:/a/y.png]", "Look", 0, 2},
      {"[CQ:video,file=/m/v.webm] 看 [CQ:image,file=/m/p.png", "看 [CQ:image,file=/m/p.png", 0, 1},
      {"  \n", "", 0, 0},
  };
  // Tags without a file and unclosed tags stay in the text, while tags that were used disappear,
  // along with blanks left at the ends.
  for (const auto& c : cases) {
    ParsedOut out = parseOut(c.text, members);
    EXPECT_EQ(out.text, c.want) << c.text;
    EXPECT_EQ(out.mentions.size(), c.mentions) << c.text;
    EXPECT_EQ(out.media.size(), c.media) << c.text;
  }
  ParsedOut lid = parseOut("[CQ:at,qq=55512345]", members);
  EXPECT_EQ(lid.mentions[0].str(), "55512345@lid");
  ParsedOut media =
      parseOut("[CQ:image,file=file:///D:/a/x.jpg][CQ:video,file=a&#44;b.mp4]", members);
  EXPECT_EQ(media.media[0].kind, "image");
  EXPECT_EQ(media.media[0].path, "D:/a/x.jpg");
  EXPECT_EQ(media.media[1].kind, "video");
  EXPECT_EQ(media.media[1].path, "a,b.mp4");
}

}  // namespace
}  // namespace bw
