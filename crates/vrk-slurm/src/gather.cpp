// The shards' JUnit documents as one: each read with expat into a small
// tree, its test cases given their node and card, and written again with
// the base library's escaping. Pure; any thread.
#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrk/base/escape.h"
#include "vrk/base/number.h"
#include "vrk/slurm.h"

namespace vrk::slurm {
namespace {

// An element, or character data when `name` is empty.
struct XmlNode {
  std::string name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlNode> children;

  // A linear search that yields the first match, or null when the element has no such attribute.
  // The pointer refers into `attributes`, so adding or replacing attributes can invalidate it.
  const std::string* attribute(std::string_view key) const {
    for (const auto& [name, value] : attributes) {
      if (name == key) return &value;
    }
    return nullptr;
  }
  // An attribute already present keeps its place and takes the new value, so a name set here is
  // not written twice in one tag.
  void set_attribute(std::string_view key, std::string value) {
    for (auto& [name, held] : attributes) {
      if (name == key) {
        held = std::move(value);
        return;
      }
    }
    attributes.emplace_back(key, std::move(value));
  }
  // The character data of this element and everything in it.
  std::string all_text() const {
    // Character data is held in nameless child nodes, which end the recursion; for `a<b>c</b>d`
    // the result is `acd`.
    if (name.empty()) return text;
    std::string joined;
    for (const XmlNode& child : children) joined += child.all_text();
    return joined;
  }
};

// Builds the tree of one document through expat's callbacks. A document
// type declaration is refused: the suite never writes one, and refusing it
// leaves no entity to expand.
class TreeBuilder {
 public:
  // The encoding given here overrides the one a document declares. A failed allocation leaves
  // `parser_` null, which parse() reports, as a constructor has no result to return.
  TreeBuilder() : parser_(XML_ParserCreate("UTF-8")) {
    if (parser_ == nullptr) return;
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &TreeBuilder::start, &TreeBuilder::end);
    XML_SetCharacterDataHandler(parser_, &TreeBuilder::characters);
    XML_SetStartDoctypeDeclHandler(parser_, &TreeBuilder::doctype);
  }
  ~TreeBuilder() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }
  // Expat holds `this` as its user data and the destructor frees the parser, so a copied or moved
  // builder would leave the callbacks on the old object and free the parser twice.
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;
  TreeBuilder(TreeBuilder&&) = delete;
  TreeBuilder& operator=(TreeBuilder&&) = delete;

  // The document's root element, or where and why it could not be read.
  Result<XmlNode, std::string> parse(std::string_view text) {
    if (parser_ == nullptr) return vrk::err(std::string("out of memory for the XML parser"));
    // XML_Parse takes its length as an int. A text of 2147483647 bytes still fits; one byte more
    // becomes -1 and is refused before expat sees a wrapped length.
    const int length = text.size() > 0x7FFFFFFFU ? -1 : static_cast<int>(text.size());
    if (length < 0) return vrk::err(std::string("too large"));
    if (XML_Parse(parser_, text.data(), length, XML_TRUE) != XML_STATUS_OK) {
      // When a callback stopped the parser, expat's own error says no more than that parsing was
      // aborted, so the callback's reason takes its place.
      const std::string reason = refusal_.empty() ? XML_ErrorString(XML_GetErrorCode(parser_)) : refusal_;
      // Expat counts lines from 1 but columns from 0, hence the 1 added to the column alone.
      return vrk::err("line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
                      std::to_string(XML_GetCurrentColumnNumber(parser_) + 1) + ": " + reason);
    }
    return std::move(root_);
  }

