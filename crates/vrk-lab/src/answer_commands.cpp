// vrk-lab cards, tests, slow, out-of-service and page; see
// answer_commands.h. Each runs the queries its answer needs, applies the
// rules of vrk/lab/answers.h and prints an aligned table or JSON.
#include "answer_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "stores.h"
#include "vrk/base/atomic_file.h"
#include "vrk/base/escape.h"
#include "vrk/base/file.h"
#include "vrk/base/os_error.h"
#include "vrk/slurm.h"

namespace vrk::lab {
namespace {

// The window's length when --since is not given.
constexpr int kDefaultDays = 14;

// What parse() read from the command line. An unset optional means the option was not given, since
// parse() refuses an empty value; gres holds the gres name the gres.conf lines are filtered by.
struct Options {
  std::optional<std::string> db;
  bool json = false;
  bool explain = false;
  bool fail_on_sick = false;
  std::optional<std::string> since, until, output, gres_conf;
  std::string gres = "card";
};

// A date YYYY-MM-DD that is one, as days since 1970.
std::optional<std::chrono::sys_days> parse_date(const std::string& text) {
  // The length is checked first, so the fixed indexes below stay inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // With only digits left around the two dashes, std::stoi below can neither throw nor accept a
  // sign or a space.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) return std::nullopt;
  }
  const std::chrono::year_month_day day{std::chrono::year(std::stoi(text.substr(0, 4))),
                                        std::chrono::month(static_cast<unsigned>(std::stoi(text.substr(5, 2)))),
                                        std::chrono::day(static_cast<unsigned>(std::stoi(text.substr(8, 2))))};
  // Digits alone do not make a date: 2025-02-30 and 2025-13-01 get this far and are turned away
  // here, before the conversion to days, which needs a valid date.
  if (!day.ok()) return std::nullopt;
  return std::chrono::sys_days(day);
}

// The inverse of parse_date(). The zero padding matters: it makes the text order of two dates
// their calendar order.
std::string date_text(std::chrono::sys_days days) {
  const std::chrono::year_month_day day(days);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return text;
}

// The nights from --since to --until; without them the last 14 days, today
// (UTC) the last.
std::optional<Window> window_of(const Options& options, std::string& problem) {
  std::chrono::sys_days until = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  if (options.until) {
    const auto parsed = parse_date(*options.until);
    if (!parsed) {
      problem = "--until " + *options.until + " is not a date YYYY-MM-DD";
      return std::nullopt;
    }
    until = *parsed;
  }
  // Both ends count, hence the minus one: --until 2025-01-14 alone gives 2025-01-01 to 2025-01-14,
  // which is 14 nights. The default start follows --until when that is given, not today.
  std::chrono::sys_days since = until - std::chrono::days(kDefaultDays - 1);
  if (options.since) {
    const auto parsed = parse_date(*options.since);
    if (!parsed) {
      problem = "--since " + *options.since + " is not a date YYYY-MM-DD";
      return std::nullopt;
    }
    since = *parsed;
  }
  // Equal dates pass and make a window of one night. A --since later than today without --until
  // also ends here, and the message then shows today as the end.
  if (since > until) {
    problem = "--since " + date_text(since) + " is after --until " + date_text(until);
    return std::nullopt;
  }
  return Window{date_text(since), date_text(until)};
}

std::string fixed(double value, int digits) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Three significant digits, with an exponent for small values, so that a tiny p stays readable:
// 0.000012345 gives 1.23e-05, where fixed() with two digits would give 0.00.
std::string general(double value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

// A quoted JSON string. Text that goes into the JSON answers passes through here, so that a quote
// or backslash in a host or test name cannot break the document.
std::string jq(std::string_view text) { return "\"" + base::json_escape(text) + "\""; }

// An aligned table: the first row the header; columns whose `align` letter
// is 'r' right-aligned.
std::string table(const std::vector<std::vector<std::string>>& rows, std::string_view align) {
  // A first pass finds the widest cell of each column and a second writes the lines. Widths are
  // counted in bytes, so the alignment assumes one byte per printed character.
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Only ever grows, so rows may differ in length without losing the widths found so far.
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Cannot underflow: the first pass made each width at least the size of every cell in its
      // column.
      const std::string pad(widths[i] - row[i].size(), ' ');
      if (i > 0) line += "  ";
      line += i < align.size() && align[i] == 'r' ? pad + row[i] : row[i] + pad;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // The padding of the last cells has been trimmed by now, so an empty last column leaves no
    // blanks at the end of the line.
    out += line + "\n";
  }
  return out;
}

std::string card_name(const CardId& card) { return card.host + " card " + card.card; }

// What a command needs: load() runs its queries once, and the answers are
// worked out from what they read when asked for.
class Lab {
 public:
  // Keeps a reference to the store, which must outlive the Lab; the window is fixed from here on.
  Lab(Store& store, Window window) : store_(store) { answers_.window = std::move(window); }

