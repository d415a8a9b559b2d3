// The escaping rules of every format in one place; see vrk/base/escape.h.
#include "vrk/base/escape.h"

#include "vrk/base/utf8.h"

namespace vrk::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// XML 1.0 allows no control characters but tab, line feed and carriage
// return, nor U+FFFE and U+FFFF, so a single stray escape byte would make a
// whole document unreadable; such characters are shown as U+FFFD instead.
// The length in bytes of the forbidden character `rest` starts with (1 for
// a control byte, 3 for the UTF-8 of U+FFFE or U+FFFF), 0 for any other.
std::size_t forbidden_in_xml(std::string_view rest) {
  const auto byte = static_cast<unsigned char>(rest[0]);
  if (byte < 0x20) return byte != '\t' && byte != '\n' && byte != '\r' ? 1 : 0;
  return rest.starts_with("\xEF\xBF\xBE") || rest.starts_with("\xEF\xBF\xBF") ? 3 : 0;
}

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

void append_hex_byte(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

enum class XmlPlace : std::uint8_t { Attribute, Text };

// `&` and `<` as entities everywhere; in an attribute also `"`, and a line
// feed as &#xA; so that it survives attribute normalisation; in text `>`.
// Forbidden characters become U+FFFD.
std::string xml_escaped(std::string_view text, XmlPlace place) {
  std::string escaped;
  escaped.reserve(text.size());
  const bool attribute = place == XmlPlace::Attribute;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      escaped += "&amp;";
    } else if (c == '<') {
      escaped += "&lt;";
    } else if (c == '"' && attribute) {
      escaped += "&quot;";
    } else if (c == '\n' && attribute) {
      escaped += "&#xA;";
    } else if (c == '>' && !attribute) {
      escaped += "&gt;";
    } else if (const std::size_t forbidden = forbidden_in_xml(text.substr(i))) {
      escaped += kReplacement;
      i += forbidden - 1;
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

// Writes character data sections lazily so that a section opened by one
// line break and closed by the next is never written, while the sections
// around the whole text always are.
class CdataWriter {
 public:
  explicit CdataWriter(std::string& out) : out_(out) { out_ += "<![CDATA["; }

  void text(std::string_view piece) {
    if (piece.empty()) return;
    if (reopen_) out_ += "<![CDATA[";
    reopen_ = false;
    out_ += piece;
  }
  // Ends the current section; the next text opens a new one.
  void close() {
    if (!reopen_) out_ += "]]>";  // else the section was never opened
    reopen_ = true;
  }
  // Markup between sections; call after close().
  void markup(std::string_view piece) { out_ += piece; }
  void finish() {
    if (reopen_) out_ += "<![CDATA[";
    out_ += "]]>";
  }

 private:
  std::string& out_;
  bool reopen_ = false;
};

}  // namespace

std::string json_escape(std::string_view text) {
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
        if (is_control(byte)) {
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

std::string xml_attribute(std::string_view text) { return xml_escaped(text, XmlPlace::Attribute); }

std::string xml_cdata(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 24);
  CdataWriter cdata(out);
  std::size_t plain_start = 0;
  const auto flush_plain = [&](std::size_t end) { cdata.text(text.substr(plain_start, end - plain_start)); };
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("]]>")) {
      flush_plain(i);
      cdata.text("]]");
      cdata.close();
      i += 2;  // the ">" opens the next section
      plain_start = i;
    } else if (rest.starts_with("<?")) {
      flush_plain(i);
      cdata.text("<");
      cdata.close();
      i += 1;
      plain_start = i;
    } else if (text[i] == '\n') {
      flush_plain(i);
      cdata.close();
      cdata.markup("&#xA;");
      i += 1;
      plain_start = i;
    } else if (const std::size_t forbidden = forbidden_in_xml(rest)) {
      flush_plain(i);
      cdata.text(kReplacement);
      i += forbidden;
      plain_start = i;
    } else {
      i += 1;
    }
  }
  flush_plain(text.size());
  cdata.finish();
  return out;
}

std::string xml_text(std::string_view text) { return xml_escaped(text, XmlPlace::Text); }

std::string debug_quoted(std::string_view text, InvalidUtf8 policy) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = bytes[i];
    if (c >= 0x80 && policy == InvalidUtf8::HexEscape) {
      const Utf8Step step = utf8_step(bytes + i, text.size() - i);
      if (step.valid) {
        out.append(text.data() + i, step.length);
        i += step.length;
      } else {
        append_hex_byte(out, c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_control(c)) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string plain_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string hex_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (is_control(byte)) {
      append_hex_byte(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vrk::base
