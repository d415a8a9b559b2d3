// gres.conf as the cards' side needs it: which files a node's resource
// declares, in which order, and the file without some of them.
//
// A line is whitespace-separated Key=Value fields, keys in any case;
// `#` starts a comment, a `\` at the end continues the line on the next.
// NodeName is a host list, File a path list that may hold brackets
// (`/dev/vrk[0-3]`) and commas. Slurm numbers a node's resources of one
// name from 0 in the order they are declared; the cards' files must be in
// rising order of their numbers so that this order is the cards' own.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrk/slurm.h"

namespace vrk::slurm {
namespace {

bool same_key(std::string_view key, std::string_view wanted) {
  // The sizes are compared first because this form of std::equal reads as many characters of
  // `wanted` as `key` has. The casts are needed since tolower is undefined for negative char
  // values.
  return key.size() == wanted.size() && std::equal(key.begin(), key.end(), wanted.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// A logical line: its number (its first physical line) and its text without
// the comment, continuations joined.
struct LogicalLine {
  // Counted from 1 for messages, so it is one more than `first_physical`.
  std::size_t number;
  std::size_t first_physical;  // index of its first physical line
  // At least 1. With `first_physical` it lets without_cards() find the original bytes of the line
  // again.
  std::size_t physical_count;
  std::string text;
};

std::vector<std::string_view> physical_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    // The newline stays with its line, so joining the pieces gives back the text byte for byte.
    // `a\nb` gives `a\n` and `b`, the last one without a newline. The views refer to the caller's
    // text, which has to outlive them.
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

// Each physical line lands in exactly one logical line, blank and comment lines included;
// without_cards() relies on this to copy the file through without losing any.
std::vector<LogicalLine> logical_lines(const std::vector<std::string_view>& physical) {
  std::vector<LogicalLine> lines;
  for (std::size_t index = 0; index < physical.size();) {
    LogicalLine line{index + 1, index, 0, {}};
    while (index < physical.size()) {
      std::string_view piece = physical[index++];
      ++line.physical_count;
      if (piece.ends_with('\n')) piece.remove_suffix(1);
      // The newline has to go first, or the `\r` of a Windows line ending would not be at the end.
      if (piece.ends_with('\r')) piece.remove_suffix(1);
      const std::size_t comment = piece.find('#');
      const bool commented = comment != std::string_view::npos;
      if (commented) piece = piece.substr(0, comment);
      // A backslash after `#` belongs to the comment and does not continue the line.
      const bool continued = !commented && piece.ends_with('\\');
      if (continued) piece.remove_suffix(1);
      line.text += piece;
      if (!continued) break;
      // Keeps the fields on either side of the break apart: `Name=gpu\` followed by
      // `File=/dev/vrk0` would otherwise run together into one field.
      line.text += ' ';
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (true) {
    const std::size_t start = text.find_first_not_of(" \t\r\f\v", at);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\r\f\v", start);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(start, end - start));
    at = end;
  }
  return fields;
}

// The declaring line of `line`, or nullopt for one without a Name.
Result<std::optional<GresLine>, std::string> parse_line(const LogicalLine& line) {
  GresLine parsed;
  parsed.number = line.number;
  bool named = false;
  const auto fault = [&](const std::string& what) {
    return vrk::err("gres.conf line " + std::to_string(line.number) + ": " + what);
  };
  for (const std::string_view field : fields_of(line.text)) {
    const std::size_t equals = field.find('=');
    // A field without `=` or with nothing before it is a fault, so each entry of `others` is known
    // to hold an `=`.
    if (equals == std::string_view::npos || equals == 0) return fault("`" + std::string(field) + "` is not Key=Value");
    const std::string_view key = field.substr(0, equals);
    const std::string_view value = field.substr(equals + 1);
    if (same_key(key, "NodeName")) {
      auto nodes = expand_hostlist(value);
      if (!nodes) return fault(std::move(nodes).error());
      // A key given twice on a line replaces the earlier value, for nodes, names and files alike.
      parsed.nodes = std::move(nodes).value();
    } else if (same_key(key, "Name")) {
      parsed.name = std::string(value);
      named = true;
    } else if (same_key(key, "File") || same_key(key, "Files")) {
      auto files = expand_hostlist(value);
      if (!files) return fault(std::move(files).error());
      parsed.files = std::move(files).value();
    } else {
      // Unknown fields are kept as written, so that a rewritten line can repeat them.
      parsed.others.emplace_back(field);
    }
  }
  // Blank lines, comments and lines without a Name are no error; the empty optional tells them
  // apart from a fault.
  if (!named) return std::optional<GresLine>{};
  return std::optional<GresLine>{std::move(parsed)};
}

// A line without NodeName holds for every node. One without files declares no cards here, and
// names are compared with their case.
bool applies_to(const GresLine& line, std::string_view node, std::string_view name) {
  return line.name == name && !line.files.empty() &&
         (line.nodes.empty() || std::find(line.nodes.begin(), line.nodes.end(), node) != line.nodes.end());
}

std::string join_names(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  return joined;
}

}  // namespace

Result<std::vector<GresLine>, std::string> parse_gres_conf(std::string_view text) {
  std::vector<GresLine> lines;
  for (const LogicalLine& line : logical_lines(physical_lines(text))) {
    auto parsed = parse_line(line);
    // The first faulty line ends the reading; no partial list is returned.
    if (!parsed) return vrk::err(std::move(parsed).error());
    if (parsed->has_value()) lines.push_back(std::move(**parsed));
  }
  return lines;
}

std::optional<unsigned> card_of_file(std::string_view path) {
  std::size_t start = path.size();
  while (start > 0 && std::isdigit(static_cast<unsigned char>(path[start - 1])) != 0) --start;
  const std::string_view digits = path.substr(start);
  // Nine digits reach at most 999999999, which fits in 32 bits, so stoul cannot throw.
  // `/dev/vrk12` gives 12, and a path that ends in another character gives nullopt.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  return static_cast<unsigned>(std::stoul(std::string(digits)));
}

// The node's cards in the order its lines declare them, with the rule of rising numbers enforced
// across lines as well as within one. A node with no matching line gives an empty list, not an
// error.
Result<std::vector<unsigned>, std::string> node_cards(const std::vector<GresLine>& lines, std::string_view node,
                                                      std::string_view name) {
  std::vector<unsigned> cards;
  for (const GresLine& line : lines) {
    if (!applies_to(line, node, name)) continue;
    for (const std::string& file : line.files) {
      const std::optional<unsigned> card = card_of_file(file);
      const std::string where = "gres.conf line " + std::to_string(line.number) + ": ";
      if (!card) return vrk::err(where + "the file " + file + " does not end in its card's number");
      // Equal numbers are refused too, so the same card cannot be declared twice: after 0 and 1, a
      // second 1 fails.
      if (!cards.empty() && *card <= cards.back()) {
        return vrk::err(where + "the file " + file + " names card " + std::to_string(*card) + " after card " +
                        std::to_string(cards.back()) + ": declare the cards of " + std::string(node) +
                        " once each, in rising order");
      }
      cards.push_back(*card);
    }
  }
  return cards;
}

// Copies every logical line that loses no card byte for byte and rewrites the others. The result
// is then read back, so a file whose remaining cards break the rules is refused. With no cards
// asked for, the text comes back unchanged.
Result<WithoutCards, std::string> without_cards(std::string_view text, std::string_view node, std::string_view name,
                                                const std::vector<unsigned>& cards) {
  const std::vector<std::string_view> physical = physical_lines(text);
  WithoutCards result;
  std::vector<unsigned> removed;
  for (const LogicalLine& logical : logical_lines(physical)) {
    std::string original;
    for (std::size_t index = 0; index < logical.physical_count; ++index) {
      original += physical[logical.first_physical + index];
    }
    auto parsed = parse_line(logical);
    if (!parsed) return vrk::err(std::move(parsed).error());
    const bool declares = parsed->has_value() && applies_to(**parsed, node, name);
    std::vector<std::string> kept;
    bool drops = false;
    if (declares) {
      for (const std::string& file : (*parsed)->files) {
        const std::optional<unsigned> card = card_of_file(file);
        // A file with no number at its end cannot match and is kept; node_cards() refuses it at
        // the end.
        if (card && std::find(cards.begin(), cards.end(), *card) != cards.end()) {
          removed.push_back(*card);
          drops = true;
        } else {
          kept.push_back(file);
        }
      }
    }
    if (!drops) {
      result.text += original;
      continue;
    }
    const GresLine& line = **parsed;
    // Taking a card from one node here would mean naming all the others, and the line does not say
    // which they are.
    if (line.nodes.empty()) {
      return vrk::err("gres.conf line " + std::to_string(line.number) + " declares the cards of every node: give " +
                      std::string(node) + " lines of its own first");
    }
    std::vector<std::string> others;
    for (const std::string& other : line.nodes) {
      if (other != node) others.push_back(other);
    }
    std::string fields;
    for (const std::string& field : line.others) {
      const std::size_t equals = field.find('=');
      // Count speaks for the line's whole file list, and the node's new lines hold one file each,
      // so it would no longer agree.
      if (same_key(std::string_view(field).substr(0, equals), "Count")) continue;
      fields += ' ' + field;
    }
    const bool ends_line = original.ends_with('\n');
    // The other nodes keep all files and fields, Count included. Taking card 0 from n1 out of
    // `NodeName=n[1-2] Name=gpu File=/dev/vrk[0-1]` gives n2 a line with both files and n1 a line
    // with `/dev/vrk1`.
    if (!others.empty()) {
      std::string copy = "NodeName=" + join_names(others) + " Name=" + line.name + " File=" + join_names(line.files);
      for (const std::string& field : line.others) copy += ' ' + field;
      result.text += copy + '\n';
    }
    for (std::size_t index = 0; index < kept.size(); ++index) {
      result.text += "NodeName=" + std::string(node) + " Name=" + line.name + " File=" + kept[index] + fields;
      // The last line written gets a newline only if the original had one, so the end of the file
      // stays as it was.
      if (index + 1 < kept.size() || ends_line) result.text += '\n';
    }
    // When a last line without a newline leaves no line for the node, the text would now end in
    // the newline of the line before it, which is taken off.
    if (kept.empty() && !ends_line && !result.text.empty() && result.text.back() == '\n') result.text.pop_back();
  }
  // Each card asked for must have been found, so a wrong number is reported rather than passed
  // over in silence.
  for (const unsigned card : cards) {
    if (std::find(removed.begin(), removed.end(), card) == removed.end()) {
      return vrk::err("card " + std::to_string(card) + " of " + std::string(name) + " is not declared for " +
                      std::string(node) + " in gres.conf");
    }
  }
  // The cards left are read from the new text rather than worked out from the old, so `left` is
  // what the written file declares.
  auto written = parse_gres_conf(result.text);
  if (!written) return vrk::err(std::move(written).error());
  auto left = node_cards(*written, node, name);
  if (!left) return vrk::err(std::move(left).error());
  result.left = std::move(left).value();
  return result;
}

}  // namespace vrk::slurm
