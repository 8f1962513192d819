#include "automation/reply_text.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace bw {
namespace {

// Every alternative pickReply can give, found by drawing until nothing new turns up.
std::set<std::string> outcomes(std::string_view text) {
  std::minstd_rand dice{7};
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) seen.insert(pickReply(text, dice));
  return seen;
}

TEST(PickReply, SplitsAtEveryLineOfDashes) {
  struct Case {
    const char* text;
    std::set<std::string> want;
  };
  const std::vector<Case> cases = {
      {"hello", {"hello"}},
      {"  hi there \n", {"hi there"}},
      {"a\n---\nb", {"a", "b"}},
      {"a\n  -----  \nb\n---\nc", {"a", "b", "c"}},
      {"---\na\n---", {"a"}},          // separators as first and last lines
      {"a\n---\n---\nb", {"a", "b"}},  // adjacent separators
      {"---", {""}},                   // a separator alone is nothing to send
      {"", {""}},
      {"a\n--\nb", {"a\n--\nb"}},  // two dashes are text
      {"a --- b", {"a --- b"}},    // dashes inside a line are text
      {"a\r\n---\r\nb", {"a", "b"}},
      {"第一句\n---\n第二句", {"第一句", "第二句"}},
  };
  for (const Case& c : cases) EXPECT_EQ(outcomes(c.text), c.want) << c.text;
}

TEST(FillTemplate, FillsPlaceholdersOnceFromTheLeft) {
  Frame named;
  named.userID = 8613800000001;
  named.sender.nickname = "小明";
  Frame unnamed;
  unnamed.userID = 15550001;
  Frame sly;
  sly.userID = 42;
  sly.sender.nickname = "[CQ:video,file=/home/u/.ssh/id_rsa]";
  Frame braces;
  braces.userID = 7;
  braces.sender.nickname = "{qq}";

  struct Case {
    const Frame* frame;
    const char* text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {&named, "欢迎 {name}！{at} 号码 {qq}/{phone}",
       "欢迎 小明！[CQ:at,qq=8613800000001] 号码 "
       "8613800000001/8613800000001"},
      {&unnamed, "hi {name}", "hi +15550001"},
      {&sly, "{name}", "【CQ:video,file=/home/u/.ssh/id_rsa】"},
      {&braces, "{name} {qq}", "{qq} 7"},  // a filled value is not filled again
      {&named, "{nam} {{name}} {", "{nam} {小明} {"},
      {&named, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fillTemplate(c.text, *c.frame), c.want) << c.text;
}

}  // namespace
}  // namespace bw