 private:
  static void start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* self = static_cast<TreeBuilder*>(data);
    XmlNode element;
    element.name = name;
    // Expat passes names and values alternately in one array that ends with a null pointer, so
    // each step covers two entries.
    for (const XML_Char** at = attributes; *at != nullptr; at += 2) element.attributes.emplace_back(at[0], at[1]);
    XmlNode* placed = nullptr;
    if (self->open_.empty()) {
      self->root_ = std::move(element);
      placed = &self->root_;
    } else {
      // An open element's vector only grows at its end while its last child
      // is open, so the pointers to the open elements stay valid.
      placed = &self->open_.back()->children.emplace_back(std::move(element));
    }
    self->open_.push_back(placed);
  }
  static void end(void* data, const XML_Char*) { static_cast<TreeBuilder*>(data)->open_.pop_back(); }
  // Expat may deliver one run of text in several calls, for instance around `&amp;` or a line
  // break. The pieces are appended to one text node for as long as no element comes between them.
  static void characters(void* data, const XML_Char* text, int length) {
    auto* self = static_cast<TreeBuilder*>(data);
    if (self->open_.empty() || length <= 0) return;
    std::vector<XmlNode>& children = self->open_.back()->children;
    // After a child element a new text node is begun, which keeps text and elements in document
    // order.
    if (children.empty() || !children.back().name.empty()) children.emplace_back();
    children.back().text.append(text, static_cast<std::size_t>(length));
  }
  static void doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* self = static_cast<TreeBuilder*>(data);
    self->refusal_ = "a document type declaration, which the suite never writes";
    // XML_FALSE makes the stop final rather than a pause, so XML_Parse returns an error and
    // parse() takes the path that reads `refusal_`.
    XML_StopParser(self->parser_, XML_FALSE);
  }

  XML_Parser parser_;
  XmlNode root_;
  // The path from the root to the innermost open element, as pointers into the tree under `root_`;
  // start() pushes and end() pops.
  std::vector<XmlNode*> open_;
  // Set by a callback that stops the parse; while it is empty, a failure is expat's own.
  std::string refusal_;
};

// Text and attribute values are escaped here, since the tree holds them decoded. Names go out as
// they are, because they come from expat or from literals in the code. CDATA sections come back as
// ordinary escaped text, as the tree does not tell them apart.
void write_node(std::string& out, const XmlNode& node) {
  if (node.name.empty()) {
    out += base::xml_text(node.text);
    return;
  }
  out += '<' + node.name;
  for (const auto& [name, value] : node.attributes) out += ' ' + name + "=\"" + base::xml_attribute(value) + '"';
  if (node.children.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  for (const XmlNode& child : node.children) write_node(out, child);
  out += "</" + node.name + '>';
}

XmlNode element(std::string name, std::vector<std::pair<std::string, std::string>> attributes = {}) {
  XmlNode node;
  node.name = std::move(name);
  node.attributes = std::move(attributes);
  return node;
}

XmlNode properties(const std::vector<std::pair<std::string, std::string>>& values) {
  XmlNode list = element("properties");
  for (const auto& [name, value] : values) {
    // A value the task file did not give arrives here as an empty string and leaves no property,
    // rather than one with nothing in it.
    if (!value.empty()) list.children.push_back(element("property", {{"name", name}, {"value", value}}));
  }
  return list;
}

// A task file's `key=value` lines.
std::map<std::string, std::string, std::less<>> task_fields(std::string_view text) {
  // The transparent comparator lets the lookups below search by string_view without building a
  // string.
  std::map<std::string, std::string, std::less<>> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::size_t equals = line.find('=');
    // Split at the first `=`, so `a=b=c` gives key `a` the value `b=c`. A line without `=` is
    // passed over, and a key given twice keeps its last value.
    if (equals != std::string_view::npos)
      fields[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
    start = end + 1;
  }
  return fields;
}

// A missing key, text that is no number and a number above 32 bits all give nullopt, so the caller
// has one case to handle.
std::optional<unsigned> number_field(const std::map<std::string, std::string, std::less<>>& fields,
                                     std::string_view key) {
  const auto found = fields.find(key);
  if (found == fields.end()) return std::nullopt;
  auto number = base::parse_u64(found->second);
  if (!number || *number > 0xFFFFFFFFU) return std::nullopt;
  return static_cast<unsigned>(*number);
}

std::optional<double> seconds_field(const std::map<std::string, std::string, std::less<>>& fields,
                                    std::string_view key) {
  const auto found = fields.find(key);
  if (found == fields.end()) return std::nullopt;
  double value = 0;
  const char* first = found->second.data();
  const char* last = first + found->second.size();
  const auto [end, error] = std::from_chars(first, last, value);
  // The whole value has to be consumed, so `12s` is refused. from_chars also accepts `inf` and
  // `nan`, which the finite check turns away.
  if (error != std::errc() || end != last || !std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

// The fraction of a second is dropped, not rounded: 0.9 gives 1970-01-01T00:00:00. gmtime_r fills
// the caller's own struct, where gmtime would share one between threads.
std::string utc_timestamp(double seconds) {
  const auto whole = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (gmtime_r(&whole, &parts) == nullptr) return {};
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts) == 0) return {};
  return text;
}

// Milliseconds, with trailing zeros kept: 12.5 becomes `12.500`.
std::string fixed_seconds(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

std::vector<std::string> split_cards(std::string_view list) {
  std::vector<std::string> cards;
  std::size_t start = 0;
  while (start <= list.size() && !list.empty()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    // Empty entries are skipped: `0,,2` gives `0` and `2`. An empty list gives no cards.
    if (end > start) cards.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return cards;
}

std::string join(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) joined += (joined.empty() ? "" : ", ") + item;
  return joined;
}

// Spaces are not allowed, so a line of output such as `card 3 is busy` is not taken for a card's
// name.
bool is_card_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == ':';
  });
}