  // Runs `queries` (those of queries_of) and reads --gres-conf's file when
  // given; the first error's message, naming what failed.
  Result<void, std::string> load(const std::vector<std::string_view>& queries, const Options& options) {
    // Queries are told apart by their text. One that is neither the cells nor the card runs query
    // is run as a timings query, so a new kind of query needs a branch of its own here.
    for (const std::string_view query : queries) {
      Result<void, StoreError> done;
      if (query == kCellsQuery) {
        done = keep(fetch_cells(store_, answers_.window), cells_);
      } else if (query == kCardRunsQuery) {
        done = keep(fetch_card_runs(store_, answers_.window), runs_);
      } else {
        // The timing rows live only for this round of the loop: they are reduced to answers at
        // once, while cells and card runs are kept for the answers worked out later.
        std::optional<Timings> timings;
        done = keep(fetch_timings(store_, answers_.window, query), timings);
        // The test of done comes first because timings is still empty when the fetch failed.
        if (done && query == kTimingsQuery) answers_.times = slow_answers(timings->rows, "runner time", kSlowTimeFloor);
        if (done && query == kSpansQuery) answers_.spans = slow_answers(timings->rows, "GEMM span", kSlowSpanFloor);
      }
      if (!done) return err(std::move(done.error().message));
    }
    if (options.gres_conf) {
      auto text = base::read_file(*options.gres_conf);
      if (!text) return err(*options.gres_conf + ": " + base::errno_message(text.error()));
      gres_conf_ = std::move(*text);
    }
    return {};
  }

