// Texts shared by several report formats: time texts, the long-running
// warning and the note on tests not run. Pure functions, callable from any
// thread.
#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "report.h"

namespace vrk::harness {
namespace {

double as_seconds(std::chrono::nanoseconds time) {
  // Whole seconds and the nanosecond remainder are converted separately so
  // that long durations keep their sub-second digits.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(time);
  const auto nanos = (time - whole).count();
  return static_cast<double>(whole.count()) + static_cast<double>(nanos) / 1e9;
}

// Card ids in the order a person reads them: numbers by value, before any
// other id, which go by their bytes.
struct CardOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    const auto number = [](const std::string& id) {
      return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
    };
    if (number(a) != number(b)) return number(a);
    if (number(a) && a.size() != b.size()) return a.size() < b.size();
    return a < b;
  }
};
using Cards = std::set<std::string, CardOrder>;

// "0", "0 or 3", "0, 1 or 3" with `last` "or".
std::string listed(const Cards& cards, std::string_view last) {
  std::string text;
  std::size_t index = 0;
  for (const std::string& card : cards) {
    if (index > 0) text += index + 1 == cards.size() ? " " + std::string(last) + " " : ", ";
    text += card;
    ++index;
  }
  return text;
}

// "card 0" or "cards 0 and 2".
std::string card_words(const Cards& cards, std::string_view last) {
  return (cards.size() == 1 ? "card " : "cards ") + listed(cards, last);
}

// "note: 2 tests <what>: a, b".
std::string note(std::vector<std::string> names, const std::string& what) {
  std::sort(names.begin(), names.end());
  std::string line = "note: " + std::to_string(names.size()) + (names.size() == 1 ? " test " : " tests ") + what + ":";
  for (std::size_t i = 0; i < names.size(); ++i) line += (i == 0 ? " " : ", ") + names[i];
  return line + "\n";
}

}  // namespace

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::PassedOnAnotherCard: return "passed_on_another_card";
    case Verdict::Flaky: return "flaky";
    case Verdict::FailedOnEveryCard: return "failed_on_every_card";
    case Verdict::None: break;
  }
  return "none";
}

std::string retry_summary(const RunState& state) {
  std::string lines;
  for (const CardEvent& event : state.cards_out)
    lines += "card " + event.card + " taken out of service: " + event.why + "\n";
  struct Group {
    Cards cards;
    std::vector<std::string> names;
  };
  // By the card failed on; by the card retried on; by the cards tried.
  std::map<std::string, Group, CardOrder> elsewhere;
  std::map<std::optional<std::string>, std::vector<std::string>> flaky;
  std::map<std::vector<std::string>, std::vector<std::string>> everywhere;
  for (const RunState::Retried& test : state.retried) {
    const std::string name(test.entry->name);
    const std::optional<std::string>& last = test.attempts.back().card;
    switch (test.verdict) {
      case Verdict::PassedOnAnotherCard: {
        Cards failed_on;
        for (const Attempt& attempt : test.attempts) {
          if (attempt.failure && attempt.card) failed_on.insert(*attempt.card);
        }
        for (const std::string& card : failed_on) {
          Group& group = elsewhere[card];
          if (last) group.cards.insert(*last);
          group.names.push_back(name);
        }
        break;
      }
      case Verdict::Flaky: flaky[last].push_back(name); break;
      case Verdict::FailedOnEveryCard: {
        Cards tried;
        for (const Attempt& attempt : test.attempts) {
          if (attempt.card) tried.insert(*attempt.card);
        }
        everywhere[std::vector<std::string>(tried.begin(), tried.end())].push_back(name);
        break;
      }
      case Verdict::None: break;
    }
  }
  for (const auto& [card, group] : elsewhere) {
    lines += note(group.names, "passed on card " + listed(group.cards, "or") + " after failing on card " + card);
  }
  for (const auto& [card, names] : flaky) {
    lines += note(names, card ? "passed on a retry on card " + *card + " after failing there (flaky)"
                              : "passed on a retry after failing (flaky)");
  }
  for (const auto& [cards, names] : everywhere) {
    lines += note(names, cards.empty() ? "failed on every attempt"
                                       : "failed on every card tried (" +
                                             card_words(Cards(cards.begin(), cards.end()), "and") + ")");
  }
  return lines.empty() ? lines : "\n" + lines;
}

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

std::string timeout_line(const TestEntry& entry, std::chrono::nanoseconds period) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(period).count();
  return "test " + std::string(entry.name) + " has been running for over " + std::to_string(seconds) + " seconds\n";
}

std::string not_run_note(const RunState& state) {
  if (state.not_run == 0) return {};
  return "note: " + std::to_string(state.not_run) + (state.not_run == 1 ? " test" : " tests") +
         " not run: " + state.not_run_reason + "\n\n";
}

}  // namespace vrk::harness