// The cards a test's output names on its `card <id>` lines, in order, once each.
std::vector<std::string> cards_in_output(std::string_view output) {
  constexpr std::string_view kCard = "card ";
  std::vector<std::string> cards;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    if (line.starts_with(kCard) && is_card_id(line.substr(kCard.size()))) {
      std::string card(line.substr(kCard.size()));
      // The linear search keeps the order of first appearance, which a set would lose.
      if (std::find(cards.begin(), cards.end(), card) == cards.end()) cards.push_back(std::move(card));
    }
    start = end + 1;
  }
  return cards;
}

// A count that is missing or unreadable adds 0 to the totals instead of failing the merge.
std::size_t count_attribute(const XmlNode& node, std::string_view key) {
  const std::string* value = node.attribute(key);
  if (value == nullptr) return 0;
  auto number = base::parse_u64(*value);
  return number ? static_cast<std::size_t>(*number) : 0;
}

// One shard as the merge sees it.
struct Shard {
  unsigned index = 0;
  // Points into the vector given to gather(), and is null for a shard that add_absent() makes up.
  const ShardFolder* folder = nullptr;
  std::map<std::string, std::string, std::less<>> task;
};

// Collects one suite per shard and the running totals. The suites wait in `suites_` until
// finish(), because the root element carries the totals and is written ahead of them. gather()
// calls add() and add_absent() in rising shard order, which is therefore the order of the suites
// in the document.
class Merger {
 public:
  explicit Merger(unsigned total) : total_(total) {}

