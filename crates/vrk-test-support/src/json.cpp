// The strict JSON reader; see vrk/testing/json.h.
#include "vrk/testing/json.h"

#include <charconv>
#include <stdexcept>
#include <system_error>

#include "vrk/base/utf8.h"
#include "vrk/testing/text.h"

namespace vrk::testing {

// Turns text into a tree of Json values by recursive descent and looks members up in it.
// parse_json hands the text to a Parser, which checks the encoding, reads one value and refuses
// what is left over. The parsing methods share one position, moved past what they have read, and a
// failure reports it as the byte at fault. json_lines parses line by line, and member_text turns a
// scalar member into text.
const Json& Json::operator[](std::string_view key) const {
  for (const Member& member : members) {
    if (member.name == key) return member.value;
  }
  throw std::runtime_error("no member " + std::string(key));
}

// Only objects fill `members`, so asking a value of another type gives false, and member_text
// gives nullopt for it.
bool Json::has(std::string_view key) const {
  for (const Member& member : members) {
    if (member.name == key) return true;
  }
  return false;
}

namespace {

constexpr int kMaxDepth = 64;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Json document() {
    // Checking the whole text first lets string() copy bytes of 0x80 and above unexamined.
    if (const auto fault = base::check_utf8(reinterpret_cast<const unsigned char*>(text_.data()), text_.size())) {
      pos_ = fault->valid_up_to;
      fail("not UTF-8");
    }
    Json out = value(0);
    blanks();
    if (pos_ != text_.size()) fail("text after the document");
    return out;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("invalid JSON at byte " + std::to_string(pos_) + ": " + what);
  }

  void blanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Blanks are skipped even when `c` does not follow, so after a miss the position is at the next
  // byte that counts, the one expect() then reports.
  bool take(char c) {
    blanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void expect(char c) {
    if (!take(c)) fail(std::string("expected ") + c);
  }

  // Looks at the letters alone: in "truex" the word matches, and the x is refused by whoever reads
  // on.
  bool word(std::string_view literal) {
    if (!text_.substr(pos_).starts_with(literal)) return false;
    pos_ += literal.size();
    return true;
  }

  Json value(int depth) {
    // The outermost value has depth 0, so 64 nested arrays pass, but the innermost must be empty:
    // even a number in it would have depth 64.
    if (depth >= kMaxDepth) fail("nested too deep");
    blanks();
    if (pos_ >= text_.size()) fail("missing value");
    Json out;
    const char c = text_[pos_];
    if (c == '{') {
      ++pos_;
      out.type = Json::Type::Object;
      if (take('}')) return out;
      do {
        // string() skips no blanks itself. It insists on a quote, so the trailing comma in
        // {"a":1,} is refused.
        blanks();
        std::string name = string();
        if (out.has(name)) fail("member " + name + " given twice");
        expect(':');
        out.members.push_back({std::move(name), value(depth + 1)});
      } while (take(','));
      expect('}');
    } else if (c == '[') {
      ++pos_;
      out.type = Json::Type::Array;
      if (take(']')) return out;
      do {
        out.items.push_back(value(depth + 1));
      } while (take(','));
      expect(']');
    } else if (c == '"') {
      out.type = Json::Type::String;
      out.text = string();
    } else if (word("true") || word("false")) {
      out.type = Json::Type::Bool;
      // `c` was copied before word() moved the position, so it still tells true from false.
      out.boolean = c == 't';
    } else if (!word("null")) {
      // Whatever starts no other kind of value is left to number(), which refuses it unless a
      // digit, or a minus and a digit, comes next. After null the default type stands.
      out.type = Json::Type::Number;
      out.text = number();
      // The grammar is checked above; from_chars only converts.
      const auto [end, error] = std::from_chars(out.text.data(), out.text.data() + out.text.size(), out.number);
      // Text such as 1e400 fits the grammar but no double.
      if (error == std::errc::result_out_of_range) fail("number out of range");
    }
    return out;
  }

  std::size_t digits() {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ - from;
  }

  std::string number() {
    const std::size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    const std::size_t int_start = pos_;
    const std::size_t count = digits();
    if (count == 0) fail("expected a value");
    // Counted after the sign: 0 and -0 pass, 01 and -01 do not.
    if (count > 1 && text_[int_start] == '0') fail("leading zero");
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) fail("no digit after the decimal point");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) fail("no digit in the exponent");
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  unsigned hex_digit() {
    if (pos_ >= text_.size()) fail("short \\u escape");
    const char h = text_[pos_++];
    if (h >= '0' && h <= '9') return static_cast<unsigned>(h - '0');
    if (h >= 'a' && h <= 'f') return static_cast<unsigned>(h - 'a' + 10);
    if (h >= 'A' && h <= 'F') return static_cast<unsigned>(h - 'A' + 10);
    // Back to the offending byte, so that the message names it and not the one after.
    --pos_;
    fail("not a hex digit in a \\u escape");
  }

  std::string string() {
    if (pos_ >= text_.size() || text_[pos_] != '"') fail("expected a string");
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      // Where char is signed, bytes of 0x80 and above are negative and would pass for control
      // bytes without the cast.
      if (static_cast<unsigned char>(c) < 0x20) fail("raw control byte in a string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // A text that ends in a backslash leaves the loop and is reported as unterminated.
      if (pos_ >= text_.size()) break;
      switch (text_[pos_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned code = 0;
          for (int i = 0; i < 4; ++i) code = code << 4 | hex_digit();
          // Below 0x80 the code point is its own single UTF-8 byte, so one push_back is enough.
          if (code >= 0x80) fail("\\u escape above U+007F");
          out.push_back(static_cast<char>(code));
          break;
        }
        default: --pos_; fail("unknown escape");
      }
    }
    fail("unterminated string");
  }

  // A view, not a copy: the text must outlive the Parser. The Json values hold strings of their
  // own.
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Json parse_json(std::string_view text) { return Parser(text).document(); }

std::vector<Json> json_lines(std::string_view text) {
  // Empty text has no line to be cut short and is let through.
  if (!text.empty() && !text.ends_with('\n')) throw std::runtime_error("the last JSON line is cut short");
  std::vector<Json> objects;
  for (const std::string& line : lines_of(text)) {
    try {
      objects.push_back(parse_json(line));
    } catch (const std::runtime_error& error) {
      // The byte in the message counts from the start of this line, so the line is quoted with it.
      throw std::runtime_error(std::string(error.what()) + " in the line " + line);
    }
    if (objects.back().type != Json::Type::Object) throw std::runtime_error("not a JSON object: " + line);
  }
  return objects;
}

std::optional<std::string> member_text(const Json& object, std::string_view key) {
  // Asked first because operator[] throws for a missing member.
  if (!object.has(key)) return std::nullopt;
  const Json& value = object[key];
  switch (value.type) {
    case Json::Type::Null: return "null";
    case Json::Type::Bool: return value.boolean ? "true" : "false";
    case Json::Type::Number:
    case Json::Type::String: return value.text;
    case Json::Type::Array:
    case Json::Type::Object: break;
  }
  throw std::runtime_error("member " + std::string(key) + " holds no scalar");
}

}  // namespace vrk::testing
