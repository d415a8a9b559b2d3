// A strict JSON reader for tests that check what the project's writers
// produce: a document becomes a tree of Json values, and anything that is
// not strict JSON is refused with an exception. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrk::testing {

// A JSON value: objects keep their members in order; numbers keep their
// text and their value as a double.
struct Json {
  // Defined below: a member holds a Json, complete only after this.
  struct Member;

  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's decoded bytes, or a number's text as written
  std::vector<Json> items;
  std::vector<Member> members;

  // The member `key` of an object; throws std::runtime_error when there is
  // none.
  const Json& operator[](std::string_view key) const;
  bool has(std::string_view key) const;
};

struct Json::Member {
  std::string name;
  Json value;
};

// Parses one JSON document, blanks allowed around it. Throws
// std::runtime_error, naming the byte, on anything that is not strict JSON:
// bytes that are not UTF-8, a raw control byte in a string, a member name
// given twice in one object, nesting deeper than 64. A \u escape must stand
// for a code point below U+0080, the only ones the writers under test
// escape; anything above is refused as if it were malformed.
Json parse_json(std::string_view text);

// Each line of `text` parsed as one JSON object. Throws std::runtime_error
// naming the line when one is not, or when the text does not end with a
// line feed (its last line is cut short).
std::vector<Json> json_lines(std::string_view text);

// The member `key` of `object` as text: a string's decoded bytes, a number
// as written, "true", "false" or "null"; nullopt when there is no such
// member. Throws std::runtime_error when the member is an array or object.
std::optional<std::string> member_text(const Json& object, std::string_view key);

}  // namespace vrk::testing