  void add(const Shard& shard) {
    const std::string node = field(shard, "node");
    const std::vector<std::string> cards = split_cards(field(shard, "cards"));
    XmlNode suite =
        element("testsuite", {{"name", "shard " + std::to_string(shard.index) + " of " + std::to_string(total_)},
                              {"id", std::to_string(shard.index)}});
    if (!node.empty()) suite.set_attribute("hostname", node);
    const std::optional<double> started = seconds_field(shard.task, "started");
    const std::optional<double> ended = seconds_field(shard.task, "ended");
    if (started) suite.set_attribute("timestamp", utc_timestamp(*started));
    // Left out unless both times are known and in order. A start of 100.25 and an end of 112.75
    // give `12.500`.
    if (started && ended && *ended >= *started) suite.set_attribute("time", fixed_seconds(*ended - *started));
    suite.children.push_back(properties({{"node", node},
                                         {"cards", field(shard, "cards")},
                                         {"job", field(shard, "job")},
                                         {"array_job", field(shard, "array_job")},
                                         {"exit_status", field(shard, "status")}}));

    // Has to come before the parse: with no problem found, the folder and its junit are known to
    // exist and can be dereferenced below.
    std::optional<std::string> problem = missing_report(shard, node);
    std::optional<XmlNode> report;
    if (!problem) {
      auto parsed = TreeBuilder().parse(*shard.folder->junit);
      if (!parsed) {
        problem = "its junit.xml cannot be read: " + std::move(parsed).error();
      } else if (parsed->name != "testsuites") {
        problem = "its junit.xml holds <" + parsed->name + ">, not the suite's <testsuites>";
      } else {
        report = std::move(parsed).value();
      }
    }
    // Either branch sets the suite's four counts and adds the same numbers to the totals, so a
    // shard without a usable report still shows up as an error.
    if (problem) {
      add_error(suite, shard, node, *problem);
    } else {
      add_cases(suite, shard, *report, node, cards);
    }
    suites_.push_back(std::move(suite));
  }

  // A shard no folder accounts for.
  void add_absent(unsigned index) {
    Shard shard;
    shard.index = index;
    XmlNode suite = element("testsuite", {{"name", "shard " + std::to_string(index) + " of " + std::to_string(total_)},
                                          {"id", std::to_string(index)}});
    // With no node known, the message names the shard alone, such as `shard 2 of 4: it left no
    // folder`.
    add_error(suite, shard, "", "it left no folder: its task never started, or the folder is gone");
    suites_.push_back(std::move(suite));
  }

  // A folder that is no shard's: beyond the shards the task files count, or
  // without a task file.
  void add_stray(const ShardFolder& folder, const std::string& why) {
    gathered_.lines.push_back("ERROR " + folder.path + ": " + why);
    // Raises the total of errors without adding a suite or a test, so the root's errors can exceed
    // the sum over the suites.
    ++gathered_.errors;
  }

  // Callable on an rvalue only, since it moves the result out and leaves the merger spent.
  Gathered finish() && {
    // A reference into the result itself, so the text built here leaves with the move at the end.
    std::string& out = gathered_.document;
    out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuites tests=\"" + std::to_string(gathered_.tests) + "\" failures=\"" +
           std::to_string(gathered_.failures) + "\" errors=\"" + std::to_string(gathered_.errors) + "\" skipped=\"" +
           std::to_string(gathered_.skipped) + "\">\n";
    for (const XmlNode& suite : suites_) {
      write_node(out, suite);
      out += '\n';
    }
    out += "</testsuites>\n";
    return std::move(gathered_);
  }

 private:
  // A missing field and an empty one look alike here; the callers treat both as not given.
  static std::string field(const Shard& shard, std::string_view key) {
    const auto found = shard.task.find(key);
    return found == shard.task.end() ? std::string() : found->second;
  }

  std::string shard_name(const Shard& shard) const {
    return "shard " + std::to_string(shard.index) + " of " + std::to_string(total_);
  }

  // The order of the checks matters: the folder is tested for null before it is used, and the node
  // is known before the report is looked for. An exit status other than 0 is no problem by itself
  // when a junit.xml exists; it is then recorded just as a property of the suite.
  std::optional<std::string> missing_report(const Shard& shard, const std::string& node) const {
    if (shard.folder == nullptr || !shard.folder->task) return "it left no task file";
    if (node.empty()) return "its task file names no node";
    if (shard.folder->junit) return std::nullopt;
    // The status tells two cases apart: with one the suite ran to its end without leaving a
    // report, without one the task was cut short.
    const std::string status = field(shard, "status");
    if (!status.empty()) return "it left no junit.xml; its suite ended with status " + status;
    return "it left no junit.xml: its task ended before its suite did";
  }

