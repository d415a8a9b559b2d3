// Texts shared by several report formats: time texts, JSON string escaping
// and the lossy conversion of captured bytes. Pure functions, callable from
// any thread.
#include <charconv>
#include <string>

#include "report.h"

namespace vrk::harness {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

double as_seconds(std::chrono::nanoseconds time) {
  // Whole seconds and the nanosecond remainder are converted separately so
  // that long durations keep their sub-second digits.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(time);
  const auto nanos = (time - whole).count();
  return static_cast<double>(whole.count()) + static_cast<double>(nanos) / 1e9;
}

// The length of the well-formed UTF-8 sequence at the start of `bytes`, or,
// when it is ill-formed, the negated length of its maximal subpart (at least
// one byte), which becomes one replacement character.
int utf8_sequence(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
    const unsigned char next = byte(static_cast<std::size_t>(i));
    // Only the second byte has a narrowed range.
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (next < lo || next > hi) return -i;
  }
  return length;
}

}  // namespace

std::string format_seconds(std::chrono::nanoseconds time, int decimals) {
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, as_seconds(time), std::chars_format::fixed, decimals);
  std::string text = ec == std::errc() ? std::string(buffer, end) : std::string("?");
  text.push_back('s');
  return text;
}

std::string format_json_seconds(std::chrono::nanoseconds time) { return format_json_number(as_seconds(time)); }

std::string format_json_number(double value) {
  // Fixed notation without a precision is the shortest form that reads back
  // as the same double; the largest doubles need a little over 300 digits.
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

std::string json_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      case 0x08: escaped += "\\b"; break;
      case 0x09: escaped += "\\t"; break;
      case 0x0A: escaped += "\\n"; break;
      case 0x0C: escaped += "\\f"; break;
      case 0x0D: escaped += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          escaped += "\\u00";
          escaped.push_back(kHex[byte >> 4]);
          escaped.push_back(kHex[byte & 0xF]);
        } else {
          escaped.push_back(c);
        }
    }
  }
  return escaped;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const int length = utf8_sequence(bytes);
    if (length > 0) {
      text.append(bytes.substr(0, static_cast<std::size_t>(length)));
      bytes.remove_prefix(static_cast<std::size_t>(length));
    } else {
      text.append(kReplacement);
      bytes.remove_prefix(static_cast<std::size_t>(-length));
    }
  }
  return text;
}

}  // namespace vrk::harness
