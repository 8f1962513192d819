#include "core/json_record.hpp"

#include <iterator>

#include <gtest/gtest.h>

namespace bw {
namespace {

struct Inner {
  bool enabled = false;
  FlexInt limit = 5;

  static constexpr auto jsonFields() {
    return std::tuple{field("enabled", &Inner::enabled), field("limit", &Inner::limit)};
  }
};

struct Outer {
  std::vector<std::int64_t> groups;
  Inner inner;
  std::string text = "默认";
  ID owner;
  std::vector<Inner> items;
  std::string token;
  std::optional<std::int64_t> maybe;

  // The order here is the order of the encoded keys. The token has kOmitEmpty and vanishes from
  // the output when empty; the other fields are always written, an unset optional as null.
  static constexpr auto jsonFields() {
    return std::tuple{field("groups", &Outer::groups), field("inner", &Outer::inner),
                      field("text", &Outer::text),     field("owner", &Outer::owner),
                      field("items", &Outer::items),   field("token", &Outer::token, kOmitEmpty),
                      field("maybe", &Outer::maybe)};
  }
};

TEST(JsonRecord, EncodesInFieldOrderWithEmptyListsAsArrays) {
  Outer o;
  EXPECT_EQ(encodeJson(o),
            R"({"groups":[],"inner":{"enabled":false,"limit":5},"text":"默认","owner":0,)"
            R"("items":[],"maybe":null})");
  o.token = "t";
  o.maybe = 7;
  EXPECT_EQ(toJson(o)["token"], "t");
  EXPECT_EQ(toJson(o)["maybe"], 7);
}

TEST(JsonRecord, DecodesLenientlyOverDefaults) {
  Outer o;
  // Keys match regardless of case and unknown ones are skipped. The quoted 12.9 is cut to 12 by
  // FlexInt, and the empty string counts as 0 for an ID.
  auto r = decodeJson(R"({"GROUPS":[3,1],"Inner":{"LIMIT":"12.9"},"unknown":{"x":1},"Owner":"")"
                      R"(,"items":[{"enabled":true},{}]})",
                      o);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(o.groups, (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(o.inner.limit, 12);
  EXPECT_FALSE(o.inner.enabled);
  EXPECT_EQ(o.text, "默认");  // missing key keeps the default
  EXPECT_EQ(o.owner, 0);
  ASSERT_EQ(o.items.size(), 2u);
  EXPECT_TRUE(o.items[0].enabled);
  EXPECT_EQ(o.items[1].limit, 5);  // list items start from their defaults too
}

TEST(JsonRecord, ExactKeyMatchWinsOverFoldedOne) {
  struct Two {
    std::string a, A;
    static constexpr auto jsonFields() {
      return std::tuple{field("a", &Two::a), field("A", &Two::A)};
    }
  } two;
  // The keys come in the opposite order to the fields. Were the first key to match in any case
  // taken, field a would get "upper".
  ASSERT_TRUE(decodeJson(R"({"A":"upper","a":"lower"})", two));
  EXPECT_EQ(two.a, "lower");
  EXPECT_EQ(two.A, "upper");
}

TEST(JsonRecord, NullKeepsPlainValuesAndEmptiesLists) {
  Outer o;
  o.groups = {1};
  o.owner = 9;
  o.maybe = 1;
  ASSERT_TRUE(
      decodeJson(R"({"groups":null,"text":null,"inner":null,"owner":null,"maybe":null})", o));
  // Null acts by type: the list is emptied, the ID goes from 9 to 0 and the optional loses its 1,
  // while the string and the nested record stay as they were.
  EXPECT_TRUE(o.groups.empty());
  EXPECT_EQ(o.text, "默认");
  EXPECT_EQ(o.owner, 0);
  EXPECT_FALSE(o.maybe.has_value());
}

TEST(JsonRecord, WrongKindsAreErrorsNamingTheField) {
  struct Case {
    std::string_view json;
    // The path in each message uses dots for nested records and brackets for list positions, and
    // is left out when the top value itself is wrong. 9223372036854775808 is one more than a
    // signed 64-bit integer can hold.
    std::string_view error;
  } cases[] = {
      {R"({"text":5})", "text: expected a string, got a number"},
      {R"({"inner":{"enabled":"yes"}})", "inner.enabled: expected a boolean, got a string"},
      {R"({"groups":[1,"2"]})", "groups[1]: expected an integer, got a string"},
      {R"({"groups":[1.5]})", "groups[0]: expected an integer, got a fraction"},
      {R"({"groups":[9223372036854775808]})", "groups[0]: expected an integer, got a number"},
      {R"({"items":{}})", "items: expected an array, got an object"},
      {R"([1])", "expected an object, got an array"},
      {R"({"owner":"12a"})", "owner: invalid number \"12a\""},
      {R"({"owner":true})", "owner: expected a number, got a boolean"},
  };
  for (const auto& c : cases) {
    Outer o;
    auto r = decodeJson(c.json, o);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text, c.error) << c.json;
  }
}

TEST(JsonRecord, DecodingGoesOnAfterAnErrorAndReportsTheFirst) {
  Outer o;
  auto r = decodeJson(R"({"text":1,"owner":true,"groups":[4]})", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "text: expected a string, got a number");
  // The list was filled although the text before it failed. A failed decode can thus leave its
  // target partly changed, so a caller who needs the old value must decode into a copy.
  EXPECT_EQ(o.groups, (std::vector<std::int64_t>{4}));
}

TEST(JsonRecord, SyntaxErrorsGiveLineAndColumn) {
  Outer o;
  // The comma after "a" is legal only if another key follows, so the error is reported at the
  // closing brace: third line, first column.
  auto r = decodeJson("{\n  \"text\": \"a\",\n}", o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("invalid JSON at line 3, column 1:")) << r.error().text;
}

// Wraps the inner text in depth pairs of brackets: nested(2) gives [[1]].
std::string nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonRecord, HostileTextIsAnOrdinaryError) {
  struct Case {
    std::string json;
    std::string_view error;  // "" when the text must decode
  } cases[] = {
      {"{\"text\":" + nested(100'000) + "}",
       "invalid JSON at line 1, column 72: nested deeper than 64 levels"},
      {[] {
         std::string deep;
         for (int i = 0; i < 100'000; ++i) deep += R"({"inner":)";
         return deep;
       }(),
       "nested deeper than 64 levels"},
      {nested(64), ""},
      {nested(65), "invalid JSON at line 1, column 65: nested deeper than 64 levels"},
      {R"({"text":"[[[[","items":[]})", ""},
      {R"({"owner":1e400})", "number overflow parsing '1e400'"},
      {"[-1e400]", "number overflow parsing '-1e400'"},
      {"{\"text\":\"a\"", "syntax error"},
      {std::string("{\"text\":\"a\"}\0garbage", 20),
       "line 1, column 13: syntax error: unexpected NUL byte after the value"},
      {std::string("[1] \n\0", 6), "line 2, column 1: syntax error"},
      {std::string("{\"text\":\"a\0\"}", 13), "control character U+0000"},
      {"[1] \r\n\t ", ""},
      {"[1] 2", "syntax error"},
  };
  for (const auto& c : cases) {
    Json value;
    auto r = decodeJson(c.json, value);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.json << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r) << c.json.substr(0, 80);
      EXPECT_TRUE(r.error().text.starts_with("invalid JSON at line ")) << r.error().text;
      EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
    }
  }
}

TEST(JsonRecord, LimitsRefuseATextWhileItIsRead) {
  constexpr std::pair<std::string_view, std::size_t> under[] = {{"rules", 2}};
  const JsonLimits limits{.maxDepth = 3, .maxValues = 12, .maxItems = 4, .itemsUnder = under};
  struct Case {
    std::string_view json;
    std::string_view error;  // "" when the text must be read
  } cases[] = {
      {R"({"rules":[1,2],"list":[1,2,3,4]})", ""},
      {R"({"rules":[1,2,3]})", "JSON refused: more than 2 items in \"rules\""},
      {R"({"Rules":{"a":1,"b":2,"c":3}})", "JSON refused: more than 2 items in \"Rules\""},
      {R"({"list":[1,2,3,4,5]})", "JSON refused: more than 4 items in \"list\""},
      {"[1,2,3,4,5]", "JSON refused: more than 4 items in one list"},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5})", "JSON refused: more than 4 items in one list"},
      {R"({"a":1,"a":2,"a":3,"a":4,"a":5})", ""},  // one key, given again
      {"[[[1]]]", ""},
      {"[[[[1]]]]", "invalid JSON at line 1, column 4: nested deeper than 3 levels"},
      {"[[1,2,3,4],[1,2,3,4],[1,2,3]]", "JSON refused: more than 12 values"},
  };
  for (const auto& c : cases) {
    auto r = parseJson(c.json, limits);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.json << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().text, c.error) << c.json;
    }
  }
}

TEST(JsonRecord, ManyKeysKeepTheirOrderAndARepeatedKeyTakesTheLastValue) {
  // Far more keys than a small object holds, so duplicates go through the index.
  std::string text = "{";
  // Each entry ends with a comma because the repeated keys follow directly.
  for (int i = 0; i < 110'000; ++i) text += fmt::format("\"k{}\":{},", i, i);
  text += R"("k5":"again","k0":"first")";
  text += ",\"text\":\"kept\"}";
  auto json = parseJson(text);
  ASSERT_TRUE(json) << json.error().text;
  // 110,000 numbered keys and "text" make 110,001. The repeated k5 and k0 add nothing: they change
  // the value and keep the place of the first occurrence.
  ASSERT_EQ(json->size(), 110'001u);
  EXPECT_EQ(json->begin().key(), "k0");
  EXPECT_EQ((*json)["k0"], "first");
  EXPECT_EQ((*json)["k5"], "again");
  EXPECT_EQ((*json)["k6"], 6);
  EXPECT_EQ(std::prev(json->end()).key(), "text");
  Outer o;
  ASSERT_TRUE(fromJson(*json, o));
  EXPECT_EQ(o.text, "kept");

  auto small = parseJson(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(small);
  EXPECT_EQ(dumpJson(*small), R"({"b":3,"a":2})");
}

TEST(JsonRecord, IdReadsNumbersBareOrQuoted) {
  struct Case {
    std::string_view json;
    std::optional<std::int64_t> want;  // nullopt: a decoding error, value unchanged
  } cases[] = {
      {"8613800000000", 8613800000000},
      {"\"8613800000000\"", 8613800000000},
      {"\"\"", 0},
      {"null", 0},
      {"\"null\"", 0},
      {"\"-5\"", -5},
      {"\"+5\"", 5},
      {"9223372036854775807", 9223372036854775807},
      {"\"9223372036854775808\"", std::nullopt},
      {"12.5", std::nullopt},
      {"\"1e3\"", std::nullopt},
      {"\" 5\"", std::nullopt},
      {"\"abc\"", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    // Starts at 77, a value no case expects, so an untouched ID differs from one set to 0. Unlike
    // FlexInt, an ID refuses fractions and exponents, which could otherwise turn one account
    // number into another.
    ID id = 77;
    auto r = fromJson(*parseJson(c.json), id);
    if (c.want) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().text;
      EXPECT_EQ(id, *c.want) << c.json;
    } else {
      EXPECT_FALSE(r) << c.json;
      EXPECT_EQ(id, 77) << c.json;
    }
  }
}

// Fractions are cut towards zero, so -2.7 gives -2 and not -3. 1e300 is a valid number beyond the
// range and ends at the largest 64-bit value, whereas "inf" is refused.
TEST(JsonRecord, FlexIntAcceptsFractionsAndCutsThem) {
  struct Case {
    std::string_view json;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"15", 15},
      {"15.9", 15},
      {"\"15.9\"", 15},
      {"-2.7", -2},
      {"1e3", 1000},
      {"\"1e3\"", 1000},
      {"\"\"", 0},
      {"null", 0},
      {"\"x\"", std::nullopt},
      {"\"inf\"", std::nullopt},
      {"false", std::nullopt},
      {"1e300", 9223372036854775807},
  };
  for (const auto& c : cases) {
    FlexInt n = 77;
    auto r = fromJson(*parseJson(c.json), n);
    if (c.want) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().text;
      EXPECT_EQ(n, *c.want) << c.json;
    } else {
      EXPECT_FALSE(r) << c.json;
      EXPECT_EQ(n, 77) << c.json;
    }
  }
}

// Without the flag an empty list is written as [], as the groups of Outer show.
TEST(JsonRecord, NullIfEmptyWritesNullForAnEmptyList) {
  struct WithList {
    std::vector<std::string> names;
    static constexpr auto jsonFields() {
      return std::tuple{field("names", &WithList::names, kNullIfEmpty)};
    }
  } w;
  EXPECT_EQ(encodeJson(w), R"({"names":null})");
  w.names = {"a"};
  EXPECT_EQ(encodeJson(w), R"({"names":["a"]})");
}

TEST(JsonRecord, InvalidUtf8IsReplacedNotRefused) {
  Outer o;
  ASSERT_TRUE(decodeJson("{\"text\":\"a\xff\"}", o));
  EXPECT_EQ(o.text, "a\uFFFD");
  // Bad bytes can also enter a struct from the program itself, so encoding replaces them too and
  // its output stays valid UTF-8.
  o.text = "b\xfe";
  EXPECT_EQ(dumpJson(toJson(o)["text"]), "\"b\uFFFD\"");
  EXPECT_EQ(encodeJson(o).find('\xfe'), std::string::npos);
}

}  // namespace
}  // namespace bw
