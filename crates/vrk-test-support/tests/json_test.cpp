// The strict JSON reader: every kind of value read into the tree, and a
// table of documents that are not strict JSON, each refused.
#include "vrk/testing/json.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vrk::testing {
namespace {

// Pins down what parse_json and json_lines accept and how the resulting tree is read back.
// Accepted documents are checked through their types, texts, numbers and members; refused ones
// must throw std::runtime_error, and the offending input is printed when they do not. The nesting
// limit is tested from both sides. The tests share no state.
TEST(ParseJson, ReadsEveryKindOfValueKeepingOrderAndText) {
  const Json json = parse_json(
      " {\"b\": [1, -0.5e+2, 3E2, 0], \"a\": {\"t\": true, \"f\": false, \"n\": null},"
      " \"s\": \"q\\\"b\\\\s\\/\\b\\f\\n\\r\\t\\u0041\\u007f caf\xc3\xa9\", \"e\": [], \"o\": {}}\r\n");
  ASSERT_EQ(json.type, Json::Type::Object);
  ASSERT_EQ(json.members.size(), 5u);
  // Members keep document order: b is written before a, so sorting by name would fail here.
  EXPECT_EQ(json.members[0].name, "b");
  EXPECT_EQ(json.members[1].name, "a");
  const Json& numbers = json["b"];
  ASSERT_EQ(numbers.items.size(), 4u);
  // The text stays as written while number holds the value: -0.5e+2 is -0.5 times 100, or -50.
  EXPECT_EQ(numbers.items[1].text, "-0.5e+2");
  EXPECT_EQ(numbers.items[1].number, -50);
  EXPECT_EQ(numbers.items[2].number, 300);
  EXPECT_EQ(numbers.items[3].text, "0");
  EXPECT_EQ(json["a"]["t"].type, Json::Type::Bool);
  EXPECT_TRUE(json["a"]["t"].boolean);
  EXPECT_FALSE(json["a"]["f"].boolean);
  EXPECT_EQ(json["a"]["n"].type, Json::Type::Null);
  EXPECT_EQ(json["s"].text, "q\"b\\s/\b\f\n\r\tA\x7f caf\xc3\xa9");
  EXPECT_EQ(json["e"].type, Json::Type::Array);
  EXPECT_TRUE(json["o"].members.empty());
  EXPECT_TRUE(json.has("o"));
  EXPECT_FALSE(json.has("missing"));
  EXPECT_THROW(json["missing"], std::runtime_error);
  EXPECT_EQ(parse_json("\"top\"").text, "top");
}

TEST(ParseJson, RefusesWhatIsNotStrictJson) {
  // One level past the 64 accepted below; the brackets balance, so only the depth can cause the
  // refusal.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "{\"a\" 1}",
      "{\"a\": 1,}",
      "[1,]",
      "[1 2]",
      "{a: 1}",
      "{'a': 1}",
      "{\"a\": 1, \"a\": 2}",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "+1",
      "0x10",
      "NaN",
      "Infinity",
      "1e999",
      "tru",
      "nul",
      "True",
      "\"unterminated",
      "\"raw\ttab\"",
      "\"raw\nline\"",
      "\"bad \\x escape\"",
      "\"short \\u12\"",
      "\"not hex \\u00g1\"",
      "\"beyond ASCII \\u00e9\"",
      "\"invalid \xff byte\"",
      "\"cut \xc3\"",
      "1 2",
      "{} x",
      deep,
  };
  for (const std::string& text : cases) {
    EXPECT_THROW(parse_json(text), std::runtime_error) << text;
  }
  // As deep as allowed.
  EXPECT_NO_THROW(parse_json(std::string(64, '[') + std::string(64, ']')));
}

TEST(JsonLines, EachLineOneObjectAndTheLastOneWhole) {
  const auto lines = json_lines("{\"n\": 1}\n{ \"s\": \"x\", \"b\": true, \"z\": null }\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(member_text(lines[0], "n"), "1");
  EXPECT_EQ(member_text(lines[1], "s"), "x");
  EXPECT_EQ(member_text(lines[1], "b"), "true");
  EXPECT_EQ(member_text(lines[1], "z"), "null");
  EXPECT_EQ(member_text(lines[1], "missing"), std::nullopt);
  EXPECT_TRUE(json_lines("").empty());

  // In turn: no final newline, an empty line, an array instead of an object, an object broken over
  // two lines, and two objects on one line.
  for (const char* text : {"{\"n\": 1}", "{\"n\": 1}\n\n{}\n", "[1]\n", "{\"n\":\n1}\n", "{} {}\n"}) {
    EXPECT_THROW(json_lines(text), std::runtime_error) << text;
  }
  // A member holding an array throws, unlike a missing member, which gives nullopt.
  EXPECT_THROW(member_text(parse_json("{\"a\": [1]}"), "a"), std::runtime_error);
}

}  // namespace
}  // namespace vrk::testing