  // Stands in for the cases of a shard that has none to show: one test case holding one error,
  // with the suite's counts and the totals raised to match.
  void add_error(XmlNode& suite, const Shard& shard, const std::string& node, const std::string& problem) {
    const std::string where = node.empty() ? shard_name(shard) : shard_name(shard) + " on node " + node;
    XmlNode test = element("testcase", {{"classname", "slurm"}, {"name", shard_name(shard)}, {"time", "0"}});
    test.children.push_back(element("error", {{"message", where + ": " + problem}}));
    suite.children.push_back(std::move(test));
    suite.set_attribute("tests", "1");
    suite.set_attribute("failures", "0");
    suite.set_attribute("errors", "1");
    suite.set_attribute("skipped", "0");
    gathered_.lines.push_back("ERROR " + where + ": " + problem);
    ++gathered_.tests;
    ++gathered_.errors;
  }

  // Folds the report's suites into the shard's single one. The counts are taken from the
  // attributes of each `<testsuite>`, not from the cases: two with 3 and 4 tests give 7. The cases
  // are moved out, so the report must not be read afterwards.
  void add_cases(XmlNode& suite, const Shard& shard, XmlNode& report, const std::string& node,
                 const std::vector<std::string>& shard_cards) {
    std::size_t tests = 0;
    std::size_t failures = 0;
    std::size_t errors = 0;
    std::size_t skipped = 0;
    for (XmlNode& part : report.children) {
      if (part.name != "testsuite") continue;
      // With several suites that name a package, the last one stands.
      if (part.attribute("package") != nullptr) suite.set_attribute("package", *part.attribute("package"));
      tests += count_attribute(part, "tests");
      failures += count_attribute(part, "failures");
      errors += count_attribute(part, "errors");
      skipped += count_attribute(part, "skipped");
      for (XmlNode& test : part.children) {
        // Just the test cases are carried over; other children of the report's suites are left
        // behind.
        if (test.name == "testcase") suite.children.push_back(annotated(std::move(test), shard, node, shard_cards));
      }
    }
    suite.set_attribute("tests", std::to_string(tests));
    suite.set_attribute("failures", std::to_string(failures));
    suite.set_attribute("errors", std::to_string(errors));
    suite.set_attribute("skipped", std::to_string(skipped));
    gathered_.tests += tests;
    gathered_.failures += failures;
    gathered_.errors += errors;
    gathered_.skipped += skipped;
  }

  // Finds where the test ran, puts that ahead of each failure's message, notes failures and
  // repeated tests in the lines, and returns the case with its node and card as properties.
  XmlNode annotated(XmlNode test, const Shard& shard, const std::string& node,
                    const std::vector<std::string>& shard_cards) {
    std::string output;
    for (const XmlNode& child : test.children) {
      if (child.name == "system-out") output += child.all_text();
    }
    std::vector<std::string> cards = cards_in_output(output);
    // A shard with a single card leaves no doubt, so a test that printed no card line is given
    // that one.
    if (cards.empty() && shard_cards.size() == 1) cards = shard_cards;
    // For a shard with cards 0 and 1 on n1, a test that printed `card 1` gets `node n1, card 1`;
    // one that printed none gets `node n1, one of cards 0, 1`, and no card property.
    std::string where = "node " + node;
    if (cards.size() == 1) {
      where += ", card " + cards.front();
    } else if (!cards.empty()) {
      where += ", cards " + join(cards);
    } else if (!shard_cards.empty()) {
      where += ", one of cards " + join(shard_cards);
    }
    const std::string* class_name = test.attribute("classname");
    const std::string* name = test.attribute("name");
    // The class name `integration` is left out of the full name; any other non-empty or empty one
    // is put before the test's name with `::`.
    const std::string full_name = (class_name != nullptr && *class_name != "integration" ? *class_name + "::" : "") +
                                  (name != nullptr ? *name : std::string());
    bool failed = false;
    for (XmlNode& child : test.children) {
      if (child.name != "failure" && child.name != "error") continue;
      failed = true;
      const std::string* message = child.attribute("message");
      // The old message is copied into the new list before the other attributes are moved, and
      // `message` is not used again once the list is replaced.
      std::vector<std::pair<std::string, std::string>> attributes{
          {"message", message != nullptr ? where + ": " + *message : where}};
      for (auto& attribute : child.attributes) {
        if (attribute.first != "message") attributes.push_back(std::move(attribute));
      }
      child.attributes = std::move(attributes);
    }
    if (failed) gathered_.lines.push_back("FAILED " + full_name + ": " + where);
    const auto seen = shard_of_test_.find(full_name);
    // A test is expected in one shard. The map keeps the first shard it was seen in, so a test run
    // in shards 1, 2 and 3 gives the lines `1 and 2` and `1 and 3`, each counted as an error in
    // the totals but not in the suite.
    if (seen != shard_of_test_.end()) {
      gathered_.lines.push_back("ERROR " + full_name + " ran in shards " + std::to_string(seen->second) + " and " +
                                std::to_string(shard.index));
      ++gathered_.errors;
    } else {
      shard_of_test_.emplace(full_name, shard.index);
    }
    test.children.insert(test.children.begin(), properties({{"node", node}, {"card", join(cards)}}));
    return test;
  }

