// Answers and data files are written straight from the field tables; the text
// must stay byte for byte what the document tree gave (compact, indented, and
// with the page's escaping of < > &), for every value a record can hold and
// every string, well-formed or not.
#include "core/json_writer.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/status.hpp"
#include "core/json_record.hpp"
#include "settings/settings.hpp"
#include "support/fuzz.hpp"
#include "web/answer.hpp"

namespace bw {
namespace {

// Escapes the bytes of a string for a failure message.
std::string shown(std::string_view s) {
  // Printable ASCII passes through and any other byte becomes \x with two hex digits, so 0xFF
  // reads as \xff. A backslash in the input is not doubled: the label is for reading, not for
  // decoding.
  std::string out;
  // The loop variable is unsigned because a plain char may be signed, and bytes from 0x80 up would
  // then be negative.
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

template <class T>
void expectSameText(const T& value, std::string_view label) {
  const std::string tree = dumpJson(toJson(value));
  EXPECT_EQ(encodeJson(value), tree) << label;
  std::string page;
  JsonWriter out(page, /*escapeHtml=*/true);
  writeJson(out, value);
  EXPECT_EQ(page, web::escapeHtmlInJson(tree)) << label;
  // The data files' indented form.
  for (int indent : {0, 2, 4}) {
    std::string file;
    JsonWriter indented(file, /*escapeHtml=*/false, indent);
    writeJson(indented, value);
    EXPECT_EQ(file, dumpJson(toJson(value), indent)) << label << ", indent " << indent;
  }
}

// The field that may be left out comes last, so a separator written too early would show as a
// stray comma.
struct Leaf {
  std::string text;
  ID id;
  static constexpr auto jsonFields() {
    return std::tuple{field("text", &Leaf::text), field("id", &Leaf::id, kOmitEmpty)};
  }
};

struct Everything {
  bool flag = false;
  int small = 0;
  std::int64_t big = 0;
  std::uint64_t unsignedBig = 0;
  double fraction = 0;
  ID id;
  FlexInt flex;
  std::string text;
  std::vector<std::string> list;
  std::vector<std::string> nullList;
  std::vector<Leaf> leaves;
  std::map<std::string, Leaf> byName;
  std::optional<Leaf> maybe;
  std::optional<int> maybeNumber;
  std::string omitted;
  Json raw;
  // A member missing from this tuple would be absent from both texts, and the comparison could not
  // notice it. A new member needs an entry here and a value in the filled record below.
  static constexpr auto jsonFields() {
    return std::tuple{field("flag", &Everything::flag),
                      field("small", &Everything::small),
                      field("big", &Everything::big),
                      field("unsignedBig", &Everything::unsignedBig),
                      field("fraction", &Everything::fraction),
                      field("id", &Everything::id),
                      field("flex", &Everything::flex),
                      field("text", &Everything::text),
                      field("list", &Everything::list),
                      field("nullList", &Everything::nullList, kNullIfEmpty),
                      field("leaves", &Everything::leaves),
                      field("byName", &Everything::byName),
                      field("maybe", &Everything::maybe),
                      field("maybeNumber", &Everything::maybeNumber),
                      field("omitted", &Everything::omitted, kOmitEmpty),
                      field("raw", &Everything::raw)};
  }
};

TEST(JsonWriter, RecordsComeOutAsTheTreeWroteThem) {
  Everything empty;
  Everything full;
  full.flag = true;
  full.small = -7;
  // The two ends of the 64-bit ranges, -9223372036854775808 and 18446744073709551615, would lose
  // digits or change sign on a detour through double or the other signedness.
  full.big = std::numeric_limits<std::int64_t>::min();
  full.unsignedBig = std::numeric_limits<std::uint64_t>::max();
  full.fraction = 0.1;
  full.id = 120363000000000077;
  full.flex = -3;
  full.text = "<b>群公告</b> & \"引号\"";
  full.list = {"", "a", "中"};
  full.nullList = {"x"};
  full.leaves = {{"one", 1}, {"two", 0}};
  // The map sorts its keys, so "a&b" comes out before "z"; its & also puts page escaping to work
  // on a key rather than a value.
  full.byName = {{"z", {"last", 0}}, {"a&b", {"first", 2}}};
  full.maybe = Leaf{"inside", 9};
  // A present 0 is not an absent value; the default record covers the absent one.
  full.maybeNumber = 0;
  full.omitted = "shown";
  full.raw = Json::parse(R"({"k":[1,2.5,null,{"<":">"}],"e":{},"a":[]})");
  expectSameText(empty, "defaults");
  expectSameText(full, "filled");

  // The list includes negative zero, the smallest subnormal (5e-324), and infinity and NaN, for
  // which JSON has no number.
  for (double d : {0.0, -0.0, 1.0, 1e300, -2.5e-300, 123456.789, 1e21, 5e-324,
                   std::numeric_limits<double>::infinity(), std::nan("")}) {
    Everything e;
    e.fraction = d;
    expectSameText(e, fmt::format("fraction {}", d));
  }
}

TEST(JsonWriter, TheProgramsOwnRecordsComeOutAsBefore) {
  AccountStatus status;
  status.id = "a1";
  status.name = "运营号<1>";
  status.connected = true;
  status.selfId = 8613800138000;
  status.state = "connected";
  status.note = "连接失败：dial tcp & \"x\"";
  expectSameText(status, "status");
  expectSameText(std::vector<AccountStatus>{status, AccountStatus{}}, "status list");
  expectSameText(Settings{}, "default settings");
}

TEST(JsonWriter, StringsAreEscapedAsTheLibraryDoes) {
  // The NUL case passes its length, 12, because construction from a bare literal would stop at the
  // NUL.
  std::vector<std::string> cases = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      "<script>alert('&amp;')</script>",
      "中文 😀 é",
      std::string("nul \0 inside", 12),
      "\x7f delete",
      // Not UTF-8: stray, cut, overlong, surrogate, past U+10FFFF, then text again.
      "\xff",
      "a\xc3",
      "\xc0\xaf",
      "\xe0\x80\xaf",
      "\xed\xa0\x80 surrogate",
      "\xf4\x90\x80\x80",
      "\xf0\x9f\x98",
      "ok \xe2\x82 <cut> & more 中",
  };
  // The trailing x shows whether an escape runs into the character after it.
  for (int c = 0; c < 0x20; ++c) cases.push_back(std::string(1, static_cast<char>(c)) + "x");
  for (const auto& s : cases) expectSameText(s, shown(s));

  // Random bytes and mutations of all of the above, from a fixed seed.
  test::fuzz(20261216, cases, 3000,
             [](const std::string& input) { expectSameText(input, shown(input)); });
}

TEST(JsonWriter, ContainersAndCommasNestAtAnyDepth) {
  // The calls below name no commas, so the writer must place them from its own nesting state: one
  // before "b" once the empty array has closed, and one before null once the object has closed.
  std::string text;
  JsonWriter out(text);
  out.beginArray();
  out.beginObject();
  out.key("a");
  out.beginArray();
  out.endArray();
  out.key("b");
  out.beginObject();
  out.endObject();
  out.key("c");
  out.integer(1);
  out.endObject();
  out.null();
  // A whole tree counts as a single element here, with one comma before it and one after.
  out.value(Json::parse(R"([1,{"x":true}])"));
  out.boolean(false);
  out.endArray();
  EXPECT_EQ(text, R"([{"a":[],"b":{},"c":1},null,[1,{"x":true}],false])");
}

}  // namespace
}  // namespace bw