  // Worked out on the first call and kept. A flag records this rather than an empty list, since a
  // window without any card is a valid answer too. Call it after load(), or the empty answer is
  // what is kept.
  const std::vector<CardAnswer>& cards() {
    if (!cards_done_) {
      answers_.cards = card_answers(cells(), card_runs());
      cards_done_ = true;
    }
    return answers_.cards;
  }
  const std::vector<TestAnswer>& tests() {
    if (!tests_done_) {
      // Judging the tests takes the verdicts on the cards, so asking for the tests works out the
      // cards first.
      answers_.tests = test_answers(cells(), cards());
      tests_done_ = true;
    }
    return answers_.tests;
  }
  // Unlike the answers above, these two are filled by load() itself and stay empty when their
  // queries were not among those it ran.
  const std::vector<SlowAnswer>& times() const { return answers_.times; }
  const std::vector<SlowAnswer>& spans() const { return answers_.spans; }
  // One entry for each sick card, with what remains of its host. The result of the first call is
  // kept, so the options of a later call change nothing.
  const std::vector<OutOfService>& out_of_service(const Options& options) {
    if (oos_done_) return answers_.out_of_service;
    oos_done_ = true;
    const std::optional<std::string>& conf = gres_conf_;
    // The pointers refer to the rows load() kept, which do not change while this runs.
    std::map<std::string, std::vector<const CardRuns*>> host_cards;
    for (const CardRuns& r : card_runs()) host_cards[r.card.host].push_back(&r);
    for (const CardAnswer& card : cards()) {
      if (card.verdict != CardVerdict::Sick) continue;
      OutOfService entry{.card = card};
      // A copy, so the sorting leaves the map as it was; a host without card runs gives an empty
      // list here.
      std::vector<const CardRuns*> listed = host_cards[card.card.host];
      // Cards go in the order of their position on the host, with the id deciding between equal
      // positions, so that the output does not depend on the order of the rows.
      std::sort(listed.begin(), listed.end(), [](const CardRuns* x, const CardRuns* y) {
        return std::tie(x->position, x->card.card) < std::tie(y->position, y->card.card);
      });
      // All the sick cards of the host, not just this entry's. With cards 0 to 3 and 1 and 3 sick,
      // both entries get 0 and 2 as the cards left and both have 1 and 3 taken out of their
      // gres.conf lines.
      std::set<std::string> sick;
      for (const CardAnswer& other : cards()) {
        if (other.card.host == card.card.host && other.verdict == CardVerdict::Sick) sick.insert(other.card.card);
      }
      std::vector<unsigned> numbers;
      std::string declared;
      for (const CardRuns* r : listed) {
        if (sick.count(r->card.card) == 0) entry.cards_left.push_back(r->card.card);
        const auto number = card_number(r->card.card);
        // The sick cards are declared too, as in 0,1,2,3 for the host above: this describes the
        // node as it stands, and gres_lines() has them removed from it. An id that is not a number
        // cannot be part of a device path list and is left out.
        if (number) declared += (declared.empty() ? "" : ",") + r->card.card;
      }
      for (const std::string& s : sick) {
        if (const auto number = card_number(s)) numbers.push_back(*number);
      }
      gres_lines(entry, conf, declared, numbers, options.gres);
      answers_.out_of_service.push_back(std::move(entry));
    }
    return answers_.out_of_service;
  }
  // Fills in what has not been asked for yet: tests() brings the cards with it, and the slow
  // answers are there from load().
  const LabAnswers& all(const Options& options) {
    tests();
    out_of_service(options);
    return answers_;
  }
  const Window& window() const { return answers_.window; }