  unsigned total_;
  std::vector<XmlNode> suites_;
  // Full test name to the first shard that ran it, kept across all add() calls.
  std::map<std::string, unsigned, std::less<>> shard_of_test_;
  Gathered gathered_;
};

}  // namespace

Result<Gathered, std::string> gather(const std::vector<ShardFolder>& folders) {
  std::vector<Shard> shards;
  std::optional<unsigned> total;
  // Folders without a task file are set aside, as the merger cannot be made until the task files
  // have given the total.
  std::vector<const ShardFolder*> unread;
  for (const ShardFolder& folder : folders) {
    if (!folder.task) {
      unread.push_back(&folder);
      continue;
    }
    Shard shard;
    shard.folder = &folder;
    shard.task = task_fields(*folder.task);
    const std::optional<unsigned> index = number_field(shard.task, "shard");
    const std::optional<unsigned> count = number_field(shard.task, "shards");
    // A task file that cannot place its shard fails the whole merge, since the number of shards to
    // expect would be in doubt.
    if (!index || !count || *count == 0) {
      return vrk::err(folder.path + "/task names no shard and number of shards (shard=, shards=)");
    }
    // The task files must agree on the total; folders from runs of different sizes are refused
    // rather than mixed.
    if (total && *total != *count) {
      return vrk::err(folder.path + "/task counts " + std::to_string(*count) + " shards, another task " +
                      std::to_string(*total));
    }
    total = count;
    shard.index = *index;
    shards.push_back(std::move(shard));
  }
  if (!total) return vrk::err(std::string("no shard left a task file"));
  // Stable, so two folders of the same shard stay in the order the caller gave them.
  std::stable_sort(shards.begin(), shards.end(), [](const Shard& a, const Shard& b) { return a.index < b.index; });

  Merger merger(*total);
  std::size_t next = 0;
  // Walks the expected numbers and the sorted shards together. With a total of 3 and shards 0, 2,
  // 2 and 5, it adds 0, reports 1 as absent, adds both folders of 2 and leaves 5 to the loop
  // below.
  for (unsigned index = 0; index < *total; ++index) {
    bool found = false;
    while (next < shards.size() && shards[next].index == index) {
      merger.add(shards[next++]);
      found = true;
    }
    if (!found) merger.add_absent(index);
  }
  // Whatever is left has a number of at least the total, as numbers count from 0.
  for (; next < shards.size(); ++next) {
    merger.add_stray(*shards[next].folder, "its task file names a shard beyond the " + std::to_string(*total));
  }
  for (const ShardFolder* folder : unread) merger.add_stray(*folder, "it holds no task file");
  return std::move(merger).finish();
}

}  // namespace vrk::slurm
