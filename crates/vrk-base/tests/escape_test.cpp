// Every escaping policy as a table of input and exact output bytes.
#include "vrk/base/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace vrk::base {
namespace {

// A std::string rather than a literal, so that the tables below can join it to literals with +.
const std::string kReplacement = "\xEF\xBF\xBD";

// Both fields are std::string because some inputs hold a NUL byte; those rows pass an explicit
// length, without which the text would end at the NUL.
struct Case {
  std::string input;
  std::string expected;
};

TEST(JsonEscape, EscapesQuotesBackslashesAndControlBytes) {
  const Case cases[] = {
      {"plain text / slash", "plain text / slash"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01\x1f", "\\u0001\\u001f"},
      {"\x0b", "\\u000b"},
      {"\x1b[1m", "\\u001b[1m"},
      {"\x7f", "\\u007f"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 is copied
      {"\xff", "\xff"},                                          // so is any other byte
      {"", ""},
  };
  for (const Case& c : cases) {
    // PrintToString shows control bytes as escapes, so a failing row can be recognised in the
    // output.
    EXPECT_EQ(json_escape(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

// The single quote is left alone, so the result fits only an attribute in double quotes. A newline
// becomes a character reference because an XML parser would turn a raw one into a space.
TEST(XmlAttribute, EscapesAndReplacesForbiddenBytes) {
  // In the U+FFFE row the literal is split before "b", which is a hex digit and would otherwise be
  // read as part of the \xbf escape.
  const Case cases[] = {
      {"plain name", "plain name"},
      {"a & b < c > d", "a &amp; b &lt; c > d"},
      {"say \"hi\" 'there'", "say &quot;hi&quot; 'there'"},
      {"two\nlines", "two&#xA;lines"},
      {"tab\tcr\r", "tab\tcr\r"},
      {"esc\x1b[0m", "esc" + kReplacement + "[0m"},
      {std::string("nul\0", 4), "nul" + kReplacement},
      {"\x01\x0b\x0c\x1f\x7f", kReplacement + kReplacement + kReplacement + kReplacement + "\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      // U+FFFE and U+FFFF are UTF-8 that XML forbids; U+FFFD and U+10FFFF are not.
      {"a\xef\xbf\xbe\xef\xbf\xbf"
       "b",
       "a" + kReplacement + kReplacement + "b"},
      {"\xef\xbf\xbd\xef\xbf\xbc\xf4\x8f\xbf\xbf", "\xef\xbf\xbd\xef\xbf\xbc\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xml_attribute(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

// The output has no raw newline: each one closes the section, is written as &#xA; and a new
// section opens. A run of newlines gets no empty sections between its references, but a newline at
// either end leaves an empty section there. A section cannot contain "]]>", so "x]]>y" is cut
// after "]]": the first section holds "x]]" and the second ">y". "<?" is cut between its two
// characters in the same way.
TEST(XmlCdata, ConvertsToOneLineOfSections) {
  const Case cases[] = {
      {"", "<![CDATA[]]>"},
      {"plain & <b>", "<![CDATA[plain & <b>]]>"},
      {"one\ntwo", "<![CDATA[one]]>&#xA;<![CDATA[two]]>"},
      {"line\n", "<![CDATA[line]]>&#xA;<![CDATA[]]>"},
      {"\nline", "<![CDATA[]]>&#xA;<![CDATA[line]]>"},
      {"a\n\n\nb", "<![CDATA[a]]>&#xA;&#xA;&#xA;<![CDATA[b]]>"},
      {"x]]>y", "<![CDATA[x]]]]><![CDATA[>y]]>"},
      {"]]>]]>", "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>"},
      {"]]]>", "<![CDATA[]]]]]><![CDATA[>]]>"},
      {"<?xml?>", "<![CDATA[<]]><![CDATA[?xml?>]]>"},
      {"]]>\n", "<![CDATA[]]]]><![CDATA[>]]>&#xA;<![CDATA[]]>"},
      {"esc\x1b[1m\r\n", "<![CDATA[esc" + kReplacement + "[1m\r]]>&#xA;<![CDATA[]]>"},
      {"x\xef\xbf\xbe]]>\xef\xbf\xbf", "<![CDATA[x" + kReplacement + "]]]]><![CDATA[>" + kReplacement + "]]>"},
      // Text that looks like a section start keeps its line break.
      {"<![CDATA[\nx", "<![CDATA[<![CDATA[]]>&#xA;<![CDATA[x]]>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xml_cdata(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

// Unlike in an attribute, quotes and newlines stay as they are. Here ">" is escaped, which also
// keeps "]]>" out of the text, where XML does not allow it.
TEST(XmlText, EscapesMarkupAndReplacesForbiddenBytes) {
  const Case cases[] = {
      {"a & b < c > d \"q\"", "a &amp; b &lt; c &gt; d \"q\""},
      {"two\nlines\ttab", "two\nlines\ttab"},
      {"bell\x07", "bell" + kReplacement},
      {"\xef\xbf\xbf<\xef\xbf\xbe", kReplacement + "&lt;" + kReplacement},
      {"]]>", "]]&gt;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xml_text(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

TEST(DebugQuoted, BackslashEscapesUnderBothPolicies) {
  // The same output under either policy: nothing here is invalid UTF-8.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\0\x1b\x7f\x01", 4), "\"\\0\\u{1b}\\u{7f}\\u{1}\""},
      {"it's \xc3\xa9 \xe2\x9c\x93 \xf0\x9d\x84\x9e", "\"it's \xc3\xa9 \xe2\x9c\x93 \xf0\x9d\x84\x9e\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_quoted(c.input), c.expected) << testing::PrintToString(c.input);
    EXPECT_EQ(debug_quoted(c.input, InvalidUtf8::HexEscape), c.expected) << testing::PrintToString(c.input);
  }
}

// Invalid bytes are escaped one at a time, so a sequence cut short after two bytes gives two \x
// escapes, and valid characters around it are untouched. The surrogate row encodes U+D800; the
// overlong row spells "/" (0x2F) in two bytes.
TEST(DebugQuoted, InvalidUtf8IsKeptOrHexEscapedByteByByte) {
  // The input has one expected output per policy: kept for a call without a policy argument, hex
  // for InvalidUtf8::HexEscape.
  struct PolicyCase {
    std::string input;
    std::string kept;
    std::string hex;
  };
  const PolicyCase cases[] = {
      {"\xff", "\"\xff\"", "\"\\xff\""},
      {"\xe2\x82 x", "\"\xe2\x82 x\"", "\"\\xe2\\x82 x\""},         // cut short by another byte
      {"end\xe2\x82", "\"end\xe2\x82\"", "\"end\\xe2\\x82\""},      // cut short by the end
      {"\xed\xa0\x80", "\"\xed\xa0\x80\"", "\"\\xed\\xa0\\x80\""},  // surrogate
      {"\xc0\xaf", "\"\xc0\xaf\"", "\"\\xc0\\xaf\""},               // overlong
      {"\xc3\xa9\xff\xc3\xa9", "\"\xc3\xa9\xff\xc3\xa9\"", "\"\xc3\xa9\\xff\xc3\xa9\""},
  };
  for (const PolicyCase& c : cases) {
    EXPECT_EQ(debug_quoted(c.input), c.kept) << testing::PrintToString(c.input);
    EXPECT_EQ(debug_quoted(c.input, InvalidUtf8::HexEscape), c.hex) << testing::PrintToString(c.input);
  }
}

TEST(PlainQuoted, EscapesOnlyQuotesAndBackslashes) {
  EXPECT_EQ(plain_quoted("No such file or directory"), "\"No such file or directory\"");
  // The newline comes out as a raw byte, where debug_quoted would write \n.
  EXPECT_EQ(plain_quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\n\"");
  EXPECT_EQ(plain_quoted(""), "\"\"");
}

// No surrounding quotes are added, though quotes inside are escaped. Tab and newline get two-digit
// hex like the other control bytes, with no short forms, and bytes from 0x80 up are copied whether
// or not they are valid UTF-8.
TEST(HexEscaped, BackslashesQuotesAndHexForControls) {
  const Case cases[] = {
      {"fanout", "fanout"},
      {"say \"hi\" \\ there", "say \\\"hi\\\" \\\\ there"},
      {"tab\there\n", "tab\\x09here\\x0a"},
      {std::string("\0\x1f\x7f", 3), "\\x00\\x1f\\x7f"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_escaped(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace vrk::base
