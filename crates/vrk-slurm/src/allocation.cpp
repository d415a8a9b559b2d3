// Slurm's own texts: host lists, index lists and the GRES field of
// `scontrol -d show job`. Pure; any thread.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrk/base/number.h"
#include "vrk/slurm.h"

namespace vrk::slurm {
namespace {

// Text flows through shared helpers: one splitter cuts lists at their outer commas, and one range
// reader turns a bracket body into padded texts. Host names are built by multiplying such texts
// into the literals around them, while index lists send the same texts back to numbers. The job
// reader walks scontrol's output field by field, using the host expansion to decide which entries
// concern the node and the index reader for what those entries hold. The positions it returns are
// what the last step maps to card ids. No state outlives a call, and a malformed piece ends the
// call with an error instead of a partial list.
constexpr std::size_t kMostNames = 65536;

// `text` split at the commas that stand outside brackets and parentheses.
std::vector<std::string_view> split_top_level(std::string_view text) {
  // The pieces are views into `text`, so they are valid only as long as the characters behind it.
  // Empty pieces are kept, and an empty `text` gives one empty piece, which callers must expect.
  std::vector<std::string_view> pieces;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '[' || c == '(') ++depth;
    // A closer with nothing open leaves the depth at 0, so later commas still split; reporting a
    // stray `]` is left to expand_element.
    if ((c == ']' || c == ')') && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      pieces.push_back(text.substr(start, at - start));
      start = at + 1;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

Result<unsigned, std::string> parse_number(std::string_view digits, std::string_view context) {
  auto number = base::parse_u64(digits);
  // The upper bound makes the narrowing cast below lossless. `context` is the whole expression and
  // serves only the message.
  if (!number || *number > 0xFFFFFFFFU) {
    return vrk::err("`" + std::string(digits) + "` in `" + std::string(context) + "` is not a number");
  }
  return static_cast<unsigned>(*number);
}

// The texts a bracket body such as `01-03,7` stands for, zero-padded to the
// width of each range's first number.
Result<std::vector<std::string>, std::string> bracket_values(std::string_view body, std::string_view context) {
  std::vector<std::string> values;
  for (const std::string_view range : split_top_level(body)) {
    const std::size_t dash = range.find('-');
    // Without a dash, `dash` is npos and substr takes the whole piece, so a single number is
    // handled as a range whose last equals its first.
    const std::string_view first_text = range.substr(0, dash);
    auto first = parse_number(first_text, context);
    if (!first) return vrk::err(std::move(first).error());
    unsigned last = *first;
    if (dash != std::string_view::npos) {
      auto parsed = parse_number(range.substr(dash + 1), context);
      if (!parsed) return vrk::err(std::move(parsed).error());
      last = *parsed;
      if (last < *first)
        return vrk::err("the range `" + std::string(range) + "` in `" + std::string(context) + "` runs backwards");
    }
    // Backwards ranges are already refused, so the subtraction cannot wrap. `0-65535` has a
    // difference of 65535 and passes with 65536 names; `0-65536` is refused before anything is
    // built.
    if (last - *first >= kMostNames) return vrk::err("`" + std::string(context) + "` names too many hosts");
    // The loop ends by testing equality after the push: with `last` at the largest unsigned value,
    // a `value <= last` condition would never turn false.
    for (unsigned value = *first;; ++value) {
      std::string text = std::to_string(value);
      // The width is a minimum, not a limit: `08-10` gives 08, 09, 10, and `9-10` gives 9, 10.
      if (text.size() < first_text.size()) text.insert(0, first_text.size() - text.size(), '0');
      values.push_back(std::move(text));
      if (value == last) break;
    }
  }
  return values;
}

// The names one element of a host list (no comma outside brackets) stands for.
Result<std::vector<std::string>, std::string> expand_element(std::string_view element, std::string_view context) {
  // One empty name, not an empty list, is the seed: the literals are appended to existing names
  // and each bracket multiplies them, so starting from none would yield none.
  std::vector<std::string> names{""};
  std::size_t at = 0;
  while (at < element.size()) {
    const std::size_t open = element.find('[', at);
    const std::string_view literal = element.substr(at, open == std::string_view::npos ? element.npos : open - at);
    if (literal.find(']') != std::string_view::npos)
      return vrk::err("`" + std::string(context) + "` has a `]` that closes nothing");
    for (std::string& name : names) name += literal;
    if (open == std::string_view::npos) break;
    const std::size_t close = element.find(']', open);
    if (close == std::string_view::npos) return vrk::err("`" + std::string(context) + "` has a `[` that is not closed");
    auto values = bracket_values(element.substr(open + 1, close - open - 1), context);
    if (!values) return vrk::err(std::move(values).error());
    // Checked before the product is built, so that several brackets cannot multiply past the limit
    // in memory: two of `[0-999]` would make 1000000 names.
    if (names.size() * values->size() > kMostNames)
      return vrk::err("`" + std::string(context) + "` names too many hosts");
    std::vector<std::string> longer;
    longer.reserve(names.size() * values->size());
    // The later bracket varies fastest: `r[1-2]n[1-2]` becomes r1n1, r1n2, r2n1, r2n2.
    for (const std::string& name : names) {
      for (const std::string& value : *values) longer.push_back(name + value);
    }
    names = std::move(longer);
    at = close + 1;
  }
  return names;
}

}  // namespace

Result<std::vector<std::string>, std::string> expand_hostlist(std::string_view expression) {
  std::vector<std::string> names;
  for (const std::string_view element : split_top_level(expression)) {
    // This refuses doubled, leading and trailing commas, and also an empty expression, which the
    // splitter returns as one empty piece.
    if (element.empty()) return vrk::err("`" + std::string(expression) + "` has an empty name");
    auto expanded = expand_element(element, expression);
    if (!expanded) return vrk::err(std::move(expanded).error());
    // Each element is within the limit by itself; this holds the sum to it too. Names given twice
    // are kept twice and count twice.
    if (names.size() + expanded->size() > kMostNames)
      return vrk::err("`" + std::string(expression) + "` names too many hosts");
    names.insert(names.end(), expanded->begin(), expanded->end());
  }
  return names;
}

Result<std::vector<unsigned>, std::string> parse_indexes(std::string_view list) {
  // The list is read as if it were the inside of a bracket, without the brackets themselves.
  auto values = bracket_values(list, list);
  if (!values) return vrk::err(std::move(values).error());
  std::vector<unsigned> indexes;
  indexes.reserve(values->size());
  // The texts may carry padding zeros, which stoul drops since it reads base 10 by default: `08`
  // becomes 8. Each came from an unsigned, so the cast loses nothing.
  for (const std::string& value : *values) indexes.push_back(static_cast<unsigned>(std::stoul(value)));
  return indexes;
}

Result<std::vector<unsigned>, std::string> job_gres_indexes(std::string_view job_text, std::string_view job,
                                                            std::string_view node, std::string_view name) {
  constexpr std::string_view kJob = "JobId=";
  constexpr std::string_view kNodes = "Nodes=";
  constexpr std::string_view kGres = "GRES=";
  constexpr std::string_view kIndexes = "(IDX:";
  std::vector<unsigned> indexes;
  // Two flags carry the context from field to field: `in_job` is set by the latest `JobId=`,
  // `on_node` by the latest `Nodes=` within that job. A `GRES=` field counts only while both hold.
  bool in_job = false;
  bool on_node = false;
  std::size_t at = 0;
  while (at < job_text.size()) {
    // Splitting at any whitespace, line ends included, makes the one-line and the multi-line
    // output read alike.
    const std::size_t start = job_text.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    std::size_t end = job_text.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = job_text.size();
    const std::string_view field = job_text.substr(start, end - start);
    at = end;
    if (field.starts_with(kJob)) {
      in_job = field.substr(kJob.size()) == job;
      // A new record starts with no node chosen; otherwise a `GRES=` ahead of its first `Nodes=`
      // would be credited to the node of the record before.
      on_node = false;
      continue;
    }
    if (!in_job) continue;
    if (field.starts_with(kNodes)) {
      auto hosts = expand_hostlist(field.substr(kNodes.size()));
      if (!hosts) return vrk::err("the job's `" + std::string(field) + "`: " + std::move(hosts).error());
      // `Nodes=` may be a host list, so the node is sought among the expanded names: n2 is found
      // in `n[1-3]`, where a text comparison would miss it.
      on_node = std::find(hosts->begin(), hosts->end(), node) != hosts->end();
      continue;
    }
    if (!on_node || !field.starts_with(kGres)) continue;
    // name[:type]:count(IDX:list), several of them separated by commas.
    for (const std::string_view entry : split_top_level(field.substr(kGres.size()))) {
      const std::size_t colon = entry.find(':');
      // The whole text before the first colon must match, so `card` does not pick up an entry for
      // `card2`.
      if (entry.substr(0, colon) != name) continue;
      const std::size_t open = entry.find(kIndexes);
      if (open == std::string_view::npos || !entry.ends_with(")")) {
        return vrk::err("the job holds `" + std::string(entry) + "` on " + std::string(node) +
                        " with no indexes: declare the cards with File= in gres.conf, without Flags=CountOnly");
      }
      // Cuts off the marker and the closing parenthesis: in `card:2(IDX:0,3)` `open` is 6, so the
      // list starts at 11 and is 15 - 6 - 5 - 1 = 3 characters long, `0,3`.
      const std::string_view list = entry.substr(open + kIndexes.size(), entry.size() - open - kIndexes.size() - 1);
      auto parsed = parse_indexes(list);
      if (!parsed) return vrk::err("the job's `" + std::string(field) + "`: " + std::move(parsed).error());
      indexes.insert(indexes.end(), parsed->begin(), parsed->end());
    }
  }
  // Indexes may have been collected from several entries, such as two types of one resource.
  // Sorting must come first, as std::unique drops only neighbouring duplicates.
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  return indexes;
}

Result<std::vector<std::string>, std::string> card_ids(const std::vector<unsigned>& indexes,
                                                       const std::vector<unsigned>& cards) {
  std::vector<std::string> ids;
  ids.reserve(indexes.size());
  for (const unsigned index : indexes) {
    // An empty `cards` means there is no mapping, not that the node has no cards. With `cards` {2,
    // 5}, index 1 gives "5" and index 2 is refused.
    if (cards.empty()) {
      ids.push_back(std::to_string(index));
    } else if (index < cards.size()) {
      ids.push_back(std::to_string(cards[index]));
    } else {
      return vrk::err("Slurm gave card index " + std::to_string(index) + ", but gres.conf declares " +
                      std::to_string(cards.size()) + " cards for the node");
    }
  }
  return ids;
}

}  // namespace vrk::slurm
