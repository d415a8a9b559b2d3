/*
 * Pins the exact text debug_string produces for a PackageError. A single table pairs error values
 * with their expected text, and one loop compares them. The rows cover numeric payloads, a present
 * and an absent error length, quoting and escaping of control characters, and text that mixes
 * valid UTF-8 with stray bytes.
 */
#include <string>

#include <gtest/gtest.h>

#include "vrk/package.h"

namespace vrk::package {
namespace {

TEST(PackageErrorDebug, NamesTheVariantAndEscapesItsPayload) {
  struct Case {
    PackageError error;
    std::string expected;
  };
  // The row with an embedded NUL gives its length, 23, because a string built from the bare
  // literal would end after "[c == ". The Io rows hold raw errno values, and their expected text
  // includes the system's message for that number.
  const Case cases[] = {
      {{PackageError::Invalid{"unsupported profile schema version 2"}},
       "Invalid(\"unsupported profile schema version 2\")"},
      {{PackageError::Utf8{0, 1}}, "Utf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {{PackageError::Utf8{17, std::nullopt}}, "Utf8(Utf8Error { valid_up_to: 17, error_len: None })"},
      {{PackageError::SchemaEnum{65535}}, "SchemaEnum(65535)"},
      {{PackageError::Capnp{CapnpErrorKind::Failed, "Premature EOF"}},
       "Capnp(Error { kind: Failed, description: \"Premature EOF\" })"},
      {{PackageError::Capnp{CapnpErrorKind::Disconnected, std::string("[c == \0]; quote \" and \\", 23)}},
       "Capnp(Error { kind: Disconnected, description: \"[c == \\0]; quote \\\" and \\\\\" })"},
      {{PackageError::Capnp{CapnpErrorKind::Overloaded, "tab\tline\ncr\r esc\x1b del\x7f"}},
       "Capnp(Error { kind: Overloaded, description: \"tab\\tline\\ncr\\r esc\\u{1b} del\\u{7f}\" "
       "})"},
      {{PackageError::Capnp{CapnpErrorKind::Unimplemented, ""}},
       "Capnp(Error { kind: Unimplemented, description: \"\" })"},
      // Valid UTF-8 is kept; bytes that are not UTF-8 are shown one by one.
      {{PackageError::Invalid{"µ ✓ 𝄞 \xff \xe2\x82 \xed\xa0\x80 end\xe2\x82"}},
       "Invalid(\"µ ✓ 𝄞 \\xff \\xe2\\x82 \\xed\\xa0\\x80 end\\xe2\\x82\")"},
      {{PackageError::Io{2}}, "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {{PackageError::Io{8}}, "Io(Os { code: 8, kind: Uncategorized, message: \"Exec format error\" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_string(c.error), c.expected);
  }
}

}  // namespace
}  // namespace vrk::package
