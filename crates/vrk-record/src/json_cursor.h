// A strict JSON pull reader over one line of text, for the record's reader:
// the caller asks for the value it expects next, and anything else, or
// anything that is not strict JSON (RFC 8259, UTF-8 only), is an error with
// a reason. No tree is built, so a line costs no allocation beyond the texts
// the caller keeps. One thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrk::record {

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  // The first error met, if any; every call after an error does nothing and
  // returns a neutral value.
  const std::optional<std::string>& error() const { return error_; }
  bool failed() const { return error_.has_value(); }
  void fail(std::string reason);

  // Opens an object; then next_member() gives each member's name until it
  // returns false at the closing brace. The member's value must be read (or
  // skipped) before the next call.
  bool begin_object();
  bool next_member(std::string& name);
  bool begin_array();
  // Whether another item follows in the array just opened; false at `]`.
  bool next_item();

  // Values. A value of another JSON type fails with "<what> is not <type>".
  std::string string(std::string_view what);
  std::int64_t integer(std::string_view what);  // 0 to 2^63 - 1, no fraction or exponent
  bool boolean(std::string_view what);
  // Consumes a null and returns true when the next value is null.
  bool null();
  // Ends the document: only blanks may follow.
  void finish();

 private:
  void skip_blanks();
  bool expect(char c, std::string_view what);
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  bool string_body(std::string& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<std::string> error_;
  // Whether the opened object or array has had its first member or item.
  bool first_ = true;
};

}  // namespace vrk::record