 private:
  // Moves a fetched value into its member and passes on only success or error, so that load() can
  // treat results of different types alike. On an error the member is left as it was.
  template <class T>
  static Result<void, StoreError> keep(Result<T, StoreError> result, std::optional<T>& into) {
    if (!result) return err(std::move(result.error()));
    into = std::move(*result);
    return {};
  }
  // What was not loaded is empty: runs only add cards that ran nothing.
  const std::vector<Cell>& cells() const { return cells_ ? *cells_ : kNoCells; }
  const std::vector<CardRuns>& card_runs() const { return runs_ ? *runs_ : kNoRuns; }
  // Static, so that the two accessors can return a reference to an empty list that outlives the
  // call.
  static inline const std::vector<Cell> kNoCells{};
  static inline const std::vector<CardRuns> kNoRuns{};
  // The card id as a device number, or nothing when it is not plain digits. Leading zeros are
  // lost: 07 gives 7.
  static std::optional<unsigned> card_number(const std::string& card) {
    // The test for empty is needed because all_of holds for an empty text, on which stoul would
    // throw. Six digits at most, so up to 999999, keep the value within an unsigned.
    if (card.empty() || card.size() > 6 ||
        !std::all_of(card.begin(), card.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return static_cast<unsigned>(std::stoul(card));
  }
  // The node's card lines without the sick cards, rewritten by vrk-slurm's
  // library: from the lab's gres.conf when given, else from the node's
  // cards as the README's Slurm section declares them (/dev/vrk<card>).
  static void gres_lines(OutOfService& entry, const std::optional<std::string>& conf, const std::string& declared,
                         const std::vector<unsigned>& sick, const std::string& gres) {
    const std::string& node = entry.card.card.host;
    // The card is known to be sick, but without a device number there is nothing to remove from a
    // File= list, so the entry gets a reason instead of lines.
    if (sick.empty()) {
      entry.gres_problem = "its card ids are not device numbers";
      return;
    }
    // For host-003 with cards 0 to 3 and the default name, the line made here is NodeName=host-003
    // Name=card File=/dev/vrk[0,1,2,3].
    const std::string text = conf ? *conf : "NodeName=" + node + " Name=" + gres + " File=/dev/vrk[" + declared + "]\n";
    auto rewritten = slurm::without_cards(text, node, gres, sick);
    if (!rewritten) {
      entry.gres_problem = rewritten.error();
      return;
    }
    // The rewritten text is parsed again to learn which of its lines concern this node, as their
    // numbers may differ from those in the text that went in.
    auto lines = slurm::parse_gres_conf(rewritten->text);
    if (!lines) {
      entry.gres_problem = lines.error();
      return;
    }
    // The node's declaring lines of the new file, as written.
    std::vector<std::string> all;
    // Splits the text so that line n is at index n - 1. Blank lines are kept, since dropping one
    // would shift every number after it. A last line without a newline is taken whole and ends the
    // loop.
    std::size_t start = 0;
    while (start < rewritten->text.size()) {
      const std::size_t end = rewritten->text.find('\n', start);
      all.push_back(rewritten->text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    for (const slurm::GresLine& line : *lines) {
      const bool ours = std::find(line.nodes.begin(), line.nodes.end(), node) != line.nodes.end();
      // Line numbers start at 1. The bounds are checked before the number is used as an index, and
      // lines for other nodes or another gres name are passed over.
      if (ours && line.name == gres && line.number >= 1 && line.number <= all.size()) {
        entry.gres_lines += all[line.number - 1] + "\n";
      }
    }
  }

  Store& store_;
  LabAnswers answers_;
  // Unset means that the query was not run, which differs from a query that found no rows; the
  // accessors above treat both as empty.
  std::optional<std::vector<Cell>> cells_;
  std::optional<std::vector<CardRuns>> runs_;
  std::optional<std::string> gres_conf_;
  bool cards_done_ = false, tests_done_ = false, oos_done_ = false;
};

// --- cards -----------------------------------------------------------------

std::string cards_text(const std::vector<CardAnswer>& cards) {
  std::vector<std::vector<std::string>> rows = {
      {"host", "card", "runs", "attempts", "failed", "rate", "passed elsewhere", "time ratio", "p", "verdict"}};
  for (const CardAnswer& c : cards) {
    // The rate is shown as a percentage, so 0.075 reads 7.5%. A card without a time ratio gets a
    // dash.
    rows.push_back({c.card.host, c.card.card, std::to_string(c.runs), std::to_string(c.attempts),
                    std::to_string(c.failed), fixed(c.rate() * 100, 1) + "%", std::to_string(c.moved),
                    c.time_ratio ? fixed(*c.time_ratio, 2) : "-", general(c.p), name(c.verdict)});
  }
  return table(rows, "llrrrrrrrl");
}

// The figures of the table plus those behind the verdict: what was compared, and whether the
// siblings are the cards of the host or of the whole lab. The failure rate stays a fraction here,
// 0.075 and not 7.5.
std::string card_json(const CardAnswer& c) {
  return "{\"host\":" + jq(c.card.host) + ",\"card\":" + jq(c.card.card) + ",\"runs\":" + std::to_string(c.runs) +
         ",\"attempts\":" + std::to_string(c.attempts) + ",\"failed\":" + std::to_string(c.failed) +
         ",\"failure_rate\":" + general(c.rate()) + ",\"passed_on_another_card\":" + std::to_string(c.moved) +
         ",\"time_ratio\":" + (c.time_ratio ? general(*c.time_ratio) : "null") +
         ",\"compared\":{\"attempts\":" + std::to_string(c.compared_attempts) +
         ",\"failed\":" + std::to_string(c.compared_failed) + ",\"failing_tests\":" + std::to_string(c.failing_tests) +
         "},\"siblings\":{\"of\":" + jq(c.lab_siblings ? "lab" : "host") +
         ",\"attempts\":" + std::to_string(c.sibling_attempts) + ",\"failed\":" + std::to_string(c.sibling_failed) +
         "},\"p\":" + general(c.p) + ",\"verdict\":" + jq(name(c.verdict)) + "}";
}

// --- tests -----------------------------------------------------------------

std::string test_detail(const TestAnswer& t) {
  switch (t.verdict) {
    case TestVerdict::Broken: {
      // Relies on a Broken verdict coming with at least one build; front() on an empty list would
      // be undefined.
      const BrokenBuild& b = t.broken.front();
      std::string text = "failed on every card for build " + b.build + ", first on " + b.first_night + " (" +
                         std::to_string(b.cards) + " cards)";
      // Only the first build is spelled out: with three broken builds the text ends in "and 2 more
      // builds".
      if (t.broken.size() > 1) text += ", and " + std::to_string(t.broken.size() - 1) + " more builds";
      return text;
    }
    case TestVerdict::Flaky:
      if (t.only_on) return "only on " + card_name(*t.only_on);
      return "everywhere (" + std::to_string(t.failing_cards) + " cards)";
    case TestVerdict::Stable: return "";
  }
  return "";
}

std::string tests_text(const std::vector<TestAnswer>& tests) {
  // The last column has no heading; it holds test_detail(), which is empty for a stable test.
  std::vector<std::vector<std::string>> rows = {{"test", "attempts", "failed", "unexplained", "verdict", ""}};
  for (const TestAnswer& t : tests) {
    rows.push_back({t.test, std::to_string(t.attempts), std::to_string(t.failed), std::to_string(t.unexplained),
                    name(t.verdict), test_detail(t)});
  }
  return table(rows, "lrrrll");
}

std::string test_json(const TestAnswer& t) {
  std::string broken = "[";
  for (const BrokenBuild& b : t.broken) {
    // The opening bracket is already there, so a size above 1 means that an item has been written
    // and a comma is due.
    if (broken.size() > 1) broken += ",";
    broken += "{\"build\":" + jq(b.build) + ",\"first_night\":" + jq(b.first_night) +
              ",\"attempts\":" + std::to_string(b.attempts) + ",\"cards\":" + std::to_string(b.cards) + "}";
  }
  broken += "]";
  // flaky_on takes three shapes: null unless the test is flaky, an object naming the card when it
  // fails on one card only, and the string "everywhere" otherwise.
  std::string where = "null";
  if (t.verdict == TestVerdict::Flaky) {
    where =
        t.only_on ? "{\"host\":" + jq(t.only_on->host) + ",\"card\":" + jq(t.only_on->card) + "}" : jq("everywhere");
  }
  return "{\"test\":" + jq(t.test) + ",\"attempts\":" + std::to_string(t.attempts) +
         ",\"failed\":" + std::to_string(t.failed) + ",\"unexplained\":" + std::to_string(t.unexplained) +
         ",\"failing_cards\":" + std::to_string(t.failing_cards) + ",\"verdict\":" + jq(name(t.verdict)) +
         ",\"flaky_on\":" + where + ",\"broken\":" + broken + "}";
}

// --- slow ------------------------------------------------------------------

std::vector<const SlowAnswer*> named(const std::vector<SlowAnswer>& times, const std::vector<SlowAnswer>& spans) {
  // Only the answers marked as named, runner times before GEMM spans; a card named in both lists
  // appears twice. The pointers refer to the caller's lists, which must outlive the result.
  std::vector<const SlowAnswer*> out;
  for (const auto* list : {&times, &spans}) {
    for (const SlowAnswer& s : *list) {
      if (s.named) out.push_back(&s);
    }
  }
  return out;
}

std::string slow_text(const std::vector<const SlowAnswer*>& slow) {
  std::vector<std::vector<std::string>> rows = {{"host", "card", "what", "ratio", "slow runs", "first night"}};
  for (const SlowAnswer* s : slow) {
    rows.push_back({s->card.host, s->card.card, s->what, fixed(s->ratio, 2),
                    std::to_string(s->slow_runs) + " of " + std::to_string(s->runs.size()), s->first_night});
  }
  return table(rows, "llll rl");
}

std::string slow_json(const SlowAnswer& s) {
  return "{\"host\":" + jq(s.card.host) + ",\"card\":" + jq(s.card.card) + ",\"what\":" + jq(s.what) +
         ",\"ratio\":" + general(s.ratio) + ",\"slow_runs\":" + std::to_string(s.slow_runs) +
         ",\"runs\":" + std::to_string(s.runs.size()) + ",\"first_night\":" + jq(s.first_night) + "}";
}

// --- out of service --------------------------------------------------------

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

std::string oos_text(const std::vector<OutOfService>& entries) {
  // The evidence comes first, one line per sick card, and then one block per host with the
  // settings to apply.
  if (entries.empty()) return "no card to take out of service\n";
  std::string out;
  for (const OutOfService& e : entries) out += card_name(e.card.card) + ": " + e.card.evidence() + "\n";
  std::set<std::string> hosts;
  for (const OutOfService& e : entries) {
    // Entries of one host carry the same remaining cards and the same gres.conf lines, so only the
    // first of them prints the block.
    if (!hosts.insert(e.card.card.host).second) continue;
    out += "\n" + e.card.card.host + ": VRK_CARDS=" + join(e.cards_left) + "\n";
    if (e.gres_lines.empty()) {
      out += "gres.conf: " + e.gres_problem + "\n";
    } else {
      out += "gres.conf:\n" + e.gres_lines;
    }
  }
  return out;
}

// One object per sick card, so a host with two of them repeats vrk_cards and gres_conf. gres_conf
// is null when there are no lines.
std::string oos_json(const OutOfService& e) {
  return "{\"host\":" + jq(e.card.card.host) + ",\"card\":" + jq(e.card.card.card) +
         ",\"evidence\":" + jq(e.card.evidence()) + ",\"failed\":" + std::to_string(e.card.failed) +
         ",\"attempts\":" + std::to_string(e.card.attempts) +
         ",\"passed_on_another_card\":" + std::to_string(e.card.moved) + ",\"p\":" + general(e.card.p) +
         ",\"vrk_cards\":" + jq(join(e.cards_left)) +
         ",\"gres_conf\":" + (e.gres_lines.empty() ? "null" : jq(e.gres_lines)) + "}";
}

template <class T, class F>
std::string json_list(const std::vector<T>& items, F each) {
  std::string out = "[";
  for (const T& item : items) {
    if (out.size() > 1) out += ",\n";
    out += each(item);
  }
  return out + "]";
}

// Two members without braces, for the caller to place at the start of its own object.
std::string window_json(const Window& w) { return "\"since\":" + jq(w.since) + ",\"until\":" + jq(w.until); }

// --- the command -----------------------------------------------------------

std::optional<Options> parse(std::span<const std::string> args, std::string_view command, std::string& problem) {
  Options o;
  // Reads the value of a flag written either as --db=FILE or as --db FILE. In the second form it
  // moves i on, so that the loop does not take the value for an argument. On failure it has set
  // problem.
  auto value = [&](std::size_t& i, std::string_view flag) -> std::optional<std::string> {
    const std::string& arg = args[i];
    if (arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == '=') {
      return arg.substr(flag.size() + 1);
    }
    if (i + 1 == args.size()) {
      problem = std::string(flag) + " needs a value";
      return std::nullopt;
    }
    // The next argument is taken whatever it looks like: in --db --json the store's name becomes
    // --json.
    return args[++i];
  };
  auto is = [](const std::string& arg, std::string_view flag) {
    // Asking for the end or an equals sign right after the flag keeps --gres-conf from matching
    // --gres.
    return arg == flag || (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=');
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::optional<std::string>* target = nullptr;
    if (arg == "--json") {
      o.json = true;
      continue;
    }
    if (arg == "--explain") {
      o.explain = true;
      continue;
    }
    if (is(arg, "--db")) target = &o.db;
    if (is(arg, "--since")) target = &o.since;
    if (is(arg, "--until")) target = &o.until;
    // Options that belong to one command leave target null under the others, and so end as unknown
    // options below.
    if (command == "page" && (is(arg, "-o") || is(arg, "--output"))) target = &o.output;
    if (command == "out-of-service" && is(arg, "--gres-conf")) target = &o.gres_conf;
    // Open to every command. Its value is checked here because it sets a flag rather than one of
    // the optional texts that target can point to.
    if (is(arg, "--fail-on")) {
      auto v = value(i, "--fail-on");
      if (!v) return std::nullopt;
      if (*v != "sick") {
        problem = "--fail-on takes sick, not " + *v;
        return std::nullopt;
      }
      o.fail_on_sick = true;
      continue;
    }
    if (command == "out-of-service" && is(arg, "--gres")) {
      auto v = value(i, "--gres");
      if (!v) return std::nullopt;
      if (v->empty()) {
        problem = "--gres is empty";
        return std::nullopt;
      }
      o.gres = *v;
      continue;
    }
    if (target == nullptr) {
      problem = (arg.starts_with("-") ? "unknown option " : "unexpected argument ") + arg;
      return std::nullopt;
    }
    // The flag without its value, for value() and the messages: --since=2025-01-01 gives --since.
    // Without an equals sign find() returns npos and the whole argument is kept.
    const std::string flag = arg.substr(0, arg.find('='));
    auto v = value(i, flag);
    if (!v) return std::nullopt;
    // An empty value, as from --db= or an unset shell variable in quotes, is refused here rather
    // than passed on as a name. A flag given twice keeps its last value.
    if (v->empty()) {
      problem = flag + " is empty";
      return std::nullopt;
    }
    *target = *v;
  }
  // With --explain no page is written, so no file has to be named.
  if (command == "page" && !o.output && !o.explain) {
    problem = "page needs -o FILE";
    return std::nullopt;
  }
  return o;
}

// The queries an answer runs, in order.
std::vector<std::string_view> queries_of(std::string_view command, bool fail_on) {
  std::vector<std::string_view> queries;
  // slow needs the cells only with --fail-on, whose exit status rests on the verdicts on cards and
  // tests. Both load() and explain() take their queries from here, so what is explained is what
  // would be run.
  const bool cells = command != "slow" || fail_on;
  if (cells) queries.push_back(kCellsQuery);
  if (command == "cards" || command == "out-of-service" || command == "page") queries.push_back(kCardRunsQuery);
  if (command == "slow" || command == "page") {
    queries.push_back(kTimingsQuery);
    queries.push_back(kSpansQuery);
  }
  return queries;
}

std::string explain(std::string_view command, const Options& o, const Window& w, bool sqlite) {
  std::string out =
      "-- vrk-lab " + std::string(command) + ": the queries it runs, $1 and $2 the window's first and last night\n";
  if (sqlite) {
    // The sqlite3 shell evaluates the value as an expression, hence the single quotes inside the
    // double ones: a bare 2025-01-01 would be the subtraction 2025 - 1 - 1 and give 2023.
    out += ".parameter set $1 \"'" + w.since + "'\"\n.parameter set $2 \"'" + w.until + "'\"\n";
  } else {
    out += "-- $1 = '" + w.since + "', $2 = '" + w.until + "'\n";
  }
  for (const std::string_view query : queries_of(command, o.fail_on_sick)) out += std::string(query) + ";\n";
  return out;
}

// Returns 0 when the answer was given, 1 when --fail-on found something sick or broken, and kUsage
// for whatever kept the answer from being given.
int run(std::string_view command, const Options& o, const base::Environment& env, const Sink& out, const Sink& err) {
  std::string problem;
  const auto window = window_of(o, problem);
  if (!window) {
    err("vrk-lab: " + problem + "\n");
    return kUsage;
  }
  const std::string url = store_url(o.db, env);
  // Done before the store is looked for, so the queries can be shown without one; the URL only
  // decides how the parameters are written.
  if (o.explain) {
    out(explain(command, o, *window, !is_postgresql(url)));
    return 0;
  }
  // Opening a store creates its tables, so a mistyped path would leave a new empty store behind
  // and be answered as a lab without cards. The error_code overload does not throw; a path that
  // cannot be examined is reported as missing.
  if (!is_postgresql(url)) {
    std::error_code error;
    if (!std::filesystem::exists(url, error)) {
      err("vrk-lab: no store at " + url + ": vrk-lab ingest RECORD... makes one\n");
      return kUsage;
    }
  }
  auto store = open_store(url);
  if (!store) {
    err("vrk-lab: " + store.error().message + "\n");
    return kUsage;
  }
  // Declared after the store it refers to, and so destroyed before it.
  Lab lab(**store, *window);
  if (auto loaded = lab.load(queries_of(command, o.fail_on_sick), o); !loaded) {
    err("vrk-lab: " + loaded.error() + "\n");
    return kUsage;
  }
  std::string text;
  if (command == "cards") {
    text = o.json ? "{" + window_json(*window) + ",\"cards\":" + json_list(lab.cards(), card_json) + "}\n"
                  : cards_text(lab.cards());
  } else if (command == "tests") {
    text = o.json ? "{" + window_json(*window) + ",\"tests\":" + json_list(lab.tests(), test_json) + "}\n"
                  : tests_text(lab.tests());
  } else if (command == "slow") {
    const auto slow = named(lab.times(), lab.spans());
    if (o.json) {
      // json_list() hands each item to the function as it is, and slow_json() takes an answer
      // rather than a pointer, so the named ones are copied out.
      std::vector<SlowAnswer> copies;
      copies.reserve(slow.size());
      for (const SlowAnswer* s : slow) copies.push_back(*s);
      text = "{" + window_json(*window) + ",\"slow\":" + json_list(copies, slow_json) + "}\n";
    } else {
      text = slow.empty() ? "no slow card\n" : slow_text(slow);
    }
  } else if (command == "out-of-service") {
    const auto& entries = lab.out_of_service(o);
    text = o.json ? "{" + window_json(*window) + ",\"out_of_service\":" + json_list(entries, oos_json) + "}\n"
                  : oos_text(entries);
  } else {
    // Every name not matched above is handled as page. The output is set by now: parse() insists
    // on it unless --explain was given, and that has already returned.
    const std::string page = lab_page(lab.all(o));
    auto file = base::AtomicFile::create(*o.output, 0644);
    // Each step runs only if the one before gave 0, and failed keeps the first errno value.
    // Without the commit() the page would not take the place of the file at that path.
    int failed = file ? file->write(page) : file.error();
    if (failed == 0) failed = file->commit();
    if (failed != 0) {
      err("vrk-lab: " + *o.output + ": " + base::errno_message(failed) + "\n");
      return kUsage;
    }
  }
  out(text);
  // Judged after the answer is printed, so a status of 1 still comes with its report. The verdicts
  // are reused if the command worked them out, and otherwise computed here from the cells
  // queries_of() had loaded.
  if (o.fail_on_sick) {
    const auto& cards = lab.cards();
    const auto& tests = lab.tests();
    const bool sick =
        std::any_of(cards.begin(), cards.end(), [](const CardAnswer& c) { return c.verdict == CardVerdict::Sick; });
    const bool broken =
        std::any_of(tests.begin(), tests.end(), [](const TestAnswer& t) { return t.verdict == TestVerdict::Broken; });
    if (sick || broken) return 1;
  }
  return 0;
}

}  // namespace

// Only a command line that parse() rejects gets the usage text after its message. Later failures,
// a date that is not one among them, print their message alone, though the status is the same.
int answer_command(std::string_view name, std::span<const std::string> args, const base::Environment& env,
                   const Sink& out, const Sink& err, const std::string& usage) {
  std::string problem;
  const auto options = parse(args, name, problem);
  if (!options) {
    err("vrk-lab: " + problem + "\n\n" + usage);
    return kUsage;
  }
  return run(name, *options, env, out, err);
}

}  // namespace vrk::lab
