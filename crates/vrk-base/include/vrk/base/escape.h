// Escaping of texts for the formats this workspace writes: JSON string
// bodies, XML attributes and character data, and the quoted debug forms of
// error values and runner messages. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vrk::base {

// A JSON string body (no surrounding quotes): `"` and `\` get a backslash,
// 0x08, 0x09, 0x0A, 0x0C and 0x0D become \b \t \n \f \r, every other byte
// below 0x20 and 0x7F becomes \u00xx (lower-case hex); all else is copied,
// invalid UTF-8 included.
std::string json_escape(std::string_view text);

// An XML attribute value without its quotes: `&`, `<` and `"` as entities,
// a line feed as &#xA; (so it survives attribute normalisation), and every
// character XML 1.0 forbids (controls other than tab, line feed and carriage
// return, U+FFFE and U+FFFF) as U+FFFD.
std::string xml_attribute(std::string_view text);

// Text as CDATA sections on one line: a line feed closes the section and is
// written as &#xA; between sections, "]]>" and "<?" are split across
// sections, forbidden characters become U+FFFD. An empty text gives one empty
// section.
std::string xml_cdata(std::string_view text);

// Element character data: `&`, `<` and `>` as entities, forbidden
// characters as U+FFFD.
std::string xml_text(std::string_view text);

// What debug_quoted does with bytes that are not UTF-8.
enum class InvalidUtf8 : std::uint8_t {
  Keep,       // copied as they are
  HexEscape,  // written as \xNN, one escape per byte
};

// `text` in double quotes, as error values show it: \" \\ \n \r \t \0, other
// control bytes and 0x7F as \u{x} (lower-case hex, no leading zeros); bytes
// from 0x80 up follow `policy`, valid UTF-8 being copied either way.
std::string debug_quoted(std::string_view text, InvalidUtf8 policy = InvalidUtf8::Keep);

// `text` in double quotes with only `"` and `\` escaped, for texts known to
// hold no control characters (system error messages, capability names).
std::string plain_quoted(std::string_view text);

// `text` without quotes for one-line messages: `"` and `\` get a backslash,
// control bytes and 0x7F become \xNN (lower-case hex); all else is copied.
std::string hex_escaped(std::string_view text);

}  // namespace vrk::base
