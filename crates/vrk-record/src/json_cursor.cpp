// The strict JSON pull reader; see json_cursor.h.
#include "json_cursor.h"

#include "vrk/base/utf8.h"

namespace vrk::record {
namespace {

// Reads JSON from left to right at a single position, decoding strings to UTF-8 on the way. A
// container is walked by begin_object() or begin_array() and then next_member() or next_item()
// until false, with the value readers taking what stands at the position in between. The first
// error is kept and later calls leave the position alone, so a caller can read several values and
// check once. A false from next_member() or next_item() means either the closing bracket or an
// error, and failed() tells which.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in 1 to 4 bytes. Surrogates must not reach it; string_body() refuses lone
// ones and joins pairs first.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace

void JsonCursor::fail(std::string reason) {
  // Later errors are dropped, so callers may call fail() with a general reason without hiding the
  // precise one met earlier.
  if (!error_) error_ = std::move(reason);
}

void JsonCursor::skip_blanks() {
  while (!at_end()) {
    const char c = peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// The byte in the reason counts from 1, while pos_ counts from 0.
bool JsonCursor::expect(char c, std::string_view what) {
  if (failed()) return false;
  skip_blanks();
  if (at_end() || peek() != c) {
    fail(std::string(what) + " expected at byte " + std::to_string(pos_ + 1));
    return false;
  }
  ++pos_;
  return true;
}

bool JsonCursor::begin_object() {
  if (!expect('{', "an object")) return false;
  first_ = true;
  return true;
}

bool JsonCursor::next_member(std::string& name) {
  if (failed()) return false;
  skip_blanks();
  // Tested before the comma, so `{}` is an empty object. After a comma a name is required, so
  // `{"a":1,}` fails below.
  if (!at_end() && peek() == '}') {
    ++pos_;
    // Back in the container that holds this object, which has its first
    // member or item.
    first_ = false;
    return false;
  }
  // One flag serves all depths: opening a container sets it, and closing one clears it, because
  // the container around it then has at least that one value. No stack is needed.
  if (!first_ && !expect(',', "`,` or `}`")) return false;
  first_ = false;
  skip_blanks();
  if (at_end() || peek() != '"') {
    fail("a member name expected at byte " + std::to_string(pos_ + 1));
    return false;
  }
  ++pos_;
  name.clear();
  if (!string_body(name)) return false;
  return expect(':', "`:`");
}

bool JsonCursor::begin_array() {
  if (!expect('[', "an array")) return false;
  first_ = true;
  return true;
}

bool JsonCursor::next_item() {
  if (failed()) return false;
  skip_blanks();
  if (!at_end() && peek() == ']') {
    ++pos_;
    first_ = false;
    return false;
  }
  if (!first_ && !expect(',', "`,` or `]`")) return false;
  first_ = false;
  return true;
}

// The body of a string after its opening quote, up to and including the
// closing one, decoded into `out`.
bool JsonCursor::string_body(std::string& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  // Start of the bytes not yet copied. Plain text is appended in one piece at an escape or at the
  // closing quote.
  std::size_t run = pos_;
  while (true) {
    if (at_end()) {
      fail("a string is not closed");
      return false;
    }
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      out.append(text_.substr(run, pos_ - run));
      ++pos_;
      return true;
    }
    if (c < 0x20) {
      fail("a control byte in a string at byte " + std::to_string(pos_ + 1));
      return false;
    }
    // Steps over a whole UTF-8 sequence, checked but left in the run to be copied unchanged.
    if (c >= 0x80) {
      const base::Utf8Step step = base::utf8_step(bytes + pos_, text_.size() - pos_);
      if (!step.valid) {
        fail("bytes that are not UTF-8 at byte " + std::to_string(pos_ + 1));
        return false;
      }
      pos_ += step.length;
      continue;
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    out.append(text_.substr(run, pos_ - run));
    ++pos_;
    if (at_end()) {
      fail("a string is not closed");
      return false;
    }
    const char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Reads four hex digits and moves past them only when all four are valid.
        auto unit = [&](std::uint32_t& value) {
          if (pos_ + 4 > text_.size()) return false;
          value = 0;
          for (int k = 0; k < 4; ++k) {
            const int digit = hex_digit(text_[pos_ + k]);
            if (digit < 0) return false;
            value = value * 16 + static_cast<std::uint32_t>(digit);
          }
          pos_ += 4;
          return true;
        };
        std::uint32_t code = 0;
        if (!unit(code)) {
          fail("a malformed \\u escape at byte " + std::to_string(pos_));
          return false;
        }
        // A low surrogate is valid only as the second half of a pair, which the branch below
        // consumes itself.
        if (code >= 0xDC00 && code <= 0xDFFF) {
          fail("a lone low surrogate at byte " + std::to_string(pos_));
          return false;
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
          std::uint32_t low = 0;
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            fail("a lone high surrogate at byte " + std::to_string(pos_));
            return false;
          }
          pos_ += 2;
          if (!unit(low) || low < 0xDC00 || low > 0xDFFF) {
            fail("a lone high surrogate at byte " + std::to_string(pos_));
            return false;
          }
          // Each half carries 10 bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, code);
        break;
      }
      default: fail("an unknown escape at byte " + std::to_string(pos_)); return false;
    }
    // The escape has been appended in decoded form, so the next run starts after it.
    run = pos_;
  }
}

std::string JsonCursor::string(std::string_view what) {
  std::string out;
  if (failed()) return out;
  skip_blanks();
  if (at_end() || peek() != '"') {
    fail(std::string(what) + " is not a string");
    return out;
  }
  ++pos_;
  // The result can be ignored: a failure is already recorded, and the caller finds it through
  // failed().
  string_body(out);
  return out;
}

std::int64_t JsonCursor::integer(std::string_view what) {
  if (failed()) return 0;
  skip_blanks();
  const std::size_t start = pos_;
  if (!at_end() && peek() == '-') ++pos_;
  const std::size_t digits = pos_;
  while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
  const std::size_t digit_count = pos_ - digits;
  // Only noted here, so that `1.5` is refused as not whole rather than as stray bytes after the 1.
  const bool fraction = !at_end() && (peek() == '.' || peek() == 'e' || peek() == 'E');
  if (digit_count == 0) {
    fail(std::string(what) + " is not a number");
    return 0;
  }
  if (digit_count > 1 && text_[digits] == '0') {
    fail(std::string(what) + " has a leading zero");
    return 0;
  }
  if (fraction) {
    fail(std::string(what) + " is not a whole number");
    return 0;
  }
  // Any minus sign is refused, so `-0` fails too.
  if (text_[start] == '-') {
    fail(std::string(what) + " is negative");
    return 0;
  }
  std::uint64_t value = 0;
  for (std::size_t k = digits; k < pos_; ++k) {
    const auto digit = static_cast<std::uint64_t>(text_[k] - '0');
    // Tests before multiplying, so nothing overflows. At 922337203685477580 a further 7 still
    // fits, giving 2^63 - 1, while an 8 lowers the limit to 922337203685477579 and fails.
    if (value > (std::uint64_t{INT64_MAX} - digit) / 10) {
      fail(std::string(what) + " is too large");
      return 0;
    }
    value = value * 10 + digit;
  }
  return static_cast<std::int64_t>(value);
}

bool JsonCursor::boolean(std::string_view what) {
  if (failed()) return false;
  skip_blanks();
  // The byte after the word is not looked at: in `truex` the x fails at the next call, which
  // expects a comma or a closing bracket.
  if (text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  fail(std::string(what) + " is not true or false");
  return false;
}

// Another value is no error and stays unread apart from the blanks before it, so the caller can go
// on to read it as its own type.
bool JsonCursor::null() {
  if (failed()) return false;
  skip_blanks();
  if (text_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return true;
  }
  return false;
}

void JsonCursor::finish() {
  if (failed()) return;
  skip_blanks();
  if (!at_end()) fail("bytes after the object at byte " + std::to_string(pos_ + 1));
}

}  // namespace vrk::record
